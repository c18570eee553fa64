// The fully connected layer: which product a call takes (read from the
// tensor-engine commands it records with the model off), the products it
// leaves in global memory with the model on (compared with plain reference
// loops on integer-valued data, where every partial sum is exact), and its
// refusals. The test thread calls the layer in the firmware's place; the
// node's engine threads run the commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/int_valued.h"
#include "firmware_core/global_layer/layer_test_util.h"
#include "kernel/bd_record_util.h"
#include "mm_fields.h"
#include "nodechip_fc.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_nodechip_fc_test {

namespace {

constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_fc";
constexpr uint64_t G = 0x100000000ull;
// The largest routing case's R (1024 x 20000 FP32 at 4 MiB) lies inside it:
// operands are checked against the memory even when commands are only recorded.
constexpr uint64_t kGlobalSize = 128ull << 20;
// R has 36 MiB to itself, enough for the largest one filled with data, 256 x 65536 FP16 values or
// 32 MiB. Calls that are merely recorded may have an R reaching past kB and kY, since nothing is
// moved then.
constexpr uint64_t kL = G, kR = G + (4ull << 20), kB = G + (40ull << 20), kY = G + (44ull << 20);

// Matches the stop that ends with exit code 233 in the tests below. Stops with code 255 print
// another text and are matched with qk_test::assert_re instead.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// ---- plain conversions for the references -------------------------------------------------

float half_to_float(uint16_t h) {
    // The value is rebuilt from the exponent and fraction fields. For 0x3c00 the exponent is 15
    // and the fraction 0, so the last line gives 1024 * 2^(15 - 25) = 1.
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const float s = (h & 0x8000) ? -1.0f : 1.0f;
    // Zero and subnormals have no implicit leading bit and share one fixed scale, so they must not
    // reach the general line, which adds that bit.
    if (e == 0) return s * std::ldexp((float)m, -24);
    if (e == 31) return m ? NAN : s * INFINITY;
    return s * std::ldexp((float)(m | 0x400), e - 25);
}

// Round to nearest, ties to even; the values used here stay normal.
uint16_t float_to_half(double v) {
    // The sign is taken off first, so the rounding below works on a magnitude. Both zeros return a
    // positive zero, because -0.0 < 0 is false.
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    double a = std::fabs(v);
    if (a == 0) return sign;
    int e;
    std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
    const double unit = std::ldexp(1.0, e - 11);  // spacing of 11 significant bits
    double q = a / unit;
    double r = std::nearbyint(q);  // default rounding: ties to even
    a = r * unit;
    // Rounding can carry into the next power of two, so the exponent is taken again. 4095 has a
    // spacing of 2 and gives 2047.5, which rounds to 2048 and so to 4096; its exponent is 13
    // instead of 12.
    std::frexp(a, &e);
    // Scaling gives an 11-bit integer, and the mask removes its leading 1, which the format
    // doesn't store. For 3 this is 1536, leaving 512.
    const int m = (int)(std::ldexp(a, 11 - e)) & 0x3ff;
    // frexp's fraction lies in [0.5, 1), so its exponent is one higher than the format's and 14 is
    // added instead of the bias of 15. For 1.0, e is 1 and the field 15, giving 0x3c00.
    return (uint16_t)(sign | ((e + 14) << 10) | m);
}

// ---- the road a call takes -------------------------------------------------------------------

enum road { kNone, kGeneral, kDatabase, kDatabaseFp32 };
const char *road_name(road r) {
    // Indexed by the enum's value, so the names must stay in the order of the enumerators.
    static const char *names[] = {"none", "general_matmul", "general_matmul_database",
                                  "general_matmul_database_fp32"};
    return names[r];
}

// Products are counted by kind, and other tensor-engine commands apart from BD_SYS ones go into
// others. With no product at all the road stays kNone.
struct bd_summary {
    road r = kNone;
    int mm = 0, mm2 = 0, others = 0;
};

// Reads the road back from the commands alone, since the layer doesn't report it. The road is
// overwritten at each product, so the last one decides; the counts cover the whole list.
bd_summary summarise(const std::vector<std::vector<uint32_t>> &cmds) {
    bd_summary s;
    for (const auto &c : cmds) {
        const uint32_t func = (uint32_t)get_reg_id_val(c.data(), BD_FUNC_F);
        const uint32_t eu = (uint32_t)get_reg_id_val(c.data(), BD_EU_TYPE);
        if (func == BD_SYS) continue;
        if (func != BD_MM) {
            s.others++;
            continue;
        }
        if (eu >= 4) {
            s.mm2++;
            s.r = kDatabase;
        } else {
            s.mm++;
            // Both of these roads use products with a unit type below 4. They are told apart by
            // the left operand, which the FP32 large-weight road passes transposed.
            s.r = get_reg_id_val(c.data(), MM_L_TRANS) ? kDatabaseFp32 : kGeneral;
        }
    }
    return s;
}

using NodechipFcTest = qk_test::LayerTest<kGlobalSize>;

using qk_test::int_floats;

// Exact sums of an M x K by K x N product (R stored N x K when transposed),
// in the columns that checked selects (all without it; others stay 0).
template <typename TL, typename TR>
std::vector<double> ref_product(const std::vector<TL> &L, const std::vector<TR> &R, int M, int K,
                                int N, bool transposed = false,
                                const std::function<bool(int)> &checked = nullptr) {
    // Sums are kept in double, where the small integers used here add up exactly, so the reference
    // doesn't depend on the order of summation. M * N is widened before multiplying to keep the
    // size out of int range.
    std::vector<double> y((size_t)M * N, 0.0);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            // A skipped column keeps 0 in the result, which is no valid reference. The caller has
            // to apply the same selection when it compares.
            if (checked && !checked(j)) continue;
            double s = 0;
            for (int k = 0; k < K; k++)
                s += (double)L[(size_t)i * K + k] *
                     (double)(transposed ? R[(size_t)j * K + k] : R[(size_t)k * N + j]);
            y[(size_t)i * N + j] = s;
        }
    return y;
}

