// The host runtime over the shared library, and the command-line runner run
// as a program.
// labels: memory threads
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "qk_host.h"
#include "runner_test_util.h"

namespace host_qk_host_test {

namespace {

// Drives node 0 in this process through open, post, poll, request, copies and close, then starts
// the runner as a child process and judges it by exit status and printed text. The in-process
// tests also read the share registers and the message ring directly, so they see what a call left
// behind as well as what it returned. Node state belongs to the process, so each of these tests
// ends with node 0 closed; a node left open would make the next open return -1. The runner tests
// share no node with them and exchange data through files in a temporary folder.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kOut = GLOBAL_MEM_START_ADDR + 0x2000;  // 64-aligned

// Fields other than the address and size stay zero. The same record serves as an in-process
// payload and, through record_bytes, as a runner input file.
qk_api_get_profile_data_t readout(uint64_t addr, uint32_t size) {
    qk_api_get_profile_data_t rec = {};
    rec.output_addr = addr;
    rec.output_size = size;
    return rec;
}

TEST(HostRuntimeTest, OpenRequestsAndQuit) {
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_FW_STATUS, 0), FW_STATUS_READY);
    EXPECT_FALSE(cmodel_nodechip_runtime_ended(0));

    const qk_api_set_profile_t on = {1}, off = {0};
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SET_PROFILE_ENABLE, &on, sizeof(on)), 0);
    // 40 bytes is exactly the 8-byte header plus one 32-byte record, the start record that
    // switching profiling on produces.
    const qk_api_get_profile_data_t rec = readout(kOut, 40);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_GET_PROFILE_DATA, &rec, sizeof(rec)), 0);
    uint8_t out[40];
    ASSERT_EQ(qk_host_d2s(0, out, kOut, sizeof(out)), 0);
    // memcpy avoids reading a byte buffer through a wider type, which alignment and aliasing rules
    // forbid.
    uint32_t head[2];
    memcpy(head, out, 8);
    // The header holds the bytes copied, then the total available; both are 32 because the single
    // record fits whole.
    EXPECT_EQ(head[0], 32u);
    EXPECT_EQ(head[1], 32u);
    profile_time_record start;
    memcpy(&start, out + 8, 32);
    EXPECT_EQ(start.type, PROFILE_TYPE_START);
    EXPECT_EQ(start.end_time, 1u);
    EXPECT_EQ(qk_host_request(0, 87, nullptr, 0), QK_API_RESULT_UNKNOWN_ID);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SET_PROFILE_ENABLE, &off, sizeof(off)), 0);

    qk_host_close(0);
    EXPECT_TRUE(cmodel_nodechip_runtime_ended(0));
    EXPECT_EQ(get_nodechip_status(0), 0);
}

TEST(HostRuntimeTest, PostsWaitForRoomAndNeverOverwriteUnreadWords) {
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    // 40 messages of 1023 words: twenty times the ring, all posted before the
    // first poll, so later posts wait for the firmware to read earlier ones.
    const std::vector<uint8_t> big(MSG_MAX_PAYLOAD_BYTES, 0);
    // With two header words each, only two messages (2046 words) fit in the 2048-word ring, so the
    // third post already has to wait. No result is collected until all 40 posts return, so
    // firmware that stalled on an unpolled result would hang this loop.
    for (int k = 0; k < 40; k++) ASSERT_EQ(qk_host_post(0, 90, big.data(), (uint32_t)big.size()), 0);
    for (int k = 0; k < 40; k++) EXPECT_EQ(qk_host_poll(0), QK_API_RESULT_UNKNOWN_ID);
    // 40 * 1023 = 40920 words, which leaves the read pointer at 2008 after 19 full turns of the
    // ring.
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_MESSAGE_RP, 0), (40u * 1023u) % 2048u);
    qk_host_close(0);
}

