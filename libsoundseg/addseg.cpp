/*
 * Appends named segments to an open file's table and manages the tier names they refer to. The
 * exported segment calls pass through seg_add, which checks the input, finds or creates the tier,
 * appends the entry and then sets WF_HEADER. A segment stores its tier as an index, so tiers are
 * added at the end and keep their slots. The tier table owns its name strings until freeTiers.
 */
#include "segtbl_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Endpoints are relative to segstart. Returns 0 on success, -2 for bad endpoints or a full tier
// table, -3 for a null pointer or failed allocation, and -4 for a full segment table.
int seg_add(wfp *wf, const char *name, int64_t start, int64_t end, const char *tier_name)
{
    if (!wf || !name) {
        wav_error(1, "addseg", "invalid pointer");
        return -3;
    }
    // The list holds absolute 32-bit record numbers.
    int64_t astart = start + wf->segstart, aend = end + wf->segstart;
    // Tested in 64 bits before the casts below: with segstart 1000, start 50 is stored as 1050.
    if (start < 0 || end < 0 || astart > INT32_MAX || aend > INT32_MAX) {
        const std::string msg = std::string("Invalid endpoints in segment: (") + name + ") not added to table";
        wav_error(1, "addseg", msg.c_str());
        return -2;
    }
    if (wf->ftype == WAV_LEGACY && wf->segs.count >= LEGACY_SEG_LIMIT) {
        wav_error(1, "addseg", "segment table full");
        return -4;
    }
    if (wf->segs.count >= INT16_MAX) {  // the count is 16 bits wide
        wav_error(1, "addseg", "segment table full");
        return -4;
    }
    const char *tname = tier_name ? tier_name : "";
    int tier = mtGetTierNum(&wf->tiers, tname);
    // The limit matters only for a new name, so a full tier table still takes segments on its
    // existing tiers.
    if (tier < 0) {
        if (wf->tiers.count >= TIER_LIMIT) {
            const std::string msg = std::string("tier table full: (") + name + ") not added to table";
            wav_error(1, "addseg", msg.c_str());
            return -2;
        }
        tier = mtAddTier(&wf->tiers, tname);
        if (tier < 0) {
            wav_error(2, "addseg", "Allocation error");
            return -3;
        }
    }
    std::string key = seg_key(wf, name).substr(0, SEG_NAME_MAX);
    if (wav_append_seg(wf, key.c_str(), static_cast<int32_t>(astart), static_cast<int32_t>(aend),
                       static_cast<int16_t>(tier)) < 0) {
        wav_error(2, "addseg", "Allocation error");
        return -3;
    }
    // "seg " chunks keep no tiers: a RIFF file gaining a segment above tier 0
    // is written with "segt" chunks instead.
    if (tier > 0 && wf->segfmt == 0 && (wf->ftype == WAV_RIFF || wf->ftype == WAV_TEMP)) {
        set_segt_fmt(wf, 1);
        wav_error(0, "addseg", "segment on a tier other than 0: file will be written with segt chunks");
    }
    wf->flags |= WF_HEADER;
    return 0;
}

extern "C" int mtAddSeg(wfp *wf, const char *name, int64_t start, int64_t end, const char *tier_name)
{
    return seg_add(wf, name, start, end, tier_name);
}

extern "C" int addseg(wfp *wf, const char *name, int64_t start, int64_t end)
{
    return seg_add(wf, name, start, end, "");
}

// ---- tier table ----

extern "C" int mtGetTierNum(const tier_tbl *tiers, const char *name)
{
    if (!tiers || !name)
        return -1;
    // Names are stored cut to 15 characters: compare the same cut.
    std::string key = std::string(name).substr(0, TIER_NAME_MAX);
    // The smaller of the two bounds keeps the loop inside the array even if count is larger.
    int n = tiers->count < WAV_MAXTIERS ? tiers->count : WAV_MAXTIERS;
    for (int i = 0; i < n; ++i)
        if (tiers->name[i] && key == tiers->name[i])
            return i;
    return -1;
}

extern "C" const char *mtGetTierName(const tier_tbl *tiers, int index)
{
    if (!tiers || index < 0 || index >= tiers->count || index >= WAV_MAXTIERS)
        return nullptr;
    return tiers->name[index];
}

extern "C" int mtAddTier(tier_tbl *tiers, const char *name)
{
    if (!tiers || tiers->count >= TIER_LIMIT || tiers->count < 0)
        return -1;
    // The spare zero byte ends the string when strncpy copies the full 15 characters and adds no
    // terminator.
    char *copy = static_cast<char *>(std::calloc(1, TIER_NAME_MAX + 1));
    if (!copy)
        return -1;
    if (name)
        std::strncpy(copy, name, TIER_NAME_MAX);
    tiers->name[tiers->count] = copy;
    // Returns the slot just filled: with two tiers present the new one gets index 2 and count
    // becomes 3.
    return tiers->count++;
}

extern "C" void freeTiers(tier_tbl *tiers)
{
    if (!tiers)
        return;
    // Clears all slots but frees only those below count.
    for (int i = 0; i < WAV_MAXTIERS; ++i) {
        if (i < tiers->count)
            std::free(tiers->name[i]);
        tiers->name[i] = nullptr;
    }
    tiers->count = 0;
}
