// The float convolution tile on the local-kernel road: the plain, grouped,
// merged, first-layer re-layout and decomposed paths against a plain
// reference (window sums in double, bias, the output type's rounding, ReLU
// and the upper limit), the commands each path issues, accumulation onto the
// output, and the checks. Data are small integers, so every sum is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base_def.h"
#include "conv_fields.h"
#include "host/local_layer/local_conv_ref.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_conv_float_local.h"

namespace host_local_layer_conv_float_local_test {

namespace {

using namespace qk_local_test;

// Same lane 0 layout idea as in the tile below: input, weights, bias, output and scratch in
// ascending order. kBias and kBuf reappear as plain numbers in the work ranges of tile and must be
// changed together with them.
constexpr local_addr_t kIn = L(0, 0x0000), kW = L(0, 0x10000), kBias = L(0, 0x1c000);
constexpr local_addr_t kOut = L(0, 0x20000), kBuf = L(0, 0x30000);

// Input channels stored per output channel. This can exceed ic_g when the type's layout pads
// channels, so sizes are computed from it while loops over real weights run to ic_g.
int icA(const conv_shape &q, data_type_t dt) { return weight_channels(q.ic_g(), dt); }

// The weights in the caller's layout: output channels across lanes from
// lane 0, kh x kw x icA elements each; w is (oc, ic_g, kh, kw).
Tensor weight_tensor(const conv_shape &q, const std::vector<float> &w, data_type_t dt,
                     local_addr_t at = kW) {
    const int K = icA(q, dt) * q.kh * q.kw;
    // Zero-filled first, so that channels added by the layout's padding carry no weight.
    std::vector<float> laid((size_t)q.oc * K, 0.0f);
    for (int o = 0; o < q.oc; o++)
        for (int i = 0; i < q.ic_g(); i++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++)
                    laid[(size_t)o * K + weight_index(i, ky, kx, q.kh, q.kw, dt)] =
                        w[(((size_t)o * q.ic_g() + i) * q.kh + ky) * q.kw + kx];
    return fp_input(at, {1, q.oc, 1, K}, dt, laid, true);
}

// Kernel segments of an axis whose stride exceeds 15.
struct cut {
    // Splits a kernel axis into segments of at most 15 taps once the stride exceeds 15; with a
    // smaller stride there is one segment, whatever the kernel size.
    int count, k;
    // Rounds k / 15 up: kernel 15 gives 1 segment, 16 gives 2 and 31 gives 3. The initialiser uses
    // the parameter k_ because the member k is set after count.
    cut(int k_, int s) : count(s > 15 ? (k_ - 1) / 15 + 1 : 1), k(k_) {}
    // The remainder goes to the first segments, one tap each: 31 taps in 3 segments make 11, 10,
    // 10.
    int size(int j) const { return k / count + (j < k % count ? 1 : 0); }
    // Sum of the sizes before segment j; for 11, 10, 10 the offsets are 0, 11 and 21.
    int offset(int j) const {
        int o = 0;
        for (int i = 0; i < j; i++) o += size(i);
        return o;
    }
    // Rounds k / count up, which equals the size of segment 0: (31 - 1) / 3 + 1 = 11. Slots are
    // sized by it so that they have equal length.
    int largest() const { return (k - 1) / count + 1; }
};

// Weights pre-cut into kernel segments, all in lane 0: group g, segment (p, q)
// at slot (g x Ph x Pw + p x Pw + q), a slot spanning largest h x largest w
// x icA x ceil(oc_g / 64) elements per lane; within it the segment's own
// weight tensor (kernel size x icA per output channel).
Tensor precut_weights(const conv_shape &q, const std::vector<float> &w, data_type_t dt) {
    const cut ch(q.kh, q.sh), cw(q.kw, q.sw);
    // Output channels beyond 64 wrap into further rows of the same lanes: oc_g 80 needs 2 rows.
    const int A = icA(q, dt), rows = (q.oc_g() + 63) / 64;
    const size_t slot = (size_t)ch.largest() * cw.largest() * A * rows;
    // Each group's weights start again in lane 0, so the groups lie one after another inside the
    // lane instead of across lanes as in weight_tensor.
    const size_t per_lane = (size_t)q.groups * ch.count * cw.count * slot;
    // Covers 64 lanes even when oc_g is smaller. Lanes without a channel, and the tail of slots
    // holding a shorter segment, stay zero.
    std::vector<float> lanes(64 * per_lane, 0.0f);
    for (int g = 0; g < q.groups; g++)
        for (int p = 0; p < ch.count; p++)
            for (int r = 0; r < cw.count; r++) {
                const int kp = ch.size(p), kq = cw.size(r);
                // Slots are numbered by group, then height segment, then width segment. An axis
                // that is not cut has count 1 and drops out of the index.
                const size_t base = ((size_t)(g * ch.count + p) * cw.count + r) * slot;
                for (int o = 0; o < q.oc_g(); o++)
                    for (int i = 0; i < q.ic_g(); i++)
                        for (int y = 0; y < kp; y++)
                            for (int x = 0; x < kq; x++) {
                                // Inside the slot the stride is the segment's own size kp x kq x
                                // A, not that of the largest one. Output channel 70 goes to lane 6
                                // at row 1, one such step past base.
                                const size_t at = base + (size_t)(o / 64) * kp * kq * A +
                                                  weight_index(i, y, x, kp, kq, dt);
                                const int oo = g * q.oc_g() + o;
                                // The source index adds the segment's offset to y and x, so that
                                // taps keep their place in the uncut kernel; oo is the channel
                                // counted over all groups.
                                lanes[(size_t)(o % 64) * per_lane + at] =
                                    w[(((size_t)oo * q.ic_g() + i) * q.kh + ch.offset(p) + y) *
                                          q.kw +
                                      cw.offset(r) + x];
                            }
            }
    return fp_input(kW, {1, 64, 1, (int)per_lane}, dt, lanes, true);
}

// The plain reference: the window sums of the used input (the data are
// integers), bias, `before`, the output type, ReLU, the limit in the output
// type.
std::vector<float> reference(const conv_shape &q, const std::vector<float> &x,
                             const std::vector<float> &w, const std::vector<float> &bias,
                             bool relu, float limit, data_type_t odt,
                             const std::vector<float> *before = nullptr) {
    // The two zero vectors, one entry per output and per input channel, leave the sums without
    // zero point and with zero padding.
    const std::vector<int64_t> sums =
        window_sums(q, std::vector<int64_t>(x.begin(), x.end()),
                    std::vector<int64_t>(w.begin(), w.end()), std::vector<int64_t>(q.oc, 0),
                    std::vector<int64_t>(q.ic, 0));
    const size_t plane = (size_t)q.oh() * q.ow();
    std::vector<float> y(sums.size());
    for (size_t i = 0; i < y.size(); i++) {
        double acc = (double)sums[i] + bias[(i / plane) % q.oc];
        // The old output joins before rounding and clamping. A new sum of 10 over an old value of
        // -20 therefore gives -10 and, with ReLU, 0.
        if (before) acc += (*before)[i];
        // Rounding happens once, on the finished sum, and comes before ReLU and the limit; the
        // limit is rounded to the same type.
        float v = round_to((float)acc, odt);
        if (relu) v = std::max(v, 0.0f);
        if (limit > 0) v = std::min(v, round_to(limit, odt));
        y[i] = v;
    }
    return y;
}

// One tile: shape, types, data and the kernel's arguments.
struct tile {
    // Holds one case from data to kernel call. The usual order is to construct, adjust fields or
    // c.inputs, call arm(), run, then compare with want().
    conv_shape q;
    data_type_t idt, odt;
    std::vector<float> x, w, bias;
    bool relu = true;
    float limit = 6.0f;
    int merge = 0, bits = 0, result_add = 0;
    local_addr_t weight = kW;
    Case c;

