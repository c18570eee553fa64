// The commands of the element-wise layers over one tensor, recorded with the
// model off: the flat row steps, the parallel sections and the order of
// issue inside them (from the command-profile text), the addresses of the
// loads and stores, and the refusals made before anything is issued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "flat_row_tiling.h"
#include "float_trunc_util.h"
#include "nodechip_active.h"
#include "nodechip_active_global.h"
#include "nodechip_cast.h"
#include "nodechip_constant_fill.h"
#include "nodechip_relu_parallel.h"
#include "command_order_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_global_layer_flat_layers_commands_test {

namespace {

// The two operands lie 16 MiB apart, so the longest one here, 300000 FP32 values or 1200000 bytes,
// cannot reach from kIn into kOut.
constexpr uint64_t kIn = 0x100000000ull, kOut = 0x101000000ull;

// ---- the tiling ------------------------------------------------------------------------

struct step_ref {
    // Counted in elements from the start of the tensor, not in bytes; the command tests multiply
    // it by the element size.
    int64_t pos;
    uint32_t rows, cols;
    // A tile left as {} has n = 0, which expect_steps takes to mean that the tile is not checked.
    dim4 tile;
};

// Asks for the steps by index from 0 to t.steps - 1. A tiling without steps gives an empty list.
std::vector<step_ref> steps_of(const flat_tiling_t &t) {
    std::vector<step_ref> out;
    for (int i = 0; i < t.steps; i++) {
        flat_step_t s;
        flat_tiling_step(&t, i, &s);
        out.push_back({s.pos, s.rows, s.cols, s.tile});
    }
    return out;
}

// Compares a tiling with the expected steps and also checks, independently of the table, that the
// steps join up without gaps or overlaps and add up to the count.
void expect_steps(const flat_tiling_t &t, const std::vector<step_ref> &want, const char *name) {
    const std::vector<step_ref> got = steps_of(t);
    // The sizes must agree before want is indexed below. A failure here leaves this helper but not
    // the calling test.
    ASSERT_EQ(got.size(), want.size()) << name;
    int64_t covered = 0;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(std::string(name) + " step " + std::to_string(i));
        EXPECT_EQ(got[i].pos, want[i].pos);
        EXPECT_EQ(got[i].rows, want[i].rows);
        EXPECT_EQ(got[i].cols, want[i].cols);
        EXPECT_EQ(got[i].pos, covered);  // every element once, in order
        covered += (int64_t)got[i].rows * got[i].cols;
        if (want[i].tile.n) {
            EXPECT_EQ(got[i].tile.n, want[i].tile.n);
            EXPECT_EQ(got[i].tile.c, want[i].tile.c);
            EXPECT_EQ(got[i].tile.h, want[i].tile.h);
            EXPECT_EQ(got[i].tile.w, want[i].tile.w);
        }
    }
    // The last step must end at the count itself, even where its tile has room for more values.
    EXPECT_EQ(covered, t.count) << name;
}

TEST(FlatRowTiling, StepsOfTheGeneralRule) {
    constexpr int B = 0x4000;
    struct tiling_case {
        const char *name;
        int64_t count, R;
        data_type_t width;
        int F, S;
        int w;
        std::vector<step_ref> steps;
    };
    // 100000 values split as 4 x 16384 = 65536, 2 x 16384 = 32768 and a rest of 1696. A full row
    // is 64 channels of 256; the rest keeps w = 256 and takes 1696 / 256, rounded up to 7
    // channels. A short tensor gets a narrower tile instead: 100 values are 50 channels of 2.
    const tiling_case cases[] = {
        {"activation 100000", 100000, 16384, DT_FP32, B, 4, 256,
         {{0, 4, 16384, {4, 64, 1, 256}}, {65536, 2, 16384, {2, 64, 1, 256}},
          {98304, 1, 1696, {1, 7, 1, 256}}}},
        {"activation 100", 100, 16384, DT_FP32, B, 4, 2, {{0, 1, 100, {1, 50, 1, 2}}}},
        {"activation 16385", 16385, 16384, DT_FP32, B, 4, 256,
         {{0, 1, 16384, {}}, {16384, 1, 1, {1, 1, 1, 256}}}},
        {"activation 1", 1, 16384, DT_FP32, B, 4, 2, {{0, 1, 1, {1, 1, 1, 2}}}},
        {"two rows make two steps", 32768, 16384, DT_FP32, B, 4, 256,
         {{0, 1, 16384, {}}, {16384, 1, 16384, {}}}},
        {"cast int8 to fp32 100000", 100000, 32768, DT_INT8, 4 * B, 4, 512,
         {{0, 2, 32768, {2, 64, 1, 512}}, {65536, 1, 32768, {}}, {98304, 1, 1696, {}}}},
        {"nothing", 0, 16384, DT_FP32, B, 4, 0, {}},
    };
    for (const tiling_case &c : cases) {
        flat_tiling_t t;
        flat_tiling_init(&t, c.count, c.R, c.width, c.F, c.S);
        // With no elements there are no steps, so w has no expected value.
        if (c.count) {
            EXPECT_EQ(t.w, c.w) << c.name;
        }
        expect_steps(t, c.steps, c.name);
    }
}

