// HTK reader: any input either is refused or is read completely, and a file
// that was accepted is written again byte for byte.
#include "allocsp.h"
#include "htkio.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemFile in("htk_in"), out("htk_out");
    // The reader's refusal messages go to a discarded stream; the fuzzer's and
    // the sanitizer's reports keep the real standard error.
    static FILE *devnull = fopen("/dev/null", "w");
    if (devnull)
        stderr = devnull;
    in.set(data, size);

    HTKDATA *r = readHTK(in.path.c_str());
    if (!r)
        return 0;
    if (r->nSamples < 0 || r->sampSize <= 0 ||
        12 + int64_t{r->nSamples} * r->sampSize != static_cast<int64_t>(size))
        __builtin_trap();
    if (writeHTK(out.path.c_str(), r) != static_cast<int64_t>(size))
        __builtin_trap();
    if (out.get() != std::vector<uint8_t>(data, data + size))
        __builtin_trap();
    free2d(reinterpret_cast<void **>(r->data));
    free(r);
    return 0;
}
