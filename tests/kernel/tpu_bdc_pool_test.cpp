// The window operations of the kernel interface: the command each one sends
// (read from the recorder with the model switched off), the checks under the
// assertion switch and the encoder's limits behind them; then commands run on
// the model through the operations and tpu_poll, against plain loops: the
// int8 average's half-up shift, int8 max of signed and unsigned bytes with a
// constant pad, six images of two batch items, a masked-off lane, and the
// dispatch's refusal of an unknown sub-type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "atomic_models.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "pool_fields.h"
#include "kernel/bdc_ops_test_util.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_bdc_pool.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_pool_test {

namespace {

using namespace qk_bdc_ops_test;

// Source path of the encoders without an extension; assert_re matches it in the message of an
// encoder's own assertion, so it must follow the file if the encoders move.
constexpr const char *kEncoder = "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd";

// Local memory offsets of the operands. Only kIn and kOut are read or written on the model, and
// they lie 0x10000 bytes apart, far more than the small tensors here need; the others merely have
// to be distinct so that a command carrying the wrong operand address is noticed.
constexpr local_addr_t kIn = 0x0, kOut = 0x10000, kW = 0x20000, kBias = 0x21000,
                       kPadIns = 0x22000, kRoi = 0x23000;

using PoolOps = BdcOpsTest;

// Bit pattern of a float, copied with memcpy because reading it through a uint32_t pointer would
// break the aliasing rules. The operations take constants as raw bits, so a float pad value has to
// pass through here first.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// ---- the commands ----------------------------------------------------------------

TEST_F(PoolOps, OutputSizeFromTheWindow) {
    // h 7, kernel 3, stride 2, pads 1 and 1: (1 + 6 + 1 - 2) / 2 + 1 = 4.
    const dim4 shape = {1, 1, 7, 9};
    // The stride applies to both directions, so the width follows the same formula: w 9 gives (1 +
    // 8 + 1 - 2) / 2 + 1 = 5.
    const dim2 s2 = {2, 2};
    auto cmd = command_of([&] {
        tpu_bdc_fp_max_pool2d(kOut, kIn, &shape, &k3, &kPad1, &s2, &kOne, DT_FP32, sc(0));
    });
    EXPECT_EQ(field(cmd, POOL_OUTPUT_H), 4u);
    EXPECT_EQ(field(cmd, POOL_OUTPUT_W), 5u);
    // Transposed depthwise: h 4, one inserted row, pads 1 and 1, kernel 3:
    // (1 + 3 x 2 + 1 - 2) / 1 + 1 = 7.
    const dim4 shape4 = {1, 1, 4, 4};
    // This operation has no stride argument; the two kOne arguments are the inserted rows and
    // columns, then the dilation. The upsampling comes from the insertions alone, which is why the
    // stride field is expected to be 1 below.
    cmd = command_of([&] {
        tpu_bdc_int8_depthwise_for_deconv2d(kOut, kIn, kW, kBias, sc(0), &shape4, &k3, &kPad1,
                                            &kOne, &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT32, 0,
                                            false, false, RM_HALF_UP);
    });
    EXPECT_EQ(field(cmd, POOL_OUTPUT_H), 7u);
    EXPECT_EQ(field(cmd, POOL_STRIDE_H), 1u);
}

// Compares the complete recorded commands rather than chosen fields, so a difference anywhere
// between the two operations fails, including in fields that no other test names.
TEST_F(PoolOps, FloatAverageIsTheInsertingFormWithoutInsertions) {
    // 70 channels are more than the 64 lanes, and height and width differ in size, stride,
    // dilation and padding, so a mix-up of the two directions in one of the operations would
    // change its command.
    const dim4 shape = {2, 70, 5, 6};
    const dim2 s = {2, 1}, d = {1, 2}, none = {0, 0};
    // The order is top, bottom, left, right, as the field checks of the next test show.
    const padding_t pad = {1, 0, 2, 1};
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        const std::vector<uint32_t> plain = command_of([&] {
            tpu_bdc_fp_avg_pool2d(kOut, kIn, &shape, &k3, &pad, &s, &d, dt, sc(0x3e000000));
        });
        const std::vector<uint32_t> ins = command_of([&] {
            tpu_bdc_fp_ins_avg_pool2d(kOut, kIn, &shape, &k3, &pad, &s, &d, &none, dt,
                                      sc(0x3e000000));
        });
        EXPECT_EQ(plain, ins) << dt;
    }
}

