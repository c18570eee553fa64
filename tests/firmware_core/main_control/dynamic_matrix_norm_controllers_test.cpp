// The global controllers of the matrix, recurrent, softmax and normalisation
// layers and of adaptive pooling, reduction and arg, called on the test
// thread: one layer record in global memory, its tensors described inline
// (coefficient records carry dtype, shape and address), its outputs
// pre-created in the table. The tests read back what the controller
// registered (dims, shape, dtype) and, for a few, the layer's output data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common_def.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_fc.h"
#include "nodechip_glu.h"
#include "nodechip_group_norm.h"
#include "nodechip_gru.h"
#include "nodechip_lrn.h"
#include "nodechip_lstm.h"
#include "nodechip_pixel_norm.h"
#include "nodechip_prelu.h"
#include "nodechip_reduce.h"
#include "nodechip_scale.h"
#include "nodechip_scalelut.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_matrix_norm_controllers_test {

namespace {

using qk_test::DynamicStreamWriter;
using qk_test::InputRecord;
using qk_test::OutputRecord;

// The test's memory map, as offsets from G: stream at 0x1000, kBase at 0x100000, inputs from
// 0x200000, outputs from 0x800000, with the bound at 16 MiB (0x1000000). The regions must stay
// disjoint, since tests check that the output area keeps its old bytes.
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kBase = G + 0x100000;
constexpr uint64_t kBounds[1] = {G + (16ull << 20)};
constexpr uint64_t kOffsets[1] = {0};
constexpr uint64_t kStreamAt = G + 0x1000;
constexpr uint64_t kData = G + 0x200000;   // inputs, 0x100000 apart
constexpr uint64_t kOutAt = G + 0x800000;  // outputs, 0x100000 apart
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";

using ctrl_t = void (*)(dynamic_context_t *, global_tensor_info_t *);

// An empty shape stands for a 0-d tensor; ArgChecks uses it to reach the lower dims limit.
struct tensor {
    int32_t dtype = QK_DTYPE_FP32;
    std::vector<int32_t> shape;
};

using qk_test::record_bytes;

// Input 2, for example, lies at G + 0x400000. Six slots fit before the outputs begin, and slot 5
// (G + 0x700000) is also the scratch buffer that reduce_rec hands out, so a reduction test must
// not use a sixth input.
uint64_t in_addr(int i) { return kData + 0x100000ull * (uint64_t)i; }
uint64_t out_addr(int i) { return kOutAt + 0x100000ull * (uint64_t)i; }

// What the table holds for a tensor after the layer.
struct described {
    // out() overwrites all three fields from the table.
    int32_t dtype = -1;
    std::vector<int32_t> shape;
    int32_t elem_num = 0;
};

// A test calls run() once per layer and then reads the table through out() or shape(). Because
// run() initialises ctx anew, tests that read back several runs call dynamic_context_destroy
// between them, after the last read of the earlier run.
class DynamicMatrixNormControllers : public qk_test::DynamicNodeTest {
protected:
    // One layer over inputs (coefficient records at in_addr(i)) writing
    // outputs (output i at out_addr(i) with the stream dtype out_dtypes[i]).
    void run(ctrl_t ctrl, const std::vector<tensor> &inputs, const std::vector<int32_t> &out_dtypes,
             const std::vector<uint8_t> &params) {
        // Input i gets tensor id i + 1 and output k gets id 40 + k, so the two ranges stay apart
        // as long as there are fewer than 40 inputs. The input dtype and shape travel in the
        // record itself; an output record carries only dtype and address, which leaves the shape
        // for the controller to settle.
        std::vector<InputRecord> in;
        for (size_t i = 0; i < inputs.size(); i++)
            in.push_back({.type = 1, .id = (uint32_t)i + 1, .dtype = (uint32_t)inputs[i].dtype,
                          .shape = inputs[i].shape, .addr = in_addr((int)i)});
        std::vector<OutputRecord> out;
        for (size_t k = 0; k < out_dtypes.size(); k++)
            out.push_back({.type = 0, .id = 40 + (uint32_t)k, .dtype = (uint32_t)out_dtypes[k],
                           .addr = out_addr((int)k)});
        DynamicStreamWriter w;
        w.global_layer(7, in, out, params);
        // The whole record is written to global memory before the context is set up on it, so the
        // local writer is no longer needed afterwards.
        host_dma_copy_s2d_cmodel(kStreamAt, w.bytes.data(), w.bytes.size(), 0);
        // The stream is passed as the simulator's own address for it, the start of global memory
        // plus the offset 0x1000, while kBase and the bounds stay device addresses starting from
        // G.
        dynamic_context_init(&ctx, get_global_memaddr(0) + (kStreamAt - G), kBase, 1, kBounds,
                             kOffsets, 0);
        // The entries go in after the context is initialised and before the layer runs. The key
        // holds the id in its upper half and 1 in the lower, so output 0 is 40 << 16 | 1 =
        // 0x280001. Apart from the id each entry is zero, which is why an output that no
        // controller describes reads back with dims 0.
        for (size_t k = 0; k < out_dtypes.size(); k++) {
            dynamic_tensor_info_t s{};
            s.tensor_id = 40 + (int32_t)k;
            dynamic_context_tensor_push_front(&ctx, (uint32_t)s.tensor_id << 16 | 1u, &s);
        }
        run_global_record(ctrl);
    }

