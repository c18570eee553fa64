// The batch matrix-multiply local kernels on the local-kernel road: float
// products in normal mode (batch fold, reuse of a size-1 batch, transposes,
// bias, ReLU and limit) and h-as-batch mode (row passes, realigned slices),
// the 8-bit products with zero points, bias and requantisation, the
// forwarders and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_batch_matmul.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_batch_matmul_local_test {

namespace {

using namespace qk_local_test;
using conv_test::bf_round;
using conv_test::bf_to;
using conv_test::f16_of;
using conv_test::f16_to;

// The operands and the result lie 0x8000 bytes apart. Bias, zero points and buffer follow, and
// kBufEnd closes the work range that the tests declare for the buffer, so a larger shape has to
// fit between these addresses.
constexpr local_addr_t kL = L(0, 0x00000), kR = L(0, 0x08000), kY = L(0, 0x10000);
constexpr local_addr_t kBias = L(0, 0x18000), kZp = L(0, 0x1a000), kBuf = L(0, 0x20000);
constexpr uint32_t kBufEnd = 0x30000;
constexpr const char *kFloatPath = "firmware_core/src/local_layer/nodechip_batch_matmul_local";
constexpr const char *kIntPath = "firmware_core/src/local_layer/nodechip_batch_matmul_fix8b_local";

// Small integers, so that every product and sum is exact in FP32.
std::vector<float> ints(size_t n, int seed, int span = 3) {
    // With the default span the modulus is 7, so i * 7 contributes nothing and only i / 5 changes
    // the value, in runs of five equal elements. For seed 1, elements 0 to 4 are 13 % 7 - 3 = 3
    // and element 5 is 49 % 7 - 3 = -3. Dropping the i / 5 term would make such arrays constant.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (float)((int)((i * 7 + (size_t)seed * 13 + i / 5) % (2 * span + 1)) - span);
    return v;
}
std::vector<uint16_t> to_f16(const std::vector<float> &v) {
    std::vector<uint16_t> o(v.size());
    for (size_t i = 0; i < v.size(); i++) o[i] = f16_of(v[i]);
    return o;
}
// Unlike the small integers sent through to_f16, the fractional inputs used with this do get
// rounded, so a reference has to start from the rounded values.
std::vector<uint16_t> to_bf16(const std::vector<float> &v) {
    std::vector<uint16_t> o(v.size());
    for (size_t i = 0; i < v.size(); i++) o[i] = bf_round(v[i]);
    return o;
}
std::vector<float> from_f16(const Tensor &t) {
    std::vector<float> o;
    for (uint16_t h : t.as<uint16_t>()) o.push_back(f16_to(h));
    return o;
}

// Matrix element (r, k) of batch b of a (n, rows, cols) array.
struct Mat {
    // Only a pointer is kept, so the vector must outlive the Mat; the callers pass named local
    // vectors.
    const std::vector<float> *v;
    int n, rows, cols;
    float at(int b, int r, int k) const {
        // Clamping the batch index lets a size-1 operand serve every batch: with n = 1, batch 2
        // reads batch 0. Any other n smaller than the batch count would repeat its last batch.
        return (*v)[((size_t)std::min(b, n - 1) * rows + r) * cols + k];
    }
};

// Y[b] = op(L[b]) x op(R[b]), Y stored as (nb, M, N); with L_trans the
// result is stored transposed (N rows of M).
std::vector<float> ref_mm(const Mat &L, const Mat &R, bool L_trans, bool R_trans, int nb) {
    // M, K and N are the sizes after the transposes, so the loops below are the same for all forms
    // and only the element lookup and the store index differ.
    const int M = L_trans ? L.cols : L.rows, K = L_trans ? L.rows : L.cols;
    const int N = R_trans ? R.rows : R.cols;
    std::vector<float> y((size_t)nb * M * N);
    for (int b = 0; b < nb; b++)
        for (int m = 0; m < M; m++)
            for (int j = 0; j < N; j++) {
                double s = 0;
                for (int k = 0; k < K; k++)
                    s += (double)(L_trans ? L.at(b, k, m) : L.at(b, m, k)) *
                         (R_trans ? R.at(b, j, k) : R.at(b, k, j));
                // With M = 12 and N = 24, element m = 1, j = 2 is stored at 1 * 24 + 2 = 26, or at
                // 2 * 12 + 1 = 25 when L is transposed.
                const size_t at =
                    L_trans ? ((size_t)b * N + j) * M + m : ((size_t)b * M + m) * N + j;
                y[at] = (float)s;
            }
    return y;
}

// Every mismatch is counted but only the first five are printed, so a wholly wrong result does not
// flood the log. The size check returns first, which keeps the indexing in range.
void expect_eq_all(const std::vector<float> &got, const std::vector<float> &want) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i] && bad++ < 5)
            ADD_FAILURE() << "at " << i << ": " << got[i] << " vs " << want[i];
    EXPECT_EQ(bad, 0u);
}

// The static wrapper gives the free function run_int, which is not a fixture member, a way to call
// run.
class BatchMatmul : public LocalRoad {
public:
    static bool go(Case &c) { return run(c); }
};