// Each posted message lies in the ring as the words written one by one from
// the write pointer would: id, length, payload, wrapping at the ring end
// before the length, before the payload and inside it.
TEST(HostRuntimeTest, PostedMessageWordsLieInTheRingInOrder) {
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    // Write pointers before the messages: 0, 1023, 2046 (payload from 0), 5,
    // 1028, 2047 (length at 0), 4, 1027 (payload wraps inside), 2, 4.
    const uint32_t lengths[] = {1021, 1021, 5, 1021, 1017, 3, 1021, 1021, 0, 1};
    const uint32_t *ring = cmodel_get_share_memory_addr(0, 0);
    for (size_t m = 0; m < sizeof(lengths) / sizeof(lengths[0]); m++) {
        // The write pointer has to be read before the request, which moves it on by n + 2 words.
        const uint32_t n = lengths[m], wp = cmodel_read_share_reg(SHARE_REG_MESSAGE_WP, 0);
        std::vector<uint32_t> payload(n);
        // The message number sits in the high half and a 1-based word index in the low half, so
        // the first word is 0x00010001. No payload word is zero or repeated, so a stale or
        // misplaced word cannot match.
        for (uint32_t k = 0; k < n; k++) payload[k] = (uint32_t)(m + 1) << 16 | (k + 1);
        // A request waits for its answer, so one message is in flight at a time. The words can
        // still be compared afterwards because reading a message does not erase it from the ring.
        EXPECT_EQ(qk_host_request(0, 90, payload.data(), 4 * n), QK_API_RESULT_UNKNOWN_ID);
        std::vector<uint32_t> expected = {90, n}, found;
        expected.insert(expected.end(), payload.begin(), payload.end());
        // Masking follows the wrap. The eighth message starts at 1027, so its payload runs from
        // 1029 to 2047 and its last two words land at 0 and 1.
        for (uint32_t k = 0; k < n + 2; k++) found.push_back(ring[(wp + k) & SHARE_MEM_MASK]);
        EXPECT_EQ(found, expected) << "message " << m << " at " << wp;
        EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_MESSAGE_WP, 0), (wp + n + 2) & SHARE_MEM_MASK);
    }
    qk_host_close(0);
}

TEST(HostRuntimeTest, RefusalsPostAndCopyNothing) {
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    // Four bytes longer than the limit, so the oversized post still names memory that exists.
    const std::vector<uint8_t> bytes(MSG_MAX_PAYLOAD_BYTES + 4, 0);
    // Two sizes that are not whole words, then one that is whole words but one word too long.
    const uint32_t refused_sizes[] = {6, 2, MSG_MAX_PAYLOAD_BYTES + 4};
    for (uint32_t size : refused_sizes)
        EXPECT_EQ(qk_host_post(0, 90, bytes.data(), size), -1) << size;
    // The quit id is reserved for ending the firmware, so a caller cannot post it as a message.
    EXPECT_EQ(qk_host_post(0, QK_API_ID_QUIT, nullptr, 0), -1);
    // The pointer starts at 0 on a fresh open, so 0 here shows that no refused post wrote even a
    // header.
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_MESSAGE_WP, 0), 0u);

    uint8_t buf[64] = {};
    struct range {
        uint64_t addr, len;
    };
    // In order: one byte before the start, a range ending one byte past the end, a start exactly
    // at the end, and a sum that overflows. In the last, 2^64 - 9 plus 16 wraps to 7, so a check
    // that only compared address plus length with the end would accept it.
    const range bad[] = {{GLOBAL_MEM_START_ADDR - 1, 1},
                         {GLOBAL_MEM_START_ADDR + kMem - 63, 64},
                         {GLOBAL_MEM_START_ADDR + kMem, 1},
                         {~0ull - 8, 16}};
    for (const range &r : bad) {
        EXPECT_EQ(qk_host_s2d(0, r.addr, buf, r.len), -1);
        EXPECT_EQ(qk_host_d2s(0, buf, r.addr, r.len), -1);
    }
    // The last 64 bytes fit exactly, which pins the upper bound from the accepted side.
    EXPECT_EQ(qk_host_s2d(0, GLOBAL_MEM_START_ADDR + kMem - 64, buf, 64), 0);
    qk_host_close(0);
}

