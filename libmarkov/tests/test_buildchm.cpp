// The skeleton-model tool, run as a program on generated model files.
#include "chm_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace chmtest;

namespace {

// Runs the buildchm program as a separate process on one fixed model text and checks its exit
// status, standard output and standard error. The fixture writes this text to a temporary file
// before each test; run() puts that file after the options, while buildchm() takes a complete
// argument list. Most checks search for pieces of the output, so a change to this text can shift
// expectations in several tests. Its irregular entries are deliberate inputs: a stream with weight
// -1, a repeated stream id 1, a fixed model, and zz, whose row 0 goes wholly to the last state.
const char *kInput =
    "<OBSTRUCT scalefact=2 totobs=50 ver=1.0>\n"
    "  <STREAM id=0 type=continuous name=a ncoe=3 weight=1 win=25 step=10>\n"
    "    <STATS> 1 2 3 4 5 6 </STATS>\n  </STREAM>\n"
    "  <STREAM id=1 type=continuous name=b ncoe=2 win=20 step=10></STREAM>\n"
    "  <STREAM id=2 type=continuous name=c ncoe=1 weight=-1></STREAM>\n"
    "  <STREAM id=1 type=continuous name=b2 ncoe=2></STREAM>\n"
    "</OBSTRUCT>\n"
    "<MODEL name=xx states=5><STATE id=1 mid=1 nobs=3><STATS> 1 2 3 1 1 1 </STATS>"
    "<STATS> 1 2 1 1 </STATS></STATE></MODEL>\n"
    "<MODEL name=yy states=6 fixed></MODEL>\n"
    "<MODEL name=tt states=4><STM> 0 0.9 0 0.1  0 0.5 0.5 0  0 0 0.6 0.4  0 0 0 0 </STM></MODEL>\n"
    "<MODEL name=zz states=4><STM> 0 0 0 1  0 0.5 0.5 0  0 0 0.5 0.5  0 0 0 0 </STM></MODEL>\n";

// Outcome of one finished run. The member order matters, because buildchm() fills it by position:
// exit status first, or -1 if the program did not exit normally, then the two captured texts.
struct Result {
    int status;
    std::string out, err;
};

// Runs buildchm with args; the standard output and error are collected.
Result buildchm(const std::vector<std::string> &args)
{
    std::string prog = std::string(BUILD_BIN_DIR) + "/buildchm";
    std::string outPath = tmpPath("stdout", ".txt"), errPath = tmpPath("stderr", ".txt");
    // The child sends its descriptors 1 and 2 to the files and then becomes the tool, so the test
    // process keeps its own output streams. Repeated runs within one test reuse the same two
    // paths, which is why they are opened with O_TRUNC and unlinked afterwards.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv{const_cast<char *>("buildchm")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv needs a null pointer at the end of the list. The other pointers refer to the
        // strings in args, which stay alive until the call.
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only if execv fails. _exit ends the child at once, so it neither returns into
        // the test code nor runs the exit handlers copied from the parent; 127 then shows up as
        // the status.
        _exit(127);
    }
    int status = 0;
    // Waiting comes before reading, so both files hold the complete output of the ended child.
    waitpid(pid, &status, 0);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

class Buildchm : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so a missing program gives this one message
        // instead of many mismatches.
        ASSERT_EQ(access((std::string(BUILD_BIN_DIR) + "/buildchm").c_str(), X_OK), 0)
            << "build the buildchm program first";
        input = tmpPath("input");
        writeFile(input, kInput);
    }
    void TearDown() override { unlink(input.c_str()); }
    Result run(std::vector<std::string> args)
    {
        // The input goes last, so an option given without its value takes the input path as that
        // value.
        args.push_back(input);
        return buildchm(args);
    }
    std::string input;
};

