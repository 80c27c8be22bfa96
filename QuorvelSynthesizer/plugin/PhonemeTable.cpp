/*
 * Supplies the symbol table and a table-driven converter that consumes a string from the front,
 * collecting output symbols until the input is used up or no key fits.
 */
#include "PhonemeTable.h"

namespace quorvel {

PhonemeTable makePhonemeTable()
{
    return PhonemeTable{
        {"%", "00"},  {"@", "0B"},  {"AE", "AE"}, {"EY", "EI"}, {"AO", "AO"},
        {"AX", "AX"}, {"IY", "II"}, {"EH", "EH"}, {"IH", "IH"}, {"AY", "AI"},
        {"IX", "IX"}, {"AA", "AA"}, {"UW", "UW"}, {"OW", "OU"}, {"AW", "AU"},
        {"OY", "OI"}, {"b", "BB"},  {"C", "CH"},  {"d", "DD"},  {"D", "DH"},
        {"f", "FF"},  {"g", "GG"},  {"h", "HX"},  {"J", "JH"},  {"k", "KK"},
        {"l", "LL"},  {"m", "MM"},  {"n", "NN"},  {"N", "NX"},  {"p", "PP"},
        {"r", "RR"},  {"s", "SS"},  {"S", "SH"},  {"t", "TT"},  {"T", "TH"},
        {"v", "VV"},  {"w", "WW"},  {"y", "JY"},  {"z", "ZZ"},  {"Z", "ZH"},
    };
}

// Keys must not be empty, or pos would never advance. No key in the built table begins another, so
// key order cannot change the result: "bAE" takes two passes, "AEb" one, as AE sorts before b.
bool convertPhonemeString(const PhonemeTable &table, const std::string &input,
                          std::vector<std::string> &converted, std::string &residual)
{
    converted.clear();
    size_t pos = 0;  // start of the unconverted rest
    while (pos < input.size()) {
        const size_t before = converted.size();
        for (const auto &[key, symbol] : table) {
            if (input.compare(pos, key.size(), key) == 0) {
                converted.push_back(symbol);
                pos += key.size();
            }
        }
        // Symbols converted before the obstacle stay in converted.
        if (converted.size() == before) {
            residual = input.substr(pos);
            return false;
        }
    }
    residual.clear();
    return true;
}

}  // namespace quorvel
