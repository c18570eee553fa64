// The special-function model end to end: commands built by the encoder (or by
// hand, for words the encoder refuses) run on the BD engine thread and the
// results are read back from local memory. The micro-operations are also
// called directly, on a thread set to flush-to-zero and denormals-are-zero.
// labels: threads
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_special_func.h"
#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "qk_wait.h"
#include "sfu_fields.h"

namespace qet9k_cmodel_atomic_special_func_test {

namespace {

// The assertion messages carry these paths, so the refusal tests can tell a check on the command
// as a whole from one inside a micro-operation.
constexpr const char *kModel = "qet9k/cmodel/src/atomic_special_func";
constexpr const char *kCore = "qet9k/cmodel/src/sfu_core";

// The bits are copied, not converted. Results are mostly compared through this, so a difference in
// the last bit or in the sign of a zero fails a test.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}
// Plain fp16 reference for values in the normal fp16 range (and zero):
// round to 11 significant bits to nearest even, then lay out the bits.
uint16_t h16(float f) {
    // Zero has no leading bit to normalise: frexp would return a mantissa of 0, and taking 1024
    // off it below would give a negative fraction.
    if (f == 0.0f) return std::signbit(f) ? 0x8000 : 0;
    int e;
    std::frexp(f, &e);  // |f| = m x 2^e, m in [0.5, 1)
    // The scaling puts 11 significant bits before the point, and nearbyint rounds ties to even in
    // the default rounding mode. For 0.1, e is -3, so 1638.4 becomes 1638 and r is 1638/16384.
    const float r = std::ldexp(std::nearbyint(std::ldexp(f, 11 - e)), e - 11);
    // The exponent is taken again because rounding can carry into the next power of two: 0.9999
    // scales to 2047.8, rounds to 2048 and becomes 1.0, which raises e from 0 to 1.
    const float m = std::frexp(std::fabs(r), &e);
    const int man = (int)std::ldexp(m, 11) - 1024;
    // For 0.1 the exponent field is -3 - 1 + 15 = 11 and the fraction is 1638 - 1024 = 614, which
    // gives 0x2e66.
    return (uint16_t)((r < 0 ? 0x8000 : 0) | (e - 1 + 15) << 10 | man);
}
float wide16(uint16_t u) {
    // A zero exponent field means no hidden bit, which covers zeros and denormals. Otherwise
    // 0x3c00 gives 1024 x 2^-10 = 1.0. A field of 31 is read as an ordinary number, so infinities
    // and NaNs must not be passed.
    const int ex = (u >> 10) & 0x1f, man = u & 0x3ff;
    const float mag = ex == 0 ? std::ldexp((float)man, -24) : std::ldexp((float)(1024 + man), ex - 25);
    return (u & 0x8000) ? -mag : mag;
}

// Element (n, c, h, w) of an aligned view starting in lane 0: channel c in
// lane c % 64, each 64 channels one channel stride further.
struct View {
    uint32_t addr;
    int n, c, h, w;
    int es;
};

// All strides are counted in elements, and es turns the sum into bytes only at the end. With
// 4-byte elements and h x w = 2, a channel is padded to 16 elements, so channel 70 lies in lane 6,
// 64 bytes after channel 6.
uint8_t *at(const View &v, int n, int c, int h, int w) {
    const int eu = 64 / v.es;
    const int64_t cs = (v.h * v.w + eu - 1) / eu * eu;
    const int64_t ns = cs * ((v.c + 63) / 64);
    const int64_t e = n * ns + (c / 64) * cs + h * v.w + w;
    // The mask keeps the offset inside a lane of 0x40000 bytes; the lane itself is chosen by the
    // channel.
    return get_local_memaddr_by_node(0, c % 64) + (v.addr & 0x3ffff) + e * v.es;
}

// The data is taken with w running fastest, then h, c and n, and must hold n x c x h x w values.
// sizeof(T) has to equal the view's es, or neighbouring elements would overlap or leave gaps.
// Padding between channels is not written.
template <typename T>
void store(const View &v, const std::vector<T> &data) {
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(at(v, n, c, h, w), &data[i++], sizeof(T));
}

// It walks the view in the same order as store, so a result can be compared element by element
// with the input vector.
template <typename T>
std::vector<T> load(const View &v) {
    std::vector<T> out;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) {
                    T x;
                    memcpy(&x, at(v, n, c, h, w), sizeof(T));
                    out.push_back(x);
                }
    return out;
}

// The same coefficients at offset addr of every lane (as the table loaders
// leave them), or per-lane rows.
template <typename T>
void put_table(uint32_t addr, const std::vector<T> &coef) {
    // Every lane gets a copy because each channel reads the coefficients of the lane it lies in.
    for (int lane = 0; lane < 64; lane++)
        memcpy(get_local_memaddr_by_node(0, lane) + addr, coef.data(), coef.size() * sizeof(T));
}

// A hand-built special-function command: the fields the encoder would write.
struct RawCmd {
    // Fields that a test does not set stay 0. The constructor selects all 64 lanes, so a test that
    // wants a lane left out must write the mask again.
    uint32_t w[32] = {};
    RawCmd(int op, int a_prec, int r_prec) {
        set(BD_FUNC_F, BD_SFU);
        set(BD_EU_TYPE, (uint32_t)op);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
        set(SFU_A_PREC, (uint32_t)a_prec);
        set(SFU_R_PREC, (uint32_t)r_prec);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    void shape(int n, int c, int h, int wd) {
        set(SFU_N, n);
        set(SFU_C, c);
        set(SFU_H, h);
        set(SFU_W, wd);
    }
};

// The operand, result and table offsets are 0x8000 bytes apart in each lane, far more than the
// views in these tests take, so a result never lands on its own input or table.
constexpr uint32_t kA = 0x0000, kR = 0x8000, kT = 0x10000;

class SfuModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        // The ids are reset to match node, whose counter starts at zero for every test. finish()
        // compares the two and would wait wrongly if they began apart.
        reset_all_engine_cmd_id(0);
    }
    // The last command must be complete before the model is taken down, because the engine thread
    // works on the model's memory.
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    void finish() {
        // This returns once the engine has reached the last id handed out, and at once if nothing
        // was sent. Results may be read only after it.
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
    }
    void run_raw(RawCmd &c) {
        // The id is raised before it is stored, so the first command carries 1. Sending a command
        // without going through this counter would leave finish() waiting on the wrong id.
        c.set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, c.w, ENGINE_BD);
        finish();
    }
    // The result precision comes before the operand precision here, the reverse of RawCmd's
    // constructor. count is the number of coefficients for a series and the number of iterations
    // for RSQ.
    void sfu(int n, int c, int h, int w, int count, int op, uint32_t table, int res, int opd) {
        atomic_sfu_gen_cmd(kA, kR, n, c, h, w, count, op, table, res, opd, &node);
        finish();
    }
    cmd_id_node node{};
};

