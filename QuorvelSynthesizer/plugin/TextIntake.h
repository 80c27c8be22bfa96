// Rewriting of the embedded commands ("[[ ... ]]") of a spoken text into the
// engine's mark elements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvel {

// Reads `word` as an unsigned 32-bit hexadecimal number: optional 0x/0X,
// digits up to the first non-hexadecimal character, all bits set on overflow.
// Empty when no digit was read.
std::optional<uint32_t> scanHex32(const std::string &word);

// Reads a mark name back as a signed 32-bit decimal number: leading white
// space skipped, optional sign, saturating, 0 when there are no digits.
int32_t markNameValue(const char *name);

// The mark element for sync value `value`, written as a signed 32-bit number.
std::string markElement(uint32_t value);

// Rewrites `text` (UTF-8): a bracket whose last readable "sync <hex>" command
// becomes a mark element, every other bracket is dropped and reported through
// `dropped`; an unclosed "[[" drops the rest of the text.
std::string rewriteEmbeddedCommands(const std::string &text, const std::function<void()> &dropped);

}  // namespace quorvel
