// Server phoneme symbols to engine phoneme symbols, and the conversion of a
// string of server symbols through that table.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvel {

using PhonemeTable = std::map<std::string, std::string>;

// The 40-entry table; every channel object builds its own copy.
PhonemeTable makePhonemeTable();

// Converts `input` from the front, one pass over all keys at a time, until it
// is used up (true) or a pass consumes nothing (false). `converted` receives
// the engine symbols produced, `residual` what could not be converted.
bool convertPhonemeString(const PhonemeTable &table, const std::string &input,
                          std::vector<std::string> &converted, std::string &residual);

}  // namespace quorvel
