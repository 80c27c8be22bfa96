#include "segtbl_internal.h"

#include <cstring>
#include <utility>

// Exchange sort: for each i, every later j is swapped with i when it comes
// first. Not stable; kept exactly so equal keys keep this order.
extern "C" void mtSortSegs(mtsegs *table)
{
    if (!table || !table->seg || table->nseg < 2)
        return;
    mtseg *s = table->seg;
    for (int32_t i = 0; i + 1 < table->nseg; ++i)
        for (int32_t j = i + 1; j < table->nseg; ++j)
            if (s[j].start < s[i].start || (s[j].start == s[i].start && s[j].tier < s[i].tier))
                std::swap(s[i], s[j]);
}

// Fixed table: 40-byte entries, count (16 bits) at byte 0 of entry 0, start
// (32 bits) at byte 4 of every entry.
extern "C" void sort_segs(void *table)
{
    if (!table)
        return;
    unsigned char *t = static_cast<unsigned char *>(table);
    int16_t count;
    std::memcpy(&count, t, sizeof count);
    auto start = [t](int k) {
        int32_t v;
        std::memcpy(&v, t + 40 * k + 4, sizeof v);
        return v;
    };
    for (int i = 0; i + 1 < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (start(j) < start(i)) {
                unsigned char tmp[40];
                std::memcpy(tmp, t + 40 * i, 40);
                std::memcpy(t + 40 * i, t + 40 * j, 40);
                std::memcpy(t + 40 * j, tmp, 40);
            }
    // The count belongs to entry 0, whichever entry is there now.
    for (int k = 1; k < count; ++k)
        std::memset(t + 40 * k, 0, 2);
    std::memcpy(t, &count, sizeof count);
}
