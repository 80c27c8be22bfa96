// Log-domain sums of costs (negative natural logarithms of probabilities).
#include "likelihood.h"

#include <cfloat>
#include <cmath>

namespace {

inline bool validCost(double v)
{
    // Rejects +-DBL_MAX, +-infinity and NaN (NaN fails both comparisons).
    return v > -DBL_MAX && v < DBL_MAX;
}

}  // namespace

// -ln(sum_i exp(-v_i)) over the valid v_i, as b - log1p(sum_{k != a} exp(-(v_k - b)))
// with b the smallest valid cost (index a), so nothing underflows for large costs.
double sumProbLL(const double *values, int n)
{
    int nvalid = 0;
    int a = -1;
    double b = DBL_MAX;
    for (int i = 0; i < n; i++) {
        double v = values[i];
        if (!validCost(v))
            continue;
        nvalid++;
        if (a < 0 || v < b) {
            b = v;
            a = i;
        }
    }
    if (nvalid == 0)
        return DBL_MAX;
    if (nvalid == 1)
        return b;
    double s = 0.0;
    for (int k = 0; k < n; k++) {
        if (k == a || !validCost(values[k]))
            continue;
        s += std::exp(-(values[k] - b));
    }
    return b - std::log1p(s);
}

double addProbLL(double a, double b)
{
    const double v[2] = {a, b};
    return sumProbLL(v, 2);
}

// exp(b - a) computed as pow(exp((b - a) / p), p) with p = max(a, b); 0 when a is 0.
double llRatio(double a, double b)
{
    if (a == 0.0)
        return 0.0;
    double p = b > a ? b : a;
    return std::pow(std::exp((b - a) / p), p);
}
