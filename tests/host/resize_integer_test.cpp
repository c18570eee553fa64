// Integer-factor resize: the index-table generators run in a named kernel
// and read back from lane 0, and the integer nearest paths through the
// resize request (id 38) or the entry adaptor, compared with plain index
// arithmetic written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_interp_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "resize_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_resize_integer_test {

namespace {

using qk_test::decode;
using qk_test::elem_type;
using qk_test::encode;
using qk_test::half_bits;
using qk_test::half_value;
using qk_test::narrow;
using qk_test::random_bytes;
using qk_test::random_values;

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input, table and output sit 16 MiB apart inside the 64 MiB that kMem opens. The largest output
// here is 640000 bytes (2 channels of 80 x 1000 FP32 values), so the regions cannot run into each
// other. A new case must keep its input below 16 MiB, and below 8 MiB where the adaptor test puts
// its buffer.
constexpr uint64_t kIn = G, kOut = G + (32u << 20), kTable = G + (16u << 20);
constexpr uint64_t kGuard = 64;
constexpr const char *kKernel = "resize_integer";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_interp_parallel";

// ---- the test kernel -----------------------------------------------------------------------

enum kernel_op : int32_t { OP_NAC_H, OP_NAC_W, OP_AC_H, OP_AC_W, OP_ADAPTOR };

// Passed to the kernel as raw bytes and copied back with memcpy, so it has to stay trivially
// copyable, without pointers or containers. The generator operations read op, the extents, dtype
// and dst; the adaptor reads the shapes, mode, flags and the three addresses.
struct kernel_args {
    int32_t op;
    int32_t in, out, out_h;  // generator extents
    int32_t dtype;           // data_type_t of the generator, qk_data_type_t of the adaptor
    int32_t shape_in[4], shape_out[4];
    int32_t mode, align_corners, half_pixel_centers;
    uint64_t src, dst, buf;
};

// Runs one generator or one adaptor call on the device side. Generator tables are built at local
// address 0 and then copied to a.dst, because the host reads results from global memory. The
// closing tpu_poll waits for the queued work, so the table or image is complete when the request
// returns.
void integer_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.op == OP_ADAPTOR) {
        // Both specs start zeroed and only the input's dtype is filled in; the output is described
        // by address and shape alone.
        tensor_spec_t in = {}, out = {};
        in.addr = a.src;
        in.dtype = a.dtype;
        in.dims = 4;
        memcpy(in.shape, a.shape_in, sizeof(a.shape_in));
        out.addr = a.dst;
        out.dims = 4;
        memcpy(out.shape, a.shape_out, sizeof(a.shape_out));
        interp_global_param_t p = {};
        p.align_corners = (uint8_t)a.align_corners;
        p.half_pixel_centers = (uint8_t)a.half_pixel_centers;
        p.resize_mode = a.mode;
        p.buffer_addr = a.buf;
        api_interp_global(&in, &out, &p);
    } else {
        // Element type in which the table is copied out. Only OP_NAC_H lets the caller choose; the
        // AC height table is copied as 32-bit words and both width tables as 16-bit ones, whatever
        // a.dtype says.
        data_type_t dt = a.op == OP_NAC_H  ? (data_type_t)a.dtype
                         : a.op == OP_AC_H ? DT_UINT32
                                           : DT_UINT16;
        int count = a.out;
        switch (a.op) {
            case OP_NAC_H:
                gen_NAC_h_gather_index(0, a.in, a.out, dt);
                break;
            case OP_NAC_W:
                gen_NAC_w_gather_index(0, a.in, a.out, a.out_h);
                break;
            case OP_AC_H:
                gen_AC_h_gather_index(0, a.in, a.out);
                break;
            default:
                gen_AC_w_gather_index(0, a.in, a.out, a.out_h);
                break;
        }
        // Width tables hold one index for each output pixel of a plane, not one per column, so the
        // count grows by the number of output rows: 4 columns and 2 rows give 8 entries.
        if (a.op == OP_NAC_W || a.op == OP_AC_W) count = a.out * a.out_h;
        // Types other than DT_UINT16 are copied as 32-bit words. A refused type such as DT_INT8
        // still reaches the generator unchanged, since this adjustment comes after the call.
        if (dt != DT_UINT16) dt = DT_UINT32;
        // With n, c and h of 1 the whole table is a single row of channel 0, so one lane holds all
        // of it and the copy yields consecutive entries.
        const dim4 shape = {1, 1, 1, count};
        tpu_gdma_cpy_L2S(a.dst, 0, &shape, nullptr, nullptr, dt);
    }
    tpu_poll();
}

