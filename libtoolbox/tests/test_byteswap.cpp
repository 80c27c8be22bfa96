/*
 * Checks byte reversal in memory, then the descriptor and stream readers and writers, by exact
 * bytes and return values. Writers go through a scratch file that readBytes loads back; readers
 * start from a file laid down by writeBytes. The expected bytes are spelled out for a
 * little-endian host, which the first test establishes.
 */
#include "byteswap.h"

#include "tmpfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(ToolboxByteOrder, HostIsLittleEndian)
{
    EXPECT_EQ(bigendian(), 0);
}

TEST(ToolboxByteOrder, SwapInPlace)
{
    unsigned char b[5] = {1, 2, 3, 4, 5};
    bswX(b, 5);
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{5, 4, 3, 2, 1}));
    // Only the first four bytes take part: 5 4 3 2 becomes 2 3 4 5, and the trailing 1 stays where
    // it is.
    bswX(b, 4);
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{2, 3, 4, 5, 1}));

    unsigned char a[6] = {1, 2, 3, 4, 5, 6};
    bswX_array(a, 2, 3);
    EXPECT_EQ(Bytes(a, a + 6), (Bytes{2, 1, 4, 3, 6, 5}));
    // The arguments are element size, then count. The same six bytes now form two 3-byte elements,
    // so 2 1 4 and 3 6 5 become 4 1 2 and 5 6 3, with each middle byte unmoved.
    bswX_array(a, 3, 2);
    EXPECT_EQ(Bytes(a, a + 6), (Bytes{4, 1, 2, 5, 6, 3}));
}

// Descriptor writers: what lands in the file and what they return.
struct WriteCase {
    const char *what;
    bool big;
    int32_t size;
    size_t count;
    Bytes data;
    ssize_t result;
    Bytes file;
};

TEST(ToolboxByteOrder, DescriptorWriters)
{
    float f[2] = {1.0f, -2.0f};
    // Host bytes of the two floats. 1.0f is 0x3F800000, held here as 00 00 80 3F, so the
    // big-endian row reverses each group of four and the little-endian row expects fb as it is.
    Bytes fb(reinterpret_cast<unsigned char *>(f), reinterpret_cast<unsigned char *>(f) + 8);
    const WriteCase cases[] = {
        {"BE floats", true, 4, 2, fb, 8, {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}},
        {"LE floats", false, 4, 2, fb, 8, fb},
        {"BE int16", true, 2, 2, {1, 2, 3, 4}, 4, {2, 1, 4, 3}},
        {"BE int64", true, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"BE bytes", true, 1, 3, {1, 2, 3}, 3, {1, 2, 3}},
        {"BE size 3", true, 3, 2, {1, 2, 3, 4, 5, 6}, -1, {}},
        {"LE size 3", false, 3, 2, {1, 2, 3, 4, 5, 6}, 6, {1, 2, 3, 4, 5, 6}},
    };
    std::string path = tmpPath("w");
    for (const auto &c : cases) {
        // Truncating for each case makes a refused conversion show up as an empty file instead of
        // the previous row's bytes.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        Bytes before = c.data;
        ssize_t r = c.big ? writeBE(fd, c.data.data(), c.size, c.count)
                          : writeLE(fd, c.data.data(), c.size, c.count);
        close(fd);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(readBytes(path), c.file) << c.what;
        EXPECT_EQ(c.data, before) << c.what << ": caller's data changed";
    }
    unlink(path.c_str());
}

TEST(ToolboxByteOrder, StreamWriters)
{
    std::string path = tmpPath("f");
    // In memory these are 02 01 04 03 06 05, which is what the "as stored" rows expect; conversion
    // brings back the order 1 to 6.
    const uint16_t v[3] = {0x0102, 0x0304, 0x0506};
    struct {
        bool big;
        size_t size, count;
        int64_t result;
        Bytes file;
    } cases[] = {
        {true, 2, 3, 6, {1, 2, 3, 4, 5, 6}},    // converted: bytes written
        {false, 2, 3, 3, {2, 1, 4, 3, 6, 5}},   // as stored: elements written
        {true, 3, 2, -1, {}},                   // size 3 cannot be converted
        {false, 3, 2, 2, {2, 1, 4, 3, 6, 5}},   // but is written as stored
    };
    for (const auto &c : cases) {
        FILE *fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        int64_t r = c.big ? fwriteBE(v, c.size, c.count, fp) : fwriteLE(v, c.size, c.count, fp);
        fclose(fp);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(readBytes(path), c.file);
    }
    unlink(path.c_str());
}

TEST(ToolboxByteOrder, FailedConvertedWriteReportsThatWrite)
{
    const float f[2] = {1, 2};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(writeBE(fds[1], f, 4, 2), -1);  // closed descriptor: the write's own -1

    FILE *fp = fopen("/dev/full", "wb");
    if (fp) {
        // Without a buffer the device's "no space" error reaches the write call itself. With one,
        // the data could sit in memory and the error would surface only at fclose.
        setvbuf(fp, nullptr, _IONBF, 0);
        EXPECT_EQ(fwriteBE(f, 4, 2, fp), 0);
        fclose(fp);
    }
}

TEST(ToolboxByteOrder, Readers)
{
    std::string path = tmpPath("r");
    // Six bytes are two short of the two 4-byte elements requested below, so the second element
    // stays incomplete.
    writeBytes(path, {1, 2, 3, 4, 5, 6});
    unsigned char b[8] = {};

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readBE(fd, b, 4, 2), 6);  // one complete element reversed, the rest as read
    close(fd);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{4, 3, 2, 1, 5, 6}));

    fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(readLE(fd, b, 2, 3), 6);
    close(fd);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{1, 2, 3, 4, 5, 6}));

    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(freadBE(b, 4, 2, fp), 1u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{4, 3, 2, 1}));
    // Returns to the start and clears the end-of-file state left by the short read above.
    rewind(fp);
    EXPECT_EQ(freadLE(b, 2, 3, fp), 3u);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    fclose(fp);

    fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(readLE(fd, b, SIZE_MAX / 2, 4), -1);  // size product overflows
    close(fd);
    unlink(path.c_str());
}

} // namespace
