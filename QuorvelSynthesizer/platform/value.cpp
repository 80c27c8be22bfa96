// Reference-counted values, their descriptions and the number conversions.
#include <cmath>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qp_internal.h"

using namespace qp;

namespace {

// Implements the value types behind the QPValue pointer. A kind tag selects the concrete struct,
// and accessors check it first, so null or a wrong kind gives a neutral result such as null, 0 or
// false. Create and Copy calls hand the caller a reference; Get calls return a borrowed pointer.
// Arrays, dictionaries and errors retain what they store. Formatting and description meet at "%@",
// which renders its argument through describe(). Numbers hold an int64 or a double and are
// converted only when read. Reference counts are atomic, but container contents are changed
// without a lock.
Boolean gTrue(true), gFalse(false);
String gLocalizedDescriptionKey("LocalizedDescription");
String gDomainPOSIX("POSIX");

// Tests the tag before the cast, since casting to the wrong struct would be undefined. Callers
// need only check the result for null.
template <class T> const T *as(const QPValue *v, QPKind k) {
  return (v && v->kind == k) ? static_cast<const T *>(v) : nullptr;
}
template <class T> T *asMutable(QPValue *v, QPKind k) {
  return (v && v->kind == k) ? static_cast<T *>(v) : nullptr;
}

// Shortest decimal text that reads back as the same double.
std::string doubleText(double d) {
  // NaN never equals itself, so the read-back test below could not succeed for it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[64];
  // Seventeen significant digits identify any double, so the loop ends with text that reads back.
  // For 12.5 it tries 1e+01, then 12, then stops at 12.5.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// Reads one argument and prints it with a single rebuilt conversion. The list comes by pointer so
// that vformat sees it advance; passed by value, its state would be indeterminate afterwards.
void appendConversion(std::string &out, const std::string &conversion, va_list *ap, char conv,
                const std::string &length) {
  char small[512];
  // Generic, so each value reaches snprintf with the type that was read from the list.
  auto emit = [&](auto value) {
    // snprintf returns the full length even when it had to cut the text, which decides whether the
    // second pass is needed.
    int n = std::snprintf(small, sizeof small, conversion.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
      out.append(small, static_cast<size_t>(n));
    } else {
      // One extra byte for the terminator, which is not appended to the output.
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), conversion.c_str(), value);
      out.append(big.data(), static_cast<size_t>(n));
    }
  };
  switch (conv) {
    case 'd': case 'i':
      // Variadic char and short arguments arrive promoted to int; the hh or h left in the
      // conversion makes printf narrow them again.
      if (length == "hh" || length == "h" || length.empty()) emit(va_arg(*ap, int));
      else if (length == "l") emit(va_arg(*ap, long));
      else if (length == "ll" || length == "q") emit(va_arg(*ap, long long));
      else if (length == "z") emit(va_arg(*ap, ssize_t));
      else if (length == "j") emit(va_arg(*ap, intmax_t));
      else if (length == "t") emit(va_arg(*ap, ptrdiff_t));
      else emit(va_arg(*ap, int));
      break;
    case 'u': case 'x': case 'X': case 'o':
      if (length == "hh" || length == "h" || length.empty()) emit(va_arg(*ap, unsigned));
      else if (length == "l") emit(va_arg(*ap, unsigned long));
      else if (length == "ll" || length == "q") emit(va_arg(*ap, unsigned long long));
      else if (length == "z") emit(va_arg(*ap, size_t));
      else if (length == "j") emit(va_arg(*ap, uintmax_t));
      else if (length == "t") emit(va_arg(*ap, ptrdiff_t));
      else emit(va_arg(*ap, unsigned));
      break;
    case 'c': emit(va_arg(*ap, int)); break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (length == "L") emit(va_arg(*ap, long double));
      else emit(va_arg(*ap, double));
      break;
    case 's': {
      const char *s = va_arg(*ap, const char *);
      // Printing a null string through printf is undefined, so a placeholder goes in; width and
      // precision still apply to it.
      emit(s ? s : "(null)");
      break;
    }
    case 'p': emit(va_arg(*ap, void *)); break;
    default: out += conversion; break;
  }
}

}  // namespace

// The public constants point to static objects in this file. QPRelease skips immortal values,
// because deleting a static object would be undefined.
QPValue *const kQPBooleanTrue = &gTrue;
QPValue *const kQPBooleanFalse = &gFalse;
QPValue *const kQPErrorLocalizedDescriptionKey = &gLocalizedDescriptionKey;
QPValue *const kQPErrorDomainPOSIX = &gDomainPOSIX;

