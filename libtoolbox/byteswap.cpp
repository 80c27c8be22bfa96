// Byte order test, swapping, and LE/BE readers and writers.
#include "byteswap.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace {

// The largest size accepted here must fit the 8-byte tmp buffer in writeEachSwapped.
bool convertible(size_t size)
{
    return size == 2 || size == 4 || size == 8;
}

// Writes each element byte-reversed, one at a time, through put(element), which
// returns nothing when the element went out whole and otherwise the result to
// report. Returns size*count bytes, that result, or -1 for sizes other than 2, 4, 8.
template <typename Put>
int64_t writeEachSwapped(const void *data, size_t size, size_t count, Put put)
{
    if (!convertible(size))
        return -1;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned char tmp[8];
    for (size_t i = 0; i < count; i++, p += size) {
        // Reversing into tmp leaves the caller's const data untouched: 01 02 03 04 goes out as 04
        // 03 02 01.
        std::reverse_copy(p, p + size, tmp);
        if (std::optional<int64_t> failed = put(tmp))
            return *failed;
    }
    return static_cast<int64_t>(size * count);
}

// A failed element gives 0 even when earlier ones have already gone to the stream, so 0 does not
// mean that nothing was written.
int64_t fwriteSwapped(const void *data, size_t size, size_t count, FILE *fp)
{
    return writeEachSwapped(data, size, count, [=](const unsigned char *e) -> std::optional<int64_t> {
        if (fwrite(e, size, 1, fp) == 1)
            return std::nullopt;
        return 0;
    });
}

// Stops at the first element that does not go out whole and returns that write's own result: -1,
// or the bytes of that element alone, not the total so far.
ssize_t writeSwapped(int fd, const void *data, size_t size, size_t count)
{
    return writeEachSwapped(data, size, count, [=](const unsigned char *e) -> std::optional<int64_t> {
        ssize_t r = write(fd, e, size);
        if (r == static_cast<ssize_t>(size))
            return std::nullopt;
        return r;
    });
}

ssize_t writeStored(int fd, const void *data, size_t size, size_t count)
{
    size_t n;
    // The byte count must fit ssize_t, since that is how write reports it. An overflowing product
    // such as SIZE_MAX * 2 is refused before any data goes out.
    if (__builtin_mul_overflow(size, count, &n) || n > SSIZE_MAX)
        return -1;
    return write(fd, data, n);
}

} // namespace

// Looks at the lowest-addressed byte of a 16-bit 1: it is 0 when stored as 00 01 (big-endian) and
// 1 when stored as 01 00.
extern "C" int bigendian(void)
{
    const uint16_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 0;
}

extern "C" void bswX(void *bytes, int n)
{
    if (!bytes || n < 2)
        return;
    unsigned char *p = static_cast<unsigned char *>(bytes);
    std::reverse(p, p + n);
}

// Reverses the bytes inside each element but keeps the elements in order: with size 2, 01 02 03 04
// becomes 02 01 04 03.
extern "C" void bswX_array(void *buffer, size_t size, size_t count)
{
    if (!buffer || size < 2)
        return;
    unsigned char *p = static_cast<unsigned char *>(buffer);
    for (size_t i = 0; i < count; i++, p += size)
        std::reverse(p, p + size);
}

extern "C" size_t freadLE(void *buffer, size_t size, size_t count, FILE *fp)
{
    return fread(buffer, size, count, fp);
}

extern "C" size_t freadBE(void *buffer, size_t size, size_t count, FILE *fp)
{
    size_t n = fread(buffer, size, count, fp);
    bswX_array(buffer, size, n);
    return n;
}

extern "C" ssize_t readLE(int fd, void *buffer, size_t size, size_t count)
{
    size_t n;
    if (__builtin_mul_overflow(size, count, &n) || n > SSIZE_MAX)
        return -1;
    return read(fd, buffer, n);
}

extern "C" ssize_t readBE(int fd, void *buffer, size_t size, size_t count)
{
    ssize_t r = readLE(fd, buffer, size, count);
    // read may deliver less than asked. Only whole elements are reversed: 10 bytes of 4-byte
    // elements reverse two and leave the last 2 bytes as read. The size test also guards the
    // division.
    if (r > 0 && size > 0)
        bswX_array(buffer, size, static_cast<size_t>(r) / size);
    return r;
}

extern "C" int64_t fwriteLE(const void *data, size_t size, size_t count, FILE *fp)
{
    // Single bytes have no order, and the swapping path would refuse size 1, so they take the
    // direct path on every host.
    if (!bigendian() || size == 1)
        return static_cast<int64_t>(fwrite(data, size, count, fp));
    return fwriteSwapped(data, size, count, fp);
}

extern "C" int64_t fwriteBE(const void *data, size_t size, size_t count, FILE *fp)
{
    if (bigendian() || size == 1)
        return static_cast<int64_t>(fwrite(data, size, count, fp));
    return fwriteSwapped(data, size, count, fp);
}

extern "C" ssize_t writeLE(int fd, const void *data, int32_t size, size_t count)
{
    // The size is signed here. A negative one must be stopped before the cast to size_t turns it
    // into a huge value.
    if (size < 0)
        return -1;
    if (!bigendian() || size == 1)
        return writeStored(fd, data, static_cast<size_t>(size), count);
    return writeSwapped(fd, data, static_cast<size_t>(size), count);
}

extern "C" ssize_t writeBE(int fd, const void *data, int32_t size, size_t count)
{
    if (size < 0)
        return -1;
    if (bigendian() || size == 1)
        return writeStored(fd, data, static_cast<size_t>(size), count);
    return writeSwapped(fd, data, static_cast<size_t>(size), count);
}
