// Spoken text and phoneme strings from a client: the embedded-command rewriting
// and the phoneme conversion must take any bytes. The first byte chooses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PhonemeTable.h"
#include "TextIntake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        static const quorvel::PhonemeTable table = quorvel::makePhonemeTable();
        std::vector<std::string> converted;
        std::string residual;
        const bool ok = quorvel::convertPhonemeString(table, text, converted, residual);
        if (ok != residual.empty() || residual.size() > text.size()) __builtin_trap();
    } else {
        size_t dropped = 0;
        const std::string out = quorvel::rewriteEmbeddedCommands(text, [&] { ++dropped; });
        // Text without brackets passes unchanged; a bracket yields one mark or one report.
        if (text.find("[[") == std::string::npos && (out != text || dropped != 0)) __builtin_trap();
        if (dropped > text.size() / 4) __builtin_trap();
    }
    return 0;
}
