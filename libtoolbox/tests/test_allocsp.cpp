/*
 * Checks the layout, zero filling, failure results and resizing of the row-pointer arrays. Most
 * layout tests turn row pointers into element offsets from the block start and compare them with
 * offsets worked out by hand, so they pin the exact position of rows and not just their contents.
 * The failure tests depend on the sanitizer option functions at the top, because a refused
 * allocation has to come back as null for the test to continue. Arrays that were obtained are
 * released within the same test, which lets a leak or bad free show up under a sanitizer.
 */
#include "allocsp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Allocation failure is part of what is tested: let the sanitizers' allocators
// return null like the system allocator instead of stopping the program.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

// The same setting for ThreadSanitizer, which looks for its options under this separate name.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Element offset of row pointer p from the block start b.
long off(void *p, void *b, uint64_t size)
{
    // The cast of size to long keeps the division signed, so a pointer before the block gives a
    // negative offset and not a huge one.
    return static_cast<long>((static_cast<char *>(p) - static_cast<char *>(b)) /
                             static_cast<long>(size));
}

// Measures from a[0], so the first offset is 0 by construction and the others show where each row
// starts relative to it.
std::vector<long> rowOffsets(void **a, uint64_t n, uint64_t size)
{
    std::vector<long> r;
    for (uint64_t i = 0; i < n; i++)
        r.push_back(off(a[i], a[0], size));
    return r;
}

bool allZero(const void *p, size_t n)
{
    const unsigned char *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (c[i])
            return false;
    return true;
}

TEST(ToolboxAlloc2d, RowsAreContiguousAndZeroFilled)
{
    void **a = alloc2d(3, 4, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rowOffsets(a, 3, 4), (std::vector<long>{0, 4, 8}));
    EXPECT_TRUE(allZero(a[0], 48));
    float **f = reinterpret_cast<float **>(a);
    // Row 2, column 3 of rows of 4 is element 2*4 + 3 = 11 of the block.
    f[2][3] = 7.5f;
    EXPECT_EQ(static_cast<float *>(a[0])[11], 7.5f);
    free2d(a);
}

struct VarCase {
    std::vector<int32_t> lengths;
    std::vector<long> offsets;
};