// Each row pairs one operation with the fields it must send. The shared window fields are appended
// in the loop, so a row lists only what is particular to its operation.
TEST_F(PoolOps, OperandsFlagsAndConstants) {
    const dim4 shape = {2, 3, 6, 6};
    // Insertions are sent as they are, but the dilation field holds the dilation minus one: {2, 3}
    // becomes 1 and 2. The unequal values reveal a swap of the two arguments, which would send
    // insertions 2 and 3 with dilations 1 and 0.
    const dim2 s2 = {2, 1}, ins = {2, 1}, dil = {2, 3};
    // Three of the four pads are nonzero and all four differ, so two exchanged sides cannot give
    // the expected fields.
    const padding_t pad = {1, 2, 0, 3};
    using F = std::vector<std::pair<uint32_t, uint32_t>>;  // field, value
    // The window every strided case sends.
    const F win = {{POOL_KH, 3},        {POOL_KW, 3},       {POOL_STRIDE_H, 2},
                   {POOL_STRIDE_W, 1},  {POOL_DILATION_H, 1}, {POOL_DILATION_W, 2},
                   {POOL_PAD_H_T, 1},   {POOL_PAD_H_B, 2},  {POOL_PAD_W_L, 0},
                   {POOL_PAD_W_R, 3},   {POOL_INPUT_N, 2},  {POOL_INPUT_C, 3},
                   {POOL_INPUT_H, 6},   {POOL_INPUT_W, 6},  {POOL_PAD_MODE, 0},
                   {POOL_INPUT_ADDR, kIn}, {POOL_OUTPUT_ADDR, kOut}};
    // One row of the table: a label for failure messages, the call to record, and the expected
    // field values.
    struct Case {
        const char *name;
        std::function<void()> op;
        F want;
        // Rows with three initialisers take this default and are therefore also checked against
        // the window fields.
        bool strided = true;
    } cases[] = {
        {"float max: pad value, sign 0, output = input",
         [&] {
             tpu_bdc_fp_max_pool2d(kOut, kIn, &shape, &k3, &pad, &s2, &dil, DT_BFP16,
                                   sc(0xff80));
         },
         {{BD_EU_TYPE, PD_MAX}, {POOL_PAD_INS_IS_CONST, 1}, {POOL_PAD_INS_ADDR, 0xff80},
          {POOL_INS_CONST_VAL, 0}, {POOL_INPUT_SIGN, 0}, {POOL_INPUT_PREC, BFP16},
          {POOL_OUTPUT_PREC, BFP16}, {POOL_INS_H, 0}, {POOL_INS_W, 0}}},
        {"int8 max: the sign from the type",
         [&] {
             // The signed type must set the input sign to 1, while the precision field holds INT8
             // without any sign. The low bit of a data type is its sign and the bits above it are
             // the precision.
             tpu_bdc_int8_max_pool2d(kOut, kIn, &shape, &k3, &pad, &s2, &dil, DT_INT8, sc(0x80));
         },
         {{BD_EU_TYPE, PD_MAX}, {POOL_PAD_INS_ADDR, 0x80}, {POOL_INPUT_SIGN, 1},
          {POOL_INPUT_PREC, INT8}, {POOL_OUTPUT_PREC, INT8}}},
        {"float average with insertions: scale, shift 0, pad 0",
         [&] {
             // The float form takes the dilation before the insertions; the int8 form further down
             // takes them the other way round. Both are dim2 pointers, so the compiler accepts
             // either order and only the field values tell them apart.
             tpu_bdc_fp_ins_avg_pool2d(kOut, kIn, &shape, &k3, &pad, &s2, &dil, &ins, DT_FP16,
                                       sc(0x3400));
         },
         {{BD_EU_TYPE, PD_AVG}, {POOL_KERNEL_IS_CONST, 1}, {POOL_KERNEL_CONST_VAL, 0x3400},
          {POOL_RSHIFT_NUM, 0}, {POOL_PAD_INS_IS_CONST, 1}, {POOL_PAD_INS_ADDR, 0},
          {POOL_INS_CONST_VAL, 0}, {POOL_INS_H, 2}, {POOL_INS_W, 1}, {POOL_INPUT_SIGN, 0},
          {POOL_INPUT_PREC, FP16}, {POOL_OUTPUT_PREC, FP16}, {POOL_ROUND_MODE, 5}}},
        {"int8 average: output precision, shift",
         [&] {
             // The output type comes before the input type. DT_UINT16 is sent as precision INT16,
             // and the single sign field is 0 because the input is unsigned; the operation
             // requires both types to have the same sign.
             tpu_bdc_int8_avg_pool2d(kOut, kIn, &shape, &k3, &pad, &s2, &dil, DT_UINT16,
                                     DT_UINT8, sc(200), 9);
         },
         {{BD_EU_TYPE, PD_AVG}, {POOL_KERNEL_CONST_VAL, 200}, {POOL_RSHIFT_NUM, 9},
          {POOL_INPUT_SIGN, 0}, {POOL_INPUT_PREC, INT8}, {POOL_OUTPUT_PREC, INT16},
          {POOL_INS_H, 0}}},
        {"int8 average with insertions (ins before dilation)",
         [&] {
             // The output is wider than the input here: the input stays signed 8 bit, while the
             // output precision field must say INT32.
             tpu_bdc_int8_ins_avg_pool2d(kOut, kIn, &shape, &k3, &pad, &s2, &ins, &dil, DT_INT32,
                                         DT_INT8, sc(3), 2);
         },
         {{POOL_INS_H, 2}, {POOL_INS_W, 1}, {POOL_INPUT_SIGN, 1}, {POOL_OUTPUT_PREC, INT32},
          {POOL_RSHIFT_NUM, 2}}},
        {"float depthwise: bias, pad 0 in both slots",
         [&] {
             // The operation takes no pad value, so padding has to be sent as the constant 0. With
             // the last argument true the bias is read from memory: its address is sent and its
             // constant flag stays 0.
             tpu_bdc_fp_depthwise2d(kOut, kIn, kW, kBias, &shape, &k3, &pad, &s2, &dil, DT_FP32,
                                    true);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE}, {POOL_WEIGHT_ADDR, kW}, {POOL_KERNEL_IS_CONST, 0},
          {POOL_BIAS_ADDR, kBias}, {POOL_BIAS_IS_CONST, 0}, {POOL_PAD_INS_IS_CONST, 1},
          {POOL_PAD_INS_ADDR, 0}, {POOL_INS_CONST_VAL, 0}, {POOL_INPUT_SIGN, 0},
          {POOL_WEIGHT_SIGN, 0}, {POOL_BIAS_SIGN, 0}, {POOL_INPUT_PREC, FP32},
          {POOL_OUTPUT_PREC, FP32}, {POOL_KERNEL_ROTATE, 0}}},
        {"float depthwise with insertions, no bias",
         [&] {
             // kBias is passed although the last argument is false. The command must ignore it and
             // describe the bias as the constant 0, otherwise the operation would add whatever
             // lies at that address.
             tpu_bdc_fp_ins_depthwise(kOut, kIn, kW, kBias, &shape, &k3, &pad, &s2, &ins, &dil,
                                      DT_FP16, false);
         },
         {{POOL_INS_H, 2}, {POOL_INS_W, 1}, {POOL_BIAS_ADDR, 0}, {POOL_BIAS_IS_CONST, 1},
          {POOL_INS_CONST_VAL, 0}, {POOL_INPUT_PREC, FP16}, {POOL_OUTPUT_PREC, FP16}}},
        {"int8 depthwise: pad value, insert 0, shift and round mode, relu",
         [&] {
             // The types are output, input, weight, bias, and the two flags are bias, then relu.
             // Relu needs an unsigned output, hence DT_UINT8 although the input and bias are
             // signed. The pad value fills only the padding slot, and the constant for inserted
             // positions stays 0.
             tpu_bdc_int8_depthwise2d(kOut, kIn, kW, kBias, sc(0xf3), &shape, &k3, &pad, &s2,
                                      &dil, DT_UINT8, DT_INT8, DT_UINT8, DT_INT32, 7, true, true,
                                      RM_TOWARDS_ZERO);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE_RELU}, {POOL_PAD_INS_IS_CONST, 1},
          {POOL_PAD_INS_ADDR, 0xf3}, {POOL_DW_INS_CONST_VAL8, 0}, {POOL_DW_RSHIFT_NUM, 7},
          {POOL_DW_ROUND_MODE, RM_TOWARDS_ZERO}, {POOL_INPUT_SIGN, 1}, {POOL_WEIGHT_SIGN, 0},
          {POOL_BIAS_SIGN, 1}, {POOL_BIAS_ADDR, kBias}, {POOL_BIAS_IS_CONST, 0},
          {POOL_INPUT_PREC, INT8}, {POOL_OUTPUT_PREC, INT8}, {POOL_KERNEL_ROTATE, 0}}},
        {"int8 depthwise, constant kernel, no bias",
         [&] {
             // The first scalar is the kernel and the second the pad value. A constant kernel
             // travels in the weight address field, with the constant flag telling the two
             // meanings apart. The output is signed because the weight is, 0 | 1 = 1; the bias
             // type does not count without a bias.
             tpu_bdc_int8_depthwise2d_kernel_const(kOut, kIn, kBias, sc(0x7e), sc(5), &shape,
                                                   &k3, &pad, &s2, &dil, DT_INT16, DT_UINT8,
                                                   DT_INT8, DT_UINT32, 0, false, false,
                                                   RM_HALF_UP);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE}, {POOL_KERNEL_IS_CONST, 1}, {POOL_WEIGHT_ADDR, 0x7e},
          {POOL_BIAS_IS_CONST, 1}, {POOL_BIAS_ADDR, 0}, {POOL_PAD_INS_ADDR, 5},
          {POOL_DW_INS_CONST_VAL8, 0}, {POOL_OUTPUT_PREC, INT16}, {POOL_INPUT_SIGN, 0},
          {POOL_WEIGHT_SIGN, 1}}},
        {"int8 depthwise, pad pairs per channel",
         [&] {
             // The pad values are read from local memory, so the pad field carries an address and
             // its constant flag must be 0. With the flag set, the address itself would be taken
             // as the pad value.
             tpu_bdc_int8_pc_pad_depthwise2d(kOut, kIn, kW, kBias, kPadIns, &shape, &k3, &pad,
                                             &s2, &dil, DT_INT32, DT_INT8, DT_INT8, DT_INT32, 3,
                                             true, false, RM_HALF_TO_EVEN);
         },
         {{POOL_PAD_INS_IS_CONST, 0}, {POOL_PAD_INS_ADDR, kPadIns}, {POOL_DW_INS_CONST_VAL8, 0},
          {POOL_DW_RSHIFT_NUM, 3}, {POOL_OUTPUT_PREC, INT32}, {POOL_DW_ROUND_MODE, 0}}},
    };
    // Field ids have no printable name at run time, so a failure reports the case label together
    // with the bit position of the field in the command.
    for (const Case &c : cases) {
        const std::vector<uint32_t> cmd = command_of(c.op);
        // All the window operations share one function code; the sub-type in BD_EU_TYPE
        // distinguishes them.
        EXPECT_EQ(field(cmd, BD_FUNC_F), (uint32_t)BD_PD) << c.name;
        F all = c.want;
        // The row's own fields come first and the shared ones after them. A field present in both
        // lists would be checked twice, so the two must agree.
        if (c.strided) all.insert(all.end(), win.begin(), win.end());
        for (const auto &[id, v] : all)
            EXPECT_EQ(field(cmd, id), v) << c.name << ", field at bit " << reg_id_offset(id);
    }
}

