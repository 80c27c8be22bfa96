// Tag scanner and CHM model-file reader and writer.
#include "libmarkov.h"
#include "allocsp.h"
#include "textfn.h"
#include "rawio.h"
#include "release.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------
// Tag scanner
// ---------------------------------------------------------------------------

namespace {

// Newlines are not blanks here. In nextag a line break inside a tag therefore stays part of the
// name, key or value it touches.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies n characters into malloc memory, so the result can be released with free by freeTAG and
// by the records that keep it. With n = 0 it gives an empty string, not null; failure is reported
// by the exception alone.
char *dupRange(const char *s, size_t n)
{
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d)
        throw std::bad_alloc();
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

struct TagDeleter {
    void operator()(TAG *t) const { freeTAG(t); }
};
using TagPtr = std::unique_ptr<TAG, TagDeleter>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

}  // namespace

// Works in place with a read and a write position, so the text can only get shorter. A line is
// dropped only when '#' is its very first character, and its newline is kept: "a\n#b\nc" becomes
// "a\n\nc".
extern "C" void StripComments(char *text)
{
    if (!text)
        return;
    char *r = text;
    char *w = text;
    bool lineStart = true;
    while (*r) {
        if (lineStart && *r == '#') {
            while (*r && *r != '\n')
                r++;
            // lineStart is still true here and *r is the newline or the end, so several comment
            // lines in a row are dropped one after the other.
            continue;
        }
        lineStart = *r == '\n';
        *w++ = *r++;
    }
    *w = '\0';
}

// Finds the next '<' at or after *pos, splits the tag into name, keys and values, and moves *pos
// behind the closing '>'. Text before the '<' is passed over. The caller releases the result with
// freeTAG. Null means either that no tag is left, with *pos at the end of the text, or that memory
// ran out, with *pos unchanged; Reader::nextagChecked tells the two apart by this.
extern "C" TAG *nextag(const char *text, int *pos)
{
    if (!text || !pos)
        return nullptr;
    size_t p = *pos > 0 ? static_cast<size_t>(*pos) : 0;
    const char *lt = strchr(text + p, '<');
    if (!lt) {
        *pos = static_cast<int>(p + strlen(text + p));
        return nullptr;
    }
    p = static_cast<size_t>(lt - text) + 1;
    TagPtr tag(static_cast<TAG *>(calloc(1, sizeof(TAG))));
    if (!tag)
        return nullptr;
    std::vector<char *> keys, values;
    try {
        if (text[p] == '/') {
            tag->end = 1;
            p++;
        }
        while (isBlank(text[p]))
            p++;
        size_t start = p;
        while (text[p] && !isBlank(text[p]) && text[p] != '>')
            p++;
        tag->name = dupRange(text + start, p - start);
        while (text[p] && text[p] != '>') {
            if (isBlank(text[p])) {
                p++;
                continue;
            }
            start = p;
            while (text[p] && text[p] != '=' && text[p] != '>' && !isBlank(text[p]))
                p++;
            // Room is reserved in both vectors before the key is copied, so the push_back calls
            // cannot throw and lose the copy. A null value is pushed along with the key to keep
            // both vectors equally long.
            keys.reserve(keys.size() + 1);
            values.reserve(values.size() + 1);
            char *key = dupRange(text + start, p - start);
            keys.push_back(key);
            values.push_back(nullptr);
            // Blanks are accepted before '=' but not after it: "a =1" gives key a with value "1",
            // while "a= 1" gives a with an empty value and then a second key "1" with a null
            // value.
            while (isBlank(text[p]))
                p++;
            if (text[p] == '=') {
                start = ++p;
                while (text[p] && !isBlank(text[p]) && text[p] != '>')
                    p++;
                values.back() = dupRange(text + start, p - start);
            }
        }
        if (text[p] == '>')
            p++;
        if (!keys.empty()) {
            tag->key = static_cast<char **>(malloc(keys.size() * sizeof(char *)));
            tag->value = static_cast<char **>(malloc(values.size() * sizeof(char *)));
            if (!tag->key || !tag->value)
                throw std::bad_alloc();
            memcpy(tag->key, keys.data(), keys.size() * sizeof(char *));
            memcpy(tag->value, values.data(), values.size() * sizeof(char *));
            // The count is set only after both arrays are filled. If one of the two mallocs fails,
            // the count is still 0, so freeTAG does not touch unset entries and the catch block
            // frees the strings.
            tag->count = static_cast<int>(keys.size());
            // The tag owns the strings from here on; clearing the vectors drops the second set of
            // pointers to them.
            keys.clear();
            values.clear();
        }
    } catch (const std::bad_alloc &) {
        for (char *k : keys)
            free(k);
        for (char *v : values)
            free(v);
        return nullptr;
    }
    *pos = static_cast<int>(p);
    return tag.release();
}

// Returns a copy of the text from *pos up to the next '<' or the end, with line breaks turned into
// spaces so that numbers on separate lines stay apart. *pos is left on the '<', ready for nextag.
// Null comes back when there is no character before the '<'; a region of nothing but spaces or
// line breaks is not null.
extern "C" char *tagregion(const char *text, int *pos)
{
    if (!text || !pos)
        return nullptr;
    size_t p = *pos > 0 ? static_cast<size_t>(*pos) : 0;
    size_t n = strcspn(text + p, "<");
    *pos = static_cast<int>(p + n);
    if (n == 0)
        return nullptr;
    char *r = static_cast<char *>(malloc(n + 1));
    if (!r)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        char c = text[p + i];
        r[i] = (c == '\n' || c == '\r') ? ' ' : c;
    }
    r[n] = '\0';
    return r;
}

// Returns the offset of the '<' of the next tag with this name, or -1, and leaves *pos as it is.
// kind 0 looks for an opening tag and kind 1 for a closing one.
extern "C" int findtag(const char *text, const int *pos, const char *name, int kind)
{
    if (!text || !name || (kind != 0 && kind != 1))
        return -1;
    size_t p = pos && *pos > 0 ? static_cast<size_t>(*pos) : 0;
    size_t nl = strlen(name);
    for (const char *q = strchr(text + p, '<'); q; q = strchr(q + 1, '<')) {
        const char *r = q + 1;
        if (kind == 1) {
            if (*r != '/')
                continue;
            r++;
        }
        if (strncmp(r, name, nl) == 0) {
            // The character after the name must end it, otherwise a search for STAT would stop at
            // <STATS>.
            char c = r[nl];
            if (c == '\0' || c == '>' || isBlank(c))
                return static_cast<int>(q - text);
        }
    }
    return -1;
}

// Skips leading blanks and collects characters up to a blank, a '<' or the end. Line breaks do not
// end a word; they are left out of it, so "ab\ncd" gives "abcd". The caller frees the result.
extern "C" char *nextword(const char *text, int *pos)
{
    if (!text || !pos)
        return nullptr;
    size_t p = *pos > 0 ? static_cast<size_t>(*pos) : 0;
    while (isBlank(text[p]))
        p++;
    std::string w;
    for (; text[p] && !isBlank(text[p]) && text[p] != '<'; p++)
        if (text[p] != '\n' && text[p] != '\r')
            w += text[p];
    *pos = static_cast<int>(p);
    // Past position 0 the end of the text gives an empty word, not null, so a loop over words has
    // to test for that as well.
    if (text[p] == '\0' && p == 0)
        return nullptr;
    return strdup(w.c_str());
}

extern "C" void freeTAG(TAG *tag)
{
    if (!tag)
        return;
    // A key that stood without '=' has a null value entry, which free accepts.
    for (int i = 0; i < tag->count; i++) {
        if (tag->key)
            free(tag->key[i]);
        if (tag->value)
            free(tag->value[i]);
    }
    free(tag->key);
    free(tag->value);
    free(tag->name);
    free(tag);
}

