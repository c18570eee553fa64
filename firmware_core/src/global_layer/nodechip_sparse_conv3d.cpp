// Sparse 3-D convolution over point sets in global memory.
//
// Sites are spread over the 64 lanes: Npad = N rounded up to 64, P = Npad /
// 64, site j in lane j / P at slot j mod P. The submanifold form runs in
// three stages: the pair generation, which turns coordinates into integer
// keys and matches every site's neighbour key against all site keys on the
// tensor engine (only K / 2 + 1 offsets: for a kernel symmetric about its
// centre the pairs of offset K - 1 - k are those of offset k swapped); the
// gather, matrix multiply and scatter per output-channel slice and offset;
// and the output coordinates and pair counts.
#include "nodechip_sparse_conv3d.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "qk_move_run.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_sparse_conv3d";

namespace {

constexpr uint32_t kLaneBytes = 0x40000;
constexpr int kLanes = 64;


local_addr_t at_lane(int lane, uint32_t offset) { return (uint32_t)lane << 18 | offset; }

scalar_t int_scalar(int32_t v) {
    scalar_t s;
    s.s32 = v;
    return s;
}

// Sites over lanes.
struct site_lanes {
    int N, Npad, P;
};

// The largest site count whose padding to whole lanes stays an int; the
// entries refuse more whatever the switch.
constexpr int kMaxSites = 2147483647 / kLanes * kLanes;

void check_sites(int N, const char *func, int line) {
    qk::gl::check_always(N <= kMaxSites, QK_SRC_PATH, func, line,
                         "(N + 63) / 64 * 64 <= (2147483647)");
}

site_lanes lanes_of(int N) {
    const int Npad = (N + kLanes - 1) / kLanes * kLanes;
    return {N, Npad, Npad / kLanes};
}

// Rows of w elements spread over lanes, per rows in each lane: row q sits in
// lane q / per at row q mod per, rows w elements apart from the local
// offset; in global memory rows are gstride elements apart. Only the n real
// rows move: the full lanes in one transfer, the last partial lane in a
// second.
void move_rows(bool to_local, global_addr_t global, uint32_t offset, int n, int per, int w,
               int gstride, data_type_t dtype) {
    const int full = n / per, rest = n % per;
    const dim4 lstride = {per * w, per * w, w, 1};
    const dim4 gs = {per * gstride, per * gstride, gstride, 1};
    const dim4 shapes[2] = {{1, full, per, w}, {1, 1, rest, w}};
    const int first_lane[2] = {0, full};
    for (int part = 0; part < 2; part++) {
        if (shapes[part].c == 0 || shapes[part].h == 0) continue;
        const global_addr_t g = global + 4ull * first_lane[part] * per * gstride;
        const local_addr_t l = at_lane(first_lane[part], offset);
        if (to_local)
            tpu_gdma_cpy_S2L(l, g, &shapes[part], &lstride, &gs, dtype);
        else
            tpu_gdma_cpy_L2S(g, l, &shapes[part], &gs, &lstride, dtype);
    }
}

void rows_S2L(uint32_t offset, global_addr_t src, int n, int per, int w, int gstride,
              data_type_t dtype) {
    move_rows(true, src, offset, n, per, w, gstride, dtype);
}

void rows_L2S(global_addr_t dst, uint32_t offset, int n, int per, int w, int gstride,
              data_type_t dtype) {
    move_rows(false, dst, offset, n, per, w, gstride, dtype);
}

// The processor's view of a run of global memory: the whole run must lie
// inside global memory, whatever the assertion switch says.
int32_t *global_words(global_addr_t addr, uint64_t words, const char *func, int line,
                      const char *what = "pair counts") {
    const uint64_t bytes = 4 * words;
    uint8_t *p = qk::global_mem_range(addr, bytes);
    if (!p)
        qk::fatal_assert(QK_SRC_PATH, func, line, "addr + 4 * count <= global memory end",
                         "%s at 0x%llx, %llu bytes, leave global memory", what,
                         (unsigned long long)addr, (unsigned long long)bytes);
    return (int32_t *)p;
}

// pad - index x dilation of one kernel offset, refused whatever the switch
// where it leaves the int32 range of the offset operand.
int32_t kernel_offset(int pad, int index, int dilation, const char *func, int line) {
    const int64_t o = (int64_t)pad - (int64_t)index * dilation;
    qk::gl::check_always(o >= INT32_MIN && o <= INT32_MAX, QK_SRC_PATH, func, line,
                         "pad - index * dilation fits int32");
    return (int32_t)o;
}

uint64_t cache_size(uint64_t bytes) {
    const uint64_t line = (uint64_t)tpu_cache_line_size();
    return (bytes + line - 1) / line * line;
}

// The kernel offsets in row-major order over the three kernel sizes, the
// last dimension fastest.
struct offset_walk {
    int idx[3] = {0, 0, 0};
    void next(const int *kernel, int dims) {
        for (int d = dims - 1; d >= 0; d--) {
            if (++idx[d] < kernel[d]) return;
            idx[d] = 0;
        }
    }
};

// The D spatial columns of the N coordinate rows (skipping the batch
// column), P rows of D per lane at the landing offset; the padded slots hold
// 0.
void land_coordinates(uint32_t landing, global_addr_t coor_addr, int N, int P, int D) {
    const dim4 lanes = {1, kLanes, 1, P * D};
    if (N < kLanes * P)
        tpu_bdc_set_C(at_lane(0, landing), int_scalar(0), &lanes, nullptr, DT_INT32);
    rows_S2L(landing, coor_addr + 4, N, P, D, D + 1, DT_INT32);
}

// The D coordinate multipliers into every lane.
void load_multipliers(uint32_t offset, global_addr_t mult_addr, int D) {
    const dim4 shape = {1, kLanes, 1, D};
    tpu_gdma_channel_bcast_S2L(at_lane(0, offset), mult_addr, &shape, nullptr, nullptr,
                               DT_INT32);
}

// Marks where a candidate key equals a probe key, all against all: the
// candidates (count of them, cand_per in each lane, lane-major) are
// broadcast lane by lane and compared in chunks of up to R with the probes
// (probe_per in each lane); acc += the candidate's number where they are
// equal. With unique keys acc ends holding the number of the one equal
// candidate, or what it held before.
struct key_match {
    uint32_t cand_keys, cand_nums, bkeys, partial, chunk_num, mask, acc, probe;
    int cand_per, probe_per, R;
};

void match_keys(const key_match &m, int count) {
    const dim4 cands = {1, kLanes, 1, m.cand_per}, probes = {1, kLanes, 1, m.probe_per};
    const dim4 per_row = {0, 0, 0, 1};   // one row of values, repeated over n
    const dim4 per_elem = {1, 0, 0, 0};  // element n of a region, over every slot
    tpu_bdc_set_C(at_lane(0, m.acc), int_scalar(0), &probes, nullptr, DT_INT32);
    int remaining = count;
    for (int lane = 0; remaining > 0; lane++) {
        const int cand = std::min(m.cand_per, remaining);
        tpu_bdc_npu_bcast(at_lane(0, m.bkeys), at_lane(lane, m.cand_keys), &cands, DT_INT32);
        for (int cs = 0; cs < cand; cs += m.R) {
            const int rows = std::min(m.R, cand - cs);
            tpu_parallel_start();
            const dim4 mask_shape = {rows, kLanes, 1, m.probe_per};
            tpu_bdc_equal(at_lane(0, m.mask), at_lane(0, m.bkeys + 4 * cs), at_lane(0, m.probe),
                          int_scalar(1), &mask_shape, nullptr, &per_elem, &per_row, DT_INT32,
                          DT_INT32);
            const dim4 chunk = {1, 1, 1, rows};
            tpu_gdma_cpy_L2L(at_lane(0, m.chunk_num), at_lane(lane, m.cand_nums + 4 * cs), &chunk,
                             nullptr, nullptr, DT_INT32);
            tpu_parallel_end();
            tpu_bdc_int_mm(at_lane(0, m.partial), at_lane(0, m.chunk_num), at_lane(0, m.mask), 1,
                           rows, kLanes * m.probe_per, rows, m.probe_per, DT_UINT32, DT_UINT32, 0,
                           RM_HALF_TO_EVEN);
            tpu_bdc_int_add(at_lane(0, m.acc), at_lane(0, m.acc), at_lane(0, m.partial), &probes,
                            nullptr, nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0,
                            RM_HALF_TO_EVEN, false);
        }
        remaining -= cand;
    }
}

// Zero in the padded slots of a per-site region (P slots per lane, N real
// sites): whole padded lanes, then the tail of the lane before them.
void clear_padded(uint32_t offset, int N, int P, data_type_t dtype) {
    const int padded = kLanes * P - N, full = padded / P, part = padded % P;
    if (full > 0) {
        const dim4 tail_lanes = {1, full, 1, P};
        tpu_bdc_set_C(at_lane(kLanes - full, offset), int_scalar(0), &tail_lanes, nullptr, dtype);
    }
    if (part > 0) {
        const int bytes = (int)(dtype == DT_UINT8 || dtype == DT_INT8 ? 1 : 4);
        const dim4 tail = {1, 1, 1, part}, tail_stride = {part, part, part, 1};
        tpu_bdc_set_C(at_lane(kLanes - 1 - full, offset + bytes * (P - part)), int_scalar(0),
                      &tail, &tail_stride, dtype);
    }
}

// ---------------------------------------------------------------------------
// Pair generation.

// Local regions of the pair generation, per lane, from address 0.
struct inds_layout {
    uint32_t v, b;
    uint32_t site_num, site_idx, mult, coor, keys, offset, shifted, nkeys, bkeys, partial, match,
        chunk_num, mask, landing;
    uint32_t R;
};

}  // namespace

