// The tensor-engine operation frame and the element-wise, integer and
// compare operations: command words captured from the recorder with the
// model off, results computed by the model, and the gated checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "atomic_fused_cmp_gen_cmd.h"
#include "atomic_fused_linear_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_frame_test {

namespace {

constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";
constexpr const char *kCmpEnc = "qet9k/firmware_base/src/atomic/atomic_fused_cmp_gen_cmd";
constexpr const char *kLinEnc = "qet9k/firmware_base/src/atomic/atomic_fused_linear_gen_cmd";

uint64_t bits_of(const std::vector<uint32_t> &w, int offset, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; i++)
        v |= (uint64_t)(w[(offset + i) / 32] >> ((offset + i) % 32) & 1) << i;
    return v;
}

// The words of every command the call issues, with the model off.
std::vector<uint32_t> words_of(const std::function<void()> &call) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.bd_group[0] = 8;  // eight commands of this group came before
    rec.node = {8, 0x1234, 0, 0};
    const cmd_id_node start = {8, 0x1234, 0, 0};
    tpu_set_id_node(&start);
    call();
    std::vector<uint32_t> out = rec.bd_words;
    tpu_initialize();  // the captured commands never ran
    return out;
}

// "[ERR] path:line: func: Assertion "expr" failed." then the stack.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelk) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.");
}

const dim4 kShape = {1, 2, 3, 4};

// Every test runs on an initialised node.
// Model on: values computed by the operations.
class BdcOps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        tpu_poll();
        cmodel_deinit(0);
    }
    template <typename T>
    void put(uint32_t off, const std::vector<T> &v) {
        memcpy(get_local_memaddr_by_node(0, 0) + off, v.data(), v.size() * sizeof(T));
    }
    template <typename T>
    std::vector<T> get(uint32_t off, size_t n) {
        tpu_poll();
        std::vector<T> v(n);
        memcpy(v.data(), get_local_memaddr_by_node(0, 0) + off, n * sizeof(T));
        return v;
    }
};


TEST_F(BdcOps, CommutingOperationCarriesTheStrideOnItsFirstOperand) {
    const dim4 s1 = {100, 50, 8, 2};
    // fp_add with only src1's stride: A is src1 (mode 3), B src0 (mode 0).
    std::vector<uint32_t> w = words_of(
        [&] { tpu_bdc_fp_add(0x1000, 0x2000, 0x3000, &kShape, nullptr, nullptr, &s1, DT_FP32); });
    ASSERT_EQ(w.size(), 32u);
    EXPECT_EQ(bits_of(w, 45, 5), (uint64_t)AR_ADD);
    EXPECT_EQ(bits_of(w, 608, 32), 0x3000u);  // A
    EXPECT_EQ(bits_of(w, 640, 32), 0x2000u);  // B
    EXPECT_EQ(bits_of(w, 90, 3), 3u);
    EXPECT_EQ(bits_of(w, 93, 3), 0u);
    EXPECT_EQ(bits_of(w, 800, 18), 2u);       // A's w stride
    // fp_sub keeps src0 - src1.
    w = words_of(
        [&] { tpu_bdc_fp_sub(0x1000, 0x2000, 0x3000, &kShape, nullptr, nullptr, &s1, DT_FP32); });
    EXPECT_EQ(bits_of(w, 608, 32), 0x2000u);
    EXPECT_EQ(bits_of(w, 640, 32), 0x3000u);
    EXPECT_EQ(bits_of(w, 90, 3), 0u);
    EXPECT_EQ(bits_of(w, 93, 3), 3u);
    // int_pcs_add exchanges sources with their types; the shift stays C.
    w = words_of([&] {
        tpu_bdc_int_pcs_add(0x1000, 0x2000, 0x3000, 0x3f000, &kShape, nullptr, nullptr, &s1,
                            DT_INT16, DT_UINT8, DT_INT16, RM_HALF_TO_EVEN, false);
    });
    EXPECT_EQ(bits_of(w, 608, 32), 0x3000u);
    EXPECT_EQ(bits_of(w, 640, 32), 0x2000u);
    EXPECT_EQ(bits_of(w, 672, 32), 0x3f000u);
    EXPECT_EQ(bits_of(w, 75, 3), (uint64_t)INT16);  // A precision: src1's type
    EXPECT_EQ(bits_of(w, 78, 3), (uint64_t)INT8);   // B precision: src0's type
    EXPECT_EQ(bits_of(w, 69, 1), 1u);               // A signed
    EXPECT_EQ(bits_of(w, 70, 1), 0u);               // B unsigned
    EXPECT_EQ(bits_of(w, 86, 1), 0u);               // C is a tensor
}

