// Auxiliary-engine operations of the kernel interface: their checks, the
// commands they send (seen through the engines' results in global memory),
// the completion of several commands before one tpu_hau_poll, and a named
// kernel posted by a host through the message ring that sorts and gathers
// lines in global memory.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "firmware_runtime.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "store_cmd.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace kernel_tpu_hau_test {

namespace {

// The path carries no file extension because a colon and the line number follow it directly in the
// assertion message. request_re accepts any line number, so edits that only shift lines in that
// source leave these tests valid.
constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";
// Base of every global-memory buffer in these tests. Offsets from it are picked by hand, so a new
// or larger buffer must be checked against its neighbours in the same test.
constexpr uint64_t G = 0x100000000ull;

// The literal parts are escaped because the expressions hold regex characters such as parentheses
// and "||". Only the line number and the frame count (1 to 10) may vary.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelk) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

class TpuHauTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise run without
    // an open node.
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(16 << 20), 0);
    }
    // The order matters: a test that stopped early may have left the assert switch off or commands
    // still counted. The switch comes back on first, then the poll completes those commands, and
    // only then is the node they work on released.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        tpu_hau_poll();
        cmodel_deinit(0);
    }
    // T is deduced from a vector argument, but a braced list deduces nothing, so such calls must
    // name it, as in put<uint8_t>(G, {...}).
    template <typename T>
    static void put(uint64_t addr, const std::vector<T> &v) {
        host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
    }
    // T appears only in the return type, so callers must name it. An engine's output may be read
    // only after tpu_hau_poll has returned.
    template <typename T>
    static std::vector<T> get(uint64_t addr, size_t n) {
        std::vector<T> v(n);
        host_dma_copy_d2s_cmodel(v.data(), addr, n * sizeof(T), 0);
        return v;
    }
    // Commands issued since the last poll: line gathers at index 0, sorts at 1 and NMS at 2. The
    // values are copied out, so a result keeps its numbers after a poll zeroes the counters.
    static std::vector<int32_t> counts() {
        const int32_t *c = qk::zelk_state().hau_count;
        return {c[0], c[1], c[2]};
    }
};

// ---- checks ---------------------------------------------------------------------------

TEST_F(TpuHauTest, RefusalsUnderTheSwitch) {
    struct Case {
        const char *name;
        // The call is stored rather than made, so that it runs inside the death test's child
        // process.
        std::function<void()> call;
        const char *func, *expr;
    };
    // Each entry breaks just one condition and keeps its other arguments valid, so the expected
    // expression is the one that fires. For the line gather, end is inclusive: with line_num 8 the
    // largest accepted end is 7.
    const Case cases[] = {
        {"K 0", [] { tpu_hau_sort(G, G + 0x100, 5, 0, 0, DT_FP32); }, "tpu_hau_sort",
         "K > 0 && K <= len"},
        {"K above len", [] { tpu_hau_sort_natural_index(G, G, G, 5, 6, 0, DT_INT32); },
         "tpu_hau_sort_natural_index", "K > 0 && K <= len"},
        {"fp16 keys", [] { tpu_hau_sort(G, G + 0x100, 5, 5, 0, DT_FP16); }, "tpu_hau_sort",
         "dtype == DT_FP32 || dtype == DT_INT32 || dtype == DT_UINT32"},
        {"specific index, int8 keys",
         [] { tpu_hau_sort_specific_index(G, G, G, G, 5, 2, 1, DT_INT8); },
         "tpu_hau_sort_specific_index", "dtype == DT_FP32 || dtype == DT_INT32 || dtype == DT_UINT32"},
        {"general top-k 0", [] { tpu_hau_sort_general(G, G, G, G, 0, 5, 0, 0, 0, 0); },
         "tpu_hau_sort_general", "topk > 0 && topk <= len"},
        {"general code 3", [] { tpu_hau_sort_general(G, G, G, G, 3, 5, 0, 0, 0, 1); },
         "tpu_hau_sort_general", "dtype_flags == 0 || dtype_flags == 1 || dtype_flags == 2"},
        {"line gather end = line_num",
         [] { tpu_hau_line_gather(G, G, G, 0, 8, 4, 1, 0, 8, DT_FP32, 0); }, "tpu_hau_line_gather",
         "start >= 0 && end >= start && end < line_num"},
        {"line gather negative start",
         [] { tpu_hau_line_gather(G, G, G, 0, 8, 4, 1, -1, 3, DT_FP32, 0); },
         "tpu_hau_line_gather", "start >= 0 && end >= start && end < line_num"},
    };
    // Exit code 233 marks a refusal by the kernel interface itself; an assertion in the command
    // encoder exits with 255, as the line gather fill test expects.
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233), request_re(c.func, c.expr))
            << c.name;
}

