// Depth-to-space (id 34) and batch-to-space (id 67) end to end: the host
// runtime posts the request, or a named kernel that runs the channel shuffle
// and reorg adaptors between tpu_initialize and tpu_poll; the firmware routes
// it, the engine threads move the data, and the host compares global memory
// with plain index loops written here.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_batch2space.h"
#include "nodechip_depth2space.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (24u << 20), kBack = G + (48u << 20);
constexpr const char *kKernel = "depth2space_e2e";
constexpr uint8_t kGuard = 0xee;
constexpr const char *kD2sPath = "firmware_core/src/global_layer/nodechip_depth2space";
constexpr const char *kB2sPath = "firmware_core/src/global_layer/nodechip_batch2space";
constexpr const char *kShufflePath = "firmware_core/src/global_layer/api_channel_shuffle_global";
constexpr const char *kD2sHead = "QK_API_ID_DEPTH2SPACE: qk_api_depth2space\n";
constexpr const char *kB2sHead = "QK_API_ID_BATCH2SPACE: qk_api_batch2space\n";

using qk_test::element_count;

// ---- data and memory ----------------------------------------------------------------------

std::vector<uint8_t> random_elements(size_t count, size_t es, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> b(count * es);
    for (size_t i = 0; i < count; i++) {
        const uint32_t v = g() & 0x3fffffffu;
        memcpy(&b[i * es], &v, es);
    }
    return b;
}

void put(uint64_t addr, const std::vector<uint8_t> &b) {
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

std::vector<uint8_t> get(uint64_t addr, size_t len) {
    return qk_test::read_back<uint8_t>(addr, len);
}

void guard(uint64_t at, size_t len) { put(at, std::vector<uint8_t>(len + 64, kGuard)); }

void expect_guard(uint64_t at) { EXPECT_EQ(get(at, 64), std::vector<uint8_t>(64, kGuard)); }

size_t dtype_size(int32_t dtype) {
    return dtype == QK_DTYPE_FP32 ? 4 : dtype == QK_DTYPE_FP16 ? 2 : 1;
}

// ---- the depth-to-space reference ---------------------------------------------------------

struct d2s_flags {
    int in_nchw, out_nchw, inversed, crd, swap;
};

// Offset of (b, ch, y, x) in a dense (n, C, H, W) tensor stored NCHW or NHWC.
size_t offset(bool nchw, size_t C, size_t H, size_t W, size_t b, size_t ch, size_t y, size_t x) {
    return nchw ? ((b * C + ch) * H + y) * W + x : ((b * H + y) * W + x) * C + ch;
}

// shape is the input's in its own layout; the depth-side channel follows the
// table: CRD k*bh*bw + i*bw + j (swapped j*bh + i), DCR (i*bw + j)*C' + k
// (swapped (j*bh + i)*C' + k).
std::vector<uint8_t> ref_d2s(const std::vector<uint8_t> &in, const int *shape, int bh, int bw,
                             d2s_flags f, size_t es) {
    const size_t n = shape[0];
    const size_t c = f.in_nchw ? shape[1] : shape[3];
    const size_t h = f.in_nchw ? shape[2] : shape[1];
    const size_t w = f.in_nchw ? shape[3] : shape[2];
    // Depth side (n, Cd, Hd, Wd), space side (n, Cs, Hd*bh, Wd*bw).
    const size_t Cd = f.inversed ? c * bh * bw : c, Cs = Cd / (bh * bw);
    const size_t Hd = f.inversed ? h / bh : h, Wd = f.inversed ? w / bw : w;
    const bool depth_nchw = f.inversed ? f.out_nchw : f.in_nchw;
    const bool space_nchw = f.inversed ? f.in_nchw : f.out_nchw;
    std::vector<uint8_t> out(in.size());
    for (size_t b = 0; b < n; b++)
        for (size_t k = 0; k < Cs; k++)
            for (size_t i = 0; i < (size_t)bh; i++)
                for (size_t j = 0; j < (size_t)bw; j++)
                    for (size_t y = 0; y < Hd; y++)
                        for (size_t x = 0; x < Wd; x++) {
                            const size_t blk = f.swap ? j * bh + i : i * bw + j;
                            const size_t dc = f.crd ? k * bh * bw + blk : blk * Cs + k;
                            const size_t d = offset(depth_nchw, Cd, Hd, Wd, b, dc, y, x);
                            const size_t s = offset(space_nchw, Cs, Hd * bh, Wd * bw, b, k,
                                                    y * bh + i, x * bw + j);
                            const size_t from = f.inversed ? s : d, to = f.inversed ? d : s;
                            memcpy(&out[to * es], &in[from * es], es);
                        }
    return out;
}

qk_api_depth2space_t d2s_record(const int *shape, int bh, int bw, d2s_flags f, int32_t dtype,
                                uint64_t in = kIn, uint64_t out = kOut) {
    qk_api_depth2space_t r = {};
    r.input_global_addr = in;
    r.output_global_addr = out;
    for (int i = 0; i < 4; i++) r.shape[i] = shape[i];
    r.block[0] = bh;
    r.block[1] = bw;
    // Any non-zero word counts as 1.
    r.in_is_nchw = f.in_nchw * 7;
    r.out_is_nchw = f.out_nchw * -1;
    r.is_inversed = f.inversed * 2;
    r.is_crd = f.crd;
    r.swap_cr = f.swap * 0x100;
    r.dtype = dtype;
    return r;
}

// Posts id 34 and checks the printed lines.
void post_d2s(const qk_api_depth2space_t &rec) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(kD2sHead), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
}