std::string model_re(const char *path, const char *fn, const std::string &line,
                     const std::string &expr, const std::string &info) {
    // Everything is escaped except line, which is itself a pattern, so a case can give a fixed
    // number or [0-9]+. The stack frame count may be anything from 1 to 10.
    return "^" + qk_test::re_escape(std::string("ASSERT ") + path + ": " + fn + ": ") + line +
           qk_test::re_escape(": " + expr + "\nASSERT info: " + info) +
           "Obtained ([1-9]|10) stack frames\\.\n";
}

// ---------------------------------------------------------------------------
// Results

TEST_F(SfuModel, Fp32SeriesOneAndOneGivesOnePlusX) {
    const std::vector<float> x = {0.0f, 1.0f, -2.5f, 0.1f, 3.0e5f, -1.0e-3f, 7.75f, 1.0f / 3};
    View A{kA, 1, 2, 1, 4, 4}, R{kR, 1, 2, 1, 4, 4};
    store(A, x);
    put_table<float>(kT, {1.0f, 1.0f});
    for (int op : {SFU_TAYLOR_4X, SFU_TAYLOR}) {
        sfu(1, 2, 1, 4, 2, op, kT, FP32, FP32);
        const std::vector<float> r = load<float>(R);
        for (size_t i = 0; i < x.size(); i++) {
            // Multiplying by 1 is exact, so only the addition rounds, as it does for 0.1 or one
            // third. Both series operations must give these same bits.
            const float p = 1.0f * x[i];
            const float want = p + 1.0f;
            EXPECT_EQ(fbits(r[i]), fbits(want)) << "op " << op << " element " << i;
        }
    }
}

