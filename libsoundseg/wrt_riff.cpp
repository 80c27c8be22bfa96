// Writing a RIFF WAVE file at close: data chunk sizes, segment chunks, the
// RIFF size and the format chunk.
#include "soundseg.h"
#include "soundseg_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Continues after a short write: if 60 of 100 bytes went out, the next call starts at off + 60.
// pwrite leaves the file offset alone, so callers can mix this with lseek.
bool pwrite_all(int fd, const void *buf, size_t n, int64_t off)
{
    auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool put_le32_at(int fd, int64_t off, uint32_t v)
{
    unsigned char b[4];
    rawio::putLE32(b, v);
    return pwrite_all(fd, b, 4, off);
}

// One segment record (or an empty slot when sg is null) in the handle's style.
void encode_record(const wfp *wf, const nxt_sg *sg, unsigned char *out)
{
    // The name starts at byte 4 in both styles. "seg " has 7 characters plus a zero, then start at
    // 12, length at 16 and flags from 20. "segt" has 31 plus a zero, start at 36, length at 40,
    // tier at 44 and flags at 46.
    const bool segt = wf->segfmt == 1;
    const size_t unit = segt ? 48 : 24;
    std::memset(out, 0, unit);
    const size_t maxname = segt ? 31 : 7;
    unsigned flags = sg ? 0 : 1;
    if (sg) {
        size_t n = strnlen(sg->name, sizeof sg->name);
        if (n > maxname)
            n = maxname;
        std::memcpy(out + 4, sg->name, n);
        rawio::putLE32(out + 4 + maxname + 1, static_cast<uint32_t>(sg->start));
        // The file holds a length, not an end: 90..200 is written as 90 and 110.
        rawio::putLE32(out + 8 + maxname + 1, static_cast<uint32_t>(sg->end - sg->start));
    }
    if (segt) {
        rawio::putLE16(out + 44, sg ? static_cast<uint16_t>(sg->tier) : 0);
        rawio::putLE16(out + 46, flags);
    } else {
        std::memset(out + 20, static_cast<int>(flags), 4);
    }
}

// Leading part of a "segt" chunk: a 32-bit count and then 16 bytes per tier, 4 + 3 * 16 = 52 bytes
// for three tiers. It is empty for "seg ", so its size can be used in the sums below for both
// styles.
std::vector<unsigned char> tier_table(const wfp *wf)
{
    std::vector<unsigned char> t;
    if (wf->segfmt != 1)
        return t;
    int n = wf->tiers.count;
    if (n < 0)
        n = 0;
    if (n > WAV_MAXTIERS)
        n = WAV_MAXTIERS;
    t.assign(4 + 16 * static_cast<size_t>(n), 0);
    rawio::putLE32(t.data(), static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i)
        if (const char *name = wf->tiers.name[i])
            std::memcpy(t.data() + 4 + 16 * i, name, strnlen(name, 15));
    return t;
}

} // namespace

