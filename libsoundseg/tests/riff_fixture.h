// Small builders for RIFF WAVE fixtures and temporary file names used by the
// open, RIFF, chunk and peer tests.
#ifndef RIFF_FIXTURE_H
#define RIFF_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "soundseg.h"

namespace fx {

using Bytes = std::vector<uint8_t>;

// Low byte first, with bits above 16 dropped: 0x1234 is appended as 0x34, 0x12.
inline void le16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void le32(Bytes &b, uint32_t v)
{
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 does not fit an int. Bytes at to at + 3 must exist, as nothing checks the range.
inline uint32_t get32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint16_t get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

inline void text(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}

// One chunk: identifier, data, and the size written in its header (default: data size).
inline Bytes chunk(const std::string &id, const Bytes &data, int64_t size = -1)
{
    Bytes b;
    text(b, id.substr(0, 4));
    // A given size is written as it stands, so a header can disagree with its data on purpose.
    le32(b, static_cast<uint32_t>(size < 0 ? data.size() : static_cast<uint64_t>(size)));
    b.insert(b.end(), data.begin(), data.end());
    // RIFF chunks start at even offsets; the pad byte is not counted in the size. Five data bytes
    // give size 5 and a chunk of 14 bytes.
    if (data.size() & 1)
        b.push_back(0);
    return b;
}

// The 16-byte body of a "fmt " chunk. Sample widths are rounded up to whole bytes, so 12 bits take
// (12 + 7) / 8 = 2; two such channels at 8000 Hz give a block size of 4 and a byte rate of 32000.
inline Bytes fmt(unsigned tag, unsigned nchan, uint32_t rate, unsigned bits)
{
    Bytes b;
    unsigned bytes = (bits + 7) / 8;
    le16(b, tag);
    le16(b, nchan);
    le32(b, rate);
    le32(b, rate * nchan * bytes);
    le16(b, nchan * bytes);
    le16(b, bits);
    return b;
}

inline Bytes pcm16(const std::vector<int16_t> &s)
{
    Bytes b;
    for (int16_t v : s)
        le16(b, static_cast<uint16_t>(v));
    return b;
}

// A RIFF WAVE file around the given chunks (RIFF size from the content unless given).
inline Bytes riff(const std::vector<Bytes> &chunks, int64_t riff_size = -1)
{
    Bytes body;
    text(body, "WAVE");
    for (const Bytes &c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    text(b, "RIFF");
    // The size leaves out the 8 bytes of "RIFF" and the size itself: a file with a 16-byte "fmt "
    // body and empty data is 44 bytes long and stores 36.
    le32(b, static_cast<uint32_t>(riff_size < 0 ? body.size() : static_cast<uint64_t>(riff_size)));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// "seg " record: name (up to 7 characters), start, length, flags.
inline Bytes seg_rec(const std::string &name, int32_t start, int32_t length, uint8_t flags = 0)
{
    Bytes b;
    le32(b, 0);
    Bytes n(8, 0);
    // Shorter names are padded with zeros; one of 8 characters or more fills the field and leaves
    // no terminating zero.
    for (size_t i = 0; i < name.size() && i < 8; ++i)
        n[i] = static_cast<uint8_t>(name[i]);
    b.insert(b.end(), n.begin(), n.end());
    le32(b, static_cast<uint32_t>(start));
    le32(b, static_cast<uint32_t>(length));
    for (int i = 0; i < 4; ++i)
        b.push_back(flags);
    return b;
}

// A 32-bit count followed by 16 zero-padded bytes per tier name, so two tiers take 36 bytes.
inline Bytes segt_table(const std::vector<std::string> &tiers)
{
    Bytes b;
    le32(b, static_cast<uint32_t>(tiers.size()));
    for (const auto &t : tiers) {
        Bytes n(16, 0);
        for (size_t i = 0; i < t.size() && i < 16; ++i)
            n[i] = static_cast<uint8_t>(t[i]);
        b.insert(b.end(), n.begin(), n.end());
    }
    return b;
}

// A fixed 48-byte record: 4 bytes of zero, a 32-byte name, start, length, and 16-bit tier and
// flags. It stores a length, not an end position.
inline Bytes segt_rec(const std::string &name, int32_t start, int32_t length, unsigned tier,
                      unsigned flags = 0)
{
    Bytes b;
    le32(b, 0);
    Bytes n(32, 0);
    for (size_t i = 0; i < name.size() && i < 32; ++i)
        n[i] = static_cast<uint8_t>(name[i]);
    b.insert(b.end(), n.begin(), n.end());
    le32(b, static_cast<uint32_t>(start));
    le32(b, static_cast<uint32_t>(length));
    le16(b, tier);
    le16(b, flags);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A description block for creating a file.
inline wdb block(int format, int bits, uint16_t rate, int nchan, int ftype = WAV_RIFF, int segfmt = 0)
{
    wdb d{};
    d.format = static_cast<int16_t>(format);
    d.ftype = static_cast<int16_t>(ftype);
    d.bits = static_cast<int16_t>(bits);
    // Rates above 32767 turn negative in the signed field, so readers must cast back to uint16_t.
    d.srate = static_cast<int16_t>(rate);
    d.nchan = static_cast<int16_t>(nchan);
    d.segfmt = static_cast<int16_t>(segfmt);
    d.aux_float = 1.0f;
    return d;
}

// Unique path under the test directory: <test name>_<pid>_<tag>.
inline std::string tmp(const std::string &tag)
{
    // There is a current test only while one is running, so this must be called from within a
    // test.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    return std::string(TEST_TMP_DIR) + "/" + name + "_" + std::to_string(::getpid()) + "_" + tag;
}

inline void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace fx

#endif
