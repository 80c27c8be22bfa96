/*
 * Moves a handle to a record of its current segment. wavpos limits the relative position to
 * segstart..segend and only adjusts bufpos if the buffer covers the target. Otherwise
 * wav_reload_at calls obuff, seeks with mv_to_pos and refills with ibuff, in that order.
 */
#include "sampleio_internal.h"

#include <unistd.h>

extern "C" int64_t mv_to_pos(wfp *wf, int64_t record)
{
    if (!wf) {
        wav_error(2, "mv_to_pos", "invalid pointer");
        return -1;
    }
    nxt_ck *ck = find_ck(&wf->datacks, record);
    if (!ck)
        return -1;
    // Counts from the chunk that holds the record: with offset 44, first 0 and 2-byte units,
    // record 100 is at byte 244.
    off_t off = static_cast<off_t>(ck->offset) + static_cast<off_t>(record - ck->first) * wf->datacks.unit;
    if (lseek(wf->fd, off, SEEK_SET) < 0)
        return -1;
    return record;
}

int64_t wav_reload_at(wfp *wf, int64_t target)
{
    if (obuff(wf) < 0)
        return -1;
    if (mv_to_pos(wf, target) < 0)
        return -1;
    wf->bufrec = target;
    if (ibuff(wf) < 0)
        return -1;
    return target;
}

extern "C" int64_t wavpos(wfp *wf, int64_t position)
{
    if (!wf) {
        wav_error(2, "wavpos", "invalid pointer");
        return -1;
    }
    int64_t target;
    if (position <= 0)
        target = wf->segstart;
    else if (position >= wf->segend - wf->segstart)
        target = wf->segend;
    else
        target = wf->segstart + position;
    int64_t held = wf->recbytes > 0 ? wf->buffill / wf->recbytes : 0;
    // The upper bound is inclusive: with bufrec 100 and 50 records held, target 150 just moves
    // bufpos to the end of the buffered data.
    if (target >= wf->bufrec && target <= wf->bufrec + held) {
        wf->bufpos = static_cast<int16_t>(chan_offset(wf) + wf->recbytes * (target - wf->bufrec));
        return target - wf->segstart;
    }
    if (wav_reload_at(wf, target) < 0)
        return -1;
    return target - wf->segstart;
}
