// The convolution operations of the kernel interface: the command each one
// sends (read from the recorder with the model switched off), the checks
// under the assertion switch, the encoder's limits behind them, and the
// refused requantising entry points.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "conv_fields.h"
#include "kernel/bdc_ops_test_util.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_bdc_conv.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_conv_test {

namespace {

using namespace qk_bdc_ops_test;

using ConvOps = BdcOpsTest;

TEST_F(ConvOps, OutputSizeFromTheWindow) {
    // h 10, stride 2, pads 1 and 1, kernel 3: (10 + 2 - 3) / 2 + 1 = 5.
    const dim4 shape = {1, 1, 10, 10};
    const dim2 s2 = {2, 2};
    auto cmd = command_of([&] {
        tpu_bdc_fp_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &k3, &kPad1, &s2, &kOne,
                          DT_FP32, DT_FP32, false, false);
    });
    EXPECT_EQ(field(cmd, CONV_OUTPUT_H), 5u);
    EXPECT_EQ(field(cmd, CONV_OUTPUT_W), 5u);
    EXPECT_EQ(field(cmd, CONV_KERNEL_ROTATE), 0u);
    // Transposed: h 4, one inserted row, pads 1 and 1, kernel 3: (3 x 2 + 1 + 2 - 3) + 1 = 7,
    // stride 1, kernel rotated.
    const dim4 shape4 = {1, 1, 4, 4};
    const dim2 ins = {1, 1};
    cmd = command_of([&] {
        tpu_bdc_fp_conv2d_for_deconv2d(0x8000, 0, 0x4000, 0, &shape4, nullptr, 1, &k3, &ins,
                                       &kPad1, &kOne, DT_FP32, DT_FP32, false, false);
    });
    EXPECT_EQ(field(cmd, CONV_OUTPUT_H), 7u);
    EXPECT_EQ(field(cmd, CONV_STRIDE_H), 1u);
    EXPECT_EQ(field(cmd, CONV_STRIDE_W), 1u);
    EXPECT_EQ(field(cmd, CONV_INS_H), 1u);
    EXPECT_EQ(field(cmd, CONV_KERNEL_ROTATE), 1u);
}

