// The matrix kernels end to end: the general matrix multiply in 32-bit and
// 16-bit floats and the 8-bit matrix multiply posted by name through the host
// runtime; the general matrix engine, the quantised fully connected engine,
// the in-place product and the local-memory dump through test kernels
// registered by name. Results equal plain references written here (int64
// sums with the rounding shift and saturation, float products of integer
// data, binary16 rounding step by step); tile sizes are read from the
// recorded matrix DMA commands.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd_fields.h"
#include "cmodel_common.h"
#include "common/shared_library.h"
#include "host/cv_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_device_cv_matmul.h"
#include "store_cmd.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"

namespace host_cv_matmul_end_to_end_test {

namespace {

using qk_test::bits;
using qk_test::CvKernelTest;
using qk_test::from_half;
using qk_test::kGuardWord;
using qk_test::put;
using qk_test::read_back;
using qk_test::to_half;

// The two source paths go into the expected assertion texts, so a refusal from another source does
// not satisfy the death tests.
const std::string kGemmPath = "firmware_core/src/cv/qk_device_cv_gemm";
const std::string kMatmulPath = "firmware_core/src/cv/qk_device_cv_matmul";

// A round trip through binary16 leaves a float that holds a binary16 value. Above 4096 the step is
// 4, so 4097 comes back as 4096.
float round_half(float f) { return from_half(to_half(f)); }

// The truncating conversion of alpha and beta, written from its definition.
uint16_t trunc_half(float f) {
    // Splits the float into sign, exponent and 23-bit mantissa; d is the exponent without its bias
    // of 127.
    const uint32_t u = bits(f), s = u >> 31, e = (u >> 23) & 0xff, m = u & 0x7fffff;
    const int d = (int)e - 127;
    // From 65536 upwards (d 16) the result is infinity with the sign kept. Infinity and NaN inputs
    // have d 128 and end here too.
    if (d > 15) return (uint16_t)(0x7c00 | s << 15);
    // Small values become a signed zero instead of a subnormal: 2^-15 has d -15 and gives 0. At d
    // -14 a mantissa up to 0x3ff is flushed as well, so 2^-14 itself gives 0.
    if (d < -14 || (d == -14 && m <= 0x3ff)) return (uint16_t)(s << 15);
    // The bias changes from 127 to 15, hence the 112, and the low 13 mantissa bits are cut off
    // without rounding. For 1.0 the exponent is 127 - 112 = 15, giving 0x3c00.
    return (uint16_t)(((e - 112) << 10) | (s << 15) | (m >> 13));
}

// The matrix moves of a recorded run: system-side rows and columns, local
// channels and section width, and the direction.
struct matrix_move {
    bool to_local;
    uint32_t sys_h, sys_w, local_n, local_c, local_w;
};

// Scope object around a kernel run: the constructor body permits command storing once both members
// exist, and the destructor body forbids it before they go. Keep an instance alive just for the
// run to be examined, and take the lists from it before it ends.
class Recorded {
public:
    Recorded() { allow_store_cmd(); }
    ~Recorded() { forbid_store_cmd(); }
    std::vector<matrix_move> matrix_moves() const {
        std::vector<matrix_move> out;
        // A DMA command takes 24 words. Testing i + 24 against the size skips an incomplete tail
        // and avoids an unsigned underflow on an empty recording.
        for (size_t i = 0; i + 24 <= rec_.gdma_words.size(); i += 24) {
            const uint32_t *w = rec_.gdma_words.data() + i;
            if (get_reg_id_val(w, GDMA_FUNC_F) != GDMA_MATRIX) continue;
            // Nonzero high source address bits mark a source in system memory, so the move goes to
            // local memory. The flag then decides which half of the command describes the system
            // side and which the local side.
            const bool s2l = get_reg_id_val(w, GDMA_SRC_ADDR_H8) != 0;
            matrix_move m{};
            m.to_local = s2l;
            // Rows and columns come from the source fields for a load and from the destination
            // fields for a store, so sys_h and sys_w describe the system matrix in both
            // directions.
            m.sys_h = (uint32_t)get_reg_id_val(w, s2l ? GDMA_SRC_H : GDMA_DST_H);
            m.sys_w = (uint32_t)get_reg_id_val(w, s2l ? GDMA_SRC_W : GDMA_DST_W);
            m.local_n = (uint32_t)get_reg_id_val(w, s2l ? GDMA_DST_N : GDMA_SRC_N);
            m.local_c = (uint32_t)get_reg_id_val(w, s2l ? GDMA_DST_C : GDMA_SRC_C);
            m.local_w = (uint32_t)get_reg_id_val(w, s2l ? GDMA_DST_W : GDMA_SRC_W);
            out.push_back(m);
        }
        return out;
    }
    // Channels and width of the tensor loads from system memory, in order.
    std::vector<std::pair<uint32_t, uint32_t>> tensor_loads() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i + 24 <= rec_.gdma_words.size(); i += 24) {
            const uint32_t *w = rec_.gdma_words.data() + i;
            if (get_reg_id_val(w, GDMA_FUNC_F) != GDMA_TENSOR) continue;
            // Zero high address bits mean the source is in local memory: such a tensor move is no
            // load and is left out.
            if (get_reg_id_val(w, GDMA_SRC_ADDR_H8) == 0) continue;
            out.emplace_back((uint32_t)get_reg_id_val(w, GDMA_SRC_C),
                             (uint32_t)get_reg_id_val(w, GDMA_SRC_W));
        }
        return out;
    }
    // Matrix products of sub-type eu_type (2 the 8-bit quantised one).
    size_t mm_count_of(uint32_t eu_type) const {
        size_t n = 0;
        for (size_t i = 0; i + 32 <= rec_.bd_words.size(); i += 32) {
            const uint32_t *w = rec_.bd_words.data() + i;
            // Compute commands take 32 words, unlike the 24 of the DMA ones. The comparison adds 1
            // when both the function and the sub-type match.
            n += get_reg_id_val(w, BD_FUNC_F) == BD_MM && get_reg_id_val(w, BD_EU_TYPE) == eu_type;
        }
        return n;
    }

private:
    // Members are destroyed in reverse order, so the recording ends before the switch guard does.
    // Swapping the two declarations would reverse that.
    qk_test::SwitchGuard guard_;
    qk_test::Recording rec_{false, true};
};

class CvMatmulTest : public CvKernelTest {};

// Small integers, exact in every float sum used here.
std::vector<float> int_values(size_t n, int lo, int hi, std::mt19937 &g) {
    // Both ends are included: -4 to 4 takes the remainder by 9, 0 to 8, and shifts it down by 4.
    // hi must not be below lo, as hi = lo - 1 would divide by zero.
    std::vector<float> v(n);
    for (float &x : v) x = (float)(lo + (int)(g() % (uint32_t)(hi - lo + 1)));
    return v;
}

// Element (i, j) of op(X) for X stored rows x cols (or transposed).
float op_at(const std::vector<float> &x, bool trans, int i, int j, int rows_op, int cols_op) {
    // rows_op and cols_op are the sizes of op(X), not of the stored matrix. For a 2 x 3 op(X),
    // element (0, 1) is at 1 when stored plainly and at 1 * 2 + 0 = 2 when stored transposed.
    return trans ? x[(size_t)j * rows_op + i] : x[(size_t)i * cols_op + j];
}

// ---- cv_gemm, 32-bit ----------------------------------------------------------------

