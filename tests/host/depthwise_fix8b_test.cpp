// The int8 depthwise convolutions end to end: id 19 posted through the
// host runtime and routed to the symmetric layer; the symmetric layer's
// image modes and the asymmetric layer run inside a kernel registered by
// name. Outputs are compared with plain 64-bit window sums, the rounding
// shift, saturation and the per-channel requantisation.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "host/local_layer/local_conv_ref.h"
#include "host/runner_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_depthwise_fix8b.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "tpu_kernel.h"

namespace host_depthwise_fix8b_test {

namespace {

using qk_local_test::requant_records;
using qk_local_test::sat;
using qk_local_test::shift_round;
using qk_test::get_bytes;
using qk_test::lines;
using qk_test::put_bytes;

// The size matters: the two-section pad test alone writes 65600 x 8 x 16 outputs of 4 bytes,
// 33,587,200 bytes, so half of this memory would not hold it.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr const char *kLayerPath = "firmware_core/src/global_layer/qet9k/nodechip_depthwise_fix8b";

// One depthwise case: geometry and every option of both layers.
struct dw_case {
    // Brace lists in the tests fill these fourteen by position and leave the options below at
    // their defaults. Pads come before dilations here, the order the request record also uses.
    int n, c, h, w, kh, kw, sh, sw, pt, pb, pl, pr, dh, dw;
    // Mode 0 passes weights and bias as separate tensors, mode 1 moves the bias into the weight
    // image, and mode 2 also puts the requantisation records there. A limit counts only together
    // with relu, and 0 means no limit.
    int bias = 1, relu = 0, limit = 0, rshift = 0, mode = 0;
    data_type_t idt = DT_INT8, wdt = DT_INT8, bdt = DT_INT32, odt = DT_INT8;
    round_mode_t rm = RM_HALF_UP;
    data_type_t kdt = DT_INT8;  // zero-point type
    // Asymmetric form.
    int asym = 0, kzp_const = 1, pad_const = 1, kzp_val = 0, pad_val = 0, outu = 0;

