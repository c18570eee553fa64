// Requests whose extents describe tensors that cannot lie in global memory.
// Extent products past 2^31 (or past the 64-bit range) in the PReLU, scale
// and integer tensor-scalar layers are refused through the fatal kit before
// any command is issued, with the assertion switch on (the request form,
// exit 233) and off (the unconditional form, exit 255); none answers as if
// it had run. Operands that run past the memory in the layers whose work
// grows with their extents (a pooling window of 2^31 rows, int8 convolution,
// masked select, YOLOv3 output) are refused at once with the DMA model's
// range check, which would otherwise end them only after minutes of work;
// so are the layers that, with the model off and the recorder on, would
// record commands without end (upsample, GEMM, bilinear interpolation,
// strided slice, activation, the plane transpose and the Hamming distance
// kernel).
// The host posts the record through the ring, the firmware routes it.
// labels: memory
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_active.h"
#include "nodechip_active_global.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_bilinear_interpolate.h"
#include "nodechip_arithmetic_shift.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_binary.h"
#include "nodechip_binary_shift.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_const_binary.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_dequant.h"
#include "nodechip_dma.h"
#include "nodechip_embeddingbag.h"
#include "nodechip_gemm.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_masked_select.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_proposal_layer.h"
#include "qk_device_faiss_flat.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_reverse.h"
#include "nodechip_scale.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "nodechip_ssd_detect_out.h"
#include "nodechip_topk.h"
#include "nodechip_strideslice.h"
#include "nodechip_upsample.h"
#include "nodechip_upsamplemask.h"
#include "nodechip_yolo_parallel.h"
#include "nodechip_yolov3_detect_out.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_device_cv_color.h"
#include "qk_device_cv_copy.h"
#include "qk_device_cv_point.h"
#include "qk_device_cv_geometry.h"
#include "qk_device_cv_matmul.h"
#include "qk_device_cv_vector_search.h"
#include "qk_device_faiss_flat.h"
#include "qk_device_faiss_pq.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_shape_overflow_refusal_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr int32_t kMax = 0x7fffffff;

// The parent opens no node: every death test's child opens its own, so
// the children fork in place.
class ShapeOverflowDeathTest : public qk_test::InPlaceDeathTest {};

class PastMemoryDeathTest : public qk_test::InPlaceDeathTest {};

// Opens a fresh node, sets the switch and posts the record.
void post_fresh(uint32_t id, const void *rec, uint32_t size, bool assert_on) {
    qk_host_open(0, kMem);
    if (!assert_on) forbid_atomic_cmodel_assert();
    qk_host_request(0, id, rec, size);
}

// Posts a record, or the payload of a named kernel, on a fresh node.
template <typename Rec>
void post_rec(uint32_t id, const Rec &rec, bool assert_on) {
    post_fresh(id, &rec, sizeof(rec), assert_on);
}

void post_rec(uint32_t id, const std::vector<uint8_t> &payload, bool assert_on) {
    post_fresh(id, payload.data(), (uint32_t)payload.size(), assert_on);
}

// The request is refused with the check (path, func, expr) in the form of
// the switch setting: "[ERR] ..." and 233 with it on, "ASSERT ..." with
// "ASSERT info: none." and 255 with it off.
template <typename Rec>
void expect_refused(uint32_t id, const Rec &rec, const std::string &path, const std::string &func,
                    const std::string &expr, const std::string &what) {
    EXPECT_EXIT(QK_DEATH(post_fresh(id, &rec, sizeof(rec), true)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(path, func, expr))
        << what << ", switch on";
    EXPECT_EXIT(QK_DEATH(post_fresh(id, &rec, sizeof(rec), false)), testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(path, func, expr))
        << what << ", switch off";
}

constexpr const char *kPreluPath = "firmware_core/src/global_layer/nodechip_prelu";
constexpr const char *kPreluFix8bPath = "firmware_core/src/global_layer/nodechip_prelu_fix8b";
constexpr const char *kScalePath = "firmware_core/src/global_layer/nodechip_scale";
constexpr const char *kConstFix8bPath =
    "firmware_core/src/global_layer/nodechip_const_binary_fix8b";
constexpr const char *kTensorExpr = "n * c * h * w * type_size <= global_mem_size";

struct extents {
    int32_t n, c, h, w;
};

// Extents whose tensors pass the memory: one at 2^31 - 1 (the product
// overflows a signed int in the tilers), two at it, all four at it.
constexpr extents kVast[] = {
    {kMax, 1, 1, 1},       {1, kMax, 1, 1},   {1, 1, kMax, 1},       {1, 1, 1, kMax},
    {kMax, 1, kMax, 1},    {kMax, kMax, kMax, kMax}, {65536, 65536, 1, 1}, {1, 4096, 1, 4100},
};

std::string shape_text(const extents &e) {
    return std::to_string(e.n) + "x" + std::to_string(e.c) + "x" + std::to_string(e.h) + "x" +
           std::to_string(e.w);
}

TEST_F(ShapeOverflowDeathTest, PreluTensorsPastMemoryAreRefused) {
    for (const extents &e : kVast) {
        for (int shared = 0; shared < 2; shared++) {
            qk_api_prelu_t f = {};
            f.input_global_addr = G;
            f.output_global_addr = G + (4u << 20);
            f.slope_global_addr = G + (8u << 20);
            f.n = e.n, f.c = e.c, f.h = e.h, f.w = e.w;
            f.channel_shared = shared;
            f.slope = 0.5f;
            f.dtype = QK_DTYPE_FP32;
            // The shared slope is checked at the entry, the per-channel
            // slopes by their tiler (after its check of the batch stride).
            const bool wide = (__int128)e.c * e.h * e.w > kMax;  // three extents can pass 64 bits
            const char *expr = !shared && wide ? "c * h * w <= (2147483647)" : kTensorExpr;
            expect_refused(QK_API_ID_PRELU, f, kPreluPath,
                           shared ? "nodechip_prelu" : "nodechip_prelu_channel_no_shared", expr,
                           "id 13 " + shape_text(e));
            qk_api_prelu_fix8b_t q = {};
            q.input_global_addr = G;
            q.output_global_addr = G + (4u << 20);
            q.slope_global_addr = G + (8u << 20);
            q.n = e.n, q.c = e.c, q.h = e.h, q.w = e.w;
            q.channel_shared = shared;
            q.slope = 3;
            q.rshift = 1;
            q.dtype = QK_DTYPE_INT8;
            expect_refused(QK_API_ID_PRELU_FIX8B, q, kPreluFix8bPath,
                           shared ? "nodechip_prelu_fix8b"
                                  : "nodechip_prelu_fix8b_channel_no_shared",
                           expr, "id 14 " + shape_text(e));
        }
    }
}

TEST_F(ShapeOverflowDeathTest, ScaleTensorsPastMemoryAreRefused) {
    for (const extents &e : kVast) {
        qk_api_scale_forward_t r = {};
        r.input_global_addr = G;
        r.scale_global_addr = G + (4u << 20);
        r.bias_global_addr = G + (6u << 20);
        r.output_global_addr = G + (8u << 20);
        r.n = e.n, r.c = e.c, r.h = e.h, r.w = e.w;
        r.axis = 1;
        r.axis_num = 1;
        r.has_bias = 1;
        r.dtype = QK_DTYPE_FP32;
        // Rows wider than a tile: with the switch on the tiling refuses
        // them first.
        const std::string on_expr = (int64_t)e.w * 4 > 0x8000 ? "hslice > 0" : kTensorExpr;
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SCALE, &r, sizeof(r), true)),
                    testing::ExitedWithCode(233),
                    qk_test::layer_request_re(kScalePath, "nodechip_scale_forward", on_expr))
            << "id 6 " << shape_text(e) << ", switch on";
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SCALE, &r, sizeof(r), false)),
                    testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kScalePath, "nodechip_scale_forward", kTensorExpr))
            << "id 6 " << shape_text(e) << ", switch off";
    }
}

TEST_F(ShapeOverflowDeathTest, IntegerTensorScalarPastMemoryIsRefused) {
    for (const extents &e : kVast) {
        qk_api_const_binary_fix8b_t r = {};
        r.input_global_addr = G;
        r.output_global_addr = G + (8u << 20);
        r.shape[0] = e.n, r.shape[1] = e.c, r.shape[2] = e.h, r.shape[3] = e.w;
        r.scale = 1;
        r.C = 3;
        r.A_dtype = r.C_dtype = r.R_dtype = QK_DTYPE_INT8;
        r.binary_type = 0;
        expect_refused(QK_API_ID_CONST_BINARY_FIX8B, r, kConstFix8bPath,
                       "nodechip_const_binary_fix8b", "count * type_size <= global_mem_size",
                       "id 27 " + shape_text(e));
    }
}