TEST(FlatRowTiling, SingleRowForms) {
    flat_tiling_t t;
    // The clip form stops a step at 65535 values although its tile of 64 x 1024 holds 65536. The
    // remaining 4465 values need 5 channels of 1024.
    flat_tiling_init_clip(&t, 70000, DT_FP32);
    expect_steps(t, {{0, 1, 65535, {1, 64, 1, 1024}}, {65535, 1, 4465, {1, 5, 1, 1024}}},
                 "clip 70000");
    flat_tiling_init_clip(&t, 3, DT_FP32);
    expect_steps(t, {{0, 1, 3, {1, 2, 1, 2}}}, "clip 3");
    flat_tiling_init_round(&t, 1000, DT_FP32);
    expect_steps(t, {{0, 1, 1000, {1, 32, 1, 32}}}, "round 1000");
    flat_tiling_init_round(&t, 100000, DT_FP32);
    // 1008 is the largest multiple of 16 whose 64 channels stay within 65535: 64 x 1008 = 64512,
    // while 64 x 1024 = 65536. The steps therefore end on a full tile, unlike those of the clip
    // form.
    EXPECT_EQ(t.w, 1008);
    expect_steps(t, {{0, 1, 64512, {1, 64, 1, 1008}}, {64512, 1, 35488, {1, 36, 1, 1008}}},
                 "round 100000");
    flat_tiling_init_round(&t, 100000, DT_FP16);
    // FP16 comes out at a multiple of 32 instead: 992 x 64 = 63488, and the next multiple, 1024,
    // would again give 65536.
    EXPECT_EQ(t.w, 32 * 31);
}

TEST(FlatRowTiling, TypesWithoutLanesTileNothing) {
    forbid_atomic_cmodel_assert();  // the type queries answer 0 instead of failing
    flat_tiling_t t;
    flat_tiling_init(&t, 1000, 16384, DT_INT4, 0x4000, 1);
    EXPECT_EQ(t.steps, 0);
    // The type is a valid one here; it is the last argument of 0 that leaves no steps.
    flat_tiling_init(&t, 1000, 32768, DT_FP32, 0x10000, 0);
    EXPECT_EQ(t.steps, 0);
    flat_tiling_init_clip(&t, 1000, DT_UINT4);
    EXPECT_EQ(t.steps, 0);
    flat_tiling_init_round(&t, 1000, DT_INT4);
    EXPECT_EQ(t.steps, 0);
    // This test has no fixture to restore the switch, so it must turn it back on itself for the
    // tests that follow in the process.
    allow_atomic_cmodel_assert();
}

TEST(FlatRowTiling, ElementCount) {
    const int s[8] = {2, 3, 4, 5, 6, 7, 8, 9};
    // No dimensions, or a negative number of them, give the empty product 1, a scalar.
    EXPECT_EQ(flat_element_count(s, 0), 1);
    EXPECT_EQ(flat_element_count(s, -3), 1);
    EXPECT_EQ(flat_element_count(s, 3), 24);
    EXPECT_EQ(flat_element_count(s, 8), 362880);
    // A zero or negative extent makes the whole count 0, so callers see an empty tensor and never
    // a negative count.
    const int zero[3] = {5, 0, 7}, negative[2] = {-1, 4};
    EXPECT_EQ(flat_element_count(zero, 3), 0);
    EXPECT_EQ(flat_element_count(negative, 2), 0);
    // The product is 2^80, far beyond 64 bits.
    const int huge[8] = {65536, 65536, 65536, 65536, 65536, 1, 1, 1};
    EXPECT_EQ(flat_element_count(huge, 8), 0);  // past INT64_MAX: nothing to do
    const int big[2] = {0x40000000, 4};
    // 2^30 x 4 = 2^32 no longer fits 32 bits, so the product has to be formed in 64 bits.
    EXPECT_EQ(flat_element_count(big, 2), 0x100000000ll);
}

