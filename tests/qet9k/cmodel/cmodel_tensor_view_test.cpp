// Local-memory tensor views: view construction, gathers, scatters with and
// without the lane mask, bounds refusals and the per-command data dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmodel_tensor_view.h"
#include "common/death_helpers.h"
#include "qk_wait.h"
#include "sys_fields.h"

namespace qet9k_cmodel_cmodel_tensor_view_test {

namespace {

// Goes to assert_re with a function name, a line-number pattern and the condition text, so each
// refusal is tied to the routine that must raise it.
constexpr const char *kPath = "qet9k/cmodel/src/cmodel_common";
// One lane is 1 << 18 bytes, the same shift that laddr uses, so a lane number times kLaneBytes is
// also that lane's start in the flat memory.
constexpr uint32_t kLaneBytes = 0x40000;

// Nothing is masked here, so the offset must stay below 0x40000 or it would run into the lane
// bits. For example, laddr(5, 0x400) is 0x140400.
uint32_t laddr(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

// Element bytes of a gather by PREC: 1, 2 for the 16-bit codes, else 4.
size_t elem_bytes(int prec) {
    if (prec == 0) return 1;
    // These are FP16, INT16 and BFP16, the codes get_dtype maps to 16-bit types.
    if (prec == 1 || prec == 3 || prec == 5) return 2;
    // PREC 7 also lands here; the walk cases rely on it being moved as four bytes.
    return 4;
}

// Points into the memory of node 0, so it may only be used between cmodel_init and cmodel_deinit.
// Tests on the refusal fixture go through lm_ instead.
uint8_t *lane_ptr(uint32_t lane) { return get_local_memaddr_by_node(0, (int)lane); }

// Fills every lane with a pattern that differs from byte to byte and lane to
// lane.
void fill_pattern() {
    // Built once and kept, because the 16 MiB pattern is copied in before each test and again
    // between scatter cases.
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> v(64 * (size_t)kLaneBytes);
        // Neighbouring bytes inside a 512-byte block differ by 131 modulo 256. Moving one lane up
        // at the same offset adds 29, since the other two terms grow by multiples of 256. As 29 is
        // odd, the 64 lanes hold 64 different values at any one offset, so reading the wrong lane
        // shows up.
        for (uint32_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(i * 131u + (i >> 9) * 7u + (i >> 18) * 29u + 1u);
        return v;
    }();
    // One copy covers all lanes because they lie back to back from raw_ptr, lane L starting at L *
    // kLaneBytes.
    memcpy(get_local_mem(0)->raw_ptr, pattern.data(), pattern.size());
}

// Copies all 64 lanes of node 0. Callers index the result by lane * kLaneBytes + offset.
std::vector<uint8_t> snapshot() {
    const uint8_t *p = get_local_mem(0)->raw_ptr;
    return std::vector<uint8_t>(p, p + 64 * (size_t)kLaneBytes);
}

// Starts node 0 afresh for each test and fills its local memory with the pattern, so no test sees
// what another one wrote.
class TensorViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before fill_pattern, which writes into the node's local memory. If it fails,
        // the fatal assertion leaves SetUp and GoogleTest skips the test body, though TearDown
        // still runs.
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        fill_pattern();
    }
    void TearDown() override { cmodel_deinit(0); }
};

// Refusals need no running node: a local memory of its own, 64 lanes of
// 0x40000 bytes.
class TensorViewRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lane count and size match the node's memory, so addresses made by laddr mean the
        // same here. The fixture owns the memory and frees it in TearDown.
        alloc_local_mem(&lm_, 64, kLaneBytes, 16);
        memset(lm_.raw_ptr, 0x5a, 64 * (size_t)kLaneBytes);
    }
    void TearDown() override { free_local_mem(&lm_); }
    local_mem lm_ = {};
};

// ---- view construction ------------------------------------------------------

TEST_F(TensorViewTest, GenerateSetsStridesByMode) {
    // Passed in every case, although only the mode 3 case expects these values back; modes 0 to 2
    // must ignore them.
    const int32_t expl[4] = {-7, 100, 9, 2};
    // Strides count elements, not bytes. For 3x5 the 15 elements round up to a c stride of 16 in
    // FP32. The n stride is the c stride times the lane groups touched: 8 channels from lane 60
    // reach lane 67, so two groups give 32, and 130 channels from lane 0 need three groups, giving
    // 48.
    struct Case {
        uint32_t n, c, h, w, address;
        int mode, prec;
        int32_t ns, cs, hs, ws;
    } cases[] = {
        // aligned: c stride h x w rounded up to 16 FP32, 64 INT8, 32 FP16 elements
        {2, 8, 3, 5, laddr(0, 0), 0, FP32, 16, 16, 5, 1},
        {2, 8, 3, 5, laddr(0, 0), 0, INT8, 64, 64, 5, 1},
        {2, 8, 3, 5, laddr(0, 0), 0, FP16, 32, 32, 5, 1},
        {2, 8, 3, 5, laddr(0, 0), 0, INT16, 32, 32, 5, 1},
        {2, 8, 3, 5, laddr(0, 0), 0, BFP16, 32, 32, 5, 1},
        {2, 8, 3, 5, laddr(0, 0), 0, INT32, 16, 16, 5, 1},
        {1, 1, 4, 8, laddr(0, 0), 0, FP32, 32, 32, 8, 1},  // already a multiple
        // start lane 60 with 8 channels spans two lane groups
        {2, 8, 3, 5, laddr(60, 0x40), 0, FP32, 32, 16, 5, 1},
        {2, 4, 3, 5, laddr(60, 0x40), 0, FP32, 16, 16, 5, 1},
        {2, 130, 3, 5, laddr(0, 0), 0, FP32, 48, 16, 5, 1},
        // the device bit of a local address does not count as lanes
        {2, 8, 3, 5, 0x8000000u | laddr(60, 0), 0, FP32, 32, 16, 5, 1},
        // compact
        {2, 8, 3, 5, laddr(0, 0), 1, FP32, 15, 15, 5, 1},
        {2, 8, 3, 5, laddr(60, 0), 1, INT8, 30, 15, 5, 1},
        // one element per channel
        {2, 8, 3, 5, laddr(0, 0), 2, FP32, 0, 1, 0, 0},
        // explicit
        {2, 8, 3, 5, laddr(0, 0), 3, FP16, -7, 100, 9, 2},
    };
    for (const Case &k : cases) {
        tensor_info info;
        // Filled with junk first, so a field that the generator leaves unset fails the comparison
        // instead of passing as a lucky zero.
        memset(&info, 0xa5, sizeof(info));
        tensor_info_generate(k.n, k.c, k.h, k.w, k.address, k.mode, expl, k.prec, &info);
        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " prec " << k.prec << " c " << k.c
                                        << " addr 0x" << std::hex << k.address);
        EXPECT_EQ(info.n, k.n);
        EXPECT_EQ(info.c, k.c);
        EXPECT_EQ(info.h, k.h);
        EXPECT_EQ(info.w, k.w);
        EXPECT_EQ(info.address, k.address);
        EXPECT_EQ(info.prec, k.prec);
        EXPECT_EQ(info.n_stride, k.ns);
        EXPECT_EQ(info.c_stride, k.cs);
        EXPECT_EQ(info.h_stride, k.hs);
        EXPECT_EQ(info.w_stride, k.ws);
        EXPECT_EQ(info.is_matrix, 0);
        EXPECT_EQ(info.last_w, 0);
    }
}

