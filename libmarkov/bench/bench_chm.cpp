// CHM file throughput: readCHMM and writeCHMM on a large generated model set
// (2,000 models of 3 emitting states, one stream of 39 coefficients, 16
// mixtures), next to a bare loop that only splits the same text at blanks and
// converts its numbers.
#include "libmarkov.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Times reading and writing of a large text model set against a plain tokenizing loop over the
// same bytes. The input is generated by inputPath() on the first call and then shared by the
// benchmarks through a path held in a static, so the cost of generating it stays outside the timed
// loops. Each benchmark reports bytes processed from the size of the file it handled, which makes
// their throughputs comparable. main() removes the input once the benchmarks have run.
constexpr int kModels = 2000, kEmitting = 3, kCoe = 39, kMix = 16;

const std::string &inputPath()
{
    // The lambda runs once, at the first call. The process id in the name keeps concurrent runs
    // apart, and the fixed seed gives the same numbers on each run with the same standard library.
    static const std::string path = [] {
        std::string p = "/tmp/bench_chm_" + std::to_string(getpid()) + ".chm";
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> mean(-20.0, 20.0), var(0.05, 4.0);
        std::string t;
        // Room for the whole text up front, so appending does not keep reallocating: 2000 x 3 x 16
        // x 78 is 7,488,000 numbers at roughly 8 or 9 characters each, below the 83,886,080 bytes
        // reserved.
        t.reserve(80 << 20);
        char b[64];
        t += "<OBSTRUCT scalefact=1 totobs=0>\n  <STREAM id=0 type=continuous name=mfcc ncoe=39 "
             "weight=1 win=25 step=10>\n  </STREAM>\n</OBSTRUCT>\n";
        for (int m = 0; m < kModels; m++) {
            t += "<MODEL name=m" + std::to_string(m) + " states=5 logl=0 mutable>\n";
            for (int s = 1; s <= kEmitting; s++) {
                // The stride of 5 per model keeps state ids unique, since s stays below 5: model 2
                // gets 11, 12 and 13.
                t += "  <STATE id=" + std::to_string(m * 5 + s) + " mid=" + std::to_string(s) +
                     " nobs=100 nuse=10 durmn=30 dursd=5 logl=12>\n    <STATS stream=0 nmix=16>\n";
                for (int x = 0; x < kMix; x++) {
                    t += "       ";
                    for (int c = 0; c < kCoe; c++) {
                        snprintf(b, sizeof b, " %g", mean(rng));
                        t += b;
                    }
                    t += "\n       ";
                    for (int c = 0; c < kCoe; c++) {
                        snprintf(b, sizeof b, " %g", var(rng));
                        t += b;
                    }
                    // The mixture weight is 1/16, so the 16 weights of a state sum to 1.
                    t += "\n        0.0625\n\n";
                }
                t += "    </STATS>\n  </STATE>\n";
            }
            t += "</MODEL>\n";
        }
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(p, std::ios::binary) << t;
        return p;
    }();
    return path;
}

long fileSize(const std::string &path)
{
    // Opening at the end makes tellg() the file size; it gives -1 when the file cannot be opened.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(f.tellg());
}

void BM_ReadCHMM(benchmark::State &state)
{
    const std::string &path = inputPath();
    for (auto _ : state) {
        HMMSET *set = readCHMM(path.c_str(), 0);
        if (!set) {
            // SkipWithError() does not leave the loop by itself, hence the break.
            state.SkipWithError("readCHMM failed");
            break;
        }
        benchmark::DoNotOptimize(set->nModel);
        // Freed inside the loop so that sets do not pile up; the time of the release is therefore
        // part of the result.
        freeHMMSET(set);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void BM_WriteCHMM(benchmark::State &state)
{
    // Loaded before the loop, so only the writing is timed.
    HMMSET *set = readCHMM(inputPath().c_str(), 0);
    std::string out = "/tmp/bench_chm_out_" + std::to_string(getpid()) + ".chm";
    for (auto _ : state)
        writeCHMM(set, out.c_str());
    // The size has to be taken before the unlink below.
    state.SetBytesProcessed(state.iterations() * fileSize(out));
    unlink(out.c_str());
    freeHMMSET(set);
}

// The floor: read the file, split it at blanks and line breaks, convert every
// piece that looks like a number.
void BM_SplitAndConvert(benchmark::State &state)
{
    const std::string &path = inputPath();
    long size = fileSize(path);
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        std::string text(size, '\0');
        size_t got = fread(text.data(), 1, size, f);
        fclose(f);
        text.resize(got);
        double sum = 0.0;
        long count = 0;
        const char *p = text.c_str();
        while (*p) {
            while (*p == ' ' || *p == '\n' || *p == '\t')
                p++;
            const char *q = p;
            while (*q && *q != ' ' && *q != '\n' && *q != '\t')
                q++;
            // Only the first character is tested, so a piece like "states=5" is passed over. q > p
            // must come first: at the end of the text *p is the terminator, which strchr() would
            // also find.
            if (q > p && (strchr("0123456789-+.", *p) != nullptr)) {
                sum += strtod(p, nullptr);
                count++;
            }
            p = q;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Three fixed iterations spare the library its search for an iteration count, which would be slow
// on a file of this size.
BENCHMARK(BM_SplitAndConvert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadCHMM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteCHMM)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out instead of BENCHMARK_MAIN() so the input can be removed afterwards. If no benchmark
// asked for the file, the inputPath() call here creates it first.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(inputPath().c_str());
    return 0;
}