    // Looks the output up by its id alone; the other fields of info start at zero and are there to
    // be filled by the lookup. Valid only after run() and before the context is destroyed.
    described out(int k) {
        dynamic_tensor_info_t info{};
        info.tensor_id = 40 + k;
        dynamic_context_tensor_find_info(&ctx, &info);
        described d;
        d.dtype = info.dtype;
        // Only the first dims extents count. With dims 0 the vector is empty, which the LSTM and
        // GRU tests rely on to show that no shape was registered.
        d.shape.assign(info.shape, info.shape + info.dims);
        d.elem_num = info.elem_num;
        return d;
    }

    std::vector<int32_t> shape(int k) { return out(k).shape; }

    // The run, in a child that must stop at line with the expression and info.
    void expect_stop(ctrl_t ctrl, const std::vector<tensor> &inputs,
                     const std::vector<int32_t> &out_dtypes, const std::vector<uint8_t> &params,
                     const std::string &func, int line, const std::string &expr,
                     const std::string &info) {
        // The layer runs in the death test's child process, so its table and memory writes never
        // reach the parent, and out() says nothing about this run. Exit code 255 and the message
        // must both match.
        EXPECT_EXIT(QK_DEATH(run(ctrl, inputs, out_dtypes, params)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, func, std::to_string(line), expr, info).substr(1));
    }
};

// The length is taken from the element type, so a vector of uint32_t writes raw words, as the fill
// patterns do.
template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
}

// n counts elements, not bytes. Reading as uint32_t compares bit patterns, which avoids float
// comparison when looking for the fill value.
template <typename T>
std::vector<T> get(uint64_t addr, size_t n) {
    std::vector<T> v(n);
    host_dma_copy_d2s_cmodel(v.data(), addr, n * sizeof(T), 0);
    return v;
}

// Repeatable test data in steps of 1/8 from -3.75 to 3.75, all exact in FP32. With seed 1 the
// first values are (7 - 30) / 8 = -2.875 and (36 - 30) / 8 = 0.75. As 29 and 61 share no factor,
// 61 consecutive elements are all different.
std::vector<float> ramp(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 29 + seed * 7) % 61) - 30) / 8.0f;
    return v;
}

// A zeroed parameter block, used where only its length matters.
std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0); }

// ---- the frame --------------------------------------------------------------------------------

struct sized {
    ctrl_t ctrl;
    const char *func;
    size_t bytes;
    // The source line the stop message must carry. It is matched literally, so moving the check
    // within the controller's source means updating the number here.
    int line;
    // The type name as spelled inside the check's sizeof, matched as text against the message.
    const char *record;
};

// One row per controller whose record type is fixed. Softmax is left out because its record
// depends on the inputs; it has its own test below. The name in each row has to be the type used
// in the sizeof beside it, including dyn_glu_global_spec_t for the GRU.
const sized kSized[] = {
    {dynamic_glb_fc_layer_ctrl, "dynamic_glb_fc_layer_ctrl", sizeof(fc_global_spec_t), 765,
     "fc_global_spec_t"},
    {dynamic_glb_batch_matmul_ctrl, "dynamic_glb_batch_matmul_ctrl",
     sizeof(batch_matmul_common_spec_t), 2456, "batch_matmul_common_spec_t"},
    {dynamic_glb_glu_ctrl, "dynamic_glb_glu_ctrl", sizeof(glu_global_spec_t), 2699,
     "glu_global_spec_t"},
    {dynamic_glb_prelu_ctrl, "dynamic_glb_prelu_ctrl", sizeof(prelu_spec_t), 2823, "prelu_spec_t"},
    {dynamic_glb_scale_ctrl, "dynamic_glb_scale_ctrl", sizeof(scale_global_spec_t), 2604,
     "scale_global_spec_t"},
    {dynamic_glb_scale_lut_ctrl, "dynamic_glb_scale_lut_ctrl", sizeof(scalelut_param_t), 3527,
     "scalelut_param_t"},
    {dynamic_glb_batchnorm_ctrl, "dynamic_glb_batchnorm_ctrl", sizeof(batchnorm_spec_t), 2572,
     "batchnorm_spec_t"},
    {dynamic_glb_group_norm_ctrl, "dynamic_glb_group_norm_ctrl",
     sizeof(group_norm_global_param_t), 2986, "group_norm_global_param_t"},
    {dynamic_glb_layer_norm_ctrl, "dynamic_glb_layer_norm_ctrl", sizeof(layer_norm_global_spec_t),
     3117, "layer_norm_global_spec_t"},
    {dynamic_glb_pixel_norm_ctrl, "dynamic_glb_pixel_norm_ctrl", sizeof(pixel_norm_global_spec_t),
     3463, "pixel_norm_global_spec_t"},
    {dynamic_glb_lrn_ctrl, "dynamic_glb_lrn_ctrl", sizeof(dyn_lrn_global_param_t), 3423,
     "dyn_lrn_global_param_t"},
    {dynamic_glb_pytorch_lstm_layer_ctrl, "dynamic_glb_pytorch_lstm_layer_ctrl",
     sizeof(pytorch_lstm_param_t), 2381, "pytorch_lstm_param_t"},
    {dynamic_glb_gru_ctrl, "dynamic_glb_gru_ctrl", sizeof(dyn_glu_global_spec_t), 3400,
     "dyn_glu_global_spec_t"},
    {dynamic_glb_adaptive_pool_layer_ctrl, "dynamic_glb_adaptive_pool_layer_ctrl",
     sizeof(adaptive_global_spec_t), 1971, "adaptive_global_spec_t"},
    {dynamic_glb_reduce_full_ctrl, "dynamic_glb_reduce_full_ctrl",
     sizeof(reduce_full_global_spec_t), 2045, "reduce_full_global_spec_t"},
    {dynamic_glb_arg_ctrl, "dynamic_glb_arg_ctrl", sizeof(arg_common_spec_t), 2725,
     "arg_common_spec_t"},
};

