// The symmetric int8 convolution end to end: the host runtime posts id 17
// through the ring, the firmware routes it to the layer, the engine threads
// run its DMA and tensor-engine commands, and the host reads the output back
// and compares it with a plain integer reference. The plan is read from the
// printed lines, the commands from the recorder; direct calls (lane-major
// bias) run inside a kernel registered by name.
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
#include "host/conv_quant_test_util.h"
#include "host/conv_request_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_conv_quant_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace host_conv_quant_request_test {

namespace {

using qk_test::conv_geom;
using qk_test::convs_of;
using qk_test::get_bytes;
using qk_test::lines;
using qk_test::put_bytes;
using qk_test::quant_opts;
using qk_test::request_line_re;

// Size in bytes handed to qk_host_open. The tensors of a case are laid out upward from G and have
// to fit in it; the largest input written here, 1 x 320 x 211 x 211 in int8, takes 14246720 bytes.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr const char *kLayerPath =
    "firmware_core/src/global_layer/qet9k/nodechip_conv_quant_parallel";

// Tensors of one case, held as int64 whatever their wire type; encode_int narrows them when they
// are written. The weights stay in plain (oc, ic / groups, kh, kw) order because the reference
// reads them so, while the posted copy goes through weights_int8 first.
struct quant_data {
    std::vector<int64_t> x, w, b;
};

// Draws the three tensors from consecutive seeds, so a case is reproducible from one number. The
// ranges apply to input and weights only; the bias has a range of its own.
quant_data make_data(const conv_geom &c, const quant_opts &o, uint32_t seed, int xlo = -9,
                     int xhi = 9, int wlo = -5, int whi = 5) {
    quant_data d;
    // An unsigned type cannot hold the negative half, so -9 .. 9 becomes 0 .. 9. Raising the upper
    // end to at least 1 keeps the range from collapsing when a caller passes a wholly negative
    // one.
    if (!qk_test::int_signed(o.idt)) xlo = std::max(xlo, 0), xhi = std::max(xhi, 1);
    if (!qk_test::int_signed(o.wdt)) wlo = std::max(wlo, 0), whi = std::max(whi, 1);
    d.x = qk_test::int_data((size_t)c.n * c.ic * c.ih * c.iw, seed, xlo, xhi);
    d.w = qk_test::int_data((size_t)c.oc * c.ic_g() * c.kh * c.kw, seed + 1, wlo, whi);
    // A magnitude of 300 needs more than 8 bits but fits both 16-bit bias types used here.
    d.b = qk_test::int_data((size_t)c.oc, seed + 2, qk_test::int_signed(o.bdt) ? -300 : 0, 300);
    return d;
}

// Next multiple of 4096, leaving a multiple as it is: 4096 stays 4096, 4097 becomes 8192.
uint64_t round_up(uint64_t v) { return (v + 4095) / 4096 * 4096; }

// Places of the tensors, each on its own 4 KiB boundary.
struct places {
    uint64_t x, w, b, y;
    // Exact output size with no rounding, used both to fill the guard pattern and to read the
    // result back.
    size_t ybytes;
};

// Lays the tensors out in the order x, w, b, y, each start derived from the end of the one before.
// The weight size comes from the caller because the rearranged weights can be larger than oc * ic
// / groups * kh * kw.
places place(const conv_geom &c, const quant_opts &o, size_t wbytes) {
    places p;
    p.x = G + 0x1000;
    p.w = round_up(p.x + (size_t)c.n * c.ic * c.ih * c.iw * qk_test::int_size(o.idt));
    p.b = round_up(p.w + wbytes);
    // Room for a lane-major bias, which is padded to a multiple of 64 values and so stays below oc
    // + 64. For 100 channels it holds 128 values against 164 reserved; four bytes each also cover
    // the 16-bit types.
    p.y = round_up(p.b + (size_t)(c.oc + 64) * 4);
    p.ybytes = (size_t)c.n * c.oc * c.oh() * c.ow() * qk_test::int_size(o.odt);
    return p;
}

qk_api_conv_quant_sym_t make_record(const conv_geom &c, const quant_opts &o, const places &p) {
    qk_api_conv_quant_sym_t r;
    // Clears the reserved bytes too, so they are zero unless a test overwrites them on purpose.
    memset(&r, 0, sizeof(r));
    r.input_global_addr = p.x;
    r.weight_global_addr = p.w;
    r.bias_global_addr = p.b;
    r.output_global_addr = p.y;
    const int32_t shape[4] = {c.n, c.ic, c.ih, c.iw};
    memcpy(r.input_shape, shape, sizeof(shape));
    r.groups = c.groups;
    r.output_c = c.oc;
    r.kernel[0] = c.kh;
    r.kernel[1] = c.kw;
    r.stride[0] = c.sh;
    r.stride[1] = c.sw;
    r.dilation[0] = c.dh;
    r.dilation[1] = c.dw;
    // Pads travel in the order top, bottom, left, right.
    const int32_t pad[4] = {c.pt, c.pb, c.pl, c.pr};
    memcpy(r.pad, pad, sizeof(pad));
    // The flag alone tells whether there is a bias: its address is filled in either way.
    r.has_bias = o.bias;
    r.if_relu = o.relu;
    r.relu_upper_limit = o.limit;
    r.rshift = o.rshift;
    r.input_dtype = o.idt;
    r.weight_dtype = o.wdt;
    r.bias_dtype = o.bdt;
    r.output_dtype = o.odt;
    return r;
}

// What one request left: the output besides what was posted.
struct outcome : qk_test::posted {
    std::vector<int64_t> y;
    // Undecoded output bytes, kept so that two runs can be compared exactly and the guard pattern
    // can be recognised.
    std::vector<uint8_t> raw;
};

// Fills only the base part of the outcome. The fields y and raw stay empty until the caller reads
// global memory, since only the caller knows where the output lies and what type it has.
outcome post(const void *rec, uint32_t size, uint32_t id = QK_API_ID_CONV_QUANT_SYM) {
    outcome r;
    static_cast<qk_test::posted &>(r) = qk_test::post_recorded(rec, size, id);
    return r;
}

// Writes the case's tensors (the bias as given, the output with a guard
// pattern), posts the request and reads the output back.
outcome run_case(const conv_geom &c, const quant_opts &o, const quant_data &d,
                 const std::vector<int64_t> *bias_global = nullptr, uint32_t size = 128,
                 const uint8_t *garbage = nullptr) {
    // The rearranged weights are needed before the layout, because their count decides where bias
    // and output begin. The count serves as a byte size, which holds for the 8-bit weight types
    // used here.
    const std::vector<int64_t> wg = qk_test::weights_int8(c, d.w);
    const places p = place(c, o, wg.size());
    put_bytes(p.x, qk_test::encode_int(d.x, o.idt));
    put_bytes(p.w, qk_test::encode_int(wg, o.wdt));
    put_bytes(p.b, qk_test::encode_int(bias_global ? *bias_global : d.b, o.bdt));
    // An element that no store reaches keeps this pattern, which reads as -91 in int8, so a hole
    // in the output shows up as a mismatch rather than as a plausible zero.
    put_bytes(p.y, std::vector<uint8_t>(p.ybytes, 0xa5));
    qk_api_conv_quant_sym_t rec = make_record(c, o, p);
    // Exactly three bytes are copied, so garbage has to point to at least three.
    if (garbage) memcpy(rec.reserved, garbage, 3);
    outcome r = post(&rec, size);
    r.raw = get_bytes(p.y, p.ybytes);
    r.y = qk_test::decode_int(r.raw, o.odt);
    return r;
}

// Compares every step-th element. The same step goes to the reference, whose result must still
// have the full length for the size check. At most five mismatches are listed one by one; the
// final count covers the rest.
void expect_reference(const conv_geom &c, const quant_opts &o, const quant_data &d,
                      const outcome &r, size_t step = 1) {
    const std::vector<int64_t> want = qk_test::quant_reference(c, o, d.x, d.w, d.b, step);
    // Guards the indexing below. A failure here leaves only this function, and the calling test
    // goes on.
    ASSERT_EQ(r.y.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i += step) {
        if (r.y[i] == want[i]) continue;
        if (++bad <= 5) ADD_FAILURE() << "at " << i << ": " << r.y[i] << " != " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

uint64_t field(const std::vector<uint32_t> &cmd, uint32_t id) {
    return get_reg_id_val(cmd.data(), id);
}

// Field order of a geometry: n, ic, ih, iw, oc, groups, kh, kw, stride h and w, dilation h and w,
// then the pads top, bottom, left, right. Here a 3 x 3 kernel with pads of 1 keeps the 8 x 8 size:
// (8 + 2 - 3) / 1 + 1 = 8.
const conv_geom kSmall = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};

// Each test gets a freshly opened device 0, and a failed open skips the test body.
class ConvQuantRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Restores the assertion switch before closing, so that a test which ends with it off does
        // not pass that state on to the next one.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- results -----------------------------------------------------------------------------

TEST_F(ConvQuantRequest, SmallImageEqualsReferenceAndPrintsItsPlan) {
    const quant_opts o;
    const quant_data d = make_data(kSmall, o, 5);
    const outcome r = run_case(kSmall, o, d);
    EXPECT_EQ(r.ret, 0);
    expect_reference(kSmall, o, d, r);
    // The whole text is compared, so an added or reordered line fails as well. The local addresses
    // advance by 0x4000 per bank, which makes the bank id the address divided by 0x4000: 0xc000 is
    // bank 3.
    EXPECT_EQ(r.text,
              lines({"QK_API_ID_CONV_QUANT_SYM: qk_api_conv_quant_sym", "[DBG] nsecs=1  nslice=1",
                     "[DBG] ocsecs=1  ocslice=4", "[DBG] ohsecs=1  ohslice=8",
                     "[DBG] owsecs=1  owslice=8", "[DBG] weight   local addr = 0x0, bank id = 0",
                     "[DBG] in  ping local addr = 0x4000, bank id = 1",
                     "[DBG] in  pong local addr = 0x8000, bank id = 2",
                     "[DBG] out ping local addr = 0xc000, bank id = 3",
                     "[DBG] out pong local addr = 0x10000, bank id = 4", "exit api_route"}));
    // One slice: weights, input, one convolution, one store.
    EXPECT_EQ(convs_of(r).size(), 1u);
    EXPECT_EQ(r.bd.size(), 1u);
    // Three transfers: weights in, input in, output back. No bias transfer is among them.
    EXPECT_EQ(r.gdma.size(), 3u);
}

TEST_F(ConvQuantRequest, RightShiftRoundsHalfUp) {
    // Sums 7 and -7 of a 1 x 1 kernel with weight 1.
    const conv_geom c = {1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
    quant_opts o;
    // With a shift of 1 half a unit is 1, added before an arithmetic shift: (7 + 1) >> 1 = 4 and
    // (-7 + 1) >> 1 = -3. Rounding halves away from zero would give -4 for the second, so the pair
    // tells the two modes apart.
    o.rshift = 1;
    quant_data d;
    d.x = {7, -7};
    d.w = {1};
    d.b = {0};
    const outcome r = run_case(c, o, d);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.y, (std::vector<int64_t>{4, -3}));
}

// One table over types, limits and geometries, each case checked in full against the integer
// reference.
TEST_F(ConvQuantRequest, CasesEqualTheReference) {
    struct quant_case {
        const char *name;
        conv_geom c;
        quant_opts o;
    };
    // Positional shorthand for the table: bias, relu, limit, shift, then the types of input,
    // weights, bias and output.
    auto opts = [](bool bias, bool relu, int32_t limit, uint8_t rshift, qk_data_type_t idt,
                   qk_data_type_t wdt, qk_data_type_t bdt, qk_data_type_t odt) {
        quant_opts o;
        o.bias = bias;
        o.relu = relu;
        o.limit = limit;
        o.rshift = rshift;
        o.idt = idt;
        o.wdt = wdt;
        o.bdt = bdt;
        o.odt = odt;
        return o;
    };
    const qk_data_type_t I8 = QK_DTYPE_INT8, U8 = QK_DTYPE_UINT8, I16 = QK_DTYPE_INT16,
                         U16 = QK_DTYPE_UINT16;
    // Cases with relu use an unsigned output because a signed one is refused. A positive limit
    // caps the result, zero or less means no cap, and a limit of 200 has no effect on int8, which
    // saturates at 127 first. Dilation 15 stretches a kernel of 3 to (3 - 1) * 15 + 1 = 31, so a
    // 40-row input with pads of 1 and stride 15 gives (42 - 31) / 15 + 1 = 1 output row.
    const quant_case cases[] = {
        {"int16 bias, relu, uint8 out", kSmall, opts(true, true, 0, 3, I8, I8, I16, U8)},
        {"groups 2", {2, 4, 7, 6, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, opts(true, false, 0, 2, I8, I8, I16, I8)},
        {"uint8 input, int8 weights, int16 out", kSmall, opts(false, false, 0, 0, U8, I8, I16, I16)},
        {"uint8 everything, uint16 bias", kSmall, opts(true, false, 0, 4, U8, U8, U16, U8)},
        {"limit 6 without relu", kSmall, opts(false, false, 6, 0, I8, I8, I16, I8)},
        {"limit 200 on int8 clamps at 127", kSmall, opts(false, false, 200, 0, I8, I8, I16, I8)},
        {"limit 0 clamps nothing", kSmall, opts(false, false, 0, 0, I8, I8, I16, I8)},
        {"limit -5 clamps nothing", kSmall, opts(true, true, -5, 1, I8, I8, I16, U8)},
        {"stride 2, dilation 2, batch 2", {2, 5, 11, 9, 7, 1, 3, 2, 2, 2, 2, 2, 1, 2, 0, 1}, opts(true, false, 0, 5, I8, I8, I16, I16)},
        {"stride and dilation 15", {1, 2, 40, 40, 3, 1, 3, 2, 15, 15, 15, 15, 1, 1, 1, 1}, opts(false, true, 0, 0, I8, I8, I16, U16)},
        {"pad beyond the kernel", {1, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3}, opts(true, false, 0, 0, I8, I8, I16, I8)},
        // One-row slices: rows 0 .. 14 read only the top pad.
        {"windows inside the padding", {1, 1, 2, 20000, 2, 1, 1, 1, 1, 1, 1, 1, 15, 0, 0, 0}, opts(true, false, 0, 1, I8, I8, I16, I16)},
        {"70 input channels: two weight blocks", {1, 70, 5, 5, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, opts(true, false, 0, 6, I8, I8, I16, I8)},
    };
    // Advanced for each case, so no two cases draw their input from the same seed.
    uint32_t seed = 11;
    for (const quant_case &k : cases) {
        SCOPED_TRACE(k.name);
        const quant_data d = make_data(k.c, k.o, seed++);
        const outcome r = run_case(k.c, k.o, d);
        EXPECT_EQ(r.ret, 0);
        expect_reference(k.c, k.o, d, r);
        // The top pad of 15 identifies the padding case. Its height is 2 + 15 = 17 rows, cut into
        // 17 sections of one row; row r reads input row r - 15, so only rows 15 and 16 see data.
        if (k.c.pt == 15) {
            EXPECT_NE(r.text.find("[DBG] ohsecs=17  ohslice=1\n"), std::string::npos) << r.text;
        }
    }
    // Limit 6: at least one element met the clamp.
    const quant_opts o = opts(false, false, 6, 0, I8, I8, I16, I8);
    const quant_data d = make_data(kSmall, o, 99);
    const outcome r = run_case(kSmall, o, d);
    // The maximum has to be exactly 6: a lower one would mean the data never reached the limit and
    // the table case above proved nothing, a higher one that the limit was ignored.
    EXPECT_EQ(*std::max_element(r.y.begin(), r.y.end()), 6);
}

TEST_F(ConvQuantRequest, BytesAfterTheShiftAreNotRead) {
    quant_opts o;
    o.rshift = 2;
    o.bias = true;
    const quant_data d = make_data(kSmall, o, 21);
    const uint8_t garbage[3] = {0xff, 0x7f, 0x13};
    const outcome plain = run_case(kSmall, o, d);
    // This run refills the output with the guard pattern first, so equal bytes cannot be left over
    // from the plain run.
    const outcome noisy = run_case(kSmall, o, d, nullptr, 128, garbage);
    EXPECT_EQ(noisy.ret, 0);
    expect_reference(kSmall, o, d, noisy);
    EXPECT_EQ(noisy.raw, plain.raw);
}

// ---- slicing -----------------------------------------------------------------------------

TEST_F(ConvQuantRequest, OutputChannelSections) {
    struct quant_case {
        const char *name;
        conv_geom c;
        const char *plan_line;
        std::vector<uint64_t> section_channels;  // output channels of each convolution
    };
    // Uneven channel cuts fall on a multiple of the 64 lanes, not in the middle: 100 channels
    // become 64 and 36 rather than 50 and 50.
    const quant_case cases[] = {
        {"4096 channels in one section", {1, 1, 1, 1, 4096, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
         "[DBG] ocsecs=1  ocslice=4096\n", {4096}},
        {"65536 channels: two sections", {1, 1, 1, 1, 65536, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
         "[DBG] ocsecs=2  ocslice=32768\n", {32768, 32768}},
        {"100 channels of large weights", {1, 1024, 11, 11, 100, 1, 11, 11, 1, 1, 1, 1, 0, 0, 0, 0},
         "[DBG] ocsecs=2  ocslice=64\n", {64, 36}},
    };
    uint32_t seed = 30;
    for (const quant_case &k : cases) {
        SCOPED_TRACE(k.name);
        quant_opts o;
        o.bias = true;
        o.rshift = 3;
        // The narrow range keeps the sums small. The largest kernel adds 1024 * 11 * 11 = 123904
        // products of magnitude at most 4, so a sum stays within 495616 before the bias.
        const quant_data d = make_data(k.c, o, seed++, -2, 2, -2, 2);
        const outcome r = run_case(k.c, o, d);
        EXPECT_EQ(r.ret, 0);
        EXPECT_NE(r.text.find(k.plan_line), std::string::npos) << r.text;
        std::vector<uint64_t> chans;
        for (const auto &cmd : convs_of(r)) chans.push_back(field(cmd, CONV_OUTPUT_C));
        EXPECT_EQ(chans, k.section_channels);
        expect_reference(k.c, o, d, r);
    }
}

TEST_F(ConvQuantRequest, LargeMapRunsBalancedRowSections) {
    // Five lanes of a 211 x 211 input: 211 rows cut into 71, 70 and 70.
    const conv_geom c = {1, 320, 211, 211, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    quant_opts o;
    o.rshift = 2;
    const quant_data d = make_data(c, o, 3, -3, 3, -3, 3);
    const outcome r = run_case(c, o, d);
    EXPECT_EQ(r.ret, 0);
    EXPECT_NE(r.text.find("[DBG] ohsecs=3  ohslice=71\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[DBG] owsecs=1  owslice=211\n"), std::string::npos) << r.text;
    const auto convs = convs_of(r);
    ASSERT_EQ(convs.size(), 3u);
    // Starts at the largest value so that the first section passes the comparison with its
    // predecessor.
    uint64_t rows = 0, prev = ~0ull;
    for (size_t i = 0; i < convs.size(); i++) {
        SCOPED_TRACE(i);
        const uint64_t oh = field(convs[i], CONV_OUTPUT_H);
        EXPECT_LE(oh, prev);  // longer sections first
        prev = oh;
        rows += oh;
        // Only the first and last carry the real pads.
        EXPECT_EQ(field(convs[i], CONV_PAD_H_T), i == 0 ? 1u : 0u);
        // Inner sections take their border rows from real input instead of padding: output rows 71
        // .. 140 read input rows 70 .. 141, so both of their pads must be 0.
        EXPECT_EQ(field(convs[i], CONV_PAD_H_B), i + 1 == convs.size() ? 1u : 0u);
    }
    // Together with the two checks below this fixes the middle section as well: 211 - 71 - 70 =
    // 70.
    EXPECT_EQ(rows, 211u);
    EXPECT_EQ(field(convs.front(), CONV_OUTPUT_H), 71u);
    EXPECT_EQ(field(convs.back(), CONV_OUTPUT_H), 70u);
    // Every seventh element is compared, about 25441 of 178084, because each one costs the
    // reference 320 * 9 = 2880 products. Seven does not divide the width of 211, so the samples
    // drift across all columns.
    expect_reference(c, o, d, r, 7);
}

// ---- requests that issue nothing ---------------------------------------------------------

outcome post_issuing_nothing(const void *rec, uint32_t size, uint32_t id, bool checks) {
    // Posts a request that is expected to leave no commands. The checks flag selects whether the
    // assertion switch is on, and the last address passed on must stay equal to the output address
    // in untouched_record.
    outcome r;
    static_cast<qk_test::posted &>(r) =
        qk_test::post_issuing_nothing(rec, size, id, checks, G + 0x30000);
    return r;
}

// A record whose tensors are never written. The addresses are far too close together for the large
// geometries, 64 KiB apart against an input of 15241216 bytes, which works only because nothing is
// moved.
qk_api_conv_quant_sym_t untouched_record(const conv_geom &c) {
    return make_record(c, quant_opts(), {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256});
}

// The dilated kernel spans (5 - 1) * 15 + 1 = 61 rows and columns, the whole input, so the output
// is 1 x 1 and cutting rows or columns cannot shrink the input. Spread over 64 lanes that input is
// 64 * 61 * 61 = 238144 bytes per lane, more than 14 banks of 0x4000.
const conv_geom kDilated = {1, 4096, 61, 61, 4, 1, 5, 5, 1, 1, 15, 15, 0, 0, 0, 0};
// One output channel needs 4096 * 11 * 11 = 495616 bytes of weights, while 12 banks of 0x4000 hold
// 196608. At 64 channels each lane already holds a single one, so fewer channels would not lower
// the need per lane.
const conv_geom kHeavyWeights = {1, 4096, 11, 11, 4, 1, 11, 11, 1, 1, 1, 1, 0, 0, 0, 0};

TEST_F(ConvQuantRequest, RequestsThatIssueNothing) {
    struct quant_case {
        const char *name;
        conv_geom c;
        bool checks;
        const char *plan;  // a line of the printed plan
    };
    // Batch 0 gets through with the checks on. The other two run with them off, because with them
    // on the same geometries end in the fatal path tested in PlansThatDoNotFitFailValid.
    const quant_case cases[] = {
        {"batch 0", {0, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true,
         "[DBG] nsecs=0  nslice=0\n"},
        // The last counts tried: one output element per slice.
        {"no slice fits, switch off", kDilated, false, "[DBG] owsecs=1  owslice=1\n"},
        // The search ends at 64 channels.
        {"weights of 64 channels above 12 banks, switch off", kHeavyWeights, false,
         "[DBG] ocsecs=1  ocslice=4\n"},
    };
    for (const quant_case &k : cases) {
        SCOPED_TRACE(k.name);
        const qk_api_conv_quant_sym_t rec = untouched_record(k.c);
        const outcome r = post_issuing_nothing(&rec, sizeof(rec), QK_API_ID_CONV_QUANT_SYM,
                                               k.checks);
        EXPECT_NE(r.text.find(k.plan), std::string::npos) << r.text;
        // This is the last line of the plan, so finding it shows that the plan was printed to the
        // end even though nothing followed.
        EXPECT_NE(r.text.find("[DBG] out pong local addr"), std::string::npos) << r.text;
    }
}

TEST_F(ConvQuantRequest, WithTheModelOffTheRequestOnlyRecords) {
    quant_opts o;
    o.bias = o.relu = true;
    // An unsigned output is required here because relu is on.
    o.odt = QK_DTYPE_UINT8;
    o.limit = 50;
    const quant_data d = make_data(kSmall, o, 33);
    const outcome on = run_case(kSmall, o, d);
    // Establishes that the case really computes something before its commands serve as the
    // yardstick for the second run.
    expect_reference(kSmall, o, d, on);
    outcome off;
    {
        // The guard restores the switches when this block ends, before the comparisons and the
        // teardown.
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        off = run_case(kSmall, o, d);
    }
    EXPECT_EQ(off.ret, 0);
    EXPECT_EQ(off.bd, on.bd);
    EXPECT_EQ(off.gdma, on.gdma);
    // The commands match those of the first run, yet the output still holds the guard pattern:
    // they were recorded but not carried out.
    EXPECT_EQ(off.raw, std::vector<uint8_t>(off.raw.size(), 0xa5));
}

// ---- direct calls ------------------------------------------------------------------------

struct direct_args {
    uint64_t x, w, b, y;
    dim4 shape;
    int32_t groups, oc;
    dim2 kernel, stride, dilation;
    padding_t pad;
};

// Runs inside the firmware, looked up by its registered name. The constants in the call are bias
// on, no relu, no limit, shift 1, int8 data with an int16 bias, and the bias taken as lane-major;
// the options the tests give to the reference have to match them.
void direct_kernel(const void *raw) {
    direct_args a;
    // Copied out rather than cast, since nothing here guarantees that the payload is aligned for
    // the struct.
    memcpy(&a, raw, sizeof(a));
    tpu_initialize();
    nodechip_conv_quant_sym_parallel(a.x, a.w, a.b, a.y, &a.shape, a.groups, a.oc, &a.kernel,
                                     &a.stride, &a.dilation, &a.pad, true, false, 0, 1, DT_INT8,
                                     DT_INT8, DT_INT16, DT_INT8, true, 0);
    // Waits for the issued commands, so the output is complete when the request returns.
    tpu_poll();
}

direct_args args_of(const conv_geom &c, const places &p) {
    return direct_args{p.x, p.w, p.b, p.y, {c.n, c.ic, c.ih, c.iw}, c.groups, c.oc,
                       {c.kh, c.kw}, {c.sh, c.sw}, {c.dh, c.dw}, {c.pt, c.pb, c.pl, c.pr}};
}

// Lane l holds the K = ceil(count / 64) values of channels l, l + 64, ...
std::vector<int64_t> lane_major(const std::vector<int64_t> &b, size_t count) {
    // For 100 channels K = 2 and the array has 128 entries. Channel 70 goes to lane 6, slot 1,
    // index 6 * 2 + 1 = 13; lanes 36 .. 63 have no second channel and keep a zero there.
    const size_t K = (count + 63) / 64;
    std::vector<int64_t> out(64 * K, 0);
    for (size_t o = 0; o < count; o++) out[(o % 64) * K + o / 64] = b[o];
    return out;
}

class ConvQuantDirect : public ConvQuantRequest {
protected:
    // Registered once for the suite, before any test posts the kernel by name.
    static void SetUpTestSuite() { tpu_register_kernel_func("conv_quant_direct", direct_kernel); }

    // Runs the direct call; the bias in global memory is given.
    outcome run_direct(const conv_geom &c, const quant_data &d, const std::vector<int64_t> &bg,
                       bool checks) {
        // These options must agree with the constants in direct_kernel; here they decide only the
        // layout and the encoding.
        quant_opts o;
        o.bias = true;
        o.rshift = 1;
        const std::vector<int64_t> wg = qk_test::weights_int8(c, d.w);
        const places p = place(c, o, wg.size());
        put_bytes(p.x, qk_test::encode_int(d.x, o.idt));
        put_bytes(p.w, qk_test::encode_int(wg, o.wdt));
        put_bytes(p.b, qk_test::encode_int(bg, o.bdt));
        put_bytes(p.y, std::vector<uint8_t>(p.ybytes, 0xa5));
        const std::vector<uint8_t> payload =
            qk_test::zelk_payload("conv_quant_direct", args_of(c, p));
        // The switch is off only around the post and is turned on again at once, so a later step
        // cannot run without assertions by accident.
        if (!checks) forbid_atomic_cmodel_assert();
        outcome r = post(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
        allow_atomic_cmodel_assert();
        r.raw = get_bytes(p.y, p.ybytes);
        r.y = qk_test::decode_int(r.raw, o.odt);
        return r;
    }
};

// With 100 channels the first 36 lanes hold two bias values each, so a wrong stride within a lane
// would show.
TEST_F(ConvQuantDirect, LaneMajorBiasEqualsTheReference) {
    const conv_geom c = {1, 3, 5, 5, 100, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    quant_opts o;
    o.bias = true;
    o.rshift = 1;
    const quant_data d = make_data(c, o, 90);
    const outcome r = run_direct(c, d, lane_major(d.b, 100), true);
    EXPECT_EQ(r.ret, 0);
    expect_reference(c, o, d, r);
}

TEST_F(ConvQuantDirect, LaneMajorBiasOfTwoGroupsWithTheSwitchOffReadsTheSameBias) {
    // Every group reads its section's bias at oc_start / 64 = 0: both groups
    // add the values of channels 0 .. 2.
    const conv_geom c = {1, 4, 5, 5, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    quant_opts o;
    o.bias = true;
    o.rshift = 1;
    const quant_data d = make_data(c, o, 91);
    // Three values give K = 1, so the bias of channels 0 .. 2 sits at indices 0 .. 2. The checks
    // are off because with them on the call insists on a single group.
    const outcome r = run_direct(c, d, lane_major(d.b, 3), false);
    EXPECT_EQ(r.ret, 0);
    quant_data seen = d;
    // The reference gets what the hardware adds: the bias of channels 0, 1, 2, 0, 1, 2.
    for (int oc = 0; oc < 6; oc++) seen.b[oc] = d.b[oc % 3];
    expect_reference(c, o, seen, r);
}

// ---- fatal paths -------------------------------------------------------------------------

void post_and_die(const conv_geom &c, const quant_opts &o, uint32_t size) {
    qk_host_open(0, kMem);
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    const qk_api_conv_quant_sym_t rec = make_record(c, o, p);
    qk_host_request(0, QK_API_ID_CONV_QUANT_SYM, &rec, size);
}

TEST(ConvQuantRequestDeathTest, ShortRecordIsRefused) {
    // The record has 128 bytes, so 124 fails the size assertion. The name line comes first in the
    // expected text: the request is announced before its size is checked.
    EXPECT_EXIT(QK_DEATH(post_and_die(kSmall, quant_opts(), 124)), testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_CONV_QUANT_SYM: qk_api_conv_quant_sym\n[ERR] "
                                   "firmware_core/include/nodechip_conv_quant_parallel:" +
                                   std::to_string(QK_API_CONV_QUANT_SYM_SIZE_LINE) +
                                   ": qk_api_conv_quant_sym: Assertion \"size == "
                                   "sizeof(qk_api_conv_quant_sym_t)\" failed.\n"));
}

TEST(ConvQuantRequestDeathTest, UnknownTypeCodeIsRefused) {
    quant_opts o;
    // A code that the type conversion has no case for, so it ends in an assertion on the constant
    // 0.
    o.bdt = (qk_data_type_t)11;
    EXPECT_EXIT(QK_DEATH(post_and_die(kSmall, o, 128)), testing::ExitedWithCode(233),
                request_line_re("kernel/include/tpu_utils", "[0-9]+", "tpu_type_convert", "0"));
}

TEST(ConvQuantRequestDeathTest, TypesTheInstructionDoesNotTakeAreRefused) {
    quant_opts o;
    // The default int8 output is signed, which sets the low bit that the instruction's assertion
    // tests. The refusal comes from the instruction itself, not from a check of the record.
    o.relu = true;  // a signed output with relu
    EXPECT_EXIT(QK_DEATH(post_and_die(kSmall, o, 128)), testing::ExitedWithCode(233),
                request_line_re("qet9k/firmware_base/src/kernel/zelk", "[0-9]+",
                           "tpu_bdc_int8_sym_quant_conv2d", "!((output_dtype) & 0x1)"));
}

// The counterpart of RequestsThatIssueNothing: the geometries that end quietly with the checks off
// must die on the plan's assertion when they are on.
TEST(ConvQuantRequestDeathTest, PlansThatDoNotFitFailValid) {
    for (const conv_geom &c : {kDilated, kHeavyWeights}) {
        SCOPED_TRACE(c.kh);
        EXPECT_EXIT(QK_DEATH(post_and_die(c, quant_opts(), 128)), testing::ExitedWithCode(233),
                    qk_test::re_escape("QK_API_ID_CONV_QUANT_SYM: qk_api_conv_quant_sym\n") +
                        request_line_re(kLayerPath, "308", "split_conv_quant", "valid"));
    }
}

TEST(ConvQuantRequestDeathTest, LaneMajorBiasNeedsOneGroup) {
    // Registration and payload are prepared ahead of the death statement, so the child process
    // finds both in place.
    tpu_register_kernel_func("conv_quant_direct", direct_kernel);
    const conv_geom c = {1, 4, 5, 5, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_quant_direct", args_of(c, p));
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
                }),
                testing::ExitedWithCode(233),
                request_line_re(kLayerPath, "589", "nodechip_conv_quant_sym_parallel", "groups == 1"));
}

// A refusal of the geometry ends the request before any command: the
// recorder is attached and the death output lists what was issued.
void post_recorded_and_die(const conv_geom &c, bool checks) {
    qk_host_open(0, kMem);
    // Static because the exit handler captures nothing and can reach only static storage. The
    // object is allocated and never deleted, so it is still alive when the handler runs.
    static qk_test::Recording *rec = nullptr;
    allow_store_cmd();
    rec = new qk_test::Recording(false, true);
    // Prints the number of recorded command words while the process exits, after the refusal. The
    // parent can only see the child's output, so this line is how the count reaches it.
    atexit([] {
        printf("[TEST] commands %zu\n", rec->bd_words.size() + rec->gdma_words.size());
        fflush(stdout);
    });
    if (!checks) forbid_atomic_cmodel_assert();
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    const qk_api_conv_quant_sym_t r = make_record(c, quant_opts(), p);
    qk_host_request(0, QK_API_ID_CONV_QUANT_SYM, &r, sizeof(r));
}

TEST(ConvQuantRequestDeathTest, GeometryIsRefusedBeforeAnyCommand) {
    struct quant_case {
        const char *name;
        conv_geom c;
        const char *expr;
    };
    // Each case breaks one condition and keeps the rest valid; for instance 6 channels in 4 groups
    // leave a remainder of 2.
    const quant_case cases[] = {
        {"stride 0", {1, 3, 8, 8, 4, 1, 3, 3, 0, 1, 1, 1, 1, 1, 1, 1}, "stride_h > 0"},
        {"groups 0", {1, 3, 8, 8, 4, 0, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, "groups >= 1"},
        {"ic 6, groups 4", {1, 6, 8, 8, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, "input_c % groups == 0"},
        {"negative pad", {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, -1, 1, 1, 1},
         "pad_top >= 0 && pad_bottom >= 0 && pad_left >= 0 && pad_right >= 0"},
    };
    for (const quant_case &k : cases) {
        SCOPED_TRACE(k.name);
        // Both settings must give the same exit: these refusals do not depend on the assertion
        // switch, unlike the plan checks, and they end with code 255 instead of 233.
        for (bool checks : {true, false}) {
            EXPECT_EXIT(QK_DEATH(post_recorded_and_die(k.c, checks)), testing::ExitedWithCode(255),
                        qk_test::assert_re(kLayerPath, "nodechip_conv_quant_sym_parallel",
                                           "[0-9]+", k.expr, "none.")
                                .substr(1) +
                            ".*\\[TEST\\] commands 0\n");
        }
    }
}

TEST(ConvQuantRequestDeathTest, StrideAbove15ReachesTheEncoder) {
    // Stride 16 satisfies the layer's condition of being above 0, and the height gives (42 - 3) /
    // 16 + 1 = 3 rows, so the request gets as far as building a command and is refused there. The
    // table case with stride 15 passes.
    const conv_geom c = {1, 3, 40, 8, 4, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EXIT(QK_DEATH(post_and_die(c, quant_opts(), 128)), testing::ExitedWithCode(255),
                "ASSERT ");
}

// The symmetric call with the fold selection: plain or folded weights.
struct fold_args {
    direct_args d;
    int32_t use_3ic;
};

// Differs from direct_kernel in a limit of 100, a shift of 2 and an ordinary bias order. The
// options in the fold test repeat these values and have to change with them.
void fold_kernel(const void *raw) {
    fold_args a;
    memcpy(&a, raw, sizeof(a));
    tpu_initialize();
    nodechip_conv_quant_sym_parallel(a.d.x, a.d.w, a.d.b, a.d.y, &a.d.shape, a.d.groups, a.d.oc,
                                     &a.d.kernel, &a.d.stride, &a.d.dilation, &a.d.pad, true,
                                     false, 100, 2, DT_INT8, DT_INT8, DT_INT16, DT_INT8, false,
                                     a.use_3ic);
    tpu_poll();
}

// Weights of the fold of both dimensions: channel c * kh * kw + j holds tap
// (j / kw, j % kw) of channel c, under a 1 x 1 kernel.
std::vector<int64_t> folded_both(const conv_geom &c, const std::vector<int64_t> &w) {
    // The flat order of the weights does not change, only how it is divided into dimensions. Under
    // a 3 x 3 kernel tap (1, 2) of channel 2 becomes channel 2 * 9 + 1 * 3 + 2 = 23 of 27.
    conv_geom f = c;
    f.ic = c.ic * c.kh * c.kw;
    f.kh = f.kw = 1;
    return qk_test::weights_int8(f, w);  // (oc, ic_g, kh, kw) is (oc, ic_g * kh * kw, 1, 1)
}

TEST_F(ConvQuantRequest, FoldOfBothDimensionsEqualsTheOrdinaryPath) {
    tpu_register_kernel_func("conv_quant_fold", fold_kernel);
    const conv_geom c = {2, 3, 9, 8, 70, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    quant_opts o;
    o.bias = true;
    o.limit = 100;
    o.rshift = 2;
    // Wide ranges bring the clamps into play: 27 products of up to 2400 can sum to 64800, or 16200
    // after the shift, far above the limit of 100.
    const quant_data d = make_data(c, o, 150, -60, 60, -40, 40);
    // Sized for the plain weights, 70 * 9 * 64 = 40320 bytes, the larger of the two forms: the
    // folded ones fit 27 channels into one block of 64 with a single tap. Both passes can thus
    // share one set of addresses.
    const places p = place(c, o, (size_t)c.oc * 9 * 64);
    std::vector<std::vector<uint8_t>> outs;
    for (int use : {0, 3}) {
        const std::vector<int64_t> wg =
            use ? folded_both(c, d.w) : qk_test::weights_int8(c, d.w);
        put_bytes(p.x, qk_test::encode_int(d.x, o.idt));
        put_bytes(p.w, qk_test::encode_int(wg, o.wdt));
        put_bytes(p.b, qk_test::encode_int(d.b, o.bdt));
        // Refilled in each pass, so the second cannot succeed on bytes the first one stored.
        put_bytes(p.y, std::vector<uint8_t>(p.ybytes, 0xa5));
        const fold_args a = {args_of(c, p), use};
        const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_quant_fold", a);
        outcome r = post(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
        EXPECT_EQ(r.ret, 0);
        r.raw = get_bytes(p.y, p.ybytes);
        r.y = qk_test::decode_int(r.raw, o.odt);
        expect_reference(c, o, d, r);
        const std::vector<std::vector<uint32_t>> convs = convs_of(r);
        ASSERT_EQ(convs.size(), 2u);
        // Shows that the fold really took place: 3 channels times 9 taps appear as 27 input
        // channels, while the plain pass keeps 3.
        EXPECT_EQ(field(convs[0], CONV_INPUT_C), use ? 27u : 3u);
        outs.push_back(r.raw);
    }
    EXPECT_EQ(outs[0], outs[1]);
}

TEST(ConvQuantRequestDeathTest, FoldBitsZeroAreRefused) {
    tpu_register_kernel_func("conv_quant_fold", fold_kernel);
    const conv_geom c = {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const places p = {G + 0x1000, G + 0x10000, G + 0x20000, G + 0x30000, 256};
    // The value 8 is not zero, so the fold splitter is entered, but it shares no bit with the
    // value 3 that selects both dimensions, and the splitter reports it as invalid.
    const fold_args a = {args_of(c, p), 8};
    const std::vector<uint8_t> payload = qk_test::zelk_payload("conv_quant_fold", a);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] param [use_3ic_optimize] with invalid value = 8 \n") +
                    request_line_re(kLayerPath, "1367", "split_conv_quant_for3ic", "0"));
}

}  // namespace

}  // namespace host_conv_quant_request_test