// The input shape in its own layout from (n, c, h, w).
void layout_shape(int n, int c, int h, int w, bool nchw, int *shape) {
    const int nchw_s[4] = {n, c, h, w}, nhwc_s[4] = {n, h, w, c};
    for (int i = 0; i < 4; i++) shape[i] = nchw ? nchw_s[i] : nhwc_s[i];
}

// ---- the registered kernel: channel shuffle and reorg ----------------------------------------

enum d2s_op : int32_t { OP_SHUFFLE, OP_REORG, OP_D2S_GLOBAL };

struct d2s_args {
    int32_t op;
    int32_t dtype;
    int32_t shape[4];
    int32_t group;  // or the block row size
    int32_t stride_w;
    int32_t reverse;
    uint64_t in, out;
};

void d2s_kernel(const void *record) {
    d2s_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = 4;
    for (int i = 0; i < 4; i++) in.shape[i] = a.shape[i];
    out.addr = a.out;
    tpu_initialize();
    switch (a.op) {
    case OP_SHUFFLE: {
        const channel_shuffle_global_spec_t p = {a.group};
        api_channel_shuffle_global(&in, &out, &p);
        break;
    }
    case OP_REORG:
        nodechip_reorg(a.in, a.out, a.shape, a.group, a.stride_w, a.reverse,
                       a.dtype == QK_DTYPE_FP32 ? DT_FP32 : DT_INT8);
        break;
    case OP_D2S_GLOBAL: {
        const depth2space_global_spec_t p = {{a.group, a.stride_w}, 1, 1, 0, 1, 0};
        api_depth2space_global(&in, &out, &p);
        break;
    }
    }
    tpu_poll();
}

d2s_args kernel_args(d2s_op op, std::vector<int> shape, int group, int32_t dtype) {
    d2s_args a = {};
    a.op = op;
    a.dtype = dtype;
    for (int i = 0; i < 4; i++) a.shape[i] = shape[i];
    a.group = group;
    a.in = kIn;
    a.out = kOut;
    return a;
}

void post_fresh(uint32_t id, const void *rec, uint32_t size) {
    qk_host_open(0, kMem);
    qk_host_request(0, id, rec, size);
}

void kernel_fresh(const d2s_args &a) {
    qk_host_open(0, kMem);
    qk_test::kernel_request(kKernel, a);
}

