// The attention layer end to end: a named kernel builds the dynamic
// runtime's spec array (30 entries) and the parameter record and runs the
// entry adaptor between tpu_initialize and tpu_poll; the firmware routes
// the request, the engine threads compute in half precision, and the host
// compares the output with a double-precision reference written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_attention.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_attention_end_to_end_test {

namespace {

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// The regions below sit 1 MiB apart and kOut starts 7 MiB in, so each operand has room for 524288
// half-precision values. The largest one in the comparison table, the weights with H 48 and d 40,
// has 3 * 48 * 40 = 5760.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kX = G, kK = G + 0x100000, kV = G + 0x200000, kW = G + 0x300000,
                   kBias = G + 0x400000, kWo = G + 0x500000, kMask = G + 0x600000,
                   kOut = G + 0x700000;
constexpr const char *kKernel = "attention_global_e2e";

// Passed to the kernel as raw bytes and read back with memcpy, so it must stay trivially copyable:
// no vectors or strings. kH is kept apart from H so that a test can describe keys whose last
// extent does not match the queries.
struct attention_args {
    int32_t N, Cq, Ck, H, kH, d;
    int32_t flags, has_mask, index;
    int32_t dtype;  // qk_data_type_t
    float scale;
};

// Inputs in the order the entry expects for the record's index.
void attention_kernel(const void *record) {
    attention_args a;
    memcpy(&a, record, sizeof(a));
    // Sized to the entry's full array and zeroed, so the positions the packing below leaves unused
    // are blank records rather than stray data. At most seven are filled.
    std::vector<tensor_spec_t> in(QK_ATTENTION_MAX_SPECS, tensor_spec_t{});
    size_t at = 0;
    in[at++] = qk_test::tensor_spec_of(kX, a.dtype, {a.N, a.Cq, a.H});
    // For indices 1 to 3 the index equals the position the weights end up in: 1 gives x, w; 2
    // gives x, k, w; 3 gives x, k, v, w. Other values, such as the 0 and 27 of the refusals, do
    // not match this packing.
    if (a.index >= 2) in[at++] = qk_test::tensor_spec_of(kK, a.dtype, {a.N, a.Ck, a.kH});
    if (a.index >= 3) in[at++] = qk_test::tensor_spec_of(kV, a.dtype, {a.N, a.Ck, a.kH});
    // The three projections are stacked by rows: query weights in rows 0 to H-1, key weights from
    // H, value weights from 2H. H 32 and d 16 give a 96 x 16 tensor.
    in[at++] = qk_test::tensor_spec_of(kW, a.dtype, {1, 3 * a.H, a.d});
    // One bias tensor serves the query, key and value bits (1, 2, 4) and has 3 * d values even
    // when fewer bits are set. Bit 8, the output bias, adds no input of its own.
    if (a.flags & 7) in[at++] = qk_test::tensor_spec_of(kBias, a.dtype, {3 * a.d});
    // Row d, after the d weight rows, is the output bias. The shape includes it whether or not bit
    // 8 is set.
    in[at++] = qk_test::tensor_spec_of(kWo, a.dtype, {1, a.d + 1, a.H});
    if (a.has_mask) in[at++] = qk_test::tensor_spec_of(kMask, a.dtype, {a.Ck});
    const tensor_spec_t out = qk_test::tensor_spec_of(kOut, a.dtype, {a.N, a.Cq, a.H});
    attention_global_spec_t p = {};
    p.scale = a.scale;
    p.flags = a.flags;
    p.has_mask = a.has_mask;
    p.weight_index = a.index;
    tpu_initialize();
    api_attention_global(in.data(), &out, &p);
    tpu_poll();
}

// Multiples of 1/64 in [-r, r]: exact in half precision.
std::vector<float> random_halves(size_t n, int r64, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<float> v(n);
    // r64 is the bound in 64ths: 32 gives g() % 65 - 32, hence -32 to 32, hence -0.5 to 0.5.
    // Taking the remainder of the raw generator, not a library distribution, makes a seed give the
    // same values with any standard library.
    for (float &x : v) x = (float)((int)(g() % (2 * r64 + 1)) - r64) / 64.0f;
    return v;
}

// Widens without loss. For normal numbers the implicit leading bit is restored and e - 25 combines
// the exponent bias of 15 with the 10 fraction bits: 0x3c00 has e 15 and m 0, so 1024 * 2^-10 = 1.
// Exponent 0 covers zero and the subnormals, in steps of 2^-24.
float half_to_float(uint16_t h) {
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float s = (h & 0x8000) ? -1.0f : 1.0f;
    if (e == 0) return s * std::ldexp((float)m, -24);
    if (e == 31) return m ? NAN : s * INFINITY;
    return s * std::ldexp((float)(m | 0x400), e - 25);
}

// The one source of values for both sides: the test writes these vectors to global memory as
// halves and hands the same vectors to attention_ref. bias and mask are filled in every case, but
// the reference reads them only when the flags ask for them.
struct attention_data {
    std::vector<float> x, k, v, w, bias, wo, mask;
};

// Per batch: Q = X W_q + b_q, K = Keys W_k + b_k, S = scale Q K^T + mask,
// P = softmax(S), V = Values W_v + b_v, out = (P V) W_o + b_o.
std::vector<double> attention_ref(const attention_args &a, const attention_data &t) {
    const int N = a.N, M = a.Cq, L = a.Ck, H = a.H, d = a.d;
    std::vector<double> out((size_t)N * M * H);
    // Biases are packed in the order query, key, value, and only those whose bit is set take a
    // slot. Flags 6 leave qb at -1 and give kb 0 and vb 1, so the last d values of the tensor go
    // unread.
    int slot = 0;
    const int qb = (a.flags & 1) ? slot++ : -1, kb = (a.flags & 2) ? slot++ : -1,
              vb = (a.flags & 4) ? slot++ : -1;
    // Projects rows of length H to length d. which picks the block of H weight rows (0 query, 1
    // key, 2 value) and b the bias slot, negative for none. With H 32 and d 16, the key block
    // starts at weight row 32, value 512.
    auto proj = [&](const float *x, int rows, int which, int b) {
        std::vector<double> y((size_t)rows * d);
        for (int r = 0; r < rows; r++)
            for (int j = 0; j < d; j++) {
                double s = b >= 0 ? t.bias[(size_t)b * d + j] : 0.0;
                for (int i = 0; i < H; i++)
                    s += (double)x[(size_t)r * H + i] * t.w[((size_t)which * H + i) * d + j];
                y[(size_t)r * d + j] = s;
            }
        return y;
    };
    for (int n = 0; n < N; n++) {
        const std::vector<double> Q = proj(&t.x[(size_t)n * M * H], M, 0, qb);
        const std::vector<double> K = proj(&t.k[(size_t)n * L * H], L, 1, kb);
        const std::vector<double> V = proj(&t.v[(size_t)n * L * H], L, 2, vb);
        for (int m = 0; m < M; m++) {
            std::vector<double> s(L);
            // The row's maximum is subtracted before exponentiating. The largest term then becomes
            // exp(0) = 1, so nothing overflows and the sum is at least 1, while the ratios stay
            // the same.
            double mx = -1e300;
            for (int l = 0; l < L; l++) {
                double acc = 0;
                for (int j = 0; j < d; j++) acc += Q[(size_t)m * d + j] * K[(size_t)l * d + j];
                // The scale applies to the product only, and the mask is added after it. The mask
                // has one value per key, shared by all query rows and batches.
                s[l] = acc * a.scale + (a.has_mask ? t.mask[l] : 0.0);
                mx = std::max(mx, s[l]);
            }
            double sum = 0;
            // Overwrites each score with its exponential while summing; the division by the sum
            // waits until the context row is built.
            for (double &e : s) sum += (e = std::exp(e - mx));
            std::vector<double> ctx(d, 0.0);
            for (int l = 0; l < L; l++)
                for (int j = 0; j < d; j++) ctx[j] += s[l] / sum * V[(size_t)l * d + j];
            for (int h = 0; h < H; h++) {
                // Reads the extra row d of the output weights, which starts at value d * H.
                double o = (a.flags & 8) ? t.wo[(size_t)d * H + h] : 0.0;
                for (int j = 0; j < d; j++) o += ctx[j] * t.wo[(size_t)j * H + h];
                out[((size_t)n * M + m) * H + h] = o;
            }
        }
    }
    return out;
}

// Sets kH equal to H, which attention_ref relies on as it strides the keys and values by H. The
// scale 0.125 is a power of two and so exact in half precision.
attention_args args_of(int N, int Cq, int Ck, int H, int d, int flags, int mask, int index) {
    attention_args a = {};
    a.N = N;
    a.Cq = Cq;
    a.Ck = Ck;
    a.H = a.kH = H;
    a.d = d;
    a.flags = flags;
    a.has_mask = mask;
    a.index = index;
    a.dtype = QK_DTYPE_FP16;
    a.scale = 0.125f;
    return a;
}

class AttentionE2E : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, attention_kernel); }
};

