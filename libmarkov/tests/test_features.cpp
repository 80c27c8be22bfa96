// Feature records: FEA input with derivatives, regions, time conversions, checking
// and normalisation against a model set, and name lookups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_likelihood_fixture.h"

using fixture::Features;
using fixture::TestSet;

namespace {

// Test name, tag and process id keep files of different tests and of parallel runs apart. The path
// has no extension, so callers add .fea themselves.
std::string tmpPath(const std::string &tag)
{
    const testing::TestInfo *ti = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(TEST_TMP_DIR) + "/features_" + ti->name() + "_" + tag + "_" + std::to_string(getpid());
}

void putLE(std::string &b, const void *p, size_t n)
{
    // The hosts are little-endian; FEA files are too.
    b.append(static_cast<const char *>(p), n);
}

// The first two fields have no default and are given in braces, as in FeaHeader{N, C}. A step of 0
// marks a pitch-synchronous file, whose rows begin with the frame time.
struct FeaHeader {
    int32_t nfr;
    int32_t ncoe;
    int16_t type = 6;
    uint16_t flags = 0x0102;
    float win = 25.0f;
    float step = 10.0f;
    float srate = 16.0f;
};

// Fields are appended one by one, so struct padding cannot enter the file, and the header takes 24
// bytes. The number of values is not checked against nfr * ncoe, which lets tests build files that
// contradict their header.
std::string feaBytes(const FeaHeader &h, const std::vector<float> &values)
{
    std::string b;
    putLE(b, &h.nfr, 4);
    putLE(b, &h.ncoe, 4);
    putLE(b, &h.type, 2);
    putLE(b, &h.flags, 2);
    putLE(b, &h.win, 4);
    putLE(b, &h.step, 4);
    putLE(b, &h.srate, 4);
    putLE(b, values.data(), values.size() * sizeof(float));
    return b;
}

// A failed ASSERT leaves only this function and the calling test goes on. Closing the file flushes
// it, so it is complete before anything reads it.
void writeFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// Regression slope over theta frames, ends clipped, on a time axis (double precision).
std::vector<double> regression(const std::vector<double> &x, const std::vector<double> &t, int theta)
{
    const int n = static_cast<int>(x.size());
    std::vector<double> y(n);
    for (int i = 0; i < n; i++) {
        double num = 0, den = 0;
        for (int j = 1; j <= theta; j++) {
            // At the ends the missing neighbour is replaced by the first or last frame, and the
            // time span shrinks with it. For x = 0, 1, 4 at times 0, 5, 10 and theta 1, the slope
            // at frame 0 is (1 - 0) / (5 - 0) = 0.2.
            int k = std::max(i - j, 0), l = std::min(i + j, n - 1);
            num += j * (x[l] - x[k]);
            den += j * (t[l] - t[k]);
        }
        // Needs at least two frames with rising times; a single frame gives den = 0.
        y[i] = num / den;
    }
    return y;
}

}  // namespace