// ---- operands past the memory, refused before the first command -------------------------

// The tensor move's refusal of an operand of len bytes at offset start of
// global memory (a source, or the destination).
std::string past_memory_re(uint64_t start, uint64_t len, bool dst) {
    const std::string side = dst ? "dst_mem_base" : "src->mem_base";
    const std::string total = dst ? "dst_total_len" : "src_total_len";
    const std::string size = dst ? "dst_mem_size" : "src_mem_size";
    return qk_test::assert_re(
        "qet9k/cmodel/src/atomic_dma", "neuron_move", "[0-9]+",
        "(0 == 0) && (u64)(" + side + ") < (u64)" + size + " && ((u64)(" + side +
            ") + (u64)(" + total + ")) <= (u64)" + size,
        "start=" + std::to_string(start) + ", len=" + std::to_string(len) +
            " is out of mem range (min_addr=0, max_addr=" + std::to_string(kMem) + ")")
        .substr(1);
}

// The matrix move's refusal of a matrix of len bytes at offset start.
std::string past_matrix_re(uint64_t start, uint64_t len) {
    return qk_test::assert_re(
               "qet9k/cmodel/src/atomic_dma", "matrix_move", "[0-9]+",
               "(0 == 0) && (u64)(gm_offset) < (u64)sys_mem->size && ((u64)(gm_offset) + "
               "(u64)(row_stride * rows * gm_dlen)) <= (u64)sys_mem->size",
               "start=" + std::to_string(start) + ", len=" + std::to_string(len) +
                   " is out of mem range (min_addr=0, max_addr=" + std::to_string(kMem) + ")")
        .substr(1);
}

// Both switch settings end with the model's message and status 255.
template <typename Rec>
void expect_past_memory(uint32_t id, const Rec &rec, const std::string &re,
                        const std::string &what) {
    EXPECT_EXIT(QK_DEATH(post_rec(id, rec, true)), testing::ExitedWithCode(255), re)
        << what << ", switch on";
    EXPECT_EXIT(QK_DEATH(post_rec(id, rec, false)), testing::ExitedWithCode(255), re)
        << what << ", switch off";
}

// With the model off and the recorder on, nothing runs a move: these
// layers used to record (or, for GEMM, choose tiles) without end for
// operands far past the memory. They are refused before the first command
// with the range check the model applies, in both modes and both switch
// settings (or the one given).
template <typename Rec>
void expect_recorded_past_memory(uint32_t id, const Rec &rec, const std::string &re,
                                 const std::string &what,
                                 std::initializer_list<bool> switches = {true, false}) {
    for (const bool on : switches)
        EXPECT_EXIT(QK_DEATH({
                        qk_test::Recording recording(false, true);
                        forbid_atomic_cmodel();
                        allow_store_cmd();
                        post_rec(id, rec, on);
                    }),
                    testing::ExitedWithCode(255), re)
            << what << ", recorded, switch " << on;
}

template <typename Rec>
void expect_past_memory_recorded(uint32_t id, const Rec &rec, const std::string &re,
                                 const std::string &what) {
    expect_past_memory(id, rec, re, what + ", model on");
    expect_recorded_past_memory(id, rec, re, what);
}

qk_api_pooling_parallel_t tall_window(int32_t h, int32_t oh, int avg) {
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = G;
    r.output_global_addr = G + (8u << 20);
    r.n = 1, r.c = 2, r.h = h, r.w = 8;
    r.output_h = oh, r.output_w = 8;
    r.kh = kMax, r.kw = 1;
    r.stride_h = 16, r.stride_w = 1;
    r.dilation_h = r.dilation_w = 1;
    r.is_avg_pooling = avg;
    r.avg_pooling_mode = 1;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

TEST_F(PastMemoryDeathTest, PoolingWindowOfTwoToTheThirtyOneRows) {
    // A window of 2^31 - 1 rows over an input of as many rows, on the
    // large-stride road: with the switch on the section search refuses it,
    // with the switch off the input is refused as running past the memory
    // (before, every section was computed first).
    for (int avg = 0; avg < 2; avg++) {
        const qk_api_pooling_parallel_t r = tall_window(kMax, 1, avg);
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_POOLING_PARALLEL, &r, sizeof(r), true)),
                    testing::ExitedWithCode(233),
                    qk_test::re_escape("Not supported pooling parameters.\n") +
                        qk_test::layer_request_re(
                            "firmware_core/src/global_layer/nodechip_pooling_parallel",
                            "global_pooling_data_split_stride_gt_15", "0"));
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_POOLING_PARALLEL, &r, sizeof(r), false)),
                    testing::ExitedWithCode(255), past_memory_re(0, 2ull * 8 * kMax * 4, false))
            << (avg ? "average" : "max");
    }
    // The input fits and the output of 2^31 - 1 rows does not.
    const qk_api_pooling_parallel_t r = tall_window(64, kMax, 0);
    expect_past_memory(QK_API_ID_POOLING_PARALLEL, r,
                       past_memory_re(8u << 20, 2ull * 8 * kMax * 4, true), "output");
}

TEST_F(PastMemoryDeathTest, Int8ConvolutionOperands) {
    qk_api_conv_quant_sym_t r = {};
    r.input_global_addr = G + (1u << 20);
    r.weight_global_addr = G;
    r.bias_global_addr = G + 4096;
    r.output_global_addr = G + (8u << 20);
    const int32_t in[4] = {1, 4, 2048, 2048};
    memcpy(r.input_shape, in, sizeof(in));
    r.groups = 1;
    r.output_c = 4;
    r.kernel[0] = r.kernel[1] = 1;
    r.stride[0] = r.stride[1] = 1;
    r.dilation[0] = r.dilation[1] = 1;
    r.input_dtype = r.weight_dtype = r.output_dtype = QK_DTYPE_INT8;
    r.bias_dtype = QK_DTYPE_INT16;
    expect_past_memory(QK_API_ID_CONV_QUANT_SYM, r,
                       past_memory_re(1u << 20, 4ull * 2048 * 2048, false), "input");
    // An input of 1 MiB and an output of 64 channels of it.
    const int32_t small[4] = {1, 1, 1024, 1024};
    memcpy(r.input_shape, small, sizeof(small));
    r.output_c = 64;
    expect_past_memory(QK_API_ID_CONV_QUANT_SYM, r,
                       past_memory_re(8u << 20, 64ull << 20, true), "output");
}

TEST_F(PastMemoryDeathTest, MaskedSelectOperands) {
    qk_api_masked_select_t r = {};
    r.count_global_addr = G;
    r.input_global_addr = G + 4096;
    r.mask_global_addr = G + 4096;
    r.buffer_global_addr = G + (8u << 20);
    r.output_global_addr = G + (12u << 20);
    r.dims = r.mask_dims = 2;
    r.input_shape[0] = 1, r.input_shape[1] = 4200000;
    r.mask_shape[0] = 3, r.mask_shape[1] = 4200000;
    r.dtype = QK_DTYPE_FP32;
    r.mask_dtype = QK_DTYPE_INT8;
    expect_past_memory(QK_API_ID_MASKED_SELECT, r, past_memory_re(4096, 16800000, false),
                       "input");
    // The input fits; the mask of 20 x 1050000 bytes does not.
    r.input_shape[1] = r.mask_shape[1] = 1050000;
    r.mask_shape[0] = 20;
    r.mask_global_addr = G + (4u << 20);
    expect_past_memory(QK_API_ID_MASKED_SELECT, r, past_memory_re(4u << 20, 21000000, false),
                       "mask");
}

// A channel count near the int range: the chunked road tiles it without
// overflowing its own arithmetic and ends at the first move that leaves
// global memory.
TEST_F(PastMemoryDeathTest, SoftmaxOfVastChannels) {
    qk_api_softmax_t r = {};
    r.input_global_addr = G;
    r.output_global_addr = G + (8u << 20);
    r.outer_num = 1, r.chns = kMax, r.inner_num = 1;
    r.scale = 1.0f;
    r.dtype = QK_DTYPE_FP32;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SOFTMAX, &r, sizeof(r), false)),
                testing::ExitedWithCode(255),
                "ASSERT qet9k/cmodel/src/atomic_dma: global_dma: [0-9]+: src_mem\n"
                "ASSERT info: cannot get valid mem by src_addr = 0x[0-9a-f]+\n");
}