TEST_F(CvMatmulTest, GemmF32AllTransposesBitExact) {
    std::mt19937 g(7);
    struct gcase {
        int M, N, K;
    };
    // 70 and 129 rows exceed the 64 lanes, 3 rows do not, and 100 columns exceed them on the other
    // side. K 1 reduces the sum to a single product.
    const gcase cases[] = {{70, 100, 75}, {3, 40, 130}, {129, 7, 1}};
    for (const gcase &c : cases) {
        for (int lt = 0; lt < 2; lt++) {
            for (int rt = 0; rt < 2; rt++) {
                const std::string what = "M " + std::to_string(c.M) + " N " + std::to_string(c.N) +
                                         " K " + std::to_string(c.K) + " trans " +
                                         std::to_string(lt) + std::to_string(rt);
                // No transposed copy is needed: a matrix and its transpose have the same number of
                // elements, so the random data are simply read through op_at in the order the flag
                // gives.
                const auto L = int_values((size_t)c.M * c.K, -4, 4, g);
                const auto R = int_values((size_t)c.K * c.N, -4, 4, g);
                auto C = int_values((size_t)c.M * c.N, -50, 50, g);
                cv_gemm_param_t rec = {};
                rec.L_addr = put_values(L);
                rec.R_addr = put_values(R);
                rec.C_addr = put_values(C);
                rec.Y_addr = guarded_out((size_t)c.M * c.N * 4);
                rec.L_row_num = c.M;
                rec.R_col_num = c.N;
                rec.L_col_num = c.K;
                rec.L_trans = (uint32_t)lt;
                rec.R_trans = (uint32_t)rt;
                // The factors differ from each other and from 1, so an exchange of alpha and beta,
                // or a dropped one, changes the result.
                rec.alpha = 2.0f;
                rec.beta = -1.0f;
                rec.in_dtype = 0;
                rec.out_dtype = 0;
                ASSERT_EQ(run("cv_gemm", rec), 0) << what;
                const auto Y = read_back<float>(rec.Y_addr, (size_t)c.M * c.N);
                size_t bad = 0;
                for (int i = 0; i < c.M; i++) {
                    for (int j = 0; j < c.N; j++) {
                        double s = 0;
                        for (int k = 0; k < c.K; k++)
                            s += op_at(L, lt, i, k, c.M, c.K) * op_at(R, rt, k, j, c.K, c.N);
                        // The largest value is 2 * 130 * 16 + 50 = 4210, an integer a float holds
                        // exactly. The order of the kernel's additions therefore cannot matter,
                        // and comparing bits is fair.
                        const float want = (float)(2.0 * s - C[(size_t)i * c.N + j]);
                        const float got = Y[(size_t)i * c.N + j];
                        // bad counts only mismatches because of the short circuit, so at most five
                        // are printed per combination.
                        if (bits(got) != bits(want) && bad++ < 5)
                            ADD_FAILURE() << what << " at " << i << "," << j << ": " << got
                                          << " want " << want;
                    }
                }
                expect_guard(rec.Y_addr, (size_t)c.M * c.N * 4, what);
            }
        }
    }
}

TEST_F(CvMatmulTest, GemmF32SectionsFollowTheColumns) {
    std::mt19937 g(3);
    // 40 columns fit in one section of 64, while 100 need two, the second filled with 36.
    for (int N : {40, 100}) {
        const int M = 5, K = 9;
        cv_gemm_param_t rec = {};
        rec.L_addr = put_values(int_values((size_t)M * K, -2, 2, g));
        rec.R_addr = put_values(int_values((size_t)K * N, -2, 2, g));
        rec.C_addr = put_values(int_values((size_t)M * N, -2, 2, g));
        rec.Y_addr = guarded_out((size_t)M * N * 4);
        rec.L_row_num = M;
        rec.R_col_num = N;
        rec.L_col_num = K;
        rec.alpha = 1.0f;
        rec.beta = 1.0f;
        // Made after the operands are in place and anew for each N, so the list holds the moves of
        // this one run.
        Recorded r;
        ASSERT_EQ(run("cv_gemm", rec), 0);
        // Loads of L, R, C and the store of Y: one tile.
        const auto moves = r.matrix_moves();
        ASSERT_EQ(moves.size(), 4u) << "N " << N;
        // The result can leave local memory only after the operands have been loaded and
        // multiplied, so the last move is the store of Y.
        const matrix_move &y = moves.back();
        EXPECT_FALSE(y.to_local);
        EXPECT_EQ(y.sys_w, (uint32_t)N);
        EXPECT_EQ(y.local_w, N == 40 ? 40u : 64u) << "section width";
        EXPECT_EQ(y.local_c, N == 40 ? 1u : 2u) << "sections";
    }
}

TEST_F(CvMatmulTest, GemmF32BetaZeroStillReadsC) {
    const int M = 2, N = 3, K = 4;
    std::vector<float> C(M * N, 1.0f);
    // By floating-point rules 0 * NaN and 0 * infinity are both NaN, so C reaches the output at
    // these two positions even though beta is 0.
    C[4] = std::numeric_limits<float>::quiet_NaN();
    C[2] = std::numeric_limits<float>::infinity();
    cv_gemm_param_t rec = {};
    rec.L_addr = put_values(std::vector<float>(M * K, 1.0f));
    rec.R_addr = put_values(std::vector<float>(K * N, 1.0f));
    rec.C_addr = put_values(C);
    rec.Y_addr = guarded_out(M * N * 4);
    rec.L_row_num = M;
    rec.R_col_num = N;
    rec.L_col_num = K;
    rec.alpha = 1.0f;
    // A kernel that took beta 0 as leave to skip C would give 4.0 at positions 2 and 4 too, and
    // the test would fail there.
    rec.beta = 0.0f;
    ASSERT_EQ(run("cv_gemm", rec), 0);
    const auto Y = read_back<float>(rec.Y_addr, M * N);
    for (int i = 0; i < M * N; i++) {
        if (i == 4 || i == 2)
            EXPECT_TRUE(std::isnan(Y[i])) << i;
        else
            EXPECT_EQ(Y[i], 4.0f) << i;
    }
}

// ---- cv_gemm, 16-bit ----------------------------------------------------------------

// Reference of the 16-bit path: every K step's product rounded to binary16,
// added in binary16, C and the product scaled by the truncated factors.
std::vector<float> gemm16_ref(const std::vector<float> &L, const std::vector<float> &R,
                              const std::vector<float> &C, int M, int N, int K, int k_step,
                              bool lt, bool rt, float alpha, float beta) {
    // The factors are truncated while everything after is rounded, so the two conversions must not
    // be exchanged.
    const float a = from_half(trunc_half(alpha)), b = from_half(trunc_half(beta));
    std::vector<float> y((size_t)M * N);
    for (int i = 0; i < M; i++) {
        for (int j = 0; j < N; j++) {
            float acc = 0;
            // k_step is part of the result and not just of the speed: each step adds its own
            // rounding. K 200 with steps of 128 gives parts of 128 and 72 and three roundings, one
            // per part and one for their sum.
            for (int k0 = 0; k0 < K; k0 += k_step) {
                // Within a step the sum is exact in double, so the only loss is the conversion to
                // binary16 after it.
                double s = 0;
                for (int k = k0; k < std::min(K, k0 + k_step); k++)
                    s += op_at(L, lt, i, k, M, K) * op_at(R, rt, k, j, K, N);
                const float p = round_half((float)s);
                acc = k0 == 0 ? p : round_half(acc + p);
            }
            // Both scaled terms are rounded before they are added, and the sum is rounded again.
            // Folding this into one expression would give other last bits.
            const float cb = round_half(C[(size_t)i * N + j] * b);
            const float pa = round_half(acc * a);
            y[(size_t)i * N + j] = round_half(cb + pa);
        }
    }
    return y;
}

// The operands of these tests are integers from -8 to 15, exact in binary16, so the references can
// go on using the float originals.
std::vector<uint16_t> halves(const std::vector<float> &v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) h[i] = to_half(v[i]);
    return h;
}

