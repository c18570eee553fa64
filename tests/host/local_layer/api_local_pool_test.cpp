// The local entry adaptors of pooling, full reduction and arg on the
// local-kernel road: the slice clip and the int8 extra pad of 2-D pooling,
// its three kernel paths, the kernel choice of the full reduction and the
// two outputs of arg, against plain references and against the kernels
// called with the arguments the adaptors must build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_local_pool.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_arg.h"
#include "nodechip_pooling.h"
#include "nodechip_reduce.h"

namespace host_local_layer_api_local_pool_test {

namespace {

using namespace qk_adaptor_test;

constexpr local_addr_t kIn = L(0, 0x0000), kOut = L(0, 0x8000), kOut1 = L(0, 0xc000);
constexpr local_addr_t kWork = L(0, 0x10000);
constexpr uint32_t kWorkEnd = 0x40000;
constexpr local_addr_t kAbsent = 0xFFFFFFFFu;
const char *const kPoolPath = "firmware_core/src/local_layer/api_pooling_local";

std::vector<int8_t> int8_values(size_t count, int seed) {
    std::vector<int8_t> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (int8_t)((int)((i * 37 + seed) % 251) - 125);
    return v;
}

// A record of a kh x 1 pooling along h with stride sh, no pads.
pooling_local_spec_t rows_pooling(int kh, int sh) {
    pooling_local_spec_t p{};
    p.buffer_addr = kWork;
    p.kh = kh;
    p.kw = 1;
    p.stride_h = sh;
    p.stride_w = 1;
    p.dh = p.dw = 1;
    return p;
}

using PoolAdaptor = AdaptorRoad;

// Rows -1 .. 4 of a 10-row input: the real rows 0 .. 4 are in local memory
// and the window starts in the top padding.
TEST_F(PoolAdaptor, FloatMaxPoolingOfAClippedSliceTakesTheClipsPads) {
    const dim4 in_s = {1, 3, 5, 8}, out_s = {1, 3, 2, 8};
    const std::vector<float> x = eighths(120, -4.0f, 4.0f, 3);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 3, 10, 8});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 5, 8});
    sec_info_t sec = slot(1, 6, 8);
    sec.is_h_split = 1;
    sec.h_idx = -1;
    sec.out_h_idx = 0;
    sec.out_h_slice = 2;
    pooling_local_spec_t p = rows_pooling(3, 2);
    p.pad_h_t = 3;  // not used: the clip's pads replace the record's
    p.pad_h_b = 2;
    Case base{{fp_input(kIn, in_s, DT_FP32, x)}, {output(kOut, out_s, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_pooling_local(&sec, &in, &out, &p); },
        [&] {
            nodechip_pooling_local(kIn, kOut, &in_s, &out_s, 3, 1, 0.0f, 1, 0, 0, 0, 2, 1, 1, 1, 0,
                                   0, 0, DT_FP32);
        });
    // Output row y covers input rows 2y - 1 .. 2y + 1 of the real rows.
    for (int ch = 0; ch < 3; ch++)
        for (int y = 0; y < 2; y++)
            for (int w = 0; w < 8; w++) {
                float m = -INFINITY;
                for (int r = 2 * y - 1; r <= 2 * y + 1; r++)
                    if (r >= 0 && r < 5) m = std::max(m, x[(ch * 5 + r) * 8 + w]);
                ASSERT_EQ(fp_at(c.out(), (ch * 2 + y) * 8 + w), m) << ch << " " << y << " " << w;
            }
}

// 4 output rows of kernel 3 and stride 2 reach row 8 of a 7-row input: the
// int8 kernel gets an extra bottom pad of 2, the padding never wins a max.
TEST_F(PoolAdaptor, Int8PoolingGetsTheExtraPadUnlessSplit) {
    const dim4 in_s = {1, 2, 7, 4};
    const std::vector<int8_t> x = int8_values(56, 5);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 2, 7, 4});
    const pooling_local_spec_t p = rows_pooling(3, 2);
    {
        const dim4 out_s = {1, 2, 4, 4};
        const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 2, 4, 4});
        const sec_info_t sec = slot(1, 7, 4);
        Case base{{input(kIn, in_s, DT_INT8, x)}, {output(kOut, out_s, DT_INT8)}};
        const Case c = same_as_direct(
            base, [&] { api_pooling_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_pooling_fix8b_local(kIn, kOut, &in_s, &out_s, 3, 1, 0, 2, 0, 0, 2, 1, 1, 1,
                                             0, 0, 0, 0, 0, DT_INT8, DT_INT8, RM_HALF_AWAY_FROM_ZERO);
            },
            "no split");
        const std::vector<int8_t> got = c.out().as<int8_t>();
        for (int ch = 0; ch < 2; ch++)
            for (int y = 0; y < 4; y++)
                for (int w = 0; w < 4; w++) {
                    int m = -128;
                    for (int r = 2 * y; r <= 2 * y + 2 && r < 7; r++)
                        m = std::max<int>(m, x[(ch * 7 + r) * 4 + w]);
                    ASSERT_EQ(got[(ch * 4 + y) * 4 + w], m) << ch << " " << y << " " << w;
                }
    }
    {
        // A slot of the first 3 output rows with the split flag: the clip
        // finds no padding and the extra pad is dropped.
        const dim4 out_s = {1, 2, 3, 4};
        const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 2, 4, 4});
        sec_info_t sec = slot(1, 7, 4);
        sec.is_h_split = 1;
        sec.out_h_slice = 3;
        Case base{{input(kIn, in_s, DT_INT8, x)}, {output(kOut, out_s, DT_INT8)}};
        same_as_direct(
            base, [&] { api_pooling_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_pooling_fix8b_local(kIn, kOut, &in_s, &out_s, 3, 1, 0, 0, 0, 0, 2, 1, 1, 1,
                                             0, 0, 0, 0, 0, DT_INT8, DT_INT8, RM_HALF_AWAY_FROM_ZERO);
            },
            "split");
    }
}