// The chunked road's stores: an output whose chunks run past the end of
// global memory ends at the store that leaves it (the destination's range
// check), with both switch settings.
TEST_F(PastMemoryDeathTest, SoftmaxOutputPastTheEnd) {
    qk_api_softmax_t r = {};
    r.input_global_addr = G;
    r.output_global_addr = G + kMem - 200000;
    r.outer_num = 1, r.chns = 100000, r.inner_num = 1;
    r.scale = 1.0f;
    r.dtype = QK_DTYPE_FP32;
    const std::string re = qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
                           "[0-9]+" +
                           qk_test::re_escape(": (0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && "
                                              "((u64)(dst_mem_base) + (u64)(dst_total_len)) <= "
                                              "(u64)dst_mem_size\nASSERT info: start=") +
                           "[0-9]+, len=[0-9]+" +
                           qk_test::re_escape(" is out of mem range (min_addr=0, max_addr=" +
                                              std::to_string(kMem) + ")\n");
    for (const bool on : {true, false})
        EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SOFTMAX, &r, sizeof(r), on)),
                    testing::ExitedWithCode(255), re);
}

// Softmax along a last axis of a few elements takes 16384 rows a step (a
// bank of 64-byte rows in each of the 64 lanes): step i loads slice i, and
// stores slice i - 2 ahead of that load. Over 2^31 - 1 rows the first move
// that leaves global memory, a load or a store, is refused before the first
// command with its own message and both switch settings (before, every
// slice ahead of it was computed first). The reference walks the steps.
TEST_F(PastMemoryDeathTest, SoftmaxRowsPastTheEnd) {
    struct Case {
        const char *what;
        uint64_t input, output;  // offsets in global memory
        int32_t chns;
        int32_t dtype;
        uint64_t in_size;
    } cases[] = {
        {"fp32, the load first", 1024, 0x40040, 6, QK_DTYPE_FP32, 4},
        {"fp32, the store first", 0, (8u << 20) + 4096, 2, QK_DTYPE_FP32, 4},
        {"int8 input, the load first", (12u << 20) + 4096, 0, 16, QK_DTYPE_INT8, 1},
    };
    constexpr uint64_t kRows = 16384;
    for (const Case &k : cases) {
        std::string re;
        for (uint64_t step = 0; re.empty(); step++) {
            const uint64_t out_len = kRows * (uint64_t)k.chns * 4;
            const uint64_t in_len = kRows * (uint64_t)k.chns * k.in_size;
            const uint64_t out_at = k.output + (step - 2) * out_len;
            const uint64_t in_at = k.input + step * in_len;
            if (step >= 2 && out_at + out_len > kMem) {
                ASSERT_LT(out_at, kMem) << k.what;
                re = past_memory_re(out_at, out_len, true);
            } else if (in_at + in_len > kMem) {
                ASSERT_LT(in_at, kMem) << k.what;
                re = past_memory_re(in_at, in_len, false);
            }
        }
        qk_api_softmax_t r = {};
        r.input_global_addr = G + k.input;
        r.output_global_addr = G + k.output;
        r.outer_num = kMax, r.chns = k.chns, r.inner_num = 1;
        r.scale = 0.5f;
        r.dtype = k.dtype;
        expect_past_memory(QK_API_ID_SOFTMAX, r, re, k.what);
    }
}

// Softmax with an inner extent of 2 and 2 channels folds 64 rows into the
// lanes a pass: each pass loads 64 x 2 x 2 floats (1024 bytes, one dense run)
// and then stores as many. Over 2^31 - 1 rows the first move that leaves
// global memory, a load or a store, is refused before the first command with
// its own message, with both switch settings and with the model off too
// (before, every pass ahead of it ran first; with the model off the passes
// were recorded without end). The reference walks the passes.
TEST_F(PastMemoryDeathTest, SoftmaxFoldedRowsPastTheEnd) {
    struct Case {
        const char *what;
        uint64_t input, output;  // offsets in global memory
    } cases[] = {
        {"the store first", 0, (8u << 20) + 512},
        {"the load first", (12u << 20) + 256, 0},
    };
    constexpr uint64_t kPass = 64 * 2 * 2 * 4;
    for (const Case &k : cases) {
        std::string re;
        for (uint64_t pass = 0; re.empty(); pass++) {
            const uint64_t in_at = k.input + pass * kPass, out_at = k.output + pass * kPass;
            if (in_at + kPass > kMem) {
                ASSERT_LT(in_at, kMem) << k.what;
                re = past_memory_re(in_at, kPass, false);
            } else if (out_at + kPass > kMem) {
                ASSERT_LT(out_at, kMem) << k.what;
                re = past_memory_re(out_at, kPass, true);
            }
        }
        qk_api_softmax_t r = {};
        r.input_global_addr = G + k.input;
        r.output_global_addr = G + k.output;
        r.outer_num = kMax, r.chns = 2, r.inner_num = 2;
        r.scale = 1.0f;
        r.dtype = QK_DTYPE_FP32;
        expect_past_memory_recorded(QK_API_ID_SOFTMAX, r, re, k.what);
    }
}

// The float feature matcher's sorts share their arguments' alignment with
// the first row's: a label address off by two is refused before the first
// command with the sort encoder's message, whatever the mode and the switch.
// Here every other operand lies outside any memory (from the fuzzer: the
// model refused the first move, and with the model off some 180000 commands
// of the first row's 2^24 entries were recorded before the sort refused).
TEST_F(PastMemoryDeathTest, FeatureMatchSortArgumentsFirst) {
    constexpr uint64_t kNowhere = 0xfc00000000ull;
    cv_feature_match_param_t fm = {};
    fm.query_addr = kNowhere;
    fm.db_addr = kNowhere + (1ull << 32);
    fm.db_scale_addr = kNowhere + (2ull << 32);
    fm.db_trans_addr = kNowhere + (3ull << 32);
    fm.score_addr = kNowhere + (4ull << 32);
    fm.best_score_addr = G + 4096;
    fm.label_addr = G + 8194;
    fm.query_vecs_num = 236, fm.d = 11, fm.ny = (1 << 24) + 3;
    const std::string re =
        qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_sort_gen_cmd",
                           "atomic_sort_gen_cmd", "[0-9]+", "dst_idx_addr % sizeof(float) == 0",
                           "none.")
            .substr(1);
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_feature_match_t9k", fm),
                                re, "label address");
}

// The int8 table softmax's lane-folded road over 2^24 rows of 2 x 16
// elements, 64 rows a pass: the store of pass 8159, across the end, is the
// first move to leave global memory. It is refused once the first pass has
// run, with that store's message and both switch settings (before, the 8159
// passes ahead of it ran first). With the model off it is refused once the
// first pass is recorded.
TEST_F(PastMemoryDeathTest, Int8TableSoftmaxRowsPastTheEnd) {
    qk_api_softmax_tflite_fix8b_t r = {};
    r.table_global_addr = G;
    r.input_global_addr = G + 4096;
    r.output_global_addr = G + 66560;
    r.n = 1 << 24, r.c = 2, r.h = 8, r.w = 2;
    r.output_scale = 1.0f / 256;
    r.input_dtype = r.output_dtype = QK_DTYPE_INT8;
    const uint64_t pass_bytes = 64 * 2 * 16;
    expect_past_memory_recorded(QK_API_ID_SOFTMAX_TFLITE_FIX8B, r,
                                past_memory_re(66560 + 8159 * pass_bytes, pass_bytes, true),
                                "output");
}

// Every slice of every image reads its share of the boxes and of the
// confidences: an input past the end is refused before the first slice,
// with the whole input's range (before, at the slice that reached the end).
TEST_F(PastMemoryDeathTest, SsdInputs) {
    qk_api_ssd_detect_out_t r = {};
    r.loc_addr = G;
    r.conf_addr = G + (8u << 20);
    r.output_addr = G + (12u << 20);
    r.batch_num = 1, r.num_priors = 2000000, r.num_classes = 2, r.num_loc_classes = 1;
    r.share_location = 1;
    r.top_k = r.keep_top_k = 100;
    r.code_type = 2;
    r.nms_threshold = 0.45f, r.confidence_threshold = 0.01f, r.eta = 1.0f;
    r.box_layout = 1;
    expect_past_memory(QK_API_ID_SSD_DETECT_OUT, r, past_memory_re(0, 32000000, false),
                       "decoded boxes");
    r.num_priors = 500000, r.num_classes = 5;
    expect_past_memory(QK_API_ID_SSD_DETECT_OUT, r, past_memory_re(8u << 20, 10000000, false),
                       "confidences");
    // Layout 0: the priors and their variances come first.
    r.box_layout = 0;
    r.num_priors = 400000, r.num_classes = 2;
    r.prior_addr = G + (4u << 20);
    expect_past_memory(QK_API_ID_SSD_DETECT_OUT, r, past_memory_re(4u << 20, 12800000, false),
                       "priors");
}