TEST(ToolboxAlloc2dv, RowsOfVaryingLength)
{
    // An empty row takes no space and shares its start with the next row: lengths 2, 0, 3 give
    // offsets 0, 2, 2.
    const VarCase cases[] = {
        {{2, 0, 3}, {0, 2, 2}},
        {{1, 1, 1, 1}, {0, 1, 2, 3}},
        {{0, 0, 5}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        void **a = alloc2dv(c.lengths.size(), c.lengths.data(), 8);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(rowOffsets(a, c.lengths.size(), 8), c.offsets);
        long total = 0;
        for (int32_t l : c.lengths)
            total += l;
        EXPECT_TRUE(allZero(a[0], static_cast<size_t>(total) * 8));
        free2d(a);

        // The same lengths widened to 64 bits must give the same layout through alloc2d2.
        std::vector<uint64_t> l64(c.lengths.begin(), c.lengths.end());
        void **b = alloc2d2(l64.size(), l64.data(), 8);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(rowOffsets(b, l64.size(), 8), c.offsets);
        free2d(b);
    }
}

TEST(ToolboxAlloc2dv, NegativeLengthIsRefused)
{
    const int32_t lengths[] = {2, -1, 3};
    EXPECT_EQ(alloc2dv(3, lengths, 4), nullptr);
}

TEST(ToolboxTriangles, RowPointerOffsets)
{
    void **lt = alloclt(4, 8);
    ASSERT_NE(lt, nullptr);
    // Rows of 1, 2, 3 and 4 elements start at 0, 1, 3 and 6, ten elements in total.
    EXPECT_EQ(rowOffsets(lt, 4, 8), (std::vector<long>{0, 1, 3, 6}));
    EXPECT_TRUE(allZero(lt[0], 10 * 8));
    free2d(lt);

    void **ut = allocut(4, 8);
    ASSERT_NE(ut, nullptr);
    // Rows hold 4, 3, 2 and 1 elements and start at 0, 4, 7 and 9. Each pointer is moved back by
    // its row number so that full column numbers work, which gives 0, 3, 5 and 6.
    EXPECT_EQ(rowOffsets(ut, 4, 8), (std::vector<long>{0, 3, 5, 6}));
    double **u = reinterpret_cast<double **>(ut);
    // Every stored element a[i][j], i <= j < n, is a distinct element of the block.
    std::vector<int> seen(10, 0);
    for (int i = 0; i < 4; i++)
        for (int j = i; j < 4; j++)
            seen[static_cast<size_t>(&u[i][j] - u[0])]++;
    // Ten elements hit exactly once each means that no two rows overlap and no gap is left.
    EXPECT_EQ(seen, std::vector<int>(10, 1));
    EXPECT_EQ(&u[3][3] - u[0], 9);
    free2d(ut);
}

TEST(ToolboxAlloc3d, LayoutOfThreeDimensions)
{
    void ***a = alloc3d(2, 3, 4, 4);
    ASSERT_NE(a, nullptr);
    float *block = static_cast<float *>(a[0][0]);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(static_cast<float *>(a[i][j]) + k, block + (i * 3 + j) * 4 + k);
    EXPECT_TRUE(allZero(block, 24 * 4));
    EXPECT_EQ(free3d(a), 0);
}

TEST(ToolboxAlloc3d2, RowLengthsRepeatPerTopIndex)
{
    const uint64_t lengths[] = {1, 2};
    // Three rows per top index but only two lengths, so the call is refused.
    EXPECT_EQ(alloc3d2(2, 3, lengths, 2, 4), nullptr);
    void ***a = alloc3d2(2, 2, lengths, 2, 4);
    ASSERT_NE(a, nullptr);
    float *block = static_cast<float *>(a[0][0]);
    // Each top index uses 1 + 2 = 3 elements, so row (1, 1) starts at 3 + 1 = 4.
    const long want[2][2] = {{0, 1}, {3, 4}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_EQ(static_cast<float *>(a[i][j]) - block, want[i][j]);
    EXPECT_EQ(free3d(a), 0);
}

TEST(ToolboxAlloc3d2ndvar, TopIndexHasItsOwnRowCount)
{
    const uint64_t lengths[] = {2, 0, 3};
    void ***a = alloc3d2ndvar(3, lengths, 5, 8);
    ASSERT_NE(a, nullptr);
    double *block = static_cast<double *>(a[0][0]);
    EXPECT_EQ(static_cast<double *>(a[0][1]) - block, 5);
    // Top index 1 has no rows, so its entry in the row table coincides with that of index 2.
    EXPECT_EQ(a[1], a[0] + 2);
    EXPECT_EQ(a[2], a[0] + 2);
    // Two rows of index 0 and none of index 1 come first, so a[2][2] is row 4 of 5 elements.
    EXPECT_EQ(static_cast<double *>(a[2][2]) - block, 4 * 5);
    EXPECT_TRUE(allZero(block, 25 * 8));
    EXPECT_EQ(free3d(a), 0);
}

TEST(ToolboxAlloc4d, LayoutOfFourDimensions)
{
    void ****a = alloc4d(2, 3, 4, 5, 8);
    ASSERT_NE(a, nullptr);
    double *block = static_cast<double *>(a[0][0][0]);
    // The last row, (1, 2, 3), is row (1*3 + 2)*4 + 3 = 23 and starts at element 115 of 120.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(static_cast<double *>(a[i][j][k]) - block, ((i * 3 + j) * 4 + k) * 5);
    EXPECT_TRUE(allZero(block, 120 * 8));
    EXPECT_EQ(free4d(a), 0);
}

// Size products that wrap around 64 bits must not give a small block.
TEST(ToolboxOverflow, WrappedSizeProductsGiveNull)
{
    // 2^33 squared is 2^66, which wraps to 0 in 64 bits and would pass for a tiny request if
    // unchecked.
    const uint64_t big = uint64_t{1} << 33;
    EXPECT_EQ(alloc2d(big, big, 4), nullptr);
    EXPECT_EQ(alloc2d(1, UINT64_MAX / 2, 4), nullptr);
    // The data block size itself fits here; it is the table of UINT64_MAX row pointers whose byte
    // size overflows.
    EXPECT_EQ(alloc2d(UINT64_MAX, 1, 1), nullptr);
    EXPECT_EQ(alloc3d(big, big, 1, 1), nullptr);
    EXPECT_EQ(alloc3d(1, big, big, 8), nullptr);
    EXPECT_EQ(alloc4d(big, 1, big, 1, 8), nullptr);
    EXPECT_EQ(alloc4d(2, 2, big, big, 1), nullptr);
    EXPECT_EQ(alloclt(uint64_t{1} << 40, 8), nullptr);
    EXPECT_EQ(allocut(uint64_t{1} << 40, 8), nullptr);
    // The two lengths add up to 2^64 + 1, which wraps to 1, so the summing of lengths needs its
    // own overflow check besides the multiplications.
    const uint64_t l64[] = {UINT64_MAX / 2, UINT64_MAX / 2 + 3};
    EXPECT_EQ(alloc2d2(2, l64, 1), nullptr);
    EXPECT_EQ(alloc3d2ndvar(2, l64, 1, 1), nullptr);
    const uint64_t l3[] = {big, big};
    EXPECT_EQ(alloc3d2(big, 2, l3, 2, 4), nullptr);
    void **a = alloc2d(2, 3, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(realloc2d(a, big, big, 4), nullptr);
    free2d(a);  // still valid after the refused resize
}

TEST(ToolboxFree, NullIsAccepted)
{
    free2d(nullptr);
    EXPECT_EQ(free3d(nullptr), 0);
    EXPECT_EQ(free4d(nullptr), 0);
}

TEST(ToolboxZeroDimensions, AllocateAndFree)
{
    void **a = alloc2d(0, 5, 4);
    // Null is reserved for failure, so an array without rows still has to give a table that can be
    // freed.
    ASSERT_NE(a, nullptr);
    free2d(a);
    void **b = alloc2d(3, 0, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], b[2]);
    free2d(b);
    void ***c = alloc3d(0, 2, 2, 4);
    ASSERT_NE(c, nullptr);
    free3d(c);
}

TEST(ToolboxRealloc2d, MoreRowsKeepOldValuesSilently)
{
    float **a = reinterpret_cast<float **>(alloc2d(2, 3, 4));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 6; i++)
        a[0][i] = static_cast<float>(i + 1);
    testing::internal::CaptureStderr();
    float **b = reinterpret_cast<float **>(realloc2d(reinterpret_cast<void **>(a), 5, 3, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(b, nullptr);
    // Only the six old values are compared, since a resize does not zero the bytes it adds.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(b[0][i], static_cast<float>(i + 1));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(b[i], b[0] + 3 * i);
    b[4][2] = 1;  // the last element lies inside the resized block
    free2d(reinterpret_cast<void **>(b));
}

TEST(ToolboxRealloc2d, NewRowLengthWarnsAndDoesNotRelayOut)
{
    float **a = reinterpret_cast<float **>(alloc2d(2, 3, 4));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 6; i++)
        a[0][i] = static_cast<float>(i + 1);
    testing::internal::CaptureStderr();
    float **b = reinterpret_cast<float **>(realloc2d(reinterpret_cast<void **>(a), 2, 4, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "realloc2d: Warning - dim2 changed! (3->4)\n");
    ASSERT_NE(b, nullptr);
    // With rows of 4, row 1 now starts at block element 4, which holds the value 5.
    EXPECT_EQ(b[1][0], 5.0f);  // old element 4, not the old row start 3
    EXPECT_EQ(b[0][3], 4.0f);
    free2d(reinterpret_cast<void **>(b));
}

TEST(ToolboxRealloc2d, SingleRowKnowsItsRowLength)
{
    // A single row offers no second row pointer whose distance would reveal the row length, yet
    // the change must still be noticed. The resizes go from 7 to 7 silently, then to 2 and to 9
    // with a warning that names the right old length, also after shrinking to one row.
    void **a = alloc2d(1, 7, 8);
    ASSERT_NE(a, nullptr);
    testing::internal::CaptureStderr();
    void **b = realloc2d(a, 4, 7, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(b, nullptr);
    testing::internal::CaptureStderr();
    void **c = realloc2d(b, 1, 2, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "realloc2d: Warning - dim2 changed! (7->2)\n");
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    void **d = realloc2d(c, 3, 9, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "realloc2d: Warning - dim2 changed! (2->9)\n");
    free2d(d);
}

TEST(ToolboxRealloc2d, NullArrayAllocates)
{
    void **a = realloc2d(nullptr, 3, 2, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rowOffsets(a, 3, 4), (std::vector<long>{0, 2, 4}));
    EXPECT_TRUE(allZero(a[0], 24));
    free2d(a);
}

// A resize the allocator cannot satisfy returns null and leaves the old array
// whole and usable.
TEST(ToolboxRealloc2d, FailureLeavesOldArrayValid)
{
    double **a = reinterpret_cast<double **>(alloc2d(3, 2, 8));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 6; i++)
        a[0][i] = i * 1.5;
    // Not overflowing, but far beyond any memory: first the row table cannot be
    // had, then the block.
    EXPECT_EQ(realloc2d(reinterpret_cast<void **>(a), uint64_t{1} << 40, 1 << 20, 8), nullptr);
    // This request changes the row length too, so any message is captured and dropped; the test
    // makes no claim about it.
    testing::internal::CaptureStderr();
    // 3 * 2^58 * 8 bytes still fits in 64 bits, so the refusal has to come from the allocator and
    // not from the overflow check.
    EXPECT_EQ(realloc2d(reinterpret_cast<void **>(a), 3, uint64_t{1} << 58, 8), nullptr);
    testing::internal::GetCapturedStderr();
    // Reading through each row pointer checks the old table as well as the old block.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_EQ(a[i][j], (i * 2 + j) * 1.5);
    free2d(reinterpret_cast<void **>(a));
}

} // namespace