// avg_pool_quant_mode 1: the 3-D kernel on a depth of 1 averages in FP32
// and rounds with the record's rounding mode.
TEST_F(PoolAdaptor, Int8AverageThroughTheThreeDKernel) {
    const dim4 in_s = {1, 3, 4, 6}, out_s = {1, 3, 2, 3};
    const std::vector<int8_t> x = int8_values(72, 11);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 6});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 2, 3});
    sec_info_t sec = slot(1, 4, 6);
    sec.out_h_slice = 2;
    sec.out_w_slice = 3;
    pooling_local_spec_t p{};
    p.buffer_addr = kWork;
    p.kh = p.kw = p.stride_h = p.stride_w = 2;
    p.dh = p.dw = 1;
    p.is_avg_pooling = 1;
    p.avg_pooling_mode = 1;
    p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    p.avg_pool_quant_mode = 1;
    p.requant_scale = 1.0f;
    Case base{{input(kIn, in_s, DT_INT8, x)}, {output(kOut, out_s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const Case c = same_as_direct(
        base, [&] { api_pooling_local(&sec, &in, &out, &p); },
        [&] {
            const int shape[5] = {1, 3, 1, 4, 6}, k[3] = {1, 2, 2}, s[3] = {1, 2, 2};
            const int d[3] = {1, 1, 1}, pads[6] = {0, 0, 0, 0, 0, 0};
            nodechip_pool3d_local_fix8b(kIn, kOut, kWork, shape, 1, 2, 1.0f, 0.0f, 3, k, s, d,
                                        pads, 1, 1, RM_HALF_AWAY_FROM_ZERO, 0, 0, DT_INT8, DT_INT8,
                                        1, 0);
        });
    const std::vector<int8_t> got = c.out().as<int8_t>();
    for (int ch = 0; ch < 3; ch++)
        for (int y = 0; y < 2; y++)
            for (int w = 0; w < 3; w++) {
                int sum = 0;
                for (int r = 0; r < 2; r++)
                    for (int q = 0; q < 2; q++) sum += x[(ch * 4 + 2 * y + r) * 6 + 2 * w + q];
                ASSERT_EQ(got[(ch * 2 + y) * 3 + w], (int)std::round(sum / 4.0))
                    << ch << " " << y << " " << w;
            }
}

// A 3-D record of max pooling over a 1 x 2 x 4 x 4 slice (n 1, d 2): 2 x 2
// windows of stride 2 in h and w, the depth window, stride and dilation as
// given, output_d depth slices.
pooling3d_local_param_t depth_record(int32_t code, int output_d, int kd, int sd, int dd) {
    pooling3d_local_param_t p{};
    p.output_d = output_d;
    p.output_h = p.output_w = 2;
    p.kernel[0] = kd, p.stride[0] = sd, p.dilation[0] = dd;
    for (int i = 1; i < 3; i++) {
        p.kernel[i] = p.stride[i] = 2;
        p.dilation[i] = 1;
    }
    p.input_dtype = p.output_dtype = code;
    p.buffer_addr = kWork;
    return p;
}

// The slot of that slice (a 3-D group of d 2).
sec_info_t depth_slot() {
    sec_info_t sec = slot(1, 4, 4);
    sec.group_type = 1;
    sec.d_slice = 2;
    return sec;
}

TEST_F(PoolAdaptor, Pooling3dTakesTheRecordsType) {
    // The spec says INT8, the record FP32: the float kernel runs.
    const dim4 in_s = {2, 2, 4, 4}, out_s = {2, 2, 2, 2};  // n 1 x d 2
    const std::vector<float> x = eighths(64, -4.0f, 4.0f, 13);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 2, 2, 4, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 2, 1, 2, 2});
    const sec_info_t sec = depth_slot();
    const pooling3d_local_param_t p = depth_record(QK_DTYPE_FP32, 1, 2, 2, 1);
    Case base{{fp_input(kIn, in_s, DT_FP32, x)}, {output(kOut, {1, 2, 2, 2}, DT_FP32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    (void)out_s;
    const Case c = same_as_direct(
        base, [&] { api_pooling3d_local(&sec, &in, &out, &p); },
        [&] {
            const int shape[5] = {1, 2, 2, 4, 4}, k[3] = {2, 2, 2}, d[3] = {1, 1, 1};
            const int pads[6] = {0, 0, 0, 0, 0, 0};
            nodechip_pool3d_local_fp(kIn, kOut, kWork, shape, 1, 2, 0.0f, 2, k, k, d, pads, 0, 0,
                                     0, DT_FP32);
        });
    // Plane (n 0, depth t) is batch t of the tile.
    for (int ch = 0; ch < 2; ch++)
        for (int y = 0; y < 2; y++)
            for (int w = 0; w < 2; w++) {
                float m = -INFINITY;
                for (int t = 0; t < 2; t++)
                    for (int r = 0; r < 2; r++)
                        for (int q = 0; q < 2; q++)
                            m = std::max(m, x[((t * 2 + ch) * 4 + 2 * y + r) * 4 + 2 * w + q]);
                ASSERT_EQ(fp_at(c.out(), (ch * 2 + y) * 2 + w), m) << ch << " " << y << " " << w;
            }
}

// The float kernels take the pads top, left, bottom, right; the int8 2-D
// kernel top, bottom, left, right. Four different pads pin the order.
TEST_F(PoolAdaptor, PadOrderOfTheThreeTwoDKernels) {
    const dim4 in_s = {1, 2, 6, 6}, out_s = {1, 2, 5, 7};
    pooling_local_spec_t p{};
    p.buffer_addr = kWork;
    p.kh = p.kw = 3;
    p.pad_h_t = 1;
    p.pad_w_l = 2;
    p.pad_w_r = 1;
    p.stride_h = p.stride_w = p.dh = p.dw = 1;
    const sec_info_t sec = [] {
        sec_info_t s = slot(1, 6, 6);
        s.out_h_slice = 5;
        s.out_w_slice = 7;
        return s;
    }();
    const std::vector<float> xf = eighths(72, -4.0f, 4.0f, 29);
    const std::vector<int8_t> xq = int8_values(72, 31);
    for (int kind = 0; kind < 3; kind++) {
        const bool is_float = kind < 2;
        const data_type_t dt = is_float ? DT_FP32 : DT_INT8;
        const int32_t code = is_float ? QK_DTYPE_FP32 : QK_DTYPE_INT8;
        const tensor_spec_t in = spec(kIn, code, {1, 2, 6, 6});
        const tensor_spec_t out = spec(kOut, code, {1, 2, 5, 7});
        p.is_global_pooling = kind == 1;
        Case base{{is_float ? fp_input(kIn, in_s, dt, xf) : input(kIn, in_s, dt, xq)},
                  {output(kOut, out_s, dt)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        same_as_direct(
            base, [&] { api_pooling_local(&sec, &in, &out, &p); },
            [&] {
                if (kind == 0)
                    nodechip_pooling_local(kIn, kOut, &in_s, &out_s, 3, 3, 0.0f, 1, 2, 0, 1, 1, 1,
                                           1, 1, 0, 0, 0, DT_FP32);
                else if (kind == 1)
                    nodechip_global_pooling_local(kIn, kOut, kWork, &in_s, &out_s, 3, 0.0f, 3, 1,
                                                  2, 0, 1, 1, 1, 1, 1, 0, 0, 0, DT_FP32);
                else
                    nodechip_pooling_fix8b_local(kIn, kOut, &in_s, &out_s, 3, 3, 1, 0, 2, 1, 1, 1,
                                                 1, 1, 0, 0, 0, 0, 0, DT_INT8, DT_INT8,
                                                 RM_HALF_AWAY_FROM_ZERO);
            },
            "kind " + std::to_string(kind));
    }
}

using PoolAdaptorDeathTest = AdaptorRoad;

TEST_F(PoolAdaptorDeathTest, AnExtraPadOfSixteenStops) {
    // 11 output rows of kernel 3, stride 2 from 7 rows: 10 x 2 + 3 - 7 = 16.
    const tensor_spec_t in = spec(kIn, QK_DTYPE_UINT8, {1, 2, 7, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_UINT8, {1, 2, 11, 4});
    const sec_info_t sec = slot(1, 7, 4);
    const pooling_local_spec_t p = rows_pooling(3, 2);
    Case c;
    c.kernel = [&] { api_pooling_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPoolPath, "get_extra_pad", "24", "delta < 16", "none.")
                    .substr(1));
}

// Int8 averages through the 3-D kernel with the reciprocal-count tables:
// an output width whose table is past the int range in bytes is an output
// tile past a lane, refused before the tables are planned; border counts of
// a stride and pad whose products are past it are computed in 64 bits, and
// the encoder then refuses the stride, whatever the switch.
TEST_F(PoolAdaptorDeathTest, Int8AverageTablesOfOutOfRangeWidthsAndStrides) {
    const std::string pool = "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd";
    struct Row {
        int out_w, pad_left, stride_w;
        std::string path, func, expr;
    };
    const Row rows[] = {
        {805306372, 805306368, 1, "firmware_core/src/local_layer/nodechip_pool3d_fix8b_local",
         "nodechip_pool3d_local_fix8b", "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE"},
        {3, 2147483647, 1 << 30, pool, "atomic_avg_pooling_gen_cmd",
         "stride_w > 0 && stride_w < 16"},
    };
    for (const Row &r : rows) {
        const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 4, 4, 4});
        const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 4, 4, r.out_w});
        sec_info_t sec = slot(1, 4, 4);
        sec.out_w_slice = r.out_w;
        pooling_local_spec_t p = rows_pooling(1, 1);
        p.stride_w = r.stride_w;
        p.pad_w_l = r.pad_left;
        p.is_avg_pooling = 1;
        p.avg_pooling_mode = 1;
        p.avg_pool_quant_mode = 1;
        Case c;
        c.kernel = [&] { api_pooling_local(&sec, &in, &out, &p); };
        if (r.path == pool)
            expect_asserted_either_way(c, r.path, r.func, r.expr, std::to_string(r.out_w));
        else
            expect_refused_either_way(c, r.path, r.func, r.expr, std::to_string(r.out_w));
    }
}

// A window of INT32_MIN rows: the pad that fits the output is found in 64
// bits, and the encoder refuses the window, whatever the switch.
TEST_F(PoolAdaptorDeathTest, FloatAverageOfTheLowestKernel) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 4, 4, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 4, 4, 3});
    sec_info_t sec = slot(1, 4, 4);
    sec.out_w_slice = 3;
    pooling_local_spec_t p = rows_pooling(INT32_MIN, 1);
    p.is_avg_pooling = 1;
    p.avg_pooling_mode = 1;
    Case c;
    c.kernel = [&] { api_pooling_local(&sec, &in, &out, &p); };
    expect_asserted_either_way(c, "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd",
                               "atomic_avg_pooling_gen_cmd",
                               "output_h < (((int)1) << 16) && (output_h > 0)");
}

