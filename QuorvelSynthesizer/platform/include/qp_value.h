/* Reference-counted values: strings, numbers, booleans, file URLs, arrays,
 * dictionaries and error objects. Every Create/Copy function returns a new
 * reference the caller releases with QPRelease; every Get function returns a
 * borrowed reference valid as long as its container is. Constants (property
 * keys, booleans) are immortal: retaining and releasing them does nothing. */
#ifndef QP_VALUE_H
#define QP_VALUE_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

typedef struct QPValue QPValue;

typedef enum QPKind {
  kQPKindString = 1,
  kQPKindNumber = 2,
  kQPKindBoolean = 3,
  kQPKindURL = 4,
  kQPKindArray = 5,
  kQPKindDictionary = 6,
  kQPKindError = 7,
  kQPKindBundle = 8
} QPKind;

/* Number types. Integers are held as 64-bit signed, floating types as double;
 * the type a number was made with is kept and reported by QPNumberGetType. */
typedef enum QPNumberType {
  kQPNumberSInt8Type = 1,
  kQPNumberSInt16Type = 2,
  kQPNumberSInt32Type = 3,
  kQPNumberSInt64Type = 4,
  kQPNumberFloat32Type = 5,
  kQPNumberFloat64Type = 6,
  kQPNumberCharType = 7,     /* signed char */
  kQPNumberShortType = 8,    /* short */
  kQPNumberIntType = 9,      /* int, 32 bits */
  kQPNumberLongType = 10,    /* long, 64 bits (pointer-sized) */
  kQPNumberLongLongType = 11,
  kQPNumberFloatType = 12,   /* float */
  kQPNumberDoubleType = 13   /* double */
} QPNumberType;

/* Adds one reference; returns v. Null is passed through. */
QUORVEL_API QPValue *QPRetain(QPValue *v);
/* Drops one reference and frees the value at zero. Null is ignored. */
QUORVEL_API void QPRelease(QPValue *v);
/* Current reference count (constants report a large fixed number); 0 for null. */
QUORVEL_API long QPGetRetainCount(const QPValue *v);
/* Kind of a value; 0 for null. */
QUORVEL_API QPKind QPGetKind(const QPValue *v);
/* Deep equality: same kind and same contents (numbers compare by value,
 * integer against float exactly). Two nulls are equal. */
QUORVEL_API bool QPEqual(const QPValue *a, const QPValue *b);
/* New string describing any value (strings: their text; numbers: decimal;
 * URLs: "file://" + path; arrays "(a, b)"; dictionaries "{k = v; }";
 * errors "Error Domain=d Code=c ..."). "(null)" for null. */
QUORVEL_API QPValue *QPCopyDescription(const QPValue *v);

/* ---- strings (UTF-8) ---- */

/* New string from a NUL-terminated UTF-8 text; null when text is null or not valid UTF-8. */
QUORVEL_API QPValue *QPStringCreate(const char *utf8);
/* New string from len bytes of UTF-8 (may hold no NUL); null when invalid UTF-8. */
QUORVEL_API QPValue *QPStringCreateWithBytes(const char *bytes, size_t len);
/* New string from a printf format; "%@" inserts QPCopyDescription of a QPValue* argument. */
QUORVEL_API QPValue *QPStringCreateWithFormat(const char *format, ...);
/* Borrowed NUL-terminated UTF-8 text of a string; null when s is not a string. */
QUORVEL_API const char *QPStringGetUTF8(const QPValue *s);
/* Length in bytes of the UTF-8 text (without the terminating NUL); 0 when s is not a string. */
QUORVEL_API size_t QPStringGetLength(const QPValue *s);
/* True when s is a string whose text equals the NUL-terminated utf8. */
QUORVEL_API bool QPStringEqualsUTF8(const QPValue *s, const char *utf8);

/* ---- numbers ---- */

/* New number of the given type read from *value (a variable of that C type); null on a bad type. */
QUORVEL_API QPValue *QPNumberCreate(QPNumberType type, const void *value);
/* Type the number was made with; 0 when n is not a number. */
QUORVEL_API QPNumberType QPNumberGetType(const QPValue *n);
/* True when the number was made with a floating type. */
QUORVEL_API bool QPNumberIsFloatType(const QPValue *n);
/* Converts the number to the given type and stores it in *value. Returns true
 * when the conversion is exact. Otherwise an approximate value is stored and
 * false returned: floating to integer truncates toward zero and saturates at
 * the type's limits (NaN gives 0); integer to a narrower integer saturates;
 * a value not exactly representable as float/double is rounded. Returns false
 * and stores nothing when n is not a number or the type is unknown. */
QUORVEL_API bool QPNumberGetValue(const QPValue *n, QPNumberType type, void *value);

/* ---- booleans ---- */

