/* FEA feature files: a 24-byte little-endian header (nfr, ncoe, type, flags,
   win, step, srate) followed by nfr frames of ncoe 32-bit floats. */
#ifndef LIBTOOLBOX_FEAIO_H
#define LIBTOOLBOX_FEAIO_H

#include <stdint.h>
#include <sys/types.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* Feature type codes (the type field; version-0 files use the low 4 bits). */
enum {
    FEA_LPC = 0, FEA_ZCP, FEA_LSP, FEA_RFL, FEA_PPS, FEA_AUD, FEA_MFC, FEA_SPE, FEA_OTH,
    FEA_ESP, FEA_POS, FEA_PSA, FEA_PIT, FEA_GAF, FEA_SRC, FEA_LAR, FEA_LFM, FEA_MAE, FEA_LAF
};

/* Number of named feature type codes (0 to FEA_NTYPES - 1). */
#define FEA_NTYPES 19

/* Energy term in the type of version-0 files. */
#define FEA_TYPE_ENERGY 0x10
/* Flag bits: energy term (version 1 and higher), set by every writer, version mask. */
#define FEA_FLAG_ENERGY 0x8000
#define FEA_FLAG_WRITTEN 0x0002
#define FEA_FLAG_VERSION 0x00ff

/* FEA file handle; the first seven fields are the file header, in file order. */
typedef struct {
    int32_t nfr;    /* number of frames */
    int32_t ncoe;   /* values per frame */
    int16_t type;   /* feature type code */
    uint16_t flags; /* low 8 bits: format version; 0x8000: energy term; 0x0002: written here */
    float win;      /* analysis window length in milliseconds */
    float step;     /* frame step in milliseconds; 0: pitch-synchronous (value 0 is the frame time) */
    float srate;    /* sampling rate in samples per millisecond */
    int fd;         /* open file descriptor */
    char mode;      /* the mode character given to openfea: 'w' writes, any other reads */
} FEAFILE;

/* Names of the type codes ("FEA_LPC" ...), indexed by code. */
QUORVEL_API extern const char *const FEA_NAMES[FEA_NTYPES];

/* 1 for the codes whose version-0 files always carry an energy term, else 0. */
QUORVEL_API extern const int lpcType[FEA_NTYPES];

/* The format version: the low 8 bits of flags (0 to 255). */
QUORVEL_API int feaGetVersion(const FEAFILE *fea);

/* The type's name, with "+Energy" when the frames carry an energy term; codes
   without a name give "FEA_UNKNOWN". Static buffer overwritten by every call. */
QUORVEL_API const char *feaTypeName(const FEAFILE *fea);

/* Nonzero when the frames carry an energy term (version 0: type bit 4, else flags bit 15). */
QUORVEL_API int feaHasEnergyTerm(const FEAFILE *fea);

/* flags & mask. */
QUORVEL_API uint16_t feaGetFlags(const FEAFILE *fea, uint16_t mask);

/* Ors bits into flags. */
QUORVEL_API void feaSetFlags(FEAFILE *fea, uint16_t bits);

/* Opens path. Mode "w" (first character 'w'): creates or truncates (0664); with a
   header, sets its FEA_FLAG_WRITTEN bit, writes it, and the handle copies it with
   nfr 0. Other modes: opens an existing file and reads its header (version-0
   types normalised); a short header or sizes that disagree with the file length
   are refused with a message. Returns a new handle (free with closefea) or null. */
QUORVEL_API FEAFILE *openfea(const char *path, const char *mode, FEAFILE *header);

/* Reads one frame of ncoe floats into frame; returns the bytes read (read() result). */
QUORVEL_API ssize_t readfea(FEAFILE *fea, float *frame);

/* Reads nfr x ncoe floats into the data block rows[0]; returns the bytes read. */
QUORVEL_API ssize_t readfeaALL(FEAFILE *fea, float **rows);

/* Adds one frame of ncoe floats and counts it in nfr; returns the bytes written. */
QUORVEL_API ssize_t writefea(FEAFILE *fea, const float *frame);

/* Rewrites the header from the handle (nfr set by the caller) and then writes
   nfr x ncoe floats from rows[0]; returns the result of the frame write (-1 on failure). */
QUORVEL_API ssize_t writefeaALL(FEAFILE *fea, float **rows);

/* Writes the frame count of a "w" handle into the header, closes the file and frees
   the handle (null is ignored). Returns 0. */
QUORVEL_API int closefea(FEAFILE *fea);

QUORVEL_END_DECLS

#endif
