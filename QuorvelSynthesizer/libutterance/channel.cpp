// Channels: text input, the worker thread, the blocking phrase queue, stop,
// start and flush; phrases and their word lists.
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

// The worker stays this many phrases ahead of the poller at most.
constexpr size_t kMaxQueued = 8;

}  // namespace

// ---- phrases ----

void UtterancePhrase::addWord(int64_t offset, std::string text, bool mark) {
  // The phrase, index and count stay unset until finish(), as later additions may still move the
  // words.
  UtteranceWord w;
  w.offset = offset;
  w.text = std::move(text);
  w.mark = mark;
  words.push_back(std::move(w));
}

// Must run after the last addWord, since it fixes positions in the vector. The sort is stable, so
// a mark and a word at the same offset keep the order in which they were added.
void UtterancePhrase::finish() {
  const int64_t n = static_cast<int64_t>(samples.size());
  for (auto &w : words) w.offset = std::clamp<int64_t>(w.offset, 0, n);
  std::stable_sort(words.begin(), words.end(),
                   [](const UtteranceWord &a, const UtteranceWord &b) { return a.offset < b.offset; });
  for (size_t i = 0; i < words.size(); i++) {
    words[i].phrase = this;
    words[i].index = i;
    int64_t end = i + 1 < words.size() ? words[i + 1].offset : n;
    // An entry lasts until the next one starts, the last until the end of the samples. With 1000
    // samples, a word at 0, a mark at 400 and a word at 400, added in that order, get 400, 0 and
    // 600.
    words[i].count = words[i].mark ? 0 : end - words[i].offset;
  }
}

// ---- worker side ----

void UtteranceChannel::run() {
  // The lock is held except during synthesis, so callers can poll, stop or flush while a piece is
  // being made.
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    cv.wait(lock, [&] { return closing.load() || (!pending.empty() && !stopped); });
    // Tested before taking a piece, so text still pending at close is dropped.
    if (closing) return;
    Piece piece = std::move(pending.front());
    pending.pop_front();
    busy = true;
    busyGeneration = piece.generation;
    workGeneration = piece.generation;
    workVoice = piece.voice;
    lock.unlock();
    if (piece.voice->settings.backend == Backend::Scripted)
      utterance::scriptedSynthesize(piece.text, *this);
    else
      utterance::espeakSynthesize(piece.text, *this);
    lock.lock();
    busy = false;
    // Wakes a poller that was waiting only because this piece might still bring a phrase.
    cv.notify_all();
  }
}

// True once the channel closes or a flush has outdated the piece in hand: text queued at
// generation 4 is abandoned when channelFlush makes it 5.
bool UtteranceChannel::aborted() const {
  return closing.load() || generation.load() != workGeneration;
}

bool UtteranceChannel::emit(std::unique_ptr<UtterancePhrase> phrase) {
  std::unique_lock<std::mutex> lock(m);
  // Holds the worker back while the channel is stopped or eight phrases are waiting. On abort the
  // unique_ptr frees the phrase; otherwise the queue takes ownership.
  cv.wait(lock, [&] { return aborted() || (!stopped && queue.size() < kMaxQueued); });
  if (aborted()) return false;
  phrase->channel = this;
  queue.push_back(phrase.release());
  cv.notify_all();
  return true;
}

// Blocks while the channel is stopped; false tells the caller to give up the piece.
bool UtteranceChannel::checkpoint() {
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return aborted() || !stopped; });
  return !aborted();
}

bool UtteranceChannel::sleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(m);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A flush or close ends the sleep early. A stop does not, and the time keeps running.
  cv.wait_until(lock, until, [&] { return aborted(); });
  return !aborted();
}

