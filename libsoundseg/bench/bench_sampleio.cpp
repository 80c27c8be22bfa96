// Sample I/O throughput on a 10-minute 16 kHz 16-bit mono file: block reads
// and writes (inwav, outwav), one sample at a time (isam, osam), and
// libsndfile's sf_readf_short / sf_writef_short on the same file in the same
// run. Figures are bytes of sample data per second.
#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libsoundseg.h"

namespace {

constexpr int RATE = 16000;
// 16000 * 600 = 9,600,000 records, which at two bytes each makes 19,200,000 bytes of sample data.
constexpr int64_t RECORDS = int64_t(RATE) * 600;  // 10 minutes
constexpr int64_t DATA_BYTES = RECORDS * 2;
constexpr int BLOCK = 4096;

std::string dir()
{
    // Runs on the first call only, so all files of a run share one directory. The template must be
    // a writable array because mkdtemp replaces its X characters.
    static std::string d = [] {
        char tmpl[] = "/tmp/bench_sampleio_XXXXXX";
        const char *p = mkdtemp(tmpl);
        return std::string(p ? p : "/tmp");
    }();
    return d;
}

// Writes the low n bytes of v, lowest first, as RIFF requires on any host: 16000 in four bytes
// comes out as 80 3E 00 00.
void put(std::FILE *f, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i, v >>= 8)
        std::fputc(static_cast<int>(v & 0xFF), f);
}