// The tiles cover the input and the output whole: a batch of 2^31 - 1
// images is refused before its tile plan is searched image count by image
// count (seconds) and before the first tile, and so is an output that runs
// past the end.
TEST_F(PastMemoryDeathTest, BatchnormOperands) {
    qk_api_batchnorm_forward_inference_parallel_t r = {};
    r.a_global_addr = G;
    r.b_global_addr = G + 1024;
    r.input_global_addr = G + 4096;
    r.output_global_addr = G + (15u << 20);
    r.n = kMax, r.c = 64, r.h = r.w = 1;
    r.dtype = QK_DTYPE_FP32;
    expect_past_memory(QK_API_ID_BN_FWD_INF_PARALLEL, r,
                       past_memory_re(4096, 256ull * kMax, false), "input");
    r.n = 8192;
    expect_past_memory(QK_API_ID_BN_FWD_INF_PARALLEL, r,
                       past_memory_re(15u << 20, 2u << 20, true), "output");
}

// The reductions walk their slices through a pipeline of their own: a
// tensor past memory is refused once the first slice is loaded, not after
// millions of slices (recorded with the switch off, it never ended).
TEST_F(PastMemoryDeathTest, ReductionsOfVastExtents) {
    qk_api_reduce_t r = {};
    r.input_global_addr = G;
    r.buffer_global_addr = G + (12u << 20);
    r.output_global_addr = G + (8u << 20);
    r.dims = 4;
    r.axis_num = 1;
    r.method = REDUCE_MAX;
    r.dtype = QK_DTYPE_FP32;
    struct Case {
        int32_t n, c, h, w, axis;
        uint64_t start, len;
        bool dst;
    };
    const Case cases[] = {
        {1, 1 << 22, 4, 9, 2, 0, 4ull * (4ull << 22) * 9, false},   // over H, input
        {1, 1 << 22, 4, 9, 3, 0, 4ull * (4ull << 22) * 9, false},   // over W, input
        {1, 1 << 18, 2, 2, 3, 15u << 20, 2u << 20, true},           // over W, output
    };
    for (const Case &k : cases) {
        r.output_global_addr = G + (k.dst ? k.start : 8u << 20);
        r.shape[0] = k.n, r.shape[1] = k.c, r.shape[2] = k.h, r.shape[3] = k.w;
        r.axis_list[0] = k.axis;
        expect_past_memory_recorded(QK_API_ID_REDUCE, r, past_memory_re(k.start, k.len, k.dst),
                                    "float reduction over axis " + std::to_string(k.axis));
    }
    qk_api_reduce_fix8b_t q = {};
    q.input_global_addr = G;
    q.buffer_global_addr = G + (12u << 20);
    q.output_global_addr = G + (8u << 20);
    q.shape[0] = 1, q.shape[1] = 1 << 22, q.shape[2] = 4, q.shape[3] = 9;
    q.axis_list[0] = 2;
    q.dims = 4;
    q.axis_num = 1;
    q.method = REDUCE_MAX;
    q.input_scale = q.output_scale = 1.0f;
    q.input_dtype = q.output_dtype = QK_DTYPE_INT8;
    expect_past_memory_recorded(QK_API_ID_REDUCE_FIX8B, q,
                                past_memory_re(0, (4ull << 22) * 9, false), "int8 reduction");
}

// Max pooling that writes its mask, on its general road (windows that are
// not the stride): the input as far as a window reads, the output and the
// mask are refused whole once the first planes are stored.
TEST_F(PastMemoryDeathTest, MaxPoolingMaskRoadOperands) {
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = G;
    r.output_global_addr = G + (15u << 20);
    r.mask_global_addr = G + (12u << 20);
    r.c = 2, r.h = 5, r.w = 3;
    r.output_h = 2, r.output_w = 1;
    r.kh = 3, r.kw = 1;
    r.stride_h = 2, r.stride_w = 3;
    r.dilation_h = r.dilation_w = 1;
    r.with_mask = 1;
    r.dtype = QK_DTYPE_FP32;
    // The last row's last two columns are never read.
    r.n = 1 << 18;
    expect_past_memory_recorded(QK_API_ID_POOLING_PARALLEL, r,
                                past_memory_re(0, 4ull * ((2ull << 18) * 15 - 2), false), "input");
    r.n = 69632;
    expect_past_memory_recorded(QK_API_ID_POOLING_PARALLEL, r,
                                past_memory_re(15u << 20, 69632ull * 2 * 2 * 4, true), "output");
    r.output_global_addr = G + (12u << 20);
    r.mask_global_addr = G + (15u << 20);
    expect_past_memory_recorded(QK_API_ID_POOLING_PARALLEL, r,
                                past_memory_re(15u << 20, 69632ull * 2 * 2 * 4, true), "mask");
}

// A map of a million positions runs block by block; inputs that end past
// memory are refused once the first block's first slice has moved, not
// after every block before the end has run (seconds under the sanitizers).
TEST_F(PastMemoryDeathTest, ProposalMaps) {
    qk_api_proposal_t r = {};
    r.input_addrs[0] = G;
    r.input_addrs[1] = G + (1u << 20);
    r.input_addrs[2] = G + (15u << 20);
    r.output_addr = G + (15u << 20) + 4096;
    r.feat_stride = 16, r.min_size = 16, r.base_size = 16;
    r.pre_nms_topN = 300, r.post_nms_topN = 100;
    r.nms_thresh = 0.7f;
    r.scales_num = r.ratios_num = 1;
    r.anchor_scales[0] = 8.0f, r.anchor_ratios[0] = 1.0f;
    r.batch_num = 1, r.map_height = 1000, r.map_width = 1000;
    expect_past_memory_recorded(QK_API_ID_PROPOSAL_LAYER, r,
                                past_memory_re(1u << 20, 16000000, false), "deltas");
    r.input_addrs[0] = G + (13u << 20);
    r.input_addrs[1] = G;
    r.map_height = 500;
    expect_past_memory_recorded(QK_API_ID_PROPOSAL_LAYER, r,
                                past_memory_re((13u << 20) + 2000000, 2000000, false),
                                "foreground scores");
}

TEST_F(PastMemoryDeathTest, Yolov3Maps) {
    qk_api_yolov3_detect_out_t r = {};
    r.input_addr[0] = G + 64;
    r.output_addr = G + (8u << 20);
    r.input_num = 1;
    r.batch_num = 200;
    r.map_shapes[0][0] = 13, r.map_shapes[0][1] = 13;
    r.num_classes = 80;
    r.num_boxes = 3;
    r.mask_group_size = 3;
    r.keep_top_k = 100;
    r.nms_threshold = 0.45f;
    r.confidence_threshold = 0.5f;
    for (int i = 0; i < 9; i++) r.mask[i] = (float)i;
    for (int i = 0; i < 18; i++) r.biases[i] = 10.0f;
    r.anchors_scale[0] = r.anchors_scale[1] = r.anchors_scale[2] = 32.0f;
    expect_past_memory(QK_API_ID_YOLOV3_DETECT_OUT, r,
                       past_memory_re(64, 200ull * 3 * 85 * 13 * 13 * 4, false), "mode 0");
}

