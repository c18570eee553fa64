// GLU end to end: a named kernel runs the entry adaptor of the dynamic layer
// between tpu_initialize and tpu_poll; the firmware routes the request, the
// engine threads compute, and the host compares the output with
// a x sigmoid(b) computed here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_glu.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_glu_end_to_end_test {

namespace {

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// Feeds random FP32 tensors through a registered kernel and checks the halved output against
// products computed on the host. A test packs shape, type and split dimension into a plain record;
// the kernel rebuilds the tensor specs from it and calls the layer, while the data travels
// separately through two fixed regions of global memory. Input and guard bytes must be in place
// before the request, and the output is read after it returns. The death tests send bad records
// through the same kernel and match exit status and message.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (8u << 20);
constexpr const char *kKernel = "glu_global_e2e";

// Copied byte for byte from host to kernel, so it holds fixed-width integers and no pointers.
// shape has eight entries, more than the four dimensions the layer accepts, so that a 5-D request
// can be expressed and refused.
struct glu_args {
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // qk_data_type_t
    int32_t split_dim;
};

// The specs start with an empty shape, and rank and sizes are then filled in from the record. The
// input alone gets them: the output spec carries just its address and type, so the halved shape is
// not supplied by the caller.
void glu_kernel(const void *record) {
    glu_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = qk_test::tensor_spec_of(kIn, a.dtype, {});
    in.dims = a.dims;
    memcpy(in.shape, a.shape, sizeof(in.shape));
    tensor_spec_t out = qk_test::tensor_spec_of(kOut, a.dtype, {});
    const glu_global_spec_t p = {a.split_dim};
    tpu_initialize();
    api_glu_global(&in, &out, &p);
    tpu_poll();
}

// dims keeps the full length even where the copy stops at eight sizes. split_dim is passed on as
// given, negative values included; resolving them is part of what is tested.
glu_args args_of(const std::vector<int> &shape, int split_dim, int32_t dtype = QK_DTYPE_FP32) {
    glu_args a = {};
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size() && i < 8; i++) a.shape[i] = shape[i];
    a.dtype = dtype;
    a.split_dim = split_dim;
    return a;
}

std::vector<float> random_floats(size_t n, float range, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (float &x : v) x = d(g);
    return v;
}

// a x sigmoid(b) over the 4-D shape (dimensions past the given ones are 1),
// cut along dimension d.
std::vector<double> glu_ref(const std::vector<float> &x, std::vector<int> shape, int d) {
    // Padding on the right leaves dimension numbers unchanged: {2, 3, 8} becomes {2, 3, 8, 1} and
    // its former last dimension is still 2. For {2, 3, 4, 6} cut at 3 the output is {2, 3, 4, 3},
    // and its first element pairs x[0] with x[3].
    shape.resize(4, 1);
    std::vector<int> o = shape;
    o[d] /= 2;
    std::vector<double> y;
    for (int n = 0; n < o[0]; n++)
        for (int c = 0; c < o[1]; c++)
            for (int h = 0; h < o[2]; h++)
                for (int w = 0; w < o[3]; w++) {
                    int idx[4] = {n, c, h, w};
                    auto at = [&](const int *i) {
                        return x[(((size_t)i[0] * shape[1] + i[1]) * shape[2] + i[2]) * shape[3] +
                                 i[3]];
                    };
                    const double a = at(idx);
                    idx[d] += o[d];
                    const double b = at(idx);
                    y.push_back(a / (1.0 + std::exp(-b)));
                }
    return y;
}

class GluE2E : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, glu_kernel); }
};

TEST_F(GluE2E, SplitsAndSlices) {
    struct glu_case {
        const char *name;
        std::vector<int> shape;
        int split_dim, cut;  // as given, and the dimension of the 4-D view cut
    };
    const glu_case cases[] = {
        {"-1 on 4-D splits w", {2, 3, 4, 6}, -1, 3},
        {"-1 on 3-D splits h", {2, 3, 8}, -1, 2},
        {"1 with c 6", {2, 6, 3, 5}, 1, 1},
        {"0 on 2-D", {4, 70}, 0, 0},
        {"height slices", {1, 4, 20, 4000}, 1, 1},
        {"batch slices", {9, 4, 2, 4000}, -3, 1},
    };
    for (const glu_case &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t count = qk_test::element_count(k.shape);
        const std::vector<float> x = random_floats(count, 8.0f, (uint32_t)count);
        put_global(kIn, x);
        // The guard spans the expected output and 64 bytes more. The tail must survive, so a layer
        // that writes past half the input size is caught.
        guard_global(kOut, count / 2 * 4 + 64);
        EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(k.shape, k.split_dim)), 0);
        const std::vector<double> want = glu_ref(x, k.shape, k.cut);
        ASSERT_EQ(want.size(), count / 2);
        const std::vector<float> got = get_global<float>(kOut, want.size());
        // The tolerance is relative, 1e-5 of the expected value; the added 1e-30 keeps it above
        // zero when the expected value is 0.
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_NEAR(got[i], want[i], 1e-5 * std::fabs(want[i]) + 1e-30) << i;
        EXPECT_TRUE(guarded_global(kOut + want.size() * 4, 64));
    }
}

