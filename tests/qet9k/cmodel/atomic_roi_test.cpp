// The ROI depthwise (eu_type 5) and ROI pooling (eu_type 6, 7) models on the
// tensor-engine thread: hand-built commands go through the engine's normal
// dispatch, complete with tpu_poll, and the results read back from local
// memory are compared with plain loops written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "atomic_models.h"
#include "atomic_pooling_depthwise_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "pool_fields.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/pool_test_util.h"
#include "tpu_kernel.h"

namespace qet9k_cmodel_atomic_roi_test {

namespace {

using namespace conv_test;
using namespace pool_test;

// Path fragments without extension, handed to assert_re so a refusal is matched to the source it
// comes from as well as to its function and expression.
constexpr const char *kDwPath = "qet9k/cmodel/src/atomic_roi_depthwise";
constexpr const char *kPoolPath = "qet9k/cmodel/src/atomic_roi_pooling";

// Local addresses of the operands; the ROI table lives in lane 0.
constexpr uint32_t kIn = 0x0000, kW = 0x10000, kRoi = 0x18008, kOut = 0x20000;

using RoiModel = PdModelTest;

// ---------------------------------------------------------------------------
// Commands and operands.

struct Roi {
    // Corners are inclusive: (1, 1, 2, 2) covers four elements. A second corner below the first on
    // either axis is legal and makes the region empty, so the window reads the constant at every
    // tap.
    int x0, y0, x1, y1;
};

// Field order matters, because several tests fill this by position as {n, c, h, w, kh, kw}. The
// defaults give one 4 x 4 plane with a 2 x 2 window, and the other tests override just the sizes
// they care about.
struct Shape {
    int n = 1, c = 1, h = 4, w = 4, kh = 2, kw = 2;
};

// Register words of one command. They start at zero, so a field that neither the constructor nor a
// test sets is sent as 0; the INT8 tests depend on this by leaving POOL_INPUT_PREC alone.
struct RawRoi {
    uint32_t w[32] = {};
    // Fills in what the tests share. The output is declared 1 high and nroi wide, so region r of
    // batch item b and channel c lands at (b, c, 0, r).
    RawRoi(int eu_type, const Shape &s, int nroi) {
        set(BD_FUNC_F, BD_PD), set(BD_EU_TYPE, eu_type), set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull), set(POOL_BIAS_IS_CONST, 1);
        set(POOL_INPUT_N, s.n), set(POOL_INPUT_C, s.c), set(POOL_INPUT_H, s.h);
        set(POOL_INPUT_W, s.w), set(POOL_OUTPUT_H, 1), set(POOL_OUTPUT_W, nroi);
        set(POOL_KH, s.kh), set(POOL_KW, s.kw);
        set(POOL_INPUT_ADDR, kIn), set(POOL_ROI_ADDR, kRoi), set(POOL_OUTPUT_ADDR, kOut);
    }
    // A later call for the same field replaces the earlier value. Tests use this to narrow the
    // lane mask or swap a constant after construction.
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
};

// The three views take the element size in bytes from the caller, which must agree with the
// precision set in the command, or values would be read back at the wrong positions.
Tensor input_of(const Shape &s, int es) { return Tensor{kIn, s.n, s.c, s.h, s.w, es}; }
Tensor output_of(const Shape &s, int nroi, int es) { return Tensor{kOut, s.n, s.c, 1, nroi, es}; }
Tensor kernels_of(const Shape &s, int es) { return compact_tensor(kW, s.c, s.kh, s.kw, es); }

// Region r takes index r on the second axis of the table, with its four 16-bit values in the order
// x0, y0, x1, y1. Coordinates up to 65535 survive the cast, which the far-outside regions need.
void write_rois(const std::vector<Roi> &rois) {
    const Tensor t = compact_tensor(kRoi, (int)rois.size(), 1, 4, 2);
    for (size_t r = 0; r < rois.size(); r++) {
        const int v[4] = {rois[r].x0, rois[r].y0, rois[r].x1, rois[r].y1};
        for (int k = 0; k < 4; k++) t.set<uint16_t>(0, (int)r, 0, k, (uint16_t)v[k]);
    }
}

// Whether window tap (ky, kx) of a region reads the plane: inside the region
// and inside the plane.
bool reads_plane(const Shape &s, const Roi &r, int ky, int kx) {
    // The sums stay in int, so they do not wrap at 16 bits: x0 = 65535 with kx = 1 gives 65536,
    // which is off the plane, where a wrapped 0 would look like a valid column. No lower bound is
    // tested because the coordinates used here are not negative.
    const int y = r.y0 + ky, x = r.x0 + kx;
    return x <= r.x1 && y <= r.y1 && y < s.h && x < s.w;
}

// ---------------------------------------------------------------------------
// ROI depthwise, INT8 input.

// Writes an INT8 input from a function of (b, c, y, x).
void fill_input8(const Shape &s, const std::function<int(int, int, int, int)> &v) {
    // Values are stored as raw bytes, so -23 becomes 0xe9. Whether the model reads that as signed
    // or unsigned depends on the command's POOL_INPUT_SIGN, not on this helper.
    const Tensor in = input_of(s, 1);
    for (int b = 0; b < s.n; b++)
        for (int c = 0; c < s.c; c++)
            for (int y = 0; y < s.h; y++)
                for (int x = 0; x < s.w; x++) in.set<uint8_t>(b, c, y, x, (uint8_t)v(b, c, y, x));
}

TEST_F(RoiModel, DepthwiseRegionSumsAndConstantTaps) {
    // Image value 10 * y + x; ROI (1, 1, 2, 2). A 2 x 2 kernel of ones sums
    // rows 1-2, columns 1-2; a 3 x 3 kernel adds five taps of the constant 7.
    // x1 < x0 reads nothing of the plane.
    struct Case {
        const char *name;
        int kh, kw;
        Roi roi;
        // The sums are 66, 66 + 35 = 101, 28 and 21. The last two contain the constant alone, so
        // they show that an inverted corner on either axis empties the region.
        int32_t expect;
    } cases[] = {
        {"2x2 inside", 2, 2, {1, 1, 2, 2}, 11 + 12 + 21 + 22},
        {"3x3 over a 2x2 region", 3, 3, {1, 1, 2, 2}, 11 + 12 + 21 + 22 + 5 * 7},
        {"x1 below x0", 2, 2, {2, 1, 1, 2}, 4 * 7},
        {"y1 below y0", 3, 1, {0, 3, 0, 1}, 3 * 7},
    };
    for (const Case &k : cases) {
        Shape s;
        s.kh = k.kh, s.kw = k.kw;
        fill_input8(s, [](int, int, int y, int x) { return 10 * y + x; });
        write_rois({k.roi});
        RawRoi c(PD_ROI_DEPTHWISE, s, 1);
        // With a constant kernel the POOL_WEIGHT_ADDR field carries the weight itself, here 1,
        // instead of an address, so no kernel tensor has to be written.
        c.set(POOL_KERNEL_IS_CONST, 1), c.set(POOL_WEIGHT_ADDR, 1);
        c.set(POOL_ROI_CONST_VAL, 7), c.set(POOL_OUTPUT_PREC, INT32);
        run_raw(c);
        EXPECT_EQ(output_of(s, 1, 4).get<int32_t>(0, 0, 0, 0), k.expect) << k.name;
    }
}

TEST_F(RoiModel, DepthwiseInt16KeepsTheLowBitsAndInt32TheSum) {
    // Unsigned 200 x 200 = 40000: INT16 stores 40000 - 65536, INT32 40000.
    // Signed -100 x 100 x 4 = -40000: INT16 stores -40000 + 65536.
    struct Case {
        // taps is the window's element count and selects the kernel shape: 1 means 1 x 1 and 4
        // means 2 x 2.
        int in, k, sign, taps, prec;
        int64_t expect;
    } cases[] = {
        {200, 200, 0, 1, INT16, -25536},
        {200, 200, 0, 1, INT32, 40000},
        {-100, 100, 1, 4, INT16, 25536},
        {-100, 100, 1, 4, INT32, -40000},
    };
    for (const Case &k : cases) {
        Shape s;
        s.h = s.w = 2, s.kh = k.taps == 1 ? 1 : 2, s.kw = s.kh;
        fill_input8(s, [&](int, int, int, int) { return k.in; });
        // The region covers the whole 2 x 2 plane, so each tap reads the input and the unset
        // region constant does not enter the sum.
        write_rois({{0, 0, 1, 1}});
        RawRoi c(PD_ROI_DEPTHWISE, s, 1);
        // The cast keeps 200 as the byte 0xc8. The weight sign is left at 0, so it counts as 200
        // and not -56; 100 is the same under either reading.
        c.set(POOL_KERNEL_IS_CONST, 1), c.set(POOL_WEIGHT_ADDR, (uint8_t)k.k);
        c.set(POOL_INPUT_SIGN, k.sign), c.set(POOL_OUTPUT_PREC, k.prec);
        run_raw(c);
        const Tensor out = output_of(s, 1, k.prec == INT16 ? 2 : 4);
        // The INT16 result is read as signed so that the kept low bits compare directly: 40000 is
        // 0x9c40, which reads as -25536.
        const int64_t got = k.prec == INT16 ? out.get<int16_t>(0, 0, 0, 0) : out.get<int32_t>(0, 0, 0, 0);
        EXPECT_EQ(got, k.expect) << k.in << " x " << k.k << " prec " << k.prec;
    }
}

TEST_F(RoiModel, DepthwiseMatchesPlainLoopsOverPlanesChannelsAndRegions) {
    // Two batch items of 70 channels (two lane groups), per-channel kernels,
    // regions partly outside the plane (those taps read the constant) and
    // one far past it, every sign and the rotation.
    const Shape s = {2, 70, 5, 6, 3, 2};
    // With a 3 x 2 window these regions read 6, 4, 4, 1, 0, 0 and 2 taps from the plane and take
    // the rest from the constant. For (4, 3, 9, 9), rows 3 and 4 are inside the 5-row plane and
    // row 5 is not.
    const std::vector<Roi> rois = {{0, 0, 5, 4}, {1, 2, 2, 3}, {4, 3, 9, 9},
                                   {5, 4, 5, 4}, {3, 0, 1, 4}, {65535, 65535, 65535, 65535},
                                   {0, 4, 65535, 65535}};
    const int nroi = (int)rois.size();
    // The fixed seed makes a failing combination reproducible from the indices in the message.
    std::mt19937 rng(11);
    std::vector<uint8_t> x((size_t)s.n * s.c * s.h * s.w), k((size_t)s.c * s.kh * s.kw);
    for (auto &v : x) v = (uint8_t)rng();
    for (auto &v : k) v = (uint8_t)rng();
    // Flat index in batch, channel, row, column order. It has no bounds check, so callers must
    // first establish that the tap lies on the plane.
    auto xi = [&](int b, int c, int y, int w) { return ((b * s.c + c) * s.h + y) * s.w + w; };
    fill_input8(s, [&](int b, int c, int y, int w) { return x[xi(b, c, y, w)]; });
    const Tensor kt = kernels_of(s, 1);
    // Kernel element t is row t / kw, column t % kw, the same order in which the expected loop
    // indexes k.
    for (int c = 0; c < s.c; c++)
        for (int t = 0; t < s.kh * s.kw; t++) kt.set<uint8_t>(0, c, t / s.kw, t % s.kw, k[c * s.kh * s.kw + t]);
    write_rois(rois);
    // Bit 7 is set on purpose: the constant counts as 156 for an unsigned input and as -100 for a
    // signed one, so a constant that ignored the input sign would show up.
    const uint8_t cst = 0x9c;
    for (int flags = 0; flags < 8; flags++) {
        const int in_sign = flags & 1, w_sign = (flags >> 1) & 1, rotate = (flags >> 2) & 1;
        RawRoi c(PD_ROI_DEPTHWISE, s, nroi);
        // The command carries 0xabcd9c while the expected sum uses 0x9c, so the test passes only
        // if the bits above the low byte are ignored for INT8 input.
        c.set(POOL_WEIGHT_ADDR, kW), c.set(POOL_ROI_CONST_VAL, 0xabcd00u | cst);
        c.set(POOL_INPUT_SIGN, in_sign), c.set(POOL_WEIGHT_SIGN, w_sign);
        c.set(POOL_KERNEL_ROTATE, rotate), c.set(POOL_OUTPUT_PREC, INT32);
        run_raw(c);
        const Tensor out = output_of(s, nroi, 4);
        for (int b = 0; b < s.n; b++)
            for (int ch = 0; ch < s.c; ch++)
                for (int r = 0; r < nroi; r++) {
                    // At most 6 x 255 x 255 = 390150 in magnitude, so the int32 sum cannot
                    // overflow.
                    int32_t sum = 0;
                    for (int ky = 0; ky < s.kh; ky++)
                        for (int kx = 0; kx < s.kw; kx++) {
                            // The condition also guards the lookup: for the region at 65535 the
                            // index would run far past the end of x.
                            const uint8_t raw = reads_plane(s, rois[r], ky, kx)
                                                    ? x[xi(b, ch, rois[r].y0 + ky, rois[r].x0 + kx)]
                                                    : cst;
                            // Rotation by 180 degrees reverses both axes, which for this window
                            // equals 5 minus the plain index: tap (0, 1) uses element 4 instead of
                            // 1.
                            const int t = rotate ? (s.kh - 1 - ky) * s.kw + (s.kw - 1 - kx) : ky * s.kw + kx;
                            const uint8_t kv = k[ch * s.kh * s.kw + t];
                            // Both bytes are reinterpreted independently, giving the four sign
                            // pairings. The products are formed in int after promotion.
                            sum += (in_sign ? (int8_t)raw : raw) * (w_sign ? (int8_t)kv : kv);
                        }
                    // ASSERT stops at the first mismatch; the eight flag settings compare 7840
                    // results, and a systematic error would otherwise flood the log.
                    ASSERT_EQ(out.get<int32_t>(b, ch, 0, r), sum)
                        << "flags " << flags << " b " << b << " c " << ch << " roi " << r;
                }
    }
}

// ---------------------------------------------------------------------------
// ROI depthwise, float input.

TEST_F(RoiModel, FloatDepthwiseAlternatesTwoPartialSumsFromZero) {
    // Taps in order go to A, B, A, B ...; the result is B + A.
    const Shape s = {1, 3, 4, 5, 2, 3};
    // With a 2 x 3 window on a plane 5 wide, the first region is read completely, while the other
    // two lose their third column, one to x1 = 3 and one to the plane's edge. Constants therefore
    // land in both partial sums.
    const std::vector<Roi> rois = {{0, 0, 4, 3}, {2, 1, 3, 3}, {3, 2, 9, 9}};
    const int nroi = (int)rois.size(), taps = s.kh * s.kw;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (int prec : {(int)FP32, (int)FP16}) {
        const int es = prec == FP32 ? 4 : 2;
        std::vector<float> x((size_t)s.c * s.h * s.w), k((size_t)s.c * taps);
        // FP16 values are exact halves; their products round when stored.
        for (auto &v : x) v = prec == FP32 ? d(rng) : f16_to(f16_of(d(rng)));
        // For FP16 the values are rounded before use, so the expected loop works on exactly the
        // numbers that put stores in the tensor.
        for (auto &v : k) v = prec == FP32 ? d(rng) : f16_to(f16_of(d(rng)));
        // 1.375 is exact in FP32, but 0.3 is not representable in FP16, which is why the expected
        // loop rounds the constant before multiplying.
        const float cst = prec == FP32 ? 1.375f : 0.3f;
        const uint32_t cst_bits = prec == FP32 ? fbits(cst) : f16_of(cst);
        const Tensor in = input_of(s, es), kt = kernels_of(s, es);
        auto put = [&](const Tensor &t, int c, int y, int w, float v) {
            if (prec == FP32) t.set<float>(0, c, y, w, v);
            else t.set<uint16_t>(0, c, y, w, f16_of(v));
        };
        for (int c = 0; c < s.c; c++) {
            for (int y = 0; y < s.h; y++)
                for (int w = 0; w < s.w; w++) put(in, c, y, w, x[(c * s.h + y) * s.w + w]);
            for (int t = 0; t < taps; t++) put(kt, c, t / s.kw, t % s.kw, k[c * taps + t]);
        }
        write_rois(rois);
        RawRoi c(PD_ROI_DEPTHWISE, s, nroi);
        c.set(POOL_INPUT_PREC, prec), c.set(POOL_OUTPUT_PREC, prec);
        // For FP16 the upper half is filled with ones to show that the low 16 bits alone matter.
        // FP32 uses all 32 bits, so the next line replaces the value with the plain pattern.
        c.set(POOL_WEIGHT_ADDR, kW), c.set(POOL_ROI_CONST_VAL, 0xffff0000u | cst_bits);
        if (prec == FP32) c.set(POOL_ROI_CONST_VAL, cst_bits);
        run_raw(c);
        const Tensor out = output_of(s, nroi, es);
        // FP32 needs no extra step because float arithmetic already has that precision. For FP16
        // each product and each addition is rounded on its own, so rounding once at the end would
        // give different bits.
        auto round = [&](float v) { return prec == FP32 ? v : f16_to(f16_of(v)); };
        for (int ch = 0; ch < s.c; ch++)
            for (int r = 0; r < nroi; r++) {
                // Even taps 0, 2, 4 go to a and odd taps 1, 3, 5 go to b. The split has to be
                // reproduced because float addition is not associative.
                float a = 0.0f, b = 0.0f;
                for (int t = 0; t < taps; t++) {
                    const int ky = t / s.kw, kx = t % s.kw;
                    const float v = reads_plane(s, rois[r], ky, kx)
                                        ? x[(ch * s.h + rois[r].y0 + ky) * s.w + rois[r].x0 + kx]
                                        : round(cst);
                    const float p = round(v * k[ch * taps + t]);
                    if (t % 2 == 0) a = round(a + p);
                    else b = round(b + p);
                }
                const float expect = round(b + a);
                if (prec == FP32) {
                    // Comparing bit patterns is stricter than comparing floats: it distinguishes
                    // +0 from -0 and allows no tolerance.
                    EXPECT_EQ(fbits(out.get<float>(0, ch, 0, r)), fbits(expect)) << ch << " " << r;
                } else {
                    EXPECT_EQ(out.get<uint16_t>(0, ch, 0, r), f16_of(expect)) << ch << " " << r;
                }
            }
    }
}

TEST_F(RoiModel, MaskedOffLanesKeepTheirResult) {
    const Shape s = {1, 4, 2, 2, 1, 1};
    fill_input8(s, [](int, int c, int, int) { return c + 1; });
    write_rois({{0, 0, 0, 0}});
    const Tensor out = output_of(s, 1, 4);
    // -5 is a marker that no lane could compute, since the unmasked results would be 3, 6, 9 and
    // 12. It must be written before the command runs.
    for (int c = 0; c < 4; c++) out.set<int32_t>(0, c, 0, 0, -5);
    RawRoi c(PD_ROI_DEPTHWISE, s, 1);
    c.set(BD_LANE_MASK, 0x5);  // lanes 0 and 2
    c.set(POOL_KERNEL_IS_CONST, 1), c.set(POOL_WEIGHT_ADDR, 3), c.set(POOL_OUTPUT_PREC, INT32);
    run_raw(c);
    // Lanes 0 and 2 compute 1 x 3 and 3 x 3; channels 1 and 3 still hold the marker.
    const int32_t expect[4] = {3, -5, 9, -5};
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(out.get<int32_t>(0, ch, 0, 0), expect[ch]) << ch;
}

// ---------------------------------------------------------------------------
// ROI pooling.

TEST_F(RoiModel, PoolingMaxWithAPadBelowEveryInputGivesTheRegionMaximum) {
    // A 3 x 3 window over a 2 x 2 region; the image's largest value lies
    // outside the region.
    Shape s;
    s.kh = s.kw = 3;
    // Inside the region the values are -11, -12, -21 and -22. The 120 at (0, 0) would win if the
    // model looked outside the region.
    fill_input8(s, [](int, int, int y, int x) { return y == 0 && x == 0 ? 120 : -(10 * y + x); });
    write_rois({{1, 1, 2, 2}});
    RawRoi c(PD_ROI_MAX, s, 1);
    // 0x80 is -128 as a signed byte, the lowest input possible. Five of the nine taps read it, and
    // a pad of 0 would have beaten the true maximum of -11.
    c.set(POOL_INPUT_SIGN, 1), c.set(POOL_ROI_CONST_VAL, 0x80), c.set(POOL_OUTPUT_PREC, INT8);
    run_raw(c);
    EXPECT_EQ(output_of(s, 1, 1).get<int8_t>(0, 0, 0, 0), -11);
    // FP32, pad -1e30.
    const Tensor in = input_of(s, 4);
    // Row 0 holds 1e6 outside the region; inside it the largest value is at (1, 1), -0.5 x 2 = -1.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) in.set<float>(0, 0, y, x, y == 0 ? 1e6f : -0.5f * (y + x));
    RawRoi f(PD_ROI_MAX, s, 1);
    f.set(POOL_INPUT_PREC, FP32), f.set(POOL_OUTPUT_PREC, FP32), f.set(POOL_ROI_CONST_VAL, fbits(-1e30f));
    run_raw(f);
    EXPECT_EQ(output_of(s, 1, 4).get<float>(0, 0, 0, 0), -1.0f);
}

TEST_F(RoiModel, PoolingSingleElementRegionReturnsTheElement) {
    // x0 = x1, y0 = y1 with a 1 x 1 window: max and average with scale 1.
    struct Case {
        int eu, in_prec, out_prec;
        // Bit pattern of the factor in the input's own format: 0x3c00 is 1.0 in FP16 and 0x3f80 is
        // 1.0 in BFP16. The max cases have no factor and pass 0.
        uint32_t scale;
    } cases[] = {
        {PD_ROI_MAX, INT8, INT8, 0},          {PD_ROI_AVG, INT8, INT16, 1},
        {PD_ROI_AVG, INT8, INT32, 1},         {PD_ROI_MAX, FP32, FP32, 0},
        {PD_ROI_AVG, FP32, FP32, fbits(1.0f)}, {PD_ROI_MAX, FP16, FP16, 0},
        {PD_ROI_AVG, FP16, FP16, 0x3c00},     {PD_ROI_AVG, BFP16, BFP16, 0x3f80},
    };
    Shape s;
    s.kh = s.kw = 1;
    for (const Case &k : cases) {
        const int es = k.in_prec == INT8 ? 1 : k.in_prec == FP32 ? 4 : 2;
        const Tensor in = input_of(s, es);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                // The element read is row 2, column 3: -20 - 3 = -23 here, 0xc000 + 32 + 3 =
                // 0xc023 for the 16-bit formats and -2.5 x 11 = -27.5 for FP32. The fill differs
                // at each position, so a wrong address gives a wrong value.
                if (es == 1) in.set<int8_t>(0, 0, y, x, (int8_t)(-10 * y - x));
                if (es == 2) in.set<uint16_t>(0, 0, y, x, (uint16_t)(0xc000 + 16 * y + x));
                if (es == 4) in.set<float>(0, 0, y, x, -2.5f * (4 * y + x));
            }
        write_rois({{3, 2, 3, 2}});
        RawRoi c(k.eu, s, 1);
        c.set(POOL_INPUT_PREC, k.in_prec), c.set(POOL_OUTPUT_PREC, k.out_prec);
        c.set(POOL_INPUT_SIGN, 1), c.set(POOL_KERNEL_CONST_VAL, k.scale);
        // Set for the average alone, which takes its factor from POOL_KERNEL_CONST_VAL.
        c.set(POOL_KERNEL_IS_CONST, k.eu == PD_ROI_AVG);
        run_raw(c);
        const int out_es = k.out_prec == INT8                          ? 1
                           : k.out_prec == INT32 || k.out_prec == FP32 ? 4
                                                                       : 2;
        const Tensor out = output_of(s, 1, out_es);
        if (k.out_prec == INT8) {
            EXPECT_EQ(out.get<int8_t>(0, 0, 0, 0), -23);
        }
        if (k.out_prec == INT16) {
            EXPECT_EQ(out.get<int16_t>(0, 0, 0, 0), -23);
        }
        if (k.out_prec == INT32) {
            EXPECT_EQ(out.get<int32_t>(0, 0, 0, 0), -23);
        }
        if (k.out_prec == FP32) {
            EXPECT_EQ(out.get<float>(0, 0, 0, 0), -27.5f);
        }
        // FP16 and BFP16 share one check on the raw bits: scaling by 1 must return the stored
        // pattern unchanged, whatever number it means in each format.
        if (k.out_prec == FP16 || k.out_prec == BFP16) {
            EXPECT_EQ(out.get<uint16_t>(0, 0, 0, 0), 0xc023);
        }
    }
}

