/* Byte order: host test, in-place swapping, and readers and writers of
   little-endian (LE) and big-endian (BE) data through stdio streams and
   file descriptors. The readers assume a little-endian host: LE readers
   never reorder, BE readers always do. */
#ifndef LIBTOOLBOX_BYTESWAP_H
#define LIBTOOLBOX_BYTESWAP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* Nonzero when the host stores the most significant byte first, else 0. */
QUORVEL_API int bigendian(void);

/* Reverses n bytes in place. */
QUORVEL_API void bswX(void *bytes, int n);

/* Reverses in place each of count consecutive elements of size bytes. */
QUORVEL_API void bswX_array(void *buffer, size_t size, size_t count);

/* Reads count elements of size bytes as stored; returns the elements read. */
QUORVEL_API size_t freadLE(void *buffer, size_t size, size_t count, FILE *fp);

/* Reads count elements and reverses the bytes of each one read; returns the elements read. */
QUORVEL_API size_t freadBE(void *buffer, size_t size, size_t count, FILE *fp);

/* Reads size*count bytes as stored; returns the read() result (-1 when size*count overflows). */
QUORVEL_API ssize_t readLE(int fd, void *buffer, size_t size, size_t count);

/* Reads size*count bytes and reverses each complete element read; returns the read() result. */
QUORVEL_API ssize_t readBE(int fd, void *buffer, size_t size, size_t count);

/* Writes count elements little-endian. Unconverted: the fwrite result (elements);
   converted: size*count bytes, 0 on a failed element, -1 for sizes other than 2, 4, 8. */
QUORVEL_API int64_t fwriteLE(const void *data, size_t size, size_t count, FILE *fp);

/* As fwriteLE, big-endian. */
QUORVEL_API int64_t fwriteBE(const void *data, size_t size, size_t count, FILE *fp);

/* Writes count elements little-endian to fd. Unconverted: the write() result;
   converted: size*count bytes, the failing write()'s result, or -1 for sizes
   other than 2, 4, 8. The caller's data are never modified. */
QUORVEL_API ssize_t writeLE(int fd, const void *data, int32_t size, size_t count);

/* As writeLE, big-endian. */
QUORVEL_API ssize_t writeBE(int fd, const void *data, int32_t size, size_t count);

QUORVEL_END_DECLS

#endif
