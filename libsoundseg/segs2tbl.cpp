/*
 * Copies a handle's segment list into a heap table and rebuilds the list from such a table. Table
 * positions are relative to wf->segstart, while the list holds absolute records. Reading sorts the
 * entries and puts a terminator behind them; writing empties the handle's list first, then
 * registers the table's tiers and adds the entries one at a time.
 */
#include "segtbl_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void mtFreeSegs(mtsegs *table)
{
    if (!table)
        return;
    int n = table->ntier < WAV_MAXTIERS ? table->ntier : WAV_MAXTIERS;
    for (int i = 0; i < n; ++i)
        std::free(table->tier[i]);
    std::free(table->seg);
    std::free(table);
}

extern "C" mtsegs *mtGetSegs(wfp *wf)
{
    if (!wf) {
        wav_error(1, "mtGetSegs", "invalid pointer");
        return nullptr;
    }
    int32_t count = 0;
    for (nxt_sg *e = wf->segs.first; e; e = e->next)
        ++count;
    mtsegs *t = static_cast<mtsegs *>(std::calloc(1, sizeof(mtsegs)));
    // The extra element holds the "******" terminator, so an empty list still yields a non-null
    // seg.
    mtseg *seg = t ? static_cast<mtseg *>(std::calloc(static_cast<size_t>(count) + 1, sizeof(mtseg)))
                   : nullptr;
    if (!seg) {
        std::free(t);
        wav_error(2, "mtGetSegs", "Allocation error");
        return nullptr;
    }
    t->seg = seg;
    int k = 0;
    for (nxt_sg *e = wf->segs.first; e; e = e->next, ++k) {
        std::memcpy(seg[k].name, e->name, sizeof seg[k].name);
        seg[k].name[sizeof seg[k].name - 1] = '\0';
        seg[k].start = e->start - wf->segstart;
        seg[k].end = e->end - wf->segstart;
        seg[k].tier = e->tier;
    }
    t->nseg = count;
    int ntier = wf->tiers.count < WAV_MAXTIERS ? wf->tiers.count : WAV_MAXTIERS;
    for (int i = 0; i < ntier; ++i) {
        t->tier[i] = strdup(wf->tiers.name[i] ? wf->tiers.name[i] : "");
        if (!t->tier[i]) {
            // ntier is still 0 here from calloc; setting it to i makes mtFreeSegs release the i
            // names already copied.
            t->ntier = i;
            mtFreeSegs(t);
            wav_error(2, "mtGetSegs", "Allocation error");
            return nullptr;
        }
    }
    t->ntier = ntier;
    // nseg leaves out the terminator, so sorting cannot move it.
    mtSortSegs(t);
    std::strcpy(seg[count].name, "******");
    seg[count].start = 0;
    seg[count].end = wf->segend - wf->segstart;
    seg[count].tier = 0;
    return t;
}

extern "C" int mtPutSegs(wfp *wf, const mtsegs *table)
{
    if (!wf || !table || (table->nseg > 0 && !table->seg)) {
        wav_error(1, "mtPutSegs", "invalid pointer");
        return -3;
    }
    empty_segtbl(wf);
    if (wf->ftype != WAV_LEGACY)
        set_segt_fmt(wf, 1);
    // Index 0 is taken to be ""; the table's other names follow it.
    int ntier = table->ntier < WAV_MAXTIERS ? table->ntier : WAV_MAXTIERS;
    for (int i = 1; i < ntier; ++i)
        mtAddTier(&wf->tiers, table->tier[i] ? table->tier[i] : "");

    int result = 0;
    for (int32_t k = 0; k < table->nseg; ++k) {
        const mtseg &s = table->seg[k];
        char name[sizeof s.name];
        std::memcpy(name, s.name, sizeof name);
        name[sizeof name - 1] = '\0';
        int r;
        // Tier 0 is accepted whatever tier[0] holds, since it is passed on as "".
        if (s.tier < 0 || (s.tier > 0 && (s.tier >= ntier || !table->tier[s.tier]))) {
            r = -2;  // no such tier in the table
        } else {
            const char *tname = s.tier == 0 ? "" : table->tier[s.tier];
            r = name_mangle ? mtAddSega(wf, name, s.start, s.end, tname)
                            : mtAddSeg(wf, name, s.start, s.end, tname);
        }
        if (r == -2) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "invalid segment ( %s %" PRId64 " %" PRId64 " ) - skipping", name,
                          s.start, s.end);
            wav_error(1, "mtPutSegs", msg);
            // One skipped entry makes the final result -2, even when later entries are added.
            result = -2;
            continue;
        }
        // Other failures stop at once, and entries added before this one stay in the handle.
        if (r < 0)
            return r;
    }
    return result;
}

extern "C" void mtOldTableMode(int on)
{
    is_old_table = on;
}
