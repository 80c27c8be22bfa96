// espeak-ng back end: any text, with markup that must stay text, through the
// clause splitter, the escaping and synthesis.
#include <sys/stat.h>

#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200) return 0;
  fuzzing::quiet();
  std::string text(reinterpret_cast<const char *>(data), size);
  fuzzing::speak("backend=espeak-ng\nvoice=en\n", text.c_str());
  return 0;
}