// A plain C++ cast of a NaN or an out-of-range float is undefined, so these helpers must settle
// such values first. Finite values in range truncate toward zero, and those outside take the
// nearest end of the target range.
TEST(FloatTruncation, SaturatesAndTakesNanAsZero) {
    const float nan = __builtin_nanf(""), inf = __builtin_inff();
    struct trunc_case {
        float f;
        int32_t s32;
        uint32_t u32;
        int64_t s64;
        uint64_t u64;
    };
    // The large values separate the four limits: 3e9 is above INT32_MAX but below UINT32_MAX, 1e19
    // is above INT64_MAX but below UINT64_MAX, and 1e20 exceeds them all.
    const trunc_case cases[] = {
        {2.9f, 2, 2, 2, 2},
        {-2.9f, -2, 0, -2, 0},
        {-0.5f, 0, 0, 0, 0},
        {nan, 0, 0, 0, 0},
        {inf, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
        {-inf, INT32_MIN, 0, INT64_MIN, 0},
        {3e9f, INT32_MAX, 3000000000u, 3000000000ll, 3000000000ull},
        {-3e9f, INT32_MIN, 0, -3000000000ll, 0},
        {1e19f, INT32_MAX, UINT32_MAX, INT64_MAX, 9999999980506447872ull},  // 1e19f exactly
        {1e20f, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
    };
    for (const trunc_case &c : cases) {
        EXPECT_EQ(qk::trunc_to_s32(c.f), c.s32) << c.f;
        EXPECT_EQ(qk::trunc_to_u32(c.f), c.u32) << c.f;
        EXPECT_EQ(qk::trunc_to_s64(c.f), c.s64) << c.f;
        EXPECT_EQ(qk::trunc_to_u64(c.f), c.u64) << c.f;
    }
}

// ---- recorded commands -----------------------------------------------------------------

using qk_test::record;
using qk_test::recorded;

class FlatLayerCommands : public ::testing::Test {
protected:
    // Room for the operands at kIn and kOut: layers check their operands
    // against the memory even when commands are only recorded.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 25), 0); }
    // The switch is restored here as well, so a test that ends early after turning it off does not
    // affect the next one.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

// In the order string each bracket pair is one parallel section, with L for a load, B for a
// tensor-engine operation and S for a store. Each step passes through three successive sections,
// so n steps take n + 2. In the middle section of three steps, the first step stores while the
// third loads and the second computes.
TEST_F(FlatLayerCommands, ActivationStepsAndSections) {
    const int shape[1] = {100000};
    recorded r = record([&] { nodechip_active(kIn, kOut, shape, 1, DT_FP32, ACTIVE_ABSVAL, nullptr); });
    // Three steps, five sections: store, load, compute in each.
    EXPECT_EQ(r.order, "[L][LB][SLB][SB][S]");
    // These are the tiling positions 0, 65536 and 98304 times the 4 bytes of an FP32 value.
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 65536 * 4, kIn + 98304 * 4}));
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 65536 * 4, kOut + 98304 * 4}));

    const int small[1] = {100};
    r = record([&] { nodechip_active(kIn, kOut, small, 1, DT_FP32, ACTIVE_ABSVAL, nullptr); });
    EXPECT_EQ(r.order, "[L][B][S]");
    // One value more than a row of 16384 adds a second step, and with it a fourth section.
    const int two[1] = {16385};
    r = record([&] { nodechip_active(kIn, kOut, two, 1, DT_FP32, ACTIVE_ABSVAL, nullptr); });
    EXPECT_EQ(r.order, "[L][LB][SB][S]");
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 16384 * 4}));
}

TEST_F(FlatLayerCommands, ActivationThatIssuesNothing) {
    const int empty[3] = {4, 0, 5}, one[1] = {8};
    // The assertion switch is still on here, so an empty tensor is a normal early return and not a
    // refusal.
    EXPECT_EQ(record([&] { nodechip_active(kIn, kOut, empty, 3, DT_FP32, ACTIVE_ABSVAL, nullptr); }).order, "");
    // Unsupported codes and a missing coefficient array, with the switch off.
    for (int code : {2, 35, -1}) {
        forbid_atomic_cmodel_assert();
        EXPECT_EQ(record([&] { nodechip_active(kIn, kOut, one, 1, DT_FP32, code, nullptr); }).order, "")
            << code;
    }
    // The switch is still off from the loop above, which lets the missing coefficient array end in
    // a return without commands.
    EXPECT_EQ(record([&] { nodechip_active(kIn, kOut, one, 1, DT_FP32, ACTIVE_HSIGMOID, nullptr); }).order, "");
    allow_atomic_cmodel_assert();
}