class Depth2SpaceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, d2s_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Runs id 34 on random data and compares with the reference.
    static void check_d2s(int n, int c, int h, int w, int bh, int bw, d2s_flags f, int32_t dtype) {
        const size_t es = dtype_size(dtype);
        int shape[4];
        layout_shape(n, c, h, w, f.in_nchw, shape);
        const size_t count = (size_t)n * c * h * w;
        const std::vector<uint8_t> in = random_elements(count, es, (uint32_t)(count + bh * 7));
        put(kIn, in);
        guard(kOut, count * es);
        post_d2s(d2s_record(shape, bh, bw, f, dtype));
        EXPECT_EQ(get(kOut, count * es), ref_d2s(in, shape, bh, bw, f, es))
            << "flags " << f.in_nchw << f.out_nchw << f.inversed << f.crd << f.swap << " shape "
            << n << "x" << c << "x" << h << "x" << w << " block " << bh << "x" << bw;
        expect_guard(kOut + count * es);
    }
};

// ---- depth to space -----------------------------------------------------------------------

TEST_F(Depth2SpaceE2E, AllFlagCombinationsMatchTheMapping) {
    for (int bits = 0; bits < 32; bits++) {
        const d2s_flags f = {bits >> 4 & 1, bits >> 3 & 1, bits >> 2 & 1, bits >> 1 & 1,
                             bits & 1};
        // Block 2 x 3: 12 channels become 2, or a 4 x 6 plane becomes 2 x 2.
        if (!f.inversed)
            check_d2s(2, 12, 3, 4, 2, 3, f, QK_DTYPE_FP32);
        else
            check_d2s(2, 2, 4, 6, 2, 3, f, QK_DTYPE_FP32);
    }
}