TEST_F(ConvOps, OperandsFlagsAndConstants) {
    const dim4 shape = {2, 3, 4, 4}, stride = {100, 64, 8, 1};
    struct Case {
        const char *name;
        std::function<void()> op;
        std::vector<std::pair<uint32_t, uint32_t>> want;  // field, value
    } cases[] = {
        {"float, no bias: bias constant 0, pad constant 0",
         [&] {
             tpu_bdc_fp_conv2d(0x8000, 0, 0x4000, 0x6000, &shape, &stride, 5, &k3, &kPad1, &kOne,
                               &kOne, DT_FP32, DT_BFP16, false, true);
         },
         {{BD_EU_TYPE, 0}, {CONV_BIAS_IS_CONST, 1}, {CONV_BIAS_ADDR, 0},
          {CONV_PAD_INS_IS_CONST, 1}, {CONV_PAD_INS_ADDR, 0}, {CONV_INS_CONST_VAL, 0},
          {CONV_INPUT_PREC, BFP16}, {CONV_OUTPUT_PREC, FP32}, {CONV_RESULT_ADD, 1},
          {CONV_INPUT_SHORT_STR, 3}, {CONV_INPUT_NSTR, 100}, {CONV_INPUT_CSTR, 0},
          {CONV_INPUT_HSTR, 8}, {CONV_INPUT_WSTR, 1}, {WIN_PAD_MODE, 0}, {CONV_KERNEL_IS_CONST, 0}}},
        {"float constant kernel",
         [&] {
             tpu_bdc_fp_conv2d_kernel_const(0x8000, 0, 0x6000, sc(0x3f800000), &shape, nullptr, 5,
                                            &k3, &kPad1, &kOne, &kOne, DT_FP32, DT_FP32, true,
                                            false);
         },
         {{CONV_KERNEL_IS_CONST, 1}, {CONV_WEIGHT_ADDR, 0x3f800000}, {CONV_BIAS_IS_CONST, 0},
          {CONV_BIAS_ADDR, 0x6000}, {CONV_INPUT_SHORT_STR, 0}}},
        {"symmetric without bias, relu",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0x6000, &shape, nullptr, 5, &k3,
                                           &kPad1, &kOne, &kOne, DT_UINT8, DT_INT8, DT_UINT8,
                                           DT_FP32, 7, false, true);
         },
         {{BD_EU_TYPE, 2}, {CONV_BIAS_IS_CONST, 1}, {CONV_BIAS_ADDR, 0}, {CONV_RSHIFT_NUM, 7},
          {CONV_INPUT_SIGN, 1}, {CONV_WEIGHT_SIGN, 0}, {CONV_BIAS_SIGN, 1},
          {CONV_PAD_INS_IS_CONST, 1}, {CONV_OUTPUT_PREC, INT8}, {CONV_INPUT_PREC, INT8}}},
        {"symmetric transposed with bias",
         [&] {
             const dim2 ins = {2, 1};
             tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(0x8000, 0, 0x4000, 0x6000, &shape, nullptr,
                                                        5, &k3, &ins, &kPad1, &kOne, DT_INT16,
                                                        DT_INT8, DT_INT8, DT_INT16, 0, true,
                                                        false);
         },
         {{BD_EU_TYPE, 1}, {CONV_BIAS_IS_CONST, 0}, {CONV_BIAS_ADDR, 0x6000}, {CONV_INS_H, 2},
          {CONV_INS_W, 1}, {CONV_KERNEL_ROTATE, 1}, {CONV_OUTPUT_PREC, INT16}}},
        {"asymmetric constants: pad value, insert 0",
         [&] {
             tpu_bdc_int8_asym_quant_conv2d(0x8000, 0, 0x4000, sc(0x1ff), sc(0x80), &shape,
                                            nullptr, 5, &k3, &kPad1, &kOne, &kOne, DT_INT32,
                                            DT_UINT8, DT_INT8, DT_UINT8, true);
         },
         {{BD_EU_TYPE, 0}, {CONV_KZP_IS_CONST, 1}, {CONV_KZP_ADDR, 0x1ff},
          {CONV_PAD_INS_IS_CONST, 1}, {CONV_PAD_INS_ADDR, 0x80}, {CONV_INS_CONST_VAL, 0},
          {CONV_INPUT_SIGN, 0}, {CONV_WEIGHT_SIGN, 1}, {CONV_KZP_SIGN, 0}, {CONV_RESULT_ADD, 1},
          {CONV_OUTPUT_PREC, INT32}}},
        {"asymmetric transposed sends the insert value",
         [&] {
             const dim2 ins = {1, 1};
             tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(
                 0x8000, 0, 0x4000, sc(3), sc(4), sc(5), &shape, nullptr, 5, &k3, &ins, &kPad1,
                 &kOne, DT_INT16, DT_INT8, DT_INT8, DT_INT8, false);
         },
         {{CONV_PAD_INS_ADDR, 4}, {CONV_INS_CONST_VAL, 5}, {CONV_KZP_ADDR, 3},
          {CONV_KERNEL_ROTATE, 1}, {CONV_STRIDE_H, 1}}},
        {"asymmetric constant kernel",
         [&] {
             tpu_bdc_int8_asym_quant_conv2d_kernel_const(0x8000, 0, sc(0xfe), sc(0), sc(9), &shape,
                                                         nullptr, 5, &k3, &kPad1, &kOne, &kOne,
                                                         DT_INT16, DT_INT8, DT_INT8, DT_INT8, false);
         },
         {{CONV_KERNEL_IS_CONST, 1}, {CONV_WEIGHT_ADDR, 0xfe}, {CONV_PAD_INS_ADDR, 9}}},
        {"asymmetric per channel: the two tensors",
         [&] {
             tpu_bdc_int8_asym_pc_quant_conv2d(0x8000, 0, 0x4000, 0x7000, 0x2000, &shape, nullptr,
                                               5, &k3, &kPad1, &kOne, &kOne, DT_INT32, DT_UINT8,
                                               DT_UINT8, DT_UINT8, false);
         },
         {{CONV_KZP_IS_CONST, 0}, {CONV_KZP_ADDR, 0x7000}, {CONV_PAD_INS_IS_CONST, 0},
          {CONV_PAD_INS_ADDR, 0x2000}, {CONV_INS_CONST_VAL, 0}}},
        {"asymmetric per channel transposed",
         [&] {
             tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
                 0x8000, 0, 0x4000, 0x7000, 0x2000, &shape, nullptr, 5, &k2, &kOne, &kNoPad,
                 &kOne, DT_INT16, DT_INT8, DT_INT8, DT_INT8, false);
         },
         {{CONV_KZP_ADDR, 0x7000}, {CONV_PAD_INS_ADDR, 0x2000}, {CONV_KERNEL_ROTATE, 1},
          {CONV_INS_H, 1}, {CONV_INS_W, 1}}},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> cmd = command_of(c.op);
        EXPECT_EQ(field(cmd, BD_FUNC_F), (uint32_t)BD_CONV) << c.name;
        for (const auto &[id, v] : c.want)
            EXPECT_EQ(field(cmd, id), v) << c.name << ", field at bit " << reg_id_offset(id);
    }
}