static void nodechip_subm_conv_inds_generator(global_addr_t coor_addr, global_addr_t mult_addr,
                                              global_addr_t table_addr, int coor_dim,
                                              int kernel_num, int batch_num, int N,
                                              const int *pad, const int *kernel,
                                              const int *dilation, int32_t *counts, int) {
    const site_lanes s = lanes_of(N);
    const int P = s.P, D = coor_dim, K = kernel_num, half = K / 2 + 1;
    inds_layout m;
    m.v = qk::align_up_u64(4ull * P, 64);
    m.b = qk::align_up_u64(4ull * D, 64);
    m.site_num = 0;
    m.site_idx = m.v;
    m.mult = 2 * m.v;
    m.coor = m.mult + m.b;
    m.keys = m.coor + D * m.v;
    m.offset = m.keys + m.v;
    m.shifted = m.offset + m.b;
    m.nkeys = m.shifted + D * m.v;
    m.bkeys = m.nkeys + m.v;
    m.partial = m.bkeys + m.v;
    m.match = m.partial + m.v;
    m.chunk_num = m.match + m.v;
    m.mask = m.chunk_num + m.v;
    m.landing = (2 * m.v + m.b + D * m.v + 0x3fff) & ~0x3fffu;
    const uint32_t fixed = 8 * m.v + 2 * m.b + 2 * D * m.v;
    const uint32_t R_row = (kLaneBytes - (7 * m.v + 2 * m.b + 2 * D * m.v) - m.v) / m.v;
    if (get_atomic_cmodel_assert_enable() && R_row == 0)
        qk::fatal_request(QK_SRC_PATH, __LINE__, "equal_split_func", "R_row != 0");
    if (R_row == 0) return;
    m.R = std::min<uint32_t>((uint32_t)P, R_row);
    const uint64_t mem_need = (uint64_t)fixed + (uint64_t)m.R * m.v;
    QK_REQ_ASSERT_AT(mem_need < (uint64_t)tpu_local_mem_size_per_npu(), __func__, __LINE__,
                     "mem_need < tpu_local_mem_size_per_npu()");
    if (mem_need >= (uint64_t)tpu_local_mem_size_per_npu()) return;

    const dim4 sites = {1, kLanes, 1, P};
    const dim4 per_elem = {1, 0, 0, 0};  // element n of a region, over every slot
    tpu_bdc_arithmetic_sequence_general(at_lane(0, m.site_num), at_lane(0, m.chunk_num), kLanes,
                                        1, 1, P);
    tpu_bdc_int_sub_C(at_lane(0, m.site_idx), at_lane(0, m.site_num), int_scalar(1), &sites,
                      nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN, false);

    const uint64_t row_bytes = 4ull * s.Npad;
    for (int bi = 0; bi < batch_num; bi++) {
        const global_addr_t table = table_addr + 2ull * half * row_bytes * bi;
        int32_t *count = counts + (size_t)half * bi;
        land_coordinates(m.landing, coor_addr + 4ull * (D + 1) * N * bi, N, P, D);
        tpu_parallel_start();
        const dim4 coor_shape = {D, kLanes, 1, P};
        const dim4 landing_stride = {1, P * D, 0, D};
        tpu_bdc_cpy(at_lane(0, m.coor), at_lane(0, m.landing), &coor_shape, nullptr,
                    &landing_stride, DT_INT32);
        load_multipliers(m.mult, mult_addr, D);
        tpu_parallel_end();
        tpu_bdc_int_mm(at_lane(0, m.keys), at_lane(0, m.mult), at_lane(0, m.coor), 1, D,
                       kLanes * P, D, P, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN);

        offset_walk walk;
        for (int k = 0; k < K / 2; k++, walk.next(kernel, D)) {
            // One element per dimension; a given stride lets an element
            // start off the 64-byte line.
            for (int d = 0; d < D; d++) {
                const dim4 one = {1, kLanes, 1, 1}, unit = {1, 1, 1, 1};
                tpu_bdc_set_C(at_lane(0, m.offset + 4 * d),
                              int_scalar(kernel_offset(pad[d], walk.idx[d], dilation[d],
                                                       __func__, __LINE__)),
                              &one, &unit, DT_INT32);
            }
            tpu_bdc_int_add(at_lane(0, m.shifted), at_lane(0, m.coor), at_lane(0, m.offset),
                            &coor_shape, nullptr, nullptr, &per_elem, DT_INT32, DT_INT32,
                            DT_INT32, 0, RM_HALF_TO_EVEN, true);
            tpu_bdc_int_mm(at_lane(0, m.nkeys), at_lane(0, m.mult), at_lane(0, m.shifted), 1, D,
                           kLanes * P, D, P, DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN);
            if (tpu_is_parallel_state()) {
                tpu_parallel_end();
                count[k - 1] = (int32_t)tpu_gdma_get_filter_num();
            }
            // match = 1-based number of the site whose key is the neighbour
            // key, 0 for none; candidates are the N real sites, lane by lane.
            const key_match km = {m.keys, m.site_num, m.bkeys, m.partial, m.chunk_num, m.mask,
                                  m.match, m.nkeys, P, P, (int)m.R};
            match_keys(km, N);
            clear_padded(m.match, N, P, DT_INT32);
            tpu_bdc_int_sub_C(at_lane(0, m.partial), at_lane(0, m.match), int_scalar(1), &sites,
                              nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN,
                              false);
            tpu_parallel_start();
            tpu_gdma_mask_select_L2S(table + row_bytes * k, at_lane(0, m.site_idx),
                                     at_lane(0, m.match), 1, &sites, DT_INT32, DT_INT32);
            tpu_gdma_mask_select_L2S(table + row_bytes * (half + k), at_lane(0, m.partial),
                                     at_lane(0, m.match), 1, &sites, DT_INT32, DT_INT32);
        }
        if (tpu_is_parallel_state()) {
            tpu_parallel_end();
            count[K / 2 - 1] = (int32_t)tpu_gdma_get_filter_num();
        }
        // The centre offset pairs every site with itself.
        count[K / 2] = N;
        tpu_gdma_cpy_L2S(table + row_bytes * (K / 2), at_lane(0, m.site_idx), &sites, nullptr,
                         nullptr, DT_INT32);
        tpu_gdma_cpy_L2S(table + row_bytes * (half + K / 2), at_lane(0, m.site_idx), &sites,
                         nullptr, nullptr, DT_INT32);
    }
}