TEST_F(SfuModel, Fp32SeriesRoundsProductAndSumSeparately) {
    // Three coefficients: acc = c2; acc = acc x + c1; acc = acc x + c0.
    const std::vector<float> coef = {0.3f, -1.7f, 2.9f};
    const std::vector<float> x = {1.1f, -0.7f, 12.25f, 0.013f};
    View A{kA, 1, 1, 1, 4, 4}, R{kR, 1, 1, 1, 4, 4};
    store(A, x);
    put_table(kT, coef);
    sfu(1, 1, 1, 4, 3, SFU_TAYLOR_4X, kT, FP32, FP32);
    const std::vector<float> r = load<float>(R);
    for (size_t i = 0; i < x.size(); i++) {
        // The volatile variables force each product and sum to be stored as a float. Without them
        // the compiler could fuse a multiplication with the next addition, round once, and give
        // different last bits.
        volatile float p1 = 2.9f * x[i];
        volatile float s1 = p1 + -1.7f;
        volatile float p0 = s1 * x[i];
        const float want = p0 + 0.3f;
        EXPECT_EQ(fbits(r[i]), fbits(want)) << i;
    }
}

TEST_F(SfuModel, Fp16SeriesRoundsEveryStep) {
    const uint16_t x = h16(0.1f);
    View A{kA, 1, 1, 1, 1, 2}, R{kR, 1, 1, 1, 1, 2};
    store<uint16_t>(A, {x});
    // The constant term comes first, so this table is x x + x.
    put_table<uint16_t>(kT, {h16(0.0f), h16(1.0f), h16(1.0f)});
    sfu(1, 1, 1, 1, 3, SFU_TAYLOR_4X, kT, FP16, FP16);
    // Four separately rounded steps: 1 x, + 1, x x, + 0.
    const uint16_t s1 = h16(1.0f * wide16(x));
    // In numbers, x is 1638/16384 and x + 1 rounds to 1126/1024. Their product rounds to
    // 1801/16384, whereas the exact x x + x, about 1801.76/16384, rounds to 1802/16384.
    const uint16_t s2 = h16(wide16(s1) + 1.0f);
    const uint16_t s3 = h16(wide16(s2) * wide16(x));
    const uint16_t want = h16(wide16(s3) + 0.0f);
    EXPECT_EQ(load<uint16_t>(R), std::vector<uint16_t>{want});
    // The value differs from the exact value rounded once.
    const double xd = wide16(x);
    EXPECT_NE(want, h16((float)(xd * xd + xd)));
}

TEST_F(SfuModel, Bf16SeriesRoundsEveryStep) {
    // This drops the low 16 bits without rounding, which loses nothing for the three constants
    // used here.
    auto bf = [](float f) { return (uint16_t)(fbits(f) >> 16); };
    auto rb = [](float f) {  // nearest even at 7 fraction bits, for normal values
        const uint32_t u = fbits(f);
        // Adding 0x7fff plus the lowest kept bit sends a tie upwards only when that bit is odd.
        // The product 1.0078125 x 1.5 is such a tie at 193.5/128 and becomes 194/128.
        return (uint16_t)((u + 0x7fff + ((u >> 16) & 1)) >> 16);
    };
    auto wb = [](uint16_t b) { return bitsf((uint32_t)b << 16); };
    const uint16_t x = bf(1.5f), c0 = bf(0.3125f), c1 = bf(1.0078125f);
    View A{kA, 1, 1, 1, 1, 2}, R{kR, 1, 1, 1, 1, 2};
    store<uint16_t>(A, {x});
    put_table<uint16_t>(kT, {c0, c1});
    sfu(1, 1, 1, 1, 2, SFU_TAYLOR, kT, BFP16, BFP16);
    const uint16_t p = rb(wb(c1) * wb(x));
    const uint16_t want = rb(wb(p) + wb(c0));
    EXPECT_EQ(load<uint16_t>(R), std::vector<uint16_t>{want});
}

