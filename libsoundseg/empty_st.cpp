/*
 * Frees segment lists and resets a handle's table to no segments and one tier.
 */
#include "segtbl_internal.h"

extern "C" void free_nxt_sg(nxt_sg *element)
{
    wav_free_chain(element);
}

extern "C" void free_seg_ll(seg_ll *list)
{
    wav_free_list(list);
}

extern "C" int empty_segtbl(wfp *wf)
{
    if (!wf) {
        wav_error(1, "empty_segtbl", "invalid pointer");
        return -1;
    }
    free_seg_ll(&wf->segs);
    freeTiers(&wf->tiers);
    // mtDelSeg looks up the empty name when given no tier, so that tier is put back.
    mtAddTier(&wf->tiers, "");
    wf->flags |= WF_HEADER;
    wf->segbad = 0;  // the caller replaces the table: it may be written again
    return 0;
}

extern "C" int clearAllSegs(wfp *wf)
{
    return empty_segtbl(wf);
}