// Maps coefficient k of one stream record to its place in the combined stream, where the used
// coefficients of the main stream and its parts come first and the unused ones follow. For a main
// stream of 3 with 2 used and a part of 4 with 3 used, the main's 0, 1, 2 go to 0, 1, 5 and the
// part's 0 to 3 go to 2, 3, 4, 6. finishObstruct sets the offsets this relies on.
extern "C" int streamCoefficientRealIndex(const HMMSTREAM *record, int k)
{
    if (!record || k < 0 || k >= record->partNcoe)
        return -1;
    if (k < record->partNuse)
        return k + record->usedOffset;
    return record->unusedOffset + k - record->partNuse;
}

// ---------------------------------------------------------------------------
// CHM reader
// ---------------------------------------------------------------------------

namespace {

// Limits on sizes taken from a file, so that a damaged file cannot ask for
// unbounded memory.
constexpr int kMaxCoe = 1 << 16;          // coefficients (levels) of one stream
constexpr int kMaxMix = 1 << 16;          // mixtures of one state and stream
// Applied to products computed as long: kMaxCoe times kMaxMix alone would be 2^32, which does not
// fit an int.
constexpr long kMaxMatrix = 1L << 24;     // elements of one coefficient x mixture matrix
constexpr int kMaxStates = 4096;          // states of one model
// The two SHRT_MAX limits are what makes the casts to short in finishObstruct and the counting up
// of nModel free of overflow.
constexpr int kMaxModels = SHRT_MAX;      // models of a set (nModel is a short)
constexpr int kMaxStreamRecs = SHRT_MAX;  // stream records (nStreamRec is a short)
#ifdef QUORVEL_FUZZING
constexpr long kBudget = 1L << 23;        // numbers held by one set
#else
constexpr long kBudget = 1L << 29;
#endif

// Structural error in a model file: ends the process (in fuzz builds the error
// unwinds to readCHMM instead, which then returns null).
struct FatalError {};
// The file is refused: readCHMM returns null.
struct Refusal {};

[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Outside fuzz builds exit ends the process without unwinding, so the Reader destructor does not
// run and readCHMM does not return to its caller.
[[noreturn]] void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
#ifdef QUORVEL_FUZZING
    throw FatalError();
#else
    exit(1);
#endif
}

[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Unlike fatal, this unwinds in every build: the Reader destructor releases what has been read so
// far and readCHMM returns null.
[[noreturn]] void refuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    throw Refusal();
}

void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// A number truncated to int; out-of-range values saturate, NaN gives -1.
int truncToInt(double d)
{
    if (std::isnan(d))
        return -1;
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined. Values in range lose their fraction: 2.9 gives 2 and -0.5 gives 0.
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// Reads up to the first character that is not part of a number, which lets callers walk a list
// such as "3,5,7" by pointing behind each comma. Text without a leading number gives 0, and values
// beyond int saturate.
int toInt(const char *s)
{
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// The pieces of a number region, split at spaces with dcs.
class Pieces {
  public:
    // Taking the region moves the scanner position to the next '<'. The piece buffer is as long as
    // the whole region plus its terminator, so even a region made of one single piece fits.
    Pieces(const char *text, int *pos) : region_(tagregion(text, pos))
    {
        if (region_)
            field_.resize(strlen(region_.get()) + 1);
    }
    // True when the next tag follows at once. A region holding only white space counts as present,
    // and its numbers then read as 0.
    bool empty() const { return !region_; }

    // Next piece; an empty text once the region is used up.
    const char *next()
    {
        if (!region_)
            return "";
        char d;
        dcs(" ", &pos_, region_.get(), field_.data(), &d);
        return field_.data();
    }
    // Once the pieces run out each call gives 0.0, so a section with too few numbers is filled up
    // with zeros and not rejected.
    double number()
    {
        const char *f = next();
        return *f ? atof(f) : 0.0;
    }

  private:
    CharPtr region_;
    std::vector<char> field_;
    int pos_ = 0;  // dcs position within the region
};

double **newDoubles(long rows, long cols)
{
    double **m = reinterpret_cast<double **>(alloc2d(rows, cols, sizeof(double)));
    if (!m)
        throw std::bad_alloc();
    return m;
}

template <typename T>
T *newArray(size_t n)
{
    // Asking for at least one element means a null result can only be a failure. The zeroed memory
    // gives records null pointers, which the release code and the tests for absent arrays depend
    // on.
    T *a = static_cast<T *>(calloc(n ? n : 1, sizeof(T)));
    if (!a)
        throw std::bad_alloc();
    return a;
}

// Arrays of a new main stream or part: extremes, weights and one column of
// global statistics; a discrete stream gets its level labels only.
void allocStreamArrays(HMMSTREAM &s)
{
    s.cstat.ncoe = s.ncoe;
    s.cstat.nuse = s.nuse;
    s.cstat.nmix = 1;
    if (s.type == STREAM_DISCRETE) {
        s.names = newArray<char *>(s.ncoe);
        // Each level starts with its own empty string, so readStreamInner can free and replace it
        // and a level without a label can still be printed.
        for (int j = 0; j < s.ncoe; j++)
            s.names[j] = dupRange("", 0);
        return;
    }
    s.max = newArray<float>(s.ncoe);
    s.min = newArray<float>(s.ncoe);
    s.weights = newArray<float>(s.ncoe);
    for (int j = 0; j < s.ncoe; j++) {
        // The extremes start inverted, so the first value compared with them replaces both. The
        // weights start equal and add up to 1.
        s.max[j] = -FLT_MAX;
        s.min[j] = FLT_MAX;
        s.weights[j] = 1.0f / s.ncoe;
    }
    s.cstat.mn = newDoubles(s.ncoe, 1);
    s.cstat.var = newDoubles(s.ncoe, 1);
}

// Builds one HMMSET from the text, which it changes in place but does not own. Stream records
// collect in mains_ and parts_, which own their arrays until finishObstruct copies the records
// into set_->stream; models go straight into set_. The destructor releases whatever has not been
// handed over, so an exception at any later step of reading leaves nothing half built with the
// caller.
class Reader {
  public:
    Reader(const char *path, int withTraining, char *text)
        : path_(path), withTraining_(withTraining), text_(text)
    {
        set_ = newArray<HMMSET>(1);
        set_->scalefact = 1.0f;
        set_->stream = newArray<HMMSTREAM>(32);
        streamCap_ = 32;
        set_->model = newArray<HMMMODEL>(64);
        modelCap_ = 64;
    }
    ~Reader()
    {
        for (HMMSTREAM &s : mains_)
            releaseStreamArrays(s);
        for (HMMSTREAM &s : parts_)
            releaseStreamArrays(s);
        freeHMMSET(set_);
    }

    HMMSET *run();

  private:
    TagPtr next() { return TagPtr(nextagChecked()); }
    TAG *nextagChecked()
    {
        TAG *t = nextag(text_, &pos_);
        // At the true end nextag leaves the position on the terminator. A null tag with text still
        // ahead therefore means memory ran out, and without this test a truncated set would pass
        // as complete.
        if (!t && text_[pos_] != '\0')
            throw std::bad_alloc();
        return t;
    }
    void spend(long n)
    {
        // The total only grows: matrices that a later STATS section replaces are not given back.
        // This bounds the work a file can cause as well as the memory it holds.
        budget_ += n;
        if (budget_ > kBudget)
            refuse("readCHMM: %s holds more numbers than can be loaded\n", path_);
    }
    static bool is(const TAG *t, const char *name, int end)
    {
        return t->end == end && strcmp(t->name, name) == 0;
    }
    // The value of key i, or null with a message when the key has none.
    static const char *valueOf(const TAG *t, int i, const char *where)
    {
        // "key" alone gives null here, whereas "key=" gives an empty string, which passes and then
        // reads as 0 in the number conversions.
        if (!t->value[i])
            warn("readCHMM: key %s without a value in %s, ignored\n", t->key[i], where);
        return t->value[i];
    }
    void skipTo(const char *endName);

    void readObstruct(const TAG *t);
    void finishObstruct();
    void readStream(const TAG *t);
    void growMain(HMMSTREAM &m, const HMMSTREAM &part);
    void readStreamInner(std::vector<HMMSTREAM> &table, size_t index);
    void readModel(const TAG *t);
    void readState(const TAG *t, int modelIndex);
    void readStateStats(HMSTATE *st);
    void readStatsSection(const TAG *t, HMSTATE *st, int &k);
    void finish();

    const char *path_;
    int withTraining_;
    char *text_;
    int pos_ = 0;
    HMMSET *set_ = nullptr;
    int streamCap_ = 0;
    int modelCap_ = 0;
    std::vector<HMMSTREAM> mains_;
    std::vector<HMMSTREAM> parts_;
    std::vector<size_t> partOwner_;  // main-stream position of each part
    bool obstructDone_ = false;
    int nDiscrete_ = 0;
    int nextId_ = 0;
    bool warnedOldFormat_ = false;
    long budget_ = 0;
};

// Consumes tags up to and including the closing one, or to the end of the file without a message.
// Used to drop the body of a section whose opening tag was refused.
void Reader::skipTo(const char *endName)
{
    while (TagPtr t = next())
        if (is(t.get(), endName, 1))
            return;
}

HMMSET *Reader::run()
{
    // Has to run before the first tag is read: it shifts text towards the start, which would make
    // a position taken earlier wrong.
    StripComments(text_);
    while (TagPtr t = next()) {
        if (is(t.get(), "OBSTRUCT", 0))
            readObstruct(t.get());
        else if (is(t.get(), "MODEL", 0))
            readModel(t.get());
        else
            warn("Unrecognized tag [%s]\n", t->name);
    }
    finish();
    HMMSET *s = set_;
    // Ownership passes to the caller; with set_ null the destructor no longer refers to the
    // returned set.
    set_ = nullptr;
    return s;
}

void Reader::readObstruct(const TAG *t)
{
    // A second section is ignored only if the first one yielded a stream. After one without
    // streams the next is read normally.
    if (obstructDone_ && set_->nStream > 0) {
        warn("readCHMM: second OBSTRUCT section ignored\n");
        skipTo("OBSTRUCT");
        return;
    }
    for (int i = 0; i < t->count; i++) {
        const char *k = t->key[i];
        if (strcmp(k, "scalefact") == 0) {
            if (const char *v = valueOf(t, i, "OBSTRUCT"))
                set_->scalefact = static_cast<float>(atof(v));
        } else if (strcmp(k, "totobs") == 0) {
            if (const char *v = valueOf(t, i, "OBSTRUCT"))
                set_->totobs = toInt(v);
        } else if (strcmp(k, "ver") == 0) {
            if (const char *v = valueOf(t, i, "OBSTRUCT")) {
                free(set_->ver);
                // The pointer is null while dupRange runs. If it throws, the destructor releases
                // the set, and a stale pointer would be freed a second time.
                set_->ver = nullptr;
                set_->ver = dupRange(v, strlen(v));
            }
        } else {
            warn("Unrecognized key [%s] in OBSTRUCT\n", k);
        }
    }
    for (;;) {
        TagPtr u = next();
        if (!u) {
            warn("readCHMM: end of file inside OBSTRUCT\n");
            break;
        }
        if (is(u.get(), "STREAM", 0))
            readStream(u.get());
        else if (is(u.get(), "OBSTRUCT", 1))
            break;
        else
            warn("Illegal tag %s in OBSTRUCT section\n", u->name);
    }
    // Also reached at the end of the file, so the streams read so far still get into the set.
    finishObstruct();
}

// Reads one STREAM tag and its body. An id that repeats the position of a named main stream makes
// this record a part of that stream, with its coefficients added to it; otherwise it becomes a new
// main stream. A refused stream is skipped up to its closing tag so that its sections are not
// taken for something else.
void Reader::readStream(const TAG *t)
{
    int idKey = -1;
    for (int i = 0; i < t->count && idKey < 0; i++)
        if (strcmp(t->key[i], "id") == 0 && t->value[i])
            idKey = i;
    if (idKey < 0) {
        warn("Stream has no id, skipping.\n");
        return;
    }
    int n = toInt(t->value[idKey]);
    if (n < 0 || n >= kMaxStreamRecs) {
        warn("readCHMM: stream id %d out of range, skipping the stream.\n", n);
        skipTo("STREAM");
        return;
    }
    // The id is compared with positions in mains_, not with the ids stored there. With two named
    // main streams read, id 1 adds a part to the second one and id 2 starts a third.
    bool isPart = static_cast<size_t>(n) < mains_.size() && mains_[n].name[0] != '\0';
    HMMSTREAM r{};
    r.id = n;
    r.type = STREAM_CONTINUOUS;
    r.nuse = 0;
    for (int i = 0; i < t->count; i++) {
        const char *k = t->key[i];
        if (strcmp(k, "ignore") == 0) {
            r.ignore = 1;
            continue;
        }
        if (strcmp(k, "id") != 0 && strcmp(k, "name") != 0 && strcmp(k, "type") != 0 &&
            strcmp(k, "ncoe") != 0 && strcmp(k, "levels") != 0 && strcmp(k, "nuse") != 0 &&
            strcmp(k, "theta") != 0 && strcmp(k, "weight") != 0 && strcmp(k, "win") != 0 &&
            strcmp(k, "step") != 0) {
            warn("Unrecognized Key [%s] in STREAM\n", k);
            continue;
        }
        const char *v = valueOf(t, i, "STREAM");
        if (!v || strcmp(k, "id") == 0)
            continue;
        if (strcmp(k, "name") == 0) {
            if (strlen(v) >= sizeof r.name)
                warn("readCHMM: stream name %s longer than %zu characters, cut\n", v,
                     sizeof r.name - 1);
            snprintf(r.name, sizeof r.name, "%s", v);
        } else if (strcmp(k, "type") == 0) {
            if (strcmp(v, "discrete") == 0)
                r.type = STREAM_DISCRETE;
            else if (strcmp(v, "continuous") == 0)
                r.type = STREAM_CONTINUOUS;
            else if (strcmp(v, "fbpairs") == 0)
                r.type = STREAM_FBPAIRS;
            else
                warn("Unrecognized STREAM type '%s'\n", v);
        } else if (strcmp(k, "ncoe") == 0 || strcmp(k, "levels") == 0) {
            r.ncoe = toInt(v);
        } else if (strcmp(k, "nuse") == 0) {
            int u = toInt(v);
            if (u <= 0) {
                warn("nuse=%d which is <= 0, use ignore instead\n", u);
                u = 0;
            } else if (r.type != STREAM_CONTINUOUS) {
                warn("nuse=%d but stream type is not continuous, ignoring\n", u);
                u = 0;
            }
            r.nuse = u;
        } else if (strcmp(k, "theta") == 0) {
            r.theta = toInt(v);
        } else if (strcmp(k, "weight") == 0) {
            // Added to the zero the record starts with, so repeated weight keys sum up.
            r.weight += static_cast<float>(atof(v));
        } else if (strcmp(k, "win") == 0) {
            r.win = static_cast<float>(atof(v));
        } else if (strcmp(k, "step") == 0) {
            r.step = strcmp(v, "PS") == 0 ? 0.0f : static_cast<float>(atof(v));
        }
    }
    // A missing ncoe or levels key leaves 0 and ends up here as well. Later code divides by ncoe
    // and sizes arrays with it, so the check comes before both.
    if (r.ncoe < 1 || r.ncoe > kMaxCoe) {
        warn("readCHMM: stream %d has %d coefficients, skipping the stream.\n", n, r.ncoe);
        skipTo("STREAM");
        return;
    }
    if (r.type == STREAM_DISCRETE)
        nDiscrete_++;
    else if (nDiscrete_ > 0)
        fputs("Continuous streams must precede all discrete streams.", stderr);
    // No nuse, or one larger than the stream, means that all coefficients are used: ncoe=13
    // nuse=20 gives 13. A count of 0 remains only with ignore, which is why that is applied
    // afterwards.
    if (r.nuse == 0 || r.nuse > r.ncoe)
        r.nuse = r.ncoe;
    if (r.ignore)
        r.nuse = 0;
    // partNcoe and partNuse keep the size of this record alone, while ncoe and nuse of a main
    // stream grow with its parts. The offsets describe a stream without parts until finishObstruct
    // sets them.
    r.partNcoe = r.ncoe;
    r.partNuse = r.nuse;
    r.usedOffset = 0;
    r.unusedOffset = r.nuse;

    if (!isPart) {
        if (mains_.size() + parts_.size() >= static_cast<size_t>(kMaxStreamRecs))
            refuse("readCHMM: %s has more than %d streams\n", path_, kMaxStreamRecs);
        // Reserving first means push_back cannot throw after the arrays exist, when r would be the
        // only thing pointing to them.
        mains_.reserve(mains_.size() + 1);
        allocStreamArrays(r);
        mains_.push_back(r);
        spend(2L * r.ncoe);
        readStreamInner(mains_, mains_.size() - 1);
        return;
    }
    HMMSTREAM &m = mains_[n];
    if (r.type == STREAM_DISCRETE) {
        warn("Requested concatenating a discrete stream, not supported.\n");
        skipTo("STREAM");
        return;
    }
    if (r.type != m.type) {
        warn("Requested concatenating streams of different types, not supported.\n");
        skipTo("STREAM");
        return;
    }
    // Both counts are at most kMaxCoe at this point, so the sum cannot overflow an int.
    if (m.ncoe + r.ncoe > kMaxCoe || mains_.size() + parts_.size() >= static_cast<size_t>(kMaxStreamRecs)) {
        warn("readCHMM: stream %d grows too large, part skipped.\n", n);
        skipTo("STREAM");
        return;
    }
    // The part takes the id stored in the main stream, because writeCHMMStream finds the parts of
    // a stream by equal id.
    r.id = m.id;
    parts_.reserve(parts_.size() + 1);
    partOwner_.reserve(partOwner_.size() + 1);
    allocStreamArrays(r);
    parts_.push_back(r);
    partOwner_.push_back(static_cast<size_t>(n));
    growMain(mains_[n], parts_.back());
    // Twice the amount of a main stream: the means and variances exist in the part's own arrays
    // and again in the widened main stream.
    spend(4L * r.ncoe);
    readStreamInner(parts_, parts_.size() - 1);
}

// Widens the main stream by a part: arrays keep their values, added positions
// get the initial extremes and 1/(new ncoe) as weight.
void Reader::growMain(HMMSTREAM &m, const HMMSTREAM &part)
{
    int oldN = m.ncoe;
    int newN = m.ncoe + part.ncoe;
    // All new arrays are made before m is touched, so a failed allocation leaves the main stream
    // as it was. var is allocated last and is therefore still null in the catch block, which is
    // why it is not freed there.
    float *mx = newArray<float>(newN);
    float *mi = nullptr;
    float *wt = nullptr;
    double **mn = nullptr;
    double **var = nullptr;
    try {
        mi = newArray<float>(newN);
        wt = newArray<float>(newN);
        mn = newDoubles(newN, 1);
        var = newDoubles(newN, 1);
    } catch (...) {
        free(mx);
        free(mi);
        free(wt);
        free2d(reinterpret_cast<void **>(mn));
        throw;
    }
    for (int j = 0; j < newN; j++) {
        bool old = j < oldN;
        mx[j] = old ? m.max[j] : -FLT_MAX;
        mi[j] = old ? m.min[j] : FLT_MAX;
        // Existing weights are not rescaled. Widening 2 coefficients by 3 keeps the first two and
        // gives the three new ones 1/5, until finishObstruct puts the part's own weights in place.
        wt[j] = old ? m.weights[j] : 1.0f / newN;
        mn[j][0] = old ? m.cstat.mn[j][0] : 0.0;
        var[j][0] = old ? m.cstat.var[j][0] : 0.0;
    }
    free(m.max);
    free(m.min);
    free(m.weights);
    free2d(reinterpret_cast<void **>(m.cstat.mn));
    free2d(reinterpret_cast<void **>(m.cstat.var));
    m.max = mx;
    m.min = mi;
    m.weights = wt;
    m.cstat.mn = mn;
    m.cstat.var = var;
    m.ncoe = newN;
    m.nuse += part.nuse;
    m.cstat.ncoe = newN;
    m.cstat.nuse = m.nuse;
}

// Reads the sections of the stream at table[index] up to its closing tag. The values go into the
// record's own arrays in the record's own order; for a main stream with parts, finishObstruct
// moves them to the combined order later.
void Reader::readStreamInner(std::vector<HMMSTREAM> &table, size_t index)
{
    bool open[3] = {false, false, false};  // WEIGHTS, STATS, NAMES
    static const char *const kSection[3] = {"WEIGHTS", "STATS", "NAMES"};
    for (;;) {
        TagPtr t = next();
        if (!t) {
            warn("Unexpected end of file\n");
            return;
        }
        if (is(t.get(), "STREAM", 1))
            return;
        int sec = -1;
        for (int s = 0; s < 3; s++)
            if (strcmp(t->name, kSection[s]) == 0)
                sec = s;
        if (sec < 0) {
            warn("Illegal tag %s in STREAM section\n", t->name);
            continue;
        }
        if (t->end) {
            open[sec] = false;
            continue;
        }
        if (open[sec]) {
            warn("Illegal tag %s in STREAM section\n", t->name);
            continue;
        }
        // Marked open before the section is checked, so a second opening tag draws a warning even
        // when the first was skipped, until a closing tag clears the mark.
        open[sec] = true;
        HMMSTREAM &r = table[index];
        bool discrete = r.type == STREAM_DISCRETE;
        // NAMES belongs to discrete streams and the other two to the rest. allocStreamArrays makes
        // only the arrays that match, so a section of the wrong kind would write through null
        // pointers.
        if (discrete != (sec == 2)) {
            warn("readCHMM: %s section not valid in a %s stream, skipped\n", kSection[sec],
                 discrete ? "discrete" : "non-discrete");
            continue;
        }
        Pieces pc(text_, &pos_);
        if (pc.empty()) {
            warn("readCHMM: empty %s section in STREAM, values left unchanged\n", kSection[sec]);
            continue;
        }
        if (sec == 0) {
            for (int k = 0; k < r.partNcoe; k++)
                r.weights[k] = static_cast<float>(pc.number());
        } else if (sec == 1) {
            // The section holds all means first and then all variances, the same layout streamTag
            // writes.
            for (int k = 0; k < r.partNcoe; k++)
                r.cstat.mn[k][0] = pc.number();
            for (int k = 0; k < r.partNcoe; k++)
                r.cstat.var[k][0] = pc.number();
        } else {
            for (int k = 0; k < r.ncoe; k++) {
                const char *w = pc.next();
                // The piece lies in a buffer that the next call overwrites, so it is copied. The
                // copy is made before the old label is freed, which leaves names[k] valid if the
                // copy throws.
                char *d = dupRange(w, strlen(w));
                free(r.names[k]);
                r.names[k] = d;
            }
        }
    }
}

// Lays out each main stream with its parts in the combined order, then moves all records into the
// set. It runs once the whole section is read, because where the unused coefficients start depends
// on the used count of all parts.
void Reader::finishObstruct()
{
    obstructDone_ = true;
    size_t nrec = mains_.size() + parts_.size();
    if (nrec > static_cast<size_t>(streamCap_)) {
        HMMSTREAM *grown = newArray<HMMSTREAM>(nrec);
        // No records have been stored in the old array yet, so freeing the array alone is enough.
        free(set_->stream);
        set_->stream = grown;
        streamCap_ = static_cast<int>(nrec);
    }
    // Offsets of the parts in the combined order, then the parts' values moved
    // to their combined positions in the main stream's arrays.
    for (size_t i = 0; i < mains_.size(); i++) {
        HMMSTREAM &m = mains_[i];
        if (m.type == STREAM_DISCRETE)
            continue;
        m.usedOffset = 0;
        // nuse already includes the parts, so the unused coefficients start behind the used ones
        // of the whole group.
        m.unusedOffset = m.nuse;
        const HMMSTREAM *prev = &m;
        bool any = false;
        for (size_t j = 0; j < parts_.size(); j++) {
            if (partOwner_[j] != i)
                continue;
            HMMSTREAM &p = parts_[j];
            // Each part continues where the previous one stopped. With a main stream of 3 (2 used)
            // and a part of 4 (3 used), the main has offsets 0 and 5 and the part gets 0 + 2 = 2
            // and 5 + 3 - 2 = 6.
            p.usedOffset = prev->usedOffset + prev->partNuse;
            p.unusedOffset = prev->unusedOffset + prev->partNcoe - prev->partNuse;
            prev = &p;
            any = true;
        }
        if (!any)
            continue;
        // Runs downwards because a value moves to the same or a higher place within the same
        // array. With 3 coefficients, 1 used and 2 used in the whole group, 2 goes to 3 and then 1
        // to 2; going upwards, 1 would overwrite 2 before it was read.
        for (int k = m.partNcoe - 1; k >= 0; k--) {
            int d = streamCoefficientRealIndex(&m, k);
            m.cstat.mn[d][0] = m.cstat.mn[k][0];
            m.cstat.var[d][0] = m.cstat.var[k][0];
            m.weights[d] = m.weights[k];
        }
        for (size_t j = 0; j < parts_.size(); j++) {
            if (partOwner_[j] != i)
                continue;
            const HMMSTREAM &p = parts_[j];
            for (int k = 0; k < p.partNcoe; k++) {
                int d = streamCoefficientRealIndex(&p, k);
                m.cstat.mn[d][0] = p.cstat.mn[k][0];
                m.cstat.var[d][0] = p.cstat.var[k][0];
                m.weights[d] = p.weights[k];
            }
        }
    }
    // Main streams take the first nStream places and parts follow. The stream number in a STATS
    // section and the part search in writeCHMMStream both depend on this order.
    size_t at = 0;
    for (HMMSTREAM &s : mains_)
        set_->stream[at++] = s;
    for (HMMSTREAM &s : parts_)
        set_->stream[at++] = s;
    set_->nStream = static_cast<short>(mains_.size());
    set_->nStreamRec = static_cast<short>(nrec);
    // The records in the set now point to the same arrays, so the vectors must be emptied or the
    // destructor would free them a second time.
    mains_.clear();
    parts_.clear();
    partOwner_.clear();
}

// Adds one model to the set, creates all its states from the states key, and then fills them from
// the STM and STATE sections. The streams must be complete first, since the size of the state
// statistics follows from them.
void Reader::readModel(const TAG *t)
{
    if (set_->nStream <= 0)
        fatal("readCHMM: must define OBSTRUCT before defining MODELs\n");
    if (set_->nModel >= kMaxModels)
        refuse("readCHMM: %s has more than %d models\n", path_, kMaxModels);
    if (set_->nModel >= modelCap_) {
        // The capacity doubles from 64 and is cut at the largest count nModel can hold, so the
        // last step goes from 16384 to 32767.
        int cap = modelCap_ * 2 > kMaxModels ? kMaxModels : modelCap_ * 2;
        auto *grown = static_cast<HMMMODEL *>(realloc(set_->model, cap * sizeof(HMMMODEL)));
        if (!grown)
            throw std::bad_alloc();
        // realloc does not zero the added part, but the release of the set and the tests of stm
        // and state in finish need null pointers there.
        memset(grown + modelCap_, 0, (cap - modelCap_) * sizeof(HMMMODEL));
        set_->model = grown;
        modelCap_ = cap;
    }
    int mi = set_->nModel++;  // counted now so that every record made is released
    // The reference stays valid for the whole call, because the model array is moved only at the
    // start of the next readModel.
    HMMMODEL &m = set_->model[mi];
    m.mutable_ = 1;
    m.name = dupRange("", 0);
    int nState = 5;
    for (int i = 0; i < t->count; i++) {
        const char *k = t->key[i];
        if (strcmp(k, "fixed") == 0) {
            m.mutable_ = 0;
        } else if (strcmp(k, "mutable") == 0) {
            m.mutable_ = 1;
        } else if (strcmp(k, "name") == 0 || strcmp(k, "states") == 0 ||
                   strcmp(k, "logl") == 0 || strcmp(k, "spliceSlots") == 0) {
            const char *v = valueOf(t, i, "MODEL");
            if (!v)
                continue;
            if (strcmp(k, "name") == 0) {
                char *d = dupRange(v, strlen(v));
                free(m.name);
                m.name = d;
            } else if (strcmp(k, "states") == 0) {
                nState = toInt(v);
            } else if (strcmp(k, "logl") == 0) {
                m.logl = atof(v);
            } else {
                std::vector<int> slots;
                // One slot per comma-separated item: "3,5,7" gives three. The old array is dropped
                // and the count set to 0 before the new one is allocated, so a throw leaves an
                // empty list and not a stale pointer.
                for (const char *p = v;;) {
                    slots.push_back(toInt(p));
                    p = strchr(p, ',');
                    if (!p)
                        break;
                    p++;
                }
                free(m.spliceSlots);
                m.spliceSlots = nullptr;
                m.nSpliceSlots = 0;
                m.spliceSlots = newArray<int>(slots.size());
                memcpy(m.spliceSlots, slots.data(), slots.size() * sizeof(int));
                m.nSpliceSlots = static_cast<int>(slots.size());
            }
        } else {
            warn("Unrecognized Key [%s] in MODEL\n", k);
        }
    }
    // Two states are the least because the first and the last are the entry and the exit, and
    // finish writes the transition from 0 to 1. The upper limit also lets the count fit the short
    // nState.
    if (nState < 2 || nState > kMaxStates)
        refuse("readCHMM: model %s has %d states; a model needs 2 to %d\n", m.name, nState,
               kMaxStates);
    // A mean and a variance per coefficient, three times that with training data. One stream of 39
    // coefficients gives 78, so 5 states without training cost 5 * 78 plus 25 for the transition
    // matrix, 415 in all.
    long perState = 0;
    for (int k = 0; k < set_->nStream; k++)
        perState += 2L * set_->stream[k].ncoe * (withTraining_ ? 3 : 1);
    spend(perState * nState + static_cast<long>(nState) * nState);
    m.state = newArray<HMSTATE *>(nState);
    m.nState = static_cast<short>(nState);
    for (int i = 0; i < nState; i++) {
        // Only the states between the first and the last are made as emitting ones; readState
        // refuses statistics for the two ends.
        HMSTATE *st = hmstateNew(set_, i > 0 && i < nState - 1, withTraining_);
        if (!st)
            throw std::bad_alloc();
        m.state[i] = st;
        st->modelIndex = mi;
        // A running number for the time being; an untied state gets the id from its STATE tag
        // later.
        st->id = nextId_++;
        st->mid = i;
    }
    for (;;) {
        TagPtr u = next();
        if (!u) {
            warn("readCHMM: end of file inside MODEL %s\n", m.name);
            return;
        }
        if (is(u.get(), "MODEL", 1))
            return;
        if (is(u.get(), "STM", 0)) {
            Pieces pc(text_, &pos_);
            if (pc.empty()) {
                warn("readCHMM: empty STM section in MODEL %s, ignored\n", m.name);
                continue;
            }
            auto **stm = reinterpret_cast<float **>(alloc2d(nState, nState, sizeof(float)));
            if (!stm)
                throw std::bad_alloc();
            // The old matrix is released only once the new one exists. A second STM section
            // replaces the first.
            free2d(reinterpret_cast<void **>(m.stm));
            m.stm = stm;
            // Read row by row, with the row as the state being left and the column as the one
            // entered.
            for (int r = 0; r < nState; r++)
                for (int c = 0; c < nState; c++)
                    stm[r][c] = static_cast<float>(pc.number());
        } else if (is(u.get(), "STATE", 0)) {
            readState(u.get(), mi);
        } else if (!(u->end && (strcmp(u->name, "STM") == 0 || strcmp(u->name, "STATE") == 0))) {
            // Closing STM and STATE tags are let through silently. The one for STM is not consumed
            // above, and the one for STATE arrives here when readState returned without reading a
            // body, as for a tied state.
            warn("Unrecognized tag [%s] in MODEL\n", u->name);
        }
    }
}

// Reads the keys of one STATE tag, then either fills the state at position mid with the statistics
// that follow or ties it to another state. id, mid and tie start at -1 so that an absent key can
// be told from 0.
void Reader::readState(const TAG *t, int modelIndex)
{
    int id = -1, mid = -1, tie = -1, nobs = 0, nuse = 0;
    double durmn = 0, dursd = 0, logl = 0;
    for (int i = 0; i < t->count; i++) {
        const char *k = t->key[i];
        static const char *const kKeys[] = {"id", "mid", "tie", "nobs", "nuse", "durmn", "dursd", "logl"};
        int which = -1;
        // The position in kKeys is the case number in the switch below, so the two must be kept in
        // the same order.
        for (int j = 0; j < 8; j++)
            if (strcmp(k, kKeys[j]) == 0)
                which = j;
        if (which < 0) {
            warn("Unrecognized Key (%s) in OBSTAT\n", k);
            continue;
        }
        const char *v = valueOf(t, i, "STATE");
        if (!v)
            continue;
        switch (which) {
        case 0: id = toInt(v); break;
        case 1: mid = truncToInt(atof(v)); break;
        case 2: tie = truncToInt(atof(v)); break;
        case 3: nobs = toInt(v); break;
        case 4: nuse = toInt(v); break;
        case 5: durmn = atof(v); break;
        case 6: dursd = atof(v); break;
        default: logl = atof(v); break;
        }
    }
    if (id < 0)
        fatal("readCHMM: state must be specified in OBSTAT tag\n");
    if (mid < 0)
        fatal("readCHMM: ID within model must be specified\n");
    if (tie >= 0 && (nobs != 0 || nuse != 0 || durmn != 0 || dursd != 0))
        fatal("readCHMM: Cannot specify OBSTATs on a tied state\n");
    HMMMODEL &m = set_->model[modelIndex];
    // Positions 1 to nState - 2 emit: 1, 2 and 3 in a model of 5 states.
    if (mid == 0 || mid > m.nState - 2) {
        warn("readCHMM: ignoring OBSTATs for non-emitting state[%d].\n", id);
        return;
    }
    HMSTATE *st = m.state[mid];
    if (tie == -1) {
        st->id = id;
        st->nobs = nobs;
        st->nuse = nuse;
        st->durmn = static_cast<float>(durmn);
        st->dursd = static_cast<float>(dursd);
        st->logl = logl;
        readStateStats(st);
        return;
    }
    HMSTATE *target = nullptr;
    // Looks through the models read so far, this one included, so a tie cannot point to a later
    // model. The loop does not stop at a match; if several states share the id, the last one is
    // taken. Leaving out st itself prevents a state from being tied to itself, and finish finds
    // longer circles.
    for (int i = 0; i <= modelIndex; i++) {
        const HMMMODEL &o = set_->model[i];
        for (int j = 0; o.state && j < o.nState; j++)
            if (o.state[j] && o.state[j] != st && o.state[j]->id == tie)
                target = o.state[j];
    }
    if (!target)
        fatal("readCHMM: state tied to missing state %d\n", tie);
    if (!target->stat)
        fatal("readCHMM: state tied to non-emitting state %d\n", tie);
    st->tie = target;
}

// Reads the STATS sections of one state. k is the stream the next section belongs to: it starts at
// 0, goes up at each closing STATS tag and can be set by a stream key. Sections without the key
// thus fill streams 0, 1, 2 in order, and after stream=4 the next one is 5.
void Reader::readStateStats(HMSTATE *st)
{
    int k = 0;
    for (;;) {
        TagPtr t = next();
        if (!t) {
            warn("readCHMM: end of file inside STATE %d\n", st->id);
            return;
        }
        if (is(t.get(), "STATE", 1))
            return;
        if (is(t.get(), "STATS", 0))
            readStatsSection(t.get(), st, k);
        else if (is(t.get(), "STATS", 1))
            k = k < INT_MAX ? k + 1 : k;
        else
            warn("Tag <%s> not valid within STATE\n", t->name);
    }
}

// Reads one STATS section into st->stat[k]. New matrices are filled completely before they replace
// the old ones, so a section that is refused or fails leaves the earlier values in place.
void Reader::readStatsSection(const TAG *t, HMSTATE *st, int &k)
{
    long nvalues = 1;
    int nmix = 1;
    for (int i = 0; i < t->count; i++) {
        const char *key = t->key[i];
        if (strcmp(key, "stream") == 0) {
            if (const char *v = valueOf(t, i, "STATS"))
                k = toInt(v);
        } else if (strcmp(key, "nmix") == 0) {
            const char *v = valueOf(t, i, "STATS");
            if (!v)
                continue;
            long count = 0;
            int mx = INT_MIN, mn = INT_MAX;
            for (const char *p = v;;) {
                int x = toInt(p);
                count++;
                mx = x > mx ? x : mx;
                mn = x < mn ? x : mn;
                p = strchr(p, ',');
                if (!p)
                    break;
                p++;
            }
            // The length of the list is the number of weights stored per mixture, and its smallest
            // entry, but at least 1, is the number of mixtures read. nmix=4,4,2 gives 3 weights
            // for each of 2 mixtures.
            nvalues = count;
            nmix = mn < 1 ? 1 : mn;
            if (mx > 1 && count > 1 && !warnedOldFormat_) {
                warnedOldFormat_ = true;
                warn("readCHMM: WARNING! CHM file %s has an old format in which a different "
                     "number of Gaussians is defined for each coefficient.  Some values will "
                     "be ignored in order to fit into the current model; results may not be "
                     "meaningful.\n",
                     path_);
            }
        } else {
            warn("Illegal keyword [%s] in STATS\n", key);
            k = 0;
        }
    }
    // k indexes both the stream table and the state's statistics, so it is checked before either
    // is used. The numbers of a refused section need no skipping, since nextag passes over them.
    if (k < 0 || k >= set_->nStream) {
        warn("Too many streams!\n");
        return;
    }
    const HMMSTREAM &s = set_->stream[k];
    CSTAT &c = st->stat[k];
    if (s.type == STREAM_DISCRETE) {
        Pieces pc(text_, &pos_);
        if (pc.empty()) {
            warn("readCHMM: empty STATS section in STATE %d, values left unchanged\n", st->id);
            return;
        }
        // Values pass through p2ll on the way in, and statsSection applies ll2p on the way out.
        for (int j = 0; j < c.ncoe; j++)
            c.mn[j][0] = p2ll(pc.number());
        return;
    }
    // The second product bounds the number of weights read, the first the size of each matrix. A
    // product equal to the limit still passes, for example 16384 mixtures of 1024 coefficients.
    if (nmix > kMaxMix || static_cast<long>(nmix) * s.ncoe > kMaxMatrix ||
        static_cast<long>(nmix) * nvalues > kMaxMatrix) {
        warn("readCHMM: nmix=%d too large for stream %d in STATE %d, STATS skipped\n", nmix, k,
             st->id);
        return;
    }
    Pieces pc(text_, &pos_);
    if (pc.empty()) {
        warn("readCHMM: empty STATS section in STATE %d, values left unchanged\n", st->id);
        return;
    }
    spend(2L * nmix * s.ncoe);
    // This is the combined size of the main stream and its parts. State statistics stand in the
    // file in the combined order, so no index mapping is needed here.
    int n = s.ncoe;
    double **mn = newDoubles(n, nmix);
    double **var = nullptr;
    double *wt = nullptr;
    double *lc = nullptr;
    try {
        var = newDoubles(n, nmix);
        wt = newArray<double>(nmix);
        lc = newArray<double>(nmix);
    } catch (...) {
        free2d(reinterpret_cast<void **>(mn));
        free2d(reinterpret_cast<void **>(var));
        free(wt);
        throw;
    }
    double total = 0.0;
    for (int m = 0; m < nmix; m++) {
        // For each mixture the file holds n means, n variances and then the weights; the matrices
        // are indexed by coefficient first and mixture second.
        for (int i = 0; i < n; i++)
            mn[i][m] = pc.number();
        for (int i = 0; i < n; i++)
            var[i][m] = pc.number();
        // With a single mixture the weight is 1 whatever the file says, and numbers left in the
        // region are ignored.
        if (nmix == 1) {
            wt[m] = 1.0;
        } else {
            double raw = 0.0;
            for (long j = 0; j < nvalues; j++) {
                double x = pc.number();
                raw += x;
                total += x;
            }
            wt[m] = raw;
        }
    }
    // A second pass, because the weights can be scaled only when their sum is known: 3 and 1
    // become 0.75 and 0.25. The constant in lc is computed from the scaled weight and must
    // therefore come after the division.
    for (int m = 0; m < nmix; m++) {
        if (nmix > 1)
            wt[m] /= total;
        lc[m] = calcIndepll(var, s.nuse, m, wt[m]);
    }
    releaseCstat(c);
    c.mn = mn;
    c.var = var;
    c.wt = wt;
    c.lconst = lc;
    c.nmix = nmix;
    c.ncoe = n;
    c.nuse = s.nuse;
}

// Completes the set once the whole text is read: models without an STM section get a default
// transition matrix, and the ties are checked for circles.
void Reader::finish()
{
    if (!obstructDone_ && (!mains_.empty() || !parts_.empty()))
        finishObstruct();
    long nStates = 0;
    for (int i = 0; i < set_->nModel; i++) {
        HMMMODEL &m = set_->model[i];
        nStates += m.nState;
        if (m.stm)
            continue;
        // Default chain: entry to state 1, then stay or move on with 0.5 each.
        int n = m.nState;
        m.stm = reinterpret_cast<float **>(alloc2d(n, n, sizeof(float)));
        if (!m.stm)
            throw std::bad_alloc();
        // With 5 states, 0 goes to 1 with probability 1, and 1, 2 and 3 each stay or move on with
        // 0.5. With 2 states the loop does not run and only the step from 0 to 1 is set.
        m.stm[0][1] = 1.0f;
        for (int r = 1; r <= n - 2; r++) {
            m.stm[r][r] = 0.5f;
            m.stm[r][r + 1] = 0.5f;
        }
    }
    // A chain of ties longer than the number of states goes round in a circle.
    for (int i = 0; i < set_->nModel; i++) {
        const HMMMODEL &m = set_->model[i];
        for (int j = 0; m.state && j < m.nState; j++) {
            const HMSTATE *s = m.state[j];
            long steps = 0;
            // A chain without a circle passes each state at most once and so takes fewer than
            // nStates steps. If there is still a tie after more steps than that, the chain must be
            // a circle; the limit also keeps this loop from running forever.
            while (s->tie && steps <= nStates) {
                s = s->tie;
                steps++;
            }
            if (s->tie)
                fatal("readCHMM: ties of state %d form a cycle\n", m.state[j]->id);
        }
    }
}

// Reads the whole file; false (with the system's message for seek and read
// failures) when it cannot.
bool readWhole(const char *path, std::vector<char> &buf)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    // Closes the descriptor on each of the return paths below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        perror("readCHMM (lseek)");
        return false;
    }
    // Positions in the text are kept as int by the scanner, so a longer file could not be
    // addressed.
    if (size >= INT_MAX) {
        fprintf(stderr, "readCHMM: %s is too large\n", path);
        return false;
    }
    try {
        buf.assign(static_cast<size_t>(size) + 1, '\0');
    } catch (const std::bad_alloc &) {
        return false;
    }
    ssize_t got = rawio::readUpTo(fd, buf.data(), static_cast<size_t>(size));
    if (got < 0) {
        perror("readCHMM (read)");
        return false;
    }
    // Fewer bytes than the measured size may have arrived, so the terminator goes behind what was
    // actually read.
    buf[static_cast<size_t>(got)] = '\0';
    return true;
}

}  // namespace

