// The scatter-gather models of the tensor engine (bd_func 6), codes 0 to 10
// and 13 to 16: gathers and scatters along w and by (h, w) coordinates, the
// rectangle gather, the batch-broadcast and 4-bank forms, masked select,
// non-zero listing and the counting scatter.
//
// Each routine checks the command, reads its operands and R into host arrays
// (element width by precision code as the views gather them: 1 byte for INT8,
// 2 for FP16, INT16 and BFP16, 4 for every other code), computes there and
// writes R back under the lane mask. Every check except the view bounds comes
// before anything is written to local memory. The coordinate and
// batch-broadcast gathers run straight in the lanes instead where that
// writes the same bytes (operands inside their lanes, R apart from them).
// The element loops are instantiated per element and index width, so no
// precision switch runs per element.
#include "atomic_sg.h"

#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include "atomic_mm.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "sg_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_sg";

#define SG_MODEL_CHECK(func, cond, text) QK_ASSERT_AT(cond, func, __LINE__, text, "none.")

namespace {

using qk::model::command_arrays;
using qk::model::view_bytesize;

// ---------------------------------------------------------------------------
// Views of local memory.

enum { SLOT_A, SLOT_B, SLOT_R, SLOT_CNT, SLOT_X };

constexpr int32_t kStrideMax = 0x7fffffff;

struct lview {
    uint32_t n = 0, c = 0, h = 0, w = 0;
    uint32_t addr = 0;
    int mode = STRIDE_MODE_ALIGNED;
    int32_t stride[4] = {0, 0, 0, 0};
    int prec = 0;

    uint64_t elems() const {
        unsigned long long e = 0;
        if (__builtin_mul_overflow((unsigned long long)n * c, (unsigned long long)h * w, &e))
            return ~0ull;
        return e;
    }
};

int32_t saturate(uint64_t v) { return v > (uint64_t)kStrideMax ? kStrideMax : (int32_t)v; }

using qk::align_up_u64;

lview aligned_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int prec) {
    lview v;
    v.n = n, v.c = c, v.h = h, v.w = w, v.addr = addr, v.prec = prec;
    v.mode = STRIDE_MODE_ALIGNED;
    return v;
}

lview compact_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int prec) {
    lview v = aligned_view(n, c, h, w, addr, prec);
    v.mode = STRIDE_MODE_COMPACT;
    return v;
}

// Every channel reads the copy in its own lane: n and c strides zero, rows
// rounded up to the lane's element count.
lview cstride0_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int prec) {
    lview v = aligned_view(n, c, h, w, addr, prec);
    v.mode = STRIDE_MODE_EXPLICIT;
    const uint64_t eu = (uint64_t)get_eu_num(prec);
    v.stride[0] = 0;
    v.stride[1] = 0;
    v.stride[2] = saturate(align_up_u64(w, eu));
    v.stride[3] = 1;
    return v;
}

// Rows rounded up to the lane's element count, channels h rows apart, batches
// over the lane groups the channels occupy.
lview row_aligned_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int prec) {
    lview v = aligned_view(n, c, h, w, addr, prec);
    v.mode = STRIDE_MODE_EXPLICIT;
    const uint64_t eu = (uint64_t)get_eu_num(prec);
    const uint64_t hs = align_up_u64(w, eu);
    const uint64_t cs = hs * h;
    const uint64_t groups = ((uint64_t)((addr >> NPU_SHIFT) & (NPU_NUM - 1)) + c + NPU_NUM - 1) / NPU_NUM;
    v.stride[0] = saturate(cs > (uint64_t)kStrideMax ? cs : cs * groups);
    v.stride[1] = saturate(cs);
    v.stride[2] = saturate(hs);
    v.stride[3] = 1;
    return v;
}

void *read_view(command_arrays &arrays, int slot, int node, const lview &v) {
    void *data = arrays.get(slot, v.elems(), view_bytesize(v.prec));
    get_local_mem_tensor_data(data, node, v.n, v.c, v.h, v.w, v.addr, v.mode, v.stride, v.prec,
                              false);
    return data;
}

void write_view(int node, const lview &v, const void *data, uint64_t lane_mask) {
    set_local_mem_tensor_data(data, node, v.n, v.c, v.h, v.w, v.addr, v.mode, v.stride, v.prec,
                              lane_mask, true, false);
}

// ---------------------------------------------------------------------------
// Element and index access.

// Index element of B: unsigned 8-bit for B_prec 0, 16-bit for every other
// code (the low 16 bits of an element gathered at 4 bytes).
template <typename BT>
inline uint32_t index_at(const BT *b, uint64_t i) {
    if constexpr (sizeof(BT) == 1)
        return b[i];
    else
        return (uint32_t)b[i] & 0xffffu;
}

template <typename BT>
constexpr uint32_t invalid_index() {
    return sizeof(BT) == 1 ? 0xffu : 0xffffu;
}

// Calls body.template operator()<T, BT>() with the element type of R and the
// index type of B.
template <typename Body>
void with_types(int r_prec, int b_prec, Body &&body) {
    const int es = view_bytesize(r_prec), bs = view_bytesize(b_prec);
    auto on_b = [&](auto t) {
        using T = decltype(t);
        if (bs == 1)
            body.template operator()<T, uint8_t>();
        else if (bs == 2)
            body.template operator()<T, uint16_t>();
        else
            body.template operator()<T, uint32_t>();
    };
    if (es == 1)
        on_b(uint8_t{});
    else if (es == 2)
        on_b(uint16_t{});
    else
        on_b(uint32_t{});
}

