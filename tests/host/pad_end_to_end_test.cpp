// Pad end to end: the host runtime posts a named kernel that runs the pad
// entry adaptor (or the layer, the wrap-around routine or the five-axis form)
// between tpu_initialize and tpu_poll; the firmware routes it, the engine
// threads move and widen the data, and the host reads global memory back and
// compares it with a plain per-element reference written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_pad.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "layer_test_util.h"
#include "zelk_test_util.h"

namespace host_pad_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (16u << 20), kBuf = G + (40u << 20);
constexpr const char *kKernel = "pad_e2e";
constexpr uint8_t kGuard = 0xee;

enum pad_op : int32_t { OP_API_PAD, OP_CIRCULAR, OP_PAD3D };

// The kernel's record: dtype is a qk_data_type_t for the adaptor and a
// data_type_t for the layers; pad holds (before, after) per axis.
struct pad_args {
    int32_t op;
    int32_t switch_off;
    int32_t dims;
    int32_t dtype;
    int32_t type;
    float value;
    int32_t shape[8];
    int32_t pad[5][2];
    uint64_t in, out, buf;
};

// The wrap-around routine has no mode: the constant pad writes the interior,
// then the routine overwrites the regions with the offsets formed here.
void run_circular(const pad_args &a) {
    const int pad[4][2] = {{a.pad[0][0], a.pad[0][1]}, {a.pad[1][0], a.pad[1][1]},
                           {a.pad[2][0], a.pad[2][1]}, {a.pad[3][0], a.pad[3][1]}};
    const data_type_t dt = (data_type_t)a.dtype;
    nodechip_pad(a.in, a.out, a.shape[0], a.shape[1], a.shape[2], a.shape[3], 0.f, pad, 0, dt);
    const dim4 in = {a.shape[0], a.shape[1], a.shape[2], a.shape[3]};
    const dim4 out = {in.n + pad[0][0] + pad[0][1], in.c + pad[1][0] + pad[1][1],
                      in.h + pad[2][0] + pad[2][1], in.w + pad[3][0] + pad[3][1]};
    const dim4 S = {out.c * out.h * out.w, out.h * out.w, out.w, 1};
    const uint64_t s = dt == DT_FP32 ? 4 : dt == DT_FP16 ? 2 : 1;
    uint64_t o[8];
    o[0] = 0;
    o[1] = (uint64_t)(pad[0][0] + in.n) * S.n * s;
    o[2] = (uint64_t)pad[0][0] * S.n * s;
    o[3] = o[2] + (uint64_t)(pad[1][0] + in.c) * S.c * s;
    o[4] = o[2] + (uint64_t)pad[1][0] * S.c * s;
    o[5] = o[4] + (uint64_t)(pad[2][0] + in.h) * S.h * s;
    o[6] = o[4] + (uint64_t)pad[2][0] * S.h * s;
    o[7] = o[6] + (uint64_t)(pad[3][0] + in.w) * s;
    nodechip_pad_circular(a.out, in, out, o, S, pad, dt);
}

void pad_kernel(const void *record) {
    pad_args a;
    memcpy(&a, record, sizeof(a));
    if (a.switch_off) forbid_atomic_cmodel_assert();
    tpu_initialize();
    switch (a.op) {
    case OP_API_PAD: {
        tensor_spec_t in = {}, out = {};
        in.addr = a.in;
        in.dtype = a.dtype;
        in.dims = a.dims;
        memcpy(in.shape, a.shape, sizeof(in.shape));
        out.addr = a.out;
        pad_param_t p = {};
        memcpy(p.pad, a.pad, sizeof(p.pad));
        p.type = a.type;
        p.value = a.value;
        api_pad_global(&in, &out, &p);
        break;
    }
    case OP_CIRCULAR:
        run_circular(a);
        break;
    case OP_PAD3D:
        nodechip_pad3d(a.in, a.out, a.buf, a.shape[0], a.shape[1], a.shape[2], a.shape[3],
                       a.shape[4], a.value, a.pad, a.type, (data_type_t)a.dtype);
        break;
    }
    tpu_poll();
    if (a.switch_off) allow_atomic_cmodel_assert();
}

