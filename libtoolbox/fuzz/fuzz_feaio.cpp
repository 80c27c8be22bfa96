// FEA reader: any input either is refused or reads back completely, and a file
// that was accepted is written again byte for byte (the writer only adds
// flag bit 1).
#include "allocsp.h"
#include "feaio.h"
#include "memfile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemFile in("fea_in"), out("fea_out");
    silenceStderr();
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
