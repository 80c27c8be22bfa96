// Tag scanner: tags with attributes, number regions, words, comment removal.
#include "libmarkov.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Attr {
    std::string key;
    const char *value;  // null: flag attribute
};

// Expected result of one nextag call from offset 0. end is 1 for a closing tag, and endPos is the
// offset just after ">" or the end of the text.
struct TagCase {
    const char *text;
    const char *name;
    int end;
    std::vector<Attr> attrs;
    int endPos;
};

TEST(TagparserNextag, TagsAndAttributes)
{
    // The first text has 18 characters with ">" at offset 17, so pos ends at 18. The slash of a
    // closing tag is not part of the name, text before "<" is skipped, and "<>" gives an empty
    // name, not a null one.
    const TagCase cases[] = {
        {"<STATE id=3 mid=1>", "STATE", 0, {{"id", "3"}, {"mid", "1"}}, 18},
        {"</STATE>", "STATE", 1, {}, 8},
        {"< MODEL name=aa>", "MODEL", 0, {{"name", "aa"}}, 16},
        {"<STREAM id=0 ignore>", "STREAM", 0, {{"id", "0"}, {"ignore", nullptr}}, 20},
        // A blank after "=" gives an empty value, and the next word is a flag.
        {"<A k= v>", "A", 0, {{"k", ""}, {"v", nullptr}}, 8},
        // Blanks before "=" are skipped; tabs are blanks, line feeds are not.
        {"<A k =x\tb=2\nc>", "A", 0, {{"k", "x"}, {"b", "2\nc"}}, 14},
        {"junk <B>", "B", 0, {}, 8},
        // Unclosed tag: pos stays at the end of the text.
        {"<C x=1", "C", 0, {{"x", "1"}}, 6},
        {"<>", "", 0, {}, 2},
    };
    for (const TagCase &c : cases) {
        int pos = 0;
        TAG *t = nextag(c.text, &pos);
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_STREQ(t->name, c.name) << c.text;
        EXPECT_EQ(t->end, c.end) << c.text;
        ASSERT_EQ(t->count, static_cast<int>(c.attrs.size())) << c.text;
        // Without attributes both arrays must be null, not merely empty.
        if (c.attrs.empty()) {
            EXPECT_EQ(t->key, nullptr);
            EXPECT_EQ(t->value, nullptr);
        }
        for (size_t i = 0; i < c.attrs.size(); i++) {
            EXPECT_EQ(t->key[i], c.attrs[i].key) << c.text;
            // A flag has a null value, which differs from the empty string that "k=" gives.
            if (c.attrs[i].value)
                EXPECT_STREQ(t->value[i], c.attrs[i].value) << c.text;
            else
                EXPECT_EQ(t->value[i], nullptr) << c.text;
        }
        EXPECT_EQ(pos, c.endPos) << c.text;
        freeTAG(t);
    }
    freeTAG(nullptr);
}

// A failed search still moves pos: the second call finds no "<" after offset 3 and ends at 9, the
// length of the text. The caller can't use pos to tell whether a tag was found.
TEST(TagparserNextag, NoTagLeft)
{
    const char *text = "<A> 1 2 3";
    int pos = 0;
    TAG *t = nextag(text, &pos);
    ASSERT_NE(t, nullptr);
    freeTAG(t);
    EXPECT_EQ(nextag(text, &pos), nullptr);
    EXPECT_EQ(pos, 9);
    pos = 0;
    EXPECT_EQ(nextag("", &pos), nullptr);
    EXPECT_EQ(pos, 0);
}

// More than 32 attributes and tokens far longer than 8 KB are kept whole.
TEST(TagparserNextag, ManyAttributesAndLongTokens)
{
    std::string text = "<BIG";
    for (int i = 0; i < 100; i++)
        text += " k" + std::to_string(i) + "=" + std::to_string(i * 7);
    std::string longValue(20000, 'v');
    std::string longName(12000, 'n');
    text += " long=" + longValue + " " + longName + ">";
    int pos = 0;
    TAG *t = nextag(text.c_str(), &pos);
    ASSERT_NE(t, nullptr);
    // 100 numbered keys, then the long value at index 100 and the long flag name at index 101. The
    // value at index 99 is 99 * 7 = 693.
    ASSERT_EQ(t->count, 102);
    EXPECT_STREQ(t->key[99], "k99");
    EXPECT_STREQ(t->value[99], "693");
    EXPECT_EQ(longValue, t->value[100]);
    EXPECT_EQ(longName, t->key[101]);
    EXPECT_EQ(t->value[101], nullptr);
    EXPECT_EQ(pos, static_cast<int>(text.size()));
    freeTAG(t);

    // An unclosed tag of "<" and 9000 letters: the name runs to the end of the text and pos stops
    // at 9001.
    std::string name(9001, 'X');
    name[0] = '<';
    pos = 0;
    t = nextag(name.c_str(), &pos);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(strlen(t->name), 9000u);
    EXPECT_EQ(pos, 9001);
    freeTAG(t);
}