TEST_F(FlatLayerCommands, CastSteps) {
    const int shape[1] = {100000};
    const recorded r = record([&] {
        nodechip_cast(kIn, kOut, shape, 1, DT_INT8, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
    });
    EXPECT_EQ(r.order, "[L][LB][SLB][SB][S]");
    // Loads address the input by its size, stores the output by its own.
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 65536, kIn + 98304}));
    // Both sides use the same element positions: position 65536 is byte 65536 of the INT8 input
    // but byte 262144 of the FP32 output.
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 65536 * 4, kOut + 98304 * 4}));
}

TEST_F(FlatLayerCommands, ReluSlicesAndLines) {
    testing::internal::CaptureStdout();
    // 300000 splits into 64 x 256 x 16 = 262144, then 64 x 36 x 16 = 36864 from the 37856 left,
    // then 62 x 1 x 16 = 992.
    const recorded r = record([&] { nodechip_relu_parallel(kIn, kOut, 1, 1, 1, 300000, 6.0f, DT_FP32); });
    const std::string out = testing::internal::GetCapturedStdout();
    // Two tensor-engine operations (relu and the limit) per slice.
    EXPECT_EQ(r.order, "[L][LBB][SLBB][SBB][S]");
    EXPECT_EQ(r.load_src, (std::vector<uint64_t>{kIn, kIn + 262144 * 4, kIn + 299008 * 4}));
    // The output has the same type as the input, so its offsets match those of the loads.
    EXPECT_EQ(r.store_dst, (std::vector<uint64_t>{kOut, kOut + 262144 * 4, kOut + 299008 * 4}));
    for (const char *line :
         {"[DBG] max_n=4 max_c=64 max_h=256 max_w=16\n",
          "[DBG] length split: total=300000, processed=0,\n              N=1, C=64, H=256, W=16, slice=262144\n",
          "[DBG] length split: total=300000, processed=262144,\n              N=1, C=64, H=36, W=16, slice=36864\n",
          "[DBG] length split: total=300000, processed=299008,\n              N=1, C=62, H=1, W=16, slice=992\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // An empty tensor prints the split lines and issues nothing.
    testing::internal::CaptureStdout();
    // The second extent is 0, which makes the element count 0.
    EXPECT_EQ(record([&] { nodechip_relu_parallel(kIn, kOut, 2, 0, 3, 4, 0.0f, DT_FP32); }).order, "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[DBG] max_n="), std::string::npos);
}

TEST_F(FlatLayerCommands, ConstantFillIsOneCommand) {
    const int shape[6] = {2, 3, 4, 5, 6, 7};
    // All six dimensions, 5040 values, go out as one DMA command without a tensor-engine
    // operation.
    const recorded r = record([&] { nodechip_constant_fill(kOut, shape, 6, 0x12345678u, DT_FP32); });
    EXPECT_EQ(r.order, "S");  // a fill into global memory
    EXPECT_EQ(r.gdma_count, 1u);
}

// ---- refusals ----------------------------------------------------------------------------

TEST(FlatLayerDeathTest, ConstantFillRefusals) {
    // These tests have no fixture: each child process opens the model itself and ends inside the
    // refused call, so nothing has to be closed here.
    const std::string path = "firmware_core/src/global_layer/nodechip_constant_fill";
    // The five extents multiply to 2^32, above the limit of 0x7fffffff, while the first three
    // alone multiply to 1.
    const int shape[5] = {1, 1, 1, 65536, 65536};
    EXPECT_EXIT(QK_DEATH({
                    cmodel_init(0, 1ull << 20);
                    nodechip_constant_fill(kOut, shape, 5, 0, DT_FP32);
                }),
                testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_constant_fill", "[0-9]+", "prod <= 0x7fffffff")
                    .substr(1));
    // The same call with the switch off is still refused, but with exit code 255 and the other
    // message form.
    EXPECT_EXIT(QK_DEATH({
                    cmodel_init(0, 1ull << 20);
                    forbid_atomic_cmodel_assert();
                    nodechip_constant_fill(kOut, shape, 5, 0, DT_FP32);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(path, "nodechip_constant_fill", "[0-9]+", "prod <= 0x7fffffff",
                                   "none.")
                    .substr(1));
    // Passing 3 dimensions leaves the large extents out, so the size check holds and the 2-byte
    // FP16 type is what gets refused.
    EXPECT_EXIT(QK_DEATH({
                    cmodel_init(0, 1ull << 20);
                    nodechip_constant_fill(kOut, shape, 3, 0, DT_FP16);
                }),
                testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_constant_fill", "[0-9]+",
                                    "tpu_data_type_size(filled_dtype) == 4")
                    .substr(1));
}

}  // namespace

}  // namespace firmware_core_global_layer_flat_layers_commands_test