// The transposed forms take insertions instead of a stride. They must send stride 1 and set the
// kernel rotation flag, which the plain depthwise rows above expect to be 0.
TEST_F(PoolOps, TransposedDepthwiseForms) {
    const dim4 shape = {1, 2, 4, 5};
    // Insertions go out unchanged as 1 and 3, the dilation as 0 and 1 after subtracting one.
    const dim2 ins = {1, 3}, dil = {1, 2};
    const padding_t pad = {2, 1, 3, 0};
    using F = std::vector<std::pair<uint32_t, uint32_t>>;
    // Expected from all three forms, whichever way they get their kernel, bias and pad values.
    const F win = {{POOL_STRIDE_H, 1},  {POOL_STRIDE_W, 1},  {POOL_INS_H, 1},
                   {POOL_INS_W, 3},     {POOL_DILATION_H, 0}, {POOL_DILATION_W, 1},
                   {POOL_PAD_H_T, 2},   {POOL_PAD_H_B, 1},   {POOL_PAD_W_L, 3},
                   {POOL_PAD_W_R, 0},   {POOL_KERNEL_ROTATE, 1}, {BD_FUNC_F, BD_PD}};
    struct Case {
        const char *name;
        std::function<void()> op;
        F want;
    } cases[] = {
        {"int8: the pad value also fills the inserted positions",
         [&] {
             // The signed output matches the signs of its operands: input 0, weight 1 and bias 1
             // combine to 1. The flags are bias true and relu false, so the bias address is sent
             // and the sub-type is the plain depthwise one.
             tpu_bdc_int8_depthwise_for_deconv2d(kOut, kIn, kW, kBias, sc(0x85), &shape, &k3,
                                                 &pad, &ins, &dil, DT_INT16, DT_UINT8, DT_INT8,
                                                 DT_INT32, 4, true, false, RM_DOWN);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE}, {POOL_PAD_INS_IS_CONST, 1}, {POOL_PAD_INS_ADDR, 0x85},
          {POOL_DW_INS_CONST_VAL8, 0x85}, {POOL_DW_RSHIFT_NUM, 4}, {POOL_DW_ROUND_MODE, RM_DOWN},
          {POOL_INPUT_SIGN, 0}, {POOL_WEIGHT_SIGN, 1}, {POOL_BIAS_SIGN, 1},
          {POOL_BIAS_ADDR, kBias}, {POOL_OUTPUT_PREC, INT16}}},
        {"int8 with pad pairs per channel",
         [&] {
             // With padding read per channel there is no single pad value to reuse, so inserted
             // positions get the constant 0. The flags are the reverse of the previous row: no
             // bias, but relu, which again calls for an unsigned output.
             tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(kOut, kIn, kW, kBias, kPadIns, &shape,
                                                        &k3, &pad, &ins, &dil, DT_UINT8,
                                                        DT_UINT8, DT_UINT8, DT_INT32, 1, false,
                                                        true, RM_HALF_UP);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE_RELU}, {POOL_PAD_INS_IS_CONST, 0},
          {POOL_PAD_INS_ADDR, kPadIns}, {POOL_DW_INS_CONST_VAL8, 0}, {POOL_BIAS_IS_CONST, 1},
          {POOL_BIAS_ADDR, 0}}},
        {"float, constant kernel: signs from the types, pad and insert 0",
         [&] {
             // The third argument is either the weight address or, as here, the bits of the
             // constant kernel. Insertions come before the padding, unlike in the int8 forms.
             // Signs are taken from the low bit of the types, so DT_FP16 sends 1 where the other
             // float operations send 0.
             tpu_bdc_fp_depthwise_for_deconv2d(kOut, kIn, 0x3c00, kBias, &shape, &k3, &ins, &pad,
                                               &dil, DT_FP16, DT_FP16, true, true);
         },
         {{BD_EU_TYPE, PD_DEPTHWISE}, {POOL_KERNEL_IS_CONST, 1}, {POOL_WEIGHT_ADDR, 0x3c00},
          {POOL_BIAS_ADDR, kBias}, {POOL_BIAS_IS_CONST, 0}, {POOL_PAD_INS_IS_CONST, 1},
          {POOL_PAD_INS_ADDR, 0}, {POOL_INS_CONST_VAL, 0}, {POOL_INPUT_SIGN, 1},
          {POOL_WEIGHT_SIGN, 1}, {POOL_INPUT_PREC, FP16}, {POOL_OUTPUT_PREC, FP16}}},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> cmd = command_of(c.op);
        F all = c.want;
        all.insert(all.end(), win.begin(), win.end());
        for (const auto &[id, v] : all)
            EXPECT_EQ(field(cmd, id), v) << c.name << ", field at bit " << reg_id_offset(id);
    }
}

