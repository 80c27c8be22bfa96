/*
 * Checks reading and writing of FEA files, which hold a 24-byte little-endian header followed by
 * frames of floats. Files assembled byte by byte feed openfea and the readers, and files from the
 * writers are compared with such bytes or read field by field, so a mistake shared by reader and
 * writer would still show. Frames pass either one at a time through readfea and writefea or as a
 * whole matrix from alloc2d. A written file is examined only after closefea.
 */
#include "allocsp.h"
#include "feaio.h"

#include "tmpfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A FEA file built byte by byte from the documented little-endian layout.
Bytes feaBytes(int32_t nfr, int32_t ncoe, int16_t type, uint16_t flags, float win, float step,
               float srate, const std::vector<float> &frames)
{
    Bytes b;
    auto put = [&b](const void *p, size_t n) {
        const unsigned char *c = static_cast<const unsigned char *>(p);
        b.insert(b.end(), c, c + n);  // the test host is little-endian
    };
    // Fields are appended one by one, so struct padding cannot shift them: nfr at 0, ncoe at 4,
    // type at 8, flags at 10, win at 12, step at 16, srate at 20, and the frames from 24.
    put(&nfr, 4);
    put(&ncoe, 4);
    put(&type, 2);
    put(&flags, 2);
    put(&win, 4);
    put(&step, 4);
    put(&srate, 4);
    for (float f : frames)
        put(&f, 4);
    return b;
}

