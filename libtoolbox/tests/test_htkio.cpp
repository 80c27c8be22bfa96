/*
 * Checks readHTK and writeHTK against HTK parameter files: a 12-byte big-endian header followed by
 * rows of floats. htkBytes builds input and parseHTK decodes output without using the library, so
 * the two directions are tested independently before the round trip. Where the ch_track program is
 * installed, files are also exchanged with it; otherwise those tests are skipped. Record supplies
 * matrices to write, and freeHTK releases what readHTK returns.
 */
#include "allocsp.h"
#include "htkio.h"

#include "tmpfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void putBE(Bytes &b, uint32_t v, int n)
{
    // Emits the low n bytes of v, highest first: 0x0102 with n = 2 appends 01 02.
    for (int i = n - 1; i >= 0; i--)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An HTK file from the public layout: 12-byte header (nSamples, sampPeriod in
// 100 ns, sampSize, parmKind), then the samples, big-endian unless little is set.
Bytes htkBytes(int32_t n, int32_t period, int16_t size, int16_t kind,
               const std::vector<float> &values, bool little = false)
{
    Bytes b;
    auto put = [&](uint32_t v, int bytes) {
        // Remembers where this field starts so that only its own bytes are reversed for a
        // little-endian file: a 2-byte 12 changes from 00 0C to 0C 00.
        size_t at = b.size();
        putBE(b, v, bytes);
        if (little)
            std::reverse(b.begin() + static_cast<long>(at), b.end());
    };
    put(static_cast<uint32_t>(n), 4);
    put(static_cast<uint32_t>(period), 4);
    // The signed fields pass through as bit patterns, so a kind of -3 is stored as FF FD.
    put(static_cast<uint16_t>(size), 2);
    put(static_cast<uint16_t>(kind), 2);
    for (float f : values) {
        uint32_t u;
        memcpy(&u, &f, 4);
        put(u, 4);
    }
    return b;
}

// Independent reader of the same layout (big-endian).
struct Parsed {
    int32_t n, period;
    int16_t size, kind;
    std::vector<float> values;
};

Parsed parseHTK(const Bytes &b)
{
    // Gathers n bytes, highest first, with no bounds check, so b must hold the full 12-byte
    // header; the caller asserts the size beforehand. The casts below bring back the sign of each
    // field.
    auto be = [&b](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | b[at + static_cast<size_t>(i)];
        return v;
    };
    Parsed p{static_cast<int32_t>(be(0, 4)), static_cast<int32_t>(be(4, 4)),
             static_cast<int16_t>(be(8, 2)), static_cast<int16_t>(be(10, 2)), {}};
    for (size_t at = 12; at + 4 <= b.size(); at += 4) {
        uint32_t u = be(at, 4);
        float f;
        memcpy(&f, &u, 4);
        p.values.push_back(f);
    }
    return p;
}

// A ready-to-write HTKDATA. It owns the matrix in h.data until the destructor frees it, so tests
// hand out a pointer to h and keep the Record alive meanwhile.
struct Record {
    HTKDATA h{};
    explicit Record(int32_t n, int ncoe, int32_t period = 100000, int16_t kind = 9)
    {
        h.nSamples = n;
        h.sampPeriod = period;
        // The size is in bytes per sample, so 13 coefficients give 52. As the field is 16 bits
        // wide, ncoe can be at most 8191.
        h.sampSize = static_cast<int16_t>(4 * ncoe);
        h.parmKind = kind;
        h.data = reinterpret_cast<float **>(alloc2d(static_cast<uint64_t>(n),
                                                    static_cast<uint64_t>(ncoe), 4));
        // Fills the whole matrix through row 0, since the rows are contiguous. Steps of 0.5 from
        // -3.25 are exact in a float, which allows equality checks even after a trip through text.
        for (int i = 0; i < n * ncoe; i++)
            h.data[0][i] = static_cast<float>(i) * 0.5f - 3.25f;
    }
    ~Record() { free2d(reinterpret_cast<void **>(h.data)); }
    std::vector<float> values() const
    {
        return std::vector<float>(h.data[0], h.data[0] + h.nSamples * (h.sampSize / 4));
    }
};

// Releases a record from readHTK: the matrix first, because its pointer is stored in the record.
// Null is accepted, so tests that expect a refusal can call it unconditionally.
void freeHTK(HTKDATA *r)
{
    if (r) {
        free2d(reinterpret_cast<void **>(r->data));
        free(r);
    }
}

TEST(ToolboxHtk, WriteFollowsThePublicLayout)
{
    // 0100 is octal, so the kind is 6 + 64 = 70; it must come back with the extra bit intact.
    Record rec(10, 3, 50000, 6 | 0100);
    std::string path = tmpPath("htk");
    // The result is the whole file size, header included: 12 + 10 samples * 12 bytes = 132.
    EXPECT_EQ(writeHTK(path.c_str(), &rec.h), 132);
    Bytes b = readBytes(path);
    ASSERT_EQ(b.size(), 132u);
    Parsed p = parseHTK(b);
    EXPECT_EQ(p.n, 10);
    EXPECT_EQ(p.period, 50000);
    EXPECT_EQ(p.size, 12);
    EXPECT_EQ(p.kind, 6 | 0100);
    EXPECT_EQ(p.values, rec.values());
    unlink(path.c_str());
}

TEST(ToolboxHtk, ReadsIndependentlyWrittenFile)
{
    const std::vector<float> v = {1, -2, 3.5f, 4e-6f, 5e9f, -0.0f, 7, 8};
    std::string path = tmpPath("htk");
    writeBytes(path, htkBytes(2, 100000, 16, -3, v));
    HTKDATA *r = readHTK(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nSamples, 2);
    EXPECT_EQ(r->sampPeriod, 100000);
    EXPECT_EQ(r->sampSize, 16);
    EXPECT_EQ(r->parmKind, -3);
    // Row 1 starts four floats after row 0, which confirms one contiguous block and lets the next
    // check read all eight values from row 0.
    EXPECT_EQ(r->data[1], r->data[0] + 4);
    EXPECT_EQ(std::vector<float>(r->data[0], r->data[0] + 8), v);
    freeHTK(r);

    // A header that announces zero samples and has no body is valid: the result is a record with
    // nSamples 0, not null.
    writeBytes(path, htkBytes(0, 100000, 4, 9, {}));
    r = readHTK(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nSamples, 0);
    freeHTK(r);
    unlink(path.c_str());
}

TEST(ToolboxHtk, RoundTrip)
{
    Record rec(37, 13);
    std::string path = tmpPath("htk");
    ASSERT_EQ(writeHTK(path.c_str(), &rec.h), 12 + 37 * 52);
    HTKDATA *r = readHTK(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nSamples, 37);
    EXPECT_EQ(r->sampSize, 52);
    EXPECT_EQ(std::vector<float>(r->data[0], r->data[0] + 37 * 13), rec.values());
    freeHTK(r);
    unlink(path.c_str());
}

// Headers that disagree with the file are refused with a message.
TEST(ToolboxHtk, BadFilesAreRefused)
{
    const std::vector<float> six = {1, 2, 3, 4, 5, 6};
    Bytes trailing = htkBytes(2, 1, 12, 9, six);
    trailing.push_back(0);
    Bytes shortHeader = htkBytes(1, 1, 4, 9, {});
    shortHeader.resize(10);
    // A good file has exactly nSamples * sampSize bytes after the header. Four samples of 6 bytes
    // match the 24 present, so only the whole-float rule can refuse that row. In the swapped file
    // a count of 2 reads as 0x02000000 and a size of 12 as 0x0C00, far more than the file holds.
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"short header", shortHeader},
        {"truncated samples", htkBytes(3, 1, 12, 9, six)},
        {"trailing bytes", trailing},
        {"negative count", htkBytes(-2, 1, 12, 9, six)},
        {"zero sample size", htkBytes(2, 1, 0, 9, six)},
        {"negative sample size", htkBytes(2, 1, -12, 9, six)},
        {"size not whole floats", htkBytes(4, 1, 6, 9, six)},
        {"huge count", htkBytes(INT32_MAX, 1, 32764, 9, six)},
        {"little-endian file", htkBytes(2, 100000, 12, 9, six, true)},
    };
    std::string path = tmpPath("htk");
    for (const auto &c : cases) {
        writeBytes(path, c.file);
        testing::internal::CaptureStderr();
        HTKDATA *r = readHTK(path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_NE(err.find("readHTK"), std::string::npos) << c.what;
        freeHTK(r);
    }
    unlink(path.c_str());
    EXPECT_EQ(readHTK((path + ".missing").c_str()), nullptr);
}

TEST(ToolboxHtk, WriteFailuresAreReported)
{
    Record rec(4, 2);
    EXPECT_LT(writeHTK(TEST_TMP_DIR "/no/such/dir/x.htk", &rec.h), 0);
    // /dev/full opens normally and fails on writing, which tests a different path from the
    // directory that cannot be opened above.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(writeHTK("/dev/full", &rec.h), -1);
    }
    // A plain copy of the record with its matrix pointer cleared; rec still owns the matrix and
    // frees it.
    HTKDATA bad = rec.h;
    bad.data = nullptr;
    EXPECT_EQ(writeHTK(tmpPath("null").c_str(), &bad), -1);
    EXPECT_EQ(writeHTK(tmpPath("null").c_str(), nullptr), -1);
}