TEST_F(AttentionE2E, AgreesWithTheReference) {
    struct attention_case {
        const char *name;
        attention_args a;
    };
    // The arguments are N, Cq, Ck, H, d, flags, mask, index. With index 1 the queries also serve
    // as keys and values, so Cq and Ck must be equal in those rows.
    const attention_case cases[] = {
        {"self-attention, no biases", args_of(2, 5, 5, 32, 16, 0, 0, 1)},
        {"index 2, key and value biases", args_of(2, 7, 9, 32, 16, 6, 0, 2)},
        {"index 3, every bias and a mask", args_of(3, 8, 6, 16, 24, 7 | 8, 1, 3)},
        {"H 48, d 40, every bias", args_of(2, 6, 6, 48, 40, 7 | 8, 0, 1)},
        {"one batch: a query row at a time", args_of(1, 4, 3, 16, 8, 7, 0, 3)},
    };
    uint32_t seed = 1;
    for (const attention_case &c : cases) {
        SCOPED_TRACE(c.name);
        const attention_args &a = c.a;
        attention_data t;
        t.x = random_halves((size_t)a.N * a.Cq * a.H, 32, seed++);
        // Reuses the same data where the kernel passes no separate tensor: x stands for the keys
        // with index 1, and the keys stand for the values with index 1 or 2. The reference can
        // then read t.k and t.v in every case.
        t.k = a.index == 1 ? t.x : random_halves((size_t)a.N * a.Ck * a.H, 32, seed++);
        t.v = a.index <= 2 ? t.k : random_halves((size_t)a.N * a.Ck * a.H, 32, seed++);
        t.w = random_halves((size_t)3 * a.H * a.d, 16, seed++);
        t.bias = random_halves((size_t)3 * a.d, 32, seed++);
        t.wo = random_halves((size_t)(a.d + 1) * a.H, 16, seed++);
        t.mask = random_halves((size_t)a.Ck, 64, seed++);
        for (auto [addr, v] : {std::pair{kX, &t.x}, {kK, &t.k}, {kV, &t.v}, {kW, &t.w},
                               {kBias, &t.bias}, {kWo, &t.wo}, {kMask, &t.mask}})
            put_global(addr, qk_test::exact_halves(*v));
        const size_t count = (size_t)a.N * a.Cq * a.H;
        // The guarded range runs 64 bytes past the output, and those bytes are checked after the
        // run to catch a write beyond the end. For 2 x 5 x 32 values the output takes 640 bytes
        // and the check starts at kOut + 640.
        guard_global(kOut, count * 2 + 64);
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        const std::vector<double> want = attention_ref(a, t);
        const std::vector<uint16_t> got = get_global<uint16_t>(kOut, count);
        // The tolerance is 1% of the expected value or of the output's root mean square, whichever
        // is larger. Without the latter, an expected value near zero would demand more accuracy
        // than half-precision sums can give.
        double rms = 0;
        for (double w : want) rms += w * w;
        rms = std::sqrt(rms / (double)count);
        for (size_t i = 0; i < count; i++)
            ASSERT_NEAR(half_to_float(got[i]), want[i], 1e-2 * std::max(std::fabs(want[i]), rms))
                << i;
        EXPECT_TRUE(guarded_global(kOut + count * 2, 64));
    }
}