// Loads the model file and returns a set the caller must release with freeHMMSET, or null. No
// exception listed below leaves this C interface, and the Reader destructor releases the partial
// set before the handlers run.
extern "C" HMMSET *readCHMM(const char *path, int withTraining)
{
    if (!path)
        return nullptr;
    // Five more bytes than the path itself: a dot, the three letters of the extension and the
    // terminator. defext works inside this buffer.
    std::vector<char> name(strlen(path) + 5);
    memcpy(name.data(), path, strlen(path) + 1);
    defext(name.data(), "chm");
    std::vector<char> text;
    if (!readWhole(name.data(), text))
        return nullptr;
    try {
        Reader reader(path, withTraining, text.data());
        return reader.run();
    } catch (const Refusal &) {
        return nullptr;
    } catch (const FatalError &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "readCHMM: out of memory reading %s\n", path);
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// CHM writer
// ---------------------------------------------------------------------------

namespace {

// Output text collected in memory and passed to the stream in large pieces.
class Out {
  public:
    explicit Out(FILE *f) : f_(f) { buf_.reserve(1 << 16); }
    // Text may stay in the buffer until this runs, so an Out must go out of scope or be flushed
    // before its stream is closed.
    ~Out() { flush(); }
    Out &s(std::string_view v)
    {
        buf_.append(v);
        // Only this method checks the size. g and d add a few characters at a time, and the next
        // call of s catches up.
        if (buf_.size() > (1 << 20))
            flush();
        return *this;
    }
    // %g: six significant digits, the shorter of fixed and exponent notation.
    Out &g(double v)
    {
        char b[64];
        // to_chars does not depend on the locale, so the decimal mark is a point everywhere.
        // Digits beyond the sixth are lost when a set is written and read again.
        auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::general, 6);
        buf_.append(b, r.ptr);
        return *this;
    }
    Out &d(long v)
    {
        char b[24];
        auto r = std::to_chars(b, b + sizeof b, v);
        buf_.append(b, r.ptr);
        return *this;
    }
    void flush()
    {
        if (!buf_.empty())
            fwrite(buf_.data(), 1, buf_.size(), f_);
        buf_.clear();
    }

  private:
    FILE *f_;
    std::string buf_;
};

// Building a string_view from a null pointer is undefined, so optional strings go through here
// before they reach Out::s.
const char *str(const char *s)
{
    return s ? s : "";
}

// Writes one stream record in the form readStream accepts. For a part, owner is the main stream,
// whose combined arrays hold the values; without an owner the record's own arrays are used. Each
// record is written with its own size, so reading the file back splits the group in the same way.
void streamTag(Out &o, const HMMSTREAM *r, const HMMSTREAM *owner)
{
    const HMMSTREAM *w = owner ? owner : r;
    if (r->type == STREAM_DISCRETE) {
        o.s("  <STREAM id=").d(r->id).s(" type=discrete name=").s(r->name).s(" levels=").d(r->ncoe);
        o.s(" weight=").g(r->weight).s(r->ignore ? " ignore" : "").s(">\n");
        o.s("    <NAMES>");
        for (int j = 0; r->names && j < r->ncoe; j++)
            o.s(str(r->names[j])).s(" ");
        o.s("</NAMES>\n");
        o.s("  </STREAM>\n");
        return;
    }
    o.s("  <STREAM id=").d(r->id).s(r->type == STREAM_FBPAIRS ? " type=fbpairs" : " type=continuous");
    o.s(" name=").s(r->name).s(" ncoe=").d(r->partNcoe);
    // Left out when all coefficients are used, which is what readStream assumes without the key,
    // and when none are, since it refuses nuse=0 and expects ignore.
    if (r->partNuse > 0 && r->partNuse < r->partNcoe)
        o.s(" nuse=").d(r->partNuse);
    if (r->type == STREAM_CONTINUOUS && r->theta > 0)
        o.s(" theta=").d(r->theta);
    o.s(" weight=").g(r->weight).s(" win=").g(r->win).s(" step=").g(r->step);
    o.s(r->ignore ? " ignore" : "").s(">\n");
    const CSTAT &c = w->cstat;
    if (c.ncoe > 0 && c.mn) {
        // Fetches the value of the record's coefficient k from its combined position, giving 0 for
        // a missing matrix or a position outside it.
        auto at = [&](double **m, int k) {
            int i = streamCoefficientRealIndex(r, k);
            return m && i >= 0 && i < c.ncoe ? m[i][0] : 0.0;
        };
        o.s("    <STATS>\n        ");
        for (int k = 0; k < r->partNcoe; k++)
            o.g(at(c.mn, k)).s(" ");
        o.s("\n        ");
        for (int k = 0; k < r->partNcoe; k++)
            o.g(at(c.var, k)).s(" ");
        o.s("\n    </STATS>\n");
        o.s("    <WEIGHTS>\n        ");
        for (int k = 0; k < r->partNcoe; k++) {
            int i = streamCoefficientRealIndex(r, k);
            o.g(w->weights && i >= 0 && i < w->ncoe ? w->weights[i] : 0.0).s(" ");
        }
        o.s("\n    </WEIGHTS>\n");
    }
    o.s("  </STREAM>\n");
}

// Writes the statistics of one state and stream in the order readStatsSection reads them: means,
// variances and weight for each mixture.
void statsSection(Out &o, const HMMSTREAM &s, int k, const CSTAT *c)
{
    if (s.type == STREAM_DISCRETE) {
        o.s("    <STATS stream=").d(k).s(">\n       ");
        for (int l = 0; c && c->mn && l < c->ncoe; l++)
            o.s(" ").g(std::fabs(ll2p(c->mn[l][0])));
        o.s("\n    </STATS>\n");
        return;
    }
    // Without complete statistics a single mixture with means 0, variances 1 and weight 1 is
    // written, so the section is never left empty and the file keeps one section per stream.
    bool none = !c || c->nmix <= 0 || !c->mn || !c->var || !c->wt;
    int nmix = none ? 1 : c->nmix;
    int ncoe = c ? c->ncoe : s.ncoe;
    o.s("    <STATS stream=").d(k).s(" nmix=").d(nmix).s(">\n       ");
    for (int m = 0; m < nmix; m++) {
        if (m > 0)
            o.s("\n\n       ");
        for (int i = 0; i < ncoe; i++)
            o.s(" ").g(none ? 0.0 : c->mn[i][m]);
        o.s("\n       ");
        for (int i = 0; i < ncoe; i++)
            o.s(" ").g(none ? 1.0 : c->var[i][m]);
        o.s("\n       ");
        o.s(" ").g(none ? 1.0 : c->wt[m]);
    }
    o.s("\n    </STATS>\n");
}

}  // namespace

