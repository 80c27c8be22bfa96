/*
 * Stores one sample at the current buffer position, exchanging the buffer through chgbuf first
 * when needed and adding a zeroed record when the position has reached the end of the data.
 */
#include "sampleio_internal.h"

extern "C" int osam(wfp *wf, int16_t sample)
{
    if (!wf) {
        wav_error(2, "osam", "invalid pointer");
        return -1;
    }
    if (wf->flags & WF_RDONLY)
        return -1;
    int cap = active_capacity(wf);
    if (store_needs_exchange(wf, cap)) {
        int r = chgbuf(wf);
        if (r < 0)
            return r;
    }
    if (wf->bufpos >= wf->buffill) {
        // Writing past the end of the data: one more record, unwritten
        // channels left as zero bytes.
        if (wf->flags & WF_SEGMENT)
            return -1;
        // The position may lie inside the new record but not beyond it: with recbytes 4, buffill 8
        // and enough capacity, bufpos 10 is accepted and 12 refused.
        if (wf->buffill + wf->recbytes > cap || wf->bufpos >= wf->buffill + wf->recbytes)
            return -1;
        unsigned char *rec = wf->buf + wf->buffill;
        for (int i = 0; i < wf->recbytes; ++i)
            rec[i] = 0;
        wf->buffill = static_cast<int16_t>(wf->buffill + wf->recbytes);
        wf->segend += 1;
        wf->flags |= WF_LENGTH;
    }
    if (wf->abytes == 1)
        wf->buf[wf->bufpos] = static_cast<unsigned char>(sample);
    else
        std::memcpy(wf->buf + wf->bufpos, &sample, sizeof sample);
    wf->bufpos = static_cast<int16_t>(wf->bufpos + sample_step(wf));
    wf->flags |= WF_DIRTY;
    return 0;
}
