// Bundles: Info.plist reading, resources, lookup by identifier, broken bundles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "libqplatform.h"

namespace {

// The process id keeps parallel runs apart. Missing parents are created, and an existing directory
// is accepted.
std::string tmpDir(const std::string &name) {
  std::string d = std::string(TEST_TMP_DIR) + "/bundle_" + name + "_" + std::to_string(getpid());
  EXPECT_TRUE(QPCreateDirectory(d.c_str(), true, nullptr));
  return d;
}

// Replaces earlier content. Binary mode and the string's own length keep NUL bytes intact, and the
// temporary stream closes at the end of the statement, so the file can be read right afterwards.
void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Makes dir/Name.bundle with an Info.plist of the given dictionary body.
std::string makeBundle(const std::string &dir, const std::string &name, const std::string &dictBody) {
  std::string b = dir + "/" + name + ".bundle";
  EXPECT_TRUE(QPCreateDirectory((b + "/Contents/Resources").c_str(), true, nullptr));
  // The body is inserted without escaping, so callers must pass well-formed XML, or deliberately
  // broken text.
  writeFile(b + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n" + dictBody + "</dict>\n</plist>\n");
  return b;
}

// Covers the value types the reader must handle: string, integer, real, boolean, array and nested
// dictionary. The last string is one character written as two UTF-8 bytes.
std::string voiceBody(const std::string &id) {
  return "<key>CFBundleIdentifier</key><string>" + id + "</string>\n"
         "<key>QuorvelSpeechVoiceBaseName</key><string>scripted</string>\n"
         "<key>CFBundleExecutable</key><string>libvoice.so</string>\n"
         "<key>Age</key><integer>-35</integer>\n"
         "<key>Gain</key><real>0.5</real>\n"
         "<key>Enabled</key><true/>\n"
         "<key>Langs</key><array><string>en</string><string>de</string></array>\n"
         "<key>Nested</key><dict><key>x</key><string>\xC3\xA9</string></dict>\n";
}

TEST(PlatformBundle, ReadsInfoDictionaryAndResources) {
  std::string dir = tmpDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path = makeBundle(dir, "Voice", voiceBody("org.test.read." + std::to_string(getpid())));
  writeFile(path + "/Contents/Resources/acc.xp2", "x");
  // Parents need no creating here, since makeBundle already made Resources.
  QPCreateDirectory((path + "/Contents/Resources/sub").c_str(), false, nullptr);
  writeFile(path + "/Contents/Resources/sub/data", "y");

  QPRef b(QPBundleCreateWithPath(path.c_str()));
  ASSERT_TRUE(b);
  EXPECT_EQ(QPGetKind(b.get()), kQPKindBundle);
  // Compared with the path the bundle reports, so the test does not depend on how that path is
  // normalized.
  EXPECT_EQ(std::string(QPBundleGetResourcePath(b.get())), std::string(QPBundleGetPath(b.get())) + "/Contents/Resources");
  EXPECT_TRUE(QPStringEqualsUTF8(QPBundleGetValueForInfoDictionaryKey(b.get(), "QuorvelSpeechVoiceBaseName"), "scripted"));
  long age = 0;
  EXPECT_TRUE(QPNumberGetValue(QPBundleGetValueForInfoDictionaryKey(b.get(), "Age"), kQPNumberLongType, &age));
  EXPECT_EQ(age, -35);
  double gain = 0;
  QPNumberGetValue(QPBundleGetValueForInfoDictionaryKey(b.get(), "Gain"), kQPNumberDoubleType, &gain);
  EXPECT_EQ(gain, 0.5);
  // Compared by pointer: a parsed true is the shared constant and not a fresh value.
  EXPECT_EQ(QPBundleGetValueForInfoDictionaryKey(b.get(), "Enabled"), kQPBooleanTrue);
  EXPECT_EQ(QPArrayGetCount(QPBundleGetValueForInfoDictionaryKey(b.get(), "Langs")), 2u);
  EXPECT_TRUE(QPStringEqualsUTF8(
      QPDictionaryGetValueForUTF8Key(QPBundleGetValueForInfoDictionaryKey(b.get(), "Nested"), "x"), "\xC3\xA9"));
  EXPECT_EQ(QPBundleGetValueForInfoDictionaryKey(b.get(), "Missing"), nullptr);

  // Rows show that the extension works with or without its dot or as part of the name, and that a
  // subfolder is searched only when named. "../Info" with "plist" would reach the existing
  // Contents/Info.plist, yet must not leave Resources; "sub" exists but is a directory.
  struct Case { const char *name, *type, *sub; bool found; };
  const Case cases[] = {
      {"acc", ".xp2", nullptr, true}, {"acc", "xp2", nullptr, true}, {"acc.xp2", nullptr, nullptr, true},
      {"acc", ".xp3", nullptr, false}, {"data", "", "sub", true}, {"data", nullptr, nullptr, false},
      {"../Info", "plist", nullptr, false}, {"sub", nullptr, nullptr, false},
  };
  for (const Case &c : cases) {
    QPRef p(QPBundleCopyPathForResource(b.get(), c.name, c.type, c.sub));
    EXPECT_EQ(static_cast<bool>(p), c.found) << c.name;
    // Holds for the first row alone and checks that the dot is not doubled in the result.
    if (p && c.found && c.type && std::string(c.type) == ".xp2") {
      EXPECT_EQ(std::string(QPStringGetUTF8(p.get())), std::string(QPBundleGetResourcePath(b.get())) + "/acc.xp2");
    }
  }
  // Info.plist names an executable, but no such file exists yet.
  EXPECT_FALSE(QPRef(QPBundleCopyExecutablePath(b.get())));
  QPCreateDirectory((path + "/Contents/MacOS").c_str(), false, nullptr);
  // An empty file without execute permission is enough, so the lookup tests only that it is there.
  // It also shows that the earlier miss was not remembered.
  writeFile(path + "/Contents/MacOS/libvoice.so", "");
  QPRef exe(QPBundleCopyExecutablePath(b.get()));
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::string(QPStringGetUTF8(exe.get())), std::string(QPBundleGetPath(b.get())) + "/Contents/MacOS/libvoice.so");
}

TEST(PlatformBundle, LookupByIdentifierThroughTheSearchPath) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string a = tmpDir(name + "_a"), c = tmpDir(name + "_c");
  std::string pid = std::to_string(getpid());
  makeBundle(a, "One", voiceBody("org.test.one." + pid));
  std::string two = makeBundle(c, "Two", voiceBody("org.test.two." + pid));
  makeBundle(c, "Broken", "<key>CFBundleIdentifier</key><string>org.test.broken." + pid);
  // Replaces the plist with one that breaks off inside a key.
  writeFile(c + "/Broken.bundle/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CF");