    // Padded height less the dilated kernel, over the stride. For dilated(): 10 + 1 + 2 - 2 * 2 -
    // 1 = 8, and 8 / 2 + 1 = 5 rows, the hslice its plan prints.
    int oh() const { return (h + pt + pb - dh * (kh - 1) - 1) / sh + 1; }
    int ow() const { return (w + pl + pr - dw * (kw - 1) - 1) / sw + 1; }
    // Groups of 64 channels, rounded up: 65 channels give 2, and 0 channels give 0.
    int X() const { return (c + 63) / 64; }
    int kk() const { return kh * kw; }
    // The cast comes first so that the whole product is computed in size_t and not in int.
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
    // The element type the output has in memory, which sets its byte count and how it is decoded.
    // The symmetric form returns odt even in mode 2, where the reference picks the type from relu,
    // so a mode 2 case must set relu and odt together. The asymmetric form stores 32-bit sums
    // unless it requantises.
    data_type_t stored() const {
        if (!asym) return odt;
        if (mode == 2) return outu ? DT_UINT8 : DT_INT8;
        return DT_INT32;
    }
};

// Values are held in 64 bits whatever the tensor's type, so the reference sums do not wrap. x runs
// in n, c, h, w order, w holds the kernels channel after channel, and the other three hold one
// value per channel.
struct dw_data {
    std::vector<int64_t> x, w, b, zp, pad;
};

int dt_size(data_type_t t) { return tpu_data_type_size(t); }
bool dt_signed(data_type_t t) { return tpu_is_data_type_signed(t); }

// Writes the low bytes of each value, least significant first. A negative value comes out in two's
// complement: -2 as an 8-bit type is 0xfe, and as a 16-bit type 0xfe 0xff.
std::vector<uint8_t> encode(const std::vector<int64_t> &v, data_type_t t) {
    std::vector<uint8_t> b(v.size() * dt_size(t));
    for (size_t i = 0; i < v.size(); i++)
        for (int k = 0; k < dt_size(t); k++) b[i * dt_size(t) + k] = (uint8_t)((uint64_t)v[i] >> (8 * k));
    return b;
}

// The inverse of encode. Bytes that do not fill a whole element at the end are dropped by the
// division.
std::vector<int64_t> decode(const std::vector<uint8_t> &b, data_type_t t) {
    const int es = dt_size(t);
    std::vector<int64_t> v(b.size() / es);
    for (size_t i = 0; i < v.size(); i++) {
        uint64_t u = 0;
        for (int k = 0; k < es; k++) u |= (uint64_t)b[i * es + k] << (8 * k);
        // Sign extension: the int8 byte 0x80 has bit 7 set, so the bits from 8 up are filled and
        // the value becomes -128. The es < 8 test keeps the shift below 64, where it would be
        // undefined. The & binds tighter than the &&, so the last term is the sign bit alone.
        if (dt_signed(t) && es < 8 && (u >> (8 * es - 1)) & 1) u |= ~0ull << (8 * es);
        v[i] = (int64_t)u;
    }
    return v;
}

// The tensors use different seeds, so changing one option leaves the draws of the others as they
// were. The bounds are small: a full 3 x 3 window reaches at most 9 * 60 * 9 + 500 = 5360, far
// inside 32 bits yet well past an 8-bit output, so shift and saturation have work to do.
dw_data make_data(const dw_case &k, uint32_t seed) {
    dw_data d;
    d.x = qk_local_test::ints((size_t)k.n * k.c * k.h * k.w, seed, dt_signed(k.idt) ? -60 : 0, 60);
    d.w = qk_local_test::ints((size_t)k.c * k.kk(), seed + 1, dt_signed(k.wdt) ? -9 : 0, 9);
    d.b = qk_local_test::ints((size_t)k.c, seed + 2, dt_signed(k.bdt) ? -500 : 0, 500);
    // A case without bias gets zeros and not an empty vector, because the reference adds d.b[ch]
    // in every case and run_case still writes the tensor.
    if (!k.bias) std::fill(d.b.begin(), d.b.end(), 0);
    d.zp.assign(k.c, k.kzp_val);
    // The symmetric form pads with zero, so pad_val is ignored there. The reference takes both
    // forms through the same window sums with these two vectors.
    d.pad.assign(k.c, k.asym ? k.pad_val : 0);
    // Per-channel values replace the constants just assigned. The pad range spans the whole of
    // int8, since a pad value stands in for an input element.
    if (!k.kzp_const) d.zp = qk_local_test::ints(k.c, seed + 3, -5, 5);
    if (!k.pad_const) d.pad = qk_local_test::ints(k.c, seed + 4, -128, 127);
    return d;
}

// The plain reference: window sums plus the bias, then the shift, relu,
// saturation and limit, or the requantisation.
std::vector<int64_t> reference(const dw_case &k, const dw_data &d, const requant_records &rq) {
    // This list is positional and differs from dw_case: the channel count is repeated after the
    // image size, and the dilations come before the pads.
    const qk_local_test::conv_shape q = {k.n, k.c, k.h, k.w, k.c, k.c, k.kh, k.kw,
                                         k.sh, k.sw, k.dh, k.dw, k.pt, k.pb, k.pl, k.pr};
    std::vector<int64_t> y = qk_local_test::window_sums(q, d.x, d.w, d.zp, d.pad);
    const size_t map = (size_t)k.oh() * k.ow();
    for (size_t i = 0; i < y.size(); i++) {
        // Outputs lie in n, c, h, w order, so i / map numbers the planes and the remainder by c
        // gives the channel. With 3 channels and n = 2, plane 4 is channel 1 of the second image.
        const int ch = (int)(i / map % k.c);
        int64_t v = y[i] + d.b[ch];
        if (k.mode == 2) {
            // The two forms choose the unsigned result by different options: outu for the
            // asymmetric layer, relu for the symmetric one.
            const bool u = k.asym ? k.outu : k.relu;
            // The sum is first saturated to 32 bits, as an accumulator of that width would hold
            // it, then goes through the channel's own record. rshift and limit play no part in
            // this mode.
            v = rq.apply(sat(v, DT_INT32), ch, u ? DT_UINT8 : DT_INT8, k.rm);
        } else if (k.asym) {
            v = sat(v, DT_INT32);
        } else {
            // The shift rounds before relu and saturation see the value. With rshift 3 a sum of 20
            // is 2.5, which gives 3 under half up and 2 under half to even.
            v = shift_round(v, k.rshift, k.rm);
            if (k.relu) v = std::max<int64_t>(v, 0);
            v = sat(v, k.odt);
            // Applied last, to a value already in the output type's range: 300 into uint8 becomes
            // 255 and then 20 with a limit of 20.
            if (k.relu && k.limit > 0) v = std::min<int64_t>(v, k.limit);
        }
        y[i] = v;
    }
    return y;
}

// The lane-block image of modes 1 and 2.
std::vector<uint8_t> image(const dw_case &k, const dw_data &d, const requant_records &rq) {
    // One block of B bytes per lane in use, X channel groups in each block. Fewer than 64 channels
    // use fewer lanes, so the image shrinks with them.
    const int X = k.X(), L = std::min(k.c, 64), b = k.bias ? 1 : 0;
    // Words ahead of the weights. In mode 2 the records start every 16 words but the last takes
    // just 3, so they need (X - 1) * 16 + 3 words, and a bias adds X more. For 65 channels with
    // bias that is 16 + 3 + 2 = 21, which is 2 * 17 - 13.
    const int P = k.mode == 2 ? X * (16 + b) - 13 : (k.bias ? X : 0);
    // Bytes in one lane block. With 65 channels and a 3 x 3 kernel in mode 2 it is 2 * 9 + 4 * 21
    // = 102.
    const size_t B = (size_t)X * k.kk() + 4 * P;
    // Zero filling matters where a lane has no channel in the last group: with 65 channels only
    // lane 0 has a second one, and the other 63 keep zeros in that place.
    std::vector<uint8_t> img((size_t)L * B, 0);
    auto word = [&](size_t at, int64_t v) {
        const uint32_t u = (uint32_t)v;
        memcpy(&img[at], &u, 4);
    };
    for (int l = 0; l < L; l++) {
        const size_t base = l * B;
        // In mode 2 the bias words follow directly after the third word of the last record: for
        // two groups 4 * (16 + 3) = byte 76 of the block. In mode 1 they open the block.
        const size_t bias_at = k.mode == 2 ? base + 4 * ((X - 1) * 16 + 3) : base;
        const size_t w_at = base + 4 * P;
        for (int g = 0; g < X; g++) {
            // Channels are dealt out across the lanes first, so channel 64 is the second group of
            // lane 0.
            const int ch = g * 64 + l;
            if (ch >= k.c) continue;
            if (k.mode == 2) {
                word(base + 64 * g, rq.m[ch]);
                word(base + 64 * g + 4, rq.sh[ch]);
                word(base + 64 * g + 8, rq.off[ch]);
            }
            if (k.bias) word(bias_at + 4 * g, d.b[ch]);
            // The kernels of a lane follow each other without gaps, kk() bytes apart, each byte
            // being the low byte of the weight.
            for (int t = 0; t < k.kk(); t++)
                img[w_at + (size_t)g * k.kk() + t] = (uint8_t)d.w[(size_t)ch * k.kk() + t];
        }
    }
    return img;
}

// Rounds up to a multiple of 4096: 4097 becomes 8192, while 4096 stays.
uint64_t round_up(uint64_t v) { return (v + 4095) / 4096 * 4096; }

struct places {
    uint64_t x, w, b, zp, pad, y;
    size_t ybytes;
};

// Tensors follow one another, each starting at the next 4 KiB boundary after the room reserved for
// the one before. Input and zero points are given one byte an element, the bias four and the pad
// values two, so a case with wider types would need this changed. The weight size is passed in
// because the image of modes 1 and 2 is larger than the plain weights.
places place(const dw_case &k, size_t wbytes) {
    places p;
    p.x = G + 0x1000;
    p.w = round_up(p.x + (size_t)k.n * k.c * k.h * k.w);
    p.b = round_up(p.w + wbytes);
    p.zp = round_up(p.b + (size_t)k.c * 4);
    p.pad = round_up(p.zp + (size_t)k.c);
    p.y = round_up(p.pad + (size_t)k.c * 2);
    p.ybytes = k.out_count() * dt_size(k.stored());
    return p;
}

// The argument record of the named kernel.
struct dw_args {
    // The record travels as raw bytes inside the request payload and is restored with memcpy, so
    // both members must stay plain data with no pointers or containers.
    places p;
    dw_case k;
};

// Runs on the firmware side. The payload is copied out first, so its alignment does not matter.
// tpu_initialize must come before the layer issues commands, and tpu_poll after it waits for them,
// so the output is complete when the kernel returns.
void direct_kernel(const void *raw) {
    dw_args a;
    memcpy(&a, raw, sizeof(a));
    const dw_case &k = a.k;
    tpu_initialize();
    if (k.asym) {
        const dim4 shape = {k.n, k.c, k.h, k.w};
        const dim2 kernel = {k.kh, k.kw}, stride = {k.sh, k.sw}, dilation = {k.dh, k.dw};
        const padding_t pad = {k.pt, k.pb, k.pl, k.pr};
        nodechip_depthwise_quant_asym_parallel(
            a.p.x, a.p.w, a.p.b, a.p.zp, a.p.pad, a.p.y, &shape, &kernel, &stride, &dilation, &pad,
            k.bias, k.kzp_const, k.pad_const, k.kzp_val, k.pad_val, k.idt, k.wdt, k.bdt, k.kdt,
            k.rm, k.mode, k.outu);
    } else {
        nodechip_depthwise_fix8b_normal(
            a.p.x, a.p.w, a.p.b, a.p.y, k.n, k.c, k.h, k.w, k.kh, k.kw, k.sh, k.sw, k.pt, k.pb,
            k.pl, k.pr, k.dh, k.dw, k.bias, k.relu, k.limit, k.rshift, k.mode,
            dt_signed(k.idt), dt_signed(k.wdt), dt_signed(k.bdt), k.odt, k.rm);
    }
    tpu_poll();
}

// The posted part carries the return code, the printed text and the recorded commands. y is the
// decoded output, while raw also keeps guard bytes for cases that write less than 256 bytes.
struct outcome : qk_test::posted {
    std::vector<int64_t> y;
    std::vector<uint8_t> raw;
};

// Writes the case's tensors (the output with a guard pattern), posts it as
// id 19 (record) or through the named kernel, and reads the output back.
outcome run_case(const dw_case &k, const dw_data &d, const requant_records &rq, bool record,
                 bool checks = true, bool capture = true) {
    // From here on wbytes is whatever the weight address must point to: bare weights in mode 0,
    // otherwise the image with bias or records folded in.
    std::vector<uint8_t> wbytes = k.mode == 0 ? encode(d.w, k.wdt) : image(k, d, rq);
    const places p = place(k, wbytes.size());
    put_bytes(p.x, encode(d.x, k.idt));
    put_bytes(p.w, wbytes);
    put_bytes(p.b, encode(d.b, k.bdt));
    put_bytes(p.zp, encode(d.zp, k.kdt));
    // Pad values go out as 16 bits, so that both -128 and the 200 of the unsigned case can be
    // represented.
    put_bytes(p.pad, encode(d.pad, DT_INT16));
    // At least 256 guard bytes are written even when the case has no output, which gives the tests
    // of skipped work something to compare.
    put_bytes(p.y, std::vector<uint8_t>(std::max<size_t>(p.ybytes, 256), 0xa5));
    // The switch has to be off before the request runs. It is turned on again right after, so it
    // does not leak into the next case of the same test.
    if (!checks) forbid_atomic_cmodel_assert();
    outcome r;
    if (record) {
        qk_api_depthwise_fix8b_normal_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.input_global_addr = p.x;
        rec.weight_global_addr = p.w;
        rec.bias_global_addr = p.b;
        rec.output_global_addr = p.y;
        // Copied as one block over the record's fields from input_n on, so the order here must
        // match the record's declaration exactly.
        const int32_t f[18] = {k.n,  k.c,  k.h,  k.w,  k.kh, k.kw, k.sh, k.sw, k.pt,
                               k.pb, k.pl, k.pr, k.dh, k.dw, k.bias, k.relu, k.limit, k.rshift};
        memcpy(&rec.input_n, f, sizeof(f));
        rec.input_sign = dt_signed(k.idt);
        rec.weight_sign = dt_signed(k.wdt);
        rec.bias_sign = dt_signed(k.bdt);
        // Anything other than the three named types is posted as uint16, so a case with another
        // odt would be sent under the wrong type.
        rec.output_dtype = k.odt == DT_INT8    ? QK_DTYPE_INT8
                           : k.odt == DT_UINT8 ? QK_DTYPE_UINT8
                           : k.odt == DT_INT16 ? QK_DTYPE_INT16
                                               : QK_DTYPE_UINT16;
        rec.round_mode = k.rm == RM_HALF_UP ? QK_RM_HALF_UP : QK_RM_HALF_TO_EVEN;
        // Assigns the base part of the outcome and leaves y and raw to be filled after the
        // request.
        static_cast<qk_test::posted &>(r) =
            qk_test::post_recorded(&rec, sizeof(rec), QK_API_ID_DEPTHWISE_FIX8B_NORMAL);
    } else {
        const std::vector<uint8_t> payload = qk_test::zelk_payload("depthwise_direct", dw_args{p, k});
        // Without capture just the return code is set, and the text and command lists stay empty.
        // The death tests run this way, since they judge the exit code and the printed lines.
        if (capture)
            static_cast<qk_test::posted &>(r) =
                qk_test::post_recorded(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
        else
            r.ret = qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
    }
    allow_atomic_cmodel_assert();
    r.raw = get_bytes(p.y, std::max<size_t>(p.ybytes, 256));
    // Decodes the bytes that belong to the output, while raw keeps the longer read for guard
    // checks.
    r.y = decode(std::vector<uint8_t>(r.raw.begin(), r.raw.begin() + p.ybytes), k.stored());
    return r;
}

// Reports the first five mismatches one by one and the total at the end, so a wholly wrong output
// does not flood the log. The size check leaves this function early, before the loop could index
// past the shorter vector.
void expect_reference(const dw_case &k, const dw_data &d, const requant_records &rq,
                      const outcome &r) {
    EXPECT_EQ(r.ret, 0);
    const std::vector<int64_t> want = reference(k, d, rq);
    ASSERT_EQ(r.y.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++) {
        if (r.y[i] == want[i]) continue;
        if (++bad <= 5) ADD_FAILURE() << "at " << i << ": " << r.y[i] << " != " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

// The named kernel is registered once for the suite, while device 0 is opened and closed around
// each test. TearDown turns the switch on again first, so a test that stopped early cannot leave
// it off.
class DepthwiseFix8b : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("depthwise_direct", direct_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

const char *const kName = "QK_API_ID_DEPTHWISE_FIX8B_NORMAL: qk_api_depthwise_fix8b_normal";

// The geometry many tests start from. 65 channels need a second group holding one channel, and the
// four pads are not symmetric, so the output is 5 x 4 from a square input and exchanged axes would
// show.
dw_case dilated() {
    dw_case k{1, 65, 10, 10, 3, 3, 2, 2, 1, 2, 1, 0, 2, 2};
    k.rshift = 4;
    return k;
}

// ---- the request ------------------------------------------------------------------------

TEST_F(DepthwiseFix8b, RequestEqualsTheReferenceAndPrintsItsPlan) {
    const dw_case k = dilated();
    const dw_data d = make_data(k, 3);
    const requant_records rq(k.c);
    const outcome r = run_case(k, d, rq, true);
    expect_reference(k, d, rq, r);
    // The slice sizes are output sizes: 65 channels, 5 rows and 4 columns, each in a single
    // section.
    EXPECT_EQ(r.text, lines({kName, "[DBG] nsecs=1  nslice=1", "[DBG] csecs=1  cslice=65",
                             "[DBG] hsecs=1  hslice=5", "[DBG] wsecs=1  wslice=4",
                             "exit api_route"}));
}

// Each row pairs a geometry with a fragment of the plan it must print. A correct output alone
// would not show that the intended split was taken.
TEST_F(DepthwiseFix8b, RequestCasesEqualTheReference) {
    struct named {
        const char *name;
        dw_case k;
        const char *plan;
    };
    std::vector<named> cases;
    {
        dw_case k{2, 3, 6, 7, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
        cases.push_back({"1 x 1 kernel keeps the size", k, "[DBG] hsecs=1  hslice=6\n"});
    }
    {
        dw_case k{1, 70, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.relu = 1;
        // Relu with an unsigned output and signed data: negative sums must become 0 and not wrap
        // to large uint16 values.
        k.odt = DT_UINT16;
        k.rshift = 1;
        cases.push_back({"relu into uint16 with signed data", k, "[DBG] wsecs=1  wslice=6\n"});
    }
    {
        dw_case k{1, 5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.relu = 1;
        k.odt = DT_UINT8;
        k.limit = 0;
        cases.push_back({"relu with limit 0 clamps nothing", k, "[DBG] csecs=1  cslice=5\n"});
        // push_back copied the case, so changing the limit here leaves the entry with limit 0 as
        // it was.
        k.limit = 20;
        cases.push_back({"relu with limit 20", k, "[DBG] csecs=1  cslice=5\n"});
    }
    {
        dw_case k{1, 5, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.idt = DT_UINT8;
        k.wdt = DT_UINT8;
        k.bdt = DT_UINT32;
        k.odt = DT_UINT8;
        k.rshift = 3;
        // The same rounding mode is used by the reference, so ties such as 20 / 8 = 2.5 must round
        // to 2 here. Sums can reach 5360 / 8 = 670, so the uint8 bound of 255 is in reach too.
        k.rm = RM_HALF_TO_EVEN;
        cases.push_back({"all unsigned, half to even", k, "[DBG] hsecs=1  hslice=9\n"});
    }
    {
        dw_case k{1, 2, 3, 3, 1, 1, 1, 1, 4, 4, 4, 4, 1, 1};
        // A 3 x 3 image with 4 lines of padding on each side gives 11 x 11 outputs. The outer ones
        // see no input at all, so they equal the bias alone.
        cases.push_back({"pads beyond the image", k, "[DBG] hsecs=1  hslice=11\n"});
        // Column slices that lie wholly in the left padding.
        dw_case e{1, 2, 5000, 64, 1, 1, 1, 1, 0, 0, 15, 0, 1, 1};
        // 64 + 15 = 79 output columns in slices of 9 make 9 sections. The first slice covers
        // columns 0 to 8, all of them within the 15 padding columns.
        cases.push_back({"windows inside the padding", e, "[DBG] wsecs=9  wslice=9\n"});
    }
    uint32_t seed = 10;
    for (const named &c : cases) {
        SCOPED_TRACE(c.name);
        const dw_data d = make_data(c.k, seed++);
        const requant_records rq(c.k.c);
        const outcome r = run_case(c.k, d, rq, true);
        expect_reference(c.k, d, rq, r);
        EXPECT_NE(r.text.find(c.plan), std::string::npos) << r.text;
    }
}

// The kernel is as wide as the image, so there is one output column and the split has to come from
// the 1998 output rows.
TEST_F(DepthwiseFix8b, OutputOneColumnWideSplitsRowsOnly) {
    dw_case k{1, 8, 2000, 64, 3, 64, 1, 1, 0, 0, 0, 0, 1, 1};
    k.rshift = 6;
    const dw_data d = make_data(k, 4);
    // A single dummy record is enough, because the reference and the image look at the records in
    // mode 2 alone.
    const outcome r = run_case(k, d, requant_records(1), true);
    expect_reference(k, d, requant_records(1), r);
    EXPECT_NE(r.text.find("[DBG] wsecs=1  wslice=1\n"), std::string::npos) << r.text;
    // The trailing space matters: without it a count such as hsecs=10 would also match and fail
    // the test.
    EXPECT_EQ(r.text.find("[DBG] hsecs=1 "), std::string::npos) << r.text;
}

TEST_F(DepthwiseFix8b, ZeroBatchSkipsTheLayer) {
    dw_case k = dilated();
    k.n = 0;
    // Data for one image is drawn although n is 0, so the weights and bias are there. place
    // reserves no room for the input in this case, so later tensors may cover its bytes, which is
    // harmless as no command reads them.
    const dw_data d = make_data(dilated(), 5);
    const outcome r = run_case(k, d, requant_records(k.c), true);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.text, lines({kName, "exit api_route"}));
    EXPECT_TRUE(r.bd.empty());
    EXPECT_TRUE(r.gdma.empty());
}

// With no channels the output has no bytes, so the check is that the 256 guard bytes survive and
// no command was issued.
TEST_F(DepthwiseFix8b, NoChannelsIssueNothing) {
    dw_case k = dilated();
    k.c = 0;
    const outcome r = run_case(k, make_data(k, 6), requant_records(1), true);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.text, lines({kName, "exit api_route"}));
    EXPECT_TRUE(r.bd.empty());
    EXPECT_TRUE(r.gdma.empty());
    EXPECT_EQ(r.raw, std::vector<uint8_t>(256, 0xa5));
}

// ---- the image modes ----------------------------------------------------------------------

TEST_F(DepthwiseFix8b, ImageModesEqualTheReference) {
    const dw_case base = dilated();
    const requant_records rq(base.c);
    const dw_data d = make_data(base, 7);
    dw_case m1 = base;
    m1.mode = 1;
    // These runs go through the named kernel because run_case fills the record without a mode, so
    // a posted case could not ask for the image.
    const outcome r0 = run_case(base, d, rq, false);
    const outcome r1 = run_case(m1, d, rq, false);
    expect_reference(base, d, rq, r0);
    // Mode 1 only moves the bias, so its output must match mode 0 byte for byte. The raw compare
    // covers that without a second reference.
    EXPECT_EQ(r1.raw, r0.raw);
    dw_case m2 = base;
    m2.mode = 2;
    expect_reference(m2, d, rq, run_case(m2, d, rq, false));
    m2.relu = 1;
    // Set along with relu: the reference derives uint8 from relu, but decoding goes by odt.
    m2.odt = DT_UINT8;
    expect_reference(m2, d, rq, run_case(m2, d, rq, false));
    m2.bias = 0;
    // Drawn again for the case without bias so that d.b is zero. The image then also leaves out
    // the bias words and its weights start two words earlier.
    const dw_data nb = make_data(m2, 8);
    expect_reference(m2, nb, rq, run_case(m2, nb, rq, false));
}

TEST_F(DepthwiseFix8b, RequantisedSectionsTakeTheirGroupsOfTheImage) {
    // 65600 channels are 1025 groups, planned as 513 * 64 = 32832 and then 512 groups. The second
    // section must therefore start at group 513 in the records, the bias and the weights, and an
    // offset that ignores the section shows up as wrong values there.
    dw_case k{1, 65600, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.mode = 2;
    const requant_records rq(k.c);
    const dw_data d = make_data(k, 9);
    const outcome r = run_case(k, d, rq, false);
    EXPECT_NE(r.text.find("[DBG] csecs=2  cslice=32832\n"), std::string::npos) << r.text;
    expect_reference(k, d, rq, r);
}

// ---- the asymmetric layer -----------------------------------------------------------------

TEST_F(DepthwiseFix8b, AsymmetricCasesEqualTheReference) {
    struct named {
        const char *name;
        dw_case k;
    };
    std::vector<named> cases;
    // One case is changed step by step and copied at each push_back, so the later entries inherit
    // the earlier settings.
    dw_case a = dilated();
    a.asym = 1;
    a.kzp_val = 3;
    a.pad_val = 5;
    cases.push_back({"constant zero point 3, pad 5, mode 0", a});
    // Both flags change together because the layer demands that they are equal. mixed_forms()
    // covers the refusal.
    a.kzp_const = a.pad_const = 0;
    cases.push_back({"per-channel zero points and pad values", a});
    a.mode = 1;
    cases.push_back({"per-channel, bias in the image", a});
    a.mode = 2;
    cases.push_back({"per-channel, requantised to int8", a});
    a.outu = 1;
    cases.push_back({"per-channel, requantised to uint8", a});
    dw_case z = dilated();
    z.asym = 1;
    cases.push_back({"constant zero point 0 with signed data", z});
    z.mode = 2;
    z.outu = 1;
    cases.push_back({"constant, requantised to uint8", z});
    dw_case u = z;
    // u still carries outu = 1 from z, but outside mode 2 stored() and the reference ignore it and
    // the output is 32-bit.
    u.mode = 0;
    u.idt = DT_UINT8;
    u.kzp_val = 2;
    // 200 does not fit int8, so this value only makes sense with the unsigned input type set
    // above.
    u.pad_val = 200;
    cases.push_back({"unsigned input, pad 200", u});
    // Without a bias its signed type plays no part in the sum's sign.
    u.wdt = DT_UINT8;
    u.kdt = DT_UINT8;
    u.bias = 0;
    cases.push_back({"unsigned input and weights, no bias of a signed type", u});
    // Column slices that lie wholly in the left padding.
    dw_case e{1, 2, 1500, 64, 1, 1, 1, 1, 0, 0, 15, 0, 1, 1};
    // With a 1 x 1 kernel, output columns 0 to 14 read nothing but padding. The first slice of ten
    // columns therefore holds pad values times weights, with no input to load.
    e.asym = 1;
    e.kzp_const = e.pad_const = 0;
    cases.push_back({"per-channel pad values in windows beyond the image", e});
    e.kzp_const = e.pad_const = 1;
    e.kzp_val = -2;
    e.pad_val = -7;
    cases.push_back({"constant pad value in windows beyond the image", e});
    uint32_t seed = 40;
    for (const named &c : cases) {
        SCOPED_TRACE(c.name);
        const dw_data d = make_data(c.k, seed++);
        const requant_records rq(c.k.c);
        const outcome r = run_case(c.k, d, rq, false);
        expect_reference(c.k, d, rq, r);
        // Slices of ten columns: the first two lie wholly in the padding.
        if (c.k.pl == 15) {
            EXPECT_NE(r.text.find("[DBG] wsecs=8  wslice=10\n"), std::string::npos) << r.text;
        }
        // A uint8 result is a good test only if some value sits on the lower bound, so at least
        // one output of these cases must be 0.
        if (c.k.mode == 2 && c.k.outu) {
            bool zero = false;
            for (int64_t v : r.y) zero |= v == 0;
            EXPECT_TRUE(zero);
        }
    }
}

// Two channel sections of 513 and 512 groups: the slices that lie wholly in
// the left padding take the pad values of their own section.
TEST_F(DepthwiseFix8b, PerChannelPadValuesOfEverySectionFillPaddingSlices) {
    // Output column q reads input column q - 8, so the first 8 of 16 columns come from the pad
    // values alone. Mixing up the sections would use the pad value of a channel 513 groups away.
    dw_case k{1, 65600, 8, 8, 1, 1, 1, 1, 0, 0, 8, 0, 1, 1};
    k.asym = 1;
    k.kzp_const = k.pad_const = 0;
    const dw_data d = make_data(k, 61);
    const requant_records rq(k.c);
    const outcome r = run_case(k, d, rq, false);
    EXPECT_NE(r.text.find("[DBG] csecs=2  cslice=32832\n"), std::string::npos) << r.text;
    expect_reference(k, d, rq, r);
}

TEST_F(DepthwiseFix8b, PadValueMinus128EqualsAnInputCarryingIt) {
    dw_case k{1, 65, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.asym = 1;
    k.kzp_const = k.pad_const = 0;
    dw_data d = make_data(k, 60);
    // Replaces the drawn pad values by the lowest int8 value in every channel. Zero points,
    // weights and bias stay as drawn.
    std::fill(d.pad.begin(), d.pad.end(), -128);
    const requant_records rq(k.c);
    const outcome padded = run_case(k, d, rq, false);
    // The same image framed by -128 and no padding.
    dw_case f = k;
    // The 6 x 6 image grows by one line on each side, so with no pads the 3 x 3 kernel again gives
    // 6 x 6 outputs. Weights, bias and zero points are copied, which leaves the source of the
    // border as the one difference.
    f.h = f.w = 8;
    f.pt = f.pb = f.pl = f.pr = 0;
    dw_data fd = d;
    fd.x.assign((size_t)f.c * 64, -128);
    // Pixel (y, x) moves to (y + 1, x + 1) in the 8 x 8 plane: element 0 of a channel lands at 1 *
    // 8 + 1 = 9, and the untouched border keeps -128.
    for (int c = 0; c < k.c; c++)
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 6; x++) fd.x[((size_t)c * 8 + y + 1) * 8 + x + 1] = d.x[((size_t)c * 6 + y) * 6 + x];
    const outcome framed = run_case(f, fd, rq, false);
    expect_reference(k, d, rq, padded);
    EXPECT_EQ(padded.y, framed.y);
}

// ---- failures -----------------------------------------------------------------------------

dw_case huge_kernel() {
    // 444 x 444 taps are 197136 weight bytes for one channel, the wsize in the expected line, and
    // bias 0 gives its bsize of 0.
    dw_case k{1, 1, 444, 444, 444, 444, 1, 1, 0, 0, 0, 0, 1, 1};
    k.bias = 0;
    return k;
}
dw_case image_of_two_sections() {
    dw_case k{1, 65600, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    // The same channel count works in mode 2, where the image is split by section. With the
    // bias-only image of mode 1 the split into two channel sections is refused.
    k.mode = 1;
    return k;
}
dw_case mixed_forms() {
    dw_case k = dilated();
    k.asym = 1;
    // kzp_const keeps its default of 1, so the two flags differ.
    k.pad_const = 0;
    return k;
}

// Runs in the death test's child process without the fixture, so it opens the device itself. One
// requantisation record is enough because none of the cases passed here uses mode 2.
void run_and_die(const dw_case &k) {
    qk_host_open(0, kMem);
    const dw_data d = make_data(k, 1);
    run_case(k, d, requant_records(1), false, true, false);
}

TEST(DepthwiseFix8bDeathTest, FailuresStopWithTheirLines) {
    // There is no fixture in this suite, so the kernel has to be registered here before the
    // children are started.
    tpu_register_kernel_func("depthwise_direct", direct_kernel);
    EXPECT_EXIT(QK_DEATH(run_and_die(huge_kernel())), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Fail to split depthwise_fix8b: wsize=197136, bsize=0\n") +
                    qk_test::request_re(kLayerPath, "depthwise_fix8b_data_split", "74", "0")
                        .substr(1));
    EXPECT_EXIT(QK_DEATH(run_and_die(image_of_two_sections())), testing::ExitedWithCode(233),
                qk_test::re_escape("[DBG] csecs=2  cslice=32832\n[DBG] hsecs=1  hslice=4\n"
                                   "[DBG] wsecs=1  wslice=4\n[ERR] Not implement.") +
                    qk_test::request_re(kLayerPath, "nodechip_depthwise_fix8b_normal", "259", "0")
                        .substr(1));
    EXPECT_EXIT(QK_DEATH(run_and_die(mixed_forms())), testing::ExitedWithCode(233),
                qk_test::request_re(kLayerPath, "nodechip_depthwise_quant_asym_parallel", "[0-9]+",
                                    "kzp_is_const == pad_is_const")
                    .substr(1));
    // With input, weights, zero point and bias all of unsigned types the sum counts as unsigned
    // too, which the asymmetric layer refuses, as it accepts a signed 32-bit output only.
    dw_case u = dilated();
    u.asym = 1;
    u.idt = u.wdt = DT_UINT8;
    u.bdt = DT_UINT32;
    u.kdt = DT_UINT8;
    EXPECT_EXIT(QK_DEATH(run_and_die(u)), testing::ExitedWithCode(233),
                "\\[ERR\\] [^\n]*:162: int8_asym_quant_depthwise: Assertion \"output_dtype == "
                "DT_INT32\" failed\\.\n");
}

// The three cases that end the process above must return 0 with the switch off, without a single
// command and with the guard bytes intact.
TEST_F(DepthwiseFix8b, WithTheSwitchOffFailuresIssueNothing) {
    for (const dw_case &k : {huge_kernel(), image_of_two_sections(), mixed_forms()}) {
        const dw_data d = make_data(k, 2);
        const outcome r = run_case(k, d, requant_records(1), false, false);
        EXPECT_EQ(r.ret, 0);
        EXPECT_TRUE(r.bd.empty());
        EXPECT_TRUE(r.gdma.empty());
        EXPECT_EQ(std::vector<uint8_t>(r.raw.begin(), r.raw.begin() + 256),
                  std::vector<uint8_t>(256, 0xa5));
    }
}

// A symmetric int8 record whose 14 geometry fields (n, c, h, w, kh, kw,
// strides, pads, dilations) are given, posted as size bytes.
void post_geometry(const std::vector<int32_t> &f, uint32_t size = 124,
                   uint32_t round = QK_RM_HALF_UP, int rshift = 0) {
    qk_host_open(0, kMem);
    qk_api_depthwise_fix8b_normal_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.input_global_addr = G + 0x1000;
    rec.weight_global_addr = G + 0x2000;
    rec.bias_global_addr = G + 0x3000;
    rec.output_global_addr = G + 0x4000;
    // Copies exactly 14 values starting at input_n, so f must hold at least that many. Bias, relu,
    // limit and the other options stay 0 from the memset.
    memcpy((char *)&rec + offsetof(qk_api_depthwise_fix8b_normal_t, input_n), f.data(),
           14 * sizeof(int32_t));
    rec.input_sign = rec.weight_sign = 1;
    rec.output_dtype = QK_DTYPE_INT8;
    rec.round_mode = round;
    rec.rshift = rshift;
    // The size is passed apart from the record, so a test can announce fewer bytes than the record
    // has.
    qk_host_request(0, QK_API_ID_DEPTHWISE_FIX8B_NORMAL, &rec, size);
}

void post_record_and_die(uint32_t size, int stride_h, uint32_t round = QK_RM_HALF_UP,
                         int rshift = 0) {
    // Apart from the stride under test this is a valid 5 x 5 image with a 3 x 3 kernel, so a
    // refusal can be put down to the one argument that was changed.
    post_geometry({1, 3, 5, 5, 3, 3, stride_h, 1, 0, 0, 0, 0, 1, 1}, size, round, rshift);
}

TEST(DepthwiseFix8bDeathTest, RequestRefusals) {
    // 120 bytes is one 4-byte field short of the 124 the record takes, so the size check fails
    // before any field is used.
    EXPECT_EXIT(QK_DEATH(post_record_and_die(120, 1)), testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kName) +
                                   "\n[ERR] firmware_core/include/nodechip_depthwise_fix8b:" +
                                   std::to_string(QK_API_DEPTHWISE_FIX8B_NORMAL_SIZE_LINE) +
                                   ": qk_api_depthwise_fix8b_normal: Assertion \"size == "
                                   "sizeof(qk_api_depthwise_fix8b_normal_t)\" failed.\n"));
    EXPECT_EXIT(QK_DEATH(post_record_and_die(124, 0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kLayerPath, "nodechip_depthwise_fix8b_normal", "[0-9]+",
                                   "stride_h > 0", "none.")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post_record_and_die(124, 1, 4)), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "[0-9]+",
                                    "0")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post_record_and_die(124, 1, QK_RM_HALF_UP, -1)),
                testing::ExitedWithCode(233), "rshift_num >= 0");
}

// The record of post_geometry, with the switch on or off.
void post_geometry_and_die(const std::vector<int32_t> &f, bool checks) {
    // With the switch off the request may return normally. A caller that expects this adds its own
    // exit(7), so that code proves the request came back.
    if (!checks) forbid_atomic_cmodel_assert();
    post_geometry(f);
}

// Records whose kernels and planes run past the int64 range: the plan's
// sizes hold at the top of the range, so the split refuses the kernel and
// plans the plane in slices of single columns, whose first load the model
// refuses (the input lies far outside global memory).
TEST(DepthwiseFix8bDeathTest, RecordExtentsPastTheInt64RangePlanWithoutOverflow) {
    // These records are given as plain lists and not as dw_case, whose oh() and ow() would
    // overflow int with such pads and dilations.
    const int32_t M = 2147483647;
    // Three channel groups of a 2^31 x 2^31 kernel (3 x 2^62 weight bytes),
    // and a 3 x 3 kernel dilated over 2^31 x 2^31 padded lines, whose slices
    // of one row and one column (about 2^62 outputs) fit no local memory.
    const std::vector<int32_t> kernel = {1, 192, M, M, M, M, 1, 1, 0, 0, 0, 0, 1, 1};
    const std::vector<int32_t> dilated = {1, 1, M, M, 3, 3, 1, 1, M, M, M, M, M, M};
    EXPECT_EXIT(QK_DEATH(post_geometry_and_die(kernel, true)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Fail to split depthwise_fix8b: wsize=1, bsize=0\n") +
                    qk_test::request_re(kLayerPath, "depthwise_fix8b_data_split", "74", "0")
                        .substr(1));
    EXPECT_EXIT(QK_DEATH(post_geometry_and_die(dilated, true)), testing::ExitedWithCode(233),
                qk_test::request_re(kLayerPath, "depthwise_fix8b_data_split", "154", "valid")
                    .substr(1));
    // Without the switch both are refused and nothing is issued.
    for (const std::vector<int32_t> &f : {kernel, dilated})
        EXPECT_EXIT(QK_DEATH((post_geometry_and_die(f, false), exit(7))),
                    testing::ExitedWithCode(7), "");
    // A plane of 2^31 x 2^31 lines.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH(post_geometry_and_die({1, 128, M, M, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},
                                                   checks)),
                    testing::ExitedWithCode(255),
                    "hsecs=87382  hslice=24576\n\\[DBG\\] wsecs=2147483647  wslice=1\n"
                    "ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: [0-9]+: [^\n]*\nASSERT "
                    "info: start=4096, len=[0-9]+ is out of mem range");
    // Pads of 2^31 - 1 lines on every side: an output plane of about 2^64
    // positions, whose section address wraps in 64 unsigned bits; the
    // encoder then refuses the tile's output height.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH(post_geometry_and_die({1, 64, 100, 100, 3, 3, 1, 1, M, M, M, M, 1, 1},
                                                   checks)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(
                        "qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd",
                        "atomic_depthwise_gen_cmd", "[0-9]+",
                        "output_h < (((int)1) << 16) && (output_h > 0)", "none.")
                        .substr(1));
}

}  // namespace

TEST(DepthwiseFix8bRunner, DemoChecksOneDepthwiseConvolution) {
    // Starts at a failing value, so a runner that does not report a status cannot pass for a
    // success.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line : {"demo: int8 depthwise convolution (19) answers 0: ok\n",
                             "demo: int8 depthwise convolution: 3 x 5 x 5 INT8 outputs of bias + "
                             "window sum, shift 1: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace host_depthwise_fix8b_test
