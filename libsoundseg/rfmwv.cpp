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
int convert_samples(unsigned char *b, int64_t n, const SampleForm &src, const SampleForm &dst)
{
    if (src.bits < 1 || src.bits > 32 || dst.bits < 1 || dst.bits > 32 || src.bytes != bytes_needed(src.bits) ||
        dst.bytes != bytes_needed(dst.bits))
        return -1;
    uint32_t soff = fmt_offset_binary(src.fmt) ? UINT32_C(1) << (src.bits - 1) : 0;
    int64_t doff = fmt_offset_binary(dst.fmt) ? INT64_C(1) << (dst.bits - 1) : 0;
    int lshift = 32 - src.bits, rshift = 32 - dst.bits;
    const int sb = src.bytes, db = dst.bytes;
    auto convert = [&](int64_t i) {
        uint32_t u = (get_sample(b + i * sb, sb) - soff) << lshift;
        int32_t v = static_cast<int32_t>(u) >> rshift;
        put_sample(b + i * db, db, static_cast<uint32_t>(v + doff));
    };
    if (db > sb)
        for (int64_t i = n - 1; i >= 0; --i)  // growing: last sample first
            convert(i);
    else
        for (int64_t i = 0; i < n; ++i)
            convert(i);
    return 0;
}

uint32_t sample_at(const unsigned char *b, int64_t i, int bytes)
{
    return get_sample(b + i * bytes, bytes);
}

extern "C" int rfmwv(wfp *wf, int records, int direction)
{
    if (!wf) {
        wav_error(2, "rfmwv", "invalid pointer");
        return -1;
    }
    SampleForm file{wf->ffmt, wf->fbits, wf->fbytes}, active{wf->afmt, wf->abits, wf->abytes};
    if (direction != 0 && direction != 1) {
        wav_error(2, "rfmwv", "Invalid direction flag.");
        return -1;
    }
    const SampleForm &src = direction == 0 ? file : active;
    const SampleForm &dst = direction == 0 ? active : file;
    if (records <= 0)
        return 0;
    int64_t n = static_cast<int64_t>(records) * wf->nchan;
    if (src.fmt == dst.fmt && src.bits == dst.bits)
        return static_cast<int>(n * dst.bytes);
    if (n * (src.bytes > dst.bytes ? src.bytes : dst.bytes) > WAV_BUFSIZE) {
        wav_error(2, "rfmwv", "Too many records for the buffer");
        return -1;
    }
    if (convert_samples(wf->buf, n, src, dst) < 0) {
        wav_error(2, "rfmwv", "Unsupported sample width");
        return -1;
    }
    return static_cast<int>(n * dst.bytes);
}