TEST_F(Depth2SpaceE2E, TypesAndLargerShapes) {
    struct c_t {
        int n, c, h, w, bh, bw;
        d2s_flags f;
        int32_t dtype;
    };
    const c_t cases[] = {
        {2, 16, 9, 70, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP16},
        {1, 32, 5, 33, 4, 2, {1, 1, 0, 1, 0}, QK_DTYPE_INT8},
        {3, 4, 12, 90, 2, 3, {1, 1, 1, 0, 0}, QK_DTYPE_FP16},
        {2, 3, 8, 40, 4, 4, {1, 1, 1, 0, 0}, QK_DTYPE_INT8},
        {1, 18, 7, 5, 3, 3, {0, 1, 0, 0, 1}, QK_DTYPE_FP32},
        {2, 5, 6, 6, 2, 2, {1, 0, 1, 1, 1}, QK_DTYPE_FP32},
        // A block wider than the DMA's w stride reach: the w axis is looped.
        {1, 2 * 48, 3, 4, 1, 48, {1, 1, 0, 0, 0}, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) check_d2s(c.n, c.c, c.h, c.w, c.bh, c.bw, c.f, c.dtype);
}

TEST_F(Depth2SpaceE2E, LocalPathsOverSeveralTiles) {
    struct c_t {
        int n, c, h, w, bh, bw;
        d2s_flags f;
        int32_t dtype;
    };
    const d2s_flags crd = {1, 1, 0, 1, 0}, s2d = {1, 1, 1, 0, 0};
    const c_t cases[] = {
        // CRD: rows of 10000 elements leave a few rows per lane, so h is cut
        // into chunks; short planes make groups of about 1365 planes.
        {1, 4, 150, 5000, 2, 2, crd, QK_DTYPE_FP32},
        {1, 4, 300, 5000, 2, 2, crd, QK_DTYPE_FP16},
        {1, 4, 600, 5000, 2, 2, crd, QK_DTYPE_INT8},
        {800, 8, 3, 8, 2, 2, crd, QK_DTYPE_FP32},
        {700, 12, 3, 5, 2, 3, crd, QK_DTYPE_FP16},
        {900, 8, 3, 8, 2, 2, crd, QK_DTYPE_INT8},
        // Space-to-depth: one batch does not fit half a lane, so w is cut;
        // several batch slices otherwise.
        {1, 1, 64, 40000, 2, 2, s2d, QK_DTYPE_FP32},
        {1, 2, 64, 70000, 2, 5, s2d, QK_DTYPE_FP16},
        {1, 1, 128, 140000, 4, 2, s2d, QK_DTYPE_INT8},
        {40, 2, 130, 300, 2, 3, s2d, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) check_d2s(c.n, c.c, c.h, c.w, c.bh, c.bw, c.f, c.dtype);
}

TEST_F(Depth2SpaceE2E, UnitBlockCopiesTheInput) {
    for (const d2s_flags f : {d2s_flags{1, 1, 0, 1, 0}, d2s_flags{1, 1, 0, 0, 0},
                              d2s_flags{1, 1, 1, 0, 0}, d2s_flags{0, 0, 1, 1, 1}}) {
        const int shape[4] = {2, 3, 4, 5};
        const std::vector<uint8_t> in = random_elements(120, 4, 3);
        put(kIn, in);
        guard(kOut, 480);
        post_d2s(d2s_record(shape, 1, 1, f, QK_DTYPE_FP32));
        EXPECT_EQ(get(kOut, 480), in);
        expect_guard(kOut + 480);
    }
}

TEST_F(Depth2SpaceE2E, CrdAndDcrBlockOrder) {
    // Channel k holds the value k everywhere; output (1, C', 2, 2).
    for (int c : {8, 4}) {
        std::vector<float> in((size_t)c);
        for (int k = 0; k < c; k++) in[k] = (float)k;
        ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
        const int shape[4] = {1, c, 1, 1};
        post_d2s(d2s_record(shape, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32));
        const std::vector<float> crd = qk_test::read_back<float>(kOut, in.size());
        post_d2s(d2s_record(shape, 2, 2, {1, 1, 0, 0, 0}, QK_DTYPE_FP32));
        const std::vector<float> dcr = qk_test::read_back<float>(kOut, in.size());
        if (c == 8) {
            // Channel 1: output channel 0 at block (0, 1) in CRD order,
            // output channel 1 at block (0, 0) in DCR order.
            EXPECT_EQ(crd[0 * 4 + 0 * 2 + 1], 1.0f);
            EXPECT_EQ(dcr[1 * 4 + 0 * 2 + 0], 1.0f);
            EXPECT_NE(crd, dcr);
        } else {
            EXPECT_EQ(crd, dcr);
        }
    }
}

TEST_F(Depth2SpaceE2E, SpaceToDepthUndoesDepthToSpace) {
    const int n = 2, c = 12, h = 5, w = 7, bh = 2, bw = 3;
    const size_t count = (size_t)n * c * h * w;
    const std::vector<uint8_t> in = random_elements(count, 4, 11);
    for (int crd = 0; crd < 2; crd++)
        for (int swap = 0; swap < 2; swap++) {
            put(kIn, in);
            const int shape[4] = {n, c, h, w};
            post_d2s(d2s_record(shape, bh, bw, {1, 1, 0, crd, swap}, QK_DTYPE_FP32));
            guard(kBack, count * 4);
            const int back_shape[4] = {n, c / (bh * bw), h * bh, w * bw};
            post_d2s(d2s_record(back_shape, bh, bw, {1, 1, 1, crd, swap}, QK_DTYPE_FP32, kOut,
                                kBack));
            EXPECT_EQ(get(kBack, count * 4), in) << crd << swap;
            expect_guard(kBack + count * 4);
        }
}

TEST(Depth2SpaceRequestDeathTest, BadRequestsAreRefused) {
    const int shape[4] = {1, 8, 2, 2};
    qk_api_depth2space_t rec = d2s_record(shape, 0, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space",
                                              "bh > 0 && bw > 0"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_refusal_re(kD2sPath, "nodechip_depth2space",
                                              "bh > 0 && bw > 0"));
    const int six[4] = {1, 6, 2, 2};
    rec = d2s_record(six, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space",
                                              "c % (bh * bw) == 0"));
    const int odd[4] = {1, 2, 3, 4};
    rec = d2s_record(odd, 2, 2, {1, 1, 1, 0, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "nodechip_depth2space", "h % bh == 0"));
    rec = d2s_record(shape, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, 60)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kD2sHead) +
                                   "[ERR] firmware_core/include/nodechip_depth2space:" +
                                   std::to_string(QK_API_DEPTH2SPACE_SIZE_LINE) +
                                   ": qk_api_depth2space: Assertion \"size == "
                                   "sizeof(qk_api_depth2space_t)\" failed.\n"));
    // Local paths whose tiles would hold nothing: a CRD row of bw*w elements
    // longer than a buffer, and space-to-depth rows too many for a lane.
    const int long_row[4] = {1, 4, 1, 11000};
    rec = d2s_record(long_row, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re(kD2sPath, "depth2space_nchw_crd_impl",
                                              "cap_per_npu"));
    const int tall[4] = {1, 1, 64 * 32769, 1};
    rec = d2s_record(tall, 1, 1, {1, 1, 1, 0, 0}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_refusal_re(kD2sPath, "depth2space_use_npu",
                                              "nslice >= 1 && in_hslice >= 1"));
    // A 4-bit type with the switch off has no byte size.
    rec.dtype = QK_DTYPE_INT4;
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kD2sHead) +
                    qk_test::assert_re(kD2sPath, "nodechip_depth2space", "[0-9]+",
                                       "tpu_data_type_size(dtype) > 0",
                                       "dtype " + std::to_string((int)DT_INT4))
                        .substr(1));
    rec.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kD2sHead) +
                    qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert",
                                              "0"));
}

