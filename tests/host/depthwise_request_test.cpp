// The float depthwise convolution end to end: the host runtime posts id 16
// through the ring, the firmware routes it to the layer, the engine threads
// run its DMA and tensor-engine commands, and the host reads the output back
// and compares it with a plain depthwise reference. Integer-valued data keep
// every sum exact in FP32, FP16 and BF16. The commands come from the
// recorder; direct calls run inside a kernel registered by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "pool_fields.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/conv_float_test_util.h"
#include "host/conv_request_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_depthwise.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace host_depthwise_request_test {

namespace {

using qk_test::get_bytes;
using qk_test::lines;
using qk_test::put_bytes;

// The piecewise weights of the 121 x 121 case are the largest tensor here: 64 x 81 x 3 x 196
// values of 4 bytes, about 12 MB.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr const char *kLayerPath = "firmware_core/src/global_layer/nodechip_depthwise";
constexpr qk_data_type_t F32 = QK_DTYPE_FP32, F16 = QK_DTYPE_FP16, B16 = QK_DTYPE_BFP16;

// n, c, ih, iw, kh, kw, stride, dilation, pads (top, bottom, left, right).
struct dw_geom {
    // The dilations stand before the pads in this struct. The brace lists in the tests depend on
    // that order, while make_record copies the fields by name.
    int n, c, ih, iw, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr;
    // For 17 rows, pads 1 and 2, a kernel of 5 and stride 2: (17 + 3 - 5) / 2 + 1 = 8. The
    // arithmetic is in int, so the geometries with 2^31 - 1 lines are only put into a record and
    // not measured with this.
    int oh() const { return (ih + pt + pb - (dh * (kh - 1) + 1)) / sh + 1; }
    int ow() const { return (iw + pl + pr - (dw * (kw - 1) + 1)) / sw + 1; }
    size_t in_count() const { return (size_t)n * c * ih * iw; }
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
};

struct dw_opts {
    bool bias = false, relu = false;
    // What the limit does depends on the path: the normal path uses it with relu only, the
    // large-window path whenever it is above 0.
    float limit = 0.0f;
    qk_data_type_t dt = F32;
};

struct dw_data {
    std::vector<float> x, w, b;
};

// Small integers keep sums exact in the narrow types. A 3 x 3 window reaches at most 9 * 3 * 2 + 5
// = 59, below the 256 up to which BF16 holds every integer. Callers with large kernels or a need
// for large outputs pass other bounds for the input.
dw_data make_data(const dw_geom &g, uint32_t seed, int lo = -3, int hi = 3) {
    dw_data d;
    d.x = qk_test::ints(g.in_count(), seed, lo, hi);
    d.w = qk_test::ints((size_t)g.c * g.kh * g.kw, seed + 1, -2, 2);
    d.b = qk_test::ints((size_t)g.c, seed + 2, -5, 5);
    return d;
}

// The plain reference: bias + each channel's window sum, relu, then the
// minimum with the limit when clamp is set and the limit is above 0.
std::vector<float> reference(const dw_geom &g, const dw_opts &o, const dw_data &d, bool clamp) {
    // Computed directly from the definition, one output at a time, in double so that no rounding
    // enters before the final conversion to float.
    const int OH = g.oh(), OW = g.ow();
    std::vector<float> y(g.out_count());
    for (int b = 0; b < g.n; b++)
        for (int c = 0; c < g.c; c++)
            for (int r = 0; r < OH; r++)
                for (int q = 0; q < OW; q++) {
                    // The sum starts at the bias, so a window lying wholly in the padding gives
                    // the bias itself.
                    double s = o.bias ? d.b[c] : 0.0;
                    for (int ky = 0; ky < g.kh; ky++) {
                        // The input row under kernel row ky. With a top pad of 15 and a 1 x 1
                        // kernel, output row 0 maps to row -15, which is skipped because padding
                        // counts as zero.
                        const int yy = r * g.sh + ky * g.dh - g.pt;
                        if (yy < 0 || yy >= g.ih) continue;
                        for (int kx = 0; kx < g.kw; kx++) {
                            const int xx = q * g.sw + kx * g.dw - g.pl;
                            if (xx < 0 || xx >= g.iw) continue;
                            s += (double)d.x[(((size_t)b * g.c + c) * g.ih + yy) * g.iw + xx] *
                                 d.w[((size_t)c * g.kh + ky) * g.kw + kx];
                        }
                    }
                    if (o.relu) s = std::max(s, 0.0);
                    // Whether the limit holds without relu is the caller's choice through clamp,
                    // as the two layer paths differ in it.
                    if (clamp && o.limit > 0.0f) s = std::min(s, (double)o.limit);
                    y[(((size_t)b * g.c + c) * OH + r) * OW + q] = (float)s;
                }
    return y;
}


// The weights as the layer reads them: (c, kh, kw), or with a stride of 16
// or more (lane, piece, channel index within the lane, record of khp x kwp),
// a smaller piece's own kernel at the start of its record.
std::vector<float> weights_global(const dw_geom &g, const std::vector<float> &w) {
    // Uses the same bound as the layer: strides up to 15 keep the plain weight order. A large
    // kernel or dilation alone does not change the order either.
    if (g.sh <= 15 && g.sw <= 15) return w;
    // The kernel is cut into khn x kwn pieces, and khp x kwp is the size of the largest. A kernel
    // of 31 with stride 16 has 3 pieces per axis, and (31 - 1) / 3 + 1 = 11 rows in the largest.
    const int khn = qk_test::pieces_of(g.kh, g.sh), kwn = qk_test::pieces_of(g.kw, g.sw);
    const int khp = (g.kh - 1) / khn + 1, kwp = (g.kw - 1) / kwn + 1;
    const int pieces = khn * kwn, X = (g.c + 63) / 64;
    const size_t rec = (size_t)khp * kwp;
    // Room for all 64 lanes is laid out even if there are fewer channels, since the lane is the
    // outermost index. The parts with no channel stay zero.
    std::vector<float> out((size_t)64 * pieces * X * rec, 0.0f);
    for (int c = 0; c < g.c; c++)
        for (int rp = 0; rp < khn; rp++)
            for (int cq = 0; cq < kwn; cq++) {
                const int ph = qk_test::piece_len(g.kh, khn, rp);
                const int pw = qk_test::piece_len(g.kw, kwn, cq);
                const int ys = qk_test::piece_start(g.kh, khn, rp);
                const int xs = qk_test::piece_start(g.kw, kwn, cq);
                // The index order is lane, piece, channel group, record. Channel 65 is group 1 of
                // lane 1, so its records follow directly after those of channel 1 for the same
                // piece.
                const size_t base =
                    (((size_t)(c % 64) * pieces + rp * kwn + cq) * X + c / 64) * rec;
                // Rows are packed with the piece's own width pw and not with kwp. A 10 x 10 piece
                // in a record of 11 x 11 fills the first 100 values and leaves 21 zeros behind it.
                for (int y = 0; y < ph; y++)
                    for (int x = 0; x < pw; x++)
                        out[base + (size_t)y * pw + x] =
                            w[((size_t)c * g.kh + ys + y) * g.kw + xs + x];
            }
    return out;
}

// Up to the next multiple of 4096, so that every tensor starts on a 4 KiB boundary.
uint64_t round_up(uint64_t v) { return (v + 4095) / 4096 * 4096; }

struct places {
    uint64_t x, w, b, y;
    size_t wbytes, ybytes;
};

// wcount is the length of the weights in the layer's form, which for large strides is more than c
// * kh * kw. wbytes must cover it fully, because weight_loads recognises weight transfers by this
// address range.
places place(const dw_geom &g, const dw_opts &o, size_t wcount) {
    const size_t es = qk_test::elem_size(o.dt);
    places p;
    p.x = G + 0x1000;
    p.w = round_up(p.x + g.in_count() * es);
    p.wbytes = wcount * es;
    p.b = round_up(p.w + p.wbytes);
    p.y = round_up(p.b + (size_t)g.c * es);
    p.ybytes = g.out_count() * es;
    return p;
}

// Fields are set by name after clearing, so the order of dw_geom does not matter here. Whatever is
// not named stays 0.
qk_api_depthwise_normal_t make_record(const dw_geom &g, const dw_opts &o, const places &p) {
    qk_api_depthwise_normal_t r;
    memset(&r, 0, sizeof(r));
    r.input_global_addr = p.x;
    r.weight_global_addr = p.w;
    r.bias_global_addr = p.b;
    r.output_global_addr = p.y;
    r.n = g.n;
    r.c = g.c;
    r.h = g.ih;
    r.w = g.iw;
    r.kh = g.kh;
    r.kw = g.kw;
    r.stride_h = g.sh;
    r.stride_w = g.sw;
    r.pad_top = g.pt;
    r.pad_bottom = g.pb;
    r.pad_left = g.pl;
    r.pad_right = g.pr;
    r.dilation_h = g.dh;
    r.dilation_w = g.dw;
    r.has_bias = o.bias;
    r.do_relu = o.relu;
    r.relu_upper_limit = o.limit;
    r.dtype = o.dt;
    return r;
}

// The addresses are kept with the result so that the recorded DMA commands can be matched to the
// tensors they touch.
struct outcome : qk_test::posted {
    std::vector<float> y;
    places p;
};

// The command holds the address in two fields, the low 32 bits and the 8 bits above them, which
// are joined to a 40-bit address.
uint64_t gdma_src(const std::vector<uint32_t> &w) {
    return get_reg_id_val(w.data(), GDMA_SRC_ADDR_L32) |
           get_reg_id_val(w.data(), GDMA_SRC_ADDR_H8) << 32;
}
uint64_t gdma_dst(const std::vector<uint32_t> &w) {
    return get_reg_id_val(w.data(), GDMA_DST_ADDR_L32) |
           get_reg_id_val(w.data(), GDMA_DST_ADDR_H8) << 32;
}

// The DMA commands that read the weights.
std::vector<std::vector<uint32_t>> weight_loads(const outcome &r) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto &c : r.gdma) {
        const uint64_t s = gdma_src(c);
        // A command counts as a weight load if its source starts inside the weight tensor, so
        // loads of a later piece or channel section are found as well.
        if (s >= r.p.w && s < r.p.w + r.p.wbytes) out.push_back(c);
    }
    return out;
}

