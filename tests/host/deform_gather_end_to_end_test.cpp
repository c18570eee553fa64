// Deformable gather end to end: id-77 requests through the host runtime and
// the entry adaptor inside a registered kernel, against a plain reference:
// per image, kernel position and output position the sampling point is the
// window position plus the offsets, sampled by the bilinear rule of the
// mode's border flag, times the mask when modulated.
// labels: memory
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "bilinear_ref.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_deform_gather.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace host_deform_gather_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Each tensor has its own region of the 32 MiB memory: 1 MiB for the input, 2 MiB for the offsets,
// 1 MiB for the mask, 4 MiB for the output and the remaining 24 MiB for the work buffer. A larger
// case has to fit these gaps, or one tensor overwrites the next.
constexpr uint64_t kIn = G, kOff = G + (1u << 20), kMask = G + (3u << 20),
                   kOut = G + (4u << 20), kBuf = G + (8u << 20);
constexpr const char *kKernel = "deform_gather_e2e";
constexpr const char *kTwoSpecs = "deform_gather_two_specs";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_deform_gather";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// Raw bytes passed from the host test to the registered kernels. Both sides copy the whole struct
// with memcpy, so it has to stay trivially copyable.
struct adaptor_args {
    tensor_spec_t in[3];
    tensor_spec_t out;
    deform_gather_spec_t param;
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    // The adaptor has to run between tpu_initialize and tpu_poll. Without the poll the kernel
    // could return before the engines have finished, and the host would compare output that is
    // still being written.
    tpu_initialize();
    api_deform_gather_global(a.in, &a.out, &a.param);
    tpu_poll();
}

// The controller's array for an unmodulated layer: two input specs, on the
// heap so that a read of a third one is caught.
void two_specs_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    std::vector<tensor_spec_t> in(a.in, a.in + 2);
    tpu_initialize();
    api_deform_gather_global(in.data(), &a.out, &a.param);
    tpu_poll();
}

// Shape and window of one case; a brace list gives n, c, h, w and leaves a 3 x 3 kernel with unit
// strides and no pads. The arithmetic is plain int, so cases with pads near INT32_MAX state their
// output count by hand instead of calling the size methods.
struct geom {
    int n, c, h, w;
    int kh = 3, kw = 3, pad_h = 0, pad_w = 0, pad_h_after = 0, pad_w_after = 0;
    int stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1;
    int conved_h() const {
        // Counts the window positions that fit. With h 7, pads 1 and 1, dilation 2, kernel 3 and
        // stride 2 it is (7 + 2 - 4 - 1) / 2 + 1 = 3; with h 2 and a 3-row kernel it is (2 - 2 -
        // 1) / 1 + 1 = 0, the refused size.
        return (h + pad_h + pad_h_after - dil_h * (kh - 1) - 1) / stride_h + 1;
    }
    int conved_w() const {
        return (w + pad_w + pad_w_after - dil_w * (kw - 1) - 1) / stride_w + 1;
    }
    size_t K() const { return (size_t)kh * kw; }
    size_t V() const { return (size_t)conved_h() * conved_w(); }
    // Two values, row and column, for each sampling point, shared by all channels. For a 6 x 6
    // image and the default kernel, K is 9 and V is 16, which gives 288 offsets per image.
    size_t offsets() const { return (size_t)n * 2 * K() * V(); }
    size_t outputs() const { return (size_t)n * c * K() * V(); }
};