// The region forms take their output width as an argument instead of deriving it from the window,
// and read the regions from a separate address. Stride, padding and dilation are not among their
// parameters.
TEST_F(PoolOps, RoiForms) {
    const dim4 shape = {1, 3, 10, 12};
    const dim2 k = {2, 3};
    using F = std::vector<std::pair<uint32_t, uint32_t>>;
    // The output width 7 is the number given in the calls; it does not follow from input width 12
    // and kernel width 3.
    const F common = {{BD_FUNC_F, BD_PD},   {POOL_INPUT_N, 1},  {POOL_INPUT_C, 3},
                      {POOL_INPUT_H, 10},   {POOL_INPUT_W, 12}, {POOL_OUTPUT_W, 7},
                      {POOL_KH, 2},         {POOL_KW, 3},       {POOL_ROI_ADDR, kRoi},
                      {POOL_INPUT_ADDR, kIn}, {POOL_OUTPUT_ADDR, kOut}};
    struct Case {
        const char *name;
        std::function<void()> op;
        F want;
    } cases[] = {
        {"float max",
         [&] {
             // The constant has a field of its own here and keeps its full 32 bits, so a 32-bit
             // float value arrives whole.
             tpu_bdc_fp_roi_max_pool2d(kOut, kIn, kRoi, &shape, 7, &k, DT_FP32, sc(0xff800000));
         },
         {{BD_EU_TYPE, PD_ROI_MAX}, {POOL_ROI_CONST_VAL, 0xff800000}, {POOL_INPUT_SIGN, 0},
          {POOL_INPUT_PREC, FP32}, {POOL_OUTPUT_PREC, FP32}}},
        {"int8 max",
         [&] { tpu_bdc_int8_roi_max_pool2d(kOut, kIn, kRoi, &shape, 7, &k, DT_INT8, sc(0x80)); },
         {{BD_EU_TYPE, PD_ROI_MAX}, {POOL_ROI_CONST_VAL, 0x80}, {POOL_INPUT_SIGN, 1},
          {POOL_INPUT_PREC, INT8}}},
        {"float average",
         [&] {
             // The pad value comes before the scale. Both are scalars, so an exchange would
             // compile; the values 0 and 0x3e80 landing in different fields pin the order.
             tpu_bdc_fp_roi_avg_pool2d(kOut, kIn, kRoi, &shape, 7, &k, DT_BFP16, sc(0),
                                       sc(0x3e80));
         },
         {{BD_EU_TYPE, PD_ROI_AVG}, {POOL_KERNEL_CONST_VAL, 0x3e80}, {POOL_ROI_CONST_VAL, 0},
          {POOL_INPUT_SIGN, 0}, {POOL_INPUT_PREC, BFP16}, {POOL_OUTPUT_PREC, BFP16}}},
        {"int8 average",
         [&] {
             // Same argument order as the float form: 0x11 must reach the region constant and 6
             // the kernel constant. There is no shift argument, unlike in the plain int8 average.
             tpu_bdc_int8_roi_avg_pool2d(kOut, kIn, kRoi, &shape, 7, &k, DT_UINT16, DT_UINT8,
                                         sc(0x11), sc(6));
         },
         {{BD_EU_TYPE, PD_ROI_AVG}, {POOL_KERNEL_CONST_VAL, 6}, {POOL_ROI_CONST_VAL, 0x11},
          {POOL_INPUT_SIGN, 0}, {POOL_INPUT_PREC, INT8}, {POOL_OUTPUT_PREC, INT16}}},
        {"int8 depthwise",
         [&] {
             // The weight is read from memory and not rotated. The output must be signed because
             // the weight is: 0 | 1 = 1.
             tpu_bdc_int8_roi_depthwise2d(kOut, kIn, kW, kRoi, &shape, 7, &k, DT_INT16, DT_UINT8,
                                          DT_INT8, sc(0x22));
         },
         {{BD_EU_TYPE, PD_ROI_DEPTHWISE}, {POOL_WEIGHT_ADDR, kW}, {POOL_KERNEL_IS_CONST, 0},
          {POOL_KERNEL_ROTATE, 0}, {POOL_ROI_CONST_VAL, 0x22}, {POOL_INPUT_SIGN, 0},
          {POOL_WEIGHT_SIGN, 1}, {POOL_INPUT_PREC, INT8}, {POOL_OUTPUT_PREC, INT16}}},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> cmd = command_of(c.op);
        F all = c.want;
        all.insert(all.end(), common.begin(), common.end());
        for (const auto &[id, v] : all)
            EXPECT_EQ(field(cmd, id), v) << c.name << ", field at bit " << reg_id_offset(id);
    }
}