namespace {

// ---------------------------------------------------------------------------
// Gather, matrix multiply and scatter.

// The split of the matrix stage: output-channel slices and rows per lane of
// one chunk (a chunk takes at most 64 x rows pairs).
struct split_rw_info_t {
    int not_enough, ocsecs, ocslice, rows;
};

// No slice of whole offsets fits: one output channel per slice, and the rows
// per lane of a chunk that fit beside the weights and the accumulator of P
// rows per lane (0 when not even 64 pairs fit).
split_rw_info_t not_enough_split(int output_c, int input_c, int P) {
    const int64_t s = 4, Bic = qk::align_up_u64(s * input_c, 64), Bp = qk::align_up_u64(s * P, 64);
    const int64_t room = (int64_t)kLaneBytes - 2 * Bic - 2 * Bp;
    const int64_t per = room > 0 ? room / (3ll * input_c + 4) : 0;
    return {1, output_c, 1, (int)(per / 64 * 64 / s)};
}

split_rw_info_t split_rw_info(int output_c, int input_c, int P) {
    const uint64_t s = 4, Bic = qk::align_up_u64(s * input_c, 64), Bp = qk::align_up_u64(s * P, 64);
    for (int c = output_c; c >= 1; c--) {
        const uint64_t need = 2ull * c * Bic + 3ull * input_c * Bp + 2ull * c * Bp +
                              4ull * qk::align_up_u64((uint64_t)P * c * s, 64);
        if (need < kLaneBytes) return {0, (output_c + c - 1) / c, c, P};
    }
    return not_enough_split(output_c, input_c, P);
}

// Local regions of one output-channel slice, per lane, from address 0.
struct mm_layout {
    uint32_t weight[2], loaded, acc, feat[2], landing, product[2], trans[2];
    uint32_t end;
};

mm_layout mm_layout_of(int ocs, int input_c, int P, int R) {
    const uint32_t Bic = qk::align_up_u64(4ull * input_c, 64), Br = qk::align_up_u64(4ull * R, 64);
    const uint32_t S = qk::align_up_u64(4ull * P * ocs, 64),
                   T = qk::align_up_u64(4ull * R * ocs, 64);
    mm_layout l;
    l.weight[0] = 0;
    l.weight[1] = Bic * ocs;
    l.loaded = 2 * Bic * ocs;
    l.acc = l.loaded + S;
    l.feat[0] = l.acc + S;
    l.feat[1] = l.feat[0] + Br * input_c;
    l.landing = l.feat[1] + Br * input_c;
    l.product[0] = l.landing + Br * input_c;
    l.product[1] = l.product[0] + Br * ocs;
    l.trans[0] = l.product[1] + Br * ocs;
    l.trans[1] = l.trans[0] + T;
    l.end = l.trans[1] + T;
    return l;
}

// One chunk of an offset's pairs, as the finish of the chunk needs it.
struct mm_chunk {
    int n, per, parity;
    global_addr_t scatter_list;
};

// One kernel offset of the matrix stage: its pairs, the lists naming their
// input rows (gather) and output rows (scatter), and its weight block. A
// direct offset reads input rows e .. e + n - 1 instead of gathering them.
struct mm_offset {
    int count;
    global_addr_t gather_list, scatter_list, weight;
    bool direct;
};

// The matrix stage of one call: the tensors, the workspace regions A
// (gathered rows), B (the dense scatter target of dense_rows rows) and C
// (a chunk's products), the sites of the accumulator (P per lane, out_rows of
// them stored) and the split.
struct mm_plan {
    global_addr_t output, input, A, B, C;
    int input_c, output_c, in_rows, out_rows, dense_rows, P;
    split_rw_info_t split;
    data_type_t dtype;
    const char *func;
};

// The slice being computed.
struct mm_slice {
    const mm_plan *plan;
    int oc0, ocs;
    const mm_layout *l;
};

// Store a chunk's products to C, zero B, scatter C's rows into B at the
// chunk's scatter list and load B into the loaded-scatter-result region.
void finish_chunk(const mm_slice &sl, const mm_chunk &c) {
    const mm_plan &p = *sl.plan;
    rows_L2S(p.C, sl.l->trans[c.parity], c.n, c.per, sl.ocs, sl.ocs, p.dtype);
    const dim4 dense = {1, 1, p.dense_rows, sl.ocs};
    tpu_gdma_set_C_system(p.B, int_scalar(0), &dense, nullptr, p.dtype);
    tpu_gdma_h_scatter_S2S(p.B, p.C, c.scatter_list, false, &dense, c.n, nullptr, nullptr,
                           nullptr, p.dtype);
    const dim4 lanes = {1, kLanes, p.P, sl.ocs};
    tpu_gdma_cpy_S2L(at_lane(0, sl.l->loaded), p.B, &lanes, nullptr, nullptr, p.dtype);
}

void accumulate(const mm_slice &sl) {
    const dim4 lanes = {1, kLanes, sl.plan->P, sl.ocs};
    tpu_bdc_fp_add(at_lane(0, sl.l->acc), at_lane(0, sl.l->acc), at_lane(0, sl.l->loaded),
                   &lanes, nullptr, nullptr, nullptr, sl.plan->dtype);
}

// One chunk: its input rows gathered into A (or read in place), the weights
// of its parity loaded, the rows landed over the lanes, then in a section
// the re-lay, the multiply and the re-lay of the products, beside the
// previous chunk's finish.
void run_chunk(const mm_slice &sl, const mm_offset &o, int e, int n, int *chunks, int *parity,
               mm_chunk *prev) {
    const mm_plan &p = *sl.plan;
    const mm_layout &l = *sl.l;
    global_addr_t rows = p.input + 4ull * p.input_c * e;
    if (!o.direct) {
        const dim4 gathered = {1, 1, n, p.input_c};
        tpu_gdma_h_gather_S2S(p.A, p.input, o.gather_list + 4ull * e, false, int_scalar(0),
                              &gathered, p.in_rows, nullptr, nullptr, nullptr, p.dtype);
        rows = p.A;
    }
    const dim4 w_shape = {sl.ocs, 1, 1, p.input_c};
    tpu_gdma_cpy_S2L(at_lane(0, l.weight[*parity]), o.weight + 4ull * sl.oc0 * p.input_c,
                     &w_shape, nullptr, nullptr, p.dtype);
    // The landing area is read by the previous chunk's re-lay: its section
    // closes before the next rows land.
    if (tpu_is_parallel_state()) {
        tpu_parallel_end();
        if (*chunks >= 2) {
            accumulate(sl);
            tpu_poll();
        }
    }
    const int per = (n + kLanes - 1) / kLanes;
    const int used = (n + per - 1) / per;
    rows_S2L(l.landing, rows, n, per, p.input_c, p.input_c, p.dtype);
    tpu_parallel_start();
    const dim4 feat_shape = {p.input_c, used, 1, per};
    const dim4 landing_stride = {1, per * p.input_c, 0, p.input_c};
    tpu_bdc_cpy(at_lane(0, l.feat[*parity]), at_lane(0, l.landing), &feat_shape, nullptr,
                &landing_stride, p.dtype);
    tpu_bdc_fp32_mm(at_lane(0, l.product[*parity]), at_lane(0, l.weight[*parity]),
                    at_lane(0, l.feat[*parity]), 0, sl.ocs, p.input_c, used * per, p.input_c, per,
                    false, false);
    const dim4 trans_shape = {1, used, per, sl.ocs};
    const int pstride = (per + 15) / 16 * 16;
    const dim4 product_stride = {0, pstride * sl.ocs, 1, pstride};
    tpu_bdc_cpy(at_lane(0, l.trans[*parity]), at_lane(0, l.product[*parity]), &trans_shape,
                nullptr, &product_stride, p.dtype);
    if (*chunks > 0) finish_chunk(sl, *prev);
    *prev = {n, per, *parity, o.scatter_list + 4ull * e};
    *parity ^= 1;
    (*chunks)++;
}

// Per output-channel slice: the accumulator zeroed, every offset's pairs in
// chunks (all of them in one chunk when the split found room, else chunks
// of at most 64 x rows pairs; none for an offset without pairs), the drain,
// and the store of the out_rows real rows.
void run_mm_slices(const mm_plan &p, const std::vector<mm_offset> &offsets) {
    const split_rw_info_t &split = p.split;
    for (int sec = 0; sec < split.ocsecs; sec++) {
        mm_slice sl;
        sl.plan = &p;
        sl.oc0 = sec * split.ocslice;
        sl.ocs = std::min(split.ocslice, p.output_c - sl.oc0);
        const mm_layout l = mm_layout_of(sl.ocs, p.input_c, p.P, split.rows);
        sl.l = &l;
        QK_REQ_ASSERT_AT(l.end < (uint32_t)tpu_local_mem_size_per_npu(), p.func, __LINE__,
                         "(output_trans_pong_local_addr + output_trans_size) < "
                         "tpu_local_mem_size_per_npu()");
        if (l.end >= (uint32_t)tpu_local_mem_size_per_npu()) return;
        const dim4 lanes = {1, kLanes, p.P, sl.ocs};
        tpu_bdc_set_C(at_lane(0, l.acc), int_scalar(0), &lanes, nullptr, p.dtype);

        int chunks = 0, parity = 0;
        mm_chunk prev{};
        for (const mm_offset &o : offsets) {
            const int step = split.not_enough ? kLanes * split.rows : o.count;
            for (int e = 0; e < o.count; e += step)
                run_chunk(sl, o, e, std::min(step, o.count - e), &chunks, &parity, &prev);
        }
        if (chunks > 0) {
            tpu_parallel_end();
            if (chunks >= 2) accumulate(sl);
            finish_chunk(sl, prev);
            accumulate(sl);
        }
        rows_L2S(p.output + 4ull * sl.oc0, l.acc, p.out_rows, p.P, sl.ocs, p.output_c, p.dtype);
    }
}

// The tensors and workspace regions of a plan: gathered input rows (A, N
// rows padded), the dense scatter target (B, out_rows padded) and the chunk
// products (C); the accumulator holds the out_rows output sites.
void plan_regions(mm_plan *p, global_addr_t output, global_addr_t input, global_addr_t workspace,
                  int input_c, int output_c, int N, int out_rows, data_type_t dtype,
                  const char *func) {
    const site_lanes in = lanes_of(N), out = lanes_of(out_rows);
    p->output = output;
    p->input = input;
    p->A = workspace;
    p->B = p->A + qk::align_up_u64(4ull * in.Npad * input_c, 64);
    p->C = p->B + qk::align_up_u64(4ull * out.Npad * output_c, 64);
    p->input_c = input_c;
    p->output_c = output_c;
    p->in_rows = N;
    p->out_rows = out_rows;
    p->dense_rows = out.Npad;
    p->P = out.P;
    p->dtype = dtype;
    p->func = func;
}

// A split that found no room for a chunk of 64 rows.
bool split_refused(const split_rw_info_t &split, const char *func) {
    if (!split.not_enough || split.rows > 0) return false;
    QK_REQ_ASSERT_AT(false, func, __LINE__, "split_rw_info.not_enough == 0");
    return true;
}

}  // namespace