TEST_F(SfuModel, NormFp32AndInt32) {
    View A{kA, 1, 1, 1, 5, 4}, R{kR, 1, 1, 1, 5, 4};
    store<float>(A, {1.3f, 1.34f, -1.9f, 0.0f, 6.0f});
    sfu(1, 1, 1, 5, 1, SFU_NORM, 0, FP32, FP32);
    // The power of two changes with the fraction: 1.3 stays at 1.0 and 1.34 goes to 2.0. A
    // negative value keeps its own exponent, so -1.9 gives -1.0, and 6.0 = 1.5 x 4 goes to 8.0.
    EXPECT_EQ(load<float>(R), (std::vector<float>{1.0f, 2.0f, -1.0f, 0.0f, 8.0f}));
    sfu(1, 1, 1, 5, 1, SFU_NORM, 0, INT32, FP32);
    // An integer result holds the biased exponent of the same answer: 127 for 1.0, 130 for 8.0 and
    // 0 for zero. The sign is dropped, so -1.9 also gives 127.
    EXPECT_EQ(load<int32_t>(R), (std::vector<int32_t>{127, 128, 127, 0, 130}));
}

TEST_F(SfuModel, NormFp16AndBf16) {
    View A{kA, 1, 1, 1, 3, 2}, R{kR, 1, 1, 1, 3, 2};
    // The switch lies between fractions of 341/1024 and 342/1024. 0xbfff is the negative value
    // just short of -2.0 and still falls back to -1.0.
    store<uint16_t>(A, {(uint16_t)(0x3c00 + 341), (uint16_t)(0x3c00 + 342), 0xbfff});
    sfu(1, 1, 1, 3, 1, SFU_NORM, 0, FP16, FP16);
    EXPECT_EQ(load<uint16_t>(R), (std::vector<uint16_t>{0x3c00, 0x4000, 0xbc00}));
    sfu(1, 1, 1, 3, 1, SFU_NORM, 0, INT16, FP16);
    EXPECT_EQ(load<uint16_t>(R), (std::vector<uint16_t>{15, 16, 15}));
    // bf16: 1 + 43/128 stays 1.0, 1 + 44/128 goes to 2.0.
    store<uint16_t>(A, {(uint16_t)(0x3f80 + 43), (uint16_t)(0x3f80 + 44), 0x0000});
    sfu(1, 1, 1, 3, 1, SFU_NORM, 0, BFP16, BFP16);
    EXPECT_EQ(load<uint16_t>(R), (std::vector<uint16_t>{0x3f80, 0x4000, 0x0000}));
}

TEST_F(SfuModel, RsqOfFourIsCloseToOneHalf) {
    View A{kA, 1, 1, 1, 3, 4}, R{kR, 1, 1, 1, 3, 4};
    store<float>(A, {4.0f, 0.25f, 100.0f});
    sfu(1, 1, 1, 3, 3, SFU_RSQ, 0, FP32, FP32);
    const std::vector<float> r = load<float>(R);
    // The tolerances are absolute and are chosen per result, wider for 2.0 than for 0.1, so a
    // changed input needs its own.
    EXPECT_NEAR(r[0], 0.5f, 1e-6f);
    EXPECT_NEAR(r[1], 2.0f, 4e-6f);
    EXPECT_NEAR(r[2], 0.1f, 1e-7f);
}

TEST_F(SfuModel, RsqOneIterationIsTheNewtonStepFromTheSeed) {
    View A{kA, 1, 1, 1, 1, 4}, R{kR, 1, 1, 1, 1, 4};
    store<float>(A, {4.0f});
    sfu(1, 1, 1, 1, 1, SFU_RSQ, 0, FP32, FP32);
    // For 4.0 the seed is 0x3ef759df, about 0.4831, and the single step brings it to about 0.4991,
    // still visibly short of 0.5. An engine that ran another iteration would therefore fail the
    // bit comparison.
    const float y = bitsf(0x5f3759dfu - (fbits(4.0f) >> 1));
    volatile float hx = 0.5f * 4.0f;
    // The grouping is part of the expected result: (hx y) y and hx (y y) can round differently.
    volatile float t = (hx * y) * y;
    volatile float u = 1.5f - t;
    const float want = y * u;
    EXPECT_EQ(fbits(load<float>(R)[0]), fbits(want));
}