TEST_F(RoiModel, PoolingMatchesPlainLoops) {
    // INT8 average and max over two batch items of 66 channels, regions
    // partly and wholly outside the plane reading the pad value; the average
    // with an unsigned factor and an INT16 result kept to its low 16 bits.
    const Shape s = {2, 66, 5, 7, 3, 4};
    // Of the 12 taps, these regions read 12, 4, 4, 1, 0 and 0 from the plane; the fifth is
    // inverted in x and the last starts far beyond the right edge.
    const std::vector<Roi> rois = {{0, 0, 6, 4}, {2, 1, 3, 2}, {5, 3, 30, 30},
                                   {6, 4, 6, 4}, {4, 0, 2, 4}, {40000, 2, 50000, 3}};
    const int nroi = (int)rois.size();
    std::mt19937 rng(21);
    std::vector<uint8_t> x((size_t)s.n * s.c * s.h * s.w);
    for (auto &v : x) v = (uint8_t)rng();
    auto xi = [&](int b, int c, int y, int w) { return ((b * s.c + c) * s.h + y) * s.w + w; };
    fill_input8(s, [&](int b, int c, int y, int w) { return x[xi(b, c, y, w)]; });
    write_rois(rois);
    // Both bytes have bit 7 set. The pad follows the input sign, 231 or -25, while the factor
    // stays 201 in each case; taken as signed it would be -55.
    const uint8_t pad = 0xe7, factor = 201;
    struct Case {
        int eu, sign, prec;
    } cases[] = {
        {PD_ROI_AVG, 1, INT16}, {PD_ROI_AVG, 0, INT16}, {PD_ROI_AVG, 1, INT32},
        {PD_ROI_MAX, 1, INT8},  {PD_ROI_MAX, 0, INT8},
    };
    for (const Case &k : cases) {
        RawRoi c(k.eu, s, nroi);
        c.set(POOL_INPUT_SIGN, k.sign), c.set(POOL_OUTPUT_PREC, k.prec);
        // The extra 0x12 here and 0x33 in the factor below lie above the low byte and must not
        // affect an INT8 command.
        c.set(POOL_ROI_CONST_VAL, 0x1200u | pad);
        if (k.eu == PD_ROI_AVG) c.set(POOL_KERNEL_IS_CONST, 1), c.set(POOL_KERNEL_CONST_VAL, 0x3300u | factor);
        run_raw(c);
        const Tensor out = output_of(s, nroi, k.prec == INT8 ? 1 : k.prec == INT16 ? 2 : 4);
        for (int b = 0; b < s.n; b++)
            for (int ch = 0; ch < s.c; ch++)
                for (int r = 0; r < nroi; r++) {
                    // Starting from INT32_MIN lets the first tap replace it even when all values
                    // are negative.
                    int32_t sum = 0, best = INT32_MIN;
                    for (int ky = 0; ky < s.kh; ky++)
                        for (int kx = 0; kx < s.kw; kx++) {
                            const uint8_t raw = reads_plane(s, rois[r], ky, kx)
                                                    ? x[xi(b, ch, rois[r].y0 + ky, rois[r].x0 + kx)]
                                                    : pad;
                            const int32_t v = k.sign ? (int8_t)raw : raw;
                            // The average is a scaled sum with no division by the number of taps.
                            // Its magnitude stays within 12 x 255 x 201 = 615060, which fits int32
                            // but not 16 bits.
                            sum += v * factor;
                            best = std::max(best, v);
                        }
                    int64_t got = 0, expect = 0;
                    if (k.prec == INT8) {
                        got = k.sign ? out.get<int8_t>(b, ch, 0, r) : out.get<uint8_t>(b, ch, 0, r);
                        expect = best;
                    } else if (k.prec == INT16) {
                        got = out.get<int16_t>(b, ch, 0, r);
                        // Keeps the low 16 bits, without saturation. An unsigned window made up of
                        // pads sums to 12 x 231 x 201 = 557172, which is stored as 32884 and reads
                        // as -32652.
                        expect = (int16_t)(uint16_t)sum;
                    } else {
                        got = out.get<int32_t>(b, ch, 0, r);
                        expect = sum;
                    }
                    ASSERT_EQ(got, expect) << "eu " << k.eu << " sign " << k.sign << " prec " << k.prec
                                           << " b " << b << " c " << ch << " roi " << r;
                }
    }
}