// ---------------------------------------------------------------------------
// One-dimensional cores.

// Codes 0, 5 and 13. Code 0 reads one index list B[k] and A[n, c, ·]; the
// batch-broadcast codes read B[n, c, k] (row length B_w) and A[0, c, ·].
template <typename T, typename BT>
void gather_d1_rows(const SG_PARAM *p, const T *A, const BT *B, T *R) {
    const bool per_lane = p->op == PL_gather_d1coor;
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w;
    const uint64_t Aw = (uint32_t)p->A_w, Bw = (uint32_t)p->B_w;
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    const T fv = (T)p->fill_value;
    const uint32_t inv = invalid_index<BT>();
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *arow = per_lane ? A + (n * Rc + c) * Aw : A + c * Aw;
            const BT *brow = per_lane ? B : B + (n * Rc + c) * Bw;
            T *rrow = R + (n * Rc + c) * Rw;
            for (uint64_t k = 0; k < Rw; k++) {
                const uint32_t wa = index_at(brow, k);
                if (limit && wa == inv) {
                    if (fill) rrow[k] = fv;
                    continue;
                }
                QK_ASSERT_AT(wa < Aw, "gather_d1_core", __LINE__, "wa < param->A_w", "none.");
                rrow[k] = arow[wa];
            }
        }
    }
}

// Codes 3, 6 and 14; an invalid entry is skipped whatever the fill flag says,
// and of two entries naming one index the later one wins.
template <typename T, typename BT>
void scatter_d1_rows(const SG_PARAM *p, const T *A, const BT *B, T *R) {
    const bool per_lane = p->op == PL_scatter_d1coor;
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w;
    const uint64_t Aw = (uint32_t)p->A_w, Bw = (uint32_t)p->B_w;
    const bool limit = p->limit_enable != 0;
    const uint32_t inv = invalid_index<BT>();
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *arow = per_lane ? A + (n * Rc + c) * Aw : A + c * Aw;
            const BT *brow = per_lane ? B : B + (n * Rc + c) * Bw;
            T *rrow = R + (n * Rc + c) * Rw;
            for (uint64_t k = 0; k < Aw; k++) {
                const uint32_t wr = index_at(brow, k);
                if (limit && wr == inv) continue;
                QK_ASSERT_AT(wr < Rw, "scatter_d1_core", __LINE__, "wr < param->R_w", "none.");
                rrow[wr] = arow[k];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Routines.

// Codes 0 and 3.
void atomic_pl_sgd1(int node, const SG_PARAM *p) {
    const char *fn = "atomic_pl_sgd1";
    SG_MODEL_CHECK(fn, p->R_prec == p->A_prec, "param->R_prec == param->A_prec");
    SG_MODEL_CHECK(fn, p->A_short_str == 0, "param->A_short_str == 0");
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = aligned_view(p->R_n, p->R_c, 1, p->A_w, p->A_addr, p->A_prec);
    const lview vb = compact_view(1, p->B_c, 1, 1, p->B_addr, p->B_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, 1, p->R_w, p->R_addr, p->R_prec);
    void *A = read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    if (p->op == PL_gather_d1coor) {
        SG_MODEL_CHECK(fn, p->B_c == p->R_w, "param->B_c == param->R_w");
        gather_d1_core(p, A, B, R);
    } else {
        SG_MODEL_CHECK(fn, p->B_c == p->A_w, "param->B_c == param->A_w");
        scatter_d1_core(p, A, B, R);
    }
    write_view(node, vr, R, p->lane_mask);
}

// Codes 1 and 4: coordinates are 32-bit words h << 16 | w.
template <typename T>
void sgd2_rows(const SG_PARAM *p, const T *A, const uint32_t *B, T *R) {
    const char *fn = "atomic_pl_sgd2";
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rh = (uint32_t)p->R_h,
                   Rw = (uint32_t)p->R_w, Ah = (uint32_t)p->A_h, Aw = (uint32_t)p->A_w;
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    const T fv = (T)p->fill_value;
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *aplane = A + (n * Rc + c) * Ah * Aw;
            T *rplane = R + (n * Rc + c) * Rh * Rw;
            if (p->op == PL_gather_d2coor) {
                for (uint64_t k = 0; k < Rw; k++) {
                    const uint32_t wa = B[k] & 0xffff, ha = B[k] >> 16;
                    if (limit && (wa == 0xffff || ha == 0xffff)) {
                        if (fill) rplane[k] = fv;
                        continue;
                    }
                    QK_ASSERT_AT(wa < Aw && ha < Ah, fn, __LINE__,
                                 "wa < param->A_w && ha < param->A_h", "none.");
                    rplane[k] = aplane[ha * Aw + wa];
                }
            } else {
                for (uint64_t k = 0; k < Aw; k++) {
                    const uint32_t wr = B[k] & 0xffff, hr = B[k] >> 16;
                    if (limit && (wr == 0xffff || hr == 0xffff)) continue;
                    QK_ASSERT_AT(hr < Rh && wr < Rw, fn, __LINE__,
                                 "hr < param->R_h && wr < param->R_w", "none.");
                    rplane[hr * Rw + wr] = aplane[k];
                }
            }
        }
    }
}