double clamp_ref(double v, bool relu, float limit) {
    if (relu && v < 0) v = 0;
    // The limit counts only together with ReLU and only when positive. With limit 6 a 9 becomes 6;
    // with limit 0 or -1 it stays 9, and negative values still become 0.
    if (relu && limit > 0 && v > limit) v = limit;
    return v;
}

// ---- routing -----------------------------------------------------------------------------

TEST_F(NodechipFcTest, RoutingFollowsTheSizesTypesAndBias) {
    struct routing_case {
        const char *what;
        int M, K, N, transpose, bias;
        data_type_t L, Y;
        road expected;
        bool casts;  // tensor-engine commands other than products
    };
    // The first row is the FP16 base, and the next four each change one thing, the bias, K, M or
    // N, and leave the large-weight road for it. M 31 and N 16383 lie one below the sizes 32 and
    // 16384, and the FP32 rows vary their own base of 40 x 64 x 20000 likewise.
    const routing_case cases[] = {
        {"FP16 40x512x16384", 40, 512, 16384, 0, 0, DT_FP16, DT_FP16, kDatabase, false},
        {"FP16 with bias", 40, 512, 16384, 0, 1, DT_FP16, DT_FP16, kGeneral, true},
        {"FP16 K 64: R fits two banks", 40, 64, 16384, 0, 0, DT_FP16, DT_FP16, kGeneral, true},
        {"FP16 M 31", 31, 512, 16384, 0, 0, DT_FP16, DT_FP16, kGeneral, true},
        {"FP16 N 16383", 40, 512, 16383, 0, 0, DT_FP16, DT_FP16, kGeneral, true},
        {"INT8 transposed R", 40, 512, 32768, 1, 0, DT_INT8, DT_INT32, kDatabase, false},
        {"FP32 40x64x20000", 40, 64, 20000, 0, 0, DT_FP32, DT_FP32, kDatabaseFp32, false},
        {"FP32 M 65", 65, 64, 20000, 0, 0, DT_FP32, DT_FP32, kGeneral, false},
        {"FP32 transposed R", 40, 64, 20000, 1, 0, DT_FP32, DT_FP32, kGeneral, false},
        {"FP32 with bias", 40, 64, 20000, 0, 1, DT_FP32, DT_FP32, kGeneral, false},
        {"FP32 L too large to hold transposed", 40, 1024, 20000, 0, 0, DT_FP32, DT_FP32,
         kGeneral, false},
    };
    for (const routing_case &c : cases) {
        const data_type_t R = c.L == DT_INT8 ? DT_INT8 : c.L;
        const auto cmds = qk_test::recorded_bd_cmds([&] {
            nodechip_fc(kL, kR, kB, kY, c.M, c.K, c.N, c.transpose, c.bias, c.L, R, c.Y, 0, 0.0f);
        });
        const bd_summary s = summarise(cmds);
        // Names are compared rather than enum values, so a failure prints which road was taken.
        EXPECT_EQ(road_name(s.r), std::string(road_name(c.expected))) << c.what;
        EXPECT_EQ(s.others > 0, c.casts) << c.what;
    }
}

