// Tensor-engine operations run on the model: the overflow guard inside a
// parallel section, copy with an unused n stride, 16-bit logic, the integer
// multiply with a shift, in-place conversion, compare-to-mask, compare-select
// with a per-lane first source, and hand-built fused compare commands with
// every short-stride mode of A and B.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_id.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "cmp_fields.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qk_wait.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_ops_test {

namespace {

// Byte e * es of lane `lane` at the lane offset of addr.
uint8_t *lane_at(int lane, uint32_t addr, int64_t e, int es) {
    return get_local_memaddr_by_node(0, lane) + (addr & 0x3ffff) + e * es;
}

// Element (n, c, h, w) of a tensor at addr (start lane 0) with element
// strides s; a null s is the aligned layout (c stride h x w rounded up to a
// 64-byte row, n stride the c stride times the lane rounds).
uint8_t *at(uint32_t addr, const dim4 &shape, const dim4 *s, int es, int n, int c, int h,
            int w) {
    const int eu = 64 / es;
    const int64_t cs = (int64_t)(shape.h * shape.w + eu - 1) / eu * eu;
    const int64_t ns = cs * ((shape.c + 63) / 64);
    const int64_t e = s ? (int64_t)n * s->n + (int64_t)(c / 64) * s->c + (int64_t)h * s->h +
                              (int64_t)w * s->w
                        : n * ns + (c / 64) * cs + (int64_t)h * shape.w + w;
    return lane_at(c % 64, addr, e, es);
}

template <typename T>
void store(uint32_t addr, const dim4 &shape, const dim4 *s, const std::vector<T> &v) {
    size_t i = 0;
    for (int n = 0; n < shape.n; n++)
        for (int c = 0; c < shape.c; c++)
            for (int h = 0; h < shape.h; h++)
                for (int w = 0; w < shape.w; w++)
                    memcpy(at(addr, shape, s, sizeof(T), n, c, h, w), &v[i++], sizeof(T));
}

template <typename T>
std::vector<T> load(uint32_t addr, const dim4 &shape, const dim4 *s) {
    std::vector<T> out;
    for (int n = 0; n < shape.n; n++)
        for (int c = 0; c < shape.c; c++)
            for (int h = 0; h < shape.h; h++)
                for (int w = 0; w < shape.w; w++) {
                    T x;
                    memcpy(&x, at(addr, shape, s, sizeof(T), n, c, h, w), sizeof(T));
                    out.push_back(x);
                }
    return out;
}

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Model on, one initialised node; every read waits for the engines first.
class BdcOpsRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        tpu_poll();
        cmodel_deinit(0);
    }
    template <typename T>
    void put(uint32_t addr, const dim4 &shape, const std::vector<T> &v, const dim4 *s = nullptr) {
        store(addr, shape, s, v);
    }
    template <typename T>
    std::vector<T> get(uint32_t addr, const dim4 &shape, const dim4 *s = nullptr) {
        tpu_poll();
        return load<T>(addr, shape, s);
    }
};

// ---------------------------------------------------------------------------
// The overflow guard inside a parallel section: the command goes to the
// section's tensor-engine record, the request's record keeps its ids and the
// section stays open; the guard acts when the section ends.

