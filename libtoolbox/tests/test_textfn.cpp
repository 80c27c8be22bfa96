/*
 * Checks the text helpers: field splitting, file name extensions, padding, case conversion, prefix
 * matching, option parsing, concatenation and prompting. Several of them edit the caller's buffer
 * in place, so tests hand them writable arrays large enough for the result and refill these
 * between calls. dcs keeps its place in a position variable owned by the caller, and garg looks up
 * values that unpack stored in the option table. prompt runs in a forked child, with pipes as its
 * input and output.
 */
#include "textfn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Field {
    std::string text;
    char delimiter;
};

std::vector<Field> split(const char *delims, const char *text)
{
    std::vector<Field> r;
    int pos = 0;
    char field[256];
    char d = 0;
    // pos carries the place in the text from call to call, and a delimiter of 0 means the text has
    // ended. Because the test comes after the call, an empty text still gives one empty field.
    do {
        int n = dcs(delims, &pos, text, field, &d);
        EXPECT_EQ(n, static_cast<int>(strlen(field)));
        r.push_back({field, d});
    } while (d != 0);
    return r;
}

// Lets whole vectors of fields be compared, so both the text and the delimiter that ended it must
// agree.
bool operator==(const Field &a, const Field &b)
{
    return a.text == b.text && a.delimiter == b.delimiter;
}

// GoogleTest finds this by its name to print failures. The delimiter is shown as a number because
// the final one is 0 and would be invisible as a character.
void PrintTo(const Field &f, std::ostream *os)
{
    *os << "{\"" << f.text << "\", " << static_cast<int>(f.delimiter) << "}";
}

TEST(ToolboxDcs, FieldsQuotesAndBlanks)
{
    // Blanks before a field are skipped, so after 12.5 the first blank ends the field and the
    // second is dropped. Other delimiters are not merged: the two commas in "a;b,,c" enclose an
    // empty field. A delimiter inside quotes is plain text.
    const struct {
        const char *delims, *text;
        std::vector<Field> fields;
    } cases[] = {
        {"#", "abc#'x#y'#2", {{"abc", '#'}, {"x#y", '#'}, {"2", 0}}},
        {" ", "   12.5  0.0 1", {{"12.5", ' '}, {"0.0", ' '}, {"1", 0}}},
        {",", "a b , c", {{"a b ", ','}, {"c", 0}}},          // inner blanks kept
        {",", "\"\",x", {{"", ','}, {"x", 0}}},                // empty quoted field
        {",", "'it\"s',\"a'b\"", {{"it\"s", ','}, {"a'b", 0}}}, // other quote copied
        {",", "' lead'", {{" lead", 0}}},                      // blank inside quotes copied
        {",", "'open,end", {{"open,end", 0}}},                 // unclosed quote runs to the end
        {",;", "a;b,,c", {{"a", ';'}, {"b", ','}, {"", ','}, {"c", 0}}},
        {" ", "", {{"", 0}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.delims, c.text), c.fields) << c.text;
}

TEST(ToolboxDcs, PositionStaysAtTheEnd)
{
    int pos = 0;
    // d starts as 'x' so that the later check for 0 proves that dcs stored it.
    char field[16], d = 'x';
    EXPECT_EQ(dcs(" ", &pos, "ab", field, &d), 2);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(dcs(" ", &pos, "ab", field, &d), 0);
    EXPECT_EQ(d, 0);
    EXPECT_STREQ(field, "");
    pos = -1;  // before the text: nothing is read
    EXPECT_EQ(dcs(" ", &pos, "ab", field, &d), 0);
    EXPECT_STREQ(field, "");
}

TEST(ToolboxExtensions, DefextSetextStripext)
{
    // Only a dot after the last slash or backslash counts, so "dir.d/file" has no extension. A
    // trailing dot counts as an empty one: defext leaves "file." alone, while setext turns it into
    // "file.x".
    const struct {
        const char *path, *ext, *def, *set, *strip;
    } cases[] = {
        {"dir.old/name", "wav", "dir.old/name.wav", "dir.old/name.wav", "dir.old/name"},
        {"name.fea", "wav", "name.fea", "name.wav", "name"},
        {"a.b.c", "x", "a.b.c", "a.b.x", "a.b"},
        {"dir.d/file", "x", "dir.d/file.x", "dir.d/file.x", "dir.d/file"},
        {"c:\\dir.d\\file", "x", "c:\\dir.d\\file.x", "c:\\dir.d\\file.x", "c:\\dir.d\\file"},
        {"file.", "x", "file.", "file.x", "file"},
        {"", "fea", ".fea", ".fea", ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Each helper changes buf itself, so the path is copied in again before the next one.
        strcpy(buf, c.path);
        defext(buf, c.ext);
        EXPECT_STREQ(buf, c.def) << c.path;
        strcpy(buf, c.path);
        EXPECT_EQ(setext(buf, c.ext), buf);
        EXPECT_STREQ(buf, c.set) << c.path;
        strcpy(buf, c.path);
        EXPECT_EQ(stripext(buf), buf);
        EXPECT_STREQ(buf, c.strip) << c.path;
    }
}

TEST(ToolboxStrpad, PadsOrCuts)
{
    const struct {
        const char *in;
        int n;
        const char *out;
    } cases[] = {{"ab", 4, "ab  "}, {"abcdef", 4, "abcd"}, {"abcd", 4, "abcd"}, {"", 3, "   "},
                 {"xy", 0, ""}, {"xy", -2, ""}};
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.in);
        // The result points at the terminator, n characters in, and negative n acts like 0. The
        // buffer needs room for n + 1 characters.
        char *end = strpad(buf, c.n);
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(end, buf + strlen(c.out));
        EXPECT_EQ(*end, 0);
    }
}