TEST(TagparserRegion, CopiesUpToNextTag)
{
    // The region starts at 3, after "<S>", and stops at 8 on the "<" of "<E>", which is left for
    // the next call. The line feed inside it comes out as a blank.
    const char text[] = "<S>1 2\n3<E>\r\n<F>";
    int pos = 3;
    char *r = tagregion(text, &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "1 2 3");
    EXPECT_EQ(pos, 8);
    free(r);
    EXPECT_EQ(tagregion(text, &pos), nullptr);  // "<" comes first
    EXPECT_EQ(pos, 8);
    // Offset 11 follows "<E>". The carriage return and line feed each become a blank, so a region
    // of line ends only is two blanks and not null.
    pos = 11;
    r = tagregion(text, &pos);
    EXPECT_STREQ(r, "  ");
    EXPECT_EQ(pos, 13);
    free(r);
    // With no further tag the region runs to the end of the text; a call made there returns null.
    pos = 3;
    r = tagregion("<S>tail", &pos);
    EXPECT_STREQ(r, "tail");
    EXPECT_EQ(pos, 7);
    free(r);
    EXPECT_EQ(tagregion("<S>tail", &pos), nullptr);
}

TEST(TagparserFindtag, StartAndEndTags)
{
    // Offsets of the tags: "<STATES" 0, "<STATE id=1>" 11, "</STATE>" 23, "<STATE>" 32 and the
    // unclosed "</STATE" 40. Searching for STATE must pass over STATES, so the whole name has to
    // match.
    const char *text = "<STATES x> <STATE id=1></STATE> <STATE> </STATE";
    int pos = 0;
    EXPECT_EQ(findtag(text, &pos, "STATE", 0), 11);
    EXPECT_EQ(findtag(text, &pos, "STATE", 1), 23);
    EXPECT_EQ(findtag(text, &pos, "STATES", 0), 0);
    // One past the "<" at 11, so that tag is out of reach and the next is found at 32. findtag
    // reads pos but leaves it as it was.
    pos = 12;
    EXPECT_EQ(findtag(text, &pos, "STATE", 0), 32);
    EXPECT_EQ(pos, 12);
    pos = 24;
    EXPECT_EQ(findtag(text, &pos, "STATE", 1), 40);  // name ends at the end of the text
    EXPECT_EQ(findtag(text, &pos, "MODEL", 0), -1);
    // The last argument selects start tags with 0 and end tags with 1; another value matches
    // nothing.
    EXPECT_EQ(findtag(text, &pos, "STATE", 2), -1);
    pos = 0;
    EXPECT_EQ(findtag("< STATE>", &pos, "STATE", 0), -1);  // the name must follow "<"
}

// Leading blanks and tabs are skipped, and a blank, tab or "<" ends the word. A line feed is
// dropped without ending it, so "ab\ncd" reads as "abcd". Null comes back only for the empty text;
// at the end of "abc" the result is an empty word.
TEST(TagparserNextword, Words)
{
    struct {
        const char *text;
        int start;
        const char *word;  // null: no word
        int endPos;
    } cases[] = {
        {"  ab\ncd x", 0, "abcd", 7},
        {"word<T>", 0, "word", 4},
        {" <T>", 0, "", 1},
        {"abc", 0, "abc", 3},
        {"abc", 3, "", 3},
        {"", 0, nullptr, 0},
        {"\t\tx\ty", 0, "x", 3},
    };
    for (auto &c : cases) {
        int pos = c.start;
        char *w = nextword(c.text, &pos);
        if (c.word) {
            ASSERT_NE(w, nullptr) << c.text;
            EXPECT_STREQ(w, c.word) << c.text;
        } else {
            EXPECT_EQ(w, nullptr) << c.text;
        }
        EXPECT_EQ(pos, c.endPos) << c.text;
        free(w);
    }
}

TEST(TagparserStripComments, CommentLinesBecomeEmpty)
{
    // "#" opens a comment only as the first character of a line. The line feed after a comment is
    // kept, so later lines keep their numbers.
    struct {
        const char *in, *out;
    } cases[] = {
        {"# head\n<A>\n#x\nv # kept\n# last", "\n<A>\n\nv # kept\n"},
        {"#", ""},
        {"a#b\n##\n", "a#b\n\n"},
        {"\n#\n\n", "\n\n\n"},
        {"", ""},
    };
    for (auto &c : cases) {
        // The text is edited in place, so each case works on a writable copy that includes the
        // terminator.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        StripComments(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
    StripComments(nullptr);
}

}  // namespace