TEST_F(BdcOpsRun, OverflowGuardDoesNothingInsideASection) {
    const dim4 s = {1, 1, 1, 4};
    put<float>(0x0, s, {1.0f, -2.0f, 3.5f, 0.25f});
    cmd_id_node node = {522500, 0, 0, 0};
    tpu_set_id_node(&node);
    tpu_parallel_start();
    tpu_bdc_fp_add(0x100, 0x0, 0x0, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_get_id_node(&node);
    EXPECT_EQ(node.bd_cmd_id, 522500u);
    EXPECT_EQ(node.gdma_cmd_id, 0u);
    EXPECT_EQ(node.in_parallel_state, 1);
    cmd_id_node bd{}, gdma{};
    tpu_get_parallel_id_node(&bd, &gdma);
    EXPECT_EQ(bd.bd_cmd_id, 522501u);
    EXPECT_EQ(gdma.bd_cmd_id, 522500u);
    // A second command in the same section keeps counting.
    tpu_bdc_fp_add(0x200, 0x0, 0x0, &s, nullptr, nullptr, nullptr, DT_FP32);
    tpu_get_parallel_id_node(&bd, nullptr);
    EXPECT_EQ(bd.bd_cmd_id, 522502u);
    EXPECT_EQ(tpu_is_parallel_state(), 1);
    // The end of the section takes the merged ids past the limit: wait, ids 0.
    tpu_parallel_end();
    tpu_get_id_node(&node);
    EXPECT_EQ(node.bd_cmd_id, 0u);
    EXPECT_EQ(node.gdma_cmd_id, 0u);
    EXPECT_EQ(node.in_parallel_state, 0);
    EXPECT_EQ(get<float>(0x100, s), (std::vector<float>{2.0f, -4.0f, 7.0f, 0.5f}));
    EXPECT_EQ(get<float>(0x200, s), (std::vector<float>{2.0f, -4.0f, 7.0f, 0.5f}));
}

// ---------------------------------------------------------------------------
// tpu_bdc_cpy with one batch and an n stride of 2^18: the n stride is never
// used and the copy runs.

TEST_F(BdcOpsRun, CopyOfOneBatchIgnoresALargeNStride) {
    const dim4 shape = {1, 3, 2, 4};
    const dim4 src_s = {1 << 18, 16, 5, 1}, dst_s = {1 << 18, 16, 8, 2};
    struct Case {
        const char *name;
        const dim4 *dst, *src;
    } cases[] = {
        {"source n stride", nullptr, &src_s},
        {"destination n stride", &dst_s, nullptr},
        {"both", &dst_s, &src_s},
    };
    uint32_t dst_addr = 0x1000;
    for (const Case &c : cases) {
        std::vector<float> v(24);
        for (int i = 0; i < 24; i++) v[i] = 0.5f * (float)i - 3.0f + (float)dst_addr;
        put<float>(0x0, shape, v, c.src);
        tpu_bdc_cpy(dst_addr, 0x0, &shape, c.dst, c.src, DT_FP32);
        EXPECT_EQ(get<float>(dst_addr, shape, c.dst), v) << c.name;
        dst_addr += 0x1000;
    }
}

// ---------------------------------------------------------------------------
// XOR of the 16-bit float types combines the operands as 16-bit words.

TEST_F(BdcOpsRun, XorOfHalfFloatsCombinesWords) {
    const dim4 s = {1, 2, 1, 6};
    const std::vector<uint16_t> a = {0x3c00, 0x8000, 0x7c00, 0xffff, 0x1234, 0x0000,
                                     0x3f80, 0xbf80, 0x7fc0, 0x0001, 0xa5a5, 0x8000};
    const std::vector<uint16_t> b = {0x8000, 0x8000, 0x0400, 0x00ff, 0xff00, 0xffff,
                                     0x8000, 0x3f80, 0x0041, 0x8000, 0x5a5a, 0x7fff};
    std::vector<uint16_t> want(a.size());
    for (size_t i = 0; i < a.size(); i++) want[i] = (uint16_t)(a[i] ^ b[i]);
    put<uint16_t>(0x0, s, a);
    put<uint16_t>(0x100, s, b);
    for (data_type_t dt : {DT_FP16, DT_BFP16}) {
        tpu_bdc_xor(0x200, 0x0, 0x100, &s, nullptr, nullptr, nullptr, dt);
        EXPECT_EQ(get<uint16_t>(0x200, s), want) << dt;
        put<uint16_t>(0x200, s, std::vector<uint16_t>(12, 0));
    }
}

// ---------------------------------------------------------------------------
// AND, OR and XOR of two tensors and of a tensor and a constant, at each
// element width, against the bitwise operators; the second source strided.

template <typename T>
void expect_logic(data_type_t dt, uint32_t seed) {
    const dim4 s = {1, 3, 1, 5};
    const dim4 wide = {0, 10, 10, 2};  // every second element of a row
    std::vector<T> a(15), b(15);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = (T)(seed * 2654435761u >> (i % 13));
        b[i] = (T)((seed + i) * 40503u ^ (uint32_t)(i << 5));
    }
    store(0x0, s, nullptr, a);
    store(0x400, s, &wide, b);
    const T c = (T)(0xa5c3e1f7u >> (32 - 8 * sizeof(T)));
    scalar_t C;
    C.u32 = (uint32_t)c;
    using bin_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, const dim4 *, const dim4 *,
                            const dim4 *, const dim4 *, data_type_t);
    using const_fn = void (*)(local_addr_t, local_addr_t, scalar_t, const dim4 *, const dim4 *,
                              const dim4 *, data_type_t);
    const struct {
        bin_fn bin;
        const_fn with_c;
        T (*ref)(T, T);
    } ops[] = {{tpu_bdc_and, tpu_bdc_and_C, [](T x, T y) { return (T)(x & y); }},
               {tpu_bdc_or, tpu_bdc_or_C, [](T x, T y) { return (T)(x | y); }},
               {tpu_bdc_xor, tpu_bdc_xor_C, [](T x, T y) { return (T)(x ^ y); }}};
    for (const auto &op : ops) {
        op.bin(0x200, 0x0, 0x400, &s, nullptr, nullptr, &wide, dt);
        op.with_c(0x800, 0x0, C, &s, nullptr, nullptr, dt);
        std::vector<T> want(a.size()), want_c(a.size());
        for (size_t i = 0; i < a.size(); i++) {
            want[i] = op.ref(a[i], b[i]);
            want_c[i] = op.ref(a[i], c);
        }
        tpu_poll();
        EXPECT_EQ(load<T>(0x200, s, nullptr), want) << dt;
        EXPECT_EQ(load<T>(0x800, s, nullptr), want_c) << dt;
    }
}

