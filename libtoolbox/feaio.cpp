// FEA feature files.
#include "feaio.h"

#include "byteswap.h"
#include "rawio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Indexed by type code, as is lpcType, so both tables must keep the same order.
extern "C" const char *const FEA_NAMES[FEA_NTYPES] = {
    "FEA_LPC", "FEA_ZCP", "FEA_LSP", "FEA_RFL", "FEA_PPS", "FEA_AUD", "FEA_MFC",
    "FEA_SPE", "FEA_OTH", "FEA_ESP", "FEA_POS", "FEA_PSA", "FEA_PIT", "FEA_GAF",
    "FEA_SRC", "FEA_LAR", "FEA_LFM", "FEA_MAE", "FEA_LAF"};

extern "C" const int lpcType[FEA_NTYPES] = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 1, 0, 1, 0, 0, 1};

namespace {

using namespace rawio;

constexpr int kHeaderSize = 24;
// Shared by all feaTypeName calls: each one overwrites the string returned before, so callers must
// copy a name they want to keep.
char ftnResp[36];

// Packs the fields one by one at fixed little-endian offsets, so struct padding, fd and mode stay
// out of the file. decodeHeader must use the same offsets.
void encodeHeader(const FEAFILE *h, unsigned char *b)
{
    putLE32(b, static_cast<uint32_t>(h->nfr));
    putLE32(b + 4, static_cast<uint32_t>(h->ncoe));
    putLE16(b + 8, static_cast<uint16_t>(h->type));
    putLE16(b + 10, h->flags);
    putLE32(b + 12, floatBits(h->win));
    putLE32(b + 16, floatBits(h->step));
    putLE32(b + 20, floatBits(h->srate));
}

void decodeHeader(const unsigned char *b, FEAFILE *h)
{
    h->nfr = static_cast<int32_t>(getLE32(b));
    h->ncoe = static_cast<int32_t>(getLE32(b + 4));
    h->type = static_cast<int16_t>(getLE16(b + 8));
    h->flags = getLE16(b + 10);
    h->win = bitsFloat(getLE32(b + 12));
    h->step = bitsFloat(getLE32(b + 16));
    h->srate = bitsFloat(getLE32(b + 20));
}

// Bytes of nfr x ncoe floats, or -1 when negative or too large.
int64_t frameBytes(int32_t nfr, int32_t ncoe)
{
    // Two 32-bit counts always multiply within 64 bits, but the factor 4 can still overflow, hence
    // the second check.
    int64_t n;
    if (nfr < 0 || ncoe < 0 || __builtin_mul_overflow(int64_t{nfr}, int64_t{ncoe}, &n) ||
        __builtin_mul_overflow(n, int64_t{4}, &n) || static_cast<uint64_t>(n) > SSIZE_MAX)
        return -1;
    return n;
}

FEAFILE *openRead(const char *path, char mode)
{
    // Read-write is tried first, and a file without write permission is then opened for reading
    // only.
    int fd = open(path, O_RDWR);
    if (fd < 0)
        fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    unsigned char b[kHeaderSize];
    if (!readFully(fd, b, sizeof b)) {
        fprintf(stderr, "openfea: %s: file shorter than the %d-byte header\n", path, kHeaderSize);
        close(fd);
        return nullptr;
    }
    FEAFILE h{};
    decodeHeader(b, &h);
    // 100 frames of 13 coefficients need 5200 bytes, so a regular file must be exactly 5224 bytes
    // long with its header.
    int64_t bytes = frameBytes(h.nfr, h.ncoe);
    struct stat st;
    // Frames without values cannot be checked against the file size.
    if (bytes < 0 || (h.ncoe == 0 && h.nfr > 0)) {
        fprintf(stderr, "openfea: %s: bad header (nfr=%d, ncoe=%d)\n", path, h.nfr, h.ncoe);
        close(fd);
        return nullptr;
    }
    // Pipes and devices have no meaningful size, so only regular files are compared.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<int64_t>(st.st_size) - kHeaderSize != bytes) {
        fprintf(stderr,
                "openfea: %s: header (nfr=%d, ncoe=%d) does not match the file size %lld\n", path,
                h.nfr, h.ncoe, static_cast<long long>(st.st_size));
        close(fd);
        return nullptr;
    }
    if ((h.flags & FEA_FLAG_VERSION) == 0) {
        // The mask keeps the index within 0 to 15 even for a negative or oversized type read from
        // the file.
        if (lpcType[h.type & 15]) {
            h.flags |= FEA_FLAG_ENERGY;
        } else if (h.type & FEA_TYPE_ENERGY) {
            h.flags |= FEA_FLAG_ENERGY;
            h.type = static_cast<int16_t>(h.type & 15);
        }
    }
    FEAFILE *fea = static_cast<FEAFILE *>(calloc(1, sizeof(FEAFILE)));
    if (!fea) {
        close(fd);
        return nullptr;
    }
    *fea = h;
    fea->fd = fd;
    // Any mode letter but 'w' leads here, so closefea will leave this file's header alone.
    fea->mode = mode;
    return fea;
}

