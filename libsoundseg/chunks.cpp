// Chunk lists: where sample data and segment records lie in a wave file.
#include "soundseg.h"
#include "soundseg_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

nxt_ck *wav_add_chunk(int fd, ckinfo_ll *list, int32_t size, nxt_ck **tail)
{
    if (!list)
        return nullptr;
    if (list->unit <= 0) {
        wav_error(2, "add_chunk_here", "DEBUG: Unit size not set");
        return nullptr;
    }
    if (list->count >= INT16_MAX) { // the count is 16 bits wide
        wav_error(2, "add_chunk_here", "Too many chunks");
        return nullptr;
    }
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || pos > INT32_MAX || size < 0 || static_cast<int64_t>(pos) + size > INT32_MAX) {
        wav_error(2, "add_chunk_here", "Chunk lies beyond the supported file size");
        return nullptr;
    }
    auto *ck = static_cast<nxt_ck *>(std::calloc(1, sizeof(nxt_ck)));
    if (!ck) {
        wav_error(2, "add_chunk_here", "Allocation error");
        return nullptr;
    }
    ck->offset = static_cast<int32_t>(pos);
    ck->size = size;
    ck->first = list->total;
    nxt_ck *last = tail && *tail ? *tail : find_last_ck(list);
    (last ? last->next : list->first) = ck;
    if (tail)
        *tail = ck;
    list->count++;
    list->total += size / list->unit;
    return ck;
}

extern "C" nxt_ck *add_chunk_here(int fd, ckinfo_ll *list, int32_t size)
{
    return wav_add_chunk(fd, list, size, nullptr);
}

extern "C" nxt_ck *find_ck(ckinfo_ll *list, int64_t unit_index)
{
    if (!list || !list->first || unit_index < 0 || unit_index > list->total)
        return nullptr;
    nxt_ck *ck = list->first;
    while (ck->next && ck->next->first < unit_index)
        ck = ck->next;
    return ck;
}

extern "C" nxt_ck *find_last_ck(ckinfo_ll *list)
{
    if (!list || !list->first)
        return nullptr;
    nxt_ck *ck = list->first;
    while (ck->next)
        ck = ck->next;
    return ck;
}

extern "C" void update_index(ckinfo_ll *list, int unit)
{
    if (!list || unit <= 0)
        return;
    list->unit = static_cast<int16_t>(unit);
    int32_t total = 0;
    for (nxt_ck *ck = list->first; ck; ck = ck->next) {
        ck->first = total;
        total += ck->size / unit;
    }
    list->total = total;
}

extern "C" void free_nxt_ck(nxt_ck *chunk)
{
    wav_free_chain(chunk);
}

extern "C" void free_ckinfo_ll(ckinfo_ll *list)
{
    wav_free_list(list);
    if (list)
        list->total = 0;
}

namespace {

// Walks the data chunks from record bufrec over up to `records` records:
// io(file offset, records done so far, n) moves n records and returns the
// records moved or -1. The walk stops early at a failure (*stop = kFailed)
// or a short transfer (*stop = kShort). Returns the records moved; *last is
// the last chunk visited, null after "find_ck failed" under `me`.
enum Stop { kDone, kShort, kFailed };

template <typename Io>
int64_t walk_records(wfp *wf, const char *me, int64_t records, Io io, nxt_ck **last, Stop *stop)
{
    *stop = kDone;
    nxt_ck *ck = find_ck(&wf->datacks, wf->bufrec);
    *last = ck;
    if (!ck) {
        wav_error(2, me, "find_ck failed");
        return 0;
    }
    const int64_t unit = wf->datacks.unit;
    int64_t done = 0;
    for (; ck && done < records; ck = ck->next) {
        *last = ck;
        int64_t pos = wf->bufrec + done;
        int64_t inck = ck->size / unit;
        int64_t skip = ck->first < pos ? pos - ck->first : 0;
        if (inck - skip <= 0)
            continue;
        int64_t n = inck - skip < records - done ? inck - skip : records - done;
        int64_t moved = io(ck->offset + skip * unit, done, n);
        if (moved < 0) {
            *stop = kFailed;
            break;
        }
        done += moved;
        if (moved < n) {
            *stop = kShort; // the file is shorter than its chunk list says, or full
            break;
        }
    }
    return done;
}

// Writes n records at byte offset off; returns the complete records written or -1.
int64_t put_records(int fd, int64_t off, const char *src, int64_t n, int64_t unit)
{
    if (::lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0)
        return -1;
    ssize_t w = rawio::writeUpTo(fd, src, static_cast<size_t>(n * unit));
    if (w < 0)
        return -1;
    return w / unit;
}

} // namespace

