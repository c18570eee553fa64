// LRN across channels: channels lie one per lane, so the window sum of the
// squares is built from cross-lane copies of the squared tile shifted by
// 1 .. half channels each way. Tiles of six buffers alternate between the
// two halves of local memory, the next tile's load and square overlapping
// the current tile's window sum and store.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_lrn.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_lrn_parallel";

namespace {

constexpr int64_t kHalf = 0x20000;
// The power routine's tables behind its two work tiles.
constexpr int64_t kTableBytes = 768 + 128 + 768;

using qk::gl::align_up;
using qk::gl::mul_sat;
// For a >= 0 and b > 0; a saturated size stays in range.
using qk::ceil_div;

// Bytes per lane of an FP32 tile of ns batch rows, hs rows of w and c
// channels, held at INT64_MAX past the int64 range.
int64_t tile_bytes(int64_t ns, int64_t c, int64_t hs, int64_t w) {
    const int64_t plane = mul_sat(align_up(w * hs, tpu_eu_num(DT_FP32)), 4);
    return mul_sat(mul_sat(plane, ceil_div(c, tpu_npu_num())), ns);
}

// What a tile takes in its half: six buffers, then the power routine's
// second work tile and tables.
bool fits_half(int64_t T) { return T <= (kHalf - kTableBytes) / 7; }

// Batch pieces when one batch row fits: the smallest count from
// need / HALF whose tiles fit, jumping to n once two rows would not.
int nsecs_computing(int64_t need, int n, int64_t row) {
    QK_REQ_ASSERT_AT(need > kHalf, "nsecs_computing", 13, "mem_need > mem_capacity");
    int64_t nsecs = need / kHalf;
    if (nsecs < 1) nsecs = 1;
    while (!fits_half(row * ceil_div(n, nsecs))) {
        QK_REQ_ASSERT_AT(nsecs < n, "nsecs_computing", 17, "nsecs < input_n");
        if (nsecs >= n) break;
        nsecs = ceil_div(n, nsecs) <= 2 ? n : nsecs + 1;
    }
    return (int)nsecs;
}

// The smallest h piece count from start whose pieces fit, never above h + 1.
int64_t h_pieces(int64_t start, int64_t ns, int64_t c, int64_t h, int64_t w) {
    int64_t hsecs = start < 1 ? 1 : start;
    while (hsecs <= h && !fits_half(tile_bytes(ns, c, ceil_div(h, hsecs), w))) hsecs++;
    return hsecs;
}

struct tile {
    int n0, ns, h0, hs;
    local_addr_t base;  // the half it lives in
};

struct lrn_plan {
    global_addr_t input, output;
    int n, c, h, w, half;
    int64_t T;  // buffer spacing: the largest tile
    float alpha_over_size, beta, k;
};

// The six buffers of a tile.
local_addr_t in_buf(const tile &t, const lrn_plan &) { return t.base; }
local_addr_t square_buf(const tile &t, const lrn_plan &p) { return t.base + (local_addr_t)p.T; }
local_addr_t sum_buf(const tile &t, const lrn_plan &p) { return t.base + (local_addr_t)(2 * p.T); }
local_addr_t copy_buf(const tile &t, const lrn_plan &p, int k) {
    return t.base + (local_addr_t)((3 + k) * p.T);
}
local_addr_t work_buf(const tile &t, const lrn_plan &p) { return t.base + (local_addr_t)(5 * p.T); }

dim4 shape_of(const tile &t, const lrn_plan &p) { return dim4{t.ns, p.c, t.hs, p.w}; }

uint64_t offset_of(const tile &t, const lrn_plan &p) {
    return (((uint64_t)t.n0 * p.c * p.h) + (uint64_t)t.h0) * p.w * 4;
}

void load(const tile &t, const lrn_plan &p) {
    const dim4 s = shape_of(t, p), g = {p.c * p.h * p.w, p.h * p.w, p.w, 1};
    tpu_gdma_cpy_S2L(in_buf(t, p), p.input + offset_of(t, p), &s, nullptr, &g, DT_FP32);
}

void store(const tile &t, const lrn_plan &p) {
    const dim4 s = shape_of(t, p), g = {p.c * p.h * p.w, p.h * p.w, p.w, 1};
    tpu_gdma_cpy_L2S(p.output + offset_of(t, p), in_buf(t, p), &s, &g, nullptr, DT_FP32);
}

void square(const tile &t, const lrn_plan &p) {
    const dim4 s = shape_of(t, p);
    tpu_bdc_fp_square(square_buf(t, p), in_buf(t, p), &s, nullptr, nullptr, DT_FP32);
}

void seed_sum(const tile &t, const lrn_plan &p) {
    const dim4 s = shape_of(t, p);
    scalar_t one;
    one.f32 = 1.0f;
    tpu_bdc_fp_mul_C(sum_buf(t, p), square_buf(t, p), one, &s, nullptr, nullptr, DT_FP32);
}

// Address of channel ch of a tile buffer: its lane, and its row in the lane.
local_addr_t channel_addr(local_addr_t buf, int ch, const tile &t, const lrn_plan &p) {
    const int lanes = tpu_npu_num();
    const local_addr_t row = (local_addr_t)(align_up((int64_t)p.w * t.hs, 16) * 4);
    return ((local_addr_t)(ch % lanes) << 18) | (buf + (local_addr_t)(ch / lanes) * row);
}

// dst channels [to, to + m) += src channels [from, from + m) of the square,
// through the copy buffer: one cross-lane copy and one addition. Batch rows
// go one at a time where the moved channels' layout spaces its batch rows
// differently from the tile's.
void add_shifted(const tile &t, const lrn_plan &p, int from, int to, int m, int k) {
    const int lanes = tpu_npu_num();
    const int64_t rows_tile = ceil_div(p.c, lanes);
    const bool same_n_stride =
        ceil_div(from % lanes + m, lanes) == rows_tile && ceil_div(to % lanes + m, lanes) == rows_tile;
    const int pieces = (t.ns == 1 || same_n_stride) ? 1 : t.ns;
    const int per = pieces == 1 ? t.ns : 1;
    const local_addr_t batch = (local_addr_t)(align_up((int64_t)p.w * t.hs, 16) * 4 * rows_tile);
    for (int b = 0; b < pieces; b++) {
        const dim4 s = {per, m, t.hs, p.w};
        const local_addr_t at = (local_addr_t)b * batch;
        const local_addr_t src = channel_addr(square_buf(t, p) + at, from, t, p);
        const local_addr_t cp = channel_addr(copy_buf(t, p, k) + at, to, t, p);
        const local_addr_t sum = channel_addr(sum_buf(t, p) + at, to, t, p);
        tpu_bdc_cpy_cross_npu(cp, src, &s, DT_FP32);
        tpu_bdc_fp_add(sum, sum, cp, &s, nullptr, nullptr, nullptr, DT_FP32);
    }
}

// The neighbours above and below, 1 .. min(half, c - 1) channels away.
void add_neighbours(const tile &t, const lrn_plan &p) {
    const int reach = p.half < p.c - 1 ? p.half : p.c - 1;
    for (int i = 1; i <= reach; i++) {
        add_shifted(t, p, i, 0, p.c - i, 0);
        add_shifted(t, p, 0, i, p.c - i, 1);
    }
}

// sum = (sum x alpha / size + k) ^ -beta; y = x x sum into the input buffer.
void finish(const tile &t, const lrn_plan &p) {
    const dim4 s = shape_of(t, p);
    const local_addr_t sum = sum_buf(t, p);
    scalar_t a, k;
    a.f32 = p.alpha_over_size;
    k.f32 = p.k;
    tpu_bdc_fp_mul_C(sum, sum, a, &s, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_add_C(sum, sum, k, &s, nullptr, nullptr, DT_FP32);
    tensor_xa(sum, work_buf(t, p), t.ns, p.c, t.hs, p.w, -p.beta);
    tpu_bdc_fp_mul(in_buf(t, p), in_buf(t, p), sum, &s, nullptr, nullptr, nullptr, DT_FP32);
}

}  // namespace

void tensor_xa(uint32_t data, uint32_t work, int n, int c, int h, int w, float exponent) {
    const dim4 s = {n, c, h, w};
    const uint32_t T = (uint32_t)tile_bytes(n, c, h, w);
    const uint32_t log_coeff = (uint32_t)align_up(work + 2 * T, 64);
    const uint32_t exp_coeff = (uint32_t)align_up(log_coeff + 768, 64);
    const uint32_t exp_table = (uint32_t)align_up(exp_coeff + 128, 64);
    tpu_bdc_load_fp32_log_coeff(log_coeff);
    tpu_bdc_fp32_log(data, data, work, log_coeff, &s);
    scalar_t e;
    e.f32 = exponent;
    tpu_bdc_fp_mul_C(data, data, e, &s, nullptr, nullptr, DT_FP32);
    tpu_bdc_load_fp32_exp_coeff(exp_coeff);
    tpu_bdc_load_fp32_exp_table(exp_table);
    tpu_bdc_fp32_exp(data, data, work, work + T, exp_coeff, exp_table, &s);
}

void nodechip_lrn(global_addr_t input_global_addr, global_addr_t output_global_addr, int n, int c,
                  int h, int w, int size, float alpha, float beta, float k) {
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0, "nodechip_lrn", __LINE__,
                 "n >= 0 && c >= 0 && h >= 0 && w >= 0", "none.");
    if (n == 0 || c == 0 || h == 0 || w == 0) return;
    // The batch stride of the loads and stores is an int DMA field.
    qk::gl::checked_extent(mul_sat(mul_sat(c, h), w), QK_SRC_PATH, "nodechip_lrn", __LINE__,
                           "c * h * w <= (2147483647)");
    const int64_t row = tile_bytes(1, c, h, w), need = mul_sat(mul_sat(6, row), n);
    int64_t nsecs = 1, hsecs = 1;
    if (need > kHalf) {
        if (n == 1) {
            hsecs = h_pieces(ceil_div(need, kHalf), 1, c, h, w);
        } else if (!fits_half(row)) {
            nsecs = n;
            hsecs = h_pieces((tpu_local_mem_size_per_npu() - 1 + need / n) / kHalf, 1, c, h, w);
        } else {
            nsecs = nsecs_computing(need, n, row);
        }
    }
    QK_REQ_ASSERT_AT(hsecs <= h, "nodechip_lrn", 139, "hsecs <= Tensor_H");
    QK_REQ_ASSERT_AT(nsecs <= n, "nodechip_lrn", 140, "nsecs <= Tensor_N");
    const int64_t ns = ceil_div(n, nsecs), hs = ceil_div(h, hsecs);
    // More h pieces than rows: pieces of one row, unless even those do not fit.
    if (hsecs > h)
        QK_ASSERT_AT(fits_half(tile_bytes(ns, c, 1, w)), "nodechip_lrn", __LINE__,
                     "a tile of one row fits half of local memory", "none.");
    lrn_plan p;
    p.input = input_global_addr;
    p.output = output_global_addr;
    p.n = n;
    p.c = c;
    p.h = h;
    p.w = w;
    p.half = (int)(((int64_t)size - 1) / 2);
    p.T = tile_bytes(ns, c, hs, w);
    p.alpha_over_size = alpha / (float)size;
    p.beta = beta;
    p.k = k;
    QK_REQ_ASSERT_AT(p.T >= 128 + 768, "nodechip_lrn", 152,
                     "tensor_size >= (int)((((1*32) + ((__typeof__(1*32))(tpu_eu_num(DT_FP32)) - "
                     "1)) & ~((__typeof__(1*32))(tpu_eu_num(DT_FP32)) - 1))*sizeof(float) + "
                     "(((192) + ((__typeof__(192))(tpu_eu_num(DT_FP32)) - 1)) & "
                     "~((__typeof__(192))(tpu_eu_num(DT_FP32)) - 1))*4)");
    QK_REQ_ASSERT_AT(kHalf * (nsecs * hsecs > 1 ? 1 : 0) + 6 * p.T <=
                         tpu_local_mem_size_per_npu(),
                     "nodechip_lrn", 250, "end_local_offset <= tpu_local_mem_size_per_npu()");

