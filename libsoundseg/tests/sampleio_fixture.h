// Fixtures of the sample I/O tests: hand-built PCM wave files and unique
// temporary names.
#ifndef SAMPLEIO_FIXTURE_H
#define SAMPLEIO_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "libsoundseg.h"

namespace sio {

using Bytes = std::vector<uint8_t>;

// A path under TEST_TMP_DIR unique to the running test and process.
inline std::string tmp_path(const std::string &tag, const std::string &ext = ".wav")
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(TEST_TMP_DIR) + "/sio_" + info->test_suite_name() + "_" + info->name() + "_" + tag +
           "_" + std::to_string(getpid()) + ext;
}

inline void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A canonical 44-byte-header PCM file holding `data` (already little-endian).
inline Bytes wav_bytes(unsigned nchan, uint32_t rate, unsigned bits, const Bytes &data)
{
    unsigned bytes = (bits + 7) / 8;
    Bytes b;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(b, static_cast<uint32_t>(36 + data.size() + (data.size() & 1)));
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, 1);
    put16(b, nchan);
    put32(b, rate);
    put32(b, rate * nchan * bytes);
    put16(b, nchan * bytes);
    put16(b, bits);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
    return b;
}

inline Bytes le16_samples(const std::vector<int16_t> &s)
{
    Bytes b;
    for (int16_t v : s)
        put16(b, static_cast<uint16_t>(v));
    return b;
}

inline void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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

// Opens with a description block, failing the test on a refusal.
inline wfp *open(const std::string &name, const char *mode, wdb *db = nullptr)
{
    wdb local{};
    if (!db) {
        local.format = PC_FORMAT;
        local.ftype = WAV_RIFF;
        local.bits = 16;
        local.srate = 16000;
        local.nchan = 1;
        db = &local;
    }
    wfp *w = opnwav(name.c_str(), mode, db);
    EXPECT_NE(w, nullptr) << name << " mode " << mode << " status " << db->status;
    return w;
}

inline wdb new_block(int nchan, int format = PC_FORMAT, int bits = 16, int segfmt = 0)
{
    wdb d{};
    d.format = static_cast<int16_t>(format);
    d.ftype = WAV_RIFF;
    d.bits = static_cast<int16_t>(bits);
    d.srate = 16000;
    d.nchan = static_cast<int16_t>(nchan);
    d.segfmt = static_cast<int16_t>(segfmt);
    d.aux_float = 1.0f;
    return d;
}

}  // namespace sio

#endif