TEST(FeatureRecords, AllocateAndFree)
{
    // A stream with no coefficients is allowed between two ordinary ones.
    const int ncoe[] = {3, 0, 5};
    Features f(allocHMMFEATURES(3, 4, ncoe, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->nfr, 4);
    EXPECT_EQ(f->nStream, 3);
    EXPECT_EQ(f->step, 0.0f);
    ASSERT_NE(f->times, nullptr);
    for (int i = 0; i < 4; i++) {
        // The allocator sets frame costs to 1, whereas read_fea and fearegion hand out records
        // with costs of 0.
        EXPECT_EQ(f->frmcost[i], 1.0);
        EXPECT_EQ(f->times[i], 0.0f);
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(f->dstream[k].type, STREAM_CONTINUOUS);
        EXPECT_EQ(f->dstream[k].ncoe, ncoe[k]);
        EXPECT_EQ(f->dstream[k].nfr, 4);
        EXPECT_EQ(f->dstream[k].nalloc, 4);
    }
    // Last frame and last coefficient of the widest stream, so the zero fill is checked at the far
    // end of the data.
    EXPECT_EQ(fixture::rows(f.get(), 2)[3][4], 0.0f);
    Features g(allocHMMFEATURES(1, 2, ncoe, 0));
    EXPECT_EQ(g->times, nullptr);
    // A negative frame count gives null instead of a record.
    EXPECT_EQ(allocHMMFEATURES(1, -1, ncoe, 0), nullptr);
    freeHMMFEATURES(nullptr);
}

TEST(ReadFea, FixedRateWithDerivatives)
{
    const int N = 9, C = 3;
    // Frames are stored one after another, so coefficient c of frame i is at v[i * C + c]. The
    // sine and the square term give every coefficient its own changing slope.
    std::vector<float> v;
    for (int i = 0; i < N; i++)
        for (int c = 0; c < C; c++)
            v.push_back(static_cast<float>(std::sin(0.7 * i + c) * (c + 1) + 0.1 * i * i));
    const std::string base = tmpPath("a");
    FeaHeader h{N, C};
    // Differs from the header default, so slopes per frame instead of per millisecond would be
    // wrong by a factor of 5.
    h.step = 5.0f;
    writeFile(base + ".fea", feaBytes(h, v));

    // One stream: the file's values, header fields, no times, zero frame costs.
    Features one(read_fea(base.c_str(), 1, 2));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->nfr, N);
    EXPECT_EQ(one->nStream, 1);
    EXPECT_EQ(one->type, 6);
    EXPECT_EQ(one->win, 25.0f);
    EXPECT_EQ(one->step, 5.0f);
    EXPECT_EQ(one->srate, 16.0f);
    EXPECT_EQ(one->times, nullptr);
    EXPECT_EQ(one->dstream[0].ncoe, C);
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(one->frmcost[i], 0.0);
        for (int c = 0; c < C; c++)
            EXPECT_EQ(fixture::rows(one.get(), 0)[i][c], v[i * C + c]);
    }

    // Three streams: per-millisecond deltas and the deltas of those.
    Features three(read_fea((base + ".fea").c_str(), 3, 2));
    // This call passed the path with its extension and the earlier one without; both must open the
    // same file.
    ASSERT_TRUE(three);
    ASSERT_EQ(three->nStream, 3);
    std::vector<double> t(N);
    for (int i = 0; i < N; i++)
        t[i] = 5.0 * i;
    for (int c = 0; c < C; c++) {
        std::vector<double> x(N);
        for (int i = 0; i < N; i++)
            x[i] = v[i * C + c];
        std::vector<double> d1 = regression(x, t, 2);
        // The second derivative applies the same regression to the first, again over two frames on
        // either side.
        std::vector<double> d2 = regression(d1, t, 2);
        for (int i = 0; i < N; i++) {
            EXPECT_NEAR(fixture::rows(three.get(), 1)[i][c], d1[i], 1e-5 * (1 + std::fabs(d1[i]))) << i << "," << c;
            EXPECT_NEAR(fixture::rows(three.get(), 2)[i][c], d2[i], 1e-5 * (1 + std::fabs(d2[i]))) << i << "," << c;
        }
    }

    // A fourth stream stays zero.
    Features four(read_fea(base.c_str(), 4, 1));
    ASSERT_TRUE(four);
    for (int i = 0; i < N; i++)
        for (int c = 0; c < C; c++)
            EXPECT_EQ(fixture::rows(four.get(), 3)[i][c], 0.0f);
    unlink((base + ".fea").c_str());
}

TEST(ReadFea, PitchSynchronousFramesCarryTheirTimes)
{
    const double times[] = {0.0, 4.0, 11.0, 15.0, 23.0, 30.0};
    const int N = 6, C = 3;
    std::vector<float> v;
    for (int i = 0; i < N; i++) {
        // In a pitch-synchronous file the first value of each row is the frame time in
        // milliseconds, followed by the real coefficients.
        v.push_back(static_cast<float>(times[i]));
        v.push_back(static_cast<float>(i * i));
        v.push_back(static_cast<float>(10 - i));
    }
    const std::string path = tmpPath("p") + ".fea";
    FeaHeader h{N, C};
    h.step = 0.0f;
    writeFile(path, feaBytes(h, v));
    Features f(read_fea(path.c_str(), 2, 1));
    ASSERT_TRUE(f);
    ASSERT_NE(f->times, nullptr);
    EXPECT_EQ(f->step, 0.0f);
    // The time column moves into times, so the stream is one coefficient narrower than the file.
    EXPECT_EQ(f->dstream[0].ncoe, C - 1);
    std::vector<double> t(times, times + N), x(N);
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(f->times[i], static_cast<float>(times[i]));
        EXPECT_EQ(fixture::rows(f.get(), 0)[i][0], static_cast<float>(i * i));
        EXPECT_EQ(fixture::rows(f.get(), 0)[i][1], static_cast<float>(10 - i));
        x[i] = i * i;
    }
    // The slope uses the uneven frame times: frame 0 gives (1 - 0) / (4 - 0) = 0.25 and frame 1
    // gives (4 - 0) / (11 - 0) = 0.364.
    std::vector<double> d = regression(x, t, 1);
    for (int i = 0; i < N; i++)
        EXPECT_NEAR(fixture::rows(f.get(), 1)[i][0], d[i], 1e-5) << i;
    unlink(path.c_str());
}