static void nodechip_subm_mm(global_addr_t output_addr, global_addr_t input_addr,
                             global_addr_t weight_addr, global_addr_t table_addr,
                             global_addr_t buffer_addr, int, const int32_t *counts, int,
                             int kernel_num, int output_c, int input_c, int N, int,
                             const int *, data_type_t dtype) {
    const site_lanes s = lanes_of(N);
    const int K = kernel_num, half = K / 2 + 1;
    mm_plan p;
    p.split = split_rw_info(output_c, input_c, s.P);
    if (split_refused(p.split, __func__)) return;
    plan_regions(&p, output_addr, input_addr, buffer_addr, input_c, output_c, N, N, dtype,
                 __func__);
    // Offsets past the centre take the pairs of their mirror row, gather and
    // scatter lists swapped; the centre reads its rows in place.
    const uint64_t row_bytes = 4ull * s.Npad;
    std::vector<mm_offset> offsets;
    for (int k = 0; k < K; k++) {
        const bool low = k <= K / 2;
        const int r = low ? k : K - 1 - k;
        offsets.push_back({counts[r], table_addr + row_bytes * ((low ? 0 : half) + r),
                           table_addr + row_bytes * ((low ? half : 0) + r),
                           weight_addr + 4ull * k * output_c * input_c, k == K / 2});
    }
    run_mm_slices(p, offsets);
}