// Counts the tensor-engine commands of one function, and with eu at its default of -1 whatever
// their operation type is.
size_t count_bd(const outcome &r, uint64_t func, int64_t eu = -1) {
    size_t n = 0;
    for (const auto &c : r.bd)
        if (get_reg_id_val(c.data(), BD_FUNC_F) == func &&
            (eu < 0 || get_reg_id_val(c.data(), BD_EU_TYPE) == (uint64_t)eu))
            n++;
    return n;
}
size_t depthwise_ops(const outcome &r) { return count_bd(r, BD_PD); }

// Wraps the posted result in an outcome. y and p are left for the caller, which knows where the
// output lies.
outcome post(const void *rec, uint32_t size, uint32_t id) {
    outcome r;
    static_cast<qk_test::posted &>(r) = qk_test::post_recorded(rec, size, id);
    return r;
}

// Writes the tensors (the output with a guard value), posts id 16 and reads
// the output back.
outcome run_case(const dw_geom &g, const dw_opts &o, const dw_data &d) {
    // The weights are rearranged first, because their length decides where the bias and the output
    // go.
    const std::vector<float> wg = weights_global(g, d.w);
    const places p = place(g, o, wg.size());
    put_bytes(p.x, qk_test::encode(d.x, o.dt));
    put_bytes(p.w, qk_test::encode(wg, o.dt));
    put_bytes(p.b, qk_test::encode(d.b, o.dt));
    // 77 is exact in all three data types, so an output element that was not written reads back as
    // exactly 77.
    put_bytes(p.y, qk_test::encode(std::vector<float>(g.out_count(), 77.0f), o.dt));
    const qk_api_depthwise_normal_t rec = make_record(g, o, p);
    outcome r = post(&rec, sizeof(rec), QK_API_ID_DEPTHWISE_NORMAL);
    r.p = p;
    r.y = qk_test::decode(get_bytes(p.y, p.ybytes), o.dt);
    return r;
}

