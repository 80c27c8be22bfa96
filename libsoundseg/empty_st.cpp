#include "segtbl_internal.h"

#include <cstdlib>

extern "C" void free_nxt_sg(nxt_sg *element)
{
    while (element) {
        nxt_sg *next = element->next;
        std::free(element);
        element = next;
    }
}

extern "C" void free_seg_ll(seg_ll *list)
{
    if (!list)
        return;
    free_nxt_sg(list->first);
    list->first = nullptr;
    list->count = 0;
}

extern "C" int empty_segtbl(wfp *wf)
{
    if (!wf) {
        wav_error(1, "empty_segtbl", "invalid pointer");
        return -1;
    }
    free_seg_ll(&wf->segs);
    freeTiers(&wf->tiers);
    mtAddTier(&wf->tiers, "");
    wf->flags |= WF_HEADER;
    wf->segbad = 0;  // the caller replaces the table: it may be written again
    return 0;
}

extern "C" int clearAllSegs(wfp *wf)
{
    return empty_segtbl(wf);
}