TEST_F(CvMatmulTest, Gemm16RoundsEveryKStep) {
    std::mt19937 g(11);
    struct hcase {
        int M, N, K;
        bool lt, rt, wide;
        float alpha, beta;
    };
    const hcase cases[] = {
        // Two K steps of 128 and 72; the step sums pass 4096, where binary16
        // holds every fourth integer.
        {16, 16, 200, false, false, false, 1.0f, 1.0f},
        {16, 16, 200, false, true, true, 1.0f, -1.0f},
        {64, 20, 30, true, false, false, 0.5f, 2.0f},
        {70, 130, 33, false, false, true, 1.0f, 0.25f},
    };
    for (const hcase &c : cases) {
        const std::string what = "M " + std::to_string(c.M) + " K " + std::to_string(c.K) +
                                 " trans " + std::to_string(c.lt) + std::to_string(c.rt) +
                                 (c.wide ? " f32 out" : " f16 out");
        // With values up to 15 a full sum is at most 200 * 225 = 45000, below the binary16 limit
        // of 65504, so the tests see rounding and no overflow.
        const auto L = int_values((size_t)c.M * c.K, 0, 15, g);
        const auto R = int_values((size_t)c.K * c.N, 0, 15, g);
        const auto C = int_values((size_t)c.M * c.N, -8, 8, g);
        // The operands are 16-bit in both forms; wide changes only the output to 4 bytes an
        // element.
        const size_t out_bytes = (size_t)c.M * c.N * (c.wide ? 4 : 2);
        cv_gemm_param_t rec = {};
        rec.L_addr = put_values(halves(L));
        rec.R_addr = put_values(halves(R));
        rec.C_addr = put_values(halves(C));
        rec.Y_addr = guarded_out(out_bytes);
        rec.L_row_num = c.M;
        rec.R_col_num = c.N;
        rec.L_col_num = c.K;
        rec.L_trans = c.lt;
        rec.R_trans = c.rt;
        rec.alpha = c.alpha;
        rec.beta = c.beta;
        // In these records type 5 goes with 16-bit elements and type 0 with 32-bit floats.
        rec.in_dtype = 5;
        rec.out_dtype = c.wide ? 0 : 5;
        // Declared outside the block below so that the list outlives the recorder, which ends
        // before the results are checked.
        std::vector<std::pair<uint32_t, uint32_t>> loads;
        {
            Recorded r;
            ASSERT_EQ(run("cv_gemm", rec), 0) << what;
            loads = r.tensor_loads();
        }
        // One reference serves both output types. With a 32-bit output the last sum is still
        // rounded to binary16 and then merely widened.
        const auto want = gemm16_ref(L, R, C, c.M, c.N, c.K, 128, c.lt, c.rt, c.alpha, c.beta);
        if (c.K == 200) {
            // L tiles of 16 rows by 128 and by 72 columns, each followed by
            // its R tile, then C.
            ASSERT_GE(loads.size(), 5u) << what;
            EXPECT_EQ(loads[0], std::make_pair(16u, 128u)) << what;
            EXPECT_EQ(loads[2], std::make_pair(16u, 72u)) << what;
            // Rounding once over all of K would differ somewhere.
            const auto once = gemm16_ref(L, R, C, c.M, c.N, c.K, c.K, c.lt, c.rt, c.alpha, c.beta);
            // Guards the test itself: if both step sizes gave the same values, the comparison
            // below could not tell whether the kernel rounds after every step.
            EXPECT_NE(once, want) << what;
        }
        std::vector<float> got((size_t)c.M * c.N);
        if (c.wide) {
            got = read_back<float>(rec.Y_addr, got.size());
        } else {
            const auto h = read_back<uint16_t>(rec.Y_addr, got.size());
            // Widening a binary16 value to float is exact, so comparing the floats' bits compares
            // the stored halves.
            for (size_t i = 0; i < h.size(); i++) got[i] = from_half(h[i]);
        }
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); i++)
            if (bits(got[i]) != bits(want[i]) && bad++ < 5)
                ADD_FAILURE() << what << " at " << i << ": " << got[i] << " want " << want[i];
        expect_guard(rec.Y_addr, out_bytes, what);
    }
}

TEST_F(CvMatmulTest, Gemm16FactorsAreTruncated) {
    // The three outcomes of the conversion: a normal value, an overflow to infinity and a flush to
    // zero.
    EXPECT_EQ(trunc_half(1.0f), 0x3c00);
    EXPECT_EQ(trunc_half(65536.0f), 0x7c00);
    EXPECT_EQ(trunc_half(std::ldexp(1.0f, -15)), 0);
    const int M = 3, N = 4, K = 5;
    std::mt19937 g(2);
    // L and R start at 1, so no sum is 0. With a factor of infinity a zero sum would give NaN
    // instead of the infinity expected below.
    const auto L = int_values(M * K, 1, 3, g), R = int_values(K * N, 1, 3, g);
    const auto C = int_values(M * N, -5, 5, g);
    // 65536 turns into infinity and 2^-15 into 0. The last factor lies a little above 1 + 2^-10,
    // and its excess of 0.0004 is smaller than one binary16 step there, so it is cut off.
    for (float alpha : {1.0f, 65536.0f, std::ldexp(1.0f, -15), 1.0009765625f + 0.0004f}) {
        cv_gemm_param_t rec = {};
        rec.L_addr = put_values(halves(L));
        rec.R_addr = put_values(halves(R));
        rec.C_addr = put_values(halves(C));
        rec.Y_addr = guarded_out(M * N * 2);
        rec.L_row_num = M;
        rec.R_col_num = N;
        rec.L_col_num = K;
        rec.alpha = alpha;
        rec.beta = 3.0f;
        rec.in_dtype = 5;
        rec.out_dtype = 5;
        ASSERT_EQ(run("cv_gemm", rec), 0);
        const auto h = read_back<uint16_t>(rec.Y_addr, M * N);
        const auto want = gemm16_ref(L, R, C, M, N, K, 128, false, false, alpha, 3.0f);
        for (int i = 0; i < M * N; i++) {
            EXPECT_EQ(bits(from_half(h[i])), bits(want[i])) << "alpha " << alpha << " at " << i;
            if (alpha == 65536.0f) {
                EXPECT_TRUE(std::isinf(from_half(h[i])));
            }
            // Of the four factors only 2^-15, about 0.00003, is this small. Its product term
            // vanishes and 3 * C remains, at most 15 in size and so exact.
            if (alpha < 1e-4f) {
                EXPECT_EQ(from_half(h[i]), 3.0f * C[i]);
            }
        }
    }
}