void expect_equal(const std::vector<float> &got, const std::vector<float> &want) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++) {
        // Compares bits and not values, so -0.0 in place of 0.0 counts as a mismatch. The
        // reference sums start from a bias or +0.0 and do not produce -0.0.
        if (memcmp(&got[i], &want[i], 4) == 0) continue;
        if (++bad <= 5) ADD_FAILURE() << "at " << i << ": " << got[i] << " != " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

// The reference of the path the case takes: the large-window path clamps
// whenever the limit is above 0, the normal path only with relu.
void expect_reference(const dw_geom &g, const dw_opts &o, const dw_data &d, const outcome &r,
                      bool special) {
    EXPECT_EQ(r.ret, 0);
    // The relu flag turns the clamp on for the normal path. With special set the limit holds
    // without it.
    expect_equal(r.y, reference(g, o, d, special || o.relu));
}

dw_opts opts(bool bias, bool relu, float limit, qk_data_type_t dt) {
    dw_opts o;
    o.bias = bias;
    o.relu = relu;
    o.limit = limit;
    o.dt = dt;
    return o;
}

// Device 0 is opened anew for each test. Closing comes after the switch is on again, so a test
// that turned it off does not affect the next.
class DepthwiseRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

const char *const kNameLine = "QK_API_ID_DEPTHWISE_NORMAL: qk_api_depthwise_normal";

// ---- the request ---------------------------------------------------------------------------

TEST_F(DepthwiseRequest, ReluSixEqualsTheReference) {
    const dw_geom g = {1, 32, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const dw_opts o = opts(true, true, 6.0f, F32);
    const dw_data d = make_data(g, 3);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, false);
    EXPECT_EQ(r.text, lines({kNameLine, "exit api_route"}));
    // One slice: the depthwise operation, relu and the limit.
    EXPECT_EQ(depthwise_ops(r), 1u);
    // Relu and the limit are commands of their own here, so with one slice the three together make
    // up the whole tensor-engine list.
    EXPECT_EQ(r.bd.size(), 3u);
    // Somewhere the limit bit: values above 6 exist before the clamp.
    const std::vector<float> raw = reference(g, opts(true, true, 0, F32), d, false);
    EXPECT_GT(*std::max_element(raw.begin(), raw.end()), 6.0f);
}

TEST_F(DepthwiseRequest, BatchOfZeroIssuesNothing) {
    dw_geom g = {0, 32, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    // The addresses are fixed by hand since a batch of zero gives no sizes to place. The last
    // value is the number of output bytes.
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 0, 256};
    const qk_api_depthwise_normal_t rec = make_record(g, dw_opts(), p);
    // The fourth argument leaves the switch on, so an empty batch must pass without tripping a
    // check.
    const qk_test::posted r =
        qk_test::post_issuing_nothing(&rec, sizeof(rec), QK_API_ID_DEPTHWISE_NORMAL, true, p.y);
    EXPECT_EQ(r.text, lines({kNameLine, "exit api_route"}));
}

// ---- the normal path -------------------------------------------------------------------------

TEST_F(DepthwiseRequest, CasesEqualTheReference) {
    struct dw_case {
        const char *name;
        dw_geom g;
        dw_opts o;
    };
    // The table stays within the normal path, with strides and dilations up to 15. The first two
    // rows use 70 channels, a full group of 64 lanes and one of 6, with four different pads, so
    // exchanging two sides would change the result.
    const dw_case cases[] = {
        {"fp16, dilation 2, pads 2 0 1 3", {2, 70, 13, 11, 3, 3, 1, 1, 2, 2, 2, 0, 1, 3}, opts(true, true, 0, F16)},
        {"bf16, dilation 2, pads 2 0 1 3", {2, 70, 13, 11, 3, 3, 1, 1, 2, 2, 2, 0, 1, 3}, opts(true, false, 0, B16)},
        {"fp32, stride 2 x 3, kernel 5 x 2", {3, 5, 17, 19, 5, 2, 2, 3, 1, 1, 1, 2, 0, 1}, opts(false, false, 0, F32)},
        {"stride and dilation 15", {1, 3, 40, 40, 3, 2, 15, 15, 15, 15, 1, 1, 1, 1}, opts(true, false, 0, F32)},
        {"relu with limit 0 is relu only", {1, 8, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, opts(true, true, 0, F32)},
        {"pad beyond the kernel", {1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3}, opts(true, true, 0, F32)},
        // Slices of two rows: the first ones lie wholly in the top pad.
        {"row slices inside the pad", {1, 2, 4, 4000, 1, 1, 1, 1, 1, 1, 15, 0, 0, 0}, opts(true, false, 0, F32)},
    };
    uint32_t seed = 11;
    for (const dw_case &k : cases) {
        SCOPED_TRACE(k.name);
        const dw_data d = make_data(k.g, seed++);
        // The false tells the reference that the limit needs relu, and together with the plain
        // weight order it fits the normal path.
        expect_reference(k.g, k.o, d, run_case(k.g, k.o, d), false);
    }
}

TEST_F(DepthwiseRequest, LimitWithoutReluDoesNotClampOnTheNormalPath) {
    const dw_geom g = {1, 4, 12, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const dw_opts o = opts(true, false, 6.0f, F32);
    // Inputs without negative values push the sums up, so some outputs go beyond the limit and
    // show that it was ignored.
    const dw_data d = make_data(g, 7, 0, 4);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, false);
    EXPECT_GT(*std::max_element(r.y.begin(), r.y.end()), 6.0f);
}

TEST_F(DepthwiseRequest, SevenBySevenOn512ChannelsLoadsItsWeightsOnce) {
    const dw_geom g = {1, 512, 10, 10, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3};
    const dw_opts o = opts(true, false, 0, F32);
    const dw_data d = make_data(g, 21);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, false);
    // 512 channels are 8 groups of 64 lanes. Their 7 x 7 kernels are loaded together in one
    // transfer and the image runs as a single operation, so a split by channels would fail both
    // counts.
    EXPECT_EQ(weight_loads(r).size(), 1u);
    EXPECT_EQ(depthwise_ops(r), 1u);
}

TEST_F(DepthwiseRequest, LargeImageRunsSlicesOfWholeRows) {
    // 64 channels, one a lane: 100 x 100 FP32 is above two banks.
    const dw_geom g = {2, 64, 100, 100, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const dw_opts o = opts(true, false, 0, F32);
    const dw_data d = make_data(g, 31);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, false);
    // avail = 8192 - 16 + 1 elements: 81 input rows, 79 output rows a slice,
    // so two row sections per image.
    size_t whole_rows = 0;
    for (const auto &c : r.bd) {
        // Commands of other functions are left out, so the width and batch checks look at the
        // depthwise operations alone.
        if (get_reg_id_val(c.data(), BD_FUNC_F) != (uint64_t)BD_PD) continue;
        EXPECT_EQ(get_reg_id_val(c.data(), POOL_INPUT_N), 1u);
        // A width of 100 in every slice shows that the image was cut by rows and not by columns.
        EXPECT_EQ(get_reg_id_val(c.data(), POOL_INPUT_W), 100u);
        whole_rows++;
    }
    // Two images with two row sections each: 79 output rows in the first, 21 in the second.
    EXPECT_EQ(whole_rows, 4u);
}

TEST_F(DepthwiseRequest, SeventyBySeventyOn130ChannelsAlternatesWeightBuffers) {
    // 130 channels are three groups of 64, 64 and 2, and one 70 x 70 FP32 kernel takes 19600 bytes
    // in a lane. The groups are therefore handled in three steps with their own weights.
    const dw_geom g = {1, 130, 72, 72, 70, 70, 1, 1, 1, 1, 1, 0, 0, 1};
    const dw_opts o = opts(true, true, 0, F32);
    // The input is limited to -1 to 1. With 4900 taps a sum stays within 4900 * 2 + 5 = 9805,
    // exact in FP32.
    const dw_data d = make_data(g, 41, -1, 1);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, false);
    const auto loads = weight_loads(r);
    ASSERT_EQ(loads.size(), 3u);
    // The first and third load share a destination while the second has another, so two buffers
    // take turns and a group's weights are not written over those just used.
    EXPECT_EQ(gdma_dst(loads[0]), gdma_dst(loads[2]));
    EXPECT_NE(gdma_dst(loads[0]), gdma_dst(loads[1]));
    EXPECT_EQ(depthwise_ops(r), 3u);
}