QUORVEL_API extern QPValue *const kQPBooleanTrue;
QUORVEL_API extern QPValue *const kQPBooleanFalse;
/* Value of a boolean; a number answers value != 0; anything else false. */
QUORVEL_API bool QPBooleanGetValue(const QPValue *b);

/* ---- file URLs ---- */

/* New file URL for an absolute or relative file-system path (kept as given); null for null/empty. */
QUORVEL_API QPValue *QPURLCreateWithPath(const char *path);
/* New file URL from a "file://" URL text (percent escapes decoded); null when not a file URL. */
QUORVEL_API QPValue *QPURLCreateWithString(const char *url);
/* Borrowed file-system path of a file URL; null when u is not a URL. */
QUORVEL_API const char *QPURLGetPath(const QPValue *u);

/* ---- arrays (mutable, ordered) ---- */

/* New empty array. */
QUORVEL_API QPValue *QPArrayCreate(void);
/* Appends v (retained) to the array; ignored when a is not an array or v is null. */
QUORVEL_API void QPArrayAppend(QPValue *a, QPValue *v);
/* Number of elements; 0 when a is not an array. */
QUORVEL_API size_t QPArrayGetCount(const QPValue *a);
/* Borrowed element i; null when out of range. */
QUORVEL_API QPValue *QPArrayGetValueAtIndex(const QPValue *a, size_t i);

/* ---- dictionaries (mutable; keys are strings, kept in insertion order) ---- */

/* New empty dictionary. */
QUORVEL_API QPValue *QPDictionaryCreate(void);
/* Sets key -> value (both retained), replacing an equal key's value. Ignored
 * when d is not a dictionary, key is not a string or value is null. */
QUORVEL_API void QPDictionarySetValue(QPValue *d, QPValue *key, QPValue *value);
/* Same with a UTF-8 key text. */
QUORVEL_API void QPDictionarySetValueForUTF8Key(QPValue *d, const char *key, QPValue *value);
/* Borrowed value for an equal key; null when absent. */
QUORVEL_API QPValue *QPDictionaryGetValue(const QPValue *d, const QPValue *key);
/* Borrowed value for a UTF-8 key text; null when absent. */
QUORVEL_API QPValue *QPDictionaryGetValueForUTF8Key(const QPValue *d, const char *key);
/* Number of entries; 0 when d is not a dictionary. */
QUORVEL_API size_t QPDictionaryGetCount(const QPValue *d);
/* Borrowed key / value of entry i (insertion order); null when out of range. */
QUORVEL_API QPValue *QPDictionaryGetKeyAtIndex(const QPValue *d, size_t i);
QUORVEL_API QPValue *QPDictionaryGetValueAtIndex(const QPValue *d, size_t i);

/* ---- errors ---- */

/* Key of an error's information dictionary holding its human-readable description. */
QUORVEL_API extern QPValue *const kQPErrorLocalizedDescriptionKey;
/* Domain of errors made from errno values. */
QUORVEL_API extern QPValue *const kQPErrorDomainPOSIX;

/* New error with a string domain (retained), a code and an optional information
 * dictionary (retained; null = none); null when domain is not a string. */
QUORVEL_API QPValue *QPErrorCreate(QPValue *domain, long code, QPValue *userInfo);
/* Borrowed domain; null when e is not an error. */
QUORVEL_API QPValue *QPErrorGetDomain(const QPValue *e);
/* Code; 0 when e is not an error. */
QUORVEL_API long QPErrorGetCode(const QPValue *e);
/* Borrowed information dictionary or null. */
QUORVEL_API QPValue *QPErrorGetUserInfo(const QPValue *e);
/* New string: the information dictionary's kQPErrorLocalizedDescriptionKey
 * entry, else "The operation couldn't be completed. (<domain> error <code>.)". */
QUORVEL_API QPValue *QPErrorCopyDescription(const QPValue *e);

QUORVEL_END_DECLS

#ifdef __cplusplus
#include <utility>
/* Owning holder of one reference (C++ only, header-only). */
class QPRef {
 public:
  QPRef() = default;
  /* Takes over a reference the caller owns (a Create/Copy result). */
  explicit QPRef(QPValue *owned) : v_(owned) {}
  static QPRef retain(QPValue *borrowed) { return QPRef(QPRetain(borrowed)); }
  QPRef(const QPRef &o) : v_(QPRetain(o.v_)) {}
  QPRef(QPRef &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  QPRef &operator=(QPRef o) noexcept { std::swap(v_, o.v_); return *this; }
  ~QPRef() { QPRelease(v_); }
  QPValue *get() const { return v_; }
  /* Gives up the reference to the caller. */
  QPValue *release() { return std::exchange(v_, nullptr); }
  explicit operator bool() const { return v_ != nullptr; }
 private:
  QPValue *v_ = nullptr;
};
#endif

#endif
