// Random sequences of sample operations on a handle, checked step by step
// against a plain model of the file's records: every sample read must be the
// model's, and the file at the end must hold exactly the model's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "sampleio_fixture.h"

using namespace sio;

namespace {

// The file as a caller sees it: interleaved 16-bit samples and a position.
struct Model {
    int nchan;
    std::vector<int16_t> data;  // records x nchan
    int chan = 0;               // -1 all channels
    int64_t pos = 0;            // sample index (all channels) or record (one channel)
    int64_t base = 0;           // first record of the opened segment
    int64_t seglen = -1;        // its length; -1 for the whole file

    int64_t records() const { return seglen >= 0 ? seglen : static_cast<int64_t>(data.size()) / nchan; }
    int64_t record() const { return chan == -1 ? pos / nchan : pos; }
    bool at_end() const { return record() >= records(); }
    size_t index() const { return static_cast<size_t>(base * nchan + (chan == -1 ? pos : pos * nchan + chan)); }

    bool read(int16_t *v)
    {
        if (at_end())
            return false;
        *v = data[index()];
        ++pos;
        return true;
    }
    // False when the sample would extend an opened segment.
    bool write(int16_t v)
    {
        if (at_end()) {
            if (seglen >= 0)
                return false;
            data.resize(data.size() + static_cast<size_t>(nchan), 0);
        }
        data[index()] = v;
        ++pos;
        return true;
    }
    void seek(int64_t rec)
    {
        rec = rec < 0 ? 0 : rec > records() ? records() : rec;
        pos = chan == -1 ? rec * nchan : rec;
    }
};

// Captures stdout (outwav's progress lines) and passes on everything else,
// failure messages included, when the sequence ends.
struct QuietOutwav {
    QuietOutwav() { testing::internal::CaptureStdout(); }
    ~QuietOutwav()
    {
        std::string out = testing::internal::GetCapturedStdout(), keep;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            nl = nl == std::string::npos ? out.size() : nl + 1;
            if (out.compare(at, 8, "outwav: ") != 0)
                keep += out.substr(at, nl - at);
            at = nl;
        }
        std::fputs(keep.c_str(), stdout);
    }
};

