/* sampleio.h: reading and writing samples of an open wave file in the
   handle's active format, buffering, positioning, channel selection and
   format changes. Positions are records relative to segstart. Usable from C
   and C++. */
#ifndef SAMPLEIO_H
#define SAMPLEIO_H

#include <stdint.h>

#include "quorvel_api.h"
#include "soundseg.h"

QUORVEL_BEGIN_DECLS

/* Next sample (1-byte active samples as signed 8-bit values). *status: 0 read,
   1 end of data or null handle, 2 I/O error; with 1 or 2 the zero level. */
QUORVEL_API int16_t isam(wfp *wf, int *status);
/* Stores one sample at the current position (low 8 bits for 1-byte formats);
   0, or -1 (read-only, null, extending a segment) or a negative buffer failure. */
QUORVEL_API int osam(wfp *wf, int16_t sample);
/* Reads `records` records (one sample per record, or all channels interleaved
   when chan is -1) into samples; the complete records read (the rest filled
   with the zero level), or minus the isam status when none was read. */
QUORVEL_API int inwav(wfp *wf, int records, int16_t *samples);
/* Prints a progress line on stdout, then stores `records` records with osam;
   records, the complete records written before a failure, or osam's result. */
QUORVEL_API int outwav(wfp *wf, int records, const int16_t *samples);

/* Writes the buffer out, then refills it; first negative result or records read. */
QUORVEL_API int chgbuf(wfp *wf);
/* Writes the buffer when it holds unwritten samples and moves bufrec past it;
   records written (0 when nothing needed writing) or negative. */
QUORVEL_API int obuff(wfp *wf);
/* Fills the buffer from bufrec; records read or negative. */
QUORVEL_API int ibuff(wfp *wf);
/* Converts `records` buffered records in place, direction 0 file to active
   format, 1 active to file format; bytes produced, or -1. */
QUORVEL_API int rfmwv(wfp *wf, int records, int direction);

/* Moves to record `position` (clamped to the opened range); the position
   reached or -1. */
QUORVEL_API int64_t wavpos(wfp *wf, int64_t position);
/* Positions the file at absolute data record `record`; the record or -1. */
QUORVEL_API int64_t mv_to_pos(wfp *wf, int64_t record);
/* Selects channel 0 to nchan - 1, or -1 for all; the channel, -2 out of
   range, -1 null handle. */
QUORVEL_API int wavchan(wfp *wf, int channel);
/* Reinterprets the data with `channels` channels per record; the new count,
   -1 bad argument, -2 I/O failure, -3 refused. */
QUORVEL_API int chgnchan(wfp *wf, int channels);

/* Sets the default active format for handles opened later (bits 0: the
   format's own width); 0 or -1. */
QUORVEL_API int chg_def_fmt(int format, int bits);
/* Changes the active format of an open handle, keeping its position; 0 or -1. */
QUORVEL_API int chg_active_fmt(wfp *wf, int format, int bits);

QUORVEL_END_DECLS

#endif
