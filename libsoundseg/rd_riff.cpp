// Reading the RIFF WAVE container: chunk headers, the format chunk, sample
// data chunks and segment chunks ("seg " and "segt").
#include "soundseg.h"
#include "soundseg_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxDepth = 8; // RIFF and LIST nesting accepted by the parser

// Last chunks of the two lists while a file is parsed, so that closing and
// appending take constant time whatever the number of chunks.
struct Tails {
    nxt_ck *data = nullptr;
    nxt_ck *seg = nullptr;
    bool warned_count = false; // "too many chunks" given once
};

// A chunk header read at the current position, with its data bounded by the
// end of the file (`end`): a chunk's own size is checked against the bytes
// really present, while a container's size only bounds the loop over its
// children (so a stale RIFF size does not hide samples that are there).
struct ChunkHead {
    unsigned char hdr[8];
    int64_t pos;  // offset of the data
    int64_t size; // size from the header
    int64_t avail; // bytes from pos to the end of the file
    int64_t body; // padded size, cut to what is really present
};

// 8 with `h` filled, the short/negative header read result (warning "read
// error" under `me` when negative), or -1 when the position is unknown.
int read_head(int fd, const char *me, int64_t end, ChunkHead *h)
{
    int r = rd_chunk_hdr(fd, reinterpret_cast<char *>(h->hdr));
    if (r < 8) {
        if (r < 0)
            wav_error(1, me, "read error");
        return r;
    }
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    h->pos = here;
    h->size = rawio::getLE32(h->hdr + 4);
    const int64_t padded = h->size + (h->size & 1);
    h->avail = end > h->pos ? end - h->pos : 0;
    h->body = padded < h->avail ? padded : h->avail;
    return 8;
}

bool is_container(const unsigned char *id)
{
    return !std::memcmp(id, "RIFF", 4) || !std::memcmp(id, "LIST", 4);
}

// Registers the chunk at the current position in `list` (last chunk *tail),
// its size cut to the bytes present (warning `cut_msg`); false after
// "Allocation error". Chunks beyond the 16-bit count are skipped with a warning.
bool register_here(int fd, ckinfo_ll *list, nxt_ck **tail, bool *warned, const ChunkHead &h,
                   const char *cut_msg)
{
    if (list->count >= INT16_MAX) {
        if (!*warned)
            wav_error(1, "parse_cks", "more chunks than the list can count - the rest ignored");
        *warned = true;
        return true;
    }
    int64_t size = h.size;
    if (size > h.avail) {
        wav_error(1, "parse_cks", cut_msg);
        size = h.avail;
    }
    if (!wav_add_chunk(fd, list, static_cast<int32_t>(size), tail)) {
        wav_error(2, "parse_cks", "Allocation error");
        return false;
    }
    return true;
}