TEST_F(CvMatmulTest, Gemm16TransposedLeftHoldsAtMost64Rows) {
    cv_gemm_param_t rec = {};
    const int N = 4, K = 3;
    // The buffers are sized for 65 rows so that the same record serves both runs. The run with 64
    // rows uses just a part of them.
    rec.L_addr = put_values(std::vector<uint16_t>(65 * K, 0x3c00));
    rec.R_addr = put_values(std::vector<uint16_t>(K * N, 0x3c00));
    rec.C_addr = put_values(std::vector<uint16_t>(65 * N, 0));
    rec.Y_addr = guarded_out(65 * N * 2);
    rec.R_col_num = N;
    rec.L_col_num = K;
    rec.L_trans = 1;
    rec.alpha = 1.0f;
    rec.in_dtype = 5;
    rec.out_dtype = 5;
    rec.L_row_num = 64;
    ASSERT_EQ(run("cv_gemm", rec), 0);
    const auto h = read_back<uint16_t>(rec.Y_addr, 64 * N);
    // Three products of 1 * 1 added to C scaled by a beta of 0.
    for (int i = 0; i < 64 * N; i++) ASSERT_EQ(h[i], 0x4200) << i;  // 3.0
    // One row more than the limit trips the assertion. It runs in a child process, so the exit
    // does not end the test program.
    rec.L_row_num = 65;
    EXPECT_EXIT(QK_DEATH(run("cv_gemm", rec)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + kGemmPath +
                                         ":805: general_mat_mul_fp16: Assertion \"L_row_num <= "
                                         "64\" failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
}

TEST_F(CvMatmulTest, GemmTypeAndSizeEdges) {
    const int M = 4, N = 4, K = 4;
    cv_gemm_param_t rec = {};
    rec.L_addr = put_values(std::vector<float>(M * K, 1.0f));
    rec.R_addr = put_values(std::vector<float>(K * N, 1.0f));
    rec.C_addr = put_values(std::vector<float>(M * N, 1.0f));
    rec.Y_addr = guarded_out(M * N * 4);
    rec.L_row_num = M;
    rec.R_col_num = N;
    rec.L_col_num = K;
    rec.alpha = 1.0f;
    // Pairs of input and output type for which the kernel returns success without a single
    // command, neither an error nor a partial result.
    const std::pair<uint32_t, uint32_t> idle[] = {{0, 5}, {1, 1}, {2, 2}, {5, 1}, {0, 1}};
    for (const auto &p : idle) {
        rec.in_dtype = p.first;
        rec.out_dtype = p.second;
        ASSERT_EQ(run("cv_gemm", rec), 0);
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u) << p.first << "," << p.second;
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    }
    rec.in_dtype = rec.out_dtype = 0;
    // No rows, and further down no columns, means an empty result: the run succeeds and issues
    // nothing.
    rec.L_row_num = 0;
    ASSERT_EQ(run("cv_gemm", rec), 0);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    rec.L_row_num = M;
    rec.R_col_num = 0;
    ASSERT_EQ(run("cv_gemm", rec), 0);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    // All 16 output words and one beyond must still hold the guard word, which shows that none of
    // the runs above wrote to Y.
    const auto y = read_back<uint32_t>(rec.Y_addr, M * N + 1);
    for (uint32_t w : y) EXPECT_EQ(w, kGuardWord);
    rec.R_col_num = N;
    // K 0 is treated unlike an empty M or N: it is refused by an assertion, not passed over.
    rec.L_col_num = 0;
    EXPECT_EXIT(QK_DEATH(run("cv_gemm", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kGemmPath, "general_mat_mul_v2", "L_col_num > 0"));
    // The same check with the atomic assert forbidden: the process then ends with 255 instead of
    // 233 and the message takes another form.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_gemm", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_form_re(kGemmPath, "general_mat_mul_v2", "L_col_num > 0"));
    // Type 5 for both leads to the 16-bit routine, which has a K check of its own.
    rec.in_dtype = rec.out_dtype = 5;
    EXPECT_EXIT(QK_DEATH(run("cv_gemm", rec)), testing::ExitedWithCode(233),
                qk_test::err_re(kGemmPath, "general_mat_mul_fp16", "L_col_num > 0"));
}

// ---- cv_matmul, integer forms -------------------------------------------------------

// The requantisation: half-up rounding shift of the int64 sum, saturation.
int64_t requant(int64_t sum, int shift, int64_t lo, int64_t hi) {
    // Shifts by all but one place, adds 1 to the remaining half bit and shifts it out. 100 with a
    // shift of 3 gives 25, then 26, then 13, where the exact value is 12.5. A shift of 0 has to
    // skip this, as the inner shift would be by -1.
    if (shift > 0) sum = ((sum >> (shift - 1)) + 1) >> 1;
    // Saturation comes after rounding, so a value rounded up past hi is still brought back to hi.
    return std::clamp(sum, lo, hi);
}

struct mcase {
    int M, K, N;
    // Mode 1 gives 16-bit and mode 2 float results; run_case expects 8-bit ones for the other
    // values.
    int mode;
    bool L_sign, R_sign, R_trans;
    int rshift;
};

std::string name_of(const mcase &c) {
    return "M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " N " + std::to_string(c.N) +
           " mode " + std::to_string(c.mode) + " signs " + std::to_string(c.L_sign) +
           std::to_string(c.R_sign) + " Rt " + std::to_string(c.R_trans) + " shift " +
           std::to_string(c.rshift);
}

class CvMatmulIntTest : public CvMatmulTest {
protected:
    // Runs the case on random operands and compares with the reference; the
    // record for further looks.
    void run_case(const mcase &c, std::mt19937 &g) {
        const std::string what = name_of(c);
        std::vector<uint8_t> L((size_t)c.M * c.K), R((size_t)c.K * c.N);
        // The operands are raw random bytes. The sign flags decide how they are read: 0xff is 255
        // or -1.
        for (auto &x : L) x = (uint8_t)g();
        for (auto &x : R) x = (uint8_t)g();
        auto lv = [&](size_t i) { return c.L_sign ? (int64_t)(int8_t)L[i] : (int64_t)L[i]; };
        auto rv = [&](size_t i) { return c.R_sign ? (int64_t)(int8_t)R[i] : (int64_t)R[i]; };
        // R as stored: K x N, or N x K.
        std::vector<uint8_t> stored = R;
        // Only the copy sent to the kernel is transposed. The reference goes on reading R as K x
        // N, so its loop is the same for both layouts.
        if (c.R_trans)
            for (int k = 0; k < c.K; k++)
                for (int n = 0; n < c.N; n++) stored[(size_t)n * c.K + k] = R[(size_t)k * c.N + n];
        const bool wide = c.mode == 1, flt = c.mode == 2;
        const int esize = flt ? 4 : wide ? 2 : 1;
        const size_t out_bytes = (size_t)c.M * c.N * esize;
        rec_ = {};
        rec_.L_row_num = c.M;
        rec_.R_col_num = c.N;
        rec_.L_col_num = c.K;
        rec_.L_addr = put_values(L);
        rec_.R_addr = put_values(stored);
        rec_.Y_addr = guarded_out(out_bytes);
        rec_.L_sign = c.L_sign;
        rec_.R_sign = c.R_sign;
        rec_.rshift_num = 0xf00u | (uint32_t)c.rshift;  // only the low 8 bits count
        rec_.mode = c.mode;
        rec_.R_trans = c.R_trans;
        rec_.alpha = alpha_;
        rec_.beta = beta_;
        ASSERT_EQ(run("cv_matmul", rec_), 0) << what;
        // One signed operand is enough to make the result signed, which moves the 8-bit range from
        // 0..255 to -128..127.
        const bool sgn = c.L_sign || c.R_sign;
        const int64_t lo = sgn ? (wide ? -32768 : -128) : 0;
        const int64_t hi = sgn ? (wide ? 32767 : 127) : (wide ? 65535 : 255);
        // Read as bytes for all three element sizes; wider values are put together with memcpy,
        // which needs no alignment.
        const auto y8 = read_back<uint8_t>(rec_.Y_addr, out_bytes);
        size_t bad = 0;
        for (int i = 0; i < c.M; i++) {
            for (int j = 0; j < c.N; j++) {
                int64_t s = 0;
                for (int k = 0; k < c.K; k++)
                    s += lv((size_t)i * c.K + k) * rv((size_t)k * c.N + j);
                const size_t at = (size_t)i * c.N + j;
                int64_t got, want;
                if (flt) {
                    // The sum is converted first, then scaled, then shifted. want takes the bit
                    // pattern, so the float form goes through the same integer comparison as the
                    // others.
                    const float f = (float)s * alpha_ + beta_;
                    want = bits(f);
                    uint32_t u;
                    memcpy(&u, &y8[at * 4], 4);
                    got = u;
                } else if (wide) {
                    want = requant(s, c.rshift, lo, hi);
                    uint16_t u;
                    memcpy(&u, &y8[at * 2], 2);
                    // The 16 bits are widened according to the sign of the result: 0xffff is -1
                    // for a signed one and 65535 otherwise.
                    got = sgn ? (int64_t)(int16_t)u : (int64_t)u;
                } else {
                    want = requant(s, c.rshift, lo, hi);
                    got = sgn ? (int64_t)(int8_t)y8[at] : (int64_t)y8[at];
                }
                if (got != want && bad++ < 5)
                    ADD_FAILURE() << what << " at " << i << "," << j << ": sum " << s << " got "
                                  << got << " want " << want;
            }
        }
        expect_guard(rec_.Y_addr, out_bytes, what);
    }
    cv_matmul_param_t rec_ = {};
    // Used by the reference in mode 2 alone. A test sets them before it calls run_case, and they
    // keep their values for the calls that follow.
    float alpha_ = 1.0f, beta_ = 0.0f;
};

TEST_F(CvMatmulIntTest, ModesSignsAndShifts) {
    std::mt19937 g(17);
    // Modes 3 and -1 must behave like 0. In the unsigned 16-bit case with shift 0, thirty products
    // of about 16000 on average go far beyond 65535, so saturation is covered too.
    const mcase cases[] = {
        {7, 30, 9, 0, false, false, false, 0},  {7, 30, 9, 3, false, false, false, 6},
        {7, 30, 9, -1, true, false, false, 7},  {7, 30, 9, 1, false, false, false, 0},
        {7, 30, 9, 1, true, true, false, 3},    {7, 30, 9, 1, false, true, false, 9},
        {70, 200, 150, 0, true, true, true, 8}, {70, 200, 150, 1, false, true, true, 4},
        {3, 5, 130, 0, false, true, false, 1},
    };
    for (const mcase &c : cases) run_case(c, g);
}

TEST_F(CvMatmulIntTest, HalfRoundsUp) {
    // One row times one column: sums 3 and -3 with a shift of 1.
    for (int sum : {3, -3, 5, -5, 2}) {
        // With one row, one column and K 1 the sum is the value of L itself, so the rounding can
        // be followed by hand.
        cv_matmul_param_t rec = {};
        const std::vector<int8_t> L = {(int8_t)sum}, R = {1};
        rec.L_row_num = rec.R_col_num = rec.L_col_num = 1;
        rec.L_addr = put_values(L);
        rec.R_addr = put_values(R);
        rec.Y_addr = guarded_out(1);
        rec.L_sign = rec.R_sign = 1;
        rec.rshift_num = 1;
        ASSERT_EQ(run("cv_matmul", rec), 0);
        // Halves go towards plus infinity: 1.5 becomes 2 and -1.5 becomes -1, 2.5 becomes 3 and
        // -2.5 becomes -2. Traced for -5: (-5 + 1) >> 1 = -2. The sum 2 has no half and gives 1.
        const int want = sum == 3 ? 2 : sum == -3 ? -1 : sum == 5 ? 3 : sum == -5 ? -2 : 1;
        EXPECT_EQ((int)read_back<int8_t>(rec.Y_addr, 1)[0], want) << "sum " << sum;
    }
}

TEST_F(CvMatmulIntTest, KSplitsWhenTheWeightsDoNotFit) {
    std::mt19937 g(23);
    struct kcase {
        mcase c;
        std::vector<uint32_t> k_slices;  // columns of the L tiles loaded, in order
        size_t int8_mm;                  // unsplit products
    };
    // K 512 goes through in one piece. With 513 the split is 256, 256 and 1, not 512 and 1, and
    // the count of unsplit 8-bit products drops to 0.
    const kcase cases[] = {
        {{4, 512, 6, 0, true, true, false, 10}, {512}, 1},
        {{4, 513, 6, 0, true, true, false, 10}, {256, 256, 1}, 0},
        {{4, 513, 6, 1, false, false, true, 0}, {256, 256, 1}, 0},
        {{100, 1024, 1000, 0, true, false, false, 12}, {256, 256, 256, 256}, 0},
    };
    for (const kcase &k : cases) {
        // A new recorder for each case; run_case posts one kernel, so the moves belong to that
        // case.
        Recorded r;
        run_case(k.c, g);
        std::vector<uint32_t> l_cols;
        // Tiles of L are known by their M rows. This works because the tiles of R have a K slice
        // or N as their rows, and in these cases neither equals M; a new case must keep it so.
        for (const matrix_move &m : r.matrix_moves())
            if (m.to_local && m.sys_h == (uint32_t)k.c.M) l_cols.push_back(m.sys_w);
        EXPECT_EQ(l_cols, k.k_slices) << name_of(k.c);
        EXPECT_EQ(r.mm_count_of(2), k.int8_mm) << name_of(k.c);
    }
}

TEST_F(CvMatmulIntTest, OutputSlicesOf8192Columns) {
    std::mt19937 g(29);
    Recorded r;
    // One column more than 8192, so the result leaves in two stores.
    run_case({2, 16, 8193, 0, false, true, false, 5}, g);
    std::vector<uint32_t> stores;
    // Moves out of local memory carry the result, and their system-side width is the number of
    // output columns in the slice.
    for (const matrix_move &m : r.matrix_moves())
        if (!m.to_local) stores.push_back(m.sys_w);
    EXPECT_EQ(stores, (std::vector<uint32_t>{8192, 1}));
}

TEST_F(CvMatmulIntTest, FloatFormScalesTheExactSums) {
    std::mt19937 g(31);
    alpha_ = 1.0f;
    beta_ = 0.0f;
    // The largest sum is 300 * 128 * 128 = 4915200, below 2^24, so a float holds it exactly and
    // splitting K cannot change the result.
    run_case({9, 300, 70, 2, true, true, false, 0}, g);
    run_case({5, 40, 9, 2, false, false, true, 0}, g);
    // The members stay set for the last call: half of an integer plus 1 is still exact for sums of
    // this size.
    alpha_ = 0.5f;
    beta_ = 1.0f;
    run_case({9, 77, 70, 2, false, true, false, 0}, g);
}

TEST_F(CvMatmulIntTest, EmptySizesAreRefused) {
    cv_matmul_param_t rec = {};
    rec.L_row_num = 4;
    rec.R_col_num = 4;
    // K is the empty size here while the addresses are real allocations, so the size is the only
    // thing to object to.
    rec.L_col_num = 0;
    rec.L_addr = alloc(64);
    rec.R_addr = alloc(64);
    rec.Y_addr = alloc(64);
    const std::string expr =
        "output_neuron_slice > 0 && input_neuron_slice > 0 && batch_slice > 0";
    const std::string checked =
        qk_test::re_escape("[ERR] " + kMatmulPath + ":710: fc_fix8b_data_split: Assertion \"" +
                           expr + "\" failed.\n");
    EXPECT_EXIT(QK_DEATH(run("cv_matmul", rec)), testing::ExitedWithCode(233), checked);
    // With the atomic assert forbidden the same condition ends in the other message form and exit
    // code 255.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_matmul", rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kMatmulPath, "fc_fix8b_data_split", "710", expr, "none.")
                    .substr(1));
    rec.L_col_num = 4;
    // Zero rows are refused here, whereas cv_gemm passes over them. One assertion covers the three
    // slice sizes, so the same pattern fits.
    rec.L_row_num = 0;
    EXPECT_EXIT(QK_DEATH(run("cv_matmul", rec)), testing::ExitedWithCode(233), checked);
}

TEST_F(CvMatmulIntTest, HugeSizesStopAtTheFirstMove) {
    // Sizes far beyond global memory: the first matrix move is refused by the
    // memory checks, whatever the number of tiles the sizes would make.
    cv_matmul_param_t rec = {};
    // 2^30 is the largest power of two in a 32-bit int. A product of two such sizes needs 64 bits,
    // and the 64 bytes allocated are far from enough.
    rec.L_row_num = rec.R_col_num = rec.L_col_num = 1 << 30;
    rec.L_addr = rec.R_addr = rec.Y_addr = alloc(64);
    // The integer and the float form, as both must stop in the memory check and not in a long loop
    // over tiles.
    for (int mode : {0, 2}) {
        rec.mode = mode;
        EXPECT_EXIT(QK_DEATH(run("cv_matmul", rec)), testing::ExitedWithCode(255),
                    "ASSERT qet9k/cmodel/src/atomic_dma: matrix_move: ")
            << "mode " << mode;
    }
}

// ---- the engines through test kernels ------------------------------------------------

struct __attribute__((packed)) gmm_args {
    // Packed, so the record has no padding and the kernel function below can copy it back byte for
    // byte.
    uint64_t L, R, bias, Y;
    int32_t batch, M;
    float upper, alpha, beta;
    int32_t K, N, R_trans, has_bias;
    uint32_t L_dtype, R_dtype, Y_dtype;
    int32_t relu;
};

void test_general_matmul(const void *p) {
    // The posted bytes carry no promise of alignment, so the record is copied to a local before
    // its fields are read.
    gmm_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    general_matmul_(a.L, a.R, a.bias, a.Y, a.batch, a.M, a.upper, a.alpha, a.beta, a.K, a.N,
                    a.R_trans, a.has_bias, (data_type_t)a.L_dtype, (data_type_t)a.R_dtype,
                    (data_type_t)a.Y_dtype, a.relu);
    // Last, so the kernel does not return before the commands issued by the engine are done; the
    // test reads the result right after the run.
    tpu_poll();
}

struct __attribute__((packed)) fc_args {
    uint64_t L, R, bias, Y;
    int32_t M, K, N, R_trans, has_bias, L_sign, R_sign, bias_sign, rshift, out16, relu;
    int32_t banks[3];
    // Filled by the test in the order N, K, M, not in the order in which the sizes stand above.
    int32_t slices[3];
    int32_t W[2];
};

void test_fc_quant_sym(const void *p) {
    fc_args a;
    memcpy(&a, p, sizeof(a));
    // The two arrays are passed by address, and members of a packed struct may be misaligned, so
    // aligned copies are made first. The banks go by value and need none.
    int32_t slices[3], W[2];
    memcpy(slices, a.slices, sizeof(slices));
    memcpy(W, a.W, sizeof(W));
    tpu_initialize();
    common_fc_quant_sym_(a.L, a.R, a.bias, a.Y, a.M, a.K, a.N, a.R_trans, a.has_bias, a.L_sign,
                         a.R_sign, a.bias_sign, a.rshift, a.out16, a.relu, a.banks[0], a.banks[1],
                         a.banks[2], slices, W);
    tpu_poll();
}

// The same engine with the tiles sized by the engine itself.
void test_fc_quant_sym_sized(const void *p) {
    fc_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    // banks, slices and W of the record are not passed on here, so their values do not matter on
    // this path.
    fc_quant_sym(a.L, a.R, a.bias, a.Y, a.M, a.K, a.N, a.R_trans, a.has_bias, a.L_sign, a.R_sign,
                 a.bias_sign, a.rshift, a.out16, a.relu);
    tpu_poll();
}

struct __attribute__((packed)) inplace_args {
    uint64_t L, R, C;
    int32_t M, K;
    float alpha, beta;
    int32_t N, L_trans, R_trans;
};

// C is the sole address besides L and R: the engine reads its addend there and leaves the result
// in the same place.
void test_general_mat_mul(const void *p) {
    inplace_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    general_mat_mul(a.L, a.R, a.C, 7, a.M, a.K, a.alpha, a.beta, a.N, a.L_trans, a.R_trans, 0);
    tpu_poll();
}

// Carries the return value of the dump out of a kernel function that returns void. Being atomic,
// it can be read by the test even if the kernel ran on another thread.
std::atomic<int> g_dump_result{0};

// Lane 0 filled with 0xad bytes but for its first four bytes 01 ef 10 be,
// then dumped.
struct __attribute__((packed)) dump_args {
    int32_t lane, rows;
};

void test_dump(const void *p) {
    dump_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    scalar_t fill, head;
    fill.u32 = 0xadadadadu;
    // In little-endian order the lowest byte, 0x01, comes first in memory.
    head.u32 = 0xbe10ef01u;
    // 4 rows of size / 16 words of 4 bytes make up exactly the memory of one lane.
    const dim4 lane = {1, 1, 4, tpu_local_mem_size_per_npu() / 16};
    const dim4 one = {1, 1, 1, 1};
    // The fill has to come before the head: the other way round it would overwrite the four bytes
    // that the dump is to show.
    tpu_gdma_set_C_local(0, fill, &lane, nullptr, DT_FP32);
    tpu_gdma_set_C_local(0, head, &one, nullptr, DT_FP32);
    // The two writes must be finished before the dump looks at local memory.
    tpu_poll();
    // Flushing before the dump keeps earlier output ahead of it, and flushing after it makes the
    // text reach the capture before the kernel returns.
    fflush(stdout);
    g_dump_result = dump_npu_memry(a.lane, a.rows);
    fflush(stdout);
}

class CvEngineTest : public CvMatmulTest {
protected:
    // Done once, before the suite's first test. The strings must match the names that the tests
    // give to run.
    static void SetUpTestSuite() {
        tpu_register_kernel_func("test_general_matmul", test_general_matmul);
        tpu_register_kernel_func("test_fc_quant_sym", test_fc_quant_sym);
        tpu_register_kernel_func("test_fc_quant_sym_sized", test_fc_quant_sym_sized);
        tpu_register_kernel_func("test_general_mat_mul", test_general_mat_mul);
        tpu_register_kernel_func("test_dump", test_dump);
    }
};

TEST_F(CvEngineTest, GeneralMatmulFloatReluAndLimit) {
    std::mt19937 g(41);
    // Any sum stays within 300 * 9 + 4 = 2704 in size, so the float results are exact and can be
    // compared with ==.
    const int batch = 2, M = 20, N = 70, K = 300;
    const auto L = int_values((size_t)batch * M * K, -3, 3, g);
    const auto R = int_values((size_t)batch * K * N, -3, 3, g);
    const auto bias = int_values(N, -4, 4, g);
    for (int rt = 0; rt < 2; rt++) {
        // With rt set each batch is transposed on its own: its block still starts at b * K * N,
        // and element (k, n) moves to n * K + k within it.
        std::vector<float> stored = R;
        if (rt)
            for (int b = 0; b < batch; b++)
                for (int k = 0; k < K; k++)
                    for (int n = 0; n < N; n++)
                        stored[(size_t)b * K * N + (size_t)n * K + k] =
                            R[(size_t)b * K * N + (size_t)k * N + n];
        gmm_args a = {};
        a.L = put_values(L);
        a.R = put_values(stored);
        a.bias = put_values(bias);
        a.Y = guarded_out((size_t)batch * M * N * 4);
        a.batch = batch;
        a.M = M;
        a.K = K;
        a.N = N;
        a.upper = 6.0f;
        a.alpha = 2.0f;
        a.beta = 0.5f;
        a.R_trans = rt;
        a.has_bias = 1;
        a.L_dtype = a.R_dtype = a.Y_dtype = DT_FP32;
        a.relu = 1;
        Recorded r;
        ASSERT_EQ(run("test_general_matmul", a), 0);
        const auto Y = read_back<float>(a.Y, (size_t)batch * M * N);
        size_t bad = 0;
        for (int b = 0; b < batch; b++)
            for (int i = 0; i < M; i++)
                for (int j = 0; j < N; j++) {
                    // The bias has one value per column, shared by all rows and both batches, and
                    // is added before the limits apply.
                    double s = bias[j];
                    for (int k = 0; k < K; k++)
                        s += L[((size_t)b * M + i) * K + k] * R[(size_t)b * K * N + (size_t)k * N + j];
                    // Limits first, scaling after: a sum of 10 is cut to 6 and gives 12.5, and a
                    // negative one is raised to 0 and gives 0.5. Scaling first would let the
                    // limits cut the scaled value instead.
                    const float want = (float)std::clamp(s, 0.0, 6.0) * 2.0f + 0.5f;
                    const float got = Y[((size_t)b * M + i) * N + j];
                    if (got != want && bad++ < 5)
                        ADD_FAILURE() << "Rt " << rt << " at " << b << "," << i << "," << j
                                      << ": " << got << " want " << want;
                }
        expect_guard(a.Y, (size_t)batch * M * N * 4, "float engine");
        // K slices of 160 and 140 columns (five and the rest of ten groups of
        // 32) for each batch.
        std::vector<uint32_t> l_cols;
        // Counts the loads with 20 rows. R has slices of 160 or 140 rows, or 70 when transposed,
        // so its tiles are not taken for L.
        for (const matrix_move &m : r.matrix_moves())
            if (m.to_local && m.sys_h == (uint32_t)M) l_cols.push_back(m.sys_w);
        EXPECT_EQ(l_cols, (std::vector<uint32_t>{160, 140, 160, 140}));
    }
}

TEST_F(CvEngineTest, GeneralMatmulHalfOperands) {
    std::mt19937 g(43);
    const int M = 9, N = 33, K = 150;
    // The sums reach at most 150 * 225 = 33750, so binary16 rounds them but does not overflow.
    const auto L = int_values((size_t)M * K, 0, 15, g);
    const auto R = int_values((size_t)K * N, 0, 15, g);
    for (data_type_t yt : {DT_FP16, DT_FP32}) {
        // relu and upper stay 0, and the reference applies no limits, so an upper of 0 must not
        // cut the results.
        gmm_args a = {};
        a.L = put_values(halves(L));
        a.R = put_values(halves(R));
        const size_t out_bytes = (size_t)M * N * (yt == DT_FP16 ? 2 : 4);
        a.Y = guarded_out(out_bytes);
        a.batch = 1;
        a.M = M;
        a.K = K;
        a.N = N;
        a.alpha = 0.5f;
        a.beta = 1.0f;
        a.L_dtype = a.R_dtype = DT_FP16;
        a.Y_dtype = yt;
        ASSERT_EQ(run("test_general_matmul", a), 0);
        size_t bad = 0;
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                // The sum runs over the whole of K without rounding in between, unlike gemm16_ref,
                // which rounds after each step of 128.
                double s = 0;
                for (int k = 0; k < K; k++) s += L[(size_t)i * K + k] * R[(size_t)k * N + j];
                float want, got;
                if (yt == DT_FP16) {
                    // Rounded once at the final cast, then scaled in binary16.
                    want = round_half(round_half(round_half((float)s) * 0.5f) + 1.0f);
                    got = from_half(read_back<uint16_t>(a.Y + 2 * ((size_t)i * N + j), 1)[0]);
                } else {
                    // The 32-bit output must not pass through binary16: a sum of 4097 gives 2049.5
                    // here, while the other branch has already lost its last 1.
                    want = (float)s * 0.5f + 1.0f;
                    got = read_back<float>(a.Y + 4 * ((size_t)i * N + j), 1)[0];
                }
                if (bits(got) != bits(want) && bad++ < 5)
                    ADD_FAILURE() << "Y type " << yt << " at " << i << "," << j << ": " << got
                                  << " want " << want << " sum " << s;
            }
        expect_guard(a.Y, out_bytes, "half engine");
    }
}