// Sends the arguments with the kernel's name and hands back the request status. The device must be
// open and kKernel registered before this is called.
int32_t run_kernel(const kernel_args &a) {
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

// Registers the kernel once for the suite, but opens and closes the device around each test, so a
// failed open stops a test before its body runs.
class ResizeInteger : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, integer_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

// Runs one generator and returns its table widened to 32 bits, so 16-bit and 32-bit tables compare
// against the same expected lists. For OP_AC_H the caller must pass DT_UINT32: the kernel copies
// 32-bit words for it regardless, while a dt of DT_UINT16 would make the host read halves.
std::vector<uint32_t> generate(int32_t op, int in, int out, int out_h, data_type_t dt) {
    kernel_args a = {};
    a.op = op;
    a.in = in;
    a.out = out;
    a.out_h = out_h;
    a.dtype = dt;
    a.dst = kTable;
    EXPECT_EQ(run_kernel(a), 0);
    // Has to agree with the count the kernel copies, and the read width chosen below has to agree
    // with the kernel's dt.
    const size_t count = (size_t)out * (op == OP_NAC_W || op == OP_AC_W ? out_h : 1);
    std::vector<uint32_t> v(count);
    if (op == OP_NAC_W || op == OP_AC_W || dt == DT_UINT16) {
        const std::vector<uint16_t> h = qk_test::read_back<uint16_t>(kTable, count);
        for (size_t i = 0; i < count; i++) v[i] = h[i];
    } else {
        v = qk_test::read_back<uint32_t>(kTable, count);
    }
    return v;
}

// ---- references --------------------------------------------------------------------------

// Half-pixel source index of an integral factor: floor(max((o + 0.5) / f -
// 0.5, 0)) clamped to in - 1, in exact integers: floor((2o + 1 - f) / 2f).
int half_pixel_src(int o, int in, int out) {
    const int f = out / in;
    const int num = 2 * o + 1 - f;
    const int s = num < 0 ? 0 : num / (2 * f);
    return s < in - 1 ? s : in - 1;
}

// Repeats each source position factor times: 2 to 6 gives 0 0 0 1 1 1. It differs from
// half_pixel_src at position 3, so a case of this size tells the two rules apart. Assumes out is a
// multiple of in.
int plain_src(int o, int in, int out) { return o / (out / in); }

// Field order matters, because the cases fill it by position: batch, channels, input height and
// width, output height and width. The counts are widened to size_t before the first product.
struct shape4 {
    int n, c, ih, iw, oh, ow;
    size_t in_count() const { return (size_t)n * c * ih * iw; }
    size_t out_count() const { return (size_t)n * c * oh * ow; }
};

// Nearest-neighbour reference that moves es bytes per element without interpreting them, so it
// serves FP32, FP16 and INT8 alike and needs no tolerance. Batch and channel are folded into one
// plane index p, and src maps an output position to a source position on either axis.
template <typename F>
std::vector<uint8_t> ref_gather(const std::vector<uint8_t> &in, const shape4 &s, size_t es, F src) {
    std::vector<uint8_t> out(s.out_count() * es);
    for (size_t p = 0; p < (size_t)s.n * s.c; p++)
        for (int y = 0; y < s.oh; y++)
            for (int x = 0; x < s.ow; x++) {
                const size_t sy = (size_t)src(y, s.ih, s.oh), sx = (size_t)src(x, s.iw, s.ow);
                memcpy(&out[((p * s.oh + y) * s.ow + x) * es],
                       &in[((p * s.ih + sy) * s.iw + sx) * es], es);
            }
    return out;
}

// Fills the request for packed data at kIn and kOut. Fields not set here stay zero from the
// initialiser.
qk_api_interp_parallel_t record_of(const shape4 &s, int mode, bool ac, bool hp, int32_t type) {
    qk_api_interp_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.input_n = s.n;
    r.input_c = s.c;
    r.input_h = s.ih;
    r.input_w = s.iw;
    r.output_h = s.oh;
    r.output_w = s.ow;
    r.align_corners = ac ? 1 : 0;
    r.half_pixel_centers = hp ? 1 : 0;
    // The resize mode travels in platform_sp. The tests use 3, 5 and 7 for nearest and 4 for
    // bilinear.
    r.platform_sp = mode;
    r.dtype = type;
    return r;
}

// Runs the request over the input with guards around the output; returns
// the output and checks the guards.
std::vector<uint8_t> run_request(const qk_api_interp_parallel_t &r, const std::vector<uint8_t> &in,
                                 size_t out_bytes) {
    qk_test::write_global(kIn, in);
    // The fill covers the output as well as the guards, so an element the request fails to write
    // keeps 0xee instead of a plausible result from an earlier case.
    qk_test::write_global(kOut - kGuard, std::vector<uint8_t>(out_bytes + 2 * kGuard, 0xee));
    EXPECT_EQ(qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &r, sizeof(r)), 0);
    const std::vector<uint8_t> all =
        qk_test::read_back<uint8_t>(kOut - kGuard, out_bytes + 2 * kGuard);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + kGuard),
              std::vector<uint8_t>(kGuard, 0xee));
    EXPECT_EQ(std::vector<uint8_t>(all.end() - kGuard, all.end()),
              std::vector<uint8_t>(kGuard, 0xee));
    return std::vector<uint8_t>(all.begin() + kGuard, all.end() - kGuard);
}

// Pairs the API type code with the element size in bytes, which is all that the byte-moving
// nearest checks need.
struct type_case {
    int32_t api;
    size_t size;
};
constexpr type_case kF32 = {QK_DTYPE_FP32, 4}, kF16 = {QK_DTYPE_FP16, 2}, kI8 = {QK_DTYPE_INT8, 1};

// ---- generators ----------------------------------------------------------------------------