// Builds the expected output in the order (n, c, kernel position, output position). Each image
// first gets one flat list of K * V sampling points, then all its channels are sampled at those
// same points.
std::vector<float> deform_ref(const std::vector<float> &in, const geom &g,
                              const std::vector<float> &off, const std::vector<float> *mask,
                              int mode) {
    const size_t K = g.K(), V = g.V(), P = K * V;
    const int cw = g.conved_w();
    std::vector<float> out;
    for (int b = 0; b < g.n; b++) {
        std::vector<float> hs(P), ws(P);
        for (size_t k = 0; k < K; k++)
            for (size_t v = 0; v < V; v++) {
                const int r = (int)(v / cw), col = (int)(v % cw);
                const int ki = (int)(k / g.kw), kj = (int)(k % g.kw);
                // Offsets lie as (n, 2K, V): map 2k holds the row offsets of kernel position k and
                // map 2k + 1 the column offsets, hence the + V below. With V 16 and k 1 in the
                // first image, rows start at 32 and columns at 48.
                const size_t map = ((size_t)b * 2 * K + 2 * k) * V + v;
                // The integer grid term is formed before the fractional offset is added. With
                // stride 2, pad 1 and dilation 2, output row 1 and kernel row 2 give 2 - 1 + 4 =
                // 5.
                hs[k * V + v] = (float)(r * g.stride_h - g.pad_h + ki * g.dil_h) + off[map];
                ws[k * V + v] = (float)(col * g.stride_w - g.pad_w + kj * g.dil_w) + off[map + V];
            }
        const std::vector<float> image(in.begin() + (size_t)b * g.c * g.h * g.w,
                                       in.begin() + (size_t)(b + 1) * g.c * g.h * g.w);
        // Only mode 2 passes 0 as the last argument; modes 0 and 1 both pass 1, so the reference
        // cannot tell those two apart.
        std::vector<float> s =
            qk_test::bilinear_ref(image, g.c, g.h, g.w, hs, ws, mode == 2 ? 0 : 1);
        // The mask has one value per sampling point and none per channel, so every channel of
        // image b is multiplied by the same K * V values starting at b * P.
        if (mask)
            for (int c = 0; c < g.c; c++)
                for (size_t p = 0; p < P; p++) s[c * P + p] = s[c * P + p] * (*mask)[b * P + p];
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Builds the request at the fixed addresses. The mask address is filled in even when modulated is
// 0, and offset_interleave stays 1 to go with the alternating row and column maps that deform_ref
// reads.
qk_api_deform_gather_t record(const geom &g, int mode, int modulated,
                              int dtype = QK_DTYPE_FP32) {
    qk_api_deform_gather_t r = {};
    r.input_global_addr = kIn;
    r.offset_global_addr = kOff;
    r.mask_global_addr = kMask;
    r.output_global_addr = kOut;
    r.buffer_global_addr = kBuf;
    r.input_n = g.n;
    r.input_c = g.c;
    r.input_h = g.h;
    r.input_w = g.w;
    r.modulated = modulated;
    r.deform_groups = 1;
    r.kernel_h = g.kh;
    r.kernel_w = g.kw;
    r.pad_h = g.pad_h;
    r.pad_w = g.pad_w;
    r.pad_h_after = g.pad_h_after;
    r.pad_w_after = g.pad_w_after;
    r.stride_h = g.stride_h;
    r.stride_w = g.stride_w;
    r.dilation_h = g.dil_h;
    r.dilation_w = g.dil_w;
    r.mode = mode;
    r.offset_interleave = 1;
    r.dtype = dtype;
    return r;
}

// Offsets in steps of 1 / den over [-lim, lim].
std::vector<float> random_offsets(size_t n, int lim, int den, uint32_t seed) {
    std::mt19937 g(seed);
    // Draws whole numbers and divides afterwards: lim 3 and den 8 give -24..24 over 8, that is -3
    // to 3 in steps of 0.125. The denominators used here are powers of two, so each offset is an
    // exact float and results can be compared for equality.
    std::uniform_int_distribution<int> d(-lim * den, lim * den);
    std::vector<float> v(n);
    for (float &x : v) x = (float)d(g) / (float)den;
    return v;
}

class DeformGatherE2E : public qk_test::NodeTest<kMem> {
protected:
    // Registration has to come before any test asks for a kernel by name; once for the suite is
    // enough.
    static void SetUpTestSuite() {
        tpu_register_kernel_func(kKernel, adaptor_kernel);
        tpu_register_kernel_func(kTwoSpecs, two_specs_kernel);
    }
    // Returns what the request printed, so that a test can search the text; a non-zero answer is
    // recorded as a failure but the test goes on.
    std::string post(const qk_api_deform_gather_t &r, uint32_t size = sizeof(qk_api_deform_gather_t)) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_DEFORM_GATHER, &r, size), 0);
        return testing::internal::GetCapturedStdout();
    }
    // One FP32 request against the reference, the output guarded.
    std::vector<float> expect_columns(const geom &g, const std::vector<float> &off, int mode,
                                      const std::vector<float> *mask, uint32_t seed) {
        // The input depends only on the shape and the seed. Tests that compare two returned
        // outputs rely on this by passing the same seed to both calls.
        const std::vector<float> in =
            qk_test::as_f32(qk_test::random_eighths((size_t)g.n * g.c * g.h * g.w, seed));
        put_global(kIn, in);
        put_global(kOff, off);
        if (mask) put_global(kMask, *mask);
        const size_t n = g.outputs();
        // The guard starts right behind the last FP32 output and must be set before the request
        // runs; a write past the end then shows up in the check below.
        guard_global(kOut + n * 4, 64);
        post(record(g, mode, mask ? 1 : 0));
        const std::vector<float> got = get_global<float>(kOut, n);
        // Exact equality, without a tolerance: the device has to reproduce the reference's float
        // results value for value.
        EXPECT_EQ(got, deform_ref(in, g, off, mask, mode));
        EXPECT_TRUE(guarded_global(kOut + n * 4, 64));
        // The layer must leave its offsets as they were, so a version that builds coordinates in
        // place over them would fail here.
        EXPECT_EQ(get_global<float>(kOff, off.size()), off);
        return got;
    }
};