TEST_F(NodechipFcTest, TilesFollowTheSearch) {
    // Tile sizes worked out by hand from the search and the cycle model.
    struct tile_case {
        const char *what;
        int M, K, N, bias;
        int products, accumulating, with_bias;  // tensor-engine products
        uint32_t rows, L_W, R_W;                 // of the first product
    };
    // K 1000 is cut into 256 + 256 + 256 + 232. The first product starts the sum and the other
    // three accumulate, which gives 4 and 3. In the second case K stays whole, so its two products
    // cover different rows and neither accumulates.
    const tile_case cases[] = {
        // R (1000 x 512) needs four K-slices of 256 rows; the bias joins the last.
        {"FP32 64x1000x512, bias", 64, 1000, 512, 1, 4, 3, 1, 64, 32, 32},
        // The R load outweighs the products at 32 columns: widened to 48, then
        // two M-slices of 150 rows share one R tile.
        {"FP32 300x100x3000", 300, 100, 3000, 0, 2, 0, 0, 150, 32, 48},
    };
    for (const tile_case &c : cases) {
        const auto cmds = qk_test::recorded_bd_cmds([&] {
            general_matmul(kL, kR, kB, kY, 1, c.M, c.K, c.N, 0, c.bias, DT_FP32, DT_FP32,
                           DT_FP32, 1, 6.0f);
        });
        int products = 0, accumulating = 0, with_bias = 0;
        const uint32_t *first = nullptr;
        for (const auto &cmd : cmds) {
            if (get_reg_id_val(cmd.data(), BD_FUNC_F) != BD_MM) continue;
            // The expected tile sizes are those of the first product; later products may be
            // smaller remainders, as with the last K-slice of 232.
            if (!first) first = cmd.data();
            products++;
            accumulating += (int)get_reg_id_val(cmd.data(), MM_ADD_RESULT);
            // A nonzero bias address in the command is taken to mean that this product adds the
            // bias. It must appear once per sum, or the bias would be added several times.
            with_bias += get_reg_id_val(cmd.data(), MM_BIAS_ADDR) != 0;
        }
        EXPECT_EQ(products, c.products) << c.what;
        EXPECT_EQ(accumulating, c.accumulating) << c.what;
        EXPECT_EQ(with_bias, c.with_bias) << c.what;
        // Stops the case here if no product was recorded, because the reads below would otherwise
        // go through a null pointer.
        ASSERT_NE(first, nullptr) << c.what;
        EXPECT_EQ(get_reg_id_val(first, MM_L_ROW_NUM), c.rows) << c.what;
        EXPECT_EQ(get_reg_id_val(first, MM_L_TENSOR_W), c.L_W) << c.what;
        EXPECT_EQ(get_reg_id_val(first, MM_R_TENSOR_W), c.R_W) << c.what;
    }
}