TEST_F(PoolOps, FloatRoiDepthwiseOnlyWithTheSwitchOff) {
    const dim4 shape = {1, 2, 4, 4};
    // Called twice: first in the child process of the death test, where the check ends it, then in
    // this process with the checks switched off, where it runs through and leaves a command to
    // read.
    auto op = [&] {
        tpu_bdc_fp_roi_depthwise2d(kOut, kIn, kW, kRoi, &shape, 3, &k2, DT_FP32, sc(0x3f800000));
    };
    EXPECT_EXIT(QK_DEATH(op()), ::testing::ExitedWithCode(233),
                request_re("tpu_bdc_fp_roi_depthwise2d", "0 && \"Not supported\""));
    // With the switch off the refusal is skipped and the command gets sent. The switch has to be
    // restored straight after recording, since the type-check test expects refusals.
    forbid_atomic_cmodel_assert();
    const std::vector<uint32_t> cmd = command_of(op);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(field(cmd, BD_EU_TYPE), (uint32_t)PD_ROI_DEPTHWISE);
    EXPECT_EQ(field(cmd, POOL_ROI_CONST_VAL), 0x3f800000u);
    EXPECT_EQ(field(cmd, POOL_INPUT_PREC), (uint32_t)FP32);
    EXPECT_EQ(field(cmd, POOL_OUTPUT_PREC), (uint32_t)FP32);
    EXPECT_EQ(field(cmd, POOL_INPUT_SIGN), 0u);
}

// ---- the checks --------------------------------------------------------------------

TEST_F(PoolOps, TypeChecksUnderTheSwitch) {
    // Each row breaks a condition and names its text. A failed operation check exits with 233 and
    // an encoder assertion with 255, so the exit code also shows which layer stopped the call.
    const dim4 shape = {1, 1, 4, 4};
    // The text as it appears in the message, with the macros expanded, so rewording the condition
    // in the operation means changing it here too. The output must be signed exactly when at least
    // one of the three operands is signed.
    const char *dw_sign3 =
        "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1) | "
        "((bias_dtype) & 0x1))";
    // The form used when there is no bias to take part.
    const char *dw_sign2 =
        "((output_dtype) & 0x1) == (((input_dtype) & 0x1) | ((weight_dtype) & 0x1))";
    struct Case {
        const char *func;
        const char *expr;
        std::function<void()> op;
    } cases[] = {
        {"tpu_bdc_fp_max_pool2d", "tpu_is_data_type_fp(dtype)",
         [&] { tpu_bdc_fp_max_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_INT8, sc(0)); }},
        {"tpu_bdc_int8_max_pool2d", "dtype == DT_INT8 || dtype == DT_UINT8",
         [&] {
             tpu_bdc_int8_max_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_INT16,
                                     sc(0));
         }},
        {"tpu_bdc_fp_avg_pool2d", "tpu_is_data_type_fp(dtype)",
         [&] { tpu_bdc_fp_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_INT32, sc(0)); }},
        {"tpu_bdc_fp_ins_avg_pool2d", "tpu_is_data_type_fp(dtype)",
         [&] {
             tpu_bdc_fp_ins_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, &kOne,
                                       DT_UINT8, sc(0));
         }},
        {"tpu_bdc_int8_avg_pool2d", "tpu_is_data_type_int(output_dtype)",
         [&] {
             // DT_FP16 and DT_INT8 both have their low bit set, so the sign condition holds and
             // only the integer check can refuse this call.
             tpu_bdc_int8_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_FP16,
                                     DT_INT8, sc(1), 0);
         }},
        {"tpu_bdc_int8_ins_avg_pool2d", "input_dtype == DT_INT8 || input_dtype == DT_UINT8",
         [&] {
             // Input and output have the same type, so their signs agree and the refusal must come
             // from the input type.
             tpu_bdc_int8_ins_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, &kOne,
                                         DT_INT16, DT_INT16, sc(1), 0);
         }},
        {"tpu_bdc_int8_avg_pool2d", "((output_dtype) & 0x1) == ((input_dtype) & 0x1)",
         [&] {
             // Signed output from unsigned input: 1 against 0.
             tpu_bdc_int8_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_INT16,
                                     DT_UINT8, sc(1), 0);
         }},
        {"tpu_bdc_fp_depthwise2d", "tpu_is_data_type_fp(dtype)",
         [&] {
             tpu_bdc_fp_depthwise2d(kOut, kIn, kW, kBias, &shape, &k2, &kNoPad, &kOne, &kOne,
                                    DT_INT8, false);
         }},
        {"tpu_bdc_fp_ins_depthwise", "tpu_is_data_type_fp(dtype)",
         [&] {
             tpu_bdc_fp_ins_depthwise(kOut, kIn, kW, kBias, &shape, &k2, &kNoPad, &kOne, &kOne,
                                      &kOne, DT_UINT16, false);
         }},
        {"tpu_bdc_int8_depthwise2d", "!((output_dtype) & 0x1)",
         [&] {
             // Relu is on and the output is signed, which the relu form refuses.
             tpu_bdc_int8_depthwise2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2, &kNoPad, &kOne,
                                      &kOne, DT_INT8, DT_INT8, DT_INT8, DT_INT32, 0, true, true,
                                      RM_HALF_UP);
         }},
        {"tpu_bdc_int8_depthwise2d", dw_sign3,
         [&] {
             // The unsigned output would suit the unsigned input and weight, but the signed bias
             // makes the right side 0 | 0 | 1 = 1.
             tpu_bdc_int8_depthwise2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2, &kNoPad, &kOne,
                                      &kOne, DT_UINT8, DT_UINT8, DT_UINT8, DT_INT32, 0, true,
                                      false, RM_HALF_UP);
         }},
        {"tpu_bdc_int8_depthwise2d_kernel_const", "tpu_is_data_type_int(output_dtype)",
         [&] {
             tpu_bdc_int8_depthwise2d_kernel_const(kOut, kIn, kBias, sc(1), sc(0), &shape, &k2,
                                                   &kNoPad, &kOne, &kOne, DT_BFP16, DT_INT8,
                                                   DT_INT8, DT_INT32, 0, false, false, RM_HALF_UP);
         }},
        {"tpu_bdc_int8_pc_pad_depthwise2d", dw_sign2,
         [&] {
             // Without a bias the signed weight alone decides: 0 | 1 = 1 against the 0 of
             // DT_UINT16.
             tpu_bdc_int8_pc_pad_depthwise2d(kOut, kIn, kW, kBias, kPadIns, &shape, &k2, &kNoPad,
                                             &kOne, &kOne, DT_UINT16, DT_UINT8, DT_INT8, DT_INT32,
                                             0, false, false, RM_HALF_UP);
         }},
        {"tpu_bdc_int8_pc_pad_depthwise_for_deconv2d",
         "input_dtype == DT_INT8 || input_dtype == DT_UINT8",
         [&] {
             tpu_bdc_int8_pc_pad_depthwise_for_deconv2d(kOut, kIn, kW, kBias, kPadIns, &shape,
                                                        &k2, &kNoPad, &kOne, &kOne, DT_INT16,
                                                        DT_FP16, DT_INT8, DT_INT32, 0, false,
                                                        false, RM_HALF_UP);
         }},
        {"tpu_bdc_int8_depthwise_for_deconv2d", "((bias_dtype) >> 1) == INT32",
         [&] {
             tpu_bdc_int8_depthwise_for_deconv2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2,
                                                 &kNoPad, &kOne, &kOne, DT_INT16, DT_INT8,
                                                 DT_INT8, DT_INT16, 0, true, false, RM_HALF_UP);
         }},
        {"tpu_bdc_int8_depthwise_for_deconv2d", "((weight_dtype) >> 1) == INT8",
         [&] {
             tpu_bdc_int8_depthwise_for_deconv2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2,
                                                 &kNoPad, &kOne, &kOne, DT_INT16, DT_INT8,
                                                 DT_INT16, DT_INT32, 0, true, false, RM_HALF_UP);
         }},
        {"tpu_bdc_fp_depthwise_for_deconv2d",
         "output_dtype == input_dtype || output_dtype == DT_FP32",
         [&] {
             // The output may equal the input type or be DT_FP32; DT_FP16 from DT_BFP16 is
             // neither, although both are 16-bit floats.
             tpu_bdc_fp_depthwise_for_deconv2d(kOut, kIn, kW, kBias, &shape, &k2, &kOne, &kNoPad,
                                               &kOne, DT_FP16, DT_BFP16, false, false);
         }},
        {"tpu_bdc_fp_roi_max_pool2d", "tpu_is_data_type_fp(dtype)",
         [&] { tpu_bdc_fp_roi_max_pool2d(kOut, kIn, kRoi, &shape, 2, &k2, DT_UINT8, sc(0)); }},
        {"tpu_bdc_int8_roi_max_pool2d", "dtype == DT_INT8 || dtype == DT_UINT8",
         [&] { tpu_bdc_int8_roi_max_pool2d(kOut, kIn, kRoi, &shape, 2, &k2, DT_FP32, sc(0)); }},
        {"tpu_bdc_fp_roi_avg_pool2d", "tpu_is_data_type_fp(dtype)",
         [&] {
             tpu_bdc_fp_roi_avg_pool2d(kOut, kIn, kRoi, &shape, 2, &k2, DT_INT16, sc(0), sc(1));
         }},
        {"tpu_bdc_int8_roi_avg_pool2d",
         "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16",
         [&] {
             tpu_bdc_int8_roi_avg_pool2d(kOut, kIn, kRoi, &shape, 2, &k2, DT_INT32, DT_INT8,
                                         sc(0), sc(1));
         }},
        {"tpu_bdc_int8_roi_depthwise2d", "weight_dtype == DT_INT8 || weight_dtype == DT_UINT8",
         [&] {
             tpu_bdc_int8_roi_depthwise2d(kOut, kIn, kW, kRoi, &shape, 2, &k2, DT_INT16, DT_INT8,
                                          DT_INT16, sc(0));
         }},
        {"tpu_bdc_int8_roi_depthwise2d", dw_sign2,
         [&] {
             tpu_bdc_int8_roi_depthwise2d(kOut, kIn, kW, kRoi, &shape, 2, &k2, DT_INT16, DT_UINT8,
                                          DT_UINT8, sc(0));
         }},
    };
    // EXPECT_EXIT runs the call in a child process, so an exit there does not keep the remaining
    // rows from being tried.
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.op()), ::testing::ExitedWithCode(233), request_re(c.func, c.expr))
            << c.func << ": " << c.expr;
}