extern "C" int64_t read_data_cks(wfp *wf, int64_t records, void *buffer)
{
    if (!wf || !buffer)
        return -1;
    if (records <= 0)
        return 0;
    const int64_t unit = wf->datacks.unit;
    auto *out = static_cast<char *>(buffer);
    auto io = [&](int64_t off, int64_t done, int64_t n) -> int64_t {
        if (::lseek(wf->fd, static_cast<off_t>(off), SEEK_SET) < 0)
            return -1;
        ssize_t r = rawio::readUpTo(wf->fd, out + done * unit, static_cast<size_t>(n * unit));
        return r < 0 ? -1 : r / unit;
    };
    nxt_ck *last;
    Stop stop;
    int64_t got = walk_records(wf, "read_data_cks", records, io, &last, &stop);
    return !last || stop == kFailed ? -1 : got;
}

extern "C" int64_t write_data_cks(wfp *wf, int64_t records, const void *buffer)
{
    if (!wf || !buffer)
        return -1;
    if (records <= 0)
        return 0;
    const int64_t unit = wf->datacks.unit;
    const auto *src = static_cast<const char *>(buffer);
    auto io = [&](int64_t off, int64_t done, int64_t n) {
        return put_records(wf->fd, off, src + done * unit, n, unit);
    };
    nxt_ck *last;
    Stop stop;
    int64_t done = walk_records(wf, "write_data_cks", records, io, &last, &stop);
    if (!last)
        return -1;
    if (stop == kFailed)
        return done ? done : -1;
    if (stop == kShort || done >= records)
        return done;
    while (last->next)
        last = last->next;

    // Append the remaining records past the end of the data.
    int64_t left = records - done;
    if (last->closed & 1) {
        if (nxt_ck *sc = find_last_ck(&wf->segcks))
            sc->closed |= 1;
        const char zero = 0;
        off_t end = ::lseek(wf->fd, 0, SEEK_END);
        nxt_ck *nc = nullptr;
        // Registered empty; it grows below by what is actually written.
        if (end >= 0 && (!(end & 1) || rawio::writeUpTo(wf->fd, &zero, 1) == 1) &&
            rawio::writeUpTo(wf->fd, "data0000", 8) == 8)
            nc = add_chunk_here(wf->fd, &wf->datacks, 0);
        if (!nc) {
            wav_error(2, "write_data_cks", "I/O failure");
            return done ? done : -1;
        }
        last = nc;
    }
    // A chunk holding a partial record grows from its last whole record.
    const int64_t base = (last->size / unit) * unit;
    if (static_cast<int64_t>(last->offset) + base + left * unit > INT32_MAX) {
        wav_error(2, "write_data_cks", "Data chunk would exceed the supported size");
        return done ? done : -1;
    }
    int64_t w = put_records(wf->fd, static_cast<int64_t>(last->offset) + base, src + done * unit,
                            left, unit);
    if (w > 0) {
        last->size = static_cast<int32_t>(base + w * unit);
        wf->datacks.total += static_cast<int32_t>(w);
        done += w;
    }
    if (w < 0)
        return done ? done : -1;
    return done;
}