// ---- the adaptors -------------------------------------------------------------------------

TEST_F(Depth2SpaceE2E, ChannelShuffleOfSixByTwo) {
    const std::vector<int> shape = {2, 6, 3, 4};
    std::vector<float> in(element_count(shape));
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)((i / 12) % 6);
    ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
    guard(kOut, in.size() * 4);
    ASSERT_EQ(qk_test::kernel_request(kKernel, kernel_args(OP_SHUFFLE, shape, 2, QK_DTYPE_FP32)),
              0);
    const std::vector<float> out = qk_test::read_back<float>(kOut, in.size());
    const float order[6] = {0, 3, 1, 4, 2, 5};
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], order[(i / 12) % 6]) << i;
    expect_guard(kOut + in.size() * 4);
}

TEST_F(Depth2SpaceE2E, ReorgRoundTripAndDynamicAdaptor) {
    const std::vector<int> shape = {2, 12, 4, 6};  // the space-to-depth output
    const size_t count = element_count(shape);
    const std::vector<uint8_t> in = random_elements(count, 1, 21);
    put(kIn, in);
    d2s_args a = kernel_args(OP_REORG, shape, 2, QK_DTYPE_INT8);
    a.stride_w = 3;
    a.reverse = 1;  // (2, 12, 4, 6) -> (2, 2, 8, 18)
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const int s[4] = {2, 12, 4, 6};
    EXPECT_EQ(get(kOut, count), ref_d2s(in, s, 2, 3, {1, 1, 0, 0, 0}, 1));
    a.reverse = 0;
    a.in = kOut;
    a.out = kBack;
    guard(kBack, count);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get(kBack, count), in);
    expect_guard(kBack + count);
    // The dynamic adaptor: CRD depth-to-space with block (2, 3).
    d2s_args g = kernel_args(OP_D2S_GLOBAL, shape, 2, QK_DTYPE_INT8);
    g.stride_w = 3;
    ASSERT_EQ(qk_test::kernel_request(kKernel, g), 0);
    EXPECT_EQ(get(kOut, count), ref_d2s(in, s, 2, 3, {1, 1, 0, 1, 0}, 1));
}

TEST(Depth2SpaceAdaptorDeathTest, BadGroupsAreRefused) {
    tpu_register_kernel_func(kKernel, d2s_kernel);
    d2s_args a = kernel_args(OP_SHUFFLE, {1, 6, 2, 2}, 4, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kShufflePath, "api_channel_shuffle_global",
                                          "c%spec->group==0"));
    a.group = 0;
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kShufflePath, "api_channel_shuffle_global",
                                          "spec->group > 0"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    kernel_fresh(a);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kShufflePath, "api_channel_shuffle_global",
                                          "spec->group > 0"));
    a = kernel_args(OP_REORG, {1, 4, 2, 2}, 0, QK_DTYPE_FP32);
    a.stride_w = 2;
    EXPECT_EXIT(QK_DEATH(kernel_fresh(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kD2sPath, "nodechip_reorg",
                                          "stride_h > 0 && stride_w > 0"));
}