TEST_F(PoolOps, WithoutBiasTheBiasTypeTakesNoPartInTheSign) {
    const dim4 shape = {1, 1, 4, 4};
    // The same signs would be refused with a bias, since DT_INT32 would make the right side 1
    // against the 0 of DT_UINT16. That a command is recorded shows that the form without the bias
    // type was checked.
    const std::vector<uint32_t> cmd = command_of([&] {
        tpu_bdc_int8_depthwise2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2, &kNoPad, &kOne, &kOne,
                                 DT_UINT16, DT_UINT8, DT_UINT8, DT_INT32, 0, false, false,
                                 RM_HALF_UP);
    });
    EXPECT_EQ(field(cmd, POOL_BIAS_ADDR), 0u);
    EXPECT_EQ(field(cmd, POOL_BIAS_IS_CONST), 1u);
    // The sign is 0 although the bias type passed in is signed, in keeping with the constant 0
    // that replaces the bias.
    EXPECT_EQ(field(cmd, POOL_BIAS_SIGN), 0u);
}

// Commands that pass the operation's own checks and stop in the encoder.
TEST_F(PoolOps, EncoderLimitsBehindTheChecks) {
    const dim4 shape = {1, 1, 4, 4};
    // One above the largest accepted count of 7. Only the height is out of range, so the assertion
    // that fires must be the one naming ins_h.
    const dim2 ins8 = {8, 0};
    struct Case {
        const char *encoder;
        const char *expr;
        std::function<void()> op;
    } cases[] = {
        {"atomic_avg_pooling_gen_cmd", "ins_h >= 0 && ins_h < 8",
         [&] {
             tpu_bdc_fp_ins_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, &ins8,
                                       DT_FP32, sc(0x3f800000));
         }},
        {"atomic_depthwise_gen_cmd", "ins_h >= 0 && ins_h < 8",
         [&] {
             tpu_bdc_fp_ins_depthwise(kOut, kIn, kW, kBias, &shape, &k2, &kNoPad, &kOne, &ins8,
                                      &kOne, DT_FP32, false);
         }},
        {"atomic_depthwise_gen_cmd", "ins_h >= 0 && ins_h < 8",
         [&] {
             tpu_bdc_int8_depthwise_for_deconv2d(kOut, kIn, kW, kBias, sc(0), &shape, &k2,
                                                 &kNoPad, &ins8, &kOne, DT_INT8, DT_INT8,
                                                 DT_INT8, DT_INT32, 0, false, false, RM_HALF_UP);
         }},
        {"atomic_depthwise_gen_cmd", "output_prec == input_prec",
         [&] {
             // The operation allows DT_FP32 output from any float input, but the encoder requires
             // equal precisions, so the call gets past the first and stops at the second.
             tpu_bdc_fp_depthwise_for_deconv2d(kOut, kIn, kW, kBias, &shape, &k2, &kOne, &kNoPad,
                                               &kOne, DT_FP32, DT_FP16, false, false);
         }},
        {"atomic_roi_avg_pooling_gen_cmd", "output_prec == INT16 || output_prec == INT32",
         [&] {
             // DT_INT8 output satisfies the operation, which takes 8 or 16 bits, and fails in the
             // encoder, which takes 16 or 32.
             tpu_bdc_int8_roi_avg_pool2d(kOut, kIn, kRoi, &shape, 2, &k2, DT_INT8, DT_INT8,
                                         sc(0), sc(1));
         }},
        {"atomic_roi_depthwise_gen_cmd", "output_prec == INT16 || output_prec == INT32",
         [&] {
             // All types are unsigned, so the sign condition holds as 0 == 0 | 0 and the output
             // precision is what stops the call.
             tpu_bdc_int8_roi_depthwise2d(kOut, kIn, kW, kRoi, &shape, 2, &k2, DT_UINT8,
                                          DT_UINT8, DT_UINT8, sc(0));
         }},
    };
    // The line number is matched as any digits, so edits elsewhere in the encoder source do not
    // disturb the test.
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.op()), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kEncoder, c.encoder, "[0-9]+", c.expr, "none."))
            << c.encoder << ": " << c.expr;
}

