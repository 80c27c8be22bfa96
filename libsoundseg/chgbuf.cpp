#include "sampleio_internal.h"

#include <vector>

namespace {

// Files are little-endian: on a big-endian host every sample wider than one
// byte is reversed between the file and the buffer.
void swap_samples_in(unsigned char *b, int64_t n, int bytes)
{
    if (!is_BE() || bytes < 2)
        return;
    for (int64_t i = 0; i < n; ++i)
        bsw(b + i * bytes, bytes);
}

void swap_samples(wfp *wf, int64_t records)
{
    swap_samples_in(wf->buf, records * wf->nchan, wf->fbytes);
}

// Converts the buffer to a file format wider than the active one. Samples
// the caller did not change (equal to the file's, as seen in active format)
// keep the file's full-precision value instead of the truncated one, so that
// storing one sample does not cut the low bits of its buffered neighbours.
int to_wider_file_format(wfp *wf, int held)
{
    const SampleForm file{wf->ffmt, wf->fbits, wf->fbytes}, active{wf->afmt, wf->abits, wf->abytes};
    const int64_t n = static_cast<int64_t>(held) * wf->nchan;
    std::vector<unsigned char> orig(static_cast<size_t>(n * wf->fbytes));
    int64_t got = read_data_cks(wf, held, orig.data());
    if (got < 0)
        got = 0;
    swap_samples_in(orig.data(), got * wf->nchan, wf->fbytes);
    const int64_t m = got * wf->nchan;
    std::vector<unsigned char> seen(orig.begin(), orig.begin() + m * wf->fbytes);
    std::vector<unsigned char> act(wf->buf, wf->buf + n * wf->abytes);
    if (convert_samples(seen.data(), m, file, active) < 0 || convert_samples(wf->buf, n, active, file) < 0) {
        wav_error(2, "rfmwv", "Unsupported sample width");
        return -1;
    }
    for (int64_t i = 0; i < m; ++i)
        if (sample_at(seen.data(), i, wf->abytes) == sample_at(act.data(), i, wf->abytes))
            std::memcpy(wf->buf + i * wf->fbytes, orig.data() + i * wf->fbytes, static_cast<size_t>(wf->fbytes));
    return 0;
}

}  // namespace

extern "C" int ibuff(wfp *wf)
{
    if (!wf) {
        wav_error(2, "ibuff", "invalid pointer");
        return -1;
    }
    wf->buffill = 0;
    wf->bufpos = static_cast<int16_t>(chan_offset(wf));
    int r = wav_recsize(wf);
    if (r <= 0 || wf->bufcap < r || wf->recbytes <= 0)
        return -1;
    int64_t records = wf->bufcap / r;
    if ((wf->flags & WF_SEGMENT) && records > wf->segend - wf->bufrec)
        records = wf->segend - wf->bufrec;
    int64_t got = records > 0 ? read_data_cks(wf, records, wf->buf) : 0;
    if (got < 0)
        return static_cast<int>(got);
    if (got > records)
        got = records;
    swap_samples(wf, got);
    if (rfmwv(wf, static_cast<int>(got), 0) < 0)
        return -1;
    wf->buffill = static_cast<int16_t>(got * wf->recbytes);
    wf->flags &= static_cast<uint8_t>(~WF_DIRTY);
    return static_cast<int>(got);
}

extern "C" int obuff(wfp *wf)
{
    if (!wf) {
        wav_error(2, "obuff", "invalid pointer");
        return -1;
    }
    int held = wf->recbytes > 0 ? wf->buffill / wf->recbytes : 0;
    // Whatever happens below, the buffer no longer holds active samples of
    // the records after bufrec: it is refilled before the next use.
    wf->buffill = 0;
    wf->bufpos = static_cast<int16_t>(chan_offset(wf));
    if (!(wf->flags & WF_DIRTY) || held < 1) {
        wf->bufrec += held;
        return 0;
    }
    wf->flags &= static_cast<uint8_t>(~WF_DIRTY);
    const bool narrower = (wf->afmt != wf->ffmt || wf->abits != wf->fbits) && wf->abits < wf->fbits;
    if (narrower ? to_wider_file_format(wf, held) < 0 : rfmwv(wf, held, 1) < 0)
        return -1;
    swap_samples(wf, held);
    int64_t written = write_data_cks(wf, held, wf->buf);
    if (written < 0)
        return static_cast<int>(written);
    wf->bufrec += written;
    if (written < held) {
        wav_error(2, "obuff", "Write error");
        return -1;
    }
    return static_cast<int>(written);
}

extern "C" int chgbuf(wfp *wf)
{
    int r = obuff(wf);
    if (r < 0)
        return r;
    return ibuff(wf);
}