    tile(const conv_shape &shape, data_type_t in, data_type_t out, uint32_t seed)
        : q(shape), idt(in), odt(out), x(small_ints((size_t)q.n * q.ic * q.H * q.W, seed, -2, 2)),
          w(small_ints((size_t)q.oc * q.ic_g() * q.kh * q.kw, seed + 1, -2, 2)),
          bias(small_ints(q.oc, seed + 2, -3, 3)) {
        // Matches the condition in cut: above stride 15 on either axis the weights must already be
        // in segments, otherwise they take the plain layout.
        const bool precut = q.sh > 15 || q.sw > 15;
        // The order input, weights, bias is relied on: the tests below replace c.inputs[0] and
        // c.inputs[1] by index.
        c.inputs = {fp_input(kIn, {q.n, q.ic, q.H, q.W}, idt, x),
                    precut ? precut_weights(q, w, idt) : weight_tensor(q, w, idt),
                    fp_input(kBias, {1, q.oc, 1, 1}, DT_FP32, bias, true)};
        c.outputs = {output(kOut, {q.n, q.oc, q.oh(), q.ow()}, odt)};
        c.work = {{0x30000, 0x40000}};
        // Large dilation alone keeps the plain weight layout but still needs the wider work
        // ranges.
        if (precut || q.dh > 15 || q.dw > 15) {
            // Later groups overwrite the weights and bias in lane 0; a group's
            // input is moved to lane 0 of the input area.
            c.work.push_back(c.inputs[1].lane_range());
            c.work.push_back({0x1c000, 0x20000});
        }
    }
    // These arrays are filled from q once, at construction. call() reads groups, oc and the unused
    // edges from q later, so changing t.q afterwards affects those arguments and the reference,
    // but not the sizes, strides or pads passed here.
    const dim4 shape = {q.n, q.ic, q.H, q.W};
    const dim2 kn = {q.kh, q.kw}, st = {q.sh, q.sw}, dl = {q.dh, q.dw};
    const padding_t pd = {q.pt, q.pb, q.pl, q.pr};

