// The fuzz driver's verdicts: helper programs that end through each of the
// system's fatal forms pass; a signal, a sanitizer report and a silent
// non-zero status fail; a program still running at its limit is a hang.
#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_classify.h"

namespace fuzz_fuzz_classify_test {

namespace {

using namespace qk_fuzz;

struct helper_case {
    const char *mode;
    verdict expected;
    pass_kind kind;  // for passes
};

outcome run_helper(const char *mode, double limit_s) {
    const std::string out = std::string("fuzz_helper_") + mode + ".out";
    const std::string err = std::string("fuzz_helper_") + mode + ".err";
    outcome o;
    EXPECT_TRUE(run_child({QK_FUZZ_HELPER_PATH, mode}, out, err, limit_s, &o)) << mode;
    return o;
}

TEST(FuzzClassify, HelperProgramsGetTheirVerdicts) {
    const helper_case cases[] = {
        {"clean", VERDICT_PASS, PASS_CLEAN},
        {"request", VERDICT_PASS, PASS_FATAL_REQUEST},
        {"assert", VERDICT_PASS, PASS_FATAL_ASSERT},
        {"assert_fs", VERDICT_PASS, PASS_FATAL_ASSERT},
        {"fw_err_assert", VERDICT_PASS, PASS_FATAL_ASSERT},
        {"segv", VERDICT_FAILURE, PASS_CLEAN},
        {"asan", VERDICT_FAILURE, PASS_CLEAN},
        {"exit1", VERDICT_FAILURE, PASS_CLEAN},
        {"exit233", VERDICT_FAILURE, PASS_CLEAN},
        {"exit255", VERDICT_FAILURE, PASS_CLEAN},
    };
    for (const helper_case &c : cases) {
        const outcome o = run_helper(c.mode, 120.0);
        EXPECT_FALSE(o.timed_out) << c.mode;
        std::string why;
        pass_kind kind = PASS_CLEAN;
        EXPECT_EQ(classify(o, &why, &kind), c.expected) << c.mode << ": " << why;
        if (c.expected == VERDICT_PASS) {
            EXPECT_EQ(kind, c.kind) << c.mode;
        }
    }
}

TEST(FuzzClassify, HelperEndsAsExpected) {
    const outcome req = run_helper("request", 120.0);
    EXPECT_EQ(req.status, 233);
    EXPECT_NE(req.out.find("[ERR] tests/fuzz/fuzz_helper_exit:61: main: Assertion \"mode == 1\" "
                           "failed.\n"),
              std::string::npos);
    const outcome fw = run_helper("fw_err_assert", 120.0);
    EXPECT_EQ(fw.status, 255);
    EXPECT_NE(fw.out.find("[FW ERR] qefw: api size  = 0x400 is too large than max size!\n"
                          "ASSERT tests/fuzz/fuzz_helper_exit: copy_message_from_sharemem: 66: 0\n"
                          "ASSERT info: none.\n"),
              std::string::npos);
    const outcome segv = run_helper("segv", 120.0);
    EXPECT_TRUE(segv.signaled);
    EXPECT_EQ(segv.signal, SIGSEGV);
    const outcome asan = run_helper("asan", 120.0);
    EXPECT_NE(asan.err.find("ERROR: AddressSanitizer: heap-buffer-overflow"), std::string::npos);
}

TEST(FuzzClassify, SleeperPastTheLimitIsAHang) {
    const outcome o = run_helper("sleep", 0.5);
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(classify(o), VERDICT_HANG);
}

outcome ended(int status, const std::string &out, const std::string &err = "") {
    outcome o;
    o.status = status;
    o.out = out;
    o.err = err;
    return o;
}

TEST(FuzzClassify, MessagesMustMatchTheirStatus) {
    struct row {
        const char *name;
        outcome o;
        verdict expected;
    };
    const std::string req = "[ERR] a/b:12: f: Assertion \"x\" failed.\n";
    const std::string as = "ASSERT a/b: f: 12: x\nASSERT info: none.\n";
    const std::string fs = "ASSERT_FS a/b: f: 12: x\nASSERT info: y = 1\n";
    const row rows[] = {
        {"request form, 233", ended(233, "exit QK_API_ID_MEM_SET\n" + req), VERDICT_PASS},
        {"request form, 255", ended(255, req), VERDICT_FAILURE},
        {"request form split by another thread's line",
         ended(233, "[ERR] exit api_route\na/b:12: f: Assertion \"x\" failed.\n"), VERDICT_PASS},
        {"assertion text without the prefix", ended(233, "a/b:12: f: Assertion \"x\" failed.\n"),
         VERDICT_FAILURE},
        {"request form, status 1", ended(1, req), VERDICT_FAILURE},
        {"assert form, 255", ended(255, as + "Obtained 3 stack frames.\n"), VERDICT_PASS},
        {"assert_fs form, 255", ended(255, fs), VERDICT_PASS},
        {"assert form, 233", ended(233, as), VERDICT_FAILURE},
        {"assert form behind a message without its line end",
         ended(255, "not support data formatASSERT a/b: f: 12: x\nASSERT info: none.\n"),
         VERDICT_PASS},
        {"assert word in a message that is no assert line",
         ended(255, "text ASSERT nothing: here\nASSERT info: none.\n"), VERDICT_FAILURE},
        {"assert without its info line", ended(255, "ASSERT a/b: f: 12: x\nother\n"),
         VERDICT_FAILURE},
        {"info line alone", ended(255, "ASSERT info: none.\n"), VERDICT_FAILURE},
        {"info line before its assertion line",
         ended(255, "ASSERT info: none.\nASSERT a/b: f: 12: x\n"), VERDICT_FAILURE},
        {"another thread's line between the two",
         ended(255, "ASSERT a/b: f: 12: x\nexit api_route\nASSERT info: none.\n"), VERDICT_PASS},
        {"request line cut", ended(233, "[ERR] a/b:12: f: Assertion \"x\n"), VERDICT_FAILURE},
        {"clean with a sanitizer report", ended(0, "", "x.cpp:3:5: runtime error: shift\n"),
         VERDICT_FAILURE},
        {"fatal form with a sanitizer report",
         ended(255, as, "==1==ERROR: AddressSanitizer: heap-use-after-free\n"), VERDICT_FAILURE},
        {"thread sanitizer warning", ended(0, "", "WARNING: ThreadSanitizer: data race\n"),
         VERDICT_FAILURE},
        {"clean", ended(0, "qk_fuzz: case done\n"), VERDICT_PASS},
        {"status 2 silent", ended(2, ""), VERDICT_FAILURE},
    };
    for (const row &r : rows) EXPECT_EQ(classify(r.o), r.expected) << r.name;
    outcome sig;
    sig.signaled = true;
    sig.signal = SIGABRT;
    sig.out = as;
    EXPECT_EQ(classify(sig), VERDICT_FAILURE);
}

}  // namespace

// A refusal is timed from its last post; a post line cut short by the
// process's end (its time missing) gives way to the one before it.
TEST(FuzzClassify, RefusalTimedFromTheLastPostThatHoldsATime) {
    struct row {
        const char *name;
        std::string out;
        double seconds, limit;
    };
    const row rows[] = {
        {"one post", "qk_fuzz: posted at 100.5\nASSERT x\n", 2.0, 1.0},
        {"the later of two posts", "qk_fuzz: posted at 90.0\nqk_fuzz: posted at 101.0\n", 1.5,
         1.0},
        {"last line cut before its time",
         "qk_fuzz: posted at 101.0\nqk_fuzz: post id 0x7\nqk_fuzz: posted at ", 1.5, 1.0},
        {"no post: the whole case", "qk_fuzz: case target=ring\n", 7.0, 3.0},
        {"only a cut post: the whole case", "qk_fuzz: posted at ", 7.0, 3.0},
        // A refusal posted behind a long request starts when that one is
        // answered.
        {"an answer after the last post",
         "qk_fuzz: posted at 90.0\nqk_fuzz: posted at 91.0\nqk_fuzz: id 0x37 answered 0\n"
         "qk_fuzz: answered at 102.0\nASSERT x\n",
         0.5, 1.0},
        {"an answer before the last post",
         "qk_fuzz: answered at 95.0\nqk_fuzz: posted at 101.0\n", 1.5, 1.0},
    };
    for (const row &r : rows) {
        outcome o;
        o.out = r.out;
        o.seconds = 7.0;
        o.ended = 102.5;
        double limit = 0;
        EXPECT_DOUBLE_EQ(refusal_seconds(o, 1.0, 3.0, &limit), r.seconds) << r.name;
        EXPECT_EQ(limit, r.limit) << r.name;
    }
}

namespace {

// Runs the campaign driver on one case of the model road, written to
// name.case (its output to name.out and name.err).
bool run_driver_case(const std::string &name, const char *target, const char *seed,
                     const char *switch_setting, outcome *o) {
    std::ofstream(name + ".case") << "target=" << target << "\nseed=" << seed
                                  << "\nswitch=" << switch_setting << "\nmode=model\n";
    return run_child({QK_FUZZ_DRIVER_PATH, "--run-case", name + ".case"}, name + ".out",
                     name + ".err", 120, o);
}

}  // namespace

// The command target posts each command as a request is posted: a post
// line before it runs and an answer line once it is done, so a refused
// command is timed from its own post, not from the start of the case (the
// valid commands before it may run for seconds).
TEST(FuzzClassify, CommandsAreTimedFromTheirOwnPost) {
    outcome o;
    ASSERT_TRUE(run_driver_case("fuzz_commands_timing", "commands", "20261255", "on", &o));
    std::istringstream lines(o.out);
    std::string line, before;
    int commands = 0, dones = 0;
    while (std::getline(lines, line)) {
        if (before.rfind("qk_fuzz: engine ", 0) == 0 &&
            before.find(" command ") != std::string::npos) {
            commands++;
            EXPECT_EQ(line.rfind("qk_fuzz: posted at ", 0), 0u) << before;
        }
        if (before.rfind("qk_fuzz: engine ", 0) == 0 &&
            before.find(" done") != std::string::npos) {
            dones++;
            EXPECT_EQ(line.rfind("qk_fuzz: answered at ", 0), 0u) << before;
        }
        before = line;
    }
    EXPECT_GT(commands, 0) << o.out;
    EXPECT_GT(dones, 0) << o.out;
    double limit = 0;
    refusal_seconds(o, 1.0, 3.0, &limit);
    EXPECT_EQ(limit, 1.0);
}

// A raw arithmetic command with a constant B on the two-byte road, whose B
// offset field is not zero: the road formed a pointer into the constant's
// null base (a report under the undefined-behaviour sanitizer). The case
// the campaign found passes now.
TEST(FuzzClassify, ConstantOperandOfTheTwoByteRoadFormsNoPointer) {
    outcome o;
    ASSERT_TRUE(
        run_driver_case("fuzz_constant_operand", "commands", "5682288436102904416", "off", &o));
    std::string why;
    EXPECT_EQ(classify(o, &why), VERDICT_PASS) << why << "\n" << o.err;
}

}  // namespace fuzz_fuzz_classify_test
