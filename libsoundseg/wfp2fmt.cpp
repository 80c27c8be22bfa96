// Building the RIFF format chunk of a handle.
#include "soundseg.h"
#include "soundseg_internal.h"

#include <cstdlib>

extern "C" int wfp_to_fmt(wfp *wf, char **fmt)
{
    if (!wf || !fmt) {
        wav_error(1, "wfp_to_fmt", "invalid pointer");
        return -1;
    }
    auto *f = static_cast<unsigned char *>(std::malloc(16));
    if (!f) {
        wav_error(2, "wfp_to_fmt", "Allocation error");
        return -1;
    }
    // The file's own rate is written back unless the caller changed srate.
    const uint32_t rate = wf->srate == static_cast<uint16_t>(wf->frate) ? wf->frate : wf->srate;
    const uint32_t align = static_cast<uint32_t>(wf->nchan) * static_cast<uint32_t>(wf->fbytes);
    rawio::putLE16(f, 1);
    rawio::putLE16(f + 2, static_cast<uint16_t>(wf->nchan));
    rawio::putLE32(f + 4, rate);
    rawio::putLE32(f + 8, rate * align);
    rawio::putLE16(f + 12, align);
    rawio::putLE16(f + 14, static_cast<uint16_t>(wf->fbits));
    *fmt = reinterpret_cast<char *>(f);
    return 0;
}
