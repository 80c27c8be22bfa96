/*
 * Selects the current channel of a handle and keeps the buffer on the same record. A channel below
 * -1 or not below nchan returns -2 and changes nothing.
 */
#include "sampleio_internal.h"

extern "C" int wavchan(wfp *wf, int channel)
{
    if (!wf) {
        wav_error(2, "wavchan", "invalid pointer");
        return -1;
    }
    if (channel != wf->chan) {
        if (channel < -1 || channel >= wf->nchan)
            return -2;
        // Must be taken before chan changes, since chan_offset works from the handle's current
        // channel.
        int old = chan_offset(wf);
        wf->chan = static_cast<int16_t>(channel);
        wf->bufpos = static_cast<int16_t>(wf->bufpos - old + chan_offset(wf));
    }
    return channel;
}
