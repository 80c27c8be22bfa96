// Process services: directories, environment, log, process-wide lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libqplatform.h"

namespace {

// Exercises process-level services against the real file system, environment, standard error and
// threads. The directory test works under a path built from the test name and process id, so
// parallel runs do not collide, and asks stat() whether a directory exists instead of relying on
// the return value alone. The log handler is process-wide, so the test that installs one must
// remove it before another test looks at standard error.
std::string base() {
  return std::string(TEST_TMP_DIR) + "/system_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid());
}

bool isDir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PlatformDirectories, IntermediatesExistingAndErrors) {
  std::string b = base();
  std::string deep = b + "/Library/Caches//x/org.quorvel.test/";
  QPValue *err = nullptr;
  EXPECT_FALSE(QPCreateDirectory((b + "/p/q").c_str(), false, &err));  // parent missing
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(QPErrorGetCode(err), ENOENT);
  EXPECT_TRUE(QPEqual(QPErrorGetDomain(err), kQPErrorDomainPOSIX));
  // The caller owns the error it gets back and must release it.
  QPRelease(err);
  EXPECT_TRUE(QPCreateDirectory(deep.c_str(), true, &err));
  // err still held the old pointer before this call, so the check also shows that success resets
  // it to null.
  EXPECT_EQ(err, nullptr);
  // The doubled slash and the trailing one in the request make no extra directory levels.
  EXPECT_TRUE(isDir(b + "/Library/Caches/x/org.quorvel.test"));
  EXPECT_TRUE(QPCreateDirectory(deep.c_str(), true, nullptr));  // exists: success
  EXPECT_TRUE(QPCreateDirectory(b.c_str(), false, nullptr));
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call tries to go through it.
  std::ofstream(b + "/file") << "x";
  EXPECT_FALSE(QPCreateDirectory((b + "/file/sub").c_str(), true, &err));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(QPErrorGetCode(err), ENOTDIR);
  QPRef desc(QPErrorCopyDescription(err));
  // The text has to name the path component that failed.
  EXPECT_NE(std::string(QPStringGetUTF8(desc.get())).find(b + "/file"), std::string::npos);
  QPRelease(err);
  EXPECT_FALSE(QPCreateDirectory("", true, nullptr));
}

TEST(PlatformEnvironment, CopyAndSet) {
  std::string name = "QP_TEST_VAR_" + std::to_string(getpid());
  EXPECT_EQ(QPEnvCopy(name.c_str()), nullptr);
  EXPECT_EQ(QPEnvSet(name.c_str(), "one", 1), 0);
  EXPECT_EQ(QPEnvSet(name.c_str(), "two", 0), 0);  // kept
  char *v = QPEnvCopy(name.c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "one");
  // The copy belongs to the caller and is freed with free().
  free(v);
  EXPECT_EQ(QPEnvSet("BAD=NAME", "x", 1), -1);
  EXPECT_EQ(QPEnvSet(name.c_str(), nullptr, 1), -1);
  // Readers and writers on several threads at once.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads write and even ones read. No value is asserted, since a reader may see any
        // of the numbers.
        if (t % 2) QPEnvSet(name.c_str(), std::to_string(i).c_str(), 1);
        else free(QPEnvCopy(name.c_str()));
      }
    });
  for (auto &t : ts) t.join();
}

TEST(PlatformLog, HandlerReceivesFormattedLines) {
  std::vector<std::string> lines;
  QPLogSetHandler([](const char *line, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
                  &lines);
  QPRef key(QPStringCreate("rate"));
  QPLog("QuorvelSynthesizer.setProperty: %@", key.get());
  QPLog("  got phrase with %d samples...\n", 3000);
  QPLog("SEStopSpeechAt: called\n");
  // Must happen before lines goes out of scope, because the handler holds a pointer to it.
  QPLogSetHandler(nullptr, nullptr);
  QPLog("not captured");
  // One trailing newline is dropped, while leading spaces are kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"QuorvelSynthesizer.setProperty: rate",
                                             "  got phrase with 3000 samples...",
                                             "SEStopSpeechAt: called"}));
}

TEST(PlatformLog, StandardErrorCarriesATimeStamp) {
  testing::internal::CaptureStderr();
  QPLog("hello %s", "there");
  std::string out = testing::internal::GetCapturedStderr();
  // "YYYY-MM-DD HH:MM:SS.mmm Quorvel[pid:tid] hello there\n"
  ASSERT_GT(out.size(), 24u);
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[19], '.');
  EXPECT_NE(out.find(" Quorvel[" + std::to_string(getpid()) + ":"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 12), "hello there\n");
}

TEST(PlatformGlobalLock, RecursiveAndExclusive) {
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        QPGlobalLock();
        // The second lock on the same thread would hang if the lock were not recursive; each lock
        // needs its own unlock.
        QPGlobalLock();
        ++counter;
        QPGlobalUnlock();
        QPGlobalUnlock();
      }
    });
  for (auto &t : ts) t.join();
  // counter is a plain long, so lost updates would leave it below 4 * 1000.
  EXPECT_EQ(counter, 4000);
}

}  // namespace