// L (2, 8, 16, 1) x R (1, 16, 32, 1): the batches fold into 16 rows, one
// product, Y restored batch by batch; restore_L adds one move back.
TEST_F(BatchMatmul, FoldRunsOneProductAndRestoresY) {
    const std::vector<float> l = ints(2 * 8 * 16, 1), r = ints(16 * 32, 2);
    const std::vector<float> want = ref_mm({&l, 2, 8, 16}, {&r, 1, 16, 32}, false, false, 2);
    for (int restore : {0, 1}) {
        // L's own region is listed as an output as well, because the fold writes batch 1 into
        // further lanes of it. Read back as one batch of 16 rows, it should hold batch 0 followed
        // by batch 1, which is the order of l itself.
        Case c{{input(kL, {2, 8, 16, 1}, DT_FP16, to_f16(l)),
                input(kR, {1, 16, 32, 1}, DT_FP16, to_f16(r))},
               {output(kY, {2, 8, 32, 1}, DT_FP32), output(kL, {1, 16, 16, 1}, DT_FP16)}};
        c.kernel = [&] {
            const dim4 Ls = {2, 8, 16, 1}, Rs = {1, 16, 32, 1};
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 0.0f, &Rs, DT_FP16,
                                                 DT_FP32, DT_FP32, 0, 0, 0, 0, 0, 0, 0, restore);
        };
        ASSERT_TRUE(run(c));
        expect_eq_all(c.out(0).as<float>(), want);
        // Fold move, one product, Y's move back (and L's with restore_L).
        EXPECT_EQ(c.bd_commands, restore ? 4u : 3u);
        // The folded L: batch 1 now also in lanes 8 .. 15.
        std::vector<float> folded = from_f16(c.out(1));
        EXPECT_EQ(folded, std::vector<float>(l.begin(), l.end()));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    }
}

// 64 rows per batch never fold: one product per batch and no lane moves;
// a size-1 L batch is reused for every R batch.
TEST_F(BatchMatmul, FullLanesAndSizeOneBatchReuse) {
    struct tc {
        dim4 Ls, Rs;
        uint32_t commands;  // one product per batch, no lane moves
    };
    // The first case fills all 64 lanes per batch and shares one R, so it needs two products. The
    // second has only 8 rows, but its single L meets three different R batches, so it needs three.
    // Both run with restore_L set, and the exact counts show that nothing was moved or restored.
    for (const tc &k :
         {tc{{2, 64, 16, 1}, {1, 16, 32, 1}, 2}, tc{{1, 8, 16, 1}, {3, 16, 8, 1}, 3}}) {
        const int nb = std::max(k.Ls.n, k.Rs.n);
        const std::vector<float> l = ints((size_t)k.Ls.n * k.Ls.c * k.Ls.h, 3);
        const std::vector<float> r = ints((size_t)k.Rs.n * k.Rs.c * k.Rs.h, 4);
        Case c{{input(kL, k.Ls, DT_FP16, to_f16(l)), input(kR, k.Rs, DT_FP16, to_f16(r))},
               {output(kY, {nb, k.Ls.c, k.Rs.h, 1}, DT_FP32)}};
        c.kernel = [&] {
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &k.Ls, 0.0f, &k.Rs,
                                                 DT_FP16, DT_FP32, DT_FP32, 0, 0, 0, 0, 0, 0, 0, 1);
        };
        ASSERT_TRUE(run(c));
        expect_eq_all(c.out().as<float>(), ref_mm({&l, k.Ls.n, k.Ls.c, k.Ls.h},
                                                  {&r, k.Rs.n, k.Rs.c, k.Rs.h}, false, false, nb));
        EXPECT_EQ(c.bd_commands, k.commands);
    }
}