TEST_F(BdcOpsRun, LogicAtEveryWidth) {
    expect_logic<uint8_t>(DT_UINT8, 3);
    expect_logic<uint16_t>(DT_INT16, 5);
    expect_logic<uint32_t>(DT_INT32, 7);
    expect_logic<uint32_t>(DT_FP32, 11);
}

// ---------------------------------------------------------------------------
// Integer multiply by a constant with shift 2: the product times 4.

TEST_F(BdcOpsRun, IntMulConstWithShiftTwoMultipliesByFour) {
    const dim4 s = {1, 2, 1, 4};
    const std::vector<int8_t> src = {-5, 3, 7, -1, 0, 127, -128, 10};
    scalar_t c;
    c.s32 = 3;
    put<int8_t>(0x0, s, src);
    tpu_bdc_int_mul_C(0x100, 0x0, c, &s, nullptr, nullptr, DT_INT16, DT_INT8, DT_INT8, 2,
                      RM_HALF_TO_EVEN, false);
    std::vector<int16_t> want;
    for (int8_t x : src) want.push_back((int16_t)(x * 3 * 4));
    EXPECT_EQ(get<int16_t>(0x100, s), want);
    // With saturation into INT8 the product is clamped after the shift.
    tpu_bdc_int_mul_C(0x200, 0x0, c, &s, nullptr, nullptr, DT_INT8, DT_INT8, DT_INT8, 2,
                      RM_HALF_TO_EVEN, true);
    std::vector<int8_t> want8;
    for (int8_t x : src) {
        const int p = x * 3 * 4;
        want8.push_back((int8_t)(p > 127 ? 127 : p < -128 ? -128 : p));
    }
    EXPECT_EQ(get<int8_t>(0x200, s), want8);
}

// ---------------------------------------------------------------------------
// FP32 to INT16 in place: accepted, and each element rounded half to even.

TEST_F(BdcOpsRun, CastFp32ToInt16InPlace) {
    const dim4 s = {2, 3, 1, 4};
    const std::vector<float> src = {-1.5f, 2.5f, 100.7f, -3.2f, 0.5f,    1.5f,  -0.5f, 7.0f,
                                    -7.0f, 0.0f, 31.49f, -31.5f, 1000.0f, -2.5f, 3.5f,  -12.25f,
                                    4.5f,  5.5f, -6.5f,  32000.4f, 12.5f, 13.5f, -1.0f, 1.0f};
    const std::vector<int16_t> want = {-2, 2,  101, -3,    0,  2,  0,  7,
                                       -7, 0,  31,  -32,   1000, -2, 4,  -12,
                                       4,  6,  -6,  32000, 12, 14, -1, 1};
    put<float>(0x0, s, src);
    tpu_bdc_cast(0x0, 0x0, &s, nullptr, nullptr, DT_INT16, DT_FP32, RM_HALF_TO_EVEN);
    EXPECT_EQ(get<int16_t>(0x0, s), want);
}

// ---------------------------------------------------------------------------
// Compare-to-mask, tensor and constant forms, single and composite.

using cmp_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, scalar_t, const dim4 *,
                        const dim4 *, const dim4 *, const dim4 *, data_type_t, data_type_t);
using cmp_c_fn = void (*)(local_addr_t, local_addr_t, scalar_t, scalar_t, const dim4 *,
                          const dim4 *, const dim4 *, data_type_t, data_type_t);

struct CmpCase {
    const char *name;
    cmp_fn tensor;
    cmp_c_fn constant;
    bool (*holds)(double, double);
};

