// Opening and creating wave files by name.
#include "libsoundseg.h"
#include "sampleio.h"
#include "segments.h"
#include "soundseg_internal.h"
#include "textfn.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxName = 197; // names of this length or more are refused
constexpr size_t kPart = 256;    // size of the parsefname output buffers

const char *const kMe = "opnwav";

void set_status(wdb *db, int s)
{
    db->status = static_cast<int16_t>(s);
}

bool ends_with_mp3(const std::string &s)
{
    // At least one character must come before the extension, so plain ".mp3" is not taken as an
    // MP3 name.
    if (s.size() < 5)
        return false;
    std::string t = s.substr(s.size() - 4);
    return t == ".mp3" || t == ".MP3";
}

// Copies src into a kPart buffer, cut to fit.
void put_part(char *dst, const char *src)
{
    std::snprintf(dst, kPart, "%s", src);
}

// Channel text: "" is 0; otherwise an optional sign and decimal digits.
bool parse_channel(const char *text, long *out)
{
    if (!*text) {
        *out = 0;
        return true;
    }
    // strtol reports overflow through errno and never clears it, so an old value would make a good
    // number look bad.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Trailing blanks are accepted: "3 " gives 3, while "3x" is refused.
    while (end && *end == ' ')
        ++end;
    if (errno || end == text || *end)
        return false;
    *out = v;
    return true;
}

// Builds a zeroed handle, so its lists, flags and positions start empty, and gives it its own
// copies of the default tier names. The tier count grows only after an allocation succeeds, so a
// release halfway sees filled slots only.
wfp *new_handle()
{
    auto *wf = static_cast<wfp *>(std::calloc(1, sizeof(wfp)));
    if (!wf)
        return nullptr;
    // 0 is a valid descriptor, so the zeroed field can't stand for "no file open".
    wf->fd = -1;
    for (int i = 0; i < defaultTiers.count && i < WAV_MAXTIERS; ++i) {
        char *t = static_cast<char *>(std::calloc(1, 16));
        if (!t) {
            wav_release(wf);
            return nullptr;
        }
        // At most 15 characters are copied; the 16th byte stays zero from calloc and ends the
        // name.
        if (defaultTiers.name[i])
            std::memcpy(t, defaultTiers.name[i], strnlen(defaultTiers.name[i], 15));
        wf->tiers.name[wf->tiers.count++] = t;
    }
    return wf;
}

// Outline of a 44-byte header: RIFF size at byte 4, format chunk size at 16, 16 bytes of format
// data from 20, data size at 40. create_file puts real numbers over the three sizes.
const char kRiffPlaceholder[] = "RIFFvoidWAVEfmt void:incomplete-----dataVOID";

} // namespace

// Weak placeholders for the legacy 512-byte header format.
__attribute__((weak)) int wav_legacy_supported(void)
{
    return 0;
}

// A normal definition of the same name replaces this weak one at link time. The special result
// tells opnwav that there is no reader, so it sets WS_INVALID and skips the checks on the parsed
// data.
__attribute__((weak)) int wav_legacy_read(wfp *)
{
    wav_error(2, kMe, "Legacy wave headers are not supported yet");
    return WAV_LEGACY_UNSUPPORTED;
}

__attribute__((weak)) int wav_legacy_create(wfp *)
{
    wav_error(2, "create_file", "Legacy wave headers are not supported yet");
    return WS_ALLOC;
}

__attribute__((weak)) int wav_legacy_write_header(wfp *)
{
    wav_error(2, "clswav", "Legacy wave headers are not supported yet");
    return -1;
}

// Cuts at the last slash or backslash, then lets dcs split the rest at "@", "$" and "#". The
// delimiter that ended one field decides where the next one goes: "#" leads to the channel, the
// others to the segment. So "dir/a@s#1" gives "dir/", "a", "s" and "1". If a kind occurs twice,
// the later field replaces the earlier one.
extern "C" void parsefname(const char *name, char *directory, char *base, char *segment, char *channel)
{
    // Cleared before the null check below, so the buffers that were given hold "" even when
    // another argument is missing.
    if (directory)
        *directory = 0;
    if (base)
        *base = 0;
    if (segment)
        *segment = 0;
    if (channel)
        *channel = 0;
    if (!name || !directory || !base || !segment || !channel)
        return;
    const char *sep = nullptr;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            sep = p;
    std::string dir = sep ? std::string(name, static_cast<size_t>(sep - name + 1)) : std::string();
    const char *rest = sep ? sep + 1 : name;
    put_part(directory, dir.c_str());

    // As long as the whole remaining text, so a single field always fits.
    std::vector<char> field(std::strlen(rest) + 1);
    int pos = 0;
    char delim = 0;
    dcs("@$#", &pos, rest, field.data(), &delim);
    put_part(base, field.data());
    while (delim) {
        // Saved first, because dcs overwrites delim with the delimiter that ends the field now
        // being read.
        char which = delim;
        dcs("@$#", &pos, rest, field.data(), &delim);
        if (which == '#')
            put_part(channel, field.data());
        else
            put_part(segment, field.data());
    }
}

