/*
 * Provides what the two suites need to run a layer on the host node and judge its result. A test
 * fills the input region, puts guard bytes over the output region, posts a record or a kernel
 * request, then compares the output bytes with a reference that moves one element at a time. The
 * memory map, the element sizes and the flag order are shared by the record builders, the
 * references and the kernel, so a change to one must be carried to the others. A node must be open
 * before memory is touched: the fixture opens one per test, while post_fresh and kernel_fresh open
 * their own.
 */
#ifndef QK_TESTS_HOST_DEPTH2SPACE_TEST_UTIL_H
#define QK_TESTS_HOST_DEPTH2SPACE_TEST_UTIL_H

// Shared by the depth-to-space and batch-to-space suites: the memory map,
// data and guards, the plain index mappings both layers are compared with,
// the request records, and the registered kernel that runs the channel
// shuffle, reorg and dynamic adaptors.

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

namespace d2s_test {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The input has 24 MiB before kOut begins, and the output plus its 64 guard bytes has 24 MiB
// before kBack. A longer input would lose its tail when the output region is guarded.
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

using qk_test::random_elements;

// ASSERT_EQ returns only from this helper: a failed copy marks the test as failed, but the caller
// carries on.
inline void put(uint64_t addr, const std::vector<uint8_t> &b) {
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

inline std::vector<uint8_t> get(uint64_t addr, size_t len) {
    return qk_test::read_back<uint8_t>(addr, len);
}

// Covers the output itself as well as 64 bytes past it, so an element the layer never writes reads
// back as 0xee instead of stale data. Must run before the request is posted.
inline void guard(uint64_t at, size_t len) { put(at, std::vector<uint8_t>(len + 64, kGuard)); }

// Takes the address just past the output; a write before the start of the output is not detected.
inline void expect_guard(uint64_t at) { EXPECT_EQ(get(at, 64), std::vector<uint8_t>(64, kGuard)); }

// Types other than FP32 and FP16 count as one byte, so this does not suit 4-bit types.
inline size_t dtype_size(int32_t dtype) {
    return dtype == QK_DTYPE_FP32 ? 4 : dtype == QK_DTYPE_FP16 ? 2 : 1;
}

// ---- the depth-to-space reference ---------------------------------------------------------

struct d2s_flags {
    // Brace initializers in the tests rely on this order. Each value should be 0 or 1, since
    // d2s_record scales them into other non-zero words.
    int in_nchw, out_nchw, inversed, crd, swap;
};

// Offset of (b, ch, y, x) in a dense (n, C, H, W) tensor stored NCHW or NHWC.
inline size_t offset(bool nchw, size_t C, size_t H, size_t W, size_t b, size_t ch, size_t y,
                     size_t x) {
    // With C=4, H=2, W=3 and b=0, ch=1, y=1, x=2, NCHW gives ((0*4+1)*2+1)*3+2 = 11 and NHWC gives
    // ((0*2+1)*3+2)*4+1 = 21.
    return nchw ? ((b * C + ch) * H + y) * W + x : ((b * H + y) * W + x) * C + ch;
}

// shape is the input's in its own layout; the depth-side channel follows the
// table: CRD k*bh*bw + i*bw + j (swapped j*bh + i), DCR (i*bw + j)*C' + k
// (swapped (j*bh + i)*C' + k).
inline std::vector<uint8_t> ref_d2s(const std::vector<uint8_t> &in, const int *shape, int bh,
                                    int bw, d2s_flags f, size_t es) {
    const size_t n = shape[0];
    const size_t c = f.in_nchw ? shape[1] : shape[3];
    const size_t h = f.in_nchw ? shape[2] : shape[1];
    const size_t w = f.in_nchw ? shape[3] : shape[2];
    // Depth side (n, Cd, Hd, Wd), space side (n, Cs, Hd*bh, Wd*bw).
    const size_t Cd = f.inversed ? c * bh * bw : c, Cs = Cd / (bh * bw);
    // These divisions, like the one for Cs, must be exact; otherwise the loops miss elements and
    // part of the output stays zero.
    const size_t Hd = f.inversed ? h / bh : h, Wd = f.inversed ? w / bw : w;
    const bool depth_nchw = f.inversed ? f.out_nchw : f.in_nchw;
    const bool space_nchw = f.inversed ? f.in_nchw : f.out_nchw;
    // The mapping only reorders elements, so both sides have the same size.
    std::vector<uint8_t> out(in.size());
    for (size_t b = 0; b < n; b++)
        for (size_t k = 0; k < Cs; k++)
            for (size_t i = 0; i < (size_t)bh; i++)
                for (size_t j = 0; j < (size_t)bw; j++)
                    for (size_t y = 0; y < Hd; y++)
                        for (size_t x = 0; x < Wd; x++) {
                            // For a 2x3 block with i=1 and j=0 this is 1*3+0 = 3, or 0*2+1 = 1
                            // when swapped. The two agree whenever bh or bw is 1.
                            const size_t blk = f.swap ? j * bh + i : i * bw + j;
                            // With Cs=2, a 2x2 block, k=1 and blk=2, CRD gives 1*4+2 = 6 and DCR
                            // gives 2*2+1 = 5.
                            const size_t dc = f.crd ? k * bh * bw + blk : blk * Cs + k;
                            const size_t d = offset(depth_nchw, Cd, Hd, Wd, b, dc, y, x);
                            const size_t s = offset(space_nchw, Cs, Hd * bh, Wd * bw, b, k,
                                                    y * bh + i, x * bw + j);
                            // Both directions share one mapping; the inverse only exchanges source
                            // and destination.
                            const size_t from = f.inversed ? s : d, to = f.inversed ? d : s;
                            memcpy(&out[to * es], &in[from * es], es);
                        }
    return out;
}

inline qk_api_depth2space_t d2s_record(const int *shape, int bh, int bw, d2s_flags f, int32_t dtype,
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
    // Together the factors give a negative word, one with bit 0 clear and one with an empty low
    // byte, so a reader that masks instead of comparing with zero is caught. A flag of 0 stays 0.
    r.swap_cr = f.swap * 0x100;
    r.dtype = dtype;
    return r;
}

// Posts id 34 and checks the printed lines.
inline void post_d2s(const qk_api_depth2space_t &rec) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(kD2sHead), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
}

// The input shape in its own layout from (n, c, h, w).
inline void layout_shape(int n, int c, int h, int w, bool nchw, int *shape) {
    // For n=1, c=4, h=3, w=5 the NHWC result is {1, 3, 5, 4}.
    const int nchw_s[4] = {n, c, h, w}, nhwc_s[4] = {n, h, w, c};
    for (int i = 0; i < 4; i++) shape[i] = nchw ? nchw_s[i] : nhwc_s[i];
}

// ---- the registered kernel: channel shuffle and reorg ----------------------------------------

enum d2s_op : int32_t { OP_SHUFFLE, OP_REORG, OP_D2S_GLOBAL };

// Travels as raw bytes and is copied out with memcpy, so it must stay trivially copyable.
struct d2s_args {
    int32_t op;
    int32_t dtype;
    int32_t shape[4];
    int32_t group;  // or the block row size
    int32_t stride_w;
    int32_t reverse;
    uint64_t in, out;
};

// Copies the record first, so nothing depends on the alignment of the incoming pointer. An op
// outside the enum runs no layer but still passes through tpu_initialize and tpu_poll.
inline void d2s_kernel(const void *record) {
    d2s_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = 4;
    for (int i = 0; i < 4; i++) in.shape[i] = a.shape[i];
    // Only the address is filled in; the output's shape and type stay zero going into the adaptor.
    out.addr = a.out;
    tpu_initialize();
    switch (a.op) {
    case OP_SHUFFLE: {
        const channel_shuffle_global_spec_t p = {a.group};
        api_channel_shuffle_global(&in, &out, &p);
        break;
    }
    case OP_REORG:
        // Any type but FP32 is run as INT8, so reorg tests should ask for those two only.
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

// The shape needs at least four entries, as the index is not checked. stride_w and reverse stay 0
// until the caller sets them.
inline d2s_args kernel_args(d2s_op op, std::vector<int> shape, int group, int32_t dtype) {
    d2s_args a = {};
    a.op = op;
    a.dtype = dtype;
    for (int i = 0; i < 4; i++) a.shape[i] = shape[i];
    a.group = group;
    a.in = kIn;
    a.out = kOut;
    return a;
}

// Return values are dropped because the request is expected to end the process; if it returns, the
// surrounding death test reports the failure.
inline void post_fresh(uint32_t id, const void *rec, uint32_t size) {
    qk_host_open(0, kMem);
    qk_host_request(0, id, rec, size);
}

// The kernel must already be registered under kKernel.
inline void kernel_fresh(const d2s_args &a) {
    qk_host_open(0, kMem);
    qk_test::kernel_request(kKernel, a);
}

class Depth2SpaceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, d2s_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Undoes a forbid_atomic_cmodel_assert made in the test body, so the switch does not leak
        // into the next test.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Runs id 34 on random data and compares with the reference.
    static void check_d2s(int n, int c, int h, int w, int bh, int bw, d2s_flags f, int32_t dtype) {
        const size_t es = dtype_size(dtype);
        int shape[4];
        layout_shape(n, c, h, w, f.in_nchw, shape);
        // The cast comes first so that the whole product is computed as size_t rather than int.
        const size_t count = (size_t)n * c * h * w;
        // The seed depends only on the shape and bh, so a failure repeats with the same data:
        // 1x4x150x5000 with bh=2 uses 3000000 + 14.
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

// ---- batch to space -----------------------------------------------------------------------

// output[k][ch][y*bh + i - top][x*bw + j - left] = input[(i*bw + j)*N' + k][ch][y][x]
// for every position inside the output.
inline std::vector<uint8_t> ref_b2s(const std::vector<uint8_t> &in, const uint32_t *s, uint32_t bh,
                                    uint32_t bw, const uint32_t *crop, size_t es,
                                    size_t *out_count) {
    const size_t n = s[0], c = s[1], h = s[2], w = s[3], nb = n / bh / bw;
    // Signed, so the positions below can go negative. With h=2, bh=2 and crops {1, 0, 0, 0} the
    // output has 4 - 1 - 0 = 3 rows. The crops must leave both extents positive, because the count
    // is unsigned.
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
                            // Cropped elements are skipped: with a top crop of 1, y=0 and i=0 give
                            // oy = -1.
                            if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
                            // The block position is the outer part of the batch index: for a 2x2
                            // block and nb=3, i=1, j=0, k=2 reads batch 2*3+2 = 8.
                            const size_t b = (i * bw + j) * nb + k;
                            const size_t from = ((b * c + ch) * h + y) * w + x;
                            const size_t to = ((k * c + ch) * oh + oy) * ow + ox;
                            memcpy(&out[to * es], &in[from * es], es);
                        }
    return out;
}

inline qk_api_batch2space_t b2s_record(const std::vector<uint32_t> &shape, uint32_t bh, uint32_t bw,
                                       const uint32_t *crop, int32_t dtype) {
    qk_api_batch2space_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    // At most eight entries, the number the next loop fills up to; the 9s it writes would visibly
    // change a size if they were used.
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

}  // namespace d2s_test

#endif
