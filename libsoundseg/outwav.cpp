#include "sampleio_internal.h"

#include <cstdio>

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
    for (int64_t k = 0; k < total; ++k) {
        int r = osam(wf, samples[k]);
        if (r < 0) {
            int64_t complete = k / per;
            return complete > 0 ? static_cast<int>(complete) : r;
        }
    }
    return records;
}
