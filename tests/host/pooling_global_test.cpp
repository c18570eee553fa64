// The dynamic 2-D pooling entry: a kernel registered by name calls the
// adaptor with tensor specs and a parameter record, and the host checks
// which road ran (the mask, the float dispatcher, the int8 2-D layer, the
// 3-D layer with depth 1) against plain loops written here, and the window
// written back for a global pooling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "layer_test_util.h"
#include "pool2d_test_util.h"
#include "nodechip_pooling_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pooling_global_test {

namespace {

// Input, output, mask and second output each get 8 MiB of the 32 MiB, so one test can keep results
// of two roads side by side.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (8ull << 20), kMask = G + (16ull << 20),
                   kOut3 = G + (24ull << 20);
constexpr const char *kKernel = "pooling_global_test";

using qk_test::read_back;
using qk_test::write_global;

// Travels to the kernel as raw bytes and is copied out with memcpy, so it must stay trivially
// copyable and hold no pointers to host data.
struct adaptor_args {
    int32_t n, c, h, w, oh, ow, in_dtype, out_dtype;
    pooling_common_spec_t spec;
};

// The record as the adaptor left it.
pooling_common_spec_t g_after;

// Runs as the registered kernel: rebuilds the tensor specs from the record, calls the adaptor and
// waits for the engines. The addresses are fixed constants, so the tests must place their data at
// kIn and look for results at kOut and kMask.
void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[1] = {}, out[2] = {};
    in[0].addr = kIn;
    in[0].dtype = a.in_dtype;
    in[0].dims = 4;
    in[0].shape[0] = a.n, in[0].shape[1] = a.c, in[0].shape[2] = a.h, in[0].shape[3] = a.w;
    out[0].addr = kOut;
    out[0].dtype = a.out_dtype;
    out[0].dims = 4;
    out[0].shape[0] = a.n, out[0].shape[1] = a.c, out[0].shape[2] = a.oh, out[0].shape[3] = a.ow;
    // The mask is described with the shape and type of the output; only its address differs. It is
    // passed on every call, whether or not a mask was asked for.
    out[1] = out[0];
    out[1].addr = kMask;
    tpu_initialize();
    api_pooling_global(in, out, &a.spec);
    // Waits for the issued commands to finish, so that the host reads complete results once the
    // request returns.
    tpu_poll();
    // The adaptor works on the local copy and may change it, so the copy is saved before it goes
    // out of scope. Each run overwrites the previous one.
    g_after = a.spec;
}

using geom = qk_test::pool_geom;
using qk_test::pooled;

// Everything not set here stays zero, including need_mask, is_global_pooling and
// avg_pool_quant_mode. Each test then switches on just the field it is about.
adaptor_args args_of(const geom &g, int avg, int in_dt, int out_dt) {
    adaptor_args a = {};
    a.n = g.n, a.c = g.c, a.h = g.h, a.w = g.w, a.oh = g.oh(), a.ow = g.ow();
    a.in_dtype = in_dt, a.out_dtype = out_dt;
    pooling_common_spec_t &s = a.spec;
    s.kh = g.kh, s.kw = g.kw;
    s.pad_top = g.pt, s.pad_bottom = g.pb, s.pad_left = g.pl, s.pad_right = g.pr;
    s.stride_h = g.sh, s.stride_w = g.sw;
    s.dilation_h = s.dilation_w = 1;
    s.is_avg_pooling = avg;
    s.avg_pooling_mode = 1;
    return a;
}

// Each entry carries the maximum with its position and the sum with its count, so one pass serves
// the maximum, mask and average checks.
std::vector<pooled> windows(const std::vector<double> &x, const geom &g) {
    return qk_test::pool_windows(x, g);
}

std::vector<int8_t> int8_input(size_t n, uint32_t seed) {
    std::vector<int8_t> v(n);
    uint32_t s = seed * 2654435761u + 3;
    for (auto &b : v) {
        s = s * 1664525u + 1013904223u;
        b = (int8_t)(s >> 24);
    }
    return v;
}