// ---- the large-window path -------------------------------------------------------------------

bool took_special_path(const outcome &r) {
    // The path is recognised by its debug line on the local weight address, so this search depends
    // on the exact text.
    return r.text.find("[DBG] weight   local addr = 0x    0, bank id = 0\n") != std::string::npos;
}

// Additions between tensors, which the large-window path uses to join the partial sums of kernel
// pieces.
size_t adds_of(const outcome &r) { return count_bd(r, BD_AR, AR_ADD); }

TEST_F(DepthwiseRequest, Stride15StaysAndStride16TakesTheLargeWindowPath) {
    // The neighbouring strides on both sides of the bound. weights_global switches its layout at
    // the same value, so layer and test would disagree if one of them moved.
    for (int stride : {15, 16}) {
        SCOPED_TRACE(stride);
        const dw_geom g = {2, 66, 40, 37, 3, 4, stride, 1, 1, 1, 1, 2, 0, 1};
        const dw_opts o = opts(true, true, 0, F32);
        const dw_data d = make_data(g, 50 + stride);
        const outcome r = run_case(g, o, d);
        expect_reference(g, o, d, r, stride > 15);
        // The output is correct on either path, so the path itself is checked as well.
        EXPECT_EQ(took_special_path(r), stride > 15) << r.text;
    }
}