// Elements 0 .. 8m - 1 of a row of 4-byte elements by eight-wide masked
// gathers (the same selection as the element loop); returns 8m.
__attribute__((target("avx2"))) uint32_t gather_row_avx2(const uint32_t *aplane,
                                                         const uint32_t *off,
                                                         const uint32_t *keep, uint32_t *rrow,
                                                         uint32_t count, bool fill,
                                                         uint32_t fv) {
    const __m256i vf = _mm256_set1_epi32((int)fv);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256i idx = _mm256_loadu_si256((const __m256i *)(off + k));
        const __m256i m = _mm256_loadu_si256((const __m256i *)(keep + k));
        const __m256i old = fill ? vf : _mm256_loadu_si256((const __m256i *)(rrow + k));
        _mm256_storeu_si256((__m256i *)(rrow + k),
                            _mm256_mask_i32gather_epi32(old, (const int *)aplane, idx, m, 4));
    }
    return k;
}

// The coordinate gather straight between the lanes, (n, c) row by row, when
// that writes exactly the bytes of the array road: A and R contiguous inside
// their lanes and apart, R's rows apart. Every coordinate is checked, and
// turned into its offset in the plane, before anything is written. False,
// with nothing touched, for any other command.
template <typename T>
bool gather_d2_direct(int node, const SG_PARAM *p, const uint32_t *B, command_arrays &arrays) {
    const char *fn = "atomic_pl_sgd2";
    if (qk::bdc_data_dump_enabled()) return false;
    const uint32_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w;
    const uint32_t Ah = (uint32_t)p->A_h, Aw = (uint32_t)p->A_w;
    if ((uint64_t)Rn * Rc * Rw * Ah * Aw == 0) return false;
    qk::direct_view a, r;
    if (!qk::direct_view_of(Rn, Rc, Ah, Aw, p->A_addr, STRIDE_MODE_ALIGNED, nullptr, p->A_prec,
                            &a) ||
        !qk::direct_view_of(Rn, Rc, 1, Rw, p->R_addr, STRIDE_MODE_ALIGNED, nullptr, p->R_prec,
                            &r) ||
        a.width != (int)sizeof(T) || r.width != (int)sizeof(T) || !qk::direct_blocks_apart(r) ||
        !qk::direct_apart(a, r))
        return false;
    // The plane lies inside one lane, so every offset fits 32 bits. An
    // invalid coordinate reads offset 0 (any element of the plane) under a
    // clear keep mask, so that the row loop selects without a branch.
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    uint32_t *off = (uint32_t *)arrays.get(SLOT_X, Rw, 4);
    T *keep = (T *)arrays.get(SLOT_CNT, Rw, (int)sizeof(T));
    for (uint32_t k = 0; k < Rw; k++) {
        const uint32_t wa = B[k] & 0xffff, ha = B[k] >> 16;
        if (limit && (wa == 0xffff || ha == 0xffff)) {
            off[k] = 0;
            keep[k] = 0;
            continue;
        }
        QK_ASSERT_AT(wa < Aw && ha < Ah, fn, __LINE__, "wa < param->A_w && ha < param->A_h",
                     "none.");
        off[k] = ha * Aw + wa;
        keep[k] = (T)~(T)0;
    }
    const T fv = (T)p->fill_value;
    const bool wide = sizeof(T) == 4 && qk::model::mm_isa_available(qk::model::MM_ISA_AVX2);
    local_mem *mem = get_local_mem(node);
    for (uint32_t n = 0; n < Rn; n++)
        for (uint32_t c = 0; c < Rc; c++) {
            const uint32_t lane = (r.start_lane + c) & (NPU_NUM - 1);
            if (!((p->lane_mask >> lane) & 1)) continue;
            const T *aplane = (const T *)qk::direct_block(mem, a, n, c);
            T *rrow = (T *)qk::direct_block(mem, r, n, c);
            // An invalid coordinate writes the fill value, or the element's
            // own bits back.
            uint32_t k0 = 0;
            if constexpr (sizeof(T) == 4)
                if (wide)
                    k0 = gather_row_avx2(aplane, off, keep, rrow, Rw, fill, (uint32_t)fv);
            if (fill)
                for (uint32_t k = k0; k < Rw; k++)
                    rrow[k] = (T)((aplane[off[k]] & keep[k]) | (fv & (T)~keep[k]));
            else
                for (uint32_t k = k0; k < Rw; k++)
                    rrow[k] = (T)((aplane[off[k]] & keep[k]) | (rrow[k] & (T)~keep[k]));
        }
    return true;
}