// Writes the segment list in two stages: existing chunks are refilled slot by slot, then the
// records left over extend the last chunk or go into a new one. Returns 0, or -1 if a step failed,
// and restores the file offset.
extern "C" int write_riff_segs(wfp *wf)
{
    static const char *me = "write_riff_segs";
    if (!wf)
        return -1;
    // An empty list is skipped only if the file has no segment chunk. With one present the code
    // goes on, since the deleted records must be overwritten.
    if (!wf->segcks.first && wf->segs.count == 0)
        return 0;
    // Has to happen before unit, id and the tier table are worked out, as all three depend on the
    // style.
    if (wf->segfmt == 0) {
        for (const nxt_sg *s = wf->segs.first; s; s = s->next)
            if (s->tier > 0) {
                wav_error(0, me, "segments on tiers above 0: segment chunks written as 'segt'");
                set_segt_fmt(wf, 1);
                break;
            }
    }
    off_t saved = ::lseek(wf->fd, 0, SEEK_CUR);
    const bool segt = wf->segfmt == 1;
    const int64_t unit = segt ? 48 : 24;
    const std::vector<unsigned char> tiers = tier_table(wf);
    const int64_t tierbytes = static_cast<int64_t>(tiers.size());
    const char *id = segt ? "segt" : "seg ";
    const nxt_sg *sg = wf->segs.first;
    int result = 0;

    // Reuse the existing chunks; one too small for the tier table becomes JUNK.
    nxt_ck **link = &wf->segcks.first;
    nxt_ck *last = nullptr;
    while (*link) {
        nxt_ck *ck = *link;
        // The chunk id sits 8 bytes before the data, so renaming it there retires the chunk
        // without moving anything in the file.
        if (ck->size < tierbytes) {
            if (!pwrite_all(wf->fd, "JUNK", 4, static_cast<int64_t>(ck->offset) - 8))
                result = -1;
            *link = ck->next;
            // Whatever followed this chunk still follows the previous one.
            if (last && (ck->closed & 1))
                last->closed |= 1;
            std::free(ck);
            wf->segcks.count--;
            continue;
        }
        if (ck->offset & 1)
            wav_error(1, me, "Chunk isn't on word boundary");
        // Whole records that fit after the tier table: a 148-byte "segt" chunk with three tiers
        // has (148 - 52) / 48 = 2 slots.
        const int64_t slots = (ck->size - tierbytes) / unit;
        std::vector<unsigned char> out(static_cast<size_t>(tierbytes + slots * unit));
        if (tierbytes)
            std::memcpy(out.data(), tiers.data(), tiers.size());
        // Chunks do not shrink. Once the list runs out, sg is null and the remaining slots are
        // written as empty ones.
        for (int64_t i = 0; i < slots; ++i) {
            encode_record(wf, sg, out.data() + tierbytes + i * unit);
            if (sg)
                sg = sg->next;
        }
        if (!pwrite_all(wf->fd, id, 4, static_cast<int64_t>(ck->offset) - 8) ||
            !pwrite_all(wf->fd, out.data(), out.size(), ck->offset))
            result = -1;
        last = ck;
        link = &ck->next;
    }
    // Uses the record size just written, because a switch to "segt" changes how many records each
    // chunk holds.
    update_index(&wf->segcks, static_cast<int>(unit));

    int64_t remaining = 0;
    // sg now stands at the first segment that found no slot.
    for (const nxt_sg *s = sg; s; s = s->next)
        ++remaining;
    if (remaining > 0 && result == 0) {
        std::vector<unsigned char> recs(static_cast<size_t>(remaining * unit));
        for (int64_t i = 0; sg; sg = sg->next, ++i)
            encode_record(wf, sg, recs.data() + i * unit);
        // Bit 0 of closed means that something follows the chunk in the file, so growing it would
        // overwrite that data.
        if (last && !(last->closed & 1)) {
            // The last segment chunk ends the file: it grows in place.
            const int64_t used = tierbytes + ((last->size - tierbytes) / unit) * unit;
            // Any odd bytes after the last whole slot are dropped from `used`, so the new records
            // join the old ones directly. Adding one record to the 148-byte chunk above gives 196.
            const int64_t newsize = used + remaining * unit;
            // The records go out before the size field, so if writing them fails the chunk still
            // states its old size.
            if (last->offset + newsize > INT32_MAX ||
                !pwrite_all(wf->fd, recs.data(), recs.size(), last->offset + used) ||
                !put_le32_at(wf->fd, static_cast<int64_t>(last->offset) - 4, static_cast<uint32_t>(newsize))) {
                result = -1;
            } else {
                wf->segcks.total += static_cast<int32_t>(remaining);
                last->size = static_cast<int32_t>(newsize);
            }
        } else {
            // The new chunk goes behind everything else, so neither the last data chunk nor the
            // last segment chunk may grow in place any more.
            if (nxt_ck *dc = find_last_ck(&wf->datacks))
                dc->closed |= 1;
            if (last)
                last->closed |= 1;
            int64_t end = wav_file_length(wf->fd);
            const int64_t size = remaining * unit + tierbytes;
            unsigned char hdr[8];
            std::memcpy(hdr, id, 4);
            rawio::putLE32(hdr + 4, static_cast<uint32_t>(size));
            const char zero = 0;
            // The limit allows for a pad byte and the 8-byte header and keeps offsets within a
            // signed 32-bit value. Chunks start at even offsets: with an odd end a zero is written
            // there and end++ moves on to the header position. The lseek to end + 8 puts the file
            // offset at the chunk data for add_chunk_here.
            if (end < 0 || end + 1 + 8 + size > INT32_MAX) {
                result = -1;
            } else if ((end & 1) && !pwrite_all(wf->fd, &zero, 1, end++)) {
                result = -1;
            } else if (!pwrite_all(wf->fd, hdr, 8, end)) {
                result = -1;
            } else if (::lseek(wf->fd, static_cast<off_t>(end + 8), SEEK_SET) < 0 ||
                       !add_chunk_here(wf->fd, &wf->segcks, static_cast<int32_t>(size))) {
                wav_error(2, me, "Allocation error");
                result = -1;
            } else if ((tierbytes && !pwrite_all(wf->fd, tiers.data(), tiers.size(), end + 8)) ||
                       !pwrite_all(wf->fd, recs.data(), recs.size(), end + 8 + tierbytes)) {
                result = -1;
            }
        }
    }
    if (saved >= 0)
        ::lseek(wf->fd, saved, SEEK_SET);
    return result;
}