// Peer tool: speech-tools' ch_track reads and writes HTK parameter files.
std::string chTrack()
{
    // The first executable path found is used; an empty string tells the peer tests to skip.
    for (const char *p : {"/usr/bin/ch_track", "/usr/local/bin/ch_track"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

std::vector<std::vector<float>> parseAscii(const std::string &text)
{
    std::vector<std::vector<float>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::vector<float> row;
        // Extraction stops at the first token that is not a number, and lines that yield no
        // numbers are dropped, so row indexes count data lines only.
        for (float f; l >> f;)
            row.push_back(f);
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char b[4096];
    // Output is drained to its end before pclose waits for the command, so a command with much to
    // print can finish.
    for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;)
        out.append(b, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST(ToolboxHtkPeer, ChTrackReadsOurFiles)
{
    std::string tool = chTrack();
    if (tool.empty())
        GTEST_SKIP() << "ch_track (speech-tools) not installed";
    Record rec(25, 5, 100000, 9);
    std::string path = tmpPath("htk");
    ASSERT_EQ(writeHTK(path.c_str(), &rec.h), 12 + 25 * 20);
    auto rows = parseAscii(run(tool + " " + path + " -itype htk -otype ascii"));
    // The row and column counts are asserted, not just expected, because the loops below index by
    // them.
    ASSERT_EQ(rows.size(), 25u);
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), 5u);
        for (size_t j = 0; j < 5; j++)
            EXPECT_EQ(rows[i][j], rec.h.data[i][j]) << i << "," << j;
    }
    std::string info = run(tool + " " + path + " -itype htk -info");
    EXPECT_NE(info.find("Number of frames: 25"), std::string::npos) << info;
    // 100000 units of 100 ns are 0.01 s.
    EXPECT_NE(info.find("Frame shift: 0.01"), std::string::npos) << info;
    unlink(path.c_str());
}

TEST(ToolboxHtkPeer, WeReadChTrackFiles)
{
    std::string tool = chTrack();
    if (tool.empty())
        GTEST_SKIP() << "ch_track (speech-tools) not installed";
    std::string txt = tmpPath("txt"), htk = tmpPath("htk");
    {
        // The inner block closes and flushes the stream before ch_track opens the text file.
        std::ofstream f(txt);
        for (int i = 0; i < 12; i++)
            f << i * 0.5 << " " << -i * 0.25 << " " << i * i << " 1.125\n";
    }
    run(tool + " " + txt + " -itype ascii -s 0.005 -otype htk -o " + htk);
    HTKDATA *r = readHTK(htk.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nSamples, 12);
    EXPECT_EQ(r->sampSize, 16);
    EXPECT_EQ(r->sampPeriod, 50000);  // 5 ms in 100 ns units
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(r->data[i][0], i * 0.5f);
        EXPECT_EQ(r->data[i][1], -i * 0.25f);
        EXPECT_EQ(r->data[i][2], static_cast<float>(i * i));
        EXPECT_EQ(r->data[i][3], 1.125f);
    }
    freeHTK(r);

    // ch_track also accepts byte-swapped (little-endian) HTK files; this reader
    // takes big-endian files only and refuses the swapped one instead of misreading it.
    Bytes le = htkBytes(2, 100000, 8, 9, {1, 2, 3, 4}, true);
    writeBytes(htk, le);
    // ch_track decodes the swapped file correctly, which shows that the input is well formed and
    // that the refusal below is due to byte order alone.
    auto rows = parseAscii(run(tool + " " + htk + " -itype htk -otype ascii"));
    EXPECT_EQ(rows, (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(readHTK(htk.c_str()), nullptr);
    testing::internal::GetCapturedStderr();
    unlink(txt.c_str());
    unlink(htk.c_str());
}

} // namespace