pad_args args_of(pad_op op, const std::vector<int> &shape, int32_t dtype, int type,
                 const std::vector<int> &pads) {
    pad_args a = {};
    a.op = op;
    a.dims = (int32_t)shape.size();
    a.dtype = dtype;
    a.type = type;
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    for (size_t i = 0; i < pads.size(); i++) a.pad[i / 2][i % 2] = pads[i];
    a.in = kIn;
    a.out = kOut;
    a.buf = kBuf;
    return a;
}

int32_t run_kernel(const pad_args &a) { return qk_test::kernel_request(kKernel, a); }

using qk_test::element_count;

std::vector<float> random_floats(size_t count, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-100.f, 100.f);
    std::vector<float> v(count);
    for (float &x : v) x = d(g);
    return v;
}

void put_floats(uint64_t addr, const std::vector<float> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * 4), 0);
}

std::vector<float> get_floats(uint64_t addr, size_t count) {
    return qk_test::read_back<float>(addr, count);
}

// Input index for output index i along an axis of input extent I with b
// before, or -1 for the constant.
int source_index(int i, int I, int b, int mode) {
    int x = i - b;
    if (x >= 0 && x < I) return x;
    switch (mode) {
    case 1: return x < 0 ? -x : 2 * (I - 1) - x;         // mirror without the edge
    case 2: return x < 0 ? -x - 1 : 2 * I - 1 - x;       // mirror with the edge
    case 3:
    case 4: return x < 0 ? 0 : I - 1;                    // the edge repeated
    case 5: return ((x % I) + I) % I;                    // wrap-around
    default: return -1;                                  // constant
    }
}

// Pads a dense tensor of any rank: each axis maps on its own.
std::vector<float> ref_pad(const std::vector<float> &in, const std::vector<int> &shape,
                           const std::vector<int> &pads, int mode, float value) {
    const size_t dims = shape.size();
    std::vector<int> os(dims);
    for (size_t k = 0; k < dims; k++) os[k] = shape[k] + pads[2 * k] + pads[2 * k + 1];
    std::vector<float> out(element_count(os));
    for (size_t j = 0; j < out.size(); j++) {
        size_t rest = j, src = 0, stride = 1;
        bool constant = false;
        for (size_t k = dims; k-- > 0;) {
            const int i = (int)(rest % os[k]);
            rest /= os[k];
            const int x = source_index(i, shape[k], pads[2 * k], mode);
            if (x < 0) constant = true;
            src += (size_t)(x < 0 ? 0 : x) * stride;
            stride *= shape[k];
        }
        out[j] = constant ? value : in[src];
    }
    return out;
}

class PadE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, pad_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Guard bytes before, over and after the output, and over the buffer.
    static void guard(size_t count) {
        const std::vector<uint8_t> g(count * 4 + 128, kGuard);
        ASSERT_EQ(qk_host_s2d(0, kOut - 64, g.data(), g.size()), 0);
        ASSERT_EQ(qk_host_s2d(0, kBuf, g.data(), g.size()), 0);
    }
    static void expect_guard(size_t count) {
        EXPECT_EQ(qk_test::read_back<uint8_t>(kOut - 64, 64), std::vector<uint8_t>(64, kGuard));
        EXPECT_EQ(qk_test::read_back<uint8_t>(kOut + count * 4, 64),
                  std::vector<uint8_t>(64, kGuard));
    }
    // Pads through the adaptor and checks against the reference.
    static void check(const std::vector<int> &shape, const std::vector<int> &pads, int type,
                      float value, uint32_t seed) {
        const std::vector<float> in = random_floats(element_count(shape), seed);
        put_floats(kIn, in);
        const std::vector<float> want = ref_pad(in, shape, pads, type, value);
        guard(want.size());
        // The adaptor takes the four-axis pads of the folded view.
        std::vector<int> p4(8, 0);
        const size_t dims = shape.size();
        for (size_t k = 0; k < dims && k < 3; k++) {
            p4[2 * k] = pads[2 * k];
            p4[2 * k + 1] = pads[2 * k + 1];
        }
        if (dims > 3) {
            p4[6] = pads[2 * (dims - 1)];
            p4[7] = pads[2 * (dims - 1) + 1];
        }
        pad_args a = args_of(OP_API_PAD, shape, QK_DTYPE_FP32, type, p4);
        a.value = value;
        ASSERT_EQ(run_kernel(a), 0);
        EXPECT_EQ(get_floats(kOut, want.size()), want)
            << "type " << type << ", " << shape.size() << "-d";
        expect_guard(want.size());
    }
};

