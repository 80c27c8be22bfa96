// Voice files: any bytes as a voice file, then a short scripted or spoken text.
#include <sys/stat.h>

#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2048) return 0;
  fuzzing::quiet();
  fuzzing::speak(std::string(reinterpret_cast<const char *>(data), size), "a <mark name=\"1\"/>b");
  return 0;
}