TEST_F(RoiModel, FloatPoolingKeepsEvenAndOddSumsAndTheMaxRule) {
    // FP32 average: window 1e8, 1, -1e8, 1 gives 2 (odd + even); max of a
    // window holding a NaN before a 3 gives 3, after it NaN.
    Shape s;
    s.h = 1, s.w = 4, s.kh = 1, s.kw = 4;
    const Tensor in = input_of(s, 4);
    // The values separate the summation orders. One running FP32 sum loses the first 1, since 1e8
    // + 1 rounds to 1e8, and ends at 1; split sums give 0 for the even taps and 2 for the odd
    // ones.
    const float avg[4] = {1e8f, 1.0f, -1e8f, 1.0f};
    for (int x = 0; x < 4; x++) in.set<float>(0, 0, 0, x, avg[x]);
    write_rois({{0, 0, 3, 0}});
    RawRoi c(PD_ROI_AVG, s, 1);
    c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, FP32), c.set(POOL_KERNEL_IS_CONST, 1);
    c.set(POOL_KERNEL_CONST_VAL, fbits(1.0f));
    run_raw(c);
    EXPECT_EQ(output_of(s, 1, 4).get<float>(0, 0, 0, 0), 2.0f);

    // Only the window shrinks. The plane stays 1 x 4, so the view in is still valid and two
    // windows fit side by side.
    s.kw = 3;
    const float m[4] = {NAN, 3.0f, 2.0f, NAN};
    for (int x = 0; x < 4; x++) in.set<float>(0, 0, 0, x, m[x]);
    // The first window sees NaN, 3, 2 and the second 3, 2, NaN. Both lie fully inside the plane,
    // so the unset pad value cannot influence the maximum.
    write_rois({{0, 0, 2, 0}, {1, 0, 3, 0}});
    RawRoi mx(PD_ROI_MAX, s, 2);
    mx.set(POOL_INPUT_PREC, FP32), mx.set(POOL_OUTPUT_PREC, FP32);
    run_raw(mx);
    const Tensor out = output_of(s, 2, 4);
    EXPECT_EQ(out.get<float>(0, 0, 0, 0), 3.0f);
    EXPECT_TRUE(std::isnan(out.get<float>(0, 0, 0, 1)));
}