void atomic_pl_sgd2(int node, const SG_PARAM *p) {
    const char *fn = "atomic_pl_sgd2";
    SG_MODEL_CHECK(fn, p->R_prec == p->A_prec && p->B_prec == INT16,
                   "param->R_prec == param->A_prec && param->B_prec == INT16");
    SG_MODEL_CHECK(fn, p->A_short_str == 0, "param->A_short_str == 0");
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview vb = compact_view(1, p->B_c, 1, 1, p->B_addr, INT32);
    if (p->op == PL_gather_d2coor) {
        SG_MODEL_CHECK(fn, p->B_c == p->R_w && p->R_h == 1,
                       "param->B_c == param->R_w && param->R_h == 1");
        const uint32_t *B = (const uint32_t *)read_view(arrays, SLOT_B, node, vb);
        bool done = false;
        switch (view_bytesize(p->R_prec)) {
        case 1: done = gather_d2_direct<uint8_t>(node, p, B, arrays); break;
        case 2: done = gather_d2_direct<uint16_t>(node, p, B, arrays); break;
        default: done = gather_d2_direct<uint32_t>(node, p, B, arrays); break;
        }
        if (done) return;
    } else {
        SG_MODEL_CHECK(fn, p->B_c == p->A_w && p->A_h == 1,
                       "param->B_c == param->A_w && param->A_h == 1");
    }
    const lview va = aligned_view(p->R_n, p->R_c, p->A_h, p->A_w, p->A_addr, p->A_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, p->R_h, p->R_w, p->R_addr, p->R_prec);
    void *A = read_view(arrays, SLOT_A, node, va);
    const uint32_t *B = (const uint32_t *)read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    switch (view_bytesize(p->R_prec)) {
    case 1: sgd2_rows(p, (const uint8_t *)A, B, (uint8_t *)R); break;
    case 2: sgd2_rows(p, (const uint16_t *)A, B, (uint16_t *)R); break;
    default: sgd2_rows(p, (const uint32_t *)A, B, (uint32_t *)R); break;
    }
    write_view(node, vr, R, p->lane_mask);
}

// Code 2: R[n, c, dh x kw + dw, k] from A[n, c, h0 + dh, w0 + dw] for the
// rectangle of column k; positions past its last row or column, and invalid
// ones, take the fill value or keep their contents.
template <typename T>
void rec_rows(const SG_PARAM *p, uint32_t kh, uint32_t kw, const T *A, const uint32_t *B, T *R) {
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w,
                   Ah = (uint32_t)p->A_h, Aw = (uint32_t)p->A_w;
    const uint64_t win = (uint64_t)kh * kw;
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    const T fv = (T)p->fill_value;
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *aplane = A + (n * Rc + c) * Ah * Aw;
            T *rplane = R + (n * Rc + c) * win * Rw;
            for (uint64_t k = 0; k < Rw; k++) {
                const uint32_t h0 = B[2 * k] >> 16, w0 = B[2 * k] & 0xffff;
                const uint32_t he = B[2 * k + 1] >> 16, we = B[2 * k + 1] & 0xffff;
                for (uint32_t dh = 0; dh < kh; dh++) {
                    for (uint32_t dw = 0; dw < kw; dw++) {
                        const uint32_t h = h0 + dh, w = w0 + dw;
                        T &out = rplane[((uint64_t)dh * kw + dw) * Rw + k];
                        if ((limit && (w == 0xffff || h == 0xffff)) || h > he || w > we) {
                            if (fill) out = fv;
                            continue;
                        }
                        QK_ASSERT_AT(h < Ah && w < Aw, "atomic_pl_gather_rec", __LINE__,
                                     "cur_ha < param->A_h && cur_wa < param->A_w", "none.");
                        out = aplane[(uint64_t)h * Aw + w];
                    }
                }
            }
        }
    }
}

void atomic_pl_gather_rec(int node, SG_PARAM *p, const uint32_t *cmd) {
    const char *fn = "atomic_pl_gather_rec";
    const uint32_t kw = (uint32_t)get_reg_id_val(cmd, SG_KW);
    const uint32_t kh = (uint32_t)get_reg_id_val(cmd, SG_KH);
    const uint32_t win = kh * kw;  // at most 0xfffe0001
    p->R_h = (int32_t)win;
    SG_MODEL_CHECK(fn, p->A_prec == p->R_prec, "param->A_prec == param->R_prec");
    SG_MODEL_CHECK(fn, p->B_c == p->R_w, "param->B_c == param->R_w");
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = aligned_view(p->R_n, p->R_c, p->A_h, p->A_w, p->A_addr, p->A_prec);
    const lview vb = compact_view(1, p->B_c, 1, 2, p->B_addr, INT32);
    const lview vr = row_aligned_view(p->R_n, p->R_c, win, p->R_w, p->R_addr, p->R_prec);
    void *A = read_view(arrays, SLOT_A, node, va);
    const uint32_t *B = (const uint32_t *)read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    switch (view_bytesize(p->R_prec)) {
    case 1: rec_rows(p, kh, kw, (const uint8_t *)A, B, (uint8_t *)R); break;
    case 2: rec_rows(p, kh, kw, (const uint16_t *)A, B, (uint16_t *)R); break;
    default: rec_rows(p, kh, kw, (const uint32_t *)A, B, (uint32_t *)R); break;
    }
    write_view(node, vr, R, p->lane_mask);
}

// Source of the batch-broadcast forms: one row per channel, shared by every
// batch, with channel stride zero when the command asks for it.
lview pes_source_view(const SG_PARAM *p) {
    if (p->A_short_str != 0) return cstride0_view(1, p->B_c, 1, p->A_w, p->A_addr, p->A_prec);
    return aligned_view(1, p->B_c, 1, p->A_w, p->A_addr, p->A_prec);
}

// One row of the batch-broadcast gather with every index checked: R[k] =
// A[B[k]], an invalid index (under the limit) writing the fill value or
// leaving R[k] as it is.
template <typename T, typename BT>
void gather_row(const T *arow, const BT *brow, T *rrow, uint32_t count, bool limit, bool fill,
                T fv) {
    if (!limit) {
        for (uint32_t k = 0; k < count; k++) rrow[k] = arow[index_at(brow, k)];
        return;
    }
    const uint32_t inv = invalid_index<BT>();
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t wa = index_at(brow, k);
        if (wa != inv)
            rrow[k] = arow[wa];
        else if (fill)
            rrow[k] = fv;
    }
}

