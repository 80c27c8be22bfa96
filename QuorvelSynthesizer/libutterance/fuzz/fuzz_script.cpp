// Scripted back end: any text as a script (waits, delays and huge counts defused).
#include <sys/stat.h>

#include <cctype>
#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  fuzzing::quiet();
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // up to the first NUL, as a C caller passes it
  // No sleeping and at most four digits per number, so one input stays fast.
  std::string safe;
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 6, "{delay") == 0 || text.compare(i, 5, "{wait") == 0) {
      safe += ' ';
      continue;
    }
    digits = isdigit(static_cast<unsigned char>(text[i])) ? digits + 1 : 0;
    if (digits <= 4) safe += text[i];
  }
  fuzzing::speak("backend=scripted\nwordsamples=10\n", safe);
  return 0;
}