bool UtteranceChannel::waitGate(const std::string &gate) {
  std::unique_lock<std::mutex> lock(m);
  while (!aborted()) {
    if (utterance::scriptGateOpen(gate)) return true;
    // The gate is tested again every 2 ms, or sooner when the channel is notified.
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  return false;
}

SpeechParams UtteranceChannel::params() {
  std::lock_guard<std::mutex> lock(m);
  SpeechParams p;
  // The voice is the one queued with the text, so changing the channel's voice does not affect a
  // piece in progress. Rate, pitch and volume are the channel's current values, read together
  // under the lock.
  p.voice = workVoice->settings;
  p.rate = rate;
  p.pitchHz = pitchHz;
  p.volume = volume;
  return p;
}

// ---- C interface ----

extern "C" {

UtteranceChannel *channelOpen(const char *name) {
  auto *ch = new (std::nothrow) UtteranceChannel;
  if (!ch) return nullptr;
  ch->name = name ? name : "";
  try {
    // Starting a thread can throw; catching it here keeps exceptions from crossing the C
    // interface.
    ch->worker = std::thread([ch] { ch->run(); });
  } catch (...) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelOpen: cannot start the worker thread");
    delete ch;
    return nullptr;
  }
  return ch;
}

int channelSetPlaying(UtteranceChannel *channel, int flag) {
  if (!channel) return -1;
  if (flag != 0) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetPlaying: this engine has no audio output; the caller plays the phrases");
    return -1;
  }
  return 0;
}

void channelClose(UtteranceChannel *channel) {
  if (!channel) return;
  {
    std::lock_guard<std::mutex> lock(channel->m);
    channel->closing = true;
    channel->generation++;
    channel->cv.notify_all();
  }
  // Joined without the lock, because the worker needs it to notice closing and leave its loop.
  if (channel->worker.joinable()) channel->worker.join();
  {
    std::unique_lock<std::mutex> lock(channel->m);
    // A poller may still be inside the call and using the mutex, so nothing is freed until the
    // count is zero. Phrases handed out but not given back are deleted here too and must not be
    // used afterwards.
    channel->cv.wait(lock, [&] { return channel->pollers == 0; });
    for (UtterancePhrase *p : channel->queue) delete p;
    for (UtterancePhrase *p : channel->outstanding) delete p;
    channel->queue.clear();
    channel->outstanding.clear();
  }
  delete channel;
}

int channelUsePhraseQueue(UtteranceChannel *channel, int flag) {
  if (!channel || (flag != 0 && flag != 1)) return -1;
  std::lock_guard<std::mutex> lock(channel->m);
  channel->phraseQueue = flag == 1;
  return 0;
}

int channelSetInputText(UtteranceChannel *channel, const char *text, int flags) {
  if (!channel || !text) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetInputText: no channel or no text");
    return -1;
  }
  (void)flags;
  std::lock_guard<std::mutex> lock(channel->m);
  if (!channel->phraseQueue) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetInputText: channel %s does not use the phrase queue",
                   channel->name.c_str());
    return -1;
  }
  if (!channel->voice) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetInputText: channel %s has no voice", channel->name.c_str());
    return -1;
  }
  // New text opens the input again, so a channel can be reused after its queue was closed.
  channel->inputClosed = false;
  channel->pending.push_back({text, channel->voice, channel->generation.load()});
  channel->cv.notify_all();
  return 0;
}

void channelCloseInputTextQueue(UtteranceChannel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(channel->m);
  // Text already queued is still spoken; pollers get null only once everything has drained.
  channel->inputClosed = true;
  channel->cv.notify_all();
}

UtterancePhrase *channelPollPhraseQueueBlocking(UtteranceChannel *channel) {
  if (!channel) return nullptr;
  std::unique_lock<std::mutex> lock(channel->m);
  channel->pollers++;
  UtterancePhrase *result = nullptr;
  for (;;) {
    if (channel->closing) break;
    if (!channel->stopped && !channel->queue.empty()) {
      result = channel->queue.front();
      channel->queue.pop_front();
      channel->outstanding.insert(result);
      channel->cv.notify_all();  // room for the worker
      break;
    }
    // A busy worker counts only if its piece belongs to the current generation. After a flush it
    // may still be winding up old work whose phrases will be dropped, and waiting for it would be
    // pointless.
    bool more = !channel->inputClosed || !channel->pending.empty() || !channel->queue.empty() ||
                (channel->busy && channel->busyGeneration == channel->generation.load());
    if (!more) break;
    channel->cv.wait(lock);
  }
  channel->pollers--;
  channel->cv.notify_all();
  return result;
}