TEST_F(PadE2E, RowOfFourByTwoOnEachSide) {
    const std::vector<float> row = {1, 2, 3, 4};  // a b c d
    const float v = -7;
    const std::vector<std::vector<float>> want = {
        {v, v, 1, 2, 3, 4, v, v},  // constant
        {3, 2, 1, 2, 3, 4, 3, 2},  // reflect
        {2, 1, 1, 2, 3, 4, 4, 3},  // symmetric
        {1, 1, 1, 2, 3, 4, 4, 4},  // replicate
        {1, 1, 1, 2, 3, 4, 4, 4},  // replicate
    };
    put_floats(kIn, row);
    for (int type = 0; type < 5; type++) {
        guard(8);
        pad_args a = args_of(OP_API_PAD, {1, 1, 1, 4}, QK_DTYPE_FP32, type,
                             {0, 0, 0, 0, 0, 0, 2, 2});
        a.value = v;
        ASSERT_EQ(run_kernel(a), 0);
        EXPECT_EQ(get_floats(kOut, 8), want[type]) << "type " << type;
        expect_guard(8);
    }
}

TEST_F(PadE2E, EveryModeOnEveryAxis) {
    struct pad_case {
        std::vector<int> shape, pads;
        std::vector<int> types;
    };
    const pad_case cases[] = {
        // h and w together: the corners per mode.
        {{1, 2, 3, 4}, {0, 0, 0, 0, 1, 2, 2, 1}, {0, 1, 2, 3, 4}},
        {{2, 3, 4, 5}, {0, 0, 0, 0, 3, 3, 4, 4}, {0, 1, 2, 3}},
        // n and c as well (not for replicate).
        {{2, 3, 4, 5}, {1, 1, 2, 1, 1, 2, 2, 1}, {0, 1, 2}},
        {{3, 3, 1, 1}, {2, 2, 2, 2, 0, 0, 0, 0}, {0, 1, 2}},
        // All pads 0: a plain copy.
        {{2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3}},
        // Fewer axes: missing ones are 1.
        {{6}, {2, 3}, {0, 1, 2}},
        {{4, 6}, {1, 2, 3, 2}, {0, 1, 2}},
        {{3, 4, 6}, {0, 0, 0, 0, 3, 2}, {0, 1, 2, 3}},
        {{3, 4, 6}, {0, 0, 1, 2, 3, 2}, {0, 1, 2}},
        // A 5-d input pads its merged trailing axes as one flat w.
        {{2, 3, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 1}, {0, 1, 2, 3}},
        // Many channels across the lanes.
        {{1, 150, 3, 4}, {0, 0, 0, 0, 2, 1, 1, 3}, {3}},
    };
    uint32_t seed = 1;
    for (const pad_case &c : cases) {
        for (int type : c.types) {
            std::vector<int> shape = c.shape, pads = c.pads;
            if (shape.size() == 5) {
                // The reference sees the five-axis tensor as (s0, s1, s2, s3 * s4).
                shape = {c.shape[0], c.shape[1], c.shape[2], c.shape[3] * c.shape[4]};
                pads = {c.pads[0], c.pads[1], c.pads[2], c.pads[3],
                        c.pads[4], c.pads[5], c.pads[8], c.pads[9]};
            }
            check(shape, pads, type, 2.5f, seed++);
            if (c.shape.size() == 5) {
                // And through the adaptor's own fold of the 5-d input.
                const std::vector<float> in = random_floats(element_count(c.shape), seed);
                put_floats(kIn, in);
                const std::vector<float> want = ref_pad(in, shape, pads, type, 2.5f);
                guard(want.size());
                pad_args a = args_of(OP_API_PAD, c.shape, QK_DTYPE_FP32, type, pads);
                a.value = 2.5f;
                ASSERT_EQ(run_kernel(a), 0);
                EXPECT_EQ(get_floats(kOut, want.size()), want) << "5-d type " << type;
                expect_guard(want.size());
            }
        }
    }
}