namespace qp {

// Decodes every sequence and checks the code point as well as the byte pattern. The bytes C0 AF
// decode to 0x2F, which fits in one byte, so they are refused as overlong. Length comes from n, so
// an embedded NUL is accepted, as is empty input.
bool validUTF8(const char *s, size_t n) {
  const auto *u = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < n) {
    unsigned c = u[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the sequence length and its first payload bits. A continuation byte in
    // this position matches none of the patterns and fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must precede the loop below, which would otherwise read past the end when a sequence is cut
    // short.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((u[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      cp = (cp << 6) | (u[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// Splits each conversion into flags, width, precision, length and type, then rebuilds it for
// printf one argument at a time. It works on a copy of the list, so the caller still ends its own.
// A null format gives an empty string.
std::string vformat(const char *format, va_list args) {
  std::string out;
  if (!format) return out;
  va_list ap;
  va_copy(ap, args);
  for (const char *p = format; *p;) {
    if (*p != '%') { out += *p++; continue; }
    // Kept so that an unknown or unfinished conversion can be copied out unchanged.
    const char *start = p++;
    if (*p == '%') { out += '%'; ++p; continue; }
    std::string conversion = "%";
    while (*p && std::strchr("-+ #0'", *p)) conversion += *p++;
    // A star takes its width from the list at once, keeping argument order, and is replaced by
    // digits: "%*d" with 5 becomes "%5d".
    if (*p == '*') { conversion += std::to_string(va_arg(ap, int)); ++p; }
    else while (*p >= '0' && *p <= '9') conversion += *p++;
    if (*p == '.') {
      conversion += *p++;
      if (*p == '*') { conversion += std::to_string(va_arg(ap, int)); ++p; }
      else while (*p >= '0' && *p <= '9') conversion += *p++;
    }
    std::string length;
    while (*p && std::strchr("hlqjztL", *p)) length += *p++;
    char conv = *p;
    // The format ended inside a conversion. Stopping here keeps p from stepping past the
    // terminator.
    if (!conv) { out.append(start); break; }
    ++p;
    // The flags, width and precision collected so far are dropped, so "%10@" is not padded.
    if (conv == '@') {
      out += describe(va_arg(ap, const QPValue *));
      continue;
    }
    // Copied as text without taking an argument, since its type is unknown.
    if (!std::strchr("diuxXocseEfFgGaAp", conv)) { out.append(start, p); continue; }
    // The length modifier goes into the printf conversion except 'q', which printf lacks.
    conversion += (length == "q") ? std::string("ll") : length;
    conversion += conv;
    // length is still "q" here, so a long long is read to match the "ll" now in the conversion.
    // Taking &ap works because ap is a local; a va_list parameter may decay to a pointer on some
    // platforms.
    appendConversion(out, conversion, &ap, conv, length);
  }
  // Both ways out of the loop arrive here, so the copy is closed once.
  va_end(ap);
  return out;
}

// Builds text recursively through arrays, dictionaries and errors, so nested values must not form
// a cycle.
std::string describe(const QPValue *v) {
  if (!v) return "(null)";
  switch (v->kind) {
    case kQPKindString: {
      auto *s = static_cast<const String *>(v);
      // Uses the stored length, so embedded NULs are kept.
      return std::string(s->p, s->n);
    }
    case kQPKindNumber: {
      auto *n = static_cast<const Number *>(v);
      return n->isFloat ? doubleText(n->d) : std::to_string(n->i);
    }
    case kQPKindBoolean: return static_cast<const Boolean *>(v)->value ? "true" : "false";
    case kQPKindURL: return "file://" + static_cast<const URL *>(v)->path;
    case kQPKindArray: {
      std::string s = "(";
      const auto &items = static_cast<const Array *>(v)->items;
      for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + describe(items[i]);
      return s + ")";
    }
    case kQPKindDictionary: {
      std::string s = "{";
      for (auto &kv : static_cast<const Dictionary *>(v)->items)
        s += describe(kv.first) + " = " + describe(kv.second) + "; ";
      return s + "}";
    }
    case kQPKindError: {
      auto *e = static_cast<const Error *>(v);
      std::string s = "Error Domain=" + describe(e->domain) + " Code=" + std::to_string(e->code);
      if (e->userInfo) s += " UserInfo=" + describe(e->userInfo);
      return s;
    }
    // The path may be null, and adding a null C string to a std::string is undefined.
    case kQPKindBundle: return std::string("bundle ") + (QPBundleGetPath(v) ? QPBundleGetPath(v) : "");
  }
  return "?";
}

}  // namespace qp

// ---- generic ----

QPValue *QPRetain(QPValue *v) {
  // Relaxed order is enough: the caller already holds a reference, so the object cannot disappear
  // meanwhile and nothing is published.
  if (v && !v->immortal) v->refs.fetch_add(1, std::memory_order_relaxed);
  return v;
}

void QPRelease(QPValue *v) {
  if (!v || v->immortal) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the delete.
  if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete v;
}

long QPGetRetainCount(const QPValue *v) {
  if (!v) return 0;
  return v->immortal ? LONG_MAX : v->refs.load(std::memory_order_relaxed);
}

// Null gives 0, so a comparison with a particular kind also serves as the callers' null check.
QPKind QPGetKind(const QPValue *v) { return v ? v->kind : static_cast<QPKind>(0); }

// Compares by content after an identity test, so two nulls are equal and a NaN number equals
// itself only as the same object. Kinds are not mixed: boolean true does not equal the number 1.
bool QPEqual(const QPValue *a, const QPValue *b) {
  if (a == b) return true;
  if (!a || !b || a->kind != b->kind) return false;
  switch (a->kind) {
    case kQPKindString: {
      auto *x = static_cast<const String *>(a);
      auto *y = static_cast<const String *>(b);
      return x->n == y->n && std::memcmp(x->p, y->p, x->n) == 0;
    }
    case kQPKindNumber: {
      auto *x = static_cast<const Number *>(a);
      auto *y = static_cast<const Number *>(b);
      if (!x->isFloat && !y->isFloat) return x->i == y->i;
      if (x->isFloat && y->isFloat) return x->d == y->d;
      // Integer against float: exact comparison through long double (64-bit mantissa).
      long double fi = x->isFloat ? static_cast<long double>(x->d) : static_cast<long double>(x->i);
      long double gi = y->isFloat ? static_cast<long double>(y->d) : static_cast<long double>(y->i);
      // With a 64-bit mantissa, INT64_MAX and 2^63 stay apart; as doubles they would be equal.
      return fi == gi;
    }
    case kQPKindBoolean: return static_cast<const Boolean *>(a)->value == static_cast<const Boolean *>(b)->value;
    case kQPKindURL: return static_cast<const URL *>(a)->path == static_cast<const URL *>(b)->path;
    case kQPKindArray: {
      auto &x = static_cast<const Array *>(a)->items;
      auto &y = static_cast<const Array *>(b)->items;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!QPEqual(x[i], y[i])) return false;
      return true;
    }
    case kQPKindDictionary: {
      // Keys are unique, so equal counts and a match for each key of a are enough, and order does
      // not matter. A key missing from b yields null, which never equals a stored value.
      if (QPDictionaryGetCount(a) != QPDictionaryGetCount(b)) return false;
      for (auto &kv : static_cast<const Dictionary *>(a)->items)
        if (!QPEqual(kv.second, QPDictionaryGetValue(b, kv.first))) return false;
      return true;
    }
    case kQPKindError: {
      auto *x = static_cast<const Error *>(a);
      auto *y = static_cast<const Error *>(b);
      return x->code == y->code && QPEqual(x->domain, y->domain) && QPEqual(x->userInfo, y->userInfo);
    }
    // Two bundles are equal only as the same object, which the first line has already handled.
    case kQPKindBundle: return false;
  }
  return false;
}

QPValue *QPCopyDescription(const QPValue *v) { return new String(describe(v)); }

// ---- strings ----

QPValue *QPStringCreate(const char *utf8) {
  if (!utf8) return nullptr;
  return QPStringCreateWithBytes(utf8, std::strlen(utf8));
}

QPValue *QPStringCreateWithBytes(const char *bytes, size_t len) {
  // Null with length 0 is allowed and gives an empty string.
  if (!bytes && len) return nullptr;
  if (len && !validUTF8(bytes, len)) return nullptr;
  return new String(std::string(bytes ? bytes : "", len));
}

QPValue *QPStringCreateWithFormat(const char *format, ...) {
  if (!format) return nullptr;
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  return new String(std::move(s));
}

const char *QPStringGetUTF8(const QPValue *s) {
  auto *str = as<String>(s, kQPKindString);
  // Borrowed: the pointer is good only while the string object lives.
  return str ? str->p : nullptr;
}

size_t QPStringGetLength(const QPValue *s) {
  auto *str = as<String>(s, kQPKindString);
  return str ? str->n : 0;
}

bool QPStringEqualsUTF8(const QPValue *s, const char *utf8) {
  auto *str = as<String>(s, kQPKindString);
  if (!str || !utf8) return false;
  size_t n = std::strlen(utf8);
  return n == str->n && std::memcmp(str->p, utf8, n) == 0;
}

// ---- numbers ----

namespace {

// Folds the type names that share a representation into a width and a float flag, so the
// conversion code deals with widths only.
struct TypeInfo {
  bool isFloat;
  int bits;   // integer width, or 32/64 for float/double
};

// Returns false for a value outside the list and leaves ti unset. Long counts as 64 bits, so its
// variables must be 8 bytes wide.
bool typeInfo(QPNumberType t, TypeInfo &ti) {
  switch (t) {
    case kQPNumberSInt8Type: case kQPNumberCharType: ti = {false, 8}; return true;
    case kQPNumberSInt16Type: case kQPNumberShortType: ti = {false, 16}; return true;
    case kQPNumberSInt32Type: case kQPNumberIntType: ti = {false, 32}; return true;
    case kQPNumberSInt64Type: case kQPNumberLongType: case kQPNumberLongLongType: ti = {false, 64}; return true;
    case kQPNumberFloat32Type: case kQPNumberFloatType: ti = {true, 32}; return true;
    case kQPNumberFloat64Type: case kQPNumberDoubleType: ti = {true, 64}; return true;
  }
  return false;
}

// 64 bits is handled apart because 1 << 63 does not fit in int64_t. For 8 bits the limits are -(1
// << 7) = -128 and 127.
int64_t minOf(int bits) { return bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1)); }
int64_t maxOf(int bits) { return bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1; }