    void call() {
        const int unused[4] = {q.un[0], q.un[1], q.un[2], q.un[3]};
        // The bias flag follows the vector, which the constructor fills with oc values, so bias is
        // on unless a test clears it.
        nodechip_conv_float_local(kIn, weight, kBias, kOut, kBuf, &shape, limit, q.groups, q.oc,
                                  &kn, &st, &dl, &pd, !bias.empty(), relu, result_add, &unused,
                                  idt, odt, merge, bits);
    }
    void arm() {
        // Captures this, so the tile must not be copied or moved between arm() and run. Fields set
        // after arm() still count, because they are read during the call.
        c.kernel = [this] { call(); };
    }
    // Leaves out any former output, so a case with result_add must call reference itself and pass
    // the old values.
    std::vector<float> want() const { return reference(q, x, w, bias, relu, limit, odt); }
};

// The recorded convolutions' kernel heights and widths.
std::vector<std::pair<int, int>> conv_kernels(const Case &c) {
    // Keeps the order of issue, so comparing with an expected list checks the sequence of segments
    // too. The list is filled from c.cmds and needs record set before the run.
    std::vector<std::pair<int, int>> k;
    for (const Cmd &cmd : c.cmds)
        if (cmd.f(BD_FUNC_F) == (uint64_t)BD_CONV)
            k.push_back({(int)cmd.f(CONV_KH), (int)cmd.f(CONV_KW)});
    return k;
}

using ConvFloat = LocalRoad;

// ---- plain path ----------------------------------------------------------------------------

struct plain_row {
    const char *what;
    data_type_t idt, odt;
    int un[4];
    float limit;
    uint32_t commands;  // convolution, maximum, minimum
};

// Counts commands besides comparing values: convolution, ReLU and limit make 3, and a limit of 0
// or below drops the minimum and leaves 2.
TEST_F(ConvFloat, PlainPathIssuesOneConvolutionAndEqualsTheReference) {
    const conv_shape base = {2, 8, 9, 10, 5, 1, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1};
    const plain_row rows[] = {
        {"fp32", DT_FP32, DT_FP32, {0, 0, 0, 0}, 6.0f, 3},
        {"fp16 to fp32", DT_FP16, DT_FP32, {0, 0, 0, 0}, 6.0f, 3},
        {"bf16", DT_BFP16, DT_BFP16, {0, 0, 0, 0}, 6.0f, 3},
        {"fp32, unused 1 2 0 3", DT_FP32, DT_FP32, {1, 2, 0, 3}, 6.0f, 3},
        {"fp16, unused 1 2 0 3", DT_FP16, DT_FP16, {1, 2, 0, 3}, 6.0f, 3},
        {"limit 0: no minimum", DT_FP32, DT_FP32, {0, 0, 0, 0}, 0.0f, 2},
        {"limit -1: no minimum", DT_BFP16, DT_FP32, {0, 0, 0, 0}, -1.0f, 2},
    };
    for (const plain_row &r : rows) {
        conv_shape q = base;
        // Done before the tile is built, since the constructor copies q and takes the output shape
        // from it.
        std::copy(r.un, r.un + 4, q.un);
        tile t(q, r.idt, r.odt, 11);
        t.limit = r.limit;
        t.c.record = true;
        t.arm();
        ASSERT_TRUE(run(t.c)) << r.what;
        EXPECT_EQ(t.c.bd_commands, r.commands) << r.what;
        ASSERT_EQ(conv_kernels(t.c).size(), 1u) << r.what;
        expect_floats(t.c, t.want(), r.what);
    }
}

// ---- grouped and merged paths --------------------------------------------------------------

struct group_row {
    const char *what;
    data_type_t idt, odt;
    int merge;
    uint32_t commands;
};

// With 64 channels in 4 groups, each group has 16, so all but the first start away from lane 0.
TEST_F(ConvFloat, GroupedAndMergedPathsEqualTheReference) {
    // n 2, ic = oc = 64, groups 4: the groups start in lanes 0, 16, 32, 48.
    const conv_shape q = {2, 64, 5, 6, 64, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    // The final + 2 is ReLU and the limit, issued once for the whole output. The totals are 10 for
    // fp32, 16 for fp16, where the three groups off lane 0 take two more commands each, and 3 when
    // merged.
    const group_row rows[] = {
        {"fp32 groups read in place", DT_FP32, DT_FP32, 0, 4 * 2 + 2},
        {"fp16 groups off lane 0 moved first", DT_FP16, DT_FP16, 0, 4 * 2 + 3 * 2 + 2},
        {"merged groups: one convolution", DT_FP32, DT_FP32, 1, 1 + 2},
    };
    for (const group_row &r : rows) {
        conv_shape shape = q;
        // Must precede construction: with groups 1 the constructor generates weights for 64 x 64
        // channels instead of 64 x 16.
        if (r.merge) shape.groups = 1;  // the weights hold all groups as one dense kernel
        tile t(shape, r.idt, r.odt, 5);
        // The kernel is still told of 4 groups, although the merged weights were generated as one
        // dense kernel. The data sizes are already fixed, so this changes the argument alone.
        t.q.groups = q.groups;
        t.merge = r.merge;
        t.c.record = true;
        t.arm();
        ASSERT_TRUE(run(t.c)) << r.what;
        EXPECT_EQ(t.c.bd_commands, r.commands) << r.what;
        for (const auto &k : conv_kernels(t.c)) EXPECT_EQ(k, std::make_pair(3, 3)) << r.what;
        // Put back before want(), because the reference derives ic_g from q and would misread
        // dense weights with groups 4. In the unmerged rows this changes nothing.
        t.q.groups = shape.groups;
        expect_floats(t.c, t.want(), r.what);
    }
}

// ---- first-layer re-layout -----------------------------------------------------------------

// The convolution's weights after the re-layout: input channel c x T + t
// holds folded tap t, the kernel keeps the unfolded taps.
Tensor relaid_weights(const conv_shape &q, const std::vector<float> &w, int bits,
                      data_type_t dt) {
    // Bit 1 folds the kernel height into the channels and bit 2 the width; bit 16 plays no part in
    // the weight layout.
    const bool fh = bits & 1, fw = bits & 2;
    // T is the number of taps folded into channels. For 7 x 7 with the height folded, T is 7 and
    // the remaining kernel 1 x 7; for 3 x 3 with both folded, T is 9 and the kernel 1 x 1.
    const int T = (fh ? q.kh : 1) * (fw ? q.kw : 1);
    const int kh = fh ? 1 : q.kh, kw = fw ? 1 : q.kw;
    // Two-byte types round the channel count up to a multiple of 32: ic 3 with T 9 gives C 27 and
    // A 32, while a four-byte type keeps 27.
    const int C = q.ic * T, A = tpu_data_type_size(dt) == 2 ? (C + 31) / 32 * 32 : C;
    const int K = A * kh * kw;
    std::vector<float> laid((size_t)q.oc * K, 0.0f);
    for (int o = 0; o < q.oc; o++)
        for (int c = 0; c < q.ic; c++)
            for (int ky = 0; ky < q.kh; ky++)
                for (int kx = 0; kx < q.kw; kx++) {
                    // Folded taps count row by row. With both axes of a 3 x 3 kernel folded, ky 2
                    // and kx 1 give t = 2 x 3 + 1 = 7, and for input channel 1 the new channel is
                    // 1 x 9 + 7 = 16. An axis that is not folded adds nothing to t.
                    const int t = (fh ? ky : 0) * (fw ? q.kw : 1) + (fw ? kx : 0);
                    laid[(size_t)o * K + weight_index(c * T + t, fh ? 0 : ky, fw ? 0 : kx, kh, kw,
                                                      dt)] =
                        w[(((size_t)o * q.ic + c) * q.kh + ky) * q.kw + kx];
                }
    return fp_input(kW, {1, q.oc, 1, K}, dt, laid, true);
}

struct relayout_row {
    const char *what;
    conv_shape q;
    int bits;
    data_type_t idt, odt;
};

// The folded convolution must give the same numbers as the direct one, so the reference keeps
// using the original t.x and t.w, and only the tensors handed to the kernel change.
TEST_F(ConvFloat, FirstLayerRelayoutEqualsTheDirectConvolution) {
    const conv_shape k7 = {2, 3, 15, 14, 6, 1, 7, 7, 2, 2, 1, 1, 3, 3, 3, 2};
    const conv_shape k3 = {2, 3, 9, 8, 5, 1, 3, 3, 2, 1, 1, 2, 1, 1, 2, 1};
    const relayout_row rows[] = {
        {"7 x 7 stride 2, height folded (T 7)", k7, 1, DT_FP32, DT_FP32},
        {"7 x 7 stride 2, height folded, broadcast", k7, 1 | 16, DT_FP32, DT_FP32},
        {"3 x 3, both folded (T 9)", k3, 1 | 2, DT_FP32, DT_FP32},
        {"3 x 3, both folded, broadcast", k3, 1 | 2 | 16, DT_FP32, DT_FP32},
        {"3 x 3, both folded, broadcast, fp16", k3, 1 | 2 | 16, DT_FP16, DT_FP32},
    };
    for (const relayout_row &r : rows) {
        const int T = (r.bits & 1 ? r.q.kh : 1) * (r.bits & 2 ? r.q.kw : 1);
        tile t(r.q, r.idt, r.odt, 21);
        t.bits = r.bits;
        // Replaces the plain weights the constructor stored at index 1.
        t.c.inputs[1] = relaid_weights(r.q, t.w, r.bits, r.idt);
        // Without bit 16 the kernel expects an input already spread to ic x T channels, so the
        // test prepares it. With bit 16 the input stays as it is and the kernel spreads it.
        if (!(r.bits & 16))
            t.c.inputs[0] = fp_input(kIn, {r.q.n, r.q.ic * T, r.q.H, r.q.W}, r.idt,
                                     spread_channels(r.q, t.x, T));
        t.c.work.push_back(t.c.inputs[0].lane_range());  // the broadcast fills further lanes
        t.arm();
        ASSERT_TRUE(run(t.c)) << r.what;
        expect_floats(t.c, t.want(), r.what);
    }
}

TEST_F(ConvFloat, RelayoutBeyondOneChannelRowIsRefused) {
    // 7 x 7 with both bits: T x ic = 49 x 3 = 147.
    const conv_shape q = {1, 3, 15, 14, 4, 1, 7, 7, 2, 2, 1, 1, 3, 3, 3, 2};
    tile t(q, DT_FP32, DT_FP32, 3);
    // Both folds are needed to pass the bound: the height alone would give 7 x 3 = 21 channels,
    // which fits in 64.
    t.bits = 1 | 2 | 16;
    t.arm();
    EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_conv_float_local",
                                    "nodechip_conv_float_local", "[0-9]+", "T * ic <= 64")
                    .substr(1));
}

// ---- decomposition -------------------------------------------------------------------------

struct special_row {
    // An empty kernels list does not mean no convolutions; it selects the check for one
    // convolution per output row or column.
    const char *what;
    conv_shape q;
    std::vector<std::pair<int, int>> kernels;  // the recorded convolutions' kernels
};

// The rows stand on both sides of the threshold: 15 still takes the normal path, while 16 in
// stride or dilation is decomposed. The four kernels in the groups 2 rows equal n 2 times 2
// groups.
TEST_F(ConvFloat, DecompositionGeometryEqualsTheReference) {
    // n, ic, H, W, oc, groups, kh, kw, sh, sw, dh, dw, pads t b l r
    const special_row rows[] = {
        {"stride and dilation 15: normal path",
         {1, 4, 20, 33, 3, 1, 2, 3, 15, 15, 15, 15, 1, 0, 2, 1},
         {{2, 3}}},
        {"stride 16 in h, kernel 3", {1, 4, 40, 9, 3, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, {{3, 3}}},
        {"stride 16 in w, groups 2", {2, 8, 7, 40, 4, 2, 3, 2, 1, 16, 1, 1, 1, 1, 0, 1},
         {{3, 2}, {3, 2}, {3, 2}, {3, 2}}},
        {"dilation 16 in h, groups 2", {2, 8, 40, 7, 4, 2, 3, 3, 1, 1, 16, 1, 1, 0, 1, 1},
         {{3, 3}, {3, 3}, {3, 3}, {3, 3}}},
        {"kernel 16, stride 16: segments 8 and 8",
         {1, 3, 40, 6, 2, 1, 16, 2, 16, 1, 1, 1, 2, 1, 0, 0},
         {{8, 2}, {8, 2}}},
        {"kernel 31, stride 16: segments 11, 10, 10",
         {1, 2, 50, 5, 2, 1, 31, 1, 16, 1, 1, 1, 3, 2, 0, 0},
         {{11, 1}, {10, 1}, {10, 1}}},
        {"dilation 16 in w, kernel 3: gathered columns",
         {1, 4, 6, 40, 3, 1, 2, 3, 1, 1, 1, 16, 1, 0, 3, 2},
         {{2, 3}}},
        {"dilation 20 in w, kernel 16: per column",
         {1, 2, 4, 320, 2, 1, 2, 16, 1, 1, 1, 20, 0, 1, 3, 2},
         {}},
        {"dilation 16 in h, kernel 16: per row",
         {1, 2, 260, 5, 2, 1, 16, 2, 1, 1, 16, 1, 2, 1, 1, 0},
         {}},
    };
    // Each geometry runs in both types, because the weight layout and the group moves depend on
    // the element size.
    const std::pair<data_type_t, data_type_t> types[] = {{DT_FP32, DT_FP32}, {DT_FP16, DT_FP16}};
    for (const special_row &r : rows)
        for (const auto &ty : types) {
            const std::string what = std::string(r.what) + (ty.first == DT_FP16 ? ", fp16" : "");
            tile t(r.q, ty.first, ty.second, 31);
            t.c.record = true;
            t.arm();
            ASSERT_TRUE(run(t.c)) << what;
            const auto k = conv_kernels(t.c);
            if (!r.kernels.empty()) {
                EXPECT_EQ(k, r.kernels) << what;
            } else {  // one convolution per output column or row
                // The height dilation decides which axis is walked. The last row spans 15 x 16 + 1
                // = 241 input rows, so 260 + 3 - 241 + 1 = 23 convolutions are expected; the
                // per-column row spans 301 and gives 320 + 5 - 301 + 1 = 25.
                const bool per_row = r.q.dh > 15;
                EXPECT_EQ(k.size(), (size_t)(per_row ? r.q.oh() : r.q.ow())) << what;
                for (const auto &kk : k) EXPECT_EQ(kk, std::make_pair(r.q.kh, r.q.kw)) << what;
            }
            expect_floats(t.c, t.want(), what);
        }
}

// Needs oc_g above 64, so that a slot holds two channel rows and a wrong step between groups would
// read the wrong weights.
TEST_F(ConvFloat, WideGroupsReadTheirPrecutWeightsAtTheGroupStep) {
    // Two groups of 80 output channels under sh = 16: group 1's output
    // starts in lane 16 of channel row 1.
    const conv_shape q = {1, 16, 40, 6, 160, 2, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1};
    for (data_type_t dt : {DT_FP32, DT_FP16}) {
        tile t(q, dt, DT_FP32, 41);
        t.arm();
        ASSERT_TRUE(run(t.c)) << dt;
        expect_floats(t.c, t.want(), "two groups of 80");
    }
}

// Clamping must follow the addition on the decomposed paths as on the normal one, which is why the
// reference takes the old output before it applies ReLU and the limit.
TEST_F(ConvFloat, ResultAddLandsOnTheOutputOnEveryPath) {
    const conv_shape normal = {1, 4, 20, 9, 3, 1, 3, 3, 1, 1, 2, 1, 1, 1, 1, 1};
    conv_shape dilated = normal;
    dilated.dh = 16;
    // Three taps at dilation 16 span 33 rows, more than the 20 of the normal shape, so H has to
    // grow.
    dilated.H = 40;
    conv_shape strided = normal;
    strided.sh = 16;
    strided.H = 40;
    conv_shape per_row = normal;
    per_row.kh = 16;
    per_row.dh = 16;
    // Sixteen taps at dilation 16 span 241 rows; H 250 with pads 1 and 1 leaves 12 output rows.
    per_row.H = 250;
    per_row.kw = 2;
    struct {
        const char *what;
        conv_shape q;
        data_type_t idt, odt;
    } rows[] = {{"normal path", normal, DT_FP32, DT_FP32},
                {"dilation 16", dilated, DT_FP32, DT_FP32},
                {"stride 16", strided, DT_FP16, DT_FP32},
                {"per row", per_row, DT_FP32, DT_FP32},
                {"dilation 16, fp16 output", dilated, DT_FP16, DT_FP16}};
    for (const auto &r : rows) {
        tile t(r.q, r.idt, r.odt, 51);
        t.result_add = 1;
        const std::vector<float> before = small_ints(r.q.out_count(), 9, -20, 20);
        // The old output is loaded at kOut, the address the result is compared at, so the kernel
        // adds to known values.
        t.c.inputs.push_back(fp_input(kOut, {r.q.n, r.q.oc, r.q.oh(), r.q.ow()}, r.odt, before));
        t.arm();
        ASSERT_TRUE(run(t.c)) << r.what;
        // true and 6.0f repeat the tile's defaults for relu and limit and must follow them if
        // those change.
        expect_floats(t.c, reference(r.q, t.x, t.w, t.bias, true, 6.0f, r.odt, &before), r.what);
    }
}

// ---- checks -------------------------------------------------------------------------------

TEST_F(ConvFloat, DecompositionChecks) {
    // Stride 16 in h sends the three cases below into the decomposition, where the checks under
    // test sit.
    const conv_shape q = {1, 4, 40, 9, 3, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1};
    const std::string path = "firmware_core/src/local_layer/nodechip_conv_float_local";
    const char *fn = "_nodechip_conv_float_local_special_case";
    {
        tile t(q, DT_FP32, DT_FP32, 61);
        // The decomposed path does not take a re-laid first layer, so a single fold bit is enough
        // to trip the check.
        t.bits = 1;
        t.arm();
        EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, fn, "[0-9]+", "use_3ic_optimize == 0").substr(1));
    }
    {
        tile t(q, DT_FP32, DT_FP32, 61);
        // Lane 1 breaks the rule that pre-cut weights start in lane 0, whose addresses lie below
        // the memory size of one lane.
        t.weight = L(1, 0x10000);
        t.arm();
        EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, fn, "[0-9]+",
                                        "weight_local_addr < tpu_local_mem_size_per_npu()")
                        .substr(1));
    }
    {
        // With the switch off the re-layout request is ignored.
        tile t(q, DT_FP32, DT_FP32, 61);
        t.bits = 1;
        // Sets c.kernel directly instead of calling arm(), so that the switch is off just around
        // the kernel call and is on again before the results are compared.
        t.c.kernel = [&t] {
            forbid_atomic_cmodel_assert();
            t.call();
            allow_atomic_cmodel_assert();
        };
        ASSERT_TRUE(run(t.c));
        expect_floats(t.c, t.want(), "switch off");
    }
}

TEST_F(ConvFloat, ZeroStrideIsRefusedByTheConvolutionCommand) {
    // The kernel's own window arithmetic takes no division by the stride:
    // the command's encoder refuses it.
    conv_shape q = {1, 4, 6, 6, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    // Built with stride 1, so that the output size is computed from a valid shape; the zero stride
    // is passed to the kernel alone.
    tile t(q, DT_FP32, DT_FP32, 71);
    t.c.kernel = [&t] {
        const dim2 zero = {0, 1};
        const int unused[4] = {0, 0, 0, 0};
        // Groups 1 and oc 3 are written out and must agree with q above.
        nodechip_conv_float_local(kIn, kW, kBias, kOut, kBuf, &t.shape, 6.0f, 1, 3, &t.kn, &zero,
                                  &t.dl, &t.pd, 1, 1, 0, &unused, DT_FP32, DT_FP32, 0, 0);
    };
    // The exit code is 255 here, not the 233 of the kernel's own checks, because the refusal comes
    // from the command encoder.
    EXPECT_EXIT(QK_DEATH(run(t.c)), testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd",
                                   "atomic_conv_gen_cmd", "[0-9]+",
                                   "stride_h > 0 && stride_h < 16", "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_local_layer_conv_float_local_test
