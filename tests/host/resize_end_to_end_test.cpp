// Resize end to end: the host runtime posts the resize request (id 38) or a
// named kernel that runs the entry adaptor or the layer between
// tpu_initialize and tpu_poll; the firmware routes it, the engine threads
// compute, and the host reads global memory back and compares it with plain
// single-precision references written here.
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
#include "qk_fatal.h"
#include "qk_host.h"
#include "resize_test_util.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_resize_end_to_end_test {

namespace {

using qk_test::elem_type;
using qk_test::encode;
using qk_test::half_bits;
using qk_test::narrow;
using qk_test::random_bytes;
using qk_test::random_values;

// Input and output each get a 32 MiB half of the 64 MiB device memory. The larger cases below need
// well under 1 MiB per buffer, so neither half reaches the other or the end of memory.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (32u << 20);
// Scratch address passed to the layer and adaptor by the test kernel. The request path uses the
// same address, as the "buffer 0x10000000" in the expected refusal messages shows, so the overlap
// cases can aim an output at it.
constexpr uint64_t kL2 = 0x10000000;
// Bytes of 0xee kept next to an output. kOut lies far above the input, so the guard below it never
// touches input data.
constexpr uint64_t kGuard = 64;
constexpr const char *kKernel = "resize_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_interp_parallel";

// ---- element types -------------------------------------------------------------------------

constexpr elem_type kF32 = {QK_DTYPE_FP32, DT_FP32, 4};
// Each entry pairs the type code that goes into a request record with the type the kernel computes
// in and the element size in bytes. The two codes are not interchangeable: records and the adaptor
// take the first, the layer takes the second.
constexpr elem_type kF16 = {QK_DTYPE_FP16, DT_FP16, 2};
constexpr elem_type kBF16 = {QK_DTYPE_BFP16, DT_BFP16, 2};
constexpr elem_type kI8 = {QK_DTYPE_INT8, DT_INT8, 1};
constexpr elem_type kI32 = {QK_DTYPE_INT32, DT_INT32, 4};

// ---- references --------------------------------------------------------------------------

float corner_scale(int in, int out) { return out > 1 ? (float)(in - 1) / (float)(out - 1) : 0.0f; }
// The cast comes before the division, so 3 to 5 gives 0.6 and not an integer 0.
float ratio_scale(int in, int out) { return (float)in / (float)out; }

// Source index of output coordinate x on one axis of the nearest path.
int nearest_src(int mode, bool ac, bool hp, int x, int in, int out) {
    // Mode 2 uses the corner scale and mode 5 the ratio whatever the flags say; for the remaining
    // modes align_corners decides. With one output position the corner scale is 0, so the only
    // sample is index 0.
    float scale;
    if (mode == 2)
        scale = corner_scale(in, out);
    else if (mode == 5)
        scale = ratio_scale(in, out);
    else
        scale = ac ? corner_scale(in, out) : ratio_scale(in, out);
    // The half-pixel shift belongs to mode 7 alone and combines with either scale. For 3 to 2 with
    // the ratio 1.5, x = 1 gives 1.5 * 1.5 - 0.5 = 1.75, index 1; with the corner scale 2 it gives
    // 2.5, clamped to 2.
    const bool half = mode == 7 && hp;
    float v = (float)x;
    if (half) v = v + 0.5f;
    v = v * scale;
    if (half) v = v - 0.5f;
    // The clamp precedes the integer conversion, so the index stays within 0 to in - 1. The
    // half-pixel shift can leave that range at both ends.
    v = std::min(std::max(v, 0.0f), (float)(in - 1));
    // Only aligned mode 7 without half pixels rounds, with ties going away from zero. For 4 to 3
    // the scale is 1.5, so x = 1 samples 1.5 and picks index 2, where floor would pick 1.
    if (mode == 7 && !hp && ac) return (int)std::round(v);
    return (int)std::floor(v);
}

// One resize geometry: n and c are shared by input and output, since only height and width change.
struct shape4 {
    int n, c, ih, iw, oh, ow;
    // Casting the first factor makes the whole product size_t arithmetic, so it is not limited to
    // the range of int.
    size_t in_count() const { return (size_t)n * c * ih * iw; }
    size_t out_count() const { return (size_t)n * c * oh * ow; }
};

// Works on raw bytes with es as the element size, so one reference serves every type and any bit
// pattern survives unchanged. No arithmetic touches the values, which is why the tests may feed it
// random bytes.
std::vector<uint8_t> ref_nearest(const std::vector<uint8_t> &in, const shape4 &s, int mode,
                                 bool ac, bool hp, size_t es) {
    std::vector<uint8_t> out(s.out_count() * es);
    // The row and column rules are independent, so each axis is mapped once and the tables are
    // reused for all planes.
    std::vector<int> sh(s.oh), sw(s.ow);
    for (int y = 0; y < s.oh; y++) sh[y] = nearest_src(mode, ac, hp, y, s.ih, s.oh);
    for (int x = 0; x < s.ow; x++) sw[x] = nearest_src(mode, ac, hp, x, s.iw, s.ow);
    // n and c collapse into one plane index p, which also makes the offset arithmetic below
    // size_t.
    for (size_t p = 0; p < (size_t)s.n * s.c; p++)
        for (int y = 0; y < s.oh; y++)
            for (int x = 0; x < s.ow; x++)
                memcpy(&out[((p * s.oh + y) * s.ow + x) * es],
                       &in[((p * s.ih + sh[y]) * s.iw + sw[x]) * es], es);
    return out;
}

// The two neighbouring source indices on one axis and the weight of i1; i0 has weight 1 - f.
struct bil_coord {
    int i0, i1;
    float f;
};

bil_coord bilinear_src(int mode, bool ac, int x, int in, int out) {
    // Mode 0 uses the corner scale even when ac is false, so the flag makes no difference to it.
    // Other modes follow the flag.
    const float scale = mode == 0 || ac ? corner_scale(in, out) : ratio_scale(in, out);
    // Aligned corners switch the half-pixel shift of mode 4 off, unlike mode 7 in nearest_src,
    // where both can apply.
    const bool half = mode == 4 && !ac;
    float s = (float)x;
    if (half) s = s + 0.5f;
    s = s * scale;
    if (half) s = s - 0.5f;
    // Clamping the coordinate before splitting it also fixes the weight: for 3 to 5 in mode 4, x =
    // 4 gives 4.5 * 0.6 - 0.5 = 2.2, clamped to 2, so i0 = 2 and f = 0.
    s = std::min(std::max(s, 0.0f), (float)(in - 1));
    const float fl = std::floor(s);
    bil_coord c;
    c.i0 = (int)fl;
    // At the last source index there is no right neighbour, so i1 repeats i0 and the interpolation
    // returns that edge value.
    c.i1 = std::min(c.i0 + 1, in - 1);
    c.f = s - fl;
    return c;
}

// a + (b - a) * f, each step rounded in the type.
float lerp(float a, float b, float f, data_type_t dt) {
    // The difference, the product and the sum are narrowed one by one because results are compared
    // bit for bit. The equivalent form a * (1 - f) + b * f, or a single rounding at the end, could
    // differ in the last bit.
    const float d = narrow(b - a, dt);
    const float m = narrow(d * f, dt);
    return narrow(a + m, dt);
}

// Interpolates along the width on both source rows first and then along the height. With rounding
// at each step, swapping the two passes could change the last bits, so the order is part of what
// the tests check.
std::vector<float> ref_bilinear(const std::vector<float> &in, const shape4 &s, int mode, bool ac,
                                data_type_t dt) {
    std::vector<float> out(s.out_count());
    std::vector<bil_coord> ch(s.oh), cw(s.ow);
    for (int y = 0; y < s.oh; y++) ch[y] = bilinear_src(mode, ac, y, s.ih, s.oh);
    for (int x = 0; x < s.ow; x++) cw[x] = bilinear_src(mode, ac, x, s.iw, s.ow);
    for (size_t p = 0; p < (size_t)s.n * s.c; p++) {
        const float *plane = &in[p * s.ih * s.iw];
        for (int y = 0; y < s.oh; y++) {
            // Coordinates are computed in single precision, and only the resulting weight is
            // narrowed to the tested type before it is used.
            const float fy = narrow(ch[y].f, dt, true);
            const float *r0 = plane + (size_t)ch[y].i0 * s.iw;
            const float *r1 = plane + (size_t)ch[y].i1 * s.iw;
            for (int x = 0; x < s.ow; x++) {
                const float fx = narrow(cw[x].f, dt, true);
                const float top = lerp(r0[cw[x].i0], r0[cw[x].i1], fx, dt);
                const float bottom = lerp(r1[cw[x].i0], r1[cw[x].i1], fx, dt);
                out[(p * s.oh + y) * s.ow + x] = lerp(top, bottom, fy, dt);
            }
        }
    }
    return out;
}

// ---- the host side -----------------------------------------------------------------------

void put(uint64_t addr, const std::vector<uint8_t> &b) {
    // ASSERT_EQ requires a function returning void. On failure it leaves only put; the calling
    // test carries on with the failure recorded.
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

std::vector<uint8_t> get(uint64_t addr, size_t len) {
    return qk_test::read_back<uint8_t>(addr, len);
}

qk_api_interp_parallel_t record_of(const shape4 &s, int mode, bool ac, bool hp, int32_t api_type) {
    // Zeroing the record leaves the pad fields at 0, which the layer demands; the "pad_bag 1"
    // refusal shows what happens otherwise.
    qk_api_interp_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.input_n = s.n;
    r.input_c = s.c;
    r.input_h = s.ih;
    r.input_w = s.iw;
    r.output_h = s.oh;
    r.output_w = s.ow;
    r.align_corners = ac ? 7 : 0;  // any non-zero value is a set flag
    r.half_pixel_centers = hp ? 3 : 0;
    // The resize mode travels in platform_sp.
    r.platform_sp = mode;
    r.dtype = api_type;
    return r;
}

// Sends the full record and returns the request's result, 0 on success. Tests that need a short
// record call qk_host_request themselves.
int32_t request(const qk_api_interp_parallel_t &r) {
    return qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &r, sizeof(r));
}

// Runs the request over input bytes with guards around the output; returns
// the output bytes and checks the guards.
std::vector<uint8_t> run_request(const qk_api_interp_parallel_t &r, const std::vector<uint8_t> &in,
                                 size_t out_bytes) {
    put(kIn, in);
    // Filling the output area as well as the guards means that bytes the resize fails to write
    // show up as 0xee instead of leftovers from an earlier case.
    put(kOut - kGuard, std::vector<uint8_t>(out_bytes + 2 * kGuard, 0xee));
    EXPECT_EQ(request(r), 0);
    const std::vector<uint8_t> all = get(kOut - kGuard, out_bytes + 2 * kGuard);
    // Non-fatal checks are needed here because the function returns a value. A write just before
    // or just after the output changes one of the two 64-byte guards.
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + kGuard),
              std::vector<uint8_t>(kGuard, 0xee));
    EXPECT_EQ(std::vector<uint8_t>(all.end() - kGuard, all.end()),
              std::vector<uint8_t>(kGuard, 0xee));
    return std::vector<uint8_t>(all.begin() + kGuard, all.end() - kGuard);
}

