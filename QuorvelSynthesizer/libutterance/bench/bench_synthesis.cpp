// Synthesis speed: espeak-ng phrases per sentence (reported as seconds of
// audio made per second of work), scripted phrases, transcription.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libutterance.h"

namespace {

// Writes the voice definition to a folder named by process id, then opens a channel on it. The
// voice and the phrase queue must both be set before speak, because channelSetInputText refuses
// text without them. The caller closes the channel.
UtteranceChannel *openWith(const char *voiceFile) {
  std::string dir = "/tmp/utterance_bench_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  FILE *f = fopen((dir + "/b.voice").c_str(), "w");
  fputs(voiceFile, f);
  fclose(f);
  UtteranceChannel *ch = channelOpen("bench");
  channelSetVoicePath(ch, dir.c_str());
  channelSetVoice(ch, voiceLoad(ch, "b"));
  channelUsePhraseQueue(ch, 1);
  return ch;
}

int64_t speak(UtteranceChannel *ch, const char *text) {
  channelSetInputText(ch, text, 0);
  // Closing the input lets the poll return null after the last phrase; left open, the loop would
  // wait for more text. The next channelSetInputText opens it again, so one channel serves all
  // iterations.
  channelCloseInputTextQueue(ch);
  int64_t samples = 0;
  while (UtterancePhrase *p = channelPollPhraseQueueBlocking(ch)) {
    samples += phraseGetSampleCount(p);
    phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
  }
  return samples;
}

void BM_EspeakSentence(benchmark::State &state) {
  UtteranceChannel *ch = openWith("backend=espeak-ng\nvoice=en\n");
  int64_t samples = 0;
  for (auto _ : state) samples += speak(ch, "The quick brown fox jumps over the lazy dog, twice.");
  // At 16000 samples a second, 160000 samples are 10 s of audio; made in 0.5 s, they report as 20.
  state.counters["audio_s_per_s"] = benchmark::Counter(samples / 16000.0, benchmark::Counter::kIsRate);
  channelClose(ch);
}
// Synthesis runs on the channel's worker thread, so wall time is measured; the polling thread's
// CPU time would miss it.
BENCHMARK(BM_EspeakSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedPhrases(benchmark::State &state) {
  UtteranceChannel *ch = openWith("backend=scripted\n");
  for (auto _ : state) benchmark::DoNotOptimize(speak(ch, "a b c|{samples 3000}|<mark name=\"1\"/>|d e"));
  channelClose(ch);
}
BENCHMARK(BM_ScriptedPhrases)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Transcribe(benchmark::State &state) {
  for (auto _ : state) {
    char *t = libutteranceTranscribe("The quick brown fox jumps over the lazy dog.", 255, nullptr);
    benchmark::DoNotOptimize(t);
    free(t);
  }
}
BENCHMARK(BM_Transcribe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