// One byte over the record is the smallest block that must be refused. All controllers get the
// same single 2x3 input, even those that normally take more, so the size check has to come before
// anything that depends on the inputs; otherwise the stop would name another line.
TEST_F(DynamicMatrixNormControllers, ABlockLongerThanTheRecordStops) {
    for (const sized &c : kSized)
        expect_stop(c.ctrl, {{QK_DTYPE_FP32, {2, 3}}}, {QK_DTYPE_FP32}, bytes(c.bytes + 1), c.func,
                    c.line, std::string("ctx->layer_param_size <= sizeof(") + c.record + ")",
                    "none.");
}

// An input with an extent 0: no layer, the output still described.
TEST_F(DynamicMatrixNormControllers, EmptyInputsSkipTheLayer) {
    // Each row gives the inputs and the description expected for output 0. The parameter block is
    // empty, which the size check permits because it sets only an upper limit.
    struct row {
        ctrl_t ctrl;
        std::vector<tensor> in;
        std::vector<int32_t> shape;
        int32_t elem_num;
    };
    // The zero extent need not be in input 0: in the batchnorm and scale rows it is input 1 that
    // is empty. The output then keeps input 0's shape {2, 3, 4}, yet elem_num is expected to be 0
    // and not the product 24.
    const row rows[] = {
        {dynamic_glb_fc_layer_ctrl, {{QK_DTYPE_FP32, {0, 8}}, {QK_DTYPE_FP32, {8, 10}}}, {0, 10}, 0},
        {dynamic_glb_prelu_ctrl, {{QK_DTYPE_FP32, {2, 0, 3}}}, {2, 0, 3}, 0},
        {dynamic_glb_batchnorm_ctrl,
         {{QK_DTYPE_FP32, {2, 3, 4}}, {QK_DTYPE_FP32, {0}}, {QK_DTYPE_FP32, {3}}},
         {2, 3, 4},
         0},
        {dynamic_glb_scale_lut_ctrl, {{QK_DTYPE_UINT8, {1, 0, 2, 2}}}, {1, 0, 2, 2}, 0},
        {dynamic_glb_pixel_norm_ctrl, {{QK_DTYPE_FP32, {1, 3, 0, 2}}}, {1, 3, 0, 2}, 0},
        {dynamic_glb_lrn_ctrl, {{QK_DTYPE_FP32, {0, 3, 2, 2}}}, {0, 3, 2, 2}, 0},
        {dynamic_glb_scale_ctrl, {{QK_DTYPE_FP32, {2, 3, 4}}, {QK_DTYPE_FP32, {0}}}, {2, 3, 4}, 0},
    };
    for (const row &r : rows) {
        // A known pattern in the first 16 output words makes a write by the layer there visible.
        put(out_addr(0), std::vector<uint32_t>(16, 0xA5A5A5A5u));
        // The stream declares INT8, which none of the rows uses for input 0, so the dtype check
        // below passes only if the controller takes the dtype from input 0.
        run(r.ctrl, r.in, {QK_DTYPE_INT8}, {});
        EXPECT_EQ(shape(0), r.shape);
        EXPECT_EQ(out(0).dtype, r.in[0].dtype);
        EXPECT_EQ(out(0).elem_num, r.elem_num);
        EXPECT_EQ(get<uint32_t>(out_addr(0), 16), std::vector<uint32_t>(16, 0xA5A5A5A5u));
        dynamic_context_destroy(&ctx);
    }
}

// ---- matrix and softmax -----------------------------------------------------------------------

