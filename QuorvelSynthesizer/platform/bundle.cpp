// Bundles: Name.bundle/Contents/Info.plist and Contents/Resources/, lookup by
// identifier over the caller's folder and the search path.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include "qp_internal.h"

namespace {

// Reads bundle folders from disk and finds them by identifier. openBundle loads Info.plist through
// libplist, and fromPlist copies the tree into QP values that the Bundle then owns. Opened bundles
// that have an identifier are remembered in one registry shared by the process and guarded by its
// mutex. QPBundleGetWithIdentifier tries that registry first, then scans the caller's folders, the
// environment list and the added directories, in that order. The remaining functions read from a
// Bundle they are given.
struct Bundle : QPValue {
  Bundle() : QPValue(kQPKindBundle) {}
  ~Bundle() override { QPRelease(info); QPRelease(identifier); }
  std::string path;
  std::string resources;
  QPValue *info = nullptr;
  QPValue *identifier = nullptr;
};

// Checks the kind tag before the cast, so the accessors below return null for a null value or one
// of another kind.
const Bundle *asBundle(const QPValue *v) {
  return (v && v->kind == kQPKindBundle) ? static_cast<const Bundle *>(v) : nullptr;
}

// The mutex guards both vectors. Each entry in open holds a reference that is not given back,
// which is why a lookup can return a plain pointer.
struct Registry {
  std::mutex m;
  std::vector<Bundle *> open;           // every bundle found by lookup (kept for the process)
  std::vector<std::string> extraDirs;
};

Registry &registry() {
  // Allocated and never deleted, so it remains usable while static objects are destroyed at exit.
  static Registry *r = new Registry;
  return *r;
}

constexpr size_t kMaxPlistBytes = 16u << 20;
// The root is at depth 0. A value at depth 65 becomes null, which bounds the recursion on deeply
// nested input; a dictionary leaves out the key of such a value.
constexpr int kMaxPlistDepth = 64;

QPValue *fromPlist(plist_t node, int depth) {
  if (!node || depth > kMaxPlistDepth) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t len = 0;
      const char *s = plist_get_string_ptr(node, &len);
      return s ? QPStringCreateWithBytes(s, static_cast<size_t>(len)) : nullptr;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b ? kQPBooleanTrue : kQPBooleanFalse;
    }
    case PLIST_UINT: {
      // Integers are held as 64 bits; negative XML integers come back as two's complement.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      int64_t i;
      std::memcpy(&i, &u, 8);
      return QPNumberCreate(kQPNumberSInt64Type, &i);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return QPNumberCreate(kQPNumberFloat64Type, &d);
    }
    case PLIST_ARRAY: {
      QPValue *a = QPArrayCreate();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        QPValue *item = fromPlist(plist_array_get_item(node, i), depth + 1);
        QPArrayAppend(a, item);
        QPRelease(item);
      }
      return a;
    }
    case PLIST_DICT: {
      QPValue *d = QPDictionaryCreate();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return d;
      for (;;) {
        char *key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // A null value marks the end of the dictionary. libplist allocates each key and the
        // iterator, so both are released with free.
        if (!val) { std::free(key); break; }
        QPValue *item = fromPlist(val, depth + 1);
        if (key && item) QPDictionarySetValueForUTF8Key(d, key, item);
        QPRelease(item);
        std::free(key);
      }
      std::free(it);
      return d;
    }
    default:
      return nullptr;  // dates, data and UIDs are not used by bundles here
  }
}

// The XML text libplist is given: no NUL byte and no character reference to
// U+0000, either of which would put a NUL inside a key or string (libplist
// asserts on those when they are read back).
bool acceptableXML(const std::string &data) {
  // For example, "&#0;" and "&#x00;" are refused because all their digits are zero, while "&#10;"
  // passes. A reference with no digits is left for the parser to judge.
  if (data.empty() || data.find('\0') != std::string::npos) return false;
  for (size_t at = data.find("&#"); at != std::string::npos; at = data.find("&#", at + 2)) {
    size_t i = at + 2;
    const bool hex = i < data.size() && (data[i] == 'x' || data[i] == 'X');
    if (hex) ++i;
    size_t digits = 0;
    bool nonZero = false;
    for (; i < data.size(); ++i, ++digits) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (!(hex ? std::isxdigit(c) : std::isdigit(c))) break;
      nonZero = nonZero || c != '0';
    }
    if (digits && !nonZero) return false;
  }
  return true;
}

