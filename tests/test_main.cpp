#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// The suites of one folder share one executable; ctest runs each suite as its
// own test with `--suite=<name>`, the name of the suite's source file under
// tests/ with '/' turned into '_' and without ".cpp" (host_tile_layer_test).
// The option selects the tests defined in that file. An explicit
// --gtest_filter (a person's, or the one a death test's child is started
// with) takes precedence.
namespace {

// "host_tile_layer_test" for ".../tests/host/tile_layer_test.cpp" (the path
// the compiler was given, absolute or relative), "" for any other file.
std::string suite_of(const char *file) {
    if (!file) return "";
    std::string path = file;
    size_t at = std::string::npos;
    for (size_t p = path.find("tests/"); p != std::string::npos; p = path.find("tests/", p + 1))
        if (p == 0 || path[p - 1] == '/') at = p;
    if (at == std::string::npos) return "";
    path = path.substr(at + 6);
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".cpp") != 0) return "";
    path.resize(path.size() - 4);
    for (char &c : path)
        if (c == '/') c = '_';
    return path;
}

// Sets the filter to the tests of the suite; false when it has none.
bool select_suite(const std::string &suite) {
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    std::string filter;
    for (int i = 0; i < unit.total_test_suite_count(); i++) {
        const testing::TestSuite &ts = *unit.GetTestSuite(i);
        for (int j = 0; j < ts.total_test_count(); j++) {
            const testing::TestInfo &t = *ts.GetTestInfo(j);
            if (suite_of(t.file()) != suite) continue;
            if (!filter.empty()) filter += ':';
            filter += std::string(t.test_suite_name()) + "." + t.name();
        }
    }
    if (filter.empty()) return false;
    GTEST_FLAG_SET(filter, filter);
    return true;
}

// Lists every test that belongs to no suite source: a test defined in a
// header would run under no ctest entry.
int list_unowned() {
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    int unowned = 0;
    for (int i = 0; i < unit.total_test_suite_count(); i++) {
        const testing::TestSuite &ts = *unit.GetTestSuite(i);
        for (int j = 0; j < ts.total_test_count(); j++) {
            const testing::TestInfo &t = *ts.GetTestInfo(j);
            if (!suite_of(t.file()).empty()) continue;
            printf("%s.%s is defined in %s, outside every suite source\n", t.test_suite_name(),
                   t.name(), t.file());
            unowned++;
        }
    }
    return unowned == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Death tests re-execute the binary: the model runs engine threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--unowned") == 0) return list_unowned();
        if (strncmp(argv[i], "--suite=", 8) != 0) continue;
        if (GTEST_FLAG_GET(filter) != "*") continue;
        if (!select_suite(argv[i] + 8)) {
            fprintf(stderr, "no tests of suite %s in this executable\n", argv[i] + 8);
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