TEST_F(SfuModel, ChannelsPastSixtyFourReuseTableRows) {
    const int C = 100;
    View A{kA, 1, C, 1, 2, 4}, R{kR, 1, C, 1, 2, 4};
    std::vector<float> x;
    for (int c = 0; c < C; c++) {
        x.push_back(0.5f * (float)c);
        x.push_back(-1.0f);
    }
    store(A, x);
    // Lane L's row: (L, 1), so the result is x + L.
    for (int lane = 0; lane < 64; lane++) {
        // Each lane gets a different constant, so a channel reading the wrong lane's row would
        // show. Channel 70 lies in lane 6, and its first element becomes 35 + 6 = 41.
        const float row[2] = {(float)lane, 1.0f};
        memcpy(get_local_memaddr_by_node(0, lane) + kT, row, sizeof(row));
    }
    sfu(1, C, 1, 2, 2, SFU_TAYLOR_4X, kT, FP32, FP32);
    const std::vector<float> r = load<float>(R);
    for (int c = 0; c < C; c++) {
        // All sums are small multiples of one half, which floats hold exactly, so plain equality
        // is enough.
        EXPECT_EQ(r[2 * c], 0.5f * (float)c + (float)(c % 64)) << c;
        EXPECT_EQ(r[2 * c + 1], -1.0f + (float)(c % 64)) << c;
    }
}

TEST_F(SfuModel, ClearedLaneKeepsItsBytes) {
    View A{kA, 1, 3, 1, 2, 4}, R{kR, 1, 3, 1, 2, 4};
    store<float>(A, {1.3f, 1.34f, 1.3f, 1.34f, 1.3f, 1.34f});
    // The result area is filled first, with distinct words in lane 1, so bytes left alone can be
    // told from bytes written.
    store<uint32_t>(R, {0xdeadbeef, 0xdeadbeef, 0x12345678, 0x9abcdef0, 0xdeadbeef, 0xdeadbeef});
    RawCmd cmd(SFU_NORM, FP32, FP32);
    cmd.shape(1, 3, 1, 2);
    cmd.set(SFU_A_ADDR, kA);
    cmd.set(SFU_R_ADDR, kR);
    // Clearing bit 1 switches off lane 1, which holds channel 1. This must follow the constructor,
    // which sets all the bits.
    cmd.set(BD_LANE_MASK, ~0ull & ~2ull);
    run_raw(cmd);
    EXPECT_EQ(load<uint32_t>(R), (std::vector<uint32_t>{fbits(1.0f), fbits(2.0f), 0x12345678,
                                                        0x9abcdef0, fbits(1.0f), fbits(2.0f)}));
}

TEST_F(SfuModel, TableAt0x40IsAccepted) {
    View A{kA, 1, 1, 1, 1, 4}, R{kR, 1, 1, 1, 1, 4};
    store<float>(A, {2.0f});
    // 0x40 is the lowest table address above zero that passes the 64-byte alignment check. The
    // series is 1 + 3 x, so 2.0 gives 7.0.
    put_table<float>(0x40, {1.0f, 3.0f});
    RawCmd cmd(SFU_TAYLOR, FP32, FP32);
    cmd.shape(1, 1, 1, 1);
    cmd.set(SFU_A_ADDR, kA);
    cmd.set(SFU_R_ADDR, kR);
    cmd.set(SFU_TABLE_ADDR, 0x40);
    cmd.set(SFU_TABLE_LEN, 2);
    run_raw(cmd);
    EXPECT_EQ(load<float>(R), std::vector<float>{7.0f});
}

// ---------------------------------------------------------------------------
// Refusals of hand-built commands