// Writes one stream record and leaves the stream open. The text reaches it when o goes out of
// scope.
extern "C" void writeSTREAMTag(HMMSET *set, HMMSTREAM *record, HMMSTREAM *owner, FILE *stream)
{
    (void)set;
    if (!record || !stream)
        return;
    Out o(stream);
    streamTag(o, record, owner);
}

// Writes the whole set and then closes the stream, also when set is null, so the caller must not
// use the stream afterwards.
extern "C" int writeCHMMStream(HMMSET *set, FILE *stream)
{
    if (!stream)
        return 0;
    if (set) {
        Out o(stream);
        // The version string is freed by CharPtr at the end of this block.
        CharPtr ver(libmarkovGetVersion());
        o.s("<OBSTRUCT scalefact=").g(set->scalefact).s(" totobs=").d(set->totobs);
        o.s(" ver=").s(str(ver.get())).s(">\n");
        for (int i = 0; set->stream && i < set->nStream; i++) {
            streamTag(o, &set->stream[i], nullptr);
            // Parts are written directly after their main stream. They carry the same id, by which
            // readStream recognizes them as parts.
            for (int j = set->nStream; j < set->nStreamRec; j++)
                if (set->stream[j].id == set->stream[i].id)
                    streamTag(o, &set->stream[j], &set->stream[i]);
        }
        o.s("</OBSTRUCT>\n\n");
        for (int i = 0; set->model && i < set->nModel; i++) {
            const HMMMODEL &m = set->model[i];
            double logl = m.logl;
            if (std::isnan(logl)) {
                // Hands the text collected so far to the stream before the message is printed.
                // Only the local copy of the value is replaced; the model keeps its NaN.
                o.flush();
                fprintf(stderr, "phn->logl NaN for model %s\n", str(m.name));
                logl = p2ll(0.0);
            }
            o.s("<MODEL name=").s(str(m.name)).s(" states=").d(m.nState).s(" logl=").g(logl);
            o.s(m.mutable_ ? " mutable" : " fixed");
            if (m.nSpliceSlots > 0 && m.spliceSlots) {
                o.s(" spliceSlots=");
                for (int j = 0; j < m.nSpliceSlots; j++) {
                    // The list is written without spaces, because nextag ends a value at the first
                    // blank.
                    if (j > 0)
                        o.s(",");
                    o.d(m.spliceSlots[j]);
                }
            }
            o.s(">");
            if (m.stm) {
                o.s("\n  <STM>\n");
                for (int r = 0; r < m.nState; r++) {
                    o.s("    ");
                    for (int c = 0; c < m.nState; c++)
                        o.s(" ").g(m.stm[r][c]);
                    o.s("\n");
                }
                o.s("  </STM>");
            }
            if (m.state) {
                o.s("\n");
                // The first and the last state are left out; readModel creates them from the state
                // count.
                for (int j = 1; j <= m.nState - 2; j++) {
                    const HMSTATE *st = m.state[j];
                    if (!st)
                        continue;
                    if (st->tie) {
                        // A tied state gets no statistics and none of the count or duration keys,
                        // since readState ends with an error if those are nonzero beside a tie.
                        o.s("  <STATE id=").d(st->id).s(" mid=").d(st->mid).s(" tie=").d(st->tie->id);
                        o.s("></STATE>\n");
                        continue;
                    }
                    o.s("  <STATE id=").d(st->id).s(" mid=").d(st->mid).s(" nobs=").d(st->nobs);
                    o.s(" nuse=").d(st->nuse).s(" durmn=").g(st->durmn).s(" dursd=").g(st->dursd);
                    o.s(" logl=").g(st->logl).s(">\n");
                    for (int k = 0; set->stream && k < set->nStream; k++)
                        statsSection(o, set->stream[k], k, st->stat ? &st->stat[k] : nullptr);
                    o.s("  </STATE>\n");
                }
            }
            o.s("</MODEL>\n");
        }
    }
    // The Out above has left its block by now and passed its remaining text to the stream, so
    // nothing is lost by closing.
    fflush(stream);
    fclose(stream);
    return 0;
}

// Returns 1 when path is null or the file cannot be opened, and otherwise the 0 of
// writeCHMMStream.
extern "C" int writeCHMM(HMMSET *set, const char *path)
{
    if (!path)
        return 1;
    // A path beginning with '-' selects standard output, which writeCHMMStream closes, so the
    // process cannot print to it afterwards.
    if (path[0] == '-')
        return writeCHMMStream(set, stdout);
    std::vector<char> name(strlen(path) + 5);
    memcpy(name.data(), path, strlen(path) + 1);
    defext(name.data(), "chm");
    FILE *f = fopen(name.data(), "w");
    if (!f)
        return 1;
    return writeCHMMStream(set, f);
}
