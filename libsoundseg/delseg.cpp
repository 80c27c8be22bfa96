/*
 * Deletes entries from a handle's in-memory segment list. The selector is a name pattern with an
 * optional "!n" or "!*": getSeq reads that suffix, and rencmp compares the part before '!' with
 * each name. A plain name that fits several entries is refused, "!n" removes the nth match, and
 * wildcards or "!*" remove all matches. WF_HEADER then makes clswav write the header.
 */
#include "segtbl_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" int getSeq(const char *selector)
{
    if (!selector)
        return 0;
    // A '!' followed by something else is passed over: "a!b!3" gives 3, "a!*" gives -1 and "a!0"
    // gives 0.
    for (const char *p = std::strchr(selector, '!'); p; p = std::strchr(p + 1, '!')) {
        if (p[1] >= '1' && p[1] <= '9')
            return std::atoi(p + 1);
        if (p[1] == '*')
            return -1;
    }
    return 0;
}

extern "C" int hasWild(const char *text)
{
    return text && (std::strchr(text, '?') || std::strchr(text, '*')) ? 1 : 0;
}

// Returns 0 on a match, otherwise 1 or -1. A star takes at least one character and is never
// retried further on, so "a*b" matches "axb" but neither "ab" nor "axbb".
extern "C" int rencmp(const char *name, const char *pattern, int n)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name ? name : "");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern ? pattern : "");
    int used = 0;  // pattern characters taken
    while (*p && used < n) {
        unsigned char c = *p++;
        ++used;
        if (c == '?') {
            if (!*s)
                return -1;
            ++s;
            continue;
        }
        if (c == '*') {
            if (!*s)
                return -1;
            ++s;
            // Skip to the first occurrence of the next pattern character
            // (taken literally when escaped).
            unsigned char next = p[0] == '\\' && p[1] ? p[1] : p[0];
            int skipped = 0;
            // For a star at the end of the pattern, next is the terminating zero, so this runs to
            // the end of the name.
            while (*s != next) {
                if (!*s || ++skipped > n)
                    return -1;
                ++s;
            }
            continue;
        }
        if (c == '\\' && *p && used < n) {
            c = *p++;
            ++used;
        }
        if (*s != c)
            return *s > c ? 1 : -1;
        ++s;
    }
    return *s ? 1 : 0;
}

extern "C" int mtDelSeg(wfp *wf, const char *selector, const char *tier_name)
{
    if (!wf || !selector) {
        wav_error(1, "delseg", "invalid pointer");
        return -2;
    }
    int tier = mtGetTierNum(&wf->tiers, tier_name ? tier_name : "");
    int n = getSeq(selector);
    std::string pattern = seg_key(wf, selector);
    pattern = pattern.substr(0, pattern.find('!'));
    bool tiered = wf->segfmt == 1;

    if (!hasWild(pattern.c_str()) && n == 0) {
        int same = 0;
        for (nxt_sg *e = wf->segs.first; e; e = e->next)
            if (seg_name_eq(e->name, pattern) && (!tiered || e->tier == tier))
                ++same;
        if (same >= 2) {
            wav_error(2, "delseg", "Not unique; use name!n");
            return -2;
        }
    }

    int matched = 0, deleted = 0;
    // link addresses the pointer that leads to the current entry, so the head needs no special
    // case. After a removal it stays put, as it already leads to the next entry.
    nxt_sg **link = &wf->segs.first;
    while (*link) {
        nxt_sg *e = *link;
        bool match = rencmp(e->name, pattern.c_str(), SEG_NAME_MAX) == 0 && (!tiered || e->tier == tier);
        // matched counts only when n is positive; with n == 2 the first match is kept.
        if (match && (n <= 0 || ++matched == n)) {
            *link = e->next;
            std::free(e);
            --wf->segs.count;
            wf->flags |= WF_HEADER;
            ++deleted;
            if (n > 0)
                break;
            continue;
        }
        link = &e->next;
    }
    return deleted ? 0 : -1;
}

extern "C" int delseg(wfp *wf, const char *selector)
{
    return mtDelSeg(wf, selector, "");
}