TEST_F(DeformGatherE2E, ZeroOffsetsGiveImageColumns) {
    geom g{1, 3, 6, 6};
    std::vector<float> in(3 * 36);
    // Each pixel holds its own index, so a wrong output value names the pixel that was read
    // instead. No sample leaves the image, since the largest row and column are 3 + 2 = 5, and the
    // border rule plays no part.
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)i;
    put_global(kIn, in);
    put_global(kOff, std::vector<float>(g.offsets(), 0.0f));
    const std::string out = post(record(g, 0, 0));
    EXPECT_NE(out.find("QK_API_ID_DEFORM_GATHER: qk_api_deform_gather\n"), std::string::npos);
    EXPECT_NE(out.find("conved_h:4 conved_w:4\n"), std::string::npos);
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos);
    // Image to column: (c, ki, kj, r, col) <- input (c, r + ki, col + kj).
    std::vector<float> cols;
    for (int c = 0; c < 3; c++)
        for (int ki = 0; ki < 3; ki++)
            for (int kj = 0; kj < 3; kj++)
                for (int r = 0; r < 4; r++)
                    for (int col = 0; col < 4; col++)
                        cols.push_back(in[(size_t)c * 36 + (r + ki) * 6 + col + kj]);
    EXPECT_EQ(get_global<float>(kOut, cols.size()), cols);
}

TEST_F(DeformGatherE2E, IntegerOffsetsInEveryMode) {
    // Whole-pixel moves, some of them off the map.
    const geom g{1, 2, 5, 6};
    const std::vector<float> off = random_offsets(g.offsets(), 4, 1, 3);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        expect_columns(g, off, mode, nullptr, 4);
    }
}

TEST_F(DeformGatherE2E, FractionalOffsets) {
    const geom g{1, 3, 6, 7};
    const std::vector<float> off = random_offsets(g.offsets(), 3, 8, 5);
    expect_columns(g, off, 2, nullptr, 6);
    // Same offsets and same seed as the mode 0 run below, so the two results can be compared
    // directly: modes 0 and 1 must agree for fractional positions too, including those beyond the
    // edge.
    const std::vector<float> one = expect_columns(g, off, 1, nullptr, 6);
    const std::vector<float> zero = expect_columns(g, off, 0, nullptr, 6);
    EXPECT_EQ(zero, one);
}

TEST_F(DeformGatherE2E, PadsStridesDilationsAndTwoImages) {
    geom g{2, 2, 7, 8};
    // The pads differ before and after, so a mix-up of the two changes the result. Height gives (7
    // + 2 - 4 - 1) / 2 + 1 = 3 and width (8 + 2 - 4 - 1) / 2 + 1 = 3; the second image also tests
    // the step from one image's input and offsets to the next.
    g.pad_h = 1, g.pad_w = 2, g.pad_h_after = 1, g.pad_w_after = 0;
    g.stride_h = g.stride_w = 2;
    g.dil_h = g.dil_w = 2;
    expect_columns(g, random_offsets(g.offsets(), 2, 4, 7), 2, nullptr, 8);
    expect_columns(g, random_offsets(g.offsets(), 2, 4, 9), 0, nullptr, 10);
}