TEST_F(GluE2E, TooLargeWithTheSwitchOffSaysSoOnce) {
    guard_global(kOut, 256);
    // With the switch off the failed assertion no longer ends the process, so the request answers
    // 0 and the test can look for the message and the untouched output.
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, args_of({1, 64, 2, 20000}, 2)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Turned on again before the first ASSERT, which can leave the test early and would then skip
    // this call.
    allow_atomic_cmodel_assert();
    const std::string msg = "tensor is too large for glu";
    ASSERT_NE(out.find(msg), std::string::npos) << out;
    EXPECT_EQ(out.find(msg, out.find(msg) + 1), std::string::npos) << out;
    EXPECT_TRUE(guarded_global(kOut, 256));
    // Another type likewise issues nothing.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(qk_test::kernel_request(kKernel, args_of({2, 4}, 1, QK_DTYPE_FP16)), 0);
    allow_atomic_cmodel_assert();
    EXPECT_TRUE(guarded_global(kOut, 256));
}

std::string entry_re(int line, const std::string &expr, const std::string &info) {
    return qk_test::assert_re("firmware_core/src/global_layer/api_glu_global", "api_glu_global",
                              std::to_string(line), expr, info)
        .substr(1);
}

TEST(GluDeathTest, Refusals) {
    // Registered here too: this test does not use the GluE2E fixture, so the fixture's suite setup
    // need not have run when it starts.
    tpu_register_kernel_func(kKernel, glu_kernel);
    struct refusal {
        const char *name;
        glu_args args;
        int status;
        std::string re;
    };
    const std::string odd =
        "(inputs->shape[split_dim] > 0 && inputs->shape[split_dim] % 2 == 0)";
    // Zero is even, so {2, 0, 4} is caught by the > 0 half of the condition alone; -3 on a 2-D
    // tensor resolves to -1. In the strides case c * h * w is 64 * 262145 * 8192 = 137439477760.
    // Status 255 goes with the entry's own assertions, 233 with those of nodechip_glu.
    const refusal cases[] = {
        {"odd size", args_of({2, 3, 5}, -1), 255, entry_re(17, odd, "glu tensor illegal!\n")},
        {"zero size", args_of({2, 0, 4}, 1), 255, entry_re(17, odd, "glu tensor illegal!\n")},
        {"5-D", args_of({1, 2, 2, 2, 2}, 1), 255, entry_re(13, "inputs->dims <= 4", "none.")},
        {"dimension past the end", args_of({2, 4}, 2), 255,
         entry_re(16, "(split_dim >= 0 && split_dim < inputs->dims)", "illegal glu split dim!\n")},
        {"dimension before the start", args_of({2, 4}, -3), 255,
         entry_re(16, "(split_dim >= 0 && split_dim < inputs->dims)", "illegal glu split dim!\n")},
        {"FP16", args_of({2, 4}, 1, QK_DTYPE_FP16), 233,
         qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_glu", "nodechip_glu",
                                   "dtype == DT_FP32")},
        {"channels at the int range", args_of({2, INT32_MAX, 1, 1}, 0), 233,
         qk_test::re_escape("tensor is too large for glu[ERR] "
                            "firmware_core/src/global_layer/nodechip_glu:55: nodechip_glu: "
                            "Assertion \"0\" failed.\n")},
        {"strides past the int range", args_of({2, 64, 262145, 8192}, 0), 233,
         qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_glu", "nodechip_glu",
                                   "c * h * w <= (2147483647)")},
        {"too large", args_of({1, 64, 2, 20000}, 2), 233,
         qk_test::re_escape("tensor is too large for glu[ERR] "
                            "firmware_core/src/global_layer/nodechip_glu:55: nodechip_glu: "
                            "Assertion \"0\" failed.\n")},
    };
    for (const refusal &k : cases) {
        SCOPED_TRACE(k.name);
        qk_test::expect_kernel_refusal(kKernel, kMem, k.args, k.status, k.re);
    }
}

}  // namespace

}  // namespace host_glu_end_to_end_test
