// Fuzzes the bundle reader: the input becomes a bundle's Info.plist, which is
// opened and walked (identifier, info dictionary, resource and executable lookups).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "libqplatform.h"

namespace {

// Writes each fuzz input as the Info.plist of one temporary bundle, opens it and exercises the
// lookups on the result. The folder is made once and carries the process id, so parallel fuzzing
// processes do not overwrite each other's file.
const std::string &bundleDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/fuzz_infoplist_" + std::to_string(getpid()) + ".bundle";
    QPCreateDirectory((d + "/Contents/Resources").c_str(), true, nullptr);
    return d;
  }();
  return dir;
}

// The depth limit lies above the reader's 64, so every level it produces is visited.
void walk(const QPValue *v, int depth) {
  if (!v || depth > 100) return;
  QPRelease(QPCopyDescription(v));
  for (size_t i = 0; i < QPArrayGetCount(v); ++i) walk(QPArrayGetValueAtIndex(v, i), depth + 1);
  for (size_t i = 0; i < QPDictionaryGetCount(v); ++i) {
    walk(QPDictionaryGetKeyAtIndex(v, i), depth + 1);
    walk(QPDictionaryGetValueAtIndex(v, i), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = bundleDir();
  std::string plist = dir + "/Contents/Info.plist";
  FILE *f = std::fopen(plist.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  QPValue *b = QPBundleCreateWithPath(dir.c_str());
  if (b) {
    walk(QPBundleGetInfoDictionary(b), 0);
    // Copy results are released here, while Get results belong to the bundle and are not.
    QPRelease(QPBundleCopyPathForResource(b, "acc", ".xp2", nullptr));
    QPRelease(QPBundleCopyExecutablePath(b));
    QPStringGetUTF8(QPBundleGetIdentifier(b));
    QPRelease(b);
  }
  return 0;
}
