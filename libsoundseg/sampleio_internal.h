/* Private helpers of the sample I/O sources. */
#ifndef SAMPLEIO_INTERNAL_H
#define SAMPLEIO_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "sampleio.h"
#include "soundseg_internal.h"

inline bool fmt_offset_binary(int format)
{
    return format == O8_FORMAT || format == OB_FORMAT || format == GO_FORMAT;
}

/* Zero level of the active format: 2^(abits-1) for offset binary, else 0. */
inline int32_t active_zero(const wfp *wf)
{
    if (!fmt_offset_binary(wf->afmt) || wf->abits < 1 || wf->abits > 32)
        return 0;
    return static_cast<int32_t>(UINT32_C(1) << (wf->abits - 1));
}

/* Byte offset of the selected channel within a record (all channels: 0). */
inline int chan_offset(const wfp *wf)
{
    return wf->chan > 0 ? wf->chan * wf->abytes : 0;
}

/* Bytes bufpos advances per sample. */
inline int sample_step(const wfp *wf)
{
    return wf->chan == -1 ? wf->abytes : wf->recbytes;
}

/* Bytes of active samples that a full buffer of records holds:
   (bufcap / r) x recbytes, r the larger record size. */
inline int active_capacity(const wfp *wf)
{
    if (wf->fbytes <= wf->abytes)  // r is recbytes, and bufcap a multiple of it
        return wf->bufcap;
    int r = wf->fbytes * wf->nchan;
    return r > 0 ? (wf->bufcap / r) * wf->recbytes : 0;
}

/* True when the buffer must be exchanged before a sample is stored at
   bufpos: it is full, or the position lies past the buffered records while
   the data go on (the buffer was written out and not refilled). */
inline bool store_needs_exchange(const wfp *wf, int cap)
{
    if (wf->bufpos + wf->abytes > cap)
        return true;
    // buffill is a whole number of records: compare in bytes, no division.
    return wf->bufpos >= wf->buffill && wf->bufrec * wf->recbytes + wf->buffill < wf->segend * wf->recbytes;
}

/* The active sample at byte p of the buffer (1-byte samples signed). */
inline int16_t buf_sample(const wfp *wf, int p)
{
    if (wf->abytes == 1)
        return static_cast<int8_t>(wf->buf[p]);
    int16_t v;
    std::memcpy(&v, wf->buf + p, sizeof v);
    return v;
}

/* A sample format: code, bits and bytes per sample. */
struct SampleForm {
    int fmt, bits, bytes;
};

/* Converts n samples in place from src to dst form (the rfmwv rule); 0, or
   -1 for widths outside 1 to 32 bits. */
int convert_samples(unsigned char *b, int64_t n, const SampleForm &src, const SampleForm &dst);

/* Sample i of a host-order array of `bytes`-byte samples, as unsigned bits. */
uint32_t sample_at(const unsigned char *b, int64_t i, int bytes);

/* Writes the buffer, positions the file at absolute record `target` and
   refills the buffer there; target or -1. */
int64_t wav_reload_at(wfp *wf, int64_t target);

/* Resolves bits 0 to the format's own width and checks the pair for an
   active format; the bits, or -1 after an error under `who`. */
int active_fmt_bits(int format, int bits, const char *who);

#endif