TEST_F(DepthwiseRequest, LargeWindowCasesEqualTheReference) {
    struct dw_case {
        const char *name;
        dw_geom g;
        dw_opts o;
        size_t ops;  // depthwise operations, 0 to skip the count
    };
    // Each row leaves the normal path for one reason: a large stride, a large dilation, or a
    // kernel too large for it. In the third row 91 x 91 = 8281 FP32 weights exceed the 8192 that
    // two banks hold.
    const dw_case cases[] = {
        // One column piece of three gathered columns.
        {"stride_w 32, kw 3, fp16", {1, 8, 10, 100, 3, 3, 1, 32, 1, 1, 1, 1, 2, 1}, opts(true, false, 0, F16), 1},
        // One operation per output column.
        {"dilation_w 20, kw 17", {1, 3, 6, 330, 2, 17, 1, 1, 1, 20, 0, 1, 0, 0}, opts(true, true, 0, F32), 10},
        // Above two banks for one channel: one operation per slice.
        {"91 x 91 fp32, stride 1", {1, 2, 95, 95, 91, 91, 1, 1, 1, 1, 0, 1, 1, 0}, opts(true, false, 0, F32), 0},
        {"dilation_h 16 and stride_w 20 in bf16", {2, 5, 50, 70, 2, 3, 1, 20, 16, 1, 3, 0, 2, 5}, opts(true, true, 0, B16), 0},
        {"pads beyond the gathered rows", {1, 2, 20, 20, 2, 2, 17, 17, 1, 1, 15, 15, 15, 15}, opts(true, false, 0, F32), 0},
    };
    uint32_t seed = 60;
    for (const dw_case &k : cases) {
        SCOPED_TRACE(k.name);
        const dw_data d = make_data(k.g, seed++, -2, 2);
        const outcome r = run_case(k.g, k.o, d);
        expect_reference(k.g, k.o, d, r, true);
        EXPECT_TRUE(took_special_path(r)) << r.text;
        // In the second row the dilated kernel spans 16 * 20 + 1 = 321 of 330 columns, which
        // leaves 10 output columns and so 10 operations.
        if (k.ops != 0) {
            EXPECT_EQ(depthwise_ops(r), k.ops);
        }
    }
}

