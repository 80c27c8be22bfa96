/*
 * Takes samples one at a time from the handle's buffer, calling chgbuf to refill it once it is
 * used up.
 */
#include "sampleio_internal.h"

extern "C" int16_t isam(wfp *wf, int *status)
{
    int st = 0;
    if (!status)
        status = &st;
    if (!wf) {
        wav_error(2, "isam", "invalid pointer");
        *status = 1;
        return 0;
    }
    if (wf->bufpos >= wf->buffill) {
        int r = chgbuf(wf);
        // A refill of 0 records is end of data, a negative one an I/O error.
        if (r <= 0 || wf->bufpos >= wf->buffill) {
            *status = r < 0 ? 2 : 1;
            return static_cast<int16_t>(active_zero(wf));
        }
    }
    int16_t v = buf_sample(wf, wf->bufpos);
    wf->bufpos = static_cast<int16_t>(wf->bufpos + sample_step(wf));
    *status = 0;
    return v;
}