namespace {

// ---------------------------------------------------------------------------
// Regular form: index generation.

// The pair lists and the output-site regions of the workspace at
// buffer_addr: in-list, out-list and raw out-list rows of Npad entries, a
// spare row, then the proposal coordinates, the output keys, the output
// coordinate list and the rank array.
struct normal_lists {
    uint64_t rb;
    global_addr_t in, out, raw, prop, keys, coor, rank;
    global_addr_t in_row(int k) const { return in + rb * k; }
    global_addr_t out_row(int k) const { return out + rb * k; }
    global_addr_t raw_row(int k) const { return raw + rb * k; }
};

normal_lists normal_lists_of(global_addr_t buffer, int K, int Npad, int D, int max_output_num) {
    normal_lists w;
    w.rb = qk::align_up_u64(4ull * Npad, 64);
    w.in = buffer;
    w.out = buffer + w.rb * K;
    w.raw = buffer + w.rb * 2 * K;
    w.prop = buffer + w.rb * (3ull * K + 1);
    w.keys = w.prop + qk::align_up_u64(4ull * D * Npad, 64);
    const uint64_t cap = (uint64_t)std::max(max_output_num, 0);
    w.coor = w.keys + qk::align_up_u64(4 * cap, 64);
    w.rank = w.coor + qk::align_up_u64(4ull * D * cap, 64);
    return w;
}

// Local regions of the index generation, per lane, from address 0.
struct normal_layout {
    uint32_t v, w, u;
    uint32_t site_idx, mult, coor16, prop, landing, coor_s16, offset, valid, keys, shifted, quot,
        prod, cmp0, cmp1, end;
};

normal_layout normal_layout_of(int P, int D) {
    normal_layout m;
    m.v = qk::align_up_u64(4ull * P, 64);
    m.w = qk::align_up_u64(2ull * P, 64);
    m.u = qk::align_up_u64((uint64_t)P, 64);
    const uint32_t b = qk::align_up_u64(4ull * D, 64);
    m.site_idx = 0;
    m.mult = m.v;
    m.coor16 = m.mult + b;
    m.prop = m.coor16 + D * m.w;
    m.landing = m.prop + D * m.v;
    m.coor_s16 = m.landing + qk::align_up_u64(4ull * D * P, 64);
    m.offset = m.coor_s16 + qk::align_up_u64(2ull * D * P, 64);
    m.valid = m.offset + qk::align_up_u64(2ull * D, 64);
    m.keys = m.valid + m.u;
    m.shifted = m.keys + m.v;
    m.quot = m.shifted + D * m.w;
    m.prod = m.quot + D * m.w;
    m.cmp0 = m.prod + m.w;
    m.cmp1 = m.cmp0 + m.u;
    m.end = m.cmp1 + m.u;
    return m;
}

// The processor writes first, first + 1, ... into count entries of a pair
// list row and flushes them.
void write_sequence(global_addr_t addr, int count, int32_t first) {
    int32_t *row = global_words(addr, (uint64_t)count, "nodechip_normal_conv_inds_generator",
                                __LINE__, "raw out-list entries");
    for (int i = 0; i < count; i++) row[i] = first + i;
    const uint64_t start = addr & ~63ull;
    tpu_flush_cache(start, cache_size(addr + 4ull * count - start));
}

// valid := the proposals of offset o that lie on the stride grid and inside
// the output shape, as one byte per site; quot keeps the proposal
// coordinates in 16 bits.
void propose(const normal_layout &m, int D, int P, const int *o, const int *stride,
             const int *output_shape) {
    const dim4 coor_shape = {D, kLanes, 1, P}, row = {1, kLanes, 1, P};
    const dim4 unit = {1, 1, 1, 1}, per_elem = {1, 0, 0, 0};
    // One element per dimension: each set starts at the region and covers
    // the dimensions from there, so dimension d ends holding o[d].
    for (int d = D - 1; d >= 0; d--) {
        const dim4 first = {1, kLanes, 1, d + 1};
        tpu_bdc_set_C(at_lane(0, m.offset), int_scalar(o[d]), &first, &unit, DT_INT16);
    }
    tpu_bdc_int_add(at_lane(0, m.shifted), at_lane(0, m.coor16), at_lane(0, m.offset),
                    &coor_shape, nullptr, nullptr, &per_elem, DT_INT16, DT_INT16, DT_INT16, 0,
                    RM_HALF_TO_EVEN, true);
    for (int d = 0; d < D; d++) {
        const local_addr_t t = at_lane(0, m.shifted + d * m.w), q = at_lane(0, m.quot + d * m.w);
        tpu_bdc_fp32_requant(q, t, &row, 1.0f / (float)stride[d], 0.0f, DT_INT16, DT_INT16,
                             RM_HALF_TO_EVEN, RM_HALF_TO_EVEN);
        tpu_bdc_int_mul_C(at_lane(0, m.prod), q, int_scalar(stride[d]), &row, nullptr, nullptr,
                          DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_TO_EVEN, true);
        tpu_bdc_equal(at_lane(0, m.cmp0), at_lane(0, m.prod), t, int_scalar(1), &row, nullptr,
                      nullptr, nullptr, DT_UINT8, DT_INT16);
        tpu_bdc_greater_equal_C(at_lane(0, m.cmp1), q, int_scalar(0), int_scalar(1), &row,
                                nullptr, nullptr, DT_UINT8, DT_INT16);
        tpu_bdc_and(at_lane(0, m.cmp0), at_lane(0, m.cmp0), at_lane(0, m.cmp1), &row, nullptr,
                    nullptr, nullptr, DT_UINT8);
        tpu_bdc_less_C(at_lane(0, m.cmp1), q, int_scalar(output_shape[d]), int_scalar(1), &row,
                       nullptr, nullptr, DT_UINT8, DT_INT16);
        tpu_bdc_and(at_lane(0, d == 0 ? m.valid : m.cmp0), at_lane(0, m.cmp0),
                    at_lane(0, m.cmp1), &row, nullptr, nullptr, nullptr, DT_UINT8);
        if (d > 0)
            tpu_bdc_and(at_lane(0, m.valid), at_lane(0, m.valid), at_lane(0, m.cmp0), &row,
                        nullptr, nullptr, nullptr, DT_UINT8);
    }
}

}  // namespace

