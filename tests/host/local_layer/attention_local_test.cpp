// The attention local kernel on the local-kernel road: a whole FP16 block
// with mask and all four biases against a double-precision reference, the
// bias slots without a query bias, the broadcasts the flags issue and the
// accumulation onto the output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_batch_matmul.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_attention_local_test {

namespace {

using namespace qk_local_test;
using conv_test::f16_of;
using conv_test::f16_to;

// Two batches; M = 8 queries, N = Nv = 12 keys and values, hidden 16, C = 20
// (not a multiple of the FP16 EU count, so the bias slots are padded rows).
constexpr int kN = 2, kM = 8, kKeys = 12, kB = 16, kC = 20, kSlot = 32;
// The regions lie 0x1000 bytes apart. The three projection weights share kW at steps of 0x40,
// because a row of 20 FP16 values takes 40 bytes and is padded to 64. Raising kC above 32 would
// make neighbouring rows overlap.
constexpr local_addr_t kIn = L(0, 0x0000), kKeysAt = L(0, 0x1000), kValues = L(0, 0x2000);
constexpr local_addr_t kW = L(0, 0x3000), kBias = L(0, 0x4000), kOutW = L(0, 0x5000);
constexpr local_addr_t kOutBias = L(0, 0x5040), kMask = L(0, 0x6000), kOut = L(0, 0x7000);
constexpr local_addr_t kBuf = L(0, 0x10000);
constexpr float kScale = 0.25f;

// Values step through 41 levels in [-span, span] and are rounded to FP16 and back, so the double
// reference starts from the very numbers the kernel reads. For i = 0, seed = 1, span = 1 the level
// is 17 - 20 = -3, giving -0.15 before rounding.
std::vector<float> vals(size_t n, int seed, float span) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = f16_to(
            f16_of(span * (float)((int)((i * 29 + (size_t)seed * 17) % 41) - 20) / 20.0f));
    return v;
}
std::vector<uint16_t> h(const std::vector<float> &v) {
    std::vector<uint16_t> o(v.size());
    for (size_t i = 0; i < v.size(); i++) o[i] = f16_of(v[i]);
    return o;
}

// The distinct seeds keep the arrays different, so swapping two operands of the same shape shows
// up in the result. The mask is one row of kKeys values shared by all queries and both batches;
// prior is what the output holds before the kernel runs.
struct Block {
    std::vector<float> x = vals(kN * kM * kB, 1, 1.0f), keys = vals(kN * kKeys * kB, 2, 1.0f),
                       values = vals(kN * kKeys * kB, 3, 1.0f);
    std::vector<float> wq = vals(kB * kC, 4, 0.5f), wk = vals(kB * kC, 5, 0.5f),
                       wv = vals(kB * kC, 6, 0.5f), wo = vals(kC * kB, 7, 0.5f);
    std::vector<float> bq = vals(kC, 8, 1.0f), bk = vals(kC, 9, 1.0f), bv = vals(kC, 10, 1.0f),
                       bo = vals(kB, 11, 1.0f), mask = vals(kKeys, 12, 2.0f),
                       prior = vals(kN * kM * kB, 13, 1.0f);

    // The lane-0 bias row: query, key (when present), value (when present).
    std::vector<float> bias_row(int flags) const {
        // Zero fill leaves elements 20 to 31 of each 32-element slot at zero.
        std::vector<float> row(3 * kSlot, 0.0f);
        int slot = 0;
        auto put = [&](const std::vector<float> &b, int at) {
            for (int i = 0; i < kC; i++) row[(size_t)at * kSlot + i] = b[i];
        };
        // Slot 0 belongs to the query bias even when flag 1 is clear, so the others never move to
        // the front. Flags 4 put the value bias in slot 1; flags 6 put key in slot 1 and value in
        // slot 2. The value bias is written whatever flag 4 says, and the reference ignores it
        // when that flag is clear.
        put(bq, slot);
        if (flags & 2) put(bk, ++slot);
        put(bv, slot + 1);
        return row;
    }

    // Flag bits 1, 2, 4 and 8 enable the query, key, value and output bias. Each batch is
    // projected to C columns, scored, normalised by softmax over the keys, and projected back to
    // the hidden size.
    std::vector<double> reference(int flags, bool has_mask, bool result_add) const {
        std::vector<double> out((size_t)kN * kM * kB);
        auto proj = [&](const std::vector<float> &in, int b, int rows, const std::vector<float> &w,
                        const std::vector<float> *bias) {
            std::vector<double> p((size_t)rows * kC);
            for (int r = 0; r < rows; r++)
                for (int j = 0; j < kC; j++) {
                    double s = bias ? (*bias)[j] : 0.0;
                    for (int k = 0; k < kB; k++)
                        s += (double)in[((size_t)b * rows + r) * kB + k] * w[(size_t)k * kC + j];
                    p[(size_t)r * kC + j] = s;
                }
            return p;
        };
        for (int b = 0; b < kN; b++) {
            const auto q = proj(x, b, kM, wq, flags & 1 ? &bq : nullptr);
            const auto k = proj(keys, b, kKeys, wk, flags & 2 ? &bk : nullptr);
            const auto v = proj(values, b, kKeys, wv, flags & 4 ? &bv : nullptr);
            for (int m = 0; m < kM; m++) {
                std::vector<double> s(kKeys);
                double mx = -INFINITY, sum = 0;
                for (int n = 0; n < kKeys; n++) {
                    double d = 0;
                    for (int j = 0; j < kC; j++) d += q[(size_t)m * kC + j] * k[(size_t)n * kC + j];
                    // The mask is added after scaling, so kScale does not apply to it.
                    s[n] = d * kScale + (has_mask ? mask[n] : 0.0);
                    mx = std::max(mx, s[n]);
                }
                // Subtracting the maximum first makes the largest exponential exactly 1, so
                // nothing overflows and sum is at least 1. The loop also overwrites each score
                // with its exponential, which the context loop then divides by sum.
                for (double &e : s) sum += (e = std::exp(e - mx));
                std::vector<double> ctx(kC, 0.0);
                for (int n = 0; n < kKeys; n++)
                    for (int j = 0; j < kC; j++) ctx[j] += s[n] / sum * v[(size_t)n * kC + j];
                for (int o = 0; o < kB; o++) {
                    const size_t at = ((size_t)b * kM + m) * kB + o;
                    double y = (flags & 8 ? bo[o] : 0.0) + (result_add ? prior[at] : 0.0);
                    for (int j = 0; j < kC; j++) y += ctx[j] * wo[(size_t)j * kB + o];
                    out[at] = y;
                }
            }
        }
        return out;
    }
};