TEST_F(CvEngineTest, GeneralMatmulIntegerSlicesSaturate) {
    std::mt19937 g(47);
    const int M = 6, N = 10, K = 600, slice = 256;
    // Each slice's sum stays within 32 bits (|L| <= 200); two slices of row 0
    // pass the upper limit, of row 1 the lower.
    std::vector<int16_t> L((size_t)M * K), R((size_t)K * N);
    // The remainder by 401 runs from 0 to 400, so L lies in -200..200. A slice of 256 then reaches
    // at most 256 * 200 * 32768 = 1677721600, below 2^31.
    for (auto &x : L) x = (int16_t)((int)(g() % 401) - 200);
    for (auto &x : R) x = (int16_t)g();
    for (int k = 0; k < K; k++) {
        L[k] = 200;
        L[K + k] = -200;
    }
    // Column 0 of R takes the largest value. In row 0 one slice then gives 256 * 200 * 32767 =
    // 1677670400, and the second brings the total to 3355340800, past the upper limit; row 1 is
    // the mirror image.
    for (int k = 0; k < K; k++) R[(size_t)k * N] = 32767;
    gmm_args a = {};
    a.L = put_values(L);
    a.R = put_values(R);
    a.Y = guarded_out((size_t)M * N * 4);
    a.batch = 1;
    a.M = M;
    a.K = K;
    a.N = N;
    a.alpha = 1.0f;
    a.L_dtype = a.R_dtype = DT_INT16;
    a.Y_dtype = DT_FP32;
    Recorded r;
    ASSERT_EQ(run("test_general_matmul", a), 0);
    const auto Y = read_back<float>(a.Y, (size_t)M * N);
    const int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    int saturated = 0;
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            int64_t acc = 0;
            for (int k0 = 0; k0 < K; k0 += slice) {
                int64_t s = 0;
                for (int k = k0; k < std::min(K, k0 + slice); k++)
                    s += (int64_t)L[(size_t)i * K + k] * R[(size_t)k * N + j];
                // The total is limited after each slice and not once at the end. The two can
                // differ: a total held at the limit moves away from it again when a later slice
                // has the opposite sign.
                acc = std::clamp(acc + std::clamp(s, lo, hi), lo, hi);
            }
            saturated += acc == lo || acc == hi;
            EXPECT_EQ(Y[(size_t)i * N + j], (float)acc) << i << "," << j;
        }
    // Elements (0, 0) and (1, 0) were built to saturate, so fewer than two would mean that the
    // data no longer test the limits.
    EXPECT_GE(saturated, 2);
    std::vector<uint32_t> l_cols;
    for (const matrix_move &m : r.matrix_moves())
        if (m.to_local && m.sys_h == (uint32_t)M) l_cols.push_back(m.sys_w);
    EXPECT_EQ(l_cols, (std::vector<uint32_t>{256, 256, 88}));
}