TEST_F(NodechipFcTest, LimitOfZeroLeavesAPlainRelu) {
    // One N-slice pair of the FP32 large-weight product: ReLU, then a minimum
    // only for a positive limit.
    for (const float limit : {0.0f, -2.0f, 6.0f}) {
        const auto cmds = qk_test::recorded_bd_cmds([&] {
            nodechip_fc(kL, kR, 0, kY, 32, 64, 20000, 0, 0, DT_FP32, DT_FP32, DT_FP32, 1, limit);
        });
        const bd_summary s = summarise(cmds);
        EXPECT_EQ(s.r, kDatabaseFp32);
        // The 20000 columns take two slices. Each slice needs one command for the ReLU and, with a
        // positive limit, a second for the minimum, hence 2 or 4.
        EXPECT_EQ(s.others, limit > 0 ? 4 : 2) << limit;
    }
}

TEST_F(NodechipFcTest, EmptyExtentsIssueNothing) {
    const std::vector<float> before(64, 3.5f);
    put(kY, before);
    // Each extent is zero once. With K = 0 the output still has 8 x 8 elements, yet the layer
    // leaves them as they were and doesn't write zeros or the bias.
    const int ext[][3] = {{0, 8, 8}, {8, 0, 8}, {8, 8, 0}};
    for (const auto &e : ext) {
        cmd_id_node a, b;
        // Comparing the ids before and after shows that neither engine was given a command, which
        // unchanged output alone would not prove.
        tpu_get_id_node(&a);
        nodechip_fc(kL, kR, kB, kY, e[0], e[1], e[2], 0, 1, DT_FP32, DT_FP32, DT_FP32, 1, 1.0f);
        // Eight columns would fit one slice, which SingleSliceLargeWeightProductsStop shows being
        // refused. Returning quietly here means that the empty extents are recognised before that
        // assertion.
        general_matmul_database(kL, kR, kB, kY, 1, e[0], e[1], e[2], 0, 0, DT_FP16, DT_FP16,
                                DT_FP16, 0, 0.0f);
        general_matmul_database_fp32(kL, kR, kB, kY, 1, e[0], e[1], e[2], 0, 0, DT_FP32, DT_FP32,
                                     DT_FP32, 0, 0.0f);
        tpu_get_id_node(&b);
        EXPECT_EQ(a.bd_cmd_id, b.bd_cmd_id);
        EXPECT_EQ(a.gdma_cmd_id, b.gdma_cmd_id);
        // Waits for the engines in each round, so a command issued by mistake would have finished
        // and changed the output before the final comparison.
        tpu_poll();
    }
    EXPECT_EQ(get<float>(kY, before.size()), before);
}

// ---- products on the model ---------------------------------------------------------------

struct float_case {
    const char *what;
    int M, K, N, transpose, bias, relu;
    float limit;
};