// The batch-broadcast gather (codes 5 and 13) straight between the lanes,
// (n, c) row by row, when that writes exactly the bytes of the array road:
// A, B and R contiguous rows inside their lanes, R apart from A and B and its
// rows apart. Every index is checked before anything is written. False, with
// nothing touched, for any other command.
template <typename T, typename BT>
bool pes_gather_direct(int node, const SG_PARAM *p) {
    if (qk::bdc_data_dump_enabled()) return false;
    const uint32_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w;
    const uint32_t Aw = (uint32_t)p->A_w;
    if ((uint64_t)Rn * Rc * Rw * Aw == 0 || p->B_w != p->R_w) return false;
    const lview pa = pes_source_view(p);
    qk::direct_view a, b, r;
    if (!qk::direct_view_of(pa.n, pa.c, pa.h, pa.w, pa.addr, pa.mode, pa.stride, pa.prec, &a) ||
        !qk::direct_view_of(Rn, Rc, 1, Rw, p->B_addr, STRIDE_MODE_ALIGNED, nullptr, p->B_prec,
                            &b) ||
        !qk::direct_view_of(Rn, Rc, 1, Rw, p->R_addr, STRIDE_MODE_ALIGNED, nullptr, p->R_prec,
                            &r) ||
        a.width != (int)sizeof(T) || r.width != (int)sizeof(T) || b.width != (int)sizeof(BT) ||
        !qk::direct_blocks_apart(r) || !qk::direct_apart(a, r) || !qk::direct_apart(b, r))
        return false;
    local_mem *mem = get_local_mem(node);
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    // Every index is looked at before the first write (an index of 8 bits
    // cannot pass a row of 256 or more); one past the row leaves the command
    // to the array road, which stops on it.
    const uint32_t inv = invalid_index<BT>();
    if (!(sizeof(BT) == 1 && Aw > 0xff)) {
        for (uint32_t n = 0; n < Rn; n++)
            for (uint32_t c = 0; c < Rc; c++) {
                const BT *brow = (const BT *)qk::direct_block(mem, b, n, c);
                uint32_t top = 0;
                for (uint32_t k = 0; k < Rw; k++) {
                    const uint32_t wa = index_at(brow, k);
                    if (!(limit && wa == inv)) top = wa > top ? wa : top;
                }
                if (top >= Aw) return false;
            }
    }
    const T fv = (T)p->fill_value;
    // The rows of one channel lie at the same offsets of their lane as those
    // of the next, 256 KiB away, so the caches keep few of them: the next
    // channel's rows are asked for while this one's are gathered.
    auto prefetch = [&](uint32_t n, uint32_t c) {
        const uint8_t *pa = qk::direct_block(mem, a, 0, c), *pb = qk::direct_block(mem, b, n, c);
        const uint8_t *pr = qk::direct_block(mem, r, n, c);
        for (uint64_t at = 0; at < (uint64_t)Aw * sizeof(T); at += 64) __builtin_prefetch(pa + at);
        for (uint64_t at = 0; at < (uint64_t)Rw * sizeof(BT); at += 64) __builtin_prefetch(pb + at);
        for (uint64_t at = 0; at < (uint64_t)Rw * sizeof(T); at += 64)
            __builtin_prefetch(pr + at, 1);
    };
    for (uint32_t n = 0; n < Rn; n++)
        for (uint32_t c = 0; c < Rc; c++) {
            if (c + 1 < Rc) prefetch(n, c + 1);
            const uint32_t lane = (r.start_lane + c) & (NPU_NUM - 1);
            if (!((p->lane_mask >> lane) & 1)) continue;
            gather_row((const T *)qk::direct_block(mem, a, 0, c),
                       (const BT *)qk::direct_block(mem, b, n, c),
                       (T *)qk::direct_block(mem, r, n, c), Rw, limit, fill, fv);
        }
    return true;
}

// Codes 5, 6, 13 and 14.
void atomic_pes_sg_d1hzd(int node, const SG_PARAM *p) {
    const char *fn = "atomic_pes_sg_d1hzd";
    SG_MODEL_CHECK(fn, p->A_prec == p->R_prec, "param->A_prec == param->R_prec");
    SG_MODEL_CHECK(fn, p->A_h == 1 && p->R_h == 1, "param->A_h == 1 && param->R_h == 1");
    SG_MODEL_CHECK(fn, p->B_c == p->R_c, "param->B_c == param->R_c");
    const bool gather = p->op == PE_S_gather_d1coor || p->op == PE_S_gather_hzd;
    if (gather) {
        bool done = false;
        with_types(p->R_prec, p->B_prec, [&]<typename T, typename BT>() {
            done = pes_gather_direct<T, BT>(node, p);
        });
        if (done) return;
    }
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = pes_source_view(p);
    const lview vb = aligned_view(p->R_n, p->R_c, 1, p->B_w, p->B_addr, p->B_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, 1, p->R_w, p->R_addr, p->R_prec);
    void *A = read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    if (p->op == PE_S_gather_d1coor || p->op == PE_S_gather_hzd) {
        SG_MODEL_CHECK(fn, p->B_w == p->R_w, "param->B_w == param->R_w");
        gather_d1_core(p, A, B, R);
    } else {
        SG_MODEL_CHECK(fn, p->B_w == p->A_w, "param->B_w == param->A_w");
        scatter_d1_core(p, A, B, R);
    }
    write_view(node, vr, R, p->lane_mask);
}