// Expects v to be in range already. It writes exactly the width asked for, and memcpy needs no
// alignment from out.
void storeInt(int bits, int64_t v, void *out) {
  switch (bits) {
    case 8: { int8_t x = static_cast<int8_t>(v); std::memcpy(out, &x, 1); break; }
    case 16: { int16_t x = static_cast<int16_t>(v); std::memcpy(out, &x, 2); break; }
    case 32: { int32_t x = static_cast<int32_t>(v); std::memcpy(out, &x, 4); break; }
    default: std::memcpy(out, &v, 8); break;
  }
}

}  // namespace

QPValue *QPNumberCreate(QPNumberType type, const void *value) {
  TypeInfo ti;
  if (!value || !typeInfo(type, ti)) return nullptr;
  auto *n = new Number;
  n->type = type;
  n->isFloat = ti.isFloat;
  if (ti.isFloat) {
    // Widening a float to double is exact, so reading it back as float returns the same value.
    if (ti.bits == 32) { float f; std::memcpy(&f, value, 4); n->d = f; }
    else std::memcpy(&n->d, value, 8);
  } else {
    // Reads only as many bytes as the type has, then sign-extends into the 64-bit field.
    switch (ti.bits) {
      case 8: { int8_t x; std::memcpy(&x, value, 1); n->i = x; break; }
      case 16: { int16_t x; std::memcpy(&x, value, 2); n->i = x; break; }
      case 32: { int32_t x; std::memcpy(&x, value, 4); n->i = x; break; }
      default: std::memcpy(&n->i, value, 8); break;
    }
  }
  return n;
}