TEST_F(Buildchm, WithoutOptions)
{
    // Cuts the four characters of ".chm", so the run also shows that the tool finds its input when
    // the extension is left off.
    std::string noExt = input.substr(0, input.size() - 4);
    Result r = buildchm({noExt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The whole output is compared, which pins what is dropped as well as what is kept: streams c
    // and b2, all statistics and the state are gone, and totobs falls from 50 to 0. Only tt and zz
    // carry a matrix, as in the input.
    EXPECT_EQ(r.out,
              "<OBSTRUCT scalefact=2 totobs=0 ver=0.9.276>\n"
              "  <STREAM id=0 type=continuous name=a ncoe=3 weight=1 win=25 step=10>\n"
              "  </STREAM>\n"
              "  <STREAM id=1 type=continuous name=b ncoe=2 weight=0 win=20 step=10>\n"
              "  </STREAM>\n"
              "</OBSTRUCT>\n\n"
              "<MODEL name=xx states=5 logl=0 mutable></MODEL>\n"
              "<MODEL name=yy states=6 logl=0 fixed></MODEL>\n"
              "<MODEL name=tt states=4 logl=0 mutable>\n"
              "  <STM>\n"
              "     0 0.9 0 0.1\n"
              "     0 0.5 0.5 0\n"
              "     0 0 0.6 0.4\n"
              "     0 0 0 0\n"
              "  </STM></MODEL>\n"
              "<MODEL name=zz states=4 logl=0 mutable>\n"
              "  <STM>\n"
              "     0 0 0 1\n"
              "     0 0.5 0.5 0\n"
              "     0 0 0.5 0.5\n"
              "     0 0 0 0\n"
              "  </STM></MODEL>\n");
    // The skeleton reads back as a model set.
    HMMSET *set = readText(r.out);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->nModel, 4);
    EXPECT_EQ(set->nStream, 2);
    freeHMMSET(set);
}

TEST_F(Buildchm, TransitionMatrices)
{
    struct {
        std::vector<std::string> args;
        const char *expected;  // a piece of the output
    } cases[] = {
        {{"-s", "xx:0.2", "-n", "xx:7"},
         "<MODEL name=xx states=7 logl=0 mutable>\n  <STM>\n"
         "     0 0.8 0 0 0 0 0.2\n     0 0.5 0.5 0 0 0 0\n     0 0 0.5 0.5 0 0 0\n"
         "     0 0 0 0.5 0.5 0 0\n     0 0 0 0 0.5 0.5 0\n     0 0 0 0 0 0.5 0.5\n"
         "     0 0 0 0 0 0 0\n  </STM></MODEL>\n"},
        {{"-c", "3"},
         "<MODEL name=yy states=6 logl=0 fixed>\n  <STM>\n     0 1 0 0 0 0\n"
         "     0 0.333333 0.333333 0.333333 0 0\n     0 0 0.333333 0.333333 0.333333 0\n"
         "     0 0 0 0.333333 0.333333 0.333333\n     0 0 0 0 0.5 0.5\n     0 0 0 0 0 0\n"
         "  </STM></MODEL>\n"},
        // Connectivity keeps the input's skip in row 0.
        {{"-c", "2"}, "<MODEL name=tt states=4 logl=0 mutable>\n  <STM>\n     0 0.9 0 0.1\n"},
        // Without a probability the skip is spread over the positive entries.
        {{"-s", "tt"}, "<MODEL name=tt states=4 logl=0 mutable>\n  <STM>\n     0 1 0 0\n"},
        {{"-s", "tt:0.5"}, "<MODEL name=tt states=4 logl=0 mutable>\n  <STM>\n     0 0.5 0 0.5\n"},
        // A changed state count without skip: no matrix; with the input's skip: a new one.
        {{"-n", "xx:7"}, "<MODEL name=xx states=7 logl=0 mutable></MODEL>\n"},
        {{"-n", "tt:6"},
         "<MODEL name=tt states=6 logl=0 mutable>\n  <STM>\n     0 0.9 0 0 0 0.1\n"
         "     0 0.5 0.5 0 0 0\n"},
        {{"-n", "xx:3", "-n", "xx:4"}, "<MODEL name=xx states=4 logl=0 mutable></MODEL>\n"},
        // A standard model that gets a skip gets a new chain carrying it.
        {{"-s", "xx:0.25"},
         "<MODEL name=xx states=5 logl=0 mutable>\n  <STM>\n     0 0.75 0 0 0.25\n"
         "     0 0.5 0.5 0 0\n"},
        // Rows with no mass to move stay as they are.
        {{"-s", "zz:0.5"}, "<MODEL name=zz states=4 logl=0 mutable>\n  <STM>\n     0 0 0 1\n"},
        {{"-s", "zz"}, "<MODEL name=zz states=4 logl=0 mutable>\n  <STM>\n     0 0 0 1\n"},
    };
    for (auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << " " << c.args[1] << "\n"
                                                             << r.out;
        // In zz row 0 nothing lies outside the skip, so rescaling by that sum would divide zero by
        // zero.
        EXPECT_EQ(r.out.find("nan"), std::string::npos);
    }
    // The loop does not compare stderr, so the warning for the unchanged row is checked here.
    Result r = run({"-s", "zz:0.5"});
    EXPECT_EQ(r.err, "Model 'zz' has no entry transition to scale, skip not set.\n");
}

// The piece expected for "b,a" spans two streams, which pins that the input order wins over the
// order in the list. For "a,,b" stream b must be absent: the list ends at its empty item.
// Selecting c alone leaves no stream at all.
TEST_F(Buildchm, Streams)
{
    struct {
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{"-f", "b,a"}, {"name=a ncoe=3 weight=1 win=25 step=10>\n  </STREAM>\n  <STREAM id=1 type=continuous name=b "}, {"name=c", "name=b2"}},
        {{"-f", "b"}, {"name=b "}, {"name=a ", "name=c"}},
        {{"-f", "a,,b"}, {"name=a "}, {"name=b "}},
        {{"-f", "c"}, {"</OBSTRUCT>"}, {"<STREAM"}},
        {{"-m", "a:7", "-w", "b:40.5"}, {"name=a ncoe=7 nuse=3 weight=1", "name=b ncoe=2 weight=0 win=40.5 "}, {"STATS", "WEIGHTS"}},
    };
    for (auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1];
        for (auto &p : c.present)
            EXPECT_NE(r.out.find(p), std::string::npos) << c.args[1] << " " << p << "\n" << r.out;
        for (auto &p : c.absent)
            EXPECT_EQ(r.out.find(p), std::string::npos) << c.args[1] << " " << p << "\n" << r.out;
    }
}