// An int8 3-D window of 2^21 x 2^21 x 2^22: its area, which picks the
// accumulator type, is past the int64 range; it is compared without
// overflowing, and the encoder refuses the window, whatever the switch.
TEST_F(PoolAdaptorDeathTest, Int8ThreeDWindowPastTheInt64Range) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 2, 2, 4, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 2, 1, 2, 2});
    const sec_info_t sec = depth_slot();
    pooling3d_local_param_t p = depth_record(QK_DTYPE_INT8, 1, 1 << 21, 1, 1);
    p.kernel[1] = 1 << 21;
    p.kernel[2] = 1 << 22;
    p.stride[1] = p.stride[2] = 1;
    p.is_avg_pooling = 1;
    p.avg_pool_quant_mode = 2;
    Case c;
    c.kernel = [&] { api_pooling3d_local(&sec, &in, &out, &p); };
    expect_asserted_either_way(c, "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd",
                               "atomic_avg_pooling_gen_cmd", "kh < (((int)1) << 16) && (kh > 0)");
}

// A case of that slice: the input planes x (float) or q (int8), output_d
// output planes.
Case depth_case(bool fp, int output_d, const std::vector<float> &x, const std::vector<int8_t> &q) {
    const data_type_t dt = fp ? DT_FP32 : DT_INT8;
    Case c{{fp ? fp_input(kIn, {2, 2, 4, 4}, dt, x) : input(kIn, {2, 2, 4, 4}, dt, q)},
           {output(kOut, {output_d, 2, 2, 2}, dt)}};
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    return c;
}