TEST_F(BdcOps, IntegerCodesAndOperandCounts) {
    std::vector<uint32_t> w = words_of([&] {
        tpu_bdc_int_add(0x1000, 0x2000, 0x3000, &kShape, nullptr, nullptr, nullptr, DT_INT8,
                        DT_INT8, DT_INT8, 0, RM_HALF_TO_EVEN, true);
    });
    EXPECT_EQ(bits_of(w, 45, 5), 15u);
    EXPECT_EQ(bits_of(w, 51, 2), 2u);
    w = words_of([&] {
        scalar_t c;
        c.s32 = 3;
        tpu_bdc_int_mul_C(0x1000, 0x2000, c, &kShape, nullptr, nullptr, DT_INT16, DT_INT8, DT_INT8,
                          2, RM_HALF_TO_EVEN, false);
    });
    EXPECT_EQ(bits_of(w, 45, 5), 0u);
    EXPECT_EQ(bits_of(w, 51, 2), 3u);
    EXPECT_EQ(bits_of(w, 672, 32), 2u);  // the shift as C
    EXPECT_EQ(bits_of(w, 86, 1), 1u);
    // A composite comparison: less, then XOR with the true value in place.
    w = words_of([&] {
        scalar_t t;
        t.u32 = 1;
        tpu_bdc_greater_equal(0x1000, 0x2000, 0x3000, t, &kShape, nullptr, nullptr, nullptr,
                              DT_UINT8, DT_FP32);
    });
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(bits_of(w, 45, 5), (uint64_t)AR_SL);
    EXPECT_EQ(bits_of(w, 1024 + 45, 5), (uint64_t)AR_XOR);
    // fp_bias on BFP16 sends 1.0 as 0x3f80 with LIN_MAC.
    w = words_of([&] { tpu_bdc_fp_bias(0x1000, 0x2000, 0x3000, &kShape, DT_BFP16); });
    EXPECT_EQ(bits_of(w, 41, 4), (uint64_t)BD_LIN);
    EXPECT_EQ(bits_of(w, 45, 5), (uint64_t)LIN_MAC);
    EXPECT_EQ(bits_of(w, 640, 32), 0x3f80u);
    EXPECT_EQ(bits_of(w, 85, 1), 1u);
    EXPECT_EQ(bits_of(w, 672, 32), 0x3000u);
}

TEST_F(BdcOps, SwitchOffIssuesWhatTheChecksWouldRefuse) {
    forbid_atomic_cmodel_assert();
    const std::vector<uint32_t> w = words_of(
        [&] { tpu_bdc_fp_add(0x1000, 0x2000, 0x3000, &kShape, nullptr, nullptr, nullptr, DT_INT8); });
    allow_atomic_cmodel_assert();
    EXPECT_EQ(w.size(), 32u);
}

TEST_F(BdcOps, GatedChecksPrintTheOperationAndExit233) {
    struct Case {
        const char *func, *expr;
        std::function<void()> call;
    } cases[] = {
        {"tpu_bdc_int_sub", "((dst_dtype) & 0x1)",
         [] {
             tpu_bdc_int_sub(0, 0x1000, 0x2000, &kShape, nullptr, nullptr, nullptr, DT_UINT8,
                             DT_UINT8, DT_UINT8, 0, RM_HALF_TO_EVEN, false);
         }},
        {"tpu_bdc_arithmetic_shift_C", "C <= 32 && C >= -32",
         [] {
             tpu_bdc_arithmetic_shift_C(0, 0x1000, 33, &kShape, nullptr, nullptr, DT_INT8, DT_INT8,
                                        RM_HALF_TO_EVEN);
         }},
        {"tpu_bdc_arithmetic_shift_C", "C <= 32 && C >= -32",
         [] {
             tpu_bdc_arithmetic_shift_C(0, 0x1000, -33, &kShape, nullptr, nullptr, DT_INT8,
                                        DT_INT8, RM_HALF_TO_EVEN);
         }},
        {"tpu_bdc_cast", "tpu_data_type_size(dst_dtype) <= tpu_data_type_size(src_dtype)",
         [] {
             tpu_bdc_cast(0x1000, 0x1000, &kShape, nullptr, nullptr, DT_FP32, DT_INT16,
                          RM_HALF_TO_EVEN);
         }},
        {"tpu_bdc_fp_add", "tpu_is_data_type_fp(dtype)",
         [] { tpu_bdc_fp_add(0, 0x1000, 0x2000, &kShape, nullptr, nullptr, nullptr, DT_INT8); }},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233), request_re(c.func, c.expr))
            << c.func;
}