TEST_F(Buildchm, PhoneStateTables)
{
    std::string dat = tmpPath("states", ".dat");
    std::string outDat = tmpPath("written", ".dat");
    // The table mixes usable lines with an unknown model, a comment, a blank line, a line without
    // a count, trailing text and a very long line. The xx entry stands after several of these, so
    // its result shows that reading went on.
    writeFile(dat, "# comment\nqq 3\nyy 2\n\nnot-a-count\nxx 4 extra\n" + std::string(3000, 'w') + " 3\n");
    Result r = run({"-d", dat, "-p", outDat});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(dat + ": line 2: model qq not found\n"), std::string::npos) << r.err;
    // Table counts leave out two states of the model: yy 2 gives states=4 and xx 4 gives states=6.
    // Writing subtracts them again, so the four-state tt is listed as 2.
    EXPECT_NE(r.out.find("<MODEL name=yy states=4 logl=0 fixed></MODEL>\n"), std::string::npos);
    EXPECT_NE(r.out.find("<MODEL name=xx states=6 logl=0 mutable></MODEL>\n"), std::string::npos);
    EXPECT_EQ(readFile(outDat), "xx 4\nyy 2\ntt 2\nzz 2\n");
    // A later -n overrides the table.
    r = run({"-d", dat, "-n", "yy:3"});
    // The -n value is the full state count, so 3 stays 3 here.
    EXPECT_NE(r.out.find("<MODEL name=yy states=3 "), std::string::npos);
    unlink(dat.c_str());
    unlink(outDat.c_str());
}

TEST_F(Buildchm, Errors)
{
    std::string dat = tmpPath("bad", ".dat");
    writeFile(dat, "xx -1\n");
    const std::string usage = "Usage: buildchm [options] <input.chm>\n";
    struct {
        std::vector<std::string> args;
        const char *message;
        bool withUsage;
    } cases[] = {
        {{"-c", "1"}, "Bad nConn value '1'.\n", false},
        {{"-c", "x"}, "Bad nConn value 'x'.\n", false},
        {{"-s", "qq:0.5"}, "Unknown model 'qq'.\n", false},
        {{"-s", "qqq"}, "Unknown model 'qqq'.\n", false},
        {{"-n", "xx5"}, "Unknown option '-n xx5'.\n", true},
        {{"-n", "qq:5"}, "Unknown model 'qq'.\n", false},
        {{"-n", "xx:1"}, "Bad number of states 'xx:1' for option -n.\n", false},
        {{"-n", "xx:-4"}, "Bad number of states 'xx:-4' for option -n.\n", false},
        {{"-d", dat}, "line 1: bad number of states -1 for model xx\n", false},
        {{"-d", "/nonexistent/p.dat"}, "Failed opening .dat file '/nonexistent/p.dat'.\n", false},
        {{"-m", "a"}, "Bad value 'a' for option -m: expected <stream>:<value>.\n", false},
        {{"-w", ":3"}, "Bad value ':3' for option -w: expected <stream>:<value>.\n", false},
        {{"-x", "1"}, "Unrecognized option '-x'.\n", true},
        {{"-c"}, "Unrecognized option '-c'.\n", true},  // its value would be the input
    };
    // Messages use c.message rather than args[1], since the last case has only one argument.
    for (auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // These errors must stop the tool before it prints any of the skeleton.
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Compares in both directions: the usage text must appear where expected and be missing
        // elsewhere.
        EXPECT_EQ(r.err.find(usage) != std::string::npos, c.withUsage) << r.err;
    }
    unlink(dat.c_str());

    Result r = buildchm({});
    EXPECT_EQ(r.status, 1);
    // Position 0 means that nothing precedes the usage text.
    EXPECT_EQ(r.err.find(usage), 0u);
    EXPECT_NE(r.err.find("  -p <phonstate.dat> Write a phonstate.dat formatted file for the output .chm.\n"),
              std::string::npos);
    r = buildchm({"/nonexistent/in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed loading CHM from '/nonexistent/in'.\n");
    // The -p failure comes after the skeleton has been written.
    r = run({"-p", "/nonexistent/out.dat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed opening '/nonexistent/out.dat' for writing.\n");
    EXPECT_NE(r.out.find("</MODEL>\n"), std::string::npos);
}

}  // namespace