// Code 7: the four copies of A, 32 KB apart, must agree; the gather reads
// copy 0 and produces one batch.
template <typename T, typename BT>
void pem_rows(const SG_PARAM *p, const T *A, const BT *B, T *R) {
    const uint64_t Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w, Aw = (uint32_t)p->A_w,
                   Bw = (uint32_t)p->B_w;
    const bool limit = p->limit_enable != 0, fill = p->if_fill_const != 0;
    const T fv = (T)p->fill_value;
    const uint32_t inv = invalid_index<BT>();
    for (uint64_t c = 0; c < Rc; c++) {
        const T *arow = A + c * Aw;
        const BT *brow = B + c * Bw;
        T *rrow = R + c * Rw;
        for (uint64_t k = 0; k < Rw; k++) {
            const uint32_t wa = index_at(brow, k);
            if (limit && wa == inv) {
                if (fill) rrow[k] = fv;
                continue;
            }
            QK_ASSERT_AT(wa < Aw, "atomic_pem_gather_d1", __LINE__, "wa < param->A_w", "none.");
            rrow[k] = arow[wa];
        }
    }
}

void atomic_pem_gather_d1(int node, const SG_PARAM *p) {
    const char *fn = "atomic_pem_gather_d1";
    SG_MODEL_CHECK(fn, p->A_prec == p->R_prec, "param->A_prec == param->R_prec");
    SG_MODEL_CHECK(fn, p->B_w == p->R_w, "param->B_w == param->R_w");
    SG_MODEL_CHECK(fn, p->A_h == 1 && p->R_h == 1, "param->A_h == 1 && param->R_h == 1");
    const int es = view_bytesize(p->A_prec);
    const uint64_t aw = (uint32_t)p->A_w;
    const uint64_t aw_up = align_up_u64(aw, (uint64_t)get_eu_num(p->A_prec));
    lview va = aligned_view(4, p->R_c, 1, p->A_w, p->A_addr, p->A_prec);
    va.mode = STRIDE_MODE_EXPLICIT;
    va.stride[0] = 0x8000 / es;
    va.stride[1] = p->A_short_str == 4 ? 0 : saturate(aw_up);
    va.stride[2] = saturate(p->A_short_str == 5 ? aw_up : aw);
    va.stride[3] = 1;
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview vb = aligned_view(1, p->R_c, 1, p->B_w, p->B_addr, p->B_prec);
    const lview vr = aligned_view(1, p->R_c, 1, p->R_w, p->R_addr, p->R_prec);
    uint8_t *A = (uint8_t *)read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    const uint64_t copy_bytes = (uint64_t)(uint32_t)p->R_c * aw * es;
    for (int copy = 1; copy < 4; copy++)
        SG_MODEL_CHECK(fn, memcmp(A + copy * copy_bytes, A, copy_bytes) == 0,
                       "((u8*)cur_A)[j] == ((u8*)A_ptr)[j]");
    with_types(p->R_prec, p->B_prec, [&]<typename T, typename BT>() {
        pem_rows(p, (const T *)A, (const BT *)B, (T *)R);
    });
    write_view(node, vr, R, p->lane_mask);
}

// Codes 8 and 15: the A elements of channel c whose mask element is non-zero,
// packed from position 0 of the row; the count of each row as INT16. A row
// that would select more than R_w elements is refused before anything is
// written.
template <typename T, typename MT>
void mask_sel_rows(const SG_PARAM *p, const T *A, const MT *B, T *R, uint16_t *cnt) {
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w,
                   Aw = (uint32_t)p->A_w, Bw = (uint32_t)p->B_w;
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *arow = A + c * Aw;
            const MT *brow = B + (n * Rc + c) * Bw;
            T *rrow = R + (n * Rc + c) * Rw;
            uint64_t count = 0;
            for (uint64_t k = 0; k < Aw; k++) {
                if (brow[k] == 0) continue;
                QK_ASSERT_AT(count < Rw, "atomic_pes_mask_sel", __LINE__, "cnt < param->R_w",
                             "row n %llu, c %llu selects more than %llu elements",
                             (unsigned long long)n, (unsigned long long)c,
                             (unsigned long long)Rw);
                rrow[count++] = arow[k];
            }
            cnt[n * Rc + c] = (uint16_t)count;
        }
    }
}

// The per-(n, c) counts of mask select and non-zero: INT16, compact.
lview count_view(const SG_PARAM *p, uint32_t mask_num_addr) {
    return compact_view(p->R_n, p->R_c, 1, 1, mask_num_addr, INT16);
}