TEST_F(TensorViewTest, MatrixViewCutsColumnsIntoLaneSlices) {
    // The cut is cols / w full slices plus a remainder, and c counts both. 70 columns by 32 give 2
    // full slices and 6 left over, so c is 3; 64 columns leave no remainder, so c is 2. The c
    // stride is the aligned FP32 one: w = 8 and w = 1 both round up to 16.
    struct Case {
        uint32_t rows, cols, w;
        int full, last;
        uint32_t c;
        int32_t cs;
    } cases[] = {
        {3, 70, 32, 2, 6, 3, 32},
        {3, 64, 32, 2, 0, 2, 32},
        {5, 7, 8, 0, 7, 1, 16},
        {1, 1, 1, 1, 0, 1, 16},
    };
    for (const Case &k : cases) {
        tensor_info info;
        matrix_slices r = matrix_tensor_info_generate(k.rows, k.cols, k.w, laddr(2, 0x100), FP32,
                                                      &info);
        SCOPED_TRACE(testing::Message() << k.rows << "x" << k.cols << " w " << k.w);
        EXPECT_EQ(r.full_slices, k.full);
        EXPECT_EQ(r.last_w, k.last);
        EXPECT_EQ(info.n, k.rows);
        EXPECT_EQ(info.c, k.c);
        EXPECT_EQ(info.h, 1u);
        EXPECT_EQ(info.w, k.w);
        EXPECT_EQ(info.c_stride, k.cs);
        EXPECT_EQ(info.n_stride, k.cs);  // lanes 2 .. 2 + c stay in one group
        // Each row of the matrix is one n with h = 1, so stepping from row to row goes by
        // n_stride; the h stride only has to be the slice width.
        EXPECT_EQ(info.h_stride, (int32_t)k.w);
        EXPECT_EQ(info.w_stride, 1);
        EXPECT_EQ(info.is_matrix, 1);
        // The remainder is kept in the view itself, because gathers and scatters need it to
        // shorten the last slice.
        EXPECT_EQ(info.last_w, k.last);
        EXPECT_EQ(info.address, laddr(2, 0x100));
    }
}

// The sign flag matters for the integer codes 0, 3 and 4 only: FP16 and FP32 come out the same
// either way. Codes without a type, including a negative one, give CM_UNKNOWN rather than a
// refusal.
TEST_F(TensorViewTest, GetDtypeByPrecAndSign) {
    struct Case {
        int prec, sign;
        CM_DTYPE want;
    } cases[] = {
        {0, 1, CM_INT8},  {0, 0, CM_UINT8},  {3, 1, CM_INT16}, {3, 0, CM_UINT16},
        {4, 1, CM_INT32}, {4, 0, CM_UINT32}, {1, 0, CM_FP16},  {1, 1, CM_FP16},
        {5, 1, CM_BF16},  {2, 0, CM_FP32},   {2, 1, CM_FP32},  {6, 1, CM_UNKNOWN},
        {7, 0, CM_UNKNOWN}, {-1, 0, CM_UNKNOWN},
    };
    for (const Case &k : cases) EXPECT_EQ(get_dtype(k.prec, k.sign), k.want) << k.prec << k.sign;
}

TEST_F(TensorViewRefusalTest, GenerateRefusals) {
    tensor_info info;
    // EXPECT_EXIT runs the statement in a child process, so the exit with code 255 does not end
    // the test run. The text __null is what GCC and Clang expand NULL to, so the expected message
    // depends on the compiler.
    EXPECT_EXIT(QK_DEATH(tensor_info_generate(1, 1, 1, 1, 0, 3, nullptr, FP32, &info)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "tensor_info_generate", "[0-9]+", "stride != __null",
                                   "none."));
    // Modes run from 0 to 3, so 4 is the first value that no layout claims.
    EXPECT_EXIT(QK_DEATH(tensor_info_generate(1, 1, 1, 1, 0, 4, nullptr, FP32, &info)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "tensor_info_generate", "[0-9]+", "0",
                                   "unknow short str"));
    // PREC 7 is refused in the aligned mode, where the rounding needs the element unit count from
    // get_eu_num. With explicit strides the same code is accepted, as the last walk case shows.
    EXPECT_EXIT(QK_DEATH(tensor_info_generate(1, 1, 1, 1, 0, 0, nullptr, 7, &info)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/../spec/include/base_def", "get_eu_num", "70",
                                   "0", "ERROR PREC=7!"));
    // A matrix cannot be cut into slices of no columns.
    EXPECT_EXIT(QK_DEATH(matrix_tensor_info_generate(2, 70, 0, 0, FP32, &info)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "matrix_tensor_info_generate", "[0-9]+", "w > 0",
                                   "none."));
}