// With the switch off a typed sort of another type sorts as UINT32 (code 2).
TEST_F(TpuHauTest, OtherTypesSortAsUnsignedWithTheSwitchOff) {
    // Two keys have the top bit set, so signed and unsigned orders differ: as INT32, 0x80000000
    // and 0xffff0000 are negative and sort before 1 and 7.
    const std::vector<uint32_t> keys = {0xffff0000u, 1, 0x80000000u, 7};
    put(G, keys);
    // The switch is off for the FP16 call alone, since with it on that type is refused before any
    // command is sent.
    forbid_atomic_cmodel_assert();
    tpu_hau_sort(G + 0x100, G, 4, 4, 0, DT_FP16);
    allow_atomic_cmodel_assert();
    // These two sorts are the controls: the FP16 output must equal the UINT32 one and differ from
    // the INT32 one.
    tpu_hau_sort(G + 0x200, G, 4, 4, 0, DT_INT32);
    tpu_hau_sort(G + 0x300, G, 4, 4, 0, DT_UINT32);
    tpu_hau_poll();
    EXPECT_EQ(get<uint32_t>(G + 0x100, 4), (std::vector<uint32_t>{1, 7, 0x80000000u, 0xffff0000u}));
    EXPECT_EQ(get<uint32_t>(G + 0x200, 4), (std::vector<uint32_t>{0x80000000u, 0xffff0000u, 1, 7}));
    EXPECT_EQ(get<uint32_t>(G + 0x300, 4), (std::vector<uint32_t>{1, 7, 0x80000000u, 0xffff0000u}));
}

// ---- sorts ---------------------------------------------------------------------------------

TEST_F(TpuHauTest, SortFormsWriteKeysAndIndices) {
    // 0.5 stands at positions 0 and 3, so the expected indices also fix the order of equal keys.
    const std::vector<uint32_t> keys = {fbits(0.5f), fbits(-2.0f), fbits(3.0f), fbits(0.5f),
                                        fbits(9.0f), fbits(-7.5f)};
    // Values of 100 plus the position tell a supplied index from a natural one in the output.
    const std::vector<uint32_t> given = {100, 101, 102, 103, 104, 105};
    put(G, keys);
    put(G + 0x100, given);
    tpu_hau_sort(G + 0x1000, G, 6, 6, 0, DT_FP32);  // K = len is accepted
    // The 1 after K selects descending order. The top three are 9.0, 3.0 and 0.5 at positions 4, 2
    // and 0; position 0 beats position 3 for the tied 0.5.
    tpu_hau_sort_natural_index(G + 0x2000, G + 0x2100, G, 6, 3, 1, DT_FP32);
    tpu_hau_sort_specific_index(G + 0x3000, G + 0x3100, G, G + 0x100, 6, 4, 0, DT_FP32);
    // The sources come before the destinations here, the reverse of the other forms. Code 0 sorts
    // float keys, 6 is the length and the last argument is the top-k of 2, giving 9.0 and 3.0 with
    // supplied indices 104 and 102.
    tpu_hau_sort_general(G, G + 0x100, G + 0x4000, G + 0x4100, 0, 6, 1, 1, 0, 2);
    // The counters must be read before the poll, which sets them back to zero. Each of the four
    // forms counts as one sort.
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 4, 0}));
    tpu_hau_poll();
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 0, 0}));
    auto f = [](std::vector<float> v) {
        std::vector<uint32_t> out;
        for (float x : v) out.push_back(fbits(x));
        return out;
    };
    EXPECT_EQ(get<uint32_t>(G + 0x1000, 6), f({-7.5f, -2.0f, 0.5f, 0.5f, 3.0f, 9.0f}));
    EXPECT_EQ(get<uint32_t>(G + 0x2000, 3), f({9.0f, 3.0f, 0.5f}));
    EXPECT_EQ(get<uint32_t>(G + 0x2100, 3), (std::vector<uint32_t>{4, 2, 0}));
    EXPECT_EQ(get<uint32_t>(G + 0x3000, 4), f({-7.5f, -2.0f, 0.5f, 0.5f}));
    EXPECT_EQ(get<uint32_t>(G + 0x3100, 4), (std::vector<uint32_t>{105, 101, 100, 103}));
    EXPECT_EQ(get<uint32_t>(G + 0x4000, 2), f({9.0f, 3.0f}));
    EXPECT_EQ(get<uint32_t>(G + 0x4100, 2), (std::vector<uint32_t>{104, 102}));
}

