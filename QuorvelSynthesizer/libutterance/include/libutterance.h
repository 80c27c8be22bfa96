/* libutterance: text-to-speech engine. Channels turn UTF-8 text (with
   <mark name="N"/> elements) into phrases of 16 000 Hz signed 16-bit mono
   samples, each with a list of words and marks at sample offsets.
   Back ends: espeak-ng (real speech) and a scripted back end for tests.
   Every handle is opaque. Calls on one channel may come from two threads (one
   polling, one setting); the engine guards its own state. */
#ifndef LIBUTTERANCE_H
#define LIBUTTERANCE_H

#include <stdint.h>
#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

typedef struct UtteranceLogger UtteranceLogger;
typedef struct UtteranceChannel UtteranceChannel;
typedef struct UtteranceVoice UtteranceVoice;
typedef struct UtterancePhrase UtterancePhrase;
typedef struct UtteranceWord UtteranceWord;

/* Log levels (the syslog priorities). */
#define UTTERANCE_LOG_ERROR 3
#define UTTERANCE_LOG_WARNING 4
#define UTTERANCE_LOG_INFO 6
#define UTTERANCE_LOG_DEBUG 7

/* Flag of phraseMarkForDeletion: the engine reclaims the phrase. */
#define UTTERANCE_PHRASE_RECLAIM 16

/* ---- Logging. The engine writes its diagnostics to the global logger, or to
   standard error when none is installed. Loggers belong to their creator. ---- */

/* The installed global logger, or null when none is installed. */
QUORVEL_API UtteranceLogger *loggerGetGlobal(void);
/* A new logger writing to the system log under the identity ident (copied);
   null on allocation failure. */
QUORVEL_API UtteranceLogger *loggerNewSyslog(const char *ident);
/* A new logger writing "libutterance: <message>" lines to standard error. */
QUORVEL_API UtteranceLogger *loggerNewStderr(void);
/* A new logger handing each message (level, text without newline) to fn(ctx, ...).
   fn may be called from any thread, one call at a time. Null when fn is null. */
QUORVEL_API UtteranceLogger *loggerNewCallback(void (*fn)(void *ctx, int level, const char *message),
                                               void *ctx);
/* Installs logger (may be null) as the global logger; not taken over by the engine.
   Once this returns, no thread writes to the previous logger any more. */
