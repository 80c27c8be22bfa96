#include "sampleio_internal.h"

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
