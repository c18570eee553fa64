#ifndef QK_TESTS_SHARED_LIBRARY_H
#define QK_TESTS_SHARED_LIBRARY_H

// The shared library next to the test tree, for suites that load it late
// (dlopen) as a plug-in host would.

#include <unistd.h>

#include <string>

namespace qk_test {

// build/<preset>/libqet9k.so for an executable under build/<preset>/tests/,
// or "" when the executable's own path cannot be read.
inline std::string shared_library_path() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "";
    const std::string p(exe, (size_t)n);
    return p.substr(0, p.rfind('/')) + "/../libqet9k.so";
}

}  // namespace qk_test

#endif