TEST_F(ResizeInteger, GeneratorTables) {
    struct gen_case {
        const char *name;
        int32_t op;
        int in, out, out_h;
        data_type_t dt;
        std::vector<uint32_t> want;
    };
    // Width tables are flat indices into a plane, so row r adds r * in to the column pattern. For
    // 2 to 4 the row is 0 0 0 1 and the second row becomes 2 2 2 3; for aligned 3 to 5 it is 0 0 1
    // 1 2, then 3 3 4 4 5.
    const std::vector<gen_case> cases = {
        {"NAC 3 to 6", OP_NAC_H, 3, 6, 1, DT_UINT32, {0, 0, 0, 1, 1, 2}},
        {"NAC 2 to 6", OP_NAC_H, 2, 6, 1, DT_UINT32, {0, 0, 0, 0, 1, 1}},
        {"NAC 3 to 6, 16 bits", OP_NAC_H, 3, 6, 1, DT_UINT16, {0, 0, 0, 1, 1, 2}},
        {"NAC 1 to 5", OP_NAC_H, 1, 5, 1, DT_UINT32, {0, 0, 0, 0, 0}},
        {"AC 3 to 5", OP_AC_H, 3, 5, 1, DT_UINT32, {0, 0, 1, 1, 2}},
        {"AC 4 to 7", OP_AC_H, 4, 7, 1, DT_UINT32, {0, 0, 1, 1, 2, 2, 3}},
        {"NAC w 2 to 4, 2 rows", OP_NAC_W, 2, 4, 2, DT_UINT16, {0, 0, 0, 1, 2, 2, 2, 3}},
        {"AC w 3 to 5, 2 rows", OP_AC_W, 3, 5, 2, DT_UINT16, {0, 0, 1, 1, 2, 3, 3, 4, 4, 5}},
    };
    for (const gen_case &c : cases)
        EXPECT_EQ(generate(c.op, c.in, c.out, c.out_h, c.dt), c.want) << c.name;
}

TEST_F(ResizeInteger, GeneratorsMatchTheFormulasOverManySizes) {
    for (int in : {2, 3, 5, 17, 100}) {
        for (int f : {1, 2, 3, 4, 7}) {
            const int out = in * f;
            std::vector<uint32_t> nac(out), ac(out);
            for (int o = 0; o < out; o++) {
                nac[o] = (uint32_t)half_pixel_src(o, in, out);
                // Aligned corners map the last output onto the last input: 3 to 6 gives o * 2 / 5,
                // which is 0 0 0 1 1 2. The smallest in is 2, so out - 1 is at least 1 and the
                // division is defined.
                ac[o] = (uint32_t)((int64_t)o * (in - 1) / (out - 1));
            }
            EXPECT_EQ(generate(OP_NAC_H, in, out, 1, DT_UINT32), nac) << in << " " << out;
            if (out > 1) {
                EXPECT_EQ(generate(OP_AC_H, in, out, 1, DT_UINT32), ac) << in << " " << out;
            }
        }
    }
}

// Body of a death-test child. It opens the device and registers the kernel itself because these
// tests do not use the fixture, and it ignores the status since the process is expected to exit
// inside the request.
void generator_in_child(int32_t op, int in, int out, int out_h, data_type_t dt) {
    qk_host_open(0, kMem);
    tpu_register_kernel_func(kKernel, integer_kernel);
    kernel_args a = {};
    a.op = op;
    a.in = in;
    a.out = out;
    a.out_h = out_h;
    a.dtype = dt;
    a.dst = kTable;
    run_kernel(a);
}

// A plain TEST, so the parent process opens no device for it. GoogleTest also runs suites whose
// names end in DeathTest ahead of the others. The limits reported through request_re exit with
// 233, the one through assert_re with 255.
TEST(ResizeIntegerDeathTest, GeneratorLimits) {
    EXPECT_EXIT(QK_DEATH(generator_in_child(OP_NAC_H, 3, 6, 1, DT_INT8)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "gen_NAC_h_gather_index", "[0-9]+",
                                    "dtype == DT_UINT32 || dtype == DT_UINT16")
                    .substr(1));
    // Each extent fits 16 bits on its own, but 300 * 300 = 90000 entries exceed the limit of 65535
    // on the product.
    EXPECT_EXIT(QK_DEATH(generator_in_child(OP_NAC_W, 100, 300, 300, DT_UINT16)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "gen_NAC_w_gather_index", "[0-9]+",
                                    "output_w * output_h <= 65535")
                    .substr(1));
    // With both extents at 1 the aligned ratio (in - 1) / (out - 1) would be 0 / 0, which the
    // asserted condition rules out.
    EXPECT_EXIT(QK_DEATH(generator_in_child(OP_AC_H, 1, 1, 1, DT_UINT32)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "gen_AC_h_gather_index", "[0-9]+",
                                   "in >= 1 && out >= 1 && (in > 1 || out > 1)", "in 1, out 1")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(generator_in_child(OP_AC_W, 100, 300, 300, DT_UINT16)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "gen_AC_w_gather_index", "[0-9]+",
                                    "output_w * output_h <= 65535")
                    .substr(1));
}

// ---- plain integer nearest -----------------------------------------------------------------

