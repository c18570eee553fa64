// The arithmetic model end to end: commands built by the encoders (or by
// hand, for words no encoder produces) run on the BD engine thread and the
// results are read back from local memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ar_fields.h"
#include "atomic_tensor_arithmetic.h"
#include "atomic_sys_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmodel_tensor_view.h"
#include "common/death_helpers.h"
#include "pool_fields.h"
#include "qk_wait.h"

namespace qet9k_cmodel_atomic_tensor_arithmetic_test {

namespace {

constexpr const char *kModel = "qet9k/cmodel/src/atomic_tensor_arithmetic";
constexpr const char *kUtils = "qet9k/cmodel/src/atomic_utils";

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
uint16_t bf(float f) { return (uint16_t)(fbits(f) >> 16); }

// One local-memory tensor: element (n, c, h, w) of channel c lives in lane
// (start + c) % 64; aligned strides unless explicit ones are given.
struct View {
    uint32_t addr;
    int n, c, h, w;
    int es;                       // element size in bytes
    std::vector<int> stride = {};  // n, c, h, w in elements
};

uint8_t *at(const View &v, int n, int c, int h, int w) {
    const int start = (int)(v.addr >> 18);
    const int64_t off = v.addr & 0x3ffff;
    int64_t ns, cs, hs, ws;
    if (!v.stride.empty()) {
        ns = v.stride[0];
        cs = v.stride[1];
        hs = v.stride[2];
        ws = v.stride[3];
    } else {
        const int eu = 64 / v.es;
        cs = (v.h * v.w + eu - 1) / eu * eu;
        ns = cs * ((start + v.c + 63) / 64);
        hs = v.w;
        ws = 1;
    }
    const int lane = (start + c) % 64, group = (start + c) / 64;
    const int64_t e = n * ns + group * cs + h * hs + w * ws;
    return get_local_memaddr_by_node(0, lane) + off + e * v.es;
}

template <typename T>
void store(const View &v, const std::vector<T> &data) {
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(at(v, n, c, h, w), &data[i++], sizeof(T));
}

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

// A hand-built arithmetic command: the fields an encoder would write.
struct RawCmd {
    uint32_t w[32] = {};
    RawCmd(int op, int opd_num) {
        set(BD_FUNC_F, BD_AR);
        set(BD_EU_TYPE, (uint32_t)op);
        set(AR_OPD_NUM, (uint32_t)opd_num);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    void shape(int n, int c, int h, int wd) {
        set(AR_N, n);
        set(AR_C, c);
        set(AR_H, h);
        set(AR_W, wd);
    }
    void strides(const ar_stride_fields &f, uint32_t n, uint32_t c, uint32_t h, uint32_t wd) {
        set(f.n_l16, n & 0xffff);
        set(f.n_h2, n >> 16);
        set(f.c_l16, c & 0xffff);
        set(f.c_h2, c >> 16);
        set(f.h, h);
        set(f.w, wd);
    }
};

class ArModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    // Waits until the BD engine has run every command issued so far.
    void finish() {
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
    }
    void run_raw(RawCmd &c) {
        c.set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, c.w, ENGINE_BD);
        finish();
    }
    // R = A op B through the two-operand encoder; all aligned.
    void binary(uint32_t a, uint32_t b, uint32_t r, int n, int c, int h, int w, int pa, int pb,
                int pr, int sa, int sb, int op, int a_const = 0, int b_const = 0) {
        const int ss[3] = {0, 0, 0}, sign[2] = {sa, sb}, prec[3] = {pa, pb, pr};
        atomic_tensor_arithmetic_gen_cmd(a, b, r, n, c, h, w, nullptr, nullptr, nullptr, a_const,
                                         b_const, ss, sign, prec, op, &node);
        finish();
    }
    cmd_id_node node{};
};

constexpr uint32_t kA = 0x0000, kB = 0x8000, kC = 0x10000, kR = 0x18000;

// ---------------------------------------------------------------------------
// Float core

TEST_F(ArModel, Fp32AddSubMulMatchHostFloat) {
    std::mt19937 rng(11);
    const int N = 2, C = 70, H = 3, W = 17, cnt = N * C * H * W;
    View A{kA, N, C, H, W, 4}, B{kB, N, C, H, W, 4}, R{kR, N, C, H, W, 4};
    std::vector<float> a(cnt), b(cnt);
    auto normal = [&] {
        const float m = 1.0f + (float)(rng() & 0x7fffff) / 8388608.0f;
        return std::ldexp(rng() & 1 ? -m : m, (int)(rng() % 41) - 20);
    };
    for (int i = 0; i < cnt; i++) {
        a[i] = normal();
        b[i] = normal();
    }
    store(A, a);
    store(B, b);
    for (int op : {AR_ADD, AR_SUB, AR_MUL}) {
        binary(kA, kB, kR, N, C, H, W, FP32, FP32, FP32, 1, 1, op);
        const std::vector<float> r = load<float>(R);
        for (int i = 0; i < cnt; i++) {
            const float want = op == AR_ADD ? a[i] + b[i] : op == AR_SUB ? a[i] - b[i] : a[i] * b[i];
            ASSERT_EQ(fbits(r[i]), fbits(want)) << "op " << op << " element " << i;
        }
    }
}

TEST_F(ArModel, Fp16AndBf16Results) {
    View A16{kA, 1, 2, 1, 2, 2}, B16{kB, 1, 2, 1, 2, 2}, R16{kR, 1, 2, 1, 2, 2};
    store<uint16_t>(A16, {0x7bff, 0x7c00, 0x3c00, 0x0001});
    store<uint16_t>(B16, {0x4c00, 0xfc00, 0x0001, 0x0001});
    binary(kA, kB, kR, 1, 2, 1, 2, FP16, FP16, FP16, 1, 1, AR_ADD);
    // 1 + 2^-24 rounds to 1; two smallest subnormals make 2^-23.
    EXPECT_EQ(load<uint16_t>(R16), (std::vector<uint16_t>{0x7c00, 0x7fff, 0x3c00, 0x0002}));

    // bf16 products: 7 x 73 x 2^-135 = 2^-126 x (1 - 2^-9) -> smallest normal of
    // the sign; 2^-63 x 2^-64 = 2^-127 -> zero of the sign.
    store<uint16_t>(A16, {bf(-std::ldexp(7.0f, -70)), bf(-std::ldexp(1.0f, -63)),
                          bf(std::ldexp(7.0f, -70)), bf(3.0f)});
    store<uint16_t>(B16, {bf(std::ldexp(73.0f, -65)), bf(std::ldexp(1.0f, -64)),
                          bf(std::ldexp(73.0f, -65)), bf(1.0f + 1.0f / 128)});
    binary(kA, kB, kR, 1, 2, 1, 2, BFP16, BFP16, BFP16, 1, 1, AR_MUL);
    // 3 x (1 + 2^-7) = 3 + 3/128: 8 significant bits kept to nearest even.
    EXPECT_EQ(load<uint16_t>(R16),
              (std::vector<uint16_t>{0x8080, 0x8000, 0x0080, bf(3.0f + 4.0f / 128)}));
}

TEST_F(ArModel, Fp32MaximumMinimumWithZerosAndNans) {
    const uint32_t nan = 0x7fc00000u, one = fbits(1.0f);
    View A{kA, 1, 1, 1, 6, 4}, B{kB, 1, 1, 1, 6, 4}, R{kR, 1, 1, 1, 6, 4};
    store<uint32_t>(A, {0x00000000u, 0x80000000u, one, nan, 0x00000005u, fbits(2.0f)});
    store<uint32_t>(B, {0x80000000u, 0x00000000u, nan, one, 0x80000000u, fbits(-3.0f)});
    binary(kA, kB, kR, 1, 1, 1, 6, FP32, FP32, FP32, 1, 1, AR_MAX);
    // A denormal A is flushed to +0 and, equal to -0, loses to B.
    EXPECT_EQ(load<uint32_t>(R), (std::vector<uint32_t>{0x80000000u, 0x00000000u, nan, one,
                                                        0x80000000u, fbits(2.0f)}));
    binary(kA, kB, kR, 1, 1, 1, 6, FP32, FP32, FP32, 1, 1, AR_MIN);
    EXPECT_EQ(load<uint32_t>(R), (std::vector<uint32_t>{0x80000000u, 0x00000000u, one, nan,
                                                        0x80000000u, fbits(-3.0f)}));
}

TEST_F(ArModel, Fp32SelectsWithNans) {
    const uint32_t nan = 0x7fc00000u, nan2 = 0xffc00123u, one = fbits(1.0f);
    View A{kA, 1, 1, 1, 5, 4}, B{kB, 1, 1, 1, 5, 4}, R{kR, 1, 1, 1, 5, 1};
    store<uint32_t>(A, {nan, one, nan, nan, fbits(2.0f)});
    store<uint32_t>(B, {one, nan, nan, nan2, fbits(2.0f)});
    const int ss[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[2] = {FP32, INT8};
    struct Case {
        int op;
        std::vector<uint8_t> want;
    } cases[] = {
        {AR_SL, {0x5a, 0x5a, 0, 0x5a, 0}},
        {AR_SG, {0, 0, 0, 0, 0}},
        {AR_SE, {0, 0, 0x5a, 0, 0x5a}},
    };
    for (const Case &c : cases) {
        atomic_tensor_arithmetic_select_gen_cmd(kA, kB, 0x1234565a, kR, 1, 1, 1, 5, nullptr,
                                                nullptr, nullptr, 0, 0, ss, sign, prec, c.op,
                                                &node);
        finish();
        EXPECT_EQ(load<uint8_t>(R), c.want) << c.op;
    }
}

TEST_F(ArModel, BroadcastBWithZeroStrides) {
    const int N = 2, C = 3, H = 2, W = 4;
    View A{kA, N, C, H, W, 4}, R{kR, N, C, H, W, 4};
    View B{kB, 1, C, 1, 1, 4, {0, 16, 0, 0}};
    std::vector<float> a(N * C * H * W);
    for (size_t i = 0; i < a.size(); i++) a[i] = (float)i;
    store(A, a);
    store<float>(B, {100.0f, 200.0f, 300.0f});
    const int ss[3] = {0, 3, 0}, sign[2] = {1, 1}, prec[3] = {FP32, FP32, FP32};
    const int bs[4] = {0, 16, 0, 0};
    atomic_tensor_arithmetic_gen_cmd(kA, kB, kR, N, C, H, W, nullptr, bs, nullptr, 0, 0, ss, sign,
                                     prec, AR_ADD, &node);
    finish();
    const std::vector<float> r = load<float>(R);
    for (int n = 0, i = 0; n < N; n++)
        for (int c = 0; c < C; c++)
            for (int k = 0; k < H * W; k++, i++) ASSERT_EQ(r[i], a[i] + 100.0f * (c + 1)) << i;
}

TEST_F(ArModel, MultiplyAccumulateUnderLaneMask) {
    const int N = 2, C = 4, H = 1, W = 3;
    View A{kA, N, C, H, W, 4}, B{kB, N, C, H, W, 4}, R{kR, N, C, H, W, 4};
    std::vector<float> a, b, r0;
    for (int i = 0; i < N * C * H * W; i++) {
        a.push_back(0.5f + i);
        b.push_back(2.0f - 0.25f * i);
        r0.push_back(10.0f * i);
    }
    store(A, a);
    store(B, b);
    store(R, r0);
    atomic_sys_swr_gen_cmd(0, 1, 0b0101, 1, 0, SWR, &node);  // lanes 0 and 2
    binary(kA, kB, kR, N, C, H, W, FP32, FP32, FP32, 1, 1, AR_MAC);
    const std::vector<float> r = load<float>(R);
    for (int n = 0, i = 0; n < N; n++)
        for (int c = 0; c < C; c++)
            for (int w = 0; w < W; w++, i++) {
                const float prod = a[i] * b[i];
                const float want = c % 2 == 0 ? r0[i] + prod : r0[i];
                ASSERT_EQ(fbits(r[i]), fbits(want)) << i;
            }
}

// ---------------------------------------------------------------------------
// Fixed-point core and conversion

TEST_F(ArModel, Int8SaturatingAdd) {
    View A{kA, 1, 1, 1, 2, 1}, B{kB, 1, 1, 1, 2, 1}, R{kR, 1, 1, 1, 2, 1};
    store<uint8_t>(A, {100, 200});
    store<uint8_t>(B, {100, 100});
    binary(kA, kB, kR, 1, 1, 1, 1, INT8, INT8, INT8, 1, 1, AR_ADD_SATU);
    EXPECT_EQ(load<uint8_t>(R)[0], 127);
    binary(kA, kB, kR, 1, 1, 1, 2, INT8, INT8, INT8, 0, 0, AR_ADD_SATU);
    EXPECT_EQ(load<uint8_t>(R), (std::vector<uint8_t>{200, 255}));
}

TEST_F(ArModel, Int16AddWithShiftOperand) {
    View A{kA, 1, 2, 1, 2, 2}, B{kB, 1, 2, 1, 2, 2}, R{kR, 1, 2, 1, 2, 2};
    View Cv{kC, 1, 2, 1, 1, 1, {2, 1, 1, 1}};
    store<int16_t>(A, {1000, 1000, 1000, 1000});
    store<int16_t>(B, {24, 8, 16, 24});
    store<int8_t>(Cv, {-4, -5});
    const int ss[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[4] = {INT16, INT16, INT8, INT16};
    atomic_tensor_arithmetic_ternary_gen_cmd(kA, kB, kC, kR, 1, 2, 1, 2, nullptr, nullptr,
                                             nullptr, 0, 0, 0, ss, sign, prec, AR_ADD,
                                             ROUND_HALF_EVEN, &node);
    finish();
    // 1024 / 16, 1008 / 16 = 63; 1016 / 32 = 31.75, 1024 / 32.
    EXPECT_EQ(load<int16_t>(R), (std::vector<int16_t>{64, 63, 32, 32}));
    // A constant shift operand of -5 for every channel.
    atomic_tensor_arithmetic_ternary_gen_cmd(kA, kB, 0xfb, kR, 1, 2, 1, 2, nullptr, nullptr,
                                             nullptr, 0, 0, 1, ss, sign, prec, AR_ADD,
                                             ROUND_HALF_EVEN, &node);
    finish();
    EXPECT_EQ(load<int16_t>(R), (std::vector<int16_t>{32, 32, 32, 32}));
}

TEST_F(ArModel, Int16MultiplyAccumulateSaturatesOnlyForInt8Operands) {
    View A{kA, 1, 1, 1, 1, 1}, B8{kB, 1, 1, 1, 1, 1}, B16{kB, 1, 1, 1, 1, 2};
    View R{kR, 1, 1, 1, 1, 2};
    store<int8_t>(A, {100});
    store<int8_t>(B8, {100});
    store<int16_t>(R, {30000});
    binary(kA, kB, kR, 1, 1, 1, 1, INT8, INT8, INT16, 1, 1, AR_MAC);
    EXPECT_EQ(load<int16_t>(R)[0], 32767);
    store<int16_t>(B16, {100});
    store<int16_t>(R, {30000});
    binary(kA, kB, kR, 1, 1, 1, 1, INT8, INT16, INT16, 1, 1, AR_MAC);
    EXPECT_EQ(load<int16_t>(R)[0], (int16_t)(40000 - 65536));
}

TEST_F(ArModel, ScaledMultiplyAndLeadingBits) {
    View A{kA, 1, 1, 1, 2, 2}, B{kB, 1, 1, 1, 2, 2}, R{kR, 1, 1, 1, 2, 2};
    store<int16_t>(A, {0x4000, -32768});
    store<int16_t>(B, {0x4000, -32768});
    binary(kA, kB, kR, 1, 1, 1, 2, INT16, INT16, INT16, 1, 1, AR_SCALED_MUL);
    EXPECT_EQ(load<int16_t>(R), (std::vector<int16_t>{0x2000, 32767}));

    View A8{kA, 1, 1, 1, 3, 1}, R8{kR, 1, 1, 1, 3, 1};
    store<uint8_t>(A8, {0x10, 0xE0, 0xFF});
    const int ss[2] = {0, 0}, prec[2] = {INT8, INT8};
    atomic_tensor_arithmetic_get_first_gen_cmd(kA, kR, 1, 1, 1, 3, nullptr, nullptr, 0, ss, prec,
                                               AR_GET_FIRST_ZERO, &node);
    finish();
    EXPECT_EQ(load<uint8_t>(R8)[0], 3);
    atomic_tensor_arithmetic_get_first_gen_cmd(kA, kR, 1, 1, 1, 3, nullptr, nullptr, 0, ss, prec,
                                               AR_GET_FIRST_ONE, &node);
    finish();
    EXPECT_EQ(load<uint8_t>(R8)[1], 3);
    EXPECT_EQ(load<uint8_t>(R8)[2], 8);

    store<int8_t>(A8, {-128, -5, 7});
    atomic_tensor_arithmetic_single_opd_gen_cmd(kA, kR, 1, 1, 1, 3, nullptr, nullptr, 0, ss, 1,
                                                INT8, AR_ABS, &node);
    finish();
    EXPECT_EQ(load<uint8_t>(R8), (std::vector<uint8_t>{0x80, 5, 7}));
}

TEST_F(ArModel, Conversions) {
    struct Case {
        uint32_t a;
        int pa, sa, pr, sr, mode;
        uint32_t want;
    } cases[] = {
        {fbits(-2.5f), FP32, 1, INT8, 1, ROUND_HALF_AWAY_FROM_ZERO, 0xfd},
        {40000, INT16, 0, INT16, 1, 0, 32767},
        {(uint32_t)-5, INT32, 1, INT8, 0, 0, 0},
        {fbits(-2.5f), FP32, 1, FP32, 1, ROUND_HALF_EVEN, fbits(-2.0f)},
        {fbits(70000.0f), FP32, 1, FP16, 1, ROUND_TOWARDS_ZERO, 0x7c00},
        {fbits(1.0f + 1.0f / 256), FP32, 1, BFP16, 1, ROUND_HALF_EVEN, 0x3f80},
        {0x7e00, FP16, 1, FP32, 1, 0, 0xffc00000u},
        {0x3f80, BFP16, 1, FP32, 1, 0, 0x3f800000u},
        {0xff, INT8, 0, INT16, 1, 0, 255},
        {0xff, INT8, 1, INT8, 0, 0, 0},
        {200, INT8, 0, INT8, 1, 0, 127},
        {100000, INT32, 1, FP16, 1, ROUND_DOWN, 0x7bff},
        {70000, INT32, 0, INT16, 0, 0, 65535},
        {0x80000000u, INT32, 0, INT32, 1, 0, 0x7fffffff},
        {fbits(300.0f), FP32, 1, INT16, 0, 0, 300},
        {fbits(-300.0f), FP32, 1, INT8, 1, 0, 0x80},
    };
    for (const Case &c : cases) {
        const int esa = get_bytesize(c.pa), esr = get_bytesize(c.pr);
        View A{kA, 1, 1, 1, 1, esa}, R{kR, 1, 1, 1, 1, esr};
        memcpy(at(A, 0, 0, 0, 0), &c.a, esa);
        const int ss[2] = {0, 0}, sign[2] = {c.sa, c.sr}, prec[2] = {c.pa, c.pr};
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(kA, kR, 1, 1, 1, 1, nullptr, nullptr, 0,
                                                       ss, sign, prec, c.mode, &node);
        finish();
        uint32_t got = 0;
        memcpy(&got, at(R, 0, 0, 0, 0), esr);
        EXPECT_EQ(got, c.want) << std::hex << c.a << std::dec << " " << c.pa << "->" << c.pr;
    }
}

// 32-bit integers, signed and unsigned, to FP32 in every rounding mode: a
// magnitude of more than 24 significant bits is rounded to 24 by the mode
// (on the signed value), then converted exactly.
// The FP32 bits of a 32-bit integer value converted in a rounding mode.
uint32_t int_to_fp32_bits(int64_t v, int mode) {
    const uint64_t mag = (uint64_t)(v < 0 ? -v : v);
    if (mag < (1u << 24)) return fbits((float)v);
    const int s = (64 - __builtin_clzll(mag)) - 24;
    const int64_t unit = (int64_t)1 << s, half = unit / 2;
    const int64_t fl = v >> s, rem = v - fl * unit;
    bool up = false;
    switch (mode) {
    case ROUND_HALF_EVEN: up = rem > half || (rem == half && (fl & 1)); break;
    case ROUND_HALF_AWAY_FROM_ZERO: up = rem > half || (rem == half && v >= 0); break;
    case ROUND_TOWARDS_ZERO: up = rem != 0 && v < 0; break;
    case ROUND_UP: up = rem != 0; break;
    case ROUND_HALF_UP: up = rem >= half; break;
    case ROUND_HALF_DOWN: up = rem > half; break;
    default: break;  // down
    }
    return fbits((float)((fl + (up ? 1 : 0)) * unit));
}

TEST_F(ArModel, Int32ToFp32RoundsWideMagnitudesByTheMode) {
    auto want = [](int64_t v, int mode) { return int_to_fp32_bits(v, mode); };
    std::vector<uint32_t> bits = {0u,          1u,          0x00ffffffu, 0x01000000u, 0x01000001u,
                                  0x01000003u, 0x02000002u, 0x02000006u, 0x7fffffffu, 0x80000000u,
                                  0x80000001u, 0xfeffffffu, 0xff000001u, 0xffffffffu, 0xfffffffeu,
                                  0x7fffff80u, 0x7fffffc0u, 0x7fffff40u, 0xc0000001u, 0x12345678u};
    std::mt19937 rng(7);
    while (bits.size() < 100) bits.push_back((uint32_t)rng());
    const int W = (int)bits.size();
    View A{kA, 1, 1, 1, W, 4}, R{kR, 1, 1, 1, W, 4};
    for (int i = 0; i < W; i++) memcpy(at(A, 0, 0, 0, i), &bits[i], 4);
    for (const int sign : {1, 0})
        for (int mode = 0; mode <= 6; mode++) {
            const int ss[2] = {0, 0}, signs[2] = {sign, 1}, prec[2] = {INT32, FP32};
            atomic_tensor_arithmetic_dtype_convert_gen_cmd(kA, kR, 1, 1, 1, W, nullptr, nullptr,
                                                           0, ss, signs, prec, mode, &node);
            finish();
            for (int i = 0; i < W; i++) {
                const int64_t v = sign ? (int64_t)(int32_t)bits[i] : (int64_t)bits[i];
                uint32_t got;
                memcpy(&got, at(R, 0, 0, 0, i), 4);
                ASSERT_EQ(got, want(v, mode))
                    << "value " << v << " mode " << mode << " signed " << sign;
            }
        }
}

// Conversions of many channel groups whose blocks follow one another in
// each lane (and, for a width off the EU count, do not): onto the source's
// own view and apart from it, signed and unsigned, in two rounding modes,
// every element the plain conversion of its own source.
TEST_F(ArModel, Int32ToFp32OverChannelGroupsOnItsOwnView) {
    struct Case {
        int C, W;
        bool in_place;
    } cases[] = {{200, 16, true}, {200, 16, false}, {130, 48, true},
                 {69, 16, true},  {150, 20, true},  {64, 32, true}};
    std::mt19937 rng(11);
    for (const Case &c : cases)
        for (const int sign : {1, 0})
            for (const int mode : {(int)ROUND_TOWARDS_ZERO, (int)ROUND_HALF_EVEN}) {
                View A{kA, 1, c.C, 1, c.W, 4}, R{c.in_place ? kA : kR, 1, c.C, 1, c.W, 4};
                std::vector<uint32_t> a((size_t)c.C * c.W);
                for (size_t i = 0; i < a.size(); i++)
                    a[i] = i % 7 == 0 ? 0xffffffffu - (uint32_t)i : (uint32_t)rng();
                store(A, a);
                const int ss[2] = {0, 0}, signs[2] = {sign, 1}, prec[2] = {INT32, FP32};
                atomic_tensor_arithmetic_dtype_convert_gen_cmd(A.addr, R.addr, 1, c.C, 1, c.W,
                                                               nullptr, nullptr, 0, ss, signs,
                                                               prec, mode, &node);
                finish();
                const std::vector<uint32_t> r = load<uint32_t>(R);
                for (size_t i = 0; i < a.size(); i++) {
                    const int64_t v = sign ? (int64_t)(int32_t)a[i] : (int64_t)a[i];
                    ASSERT_EQ(r[i], int_to_fp32_bits(v, mode))
                        << c.C << "x" << c.W << " in place " << c.in_place << " signed " << sign
                        << " mode " << mode << " element " << i;
                }
            }
}

// The FP32 selects with R on an input's own view (A's, or a whole B's), or
// apart, B a whole tensor or one element per channel (read with strides of
// 0 along w): every element of R is the select of the inputs as they were
// before the command, NaNs, signed zeros, denormals, infinities and the
// largest finite values included, over
// several channel groups. A B of one element per channel lying on R's first
// elements is read as it was too.
TEST_F(ArModel, Fp32SelectsOntoAnInputsOwnView) {
    enum Place { kApart, kOnA, kOnB, kBOnR };
    struct Case {
        int op, C, W;
        bool b_per_channel;
        Place place;
    } cases[] = {
        {AR_SE, 130, 64, true, kOnA},  {AR_SE, 130, 64, false, kOnA}, {AR_SE, 70, 13, false, kOnB},
        {AR_SG, 200, 16, true, kOnA},  {AR_SL, 64, 24, false, kOnA},  {AR_SE, 130, 64, true, kApart},
        {AR_SL, 9, 40, false, kOnB},   {AR_SE, 66, 16, true, kBOnR},
    };
    const uint32_t picks[] = {fbits(1.0f), fbits(-1.0f), 0u,          0x80000000u,
                              0x7f800000u, 0xff800000u,  0x7fc00000u, 0xffc00123u,
                              fbits(2.5f), 0x7f7fffffu,  0x00000001u, 0x807fffffu};
    const int kPicks = sizeof(picks) / sizeof(picks[0]);
    // The engines compare with denormals read as zero.
    auto compared = [](uint32_t bits) {
        float f;
        memcpy(&f, &bits, 4);
        return (bits & 0x7f800000u) == 0 ? 0.0f : f;
    };
    const uint32_t yes = 0xffffffffu;
    std::mt19937 rng(5);
    for (size_t ci = 0; ci < sizeof(cases) / sizeof(cases[0]); ci++) {
        const Case &c = cases[ci];
        const int n = c.C * c.W;
        View A{kA, 1, c.C, 1, c.W, 4};
        View Bt{kB, 1, c.C, 1, c.W, 4};
        View Bc{kB, 1, c.C, 1, 1, 4, {0, 16, 0, 0}};
        std::vector<uint32_t> a(n), b(c.b_per_channel ? c.C : n);
        for (uint32_t &v : a) v = picks[rng() % kPicks];
        for (uint32_t &v : b) v = picks[rng() % kPicks];
        uint32_t r_addr = kR, b_addr = kB;
        if (c.place == kOnA) r_addr = kA;
        if (c.place == kOnB) r_addr = kB;
        if (c.place == kBOnR) b_addr = kR;
        View R{r_addr, 1, c.C, 1, c.W, 4};
        Bc.addr = b_addr;
        store(A, a);
        if (c.b_per_channel) {
            // Channel c's element: the w = 0 element of R's channel c when
            // B lies on R.
            if (c.place == kBOnR) {
                View Rw0{kR, 1, c.C, 1, c.W, 4};
                std::vector<uint32_t> r0(n, 0);
                for (int ch = 0; ch < c.C; ch++) r0[(size_t)ch * c.W] = b[ch];
                store(Rw0, r0);
                Bc.stride = {0, (c.W + 15) / 16 * 16, 0, 0};
            } else {
                store(Bc, b);
            }
        } else {
            store(Bt, b);
        }
        const int ss[3] = {0, c.b_per_channel ? 3 : 0, 0}, sign[2] = {1, 1}, prec[2] = {FP32, FP32};
        const int bs[4] = {0, Bc.stride[1], 0, 0};
        atomic_tensor_arithmetic_select_gen_cmd(kA, b_addr, yes, r_addr, 1, c.C, 1, c.W, nullptr,
                                                c.b_per_channel ? bs : nullptr, nullptr, 0, 0, ss,
                                                sign, prec, c.op, &node);
        finish();
        const std::vector<uint32_t> r = load<uint32_t>(R);
        for (int i = 0; i < n; i++) {
            const uint32_t ab = a[i], bb = c.b_per_channel ? b[i / c.W] : b[i];
            const float fa = compared(ab), fb = compared(bb);
            const bool nan = std::isnan(fa) || std::isnan(fb), same = ab == bb;
            bool t;
            if (c.op == AR_SE)
                t = nan ? same : fa == fb;
            else if (c.op == AR_SG)
                t = !nan && fa > fb;
            else
                t = nan ? !same : fa < fb;
            ASSERT_EQ(r[i], t ? yes : 0u) << "case " << ci << " element " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Commands no encoder builds: refused, or R outside the written elements kept.

class ArModelSafety : public ArModel {
protected:
    std::vector<uint8_t> snapshot() {
        // memcpy, not vector::insert: under the address sanitizer the
        // iterator copy is a memmove, which moves byte by byte.
        std::vector<uint8_t> all((size_t)64 * 0x40000);
        for (int lane = 0; lane < 64; lane++)
            memcpy(all.data() + (size_t)lane * 0x40000, get_local_memaddr_by_node(0, lane), 0x40000);
        return all;
    }
    // Every byte outside [lane, offset, bytes) of the listed ranges unchanged.
    struct Range {
        int lane;
        uint32_t off, bytes;
    };
    void expect_only(const std::vector<uint8_t> &before, std::vector<Range> allowed) {
        const std::vector<uint8_t> after = snapshot();
        for (size_t i = 0; i < after.size(); i++) {
            if (after[i] == before[i]) continue;
            const int lane = (int)(i / 0x40000);
            const uint32_t off = (uint32_t)(i % 0x40000);
            bool ok = false;
            for (const Range &r : allowed) ok |= r.lane == lane && off >= r.off && off < r.off + r.bytes;
            ASSERT_TRUE(ok) << "lane " << lane << " offset 0x" << std::hex << off;
        }
    }
};

TEST_F(ArModelSafety, UnknownCodesLeaveResultUnchanged) {
    struct Case {
        int op, prec;
    } cases[] = {{31, INT8}, {AR_DIFF_ABS, INT16}, {AR_DIV, INT32}, {AR_AND, FP32},
                 {AR_CLAMP, FP16}, {AR_ROTATE, BFP16}};
    for (const Case &c : cases) {
        const auto before = snapshot();
        RawCmd cmd(c.op, 2);
        cmd.shape(2, 3, 2, 5);
        cmd.set(AR_A_PREC, c.prec);
        cmd.set(AR_B_PREC, c.prec);
        cmd.set(AR_R_PREC, c.prec);
        cmd.set(AR_A_ADDR, kA);
        cmd.set(AR_B_ADDR, kB);
        cmd.set(AR_R_ADDR, kR);
        run_raw(cmd);
        expect_only(before, {});
    }
}

TEST_F(ArModelSafety, ClampAtOddWidthInLastChannel) {
    // Bounds per channel: lower at 2c, upper at 2c + 1.
    View A{kA, 1, 3, 1, 3, 1}, R{kR, 1, 3, 1, 3, 1};
    View Cv{kC, 1, 3, 1, 2, 1, {6, 2, 2, 1}};
    store<int8_t>(A, {-9, 0, 9, -9, 0, 9, -9, 2, 9});
    store<int8_t>(Cv, {-1, 1, -2, 2, 3, 5});
    RawCmd cmd(AR_CLAMP, 3);
    cmd.shape(1, 3, 1, 3);
    cmd.set(AR_A_SIGN, 1);
    cmd.set(AR_A_ADDR, kA);
    cmd.set(AR_C_ADDR, kC);
    cmd.set(AR_R_ADDR, kR);
    const auto before = snapshot();
    run_raw(cmd);
    EXPECT_EQ(load<int8_t>(R), (std::vector<int8_t>{-1, 0, 1, -2, 0, 2, 3, 3, 5}));
    expect_only(before, {{0, kR, 3}, {1, kR, 3}, {2, kR, 3}});
}

TEST_F(ArModelSafety, Int16SelectWithFp16ResultRuns) {
    View A{kA, 1, 1, 1, 3, 2}, B{kB, 1, 1, 1, 3, 2}, R{kR, 1, 1, 1, 3, 2};
    store<int16_t>(A, {-3, 5, 7});
    store<int16_t>(B, {4, 5, 6});
    const int ss[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[2] = {INT16, FP16};
    atomic_tensor_arithmetic_select_gen_cmd(kA, kB, 0x3c00, kR, 1, 1, 1, 3, nullptr, nullptr,
                                            nullptr, 0, 0, ss, sign, prec, AR_SG, &node);
    finish();
    EXPECT_EQ(load<uint16_t>(R), (std::vector<uint16_t>{0, 0, 0x3c00}));
}

std::string model_re(const char *func, const char *line, const char *expr) {
    return qk_test::assert_re(kModel, func, line, expr, "none.");
}

TEST_F(ArModelSafety, RefusedCommands) {
    struct Case {
        const char *name;
        std::function<void(RawCmd &)> build;
        int op, opd_num;
        const char *func, *line, *expr;
    };
    const char *fx = "tensor_calculate_core_fixed_point";
    const Case cases[] = {
        {"op 28 with N 1", [](RawCmd &c) { c.set(AR_R_SHORT_STR, 3); }, AR_COPY_MB, 1, fx,
         "[0-9]+", "p_param->N >= 4"},
        {"op 17 without C", [](RawCmd &c) { c.set(AR_C_CONST, 1); }, AR_CLAMP, 3, fx, "[0-9]+",
         "(p_param->opd_num == 3) && (p_param->C_is_const == 0)"},
        {"op 22 R wider", [](RawCmd &c) { c.set(AR_R_PREC, INT16); }, AR_ROTATE, 2, fx, "[0-9]+",
         "get_bytesize(p_param->R_prec) <= get_bytesize(p_param->A_prec)"},
        {"fp32 A int8 R", [](RawCmd &c) {
             c.set(AR_A_PREC, FP32);
             c.set(AR_B_PREC, FP32);
         },
         AR_ADD, 2, "tensor_calculate_core", "[0-9]+",
         "get_bytesize(p_param->R_prec) == get_bytesize(prec)"},
        {"prec 6 operands", [](RawCmd &c) {
             for (uint32_t id : {AR_A_PREC, AR_B_PREC, AR_R_PREC}) c.set(id, INT4);
             for (uint32_t id : {AR_A_SHORT_STR, AR_B_SHORT_STR, AR_R_SHORT_STR}) c.set(id, 3);
             c.strides(AR_A_STRIDES, 8, 8, 4, 1);
             c.strides(AR_B_STRIDES, 8, 8, 4, 1);
             c.strides(AR_R_STRIDES, 8, 8, 4, 1);
         },
         AR_ADD, 2, "atomic_tensor_arithmetic", "[0-9]+",
         "p_param->A_is_const || p_param->A_prec != INT4"},
        {"int16 add fp16 B", [](RawCmd &c) {
             c.set(AR_A_PREC, INT16);
             c.set(AR_B_PREC, FP16);
             c.set(AR_R_PREC, INT16);
         },
         AR_ADD, 2, fx, "[0-9]+", "(p_param->B_prec != FP16) && (p_param->B_prec != BFP16)"},
        {"int16 add bf16 R", [](RawCmd &c) {
             c.set(AR_A_PREC, INT16);
             c.set(AR_B_PREC, INT16);
             c.set(AR_R_PREC, BFP16);
         },
         AR_ADD, 2, fx, "[0-9]+", "(p_param->R_prec != FP16) && (p_param->R_prec != BFP16)"},
        {"copy int32 to int8", [](RawCmd &c) { c.set(AR_A_PREC, INT32); }, AR_COPY, 1, fx,
         "[0-9]+", "get_bytesize(p_param->R_prec) >= get_bytesize(p_param->A_prec)"},
        {"max signs", [](RawCmd &c) { c.set(AR_A_SIGN, 1); }, AR_MAX, 2, fx, "1644",
         "p_param->A_sign == p_param->B_sign"},
        {"fp16 to bf16", [](RawCmd &c) {
             c.set(AR_A_PREC, FP16);
             c.set(AR_R_PREC, BFP16);
         },
         AR_DATA_CONVERT, 1, "data_convert", "315", "0"},
        {"bf16 to fp16", [](RawCmd &c) {
             c.set(AR_A_PREC, BFP16);
             c.set(AR_R_PREC, FP16);
         },
         AR_DATA_CONVERT, 1, "data_convert", "346", "0"},
        {"convert prec 6", [](RawCmd &c) { c.set(AR_A_PREC, INT4); }, AR_DATA_CONVERT, 1,
         "data_convert", "372", "0"},
        {"fp16 division", [](RawCmd &c) {
             c.set(AR_A_PREC, FP16);
             c.set(AR_B_PREC, FP16);
             c.set(AR_R_PREC, FP16);
         },
         AR_DIV, 2, "tensor_calculate_core", "475", "prec == FP32"},
        {"fp32 copy to fp16", [](RawCmd &c) {
             c.set(AR_A_PREC, FP32);
             c.set(AR_R_PREC, FP16);
         },
         AR_COPY, 1, "tensor_calculate_core", "615", "prec == R_prec"},
    };
    for (const Case &c : cases) {
        RawCmd cmd(c.op, c.opd_num);
        cmd.shape(1, 2, 1, 4);
        cmd.set(AR_A_ADDR, kA);
        cmd.set(AR_B_ADDR, kB);
        cmd.set(AR_C_ADDR, kC);
        cmd.set(AR_R_ADDR, kR);
        c.build(cmd);
        EXPECT_EXIT(QK_DEATH(run_raw(cmd)), ::testing::ExitedWithCode(255),
                    model_re(c.func, c.line, c.expr))
            << c.name;
    }
}

// Operands of 2^31 elements whose blocks lie in their lanes up to n index
// 32641 and past the lane's end after it: each is refused, with the gather's
// message, before a host array of its size is taken or any block copied
// (which took seconds: two gigabytes taken and copied first).
TEST_F(ArModelSafety, VastOperandsPastTheirLanesAreRefusedFirst) {
    struct Case {
        const char *name;
        int op, opd_num;
        uint32_t vast;  // the stride fields of the vast operand
        uint32_t prec, cnst, short_str, addr;  // its fields
    };
    const Case cases[] = {
        {"A of a copy", AR_COPY, 1, 0, AR_A_PREC, AR_A_CONST, AR_A_SHORT_STR, AR_A_ADDR},
        {"B of an add", AR_ADD, 2, 1, AR_B_PREC, AR_B_CONST, AR_B_SHORT_STR, AR_B_ADDR},
        {"R read by a multiply-accumulate", AR_MAC, 2, 2, AR_R_PREC, 0, AR_R_SHORT_STR,
         AR_R_ADDR},
    };
    const ar_stride_fields *strides[3] = {&AR_A_STRIDES, &AR_B_STRIDES, &AR_R_STRIDES};
    for (const Case &k : cases) {
        RawCmd cmd(k.op, k.opd_num);
        cmd.shape(32768, 64, 1, 1024);
        for (uint32_t id : {AR_A_PREC, AR_B_PREC, AR_R_PREC}) cmd.set(id, INT8);
        // The other tensor operands are constants; the result is written whole.
        cmd.set(AR_A_CONST, 1);
        cmd.set(AR_B_CONST, 1);
        if (k.cnst != 0) cmd.set(k.cnst, 0);
        cmd.set(k.short_str, 3);
        cmd.set(k.addr, 0);
        // Block (n, 0) spans bytes [8n, 8n + 1023] of every lane.
        cmd.strides(*strides[k.vast], 8, 0, 1024, 1);
        EXPECT_EXIT(QK_DEATH(run_raw(cmd)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "gather_data", "194",
                                       "dst_offset < (1<<18)", "none."))
            << k.name;
    }
}

TEST_F(ArModel, RoundingModeRefusalsOnTheEngine) {
    View A{kA, 1, 1, 1, 1, 4};
    store<float>(A, {1.5f});
    auto convert = [&](int result_sign) {
        const int ss[2] = {0, 0}, sign[2] = {1, result_sign}, prec[2] = {FP32, INT8};
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(kA, kR, 1, 1, 1, 1, nullptr, nullptr, 0,
                                                       ss, sign, prec, ROUND_HALF_UP, &node);
        finish();
    };
    auto re = [](const char *fn, int line, const char *what) {
        return "^" + qk_test::re_escape(std::string("ASSERT ") + kUtils + ": " + fn + ": " +
                                        std::to_string(line) +
                                        ": 0\nASSERT info: not supported round mode:5 for fp32 to " +
                                        what + "\n\n") +
               "Obtained ([1-9]|10) stack frames\\.\n";
    };
    EXPECT_EXIT(QK_DEATH(convert(1)), ::testing::ExitedWithCode(255), re("fp32_to_int", 631, "int"));
    EXPECT_EXIT(QK_DEATH(convert(0)), ::testing::ExitedWithCode(255), re("fp32_to_u32", 654, "u32"));
}

TEST_F(ArModel, MaximumWithMixedSignsStops) {
    EXPECT_EXIT(QK_DEATH(binary(kA, kB, kR, 1, 1, 1, 4, INT8, INT8, INT8, 1, 0, AR_MAX)),
                ::testing::ExitedWithCode(255),
                model_re("tensor_calculate_core_fixed_point", "1644",
                         "p_param->A_sign == p_param->B_sign"));
}

// ---------------------------------------------------------------------------
// Zero strides along dimensions of one element

// B's n and h strides of 0 where N and H are 1 repeat nothing: B is read as
// the tensor it is (channels over two channel groups, long rows); where H is
// above 1 the zero h stride still repeats B's row.
TEST_F(ArModel, ZeroStridesAlongDimensionsOfOneElement) {
    struct Case {
        int op, prec, c, h, w;
    } cases[] = {{AR_SUB, INT16, 80, 1, 70}, {AR_ADD, INT16, 3, 1, 33}, {AR_SUB, INT32, 70, 1, 9},
                 {AR_SUB, INT16, 5, 3, 20},  {AR_ADD, FP32, 66, 1, 17}, {AR_SUB, FP32, 4, 2, 12}};
    std::mt19937 rng(77);
    for (const Case &k : cases) {
        SCOPED_TRACE("op " + std::to_string(k.op) + " prec " + std::to_string(k.prec) + " " +
                     std::to_string(k.c) + "x" + std::to_string(k.h) + "x" + std::to_string(k.w));
        const int es = get_bytesize(k.prec), eu = 64 / es;
        const int cs = (k.h * k.w + eu - 1) / eu * eu, bcs = (k.w + eu - 1) / eu * eu;
        View A{kA, 1, k.c, k.h, k.w, es, {0, cs, k.w, 1}}, R{kR, 1, k.c, k.h, k.w, es, {0, cs, k.w, 1}};
        View B{kB, 1, k.c, 1, k.w, es, {0, bcs, 0, 1}};
        const size_t na = (size_t)k.c * k.h * k.w, nb = (size_t)k.c * k.w;
        std::vector<uint32_t> a(na), b(nb);
        const bool fl = k.prec == FP32;
        auto value = [&] { return fl ? fbits((float)((int)(rng() % 2001) - 1000) / 8) : rng(); };
        for (uint32_t &x : a) x = value();
        for (uint32_t &x : b) x = value();
        if (es == 2) {
            store(A, std::vector<uint16_t>(a.begin(), a.end()));
            store(B, std::vector<uint16_t>(b.begin(), b.end()));
        } else {
            store(A, a);
            store(B, b);
        }
        RawCmd cmd(k.op, 2);
        cmd.shape(1, k.c, k.h, k.w);
        cmd.set(AR_A_ADDR, kA), cmd.set(AR_B_ADDR, kB), cmd.set(AR_R_ADDR, kR);
        for (const uint32_t id : {AR_A_SHORT_STR, AR_B_SHORT_STR, AR_R_SHORT_STR})
            cmd.set(id, STRIDE_MODE_EXPLICIT);
        cmd.strides(AR_A_STRIDES, 0, cs, k.w, 1);
        cmd.strides(AR_R_STRIDES, 0, cs, k.w, 1);
        cmd.strides(AR_B_STRIDES, 0, bcs, 0, 1);
        for (const uint32_t id : {AR_A_PREC, AR_B_PREC, AR_R_PREC}) cmd.set(id, (uint32_t)k.prec);
        cmd.set(AR_A_SIGN, 1), cmd.set(AR_B_SIGN, 1);
        run_raw(cmd);
        std::vector<uint32_t> got;
        if (es == 2) {
            const std::vector<uint16_t> r = load<uint16_t>(R);
            got.assign(r.begin(), r.end());
        } else {
            got = load<uint32_t>(R);
        }
        for (int c = 0, i = 0; c < k.c; c++)
            for (int h = 0; h < k.h; h++)
                for (int w = 0; w < k.w; w++, i++) {
                    const uint32_t x = a[i], y = b[(size_t)c * k.w + w];
                    uint32_t want;
                    if (fl) {
                        float fx, fy;
                        memcpy(&fx, &x, 4), memcpy(&fy, &y, 4);
                        want = fbits(k.op == AR_ADD ? fx + fy : fx - fy);
                    } else {
                        want = k.op == AR_ADD ? x + y : x - y;
                        if (es == 2) want &= 0xffff;
                    }
                    ASSERT_EQ(got[i], want) << "c " << c << " h " << h << " w " << w;
                }
    }
}

// ---------------------------------------------------------------------------
// Conversions from integers in every vector width

// Every integer source width and sign to every result precision and sign,
// in every rounding mode, on edge and random values and on a constant: the
// wide vectors and the narrow ones give the same bytes, and an integer
// result is the source clamped to the result's range.
TEST(ArConvert, IntegerSourcesGiveTheSameBytesInEveryWidth) {
    struct RoadScope {
        ~RoadScope() { qk::model::tensor_arithmetic_fixed_vector_road(true, true); }
    } scope;
    const uint32_t kEdge[] = {0,          1,          0x7f,       0x80,       0xff,
                              0x100,      0x7fff,     0x8000,     0xffff,     0x10000,
                              0xffffff,   0x1000001,  0x7fffffff, 0x80000000, 0xffffffff,
                              0xfffffffe, 0xff000001, 0x00ffffff, 0xffff8000, 0x12345678};
    std::mt19937 rng(99);
    std::vector<uint32_t> src(1003);
    for (uint32_t &x : src) x = rng() % 3 == 0 ? kEdge[rng() % std::size(kEdge)] : rng();
    for (const int pa : {INT8, INT16, INT32})
        for (const int sa : {0, 1})
            for (const int pr : {INT8, INT16, INT32, FP32, FP16, BFP16})
                for (const int sr : {0, 1})
                    for (int mode = 0; mode < 7; mode++)
                        for (const int ac : {0, 1}) {
                            const bool fl = pr == FP32 || pr == FP16 || pr == BFP16;
                            if (!fl && mode != 0) continue;
                            SCOPED_TRACE("prec " + std::to_string(pa) + "/" + std::to_string(sa) +
                                         " -> " + std::to_string(pr) + "/" + std::to_string(sr) +
                                         " mode " + std::to_string(mode) +
                                         (ac ? " constant" : ""));
                            const int ea = get_bytesize(pa), er = get_bytesize(pr);
                            std::vector<uint8_t> a(src.size() * ea);
                            for (size_t i = 0; i < src.size(); i++) memcpy(&a[i * ea], &src[i], ea);
                            qk::model::tensor_arithmetic_param p = {};
                            p.N = 1, p.C = 1, p.H = 1, p.W = (int)src.size();
                            p.A_prec = pa, p.A_sign = sa, p.R_prec = pr, p.C_sign = sr;
                            p.round_mode = mode;
                            p.A_is_const = ac;
                            p.A_addr = src[5];
                            p.op = AR_DATA_CONVERT;
                            std::vector<uint8_t> narrow(src.size() * er), wide(src.size() * er);
                            qk::model::tensor_arithmetic_fixed_vector_road(true, false);
                            qk::model::data_convert(a.data(), narrow.data(), &p);
                            qk::model::tensor_arithmetic_fixed_vector_road(true, true);
                            qk::model::data_convert(a.data(), wide.data(), &p);
                            ASSERT_TRUE(narrow == wide);
                            if (fl) continue;
                            const int64_t lo = sr ? -(1ll << (er * 8 - 1)) : 0,
                                          hi = sr ? (1ll << (er * 8 - 1)) - 1
                                                  : (1ll << (er * 8)) - 1;
                            for (size_t i = 0; i < src.size(); i++) {
                                const uint32_t bits = ac ? src[5] : src[i];
                                int64_t v;
                                if (ea == 1) v = sa ? (int8_t)bits : (uint8_t)bits;
                                else if (ea == 2) v = sa ? (int16_t)bits : (uint16_t)bits;
                                else v = sa ? (int64_t)(int32_t)bits : (int64_t)bits;
                                const uint64_t want = (uint64_t)std::clamp(v, lo, hi);
                                uint64_t got = 0;
                                memcpy(&got, &wide[i * er], er);
                                ASSERT_EQ(got, want & ((er == 4 ? 0xffffffffull : (1ull << (er * 8)) - 1)))
                                    << "element " << i << " source " << std::hex << bits;
                            }
                        }
}

// ---------------------------------------------------------------------------
// Wrapping add, subtract, multiply, copy and not of two-byte operands
// (runs of one to sixty elements: whole vectors of 4, 8 and 16 lanes and
// every kind of tail)

// An operand: four- or two-byte elements, two-byte elements every other place
// (the low or high half of each word), a constant, or one element per channel
// and batch (B's rows broadcast along h and w).
enum Form { WORD, HALF, LOW_HALF, HIGH_HALF, CONSTANT, PER_RUN };

struct WrapCase {
    int op;
    Form a, b;
    int r_prec;
    int a_sign, b_sign;
    bool on_a;  // R is A's very view
};

// Channel counts, start lanes and run lengths: whole vectors of 4 and 8
// lanes, a tail, runs shorter than a vector, runs of one element in many
// batches, channels that wrap to lane 0.
struct WrapShape {
    int n, c, start, w;
};

class ArWrap : public ArModel {
protected:
    static constexpr uint32_t kRegion = 0x200;  // bytes of each operand's region per lane
    static constexpr uint32_t kBaseA = 0x0, kBaseB = kRegion, kBaseR = 2 * kRegion;

    static int prec_of(Form f, int r_prec) {
        return f == WORD ? INT32 : f == PER_RUN || f == CONSTANT ? (r_prec == INT32 ? INT16 : r_prec)
                                                                 : INT16;
    }
    // The view of an operand (element strides n, c, h, w).
    static View view_of(Form f, uint32_t base, const WrapShape &s) {
        const uint32_t addr = ((uint32_t)s.start << 18) | base | (f == HIGH_HALF ? 2 : 0);
        if (f == PER_RUN) return View{addr, s.n, s.c, 1, 1, 2, {16, 16 * s.n, 0, 0}};
        const int es = f == WORD ? 4 : 2, ws = f == LOW_HALF || f == HIGH_HALF ? 2 : 1;
        const int ns = (s.w + 3) * ws;
        return View{addr, s.n, s.c, 1, s.w, es, {ns, ns * s.n, s.w * ws, ws}};
    }
    // 16-bit pieces: limits of each width and sign, mixed with random ones.
    static void fill_lanes(std::mt19937 &rng) {
        static const uint16_t kEdge[] = {0, 1, 2, 0x7fff, 0x8000, 0x8001, 0xfffe, 0xffff, 0x00ff};
        for (int lane = 0; lane < NPU_NUM; lane++) {
            uint8_t *m = get_local_memaddr_by_node(0, lane);
            for (uint32_t off = 0; off < kBaseR + kRegion; off += 2) {
                const uint32_t x = rng();
                const uint16_t h = x & 1 ? kEdge[(x >> 1) % std::size(kEdge)] : (uint16_t)(x >> 16);
                memcpy(m + off, &h, 2);
            }
        }
    }
    static std::vector<uint8_t> lanes_bytes() {
        const size_t per = kBaseR + kRegion;
        std::vector<uint8_t> out((size_t)NPU_NUM * per);
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(out.data() + lane * per, get_local_memaddr_by_node(0, lane), per);
        return out;
    }
    static void restore(const std::vector<uint8_t> &bytes) {
        const size_t per = kBaseR + kRegion;
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(get_local_memaddr_by_node(0, lane), bytes.data() + lane * per, per);
    }
    // An element read at its width and widened by its sign, modulo 2^32.
    static uint32_t element(const View &v, int sign, int n, int c, int w) {
        if (v.es == 4) {
            uint32_t x;
            memcpy(&x, at(v, n, c, 0, w), 4);
            return x;
        }
        uint16_t x;
        memcpy(&x, at(v, n, c, 0, w), 2);
        return sign ? (uint32_t)(int32_t)(int16_t)x : (uint32_t)x;
    }
    void issue(const WrapCase &k, const WrapShape &s, uint32_t b_const) {
        const bool unary = k.op == AR_COPY || k.op == AR_NOT || k.op == AR_ABS;
        RawCmd cmd(k.op, unary ? 1 : 2);
        cmd.shape(s.n, s.c, 1, s.w);
        auto operand = [&](uint32_t addr_id, uint32_t str_id, const ar_stride_fields &f,
                           const View &v) {
            cmd.set(addr_id, v.addr);
            cmd.set(str_id, STRIDE_MODE_EXPLICIT);
            cmd.strides(f, v.stride[0], v.stride[1], v.stride[2], v.stride[3]);
        };
        const View A = view_of(k.a, kBaseA, s), B = view_of(k.b, kBaseB, s);
        const View R = k.on_a ? A : view_of(k.r_prec == INT32 ? WORD : HALF, kBaseR, s);
        operand(AR_A_ADDR, AR_A_SHORT_STR, AR_A_STRIDES, A);
        operand(AR_R_ADDR, AR_R_SHORT_STR, AR_R_STRIDES, R);
        if (k.b == CONSTANT) {
            cmd.set(AR_B_CONST, 1);
            cmd.set(AR_B_ADDR, b_const);
        } else {
            operand(AR_B_ADDR, AR_B_SHORT_STR, AR_B_STRIDES, B);
        }
        cmd.set(AR_A_PREC, (uint32_t)prec_of(k.a, k.r_prec));
        cmd.set(AR_B_PREC, (uint32_t)prec_of(k.b, k.r_prec));
        cmd.set(AR_R_PREC, (uint32_t)k.r_prec);
        cmd.set(AR_A_SIGN, (uint32_t)k.a_sign);
        cmd.set(AR_B_SIGN, (uint32_t)k.b_sign);
        run_raw(cmd);
    }
};

// Every operand form, sign and result width on every shape, on the element
// loops and in 4 and 8 lanes: the three give the same bytes in every lane
// (gaps between runs and around the views included), and each element of R is
// the operation modulo 2^32 on the operands widened by their signs, stored at
// R's width.
TEST_F(ArWrap, TwoByteOperandsGiveTheElementLoopsBytes) {
    std::vector<WrapCase> cases;
    for (const int op : {AR_ADD, AR_SUB, AR_MUL})
        for (const Form a : {WORD, HALF, LOW_HALF, HIGH_HALF})
            for (const Form b : {WORD, HALF, LOW_HALF, HIGH_HALF, CONSTANT, PER_RUN})
                for (const int r_prec : {INT32, INT16})
                    for (const int signs : {0, 1, 3}) {
                        cases.push_back({op, a, b, r_prec, signs & 1, signs >> 1, false});
                        const bool same = (a == WORD) == (r_prec == INT32) && a != LOW_HALF &&
                                          a != HIGH_HALF;
                        if (same) cases.push_back({op, a, b, r_prec, signs & 1, signs >> 1, true});
                    }
    for (const int op : {AR_COPY, AR_NOT, AR_ABS})
        for (const Form a : {WORD, HALF, LOW_HALF, HIGH_HALF})
            for (const int sign : {0, 1})
                cases.push_back({op, a, CONSTANT, a == WORD ? INT32 : INT16, sign, 0, false});
    const WrapShape shapes[] = {{2, 64, 0, 16}, {1, 64, 0, 13}, {3, 7, 60, 3},
                                {5, 64, 3, 1},  {1, 40, 30, 9}, {4, 64, 0, 2},
                                {1, 64, 0, 37}, {1, 9, 58, 60}};
    struct RoadScope {
        ~RoadScope() { qk::model::tensor_arithmetic_fixed_vector_road(true, true); }
    } scope;
    std::mt19937 rng(2024);
    for (const WrapCase &k : cases)
        for (const WrapShape &s : shapes) {
            SCOPED_TRACE("op " + std::to_string(k.op) + " forms " + std::to_string(k.a) + "/" +
                         std::to_string(k.b) + " R prec " + std::to_string(k.r_prec) + " signs " +
                         std::to_string(k.a_sign) + "/" + std::to_string(k.b_sign) +
                         (k.on_a ? " on A" : "") + " shape " + std::to_string(s.n) + "x" +
                         std::to_string(s.c) + "@" + std::to_string(s.start) + "x" +
                         std::to_string(s.w));
            fill_lanes(rng);
            const std::vector<uint8_t> before = lanes_bytes();
            const uint32_t b_const = rng() % 2 ? 0xffff8000u : (uint32_t)rng();
            std::vector<uint8_t> plain;
            for (const int road : {0, 1, 2}) {
                restore(before);
                qk::model::tensor_arithmetic_fixed_vector_road(road != 0, road == 2);
                issue(k, s, b_const);
                if (road == 0) {
                    plain = lanes_bytes();
                    continue;
                }
                ASSERT_TRUE(lanes_bytes() == plain) << (road == 2 ? "8" : "4") << " lanes";
            }
            // The plain reference on the bytes before the command.
            std::vector<uint8_t> after = lanes_bytes();
            restore(before);
            const View A = view_of(k.a, kBaseA, s), B = view_of(k.b, kBaseB, s);
            const View R = k.on_a ? A : view_of(k.r_prec == INT32 ? WORD : HALF, kBaseR, s);
            std::vector<uint32_t> want;
            for (int n = 0; n < s.n; n++)
                for (int c = 0; c < s.c; c++)
                    for (int w = 0; w < s.w; w++) {
                        const uint32_t x = element(A, k.a_sign, n, c, w);
                        const uint32_t y =
                            k.b == CONSTANT ? (k.b_sign ? (uint32_t)(int32_t)(int16_t)b_const
                                                        : (b_const & 0xffff))
                            : k.b == PER_RUN ? element(B, k.b_sign, n, c, 0)
                                             : element(B, k.b_sign, n, c, w);
                        want.push_back(k.op == AR_ADD   ? x + y
                                       : k.op == AR_SUB ? x - y
                                       : k.op == AR_MUL ? x * y
                                       : k.op == AR_NOT ? ~x
                                       : k.op == AR_ABS && k.a_sign && (int32_t)x < 0 ? 0u - x
                                                                                      : x);
                    }
            restore(after);
            for (int n = 0, i = 0; n < s.n; n++)
                for (int c = 0; c < s.c; c++)
                    for (int w = 0; w < s.w; w++, i++) {
                        const uint32_t got = element(R, 0, n, c, w);
                        const uint32_t keep = R.es == 4 ? want[i] : want[i] & 0xffff;
                        ASSERT_EQ(got, keep) << "n " << n << " c " << c << " w " << w;
                    }
        }
}

// ---------------------------------------------------------------------------
// Commands of one-element blocks in many batches (one column per lane): each
// lane's batches walked as one stepping row give the bytes of one run per block

// One operand of such a command: its in-lane offset, stride mode (aligned, or
// explicit with ns elements from one batch to the next), precision and sign.
struct RowOperand {
    uint32_t off;
    int mode;
    int ns;
    int prec;
    int sign;
};

struct RowCase {
    const char *name;
    int op;
    RowOperand a, b, r;
    bool b_const;
};

// Batches, channels, start lane and lane mask.
struct RowShape {
    int n, c, start;
    uint64_t mask;
};

class ArBatchRows : public ArModel {
protected:
    static constexpr uint32_t kRegion = 0x6000;  // bytes of every lane the cases touch

    // 16-bit pieces: limits of each width and sign, mixed with random ones,
    // drawn once; each case takes them from another place.
    static void fill_lanes(std::mt19937 &rng) {
        static const std::vector<uint16_t> pool = [] {
            static const uint16_t kEdge[] = {0, 1, 2, 0x7fff, 0x8000, 0x8001, 0xfffe, 0xffff};
            std::mt19937 draw(77);
            std::vector<uint16_t> v((size_t)2 * NPU_NUM * kRegion / 2);
            for (uint16_t &h : v) {
                const uint32_t x = draw();
                h = x & 1 ? kEdge[(x >> 1) % std::size(kEdge)] : (uint16_t)(x >> 16);
            }
            return v;
        }();
        const size_t per = kRegion / 2, from = rng() % (pool.size() / 2);
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(get_local_memaddr_by_node(0, lane), &pool[from + lane * per], kRegion);
    }
    // The region of every lane into out (its buffer reused: a fresh one of
    // this size costs page faults for every case).
    static void save(std::vector<uint8_t> &out) {
        out.resize((size_t)NPU_NUM * kRegion);
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(out.data() + (size_t)lane * kRegion, get_local_memaddr_by_node(0, lane),
                   kRegion);
    }
    static void restore(const std::vector<uint8_t> &bytes) {
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(get_local_memaddr_by_node(0, lane), bytes.data() + (size_t)lane * kRegion,
                   kRegion);
    }
    void issue(const RowCase &k, const RowShape &s, uint32_t b_const) {
        const bool unary = k.op == AR_COPY || k.op == AR_NOT;
        RawCmd cmd(k.op, unary ? 1 : 2);
        cmd.shape(s.n, s.c, 1, 1);
        cmd.set(BD_LANE_MASK, s.mask);
        auto operand = [&](uint32_t addr_id, uint32_t str_id, const ar_stride_fields &f,
                           const RowOperand &o) {
            cmd.set(addr_id, ((uint32_t)s.start << 18) | o.off);
            cmd.set(str_id, (uint32_t)o.mode);
            if (o.mode == STRIDE_MODE_EXPLICIT)
                cmd.strides(f, (uint32_t)o.ns, (uint32_t)(o.ns * s.n), 1, 1);
        };
        operand(AR_A_ADDR, AR_A_SHORT_STR, AR_A_STRIDES, k.a);
        operand(AR_R_ADDR, AR_R_SHORT_STR, AR_R_STRIDES, k.r);
        if (k.b_const) {
            cmd.set(AR_B_CONST, 1);
            cmd.set(AR_B_ADDR, b_const);
        } else if (!unary) {
            operand(AR_B_ADDR, AR_B_SHORT_STR, AR_B_STRIDES, k.b);
        }
        cmd.set(AR_A_PREC, (uint32_t)k.a.prec);
        cmd.set(AR_B_PREC, (uint32_t)k.b.prec);
        cmd.set(AR_R_PREC, (uint32_t)k.r.prec);
        cmd.set(AR_A_SIGN, (uint32_t)k.a.sign);
        cmd.set(AR_B_SIGN, (uint32_t)k.b.sign);
        run_raw(cmd);
    }
};

// Every case on every shape, with random and edge values: the command gives
// the same bytes in every lane (gaps between the batches and around the views
// included) with the rows as with one run per block, and with the rows off
// each element of R is the plain formula of its own operands where the case
// has one. Inputs on R's very view, interleaved with it (halves of the same
// words) or partly overlapping it, batch strides of 0 to 512 elements, the
// aligned layout, channels that end at lane 63 or wrap to lane 0, and lanes
// masked off.
TEST_F(ArBatchRows, RowsOfBatchesGiveTheBytesOfOneRunPerBlock) {
    constexpr int A = STRIDE_MODE_ALIGNED, X = STRIDE_MODE_EXPLICIT;
    // The maximum takes A and B of one sign.
    const RowOperand i16a{0x0, A, 0, INT16, 1}, i16b{0x2000, A, 0, INT16, 1},
        i16r{0x4000, A, 0, INT16, 0}, i32a{0x0, A, 0, INT32, 0}, i32b{0x2000, A, 0, INT32, 0},
        i32r{0x4000, A, 0, INT32, 0};
    std::vector<RowCase> cases;
    for (const int op : {AR_ADD, AR_SUB, AR_MUL, AR_ADD_SATU, AR_MAX, AR_AND, AR_XOR}) {
        // All aligned, in two and in four bytes.
        cases.push_back({"aligned 16", op, i16a, i16b, i16r, false});
        cases.push_back({"aligned 32", op, i32a, i32b, i32r, false});
        // Explicit batch strides of 1, 3, 16 and 100 elements, a constant B.
        cases.push_back({"strides 3/16/100", op, {0x0, X, 3, INT16, 1}, {0x2000, X, 16, INT16, 1},
                         {0x4000, X, 100, INT16, 0}, false});
        cases.push_back({"strides 1/1/7, 32", op, {0x0, X, 1, INT32, 1}, {0x2000, X, 1, INT32, 1},
                         {0x4000, X, 7, INT32, 0}, false});
        cases.push_back({"constant B", op, {0x0, X, 16, INT32, 0}, i32b, {0x4000, X, 16, INT32, 0},
                         true});
        // R on A's very view; R on A one element further (the same stride).
        cases.push_back({"R is A", op, {0x40, X, 5, INT16, 0}, {0x2000, X, 2, INT16, 0},
                         {0x40, X, 5, INT16, 0}, false});
        cases.push_back({"R one element into A", op, {0x40, X, 5, INT16, 0},
                         {0x2000, X, 2, INT16, 0}, {0x42, X, 5, INT16, 0}, false});
        // B the same element for every batch.
        cases.push_back({"B batch stride 0", op, {0x0, X, 4, INT16, 0}, {0x2000, X, 0, INT16, 0},
                         {0x4000, X, 4, INT16, 0}, false});
    }
    for (const int op : {AR_ADD, AR_SUB, AR_MUL}) {
        // Two-byte operands into four-byte results, and the other way round.
        cases.push_back({"16 into 32", op, {0x0, X, 2, INT16, 1}, {0x2000, X, 512 / 64, INT16, 0},
                         {0x4000, X, 32, INT32, 0}, false});
        cases.push_back({"32 and 16 into 16", op, {0x0, X, 16, INT32, 0}, i16b,
                         {0x4000, X, 16, INT16, 0}, false});
        // The low halves of words from their high halves (interleaved), and
        // the high halves of another plane: the carry steps of long sums.
        cases.push_back({"high halves into low halves", op, {0x102, X, 32, INT16, 0},
                         {0x2002, X, 32, INT16, 0}, {0x100, X, 32, INT16, 0}, false});
        cases.push_back({"words plus high halves into words", op, i32a, {0x102, X, 32, INT16, 1},
                         {0x0, A, 0, INT32, 0}, false});
        cases.push_back({"limb planes 512 apart", op, {0x0, X, 512, INT16, 0},
                         {0x40, X, 512, INT16, 0}, {0x80, X, 512, INT16, 0}, false});
    }
    for (const int op : {AR_COPY, AR_NOT}) {
        cases.push_back({"copy aligned", op, i16a, i16b, i16r, false});
        cases.push_back({"high halves to a plane", op, {0x102, X, 32, INT16, 0}, i16b,
                         {0x4000, A, 0, INT16, 0}, false});
        cases.push_back({"words, batch stride 16", op, {0x0, X, 16, INT32, 0}, i16b,
                         {0x4000, X, 16, INT32, 0}, false});
    }
    const RowShape shapes[] = {{12, 64, 0, ~0ull},        {2, 64, 0, ~0ull},
                               {5, 61, 3, ~0ull},         {7, 20, 44, ~0ull},
                               {3, 9, 58, ~0ull},         {16, 1, 63, ~0ull},
                               {4, 64, 0, 0x5a5a5a5a5a5a5a5aull}, {11, 30, 1, 0xfff0fff0ull}};
    struct RowsScope {
        ~RowsScope() { qk::model::tensor_arithmetic_lane_rows(true); }
    } scope;
    std::mt19937 rng(1301);
    std::vector<uint8_t> before, blocks, rows;
    int checked = 0;
    for (const RowCase &k : cases)
        for (const RowShape &s : shapes) {
            SCOPED_TRACE(std::string(k.name) + " op " + std::to_string(k.op) + " shape " +
                         std::to_string(s.n) + "x" + std::to_string(s.c) + "@" +
                         std::to_string(s.start));
            fill_lanes(rng);
            save(before);
            const uint32_t b_const = rng() % 2 ? 0xffff8000u : (uint32_t)rng();
            qk::model::tensor_arithmetic_lane_rows(false);
            issue(k, s, b_const);
            save(blocks);
            restore(before);
            qk::model::tensor_arithmetic_lane_rows(true);
            issue(k, s, b_const);
            save(rows);
            ASSERT_TRUE(rows == blocks);
            // The plain formula, for the wrapping operations on operands
            // apart from R (or R's very view).
            const bool plain = k.op == AR_ADD || k.op == AR_SUB || k.op == AR_MUL ||
                               k.op == AR_COPY || k.op == AR_NOT;
            if (!plain || std::string(k.name) == "R one element into A" ||
                std::string(k.name) == "high halves into low halves")
                continue;
            auto view = [&](const RowOperand &o) {
                const int es = o.prec == INT32 ? 4 : 2;
                View v{((uint32_t)s.start << 18) | o.off, s.n, s.c, 1, 1, es};
                if (o.mode == STRIDE_MODE_EXPLICIT) v.stride = {o.ns, o.ns * s.n, 1, 1};
                return v;
            };
            auto element = [](const View &v, int sign, int n, int c) {
                if (v.es == 4) {
                    uint32_t x;
                    memcpy(&x, at(v, n, c, 0, 0), 4);
                    return x;
                }
                uint16_t x;
                memcpy(&x, at(v, n, c, 0, 0), 2);
                return sign ? (uint32_t)(int32_t)(int16_t)x : (uint32_t)x;
            };
            const View va = view(k.a), vb = view(k.b), vr = view(k.r);
            std::vector<uint32_t> want;
            restore(before);
            for (int n = 0; n < s.n; n++)
                for (int c = 0; c < s.c; c++) {
                    const uint32_t x = element(va, k.a.sign, n, c);
                    const uint32_t y = k.b_const ? (k.b.sign ? (uint32_t)(int32_t)(int16_t)b_const
                                                             : b_const & (k.b.prec == INT32
                                                                              ? ~0u
                                                                              : 0xffffu))
                                                 : element(vb, k.b.sign, n, c);
                    want.push_back(k.op == AR_ADD   ? x + y
                                   : k.op == AR_SUB ? x - y
                                   : k.op == AR_MUL ? x * y
                                   : k.op == AR_NOT ? ~x
                                                    : x);
                }
            restore(blocks);
            for (int n = 0, i = 0; n < s.n; n++)
                for (int c = 0; c < s.c; c++, i++) {
                    if (!((s.mask >> ((s.start + c) % 64)) & 1)) continue;
                    const uint32_t got = element(vr, 0, n, c);
                    ASSERT_EQ(got, vr.es == 4 ? want[i] : want[i] & 0xffff)
                        << "n " << n << " c " << c;
                    checked++;
                }
        }
    EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------
// Commands that repeat the engine's last one at other offsets

// Three tensors at offsets in lanes 0 ... c - 1 (B unused when constant).
struct Offsets {
    uint32_t a, b, r;
};

struct RepeatCase {
    const char *name;
    int op, prec;
    int n, c, h, w;
    int ns, cs, hs, ws;  // explicit strides of every tensor, in elements
    bool b_tensor;
    Offsets first, second;
};

class ArRepeat : public ArModel {
protected:
    static std::vector<uint8_t> lanes() {
        std::vector<uint8_t> out((size_t)NPU_NUM * LOCAL_MEM_SIZE);
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(out.data() + (size_t)lane * LOCAL_MEM_SIZE, get_local_memaddr_by_node(0, lane),
                   LOCAL_MEM_SIZE);
        return out;
    }
    static void restore(const std::vector<uint8_t> &bytes) {
        for (int lane = 0; lane < NPU_NUM; lane++)
            memcpy(get_local_memaddr_by_node(0, lane), bytes.data() + (size_t)lane * LOCAL_MEM_SIZE,
                   LOCAL_MEM_SIZE);
    }
    void issue(const RepeatCase &k, const Offsets &at) {
        RawCmd cmd(k.op, 2);
        cmd.shape(k.n, k.c, k.h, k.w);
        auto operand = [&](uint32_t addr_id, uint32_t str_id, const ar_stride_fields &f,
                           uint32_t addr) {
            cmd.set(addr_id, addr);
            cmd.set(str_id, STRIDE_MODE_EXPLICIT);
            cmd.strides(f, (uint32_t)k.ns, (uint32_t)k.cs, (uint32_t)k.hs, (uint32_t)k.ws);
        };
        operand(AR_A_ADDR, AR_A_SHORT_STR, AR_A_STRIDES, at.a);
        operand(AR_R_ADDR, AR_R_SHORT_STR, AR_R_STRIDES, at.r);
        if (k.b_tensor) {
            operand(AR_B_ADDR, AR_B_SHORT_STR, AR_B_STRIDES, at.b);
        } else {
            cmd.set(AR_B_CONST, 1);
            cmd.set(AR_B_ADDR, k.prec == FP32 ? fbits(0.75f) : 3);
        }
        cmd.set(AR_A_PREC, (uint32_t)k.prec);
        cmd.set(AR_B_PREC, (uint32_t)k.prec);
        cmd.set(AR_R_PREC, (uint32_t)k.prec);
        cmd.set(AR_A_SIGN, 1);
        cmd.set(AR_B_SIGN, 1);
        run_raw(cmd);
    }
};

// The second command of each case repeats the first at other offsets. Run
// right after the first (and after a command of another kind), it gives the
// bytes it gives with the plans off, in every lane: where the move makes an
// input R's very view, makes it overlap R, interleaves it with R or puts a
// view at the lane's end, the command takes the road that view relation
// calls for.
TEST_F(ArRepeat, RepeatedCommandsGiveTheBytesOfAFreshRoad) {
    constexpr uint32_t kEnd = LOCAL_MEM_SIZE;
    const RepeatCase cases[] = {
        {"add, A moved onto R", AR_ADD, FP32, 1, 3, 4, 8, 64, 64, 8, 1, true, {0x0, 0x200, 0x400},
         {0x400, 0x200, 0x400}},
        {"add, B moved one element into R", AR_ADD, FP32, 1, 3, 4, 8, 64, 64, 8, 1, true,
         {0x0, 0x200, 0x400}, {0x0, 0x404, 0x400}},
        {"add, all moved to the lane's end", AR_ADD, FP32, 1, 3, 4, 8, 64, 64, 8, 1, true,
         {0x0, 0x200, 0x400}, {kEnd - 0x300, kEnd - 0x200, kEnd - 0x80}},
        {"add, two batches moved", AR_ADD, FP32, 2, 5, 2, 4, 16, 64, 4, 1, true,
         {0x0, 0x200, 0x400}, {0x40, 0x240, 0x480}},
        {"column multiply-accumulate, A interleaved with R", AR_MAC, FP32, 1, 3, 5, 1, 64, 64, 2,
         1, false, {0x0, 0x0, 0x400}, {0x404, 0x0, 0x400}},
        {"column multiply-accumulate, A moved onto R", AR_MAC, FP32, 1, 3, 5, 1, 64, 64, 2, 1,
         false, {0x0, 0x0, 0x400}, {0x400, 0x0, 0x400}},
        {"column multiply, A one row into R", AR_MUL, FP32, 1, 3, 5, 1, 64, 64, 2, 1, false,
         {0x0, 0x0, 0x400}, {0x408, 0x0, 0x400}},
        {"integer add, moved", AR_ADD, INT32, 1, 4, 2, 8, 64, 64, 8, 1, true, {0x0, 0x200, 0x400},
         {0x20, 0x220, 0x420}},
        {"integer add, A moved onto R", AR_ADD, INT32, 1, 4, 2, 8, 64, 64, 8, 1, true,
         {0x0, 0x200, 0x400}, {0x400, 0x200, 0x400}},
    };
    // A command of another kind between the two.
    const RepeatCase other = {"", AR_SUB, FP32, 1, 1, 1, 8, 8, 8, 8, 1, true, {}, {}};
    struct PlansScope {
        ~PlansScope() { qk::model::tensor_arithmetic_repeat_plans(true); }
    } scope;
    std::mt19937 rng(77);
    for (int lane = 0; lane < NPU_NUM; lane++) {
        uint8_t *m = get_local_memaddr_by_node(0, lane);
        for (uint32_t off = 0; off < LOCAL_MEM_SIZE; off += 4) {
            // Floats of modest size, so that results stay ordinary numbers.
            const float f = (float)((int)(rng() % 2001) - 1000) / 64.0f;
            memcpy(m + off, &f, 4);
        }
    }
    const std::vector<uint8_t> before = lanes();
    for (const RepeatCase &k : cases) {
        SCOPED_TRACE(k.name);
        issue(k, k.first);
        issue(other, {0x10000, 0x10100, 0x10200});
        restore(before);
        issue(k, k.second);
        const std::vector<uint8_t> repeated = lanes();
        qk::model::tensor_arithmetic_repeat_plans(false);
        restore(before);
        issue(k, k.second);
        ASSERT_TRUE(lanes() == repeated);
        qk::model::tensor_arithmetic_repeat_plans(true);
        restore(before);
    }
}


// ---------------------------------------------------------------------------
// Runs of commands the engine holds and computes lane after lane

// One operand: a tensor at addr (explicit strides when ns >= 0, else
// compact), or a constant (addr is then its value).
struct LaneOperand {
    uint32_t addr;
    int prec, sign;
    bool constant = false;
    int ns = -1, cs = 0, hs = 0, ws = 0;
};

struct LaneOp {
    int op, opd_num;
    int n, c, h, w;
    LaneOperand a, b, r;
    uint64_t lane_mask = ~0ull;
    int round = 0;   // a shift's rounding mode
    int c_sign = 0;  // a conversion's result sign
    int kh = 1, pad = 0;  // an average pooling's window rows and top padding
};

// The op of an average pooling (avg_pool) among the arithmetic commands.
constexpr int kAvgPool = -1;

struct LaneCase {
    const char *name;
    std::vector<LaneOp> ops;
};

// Tensors of 2 and 4 bytes, as the multi-word arithmetic lays them out.
LaneOperand u16(uint32_t addr) { return {addr, INT16, 0}; }
LaneOperand s16(uint32_t addr) { return {addr, INT16, 1}; }
LaneOperand u32(uint32_t addr) { return {addr, INT32, 0}; }
LaneOperand s32(uint32_t addr) { return {addr, INT32, 1}; }
LaneOperand k16(uint32_t v, int sign = 0) { return {v, INT16, sign, true}; }
LaneOperand k32(uint32_t v) { return {v, INT32, 0, true}; }
LaneOperand u8(uint32_t addr) { return {addr, INT8, 0}; }
LaneOperand s8(uint32_t addr) { return {addr, INT8, 1}; }
LaneOperand str(LaneOperand o, int ns, int cs, int hs, int ws) {
    o.ns = ns, o.cs = cs, o.hs = hs, o.ws = ws;
    return o;
}
// The low (hi: high) halves of n 32-bit words one line apart: the two-byte
// view of a word's half, every other element.
LaneOperand half(uint32_t addr, bool hi) { return str(u16(addr + (hi ? 2 : 0)), 32, 0, 0, 2); }

LaneOp bin(int op, LaneOperand r, LaneOperand a, LaneOperand b, int n = 1, int c = 64,
           int h = 1, int w = 1) {
    return {op, 2, n, c, h, w, a, b, r};
}
LaneOp one(int op, LaneOperand r, LaneOperand a, int n = 1, int c = 64, int h = 1, int w = 1) {
    return {op, 1, n, c, h, w, a, {}, r};
}

class ArLaneBatch : public ArRepeat {
protected:
    // The average pooling k: FP32 windows of kh x 1 taps at stride 1 over the
    // aligned n x c x h x 1 tensor at A into the one at R, the pad value a
    // constant, scaled by B's value.
    void issue_pool(const LaneOp &k) {
        uint32_t w[32] = {};
        const auto set = [&](uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); };
        set(BD_FUNC_F, BD_PD);
        set(BD_EU_TYPE, PD_AVG);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, k.lane_mask);
        set(POOL_INPUT_N, k.n), set(POOL_INPUT_C, k.c), set(POOL_INPUT_H, k.h);
        set(POOL_INPUT_W, 1), set(POOL_KH, k.kh), set(POOL_KW, 1);
        set(POOL_STRIDE_H, 1), set(POOL_STRIDE_W, 1), set(POOL_PAD_H_T, k.pad);
        set(POOL_OUTPUT_H, k.h + k.pad - k.kh + 1), set(POOL_OUTPUT_W, 1);
        set(POOL_INPUT_ADDR, k.a.addr), set(POOL_OUTPUT_ADDR, k.r.addr);
        set(POOL_INPUT_PREC, FP32), set(POOL_OUTPUT_PREC, FP32);
        set(POOL_PAD_INS_IS_CONST, 1), set(POOL_PAD_INS_ADDR, 0x3f800000u);
        set(POOL_KERNEL_CONST_VAL, k.b.addr);
        set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, w, ENGINE_BD);
    }
    static RawCmd command_of(const LaneOp &k) {
        RawCmd cmd(k.op, k.opd_num);
        cmd.shape(k.n, k.c, k.h, k.w);
        cmd.set(BD_LANE_MASK, k.lane_mask);
        auto operand = [&](const LaneOperand &o, uint32_t addr_id, uint32_t const_id,
                           uint32_t str_id, const ar_stride_fields &f, uint32_t prec_id,
                           uint32_t sign_id) {
            cmd.set(addr_id, o.addr);
            if (const_id != 0) cmd.set(const_id, o.constant ? 1 : 0);
            cmd.set(str_id, o.ns >= 0 ? STRIDE_MODE_EXPLICIT : STRIDE_MODE_COMPACT);
            if (o.ns >= 0)
                cmd.strides(f, (uint32_t)o.ns, (uint32_t)o.cs, (uint32_t)o.hs, (uint32_t)o.ws);
            cmd.set(prec_id, (uint32_t)o.prec);
            if (sign_id != 0) cmd.set(sign_id, (uint32_t)o.sign);
        };
        operand(k.a, AR_A_ADDR, AR_A_CONST, AR_A_SHORT_STR, AR_A_STRIDES, AR_A_PREC, AR_A_SIGN);
        if (k.opd_num == 2)
            operand(k.b, AR_B_ADDR, AR_B_CONST, AR_B_SHORT_STR, AR_B_STRIDES, AR_B_PREC,
                    AR_B_SIGN);
        operand(k.r, AR_R_ADDR, 0, AR_R_SHORT_STR, AR_R_STRIDES, AR_R_PREC, 0);
        cmd.set(AR_ROUND_MODE, (uint32_t)k.round);
        cmd.set(AR_C_SIGN, (uint32_t)k.c_sign);
        return cmd;
    }
    void issue(const LaneOp &k) {
        if (k.op == kAvgPool) return issue_pool(k);
        RawCmd cmd = command_of(k);
        cmd.set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, cmd.w, ENGINE_BD);
    }
    // The case's commands, queued behind a first command that waits for the
    // GDMA engine, so that the engine finds them all queued once it runs.
    void run_queued(const LaneCase &k) {
        RawCmd gate(AR_COPY, 1);
        gate.shape(1, 64, 1, 1);
        gate.set(AR_A_ADDR, 0x3f000);
        gate.set(AR_R_ADDR, 0x3f100);
        gate.set(AR_A_PREC, INT16);
        gate.set(AR_R_PREC, INT16);
        gate.set(BD_DEP_GDMA_ID, 1);
        gate.set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, gate.w, ENGINE_BD);
        for (const LaneOp &op : k.ops) issue(op);
        set_sync_id(0, ENGINE_GDMA, 1);
        finish();
        set_sync_id(0, ENGINE_GDMA, 0);
    }
    // Fills every lane with bytes drawn from rng and returns them.
    static std::vector<uint8_t> fill_lanes(std::mt19937 &rng) {
        for (int lane = 0; lane < NPU_NUM; lane++) {
            uint8_t *m = get_local_memaddr_by_node(0, lane);
            for (uint32_t off = 0; off < LOCAL_MEM_SIZE; off++) m[off] = (uint8_t)rng();
        }
        return lanes();
    }
    // From the lanes' bytes before, go() held by the engine leaves the bytes
    // it leaves with holding off (which is on again afterwards).
    static void expect_held_as_one_by_one(const std::vector<uint8_t> &before,
                                          const std::function<void()> &go) {
        struct BatchesScope {
            ~BatchesScope() { qk::model::tensor_arithmetic_lane_batches(true); }
        } scope;
        qk::model::tensor_arithmetic_lane_batches(true);
        restore(before);
        go();
        const std::vector<uint8_t> held = lanes();
        qk::model::tensor_arithmetic_lane_batches(false);
        restore(before);
        go();
        ASSERT_TRUE(lanes() == held);
    }
    // Each case queued (run_queued), on lanes filled from seed.
    template <typename Cases>
    void expect_cases_held_as_one_by_one(const Cases &cases, uint32_t seed) {
        std::mt19937 rng(seed);
        const std::vector<uint8_t> before = fill_lanes(rng);
        for (const LaneCase &k : cases) {
            SCOPED_TRACE(k.name);
            expect_held_as_one_by_one(before, [&] { run_queued(k); });
            if (HasFatalFailure()) return;
        }
    }
    // The same, and then with the narrow chains computed command by command
    // in each lane, as on a processor without the 512-bit forms.
    template <typename Cases>
    void expect_cases_held_as_one_by_one_either_road(const Cases &cases, uint32_t seed) {
        expect_cases_held_as_one_by_one(cases, seed);
        if (HasFatalFailure()) return;
        struct ChainsScope {
            ~ChainsScope() { qk::model::tensor_arithmetic_narrow_chains(true); }
        } scope;
        qk::model::tensor_arithmetic_narrow_chains(false);
        expect_cases_held_as_one_by_one(cases, seed);
    }
};

// Each case's commands, queued and held by the engine, give the bytes they
// give run one by one over all the lanes, in every lane: chains of limb sums
// and products through 32-bit partials and their halves, signed and unsigned
// widening, copies into wider elements, several elements a lane (in place,
// apart, overlapping R or one another in ways the lanes do not take, and
// more than the lanes take),
// two channel groups, a start lane other than 0 with fewer channels, lane
// masks, commands that come again, and views at the lane's end.
TEST_F(ArLaneBatch, HeldRunsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t T = 0x8000, Q = 0x8040, M = 0x0, C = 0x9000, K = 0x10000;
    constexpr uint32_t kEnd = LOCAL_MEM_SIZE, L5 = 5u << NPU_SHIFT;
    const LaneCase cases[] = {
        {"limb chain through a 32-bit partial",
         {bin(AR_MUL, u32(T), u16(M), k16(0xffff)), bin(AR_ADD, u32(T), u32(T), u16(C)),
          one(AR_COPY, u16(M + 64), half(T, false)), one(AR_COPY, u16(C), half(T, true)),
          bin(AR_MUL, u32(T), u16(M + 64), u16(M + 128)), bin(AR_ADD, u32(T), u32(T), u16(C)),
          bin(AR_SUB, s32(Q), u16(M + 128), k16(0x8001)),
          bin(AR_AND, u16(C + 64), half(Q, true), k16(1)),
          bin(AR_ADD, u32(Q), u16(T), half(Q, true))}},
        {"signed and unsigned widening",
         {bin(AR_ADD, s32(T), s16(M), s16(M + 64)), bin(AR_SUB, u32(T + 64), u16(M), s16(M + 64)),
          bin(AR_MUL, s32(Q), s16(M), k16(0xfff3, 1)), bin(AR_MUL, u32(Q + 64), s32(M), k32(7)),
          bin(AR_ADD, u16(C), u16(M), u32(M + 64)), bin(AR_SUB, s16(C + 64), s32(T), s16(M))}},
        {"copies and nots into wider elements",
         {one(AR_COPY, u32(T), u16(M)), one(AR_NOT, u32(T + 64), s16(M + 64)),
          one(AR_COPY, u32(T + 128), u32(M + 128)), one(AR_NOT, u16(C), u16(C)),
          one(AR_COPY, u16(C + 64), k16(0x1234))}},
        {"bit operations",
         {bin(AR_AND, u16(C), u16(M), u16(M + 64)), bin(AR_OR, u16(C + 64), u16(C), k16(0x8421)),
          bin(AR_XOR, u32(T), u32(M), u32(T)), bin(AR_AND, s16(C), s16(C), s16(M))}},
        {"several elements a lane, in place and apart",
         {bin(AR_ADD, str(u32(T), 32, 0, 0, 1), str(u32(T), 32, 0, 0, 1), str(u16(M), 32, 0, 0, 1),
              2, 64, 1, 2),
          bin(AR_MUL, str(u32(K), 64, 0, 8, 1), str(u16(M), 32, 0, 4, 1), k16(3), 2, 64, 2, 1),
          one(AR_COPY, str(u16(C), 16, 0, 0, 1), half(T, false), 4),
          bin(AR_ADD, str(u32(K + 0x1000), 64, 0, 8, 1), str(u16(M), 32, 0, 4, 1), k16(3), 2, 64,
              3, 2)}},
        {"several elements a lane overlapping R otherwise",
         {bin(AR_ADD, str(u32(T), 32, 0, 0, 1), str(u32(T - 4), 32, 0, 0, 1), k16(1), 2, 64, 1, 2),
          bin(AR_ADD, str(u32(Q), 16, 0, 0, 1), half(Q, true), k16(0), 3),
          one(AR_COPY, str(u16(M + 4), 2, 0, 0, 1), str(u16(M), 2, 0, 0, 1), 4),
          bin(AR_ADD, str(u32(K), 0, 0, 0, 1), str(u32(K), 0, 0, 0, 1), k16(1), 3)}},
        {"two channel groups",
         {bin(AR_ADD, str(u32(T), 0, 64, 0, 1), str(u16(M), 0, 32, 0, 1), k16(5), 1, 128),
          bin(AR_AND, str(u16(M), 64, 32, 0, 1), str(u16(M), 64, 32, 0, 1),
              str(u16(C), 64, 0, 0, 1), 2, 128)}},
        {"a start lane other than 0, and lane masks",
         {bin(AR_ADD, u32(L5 + T), u16(L5 + M), u16(L5 + M + 64), 1, 40),
          bin(AR_MUL, u32(T), u16(M), k16(9)), one(AR_COPY, u16(L5 + C), half(L5 + T, true), 1, 59),
          {AR_SUB, 2, 1, 64, 1, 1, u32(T), u16(M), u32(Q), 0xf0f0f0f00ff00ff1ull},
          {AR_COPY, 1, 1, 20, 1, 1, u16(L5 + M), {}, u16(L5 + C), 0x5555555555555555ull}}},
        {"the same commands again, between others",
         {bin(AR_ADD, u32(T), u32(T), k16(7)), one(AR_COPY, u16(C), k16(0x1234)),
          bin(AR_ADD, u32(T), u32(T), k16(7)), bin(AR_MUL, u32(Q), u16(M), u16(C)),
          one(AR_COPY, u16(C), k16(0x1234)), bin(AR_ADD, u32(T), u32(T), k16(7)),
          {AR_ADD, 2, 1, 64, 1, 1, u32(T), k16(7), u32(T), 0xff00ff00ff00ff00ull},
          bin(AR_MUL, u32(Q), u16(M), u16(C))}},
        {"views at the lane's end",
         {bin(AR_ADD, u32(kEnd - 4), u16(kEnd - 8), u16(kEnd - 2)),
          one(AR_COPY, u16(kEnd - 2), half(kEnd - 4, true)),
          bin(AR_MUL, str(u32(kEnd - 16), 1, 0, 0, 1), str(u16(kEnd - 8), 1, 0, 0, 1),
              k16(3), 4)}},
    };
    expect_cases_held_as_one_by_one(cases, 91);
}

// Two decodes of one command give the same lane command: element function,
// lanes, counts and operands (a constant read from its own command).
void expect_same_lane_operand(const qk::model::lane_operand &x, const qk::model::lane_operand &y,
                              const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(x.sel, y.sel);
    // A constant is read from its own command.
    if (x.sel == 0) {
        EXPECT_EQ(x.off, (uintptr_t)&x.value);
        EXPECT_EQ(y.off, (uintptr_t)&y.value);
    } else {
        EXPECT_EQ(x.off, y.off);
    }
    for (int d = 0; d < 4; d++) EXPECT_EQ(x.step[d], y.step[d]) << d;
    EXPECT_EQ(x.hi_at, y.hi_at);
    EXPECT_EQ(x.hi_mask, y.hi_mask);
    EXPECT_EQ(x.flip, y.flip);
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.lo, y.lo);
    EXPECT_EQ(x.end, y.end);
}

void expect_same_lane_command(const qk::model::lane_command &x, const qk::model::lane_command &y) {
    EXPECT_EQ(x.run, y.run);
    EXPECT_EQ(x.lanes, y.lanes);
    for (int d = 0; d < 4; d++) EXPECT_EQ(x.count[d], y.count[d]) << d;
    expect_same_lane_operand(x.a, y.a, "A");
    expect_same_lane_operand(x.b, y.b, "B");
    expect_same_lane_operand(x.r, y.r, "R");
}

// Each command of the table, decoded with the one-element decode and with
// the full decode alone, gives the same lane commands (or none either way):
// every operation of one element a lane; constants of one, two and four
// bytes, signed and not; tensors of two and four bytes, signed and not,
// halves of words and explicit strides; R in place; a start lane other than
// 0 with fewer channels; the lane's end; lane masks; and the commands the
// one-element decode leaves to the full one (several elements, channels
// past the lanes, inputs from another start lane, elements off their width
// or past the lane, addresses past the lanes, stride modes the lanes do not
// take, bit operations of mixed widths, copies into narrower elements,
// bytes, other operations).
TEST_F(ArLaneBatch, OneElementDecodeGivesTheLaneCommandsOfTheFullDecode) {
    using qk::model::lane_command;
    constexpr uint32_t T = 0x8000, M = 0x40, kEnd = LOCAL_MEM_SIZE, L5 = 5u << NPU_SHIFT;
    auto stride_mode = [](LaneOp k, int mode) {
        RawCmd cmd = command_of(k);
        cmd.set(AR_R_SHORT_STR, (uint32_t)mode);
        return cmd;
    };
    struct Case {
        const char *name;
        RawCmd cmd;
    };
    const Case cases[] = {
        {"product by a constant", command_of(bin(AR_MUL, u32(T), u16(M), k16(0xffff)))},
        {"sum with a word's half", command_of(bin(AR_ADD, u32(T), u32(T), half(T + 64, true)))},
        {"signed difference", command_of(bin(AR_SUB, s32(T), s16(M), k16(0x8001, 1)))},
        {"product of tensors", command_of(bin(AR_MUL, u32(T), s16(M), s16(M + 2)))},
        {"four-byte constant", command_of(bin(AR_ADD, u32(T), u32(M), k32(0x89abcdef)))},
        {"one-byte constants", command_of(bin(AR_ADD, s32(T), s32(M), {0xf3, INT8, 1, true}))},
        {"unsigned byte constant", command_of(bin(AR_SUB, u16(T), u16(M), {0xf3, INT8, 0, true}))},
        {"constant A", command_of(bin(AR_SUB, u32(T), k16(0x8000, 1), u16(M)))},
        {"bit operations", command_of(bin(AR_AND, u16(T), half(T, true), k16(1)))},
        {"or and xor", command_of(bin(AR_XOR, s32(T), s32(M), s32(T)))},
        {"or of halves", command_of(bin(AR_OR, u16(T), half(M, false), half(M, true)))},
        {"copy of a half", command_of(one(AR_COPY, u16(M), half(T, false)))},
        {"copy into a wider element", command_of(one(AR_COPY, u32(T), s16(M)))},
        {"not in place", command_of(one(AR_NOT, u16(M), u16(M)))},
        {"copy of a constant", command_of(one(AR_COPY, u16(M), k16(0x1234)))},
        {"strides of one element", command_of(bin(AR_ADD, str(u32(T), 7, 3, 1, 9),
                                                  str(u16(M), 0, 5, 2, 1), k16(3)))},
        {"start lane 5, 59 channels",
         command_of(bin(AR_ADD, u32(L5 + T), u16(L5 + M), u16(L5 + M + 64), 1, 59))},
        {"start lane 5, 20 channels", command_of(one(AR_COPY, u16(L5 + M), u16(L5 + T), 1, 20))},
        {"lane mask", command_of({AR_SUB, 2, 1, 64, 1, 1, u32(T), u16(M), u32(T + 64),
                                  0xf0f0f0f00ff00ff1ull})},
        {"the lane's end", command_of(bin(AR_ADD, u32(kEnd - 4), u16(kEnd - 2), u16(kEnd - 8)))},
        {"several elements", command_of(bin(AR_ADD, str(u32(T), 32, 0, 0, 1),
                                            str(u32(T), 32, 0, 0, 1), k16(1), 2))},
        {"several along w", command_of(bin(AR_ADD, str(u32(T), 0, 0, 0, 4),
                                           str(u16(M), 0, 0, 0, 2), k16(1), 1, 64, 1, 3))},
        {"channels past the lanes", command_of(bin(AR_ADD, u32(L5 + T), u16(L5 + M), k16(1), 1, 60))},
        {"two channel groups", command_of(bin(AR_ADD, str(u32(T), 0, 64, 0, 1),
                                              str(u16(M), 0, 32, 0, 1), k16(5), 1, 128))},
        {"A from another start lane", command_of(bin(AR_ADD, u32(T), u16(L5 + M), k16(1), 1, 40))},
        {"B from another start lane", command_of(bin(AR_ADD, u32(T), u16(M), u16(L5 + M), 1, 40))},
        {"R off its width", command_of(bin(AR_ADD, u32(T + 2), u16(M), k16(1)))},
        {"A off its width", command_of(bin(AR_ADD, u32(T), u16(M + 1), k16(1)))},
        {"R past the lane", command_of(bin(AR_ADD, u32(kEnd - 2), u16(M), k16(1)))},
        {"address past the lanes", command_of(bin(AR_ADD, u32(64u << NPU_SHIFT), u16(M), k16(1)))},
        {"stride mode of R the lanes do not take",
         stride_mode(bin(AR_ADD, u32(T), u16(M), k16(1)), STRIDE_MODE_CHANNEL)},
        {"and of mixed widths", command_of(bin(AR_AND, u32(T), u16(M), u32(M + 64)))},
        {"copy into a narrower element", command_of(one(AR_COPY, u16(T), u32(M)))},
        {"bytes", command_of(bin(AR_ADD, u8(T), u8(M), k16(1)))},
        {"byte tensor B", command_of(bin(AR_ADD, u32(T), u16(M), u8(M + 64)))},
        {"a maximum", command_of(bin(AR_MAX, u32(T), u32(M), k32(1)))},
    };
    struct DecodeScope {
        ~DecodeScope() { qk::model::tensor_arithmetic_one_element_decode(true); }
    } scope;
    auto decode = [](const RawCmd &cmd, bool one_element, lane_command *out,
                     qk::model::lane_block *walks) {
        qk::model::tensor_arithmetic_one_element_decode(one_element);
        return qk::model::tensor_arithmetic_lane_commands(cmd.w, out, walks, 2);
    };
    int taken = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        lane_command fast[2] = {}, full[2] = {};
        qk::model::lane_block fast_walks[2] = {}, full_walks[2] = {};
        const uint32_t n = decode(k.cmd, true, fast, fast_walks);
        ASSERT_EQ(n, decode(k.cmd, false, full, full_walks));
        taken += n != 0;
        for (uint32_t i = 0; i < n; i++) {
            expect_same_lane_command(fast[i], full[i]);
            EXPECT_EQ(fast[i].blocks, full[i].blocks);
        }
    }
    // Most of the table is taken, by one decode or the other.
    EXPECT_GE(taken, 20);
}

// Long runs of commands of one element a lane, drawn from every form the
// held run computes from its short forms (each operation; constants of two
// and four bytes, signed and not; tensors of two and four bytes, signed and
// not, compact or strided, at a line's start, inside it and at the lane's
// end; results of two and four bytes, in place or apart; lane masks; a start
// lane other than 0), with now and then a command of more elements between
// them, give the bytes of the commands run one by one. The runs are queued
// whole behind a waiting command, up to the queue's room, and also streamed
// as the engine takes them.
TEST_F(ArLaneBatch, LongRunsOfOneElementCommandsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t kEnd = LOCAL_MEM_SIZE, L5 = 5u << NPU_SHIFT;
    // Element addresses: line starts, inside lines, far apart, the lane's end.
    const uint32_t at[] = {0x0,    0x40,   0x44,   0x7c,   0x80,   0x1000,
                           0x1042, 0x2000, 0x8000, 0x8040, kEnd - 4, kEnd - 64};
    std::mt19937 rng(2027);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    // A tensor operand of the precision and sign given, two- or four-byte
    // aligned, now and then with explicit strides (of no effect on one
    // element) or as the half of a word.
    auto tensor = [&](int prec, int sign, uint32_t base) {
        const uint32_t bytes = prec == INT32 ? 4 : 2;
        uint32_t addr = at[pick(sizeof(at) / sizeof(at[0]))] & ~(bytes - 1);
        if (bytes == 2 && pick(4) == 0) addr += 2;
        LaneOperand o{base + addr, prec, sign};
        if (pick(3) == 0) o = str(o, (int)pick(64), (int)pick(64), (int)pick(8), (int)pick(8));
        return o;
    };
    auto constant = [&](int prec, int sign) {
        const uint32_t v = (uint32_t)rng();
        return LaneOperand{prec == INT16 ? v & 0xffffu : v, prec, sign, true};
    };
    auto prec = [&] { return pick(2) ? INT32 : INT16; };
    auto make = [&](bool start_lane_5) {
        const uint32_t base = start_lane_5 ? L5 : 0;
        const int c = start_lane_5 ? 59 : 64;
        static const int ops[] = {AR_ADD, AR_SUB, AR_MUL, AR_AND, AR_OR, AR_XOR, AR_NOT, AR_COPY};
        const int op = ops[pick(8)];
        LaneOp k{op, 2, 1, c, 1, 1, {}, {}, {}};
        if (op == AR_NOT || op == AR_COPY) {
            // One operand, into an element at least as wide.
            k.opd_num = 1;
            const int pa = prec(), pr = pa == INT32 ? INT32 : prec();
            k.a = pick(6) == 0 ? constant(pa, (int)pick(2)) : tensor(pa, (int)pick(2), base);
            k.r = tensor(pr, 0, base);
        } else if (op == AR_AND || op == AR_OR || op == AR_XOR) {
            // The bit operations: one precision throughout.
            const int p = prec();
            k.a = tensor(p, (int)pick(2), base);
            k.b = pick(3) == 0 ? constant(p, (int)pick(2)) : tensor(p, (int)pick(2), base);
            k.r = tensor(p, 0, base);
        } else {
            k.a = pick(8) == 0 ? constant(prec(), (int)pick(2)) : tensor(prec(), (int)pick(2), base);
            k.b = pick(3) == 0 ? constant(prec(), (int)pick(2)) : tensor(prec(), (int)pick(2), base);
            k.r = tensor(prec(), (int)pick(2), base);
        }
        // In place now and then: R is A's very element.
        if (!k.a.constant && k.a.prec == k.r.prec && pick(4) == 0) k.r = k.a;
        if (pick(10) == 0) k.lane_mask = ((uint64_t)rng() << 32) | rng();
        // Now and then a command the lanes do not take: channels from lane 5
        // on into a second group, or an input from another start lane.
        // (Elements well inside the lane: the second group lies a channel
        // step further on.)
        auto inside = [](LaneOperand &o) { o.addr &= ~(uint32_t)(LOCAL_MEM_SIZE / 2); };
        if (start_lane_5 && pick(6) == 0) {
            k.c = 64;
            for (LaneOperand *o : {&k.a, &k.b, &k.r})
                if (!o->constant) inside(*o);
        }
        if (!k.a.constant && pick(40) == 0) {
            inside(k.a);
            k.a.addr ^= L5;
        }
        return k;
    };
    auto run = [&](uint32_t count) {
        std::vector<LaneOp> ops;
        for (uint32_t i = 0; i < count; i++) {
            if (pick(25) == 0) {
                // A command of more elements a lane between them.
                ops.push_back(bin(AR_ADD, str(u32(0x9000), 32, 0, 0, 1), str(u32(0x9000), 32, 0, 0, 1),
                                  str(u16(0x40), 32, 0, 0, 1), 2, 64, 1, 2));
                continue;
            }
            ops.push_back(make(pick(8) == 0));
        }
        return ops;
    };
    const std::vector<uint8_t> before = fill_lanes(rng);
    // Queued whole (up to the queue's room), then streamed.
    const struct {
        const char *name;
        uint32_t count;
        bool queued;
    } cases[] = {{"a queued run of 40", 40, true},
                 {"a queued run of 240", 240, true},
                 {"a stream of 1500", 1500, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const LaneCase list{k.name, run(k.count)};
        auto go = [&] {
            if (k.queued) return run_queued(list);
            for (const LaneOp &op : list.ops) issue(op);
            finish();
        };
        expect_held_as_one_by_one(before, go);
        if (HasFatalFailure()) return;
    }
}


// A shift of A by a constant amount (a signed byte), rounded by mode.
LaneOp shift(int op, LaneOperand r, LaneOperand a, int amount, int mode, int n, int c, int h,
             int w) {
    LaneOp k = bin(op, r, a, {(uint32_t)amount & 0xffu, INT8, 1, true}, n, c, h, w);
    k.round = mode;
    return k;
}
// A conversion of A into R's precision, signed by sign.
LaneOp convert(LaneOperand r, LaneOperand a, int sign, int n, int c, int h, int w) {
    LaneOp k = one(AR_DATA_CONVERT, r, a, n, c, h, w);
    k.c_sign = sign;
    return k;
}
LaneOp masked(LaneOp k, uint64_t mask) {
    k.lane_mask = mask;
    return k;
}

// Chains of commands over larger tensors (many elements a lane), queued and
// held by the engine, give the bytes they give run one by one over all the
// lanes, in every lane: the bit count's rounds of and, add and shift over
// channel groups of eight words in 64-byte blocks, shifts of every rounding
// mode and of amounts past the word, magnitudes, conversions that widen,
// narrow and saturate, two- and four-byte rows walked straight or by
// widened blocks (strided rows, inputs of other widths), views shared and
// apart, chains broken by a view overlapping R otherwise or by a command of
// another geometry, lane masks, rows longer than a block and blocks that
// end inside a run of rows.
TEST_F(ArLaneBatch, HeldChainsOfLargerTensorsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t X = 0x0, Y = 0x4000, Z = 0x8000, P = 0xc000, Q = 0x10000, S = 0x20000;
    constexpr uint32_t L3 = 3u << NPU_SHIFT;
    // Eight words in each 64-byte block, six channel groups a lane.
    const auto blk = [](LaneOperand o) { return str(o, 0, 16, 8, 1); };
    std::vector<LaneCase> cases;
    {
        LaneCase k{"bit count rounds over channel groups", {}};
        k.ops.push_back(bin(AR_XOR, blk(u32(X)), str(u32(Y), 0, 0, 0, 1), blk(u32(Z)), 1, 384, 1, 8));
        k.ops.push_back(one(AR_COPY, blk(u32(P)), k32(0), 1, 384, 1, 8));
        for (int round = 0; round < 4; round++) {
            k.ops.push_back(bin(AR_AND, blk(u32(Q)), blk(u32(X)), k32(1), 1, 384, 1, 8));
            k.ops.push_back(bin(AR_ADD, blk(u32(P)), blk(u32(P)), blk(u32(Q)), 1, 384, 1, 8));
            k.ops.push_back(shift(AR_ARITH_SHIFT, blk(u32(X)), blk(u32(X)), -1, 2, 1, 384, 1, 8));
        }
        cases.push_back(k);
    }
    for (int mode = 0; mode < 8; mode++) {
        LaneCase k{"shifts in one rounding mode", {}};
        for (int amount : {-1, -3, -17, -31, -32, -40, 5, 32, 33}) {
            k.ops.push_back(shift(AR_ARITH_SHIFT, s32(P), s32(X), amount, mode, 1, 64, 3, 20));
            k.ops.push_back(shift(AR_ARITH_SHIFT, u32(Q), u32(X), amount, mode, 1, 64, 3, 20));
            k.ops.push_back(shift(AR_ARITH_SHIFT, s16(Y), s16(Y), amount, mode, 2, 64, 1, 33));
            k.ops.push_back(shift(AR_LOGIC_SHIFT, s16(Z), s16(X), amount, mode, 2, 64, 1, 33));
            k.ops.push_back(shift(AR_LOGIC_SHIFT, s32(S), s32(S), amount, mode, 1, 64, 1, 40));
            // Into a wider or narrower R, by widened blocks.
            k.ops.push_back(shift(AR_ARITH_SHIFT, s32(S + 0x1000), s16(X), amount, mode, 1, 64, 1, 24));
            k.ops.push_back(shift(AR_ARITH_SHIFT, s8(S + 0x2000), s32(X), amount, mode, 1, 64, 1, 24));
        }
        cases.push_back(k);
    }
    cases.push_back(
        {"magnitudes and conversions",
         {one(AR_ABS, s16(P), s16(X), 1, 64, 4, 50), one(AR_ABS, s32(Q), s32(X), 1, 64, 2, 50),
          one(AR_ABS, u16(Y), u16(Y), 1, 64, 2, 50), one(AR_ABS, s32(S), s16(Z), 1, 64, 2, 50),
          one(AR_ABS, s16(Z), s16(Z), 1, 64, 2, 50),
          convert(s16(P), u8(X), 1, 1, 64, 8, 64), convert(s16(P + 0x800), s8(X), 0, 1, 64, 8, 64),
          convert(u8(Q), s16(Y), 0, 1, 64, 8, 64), convert(s8(Q + 0x400), s16(Y), 1, 1, 64, 8, 64),
          convert(s16(Z), s32(X), 1, 1, 64, 4, 64), convert(u16(Z + 0x400), s32(X), 0, 1, 64, 4, 64),
          convert(s32(S), u32(X), 1, 1, 64, 4, 64), convert(u32(S + 0x400), s32(Y), 0, 1, 64, 4, 64),
          convert(s32(S + 0x800), u16(Y), 0, 1, 64, 4, 64),
          convert(u8(S + 0xc00), u32(X), 0, 1, 64, 4, 64),
          convert(s8(S + 0x1000), u16(Y), 1, 1, 64, 4, 64),
          convert(s8(S + 0x1400), u8(X), 1, 1, 64, 4, 64)}});
    cases.push_back(
        {"the absolute difference of two slices of 8-bit planes",
         {convert(s16(Y), str(u8(X), 0, 600, 0, 1), 1, 1, 192, 1, 600),
          convert(s16(Z), str(u8(X + 0x1000), 0, 600, 0, 1), 1, 1, 192, 1, 600),
          bin(AR_SUB, s16(P), s16(Y), s16(Z), 1, 192, 1, 600), one(AR_ABS, s16(Q), s16(P), 1, 192, 1, 600),
          convert(u8(S), s16(Q), 0, 1, 192, 1, 600)}});
    cases.push_back(
        {"every wrapping operation, two and four bytes, tensors and constants",
         {bin(AR_ADD, u16(P), u16(X), u16(Y), 3, 64, 2, 9), bin(AR_SUB, s32(Q), s32(X), k32(77), 3, 64, 2, 9),
          bin(AR_MUL, u32(S), u32(Y), u32(X), 1, 64, 5, 7), bin(AR_AND, u16(Z), u16(Z), u16(X), 1, 64, 5, 7),
          bin(AR_OR, u32(P), u32(P), k32(0x80000001u), 1, 64, 5, 7),
          bin(AR_XOR, s16(Y), s16(Y), k16(0x5a5a), 1, 64, 5, 7), one(AR_NOT, u32(S), u32(S), 1, 64, 5, 7),
          one(AR_NOT, u32(S + 0x1000), u16(X), 1, 64, 5, 7), one(AR_COPY, u16(Q), u16(P), 1, 64, 5, 7),
          bin(AR_ADD, u32(Q + 0x1000), s16(X), s32(Y), 1, 64, 5, 7),
          bin(AR_MUL, s8(Q + 0x2000), s8(X), s8(Y), 1, 64, 5, 7)}});
    cases.push_back(
        {"strided rows, interleaved halves and rows longer than a block",
         {bin(AR_ADD, str(u32(P), 0, 0, 3000, 2), str(u32(X), 0, 0, 1500, 1), k32(3), 1, 64, 2, 1300),
          one(AR_COPY, str(u16(Q), 0, 0, 1024, 2), str(u16(Q + 2), 0, 0, 1024, 2), 1, 64, 3, 512),
          bin(AR_SUB, u32(S), u32(S), u32(X), 1, 64, 1, 1025),
          shift(AR_ARITH_SHIFT, s16(Y), s16(Y), -2, 1, 1, 64, 100, 7),
          bin(AR_XOR, str(u32(Z), 0, 0, 8, 1), str(u32(Z), 0, 0, 8, 1), str(u32(X), 0, 0, 8, 1), 1,
              64, 200, 7),
          convert(str(s32(S), 0, 0, 8, 1), str(s16(X), 0, 0, 8, 1), 1, 1, 64, 150, 7),
          shift(AR_ARITH_SHIFT, str(s32(S + 0x2000), 0, 0, 8, 1), str(s16(X), 0, 0, 8, 1), -3, 0, 1,
                64, 150, 7)}});
    cases.push_back(
        {"chains broken by views overlapping R otherwise and by other geometries",
         {bin(AR_ADD, u32(P), u32(P), k32(1), 1, 64, 4, 16),
          bin(AR_ADD, u32(P + 4), u32(P), k32(1), 1, 64, 4, 16),
          bin(AR_ADD, u32(Q + 4), u32(Q), k32(1), 1, 64, 1, 1000),
          one(AR_COPY, u16(S), u16(S + 6), 1, 64, 1, 1200),
          bin(AR_ADD, u32(P), u32(P), u32(P + 8), 1, 64, 4, 16),
          bin(AR_MUL, str(u32(P), 0, 0, 0, 2), str(u32(P + 4), 0, 0, 0, 2), k32(3), 1, 64, 1, 30),
          one(AR_COPY, u16(Q), u16(Q + 2), 1, 64, 1, 100),
          bin(AR_ADD, u32(P), u32(P), k32(5), 1, 64, 8, 8),
          bin(AR_ADD, u16(Q), u16(Q), k16(5), 1, 64, 1, 64),
          bin(AR_ADD, u16(Q), u16(Q), k16(5), 1, 64, 2, 3)}});
    cases.push_back(
        {"eleven strided elements a lane, as the column hash lays out its limbs",
         {bin(AR_MUL, u32(P), str(u16(X), 512, 0, 0, 2), k16(0x9e37), 11),
          bin(AR_ADD, u32(P), str(u16(Y), 32, 0, 0, 2), u32(P), 11),
          one(AR_COPY, str(u16(Q), 512, 0, 0, 1), str(u16(P + 2), 2, 0, 0, 1), 11),
          bin(AR_ADD, u32(S), str(u16(Q), 512, 0, 0, 1), k32(0xffff0001u), 11),
          bin(AR_ADD, s16(Z), s16(Z), s8(X), 11), bin(AR_MUL, s8(Z + 0x100), s8(Y), k16(3), 11),
          bin(AR_SUB, u32(S + 0x100), u32(S), u32(P), 8, 64, 1, 4)}});
    cases.push_back(
        {"lane masks and a start lane other than 0",
         {masked(bin(AR_ADD, u32(P), u32(X), u32(Y), 1, 64, 4, 16), 0xf0f0f0f00ff00ff1ull),
          shift(AR_ARITH_SHIFT, s32(P), s32(P), -3, 0, 1, 64, 4, 16),
          masked(one(AR_ABS, s16(Q), s16(X), 1, 64, 4, 16), 0x5555555555555555ull),
          bin(AR_SUB, u32(L3 + S), u32(L3 + X), u32(L3 + Y), 2, 40, 3, 10),
          masked(convert(u8(L3 + Z), s32(L3 + S), 0, 2, 40, 3, 10), 0x00ffff00ff00ff00ull),
          bin(AR_ADD, u32(P), u32(P), u32(Y), 1, 64, 4, 16)}});
    expect_cases_held_as_one_by_one(cases, 37);
}

// Chains of commands that walk the same elements of four-byte tensors, held
// by the engine and computed by blocks of words (each tensor gathered and
// stored once a block), give the bytes of the commands run one by one over
// all the lanes: the distance kernel's bit count over one word a channel
// group, over eight words a group with the last block ending inside the
// rows, and over rows merged past a block; one word a channel group written
// into one to seven tensors (stored side by side); rows longer than a block; every
// wrapping operation with tensors in place, shared as A and B, and
// constants that change from command to command; shifts of every rounding
// mode, magnitudes and conversions; tensors read before written, written
// before read, and read again after; lane masks and a start lane other than
// 0; a last channel group short of the lanes (two lane commands, or the
// command's own walk where the hold has room for one); chains broken by a
// view overlapping another, by a command of another geometry, of two-byte
// tensors or of other lanes, and by more tensors than a chain takes.
TEST_F(ArLaneBatch, ChainsOverOneGeometryGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t T0 = 0x0, T1 = 0x8000, T2 = 0x10000, T3 = 0x18000, T4 = 0x20000,
                       T5 = 0x28000, T6 = 0x30000;
    constexpr uint32_t L3 = 3u << NPU_SHIFT;
    // Words of a channel group one after another, groups cs words apart.
    const auto grp = [](LaneOperand o, int cs) { return str(o, 0, cs, 0, 1); };
    // The distance kernel's bit count over c channels of w words, groups cs
    // words apart: the query (broadcast to every channel) xor the database
    // into x, the count cleared, then rounds of the low bit of x added into
    // the count and x shifted right.
    auto bit_count = [&](int c, int w, int cs, int rounds) {
        std::vector<LaneOp> ops;
        const auto t = [&](uint32_t at) { return grp(u32(at), cs); };
        ops.push_back(bin(AR_XOR, t(T0), str(u32(T6), 0, 0, 0, 1), t(T1), 1, c, 1, w));
        ops.push_back(one(AR_COPY, t(T2), k32(0), 1, c, 1, w));
        for (int i = 0; i < rounds; i++) {
            ops.push_back(bin(AR_AND, t(T3), t(T0), k32(1), 1, c, 1, w));
            ops.push_back(bin(AR_ADD, t(T2), t(T2), t(T3), 1, c, 1, w));
            ops.push_back(shift(AR_ARITH_SHIFT, t(T0), t(T0), -1, 2, 1, c, 1, w));
        }
        // The count read by a command of another geometry, which ends the chain.
        ops.push_back(bin(AR_ADD, u32(T4), u32(T2), k32(3), 1, 64, 1, 48));
        return ops;
    };
    std::vector<LaneCase> cases;
    cases.push_back({"the bit count, one word a channel group", bit_count(64 * 320, 1, 16, 32)});
    cases.push_back({"the bit count, eight words a group, the last block inside the rows",
                     bit_count(64 * 100, 8, 16, 8)});
    cases.push_back({"the bit count, rows merged past a block", bit_count(64 * 40, 32, 32, 6)});
    cases.push_back({"the bit count, a last channel group short of the lanes",
                     bit_count(64 * 100 + 37, 1, 16, 10)});
    cases.push_back({"the bit count, eight words a group, a last group of one channel",
                     bit_count(64 * 40 + 1, 8, 16, 6)});
    // One word a channel group written into n tensors (each from the one
    // before it and a tensor only read), the last of them read by a command
    // of another geometry: the rows of one element of every tensor written
    // are stored side by side, four tensors at a time.
    const auto written = [&](int n, int c, int cs) {
        const uint32_t at[8] = {T0, T1, T2, T3, T4, T5, T6, 0x38000};
        const auto t = [&](int i) { return grp(u32(at[i]), cs); };
        std::vector<LaneOp> ops;
        ops.push_back(bin(AR_ADD, t(1), t(0), k32(0x9e3779b9), 1, c, 1, 1));
        for (int i = 2; i <= n; i++)
            ops.push_back(bin(i % 2 ? AR_MUL : AR_XOR, t(i), t(i - 1), t(0), 1, c, 1, 1));
        ops.push_back(bin(AR_SUB, t(1), t(1), t(n), 1, c, 1, 1));
        ops.push_back(bin(AR_ADD, u32(0x3c000), u32(at[n]), k32(3), 1, 64, 1, 48));
        return ops;
    };
    cases.push_back({"one word a group written into one tensor", written(1, 64 * 100, 16)});
    cases.push_back({"one word a group written into two tensors, a short last group",
                     written(2, 64 * 100 + 37, 16)});
    cases.push_back({"one word a group written into three tensors, groups a line apart",
                     written(3, 64 * 300, 16)});
    cases.push_back({"one word a group written into four tensors, groups two words apart",
                     written(4, 64 * 600, 2)});
    cases.push_back({"one word a group written into five tensors", written(5, 64 * 100, 8)});
    cases.push_back({"one word a group written into seven tensors, a block and a part",
                     written(7, 64 * 520 + 5, 4)});
    {
        // The hold nearly full when a command of a short last group comes:
        // the engine then has room for one lane command, not its two.
        LaneCase k{"a short last channel group with room for one lane command", {}};
        // (127 commands of two lane commands each, and one of one.)
        for (uint32_t i = 0; i < 127; i++)
            k.ops.push_back(bin(AR_ADD, grp(u32(T5), 16), grp(u32(T5), 16), k32(i), 1,
                                64 * 20 + 9, 1, 1));
        k.ops.push_back(bin(AR_ADD, u32(T4), u32(T4), k32(1), 1, 64, 1, 40));
        for (uint32_t i = 0; i < 3; i++)
            k.ops.push_back(bin(AR_MUL, grp(u32(T0), 16), grp(u32(T0), 16), grp(u32(T1), 16), 1,
                                64 * 20 + 9, 1, 1));
        cases.push_back(k);
    }
    cases.push_back(
        {"rows longer than a block: every wrapping operation, in place, shared, constants",
         {bin(AR_ADD, u32(T1), u32(T0), k32(5), 1, 64, 1, 1300),
          bin(AR_MUL, u32(T1), u32(T1), u32(T1), 1, 64, 1, 1300),
          bin(AR_SUB, u32(T2), u32(T1), u32(T0), 1, 64, 1, 1300),
          bin(AR_OR, u32(T2), u32(T2), k32(0x100), 1, 64, 1, 1300),
          bin(AR_AND, u32(T3), u32(T2), k32(0xff00ff), 1, 64, 1, 1300),
          bin(AR_AND, u32(T4), u32(T2), k32(0xff00ff00), 1, 64, 1, 1300),
          one(AR_NOT, u32(T0), u32(T3), 1, 64, 1, 1300),
          one(AR_COPY, u32(T5), u32(T0), 1, 64, 1, 1300),
          bin(AR_XOR, u32(T5), u32(T5), u32(T2), 1, 64, 1, 1300),
          bin(AR_ADD, s32(T3), s32(T3), s32(T4), 1, 64, 1, 1300),
          one(AR_COPY, u32(T4), k32(0x12345678), 1, 64, 1, 1300)}});
    {
        LaneCase k{"shifts of every rounding mode, magnitudes and conversions", {}};
        for (int mode = 0; mode < 8; mode++)
            for (int amount : {-1, -3, -31, -32, -40, 5, 33}) {
                k.ops.push_back(shift(AR_ARITH_SHIFT, s32(T1), s32(T0), amount, mode, 2, 64, 7, 9));
                k.ops.push_back(shift(AR_ARITH_SHIFT, u32(T2), u32(T1), amount, mode, 2, 64, 7, 9));
                k.ops.push_back(shift(AR_LOGIC_SHIFT, s32(T3), s32(T3), amount, mode, 2, 64, 7, 9));
            }
        k.ops.push_back(one(AR_ABS, s32(T4), s32(T0), 2, 64, 7, 9));
        k.ops.push_back(one(AR_ABS, s32(T3), s32(T3), 2, 64, 7, 9));
        k.ops.push_back(convert(s32(T5), u32(T0), 1, 2, 64, 7, 9));
        k.ops.push_back(convert(u32(T2), s32(T2), 0, 2, 64, 7, 9));
        k.ops.push_back(bin(AR_SUB, u32(T5), u32(T5), u32(T2), 2, 64, 7, 9));
        cases.push_back(k);
    }
    cases.push_back(
        {"tensors read, written and read again; lane masks; a start lane other than 0",
         {masked(bin(AR_ADD, u32(T0), u32(T0), u32(T0), 1, 64, 4, 16), 0xf0f0f0f00ff00ff1ull),
          masked(bin(AR_MUL, u32(T1), u32(T0), u32(T1), 1, 64, 4, 16), 0xf0f0f0f00ff00ff1ull),
          masked(bin(AR_SUB, u32(T0), u32(T1), u32(T0), 1, 64, 4, 16), 0xf0f0f0f00ff00ff1ull),
          masked(bin(AR_ADD, u32(T2), u32(T0), k32(9), 1, 64, 4, 16), 0x5555555555555555ull),
          masked(bin(AR_ADD, u32(T2), u32(T2), u32(T1), 1, 64, 4, 16), 0x5555555555555555ull),
          bin(AR_XOR, u32(L3 + T3), u32(L3 + T0), u32(L3 + T1), 1, 61, 4, 16),
          bin(AR_ADD, u32(L3 + T3), u32(L3 + T3), u32(L3 + T3), 1, 61, 4, 16),
          masked(bin(AR_SUB, u32(L3 + T4), u32(L3 + T3), k32(1), 1, 61, 4, 16),
                 0x0ff0ff0ff0ff0ff0ull)}});
    cases.push_back(
        {"chains broken by a view overlapping another",
         {bin(AR_ADD, grp(u32(T0), 16), grp(u32(T1), 16), k32(1), 1, 64 * 100, 1, 1),
          bin(AR_ADD, grp(u32(T0 + 64), 16), grp(u32(T2), 16), k32(7), 1, 64 * 100, 1, 1),
          bin(AR_ADD, grp(u32(T3), 16), grp(u32(T0), 16), k32(0), 1, 64 * 100, 1, 1),
          bin(AR_MUL, grp(u32(T3), 16), grp(u32(T3), 16), grp(u32(T0 + 64), 16), 1, 64 * 100, 1, 1),
          bin(AR_ADD, grp(u32(T0 + 4), 16), grp(u32(T3), 16), k32(1), 1, 64 * 100, 1, 1),
          bin(AR_ADD, grp(u32(T4), 16), grp(u32(T0 + 4), 16), grp(u32(T0), 16), 1, 64 * 100, 1, 1),
          bin(AR_SUB, grp(u32(T4), 16), grp(u32(T4), 16), grp(u32(T0 + 64), 16), 1, 64 * 100, 1,
              1)}});
    cases.push_back(
        {"chains broken by other geometries, two-byte tensors and other lanes",
         {bin(AR_ADD, u32(T1), u32(T0), k32(1), 1, 64, 8, 8),
          bin(AR_ADD, u32(T1), u32(T1), k32(2), 1, 64, 8, 8),
          bin(AR_ADD, u32(T1), u32(T1), k32(3), 1, 64, 5, 8),
          bin(AR_ADD, u32(T1), u32(T1), k32(4), 1, 64, 8, 8),
          bin(AR_ADD, u16(T1), u16(T1), k16(5), 2, 64, 8, 8),
          bin(AR_ADD, u32(T1), u32(T1), k32(6), 1, 64, 8, 8),
          masked(bin(AR_ADD, u32(T1), u32(T1), k32(7), 1, 64, 8, 8), 0x00ff00ff00ff00ffull),
          bin(AR_ADD, u32(T1), u32(T1), k32(8), 1, 64, 8, 8),
          bin(AR_ADD, u32(T2), u32(T1), k32(9), 1, 64, 8, 8)}});
    {
        // Ten tensors in a row of commands, each into the next.
        LaneCase k{"more tensors than a chain takes", {}};
        for (uint32_t i = 0; i < 10; i++)
            k.ops.push_back(bin(AR_ADD, u32(0x1000 * (i + 1)), u32(0x1000 * i), k32(i), 1, 64, 1, 64));
        for (uint32_t i = 0; i < 10; i++)
            k.ops.push_back(bin(AR_MUL, u32(0x1000 * i), u32(0x1000 * (i + 1)), u32(0x1000 * i), 1,
                                64, 1, 64));
        cases.push_back(k);
    }
    expect_cases_held_as_one_by_one(cases, 41);
}

// The magnitude of a difference of two images (two conversions of one-byte
// tensors into two bytes, their difference or sum, its magnitude or copy,
// and its conversion), queued and held by the engine, gives the bytes of
// the commands run one by one over all the lanes, in every lane: the
// image kernel's commands over a last channel group short of the lanes
// with a last piece of a row under 32 elements, signed bytes with Y - X
// into signed bytes over rows apart, sums into unsigned and signed two-byte
// values whose conversions clamp, unsigned two-byte differences past 2^15
// clamped into signed ones, differences copied and clamped into
// unsigned bytes, rows of one element, lane masks and a start lane other
// than 0, and runs the engine computes command by command (a difference in
// place, a source read twice, a four-byte result); and all of them again
// with the chain off.
TEST_F(ArLaneBatch, DifferenceMagnitudesGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t S0 = 0x0, S1 = 0x8000, X = 0x10000, Y = 0x18000, D = 0x20000, M = 0x28000,
                       O = 0x30000;
    constexpr uint32_t L3 = 3u << NPU_SHIFT;
    // The five commands over n x c x h x w; strides (in elements) where
    // given, else compact.
    struct Shape {
        int n, c, h, w;
        int cs = -1, hs = 0;
    };
    const auto at = [](LaneOperand o, const Shape &s) {
        return s.cs < 0 ? o : str(o, 0, s.cs, s.hs, 1);
    };
    const auto magnitude = [&](const Shape &s, LaneOperand s0, LaneOperand s1, LaneOperand x,
                               LaneOperand y, int xy_sign, int op, bool x_first,
                               LaneOperand d, int mag, LaneOperand m, LaneOperand o,
                               int o_sign, uint32_t base = 0) {
        const auto t = [&](LaneOperand v) {
            v.addr += base;
            return at(v, s);
        };
        std::vector<LaneOp> ops;
        ops.push_back(convert(t(x), t(s0), xy_sign, s.n, s.c, s.h, s.w));
        ops.push_back(convert(t(y), t(s1), xy_sign, s.n, s.c, s.h, s.w));
        ops.push_back(x_first ? bin(op, t(d), t(x), t(y), s.n, s.c, s.h, s.w)
                              : bin(op, t(d), t(y), t(x), s.n, s.c, s.h, s.w));
        ops.push_back(one(mag, t(m), t(d), s.n, s.c, s.h, s.w));
        ops.push_back(convert(t(o), t(m), o_sign, s.n, s.c, s.h, s.w));
        return ops;
    };
    std::vector<LaneCase> cases;
    cases.push_back({"the image kernel's commands, a short last group, a last piece of four",
                     magnitude({1, 64 * 3 + 17, 1, 100}, u8(S0), u8(S1), s16(X), s16(Y), 1,
                               AR_SUB, true, s16(D), AR_ABS, s16(M), u8(O), 0)});
    cases.push_back({"signed bytes, Y - X, into signed bytes, rows apart",
                     magnitude({1, 64, 3, 70, 3 * 96, 96}, s8(S0), s8(S1), s16(X), s16(Y), 1,
                               AR_SUB, false, s16(D), AR_ABS, s16(M), s8(O), 1)});
    cases.push_back({"sums into unsigned two bytes, copied, clamped into signed two bytes",
                     magnitude({2, 64, 1, 40}, s8(S0), u8(S1), u16(X), u16(Y), 0, AR_ADD, true,
                               u16(D), AR_ABS, u16(M), s16(O), 1)});
    cases.push_back({"unsigned two-byte differences past 2^15, clamped into signed two bytes",
                     magnitude({1, 64, 2, 50}, u8(S0), u8(S1), u16(X), u16(Y), 0, AR_SUB, true,
                               u16(D), AR_ABS, u16(M), s16(O), 1)});
    cases.push_back({"differences copied and clamped into unsigned bytes",
                     magnitude({1, 128, 2, 33}, u8(S0), s8(S1), s16(X), s16(Y), 1, AR_SUB, true,
                               s16(D), AR_COPY, s16(M), u8(O), 0)});
    cases.push_back({"rows of one element",
                     magnitude({1, 64 * 20, 1, 1, 2, 1}, u8(S0), u8(S1), s16(X), s16(Y), 1,
                               AR_SUB, true, s16(D), AR_ABS, s16(M), u8(O), 0)});
    {
        LaneCase k{"lane masks, and a start lane other than 0", {}};
        for (LaneOp op : magnitude({1, 64, 1, 200}, u8(S0), u8(S1), s16(X), s16(Y), 1, AR_SUB,
                                   true, s16(D), AR_ABS, s16(M), u8(O), 0))
            k.ops.push_back(masked(op, 0xf0f0f0f00ff00ff1ull));
        for (const LaneOp &op : magnitude({1, 61, 1, 90}, s8(S0), u8(S1), s16(X), s16(Y), 1,
                                          AR_SUB, true, s16(D), AR_ABS, s16(M), u8(O), 0, L3))
            k.ops.push_back(op);
        cases.push_back(k);
    }
    {
        LaneCase k{"a difference in place, a source read twice, a four-byte result", {}};
        const Shape s{1, 64, 1, 96};
        for (const LaneOp &op : magnitude(s, u8(S0), u8(S1), s16(X), s16(Y), 1, AR_SUB, true,
                                          s16(X), AR_ABS, s16(M), u8(O), 0))
            k.ops.push_back(op);
        for (const LaneOp &op : magnitude(s, u8(S0), u8(S0), s16(X), s16(Y), 1, AR_SUB, true,
                                          s16(D), AR_ABS, s16(M), u8(O), 0))
            k.ops.push_back(op);
        for (const LaneOp &op : magnitude(s, u8(S0), u8(S1), s16(X), s16(Y), 1, AR_SUB, true,
                                          s16(D), AR_ABS, s16(M), s32(O), 1))
            k.ops.push_back(op);
        cases.push_back(k);
    }
    expect_cases_held_as_one_by_one_either_road(cases, 53);
}

// A command walked by block decoded right after another gives the lane
// commands of a fresh decode, whether it repeats the other (kept lane
// commands, each pointing at its own walk and its constants at their own
// values) or differs from it in one field: an address, a stride, the shape,
// a sign, a precision, the rounding mode, the operation, a constant, the
// lane mask, a last channel group short of the lanes with room for two lane
// commands and for one.
TEST_F(ArLaneBatch, RepeatedBlockCommandsDecodeToTheLaneCommandsOfAFreshDecode) {
    using qk::model::lane_block;
    using qk::model::lane_command;
    constexpr uint32_t X = 0x0, D = 0x14000, Q = 0x28000;
    constexpr int kC = 64 * 40;
    const auto g = [](LaneOperand o) { return str(o, 0, 16, 0, 1); };
    const LaneOp add = bin(AR_ADD, g(u32(X)), g(u32(D)), k32(7), 1, kC, 1, 8);
    const LaneOp rnd = shift(AR_ARITH_SHIFT, g(u32(X)), g(u32(X)), -1, 3, 1, kC, 1, 8);
    struct Case {
        const char *name;
        LaneOp first, second;
        uint32_t room = 2;
    };
    const auto with = [](LaneOp k, const std::function<void(LaneOp &)> &edit) {
        edit(k);
        return k;
    };
    const Case cases[] = {
        {"the same add", add, add},
        {"the same shift", rnd, rnd},
        {"R elsewhere", add, with(add, [](LaneOp &k) { k.r.addr = Q; })},
        {"A elsewhere", add, with(add, [](LaneOp &k) { k.a.addr = Q; })},
        {"another constant", add, with(add, [](LaneOp &k) { k.b.addr = 9; })},
        {"a tensor B", add, with(add, [&](LaneOp &k) { k.b = g(u32(Q)); })},
        {"another stride", add, with(add, [](LaneOp &k) { k.a.cs = 32; })},
        {"another shape", add, with(add, [](LaneOp &k) { k.w = 4; })},
        {"a signed A", add, with(add, [](LaneOp &k) { k.a.sign = 1; })},
        {"a two-byte A", add, with(add, [](LaneOp &k) { k.a.prec = INT16; })},
        {"another rounding mode", rnd, with(rnd, [](LaneOp &k) { k.round = 1; })},
        {"another operation", add, with(add, [](LaneOp &k) { k.op = AR_SUB; })},
        {"a lane mask", add, masked(add, 0x00ff00ff00ff00ffull)},
        {"a short last group", with(add, [](LaneOp &k) { k.c = kC + 9; }),
         with(add, [](LaneOp &k) { k.c = kC + 9; })},
        {"a short last group, room for one lane command",
         with(add, [](LaneOp &k) { k.c = kC + 9; }), with(add, [](LaneOp &k) { k.c = kC + 9; }),
         1},
    };
    struct MemoScope {
        ~MemoScope() { qk::model::tensor_arithmetic_block_decode_memo(true); }
    } scope;
    int kept = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const RawCmd first = command_of(k.first), second = command_of(k.second);
        lane_command memo[2] = {}, fresh[2] = {};
        lane_block memo_walks[2] = {}, fresh_walks[2] = {};
        qk::model::tensor_arithmetic_block_decode_memo(true);
        ASSERT_GT(qk::model::tensor_arithmetic_lane_commands(first.w, fresh, fresh_walks, 2), 0u);
        const uint32_t n =
            qk::model::tensor_arithmetic_lane_commands(second.w, memo, memo_walks, k.room);
        qk::model::tensor_arithmetic_block_decode_memo(false);
        ASSERT_EQ(n, qk::model::tensor_arithmetic_lane_commands(second.w, fresh, fresh_walks,
                                                                k.room));
        kept += n != 0;
        for (uint32_t i = 0; i < n; i++) {
            const lane_command &m = memo[i], &f = fresh[i];
            expect_same_lane_command(m, f);
            ASSERT_TRUE(m.blocks && f.blocks);
            EXPECT_EQ(m.block, &memo_walks[i]);
            const lane_block &x = memo_walks[i], &y = fresh_walks[i];
            EXPECT_EQ(x.load_a, y.load_a);
            EXPECT_EQ(x.load_b, y.load_b);
            EXPECT_EQ(x.op, y.op);
            EXPECT_EQ(x.store, y.store);
            EXPECT_EQ(x.direct, y.direct);
            for (int d = 0; d < 4; d++) EXPECT_EQ(x.dims[d], y.dims[d]) << d;
            EXPECT_EQ(x.shift, y.shift);
            EXPECT_EQ(x.mask, y.mask);
            EXPECT_EQ(x.lo, y.lo);
            EXPECT_EQ(x.hi, y.hi);
            EXPECT_EQ(x.arg, y.arg);
        }
    }
    EXPECT_EQ(kept, 14);
}

// Chains whose commands read a broadcast row (the same row of words, or the
// same word, for every channel) give the bytes of the commands run one by
// one, in every lane: a row read before later commands of the chain write
// its bytes (the distance kernel's query, whose lines its bit count then
// takes), over one block and over several (the row read once a lane, not
// again after the first block's stores), rows of one word, of eight and of
// a whole block, as A and as B, two rows in one chain, rows of two lengths
// from the same bytes in chains one after another, a row read again
// after it was written, a row written before its first reader, more rows
// than a chain takes, rows longer than a block, rows beside tensors that
// are only read, lane masks and a last channel group short of the lanes.
TEST_F(ArLaneBatch, BroadcastRowsInChainsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t Q = 0x0, D = 0x14000, X = 0x28000, P = 0x3c000, R2 = 0x3d000;
    // Channel groups of w words, cs words apart; a row of w words at at for
    // every channel.
    const auto grp = [](uint32_t at, int cs) { return str(u32(at), 0, cs, 0, 1); };
    const auto row = [](uint32_t at) { return str(u32(at), 0, 0, 0, 1); };
    // The distance kernel's chunk over c channels of w words (groups cs
    // words apart), the query row at q: X = q ^ D, D cleared, rounds of
    // Q = X and 1, D = D + Q, X shifted right.
    const auto distances = [&](int c, int w, int cs, uint32_t q, int rounds) {
        std::vector<LaneOp> ops;
        ops.push_back(bin(AR_XOR, grp(X, cs), row(q), grp(D, cs), 1, c, 1, w));
        ops.push_back(one(AR_COPY, grp(D, cs), k32(0), 1, c, 1, w));
        for (int i = 0; i < rounds; i++) {
            ops.push_back(bin(AR_AND, grp(Q, cs), grp(X, cs), k32(1), 1, c, 1, w));
            ops.push_back(bin(AR_ADD, grp(D, cs), grp(D, cs), grp(Q, cs), 1, c, 1, w));
            ops.push_back(shift(AR_ARITH_SHIFT, grp(X, cs), grp(X, cs), -1, 3, 1, c, 1, w));
        }
        return ops;
    };
    constexpr int kC = 64 * 40;
    std::vector<LaneCase> cases;
    cases.push_back({"a word later written by the chain, one block", distances(64 * 320, 1, 16, Q, 32)});
    cases.push_back(
        {"a word later written by the chain, several blocks", distances(64 * 600, 1, 16, Q, 5)});
    cases.push_back({"a row of eight words later written, several blocks",
                     distances(64 * 100, 8, 16, Q, 8)});
    cases.push_back({"a row of eight words apart from the chain's tensors",
                     distances(64 * 40, 8, 16, P, 32)});
    cases.push_back({"a row of eight words, a last channel group short",
                     distances(64 * 40 + 37, 8, 16, Q, 4)});
    cases.push_back({"a row of a whole block", distances(64 * 2, 512, 512, P, 3)});
    cases.push_back({"a row longer than a block", distances(64 * 2, 600, 600, P, 3)});
    cases.push_back(
        {"rows as A and as B, two in one chain, one read again after it was written",
         {bin(AR_ADD, grp(X, 16), grp(D, 16), row(P), 1, kC, 1, 8),
          bin(AR_SUB, grp(X, 16), row(R2), grp(X, 16), 1, kC, 1, 8),
          bin(AR_MUL, grp(Q, 16), grp(X, 16), row(P), 1, kC, 1, 8),
          bin(AR_XOR, grp(P, 16), grp(Q, 16), grp(D, 16), 1, kC, 1, 8),
          bin(AR_ADD, grp(X, 16), grp(X, 16), row(P + 32), 1, kC, 1, 8),
          bin(AR_AND, grp(D, 16), row(P), grp(X, 16), 1, kC, 1, 8)}});
    cases.push_back({"rows of three words and then of two from the same bytes",
                     {bin(AR_ADD, grp(X, 16), row(P), grp(D, 16), 1, kC, 1, 3),
                      bin(AR_MUL, grp(X, 16), grp(X, 16), grp(D, 16), 1, kC, 1, 3),
                      bin(AR_ADD, grp(Q, 16), row(P), grp(D, 16), 1, kC, 1, 2),
                      bin(AR_MUL, grp(Q, 16), grp(Q, 16), grp(D, 16), 1, kC, 1, 2)}});
    cases.push_back({"a row written before its first reader",
                     {bin(AR_AND, grp(Q, 16), grp(X, 16), k32(0xff), 1, kC, 1, 1),
                      bin(AR_XOR, grp(D, 16), row(Q), grp(X, 16), 1, kC, 1, 1),
                      bin(AR_ADD, grp(D, 16), grp(D, 16), grp(Q, 16), 1, kC, 1, 1)}});
    cases.push_back({"more rows than a chain takes, beside tensors only read",
                     {bin(AR_ADD, grp(X, 16), grp(D, 16), row(P), 1, kC, 1, 4),
                      bin(AR_ADD, grp(X, 16), grp(X, 16), row(P + 16), 1, kC, 1, 4),
                      bin(AR_ADD, grp(X, 16), grp(X, 16), row(D + 4), 1, kC, 1, 4),
                      bin(AR_ADD, grp(X, 16), grp(X, 16), row(R2), 1, kC, 1, 4),
                      bin(AR_MUL, grp(X, 16), grp(X, 16), grp(D, 16), 1, kC, 1, 4)}});
    cases.push_back({"lane masks", {masked(bin(AR_XOR, grp(X, 16), row(Q), grp(D, 16), 1, kC, 1, 8),
                                           0x00ff00ff00ff00ffull),
                                    masked(bin(AR_AND, grp(Q, 16), grp(X, 16), k32(1), 1, kC, 1, 8),
                                           0x00ff00ff00ff00ffull),
                                    masked(bin(AR_OR, grp(D, 16), row(Q + 4), grp(X, 16), 1, kC, 1, 8),
                                           0x0f0f0f0f0f0f0f0full)}});
    expect_cases_held_as_one_by_one_either_road(cases, 53);
}

// The bit count's rounds in a chain (T = X and 1, C = C + T, X shifted right
// by 1), computed at once on each word where every command is of a round,
// give the bytes of the commands run one by one: rounds past the word's 32
// bits, a single round, the add's operands either way round, logical shifts
// of signed and unsigned words; and rounds that may not be taken together
// for their shift's rounding mode, amount or signed words, the and's
// constant, a tensor taken for two of X, T and the count, tensors that
// change from round to round and a round cut short by another command.
TEST_F(ArLaneBatch, BitCountRoundsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t X = 0x0, T = 0x8000, C = 0x10000, Y = 0x18000;
    struct Round {
        LaneOperand x, t, c;  // the and's X and T, the add's R (its A; B is T)
        bool t_first;         // the add as T + C
        uint32_t mask;        // the and's constant
        int op, amount, mode; // the shift
    };
    const auto g = [](LaneOperand o) { return str(o, 0, 16, 0, 1); };
    const Round kRound = {g(u32(X)), g(u32(T)), g(u32(C)), false, 1, AR_ARITH_SHIFT, -1, 2};
    // rounds copies of r (those of edit changed), after C cleared.
    const auto rounds = [&](int n, const std::function<void(int, Round &)> &edit) {
        std::vector<LaneOp> ops;
        constexpr int kC = 64 * 40;
        ops.push_back(one(AR_COPY, kRound.c, k32(0), 1, kC, 1, 1));
        for (int i = 0; i < n; i++) {
            Round r = kRound;
            edit(i, r);
            ops.push_back(bin(AR_AND, r.t, r.x, k32(r.mask), 1, kC, 1, 1));
            ops.push_back(r.t_first ? bin(AR_ADD, r.c, r.t, r.c, 1, kC, 1, 1)
                                    : bin(AR_ADD, r.c, r.c, r.t, 1, kC, 1, 1));
            ops.push_back(shift(r.op, r.x, r.x, r.amount, r.mode, 1, kC, 1, 1));
        }
        return ops;
    };
    const auto same = [](int, Round &) {};
    std::vector<LaneCase> cases;
    cases.push_back({"40 rounds, past the word's bits", rounds(40, same)});
    cases.push_back({"one round", rounds(1, same)});
    cases.push_back({"the add as T + C", rounds(20, [](int, Round &r) { r.t_first = true; })});
    cases.push_back({"logical shifts of unsigned words", rounds(33, [](int, Round &r) {
                         r.op = AR_LOGIC_SHIFT;
                     })});
    cases.push_back({"logical shifts of signed words", rounds(35, [&](int, Round &r) {
                         r.op = AR_LOGIC_SHIFT, r.x = g(s32(X));
                     })});
    for (int mode = 0; mode < 8; mode++)
        cases.push_back(
            {"a shift's rounding mode", rounds(9, [=](int, Round &r) { r.mode = mode; })});
    cases.push_back({"arithmetic shifts of signed words", rounds(36, [&](int, Round &r) {
                         r.x = g(s32(X));
                     })});
    cases.push_back({"shifts by 2 and by 0", rounds(8, [](int i, Round &r) {
                         r.amount = i == 3 ? -2 : i == 5 ? 0 : -1;
                     })});
    cases.push_back({"the and's constant other than 1", rounds(8, [](int i, Round &r) {
                         r.mask = i == 2 ? 3 : i == 6 ? 0x80000001u : 1;
                     })});
    cases.push_back({"T taken as the count", rounds(6, [&](int i, Round &r) {
                         if (i == 2) r.c = r.t;
                     })});
    cases.push_back({"X taken as T", rounds(6, [&](int i, Round &r) {
                         if (i >= 3) r.t = r.x;
                     })});
    cases.push_back({"X taken as the count", rounds(6, [&](int i, Round &r) {
                         if (i >= 2) r.c = r.x;
                     })});
    cases.push_back({"tensors that change from round to round", rounds(12, [&](int i, Round &r) {
                         if (i % 4 == 1) r.x = g(u32(Y));
                         if (i % 3 == 2) std::swap(r.t, r.c);
                     })});
    {
        LaneCase k{"a round cut short by another command", rounds(10, same)};
        k.ops.insert(k.ops.begin() + 1 + 3 * 4 + 2,
                     bin(AR_XOR, kRound.t, kRound.t, k32(0x5a5a5a5a), 1, 64 * 40, 1, 1));
        cases.push_back(k);
    }
    expect_cases_held_as_one_by_one(cases, 43);
}

// Channels of the held conversions and averages: forty channel groups.
constexpr int kHeldChannels = 64 * 40;

// An average pooling of windows of one tap into the aligned n x c x h x 1
// tensor at r from the one at a, scaled by the FP32 value of scale's bits;
// kh rows a window and pad rows of padding on top make other windows.
LaneOp avg_pool(uint32_t r, uint32_t a, uint32_t scale, int n, int c, int h, int kh = 1,
                int pad = 0) {
    LaneOp k = one(kAvgPool, u32(r), u32(a), n, c, h, 1);
    k.b = k32(scale);
    k.kh = kh, k.pad = pad;
    return k;
}

// Conversions between four-byte integers and FP32 and averages of one tap a
// window, held with the commands walked by block (in a chain where they
// walk its elements), give the bytes of the commands run one by one over
// all the lanes, in every lane: the distances of one-word descriptors (the
// query's word taken by every channel, its bits counted, the counts
// converted, averaged and converted back), conversions of either sign every
// way round in every rounding mode (the lanes' random bytes holding values
// past 2^24, NaNs, infinities and denormals), in place and apart, averages
// of other scales, in place, of several rows an image and of a last channel
// group short of the lanes, lane masks, averages the engine does not hold
// (windows of two taps, padding) between held commands, and a conversion
// and an average that start a run (which they do not: neither is held).
TEST_F(ArLaneBatch, HeldConversionsAndOneTapAveragesGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t Q = 0x0, D = 0x14000, X = 0x28000, Y = 0x30000, Z = 0x38000;
    // One word a channel (a row of one word per h), each image in its own
    // 64-byte block (the aligned view).
    const auto g = [](LaneOperand o) { return str(o, 0, 16, 1, 1); };
    const auto f32 = [&](uint32_t addr) { return g({addr, FP32, 1}); };
    const auto cvt = [&](LaneOperand r, LaneOperand a, int c_sign, int mode, int c = kHeldChannels,
                         int h = 1) {
        LaneOp k = convert(r, a, c_sign, 1, c, h, 1);
        k.round = mode;
        return k;
    };
    constexpr uint32_t kOne = 0x3f800000u, kHalf = 0x3f000000u, kOdd = 0xc0500000u;
    // The distances of one-word descriptors: the chunk's commands.
    const auto distances = [&](int c) {
        std::vector<LaneOp> ops;
        ops.push_back(bin(AR_XOR, g(u32(X)), str(u32(Q), 0, 0, 0, 1), g(u32(D)), 1, c, 1, 1));
        ops.push_back(one(AR_COPY, g(u32(D)), k32(0), 1, c, 1, 1));
        for (int i = 0; i < 32; i++) {
            ops.push_back(bin(AR_AND, g(u32(Q)), g(u32(X)), k32(1), 1, c, 1, 1));
            ops.push_back(bin(AR_ADD, g(u32(D)), g(u32(D)), g(u32(Q)), 1, c, 1, 1));
            ops.push_back(shift(AR_ARITH_SHIFT, g(u32(X)), g(u32(X)), -1, 3, 1, c, 1, 1));
        }
        ops.push_back(cvt(f32(D), g(u32(D)), 0, 1, c));
        ops.push_back(avg_pool(X, D, kOne, 1, c, 1));
        ops.push_back(cvt(g(u32(X)), f32(X), 0, 1, c));
        return ops;
    };
    // A held command that starts the run (a conversion or an average starts
    // none).
    const LaneOp lead = one(AR_COPY, g(u32(Z)), g(u32(Q)), 1, kHeldChannels, 1, 1);
    const auto led = [&](const char *name, std::vector<LaneOp> ops) {
        ops.insert(ops.begin(), lead);
        return LaneCase{name, ops};
    };
    std::vector<LaneCase> cases;
    cases.push_back({"the distances of one-word descriptors", distances(kHeldChannels)});
    cases.push_back({"the distances, a last channel group short", distances(kHeldChannels + 37)});
    // (From FP32 in the modes that convert every element: the others
    // refuse one that needs rounding.)
    for (int mode = 0; mode < 8; mode++) {
        LaneCase k = led("conversions every way round", {
                             cvt(f32(X), g(u32(D)), 0, mode),
                             cvt(f32(Y), g(s32(D)), 0, mode),
                             cvt(f32(D), g(s32(D)), 1, mode),
                         });
        if (mode <= ROUND_UP)
            for (const LaneOp &o : {cvt(g(u32(Q)), f32(D), 0, mode), cvt(g(s32(D)), f32(D), 1, mode),
                                    cvt(g(u32(X)), f32(X), 0, mode)})
                k.ops.push_back(o);
        cases.push_back(k);
    }
    cases.push_back(led("averages of other scales, in place", {
                         avg_pool(X, D, kHalf, 1, kHeldChannels, 1),
                         avg_pool(D, D, kOdd, 1, kHeldChannels, 1),
                         avg_pool(Y, X, 0x7fc00000u, 1, kHeldChannels, 1),
                     }));
    cases.push_back(led("averages of three rows an image, with a conversion", {
                         cvt(f32(D), g(u32(D)), 0, 0, kHeldChannels, 3),
                         avg_pool(X, D, kOdd, 1, kHeldChannels, 3),
                         avg_pool(X, X, kHalf, 1, kHeldChannels, 3),
                     }));
    cases.push_back(led("lane masks", {
                         masked(cvt(f32(D), g(s32(D)), 0, 2), 0x00ff00ff00ff00ffull),
                         masked(avg_pool(X, D, kHalf, 1, kHeldChannels, 1), 0x0f0f0f0f0f0f0f0full),
                         masked(cvt(g(s32(X)), f32(X), 1, 4), 0x7777777777777777ull),
                     }));
    cases.push_back(led("averages the engine does not hold between held commands", {
                         cvt(f32(D), g(u32(D)), 0, 0, kHeldChannels, 4),
                         avg_pool(X, D, kOne, 1, kHeldChannels, 4, 2),
                         lead,
                         cvt(f32(D), g(u32(D)), 0, 0, kHeldChannels, 4),
                         avg_pool(Y, D, kOne, 1, kHeldChannels, 4, 1, 1),
                         lead,
                         avg_pool(Q, Y, kHalf, 1, kHeldChannels, 4),
                     }));
    cases.push_back({"a conversion and an average that start a run", {
                         cvt(f32(D), g(u32(D)), 0, 1),
                         avg_pool(X, D, kHalf, 1, kHeldChannels, 1),
                         cvt(g(u32(X)), f32(X), 0, 1),
                     }});
    expect_cases_held_as_one_by_one(cases, 47);
}

// Commands of a few elements a lane (5 to 32), as the field arithmetic over
// a dozen elements issues them, queued and held by the engine, give the
// bytes they give run one by one over all the lanes, in every lane: limbs a
// kilobyte apart along n, 32-bit partials and their halves, constant rows
// read in 32-byte entries, inputs within R's element at its own place (the
// high half of R's own word) beside inputs overlapping R otherwise (which
// the lanes do not take: halves of the words before or after, and halves
// whose steps fall short of R's and reach back into an earlier element of
// R), rows along h or w, elements along two dimensions,
// signed two-byte elements and constants, lane masks, a start lane other
// than 0, one-element commands between them, and a command just past the
// few.
TEST_F(ArLaneBatch, HeldCommandsOfAFewElementsGiveTheBytesOfCommandsRunOneByOne) {
    constexpr uint32_t M = 0x0, T = 0x4000, T2 = 0x4400, Q = 0x4800, K = 0x5000, C = 0x6000;
    constexpr uint32_t L7 = 7u << NPU_SHIFT;
    // Limb i of twelve elements, a kilobyte apart; a 32-bit word a line;
    // its low or high half; a 32-byte entry of a constant row.
    const auto limb = [](uint32_t i) { return str(u16(M + 64 * i), 512, 0, 0, 1); };
    const auto word = [](uint32_t a) { return str(u32(a), 16, 0, 0, 1); };
    const auto lo = [](uint32_t a) { return str(u16(a), 32, 0, 0, 2); };
    const auto hi = [](uint32_t a) { return str(u16(a + 2), 32, 0, 0, 2); };
    const auto entry = [](uint32_t a) { return str(u16(a), 16, 0, 0, 0); };
    const LaneCase cases[] = {
        {"a carry chain over twelve elements",
         {bin(AR_MUL, word(T), limb(0), entry(K), 12),
          one(AR_COPY, limb(1), lo(T), 12),
          bin(AR_MUL, word(T2), limb(1), entry(K + 2), 12),
          bin(AR_ADD, word(T2), word(T2), hi(T), 12),
          bin(AR_ADD, word(T2), word(T2), limb(2), 12),
          one(AR_COPY, limb(2), lo(T2), 12),
          bin(AR_MUL, u32(C), u16(M), k16(0xffff)),
          bin(AR_ADD, word(Q), str(u16(T), 32, 0, 0, 1), hi(Q), 12),
          bin(AR_ADD, word(T), lo(Q), hi(Q), 12),
          bin(AR_SUB, str(s32(Q), 16, 0, 0, 1), limb(3), k16(0x8001), 11),
          bin(AR_ADD, str(s32(Q), 16, 0, 0, 1), str(s32(Q), 16, 0, 0, 1),
              str(s16(T2 + 2), 32, 0, 0, 2), 11),
          bin(AR_AND, u16(C + 64), u16(C + 64), k16(1)),
          one(AR_COPY, limb(4), hi(T2), 12)}},
        {"inputs within R's elements and overlapping them otherwise",
         {bin(AR_ADD, word(Q), hi(Q), k16(3), 12),
          bin(AR_SUB, word(Q), lo(Q), hi(Q), 12),
          one(AR_NOT, str(u16(Q + 2), 32, 0, 0, 2), lo(Q), 12),
          bin(AR_ADD, word(Q), hi(Q + 64), k16(1), 8),
          bin(AR_ADD, word(Q + 64), hi(Q), k16(1), 8),
          bin(AR_ADD, word(Q), str(u16(Q + 2), 30, 0, 0, 2), k16(1), 20),
          bin(AR_MUL, str(u16(T), 1, 0, 0, 1), str(u16(T + 2), 1, 0, 0, 1), k16(5), 6)}},
        {"signed elements and constants",
         {bin(AR_MUL, str(s32(T), 16, 0, 0, 1), str(s16(M), 512, 0, 0, 1), k16(0xfff3, 1), 12),
          bin(AR_ADD, str(u16(C), 1, 0, 0, 1), str(s16(M + 2), 512, 0, 0, 1), k32(0x12345), 9),
          bin(AR_XOR, str(u32(T2), 1, 0, 0, 1), str(u32(T2), 1, 0, 0, 1), k32(0x80000001), 16),
          one(AR_COPY, str(u32(Q), 16, 0, 0, 1), str(s16(T + 2), 32, 0, 0, 2), 7)}},
        {"rows along h or w, and two dimensions",
         {bin(AR_ADD, u32(T), u16(M), u16(M + 64), 1, 64, 1, 16),
          bin(AR_MUL, str(u32(T2), 0, 0, 8, 1), str(u16(M), 0, 0, 64, 1), k16(7), 1, 64, 20, 1),
          bin(AR_SUB, str(u32(Q), 16, 0, 0, 1), str(u32(Q), 16, 0, 0, 1),
              str(u16(M), 32, 0, 0, 1), 4, 64, 1, 4),
          bin(AR_ADD, str(u32(C), 64, 0, 8, 1), str(u16(M), 512, 0, 2, 1), str(u16(K), 16, 0, 1, 1),
              8, 64, 4, 1)}},
        {"lane masks and a start lane other than 0",
         {masked(bin(AR_ADD, word(T), word(T), limb(5), 12), 0xf0f0f0f00ff00ff1ull),
          bin(AR_MUL, word(L7 + T2), str(u16(L7 + M), 512, 0, 0, 1), entry(L7 + K), 12, 50),
          masked(one(AR_COPY, limb(6), lo(T), 12), 0x5555555555555555ull),
          bin(AR_ADD, word(L7 + T2), word(L7 + T2), hi(L7 + T), 12, 57)}},
        {"a command just past the few, between few",
         {bin(AR_ADD, word(T), word(T), limb(7), 12),
          bin(AR_ADD, str(u32(T), 16, 0, 0, 1), str(u32(T), 16, 0, 0, 1), k16(1), 33),
          one(AR_COPY, str(u16(C), 16, 0, 0, 1), lo(T), 32),
          bin(AR_MUL, word(T), limb(8), entry(K), 5)}},
    };
    expect_cases_held_as_one_by_one_either_road(cases, 53);
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_tensor_arithmetic_test
