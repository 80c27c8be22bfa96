// Release of the arrays that statistics and stream records own; shared by the
// set's release and the CHM reader (which is also compiled on its own into a
// fuzz target).
#ifndef LIBMARKOV_RELEASE_H
#define LIBMARKOV_RELEASE_H

#include "allocsp.h"
#include "hmmset.h"

#include <cstdlib>

// Frees the matrices and arrays of c and leaves the pointers null.
inline void releaseCstat(CSTAT &c)
{
    free2d(reinterpret_cast<void **>(c.mn));
    free2d(reinterpret_cast<void **>(c.var));
    free(c.wt);
    free(c.lconst);
    c.mn = c.var = nullptr;
    c.wt = c.lconst = nullptr;
}

// Frees the level names, extremes, weights and global statistics of s and
// leaves the pointers null.
inline void releaseStreamArrays(HMMSTREAM &s)
{
    if (s.names) {
        for (int j = 0; j < s.ncoe; j++)
            free(s.names[j]);
        free(s.names);
    }
    free(s.max);
    free(s.min);
    free(s.weights);
    releaseCstat(s.cstat);
    s.names = nullptr;
    s.max = s.min = s.weights = nullptr;
}

#endif
