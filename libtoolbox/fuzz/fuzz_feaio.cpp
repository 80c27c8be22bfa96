// FEA reader: any input either is refused or reads back completely, and a file
// that was accepted is written again byte for byte (the writer only adds
// flag bit 1).
#include "allocsp.h"
#include "feaio.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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
    static MemFile in("fea_in"), out("fea_out");
    // The reader's refusal messages go to a discarded stream; the fuzzer's and
    // the sanitizer's reports keep the real standard error.
    static FILE *devnull = fopen("/dev/null", "w");
    if (devnull)
        stderr = devnull;
    in.set(data, size);

    FEAFILE *fea = openfea(in.path.c_str(), "r", nullptr);
    if (!fea)
        return 0;
    (void)feaTypeName(fea);
    (void)feaHasEnergyTerm(fea);
    float **rows = reinterpret_cast<float **>(
        alloc2d(static_cast<uint64_t>(fea->nfr), static_cast<uint64_t>(fea->ncoe), 4));
    if (!rows)
        __builtin_trap();
    int64_t want = int64_t{fea->nfr} * fea->ncoe * 4;
    if (readfeaALL(fea, rows) != want)
        __builtin_trap();
    FEAFILE h = *fea;
    closefea(fea);

    // Frame by frame gives the same values.
    fea = openfea(in.path.c_str(), "r", nullptr);
    if (!fea)
        __builtin_trap();
    std::vector<float> frame(fea->nfr > 0 ? static_cast<size_t>(fea->ncoe) : 1);
    for (int32_t i = 0; i < fea->nfr; i++)
        if (readfea(fea, frame.data()) != int64_t{fea->ncoe} * 4 ||
            memcmp(frame.data(), rows[i], static_cast<size_t>(fea->ncoe) * 4) != 0)
            __builtin_trap();
    closefea(fea);

    // Written again from the header as stored in the file (before normalisation).
    FEAFILE *w = openfea(out.path.c_str(), "w", nullptr);
    if (!w)
        __builtin_trap();
    memcpy(&w->type, data + 8, 2);
    memcpy(&w->flags, data + 10, 2);
    w->nfr = h.nfr;
    w->ncoe = h.ncoe;
    w->win = h.win;
    w->step = h.step;
    w->srate = h.srate;
    if (writefeaALL(w, rows) != (want ? want : 0))
        __builtin_trap();
    closefea(w);
    std::vector<uint8_t> expect(data, data + size);
    expect[10] |= 2;
    if (out.get() != expect)
        __builtin_trap();
    free2d(reinterpret_cast<void **>(rows));
    return 0;
}