TEST_F(BdcOps, ShiftOfPlusMinus32IsAccepted) {
    for (signed char s : {(signed char)32, (signed char)-32}) {
        const std::vector<uint32_t> w = words_of([&] {
            tpu_bdc_arithmetic_shift_C(0, 0x1000, s, &kShape, nullptr, nullptr, DT_INT8, DT_INT8,
                                       RM_HALF_TO_EVEN);
        });
        EXPECT_EQ(bits_of(w, 640, 32), (uint32_t)(uint8_t)s);
    }
}

TEST_F(BdcOps, RefusalsInTheFamilyOrder) {
    cmd_id_node node{};
    struct Case {
        const char *path, *func, *expr;
        std::function<void()> call;
    } cases[] = {
        {kCmpEnc, "atomic_fused_cmp_gen_cmd", "AB_type_size == CD_type_size",
         [&] {
             atomic_fused_cmp_gen_cmd(0, 64, 128, 192, 256, 320, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                                      INT8, INT32, 22, &node);
         }},
        {kCmpEnc, "atomic_fused_cmp_gen_cmd", "AB_type_size == CD_type_size",
         [&] {
             atomic_fused_cmp_gen_cmd(0, 64, 128, 192, 256, 320, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                                      FP16, FP32, 24, &node);
         }},
        {kCmpEnc, "atomic_fused_cmp_gen_cmd", "tensorA_addr % A_align_num == 0",
         [&] {
             atomic_fused_cmp_gen_cmd(2, 64, 128, 192, 256, 320, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                                      INT16, INT16, 23, &node);
         }},
        {kCmpEnc, "atomic_fused_cmp_gen_cmd", "((op) <= 26) && ((op) >= 22)",
         [&] {
             atomic_fused_cmp_gen_cmd(0, 64, 128, 192, 256, 320, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                                      INT16, INT16, 21, &node);
         }},
        {kLinEnc, "atomic_fused_linear_gen_cmd", "prec == FP32 || prec == FP16 || prec == BFP16",
         [&] { atomic_fused_linear_gen_cmd(0, 0, 0, 64, 1, 1, 1, 1, 1, 1, INT8, LIN_MAC, &node); }},
        {kLinEnc, "atomic_fused_linear_gen_cmd",
         "op == LIN_MAC || op == LIN_ADD_SQR || op == LIN_SUB_SQR",
         [&] { atomic_fused_linear_gen_cmd(0, 0, 0, 64, 1, 1, 1, 1, 1, 1, FP32, 2, &node); }},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(c.path, c.func, "[0-9]+", c.expr, "none."))
            << c.expr;
    EXPECT_EXIT(QK_DEATH(atomic_fused_linear_gen_cmd(0, 0, 0, 64, 1, 1, 1, 1, 1, 1, 7, LIN_MAC,
                                                     &node)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/../spec/include/base_def", "get_eu_num",
                                   "70", "0", "ERROR PREC=7!"));
}

TEST_F(BdcOps, AcceptedForms) {
    // 23 with INT8 A, B and INT32 C, D; an INT16 A of kind 3 at a 2-byte address.
    std::vector<uint32_t> w = words_of([] {
        cmd_id_node *node = qk::bdc_cmd_node();
        atomic_fused_cmp_gen_cmd(0, 64, 128, 192, 256, 0x1234, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                                 INT8, INT32, 23, node);
        atomic_fused_cmp_gen_cmd(2, 64, 128, 192, 256, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 3, 0, INT16,
                                 INT16, 23, node);
    });
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(bits_of(w, 41, 4), (uint64_t)BD_CMP);
    EXPECT_EQ(bits_of(w, 960, 32), 0x1234u);  // R1 written even for 23
    EXPECT_EQ(bits_of(w, 81, 3), (uint64_t)INT32);
    EXPECT_EQ(bits_of(w, 1024 + 90, 3), 3u);
}