TEST_F(PadE2E, OtherTypesAndConstants) {
    // INT8 with a constant converted from FP32 (rounded half away from zero).
    const std::vector<int8_t> in = {1, -2, 3, -4, 5, -6};
    ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size()), 0);
    const std::vector<uint8_t> g(64, kGuard);
    ASSERT_EQ(qk_host_s2d(0, kOut, g.data(), g.size()), 0);
    pad_args a = args_of(OP_API_PAD, {2, 3}, QK_DTYPE_INT8, 0, {0, 0, 1, 1});
    a.value = 2.5f;
    ASSERT_EQ(run_kernel(a), 0);
    const std::vector<int8_t> want = {3, 1, -2, 3, 3, 3, -4, 5, -6, 3};
    EXPECT_EQ(qk_test::read_back<int8_t>(kOut, 10), want);
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut + 10, 16), std::vector<uint8_t>(16, kGuard));
}

TEST_F(PadE2E, EmptyInputBecomesAllConstant) {
    for (int type : {0, 3}) {
        guard(16);
        pad_args a = args_of(OP_API_PAD, {1, 1, 0, 4}, QK_DTYPE_FP32, type,
                             {0, 0, 0, 0, 2, 2, 0, 0});
        a.value = 9;
        ASSERT_EQ(run_kernel(a), 0);
        EXPECT_EQ(get_floats(kOut, 16), std::vector<float>(16, 9.f)) << type;
        expect_guard(16);
    }
    // An empty output issues nothing.
    guard(4);
    pad_args a = args_of(OP_API_PAD, {0, 1, 1, 4}, QK_DTYPE_FP32, 0, {0, 0, 0, 0, 0, 0, 1, 1});
    ASSERT_EQ(run_kernel(a), 0);
    expect_guard(0);
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut, 16), std::vector<uint8_t>(16, kGuard));
}

TEST_F(PadE2E, ReplicateOverSeveralSlices) {
    // 200 channels whose w lines do not fit half a lane at once: slices of
    // 64 channels, widened in place one after another.
    check({1, 200, 4200, 1}, {0, 0, 0, 0, 0, 0, 4, 0}, 3, 0.f, 41);
    // Two slices along h, then w.
    check({2, 100, 3, 1100}, {0, 0, 0, 0, 2, 1, 1, 2}, 4, 0.f, 43);
}

TEST_F(PadE2E, ReplicateWithTheSwitchOffIgnoresChannelPads) {
    const std::vector<int> shape = {1, 3, 2, 4};
    const std::vector<float> in = random_floats(24, 5);
    put_floats(kIn, in);
    // Output (1, 4, 2, 6): the pads of h and w are written from the first
    // interior channel on; nothing past the output.
    guard(48);
    pad_args a = args_of(OP_API_PAD, shape, QK_DTYPE_FP32, 3, {0, 0, 1, 0, 0, 0, 1, 1});
    a.switch_off = 1;
    ASSERT_EQ(run_kernel(a), 0);
    const std::vector<float> got = get_floats(kOut, 48);
    const std::vector<float> want = ref_pad(in, shape, {0, 0, 0, 0, 0, 0, 1, 1}, 3, 0.f);
    EXPECT_EQ(std::vector<float>(got.begin() + 12, got.end()), want);
    expect_guard(48);
}

