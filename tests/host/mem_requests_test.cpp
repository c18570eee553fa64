// The fill and copy requests end to end: the host runtime posts them through
// the ring, the firmware routes them, the DMA engine thread moves the bytes,
// and the host reads global memory back and compares it with plain reference
// loops. The commands a request issued are read from the recorder (attached
// while the model runs) and from the DMA engine's finished id, which counts
// them from 1 in every request.
// labels: memory threads
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/gdma_split.h"
#include "firmware_runtime.h"
#include "nodechip_dma.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"

namespace host_mem_requests_test {

namespace {

// Tests place buffers by offset within these 16 MiB. The size also appears as literals in the
// refusal text below: 16777216 is the limit and 16777152 is 64 bytes short of it, so changing it
// means changing those too.
constexpr uint64_t kMem = 16ull << 20;
// Requests carry absolute addresses built on this base, while the DMA model's refusal prints them
// relative to it: G + kMem - 64 shows up as 16777152.
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

// One recorded DMA command.
struct Cmd {
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
};

std::vector<Cmd> split_cmds(const std::vector<uint32_t> &words) {
    return qk_test::split_gdma_commands<Cmd>(words);
}

// Starts from an all-zero record, so a member not set here reaches the firmware as 0. The length
// is in bytes per row whatever the mode, and only as many low bytes of the value as the mode's
// element holds are used.
qk_api_memset_t memset_rec(uint64_t dst, uint32_t h, uint32_t len, uint32_t mode, uint32_t val) {
    qk_api_memset_t r = {};
    r.global_offset = dst;
    r.h = h;
    r.len = len;
    r.mode = mode;
    r.val = val;
    return r;
}

// Uses EXPECT because gtest's fatal ASSERT macros need a void function. After a failed read the
// caller still gets a vector of the requested length, so the comparison that follows runs as well.
std::vector<uint8_t> read_back(uint64_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_EQ(qk_host_d2s(0, out.data(), addr, len), 0);
    return out;
}

// A failed ASSERT leaves only this helper; the calling test is marked failed but goes on. Tests
// use it to paint the destination, so that a byte written outside the expected range shows up in
// the comparison.
void fill_global(uint64_t addr, size_t len, uint8_t byte) {
    const std::vector<uint8_t> b(len, byte);
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), len), 0);
}

// Each test gets a freshly opened device 0 and closes it again, so memory contents and finished
// ids are not carried from one test to the next by design of the cases. The death and runner tests
// stay outside this fixture because they open the device in another process.
class MemRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Turns the assertion switch back on for the tests that follow, since one test turns it
        // off. Doing it here covers a test that leaves early on a failed ASSERT too.
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Posts the request with the recorder attached; its DMA commands.
    template <typename T>
    static std::vector<Cmd> request_recorded(uint32_t id, const T &rec) {
        // Declared before the recording and therefore destroyed after it. The return value is
        // built from the recorded words before either destructor runs.
        qk_test::SwitchGuard guard;
        allow_store_cmd();
        qk_test::Recording recording(false, true);
        // The size comes from the deduced record type, so callers must pass the record itself and
        // not a pointer to it. The handlers compare this size with their own structure and refuse
        // a mismatch.
        EXPECT_EQ(qk_host_request(0, id, &rec, sizeof(rec)), 0);
        forbid_store_cmd();
        return split_cmds(recording.gdma_words);
    }

    // Leaves the DMA engine's finished id above 0, so that a request that
    // issues nothing is seen to have reset it.
    static void leave_ids_behind() {
        // One row of 64 bytes makes one command, hence the id of 1 checked below. It writes the
        // last 64 bytes of the opened memory, clear of the ranges the tests compare.
        const qk_api_memset_t r = memset_rec(G + kMem - 64, 1, 64, 1, 0);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_MEM_SET, &r, sizeof(r)), 0);
        ASSERT_EQ(get_sync_id(0, ENGINE_GDMA), 1u);
    }
};