// The three product forms with a bias: per column (broadcast from lane 0
// unless already in every lane) or, all transposed, per stored row.
TEST_F(BatchMatmul, TransposesAndBias) {
    struct tc {
        bool L_trans, R_trans, bcast;
    };
    // L transposed without R transposed is missing because the kernel refuses it; FloatChecks
    // covers that refusal.
    for (const tc &k : {tc{false, false, false}, tc{false, true, false}, tc{true, true, false},
                        tc{false, false, true}}) {
        const int M = 12, K = 20, N = 24;
        const dim4 Ls = k.L_trans ? dim4{1, K, M, 1} : dim4{1, M, K, 1};
        const dim4 Rs = k.R_trans ? dim4{1, N, K, 1} : dim4{1, K, N, 1};
        const std::vector<float> l = ints((size_t)M * K, 7), r = ints((size_t)K * N, 8);
        // These are the stored dimensions of Y: transposing both operands swaps M and N. The bias
        // therefore has N = 24 entries in every case, one per stored row when L is transposed and
        // one per column otherwise.
        const int rows = k.L_trans ? N : M, cols = k.L_trans ? M : N;
        std::vector<float> bias = ints(k.L_trans ? rows : cols, 9, 9);
        std::vector<float> want = ref_mm({&l, 1, Ls.c, Ls.h}, {&r, 1, Rs.c, Rs.h}, k.L_trans,
                                         k.R_trans, 1);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++) want[(size_t)i * cols + j] += bias[k.L_trans ? i : j];
        // There are three placements of the same 24 values: one per lane for the all-transposed
        // form, a full copy of the row in each of the 64 lanes when no broadcast is needed, and
        // otherwise a single row in lane 0.
        Tensor b = k.L_trans ? input(kBias, {1, rows, 1, 1}, DT_FP32, bias, true)
                   : k.bcast ? input(kBias, {1, 64, 1, cols}, DT_FP32,
                                     [&] {
                                         std::vector<float> all;
                                         for (int i = 0; i < 64; i++)
                                             all.insert(all.end(), bias.begin(), bias.end());
                                         return all;
                                     }())
                             : input(kBias, {1, 1, 1, cols}, DT_FP32, bias);
        Case c{{input(kL, Ls, DT_FP16, to_f16(l)), input(kR, Rs, DT_FP16, to_f16(r)), b},
               {output(kY, {1, rows, cols, 1}, DT_FP32)}};
        c.work = {{0x18000, 0x18000 + 0x1000}};
        c.kernel = [&] {
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 0.0f, &Rs, DT_FP16,
                                                 DT_FP32, DT_FP32, k.L_trans, k.R_trans, 0, 1, 0,
                                                 k.bcast, 0, 0);
        };
        ASSERT_TRUE(run(c));
        expect_eq_all(c.out().as<float>(), want);
        // Product and bias add, plus the broadcast when the row is in lane 0 only.
        EXPECT_EQ(c.bd_commands, (!k.L_trans && !k.bcast) ? 3u : 2u)
            << k.L_trans << k.R_trans << k.bcast;
    }
}

// ReLU clamps below; a positive limit also above. BF16 operands with a
// BF16 result equal the reference rounded to BF16.
TEST_F(BatchMatmul, ReluLimitAndBf16) {
    const std::vector<float> l = ints(8 * 16, 10), r = ints(16 * 8, 11);
    const std::vector<float> y = ref_mm({&l, 1, 8, 16}, {&r, 1, 16, 8}, false, false, 1);
    // A limit of 0 means no upper clamp, not a clamp to zero. A product of 9 stays 9 with limit 0
    // and becomes 6 with limit 6, while negative products become 0 in both runs.
    for (float limit : {0.0f, 6.0f}) {
        Case c{{input(kL, {1, 8, 16, 1}, DT_FP16, to_f16(l)),
                input(kR, {1, 16, 8, 1}, DT_FP16, to_f16(r))},
               {output(kY, {1, 8, 8, 1}, DT_FP32)}};
        c.kernel = [&] {
            const dim4 Ls = {1, 8, 16, 1}, Rs = {1, 16, 8, 1};
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, limit, &Rs, DT_FP16,
                                                 DT_FP32, DT_FP32, 0, 0, 0, 0, 1, 0, 0, 0);
        };
        ASSERT_TRUE(run(c));
        std::vector<float> want = y;
        for (float &v : want) v = std::max(v, 0.0f);
        if (limit > 0)
            for (float &v : want) v = std::min(v, limit);
        expect_eq_all(c.out().as<float>(), want);
    }
    std::vector<float> lb(8 * 16), rb(16 * 8);
    // Here i serves as the seed, so the integer part changes at every element and the small slope
    // adds fraction bits. For i = 1 this is 0.37 * 3 + 0.011 = 1.121, which BF16 cannot hold
    // exactly.
    for (size_t i = 0; i < lb.size(); i++) lb[i] = 0.37f * ints(1, (int)i)[0] + 0.011f * (float)i;
    for (size_t i = 0; i < rb.size(); i++)
        rb[i] = 0.53f * ints(1, (int)i + 3)[0] - 0.007f * (float)i;
    // The reference multiplies the operands after their rounding to BF16. Using lb and rb directly
    // would mix the input rounding into the comparison and make the exact match below fail for no
    // fault of the kernel.
    std::vector<float> lq, rq;
    for (uint16_t u : to_bf16(lb)) lq.push_back(bf_to(u));
    for (uint16_t u : to_bf16(rb)) rq.push_back(bf_to(u));
    Case c{{input(kL, {1, 8, 16, 1}, DT_BFP16, to_bf16(lb)),
            input(kR, {1, 16, 8, 1}, DT_BFP16, to_bf16(rb))},
           {output(kY, {1, 8, 8, 1}, DT_BFP16)}};
    c.kernel = [&] {
        const dim4 Ls = {1, 8, 16, 1}, Rs = {1, 16, 8, 1};
        nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 0.0f, &Rs, DT_BFP16,
                                             DT_BFP16, DT_BFP16, 0, 0, 0, 0, 0, 0, 0, 0);
    };
    ASSERT_TRUE(run(c));
    const std::vector<float> want = ref_mm({&lq, 1, 8, 16}, {&rq, 1, 16, 8}, false, false, 1);
    const std::vector<uint16_t> got = c.out().as<uint16_t>();
    // The bit patterns must match, so the kernel's result has to equal the full sum rounded to
    // BF16 at the end.
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], bf_round(want[i])) << i;
}