// Calls out of order are refused with -1 and change nothing; the node keeps
// working between them and opens again after its close.
TEST(HostRuntimeTest, OutOfOrderCallsAreRefused) {
    uint8_t buf[16] = {};
    // Never opened, and a node the model does not have.
    EXPECT_EQ(qk_host_close(0), -1);
    EXPECT_EQ(qk_host_request(0, 90, nullptr, 0), -1);
    EXPECT_EQ(qk_host_post(0, 90, nullptr, 0), -1);
    EXPECT_EQ(qk_host_poll(0), -1);
    EXPECT_EQ(qk_host_s2d(0, GLOBAL_MEM_START_ADDR, buf, sizeof(buf)), -1);
    EXPECT_EQ(qk_host_d2s(0, buf, GLOBAL_MEM_START_ADDR, sizeof(buf)), -1);
    // One index on each side of 0, the only node used here.
    for (int node : {1, -1}) {
        EXPECT_EQ(qk_host_open(node, kMem), -1) << node;
        EXPECT_EQ(qk_host_request(node, 90, nullptr, 0), -1) << node;
        EXPECT_EQ(qk_host_close(node), -1) << node;
    }

    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        // The refused second open must leave the running node intact, which the request after it
        // confirms.
        EXPECT_EQ(qk_host_open(0, kMem), -1);  // open already
        EXPECT_EQ(qk_host_request(0, 90, nullptr, 0), QK_API_RESULT_UNKNOWN_ID);
        EXPECT_EQ(qk_host_close(0), 0);
        EXPECT_EQ(get_nodechip_status(0), 0);
        EXPECT_EQ(qk_host_close(0), -1);  // closed already
        EXPECT_EQ(qk_host_request(0, 90, nullptr, 0), -1);
        EXPECT_EQ(qk_host_post(0, 90, nullptr, 0), -1);
        EXPECT_EQ(qk_host_poll(0), -1);
        EXPECT_EQ(qk_host_s2d(0, GLOBAL_MEM_START_ADDR, buf, sizeof(buf)), -1);
    }

    // A node whose firmware thread another caller started is not opened twice.
    ASSERT_EQ(cmodel_init(0, kMem), 0);
    // Starts the firmware thread without qk_host, so the open below has to notice a thread it did
    // not start itself.
    cmodel_nodechip_runtime_init(0);
    EXPECT_EQ(qk_host_open(0, kMem), -1);
    cmodel_deinit(0);  // ends that thread
    EXPECT_TRUE(cmodel_nodechip_runtime_ended(0));
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    EXPECT_EQ(qk_host_close(0), 0);
}

// A raw deinit of the node under qk_host, idle or with requests posted and
// not yet polled: the node counts as closed, a close is refused, and the next
// open in the same process works.
TEST(HostRuntimeTest, ReopensAfterARawDeinit) {
    const std::vector<uint8_t> big(MSG_MAX_PAYLOAD_BYTES, 0);
    // Zero is the idle case. Six messages are 6138 words, about three rings, so some posts have
    // already waited for room and their answers are uncollected when the node goes away.
    for (int in_flight : {0, 1, 6}) {
        SCOPED_TRACE(in_flight);
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        for (int k = 0; k < in_flight; k++)
            ASSERT_EQ(qk_host_post(0, 90, big.data(), (uint32_t)big.size()), 0);
        // Bypasses qk_host_close, so qk_host has to find out by itself that its node is gone.
        cmodel_deinit(0);
        EXPECT_TRUE(cmodel_nodechip_runtime_ended(0));
        EXPECT_EQ(qk_host_request(0, 90, nullptr, 0), -1);
        EXPECT_EQ(qk_host_close(0), -1);
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_FW_STATUS, 0), FW_STATUS_READY);
        // A served request shows that the new firmware thread runs and that nothing left from the
        // unpolled posts blocks it.
        EXPECT_EQ(qk_host_request(0, 90, nullptr, 0), QK_API_RESULT_UNKNOWN_ID);
        EXPECT_EQ(qk_host_close(0), 0);
        // A raw deinit after a close changes nothing either.
        cmodel_deinit(0);
    }
    // Opens once more after the last extra deinit, which ran on a node already closed.
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    EXPECT_EQ(qk_host_close(0), 0);
}

// ---- the runner as a program --------------------------------------------------------

struct run_result {
    int status;
    std::string output;  // standard output and standard error
};

// The status starts at -1, which matches none of the exit codes the tests expect (0, 1 and 2).
run_result run(const std::string &args) {
    run_result r{-1, ""};
    r.output = qk_test::runner_output(args, &r.status);
    return r;
}

// Gives each test its own folder, so input and dump files of different tests cannot collide.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qk_runner_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes an input file and returns its path, ready to be joined into the runner's arguments.
    std::string file(const std::string &name, const std::vector<uint8_t> &data) {
        const std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_NE(f, nullptr);
        if (f) {
            // An empty vector may have a null data pointer. The file is still created with length
            // 0, as the empty record needs.
            if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        return path;
    }
    std::vector<uint8_t> read(const std::string &path) { return qk_test::read_file(path); }
    std::string dir_;
};

