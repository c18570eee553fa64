// The SSD detection output layer: the slice plan; the records split into
// lane planes and the centre-size decode on the tensor engine; the per-class
// candidates (strict confidence mask on the tensor engine, masked select on
// the DMA, sort on the SORT engine, top_k cut, box gathers on the GDE); the
// merge of several slices; the per-class suppression (overlaps on the
// tensor engine, the greedy scan by the processor); the keep_top_k cut and
// the records; the dynamic-runtime entry and the request of id 50.
#include "nodechip_ssd_detect_out.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "detect_scratch_alloc.h"
#include "firmware_runtime.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_bdc_vc.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "yolo_detect_common.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_ssd_detect_out";

namespace qk::ssd {

namespace {

namespace ds = ::qk::detect_scratch;
using ::qk::yolo::flush_run;
using ::qk::yolo::invalidate_run;
constexpr ds::family_id kFamily = ds::FAMILY_SSD;
constexpr const char *kFunc = "nodechip_ssd_detect_out";
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_ssd_detect_out";
constexpr int64_t kLane = 0x40000;
constexpr int64_t kL2 = 0x1FB000;
constexpr int kSmallClass = 100;
constexpr int kArrays = 5;  // score, xmin, ymin, xmax, ymax

struct layer_args {
    global_addr_t loc, conf, prior, output;
    int32_t N, P, C, Lc, share_location, background, top_k, code_type, keep_top_k, var_enc;
    float nms, conf_th, eta;
    int32_t box_layout;
};

// ---- slice plan ----------------------------------------------------------------------

int64_t bytes64(int64_t x) { return (x + 63) & ~int64_t(63); }
int64_t elems16(int64_t x) { return (x + 15) & ~int64_t(15); }

struct plan_t {
    int64_t lanes = 0, p = 0, slices = 0, first = 0;
};

int64_t local_need(const layer_args &a, int64_t p) {
    return 4 * bytes64(4 * p) + 4 * (elems16(p) * a.C + (int64_t)a.C * p);
}

int64_t l2_need(const layer_args &a, int64_t lanes, int64_t s, int64_t p) {
    return 5 * bytes64(4 * bytes64(3 * s)) + 7 * bytes64(4 * 2 * lanes * p) +
           14 * bytes64(4 * (int64_t)a.keep_top_k);
}

// A plan that cannot give a lane one prior (or a slice one row of 64) is
// refused instead of searched for ever, whatever the switch.
void refuse_plan(int line) { gl::check_always(false, QK_SRC_PATH, kFunc, line, "0"); }

using qk::ceil_div;

// With fits given, a plan that would be refused sets *fits to false instead.
plan_t plan_slices(const layer_args &a, bool *fits = nullptr) {
    plan_t pl;
    auto refused = [&](int line) {
        if (!fits) refuse_plan(line);
        *fits = false;
        return pl;
    };
    const int64_t P = a.P;
    pl.lanes = std::min<int64_t>(P, 64);
    const int64_t per_lane = ceil_div(P, pl.lanes);
    const int64_t loops_local = local_need(a, per_lane) / kLane + 1;
    const int64_t loops_l2 = l2_need(a, pl.lanes, P, per_lane) / kL2 + 1;
    int64_t p = per_lane;
    if (loops_local == 1 && loops_l2 == 1) {
        pl.slices = 1;
    } else if (loops_local > loops_l2 || loops_local <= 0) {
        while (local_need(a, p) > kLane) {
            if (--p < 1) return refused(__LINE__);
        }
        pl.slices = std::max(loops_local, ceil_div(P, pl.lanes * p));
    } else {
        int64_t s = ((kL2 - 14 * bytes64(4 * (int64_t)a.keep_top_k)) / 6400) * 64;
        if (s < 64) return refused(__LINE__);
        p = ceil_div(s, pl.lanes);
        while (l2_need(a, pl.lanes, s, p) > kL2) {
            s -= 64;
            if (s < 64) return refused(__LINE__);
            p = ceil_div(s, pl.lanes);
        }
        while (local_need(a, p) > kLane) {
            if (--p < 1) return refused(__LINE__);
        }
        pl.slices = std::max(loops_l2, ceil_div(P, pl.lanes * p));
    }
    if (pl.slices < 1) pl.slices = 1;
    pl.p = pl.slices == 1 ? per_lane : p;
    pl.first = pl.slices == 1 ? P : std::min(P, pl.lanes * p);
    if (fits && (l2_need(a, pl.lanes, pl.first, pl.p) > kL2 || local_need(a, pl.p) > kLane)) {
        *fits = false;
        return pl;
    }
    QK_REQ_ASSERT_AT(l2_need(a, pl.lanes, pl.first, pl.p) <= kL2 &&
                         local_need(a, pl.p) <= kLane,
                     kFunc, __LINE__, "0");
    return pl;
}

// ---- candidate store ------------------------------------------------------------------

// Classes that can hold candidates: all but the background, and without
// shared locations only those with their own boxes.
int64_t candidate_classes(const layer_args &a) {
    const int64_t last =
        a.share_location ? a.C : std::min<int64_t>(std::max<int32_t>(a.Lc, 0), a.C);
    return last - (a.background >= 0 && a.background < last ? 1 : 0);
}

// Entries of the per-image candidate store: room for every candidate the
// record allows (per class at most top_k of each slice, and after the merge
// at most the priors), never fewer than three per prior of a slice, and no
// more than L2 SRAM leaves beside the plan's other buffers for the store,
// the kept positions and the records (4 x (5 + 1 + 7) bytes an entry).
int64_t class_candidates(const layer_args &a, const plan_t &pl) {
    const int64_t per_slice = a.top_k >= 0 ? std::min<int64_t>(a.top_k, pl.first) : pl.first;
    return std::min<int64_t>(a.P, per_slice * pl.slices);
}

int64_t most_candidates(const layer_args &a, const plan_t &pl) {
    return (int64_t)qk::align_up_u64((uint64_t)(candidate_classes(a) * class_candidates(a, pl)),
                                     64);
}

// The most records an image can give: every candidate class with all its
// priors, or top_k of them.
int64_t most_records(const layer_args &a) {
    const int64_t per_class = a.top_k >= 0 ? std::min<int64_t>(a.top_k, a.P) : a.P;
    return candidate_classes(a) * per_class;
}

// L2 SRAM the plan's other buffers take beside the store.
int64_t plan_others(const layer_args &a, const plan_t &pl) {
    return l2_need(a, pl.lanes, pl.first, pl.p) - 5 * bytes64(4 * bytes64(3 * pl.first));
}

int64_t store_capacity(const layer_args &a, const plan_t &pl) {
    const int64_t least = (int64_t)qk::align_up_u64(3ull * (uint64_t)pl.first, 64);
    const int64_t most = most_candidates(a, pl);
    if (most <= least) return least;
    const int64_t room = (kL2 - plan_others(a, pl)) / (4 * 13) / 64 * 64;
    return std::max(least, std::min(most, room));
}

// ---- host views ----------------------------------------------------------------------

template <typename T>
T *l2_view(global_addr_t addr) {
    return (T *)tpu_l2_sram_addr(addr);
}

// True when L2 SRAM holds the given 64-byte aligned blocks beyond what the
// family has taken.
bool l2_holds(std::initializer_list<uint64_t> blocks) {
    uint64_t at = ds::l2sram_alloc(kFamily, 0, 1);
    const uint64_t end = tpu_l2_sram_get_start_addr() + (uint64_t)(int64_t)tpu_l2_sram_size();
    for (uint64_t b : blocks) {
        at = (at + 63) & ~uint64_t(63);
        if (at > end || b > end - at) return false;
        at += b;
    }
    return true;
}

// ---- decode and candidates -----------------------------------------------------------

// How n records spread over the lanes: d per lane in the first `full`
// lanes, the remaining `rem` in the next one.
struct lane_split {
    int64_t lanes, d, full, rem;
};

lane_split split_of(int64_t n) {
    lane_split s;
    s.lanes = std::min<int64_t>(n, 64);
    s.d = ceil_div(n, s.lanes);
    s.full = n / s.d;
    s.rem = n % s.d;
    return s;
}

local_addr_t lane_addr(local_addr_t base, int64_t lane) {
    return base + ((local_addr_t)lane << 18);
}

dim4 plane_shape(const lane_split &s) { return {1, (int)s.lanes, 1, (int)s.d}; }

// n 4-float records from src (record_step floats apart) into four planes at
// dst, plane k 4 x k x E(d) bytes after dst, record r of the slice in lane
// r / d at position r mod d; slots past n hold -1.0.
void move_records_to_planes(global_addr_t src, local_addr_t dst, int64_t n, int64_t record_step) {
    const lane_split s = split_of(n);
    const uint32_t mark = ds::local_mem_alloc(kFamily, 0, 1);
    const local_addr_t stage = ds::local_mem_alloc(kFamily, (uint32_t)(16 * s.d), 64);
    const dim4 all = {1, (int)s.lanes, 1, (int)(4 * s.d)};
    tpu_gdma_set_C_local(stage, ::qk::yolo::f32(-1.0f), &all, nullptr, DT_FP32);
    if (record_step == 4) {
        if (s.full > 0) {
            const dim4 sh = {1, (int)s.full, 1, (int)(4 * s.d)};
            tpu_gdma_compact_S2L(stage, src, &sh, DT_FP32);
        }
        if (s.rem > 0) {
            const dim4 sh = {1, 1, 1, (int)(4 * s.rem)};
            tpu_gdma_compact_S2L(lane_addr(stage, s.full), src + 16ull * (uint64_t)(s.full * s.d),
                                 &sh, DT_FP32);
        }
    } else {
        const dim4 to = {(int)(4 * s.d), (int)(4 * s.d), 4, 1};
        const dim4 from = {(int)(record_step * s.d), (int)(record_step * s.d), (int)record_step, 1};
        if (s.full > 0) {
            const dim4 sh = {1, (int)s.full, (int)s.d, 4};
            tpu_gdma_cpy_S2L(stage, src, &sh, &to, &from, DT_FP32);
        }
        if (s.rem > 0) {
            const dim4 sh = {1, 1, (int)s.rem, 4};
            tpu_gdma_cpy_S2L(lane_addr(stage, s.full),
                             src + 4ull * (uint64_t)(s.full * s.d * record_step), &sh, &to, &from,
                             DT_FP32);
        }
    }
    tpu_poll();
    const dim4 plane = plane_shape(s);
    const dim4 from = {(int)(4 * s.d), (int)(4 * s.d), (int)(4 * s.d), 4};
    for (int k = 0; k < 4; k++)
        tpu_bdc_cpy(dst + (local_addr_t)(4 * k * elems16(s.d)), stage + 4 * k, &plane, nullptr,
                    &from, DT_FP32);
    tpu_poll();
    ds::local_mem_reset(kFamily, mark);
}

// Bytes per lane of the four planes of n records.
uint32_t four_planes(int64_t n) { return (uint32_t)(16 * elems16(split_of(n).d)); }

void ssd_detect_out_move_to_local_and_tranpose(global_addr_t src, local_addr_t dst, int64_t n) {
    move_records_to_planes(src, dst, n, 4);
}

// Centre-size decode of one slice on the tensor engine: loc (four planes,
// offsets) and prior (four planes, corner boxes) give out (four planes,
// corner boxes); var scales the offsets unless they carry the variances.
// The intermediate planes stay allocated until the caller resets.
void ssd_detect_out_decode_box_CENTER_SIZE(const local_addr_t loc[4], const local_addr_t out[4],
                                           const local_addr_t prior[4], const local_addr_t var[4],
                                           const dim4 *shape, uint32_t stride,
                                           int32_t variance_encoded_in_target) {
    using ::qk::yolo::f32;
    auto plane = [&] { return (local_addr_t)ds::local_mem_alloc(kFamily, stride, 64); };
    const local_addr_t pw = plane(), ph = plane(), pcx = plane(), pcy = plane(), w = plane(),
                       h = plane(), work0 = plane(), work1 = plane();
    const local_addr_t coeff = ds::local_mem_alloc(kFamily, 32 * 4, 64);
    const local_addr_t table = ds::local_mem_alloc(kFamily, 192 * 4, 64);
    tpu_bdc_load_fp32_exp_coeff(coeff);
    tpu_bdc_load_fp32_exp_table(table);
    auto sub = [&](local_addr_t d, local_addr_t a, local_addr_t b) {
        tpu_bdc_fp_sub(d, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    };
    auto add = [&](local_addr_t d, local_addr_t a, local_addr_t b) {
        tpu_bdc_fp_add(d, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    };
    auto mul = [&](local_addr_t d, local_addr_t a, local_addr_t b) {
        tpu_bdc_fp_mul(d, a, b, shape, nullptr, nullptr, nullptr, DT_FP32);
    };
    auto half = [&](local_addr_t d, local_addr_t a, float c) {
        tpu_bdc_fp_mul_C(d, a, f32(c), shape, nullptr, nullptr, DT_FP32);
    };
    sub(pw, prior[2], prior[0]);
    sub(ph, prior[3], prior[1]);
    add(pcx, prior[0], prior[2]);
    half(pcx, pcx, 0.5f);
    add(pcy, prior[1], prior[3]);
    half(pcy, pcy, 0.5f);
    if (!variance_encoded_in_target)
        for (int k = 0; k < 4; k++) mul(loc[k], loc[k], var[k]);
    // Centres into loc 0 and 1, sizes into w and h.
    mul(loc[0], loc[0], pw);
    add(loc[0], loc[0], pcx);
    mul(loc[1], loc[1], ph);
    add(loc[1], loc[1], pcy);
    tpu_bdc_fp32_exp(w, loc[2], work0, work1, coeff, table, shape);
    mul(w, w, pw);
    tpu_bdc_fp32_exp(h, loc[3], work0, work1, coeff, table, shape);
    mul(h, h, ph);
    half(out[0], w, -0.5f);
    add(out[0], out[0], loc[0]);
    add(out[2], out[0], w);
    half(out[1], h, -0.5f);
    add(out[1], out[1], loc[1]);
    add(out[3], out[1], h);
}

// The slice's box planes (four, A(4 x d) bytes apart from box) for priors
// start .. start + cnt - 1 of image n.
void load_boxes(const layer_args &a, int64_t n, int64_t start, int64_t cnt, local_addr_t box) {
    const lane_split s = split_of(cnt);
    const uint32_t stride = (uint32_t)(4 * elems16(s.d));
    local_addr_t out[4];
    for (int k = 0; k < 4; k++) out[k] = box + k * stride;
    if (a.box_layout == 1) {
        ssd_detect_out_move_to_local_and_tranpose(a.loc + 16ull * (uint64_t)(n * a.P + start),
                                                  box, cnt);
        return;
    }
    // Layout 0 with centre-size coding: the location quadruples of each
    // location class go through the same planes, so the last one remains.
    const int64_t lc = a.share_location ? 1 : a.Lc;
    const dim4 shape = plane_shape(s);
    for (int64_t l = 0; l < lc; l++) {
        const uint32_t mark = ds::local_mem_alloc(kFamily, 0, 1);
        const local_addr_t prior = ds::local_mem_alloc(kFamily, four_planes(cnt), 64);
        const local_addr_t var =
            a.var_enc ? prior : ds::local_mem_alloc(kFamily, four_planes(cnt), 64);
        const local_addr_t loc = ds::local_mem_alloc(kFamily, four_planes(cnt), 64);
        ssd_detect_out_move_to_local_and_tranpose(a.prior + 16ull * (uint64_t)start, prior, cnt);
        if (!a.var_enc)
            ssd_detect_out_move_to_local_and_tranpose(a.prior + 16ull * (uint64_t)(a.P + start),
                                                      var, cnt);
        move_records_to_planes(a.loc + 16ull * (uint64_t)(((n * a.P + start) * lc) + l), loc,
                               cnt, 4 * lc);
        local_addr_t pp[4], vp[4], lp[4];
        for (int k = 0; k < 4; k++) {
            pp[k] = prior + k * stride;
            vp[k] = var + k * stride;
            lp[k] = loc + k * stride;
        }
        ssd_detect_out_decode_box_CENTER_SIZE(lp, out, pp, vp, &shape, stride, a.var_enc);
        tpu_poll();
        ds::local_mem_reset(kFamily, mark);
    }
}

// The per-image candidate store in L2 SRAM: the five arrays one block,
// cap entries apart.
struct store_t {
    global_addr_t offsets = 0;
    global_addr_t arr[kArrays] = {};
    int64_t cap = 0;
    // Entries a selection may fill from arr on, when fewer than cap (the
    // arrays stay cap entries apart).
    int64_t room = -1;
    int64_t limit() const { return room >= 0 ? room : cap; }
};

// rows rows of n FP32 values from src to dst, src_step and dst_step values
// between rows (global memory or L2 SRAM on both sides). Does not wait.
void copy_rows(global_addr_t dst, int64_t dst_step, global_addr_t src, int64_t src_step,
               int rows, int64_t n) {
    if (n <= 0) return;
    const dim4 shape = {1, 1, rows, (int)n};
    const dim4 to = {0, 0, (int)dst_step, 1}, from = {0, 0, (int)src_step, 1};
    tpu_gdma_cpy_S2S(dst, src, &shape, &to, &from, DT_FP32);
}

// The first n of line_num FP32 values at src (64-byte aligned) chosen by the
// n positions at index, into dst (aligned); positions past the lines give
// 0.0. GDE engine; does not wait.
void gather_lines(global_addr_t dst, global_addr_t src, global_addr_t index, int64_t line_num,
                  int64_t n) {
    tpu_hau_line_gather(dst, src, index, 0, (int)line_num, 1, (int)n, 0, (int)line_num - 1,
                        DT_FP32, 1);
}

// n copies of v from dst on. DMA; does not wait.
void fill_run(global_addr_t dst, float v, int64_t n) {
    if (n <= 0) return;
    const dim4 shape = {1, 1, 1, (int)n};
    tpu_gdma_set_C_system(dst, ::qk::yolo::f32(v), &shape, nullptr, DT_FP32);
}

void refuse_capacity(int64_t at, int64_t k, int64_t cap) {
    ::qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "class_offsets[j] + k <= capacity",
                       "%lld + %lld entries, the store holds %lld", (long long)at,
                       (long long)k, (long long)cap);
}

int64_t kept_of(const layer_args &a, int64_t f) {
    return a.top_k >= 0 && f > a.top_k ? a.top_k : f;
}

// The slice's class planes at confs (plane j 4 x j x E(d) bytes after
// confs), slots past the slice's priors -1.0: layout 1 by one strided load of
// every class row, layout 0 by a compact load of the prior-major block into
// raw and a strided copy per class on the tensor engine.
void load_confidences(const layer_args &a, int64_t n, int64_t start, int64_t cnt,
                      local_addr_t confs, local_addr_t raw) {
    const lane_split s = split_of(cnt);
    const int E = (int)elems16(s.d), d = (int)s.d, C = a.C;
    const scalar_t minus_one = ::qk::yolo::f32(-1.0f);
    if (a.box_layout == 1) {
        const dim4 all = {1, (int)s.lanes, 1, C * E};
        tpu_gdma_set_C_local(confs, minus_one, &all, nullptr, DT_FP32);
        const dim4 to = {E, C * E, d, 1}, from = {a.P, d, d, 1};
        const global_addr_t src = a.conf + 4ull * (uint64_t)(n * C * (int64_t)a.P + start);
        if (s.full > 0) {
            const dim4 sh = {C, (int)s.full, 1, d};
            tpu_gdma_cpy_S2L(confs, src, &sh, &to, &from, DT_FP32);
        }
        if (s.rem > 0) {
            const dim4 sh = {C, 1, 1, (int)s.rem};
            tpu_gdma_cpy_S2L(lane_addr(confs, s.full), src + 4ull * (uint64_t)(s.full * d), &sh,
                             &to, &from, DT_FP32);
        }
        return;
    }
    const dim4 all = {1, (int)s.lanes, 1, C * d};
    tpu_gdma_set_C_local(raw, minus_one, &all, nullptr, DT_FP32);
    const global_addr_t src = a.conf + 4ull * (uint64_t)((n * a.P + start) * C);
    if (s.full > 0) {
        const dim4 sh = {1, (int)s.full, 1, C * d};
        tpu_gdma_compact_S2L(raw, src, &sh, DT_FP32);
    }
    if (s.rem > 0) {
        const dim4 sh = {1, 1, 1, C * (int)s.rem};
        tpu_gdma_compact_S2L(lane_addr(raw, s.full), src + 4ull * (uint64_t)(s.full * d * C),
                             &sh, DT_FP32);
    }
    const dim4 plane = plane_shape(s), from = {C * d, C * d, C * d, C};
    for (int j = 0; j < C; j++)
        tpu_bdc_cpy(confs + (local_addr_t)(4 * j * E), raw + 4 * j, &plane, nullptr, &from,
                    DT_FP32);
}

// INT32 1 on the slots of the slice's priors, 0 on the padding.
void fill_valid(local_addr_t valid, int64_t cnt) {
    const lane_split s = split_of(cnt);
    const dim4 plane = plane_shape(s);
    scalar_t zero = {}, one = {};
    one.s32 = 1;
    tpu_bdc_set_C(valid, zero, &plane, nullptr, DT_INT32);
    if (s.full > 0) {
        const dim4 sh = {1, (int)s.full, 1, (int)s.d};
        tpu_bdc_set_C(valid, one, &sh, nullptr, DT_INT32);
    }
    if (s.rem > 0) {
        const dim4 sh = {1, 1, 1, (int)s.rem};
        tpu_bdc_set_C(lane_addr(valid, s.full), one, &sh, nullptr, DT_INT32);
    }
}

// Candidates of one slice into the store, of the classes j0 to j1 - 1 (the
// others stay empty); class_offsets through the host view. Candidates the
// store cannot hold are refused (refuse), or end the selection with false
// before any of them is written.
bool select_candidates(const layer_args &a, int64_t n, int64_t start, int64_t cnt,
                       const store_t &st, int64_t j0, int64_t j1, bool refuse) {
    // L2 SRAM for the packed passing scores and boxes and the sort's
    // positions (below) beside what the image holds already.
    if (!refuse &&
        !l2_holds({5 * qk::align_up_u64(4ull * cnt, 64), qk::align_up_u64(4ull * cnt, 64),
                   4 * qk::align_up_u64(4ull * cnt, 64)}))
        return false;
    const uint32_t local_mark = ds::local_mem_alloc(kFamily, 0, 1);
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    const lane_split sp = split_of(cnt);
    const dim4 plane = plane_shape(sp);
    const uint32_t stride = (uint32_t)(4 * elems16(sp.d));
    const local_addr_t box = ds::local_mem_alloc(kFamily, four_planes(cnt), 64);
    load_boxes(a, n, start, cnt, box);
    const local_addr_t confs = ds::local_mem_alloc(kFamily, stride * (uint32_t)a.C, 64);
    const local_addr_t raw =
        a.box_layout == 1 ? 0
                          : ds::local_mem_alloc(kFamily, (uint32_t)(4 * sp.d * a.C), 64);
    load_confidences(a, n, start, cnt, confs, raw);
    const local_addr_t valid = ds::local_mem_alloc(kFamily, stride, 64);
    const local_addr_t mask = ds::local_mem_alloc(kFamily, stride, 64);
    fill_valid(valid, cnt);
    int32_t *off = l2_view<int32_t>(st.offsets);
    memset(off, 0, 4ull * (a.C + 1));
    // The packed passing scores and boxes, the sort's positions.
    const uint64_t piece = qk::align_up_u64(4ull * cnt, 64);
    const global_addr_t packed = ds::l2sram_alloc(kFamily, 5 * piece, 64);
    const global_addr_t index = ds::l2sram_alloc(kFamily, piece, 64);
    const global_addr_t gathered = ds::l2sram_alloc(kFamily, 4 * piece, 64);
    const select_operand_t threshold = {1, ::qk::yolo::f32(a.conf_th).u32},
                           in_slice = {0, valid}, zero = {1, 0};
    for (int64_t j = 0; j < a.C; j++) {
        if (j == a.background || j < j0 || j >= j1) {
            off[j + 1] = off[j];
            continue;
        }
        if (!a.share_location && j >= a.Lc) {
            // Every later class is empty.
            for (int64_t r = j; r < a.C; r++) off[r + 1] = off[j];
            break;
        }
        // The mask: the class score strictly above the threshold, on the
        // slice's priors only; the masked select packs the passing scores
        // and reports their number.
        const local_addr_t scores = confs + (local_addr_t)(4 * j * (stride / 4));
        const select_operand_t score = {0, scores};
        tpu_bdc_greater_select(mask, &score, &threshold, &in_slice, &zero, &plane, DT_FP32,
                               DT_INT32);
        tpu_gdma_mask_select_L2S(packed, scores, mask, 1, &plane, DT_FP32, DT_INT32);
        const int64_t f = tpu_gdma_get_filter_num();
        const int64_t k = kept_of(a, f);
        const int64_t at = off[j];
        if (at + k > st.limit()) {
            if (refuse) refuse_capacity(at, k, st.limit());
            tpu_poll();
            ds::l2sram_reset(kFamily, l2_mark);
            ds::local_mem_reset(kFamily, local_mark);
            return false;
        }
        if (f > 0 && k > 0) {
            for (int c = 0; c < 4; c++)
                tpu_gdma_mask_select_L2S(packed + (c + 1) * piece, box + c * stride, mask, 1,
                                         &plane, DT_FP32, DT_INT32);
            tpu_poll();
        // The sort writes all f scores where they fit, else just the k kept.
            const int64_t K = at + f <= st.limit() ? f : k;
            tpu_hau_sort_natural_index(st.arr[0] + 4ull * at, index, packed, (int)f, (int)K, 1,
                                       DT_FP32);
            tpu_hau_poll();
            // The gathers land in aligned rows, one copy takes the four to
            // the class's place.
            for (int c = 0; c < 4; c++)
                gather_lines(gathered + c * piece, packed + (c + 1) * piece, index, f, k);
            tpu_hau_poll();
            copy_rows(st.arr[1] + 4ull * at, st.cap, gathered, (int64_t)(piece / 4), 4, k);
        }
        off[j + 1] = (int32_t)(at + k);
    }
    tpu_poll();
    ds::l2sram_reset(kFamily, l2_mark);
    ds::local_mem_reset(kFamily, local_mark);
    return true;
}

// One slice's saved candidates: its class_offsets, and its five arrays one
// block, step entries apart.
struct saved_slice {
    global_addr_t offsets, arr;
    int64_t step;
};

// The offsets through the host views, the candidates by one DMA copy.
saved_slice save_slice(const layer_args &a, const store_t &st) {
    const int32_t *off = l2_view<int32_t>(st.offsets);
    const int64_t total = off[a.C];
    saved_slice s;
    s.offsets = ds::l2sram_alloc(kFamily, 4ull * (a.C + 1), 64);
    memcpy(l2_view<void>(s.offsets), off, 4ull * (a.C + 1));
    s.step = (int64_t)qk::align_up_u64(4ull * (uint64_t)total, 64) / 4;
    s.arr = ds::l2sram_alloc(kFamily, 4ull * kArrays * (uint64_t)s.step, 64);
    copy_rows(s.arr, s.step, st.arr[0], st.cap, kArrays, total);
    tpu_poll();
    return s;
}

// The slices' per-class lists, one after the other, re-sorted and cut: per
// class one DMA copy per slice into aligned rows, the sort of the scores into
// the store, the gathers of the boxes and one DMA copy of them to the store.
// More candidates than the store holds: refused, or false (as for the
// selection).
bool merge_slices(const layer_args &a, const std::vector<saved_slice> &sl, const store_t &st,
                  bool refuse) {
    int32_t *off = l2_view<int32_t>(st.offsets);
    std::vector<int64_t> sum((size_t)a.C + 1, 0);
    int64_t largest = 0;
    for (int64_t j = 0; j < a.C; j++) {
        int64_t c = 0;
        for (const saved_slice &s : sl) {
            const int32_t *o = l2_view<int32_t>(s.offsets);
            c += o[j + 1] - o[j];
        }
        sum[j + 1] = sum[j] + c;
        largest = std::max(largest, c);
    }
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    const uint64_t piece = qk::align_up_u64(4ull * (uint64_t)std::max<int64_t>(largest, 1), 64);
    const int64_t row = (int64_t)(piece / 4);
    if (!refuse && !l2_holds({kArrays * piece, 4 * piece, piece})) return false;
    const global_addr_t cat = ds::l2sram_alloc(kFamily, kArrays * piece, 64);
    const global_addr_t sorted = ds::l2sram_alloc(kFamily, 4 * piece, 64);
    const global_addr_t index = ds::l2sram_alloc(kFamily, piece, 64);
    int64_t w = 0;
    for (int64_t j = 0; j < a.C; j++) {
        const int64_t cnt = sum[j + 1] - sum[j];
        if (w + cnt > st.cap) {
            if (refuse) refuse_capacity(w, cnt, st.cap);
            ds::l2sram_reset(kFamily, l2_mark);
            return false;
        }
        off[j] = (int32_t)w;
        if (cnt == 0) continue;
        int64_t at = 0;
        for (const saved_slice &s : sl) {
            const int32_t *o = l2_view<int32_t>(s.offsets);
            const int64_t c = o[j + 1] - o[j];
            copy_rows(cat + 4ull * at, row, s.arr + 4ull * o[j], s.step, kArrays, c);
            at += c;
        }
        tpu_poll();
        if (cnt > 1) {
            tpu_hau_sort_natural_index(st.arr[0] + 4ull * w, index, cat, (int)cnt, (int)cnt, 1,
                                       DT_FP32);
            tpu_hau_poll();
            for (int q = 1; q < kArrays; q++)
                gather_lines(sorted + (q - 1) * piece, cat + q * piece, index, cnt, cnt);
            tpu_hau_poll();
            copy_rows(st.arr[1] + 4ull * w, st.cap, sorted, row, kArrays - 1, cnt);
        } else {
            copy_rows(st.arr[0] + 4ull * w, st.cap, cat, row, kArrays, cnt);
        }
        w += kept_of(a, cnt);
    }
    tpu_poll();
    off[a.C] = (int32_t)w;
    ds::l2sram_reset(kFamily, l2_mark);
    return true;
}

// ---- suppression and records ---------------------------------------------------------

// Per lane, all-pairs overlap of the first shape->w boxes of the four box
// planes (x1, y1, x2, y2; E(w) floats each, the rest of each plane 0):
// valid_i = 1.0 when the clamped area of box i is positive, else 0; matrix
// row i (E(w) floats) holds against every box j the quotient
// inter / max(union, 1e-6) when adaptive, else 1.0 where nms x union > inter
// and 0 elsewhere. Its work buffers stay allocated until the caller resets.
void ssd_detect_out_cal_overlap_corr_v2(const local_addr_t box[4], local_addr_t matrix,
                                        local_addr_t valid, const dim4 *shape, bool adaptive,
                                        float nms) {
    using ::qk::yolo::f32;
    const int w = shape->w, E = (int)elems16(w);
    const dim4 plane = {1, shape->c, 1, E};
    // The pair tensor (1, c, w rows, E columns) in the aligned layout: a row
    // operand repeats element i along row i, a column operand repeats the
    // plane on every row.
    const dim4 pairs = {1, shape->c, w, E};
    const dim4 row = {0, E, 1, 0}, col = {0, E, 0, 1};
    const uint32_t plane_bytes = (uint32_t)(4 * E), pair_bytes = (uint32_t)(4 * w * E);
    const local_addr_t bw = ds::local_mem_alloc(kFamily, plane_bytes, 64);
    const local_addr_t bh = ds::local_mem_alloc(kFamily, plane_bytes, 64);
    const local_addr_t area = ds::local_mem_alloc(kFamily, plane_bytes, 64);
    const local_addr_t t0 = ds::local_mem_alloc(kFamily, pair_bytes, 64);
    const local_addr_t t1 = ds::local_mem_alloc(kFamily, pair_bytes, 64);
    tpu_bdc_fp_sub(bw, box[2], box[0], &plane, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(bw, bw, f32(0.0f), &plane, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_sub(bh, box[3], box[1], &plane, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(bh, bh, f32(0.0f), &plane, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul(area, bw, bh, &plane, nullptr, nullptr, nullptr, DT_FP32);
    const select_operand_t ar = {0, area}, zero = {1, 0}, one = {1, f32(1.0f).u32};
    tpu_bdc_greater_select(valid, &ar, &zero, &one, &zero, &plane, DT_FP32, DT_FP32);
    // Intersection width into t0, height into t1, their product into t0.
    tpu_bdc_max(t0, box[0], box[0], &pairs, nullptr, &row, &col, DT_FP32);
    tpu_bdc_min(t1, box[2], box[2], &pairs, nullptr, &row, &col, DT_FP32);
    tpu_bdc_fp_sub(t0, t1, t0, &pairs, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(t0, t0, f32(0.0f), &pairs, nullptr, nullptr, DT_FP32);
    tpu_bdc_max(t1, box[1], box[1], &pairs, nullptr, &row, &col, DT_FP32);
    tpu_bdc_min(matrix, box[3], box[3], &pairs, nullptr, &row, &col, DT_FP32);
    tpu_bdc_fp_sub(t1, matrix, t1, &pairs, nullptr, nullptr, nullptr, DT_FP32);
    tpu_bdc_max_C(t1, t1, f32(0.0f), &pairs, nullptr, nullptr, DT_FP32);
    tpu_bdc_fp_mul(t0, t0, t1, &pairs, nullptr, nullptr, nullptr, DT_FP32);
    // Union into t1.
    tpu_bdc_fp_add(t1, area, area, &pairs, nullptr, &row, &col, DT_FP32);
    tpu_bdc_fp_sub(t1, t1, t0, &pairs, nullptr, nullptr, nullptr, DT_FP32);
    if (adaptive) {
        tpu_bdc_max_C(t1, t1, f32(1e-6f), &pairs, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp32_div(matrix, t0, t1, &pairs, nullptr, nullptr, nullptr);
    } else {
        tpu_bdc_fp_mul_C(t1, t1, f32(nms), &pairs, nullptr, nullptr, DT_FP32);
        const select_operand_t u = {0, t1}, inter = {0, t0};
        tpu_bdc_greater_select(matrix, &u, &inter, &one, &zero, &pairs, DT_FP32, DT_FP32);
    }
}

// True when the overlap with any kept candidate is above t.
template <typename Overlap>
bool above_any(const std::vector<int64_t> &kept, float t, Overlap overlap) {
    for (int64_t k : kept)
        if (overlap(k) > t) return true;
    return false;
}

// Small classes (at most 100 candidates each), 64 classes per pass, class
// g x 64 + i in lane i: the overlaps on the tensor engine, the greedy scan
// by the processor through host pointers into local memory. Appends the kept
// absolute positions class after class and sets ko[j + 1].
void suppress_small(const layer_args &a, const store_t &st, const int32_t *off, int64_t m,
                    bool adaptive, std::vector<int32_t> *kept, int32_t *ko) {
    using ::qk::yolo::f32;
    const int E = (int)elems16(m);
    const uint32_t plane_bytes = (uint32_t)(4 * E);
    for (int64_t g = 0; g < a.C; g += 64) {
        const int64_t classes = std::min<int64_t>(a.C - g, 64);
        const uint32_t mark = ds::local_mem_alloc(kFamily, 0, 1);
        local_addr_t box[4];
        for (int k = 0; k < 4; k++) box[k] = ds::local_mem_alloc(kFamily, plane_bytes, 64);
        const local_addr_t valid = ds::local_mem_alloc(kFamily, plane_bytes, 64);
        const local_addr_t matrix =
            ds::local_mem_alloc(kFamily, (uint32_t)(4 * m * E), 64);
        const dim4 all_plane = {1, 64, 1, E}, all_matrix = {1, 64, (int)m, E};
        for (int k = 0; k < 4; k++)
            tpu_bdc_set_C(box[k], f32(0.0f), &all_plane, nullptr, DT_FP32);
        tpu_bdc_set_C(valid, f32(0.0f), &all_plane, nullptr, DT_FP32);
        tpu_bdc_set_C(matrix, f32(0.0f), &all_matrix, nullptr, DT_FP32);
        for (int64_t i = 0; i < classes; i++) {
            const int64_t j = g + i, W = off[j + 1] - off[j];
            if (W < 1) continue;
            const dim4 sh = {1, 1, 1, (int)W};
            for (int k = 0; k < 4; k++)
                tpu_gdma_cpy_S2L(lane_addr(box[k], i), st.arr[k + 1] + 4ull * off[j], &sh,
                                 nullptr, nullptr, DT_FP32);
        }
        const dim4 shape = {1, (int)classes, 1, (int)m};
        ssd_detect_out_cal_overlap_corr_v2(box, matrix, valid, &shape, adaptive, a.nms);
        tpu_poll();
        for (int64_t i = 0; i < classes; i++) {
            const int64_t j = g + i, W = off[j + 1] - off[j];
            const float *vp = (const float *)tpu_local_mem_addr_unified(lane_addr(valid, i));
            const float *mp = (const float *)tpu_local_mem_addr_unified(lane_addr(matrix, i));
            float t = a.nms;
            std::vector<int64_t> mine;
            for (int64_t c = 0; c < W; c++) {
                if (vp[c] != 1.0f) continue;
                if (adaptive) {
                    if (above_any(mine, t, [&](int64_t k) { return mp[k * E + c]; })) continue;
                    if (a.eta < 1.0f && t > 0.5f) t = t * a.eta;
                } else {
                    // Row c of the matrix into the valid plane: every later
                    // box it suppresses reads 0 from now on.
                    const dim4 r = {1, 1, 1, (int)W};
                    tpu_bdc_and(lane_addr(valid, i), lane_addr(valid, i),
                                lane_addr(matrix + (local_addr_t)(4 * c * E), i), &r, nullptr,
                                nullptr, nullptr, DT_FP32);
                    tpu_poll();
                }
                mine.push_back(c);
                kept->push_back((int32_t)(off[j] + c));
            }
            ko[j + 1] = ko[j] + (int32_t)mine.size();
        }
        ds::local_mem_reset(kFamily, mark);
    }
}

// Large classes, one at a time: the candidates spread over the lanes, the
// overlaps (no clamping, inter / max(union, 1e-6)) by vector correlation in
// blocks of r rows, each block copied to L2 SRAM and scanned there by the
// processor (row i holds the overlaps of candidate i with the candidates
// up to its block's last row: the scan reads no later column).
void suppress_large(const layer_args &a, const store_t &st, const int32_t *off,
                    std::vector<int32_t> *kept, int32_t *ko) {
    using ::qk::yolo::f32;
    for (int64_t j = 0; j < a.C; j++) {
        const int64_t W = off[j + 1] - off[j];
        ko[j + 1] = ko[j];
        if (W < 1) continue;
        const lane_split s = split_of(W);
        const int pl = (int)s.d, used = (int)ceil_div(W, s.d), E = (int)elems16(pl);
        const int64_t cols = s.lanes * pl;
        int64_t r = cols;
        while (r > 1 && r * cols > 65536) r /= 2;
        const uint32_t mark = ds::local_mem_alloc(kFamily, 0, 1);
        const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
        const dim4 plane = {1, used, 1, pl};
        local_addr_t box[4];
        for (int k = 0; k < 4; k++) {
            box[k] = ds::local_mem_alloc(kFamily, (uint32_t)(4 * E), 64);
            tpu_bdc_set_C(box[k], f32(0.0f), &plane, nullptr, DT_FP32);
            if (s.full > 0) {
                const dim4 sh = {1, (int)s.full, 1, pl};
                tpu_gdma_compact_S2L(box[k], st.arr[k + 1] + 4ull * off[j], &sh, DT_FP32);
            }
            if (s.rem > 0) {
                const dim4 sh = {1, 1, 1, (int)s.rem};
                tpu_gdma_compact_S2L(lane_addr(box[k], s.full),
                                     st.arr[k + 1] + 4ull * (off[j] + s.full * pl), &sh,
                                     DT_FP32);
            }
        }
        const local_addr_t area = ds::local_mem_alloc(kFamily, (uint32_t)(4 * E), 64);
        const local_addr_t wk = ds::local_mem_alloc(kFamily, (uint32_t)(4 * E), 64);
        tpu_bdc_fp_sub(area, box[2], box[0], &plane, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_sub(wk, box[3], box[1], &plane, nullptr, nullptr, nullptr, DT_FP32);
        tpu_bdc_fp_mul(area, area, wk, &plane, nullptr, nullptr, nullptr, DT_FP32);
        // The rows of a block: the block's values of the four coordinates
        // and of the area as one channel each in lane 0.
        const uint32_t row_bytes = (uint32_t)qk::align_up_u64(4ull * (uint64_t)r, 64);
        local_addr_t rows[5];
        for (int k = 0; k < 5; k++) rows[k] = ds::local_mem_alloc(kFamily, row_bytes, 64);
        const uint32_t block_bytes = (uint32_t)(4 * r * E);
        const local_addr_t t0 = ds::local_mem_alloc(kFamily, block_bytes, 64);
        const local_addr_t t1 = ds::local_mem_alloc(kFamily, block_bytes, 64);
        const local_addr_t t2 = ds::local_mem_alloc(kFamily, block_bytes, 64);
        const global_addr_t area_l2 = ds::l2sram_alloc(kFamily, 4ull * (uint64_t)cols, 64);
        const global_addr_t block = ds::l2sram_alloc(kFamily, 4ull * (uint64_t)(r * cols), 64);
        // The areas in candidate order, for the rows.
        {
            const dim4 sh = {1, used, 1, pl};
            tpu_gdma_compact_L2S(area_l2, area, &sh, DT_FP32);
        }
        float t = a.nms;
        std::vector<int64_t> mine;
        for (int64_t r0 = 0; r0 < W; r0 += r) {
            const int rn = (int)std::min<int64_t>(r, W - r0);
            const dim4 one_row = {1, 1, 1, rn};
            for (int k = 0; k < 4; k++)
                tpu_gdma_cpy_S2L(rows[k], st.arr[k + 1] + 4ull * (off[j] + r0), &one_row,
                                 nullptr, nullptr, DT_FP32);
            tpu_gdma_cpy_S2L(rows[4], area_l2 + 4ull * r0, &one_row, nullptr, nullptr,
                             DT_FP32);
            // Candidate i is tested against kept candidates before it only,
            // so the block's columns end after its last row.
            const int n = (int)(r0 + rn);
            const dim4 pairs = {rn, (int)ceil_div(n, pl), 1, pl};
            tpu_bdc_vc_max(t0, rows[0], box[0], rn, n, rn, pl, DT_FP32);
            tpu_bdc_vc_min(t1, rows[2], box[2], rn, n, rn, pl, DT_FP32);
            tpu_bdc_fp_sub(t0, t1, t0, &pairs, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_max_C(t0, t0, f32(0.0f), &pairs, nullptr, nullptr, DT_FP32);
            tpu_bdc_vc_max(t1, rows[1], box[1], rn, n, rn, pl, DT_FP32);
            tpu_bdc_vc_min(t2, rows[3], box[3], rn, n, rn, pl, DT_FP32);
            tpu_bdc_fp_sub(t1, t2, t1, &pairs, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_max_C(t1, t1, f32(0.0f), &pairs, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_mul(t0, t0, t1, &pairs, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_vc_add(t1, rows[4], area, rn, n, rn, pl, DT_FP32);
            tpu_bdc_fp_sub(t1, t1, t0, &pairs, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_max_C(t1, t1, f32(1e-6f), &pairs, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp32_div(t2, t0, t1, &pairs, nullptr, nullptr, nullptr);
            // Row i of the block at block + i x cols floats, lane l's
            // columns at l x pl.
            const dim4 to = {(int)cols, pl, pl, 1};
            tpu_gdma_cpy_L2S(block, t2, &pairs, &to, nullptr, DT_FP32);
            tpu_poll();
            invalidate_run(block, 4ull * (uint64_t)(rn * cols));
            const float *ov = l2_view<float>(block);
            for (int i = 0; i < rn; i++) {
                const int64_t c = r0 + i;
                if (above_any(mine, t, [&](int64_t k) { return ov[i * cols + k]; })) continue;
                mine.push_back(c);
                kept->push_back((int32_t)(off[j] + c));
                if (a.eta < 1.0f && t > 0.5f) t = t * a.eta;
            }
        }
        ko[j + 1] = ko[j] + (int32_t)mine.size();
        ds::l2sram_reset(kFamily, l2_mark);
        ds::local_mem_reset(kFamily, mark);
    }
}

// The seven record arrays of an image (image, label, score, xmin, ymin,
// xmax, ymax), step values apart.
struct record_arrays {
    global_addr_t col[7];
    int64_t step;
};

// The K kept candidates into the record arrays: score and boxes gathered from
// the store by the kept positions, the image and the labels by constant
// fills. Waits.
void assemble_records(const layer_args &a, int64_t n, const store_t &st, int64_t all,
                      global_addr_t kept_index, const int32_t *ko, const record_arrays &r) {
    const int64_t K = ko[a.C];
    for (int q = 0; q < kArrays; q++) gather_lines(r.col[2 + q], st.arr[q], kept_index, all, K);
    fill_run(r.col[0], (float)n, K);
    for (int64_t j = 0; j < a.C; j++)
        fill_run(r.col[1] + 4ull * ko[j], (float)j, ko[j + 1] - ko[j]);
    tpu_hau_poll();
    tpu_poll();
}

// The keep_top_k best of the K records, by class and then by descending
// score: the best keep of the K scores sorted (the SORT engine writes only
// the first keep of the order), labels and boxes gathered by that order,
// their labels sorted (equal labels keep their order, that is descending
// score), scores and boxes gathered by the second order. Waits.
void cut_records(int64_t K, int64_t keep, const record_arrays &r) {
    const uint64_t piece = qk::align_up_u64(4ull * (uint64_t)keep, 64);
    const global_addr_t by_score = ds::l2sram_alloc(kFamily, 8 * piece, 64);
    const global_addr_t first = by_score + piece, second = by_score + 2 * piece;
    const global_addr_t label = by_score + 3 * piece, box = by_score + 4 * piece;
    tpu_hau_sort_natural_index(by_score, first, r.col[2], (int)K, (int)keep, 1, DT_FP32);
    tpu_hau_poll();
    gather_lines(label, r.col[1], first, K, keep);
    for (int c = 0; c < 4; c++) gather_lines(box + c * piece, r.col[3 + c], first, K, keep);
    tpu_hau_poll();
    tpu_hau_sort_natural_index(r.col[1], second, label, (int)keep, (int)keep, 0, DT_FP32);
    tpu_hau_poll();
    gather_lines(r.col[2], by_score, second, keep, keep);
    for (int c = 0; c < 4; c++) gather_lines(r.col[3 + c], box + c * piece, second, keep, keep);
    tpu_hau_poll();
}

// Suppression and records of the candidates in the store (image n), uncut:
// the K kept candidates' records into *out, allocated here in L2 SRAM (the
// caller resets). Returns K.
int64_t store_records(const layer_args &a, int64_t n, const store_t &st, record_arrays *out) {
    const int32_t *off = l2_view<int32_t>(st.offsets);
    int64_t m = 0;
    for (int64_t j = 0; j < a.C; j++) m = std::max<int64_t>(m, off[j + 1] - off[j]);
    if (m == 0) return 0;
    const int64_t all = off[a.C];
    const global_addr_t kept_index = ds::l2sram_alloc(kFamily, 4ull * all, 64);
    const global_addr_t kept_offsets = ds::l2sram_alloc(kFamily, 4ull * (a.C + 1), 64);
    const bool adaptive = a.eta < 1.0f && a.nms > 0.5f;
    std::vector<int32_t> kept;
    int32_t *ko = l2_view<int32_t>(kept_offsets);
    ko[0] = 0;
    if (m <= kSmallClass)
        suppress_small(a, st, off, m, adaptive, &kept, ko);
    else
        suppress_large(a, st, off, &kept, ko);
    if (!kept.empty()) memcpy(l2_view<int32_t>(kept_index), kept.data(), 4 * kept.size());
    flush_run(kept_offsets, 4ull * (a.C + 1));
    flush_run(kept_index, 4ull * all);
    const int64_t K = (int64_t)kept.size();
    if (K > 0) {
        record_arrays &r = *out;
        r.step = (int64_t)qk::align_up_u64(4ull * (uint64_t)K, 64) / 4;
        r.col[0] = ds::l2sram_alloc(kFamily, 7 * 4ull * (uint64_t)r.step, 64);
        for (int c = 1; c < 7; c++) r.col[c] = r.col[0] + 4ull * c * r.step;
        assemble_records(a, n, st, all, kept_index, ko, r);
    }
    return K;
}

// The arrays as the columns of K records at record `at` of the output. Waits.
void write_records(const layer_args &a, int64_t at, const record_arrays &r, int64_t K) {
    const global_addr_t dst = a.output + 28ull * (uint64_t)at;
    for (int c = 0; c < 7; c++) copy_rows(dst + 4ull * c, 7, r.col[c], 1, (int)K, 1);
    tpu_poll();
}

// True when L2 SRAM holds, beside what the image holds already, the
// suppression's and the records' buffers of the candidates in the store: the
// kept positions and offsets, the records, the overlaps of the largest class
// (its areas and a block of at most 65536 values, or one row) and the cut.
bool records_fit(const layer_args &a, const store_t &st) {
    const int32_t *off = l2_view<int32_t>(st.offsets);
    int64_t m = 0;
    for (int64_t j = 0; j < a.C; j++) m = std::max<int64_t>(m, off[j + 1] - off[j]);
    const uint64_t all = (uint64_t)off[a.C];
    uint64_t overlaps = 0;
    for (int64_t j = 0; m > kSmallClass && j < a.C; j++) {
        const int64_t W = off[j + 1] - off[j];
        if (W < 1) continue;
        const lane_split sp = split_of(W);
        const int64_t cols = sp.lanes * sp.d;
        int64_t r = cols;
        while (r > 1 && r * cols > 65536) r /= 2;
        overlaps = std::max(overlaps, qk::align_up_u64(4ull * (uint64_t)cols, 64) +
                                          qk::align_up_u64(4ull * (uint64_t)(r * cols), 64));
    }
    const uint64_t cut = a.keep_top_k > 0 && (uint64_t)a.keep_top_k < all
                             ? 8 * qk::align_up_u64(4ull * (uint64_t)a.keep_top_k, 64)
                             : 0;
    return l2_holds({qk::align_up_u64(4 * all, 64), qk::align_up_u64(4ull * (a.C + 1), 64),
                     7 * qk::align_up_u64(4 * all, 64), overlaps, cut});
}

// Suppression, cut and records of image n; returns the records written.
int64_t image_records(const layer_args &a, int64_t n, const store_t &st, int64_t total) {
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    record_arrays r;
    int64_t K = store_records(a, n, st, &r);
    if (K > 0) {
        if (a.keep_top_k > 0 && a.keep_top_k < K) {
            cut_records(K, a.keep_top_k, r);
            K = a.keep_top_k;
        }
        write_records(a, total, r, K);
    }
    ds::l2sram_reset(kFamily, l2_mark);
    return K;
}

// The candidates of one image into the store, slice after slice, merged when
// there are several; of the classes j0 to j1 - 1. False when the store
// cannot hold them (unless refuse).
bool gather_candidates(const layer_args &a, const plan_t &pl, int64_t n, const store_t &st,
                       int64_t j0, int64_t j1, bool refuse) {
    std::vector<saved_slice> saved;
    const int64_t per_slice = pl.slices == 1 ? a.P : pl.lanes * pl.p;
    for (int64_t start = 0; start < a.P; start += per_slice) {
        const int64_t cnt = std::min(per_slice, (int64_t)a.P - start);
        if (!select_candidates(a, n, start, cnt, st, j0, j1, refuse)) return false;
        if (pl.slices > 1) {
            const uint64_t total = (uint64_t)l2_view<int32_t>(st.offsets)[a.C];
            if (!refuse &&
                !l2_holds({4ull * (a.C + 1), 4ull * kArrays * qk::align_up_u64(total, 64)}))
                return false;
            saved.push_back(save_slice(a, st));
        }
    }
    return pl.slices == 1 || merge_slices(a, saved, st, refuse);
}

// The first m entries of the store (one class, its earlier part first)
// sorted by descending score, equal scores keeping their order, and cut to
// top_k in place: the scores sorted into a block beside the store, the boxes
// gathered by the same positions, one copy of the five rows back. Waits.
// Returns the entries kept.
int64_t merge_in_place(const layer_args &a, const store_t &st, int64_t m) {
    const int64_t K = kept_of(a, m);
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    const uint64_t piece = qk::align_up_u64(4ull * (uint64_t)m, 64);
    const global_addr_t sorted = ds::l2sram_alloc(kFamily, kArrays * piece, 64);
    const global_addr_t index = ds::l2sram_alloc(kFamily, piece, 64);
    tpu_hau_sort_natural_index(sorted, index, st.arr[0], (int)m, (int)K, 1, DT_FP32);
    tpu_hau_poll();
    for (int q = 1; q < kArrays; q++) gather_lines(sorted + q * piece, st.arr[q], index, m, K);
    tpu_hau_poll();
    copy_rows(st.arr[0], st.cap, sorted, (int64_t)(piece / 4), kArrays, K);
    tpu_poll();
    ds::l2sram_reset(kFamily, l2_mark);
    return K;
}

// The store of the class passes, cap entries of each array, in L2 SRAM.
store_t alloc_pass_store(const layer_args &a, int64_t cap) {
    store_t st;
    st.cap = cap;
    st.offsets = ds::l2sram_alloc(kFamily, 4ull * (a.C + 1), 64);
    st.arr[0] = ds::l2sram_alloc(kFamily, 4ull * kArrays * st.cap, 64);
    for (int q = 1; q < kArrays; q++) st.arr[q] = st.arr[0] + 4ull * q * st.cap;
    return st;
}

// The records of an image's passes: with no keep_top_k (keep 0) each pass's
// records go to the output at once, after those written before; otherwise
// they join the best so far (room for entries records, in L2 SRAM), which
// are cut to keep whenever they pass it.
struct pass_records {
    int64_t keep, held = 0, written = 0;
    record_arrays best = {};

    pass_records(int64_t keep_, int64_t entries) : keep(keep_) {
        if (keep == 0) return;
        best.step = (int64_t)qk::align_up_u64(4ull * (uint64_t)entries, 64) / 4;
        best.col[0] = ds::l2sram_alloc(kFamily, 7 * 4ull * (uint64_t)best.step, 64);
        for (int c = 1; c < 7; c++) best.col[c] = best.col[0] + 4ull * c * best.step;
    }
    // A pass's K records r, after the total records of the images before.
    void take(const layer_args &a, int64_t total, const record_arrays &r, int64_t K) {
        if (K <= 0) return;
        if (keep == 0) {
            write_records(a, total + written, r, K);
            written += K;
            return;
        }
        copy_rows(best.col[0] + 4ull * held, best.step, r.col[0], r.step, 7, K);
        tpu_poll();
        held += K;
        if (held > keep) {
            cut_records(held, keep, best);
            held = keep;
        }
    }
    // Writes the best records; returns the records the image wrote.
    int64_t finish(const layer_args &a, int64_t total) {
        if (keep == 0) return written;
        if (held > 0) write_records(a, total, best, held);
        return held;
    }
};

// Image n when a single class's candidates outnumber the store of the class
// passes: one class at a time, each slice's candidates of the class merged
// at once into those of the slices before (sorted and cut to top_k as the
// merge of all slices would: equal scores keep slice order), so no slice is
// saved. The class's records are cut to keep_top_k before they join the
// best so far (a record its own class cuts is cut by the joint cut too).
// Refuses a class whose candidates L2 SRAM cannot hold beside the buffers of
// the selection, the suppression and the records.
int64_t image_records_class_by_class(const layer_args &a, const plan_t &pl, int64_t n,
                                     int64_t total) {
    const int64_t per_class = class_candidates(a, pl);
    const int64_t keep =
        a.keep_top_k > 0 && a.keep_top_k < most_candidates(a, pl) ? a.keep_top_k : 0;
    // The store holds the class so far and one slice's candidates of it.
    const int64_t need = a.top_k >= 0 ? std::min<int64_t>(per_class, 2 * (int64_t)a.top_k)
                                      : per_class;
    // Bytes per store entry: 20 for the store while selecting (beside the
    // plan's buffers), 44 while merging (store and sorted block), 64 while
    // suppressing and writing records (store, kept positions, records, the
    // overlaps' areas); beside them the best records (2 x keep) and two cuts.
    const int64_t slack = 4 * bytes64(4 * ((int64_t)a.C + 1)) + 64 * 64;
    const int64_t best_bytes = 7 * bytes64(4 * 2 * keep);
    const int64_t by_select = (kL2 - plan_others(a, pl) - best_bytes - slack) / 20;
    const int64_t by_merge = (kL2 - best_bytes - slack) / 44;
    const int64_t by_records = (kL2 - best_bytes - 2 * 8 * bytes64(4 * keep) - 0x40000 - slack) / 64;
    const int64_t most = std::min(by_select, std::min(by_merge, by_records));
    const int64_t cap = most > 0 ? most / 64 * 64 : 0;
    if (cap < need) refuse_capacity(0, need, cap);
    pass_records out(keep, 2 * keep);
    store_t st = alloc_pass_store(a, cap);
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    const int64_t per_slice = pl.slices == 1 ? a.P : pl.lanes * pl.p;
    for (int64_t j = 0; j < a.C; j++) {
        if (j == a.background) continue;
        if (!a.share_location && j >= a.Lc) break;
        int64_t have = 0;
        for (int64_t start = 0; start < a.P; start += per_slice) {
            const int64_t cnt = std::min(per_slice, (int64_t)a.P - start);
            store_t rest = st;
            for (int q = 0; q < kArrays; q++) rest.arr[q] += 4ull * (uint64_t)have;
            rest.room = st.cap - have;
            select_candidates(a, n, start, cnt, rest, j, j + 1, true);
            const int64_t k = l2_view<int32_t>(st.offsets)[j + 1];
            if (have > 0 && k > 0)
                have = merge_in_place(a, st, have + k);
            else
                have += k;
        }
        int32_t *off = l2_view<int32_t>(st.offsets);
        for (int64_t i = 0; i <= a.C; i++) off[i] = i <= j ? 0 : (int32_t)have;
        flush_run(st.offsets, 4ull * (a.C + 1));
        record_arrays r;
        int64_t K = store_records(a, n, st, &r);
        if (keep > 0 && K > keep) {  // the best hold 2 x keep records
            cut_records(K, keep, r);
            K = keep;
        }
        out.take(a, total, r, K);
        ds::l2sram_reset(kFamily, l2_mark);
    }
    return out.finish(a, total);
}

// Image n when its candidates outnumber the store: the classes in
// passes of as many as the store holds at their most, each pass's records
// (suppression is per class) appended to the best so far and cut to
// keep_top_k as the single pass cuts them (the score sort keeps equal scores
// in record order, and the records stay in class order), or with no cut
// written to the output at once. Returns the records written.
int64_t image_records_by_classes(const layer_args &a, const plan_t &pl, int64_t n,
                                 int64_t total) {
    const int64_t per_class = class_candidates(a, pl);
    // A keep_top_k of at least every candidate never cuts: the records go
    // out pass by pass, as with no keep_top_k.
    const int64_t keep =
        a.keep_top_k > 0 && a.keep_top_k < most_candidates(a, pl) ? a.keep_top_k : 0;
    // Per store entry 4 x (5 + 1 + 7) bytes and 7 x 4 in the best records;
    // the best records' own keep entries and the cut's 8 x keep beside; the
    // offsets and alignments in the slack.
    const int64_t slack = 4 * bytes64(4 * ((int64_t)a.C + 1)) + 64 * 64;
    const int64_t left = kL2 - plan_others(a, pl) - 4 * 15 * keep - slack;
    const int64_t cap = left > 0 ? left / (4 * 20) / 64 * 64 : 0;
    if (cap < per_class) return image_records_class_by_class(a, pl, n, total);
    const int64_t group = cap / per_class;
    pass_records out(keep, keep + cap);
    store_t st = alloc_pass_store(a, cap);
    const uint64_t l2_mark = ds::l2sram_alloc(kFamily, 0, 1);
    for (int64_t j0 = 0; j0 < a.C; j0 += group) {
        // A group whose slices L2 SRAM cannot hold (or whose merge passes
        // the store) starts the image again class by class: the records
        // written so far are written again the same.
        if (!gather_candidates(a, pl, n, st, j0, std::min<int64_t>(a.C, j0 + group), false)) {
            ds::local_mem_reset(kFamily, 0);
            ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
            return image_records_class_by_class(a, pl, n, total);
        }
        record_arrays r;
        const int64_t K = store_records(a, n, st, &r);
        out.take(a, total, r, K);
        ds::l2sram_reset(kFamily, l2_mark);
    }
    return out.finish(a, total);
}

// One record (n, -1, -1, -1, -1, -1, -1) per image, staged in L2 SRAM in
// runs of at most kStagedRecords: a -1.0 fill, the image indices as an
// INT32 sequence on the tensor engine, cast to FP32 and stored as the first
// column, then one copy to the output.
constexpr int64_t kStagedRecords = 4096;

void write_no_detections(const layer_args &a) {
    const int64_t most = std::min<int64_t>(a.N, kStagedRecords);
    const global_addr_t staging = ds::l2sram_alloc(kFamily, 28ull * (uint64_t)most, 64);
    const local_addr_t seq = ds::local_mem_alloc(kFamily, (uint32_t)(4 * most), 64);
    const local_addr_t index = ds::local_mem_alloc(kFamily, (uint32_t)(4 * most), 64);
    for (int64_t first = 0; first < a.N; first += kStagedRecords) {
        const int64_t cnt = std::min<int64_t>(a.N - first, kStagedRecords);
        fill_run(staging, -1.0f, 7 * cnt);
        tpu_bdc_arithmetic_sequence_bcast(seq, 1, (int)first, 1, (int)cnt);
        const dim4 row = {1, 1, 1, (int)cnt};
        tpu_bdc_cast(index, seq, &row, nullptr, nullptr, DT_FP32, DT_INT32, RM_HALF_TO_EVEN);
        const dim4 column = {1, 1, (int)cnt, 1}, to = {0, 0, 7, 1};
        tpu_gdma_cpy_L2S(staging, index, &column, &to, nullptr, DT_FP32);
        const dim4 shape = {1, 1, (int)cnt, 7};
        tpu_gdma_cpy_S2S(a.output + 28ull * (uint64_t)first, staging, &shape, nullptr, nullptr,
                         DT_FP32);
    }
    tpu_poll();
}

void check_arguments(layer_args &a) {
    if (a.top_k > 1000) {
        QK_REQ_ASSERT_AT(a.top_k <= 1000, kFunc, __LINE__, "top_k <= 1000");
        a.top_k = 1000;
    }
    QK_ASSERT_AT(a.box_layout == 0 || a.box_layout == 1, kFunc, __LINE__,
                 "box_layout == 0 || box_layout == 1", "no boxes are loaded");
    QK_ASSERT_AT(a.box_layout != 0 || a.code_type == 2, kFunc, __LINE__, "code_type == 2",
                 "the box planes are not written");
}

// Every slice of every image reads its priors' boxes and confidences, so
// the inputs are read whole: an input past the end of global memory would
// otherwise be refused only at the slice that reaches it, after minutes of
// slices for a vast one. Checked before the first command, in the order the
// first slice moves them.
void check_inputs(const layer_args &a) {
    using ::qk::gl::mul_sat;
    const int64_t images_priors = mul_sat(a.N, a.P);
    if (a.box_layout == 0) {
        ::qk::gl::check_operand(a.prior, mul_sat(a.var_enc ? 1 : 2, mul_sat(a.P, 4)), 4, false);
        const int64_t lc = a.share_location ? 1 : a.Lc;
        ::qk::gl::check_operand(a.loc, mul_sat(mul_sat(images_priors, lc), 4), 4, false);
    } else {
        ::qk::gl::check_operand(a.loc, mul_sat(images_priors, 4), 4, false);
    }
    ::qk::gl::check_operand(a.conf, mul_sat(images_priors, a.C), 4, false);
}

void run_layer(layer_args a, int32_t *detected_num) {
    ds::start_call(kFamily);
    check_arguments(a);
    int64_t total = 0;
    if (a.keep_top_k != 0 && a.P > 0 && a.C > 0 && a.N > 0) {
        // A keep_top_k no image can reach never cuts: where its buffers
        // leave the plan no room, the image is planned without the cut.
        bool fits = true;
        if (a.keep_top_k > 0 && a.keep_top_k >= most_records(a)) {
            plan_slices(a, &fits);
            if (!fits) a.keep_top_k = -1;
        }
        const plan_t pl = plan_slices(a);
        for (int64_t n = 0; n < a.N; n++) {
            ds::local_mem_reset(kFamily, 0);
            ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
            if (a.box_layout == 0 && a.share_location)
                QK_REQ_ASSERT_AT(a.Lc == 1, kFunc, __LINE__, "num_loc_classes == 1");
            if (n == 0) check_inputs(a);
            store_t st;
            st.cap = store_capacity(a, pl);
            st.offsets = ds::l2sram_alloc(kFamily, 4ull * (a.C + 1), 64);
            st.arr[0] = ds::l2sram_alloc(kFamily, 4ull * kArrays * st.cap, 64);
            for (int q = 1; q < kArrays; q++) st.arr[q] = st.arr[0] + 4ull * q * st.cap;
            // All classes at once where the store holds their candidates;
            // else (nothing is written to the output yet) class passes.
            if (!gather_candidates(a, pl, n, st, 0, a.C, false) || !records_fit(a, st)) {
                ds::local_mem_reset(kFamily, 0);
                ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
                total += image_records_by_classes(a, pl, n, total);
                continue;
            }
            total += image_records(a, n, st, total);
        }
    }
    if (total == 0 && a.N > 0) {
        ds::local_mem_reset(kFamily, 0);
        ds::l2sram_reset(kFamily, tpu_l2_sram_get_start_addr());
        write_no_detections(a);
        total = a.N;
    } else if (total == 0) {
        total = a.N;
    }
    if (detected_num) *detected_num = (int32_t)total;
}

}  // namespace

}  // namespace qk::ssd

void nodechip_ssd_detect_out(global_addr_t loc_addr, global_addr_t conf_addr,
                             global_addr_t prior_addr, global_addr_t output_addr,
                             int32_t batch_num, int32_t num_priors, int32_t num_classes,
                             int32_t num_loc_classes, int32_t share_location,
                             int32_t background_label_id, int32_t top_k, int32_t code_type,
                             int32_t keep_top_k, int32_t variance_encoded_in_target,
                             float nms_threshold, float confidence_threshold, float eta,
                             int32_t box_layout, int32_t *detected_num) {
    const qk::ssd::layer_args a = {loc_addr,       conf_addr,         prior_addr,
                                   output_addr,    batch_num,         num_priors,
                                   num_classes,    num_loc_classes,   share_location,
                                   background_label_id, top_k,        code_type,
                                   keep_top_k,     variance_encoded_in_target,
                                   nms_threshold,  confidence_threshold, eta,
                                   box_layout};
    qk::ssd::run_layer(a, detected_num);
}

void api_ssd_detect_out(const tensor_spec_t *input, const tensor_spec_t *output, void *spec) {
    ssd_detect_out_spec_t s;
    memcpy(&s, spec, sizeof(s));
    const int32_t N = input[0].shape[0];
    const bool decoded = s.box_layout == 1;
    const int32_t P = decoded ? input[0].shape[1] : input[2].shape[2] / 4;
    const global_addr_t prior = decoded ? 0 : input[2].addr;
    const int32_t Lc = s.share_location == 1 ? 1 : s.num_classes;
    int32_t count = 0;
    nodechip_ssd_detect_out(input[0].addr, input[1].addr, prior, output[0].addr, N, P,
                            s.num_classes, Lc, s.share_location, s.background_label_id, s.top_k,
                            s.code_type, s.keep_top_k, s.variance_encoded_in_target,
                            s.nms_threshold, s.confidence_threshold, s.eta, s.box_layout, &count);
    memcpy((uint8_t *)spec + SSD_DETECT_OUT_COUNT_OFFSET, &count, sizeof(count));
}

int32_t qk_api_ssd_detect_out(const void *payload, uint32_t size) {
    if (get_atomic_cmodel_assert_enable() && size != sizeof(qk_api_ssd_detect_out_t))
        ::qk::fatal_request(qk::ssd::kHeaderPath, QK_API_SSD_DETECT_OUT_SIZE_CHECK_LINE,
                            "qk_api_ssd_detect_out", "size == sizeof(qk_api_ssd_detect_out_t)");
    qk_api_ssd_detect_out_t api;
    memset(&api, 0, sizeof(api));
    memcpy(&api, payload, size < sizeof(api) ? size : sizeof(api));
    tpu_initialize();
    int32_t count = 0;
    nodechip_ssd_detect_out(api.loc_addr, api.conf_addr, api.prior_addr, api.output_addr,
                            api.batch_num, api.num_priors, api.num_classes, api.num_loc_classes,
                            api.share_location, api.background_label_id, api.top_k,
                            api.code_type, api.keep_top_k, api.variance_encoded_in_target,
                            api.nms_threshold, api.confidence_threshold, api.eta, api.box_layout,
                            &count);
    tpu_poll();
    // The detection count for the host, before the completion is counted.
    nodechip_write_share_reg(SHARE_REG_MESSAGE_COUNT, (uint32_t)count, qk::node_index());
    return 0;
}