const CmpCase kCmpCases[] = {
    {"greater", tpu_bdc_greater, tpu_bdc_greater_C, [](double a, double b) { return a > b; }},
    {"less", tpu_bdc_less, tpu_bdc_less_C, [](double a, double b) { return a < b; }},
    {"equal", tpu_bdc_equal, tpu_bdc_equal_C, [](double a, double b) { return a == b; }},
    {"greater_equal", tpu_bdc_greater_equal, tpu_bdc_greater_equal_C,
     [](double a, double b) { return a >= b; }},
    {"less_equal", tpu_bdc_less_equal, tpu_bdc_less_equal_C,
     [](double a, double b) { return a <= b; }},
    {"not_equal", tpu_bdc_not_equal, tpu_bdc_not_equal_C,
     [](double a, double b) { return a != b; }},
};

TEST_F(BdcOpsRun, CompareToMaskFp32IntoInt16) {
    const dim4 s = {1, 2, 1, 6};
    const std::vector<float> a = {-1.5f, 3.0f, 2.0f, -0.0f, 7.0f, -8.0f,
                                  2.0f,  2.0f, 1.0f, 5.0f,  -3.0f, 0.25f};
    const std::vector<float> b = {-1.5f, 2.0f, 3.0f, 0.0f, 7.5f, -8.5f,
                                  2.0f,  1.0f, 2.0f, 5.0f, -3.0f, 0.5f};
    const float k = 2.0f;
    put<float>(0x0, s, a);
    put<float>(0x100, s, b);
    scalar_t t, c;
    t.u32 = 0x1234;
    c.f32 = k;
    uint32_t dst = 0x1000;
    for (const CmpCase &cc : kCmpCases) {
        cc.tensor(dst, 0x0, 0x100, t, &s, nullptr, nullptr, nullptr, DT_INT16, DT_FP32);
        cc.constant(dst + 0x100, 0x0, c, t, &s, nullptr, nullptr, DT_INT16, DT_FP32);
        std::vector<int16_t> want, want_c;
        for (size_t i = 0; i < a.size(); i++) {
            want.push_back(cc.holds(a[i], b[i]) ? 0x1234 : 0);
            want_c.push_back(cc.holds(a[i], k) ? 0x1234 : 0);
        }
        EXPECT_EQ(get<int16_t>(dst, s), want) << cc.name;
        EXPECT_EQ(get<int16_t>(dst + 0x100, s), want_c) << cc.name << "_C";
        dst += 0x200;
    }
}

TEST_F(BdcOpsRun, CompareToMaskInt8AndUint8) {
    const dim4 s = {1, 1, 1, 8};
    const std::vector<uint8_t> a = {0x80, 0x7f, 0xff, 0x01, 5, 0, 0x90, 3};
    const std::vector<uint8_t> b = {0x7f, 0x80, 0x01, 0xff, 5, 0, 0x90, 4};
    const uint8_t k = 0x05;
    put<uint8_t>(0x0, s, a);
    put<uint8_t>(0x100, s, b);
    scalar_t t, c;
    t.u32 = 0xa5;
    c.u32 = k;
    uint32_t dst = 0x1000;
    for (data_type_t dt : {DT_INT8, DT_UINT8}) {
        // The values as the type reads them.
        auto val = [dt](uint8_t x) { return dt == DT_INT8 ? (double)(int8_t)x : (double)x; };
        for (const CmpCase &cc : kCmpCases) {
            cc.tensor(dst, 0x0, 0x100, t, &s, nullptr, nullptr, nullptr, dt, dt);
            cc.constant(dst + 0x100, 0x0, c, t, &s, nullptr, nullptr, dt, dt);
            std::vector<uint8_t> want, want_c;
            for (size_t i = 0; i < a.size(); i++) {
                want.push_back(cc.holds(val(a[i]), val(b[i])) ? 0xa5 : 0);
                want_c.push_back(cc.holds(val(a[i]), val(k)) ? 0xa5 : 0);
            }
            EXPECT_EQ(get<uint8_t>(dst, s), want) << cc.name << " " << dt;
            EXPECT_EQ(get<uint8_t>(dst + 0x100, s), want_c) << cc.name << "_C " << dt;
            dst += 0x200;
        }
    }
}

// ---------------------------------------------------------------------------
// A compare-select whose first source has kind 2: one value per lane, used
// for every element of that lane (channel 64 is in lane 0 again).