TEST_F(ConvOps, ConstantZeroPointTestsItsLowByte) {
    // kzp 3 passes with a signed output; kzp 0x100 has a zero low byte.
    const dim4 shape = {1, 1, 2, 2};
    auto asym = [&](uint32_t kzp, data_type_t out) {
        tpu_bdc_int8_asym_quant_conv2d(0x8000, 0, 0x4000, sc(kzp), sc(0), &shape, nullptr, 1,
                                       &kOne, &kNoPad, &kOne, &kOne, out, DT_UINT8, DT_UINT8,
                                       DT_UINT8, false);
        tpu_poll();
    };
    asym(3, DT_INT16);
    asym(0, DT_UINT16);
    EXPECT_EXIT(QK_DEATH(asym(0, DT_INT16)), ::testing::ExitedWithCode(233),
                request_re("tpu_bdc_int8_asym_quant_conv2d",
                           "tpu_is_data_type_unsigned_int(output_dtype)"));
    EXPECT_EXIT(QK_DEATH(asym(0x100, DT_INT16)), ::testing::ExitedWithCode(233),
                request_re("tpu_bdc_int8_asym_quant_conv2d",
                           "tpu_is_data_type_unsigned_int(output_dtype)"));
}

TEST_F(ConvOps, FloatAccumulationNeedsAnFp32Output) {
    const dim4 shape = {1, 2, 3, 3};
    tpu_bdc_fp_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 2, &kOne, &kNoPad, &kOne, &kOne,
                      DT_FP32, DT_FP16, false, true);
    tpu_poll();
    EXPECT_EXIT(QK_DEATH(tpu_bdc_fp_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 2, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_FP16, DT_FP16, false, true)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd",
                                   "atomic_conv_gen_cmd", "[0-9]+",
                                   "!result_add || output_prec == FP32", "none."));
}

TEST_F(ConvOps, StrideSixteenPassesTheChecksAndStopsInTheEncoder) {
    const dim4 shape = {1, 1, 40, 40};
    const dim2 s16 = {16, 1};
    EXPECT_EXIT(QK_DEATH(tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1,
                                                       &kOne, &kNoPad, &s16, &kOne, DT_INT8,
                                                       DT_INT8, DT_INT8, DT_INT16, 0, false,
                                                       false)),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd",
                                   "atomic_conv_quant_sym_gen_cmd", "[0-9]+",
                                   "stride_h > 0 && stride_h < 16", "none."));
}