TEST_F(DynamicMatrixNormControllers, BatchMatmulOutputDtypeRule) {
    // a and b are the input dtypes and word is the signed value placed in the record; expect is
    // the dtype registered for the output.
    struct row {
        int32_t a, b, word, expect;
    };
    // Rows one and two differ only in word: for two UINT8 inputs -1 gives INT32 and 0 gives UINT8.
    // With word 3, an INT8 second input makes the result INT8. A negative word alone does not mean
    // INT32: UINT8 by FP16 with -5 stays UINT8, and FP16 by FP16 stays FP16.
    const row rows[] = {
        {QK_DTYPE_UINT8, QK_DTYPE_UINT8, -1, QK_DTYPE_INT32},
        {QK_DTYPE_UINT8, QK_DTYPE_UINT8, 0, QK_DTYPE_UINT8},
        {QK_DTYPE_UINT8, QK_DTYPE_FP16, -5, QK_DTYPE_UINT8},
        {QK_DTYPE_INT8, QK_DTYPE_UINT8, -1, QK_DTYPE_INT32},
        {QK_DTYPE_UINT8, QK_DTYPE_INT8, 3, QK_DTYPE_INT8},
        {QK_DTYPE_FP16, QK_DTYPE_FP16, -1, QK_DTYPE_FP16},
    };
    for (const row &r : rows) {
        batch_matmul_common_spec_t rec{};
        // For the 8-bit rows this says INT32 even where UINT8 or INT8 is expected, so those rows
        // fail if the controller merely copies the field.
        rec.out_dtype = r.a == QK_DTYPE_FP16 ? QK_DTYPE_FP16 : QK_DTYPE_INT32;
        rec.zp_is_const = 1;
        // The word is written by byte offset, not by field name, so the compiler will not notice a
        // change in the record's layout; the offset 28 must then be adjusted by hand.
        memcpy((uint8_t *)&rec + 28, &r.word, 4);
        // An empty product: the layer writes the shape and computes nothing.
        run(dynamic_glb_batch_matmul_ctrl, {{r.a, {1, 0, 4}}, {r.b, {1, 4, 3}}}, {r.a}, record_bytes(rec));
        EXPECT_EQ(out(0).dtype, r.expect) << r.a << " x " << r.b << " word " << r.word;
        // The product of {1, 0, 4} and {1, 4, 3} keeps the batch 1, the 0 rows of the left side
        // and the 3 columns of the right.
        EXPECT_EQ(shape(0), (std::vector<int32_t>{1, 0, 3}));
        dynamic_context_destroy(&ctx);
    }
}

// Both refusals use the same 21-byte block and differ in the line and type named, which shows
// which record was chosen before the size was compared. If either record grows to 21 bytes or
// more, the block becomes legal and its length here has to grow too.
TEST_F(DynamicMatrixNormControllers, SoftmaxRecordFollowsTheInputCount) {
    // Two inputs: the table road, whose record is named in the size message.
    expect_stop(dynamic_glb_softmax_layer_ctrl, {{QK_DTYPE_INT8, {2, 5}}, {QK_DTYPE_FP32, {256}}},
                {QK_DTYPE_INT8}, bytes(21), "dynamic_glb_softmax_layer_ctrl", 1581,
                "ctx->layer_param_size <= sizeof(softmax_tflite_fix8b_param_t)", "none.");
    // Three inputs (and one): the float road.
    expect_stop(dynamic_glb_softmax_layer_ctrl,
                {{QK_DTYPE_FP32, {2, 5}}, {QK_DTYPE_FP32, {1}}, {QK_DTYPE_FP32, {1}}},
                {QK_DTYPE_FP32}, bytes(21), "dynamic_glb_softmax_layer_ctrl", 1590,
                "ctx->layer_param_size <= sizeof(softmax_global_param_t)", "none.");
    // The float road's output is checked end to end (its tables come with
    // the firmware); here the description.
    softmax_global_param_t rec{1.0f, 1, 1, 0, 0};
    // The zero extent leaves no elements to compute. The stream says INT8 and input 0 FP32, so the
    // result shows that the dtype follows the input.
    run(dynamic_glb_softmax_layer_ctrl,
        {{QK_DTYPE_FP32, {2, 0}}, {QK_DTYPE_FP32, {1}}, {QK_DTYPE_FP32, {1}}}, {QK_DTYPE_INT8},
        record_bytes(rec));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP32);
}

// ---- GLU and scale --------------------------------------------------------------------------

TEST_F(DynamicMatrixNormControllers, GluHalvesTheSplitAxis) {
    // 28 values cover the 24 elements of the 4x6 input. The second run reads the same memory as
    // 8x2, which needs only 16, so nothing is written again.
    put(in_addr(0), ramp(28, 1));
    run(dynamic_glb_glu_ctrl, {{QK_DTYPE_FP32, {4, 6}}}, {QK_DTYPE_FP32},
        record_bytes(glu_global_spec_t{-1}));
    // Axis -1 of a 2-d input is axis 1, and its extent 6 becomes 3.
    EXPECT_EQ(shape(0), (std::vector<int32_t>{4, 3}));
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP32);
    dynamic_context_destroy(&ctx);
    // Splitting along axis 0 turns 8 into 4 and leaves the other extent alone.
    run(dynamic_glb_glu_ctrl, {{QK_DTYPE_FP32, {8, 2}}}, {QK_DTYPE_FP32},
        record_bytes(glu_global_spec_t{0}));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{4, 2}));
}