TEST_F(CvEngineTest, GeneralMatmulChecksAndEmptySizes) {
    gmm_args a = {};
    a.L = a.R = a.Y = alloc(256);
    a.batch = 1;
    a.M = a.K = a.N = 2;
    a.alpha = 1.0f;
    a.L_dtype = DT_FP16;
    // Both types are 16 bits wide, so the check must compare the types and not the element sizes.
    a.R_dtype = DT_BFP16;
    a.Y_dtype = DT_FP32;
    EXPECT_EXIT(QK_DEATH(run("test_general_matmul", a)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] " + kMatmulPath +
                                   ":218: general_matmul_: Assertion \"R_dtype == L_dtype\" "
                                   "failed.\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    a.R_dtype = DT_FP16;
    for (int which = 0; which < 3; which++) {
        // Each round empties one of batch, M and N in a fresh copy. K is not among them because an
        // empty K is refused, as the end of the test shows.
        gmm_args e = a;
        (which == 0 ? e.batch : which == 1 ? e.M : e.N) = 0;
        ASSERT_EQ(run("test_general_matmul", e), 0);
        // An empty size succeeds without a DMA command.
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    }
    a.K = 0;
    EXPECT_EXIT(QK_DEATH(run("test_general_matmul", a)), testing::ExitedWithCode(233),
                qk_test::err_re(kMatmulPath, "general_matmul_", "L_col_num > 0"));
}

TEST(CvMatmulExports, EnginesAreExported) {
    const std::string lib = qk_test::shared_library_path();
    ASSERT_FALSE(lib.empty());
    // A handle of its own with local scope, so the lookups below ask this library and its
    // dependencies.
    void *h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // Looked up by plain names: an engine that lost its C linkage or its place among the exported
    // symbols would fail here.
    for (const char *name : {"cv_gemm", "cv_matmul", "general_mat_mul_v2", "general_mat_mul",
                             "general_mat_mul_fp16", "dump_npu_memry", "general_matmul_",
                             "fc_data_split_", "fc_quant_sym", "common_fc_quant_sym_"})
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    // Left open: unloading would run the library's exit handlers twice over.
}

TEST_F(CvEngineTest, QuantisedEngineWithBiasAndRelu) {
    std::mt19937 g(53);
    struct fcase {
        int M, K, N;
        bool sign, bias_sign, relu, out16, R_trans;
        // Slices of N, K and M that the test kernel passes on. In the third case N 200 splits into
        // 128 and 72, and K 300 into 128, 128 and 44, so partial sums have to be kept between
        // products.
        int Ns, Ks, Ms;  // 0, 0, 0: sized by fc_quant_sym
        int rshift;
    };
    const fcase cases[] = {
        {10, 100, 200, true, true, false, false, false, 200, 100, 10, 4},
        {10, 100, 200, true, true, false, true, true, 128, 100, 4, 2},
        {10, 300, 200, true, true, false, true, false, 128, 128, 10, 3},
        {10, 300, 150, true, false, false, false, true, 150, 256, 3, 6},
        {10, 100, 70, false, false, true, false, false, 70, 100, 10, 5},
        {10, 300, 70, false, false, true, true, true, 64, 128, 6, 2},
        // K 1024 does not fit the four weight banks: slices of 256.
        {20, 1024, 200, true, true, false, false, true, 0, 0, 0, 7},
        {20, 1024, 200, true, false, true, true, false, 0, 0, 0, 3},
        {20, 300, 150, false, true, false, true, false, 0, 0, 0, 1},
        {20, 300, 150, false, false, true, false, true, 0, 0, 0, 0},
    };
    for (const fcase &c : cases) {
        // A zero N slice marks the cases that go to the kernel in which the engine picks the
        // slices.
        const bool sized = c.Ns == 0;
        const std::string what = "K " + std::to_string(c.K) + " slices " + std::to_string(c.Ns) +
                                 "," + std::to_string(c.Ks) + "," + std::to_string(c.Ms) +
                                 (c.relu ? " relu" : "") + (c.out16 ? " out16" : "");
        std::vector<uint8_t> L((size_t)c.M * c.K), R((size_t)c.K * c.N);
        std::vector<uint16_t> bias(c.N);
        for (auto &x : L) x = (uint8_t)g();
        for (auto &x : R) x = (uint8_t)g();
        for (auto &x : bias) x = (uint16_t)g();
        // One flag covers both 8-bit operands, while the 16-bit bias has its own, so a signed bias
        // can meet unsigned operands.
        auto v8 = [&](uint8_t x) { return c.sign ? (int64_t)(int8_t)x : (int64_t)x; };
        auto vb = [&](uint16_t x) { return c.bias_sign ? (int64_t)(int16_t)x : (int64_t)x; };
        std::vector<uint8_t> stored = R;
        if (c.R_trans)
            for (int k = 0; k < c.K; k++)
                for (int n = 0; n < c.N; n++) stored[(size_t)n * c.K + k] = R[(size_t)k * c.N + n];
        const int esize = c.out16 ? 2 : 1;
        fc_args a = {};
        a.L = put_values(L);
        a.R = put_values(stored);
        a.bias = put_values(bias);
        a.Y = guarded_out((size_t)c.M * c.N * esize);
        a.M = c.M;
        a.K = c.K;
        a.N = c.N;
        a.R_trans = c.R_trans;
        a.has_bias = 1;
        a.L_sign = a.R_sign = c.sign;
        a.bias_sign = c.bias_sign;
        a.rshift = c.rshift;
        a.out16 = c.out16;
        a.relu = c.relu;
        // True when K takes more than one slice. It is also true for the sized cases, whose Ks is
        // 0, but their kernel does not read the banks.
        const bool split = c.Ks < c.K;
        // The second and third bank numbers change places when K is split, while the first stays
        // 2.
        const int32_t banks[3] = {2, split ? 2 : 4, split ? 4 : 2};
        const int32_t slices[3] = {c.Ns, c.Ks, c.Ms};
        const int32_t W[2] = {128, 128};
        memcpy(a.banks, banks, sizeof(banks));
        memcpy(a.slices, slices, sizeof(slices));
        memcpy(a.W, W, sizeof(W));
        ASSERT_EQ(run(sized ? "test_fc_quant_sym_sized" : "test_fc_quant_sym", a), 0) << what;
        // With relu nothing negative is left, so the result uses the full unsigned range: up to
        // 255 or 65535 even for signed operands.
        const bool sgn = !c.relu && (c.sign || c.bias_sign);
        const int64_t lo = sgn ? (c.out16 ? -32768 : -128) : 0;
        const int64_t hi = sgn ? (c.out16 ? 32767 : 127) : (c.out16 ? 65535 : 255);
        const auto y = read_back<uint8_t>(a.Y, (size_t)c.M * c.N * esize);
        size_t bad = 0;
        for (int i = 0; i < c.M; i++)
            for (int j = 0; j < c.N; j++) {
                // The bias joins the sum at full scale, ahead of relu and of the rounding shift.
                // Adding it after the shift would weigh it 2^rshift times as much.
                int64_t s = vb(bias[j]);
                for (int k = 0; k < c.K; k++)
                    s += v8(L[(size_t)i * c.K + k]) * v8(R[(size_t)k * c.N + j]);
                // Applied to the whole sum over K. Cutting partial sums at 0 would lose negative
                // slices that later ones should have balanced.
                if (c.relu) s = std::max<int64_t>(s, 0);
                const int64_t want = requant(s, c.rshift, lo, hi);
                const size_t at = (size_t)i * c.N + j;
                int64_t got;
                if (c.out16) {
                    uint16_t u;
                    memcpy(&u, &y[at * 2], 2);
                    got = sgn ? (int64_t)(int16_t)u : (int64_t)u;
                } else {
                    got = sgn ? (int64_t)(int8_t)y[at] : (int64_t)y[at];
                }
                if (got != want && bad++ < 5)
                    ADD_FAILURE() << what << " at " << i << "," << j << ": sum " << s << " got "
                                  << got << " want " << want;
            }
        expect_guard(a.Y, (size_t)c.M * c.N * esize, what);
    }
}

TEST_F(CvEngineTest, InPlaceProductOverC) {
    std::mt19937 g(59);
    const int M = 33, N = 65, K = 70;
    // L holds K rows of M values, so element (i, k) of the product's left side is at k * M + i.
    const auto L = int_values((size_t)K * M, -3, 3, g);  // stored transposed
    const auto R = int_values((size_t)K * N, -3, 3, g);
    const auto C = int_values((size_t)M * N, -9, 9, g);
    inplace_args a = {};
    a.L = put_values(L);
    a.R = put_values(R);
    a.C = put_values(C);
    a.M = M;
    a.K = K;
    a.N = N;
    a.alpha = -1.0f;
    a.beta = 3.0f;
    a.L_trans = 1;
    ASSERT_EQ(run("test_general_mat_mul", a), 0);
    // The result is read from the address C was put at. The host vector C still has the old
    // values, which the reference needs.
    const auto Y = read_back<float>(a.C, (size_t)M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            double s = 0;
            for (int k = 0; k < K; k++) s += L[(size_t)k * M + i] * R[(size_t)k * N + j];
            // alpha -1 and beta 3 turn into 3 * C minus the sum. Sizes stay within 27 + 630 = 657,
            // exact in a float.
            ASSERT_EQ(Y[(size_t)i * N + j], (float)(3.0 * C[(size_t)i * N + j] - s)) << i << "," << j;
        }
}

TEST_F(CvEngineTest, DumpOfOneLane) {
    struct dcase {
        int lane, rows, result;
        std::string text;
    };
    // Row counts of 0 and below must give the same text. Lanes 64 and -1 lie just outside 0..63
    // and must return -1 with a message.
    const dcase cases[] = {
        {0, 0, 0, "npu 0\n 110\n"},
        {0, -3, 0, "npu 0\n 110\n"},
        {0, 2, 0, "npu 0\n[0] 110\n[1]\n"},
        {64, 0, -1, "out of npu_num(64) < 64\n"},
        {-1, 0, -1, "out of npu_num(64) < -1\n"},
    };
    for (const dcase &c : cases) {
        const dump_args a = {c.lane, c.rows};
        testing::internal::CaptureStdout();
        // The status is kept and asserted only after the capture has ended; an assertion in
        // between would leave the test with stdout still captured.
        const int32_t rc = run("test_dump", a);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(g_dump_result.load(), c.result) << c.lane << "," << c.rows;
        // Searched for and not compared as a whole, so other output of the run around the dump
        // does no harm.
        EXPECT_NE(out.find(c.text), std::string::npos) << c.lane << "," << c.rows << ":\n" << out;
    }
}

}  // namespace

}  // namespace host_cv_matmul_end_to_end_test