template <typename T>
T getLE(const Bytes &b, size_t at)
{
    T v;
    // Copying instead of casting the pointer keeps the read valid at any offset; the value comes
    // out right because the host is little-endian too.
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

TEST(ToolboxFeaTypes, VersionZeroNormalisationAndNames)
{
    // The low byte of flags is the version. In version 0, bit 4 of type marks energy: 0x16 becomes
    // type 6 with flag 0x8000 set, while 0x13 keeps its type. From version 1 on, that bit belongs
    // to the type code, so 18 (0x12) stays 18 and has no energy term.
    const struct {
        int16_t type;
        uint16_t flags;
        int16_t typeAfter;
        bool flag15;
        const char *name;
        bool energy;
    } cases[] = {
        {0x13, 0, 0x13, true, "FEA_RFL+Energy", true},     // lpcType code, type kept
        {0x16, 0, 6, true, "FEA_MFC", false},              // energy bit moved to flags
        {0x03, 0, 0x03, true, "FEA_RFL", false},           // lpcType: flag set, type bit 4 clear
        {0x06, 0, 6, false, "FEA_MFC", false},
        {16, 0x8002, 16, true, "FEA_LFM+Energy", true},    // version 2
        {18, 0x0001, 18, false, "FEA_LAF", false},         // version 1: lpcType not consulted
        {25, 0x8001, 25, true, "FEA_UNKNOWN+Energy", true}, // no name for the code
        {-3, 0x0001, -3, false, "FEA_UNKNOWN", false},
    };
    std::string path = tmpPath("fea");
    for (const auto &c : cases) {
        // With zero frames the header alone is a complete, consistent file, so no sample data is
        // needed to test the type handling.
        writeBytes(path, feaBytes(0, 2, c.type, c.flags, 20, 10, 16, {}));
        FEAFILE *fea = openfea(path.c_str(), "r", nullptr);
        ASSERT_NE(fea, nullptr);
        EXPECT_EQ(fea->type, c.typeAfter) << c.name;
        // The flag and the energy answer are checked separately because they can differ: version 0
        // type 0x03 has the flag set but no energy term.
        EXPECT_EQ(feaGetFlags(fea, 0x8000) != 0, c.flag15) << c.name;
        EXPECT_STREQ(feaTypeName(fea), c.name);
        EXPECT_EQ(feaHasEnergyTerm(fea) != 0, c.energy) << c.name;
        EXPECT_EQ(feaGetVersion(fea), c.flags & 0xff);
        closefea(fea);
    }
    unlink(path.c_str());
}

TEST(ToolboxFeaTypes, SetAndGetFlags)
{
    FEAFILE f{};
    f.flags = 0x0101;
    // Bits are added and the old ones stay: 0x0101 with 0x8002 gives 0x8103. The low byte is now
    // 3, so the reported version changes as well.
    feaSetFlags(&f, 0x8002);
    EXPECT_EQ(f.flags, 0x8103);
    EXPECT_EQ(feaGetFlags(&f, 0x00ff), 0x03);
    EXPECT_EQ(feaGetVersion(&f), 3);
    f.flags = 0xffff;
    EXPECT_EQ(feaGetVersion(&f), 255);
}

TEST(ToolboxFeaFile, ReadsIndependentlyWrittenFile)
{
    const std::vector<float> frames = {1, 2, 3, -4.5f, 5e-3f, 6e7f};
    std::string path = tmpPath("fea");
    writeBytes(path, feaBytes(2, 3, 6, 0x0101, 25, 10, 16, frames));
    FEAFILE *fea = openfea(path.c_str(), "r", nullptr);
    ASSERT_NE(fea, nullptr);
    EXPECT_EQ(fea->nfr, 2);
    EXPECT_EQ(fea->ncoe, 3);
    EXPECT_EQ(fea->type, 6);
    EXPECT_EQ(fea->flags, 0x0101);
    EXPECT_EQ(fea->win, 25.0f);
    EXPECT_EQ(fea->step, 10.0f);
    EXPECT_EQ(fea->srate, 16.0f);
    EXPECT_EQ(fea->mode, 'r');
    float frame[3];
    // The return value counts bytes, not values: 3 coefficients of 4 bytes make 12. Each call
    // moves on by one frame.
    EXPECT_EQ(readfea(fea, frame), 12);
    EXPECT_EQ(std::vector<float>(frame, frame + 3), std::vector<float>(frames.begin(), frames.begin() + 3));
    EXPECT_EQ(readfea(fea, frame), 12);
    EXPECT_EQ(frame[2], 6e7f);
    EXPECT_EQ(readfea(fea, frame), 0);  // end of file
    EXPECT_EQ(closefea(fea), 0);

    // Any mode other than 'w' reads, and the handle keeps the character given.
    fea = openfea(path.c_str(), "o", nullptr);
    ASSERT_NE(fea, nullptr);
    EXPECT_EQ(fea->mode, 'o');
    // Two rows of three 4-byte items. readfeaALL takes the frame count and width from the header,
    // so the matrix must be at least that large; here it reads 2 * 3 * 4 = 24 bytes.
    float **rows = reinterpret_cast<float **>(alloc2d(2, 3, 4));
    EXPECT_EQ(readfeaALL(fea, rows), 24);
    EXPECT_EQ(rows[1][0], -4.5f);
    EXPECT_EQ(rows[1][1], 5e-3f);
    free2d(reinterpret_cast<void **>(rows));
    closefea(fea);
    unlink(path.c_str());
}

TEST(ToolboxFeaFile, FrameByFrameWriteCountsFrames)
{
    std::string path = tmpPath("fea");
    FEAFILE header{};
    header.nfr = 99;  // the handle starts at 0 whatever the caller has here
    header.ncoe = 2;
    header.type = 5;
    header.flags = 1;
    header.win = 32;
    header.step = 8;
    header.srate = 22.05f;
    FEAFILE *fea = openfea(path.c_str(), "w", &header);
    ASSERT_NE(fea, nullptr);
    EXPECT_EQ(header.flags, 3);  // bit 1 set in the caller's record
    EXPECT_EQ(fea->nfr, 0);
    EXPECT_EQ(fea->mode, 'w');
    const float f[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    for (const auto &row : f)
        EXPECT_EQ(writefea(fea, row), 8);
    EXPECT_EQ(fea->nfr, 3);
    EXPECT_EQ(closefea(fea), 0);

    // Read back only after closefea, when the header must carry the final count of 3 and neither
    // the 0 the handle started with nor the caller's 99.
    Bytes b = readBytes(path);
    ASSERT_EQ(b.size(), 24u + 3 * 2 * 4);
    EXPECT_EQ(getLE<int32_t>(b, 0), 3);
    EXPECT_EQ(getLE<int32_t>(b, 4), 2);
    EXPECT_EQ(getLE<int16_t>(b, 8), 5);
    EXPECT_EQ(getLE<uint16_t>(b, 10), 3);
    EXPECT_EQ(getLE<float>(b, 12), 32.0f);
    EXPECT_EQ(getLE<float>(b, 16), 8.0f);
    EXPECT_EQ(getLE<float>(b, 20), 22.05f);
    // Frames lie one after another without gaps, so the three rows of two appear as 1 to 6.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(getLE<float>(b, 24 + 4 * static_cast<size_t>(i)), static_cast<float>(i + 1));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back
    // at once. With a umask of 022 the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0664 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    unlink(path.c_str());
}

TEST(ToolboxFeaFile, WholeMatrixWriteAndReadBack)
{
    std::string path = tmpPath("fea");
    FEAFILE *fea = openfea(path.c_str(), "w", nullptr);
    ASSERT_NE(fea, nullptr);
    // No header record was passed to openfea, so the handle's fields are filled in here. This has
    // to come before writefeaALL, which takes the matrix shape from them: 4 * 3 * 4 = 48 bytes.
    fea->nfr = 4;
    fea->ncoe = 3;
    fea->type = FEA_MFC;
    fea->flags = 1;
    fea->win = 25;
    fea->step = 0;  // pitch-synchronous: the first value is the frame time
    fea->srate = 16;
    float **rows = reinterpret_cast<float **>(alloc2d(4, 3, 4));
    // Indexing past the first row works because alloc2d places the rows in one block; the 48-byte
    // comparison below depends on that too.
    for (int i = 0; i < 12; i++)
        rows[0][i] = static_cast<float>(i) * 0.25f;
    EXPECT_EQ(writefeaALL(fea, rows), 48);
    // writefeaALL adds bit 1 to flags, turning 1 into 3, which is the value expected in the file.
    EXPECT_EQ(feaGetFlags(fea, 2), 2);
    closefea(fea);
    EXPECT_EQ(readBytes(path), feaBytes(4, 3, FEA_MFC, 3, 25, 0, 16,
                                        std::vector<float>(rows[0], rows[0] + 12)));

    fea = openfea(path.c_str(), "r", nullptr);
    ASSERT_NE(fea, nullptr);
    float **back = reinterpret_cast<float **>(alloc2d(4, 3, 4));
    EXPECT_EQ(readfeaALL(fea, back), 48);
    EXPECT_EQ(memcmp(back[0], rows[0], 48), 0);
    closefea(fea);
    free2d(reinterpret_cast<void **>(rows));
    free2d(reinterpret_cast<void **>(back));
    unlink(path.c_str());
}

// Headers that disagree with the file are refused with a message, never read past.
TEST(ToolboxFeaFile, BadHeadersAreRefused)
{
    const std::vector<float> six = {1, 2, 3, 4, 5, 6};
    Bytes trailing = feaBytes(2, 3, 0, 1, 1, 1, 1, six);
    trailing.push_back(0);
    Bytes shortHeader = feaBytes(1, 1, 0, 1, 1, 1, 1, {});
    shortHeader.resize(20);
    // The body must be exactly nfr * ncoe * 4 bytes. Three frames of three need 36, but six floats
    // give 24. In the wrapping row 65536 * 65536 is 2^32, which is 0 in 32 bits and would then
    // seem to match the empty body. The last row has a product of 0 that does match, so the huge
    // frame count has to be refused for itself.
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"empty file", {}},
        {"short header", shortHeader},
        {"frames truncated", feaBytes(3, 3, 0, 1, 1, 1, 1, six)},
        {"stale frame count", feaBytes(0, 3, 0, 1, 1, 1, 1, six)},
        {"trailing bytes", trailing},
        {"negative frames", feaBytes(-1, 3, 0, 1, 1, 1, 1, six)},
        {"negative coefficients", feaBytes(2, -3, 0, 1, 1, 1, 1, six)},
        {"overflowing size", feaBytes(INT32_MAX, INT32_MAX, 0, 1, 1, 1, 1, six)},
        {"wrapping size", feaBytes(1 << 16, 1 << 16, 0, 1, 1, 1, 1, {})},
        {"frames without values", feaBytes(INT32_MAX, 0, 0, 1, 1, 0, 1, {})},
    };
    std::string path = tmpPath("fea");
    for (const auto &c : cases) {
        writeBytes(path, c.file);
        testing::internal::CaptureStderr();
        FEAFILE *fea = openfea(path.c_str(), "r", nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fea, nullptr) << c.what;
        EXPECT_NE(err.find("openfea"), std::string::npos) << c.what;
        // closefea accepts null, so the same call serves for the expected refusal and for a handle
        // returned by mistake.
        closefea(fea);
    }
    unlink(path.c_str());

    testing::internal::CaptureStderr();
    // A file that does not exist gives null without a message, unlike a file that exists but is
    // malformed.
    EXPECT_EQ(openfea((path + ".missing").c_str(), "r", nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(openfea(TEST_TMP_DIR "/no/such/dir/x.fea", "w", nullptr), nullptr);
}

// A file the process may read but not write still opens for reading. Run in a
// child that gives up root, which could otherwise write any file.
TEST(ToolboxFeaFile, ReadOnlyFileOpensForReading)
{
    std::string path = tmpPath("fea");
    writeBytes(path, feaBytes(1, 1, 0, 1, 1, 1, 1, {7}));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // The exit status tells the outcomes apart: 3 when root could not be given up, 4 when the file
    // is still writable, 2 when the read went wrong. Only 0 passes. _exit leaves without running
    // exit handlers inherited from the test process.
    EXPECT_EXIT(
        {
            if (getuid() == 0 && setuid(65534) != 0)
                _exit(3);
            if (access(path.c_str(), W_OK) == 0)
                _exit(4);  // still writable: the case cannot be shown here
            FEAFILE *fea = openfea(path.c_str(), "r", nullptr);
            float v = 0;
            bool ok = fea && readfea(fea, &v) == 4 && v == 7.0f;
            closefea(fea);
            _exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    unlink(path.c_str());
}

TEST(ToolboxFeaFile, NullArgumentsAreRefused)
{
    EXPECT_EQ(closefea(nullptr), 0);
    EXPECT_EQ(openfea(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(readfea(nullptr, nullptr), -1);
    EXPECT_EQ(writefeaALL(nullptr, nullptr), -1);
}

} // namespace
