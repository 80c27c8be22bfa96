/* Audio: stream formats and buffer lists, a small audio graph with one node
 * (a device output pulled by the device, or a format converter pulled by a
 * client), the output devices, and the audio-file writer.
 *
 * Status results: 0 = success, otherwise one of the kQPAudioErr codes. */
#ifndef QP_AUDIO_H
#define QP_AUDIO_H

#include <stdint.h>
#include <stdio.h>
#include <stdbool.h>
#include "qp_value.h"

QUORVEL_BEGIN_DECLS

#define QP_FOURCC(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* ---- status codes ---- */
enum {
  kQPAudioErrParam = -50,            /* bad argument */
  kQPAudioErrNoNode = -10860,        /* graph has no such node / no node yet */
  kQPAudioErrNotOpen = -10861,       /* graph not opened */
  kQPAudioErrNotInitialized = -10862,/* graph not initialised (start of a converter graph) */
  kQPAudioErrFormat = -10863,        /* stream format not supported */
  kQPAudioErrProperty = -10864,      /* unknown property, scope or element */
  kQPAudioErrDevice = -10865,        /* no such device, or the device failed to open */
  kQPAudioErrState = -10866,         /* call not allowed in the graph's current state */
  kQPAudioErrFile = -10867           /* file cannot be created or written */
};

/* ---- stream formats (40 bytes) ---- */
typedef struct QPAudioStreamFormat {
  double sampleRate;          /* frames per second */
  uint32_t formatID;          /* kQPAudioFormatLinearPCM */
  uint32_t formatFlags;       /* kQPAudioFormatFlag... */
  uint32_t bytesPerPacket;
  uint32_t framesPerPacket;
  uint32_t bytesPerFrame;
  uint32_t channelsPerFrame;
  uint32_t bitsPerChannel;
  uint32_t reserved;
} QPAudioStreamFormat;

#define kQPAudioFormatLinearPCM QP_FOURCC('l', 'p', 'c', 'm')
enum {
  kQPAudioFormatFlagIsFloat = 1u << 0,
  kQPAudioFormatFlagIsBigEndian = 1u << 1,
  kQPAudioFormatFlagIsSignedInteger = 1u << 2,
  kQPAudioFormatFlagIsPacked = 1u << 3,
  kQPAudioFormatFlagIsNonInterleaved = 1u << 5
};

/* ---- buffer lists ---- */
typedef struct QPAudioBuffer {
  uint32_t numberChannels;    /* interleaved channels in data */
  uint32_t dataByteSize;      /* bytes in data */
  void *data;
} QPAudioBuffer;

/* A list of numberBuffers buffers (one per channel for non-interleaved data).
 * Allocate room for more than one buffer with QP_AUDIO_BUFFER_LIST_SIZE(n). */
typedef struct QPAudioBufferList {
  uint32_t numberBuffers;
  QPAudioBuffer buffers[1];
} QPAudioBufferList;
#define QP_AUDIO_BUFFER_LIST_SIZE(n) \
  (sizeof(QPAudioBufferList) + ((n) > 1 ? (n) - 1 : 0) * sizeof(QPAudioBuffer))

typedef struct QPAudioTimeStamp {
  double sampleTime;          /* frames rendered by this node before this call */
  uint64_t hostTime;          /* steady clock, nanoseconds */
} QPAudioTimeStamp;

/* Render callback: fill ioData with frames frames of the node's input format.
 * Returns 0 or a status. On a device output it runs on the device's audio
 * thread; on a converter node on the thread that calls QPAudioUnitRender. */
typedef int32_t (*QPAudioRenderCallback)(void *refCon, uint32_t *ioActionFlags,
                                         const QPAudioTimeStamp *inTimeStamp,
                                         uint32_t inBusNumber, uint32_t inNumberFrames,
                                         QPAudioBufferList *ioData);

/* ---- graphs, nodes, units ---- */
typedef struct QPAudioGraph QPAudioGraph;
typedef struct QPAudioUnit QPAudioUnit;
typedef int32_t QPAudioNode;

typedef struct QPAudioComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
} QPAudioComponentDescription;

