// The float convolution end to end: the host runtime posts id 18 through the
// ring, the firmware routes it to the layer, the engine threads run its DMA
// and tensor-engine commands, and the host reads the output back and compares
// it with a plain reference. Integer-valued data keep every sum exact, so the
// comparison is bit for bit whatever order the convolution adds in. The plan
// is read from the printed lines, the commands from the recorder; direct
// calls (lane-major bias) run inside a kernel registered by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "conv_fields.h"
#include "firmware_runtime.h"
#include "host/conv_float_test_util.h"
#include "host/conv_request_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_conv_float_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace host_conv_float_request_test {

namespace {

using qk_test::conv_geom;
using qk_test::conv_opts;
using qk_test::convs_of;
using qk_test::get_bytes;
using qk_test::lines;
using qk_test::put_bytes;

// Size of the global memory the fixture opens, 64 MiB. place() does not check its addresses
// against it, so a new case has to fit: the 64 x 128 x 128 image already takes 4 MiB for its FP32
// input and as much again for its output.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr int kM = 2147483647;  // the largest extent a record holds
constexpr const char *kLayerPath = "firmware_core/src/global_layer/nodechip_conv_float_parallel";

// The tensors of a case as plain floats, before any encoding or layout change. Both the request
// and the reference start from these vectors, so w stays in (oc, ic_g, kh, kw) order and b has one
// value per output channel.
struct conv_data {
    std::vector<float> x, w, b, y0;
};

// Four consecutive seeds keep the tensors different from one another and repeatable. The small
// ranges keep the sums exact: with the defaults, 3 input channels and a 3 x 3 kernel, 27 products
// of magnitude at most 6 give 162, plus 5 of bias and 8 of previous output is 175, an integer that
// FP16 and BF16 also hold exactly.
conv_data make_data(const conv_geom &c, uint32_t seed, int xlo = -3, int xhi = 3, int wlo = -2,
                    int whi = 2) {
    conv_data d;
    d.x = qk_test::ints((size_t)c.n * c.ic * c.ih * c.iw, seed, xlo, xhi);
    d.w = qk_test::ints((size_t)c.oc * c.ic_g() * c.kh * c.kw, seed + 1, wlo, whi);
    d.b = qk_test::ints((size_t)c.oc, seed + 2, -5, 5);
    d.y0 = qk_test::ints((size_t)c.n * c.oc * c.oh() * c.ow(), seed + 3, -8, 8);
    return d;
}

// Places of the tensors, each on its own 4 KiB boundary.
struct places {
    // Absolute addresses, with the start of global memory already added, as the record expects
    // them.
    uint64_t x, w, b, y;
    // Size of the output in its own type, not in the input's; 1 x 4 x 8 x 8 in FP32 gives 1024.
    size_t ybytes;
};

// Rounds up to a multiple of 4096: 1 becomes 4096, 4096 stays, 4097 becomes 8192.
uint64_t round_up(uint64_t v) { return (v + 4095) / 4096 * 4096; }

// Lays the tensors out in the order input, weights, bias, output, each start computed from the end
// of the one before, so they cannot overlap. The caller passes the weight size because the weights
// in global memory have a layout of their own and their count need not be that of d.w.
places place(const conv_geom &c, const conv_opts &o, size_t wbytes) {
    places p;
    p.x = G + 0x1000;
    p.w = round_up(p.x + (size_t)c.n * c.ic * c.ih * c.iw * qk_test::elem_size(o.idt));
    p.b = round_up(p.w + wbytes);
    // The room for the bias also covers the lane-major form, which is padded to whole rows of 64
    // lanes. For 100 channels that form is 128 floats or 512 bytes, while 4 x 164 x 2 = 1312 bytes
    // are set aside.
    p.y = round_up(p.b + 4 * (size_t)(c.oc + 64) * 2);
    p.ybytes = (size_t)c.n * c.oc * c.oh() * c.ow() * qk_test::elem_size(o.odt);
    return p;
}

// Translates a case into the request's record. It reads the four addresses of p and not ybytes, so
// callers with fixed addresses may give any size there.
qk_api_conv_float_t make_record(const conv_geom &c, const conv_opts &o, const places &p) {
    qk_api_conv_float_t r;
    // The record is posted as raw bytes; clearing it first gives a definite value to any byte the
    // assignments below do not reach.
    memset(&r, 0, sizeof(r));
    r.input_global_addr = p.x;
    r.weight_global_addr = p.w;
    r.bias_global_addr = p.b;
    r.output_global_addr = p.y;
    r.input_shape[0] = c.n;
    r.input_shape[1] = c.ic;
    r.input_shape[2] = c.ih;
    r.input_shape[3] = c.iw;
    r.groups = c.groups;
    r.output_c = c.oc;
    r.kernel[0] = c.kh;
    r.kernel[1] = c.kw;
    r.stride[0] = c.sh;
    r.stride[1] = c.sw;
    r.dilation[0] = c.dh;
    r.dilation[1] = c.dw;
    // The pads go in as top, bottom, left, right, the same order as the last four values of a
    // conv_geom.
    r.pad[0] = c.pt;
    r.pad[1] = c.pb;
    r.pad[2] = c.pl;
    r.pad[3] = c.pr;
    r.has_bias = o.bias;
    r.do_relu = o.relu;
    r.relu_upper_limit = o.limit;
    r.result_add = o.add;
    // Type codes go in unconverted. The firmware translates them, which is how the unknown code 11
    // can reach its check in a test below.
    r.input_dtype = o.idt;
    r.output_dtype = o.odt;
    return r;
}

// What one request left: the output besides what was posted.
struct outcome : qk_test::posted {
    // Output decoded to float. post() leaves y and raw empty; run_case fills both, and tests that
    // post by themselves decode into y before comparing.
    std::vector<float> y;
    std::vector<uint8_t> raw;
};

// Assigns just the posted part of the outcome. The id defaults to the float convolution; the
// direct calls pass QK_API_ZELK with a named-kernel payload instead.
outcome post(const void *rec, uint32_t size, uint32_t id = QK_API_ID_CONV_FLOAT) {
    outcome r;
    static_cast<qk_test::posted &>(r) = qk_test::post_recorded(rec, size, id);
    return r;
}

// Writes the case's tensors (the output with y0, or a guard pattern), posts
// the request and reads the output back.
outcome run_case(const conv_geom &c, const conv_opts &o, const conv_data &d, bool guard = false) {
    // The converted weights, not d.w, determine how much room the weights need, so they are built
    // before the addresses are chosen.
    const std::vector<float> wg = qk_test::weights_global(c, d.w, o.idt);
    const places p = place(c, o, wg.size() * qk_test::elem_size(o.idt));
    put_bytes(p.x, qk_test::encode(d.x, o.idt));
    put_bytes(p.w, qk_test::encode(wg, o.idt));
    // The bias is FP32 whatever the input and output types are.
    put_bytes(p.b, qk_test::encode(d.b, QK_DTYPE_FP32));
    // With guard the output is filled with 0xa5 bytes, which lets a caller prove that nothing was
    // written. Otherwise it holds the previous output when the request adds to it, or 77 in each
    // element, so that a position the layer skips does not pass by holding a leftover result.
    if (guard)
        put_bytes(p.y, std::vector<uint8_t>(p.ybytes, 0xa5));
    else
        put_bytes(p.y, qk_test::encode(o.add ? d.y0 : std::vector<float>(d.y0.size(), 77.0f),
                                       o.odt));
    // Addresses depend on the geometry, the options and the weight size alone. Two runs of one
    // case therefore post identical records, which the model-off test needs to compare command
    // streams.
    const qk_api_conv_float_t rec = make_record(c, o, p);
    outcome r = post(&rec, sizeof(rec));
    r.raw = get_bytes(p.y, p.ybytes);
    r.y = qk_test::decode(r.raw, o.odt);
    return r;
}

// Compares the output with the reference at indices 0, step, 2 x step and so on; the same step
// goes to the reference. The size check returns from this helper alone, so the calling test
// carries on after it fails.
void expect_reference(const conv_geom &c, const conv_opts &o, const conv_data &d,
                      const outcome &r, size_t step = 1) {
    const std::vector<float> want = qk_test::conv_reference(c, o, d.x, d.w, d.b, d.y0, step);
    ASSERT_EQ(r.y.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i += step) {
        // Compares bit patterns, not values: +0 and -0 count as different, and a NaN matches a NaN
        // with the same bits.
        if (memcmp(&r.y[i], &want[i], 4) == 0) continue;
        // Prints the first five mismatches and counts the rest, so a wholly wrong output does not
        // flood the log.
        if (++bad <= 5) ADD_FAILURE() << "at " << i << ": " << r.y[i] << " != " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

// Posts a request that must issue no command. The last argument handed on, G + 0x30000, is the
// output address used by untouched_record and by the two-group direct call; change them together.
outcome post_issuing_nothing(const void *rec, uint32_t size, uint32_t id, bool checks) {
    outcome r;
    static_cast<qk_test::posted &>(r) =
        qk_test::post_issuing_nothing(rec, size, id, checks, G + 0x30000);
    return r;
}

// The record of a case whose tensors are never touched.
qk_api_conv_float_t untouched_record(const conv_geom &c) {
    // Fixed addresses in place of place(): with extents such as kM its size products would wrap.
    // For instance kM x kM x kM is close to 2^93.
    return make_record(c, conv_opts(), {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256});
}

// Opens a fresh device for each test and closes it afterwards, checking both return codes. The
// direct-call fixture below inherits this.
class ConvFloatRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Turns the assertions back on before closing, so that a test which left them off does not
        // change how the next one behaves.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- the normal path ---------------------------------------------------------------------

TEST_F(ConvFloatRequest, SmallImageEqualsReferenceAndPrintsItsPlan) {
    // The values run n, ic, ih, iw, oc, groups, kh, kw, then stride, dilation (rows before
    // columns) and the four pads. Here an 8 x 8 image with pad 1 and a 3 x 3 kernel keeps its
    // size: (8 + 2 - 3) / 1 + 1 = 8.
    const conv_geom c = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const conv_opts o;
    const conv_data d = make_data(c, 5);
    const outcome r = run_case(c, o, d);
    EXPECT_EQ(r.ret, 0);
    expect_reference(c, o, d, r);
    // Compares the whole printed text, so an additional, missing or reordered line fails too. The
    // five buffers start 0x4000 apart, one bank after another.
    EXPECT_EQ(r.text, lines({"QK_API_ID_CONV_FLOAT: qk_api_conv_float", "[DBG] nsecs=1  nslice=1",
                             "[DBG] ocsecs=1  ocslice=4", "[DBG] ohsecs=1  ohslice=8",
                             "[DBG] owsecs=1  owslice=8",
                             "[DBG] weight   local addr = 0x    0, bank id = 0",
                             "[DBG] in  ping local addr = 0x 4000, bank id = 1",
                             "[DBG] in  pong local addr = 0x 8000, bank id = 2",
                             "[DBG] out ping local addr = 0x c000, bank id = 3",
                             "[DBG] out pong local addr = 0x10000, bank id = 4",
                             "exit api_route"}));
    // One slice: one convolution, no activation.
    EXPECT_EQ(convs_of(r).size(), 1u);
    EXPECT_EQ(r.bd.size(), 1u);
}

// Runs groups, bias, activation, accumulation, type pairs, uneven pads and strides or dilations up
// to 15 through one loop. The data differ from case to case because the seed advances.
TEST_F(ConvFloatRequest, CasesEqualTheReference) {
    struct conv_case {
        const char *name;
        conv_geom c;
        conv_opts o;
    };
    const conv_geom base = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    auto opts = [](bool bias, bool relu, float limit, bool add, qk_data_type_t idt,
                   qk_data_type_t odt) {
        conv_opts o;
        o.bias = bias;
        o.relu = relu;
        o.limit = limit;
        o.add = add;
        o.idt = idt;
        o.odt = odt;
        return o;
    };
    const qk_data_type_t F32 = QK_DTYPE_FP32, F16 = QK_DTYPE_FP16, B16 = QK_DTYPE_BFP16;
    // Two sizes worked out: stride 2 with dilation 2 has a row span of 2 x 2 + 1 = 5, so (11 + 1 +
    // 2 - 5) / 2 + 1 = 5 output rows. With a 1 x 1 kernel and pads of 3, the 3 x 3 input gives a 9
    // x 9 output in which 72 of the 81 positions see nothing but padding.
    const conv_case cases[] = {
        {"groups 2", {2, 4, 7, 6, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, opts(false, false, 0, false, F32, F32)},
        {"bias, limit 6 without relu", base, opts(true, false, 6, false, F32, F32)},
        {"relu, limit 0", base, opts(true, true, 0, false, F32, F32)},
        {"result_add with relu", base, opts(false, true, 0, true, F32, F32)},
        {"fp16 in, fp32 out", base, opts(true, true, 0, false, F16, F32)},
        {"bf16 in, fp32 out", base, opts(true, false, 0, false, B16, F32)},
        {"bf16 in, bf16 out", base, opts(true, true, 9, false, B16, B16)},
        {"fp16 in, fp16 out", base, opts(true, true, 0, false, F16, F16)},
        {"pads 2 on one side", {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 2, 0, 0, 2}, opts(false, false, 0, false, F32, F32)},
        {"stride 2, dilation 2, batch 2", {2, 5, 11, 9, 7, 1, 3, 2, 2, 2, 2, 2, 1, 2, 0, 1}, opts(true, false, 0, false, F32, F32)},
        {"stride and dilation 15", {1, 2, 40, 40, 3, 1, 3, 2, 15, 15, 15, 15, 1, 1, 1, 1}, opts(true, false, 0, false, F32, F32)},
        {"pad beyond the kernel", {1, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3}, opts(true, true, 0, false, F32, F32)},
    };
    uint32_t seed = 11;
    for (const conv_case &k : cases) {
        SCOPED_TRACE(k.name);
        const conv_data d = make_data(k.c, seed++);
        const outcome r = run_case(k.c, k.o, d);
        EXPECT_EQ(r.ret, 0);
        expect_reference(k.c, k.o, d, r);
    }
}

TEST_F(ConvFloatRequest, LargeImageIsCutIntoRowSections) {
    // Each of the 64 channels is 128 x 128 FP32 values, 64 KiB, and the plan cuts the 128 output
    // rows into two sections of 64.
    const conv_geom c = {1, 64, 128, 128, 64, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const conv_opts o;
    const conv_data d = make_data(c, 3, -1, 1, -1, 1);
    const outcome r = run_case(c, o, d);
    EXPECT_EQ(r.ret, 0);
    EXPECT_NE(r.text.find("[DBG] ohsecs=2  ohslice=64\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[DBG] owsecs=1  owslice=128\n"), std::string::npos) << r.text;
    const auto convs = convs_of(r);
    ASSERT_EQ(convs.size(), 2u);
    // Output rows 0 to 63 read input rows -1 to 64, and rows 64 to 127 read 63 to 128. Row -1 is
    // the top pad and row 128 the bottom one; at the cut both sections read real rows, so a pad
    // there would replace data by zeros.
    EXPECT_EQ(get_reg_id_val(convs[0].data(), CONV_PAD_H_T), 1u);
    EXPECT_EQ(get_reg_id_val(convs[0].data(), CONV_PAD_H_B), 0u);
    EXPECT_EQ(get_reg_id_val(convs[1].data(), CONV_PAD_H_T), 0u);
    EXPECT_EQ(get_reg_id_val(convs[1].data(), CONV_PAD_H_B), 1u);
    // Checks one element in seven of the 1048576 outputs to limit the cost of the reference. As
    // 128 is not a multiple of 7, the columns checked shift from row to row.
    expect_reference(c, o, d, r, 7);
}

TEST_F(ConvFloatRequest, SingleOutputRowTooLargeSplitsColumns) {
    // Three input rows under a kernel of height 3 without row pads leave one output row of 12000
    // columns, so rows cannot be divided further and the columns have to be.
    const conv_geom c = {1, 1, 3, 12000, 4, 1, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1};
    conv_opts o;
    o.bias = true;
    const conv_data d = make_data(c, 8);
    const outcome r = run_case(c, o, d);
    EXPECT_EQ(r.ret, 0);
    EXPECT_NE(r.text.find("[DBG] ohsecs=1  ohslice=1\n"), std::string::npos) << r.text;
    // The space after the 1 matters: without it, a plan with 10 or more column sections starting
    // with that digit would match as well.
    EXPECT_EQ(r.text.find("[DBG] owsecs=1 "), std::string::npos) << r.text;
    const auto convs = convs_of(r);
    // The exact number of sections is left open, but there must be two: with one convolution,
    // front and back would be the same command and the pad checks below would contradict each
    // other.
    ASSERT_GE(convs.size(), 2u);
    // Only the outer column sections carry the left and right pads.
    EXPECT_EQ(get_reg_id_val(convs.front().data(), CONV_PAD_W_L), 1u);
    EXPECT_EQ(get_reg_id_val(convs.front().data(), CONV_PAD_W_R), 0u);
    EXPECT_EQ(get_reg_id_val(convs.back().data(), CONV_PAD_W_L), 0u);
    EXPECT_EQ(get_reg_id_val(convs.back().data(), CONV_PAD_W_R), 1u);
    expect_reference(c, o, d, r);
}

// ---- the large-stride path ---------------------------------------------------------------

TEST_F(ConvFloatRequest, LargeStridesAndDilationsEqualTheReference) {
    struct conv_case {
        const char *name;
        conv_geom c;
        size_t convs;  // per request where the case fixes it, else 0
        // Number of output slices, used as the expected count of type conversions when the output
        // is FP16.
        size_t slices;
    };
    // The counts follow from the geometry. A kernel 31 wide goes in pieces of 11 + 10 + 10, hence
    // 3 convolutions. Dilation 20 with 17 taps spans 16 x 20 + 1 = 321 of 330 columns, leaving 10
    // output columns with one convolution each; dilation 16 with 17 taps spans 257 of 270 rows,
    // leaving 14. In the last case the first window covers rows -14 and -13, padding alone.
    const conv_case cases[] = {
        {"stride 15 stays on one convolution", {1, 3, 40, 40, 5, 1, 3, 3, 15, 15, 1, 1, 1, 1, 1, 1}, 1, 1},
        {"stride_h 16, kh 3: gathered rows", {1, 4, 50, 20, 6, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, 1, 1},
        {"stride_w 40, kw 31: pieces 11, 10, 10", {1, 2, 5, 100, 3, 1, 3, 31, 1, 40, 1, 1, 1, 1, 2, 2}, 3, 1},
        {"dilation_h 16, kh 3", {1, 3, 40, 6, 4, 1, 3, 3, 1, 1, 16, 1, 1, 1, 1, 1}, 1, 1},
        {"dilation_w 20, kw 17: per output column", {1, 2, 3, 330, 3, 1, 3, 17, 1, 1, 1, 20, 1, 1, 0, 0}, 10, 1},
        {"stride_h 16, kh 31: three pieces, bias once", {1, 2, 70, 5, 3, 1, 31, 1, 16, 1, 1, 1, 2, 2, 0, 0}, 3, 1},
        {"dilation_h 16, kh 17: per output row", {1, 2, 270, 4, 2, 1, 17, 1, 1, 1, 16, 1, 0, 0, 0, 0}, 14, 1},
        {"strides 20 x 17, groups 2", {2, 4, 60, 60, 4, 2, 5, 5, 20, 17, 1, 1, 3, 3, 3, 3}, 0, 2},
        {"stride 16 with a pad past the kernel", {1, 2, 20, 20, 3, 1, 2, 2, 16, 16, 1, 1, 14, 14, 3, 3}, 0, 1},
    };
    uint32_t seed = 40;
    for (const conv_case &k : cases) {
        // Both types run on every geometry: FP32 output must need no conversion, FP16 output one
        // per slice.
        for (qk_data_type_t t : {QK_DTYPE_FP32, QK_DTYPE_FP16}) {
            SCOPED_TRACE(std::string(k.name) + (t == QK_DTYPE_FP32 ? " fp32" : " fp16"));
            conv_opts o;
            o.bias = true;
            o.relu = true;
            // The activation must apply to the finished sum, not to the partial sums of a split
            // kernel. Pieces giving 50 and -20 add up to 30, but cutting the first to 40
            // beforehand would give 20.
            o.limit = 40.0f;
            o.idt = o.odt = t;
            const conv_data d = make_data(k.c, seed++);
            const outcome r = run_case(k.c, o, d);
            EXPECT_EQ(r.ret, 0);
            expect_reference(k.c, o, d, r);
            if (k.convs != 0) {
                EXPECT_EQ(convs_of(r).size(), k.convs) << r.text;
            }
            // Every partial sum is FP32; a 16-bit output is one conversion
            // per slice.
            if (k.c.sh < 16 && k.c.sw < 16 && k.c.dh < 16 && k.c.dw < 16) continue;
            // Reached when a stride or dilation is 16 or more; the stride 15 case has moved on to
            // the next type by now.
            size_t casts = 0, fp32_convs = 0;
            for (const auto &cmd : r.bd) {
                const uint64_t func = get_reg_id_val(cmd.data(), BD_FUNC_F);
                if (func == (uint64_t)BD_CONV &&
                    get_reg_id_val(cmd.data(), CONV_OUTPUT_PREC) == (uint64_t)FP32)
                    fp32_convs++;
                if (func == (uint64_t)BD_AR &&
                    get_reg_id_val(cmd.data(), BD_EU_TYPE) == (uint64_t)AR_DATA_CONVERT)
                    casts++;
            }
            // Both counts come from the same recording, so equality means that no convolution
            // wrote its result in another precision.
            EXPECT_EQ(fp32_convs, convs_of(r).size());
            EXPECT_EQ(casts, t == QK_DTYPE_FP16 ? k.slices : 0u);
        }
    }
}

// Cases whose plan shows one feature: the printed line and the number of
// convolutions they issue.
TEST_F(ConvFloatRequest, PlannedCasesEqualTheReference) {
    struct conv_case {
        const char *name;
        conv_geom c;
        bool bias, relu, add;
        // Applies to the input and the weights alike. The case with 500 input channels per group
        // and a 7 x 7 kernel adds 24500 products; limited to magnitude 1 they stay far inside the
        // integers FP32 holds exactly.
        int lo, hi;  // range of the data
        // Searched for within the printed text. The newline at its end keeps a longer number, such
        // as a slice of 40 where 4 is expected, from matching.
        const char *plan_line;
        // Exact number of convolutions, or 0 where it is not checked. Two groups of 130 output
        // channels in slices of 128 take 2 x 2 = 4; 200 output channels in slices of 128 take 2
        // sections of 3 kernel pieces, 6.
        size_t convs;
    };
    const conv_case cases[] = {
        // Output rows 0 .. 14 read only the top pad; single rows in column
        // sections make them slices of their own.
        {"windows inside the padding give the bias", {1, 1, 2, 20000, 2, 1, 1, 1, 1, 1, 1, 1, 15, 0, 0, 0},
         true, true, false, -3, 3, "[DBG] ohsecs=17  ohslice=1\n", 0},
        // Two groups of two sections of whole lanes, one slice each.
        {"output-channel sections in every group", {1, 1000, 4, 4, 260, 2, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3},
         true, false, false, -1, 1, "[DBG] ocsecs=2  ocslice=128\n", 4},
        // Pieces 11, 10 and 10 loaded one by one in both sections.
        {"uneven pieces over two sections", {1, 512, 47, 3, 200, 1, 31, 1, 16, 1, 1, 1, 0, 0, 0, 0},
         true, false, false, -1, 1, "[DBG] ocloops=2  ocslice=128\n", 6},
        {"result_add on the large-stride path", {1, 3, 50, 20, 5, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1},
         true, true, true, -3, 3, "[DBG] ohloops=1  ohslice=4\n", 1},
    };
    uint32_t seed = 60;
    for (const conv_case &k : cases) {
        SCOPED_TRACE(k.name);
        conv_opts o;
        o.bias = k.bias;
        o.relu = k.relu;
        o.add = k.add;
        const conv_data d = make_data(k.c, seed++, k.lo, k.hi, k.lo, k.hi);
        const outcome r = run_case(k.c, o, d);
        EXPECT_EQ(r.ret, 0);
        EXPECT_NE(r.text.find(k.plan_line), std::string::npos) << r.text;
        if (k.convs != 0) {
            EXPECT_EQ(convs_of(r).size(), k.convs);
        }
        expect_reference(k.c, o, d, r);
    }
}

// ---- empty requests ----------------------------------------------------------------------

TEST_F(ConvFloatRequest, RequestsThatIssueNothing) {
    struct conv_case {
        const char *name;
        conv_geom c;
        // True for requests that are empty by their extents and pass the checks. False for those
        // that fail one: with the switch off the process lives on, and the request must then
        // return without issuing anything.
        bool checks;          // the assertion switch
        const char *printed;  // a line printed, or ""
        bool plan;            // the plan is printed
    };
    // The large extents exercise the plan's arithmetic. In the output plane case the rows come to
    // 3 x 2147483647 - 59986 + 1 = 6442390956, beyond 32 bits, and rows times columns is about 4.1
    // x 10^19, beyond int64. In the case where no slice fits, the kernel is as large as the input,
    // so the single output element needs all of it at once.
    const conv_case cases[] = {
        {"batch 0", {0, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, "[DBG] nsecs=0  nslice=1\n", true},
        {"groups 0", {1, 3, 8, 8, 4, 0, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, "[DBG] ocsecs=1  ocslice=4\n", true},
        {"batch 0, stride 16", {0, 3, 40, 8, 4, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, true, "[DBG] ocloops=1  ocslice=4\n", true},
        // Failed checks with the switch off.
        {"okslice", {1, 1024, 8, 8, 4, 1, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0}, false, "", false},
        {"kernel too large", {1, 512, 40, 40, 4, 1, 15, 15, 16, 16, 1, 1, 0, 0, 0, 0}, false,
         "Conv kernel is too large.\n", false},
        {"no slice fits", {1, 8, 3, 2000, 1, 1, 3, 2000, 1, 1, 1, 1, 0, 0, 0, 0}, false, "", false},
        {"weights past int64", {1, kM, kM, kM, 4, 1, kM, kM, 1, 1, 1, 1, 0, 0, 0, 0}, false, "", false},
        {"output plane past int64", {1, 1, kM, kM, 1, 1, 4000, 1, 1, 1, 15, 1, kM, kM, kM, kM}, false,
         "", false},
        {"billions of rows, none fits", {1, 1, kM, 1, 1, 1, 4000, 1, 1, 1, 15, 1, kM, kM, 0, 0}, false,
         "", false},
        {"weights past int64, stride 16", {1, kM, kM, kM, 4, 1, kM, kM, 16, 16, 1, 1, 0, 0, 0, 0}, false,
         "Conv kernel is too large.\n", false},
    };
    for (const conv_case &k : cases) {
        SCOPED_TRACE(k.name);
        const qk_api_conv_float_t rec = untouched_record(k.c);
        const outcome r = post_issuing_nothing(&rec, sizeof(rec), QK_API_ID_CONV_FLOAT, k.checks);
        EXPECT_NE(r.text.find(k.printed), std::string::npos) << r.text;
        // The out pong line closes the plan in the small-image test, so finding it shows that the
        // plan was printed to its end, and its absence that planning stopped earlier.
        EXPECT_EQ(r.text.find("[DBG] out pong local addr") != std::string::npos, k.plan) << r.text;
    }
}

TEST_F(ConvFloatRequest, ShortRecordWithTheSwitchOffReadsZerosPastThePayload) {
    // The output type at offset 116 reads as 0, FP32.
    const conv_geom c = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const conv_opts o;
    const conv_data d = make_data(c, 31);
    const std::vector<float> wg = qk_test::weights_global(c, d.w, o.idt);
    const places p = place(c, o, wg.size() * 4);
    put_bytes(p.x, qk_test::encode(d.x, o.idt));
    put_bytes(p.w, qk_test::encode(wg, o.idt));
    qk_api_conv_float_t rec = make_record(c, o, p);
    // Set in the host's copy but not sent, since the payload ends at byte 116 of 120. If the
    // firmware took this value all the same, the output would be FP16 and the comparison would
    // fail.
    rec.output_dtype = QK_DTYPE_FP16;  // beyond the payload
    // With the switch on, the size check would end the request, as the death test for the short
    // record shows.
    forbid_atomic_cmodel_assert();
    outcome r = post(&rec, 116);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(r.ret, 0);
    // Decoded as FP32, the type the layer reads from the zeros, and not as the type left in rec.
    r.y = qk_test::decode(get_bytes(p.y, p.ybytes), QK_DTYPE_FP32);
    expect_reference(c, o, d, r);
}

TEST_F(ConvFloatRequest, WithTheModelOffTheRequestOnlyRecords) {
    const conv_geom c = {1, 4, 50, 20, 6, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1};
    conv_opts o;
    o.bias = o.relu = true;
    const conv_data d = make_data(c, 33);
    // The run with the model on comes first; it proves that the commands are right and supplies
    // the streams the second run has to repeat.
    const outcome on = run_case(c, o, d);
    expect_reference(c, o, d, on);
    outcome off;
    {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        off = run_case(c, o, d, true);
    }
    EXPECT_EQ(off.ret, 0);
    // The engines' command streams must be the same with the model off: building commands may not
    // depend on their being executed.
    EXPECT_EQ(off.bd, on.bd);
    EXPECT_EQ(off.gdma, on.gdma);
    // The guard pattern is intact in every byte, so the recorded commands were not carried out.
    EXPECT_EQ(off.raw, std::vector<uint8_t>(off.raw.size(), 0xa5));
}

// ---- direct calls ------------------------------------------------------------------------

// A direct call of the layer with a lane-major bias.
struct direct_args {
    // Travels as raw bytes inside the kernel message, so it holds values and no pointers to host
    // memory; shape, kernel and pads are embedded whole.
    uint64_t x, w, b, y;
    dim4 shape;
    int32_t groups, oc;
    dim2 kernel, stride, dilation;
    padding_t pad;
    int32_t relu;
};

// Runs on the firmware side. The arguments are copied out of the payload first, which avoids
// relying on its alignment and gives the layer structures it can point to during the call.
// Initialisation has to precede the layer and the poll has to follow it.
void direct_kernel(const void *raw) {
    direct_args a;
    memcpy(&a, raw, sizeof(a));
    tpu_initialize();
    // The constants after the pads are: bias present, relu from the arguments, no limit value, no
    // accumulation, FP32 in and out, and last the flag for the lane-major bias.
    nodechip_conv_float_parallel(a.x, a.w, a.b, a.y, &a.shape, a.groups, a.oc, &a.kernel,
                                 &a.stride, &a.dilation, &a.pad, true, a.relu != 0, 0.0f, false,
                                 DT_FP32, DT_FP32, true);
    tpu_poll();
}

// Inherits the opening and closing of the device, and registers the kernel once for the suite,
// before any message names it.
class ConvFloatDirect : public ConvFloatRequest {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("conv_float_direct", direct_kernel); }

    // Turns relu on in each call; the reference options of a test using it have to do the same.
    static direct_args args_of(const conv_geom &c, const places &p) {
        return direct_args{p.x, p.w, p.b, p.y, {c.n, c.ic, c.ih, c.iw}, c.groups, c.oc,
                           {c.kh, c.kw}, {c.sh, c.sw}, {c.dh, c.dw},
                           {c.pt, c.pb, c.pl, c.pr}, 1};
    }
};

// Lane l holds the K = ceil(oc / 64) values of channels l, l + 64, ...
std::vector<float> lane_major(const std::vector<float> &b) {
    // Values per lane, rounded up. With 100 channels K is 2 and the result has 128 entries;
    // channel 70 sits in lane 6 as its second value, at 6 x 2 + 1 = 13. Lanes 36 to 63 have no
    // second channel and keep a zero there.
    const size_t K = (b.size() + 63) / 64;
    std::vector<float> out(64 * K, 0.0f);
    for (size_t o = 0; o < b.size(); o++) out[(o % 64) * K + o / 64] = b[o];
    return out;
}

TEST_F(ConvFloatDirect, LaneMajorBiasEqualsTheReference) {
    // Both cases have more than 64 output channels, so some lanes hold two bias values; with 64 or
    // fewer, the two bias orders would be identical. The second has stride 16 and takes the bias
    // through the large-stride path.
    const conv_geom cases[] = {
        {1, 3, 5, 5, 100, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
        {1, 2, 40, 6, 70, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1},
    };
    uint32_t seed = 90;
    for (const conv_geom &c : cases) {
        SCOPED_TRACE(c.sh);
        conv_opts o;
        o.bias = true;
        o.relu = true;
        const conv_data d = make_data(c, seed++);
        const std::vector<float> wg = qk_test::weights_global(c, d.w, o.idt);
        const places p = place(c, o, wg.size() * 4);
        put_bytes(p.x, qk_test::encode(d.x, o.idt));
        put_bytes(p.w, qk_test::encode(wg, o.idt));
        // Just the copy in global memory is rearranged. The reference still reads d.b in channel
        // order, so a layer that took the bias for the plain form would fail from channel 1 on.
        put_bytes(p.b, qk_test::encode(lane_major(d.b), QK_DTYPE_FP32));
        const direct_args a = args_of(c, p);
        const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_float_direct", a);
        outcome r = post(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
        EXPECT_EQ(r.ret, 0);
        r.y = qk_test::decode(get_bytes(p.y, p.ybytes), o.odt);
        expect_reference(c, o, d, r);
    }
}

TEST_F(ConvFloatDirect, LaneMajorBiasWithTwoGroupsIssuesNothingWithTheSwitchOff) {
    const conv_geom c = {1, 4, 5, 5, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    // Two groups break the condition groups == 1 that the lane-major bias needs. The death test
    // further down shows the same call with the switch on.
    const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_float_direct", args_of(c, p));
    post_issuing_nothing(payload.data(), (uint32_t)payload.size(), QK_API_ZELK, false);
}

// ---- fatal paths -------------------------------------------------------------------------

std::string request_re(const std::string &path, const std::string &func,
                       const std::string &expr) {
    // The source line is matched as any number, so edits to the layer do not disturb these tests.
    return qk_test::request_line_re(path, "[0-9]+", func, expr);
}

// Meant for the statement of a death test: it opens the device inside the process that is to end
// and has no closing call, because the request should not return. The size is separate from the
// record so that a short payload can be sent.
void post_and_die(const conv_geom &c, const conv_opts &o, uint32_t size) {
    qk_host_open(0, kMem);
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    const qk_api_conv_float_t rec = make_record(c, o, p);
    qk_host_request(0, QK_API_ID_CONV_FLOAT, &rec, size);
}

TEST(ConvFloatRequestDeathTest, ShortRecordIsRefused) {
    const conv_geom c = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    // Matches from the router's line onwards and, unlike request_re, checks the reported source
    // line, through a constant.
    EXPECT_EXIT(QK_DEATH(post_and_die(c, conv_opts(), 116)), testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_CONV_FLOAT: qk_api_conv_float\n[ERR] "
                                   "firmware_core/include/nodechip_conv_float_parallel:" +
                                   std::to_string(QK_API_CONV_FLOAT_SIZE_LINE) +
                                   ": qk_api_conv_float: Assertion \"size == "
                                   "sizeof(qk_api_conv_float_t)\" failed.\n"));
}

TEST(ConvFloatRequestDeathTest, UnknownTypeCodeIsRefused) {
    const conv_geom c = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    conv_opts o;
    // A code that the firmware's type conversion does not know. The record is sent at its full 120
    // bytes so that the size check passes and this one is reached.
    o.odt = (qk_data_type_t)11;
    EXPECT_EXIT(QK_DEATH(post_and_die(c, o, 120)), testing::ExitedWithCode(233),
                request_re("kernel/include/tpu_utils", "tpu_type_convert", "0"));
}

TEST(ConvFloatRequestDeathTest, FailedChecksEndTheRequest) {
    struct conv_case {
        const char *name;
        conv_geom c;
        std::string re;
    };
    // The same seven geometries as the switch-off cases in RequestsThatIssueNothing, in the same
    // order. There the failed check leaves an idle request, here it ends the process with code
    // 233; a case added to one table belongs in the other.
    const conv_case cases[] = {
        {"okslice", {1, 1024, 8, 8, 4, 1, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0},
         request_re(kLayerPath, "split_conv_float", "okslice > 0")},
        {"kernel too large", {1, 512, 40, 40, 4, 1, 15, 15, 16, 16, 1, 1, 0, 0, 0, 0},
         "Conv kernel is too large.\n" +
             request_re(kLayerPath, "global_conv_data_split_special_case", "0")},
        {"no slice fits", {1, 8, 3, 2000, 1, 1, 3, 2000, 1, 1, 1, 1, 0, 0, 0, 0},
         request_re(kLayerPath, "split_conv_float", "valid")},
        // Extents whose products pass the int64 range end in the same
        // refusals, and the section searches end at once.
        {"weights past int64", {1, kM, kM, kM, 4, 1, kM, kM, 1, 1, 1, 1, 0, 0, 0, 0},
         request_re(kLayerPath, "split_conv_float", "okslice > 0")},
        {"output plane past int64", {1, 1, kM, kM, 1, 1, 4000, 1, 1, 1, 15, 1, kM, kM, kM, kM},
         request_re(kLayerPath, "split_conv_float", "valid")},
        {"billions of rows, none fits", {1, 1, kM, 1, 1, 1, 4000, 1, 1, 1, 15, 1, kM, kM, 0, 0},
         request_re(kLayerPath, "split_conv_float", "valid")},
        {"weights past int64, stride 16", {1, kM, kM, kM, 4, 1, kM, kM, 16, 16, 1, 1, 0, 0, 0, 0},
         "Conv kernel is too large.\n" +
             request_re(kLayerPath, "global_conv_data_split_special_case", "0")},
    };
    for (const conv_case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EXIT(QK_DEATH(post_and_die(k.c, conv_opts(), 120)), testing::ExitedWithCode(233),
                    k.re);
    }
}

TEST(ConvFloatRequestDeathTest, LaneMajorBiasNeedsOneGroup) {
    // This suite does not use the direct-call fixture, so it registers the kernel itself.
    tpu_register_kernel_func("conv_float_direct", direct_kernel);
    const conv_geom c = {1, 4, 5, 5, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    const direct_args a = {p.x, p.w, p.b, p.y, {c.n, c.ic, c.ih, c.iw}, c.groups, c.oc,
                           {c.kh, c.kw}, {c.sh, c.sw}, {c.dh, c.dw}, {1, 1, 1, 1}, 0};
    // Built before the death statement, which then contains nothing but opening the device and
    // posting.
    const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_float_direct", a);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
                }),
                testing::ExitedWithCode(233),
                request_re(kLayerPath, "nodechip_conv_float_parallel", "groups == 1"));
}

// These refusals end with code 255, not 233, and do not depend on the assertion switch. They cover
// geometry for which no output size can be formed: a kernel of 5 over 2 + 2 padded rows gives (4 -
// 5) / 1 + 1 = 0 rows.
TEST(ConvFloatRequestDeathTest, GeometryIsRefusedWhateverTheSwitch) {
    struct conv_case {
        const char *name;
        conv_geom c;
        conv_opts o;
        // Function and condition named in the message. The last case is refused inside the
        // large-stride path, the others in the layer's entry function.
        const char *func, *expr;
    };
    // Accumulating onto a 16-bit output is refused on the large-stride path, which accepts
    // result_add with FP32 output alone.
    conv_opts add16;
    add16.add = true;
    add16.idt = add16.odt = QK_DTYPE_FP16;
    const char *main = "nodechip_conv_float_parallel";
    const conv_case cases[] = {
        {"stride 0", {1, 3, 8, 8, 4, 1, 3, 3, 0, 1, 1, 1, 1, 1, 1, 1}, conv_opts(), main, "stride_h > 0"},
        {"dilation 0", {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 0, 1, 1, 1, 1}, conv_opts(), main, "dilation_w > 0"},
        {"ic 6, groups 4", {1, 6, 8, 8, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, conv_opts(), main, "input_c % groups == 0"},
        {"kernel above the padded input", {1, 3, 2, 8, 4, 1, 5, 3, 1, 1, 1, 1, 1, 1, 1, 1}, conv_opts(), main, "output_h >= 1"},
        {"result_add onto fp16, stride 16", {1, 3, 40, 8, 4, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, add16,
         "_conv_float_parallel_for_stride_special_case", "!result_add || output_dtype == DT_FP32"},
    };
    for (const conv_case &k : cases) {
        SCOPED_TRACE(k.name);
        // The switch off for the first case only: the refusal does not read it.
        for (bool checks : {true, false}) {
            if (!checks && &k != &cases[0]) continue;
            // The switch is turned off within the death statement, so the change stays in the
            // process that ends and the following cases start with it on.
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            post_and_die(k.c, k.o, 120);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kLayerPath, k.func, "[0-9]+", k.expr, "none.").substr(1));
        }
    }
}

}  // namespace

}  // namespace host_conv_float_request_test