    // The tiles in order: h pieces within each batch piece; a piece that
    // would start past the last row is skipped.
    int count = 0;
    auto next = [&](int idx, tile *t) {
        for (int i = idx; i < (int)(nsecs * hsecs); i++) {
            const int64_t n0 = (i / hsecs) * ns, h0 = (i % hsecs) * hs;
            if (n0 >= n || h0 >= h) continue;
            t->n0 = (int)n0;
            t->ns = (int)(n - n0 < ns ? n - n0 : ns);
            t->h0 = (int)h0;
            t->hs = (int)(h - h0 < hs ? h - h0 : hs);
            t->base = (local_addr_t)((count % 2) * kHalf);
            count++;
            return i + 1;
        }
        return -1;
    };
    tile cur{};
    int at = next(0, &cur);
    load(cur, p);
    tpu_parallel_start();
    square(cur, p);
    seed_sum(cur, p);
    tile nxt{};
    while ((at = next(at, &nxt)) >= 0) {
        load(nxt, p);
        tpu_parallel_end();
        tpu_parallel_start();
        square(nxt, p);
        add_neighbours(cur, p);
        tpu_parallel_end();
        finish(cur, p);
        tpu_parallel_start();
        store(cur, p);
        seed_sum(nxt, p);
        cur = nxt;
    }
    tpu_parallel_end();
    add_neighbours(cur, p);
    finish(cur, p);
    store(cur, p);
}

void api_lrn_global(const tensor_spec_t *in, const tensor_spec_t *out,
                    const dyn_lrn_global_param_t *param) {
    dyn_lrn_global_param_t p;
    memcpy(&p, param, sizeof(p));
    if (p.skip_code) return;
    const qk::gl::tensor_view x = qk::gl::read_tensor_spec(&in[0], QK_SRC_PATH, "api_lrn_global",
                                                           __LINE__);
    dim4 s;
    qk::gl::fold_shape_5(x.shape, x.dims, &s, QK_SRC_PATH, "api_lrn_global", __LINE__,
                         "w <= (2147483647)");
    nodechip_lrn(x.addr, out[0].addr, s.n, s.c, s.h, s.w, p.size, p.alpha, p.beta, p.k);
}