// ---- fill -----------------------------------------------------------------------------

TEST_F(MemRequestsTest, FillOfTwoRowsIsTwoChunks) {
    // The two rows take 2 x 40000 = 80000 bytes; the other 64 are a guard that must keep 0xee.
    fill_global(G, 80064, 0xee);
    const std::vector<Cmd> cmds =
        request_recorded(QK_API_ID_MEM_SET, memset_rec(G, 2, 40000, 1, 0x1234));
    std::vector<uint8_t> expected(80064, 0xee);
    // Mode 1 writes single bytes, so only the low byte of 0x1234 lands in memory.
    for (size_t i = 0; i < 80000; i++) expected[i] = 0x34;
    EXPECT_EQ(read_back(G, 80064), expected);
    ASSERT_EQ(cmds.size(), 2u);
    // The split is along the row length and not by row: 40000 = 32768 + 7232, and each command
    // covers both rows.
    EXPECT_EQ(cmds[0].f(GDMA_DST_H), 2u);
    EXPECT_EQ(cmds[0].f(GDMA_DST_W), 32768u);
    EXPECT_EQ(cmds[1].f(GDMA_DST_H), 2u);
    EXPECT_EQ(cmds[1].f(GDMA_DST_W), 7232u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 2u);
}

TEST_F(MemRequestsTest, FillModesAndRowCounts) {
    const uint64_t D = G + 0x100000;
    // The expected outcome is given as a repeated element rather than a byte image; the loop below
    // expands it. A count of 0 commands means the request must succeed without starting the DMA
    // engine.
    struct fill_case {
        const char *name;
        qk_api_memset_t rec;
        size_t filled;      // bytes written
        uint32_t element;   // value of one element
        size_t element_size;
        uint32_t commands;
    };
    // Lengths are cut down to whole elements: 7 bytes in mode 4 hold one word, so 4 bytes are
    // written, and 3 bytes hold none, so no command is issued. The row lengths around 32768 pin
    // the chunk limit: 32768 fits one command, 32769 needs two, and 65536 is exactly two full
    // ones.
    const fill_case cases[] = {
        {"mode 2", memset_rec(D, 2, 10, 2, 0x12345678), 20, 0x5678, 2, 1},
        {"mode 3", memset_rec(D, 2, 10, 3, 0x12345678), 20, 0x5678, 2, 1},
        {"mode 4", memset_rec(D, 2, 12, 4, 0x12345678), 24, 0x12345678, 4, 1},
        {"7 bytes in mode 4", memset_rec(D, 1, 7, 4, 0x12345678), 4, 0x12345678, 4, 1},
        {"3 bytes in mode 4", memset_rec(D, 1, 3, 4, 0x12345678), 0, 0, 4, 0},
        {"32768 per row", memset_rec(D, 1, 32768, 1, 0xab), 32768, 0xab, 1, 1},
        {"32769 per row", memset_rec(D, 1, 32769, 1, 0xab), 32769, 0xab, 1, 2},
        {"65536 per row", memset_rec(D, 1, 65536, 1, 0xab), 65536, 0xab, 1, 2},
        {"0 per row", memset_rec(D, 1, 0, 1, 0xab), 0, 0, 1, 0},
        {"0 rows", memset_rec(D, 0, 64, 1, 0xab), 0, 0, 1, 0},
    };
    // Larger than the biggest fill of 65536 bytes, which leaves at least 4464 bytes behind it to
    // catch an overrun.
    const size_t span = 70000;
    for (const fill_case &c : cases) {
        // Must come before the request in every round: without it, a case expecting 0 commands
        // could pass on an id that was 0 already.
        leave_ids_behind();
        fill_global(D, span, 0xee);
        EXPECT_EQ(qk_host_request(0, QK_API_ID_MEM_SET, &c.rec, sizeof(c.rec)), 0) << c.name;
        EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), c.commands) << c.name;
        std::vector<uint8_t> expected(span, 0xee);
        // Expands the element in little-endian order: 0x5678 with size 2 gives 0x78 at even
        // offsets and 0x56 at odd ones.
        for (size_t i = 0; i < c.filled; i++)
            expected[i] = (uint8_t)(c.element >> (8 * (i % c.element_size)));
        EXPECT_EQ(read_back(D, span), expected) << c.name;
    }
    // The two chunks of 32769 per row: 32768 and 1.
    const std::vector<Cmd> cmds =
        request_recorded(QK_API_ID_MEM_SET, memset_rec(D, 1, 32769, 1, 0xab));
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].f(GDMA_DST_W), 32768u);
    EXPECT_EQ(cmds[1].f(GDMA_DST_W), 1u);
}

