/*
 * Sets the sample format that programs work with, either as the default for the library or for one
 * open file. Both setters pass the request through active_fmt_bits and change nothing if it is
 * refused. For an open file the switch also writes out the buffer, recomputes the record size and
 * reloads at the same record.
 */
#include "sampleio_internal.h"

int active_fmt_bits(int format, int bits, const char *who)
{
    // Zero asks for the usual width, so PC_FORMAT gives 16. GO_FORMAT and GT_FORMAT have none and
    // need an explicit width.
    if (bits == 0) {
        switch (format) {
        case O8_FORMAT: bits = 8; break;
        case OB_FORMAT:
        case TC_FORMAT: bits = 12; break;
        case PC_FORMAT: bits = 16; break;
        default:
            wav_error(2, who, "unknown or unsupported format");
            return -1;
        }
    }
    switch (format) {
    case O8_FORMAT:
        if (bits != 8) {
            wav_error(2, who, "O8_format must have 8 bits/sample");
            return -1;
        }
        return bits;
    case TC_FORMAT:
    case OB_FORMAT:
        if (bits != 12) {
            wav_error(2, who, "TC_ & OB_format must have 12 bits/sample");
            return -1;
        }
        return bits;
    case PC_FORMAT:
        if (bits != 16) {
            wav_error(2, who, "PC_format must have 16 bits/sample");
            return -1;
        }
        return bits;
    case GO_FORMAT:
    case GT_FORMAT:
        // Active samples travel as 16-bit values (isam, osam, inwav, outwav).
        if (bits < 1 || bits > 16) {
            wav_error(2, who, "active samples must have 1 to 16 bits/sample");
            return -1;
        }
        return bits;
    default:
        wav_error(2, who, "unknown or unsupported format");
        return -1;
    }
}

extern "C" int chg_def_fmt(int format, int bits)
{
    if (format == def_format && bits == def_smplbits)
        return 0;
    int b = active_fmt_bits(format, bits, "chg_def_fmt");
    if (b < 0)
        return -1;
    // Stores the resolved width, so a request for 0 bits is not kept as 0.
    def_format = static_cast<int16_t>(format);
    def_smplbits = static_cast<int16_t>(b);
    return 0;
}

extern "C" int chg_active_fmt(wfp *wf, int format, int bits)
{
    if (!wf) {
        wav_error(2, "chg_active_fmt", "invalid pointer");
        return -1;
    }
    if (format == wf->afmt && bits == wf->abits)
        return 0;
    int b = active_fmt_bits(format, bits, "chg_active_fmt");
    if (b < 0)
        return -1;
    // Compared again because 0 bits may have resolved to the width already in use.
    if (format == wf->afmt && b == wf->abits)
        return 0;
    const int abytes = bytes_needed(b);
    // The buffer must hold a record in the wider of the two forms: 1 byte in the file, 2 active
    // and 2 channels need 4 bytes.
    const int bigger = wf->fbytes > abytes ? wf->fbytes : abytes;
    if (bigger * wf->nchan > WAV_BUFSIZE) {
        wav_error(2, "chg_active_fmt", "Record length too large");
        return -1;
    }
    // Taken while recbytes still has its old value: bufrec 1000, bufpos 40, recbytes 4 and
    // segstart 100 give record 910.
    const int64_t pos = wf->bufrec + (wf->recbytes > 0 ? wf->bufpos / wf->recbytes : 0) - wf->segstart;
    // Pending samples are in the old format, so they must be written before the fields change.
    if (obuff(wf) < 0)
        return -1;
    wf->afmt = static_cast<int16_t>(format);
    wf->abits = static_cast<int16_t>(b);
    wf->abytes = static_cast<int16_t>(abytes);
    wf->recbytes = static_cast<int16_t>(abytes * wf->nchan);
    // Comes after recbytes is set, as the capacity depends on the record size.
    wav_set_bufcap(wf);
    // The buffer was written out above, so refill it at the old position.
    int64_t target = wf->segstart + pos;
    if (wav_reload_at(wf, target) < 0 || wf->bufrec + wf->bufpos / wf->recbytes - wf->segstart != pos) {
        wav_error(2, "chg_active_fmt", "position error reading new format");
        return -1;
    }
    return 0;
}