// ---- the test kernel: the adaptor and the layer by direct call ----------------------------

enum kernel_op : int32_t { OP_ADAPTOR, OP_LAYER, OP_QUERY };

// Plain data without pointers to owned memory, because it is sent as bytes and copied back with
// memcpy. Tests zero it first, so fields an operation does not need stay 0.
struct kernel_args {
    int32_t op;
    int32_t dims;
    int32_t shape_in[8];
    int32_t out_dims;
    int32_t shape_out[8];
    int32_t dtype;  // qk_data_type_t for the adaptor, data_type_t for the layer
    int32_t mode;
    int32_t align_corners;
    int32_t query;
    int32_t layer[6];  // n, c, h, w, output h, output w for the layer
    uint64_t in, out, buf;
    // Address of a variable of the test itself, stored as an integer. It works because the kernel
    // runs in the same process, so the test can read the size after the request returns.
    uint64_t size_addr;
};

// Entry point found by its registered name. It picks one of three calls from op, and each of them
// sits between tpu_initialize and tpu_poll, so the work is finished before the host reads memory.
void resize_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.op == OP_LAYER) {
        // A null size pointer asks the layer to compute. Pads are 0 and half_pixel_centers is
        // false in this path, so only align_corners and the mode vary.
        nodechip_interp_parallel(a.in, a.out, a.buf, nullptr, a.layer[0], a.layer[1], a.layer[2],
                                 a.layer[3], a.layer[4], a.layer[5], 0, 0, a.align_corners != 0,
                                 false, a.mode, (data_type_t)a.dtype);
    } else if (a.op == OP_QUERY) {
        // A non-null size pointer turns the call into a size query. The fixed 2 x 2 to 3 x 3 shape
        // only makes the arguments valid; in and out are 0 in the test that uses this.
        nodechip_interp_parallel(a.in, a.out, a.buf, (uint64_t *)(uintptr_t)a.size_addr, 1, 1, 2,
                                 2, 3, 3, 0, 0, false, false, 1, DT_FP32);
    } else {
        tensor_spec_t in = {}, out = {};
        in.addr = a.in;
        in.dtype = a.dtype;
        in.dims = a.dims;
        // The whole shape array is copied, including entries past the rank, so a test can put junk
        // there and check that the adaptor ignores it.
        memcpy(in.shape, a.shape_in, sizeof(in.shape));
        out.addr = a.out;
        out.dtype = 0x7f;  // not read
        out.dims = a.out_dims;
        memcpy(out.shape, a.shape_out, sizeof(out.shape));
        // Fields not set below stay 0, among them the half-pixel flag and the pads if the
        // structure has them.
        interp_global_param_t p = {};
        p.align_corners = (uint8_t)a.align_corners;
        p.resize_mode = a.mode;
        p.buffer_addr = a.buf;
        p.query_buffer_size = a.query;
        p.buffer_size_out = a.size_addr;
        api_interp_global(&in, &out, &p);
    }
    tpu_poll();
}

