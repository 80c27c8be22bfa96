// Audio-file writer: libsndfile writes the file, libsoxr converts the client's
// sample rate to the file's.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include "qp_internal.h"

// Turns client PCM into a 16-bit AIFF or WAVE file. QPAudioWriterWrite gathers the caller's
// samples as interleaved floats, push passes them straight to emit or through the resampler first,
// and emit hands them to libsndfile. Setting the client format changes how later writes are read
// and replaces the resampler. QPAudioWriterDispose has to come last, since it drains the
// resampler, closes the file and frees the writer. A QPAudioFileID is just a pointer back to the
// writer that contains it, so it must not be used after that.
struct QPAudioFileID {
  QPAudioWriter *writer;
};

// Stores its own address in id, so a copied or moved writer would carry an id that points at the
// old object. It is created with new and passed by pointer.
struct QPAudioWriter {
  SNDFILE *sf = nullptr;
  QPAudioStreamFormat file{};
  QPAudioStreamFormat client{};
  soxr_t soxr = nullptr;            // null when the rates are equal
  QPAudioFileID id{this};
  std::vector<float> in, out;       // interleaved client samples, resampled samples
  // Stays set once a write has failed, so QPAudioWriterDispose can still report it.
  bool failed = false;

  // Counts are in frames, not floats: 160 stereo frames are 320 floats. A short count from
  // libsndfile is an error. The early return covers rounds in which the resampler produced
  // nothing.
  int32_t emit(const float *samples, size_t frames) {
    if (!frames) return 0;
    sf_count_t n = sf_writef_float(sf, samples, static_cast<sf_count_t>(frames));
    if (n != static_cast<sf_count_t>(frames)) {
      failed = true;
      return kQPAudioErrFile;
    }
    return 0;
  }

  // Runs frames client frames (or the resampler's tail when samples is null) into the file.
  int32_t push(const float *samples, size_t frames) {
    if (!soxr) return emit(samples, frames);
    const unsigned ch = file.channelsPerFrame;
    const double ratio = file.sampleRate / client.sampleRate;
    // For 160 frames from 16000 to 22050 Hz the ratio is 1.378125, giving 220.5, rounded up to
    // 221, plus 256 = 477 frames. The extra 256 also gives the tail call, where frames is 0,
    // somewhere to write; with no room odone would be 0 and the loop would end with the tail lost.
    size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256;
    out.resize(room * ch);
    size_t offset = 0;
    for (;;) {
      size_t idone = 0, odone = 0;
      // A null input tells soxr that the stream has ended, so it gives out what it still holds;
      // both callers that do this delete the resampler afterwards. With input, soxr may take fewer
      // frames than offered, and offset resumes from there.
      soxr_error_t e = soxr_process(soxr, samples ? samples + offset * ch : nullptr,
                                    samples ? frames - offset : 0, &idone, out.data(), room, &odone);
      if (e) {
        failed = true;
        return kQPAudioErrFile;
      }
      if (int32_t r = emit(out.data(), odone)) return r;
      offset += idone;
      // Input: go on until every frame is taken. Tail: until the resampler is empty.
      if (samples ? offset >= frames : odone == 0) break;
    }
    return 0;
  }

  // Drains the old resampler before deleting it, or the last frames written in the previous format
  // would be lost. The client rate has already changed by then, but push uses it only to size its
  // buffer, and with 0 frames that is 256 at any rate. An error in the drain is not returned here
  // but remains in failed.
  int32_t rebuildResampler() {
    if (soxr) {
      push(nullptr, 0);
      soxr_delete(soxr);
      soxr = nullptr;
    }
    if (client.sampleRate == file.sampleRate) return 0;
    soxr_error_t e = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr = soxr_create(client.sampleRate, file.sampleRate, file.channelsPerFrame, &e, &io, &q, nullptr);
    return (e || !soxr) ? kQPAudioErrFormat : 0;
  }
};