TEST_F(DynamicMatrixNormControllers, GluStopsOnAnEmptyExtentOrAnAxisOutsideTheInput) {
    // Axis -1 is valid here, so only the zero extent can cause the stop.
    expect_stop(dynamic_glb_glu_ctrl, {{QK_DTYPE_FP32, {4, 0}}}, {QK_DTYPE_FP32},
                record_bytes(glu_global_spec_t{-1}), "dynamic_glb_glu_ctrl", 2703,
                "input_spec->shape[i] > 0", "none.");
    // A refusal before any command: the output area stays as it was.
    EXPECT_EXIT(QK_DEATH({
                    run(dynamic_glb_glu_ctrl, {{QK_DTYPE_FP32, {4, 6}}}, {QK_DTYPE_FP32},
                        record_bytes(glu_global_spec_t{4}));
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "dynamic_glb_glu_ctrl", "[0-9]+",
                                   "0 <= axis && axis < dims", "split axis 4 of a 2-d input"));
    // -3 + 2 = -1 is still negative, so adding the rank once does not bring the axis into range.
    // The message must show the axis as given, -3, and not the adjusted value.
    EXPECT_EXIT(QK_DEATH({
                    run(dynamic_glb_glu_ctrl, {{QK_DTYPE_FP32, {4, 6}}}, {QK_DTYPE_FP32},
                        record_bytes(glu_global_spec_t{-3}));
                }),
                testing::ExitedWithCode(255), "split axis -3 of a 2-d input");
}

// The 2x3 scale covers the two leading axes of a 2x3x4x5 input, and the output keeps the input's
// shape. The refusals reuse the same record, so only the shapes differ.
TEST_F(DynamicMatrixNormControllers, ScaleChecksTheScaleShape) {
    scale_global_spec_t rec{};
    rec.axis = 0;
    rec.axis_num = 2;
    put(in_addr(0), ramp(120, 2));
    put(in_addr(1), ramp(6, 5));
    run(dynamic_glb_scale_ctrl, {{QK_DTYPE_FP32, {2, 3, 4, 5}}, {QK_DTYPE_FP32, {2, 3}}},
        {QK_DTYPE_FP32}, record_bytes(rec));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 3, 4, 5}));
    // Fails at i = 1, where the input has 3 and the scale 4.
    expect_stop(dynamic_glb_scale_ctrl, {{QK_DTYPE_FP32, {2, 3, 4, 5}}, {QK_DTYPE_FP32, {2, 4}}},
                {QK_DTYPE_FP32}, record_bytes(rec), "dynamic_glb_scale_ctrl", 2611,
                "input_spec->shape[i] >= scale_spec->shape[i]", "none.");
    // All extents that both shapes have are equal, so only the rank 2 against 3 can stop this. The
    // rank is checked first because the comparison of extents would otherwise go past the input's
    // last axis.
    expect_stop(dynamic_glb_scale_ctrl, {{QK_DTYPE_FP32, {2, 3}}, {QK_DTYPE_FP32, {2, 3, 1}}},
                {QK_DTYPE_FP32}, record_bytes(rec), "dynamic_glb_scale_ctrl", 2609,
                "input_spec->dims >= scale_spec->dims", "none.");
}

// ---- normalisation ----------------------------------------------------------------------------

TEST_F(DynamicMatrixNormControllers, LayerNormOutputsAndInputs) {
    // 80 values fill the 2x5x8 input; the 8 in slot 1 serve as the bias of the last run.
    put(in_addr(0), ramp(80, 4));
    put(in_addr(1), ramp(8, 6));
    // Mean only: two outputs, the mean with 1 from the axis on.
    layer_norm_global_spec_t rec{-1, 1e-5f, 0, 1, 0};
    run(dynamic_glb_layer_norm_ctrl, {{QK_DTYPE_FP32, {2, 5, 8}}}, {QK_DTYPE_FP32, QK_DTYPE_FP32},
        record_bytes(rec));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 5, 8}));
    // Axis -1 becomes 2, so the mean keeps 2 and 5 and has 1 in place of 8.
    EXPECT_EQ(shape(1), (std::vector<int32_t>{2, 5, 1}));
    dynamic_context_destroy(&ctx);
    // Mean and rstd over the last two axes.
    rec = {1, 1e-5f, 0, 1, 1};
    // Starting from axis 1, both 5 and 8 collapse to 1. Three outputs are listed because the count
    // must be one plus each statistic switched on.
    run(dynamic_glb_layer_norm_ctrl, {{QK_DTYPE_FP32, {2, 5, 8}}},
        {QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32}, record_bytes(rec));
    EXPECT_EQ(shape(1), (std::vector<int32_t>{2, 1, 1}));
    EXPECT_EQ(shape(2), (std::vector<int32_t>{2, 1, 1}));
    dynamic_context_destroy(&ctx);
    // Bias only: input 1 is the bias (its values are checked end to end).
    rec = {-1, 1e-5f, 2, 0, 0};
    // The bias has the input's rank, with 1 on the axes before the normalised one. The word 2 asks
    // for one extra input, hence two in total.
    run(dynamic_glb_layer_norm_ctrl, {{QK_DTYPE_FP32, {2, 5, 8}}, {QK_DTYPE_FP32, {1, 1, 8}}},
        {QK_DTYPE_FP32}, record_bytes(rec));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 5, 8}));
}