// Wraps the arguments with the kernel name and sends them as a kernel launch. The name must
// already be registered, by the fixture or by the test itself.
int32_t run_kernel(const kernel_args &a) {
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

// Opens a fresh device for every test and closes it afterwards, while the kernel is registered
// once for the suite. Tests that run in a child process or through the runner do not use it, so
// the parent holds no open device there.
class ResizeE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, resize_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

// ---- the request ---------------------------------------------------------------------------

TEST_F(ResizeE2E, EqualSizesAreOneCopy) {
    const shape4 s = {1, 2, 4, 4, 4, 4};
    const std::vector<uint8_t> in = random_bytes(s.in_count() * 4, 1);
    struct copy_case {
        int mode;
        elem_type t;
    };
    std::vector<copy_case> cases;
    // Modes 3, 6 and 9 are in the list because equal sizes are handled before the mode is
    // examined; mode 6, for one, is refused in RefusedRequests once the sizes differ.
    for (int mode : {0, 1, 2, 3, 4, 5, 6, 7, 9}) cases.push_back({mode, kF32});
    // Mode 4 rejects INT8 when it has to interpolate, but a copy needs no float arithmetic.
    cases.push_back({4, kI8});
    for (const copy_case &c : cases) {
        const size_t bytes = s.in_count() * c.t.size;
        const std::vector<uint8_t> src(in.begin(), in.begin() + bytes);
        EXPECT_EQ(run_request(record_of(s, c.mode, true, true, c.t.api), src, bytes), src)
            << "mode " << c.mode;
        // One DMA command and no compute command prove the copy path was taken. The expected id is
        // 1 in every pass, so the count does not carry over between requests.
        EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 1u) << "mode " << c.mode;
        EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u) << "mode " << c.mode;
    }
}

