// HTK reader: any input either is refused or is read completely, and a file
// that was accepted is written again byte for byte.
#include "allocsp.h"
#include "htkio.h"
#include "memfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemFile in("htk_in"), out("htk_out");
    silenceStderr();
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
