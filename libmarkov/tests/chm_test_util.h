// Helpers for the CHM tests: temporary files and reading texts as model files.
#ifndef CHM_TEST_UTIL_H
#define CHM_TEST_UTIL_H

#include "libmarkov.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace chmtest {

// A file name unique to the running test and process.
inline std::string tmpPath(const std::string &tag, const std::string &ext = ".chm")
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
    return std::string(TEST_TMP_DIR) + "/" + name + "_" + tag + "_" +
           std::to_string(getpid()) + ext;
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads text as a CHM file; err receives what the reader wrote to stderr.
inline HMMSET *readText(const std::string &text, std::string *err = nullptr, int withTraining = 0)
{
    std::string path = tmpPath("in");
    writeFile(path, text);
    ::testing::internal::CaptureStderr();
    HMMSET *set = readCHMM(path.c_str(), withTraining);
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    unlink(path.c_str());
    return set;
}

// The CHM text the writer makes of set; err receives its stderr output.
inline std::string writeText(HMMSET *set, std::string *err = nullptr)
{
    std::string path = tmpPath("out");
    ::testing::internal::CaptureStderr();
    int rc = writeCHMM(set, path.c_str());
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    EXPECT_EQ(rc, 0);
    std::string text = readFile(path);
    unlink(path.c_str());
    return text;
}

// One continuous stream of two coefficients.
inline const char *oneStream()
{
    return "<OBSTRUCT>\n  <STREAM id=0 name=c ncoe=2>\n  </STREAM>\n</OBSTRUCT>\n";
}

}  // namespace chmtest

#endif