TEST_F(ResizeE2E, ZeroBatchDoesNothing) {
    // With n = 0 the output holds no elements, yet the request must still succeed.
    qk_api_interp_parallel_t r = record_of({0, 3, 2, 2, 5, 5}, 1, false, false, QK_DTYPE_FP32);
    put(kOut, std::vector<uint8_t>(64, 0xee));
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(r), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The comparison covers the whole output, so any additional message fails the test.
    EXPECT_EQ(out, "QK_API_ID_INTERP_PARALLEL: qk_api_interp\nexit api_route\n");
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    EXPECT_EQ(get(kOut, 64), std::vector<uint8_t>(64, 0xee));
}

TEST(ResizeRunnerTest, GeneralFormReachesTheRow) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qk_resize_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const shape4 s = {1, 2, 3, 4, 5, 7};
    const std::vector<uint8_t> in = random_bytes(s.in_count(), 17);
    // The runner's default global memory is small: the output follows the input.
    qk_api_interp_parallel_t rec = record_of(s, 5, false, false, QK_DTYPE_INT8);
    // The input takes 24 bytes and the output 70, so a distance of 4096 keeps them apart.
    rec.output_global_addr = kIn + 4096;
    qk_test::write_file(dir + "/in.bin", in.data(), in.size());
    qk_test::write_file(dir + "/resize.rec", &rec, sizeof(rec));
    int status = -1;
    // Loads the input file into global memory, sends the record as request 38 and dumps 70 bytes
    // of output to a file.
    const std::string out = qk_test::runner_output(
        "request 38 " + dir + "/resize.rec --load " + qk_test::hex(kIn) + " " + dir +
            "/in.bin --dump " + qk_test::hex(kIn + 4096) + " " +
            std::to_string(s.out_count()) + " " + dir + "/out.bin",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QK_API_ID_INTERP_PARALLEL: qk_api_interp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    EXPECT_EQ(qk_test::read_file(dir + "/out.bin"), ref_nearest(in, s, 5, false, false, 1));
    // Every check after the directory is created is non-fatal, so this clean-up is reached even
    // when one fails.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_F(ResizeE2E, ShortRecordWithoutTheSwitchReadsZeros) {
    // 40 bytes end after output_w: pads, flags, mode and type read as 0, so
    // the request is an FP32 bilinear resize in mode 0.
    const shape4 s = {1, 2, 3, 4, 5, 7};
    // The fields past byte 40 are set to values that would give another result: mode 5, INT8 and
    // both flags. If any of the mode or type were read, the comparison below would fail.
    qk_api_interp_parallel_t r = record_of(s, 5, true, true, QK_DTYPE_INT8);
    const std::vector<float> vin = random_values(s.in_count(), 31);
    put(kIn, encode(vin, kF32));
    put(kOut, std::vector<uint8_t>(s.out_count() * 4 + kGuard, 0xee));
    // The two calls enclose just this request. request_in_child makes no such call, and there a
    // short record ends the process with status 233.
    forbid_atomic_cmodel_assert();
    const int32_t result = qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &r, 40);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(result, 0);
    std::vector<uint8_t> want = encode(ref_bilinear(vin, s, 0, false, DT_FP32), kF32);
    // Extending the expected bytes with 0xee checks the result and the guard behind it in one
    // comparison.
    want.resize(s.out_count() * 4 + kGuard, 0xee);
    EXPECT_EQ(get(kOut, want.size()), want);
}

// ---- general bilinear ----------------------------------------------------------------------

struct bilinear_case {
    const char *name;
    shape4 s;
    int mode;
    bool ac;
    elem_type t;
};

// Runs one case as a request without half-pixel centers and compares it byte by byte with the
// reference, so even a last-bit difference counts.
void check_bilinear(const bilinear_case &c) {
    const std::vector<float> vin = random_values(c.s.in_count(), 5);
    const std::vector<float> want = ref_bilinear(vin, c.s, c.mode, c.ac, c.t.dt);
    const std::vector<uint8_t> got =
        run_request(record_of(c.s, c.mode, c.ac, false, c.t.api), encode(vin, c.t),
                    c.s.out_count() * c.t.size);
    const std::vector<uint8_t> ref = encode(want, c.t);
    ASSERT_EQ(got.size(), ref.size()) << c.name;
    // Counts all differing elements but remembers only the first: bad++ runs only on a mismatch
    // and is 0 just once. The size check above keeps the indexing in range.
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < ref.size(); i += c.t.size)
        if (memcmp(&got[i], &ref[i], c.t.size) != 0 && bad++ == 0) first = i / c.t.size;
    EXPECT_EQ(bad, 0u) << c.name << ": first difference at element " << first;
}