TEST_F(RoiModel, EncodedCommandsRunThroughTheFamilyEntry) {
    // The ROI encoders' words: a rotated signed ROI depthwise over two
    // channels with their own kernels, and an INT8 ROI average into INT32;
    // the table sits 8 bytes past a 64-byte boundary.
    const Shape s = {1, 2, 4, 4, 2, 2};
    const std::vector<Roi> rois = {{0, 0, 3, 3}, {2, 2, 3, 2}};
    // Channel 1 is the negative of channel 0, so mixing up the channels changes the result.
    fill_input8(s, [](int, int c, int y, int x) { return (c ? -1 : 1) * (4 * y + x); });
    const Tensor kt = kernels_of(s, 1);
    const int8_t k[2][4] = {{1, 2, 3, 4}, {-1, 5, 0, 2}};
    for (int c = 0; c < 2; c++)
        for (int t = 0; t < 4; t++) kt.set<int8_t>(0, c, t / 2, t % 2, k[c][t]);
    write_rois(rois);
    // 0xfd is the region constant, -3 as a signed byte, matching the expected loop below.
    atomic_roi_depthwise_gen_cmd(kIn, kW, kRoi, kOut, 1, 2, 4, 4, 2, 2, 2, 0xfd, 0, 1, 1, 1, INT8,
                                 INT32, qk::bdc_cmd_node());
    // The results may be read from local memory only after the poll, since the command runs on the
    // engine's own thread.
    tpu_poll();
    const Tensor out = output_of(s, 2, 4);
    for (int c = 0; c < 2; c++)
        for (int r = 0; r < 2; r++) {
            int sum = 0;
            for (int t = 0; t < 4; t++) {
                const int ky = t / 2, kx = t % 2;
                const int v = reads_plane(s, rois[r], ky, kx)
                                  ? (c ? -1 : 1) * (4 * (rois[r].y0 + ky) + rois[r].x0 + kx)
                                  : -3;
                // 3 - t reverses the 2 x 2 kernel on both axes. For channel 0 and region 1 the
                // taps are 10, 11, -3, -3 against 4, 3, 2, 1, which gives 40 + 33 - 6 - 3 = 64.
                sum += v * k[c][3 - t];  // rotated
            }
            EXPECT_EQ(out.get<int32_t>(0, c, 0, r), sum) << c << " " << r;
        }
    // Reuses the input and region table already in local memory and overwrites the depthwise
    // result at kOut, so it has to follow the checks above.
    atomic_roi_avg_pooling_gen_cmd(kIn, kRoi, kOut, 1, 2, 4, 4, 2, 2, 2, 3, 0x7f, 1, INT8, INT32,
                                   qk::bdc_cmd_node());
    tpu_poll();
    for (int c = 0; c < 2; c++)
        for (int r = 0; r < 2; r++) {
            int sum = 0;
            for (int t = 0; t < 4; t++) {
                const int ky = t / 2, kx = t % 2;
                // Factor 3 multiplies pads as well as inputs: channel 0 of region 1 gives 3 x (10
                // + 11 + 127 + 127) = 825.
                sum += 3 * (reads_plane(s, rois[r], ky, kx)
                                ? (c ? -1 : 1) * (4 * (rois[r].y0 + ky) + rois[r].x0 + kx)
                                : 0x7f);
            }
            EXPECT_EQ(out.get<int32_t>(0, c, 0, r), sum) << c << " " << r;
        }
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(RoiModel, RefusedCommands) {
    struct Case {
        const char *name;
        int eu;
        // Applied last, so each case differs from a common command in a few fields. The size cases
        // pass 0x40000 = 262144 bytes: 600 x 600 is 360000, and 2000 items x 40 regions x 4 bytes
        // is 320000.
        std::function<void(RawRoi &)> edit;
        // The expected parts of the assertion message. A line given as digits ties the case to one
        // spot in the model's source and must follow if that code moves; the pattern [0-9]+
        // accepts any line.
        const char *path, *func, *line, *expr;
    } cases[] = {
        {"ROI pooling over INT16", PD_ROI_MAX, [](RawRoi &c) { c.set(POOL_INPUT_PREC, INT16); },
         kPoolPath, "atomic_roi_pooling", "[0-9]+", "0"},
        {"ROI depthwise over INT16", PD_ROI_DEPTHWISE, [](RawRoi &c) { c.set(POOL_INPUT_PREC, INT16); },
         kDwPath, "atomic_roi_depthwise", "439", "0"},
        {"ROI depthwise over the 4-bit code", PD_ROI_DEPTHWISE, [](RawRoi &c) { c.set(POOL_INPUT_PREC, 6); },
         kDwPath, "atomic_roi_depthwise", "439", "0"},
        {"FP16 depthwise into FP32", PD_ROI_DEPTHWISE,
         [](RawRoi &c) { c.set(POOL_INPUT_PREC, FP16), c.set(POOL_OUTPUT_PREC, FP32); }, kDwPath,
         "atomic_roi_depthwise_binary16", "[0-9]+", "param.output_prec == param.input_prec"},
        {"FP32 depthwise into BFP16", PD_ROI_DEPTHWISE,
         [](RawRoi &c) { c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, BFP16); }, kDwPath,
         "atomic_roi_depthwise_binary32", "[0-9]+", "param.output_prec == param.input_prec"},
        {"FP32 average into FP16", PD_ROI_AVG,
         [](RawRoi &c) { c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, FP16); }, kPoolPath,
         "atomic_roi_pooling_binary32", "[0-9]+", "param.output_prec == param.input_prec"},
        {"BFP16 max into FP16", PD_ROI_MAX,
         [](RawRoi &c) { c.set(POOL_INPUT_PREC, BFP16), c.set(POOL_OUTPUT_PREC, FP16); }, kPoolPath,
         "atomic_roi_pooling_binary16", "[0-9]+", "param.output_prec == param.input_prec"},
        {"INT8 depthwise into FP16", PD_ROI_DEPTHWISE, [](RawRoi &c) { c.set(POOL_OUTPUT_PREC, FP16); },
         "qet9k/cmodel/src/atomic_pooling_depthwise_core", "depthwise_core_quant", "376", "0"},
        {"INT8 average into FP32", PD_ROI_AVG, [](RawRoi &c) { c.set(POOL_OUTPUT_PREC, FP32); },
         "qet9k/cmodel/src/atomic_pooling_depthwise_core", "pooling_core_quant", "[0-9]+", "0"},
        {"depthwise input over a lane", PD_ROI_DEPTHWISE,
         [](RawRoi &c) { c.set(POOL_INPUT_H, 600), c.set(POOL_INPUT_W, 600); }, kDwPath,
         "atomic_roi_depthwise_binary8", "[0-9]+", "input_lane_bytes <= 0x40000"},
        {"constant kernel over a lane", PD_ROI_DEPTHWISE,
         [](RawRoi &c) { c.set(POOL_KERNEL_IS_CONST, 1), c.set(POOL_KH, 600), c.set(POOL_KW, 600); },
         kDwPath, "atomic_roi_depthwise_binary8", "[0-9]+", "kernel_lane_bytes <= 0x40000"},
        {"depthwise result over a lane", PD_ROI_DEPTHWISE,
         [](RawRoi &c) { c.set(POOL_INPUT_N, 2000), c.set(POOL_OUTPUT_W, 40); }, kDwPath,
         "atomic_roi_depthwise_binary8", "[0-9]+", "output_lane_bytes <= 0x40000"},
        {"pooling input over a lane", PD_ROI_AVG,
         [](RawRoi &c) { c.set(POOL_INPUT_N, 65535), c.set(POOL_INPUT_C, 65535); }, kPoolPath,
         "atomic_roi_pooling_binary8", "[0-9]+", "input_lane_bytes <= 0x40000"},
        {"pooling window over a lane", PD_ROI_MAX,
         [](RawRoi &c) {
             // Input and output precision must agree here, or the precision check could refuse the
             // command instead of the window check.
             c.set(POOL_INPUT_PREC, FP32), c.set(POOL_OUTPUT_PREC, FP32);
             // 65535 x 65535 x 4 bytes is about 1.7e10, more than 32 bits can hold, so this also
             // exercises the width of the size computation.
             c.set(POOL_KH, 65535), c.set(POOL_KW, 65535);
         },
         kPoolPath, "atomic_roi_pooling_binary32", "[0-9]+", "window_bytes <= 0x40000"},
    };
    for (const Case &k : cases) {
        Shape s;
        RawRoi c(k.eu, s, 1);
        // A valid result type for the INT8 depthwise and average cases, set before edit runs so
        // that a case can still override it.
        c.set(POOL_OUTPUT_PREC, INT32);
        k.edit(c);
        // EXPECT_EXIT runs the statement in a child process, so one refusal does not end the loop
        // or disturb the cases after it.
        EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(k.path, k.func, k.line, k.expr, "none."))
            << k.name;
    }
}

