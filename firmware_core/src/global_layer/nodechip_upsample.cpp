// Nearest upsampling by one integer factor k in h and w. The n x c planes
// are cut into slices (w first, then h, then the planes per lane) that move
// through local memory in a three-stage pipeline: step i stores slice i - 2,
// expands slice i - 1 with the local upsample kernel and loads slice i. The
// input and output buffers alternate by step parity; each starts on a bank.
#include "nodechip_upsample.h"

#include <stdint.h>

#include <algorithm>
#include <cstring>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_move_local.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_upsample";

namespace {

using qk::gl::add_sat;
using qk::gl::mul_sat;

// Planes per lane of one slice, so that a slice's planes stay within the
// channel extent one command takes (65535).
constexpr int64_t kMaxPlanesPerLane = 65535 / 64;

// The largest slice: columns, rows and planes per lane.
struct upsample_split {
    int ws, hs;
    int64_t cs;
};

// Local bytes of the slices of one factor and type.
struct upsample_sizes {
    int64_t k, eu, es, bank;
    // Aligned bytes of p planes of r x s elements.
    int64_t plane(int64_t r, int64_t s, int64_t p) const {
        const int64_t n = mul_sat(r, s);
        return mul_sat(mul_sat((n + eu - 1) / eu, eu * es), p);
    }
    int64_t bank_up(int64_t x) const {
        return x >= INT64_MAX - bank ? INT64_MAX : (x + bank - 1) / bank * bank;
    }
    // Input and output buffers of p planes of r x s input elements.
    int64_t in_buffer(int64_t r, int64_t s, int64_t p) const { return bank_up(plane(r, s, p)); }
    int64_t out_buffer(int64_t r, int64_t s, int64_t p) const {
        return bank_up(plane(mul_sat(k, r), mul_sat(k, s), p));
    }
    int64_t need(int64_t r, int64_t s, int64_t p) const {
        return mul_sat(2, add_sat(in_buffer(r, s, p), out_buffer(r, s, p)));
    }
};

// a >= 0, b > 0; a may be a saturated size.
using qk::ceil_div;

upsample_split global_upsample_data_split(int64_t nc, int h, int w, const upsample_sizes &z) {
    const int64_t lane = tpu_local_mem_size_per_npu();
    const int64_t cpn = ceil_div(nc, tpu_npu_num());
    if (z.need(h, w, cpn) < lane) return {w, h, cpn};
    // Columns first: one row of the slice must fit.
    int64_t M = z.need(1, w, 1);
    int64_t sections = ceil_div(M, lane);
    int64_t ws = ceil_div(w, sections);
    while (M > lane) {
        qk::gl::check_always(ws > 1, QK_SRC_PATH, __func__, __LINE__, "wslice > 0");
        sections = (w - 1) / (ws - 1) + 1;
        ws = (w - 1) / sections + 1;
        M = z.need(1, ws, 1);
    }
    // Then rows, with the columns fixed.
    M = z.need(h, ws, 1);
    sections = ceil_div(M, lane);
    int64_t hs = ceil_div(h, sections);
    while (M > lane && hs > 1) {
        sections = (h - 1) / (hs - 1) + 1;
        hs = (h - 1) / sections + 1;
        M = z.need(hs, ws, 1);
    }
    qk::gl::check_always(hs > 0, QK_SRC_PATH, __func__, __LINE__, "hslice > 0");
    // Then the planes per lane.
    M = z.need(hs, ws, cpn);
    sections = ceil_div(M, lane);
    int64_t cs = ceil_div(cpn, sections);
    while (M > lane && cs > 1) {
        sections = (cpn - 1) / (cs - 1) + 1;
        cs = (cpn - 1) / sections + 1;
        M = z.need(hs, ws, cs);
    }
    qk::gl::check_always(cs > 0, QK_SRC_PATH, __func__, __LINE__, "cslice_per_npu > 0");
    return {(int)ws, (int)hs, cs};
}

// One slice: its first plane and plane count, first row and rows, first
// column and columns (of the input).
struct upsample_slice {
    int64_t p0, planes;
    int y0, rows, x0, cols;
};

}  // namespace