TEST_F(DynamicMatrixNormControllers, LayerNormChecksAfterTheLayer) {
    // The third field selects the extra inputs: 1 for the weight, 2 for the bias, 3 for both, in
    // that order after input 0. This record therefore needs exactly three inputs.
    const layer_norm_global_spec_t affine3{-1, 1e-5f, 3, 0, 0};
    // These stops are raised in the shape inference function and not in the controller, so the
    // message carries this name.
    const std::string f = "layer_norm_shape_infer";
    // The weight {1, 8} would line up with the input's trailing axes, but equal rank is required,
    // so 2 against 3 is refused.
    expect_stop(dynamic_glb_layer_norm_ctrl,
                {{QK_DTYPE_FP32, {2, 5, 8}}, {QK_DTYPE_FP32, {1, 8}}, {QK_DTYPE_FP32, {1, 1, 8}}},
                {QK_DTYPE_FP32}, record_bytes(affine3), f, 3072, "(wg_spec->dims) == (dims)",
                "wg_spec->dims=2 vs dims=3");
    // A weight only, with a third input the layer does not read.
    expect_stop(dynamic_glb_layer_norm_ctrl,
                {{QK_DTYPE_FP32, {2, 5, 8}}, {QK_DTYPE_FP32, {1, 1, 8}}, {QK_DTYPE_FP32, {1}}},
                {QK_DTYPE_FP32}, record_bytes(layer_norm_global_spec_t{-1, 1e-5f, 1, 0, 0}), f, 3057,
                "(tensor_info->input_num) == (num_inputs)",
                "tensor_info->input_num=3 vs num_inputs=2");
    // With no statistic switched on only one output is allowed, so the second one is the mismatch.
    expect_stop(dynamic_glb_layer_norm_ctrl, {{QK_DTYPE_FP32, {2, 5, 8}}},
                {QK_DTYPE_FP32, QK_DTYPE_FP32}, record_bytes(layer_norm_global_spec_t{-1, 1e-5f, 0, 0, 0}),
                f, 3058, "(tensor_info->output_num) == (num_outputs)",
                "tensor_info->output_num=2 vs num_outputs=1");
    // With axis -1 the extents before axis 2 must be 1; the bias has 5 at i = 1. The weight is
    // valid, so the stop belongs to the bias.
    expect_stop(dynamic_glb_layer_norm_ctrl,
                {{QK_DTYPE_FP32, {2, 5, 8}}, {QK_DTYPE_FP32, {1, 1, 8}}, {QK_DTYPE_FP32, {1, 5, 8}}},
                {QK_DTYPE_FP32}, record_bytes(affine3), f, 3085, "(bs_spec->shape[i]) == (len)",
                "bs_spec->shape[i]=5 vs len=1");
    // All shapes fit, leaving the FP16 weight against FP32 as the only difference. The dtype
    // numbers are built from the constants, so the text follows if their values change.
    expect_stop(dynamic_glb_layer_norm_ctrl,
                {{QK_DTYPE_FP32, {2, 5, 8}}, {QK_DTYPE_FP16, {1, 1, 8}}, {QK_DTYPE_FP32, {1, 1, 8}}},
                {QK_DTYPE_FP32}, record_bytes(affine3), f, 3091, "(wg_spec->dtype) == (dtype)",
                "wg_spec->dtype=" + std::to_string(QK_DTYPE_FP16) + " vs dtype=" + std::to_string(QK_DTYPE_FP32));
    // With the switch off the layer's own check of the affine word is silent.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    run(dynamic_glb_layer_norm_ctrl, {{QK_DTYPE_FP32, {2, 5, 8}}}, {QK_DTYPE_FP32},
                        record_bytes(layer_norm_global_spec_t{-1, 1e-5f, 4, 0, 0}));
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, f, "3046", "0 <= common->affine && common->affine < 4",
                                   "none.")
                    .substr(1));
}

TEST_F(DynamicMatrixNormControllers, GroupNormDescribesInputZero) {
    // FP16 in the stream against FP32 in the input tells the two possible sources of the output
    // dtype apart.
    run(dynamic_glb_group_norm_ctrl, {{QK_DTYPE_FP32, {2, 0, 3, 3}}}, {QK_DTYPE_FP16},
        record_bytes(group_norm_global_param_t{2, 1e-5f, 0, 1}));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 0, 3, 3}));
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP32);
}

// ---- recurrent ----------------------------------------------------------------------------------

TEST_F(DynamicMatrixNormControllers, LstmOutputZeroFromInputsZeroAndOne) {
    // An empty sequence: no layer, the outputs still described.
    pytorch_lstm_param_t rec{};
    // In the expected {0, 3, 6} the 0 comes from input 0, whose last extent 4 does not appear; the
    // 6 is the last extent of the {1, 3, 6} inputs.
    run(dynamic_glb_pytorch_lstm_layer_ctrl,
        {{QK_DTYPE_FP32, {0, 3, 4}}, {QK_DTYPE_FP32, {1, 3, 6}}, {QK_DTYPE_FP32, {1, 3, 6}}},
        {QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP32}, record_bytes(rec));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{0, 3, 6}));
    // Only output 0 is registered.
    EXPECT_TRUE(shape(1).empty());
}

