/* soundseg.h: wave-file handle and description block, sample formats,
   messages and defaults, opening and closing, the RIFF container and the
   chunk lists of libsoundseg. Usable from C and C++. */
#ifndef SOUNDSEG_H
#define SOUNDSEG_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* ---- sample format codes: two letters, least significant byte first ---- */
#define PC_FORMAT 0x4350 /* "PC" 16-bit two's complement */
#define OB_FORMAT 0x424F /* "OB" 12-bit offset binary in 2 bytes */
#define TC_FORMAT 0x4354 /* "TC" 12-bit two's complement in 2 bytes */
#define O8_FORMAT 0x384F /* "O8" 8-bit offset binary */
#define GO_FORMAT 0x4F47 /* "GO" offset binary of other widths */
#define GT_FORMAT 0x5447 /* "GT" two's complement of other widths */
#define AS_FORMAT 0x4153 /* "AS" refused */
#define GN_FORMAT 0x4E47 /* "GN" refused */

/* ---- file types (wfp.ftype, wdb.ftype) ---- */
#define WAV_LEGACY 0
#define WAV_RIFF 1
#define WAV_SPHERE 2
#define WAV_TEMP 3

/* ---- wfp.flags ---- */
#define WF_SEGMENT 0x01  /* opened on a named segment */
#define WF_LENGTH 0x04   /* sample data length changed */
#define WF_DIRTY 0x08    /* buffer holds samples not yet written */
#define WF_HEADER 0x20   /* header and segment table written at close */
#define WF_RDONLY 0x80   /* opened read-only */

#define WAV_BUFSIZE 4096 /* bytes of the handle's sample buffer */
#define WAV_MAXTIERS 32  /* pointers in a tier table */
#define WAV_MAXCHAN 4096

/* ---- status values of wdb.status ---- */
#define WS_OK 0
#define WS_NAME 1
#define WS_FORMAT 2
#define WS_SEGMENT 4
#define WS_CHANNEL 8
#define WS_ALLOC 16
#define WS_RECLEN 32
#define WS_INVALID 64
#define WS_MP3 128

/* One chunk of a chunk list. */
typedef struct nxt_ck {
    int32_t offset;      /* file offset of the chunk's data (after its header) */
    int32_t size;        /* bytes of data, pad byte not counted */
    int32_t first;       /* list index of the chunk's first unit */
    uint8_t closed;      /* bit 0: another chunk follows in the file */
    struct nxt_ck *next;
} nxt_ck;

/* Chunk list: maps unit indices (records or segment slots) onto file offsets. */
typedef struct ckinfo_ll {
    int16_t count;       /* number of chunks */
    int16_t unit;        /* bytes per unit */
    int32_t total;       /* units in all chunks */
    nxt_ck *first;       /* first chunk, in file order */
} ckinfo_ll;

/* One segment of a handle's segment list (absolute record numbers). */
typedef struct nxt_sg {
    int32_t start;       /* first record */
    int32_t end;         /* record after the last one */
    char name[32];       /* up to 31 characters, zero-terminated */
    int16_t tier;        /* index into the handle's tier table */
    struct nxt_sg *next;
} nxt_sg;

/* Segment list of a handle, in insertion order. */
typedef struct seg_ll {
    int16_t count;
    nxt_sg *first;
} seg_ll;

/* Tier table: count and up to 32 names of at most 15 characters
   (each a separate 16-byte allocation). */
typedef struct tier_tbl {
    int32_t count;
    char *name[WAV_MAXTIERS];
} tier_tbl;

/* Entry of a multi-tier segment table (relative record numbers). */
typedef struct mtseg {
    char name[32];
    int64_t start;
    int64_t end;
    int32_t tier;
} mtseg;

/* Multi-tier segment table: nseg entries plus a sentinel entry. */
typedef struct mtsegs {
    int32_t nseg;
    mtseg *seg;
    int32_t ntier;
    char *tier[WAV_MAXTIERS];
} mtsegs;