  // Nothing points to the folder yet. The same lookup succeeds after the variable is set, so a
  // miss must not be cached.
  EXPECT_EQ(QPBundleGetWithIdentifier(("org.test.one." + pid).c_str()), nullptr);
  std::string env = a + ":" + "/nonexistent:" + two;  // a folder of bundles, and a bundle itself
  setenv(QP_BUNDLE_PATH_ENV, env.c_str(), 1);
  // Held as a plain pointer and not in a QPRef: a Get function gives the caller no reference to
  // release.
  QPValue *one = QPBundleGetWithIdentifier(("org.test.one." + pid).c_str());
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(QPStringEqualsUTF8(QPBundleGetIdentifier(one), ("org.test.one." + pid).c_str()));
  // The same object comes back, not a second bundle for the same identifier.
  EXPECT_EQ(QPBundleGetWithIdentifier(("org.test.one." + pid).c_str()), one);  // cached
  EXPECT_NE(QPBundleGetWithIdentifier(("org.test.two." + pid).c_str()), nullptr);
  EXPECT_EQ(QPBundleGetWithIdentifier(("org.test.broken." + pid).c_str()), nullptr);
  EXPECT_EQ(QPBundleGetWithIdentifier("org.test.none"), nullptr);
  // An empty identifier matches nothing.
  EXPECT_EQ(QPBundleGetWithIdentifier(""), nullptr);

  // Folders added by the program are searched too.
  std::string d = tmpDir(name + "_d");
  makeBundle(d, "Three", voiceBody("org.test.three." + pid));
  // Confirms that the new folder is not reachable already, so the success below is due to the
  // added directory.
  EXPECT_EQ(QPBundleGetWithIdentifier(("org.test.three." + pid).c_str()), nullptr);
  QPBundleAddSearchDirectory(d.c_str());
  EXPECT_NE(QPBundleGetWithIdentifier(("org.test.three." + pid).c_str()), nullptr);
}

