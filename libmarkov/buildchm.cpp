// buildchm: writes a skeleton CHM file (streams and models, no state
// statistics) derived from an existing one to the standard output.
#include "libmarkov.h"
#include "allocsp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Derives a new model set from an existing one and prints it as text. main() loads the input,
// creates an output set with the same model names and state counts, and applies the options from
// left to right: stream options edit the input set, state counts go to the output set and skip
// probabilities to a separate array. Streams are copied and transition matrices built only after
// the last option, because both depend on the final values. The result goes to stdout, so messages
// go to stderr.
constexpr int kMaxStates = 4096;  // largest state count accepted for a model

const char *progName = "buildchm";

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: %s [options] <input.chm>\n", progName);
    fputs("\n"
          "Writes a skeleton .chm file to stdout. <input.chm> is a skeleton .chm file.\n"
          "\n"
          "[options]:\n"
          "  -f <s1>[,<s2>]...  Use only the given named streams from input.chm.\n"
          "  -n <sym>:<nst>     Set the number of states for a model.\n"
          "  -s <sym>[:F]       Set the model as skippable with probability F.\n"
          "  -m <stream>:N      Set the ncoe for the given stream.\n"
          "  -w <stream>:F      Set the win for the given stream.\n"
          "  -d <phonstate.dat> Load a phonstate.dat file and set the state counts.\n"
          "  -c N               Emulates the nConn parameter of libdiscrete. If not specified,\n"
          "                     copy existing STMs if possible.\n"
          "  -p <phonstate.dat> Write a phonstate.dat formatted file for the output .chm.\n",
          stderr);
    exit(1);
}

// fmt takes one or two strings; with a single %s the extra argument b is ignored. Callers pass
// literal formats.
[[noreturn]] void die(const char *fmt, const char *a, const char *b = nullptr)
{
    fprintf(stderr, fmt, a, b);
    exit(1);
}

int findModel(const HMMSET *set, const char *name)
{
    // Linear search by exact name; models without a name are passed over, and the first of several
    // equal names wins.
    for (int i = 0; i < set->nModel; i++)
        if (set->model[i].name && strcmp(set->model[i].name, name) == 0)
            return i;
    return -1;
}

// "<stream>:<value>": the stream name and the text after the colon; false
// without a colon or with an empty name.
bool splitStreamValue(const char *v, std::string &name, const char *&rest)
{
    // Splits at the first colon: "mfcc:25" gives "mfcc" and "25". rest points into v, so it is
    // valid only as long as v is, and both outputs are untouched on failure.
    const char *colon = strchr(v, ':');
    if (!colon || colon == v)
        return false;
    name.assign(v, colon - v);
    rest = colon + 1;
    return true;
}

// Entry row, then stay-or-advance rows over k states (the chain's connectivity).
void fillMatrix(float **stm, int n, float g, int k)
{
    // Writes only the nonzero cells, so the matrix must come in zeroed. g is the probability of
    // going straight from entry to exit.
    if (g > 0) {
        stm[0][1] = 1.0f - g;
        stm[0][n - 1] = g;
    } else {
        stm[0][1] = 1.0f;
    }
    for (int r = 1; r <= n - 2; r++) {
        // Near the end of the chain fewer than k targets remain, so the row is shared among those
        // left. With n = 5 and k = 3, row 1 gives 1/3 to states 1 to 3, row 2 gives 1/3 to states
        // 2 to 4, and row 3 gives 1/2 to states 3 and 4.
        if (r + k < n) {
            for (int c = r; c < r + k; c++)
                stm[r][c] = 1.0f / k;
        } else {
            for (int c = r; c < n; c++)
                stm[r][c] = 1.0f / (n - r);
        }
    }
}

// The default chain: entry to state 1, each emitting state stays or moves on
// with 0.5, exit row empty. Exact comparisons.
bool isStandard(float **stm, int n)
{
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            float want = 0.0f;
            if (r == 0 && c == 1)
                want = 1.0f;
            else if (r >= 1 && r <= n - 2 && (c == r || c == r + 1))
                want = 0.5f;
            // Written as a negated equality so that a NaN also counts as different. For n = 4 the
            // accepted rows are 0 1 0 0, then 0 .5 .5 0, then 0 0 .5 .5, then all zeros.
            if (!(stm[r][c] == want))
                return false;
        }
    }
    return true;
}

