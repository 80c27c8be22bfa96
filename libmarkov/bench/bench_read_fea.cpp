// read_fea on a 100,000-frame fixed-rate file: frames per second with 1 and 3 streams.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libmarkov.h"

namespace {

// Measures how fast read_fea() loads a generated binary feature file when asked for different
// stream counts. feaFile() writes the file on first use and the runs share it; main() deletes it
// at the end.
constexpr int kFrames = 100000;
constexpr int kCoe = 13;

const std::string &feaFile()
{
    static const std::string path = [] {
        std::string p = "/tmp/bench_read_fea_" + std::to_string(getpid()) + ".fea";
        FILE *f = fopen(p.c_str(), "wb");
        const int32_t nfr = kFrames, ncoe = kCoe;
        const int16_t type = 6;
        const uint16_t flags = 0x0102;
        const float win = 25.0f, step = 10.0f, srate = 16.0f;
        // Fields are written one by one in native byte order, so no struct padding enters the
        // 24-byte header; the 1,300,000 floats that follow take 5,200,000 bytes.
        fwrite(&nfr, 4, 1, f);
        fwrite(&ncoe, 4, 1, f);
        fwrite(&type, 2, 1, f);
        fwrite(&flags, 2, 1, f);
        fwrite(&win, 4, 1, f);
        fwrite(&step, 4, 1, f);
        fwrite(&srate, 4, 1, f);
        std::mt19937 rng(3);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> v(static_cast<size_t>(kFrames) * kCoe);
        for (float &x : v)
            x = g(rng);
        fwrite(v.data(), sizeof(float), v.size(), f);
        fclose(f);
        return p;
    }();
    return path;
}

void BM_read_fea(benchmark::State &state)
{
    // The stream count comes from the Arg() values at the registration, 1 or 3.
    const int nstream = static_cast<int>(state.range(0));
    const std::string &path = feaFile();
    for (auto _ : state) {
        HMMFEATURES *fea = read_fea(path.c_str(), nstream, 2);
        if (!fea) {
            state.SkipWithError("read_fea failed");
            break;
        }
        benchmark::DoNotOptimize(fea->dstream);
        freeHMMFEATURES(fea);
    }
    // This flag multiplies the value by the iteration count before dividing by time, so the frames
    // of one iteration are passed.
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_read_fea)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(feaFile().c_str());
    return 0;
}