TEST_F(MemRequestsTest, FillModeFiveTakesTheWordPathWithTheSwitchOff) {
    const uint64_t D = G + 0x1000;
    fill_global(D, 64, 0xee);
    // With the switch on, mode 5 is refused, as the death test below expects. With it off the
    // request has to return 0 and fill as mode 4 would.
    forbid_atomic_cmodel_assert();
    // Rows of 9 bytes hold 9 / 4 = 2 whole words each. The rows are packed by words, so the second
    // starts at byte 8 and not 9, and 16 bytes are written in total.
    const qk_api_memset_t r = memset_rec(D, 2, 9, 5, 0x12345678);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_MEM_SET, &r, sizeof(r)), 0);
    std::vector<uint8_t> expected(64, 0xee);
    const uint32_t v = 0x12345678;
    for (int k = 0; k < 4; k++) memcpy(expected.data() + 4 * k, &v, 4);  // 2 rows of 2 words
    EXPECT_EQ(read_back(D, 64), expected);
}

// ---- copies ------------------------------------------------------------------------------

TEST_F(MemRequestsTest, CopiesMoveTheirBytes) {
    // The 400000 source bytes end well below the destination, so painting the destination between
    // cases leaves the source intact.
    const uint64_t S = G + 0x10000, D = G + 0x200000;
    std::vector<uint8_t> src(400000);
    // The product alone repeats every 256 bytes. The shifted term changes the pattern every 512,
    // so byte 512 is 1 where byte 0 is 0, and a piece copied from a wrong multiple of 512 can be
    // noticed.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 29 + (i >> 9));
    ASSERT_EQ(qk_host_s2d(0, S, src.data(), src.size()), 0);

    qk_api_memcpy_t words = {};
    words.src_global_offset = S;
    words.dst_global_offset = D;
    // This request counts 4-byte words: 1000 of them move 4000 bytes.
    words.count = 1000;
    qk_api_memcpy_t words_65536 = words;
    words_65536.count = 65536;
    // Only the low 32 bits of the byte count take effect, so 2^32 + 5 copies 5 bytes. By the same
    // rule the count of exactly 2^32 further down copies nothing and issues no command.
    qk_api_memcpy_byte_t bytes = {S, D, (1ull << 32) + 5};
    qk_api_memcpy_byte_t bytes_65536 = {S, D, 65536};
    // Source stride, destination stride, count and element size follow the two addresses. Strides
    // are in elements: with 2-byte elements, a source stride of 3 steps 6 bytes and a destination
    // stride of 1 steps 2.
    qk_api_memcpy_wstride_t pack16 = {S, D, 3, 1, 5000, 2};
    // An element size of 3 is treated as single bytes, so the strides of 2 and 3 are byte steps
    // and the two bytes between written ones must stay untouched.
    qk_api_memcpy_wstride_t odd_size = {S, D, 2, 3, 100, 3};
    qk_api_memcpy_t words_0 = words;
    words_0.count = 0;
    qk_api_memcpy_byte_t bytes_0 = {S, D, 1ull << 32};
    qk_api_memcpy_wstride_t stride_0 = {S, D, 3, 1, 0, 2};

    struct copy_case {
        const char *name;
        uint32_t id;
        // Points at the local records above, which therefore have to outlive the loop; the size
        // beside it must belong to the same record type.
        const void *rec;
        uint32_t size;
        // Writes the expected result over an image already painted with 0xee, so whatever it
        // leaves alone, such as gaps between strided elements, is checked as untouched.
        std::function<void(std::vector<uint8_t> &)> reference;
        uint32_t commands;
    };
    const copy_case cases[] = {
        {"1000 words", QK_API_ID_MEM_CPY, &words, sizeof(words),
         [&](std::vector<uint8_t> &out) { memcpy(out.data(), src.data(), 4000); }, 1},
        {"65536 words", QK_API_ID_MEM_CPY, &words_65536, sizeof(words_65536),
         [&](std::vector<uint8_t> &out) { memcpy(out.data(), src.data(), 262144); }, 2},
        {"2^32 + 5 bytes", QK_API_ID_MEMCPY_BYTE, &bytes, sizeof(bytes),
         [&](std::vector<uint8_t> &out) { memcpy(out.data(), src.data(), 5); }, 1},
        {"65536 bytes", QK_API_ID_MEMCPY_BYTE, &bytes_65536, sizeof(bytes_65536),
         [&](std::vector<uint8_t> &out) { memcpy(out.data(), src.data(), 65536); }, 2},
        {"every third 16-bit element", QK_API_ID_MEMCPY_WSTRIDE, &pack16, sizeof(pack16),
         [&](std::vector<uint8_t> &out) {
             for (size_t k = 0; k < 5000; k++) {
                 out[2 * k] = src[6 * k];
                 out[2 * k + 1] = src[6 * k + 1];
             }
         },
         1},
        {"element size 3 copies bytes", QK_API_ID_MEMCPY_WSTRIDE, &odd_size, sizeof(odd_size),
         [&](std::vector<uint8_t> &out) {
             for (size_t k = 0; k < 100; k++) out[3 * k] = src[2 * k];
         },
         1},
        {"0 words", QK_API_ID_MEM_CPY, &words_0, sizeof(words_0), [](std::vector<uint8_t> &) {},
         0},
        {"2^32 bytes", QK_API_ID_MEMCPY_BYTE, &bytes_0, sizeof(bytes_0),
         [](std::vector<uint8_t> &) {}, 0},
        {"0 strided elements", QK_API_ID_MEMCPY_WSTRIDE, &stride_0, sizeof(stride_0),
         [](std::vector<uint8_t> &) {}, 0},
    };
    // The largest copy is 65536 words, or 262144 bytes, which leaves 7856 guard bytes.
    const size_t span = 270000;
    for (const copy_case &c : cases) {
        leave_ids_behind();
        fill_global(D, span, 0xee);
        EXPECT_EQ(qk_host_request(0, c.id, c.rec, c.size), 0) << c.name;
        EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), c.commands) << c.name;
        std::vector<uint8_t> expected(span, 0xee);
        c.reference(expected);
        EXPECT_EQ(read_back(D, span), expected) << c.name;
    }
    // 65536 elements: pieces of 65535 and 1.
    const std::vector<Cmd> cmds = request_recorded(QK_API_ID_MEMCPY_BYTE, bytes_65536);
    ASSERT_EQ(cmds.size(), 2u);
    // The copy limit is 65535 elements per command, unlike the 32768 of the fill, so 65536 is the
    // smallest count that needs a second one.
    EXPECT_EQ(cmds[0].f(GDMA_SRC_W), 65535u);
    EXPECT_EQ(cmds[1].f(GDMA_SRC_W), 1u);
}