FEAFILE *openWrite(const char *path, FEAFILE *header)
{
    // Existing content is lost at this point, before anything new is written.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0664);
    if (fd < 0)
        return nullptr;
    FEAFILE *fea = static_cast<FEAFILE *>(calloc(1, sizeof(FEAFILE)));
    if (!fea) {
        close(fd);
        return nullptr;
    }
    // Without a header the file stays empty and the fields zero. The caller then fills them in and
    // calls writefeaALL, which writes the header.
    if (header) {
        // This changes the caller's struct as well as the copy kept in the handle.
        header->flags |= FEA_FLAG_WRITTEN;
        unsigned char b[kHeaderSize];
        encodeHeader(header, b);
        if (!writeFully(fd, b, sizeof b))
            fprintf(stderr, "openfea: %s: header not written\n", path);
        *fea = *header;
        // Counting restarts at zero because writefea adds one per frame. The file keeps the
        // caller's nfr until closefea replaces it.
        fea->nfr = 0;
    }
    fea->fd = fd;
    fea->mode = 'w';
    return fea;
}

} // namespace

extern "C" int feaGetVersion(const FEAFILE *fea)
{
    return fea->flags & FEA_FLAG_VERSION;
}

extern "C" const char *feaTypeName(const FEAFILE *fea)
{
    int code;
    bool energy;
    if (feaGetVersion(fea) == 0) {
        code = fea->type & 15;
        energy = fea->type & FEA_TYPE_ENERGY;
    } else {
        code = fea->type;
        energy = fea->flags & FEA_FLAG_ENERGY;
    }
    // The range check covers negative codes too, as type is signed and may come straight from a
    // file.
    const char *name = code >= 0 && code < FEA_NTYPES ? FEA_NAMES[code] : "FEA_UNKNOWN";
    snprintf(ftnResp, sizeof ftnResp, "%s%s", name, energy ? "+Energy" : "");
    return ftnResp;
}

// Gives the masked bit itself, so test it against zero rather than compare it with 1.
extern "C" int feaHasEnergyTerm(const FEAFILE *fea)
{
    if (feaGetVersion(fea) == 0)
        return fea->type & FEA_TYPE_ENERGY;
    return fea->flags & FEA_FLAG_ENERGY;
}

extern "C" uint16_t feaGetFlags(const FEAFILE *fea, uint16_t mask)
{
    return fea->flags & mask;
}

// Changes memory only. Bits set after openfea has written a header reach the file through
// writefeaALL, since closefea rewrites nothing but the frame count.
extern "C" void feaSetFlags(FEAFILE *fea, uint16_t bits)
{
    fea->flags |= bits;
}

extern "C" FEAFILE *openfea(const char *path, const char *mode, FEAFILE *header)
{
    if (!path || !mode)
        return nullptr;
    return mode[0] == 'w' ? openWrite(path, header) : openRead(path, mode[0]);
}

// Reads from the current file offset, which openfea leaves just after the header, so repeated
// calls walk through the frames. The result is in bytes: 156 for 39 coefficients, 0 at the end of
// the file.
extern "C" ssize_t readfea(FEAFILE *fea, float *frame)
{
    if (!fea || !frame || fea->ncoe < 0)
        return -1;
    return readLE(fea->fd, frame, 4, static_cast<size_t>(fea->ncoe));
}

// Fills everything through rows[0], so the rows must lie in one block, as alloc2d makes them. Call
// it before any readfea, which would move the offset.
extern "C" ssize_t readfeaALL(FEAFILE *fea, float **rows)
{
    if (!fea || !rows)
        return -1;
    int64_t bytes = frameBytes(fea->nfr, fea->ncoe);
    if (bytes < 0)
        return -1;
    return readLE(fea->fd, rows[0], 4, static_cast<size_t>(bytes / 4));
}

extern "C" ssize_t writefea(FEAFILE *fea, const float *frame)
{
    if (!fea || !frame || fea->ncoe < 0)
        return -1;
    fea->nfr++;
    return writeLE(fea->fd, frame, 4, static_cast<size_t>(fea->ncoe));
}

// Takes the sizes from the handle, so nfr and ncoe must be set first. It rewinds and writes a full
// header, replacing one written by openfea.
extern "C" ssize_t writefeaALL(FEAFILE *fea, float **rows)
{
    if (!fea)
        return -1;
    int64_t bytes = frameBytes(fea->nfr, fea->ncoe);
    if (bytes < 0 || (bytes > 0 && (!rows || !rows[0])))
        return -1;
    if (lseek(fea->fd, 0, SEEK_SET) < 0)
        perror("writefeaALL (lseek)");
    fea->flags |= FEA_FLAG_WRITTEN;
    unsigned char b[kHeaderSize];
    encodeHeader(fea, b);
    if (!writeFully(fea->fd, b, sizeof b))
        return -1;
    // With no values the header is the whole file, and rows may be null.
    if (bytes == 0)
        return 0;
    return writeLE(fea->fd, rows[0], 4, static_cast<size_t>(bytes / 4));
}

extern "C" int closefea(FEAFILE *fea)
{
    if (!fea)
        return 0;
    if (fea->mode == 'w') {
        // nfr is the first header field, so four bytes at offset 0 update the count and leave the
        // rest as written.
        if (lseek(fea->fd, 0, SEEK_SET) < 0) {
            perror("closefea (lseek)");
        } else {
            unsigned char b[4];
            putLE32(b, static_cast<uint32_t>(fea->nfr));
            if (!writeFully(fea->fd, b, 4))
                perror("closefea (write)");
        }
    }
    close(fea->fd);
    // The handle is gone after this, even when the header update failed and was only reported.
    free(fea);
    return 0;
}
