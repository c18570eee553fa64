#ifndef QK_POOL_SLICE_LOOP_H
#define QK_POOL_SLICE_LOOP_H

// The slice loop of the float and int8 2-D pooling layers. A slice is a run
// of planes (spread over the lanes one plane per lane in turn) and, when one
// plane does not fit an input buffer, a run of input rows of them. Each step
// loads its slice into the input buffer of its parity while the previous
// slice is pooled into the single output buffer; the store follows the
// parallel section. The caller's functor pools one batch of planes (at most
// 65535 per local call) with the step's top and bottom pads.

#include <stdint.h>

#include <algorithm>

#include "common_def.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::pool {

// The window geometry of one 2-D pooling.
struct window_geom {
    int h, w, oh, ow, kh, kw, stride_h, stride_w, dilation_h, dilation_w;
    int pad_top, pad_bottom, pad_left, pad_right;
};

// Geometry that would divide by zero or never advance, refused whatever the
// switch before anything is issued (path and func: the caller's).
inline void check_geometry(const char *path, const char *func, const window_geom &g) {
    const struct {
        bool ok;
        int line;
        const char *expr;
    } checks[] = {
        {g.kh > 0, __LINE__, "kh > 0"},
        {g.kw > 0, __LINE__, "kw > 0"},
        {g.stride_h > 0, __LINE__, "stride_h > 0"},
        {g.stride_w > 0, __LINE__, "stride_w > 0"},
        {g.dilation_h > 0, __LINE__, "dilation_h > 0"},
        {g.dilation_w > 0, __LINE__, "dilation_w > 0"},
        {g.pad_top >= 0, __LINE__, "pad_top >= 0"},
        {g.pad_left >= 0, __LINE__, "pad_left >= 0"},
        {g.pad_bottom >= 0, __LINE__, "pad_bottom >= 0"},
        {g.pad_right >= 0, __LINE__, "pad_right >= 0"},
        {g.h > 0, __LINE__, "h > 0"},
        {g.w > 0, __LINE__, "w > 0"},
        {g.oh > 0, __LINE__, "oh > 0"},
        {g.ow > 0, __LINE__, "ow > 0"},
    };
    for (const auto &c : checks)
        if (!c.ok) ::qk::fatal_assert(path, func, c.line, c.expr, "none.");
}

struct slice_loop_geom {
    int n, c, h, w, oh, ow, kh, stride_h, pad_top;
    int64_t pb_bound;  // rows below the input up to which a step's bottom pad is its own overhang
    int64_t pb_last;   // bottom pad given to the kernel by a step past that bound
    int64_t pb_eff;    // rows below the input that the last output row's windows reach
    float ratio;       // share of the banks the two input buffers take
    int nc_slice, h_slice;
    data_type_t in_dtype, out_dtype;
};

// Where the loop's own checks are reported: the caller's source, function
// and the lines of the output-buffer and batch checks in it.
struct slice_loop_checks {
    const char *path, *func;
    int out_line;
    const char *out_expr;
    int batch_line;
};