// ---- on the model -------------------------------------------------------------------

// Element (n, c, h, w) of an aligned tensor at addr (start lane 0, es-byte
// elements): channel c in lane c, rows of h x w elements rounded up to 64
// bytes, one row per batch item while c stays within the 64 lanes.
uint8_t *elem(uint32_t addr, const dim4 &s, int es, int n, int c, int h, int w) {
    // Elements per 64 bytes. For floats this is 16, so a 5 x 6 channel of 30 elements takes 32,
    // and the next batch item starts 32 elements further on in the same lane.
    const int64_t eu = 64 / es;
    const int64_t cs = ((int64_t)s.h * s.w + eu - 1) / eu * eu;
    const int64_t ns = cs * ((s.c + 63) / 64);
    // Float element (1, 1, 2, 3) of a {2, 3, 5, 6} tensor lies in lane 1 at (32 + 0 + 2 x 6 + 3) x
    // 4 = 188 bytes past the address. The mask keeps the low 18 bits of the address as the offset
    // within the lane.
    return get_local_memaddr_by_node(0, c % 64) + (addr & 0x3ffff) +
           (n * ns + (c / 64) * cs + (int64_t)h * s.w + w) * es;
}

// Writes v in n, c, h, w order through elem, leaving the alignment gaps untouched. v must hold at
// least n x c x h x w values, as the running index is not checked.
template <typename T>
void put(uint32_t addr, const dim4 &s, const std::vector<T> &v) {
    size_t i = 0;
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++)
            for (int h = 0; h < s.h; h++)
                for (int w = 0; w < s.w; w++)
                    memcpy(elem(addr, s, sizeof(T), n, c, h, w), &v[i++], sizeof(T));
}

// Reads back in the same order as put, so positions in the result line up with the input vector
// and with max_ref.
template <typename T>
std::vector<T> get(uint32_t addr, const dim4 &s) {
    std::vector<T> v;
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++)
            for (int h = 0; h < s.h; h++)
                for (int w = 0; w < s.w; w++) {
                    T x;
                    memcpy(&x, elem(addr, s, sizeof(T), n, c, h, w), sizeof(T));
                    v.push_back(x);
                }
    return v;
}

// Plain max pooling (stride 1, dilation 1) with a constant pad value.
template <typename T>
std::vector<T> max_ref(const std::vector<T> &x, const dim4 &s, int k, int pad, T pad_val) {
    // Output size for stride 1: a 2 x 2 input with pad 1 and kernel 2 gives 2 + 2 - 2 + 1 = 3 in
    // each direction.
    const int oh = s.h + 2 * pad - k + 1, ow = s.w + 2 * pad - k + 1;
    std::vector<T> y;
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++)
            for (int r = 0; r < oh; r++)
                for (int q = 0; q < ow; q++) {
                    // lowest rather than min, because for floats min is the smallest positive
                    // normal value and would win over negative inputs.
                    T m = std::numeric_limits<T>::lowest();
                    for (int i = 0; i < k; i++)
                        for (int j = 0; j < k; j++) {
                            const int yy = r + i - pad, xx = q + j - pad;
                            const bool in = yy >= 0 && yy < s.h && xx >= 0 && xx < s.w;
                            // x is indexed only for positions inside the input; the others take
                            // the pad value, which competes in the maximum like any element.
                            const T v = in ? x[((n * s.c + c) * s.h + yy) * s.w + xx] : pad_val;
                            m = std::max(m, v);
                        }
                    y.push_back(m);
                }
    return y;
}

TEST_F(PoolOps, Int8AverageShiftsHalfUp) {
    // A 2 x 2 window, scale 64, shift 8: (sum x 64 + 128) >> 8, halves up.
    const dim4 shape = {1, 1, 2, 2}, out = {1, 1, 1, 1};
    struct Case {
        // Raw bytes for both types; 200 is stored as -56 and is read as 200 again when the command
        // says DT_UINT8.
        int8_t x[4];
        data_type_t dt;
        int want;
    } cases[] = {
        {{10, 20, 30, 41}, DT_INT8, 25},     // 6464 / 256 = 25.25
        {{10, 20, 30, 42}, DT_INT8, 26},     // 25.5 goes up
        {{-10, -20, -30, -42}, DT_INT8, -25},  // -25.5 goes up too
        {{10, 20, 30, 42}, DT_UINT8, 26},
        {{(int8_t)200, (int8_t)200, 100, 100}, DT_UINT8, 150},  // 600 x 64 / 256
    };
    for (const Case &c : cases) {
        put(kIn, shape, std::vector<int8_t>(c.x, c.x + 4));
        // 0x5a is 90, which none of the cases expects, so a command that wrote nothing would be
        // noticed.
        put(kOut, out, std::vector<int8_t>{0x5a});
        tpu_bdc_int8_avg_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, c.dt, c.dt,
                                sc(64), 8);
        // The output may be read, and the input overwritten by the next case, only after the poll
        // has returned.
        tpu_poll();
        const int8_t got = get<int8_t>(kOut, out)[0];
        // The byte is widened according to the type: 150 comes back as -106 in an int8_t and must
        // pass through uint8_t to compare equal.
        EXPECT_EQ(c.dt == DT_INT8 ? (int)got : (int)(uint8_t)got, c.want) << c.want;
    }
}