TEST_F(MemRequestsTest, RequestsBackToBack) {
    // Posted without waiting in between, polled in order.
    const uint64_t D = G + 0x3000;
    // Zeroes the range the copy will read: none of the fills writes 0, so a copy that overtook a
    // fill would leave zeros in its result.
    fill_global(D, 256, 0);
    std::vector<qk_api_memset_t> fills;
    for (uint32_t k = 0; k < 16; k++) fills.push_back(memset_rec(D + 16 * k, 1, 16, 1, k + 1));
    for (const qk_api_memset_t &f : fills)
        ASSERT_EQ(qk_host_post(0, QK_API_ID_MEM_SET, &f, sizeof(f)), 0);
    // Reads what all 16 fills write, which makes the result depend on the requests being carried
    // out in posting order.
    qk_api_memcpy_byte_t cpy = {D, D + 256, 256};
    ASSERT_EQ(qk_host_post(0, QK_API_ID_MEMCPY_BYTE, &cpy, sizeof(cpy)), 0);
    // One poll for each post: 16 fills and the copy make 17. Memory is read only after the last
    // one.
    for (size_t k = 0; k < fills.size() + 1; k++) EXPECT_EQ(qk_host_poll(0), 0);
    std::vector<uint8_t> expected(512);
    // Block k holds k + 1, so byte 17 is 17 / 16 + 1 = 2, and the copy repeats the same 256 bytes
    // behind them.
    for (size_t i = 0; i < 256; i++) expected[i] = expected[256 + i] = (uint8_t)(i / 16 + 1);
    EXPECT_EQ(read_back(D, 512), expected);
}