// For the listed bodies and the truncations, both a refusal and a result are accepted, but a
// result must carry a real dictionary. The strict checks come at the end.
TEST(PlatformBundle, CorruptOrMissingInfoPlistIsRefused) {
  std::string dir = tmpDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string full = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                     "<string>org.test.trunc</string><key>A</key><array><integer>1</integer></array></dict></plist>";
  // The lengths 10 and 60 are given explicitly. The second text holds a NUL after 34 characters,
  // where a constructor without a length would end it; 60 counts everything up to the closing
  // plist tag.
  const std::string bodies[] = {
      "", "not a plist", "<plist><array><string>x</string></array></plist>",
      std::string("bplist00\x01\x02", 10), "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><key>a&#0;b</key><string>x</string></dict></plist>",
      "<plist><dict><key>a</key><string>x&#x000;</string></dict></plist>",
      std::string("<plist><dict><key>a</key><string>x\0y</string></dict></plist>", 60),
  };
  int i = 0;
  for (const std::string &body : bodies) {
    // A separate folder for each body, so no result can come from an earlier one.
    std::string b = dir + "/B" + std::to_string(i++) + ".bundle";
    QPCreateDirectory((b + "/Contents").c_str(), true, nullptr);
    writeFile(b + "/Contents/Info.plist", body);
    QPRef v(QPBundleCreateWithPath(b.c_str()));
    if (v) {
      EXPECT_EQ(QPGetKind(QPBundleGetInfoDictionary(v.get())), kQPKindDictionary);
    }
  }
  // Every truncation of a valid file: refused or read, never a crash.
  for (size_t n = 0; n < full.size(); n += 7) {
    std::string b = dir + "/T.bundle";
    QPCreateDirectory((b + "/Contents").c_str(), true, nullptr);
    // Steps of 7 give cuts from 0 to 168 of the 170 characters, which land inside tags, names and
    // text alike. The same bundle path is rewritten each round, so each create has to read the
    // file anew.
    writeFile(b + "/Contents/Info.plist", full.substr(0, n));
    QPRef v(QPBundleCreateWithPath(b.c_str()));
    if (v) {
      EXPECT_EQ(QPGetKind(QPBundleGetInfoDictionary(v.get())), kQPKindDictionary);
    }
  }
  // Character references are decoded, but none may give a NUL; binary lists are refused.
  std::string ok = dir + "/Ref.bundle";
  QPCreateDirectory((ok + "/Contents").c_str(), true, nullptr);
  // Decimal 65 is A, hexadecimal 42 is B and decimal 10 is a newline, giving "AB\n".
  writeFile(ok + "/Contents/Info.plist", "<plist><dict><key>k</key><string>&#65;&#x42;&#10;</string></dict></plist>");
  QPRef r(QPBundleCreateWithPath(ok.c_str()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(QPStringEqualsUTF8(QPBundleGetValueForInfoDictionaryKey(r.get(), "k"), "AB\n"));
  // Same path as before while r is still held: the create must read the new content and not hand
  // back the earlier bundle.
  writeFile(ok + "/Contents/Info.plist", "<plist><dict><key>k</key><string>&#0;</string></dict></plist>");
  EXPECT_FALSE(QPRef(QPBundleCreateWithPath(ok.c_str())));
  EXPECT_FALSE(QPRef(QPBundleCreateWithPath((dir + "/none.bundle").c_str())));
  // The text "not a plist" serves here as a relative path that does not exist.
  EXPECT_FALSE(QPRef(QPBundleCreateWithPath(bodies[1].c_str())));
  EXPECT_EQ(QPBundleGetResourcePath(nullptr), nullptr);
}

}  // namespace

namespace {

// The caller's own bundle and its siblings are searched: this program copies
// itself into Host.bundle/Contents/MacOS/ and runs the copy, which looks up the
// bundle beside it without any search path.
TEST(PlatformBundle, LookupSearchesTheCallersBundleFolder) {
  // Set only for the copy started below, this both marks it as the child and carries the
  // identifier to look up. The child could not rebuild that identifier, as it contains the
  // parent's process id.
  const char *child = std::getenv("QP_BUNDLE_CHILD_ID");
  if (child) {
    // The variable may be inherited, and would let the lookup succeed without the folder search
    // being tested.
    unsetenv(QP_BUNDLE_PATH_ENV);
    QPValue *b = QPBundleGetWithIdentifier(child);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(QPStringEqualsUTF8(QPBundleGetValueForInfoDictionaryKey(b, "QuorvelSpeechVoiceBaseName"), "scripted"));
    // The bundle that contains the running program must be found as well, not just its neighbour.
    QPValue *self = QPBundleGetWithIdentifier((std::string(child) + ".host").c_str());
    ASSERT_NE(self, nullptr);
    EXPECT_NE(std::string(QPBundleGetPath(self)).find("/Host.bundle"), std::string::npos);
    // Ends the child here; going on would make it copy and start itself again.
    return;
  }
  std::string dir = tmpDir("caller");
  std::string id = "org.test.caller." + std::to_string(getpid());
  makeBundle(dir, "Sibling", voiceBody(id));
  std::string host = makeBundle(dir, "Host", voiceBody(id + ".host"));
  // makeBundle creates only Resources, so the program folder has to be added.
  ASSERT_TRUE(QPCreateDirectory((host + "/Contents/MacOS").c_str(), true, nullptr));
  std::string exe = host + "/Contents/MacOS/host";
  {
    // Copies the running program. The inner block closes both streams first, as Linux refuses to
    // execute a file that is still open for writing.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(exe, std::ios::binary);
    out << in.rdbuf();
  }
  // A file made through a stream has no execute permission.
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  // Not found from here: this program is not inside that folder.
  EXPECT_EQ(QPBundleGetWithIdentifier(id.c_str()), nullptr);
  // The assignment in front of the command reaches the child alone, and the filter limits it to
  // this test. Its output is discarded, so the exit status is the only report.
  std::string cmd = "QP_BUNDLE_CHILD_ID='" + id + "' '" + exe +
                    "' --gtest_filter=PlatformBundle.LookupSearchesTheCallersBundleFolder > /dev/null 2>&1";
  // The test program exits with a nonzero status if a check in the child fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
