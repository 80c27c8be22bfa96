// Internal definitions shared by the platform layer's sources.
#ifndef QP_INTERNAL_H
#define QP_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libqplatform.h"

// Gives each kind of value its own struct on top of a shared base that carries an atomic reference
// count, a kind tag and an immortal flag. The tag tells which derived struct a QPValue pointer may
// be cast to. A new value starts with one reference, owned by its creator. Containers and errors
// hold raw pointers that count as references and drop them in their destructors, which the virtual
// base destructor reaches when a value is deleted through a QPValue pointer.
struct QPValue {
  explicit QPValue(QPKind k, bool immortal_ = false) : kind(k), immortal(immortal_) {}
  virtual ~QPValue() = default;
  std::atomic<long> refs{1};
  const QPKind kind;
  const bool immortal;
};

namespace qp {

struct String : QPValue {
  // Constant strings point at a literal; others own their text.
  explicit String(const char *literal) : QPValue(kQPKindString, true), p(literal),
                                         n(std::char_traits<char>::length(literal)) {}
  // p points into own's buffer, so own must not change after construction. n counts bytes, not
  // characters: "é" in UTF-8 gives 2.
  explicit String(std::string s) : QPValue(kQPKindString), own(std::move(s)) {
    p = own.c_str();
    n = own.size();
  }
  std::string own;
  const char *p;
  size_t n;
};

struct Number : QPValue {
  Number() : QPValue(kQPKindNumber) {}
  QPNumberType type = kQPNumberSInt64Type;
  bool isFloat = false;
  int64_t i = 0;
  double d = 0;
};

struct Boolean : QPValue {
  // Immortal, so unbalanced releases cannot free a shared constant.
  explicit Boolean(bool v) : QPValue(kQPKindBoolean, true), value(v) {}
  bool value;
};

struct URL : QPValue {
  explicit URL(std::string p) : QPValue(kQPKindURL), path(std::move(p)) {}
  std::string path;
};

struct Array : QPValue {
  Array() : QPValue(kQPKindArray) {}
  ~Array() override { for (QPValue *v : items) QPRelease(v); }
  // Each element carries one reference that the destructor drops, so code adding a pointer here
  // must retain it first.
  std::vector<QPValue *> items;
};

struct Dictionary : QPValue {
  Dictionary() : QPValue(kQPKindDictionary) {}
  ~Dictionary() override {
    for (auto &kv : items) { QPRelease(kv.first); QPRelease(kv.second); }
  }
  // A vector of pairs keeps insertion order, which access by index relies on; keys are not kept
  // unique by the container itself.
  std::vector<std::pair<QPValue *, QPValue *>> items;
};

struct Error : QPValue {
  Error() : QPValue(kQPKindError) {}
  // Either pointer may still be null here, which QPRelease ignores.
  ~Error() override { QPRelease(domain); QPRelease(userInfo); }
  QPValue *domain = nullptr;
  long code = 0;
  QPValue *userInfo = nullptr;
};

// printf-style formatting with "%@" for a QPValue* argument.
std::string vformat(const char *format, va_list args);
// Description text of any value.
std::string describe(const QPValue *v);
// True when the bytes are valid UTF-8.
bool validUTF8(const char *s, size_t n);

}  // namespace qp

#endif