// ---- NMS and line gather ------------------------------------------------------------------

TEST_F(TpuHauTest, NmsAndLineGather) {
    // The 0 in row 0, column 1 makes box 0 suppress box 1. Boxes 0 and 2 remain, one bit per box
    // from bit 0 up, so the mask byte is 0x05.
    put<uint8_t>(G, {1, 0, 1, 1, 1, 1, 1, 1, 1});
    put<float>(G + 0x100, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    put<float>(G + 0x200, {0.9f, 0.8f, 0.3f});
    // Three boxes need one mask byte, so the 0xee bytes after each mask show that nothing more is
    // written.
    put(G + 0x300, std::vector<uint8_t>(8, 0xee));
    // Output first, then the matrix; the encoder takes them the other way.
    EXPECT_EQ(tpu_hau_hard_nms(G + 0x300, G, 3, 0), nullptr);
    // The matrix is all ones; scores 0.9 and 0.8 exceed the threshold of 0.5 and 0.3 does not, so
    // bits 0 and 1 are set: 0x03.
    EXPECT_EQ(tpu_hau_soft_nms(G + 0x304, G + 0x100, G + 0x200, 3, 0, 0.5f), nullptr);
    // Lines 1..3 of a 5 x 3 INT32 table; indices 9 and 0 lie outside: filled.
    std::vector<int32_t> table(15);
    for (int i = 0; i < 15; i++) table[i] = 10 * i;
    put(G + 0x1000, table);
    put<uint32_t>(G + 0x1100, {3, 9, 1, 0});
    put(G + 0x1200, std::vector<int32_t>(12, -1));
    // start and end bound the index values, and an accepted index v reads row v - start from the
    // table address. Index 3 therefore gives row 2 (60, 70, 80) and index 1 gives row 0 (0, 10,
    // 20), while 9 and 0 give rows of 77.
    tpu_hau_line_gather(G + 0x1200, G + 0x1000, G + 0x1100, 77, 5, 3, 4, 1, 3, DT_INT32, 1);
    // 16-bit elements: the constant 0xffff8000 fits them.
    put<uint16_t>(G + 0x2000, {1, 2, 3, 4});
    put<uint32_t>(G + 0x2040, {1, 5});
    // Index 1 reads the second row (3, 4). Index 5 is above end, so its row takes the low half of
    // the constant, 0x8000.
    tpu_hau_line_gather(G + 0x2080, G + 0x2000, G + 0x2040, (int)0xffff8000u, 2, 2, 2, 0, 1,
                        DT_INT16, 1);
    EXPECT_EQ(counts(), (std::vector<int32_t>{2, 0, 2}));
    tpu_hau_poll();
    EXPECT_EQ(get<uint8_t>(G + 0x300, 8), (std::vector<uint8_t>{0x05, 0xee, 0xee, 0xee, 0x03, 0xee,
                                                                 0xee, 0xee}));
    EXPECT_EQ(get<int32_t>(G + 0x1200, 12),
              (std::vector<int32_t>{60, 70, 80, 77, 77, 77, 0, 10, 20, 77, 77, 77}));
    EXPECT_EQ(get<uint16_t>(G + 0x2080, 4), (std::vector<uint16_t>{3, 4, 0x8000, 0x8000}));
}

TEST_F(TpuHauTest, LineGatherFillThatDoesNotFitIsRefusedByTheEncoder) {
    // The upper half of 0x18000 is 1, neither all zeros nor all ones, so it cannot be a 16-bit
    // fill. The range 0..1 is valid for two lines, which lets the call pass the interface's range
    // check and reach the encoder.
    auto call = [] { tpu_hau_line_gather(G, G, G, 0x18000, 2, 2, 2, 0, 1, DT_UINT16, 1); };
    EXPECT_EXIT(QK_DEATH(call()), testing::ExitedWithCode(255),
                qk_test::assert_re(
                    "qet9k/firmware_base/src/atomic/atomic_gde_gen_cmd", "atomic_gde_gen_cmd",
                    "[0-9]+",
                    "(data_type == 0 && ((const_value & 0xffffff00) == 0 || (const_value & "
                    "0xffffff00) == 0xffffff00)) || (data_type == 1 && ((const_value & "
                    "0xffff0000) == 0 || (const_value & 0xffff0000) == 0xffff0000)) || "
                    "(data_type == 2)",
                    "none."));
}

// ---- completion ------------------------------------------------------------------------

// Two sorts and a hard NMS back to back, then one poll: when it returns, both
// sort outputs and the mask are complete. The poll waits on SORT (2) and NMS
// (1) and leaves GDE alone. Repeated many times for the thread checker.
TEST_F(TpuHauTest, OnePollCompletesEveryCountedCommand) {
    const int n = 2048;
    std::vector<uint32_t> keys(n);
    // 7919 is odd and so coprime to 2048, which makes the keys a permutation of 0..2047. The
    // sorted outputs are then simply the counting sequences in asc and desc.
    for (int i = 0; i < n; i++) keys[i] = (uint32_t)((i * 7919) % n);
    put(G, keys);
    std::vector<uint8_t> matrix(64 * 64, 1);
    for (int b = 1; b < 64; b += 2) matrix[b] = 0;  // row 0 suppresses the odd boxes
    put(G + 0x10000, matrix);
    std::vector<uint32_t> asc(n), desc(n);
    for (int i = 0; i < n; i++) asc[i] = (uint32_t)i, desc[i] = (uint32_t)(n - 1 - i);
    // The even boxes survive, so each group of eight boxes gives the bits 01010101, or 0x55; 64
    // boxes fill 8 bytes.
    std::vector<uint8_t> mask(8, 0x55);
    for (int round = 0; round < 200; round++) {
        // The outputs are cleared every round; otherwise the correct results of the previous round
        // would hide a poll that returned too early.
        put(G + 0x20000, std::vector<uint32_t>(n, 0));
        put(G + 0x30000, std::vector<uint32_t>(n, 0));
        put(G + 0x40000, std::vector<uint8_t>(8, 0));
        tpu_hau_sort(G + 0x20000, G, n, n, 0, DT_UINT32);
        // All keys are below 2048, so the signed type does not change their order.
        tpu_hau_sort(G + 0x30000, G, n, n, 1, DT_INT32);
        tpu_hau_hard_nms(G + 0x40000, G + 0x10000, 64, 0);
        ASSERT_EQ(counts(), (std::vector<int32_t>{0, 2, 1}));
        tpu_hau_poll();
        ASSERT_EQ(counts(), (std::vector<int32_t>{0, 0, 0}));
        ASSERT_EQ(get<uint32_t>(G + 0x20000, n), asc) << round;
        ASSERT_EQ(get<uint32_t>(G + 0x30000, n), desc) << round;
        ASSERT_EQ(get<uint8_t>(G + 0x40000, 8), mask) << round;
        // Beyond the data, the engine's own bookkeeping must have settled when the poll returns:
        // as many sorts finished as issued, and the done flag back at 1.
        ASSERT_EQ(qk::aux_finished_count(0, ENGINE_SORT), qk::aux_issued_count(0, ENGINE_SORT));
        ASSERT_EQ(qk::aux_done_flag_load(&g_sort_engine_done), 1);
    }
}

TEST_F(TpuHauTest, WithTheModelOffThePollReturnsAtOnce) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    // The pattern stands in for untouched output: with the model off the commands are still
    // counted and the poll still clears the counts, but no sort writes here.
    put(G + 0x20000, std::vector<uint32_t>(4, 0xaaaaaaaa));
    tpu_hau_sort(G + 0x20000, G, 4, 4, 0, DT_UINT32);
    tpu_hau_sort(G + 0x30000, G, 4, 4, 1, DT_INT32);
    tpu_hau_hard_nms(G + 0x40000, G + 0x10000, 4, 0);
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 2, 1}));
    tpu_hau_poll();
    EXPECT_EQ(counts(), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(get<uint32_t>(G + 0x20000, 4), std::vector<uint32_t>(4, 0xaaaaaaaa));
    qk::aux_done_flag_store(&g_sort_engine_done, 1);  // the sort's start step cleared it
}