TEST(AttentionDeathTest, Refusals) {
    // This test does not use the AttentionE2E fixture, so it registers the kernel itself and does
    // not depend on that suite having run first.
    tpu_register_kernel_func(kKernel, attention_kernel);
    // Keys and values are described with a last extent of 32 against 16 for the queries. Index 3
    // is needed for this, since with index 1 the kernel passes no keys at all.
    attention_args mismatched = args_of(1, 4, 4, 16, 8, 0, 0, 3);
    mismatched.kH = 32;
    attention_args int8 = args_of(1, 4, 4, 16, 8, 0, 0, 1);
    int8.dtype = QK_DTYPE_INT8;
    // Weights 27, bias 28, output weights 29, mask 30: one past the array.
    attention_args past_the_array = args_of(1, 4, 4, 16, 8, 7, 1, 27);
    // Holds the exit status and output pattern expected of each case. The two go together: 233
    // with patterns from layer_request_re, 255 with those from layer_refusal_re.
    struct refusal {
        const char *name;
        attention_args args;
        int status;
        std::string re;
    };
    const std::string entry = "firmware_core/src/global_layer/api_attention_global";
    const std::string layer = "firmware_core/src/global_layer/nodechip_attention";
    const refusal cases[] = {
        {"hidden sizes", mismatched, 233,
         qk_test::layer_request_re(layer, "nodechip_attention_fp",
                                   "input_shape[2] == keys_shape[2] && input_shape[2] == "
                                   "values_shape[2] && keys_shape[1] == values_shape[1]")},
        {"too large", args_of(1, 64, 64, 2048, 2048, 0, 0, 1), 233,
         qk_test::layer_request_re(layer, "calc_nc_split", "0")},
        {"index 0", args_of(1, 4, 4, 16, 8, 0, 0, 0), 255,
         qk_test::layer_refusal_re(entry, "api_attention_global",
                                   "weight_index >= 1 && last_input < 30")},
        {"past the tensor record array", past_the_array, 255,
         qk_test::layer_refusal_re(entry, "api_attention_global",
                                   "weight_index >= 1 && last_input < 30")},
        {"INT8", int8, 233,
         qk_test::layer_request_re(
             entry, "api_attention_global",
             "(((input_spec->dtype) == QK_DTYPE_FP32) || ((input_spec->dtype) == "
             "QK_DTYPE_FP16) || ((input_spec->dtype) == QK_DTYPE_BFP16))")},
    };
    for (const refusal &k : cases) {
        SCOPED_TRACE(k.name);
        qk_test::expect_kernel_refusal(kKernel, kMem, k.args, k.status, k.re);
    }
    // Extents whose footprint products pass the int64 range saturate and are
    // refused like any footprint past the lane; with the switch off nothing
    // is issued.
    const attention_args vast = args_of(2147483647, 2147483647, 2147483647, 65536, 16, 0, 0, 1);
    qk_test::expect_kernel_refusal(kKernel, kMem, vast, 233,
                                   qk_test::layer_request_re(layer, "calc_nc_split", "0"));
    // The statement runs in a child process, so the changed switch does not reach later tests.
    // Exit code 0 with the message shows that kernel_request returned instead of ending the
    // process.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    qk_test::kernel_request(kKernel, vast);
                    qk_host_close(0);
                    printf("nothing issued\n");
                    exit(0);
                }),
                testing::ExitedWithCode(0), "nothing issued\n");
}

}  // namespace

}  // namespace host_attention_end_to_end_test