#define kQPAudioUnitType_Output QP_FOURCC('a', 'u', 'o', 'u')
#define kQPAudioUnitType_FormatConverter QP_FOURCC('a', 'u', 'f', 'c')
#define kQPAudioUnitSubType_DefaultOutput QP_FOURCC('d', 'e', 'f', ' ')
#define kQPAudioUnitSubType_DeviceOutput QP_FOURCC('a', 'h', 'a', 'l')
#define kQPAudioUnitSubType_Converter QP_FOURCC('c', 'o', 'n', 'v')
#define kQPAudioUnitManufacturer QP_FOURCC('a', 'p', 'p', 'l')

enum {
  kQPAudioUnitScope_Global = 0,
  kQPAudioUnitScope_Input = 1,
  kQPAudioUnitScope_Output = 2
};
enum {
  kQPAudioUnitProperty_StreamFormat = 8,     /* QPAudioStreamFormat, input or output scope, element 0 */
  kQPAudioUnitProperty_CurrentDevice = 2000, /* uint32_t device identifier, global scope (device output only) */
  kQPAudioUnitProperty_ChannelMap = 2002     /* int32_t[n]: output channel i carries input channel map[i] (-1 = silence), output scope (converter only) */
};

/* New empty graph in *outGraph. */
QUORVEL_API int32_t QPAudioGraphCreate(QPAudioGraph **outGraph);
/* Adds the graph's one node (output 'def '/'ahal' or converter 'conv'); a second node is refused. */
QUORVEL_API int32_t QPAudioGraphAddNode(QPAudioGraph *g, const QPAudioComponentDescription *desc,
                                        QPAudioNode *outNode);
/* Gives input bus 0 of the node its render callback and reference value. */
QUORVEL_API int32_t QPAudioGraphSetNodeInputCallback(QPAudioGraph *g, QPAudioNode node,
                                                     uint32_t bus, QPAudioRenderCallback proc,
                                                     void *refCon);
/* Opens the graph: makes the node's unit (formats default to 16 000 Hz float mono). */
QUORVEL_API int32_t QPAudioGraphOpen(QPAudioGraph *g);
/* Fetches the node's description and/or unit (either out pointer may be null); the graph must be open. */
QUORVEL_API int32_t QPAudioGraphNodeInfo(QPAudioGraph *g, QPAudioNode node,
                                         QPAudioComponentDescription *outDesc,
                                         QPAudioUnit **outUnit);
/* Initialises the graph: a device output opens its device (the current device,
 * or the default output). A converter needs no initialisation but accepts it. */
QUORVEL_API int32_t QPAudioGraphInitialize(QPAudioGraph *g);
/* Starts pulling: the device's audio thread calls the render callback until
 * QPAudioGraphStop. Starting a running graph does nothing. A converter graph
 * is never started (its client pulls): kQPAudioErrNotInitialized. */
QUORVEL_API int32_t QPAudioGraphStart(QPAudioGraph *g);
/* Stops pulling and waits until a running render callback has returned (so it
 * must not be called while holding a lock the callback takes). Called from the
 * audio thread itself it only asks the thread to stop and does not wait.
 * Stopping a stopped graph does nothing. */
QUORVEL_API int32_t QPAudioGraphStop(QPAudioGraph *g);
/* True while the graph is started. */
QUORVEL_API bool QPAudioGraphIsRunning(const QPAudioGraph *g);
/* Stops and frees the graph with its unit. */
QUORVEL_API int32_t QPAudioGraphDispose(QPAudioGraph *g);
/* Prints a description of the graph (node, formats, state) to f (stderr when null). */
QUORVEL_API void QPAudioGraphShow(const QPAudioGraph *g, FILE *f);

/* Sets a unit property (see kQPAudioUnitProperty_...). */
QUORVEL_API int32_t QPAudioUnitSetProperty(QPAudioUnit *u, uint32_t property, uint32_t scope,
                                           uint32_t element, const void *data, uint32_t size);
/* Reads a unit property into data; *ioSize gives its room and receives the size written. */
QUORVEL_API int32_t QPAudioUnitGetProperty(QPAudioUnit *u, uint32_t property, uint32_t scope,
                                           uint32_t element, void *data, uint32_t *ioSize);
/* Pulls frames frames through a converter unit: calls its render callback for
 * frames frames of its input format and writes them in its output format (same
 * sample rate; channels per the channel map) into ioData, whose buffers must
 * hold frames frames each. kQPAudioErrState for a device output. */