TEST_F(DeformGatherE2E, HalfPrecisionInput) {
    // Whole-pixel offsets: every sample is a pixel, exact in half precision.
    const geom g{1, 2, 5, 5};
    const std::vector<float> in = qk_test::as_f32(qk_test::random_eighths(50, 11));
    const std::vector<float> off = random_offsets(g.offsets(), 2, 1, 12);
    put_global(kIn, qk_test::exact_halves(in));
    // Offsets stay FP32 here; the FP16 type of the record shows only in the input and the output,
    // which are compared as 16-bit patterns.
    put_global(kOff, off);
    post(record(g, 1, 0, QK_DTYPE_FP16));
    EXPECT_EQ(get_global<uint16_t>(kOut, g.outputs()),
              qk_test::exact_halves(deform_ref(in, g, off, nullptr, 1)));
}

TEST_F(DeformGatherE2E, WideOutputTakesSeveralColumnSteps) {
    // conved_w 70001 is more than one step of column coordinates.
    geom g{1, 1, 1, 1};
    g.kh = g.kw = 1;
    // Column coordinates run from -70000 to 0, so only the last output position lands on the
    // single pixel.
    g.pad_w = 70000;
    expect_columns(g, std::vector<float>(g.offsets(), 0.0f), 1, nullptr, 13);
    // A known non-zero pixel replaces the random one, which makes the two ends tell apart:
    // position 70000 reads 70000 - 70000 = 0 and returns 2.5, position 0 lies far outside and
    // returns 0.
    put_global(kIn, std::vector<float>{2.5f});
    post(record(g, 1, 0));
    const std::vector<float> got = get_global<float>(kOut, 70001);
    EXPECT_EQ(got[70000], 2.5f);
    EXPECT_EQ(got[0], 0.0f);
}

TEST_F(DeformGatherE2E, Modulation) {
    const geom g{2, 3, 5, 6};
    const std::vector<float> off = random_offsets(g.offsets(), 2, 4, 14);
    const std::vector<float> plain = expect_columns(g, off, 2, nullptr, 15);
    // A mask of ones must change nothing, which checks the modulated path against the plain one
    // before a mask with varied values is used.
    const std::vector<float> ones((size_t)g.n * g.K() * g.V(), 1.0f);
    EXPECT_EQ(expect_columns(g, off, 2, &ones, 15), plain);
    const std::vector<float> mask = qk_test::as_f32(qk_test::random_eighths(ones.size(), 16));
    expect_columns(g, off, 2, &mask, 15);
}

TEST_F(DeformGatherE2E, ModelOffCompletes) {
    const geom g{1, 2, 5, 6};
    put_global(kOff, std::vector<float>(g.offsets(), 0.25f));
    put_global(kMask, std::vector<float>(g.K() * g.V(), 1.0f));
    // The guard lies on the output itself rather than behind it: with the model off the request
    // has to run to its end without writing any result there.
    guard_global(kOut, 64);
    forbid_atomic_cmodel();
    const std::string out = post(record(g, 1, 1));
    // Switched back before the checks, so the setting does not outlast this one request.
    use_atomic_cmodel();
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos);
    EXPECT_TRUE(guarded_global(kOut, 64));
}

