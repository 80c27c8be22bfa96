// Row-pointer arrays. Every row table gets one extra trailing entry pointing
// where a next row would start, so that realloc2d can recover the row length of
// a single-row array; callers only see the d1 row pointers.
#include "allocsp.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

bool mul(uint64_t a, uint64_t b, uint64_t *r)
{
    return !__builtin_mul_overflow(a, b, r);
}

bool add(uint64_t a, uint64_t b, uint64_t *r)
{
    return !__builtin_add_overflow(a, b, r);
}

// Zero-filled block of n bytes (at least one byte, so a[0] always points somewhere).
char *newBlock(uint64_t n)
{
    if (n > SIZE_MAX)
        return nullptr;
    return static_cast<char *>(calloc(n ? static_cast<size_t>(n) : 1, 1));
}

// Zero-filled table of n pointers plus the trailing end entry.
void **newTable(uint64_t n)
{
    uint64_t count;
    if (!add(n, 1, &count) || count > SIZE_MAX / sizeof(void *))
        return nullptr;
    return static_cast<void **>(calloc(static_cast<size_t>(count), sizeof(void *)));
}

// Block of total elements and table of d1 rows; len(i) gives row i's element
// count (the lengths sum to total). Rows are filled only once both exist.
template <typename Len>
void **allocRows(uint64_t d1, uint64_t size, uint64_t total, Len len)
{
    uint64_t bytes;
    if (!mul(total, size, &bytes))
        return nullptr;
    char *block = newBlock(bytes);
    if (!block)
        return nullptr;
    void **a = newTable(d1);
    if (!a) {
        free(block);
        return nullptr;
    }
    uint64_t off = 0;
    for (uint64_t i = 0; i < d1; i++) {
        a[i] = block + off * size;
        off += len(i);
    }
    a[d1] = block + off * size;
    return a;
}

// Sum of n lengths; false when one is negative or the sum overflows.
template <typename T>
bool sumLengths(const T *lengths, uint64_t n, uint64_t *total)
{
    *total = 0;
    for (uint64_t i = 0; i < n; i++) {
        if constexpr (std::is_signed_v<T>) {
            if (lengths[i] < 0)
                return false;
        }
        if (!add(*total, static_cast<uint64_t>(lengths[i]), total))
            return false;
    }
    return true;
}

// Top table of d1 entries over rows, the next level down: entry i = rows + first(i).
// With d1 = 0 entry 0 still points at rows, so that the free functions reach the
// block. Null rows give null; when the table cannot be had, rows are released.
template <typename T, typename First, typename Release>
T **topTable(T *rows, uint64_t d1, First first, Release release)
{
    if (!rows)
        return nullptr;
    T **t = reinterpret_cast<T **>(newTable(d1));
    if (!t) {
        release(rows);
        return nullptr;
    }
    for (uint64_t i = 0; i < d1; i++)
        t[i] = rows + first(i);
    if (d1 == 0)
        t[0] = rows;
    return t;
}

} // namespace

extern "C" void **alloc2d(uint64_t d1, uint64_t d2, uint64_t size)
{
    uint64_t total;
    if (!mul(d1, d2, &total))
        return nullptr;
    return allocRows(d1, size, total, [d2](uint64_t) { return d2; });
}

extern "C" void **alloc2dv(uint64_t d1, const int32_t *lengths, uint64_t size)
{
    uint64_t total;
    if ((!lengths && d1) || !sumLengths(lengths, d1, &total))
        return nullptr;
    return allocRows(d1, size, total, [lengths](uint64_t i) { return static_cast<uint64_t>(lengths[i]); });
}

extern "C" void **alloc2d2(uint64_t d1, const uint64_t *lengths, uint64_t size)
{
    uint64_t total;
    if ((!lengths && d1) || !sumLengths(lengths, d1, &total))
        return nullptr;
    return allocRows(d1, size, total, [lengths](uint64_t i) { return lengths[i]; });
}

extern "C" void **alloclt(uint64_t n, uint64_t size)
{
    if (n >= (uint64_t{1} << 32))
        return nullptr;
    return allocRows(n, size, n * (n + 1) / 2, [](uint64_t i) { return i + 1; });
}

