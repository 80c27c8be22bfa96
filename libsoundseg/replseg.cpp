/*
 * Changes the endpoints of the first listed segment that matches both tier and name key; without a
 * match the result is -1 and nothing is added.
 */
#include "segtbl_internal.h"

#include <climits>

extern "C" int mtReplSeg(wfp *wf, const char *name, int64_t start, int64_t end, const char *tier_name)
{
    if (!wf || !name) {
        wav_error(1, "replseg", "invalid pointer");
        return -2;
    }
    int tier = mtGetTierNum(&wf->tiers, tier_name ? tier_name : "");
    if (tier < 0)
        return -1;
    std::string key = seg_key(wf, name);
    for (nxt_sg *e = wf->segs.first; e; e = e->next) {
        if (e->tier != tier || !seg_name_eq(e->name, key))
            continue;
        // Callers give record numbers relative to segstart: with segstart 1000, a start of 5 is
        // stored as 1005.
        int64_t astart = start + wf->segstart, aend = end + wf->segstart;
        // The list holds 32-bit record numbers: refuse what would not fit.
        if (astart < INT32_MIN || astart > INT32_MAX || aend < INT32_MIN || aend > INT32_MAX) {
            wav_error(1, "replseg", "Invalid endpoints in segment");
            return -1;
        }
        // Both ends are checked before either is written, so a refusal leaves the entry unchanged.
        e->start = static_cast<int32_t>(astart);
        e->end = static_cast<int32_t>(aend);
        wf->flags |= WF_HEADER;
        return 0;
    }
    return -1;
}

extern "C" int replseg(wfp *wf, const char *name, int64_t start, int64_t end)
{
    return mtReplSeg(wf, name, start, end, "");
}
