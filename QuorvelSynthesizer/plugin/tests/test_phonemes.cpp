// Phoneme table, conversion of server phoneme strings, and the engine's
// transcription passed through by copyPhonemes.
#include "PhonemeTable.h"
#include "plugin_test_util.h"

using namespace testutil;

namespace {

// Copies the elements in order into strings of their own, so the result can still be compared
// after the array has been released.
std::vector<std::string> strings(QPValue *array)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < QPArrayGetCount(array); ++i) out.emplace_back(QPStringGetUTF8(QPArrayGetValueAtIndex(array, i)));
    return out;
}

}  // namespace

// Phoneme strings such as "hEHlOW" have no separators. When no key begins another, at most one key
// can match at any position, so neither the order of the table nor a longest-match rule affects
// the result. A new key has to keep this property.
TEST(Phonemes, TableHasFortyEntriesAndNoKeyIsAPrefixOfAnother)
{
    const auto table = quorvel::makePhonemeTable();
    EXPECT_EQ(table.size(), 40u);
    // Goes through all ordered pairs, so each key is tried as the prefix of every other. When b is
    // shorter than a, the comparison takes all of b and is unequal, as it should be.
    for (const auto &[a, sa] : table)
        for (const auto &[b, sb] : table) {
            if (a != b) {
                EXPECT_NE(b.compare(0, a.size(), a), 0) << a << " is a prefix of " << b;
            }
        }
}

TEST(Phonemes, ConvertsThroughTheTable)
{
    // In the failing cases, converted and residual are expected in the error's user info.
    // Conversion stops at the first position where no key matches and keeps the rest untouched:
    // "bAEdx" gives BB, AE, DD and leaves "x", and "AX b" leaves " b" with its space. Case
    // matters, as T gives TH but t gives TT.
    struct Case {
        const char *input;
        bool ok;
        std::vector<std::string> converted;
        const char *residual;
    } cases[] = {
        {"hEHlOW", true, {"HX", "EH", "LL", "OU"}, ""},
        {"TIHNk", true, {"TH", "IH", "NX", "KK"}, ""},
        {"tIHnk", true, {"TT", "IH", "NN", "KK"}, ""},
        {"%@", true, {"00", "0B"}, ""},
        {"", true, {}, ""},
        {"AX b", false, {"AX"}, " b"},
        {"1AA", false, {}, "1AA"},
        {"bAEdx", false, {"BB", "AE", "DD"}, "x"},
    };
    Channel chan;
    for (const Case &c : cases) {
        QPRef input(QPStringCreate(c.input));
        QPValue *error = nullptr;
        QPValue *result = chan.synth()->convertPhonemes(input.get(), &error);
        if (c.ok) {
            ASSERT_NE(result, nullptr) << c.input;
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(strings(result), c.converted) << c.input;
        } else {
            EXPECT_EQ(result, nullptr) << c.input;
            ASSERT_NE(error, nullptr) << c.input;
            EXPECT_EQ(QPErrorGetCode(error), 0);
            EXPECT_TRUE(QPStringEqualsUTF8(QPErrorGetDomain(error), "org.quorvel.speech"));
            // The domain and the user info are read out of the error without a release of their
            // own, so they must be used before the error is released below.
            QPValue *info = QPErrorGetUserInfo(error);
            EXPECT_EQ(strings(QPDictionaryGetValueForUTF8Key(info, "converted")), c.converted) << c.input;
            EXPECT_TRUE(QPStringEqualsUTF8(QPDictionaryGetValueForUTF8Key(info, "residual"), c.residual)) << c.input;
        }
        QPRelease(result);
        QPRelease(error);
    }
}

TEST(Phonemes, CopyPhonemesPassesTheEngineTranscriptionThrough)
{
    Channel chan;
    LogCapture log;
    QPRef text(QPStringCreate("HX AX | LL OU"));
    QPValue *phonemes = nullptr;
    ASSERT_EQ(SECopyPhonemesFromText(chan.id, text.get(), &phonemes), 0);
    ASSERT_NE(phonemes, nullptr);
    // The spaces between the phonemes disappear and the bar becomes 00, so HX, AX, |, LL, OU are
    // joined to HXAX00LLOU.
    EXPECT_STREQ(QPStringGetUTF8(phonemes), "HXAX00LLOU");
    QPRelease(phonemes);
    EXPECT_TRUE(log.contains("QuorvelSynthesizer.copyPhonemes: HX AX | LL OU"));
    EXPECT_TRUE(log.contains("QuorvelSynthesizer.copyPhonemes: tx=HXAX00LLOU"));
}

TEST(Phonemes, CopyPhonemesWithoutTranscriptionIsMinus50AndStoresNothing)
{
    Channel chan;
    QPRef text(QPStringCreate("{nophonemes} hello"));
    // Null beforehand, so that the last check shows that the failed call left the pointer alone.
    QPValue *phonemes = nullptr;
    EXPECT_EQ(SECopyPhonemesFromText(chan.id, text.get(), &phonemes), -50);
    EXPECT_EQ(phonemes, nullptr);
}