// H-as-batch: matrices c x w per (n, h). A short product runs one pass; a
// long one (cost above 200) passes of at most 64 rows; slices and operands
// off the 64-byte grid are realigned through the buffer.
TEST_F(BatchMatmul, HdimIsBatchPassesAndRealignment) {
    struct tc {
        dim4 Ls, Rs;
        local_addr_t L_at;
        uint32_t products;
    };
    // (1, 100, 2, 512) x (1, 512, 2, 64): cost ceil(64 / 4) x ceil(512 / 32)
    // = 256 -> two passes per slice; (1, 8, 2, 16) x (1, 16, 2, 24): one pass,
    // the h = 1 slices 32 bytes off the grid; the last: L itself off the grid.
    for (const tc &k : {tc{{1, 100, 2, 512}, {1, 512, 2, 64}, kL, 4},
                        tc{{1, 8, 2, 16}, {1, 16, 2, 24}, kL, 2},
                        tc{{1, 8, 1, 32}, {1, 32, 1, 16}, kL + 32, 1}}) {
        // In this mode the columns sit in w and the h index picks the matrix, so element (m, q) of
        // matrix h is at (m * H + h) * K + q. The values lie within 2, so even K = 512 keeps each
        // sum within 2048 and exact in FP32.
        const int M = k.Ls.c, K = k.Ls.w, N = k.Rs.w, H = k.Ls.h;
        std::vector<float> l = ints((size_t)M * H * K, 12, 2), r = ints((size_t)K * H * N, 13, 2);
        // Per h: L_h (M x K), R_h (K x N).
        std::vector<float> want((size_t)M * H * N);
        for (int h = 0; h < H; h++)
            for (int m = 0; m < M; m++)
                for (int j = 0; j < N; j++) {
                    double s = 0;
                    for (int q = 0; q < K; q++)
                        s += (double)l[((size_t)m * H + h) * K + q] *
                             r[((size_t)q * H + h) * N + j];
                    want[((size_t)m * H + h) * N + j] = (float)s;
                }
        // L is loaded at k.L_at rather than kL, which in the last case starts it 32 bytes past the
        // grid while R and Y stay on it.
        Case c{{input(k.L_at, k.Ls, DT_FP16, to_f16(l)), input(kR, k.Rs, DT_FP16, to_f16(r))},
               {output(kY, {1, M, H, N}, DT_FP32)}};
        c.work = {{0x20000, kBufEnd}};
        c.kernel = [&] {
            nodechip_batch_matmul_float_local_v2(k.L_at, kR, kBias, kY, kBuf, &k.Ls, 0.0f, &k.Rs,
                                                 DT_FP16, DT_FP32, DT_FP32, 0, 0, 1, 0, 0, 0, 0, 0);
        };
        c.record = true;
        ASSERT_TRUE(run(c));
        expect_eq_all(c.out().as<float>(), want);
        size_t mm = 0;
        // Only matrix products are counted, since realignment adds other commands that would blur
        // the total. The first case expects 4: two slices times two row passes, of 64 and 36 rows.
        for (const Cmd &cmd : c.cmds)
            if (cmd.f(BD_FUNC_F) == (uint64_t)BD_MM) mm++;
        EXPECT_EQ(mm, k.products) << M;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    }
}