TEST_F(PadE2E, CircularMatchesTheWrapAround) {
    const std::vector<int> shape = {2, 3, 4, 5};
    const std::vector<std::vector<int>> cases = {
        {0, 0, 0, 0, 0, 0, 2, 3},
        {0, 0, 0, 0, 4, 1, 3, 5},
        {1, 2, 3, 1, 2, 2, 1, 1},
    };
    for (const std::vector<int> &pads : cases) {
        const std::vector<float> in = random_floats(element_count(shape), 77);
        put_floats(kIn, in);
        const std::vector<float> want = ref_pad(in, shape, pads, 5, 0.f);
        guard(want.size());
        ASSERT_EQ(run_kernel(args_of(OP_CIRCULAR, shape, DT_FP32, 0, pads)), 0);
        EXPECT_EQ(get_floats(kOut, want.size()), want) << pads[0] << pads[2] << pads[4];
        expect_guard(want.size());
    }
}

TEST_F(PadE2E, FiveAxisPad) {
    const std::vector<int> shape = {2, 3, 2, 3, 4};
    const std::vector<float> in = random_floats(element_count(shape), 3);
    put_floats(kIn, in);
    // d, h, w only: one pass, buffer 0, the scratch area untouched.
    const std::vector<int> dhw = {0, 0, 0, 0, 1, 1, 2, 1, 1, 2};
    std::vector<float> want = ref_pad(in, shape, dhw, 1, 0.f);
    guard(want.size());
    pad_args a = args_of(OP_PAD3D, shape, DT_FP32, 1, dhw);
    a.buf = 0;
    ASSERT_EQ(run_kernel(a), 0);
    EXPECT_EQ(get_floats(kOut, want.size()), want);
    expect_guard(want.size());
    EXPECT_EQ(qk_test::read_back<uint8_t>(kBuf, 64), std::vector<uint8_t>(64, kGuard));
    // With n and c pads: the buffer holds the first pass, the output the second.
    const std::vector<int> all = {1, 0, 1, 2, 1, 1, 2, 1, 1, 2};
    want = ref_pad(in, shape, all, 0, 1.5f);
    guard(want.size());
    a = args_of(OP_PAD3D, shape, DT_FP32, 0, all);
    a.value = 1.5f;
    ASSERT_EQ(run_kernel(a), 0);
    EXPECT_EQ(get_floats(kOut, want.size()), want);
    expect_guard(want.size());
    const std::vector<float> first = ref_pad(in, shape, dhw, 0, 1.5f);
    EXPECT_EQ(get_floats(kBuf, first.size()), first);
}

// ---- refusals --------------------------------------------------------------------------------

std::string layer_err(const std::string &file, const std::string &func, const std::string &expr) {
    return qk_test::layer_request_re("firmware_core/src/global_layer/" + file, func, expr);
}

std::string refusal(const std::string &func, const std::string &expr) {
    return qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_pad", func, expr);
}

// Runs the kernel on a fresh node, for the death tests.
void run_fresh(const pad_args &a) {
    tpu_register_kernel_func(kKernel, pad_kernel);
    qk_host_open(0, kMem);
    run_kernel(a);
}

