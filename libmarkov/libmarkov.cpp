#include "libmarkov.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Costs, floors and error channels
// ---------------------------------------------------------------------------

extern "C" {

QUORVEL_API double floorprob = 1e-96;
QUORVEL_API double floorprobLL = 221.0482;
QUORVEL_API int64_t nFloor = 0;

}

namespace {

constexpr size_t kErrBufSize = 1024;
char errBuf[kErrBufSize];
size_t errRunningLen = 0;  // grows by message length + 2 per message kept

int lastErrCode = 0;
char lastErrStr[256];

}  // namespace

// p > floorprob: -ln p, else the floor cost.
extern "C" double p2ll(double p)
{
    return p > floorprob ? -std::log(p) : floorprobLL;
}

// exp(-c)
extern "C" double ll2p(double c)
{
    return std::exp(-c);
}

extern "C" double floorll(void)
{
    nFloor++;
    return floorprobLL;
}

extern "C" void InitFloorProb(float f)
{
    if (f != 0.0f) {
        floorprob = f;
        floorprobLL = static_cast<float>(-std::log(static_cast<double>(f)));
    } else {
        floorprob = 0.0;
        floorprobLL = static_cast<float>(221.0482);
    }
}

// ln w - n ln sqrt(2 pi) - 0.5 sum_{i<n} ln var[i][m]
extern "C" double calcIndepll(double **var, int n, int m, double w)
{
    const double lnSqrt2Pi = std::log(2.5066282746310002);
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s += std::log(var[i][m]);
    return std::log(w) - n * lnSqrt2Pi - 0.5 * s;
}

extern "C" void hmmerr(const char *message)
{
    if (!message)
        return;
    size_t n = std::strlen(message);
    if (errRunningLen + n + 2 >= kErrBufSize)
        return;
    // The running length never falls below the text length, so this fits.
    size_t used = std::strlen(errBuf);
    std::memcpy(errBuf + used, message, n);
    errBuf[used + n] = '\n';
    errBuf[used + n + 1] = '\0';
    errRunningLen += n + 2;
}

extern "C" char *gethmmerr(void)
{
    char *copy = strdup(errBuf);
    errBuf[0] = '\0';
    errRunningLen = 0;
    return copy;
}

extern "C" int hmstateLastErrCode(void)
{
    return lastErrCode;
}

extern "C" const char *hmstateLastErrStr(void)
{
    return lastErrStr;
}

void hmstateSetLastErr(int code, const char *text)
{
    if (code >= 0)
        lastErrCode = code;
    if (!text)
        text = "";
    std::strncpy(lastErrStr, text, sizeof lastErrStr - 1);
    lastErrStr[sizeof lastErrStr - 1] = '\0';
}