// ---- batch to space -----------------------------------------------------------------------

// output[k][ch][y*bh + i - top][x*bw + j - left] = input[(i*bw + j)*N' + k][ch][y][x]
// for every position inside the output.
std::vector<uint8_t> ref_b2s(const std::vector<uint8_t> &in, const uint32_t *s, uint32_t bh,
                             uint32_t bw, const uint32_t *crop, size_t es, size_t *out_count) {
    const size_t n = s[0], c = s[1], h = s[2], w = s[3], nb = n / bh / bw;
    const long oh = (long)(bh * h) - crop[0] - crop[1], ow = (long)(bw * w) - crop[2] - crop[3];
    *out_count = nb * c * oh * ow;
    std::vector<uint8_t> out(*out_count * es);
    for (size_t i = 0; i < bh; i++)
        for (size_t j = 0; j < bw; j++)
            for (size_t k = 0; k < nb; k++)
                for (size_t ch = 0; ch < c; ch++)
                    for (size_t y = 0; y < h; y++)
                        for (size_t x = 0; x < w; x++) {
                            const long oy = (long)(y * bh + i) - crop[0];
                            const long ox = (long)(x * bw + j) - crop[2];
                            if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
                            const size_t b = (i * bw + j) * nb + k;
                            const size_t from = ((b * c + ch) * h + y) * w + x;
                            const size_t to = ((k * c + ch) * oh + oy) * ow + ox;
                            memcpy(&out[to * es], &in[from * es], es);
                        }
    return out;
}

qk_api_batch2space_t b2s_record(const std::vector<uint32_t> &shape, uint32_t bh, uint32_t bw,
                                const uint32_t *crop, int32_t dtype) {
    qk_api_batch2space_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = (int32_t)shape[i];
    // Entries past dims are never read.
    for (size_t i = shape.size(); i < 8; i++) r.shape[i] = 9;
    r.dims = (int32_t)shape.size();
    r.block[0] = (int32_t)bh;
    r.block[1] = (int32_t)bw;
    for (int i = 0; i < 4; i++) r.crops[i] = (int32_t)crop[i];
    r.dtype = dtype;
    return r;
}

TEST_F(Depth2SpaceE2E, BatchToSpaceMatchesTheMapping) {
    struct c_t {
        uint32_t shape[4];
        uint32_t bh, bw;
        uint32_t crop[4];
        int32_t dtype;
    };
    const c_t cases[] = {
        {{2, 3, 4, 5}, 1, 1, {0, 0, 0, 0}, QK_DTYPE_FP32},
        {{4, 1, 2, 2}, 2, 2, {0, 0, 0, 0}, QK_DTYPE_FP32},
        {{4, 1, 2, 2}, 2, 2, {1, 0, 0, 0}, QK_DTYPE_FP32},
        {{12, 3, 5, 7}, 2, 3, {1, 2, 2, 1}, QK_DTYPE_FP16},
        {{8, 2, 3, 4}, 2, 2, {3, 0, 5, 0}, QK_DTYPE_INT8},
        // n not divisible by the block: the trailing batch is ignored.
        {{9, 2, 3, 3}, 2, 2, {0, 1, 0, 1}, QK_DTYPE_FP32},
        // h*w beyond the per-plane capacity: slices of whole rows with a top
        // crop past the first slice; w alone beyond it too, with a left crop
        // wider than one column slice.
        {{4, 2, 6, 3000}, 2, 2, {7, 2, 3001, 7}, QK_DTYPE_FP32},
        {{4, 1, 2, 12000}, 1, 4, {0, 0, 40000, 3}, QK_DTYPE_FP32},
        {{2, 1, 2, 50000}, 1, 2, {0, 1, 45000, 3}, QK_DTYPE_INT8},
        {{6, 2, 40, 300}, 3, 2, {5, 4, 3, 2}, QK_DTYPE_FP16},
        // Several plane groups.
        {{4, 70, 100, 100}, 2, 2, {3, 1, 2, 5}, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) {
        const size_t es = dtype_size(c.dtype);
        const size_t count = (size_t)c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3];
        const std::vector<uint8_t> in = random_elements(count, es, (uint32_t)count);
        put(kIn, in);
        size_t out_count = 0;
        const std::vector<uint8_t> want = ref_b2s(in, c.shape, c.bh, c.bw, c.crop, es, &out_count);
        guard(kOut, out_count * es);
        const qk_api_batch2space_t rec =
            b2s_record({c.shape[0], c.shape[1], c.shape[2], c.shape[3]}, c.bh, c.bw, c.crop,
                       c.dtype);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec)), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(kB2sHead), std::string::npos) << printed;
        EXPECT_EQ(get(kOut, out_count * es), want)
            << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << "x" << c.shape[3]
            << " block " << c.bh << "x" << c.bw << " crops " << c.crop[0] << " " << c.crop[1]
            << " " << c.crop[2] << " " << c.crop[3];
        expect_guard(kOut + out_count * es);
    }
}