TEST_F(ConvOps, TypeChecksUnderTheSwitch) {
    const dim4 shape = {1, 1, 2, 2};
    const char *pair =
        "(input_prec == FP16 && (output_prec == FP32 || output_prec == FP16)) || (input_prec == "
        "BFP16 && (output_prec == FP32 || output_prec == BFP16)) || (input_prec == FP32 && "
        "output_prec == FP32)";
    struct Case {
        const char *name;
        const char *func;
        const char *line;
        const char *expr;
        std::function<void()> op;
        // The encoder's refusal when the switch is off, or null when it
        // accepts the command.
        const char *encoder = nullptr;
        const char *encoder_expr = nullptr;
    } cases[] = {
        {"float output int8", "tpu_bdc_fp_conv2d", "[0-9]+", "tpu_is_data_type_fp(output_dtype)",
         [&] {
             tpu_bdc_fp_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne, &kNoPad, &kOne,
                               &kOne, DT_INT8, DT_FP32, false, false);
         },
         "atomic_conv_gen_cmd", pair},
        {"float input int16", "tpu_bdc_fp_conv2d_kernel_const", "5474",
         "tpu_is_data_type_fp(input_dtype)",
         [&] {
             tpu_bdc_fp_conv2d_kernel_const(0x8000, 0, 0, sc(0), &shape, nullptr, 1, &kOne,
                                            &kNoPad, &kOne, &kOne, DT_FP32, DT_INT16, false,
                                            false);
         },
         "atomic_conv_gen_cmd", pair},
        {"float bf16 to fp16", "tpu_bdc_fp_conv2d_for_deconv2d", "5363",
         "output_dtype == input_dtype || output_dtype == DT_FP32",
         [&] {
             tpu_bdc_fp_conv2d_for_deconv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne,
                                            &kOne, &kNoPad, &kOne, DT_FP16, DT_BFP16, false,
                                            false);
         },
         "atomic_conv_gen_cmd", pair},
        {"symmetric int32 output", "tpu_bdc_int8_sym_quant_conv2d", "5849",
         "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_INT32, DT_INT8, DT_INT8,
                                           DT_INT16, 0, false, false);
         },
         "atomic_conv_quant_sym_gen_cmd", "output_prec == INT8 || output_prec == INT16"},
        {"symmetric relu signed", "tpu_bdc_int8_sym_quant_conv2d", "5851",
         "!((output_dtype) & 0x1)",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_INT8, DT_INT8, DT_INT8,
                                           DT_INT16, 0, false, true);
         }},
        {"symmetric sign without bias", "tpu_bdc_int8_sym_quant_conv2d", "5859",
         "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1))",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_INT8, DT_UINT8, DT_UINT8,
                                           DT_INT16, 0, false, false);
         }},
        {"symmetric sign with bias", "tpu_bdc_int8_sym_quant_conv2d", "5856",
         "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1) | "
         "((bias_dtype) & 0x1))",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0x6000, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_UINT8, DT_UINT8, DT_UINT8,
                                           DT_INT16, 0, true, false);
         }},
        {"symmetric int16 input", "tpu_bdc_int8_sym_quant_conv2d", "5861",
         "((input_dtype) >> 1) == INT8",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_INT8, DT_INT16, DT_INT8,
                                           DT_INT16, 0, false, false);
         }},
        {"symmetric int8 bias", "tpu_bdc_int8_sym_quant_conv2d", "5864",
         "((bias_dtype) >> 1) == INT16",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0x6000, &shape, nullptr, 1, &kOne,
                                           &kNoPad, &kOne, &kOne, DT_INT8, DT_INT8, DT_INT8,
                                           DT_INT8, 0, true, false);
         }},
        {"transposed symmetric weight int16", "tpu_bdc_int8_sym_quant_conv2d_for_deconv2d",
         "[0-9]+", "((weight_dtype) >> 1) == INT8",
         [&] {
             tpu_bdc_int8_sym_quant_conv2d_for_deconv2d(0x8000, 0, 0x4000, 0, &shape, nullptr, 1,
                                                        &kOne, &kOne, &kNoPad, &kOne, DT_INT8,
                                                        DT_INT8, DT_INT16, DT_INT16, 0, false,
                                                        false);
         }},
        {"asymmetric int8 output", "tpu_bdc_int8_asym_quant_conv2d_kernel_const", "[0-9]+",
         "((output_dtype) >> 1) == INT32 || ((output_dtype) >> 1) == INT16",
         [&] {
             tpu_bdc_int8_asym_quant_conv2d_kernel_const(0x8000, 0, sc(1), sc(0), sc(0), &shape,
                                                         nullptr, 1, &kOne, &kNoPad, &kOne,
                                                         &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT8,
                                                         false);
         },
         "atomic_conv_quant_asym_gen_cmd", "output_prec == INT32 || output_prec == INT16"},
        {"asymmetric kzp int16", "tpu_bdc_int8_asym_quant_conv2d_for_deconv2d", "[0-9]+",
         "((kzp_dtype) >> 1) == INT8",
         [&] {
             tpu_bdc_int8_asym_quant_conv2d_for_deconv2d(0x8000, 0, 0x4000, sc(0), sc(0), sc(0),
                                                         &shape, nullptr, 1, &kOne, &kOne,
                                                         &kNoPad, &kOne, DT_INT32, DT_INT8,
                                                         DT_INT8, DT_INT16, false);
         }},
        {"per-channel unsigned output", "tpu_bdc_int8_asym_pc_quant_conv2d", "[0-9]+",
         "tpu_is_data_type_signed_int(output_dtype)",
         [&] {
             tpu_bdc_int8_asym_pc_quant_conv2d(0x8000, 0, 0x4000, 0x7000, 0x2000, &shape, nullptr,
                                               1, &kOne, &kNoPad, &kOne, &kOne, DT_UINT32,
                                               DT_INT8, DT_INT8, DT_INT8, false);
         }},
        {"per-channel transposed unsigned output",
         "tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d", "[0-9]+",
         "tpu_is_data_type_signed_int(output_dtype)",
         [&] {
             tpu_bdc_int8_asym_pc_quant_conv2d_for_deconv2d(
                 0x8000, 0, 0x4000, 0x7000, 0x2000, &shape, nullptr, 1, &kOne, &kOne, &kNoPad,
                 &kOne, DT_UINT16, DT_INT8, DT_INT8, DT_INT8, false);
         }},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(QK_DEATH(c.op()), ::testing::ExitedWithCode(233),
                    request_re(c.func, c.expr, c.line))
            << c.name;
        // With the switch off the operation encodes what it is given; the
        // encoder's own limits still hold.
        if (c.encoder) {
            EXPECT_EXIT(QK_DEATH({
                            forbid_atomic_cmodel_assert();
                            c.op();
                        }),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd",
                                           c.encoder, "[0-9]+", c.encoder_expr, "none."))
                << c.name;
            continue;
        }
        forbid_atomic_cmodel_assert();
        const std::vector<uint32_t> cmd = command_of(c.op);
        allow_atomic_cmodel_assert();
        EXPECT_EQ(field(cmd, BD_FUNC_F), (uint32_t)BD_CONV) << c.name;
    }
}