// Gives the entry-to-exit transition probability s and rescales the rest of
// row 0 to keep it summing to 1 (s > 0), or spreads an existing skip over the
// positive entries (s = 0). Rows without mass to move are left as they are.
void adjustSkip(float **stm, int n, float s, const char *name)
{
    float *row = stm[0];
    if (s > 0) {
        double sum = 0.0;
        // The exit column is left out, since its old value is replaced and must not influence the
        // scaling.
        for (int c = 0; c < n - 1; c++)
            sum += row[c];
        // The negated test also catches a NaN sum. The warning is given only if the row does not
        // already hold the requested probability.
        if (!(sum > 0.0)) {
            if (row[n - 1] != s)
                fprintf(stderr, "Model '%s' has no entry transition to scale, skip not set.\n",
                        name);
            return;
        }
        row[n - 1] = s;
        // The other entries shrink or grow in proportion: 0 1 0 0 with s = 0.2 becomes 0 0.8 0
        // 0.2, and 0 0.5 0 0.5 becomes the same through a factor of 1.6.
        double f = (1.0 - s) / sum;
        for (int c = 0; c < n - 1; c++)
            row[c] = static_cast<float>(row[c] * f);
    } else if (s == 0 && row[n - 1] > 0) {
        int m = 0;
        // Counted first because the share depends on it. Only positive entries receive one, so no
        // new transition appears: 0 0.6 0.3 0.1 has m = 2 and becomes 0 0.65 0.35 0.
        for (int c = 0; c < n - 1; c++)
            if (row[c] > 0)
                m++;
        if (m == 0) {
            fprintf(stderr, "Model '%s' has no other entry transition, skip kept.\n", name);
            return;
        }
        float v = row[n - 1];
        row[n - 1] = 0.0f;
        for (int c = 0; c < n - 1; c++)
            if (row[c] > 0)
                row[c] += v / m;
    }
}

void readPhoneStates(const char *path, HMMSET *out)
{
    FILE *f = fopen(path, "r");
    if (!f)
        die("Failed opening .dat file '%s'.\n", path);
    char line[1024];
    // As large as the line buffer and matched by the %1023s below, so a name always fits with its
    // terminator.
    char name[1024];
    int lineNo = 0;
    while (fgets(line, sizeof line, f)) {
        lineNo++;
        if (line[0] == '#')
            continue;
        int count;
        // Lines without a name followed by a number, blank ones included, are ignored.
        if (sscanf(line, "%1023s %d", name, &count) != 2)
            continue;
        int i = findModel(out, name);
        // An unknown model only draws a warning, while a count out of range ends the program.
        if (i < 0) {
            fprintf(stderr, "%s: line %d: model %s not found\n", path, lineNo, name);
            continue;
        }
        if (count < 0 || count > kMaxStates - 2) {
            fprintf(stderr, "%s: line %d: bad number of states %d for model %s\n", path, lineNo,
                    count, name);
            fclose(f);
            exit(1);
        }
        // The file counts states without entry and exit, so 3 in the file means nState 5. The
        // limit checked above keeps the sum at 4096 or less, which fits a short.
        out->model[i].nState = static_cast<short>(count + 2);
    }
    fclose(f);
}

void writePhoneStates(const char *path, const HMMSET *out)
{
    FILE *f = fopen(path, "w");
    if (!f)
        die("Failed opening '%s' for writing.\n", path);
    // The inverse of readPhoneStates(): nState 5 is written as 3, so the file can be given back to
    // -d.
    for (int i = 0; i < out->nModel; i++)
        fprintf(f, "%s %d\n", out->model[i].name, out->model[i].nState - 2);
    fclose(f);
}