// Parses one chunk whose header starts at the current position; `end` is the
// length of the file.
int parse_chunk(int fd, const char *parent, wfp *wf, Tails *tails, int depth, int64_t end)
{
    static const char *me = "parse_cks";
    ChunkHead h;
    int r = read_head(fd, me, end, &h);
    if (r < 8)
        return r;
    const unsigned char *hdr = h.hdr;
    const int64_t pos = h.pos, size = h.size, avail = h.avail, body = h.body;

    for (nxt_ck *last : {tails->seg, tails->data})
        if (last)
            last->closed |= 1;

    auto skip = [&]() -> int {
        if (::lseek(fd, static_cast<off_t>(pos + body), SEEK_SET) < 0)
            return -1;
        return static_cast<int>(8 + body);
    };
    const bool in_wave = std::strcmp(parent, "WAVE") == 0;

    if (is_container(hdr)) {
        if (depth >= kMaxDepth) {
            wav_error(1, me, "chunks nested too deeply - chunk skipped");
            return skip();
        }
        char type[5] = {0};
        if (body < 4 || rawio::readUpTo(fd, type, 4) != 4) {
            wav_error(1, me, "truncated chunk");
            return skip();
        }
        int64_t left = body - 4;
        while (left > 0) {
            int c = parse_chunk(fd, type, wf, tails, depth + 1, end);
            if (c < 0)
                return -1;
            if (c == 0)
                break;
            left -= c;
        }
        return skip();
    }

    if (!std::memcmp(hdr, "fmt ", 4)) {
        if (!in_wave) {
            wav_error(1, me, "'fmt ' chunk not in WAVE section");
        } else if (wf->datacks.unit > 0) {
            wav_error(1, me, "more than one 'fmt ' chunk - later ones ignored");
        } else if (size < 16 || avail < 16) {
            wav_error(1, me, "'fmt ' chunk shorter than 16 bytes - ignored");
        } else {
            char fmt[16];
            int n = rd_wave_fmt(fd, fmt);
            if (n < 0) {
                wav_error(1, me, "error reading 'fmt' chunk");
                return -1;
            }
            bool ok = n == 16;
            auto *f = reinterpret_cast<unsigned char *>(fmt);
            if (ok && rawio::getLE16(f) == 0xFFFE) {
                // Extensible format: only integer PCM sub-formats are accepted.
                unsigned char ext[10];
                if (size < 26 || avail < 26 || rawio::readUpTo(fd, ext, 10) != 10) {
                    wav_error(1, me, "extensible 'fmt ' chunk without sub-format - ignored");
                    ok = false;
                } else if (rawio::getLE16(ext + 8) != 1) {
                    char msg[80];
                    std::snprintf(msg, sizeof msg, "sub-format 0x%x not allowed", rawio::getLE16(ext + 8));
                    wav_error(1, me, msg);
                    ok = false;
                }
            }
            if (ok)
                fmt_to_wfp(wf, fmt);
        }
        return skip();
    }

    const bool data = !std::memcmp(hdr, "data", 4);
    if (data || !std::memcmp(hdr, "seg", 3)) {
        if (!in_wave) {
            // Ignored altogether: it does not change how the real chunks are read.
            wav_error(1, me, data ? "'data' chunk not in WAVE section" : "'seg ' chunk not in WAVE section");
            return skip();
        }
        ckinfo_ll *list = &wf->datacks;
        nxt_ck **tail = &tails->data;
        if (!data) {
            const int is_segt = !std::memcmp(hdr, "segt", 4);
            if (wf->segcks.first && is_segt != wf->segfmt) {
                wav_error(1, me, "'seg ' and 'segt' chunks mixed - chunk ignored");
                return skip();
            }
            if (!wf->segcks.first) // later chunks have the same style
                set_segt_fmt(wf, is_segt);
            list = &wf->segcks;
            tail = &tails->seg;
        }
        if (!register_here(fd, list, tail, &tails->warned_count, h,
                           data ? "'data' chunk extends past the end of the file - size reduced"
                                : "segment chunk extends past the end of the file - size reduced"))
            return -1;
        return skip();
    }
    return skip();
}

// Searches from the current position; `end` is the length of the file.
int search_chunk(int fd, const char *id, int depth, int64_t end)
{
    ChunkHead h;
    int r = read_head(fd, "search_cks", end, &h);
    if (r < 8)
        return r;
    if (!std::memcmp(h.hdr, id, 4))
        return 0;
    const int64_t pos = h.pos, body = h.body;
    if (is_container(h.hdr) && depth < kMaxDepth && body >= 4) {
        if (::lseek(fd, 4, SEEK_CUR) < 0)
            return -1;
        int64_t left = body - 4;
        while (left > 0) {
            int c = search_chunk(fd, id, depth + 1, end);
            if (c <= 0)
                return c;
            left -= c;
        }
        if (left < 0)
            return -1;
    }
    if (::lseek(fd, static_cast<off_t>(pos + body), SEEK_SET) < 0)
        return -1;
    return static_cast<int>(8 + body);
}

} // namespace

extern "C" int rd_chunk_hdr(int fd, char *header)
{
    if (!header)
        return -1;
    return static_cast<int>(rawio::readUpTo(fd, header, 8));
}

extern "C" int rd_wave_fmt(int fd, char *fmt)
{
    if (!fmt)
        return -1;
    // wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign, wBitsPerSample
    static const int widths[6] = {2, 2, 4, 4, 2, 2};
    int got = 0;
    for (int w : widths) {
        ssize_t r = rawio::readUpTo(fd, fmt + got, static_cast<size_t>(w));
        if (r < 0)
            return -1;
        got += static_cast<int>(r);
        if (r < w)
            break;
    }
    return got;
}