// With `segment`, the handle is opened on a segment in the middle of the file.
void run_sequence(unsigned seed, int start_nchan, bool segment = false)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Model m{start_nchan, ramp(static_cast<size_t>(start_nchan) * (1500 + pick(3000)), 13)};
    std::string p = pcm_file("model" + std::to_string(seed), static_cast<unsigned>(start_nchan), m.data);
    std::string name = p;
    if (segment) {
        m.base = 100 + pick(500);
        m.seglen = std::min<int64_t>(200 + pick(900), m.records() - m.base);
        wfp *s = open(p, "o");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(addseg(s, "s", m.base, m.base + m.seglen), 0);
        ASSERT_EQ(clswav(s), 0);
        name += "@s";
    }
    wfp *w = open(name, "o");
    ASSERT_NE(w, nullptr);
    std::vector<int16_t> block;
    QuietOutwav quiet;
    for (int step = 0; step < 600; ++step) {
        const int op = pick(10);
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " + std::to_string(op));
        switch (op) {
        case 0: {  // isam
            for (int k = pick(300); k >= 0; --k) {
                int st;
                int16_t v = isam(w, &st), mv;
                bool ok = m.read(&mv);
                ASSERT_EQ(st, ok ? 0 : 1);
                if (ok) {
                    ASSERT_EQ(v, mv);
                }
            }
            break;
        }
        case 1:  // osam
            for (int k = pick(300); k >= 0; --k) {
                int16_t v = static_cast<int16_t>(rng());
                ASSERT_EQ(osam(w, v), m.write(v) ? 0 : -1);
            }
            break;
        case 2: {  // inwav
            const int per = m.chan == -1 ? m.nchan : 1;
            const int recs = 1 + pick(pick(2) ? 100 : 5000);
            block.assign(static_cast<size_t>(recs * per), 0);
            int n = inwav(w, recs, block.data());
            std::vector<int16_t> expect;
            int16_t v;
            while (expect.size() < block.size() && m.read(&v))
                expect.push_back(v);
            const int complete = static_cast<int>(expect.size()) / per;
            ASSERT_EQ(n, complete == 0 ? -1 : complete);
            if (complete == recs) {
                ASSERT_EQ(block, expect);
            } else if (complete > 0) {
                ASSERT_EQ(std::vector<int16_t>(block.begin(), block.begin() + static_cast<long>(expect.size())),
                          expect);
            }
            // A partial record at the end leaves the model's position inside it,
            // as isam calls would.
            break;
        }
        case 3: {  // outwav
            const int per = m.chan == -1 ? m.nchan : 1;
            const int recs = 1 + pick(pick(2) ? 50 : 3000);
            block.resize(static_cast<size_t>(recs * per));
            for (int16_t &v : block)
                v = static_cast<int16_t>(rng());
            int64_t written = 0;
            for (int16_t v : block)
                if (m.write(v))
                    ++written;
            const int complete = static_cast<int>(written / per);
            ASSERT_EQ(outwav(w, recs, block.data()), complete == recs ? recs : complete > 0 ? complete : -1);
            break;
        }
        case 4:
        case 5: {  // wavpos, sometimes with a new channel selection first
            if (op == 5) {
                int c = pick(m.nchan + 1) - 1;
                ASSERT_EQ(wavchan(w, c), c);
                m.chan = c;
            }
            int64_t target = pick(5) == 0 ? m.records() + pick(10) : pick(static_cast<int>(m.records()) + 1);
            m.seek(target);
            ASSERT_EQ(wavpos(w, target), m.record());
            m.seek(m.record());
            break;
        }
        case 6: {  // chgnchan to a count that divides the data
            int n = 1 + pick(4);
            if (n == m.nchan || (m.records() * m.nchan) % n != 0 || m.chan >= n)
                break;
            if (segment) {
                testing::internal::CaptureStderr();
                ASSERT_EQ(chgnchan(w, n), -3);
                testing::internal::GetCapturedStderr();
                break;
            }
            int64_t cur = m.record();
            ASSERT_EQ(chgnchan(w, n), n);
            int old = m.nchan;
            m.nchan = n;
            m.seek(cur * old / n);
            break;
        }
        case 7: {  // close and reopen, all channels or the first
            ASSERT_EQ(clswav(w), 0);
            w = open(name, "o");
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(w->segend - w->segstart, m.records());
            ASSERT_EQ(w->nchan, m.nchan);
            m.chan = 0;
            m.pos = 0;
            break;
        }
        default: {  // a few samples read then written back at the same place
            int64_t rec = pick(static_cast<int>(m.records()) + 1);
            ASSERT_EQ(wavchan(w, -1), -1);
            m.chan = -1;
            m.seek(rec);
            ASSERT_EQ(wavpos(w, rec), m.record());
            int st;
            int16_t v = isam(w, &st), mv;
            if (m.read(&mv)) {
                ASSERT_EQ(st, 0);
                ASSERT_EQ(v, mv);
                ASSERT_EQ(wavpos(w, rec), rec);
                m.seek(rec);
                ASSERT_TRUE(m.write(static_cast<int16_t>(v + 1)));
                ASSERT_EQ(osam(w, static_cast<int16_t>(v + 1)), 0);
            }
            break;
        }
        }
        ASSERT_EQ(w->segend - w->segstart, m.records());
    }
    ASSERT_EQ(clswav(w), 0);
    Bytes b = read_file(p);
    const Bytes expect = le16_samples(m.data);
    ASSERT_GE(b.size(), 44u + expect.size());
    EXPECT_EQ(b[40] | b[41] << 8 | b[42] << 16 | b[43] << 24, static_cast<int>(expect.size()));
    // Segment files carry their segment chunk after the data.
    EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 44 + static_cast<long>(expect.size())), expect) << "seed " << seed;
    if (!segment) {
        EXPECT_EQ(b.size(), 44u + expect.size());
    }
}