bool isDir(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves symbolic links as well; when realpath fails, the path is returned as given.
std::string absolute(const std::string &p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// Returns a bundle holding one reference for the caller, or null if the plist is missing, too
// large, unparsable or not a dictionary at its root. It takes no lock, so it can be called with
// the registry locked.
Bundle *openBundle(const std::string &dir) {
  std::string contents = dir + "/Contents";
  std::ifstream in(contents + "/Info.plist", std::ios::binary);
  if (!in) return nullptr;
  std::string data;
  char chunk[65536];
  // The last, partial read sets the fail state but still delivers bytes, so gcount decides whether
  // there is more to append. The size is checked after each chunk, which stops an oversized file
  // early.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxPlistBytes) return nullptr;
  }
  if (!acceptableXML(data)) return nullptr;
  plist_t root = nullptr;
  plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return nullptr;
  QPValue *info = nullptr;
  if (plist_get_node_type(root) == PLIST_DICT) info = fromPlist(root, 0);
  plist_free(root);
  if (!info) return nullptr;
  auto *b = new Bundle;
  b->path = absolute(dir);
  b->resources = b->path + "/Contents/Resources";
  b->info = info;
  QPValue *id = QPDictionaryGetValueForUTF8Key(info, "CFBundleIdentifier");
  // Takes a reference of its own, matching the separate release in the destructor. Without a
  // string identifier it stays null, and QPBundleCreateWithPath then leaves the bundle out of the
  // registry.
  if (QPGetKind(id) == kQPKindString) b->identifier = QPRetain(id);
  return b;
}

bool endsWith(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Candidate bundle directories of a folder: the folder itself when it is a
// bundle, then its *.bundle entries in name order.
std::vector<std::string> candidates(const std::string &dir) {
  std::vector<std::string> out;
  if (dir.empty()) return out;
  if (endsWith(dir, ".bundle") || endsWith(dir, ".bundle/")) out.push_back(dir);
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      std::string n = e->d_name;
      if (endsWith(n, ".bundle")) names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, so sorting makes the choice repeatable when two bundles share an
  // identifier.
  std::sort(names.begin(), names.end());
  for (auto &n : names) out.push_back(dir + "/" + n);
  return out;
}

// Folders searched for the shared object at addr: its enclosing bundle's
// parent folder (when it lives in X.bundle/Contents/...), else its own folder.
std::vector<std::string> callerFolders(const void *addr) {
  std::vector<std::string> out;
  Dl_info info;
  if (!addr || !dladdr(addr, &info) || !info.dli_fname || !*info.dli_fname) return out;
  std::string file = absolute(info.dli_fname);
  std::string dir = file.substr(0, file.rfind('/'));
  // For /opt/X.bundle/Contents/MacOS/lib.so the match is at 6, and adding the 7 characters of
  // ".bundle" gives /opt/X.bundle, then /opt as its parent. Searching from the right picks the
  // innermost of nested bundles.
  size_t at = dir.rfind(".bundle/Contents");
  if (at != std::string::npos) {
    std::string bundle = dir.substr(0, at + 7);
    out.push_back(bundle);                                      // the bundle itself
    out.push_back(bundle.substr(0, bundle.rfind('/')));         // its siblings
  } else {
    out.push_back(dir);
  }
  return out;
}

}  // namespace

// The caller gets its own reference, and the registry retains a second one, so releasing the
// result does not invalidate later lookups. If the identifier is already registered, the earlier
// bundle stays the one that lookups find.
QPValue *QPBundleCreateWithPath(const char *path) {
  if (!path || !*path) return nullptr;
  Bundle *b = openBundle(path);
  if (b && b->identifier) {
    // Later lookups by identifier find it first.
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.m);
    bool known = false;
    for (Bundle *o : r.open) known = known || QPEqual(o->identifier, b->identifier);
    if (!known) r.open.push_back(static_cast<Bundle *>(QPRetain(b)));
  }
  return b;
}