// ---- end to end ------------------------------------------------------------------------

// The kernel's record: FP32 keys sorted top-k with natural indices, and a
// line gather of an INT32 table.
struct hau_e2e_args {
    // The host copies this struct into the request as raw bytes and the kernel copies it back out,
    // so both must use the same layout. The test also fills it by position, so reordering fields
    // means reordering that initializer.
    uint64_t keys, out_keys, out_idx;
    int32_t len, k;
    uint64_t table, index, rows;
    int32_t line_num, line_len, index_size, start, end, fill;
};

void hau_e2e_kernel(const void *record) {
    hau_e2e_args a;
    // Copying the record into a local avoids assuming that the pointer is aligned for 64-bit
    // fields.
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    tpu_hau_sort_natural_index(a.out_keys, a.out_idx, a.keys, a.len, a.k, 1, DT_FP32);
    tpu_hau_line_gather(a.rows, a.table, a.index, a.fill, a.line_num, a.line_len, a.index_size,
                        a.start, a.end, DT_INT32, 1);
    // Both commands must complete before the kernel returns, because the host reads the outputs
    // right after its request comes back.
    tpu_hau_poll();
}

TEST(TpuHauEndToEnd, NamedKernelSortsAndGathersInGlobalMemory) {
    static bool registered = false;
    // The static flag keeps a repeated run in the same process from registering the name a second
    // time.
    if (!registered) tpu_register_kernel_func("hau_e2e", hau_e2e_kernel);
    registered = true;
    qk_test::open_node();
    // The top 100 of 5000 keys, and 300 indices into a table of 64 lines of 8 values. Indices 10
    // to 50 are accepted and any other fills its row with -7.
    const hau_e2e_args a = {G,           G + 0x10000, G + 0x20000, 5000, 100,
                            G + 0x30000, G + 0x40000, G + 0x50000, 64,   8,
                            300,         10,          50,          -7};
    std::vector<float> keys(a.len);
    // 37 is coprime to 1001, so the values repeat every 1001 keys and each occurs four or five
    // times; the top 100 thus contain many ties. Multiples of 0.125 are exact in a float.
    for (int i = 0; i < a.len; i++) keys[i] = (float)((i * 37) % 1001) * 0.125f - 40.0f;
    std::vector<int32_t> table(a.line_num * a.line_len);
    for (size_t i = 0; i < table.size(); i++) table[i] = (int32_t)(i * 3 + 1);
    std::vector<uint32_t> index(a.index_size);
    // The indices run through all of 0..79, so some fall below start and some above end.
    for (int i = 0; i < a.index_size; i++) index[i] = (uint32_t)((i * 13) % 80);
    host_dma_copy_s2d_cmodel(a.keys, keys.data(), keys.size() * 4, 0);
    host_dma_copy_s2d_cmodel(a.table, table.data(), table.size() * 4, 0);
    host_dma_copy_s2d_cmodel(a.index, index.data(), index.size() * 4, 0);
    // 5 is neither the fill nor a table value, since those have the form 3i + 1, so a row left
    // unwritten shows up as a mismatch.
    const std::vector<int32_t> before(a.index_size * a.line_len, 5);
    host_dma_copy_s2d_cmodel(a.rows, before.data(), before.size() * 4, 0);

    // The buffer starts zeroed, so the seven characters of the name are followed by a zero byte.
    // The record goes at its fixed offset after the name.
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(a), 0);
    memcpy(p.data(), "hau_e2e", 7);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &a, sizeof(a));
    EXPECT_EQ(qk_test::request(QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);

    // Reference: descending by key, equal keys by ascending position.
    std::vector<int> order(a.len);
    for (int i = 0; i < a.len; i++) order[i] = i;
    // The stable sort keeps equal keys in their starting order, which is ascending position; a
    // plain std::sort would leave the order of ties open.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return keys[x] > keys[y]; });
    std::vector<float> want_keys;
    std::vector<uint32_t> want_idx;
    for (int i = 0; i < a.k; i++) {
        want_keys.push_back(keys[order[i]]);
        want_idx.push_back((uint32_t)order[i]);
    }
    std::vector<int32_t> want_rows;
    for (int i = 0; i < a.index_size; i++) {
        // As in the kernel's gather, the table address holds the line for index 10: v = 13 takes
        // row 3, while v = 0 or 51 gives eight values of -7.
        const uint32_t v = index[i];
        for (int w = 0; w < a.line_len; w++)
            want_rows.push_back(v >= 10 && v <= 50 ? table[(v - 10) * a.line_len + w] : -7);
    }
    std::vector<float> got_keys(a.k);
    std::vector<uint32_t> got_idx(a.k);
    std::vector<int32_t> got_rows(want_rows.size());
    host_dma_copy_d2s_cmodel(got_keys.data(), a.out_keys, a.k * 4, 0);
    host_dma_copy_d2s_cmodel(got_idx.data(), a.out_idx, a.k * 4, 0);
    host_dma_copy_d2s_cmodel(got_rows.data(), a.rows, got_rows.size() * 4, 0);
    // Exact float comparison is sound here because the sort moves keys without computing new ones.
    EXPECT_EQ(got_keys, want_keys);
    EXPECT_EQ(got_idx, want_idx);
    EXPECT_EQ(got_rows, want_rows);
    qk_test::close_node();
}

}  // namespace

}  // namespace kernel_tpu_hau_test