TEST_F(ResizeInteger, PlainNearestTwoByTwoToFourBySix) {
    // The factors differ, 2 in height and 3 in width, so swapping the axes would change the
    // result.
    const shape4 s = {1, 1, 2, 2, 4, 6};
    const std::vector<float> in = {1.0f, 2.0f, 3.0f, 4.0f};
    std::vector<uint8_t> bytes(16);
    memcpy(bytes.data(), in.data(), 16);
    const std::vector<uint8_t> got =
        run_request(record_of(s, 5, false, false, QK_DTYPE_FP32), bytes, 24 * 4);
    std::vector<float> out(24);
    memcpy(out.data(), got.data(), got.size());
    const std::vector<float> want = {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2,
                                     3, 3, 3, 4, 4, 4, 3, 3, 3, 4, 4, 4};
    EXPECT_EQ(out, want);
    EXPECT_EQ(out[1 * 6 + 0], in[0]);  // row 1 repeats input row 0
    EXPECT_EQ(out[0 * 6 + 5], in[1]);  // column 5 repeats input column 1
}

TEST_F(ResizeInteger, PlainNearestMatchesTheReference) {
    struct nearest_case {
        const char *name;
        shape4 s;
        int mode;
        bool ac, hp;
        type_case t;
    };
    // Modes 3 and 5, and mode 7 with both flags clear, are all held to the same block-repeat rule.
    // The larger shapes are there for sizes at which the work has to be divided, by batch, rows,
    // columns or repeats; the expected result does not depend on how it is divided.
    const std::vector<nearest_case> cases = {
        {"mode 5 FP32", {2, 3, 3, 5, 6, 15}, 5, false, false, kF32},
        {"mode 5 FP16", {2, 3, 3, 5, 6, 15}, 5, false, false, kF16},
        {"mode 5 INT8", {2, 3, 3, 5, 6, 15}, 5, false, false, kI8},
        {"mode 3", {1, 70, 4, 3, 8, 12}, 3, false, false, kF32},
        {"mode 7, flags clear", {1, 70, 4, 3, 8, 12}, 7, false, false, kF16},
        {"batch split", {3, 2, 32, 32, 128, 128}, 5, false, false, kF32},
        {"row split", {1, 2, 32, 32, 256, 256}, 5, false, false, kF32},
        {"column split", {1, 1, 2, 512, 16, 4096}, 5, false, false, kF32},
        {"row repeat split", {1, 1, 2, 2, 512, 256}, 5, false, false, kF32},
        {"column repeat split", {1, 1, 1, 1, 2, 20000}, 5, false, false, kF32},
        {"many channels", {1, 130, 2, 3, 4, 9}, 5, false, false, kI8},
    };
    uint32_t seed = 1;
    for (const nearest_case &c : cases) {
        // Random bytes rather than random numbers: nearest must carry any bit pattern through
        // unchanged, including those that would be NaN as floats. A new seed per case keeps one
        // case's data from matching the next.
        const std::vector<uint8_t> in = random_bytes(c.s.in_count() * c.t.size, seed++);
        const std::vector<uint8_t> got = run_request(record_of(c.s, c.mode, c.ac, c.hp, c.t.api),
                                                     in, c.s.out_count() * c.t.size);
        // Compared inside EXPECT_TRUE so that a failure prints the case name and not two large
        // byte vectors.
        EXPECT_TRUE(got == ref_gather(in, c.s, c.t.size, plain_src)) << c.name;
    }
}

// ---- half-pixel nearest --------------------------------------------------------------------

TEST_F(ResizeInteger, HalfPixelNearestMatchesTheReference) {
    struct hp_case {
        const char *name;
        shape4 s;
        bool ac;
        type_case t;
    };
    // The case with aligned corners also set is checked against the same half-pixel reference, so
    // in mode 7 the half-pixel flag decides the mapping. Cases with a factor of 1 or an input
    // height of 1 cover an axis on which the index is simply o or 0.
    const std::vector<hp_case> cases = {
        {"3 rows to 6", {1, 2, 3, 4, 6, 4}, false, kF32},
        {"input_h 1", {1, 3, 1, 4, 5, 8}, false, kF16},
        {"factor 1 in h, 2 in w", {2, 3, 4, 5, 4, 10}, false, kI8},
        {"aligned corners set", {1, 2, 3, 3, 9, 6}, true, kF32},
        {"factors 3 and 4, 70 channels", {2, 70, 5, 6, 15, 24}, false, kF16},
        {"row slices", {2, 3, 8, 64, 16, 1024}, false, kF32},
        {"row slices, factor 1 in w", {1, 2, 40, 1000, 80, 1000}, false, kF32},
    };
    uint32_t seed = 100;
    for (const hp_case &c : cases) {
        const std::vector<uint8_t> in = random_bytes(c.s.in_count() * c.t.size, seed++);
        const std::vector<uint8_t> got =
            run_request(record_of(c.s, 7, c.ac, true, c.t.api), in, c.s.out_count() * c.t.size);
        EXPECT_TRUE(got == ref_gather(in, c.s, c.t.size, half_pixel_src)) << c.name;
    }
}

