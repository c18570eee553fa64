// Group, layer and instance normalisation end to end: the host writes the
// tensor and its shape array into global memory and posts the request of
// id 80 or 81 (or a named kernel that calls a dynamic entry); the firmware
// routes it, the engine threads compute, and the results are compared with
// a double-precision normalisation written here (mean, biased variance,
// 1 / sqrt(var + eps)).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "norm_test_util.h"
#include "nodechip_group_norm.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_group_norm_end_to_end_test {

namespace {

// Checks normalisation over rows of consecutive elements, reached in two ways. Posted requests
// take the shape from an array in global memory that has to be written first; kernel records carry
// it inside tensor specs and select one of three entries. The value tests write data and
// coefficients to fixed addresses, run the layer, and rebuild the expectation by normalising rows
// and then applying weight before bias, per channel in group mode or per element in layer mode.
// Other tests match refusals, where the process ends before any result, and the text of a demo
// run.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The shape array has the first 4 KiB to itself and the input the space up to 20 MiB. Weight,
// bias, mean and rstd start 1 MiB apart, room for 262144 FP32 values each, and the output starts
// at 32 MiB.
constexpr uint64_t kShape = G, kIn = G + 0x1000, kW = G + (20ull << 20), kB = kW + (1u << 20),
                   kMean = kW + (2u << 20), kRstd = kW + (3u << 20), kOut = G + (32ull << 20);
constexpr const char *kKernel = "group_norm_entries_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_group_norm";
constexpr const char *kHeader = "firmware_core/include/nodechip_group_norm";

using qk_test::get_global;
using qk_test::put_global;

// ---- reference ------------------------------------------------------------------------

struct norm_ref {
    std::vector<double> y, mean, rstd;
};

// Rows of inner consecutive elements, each to zero mean and unit variance.
norm_ref normalise(const std::vector<double> &x, size_t inner, double eps) {
    norm_ref r;
    // x.size() has to be a multiple of inner; a remainder would be left out of the statistics and
    // stay 0 in y.
    const size_t outer = x.size() / inner;
    r.y.resize(x.size());
    for (size_t o = 0; o < outer; o++) {
        double sum = 0;
        for (size_t i = 0; i < inner; i++) sum += x[o * inner + i];
        const double mean = sum / (double)inner;
        double var = 0;
        for (size_t i = 0; i < inner; i++) var += (x[o * inner + i] - mean) * (x[o * inner + i] - mean);
        // Divided by inner, not inner - 1: a row {1, 3} has mean 2 and variance 1, giving about -1
        // and 1. For a constant row the variance is 0, and eps alone keeps the divisor below above
        // zero.
        var /= (double)inner;
        const double rstd = 1.0 / std::sqrt(var + eps);
        for (size_t i = 0; i < inner; i++) r.y[o * inner + i] = (x[o * inner + i] - mean) * rstd;
        r.mean.push_back(mean);
        r.rstd.push_back(rstd);
    }
    return r;
}

// Group mode's affine step: channel k of the (n, c, h) view times w[k] plus b[k].
void channel_affine(std::vector<double> &y, size_t c, size_t h, const std::vector<float> &w,
                    const std::vector<float> &b, int affine) {
    for (size_t i = 0; i < y.size(); i++) {
        // The running index spends h elements on each channel and starts again after c channels.
        // With h = 100 and c = 64, element 250 belongs to channel 2 and element 6450 to channel 0
        // of the next batch item.
        const size_t k = (i / h) % c;
        // affine is a bit mask: 1 for the weight, 2 for the bias, 3 for both. The weight comes
        // first, so the bias is not scaled.
        if (affine & 1) y[i] *= w[k];
        if (affine & 2) y[i] += b[k];
    }
}

// Layer mode's affine step: element i of every row times w[i] plus b[i].
void row_affine(std::vector<double> &y, size_t inner, const std::vector<float> &w,
                const std::vector<float> &b, int affine) {
    for (size_t i = 0; i < y.size(); i++) {
        if (affine & 1) y[i] *= w[i % inner];
        if (affine & 2) y[i] += b[i % inner];
    }
}

// Rows with different offsets, so that means and deviations are away from 0.
std::vector<float> random_rows(size_t n, size_t inner, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(n);
    // With inner = 20, element 150 lies in row 7 and gets 1 + 2 = 3 plus noise. Neighbouring rows
    // have different offsets, so statistics taken over a wrong row length come out different.
    for (size_t i = 0; i < n; i++) v[i] = 1.0f + (float)((i / inner) % 5) + d(g);
    return v;
}

std::vector<float> random_coeffs(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    // Values are at least 0.5, so a bias that is left out shifts the output far beyond the
    // tolerance.
    std::uniform_real_distribution<float> d(0.5f, 1.5f);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

std::vector<double> widen(const std::vector<float> &v) { return {v.begin(), v.end()}; }

void expect_close(const std::vector<float> &got, const std::vector<double> &want, double tol,
                  double floor, const std::string &what) {
    qk_test::expect_near_rel(got, want, tol, floor, what);
}

// ---- request records ------------------------------------------------------------------

qk_api_group_norm_t group_record(int dims, int axis, int groups, float eps, int affine,
                                 int32_t dtype = QK_DTYPE_FP32) {
    // The record holds no sizes, just the address and the length dims of the shape array; a test
    // has to write a matching array at kShape before posting. Weight and bias addresses are filled
    // in whatever affine says.
    qk_api_group_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.shape_global_addr = kShape;
    r.dims = dims;
    r.axis = axis;
    r.group_num = groups;
    r.eps = eps;
    r.affine = affine;
    r.dtype = dtype;
    return r;
}

qk_api_layer_norm_t layer_record(int dims, int axis, float eps, int affine, int need_mean,
                                 int need_rstd, int32_t dtype = QK_DTYPE_FP32) {
    qk_api_layer_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.mean_global_addr = kMean;
    r.rstd_global_addr = kRstd;
    r.shape_global_addr = kShape;
    r.dims = dims;
    r.axis = axis;
    r.eps = eps;
    r.affine = affine;
    r.need_mean = need_mean;
    r.need_rstd = need_rstd;
    r.dtype = dtype;
    return r;
}

template <typename Rec>
std::string post(uint32_t id, const Rec &r, uint32_t bytes = sizeof(Rec)) {
    // Google Test allows one capture of stdout at a time, so a caller must not have one open.
    // Tests search the returned text for the route and plan lines.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, id, &r, bytes), 0);
    return testing::internal::GetCapturedStdout();
}

// ---- the entries' test kernel ------------------------------------------------------

enum { ENTRY_GROUP = 0, ENTRY_INSTANCE = 1, ENTRY_LAYER = 2 };

// One layout serves three entries: all parameter structs are present, and entry picks the one that
// is read. The record is copied with memcpy, so it must stay free of members that own memory.
struct entry_args {
    int32_t entry;
    tensor_spec_t in[3], out[3];
    group_norm_global_param_t group;
    instance_norm_global_param_t instance;
    layer_norm_global_spec_t layer;
};

void entries_kernel(const void *record) {
    entry_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.entry == ENTRY_GROUP) api_group_norm_global(a.in, a.out, &a.group);
    if (a.entry == ENTRY_INSTANCE) api_instance_norm_global(a.in, a.out, &a.instance);
    if (a.entry == ENTRY_LAYER) api_layer_norm_global(a.in, a.out, &a.layer);
    tpu_poll();
}

entry_args entry_of(int entry, const std::vector<int> &shape) {
    entry_args a = {};
    a.entry = entry;
    // Only the first input and output are described. The others stay zero until a test sets their
    // addr, which is then the one field they carry.
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, shape);
    a.out[0] = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, shape);
    return a;
}