static bool nodechip_normal_conv_inds_generator(global_addr_t coor_addr, global_addr_t buffer_addr,
                                                global_addr_t mult_addr, global_addr_t,
                                                int *output_num, int max_output_num, int coor_dim,
                                                int kernel_num, int, int N, const int *stride,
                                                const int *pad, const int *output_shape,
                                                const int *kernel, const int *dilation,
                                                int32_t *counts, int) {
    const char *func = "nodechip_normal_conv_inds_generator";
    const site_lanes s = lanes_of(N);
    const int P = s.P, D = coor_dim, K = kernel_num;
    const normal_layout m = normal_layout_of(P, D);
    const uint32_t lane_bytes = (uint32_t)tpu_local_mem_size_per_npu();
    QK_REQ_ASSERT_AT(m.coor_s16 + qk::align_up_u64(2ull * D * P, 64) < lane_bytes, func, __LINE__,
                     "(input_coor_s16_local_addr + input_coor_s16_size) < "
                     "tpu_local_mem_size_per_npu()");
    QK_REQ_ASSERT_AT(m.end < lane_bytes, func, __LINE__,
                     "(coor_valid_mask_local_addr + coor_per_npu_u8_size) < "
                     "tpu_local_mem_size_per_npu()");
    if (m.end >= lane_bytes) return false;
    const normal_lists w = normal_lists_of(buffer_addr, K, s.Npad, D, max_output_num);
    const dim4 sites = {1, kLanes, 1, P};

    tpu_bdc_arithmetic_sequence_general(at_lane(0, m.site_idx), at_lane(0, m.keys), kLanes, 0, 1,
                                        P);
    // The D spatial columns of the N coordinate rows, P rows per lane (the
    // padded slots hold 0), in 16 bits as D rows.
    land_coordinates(m.landing, coor_addr, N, P, D);
    tpu_parallel_start();
    const dim4 landing = {1, kLanes, 1, P * D};
    tpu_bdc_cast(at_lane(0, m.coor_s16), at_lane(0, m.landing), &landing, nullptr, nullptr,
                 DT_INT16, DT_INT32, RM_DOWN);
    const dim4 coor_shape = {D, kLanes, 1, P};
    const dim4 landing_stride = {1, P * D, 0, D};
    tpu_bdc_cpy(at_lane(0, m.coor16), at_lane(0, m.coor_s16), &coor_shape, nullptr,
                &landing_stride, DT_INT16);
    load_multipliers(m.mult, mult_addr, D);
    tpu_parallel_end();

    // The proposal coordinates go to the workspace as Npad rows of D.
    const dim4 prop_rows = {1, P * D, 0, D};
    int total = 0;
    offset_walk walk;
    for (int k = 0; k < K; k++, walk.next(kernel, D)) {
        int o[3];
        for (int d = 0; d < D; d++)
            o[d] = kernel_offset(pad[d], walk.idx[d], dilation[d], func, __LINE__);
        propose(m, D, P, o, stride, output_shape);
        clear_padded(m.valid, N, P, DT_UINT8);
        tpu_bdc_cast(at_lane(0, m.prop), at_lane(0, m.quot), &coor_shape, nullptr, nullptr,
                     DT_INT32, DT_INT16, RM_HALF_TO_EVEN);
        tpu_bdc_int_mm(at_lane(0, m.keys), at_lane(0, m.mult), at_lane(0, m.prop), 1, D,
                       kLanes * P, D, P, DT_UINT32, DT_UINT32, 0, RM_HALF_TO_EVEN);

        // Proposals that match a known output site pair with it; the others
        // are new sites (the first offset knows none).
        uint32_t fresh = m.valid;
        int found = 0;
        if (total > 0) {
            const int T = (total + kLanes - 1) / kLanes;
            const uint32_t kt = qk::align_up_u64(4ull * T, 64);
            key_match km;
            km.cand_keys = m.end;
            km.cand_nums = m.end + kt;
            km.bkeys = m.end + 2 * kt;
            km.partial = m.end + 3 * kt;
            km.acc = km.partial + m.v;
            const uint32_t found_mask = km.acc + m.v;
            km.chunk_num = found_mask + m.v;
            km.mask = km.chunk_num + kt;
            km.probe = m.keys;
            km.cand_per = T;
            km.probe_per = P;
            // The mask rows fill the rest of the lane.
            const int64_t R_row = km.mask + (uint64_t)m.v <= lane_bytes
                                      ? (int64_t)(lane_bytes - km.mask) / m.v
                                      : 0;
            if (get_atomic_cmodel_assert_enable() && R_row == 0)
                qk::fatal_request(QK_SRC_PATH, __LINE__, "equal_split_func", "R_row != 0");
            if (R_row == 0) return false;
            km.R = (int)std::min<int64_t>(T, R_row);
            rows_S2L(km.cand_keys, w.keys, total, T, 1, 1, DT_INT32);
            tpu_bdc_arithmetic_sequence_general(at_lane(0, km.cand_nums), at_lane(0, km.partial),
                                                kLanes, 1, 1, T);
            match_keys(km, total);
            clear_padded(km.acc, N, P, DT_INT32);
            tpu_bdc_greater_C(at_lane(0, found_mask), at_lane(0, km.acc), int_scalar(0),
                              int_scalar(1), &sites, nullptr, nullptr, DT_UINT8, DT_INT32);
            tpu_bdc_and(at_lane(0, found_mask), at_lane(0, found_mask), at_lane(0, m.valid),
                        &sites, nullptr, nullptr, nullptr, DT_UINT8);
            tpu_bdc_int_sub_C(at_lane(0, km.acc), at_lane(0, km.acc), int_scalar(1), &sites,
                              nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0, RM_HALF_TO_EVEN,
                              false);
            tpu_parallel_start();
            tpu_gdma_mask_select_L2S(w.in_row(k), at_lane(0, m.site_idx), at_lane(0, found_mask),
                                     1, &sites, DT_INT32, DT_UINT8);
            tpu_gdma_mask_select_L2S(w.raw_row(k), at_lane(0, km.acc), at_lane(0, found_mask), 1,
                                     &sites, DT_INT32, DT_UINT8);
            tpu_bdc_int_sub(at_lane(0, m.cmp0), at_lane(0, m.valid), at_lane(0, found_mask),
                            &sites, nullptr, nullptr, nullptr, DT_INT8, DT_UINT8, DT_UINT8, 0,
                            RM_HALF_TO_EVEN, false);
            tpu_parallel_end();
            found = (int)tpu_gdma_get_filter_num();
            fresh = m.cmp0;
        }
        tpu_gdma_mask_select_L2S(w.in_row(k) + 4ull * found, at_lane(0, m.site_idx),
                                 at_lane(0, fresh), 1, &sites, DT_INT32, DT_UINT8);
        const int added = (int)tpu_gdma_get_filter_num();
        if (added > 0) {
            QK_ASSERT_AT((int64_t)total + added <= max_output_num, func, __LINE__,
                         "total + new_num <= max_output_num",
                         "%d known output sites and %d new ones exceed max_output_num %d", total,
                         added, max_output_num);
            write_sequence(w.raw_row(k) + 4ull * found, added, total);
            tpu_parallel_start();
            tpu_gdma_mask_select_L2S(w.keys + 4ull * total, at_lane(0, m.keys), at_lane(0, fresh),
                                     1, &sites, DT_INT32, DT_UINT8);
            tpu_gdma_cpy_L2S(w.prop, at_lane(0, m.prop), &coor_shape, &prop_rows, nullptr,
                             DT_INT32);
            const dim4 gathered = {1, 1, added, D};
            tpu_gdma_h_gather_S2S(w.coor + 4ull * D * total, w.prop, w.in_row(k) + 4ull * found,
                                  false, int_scalar(0), &gathered, s.Npad, nullptr, nullptr,
                                  nullptr, DT_INT32);
            tpu_parallel_end();
        }
        counts[k] = found + added;
        total += added;
    }
    *output_num = total;
    return true;
}