TEST_F(PastMemoryDeathTest, RecordedLayersOfVastExtents) {
    qk_api_upsample_t up = {};
    up.input_global_addr = G;
    up.output_global_addr = G + (8u << 20);
    up.n = 1, up.c = 4096, up.h = 1024, up.w = 1024;
    up.size = 2;
    up.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_UPSAMPLE, up,
                                past_memory_re(0, 4096ull << 22, false), "upsample input");
    up.c = 1, up.h = 1024, up.w = 1024;
    up.size = 4;
    expect_past_memory_recorded(QK_API_ID_UPSAMPLE, up,
                                past_memory_re(8u << 20, 64ull << 20, true), "upsample output");
    // Bits above the 40 a command carries: the operand is checked where the
    // commands take it (before, it lay in no memory for the check and the
    // recorded slices ran without end).
    up.input_global_addr = G | (1ull << 58);
    up.c = 4096, up.size = 2;
    expect_past_memory_recorded(QK_API_ID_UPSAMPLE, up,
                                past_memory_re(0, 4096ull << 22, false), "upsample input, high bits");

    qk_api_gemm_t mm = {};
    mm.L_global_addr = G;
    mm.R_global_addr = G + (4u << 20);
    mm.Y_global_addr = G + (8u << 20);
    mm.L_row_num = kMax, mm.L_col_num = 1, mm.R_col_num = 1;
    mm.L_dtype = mm.R_dtype = mm.Y_dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_GEMM, mm, past_matrix_re(0, 4ull * kMax), "GEMM L");
    mm.L_row_num = 1024, mm.L_col_num = 1024, mm.R_col_num = 4096;
    expect_past_memory_recorded(QK_API_ID_GEMM, mm, past_matrix_re(4u << 20, 16ull << 20),
                                "GEMM R");
    // The int8 product (L of 1024 x 12288 bytes at 8 MiB).
    mm.L_global_addr = G + (8u << 20);
    mm.R_global_addr = G;
    mm.Y_global_addr = G + (4u << 20);
    mm.L_row_num = 1024, mm.L_col_num = 12288, mm.R_col_num = 64;
    mm.L_dtype = mm.R_dtype = mm.Y_dtype = QK_DTYPE_INT8;
    expect_past_memory_recorded(QK_API_ID_GEMM, mm, past_matrix_re(8u << 20, 12ull << 20),
                                "int8 GEMM L");

    qk_api_bilinear_interpolate_t bi = {};
    bi.input_global_addr = G;
    bi.coord_h_global_addr = G + (4u << 20);
    bi.coord_w_global_addr = G + (6u << 20);
    bi.output_global_addr = G + (8u << 20);
    bi.input_c = 64, bi.input_h = 64, bi.input_w = 64;
    bi.point_num = kMax;
    bi.mode = 1;
    bi.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_BILINEAR_INTERPOLATE, bi,
                                past_memory_re(4u << 20, 4ull * kMax, false), "bilinear points");
    bi.point_num = 1024;
    bi.input_c = kMax;
    expect_past_memory_recorded(QK_API_ID_BILINEAR_INTERPOLATE, bi,
                                past_memory_re(0, 4ull * kMax * 64 * 64, false), "bilinear input");

    qk_api_batch_matmul_t bm = {};
    bm.L_global_addr = G;
    bm.R_global_addr = G + (4u << 20);
    bm.Y_global_addr = G + (8u << 20);
    bm.batch = 2, bm.L_row_num = 1 << 29, bm.L_col_num = 2, bm.R_col_num = 1;
    // FP32 goes by matrix moves, FP16 by tensor moves.
    bm.in_dtype = bm.Y_dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_BATCH_MATMUL, bm, past_matrix_re(0, 4ull << 31),
                                "FP32 batch matmul L");
    bm.in_dtype = bm.Y_dtype = QK_DTYPE_FP16;
    expect_past_memory_recorded(QK_API_ID_BATCH_MATMUL, bm, past_memory_re(0, 2ull << 31, false),
                                "FP16 batch matmul L");

    qk_api_binary_shift_t sh = {};
    sh.A_global_addr = G;
    sh.R_global_addr = G + (8u << 20);
    sh.dims = 4;
    const int32_t vast[4] = {kMax, 1, 1, 1};
    memcpy(sh.A_shape, vast, sizeof(vast));
    sh.B_is_const = 1;
    sh.B_const_val = 3;
    sh.A_dtype = sh.B_dtype = sh.R_dtype = QK_DTYPE_INT8;
    expect_past_memory_recorded(QK_API_ID_BINARY_SHIFT, sh, past_memory_re(0, kMax, false),
                                "binary shift A");

    // The arithmetic shift: A and R whole once the first slice is loaded.
    qk_api_arithmetic_shift_t as = {};
    as.A_global_addr = G;
    as.R_global_addr = G + (8u << 20);
    as.shape[0] = 1 << 10, as.shape[1] = 64, as.shape[2] = 16, as.shape[3] = 16;
    as.dims = 4;
    as.shift = 2;
    as.A_dtype = as.R_dtype = QK_DTYPE_INT32;
    expect_past_memory_recorded(QK_API_ID_ARITHMETIC_SHIFT, as,
                                past_memory_re(0, 4ull << 24, false), "arithmetic shift A");

    // Resize on its general roads, which gather and store slice by slice:
    // input and output are checked whole before the first slice.
    qk_api_interp_parallel_t rs = {};
    rs.input_global_addr = G;
    rs.output_global_addr = G + (8u << 20);
    rs.input_n = kMax, rs.input_c = 1, rs.input_h = 3, rs.input_w = 262;
    rs.output_h = 1, rs.output_w = 2;
    rs.platform_sp = 1;  // bilinear
    rs.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_INTERP_PARALLEL, rs,
                                past_memory_re(0, 4ull * 786 * kMax, false),
                                "bilinear resize input");
    rs.input_n = 4096, rs.input_h = 1, rs.input_w = 2;
    rs.output_h = 64, rs.output_w = 63;
    for (int mode : {1, 2}) {  // bilinear, nearest
        rs.platform_sp = mode;
        expect_past_memory_recorded(QK_API_ID_INTERP_PARALLEL, rs,
                                    past_memory_re(8u << 20, 4ull * 4096 * 64 * 63, true),
                                    "resize output, mode " + std::to_string(mode));
    }
    // The integer roads (outputs a whole multiple of the input) step a
    // pipeline of their own: input and output are checked whole once its
    // first step is issued (recorded, it ran without end).
    rs.input_n = 1 << 21, rs.input_h = 2, rs.input_w = 2;
    rs.output_h = rs.output_w = 4;
    const struct {
        int mode, align;
    } integer_roads[] = {{3, 0}, {4, 0}, {4, 1}};
    for (const auto &road : integer_roads) {
        rs.platform_sp = road.mode;
        rs.align_corners = road.align;
        expect_past_memory_recorded(QK_API_ID_INTERP_PARALLEL, rs,
                                    past_memory_re(0, 16ull << 21, false),
                                    "integer resize input, mode " + std::to_string(road.mode) +
                                        (road.align ? ", corners aligned" : ""));
    }
    rs.align_corners = 0;

    // Int8 pooling: the first step runs, then input and output are checked
    // whole before the next (before, recorded, the steps ran without end).
    qk_api_pooling_fix8b_parallel_t pq = {};
    pq.input_global_addr = G;
    pq.output_global_addr = G + (8u << 20);
    pq.n = kMax, pq.c = 1, pq.h = 4, pq.w = 4;
    pq.kh = pq.kw = 2;
    pq.stride_h = pq.stride_w = 2;
    pq.input_dtype = pq.output_dtype = QK_DTYPE_INT8;
    expect_past_memory_recorded(QK_API_ID_POOLING_FIX8B, pq, past_memory_re(0, 16ull * kMax, false),
                                "int8 pooling input");

    // Max unpooling: the first slice runs, then mask, values and output are
    // checked whole before the next (some 1.5 million slices of 1365 planes).
    qk_api_upsample_mask_forward_parallel_t um = {};
    um.input_global_addr = G;
    um.mask_global_addr = G + (4u << 20);
    um.output_global_addr = G + (8u << 20);
    um.n = kMax, um.c = 1, um.h = 2, um.w = 2;
    um.size = 2;
    expect_past_memory_recorded(QK_API_ID_UPSAMPLE_MASK, um,
                                past_memory_re(4u << 20, 16ull * kMax, false), "unpooling mask");

    // The int8 table softmax on its road of one position at a time (4096
    // channels do not fit the lane-folded road).
    qk_api_softmax_tflite_fix8b_t sm = {};
    sm.input_global_addr = G;
    sm.output_global_addr = G + (8u << 20);
    sm.table_global_addr = G + (12u << 20);
    sm.n = kMax, sm.c = 4096, sm.h = 1, sm.w = 2;
    sm.output_scale = 1.0f / 256;
    sm.input_dtype = sm.output_dtype = QK_DTYPE_INT8;
    expect_past_memory_recorded(QK_API_ID_SOFTMAX_TFLITE_FIX8B, sm,
                                past_memory_re(0, 8192ull * kMax, false),
                                "int8 table softmax, one position at a time");

    // Float softmax on its chunked road (4096 channels do not fit a lane)
    // and on its lane-folded road, with the input's last element past the
    // commands' 40-bit addresses: the first step runs, then input and
    // output are checked whole (before, recorded, the steps ran without end).
    qk_api_softmax_t fs = {};
    fs.input_global_addr = G;
    fs.output_global_addr = G + (8u << 20);
    fs.outer_num = kMax, fs.chns = 4096, fs.inner_num = 2;
    fs.scale = 1.0f;
    fs.dtype = QK_DTYPE_FP32;
    expect_recorded_past_memory(QK_API_ID_SOFTMAX, fs,
                                past_memory_re(0, 4ull * kMax * 4096 * 2, false),
                                "softmax, chunked road");
    fs.chns = 20, fs.inner_num = 4096;
    expect_recorded_past_memory(QK_API_ID_SOFTMAX, fs,
                                past_memory_re(0, 4ull * kMax * 20 * 4096, false),
                                "softmax, lane-folded road");

    // Embedding bag of empty bags: the first row is filled, then the output
    // is checked whole.
    qk_api_embedding_bag_t eb = {};
    eb.table_global_addr = G;
    eb.scratch_global_addr = G + (4u << 20);
    eb.output_global_addr = G + (8u << 20);
    eb.offset_global_addr = G + (12u << 20);  // zeros: every bag starts at index 0
    eb.index_global_addr = G + (13u << 20);
    eb.R = 1, eb.D = 1 << 20, eb.I = 0, eb.NB = 4096;
    eb.dtype = QK_DTYPE_FP32;
    expect_recorded_past_memory(QK_API_ID_EMBEDDING_BAG, eb,
                                past_memory_re(8u << 20, 4ull * 4096 * (1 << 20), true),
                                "embedding bag output");

    // Int8 batchnorm-scale: the first tile is loaded, then the input and
    // output are checked whole (before, with the model on, the tiles ran up
    // to the first past the end; recorded, without end).
    qk_api_bnscale_fix8b_forward_t bs = {};
    bs.input_global_addr = G;
    bs.scale_global_addr = G + (12u << 20);
    bs.bias_global_addr = G + (13u << 20);
    bs.shift_global_addr = G + (14u << 20);
    bs.output_global_addr = G + (8u << 20);
    bs.n = kMax, bs.c = 64, bs.h = 4, bs.w = 4;
    bs.input_sign = 1;
    expect_past_memory_recorded(QK_API_ID_BNSCALE_FIX8B, bs,
                                past_memory_re(0, 1024ull * kMax, false), "int8 bnscale input");
    bs.n = 8192;  // 8 MiB from 8 MiB: the output reaches one past the end
    bs.c = 65;
    expect_past_memory_recorded(QK_API_ID_BNSCALE_FIX8B, bs,
                                past_memory_re(8u << 20, 16ull * 65 * 8192, true),
                                "int8 bnscale output");

    // Adaptive pooling into a vast output: the first tile is loaded, then
    // input and output are checked whole.
    qk_api_adaptive_pool_t ap = {};
    ap.input_global_addr = G;
    ap.output_global_addr = G + (8u << 20);
    ap.shape[0] = 1, ap.shape[1] = 4, ap.shape[2] = 3, ap.shape[3] = 6;
    ap.dims = 4;
    ap.output_h = 1 << 26, ap.output_w = 5;
    ap.kind = 1;
    ap.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_ADAPTIVE_POOL, ap,
                                past_memory_re(8u << 20, 4ull * 4 * 5 << 26, true),
                                "adaptive pooling output");

    // Float convolution of a vast batch: the first slice runs, then the
    // input lines the walk reads and the output are checked whole (before,
    // recorded, the slices ran without end).
    qk_api_conv_float_t cf = {};
    cf.input_global_addr = G;
    cf.weight_global_addr = G + (12u << 20);
    cf.output_global_addr = G + (8u << 20);
    cf.input_shape[0] = kMax, cf.input_shape[1] = 1, cf.input_shape[2] = 4, cf.input_shape[3] = 4;
    cf.groups = 1;
    cf.output_c = 1;
    cf.kernel[0] = cf.kernel[1] = 1;
    cf.stride[0] = cf.stride[1] = 1;
    cf.dilation[0] = cf.dilation[1] = 1;
    cf.input_dtype = cf.output_dtype = QK_DTYPE_FP32;
    expect_recorded_past_memory(QK_API_ID_CONV_FLOAT, cf, past_memory_re(0, 64ull * kMax, false),
                                "float convolution input");

    // Reverse into an output in no memory: the first tile is loaded, then
    // the output's start is refused as its first store would refuse it
    // (before, recorded, nothing did).
    qk_api_reverse_t rv = {};
    rv.input_global_addr = G;
    rv.output_global_addr = G + kMem;
    rv.shape[0] = 256, rv.shape[1] = 64, rv.shape[2] = 64;
    rv.dims = 3;
    rv.axis = 1;
    rv.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(
        QK_API_ID_REVERSE, rv,
        qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma", "[0-9]+", "dst_mem",
                           "cannot get valid mem by dst_addr = 0x101000000")
            .substr(1),
        "reverse output in no memory");

    // Tensor op constant, one of the element-wise layers whose steps go
    // through the flat pipeline (clip, cast, round, table look-up, the
    // quantisations): its input and output are checked whole there.
    qk_api_const_binary_float_t cb = {};
    cb.input_global_addr = G;
    cb.output_global_addr = G + (8u << 20);
    cb.shape[0] = kMax, cb.shape[1] = 64;
    cb.dims = 2;
    cb.binary_type = BINARY_ADD;
    cb.dtype = QK_DTYPE_FP32;
    cb.C = 1.0f;
    expect_past_memory_recorded(QK_API_ID_CONST_BINARY_FLOAT, cb,
                                past_matrix_re(0, 4ull * 64 * kMax), "tensor op constant input");
    cb.input_global_addr = G + (8u << 20);
    cb.output_global_addr = G + (12u << 20);
    cb.shape[0] = 1 << 15;  // 8 MiB from 12 MiB
    expect_past_memory_recorded(QK_API_ID_CONST_BINARY_FLOAT, cb,
                                past_matrix_re(12u << 20, 8ull << 20), "tensor op constant output");
}