namespace {

bool nonInterleaved(const QPAudioStreamFormat &f) {
  return (f.formatFlags & kQPAudioFormatFlagIsNonInterleaved) != 0;
}

bool validFileFormat(uint32_t type, const QPAudioStreamFormat &f) {
  if (f.formatID != kQPAudioFormatLinearPCM || f.bitsPerChannel != 16) return false;
  if (f.formatFlags & kQPAudioFormatFlagIsFloat) return false;
  if (!(f.formatFlags & kQPAudioFormatFlagIsSignedInteger)) return false;
  bool big = (f.formatFlags & kQPAudioFormatFlagIsBigEndian) != 0;
  if ((type == kQPAudioFileAIFFType) != big) return false;  // AIFF is big-endian, WAVE little
  if (f.channelsPerFrame < 1 || f.channelsPerFrame > 2) return false;
  // Written as a negated range so that NaN is refused too. The rate must be whole because
  // libsndfile takes it as an int; client rates may be fractional, as soxr takes doubles.
  if (!(f.sampleRate >= 1 && f.sampleRate <= 384000) || f.sampleRate != std::floor(f.sampleRate))
    return false;
  return f.framesPerPacket == 1 && f.bytesPerFrame == 2 * f.channelsPerFrame &&
         f.bytesPerPacket == f.bytesPerFrame;
}

bool validClientFormat(const QPAudioStreamFormat &client, const QPAudioStreamFormat &file) {
  if (client.formatID != kQPAudioFormatLinearPCM) return false;
  if (client.formatFlags & kQPAudioFormatFlagIsBigEndian) return false;
  if (client.channelsPerFrame != file.channelsPerFrame || client.framesPerPacket != 1) return false;
  if (!(client.sampleRate >= 1 && client.sampleRate <= 384000)) return false;
  bool isFloat = (client.formatFlags & kQPAudioFormatFlagIsFloat) != 0;
  if (isFloat ? client.bitsPerChannel != 32 : client.bitsPerChannel != 16) return false;
  if (!isFloat && !(client.formatFlags & kQPAudioFormatFlagIsSignedInteger)) return false;
  uint32_t sample = client.bitsPerChannel / 8;
  // Without interleaving, a frame covers one channel's buffer: stereo float is 4 bytes per frame,
  // against 8 when interleaved.
  uint32_t frame = nonInterleaved(client) ? sample : sample * client.channelsPerFrame;
  return client.bytesPerFrame == frame && client.bytesPerPacket == frame;
}

}  // namespace

int32_t QPAudioWriterCreateWithURL(const QPValue *url, uint32_t fileType,
                                   const QPAudioStreamFormat *fileFormat, uint32_t flags,
                                   QPAudioWriter **outWriter) {
  if (outWriter) *outWriter = nullptr;
  const char *path = QPURLGetPath(url);
  if (!path || !fileFormat || !outWriter) return kQPAudioErrParam;
  if (fileType != kQPAudioFileAIFFType && fileType != kQPAudioFileWAVEType) return kQPAudioErrFormat;
  if (!validFileFormat(fileType, *fileFormat)) return kQPAudioErrFormat;
  struct stat st;
  // Without the erase flag an existing path is refused here, because opening with SFM_WRITE would
  // truncate it.
  if (!(flags & kQPAudioFileFlags_EraseFile) && ::stat(path, &st) == 0) return kQPAudioErrFile;
  SF_INFO info{};
  info.samplerate = static_cast<int>(fileFormat->sampleRate);
  info.channels = static_cast<int>(fileFormat->channelsPerFrame);
  info.format = fileType == kQPAudioFileAIFFType ? (SF_FORMAT_AIFF | SF_FORMAT_PCM_16)
                                                 : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
  if (!sf) return kQPAudioErrFile;
  // Float samples beyond full scale, which resampling can produce from loud input, are then held
  // at the 16-bit limits instead of wrapping round.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  auto *w = new QPAudioWriter;
  w->sf = sf;
  w->file = *fileFormat;
  // The client starts with the file's layout in native byte order.
  w->client = *fileFormat;
  w->client.formatFlags &= ~static_cast<uint32_t>(kQPAudioFormatFlagIsBigEndian);
  *outWriter = w;
  return 0;
}

int32_t QPAudioWriterGetProperty(QPAudioWriter *w, uint32_t property, uint32_t *ioSize, void *data) {
  if (!w || !ioSize || !data) return kQPAudioErrParam;
  switch (property) {
    case kQPAudioWriterProperty_AudioFile: {
      if (*ioSize < sizeof(QPAudioFileID *)) return kQPAudioErrParam;
      QPAudioFileID *id = &w->id;
      std::memcpy(data, &id, sizeof id);
      *ioSize = sizeof id;
      return 0;
    }
    case kQPAudioWriterProperty_ClientDataFormat:
    case kQPAudioWriterProperty_FileDataFormat: {
      if (*ioSize < sizeof(QPAudioStreamFormat)) return kQPAudioErrParam;
      const QPAudioStreamFormat &f =
          property == kQPAudioWriterProperty_ClientDataFormat ? w->client : w->file;
      std::memcpy(data, &f, sizeof f);
      *ioSize = sizeof f;
      return 0;
    }
    default:
      return kQPAudioErrProperty;
  }
}