void atomic_pes_mask_sel(int node, const SG_PARAM *p, const uint32_t *cmd) {
    const char *fn = "atomic_pes_mask_sel";
    SG_MODEL_CHECK(fn, p->A_h == 1 && p->A_w == p->B_w, "param->A_h == 1 && param->A_w == param->B_w");
    SG_MODEL_CHECK(fn, p->B_c == p->R_c, "param->B_c == param->R_c");
    SG_MODEL_CHECK(fn, p->R_h == 1, "param->R_h == 1");
    SG_MODEL_CHECK(fn, p->A_prec == p->R_prec, "param->A_prec == param->R_prec");
    const uint32_t mask_num_addr = (uint32_t)get_reg_id_val(cmd, SG_MASK_NUM_ADDR);
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = pes_source_view(p);
    const lview vb = aligned_view(p->R_n, p->R_c, 1, p->B_w, p->B_addr, p->B_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, 1, p->R_w, p->R_addr, p->R_prec);
    const lview vcnt = count_view(p, mask_num_addr);
    void *A = read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    uint16_t *cnt = (uint16_t *)arrays.get(SLOT_CNT, vcnt.elems(), 2);
    const int mprec = (int)p->B_prec;
    SG_MODEL_CHECK(fn, mprec == INT8 || mprec == INT16 || mprec == INT32 || vb.elems() == 0, "0");
    auto run = [&]<typename T>() {
        if (mprec == INT8)
            mask_sel_rows(p, (const T *)A, (const uint8_t *)B, (T *)R, cnt);
        else if (mprec == INT16)
            mask_sel_rows(p, (const T *)A, (const uint16_t *)B, (T *)R, cnt);
        else
            mask_sel_rows(p, (const T *)A, (const uint32_t *)B, (T *)R, cnt);
    };
    switch (view_bytesize(p->R_prec)) {
    case 1: run.operator()<uint8_t>(); break;
    case 2: run.operator()<uint16_t>(); break;
    default: run.operator()<uint32_t>(); break;
    }
    write_view(node, vr, R, p->lane_mask);
    write_view(node, vcnt, cnt, p->lane_mask);
}

// Codes 9 and 16: the w positions of the non-zero elements, as INT16 or
// INT32, and the count of each row as INT16.
template <typename AT, typename RT>
void nonzero_rows(const SG_PARAM *p, const AT *A, RT *R, uint16_t *cnt) {
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w,
                   Aw = (uint32_t)p->A_w;
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const AT *arow = A + (n * Rc + c) * Aw;
            RT *rrow = R + (n * Rc + c) * Rw;
            uint64_t count = 0;
            for (uint64_t i = 0; i < Aw; i++)
                if (arow[i] != 0) rrow[count++] = (RT)i;
            cnt[n * Rc + c] = (uint16_t)count;
        }
    }
}

void atomic_pes_nonzero(int node, const SG_PARAM *p, const uint32_t *cmd) {
    const char *fn = "atomic_pes_nonzero";
    SG_MODEL_CHECK(fn, p->A_h == 1, "param->A_h == 1");
    SG_MODEL_CHECK(fn, p->A_w == p->R_w, "param->A_w == param->R_w");
    const uint32_t mask_num_addr = (uint32_t)get_reg_id_val(cmd, SG_MASK_NUM_ADDR);
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = aligned_view(p->R_n, p->R_c, 1, p->A_w, p->A_addr, p->A_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, 1, p->R_w, p->R_addr, p->R_prec);
    const lview vcnt = count_view(p, mask_num_addr);
    void *A = read_view(arrays, SLOT_A, node, va);
    void *R = read_view(arrays, SLOT_R, node, vr);
    uint16_t *cnt = (uint16_t *)arrays.get(SLOT_CNT, vcnt.elems(), 2);
    const int aprec = (int)p->A_prec, rprec = (int)p->R_prec;
    SG_MODEL_CHECK(fn, aprec == INT8 || aprec == INT16 || aprec == INT32 || va.elems() == 0, "0");
    // The result precision is refused at the first position stored.
    if (rprec != INT16 && rprec != INT32) {
        const uint64_t es = (uint64_t)view_bytesize(aprec);
        bool any = false;
        for (uint64_t i = 0; i < va.elems() && !any; i++)
            for (uint64_t b = 0; b < es; b++) any |= ((const uint8_t *)A)[i * es + b] != 0;
        SG_MODEL_CHECK(fn, !any, "0");
    }
    auto run = [&]<typename AT>() {
        if (rprec == INT32)
            nonzero_rows(p, (const AT *)A, (uint32_t *)R, cnt);
        else
            nonzero_rows(p, (const AT *)A, (uint16_t *)R, cnt);
    };
    if (rprec == INT16 || rprec == INT32) {
        if (aprec == INT8)
            run.operator()<uint8_t>();
        else if (aprec == INT16)
            run.operator()<uint16_t>();
        else
            run.operator()<uint32_t>();
    } else {
        for (uint64_t i = 0; i < vcnt.elems(); i++) cnt[i] = 0;
    }
    write_view(node, vr, R, p->lane_mask);
    write_view(node, vcnt, cnt, p->lane_mask);
}

// Code 10: R (INT16, in place) counts how often each index occurs.
template <typename BT>
void ppd1_rows(const SG_PARAM *p, const BT *B, uint16_t *R) {
    const uint64_t Rn = (uint32_t)p->R_n, Rc = (uint32_t)p->R_c, Rw = (uint32_t)p->R_w,
                   Bw = (uint32_t)p->B_w;
    const bool limit = p->limit_enable != 0;
    const uint32_t inv = invalid_index<BT>();
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const BT *brow = B + (n * Rc + c) * Bw;
            uint16_t *rrow = R + (n * Rc + c) * Rw;
            for (uint64_t k = 0; k < Bw; k++) {
                const uint32_t wr = index_at(brow, k);
                if (limit && wr == inv) continue;
                QK_ASSERT_AT(wr < Rw, "atomic_pes_scatter_ppd1", __LINE__, "wr < param->R_w",
                             "none.");
                rrow[wr] = (uint16_t)(rrow[wr] + 1);
            }
        }
    }
}