QPNumberType QPNumberGetType(const QPValue *n) {
  auto *num = as<Number>(n, kQPKindNumber);
  return num ? num->type : static_cast<QPNumberType>(0);
}

bool QPNumberIsFloatType(const QPValue *n) {
  auto *num = as<Number>(n, kQPKindNumber);
  return num && num->isFloat;
}

// Converts to the requested type and returns true only if nothing was lost. An inexact result is
// still stored, truncated, clamped or rounded, so false alone does not mean the output is
// untouched.
bool QPNumberGetValue(const QPValue *n, QPNumberType type, void *value) {
  auto *num = as<Number>(n, kQPKindNumber);
  TypeInfo ti;
  // The only failures that write nothing.
  if (!num || !value || !typeInfo(type, ti)) return false;
  if (!ti.isFloat) {
    const int64_t lo = minOf(ti.bits), hi = maxOf(ti.bits);
    if (!num->isFloat) {
      int64_t v = num->i < lo ? lo : (num->i > hi ? hi : num->i);
      storeInt(ti.bits, v, value);
      return v == num->i;
    }
    double d = num->d;
    // Has to come first: NaN fails both range tests below, and casting it to an integer is
    // undefined.
    if (std::isnan(d)) { storeInt(ti.bits, 0, value); return false; }
    // Compare in long double: hi + 1 is exact there for every width.
    long double t = std::trunc(static_cast<long double>(d));
    // Both limits are tested before the cast, since converting an out-of-range value is undefined.
    // For 8 bits, 127.9 has become 127 and passes, while 128 is clamped.
    if (t >= static_cast<long double>(hi) + 1.0L) { storeInt(ti.bits, hi, value); return false; }
    if (t < static_cast<long double>(lo)) { storeInt(ti.bits, lo, value); return false; }
    storeInt(ti.bits, static_cast<int64_t>(t), value);
    // False when truncation removed a fraction, as with 2.9 stored as 2.
    return t == static_cast<long double>(d);
  }
  if (ti.bits == 64) {
    double d = num->isFloat ? num->d : static_cast<double>(num->i);
    std::memcpy(value, &d, 8);
    return num->isFloat || static_cast<long double>(d) == static_cast<long double>(num->i);
  }
  float f;
  bool exact;
  if (num->isFloat) {
    double d = num->d;
    // Set by hand because narrowing a finite double outside float range is undefined. An infinite
    // input takes the other branch and counts as exact.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      f = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      exact = false;
    } else {
      f = static_cast<float>(d);
      // NaN would fail the comparison, so it is accepted explicitly.
      exact = std::isnan(d) || static_cast<double>(f) == d;
    }
  } else {
    // Any int64 lies within float range, so only rounding can occur: 16777217 becomes 16777216.
    f = static_cast<float>(num->i);
    exact = static_cast<long double>(f) == static_cast<long double>(num->i);
  }
  std::memcpy(value, &f, 4);
  return exact;
}

