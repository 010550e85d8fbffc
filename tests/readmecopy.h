// The README holds copies of tables the code prints, each between two marks: the tests that
// keep a copy true compare it with the code's.
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

// The README at path holds table, a blank line either side, between the marks begin and end;
// tool says how to print it again.
inline void expectreadmecopy(const char* path, const std::string& begin, const std::string& end,
                             const std::string& table, const char* tool) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t a = text.find(begin), b = text.find(end);
    ASSERT_NE(a, std::string::npos) << "no mark in the README";
    ASSERT_NE(b, std::string::npos) << "no end mark in the README";
    EXPECT_EQ(text.substr(a + begin.size(), b - a - begin.size()), "\n" + table + "\n")
        << "the README's table differs from the code's; print it with " << tool;
}
