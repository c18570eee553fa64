// The command-line runner as a user meets it: the examples of docs/guide.md
// run exactly as written and print what the guide shows, the assertion
// switch option, and the demo's network.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner_test_util.h"

namespace host_qk_runner_guide_test {

namespace {

// The fenced block that follows the marker line "<!-- kind: name -->".
std::string block_after(const std::string &doc, const std::string &marker) {
    const size_t at = doc.find("<!-- " + marker + " -->\n");
    if (at == std::string::npos) return "";
    const size_t open = doc.find("```", at);
    const size_t body = doc.find('\n', open) + 1;
    const size_t close = doc.find("\n```\n", body);
    if (open == std::string::npos || close == std::string::npos) return "";
    return doc.substr(body, close + 1 - body);
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a bash script in dir with the runner's folder first on PATH; its
// standard output and exit status.
std::string run_bash(const std::string &dir, const std::string &script, int *status) {
    const std::string runner = QK_RUNNER_PATH;
    const std::string path = dir + "/script.sh";
    std::ofstream(path) << script;
    const std::string cmd = "cd " + dir + " && PATH=" + runner.substr(0, runner.rfind('/')) +
                            ":$PATH bash script.sh";
    return qk_test::command_output(cmd, status);
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/qk_guide_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~temp_dir() {
        if (!path.empty()) system(("rm -rf " + path).c_str());
    }
};

// The guide's examples, in order in one folder (the switch example reuses
// the files of the first), each printing exactly the output the guide shows.
TEST(RunnerGuide, ExamplesRunAsWrittenAndPrintWhatTheGuideShows) {
    const std::string doc = read_text(QK_GUIDE_PATH);
    ASSERT_FALSE(doc.empty()) << QK_GUIDE_PATH;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char *name : {"request", "switch", "network"}) {
        const std::string script = block_after(doc, std::string("example: ") + name);
        const std::string want = block_after(doc, std::string("output: ") + name);
        ASSERT_FALSE(script.empty()) << name;
        ASSERT_FALSE(want.empty()) << name;
        int status = -1;
        const std::string got = run_bash(dir.path, script, &status);
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(got, want) << name;
    }
}

// --assert sets the switch before the node opens: a record that its checks
// refuse with 233 runs with them off; memory checks stay either way.
TEST(RunnerGuide, AssertOption) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    // Quantised division of four INT32 values at the start of global memory
    // by 2, rounding mode 0 (float quotients), the output type left out.
    const int32_t x[4] = {7, -7, 100, 1};
    uint8_t rec[36] = {};
    const uint64_t in = 0x100000000ull, out = 0x100001000ull, count = 4;
    const int32_t tail[3] = {2, 0, 6};
    memcpy(rec, &in, 8);
    memcpy(rec + 8, &out, 8);
    memcpy(rec + 16, &count, 8);
    memcpy(rec + 24, tail, 12);
    const std::string rec_path = dir.path + "/short.rec", x_path = dir.path + "/x.bin";
    qk_test::write_file(rec_path, rec, sizeof(rec));
    qk_test::write_file(x_path, x, sizeof(x));
    const std::string base = "request 64 " + rec_path + " --load 0x100000000 " + x_path +
                             " --dump 0x100001000 16 " + dir.path + "/y.bin";
    const std::string refused =
        "[ERR] firmware_core/include/nodechip_quant_div:32: qk_api_quant_div: Assertion \"size "
        "== sizeof(qk_api_quant_div_t)\" failed.\n";
    struct option_case {
        const char *option;
        int status;
        const char *says;
    };
    const option_case cases[] = {
        {"", 233, refused.c_str()},
        {" --assert on", 233, refused.c_str()},
        {" --assert off", 0, "\nresult: 0\n"},
        {" --assert maybe", 2, "qk_runner: --assert maybe: on or off\n"},
        {" --assert", 2, "qk_runner: unknown or incomplete option --assert\n"},
    };
    for (const option_case &c : cases) {
        int status = -1;
        const std::string got = qk_test::runner_output(base + c.option, &status);
        EXPECT_EQ(status, c.status) << c.option << got;
        EXPECT_NE(got.find(c.says), std::string::npos) << c.option << got;
        if (c.status != 0) continue;
        const std::vector<uint8_t> y = qk_test::read_file(dir.path + "/y.bin");
        ASSERT_EQ(y.size(), 16u);
        float q[4];
        memcpy(q, y.data(), 16);
        const float want[4] = {3.5f, -3.5f, 50.0f, 0.5f};
        for (int i = 0; i < 4; i++) EXPECT_NEAR(q[i], want[i], 1e-5f * 50) << i;
    }
    // Off does not lift a memory check: an output range past global memory.
    uint8_t bad[36];
    memcpy(bad, rec, sizeof(bad));
    const uint64_t past = 0x100000000ull + (16ull << 20) - 8;
    memcpy(bad + 8, &past, 8);
    qk_test::write_file(rec_path, bad, sizeof(bad));
    int status = -1;
    const std::string got = qk_test::runner_output(
        "request 64 " + rec_path + " --assert off --load 0x100000000 " + x_path, &status);
    EXPECT_EQ(status, 255) << got;
    EXPECT_NE(got.find("ASSERT firmware_core/src/local_layer/nodechip_quant_div_local: "
                       "nodechip_quant_div: "),
              std::string::npos)
        << got;
}

TEST(RunnerGuide, DemoRunsTheNetworkAgainstItsReference) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"QK_API_ID_DYNAMIC_FULLNET: qk_api_dynamic_fullnet\n",
          "output #0: dims=2, shape=[1 10 ]\n",
          "demo: network: a small CNN (conv 3x3 + relu, conv 3x3, relu, 2x2 max pool, fully "
          "connected, softmax) as one dynamic stream through the dynamic-network request "
          "(0xffffffc) answers 0: ok\n",
          "demo: network: output shape [1, 10] written back: ok\n",
          "demo: network: the 10 probabilities match the plain reference computed in the runner "
          "(within 1e-5): ok\n",
          "demo: network: the bytes behind the output untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_qk_runner_guide_test
