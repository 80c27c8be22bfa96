/*
 * Regroups the sample data of an open handle into records of another channel count, leaving the
 * data bytes where they lie: the record size, the record numbers and the chunk index change
 * instead. Pending samples are first stored by obuff under the old layout, then the fields are
 * switched and ibuff refills the buffer under the new one.
 */
#include "sampleio_internal.h"

extern "C" int chgnchan(wfp *wf, int channels)
{
    if (!wf || channels <= 0) {
        wav_error(1, "chgnchan", "Invalid parameter");
        return -1;
    }
    if (channels == wf->nchan)
        return channels;
    if (wf->flags & WF_SEGMENT) {
        wav_error(1, "chgnchan", "Can't chgnchan on a segment");
        return -3;
    }
    // A selected channel must exist in the new layout (0 to channels - 1).
    if (wf->chan >= channels) {
        wav_error(1, "chgnchan", "Current channel > requested # of channels");
        return -3;
    }
    const int64_t newrec = static_cast<int64_t>(channels) * wf->abytes;
    // 100 stereo records of 16-bit samples are 400 bytes: four channels give 50 records, while
    // three are refused because 400 % 6 is 4.
    const int64_t databytes = (wf->segend - wf->segstart) * wf->recbytes;
    if (databytes % newrec != 0) {
        wav_error(1, "chgnchan", "wavefile doesn't divide evenly");
        return -3;
    }
    const int bigger = wf->fbytes > wf->abytes ? wf->fbytes : wf->abytes;
    if (static_cast<int64_t>(bigger) * channels > WAV_BUFSIZE) {  // also bounds channels by 4096
        wav_error(1, "chgnchan", "Record length too large");
        return -3;
    }
    // Taken before obuff, which advances bufrec and resets bufpos.
    const int64_t current = wf->bufrec + (wf->recbytes > 0 ? wf->bufpos / wf->recbytes : 0);
    if (obuff(wf) < 0)
        return -2;
    // Every data chunk must hold whole records of the new size, or records
    // would straddle chunk boundaries.
    const int64_t unit = static_cast<int64_t>(wf->fbytes) * channels;
    for (nxt_ck *ck = wf->datacks.first; ck; ck = ck->next) {
        if (ck->size % unit != 0) {
            wav_error(1, "chgnchan", "wavefile doesn't divide evenly");
            // obuff has moved bufrec, so a refusal at this point must restore the position and
            // refill the buffer.
            if (mv_to_pos(wf, current) < 0)
                return -2;
            wf->bufrec = current;
            return ibuff(wf) < 0 ? -2 : -3;
        }
    }
    // Record 10 of 4 bytes starts at byte 40, which is the start of record 5 of 8 bytes.
    const int64_t bytepos = (current - wf->segstart) * wf->recbytes;
    wf->recbytes = static_cast<int16_t>(newrec);
    wf->bufrec = wf->segstart + bytepos / newrec;
    wf->segend = databytes / newrec;
    wf->nchan = static_cast<int16_t>(channels);
    wav_set_bufcap(wf);
    wf->flags |= WF_LENGTH | WF_HEADER;
    wf->datacks.unit = static_cast<int16_t>(unit);
    update_index(&wf->datacks, static_cast<int>(unit));
    if (mv_to_pos(wf, wf->bufrec) < 0 || ibuff(wf) < 0)
        return -2;
    return channels;
}
