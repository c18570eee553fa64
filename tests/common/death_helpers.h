#ifndef QK_TESTS_DEATH_HELPERS_H
#define QK_TESTS_DEATH_HELPERS_H

// The fatal kit prints to standard output; death tests match standard error.
// Call this first inside the death statement.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qk_test {

inline void stdout_to_stderr() {
    fflush(stdout);
    dup2(2, 1);
}

// True when the calling thread is the only one of the process.
inline bool only_thread() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return false;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n == 1;
}

// The death tests of the calling test fork their child in place (the
// "fast" style) instead of starting the executable again: the child runs
// the same statement from the parent's state, without the executable's
// start and the replay of the test up to the statement. Only while no
// other thread runs (a fork keeps the caller's thread alone): a test whose
// parent opens no node calls it first. gtest restores the style after the
// test.
inline void fork_death_tests_in_place() {
    if (only_thread()) GTEST_FLAG_SET(death_test_style, "fast");
}

// The fixture of a suite whose parent opens no node (every death test's
// child opens its own): its death tests fork in place.
class InPlaceDeathTest : public ::testing::Test {
protected:
    void SetUp() override { fork_death_tests_in_place(); }
};

// Escapes regex metacharacters so a literal message can be matched exactly.
inline std::string re_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The unconditional form's head (two lines) followed by the stack lines.
inline std::string assert_re(const std::string &path, const std::string &func,
                             const std::string &line, const std::string &expr,
                             const std::string &info) {
    return "^" + re_escape("ASSERT " + path + ": " + func + ": ") + line + re_escape(": " + expr) +
           "\n" + re_escape("ASSERT info: " + info) + "\nObtained ([1-9]|10) stack frames\\.\n";
}

// The request-style refusal (exit 233): the "[ERR] " line followed by the
// stack lines. line is a pattern ("[0-9]+" for any line).
inline std::string request_re(const std::string &path, const std::string &func,
                              const std::string &line, const std::string &expr) {
    return "^" + re_escape("[ERR] " + path + ":") + line +
           re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

}  // namespace qk_test

#define QK_DEATH(stmt) \
    do {                                      \
        ::qk_test::stdout_to_stderr();        \
        stmt;                                 \
    } while (0)

#endif