TEST(PadDeathTest, Refusals) {
    struct death_case {
        const char *name;
        std::vector<int> shape;
        int type;
        std::vector<int> pads;
        int status;
        std::string re;
    };
    const death_case cases[] = {
        {"unknown type", {1, 1, 1, 4}, 5, {0, 0, 0, 0, 0, 0, 1, 1}, 233,
         qk_test::re_escape("[ERR] Unknown pad type") +
             layer_err("nodechip_pad", "nodechip_pad", "0")},
        {"replicate with a c pad", {1, 2, 2, 4}, 3, {0, 0, 1, 0, 0, 0, 1, 1}, 233,
         layer_err("nodechip_pad", "nodechip_pad_replicate",
                   "pad[0][0] == 0 && pad[0][1] == 0 && pad[1][0] == 0 && pad[1][1] == 0")},
        {"reflect of the whole extent", {1, 1, 1, 4}, 1, {0, 0, 0, 0, 0, 0, 4, 0}, 255,
         refusal("nodechip_pad_reflect", "pad[axis][side] < in_shape[axis]")},
        {"symmetric past the extent", {1, 1, 3, 4}, 2, {0, 0, 0, 0, 0, 4, 0, 0}, 255,
         refusal("nodechip_pad_reflect", "pad[axis][side] <= in_shape[axis]")},
        {"negative count", {1, 1, 1, 4}, 0, {0, 0, 0, 0, 0, 0, -1, 2}, 255,
         refusal("nodechip_pad", "pad[i][0] >= 0 && pad[i][1] >= 0")},
        // Strides of negative extents would pass the int64 range.
        {"planes of 2^62 elements", {1, 3, INT32_MAX, INT32_MAX}, 0, {}, 233,
         layer_err("nodechip_pad", "nodechip_pad", "out_c * out_h * out_w <= (2147483647)")},
        {"negative extents", {1, INT32_MIN, INT32_MIN, INT32_MIN}, 0, {}, 255,
         refusal("nodechip_pad", "n >= 0 && c >= 0 && h >= 0 && w >= 0")},
        // Even one channel per lane does not fit half a lane.
        {"replicate line too long", {1, 1, 1, 40000}, 3, {0, 0, 0, 0, 1, 0, 0, 0}, 233,
         layer_err("nodechip_pad", "nodechip_pad_replicate", "pad_dim.c > 0")},
    };
    for (const death_case &c : cases) {
        const pad_args a = args_of(OP_API_PAD, c.shape, QK_DTYPE_FP32, c.type, c.pads);
        EXPECT_EXIT(QK_DEATH(run_fresh(a)),
                    testing::ExitedWithCode(c.status), c.re)
            << c.name;
    }
    // Switch off: an unknown type returns after the interior copy; a line
    // that never fits is refused in the unconditional form.
    pad_args a = args_of(OP_API_PAD, {1, 1, 1, 40000}, QK_DTYPE_FP32, 3, {0, 0, 0, 0, 1, 0, 0, 0});
    a.switch_off = 1;
    EXPECT_EXIT(QK_DEATH(run_fresh(a)),
                testing::ExitedWithCode(255),
                refusal("nodechip_pad_replicate", "pad_dim.c > 0"));
    // Five-axis checks against the extent.
    a = args_of(OP_PAD3D, {1, 1, 2, 2, 2}, DT_FP32, 0, {0, 0, 0, 0, 0, 3, 0, 0, 0, 0});
    EXPECT_EXIT(QK_DEATH(run_fresh(a)),
                testing::ExitedWithCode(233),
                layer_err("nodechip_pad3d", "nodechip_pad3d", "pad[(2)][(1)] <= input_d"));
    a = args_of(OP_PAD3D, {1, 1, 2, 2, 2}, DT_FP32, 0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EXIT(QK_DEATH(run_fresh(a)),
                testing::ExitedWithCode(233),
                layer_err("nodechip_pad3d", "nodechip_pad3d", "buffer_global_addr==0"));
}

TEST_F(PadE2E, UnknownTypeWithTheSwitchOff) {
    put_floats(kIn, {1, 2, 3, 4});
    guard(8);
    pad_args a = args_of(OP_API_PAD, {1, 1, 1, 4}, QK_DTYPE_FP32, 7, {0, 0, 0, 0, 0, 0, 2, 2});
    a.switch_off = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run_kernel(a), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERR] Unknown pad type"), std::string::npos) << out;
    // The interior was copied; the regions stay as they were.
    const std::vector<float> got = get_floats(kOut, 8);
    EXPECT_EQ(std::vector<float>(got.begin() + 2, got.begin() + 6),
              std::vector<float>({1, 2, 3, 4}));
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut, 8), std::vector<uint8_t>(8, kGuard));
}

}  // namespace

}  // namespace host_pad_end_to_end_test
