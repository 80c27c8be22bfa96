// Sample format codes, byte order and small I/O helpers shared by the library.
#include "soundseg.h"
#include "soundseg_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Returns 0 for a usable code and 1, after a warning, for the rest. Only the low 16 bits count, so
// a code that was sign-extended from int16_t still matches its constant.
extern "C" int invalidfmt(int code)
{
    switch (code & 0xFFFF) {
    case PC_FORMAT:
    case OB_FORMAT:
    case TC_FORMAT:
    case O8_FORMAT:
    case GO_FORMAT:
    case GT_FORMAT:
        return 0;
    case AS_FORMAT:
        wav_error(1, "opnwav", "AS_format no longer supported");
        return 1;
    case GN_FORMAT:
        wav_error(1, "opnwav", "GN_format no longer supported");
        return 1;
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "Format 0x%x is invalid", code & 0xFFFF);
        wav_error(1, "opnwav", msg);
        return 1;
    }
    }
}

// Smallest n >= 1 with 8 n >= bits.
extern "C" int bytes_needed(int bits)
{
    if (bits <= 8)
        return 1;
    // Rounds up to whole bytes: 12 bits give 19 / 8 = 2, and 17 bits give 24 / 8 = 3.
    return (bits + 7) / 8;
}

// Looks at the first byte in memory of a 16-bit 1: it is 0 only when the high byte comes first.
extern "C" int is_BE(void)
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// Reverses n bytes in place by swapping from both ends; the middle byte of an odd n stays, and n
// below 2 changes nothing.
extern "C" void bsw(void *bytes, int n)
{
    auto *p = static_cast<unsigned char *>(bytes);
    if (!p)
        return;
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

int wav_recsize(const wfp *wf)
{
    // The wider of the two sample sizes counts, so a buffer sized from this has room for a record
    // in either form.
    int b = wf->fbytes > wf->abytes ? wf->fbytes : wf->abytes;
    return b * wf->nchan;
}

// Makes the capacity a whole number of records, so no record is split between two fills: a
// 1024-byte buffer with 6-byte records would use 1020. It becomes 0 when not even one record fits.
void wav_set_bufcap(wfp *wf)
{
    int r = wav_recsize(wf);
    if (r <= 0 || r > WAV_BUFSIZE)
        wf->bufcap = 0;
    else
        wf->bufcap = static_cast<int16_t>(WAV_BUFSIZE - WAV_BUFSIZE % r);
}

// Measures by seeking to the end and then restores the caller's offset. Descriptors that cannot
// seek give -1.
int64_t wav_file_length(int fd)
{
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    if (cur < 0)
        return -1;
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, cur, SEEK_SET);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

// Appends without checking endpoints or tier. `last` is an optional cursor: while it is null the
// list is walked to its end, and afterwards it holds the new node, so a series of appends avoids
// the walk.
int wav_append_seg_at(wfp *wf, const char *name, int32_t start, int32_t end, int16_t tier, nxt_sg **last)
{
    auto *sg = static_cast<nxt_sg *>(std::calloc(1, sizeof(nxt_sg)));
    if (!sg)
        return -1;
    std::snprintf(sg->name, sizeof sg->name, "%s", name ? name : "");
    sg->start = start;
    sg->end = end;
    sg->tier = tier;
    nxt_sg *tail = last ? *last : nullptr;
    if (!tail)
        for (tail = wf->segs.first; tail && tail->next; tail = tail->next) {
        }
    if (tail)
        tail->next = sg;
    else
        wf->segs.first = sg;
    if (last)
        *last = sg;
    wf->segs.count++;
    return 0;
}

int wav_append_seg(wfp *wf, const char *name, int32_t start, int32_t end, int16_t tier)
{
    return wav_append_seg_at(wf, name, start, end, tier, nullptr);
}