class PoolingGlobal : public qk_test::NodeE2E<kMem> {
protected:
    // gtest calls this once before the first test of the suite. Requests find the kernel by this
    // name, so run() has to use the same constant.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    // Returns the text printed during the request, which is how a test can tell which road was
    // taken.
    std::string run(const adaptor_args &a) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        return testing::internal::GetCapturedStdout();
    }
    // The device gets FP32 while the caller keeps the doubles, so expected sums are formed at
    // higher precision than the results they are compared with.
    std::vector<double> fp32_input(const geom &g, uint32_t seed) {
        const std::vector<double> x = qk_test::random_eighths(g.in_count(), seed);
        write_global(kIn, qk_test::as_f32(x));
        return x;
    }
};

TEST_F(PoolingGlobal, GlobalPoolingWritesTheWindowBack) {
    // The window equals the 6 x 7 plane, so g describes the expected result: one average of 42
    // elements per channel.
    const geom g = {1, 3, 6, 7, 6, 7, 0, 0, 0, 0, 1, 1};
    const std::vector<double> x = fp32_input(g, 1);
    adaptor_args a = args_of(g, 1, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // Changed after args_of(), so the output shape in the record still comes from the full-plane
    // window.
    a.spec.kh = 2, a.spec.kw = 3;  // replaced by the plane
    a.spec.is_global_pooling = 1;
    run(a);
    EXPECT_EQ(g_after.kh, 6);
    EXPECT_EQ(g_after.kw, 7);
    const std::vector<pooled> want = windows(x, g);
    const std::vector<float> got = read_back<float>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i].sum / want[i].count, 1e-5) << i;
}

TEST_F(PoolingGlobal, MaskWordSelectsTheMaskRoadForFloatInputs) {
    const geom g = {1, 3, 9, 10, 3, 3, 1, 1, 1, 1, 2, 2};
    const std::vector<double> x = fp32_input(g, 2);
    const std::vector<pooled> want = windows(x, g);
    adaptor_args a = args_of(g, 1, QK_DTYPE_FP32, QK_DTYPE_FP32);  // average flag not read
    a.spec.need_mask = 1;
    qk_test::guard_global(kMask, g.out_count() * 4 + 64);
    run(a);
    const std::vector<float> out = read_back<float>(kOut, want.size());
    const std::vector<float> mask = read_back<float>(kMask, want.size());
    // The mask road's padding holds 0 and is never a position.
    for (size_t i = 0; i < want.size(); i++) {
        // A count below 3 x 3 = 9 means that part of the window lies in the padding.
        const bool padded = want[i].count < g.kh * g.kw;
        const double best = padded ? std::max(want[i].best, 0.0) : want[i].best;
        ASSERT_EQ(out[i], (float)best) << i;
        // If every input in a padded window is negative, say -0.5 at best, the padding's 0 wins
        // and the mask holds 9 x 10 = 90, one past the last position 89. If the best input is
        // itself 0, its own position is expected.
        ASSERT_EQ(mask[i], best == want[i].best ? (float)want[i].at : (float)(g.h * g.w)) << i;
    }
    EXPECT_TRUE(qk_test::guarded_global(kMask + want.size() * 4, 64));
    // The same bytes as the mask road of request id 3.
    const std::vector<uint8_t> adaptor_mask = read_back<uint8_t>(kMask, want.size() * 4);
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut3;
    r.mask_global_addr = kMask;
    r.n = g.n, r.c = g.c, r.h = g.h, r.w = g.w, r.output_h = g.oh(), r.output_w = g.ow();
    r.kh = g.kh, r.kw = g.kw, r.pad_top = g.pt, r.pad_bottom = g.pb, r.pad_left = g.pl,
    r.pad_right = g.pr, r.stride_h = g.sh, r.stride_w = g.sw, r.dilation_h = 1, r.dilation_w = 1;
    r.with_mask = 1;
    r.dtype = QK_DTYPE_FP32;
    // Wipes the adaptor's mask, so the comparison below cannot succeed on bytes left from the
    // first run.
    qk_test::guard_global(kMask, want.size() * 4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_back<uint8_t>(kMask, want.size() * 4), adaptor_mask);
}