class GroupNormE2E : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, entries_kernel); }
};

// ---- id 81 ----------------------------------------------------------------------------

TEST_F(GroupNormE2E, LayerNormRequestWithMeanAndRstd) {
    const size_t rows = 64, inner = 1024;
    const std::vector<float> x = random_rows(rows * inner, inner, 1);
    const std::vector<float> w = random_coeffs(inner, 2), b = random_coeffs(inner, 3);
    put_global(kShape, std::vector<int32_t>{(int)rows, (int)inner});
    put_global(kIn, x);
    put_global(kW, w);
    put_global(kB, b);
    // The guards start right behind the 64 means and the 64 rstd values, to catch a layer that
    // writes more than one statistic per row.
    qk_test::guard_global(kMean + rows * 4, 64);
    qk_test::guard_global(kRstd + rows * 4, 64);
    const std::string out = post(QK_API_ID_LAYER_NORM, layer_record(2, 1, 1e-5f, 3, 1, 1));
    EXPECT_NE(out.find("QK_API_ID_LAYER_NORM: qk_api_layer_norm\n"), std::string::npos) << out;
    // row_affine changes only y; mean and rstd are still those of the rows before weight and bias.
    norm_ref want = normalise(widen(x), inner, 1e-5);
    row_affine(want.y, inner, w, b, 3);
    // Outputs can lie close to zero, where a purely relative bound would be too tight, hence a
    // floor of 1; the row means and rstd are compared with a floor of 0.
    expect_close(get_global<float>(kOut, rows * inner), want.y, 1e-5, 1.0, "output");
    expect_close(get_global<float>(kMean, rows), want.mean, 1e-5, 0.0, "mean");
    expect_close(get_global<float>(kRstd, rows), want.rstd, 1e-5, 0.0, "rstd");
    EXPECT_TRUE(qk_test::guarded_global(kMean + rows * 4, 64));
    EXPECT_TRUE(qk_test::guarded_global(kRstd + rows * 4, 64));
}