// A top-k of a million rows whose output indices run past the memory from
// row 524288 on: that row's sort is refused with the engine's message once
// row 0 is sorted (before, the rows ahead of it were sorted first).
TEST_F(PastMemoryDeathTest, TopkRowsPastTheEnd) {
    qk_api_topk_t t = {};
    t.input_data_addr = G;
    t.output_data_addr = G + (8u << 20);
    t.output_index_addr = G + (12u << 20);
    t.k = 2;
    t.batch = 1 << 20;
    t.length = 4;
    t.stride = 4;
    t.dtype = QK_DTYPE_FP32;
    const std::string re =
        qk_test::assert_re("qet9k/cmodel/src/atomic_sort", "cmodel_sort", "[0-9]+",
                           "region inside the node's memories",
                           "dst_idx_addr 0x101000000, 0x8 bytes: outside the node's memories")
            .substr(1);
    expect_past_memory(QK_API_ID_TOPK, t, re, "top-k output indices");
}

// The matrix kernels and the copy into a larger image: their operands are
// checked whole before the first command (before, a vast record ran, or was
// recorded, tile by tile or fill by fill up to the first one past the
// memory). An operand in no memory at all is refused with the move's own
// check of its start, as the first move would refuse it.
TEST_F(PastMemoryDeathTest, RecordedMatrixKernelsAndFillsOfVastExtents) {
    cv_matmul_param_t mm = {};
    mm.L_addr = G;
    mm.R_addr = G + (4u << 20);
    mm.Y_addr = G + (8u << 20);
    mm.L_row_num = kMax, mm.L_col_num = 1024, mm.R_col_num = 16;
    mm.L_sign = mm.R_sign = 1;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_matmul", mm),
                                past_matrix_re(0, 1024ull * kMax), "8-bit product L");
    mm.L_row_num = 64;
    mm.L_addr = G | (1ull << 39);
    const std::string no_memory =
        qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma", "[0-9]+", "src_mem",
                           "cannot get valid mem by src_addr = 0x8100000000")
            .substr(1);
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_matmul", mm), no_memory,
                                "8-bit product L in no memory");
    // The general product (GEMM) checks its matrices' starts the same way
    // before choosing tiles (before, recorded, an L in no memory passed).
    qk_api_gemm_t gm = {};
    gm.L_global_addr = G | (1ull << 39);
    gm.R_global_addr = G + (4u << 20);
    gm.Y_global_addr = G + (8u << 20);
    gm.L_row_num = 64, gm.L_col_num = 64, gm.R_col_num = 64;
    gm.L_dtype = gm.R_dtype = gm.Y_dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_GEMM, gm, no_memory, "GEMM L in no memory");
    // The complex product's arrays, checked whole once the first step runs.
    cv_cmulp_param_t cm = {};
    cm.a_re_addr = G;
    cm.a_im_addr = G + (4u << 20);
    cm.b_re_addr = cm.b_im_addr = G + (12u << 20);
    cm.dst_re_addr = G + (8u << 20);
    cm.dst_im_addr = G + (10u << 20);
    cm.batch = kMax;
    cm.len = 16;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_cmulp", cm),
                                past_memory_re(0, 64ull * kMax, false), "complex product a_re");

    // The flat search's product: one query of 2^30 dimensions against a
    // database of 16 (transposed), refused once the first step is issued
    // (recorded with the switch off, it took 50 s of steps before).
    faiss_api_indexflatIP_param_t ip = {};
    ip.query_addr = G;
    ip.db_addr = G + (4u << 20);
    ip.work_addr = G + (8u << 20);
    ip.distance_addr = G + (12u << 20);
    ip.label_addr = G + (13u << 20);
    ip.d = 1 << 30, ip.query_vecs_num = 1, ip.ny = 16, ip.k = 3;
    ip.R_trans = 1;
    ip.in_dtype = ip.out_dtype = DT_FP32;
    expect_past_memory_recorded(QK_API_ZELK,
                                qk_test::zelk_payload("faiss_api_indexflatIP", ip),
                                past_matrix_re(0, 4ull << 30), "flat search queries");

    cv_gemm_param_t g = {};
    g.L_addr = G;
    g.R_addr = G + (4u << 20);
    g.C_addr = G + (6u << 20);
    g.Y_addr = G + (8u << 20);
    g.L_row_num = 1 << 22, g.L_col_num = 64, g.R_col_num = 16;
    g.alpha = 1.0f;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_gemm", g),
                                past_matrix_re(0, 4ull * 64 << 22), "FP32 GEMM L");

    // Planes of 64 x 64 bytes from 8 MiB + 100: plane 2047 is the first past
    // the end.
    qk_cv_copy_to_param_t cp = {};
    cp.src_addr = G;
    cp.dst_base_addr = G + (8u << 20) + 100;
    cp.dst_addr = cp.dst_base_addr;
    cp.channels = kMax;
    cp.src_width = cp.width = cp.height = 1;
    cp.dst_width = cp.fill_width = cp.dst_height = 64;
    cp.data_format = 1;
    cp.color_space = 1;
    cp.padding_enable = 1;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("qk_cv_copy_to", cp),
                                past_memory_re((16u << 20) - 4096 + 100, 4096, true),
                                "copy fills");
}

