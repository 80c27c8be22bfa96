/* Private helpers of the segment-table sources. */
#ifndef SEGTBL_INTERNAL_H
#define SEGTBL_INTERNAL_H

#include <string>

#include "segments.h"
#include "soundseg_internal.h"

/* Longest stored segment name and tier name. */
constexpr int SEG_NAME_MAX = 31;
constexpr int TIER_NAME_MAX = 15;
/* Tiers a table may hold, and segments a legacy header may hold. */
constexpr int TIER_LIMIT = 31;
constexpr int LEGACY_SEG_LIMIT = 48;

/* The name as the table stores and compares it: upper case in legacy files. */
inline std::string seg_key(const wfp *wf, const char *name)
{
    std::string s = name ? name : "";
    if (wf->ftype == WAV_LEGACY)
        for (char &c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    return s;
}

/* Equal within the first 31 characters, as names are stored. */
inline bool seg_name_eq(const char *stored, const std::string &key)
{
    return std::string(stored).substr(0, SEG_NAME_MAX) == key.substr(0, SEG_NAME_MAX);
}

/* The body shared by mtAddSeg and mtAddSega (messages under "addseg"). */
int seg_add(wfp *wf, const char *name, int64_t start, int64_t end, const char *tier_name);

#endif
