/* segments.h: segment tables and tiers of an open wave file. Positions are
   record numbers relative to the range the handle was opened on (segstart)
   unless stated otherwise. Usable from C and C++. */
#ifndef SEGMENTS_H
#define SEGMENTS_H

#include <stdint.h>

#include "quorvel_api.h"
#include "soundseg.h"

QUORVEL_BEGIN_DECLS

/* ---- adding ---- */
/* Appends segment `name` (cut to 31 characters) from start to end on the tier
   named tier_name (cut to 15 characters, created when absent). 0 added; -2
   negative or too large endpoints, or no room for a new tier; -3 null
   handle or allocation failure; -4 table full (48 in a legacy file). */
QUORVEL_API int mtAddSeg(wfp *wf, const char *name, int64_t start, int64_t end,
                         const char *tier_name);
/* mtAddSeg on tier "". */
QUORVEL_API int addseg(wfp *wf, const char *name, int64_t start, int64_t end);
/* As mtAddSeg / addseg (names are never refused for being taken). */
QUORVEL_API int mtAddSega(wfp *wf, const char *name, int64_t start, int64_t end,
                          const char *tier_name);
QUORVEL_API int addsega(wfp *wf, const char *name, int64_t start, int64_t end);

/* ---- deleting ---- */
/* Deletes segments matching selector ("pattern", "pattern!n" for the n-th
   match, "pattern!*" for all) on the named tier. 0 some deleted, -1 none
   matched, -2 null handle or an ambiguous plain name. */
QUORVEL_API int mtDelSeg(wfp *wf, const char *selector, const char *tier_name);
/* mtDelSeg on tier "". */
QUORVEL_API int delseg(wfp *wf, const char *selector);
/* n of a "!n" suffix (1 to 9 starting a number), -1 for "!*", 0 for none. */
QUORVEL_API int getSeq(const char *selector);
/* 1 when text contains "?" or "*", else 0. */
QUORVEL_API int hasWild(const char *text);
/* Compares name with a pattern of at most n characters ("\" literal, "?" one
   character, "*" one or more); 0 on a match, else 1 or -1. */
QUORVEL_API int rencmp(const char *name, const char *pattern, int n);

/* ---- replacing and looking up ---- */
/* Gives the first segment `name` on the named tier new endpoints; 0, -1 when
   there is none, -2 null handle. */
QUORVEL_API int mtReplSeg(wfp *wf, const char *name, int64_t start, int64_t end,
                          const char *tier_name);
/* mtReplSeg on tier "". */
QUORVEL_API int replseg(wfp *wf, const char *name, int64_t start, int64_t end);
/* Endpoints (relative) of the first segment `name` on any tier; 0, -1 when
   absent, -2 null handle. */
QUORVEL_API int seginfo(wfp *wf, const char *name, int64_t *start, int64_t *end);
/* Absolute endpoints of the first segment named exactly `name`; its list
   position from 0, or -1 (endpoints 0) when absent or for a null handle. */
QUORVEL_API int locseg_rec(wfp *wf, const char *name, int64_t *start, int64_t *end);
/* Legacy files only: byte offsets (record x recbytes + 512) of segment
   `name`; list position or -1. */
QUORVEL_API int locseg(wfp *wf, const char *name, int64_t *start, int64_t *end);

/* ---- tiers ---- */
/* Index of the first tier named `name` (compared as stored, 15 characters), or -1. */
QUORVEL_API int mtGetTierNum(const tier_tbl *tiers, const char *name);
/* Tier name at index, or null outside 0 to count - 1 (borrowed pointer). */
QUORVEL_API const char *mtGetTierName(const tier_tbl *tiers, int index);
/* Appends a 16-byte copy (15 characters) of name; its index, or -1 when the
   table holds 31 tiers or memory fails. No duplicate check. */
QUORVEL_API int mtAddTier(tier_tbl *tiers, const char *name);
/* Frees every tier name; count becomes 0. */
QUORVEL_API void freeTiers(tier_tbl *tiers);

/* ---- whole tables ---- */
/* Remove every segment and tier, leaving tier "" (index 0); 0, or -1 for a null handle. */
QUORVEL_API int empty_segtbl(wfp *wf);
QUORVEL_API int clearAllSegs(wfp *wf);
/* New copy of the segment table (relative positions, sorted, sentinel
   "******" 0 length); the caller releases it with mtFreeSegs; null on failure. */
QUORVEL_API mtsegs *mtGetSegs(wfp *wf);
/* Sorts the nseg entries by start, equal starts by tier (exchange sort). */
QUORVEL_API void mtSortSegs(mtsegs *table);
/* Frees the tier names, the entries and the table (malloc'd). */
QUORVEL_API void mtFreeSegs(mtsegs *table);
/* Replaces the handle's table by `table` (which stays the caller's). 0; -2
   when entries were skipped; another negative add result; -3 null argument. */
QUORVEL_API int mtPutSegs(wfp *wf, const mtsegs *table);
/* Sorts a fixed table of 40-byte entries (count in entry 0, start at byte 4)
   by start; the count stays in entry 0. */
QUORVEL_API void sort_segs(void *table);
/* Sets is_old_table (flat names with tier prefixes in the flat tables). */
QUORVEL_API void mtOldTableMode(int on);
/* Release every element of a segment list (count 0) / one chain of elements. */
QUORVEL_API void free_seg_ll(seg_ll *list);
QUORVEL_API void free_nxt_sg(nxt_sg *element);

QUORVEL_END_DECLS

#endif