// pool_batch(in, out, ishape, oshape, pad_top, pad_bottom) pools one batch.
template <class PoolBatch>
void pool_slice_loop(global_addr_t input, global_addr_t output, const slice_loop_geom &g,
                     const slice_loop_checks &chk, PoolBatch pool_batch) {
    constexpr int kMaxLocalChannels = 65535;
    struct step {
        int64_t nc, ncnt;  // first plane, planes
        int ih_start, ih, pt, pb, oh_start, ohc;
        local_addr_t in_buf;
    };
    const int h = g.h, w = g.w, oh = g.oh, ow = g.ow, kh = g.kh, stride_h = g.stride_h;
    const int npu = tpu_npu_num(), banks = tpu_bank_num();
    const int lane = tpu_local_mem_size_per_npu();
    int inb = (int)((float)banks * g.ratio) / 2;
    if (inb == 0) inb = 1;
    const local_addr_t bank = (local_addr_t)(lane / banks);
    const local_addr_t in_buf[2] = {0, (local_addr_t)inb * bank};
    const local_addr_t out_buf = 2 * (local_addr_t)inb * bank;
    const dim4 in_shape = {g.n, g.c, h, w}, out_shape = {g.n, g.c, oh, ow};
    dim4 in_gs, out_gs;
    tpu_continuous_stride(&in_gs, &in_shape);
    tpu_continuous_stride(&out_gs, &out_shape);
    const uint64_t ids = (uint64_t)tpu_data_type_size(g.in_dtype);
    const uint64_t ods = (uint64_t)tpu_data_type_size(g.out_dtype);
    const int64_t NC = (int64_t)g.n * g.c;
    if (NC <= 0) return;
    auto fail = [&](int line, const char *expr) {
        if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(chk.path, line, chk.func, expr);
    };

    auto compute = [&](const step &s) {
        const uint32_t in_plane =
            tpu_aligned_feature_size((uint32_t)s.ih, (uint32_t)w, g.in_dtype);
        const uint32_t out_plane =
            tpu_aligned_feature_size((uint32_t)s.ohc, (uint32_t)ow, g.out_dtype);
        int64_t rem = s.ncnt, off = 0;
        while (rem > 0) {
            int64_t nb = 1, cnt = rem;
            if (rem > kMaxLocalChannels) {
                nb = 2;
                while (rem / nb > kMaxLocalChannels) nb++;
                cnt = rem / nb / npu * npu;
                if (cnt <= 0) {
                    fail(chk.batch_line, "__c > 0");
                    return;
                }
            }
            const dim4 ishape = {(int)nb, (int)cnt, s.ih, w};
            const dim4 oshape = {(int)nb, (int)cnt, s.ohc, ow};
            pool_batch(s.in_buf + (local_addr_t)(off * in_plane),
                       out_buf + (local_addr_t)(off * out_plane), ishape, oshape, s.pt, s.pb);
            off += nb * cnt / npu;
            rem -= nb * cnt;
        }
    };
    auto store = [&](const step &s) {
        const dim4 shape = {1, (int)s.ncnt, s.ohc, ow};
        const uint64_t at = ((uint64_t)s.nc * (uint64_t)oh + (uint64_t)s.oh_start) * (uint64_t)ow;
        tpu_gdma_cpy_L2S(output + at * ods, out_buf, &shape, &out_gs, nullptr, g.out_dtype);
    };

    int64_t nc = 0, hs = -g.pad_top;
    int counter = 0;
    bool loaded_all = false;
    step prev = {};
    for (;;) {
        step cur = {};
        cur.nc = nc;
        cur.ncnt = nc >= NC ? 0 : std::min<int64_t>(g.nc_slice, NC - nc);
        cur.in_buf = in_buf[counter & 1];
        if (cur.ncnt > 0) {
            cur.ih_start = (int)std::max<int64_t>(hs, 0);
            cur.oh_start = (int)((hs + g.pad_top) / stride_h);
            cur.pt = (int)std::max<int64_t>(-hs, 0);
            const int64_t he = hs + g.h_slice - stride_h + kh - 1;
            int64_t pc;
            if (he < h) {
                cur.ih = (int)(he - cur.ih_start + 1);
                cur.pb = 0;
                pc = 0;
            } else if (he < (int64_t)h + g.pb_bound) {
                cur.ih = h - cur.ih_start;
                cur.pb = (int)(he - h + 1);
                pc = cur.pb;
            } else {
                cur.ih = h - cur.ih_start;
                cur.pb = (int)g.pb_last;
                pc = g.pb_eff;
            }
            cur.ohc = (int)(((int64_t)cur.pt + cur.ih + pc - kh) / stride_h + 1);
            cur.ohc = std::min(cur.ohc, oh - cur.oh_start);
            const int64_t need =
                (cur.ncnt + npu - 1) / npu *
                    (int64_t)tpu_aligned_feature_size((uint32_t)cur.ohc, (uint32_t)ow,
                                                      g.out_dtype) +
                out_buf;
            if (need > lane) fail(chk.out_line, chk.out_expr);
        }
        tpu_parallel_start();
        if (!loaded_all && cur.ncnt > 0) {
            const dim4 shape = {1, (int)cur.ncnt, cur.ih, w};
            const uint64_t at =
                ((uint64_t)cur.nc * (uint64_t)h + (uint64_t)cur.ih_start) * (uint64_t)w;
            tpu_gdma_cpy_S2L(cur.in_buf, input + at * ids, &shape, nullptr, &in_gs, g.in_dtype);
        }
        if (counter == 0) {
            tpu_parallel_end();
        } else {
            compute(prev);
            tpu_parallel_end();
            store(prev);
        }
        if (cur.nc >= NC) break;
        // Once the first step is issued (with its own refusals), input and
        // output are checked whole: one past the end of its memory is then
        // refused before the other steps, recorded too (there nothing else
        // refuses them, and a vast batch records steps without end).
        if (counter == 0) {
            qk::gl::check_whole(input, qk::gl::mul_sat(NC, (int64_t)h * w), (int64_t)ids, false);
            qk::gl::check_whole(output, qk::gl::mul_sat(NC, (int64_t)oh * ow), (int64_t)ods,
                                true);
        }
        if (hs + g.h_slice <= (int64_t)h + g.pb_eff - kh) {
            hs += g.h_slice;
        } else {
            hs = -g.pad_top;
            nc += g.nc_slice;
        }
        if (nc >= NC) loaded_all = true;
        prev = cur;
        counter++;
    }
}

}  // namespace qk::pool

#endif