TEST_F(PoolOps, Int8MaxReadsTheSignAndThePad) {
    // 0xff is 255 unsigned and -1 signed; the pad 0x80 is 128 and -128.
    const dim4 shape = {1, 1, 2, 2}, out = {1, 1, 3, 3};
    const std::vector<uint8_t> bytes = {0xff, 0x10, 0xa0, 0x7f};
    put(kIn, shape, bytes);
    for (data_type_t dt : {DT_INT8, DT_UINT8}) {
        // Input bytes and pad bits are the same in both rounds; only the type changes, so
        // differing results come from the sign field alone.
        tpu_bdc_int8_max_pool2d(kOut, kIn, &shape, &k2, &kPad1, &kOne, &kOne, dt, sc(0x80));
        tpu_poll();
        const std::vector<uint8_t> got = get<uint8_t>(kOut, out);
        if (dt == DT_INT8) {
            // Same bytes reinterpreted as signed, so that the reference compares them as the model
            // must: 0xff as -1 and 0xa0 as -96.
            const std::vector<int8_t> x(bytes.begin(), bytes.end());
            const std::vector<int8_t> want = max_ref<int8_t>(x, shape, 2, 1, (int8_t)-128);
            EXPECT_EQ(std::vector<int8_t>(got.begin(), got.end()), want);
            EXPECT_EQ((int8_t)got[0], -1);   // the corner: -1 against the pad -128
            EXPECT_EQ((int8_t)got[6], -96);  // 0xa0 against the pad
        } else {
            const std::vector<uint8_t> want = max_ref<uint8_t>(bytes, shape, 2, 1, 128);
            EXPECT_EQ(got, want);
            EXPECT_EQ(got[0], 255);
            EXPECT_EQ(got[2], 128);  // 0x10 loses to the pad 128
        }
    }
}

// Runs a recorded command on the model with the given lane mask.
void run_masked(std::vector<uint32_t> w, uint64_t mask) {
    set_reg_id_val(w.data(), BD_LANE_MASK, mask);
    // The command goes straight to the model, past the kernel interface's own numbering. It gets
    // id 1 with no transfer to wait for, and the same id is handed to tpu_set_id_node below so
    // that tpu_poll waits for this command.
    set_reg_id_val(w.data(), BD_CMD_ID, 1);
    set_reg_id_val(w.data(), BD_DEP_GDMA_ID, 0);
    tpu_initialize();
    cmodel_call_atomic(0, w.data(), ENGINE_BD);
    cmd_id_node ids{};
    ids.bd_cmd_id = 1;
    tpu_set_id_node(&ids);
    tpu_poll();
    // Initialises again so that later operations do not continue from the id set by hand.
    tpu_initialize();
}

TEST_F(PoolOps, TwoBatchItemsOfThreeChannelsAndAMaskedLane) {
    const dim4 shape = {2, 3, 5, 6};
    // The fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::vector<float> x(2 * 3 * 5 * 6);
    for (float &v : x) v = u(g);
    put(kIn, shape, x);
    // With negative infinity as the pad value, padded positions cannot win against the inputs,
    // which lie between -50 and 50. Each 3 x 3 window with pad 1 covers some real elements.
    const float ninf = -std::numeric_limits<float>::infinity();
    const std::vector<float> want = max_ref<float>(x, shape, 3, 1, ninf);
    const dim4 out = {2, 3, 5, 6};
    // 1234.5 lies outside the input range, so it cannot be a pooling result and marks elements
    // that were not written.
    const std::vector<float> sentinel(want.size(), 1234.5f);
    put(kOut, out, sentinel);
    tpu_bdc_fp_max_pool2d(kOut, kIn, &shape, &k3, &kPad1, &kOne, &kOne, DT_FP32,
                          sc(fbits(ninf)));
    tpu_poll();
    // Exact comparison is right for floats here, because a maximum copies one of its inputs and
    // rounds nothing.
    EXPECT_EQ(get<float>(kOut, out), want);

    // The same command with lane 1 masked off: channel 1 of both items keeps
    // its contents.
    put(kOut, out, sentinel);
    // Recording happens with the model switched off, so it leaves the sentinel in kOut intact
    // until run_masked executes the command.
    const std::vector<uint32_t> cmd = command_of([&] {
        tpu_bdc_fp_max_pool2d(kOut, kIn, &shape, &k3, &kPad1, &kOne, &kOne, DT_FP32,
                              sc(fbits(ninf)));
    });
    // Clears bit 1 and leaves the other 63 lanes on. Channels sit in the lane of the same number,
    // so this hits channel 1 only.
    run_masked(cmd, ~0ull & ~(1ull << 1));
    const std::vector<float> got = get<float>(kOut, out);
    for (size_t i = 0; i < got.size(); i++) {
        // Each channel holds 30 values, so i / 30 counts channels across both items and the
        // remainder by 3 gives the channel: i = 130 yields 4, which is channel 1 of the second
        // item.
        const int c = (int)(i / (5 * 6)) % 3;
        EXPECT_EQ(got[i], c == 1 ? 1234.5f : want[i]) << i;
    }
}

TEST_F(PoolOps, UnknownSubTypeStopsTheDispatch) {
    const dim4 shape = {1, 1, 2, 2};
    // Starts from a valid command, so the sub-type changed below is the only thing the dispatch
    // can object to.
    std::vector<uint32_t> cmd = command_of([&] {
        tpu_bdc_int8_max_pool2d(kOut, kIn, &shape, &k2, &kNoPad, &kOne, &kOne, DT_INT8, sc(0));
    });
    set_reg_id_val(cmd.data(), BD_EU_TYPE, 3);
    // The dispatch function is called directly on the command words and must end in its own
    // assertion, exiting with 255, rather than run some other pooling.
    EXPECT_EXIT(QK_DEATH(atomic_pooling_depthwise(0, cmd.data())), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_pooling_depthwise",
                                   "atomic_pooling_depthwise", "[0-9]+", "0", "none."));
}

}  // namespace

}  // namespace kernel_tpu_bdc_pool_test