// H-as-batch transposed forms and accumulation: the R-transposed product
// with a column bias; the all-transposed one in two passes over R's rows
// with one bias per stored row; a product added onto Y's values through
// the buffer (Y's h = 1 slice lies off the 64-byte grid).
TEST_F(BatchMatmul, HdimIsBatchTransposesBiasAndAccumulation) {
    struct tc {
        bool L_trans, R_trans, add;
        int M, K, N, H;
    };
    // The second case keeps H = 1 and makes N = 100, so its 100 stored rows need passes of 64 and
    // 36. The third is the only one that accumulates.
    for (const tc &k :
         {tc{false, true, false, 8, 16, 24, 2}, tc{true, true, false, 64, 512, 100, 1},
          tc{false, false, true, 8, 16, 24, 2}}) {
        const int M = k.M, K = k.K, N = k.N, H = k.H;
        const dim4 Ls = k.L_trans ? dim4{1, K, H, M} : dim4{1, M, H, K};
        const dim4 Rs = k.R_trans ? dim4{1, N, H, K} : dim4{1, K, H, N};
        const int rows = k.L_trans ? N : M, cols = k.L_trans ? M : N;
        const std::vector<float> l = ints((size_t)M * H * K, 14, 2);
        const std::vector<float> r = ints((size_t)K * H * N, 15, 2);
        const std::vector<float> prior = ints((size_t)rows * H * cols, 16, 9);
        const std::vector<float> bias = ints((size_t)(k.L_trans ? rows : cols), 17, 9);
        // Bias and accumulation are never combined here. Y is still preloaded with prior in the
        // bias cases, so adding onto it by mistake would show.
        const bool has_bias = !k.add;
        // These two lookups hide the transposes, so one triple loop can state the product for all
        // forms; h stays the middle index in either layout.
        auto lv = [&](int m, int q, int h) {
            return k.L_trans ? l[((size_t)q * H + h) * M + m] : l[((size_t)m * H + h) * K + q];
        };
        auto rv = [&](int q, int j, int h) {
            return k.R_trans ? r[((size_t)j * H + h) * K + q] : r[((size_t)q * H + h) * N + j];
        };
        std::vector<float> want((size_t)rows * H * cols);
        for (int h = 0; h < H; h++)
            for (int m = 0; m < M; m++)
                for (int j = 0; j < N; j++) {
                    double acc = 0;
                    for (int q = 0; q < K; q++) acc += (double)lv(m, q, h) * rv(q, j, h);
                    // When L is transposed the result is too, so N runs over the stored rows and
                    // the bias is picked by row instead of by column.
                    const int row = k.L_trans ? j : m, col = k.L_trans ? m : j;
                    const size_t at = ((size_t)row * H + h) * cols + col;
                    if (has_bias) acc += bias[k.L_trans ? row : col];
                    if (k.add) acc += prior[at];
                    want[at] = (float)acc;
                }
        Case c{{input(kL, Ls, DT_FP16, to_f16(l)), input(kR, Rs, DT_FP16, to_f16(r)),
                input(kY, {1, rows, H, cols}, DT_FP32, prior),
                k.L_trans ? input(kBias, {1, rows, 1, 1}, DT_FP32, bias, true)
                          : input(kBias, {1, 1, 1, cols}, DT_FP32, bias)},
               {output(kY, {1, rows, H, cols}, DT_FP32)}};
        c.work = {{0x18000, 0x19000}, {0x20000, kBufEnd}};
        c.record = true;
        c.kernel = [&] {
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 0.0f, &Rs, DT_FP16,
                                                 DT_FP32, DT_FP32, k.L_trans, k.R_trans, 1,
                                                 has_bias, 0, 0, k.add, 0);
        };
        ASSERT_TRUE(run(c));
        expect_eq_all(c.out().as<float>(), want);
        size_t mm = 0;
        for (const Cmd &cmd : c.cmds)
            if (cmd.f(BD_FUNC_F) == (uint64_t)BD_MM) mm++;
        // The all-transposed case has a single slice done in two passes; the others have two
        // slices of one pass each. Hence 2 in every case.
        EXPECT_EQ(mm, (size_t)(k.L_trans ? 2 : H)) << k.L_trans << k.R_trans;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    }
}

using BatchMatmulDeathTest = LocalRoad;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites.
TEST_F(BatchMatmulDeathTest, FloatChecks) {
    struct tc {
        dim4 Ls, Rs;
        int L_trans, R_trans, hdim, has_bias, add;
        data_type_t bias_dtype;
        const char *func, *line, *expr;
    };
    const char *v2 = "nodechip_batch_matmul_float_local_v2";
    // Each entry breaks one rule: batch counts 3 and 2 where neither is 1, accumulation in normal
    // mode, L transposed alone, an FP16 bias for an FP32 result, and slice counts 2 and 3. The
    // last is expected from the h-as-batch helper rather than the entry point, hence the func
    // column.
    const tc cases[] = {
        {{3, 8, 16, 1}, {2, 16, 8, 1}, 0, 0, 0, 0, 0, DT_FP32, v2, "321", "R_shape.n == 1"},
        {{1, 8, 16, 1}, {1, 8, 16, 1}, 0, 1, 0, 0, 1, DT_FP32, v2, "346", "!add_result"},
        {{1, 16, 8, 1}, {1, 16, 8, 1}, 1, 0, 0, 0, 0, DT_FP32, v2, "267",
         "(L_trans && R_trans) || !L_trans"},
        {{1, 8, 16, 1}, {1, 16, 8, 1}, 0, 0, 0, 1, 0, DT_FP16, v2, "270",
         "!has_bias || (bias_dtype == Y_dtype)"},
        {{1, 8, 2, 16}, {1, 16, 3, 8}, 0, 0, 1, 0, 0, DT_FP32,
         "batch_matmul_float_local_hdim_is_batch", "37",
         "L_shape.h == R_shape.h && \"hdim must be same when hdim_is_batch\""},
    };
    for (const tc &k : cases) {
        // No inputs or outputs are given, because the kernel is expected to stop before it
        // computes anything. The run happens in a child process that must exit with 233 and print
        // the matching request.
        Case c{{}, {}};
        c.kernel = [&] {
            nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &k.Ls, 0.0f, &k.Rs,
                                                 DT_FP16, k.bias_dtype, DT_FP32, k.L_trans,
                                                 k.R_trans, k.hdim, k.has_bias, 0, 0, k.add, 0);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kFloatPath, k.func, k.line, k.expr).substr(1));
    }
}

TEST_F(BatchMatmulDeathTest, Int8Checks) {
    struct tc {
        int do_relu, perchannel;
        const char *line, *expr;
    };
    // The call passes requant_mode 0, which already counts as requantising, so setting perchannel
    // alone is enough to trigger the second refusal.
    for (const tc &k : {tc{1, 0, "934", "!do_relu"},
                        tc{0, 1, "933", "!(requant_mode>=0 && is_perchannel)"}}) {
        Case c{{}, {}};
        c.kernel = [&] {
            const dim4 Ls = {1, 8, 16, 1}, Rs = {1, 16, 8, 1};
            nodechip_batch_matmul_fix8b_local_v2(kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8,
                                                 DT_INT8, DT_INT8, DT_INT32, DT_INT8, 0, 0, 0, 0, 1,
                                                 0, 0, 0, k.do_relu, 0, k.perchannel, 0, 1, 0, 0,
                                                 RM_HALF_UP, 0, 0, 0, 0, 0, 0);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kIntPath, "nodechip_batch_matmul_fix8b_local_v2", k.line,
                                        k.expr)
                        .substr(1));
    }
}