TEST_F(NodechipFcTest, Fp32ProductsEqualTheReference) {
    const float_case cases[] = {
        {"K-slices, bias, ReLU and limit 6", 64, 1000, 512, 0, 1, 1, 6.0f},
        {"uneven tiles", 70, 45, 300, 0, 1, 0, 0.0f},
        {"transposed R", 33, 90, 130, 1, 0, 1, -1.0f},
        {"large-weight, two N-slices", 32, 64, 20000, 0, 0, 0, 0.0f},
        {"large-weight, ReLU with limit 0", 32, 64, 20000, 0, 0, 1, 0.0f},
    };
    for (const float_case &c : cases) {
        // With L and R entries between -3 and 3, a sum over K = 1000 is at most 9000 in magnitude,
        // plus 40 for the bias. This is far below 2^24, so FP32 holds each partial sum exactly
        // whatever the tiling, and exact equality can be asked for.
        const auto L = int_floats((size_t)c.M * c.K, -3, 3, 1);
        const auto R = int_floats((size_t)c.K * c.N, -3, 3, 2);
        const auto B = int_floats((size_t)c.N, -40, 40, 3);
        put(kL, L);
        put(kR, R);
        put(kB, B);
        nodechip_fc(kL, kR, kB, kY, c.M, c.K, c.N, c.transpose, c.bias, DT_FP32, DT_FP32, DT_FP32,
                    c.relu, c.limit);
        tpu_poll();
        const auto y = get<float>(kY, (size_t)c.M * c.N);
        const auto ref = ref_product(L, R, c.M, c.K, c.N, c.transpose);
        int bad = 0;
        for (size_t i = 0; i < y.size() && bad < 5; i++) {
            // The bias has one value per column, hence i % N, and it is added before the ReLU and
            // the limit. Clamping first would give other values wherever the bias changes the
            // sign.
            const double want =
                clamp_ref(ref[i] + (c.bias ? B[i % c.N] : 0.0), c.relu, c.limit);
            if (y[i] != (float)want) {
                bad++;
                ADD_FAILURE() << c.what << ": element " << i << " is " << y[i] << ", want "
                              << want;
            }
        }
    }
}

TEST_F(NodechipFcTest, IntegerProductsEqualAnInt64Reference) {
    struct int_case {
        data_type_t L, R, Y;
        int M, K, N;
    };
    const int_case cases[] = {
        {DT_INT8, DT_INT8, DT_INT32, 20, 1000, 150},
        {DT_UINT8, DT_UINT8, DT_UINT32, 20, 1000, 150},
        {DT_INT16, DT_INT16, DT_INT32, 9, 300, 70},
    };
    std::mt19937 g(5);
    for (const int_case &c : cases) {
        const int size = c.L == DT_INT16 ? 2 : 1;
        const bool sign = c.L != DT_UINT8;
        std::vector<uint8_t> L((size_t)c.M * c.K * size), R((size_t)c.K * c.N * size);
        for (auto &x : L) x = (uint8_t)g();
        for (auto &x : R) x = (uint8_t)g();
        // R of magnitude below 2^10 keeps the random 16-bit sums inside 32 bits.
        if (size == 2)
            for (size_t i = 1; i < R.size(); i += 2) R[i] = (uint8_t)((int8_t)R[i] >> 5);
        put(kL, L);
        put(kR, R);
        nodechip_fc(kL, kR, 0, kY, c.M, c.K, c.N, 0, 0, c.L, c.R, c.Y, 0, 0.0f);
        tpu_poll();
        // Reads element i as the layer is meant to see it. 16-bit values are copied out of the
        // byte vector, and bytes are widened with or without sign: 0xff is -1 for INT8 and 255 for
        // UINT8.
        auto value = [&](const std::vector<uint8_t> &v, size_t i) -> int64_t {
            if (size == 2) {
                int16_t h;
                memcpy(&h, &v[2 * i], 2);
                return h;
            }
            return sign ? (int64_t)(int8_t)v[i] : (int64_t)v[i];
        };
        const auto y = get<uint32_t>(kY, (size_t)c.M * c.N);
        int bad = 0;
        for (int i = 0; i < c.M && bad < 5; i++)
            for (int j = 0; j < c.N && bad < 5; j++) {
                int64_t s = 0;
                for (int k = 0; k < c.K; k++)
                    s += value(L, (size_t)i * c.K + k) * value(R, (size_t)k * c.N + j);
                // Comparing the low 32 bits as unsigned serves both output types, since signed and
                // unsigned results share the same bit pattern there.
                if (y[(size_t)i * c.N + j] != (uint32_t)s) {
                    bad++;
                    ADD_FAILURE() << "type " << c.L << " at " << i << "," << j << ": "
                                  << (int32_t)y[(size_t)i * c.N + j] << " want " << s;
                }
            }
    }
}