QUORVEL_API int32_t QPAudioUnitRender(QPAudioUnit *u, uint32_t frames, QPAudioBufferList *ioData);

/* ---- devices ---- */
/* Environment variable choosing the live back end: "null" (no sound card
 * needed: a device that pulls at real-time pace on its own thread and drops
 * the audio) or "portaudio". Unset: PortAudio when it finds a default output
 * device, else the null device. Read once, at the first device use. */
#define QP_AUDIO_ENV "QUORVEL_AUDIO"
/* Frames per render call of the null device (256 = 16 ms at 16 000 Hz). */
#define QP_NULL_DEVICE_FRAMES 256

/* True when the null device is the live back end of this process. */
QUORVEL_API bool QPAudioUsesNullDevice(void);
/* Number of output devices; identifiers run from 1 to the count (0 = default output). */
QUORVEL_API uint32_t QPAudioDeviceCount(void);
/* New string naming device id (1 .. count); null for an unknown identifier. */
QUORVEL_API QPValue *QPAudioDeviceCopyName(uint32_t id);

/* ---- audio-file writer ---- */
typedef struct QPAudioWriter QPAudioWriter;   /* writer with client-format conversion */
typedef struct QPAudioFileID QPAudioFileID;   /* the writer's underlying file */

#define kQPAudioFileAIFFType QP_FOURCC('A', 'I', 'F', 'F')
#define kQPAudioFileWAVEType QP_FOURCC('W', 'A', 'V', 'E')
enum { kQPAudioFileFlags_EraseFile = 1 };
#define kQPAudioWriterProperty_AudioFile QP_FOURCC('a', 'f', 'i', 'l')         /* QPAudioFileID* (8 bytes), get only */
#define kQPAudioWriterProperty_ClientDataFormat QP_FOURCC('c', 'f', 'm', 't')  /* QPAudioStreamFormat (40 bytes) */
#define kQPAudioWriterProperty_FileDataFormat QP_FOURCC('f', 'f', 'm', 't')    /* QPAudioStreamFormat, get only */
#define kQPAudioFileProperty_DeferSizeUpdates QP_FOURCC('d', 's', 'z', 'u')    /* uint32_t: 0 = header updated at every write */

/* Creates an audio file at a file URL: type AIFF or WAVE, file format linear
 * PCM 16-bit signed integer (big-endian for AIFF), any rate, 1 or 2 channels.
 * flags kQPAudioFileFlags_EraseFile replaces an existing file, otherwise an
 * existing file is an error. The client format starts equal to the file format. */
QUORVEL_API int32_t QPAudioWriterCreateWithURL(const QPValue *url, uint32_t fileType,
                                               const QPAudioStreamFormat *fileFormat,
                                               uint32_t flags, QPAudioWriter **outWriter);
/* Reads a writer property (see kQPAudioWriterProperty_...); *ioSize is the room in data. */
QUORVEL_API int32_t QPAudioWriterGetProperty(QPAudioWriter *w, uint32_t property,
                                             uint32_t *ioSize, void *data);
/* Sets a writer property: the client format (linear PCM float 32 or signed
 * 16-bit, packed, native byte order, the file's channel count, any rate; the
 * writer resamples to the file's rate). */
QUORVEL_API int32_t QPAudioWriterSetProperty(QPAudioWriter *w, uint32_t property,
                                             uint32_t size, const void *data);
/* Writes frames frames of client-format samples from ioData (one buffer,
 * or one per channel when non-interleaved). */
QUORVEL_API int32_t QPAudioWriterWrite(QPAudioWriter *w, uint32_t frames,
                                       const QPAudioBufferList *ioData);
/* Flushes the resampler, completes the header, closes and frees the writer. */
QUORVEL_API int32_t QPAudioWriterDispose(QPAudioWriter *w);
/* Brings the file's header up to date with the frames written so far. */
QUORVEL_API int32_t QPAudioFileOptimize(QPAudioFileID *f);
/* Sets a property of the underlying file (kQPAudioFileProperty_DeferSizeUpdates). */
QUORVEL_API int32_t QPAudioFileSetProperty(QPAudioFileID *f, uint32_t property, uint32_t size,
                                           const void *data);

QUORVEL_END_DECLS

#endif
