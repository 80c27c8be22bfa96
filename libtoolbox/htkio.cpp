// HTK parameter files (big-endian).
#include "htkio.h"

#include "allocsp.h"
#include "rawio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace rawio;

constexpr int kHeaderSize = 12;

// Owns a descriptor and closes it on whichever return path is taken; a negative fd means there is
// nothing to close.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

extern "C" HTKDATA *readHTK(const char *path)
{
    if (!path)
        return nullptr;
    Fd f{open(path, O_RDONLY)};
    if (f.fd < 0)
        return nullptr;
    unsigned char b[kHeaderSize];
    if (!readFully(f.fd, b, sizeof b)) {
        fprintf(stderr, "readHTK: %s: file shorter than the %d-byte header\n", path, kHeaderSize);
        return nullptr;
    }
    HTKDATA h{};
    h.nSamples = static_cast<int32_t>(getBE32(b));
    h.sampPeriod = static_cast<int32_t>(getBE32(b + 4));
    h.sampSize = static_cast<int16_t>(getBE16(b + 8));
    h.parmKind = static_cast<int16_t>(getBE16(b + 10));
    // Samples are stored as 32-bit floats, so sampSize has to be a positive multiple of 4: 52
    // gives 13 values per row, 50 is refused.
    if (h.nSamples < 0 || h.sampSize <= 0 || h.sampSize % 4 != 0) {
        fprintf(stderr, "readHTK: %s: bad header (nSamples=%d, sampSize=%d)\n", path, h.nSamples,
                h.sampSize);
        return nullptr;
    }
    // Both factors are below 2^31 and 2^15, so the product fits.
    int64_t bytes = int64_t{h.nSamples} * h.sampSize;
    struct stat st;
    // Checked before the allocation, so a regular file cannot claim more samples than it holds:
    // 100 samples of 52 bytes need a file of exactly 5212 bytes. A pipe has no such size to
    // compare and depends on the full read further down.
    if (fstat(f.fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size - kHeaderSize != bytes)) {
        fprintf(stderr,
                "readHTK: %s: header (nSamples=%d, sampSize=%d) does not match the file size\n",
                path, h.nSamples, h.sampSize);
        return nullptr;
    }
    int ncoe = h.sampSize / 4;
    h.data = reinterpret_cast<float **>(alloc2d(static_cast<uint64_t>(h.nSamples),
                                                static_cast<uint64_t>(ncoe), 4));
    if (!h.data)
        return nullptr;
    // The rows lie back to back in one block, so a single read through row pointer 0 fills them
    // all.
    unsigned char *raw = reinterpret_cast<unsigned char *>(h.data[0]);
    if (!readFully(f.fd, raw, static_cast<size_t>(bytes))) {
        fprintf(stderr, "readHTK: %s: truncated samples\n", path);
        free2d(reinterpret_cast<void **>(h.data));
        return nullptr;
    }
    // Each value is loaded whole before its four bytes are overwritten, which is what allows
    // converting in place; the bytes 3F 80 00 00 become 1.0f.
    for (int64_t i = 0; i < bytes; i += 4) {
        uint32_t u = getBE32(raw + i);
        memcpy(raw + i, &u, 4);
    }
    HTKDATA *rec = static_cast<HTKDATA *>(malloc(sizeof(HTKDATA)));
    if (!rec) {
        // Fd releases only the descriptor, so the sample array has to be freed by hand on this
        // path.
        free2d(reinterpret_cast<void **>(h.data));
        return nullptr;
    }
    *rec = h;
    return rec;
}

extern "C" int64_t writeHTK(const char *path, const HTKDATA *record)
{
    if (!path || !record || record->nSamples < 0 || record->sampSize < 0)
        return -1;
    int64_t nval = int64_t{record->nSamples} * (record->sampSize / 4);
    if (nval > 0 && (!record->data || !record->data[0]))
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (fd < 0)
        return fd;
    Fd f{fd};
    unsigned char b[kHeaderSize];
    putBE32(b, static_cast<uint32_t>(record->nSamples));
    putBE32(b + 4, static_cast<uint32_t>(record->sampPeriod));
    putBE16(b + 8, static_cast<uint16_t>(record->sampSize));
    putBE16(b + 10, static_cast<uint16_t>(record->parmKind));
    if (!writeFully(fd, b, sizeof b))
        return -1;
    // Converted in chunks so the caller's data stay untouched.
    constexpr int64_t kChunk = 4096;
    // Holds one chunk of 4096 values; 10000 values go out as 4096, 4096 and 1808.
    std::vector<unsigned char> buf(static_cast<size_t>(4 * kChunk));
    const float *src = nval > 0 ? record->data[0] : nullptr;
    for (int64_t done = 0; done < nval;) {
        int64_t n = nval - done < kChunk ? nval - done : kChunk;
        for (int64_t i = 0; i < n; i++) {
            uint32_t u;
            memcpy(&u, src + done + i, 4);
            putBE32(buf.data() + 4 * i, u);
        }
        if (!writeFully(fd, buf.data(), static_cast<size_t>(4 * n)))
            return -1;
        done += n;
    }
    // Takes the descriptor back from f, which would otherwise close it a second time. The explicit
    // close is needed because its result can report a late write error.
    f.fd = -1;
    if (close(fd) != 0)
        return -1;
    return kHeaderSize + 4 * nval;
}