int32_t QPAudioWriterSetProperty(QPAudioWriter *w, uint32_t property, uint32_t size, const void *data) {
  if (!w || !data) return kQPAudioErrParam;
  if (property != kQPAudioWriterProperty_ClientDataFormat) return kQPAudioErrProperty;
  if (size != sizeof(QPAudioStreamFormat)) return kQPAudioErrParam;
  QPAudioStreamFormat f;
  std::memcpy(&f, data, sizeof f);
  // Checked before anything is stored, so a refused format leaves the current one and its
  // resampler in use.
  if (!validClientFormat(f, w->file)) return kQPAudioErrFormat;
  w->client = f;
  return w->rebuildResampler();
}

int32_t QPAudioWriterWrite(QPAudioWriter *w, uint32_t frames, const QPAudioBufferList *io) {
  if (!w || !io) return kQPAudioErrParam;
  if (frames == 0) return 0;
  const QPAudioStreamFormat &c = w->client;
  const uint32_t ch = c.channelsPerFrame;
  const bool ni = nonInterleaved(c);
  const bool isFloat = (c.formatFlags & kQPAudioFormatFlagIsFloat) != 0;
  const uint32_t sample = c.bitsPerChannel / 8;
  const uint32_t nbuf = ni ? ch : 1;
  if (io->numberBuffers < nbuf) return kQPAudioErrParam;
  // Bytes needed in each buffer: 160 frames of 16-bit stereo take 640 interleaved, or 320 per
  // channel. Computed in 64 bits because a large frame count would overflow 32.
  const uint64_t need = static_cast<uint64_t>(frames) * sample * (ni ? 1 : ch);
  for (uint32_t b = 0; b < nbuf; ++b)
    if (!io->buffers[b].data || io->buffers[b].dataByteSize < need) return kQPAudioErrParam;
  w->in.resize(static_cast<size_t>(frames) * ch);
  for (uint32_t k = 0; k < ch; ++k) {
    const void *src = io->buffers[ni ? k : 0].data;
    for (uint32_t i = 0; i < frames; ++i) {
      // Frame 3 of channel 1 in stereo is sample 7 of the single interleaved buffer, or sample 3
      // of the second separate one; both end up at in[7].
      size_t at = ni ? i : static_cast<size_t>(i) * ch + k;
      float v;
      if (isFloat) {
        std::memcpy(&v, static_cast<const char *>(src) + at * 4, 4);
      } else {
        int16_t s;
        std::memcpy(&s, static_cast<const char *>(src) + at * 2, 2);
        v = static_cast<float>(s) / 32768.0f;
      }
      w->in[static_cast<size_t>(i) * ch + k] = v;
    }
  }
  return w->push(w->in.data(), frames);
}

// The tail must be pushed before sf_close, as it still writes to the file. The first error found
// is the one returned, and the writer is freed even then.
int32_t QPAudioWriterDispose(QPAudioWriter *w) {
  if (!w) return kQPAudioErrParam;
  int32_t r = 0;
  if (w->soxr) {
    r = w->push(nullptr, 0);
    soxr_delete(w->soxr);
  }
  if (sf_close(w->sf) != 0 && r == 0) r = kQPAudioErrFile;
  if (w->failed && r == 0) r = kQPAudioErrFile;
  delete w;
  return r;
}

int32_t QPAudioFileOptimize(QPAudioFileID *f) {
  if (!f || !f->writer) return kQPAudioErrParam;
  sf_command(f->writer->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  sf_write_sync(f->writer->sf);
  return 0;
}

int32_t QPAudioFileSetProperty(QPAudioFileID *f, uint32_t property, uint32_t size, const void *data) {
  if (!f || !f->writer || !data) return kQPAudioErrParam;
  if (property != kQPAudioFileProperty_DeferSizeUpdates) return kQPAudioErrProperty;
  if (size != 4) return kQPAudioErrParam;
  uint32_t v;
  std::memcpy(&v, data, 4);
  // The property's sense is reversed here: 0 means do not defer, so it turns automatic header
  // updates on.
  sf_command(f->writer->sf, SFC_SET_UPDATE_HEADER_AUTO, nullptr, v == 0 ? SF_TRUE : SF_FALSE);
  return 0;
}