TEST_F(BdcOpsRun, CompareSelectWithPerLaneFirstSource) {
    const dim4 s = {1, 66, 2, 5};
    const int per_c = s.h * s.w, count = s.c * per_c;
    constexpr uint32_t kLaneVal = 0x104, kB = 0x1000, kC = 0x2000, kD = 0x3000;
    constexpr uint32_t kR = 0x4000, kR0 = 0x5000, kR1 = 0x6000;
    std::vector<float> lane_val(64);
    for (int l = 0; l < 64; l++) {
        lane_val[l] = (float)(l % 9) - 4.0f;
        memcpy(lane_at(l, kLaneVal, 0, 4), &lane_val[l], 4);
    }
    std::vector<float> b(count), cv(count), dv(count);
    for (int i = 0; i < count; i++) {
        b[i] = (float)(i % 11) - 5.0f;
        cv[i] = 1000.0f + (float)i;
        dv[i] = -1000.0f - (float)i;
    }
    put<float>(kB, s, b);
    put<float>(kC, s, cv);
    put<float>(kD, s, dv);
    const select_operand_t s0 = {2, kLaneVal}, s1 = {0, kB}, s2 = {0, kC}, s3 = {0, kD};
    tpu_bdc_greater_select(kR, &s0, &s1, &s2, &s3, &s, DT_FP32, DT_FP32);
    tpu_bdc_minimum_less_select(kR0, kR1, &s0, &s1, &s2, &s3, &s, DT_FP32, DT_FP32);
    const std::vector<float> r = get<float>(kR, s), r0 = get<float>(kR0, s),
                             r1 = get<float>(kR1, s);
    for (int i = 0; i < count; i++) {
        const float a = lane_val[(i / per_c) % 64];
        ASSERT_EQ(fbits(r[i]), fbits(a > b[i] ? cv[i] : dv[i])) << i;
        ASSERT_EQ(fbits(r0[i]), fbits(a < b[i] ? a : b[i])) << i;
        ASSERT_EQ(fbits(r1[i]), fbits(a < b[i] ? cv[i] : dv[i])) << i;
    }
}

// ---------------------------------------------------------------------------
// Hand-built fused compare commands with the short-stride modes of A and B
// other than 0 and 3: compact (1) and one element per channel (2) are read
// views and the results land only in their aligned views; modes 4 to 7 stop
// in the view generator before anything is written.

class RawCmp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
        set_cur_nodechip_idx(0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    void finish() {
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= id_; });
    }
    void run(uint32_t *w) {
        set_reg_id_val(w, BD_CMD_ID, ++id_);
        cmodel_call_atomic(0, w, ENGINE_BD);
        finish();
    }
    uint32_t id_ = 0;
};

constexpr uint32_t kRawA = 0x0000, kRawB = 0x2000, kRawC = 0x4000, kRawD = 0x6000;
constexpr uint32_t kRawR0 = 0x10000, kRawR1 = 0x14000, kRawEnd = 0x18000;
constexpr dim4 kRawShape = {2, 4, 2, 3};

void raw_cmp(uint32_t *w, int op, int a_mode, int b_mode) {
    set_reg_id_val(w, BD_FUNC_F, BD_CMP);
    set_reg_id_val(w, BD_EU_TYPE, (uint32_t)op);
    set_reg_id_val(w, BD_LANE_MASK, ~0ull);
    set_reg_id_val(w, CMP_SIGN, 1);
    set_reg_id_val(w, CMP_AB_PREC, FP32);
    set_reg_id_val(w, CMP_CD_PREC, FP32);
    set_reg_id_val(w, CMP_A_SHORT_STR, (uint32_t)a_mode);
    set_reg_id_val(w, CMP_B_SHORT_STR, (uint32_t)b_mode);
    set_reg_id_val(w, CMP_N, (uint32_t)kRawShape.n);
    set_reg_id_val(w, CMP_C, (uint32_t)kRawShape.c);
    set_reg_id_val(w, CMP_H, (uint32_t)kRawShape.h);
    set_reg_id_val(w, CMP_W, (uint32_t)kRawShape.w);
    set_reg_id_val(w, CMP_A_ADDR, kRawA);
    set_reg_id_val(w, CMP_B_ADDR, kRawB);
    set_reg_id_val(w, CMP_C_ADDR, kRawC);
    set_reg_id_val(w, CMP_D_ADDR, kRawD);
    set_reg_id_val(w, CMP_R0_ADDR, kRawR0);
    set_reg_id_val(w, CMP_R1_ADDR, kRawR1);
}