// The mask road counts channels up to the int range per lane without
// overflowing; a slice of that many channels is then refused by its encoder.
TEST_F(PoolingGlobal, MaskRoadWithChannelsAtTheIntRange) {
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut3;
    r.mask_global_addr = kMask;
    r.n = 1, r.c = INT32_MAX, r.h = 2, r.w = 2, r.output_h = 1, r.output_w = 1;
    r.kh = 2, r.kw = 2, r.stride_h = 2, r.stride_w = 2, r.dilation_h = 1, r.dilation_w = 1;
    r.with_mask = 1;
    r.dtype = QK_DTYPE_FP32;
    // The encoder takes fewer than 1 << 16 = 65536 channels. No input is written beforehand, as
    // the request is expected to exit at this assertion; the source line number is matched
    // loosely.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r))),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT qet9k/firmware_base/src/atomic/"
                                   "atomic_pooling_depthwise_gen_cmd: atomic_max_pooling_gen_cmd: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": input_c < (((int)1) << 16) && (input_c > 0)\n"
                                       "ASSERT info: none.\n"));
}

TEST_F(PoolingGlobal, MaskWordIsIgnoredForInt8Inputs) {
    const geom g = {1, 3, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2};
    const std::vector<int8_t> x = int8_input(g.in_count(), 3);
    write_global(kIn, x);
    adaptor_args a = args_of(g, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    a.spec.need_mask = 1;
    // No mask may be written on this road, so the guard starts at the very first mask byte.
    qk_test::guard_global(kMask, 64);
    run(a);
    const std::vector<pooled> want = windows(std::vector<double>(x.begin(), x.end()), g);
    const std::vector<int8_t> got = read_back<int8_t>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], (int8_t)want[i].best) << i;
    EXPECT_TRUE(qk_test::guarded_global(kMask, 64));
}

TEST_F(PoolingGlobal, QuantModeSelectsTheThreeDimensionalRoadForInt8Inputs) {
    const geom g = {1, 4, 9, 8, 3, 2, 0, 0, 0, 0, 3, 2};
    // Float input: ignored, the float dispatcher runs (no split line).
    const std::vector<double> x = fp32_input(g, 4);
    adaptor_args a = args_of(g, 1, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.spec.avg_pool_quant_mode = 1;
    // The absence of the 3-D layer's split line shows that the flag had no effect on a float
    // input.
    EXPECT_EQ(run(a).find("pool3d"), std::string::npos);
    std::vector<pooled> want = windows(x, g);
    std::vector<float> got = read_back<float>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(got[i], want[i].sum / want[i].count, 1e-5) << i;
    // Int8 input: the 3-D layer with depth 1, averages in FP32 rounded half
    // away from zero.
    const std::vector<int8_t> q = int8_input(g.in_count(), 5);
    write_global(kIn, q);
    // Rebuilding the record clears the flag set for the float run, so it is set again together
    // with the rounding mode.
    a = args_of(g, 1, QK_DTYPE_INT8, QK_DTYPE_INT8);
    a.spec.avg_pool_quant_mode = 1;
    a.spec.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    // The split line proves that the 3-D layer ran, and the counts of 1 show that the whole job
    // fitted in a single section.
    EXPECT_NE(run(a).find("[DBG] pool3d secs info: csecs:1, otsecs:1, ohsecs:1, owsecs:1\n"),
              std::string::npos);
    want = windows(std::vector<double>(q.begin(), q.end()), g);
    const std::vector<int8_t> got8 = read_back<int8_t>(kOut, want.size());
    // There are no pads, so each window holds 3 x 2 = 6 elements. Ties go away from zero: a sum of
    // 9 gives 1.5 and then 2, a sum of -9 gives -2.
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got8[i], (int8_t)std::round(want[i].sum / 6.0)) << i;
}

}  // namespace

}  // namespace host_pooling_global_test