TEST_F(NodechipFcTest, Int8LargeWeightProductWithTransposedR) {
    // UINT8 L (32 x 128) times the transpose of INT8 R (20000 x 128): the
    // large-weight road in two slices of 16384 and 3616 columns.
    constexpr int M = 32, K = 128, N = 20000;
    std::mt19937 g(9);
    std::vector<uint8_t> L((size_t)M * K), R((size_t)N * K);
    for (auto &x : L) x = (uint8_t)g();
    for (auto &x : R) x = (uint8_t)g();
    put(kL, L);
    put(kR, R);
    // The call is recorded first to see its road and then made again below, because with the model
    // off no product reaches global memory.
    const auto cmds = qk_test::recorded_bd_cmds([&] {
        nodechip_fc(kL, kR, 0, kY, M, K, N, 1, 0, DT_UINT8, DT_INT8, DT_INT32, 1, 0.0f);
    });
    EXPECT_EQ(summarise(cmds).r, kDatabase);
    EXPECT_EQ(summarise(cmds).mm2, 2);
    nodechip_fc(kL, kR, 0, kY, M, K, N, 1, 0, DT_UINT8, DT_INT8, DT_INT32, 1, 0.0f);
    tpu_poll();
    const auto y = get<int32_t>(kY, (size_t)M * N);
    int bad = 0;
    for (int i = 0; i < M && bad < 5; i++)
        for (int j = 0; j < N && bad < 5; j++) {
            // The left bytes are taken as unsigned and the right ones as signed, and R is indexed
            // by column first because it is stored transposed. The magnitude stays below 255 * 128
            // * 128 = 4177920, well inside 32 bits.
            int64_t sum = 0;
            for (int k = 0; k < K; k++)
                sum += (int64_t)L[(size_t)i * K + k] * (int8_t)R[(size_t)j * K + k];
            if (sum < 0) sum = 0;  // ReLU
            if (y[(size_t)i * N + j] != sum) {
                bad++;
                ADD_FAILURE() << i << "," << j << ": " << y[(size_t)i * N + j] << " want " << sum;
            }
        }
}