// With the switch off, a negative destination height makes the image copy's
// fills step down from their base, each one command of 65532 rows (the
// field's low bits of -4): the first fill that leaves global memory at its
// start is found and refused at once, with the model on and recorded
// (before, some 32768 fills of half a megabyte each ran first, 13 s).
TEST_F(PastMemoryDeathTest, ImageCopyFillsSteppingDownWithTheSwitchOff) {
    qk_cv_copy_to_param_t cp = {};
    cp.src_addr = G;
    cp.dst_base_addr = G + (1u << 20);
    cp.dst_addr = cp.dst_base_addr;
    cp.channels = kMax;
    cp.src_width = cp.width = cp.height = 1;
    cp.dst_height = -4, cp.fill_width = 12, cp.dst_width = 8;
    cp.data_format = 1;
    cp.color_space = 1;
    cp.padding_enable = 1;
    // Fill 32769 starts 32 bytes below global memory.
    const std::string re = "ASSERT qet9k/cmodel/src/atomic_dma: global_dma: [0-9]+: dst_mem\n" +
                           qk_test::re_escape("ASSERT info: cannot get valid mem by dst_addr = "
                                              "0xffffffe0\n");
    const std::vector<uint8_t> payload = qk_test::zelk_payload("qk_cv_copy_to", cp);
    EXPECT_EXIT(QK_DEATH(post_rec(QK_API_ZELK, payload, false)), testing::ExitedWithCode(255), re)
        << "model on";
    expect_recorded_past_memory(QK_API_ZELK, payload, re, "image copy", {false});
}

// A fill request of h rows of len bytes at dst, 32-bit elements.
qk_api_memset_t fill_of(uint64_t dst, uint32_t h, uint32_t len) {
    qk_api_memset_t r = {};
    r.global_offset = dst;
    r.h = h;
    r.len = len;
    r.mode = 4;
    r.val = 0x5a5a5a5a;
    return r;
}

// Fills of 2^31 - 1 rows: with the model on the DMA engine refuses the first
// command; recorded, the whole destination is checked once the first chunk
// of rows is recorded (before, some 2^15 commands for every chunk of 32768
// elements a row were recorded: from the fuzzer, a fill of 939 million rows
// at an address in no memory ran for minutes).
TEST_F(PastMemoryDeathTest, RecordedFillsOfVastExtents) {
    // Two bytes into global memory: not aligned to the 32-bit elements.
    qk_api_memset_t f = fill_of(G + 2, kMax, 1u << 20);
    const std::string misaligned = "ASSERT qet9k/cmodel/src/atomic_dma: global_dma: [0-9]+: "
                                   "\\(dst_start_offset & type_mask\\) == 0\n"
                                   "ASSERT info: dst_start_offset = 0x100000002 should aliged by 4";
    expect_past_memory_recorded(QK_API_ID_MEM_SET, f, misaligned, "misaligned fill");
    // Aligned, past the end: the first command's 65535 rows already are.
    f = fill_of(G, kMax, 4096);
    expect_past_memory(QK_API_ID_MEM_SET, f, past_memory_re(0, 65535ull * 4096, true),
                       "fill rows, model on");
    expect_recorded_past_memory(QK_API_ID_MEM_SET, f, past_memory_re(0, 4096ull * kMax, true),
                                "fill rows");
}

