// Applying a RIFF format chunk to a handle.
#include "soundseg.h"
#include "soundseg_internal.h"

#include <cstdio>

// Fills in the handle only after the tag and the sample width have been accepted; a refused chunk
// leaves it unchanged, and the caller sees no return value. fmt must hold at least 16 bytes, since
// the width is read at offset 14.
extern "C" void fmt_to_wfp(wfp *wf, const char *fmt)
{
    static const char *me = "fmt_to_wfp";
    if (!wf || !fmt) {
        wav_error(1, me, "invalid pointer");
        return;
    }
    auto *f = reinterpret_cast<const unsigned char *>(fmt);
    const unsigned tag = rawio::getLE16(f);
    // Tag 1 is plain PCM, 0xFFFE the extensible form.
    if (tag != 1 && tag != 0xFFFE) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "wFormatTag == %#04hx not allowed", static_cast<unsigned short>(tag));
        wav_error(1, me, msg);
        return;
    }
    // Values from 0x8000 up turn negative here and are caught by the range checks below.
    int nchan = static_cast<int16_t>(rawio::getLE16(f + 2));
    const uint32_t rate = rawio::getLE32(f + 4);
    int bits = static_cast<int16_t>(rawio::getLE16(f + 14));
    if (bits < 1)
        bits = 16;
    if (nchan < 1 || nchan > WAV_MAXCHAN)
        nchan = 1;
    if (bits > 32) {
        // The sample conversions handle file samples of up to 4 bytes.
        char msg[64];
        std::snprintf(msg, sizeof msg, "%d bits per sample not supported", bits);
        wav_error(1, me, msg);
        return;
    }
    if (rate > 0xFFFF) {
        char msg[112];
        std::snprintf(msg, sizeof msg,
                      "sampling rate %u Hz does not fit the 16-bit rate field; the file keeps it", rate);
        wav_error(1, me, msg);
    }
    // Keeps the low 16 bits: 96000 becomes 30464 here, while frate holds the full rate.
    wf->srate = static_cast<uint16_t>(rate);
    wf->frate = rate;
    wf->nchan = static_cast<int16_t>(nchan);
    wf->ftype = WAV_RIFF;
    wf->fbits = static_cast<int16_t>(bits);
    wf->level = 0;
    wf->aux_float = 1.0f;
    wf->aux_word = 0;
    // Widths without a format of their own fall through to the last two cases: 24 takes GT_FORMAT,
    // 4 takes GO_FORMAT.
    if (bits == 8)
        wf->ffmt = O8_FORMAT;
    else if (bits == 12)
        wf->ffmt = TC_FORMAT;
    else if (bits == 16)
        wf->ffmt = PC_FORMAT;
    else if (bits > 8)
        wf->ffmt = GT_FORMAT;
    else
        wf->ffmt = GO_FORMAT;
    wf->fbytes = static_cast<int16_t>(bytes_needed(bits));
    // Must be set before data chunks are registered: wav_add_chunk refuses a list without a unit.
    wf->datacks.unit = static_cast<int16_t>(wf->fbytes * nchan);
    wf->segcks.unit = wf->segfmt == 1 ? 48 : 24;
}
