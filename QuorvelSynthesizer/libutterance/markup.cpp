// The one markup element the engine accepts in its input text.
#include "engine.h"

#include <cstring>

namespace utterance {

// Matches one exact mark element at pos and returns its full length, 17 for the name -1, or 0 when
// anything differs, so callers use the result both as a test and as the distance to skip.
size_t markLength(const std::string &text, size_t pos, std::string *name) {
  static const char head[] = "<mark name=\"";
  static const char tail[] = "\"/>";
  const size_t headLen = sizeof head - 1, tailLen = sizeof tail - 1;
  if (text.compare(pos, headLen, head) != 0) return 0;
  size_t i = pos + headLen, start = i;
  if (i < text.size() && text[i] == '-') i++;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 20) i++;
  // A lone '-' or an empty name is no mark, and the caller then treats the text as ordinary words.
  if (i == digits) return 0;
  if (text.compare(i, tailLen, tail) != 0) return 0;
  if (name) *name = text.substr(start, i - start);
  return i + tailLen - pos;
}

}  // namespace utterance
