// Throughput of the text intake (embedded-command rewriting) and of the
// phoneme conversion, per byte of input.
#include <benchmark/benchmark.h>

#include <string>

#include "PhonemeTable.h"
#include "TextIntake.h"

namespace {

// Appends whole sentences until the size is reached, so the text may run past bytes by part of a
// sentence. Each sentence holds one sync that becomes a mark and one rate command that is dropped,
// so both paths are measured. The decimal counter is read as hex: 10 gives sync value 16.
std::string spokenText(size_t bytes)
{
    std::string text;
    for (unsigned i = 0; text.size() < bytes; ++i)
        text += "The quick brown fox [[sync 0x" + std::to_string(i) + "]]jumps over [[rate 180]]the lazy dog. ";
    return text;
}

void BM_RewriteEmbeddedCommands(benchmark::State &state)
{
    const std::string text = spokenText(static_cast<size_t>(state.range(0)));
    size_t dropped = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::rewriteEmbeddedCommands(text, [&] { ++dropped; }));
    // Counts the real text length, since spokenText may exceed the requested size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RewriteEmbeddedCommands)->Arg(1 << 10)->Arg(1 << 16);

void BM_ConvertPhonemes(benchmark::State &state)
{
    // Built before the timed loop, so the cost of making the table is not measured.
    const quorvel::PhonemeTable table = quorvel::makePhonemeTable();
    std::string input;
    while (input.size() < static_cast<size_t>(state.range(0))) input += "hEHlOWwIHTIHNkDAEtAYsUWbOYz";
    std::vector<std::string> converted;
    std::string residual;
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::convertPhonemeString(table, input, converted, residual));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ConvertPhonemes)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