// ---- booleans ----

bool QPBooleanGetValue(const QPValue *b) {
  if (auto *x = as<Boolean>(b, kQPKindBoolean)) return x->value;
  // Numbers are accepted too, and anything nonzero is true, 0.5 included.
  if (auto *n = as<Number>(b, kQPKindNumber)) return n->isFloat ? n->d != 0 : n->i != 0;
  return false;
}

// ---- URLs ----

QPValue *QPURLCreateWithPath(const char *path) {
  if (!path || !*path || !validUTF8(path, std::strlen(path))) return nullptr;
  return new URL(path);
}

QPValue *QPURLCreateWithString(const char *url) {
  if (!url || std::strncmp(url, "file://", 7) != 0) return nullptr;
  const char *p = url + 7;
  // An authority of "localhost" or nothing is accepted; the path starts at '/'.
  if (std::strncmp(p, "localhost", 9) == 0) p += 9;
  // Refuses any other host, and also text that merely begins with "localhost", such as
  // "localhostx/y".
  if (*p != '/') return nullptr;
  std::string path;
  for (; *p; ++p) {
    if (*p == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Each digit is looked at only if the one before it was valid, so a string ending right
      // after '%' is not read past its terminator.
      int h1 = p[1] ? hex(p[1]) : -1, h2 = (h1 >= 0 && p[2]) ? hex(p[2]) : -1;
      if (h1 < 0 || h2 < 0) return nullptr;
      char c = static_cast<char>(h1 * 16 + h2);
      if (c == '\0') return nullptr;
      path += c;
      // Skips the two digits; the loop's own step skips the percent sign.
      p += 2;
    } else {
      path += *p;
    }
  }
  // The decoded bytes are checked as UTF-8 there, so "%FF" gives null.
  return QPURLCreateWithPath(path.c_str());
}

const char *QPURLGetPath(const QPValue *u) {
  auto *url = as<URL>(u, kQPKindURL);
  return url ? url->path.c_str() : nullptr;
}

// ---- arrays ----

QPValue *QPArrayCreate(void) { return new Array; }

void QPArrayAppend(QPValue *a, QPValue *v) {
  auto *arr = asMutable<Array>(a, kQPKindArray);
  // Null is never stored, so a null from QPArrayGetValueAtIndex means a bad index or not an array.
  if (!arr || !v) return;
  arr->items.push_back(QPRetain(v));
}

size_t QPArrayGetCount(const QPValue *a) {
  auto *arr = as<Array>(a, kQPKindArray);
  return arr ? arr->items.size() : 0;
}