/* Open wave-file handle, owned by the library from opnwav to clswav. */
typedef struct wfp {
    int32_t fd;
    int16_t ftype;       /* WAV_LEGACY, WAV_RIFF, WAV_SPHERE, WAV_TEMP */
    int16_t ffmt;        /* file sample format code */
    int16_t fbits;
    int16_t fbytes;
    int16_t afmt;        /* active format code */
    int16_t abits;
    int16_t abytes;
    uint16_t srate;      /* sampling rate in Hz (16 bits) */
    int16_t nchan;
    int16_t recbytes;    /* abytes x nchan */
    int16_t segfmt;      /* 0 "seg " chunks, 1 "segt" chunks */
    int16_t chan;        /* selected channel or -1 for all */
    int64_t bufrec;      /* record number of the first buffered record */
    int64_t segstart;    /* first record of the opened range */
    int64_t segend;      /* end of the opened range, exclusive */
    int16_t level;
    uint32_t aux_word;
    float aux_float;
    ckinfo_ll datacks;   /* sample-data chunks */
    ckinfo_ll segcks;    /* segment chunks */
    seg_ll segs;         /* segment table */
    tier_tbl tiers;      /* tier names */
    int16_t bufcap;      /* usable buffer bytes */
    int16_t bufpos;      /* byte position of the next sample */
    int16_t buffill;     /* valid bytes in the buffer */
    unsigned char buf[WAV_BUFSIZE];
    uint8_t flags;       /* WF_* */
    char *name;          /* name given to opnwav, enclosing quotes removed */
    /* fields below are kept by the library for its own bookkeeping */
    uint32_t frate;      /* the file's own 32-bit sampling rate */
    char *path;          /* path of the file actually opened or created */
    uint8_t segbad;      /* segment chunks could not be read completely */
} wfp;

/* Wave description block (28 bytes), exchanged with opnwav. */
typedef struct wdb {
    int16_t format;      /* offset 0 */
    int16_t ftype;       /* 2 */
    int16_t bits;        /* 4 */
    int16_t srate;       /* 6, read back as unsigned */
    int16_t level;       /* 8 */
    int16_t nseg;        /* 10, output only */
    int16_t nchan;       /* 12 */
    int16_t segfmt;      /* 14 */
    float aux_float;     /* 16 */
    uint32_t aux_word;   /* 20 */
    int16_t status;      /* 24, result of opnwav */
    int16_t unused;      /* 26 */
} wdb;

#ifdef __cplusplus
static_assert(sizeof(wdb) == 28, "wdb is 28 bytes");
static_assert(offsetof(wdb, srate) == 6 && offsetof(wdb, nchan) == 12, "wdb layout");
static_assert(offsetof(wdb, aux_float) == 16 && offsetof(wdb, aux_word) == 20, "wdb layout");
static_assert(offsetof(wdb, status) == 24, "wdb layout");
#else
_Static_assert(sizeof(wdb) == 28, "wdb is 28 bytes");
_Static_assert(offsetof(wdb, srate) == 6 && offsetof(wdb, nchan) == 12, "wdb layout");
_Static_assert(offsetof(wdb, aux_float) == 16 && offsetof(wdb, aux_word) == 20, "wdb layout");
_Static_assert(offsetof(wdb, status) == 24, "wdb layout");
#endif

/* ---- library-wide defaults ---- */
/* Active format given to every handle at open ("PC", 16 bits). */
QUORVEL_API extern int16_t def_format;
QUORVEL_API extern int16_t def_smplbits;
/* Tier table every new handle starts with: one tier named "". */
QUORVEL_API extern tier_tbl defaultTiers;
/* Switches of the segment-table functions (default 0). */
QUORVEL_API extern int is_old_table;
QUORVEL_API extern int name_mangle;
/* Unit tables of the numbered-unit interface: 5 empty slots, 5 channel
   counts of 1, file type for new files 1. */
QUORVEL_API extern wfp *lun_wfpptr[5];
QUORVEL_API extern int lun_channels[5];
QUORVEL_API extern int def_open_type;

/* ---- messages, formats, byte order ---- */
/* Prints name, the level's tag (0 information, 1 warning, 2 error, other
   glitch), message and a newline on stderr; returns the last write's result. */
QUORVEL_API int wav_error(int level, const char *name, const char *message);
/* 1 (after a warning under "opnwav") when code is a refused format, else 0. */
QUORVEL_API int invalidfmt(int code);
/* Smallest n >= 1 with 8 n >= bits. */
QUORVEL_API int bytes_needed(int bits);
/* Nonzero on a big-endian host. */
QUORVEL_API int is_BE(void);
/* Reverses n bytes in place. */
QUORVEL_API void bsw(void *bytes, int n);

/* ---- opening and closing ---- */
/* Opens or creates the wave file `name` (with optional @segment / #channel
   selectors) in mode r, p, o, a, n or w; returns a new handle or null, the
   outcome in wdb->status. */
QUORVEL_API wfp *opnwav(const char *name, const char *mode, wdb *db);
/* Splits a name into directory, base, segment and channel parts (caller
   buffers of at least 256 bytes each, set to "" when absent). */