extern "C" int file_type(int fd)
{
    char sig[7];
    // A file shorter than 7 bytes counts as unreadable. Both the failure and the success path seek
    // back to the start.
    if (::lseek(fd, 0, SEEK_SET) < 0 || rawio::readUpTo(fd, sig, 7) != 7) {
        wav_error(2, kMe, "Unable to read file");
        ::lseek(fd, 0, SEEK_SET);
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    if (!std::memcmp(sig, "NIST_1A", 7))
        return WAV_SPHERE;
    if (!std::memcmp(sig, "RIFF", 4))
        return WAV_RIFF;
    return WAV_LEGACY;
}

// Corrects the block in place first and copies it afterwards, so the caller sees the values really
// used. A refused format resets the whole block, not just the format.
extern "C" void wdb_to_wfp(wfp *wf, wdb *db)
{
    if (!wf || !db) {
        wav_error(1, "wdb_to_wfp", "invalid pointer");
        return;
    }
    // Written as a negated comparison so that NaN is replaced as well.
    if (!(db->aux_float >= 1.0f))
        db->aux_float = 1.0f;
    if (db->bits < 1)
        db->bits = 16;
    if (db->nchan < 1 || db->nchan > WAV_MAXCHAN)
        db->nchan = 1;
    if (invalidfmt(db->format)) {
        wav_error(1, "wdb_to_wfp", "Invalid data block--using defaults");
        db->format = PC_FORMAT;
        db->ftype = WAV_RIFF;
        db->bits = 16;
        db->srate = 16000;
        db->level = 0;
        db->nseg = 0;
        db->nchan = 1;
        db->aux_float = 1.0f;
        db->aux_word = 0;
        db->segfmt = 0;
        db->status = 0;
    }
    // The block holds the rate as signed 16 bits; the cast restores rates above 32767, for example
    // -21436 becomes 44100.
    wf->srate = static_cast<uint16_t>(db->srate);
    wf->frate = wf->srate;
    wf->nchan = db->nchan;
    wf->ftype = db->ftype;
    wf->ffmt = db->format;
    wf->segfmt = db->segfmt == 1 ? 1 : 0;
    wf->aux_float = db->aux_float;
    wf->aux_word = db->aux_word;
    wf->level = 0;
    // These formats have a fixed width that overrides the caller's bits: OB_FORMAT with bits 16
    // still gets 12. Other formats keep the requested width.
    switch (db->format) {
    case OB_FORMAT:
    case TC_FORMAT:
        wf->fbits = 12;
        break;
    case PC_FORMAT:
        wf->fbits = 16;
        break;
    case O8_FORMAT:
        wf->fbits = 8;
        break;
    default:
        wf->fbits = db->bits;
    }
    wf->fbytes = static_cast<int16_t>(bytes_needed(wf->fbits));
    // Bytes of one record in the file: 12 bits need 2 bytes, so two channels give a unit of 4.
    wf->datacks.unit = static_cast<int16_t>(wf->fbytes * wf->nchan);
}

extern "C" int create_file(wfp *wf, const char *path)
{
    static const char *me = "create_file";
    if (!wf || !path) {
        wav_error(1, me, "invalid pointer");
        return WS_NAME;
    }
    const int type = wf->ftype;
    // Every refusal comes before the file is touched.
    if (type != WAV_RIFF && type != WAV_TEMP && type != WAV_LEGACY) {
        wav_error(2, kMe, "Unrecognizable filetype");
        return WS_INVALID;
    }
    if (type == WAV_LEGACY && !wav_legacy_supported())
        return wav_legacy_create(wf);
    // Records can't be mapped onto file offsets without a positive unit. The test must stay ahead
    // of the open, whose O_TRUNC would empty an existing file.
    if (wf->datacks.unit <= 0) {
        wav_error(2, "add_chunk_here", "DEBUG: Unit size not set");
        wav_error(2, kMe, "Allocation error");
        return WS_ALLOC;
    }

    std::string actual = path;
    int fd;
    if (type == WAV_TEMP) {
        // Unpredictable name, exclusive creation: dir/baseXXXXXX.ext
        size_t slash = actual.find_last_of("/\\");
        // A dot counts as the start of the extension only after the last separator. "t/x.wav"
        // becomes "t/xXXXXXX.wav" with a suffix length of 4, while "a.b/c" has no extension and
        // becomes "a.b/cXXXXXX".
        size_t dot = actual.find_last_of('.');
        size_t cut = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? dot
                                                                                               : actual.size();
        std::string suffix = actual.substr(cut);
        actual = actual.substr(0, cut) + "XXXXXX" + suffix;
        std::vector<char> tmpl(actual.begin(), actual.end());
        tmpl.push_back(0);
        fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
        // mkstemps fills in the X characters in place, so the real name has to be read back from
        // the template.
        actual = tmpl.data();
    } else {
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    }
    if (fd < 0) {
        std::string msg = "Can't open new file: " + std::string(path);
        wav_error(2, kMe, msg.c_str());
        return WS_NAME;
    }
    std::free(wf->path);
    wf->path = strdup(actual.c_str());
    // Stored before the path is checked, so the handle holds the open descriptor on the failure
    // path too.
    wf->fd = fd;
    if (!wf->path) {
        wav_error(2, kMe, "Allocation error");
        return WS_ALLOC;
    }

    if (type == WAV_LEGACY) {
        int r = wav_legacy_create(wf);
        if (r)
            return r;
    } else {
        unsigned char hdr[44];
        std::memcpy(hdr, kRiffPlaceholder, 44);
        // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36 while there is no sample data.
        rawio::putLE32(hdr + 4, 36);  // RIFF size
        rawio::putLE32(hdr + 16, 16); // format chunk size
        rawio::putLE32(hdr + 40, 0);  // data size
        if (rawio::writeUpTo(fd, hdr, 44) != 44) {
            wav_error(2, kMe, "Write error");
            return WS_INVALID;
        }
        // Bytes per segment slot, the same pairing as in set_segt_fmt.
        wf->segcks.unit = wf->segfmt == 1 ? 48 : 24;
    }
    // Asks for the header to be written at close, since the one on disk still has placeholder text
    // as its format data.
    wf->flags |= WF_HEADER;
    // add_chunk_here registers the chunk at the current position, so the seek to the end must come
    // first. After the 44-byte header the data chunk starts at offset 44 with size 0.
    if (::lseek(fd, 0, SEEK_END) < 0 || !add_chunk_here(fd, &wf->datacks, 0)) {
        wav_error(2, kMe, "Allocation error");
        return WS_ALLOC;
    }
    return 0;
}

extern "C" wfp *opnmp3(const char *, const char *, wdb *db)
{
    wav_error(2, "opnmp3", "MP3 files can't be read");
    if (db)
        set_status(db, WS_INVALID);
    return nullptr;
}

// Checks name and mode, splits the name, then either parses an existing file or prepares a new one
// from db; both ways meet in the common completion. Mode "a" takes the second way when the file
// doesn't exist. Failures are told through db->status, so a null db is refused at once. On success
// db is overwritten with the handle's actual values.
extern "C" wfp *opnwav(const char *name, const char *mode, wdb *db)
{
    if (!db) {
        wav_error(1, kMe, "invalid pointer");
        return nullptr;
    }
    if (!name || !*name) {
        wav_error(2, kMe, "Filename not given");
        set_status(db, WS_NAME);
        return nullptr;
    }
    if (std::strlen(name) >= kMaxName) {
        wav_error(2, kMe, "Filename too long");
        set_status(db, WS_NAME);
        return nullptr;
    }
    std::string nm = name;
    if (!nm.empty() && nm.front() == '"')
        nm.erase(0, 1);
    if (!nm.empty() && nm.back() == '"')
        nm.pop_back();
    if (nm.empty()) {
        wav_error(2, kMe, "Filename not given");
        set_status(db, WS_NAME);
        return nullptr;
    }
    const char m = mode ? static_cast<char>(std::tolower(static_cast<unsigned char>(mode[0]))) : 0;
    // The test for zero must come first: strchr also finds the terminating zero and would accept
    // an empty mode.
    if (!m || !std::strchr("rpoanw", m)) {
        wav_error(2, kMe, "Invalid mode");
        set_status(db, WS_NAME);
        return nullptr;
    }
    // Looks at the end of the whole name, selectors included, so "a.mp3@s" does not take this
    // branch.
    if (ends_with_mp3(nm)) {
        if (m == 'w' || m == 'n') {
            wav_error(2, kMe, "MP3 files can't be written");
            set_status(db, WS_MP3);
            return nullptr;
        }
        // There is nothing to create for an MP3 name, so append is passed on as a plain open.
        return opnmp3(nm.c_str(), m == 'a' ? "o" : mode, db);
    }

    wfp *wf = new_handle();
    if (!wf) {
        wav_error(2, kMe, "Nwfp Allocation error");
        set_status(db, WS_ALLOC);
        return nullptr;
    }
    set_status(db, 0);
    wf->name = strdup(nm.c_str());
    if (!wf->name) {
        wav_error(2, kMe, "Nwfp Allocation error");
        set_status(db, WS_ALLOC);
        wav_release(wf);
        return nullptr;
    }

    char dir[kPart], base[kPart], seg[kPart], chan[kPart];
    parsefname(nm.c_str(), dir, base, seg, chan);
    if (!base[0]) {
        wav_error(2, kMe, "Filename not given");
        set_status(db, WS_NAME);
        wav_release(wf);
        return nullptr;
    }
    std::string path = std::string(dir) + base;
    std::vector<char> pbuf(path.begin(), path.end());
    // The spare zero bytes give defext room to append an extension in place.
    pbuf.resize(path.size() + 8, 0);
    defext(pbuf.data(), "wav");
    path = pbuf.data();

    long channel = 0;
    // An absent channel part selects channel 0, and -1 selects all. A bad value is only remembered
    // here, because the upper limit depends on the channel count, known once the file is parsed or
    // db applied.
    const bool chan_ok = parse_channel(chan, &channel) && channel >= -1 && channel < WAV_MAXCHAN;
    // Shared exit for failures from here until the file is open or created. It releases the
    // handle, so anything needed from wf must be used before the call.
    auto refuse = [&](int status) -> wfp * {
        set_status(db, status);
        wav_release(wf);
        return nullptr;
    };

    int fd = -1;
    bool existing = false;
    if (m != 'n' && m != 'w') {
        fd = ::open(path.c_str(), (m == 'r' || m == 'p') ? O_RDONLY : O_RDWR);
        // In mode "a" a missing file is no failure; fd stays negative and the creation branch
        // follows. In the other modes it gives WS_NAME without a message, while other errors are
        // printed.
        if (fd < 0 && !(m == 'a' && errno == ENOENT)) {
            if (errno != ENOENT) {
                std::string msg = "Can't open file: " + path + " (" + std::strerror(errno) + ")";
                wav_error(2, kMe, msg.c_str());
            }
            return refuse(WS_NAME);
        }
        existing = fd >= 0;
    }

    if (existing) {
        wf->fd = fd;
        wf->path = strdup(path.c_str());
        if (m == 'r' || m == 'p')
            wf->flags |= WF_RDONLY;
        int type = file_type(fd);
        if (type < 0) {
            wav_error(2, kMe, "Unable to read file");
            return refuse(WS_INVALID);
        }
        wf->ftype = static_cast<int16_t>(type);
        int status = 0;
        bool have_reader = true;
        int r = 0;
        if (type == WAV_RIFF || type == WAV_TEMP) {
            r = read_riff(wf);
        } else if (type == WAV_LEGACY) {
            r = wav_legacy_read(wf);
            if (r == WAV_LEGACY_UNSUPPORTED) {
                have_reader = false;
                status = WS_INVALID;
            }
        } else if (type == WAV_SPHERE) {
            wav_error(1, kMe, "Can't read SPHERE yet");
            status = WS_INVALID;
            have_reader = false;
        } else {
            wav_error(1, kMe, "Corrupt file_type");
            status = WS_INVALID;
            have_reader = false;
        }
        if (have_reader) {
            if (r < 0) {
                wav_error(2, kMe, "Invalid file");
                status = WS_INVALID;
            }
            // Runs even after a failed parse, so a refused format replaces WS_INVALID with
            // WS_FORMAT.
            if (invalidfmt(wf->ffmt)) {
                wav_error(2, kMe, "Invalid format");
                status = WS_FORMAT;
            }
        }
        if (!status && !wf->datacks.first) {
            wav_error(2, kMe, "No 'data' chunk in file");
            status = WS_INVALID;
        }
        if (status)
            return refuse(status);
        if (seg[0]) {
            int64_t s = 0, e = 0;
            if (locseg_rec(wf, seg, &s, &e) < 0) {
                wav_error(2, kMe, "Invalid segment requested");
                return refuse(WS_SEGMENT);
            }
            if (s < 0 || e < s) {
                wav_error(2, kMe, "Invalid segment requested");
                return refuse(WS_SEGMENT);
            }
            // With 1000 records, a segment 900 to 1200 is cut to 900 to 1000, and one from 1100 to
            // 1200 becomes the empty range 1000 to 1000. This only warns; the open goes on.
            if (e > wf->datacks.total) {
                wav_error(1, kMe, "segment ends after the sample data; range cut at the end of the data");
                e = wf->datacks.total;
                if (s > e)
                    s = e;
            }
            wf->segstart = s;
            wf->segend = e;
            wf->flags |= WF_SEGMENT;
        } else {
            wf->segstart = 0;
            wf->segend = wf->datacks.total;
        }
    } else {
        if (seg[0]) {
            wav_error(2, kMe, "New files can't have segments");
            return refuse(WS_SEGMENT);
        }
        wdb_to_wfp(wf, db);
        if (wf->ftype != WAV_RIFF && wf->ftype != WAV_TEMP &&
            (wf->ftype != WAV_LEGACY || !wav_legacy_supported())) {
            // The same refusal create_file gives, before anything is created.
            return refuse(create_file(wf, path.c_str()));
        }
    }

    // Common completion; the checks below come before a new file is created.
    wf->afmt = def_format;
    // The active format comes from the library defaults, not from the file, so with the initial
    // settings callers get 16-bit samples even from an 8-bit file.
    wf->abits = def_smplbits;
    wf->abytes = static_cast<int16_t>(bytes_needed(wf->abits));
    wf->recbytes = static_cast<int16_t>(wf->abytes * wf->nchan);
    wf->chan = static_cast<int16_t>(chan_ok ? channel : 0);
    wf->bufrec = wf->segstart;
    wav_set_bufcap(wf);
    int status = 0;
    // The buffer has to hold at least one complete record.
    if (wf->bufcap < wav_recsize(wf)) {
        wav_error(2, kMe, "Record length too large");
        status = WS_RECLEN;
    }
    // -1 passes, being below any channel count. When both checks fail, this status replaces
    // WS_RECLEN.
    if (!chan_ok || channel >= wf->nchan) {
        wav_error(2, kMe, "Invalid channel requested");
        status = WS_CHANNEL;
    }
    if (status)
        return refuse(status);

    if (!existing) {
        int r = create_file(wf, path.c_str());
        if (r) {
            // Only a temporary file is removed again. The unlink must precede refuse, which
            // releases the handle that holds the path.
            if (wf->ftype == WAV_TEMP && wf->path && wf->fd >= 0)
                ::unlink(wf->path);
            return refuse(r);
        }
        wf->segstart = wf->segend = 0;
        wf->bufrec = 0;
    }

    db->format = wf->ffmt;
    db->ftype = wf->ftype;
    db->bits = wf->fbits;
    db->srate = static_cast<int16_t>(wf->srate);
    db->level = wf->level;
    db->nseg = wf->segs.count;
    db->nchan = wf->nchan;
    db->segfmt = wf->segfmt;
    db->aux_float = wf->aux_float;
    db->aux_word = wf->aux_word;
    set_status(db, 0);

    if (mv_to_pos(wf, wf->segstart) < 0) {
        set_status(db, WS_INVALID);
        // Closes with clswav rather than a bare release, so a new file marked WF_HEADER still gets
        // its header written.
        clswav(wf);
        return nullptr;
    }
    // The result is not checked: a new file has no records to load, and isam and inwav call chgbuf
    // themselves when they find the buffer empty.
    ibuff(wf);
    return wf;
}