// Sort and renumbering.
static void nodechip_normal_conv_sort_coor_output_indices(
    global_addr_t out_coor_addr, global_addr_t coor_list_addr, global_addr_t rank_addr,
    global_addr_t keys_addr, global_addr_t raw_addr, global_addr_t out_list_addr, int kernel_num,
    int n, int coor_dim, const int32_t *counts, int row_len, data_type_t key_dtype) {
    const int D = coor_dim;
    tpu_poll();
    // The sorted keys land in the rank region until the ranks replace them.
    tpu_hau_sort(rank_addr, keys_addr, n, n, 0, key_dtype);
    tpu_hau_poll();
    const int h = (n + kLanes - 1) / kLanes;
    const uint32_t l = qk::align_up_u64(4ull * h, 64);
    key_match km;
    const uint32_t numbers = 0, unsorted = l + 64, sorted = 2 * l + 64;
    km.cand_keys = sorted;
    km.cand_nums = numbers;
    km.probe = unsorted;
    km.bkeys = 3 * l + 64;
    km.acc = 4 * l + 64;
    km.partial = 5 * l + 64;
    km.chunk_num = 6 * l + 64;
    km.mask = 7 * l + 64;
    km.cand_per = h;
    km.probe_per = h;
    const int64_t room = (int64_t)tpu_local_mem_size_per_npu() - 8 * (int64_t)l - 64;
    const int64_t R_row = room > 0 ? room / l : 0;
    if (get_atomic_cmodel_assert_enable() && R_row == 0)
        qk::fatal_request(QK_SRC_PATH, __LINE__, "equal_split_func", "R_row != 0");
    if (R_row == 0) return;
    km.R = (int)std::min<int64_t>(h, R_row);
    // rank[i] = the position of unsorted key i among the sorted keys.
    tpu_bdc_arithmetic_sequence_general(at_lane(0, numbers), at_lane(0, km.partial), kLanes, 0, 1,
                                        h);
    rows_S2L(unsorted, keys_addr, n, h, 1, 1, DT_INT32);
    rows_S2L(sorted, rank_addr, n, h, 1, 1, DT_INT32);
    match_keys(km, n);
    rows_L2S(rank_addr, km.acc, n, h, 1, 1, DT_INT32);
    // Output row rank[i] := batch 0 and the coordinates of site i.
    const dim4 rows = {1, 1, n, D + 1};
    tpu_gdma_set_C_system(out_coor_addr, int_scalar(0), &rows, nullptr, DT_INT32);
    const dim4 spatial = {1, 1, n, D};
    const dim4 out_stride = {n * (D + 1), n * (D + 1), D + 1, 1};
    tpu_gdma_h_scatter_S2S(out_coor_addr + 4, coor_list_addr, rank_addr, false, &spatial, n,
                           &out_stride, nullptr, nullptr, DT_INT32);
    // Each offset's output indices renumbered by rank.
    const uint64_t rb = qk::align_up_u64(4ull * row_len, 64);
    for (int k = 0; k < kernel_num; k++) {
        if (counts[k] <= 0) continue;
        const dim4 one = {1, 1, counts[k], 1};
        tpu_gdma_h_gather_S2S(out_list_addr + rb * k, rank_addr, raw_addr + rb * k, false,
                              int_scalar(0), &one, n, nullptr, nullptr, nullptr, DT_INT32);
    }
}

// Descending and ascending order of int32 values, by the sign of their
// comparison.
static int cmp(const void *a, const void *b) {
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (y > x) - (y < x);
}

static int cmp_less(const void *a, const void *b) {
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}

static int nodechip_normal_mm(global_addr_t, global_addr_t output_addr, global_addr_t input_addr,
                              global_addr_t weight_addr, global_addr_t buffer_addr,
                              global_addr_t gather_buffer_addr, int, const int32_t *counts, int,
                              int kernel_num, int output_c, int input_c, int N, int output_num,
                              int, const int *, data_type_t dtype) {
    const int K = kernel_num;
    std::vector<int32_t> sorted(counts, counts + K);
    qsort(sorted.data(), sorted.size(), sizeof(int32_t), cmp);
    const int c_max = K > 0 ? sorted[0] : 0;
    const int T = (c_max + kLanes - 1) / kLanes;
    const site_lanes in = lanes_of(N), out = lanes_of(output_num);
    mm_plan p;
    // The largest slice whose buffers fit, rows per chunk T (a whole offset).
    const uint64_t s = 4, Bic = qk::align_up_u64(s * input_c, 64), Bt = qk::align_up_u64(s * T, 64);
    p.split = {1, output_c, 1, 0};
    for (int c = output_c; c >= 1; c--) {
        const uint64_t need = 2ull * qk::align_up_u64((uint64_t)c * T * s, 64) + 2ull * c * Bt +
                              2ull * c * Bic + 3ull * input_c * Bt +
                              2ull * qk::align_up_u64((uint64_t)c * out.P * s, 64);
        if (need < kLaneBytes) {
            p.split = {0, (output_c + c - 1) / c, c, T};
            break;
        }
    }
    if (p.split.not_enough) p.split = not_enough_split(output_c, input_c, out.P);
    if (split_refused(p.split, __func__)) return 0;
    plan_regions(&p, output_addr, input_addr, gather_buffer_addr, input_c, output_c, N,
                 output_num, dtype, __func__);
    // Every offset gathers by its in-list row and scatters by its out-list
    // row; its weights are block k of the dense kernel shape.
    const uint64_t rb = qk::align_up_u64(4ull * in.Npad, 64);
    std::vector<mm_offset> offsets;
    for (int k = 0; k < K; k++)
        offsets.push_back({counts[k], buffer_addr + rb * k, buffer_addr + rb * (K + k),
                           weight_addr + 4ull * k * output_c * input_c, false});
    run_mm_slices(p, offsets);
    return 0;
}