TEST_F(GroupNormE2E, LayerNormShortPayloadIsRefused) {
    const qk_api_layer_norm_t r = layer_record(2, 1, 1e-5f, 3, 1, 1);
    // The node is opened inside the death statement, so it belongs to the child process that ends.
    // The payload of 80 bytes fails the check for the exact record size.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_LAYER_NORM, &r, 80);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(kHeader, "qk_api_layer_norm",
                                          "size == sizeof(qk_api_layer_norm_t)"));
}

// ---- id 80 ----------------------------------------------------------------------------

TEST_F(GroupNormE2E, GroupNormRequestEveryAffine) {
    const size_t n = 2, c = 64, hw = 100, groups = 8;
    // Eight channels of 100 elements make a row of 800, so the 12800 elements fall into 16 rows.
    const size_t count = n * c * hw, inner = c / groups * hw;
    const std::vector<float> x = random_rows(count, inner, 4);
    const std::vector<float> w = random_coeffs(c, 5), b = random_coeffs(c, 6);
    put_global(kShape, std::vector<int32_t>{(int)n, (int)c, 10, 10});
    put_global(kW, w);
    put_global(kB, b);
    for (int affine = 0; affine < 4; affine++) {
        // The input is written anew for each pass; weight and bias are not, so later passes also
        // rely on the layer leaving them unchanged.
        put_global(kIn, x);
        const std::string out =
            post(QK_API_ID_GROUP_NORM, group_record(4, 1, (int)groups, 1e-5f, affine));
        EXPECT_NE(out.find("QK_API_ID_GROUP_NORM: qk_api_group_norm\n"), std::string::npos);
        norm_ref want = normalise(widen(x), inner, 1e-5);
        channel_affine(want.y, c, hw, w, b, affine);
        expect_close(get_global<float>(kOut, count), want.y, 1e-5, 1.0,
                     "affine " + std::to_string(affine));
    }
}

// The roads: whole rows one or many per lane, long rows in chunks (the
// last one short), and the group-mode affine step after either.
TEST_F(GroupNormE2E, RoadsOfGroupMode) {
    struct road_case {
        const char *name;
        std::vector<int> shape;
        int axis, groups, affine;
        const char *dbg;  // the plan line
    };
    // The plan line fixes how the work is cut. Rows of 10241 with hslice 5136 leave a last chunk
    // of 5105; 40000 rows with cslice 32768 leave 7232. In {3, 12, 5, 7} with 4 groups a row is 3
    // channels of 35, or 105 elements, hence 1260 / 105 = 12 rows.
    const road_case cases[] = {
        {"rows of 10240, one per lane", {1, 64, 10240}, 1, 64, 0, "[DBG] [cslice: 64]\n"},
        {"rows of 10241, two chunks", {1, 64, 10241}, 1, 64, 3,
         "[DBG] [cslice: 64, hslice: 5136]\n"},
        {"rows of 70000", {3, 1, 70000}, 1, 1, 1, "[DBG] [cslice: 3, hslice: "},
        {"40000 rows of 16", {40000, 16}, 1, 1, 2, "[DBG] [cslice: 32768]\n"},
        {"groups of several channels", {3, 12, 5, 7}, 1, 4, 3, "[DBG] [cslice: 12]\n"},
    };
    for (const road_case &c : cases) {
        const size_t count = qk_test::element_count(c.shape);
        // h is the product of the sizes behind the axis and stays 1 when the axis is the last one,
        // as in {40000, 16}.
        size_t h = 1;
        for (size_t i = c.axis + 1; i < c.shape.size(); i++) h *= c.shape[i];
        const size_t ch = c.shape[c.axis], inner = ch / c.groups * h;
        const std::vector<float> x = random_rows(count, inner, (uint32_t)count);
        const std::vector<float> w = random_coeffs(ch, 7), b = random_coeffs(ch, 8);
        put_global(kShape, std::vector<int32_t>(c.shape.begin(), c.shape.end()));
        put_global(kIn, x);
        put_global(kW, w);
        put_global(kB, b);
        qk_test::guard_global(kOut + count * 4, 64);
        const std::string out = post(
            QK_API_ID_GROUP_NORM,
            group_record((int)c.shape.size(), c.axis, c.groups, 1e-5f, c.affine));
        EXPECT_NE(out.find(c.dbg), std::string::npos) << c.name << "\n" << out;
        norm_ref want = normalise(widen(x), inner, 1e-5);
        channel_affine(want.y, ch, h, w, b, c.affine);
        expect_close(get_global<float>(kOut, count), want.y, 1e-5, 1.0, c.name);
        EXPECT_TRUE(qk_test::guarded_global(kOut + count * 4, 64)) << c.name;
    }
}