// ---- 8-bit ---------------------------------------------------------------

std::vector<int8_t> bytes8(size_t n, int seed) {
    // Values lie in -125 to 125. As 251 is prime and does not divide 37, any 251 consecutive
    // elements are all different. With seed 1, element 0 is 11 - 125 = -114 and element 7 is 270 %
    // 251 - 125 = -106.
    std::vector<int8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (int8_t)((int)((i * 37 + (size_t)seed * 11) % 251) - 125);
    return v;
}

// zp_const selects R_zp for all columns; otherwise the zero points come per column from memory and
// R_zp is not used by the reference. A negative requant_mode keeps the 32-bit sums, while 2
// requantises them to 8 bits.
struct IntCase {
    int M, K, N;
    bool zp_const;
    int R_zp, L_zp;
    bool has_bias;
    int requant_mode;  // -1 or 2
};

// The expected sums: L x (R - zp) - L_zp x column sums of R (+ bias, saturated).
std::vector<int64_t> ref_int(const IntCase &k, const std::vector<int8_t> &l,
                             const std::vector<int8_t> &r, const std::vector<int8_t> &zp,
                             const std::vector<int32_t> &bias) {
    std::vector<int64_t> y((size_t)k.M * k.N);
    for (int m = 0; m < k.M; m++)
        for (int j = 0; j < k.N; j++) {
            // The sums are held in 64 bits so that adding a bias near the 32-bit limit cannot wrap
            // before it is saturated.
            int64_t s = 0, col = 0;
            const int z = k.zp_const ? k.R_zp : zp[j];
            for (int q = 0; q < k.K; q++) {
                s += (int64_t)l[(size_t)m * k.K + q] * (r[(size_t)q * k.N + j] - z);
                col += r[(size_t)q * k.N + j];
            }
            // col adds up R as stored, without its zero point. With R_zp = 2 and L_zp = 3 the
            // expected value is the sum of l * (r - 2) minus 3 times the sum of r, and no term for
            // the product of the two zero points appears.
            s -= (int64_t)k.L_zp * col;
            if (k.has_bias) s = sat(s + bias[j], INT32_MIN, INT32_MAX);
            y[(size_t)m * k.N + j] = s;
        }
    return y;
}

// Runs one case through either entry point and checks it against ref_int, so the forwarder is held
// to the same arithmetic as the v2 kernel. Zero points and bias are loaded even when the case does
// not use them.
void run_int(const IntCase &k, bool forwarder) {
    const std::vector<int8_t> l = bytes8((size_t)k.M * k.K, 1), r = bytes8((size_t)k.K * k.N, 2);
    const std::vector<int8_t> zp = bytes8((size_t)k.N, 3);
    std::vector<int32_t> bias(k.N);
    // The biases alternate between the two ends of the 32-bit range: column 0 gets -2147483647 and
    // column 1 gets 2147482647. A sum above 1000 in column 1 therefore saturates, as does one
    // below -1 in column 0.
    for (int j = 0; j < k.N; j++) bias[j] = (j % 2 ? 1 : -1) * (INT32_MAX - 1000 * j);
    const data_type_t out = k.requant_mode < 0 ? DT_INT32 : DT_INT8;
    Case c{{input(kL, {1, k.M, k.K, 1}, DT_INT8, l), input(kR, {1, k.K, k.N, 1}, DT_INT8, r),
            input(kZp, {1, 1, 1, k.N}, DT_INT8, zp), input(kBias, {1, 1, 1, k.N}, DT_INT32, bias)},
           {output(kY, {1, k.M, k.N, 1}, out)}};
    // The first range covers both the bias and the zero points, the second the buffer.
    c.work = {{0x18000, 0x1c000}, {0x20000, kBufEnd}};
    const int mult = 3;
    const signed char shift = -6;
    c.kernel = [&] {
        const dim4 Ls = {1, k.M, k.K, 1}, Rs = {1, k.K, k.N, 1};
        if (forwarder)
            nodechip_batch_matmul_fix8b_local(kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8,
                                              DT_INT8, DT_INT32, out, 0, 0, 0, k.has_bias,
                                              k.zp_const, k.R_zp, k.L_zp, k.requant_mode, mult,
                                              shift, 5, 0, 0, RM_HALF_UP, 0);
        else
            nodechip_batch_matmul_fix8b_local_v2(
                kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8, DT_INT8, DT_INT8, DT_INT32, out,
                0, 0, 0, k.has_bias, k.zp_const, k.R_zp, k.L_zp, 0, 0, k.requant_mode, 0, 0, mult,
                shift, 5, RM_HALF_UP, 0, 0, 0, 0, 0, 0);
    };
    ASSERT_TRUE(BatchMatmul::go(c));
    const std::vector<int64_t> sums = ref_int(k, l, r, zp, bias);
    if (k.requant_mode < 0) {
        const std::vector<int32_t> got = c.out().as<int32_t>();
        for (size_t i = 0; i < sums.size(); i++) ASSERT_EQ(got[i], sums[i]) << i;
    } else {
        const std::vector<int8_t> got = c.out().as<int8_t>();
        for (size_t i = 0; i < sums.size(); i++) {
            // Scale by 3, divide by 64 rounding half up, add 5, then clamp to 8 bits. A sum of
            // 1000 gives 3000 / 64 = 46.875, so 47 and then 52; a sum of 3000 gives 141 + 5 = 146,
            // which clamps to 127.
            const int64_t want =
                sat(sat(half_up(sums[i] * mult, 6), INT32_MIN, INT32_MAX) + 5, DT_INT8);
            ASSERT_EQ(got[i], want) << i;
        }
    }
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
}