// Element offset (in elements, in lane c) of (n, c, h, w) read in a mode:
// 0 aligned (16 FP32 per row), 1 compact, 2 one element per channel.
int64_t mode_elem(int mode, int n, int h, int w) {
    const int hw = kRawShape.h * kRawShape.w;
    if (mode == 0) return n * 16 + h * kRawShape.w + w;
    if (mode == 1) return n * hw + h * kRawShape.w + w;
    return 0;
}

TEST_F(RawCmp, CompactAndPerChannelSourcesWriteOnlyTheResultViews) {
    const std::pair<int, int> modes[] = {{1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 2}, {2, 1}};
    const dim4 &S = kRawShape;
    for (int op : {22, 23, 24, 25, 26}) {
        for (auto [am, bm] : modes) {
            // Sources: distinct small integers at every offset a view may read.
            for (int lane = 0; lane < 64; lane++) {
                for (int e = 0; e < 64; e++) {
                    const float fa = (float)((lane * 7 + e * 3) % 13) - 6.0f;
                    const float fb = (float)((lane * 5 + e) % 11) - 5.0f;
                    const float fc = 100.0f + (float)(lane * 64 + e);
                    const float fd = -100.0f - (float)(lane * 64 + e);
                    memcpy(lane_at(lane, kRawA, e, 4), &fa, 4);
                    memcpy(lane_at(lane, kRawB, e, 4), &fb, 4);
                    memcpy(lane_at(lane, kRawC, e, 4), &fc, 4);
                    memcpy(lane_at(lane, kRawD, e, 4), &fd, 4);
                }
                memset(lane_at(lane, kRawR0, 0, 1), 0xee, kRawEnd - kRawR0);
            }
            // The expected bytes of every lane from R0 to the end of R1's area.
            std::vector<std::vector<uint8_t>> want(
                64, std::vector<uint8_t>(kRawEnd - kRawR0, 0xee));
            const bool two = op == 22 || op == 25;
            for (int n = 0; n < S.n; n++)
                for (int c = 0; c < S.c; c++)
                    for (int h = 0; h < S.h; h++)
                        for (int w = 0; w < S.w; w++) {
                            float a, b, cv, dv;
                            memcpy(&a, lane_at(c, kRawA, mode_elem(am, n, h, w), 4), 4);
                            memcpy(&b, lane_at(c, kRawB, mode_elem(bm, n, h, w), 4), 4);
                            memcpy(&cv, lane_at(c, kRawC, mode_elem(0, n, h, w), 4), 4);
                            memcpy(&dv, lane_at(c, kRawD, mode_elem(0, n, h, w), 4), 4);
                            const int64_t e = mode_elem(0, n, h, w);
                            float r0, r1 = 0;
                            switch (op) {
                            case 22: r0 = a > b ? a : b; r1 = a > b ? cv : dv; break;
                            case 25: r0 = a < b ? a : b; r1 = a < b ? cv : dv; break;
                            case 23: r0 = a > b ? cv : dv; break;
                            case 24: r0 = a == b ? cv : dv; break;
                            default: r0 = a < b ? cv : dv; break;
                            }
                            memcpy(&want[c][e * 4], &r0, 4);
                            if (two) memcpy(&want[c][kRawR1 - kRawR0 + e * 4], &r1, 4);
                        }
            uint32_t w[32] = {};
            raw_cmp(w, op, am, bm);
            run(w);
            for (int lane = 0; lane < 64; lane++)
                ASSERT_EQ(0, memcmp(lane_at(lane, kRawR0, 0, 1), want[lane].data(),
                                    want[lane].size()))
                    << "op " << op << " modes " << am << "," << bm << " lane " << lane;
        }
    }
}

TEST_F(RawCmp, UnknownShortStrideModesStopInTheViewGenerator) {
    for (int mode = 4; mode < 8; mode++) {
        for (bool on_a : {true, false}) {
            uint32_t w[32] = {};
            raw_cmp(w, 23, on_a ? mode : 0, on_a ? 0 : mode);
            EXPECT_EXIT(QK_DEATH(run(w)), testing::ExitedWithCode(255),
                        qk_test::assert_re("qet9k/cmodel/src/cmodel_common", "tensor_info_generate",
                                           "[0-9]+", "0", "unknow short str"))
                << mode << (on_a ? " on A" : " on B");
        }
    }
}

}  // namespace

}  // namespace kernel_tpu_bdc_ops_test