// Row i stores n - i elements; its pointer sits i elements before its first stored
// element, so row pointer i = row pointer i-1 + (n - i) elements.
extern "C" void **allocut(uint64_t n, uint64_t size)
{
    if (n >= (uint64_t{1} << 32))
        return nullptr;
    return allocRows(n, size, n * (n + 1) / 2, [n](uint64_t i) { return n - 1 - i; });
}

extern "C" void **realloc2d(void **a, uint64_t d1, uint64_t d2, uint64_t size)
{
    if (!a)
        return alloc2d(d1, d2, size);
    uint64_t rowBytes, bytes;
    if (!mul(d2, size, &rowBytes) || !mul(d1, rowBytes, &bytes) || bytes > SIZE_MAX)
        return nullptr;
    if (size) {
        // The trailing end entry makes a[1] valid even for a single-row array.
        long prev = static_cast<long>((static_cast<char *>(a[1]) - static_cast<char *>(a[0])) /
                                      static_cast<ptrdiff_t>(size));
        if (static_cast<uint64_t>(prev) != d2)
            fprintf(stderr, "realloc2d: Warning - dim2 changed! (%d->%d)\n", static_cast<int>(prev),
                    static_cast<int>(d2));
    }
    // The new table is had before the block is touched, so a failure leaves the
    // old array whole.
    void **t = newTable(d1);
    if (!t)
        return nullptr;
    char *block = static_cast<char *>(realloc(a[0], bytes ? static_cast<size_t>(bytes) : 1));
    if (!block) {
        free(t);
        return nullptr;
    }
    free(a);
    for (uint64_t i = 0; i <= d1; i++)
        t[i] = block + i * rowBytes;
    return t;
}

extern "C" void ***alloc3d(uint64_t d1, uint64_t d2, uint64_t d3, uint64_t size)
{
    uint64_t rows;
    if (!mul(d1, d2, &rows))
        return nullptr;
    return topTable(alloc2d(rows, d3, size), d1, [d2](uint64_t i) { return i * d2; }, free2d);
}

extern "C" void ***alloc3d2(uint64_t d1, uint64_t d2, const uint64_t *lengths, uint64_t nlengths,
                            uint64_t size)
{
    if (d2 != nlengths)
        return nullptr;
    uint64_t rows, perTop, total;
    if (!mul(d1, d2, &rows) || (d2 && !lengths) || !sumLengths(lengths, d2, &perTop) ||
        !mul(d1, perTop, &total))
        return nullptr;
    void **r = allocRows(rows, size, total, [=](uint64_t k) { return lengths[k % d2]; });
    return topTable(r, d1, [d2](uint64_t i) { return i * d2; }, free2d);
}

extern "C" void ***alloc3d2ndvar(uint64_t d1, const uint64_t *lengths, uint64_t d3, uint64_t size)
{
    uint64_t n;
    if ((d1 && !lengths) || !sumLengths(lengths, d1, &n))
        return nullptr;
    uint64_t first = 0;
    return topTable(alloc2d(n, d3, size), d1,
                    [&](uint64_t i) {
                        uint64_t f = first;
                        first += lengths[i];
                        return f;
                    },
                    free2d);
}

extern "C" void ****alloc4d(uint64_t d1, uint64_t d2, uint64_t d3, uint64_t d4, uint64_t size)
{
    uint64_t n12;
    if (!mul(d1, d2, &n12))
        return nullptr;
    return topTable(alloc3d(n12, d3, d4, size), d1, [d2](uint64_t i) { return i * d2; }, free3d);
}

extern "C" void free2d(void **a)
{
    if (!a)
        return;
    free(a[0]);
    free(a);
}

extern "C" int free3d(void ***a)
{
    if (!a)
        return 0;
    if (a[0]) {
        free(a[0][0]);
        free(a[0]);
    }
    free(a);
    return 0;
}

extern "C" int free4d(void ****a)
{
    if (!a)
        return 0;
    if (a[0]) {
        if (a[0][0]) {
            free(a[0][0][0]);
            free(a[0][0]);
        }
        free(a[0]);
    }
    free(a);
    return 0;
}