TEST_F(SfuModel, RefusalsOfRawCommands) {
    struct Case {
        const char *name;
        int op, a_prec, r_prec;
        // line is a pattern, while expr and info are literal text that model_re escapes.
        uint32_t table;
        int len, iter_field;
        const char *path, *fn;
        std::string line, expr, info;
    };
    const std::string none = "none.\n";
    const Case cases[] = {
        {"table at 0x20", SFU_TAYLOR, FP32, FP32, 0x20, 2, 1, kModel, "atomic_special_func", "56",
         "(taylor_table_addr & 0x3f) == 0",
         " Taylor coeff table addr must be aligned in 64 bytes \n"},
        {"n 1", SFU_TAYLOR_4X, FP32, FP32, 0x40, 1, 0, kModel, "atomic_special_func", "57",
         "taylor_coeff_len >= 2", " Taylor coeff length must be equal or greater 2 \n"},
        {"iteration field 4", SFU_RSQ, FP32, FP32, 0, 0, 4, kModel, "atomic_special_func", "49",
         "1 <= iter_num && iter_num <= 4", none},
        {"eu_type 14", 14, FP32, FP32, 0, 0, 0, kModel, "atomic_special_func", "43",
         "(sfu_op == SFU_RSQ) || (sfu_op == SFU_NORM) || (sfu_op == SFU_TAYLOR)|| "
         "(sfu_op == SFU_TAYLOR_4X)",
         none},
        {"int8 input", SFU_NORM, INT8, INT8, 0, 0, 0, kModel, "atomic_special_func", "91", "0",
         none},
        {"fp16 series to fp32", SFU_TAYLOR, FP16, FP32, 0x40, 2, 0, kModel,
         "atomic_special_func", "[0-9]+", "get_bytesize(res_prec) == get_bytesize(in_prec)",
         none},
        {"rsq on fp16", SFU_RSQ, FP16, FP16, 0, 0, 1, kModel, "atomic_special_func", "[0-9]+",
         "0", none},
        {"int16 series", SFU_TAYLOR, INT16, INT16, 0x40, 2, 0, kCore, "microop_tailor", "9",
         "in_prec == FP16 || in_prec == BFP16 || in_prec == FP32",
         "prec type(0x3) is not supported\n\n"},
        {"norm fp16 to bf16", SFU_NORM, FP16, BFP16, 0, 0, 0, kCore, "microop_normal", "50",
         "out_prec == INT16 || out_prec == FP16", "output prec type(0x5) is not supported\n\n"},
        {"norm bf16 to fp16", SFU_NORM, BFP16, FP16, 0, 0, 0, kCore, "microop_normal", "52",
         "out_prec == INT16 || out_prec == BFP16", "output prec type(0x1) is not supported\n\n"},
        {"norm fp32 to int16", SFU_NORM, FP32, INT16, 0, 0, 0, kCore, "microop_normal", "54",
         "out_prec == INT32 || out_prec == FP32", "output prec type(0x3) is not supported\n\n"},
        {"norm int16", SFU_NORM, INT16, INT16, 0, 0, 0, kCore, "microop_normal", "55", "0",
         "input prec type(0x3) is not supported\n\n"},
    };
    for (const Case &c : cases) {
        RawCmd cmd(c.op, c.a_prec, c.r_prec);
        cmd.shape(1, 2, 1, 4);
        cmd.set(SFU_A_ADDR, kA);
        cmd.set(SFU_R_ADDR, kR);
        // Table, length and iteration fields are written for every operation; cases that do not
        // need them pass 0.
        cmd.set(SFU_TABLE_ADDR, c.table);
        cmd.set(SFU_TABLE_LEN, (uint32_t)c.len);
        cmd.set(SFU_ITER, (uint32_t)c.iter_field);
        EXPECT_EXIT(QK_DEATH(run_raw(cmd)), ::testing::ExitedWithCode(255),
                    model_re(c.path, c.fn, c.line, c.expr, c.info))
            << c.name;
    }
}

TEST_F(SfuModel, TableViewPastTheLaneIsRefused) {
    RawCmd cmd(SFU_TAYLOR, FP32, FP32);
    cmd.shape(1, 1, 1, 1);
    cmd.set(SFU_A_ADDR, kA);
    cmd.set(SFU_R_ADDR, kR);
    // The table starts at the last aligned 64 bytes of the lane, so the alignment check passes.
    // Its 32 coefficients take 128 bytes, and the gather stops on the half beyond the end.
    cmd.set(SFU_TABLE_ADDR, 0x3ffc0);
    cmd.set(SFU_TABLE_LEN, 32);
    const std::string head = "^ASSERT qet9k/cmodel/src/cmodel_common: ";
    EXPECT_EXIT(QK_DEATH(run_raw(cmd)), ::testing::ExitedWithCode(255),
                head + "gather_data: [0-9]+: dst_offset < \\(1<<18\\)\nASSERT info: none\\.\n");
    // A result view that runs past the lane stops in the scatter.
    RawCmd norm(SFU_NORM, FP32, FP32);
    norm.shape(1, 1, 1, 4);
    norm.set(SFU_A_ADDR, kA);
    // Two of the four results fit before 0x40000 and the third would begin exactly there.
    norm.set(SFU_R_ADDR, 0x3fff8);
    EXPECT_EXIT(QK_DEATH(run_raw(norm)), ::testing::ExitedWithCode(255),
                head + "scatter_data: [0-9]+: (dst|src)_offset < \\(1<<18\\)\nASSERT info: none\\.\n");
}

