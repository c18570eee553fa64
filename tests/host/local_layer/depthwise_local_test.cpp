// The depthwise tiles on the local-kernel road: float and symmetric int8
// (ReLU and limit only together, the 16-bit output through the buffer,
// per-channel requantisation with the bias inside the record, refusals) and
// asymmetric int8 (constant and per-channel zero points, command counts,
// the unsigned-result refusal) against plain references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/local_layer/local_conv_ref.h"
#include "nodechip_conv_quant_local.h"

namespace host_local_layer_depthwise_local_test {

namespace {

using namespace qk_local_test;

// Offsets within one lane. The operands and the output sit below 0x20000, while kBuf, kCorr and
// kZk start at or above it, so a single work range beginning at 0x20000 can cover all the scratch
// areas a test uses without touching the output at 0x10000.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x8000), kBias = L(0, 0x9000);
constexpr local_addr_t kKzp = L(0, 0xa000), kPad = L(0, 0xb000), kRq = L(0, 0xc000);
constexpr local_addr_t kOut = L(0, 0x10000), kBuf = L(0, 0x20000), kCorr = L(0, 0x28000);
constexpr local_addr_t kZk = L(0, 0x30000);

// A depthwise window: channels c, kernel 3 x 3, stride 1 x 2, pads 1.
const conv_shape kDw = {1, 8, 6, 7, 8, 8, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1};

// zp carries one kernel zero point per output channel and pad one fill value per input channel.
// Callers without a zero point pass zero vectors of those two sizes, which leaves the plain window
// sum.
std::vector<int64_t> depthwise_sums(const std::vector<int64_t> &x, const std::vector<int64_t> &w,
                                    const std::vector<int64_t> &zp,
                                    const std::vector<int64_t> &pad) {
    return window_sums(kDw, x, w, zp, pad);
}
// Maps a dense output position to its channel. With a 6 x 4 output plane there are 24 elements per
// channel, so element 50 gives 50 / 24 = 2, channel 2. The modulo would wrap into the next batch
// if n were above 1.
size_t chan_of(size_t i) { return i / ((size_t)kDw.oh() * kDw.ow()) % kDw.oc; }
dim4 in_shape() { return {kDw.n, kDw.ic, kDw.H, kDw.W}; }
// The height is (6 + 2 - 3) / 1 + 1 = 6 and the width (7 + 2 - 3) / 2 + 1 = 4, so the references
// hold 8 x 24 = 192 values.
dim4 out_shape() { return {kDw.n, kDw.oc, kDw.oh(), kDw.ow()}; }
dim4 kernel_shape() { return {1, kDw.ic, kDw.kh, kDw.kw}; }


// ---- float ------------------------------------------------------------------------------

using DepthwiseFloat = LocalRoad;

TEST_F(DepthwiseFloat, LimitOnlyWithRelu) {
    // Small integers keep the float comparison exact: a sum is at most 9 x 8 x 4 + 20 = 308 in
    // magnitude, which FP32 holds without rounding, so the check needs no tolerance.
    const std::vector<int64_t> xi = ints(kDw.n * kDw.ic * kDw.H * kDw.W, 1, -8, 8);
    const std::vector<int64_t> wi = ints(kDw.ic * 9, 2, -4, 4), bi = ints(kDw.ic, 3, -20, 20);
    std::vector<float> x(xi.begin(), xi.end()), w(wi.begin(), wi.end()), b(bi.begin(), bi.end());
    const std::vector<int64_t> sums =
        depthwise_sums(xi, wi, std::vector<int64_t>(kDw.oc, 0), std::vector<int64_t>(kDw.ic, 0));
    for (int relu : {0, 1}) {
        Case c{{input(kIn, in_shape(), DT_FP32, x), input(kW, kernel_shape(), DT_FP32, w, true),
                input(kBias, {1, kDw.ic, 1, 1}, DT_FP32, b, true)},
               {output(kOut, out_shape(), DT_FP32)}};
        const dim4 shape = in_shape();
        // The lambda captures by reference, so shape and relu have to stay alive until run(c) has
        // returned.
        c.kernel = [&] {
            // The limit 10.0f is passed in both rounds. Only the relu flag changes, which is what
            // shows that the limit has no effect on its own.
            nodechip_depthwise_normal_local(kIn, kW, kBias, kOut, &shape, kDw.oh(), 10.0f,
                                            kDw.ow(), 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, 1, relu,
                                            DT_FP32);
        };
        ASSERT_TRUE(run(c));
        const std::vector<float> got = c.out().as<float>();
        ASSERT_EQ(got.size(), sums.size());
        for (size_t i = 0; i < sums.size(); i++) {
            double want = (double)(sums[i] + bi[chan_of(i)]);
            // With relu a sum of -7 becomes 0 and a sum of 25 becomes 10. Without it both stay as
            // they are, although the kernel was given the same limit.
            if (relu) want = std::min(std::max(want, 0.0), 10.0);
            ASSERT_EQ(got[i], (float)want) << "relu " << relu << " element " << i;
        }
        // The clamping shows up as two extra commands. A plain depthwise has to stay a single one.
        EXPECT_EQ(c.bd_commands, relu ? 3u : 1u);
    }
}

// ---- symmetric int8 ---------------------------------------------------------------------

struct sym_dw_row {
    const char *what;
    bool in_sign, w_sign;
    data_type_t out;
    // The limit counts only together with relu and only when above 0. rshift is the rounding right
    // shift applied after the bias is added.
    int relu, limit, rshift;
    // Exact number of commands expected, so a detour through the buffer or an additional clamp is
    // noticed even when the values are right.
    uint32_t commands;
};

using DepthwiseSym = LocalRoad;

TEST_F(DepthwiseSym, ShiftReluLimit) {
    // The two signed uint16 rows differ only in the limit, 0 against 300, and the limit costs one
    // more command (3 against 4). When data and weights are both unsigned, the uint16 result needs
    // a single command.
    const sym_dw_row rows[] = {
        {"no relu: limit ignored", true, true, DT_INT8, 0, 5, 2, 1},
        {"relu in the command, limit", true, false, DT_UINT8, 1, 40, 1, 2},
        {"uint16 through the buffer", true, true, DT_UINT16, 1, 0, 0, 3},
        {"uint16 limit 300", true, true, DT_UINT16, 1, 300, 0, 4},
        {"unsigned data to uint16", false, false, DT_UINT16, 1, 0, 1, 1},
    };
    for (const sym_dw_row &r : rows) {
        const data_type_t in_dt = r.in_sign ? DT_INT8 : DT_UINT8;
        const data_type_t w_dt = r.w_sign ? DT_INT8 : DT_UINT8;
        const std::vector<int64_t> x = r.in_sign ? ints(kDw.ic * kDw.H * kDw.W, 4, -128, 127)
                                                 : ints(kDw.ic * kDw.H * kDw.W, 4, 0, 255);
        const std::vector<int64_t> w =
            r.w_sign ? ints(kDw.ic * 9, 5, -128, 127) : ints(kDw.ic * 9, 5, 0, 255);
        // The bias is drawn from 0 upwards because the tensor is declared DT_UINT32, whatever the
        // signs of data and weights.
        const std::vector<int64_t> bias = ints(kDw.ic, 6, 0, 9000);
        Case c{{int_input(kIn, in_shape(), in_dt, x), int_input(kW, kernel_shape(), w_dt, w, true),
                int_input(kBias, {1, kDw.ic, 1, 1}, DT_UINT32, bias, true)},
               {output(kOut, out_shape(), r.out)}};
        // Covers kBuf at 0x20000 and ends where kZk begins. The symmetric kernel takes no other
        // scratch address.
        c.work = {{0x20000, 0x30000}};
        const dim4 shape = in_shape();
        c.kernel = [&] {
            nodechip_depthwise_fix8b_normal_local(
                kIn, kW, kBias, kOut, kBuf, &shape, kDw.oh(), kDw.ow(), 3, 3, 1, 2, 1, 1, 1, 1, 1,
                1, 1, r.relu, r.limit, r.rshift, 0, r.in_sign, r.w_sign, 0, r.out, RM_HALF_UP);
        };
        ASSERT_TRUE(run(c)) << r.what;
        std::vector<int64_t> want = depthwise_sums(x, w, std::vector<int64_t>(kDw.oc, 0),
                                                   std::vector<int64_t>(kDw.ic, 0));
        for (size_t i = 0; i < want.size(); i++) {
            // Order of the reference: bias, rounding shift, relu, saturation to the output type,
            // then the limit. In the second row a biased sum of 101 with shift 1 gives 51, which
            // fits DT_UINT8 and is then cut to 40.
            int64_t s = half_up(want[i] + bias[chan_of(i)], r.rshift);
            if (r.relu) s = std::max<int64_t>(s, 0);
            s = sat(s, r.out);
            if (r.relu && r.limit > 0) s = std::min<int64_t>(s, r.limit);
            want[i] = s;
        }
        expect_values(c, want, r.what);
        EXPECT_EQ(c.bd_commands, r.commands) << r.what;
    }
}

// The bias sits 12 + 64 x (ceil(c / 64) - 1) bytes into the record, one
// word per channel row from there.
TEST_F(DepthwiseSym, RequantReadsTheBiasInsideTheRecord) {
    // 8 channels fit into one row of 64 lanes, whereas 96 need two. That makes both the base
    // offset and the per-row step of the bias visible.
    for (int channels : {8, 96})
        for (int relu : {0, 1}) {
            conv_shape q = kDw;
            q.ic = q.oc = q.groups = channels;
            const std::vector<int64_t> x = ints((size_t)channels * q.H * q.W, 7, -128, 127);
            const std::vector<int64_t> w = ints((size_t)channels * 9, 8, -128, 127);
            // 128 records rather than one per channel: with 96 channels the bias words start in
            // the second row of 64 records, and the row index below can reach 64 + 63 = 127.
            requant_records rec(128);
            const std::vector<int64_t> bias = ints(channels, 9, -5000, 5000);
            // For 8 channels this is 12 + 64 x 0 = 12, for 96 channels 12 + 64 x 1 = 76.
            const int base = 12 + 64 * ((channels + 63) / 64 - 1);
            for (int k = 0; k < channels; k++) {
                // Turns a byte offset in a lane into a word index, a record being 16 words with 64
                // records side by side. With 96 channels, channel 70 has byte 76 + 4 = 80 in lane
                // 6, hence record 64 + 6 = 70 and word 16 / 4 = 4, index 1124. Channel 6 has byte
                // 76, the same record and word 3.
                const int byte = base + 4 * (k / 64);
                rec.words[((byte / 64) * 64 + k % 64) * 16 + (byte % 64) / 4] = (int32_t)bias[k];
            }
            // The result is DT_UINT8 with relu and DT_INT8 without, the pairing that the Refusals
            // test shows to be required for signed operands.
            const data_type_t out = relu ? DT_UINT8 : DT_INT8;
            const dim4 shape = {1, channels, q.H, q.W};
            Case c{{int_input(kIn, shape, DT_INT8, x),
                    int_input(kW, {1, channels, 3, 3}, DT_INT8, w, true), rec.tensor(kBias)},
                   {output(kOut, {1, channels, q.oh(), q.ow()}, out)}};
            c.work = {{0x20000, 0x30000}};
            c.kernel = [&] {
                // Limit and rshift are both 0 here, because scaling comes from the records. kBias
                // is the address of the record tensor, and no separate bias tensor is supplied.
                nodechip_depthwise_fix8b_normal_local(kIn, kW, kBias, kOut, kBuf, &shape, q.oh(),
                                                      q.ow(), 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, 1,
                                                      relu, 0, 0, 1, 1, 1, 1, out,
                                                      RM_HALF_TO_EVEN);
            };
            ASSERT_TRUE(run(c));
            std::vector<int64_t> want = window_sums(q, x, w, std::vector<int64_t>(channels, 0),
                                                    std::vector<int64_t>(channels, 0));
            for (size_t i = 0; i < want.size(); i++) {
                const int k = (int)(i / ((size_t)q.oh() * q.ow()));
                // The bias is added before the record's scaling. Relu needs no extra maximum,
                // since its DT_UINT8 result cannot hold a negative value.
                want[i] = rec.apply(want[i] + bias[k], k, out, RM_HALF_TO_EVEN);
            }
            expect_values(c, want, (std::to_string(channels) + (relu ? " relu" : "")).c_str());
        }
}

TEST_F(DepthwiseSym, Refusals) {
    struct row {
        int rshift, relu;
        data_type_t out;
        // Position and text of the failing check as the refusal prints them. The position is
        // matched literally, so moving the check within the kernel source means updating it here.
        const char *line, *expr;
    };
    // The first row has a negative shift. The other two pair the output sign wrongly for signed
    // operands: unsigned without relu, then signed with relu.
    const row rows[] = {
        {-1, 0, DT_INT8, "42", "rshift_num >= 0"},
        {0, 0, DT_UINT8, "45", "(int)(output_dtype & 0x1) == res_sign"},
        {0, 1, DT_INT8, "45", "(int)(output_dtype & 0x1) == res_sign"},
    };
    for (const row &r : rows) {
        // No tensors are set up, because the call is expected to exit at its argument checks
        // before any data matters.
        Case c{{}, {}};
        const dim4 shape = in_shape();
        c.kernel = [&] {
            nodechip_depthwise_fix8b_normal_local(kIn, kW, kBias, kOut, kBuf, &shape, kDw.oh(),
                                                  kDw.ow(), 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, 0,
                                                  r.relu, 0, r.rshift, 0, 1, 1, 0, r.out,
                                                  RM_HALF_UP);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(
                        "firmware_core/src/local_layer/qet9k/nodechip_depthwise_fix8b_local",
                        "nodechip_depthwise_fix8b_normal_local", r.line, r.expr)
                        .substr(1))
            << r.line;
    }
}

// ---- asymmetric int8 --------------------------------------------------------------------

struct asym_dw_row {
    const char *what;
    // With per_channel set, zero points and pad values come from tensors, and the kzp and pad
    // fields of the row are not used for the reference.
    bool in_sign, w_sign, kzp_sign, per_channel;
    int kzp, pad;
    bool requant;
    uint32_t commands;
};

using DepthwiseAsym = LocalRoad;

TEST_F(DepthwiseAsym, ZeroPointCorrection) {
    // A zero point z turns a window sum into sum(w x) - z sum(x), which matches the two depthwise
    // commands and the subtraction in the row names. At z = 0 the second term vanishes and one
    // command is left. Requantisation adds one to the three of a constant zero point.
    const asym_dw_row rows[] = {
        {"zero point 0: one depthwise", true, true, true, false, 0, 4, false, 1},
        {"zero point 3: two depthwise and a subtraction", true, true, true, false, 3, 5, false, 3},
        {"per channel: kernel copy, two depthwise, subtraction", true, false, true, true, 0, 0,
         false, 4},
        {"per channel, unsigned types", false, false, false, true, 0, 0, false, 4},
        {"zero point -2, requantised", false, true, true, false, -2, 9, true, 4},
    };
    for (const asym_dw_row &r : rows) {
        const data_type_t in_dt = r.in_sign ? DT_INT8 : DT_UINT8;
        const data_type_t w_dt = r.w_sign ? DT_INT8 : DT_UINT8;
        const data_type_t kzp_dt = r.kzp_sign ? DT_INT8 : DT_UINT8;
        // Only the fully unsigned per-channel row takes a DT_UINT32 bias, and its values are then
        // drawn from 0 upwards.
        const data_type_t bias_dt = r.per_channel && !r.in_sign ? DT_UINT32 : DT_INT32;
        const std::vector<int64_t> x = r.in_sign ? ints(kDw.ic * kDw.H * kDw.W, 10, -128, 127)
                                                 : ints(kDw.ic * kDw.H * kDw.W, 10, 0, 255);
        const std::vector<int64_t> w =
            r.w_sign ? ints(kDw.ic * 9, 11, -128, 127) : ints(kDw.ic * 9, 11, 0, 255);
        const std::vector<int64_t> bias =
            bias_dt == DT_INT32 ? ints(kDw.ic, 12, -9000, 9000) : ints(kDw.ic, 12, 0, 9000);
        // Constant values are spread over all channels, so that the reference handles both kinds
        // of row with the same per-channel vectors.
        std::vector<int64_t> zp(kDw.oc, r.kzp), padv(kDw.ic, r.pad);
        Case c{{int_input(kIn, in_shape(), in_dt, x), int_input(kW, kernel_shape(), w_dt, w, true),
                int_input(kBias, {1, kDw.ic, 1, 1}, bias_dt, bias, true)},
               {output(kOut, out_shape(), r.requant ? DT_INT8 : DT_INT32)}};
        if (r.per_channel) {
            // These draws replace the constants in the reference and are also handed to the
            // kernel, so both sides see the same values.
            zp = r.kzp_sign ? ints(kDw.oc, 13, -128, 127) : ints(kDw.oc, 13, 0, 255);
            padv = r.in_sign ? ints(kDw.ic, 14, -128, 127) : ints(kDw.ic, 14, 0, 255);
            per_channel_inputs(c, zp, kzp_dt, kKzp, padv, in_dt, kPad);
        }
        const requant_records rec(kDw.oc);
        if (r.requant)
            c.inputs.push_back(rec.tensor(kRq));
        // Wider than in the symmetric tests, since kCorr at 0x28000 and kZk at 0x30000 are scratch
        // here as well as kBuf.
        c.work = {{0x20000, 0x40000}};
        const dim4 shape = in_shape();
        const dim2 kn = {3, 3}, st = {1, 2}, dl = {1, 1};
        const padding_t pd = {1, 1, 1, 1};
        const int pc = r.per_channel;
        c.kernel = [&] {
            // The two !pc flags mark zero point and pad value as constants. All addresses are
            // passed in each row, including kKzp, kPad and kRq when no tensor was placed there.
            nodechip_depthwise_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf,
                                                kCorr, kZk, &shape, &kn, &st, &dl, &pd, !pc, !pc,
                                                r.kzp, r.pad, 1, r.requant, 0, in_dt, w_dt,
                                                kzp_dt, bias_dt, DT_INT32, RM_HALF_UP);
        };
        ASSERT_TRUE(run(c)) << r.what;
        std::vector<int64_t> want = depthwise_sums(x, w, zp, padv);
        for (size_t i = 0; i < want.size(); i++) {
            const int k = (int)chan_of(i);
            // The saturation does not bite with these ranges: the largest magnitude is about 9 x
            // 255 x 255 + 9000 = 594225, far inside DT_INT32.
            int64_t s = sat(want[i] + bias[k], DT_INT32);
            if (r.requant) s = rec.apply(s, k, DT_INT8, RM_HALF_UP);
            want[i] = s;
        }
        expect_values(c, want, r.what);
        EXPECT_EQ(c.bd_commands, r.commands) << r.what;
    }
}

TEST_F(DepthwiseAsym, UnsignedResultRefused) {
    struct row {
        int pc_pad;
        const char *func, *line;
    };
    // Switching the pad value from constant to per channel is enough to reach the other function,
    // even though the zero point stays constant.
    const row rows[] = {{0, "int8_asym_quant_depthwise", "162"},
                        {1, "int8_asym_pc_quant_depthwise", "247"}};
    for (const row &r : rows) {
        Case c{{}, {}};
        const dim4 shape = in_shape();
        const dim2 kn = {3, 3}, st = {1, 1}, dl = {1, 1};
        const padding_t pd = {1, 1, 1, 1};
        c.kernel = [&] {
            // Data, weights and zero point are all unsigned and the constant zero point is 0. The
            // unsigned row of ZeroPointCorrection has the same types but per-channel zero points,
            // and it is accepted.
            nodechip_depthwise_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf,
                                                kCorr, kZk, &shape, &kn, &st, &dl, &pd, 1,
                                                !r.pc_pad, 0, 0, 1, 0, 0, DT_UINT8, DT_UINT8,
                                                DT_UINT8, DT_UINT32, DT_INT32, RM_HALF_UP);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(
                        "firmware_core/src/local_layer/qet9k/nodechip_depthwise_fix8b_local",
                        r.func, r.line, "output_dtype == DT_INT32")
                        .substr(1))
            << r.line;
    }
}

}  // namespace

}  // namespace host_local_layer_depthwise_local_test
