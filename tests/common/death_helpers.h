#ifndef QK_TESTS_DEATH_HELPERS_H
#define QK_TESTS_DEATH_HELPERS_H

// The fatal kit prints to standard output; death tests match standard error.
// Call this first inside the death statement.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qk_test {

inline void stdout_to_stderr() {
    fflush(stdout);
    dup2(2, 1);
}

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