TEST_F(ResizeE2E, GeneralBilinearMatchesTheReference) {
    // The shapes are chosen to cross the layer's internal splits, as their names tell. For
    // instance 5 * 13 = 65 planes leave a chunk of one, and 90 * 100 gives 9000 output positions.
    // With one output row and column, every plane samples its element (0, 0).
    const bilinear_case cases[] = {
        {"mode 0", {1, 3, 5, 7, 9, 4}, 0, false, kF32},
        {"mode 0 ignores align_corners", {1, 3, 5, 7, 9, 4}, 0, true, kF32},
        {"mode 1 without aligned corners", {2, 2, 6, 5, 11, 13}, 1, false, kF32},
        {"mode 1 with aligned corners", {2, 2, 6, 5, 11, 13}, 1, true, kF32},
        {"mode 1 to a single row and column", {1, 2, 4, 4, 1, 1}, 1, true, kF32},
        {"mode 4 non-integral", {1, 3, 4, 6, 6, 9}, 4, false, kF32},
        {"mode 4 aligned, non-integral", {1, 3, 4, 6, 6, 9}, 4, true, kF32},
        {"mode 4 downscale", {1, 2, 9, 8, 4, 3}, 4, false, kF32},
        {"mode 4 2x3 to 3x5", {1, 1, 2, 3, 3, 5}, 4, false, kF32},
        {"FP16", {1, 5, 7, 6, 10, 11}, 1, false, kF16},
        {"BF16", {1, 5, 7, 6, 10, 11}, 4, false, kBF16},
        {"FP16 aligned corners", {1, 2, 3, 3, 7, 5}, 1, true, kF16},
        {"n * c = 65: channel chunks of 64 and 1", {5, 13, 3, 4, 5, 7}, 1, false, kF32},
        {"output_w 16384: single-row slices of 8192 columns", {1, 1, 2, 3, 2, 16384}, 1, false,
         kF32},
        {"more positions than one gather step", {1, 2, 20, 30, 90, 100}, 1, false, kF32},
        {"FP16, more positions than one gather step", {1, 2, 20, 30, 90, 100}, 4, false, kF16},
        {"several row slices", {1, 1, 4, 4, 400, 300}, 0, false, kF32},
        // One slice of 16400 rows: the second row table starts after the
        // first one's 257 slots per lane, clear of the quadruple chunks at
        // bank 8.
        {"tall slice", {1, 2, 30, 3, 16400, 2}, 1, false, kF32},
    };
    for (const bilinear_case &c : cases) check_bilinear(c);
}

TEST_F(ResizeE2E, HalfPixelBilinearEdges) {
    // 2 x 3 to 3 x 5 without aligned corners: column 0 samples s = 0 with
    // weight 0, column 4 samples s = 2 (i1 clamped to 2): both give the edge
    // columns of the input exactly.
    const shape4 s = {1, 1, 2, 3, 3, 5};
    // The rows are 1 2 4 and 8 16 32, so the four output corners must be 1, 4, 8 and 32. Row 2
    // samples 2.5 * 2/3 - 0.5 = 1.17, clamped to the last row, 1.
    const std::vector<float> vin = {1, 2, 4, 8, 16, 32};
    const std::vector<uint8_t> got =
        run_request(record_of(s, 4, false, false, QK_DTYPE_FP32), encode(vin, kF32), 60);
    float out[15];
    memcpy(out, got.data(), 60);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[4], 4.0f);
    EXPECT_EQ(out[10], 8.0f);
    EXPECT_EQ(out[14], 32.0f);
    // These check the reference itself, so that an error shared by the reference and the layer at
    // the edges would not go unnoticed.
    EXPECT_EQ(bilinear_src(4, false, 0, 3, 5).f, 0.0f);
    EXPECT_EQ(bilinear_src(4, false, 4, 3, 5).i0, 2);
    EXPECT_EQ(bilinear_src(4, false, 4, 3, 5).i1, 2);
}

// ---- general nearest -----------------------------------------------------------------------

struct nearest_case {
    const char *name;
    shape4 s;
    int mode;
    bool ac, hp;
    elem_type t;
};