// ---- gathers and scatters ---------------------------------------------------

struct WalkCase {
    const char *name;
    uint32_t n, c, h, w, address;
    int mode;
    int32_t strides[4];  // explicit strides (mode 3); also the expected ones
    int prec;
    // False walks n outermost and then c; true walks c outermost and then n. In both orders h and
    // w stay the inner loops.
    bool channel_major;
};

// Every element of a case in flat order: (lane, byte offset).
std::vector<std::pair<uint32_t, int64_t>> reference_addresses(const WalkCase &k) {
    // Keeps the six lane bits and the 18 offset bits; anything above them in the address is
    // dropped.
    const uint32_t L = (k.address >> 18) & 63, base = k.address & 0x3ffff;
    const int64_t eb = (int64_t)elem_bytes(k.prec);
    std::vector<std::pair<uint32_t, int64_t>> out;
    // Only the nesting of n and c changes with the order. The loop counters are mapped back to ni
    // and ci below, so the address formula is shared.
    const uint32_t outer = k.channel_major ? k.c : k.n, inner = k.channel_major ? k.n : k.c;
    for (uint32_t a = 0; a < outer; a++)
        for (uint32_t b = 0; b < inner; b++) {
            const uint32_t ni = k.channel_major ? b : a, ci = k.channel_major ? a : b;
            for (uint32_t hi = 0; hi < k.h; hi++)
                for (uint32_t wi = 0; wi < k.w; wi++) {
                    // Channels step through lanes, and a c stride is added only on passing lane
                    // 63. From lane 60, channel 3 is in lane 63 with group 0, while channel 4 is
                    // in lane 0 with group 1. The casts to int64_t keep negative strides negative;
                    // multiplied with a uint32_t index they would wrap to large positive values.
                    int64_t e = (int64_t)((L + ci) / 64) * k.strides[1] +
                                (int64_t)ni * k.strides[0] + (int64_t)hi * k.strides[2] +
                                (int64_t)wi * k.strides[3];
                    // Strides are in elements but the base is in bytes, so only the element index
                    // is scaled by eb.
                    out.push_back({(L + ci) % 64, base + eb * e});
                }
        }
    return out;
}

// The expected strides of each case are the ones the layout rules give.
const WalkCase kWalkCases[] = {
    {"fp32 aligned from lane 60", 2, 8, 3, 5, laddr(60, 0x40), 0, {32, 16, 5, 1}, FP32, false},
    {"fp32 aligned channel-major", 2, 8, 3, 5, laddr(60, 0x40), 0, {32, 16, 5, 1}, FP32, true},
    {"int8 aligned", 1, 3, 3, 5, laddr(7, 0x3), 0, {64, 64, 5, 1}, INT8, false},
    {"fp16 compact 70 channels", 2, 70, 2, 3, laddr(5, 0x100), 1, {12, 6, 3, 1}, FP16, false},
    {"bf16 compact channel-major", 3, 66, 1, 7, laddr(0, 0x2), 1, {14, 7, 7, 1}, BFP16, true},
    {"int32 one element per channel", 2, 5, 2, 3, laddr(62, 0x80), 2, {0, 1, 0, 0}, INT32, false},
    {"int16 explicit negative strides", 2, 66, 3, 4, laddr(3, 0x2000), 3, {-1000, 500, -40, 3},
     INT16, false},
    {"int8 explicit w stride 0", 2, 3, 2, 4, laddr(10, 0x11), 3, {100, 10, 5, 0}, INT8, true},
    {"fp32 explicit rows overlap", 1, 2, 3, 4, laddr(1, 0x40), 3, {0, 64, 2, 1}, FP32, false},
    // Transposed reads: rows one element apart, columns far apart.
    {"fp32 transposed rows", 2, 3, 19, 11, laddr(61, 0x100), 3, {400, 260, 1, 20}, FP32, false},
    {"int16 transposed, negative rows", 1, 2, 9, 8, laddr(4, 0x400), 3, {0, 200, -2, 24}, INT16,
     true},
    {"prec 7 moves four bytes", 1, 2, 2, 2, laddr(0, 0x10), 3, {0, 8, 2, 1}, 7, false},
};

TEST_F(TensorViewTest, GatherFollowsTheLayoutRules) {
    for (const WalkCase &k : kWalkCases) {
        SCOPED_TRACE(k.name);
        tensor_info info;
        // k.strides is an input only in mode 3. In the other modes the generator works out its own
        // strides, and the assertions below compare them with the table.
        tensor_info_generate(k.n, k.c, k.h, k.w, k.address, k.mode, k.strides, k.prec, &info);
        // These stop the test on a mismatch, because reference_addresses works from the table's
        // strides and the byte comparison would then describe a different view.
        ASSERT_EQ(info.n_stride, k.strides[0]);
        ASSERT_EQ(info.c_stride, k.strides[1]);
        ASSERT_EQ(info.h_stride, k.strides[2]);
        ASSERT_EQ(info.w_stride, k.strides[3]);
        const size_t eb = elem_bytes(k.prec);
        std::vector<uint8_t> want;
        // The expected buffer is packed: elements follow each other in walk order without the gaps
        // that strides leave in the lanes.
        for (auto [lane, off] : reference_addresses(k))
            want.insert(want.end(), lane_ptr(lane) + off, lane_ptr(lane) + off + eb);
        // The 16 extra bytes of 0xee are a guard that shows a gather writing past its last
        // element.
        std::vector<uint8_t> got(want.size() + 16, 0xee);
        gather_data_from_lmem(get_local_mem(0), &info, got.data(), k.channel_major);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want);
        for (size_t i = want.size(); i < got.size(); i++) EXPECT_EQ(got[i], 0xee) << i;
    }
}

