/*
 * Turns the sync commands embedded in spoken text into mark elements and reads mark names back
 * into numbers. rewriteEmbeddedCommands copies the text between brackets, cuts each bracket into
 * commands and then words, and passes a sync argument through scanHex32 to markElement.
 * markNameValue undoes the decimal form markElement writes, so a sync value survives the round
 * trip bit for bit. The functions share no state.
 */
#include "TextIntake.h"

#include <climits>
#include <vector>

namespace quorvel {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length in bytes of the white-space or line-break character at text[i], or 0.
// ASCII separators plus the Unicode space and line-separator characters.
size_t separatorLength(const std::string &text, size_t i)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and never
    // match the lead bytes below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Bytes past the end read as 0, which matches no continuation byte, so a sequence cut short
    // counts as ordinary text.
    auto byte = [&](size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, NBSP
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
    if (c == 0xE2 && byte(1) == 0x80) {
        // The range is U+2000 to U+200A; the single values are U+2028, U+2029 and U+202F.
        const unsigned b = byte(2);
        if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;    // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;    // U+3000
    return 0;
}

// Splits at every separator character; doubled or leading separators give
// empty words.
std::vector<std::string> splitWords(const std::string &command)
{
    // Starting with one empty word keeps back() valid. " sync 1" gives "", "sync", "1", so its
    // first word is not "sync".
    std::vector<std::string> words(1);
    for (size_t i = 0; i < command.size();) {
        const size_t sep = separatorLength(command, i);
        if (sep) {
            words.emplace_back();
            i += sep;
        } else {
            words.back() += command[i++];
        }
    }
    return words;
}

// Splits at every ";"; the white space right after a ";" belongs to the
// separator ("sync 1; sync 2" holds two sync commands), while white space at the
// very start of the brackets still gives an empty first word.
std::vector<std::string> splitCommands(const std::string &text)
{
    std::vector<std::string> commands(1);
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ';') {
            commands.emplace_back();
            ++i;
            // Without this skip, "; sync 2" would begin with an empty word and not be recognised
            // as a sync command.
            while (i < text.size()) {
                const size_t sep = separatorLength(text, i);
                if (!sep) break;
                i += sep;
            }
        } else {
            commands.back() += text[i++];
        }
    }
    return commands;
}

}  // namespace

std::optional<uint32_t> scanHex32(const std::string &word)
{
    // The prefix is skipped only when a hex digit follows: "0x1F" gives 31, while "0xg" is read
    // from its "0", stops at the "x" and gives 0.
    size_t i = 0;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') && hexDigit(word[2]) >= 0)
        i = 2;
    uint64_t value = 0;
    bool any = false;
    for (; i < word.size() && hexDigit(word[i]) >= 0; ++i) {
        any = true;
        value = value * 16 + static_cast<uint64_t>(hexDigit(word[i]));
        // Clamping to 2^32 on each round keeps the next multiplication by 16 within 64 bits,
        // however long the word is.
        if (value > UINT32_MAX) value = uint64_t{UINT32_MAX} + 1;  // stays above the limit
    }
    if (!any) return std::nullopt;
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

int32_t markNameValue(const char *name)
{
    if (!name) return 0;
    const char *p = name;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // Takes one sign at most: in "--5" the second sign is no digit, so the result is 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The clamp is 2^31, the magnitude of INT32_MIN, so "-2147483648" is still read exactly.
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) return value > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

std::string markElement(uint32_t value)
{
    // The signed form writes 0xFFFFFFFF as "-1"; markNameValue gives -1, which converts back to
    // the same 32 bits.
    return "<mark name=\"" + std::to_string(static_cast<int32_t>(value)) + "\"/>";
}

std::string rewriteEmbeddedCommands(const std::string &text, const std::function<void()> &dropped)
{
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find("[[", pos);
        if (open == std::string::npos) {
            result.append(text, pos, std::string::npos);
            break;
        }
        result.append(text, pos, open - pos);
        const size_t close = text.find("]]", open + 2);
        // The text before the unclosed bracket is already in result; dropped is not called for it.
        if (close == std::string::npos) break;
        std::string replacement;
        for (const std::string &command : splitCommands(text.substr(open + 2, close - open - 2))) {
            const std::vector<std::string> words = splitWords(command);
            if (words.size() >= 2 && words[0] == "sync") {
                // A later readable sync replaces an earlier one, and an unreadable one leaves it:
                // "sync 1; sync zz" keeps mark 1.
                if (const auto value = scanHex32(words[1])) replacement = markElement(*value);
            }
        }
        result += replacement;
        // markElement never returns an empty string, so empty means no mark was made. Calling an
        // empty std::function would throw, hence the second test.
        if (replacement.empty() && dropped) dropped();
        pos = close + 2;
    }
    return result;
}

}  // namespace quorvel