// Depth windows whose starts (od x stride) or taps (k x dilation) are past
// the int range are walked in 64 bits: they hold no input plane, and their
// outputs are 0, for the float and the int8 kernel; the first window pools
// plane 0.
TEST_F(PoolAdaptor, ThreeDDepthWindowsPastTheIntRange) {
    const struct {
        int output_d, kd, sd, dd;
        const char *what;
    } rows[] = {{3, 1, 1 << 30, 1, "stride"}, {1, 3, 1, 1 << 30, "dilation"}};
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 2, 4, 4});
    const sec_info_t sec = depth_slot();
    const std::vector<float> x = eighths(64, -4.0f, 4.0f, 21);
    const std::vector<int8_t> q = int8_values(64, 5);
    for (const auto &r : rows)
        for (bool fp : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (fp ? " fp32" : " int8"));
            const pooling3d_local_param_t p =
                depth_record(fp ? QK_DTYPE_FP32 : QK_DTYPE_INT8, r.output_d, r.kd, r.sd, r.dd);
            const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, r.output_d, 2, 2});
            Case c = depth_case(fp, r.output_d, x, q);
            c.kernel = [&] { api_pooling3d_local(&sec, &in, &out, &p); };
            ASSERT_TRUE(run(c));
            for (int od = 0; od < r.output_d; od++)
                for (int ch = 0; ch < 2; ch++)
                    for (int y = 0; y < 2; y++)
                        for (int w = 0; w < 2; w++) {
                            float m = -INFINITY;
                            for (int i = 0; i < 2; i++)
                                for (int j = 0; j < 2; j++) {
                                    const size_t e = (ch * 4 + 2 * y + i) * 4 + 2 * w + j;
                                    m = std::max(m, fp ? x[e] : (float)q[e]);
                                }
                            const size_t at = ((od * 2 + ch) * 2 + y) * 2 + w;
                            const float got =
                                fp ? fp_at(c.out(), at) : (float)c.out().as<int8_t>()[at];
                            ASSERT_EQ(got, od == 0 ? m : 0.0f) << od << " " << ch;
                        }
        }
}