TEST_F(DynamicMatrixNormControllers, GruOutputsTakeInputZerosDtype) {
    // With the layer skipped, just the controller's own registration is left to see: both outputs
    // get FP16 although the stream says FP32, and no shape is set.
    dyn_glu_global_spec_t rec{};
    rec.skip_code = 1;  // the layer returns at once
    run(dynamic_glb_gru_ctrl, {{QK_DTYPE_FP16, {5, 2, 4}}}, {QK_DTYPE_FP32, QK_DTYPE_FP32},
        record_bytes(rec));
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP16);
    EXPECT_EQ(out(1).dtype, QK_DTYPE_FP16);
    EXPECT_TRUE(shape(0).empty());
}

// ---- pooling, reduction and arg -----------------------------------------------------------------

TEST_F(DynamicMatrixNormControllers, AdaptivePoolTakesHAndWFromTheRecord) {
    put(in_addr(0), ramp(2 * 3 * 6 * 6, 1));
    // 36 words are the 2 * 3 * 2 * 3 output elements at four bytes each. Filling them first lets
    // the loop below prove that every one was written.
    put(out_addr(0), std::vector<uint32_t>(36, 0xA5A5A5A5u));
    run(dynamic_glb_adaptive_pool_layer_ctrl, {{QK_DTYPE_FP32, {2, 3, 6, 6}}}, {QK_DTYPE_FP16},
        record_bytes(adaptive_global_spec_t{2, 3, 1}));
    // The layer sized its output from the output's tensor record.
    const std::vector<uint32_t> y = get<uint32_t>(out_addr(0), 36);
    for (int i = 0; i < 36; i++) EXPECT_NE(y[i], 0xA5A5A5A5u) << i;
    EXPECT_EQ(shape(0), (std::vector<int32_t>{2, 3, 2, 3}));
    // The output dtype is the stream's.
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP16);
}

// Builds a sum over the given axes. Pass at most eight, the limit the controller enforces on
// axis_num; the refusal test raises the count by hand and so never stores a ninth entry. The
// buffer lies just below the outputs.
reduce_full_global_spec_t reduce_rec(std::vector<int32_t> axes, uint32_t keep) {
    reduce_full_global_spec_t r{};
    for (size_t i = 0; i < axes.size(); i++) r.axis_list[i] = axes[i];
    r.axis_num = (int32_t)axes.size();
    r.method = REDUCE_SUM;
    r.keep_dims = keep;
    r.buffer_global_addr = G + 0x700000;
    return r;
}

TEST_F(DynamicMatrixNormControllers, ReductionShapeRule) {
    struct row {
        std::vector<int32_t> in, axes;
        uint32_t keep;
        std::vector<int32_t> expect;
    };
    // Reducing {2, 3, 4} over axis 1 gives {2, 4} when keep is 0 and {2, 1, 4} when it is 1. Over
    // axes 0 and 2 only the 3 is left, and a full reduction with keep gives {1, 1, 1}.
    const row rows[] = {
        {{2, 3, 4}, {1}, 0, {2, 4}},
        {{2, 3, 4}, {1}, 1, {2, 1, 4}},
        {{2, 3, 4}, {0, 2}, 0, {3}},
        {{2, 3, 4}, {0, 1, 2}, 1, {1, 1, 1}},
        {{2, 0, 4}, {2}, 0, {2}},
    };
    for (const row &r : rows) {
        put(out_addr(0), std::vector<uint32_t>(32, 0xA5A5A5A5u));
        // 24 values fill the 2x3x4 input of the rows that compute.
        put(in_addr(0), ramp(24, 2));
        run(dynamic_glb_reduce_full_ctrl, {{QK_DTYPE_FP32, r.in}}, {QK_DTYPE_FP32},
            record_bytes(reduce_rec(r.axes, r.keep)));
        EXPECT_EQ(shape(0), r.expect);
        // Only the middle extent is examined, as that is where the table has its zero. A new row
        // with a zero elsewhere needs a wider test here.
        if (r.in[1] == 0) {  // no layer call: the output area is untouched
            EXPECT_EQ(get<uint32_t>(out_addr(0), 32), std::vector<uint32_t>(32, 0xA5A5A5A5u));
        } else {
            // One word is enough, since each computed row has at least one element. A correct sum
            // cannot equal the pattern by chance: read as a float it is a tiny negative number,
            // while the sums are multiples of 1/8.
            EXPECT_NE(get<uint32_t>(out_addr(0), 1)[0], 0xA5A5A5A5u);
        }
        dynamic_context_destroy(&ctx);
    }
}