TEST_F(TensorViewTest, ScatterWritesExactlyTheViewElements) {
    for (const WalkCase &k : kWalkCases) {
        SCOPED_TRACE(k.name);
        tensor_info info;
        tensor_info_generate(k.n, k.c, k.h, k.w, k.address, k.mode, k.strides, k.prec, &info);
        const size_t eb = elem_bytes(k.prec);
        auto addrs = reference_addresses(k);
        std::vector<uint8_t> in(addrs.size() * eb);
        for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 37 + 11);
        std::vector<uint8_t> want = snapshot();
        // Elements are applied in walk order, so where several share an address the last one
        // stays. With w stride 0, the first row of four INT8 elements writes one byte four times
        // and leaves in[3], which is 3 * 37 + 11 = 122. The scatter has to keep the same order to
        // match.
        for (size_t i = 0; i < addrs.size(); i++)
            memcpy(&want[(size_t)addrs[i].first * kLaneBytes + addrs[i].second], &in[i * eb], eb);
        // The mask is 0 but the use-mask flag is false, so every lane must still be written.
        scatter_data_to_lmem(get_local_mem(0), &info, in.data(), 0, false, k.channel_major);
        // Compares all 16 MiB, which also catches a write outside the view. EXPECT_TRUE avoids
        // printing both vectors on a mismatch.
        EXPECT_TRUE(snapshot() == want);
        // Cases share the input pattern and some share addresses, so bytes left by an earlier case
        // could hide a write that never happened.
        fill_pattern();
    }
}

// Rows of every short width (1 to 48 bytes) a few elements apart, as
// interleaving layers give them: gathers and scatters move exactly the
// rows' bytes.
TEST_F(TensorViewTest, ShortRowsOfEveryWidth) {
    for (int prec : {INT8, FP16, FP32})
        for (int w = 1; w <= 48 / (int)elem_bytes(prec); w++) {
            // Leaves a gap of 3 elements after each row and packs the blocks tightly behind the 5
            // rows without overlap. For w = 4 the h stride is 7, the c stride 36 and the n stride
            // 108.
            const int32_t hs = w + 3, cs = 5 * hs + 1;
            const WalkCase k = {"short rows", 2, 3, 5, (uint32_t)w, laddr(62, 0x100), 3,
                                {3 * cs, cs, hs, 1}, prec, false};
            SCOPED_TRACE(std::to_string(prec) + " w " + std::to_string(w));
            tensor_info info;
            tensor_info_generate(k.n, k.c, k.h, k.w, k.address, k.mode, k.strides, k.prec, &info);
            const size_t eb = elem_bytes(k.prec);
            const auto addrs = reference_addresses(k);
            std::vector<uint8_t> want;
            // Read from the lanes as they stand now, which after the first round includes what
            // earlier scatters wrote; the memory is not refilled between widths.
            for (auto [lane, off] : addrs)
                want.insert(want.end(), lane_ptr(lane) + off, lane_ptr(lane) + off + eb);
            std::vector<uint8_t> got(want.size() + 16, 0xee);
            gather_data_from_lmem(get_local_mem(0), &info, got.data(), false);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want);
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + want.size(), got.end()),
                      std::vector<uint8_t>(16, 0xee));
            std::vector<uint8_t> in(addrs.size() * eb);
            for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 37 + 11);
            // The lanes the view takes (62, 63, 0) and lane 1, over the first
            // 0x2000 bytes, which hold the view.
            auto window = [] {
                // Copies 4 x 0x2000 bytes in the slot order 62, 63, 0, 1 instead of the whole
                // memory for each width. Lane 1 lies just after the last lane of the view and must
                // stay unchanged, which shows a write one lane too far.
                std::vector<uint8_t> v;
                for (uint32_t lane : {62u, 63u, 0u, 1u})
                    v.insert(v.end(), lane_ptr(lane), lane_ptr(lane) + 0x2000);
                return v;
            };
            std::vector<uint8_t> lanes = window();
            for (size_t i = 0; i < addrs.size(); i++) {
                // Turns a lane into its position in the window. The three channels from lane 62
                // only reach 62, 63 and 0, so the last branch stands for lane 0.
                const uint32_t slot = addrs[i].first == 62 ? 0 : addrs[i].first == 63 ? 1 : 2;
                // Keeps the memcpy below within its slot. An element past 0x2000 would land in the
                // next lane's part of the window and spoil the expected bytes.
                ASSERT_LT(addrs[i].second + (int64_t)eb, 0x2000);
                memcpy(&lanes[slot * 0x2000 + (size_t)addrs[i].second], &in[i * eb], eb);
            }
            scatter_data_to_lmem(get_local_mem(0), &info, in.data(), 0, false, false);
            EXPECT_TRUE(window() == lanes);
        }
}

TEST_F(TensorViewTest, ViewFromLane60WrapsToLane0OneChannelStrideIn) {
    // FP32 1x8x3x5 at lane 60, offset 0x40: channel 4 lives in lane 0 at
    // 0x40 + 16 x 4 bytes, channel 3 in lane 63 at 0x40.
    memcpy(lane_ptr(63) + 0x40, "\x11\x22\x33\x44", 4);
    memcpy(lane_ptr(0) + 0x40 + 64, "\x55\x66\x77\x88", 4);
    // Channel 7 is in lane (60 + 7) % 64 = 3, also one c stride of 64 bytes in. Its last element
    // is h 2, w 4, which is number 2 * 5 + 4 = 14 of the channel.
    memcpy(lane_ptr(3) + 0x40 + 64 + 4 * 14, "\x99\xaa\xbb\xcc", 4);
    std::vector<uint32_t> got(8 * 15);
    get_local_mem_tensor_data(got.data(), 0, 1, 8, 3, 5, laddr(60, 0x40), 0, nullptr, FP32, false);
    // Each channel takes 15 packed elements in the output, so channel c starts at c * 15. The
    // bytes 11 22 33 44 read back as 0x44332211 on a little-endian host.
    EXPECT_EQ(got[3 * 15], 0x44332211u);
    EXPECT_EQ(got[4 * 15], 0x88776655u);
    EXPECT_EQ(got[7 * 15 + 14], 0xccbbaa99u);
}