// A mode-0 average whose depth pads are a stride of INT32_MAX and a back pad
// of INT32_MIN: the border divisor k - fitted + back pad is formed in 64
// bits, is not positive, and no slice is rescaled; the second depth slice
// holds no input and is 0, for the float and the int8 kernel.
TEST_F(PoolAdaptor, ThreeDAverageBorderOfTheExtremePads) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 2, 4, 4});
    const sec_info_t sec = depth_slot();
    const std::vector<float> x = eighths(64, -4.0f, 4.0f, 23);
    const std::vector<int8_t> q = int8_values(64, 9);
    for (bool fp : {true, false}) {
        SCOPED_TRACE(fp ? "fp32" : "int8");
        pooling3d_local_param_t p =
            depth_record(fp ? QK_DTYPE_FP32 : QK_DTYPE_INT8, 2, 1, INT32_MAX, 1);
        p.pads[1] = INT32_MIN;
        p.is_avg_pooling = 1;
        p.avg_pool_quant_mode = 1;
        p.requant_scale = 1.0f;
        const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 2, 2, 2});
        Case c = depth_case(fp, 2, x, q);
        c.kernel = [&] { api_pooling3d_local(&sec, &in, &out, &p); };
        ASSERT_TRUE(run(c));
        for (size_t at = 8; at < 16; at++)
            ASSERT_EQ(fp ? fp_at(c.out(), at) : (float)c.out().as<int8_t>()[at], 0.0f) << at;
    }
}

// A slice of 65536 x 65536 batches and depth slices has more planes than an
// int counts, and a float window of 65536 x 65536 more taps: the tile is
// refused like any past a lane, and the window's divisor is formed in 64
// bits before the encoder refuses the window, whatever the switch.
TEST_F(PoolAdaptorDeathTest, ThreeDSlicesAndWindowsPastTheIntRange) {
    const std::string tile = "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE";
    sec_info_t deep = slot(65536, 4, 4);
    deep.group_type = 1;
    deep.d_slice = 65536;
    const tensor_spec_t in_deep = spec(kIn, QK_DTYPE_FP32, {65536, 2, 65536, 4, 4});
    for (bool fp : {true, false}) {
        const pooling3d_local_param_t p =
            depth_record(fp ? QK_DTYPE_FP32 : QK_DTYPE_INT8, 1, 1, 2, 1);
        const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {65536, 2, 1, 2, 2});
        Case c;
        c.kernel = [&] { api_pooling3d_local(&deep, &in_deep, &out, &p); };
        expect_refused_either_way(c,
                                  fp ? "firmware_core/src/local_layer/nodechip_pool3d_fp_local"
                                     : "firmware_core/src/local_layer/nodechip_pool3d_fix8b_local",
                                  fp ? "nodechip_pool3d_local_fp" : "nodechip_pool3d_local_fix8b",
                                  tile, fp ? "fp32" : "int8");
    }
    const sec_info_t sec = depth_slot();
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 2, 4, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 1, 2, 2});
    pooling3d_local_param_t p = depth_record(QK_DTYPE_FP32, 1, 1, 1, 1);
    p.kernel[1] = p.kernel[2] = 65536;
    p.is_avg_pooling = 1;
    Case c;
    c.kernel = [&] { api_pooling3d_local(&sec, &in, &out, &p); };
    expect_asserted_either_way(c, "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd",
                               "atomic_avg_pooling_gen_cmd", "kh < (((int)1) << 16) && (kh > 0)");
}