void channelStop(UtteranceChannel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(channel->m);
  // Nothing is discarded: pollers block, and the worker pauses at its next emit or checkpoint
  // until channelStart.
  channel->stopped = true;
  channel->cv.notify_all();
}

void channelStart(UtteranceChannel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(channel->m);
  channel->stopped = false;
  channel->cv.notify_all();
}

void channelFlush(UtteranceChannel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(channel->m);
  // Outdates the piece in progress. Phrases already handed out stay with the caller, and a stopped
  // channel remains stopped.
  channel->generation++;
  channel->pending.clear();
  for (UtterancePhrase *p : channel->queue) delete p;
  channel->queue.clear();
  channel->inputClosed = true;
  channel->cv.notify_all();
}

int32_t phraseGetSampleCount(const UtterancePhrase *phrase) {
  return phrase ? static_cast<int32_t>(phrase->samples.size()) : 0;
}

const int16_t *phraseGetSamples(const UtterancePhrase *phrase) {
  return phrase ? phrase->samples.data() : nullptr;
}

UtteranceWord *phraseGetFirstWord(const UtterancePhrase *phrase) {
  if (!phrase || phrase->words.empty()) return nullptr;
  return const_cast<UtteranceWord *>(&phrase->words.front());
}

UtteranceWord *phraseGetWordAtSampleOffset(const UtterancePhrase *phrase, int64_t offset) {
  if (!phrase) return nullptr;
  for (const UtteranceWord &w : phrase->words) {
    // A mark counts if it lies at or after the offset, a word if it ends after it. With a word
    // over 0 to 400, a mark at 400 and a word over 400 to 1000, offset 400 gives the mark and 401
    // the second word.
    bool hit = w.mark ? w.offset >= offset : w.offset + w.count > offset;
    if (hit) return const_cast<UtteranceWord *>(&w);
  }
  return nullptr;
}

UtteranceWord *wordNext(const UtteranceWord *word) {
  if (!word || word->index + 1 >= word->phrase->words.size()) return nullptr;
  return const_cast<UtteranceWord *>(&word->phrase->words[word->index + 1]);
}

char *wordIsMark(const UtteranceWord *word) {
  if (!word || !word->mark) return nullptr;
  return utterance::newCString(word->text);
}

int64_t wordGetSampleOffset(const UtteranceWord *word) { return word ? word->offset : 0; }

int64_t wordGetSampleCount(const UtteranceWord *word) { return word ? word->count : 0; }

// The text belongs to the phrase and is valid only until the phrase is deleted.
const char *wordGetText(const UtteranceWord *word) { return word ? word->text.c_str() : nullptr; }

void phraseMarkForDeletion(UtterancePhrase *phrase, int flag) {
  if (!phrase) return;
  if (flag != UTTERANCE_PHRASE_RECLAIM) {
    utterance::log(UTTERANCE_LOG_WARNING, "phraseMarkForDeletion: flag %d ignored; the phrase is kept", flag);
    return;
  }
  UtteranceChannel *ch = phrase->channel;
  if (ch) {
    std::lock_guard<std::mutex> lock(ch->m);
    // Only a phrase handed out by a poll is accepted, so one still in the queue is not deleted
    // behind the channel's back. A phrase without a channel skips this check and is deleted
    // directly.
    if (ch->outstanding.erase(phrase) == 0) {
      utterance::log(UTTERANCE_LOG_ERROR, "phraseMarkForDeletion: phrase %p was not handed out", (void *)phrase);
      return;
    }
  }
  delete phrase;
}

}  // extern "C"