struct Outcome {
    std::vector<float> out;
    size_t broadcasts;
    size_t changed_outside;
};

class Attention : public LocalRoad {
protected:
    // Everything is loaded whatever the flags say, so a kernel that used a disabled bias or mask
    // would miss the reference. The same holds for the prior output when result_add is false.
    static Outcome attend(const Block &k, int flags, bool has_mask, bool result_add) {
        Case c{{input(kIn, {kN, kM, kB, 1}, DT_FP16, h(k.x)),
                input(kKeysAt, {kN, kKeys, kB, 1}, DT_FP16, h(k.keys)),
                input(kValues, {kN, kKeys, kB, 1}, DT_FP16, h(k.values)),
                input(kW, {1, kB, 1, kC}, DT_FP16, h(k.wq)),
                input(kW + 0x40, {1, kB, 1, kC}, DT_FP16, h(k.wk)),
                input(kW + 0x80, {1, kB, 1, kC}, DT_FP16, h(k.wv)),
                input(kBias, {1, 1, 1, 3 * kSlot}, DT_FP16, h(k.bias_row(flags))),
                input(kOutW, {1, kC, 1, kB}, DT_FP16, h(k.wo)),
                input(kOutBias, {1, 1, 1, kB}, DT_FP16, h(k.bo)),
                input(kMask, {1, 1, 1, kKeys}, DT_FP16, h(k.mask)),
                input(kOut, {kN, kM, kB, 1}, DT_FP16, h(k.prior))},
               {output(kOut, {kN, kM, kB, 1}, DT_FP16)}};
        c.work = {{0x10000, 0x20000}};
        // The broadcast count below reads c.cmds, so recording is switched on before the run.
        c.record = true;
        c.kernel = [&] {
            const dim4 in = {kN, kM, kB, 1}, ks = {kN, kKeys, kB, 1};
            nodechip_attention_fp_local(kIn, kKeysAt, kValues, kW, kBias, kOutW, kScale, kMask,
                                        kOut, kBuf, &in, &ks, &ks, DT_FP16, kC, flags, has_mask,
                                        result_add);
        };
        // An ASSERT macro needs a function returning void, so a failed run is only noted here and
        // the helper goes on.
        EXPECT_TRUE(run(c));
        Outcome r;
        for (uint16_t u : c.out().as<uint16_t>()) r.out.push_back(f16_to(u));
        r.broadcasts = 0;
        for (const Cmd &cmd : c.cmds)
            if (cmd.f(BD_FUNC_F) == (uint64_t)BD_TRANS_BC &&
                cmd.f(BD_EU_TYPE) == (uint64_t)BC_LANE_BROAD)
                r.broadcasts++;
        r.changed_outside = c.changed_outside;
        return r;
    }
    // The tolerance is 0.01 absolute up to magnitude 1 and 1 percent beyond it, so a wanted 4
    // allows 0.04. A NaN fails the comparison too.
    static void expect_close(const std::vector<float> &got, const std::vector<double> &want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_LE(std::fabs(got[i] - want[i]), 1e-2 * std::max(1.0, std::fabs(want[i])))
                << i << ": " << got[i] << " vs " << want[i];
    }
};

TEST_F(Attention, FullBlockWithMaskAndAllBiases) {
    const Block k;
    const Outcome r = attend(k, 15, true, false);
    expect_close(r.out, k.reference(15, true, false));
    EXPECT_EQ(r.changed_outside, 0u);
}

// The broadcasts per batch: one for the projection biases, one for the
// output bias, one for the mask; none without them.
TEST_F(Attention, BroadcastsFollowTheFlags) {
    const Block k;
    struct tc {
        int flags;
        bool mask;
        size_t per_batch;
    };
    // Flags 4 and 6 both expect one broadcast because the projection biases travel as one row.
    // Flags 15 with a mask expect three per batch, six over the two batches.
    for (const tc &t : {tc{0, false, 0}, tc{8, false, 1}, tc{6, false, 1}, tc{4, false, 1},
                        tc{1, true, 2}, tc{15, true, 3}}) {
        const Outcome r = attend(k, t.flags, t.mask, false);
        EXPECT_EQ(r.broadcasts, kN * t.per_batch) << t.flags;
        expect_close(r.out, k.reference(t.flags, t.mask, false));
    }
}

// Flag 8 stays on so that the output bias and the prior contents have to be summed in the same
// result.
TEST_F(Attention, ResultAddAccumulates) {
    const Block k;
    const Outcome r = attend(k, 8, false, true);
    expect_close(r.out, k.reference(8, false, true));
}

}  // namespace

}  // namespace host_local_layer_attention_local_test