TEST_F(DepthwiseRequest, ThirtyOneSquaredWithStride16AddsEightPartialSums) {
    // (64 - 31) / 16 + 1 = 3 outputs per axis. Kernel and stride together give three pieces per
    // axis in weights_global.
    const dw_geom g = {1, 4, 64, 64, 31, 31, 16, 16, 1, 1, 0, 0, 0, 0};
    const dw_opts o = opts(true, false, 0, F32);
    const dw_data d = make_data(g, 70, -2, 2);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, true);
    // One slice: 3 x 3 pieces, the first writes the output, eight are added.
    EXPECT_EQ(depthwise_ops(r), 9u);
    // Nine partial results need eight additions. As the case has a bias, the count also shows that
    // no further addition is spent on it.
    EXPECT_EQ(adds_of(r), 8u);
    // 31 = 11 + 10 + 10: uneven pieces, one load each.
    EXPECT_EQ(weight_loads(r).size(), 9u);
}

TEST_F(DepthwiseRequest, UnevenPiecesLoadOnePieceAtATimeInEverySection) {
    // 121 = 4 x 14 + 5 x 13 per axis: nine uneven pieces, 81 in all; two
    // channels a lane fit nine banks, so 130 channels take two sections. The
    // pads let the window of a small image reach 2 x 2 outputs.
    const dw_geom g = {1, 130, 24, 24, 121, 121, 16, 16, 1, 1, 50, 63, 50, 63};
    // (24 + 50 + 63 - 121) / 16 + 1 = 2 outputs per axis, as small as possible while the window
    // still moves.
    const dw_opts o = opts(true, false, 0, F32);
    // Few taps meet the 24 x 24 image, at most 576, so the sums stay small even though the kernel
    // has 14641.
    const dw_data d = make_data(g, 80, -1, 1);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, true);
    // One load for each piece in each of the two channel sections. Loading several uneven pieces
    // at once would copy the unused ends of their records along, so the count must not drop.
    EXPECT_EQ(weight_loads(r).size(), 2u * 81u);
}

TEST_F(DepthwiseRequest, LimitWithoutReluClampsOnTheLargeWindowPath) {
    const dw_geom g = {1, 4, 40, 40, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1};
    const dw_opts o = opts(true, false, 6.0f, F32);
    // The same input range as in the normal-path test. Here the largest output must be exactly 6,
    // and the unclamped reference below confirms that larger sums existed.
    const dw_data d = make_data(g, 9, 0, 4);
    const outcome r = run_case(g, o, d);
    expect_reference(g, o, d, r, true);
    EXPECT_EQ(*std::max_element(r.y.begin(), r.y.end()), 6.0f);
    const std::vector<float> raw = reference(g, opts(true, false, 0, F32), d, false);
    EXPECT_GT(*std::max_element(raw.begin(), raw.end()), 6.0f);
}

TEST_F(DepthwiseRequest, KernelTooLargeIssuesNothingWithTheSwitchOff) {
    // One FP32 kernel of 200 x 200 takes 160000 bytes. The stride is 1, so it is the size alone
    // that sends it to the large-window split, which cannot place it.
    const dw_geom g = {1, 4, 200, 200, 200, 200, 1, 1, 1, 1, 0, 0, 0, 0};
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 0, 256};
    const qk_api_depthwise_normal_t rec = make_record(g, dw_opts(), p);
    // With the switch off the refusal still prints its line, but the request runs on to its normal
    // exit with nothing issued.
    const qk_test::posted r =
        qk_test::post_issuing_nothing(&rec, sizeof(rec), QK_API_ID_DEPTHWISE_NORMAL, false, p.y);
    EXPECT_EQ(r.text, lines({kNameLine, "[ERR] Failed to split data, conv kernel is too large.",
                             "exit api_route"}));
}

// ---- direct calls --------------------------------------------------------------------------

struct direct_args {
    // Copied bytewise into the request payload, so it has to remain plain data.
    uint64_t x, w, b, y;
    int32_t n, c, ih, iw, kh, kw;
    int32_t p, q, r, s;
    int32_t wide;  // through nodechip_depthwise
};

// The kernel function returns nothing, so the wide entry's result comes back through this
// variable. Tests set it to -1 before a call, and -1 afterwards means that the wide entry did not
// store a result.
int32_t g_wide_ret = -1;

// Strides, dilations, pads, bias and relu are literals here, so a test that compares with the
// reference must describe the same geometry: stride 1, dilation 1, pads of 1, bias and relu on, no
// limit.
void direct_kernel(const void *raw) {
    direct_args a;
    memcpy(&a, raw, sizeof(a));
    tpu_initialize();
    if (a.wide)
        g_wide_ret = nodechip_depthwise(a.x, a.w, a.b, 0, a.y, a.n, a.c, a.ih, a.iw, a.kh, a.kw, 1,
                                        1, 1, 1, 1, 1, 7, 7, 1, 1, a.p, a.q, a.r, a.s, 7, 1, 1,
                                        DT_FP32, 0.0f);
    else
        nodechip_depthwise_normal(a.x, a.w, a.b, a.y, a.n, a.c, a.ih, a.iw, a.kh, a.kw, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 0.0f, DT_FP32);
    // Waits for the issued commands, so the host finds the finished output once the request
    // returns.
    tpu_poll();
}

// Adds the kernel registration to the fixture above. Opening and closing the device is inherited.
class DepthwiseDirect : public DepthwiseRequest {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("depthwise_direct", direct_kernel); }
};