extern "C" {

int nodechip_subm_sparse_conv3d_float(
    global_addr_t input_features_addr, global_addr_t input_coor_addr,
    global_addr_t given_table_addr, global_addr_t given_num_addr, global_addr_t weight_addr,
    global_addr_t multiplier_addr, global_addr_t buffer_addr, global_addr_t output_features_addr,
    global_addr_t output_coor_addr, global_addr_t pair_table_addr, global_addr_t pair_num_addr,
    int unused, int N, int batch_num, int coor_dim, int output_c, int input_c, int kernel_num,
    int, const int *kernel, const int *, const int *pad, const int *dilation, bool, bool has_indices,
    const int *, data_type_t dtype) {
    // Coordinate rows of four columns and the local regions assume three
    // spatial dimensions.
    QK_REQ_ASSERT(coor_dim == 3);
    if (coor_dim != 3) return 0;
    QK_ASSERT_INFO(kernel_num > -2, "kernel_num %d leaves no pair row", kernel_num);
    if (N <= 0 || batch_num <= 0) return 0;
    check_sites(N, __func__, __LINE__);
    const site_lanes s = lanes_of(N);
    const int rows = kernel_num / 2 + 1;
    const uint64_t words = (uint64_t)rows * (uint64_t)batch_num;
    // The counts go to global memory: its check bounds the host copy too.
    int32_t *counts_out = global_words(pair_num_addr, words, __func__, __LINE__);
    std::vector<int32_t> counts(words, 0);

    if (!has_indices) {
        nodechip_subm_conv_inds_generator(input_coor_addr, multiplier_addr, pair_table_addr,
                                          coor_dim, kernel_num, batch_num, N, pad, kernel,
                                          dilation, counts.data(), unused);
    } else {
        const int32_t *given = global_words(given_num_addr, words, __func__, __LINE__);
        tpu_invalidate_cache(given_num_addr, cache_size(4 * words));
        memcpy(counts.data(), given, 4 * words);
        for (uint64_t i = 0; i < words; i++)
            QK_ASSERT_INFO(counts[i] >= 0 && counts[i] <= N,
                           "given pair count %d of row %llu is outside 0 .. %d", counts[i],
                           (unsigned long long)i, N);
        const dim4 table = {batch_num, 2, rows, s.Npad};
        tpu_gdma_cpy_S2S(pair_table_addr, given_table_addr, &table, nullptr, nullptr, DT_INT32);
    }

    nodechip_subm_mm(output_features_addr, input_features_addr, weight_addr, pair_table_addr,
                     buffer_addr, unused, counts.data(), coor_dim, kernel_num, output_c, input_c,
                     N, batch_num, kernel, dtype);

    memcpy(counts_out, counts.data(), 4 * words);
    tpu_flush_cache(pair_num_addr, cache_size(4 * words));
    const dim4 coor = {1, 1, 1, 4 * N};
    return tpu_gdma_cpy_S2S(output_coor_addr, input_coor_addr, &coor, nullptr, nullptr,
                            DT_INT32);
}

int nodechip_normal_sparse_conv3d_float(
    global_addr_t input_features_addr, global_addr_t input_coor_addr, global_addr_t weight_addr,
    global_addr_t multiplier_addr, global_addr_t buffer_addr, global_addr_t gather_buffer_addr,
    global_addr_t output_features_addr, global_addr_t output_coor_addr, int N, int batch_num,
    int max_output_num, int coor_dim, int output_c, int input_c, int kernel_num,
    int *output_num, const int *kernel, const int *stride, const int *pad, const int *dilation,
    const int *output_shape, bool, const int *, data_type_t dtype) {
    QK_REQ_ASSERT(coor_dim == 3);
    if (coor_dim != 3) return 0;
    QK_ASSERT_INFO(kernel_num >= 0, "kernel_num %d is negative", kernel_num);
    *output_num = 0;
    if (N <= 0) return 0;
    check_sites(N, __func__, __LINE__);
    const site_lanes s = lanes_of(N);
    const normal_lists w =
        normal_lists_of(buffer_addr, kernel_num, s.Npad, coor_dim, max_output_num);
    // Every offset writes its in-list row of the workspace: the rows must lie
    // in global memory, which also bounds the host copy of the counts.
    global_words(buffer_addr, w.rb / 4 * (uint64_t)kernel_num, __func__, __LINE__, "pair lists");
    std::vector<int32_t> counts((size_t)kernel_num * (size_t)std::max(batch_num, 1), 0);
    if (!nodechip_normal_conv_inds_generator(input_coor_addr, buffer_addr, multiplier_addr,
                                             output_coor_addr, output_num, max_output_num,
                                             coor_dim, kernel_num, batch_num, N, stride, pad,
                                             output_shape, kernel, dilation, counts.data(), -1))
        return 0;
    const int total = *output_num;
    // Without output sites the sort refuses under the switch; without the
    // switch nothing is left to rank, multiply or store.
    if (total == 0 && !get_atomic_cmodel_assert_enable()) return 0;
    nodechip_normal_conv_sort_coor_output_indices(output_coor_addr, w.coor, w.rank, w.keys, w.raw,
                                                  w.out, kernel_num, total, coor_dim,
                                                  counts.data(), s.Npad, DT_UINT32);
    return nodechip_normal_mm(output_coor_addr, output_features_addr, input_features_addr,
                              weight_addr, buffer_addr, gather_buffer_addr, -1, counts.data(),
                              coor_dim, kernel_num, output_c, input_c, N, total, batch_num,
                              kernel, dtype);
}

int api_normal_sparse_conv3d_global(const tensor_spec_t *input_specs,
                                    const tensor_spec_t *output_specs, void *param) {
    normal_sparse_conv3d_global_param_t r;
    memcpy(&r, param, sizeof(r));
    uint8_t *record = (uint8_t *)param;
    int32_t output_num = 0;
    memcpy(record + offsetof(normal_sparse_conv3d_global_param_t, output_num), &output_num, 4);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)r.dtype);
    int kernel[3], stride[3], pad[3], dilation[3], reserved[3], output_shape[3];
    memcpy(kernel, r.kernel, sizeof(kernel));
    memcpy(stride, r.stride, sizeof(stride));
    memcpy(pad, r.pad, sizeof(pad));
    memcpy(dilation, r.dilation, sizeof(dilation));
    memcpy(reserved, r.reserved1, sizeof(reserved));
    memcpy(output_shape, r.output_shape, sizeof(output_shape));
    const int ret = nodechip_normal_sparse_conv3d_float(
        input_specs[0].addr, input_specs[1].addr, input_specs[2].addr, input_specs[3].addr,
        r.buffer_addr, r.gather_buffer_addr, output_specs[0].addr, output_specs[1].addr,
        input_specs[0].shape[0], 1, r.max_output_num, r.coor_dim, r.output_c, r.input_c,
        r.kernel_num, &output_num, kernel, stride, pad, dilation, output_shape,
        r.reserved_flag != 0, reserved, dtype);
    memcpy(record + offsetof(normal_sparse_conv3d_global_param_t, output_num), &output_num, 4);
    return ret;
}

int api_subm_sparse_conv3d_global(const tensor_spec_t *input_specs,
                                  const tensor_spec_t *output_specs, void *param) {
    subm_sparse_conv3d_global_param_t r;
    memcpy(&r, param, sizeof(r));
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)r.dtype);
    const int N = input_specs[0].shape[0];
    // The pair table output holds rows of Npad entries.
    const int64_t Npad = N > 0 ? ((int64_t)N + kLanes - 1) / kLanes * kLanes : 0;
    QK_ASSERT_INFO(r.pair_row_len >= Npad, "pair_row_len %d is below the %lld sites of a row",
                   r.pair_row_len, (long long)Npad);
    const bool given = r.has_indices != 0;
    int kernel[3], stride[3], pad[3], dilation[3], reserved[3];
    memcpy(kernel, r.kernel, sizeof(kernel));
    memcpy(stride, r.stride, sizeof(stride));
    memcpy(pad, r.pad, sizeof(pad));
    memcpy(dilation, r.dilation, sizeof(dilation));
    memcpy(reserved, r.reserved1, sizeof(reserved));
    return nodechip_subm_sparse_conv3d_float(
        input_specs[0].addr, input_specs[1].addr, given ? input_specs[2].addr : 0,
        given ? input_specs[3].addr : 0, input_specs[given ? 4 : 2].addr,
        input_specs[given ? 5 : 3].addr, r.buffer_addr, output_specs[0].addr,
        output_specs[1].addr, output_specs[2].addr, output_specs[3].addr, -1, N, 1, r.coor_dim,
        r.output_c, r.input_c, r.kernel_num, r.pair_row_len, kernel, stride, pad, dilation,
        r.reserved_flag != 0, given, reserved, dtype);
}

void global_mem_sort_cpu_u32(global_addr_t dst, global_addr_t src, int count) {
    QK_ASSERT_INFO(count >= 0, "count %d is negative", count);
    if (count == 0) return;
    const uint64_t bytes = 4ull * count;
    const int32_t *in = global_words(src, (uint64_t)count, __func__, __LINE__, "sort source");
    int32_t *out = global_words(dst, (uint64_t)count, __func__, __LINE__, "sort destination");
    tpu_invalidate_cache(src, cache_size(bytes));
    qk::move_run(out, in, bytes);
    qsort(out, (size_t)count, sizeof(int32_t), cmp_less);
    tpu_flush_cache(dst, cache_size(bytes));
}

}  // extern "C"