// Active format "O8" over a 16-bit file: reads give the top 8 bits as offset
// binary bytes; a written byte lands as (byte - 128) x 256, while samples left
// as they were keep their 16 bits even when their neighbours are written.
void run_narrow_sequence(unsigned seed, int nchan)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto down = [](int16_t v) { return static_cast<int8_t>(static_cast<uint8_t>((v >> 8) + 128)); };
    auto up = [](int8_t b) { return static_cast<int16_t>((static_cast<uint8_t>(b) - 128) * 256); };
    std::vector<int16_t> orig = ramp(static_cast<size_t>(nchan) * (1000 + pick(3000)), 17);
    std::vector<int> written(orig.size(), -1);  // the byte last written, or -1
    std::string p = pcm_file("narrow" + std::to_string(seed), static_cast<unsigned>(nchan), orig);
    const int16_t keep_fmt = def_format, keep_bits = def_smplbits;
    ASSERT_EQ(chg_def_fmt(O8_FORMAT, 0), 0);
    wfp *w = open(p, "o");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wavchan(w, -1), -1);
    const int64_t total = static_cast<int64_t>(orig.size());
    int64_t pos = 0;  // sample index
    auto current = [&](int64_t i) {
        return written[static_cast<size_t>(i)] >= 0 ? static_cast<int8_t>(written[static_cast<size_t>(i)])
                                                     : down(orig[static_cast<size_t>(i)]);
    };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        switch (pick(5)) {
        case 0:
            for (int k = pick(600); k >= 0 && pos < total; --k, ++pos) {
                int st;
                ASSERT_EQ(isam(w, &st), current(pos));
            }
            break;
        case 1:
        case 2:
            for (int k = pick(pick(2) ? 50 : 3000); k >= 0 && pos < total; --k, ++pos) {
                int8_t b = static_cast<int8_t>(rng());
                ASSERT_EQ(osam(w, b), 0);
                written[static_cast<size_t>(pos)] = static_cast<uint8_t>(b);
            }
            break;
        case 3: {
            int64_t rec = pick(static_cast<int>(total / nchan));
            ASSERT_EQ(wavpos(w, rec), rec);
            pos = rec * nchan;
            break;
        }
        default:
            ASSERT_EQ(clswav(w), 0);
            w = open(p, "o");
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(wavchan(w, -1), -1);
            pos = 0;
            break;
        }
    }
    ASSERT_EQ(clswav(w), 0);
    def_format = keep_fmt;
    def_smplbits = keep_bits;
    Bytes b = read_file(p);
    ASSERT_EQ(b.size(), 44 + 2 * orig.size());
    for (size_t i = 0; i < orig.size(); ++i) {
        int16_t v = static_cast<int16_t>(b[44 + 2 * i] | b[45 + 2 * i] << 8);
        if (written[i] < 0) {
            ASSERT_EQ(v, orig[i]) << "unwritten sample " << i << " seed " << seed;
        } else {
            int8_t wb = static_cast<int8_t>(written[i]);
            // Writing back the byte a sample already reads as may keep its 16 bits.
            if (!(v == up(wb) || (wb == down(orig[i]) && v == orig[i]))) {
                ASSERT_EQ(v, up(wb)) << "sample " << i << " seed " << seed;
            }
        }
    }
}

TEST(SampleIOModel, NarrowActiveFormatSequences)
{
    for (unsigned seed = 301; seed <= 310; ++seed)
        run_narrow_sequence(seed, 1 + static_cast<int>(seed % 2));
}

TEST(SampleIOModel, MonoSequences)
{
    for (unsigned seed = 1; seed <= 20; ++seed)
        run_sequence(seed, 1);
}

TEST(SampleIOModel, SegmentSequences)
{
    for (unsigned seed = 201; seed <= 220; ++seed)
        run_sequence(seed, 1 + static_cast<int>(seed % 3), true);
}

TEST(SampleIOModel, StereoAndWiderSequences)
{
    for (unsigned seed = 101; seed <= 120; ++seed)
        run_sequence(seed, 2 + static_cast<int>(seed % 2));
}

}  // namespace