// The whole-sample variant keeps its row table in the caller's buffer, the
// row-sliced one at the start of L2 SRAM.
TEST_F(ResizeInteger, HalfPixelTablesGoWhereTheVariantSays) {
    struct table_case {
        const char *name;
        shape4 s;
        bool in_l2;
    };
    const std::vector<table_case> cases = {
        {"whole samples", {1, 3, 3, 4, 6, 8}, false},
        {"row slices", {1, 3, 8, 64, 16, 1024}, true},
    };
    // Lies 8 MiB into global memory, clear of the input at the start and the output at 32 MiB.
    const uint64_t buf = G + (8u << 20);
    for (const table_case &c : cases) {
        // Host pointer to the L2 memory, so the test can fill and inspect it directly instead of
        // going through a request.
        uint8_t *l2 = static_cast<uint8_t *>(tpu_l2_sram_addr(tpu_l2_sram_get_start_addr()));
        ASSERT_NE(l2, nullptr);
        // Must be larger than either table: 3 channels * 6 rows * 4 bytes = 72 and 3 * 16 * 4 =
        // 192. The bytes after the table show whether anything was written past its end.
        const size_t guard = 4096;
        // Both places are refilled on each pass, otherwise the table left by the previous case
        // would break the check that the unused place is untouched.
        memset(l2, 0x5a, guard);
        qk_test::write_global(buf, std::vector<uint8_t>(guard, 0x5a));
        const std::vector<uint8_t> in = random_bytes(c.s.in_count() * 4, 7);
        qk_test::write_global(kIn, in);
        kernel_args a = {};
        // Goes through the entry adaptor, not the request, because the adaptor's parameters carry
        // the buffer address that this test needs to control.
        a.op = OP_ADAPTOR;
        a.dtype = QK_DTYPE_FP32;
        const int32_t si[4] = {c.s.n, c.s.c, c.s.ih, c.s.iw},
                      so[4] = {c.s.n, c.s.c, c.s.oh, c.s.ow};
        memcpy(a.shape_in, si, sizeof(si));
        memcpy(a.shape_out, so, sizeof(so));
        a.mode = 7;
        a.half_pixel_centers = 1;
        a.src = kIn;
        a.dst = kOut;
        a.buf = buf;
        ASSERT_EQ(run_kernel(a), 0);
        EXPECT_TRUE(qk_test::read_back<uint8_t>(kOut, c.s.out_count() * 4) ==
                    ref_gather(in, c.s, 4, half_pixel_src))
            << c.name;
        // The table: output_h words per channel.
        std::vector<uint32_t> want;
        // The same row list is repeated for each channel. For 3 rows to 6 with 3 channels that is
        // 0 0 0 1 1 2 three times, 18 words.
        for (int ch = 0; ch < c.s.c; ch++)
            for (int y = 0; y < c.s.oh; y++)
                want.push_back((uint32_t)half_pixel_src(y, c.s.ih, c.s.oh));
        const size_t table_bytes = want.size() * 4;
        std::vector<uint32_t> l2_table(want.size());
        // Both candidate places are read whichever one the case expects, so the checks can cover
        // the chosen place and the one that must stay as it was.
        memcpy(l2_table.data(), l2, table_bytes);
        const std::vector<uint32_t> buf_table = qk_test::read_back<uint32_t>(buf, want.size());
        const std::vector<uint8_t> buf_rest =
            qk_test::read_back<uint8_t>(buf + table_bytes, guard - table_bytes);
        EXPECT_EQ(c.in_l2 ? l2_table : buf_table, want) << c.name;
        // Everything else keeps the guard pattern.
        const std::vector<uint8_t> pattern(guard - table_bytes, 0x5a);
        EXPECT_EQ(std::vector<uint8_t>(l2 + table_bytes, l2 + guard), pattern) << c.name;
        EXPECT_EQ(buf_rest, pattern) << c.name;
        // The place not chosen must still hold the fill pattern where the table would have been;
        // the check above covers only the bytes after it.
        if (c.in_l2) {
            EXPECT_EQ(buf_table, std::vector<uint32_t>(want.size(), 0x5a5a5a5au)) << c.name;
        } else {
            EXPECT_EQ(l2_table, std::vector<uint32_t>(want.size(), 0x5a5a5a5au)) << c.name;
        }
    }
}

// ---- integer bilinear ----------------------------------------------------------------------


constexpr elem_type kBF32 = {QK_DTYPE_FP32, DT_FP32, 4}, kBF16h = {QK_DTYPE_FP16, DT_FP16, 2},
                     kBBF16 = {QK_DTYPE_BFP16, DT_BFP16, 2};

// One output position of an axis: a copy of i0, or i0 + (i1 - i0) * w.
struct tap {
    int i0, i1;
    // False means the value is taken as it is, without arithmetic or rounding, and w is ignored.
    bool blend;
    float w;
};

