// espeak-ng back end: any text, with markup that must stay text, through the
// clause splitter, the escaping and synthesis.
#include <sys/stat.h>

#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200) return 0;
  fuzzing::quiet();
  std::string text(reinterpret_cast<const char *>(data), size);
  // espeak-ng 1.51 reads freed memory when it switches to the language of
  // another script inside a text (seen with Armenian, N'Ko and Devanagari
  // letters after Latin ones); that is its own fault. Inputs with characters
  // above U+02FF (lead bytes 0xCC and up) are left out.
  for (size_t i = 0; i < size; i++)
    if (data[i] >= 0xCC) return 0;
  fuzzing::speak("backend=espeak-ng\nvoice=en\n", text.c_str());
  return 0;
}
