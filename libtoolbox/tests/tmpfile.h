// Unique temporary file names for tests running in parallel processes.
#ifndef LIBTOOLBOX_TESTS_TMPFILE_H
#define LIBTOOLBOX_TESTS_TMPFILE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// TEST_TMP_DIR/<suite>_<test>_<pid>_<tag>
inline std::string tmpPath(const std::string &tag)
{
    // Null outside a running test, so call this only from a test body or its fixture.
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    // The same tag in one test gives the same path again, so a test needing two files must pass
    // two tags.
    std::string name = std::string(TEST_TMP_DIR) + "/" + t->test_suite_name() + "_" + t->name() +
                       "_" + std::to_string(getpid()) + "_" + tag;
    return name;
}

inline std::vector<unsigned char> readBytes(const std::string &path)
{
    // A file that cannot be opened yields an empty vector, just like an empty file.
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

inline void writeBytes(const std::string &path, const std::vector<unsigned char> &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

#endif