// ---- 16-bit types ---------------------------------------------------------------------

float bf16_to_float(uint16_t h) {
    // BF16 is the upper half of an FP32 value, so a shift by 16 converts exactly: 0x3F80 becomes
    // 1.0.
    const uint32_t b = (uint32_t)h << 16;
    float f;
    memcpy(&f, &b, 4);
    return f;
}

uint16_t float_to_bf16(float f) {  // values that BF16 holds exactly
    uint32_t b;
    memcpy(&b, &f, 4);
    // The lower 16 bits are cut off, not rounded, which loses nothing only while they are 0.
    return (uint16_t)(b >> 16);
}

// The statistics are kept in the 16-bit type itself: the output expected
// from the mean and rstd the layer wrote (each checked on its own against
// the reference).
std::vector<double> from_stats(const std::vector<double> &x, const std::vector<float> &mean,
                               const std::vector<float> &rstd, size_t inner) {
    std::vector<double> y(x.size());
    // Using the layer's own statistics keeps their 16-bit rounding out of the output check, which
    // then judges the subtraction, the scaling and the affine step.
    for (size_t i = 0; i < x.size(); i++) y[i] = (x[i] - mean[i / inner]) * rstd[i / inner];
    return y;
}

TEST_F(GroupNormE2E, HalfAndBfloatLayerNorm) {
    const size_t rows = 70, inner = 32;
    std::mt19937 g(9);
    std::vector<float> x(rows * inner), w(inner), b(inner);
    // Multiples of 1/8 in [-1, 1]: the inputs and every sum of a row exact
    // in both 16-bit types, and 1 / 32 too.
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(g() % 17) - 8) / 8.0f;
    // Weights 1/2, 1 and 2 multiply exactly; small biases cancel little.
    for (size_t i = 0; i < inner; i++) w[i] = std::ldexp(1.0f, (int)(g() % 3) - 1);
    // The cast to int comes before the subtraction because the generator's values are unsigned and
    // would wrap below zero. Biases run from -0.5 to 0.5 in steps of 1/8.
    for (size_t i = 0; i < inner; i++) b[i] = (float)((int)(g() % 9) - 4) / 8.0f;
    const norm_ref want = normalise(widen(x), inner, 1e-3);
    put_global(kShape, std::vector<int32_t>{(int)rows, (int)inner});
    for (int32_t dtype : {QK_DTYPE_FP16, QK_DTYPE_BFP16}) {
        const bool half = dtype == QK_DTYPE_FP16;
        auto bits = [&](const std::vector<float> &v) {
            if (half) return qk_test::exact_halves(v);
            std::vector<uint16_t> o(v.size());
            for (size_t i = 0; i < v.size(); i++) o[i] = float_to_bf16(v[i]);
            return o;
        };
        auto floats = [&](const std::vector<uint16_t> &v) {
            std::vector<float> o(v.size());
            for (size_t i = 0; i < v.size(); i++)
                o[i] = half ? qk_test::half_to_float(v[i]) : bf16_to_float(v[i]);
            return o;
        };
        put_global(kIn, bits(x));
        put_global(kW, bits(w));
        put_global(kB, bits(b));
        post(QK_API_ID_LAYER_NORM, layer_record(2, 1, 1e-3f, 3, 1, 1, dtype));
        const std::string what = half ? "FP16 " : "BF16 ";
        const std::vector<float> mean = floats(get_global<uint16_t>(kMean, rows));
        const std::vector<float> rstd = floats(get_global<uint16_t>(kRstd, rows));
        // The tolerance is 1e-2 here against 1e-5 for FP32. These row means lie around zero, so
        // unlike the FP32 means they get a floor of 1.
        expect_close(mean, want.mean, 1e-2, 1.0, what + "mean");
        expect_close(rstd, want.rstd, 1e-2, 0.0, what + "rstd");
        std::vector<double> y = from_stats(widen(x), mean, rstd, inner);
        row_affine(y, inner, w, b, 3);
        expect_close(floats(get_global<uint16_t>(kOut, rows * inner)), y, 1e-2, 1.0,
                     what + "output");
    }
}

