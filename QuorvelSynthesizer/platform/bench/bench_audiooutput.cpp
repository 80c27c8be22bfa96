// Cost of the live output's queue/render cycle and of the AIFF writer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "AudioOutput.h"

namespace {

// One tick's worth of samples queued, then rendered in device-sized pulls.
void BM_LiveQueueRender(benchmark::State &state) {
  setenv(QP_AUDIO_ENV, "null", 1);
  AudioOutputLive out;
  out.init(true, 0);  // converter node: nothing pulls but the benchmark
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  std::vector<float> tick(1600, 0.25f), buf(frames);
  QPAudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {1, frames * 4, buf.data()};
  for (auto _ : state) {
    out.queueSamples(tick.data(), tick.size());
    while (out.queuedSamples() >= frames) out.render(frames, &list);
    out.render(frames, &list);  // the short tail
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * 1600);
}
BENCHMARK(BM_LiveQueueRender)->Arg(256)->Arg(512);

// 16 000 Hz float written as 22 050 Hz 16-bit AIFF in 160-sample pieces.
void BM_AiffWriter(benchmark::State &state) {
  std::string path = "/tmp/bench_aiff_" + std::to_string(getpid()) + ".aiff";
  QPRef url(QPURLCreateWithPath(path.c_str()));
  const QPAudioStreamFormat aiff = {22050.0, kQPAudioFormatLinearPCM, 0x0E, 2, 1, 2, 1, 16, 0};
  QPAudioWriter *w = nullptr;
  if (QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &aiff, 1, &w) != 0) {
    state.SkipWithError("cannot create file");
    return;
  }
  auto out = AudioOutput::createFileAudio(w);
  std::vector<float> piece(160, 0.1f);
  for (auto _ : state) out->queueSamples(piece.data(), piece.size());
  out->close();
  QPAudioWriterDispose(w);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * 160);
}
BENCHMARK(BM_AiffWriter);

}  // namespace

BENCHMARK_MAIN();