TEST_F(NodechipFcTest, HalfProductsRoundOnceToTheOutputType) {
    struct half_case {
        const char *what;
        int M, K, N, bias, relu;
        float limit;
        data_type_t Y;
    };
    // FP16 holds integers exactly only up to 2048. A sum of 2049 lies midway between 2048 and 2050
    // and rounds to 2048; rounding partial sums on the way would drift from the reference, which
    // is rounded once at the end.
    const half_case cases[] = {
        // Sums up to 16 x 300 leave the exact range of FP16: one rounding.
        {"FP16 L and Y", 24, 300, 90, 1, 1, 3000.0f, DT_FP16},
        {"FP16 L, FP32 Y", 24, 300, 90, 0, 0, 0.0f, DT_FP32},
        {"large-weight FP16, FP32 Y", 64, 256, 65536, 0, 0, 0.0f, DT_FP32},
    };
    uint16_t half_of[9];  // -4 .. 4
    for (int v = -4; v <= 4; v++) half_of[v + 4] = float_to_half(v);
    for (const half_case &c : cases) {
        std::mt19937 g(11);
        std::uniform_int_distribution<int> d(-4, 4);
        std::vector<uint16_t> L((size_t)c.M * c.K), R((size_t)c.K * c.N), B(c.N);
        // The same integers are kept as floats for the reference, so its sums don't pass through
        // the half conversions.
        std::vector<float> Lf(L.size()), Rf(R.size());
        for (size_t i = 0; i < L.size(); i++) {
            const int v = d(g);
            Lf[i] = (float)v;
            L[i] = half_of[v + 4];
        }
        for (size_t i = 0; i < R.size(); i++) {
            const int v = d(g);
            Rf[i] = (float)v;
            R[i] = half_of[v + 4];
        }
        // The bias values are multiples of 8 up to 32 in magnitude, which FP16 represents exactly,
        // so the bias adds no rounding of its own.
        for (auto &x : B) x = float_to_half(d(g) * 8);
        put(kL, L);
        put(kR, R);
        put(kB, B);
        nodechip_fc(kL, kR, kB, kY, c.M, c.K, c.N, 0, c.bias, DT_FP16, DT_FP16, c.Y, c.relu,
                    c.limit);
        tpu_poll();
        // Wide products: every 61st column and the columns at slice edges.
        const auto checked = [&](int j) {
            // Up to 1024 columns the whole result is compared. Beyond that the second and third
            // tests pick the two columns on either side of a multiple of 8192, such as 8190, 8191,
            // 8192 and 8193, where an error at a slice edge would show.
            return c.N <= 1024 || j % 61 == 0 || j % 8192 < 2 || j % 8192 > 8189;
        };
        const auto ref = ref_product(Lf, Rf, c.M, c.K, c.N, false, checked);
        int bad = 0;
        const size_t count = (size_t)c.M * c.N;
        // Just the vector for the case's output type is read and the other stays empty, so the
        // comparison below must choose by the same type.
        const auto yh = c.Y == DT_FP16 ? get<uint16_t>(kY, count) : std::vector<uint16_t>();
        const auto yf = c.Y == DT_FP32 ? get<float>(kY, count) : std::vector<float>();
        for (size_t i = 0; i < count && bad < 5; i++) {
            // Unselected columns hold 0 in the reference, not a product, so they have to be passed
            // over here.
            if (!checked((int)(i % c.N))) continue;
            const double want = clamp_ref(
                ref[i] + (c.bias ? half_to_float(B[i % c.N]) : 0.0), c.relu, c.limit);
            // FP16 results are compared as bit patterns, so a negative zero would count as a
            // mismatch. FP32 results are compared as numbers, where both zeros are equal.
            const bool ok = c.Y == DT_FP16 ? yh[i] == float_to_half(want) : yf[i] == (float)want;
            if (!ok) {
                bad++;
                ADD_FAILURE() << c.what << ": element " << i << " want " << want;
            }
        }
    }
}

// ---- refusals ------------------------------------------------------------------------------

using NodechipFcDeathTest = NodechipFcTest;

TEST_F(NodechipFcDeathTest, TypeChecksOfTheGeneralProduct) {
    struct type_case {
        data_type_t L, R, Y;
        int bias;
        const char *expr;
    };
    // The message names the assertion that stopped the call, so each row must pass the checks made
    // before its own. The INT8 row with a bias, for example, uses valid types and fails on the
    // bias alone.
    const type_case cases[] = {
        {DT_FP16, DT_FP32, DT_FP32, 0, "R_dtype == L_dtype"},
        {DT_FP16, DT_FP16, DT_INT32, 0, "Y_dtype == DT_FP32 || Y_dtype == L_dtype"},
        {DT_INT8, DT_INT8, DT_INT32, 1, "tpu_is_data_type_int(R_dtype) && !have_bias"},
        {DT_INT8, DT_INT16, DT_INT32, 0,
         "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)"},
        {DT_INT8, DT_INT8, DT_FP32, 0, "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32"},
        {DT_FP32, DT_FP32, DT_FP16, 0, "R_dtype == DT_FP32 && Y_dtype == DT_FP32"},
    };
    for (const type_case &c : cases)
        EXPECT_EXIT(QK_DEATH(general_matmul(kL, kR, kB, kY, 1, 8, 8, 8, 0, c.bias, c.L, c.R, c.Y,
                                            0, 0.0f)),
                    testing::ExitedWithCode(233), request_re("general_matmul", c.expr))
            << c.expr;
}