TEST_F(TensorViewTest, OneElementPerChannelRepeatsEachChannelValue) {
    // INT32 2x5x2x3, mode 2, from lane 62: channels 2..4 wrap to lanes 0..2,
    // one element (4 bytes) further in.
    const uint32_t base = 0x80;
    const int32_t vals[5] = {100, -101, 102, 103, -104};
    const uint32_t lanes[5] = {62, 63, 0, 1, 2};
    // The c stride is one INT32 element, added once for the channels that wrapped past lane 63.
    const uint32_t offs[5] = {base, base, base + 4, base + 4, base + 4};
    for (int i = 0; i < 5; i++) memcpy(lane_ptr(lanes[i]) + offs[i], &vals[i], 4);
    std::vector<int32_t> got(2 * 5 * 2 * 3);
    get_local_mem_tensor_data(got.data(), 0, 2, 5, 2, 3, laddr(62, base), 2, nullptr, INT32, false);
    // The n, h and w strides are all 0, so both batches and all six positions read the same
    // element: each of the five values appears 12 times.
    for (int ni = 0; ni < 2; ni++)
        for (int ci = 0; ci < 5; ci++)
            for (int j = 0; j < 6; j++) EXPECT_EQ(got[(ni * 5 + ci) * 6 + j], vals[ci]);
}

// A rows x 70 FP32 matrix in slices of 32 columns from lane 2: slice s in
// lane 2 + s, row r at r x 32 elements, column j of the slice at j.
TEST_F(TensorViewTest, MatrixGatherYieldsRowsTimes70Elements) {
    for (bool channel_major : {false, true}) {
        SCOPED_TRACE(channel_major);
        const uint32_t rows = 3, cols = 70, base = 0x200;
        tensor_info info;
        matrix_slices r = matrix_tensor_info_generate(rows, cols, 32, laddr(2, base), FP32, &info);
        ASSERT_EQ(r.full_slices, 2);
        ASSERT_EQ(r.last_w, 6);
        std::vector<uint32_t> want;
        if (!channel_major) {
            // In the default order the slices of a row are joined again, so each row comes out as
            // 70 consecutive columns. Column 66, for example, is column 2 of the slice in lane 4.
            for (uint32_t row = 0; row < rows; row++)
                for (uint32_t col = 0; col < cols; col++) {
                    uint32_t v;
                    memcpy(&v, lane_ptr(2 + col / 32) + base + 4 * (row * 32 + col % 32), 4);
                    want.push_back(v);
                }
        } else {
            // Channel-major order finishes all rows of one slice before the next: 3 x 32 elements,
            // again 3 x 32, then 3 x 6 from the last slice.
            for (uint32_t s = 0; s < 3; s++)
                for (uint32_t row = 0; row < rows; row++)
                    for (uint32_t j = 0; j < (s == 2 ? 6u : 32u); j++) {
                        uint32_t v;
                        memcpy(&v, lane_ptr(2 + s) + base + 4 * (row * 32 + j), 4);
                        want.push_back(v);
                    }
        }
        ASSERT_EQ(want.size(), rows * cols);
        // The count uses the short last slice: 3 x 70 = 210 elements, not the 3 x 3 x 32 = 288
        // that the extents alone would give.
        EXPECT_EQ(qk::view_element_count(&info), rows * cols);
        std::vector<uint32_t> got(rows * cols + 4, 0xeeeeeeee);
        gather_data_from_lmem(get_local_mem(0), &info, got.data(), channel_major);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + rows * cols), want);
        for (int i = 0; i < 4; i++) EXPECT_EQ(got[rows * cols + i], 0xeeeeeeeeu);
    }
}

TEST_F(TensorViewTest, MaskedScatterSkipsLanesAndStepsOverTheirElements) {
    // FP32 1x4x2x2 at lane 0, offset 0x100, mask without lane 0 and lane 2.
    std::vector<uint32_t> in(16);
    for (uint32_t i = 0; i < 16; i++) in[i] = 0x1000 + i;
    std::vector<uint8_t> before = snapshot();
    // Bit L of the mask stands for lane L, so clearing the values 1 and 4 leaves out lanes 0 and
    // 2.
    set_local_mem_tensor_data(in.data(), 0, 1, 4, 2, 2, laddr(0, 0x100), 0, nullptr, FP32,
                              ~0ull & ~1ull & ~4ull, true, false);
    // Compares the whole lane, not just the view's 16 bytes, so that any write into a masked lane
    // shows.
    for (uint32_t lane : {0u, 2u})
        EXPECT_EQ(memcmp(lane_ptr(lane), &before[(size_t)lane * kLaneBytes], kLaneBytes), 0);
    for (uint32_t lane : {1u, 3u})
        for (uint32_t i = 0; i < 4; i++) {
            uint32_t v;
            memcpy(&v, lane_ptr(lane) + 0x100 + 4 * i, 4);
            // The view starts at lane 0, so lane and channel are the same number and each channel
            // owns four input elements. Lane 3 must get elements 12 to 15 although lane 2 was
            // skipped; an input pointer that stood still for masked lanes would give it 4 to 7.
            EXPECT_EQ(v, 0x1000 + lane * 4 + i) << lane << " " << i;
        }

    // Without the use-mask flag the mask is ignored.
    set_local_mem_tensor_data(in.data(), 0, 1, 4, 2, 2, laddr(0, 0x100), 0, nullptr, FP32, 0, false,
                              false);
    for (uint32_t lane = 0; lane < 4; lane++) {
        uint32_t v;
        memcpy(&v, lane_ptr(lane) + 0x100, 4);
        EXPECT_EQ(v, 0x1000 + lane * 4);
    }
}