// A main stream of the input without global statistics, weights or extremes;
// level labels are copied (as many as the stream's ncoe).
void copyStream(HMMSTREAM &dst, const HMMSTREAM &src, int srcLevels)
{
    // The plain struct copy also copies pointers to arrays of the input set; they are cleared
    // right after so that the two sets do not share them.
    dst = src;
    dst.max = dst.min = dst.weights = nullptr;
    dst.names = nullptr;
    dst.cstat = CSTAT{};
    if (src.type == STREAM_DISCRETE && src.ncoe > 0) {
        dst.names = static_cast<char **>(calloc(src.ncoe, sizeof(char *)));
        if (!dst.names) {
            fputs("buildchm: out of memory\n", stderr);
            exit(1);
        }
        // src.ncoe may have been changed by -m, while srcLevels is the real length of src.names.
        // With 4 labels and ncoe raised to 6, the last two become empty strings; with ncoe 2 only
        // the first two are copied.
        for (int j = 0; j < src.ncoe; j++)
            dst.names[j] = strdup(src.names && j < srcLevels && src.names[j] ? src.names[j] : "");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0])
        progName = argv[0];
    if (argc < 2)
        usage();
    const char *input = argv[argc - 1];
    HMMSET *in = readCHMM(input, 0);
    if (!in)
        die("Failed loading CHM from '%s'.\n", input);

    HMMSET *out = static_cast<HMMSET *>(calloc(1, sizeof(HMMSET)));
    // The model array is allocated only for a nonzero count, because calloc() of zero elements may
    // return null and would look like a failure.
    if (!out || (in->nModel > 0 && !(out->model = static_cast<HMMMODEL *>(
                                           calloc(in->nModel, sizeof(HMMMODEL)))))) {
        fputs("buildchm: out of memory\n", stderr);
        return 1;
    }
    out->scalefact = in->scalefact;
    out->nModel = in->nModel;
    std::vector<float> skip(in->nModel);
    for (int i = 0; i < in->nModel; i++) {
        const HMMMODEL &m = in->model[i];
        out->model[i].name = strdup(m.name ? m.name : "");
        out->model[i].nState = m.nState;
        out->model[i].mutable_ = m.mutable_;
        // Starts from the skip the model already has, the last column of the entry row, so a model
        // not named by -s keeps it.
        skip[i] = m.stm ? m.stm[0][m.nState - 1] : 0.0f;
    }

    // -m may change a stream's ncoe; its arrays keep their original length.
    std::vector<int> origNcoe(in->nStream);
    for (int k = 0; k < in->nStream; k++)
        origNcoe[k] = in->stream[k].ncoe;

    int nConn = 0;
    const char *phoneStateOut = nullptr;
    for (int i = 1; i < argc - 1; i += 2) {
        const char *opt = argv[i];
        // Options come in pairs and the last argument is the input file. An option directly before
        // it has no value: with "-c in.chm", i + 1 is already the index of the file.
        if (i + 1 >= argc - 1) {
            fprintf(stderr, "Unrecognized option '%s'.\n", opt);
            usage();
        }
        const char *val = argv[i + 1];
        if (strcmp(opt, "-f") == 0) {
            std::vector<std::string> keep;
            std::string list(val);
            for (size_t p = 0;;) {
                size_t c = list.find(',', p);
                std::string name = list.substr(p, c == std::string::npos ? std::string::npos : c - p);
                // An empty name ends the list, so a trailing comma does no harm.
                if (name.empty())
                    break;
                keep.push_back(name);
                if (c == std::string::npos)
                    break;
                p = c + 1;
            }
            for (int k = 0; k < in->nStream; k++) {
                bool kept = false;
                for (const std::string &n : keep)
                    kept = kept || n == in->stream[k].name;
                // A negative weight marks the stream for removal when the streams are copied.
                // Nothing clears the mark, so with several -f options only streams named in each
                // of them remain.
                if (!kept)
                    in->stream[k].weight = -1.0f;
            }
        } else if (strcmp(opt, "-c") == 0) {
            nConn = atoi(val);
            // Values below 2 are refused, which leaves 0 free to mean that -c was not given.
            if (nConn < 2)
                die("Bad nConn value '%s'.\n", val);
        } else if (strcmp(opt, "-s") == 0) {
            // %2c stores no terminator, so the array is zeroed first.
            char sym[3] = {0, 0, 0};
            float prob = 0.0f;
            std::string name;
            // Matches a two-character name, a colon and a number. Anything else is taken whole as
            // the model name with probability 0, which makes adjustSkip() remove an existing skip.
            if (sscanf(val, "%2c:%f", sym, &prob) == 2) {
                name = sym;
            } else {
                name = val;
                prob = 0.0f;
            }
            int m = findModel(out, name.c_str());
            if (m < 0)
                die("Unknown model '%s'.\n", name.c_str());
            skip[m] = prob;
        } else if (strcmp(opt, "-m") == 0 || strcmp(opt, "-w") == 0) {
            std::string name;
            const char *rest;
            if (!splitStreamValue(val, name, rest))
                die("Bad value '%s' for option %s: expected <stream>:<value>.\n", val, opt);
            if (opt[1] == 'm') {
                int n = atoi(rest);
                // atoi() gives 0 for text that is not a number, so this refuses such values too.
                if (n < 1)
                    die("Bad value '%s' for option %s: expected <stream>:<value>.\n", val, opt);
                for (int k = 0; k < in->nStream; k++) {
                    if (name != in->stream[k].name)
                        continue;
                    in->stream[k].ncoe = n;
                    in->stream[k].partNcoe = n;
                }
            } else {
                float w = static_cast<float>(atof(rest));
                for (int k = 0; k < in->nStream; k++)
                    if (name == in->stream[k].name)
                        in->stream[k].win = w;
            }
        } else if (strcmp(opt, "-n") == 0) {
            char sym[3] = {0, 0, 0};
            int nst;
            if (sscanf(val, "%2c:%d", sym, &nst) != 2) {
                fprintf(stderr, "Unknown option '%s %s'.\n", opt, val);
                usage();
            }
            int m = findModel(out, sym);
            if (m < 0)
                die("Unknown model '%s'.\n", sym);
            // This count includes entry and exit, unlike the one read by -d: "-n aa:5" equals a
            // file line "aa 3". The minimum of 2 is a model with no state between them.
            if (nst < 2 || nst > kMaxStates)
                die("Bad number of states '%s' for option %s.\n", val, opt);
            out->model[m].nState = static_cast<short>(nst);
        } else if (strcmp(opt, "-p") == 0) {
            phoneStateOut = val;
        } else if (strcmp(opt, "-d") == 0) {
            // Applied at its place on the command line, so a later -n overrides the file and an
            // earlier one is overridden by it.
            readPhoneStates(val, out);
        } else {
            fprintf(stderr, "Unrecognized option '%s'.\n", opt);
            usage();
        }
    }

    // Streams: every main stream not marked for removal, without statistics.
    int nKeep = 0;
    for (int k = 0; k < in->nStream; k++)
        if (in->stream[k].weight >= 0)
            nKeep++;
    if (nKeep > 0) {
        out->stream = static_cast<HMMSTREAM *>(calloc(nKeep, sizeof(HMMSTREAM)));
        if (!out->stream) {
            fputs("buildchm: out of memory\n", stderr);
            return 1;
        }
    }
    // out->nStream starts at 0 from calloc() and serves as the write index, so the kept streams
    // stay in input order.
    for (int k = 0; k < in->nStream; k++)
        if (in->stream[k].weight >= 0)
            copyStream(out->stream[out->nStream++], in->stream[k], origNcoe[k]);
    // Undoes -m on the input set, so that its ncoe values match its arrays again before
    // freeHMMSET(in).
    for (int k = 0; k < in->nStream; k++)
        in->stream[k].ncoe = origNcoe[k];
    out->nStreamRec = out->nStream;

    // Transition matrices.
    for (int i = 0; i < out->nModel; i++) {
        HMMMODEL &o = out->model[i];
        const HMMMODEL &m = in->model[i];
        int n = o.nState;
        int c = m.nState;
        // The n == c test has to come first, because isStandard() reads n x n cells of the input
        // matrix.
        bool standard = n == c && m.stm && isStandard(m.stm, n);
        // A standard model that only gets a skip is given a new chain so that
        // the skip reaches the output.
        bool fresh = (n != c && skip[i] > 0) || nConn > 0 || (standard && skip[i] > 0);
        // A new chain or a copied matrix is made only in these cases. Otherwise o.stm stays null,
        // as for a standard model without a skip, or for a changed state count with neither a skip
        // nor -c.
        if (fresh || (n == c && m.stm && !standard)) {
            o.stm = reinterpret_cast<float **>(alloc2d(n, n, sizeof(float)));
            if (!o.stm) {
                fputs("buildchm: out of memory\n", stderr);
                return 1;
            }
            if (fresh) {
                float g = m.stm ? m.stm[0][c - 1] : 0.0f;
                // The cap keeps r + k in fillMatrix() from overflowing for a huge -c value, and a
                // model has no more states than that anyway. Without -c, 2 targets mean stay or
                // move on by one.
                int k = nConn > 0 ? (nConn < kMaxStates ? nConn : kMaxStates) : 2;
                fillMatrix(o.stm, n, g, k);
            } else {
                for (int r = 0; r < n; r++)
                    memcpy(o.stm[r], m.stm[r], n * sizeof(float));
            }
            // Has to follow the fill or copy, since it rescales the entry row found there. A
            // standard 5-state model with a skip of 0.1 first gets the entry row 0 1 0 0 0, which
            // becomes 0 0.9 0 0 0.1.
            adjustSkip(o.stm, n, skip[i], o.name);
        }
    }

    writeCHMMStream(out, stdout);
    if (phoneStateOut)
        writePhoneStates(phoneStateOut, out);
    freeHMMSET(out);
    freeHMMSET(in);
    return 0;
}
