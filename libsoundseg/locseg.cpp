/*
 * Looks a segment up by name in the handle's list, in insertion order, so the first of several
 * equal names wins. locseg builds on locseg_rec and turns its record numbers into byte offsets for
 * legacy files.
 */
#include "segtbl_internal.h"

#include <cstring>

extern "C" int locseg_rec(wfp *wf, const char *name, int64_t *start, int64_t *end)
{
    if (start)
        *start = 0;
    if (end)
        *end = 0;
    if (!wf || !name) {
        wav_error(2, "locseg_rec", "invalid pointer");
        return -1;
    }
    std::string key = seg_key(wf, name);
    int pos = 0;
    for (nxt_sg *e = wf->segs.first; e; e = e->next, ++pos) {
        if (key != e->name)
            continue;
        if (start)
            *start = e->start;
        if (end)
            *end = e->end;
        return pos;
    }
    return -1;
}

extern "C" int locseg(wfp *wf, const char *name, int64_t *start, int64_t *end)
{
    if (!wf) {
        wav_error(2, "locseg", "invalid pointer");
        return -1;
    }
    if (wf->ftype != WAV_LEGACY) {
        wav_error(2, "locseg", "file is RIFF WAVE fmt, use locseg_rec");
        return -1;
    }
    int64_t s = 0, e = 0;
    int pos = locseg_rec(wf, name, &s, &e);
    // A failed lookup keeps both at 0; with recbytes 2, record 100 becomes byte 712.
    if (pos >= 0) {
        s = s * wf->recbytes + 512;
        e = e * wf->recbytes + 512;
    }
    if (start)
        *start = s;
    if (end)
        *end = e;
    return pos;
}