// Global pooling of a 65535 x 65535 slice: more positions than an int
// counts, refused before the plane is folded into rows.
TEST_F(PoolAdaptorDeathTest, GlobalPoolingOfASlicePastALane) {
    const int big = 65535;
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 1, big, big});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 1, 1, 1});
    sec_info_t sec = slot(1, big, big);
    sec.out_h_slice = sec.out_w_slice = 1;
    pooling_local_spec_t p = rows_pooling(big, 1);
    p.kw = big;
    p.is_global_pooling = 1;
    p.is_avg_pooling = 1;
    Case c;
    c.kernel = [&] { api_pooling_local(&sec, &in, &out, &p); };
    expect_refused_either_way(c, "firmware_core/src/local_layer/nodechip_global_pooling_local",
                              "nodechip_global_pooling_local",
                              "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE");
}

using ReduceAdaptor = AdaptorRoad;

// A slice of one row: along h there is nothing to reduce and the input is
// copied; along w the h-w kernel runs.
TEST_F(ReduceAdaptor, FloatOneAxisOfASliceOfOneRow) {
    const dim4 s = {2, 3, 1, 6};
    const std::vector<float> x = eighths(36, -4.0f, 4.0f, 17);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 1, 6});
    reduce_full_local_spec_t p{};
    p.axis_num = 1;
    p.method = 1;  // sum
    p.buffer_addr = kWork;
    const sec_info_t sec = slot(2, 1, 6);
    {
        p.axis = 2;
        const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 1, 6});
        Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_FP32)}};
        c.kernel = [&] { api_reduce_full_local(&sec, &in, &out, &p); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.bd_commands, 1u);
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(fp_at(c.out(), i), x[i]) << i;
    }
    {
        p.axis = 3;
        const dim4 os = {2, 3, 1, 1};
        const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 1, 1});
        Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, os, DT_FP32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_reduce_full_local(&sec, &in, &out, &p); },
            [&] { nodechip_reduce_hw_local(kIn, kWork, kWork, kOut, &s, 1, 0, DT_FP32); });
        for (int r = 0; r < 6; r++) {
            float sum = 0;
            for (int i = 0; i < 6; i++) sum += x[r * 6 + i];
            ASSERT_EQ(fp_at(c.out(), r), sum) << r;
        }
    }
}

// A d-h-w reduction of a 3-D group's slice: the kernel takes the fold's
// d x n batches and splits them by the depth factor itself. The minimum's
// partial results lie behind the two aligned batches (2 x 32 FP32 per lane).
TEST_F(ReduceAdaptor, FloatDepthHeightWidth) {
    const dim4 s = {2, 3, 4, 5}, os = {1, 3, 1, 1};
    const std::vector<float> x = eighths(120, -4.0f, 4.0f, 37);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 3, 2, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 3, 1, 1, 1});
    sec_info_t sec = slot(1, 4, 5);
    sec.group_type = 1;
    sec.d_slice = 2;
    for (int method : {1, 3}) {
        reduce_full_local_spec_t p{};
        p.method = method;
        p.depth = 2;
        p.is_dhw = 1;
        p.buffer_addr = kWork;
        const local_addr_t partials = method == 3 ? kWork + 256 : kWork;
        Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, os, DT_FP32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}, {0, 0x8000}};
        const Case c = same_as_direct(
            base, [&] { api_reduce_full_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_reduce_dhw_local(kIn, partials, kWork, kOut, &s, 2, method, 0, DT_FP32);
            },
            "method " + std::to_string(method));
        for (int ch = 0; ch < 3; ch++) {
            double v = method == 3 ? INFINITY : 0.0;
            for (int t = 0; t < 2; t++)
                for (int i = 0; i < 20; i++) {
                    const double e = x[(t * 3 + ch) * 20 + i];
                    v = method == 3 ? std::min(v, e) : v + e;
                }
            ASSERT_NEAR(fp_at(c.out(), ch), v, 1e-5) << method << " " << ch;
        }
    }
}