TEST_F(TensorViewTest, MaskedMatrixScatterStepsOverLastWidthPerRow) {
    // 2 x 70 FP32 from lane 0, slices of 32: lane 2 holds the 6-column slice.
    // With lane 2 masked, row 1 still starts at input element 70.
    tensor_info info;
    matrix_tensor_info_generate(2, 70, 32, laddr(0, 0), FP32, &info);
    std::vector<uint32_t> in(140);
    for (uint32_t i = 0; i < 140; i++) in[i] = 0x5000 + i;
    std::vector<uint8_t> before = snapshot();
    scatter_data_to_lmem(get_local_mem(0), &info, in.data(), ~4ull, true, false);
    EXPECT_EQ(memcmp(lane_ptr(2), &before[2 * (size_t)kLaneBytes], kLaneBytes), 0);
    for (uint32_t row = 0; row < 2; row++)
        for (uint32_t col = 0; col < 64; col++) {
            uint32_t v;
            memcpy(&v, lane_ptr(col / 32) + 4 * (row * 32 + col % 32), 4);
            // The input has 70 elements per row even though lanes 0 and 1 take only 64 of them.
            // Stepping over a full slice of 32 instead of 6 for the masked lane would start row 1
            // at element 96.
            EXPECT_EQ(v, in[row * 70 + col]) << row << " " << col;
        }
    // Past the last width nothing is written in an unmasked last slice either.
    scatter_data_to_lmem(get_local_mem(0), &info, in.data(), ~0ull, true, false);
    for (uint32_t row = 0; row < 2; row++)
        for (uint32_t j = 0; j < 32; j++) {
            uint32_t v, old;
            memcpy(&v, lane_ptr(2) + 4 * (row * 32 + j), 4);
            memcpy(&old, &before[2 * (size_t)kLaneBytes + 4 * (row * 32 + j)], 4);
            // Columns 6 to 31 of the last slice are padding that belongs to no matrix element, so
            // they must keep the bytes from before the first scatter.
            EXPECT_EQ(v, j < 6 ? in[row * 70 + 64 + j] : old) << row << " " << j;
        }
}

TEST_F(TensorViewTest, MaskedOutLaneIsNeitherWrittenNorChecked) {
    // One channel of this view lies past its lane; with its lane masked off
    // the scatter goes through.
    // From lane 1, channel 63 is the first of the second lane group, in lane 0.
    const int32_t strides[4] = {0, 0x20000, 1, 1};
    tensor_info info;
    // Channel 63 is at lane (1 + 63) % 64 = 0 in the second group, so the c stride moves it to
    // 0x30000 + 0x20000 = 0x50000, beyond the 0x40000 bytes of a lane. Channels 0 to 62 stay at
    // 0x30000 in lanes 1 to 63.
    tensor_info_generate(1, 64, 1, 4, laddr(1, 0x30000), 3, strides, INT8, &info);
    std::vector<uint8_t> in(64 * 4, 0x7b);
    std::vector<uint8_t> before = snapshot();
    // Only bit 0 is cleared. The bounds check has to come after the mask test, or this call would
    // be refused because of channel 63.
    scatter_data_to_lmem(get_local_mem(0), &info, in.data(), ~1ull, true, false);
    EXPECT_EQ(memcmp(lane_ptr(0), before.data(), kLaneBytes), 0);
    for (uint32_t lane = 1; lane < 64; lane++)
        for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(lane_ptr(lane)[0x30000 + i], 0x7b);
}

// A view with a zero extent has no element: its gather fills nothing and
// its scatter writes nothing, and neither looks at where its blocks would
// lie, however many (n, c) blocks its other extents span.
TEST_F(TensorViewTest, ViewsOfNoElementsMoveNothing) {
    // Each case zeroes a different extent. In the first two, n x c is over four billion blocks, so
    // a routine that walked the blocks before noticing the empty rows would hardly finish, and the
    // huge strides would put those blocks far outside their lanes.
    struct Case {
        uint32_t n, c, h, w;
        int32_t strides[4];
    } cases[] = {
        {65535, 65535, 4, 0, {0x7fffffff, 0x7fffffff, 0x7fffffff, 1}},
        {65535, 65535, 0, 65535, {-0x7fffffff, 0x7fffffff, 1, 1}},
        {0, 65535, 65535, 65535, {1, 1, 1, 1}},
        {65535, 0, 65535, 65535, {1, 1, 1, 1}},
    };
    const std::vector<uint8_t> before = snapshot();
    std::vector<uint8_t> buf(64, 0xee);
    for (const Case &k : cases)
        for (int prec : {INT8, FP16, FP32}) {
            SCOPED_TRACE(std::to_string(k.n) + "x" + std::to_string(k.c) + "x" +
                         std::to_string(k.h) + "x" + std::to_string(k.w) + " prec " +
                         std::to_string(prec));
            tensor_info info;
            tensor_info_generate(k.n, k.c, k.h, k.w, laddr(3, 0x100), 3, k.strides, prec, &info);
            gather_data_from_lmem(get_local_mem(0), &info, buf.data(), false);
            EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xee));
            // Uses the mask and the channel-major order here, while the gather above uses the
            // default order, so both walks are tried on empty views.
            scatter_data_to_lmem(get_local_mem(0), &info, buf.data(), ~0ull, true, true);
            EXPECT_TRUE(snapshot() == before);
        }
}