namespace {

// Length of the open file as far as chunk offsets can reach (32 bits), or -1.
int64_t chunk_space(int fd)
{
    int64_t len = wav_file_length(fd);
    return len > INT32_MAX ? INT32_MAX : len;
}

} // namespace

extern "C" int search_cks(int fd, const char *id)
{
    const int64_t len = id ? chunk_space(fd) : -1;
    // At the end of the file nothing is found (an empty header read is not a match).
    if (len < 0 || ::lseek(fd, 0, SEEK_CUR) >= len)
        return -1;
    return search_chunk(fd, id, 0, len);
}

extern "C" int goto_ck(int fd, const char *id)
{
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    int r = search_cks(fd, id);
    if (r == 0)
        return 0;
    if (pos >= 0)
        ::lseek(fd, pos, SEEK_SET);
    return r;
}

extern "C" int parse_cks(int fd, const char *parent_type, wfp *wf)
{
    const int64_t len = wf ? chunk_space(fd) : -1;
    if (len < 0)
        return -1;
    Tails tails;
    tails.data = find_last_ck(&wf->datacks);
    tails.seg = find_last_ck(&wf->segcks);
    return parse_chunk(fd, parent_type ? parent_type : "", wf, &tails, 0, len);
}

extern "C" void set_segt_fmt(wfp *wf, int is_segt)
{
    if (!wf)
        return;
    wf->segfmt = is_segt ? 1 : 0;
    update_index(&wf->segcks, is_segt ? 48 : 24);
}

