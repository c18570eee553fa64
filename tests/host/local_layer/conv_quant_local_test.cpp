// The int8 convolution tiles on the local-kernel road: the symmetric kernel
// (single and grouped paths, ReLU, shift, upper limit) and the asymmetric
// kernel (accumulator type, constant and per-channel zero points and pads,
// bias, per-channel requantisation, accumulation onto the result) against
// plain integer references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_fields.h"
#include "host/local_layer/local_conv_ref.h"
#include "nodechip_conv_quant_local.h"

namespace host_local_layer_conv_quant_local_test {

namespace {

using namespace qk_local_test;

// The offsets are fixed, so a new row has to fit the gaps between them: the input has 0x10000
// bytes before the weights begin, and the weights have 0x8000 before the bias. The largest kernel
// here, 16 x 30 taps x 64 = 0x7800 bytes per output channel, just fits.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x18000);
constexpr local_addr_t kKzp = L(0, 0x1a000), kPad = L(0, 0x1b000), kRq = L(0, 0x1c000);
// conv_case declares 0x30000 to 0x40000 as the work area that goes with kBuf, so the two have to
// move together.
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x30000);

data_type_t int8_of(bool sign) { return sign ? DT_INT8 : DT_UINT8; }
// Draws values over the whole range of the type, so the sums meet large products of both signs. A
// type other than DT_INT8 gets 0..255, so callers pass just the two 8-bit types.
std::vector<int64_t> data_for(size_t count, uint32_t seed, data_type_t dt) {
    return dt == DT_INT8 ? ints(count, seed, -128, 127) : ints(count, seed, 0, 255);
}

// The weights in their local layout: per output channel kh x kw x 64
// elements (ic_g <= 64), a compact (1, oc, 1, kh x kw x 64) tensor.
Tensor weight_tensor(const conv_shape &q, const std::vector<int64_t> &w, data_type_t dt) {
    const int taps = q.kh * q.kw;
    // The zero fill matters: a tap takes 64 slots, and those from ic_g to 63 are not written
    // below. With 8 input channels and 3 x 3 taps, output channel 1, input channel 3, tap 2 goes
    // to (9 + 2) x 64 + 3 = 707, taken from w[(8 + 3) x 9 + 2] = w[101].
    std::vector<int64_t> laid((size_t)q.oc * taps * 64, 0);
    for (int o = 0; o < q.oc; o++)
        for (int i = 0; i < q.ic_g(); i++)
            for (int t = 0; t < taps; t++)
                laid[((size_t)o * taps + t) * 64 + i] = w[((size_t)o * q.ic_g() + i) * taps + t];
    return int_input(kW, {1, q.oc, 1, taps * 64}, dt, laid, true);
}

// The tensors every case has: input, weights, output.
struct conv_case {
    conv_shape q;
    data_type_t in_dt, w_dt, out_dt;
    // Plain integer data in row-major order, kept beside the laid-out tensors so that the
    // reference works from the values and not from the local layout.
    std::vector<int64_t> x, w;
    Case c;
    // The parameter `shape` is the conv_shape and hides the dim4 member of the same name inside
    // the constructor. x and w are sized from q, which is declared before them and so is already
    // set. Weights use seed + 1 to differ from the input data.
    conv_case(const conv_shape &shape, data_type_t in, data_type_t wt, data_type_t out,
              uint32_t seed)
        : q(shape), in_dt(in), w_dt(wt), out_dt(out),
          x(data_for((size_t)q.n * q.ic * q.H * q.W, seed, in)),
          w(data_for((size_t)q.oc * q.ic_g() * q.kh * q.kw, seed + 1, wt)) {
        // Tests rely on this order: they replace inputs[0] or inputs[1] when a row needs another
        // layout, and append bias, zero points and requantisation records after them.
        c.inputs = {int_input(kIn, {q.n, q.ic, q.H, q.W}, in, x), weight_tensor(q, w, wt)};
        c.outputs = {output(kOut, {q.n, q.oc, q.oh(), q.ow()}, out)};
        c.work = {{0x30000, 0x40000}};
    }
    // The kernel's window arguments.
    const dim4 shape = {q.n, q.ic, q.H, q.W};
    // The kernels take pointers to these members, so the conv_case has to stay alive, at the same
    // address, until run() has returned.
    const dim2 kn = {q.kh, q.kw}, st = {q.sh, q.sw}, dl = {q.dh, q.dw};
    const padding_t pd = {q.pt, q.pb, q.pl, q.pr};
};


// The asymmetric tile's steps after the window sums: accumulation onto the
// result already present, the saturating bias, the requantisation (each
// when given).
std::vector<int64_t> asym_steps(const conv_shape &q, std::vector<int64_t> s,
                                const std::vector<int64_t> *before,
                                const std::vector<int64_t> *bias, const requant_records *rec,
                                data_type_t out, round_mode_t rm) {
    // Each step is clamped by itself, so the order counts. A sum of 2147483657 is cut to
    // 2147483647 before a bias of -20 gives 2147483627; one clamp at the end would give
    // 2147483637.
    for (size_t i = 0; i < s.size(); i++) {
        // Turns the flat index into an output channel; the modulo removes the batch. With 2
        // batches, 6 channels and 5 x 5 outputs, i = 175 gives 175 / 25 = 7, then 7 % 6 = 1:
        // channel 1 of the second batch.
        const int o = (int)(i / ((size_t)q.oh() * q.ow())) % q.oc;
        if (before) s[i] = sat(s[i] + (*before)[i], DT_INT32);
        if (bias) s[i] = sat(s[i] + (*bias)[o], DT_INT32);
        // `out` and `rm` count only here, so callers may pass a requantised type even when no
        // records are given and the sums stay 32 bits wide.
        if (rec) s[i] = rec->apply(s[i], o, out, rm);
    }
    return s;
}

// ---- symmetric --------------------------------------------------------------------------

struct sym_row {
    const char *what;
    conv_shape q;
    bool in_sign, w_sign;
    data_type_t out;
    bool relu;
    // Upper bound on the shifted result, in output units; 0 means no bound beyond the output type.
    // It also helps to choose which rows get unused edges.
    int limit;
    uint8_t rshift;
    // Nonzero when the weights are one dense kernel over the input channels of both groups. The
    // kernel is still given the real group count.
    int merge;
};

using SymConv = LocalRoad;

// Runs each row through the symmetric kernel and rebuilds the result from plain window sums,
// followed by bias, ReLU, rounding shift, saturation and limit in that order.
TEST_F(SymConv, PathsEqualTheReference) {
    // The rows vary signedness, output type, stride, dilation and uneven pads. With 96 channels in
    // 2 groups the second group starts at channel 48, inside a block of 64, which is the case the
    // moved group input is for.
    const sym_row rows[] = {
        {"int8 data, relu, shift 4", {1, 8, 6, 7, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, true,
         DT_UINT8, true, 0, 4, 0},
        {"uint8 input, relu, shift 4", {2, 8, 6, 7, 5, 1, 3, 3, 2, 1, 1, 2, 1, 0, 2, 1}, false,
         true, DT_UINT8, true, 0, 4, 0},
        {"groups 2, moved group input", {2, 96, 5, 5, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true,
         true, DT_INT16, false, 0, 2, 0},
        {"limit 100 on uint8", {1, 4, 5, 5, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, false,
         DT_UINT8, true, 100, 3, 0},
        {"limit 0, no clamp", {1, 4, 5, 5, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, false,
         DT_UINT8, true, 0, 3, 0},
        {"limit 300 on int16", {1, 4, 5, 5, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, true, true,
         DT_INT16, false, 300, 1, 0},
        {"merged groups", {1, 8, 4, 4, 4, 2, 2, 2, 1, 1, 1, 1, 0, 1, 0, 1}, true, true, DT_INT8,
         false, 0, 5, 1},
    };
    for (const sym_row &r : rows) {
        conv_shape q = r.q;
        // Four rows meet this condition: the first three and "limit 0, no clamp". It has to come
        // before `dense` is copied, so that the reference and the output size see the same unused
        // edges as the kernel.
        if (r.limit == 0 && !r.merge) { q.un[0] = 1; q.un[3] = 2; }  // one tile with unused edges
        // Merged groups: the weights hold all groups as one dense kernel.
        conv_shape dense = q;
        // With one group, ic_g() covers the full input. The merged row has 8 input and 4 output
        // channels, so its 2 x 2 weights grow from 4 x 4 x 4 = 64 values to 4 x 8 x 4 = 128.
        if (r.merge) dense.groups = 1;
        conv_case k(dense, int8_of(r.in_sign), int8_of(r.w_sign), r.out, 7);
        // The range stays well inside INT16, the bias type this kernel is given.
        const std::vector<int64_t> bias = ints(q.oc, 3, -3000, 3000);
        k.c.inputs.push_back(int_input(kBias, {1, q.oc, 1, 1}, DT_INT16, bias, true));
        const int unused[4] = {q.un[0], q.un[1], q.un[2], q.un[3]};
        // The lambda captures by reference, so the row, the case and `unused` have to be in scope
        // when run() calls it.
        k.c.kernel = [&] {
            nodechip_conv_quant_sym_local(kIn, kW, kBias, kOut, kBuf, &k.shape, q.groups, q.oc, &k.kn,
                                          &k.st, &k.dl, &k.pd, 1, r.relu, r.limit, &unused, r.rshift,
                                          k.in_dt, k.w_dt, DT_INT16, r.out, 0, r.merge);
        };
        // A failed ASSERT leaves the whole test function, so the rows after it are not run; `what`
        // tells which row stopped it.
        ASSERT_TRUE(run(k.c)) << r.what;
        // The symmetric kernel takes neither zero points nor pad values, so the reference uses
        // zeros for both, one per output channel and one per input channel.
        std::vector<int64_t> want = window_sums(dense, k.x, k.w,
                                                std::vector<int64_t>(q.oc, 0),
                                                std::vector<int64_t>(q.ic, 0));
        for (size_t i = 0; i < want.size(); i++) {
            const int o = (int)(i / ((size_t)q.oh() * q.ow())) % q.oc;
            int64_t s = want[i] + bias[o];
            // ReLU acts on the biased sum, before the shift. The row "limit 300 on int16" has no
            // ReLU, so its negative results pass through.
            if (r.relu && s < 0) s = 0;
            // Rounding comes before saturation: at shift 4 a sum of 4100 is 256.25, rounds to 256
            // and saturates to 255 on DT_UINT8.
            s = sat(half_up(s, r.rshift), r.out);
            // The limit is itself saturated to the output type, so it stays representable. With
            // shift 3 and limit 100, a sum of 1000 becomes 125 and then 100.
            if (r.limit > 0) s = std::min(s, sat(r.limit, r.out));
            want[i] = s;
        }
        expect_values(k.c, want, r.what);
    }
}

// ---- first-layer re-layout --------------------------------------------------------------

// The convolution's weights after the re-layout: input channel c x T + t
// holds tap t of the folded taps, the kernel keeps the unfolded taps.
Tensor relaid_weights(const conv_shape &q, const std::vector<int64_t> &w, int bits,
                      data_type_t dt) {
    // Bit 1 folds the kernel height into the channels and bit 2 folds the width; the higher bits
    // do not change the weight layout.
    const bool fh = bits & 1, fw = bits & 2;
    // T x taps equals kh x kw whichever bits are set. A folded pixel needs ic x T slots, which has
    // to stay within 64: 3 channels x 9 taps = 27 here.
    const int T = (fh ? q.kh : 1) * (fw ? q.kw : 1);
    const int taps = (fh ? 1 : q.kh) * (fw ? 1 : q.kw);
    std::vector<int64_t> laid((size_t)q.oc * taps * 64, 0);
    for (int o = 0; o < q.oc; o++)
        for (int c = 0; c < q.ic; c++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++) {
                    // With a 3 x 3 kernel and only the width folded, T and taps are both 3. For ky
                    // = 2, kx = 1 this gives t = 1 and tap = 2, so input channel 2 lands in slot 2
                    // x 3 + 1 = 7 of tap 2.
                    const int t = (fh ? ky : 0) * (fw ? q.kw : 1) + (fw ? kx : 0);
                    const int tap = (fh ? 0 : ky) * (fw ? 1 : q.kw) + (fw ? 0 : kx);
                    laid[((size_t)o * taps + tap) * 64 + c * T + t] =
                        w[(((size_t)o * q.ic + c) * q.kh + ky) * q.kw + kx];
                }
    return int_input(kW, {1, q.oc, 1, taps * 64}, dt, laid, true);
}

struct relayout_row {
    // 1 and 2 select the folded axes. With 16 set the case passes the plain input and leaves the
    // broadcast to the kernel; without it the input is spread beforehand.
    int bits;
    // per_channel needs asym as well: the symmetric call has no zero point arguments, while the
    // reference would still apply the drawn values.
    bool asym, per_channel;
};

// Folding taps into channels must not change the result, so the reference is the ordinary
// convolution over the original data and weights, whatever the bits.
TEST_F(SymConv, FirstLayerRelayoutEqualsTheConvolution) {
    // Stride 2 x 1, dilation 1 x 2 and uneven width pads keep the axes distinct, so a swap of
    // height and width would show. The output is 5 x 7.
    const conv_shape q = {2, 3, 9, 8, 5, 1, 3, 3, 2, 1, 1, 2, 1, 1, 2, 1};
    const relayout_row rows[] = {{1 | 2 | 16, false, false}, {1 | 2 | 16 | 32, false, false},
                                 {1, false, false},          {2 | 16, false, false},
                                 {1 | 2 | 16, true, false},  {1 | 2 | 16 | 32, true, true},
                                 {2 | 16, true, true}};
    for (const relayout_row &r : rows) {
        const int T = (r.bits & 1 ? q.kh : 1) * (r.bits & 2 ? q.kw : 1);
        conv_case k(q, DT_INT8, DT_INT8, r.asym ? DT_INT32 : DT_INT16, 21);
        k.c.inputs[1] = relaid_weights(q, k.w, r.bits, DT_INT8);
        // Only the tensor changes here; k.shape keeps the original channel count. For bits = 1, T
        // is 3, so the tensor holds 9 channels while the kernel is still told 3.
        if (!(r.bits & 16))
            k.c.inputs[0] =
                int_input(kIn, {q.n, q.ic * T, q.H, q.W}, DT_INT8, spread_channels(q, k.x, T));
        k.c.work.push_back({0, 0x4000});  // the broadcast fills the input's further lanes
        const std::vector<int64_t> bias = ints(q.oc, 3, -3000, 3000);
        k.c.inputs.push_back(
            int_input(kBias, {1, q.oc, 1, 1}, r.asym ? DT_INT32 : DT_INT16, bias, true));
        // 2 and -7 repeat the literals in the asymmetric call below; change both places together.
        // For symmetric rows they are zero.
        std::vector<int64_t> zp(q.oc, r.asym ? 2 : 0), padv(q.ic, r.asym ? -7 : 0);
        if (r.per_channel) {
            // The drawn values replace the constants in the reference. The kernel still receives 2
            // and -7, but with both constant flags at 0.
            zp = ints(q.oc, 5, -20, 20);
            padv = ints(q.ic, 6, -128, 127);
            per_channel_inputs(k.c, zp, DT_INT8, kKzp, padv, DT_INT8, kPad);
        }
        k.c.kernel = [&] {
            if (r.asym)
                nodechip_conv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf,
                                               &k.shape, 1, q.oc, &k.kn, &k.st, &k.dl, &k.pd, 1, 0, nullptr,
                                               !r.per_channel, !r.per_channel, 2, -7, DT_INT8,
                                               DT_INT8, DT_INT8, DT_INT32, r.bits, 0, 0, DT_INT8,
                                               RM_HALF_UP);
            else
                nodechip_conv_quant_sym_local(kIn, kW, kBias, kOut, kBuf, &k.shape, 1, q.oc, &k.kn,
                                              &k.st, &k.dl, &k.pd, 1, 0, 0, nullptr, 3, DT_INT8,
                                              DT_INT8, DT_INT16, DT_INT16, r.bits, 0);
        };
        ASSERT_TRUE(run(k.c)) << r.bits;
        std::vector<int64_t> want = window_sums(q, k.x, k.w, zp, padv);
        for (size_t i = 0; i < want.size(); i++) {
            // Both kernels add the bias first. The asymmetric one then keeps the 32-bit sum, while
            // the symmetric one rounds by 3 bits and saturates to INT16.
            const int o = (int)(i / ((size_t)q.oh() * q.ow())) % q.oc;
            want[i] = r.asym ? sat(want[i] + bias[o], DT_INT32)
                             : sat(half_up(want[i] + bias[o], 3), DT_INT16);
        }
        const std::string what = "bits " + std::to_string(r.bits) + (r.asym ? " asym" : " sym") +
                                 (r.per_channel ? " per channel" : "");
        expect_values(k.c, want, what.c_str());
    }
}

// ---- asymmetric -------------------------------------------------------------------------

struct asym_row {
    const char *what;
    conv_shape q;
    bool in_sign, w_sign, kzp_sign;
    // When set, the zero points and pads are drawn per channel, and the kzp and pad constants no
    // longer enter the reference.
    bool per_channel;
    int kzp, pad;
    bool bias;
    int requant;  // 0: INT32 result; else the requantised type below
    // Also passed to the kernel when requant is 0, where the result type comes from the
    // accumulator instead.
    data_type_t requant_dt;
    round_mode_t rm;
    bool result_add;
};

using AsymConv = LocalRoad;

// Each row picks its accumulator, zero point form, bias, requantisation and prior result, and
// asym_steps applies the same choices to the window sums.
TEST_F(AsymConv, PathsEqualTheReference) {
    const conv_shape plain = {1, 8, 6, 6, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const conv_shape grouped = {2, 96, 5, 5, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    const asym_row rows[] = {
        {"unsigned, zero point 0", plain, false, false, false, false, 0, 0, false, 0, DT_INT8,
         RM_HALF_UP, false},
        {"zero point 3, pad 5, bias", plain, true, true, true, false, 3, 5, true, 0, DT_INT8,
         RM_HALF_UP, false},
        {"per channel, grouped, bias", grouped, true, false, true, true, 0, 0, true, 0, DT_INT8,
         RM_HALF_UP, false},
        {"requant to int8, half to even", grouped, false, true, false, true, 0, 0, true, 1,
         DT_INT8, RM_HALF_TO_EVEN, false},
        {"requant to uint8, half away", plain, true, true, true, false, -2, 7, true, 1, DT_UINT8,
         RM_HALF_AWAY_FROM_ZERO, false},
        {"result add", plain, true, true, true, false, 1, -3, true, 0, DT_INT8, RM_HALF_UP, true},
    };
    for (const asym_row &r : rows) {
        const conv_shape &q = r.q;
        // The accumulator is unsigned only if no operand can make a product negative: unsigned
        // data, weights and zero point type, and a constant zero point of 0. Just the first row
        // qualifies. Its largest sum is 8 channels x 9 taps x 255 x 255 = 4681800.
        const bool unsigned_acc = !r.in_sign && !r.w_sign && !r.kzp_sign && !r.per_channel &&
                                  r.kzp == 0;
        const data_type_t acc = unsigned_acc ? DT_UINT32 : DT_INT32;
        const data_type_t out = r.requant ? r.requant_dt : acc;
        conv_case k(q, int8_of(r.in_sign), int8_of(r.w_sign), out, 11);
        const data_type_t kzp_dt = int8_of(r.kzp_sign);
        std::vector<int64_t> zp(q.oc, r.kzp), padv(q.ic, r.pad);
        // Zero points go with output channels and pads with input channels, so the grouped shape
        // needs 6 of one and 96 of the other. Pads are drawn in the input's type because they
        // stand in for input values.
        if (r.per_channel) {
            zp = data_for(q.oc, 5, kzp_dt);
            padv = data_for(q.ic, 6, k.in_dt);
            per_channel_inputs(k.c, zp, kzp_dt, kKzp, padv, k.in_dt, kPad);
        }
        const std::vector<int64_t> bias = ints(q.oc, 9, -20000, 20000);
        // The kernel gets the kBias address in either case; the tensor is supplied only when the
        // bias flag tells the kernel to read it.
        if (r.bias) k.c.inputs.push_back(int_input(kBias, {1, q.oc, 1, 1}, DT_INT32, bias, true));
        const requant_records rec(q.oc);
        if (r.requant) {
            k.c.inputs.push_back(rec.tensor(kRq));
        }
        const std::vector<int64_t> before = ints(q.out_count(), 13, -50000, 50000);
        if (r.result_add)  // the output already holds a result
            k.c.inputs.push_back(int_input(kOut, {q.n, q.oc, q.oh(), q.ow()}, DT_INT32, before));
        // The kernel's flags ask whether the values are constant, hence the negated pc in the
        // call.
        const int pc = r.per_channel;
        k.c.kernel = [&] {
            nodechip_conv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf, &k.shape,
                                           q.groups, q.oc, &k.kn, &k.st, &k.dl, &k.pd, r.bias,
                                           r.result_add, nullptr, !pc, !pc, r.kzp, r.pad, k.in_dt,
                                           k.w_dt, kzp_dt, DT_INT32, 0, 0, r.requant,
                                           r.requant_dt, r.rm);
        };
        ASSERT_TRUE(run(k.c)) << r.what;
        const std::vector<int64_t> want =
            asym_steps(q, window_sums(q, k.x, k.w, zp, padv), r.result_add ? &before : nullptr,
                       r.bias ? &bias : nullptr, r.requant ? &rec : nullptr, r.requant_dt, r.rm);
        expect_values(k.c, want, r.what);
    }
}

// ---- dilation above 15 ------------------------------------------------------------------

struct dilation_row {
    const char *what;
    conv_shape q;
    bool result_add, requant;
    // Expected number of BD commands; 0 leaves the count unchecked.
    uint32_t commands;
};

// The rows keep to stride 1 and one group, and where both dilations exceed 15 one kernel axis is
// 1. These are the conditions the refusal test below checks from the other side.
TEST_F(AsymConv, DilationAbove15) {
    // In the right pad row the window spans 16 + 1 = 17 columns of a padded width of 1 + 30 + 2 =
    // 33, giving 17 outputs. That is one more than the 16 phases, so phase 0 has two outputs to
    // write.
    const dilation_row rows[] = {
        // Kernel width 1: the normal path, one convolution and the bias.
        {"dw 16, kw 1", {1, 4, 6, 9, 3, 1, 3, 1, 1, 1, 2, 16, 1, 1, 0, 0}, false, false, 2},
        // 16 phases of gather, convolution, bias and copy-out.
        {"dw 16, kw 3, dh 2", {1, 4, 7, 50, 3, 1, 3, 3, 1, 1, 2, 16, 1, 1, 1, 1}, false, false,
         64},
        {"dh 17, kh 2, requantised", {2, 4, 40, 6, 3, 1, 2, 3, 1, 1, 17, 1, 2, 1, 1, 1}, false,
         true, 0},
        {"dw 20, result add", {1, 4, 5, 45, 3, 1, 2, 2, 1, 1, 1, 20, 0, 1, 3, 2}, true, false, 0},
        {"dh 20 with kh 1, dw 20", {1, 4, 5, 45, 3, 1, 1, 2, 1, 1, 20, 20, 0, 0, 3, 2}, false,
         false, 0},
        // Pad left plus width leaves 15 columns past the last whole phase
        // cycle, so the second right pad position falls into phase 0: that
        // phase reads one pad on each side and writes outputs 0 and 16.
        {"dw 16, right pad wrapping to phase 0", {1, 4, 3, 30, 3, 1, 2, 2, 1, 1, 1, 16, 0, 0, 1, 2},
         false, false, 0},
        {"dh 16, bottom pad wrapping to phase 0", {1, 4, 30, 3, 3, 1, 2, 2, 1, 1, 16, 1, 1, 2, 0, 0},
         false, false, 0},
    };
    for (const dilation_row &r : rows) {
        const conv_shape &q = r.q;
        conv_case k(q, DT_INT8, DT_UINT8, r.requant ? DT_INT8 : DT_INT32, 31);
        // Every row uses per-channel zero points and pads, so the call passes 0 for both constant
        // flags and the constants play no part.
        std::vector<int64_t> zp = ints(q.oc, 5, -20, 20), padv = ints(q.ic, 6, -128, 127);
        per_channel_inputs(k.c, zp, DT_INT8, kKzp, padv, DT_INT8, kPad);
        const std::vector<int64_t> bias = ints(q.oc, 9, -20000, 20000);
        k.c.inputs.push_back(int_input(kBias, {1, q.oc, 1, 1}, DT_INT32, bias, true));
        const requant_records rec(q.oc);
        if (r.requant)
            k.c.inputs.push_back(rec.tensor(kRq));
        const std::vector<int64_t> before = ints(q.out_count(), 13, -50000, 50000);
        // The earlier result is loaded at kOut itself, since the kernel accumulates in place. No
        // row combines this with requantisation, a pair the kernel refuses.
        if (r.result_add)
            k.c.inputs.push_back(int_input(kOut, {q.n, q.oc, q.oh(), q.ow()}, DT_INT32, before));
        k.c.kernel = [&] {
            nodechip_conv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf, &k.shape, 1,
                                           q.oc, &k.kn, &k.st, &k.dl, &k.pd, 1, r.result_add, nullptr, 0,
                                           0, 0, 0, DT_INT8, DT_UINT8, DT_INT8, DT_INT32, 0, 0,
                                           r.requant, DT_INT8, RM_HALF_TO_EVEN);
        };
        ASSERT_TRUE(run(k.c)) << r.what;
        const std::vector<int64_t> want =
            asym_steps(q, window_sums(q, k.x, k.w, zp, padv), r.result_add ? &before : nullptr,
                       &bias, r.requant ? &rec : nullptr, DT_INT8, RM_HALF_TO_EVEN);
        expect_values(k.c, want, r.what);
        // Guards the choice of path as well as the values: 2 commands show that a kernel of width
        // 1 is not split into phases, and 64 is 16 phases x 4 steps.
        if (r.commands) {
            EXPECT_EQ(k.c.bd_commands, r.commands) << r.what;
        }
    }
}

TEST_F(AsymConv, DilationAbove15Refusals) {
    struct row {
        dim2 stride, dilation, kernel;
        int groups, result_add, do_requant;
        const char *expr;
    };
    // Each row breaks one condition and meets the others, so the expression in the message
    // identifies the check that fired.
    const row rows[] = {
        {{2, 1}, {2, 16}, {3, 3}, 1, 0, 0, "stride->h ==1 && stride->w == 1"},
        {{1, 1}, {1, 16}, {3, 3}, 2, 0, 0, "groups == 1"},
        {{1, 1}, {16, 16}, {3, 3}, 1, 0, 0,
         "!(dilation->h > 15 && kernel->h > 1 && dilation->w > 15 && kernel->w > 1)"},
        {{1, 1}, {1, 16}, {3, 3}, 1, 1, 1, "!(result_add && do_requant)"},
    };
    for (const row &r : rows) {
        // No tensors are needed, because the kernel is expected to stop at its argument checks.
        Case c{{}, {}};
        const dim4 shape = {1, 4, 60, 60};
        const padding_t pd = {0, 0, 0, 0};
        c.kernel = [&] {
            nodechip_conv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf, &shape,
                                           r.groups, 4, &r.kernel, &r.stride, &r.dilation, &pd, 0,
                                           r.result_add, nullptr, 1, 1, 0, 0, DT_INT8, DT_INT8,
                                           DT_INT8, DT_INT32, 0, 0, r.do_requant, DT_INT8,
                                           RM_HALF_UP);
        };
        // The death test checks the exit code and the message, which must name the source path,
        // the function and the failed expression. The [0-9]+ pattern accepts whatever number is
        // there, so edits that move the check do not break the test.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(
                        "firmware_core/src/local_layer/qet9k/nodechip_conv_quant_local",
                        "_nodechip_conv_quant_asym_local_dilation15", "[0-9]+", r.expr)
                        .substr(1))
            << r.expr;
    }
}

// ---- stride above 15 --------------------------------------------------------------------

// Pre-cut weights: piece (j, k) of ph x pw taps at (j x Pw + k) x ph x pw x
// 64 bytes per lane (ic <= 64, oc <= 64), tap (j x ph + y, k x pw + x).
Tensor precut_weights(const conv_shape &q, const std::vector<int64_t> &w, int ph, int pw,
                      local_addr_t at) {
    // ph and pw have to divide the kernel size exactly; with a remainder the last taps would
    // belong to a piece beyond Ph or Pw.
    const int Ph = q.kh / ph, Pw = q.kw / pw;
    std::vector<int64_t> laid((size_t)q.oc * Ph * Pw * ph * pw * 64, 0);
    const size_t per_o = (size_t)Ph * Pw * ph * pw * 64;
    for (int o = 0; o < q.oc; o++)
        for (int i = 0; i < q.ic; i++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++) {
                    // For 30 x 3 taps cut into pieces of 15 x 3, tap (17, 2) gives j = 1, y = 2, k
                    // = 0, x = 2. It becomes tap (15 + 2) x 3 + 2 = 53 of the channel, at byte 53
                    // x 64 + i.
                    const int j = ky / ph, y = ky % ph, k = kx / pw, x = kx % pw;
                    laid[o * per_o + ((((size_t)j * Pw + k) * ph + y) * pw + x) * 64 + i] =
                        w[(((size_t)o * q.ic + i) * q.kh + ky) * q.kw + kx];
                }
    return int_input(at, {1, q.oc, 1, (int)per_o}, DT_INT8, laid, true);
}

struct stride_row {
    const char *what;
    conv_shape q;
    int ph, pw;  // expected piece sizes
    int merge;
    bool per_channel;
};

// The expected piece sizes are the largest divisors not above 15: 30 gives 15, 28 gives 14, 16
// gives 8, and the prime 17 falls to single taps. The rows check the values as well as the cut.
TEST_F(AsymConv, StrideAbove15CutsTheKernel) {
    const stride_row rows[] = {
        {"30 taps under stride 16", {1, 4, 46, 5, 3, 1, 30, 3, 16, 1, 1, 1, 1, 1, 1, 1}, 15, 3, 0,
         false},
        {"28 taps", {2, 4, 44, 6, 3, 1, 28, 2, 16, 2, 1, 1, 2, 3, 0, 1}, 14, 2, 0, true},
        {"17 taps, width only", {1, 4, 5, 60, 3, 1, 3, 17, 1, 20, 1, 1, 1, 1, 2, 3}, 3, 1, 0,
         true},
        {"both cut", {1, 3, 34, 40, 2, 1, 16, 30, 17, 16, 1, 1, 1, 0, 1, 2}, 8, 15, 0, false},
        {"merged groups", {1, 8, 40, 5, 4, 2, 30, 1, 16, 1, 1, 1, 0, 0, 0, 0}, 15, 1, 1, false},
    };
    const local_addr_t kWp = L(0, 0x10000);
    for (const stride_row &r : rows) {
        conv_shape q = r.q;
        conv_shape dense = q;
        dense.groups = 1;  // merged groups: the weights hold one dense kernel
        conv_case k(dense, DT_INT8, DT_INT8, DT_INT8, 41);
        // Replaces the uncut weights the constructor laid out. k.w keeps the plain order, so the
        // reference is unaffected by the cut.
        k.c.inputs[1] = precut_weights(dense, k.w, r.ph, r.pw, kWp);
        // 3 and -5 have to match the constants in the kernel call below.
        std::vector<int64_t> zp(q.oc, 3), padv(q.ic, -5);
        if (r.per_channel) {
            zp = ints(q.oc, 5, -20, 20);
            padv = ints(q.ic, 6, -128, 127);
            per_channel_inputs(k.c, zp, DT_INT8, kKzp, padv, DT_INT8, kPad);
        }
        const std::vector<int64_t> bias = ints(q.oc, 9, -20000, 20000);
        k.c.inputs.push_back(int_input(kBias, {1, q.oc, 1, 1}, DT_INT32, bias, true));
        const requant_records rec(q.oc);
        k.c.inputs.push_back(rec.tensor(kRq));
        // The requantised output replaces the INT32 result in place.
        k.c.outputs = {output(kOut, {q.n, q.oc, q.oh(), q.ow()}, DT_INT8)};
        // The INT32 result takes four times the bytes of the INT8 output declared at the same
        // address, so the area around it is declared as work too.
        k.c.work = {{0x20000, 0x28000}};
        // The scratch place depends on which stride is large: a height stride above 15 uses kBuf,
        // also when both are. The width-only row has 3 x 17 x 64 = 3264 weight bytes per channel,
        // well below the 10000 where its gather area starts.
        if (q.sh > 15)
            k.c.work.push_back({0x30000, 0x40000});
        else  // the width-only gather area: 10000 bytes after the weights
            k.c.work.push_back({0x10000 + 10000, 0x18000});
        // Needed for the loop over k.c.cmds below, which inspects the commands the kernel issued.
        k.c.record = true;
        const int pc = r.per_channel;
        k.c.kernel = [&] {
            nodechip_conv_quant_asym_local(kIn, kWp, kBias, kKzp, kPad, kRq, kOut, kBuf, &k.shape,
                                           q.groups, q.oc, &k.kn, &k.st, &k.dl, &k.pd, 1, 0, nullptr, !pc,
                                           !pc, 3, -5, DT_INT8, DT_INT8, DT_INT8, DT_INT32, 0,
                                           r.merge, 1, DT_INT8, RM_HALF_AWAY_FROM_ZERO);
        };
        ASSERT_TRUE(run(k.c)) << r.what;
        const std::vector<int64_t> want =
            asym_steps(q, window_sums(dense, k.x, k.w, zp, padv), nullptr, &bias, &rec, DT_INT8,
                       RM_HALF_AWAY_FROM_ZERO);
        expect_values(k.c, want, r.what);
        // Correct values alone would not show how the kernel was cut, so the convolution commands
        // are checked for size and number. The row "both cut" expects (16 / 8) x (30 / 15) = 4,
        // and the 17-tap row expects 17.
        int convs = 0;
        for (const Cmd &cmd : k.c.cmds) {
            if (cmd.f(BD_FUNC_F) != (uint64_t)BD_CONV) continue;
            convs++;
            EXPECT_EQ(cmd.f(CONV_KH), (uint64_t)r.ph) << r.what;
            EXPECT_EQ(cmd.f(CONV_KW), (uint64_t)r.pw) << r.what;
        }
        EXPECT_EQ(convs, (q.kh / r.ph) * (q.kw / r.pw)) << r.what;
    }
}

TEST_F(AsymConv, StrideAbove15Refusals) {
    struct row {
        int groups;
        dim2 kernel, stride;
        const char *expr;
    };
    // The first row passes two groups without the merge flag; the merged row above runs two groups
    // with it. In the second row 17 x 15 x 64 = 16320 bytes exceed the 10000 allowed.
    const row rows[] = {
        {2, {30, 1}, {16, 1}, "groups == 1"},
        // 17 pieces of 15 x 1 x 64 bytes reach past the width gather area.
        {1, {15, 17}, {1, 16}, "precut_weight_bytes <= 10000"},
    };
    for (const row &r : rows) {
        Case c{{}, {}};
        const dim4 shape = {1, 8, 40, 40};
        const dim2 dl = {1, 1};
        const padding_t pd = {0, 0, 0, 0};
        c.kernel = [&] {
            nodechip_conv_quant_asym_local(kIn, kW, kBias, kKzp, kPad, kRq, kOut, kBuf, &shape,
                                           r.groups, 4, &r.kernel, &r.stride, &dl, &pd, 0, 0,
                                           nullptr, 1, 1, 0, 0, DT_INT8, DT_INT8, DT_INT8,
                                           DT_INT32, 0, 0, 0, DT_INT8, RM_HALF_UP);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(
                        "firmware_core/src/local_layer/qet9k/nodechip_conv_quant_local",
                        "_nodechip_conv_quant_asym_local_stride15", "[0-9]+", r.expr)
                        .substr(1))
            << r.expr;
    }
}

}  // namespace

}  // namespace host_local_layer_conv_quant_local_test
