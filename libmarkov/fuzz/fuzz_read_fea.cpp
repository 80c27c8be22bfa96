// read_fea on arbitrary bytes. The first input byte picks the stream count; the rest
// is the file. Derivatives are asked for only when the file holds values calcDelta
// accepts (it ends the process on a zero denominator or a NaN, by design).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libmarkov.h"

namespace {

// Whether every value is moderate and, for pitch-synchronous frames, the frame
// times are not negative and strictly increase, so that derivatives can be computed.
bool derivativesSafe(const uint8_t *d, size_t n)
{
    if (n < 24)
        return false;
    int32_t nfr, ncoe;
    float step;
    memcpy(&nfr, d, 4);
    memcpy(&ncoe, d + 4, 4);
    memcpy(&step, d + 16, 4);
    if (nfr < 2 || ncoe < 1 || !(step == 0.0f || (step >= 1e-3f && step <= 1e6f)))
        return false;
    size_t count = (n - 24) / 4;
    if (static_cast<uint64_t>(nfr) * static_cast<uint64_t>(ncoe) > count)
        return false;
    float prev = -INFINITY;
    for (size_t i = 0; i < static_cast<size_t>(nfr) * ncoe; i++) {
        float v;
        memcpy(&v, d + 24 + 4 * i, 4);
        if (!(std::fabs(v) < 1e6f))
            return false;
        if (step == 0.0f && i % ncoe == 0) {
            // A negative first time reads as a fixed-step marker to calcDelta.
            if (!(v >= 0.0f && v > prev + 1e-3f))
                return false;
            prev = v;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const std::string path = "/tmp/fuzz_read_fea_" + std::to_string(getpid()) + ".fea";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    int nstream = 1 + data[0] % 3;
    if (nstream > 1 && !derivativesSafe(data + 1, size - 1))
        nstream = 1;
    fflush(stderr);
    HMMFEATURES *fea = read_fea(path.c_str(), nstream, 1 + data[0] / 3 % 3);
    if (fea) {
        // Touch every value read.
        volatile float sink = 0;
        for (int k = 0; k < fea->nStream; k++)
            for (int i = 0; i < fea->nfr; i++)
                for (int c = 0; c < fea->dstream[k].ncoe; c++)
                    sink = sink + static_cast<float **>(fea->dstream[k].data)[i][c];
        freeHMMFEATURES(fea);
    }
    return 0;
}