extern "C" int segck_to_segtbl(wfp *wf)
{
    static const char *me = "segck_to_segtbl";
    if (!wf)
        return -1;
    if (!wf->segcks.first || wf->segcks.unit <= 0)
        return 0;
    off_t saved = ::lseek(wf->fd, 0, SEEK_CUR);
    const bool segt = wf->segfmt == 1;
    const int64_t unit = wf->segcks.unit;
    const size_t namelen = segt ? 32 : 8;
    int result = 0;
    bool warned_name = false, warned_tier = false;
    std::vector<unsigned char> rec(static_cast<size_t>(unit));
    nxt_sg *last = nullptr; // tail of the segment list, found on the first append

    for (nxt_ck *ck = wf->segcks.first; ck && result == 0; ck = ck->next) {
        if (ck->size <= 0)
            continue;
        if (::lseek(wf->fd, ck->offset, SEEK_SET) < 0) {
            wav_error(2, me, "Read error - dwCueName");
            result = -1;
            break;
        }
        int64_t tierbytes = 0;
        if (segt) {
            unsigned char cnt[4];
            if (rawio::readUpTo(wf->fd, cnt, 4) != 4) {
                wav_error(2, me, "Read error - tier count");
                result = -1;
                break;
            }
            uint32_t n = rawio::getLE32(cnt);
            if (n > WAV_MAXTIERS || 4 + 16 * static_cast<int64_t>(n) > ck->size) {
                char msg[64];
                std::snprintf(msg, sizeof msg, "Bad tier count %u", n);
                wav_error(2, me, msg);
                result = -1;
                break;
            }
            std::vector<char> names(16 * static_cast<size_t>(n));
            if (n && rawio::readUpTo(wf->fd, names.data(), names.size()) != static_cast<ssize_t>(names.size())) {
                wav_error(2, me, "Read error - tier names");
                result = -1;
                break;
            }
            tierbytes = 4 + 16 * static_cast<int64_t>(n);
            if (n > 0) {
                tier_tbl fresh{};
                bool ok = true;
                for (uint32_t i = 0; i < n; ++i) {
                    char *t = static_cast<char *>(std::calloc(1, 16));
                    if (!t) {
                        ok = false;
                        break;
                    }
                    const char *src = names.data() + 16 * i;
                    if (!std::memchr(src, 0, 16) && !warned_name) {
                        wav_error(1, me, "tier name without terminating zero - cut to 15 characters");
                        warned_name = true;
                    }
                    std::memcpy(t, src, 15);
                    t[15] = 0;
                    fresh.name[fresh.count++] = t;
                }
                if (!ok) {
                    for (int i = 0; i < fresh.count; ++i)
                        std::free(fresh.name[i]);
                    wav_error(2, me, "Segment allocation error");
                    result = -1;
                    break;
                }
                for (int i = 0; i < wf->tiers.count; ++i)
                    std::free(wf->tiers.name[i]);
                wf->tiers = fresh;
            }
        }
        const int64_t nrec = (ck->size - tierbytes) / unit;
        for (int64_t i = 0; i < nrec; ++i) {
            ssize_t got = rawio::readUpTo(wf->fd, rec.data(), rec.size());
            if (got < unit) {
                // Name the field the record ended in.
                const int64_t g = got < 0 ? 0 : got;
                const char *msg = g < 4                         ? "Read error - dwCueName"
                                  : g < 4 + (int64_t)namelen     ? "Read error - name"
                                  : g < 8 + (int64_t)namelen     ? "Read error - start_rec"
                                  : g < 12 + (int64_t)namelen    ? "Read error - length"
                                  : (segt && g < 46)             ? "Read error - tier"
                                                                 : "Read error - flags";
                wav_error(2, me, msg);
                result = -1;
                break;
            }
            const unsigned char *p = rec.data();
            const unsigned flags = segt ? rawio::getLE16(p + 46) : p[20];
            if (flags & 1)
                continue;
            char name[32];
            const char *src = reinterpret_cast<const char *>(p + 4);
            if (!std::memchr(src, 0, namelen) && !warned_name) {
                wav_error(1, me, "segment name without terminating zero - cut");
                warned_name = true;
            }
            std::memcpy(name, src, namelen - 1);
            name[namelen - 1] = 0;
            if (char *blank = std::strchr(name, ' '))
                *blank = 0;
            const int64_t start = static_cast<int32_t>(rawio::getLE32(p + 4 + namelen));
            const int64_t length = static_cast<int32_t>(rawio::getLE32(p + 8 + namelen));
            const int64_t stop = start + length;
            const int tier = segt ? rawio::getLE16(p + 44) : 0;
            if (stop < INT32_MIN || stop > INT32_MAX) {
                wav_error(1, me, "segment end out of range - segment skipped");
                continue;
            }
            if (tier >= wf->tiers.count) {
                if (!warned_tier) {
                    wav_error(1, me, "segment on a tier missing from the tier table - segment skipped");
                    warned_tier = true;
                }
                continue;
            }
            if (wf->segs.count >= INT16_MAX) {
                wav_error(1, me, "more segments than the table can count - the rest ignored");
                result = -1;
                break;
            }
            if (wav_append_seg_at(wf, name, static_cast<int32_t>(start), static_cast<int32_t>(stop),
                                  static_cast<int16_t>(tier), &last) != 0) {
                wav_error(2, me, "Segment allocation error");
                result = -1;
                break;
            }
        }
    }
    if (result == 0 && wf->segs.count > wf->segcks.total) {
        wav_error(2, me, "Bad segment count");
        result = -1;
    }
    if (result != 0) {
        wf->segbad = 1;
        wav_error(1, me, "segment table incomplete; its chunks are kept unless the table is replaced");
    }
    if (saved >= 0)
        ::lseek(wf->fd, saved, SEEK_SET);
    return result;
}

extern "C" int read_riff(wfp *wf)
{
    if (!wf) {
        wav_error(2, "read_riff", "invalid pointer");
        return -1;
    }
    int64_t len = wav_file_length(wf->fd);
    if (len > INT32_MAX) {
        wav_error(2, "read_riff", "file too large");
        return -1;
    }
    int r = parse_cks(wf->fd, "", wf);
    if (r >= 0) {
        // Bytes after the RIFF chunk (a peer's trailing chunk) mean no chunk
        // can grow in place: appended data go to new chunks at the end.
        const off_t at = ::lseek(wf->fd, 0, SEEK_CUR);
        if (at >= 0 && at < len)
            for (nxt_ck *last : {find_last_ck(&wf->datacks), find_last_ck(&wf->segcks)})
                if (last)
                    last->closed |= 1;
        segck_to_segtbl(wf);
    }
    return r;
}