// At unit scales a 32-bit output takes the chip's own reductions; other
// scales take the general kernels, whose FP32 work area is empty for the
// maximum.
TEST_F(ReduceAdaptor, Int8KernelChoiceByScalesAndOutputType) {
    const dim4 s = {1, 3, 4, 5}, os = {1, 3, 1, 5};
    const std::vector<int8_t> x = int8_values(60, 7);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 3, 1, 5});
    const sec_info_t sec = slot(1, 4, 5);
    reduce_full_local_spec_t p{};
    p.axis = 2;
    p.axis_num = 1;
    p.buffer_addr = kWork;
    // Column sums along h.
    auto column = [&](int ch, int w, bool max) {
        int v = max ? -128 : 0;
        for (int r = 0; r < 4; r++) {
            const int e = x[(ch * 4 + r) * 5 + w];
            v = max ? std::max(v, e) : v + e;
        }
        return v;
    };
    {
        p.method = 1;
        p.input_scale = p.output_scale = 1.0f;
        Case base{{input(kIn, s, DT_INT8, x)}, {output(kOut, os, DT_INT32)}};
        const Case c = same_as_direct(
            base, [&] { api_reduce_full_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_reduce_fix8b_onedim_t9k_local(kIn, kOut, &s, 1, 1, 0, 0,
                                                       RM_HALF_AWAY_FROM_ZERO, DT_INT8, DT_INT32);
            },
            "sum at unit scales");
        const std::vector<int32_t> got = c.out().as<int32_t>();
        for (int ch = 0; ch < 3; ch++)
            for (int w = 0; w < 5; w++) ASSERT_EQ(got[ch * 5 + w], column(ch, w, false));
    }
    {
        p.method = 2;
        p.input_scale = 0.5f;
        p.output_scale = 2.0f;
        Case base{{input(kIn, s, DT_INT8, x)}, {output(kOut, os, DT_INT32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_reduce_full_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_reduce_fix8b_onedim_local(kIn, kWork, kWork, kOut, &s, 2, 0.5f, 2.0f, 1,
                                                   0, 0, 0, RM_HALF_AWAY_FROM_ZERO, DT_INT8,
                                                   DT_INT32);
            },
            "max at scale 0.5");
        const std::vector<int32_t> got = c.out().as<int32_t>();
        for (int ch = 0; ch < 3; ch++)
            for (int w = 0; w < 5; w++) ASSERT_EQ(got[ch * 5 + w], column(ch, w, true));
    }
}

using ReduceAdaptorDeathTest = AdaptorRoad;

// The chip's own one-axis kernel takes means and sums only: a maximum at
// unit scales reaches it and is refused there.
TEST_F(ReduceAdaptorDeathTest, Int8MaxAtUnitScalesReachesTheChipsKernel) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT8, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 3, 1, 5});
    const sec_info_t sec = slot(1, 4, 5);
    reduce_full_local_spec_t p{};
    p.axis = 2;
    p.axis_num = 1;
    p.method = 2;
    p.input_scale = p.output_scale = 1.0f;
    Case c;
    c.kernel = [&] { api_reduce_full_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Not support.\n") +
                    qk_test::request_re("firmware_core/src/local_layer/nodechip_reduce_fix8b_local",
                                        "nodechip_reduce_fix8b_onedim_t9k_local", "[0-9]+", "0")
                        .substr(1));
}

TEST_F(ReduceAdaptorDeathTest, Int16IsGated) {
    const dim4 s = {1, 3, 4, 5};
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT16, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT16, {1, 3, 1, 5});
    const sec_info_t sec = slot(1, 4, 5);
    reduce_full_local_spec_t p{};
    p.axis = 2;
    p.axis_num = 1;
    Case c{{input(kIn, s, DT_INT16, std::vector<int16_t>(60, 3))},
           {output(kOut, {1, 3, 1, 5}, DT_INT16)}};
    c.kernel = [&] { api_reduce_full_local(&sec, &in, &out, &p); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/api_reduce_full_local",
                                    "api_reduce_full_local", "148", "0")
                    .substr(1));
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    for (uint8_t b : c.out().bytes) ASSERT_EQ(b, kPattern);
}

// Slices of 65535 x 65535 positions, more than an int counts: the kernels
// over h and w refuse them before planning the plane in int.
TEST_F(ReduceAdaptorDeathTest, SlicesPastALaneAreRefused) {
    const int big = 65535;
    const sec_info_t sec = slot(1, big, big);
    const std::string local = "firmware_core/src/local_layer/nodechip_reduce_local";
    const std::string fix8b = "firmware_core/src/local_layer/nodechip_reduce_fix8b_local";
    struct Row {
        int32_t code, out_code;
        int method;
        uint8_t is_dhw;
        float scale;
        std::string path, func;
    };
    const Row rows[] = {
        {QK_DTYPE_FP32, QK_DTYPE_FP32, 0, 0, 1.0f, local, "nodechip_reduce_hw_local"},
        {QK_DTYPE_FP32, QK_DTYPE_FP32, 3, 1, 1.0f, local, "nodechip_reduce_dhw_local"},
        {QK_DTYPE_INT8, QK_DTYPE_FP32, 0, 0, 2.0f, fix8b, "nodechip_reduce_fix8b_hw_local"},
        {QK_DTYPE_INT8, QK_DTYPE_INT32, 1, 0, 1.0f, fix8b, "nodechip_reduce_fix8b_hw_t9k_local"},
    };
    for (const Row &r : rows) {
        const tensor_spec_t in = spec(kIn, r.code, {1, 1, big, big});
        const tensor_spec_t out = spec(kOut, r.out_code, {1, 1, 1, 1});
        reduce_full_local_spec_t p{};
        p.axis = 3;
        p.axis_num = 2;
        p.method = r.method;
        p.is_dhw = r.is_dhw;
        p.depth = 1;
        p.input_scale = r.scale;
        p.output_scale = 1.0f;
        p.buffer_addr = kWork;
        Case c;
        c.kernel = [&] { api_reduce_full_local(&sec, &in, &out, &p); };
        expect_refused_either_way(c, r.path, r.func,
                                  "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE", r.func);
    }
}