TEST_F(ResizeE2E, GeneralNearestMatchesTheReference) {
    // Types of 1, 2 and 4 bytes appear because nearest only moves elements. 32767 is the largest
    // size the layer accepts on an axis, and 65537 planes is one more than 65536.
    const nearest_case cases[] = {
        {"mode 2", {1, 3, 5, 7, 8, 10}, 2, false, false, kF32},
        {"mode 2 with output_h 1", {1, 2, 6, 4, 1, 9}, 2, false, false, kF32},
        {"mode 7 half-pixel 3 to 2", {1, 2, 3, 3, 2, 2}, 7, false, true, kF32},
        {"mode 7 half-pixel, aligned", {1, 2, 3, 3, 2, 2}, 7, true, true, kF32},
        {"mode 7 aligned 4 to 3 rounds", {1, 2, 4, 4, 3, 3}, 7, true, false, kF32},
        {"mode 7 aligned integral factors", {1, 2, 2, 3, 4, 6}, 7, true, false, kF32},
        {"mode 7 plain non-integral", {1, 2, 5, 4, 7, 9}, 7, false, false, kF16},
        {"mode 5 3 to 5", {1, 2, 3, 3, 5, 5}, 5, false, false, kF32},
        {"mode 5 6x6 to 3x3", {2, 3, 6, 6, 3, 3}, 5, false, false, kF32},
        {"mode 5 INT8", {2, 3, 7, 9, 11, 5}, 5, false, false, kI8},
        {"mode 2 INT32", {1, 4, 5, 5, 9, 3}, 2, false, false, kI32},
        {"output_w 32767: column slices of 16384 and 16383", {1, 1, 2, 5, 2, 32767}, 5, false,
         false, kI8},
        {"65537 planes", {65537, 1, 1, 3, 1, 2}, 5, false, false, kI8},
        {"several row slices", {1, 1, 3, 3, 700, 1000}, 5, false, false, kI8},
        {"tall slice", {1, 2, 30, 3, 32000, 2}, 5, false, false, kI8},
    };
    for (const nearest_case &c : cases) {
        const std::vector<uint8_t> in = random_bytes(c.s.in_count() * c.t.size, 9);
        const std::vector<uint8_t> got = run_request(record_of(c.s, c.mode, c.ac, c.hp, c.t.api),
                                                     in, c.s.out_count() * c.t.size);
        // Comparing inside EXPECT_TRUE keeps a failure short: it reports the case name and not the
        // contents of two large vectors.
        EXPECT_TRUE(got == ref_nearest(in, c.s, c.mode, c.ac, c.hp, c.t.size)) << c.name;
    }
}

TEST(ResizeReference, NearestEdges) {
    // The coordinate rules the nearest cases above rely on.
    EXPECT_EQ(nearest_src(7, false, true, 0, 3, 2), 0);
    EXPECT_EQ(nearest_src(7, false, true, 1, 3, 2), 1);
    // The sample is exactly 1.5, the tie where rounding and floor disagree.
    EXPECT_EQ(nearest_src(7, true, false, 1, 4, 3), 2);
    EXPECT_EQ(nearest_src(2, false, false, 0, 6, 1), 0);
    // The samples are 0, 0.6, 1.2, 1.8 and 2.4, so the indices are 0, 0, 1, 1 and 2.
    for (int x = 0; x < 5; x++)
        EXPECT_EQ(nearest_src(5, false, false, x, 3, 5), (int)std::floor(x * (3.0f / 5.0f)));
}

// ---- the adaptor ---------------------------------------------------------------------------