TEST(ReadFea, LongPathsHaveNoFixedLimit)
{
    std::string dir = tmpPath("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> dirs{dir};
    // The length is built from many directories of 100 characters because a single name is limited
    // by the file system, usually to 255 bytes.
    while (dir.size() < 700) {
        dir += "/" + std::string(100, 'q');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        dirs.push_back(dir);
    }
    const std::string base = dir + "/frames";
    writeFile(base + ".fea", feaBytes(FeaHeader{2, 1}, {1.0f, 2.0f}));
    Features f(read_fea(base.c_str(), 1, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(fixture::rows(f.get(), 0)[1][0], 2.0f);
    unlink((base + ".fea").c_str());
    // rmdir removes only empty directories, so the deepest one has to go first.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        rmdir(it->c_str());
}

TEST(ReadFea, MissingFileMessage)
{
    const std::string base = tmpPath("missing");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_fea(base.c_str(), 1, 1), nullptr);
    // The message names the file with the extension that read_fea added. Failing to open is return
    // 1; bad contents are return 2 in the next test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_fea: Error return 1 openfea failed for " + base + ".fea\n");
}

TEST(ReadFea, RefusesBadHeadersAndTruncatedFiles)
{
    struct Case {
        const char *what;
        FeaHeader h;
        size_t values;     // floats actually stored after the header
        size_t keepBytes;  // 0: whole file; else the file is cut to this size
        int nstream;
    };
    // With step 0 the first coefficient is the time, so a file with none lacks the times, and one
    // with a single coefficient has times but no features.
    FeaHeader pitch{3, 0};
    pitch.step = 0.0f;
    FeaHeader pitch1{3, 1};
    pitch1.step = 0.0f;
    FeaHeader negStep{2, 2};
    negStep.step = -10.0f;
    // The first case claims 40 floats and stores 30. The cut at 24 + 20 bytes leaves the header
    // and five floats, one full frame and a quarter of the next. In the overflow case the claimed
    // data size exceeds a signed 64-bit byte count. The one-frame cases fail because a slope needs
    // two different times.
    const Case cases[] = {
        {"truncated frames", {10, 4}, 30, 0, 1},
        {"cut inside a frame", {2, 4}, 8, 24 + 20, 1},
        {"short header", {2, 4}, 8, 16, 1},
        {"negative frame count", {-3, 4}, 0, 0, 1},
        {"negative coefficient count", {3, -4}, 12, 0, 1},
        {"overflowing size", {INT32_MAX, INT32_MAX}, 16, 0, 1},
        {"pitch-synchronous without values", pitch, 0, 0, 1},
        {"pitch-synchronous without coefficients", pitch1, 3, 0, 1},
        {"negative step", negStep, 4, 0, 1},
        {"one frame with derivatives", {1, 4}, 4, 0, 2},
        {"one frame with accelerations", {1, 4}, 4, 0, 3},
    };
    for (const Case &c : cases) {
        const std::string path = tmpPath("bad") + ".fea";
        std::string bytes = feaBytes(c.h, std::vector<float>(c.values, 1.5f));
        // Only ever shortens the data: to 44 of 56 bytes in one case and to 16, less than a
        // header, in the other.
        if (c.keepBytes)
            bytes.resize(c.keepBytes);
        writeFile(path, bytes);
        testing::internal::CaptureStderr();
        HMMFEATURES *f = read_fea(path.c_str(), c.nstream, 2);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f, nullptr) << c.what;
        const std::string last = "read_fea: Error return 2\n";
        // Only the end of the output is compared, so a more specific message may come first. The
        // size test guards the subtraction, which would wrap around for shorter output.
        EXPECT_TRUE(err.size() >= last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0)
            << c.what << ": " << err;
        // Does nothing for the expected null, and releases the record if a case was accepted after
        // all.
        freeHMMFEATURES(f);
        unlink(path.c_str());
    }
    // No frames: an absurd coefficient count allocates nothing of its size.
    for (float step : {0.0f, 10.0f}) {
        FeaHeader h{0, INT32_MAX};
        h.step = step;
        const std::string path = tmpPath("empty") + ".fea";
        writeFile(path, feaBytes(h, {}));
        testing::internal::CaptureStderr();
        Features f(read_fea(path.c_str(), 1, 2));
        // Output is dropped because both outcomes are allowed here: null, or a record with no
        // frames.
        testing::internal::GetCapturedStderr();
        if (f) {
            EXPECT_EQ(f->nfr, 0);
        }
        unlink(path.c_str());
    }
    // A one-frame file still reads as a single stream.
    const std::string path = tmpPath("one") + ".fea";
    // One frame is enough without derivatives, unlike the last two cases in the table above.
    writeFile(path, feaBytes(FeaHeader{1, 2}, {3.0f, 4.0f}));
    Features f(read_fea(path.c_str(), 1, 2));
    ASSERT_TRUE(f);
    EXPECT_EQ(fixture::rows(f.get(), 0)[0][1], 4.0f);
    unlink(path.c_str());
}

namespace {

// Frames 0..n-1 with value 10 * frame + coefficient, a discrete stream and frame times.
Features numbered(int n, float step, bool withTimes)
{
    // Stream 0 has two coefficients per frame, and stream 1 has one value per frame that
    // makeDiscrete turns into a label.
    const int ncoe[] = {2, 1};
    Features f(allocHMMFEATURES(2, n, ncoe, withTimes));
    f->step = step;
    f->win = 20.0f;
    f->srate = 8.0f;
    f->type = 3;
    short *labels = fixture::makeDiscrete(f.get(), 1);
    for (int i = 0; i < n; i++) {
        // Each value tells which frame it came from: frame 3 holds 30 and 31, label 103 and, with
        // times, 21 ms. A copied region can thus be traced to its source rows.
        fixture::rows(f.get(), 0)[i][0] = 10.0f * i;
        fixture::rows(f.get(), 0)[i][1] = 10.0f * i + 1;
        labels[i] = static_cast<short>(100 + i);
        if (withTimes)
            f->times[i] = 7.0f * i;
    }
    return f;
}

}  // namespace

TEST(FeatureRegions, CopiesRowsLabelsAndTimes)
{
    Features f = numbered(6, 0.0f, true);
    Features r(fearegion(2, 99, f.get()));  // last clamps to frame 5
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nfr, 4);
    EXPECT_EQ(r->nStream, 2);
    EXPECT_EQ(r->type, 3);
    EXPECT_EQ(r->win, 20.0f);
    EXPECT_EQ(r->srate, 8.0f);
    EXPECT_EQ(r->dstream[1].type, STREAM_DISCRETE);
    EXPECT_EQ(r->dstream[1].ncoe, 1);
    for (int i = 0; i < 4; i++) {
        // Row i of the region is frame i + 2 of the source, so both ends are included and frames 2
        // to 5 make four rows.
        EXPECT_EQ(fixture::rows(r.get(), 0)[i][1], 10.0f * (i + 2) + 1);
        EXPECT_EQ(static_cast<short *>(r->dstream[1].data)[i], 102 + i);
        EXPECT_EQ(r->times[i], 7.0f * (i + 2));
        EXPECT_EQ(r->frmcost[i], 0.0);
        EXPECT_EQ(r->dstream[0].nfr, 4);
        EXPECT_EQ(r->dstream[0].nalloc, 4);
    }
    // This source has times and also a fixed step. The region leaves the times out, so they are
    // copied only for a step of 0.
    Features fixed = numbered(6, 10.0f, true);
    Features noTimes(fearegion(0, 1, fixed.get()));
    EXPECT_EQ(noTimes->times, nullptr);

    // Ranges outside the record are refused rather than read.
    testing::internal::CaptureStderr();
    // Only the last frame is clamped. A negative start, a start after the end and a start past
    // frame 5 are all refused.
    EXPECT_EQ(fearegion(-1, 3, f.get()), nullptr);
    EXPECT_EQ(fearegion(4, 3, f.get()), nullptr);
    EXPECT_EQ(fearegion(6, 9, f.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fearegion:"), std::string::npos);
}

TEST(FeatureRegions, ByTime)
{
    // With a fixed step, 25 to 44 ms gives 2.5 cut to 2 and 4.4 rounded to 4, so three frames; an
    // end of 5 ms is 0.5 and rounds up to 1. With frame times, the start is the last frame at or
    // before t0 and the end the last one before t1: 8 to 14 yields frame 1 alone, since frame 2
    // starts at 14. At least one frame is kept, as 14 to 14 shows.
    struct Case {
        bool pitch;
        float t0, t1;
        int first, n;
    };
    // Fixed step 10: start truncated, end rounded. Pitch-synchronous times 0, 7, 14, ...
    const Case cases[] = {
        {false, 25, 44, 2, 3}, {false, 0, 4, 0, 1},  {false, 0, 5, 0, 2},   {false, 39.9f, 1000, 3, 3},
        {true, 7, 15, 1, 2},   {true, -3, 6, 0, 1},  {true, 8, 14, 1, 1},   {true, 14, 14, 2, 1},
        {true, 13.9f, 36, 1, 5},
    };
    for (const Case &c : cases) {
        Features f = numbered(6, c.pitch ? 0.0f : 10.0f, c.pitch);
        Features r(fearegiont(f.get(), c.t0, c.t1));
        ASSERT_TRUE(r) << c.t0 << ".." << c.t1;
        EXPECT_EQ(r->nfr, c.n) << c.pitch << " " << c.t0 << ".." << c.t1;
        // The first coefficient is ten times the source frame number, so it shows where the region
        // starts.
        EXPECT_EQ(fixture::rows(r.get(), 0)[0][0], 10.0f * c.first) << c.pitch << " " << c.t0 << ".." << c.t1;
    }
}

TEST(FeatureTimes, FramesAndMilliseconds)
{
    Features fixed = numbered(10, 10.0f, false);
    struct Case {
        int64_t usec;
        int frame;
    };
    // Microseconds are rounded to the nearest step, halves upwards: 15000 is 1.5 steps and gives
    // 2, while 14999 gives 1. The result is not clamped, since 95000 gives 10 in a record whose
    // last frame is 9.
    for (Case c : {Case{15000, 2}, Case{14999, 1}, Case{0, 0}, Case{4999, 0}, Case{5000, 1}, Case{95000, 10}})
        EXPECT_EQ(usec2frame(c.usec, fixed.get()), c.frame) << c.usec;
    EXPECT_EQ(frame2msec(7, fixed.get()), 70.0f);

    const int ncoe[] = {1};
    Features ps(allocHMMFEATURES(1, 3, ncoe, 1));
    // times[0] is left at the 0 set by the allocator, so the frames lie at 0, 10 and 30 ms.
    ps->times[1] = 10.0f;
    ps->times[2] = 30.0f;
    // With frame times the nearest frame wins and a tie goes to the earlier one: 20 ms is equally
    // far from 10 and 30 and gives frame 1. Times before the first or after the last frame give
    // that end frame.
    for (Case c : {Case{20000, 1}, Case{21000, 2}, Case{100000, 2}, Case{-5000, 0}, Case{5000, 0}, Case{5001, 1},
                   Case{0, 0}, Case{10000, 1}})
        EXPECT_EQ(usec2frame(c.usec, ps.get()), c.frame) << c.usec;
    EXPECT_EQ(frame2msec(2, ps.get()), 30.0f);
}

TEST(FeatureTimes, Zero2d)
{
    int **a = reinterpret_cast<int **>(alloc2d(3, 4, sizeof(int)));
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            a[i][j] = i * 4 + j + 1;
    // Clears only the first two of three rows, so row 2 must keep its values 9 to 12.
    zero2d(2, 4, a);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(a[1][j], 0);
        EXPECT_EQ(a[2][j], 9 + j);
    }
    free2d(reinterpret_cast<void **>(a));
}

namespace {

// One continuous stream of one coefficient with the frames given.
Features oneCoefficient(const std::vector<float> &values)
{
    const int ncoe[] = {1};
    Features f(allocHMMFEATURES(1, static_cast<int>(values.size()), ncoe, 0));
    // Step and window equal those of the test model's streams, so hmmsetProcessFeatures finds no
    // mismatch to report.
    f->step = 10.0f;
    f->win = 25.0f;
    for (size_t i = 0; i < values.size(); i++)
        fixture::rows(f.get(), 0)[i][0] = values[i];
    return f;
}

}  // namespace

TEST(ProcessFeatures, AccumulatesAndNormalises)
{
    TestSet ts({{STREAM_CONTINUOUS, 1, 1}});
    HMMSET *hmm = ts.set();
    hmm->stream[0].cstat.mn[0][0] = 0.0;
    hmm->stream[0].cstat.var[0][0] = 0.0;
    hmm->scalefact = 1.5f;
    Features f = oneCoefficient({1.0f, 3.0f});
    HMMFEATURES *feas[] = {f.get()};
    hmmsetProcessFeatures(hmm, feas, 1, 1);
    EXPECT_EQ(hmm->totobs, 2);
    EXPECT_DOUBLE_EQ(hmm->stream[0].cstat.mn[0][0], 2.0);
    // Despite its name, var holds a standard deviation here, with n - 1 in the divisor: the frames
    // 1 and 3 give sqrt(2 / 1).
    EXPECT_DOUBLE_EQ(hmm->stream[0].cstat.var[0][0], std::sqrt(2.0));
    // Normalised in place as scalefact * (x - mean) / deviation, so frame 0 becomes 1.5 * (1 - 2)
    // / 1.4142 = -1.0607.
    EXPECT_FLOAT_EQ(fixture::rows(f.get(), 0)[0][0], -1.5f / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(fixture::rows(f.get(), 0)[1][0], 1.5f / std::sqrt(2.0f));
    // The extremes are those of the raw values, although the record itself is already normalised
    // by now.
    EXPECT_EQ(hmm->stream[0].max[0], 3.0f);
    EXPECT_EQ(hmm->stream[0].min[0], 1.0f);

    // Called again without accumulation: the record is normalised a second time.
    hmmsetProcessFeatures(hmm, feas, 1, 0);
    // The input is now -1.0607, and the unchanged mean and deviation turn it into 1.5 * (-1.0607 -
    // 2) / 1.4142 = -3.246. Passing a record twice is therefore not harmless.
    EXPECT_FLOAT_EQ(fixture::rows(f.get(), 0)[0][0],
                    static_cast<float>(1.5 * (-1.5f / std::sqrt(2.0f) - 2.0) / std::sqrt(2.0)));
    EXPECT_EQ(hmm->totobs, 2);
}

TEST(ProcessFeatures, AccumulatingInTwoCallsEqualsOneCall)
{
    const std::vector<float> a{0.5f, 2.0f, -1.0f, 4.0f}, b{3.0f, 3.5f, -2.5f};
    TestSet once({{STREAM_CONTINUOUS, 1, 1}}), twice({{STREAM_CONTINUOUS, 1, 1}});
    Features f1 = oneCoefficient(a), f2 = oneCoefficient(b);
    HMMFEATURES *both[] = {f1.get(), f2.get()};
    hmmsetProcessFeatures(once.set(), both, 2, 1);
    // Fresh copies are needed because the call above has overwritten f1 and f2 with normalised
    // values.
    Features g1 = oneCoefficient(a), g2 = oneCoefficient(b);
    HMMFEATURES *first[] = {g1.get()}, *second[] = {g2.get()};
    hmmsetProcessFeatures(twice.set(), first, 1, 1);
    hmmsetProcessFeatures(twice.set(), second, 1, 1);
    EXPECT_EQ(twice.set()->totobs, 7);
    // The second call must merge the stored mean and deviation, weighted by the 4 frames already
    // counted, with its own 3 frames.
    EXPECT_NEAR(twice.set()->stream[0].cstat.mn[0][0], once.set()->stream[0].cstat.mn[0][0], 1e-6);
    EXPECT_NEAR(twice.set()->stream[0].cstat.var[0][0], once.set()->stream[0].cstat.var[0][0], 1e-6);
    double mean = 0;
    for (float x : a)
        mean += x;
    for (float x : b)
        mean += x;
    EXPECT_NEAR(once.set()->stream[0].cstat.mn[0][0], mean / 7, 1e-12);
}

TEST(ProcessFeatures, WeightsComeFromThisCallsFrames)
{
    // Two coefficients; weights = coefficient sd / pooled sd over this call's frames.
    TestSet ts({{STREAM_CONTINUOUS, 2, 1}});
    HMMSET *hmm = ts.set();
    // Makes the stored statistics count as 50 earlier frames; they enter the global mean but must
    // not affect the weights.
    hmm->totobs = 50;  // statistics gathered before
    hmm->stream[0].cstat.mn[0][0] = 1.0;
    hmm->stream[0].cstat.var[0][0] = 2.0;
    hmm->stream[0].cstat.mn[1][0] = -1.0;
    hmm->stream[0].cstat.var[1][0] = 0.5;
    const int ncoe[] = {2};
    Features f(allocHMMFEATURES(1, 4, ncoe, 0));
    f->step = 10.0f;
    f->win = 25.0f;
    const float x0[] = {1, 2, 3, 6}, x1[] = {0, 0.5f, 0, 0.5f};
    for (int i = 0; i < 4; i++) {
        fixture::rows(f.get(), 0)[i][0] = x0[i];
        fixture::rows(f.get(), 0)[i][1] = x1[i];
    }
    // Sample deviation with n - 1 in the divisor, so it needs at least two values.
    auto sd = [](const std::vector<double> &v) {
        double m = 0, s = 0;
        for (double x : v)
            m += x;
        m /= v.size();
        for (double x : v)
            s += (x - m) * (x - m);
        return std::sqrt(s / (v.size() - 1));
    };
    const double sd0 = sd({1, 2, 3, 6}), sd1 = sd({0, 0.5, 0, 0.5});
    // Pooling treats the values of both coefficients as one sample around a common mean. The
    // deviations are 2.160 and 0.289 against 2.049 pooled, so the expected weights are about 1.054
    // and 0.141.
    const double pooled = sd({1, 2, 3, 6, 0, 0.5, 0, 0.5});
    HMMFEATURES *feas[] = {f.get()};
    hmmsetProcessFeatures(hmm, feas, 1, 1);
    EXPECT_EQ(hmm->totobs, 54);
    EXPECT_NEAR(hmm->stream[0].weights[0], sd0 / pooled, 1e-6);
    EXPECT_NEAR(hmm->stream[0].weights[1], sd1 / pooled, 1e-6);
    // The global mean folds in the 50 earlier frames.
    EXPECT_NEAR(hmm->stream[0].cstat.mn[0][0], (50.0 * 1.0 + 12.0) / 54.0, 1e-6);
}

TEST(ProcessFeatures, ContinuousStreamAfterDiscreteGetsMeanAndDeviation)
{
    TestSet ts({{STREAM_CONTINUOUS, 1, 1}, {STREAM_DISCRETE, 3, 1}, {STREAM_CONTINUOUS, 1, 1}});
    HMMSET *hmm = ts.set();
    const int ncoe[] = {1, 1, 1};
    Features f(allocHMMFEATURES(3, 3, ncoe, 0));
    f->step = 10.0f;
    f->win = 25.0f;
    fixture::makeDiscrete(f.get(), 1);
    for (int i = 0; i < 3; i++) {
        fixture::rows(f.get(), 0)[i][0] = static_cast<float>(i);
        // The values 10, 12 and 14 have mean 12 and deviation sqrt(8 / 2) = 2; their raw sum would
        // be 36.
        fixture::rows(f.get(), 2)[i][0] = static_cast<float>(10 + 2 * i);
    }
    HMMFEATURES *feas[] = {f.get()};
    hmmsetProcessFeatures(hmm, feas, 1, 1);
    EXPECT_DOUBLE_EQ(hmm->stream[0].cstat.mn[0][0], 1.0);
    EXPECT_DOUBLE_EQ(hmm->stream[0].cstat.var[0][0], 1.0);
    // The stream after the discrete one holds its mean and deviation, not raw sums.
    EXPECT_DOUBLE_EQ(hmm->stream[2].cstat.mn[0][0], 12.0);
    EXPECT_DOUBLE_EQ(hmm->stream[2].cstat.var[0][0], 2.0);
    EXPECT_EQ(hmm->stream[2].max[0], 14.0f);
    // Only the leading continuous streams are normalised.
    EXPECT_EQ(fixture::rows(f.get(), 0)[2][0], 1.0f);
    // Still the raw value: normalising stops at the discrete stream, although statistics were
    // gathered for this one too.
    EXPECT_EQ(fixture::rows(f.get(), 2)[2][0], 14.0f);
}

TEST(ProcessFeatures, ZeroDeviationGivesZeroFeatures)
{
    TestSet ts({{STREAM_CONTINUOUS, 1, 1}});
    ts.set()->stream[0].cstat.mn[0][0] = 5.0;
    // Accumulation is off in the call below, so this zero is the deviation actually used. The
    // features must become 0 instead of the infinite result of a division by it.
    ts.set()->stream[0].cstat.var[0][0] = 0.0;
    Features f = oneCoefficient({1.0f, 7.0f});
    HMMFEATURES *feas[] = {f.get()};
    hmmsetProcessFeatures(ts.set(), feas, 1, 0);
    EXPECT_EQ(fixture::rows(f.get(), 0)[0][0], 0.0f);
    EXPECT_EQ(fixture::rows(f.get(), 0)[1][0], 0.0f);
}

TEST(ProcessFeatures, WindowAndStepMismatchesAdoptTheFeatures)
{
    TestSet ts({{STREAM_CONTINUOUS, 1, 1}, {STREAM_DISCRETE, 4, 1}});
    HMMSET *hmm = ts.set();
    const int ncoe[] = {1, 1};
    Features f(allocHMMFEATURES(2, 2, ncoe, 0));
    fixture::makeDiscrete(f.get(), 1);  // a discrete stream has one value per frame
    f->win = 32.0f;
    f->step = 8.0f;
    HMMFEATURES *feas[] = {f.get()};
    testing::internal::CaptureStderr();
    hmmsetProcessFeatures(hmm, feas, 1, 0);
    // The whole output is compared, so each mismatch is reported once, for stream 0, and the
    // discrete stream adds no message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Window size mismatch, hmm->stream[0].win=25.000000, using fea->win=32.000000\n"
              "Step size mismatch, hmm->stream[0].step=10.000000, using fea->step=8.000000\n");
    // The model takes over the values of the features, so the same record would match on a later
    // call.
    EXPECT_EQ(hmm->stream[0].win, 32.0f);
    EXPECT_EQ(hmm->stream[0].step, 8.0f);
}

TEST(ProcessFeaturesDeathTest, MismatchesEndTheProcess)
{
    // In this style each death test runs the test program again in a new process, instead of
    // continuing in a forked copy of the current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Builds a record that differs from the two-stream model in stream count, width of stream 1 or
    // step. With one stream, the second entry of ncoe is not used.
    auto run = [](int streams, int ncoe1, float step) {
        TestSet ts({{STREAM_CONTINUOUS, 2, 1}, {STREAM_CONTINUOUS, 3, 1}});
        const int ncoe[] = {2, ncoe1};
        Features f(allocHMMFEATURES(streams, 2, ncoe, 0));
        f->win = 25.0f;
        f->step = step;
        HMMFEATURES *feas[] = {f.get()};
        hmmsetProcessFeatures(ts.set(), feas, 1, 1);
    };
    // The expected text is a regular expression, which is why the square brackets are escaped in
    // the patterns that contain them.
    EXPECT_EXIT(run(1, 3, 10.0f), testing::ExitedWithCode(1),
                "Stream count mismatch, hmm->nStream=2, fea->nStream=1\n");
    EXPECT_EXIT(run(2, 4, 10.0f), testing::ExitedWithCode(1),
                "Coefficient count mismatch, hmm->stream\\[1\\].ncoe=3, fea->dstream\\[1\\].ncoe=4\n");
    // A step of 0 against a fixed step ends the process, whereas two different non-zero steps only
    // give a message, as in the test before.
    EXPECT_EXIT(run(2, 3, 0.0f), testing::ExitedWithCode(1),
                "Pitch synchronous mismatch, hmm->stream\\[0\\].step=10.000000, fea->step=0.000000. Exitting!\n");
    // Both problems in one record: both messages, then the end.
    EXPECT_EXIT(run(2, 1, 0.0f), testing::ExitedWithCode(1),
                "ncoe=3, fea->dstream\\[1\\].ncoe=1\nPitch synchronous mismatch");
}

TEST(NameLookups, StreamsModelsAndLabels)
{
    TestSet ts({{STREAM_CONTINUOUS, 2, 1}, {STREAM_DISCRETE, 3, 1}, {STREAM_CONTINUOUS, 1, 1}});
    ts.addModel("aa", 3);
    ts.addModel("bb", 3);
    // Repeats the name of model 0, so the lookup below shows that the first match wins.
    ts.addModel("aa", 3);
    HMMSET *hmm = ts.set();
    snprintf(hmm->stream[2].name, sizeof hmm->stream[2].name, "s0");  // repeats stream 0's name
    EXPECT_EQ(hmmsetGetStreamID(hmm, "s0"), 0);
    EXPECT_EQ(hmmsetGetStreamID(hmm, "s1"), 1);
    // Names are compared with regard to case.
    EXPECT_EQ(hmmsetGetStreamID(hmm, "S1"), -1);
    EXPECT_EQ(hmmsetGetModelID(hmm, "aa"), 0);
    EXPECT_EQ(hmmsetGetModelID(hmm, "bb"), 1);
    EXPECT_EQ(hmmsetGetModelID(hmm, "cc"), -1);

    EXPECT_EQ(hmmsetGetStreamLabelOffset(hmm, 1, "L2"), 2);
    EXPECT_STREQ(hmmsetGetStreamLabel(hmm, 1, 1), "L1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hmmsetGetStreamLabelOffset(hmm, 1, "l2"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Label 'l2' not found.\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hmmsetGetStreamLabelOffset(hmm, 0, "L2"), -1);
    EXPECT_EQ(hmmsetGetStreamLabel(hmm, 2, 0), nullptr);
    // Two lines are expected because both calls since the capture began, the offset and the label
    // lookup, refuse a continuous stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Stream is not discrete.\nStream is not discrete.\n");
    // Indices outside the level table give null.
    EXPECT_EQ(hmmsetGetStreamLabel(hmm, 1, 3), nullptr);
    EXPECT_EQ(hmmsetGetStreamLabel(hmm, 1, -1), nullptr);
}
