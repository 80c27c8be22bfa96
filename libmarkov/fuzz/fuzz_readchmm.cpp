// libFuzzer target for the CHM reader (and the writer on what it reads).
// The reader's source is compiled in here so that it is instrumented, with
// structural errors unwinding instead of ending the process.
#define QUORVEL_FUZZING 1
#include "../tagparser.cpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = "/tmp/fuzz_readchmm_" + std::to_string(getpid()) + ".chm";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    HMMSET *set = readCHMM(path.c_str(), size > 0 && (data[0] & 1));
    if (set) {
        if (FILE *out = fopen("/dev/null", "w"))
            writeCHMMStream(set, out);
        hmmsetGetMaxMixtures(set);
        freeHMMSET(set);
    }
    // The scanner's other entry points on the same text.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    for (int pos = 0; pos < static_cast<int>(text.size());) {
        int before = pos;
        free(nextword(text.c_str(), &pos));
        if (pos == before)
            pos++;
    }
    int zero = 0;
    findtag(text.c_str(), &zero, "STATE", 0);
    findtag(text.c_str(), &zero, "MODEL", 1);
    return 0;
}
