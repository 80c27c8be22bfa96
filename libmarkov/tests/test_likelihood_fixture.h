// Small in-memory model sets and feature records for the likelihood, feature and
// EM tests. The fixture owns every array it makes and releases it itself.
#ifndef TEST_LIKELIHOOD_FIXTURE_H
#define TEST_LIKELIHOOD_FIXTURE_H

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "allocsp.h"
#include "libmarkov.h"

namespace fixture {

// Indexed as [row][col] through a table of row pointers, so it is released with free2d and not
// with free.
inline double **newMatrix(int rows, int cols)
{
    return reinterpret_cast<double **>(alloc2d(rows, cols, sizeof(double)));
}

inline float **newFrames(int rows, int cols)
{
    return reinterpret_cast<float **>(alloc2d(rows, cols, sizeof(float)));
}

// One state's statistics for one stream: continuous or fbpairs (means, variances,
// weights, constants) or discrete (a cost per level in mn[level][0]).
inline CSTAT makeCstat(int type, int ncoe, int nmix)
{
    // Zeroed first, so var and lconst stay null for a discrete stream, which has neither.
    CSTAT c{};
    c.ncoe = ncoe;
    c.nuse = ncoe;
    // A discrete stream has one column whatever nmix says, and ncoe is then its number of levels.
    c.nmix = type == STREAM_DISCRETE ? 1 : nmix;
    c.mn = newMatrix(ncoe, c.nmix);
    c.wt = static_cast<double *>(calloc(c.nmix, sizeof(double)));
    if (type != STREAM_DISCRETE) {
        c.var = newMatrix(ncoe, c.nmix);
        c.lconst = static_cast<double *>(calloc(c.nmix, sizeof(double)));
        // Unit variances give refreshConstants defined input before a test sets its own.
        for (int k = 0; k < ncoe; k++)
            for (int m = 0; m < c.nmix; m++)
                c.var[k][m] = 1.0;
    }
    // Equal weights that sum to 1: four mixtures get 0.25 each. The constants are still zero here,
    // so a caller that needs them runs refreshConstants next.
    for (int m = 0; m < c.nmix; m++)
        c.wt[m] = 1.0 / c.nmix;
    return c;
}

inline void freeCstat(CSTAT &c)
{
    free2d(reinterpret_cast<void **>(c.mn));
    free2d(reinterpret_cast<void **>(c.var));
    free(c.wt);
    free(c.lconst);
    // Clears the freed pointers, so no stale address can be reached through c.
    c = CSTAT{};
}

// Recomputes every constant of a continuous or fbpairs CSTAT.
inline void refreshConstants(CSTAT &c)
{
    // Run this again after changing var or wt, since lconst is derived from both. A discrete CSTAT
    // must not come here: its var and lconst are null.
    for (int m = 0; m < c.nmix; m++)
        c.lconst[m] = calcIndepll(c.var, c.nuse, m, c.wt[m]);
}

// For a discrete stream ncoe counts levels and nmix is ignored.
struct StreamShape {
    int type;
    int ncoe;
    int nmix;
};

// A model set of given streams and models; every emitting state gets statistics
// (and, with withFrames, a frame store of the given capacity per stream).
class TestSet {
public:
    explicit TestSet(std::vector<StreamShape> shapes) : shapes_(std::move(shapes))
    {
        // Sized once and not resized later, because the set keeps a raw pointer to the first
        // element.
        streams_.resize(shapes_.size());
        for (size_t k = 0; k < shapes_.size(); k++) {
            HMMSTREAM &s = streams_[k];
            s.id = static_cast<int>(k);
            s.type = shapes_[k].type;
            // The remainder keeps the name to three characters at most; stream 100 is called "s0"
            // again.
            snprintf(s.name, sizeof s.name, "s%d", static_cast<int>(k % 100));
            s.ncoe = s.partNcoe = shapes_[k].ncoe;
            s.nuse = s.partNuse = shapes_[k].ncoe;
            s.win = 25.0f;
            s.step = 10.0f;
            const int n = shapes_[k].ncoe;
            // Each array has its own heap block, so the raw pointers in the stream stay valid when
            // floats_ grows.
            floats_.emplace_back(new float[n]);
            s.max = floats_.back().get();
            floats_.emplace_back(new float[n]);
            s.min = floats_.back().get();
            floats_.emplace_back(new float[n]);
            s.weights = floats_.back().get();
            for (int c = 0; c < n; c++) {
                // Inverted limits: the first value compared with them replaces both.
                s.max[c] = -FLT_MAX;
                s.min[c] = FLT_MAX;
                s.weights[c] = 1.0f / n;
            }
            if (s.type == STREAM_DISCRETE) {
                // The strings must be complete before their data pointers are taken below. Growth
                // of the outer vector moves the inner ones without moving their strings, so the
                // pointers hold.
                names_.emplace_back(n);
                for (int c = 0; c < n; c++)
                    names_.back()[c] = "L" + std::to_string(c);
                nameTables_.emplace_back(n);
                for (int c = 0; c < n; c++)
                    nameTables_.back()[c] = names_.back()[c].data();
                s.names = nameTables_.back().data();
            } else {
                // The stream's own statistics have one mixture whatever the shape asks for, and
                // their lconst stays zero.
                s.cstat = makeCstat(STREAM_CONTINUOUS, n, 1);
            }
        }
        set_.nStream = set_.nStreamRec = static_cast<short>(shapes_.size());
        set_.stream = streams_.data();
        set_.scalefact = 1.0f;
        // Up to 64 models can be added without moving the array; beyond that, a HMMMODEL pointer
        // taken earlier is no longer valid.
        models_.reserve(64);
    }