// ---- the entries ----------------------------------------------------------------------

TEST_F(GroupNormE2E, LayerEntryChoosesAddressesByFlags) {
    const size_t rows = 5, inner = 40;
    const std::vector<float> x = random_rows(rows * inner, inner, 10);
    const std::vector<float> w = random_coeffs(inner, 11), b = random_coeffs(inner, 12);
    put_global(kIn, x);
    put_global(kW, w);
    put_global(kB, b);
    const norm_ref plain = normalise(widen(x), inner, 1e-5);
    struct flag_case {
        int affine, need_mean, need_rstd;
        uint64_t in1, in2;  // the second and third input specs' addresses
    };
    // affine 2: the bias is the second input; affine 3: weight, then bias.
    const flag_case cases[] = {{2, 0, 1, kB, kW}, {3, 1, 1, kW, kB}, {1, 1, 0, kW, kB}};
    for (const flag_case &c : cases) {
        entry_args a = entry_of(ENTRY_LAYER, {(int)rows, (int)inner});
        a.in[1].addr = c.in1;
        a.in[2].addr = c.in2;
        // The second output points to kMean and the third to kRstd whatever the flags say. In the
        // first flag case need_mean is 0, so the rstd values are expected at kMean.
        a.out[1].addr = kMean;
        a.out[2].addr = kRstd;
        a.layer = {1, 1e-5f, c.affine, c.need_mean, c.need_rstd};
        // Laid again for every case, since an earlier one may have overwritten them. The last case
        // asks for no rstd and expects the guard at kRstd intact.
        qk_test::guard_global(kMean, 64);
        qk_test::guard_global(kRstd, 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        testing::internal::GetCapturedStdout();
        norm_ref want = plain;
        row_affine(want.y, inner, w, b, c.affine);
        const std::string what = "affine " + std::to_string(c.affine);
        expect_close(get_global<float>(kOut, rows * inner), want.y, 1e-5, 1.0, what);
        // With the mean absent, rstd goes to the second output spec.
        const uint64_t rstd_at = c.need_mean ? kRstd : kMean;
        if (c.need_mean) expect_close(get_global<float>(kMean, rows), plain.mean, 1e-5, 0.0, what);
        if (c.need_rstd)
            expect_close(get_global<float>(rstd_at, rows), plain.rstd, 1e-5, 0.0, what);
        if (!c.need_rstd) {
            EXPECT_TRUE(qk_test::guarded_global(kRstd, 64)) << what;
        }
    }
}

TEST_F(GroupNormE2E, InstanceAndGroupEntries) {
    const std::vector<int> shape = {2, 3, 4, 5};
    // The 120 elements form rows of 20, one per (n, c) plane, which are the six rows of the
    // instance entry. The group entry normalises 60 at a time, three of those rows with different
    // offsets, so the two modes give different results.
    const std::vector<float> x = random_rows(120, 20, 13);
    put_global(kIn, x);
    // Coefficients that an affine step would apply, present but unused.
    put_global(kW, std::vector<float>(64, 3.0f));
    // Had the layer used both, an output y would come out as 3 * y + 5.
    put_global(kB, std::vector<float>(64, 5.0f));
    const norm_ref six_rows = normalise(widen(x), 20, 1e-5);

    entry_args inst = entry_of(ENTRY_INSTANCE, shape);
    inst.in[1].addr = kW;
    inst.in[2].addr = kB;
    inst.instance = {1e-5f, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, inst), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[DBG] [cslice: 6]\n"),
              std::string::npos);
    expect_close(get_global<float>(kOut, 120), six_rows.y, 1e-5, 1.0, "instance");

    entry_args grp = entry_of(ENTRY_GROUP, shape);
    grp.in[1].addr = kW;
    grp.in[2].addr = kB;
    grp.group = {1, 1e-5f, 0, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, grp), 0);
    testing::internal::GetCapturedStdout();
    expect_close(get_global<float>(kOut, 120), normalise(widen(x), 60, 1e-5).y, 1e-5, 1.0,
                 "group entry, affine 0");
}