TEST_F(DepthwiseDirect, WideEntryWithNeutralArgumentsEqualsTheLayer) {
    // Matches the literals in direct_kernel. A change to the strides, dilations or pads on one
    // side needs the same change on the other.
    const dw_geom g = {2, 9, 11, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const dw_opts o = opts(true, true, 0, F32);
    const dw_data d = make_data(g, 90);
    const places p = place(g, o, d.w.size());
    put_bytes(p.x, qk_test::encode(d.x, F32));
    put_bytes(p.w, qk_test::encode(d.w, F32));
    put_bytes(p.b, qk_test::encode(d.b, F32));
    for (int wide : {0, 1}) {
        SCOPED_TRACE(wide);
        // The output is overwritten before each entry runs, so the second cannot pass on values
        // the first left behind.
        put_bytes(p.y, std::vector<uint8_t>(p.ybytes, 0xa5));
        // 0, 0, 1, 0 are the neutral values of p, q, r and s, for which the wide entry must behave
        // like the plain layer.
        const direct_args a = {p.x, p.w, p.b, p.y, g.n, g.c, g.ih, g.iw, g.kh, g.kw, 0, 0, 1, 0, wide};
        const std::vector<uint8_t> payload = qk_test::zelk_payload("depthwise_direct", a);
        g_wide_ret = -1;
        outcome r = post(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
        EXPECT_EQ(r.ret, 0);
        if (wide) {
            EXPECT_EQ(g_wide_ret, 0);
        }
        // The limit is 0, so passing true for the clamp has no effect and the same reference
        // serves both entries.
        expect_equal(qk_test::decode(get_bytes(p.y, p.ybytes), F32), reference(g, o, d, true));
    }
}

TEST_F(DepthwiseDirect, NonNeutralArgumentsAndEmptyCallsIssueNothing) {
    const uint64_t y = G + 0x30000;
    struct dw_case {
        const char *name;
        direct_args a;
        int32_t ret;
    };
    // The first two rows go through the wide entry and expect its own return value, 3 or 0. The
    // last two call the plain layer with an empty dimension, so the variable must still hold -1.
    const dw_case cases[] = {
        {"p 2, q 1", {G + 0x1000, G + 0x10000, G + 0x20000, y, 1, 4, 8, 8, 3, 3, 2, 1, 1, 0, 1}, 3},
        {"r 0", {G + 0x1000, G + 0x10000, G + 0x20000, y, 1, 4, 8, 8, 3, 3, 0, 0, 0, 0, 1}, 0},
        {"c 0", {G + 0x1000, G + 0x10000, G + 0x20000, y, 1, 0, 8, 8, 3, 3, 0, 0, 1, 0, 0}, -1},
        {"n 0", {G + 0x1000, G + 0x10000, G + 0x20000, y, 0, 4, 8, 8, 3, 3, 0, 0, 1, 0, 0}, -1},
    };
    for (const dw_case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> payload = qk_test::zelk_payload("depthwise_direct", k.a);
        // Reset for each row, otherwise the 0 or 3 of an earlier row could be taken for the result
        // of this one.
        g_wide_ret = -1;
        qk_test::post_issuing_nothing(payload.data(), (uint32_t)payload.size(), QK_API_ZELK, true,
                                      y);
        EXPECT_EQ(g_wide_ret, k.ret);
    }
}

// ---- fatal paths -------------------------------------------------------------------------

void post_and_die(const dw_geom &g, uint32_t size) {
    // The child process has no fixture, so the device is opened here. The output address and its
    // 256 bytes are nominal, as the callers expect the process to end.
    qk_host_open(0, kMem);
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 0, 256};
    const qk_api_depthwise_normal_t rec = make_record(g, dw_opts(), p);
    qk_host_request(0, QK_API_ID_DEPTHWISE_NORMAL, &rec, size);
}

const dw_geom kSmall = {1, 4, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};

// 100 bytes is 4 short of the 104 that the other requests in this suite pass, so the check on the
// record size must fire before the layer is reached.
TEST(DepthwiseRequestDeathTest, ShortRecordIsRefused) {
    EXPECT_EXIT(QK_DEATH(post_and_die(kSmall, 100)), testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kNameLine) +
                                   "\n[ERR] firmware_core/include/nodechip_depthwise:" +
                                   std::to_string(QK_API_DEPTHWISE_NORMAL_SIZE_LINE) +
                                   ": qk_api_depthwise_normal: Assertion \"size == "
                                   "sizeof(qk_api_depthwise_normal_t)\" failed.\n"));
}