// Without aligned corners: the first g and last f - g positions copy the
// border, position g + i * f + j blends blocks i and i + 1 with the phase
// weight, accumulated by adding 1 / f (or computed directly, row slices).
std::vector<tap> nac_taps(int in, int out, bool direct) {
    // For 2 to 4, f is 2 and g is 1: position 0 copies 0, positions 1 and 2 blend 0 and 1 with
    // weights 0.25 and 0.75, position 3 copies 1. For 2 to 6, f is 3 and g is 1: position 0 copies
    // 0, positions 1 to 3 blend with 0, 1/3 and 2/3, positions 4 and 5 copy 1.
    const int f = out / in, g = f / 2;
    const float inv = 1.0f / (float)f;
    std::vector<float> w(f, 0.0f);
    // An odd factor has an output position exactly on a source sample, so its weight 0 stays in
    // w[0] and the loop starts at j = 1 with 1 / f. An even factor has none and starts half a step
    // in, at 0.5 / f.
    float acc = f % 2 == 1 ? inv : 0.5f * inv;
    for (int j = f % 2; j < f; j++) {
        // Adding 1 / f repeatedly and multiplying by j can round differently in single precision.
        // The results are compared exactly, so the reference has to follow the way the path under
        // test forms its weights.
        w[j] = direct ? (f % 2 == 0 ? (float)j * inv + 0.5f * inv : (float)j * inv) : acc;
        acc = acc + inv;
    }
    std::vector<tap> t(out);
    for (int o = 0; o < out; o++) {
        // An input of 1 has no second block to blend with, and a factor of 1 is a straight copy,
        // so both take the copy branch at every position.
        if (in == 1 || f == 1 || o < g || o >= out - f + g) {
            const int i0 = std::min(std::max((o - g) < 0 ? 0 : (o - g) / f, 0), in - 1);
            t[o] = {i0, i0, false, 0.0f};
        } else {
            const int i = (o - g) / f, j = (o - g) % f;
            // The border test above keeps o - g below (in - 1) * f, so i is at most in - 2 and i +
            // 1 stays inside the input.
            t[o] = {i, i + 1, true, w[j]};
        }
    }
    return t;
}

// With aligned corners: floor(o * D / E) and the weight ((step * i) mod n) / n.
std::vector<tap> ac_taps(int in, int out) {
    std::vector<tap> t(out);
    // These two cases are pure copies and are handled first, which also keeps D from being 0 in
    // the reduction below.
    if (in == 1 || in == out) {
        for (int o = 0; o < out; o++) t[o] = {in == 1 ? 0 : o, in == 1 ? 0 : o, false, 0.0f};
        return t;
    }
    const int D = in - 1, E = out - 1;
    // Euclid's algorithm; a ends as the greatest common divisor of D and E.
    int a = D, b = E;
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    // D / E in lowest terms, so the weights repeat every n positions. For 3 to 9, 2 / 8 becomes
    // step 1 and n 4: position 3 has i0 = 0 and weight 3/4, position 6 has i0 = 1 and weight 2/4.
    const int step = D / a, n = E / a;
    for (int o = 0; o < out; o++) {
        const int i0 = (int)((int64_t)o * D / E);
        // The remainder is taken in integers, so the single division is the only rounding in the
        // weight. At the last position i0 is in - 1, i1 is clamped to the same index, and the
        // weight is 0 because n divides E, which yields the last input value.
        t[o] = {i0, std::min(i0 + 1, in - 1), true, (float)((step * (o % n)) % n) / (float)n};
    }
    return t;
}

// Rounds the difference, the weight, the product and the sum to dt one after another. Folding
// these into one expression would round once and could differ in the last bit for FP16 and BF16,
// which the exact comparison would report.
float lerp(float a, float b, float w, data_type_t dt) {
    const float d = narrow(b - a, dt);
    const float m = narrow(d * narrow(w, dt), dt);
    return narrow(a + m, dt);
}

// h first, then w, each operation rounded in the type.
std::vector<float> ref_bilinear(const std::vector<float> &in, const shape4 &s,
                                const std::vector<tap> &th, const std::vector<tap> &tw,
                                data_type_t dt) {
    // mid holds the image after the height pass: output rows by input columns. The order of the
    // passes cannot be swapped, because each one rounds and the other order may give different
    // last bits.
    std::vector<float> mid((size_t)s.n * s.c * s.oh * s.iw), out(s.out_count());
    for (size_t p = 0; p < (size_t)s.n * s.c; p++) {
        for (int y = 0; y < s.oh; y++)
            for (int x = 0; x < s.iw; x++) {
                const float a = in[(p * s.ih + th[y].i0) * s.iw + x];
                const float b = in[(p * s.ih + th[y].i1) * s.iw + x];
                mid[(p * s.oh + y) * s.iw + x] = th[y].blend ? lerp(a, b, th[y].w, dt) : a;
            }
        for (int y = 0; y < s.oh; y++)
            for (int x = 0; x < s.ow; x++) {
                const float a = mid[(p * s.oh + y) * s.iw + tw[x].i0];
                const float b = mid[(p * s.oh + y) * s.iw + tw[x].i1];
                out[(p * s.oh + y) * s.ow + x] = tw[x].blend ? lerp(a, b, tw[x].w, dt) : a;
            }
    }
    return out;
}

struct bilinear_case {
    const char *name;
    shape4 s;
    bool ac;
    elem_type t;
    bool direct_h;  // row slices without aligned corners: direct h weights
};

// Runs one mode 4 request and compares it exactly with the two-pass reference. Only the height
// axis can use directly computed weights; the width axis passes false and so uses accumulated
// ones.
void check_bilinear(const bilinear_case &c, uint32_t seed) {
    const std::vector<float> in = random_values(c.s.in_count(), seed);
    const std::vector<uint8_t> got = run_request(record_of(c.s, 4, c.ac, false, c.t.api),
                                                 encode(in, c.t), c.s.out_count() * c.t.size);
    const std::vector<tap> th =
        c.ac ? ac_taps(c.s.ih, c.s.oh) : nac_taps(c.s.ih, c.s.oh, c.direct_h);
    const std::vector<tap> tw = c.ac ? ac_taps(c.s.iw, c.s.ow) : nac_taps(c.s.iw, c.s.ow, false);
    const std::vector<float> want = ref_bilinear(in, c.s, th, tw, c.t.dt);
    const std::vector<float> out = decode(got, c.t);
    size_t bad = 0;
    // Written as a negated equality so that a NaN counts as a mismatch. The counter advances on
    // each mismatch, but only the first five are printed, which keeps a fully wrong image from
    // flooding the log.
    for (size_t i = 0; i < want.size(); i++)
        if (!(out[i] == want[i]) && bad++ < 5)
            ADD_FAILURE() << c.name << ": element " << i << " is " << out[i] << ", want "
                          << want[i];
    EXPECT_EQ(bad, 0u) << c.name;
}