    ~TestSet()
    {
        // Entry and exit states have null stat, and frames is null when no capacity was given, so
        // both are tested before indexing by stream.
        for (auto &st : states_) {
            for (size_t k = 0; k < shapes_.size(); k++) {
                if (st->stat)
                    freeCstat(st->stat[k]);
                if (st->frames)
                    free2d(reinterpret_cast<void **>(st->frames[k].data));
            }
            delete[] st->stat;
            delete[] st->frames;
        }
        for (auto &s : streams_)
            if (s.type != STREAM_DISCRETE)
                freeCstat(s.cstat);
    }

    // A copy would hold pointers into the first set's vectors and release the same arrays a second
    // time.
    TestSet(const TestSet &) = delete;
    TestSet &operator=(const TestSet &) = delete;

    // Adds a model of nState states (entry and exit included); returns its index.
    int addModel(const std::string &name, int nState, int frameCapacity = 0)
    {
        // Held by pointer because a short string keeps its characters inside the object, which
        // would move when the vector grows.
        modelNames_.emplace_back(new std::string(name));
        stateTables_.emplace_back(nState);
        HMMMODEL m{};
        m.name = modelNames_.back()->data();
        m.nState = static_cast<short>(nState);
        m.state = stateTables_.back().data();
        const int mi = static_cast<int>(models_.size());
        for (int j = 0; j < nState; j++) {
            states_.emplace_back(new HMSTATE{});
            HMSTATE *st = states_.back().get();
            st->modelIndex = mi;
            st->mid = j;
            // mid restarts in each model while id runs on through the whole set: after a first
            // model of 5 states, state 1 of the second has mid 1 and id 6.
            st->id = static_cast<int>(states_.size()) - 1;
            st->dursd = 1.0f;
            // The first and last states emit nothing and keep null stat and frames; a model of 3
            // states has one emitting state.
            if (j > 0 && j < nState - 1) {
                st->stat = new CSTAT[shapes_.size()];
                for (size_t k = 0; k < shapes_.size(); k++) {
                    st->stat[k] = makeCstat(shapes_[k].type, shapes_[k].ncoe, shapes_[k].nmix);
                    if (shapes_[k].type != STREAM_DISCRETE)
                        refreshConstants(st->stat[k]);
                }
                if (frameCapacity > 0) {
                    st->frames = new FRAMESTORE[shapes_.size()];
                    for (size_t k = 0; k < shapes_.size(); k++) {
                        FRAMESTORE &fs = st->frames[k];
                        fs.count = 0;
                        fs.ncoe = shapes_[k].ncoe;
                        fs.capacity = frameCapacity;
                        fs.data = newFrames(frameCapacity, shapes_[k].ncoe);
                    }
                }
            }
            m.state[j] = st;
        }
        // The push may move the array, so the set's pointer and count are refreshed after each
        // one.
        models_.push_back(m);
        set_.model = models_.data();
        set_.nModel = static_cast<short>(models_.size());
        return mi;
    }

    HMMSET *set() { return &set_; }
    HMSTATE *state(int model, int j) { return models_[model].state[j]; }

private:
    std::vector<StreamShape> shapes_;
    HMMSET set_{};
    std::vector<HMMSTREAM> streams_;
    std::vector<HMMMODEL> models_;
    std::vector<std::unique_ptr<std::string>> modelNames_;
    std::vector<std::vector<HMSTATE *>> stateTables_;
    std::vector<std::unique_ptr<HMSTATE>> states_;
    std::vector<std::unique_ptr<float[]>> floats_;
    std::vector<std::vector<std::string>> names_;
    std::vector<std::vector<char *>> nameTables_;
};

// Lets a test that returns early from a failed ASSERT still release its record.
struct FeaturesDeleter {
    void operator()(HMMFEATURES *f) const { freeHMMFEATURES(f); }
};
using Features = std::unique_ptr<HMMFEATURES, FeaturesDeleter>;

// Turns stream k of a record from allocHMMFEATURES into a discrete stream of labels.
inline short *makeDiscrete(HMMFEATURES *fea, int k)
{
    HMMFEASTREAM &s = fea->dstream[k];
    // The old row table has to go before data is overwritten, as this is the pointer used to free
    // it.
    free2d(static_cast<void **>(s.data));
    s.type = STREAM_DISCRETE;
    s.ncoe = 1;
    // One label per frame in a flat array, with room for at least one so that a record without
    // frames still asks for a non-zero size. The record holds the pointer, and rows() no longer
    // fits this stream.
    auto *labels = static_cast<short *>(calloc(fea->nfr > 0 ? fea->nfr : 1, sizeof(short)));
    s.data = labels;
    return labels;
}

inline float **rows(HMMFEATURES *fea, int k)
{
    return static_cast<float **>(fea->dstream[k].data);
}

}  // namespace fixture

#endif