TEST_F(DeformGatherE2E, Refusals) {
    // EXPECT_EXIT runs the request in a child process, so a refusal ends only the child and the
    // next case starts from unchanged parent state. Exit code and message must both match.
    auto refused = [&](const qk_api_deform_gather_t &r, const std::string &re) {
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_DEFORM_GATHER, &r, sizeof(r))),
                    ::testing::ExitedWithCode(255), re);
    };
    auto unconditional = [&](const std::string &line, const std::string &expr,
                             const std::string &info) {
        // The first character of the pattern is dropped because some cases below put the printed
        // conved line in front of what remains.
        return qk_test::assert_re(kLayer, "nodechip_deform_gather", line, expr, info).substr(1);
    };
    // One row more than the largest accepted height, 32767.
    geom g{1, 2, 32768, 4};
    refused(record(g, 0, 0), unconditional("438", "(input_h) <= ((32767))",
                                           "input_h=32768 vs (32767)=32767"));
    g = geom{1, 2, 6, 6};
    refused(record(g, 3, 0),
            unconditional("452",
                          "mode == DEFORM_MXNET_MODE || mode == DEFORM_TORCH_CAFFE2_MODE || mode "
                          "== DEFORM_TORCHVISION_MODE",
                          "none."));
    qk_api_deform_gather_t r = record(g, 0, 0);
    r.deform_groups = 2;
    refused(r, unconditional("454", "deform_groups == 1", "none."));
    r = record(g, 0, 0, QK_DTYPE_INT8);
    refused(r, unconditional("433", "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16",
                             "none."));
    g = geom{1, 1, 2, 2};
    refused(record(g, 0, 0), qk_test::re_escape("conved_h:0 conved_w:0\n") +
                                 unconditional("463", "conved_h > 0", "none."));
    // The smallest kernel height: its size, not its span, is refused.
    g = geom{1, 1, 4, 4};
    // In wide arithmetic the height would be 4 + 2147483649 - 1 + 1 = 2147483653; the expected
    // line shows it held at 2147483647. The conved_h > 0 check therefore passes, and the refusal
    // comes from the later size product.
    g.kh = INT32_MIN;
    refused(record(g, 0, 0),
            qk_test::re_escape("conved_h:2147483647 conved_w:2\n") +
                unconditional("469", "(u64)ksize * conved_size <= (2147483647)", "none."));
    // A pad after the image lets the last grid row pass the int32 range.
    g = geom{1, 1, 2, 4};
    // The kernel spans 2 * 2^30 = 2147483648 rows, and the pad after the image still leaves room
    // for one position: 2 + 2147483647 - 2147483648 - 1 + 1 = 1. The last grid row is then
    // 2147483648, one above the limit.
    g.dil_h = 1 << 30;
    g.pad_h_after = INT32_MAX;
    refused(record(g, 0, 0),
            qk_test::re_escape("conved_h:1 conved_w:2\n") +
                unconditional("[0-9]+",
                              "(kernel_h - 1) * dilation_h + (conved_h - 1) * stride_h - pad_h <= "
                              "(2147483647)",
                              "none."));
    // A work buffer one byte short of the repeated mask.
    g = geom{1, 3, 6, 6};
    r = record(g, 0, 1);
    // The mask is repeated for each of the 3 channels: 3 * 9 * 16 * 4 = 1728 bytes. Starting the
    // buffer 1727 bytes before the end of memory leaves it exactly one byte short.
    const uint64_t needed = 3 * g.K() * g.V() * 4;
    r.buffer_global_addr = G + kMem - needed + 1;
    refused(r, unconditional("[0-9]+", "buffer + needed <= global memory end",
                             "buffer=0x" + [&] {
                                 char b[32];
                                 snprintf(b, sizeof(b), "%llx",
                                          (unsigned long long)r.buffer_global_addr);
                                 return std::string(b);
                             }() + ", needed=" + std::to_string(needed) + " bytes"));
    // 2147437351 images of 1073764973 positions: the coordinate maps need
    // 2^64 + 16100568 bytes, which must not wrap to a size that fits.
    g = geom{2147437351, 1, 1, 1};
    g.kh = g.kw = 1;
    // The width becomes 1 + 1073764972 = 1073764973 positions. At 8 bytes for each position of
    // each image the total passes 64 bits, and the message has to show the largest 64-bit value
    // instead of the small remainder.
    g.pad_w_after = 1073764972;
    refused(record(g, 0, 0),
            qk_test::re_escape("conved_h:1 conved_w:1073764973\n") +
                unconditional("[0-9]+", "buffer + needed <= global memory end",
                              "buffer=0x" + [] {
                                  char b[32];
                                  snprintf(b, sizeof(b), "%llx", (unsigned long long)kBuf);
                                  return std::string(b);
                              }() + ", needed=18446744073709551615 bytes"));
    r = record(g, 0, 0);
    // A length that differs from the record's size is refused with exit code 233, not with the 255
    // of the layer's own checks.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_DEFORM_GATHER, &r, 112)),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/include/nodechip_deform_gather",
                                          "qk_api_deform_gather",
                                          "size == sizeof(qk_api_deform_gather_t)"));
}