TEST_F(ResizeInteger, IntegerBilinearMatchesTheReference) {
    // The last field is true just for the row-sliced cases without aligned corners. With aligned
    // corners it has no effect, since ac_taps takes no such choice.
    const std::vector<bilinear_case> cases = {
        {"factor 2", {1, 2, 3, 4, 6, 8}, false, kBF32, false},
        {"factor 3", {2, 3, 4, 3, 12, 9}, false, kBF32, false},
        {"factor 3, FP16", {1, 3, 4, 3, 12, 9}, false, kBF16h, false},
        {"factors 4 and 5, BF16", {1, 70, 3, 4, 12, 20}, false, kBBF16, false},
        {"factor 1 in h", {1, 2, 5, 4, 5, 12}, false, kBF32, false},
        {"factor 1 in w", {1, 2, 5, 4, 15, 4}, false, kBF16h, false},
        {"input_h 1", {1, 2, 1, 4, 3, 8}, false, kBF32, false},
        {"input_w 1", {1, 2, 3, 1, 6, 4}, false, kBF32, false},
        {"row slices, factor 2", {2, 1, 8, 32, 16, 1024}, false, kBF32, true},
        {"row slices, factor 3", {1, 2, 10, 300, 30, 600}, false, kBF32, true},
        {"row slices, FP16", {1, 1, 9, 200, 45, 800}, false, kBF16h, true},
        {"aligned: 2 rows to 4", {1, 2, 2, 3, 4, 3}, true, kBF32, false},
        {"aligned: factors 2 and 3", {2, 3, 3, 4, 6, 12}, true, kBF32, false},
        {"aligned: FP16, 70 channels", {1, 70, 4, 3, 8, 9}, true, kBF16h, false},
        {"aligned: BF16", {1, 2, 5, 2, 20, 8}, true, kBBF16, false},
        {"aligned: input_w 1", {1, 2, 3, 1, 6, 5}, true, kBF32, false},
        {"aligned: input_h 1", {1, 2, 1, 3, 4, 6}, true, kBF32, false},
        {"aligned: factor 1 in w", {1, 2, 3, 5, 9, 5}, true, kBF32, false},
        {"aligned: row slices", {2, 2, 3, 100, 9, 1000}, true, kBF32, false},
        {"aligned: row slices, FP16", {1, 1, 7, 300, 35, 1200}, true, kBF16h, false},
    };
    uint32_t seed = 500;
    for (const bilinear_case &c : cases) check_bilinear(c, seed++);
}

TEST_F(ResizeInteger, BilinearWithoutAlignedCornersEdges) {
    // Factor 2 in h only: border rows copied, rows 1 and 2 blended by 0.25
    // and 0.75.
    const shape4 s = {1, 1, 2, 3, 4, 3};
    // The values and the weights 0.25 and 0.75 are exact in binary, so the expected sums below
    // hold without rounding. For x = 1, row 1 is 0.75 * 8 + 0.25 * 16 = 10 and row 2 is 14.
    const std::vector<float> in = {0.0f, 8.0f, -4.0f, 4.0f, 16.0f, 4.0f};
    const std::vector<uint8_t> got =
        run_request(record_of(s, 4, false, false, QK_DTYPE_FP32), encode(in, kBF32), 12 * 4);
    const std::vector<float> out = decode(got, kBF32);
    for (int x = 0; x < 3; x++) {
        EXPECT_EQ(out[0 * 3 + x], in[x]);
        EXPECT_EQ(out[1 * 3 + x], 0.75f * in[x] + 0.25f * in[3 + x]);
        EXPECT_EQ(out[2 * 3 + x], 0.25f * in[x] + 0.75f * in[3 + x]);
        EXPECT_EQ(out[3 * 3 + x], in[3 + x]);
    }
    // Factor 3, FP16: row 1 is input row 0; row 2 uses the FP16 value
    // nearest to the single-precision 1/3.
    const shape4 s3 = {1, 1, 2, 1, 6, 1};
    const std::vector<float> in3 = {0.0f, 3.0f};
    const std::vector<float> out3 =
        decode(run_request(record_of(s3, 4, false, false, QK_DTYPE_FP16), encode(in3, kBF16h), 12),
               kBF16h);
    // In FP16 one third is 1365/4096. Three times that is 4095/4096, which lies halfway between
    // two FP16 values, so the expected value must itself go through narrow rather than be written
    // as 1.
    const float third = half_value(half_bits(narrow(1.0f / 3.0f, DT_FP16)));
    EXPECT_EQ(out3[1], 0.0f);
    EXPECT_EQ(out3[2], narrow(3.0f * third, DT_FP16));
    EXPECT_EQ(out3[5], 3.0f);
}