void nodechip_upsample(global_addr_t input, global_addr_t output, int n, int c, int h, int w,
                       int size, int if_relu, data_type_t dtype) {
    QK_REQ_ASSERT_AT(size > 0, __func__, __LINE__, "size > 0");
    const int64_t nc = (int64_t)n * c;
    if (size <= 0 || n <= 0 || c <= 0 || h <= 0 || w <= 0) return;
    const int k = size;
    const int oh = qk::gl::checked_extent(mul_sat(k, h), QK_SRC_PATH, __func__, __LINE__,
                                          "size * h <= (2147483647)");
    const int ow = qk::gl::checked_extent(mul_sat(k, w), QK_SRC_PATH, __func__, __LINE__,
                                          "size * w <= (2147483647)");
    const int in_hw = qk::gl::checked_extent(mul_sat(h, w), QK_SRC_PATH, __func__, __LINE__,
                                             "h * w <= (2147483647)");
    const int out_hw = qk::gl::checked_extent(mul_sat(oh, ow), QK_SRC_PATH, __func__, __LINE__,
                                              "output_h * output_w <= (2147483647)");
    qk::gl::checked_type_size(dtype, QK_SRC_PATH, __func__, __LINE__);
    // Vast extents would issue (or, with the model off, record) slices
    // without end before a move ran past global memory: both tensors are
    // checked whole first.
    qk::gl::check_operand_of(input, mul_sat(nc, in_hw), dtype, false);
    qk::gl::check_operand_of(output, mul_sat(nc, out_hw), dtype, true);
    const int npu = tpu_npu_num();
    const upsample_sizes z = {k, tpu_eu_num(dtype), tpu_data_type_size(dtype),
                              tpu_local_mem_size_per_npu() / tpu_bank_num()};
    upsample_split sp = global_upsample_data_split(nc, h, w, z);
    sp.cs = std::min(sp.cs, kMaxPlanesPerLane);
    const int64_t cpn = ceil_div(nc, npu);
    const int64_t mw = ceil_div(w, sp.ws), mh = ceil_div(h, sp.hs), mc = ceil_div(cpn, sp.cs);
    const int64_t count = mw * mh * mc;
    const local_addr_t B = (local_addr_t)z.in_buffer(sp.hs, sp.ws, sp.cs);
    const local_addr_t Bo = (local_addr_t)z.out_buffer(sp.hs, sp.ws, sp.cs);
    const local_addr_t in_buf[2] = {0, B};
    const local_addr_t out_buf[2] = {2 * B, 2 * B + Bo};
    const uint64_t es = (uint64_t)z.es;
    // Only one batch of planes moves per command: the n strides are never read.
    const dim4 in_stride = {0, in_hw, w, 1};
    const dim4 out_stride = {0, out_hw, ow, 1};

    auto slice_of = [&](int64_t i) -> upsample_slice {
        const qk::gl::section cw = qk::gl::balanced_cut(w, mw, i % mw);
        const qk::gl::section ch = qk::gl::balanced_cut(h, mh, (i / mw) % mh);
        const qk::gl::section cc = qk::gl::balanced_cut(cpn, mc, i / (mw * mh));
        const int64_t p0 = npu * cc.start;
        return {p0, std::min(nc - p0, npu * cc.len), (int)ch.start, (int)ch.len,
                (int)cw.start, (int)cw.len};
    };
    for (int64_t i = 0; i < count + 2; i++) {
        tpu_parallel_start();
        if (i >= 2) {
            const upsample_slice s = slice_of(i - 2);
            const dim4 shape = {1, (int)s.planes, k * s.rows, k * s.cols};
            const uint64_t at =
                ((uint64_t)s.p0 * (uint64_t)oh + (uint64_t)k * (uint64_t)s.y0) * (uint64_t)ow +
                (uint64_t)k * (uint64_t)s.x0;
            tpu_gdma_cpy_L2S(output + at * es, out_buf[i & 1], &shape, &out_stride, nullptr,
                             dtype);
        }
        if (i >= 1 && i - 1 < count) {
            const upsample_slice s = slice_of(i - 1);
            const dim4 shape = {1, (int)s.planes, s.rows, s.cols};
            nodechip_upsample_local(in_buf[(i - 1) & 1], out_buf[(i - 1) & 1], &shape, k,
                                    if_relu, dtype);
        }
        if (i < count) {
            const upsample_slice s = slice_of(i);
            const dim4 shape = {1, (int)s.planes, s.rows, s.cols};
            const uint64_t at =
                (uint64_t)s.x0 + (uint64_t)w * ((uint64_t)s.y0 + (uint64_t)h * (uint64_t)s.p0);
            tpu_gdma_cpy_S2L(in_buf[i & 1], input + at * es, &shape, nullptr, &in_stride, dtype);
        }
        tpu_parallel_end();
    }
}

void qk::api_upsample_request(const void *record) {
    qk_api_upsample_t a;
    memcpy(&a, record, sizeof(a));
    nodechip_upsample(a.input_global_addr, a.output_global_addr, a.n, a.c, a.h, a.w, a.size,
                      a.if_relu, tpu_type_convert((qk_data_type_t)a.dtype));
}