// Brings the headers in line with the data and restores the file offset. A null handle gives -100,
// which keeps it apart from the -1 of a failed step.
extern "C" int write_riff(wfp *wf)
{
    static const char *me = "write_riff";
    if (!wf) {
        wav_error(1, me, "invalid pointer");
        return -100;
    }
    off_t saved = ::lseek(wf->fd, 0, SEEK_CUR);
    int first = 0; // every step runs; the first failure is reported
    auto fail = [&first](int r) {
        if (first == 0)
            first = r;
    };

    bool data_ok = true;
    // The size field lies 4 bytes before the chunk data, between the id and the data.
    for (nxt_ck *ck = wf->datacks.first; ck; ck = ck->next)
        if (!put_le32_at(wf->fd, static_cast<int64_t>(ck->offset) - 4, static_cast<uint32_t>(ck->size)))
            data_ok = false;
    if (!data_ok) {
        wav_error(1, me, "Unable to write data chunk(s).");
        fail(-1);
    }

    // Writing an incomplete list would overwrite the records that were never read. Skipping is
    // only a warning and does not change the return value.
    if (wf->segbad) {
        wav_error(1, me, "segment table was not read completely; segment chunks left unchanged");
    } else if (int r = write_riff_segs(wf)) {
        wav_error(1, me, "Unable to write segment chunk(s).");
        fail(r);
    }

    // Measured after the segment step, which may have made the file longer. The test for less than
    // 8 also catches the -1 of a failed measurement.
    int64_t len = wav_file_length(wf->fd);
    const char zero = 0;
    if (len < 8 || ((len & 1) && !pwrite_all(wf->fd, &zero, 1, len)) ||
        !put_le32_at(wf->fd, 4, static_cast<uint32_t>(len - 8))) {
        wav_error(1, me, "Write error.");
        fail(-1);
    }

    char *fmt = nullptr;
    if (wfp_to_fmt(wf, &fmt) != 0) {
        wav_error(1, me, "Failed conversion to fmt.");
        fail(-1);
    } else {
        // The search starts at the beginning of the file and leaves the offset at the chunk's
        // data, which the next lseek reads back.
        if (::lseek(wf->fd, 0, SEEK_SET) < 0 || goto_ck(wf->fd, "fmt ") != 0) {
            wav_error(1, me, "Failed to find fmt chunk");
            fail(-1);
        } else {
            off_t at = ::lseek(wf->fd, 0, SEEK_CUR);
            // An extensible format chunk keeps its tag: its extension (PCM sub-format) follows.
            unsigned char tag[2];
            if (at >= 0 && ::pread(wf->fd, tag, 2, at) == 2 && tag[0] == 0xFE && tag[1] == 0xFF)
                std::memcpy(fmt, tag, 2);
            if (at < 0 || !pwrite_all(wf->fd, fmt, 16, at)) {
                wav_error(1, me, "Unable to write fmt chunk.");
                fail(-1);
            }
        }
        // wfp_to_fmt allocated the 16 bytes and handed them over, so they are released here
        // whether or not the write worked.
        std::free(fmt);
    }
    if (saved >= 0)
        ::lseek(wf->fd, saved, SEEK_SET);
    return first;
}
