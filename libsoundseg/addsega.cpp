#include "segtbl_internal.h"

// Names are never refused for being taken, so these share the body of mtAddSeg.
extern "C" int mtAddSega(wfp *wf, const char *name, int64_t start, int64_t end, const char *tier_name)
{
    return seg_add(wf, name, start, end, tier_name);
}

extern "C" int addsega(wfp *wf, const char *name, int64_t start, int64_t end)
{
    return seg_add(wf, name, start, end, "");
}
