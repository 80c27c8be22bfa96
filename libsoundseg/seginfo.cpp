/*
 * Finds a segment by name, the first match in list order winning, and gives its bounds relative to
 * the handle's segstart.
 */
#include "segtbl_internal.h"

extern "C" int seginfo(wfp *wf, const char *name, int64_t *start, int64_t *end)
{
    if (!wf || !name) {
        wav_error(1, "seginfo", "invalid pointer");
        return -2;
    }
    std::string key = seg_key(wf, name);
    for (nxt_sg *e = wf->segs.first; e; e = e->next) {
        if (!seg_name_eq(e->name, key))
            continue;
        // Either output pointer may be null.
        if (start)
            *start = e->start - wf->segstart;
        if (end)
            *end = e->end - wf->segstart;
        return 0;
    }
    return -1;
}