TEST(DepthwiseRequestDeathTest, KernelTooLargeEndsTheRequest) {
    const dw_geom g = {1, 4, 200, 200, 200, 200, 1, 1, 1, 1, 0, 0, 0, 0};
    // The same geometry as in the test with the switch off. With it on, the printed line is
    // followed by the end of the process with code 233.
    EXPECT_EXIT(QK_DEATH(post_and_die(g, 104)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Failed to split data, conv kernel is too large.\n") +
                    qk_test::request_line_re(kLayerPath, "[0-9]+",
                                             "global_depthwise_data_split_special_case", "0"));
}

// A kernel of 2^31 x 2^31 taps has more weight bytes than int64 holds: the
// size saturates and the request ends as any kernel too large does.
TEST(DepthwiseRequestDeathTest, KernelPastTheIntRangeEndsTheRequest) {
    const int M = 2147483647;
    // Only make_record reads this geometry. The helpers oh() and ow() are not called, so the test
    // itself does no arithmetic on M.
    const dw_geom g = {1, 4, M, M, M, M, 1, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_EXIT(QK_DEATH(post_and_die(g, 104)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Failed to split data, conv kernel is too large.\n") +
                    qk_test::request_line_re(kLayerPath, "[0-9]+",
                                             "global_depthwise_data_split_special_case", "0"));
}

TEST(DepthwiseRequestDeathTest, GeometryIsRefusedWhateverTheSwitch) {
    struct dw_case {
        const char *name;
        dw_geom g;
        const char *func, *expr;
    };
    // All five refusals come from the layer's own entry, before it chooses between its two paths.
    const char *normal = "nodechip_depthwise_normal";
    // In the last row a kernel of 5 meets 2 + 1 + 1 = 4 padded rows, which gives 4 - 5 + 1 = 0
    // output rows. Each of the others breaks one precondition and is otherwise an ordinary 8 x 8
    // case.
    const dw_case cases[] = {
        {"kernel 0", {1, 4, 8, 8, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1}, normal, "kernel_h > 0"},
        {"stride 0", {1, 4, 8, 8, 3, 3, 1, 0, 1, 1, 1, 1, 1, 1}, normal, "stride_w > 0"},
        {"negative pad", {1, 4, 8, 8, 3, 3, 1, 1, 1, 1, 1, -1, 1, 1}, normal,
         "pad_top >= 0 && pad_bottom >= 0 && pad_left >= 0 && pad_right >= 0"},
        {"negative channel count", {1, -4, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, normal, "input_c >= 0"},
        {"kernel above the padded input", {1, 4, 2, 8, 5, 3, 1, 1, 1, 1, 1, 1, 1, 1}, normal, "output_h >= 1"},
    };
    for (const dw_case &k : cases) {
        SCOPED_TRACE(k.name);
        for (bool checks : {true, false}) {
            // k refers to an element of the array, so comparing addresses tells which row it is.
            // The first row alone is repeated with the switch off, which saves a child process for
            // each of the others.
            if (!checks && &k != &cases[0]) continue;
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            post_and_die(k.g, 104);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kLayerPath, k.func, "[0-9]+", k.expr, "none.").substr(1));
        }
    }
}

}  // namespace
namespace {

// Padded images and dilated windows of 2^31 - 1 lines take the large-window
// plan past the int64 range: its sizes saturate, so the requests end in the
// split refusal or, where a plan fits, in the model's refusal of the first
// transfer that leaves global memory (whatever the switch).
TEST(DepthwiseRequestDeathTest, ExtentsPastInt64EndInRefusals) {
    const int M = 2147483647;
    // Padded lines come to three times M and the dilated kernel spans M + 1, so about 2^32 outputs
    // remain per axis and no slice of them can be planned.
    const dw_geom dilated = {1, 4, M, M, 2, 2, 1, 1, M, M, M, M, M, M};
    EXPECT_EXIT(QK_DEATH(post_and_die(dilated, 104)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Failed to split data, data is too large.\n") +
                    qk_test::request_line_re(kLayerPath, "[0-9]+",
                                             "global_depthwise_data_split_special_case", "0"));
    // The patterns leave line numbers and addresses open and fix the function and the kind of
    // refusal, a store here and a load below.
    const std::string store_outside =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: global_dma: ") +
        "[0-9]+: dst_mem\nASSERT info: cannot get valid mem by dst_addr = 0x[0-9a-f]+\n";
    const std::string load_outside =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
        "[0-9]+: .*\nASSERT info: start=[0-9]+, len=[0-9]+ is out of mem range";
    // The expected text differs by row. With pads of M lines the first windows see padding alone
    // and need no input, so a store is the first transfer to fail. Without pads the first load
    // already leaves global memory.
    const struct {
        const char *name;
        dw_geom g;
        std::string re;
    } cases[] = {
        {"padded, stride 16", {1, 4, M, M, 1, 1, 16, 16, 1, 1, M, M, M, M}, store_outside},
        {"whole image, stride 16", {1, 4, M, M, 2, 2, 16, 16, 1, 1, 0, 0, 0, 0}, load_outside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings must give the same end, because these refusals come from the model and not
        // from the checks that the switch controls.
        for (bool checks : {true, false})
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            post_and_die(c.g, 104);
                        }),
                        testing::ExitedWithCode(255), c.re);
    }
}

}  // namespace

}  // namespace host_depthwise_request_test
