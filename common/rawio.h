// Whole-buffer descriptor I/O and 16/32-bit little- and big-endian field codecs,
// shared by the file formats of the libraries (private: not installed).
#ifndef QUORVEL_RAWIO_H
#define QUORVEL_RAWIO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rawio {

// Moves up to n bytes through op(p, k), a read() or write() of k bytes at p,
// retrying after EINTR, until n are moved, op gives 0, or op fails (then *failed
// is set, errno as op left it). Returns the bytes moved.
template <typename Ptr, typename Op>
size_t transferUpTo(Ptr p, size_t n, Op op, bool *failed)
{
    size_t done = 0;
    *failed = false;
    while (done < n) {
        ssize_t r = op(p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *failed = true;
            break;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Reads up to n bytes, fewer only at the end of the file; -1 on an error.
inline ssize_t readUpTo(int fd, void *buf, size_t n)
{
    bool failed;
    size_t done = transferUpTo(static_cast<char *>(buf), n,
                               [fd](char *p, size_t k) { return read(fd, p, k); }, &failed);
    return failed ? -1 : static_cast<ssize_t>(done);
}

// Writes up to n bytes; the bytes written, even when an error stopped it
// after some were (so a caller counts only what reached the file), else -1.
inline ssize_t writeUpTo(int fd, const void *buf, size_t n)
{
    bool failed;
    size_t done = transferUpTo(static_cast<const char *>(buf), n,
                               [fd](const char *p, size_t k) { return write(fd, p, k); }, &failed);
    return failed && done == 0 ? -1 : static_cast<ssize_t>(done);
}

// Reads exactly n bytes; false on an error or when the file ends first.
inline bool readFully(int fd, void *buf, size_t n)
{
    return readUpTo(fd, buf, n) == static_cast<ssize_t>(n);
}

// Writes exactly n bytes; false on an error.
inline bool writeFully(int fd, const void *buf, size_t n)
{
    return writeUpTo(fd, buf, n) == static_cast<ssize_t>(n);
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