TEST_F(ConvOps, SymmetricWithoutBiasLeavesTheBiasTypeUnchecked) {
    const dim4 shape = {1, 1, 2, 2};
    const std::vector<uint32_t> cmd = command_of([&] {
        tpu_bdc_int8_sym_quant_conv2d(0x8000, 0, 0x4000, 0x6000, &shape, nullptr, 1, &kOne,
                                      &kNoPad, &kOne, &kOne, DT_INT8, DT_INT8, DT_INT8, DT_FP32,
                                      0, false, false);
    });
    EXPECT_EQ(field(cmd, CONV_BIAS_ADDR), 0u);
    EXPECT_EQ(field(cmd, CONV_BIAS_IS_CONST), 1u);
}

TEST_F(ConvOps, RequantisingEntryPointsAreRefused) {
    struct Case {
        const char *name;
        const char *line;
        void (*op)(...);
    } cases[] = {
        {"tpu_bdc_conv2d_requant_pc", "11968", tpu_bdc_conv2d_requant_pc},
        {"tpu_bdc_conv2d_requant_C", "11995", tpu_bdc_conv2d_requant_C},
        {"tpu_bdc_conv2d_requant_pc_asym_pc", "[0-9]+", tpu_bdc_conv2d_requant_pc_asym_pc},
        {"tpu_bdc_conv2d_requant_C_asym_pc", "[0-9]+", tpu_bdc_conv2d_requant_C_asym_pc},
        {"tpu_bdc_conv2d_requant_C_asym_C", "[0-9]+", tpu_bdc_conv2d_requant_C_asym_C},
        {"tpu_bdc_conv2d_requant_pc_asym_C", "[0-9]+", tpu_bdc_conv2d_requant_pc_asym_C},
        {"tpu_bdc_depthwise2d_requant_pc_asym_C", "[0-9]+", tpu_bdc_depthwise2d_requant_pc_asym_C},
        {"tpu_bdc_depthwise2d_requant_C_sym_C", "[0-9]+", tpu_bdc_depthwise2d_requant_C_sym_C},
    };
    for (int on = 0; on < 2; on++) {
        for (const Case &c : cases) {
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            c.op(0, 1, 2);
                        }),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re(kZelk, c.name, c.line, "0",
                                           std::string(c.name) + " is not supported on QET9K"))
                << c.name << " switch " << on;
        }
    }
}

}  // namespace

}  // namespace kernel_tpu_bdc_conv_test