TEST_F(TensorViewRefusalTest, ElementsOutsideTheirLaneAreRefused) {
    local_mem *lm = &lm_;
    std::vector<uint8_t> buf(4096);
    // The first view has its second row at 0x3fff0 and ends 16 bytes past the lane. In the second,
    // channel 64 wraps to lane 0 at 0x3fff0 + 64. The negative strides end up below the lane's
    // first byte: the w stride of -1 from lane 9 would point at lane 8, inside the memory but in
    // the wrong lane. The huge h stride times two bytes does not fit a signed 32-bit offset, so
    // the arithmetic has to be wider.
    struct Case {
        const char *name;
        uint32_t n, c, h, w, address;
        int mode;
        int32_t strides[4];
        int prec;
    } cases[] = {
        {"past the lane end", 1, 1, 2, 8, laddr(5, 0x3ffd0), 0, {}, FP32},
        {"second lane group past the end", 1, 65, 1, 1, laddr(0, 0x3fff0), 0, {}, FP32},
        {"negative n stride", 2, 1, 1, 1, laddr(0, 0x10), 3, {-16, 0, 0, 1}, FP32},
        {"negative w stride", 1, 1, 1, 2, laddr(9, 0x0), 3, {0, 0, 0, -1}, INT8},
        {"huge h stride", 1, 1, 2, 1, laddr(0, 0x0), 3, {0, 0, 0x7fffffff, 1}, FP16},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        tensor_info info;
        // Building a view does not check its bounds; the refusal comes only when elements are
        // moved.
        tensor_info_generate(k.n, k.c, k.h, k.w, k.address, k.mode, k.strides, k.prec, &info);
        // Offsets below zero are expected to fail the same upper-bound condition as those past the
        // end, so no separate message exists for them.
        EXPECT_EXIT(QK_DEATH(gather_data_from_lmem(lm, &info, buf.data(), false)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "gather_data", "[0-9]+", "dst_offset < (1<<18)",
                                       "none."));
        EXPECT_EXIT(QK_DEATH(scatter_data_to_lmem(lm, &info, buf.data(), ~0ull, true, true)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "scatter_data", "[0-9]+", "src_offset < (1<<18)",
                                       "none."));
    }
    // The last element that still fits is taken.
    tensor_info info;
    // Four FP32 elements from 0x3fff0 end exactly at 0x40000, so the bound must refuse only what
    // goes past it. Nothing is expected to exit here, so the call runs in the test process itself.
    tensor_info_generate(1, 1, 1, 4, laddr(63, 0x3fff0), 0, nullptr, FP32, &info);
    memcpy(lm->mem_arr[63] + 0x3fff0, "0123456789abcdef", 16);
    qk::gather_data<uint32_t>((uint32_t *)buf.data(), lm, &info, false);
    EXPECT_EQ(memcmp(buf.data(), "0123456789abcdef", 16), 0);
}

TEST_F(TensorViewRefusalTest, MisalignedAddressesAreRefused) {
    local_mem *lm = &lm_;
    std::vector<uint8_t> buf(256);
    // The address 0x102 is a multiple of 2 but not of 4, so it would do for FP16 and is refused
    // for FP32. Lane bits never affect alignment, as a lane is 1 << 18 bytes.
    struct Case {
        int prec;
        uint32_t address;
    } cases[] = {{FP16, laddr(3, 0x101)}, {BFP16, laddr(0, 1)}, {FP32, laddr(1, 0x102)},
                 {INT32, laddr(1, 0x101)}};
    for (const Case &k : cases) {
        tensor_info info;
        tensor_info_generate(1, 2, 1, 4, k.address, 1, nullptr, k.prec, &info);
        // The gather and the scatter each check alignment themselves and word the condition
        // differently, so each has its own expected text.
        EXPECT_EXIT(QK_DEATH(gather_data_from_lmem(lm, &info, buf.data(), false)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "gather_data", "[0-9]+", "laddr % sizeof(T) == 0",
                                       "none."));
        EXPECT_EXIT(QK_DEATH(scatter_data_to_lmem(lm, &info, buf.data(), ~0ull, false, false)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "scatter_data", "[0-9]+",
                                       "info->address % sizeof(T) == 0", "none."));
    }
    // One-byte elements take any address.
    tensor_info info;
    // In compact mode each channel is 4 bytes at the same offset in consecutive lanes, so lanes 3
    // and 4 join up to eight bytes in the output.
    tensor_info_generate(1, 2, 1, 4, laddr(3, 0x101), 1, nullptr, INT8, &info);
    memcpy(lm->mem_arr[3] + 0x101, "abcd", 4);
    memcpy(lm->mem_arr[4] + 0x101, "efgh", 4);
    qk::gather_data<uint8_t>(buf.data(), lm, &info, false);
    EXPECT_EQ(memcmp(buf.data(), "abcdefgh", 8), 0);
}

TEST_F(TensorViewRefusalTest, ModeThreeWithoutStridesIsRefusedByTheTensorRoutines) {
    std::vector<uint8_t> buf(64);
    // No node has been started in this fixture, so the expected message also shows that the view
    // is built, and refused, before any lane is read.
    EXPECT_EXIT(QK_DEATH(get_local_mem_tensor_data(buf.data(), 0, 1, 1, 1, 4, 0, 3, nullptr, INT8,
                                                   false)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "tensor_info_generate", "[0-9]+", "stride != __null",
                                   "none."));
}

// ---- data dump ----------------------------------------------------------------

// Runs the test body in a fresh working directory.
class DumpDir {
public:
    DumpDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/qk_dump_XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_ = std::filesystem::current_path();
        // Dump files are opened by bare names, so they land in the working directory. That
        // directory belongs to the whole process, which is why the old one is saved first and
        // restored later.
        std::filesystem::current_path(dir_);
    }
    ~DumpDir() {
        // Leaves the directory before deleting it, so that the process is not left in a working
        // directory that no longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        // A directory iterator gives no fixed order; sorting lets tests compare against a plain
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path dir_, old_;
};

