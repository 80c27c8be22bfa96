// quorvel-say end to end: plug-in, engine and platform together, checked with
// sox and against espeak-ng's own rendering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSay = std::string(BUILD_BIN_DIR) + "/quorvel-say";

// The folder name carries the test's name and the process id, so tests running side by side do not
// share files. It must be called inside a running test, as current_test_info is null elsewhere.
// The same name gives the same path again within one test.
std::string tempPath(const std::string &name) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string(TEST_TMP_DIR) + "/quorvel_say_" + info->name() + "_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// A file that cannot be opened yields an empty string, so the failure shows up in the caller's
// comparison.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Within single quotes the shell takes every character literally except the quote itself, so that
// one is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  // The exit status, or -1 when the shell did not end normally.
  int status;
  std::string out, err;
};

// Runs a shell command line; stdin from /dev/null unless the line redirects it.
Result run(const std::string &line) {
  std::string out = tempPath("stdout.txt"), err = tempPath("stderr.txt");
  // The redirections stand at the end of the line, so in a pipeline they apply to the last
  // command, whose exit status is also the one returned. Both files are read into memory before
  // the next call overwrites them.
  int rc = std::system((line + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

// With no input the program reads end of file instead of waiting on a terminal. Otherwise printf
// %s pipes the text in without adding a newline or interpreting percent signs and backslashes.
Result say(const std::vector<std::string> &args, const std::string &input = "") {
  std::string line = kSay;
  for (auto &a : args) line += " " + quote(a);
  if (input.empty())
    line += " </dev/null";
  else
    line = "printf %s " + quote(input) + " | " + line;
  return run(line);
}

// Keeps only the first line of the answer, without its newline. A failure is recorded but does not
// stop the test; callers then work on whatever text came back.
std::string soxi(const std::string &flag, const std::string &file) {
  Result r = run("soxi " + flag + " " + quote(file));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

double rmsAmplitude(const std::string &file) {
  // sox writes the stat report to standard error, hence the 2>&1 before the pipe; sed keeps just
  // the number. If no line matches, atof gives 0, which fails a lower bound.
  Result r = run("sox " + quote(file) + " -n stat 2>&1 | sed -n 's/^RMS *amplitude: *//p'");
  return atof(r.out.c_str());
}

TEST(QuorvelSay, HelloWorldFileMatchesEspeakNg) {
  std::string aiff = tempPath("hello.aiff"), ref = tempPath("ref.wav");
  Result r = say({"-o", aiff, "Hello world"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run("espeak-ng -w " + quote(ref) + " 'Hello world'").status, 0);
  EXPECT_EQ(soxi("-t", aiff), "aiff");
  EXPECT_EQ(soxi("-r", aiff), "22050");
  EXPECT_EQ(soxi("-c", aiff), "1");
  EXPECT_EQ(soxi("-b", aiff), "16");
  double ours = atof(soxi("-D", aiff).c_str()), theirs = atof(soxi("-D", ref).c_str());
  // Guards the next check: if both durations were 0, the 10 percent tolerance would be 0 too and
  // the comparison would still pass.
  ASSERT_GT(theirs, 0.5);
  EXPECT_NEAR(ours, theirs, theirs * 0.1);
  // The length alone would also fit a file of silence, so the loudness is checked as well.
  EXPECT_GT(rmsAmplitude(aiff), 0.02);
}

TEST(QuorvelSay, FasterRateGivesShorterSpeech) {
  std::string normal = tempPath("normal.aiff"), fast = tempPath("fast.aiff");
  const std::string text = "The rate of speech can be set in words per minute.";
  ASSERT_EQ(say({"-o", normal, text}).status, 0);
  ASSERT_EQ(say({"-r", "350", "-o", fast, text}).status, 0);
  // Both files hold the same text, so its length cancels out. The bounds ask for a clear
  // shortening without fixing an exact duration.
  double ratio = atof(soxi("-D", fast).c_str()) / atof(soxi("-D", normal).c_str());
  EXPECT_GT(ratio, 0.4);
  EXPECT_LT(ratio, 0.7);
}

// The scripted voice: 1000 samples per word at 16 000 Hz, so n words last n x 1378.125 frames at 22 050 Hz.
TEST(QuorvelSay, ScriptedVoiceMarksAndLength) {
  struct Case {
    // marks is the whole expected standard output; words counts the spoken words only, as sync
    // commands add no length.
    std::string text;
    std::string marks;
    int words;
  };
  // 0x1A must print as 26, and 0xFFFFFFFF, the largest 32-bit value, as 4294967295 and not as -1.
  // Two marks before a single word must both appear, in order.
  const std::vector<Case> cases = {
      {"a [[sync 0x1A]]b [[sync 0xFFFFFFFF]]c", "mark 26\nmark 4294967295\n", 3},
      {"[[sync 1]][[sync 2]]x", "mark 1\nmark 2\n", 1},
      {"one two three four", "", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Every case writes the same file, so the one-word run has to replace the longer recording of
    // the three-word run before it.
    std::string aiff = tempPath("s.aiff");
    Result r = say({"-v", "Scripted", "--marks", "-o", aiff, c.text});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.marks);
    // Three words make 4134.375 frames; the tolerance of 4 leaves room for rounding in the rate
    // conversion.
    EXPECT_NEAR(atof(soxi("-s", aiff).c_str()), c.words * 1378.125, 4.0);
  }
  // A dropped command is no failure: onError reports it on standard error and the exit status
  // stays 0.
  Result dropped = say({"-v", "Scripted", "-o", tempPath("d.aiff"), "[[rate 200]]hi"});
  EXPECT_EQ(dropped.status, 0);
  EXPECT_NE(dropped.err.find("embedded command dropped (error -248)"), std::string::npos) << dropped.err;
}

TEST(QuorvelSay, TextFromStandardInput) {
  std::string aiff = tempPath("in.aiff");
  // No text argument is given, so the program reads the pipe. The lower-case voice name also tests
  // the lookup; two words make 2756.25 frames.
  Result r = say({"-v", "scripted", "-o", aiff}, "two words");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(atof(soxi("-s", aiff).c_str()), 2 * 1378.125, 4.0);
}

TEST(QuorvelSay, LiveOutputEndsWithSpeechDone) {
  // QUORVEL_AUDIO=null: a device thread pulls the samples at real-time pace.
  Result r = say({"-v", "Scripted", "{samples 4000}"});
  // Without an output file the program can still return 0 only after onSpeechDone has run, so this
  // status shows that the callback came.
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(QuorvelSay, ListsVoicesAndPrintsPhonemes) {
  Result list = say({"-v", "?"});
  ASSERT_EQ(list.status, 0);
  // The name is padded to 16 columns and followed by one space, so the seven letters of English
  // stand before ten spaces.
  EXPECT_NE(list.out.find("English          english (espeak-ng)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Scripted         scripted (scripted)"), std::string::npos) << list.out;
  Result ph = say({"--phonemes", "Hello world"});
  ASSERT_EQ(ph.status, 0) << ph.err;
  EXPECT_EQ(ph.out, "HXAXLLOUWWAXRRLLDD\n");
  Result sph = say({"-v", "Scripted", "--phonemes", "AA BB|CC"});
  // The spaces vanish and the bar comes out as 00.
  EXPECT_EQ(sph.out, "AABB00CC\n");
  Result none = say({"-v", "Scripted", "--phonemes", "{nophonemes}"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no phonemes for the text (status -50)"), std::string::npos) << none.err;
}

TEST(QuorvelSay, ErrorsGiveAMessageAndStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-v", "Nobody", "hi"}, "unknown voice 'Nobody'"},
      {{"-o", "/nonexistent-dir/x.aiff", "hi"}, "cannot write '/nonexistent-dir/x.aiff'"},
      {{"-r", "abc", "hi"}, "bad rate 'abc'"},
      {{"-r", "0", "hi"}, "bad rate '0'"},
      {{"--volume", "2", "hi"}, "bad volume '2'"},
      {{"--bogus"}, "usage: quorvel-say"},
  };
  // Only part of the message is searched for, so the range or system error text that follows it
  // may vary.
  for (const Case &c : cases) {
    Result r = say(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A voice bundle whose engine voice does not exist: the plug-in refuses it (-244).
  std::string folder = tempPath("extra-voices");
  std::string contents = folder + "/Broken.bundle/Contents";
  // The bundle has a base name, so findVoices accepts it and the failure comes from loading the
  // voice, not from the lookup by name.
  std::filesystem::create_directories(contents + "/Resources");
  std::ofstream(contents + "/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>org.quorvel.voice.test.Broken</string>\n"
         "<key>QuorvelSpeechVoiceBaseName</key><string>broken</string>\n</dict>\n</plist>\n";
  std::ofstream(contents + "/Resources/broken.voice") << "backend=espeak-ng\nvoice=no-such-voice-zz\n";
  // The variable adds a folder to those around the program, so the plug-in is still found in the
  // build tree while the voice comes from here.
  Result broken = run("QUORVEL_BUNDLE_PATH=" + quote(folder) + " " + kSay + " -v Broken hi </dev/null");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("voice 'Broken' could not be loaded (status -244)"), std::string::npos) << broken.err;

  // A copy of the program away from the build tree finds no plug-in.
  // (in bin/ of this test's own folder, so that the folder above holds no bundle)
  std::string lonely = tempPath("bin/quorvel-say");
  // The program finds its folders through /proc/self/exe, which for the copy points into this
  // test's folder.
  std::filesystem::create_directories(tempPath("bin"));
  std::filesystem::copy_file(kSay, lonely, std::filesystem::copy_options::overwrite_existing);
  Result r = run("QUORVEL_BUNDLE_PATH=/nonexistent " + quote(lonely) + " -v '?' </dev/null");
  EXPECT_EQ(r.status, 1) << "no voices either";
  // With a folder of voices but no plug-in, the default voice is found and the run gets as far as
  // loadPlugin, which then fails.
  r = run("QUORVEL_BUNDLE_PATH=" + std::string(BUILD_BIN_DIR) + "/../voices " + quote(lonely) + " hi </dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plug-in bundle org.quorvel.speech.QuorvelSynthesizer not found"), std::string::npos) << r.err;
}

}  // namespace
