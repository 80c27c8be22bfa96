// Drives a wave-file handle through a sequence of sample, positioning,
// channel, format and segment operations taken from the input. The first
// bytes choose the file's layout (channels, bits) and its samples; the rest
// are operations. Checks the buffer bookkeeping after every step.
#include "libsoundseg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Hands out the fuzzer's bytes one by one. Once they run out, byte() gives 0, so callers need no
// length checks.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    int16_t word() { return static_cast<int16_t>(byte() | byte() << 8); }
};

std::string path()
{
    return "/tmp/fuzz_sampleio_" + std::to_string(::getpid()) + ".wav";
}

// Appends the low bytes of v, lowest first, as RIFF stores numbers: 0x1234 in 2 bytes becomes 34
// 12.
void put(std::vector<uint8_t> &b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i, v >>= 8)
        b.push_back(static_cast<uint8_t>(v));
}

// A well-formed PCM file so that the operations, not the parser, are explored.
void write_file(Input &in)
{
    const unsigned nchan = 1 + in.byte() % 4;
    static const unsigned widths[] = {8, 16, 12, 24, 32, 4};
    const unsigned bits = widths[in.byte() % 6];
    // Rounds up to whole bytes: 12 bits take 2, 4 bits take 1.
    const unsigned bytes = (bits + 7) / 8;
    // Ranges from 0 to 255 * 8 + 7 = 2047 records, so an empty data chunk is tried too.
    const unsigned records = in.byte() * 8u + in.byte() % 8;
    std::vector<uint8_t> data;
    for (unsigned i = 0; i < records * nchan * bytes; ++i)
        data.push_back(static_cast<uint8_t>(i * 37 + records));
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format chunk
    // and 8 for the data chunk header make 36.
    put(b, static_cast<uint32_t>(36 + data.size()), 4);
    for (char c : std::string("WAVEfmt "))
        b.push_back(static_cast<uint8_t>(c));
    put(b, 16, 4);
    put(b, 1, 2);
    put(b, nchan, 2);
    put(b, 16000, 4);
    put(b, 16000 * nchan * bytes, 4);
    put(b, nchan * bytes, 2);
    put(b, bits, 2);
    for (char c : std::string("data"))
        b.push_back(static_cast<uint8_t>(c));
    put(b, static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    if (FILE *f = std::fopen(path().c_str(), "wb")) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

// Aborts, which the fuzzer reports as a crash, when the handle breaks a rule that holds between
// calls: the buffer fill stays within the capacity and is a whole number of records, a record is
// abytes times nchan, and the range does not end before it starts. The test of recbytes avoids a
// division by zero.
void check(const wfp *w)
{
    if (w->bufcap <= 0 || w->bufcap > WAV_BUFSIZE || w->buffill < 0 || w->buffill > w->bufcap ||
        w->bufpos < 0 || w->bufpos > w->bufcap + w->recbytes || w->segend < w->segstart || w->bufrec < 0 ||
        w->recbytes != w->abytes * w->nchan || (w->recbytes && w->buffill % w->recbytes))
        std::abort();
}

// Makes names of 0 to 7 characters from a small alphabet, so that repeated names are likely and
// the wildcard, '!' and escape handling of selectors is reached.
std::string text(Input &in)
{
    std::string s;
    for (int len = in.byte() % 8; len > 0; --len)
        s.push_back("ab*?!\\1x"[in.byte() % 8]);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // outwav prints a progress line per call.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    write_file(in);
    wdb d{};
    wfp *w = opnwav(path().c_str(), "o", &d);
    // Room for 511 records of up to 8 channels (chgnchan below asks at most 8).
    std::vector<int16_t> block(512 * 8);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(i * 91);
    // Stops when the input is used up, when a reopen in case 12 has failed, or after 400 steps,
    // which bounds the time for one input.
    for (int steps = 0; w && in.n && steps < 400; ++steps) {
        switch (in.byte() % 14) {
        case 0: { int st; isam(w, &st); break; }
        case 1: osam(w, in.word()); break;
        // Asks for at most 255 * 2 + 1 = 511 records, the most that block is sized for.
        case 2: inwav(w, in.byte() * 2 + in.byte() % 2, block.data()); break;
        case 3: outwav(w, in.byte() % 150, block.data()); break;
        case 4: wavpos(w, in.word()); break;
        // The signed remainder runs from -5 to 5, so negative channels and ones the file lacks are
        // tried.
        case 5: wavchan(w, static_cast<int8_t>(in.byte()) % 6); break;
        // 0 to 8 channels; 0 exercises the refusal of an invalid count.
        case 6: chgnchan(w, in.byte() % 9); break;
        case 7: {
            static const int fmts[] = {PC_FORMAT, O8_FORMAT, OB_FORMAT, TC_FORMAT, GO_FORMAT, GT_FORMAT};
            chg_active_fmt(w, fmts[in.byte() % 6], in.byte() % 20);
            break;
        }
        case 8: {
            // The words are signed, so a segment may start below zero or end before it starts.
            int64_t s = in.word(), e = in.word();
            mtAddSeg(w, text(in).c_str(), s, e, in.byte() % 2 ? "" : text(in).c_str());
            break;
        }
        case 9: mtDelSeg(w, text(in).c_str(), ""); break;
        case 10:
            if (mtsegs *t = mtGetSegs(w)) {
                // Puts the table back just as it was read.
                mtPutSegs(w, t);
                mtFreeSegs(t);
            }
            break;
        case 11: {
            int64_t s, e;
            replseg(w, text(in).c_str(), in.word(), in.word());
            seginfo(w, text(in).c_str(), &s, &e);
            break;
        }
        // Closes and reopens the same file, so later steps work on what was really stored. The
        // name may carry a channel suffix from "#0" to "#4", and about one open in three is
        // read-only. A failed open leaves w null.
        case 12: {
            clswav(w);
            std::string name = path();
            if (in.byte() % 2)
                name += "#" + std::to_string(in.byte() % 5);
            w = opnwav(name.c_str(), in.byte() % 3 ? "o" : "r", &d);
            break;
        }
        default: rencmp(text(in).c_str(), text(in).c_str(), in.byte() % 40); break;
        }
        if (w)
            check(w);
    }
    if (w)
        clswav(w);
    ::unlink(path().c_str());
    return 0;
}
