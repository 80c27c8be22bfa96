// Whole-buffer descriptor I/O and 16/32-bit little- and big-endian field codecs,
// shared by the file formats of this library.
#ifndef LIBTOOLBOX_RAWIO_H
#define LIBTOOLBOX_RAWIO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rawio {

// Moves exactly n bytes through op(p, k), a read() or write() of k bytes at p;
// false on an error or when op stops short (0 bytes).
template <typename Ptr, typename Op>
bool transferFully(Ptr p, size_t n, Op op)
{
    while (n > 0) {
        ssize_t r = op(p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads exactly n bytes; false on an error or when the file ends first.
inline bool readFully(int fd, void *buf, size_t n)
{
    return transferFully(static_cast<char *>(buf), n, [fd](char *p, size_t k) { return read(fd, p, k); });
}

// Writes exactly n bytes; false on an error.
inline bool writeFully(int fd, const void *buf, size_t n)
{
    return transferFully(static_cast<const char *>(buf), n,
                         [fd](const char *p, size_t k) { return write(fd, p, k); });
}

inline uint16_t getLE16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t getLE32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint16_t getBE16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t getBE32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void putLE16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void putLE32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putBE16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void putBE32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The bits of a 32-bit float and back.
inline uint32_t floatBits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float bitsFloat(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

} // namespace rawio

#endif
