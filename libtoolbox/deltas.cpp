// Regression deltas.
#include "deltas.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Fits a slope around each frame. A null t means unit spacing, a negative t[0] makes t[1] the
// constant spacing, and otherwise t holds one time per frame.
extern "C" void calcDelta(int nfr, const float *x, float *y, const float *t, int theta)
{
    bool perFrame = t && t[0] >= 0;
    float dt = 1;
    if (t && t[0] < 0)
        dt = t[1];
    for (int i = 0; i < nfr; i++) {
        float num = 0, den = 0;
        for (int j = 1; j <= theta; j++) {
            // Neighbours past either end are clamped to the edge frame, and den uses the clamped
            // span too. For x = 0, 1, 2 and theta 1, frame 0 gives (1 - 0) / 1 = 1, still the true
            // slope.
            int k = i - j < 0 ? 0 : i - j;
            int l = i + j > nfr - 1 ? nfr - 1 : i + j;
            if (perFrame) {
                // Neighbours whose times run the wrong way are pulled towards frame i, where both
                // loops stop at the latest.
                while (t[k] > t[i])
                    k++;
                while (t[l] < t[i])
                    l--;
            }
            float fj = static_cast<float>(j);
            num += fj * (x[l] - x[k]);
            if (perFrame)
                den += fj * (t[l] - t[k]);
            else
                den += fj * (static_cast<float>(l - k) * dt);
        }
        // Reached when no neighbour spans any time, as with one frame or theta below 1. It ends
        // the whole process.
        if (den == 0) {
            fprintf(stderr,
                    "libtoolbox/deltas/calcDelta: division by 0 error (den=%f, nfr=%d, frame # %d, "
                    "theta=%d)\n",
                    den, nfr, i, theta);
            exit(1);
        }
        y[i] = num / den;
        if (std::isnan(y[i])) {
            fprintf(stderr, "libtoolbox/deltas/calcDelta: y[%d]=nan (den=%f, nfr=%d, theta=%d)\n", i,
                    den, nfr, theta);
            exit(1);
        }
    }
}