using ArgAdaptor = AdaptorRoad;

TEST_F(ArgAdaptor, AlongAnAxisOfLengthOneWithAndWithoutValues) {
    const dim4 s = {2, 3, 1, 5};
    const std::vector<float> x = eighths(30, -4.0f, 4.0f, 19);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 1, 5});
    const tensor_spec_t outs[2] = {spec(kOut, QK_DTYPE_INT32, {2, 3, 1, 5}),
                                   spec(kOut1, QK_DTYPE_FP32, {2, 3, 1, 5})};
    const sec_info_t sec = slot(2, 1, 5);
    for (uint32_t need : {0u, 1u}) {
        const arg_local_spec_t p = {2, 0, 1, 0, need, kWork};
        Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_INT32)}};
        if (need) base.outputs.push_back(output(kOut1, s, DT_FP32));
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_arg_local(&sec, &in, outs, &p); },
            [&] {
                nodechip_arg_local(kIn, kOut, need ? kOut1 : kAbsent, kWork, 2, 3, 1, 5, 2, 0, 1,
                                   0, (int)need, DT_FP32);
            },
            need ? "values" : "indices only");
        for (int32_t v : c.out(0).as<int32_t>()) ASSERT_EQ(v, 0);
        if (need) {
            for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(fp_at(c.out(1), i), x[i]) << i;
        }
    }
}

using ArgAdaptorDeathTest = AdaptorRoad;

// A 65535 x 65535 FP16 slice (more positions than an int counts) and a
// 4-bit one without the switch (no byte size) are refused before the work
// areas are planned.
TEST_F(ArgAdaptorDeathTest, SlicesPastALaneAndFourBitInputsAreRefused) {
    const int big = 65535;
    const std::string path = "firmware_core/src/local_layer/nodechip_arg_local";
    const tensor_spec_t outs[2] = {spec(kOut, QK_DTYPE_FP32, {1, 1, 1, big}),
                                   spec(kOut1, QK_DTYPE_FP16, {1, 1, 1, big})};
    const arg_local_spec_t p = {2, 0, 0, 0, 0, kWork};
    const sec_info_t sec = slot(1, big, big);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP16, {1, 1, big, big});
    Case c;
    c.kernel = [&] { api_arg_local(&sec, &in, outs, &p); };
    expect_refused_either_way(c, path, "nodechip_arg_local",
                              "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE");
    const sec_info_t small = slot(1, 4, 4);
    const tensor_spec_t in4 = spec(kIn, QK_DTYPE_INT4, {1, 1, 4, 4});
    c.kernel = [&] { api_arg_local(&small, &in4, outs, &p); };
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    run(c);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(path, "nodechip_arg_local", "[0-9]+",
                                   "tpu_data_type_size(dtype) > 0", "none.")
                    .substr(1));
}

// A scratch address near the top of the 32-bit range is rounded up to its
// 64-byte areas without overflowing; the address then reaches past the
// lanes, and the sequence it should hold is refused by its encoder.
TEST_F(ArgAdaptorDeathTest, ScratchAddressNearTheTopOfTheRange) {
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 1, 4, 4});
    const tensor_spec_t outs[2] = {spec(kOut, QK_DTYPE_FP32, {1, 1, 1, 4}),
                                   spec(kOut1, QK_DTYPE_FP32, {1, 1, 1, 4})};
    const arg_local_spec_t p = {2, 0, 0, 0, 0, 0x7fffffc0u};
    const sec_info_t sec = slot(1, 4, 4);
    Case c{{fp_input(kIn, {1, 1, 4, 4}, DT_FP32, eighths(16, -4.0f, 4.0f, 3))}, {}};
    c.kernel = [&] { api_arg_local(&sec, &in, outs, &p); };
    expect_asserted_either_way(c, "qet9k/firmware_base/src/atomic/atomic_bc_gen_cmd",
                               "atomic_static_broad_gen_cmd", "start_npu + C <= (1<<(6))");
}

}  // namespace

}  // namespace host_local_layer_api_local_pool_test