void atomic_pes_scatter_ppd1(int node, const SG_PARAM *p) {
    const char *fn = "atomic_pes_scatter_ppd1";
    SG_MODEL_CHECK(fn, p->A_h == 1 && p->R_prec == INT16,
                   "param->A_h == 1 && param->R_prec == INT16");
    SG_MODEL_CHECK(fn, p->A_addr == p->R_addr, "param->A_addr == param->R_addr");
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview vb = aligned_view(p->R_n, p->R_c, 1, p->B_w, p->B_addr, p->B_prec);
    const lview vr = aligned_view(p->R_n, p->R_c, 1, p->R_w, p->R_addr, INT16);
    void *B = read_view(arrays, SLOT_B, node, vb);
    uint16_t *R = (uint16_t *)read_view(arrays, SLOT_R, node, vr);
    switch (view_bytesize(p->B_prec)) {
    case 1: ppd1_rows(p, (const uint8_t *)B, R); break;
    case 2: ppd1_rows(p, (const uint16_t *)B, R); break;
    default: ppd1_rows(p, (const uint32_t *)B, R); break;
    }
    write_view(node, vr, R, p->lane_mask);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

void read_sg_reg(const uint32_t *cmd, SG_PARAM *p) {
    memset(p, 0, sizeof(*p));
    p->R_n = (int32_t)get_reg_id_val(cmd, SG_R_N);
    p->R_c = (int32_t)get_reg_id_val(cmd, SG_R_C);
    p->R_h = (int32_t)get_reg_id_val(cmd, SG_R_H);
    p->R_w = (int32_t)get_reg_id_val(cmd, SG_R_W);
    p->A_h = (int32_t)get_reg_id_val(cmd, SG_A_H);
    p->A_w = (int32_t)get_reg_id_val(cmd, SG_A_W);
    p->B_c = (int32_t)get_reg_id_val(cmd, SG_B_C);
    p->B_w = (int32_t)get_reg_id_val(cmd, SG_B_W);
    p->if_fill_const = (uint32_t)get_reg_id_val(cmd, SG_FILL_CONST);
    p->limit_enable = (uint32_t)get_reg_id_val(cmd, SG_LIMIT_EN);
    p->fill_value = (uint32_t)get_reg_id_val(cmd, SG_FILL_VALUE);
    p->A_short_str = (uint32_t)get_reg_id_val(cmd, SG_A_SHORT_STR);
    p->R_prec = (uint32_t)get_reg_id_val(cmd, SG_R_PREC);
    p->A_prec = (uint32_t)get_reg_id_val(cmd, SG_A_PREC);
    p->B_prec = (uint32_t)get_reg_id_val(cmd, SG_B_PREC);
    p->op = (uint32_t)get_reg_id_val(cmd, BD_EU_TYPE);
    p->A_addr = (uint32_t)get_reg_id_val(cmd, SG_A_ADDR);
    p->B_addr = (uint32_t)get_reg_id_val(cmd, SG_B_ADDR);
    p->R_addr = (uint32_t)get_reg_id_val(cmd, SG_R_ADDR);
    p->lane_mask = get_lane_mask(cmd);
}

void gather_d1_core(const SG_PARAM *param, const void *A, const void *B, void *R) {
    with_types((int)param->R_prec, (int)param->B_prec, [&]<typename T, typename BT>() {
        gather_d1_rows(param, (const T *)A, (const BT *)B, (T *)R);
    });
}

void scatter_d1_core(const SG_PARAM *param, const void *A, const void *B, void *R) {
    with_types((int)param->R_prec, (int)param->B_prec, [&]<typename T, typename BT>() {
        scatter_d1_rows(param, (const T *)A, (const BT *)B, (T *)R);
    });
}

void atomic_sg(int node_idx, const uint32_t *cmd) {
    SG_PARAM param;
    read_sg_reg(cmd, &param);
    switch (param.op) {
    case PL_gather_d1coor:
    case PL_scatter_d1coor: atomic_pl_sgd1(node_idx, &param); return;
    case PL_gather_d2coor:
    case PL_scatter_d2coor: atomic_pl_sgd2(node_idx, &param); return;
    case PE_S_gather_d1coor:
    case PE_S_scatter_d1coor:
    case PE_S_gather_hzd:
    case PE_S_scatter_hzd: atomic_pes_sg_d1hzd(node_idx, &param); return;
    case PL_gather_rec: atomic_pl_gather_rec(node_idx, &param, cmd); return;
    case PE_M_gather_d1coor: atomic_pem_gather_d1(node_idx, &param); return;
    case PE_S_mask_select:
    case PE_S_mask_selhzd: atomic_pes_mask_sel(node_idx, &param, cmd); return;
    case PE_S_nonzero:
    case PE_S_nonzero_hzd: atomic_pes_nonzero(node_idx, &param, cmd); return;
    case PE_S_scatter_pp_d1coor: atomic_pes_scatter_ppd1(node_idx, &param); return;
    default: QK_ASSERT_AT(false, "atomic_sg", __LINE__, "0", "none.");
    }
}