TEST_F(BatchMatmul, Int8SumsZeroPointsBiasAndRequant) {
    // The cases go from a plain product to constant zero points on both sides, per-column zero
    // points with bias, and requantisation. The last has 70 rows, more than the 64 lanes, but its
    // cost is only 10 * 1, so it stays below the limit for row passes.
    for (const IntCase &k : {IntCase{8, 32, 16, true, 0, 0, false, -1},
                             IntCase{8, 32, 16, true, 2, 3, false, -1},
                             IntCase{8, 32, 16, false, 0, 0, true, -1},
                             IntCase{20, 48, 24, false, 0, 3, true, 2},
                             IntCase{70, 64, 40, true, -4, 0, true, 2}})
        run_int(k, false);
}

// H-as-batch: per (n, h) slice, the h = 1 slices off the 64-byte grid go
// through the buffer; sums kept or requantised in place, then placed.
TEST_F(BatchMatmul, Int8HdimIsBatch) {
    const int M = 8, K = 32, N = 16, H = 2;
    const std::vector<int8_t> l = bytes8((size_t)M * H * K, 4), r = bytes8((size_t)K * H * N, 5);
    std::vector<int32_t> bias(N);
    // These biases run from -7000 to 8000, far from the 32-bit limits, so the reference below
    // needs no saturation when it adds them.
    for (int j = 0; j < N; j++) bias[j] = 1000 * j - 7000;
    for (int mode : {-1, 2}) {
        // The output type also changes the alignment: 16 INT32 values fill 64 bytes, so the h = 1
        // slice of kept sums starts on the grid, while 16 INT8 values leave it 16 bytes in.
        const data_type_t out = mode < 0 ? DT_INT32 : DT_INT8;
        Case c{{input(kL, {1, M, H, K}, DT_INT8, l), input(kR, {1, K, H, N}, DT_INT8, r),
                input(kBias, {1, 1, 1, N}, DT_INT32, bias)},
               {output(kY, {1, M, H, N}, out)}};
        c.work = {{0x18000, 0x1c000}, {0x20000, kBufEnd}};
        c.kernel = [&] {
            const dim4 Ls = {1, M, H, K}, Rs = {1, K, H, N};
            nodechip_batch_matmul_fix8b_local_v2(kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8,
                                                 DT_INT8, DT_INT8, DT_INT32, out, 0, 0, 1, 1, 1,
                                                 -2, 1, 0, 0, mode, 0, 0, 3, -6, 5, RM_HALF_UP, 0,
                                                 0, 0, 0, 0, 0);
        };
        ASSERT_TRUE(run(c));
        for (int m = 0; m < M; m++)
            for (int h = 0; h < H; h++)
                for (int j = 0; j < N; j++) {
                    int64_t s = bias[j], col = 0;
                    for (int q = 0; q < K; q++) {
                        const int64_t rv = r[((size_t)q * H + h) * N + j];
                        // The kernel gets R_zp = -2 and L_zp = 1. Subtracting -2 gives the + 2
                        // here, and the left zero point becomes a single subtraction of the column
                        // sum of R as stored.
                        s += (int64_t)l[((size_t)m * H + h) * K + q] * (rv + 2);
                        col += rv;
                    }
                    s -= col;
                    const size_t at = ((size_t)m * H + h) * N + j;
                    if (mode < 0)
                        ASSERT_EQ(c.out().as<int32_t>()[at], s) << at;
                    else
                        ASSERT_EQ(c.out().as<int8_t>()[at],
                                  sat(sat(half_up(s * 3, 6), INT32_MIN, INT32_MAX) + 5, DT_INT8))
                            << at;
                }
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    }
}

