#include "sampleio_internal.h"

#include <bit>

namespace {

// Samples in the buffer are in host byte order (the readers reverse them on
// big-endian hosts before converting).
inline uint32_t get_sample(const unsigned char *p, int bytes)
{
    uint32_t v = 0;
    if constexpr (std::endian::native == std::endian::little)
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | p[i];
    else
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | p[i];
    return v;
}

inline void put_sample(unsigned char *p, int bytes, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        for (int i = 0; i < bytes; ++i, v >>= 8)
            p[i] = static_cast<unsigned char>(v);
    else
        for (int i = bytes - 1; i >= 0; --i, v >>= 8)
            p[i] = static_cast<unsigned char>(v);
}

}  // namespace

// dest = ((src - src offset) << (32 - src bits), as int32, >> (32 - dest
// bits)) + dest offset; for widths up to 16 bits this is the 16-bit rule
// ((src - off) << (16 - sb)) as int16 >> (16 - db), extended to 32 bits.
// Shifts are done on unsigned values.
extern "C" int rfmwv(wfp *wf, int records, int direction)
{
    if (!wf) {
        wav_error(2, "rfmwv", "invalid pointer");
        return -1;
    }
    int sfmt, sbits, sbytes, dfmt, dbits, dbytes;
    if (direction == 0) {
        sfmt = wf->ffmt, sbits = wf->fbits, sbytes = wf->fbytes;
        dfmt = wf->afmt, dbits = wf->abits, dbytes = wf->abytes;
    } else if (direction == 1) {
        sfmt = wf->afmt, sbits = wf->abits, sbytes = wf->abytes;
        dfmt = wf->ffmt, dbits = wf->fbits, dbytes = wf->fbytes;
    } else {
        wav_error(2, "rfmwv", "Invalid direction flag.");
        return -1;
    }
    if (records <= 0)
        return 0;
    int64_t n = static_cast<int64_t>(records) * wf->nchan;
    if (sfmt == dfmt && sbits == dbits)
        return static_cast<int>(n * dbytes);

    if (sbits < 1 || sbits > 32 || dbits < 1 || dbits > 32 || sbytes != bytes_needed(sbits) ||
        dbytes != bytes_needed(dbits)) {
        wav_error(2, "rfmwv", "Unsupported sample width");
        return -1;
    }
    if (n * (sbytes > dbytes ? sbytes : dbytes) > WAV_BUFSIZE) {
        wav_error(2, "rfmwv", "Too many records for the buffer");
        return -1;
    }
    uint32_t soff = fmt_offset_binary(sfmt) ? UINT32_C(1) << (sbits - 1) : 0;
    int64_t doff = fmt_offset_binary(dfmt) ? INT64_C(1) << (dbits - 1) : 0;
    int lshift = 32 - sbits, rshift = 32 - dbits;
    unsigned char *b = wf->buf;
    auto convert = [&](int64_t i) {
        uint32_t u = (get_sample(b + i * sbytes, sbytes) - soff) << lshift;
        int32_t v = static_cast<int32_t>(u) >> rshift;
        put_sample(b + i * dbytes, dbytes, static_cast<uint32_t>(v + doff));
    };
    if (dbytes > sbytes)
        for (int64_t i = n - 1; i >= 0; --i)  // growing: last sample first
            convert(i);
    else
        for (int64_t i = 0; i < n; ++i)
            convert(i);
    return static_cast<int>(n * dbytes);
}
