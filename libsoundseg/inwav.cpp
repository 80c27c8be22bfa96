#include "sampleio_internal.h"

#include <bit>

namespace {

// Whole records read straight from the file into the caller's array: the
// file samples are the active samples (same format, 16 bits, little-endian
// host) and every buffered sample has been taken. Leaves the buffer empty at
// the record after them; the number of records read, or negative.
int64_t direct_read(wfp *wf, int64_t records, int16_t *dest)
{
    wf->bufrec += wf->buffill / wf->recbytes;
    wf->buffill = 0;
    wf->bufpos = 0;
    if ((wf->flags & WF_SEGMENT) && records > wf->segend - wf->bufrec)
        records = wf->segend - wf->bufrec;
    if (records <= 0)
        return 0;
    int64_t got = read_data_cks(wf, records, dest);
    if (got > 0)
        wf->bufrec += got;
    return got;
}

bool direct_ok(const wfp *wf)
{
    return std::endian::native == std::endian::little && wf->ffmt == wf->afmt && wf->fbits == wf->abits &&
           wf->abytes == 2 && wf->fbytes == 2 && (wf->chan == -1 || wf->nchan == 1) &&
           !(wf->flags & WF_DIRTY) && wf->bufpos == wf->buffill;
}

}  // namespace

// Equivalent to `records` x (samples per record) calls of isam, copying runs
// of buffered samples at once.
extern "C" int inwav(wfp *wf, int records, int16_t *samples)
{
    if (records <= 0)
        return 0;
    if (!wf || !samples) {
        wav_error(2, "inwav", "invalid pointer");
        return -1;
    }
    const int64_t per = wf->chan == -1 ? wf->nchan : 1;
    const int64_t total = records * per;
    int64_t k = 0;
    int status = 0;
    while (k < total) {
        // Large requests skip the buffer once it is drained.
        const int64_t whole = (total - k) / per;
        if (whole * wf->recbytes >= WAV_BUFSIZE && direct_ok(wf)) {
            int64_t got = direct_read(wf, whole, samples + k);
            if (got > 0) {
                k += got * per;
                continue;
            }
        }
        if (wf->bufpos >= wf->buffill) {
            int r = chgbuf(wf);
            if (r <= 0 || wf->bufpos >= wf->buffill) {
                status = r < 0 ? 2 : 1;
                break;
            }
        }
        const int step = sample_step(wf);
        int64_t avail = (wf->buffill - wf->bufpos + step - 1) / step;
        int64_t n = avail < total - k ? avail : total - k;
        int p = wf->bufpos;
        if (wf->abytes == 2 && step == 2) {
            std::memcpy(samples + k, wf->buf + p, static_cast<size_t>(n) * 2);
        } else {
            for (int64_t i = 0; i < n; ++i, p += step)
                samples[k + i] = buf_sample(wf, p);
        }
        wf->bufpos = static_cast<int16_t>(wf->bufpos + n * step);
        k += n;
    }
    if (k == total)
        return records;
    int64_t complete = k / per;
    if (complete == 0)
        return -status;
    const int16_t zero = static_cast<int16_t>(active_zero(wf));
    for (; k < total; ++k)
        samples[k] = zero;
    return static_cast<int>(complete);
}