TEST_F(DeformGatherE2E, EntryMatchesTheRequest) {
    geom g{2, 2, 5, 6};
    g.pad_h = 1;
    const std::vector<float> off = random_offsets(g.offsets(), 2, 4, 17);
    const std::vector<float> mask =
        qk_test::as_f32(qk_test::random_eighths(g.n * g.K() * g.V(), 18));
    for (int modulated : {0, 1}) {
        SCOPED_TRACE(modulated);
        // The host request supplies the expected output, already checked against the reference;
        // the kernel runs below must then give the same values.
        const std::vector<float> want =
            expect_columns(g, off, 1, modulated ? &mask : nullptr, 19);
        const qk_api_deform_gather_t r = record(g, 1, modulated);
        adaptor_args a = {};
        a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {g.n, g.c, g.h, g.w});
        a.in[1] = qk_test::tensor_spec_of(kOff, QK_DTYPE_FP32, {g.n, 18, 5, 4});
        // Unmodulated, the third spec is not read: left poisoned.
        a.in[2] = qk_test::tensor_spec_of(modulated ? kMask : ~0ull, QK_DTYPE_FP32, {1});
        a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {(int)g.outputs()});
        // Copies 56 bytes starting at modulated, which relies on the request and the spec having
        // the same field layout over that stretch. A field added or moved in one struct only would
        // shift the parameters without any compile error.
        memcpy(&a.param, &r.modulated, 56);
        a.param.buffer_global_addr = kBuf;
        // Overwrites the request's result, which lies at the same address; otherwise a kernel that
        // wrote nothing would still pass.
        put_global(kOut, std::vector<float>(g.outputs(), 7.0f));
        ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
        EXPECT_EQ(get_global<float>(kOut, g.outputs()), want);
        // The kernel with two specs fits only the unmodulated layer, because a modulated one needs
        // the mask from the third.
        if (modulated) continue;
        put_global(kOut, std::vector<float>(g.outputs(), 7.0f));
        ASSERT_EQ(qk_test::kernel_request(kTwoSpecs, a), 0);
        EXPECT_EQ(get_global<float>(kOut, g.outputs()), want);
    }
    adaptor_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kIn, 11, {1, 1, 4, 4});
    qk_test::expect_kernel_refusal(
        kKernel, kMem, a, 233,
        qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert", "0"));
}

// The runner's demo posts id 77 and checks the bytes it expects.
TEST(DeformGatherRunnerDemo, DemoChecksTheDeformGatherRequest) {
    // Starts as a failure value, so a status that is never filled in cannot pass for success.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"QK_API_ID_DEFORM_GATHER: qk_api_deform_gather\n", "conved_h:2 conved_w:2\n",
          "demo: deform gather (77) answers 0: ok\n",
          "demo: deform gather: 2 x 2 kernel, samples half a row down, 16 FP32 columns, the "
          "bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace
namespace {

// Dilations, strides and pads whose grid terms pass the int range on the
// way while the grid itself stays inside it: every sample falls outside the
// image, so every column is 0.
TEST_F(DeformGatherE2E, GridTermsPastTheIntRange) {
    // One row position remains: 1 + 2147483647 + 1 - 2147483648 - 1 + 1 = 1. The three kernel rows
    // fall at -2147483647, -1073741823 and 1, all outside the single image row 0.
    geom rows{1, 1, 1, 4};
    rows.dil_h = 1 << 30;
    rows.pad_h = INT32_MAX;
    rows.pad_h_after = 1;
    geom cols{1, 1, 4, 1};
    cols.dil_w = 1 << 30;
    cols.pad_w = INT32_MAX;
    cols.pad_w_after = 1;
    // 131072 output rows of stride 32768: the second row step starts past
    // the int range before the pad comes off.
    geom steps{1, 1, 1, 1};
    // Rows are r * 32768 - 2147483647. Row 65535 gives -32767 and row 65536 gives 1, so the grid
    // steps over pixel row 0; the last, row 131071, gives 2147450881 and still fits an int.
    steps.kh = steps.kw = 1;
    steps.stride_h = 1 << 15;
    steps.pad_h = steps.pad_h_after = INT32_MAX;
    const struct {
        const char *name;
        geom g;
        size_t outputs;
    } cases[] = {{"rows", rows, 9 * 2}, {"columns", cols, 9 * 2}, {"row steps", steps, 131072}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The image is all ones and the output starts at 5, so a result of 0 can come neither from
        // a sample that hit the image nor from a column left unwritten.
        put_global(kIn, std::vector<float>(c.g.n * c.g.c * c.g.h * c.g.w, 1.0f));
        put_global(kOff, std::vector<float>(2 * c.outputs, 0.0f));
        put_global(kOut, std::vector<float>(c.outputs, 5.0f));
        post(record(c.g, 0, 0));
        EXPECT_EQ(get_global<float>(kOut, c.outputs), std::vector<float>(c.outputs, 0.0f));
    }
}

}  // namespace

}  // namespace host_deform_gather_end_to_end_test
