// Throughput of the FEA and HTK readers and writers and of the byte-order writers.
#include "allocsp.h"
#include "byteswap.h"
#include "feaio.h"
#include "htkio.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The matrix holds 3,900,000 floats, 15,600,000 bytes, so kFrames * kCoef still fits in an int.
constexpr int kFrames = 100000, kCoef = 39;

// The process id in the name keeps benchmark processes running at the same time off each other's
// files.
std::string benchPath(const char *tag)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/bench_featurefiles_" + std::to_string(getpid()) + tag;
}

// alloc2d lays the rows end to end, so a[0] can index the whole matrix. The caller releases it
// with free2d.
float **frames()
{
    float **a = reinterpret_cast<float **>(alloc2d(kFrames, kCoef, 4));
    for (int i = 0; i < kFrames * kCoef; i++)
        a[0][i] = static_cast<float>(i % 1000) * 0.01f;
    return a;
}

void BM_readfeaALL(benchmark::State &state)
{
    std::string path = benchPath(".fea");
    float **a = frames();
    // With no header given, openfea writes nothing. The fields set below must be in place before
    // writefeaALL, which encodes the header from them and sizes the data by nfr and ncoe.
    FEAFILE *w = openfea(path.c_str(), "w", nullptr);
    w->nfr = kFrames;
    w->ncoe = kCoef;
    w->flags = 1;
    w->win = 25;
    w->step = 10;
    w->srate = 16;
    writefeaALL(w, a);
    closefea(w);
    for (auto _ : state) {
        // Opening is timed too, including the header decoding and the file size check.
        FEAFILE *f = openfea(path.c_str(), "r", nullptr);
        benchmark::DoNotOptimize(readfeaALL(f, a));
        closefea(f);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    free2d(reinterpret_cast<void **>(a));
    unlink(path.c_str());
}
BENCHMARK(BM_readfeaALL)->Unit(benchmark::kMillisecond);

void BM_readfeaFrameByFrame(benchmark::State &state)
{
    std::string path = benchPath(".fea");
    float **a = frames();
    // nfr stays 0 here: writefea counts the frames and closefea stores the count. Until then the
    // header disagrees with the file size, and openfea would refuse the file for reading.
    FEAFILE hdr{};
    hdr.ncoe = kCoef;
    hdr.flags = 1;
    FEAFILE *w = openfea(path.c_str(), "w", &hdr);
    for (int i = 0; i < kFrames; i++)
        writefea(w, a[i]);
    closefea(w);
    for (auto _ : state) {
        FEAFILE *f = openfea(path.c_str(), "r", nullptr);
        for (int i = 0; i < kFrames; i++)
            benchmark::DoNotOptimize(readfea(f, a[i]));
        closefea(f);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    free2d(reinterpret_cast<void **>(a));
    unlink(path.c_str());
}
BENCHMARK(BM_readfeaFrameByFrame)->Unit(benchmark::kMillisecond);

void BM_HTKWriteRead(benchmark::State &state)
{
    std::string path = benchPath(".htk");
    // 4 * kCoef is 156, the bytes in one frame of floats. The matrix from frames() is held through
    // rec.data and freed after the loop.
    HTKDATA rec{kFrames, 100000, 4 * kCoef, 9, frames()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeHTK(path.c_str(), &rec));
        HTKDATA *r = readHTK(path.c_str());
        // Each pass gets a new record from readHTK, so its rows go first, while r->data can still
        // be read, and then the record itself.
        free2d(reinterpret_cast<void **>(r->data));
        free(r);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    free2d(reinterpret_cast<void **>(rec.data));
    unlink(path.c_str());
}
BENCHMARK(BM_HTKWriteRead)->Unit(benchmark::kMillisecond);

// writeLE goes out in one write; writeBE converts element by element.
void BM_writeOrder(benchmark::State &state)
{
    const bool big = state.range(0);
    std::vector<float> v(10000, 1.5f);
    // Writing to /dev/null keeps disk speed out of the figures, leaving conversion and system
    // calls.
    int fd = open("/dev/null", O_WRONLY);
    // On a little-endian host writeBE makes 10000 four-byte write calls per pass, against one call
    // of 40000 bytes for writeLE.
    for (auto _ : state)
        benchmark::DoNotOptimize(big ? writeBE(fd, v.data(), 4, v.size()) : writeLE(fd, v.data(), 4, v.size()));
    close(fd);
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(v.size()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_writeOrder)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