// A strided-slice record of dims axes (every array entry past dims 0).
qk_api_strideslice_t slice_of(const std::vector<int32_t> &shape, int32_t begin_mask,
                              int32_t end_mask, const std::vector<int32_t> &end,
                              const std::vector<int32_t> &strides) {
    qk_api_strideslice_t r = {};
    r.input_global_addr = G;
    r.output_global_addr = G + (8u << 20);
    r.dims = (int32_t)shape.size();
    r.begin_mask = begin_mask;
    r.end_mask = end_mask;
    for (size_t k = 0; k < shape.size(); k++) {
        r.input_shape[k] = shape[k];
        r.end_index[k] = end[k];
        r.strides[k] = strides[k];
    }
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// The slice of every batch, tile or leading block, the activation's steps,
// the plane transpose and the Hamming distance loop over their extents: with the model off, records
// whose operands run far past the memory were recorded without end. Each
// operand is refused before the first command, with its whole range.
TEST_F(PastMemoryDeathTest, RecordedSlicesAndKernelsOfVastExtents) {
    // Every third block of 2^31 - 1 along a leading axis, each block of
    // 4 x 7 x 7 x 3 floats (2352 bytes) copied whole.
    qk_api_strideslice_t sl =
        slice_of({kMax, 4, 7, 7, 3}, 1, 1, {0, 4, 7, 7, 3}, {3, 1, 1, 1, 1});
    expect_past_memory_recorded(QK_API_ID_STRIDESLICE, sl,
                                past_memory_re(0, 2352ull * kMax, false), "slice blocks input");
    // 1024 blocks: the input fits, the output at 14 MiB does not.
    sl = slice_of({1024, 4, 7, 7, 3}, 0, 0, {1024, 4, 7, 7, 3}, {1, 1, 1, 1, 1});
    sl.output_global_addr = G + (14u << 20);
    expect_past_memory_recorded(QK_API_ID_STRIDESLICE, sl,
                                past_memory_re(14u << 20, 2352ull * 1024, true),
                                "slice blocks output");
    // One copy per batch (columns 0 and 64 of 128): from the first element
    // read to the last.
    sl = slice_of({kMax, 1, 1, 128}, 0, 0, {kMax, 1, 1, 128}, {1, 1, 1, 64});
    expect_past_memory_recorded(QK_API_ID_STRIDESLICE, sl,
                                past_memory_re(0, 4ull * ((kMax - 1ull) * 128 + 65), false),
                                "slice batches input");
    // Through local memory (every other column of 64): the loads read
    // whole rows of 64 over some eight million tiles.
    sl = slice_of({kMax, 1, 1, 64}, 0, 0, {kMax, 1, 1, 64}, {1, 1, 1, 2});
    expect_past_memory_recorded(QK_API_ID_STRIDESLICE, sl,
                                past_memory_re(0, 256ull * kMax, false), "slice tiles input");

    // 2^19 planes of 2^20 x 13 floats: tiles of planes through local memory.
    cv_transpose_param_t tr = {};
    tr.src_addr = G;
    tr.dst_addr = G + (8u << 20);
    tr.c = 1 << 19, tr.h = 1 << 20, tr.w = 13;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_transpose", tr),
                                past_memory_re(0, 13ull << 41, false), "transpose planes source");
    // 64 planes of 128 x 128 (the rows split over the lanes) into a
    // destination at 14 MiB.
    tr.dst_addr = G + (14u << 20);
    tr.c = 64, tr.h = 128, tr.w = 128;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_transpose", tr),
                                past_memory_re(14u << 20, 4u << 20, true),
                                "transpose destination");
    // 2^24 planes of 8 x 8 (each within a lane).
    tr.dst_addr = G + (8u << 20);
    tr.c = 1 << 24, tr.h = 8, tr.w = 8;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_transpose", tr),
                                past_memory_re(0, 4ull << 30, false), "transpose small planes");

    cv_hanming_distance_param_t hm = {};
    hm.query_addr = G;
    hm.db_addr = G + (4u << 20);
    hm.distance_addr = G + (8u << 20);
    hm.d = 1, hm.query_vecs_num = 1 << 24, hm.ny = 14;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_hanming_distance_t9k", hm),
                                past_memory_re(0, 4ull << 24, false), "Hamming queries");
    hm.query_vecs_num = 1, hm.ny = 1 << 23;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_hanming_distance_t9k", hm),
                                past_memory_re(4u << 20, 32ull << 20, false), "Hamming database");
    hm.query_vecs_num = 1 << 20, hm.ny = 14;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_hanming_distance_t9k", hm),
                                past_memory_re(8u << 20, 56ull << 20, true), "Hamming distances");

    // The float feature matcher: per query row every chunk of the database
    // (2^18 entries of 4 floats), then the row's sort. The scores of 1000
    // rows at 10 MiB run past the end: refused with their whole range before
    // the first command.
    cv_feature_match_param_t fm = {};
    fm.db_addr = G;
    fm.db_trans_addr = G + (4u << 20);
    fm.query_addr = G + (8u << 20);
    fm.db_scale_addr = G + (9u << 20);
    fm.score_addr = G + (10u << 20);
    fm.best_score_addr = G + (15u << 20);
    fm.label_addr = G + (15u << 20) + 8192;
    fm.query_vecs_num = 1000, fm.d = 4, fm.ny = 1 << 18;
    expect_past_memory_recorded(QK_API_ZELK, qk_test::zelk_payload("cv_feature_match_t9k", fm),
                                past_memory_re(10u << 20, 1000ull << 20, true),
                                "feature match scores");

    // The 8-bit matcher: 2^14 query rows of 2^10 scores from 2 KiB past
    // 8 MiB run past the end. With the model on, the store of the second
    // chunk of row 2047 (chunks of 384 scores), across the end, is refused
    // before the first command; recorded, the scores are refused whole.
    cv_feature_match_fix8b_param_t f8 = {};
    f8.query_addr = G;
    f8.db_addr = G + (1u << 20);
    f8.best_score_addr = G + (2u << 20);
    f8.label_addr = G + (3u << 20);
    f8.score_addr = G + (8u << 20) + 2048;
    f8.query_vecs_num = 1 << 14, f8.d = 32, f8.ny = 1 << 10, f8.k = 4;
    expect_past_memory(QK_API_ZELK, qk_test::zelk_payload("cv_feature_match_fix8b_t9k", f8),
                       past_memory_re((16u << 20) - 512, 1536, true),
                       "8-bit feature match scores, model on");
    expect_recorded_past_memory(QK_API_ZELK,
                                qk_test::zelk_payload("cv_feature_match_fix8b_t9k", f8),
                                past_memory_re((8u << 20) + 2048, 64u << 20, true),
                                "8-bit feature match scores");

    // Product-quantisation encoding of 2^24 vectors of four one-float
    // sub-vectors: recorded, the vector loop ran for every vector; the
    // vectors (256 MiB at 0) are refused whole, and so is a misaligned
    // vector address, with the move's message.
    faiss_api_indexPQ_encode_param_t pq = {};
    pq.centroids_addr = G + (8u << 20);
    pq.vectors_addr = G;
    pq.distance_addr = G + (9u << 20);
    pq.codes_addr = G + (10u << 20);
    pq.vecs_num = 1 << 24, pq.d = 4, pq.m = 4, pq.ksub = 16;
    expect_recorded_past_memory(QK_API_ZELK, qk_test::zelk_payload("faiss_api_indexPQ_encode", pq),
                                past_memory_re(0, 1ull << 28, false), "PQ encode vectors");
    pq.vecs_num = 16;
    pq.vectors_addr = G + 2;
    expect_recorded_past_memory(
        QK_API_ZELK, qk_test::zelk_payload("faiss_api_indexPQ_encode", pq),
        "ASSERT qet9k/cmodel/src/atomic_dma: global_dma: [0-9]+: "
        "\\(src_start_offset & type_mask\\) == 0\n"
        "ASSERT info: src_start_offset = 0x100000002 should aliged by 4",
        "PQ encode misaligned vectors");

    // The activation's flat steps over 6 x 2^30 floats, alone and as the
    // sigmoid of the region layer on its global road.
    qk_api_active_t ac = {};
    ac.input_global_addr = G;
    ac.output_global_addr = G + (8u << 20);
    ac.dims = 3;
    ac.shape[0] = 6, ac.shape[1] = 1 << 20, ac.shape[2] = 1 << 10;
    ac.active_type = ACTIVE_SIGMOID;
    ac.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_ACTIVE, ac, past_memory_re(0, 24ull << 30, false),
                                "activation input");
    // 1 MiB of floats into an output at 15.5 MiB.
    ac.shape[0] = 1, ac.shape[1] = 1 << 18, ac.shape[2] = 1;
    ac.output_global_addr = G + (31u << 19);
    expect_past_memory_recorded(QK_API_ID_ACTIVE, ac, past_memory_re(31u << 19, 1u << 20, true),
                                "activation output");
    // YUV to RGB in steps of 128 rows: recorded, an image of 2^30 rows of 64
    // pixels ran every step; after the first step the luma plane is refused
    // whole, and so are three output planes that run past the end.
    cv_yuv2rgb_param_t yuv = {};
    yuv.y_addr = G;
    yuv.u_addr = G + (8u << 20);
    yuv.v_addr = G + (9u << 20);
    yuv.dst_addr = G + (10u << 20);
    yuv.width = 64, yuv.height = 1 << 30;
    expect_recorded_past_memory(QK_API_ZELK, qk_test::zelk_payload("cv_yuv2rgb", yuv),
                                past_memory_re(0, 64ull << 30, false), "YUV luma");
    yuv.height = 1024;
    yuv.dst_addr = G + (16u << 20) - 65536;
    expect_recorded_past_memory(QK_API_ZELK, qk_test::zelk_payload("cv_yuv2rgb", yuv),
                                past_memory_re((16u << 20) - 65536, 3u << 16, true), "RGB planes");

    // Relu's slices over 6 x 2^30 floats, and 1 MiB of floats into an
    // output at 15.5 MiB.
    qk_api_relu_t re = {};
    re.input_global_addr = G;
    re.output_global_addr = G + (8u << 20);
    re.n = 6, re.c = 1 << 20, re.h = 1 << 10, re.w = 1;
    re.dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_RELU, re, past_memory_re(0, 24ull << 30, false),
                                "relu input");
    re.n = 1, re.c = 1 << 18, re.h = 1;
    re.output_global_addr = G + (31u << 19);
    expect_past_memory_recorded(QK_API_ID_RELU, re, past_memory_re(31u << 19, 1u << 20, true),
                                "relu output");
    // The float dequantisation of 2^30 int8 values, per channel
    // (the table of 64 channels fits) and with one scale: the input is
    // refused whole before the first tile or step.
    qk_api_dequant_float_t dq = {};
    dq.input_global_addr = G;
    dq.output_global_addr = G + (8u << 20);
    dq.dequant_global_addr = G + (12u << 20);
    dq.n = 1 << 24, dq.c = 64, dq.h = dq.w = 1;
    dq.is_perchannel = 1;
    dq.scale = 0.5f;
    dq.input_dtype = QK_DTYPE_INT8, dq.output_dtype = QK_DTYPE_FP32;
    expect_past_memory_recorded(QK_API_ID_DEQUANT_FLOAT, dq,
                                past_memory_re(0, 1ull << 30, false),
                                "per-channel dequantisation input");
    dq.is_perchannel = 0;
    expect_past_memory_recorded(QK_API_ID_DEQUANT_FLOAT, dq,
                                past_memory_re(0, 1ull << 30, false), "dequantisation input");
    // 2^20 values into floats at 14 MiB: the output runs past the end.
    dq.n = 1 << 14;
    dq.is_perchannel = 1;
    dq.output_global_addr = G + (14u << 20);
    expect_past_memory_recorded(QK_API_ID_DEQUANT_FLOAT, dq,
                                past_memory_re(14u << 20, 4u << 20, true),
                                "per-channel dequantisation output");

    qk_api_yolo_t yo = {};
    yo.input_global_addr = G;
    yo.output_global_addr = G + (8u << 20);
    yo.buffer_global_addr = G + (12u << 20);
    yo.n = 1, yo.c = 6, yo.h = 1 << 20, yo.w = 1 << 10;
    yo.num = 1, yo.classes = 1, yo.coords = 4;
    yo.dtype = QK_DTYPE_FP32;
    yo.global_path = 1;
    expect_past_memory_recorded(QK_API_ID_YOLO, yo, past_memory_re(0, 24ull << 30, false),
                                "region input");
}

}  // namespace

}  // namespace host_shape_overflow_refusal_test