// Copies the struct as it lies in memory, so the file holds the same bytes an in-process request
// would pass.
std::vector<uint8_t> record_bytes(const qk_api_get_profile_data_t &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

using qk_test::hex;

TEST_F(RunnerTest, DemoRunsItsChecksAndExitsZero) {
    const run_result r = run("demo");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("demo: all checks passed\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;
}

TEST_F(RunnerTest, GeneralFormLoadsPostsAndDumps) {
    std::vector<uint8_t> pattern(40);
    // The values start 3, 10, 17 and none of the first eight is zero, so zeros found there later
    // must come from the request and not from the load.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 7 + 3);
    const std::string pat = file("pattern.bin", pattern);
    const std::string rec = file("readout.rec", record_bytes(readout(kOut, 40)));
    const std::string dump = dir_ + "/dump.bin";
    // The dump covers the loaded range, so its content shows the order: load, then request, then
    // dump.
    const run_result r = run("request 987 " + rec + " --load " + hex(kOut) + " " + pat +
                             " --dump " + hex(kOut) + " 40 " + dump);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("QK_API_ID_GET_PROFILE_DATA: qk_api_get_profile_data\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("result: 0\n"), std::string::npos) << r.output;
    const std::vector<uint8_t> got = read(dump);
    ASSERT_EQ(got.size(), 40u);
    std::vector<uint8_t> expected(pattern);
    // Only the 8 header bytes change; the other 32 keep the pattern because no record was copied.
    memset(expected.data(), 0, 8);  // profiling off: copied 0, total 0
    EXPECT_EQ(got, expected);
}

TEST_F(RunnerTest, ErrorResultExitsNonZero) {
    // An id the firmware does not know, with no payload. The request is posted and answered, so
    // the exit code is 1, unlike the 2 for arguments refused beforehand.
    const run_result r = run("request 87 " + file("empty.rec", {}));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("result: 1008\n"), std::string::npos) << r.output;
}

TEST_F(RunnerTest, RefusalsPostNothing) {
    // 28 bytes is a whole number of words within the limit, so cases using this record fail for
    // the reason they name.
    const std::string ok_rec = file("ok.rec", std::vector<uint8_t>(28, 0));
    const std::string small = file("small.bin", std::vector<uint8_t>(16, 1));
    struct refusal {
        std::string args;
        std::string message;
    };
    const std::string end = hex(GLOBAL_MEM_START_ADDR + kMem);
    // Several cases sit right at a limit. 4085 bytes is one over the maximum and also not whole
    // words, so the length limit has to be reported first. The 16-byte file loaded 8 bytes before
    // the end runs 8 bytes past it, and a dump of 0x1000001 bytes is one more than the 16 MiB of
    // memory. 0x3dbg is 987 in hex with a stray letter, so trailing characters must be rejected.
    // 0x1ffffffff does not fit 32 bits, while 0xffffffff fits but is the quit id.
    const refusal cases[] = {
        {"request 987 " + file("long.rec", std::vector<uint8_t>(4085, 0)), "at most 4084 bytes"},
        {"request 987 " + file("odd.rec", std::vector<uint8_t>(6, 0)), "whole number of 4-byte words"},
        {"request 987 " + ok_rec + " --load " + hex(GLOBAL_MEM_START_ADDR + kMem - 8) + " " + small,
         "not inside global memory"},
        {"request 987 " + ok_rec + " --load 0x1000 " + small, "not inside global memory"},
        {"request 987 " + ok_rec + " --dump " + end + " 1 " + dir_ + "/d", "not inside global memory"},
        {"request 987 " + ok_rec + " --dump " + hex(GLOBAL_MEM_START_ADDR) + " 0x1000001 " + dir_ +
             "/d",
         "not inside global memory"},
        {"request 0x3dbg " + ok_rec, "not a number"},
        {"request -5 " + ok_rec, "not a number"},
        {"request 987 " + ok_rec + " --dump 0x100000000 40x " + dir_ + "/d", "not a number"},
        {"request 0x1ffffffff " + ok_rec, "out of range"},
        {"request 0xffffffff " + ok_rec, "the quit id is not a request"},
        {"request 987 " + dir_ + "/missing.rec", "cannot open"},
        {"request 987 " + ok_rec + " --load", "incomplete option"},
    };
    for (const refusal &c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        // The prefix shows that the runner itself reported the refusal, not the shell or the
        // model.
        EXPECT_NE(r.output.find("qk_runner: "), std::string::npos) << c.args;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        // The node was never opened.
        EXPECT_EQ(r.output.find("mult engine c_model init"), std::string::npos) << c.args;
    }
}

}  // namespace

}  // namespace host_qk_host_test
