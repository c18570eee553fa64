#ifndef QK_TESTS_HOST_RUNNER_TEST_UTIL_H
#define QK_TESTS_HOST_RUNNER_TEST_UTIL_H

// Tests of the command-line runner: its output and exit status, and the
// record, load and dump files it reads and writes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qk_test {

// Runs a shell command; its standard output and exit status.
inline std::string command_output(const std::string &cmd, int *status) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Runs qk_runner with the arguments; standard output and error together.
inline std::string runner_output(const std::string &args, int *status) {
    return command_output(std::string(QK_RUNNER_PATH) + " " + args + " 2>&1", status);
}

inline void write_file(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data, 1, len, f), len);
    fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return data;
    int c;
    while ((c = fgetc(f)) != EOF) data.push_back((uint8_t)c);
    fclose(f);
    return data;
}

inline std::string hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)v);
    return buf;
}

}  // namespace qk_test

#endif