TEST_F(NodechipFcDeathTest, SingleSliceLargeWeightProductsStop) {
    // 256 columns fit into one slice. The large-weight products need at least two, so a direct
    // call with a small R stops.
    EXPECT_EXIT(QK_DEATH(general_matmul_database(kL, kR, 0, kY, 1, 40, 64, 256, 0, 0, DT_FP16,
                                                 DT_FP16, DT_FP16, 0, 0.0f)),
                testing::ExitedWithCode(233),
                request_re("general_matmul_database", "R_slice_secs != 1"));
    // Here the stop is reached through nodechip_fc: 32 x 64 x 16384 in FP32 is routed to the
    // large-weight product, but its R makes a single slice. LimitOfZeroLeavesAPlainRelu uses 20000
    // columns with the same M and K and gets two.
    EXPECT_EXIT(QK_DEATH(nodechip_fc(kL, kR, 0, kY, 32, 64, 16384, 0, 0, DT_FP32, DT_FP32,
                                     DT_FP32, 0, 0.0f)),
                testing::ExitedWithCode(233),
                request_re("general_matmul_database_fp32", "R_slice_secs != 1"));
    // From here on N is 20000, enough for two slices, so the slice count can't be what stops these
    // calls and the bias, type or transpose check has to.
    EXPECT_EXIT(QK_DEATH(general_matmul_database(kL, kR, kB, kY, 1, 40, 64, 20000, 0, 1, DT_FP16,
                                                 DT_FP16, DT_FP16, 0, 0.0f)),
                testing::ExitedWithCode(233), request_re("general_matmul_database", "!have_bias"));
    // The quoted condition is the literal 0, an assertion that fails whenever it is reached; FP32
    // operands lead there because this product takes other types.
    EXPECT_EXIT(QK_DEATH(general_matmul_database(kL, kR, 0, kY, 1, 40, 64, 20000, 0, 0, DT_FP32,
                                                 DT_FP32, DT_FP32, 0, 0.0f)),
                testing::ExitedWithCode(233), request_re("general_matmul_database", "0"));
    EXPECT_EXIT(QK_DEATH(general_matmul_database_fp32(kL, kR, 0, kY, 1, 40, 64, 20000, 1, 0,
                                                      DT_FP32, DT_FP32, DT_FP32, 0, 0.0f)),
                testing::ExitedWithCode(233),
                request_re("general_matmul_database_fp32", "!R_transpose"));
}

TEST_F(NodechipFcDeathTest, NegativeExtentsAreRefusedBeforeAnyCommand) {
    const std::string info = "none.";
    // Negative extents end with code 255 and the other message form, unlike the requests refused
    // with 233. A zero extent is valid and returns quietly, so the bound is >= 0.
    EXPECT_EXIT(QK_DEATH(nodechip_fc(kL, kR, kB, kY, -1, 8, 8, 0, 0, DT_FP32, DT_FP32, DT_FP32, 0,
                                     0.0f)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "nodechip_fc", "[0-9]+", "L_row_num >= 0", info));
    // The fifth argument is the batch count, which is held to the same rule as the matrix extents.
    EXPECT_EXIT(QK_DEATH(general_matmul(kL, kR, kB, kY, -2, 8, 8, 8, 0, 0, DT_FP32, DT_FP32,
                                        DT_FP32, 0, 0.0f)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "general_matmul", "[0-9]+", "batch_num >= 0", info));
    // Also with the switch off.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    general_matmul_database(kL, kR, kB, kY, 1, 40, 64, -5, 0, 0, DT_FP16,
                                            DT_FP16, DT_FP16, 0, 0.0f);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "general_matmul_database", "[0-9]+", "R_col_num >= 0",
                                   info));
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_fc_test