TEST_F(DynamicMatrixNormControllers, ReductionRefusesAxesOutsideTheInput) {
    EXPECT_EXIT(QK_DEATH(run(dynamic_glb_reduce_full_ctrl, {{QK_DTYPE_FP32, {2, 3, 4}}},
                             {QK_DTYPE_FP32}, record_bytes(reduce_rec({5}, 0)))),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "dynamic_glb_reduce_full_ctrl", "[0-9]+",
                                   "0 <= axis_list[i] && axis_list[i] < dims",
                                   "axis_list[0]=5, dims=3"));
    // The one stored axis is valid, so the count 9, the first above the limit, is what gets
    // refused.
    reduce_full_global_spec_t many = reduce_rec({0}, 0);
    many.axis_num = 9;
    EXPECT_EXIT(QK_DEATH(run(dynamic_glb_reduce_full_ctrl, {{QK_DTYPE_FP32, {2, 3, 4}}},
                             {QK_DTYPE_FP32}, record_bytes(many))),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "dynamic_glb_reduce_full_ctrl", "[0-9]+", "axis_num <= 8",
                                   "axis_num=9"));
}

// The indices themselves are checked end to end.
TEST_F(DynamicMatrixNormControllers, ArgIndexDtypeAndShapes) {
    // The host copy stays in x so that the maxima can be worked out independently below. Both runs
    // read the same 4x5 input.
    std::vector<float> x = ramp(20, 9);
    put(in_addr(0), x);
    // One output, a zero index word: FP32 indices.
    run(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4, 5}}}, {QK_DTYPE_INT32},
        record_bytes(arg_common_spec_t{-1, 0, 0, 0, 0}));
    EXPECT_EQ(shape(0), (std::vector<int32_t>{4, 1}));
    // The stream asked for INT32, so FP32 here shows that the record's index word decides.
    EXPECT_EQ(out(0).dtype, QK_DTYPE_FP32);
    dynamic_context_destroy(&ctx);
    // Two outputs, INT32 indices, values of input 0's dtype.
    run(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4, 5}}}, {QK_DTYPE_FP32, QK_DTYPE_INT32},
        record_bytes(arg_common_spec_t{-1, 0, 1, 0, 1}));
    // The stream lists the two dtypes the other way round, FP32 then INT32, so these checks fail
    // if the controller copies them from there.
    EXPECT_EQ(out(0).dtype, QK_DTYPE_INT32);
    EXPECT_EQ(out(1).dtype, QK_DTYPE_FP32);
    EXPECT_EQ(shape(1), (std::vector<int32_t>{4, 1}));
    const std::vector<float> v = get<float>(out_addr(1), 4);
    for (int r = 0; r < 4; r++) {
        // Finds each row's maximum on the host. Row 0 holds -3.5, 0.125, 3.75, -0.25 and 3.375, so
        // best ends at 2 and the expected value is 3.75. The 20 values all differ, so ties do not
        // arise.
        int best = 0;
        for (int c = 1; c < 5; c++)
            if (x[r * 5 + c] > x[r * 5 + best]) best = c;
        // Exact equality is right because the maximum is one of the input values, not a computed
        // one.
        EXPECT_EQ(v[r], x[r * 5 + best]) << r;
    }
}

TEST_F(DynamicMatrixNormControllers, ArgChecks) {
    const std::string f = "dynamic_glb_arg_ctrl";
    // Axis 0 is in range for any input with at least one dimension, so the cases that share this
    // record fail only on rank or tensor counts.
    const std::vector<uint8_t> rec = record_bytes(arg_common_spec_t{0, 0, 1, 0, 0});
    // The limit is exclusive: seven dimensions are the most the controller accepts.
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {1, 1, 1, 1, 1, 1, 1, 2}}},
                {QK_DTYPE_INT32}, rec, f, 2729, "(input_spec->dims) < (8)",
                "input_spec->dims=8 vs 8=8");
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {}}}, {QK_DTYPE_INT32}, rec, f, 2728,
                "(input_spec->dims) > (0)", "input_spec->dims=0 vs 0=0");
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4}}, {QK_DTYPE_FP32, {4}}},
                {QK_DTYPE_INT32}, rec, f, 2730, "(tensor_info->input_num) == (1)",
                "tensor_info->input_num=2 vs 1=1");
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4}}},
                {QK_DTYPE_INT32, QK_DTYPE_FP32, QK_DTYPE_FP32}, rec, f, 2732,
                "(tensor_info->output_num) <= (2)", "tensor_info->output_num=3 vs 2=2");
    // With no output dtypes, run() writes no output records and creates no table entries, so the
    // count reaches the controller as 0.
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4}}}, {}, rec, f, 2731,
                "(tensor_info->output_num) >= (1)", "tensor_info->output_num=0 vs 1=1");
    // -3 + 2 = -1, and here the message shows the adjusted axis, unlike the GLU refusal, which
    // reports the axis as given.
    expect_stop(dynamic_glb_arg_ctrl, {{QK_DTYPE_FP32, {4, 5}}}, {QK_DTYPE_INT32},
                record_bytes(arg_common_spec_t{-3, 0, 1, 0, 0}), f, 2736,
                "(spec.axis)>=(0) && (spec.axis)<(input_spec->dims)",
                "spec.axis=-1 should in range [0,2)");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_matrix_norm_controllers_test