// ---- checks ---------------------------------------------------------------------------

// Posts id 80 on a fresh node with the shape array given; off: the
// assertion switch off first.
void post_group(const std::vector<int32_t> &shape, const qk_api_group_norm_t &r, bool off) {
    // Runs in a child process that is expected to end in the request, so return values are not
    // checked. The switch goes off after the node is opened. An empty shape writes no array, for
    // tests whose address cannot take one.
    qk_host_open(0, kMem);
    if (off) forbid_atomic_cmodel_assert();
    if (!shape.empty()) qk_host_s2d(0, kShape, shape.data(), shape.size() * 4);
    qk_host_request(0, QK_API_ID_GROUP_NORM, &r, sizeof(r));
}

TEST_F(GroupNormE2E, ArgumentChecks) {
    const std::vector<int32_t> shape = {2, 8, 4};
    // eps 0 and group_num 0 stop with status 233 while the switch is on; with it off, group_num 0
    // ends with 255 instead. Axis -1 is refused rather than counted from the end. With axis 2,
    // 65536 * 65536 is 2^32, above 2147483647; formed in 32 bits it would wrap to 0 and meet the
    // limit.
    EXPECT_EXIT(QK_DEATH(post_group(shape, group_record(3, 1, 2, 0.0f, 0), false)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kPath) +
                                   ":1420: _group_norm: Assertion \"eps > 0\" failed.\n"));
    EXPECT_EXIT(QK_DEATH(post_group(shape, group_record(3, 1, 0, 1e-5f, 0), false)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + std::string(kPath) +
                                   ":1418: _group_norm: Assertion \"group_num > 0\" failed.\n"));
    EXPECT_EXIT(QK_DEATH(post_group(shape, group_record(3, 1, 0, 1e-5f, 0), true)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "_group_norm", "1418", "group_num > 0", "none.")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post_group(shape, group_record(3, -1, 1, 1e-5f, 0), false)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "_group_norm", "[0-9]+", "axis >= 0", "axis = -1")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post_group({65536, 65536, 4}, group_record(3, 2, 1, 1e-5f, 0), false)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "_group_norm", "1429", "outer_dim_ <= (2147483647)",
                                   "none.")
                    .substr(1));
}

// Shape arrays outside global memory, or running past its end, and counts
// above 8 are refused before anything is read or issued.
TEST_F(GroupNormE2E, ShapeArrayOutsideGlobalMemoryIsRefused) {
    struct bad_case {
        uint64_t addr;
        int dims;
        const char *expr;
        const char *info;
    };
    // One address below global memory, one array of 8 bytes that starts 4 bytes before the end,
    // one that starts right at the end, and 9 sizes at a good address, which fail on the count.
    const bad_case cases[] = {
        {0x1000, 2, "shape array inside global memory", "shape array at 0x1000, 8 bytes"},
        {G + kMem - 4, 2, "shape array inside global memory",
         "shape array at 0x103fffffc, 8 bytes"},
        {G + kMem, 1, "shape array inside global memory", "shape array at 0x104000000, 4 bytes"},
        {kShape, 9, "0 <= dims && dims <= 8", "shape array at 0x100000000, 36 bytes"},
    };
    for (const bad_case &c : cases) {
        qk_api_group_norm_t r = group_record(c.dims, 0, 1, 1e-5f, 0);
        r.shape_global_addr = c.addr;
        EXPECT_EXIT(QK_DEATH(post_group({}, r, false)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kHeader, "qk_api_group_norm", "[0-9]+", c.expr, c.info)
                        .substr(1))
            << c.info;
    }
}

TEST(GroupNormRunner, DemoRunsTheLayerNormRequest) {
    // Starts at -1 so that a runner that does not set a status fails the comparison with 0.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("demo: layer norm (81) answers 0: ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: layer norm: 4 rows of 24 FP32 values, their means and rstd within a "
                       "relative 1e-5: ok\n"),
              std::string::npos)
        << out;
}

}  // namespace

}  // namespace host_group_norm_end_to_end_test