TEST(ToolboxCase, UatolaLatoua)
{
    // The last byte lies outside ASCII and must survive both conversions, as must the digits and
    // punctuation.
    char a[] = "AbC-09_xYz\xc4";
    EXPECT_EQ(uatola(a), a);
    EXPECT_STREQ(a, "abc-09_xyz\xc4");
    EXPECT_EQ(latoua(a), a);
    EXPECT_STREQ(a, "ABC-09_XYZ\xc4");
}

TEST(ToolboxMatch, Prefixes)
{
    // The second argument is the prefix. An empty one matches any string, but null on either side
    // gives 0.
    EXPECT_EQ(match("window", "win"), 1);
    EXPECT_EQ(match("win", "window"), 0);
    EXPECT_EQ(match("win", ""), 1);
    EXPECT_EQ(match("", ""), 1);
    EXPECT_EQ(match(nullptr, "a"), 0);
    EXPECT_EQ(match("a", nullptr), 0);
}

TEST(ToolboxUnpack, OptionsValuesAndRest)
{
    char a0[] = "prog", a1[] = "-w:25", a2[] = "file1", a3[] = "-v", a4[] = "-w", a5[] = "30",
         a6[] = "file2", a7[] = "-", a8[] = "-zz";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
    char w[] = "w", v[] = "v", none[] = "";
    // The second member tells whether the option takes a value, and an entry with an empty name
    // ends the table. -w appears as "-w:25" and as "-w 30"; the later one wins.
    OPTION opts[] = {{w, 1, nullptr}, {v, 0, nullptr}, {none, 0, nullptr}};
    // Must hold every argument after the program name plus a closing null, here at most 8 + 1.
    char *rest[10];
    testing::internal::CaptureStderr();
    int n = unpack(9, argv, opts, rest);
    // The unknown option is reported and dropped, while a lone "-" is kept as an ordinary
    // argument.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unpack: unrecognized option: zz\n");
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(rest[0], "file1");
    EXPECT_STREQ(rest[1], "file2");
    EXPECT_STREQ(rest[2], "-");
    EXPECT_EQ(rest[3], nullptr);
    EXPECT_STREQ(opts[0].value, "30");
    EXPECT_NE(opts[1].value, nullptr);
    EXPECT_STREQ(garg(opts, "w"), "30");
    EXPECT_STREQ(garg(opts, "wide"), "30");  // "w" is a prefix of "wide"
    EXPECT_NE(garg(opts, "v"), nullptr);
    EXPECT_EQ(garg(opts, "x"), nullptr);
}

TEST(ToolboxUnpack, MissingValueIsReported)
{
    char a0[] = "prog", a1[] = "-w";
    char *argv[] = {a0, a1};
    char w[] = "w", none[] = "";
    OPTION opts[] = {{w, 1, nullptr}, {none, 0, nullptr}};
    char *rest[3];
    testing::internal::CaptureStderr();
    // -w is the last argument, so nothing is left to serve as its value. A message is printed, the
    // value stays null and the list of remaining arguments is empty.
    EXPECT_EQ(unpack(2, argv, opts, rest), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opts[0].value, nullptr);
    EXPECT_EQ(rest[0], nullptr);
}

TEST(ToolboxJscat, ConcatenatesUpToNull)
{
    char buf[32] = "garbage";
    // The old content of buf is replaced, not extended. The empty string adds nothing and does not
    // end the list; only the null does.
    EXPECT_EQ(jscat(buf, "a", "bc", "", "def", nullptr), buf);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_STREQ(jscat(buf, nullptr), "");
    strcpy(buf, "base");
    // The target may also be the first source, which makes the call append to it.
    EXPECT_STREQ(jscat(buf, buf, ".fea", nullptr), "base.fea");
}

// prompt reads the process's stdin: run it in a child with a pipe as stdin.
std::string runPrompt(const std::string &input, const char *message, std::string *shown)
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of the write end, or its own stdin would never reach end of
        // input.
        close(in[1]);
        close(out[0]);
        char answer[PROMPT_ANSWER_SIZE];
        prompt(message, answer);
        // The bars separate the answer from the message shown before it, so neither may contain
        // one.
        printf("|%s|", answer);
        // _exit does not flush stdio, so without this the output would be lost.
        fflush(stdout);
        _exit(0);
    }
    close(in[0]);
    // The read loop below ends only when no write end of this pipe remains open, including the
    // parent's own.
    close(out[1]);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing signals end of input, which the cases without a newline rely on.
    close(in[1]);
    std::string all;
    char b[512];
    for (ssize_t r; (r = read(out[0], b, sizeof b)) > 0;)
        all.append(b, static_cast<size_t>(r));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    size_t bar = all.find('|');
    *shown = all.substr(0, bar);
    // Cuts off both bars. "Continue? |yes|" has 15 characters with the first bar at 10, so 15 - 10
    // - 2 = 3 characters remain: "yes".
    return bar == std::string::npos ? "" : all.substr(bar + 1, all.size() - bar - 2);
}

TEST(ToolboxPrompt, ReadsOneLine)
{
    std::string shown;
    EXPECT_EQ(runPrompt("yes\nno\n", "Continue? ", &shown), "yes");
    EXPECT_EQ(shown, "Continue? ");
    EXPECT_EQ(runPrompt("tail", "> ", &shown), "tail");  // end of input ends the line
    EXPECT_EQ(runPrompt("", "> ", &shown), "");
    // A line longer than the answer buffer is cut, never overrun.
    std::string longLine(1000, 'q');
    EXPECT_EQ(runPrompt(longLine + "\n", "> ", &shown), std::string(PROMPT_ANSWER_SIZE - 1, 'q'));
}

} // namespace
