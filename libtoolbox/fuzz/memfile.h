// An in-memory file with a path, for the fuzz targets: set() replaces its
// contents, get() returns them.
#ifndef LIBTOOLBOX_FUZZ_MEMFILE_H
#define LIBTOOLBOX_FUZZ_MEMFILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct MemFile {
    int fd;
    std::string path;
    explicit MemFile(const char *name) : fd(memfd_create(name, 0)), path("/proc/self/fd/" + std::to_string(fd)) {}
    ~MemFile() { close(fd); }
    void set(const uint8_t *data, size_t size)
    {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
            __builtin_trap();
    }
    std::vector<uint8_t> get() const
    {
        std::vector<uint8_t> b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        if (pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))
            __builtin_trap();
        return b;
    }
};

// Sends the readers' refusal messages to a discarded stream; the fuzzer's and
// the sanitizer's reports keep the real standard error.
inline void silenceStderr()
{
    static FILE *devnull = fopen("/dev/null", "w");
    if (devnull)
        stderr = devnull;
}

#endif