// The transposed 8-bit forms: R transposed with per-column zero points
// (broadcast from lane 0), both transposed with a constant zero point and
// one bias per stored row; DT_INT32 sums kept.
TEST_F(BatchMatmul, Int8TransposedForms) {
    const int M = 12, K = 40, N = 20;
    // L_trans also chooses the kind of zero point: false reads one per column from kZp, true uses
    // the constant 7. The 7 is passed in both runs, but only the transposed one is expected to
    // apply it.
    for (bool L_trans : {false, true}) {
        const dim4 Ls = L_trans ? dim4{1, K, M, 1} : dim4{1, M, K, 1};
        const dim4 Rs = {1, N, K, 1};
        const std::vector<int8_t> l = bytes8((size_t)M * K, 6), r = bytes8((size_t)K * N, 7);
        const std::vector<int8_t> zp = bytes8(N, 8);
        const int rows = L_trans ? N : M, cols = L_trans ? M : N;
        // N = 20 entries in both runs, because N is the number of columns in the first and of
        // stored rows in the second.
        std::vector<int32_t> bias(L_trans ? rows : cols);
        for (size_t i = 0; i < bias.size(); i++) bias[i] = 100 * (int)i - 900;
        Case c{{input(kL, Ls, DT_INT8, l), input(kR, Rs, DT_INT8, r),
                input(kZp, {1, 1, 1, N}, DT_INT8, zp),
                L_trans ? input(kBias, {1, rows, 1, 1}, DT_INT32, bias, true)
                        : input(kBias, {1, 1, 1, cols}, DT_INT32, bias)},
               {output(kY, {1, rows, cols, 1}, DT_INT32)}};
        c.work = {{0x18000, 0x1c000}, {0x20000, kBufEnd}};
        c.kernel = [&] {
            nodechip_batch_matmul_fix8b_local_v2(
                kL, kR, kBias, kZp, kY, kBuf, &Ls, &Rs, DT_INT8, DT_INT8, DT_INT8, DT_INT32,
                DT_INT32, L_trans, 1, 0, 1, L_trans, 7, 0, 0, 0, -1, 0, 0, 1, 0, 0, RM_HALF_UP, 0,
                0, 0, 0, 0, 0);
        };
        ASSERT_TRUE(run(c));
        const std::vector<int32_t> got = c.out().as<int32_t>();
        for (int m = 0; m < M; m++)
            for (int j = 0; j < N; j++) {
                int64_t acc = 0;
                for (int q = 0; q < K; q++) {
                    const int64_t lv = L_trans ? l[(size_t)q * M + m] : l[(size_t)m * K + q];
                    acc += lv * (r[(size_t)j * K + q] - (L_trans ? 7 : zp[j]));
                }
                // The product is computed in (m, j) terms and only then mapped to its stored
                // place, where transposing L makes j the row.
                const int row = L_trans ? j : m, col = L_trans ? m : j;
                acc += bias[L_trans ? row : col];
                ASSERT_EQ(got[(size_t)row * cols + col], acc) << L_trans << " " << m << " " << j;
            }
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    }
}

// The row passes: cost ceil(N / 4) x ceil(K / 64) above 200.
TEST_F(BatchMatmul, Int8RowPasses) {
    // The cost is 32 * 8 = 256, above the limit, so the 100 rows are split. The case also combines
    // both zero points, a saturating bias and requantisation, so each of them has to stay right
    // across the passes.
    run_int(IntCase{100, 512, 128, true, 1, 2, true, 2}, false);
}

// The 8-bit forwarder is checked against the reference sums. The float one is compared with v2
// byte for byte, with bias, ReLU and a limit of 4 all switched on, so an argument passed on in the
// wrong place is likely to show.
TEST_F(BatchMatmul, ForwardersMatchV2) {
    run_int(IntCase{20, 48, 24, true, 3, 0, true, 2}, true);
    const std::vector<float> l = ints(8 * 16, 1), r = ints(16 * 8, 2), b = ints(8, 3);
    std::vector<std::vector<uint8_t>> outs;
    // The float forwarder takes no separate bias type, so the bias is given in FP16, the type of
    // Y, and v2 is told the same.
    for (int fwd : {0, 1}) {
        Case c{{input(kL, {1, 8, 16, 1}, DT_FP16, to_f16(l)),
                input(kR, {1, 16, 8, 1}, DT_FP16, to_f16(r)),
                input(kBias, {1, 1, 1, 8}, DT_FP16, to_f16(b))},
               {output(kY, {1, 8, 8, 1}, DT_FP16)}};
        c.work = {{0x18000, 0x19000}};
        c.kernel = [&] {
            const dim4 Ls = {1, 8, 16, 1}, Rs = {1, 16, 8, 1};
            if (fwd)
                nodechip_batch_matmul_float_local(kL, kR, kBias, kY, kBuf, &Ls, 4.0f, &Rs, DT_FP16,
                                                  DT_FP16, 0, 0, 0, 1, 1, 0, 0, 0);
            else
                nodechip_batch_matmul_float_local_v2(kL, kR, kBias, kY, kBuf, &Ls, 4.0f, &Rs,
                                                     DT_FP16, DT_FP16, DT_FP16, 0, 0, 0, 1, 1, 0,
                                                     0, 0);
        };
        ASSERT_TRUE(run(c));
        // v2 runs first, so outs[0] is its result and outs[1] the forwarder's. A failed run
        // returns before this point, which keeps the final comparison from indexing past the end.
        outs.push_back(c.out().bytes);
    }
    EXPECT_EQ(outs[0], outs[1]);
}

}  // namespace

}  // namespace host_local_layer_batch_matmul_local_test