QUORVEL_API void parsefname(const char *name, char *directory, char *base, char *segment,
                            char *channel);
/* Type from the file's first 7 bytes: 2 SPHERE, 1 RIFF, 0 other, -1 unreadable. */
QUORVEL_API int file_type(int fd);
/* Fills a handle for a new file from the description block (which may be corrected). */
QUORVEL_API void wdb_to_wfp(wfp *wf, wdb *db);
/* Creates the file for a new handle and writes its initial header; 0 or a status value. */
QUORVEL_API int create_file(wfp *wf, const char *path);
/* Opener for MP3 names; there is no MP3 reader, so always null (status 64). */
QUORVEL_API wfp *opnmp3(const char *name, const char *mode, wdb *db);
/* Writes back the buffer, header and segment table as needed, closes the file
   (removing a temporary one) and releases the handle; 0, or -1 when anything
   failed (each failure reported by a message). */
QUORVEL_API int clswav(wfp *wf);
/* Releases the handle without saving anything; 0, or -1 when closing failed. */
QUORVEL_API int clswavNS(wfp *wf);

/* ---- RIFF container ---- */
/* Reads an 8-byte chunk header; 8, or the short/negative read result. */
QUORVEL_API int rd_chunk_hdr(int fd, char *header);
/* Reads 16 bytes of a format chunk; bytes read or the first negative result. */
QUORVEL_API int rd_wave_fmt(int fd, char *fmt);
/* Searches from the current position for chunk `id`; 0 positioned at its data,
   else the bytes skipped (8 + padded size) or a short/negative read result. */
QUORVEL_API int search_cks(int fd, const char *id);
/* 0 positioned at the data of chunk `id`, else nonzero with the position restored. */
QUORVEL_API int goto_ck(int fd, const char *id);
/* Parses one chunk (recursively for RIFF and LIST); bytes consumed, the
   header read result at the end of the file, or -1. */
QUORVEL_API int parse_cks(int fd, const char *parent_type, wfp *wf);
/* Sets the segment-chunk style: 1 "segt" (unit 48), 0 "seg " (unit 24). */
QUORVEL_API void set_segt_fmt(wfp *wf, int is_segt);
/* Applies a 16-byte format chunk to the handle. */
QUORVEL_API void fmt_to_wfp(wfp *wf, const char *fmt);
/* Builds the segment list from the segment chunks; 0 or -1. */
QUORVEL_API int segck_to_segtbl(wfp *wf);
/* Reads the RIFF structure of an opened file; the parse result (negative on failure). */
QUORVEL_API int read_riff(wfp *wf);
/* Builds the 16-byte format chunk in a new allocation (caller frees); 0 or -1. */
QUORVEL_API int wfp_to_fmt(wfp *wf, char **fmt);
/* Writes the segment table into segment chunks; 0 or -1. */
QUORVEL_API int write_riff_segs(wfp *wf);
/* Finishes a RIFF file at close; 0, -1, -100 for a null handle, or the
   write_riff_segs failure. Every step runs; the first failure is returned. */
QUORVEL_API int write_riff(wfp *wf);

/* ---- chunk lists ---- */
/* Registers a chunk whose data begin at the current position; the chunk or null. */
QUORVEL_API nxt_ck *add_chunk_here(int fd, ckinfo_ll *list, int32_t size);
/* Chunk holding unit `unit_index` (the previous chunk at a boundary), or null. */
QUORVEL_API nxt_ck *find_ck(ckinfo_ll *list, int64_t unit_index);
/* Last chunk of the list, or null. */
QUORVEL_API nxt_ck *find_last_ck(ckinfo_ll *list);
/* Recomputes first indices and total for a new unit size. */
QUORVEL_API void update_index(ckinfo_ll *list, int unit);
/* Releases every chunk of the list (not the list head). */
QUORVEL_API void free_ckinfo_ll(ckinfo_ll *list);
/* Releases a chain of chunks starting at `chunk`. */
QUORVEL_API void free_nxt_ck(nxt_ck *chunk);
/* Reads up to `records` file records from record bufrec; records read or negative. */
QUORVEL_API int64_t read_data_cks(wfp *wf, int64_t records, void *buffer);
/* Writes `records` file records at record bufrec, extending the data past
   the end; records written or negative. */
QUORVEL_API int64_t write_data_cks(wfp *wf, int64_t records, const void *buffer);

QUORVEL_END_DECLS

#endif