TEST_F(RoiModel, RoiPoolingRefusesOtherSubTypes) {
    // The family entry never sends them; the model's own check.
    Shape s;
    RawRoi c(PD_ROI_DEPTHWISE, s, 1);
    // Calls the model function directly with the command words, bypassing the dispatch that
    // chooses a model by eu_type; otherwise a depthwise command would not reach this check.
    EXPECT_EXIT(QK_DEATH(atomic_roi_pooling(0, c.w)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kPoolPath, "read_roi_pool_reg", "[0-9]+",
                                   "eu_type == PD_ROI_AVG || eu_type == PD_ROI_MAX", "none."));
}

TEST_F(RoiModel, ResultOutsideItsLaneIsRefusedByTheView) {
    Shape s;
    write_rois({{0, 0, 1, 1}});
    RawRoi c(PD_ROI_MAX, s, 64);
    // 64 one-byte results start at 0x3fff0, just 16 bytes below the lane end at 0x40000. The
    // result is small, so it is the position that gets refused, when the write reaches offset 1 <<
    // 18.
    c.set(POOL_OUTPUT_PREC, INT8), c.set(POOL_OUTPUT_ADDR, 0x3fff0);
    EXPECT_EXIT(QK_DEATH(run_raw(c)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "scatter_data", "[0-9]+",
                                   "src_offset < (1<<18)", "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_roi_test