TEST_F(ResizeE2E, SizeQueries) {
    static uint64_t size = 0;
    kernel_args a = {};
    a.op = OP_QUERY;
    a.size_addr = (uint64_t)(uintptr_t)&size;
    put(kOut, std::vector<uint8_t>(64, 0xee));
    EXPECT_EQ(run_kernel(a), 0);
    // The same size is expected from the adaptor below with different shapes, so the answer does
    // not follow the shape in these two cases.
    EXPECT_EQ(size, 2076672u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);

    // Reset so that the second query cannot pass on the value left by the first.
    size = 0;
    a.op = OP_ADAPTOR;
    a.dims = 4;
    a.out_dims = 4;
    // Gives input (2, 3, 4, 5); the next line changes the output height to 9, so the sizes differ
    // and an actual resize would have work to do.
    for (int i = 0; i < 4; i++) a.shape_in[i] = a.shape_out[i] = 2 + i;
    a.shape_out[2] = 9;
    a.mode = 1;
    a.query = 1;
    a.in = kIn;
    a.out = kOut;
    a.buf = kL2;
    EXPECT_EQ(run_kernel(a), 0);
    EXPECT_EQ(size, 2076672u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    // The query was given a real output address, and the untouched pattern shows that nothing was
    // computed into it.
    EXPECT_EQ(get(kOut, 64), std::vector<uint8_t>(64, 0xee));
}

TEST_F(ResizeE2E, AdaptorFoldsRankFiveAndMatchesTheLayer) {
    // Input (2, 3, 4, 2, 3) folds to (2, 3, 4, 6); the output spec gives
    // h = 7 and w = 5 x 2; its own n and c are not used.
    const shape4 s = {2, 3, 4, 6, 7, 10};
    const std::vector<float> vin = random_values(s.in_count(), 21);
    put(kIn, encode(vin, kF32));
    kernel_args a = {};
    a.op = OP_ADAPTOR;
    a.dims = 5;
    const int32_t in_shape[5] = {2, 3, 4, 2, 3};
    memcpy(a.shape_in, in_shape, sizeof(in_shape));
    a.out_dims = 5;
    // The leading 9s differ from the input's 2 and 3 on purpose: using them would change the
    // amount of output and fail the comparison.
    const int32_t out_shape[5] = {9, 9, 7, 5, 2};
    memcpy(a.shape_out, out_shape, sizeof(out_shape));
    a.dtype = QK_DTYPE_FP32;
    a.mode = 1;
    a.in = kIn;
    a.out = kOut;
    a.buf = kL2;
    const size_t bytes = s.out_count() * 4;
    put(kOut, std::vector<uint8_t>(bytes + kGuard, 0xee));
    ASSERT_EQ(run_kernel(a), 0);
    const std::vector<uint8_t> via_adaptor = get(kOut, bytes + kGuard);
    EXPECT_EQ(via_adaptor, [&] {
        std::vector<uint8_t> v = encode(ref_bilinear(vin, s, 1, false, DT_FP32), kF32);
        v.resize(bytes + kGuard, 0xee);
        return v;
    }());

    // Starts from the adaptor's arguments so that addresses, buffer and mode are identical; only
    // the operation, the type code and the explicit shape change.
    kernel_args l = a;
    l.op = OP_LAYER;
    l.dtype = DT_FP32;
    const int32_t layer[6] = {2, 3, 4, 6, 7, 10};
    memcpy(l.layer, layer, sizeof(layer));
    // Wipes the adaptor's result; otherwise a layer call that wrote nothing would still match.
    put(kOut, std::vector<uint8_t>(bytes + kGuard, 0xee));
    ASSERT_EQ(run_kernel(l), 0);
    EXPECT_EQ(get(kOut, bytes + kGuard), via_adaptor);
}

TEST_F(ResizeE2E, AdaptorFoldsLowRanks) {
    // Rank 0 is (1, 1, 1, 1); a rank-3 output (a, b, 3) has h 3 and w 1.
    const std::vector<uint8_t> in = {0x5a};
    put(kIn, in);
    put(kOut, std::vector<uint8_t>(8, 0xee));
    kernel_args a = {};
    a.op = OP_ADAPTOR;
    a.dims = 0;
    a.shape_in[0] = 9;  // past the rank: not read
    a.out_dims = 3;
    // The two 4s stand where n and c would be and are ignored. The output is 1 x 1 x 3 x 1, three
    // copies of the single input byte, and the five bytes after it must keep 0xee.
    const int32_t out_shape[3] = {4, 4, 3};
    memcpy(a.shape_out, out_shape, sizeof(out_shape));
    a.dtype = QK_DTYPE_INT8;
    a.mode = 2;
    a.in = kIn;
    a.out = kOut;
    a.buf = kL2;
    ASSERT_EQ(run_kernel(a), 0);
    EXPECT_EQ(get(kOut, 8),
              std::vector<uint8_t>({0x5a, 0x5a, 0x5a, 0xee, 0xee, 0xee, 0xee, 0xee}));
}

// ---- refusals ------------------------------------------------------------------------------

std::string request_re(const std::string &path, const std::string &func, const std::string &expr) {
    // Pattern for the failures that end with status 233. The source line is matched as any number,
    // so edits to the layer do not break the tests, and the stack depth may be 1 to 10.
    return qk_test::re_escape("[ERR] " + path + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

std::string unconditional_re(const std::string &func, const std::string &expr,
                             const std::string &info) {
    // Pattern for the failures that end with status 255, which also carry an info text. The first
    // character of the helper's pattern is dropped because the result is appended to the request's
    // log line.
    return qk_test::assert_re(kPath, func, "[0-9]+", expr, info).substr(1);
}

// Body of a death test: the device is opened inside the child, and results are ignored because the
// process is expected to exit during the request.
void request_in_child(const qk_api_interp_parallel_t &r, uint32_t size) {
    qk_host_open(0, kMem);
    qk_host_request(0, QK_API_ID_INTERP_PARALLEL, &r, size);
}

TEST(ResizeDeathTest, ShortRecordIsRefused) {
    const qk_api_interp_parallel_t r = record_of({1, 1, 2, 2, 3, 3}, 1, false, false, 0);
    const std::string re =
        qk_test::re_escape("QK_API_ID_INTERP_PARALLEL: qk_api_interp\n[ERR] "
                           "firmware_core/include/nodechip_interp_parallel:" +
                           std::to_string(QK_API_INTERP_SIZE_LINE) +
                           ": qk_api_interp: Assertion "
                           "\"size == sizeof(qk_api_interp_parallel_t)\" failed.") +
        "\nObtained ([1-9]|10) stack frames\\.\n";
    // 60 bytes is less than the full record, so the size assertion fires before the layer is
    // reached.
    EXPECT_EXIT(QK_DEATH(request_in_child(r, 60)), testing::ExitedWithCode(233), re);
}

TEST(ResizeDeathTest, AdaptorRefusesRankNine) {
    // This suite does not use the fixture, so the kernel has to be registered here before the
    // child launches it.
    tpu_register_kernel_func(kKernel, resize_kernel);
    kernel_args a = {};
    a.op = OP_ADAPTOR;
    // One more than the eight entries a shape can hold, so the rank must be refused before the
    // shape is read.
    a.dims = 9;
    a.out_dims = 2;
    a.dtype = QK_DTYPE_FP32;
    a.mode = 1;
    a.in = kIn;
    a.out = kOut;
    a.buf = kL2;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    run_kernel(a);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/api_interp_global",
                                   "api_interp_global", "[0-9]+", "dims <= 8", "dims 9")
                    .substr(1));
}

TEST(ResizeDeathTest, RefusedRequests) {
    // The status goes with the pattern: entries with 233 use request_re and entries with 255 use
    // unconditional_re. A new entry has to keep the two together.
    struct refusal {
        const char *name;
        qk_api_interp_parallel_t rec;
        int status;
        std::string re;
    };
    const std::string v2 = "nodechip_interp_parallel_v2";
    std::vector<refusal> cases;
    cases.push_back({"mode 3 with factor 1.5",
                     record_of({1, 1, 2, 2, 3, 3}, 3, false, false, QK_DTYPE_FP32), 255,
                     unconditional_re(v2, "false", "not implement yet")});
    // The factor is a whole 2 here, so it is align_corners that makes mode 3 refuse, unlike the
    // entry above with 3 / 2 = 1.5.
    cases.push_back({"mode 3 aligned, integral",
                     record_of({1, 1, 2, 2, 4, 4}, 3, true, false, QK_DTYPE_FP32), 255,
                     unconditional_re(v2, "false", "not implement yet")});
    cases.push_back({"mode 6 with unequal sizes",
                     record_of({1, 1, 2, 2, 3, 3}, 6, false, false, QK_DTYPE_FP32), 255,
                     unconditional_re(v2, "false", "not implement yet")});
    cases.push_back({"mode 8", record_of({1, 1, 2, 2, 3, 3}, 8, false, false, QK_DTYPE_FP32), 255,
                     unconditional_re(v2, "false", "not implement yet")});
    cases.push_back({"mode 4 with INT8",
                     record_of({1, 1, 2, 2, 3, 3}, 4, false, false, QK_DTYPE_INT8), 233,
                     request_re(kPath, v2,
                                "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16")});
    cases.push_back({"input_h 40000",
                     record_of({1, 1, 40000, 2, 3, 3}, 1, false, false, QK_DTYPE_FP32), 233,
                     request_re(kPath, v2, "input_h <= (32767) && input_w <= (32767)")});
    cases.push_back({"output_w 40000",
                     record_of({1, 1, 2, 2, 3, 40000}, 1, false, false, QK_DTYPE_FP32), 233,
                     request_re(kPath, v2, "output_h <= (32767) && output_w <= (32767)")});
    qk_api_interp_parallel_t pad = record_of({1, 1, 2, 2, 3, 3}, 1, false, false, QK_DTYPE_FP32);
    pad.pad_bag = 1;
    cases.push_back({"pad_bag 1", pad, 233, request_re(kPath, v2, "pad_bag == 0 && pad_end == 0")});
    // A zero height or width is an error that prints all four sizes, whereas a zero batch is
    // accepted and does nothing.
    cases.push_back({"input_w 0", record_of({1, 1, 2, 0, 3, 3}, 1, false, false, QK_DTYPE_FP32),
                     255,
                     unconditional_re(v2,
                                      "input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0",
                                      "input_h 2, input_w 0, output_h 3, output_w 3")});
    cases.push_back({"type code 11", record_of({1, 1, 2, 2, 3, 3}, 1, false, false, 11), 233,
                     request_re("kernel/include/tpu_utils", "tpu_type_convert", "0")});
    // The layer's own type check names mode 4 in the entry above; in mode 1 INT8 gets as far as
    // the first float subtraction, so the expected path and function are those of the kernel
    // library.
    cases.push_back({"mode 1 with INT8: the first float operation",
                     record_of({1, 1, 2, 2, 3, 3}, 1, false, false, QK_DTYPE_INT8), 233,
                     request_re("qet9k/firmware_base/src/kernel/zelk", "tpu_bdc_fp_sub",
                                "tpu_is_data_type_fp(dtype)")});
    qk_api_interp_parallel_t in_l2 = record_of({1, 2, 3, 3, 5, 5}, 5, false, false, 0);
    // The tables take 100 bytes from 0x10000000, and the output starts 64 bytes in, so they
    // overlap. Input is 18 elements of 4 bytes, 72, and output 50 elements, 200.
    in_l2.output_global_addr = kL2 + 64;
    cases.push_back({"output among the nearest tables", in_l2, 255,
                     unconditional_re("handle_nearest_general_case",
                                      "scratch tables outside input and output",
                                      "buffer 0x10000000, 100 table bytes; input 0x100000000, "
                                      "72 bytes; output 0x10000040, 200 bytes")});
    qk_api_interp_parallel_t in_l2b = record_of({1, 2, 3, 3, 5, 5}, 1, false, false, 0);
    // Here the output starts exactly where the 600 table bytes do. The bilinear path has its own
    // check, hence the different function name in the message.
    in_l2b.output_global_addr = kL2;
    cases.push_back({"output at the bilinear tables", in_l2b, 255,
                     unconditional_re("handle_bilinear_general_case",
                                      "scratch tables outside input and output",
                                      "buffer 0x10000000, 600 table bytes; input 0x100000000, "
                                      "72 bytes; output 0x10000000, 200 bytes")});
    // Each request runs in its own child, so one refusal cannot affect the next. The pattern
    // begins with the log line, which shows that the request was routed before it was refused.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(request_in_child(c.rec, sizeof(c.rec))),
                    testing::ExitedWithCode(c.status),
                    qk_test::re_escape("QK_API_ID_INTERP_PARALLEL: qk_api_interp\n") + c.re)
            << c.name;
}

}  // namespace

}  // namespace host_resize_end_to_end_test
