// Values: number conversions, strings, containers, errors and descriptions.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "libqplatform.h"

namespace {

// Pins down the exact results of the value functions: what a conversion stores and returns, which
// input gives null, who holds references and how values read as text. The two helpers wrap a new
// number in a QPRef, and a temporary QPRef lives until the end of the full expression, so its
// get() pointer can be passed straight into a call. Many checks use failing input, because callers
// depend on null, false or an untouched output there.
QPRef number(double d) { return QPRef(QPNumberCreate(kQPNumberDoubleType, &d)); }
QPRef number64(int64_t i) { return QPRef(QPNumberCreate(kQPNumberSInt64Type, &i)); }

// Each case gives the input, the target type, the stored integer and the returned flag. Fractions
// are cut toward zero, so -2.9 gives -2, and values out of range stop at the nearest limit. The
// literal 9223372036854775807.0 rounds to 2^63, one past INT64_MAX, whereas -2^63 is exactly
// INT64_MIN and so counts as exact.
TEST(PlatformNumbers, FloatToIntegerTruncatesSaturatesAndReportsExactness) {
  struct Case { double in; QPNumberType type; int64_t want; bool exact; };
  const Case cases[] = {
      {2.0, kQPNumberIntType, 2, true},
      {2.9, kQPNumberIntType, 2, false},
      {-2.9, kQPNumberIntType, -2, false},
      {1e12, kQPNumberSInt32Type, INT32_MAX, false},
      {-1e12, kQPNumberSInt32Type, INT32_MIN, false},
      {300.0, kQPNumberSInt8Type, 127, false},
      {-129.0, kQPNumberSInt8Type, -128, false},
      {1e300, kQPNumberLongType, INT64_MAX, false},
      {-1e300, kQPNumberLongType, INT64_MIN, false},
      {9223372036854775807.0, kQPNumberLongType, INT64_MAX, false},  // 2^63 does not fit
      {-9223372036854775808.0, kQPNumberLongType, INT64_MIN, true},
      {std::numeric_limits<double>::quiet_NaN(), kQPNumberIntType, 0, false},
      {std::numeric_limits<double>::infinity(), kQPNumberSInt16Type, INT16_MAX, false},
  };
  for (const Case &c : cases) {
    QPRef n = number(c.in);
    int64_t got = 0;
    bool exact;
    // The output variable must have the width of the requested type, since that many bytes are
    // written; the default branch serves the 64-bit cases.
    switch (c.type) {
      case kQPNumberSInt8Type: { int8_t v = 0; exact = QPNumberGetValue(n.get(), c.type, &v); got = v; break; }
      case kQPNumberSInt16Type: { int16_t v = 0; exact = QPNumberGetValue(n.get(), c.type, &v); got = v; break; }
      case kQPNumberSInt32Type: case kQPNumberIntType: { int32_t v = 0; exact = QPNumberGetValue(n.get(), c.type, &v); got = v; break; }
      default: { int64_t v = 0; exact = QPNumberGetValue(n.get(), c.type, &v); got = v; break; }
    }
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(exact, c.exact) << c.in;
  }
}

TEST(PlatformNumbers, IntegerConversions) {
  int8_t s8 = 0;
  EXPECT_FALSE(QPNumberGetValue(number64(1000).get(), kQPNumberSInt8Type, &s8));
  // A false return still stores the nearest limit, here 127 for 1000.
  EXPECT_EQ(s8, 127);
  EXPECT_TRUE(QPNumberGetValue(number64(-5).get(), kQPNumberSInt8Type, &s8));
  EXPECT_EQ(s8, -5);
  float f = 0;
  EXPECT_TRUE(QPNumberGetValue(number64(16777216).get(), kQPNumberFloatType, &f));
  // 2^24 + 1 lies halfway between two floats and rounds to the even one, 16777216, so the result
  // is stored but reported as inexact.
  EXPECT_FALSE(QPNumberGetValue(number64(16777217).get(), kQPNumberFloatType, &f));
  EXPECT_EQ(f, 16777216.0f);
  double d = 0;
  // INT64_MAX needs 63 significant bits and a double has 53, so it rounds to 2^63.
  EXPECT_FALSE(QPNumberGetValue(number64(INT64_MAX).get(), kQPNumberDoubleType, &d));
  // A float made from a float reads back exactly; a double past float range becomes infinite.
  float in = 0.1f;
  QPRef nf(QPNumberCreate(kQPNumberFloatType, &in));
  EXPECT_TRUE(QPNumberGetValue(nf.get(), kQPNumberFloatType, &f));
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(QPNumberGetType(nf.get()), kQPNumberFloatType);
  EXPECT_TRUE(QPNumberIsFloatType(nf.get()));
  EXPECT_FALSE(QPNumberGetValue(number(1e300).get(), kQPNumberFloatType, &f));
  EXPECT_TRUE(std::isinf(f));
  // The double 0.1 changes when narrowed to float, unlike the number above, which was made from a
  // float.
  EXPECT_FALSE(QPNumberGetValue(number(0.1).get(), kQPNumberFloatType, &f));
  EXPECT_EQ(f, 0.1f);
  // Wrong kind or type: nothing stored.
  int32_t i = 42;
  QPRef s(QPStringCreate("7"));
  EXPECT_FALSE(QPNumberGetValue(s.get(), kQPNumberIntType, &i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(QPNumberGetValue(number(1).get(), static_cast<QPNumberType>(99), &i));
  // Zero is not a known number type, so no object is created.
  EXPECT_EQ(QPNumberCreate(static_cast<QPNumberType>(0), &i), nullptr);
}

TEST(PlatformNumbers, EqualityAcrossTypesAndDescriptions) {
  EXPECT_TRUE(QPEqual(number(3.0).get(), number64(3).get()));
  EXPECT_FALSE(QPEqual(number(3.5).get(), number64(3).get()));
  // The two differ by one, 2^63 against 2^63 - 1. Converting the integer to double would hide
  // that.
  EXPECT_FALSE(QPEqual(number(9223372036854775807.0).get(), number64(INT64_MAX).get()));
  QPRef d1(QPCopyDescription(number(0.1).get()));
  // Shortest text that reads back, not the 17-digit form.
  EXPECT_STREQ(QPStringGetUTF8(d1.get()), "0.1");
  QPRef d2(QPCopyDescription(number64(-42).get()));
  EXPECT_STREQ(QPStringGetUTF8(d2.get()), "-42");
}

TEST(PlatformStrings, Utf8AndFormat) {
  EXPECT_EQ(QPStringCreate(nullptr), nullptr);
  EXPECT_EQ(QPStringCreate("\xC3"), nullptr);          // truncated sequence
  EXPECT_EQ(QPStringCreate("\xC0\xAF"), nullptr);      // overlong
  EXPECT_EQ(QPStringCreate("\xED\xA0\x80"), nullptr);  // surrogate
  QPRef ok(QPStringCreate("h\xC3\xA9llo"));
  ASSERT_TRUE(ok);
  // Length counts bytes, not characters: the accented letter takes two, so 1 + 2 + 3 makes 6.
  EXPECT_EQ(QPStringGetLength(ok.get()), 6u);
  EXPECT_TRUE(QPStringEqualsUTF8(ok.get(), "h\xC3\xA9llo"));
  // The explicit length keeps the embedded NUL; comparing with "a" then fails on length, 3 against
  // 1.
  QPRef withNul(QPStringCreateWithBytes("a\0b", 3));
  EXPECT_EQ(QPStringGetLength(withNul.get()), 3u);
  EXPECT_FALSE(QPStringEqualsUTF8(withNul.get(), "a"));

  QPRef key(QPStringCreate("rate"));
  // Mixes argument widths on purpose: reading one with the wrong type could spoil those after it.
  // "%5.2f" pads 3.14 to five places, and the null is cast because a variadic %@ needs a real
  // pointer type.
  QPRef f(QPStringCreateWithFormat("key %@, %d%% %5.2f [%s] %lu %@ %lld %x", key.get(), 50, 3.14159,
                                   "x", 7ul, static_cast<QPValue *>(nullptr), -3ll, 255u));
  EXPECT_STREQ(QPStringGetUTF8(f.get()), "key rate, 50%  3.14 [x] 7 (null) -3 ff");
  std::string longText(3000, 'z');
  QPRef big(QPStringCreateWithFormat("<%s>", longText.c_str()));
  // 3000 characters and two brackets, well past the formatter's 512-byte first buffer.
  EXPECT_EQ(QPStringGetLength(big.get()), 3002u);
}

TEST(PlatformContainers, DictionaryArrayAndReferences) {
  QPRef d(QPDictionaryCreate());
  QPRef k(QPStringCreate("k"));
  QPRef v1(QPStringCreate("one")), v2(QPStringCreate("two"));
  QPDictionarySetValue(d.get(), k.get(), v1.get());
  // One reference belongs to v1 and one to the dictionary.
  EXPECT_EQ(QPGetRetainCount(v1.get()), 2);
  // The key is a different string object with the same bytes, so this also shows that keys match
  // by content.
  QPDictionarySetValueForUTF8Key(d.get(), "k", v2.get());  // replaces, releases one
  EXPECT_EQ(QPGetRetainCount(v1.get()), 1);
  EXPECT_EQ(QPDictionaryGetCount(d.get()), 1u);
  EXPECT_EQ(QPDictionaryGetValueForUTF8Key(d.get(), "k"), v2.get());
  EXPECT_EQ(QPDictionaryGetValue(d.get(), k.get()), v2.get());
  EXPECT_EQ(QPDictionaryGetValueForUTF8Key(d.get(), "missing"), nullptr);
  QPDictionarySetValue(d.get(), number(1).get(), v1.get());  // non-string key ignored
  EXPECT_EQ(QPDictionaryGetCount(d.get()), 1u);
  EXPECT_EQ(QPDictionaryGetKeyAtIndex(d.get(), 5), nullptr);

  QPRef a(QPArrayCreate());
  QPArrayAppend(a.get(), v1.get());
  QPArrayAppend(a.get(), d.get());
  EXPECT_EQ(QPArrayGetCount(a.get()), 2u);
  EXPECT_EQ(QPArrayGetValueAtIndex(a.get(), 0), v1.get());
  EXPECT_EQ(QPArrayGetValueAtIndex(a.get(), 2), nullptr);
  QPRef desc(QPCopyDescription(a.get()));
  // Strings appear without quotes, and each dictionary pair ends in "; ", the last one too.
  EXPECT_STREQ(QPStringGetUTF8(desc.get()), "(one, {k = two; })");

  QPRef a2(QPArrayCreate());
  QPArrayAppend(a2.get(), v1.get());
  QPArrayAppend(a2.get(), d.get());
  // Separate arrays with the same elements are equal by content.
  EXPECT_TRUE(QPEqual(a.get(), a2.get()));
  // Constants are immortal.
  QPRelease(kSpeechRateProperty);
  QPRetain(kQPBooleanTrue);
  EXPECT_TRUE(QPStringGetUTF8(kSpeechRateProperty) != nullptr);
  EXPECT_TRUE(QPBooleanGetValue(kQPBooleanTrue));
  EXPECT_FALSE(QPBooleanGetValue(kQPBooleanFalse));
}

TEST(PlatformErrors, DomainCodeInfoAndDescription) {
  QPRef dom(QPStringCreate("com.example"));
  QPRef plain(QPErrorCreate(dom.get(), -248, nullptr));
  EXPECT_EQ(QPErrorGetCode(plain.get()), -248);
  EXPECT_TRUE(QPEqual(QPErrorGetDomain(plain.get()), dom.get()));
  EXPECT_EQ(QPErrorGetUserInfo(plain.get()), nullptr);
  QPRef d1(QPErrorCopyDescription(plain.get()));
  // With no user info, the text is built from the domain and code.
  EXPECT_STREQ(QPStringGetUTF8(d1.get()), "The operation couldn't be completed. (com.example error -248.)");

  QPRef info(QPDictionaryCreate());
  QPRef conv(QPArrayCreate());
  QPRef ax(QPStringCreate("AX"));
  QPArrayAppend(conv.get(), ax.get());
  QPDictionarySetValueForUTF8Key(info.get(), "converted", conv.get());
  QPRef msg(QPStringCreate("disk full"));
  QPDictionarySetValue(info.get(), kQPErrorLocalizedDescriptionKey, msg.get());
  QPRef e(QPErrorCreate(dom.get(), 0, info.get()));
  QPRef d2(QPErrorCopyDescription(e.get()));
  // A localized description replaces the built sentence entirely, so domain and code do not
  // appear.
  EXPECT_STREQ(QPStringGetUTF8(d2.get()), "disk full");
  // The array is reached through the error, which keeps the dictionary it was given.
  EXPECT_EQ(QPArrayGetCount(QPDictionaryGetValueForUTF8Key(QPErrorGetUserInfo(e.get()), "converted")), 1u);
  EXPECT_EQ(QPErrorCreate(nullptr, 1, nullptr), nullptr);
}

TEST(PlatformURLs, PathsAndFileURLText) {
  QPRef u(QPURLCreateWithPath("/tmp/a b.aiff"));
  EXPECT_STREQ(QPURLGetPath(u.get()), "/tmp/a b.aiff");
  QPRef s(QPURLCreateWithString("file:///tmp/a%20b.aiff"));
  // The string form is decoded to the plain path, so both ways of making the URL compare equal.
  EXPECT_TRUE(QPEqual(u.get(), s.get()));
  QPRef l(QPURLCreateWithString("file://localhost/x"));
  EXPECT_STREQ(QPURLGetPath(l.get()), "/x");
  EXPECT_EQ(QPURLCreateWithString("http://x/y"), nullptr);
  // A percent sign needs two hex digits, and only one follows.
  EXPECT_EQ(QPURLCreateWithString("file:///bad%2"), nullptr);
  // A decoded NUL would cut the path short, so the whole URL is refused.
  EXPECT_EQ(QPURLCreateWithString("file:///nul%00x"), nullptr);
  EXPECT_EQ(QPURLCreateWithPath(""), nullptr);
  QPRef d(QPCopyDescription(u.get()));
  // The description leaves the space as it is and does not encode it again.
  EXPECT_STREQ(QPStringGetUTF8(d.get()), "file:///tmp/a b.aiff");
}

TEST(PlatformSpeechConstants, DistinctKeys) {
  QPValue *const keys[] = {
      kSpeechInputModeProperty, kSpeechCharacterModeProperty, kSpeechNumberModeProperty,
      kSpeechRateProperty, kSpeechPitchBaseProperty, kSpeechPitchModProperty,
      kSpeechVolumeProperty, kSpeechStatusProperty, kSpeechRefConProperty,
      kSpeechOutputToFileURLProperty, kSpeechOutputToExtAudioFileProperty,
      kSpeechOutputToAudioDeviceProperty, kSpeechSpeechDoneCallBack, kSpeechErrorCFCallBack,
      kSpeechSyncCallBack, kSpeechWordCFCallBack, kSpeechPhonemeCallBack, kSpeechTextDoneCallBack};
  for (QPValue *a : keys) {
    EXPECT_EQ(QPGetKind(a), kQPKindString);
    // The plug-in's own keys must not collide with the server's.
    for (const char *own : {"aunt", "augr", "offl"}) EXPECT_FALSE(QPStringEqualsUTF8(a, own));
    // Compares every key with every other by content, so two constants with the same text would
    // fail.
    for (QPValue *b : keys) {
      if (a != b) {
        EXPECT_FALSE(QPEqual(a, b));
      }
    }
  }
  // A fresh string with the same bytes equals the constant, so callers may look settings up with
  // strings of their own.
  QPRef rate(QPStringCreate(QPStringGetUTF8(kSpeechRateProperty)));
  EXPECT_TRUE(QPEqual(rate.get(), kSpeechRateProperty));
  EXPECT_FALSE(QPEqual(kSpeechModeText, kSpeechModeNormal));
}

}  // namespace