// ---------------------------------------------------------------------------
// Micro-operations called directly

class FtzScope {
public:
    // 0x8040 sets the flush-to-zero and denormals-are-zero bits of the SSE control register. The
    // register belongs to the calling thread, so the old value is restored when the scope ends and
    // later tests are not affected.
    FtzScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FtzScope() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

TEST(SfuMicroops, TailorNormalRsqrt) {
    FtzScope ftz;
    DataUnion x;
    x.u32 = fbits(3.0f);
    const float coef[3] = {1.0f, 2.0f, 0.5f};
    // The series at 3 is 1 + 2 x 3 + 0.5 x 9 = 11.5. Called directly, a single coefficient is
    // accepted and returned as it is, although a whole command needs at least two.
    EXPECT_EQ(qk::model::microop_tailor(x, FP32, 3, coef).f, 1.0f + 6.0f + 4.5f);
    EXPECT_EQ(qk::model::microop_tailor(x, FP32, 1, coef).f, 1.0f);
    x.f = 1.34f;
    // The input precision comes first here and the output precision second.
    EXPECT_EQ(qk::model::microop_normal(x, FP32, INT32).u32, 128u);
    EXPECT_EQ(qk::model::microop_normal(x, FP32, FP32).f, 2.0f);
    // The exponent sum wraps: an infinity stays infinity, a positive NaN with
    // a fraction above the threshold becomes +0.
    x.u32 = 0x7f800000u;
    EXPECT_EQ(qk::model::microop_normal(x, FP32, FP32).u32, 0x7f800000u);
    x.u32 = 0x7fc00000u;
    EXPECT_EQ(qk::model::microop_normal(x, FP32, FP32).u32, 0u);
    x.f = 4.0f;
    EXPECT_NEAR(qk::model::microp_rsqrt(x, 4).f, 0.5f, 1e-7f);
    // The seed shifts arithmetically: a negative input keeps its sign bit.
    x.f = -4.0f;
    // The cast to a signed type makes the shift copy the sign bit: 0xc0800000 becomes 0xe0400000
    // and the seed is 0x7ef759df. A logical shift would give 0xfef759df. Zero iterations return
    // the seed unchanged.
    const uint32_t seed = 0x5f3759dfu - (uint32_t)((int32_t)fbits(-4.0f) >> 1);
    EXPECT_EQ(qk::model::microp_rsqrt(x, 0).u32, seed);
}

// Googletest runs suites whose names end in DeathTest before the others, so these forks happen
// ahead of the tests that start engine threads.
TEST(SfuMicroopsDeathTest, TailorChecks) {
    DataUnion x;
    x.u32 = 0;
    const float coef[2] = {1.0f, 1.0f};
    EXPECT_EXIT(QK_DEATH(qk::model::microop_tailor(x, FP32, 0, coef)),
                ::testing::ExitedWithCode(255),
                model_re(kCore, "microop_tailor", "10", "coeff_len >=1",
                         "coeff_len(0x0) must be equal or greater than 1 \n\n"));
    // The length is valid here, so only the null pointer can trigger the check. __null is what
    // NULL expands to under GCC and Clang, and the assertion prints the expanded text.
    EXPECT_EXIT(QK_DEATH(qk::model::microop_tailor(x, FP32, 2, nullptr)),
                ::testing::ExitedWithCode(255),
                model_re(kCore, "microop_tailor", "11", "p_coeff != __null", "none.\n"));
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_special_func_test