// The name is relative, so a dump can be read only while its DumpDir lives. A missing file gives
// an empty vector, which then fails the comparison with the expected bytes.
std::vector<uint8_t> read_file(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(TensorViewTest, DumpFileNames) {
    // The name carries the index, the four extents and the type name. Codes 6 and 7 have no type
    // name, so nothing stands between the last x and .dat.
    struct Case {
        int k;
        uint32_t n, c, h, w;
        int prec;
        const char *want;
    } cases[] = {
        {0, 1, 1, 1, 64, INT8, "input0-1x1x1x64xINT8.dat"},
        {1, 1, 64, 1, 1, INT8, "input1-1x64x1x1xINT8.dat"},
        {0, 1, 64, 4, 4, FP16, "input0-1x64x4x4xFP16.dat"},
        {12, 2, 3, 4, 5, FP32, "input12-2x3x4x5xFP32.dat"},
        {3, 1, 2, 3, 4, INT16, "input3-1x2x3x4xINT16.dat"},
        {4, 1, 2, 3, 4, INT32, "input4-1x2x3x4xINT32.dat"},
        {5, 1, 2, 3, 4, BFP16, "input5-1x2x3x4xBFP16.dat"},
        {6, 1, 2, 3, 4, 6, "input6-1x2x3x4x.dat"},
        {7, 1, 2, 3, 4, 7, "input7-1x2x3x4x.dat"},
    };
    for (const Case &k : cases) {
        tensor_info info = {};
        info.n = k.n, info.c = k.c, info.h = k.h, info.w = k.w, info.prec = k.prec;
        EXPECT_EQ(qk::bdc_dump_file_name(k.k, &info), k.want);
    }
}

TEST_F(TensorViewTest, DumpWritesTheGatheredBytes) {
    DumpDir dir;
    // 2 x FP16 1x64x4x4: 2048 bytes each.
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    tensor_info info;
    tensor_info_generate(1, 64, 4, 4, 0, 0, nullptr, FP16, &info);
    qk::write_bdc_dump(0, &info, data.data());
    // The caller passes the start of the second operand; the writer takes its length from the
    // view, 1024 elements of two bytes.
    qk::write_bdc_dump(1, &info, data.data() + 2048);
    EXPECT_EQ(read_file("input0-1x64x4x4xFP16.dat"),
              std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    EXPECT_EQ(read_file("input1-1x64x4x4xFP16.dat"),
              std::vector<uint8_t>(data.begin() + 2048, data.end()));

    // A matrix with a partial last slice writes only the gathered elements:
    // 3 x 70 FP32 is 840 bytes, not 3 x 3 x 32 x 4.
    matrix_tensor_info_generate(3, 70, 32, 0, FP32, &info);
    qk::write_bdc_dump(2, &info, data.data());
    // The name shows the extents of the view, 3 slices of width 32, although the file holds only 3
    // x 70 elements of four bytes.
    EXPECT_EQ(read_file("input2-3x3x1x32xFP32.dat"),
              std::vector<uint8_t>(data.begin(), data.begin() + 840));

    // The 4-bit code writes one byte per element.
    tensor_info_generate(1, 2, 1, 8, 0, 1, nullptr, 6, &info);
    qk::write_bdc_dump(3, &info, data.data());
    EXPECT_EQ(read_file("input3-1x2x1x8x.dat").size(), 16u);

    // A file that cannot be opened is skipped.
    ASSERT_TRUE(std::filesystem::create_directory("input4-1x2x1x8x.dat"));
    qk::write_bdc_dump(4, &info, data.data());
    EXPECT_TRUE(std::filesystem::is_directory("input4-1x2x1x8x.dat"));
}

// A gather outside a chosen BD command writes no file.
TEST_F(TensorViewTest, GatherOutsideADumpedCommandWritesNothing) {
    DumpDir dir;
    std::vector<uint8_t> buf(64);
    get_local_mem_tensor_data(buf.data(), 0, 1, 1, 1, 64, laddr(0, 0), 0, nullptr, INT8, false);
    EXPECT_TRUE(dir.files().empty());
}

// DUMP_BDCID_DATA chooses BD id 12 when the node starts; SYS commands read
// their lane mask through a gather, which the dump then writes.
class DumpSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before cmodel_init, because the choice is made as the node
        // starts. It is removed right after, so that nodes started by later tests do not dump.
        setenv("DUMP_BDCID_DATA", "12", 1);
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        unsetenv("DUMP_BDCID_DATA");
        fill_pattern();
    }
    void TearDown() override { cmodel_deinit(0); }

    static void run_sys(uint32_t bd_id, uint32_t op, uint32_t address) {
        uint32_t w[32] = {};
        set_reg_id_val(w, BD_CMD_ID, bd_id);
        set_reg_id_val(w, BD_FUNC_F, BD_SYS);
        set_reg_id_val(w, BD_EU_TYPE, op);
        set_reg_id_val(w, SYS_OPERAND_L32, address);
        cmodel_call_atomic(0, w, ENGINE_BD);
        // The command runs on the node's engine, so the call may return before it is done. The id
        // reaches bd_id once the command has finished, and only then may the test look at the
        // files.
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) == bd_id; });
    }
};

TEST_F(DumpSwitchTest, ChosenCommandsWriteNumberedFiles) {
    DumpDir dir;
    // Code 3: one 64-byte row of lane 5 at 0x400. Code 4: byte 0x800 of
    // every lane.
    std::vector<uint8_t> row(lane_ptr(5) + 0x400, lane_ptr(5) + 0x440);
    std::vector<uint8_t> col;
    for (uint32_t lane = 0; lane < 64; lane++) col.push_back(lane_ptr(lane)[0x800]);

    run_sys(12, 3, laddr(5, 0x400));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"input0-1x1x1x64xINT8.dat"});
    EXPECT_EQ(read_file("input0-1x1x1x64xINT8.dat"), row);

    // Ids 13 and 14 do the same kind of gather as id 12 but are not the chosen id, so the file
    // count must stay at one.
    run_sys(13, 3, laddr(5, 0x400));
    run_sys(14, 4, laddr(0, 0x800));
    EXPECT_EQ(dir.files().size(), 1u);

    // Starts the command ids over so that id 12 can be issued a second time after id 14.
    reset_all_engine_cmd_id(0);
    run_sys(12, 4, laddr(0, 0x800));
    // The file number goes on to 1 across the id reset, so the second dump does not replace the
    // first.
    EXPECT_EQ(dir.files(),
              (std::vector<std::string>{"input0-1x1x1x64xINT8.dat", "input1-1x64x1x1xINT8.dat"}));
    EXPECT_EQ(read_file("input1-1x64x1x1xINT8.dat"), col);
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_tensor_view_test