// ---- refusals -----------------------------------------------------------------------------

constexpr const char *kDmaPath = "firmware_core/src/global_layer/nodechip_dma";

// Matches the routed request's name line followed directly by the assertion text. The literal
// parts are escaped; the source line number and the stack depth (1 to 10 frames) are left open
// because they may vary.
std::string refused_re(const std::string &name_line, const std::string &func,
                       const std::string &expr) {
    return qk_test::re_escape(name_line + "\n[ERR] " + std::string(kDmaPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

TEST(MemRequestsDeathTest, RefusedRecordsEndTheProcess) {
    // A valid record: its case is refused only because the request announces 20 bytes for it. The
    // strided record is likewise valid and announced as 28.
    const qk_api_memset_t fill = memset_rec(G, 1, 4, 1, 0);
    const qk_api_memset_t mode5 = memset_rec(G, 1, 4, 5, 0);
    const qk_api_memcpy_wstride_t strided = {G, G + 64, 1, 1, 1, 1};
    // Has to equal the text of the assertion character for character, uneven spacing around the
    // operators included, because it is escaped and matched literally.
    const std::string mode_expr =
        "(api->mode == 1) ||(api->mode == 2) || (api->mode == 3) ||(api->mode == 4)";
    struct refusal {
        uint32_t id;
        const void *rec;
        uint32_t size;
        std::string name_line, func, expr;
    };
    const refusal cases[] = {
        {QK_API_ID_MEM_SET, &fill, 20, "QK_API_ID_MEM_SET: qk_api_memset", "qk_api_memset",
         "size == sizeof(qk_api_memset_t)"},
        {QK_API_ID_MEM_SET, &mode5, sizeof(mode5), "QK_API_ID_MEM_SET: qk_api_memset",
         "qk_api_memset", mode_expr},
        {QK_API_ID_MEMCPY_WSTRIDE, &strided, 28,
         "QK_API_ID_MEMCPY_WSTRIDE: qk_api_memcpy_wstride", "qk_api_memcpy_wstride",
         "size == sizeof(qk_api_memcpy_wstride_t)"},
    };
    // The device is opened inside the death statement, so the model starts in the process that is
    // meant to die and the test process never opens it. Firmware assertions end with exit code
    // 233, while the DMA model's refusal in the next test ends with 255.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        qk_host_request(0, c.id, c.rec, c.size);
                    }),
                    testing::ExitedWithCode(233), refused_re(c.name_line, c.func, c.expr))
            << c.name_line << " " << c.size;
}

