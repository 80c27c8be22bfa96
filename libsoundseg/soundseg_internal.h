/* Internal helpers shared by the sources of libsoundseg (not exported). */
#ifndef SOUNDSEG_INTERNAL_H
#define SOUNDSEG_INTERNAL_H

#include "soundseg.h"

#include <sys/types.h>

/* Larger record size of a handle: max(fbytes, abytes) x nchan. */
int wav_recsize(const wfp *wf);

/* bufcap = 4096 - (4096 mod wav_recsize(wf)); 0 when a record is larger than the buffer. */
void wav_set_bufcap(wfp *wf);

/* Whole-buffer I/O that retries short transfers: bytes done, or -1 on error. */
ssize_t wav_read_full(int fd, void *buf, size_t n);
ssize_t wav_write_full(int fd, const void *buf, size_t n);

/* Current length of the open file in bytes, or -1. */
int64_t wav_file_length(int fd);

/* Appends a segment (absolute records) to the handle's list; 0 or -1 on allocation failure. */
int wav_append_seg(wfp *wf, const char *name, int32_t start, int32_t end, int16_t tier);

/* Legacy 512-byte header files. Weak placeholders refuse with a message until
   the legacy reader and writer are built; those define these names strongly.
   wav_legacy_read: like read_brix, the file length or -1.
   wav_legacy_write_header: 0, or nonzero when the header cannot be written. */
int wav_legacy_read(wfp *wf);
int wav_legacy_write_header(wfp *wf);

#endif
