// Fixtures of the sample I/O tests: hand-built PCM wave files and unique
// temporary names.
#ifndef SAMPLEIO_FIXTURE_H
#define SAMPLEIO_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "libsoundseg.h"
#include "riff_fixture.h"

namespace sio {

using fx::Bytes;
using fx::read_file;
using fx::write_file;

// A path under TEST_TMP_DIR unique to the running test and process.
inline std::string tmp_path(const std::string &tag, const std::string &ext = ".wav")
{
    return fx::tmp("sio_" + tag) + ext;
}

// A canonical 44-byte-header PCM file holding `data` (already little-endian).
inline Bytes wav_bytes(unsigned nchan, uint32_t rate, unsigned bits, const Bytes &data)
{
    return fx::riff({fx::chunk("fmt ", fx::fmt(1, nchan, rate, bits)), fx::chunk("data", data)});
}

inline Bytes le16_samples(const std::vector<int16_t> &s)
{
    return fx::pcm16(s);
}

// A 16-bit PCM file of the given interleaved samples.
inline std::string pcm_file(const std::string &tag, unsigned nchan, const std::vector<int16_t> &s,
                            uint32_t rate = 16000)
{
    std::string p = tmp_path(tag);
    write_file(p, wav_bytes(nchan, rate, 16, le16_samples(s)));
    return p;
}

inline std::vector<int16_t> ramp(size_t n, int mul = 7)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(static_cast<int>(i * mul) - 16000);
    return v;
}

inline wdb new_block(int nchan, int format = PC_FORMAT, int bits = 16, int segfmt = 0)
{
    return fx::block(format, bits, 16000, nchan, WAV_RIFF, segfmt);
}

// Opens with a description block, failing the test on a refusal.
inline wfp *open(const std::string &name, const char *mode, wdb *db = nullptr)
{
    wdb local = new_block(1);
    if (!db)
        db = &local;
    wfp *w = opnwav(name.c_str(), mode, db);
    EXPECT_NE(w, nullptr) << name << " mode " << mode << " status " << db->status;
    return w;
}

}  // namespace sio

#endif