void QPBundleAddSearchDirectory(const char *dir) {
  if (!dir || !*dir) return;
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.m);
  r.extraDirs.push_back(dir);
}

QPValue *QPBundleGetWithIdentifier(const char *identifier) {
  if (!identifier || !*identifier) return nullptr;
  // Has to be read in this function itself: inside a helper it would give an address in this code,
  // not in the module that asked.
  const void *caller = __builtin_return_address(0);
  Registry &r = registry();
  // Held through the whole disk scan, so two threads cannot both load and register the same
  // bundle. The mutex is not recursive, so nothing called below may lock the registry; that rules
  // out QPBundleCreateWithPath.
  std::lock_guard<std::mutex> g(r.m);
  for (Bundle *b : r.open)
    if (QPStringEqualsUTF8(b->identifier, identifier)) return b;

  std::vector<std::string> folders = callerFolders(caller);
  if (char *env = QPEnvCopy(QP_BUNDLE_PATH_ENV)) {
    std::string list = env;
    std::free(env);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      // Empty entries are skipped: "a::b" adds a and b only.
      if (end > start) folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  folders.insert(folders.end(), r.extraDirs.begin(), r.extraDirs.end());

  for (const std::string &folder : folders) {
    for (const std::string &cand : candidates(folder)) {
      if (!isDir(cand + "/Contents")) continue;
      Bundle *b = openBundle(cand);
      if (!b) continue;
      if (QPStringEqualsUTF8(b->identifier, identifier)) {
        // The reference from openBundle passes to the registry, so the caller must not release the
        // result.
        r.open.push_back(b);  // kept for the life of the process
        return b;
      }
      QPRelease(b);
    }
  }
  return nullptr;
}

QPValue *QPBundleGetIdentifier(const QPValue *bundle) {
  auto *b = asBundle(bundle);
  return b ? b->identifier : nullptr;
}

// The text belongs to the bundle and is valid only while the bundle lives; the same goes for the
// resource path.
const char *QPBundleGetPath(const QPValue *bundle) {
  auto *b = asBundle(bundle);
  return b ? b->path.c_str() : nullptr;
}

const char *QPBundleGetResourcePath(const QPValue *bundle) {
  auto *b = asBundle(bundle);
  return b ? b->resources.c_str() : nullptr;
}

QPValue *QPBundleGetInfoDictionary(const QPValue *bundle) {
  auto *b = asBundle(bundle);
  return b ? b->info : nullptr;
}

QPValue *QPBundleGetValueForInfoDictionaryKey(const QPValue *bundle, const char *key) {
  auto *b = asBundle(bundle);
  return b ? QPDictionaryGetValueForUTF8Key(b->info, key) : nullptr;
}

QPValue *QPBundleCopyPathForResource(const QPValue *bundle, const char *name, const char *type,
                                     const char *subdir) {
  auto *b = asBundle(bundle);
  if (!b || !name || !*name) return nullptr;
  // A name must stay inside the resource folder.
  if (std::strchr(name, '/') || (type && std::strchr(type, '/'))) return nullptr;
  std::string file = name;
  // The dot is added only when missing, so "acc" with either "xp2" or ".xp2" gives acc.xp2.
  if (type && *type) file += (type[0] == '.' ? "" : ".") + std::string(type);
  std::string dir = b->resources;
  if (subdir && *subdir) dir += "/" + std::string(subdir);
  std::string full = dir + "/" + file;
  return isFile(full) ? QPStringCreate(full.c_str()) : nullptr;
}

QPValue *QPBundleCopyExecutablePath(const QPValue *bundle) {
  auto *b = asBundle(bundle);
  if (!b) return nullptr;
  const char *exe = QPStringGetUTF8(QPDictionaryGetValueForUTF8Key(b->info, "CFBundleExecutable"));
  if (!exe || !*exe || std::strchr(exe, '/')) return nullptr;
  // Contents/MacOS is tried first, then Contents itself. The result is a new string the caller
  // releases, or null when neither holds a regular file of that name.
  for (const char *sub : {"/Contents/MacOS/", "/Contents/"}) {
    std::string p = b->path + sub + exe;
    if (isFile(p)) return QPStringCreate(p.c_str());
  }
  return nullptr;
}
