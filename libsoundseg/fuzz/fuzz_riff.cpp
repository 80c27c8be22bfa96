// Opens arbitrary bytes as a RIFF wave file, reads every sample and segment,
// updates the file (a segment, a few samples) and reads it again.
#include "libsoundseg.h"
#include "sampleio.h"
#include "segments.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// The process id keeps fuzzers running side by side from overwriting each other's file.
static std::string fuzz_path()
{
    return "/tmp/fuzz_riff_" + std::to_string(::getpid()) + ".wav";
}

static void read_everything(wfp *w)
{
    const int nchan = w->nchan > 0 ? w->nchan : 1;
    const int records = 64;
    std::vector<int16_t> block(static_cast<size_t>(records) * static_cast<size_t>(nchan));
    wavchan(w, -1);
    wavpos(w, 0);
    int64_t left = w->segend - w->segstart;
    // The guard ends the loop after 4096 blocks of 64 records, 262144 in all, however long the
    // header claims the data to be.
    for (int guard = 0; left > 0 && guard < 4096; ++guard) {
        int got = inwav(w, records, block.data());
        if (got <= 0)
            break;
        left -= got;
    }
    if (mtsegs *t = mtGetSegs(w))
        mtFreeSegs(t);
}

// Runs up to four passes over one file: a full read, a read through a segment selector, an update,
// and a read of the updated result. Each pass is skipped if its open fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    wdb d{};
    if (wfp *w = opnwav(path.c_str(), "r", &d)) {
        read_everything(w);
        clswav(w);
    }
    // The name of the first segment (if any) selects a range and channel 1.
    std::string first;
    if (wfp *w = opnwav(path.c_str(), "r", &d)) {
        // The name is pasted into a "path@name#1" string below, so names with characters that
        // could change how that string is split are left out. It is copied because clswav frees
        // the list.
        if (w->segs.first && w->segs.first->name[0] && !std::strpbrk(w->segs.first->name, "@$#'\"/\\"))
            first = w->segs.first->name;
        clswav(w);
    }
    if (!first.empty())
        if (wfp *w = opnwav((path + "@" + first + "#1").c_str(), "r", &d)) {
            read_everything(w);
            clswav(w);
        }
    if (wfp *w = opnwav(path.c_str(), "o", &d)) {
        addseg(w, "fz", 0, 1);
        mtAddSeg(w, "t", 0, 2, "tier");
        // Moves to just past the last record, so that the samples written next extend the data.
        wavpos(w, w->segend - w->segstart);
        for (int i = 0; i < 3; ++i)
            osam(w, static_cast<int16_t>(i));
        clswav(w);
        if (wfp *r = opnwav(path.c_str(), "r", &d)) {
            read_everything(r);
            clswav(r);
        }
    }
    ::unlink(path.c_str());
    return 0;
}