TEST_F(ResizeInteger, BilinearWithAlignedCornersEdges) {
    // 2 rows to 4: weights 0, 1/3, 2/3, and row 3 is input row 1.
    const shape4 s = {1, 1, 2, 2, 4, 2};
    const std::vector<float> in = {0.0f, 8.0f, 3.0f, -4.0f};
    const std::vector<float> out = decode(
        run_request(record_of(s, 4, true, false, QK_DTYPE_FP32), encode(in, kBF32), 8 * 4), kBF32);
    for (int x = 0; x < 2; x++) {
        const float d = in[2 + x] - in[x];
        EXPECT_EQ(out[0 * 2 + x], in[x]);
        // The lower row is 0 in column 0 and 8 in column 1, with differences 3 and -12, so the
        // blend is checked both rising and falling.
        EXPECT_EQ(out[1 * 2 + x], in[x] + d * (1.0f / 3.0f));
        EXPECT_EQ(out[2 * 2 + x], in[x] + d * (2.0f / 3.0f));
        EXPECT_EQ(out[3 * 2 + x], in[2 + x]);
    }
    // input_w 1: every output column is the input column.
    const shape4 s1 = {1, 1, 2, 1, 2, 5};
    // The height stays at 2, a factor of 1, so only the width axis, with its single input column,
    // is under test.
    const std::vector<float> out1 = decode(run_request(record_of(s1, 4, true, false, QK_DTYPE_FP32),
                                                       encode({1.5f, -2.0f}, kBF32), 10 * 4),
                                           kBF32);
    EXPECT_EQ(out1, std::vector<float>({1.5f, 1.5f, 1.5f, 1.5f, 1.5f, -2, -2, -2, -2, -2}));
}

// ---- refusals ------------------------------------------------------------------------------

std::string unconditional_re(const std::string &func, const std::string &expr,
                             const std::string &info) {
    // The numeric part of the message is matched as any digits, so edits that move the assertion
    // do not break the tests.
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, info).substr(1);
}

// Body of a death-test child for a full request. It opens its own device, and the status is
// dropped because the process should exit before the request returns.
void request_in_child(const qk_api_interp_parallel_t &r) {
    qk_host_open(0, kMem);
    qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &r, sizeof(r));
}

TEST(ResizeIntegerDeathTest, RefusedRequests) {
    struct refusal {
        const char *name;
        qk_api_interp_parallel_t rec;
        std::string re;
    };
    std::vector<refusal> cases;
    // Batch, input height and input width are all 1 here, which leaves the 65600 channels as the
    // only input dimension to divide, and that is the one the message names.
    cases.push_back({"plain nearest that cannot be split",
                     record_of({1, 65600, 1, 1, 2, 2}, 5, false, false, QK_DTYPE_FP32),
                     unconditional_re("enlarge_nearest_integer_size_no_pad_nac", "false",
                                      "tensor can not be split, so try to split c-dim" +
                                          std::string(45, ' ') + "or implement a cpu layer")});
    // c 1000 and output_h 600: 2400000 table bytes.
    cases.push_back({"half-pixel table beyond L2 SRAM",
                     record_of({1, 1000, 300, 1, 600, 1}, 7, false, true, QK_DTYPE_INT8),
                     unconditional_re("enlarge_nearest_integer_size_no_pad_type2__n_split_loop",
                                      "table_bytes <= tpu_l2_sram_size()", "table bytes 2400000")});
    qk_api_interp_parallel_t over = record_of({1, 2, 3, 4, 6, 4}, 7, false, true, QK_DTYPE_FP32);
    // Puts the output 16 bytes into the table's range. The table takes 2 channels * 6 rows * 4
    // bytes = 48 bytes from 0x10000000. The other sizes in the message follow from the shape: 2 *
    // 3 * 4 * 4 = 96 input bytes and 2 * 6 * 4 * 4 = 192 output bytes.
    over.output_global_addr = 0x10000010;
    cases.push_back({"output over the half-pixel table", over,
                     unconditional_re("enlarge_nearest_integer_size_no_pad_type2__n_split_loop",
                                      "scratch tables outside input and output",
                                      "buffer 0x10000000, 48 table bytes; input 0x100000000, 96 "
                                      "bytes; output 0x10000010, 192 bytes")});
    // 64 channels * 16384 output rows * 4 bytes = 4194304 table bytes, while the image itself is
    // just one column wide.
    cases.push_back({"whole-sample bilinear with a 4 MB table",
                     record_of({1, 64, 2, 1, 16384, 1}, 4, false, false, QK_DTYPE_FP16),
                     unconditional_re("enlarge_bilinear_integer_size_no_pad_nac__n_split_loop",
                                      "table_bytes <= tpu_l2_sram_size()", "table bytes 4194304")});
    // Each refusal needs its own child because the process exits. The expected text is the escaped
    // API name line followed directly by the assertion message, so both have to appear in that
    // order.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(request_in_child(c.rec)), testing::ExitedWithCode(255),
                    qk_test::re_escape("QK_API_ID_INTERP_PARALLEL: qk_api_interp\n") + c.re)
            << c.name;
}

}  // namespace

}  // namespace host_resize_integer_test
