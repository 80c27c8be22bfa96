#include "sampleio_internal.h"

#include <cstdio>

namespace {

// Stores a run of 16-bit samples exactly as successive osam calls would,
// when all channels (or the only one) are selected and the buffer needs no
// exchange; the samples stored (0: let osam take the next one).
int store_run(wfp *wf, const int16_t *src, int64_t left)
{
    if (wf->abytes != 2 || (wf->chan != -1 && wf->nchan != 1) || (wf->flags & WF_RDONLY))
        return 0;
    const int cap = active_capacity(wf);
    if (store_needs_exchange(wf, cap))
        return 0;
    int64_t n;
    if (wf->bufpos < wf->buffill) {  // over samples already there
        n = (wf->buffill - wf->bufpos) / 2;
    } else {                         // past the end: whole zero records first
        if ((wf->flags & WF_SEGMENT) || wf->bufpos != wf->buffill)
            return 0;
        int64_t recs = (left + wf->nchan - 1) / wf->nchan;
        int64_t room = (cap - wf->buffill) / wf->recbytes;
        if (recs > room)
            recs = room;
        if (recs <= 0)
            return 0;
        std::memset(wf->buf + wf->buffill, 0, static_cast<size_t>(recs * wf->recbytes));
        wf->buffill = static_cast<int16_t>(wf->buffill + recs * wf->recbytes);
        wf->segend += recs;
        wf->flags |= WF_LENGTH;
        n = recs * wf->nchan;
    }
    if (n > left)
        n = left;
    std::memcpy(wf->buf + wf->bufpos, src, static_cast<size_t>(n) * 2);
    wf->bufpos = static_cast<int16_t>(wf->bufpos + n * 2);
    wf->flags |= WF_DIRTY;
    return static_cast<int>(n);
}

}  // namespace

extern "C" int outwav(wfp *wf, int records, const int16_t *samples)
{
    if (!wf || !samples) {
        wav_error(2, "outwav", "invalid pointer");
        return -1;
    }
    if (records <= 0)
        return 0;
    if (wf->chan == -1)
        std::printf("outwav: writing %d recs and %d chans\n", records, wf->nchan);
    else
        std::printf("outwav: writing %d recs\n", records);
    std::fflush(stdout);
    const int64_t per = wf->chan == -1 ? wf->nchan : 1;
    const int64_t total = records * per;
    int64_t k = 0;
    while (k < total) {
        const int n = store_run(wf, samples + k, total - k);
        if (n > 0) {
            k += n;
            continue;
        }
        int r = osam(wf, samples[k]);
        if (r < 0) {
            int64_t complete = k / per;
            return complete > 0 ? static_cast<int>(complete) : r;
        }
        ++k;
    }
    return records;
}