TEST(MemRequestsDeathTest, ExtentsPastGlobalMemoryStopInTheDmaModel) {
    // The last 64 bytes of global memory as a source of 65: the DMA model
    // refuses the command before it moves anything.
    const qk_api_memcpy_byte_t past = {G + kMem - 64, G, 65};
    // The router prints the request's name before the model refuses, so that line comes first. The
    // leading character of the assertion pattern is dropped to let it continue after this line.
    const std::string re =
        qk_test::re_escape("QK_API_ID_MEMCPY_BYTE: qk_api_memcpy_byte\n") +
        qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "neuron_move", "[0-9]+",
                           "(0 == 0) && (u64)(src->mem_base) < (u64)src_mem_size && "
                           "((u64)(src->mem_base) + (u64)(src_total_len)) <= (u64)src_mem_size",
                           "start=16777152, len=65 is out of mem range (min_addr=0, "
                           "max_addr=16777216)")
            .substr(1);
    // This refusal must not depend on the assertion switch, unlike the one for fill mode 5. The
    // switch is turned off inside the death statement, so the test process keeps its own setting.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk_host_open(0, kMem);
                        qk_host_request(0, QK_API_ID_MEMCPY_BYTE, &past, sizeof(past));
                    }),
                    testing::ExitedWithCode(255), re)
            << (checks ? "switch on" : "switch off");
}

// ---- the runner's general form ---------------------------------------------------------------

using qk_test::hex;
using qk_test::read_file;
using qk_test::runner_output;
using qk_test::write_file;

TEST(MemRequestsRunnerTest, GeneralFormCopiesARecordFromAFile) {
    // A writable array, because mkdtemp replaces the X characters in place; the path is taken from
    // it only afterwards.
    char tmpl[] = "/tmp/qk_mem_requests_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const uint64_t S = G + 0x4000, D = G + 0x80000;
    // An odd length that is no multiple of 4, so a copy rounded to whole words would not reproduce
    // the data.
    std::vector<uint8_t> data(3001);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 5);
    const qk_api_memcpy_byte_t rec = {S, D, data.size()};
    write_file(dir + "/src.bin", data.data(), data.size());
    write_file(dir + "/copy.rec", &rec, sizeof(rec));
    // Starts as a failure value, so a status that was never filled in cannot pass as success.
    int status = -1;
    // The request is given by number; the name line checked below confirms that 136 reaches the
    // byte copy. The source file is loaded at S, and the bytes at D are dumped to a file for
    // comparison.
    const std::string out = runner_output("request 136 " + dir + "/copy.rec --load " + hex(S) +
                                              " " + dir + "/src.bin --dump " + hex(D) + " " +
                                              std::to_string(data.size()) + " " + dir +
                                              "/dst.bin",
                                          &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QK_API_ID_MEMCPY_BYTE: qk_api_memcpy_byte\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir + "/dst.bin"), data);
    // The checks before this are EXPECTs, so the directory is removed even when one of them fails.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(MemRequestsRunnerTest, DemoChecksTheFillAndTheCopies) {
    int status = -1;
    const std::string out = runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // Each string ends in a newline, so its verdict must close the line. The search covers the
    // whole output and does not check the order; rewording a line in the demo means changing it
    // here as well.
    for (const char *line : {"demo: fill: 80000 bytes of 0x34, the bytes behind them untouched: ok\n",
                             "demo: word copy: 64 words, the next one untouched: ok\n",
                             "demo: byte copy of 2^32 + 5: 5 bytes: ok\n",
                             "demo: strided copy: every third 16-bit element, packed: ok\n",
                             "demo: transpose: 2 x 3 x 4 FP32 to 4 x 3 x 2, the bytes behind it "
                             "untouched: ok\n",
                             "demo: float convolution: 3 x 4 x 4 outputs of bias + window sum "
                             "with relu: ok\n",
                             "demo: fully connected layer (7) answers 0: ok\n",
                             "demo: fully connected layer: min(max(L x R + bias, 0), 6) bit for "
                             "bit: ok\n",
                             "demo: int8 convolution: 3 x 4 x 4 UINT8 outputs of bias + window "
                             "sum, relu, shift 2: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_mem_requests_test