TEST_F(Depth2SpaceE2E, BatchToSpaceOfAThreeDimensionalRecordReadsWOfOne) {
    // (4, 2, 3) is (4, 2, 3, 1): block 2 x 2 gives (1, 2, 6, 2).
    const std::vector<uint8_t> in = random_elements(24, 4, 8);
    put(kIn, in);
    const uint32_t crop[4] = {0, 0, 0, 0}, s[4] = {4, 2, 3, 1};
    size_t out_count = 0;
    const std::vector<uint8_t> want = ref_b2s(in, s, 2, 2, crop, 4, &out_count);
    ASSERT_EQ(out_count, 24u);
    guard(kOut, 96);
    const qk_api_batch2space_t rec = b2s_record({4, 2, 3}, 2, 2, crop, QK_DTYPE_FP32);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(kOut, 96), want);
    expect_guard(kOut + 96);
}

TEST(Batch2SpaceRequestDeathTest, BadRequestsAreRefused) {
    const uint32_t crop[4] = {2, 2, 0, 0};
    qk_api_batch2space_t rec = b2s_record({4, 1, 2, 2}, 2, 2, crop, QK_DTYPE_FP32);
    // Crops that empty the output, with the switch on and off.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "top + bottom < bh * h"));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_refusal_re(kB2sPath, "nodechip_batch2space",
                                              "top + bottom < bh * h"));
    const uint32_t none[4] = {0, 0, 0, 0}, wide[4] = {0, 0, 2, 2};
    rec = b2s_record({4, 1, 2, 2}, 2, 2, wide, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "left + right < bw * w"));
    rec = b2s_record({4, 1, 2, 2}, 0, 2, none, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space",
                                              "bh > 0 && bw > 0"));
    // A block too wide for one staging buffer leaves no capacity.
    rec = b2s_record({4, 1, 2, 2}, 1, 1u << 20, none, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "nodechip_batch2space", "num > 0"));
    rec = b2s_record({4, 1, 2, 2}, 2, 2, none, QK_DTYPE_FP32);
    rec.dims = 9;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(kB2sHead) +
                    qk_test::layer_request_re(kB2sPath, "qk_api_batch2space",
                                              "0 <= dims && dims <= 8"));
    rec.dims = 4;
    rec.dtype = QK_DTYPE_UINT4;
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_BATCH2SPACE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(kB2sHead) +
                    qk_test::assert_re(kB2sPath, "nodechip_batch2space", "[0-9]+",
                                       "tpu_data_type_size(dtype) > 0",
                                       "dtype " + std::to_string((int)DT_UINT4))
                        .substr(1));
    rec.dtype = QK_DTYPE_FP32;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_BATCH2SPACE, &rec, 76)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(std::string(kB2sHead) +
                                   "[ERR] firmware_core/include/nodechip_batch2space:" +
                                   std::to_string(QK_API_BATCH2SPACE_SIZE_LINE) +
                                   ": qk_api_batch2space: Assertion \"size == "
                                   "sizeof(qk_api_batch2space_t)\" failed.\n"));
}

}  // namespace