// The input file, written once with a plain 44-byte header.
const std::string &input()
{
    static std::string path = [] {
        std::string p = dir() + "/in.wav";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite("RIFF", 1, 4, f);
        // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
        put(f, static_cast<uint32_t>(36 + DATA_BYTES), 4);
        std::fwrite("WAVEfmt ", 1, 8, f);
        // The format chunk has a 16-byte body: PCM, one channel, sample rate, bytes per second,
        // bytes per record and bits per sample.
        put(f, 16, 4);
        put(f, 1, 2);
        put(f, 1, 2);
        put(f, RATE, 4);
        put(f, RATE * 2, 4);
        put(f, 2, 2);
        put(f, 16, 2);
        std::fwrite("data", 1, 4, f);
        put(f, static_cast<uint32_t>(DATA_BYTES), 4);
        std::vector<int16_t> block(BLOCK);
        // A fixed seed gives the same samples in each run. The upper half of x is used because the
        // low bits of such a generator repeat after short cycles.
        uint32_t x = 12345;
        for (int64_t done = 0; done < RECORDS; done += BLOCK) {
            for (int16_t &v : block) {
                x = x * 1103515245u + 12345u;
                v = static_cast<int16_t>(x >> 16);
            }
            std::fwrite(block.data(), 2, BLOCK, f);
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

wfp *open_in()
{
    wdb d{};
    return opnwav(input().c_str(), "r", &d);
}

wfp *open_out(const std::string &p)
{
    // Describes the same 16 kHz, 16-bit mono layout as the input file, so read and write figures
    // can be compared.
    wdb d{};
    d.format = PC_FORMAT;
    d.ftype = WAV_RIFF;
    d.bits = 16;
    d.srate = RATE;
    d.nchan = 1;
    d.aux_float = 1.0f;
    return opnwav(p.c_str(), "w", &d);
}

// outwav prints a progress line per call: send it to /dev/null while timing.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        // Text already buffered must go to the real stdout before descriptor 1 is redirected.
        std::fflush(stdout);
        saved = dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Descriptor 1 keeps /dev/null open, so the extra one can go; left open, it would leak one
        // descriptor per iteration.
        close(null);
    }
    ~QuietStdout()
    {
        // Flushed while descriptor 1 still points to /dev/null; otherwise the buffered progress
        // lines would appear once stdout is back.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_inwav_block(benchmark::State &state)
{
    std::vector<int16_t> buf(BLOCK);
    // Opening and closing are inside the timed loop, so the figure covers a whole pass over the
    // file.
    for (auto _ : state) {
        wfp *w = open_in();
        if (!w) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t got = 0;
        int n;
        // End of data and an error both end this loop, and the count check below tells them apart.
        while ((n = inwav(w, BLOCK, buf.data())) > 0)
            got += n;
        // Keeps the compiler from treating the samples as unused.
        benchmark::DoNotOptimize(buf.data());
        clswav(w);
        if (got != RECORDS)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
}

void BM_sndfile_readf_short(benchmark::State &state)
{
    std::vector<short> buf(BLOCK);
    for (auto _ : state) {
        // sf_open needs a zeroed format field when it reads a file with a header.
        SF_INFO info{};
        SNDFILE *sf = sf_open(input().c_str(), SFM_READ, &info);
        if (!sf) {
            state.SkipWithError("sf_open failed");
            return;
        }
        int64_t got = 0;
        sf_count_t n;
        // The count is in frames, which for mono equals samples, so it can be checked against
        // RECORDS.
        while ((n = sf_readf_short(sf, buf.data(), BLOCK)) > 0)
            got += n;
        benchmark::DoNotOptimize(buf.data());
        sf_close(sf);
        if (got != RECORDS)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
}

void BM_isam(benchmark::State &state)
{
    for (auto _ : state) {
        wfp *w = open_in();
        if (!w) {
            state.SkipWithError("open failed");
            return;
        }
        // The end is reported through st, since each 16-bit value is a possible sample. The value
        // returned along with a non-zero st is not counted.
        int st = 0;
        int32_t sum = 0;
        int64_t got = 0;
        for (;;) {
            int16_t v = isam(w, &st);
            if (st != 0)
                break;
            sum += v;
            ++got;
        }
        benchmark::DoNotOptimize(sum);
        clswav(w);
        if (got != RECORDS)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
}

std::vector<int16_t> &source()
{
    static std::vector<int16_t> s = [] {
        std::vector<int16_t> v(static_cast<size_t>(RECORDS));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<int16_t>(i * 31);
        return v;
    }();
    return s;
}

void BM_outwav_block(benchmark::State &state)
{
    // Fetched before the loop so that building the samples is not timed.
    const std::vector<int16_t> &s = source();
    std::string p = dir() + "/out_block.wav";
    for (auto _ : state) {
        // Built anew in each iteration and destroyed after clswav or on the early return, so
        // stdout is back before the results are printed.
        QuietStdout quiet;
        wfp *w = open_out(p);
        if (!w) {
            state.SkipWithError("open failed");
            return;
        }
        for (int64_t done = 0; done < RECORDS; done += BLOCK)
            outwav(w, BLOCK, s.data() + done);
        clswav(w);
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
    std::remove(p.c_str());
}

void BM_osam(benchmark::State &state)
{
    const std::vector<int16_t> &s = source();
    std::string p = dir() + "/out_sample.wav";
    for (auto _ : state) {
        wfp *w = open_out(p);
        if (!w) {
            state.SkipWithError("open failed");
            return;
        }
        // One call per sample, to set the per-call cost against the block write.
        for (int16_t v : s)
            osam(w, v);
        clswav(w);
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
    std::remove(p.c_str());
}

void BM_sndfile_writef_short(benchmark::State &state)
{
    const std::vector<int16_t> &s = source();
    std::string p = dir() + "/out_sndfile.wav";
    for (auto _ : state) {
        // For writing, the caller has to fill in rate, channels and format, as there is no header
        // to take them from.
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
        if (!sf) {
            state.SkipWithError("sf_open failed");
            return;
        }
        for (int64_t done = 0; done < RECORDS; done += BLOCK)
            sf_writef_short(sf, s.data() + done, BLOCK);
        sf_close(sf);
    }
    state.SetBytesProcessed(state.iterations() * DATA_BYTES);
    std::remove(p.c_str());
}

// One iteration handles the whole ten-minute file, hence milliseconds as the unit.
BENCHMARK(BM_inwav_block)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sndfile_readf_short)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_isam)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_outwav_block)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_osam)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sndfile_writef_short)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Creates the input file now; otherwise the first read benchmark would include writing it.
    input();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The file goes first because rmdir removes only an empty directory.
    std::remove(input().c_str());
    rmdir(dir().c_str());
    return 0;
}