TEST_F(BdcOps, RoundingXorAbsCastAndCompare) {
    const dim4 s = {1, 1, 1, 4};
    put<float>(0x0, {-1.5f, 2.5f, -0.5f, 0.0f});
    tpu_bdc_fp_floor(0x100, 0x0, &s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_ceil(0x200, 0x0, &s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_round(0x300, 0x0, &s, nullptr, nullptr, DT_FP32, RM_HALF_TO_EVEN);
    EXPECT_EQ(get<float>(0x100, 4), (std::vector<float>{-2.0f, 2.0f, -1.0f, 0.0f}));
    EXPECT_EQ(get<float>(0x200, 4), (std::vector<float>{-1.0f, 3.0f, -0.0f, 0.0f}));
    EXPECT_EQ(get<float>(0x300, 4), (std::vector<float>{-2.0f, 2.0f, -0.0f, 0.0f}));
    // XOR of FP32 with the sign bit flips the sign.
    put<uint32_t>(0x400, {0x80000000u, 0, 0x80000000u, 0});
    tpu_bdc_xor(0x500, 0x0, 0x400, &s, nullptr, nullptr, nullptr, DT_FP32);
    EXPECT_EQ(get<float>(0x500, 4), (std::vector<float>{1.5f, 2.5f, 0.5f, 0.0f}));
    // abs: UINT8 unchanged, INT8 absolute values.
    put<uint8_t>(0x600, {0x80, 0xff, 3, 0});
    tpu_bdc_abs(0x640, 0x600, &s, nullptr, nullptr, DT_UINT8);
    tpu_bdc_abs(0x680, 0x600, &s, nullptr, nullptr, DT_INT8);
    EXPECT_EQ(get<uint8_t>(0x640, 4), (std::vector<uint8_t>{0x80, 0xff, 3, 0}));
    EXPECT_EQ(get<uint8_t>(0x680, 4), (std::vector<uint8_t>{0x80, 1, 3, 0}));
    // greater_equal and a UINT8 mask from an FP32 comparison.
    put<float>(0x700, {-1.5f, 3.0f, -0.5f, -1.0f});
    scalar_t one;
    one.u32 = 1;
    tpu_bdc_greater_equal(0x800, 0x0, 0x700, one, &s, nullptr, nullptr, nullptr, DT_UINT8,
                          DT_FP32);
    EXPECT_EQ(get<uint8_t>(0x800, 4), (std::vector<uint8_t>{1, 0, 1, 1}));
    scalar_t zero;
    zero.u32 = 0;
    tpu_bdc_not_equal(0x840, 0x0, 0x700, zero, &s, nullptr, nullptr, nullptr, DT_UINT8, DT_FP32);
    EXPECT_EQ(get<uint8_t>(0x840, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // Cast FP32 to BFP16 converts; equal types copy with a mode above 4 when
    // the switch is off.
    tpu_bdc_cast(0x900, 0x0, &s, nullptr, nullptr, DT_BFP16, DT_FP32, RM_HALF_TO_EVEN);
    EXPECT_EQ(get<uint16_t>(0x900, 4), (std::vector<uint16_t>{0xbfc0, 0x4020, 0xbf00, 0}));
    forbid_atomic_cmodel_assert();
    tpu_bdc_cast(0xa00, 0x0, &s, nullptr, nullptr, DT_FP32, DT_FP32, (round_mode_t)6);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(get<float>(0xa00, 4), (std::vector<float>{-1.5f, 2.5f, -0.5f, 0.0f}));
    // (src - C)^2 with C equal to every element is zero.
    put<float>(0xb00, {7.0f, 7.0f, 7.0f, 7.0f});
    scalar_t seven;
    seven.f32 = 7.0f;
    tpu_bdc_fp_sub_C_sqr(0xc00, 0xb00, seven, &s, DT_FP32);
    EXPECT_EQ(get<float>(0xc00, 4), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST_F(BdcOps, Int8MacAddsTheSignedProduct) {
    const dim4 s = {1, 1, 1, 4};
    put<uint8_t>(0x0, {200, 3, 255, 0});
    put<int8_t>(0x40, {-2, 5, -1, 7});
    put<int16_t>(0x80, {1000, -10, 0, 4});
    tpu_bdc_int8_mac(0x80, 0x0, 0x40, &s, nullptr, nullptr, nullptr, DT_UINT8, DT_INT8, 0, 0,
                     RM_HALF_TO_EVEN);
    EXPECT_EQ(get<int16_t>(0x80, 4), (std::vector<int16_t>{600, 5, -255, 4}));
}

TEST_F(BdcOps, OverflowGuardWaitsOnlyOutsideSections) {
    const dim4 s = {1, 1, 1, 4};
    cmd_id_node node = {522500, 0, 0, 0};
    tpu_set_id_node(&node);
    tpu_bdc_fp_add(0x100, 0x0, 0x0, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_get_id_node(&node);
    EXPECT_EQ(node.bd_cmd_id, 0u);
    EXPECT_EQ(node.gdma_cmd_id, 0u);
    tpu_disable_check_id_node();
    node = {522500, 0, 0, 0};
    tpu_set_id_node(&node);
    tpu_bdc_fp_add(0x100, 0x0, 0x0, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_get_id_node(&node);
    EXPECT_EQ(node.bd_cmd_id, 522501u);
    tpu_enable_check_id_node();
    tpu_poll();
    tpu_initialize();
}

}  // namespace

}  // namespace kernel_tpu_bdc_frame_test
