/* Internal helpers shared by the sources of libsoundseg (not exported). */
#ifndef SOUNDSEG_INTERNAL_H
#define SOUNDSEG_INTERNAL_H

#include "soundseg.h"

#include <cstdlib>
#include <sys/types.h>

/* Little-endian fields of headers and chunks, and whole-buffer transfers:
   rawio::getLE16/getLE32/putLE16/putLE32, rawio::readUpTo/writeUpTo. */
#include "rawio.h"

/* Frees a chain of malloc'd elements linked by `next`. */
template <typename T> void wav_free_chain(T *element)
{
    while (element) {
        T *next = element->next;
        std::free(element);
        element = next;
    }
}

/* Frees a list's elements and empties its head (count, first). */
template <typename L> void wav_free_list(L *list)
{
    if (!list)
        return;
    wav_free_chain(list->first);
    list->first = nullptr;
    list->count = 0;
}

/* Larger record size of a handle: max(fbytes, abytes) x nchan. */
int wav_recsize(const wfp *wf);

/* bufcap = 4096 - (4096 mod wav_recsize(wf)); 0 when a record is larger than the buffer. */
void wav_set_bufcap(wfp *wf);

/* Whole-buffer I/O that retries short transfers: bytes done, or -1 on error. */

/* Current length of the open file in bytes, or -1. */
int64_t wav_file_length(int fd);

/* add_chunk_here with *tail caching the list's last chunk (null: found by a
   walk); *tail is updated to the new chunk. */
nxt_ck *wav_add_chunk(int fd, ckinfo_ll *list, int32_t size, nxt_ck **tail);

/* Appends a segment (absolute records) to the handle's list; 0 or -1 on allocation failure. */
int wav_append_seg(wfp *wf, const char *name, int32_t start, int32_t end, int16_t tier);
/* The same, with *last caching the list's last element (null: found by a walk);
   *last is updated to the new element. */
int wav_append_seg_at(wfp *wf, const char *name, int32_t start, int32_t end, int16_t tier, nxt_sg **last);

/* Releases a handle without writing anything: closes its descriptor and frees
   its chunk lists, segments, tier names, name and path. Null is ignored. */
void wav_release(wfp *wf);

/* Legacy 512-byte header files. Weak placeholders (in opnwav.cpp) refuse with a
   message until the legacy reader and writer are built; those define these
   names strongly (and wav_legacy_supported returning 1).
   wav_legacy_read: as read_brix, the file length or -1 (the placeholder gives
   WAV_LEGACY_UNSUPPORTED, and opnwav then refuses with status 64).
   wav_legacy_create: writes the initial 512-byte header of a new file
   (wf->fd open); 0 or a status value.
   wav_legacy_write_header: rebuilds and writes the header at close; 0 or nonzero. */
#define WAV_LEGACY_UNSUPPORTED (-2)
int wav_legacy_supported(void);
int wav_legacy_read(wfp *wf);
int wav_legacy_create(wfp *wf);
int wav_legacy_write_header(wfp *wf);

#endif