QPValue *QPArrayGetValueAtIndex(const QPValue *a, size_t i) {
  auto *arr = as<Array>(a, kQPKindArray);
  return (arr && i < arr->items.size()) ? arr->items[i] : nullptr;
}

// ---- dictionaries ----

QPValue *QPDictionaryCreate(void) { return new Dictionary; }

void QPDictionarySetValue(QPValue *d, QPValue *key, QPValue *value) {
  auto *dict = asMutable<Dictionary>(d, kQPKindDictionary);
  // Only string keys are taken; a null key fails the same test.
  if (!dict || !value || QPGetKind(key) != kQPKindString) return;
  for (auto &kv : dict->items) {
    if (QPEqual(kv.first, key)) {
      // Retain before release: if value is already the stored object and this is its last
      // reference, the other order would free it.
      QPRetain(value);
      QPRelease(kv.second);
      kv.second = value;
      return;
    }
  }
  // No equal key was found, so the keys stay unique; QPEqual relies on that.
  dict->items.emplace_back(QPRetain(key), QPRetain(value));
}

void QPDictionarySetValueForUTF8Key(QPValue *d, const char *key, QPValue *value) {
  QPValue *k = QPStringCreate(key);
  QPDictionarySetValue(d, k, value);
  // Drops the temporary reference; a newly added key stays alive through the dictionary's own. A
  // null or invalid key gives a null k, which both calls ignore.
  QPRelease(k);
}

QPValue *QPDictionaryGetValue(const QPValue *d, const QPValue *key) {
  auto *dict = as<Dictionary>(d, kQPKindDictionary);
  if (!dict || !key) return nullptr;
  for (auto &kv : dict->items)
    if (QPEqual(kv.first, key)) return kv.second;
  return nullptr;
}

QPValue *QPDictionaryGetValueForUTF8Key(const QPValue *d, const char *key) {
  auto *dict = as<Dictionary>(d, kQPKindDictionary);
  if (!dict || !key) return nullptr;
  for (auto &kv : dict->items)
    if (QPStringEqualsUTF8(kv.first, key)) return kv.second;
  return nullptr;
}

size_t QPDictionaryGetCount(const QPValue *d) {
  auto *dict = as<Dictionary>(d, kQPKindDictionary);
  return dict ? dict->items.size() : 0;
}

QPValue *QPDictionaryGetKeyAtIndex(const QPValue *d, size_t i) {
  auto *dict = as<Dictionary>(d, kQPKindDictionary);
  return (dict && i < dict->items.size()) ? dict->items[i].first : nullptr;
}

QPValue *QPDictionaryGetValueAtIndex(const QPValue *d, size_t i) {
  auto *dict = as<Dictionary>(d, kQPKindDictionary);
  return (dict && i < dict->items.size()) ? dict->items[i].second : nullptr;
}

// ---- errors ----

QPValue *QPErrorCreate(QPValue *domain, long code, QPValue *userInfo) {
  if (QPGetKind(domain) != kQPKindString) return nullptr;
  auto *e = new Error;
  e->domain = QPRetain(domain);
  e->code = code;
  // Anything but a dictionary is dropped and the error is still created.
  e->userInfo = QPGetKind(userInfo) == kQPKindDictionary ? QPRetain(userInfo) : nullptr;
  return e;
}

QPValue *QPErrorGetDomain(const QPValue *e) {
  auto *err = as<Error>(e, kQPKindError);
  return err ? err->domain : nullptr;
}

long QPErrorGetCode(const QPValue *e) {
  auto *err = as<Error>(e, kQPKindError);
  // Zero is also a valid code, so it does not show that e is not an error.
  return err ? err->code : 0;
}

QPValue *QPErrorGetUserInfo(const QPValue *e) {
  auto *err = as<Error>(e, kQPKindError);
  return err ? err->userInfo : nullptr;
}

QPValue *QPErrorCopyDescription(const QPValue *e) {
  auto *err = as<Error>(e, kQPKindError);
  if (!err) return nullptr;
  // userInfo may be null here; the lookup then returns null and the built sentence is used.
  QPValue *d = QPDictionaryGetValue(err->userInfo, kQPErrorLocalizedDescriptionKey);
  // Retained so that both paths hand the caller one reference to release.
  if (QPGetKind(d) == kQPKindString) return QPRetain(d);
  return new String("The operation couldn't be completed. (" + describe(err->domain) +
                    " error " + std::to_string(err->code) + ".)");
}