QUORVEL_API void loggerSetGlobal(UtteranceLogger *logger);
/* Frees a logger made by a loggerNew... call; it must not be installed. */
QUORVEL_API void loggerFree(UtteranceLogger *logger);
/* Writes one printf-formatted message to logger (null: the global logger). */
QUORVEL_API void loggerLog(UtteranceLogger *logger, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Channels ---- */

/* A new channel named name (a label for the logs, copied; null allowed);
   null on failure. Rate 0, volume 100 %, no voice. */
QUORVEL_API UtteranceChannel *channelOpen(const char *name);
/* flag 0: the caller takes the phrases (the only mode of this engine);
   non-zero is refused: 0 on success, -1 (logged) otherwise. */
QUORVEL_API int channelSetPlaying(UtteranceChannel *channel, int flag);
/* Stops the worker, frees every voice loaded on the channel, every phrase not yet
   handed back, and the channel. A poll blocked in another thread returns null first. */
QUORVEL_API void channelClose(UtteranceChannel *channel);

/* ---- Voices. A voice is described by the file "<dir>/<name>.voice" (see voiceLoad). ---- */

/* Sets the directory voiceLoad reads voice files from (copied). 0, or -1 for null. */
QUORVEL_API int channelSetVoicePath(UtteranceChannel *channel, const char *dir);
/* Loads voice name from "<voice path>/<name>.voice", a text file of "key=value"
   lines: backend=espeak-ng|scripted, voice=<espeak-ng voice name>, wpm=<nominal
   words per minute>, pitch=<nominal pitch in Hz>. The voice belongs to the channel
   (freed by channelClose). Null, with the reason logged, when the file, the back
   end or the espeak-ng voice is missing or a value is bad. */
QUORVEL_API UtteranceVoice *voiceLoad(UtteranceChannel *channel, const char *name);
/* Makes voice (loaded on this channel) the channel's voice for text set from now on;
   resets the pitch to the voice's nominal pitch. 0, or -1 (logged) for a null voice
   or one of another channel. */
QUORVEL_API int channelSetVoice(UtteranceChannel *channel, UtteranceVoice *voice);
/* The voice's base name as given to voiceLoad (owned by the voice), or null for a null voice. */
QUORVEL_API const char *voiceGetName(const UtteranceVoice *voice);

/* ---- Text input and phrase queue ---- */

/* flag 1: phrases go to the queue polled by channelPollPhraseQueueBlocking
   (required before text is set); 0 turns the queue off. 0, or -1 for a bad flag. */
QUORVEL_API int channelUsePhraseQueue(UtteranceChannel *channel, int flag);
/* Appends UTF-8 text to the channel's input and starts synthesising it (flags: 0).
   The text may hold <mark name="N"/> elements; every other '<' and '&' is spoken
   as text. 0, or -1 (logged) without a voice, without the phrase queue, or for null text. */
QUORVEL_API int channelSetInputText(UtteranceChannel *channel, const char *text, int flags);
/* No more text follows: once the input is synthesised, polls return null. */
QUORVEL_API void channelCloseInputTextQueue(UtteranceChannel *channel);
/* Waits for the next phrase and returns it (the caller hands it back with
   phraseMarkForDeletion). Null when no further phrase will come: the input was
   closed and is done, was flushed, no text was set, or the channel is closing.
   Blocks while the channel is stopped and text is pending. */
QUORVEL_API UtterancePhrase *channelPollPhraseQueueBlocking(UtteranceChannel *channel);
/* Suspends phrase production and delivery (polls wait) until channelStart. */
QUORVEL_API void channelStop(UtteranceChannel *channel);
/* Resumes what channelStop suspended. */
QUORVEL_API void channelStart(UtteranceChannel *channel);
/* Discards pending text and queued phrases and ends the input: a blocked or later
   poll returns null until new text is set. Leaves a stopped channel stopped. */
QUORVEL_API void channelFlush(UtteranceChannel *channel);

/* ---- Phrases and words ---- */

/* Number of samples in the phrase (0 or more). */
QUORVEL_API int32_t phraseGetSampleCount(const UtterancePhrase *phrase);
/* The phrase's samples: signed 16-bit mono, 16 000 per second; owned by the phrase. */
QUORVEL_API const int16_t *phraseGetSamples(const UtterancePhrase *phrase);
/* The first word of the phrase's word list, or null when it has none. */
QUORVEL_API UtteranceWord *phraseGetFirstWord(const UtterancePhrase *phrase);
/* The first item of the word list that covers or follows offset: a word whose span
   [start, end) has end > offset, or a mark at offset or later. Null when none is
   left (offset at or past the end of the last item). Offset -1 gives the first item.
   So the items from the answer for s up to, not including, the answer for e are
   exactly the marks at offsets s to e-1 and the words overlapping [s, e). */
QUORVEL_API UtteranceWord *phraseGetWordAtSampleOffset(const UtterancePhrase *phrase, int64_t offset);
/* The next item of the word list, or null at its end. */
QUORVEL_API UtteranceWord *wordNext(const UtteranceWord *word);
/* For a mark, a new string with its name (the caller frees it with free());
   null for a word. */
QUORVEL_API char *wordIsMark(const UtteranceWord *word);
/* First sample of the item; for a mark, the offset it stands at. */
QUORVEL_API int64_t wordGetSampleOffset(const UtteranceWord *word);
/* Samples the item spans (0 for a mark). Words tile the phrase: each ends where
   the next item starts, the last at the end of the phrase. */
QUORVEL_API int64_t wordGetSampleCount(const UtteranceWord *word);
/* The item's text (a word's spelling, a mark's name); owned by the phrase. */
QUORVEL_API const char *wordGetText(const UtteranceWord *word);
/* With flag UTTERANCE_PHRASE_RECLAIM (16) the engine frees the phrase, which must
   not be used afterwards; other flags are logged and ignored (channelClose frees it). */
QUORVEL_API void phraseMarkForDeletion(UtterancePhrase *phrase, int flag);

/* ---- Speech parameters (applied from the next clause on) ---- */

/* The voice's nominal words per minute (175 without a voice). */
QUORVEL_API float channelGetSpeakingRateWPM(UtteranceChannel *channel);
/* The relative rate r: speaking rate = nominal wpm x 2^(r/10). */
QUORVEL_API float channelGetSpeakingRate(UtteranceChannel *channel);
/* Sets r (see above). 0, or -1 for a value that is not finite; r is limited to
   -40 ... 40, and the resulting rate to what the back end can speak. */
QUORVEL_API int channelSetSpeakingRate(UtteranceChannel *channel, float r);
/* Base pitch in hertz. */
QUORVEL_API int32_t channelGetPitch(UtteranceChannel *channel);
/* Sets the base pitch in hertz, limited to 20 ... 2000. 0 on success. */
QUORVEL_API int channelSetPitch(UtteranceChannel *channel, int32_t hz);
/* Volume in percent. */
QUORVEL_API float channelGetVolume(UtteranceChannel *channel);
/* Sets the volume in percent, limited to 0 ... 100. 0 on success. */
QUORVEL_API int channelSetVolume(UtteranceChannel *channel, int32_t percent);

/* ---- Transcription ---- */

/* The phonemes of UTF-8 text in the engine's two-character symbols ("00" pause,
   e.g. "HXAXLLOU"), as spoken by channel's voice (espeak-ng "en" for a null channel
   or a channel without a voice), at most limit bytes (whole symbols; limit <= 0: no
   limit). A new string the caller frees with free(); null (logged) on failure. */
QUORVEL_API char *libutteranceTranscribe(const char *text, int32_t limit, UtteranceChannel *channel);

/* ---- Scripted back end ---- */

/* Opens the gate name: every poll waiting at a "{wait name}" directive goes on,
   and later ones pass at once. */
QUORVEL_API void utteranceScriptRelease(const char *name);

/* Library version as a new string; the caller frees it with free(). */
QUORVEL_API char *libutteranceGetVersion(void);

QUORVEL_END_DECLS

#endif
