/* Row-pointer arrays: one zero-filled contiguous data block, row after row,
   and a separate table of row pointers (row pointer 0 is the block start).
   Dimensions and element sizes are in elements and bytes. Every allocator
   returns null when memory cannot be had or a size product overflows, and
   then holds nothing. Arrays are released with the free function of their
   family (free2d, free3d, free4d). */
#ifndef LIBTOOLBOX_ALLOCSP_H
#define LIBTOOLBOX_ALLOCSP_H

#include <stdint.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* d1 rows of d2 elements of size bytes; free with free2d. Null on failure. */
QUORVEL_API void **alloc2d(uint64_t d1, uint64_t d2, uint64_t size);

/* d1 rows, row i with lengths[i] elements; null on failure or a negative length.
   Free with free2d. */
QUORVEL_API void **alloc2dv(uint64_t d1, const int32_t *lengths, uint64_t size);

/* As alloc2dv with unsigned 64-bit lengths; free with free2d. Null on failure. */
QUORVEL_API void **alloc2d2(uint64_t d1, const uint64_t *lengths, uint64_t size);

/* Lower triangle of n rows: row i holds a[i][0..i]; free with free2d. Null on failure. */
QUORVEL_API void **alloclt(uint64_t n, uint64_t size);

/* Upper triangle with diagonal: row i holds a[i][i..n-1], addressed with full
   column numbers; free with free2d. Null on failure. */
QUORVEL_API void **allocut(uint64_t n, uint64_t size);

/* Resizes an alloc2d array to d1 rows of d2 elements. The block keeps its bytes
   where they were (rows are not re-laid out; new bytes are not zeroed) and
   row i is set to block + i*d2*size. Warns on stderr when the row length
   changes. Returns the new table; null on failure, the old array then stays
   valid and owned by the caller. A null a allocates a new array. */
QUORVEL_API void **realloc2d(void **a, uint64_t d1, uint64_t d2, uint64_t size);

/* d1 x d2 x d3 elements; a[i][j] is row (i*d2 + j). Free with free3d. Null on failure. */
QUORVEL_API void ***alloc3d(uint64_t d1, uint64_t d2, uint64_t d3, uint64_t size);

/* d1 x d2 rows, row (i, j) with lengths[j] elements; null when d2 != nlengths
   or on failure. Free with free3d. */
QUORVEL_API void ***alloc3d2(uint64_t d1, uint64_t d2, const uint64_t *lengths,
                             uint64_t nlengths, uint64_t size);

/* Top index i has lengths[i] rows of d3 elements each. Free with free3d. Null on failure. */
QUORVEL_API void ***alloc3d2ndvar(uint64_t d1, const uint64_t *lengths, uint64_t d3,
                                  uint64_t size);

/* d1 x d2 x d3 x d4 elements. Free with free4d. Null on failure. */
QUORVEL_API void ****alloc4d(uint64_t d1, uint64_t d2, uint64_t d3, uint64_t d4,
                             uint64_t size);

/* Frees a 2-dimensional array (block through a[0], then the table); null is ignored. */
QUORVEL_API void free2d(void **a);

/* Frees a 3-dimensional array; null is ignored. Returns 0. */
QUORVEL_API int free3d(void ***a);

/* Frees a 4-dimensional array; null is ignored. Returns 0. */
QUORVEL_API int free4d(void ****a);

QUORVEL_END_DECLS

#endif
