// The line forms of the scatter-gather family (bd_func 6, codes 17 to 19):
// gather and scatter of whole h lines by an index tensor, and mask select by
// lines with a count per (n, c). A has one batch shared by every batch of R;
// lines are copied whole. As for the per-element forms, R is read first and
// written back under the lane mask.
#include <string.h>

#include "atomic_models.h"
#include "atomic_sg.h"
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

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_sgl";

namespace {

using qk::model::command_arrays;
using qk::model::view_bytesize;

// One slot per operand, so the host arrays of a command can be held side by side. SLOT_CNT is used
// by the mask select alone.
enum { SLOT_A, SLOT_B, SLOT_R, SLOT_CNT };

constexpr int32_t kStrideMax = 0x7fffffff;

// Clamps instead of casting straight down: 0x80000000 becomes 0x7fffffff, where a plain cast would
// give a negative stride.
int32_t saturate(uint64_t v) { return v > (uint64_t)kStrideMax ? kStrideMax : (int32_t)v; }

using qk::align_up_u64;

// Rows of lanes that c channels take when the first one sits in the lane of addr, rounded up. With
// 64 lanes, a start in lane 62 and c = 3, (62 + 3 + 63) / 64 gives 2, since the third channel
// wraps to lane 0 of the next row. Masking with NPU_NUM - 1 needs a power of two.
uint64_t lane_groups(uint32_t addr, uint32_t c) {
    return ((uint64_t)((addr >> NPU_SHIFT) & (NPU_NUM - 1)) + c + NPU_NUM - 1) / NPU_NUM;
}

// The fields of one line command.
struct sgl_cmd {
    uint32_t R_n, R_c, R_h, R_w, A_h;
    uint32_t fill, limit, fill_value, A_short_str, R_prec, B_prec, op;
    uint32_t R_addr, A_addr, B_addr, mask_num_addr;
    uint64_t lane_mask;
};

// Fields are taken for all three codes alike, though not each code uses them all: limit and fill
// matter to the line copies, mask_num_addr to the mask select.
sgl_cmd read_sgl(const uint32_t *cmd) {
    sgl_cmd f;
    f.R_n = (uint32_t)get_reg_id_val(cmd, SG_R_N);
    f.R_c = (uint32_t)get_reg_id_val(cmd, SG_R_C);
    f.R_h = (uint32_t)get_reg_id_val(cmd, SG_R_H);
    f.R_w = (uint32_t)get_reg_id_val(cmd, SG_R_W);
    f.A_h = (uint32_t)get_reg_id_val(cmd, SG_A_H);
    f.fill = (uint32_t)get_reg_id_val(cmd, SG_FILL_CONST);
    f.limit = (uint32_t)get_reg_id_val(cmd, SG_LIMIT_EN);
    f.fill_value = (uint32_t)get_reg_id_val(cmd, SG_FILL_VALUE);
    f.A_short_str = (uint32_t)get_reg_id_val(cmd, SG_A_SHORT_STR);
    f.R_prec = (uint32_t)get_reg_id_val(cmd, SG_R_PREC);
    f.B_prec = (uint32_t)get_reg_id_val(cmd, SG_B_PREC);
    f.op = (uint32_t)get_reg_id_val(cmd, BD_EU_TYPE);
    f.R_addr = (uint32_t)get_reg_id_val(cmd, SG_R_ADDR);
    f.A_addr = (uint32_t)get_reg_id_val(cmd, SG_A_ADDR);
    f.B_addr = (uint32_t)get_reg_id_val(cmd, SG_B_ADDR);
    f.mask_num_addr = (uint32_t)get_reg_id_val(cmd, SG_MASK_NUM_ADDR);
    f.lane_mask = get_lane_mask(cmd);
    return f;
}

// A local-memory view and its host array.
struct lview {
    uint32_t n, c, h, w, addr;
    int mode;
    int32_t stride[4];
    int prec;
    // A product of two 32-bit extents fits 64 bits, so only the last multiplication can overflow.
    // The all-ones result then makes the array request huge instead of a small wrapped size that
    // later copies would overrun.
    uint64_t elems() const {
        unsigned long long e = 0;
        if (__builtin_mul_overflow((unsigned long long)n * c, (unsigned long long)h * w, &e))
            return ~0ull;
        return e;
    }
};

// A (1, R_c, A_h, R_w): rows rounded up; channels A_h rows apart in the
// normal layout (3), channel stride zero otherwise.
lview source_view(const sgl_cmd &f) {
    const uint64_t hs = align_up_u64(f.R_w, (uint64_t)get_eu_num((int)f.R_prec));
    lview v{1, f.R_c, f.A_h, f.R_w, f.A_addr, STRIDE_MODE_EXPLICIT, {0, 0, saturate(hs), 1},
            (int)f.R_prec};
    if (f.A_short_str == 3) {
        const uint64_t cs = hs * f.A_h;
        v.stride[1] = saturate(cs);
        // A channel stride already over the limit skips the multiplication, which could wrap 64
        // bits and come out as a small, plausible stride.
        v.stride[0] = saturate(cs > (uint64_t)kStrideMax ? cs : cs * lane_groups(f.A_addr, f.R_c));
    }
    return v;
}

// Strides count elements. If get_eu_num gives 16, w = 20 and h = 4 make a line stride of 32 and a
// channel stride of 128; three channels starting in lane 62 of 64 span two lane rows, so the batch
// stride is 256.
lview row_aligned_view(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int prec) {
    const uint64_t hs = align_up_u64(w, (uint64_t)get_eu_num(prec));
    const uint64_t cs = hs * h;
    return lview{n, c, h, w, addr, STRIDE_MODE_EXPLICIT,
                 {saturate(cs > (uint64_t)kStrideMax ? cs : cs * lane_groups(addr, c)),
                  saturate(cs), saturate(hs), 1},
                 prec};
}

// The view's own refusals (address on the element width, every block in its
// lane) come before its host array is taken: a refused view of a vast
// extent is then not allocated first.
void *read_view(command_arrays &arrays, int slot, int node, const lview &v) {
    tensor_info info;
    tensor_info_generate(v.n, v.c, v.h, v.w, v.addr, v.mode, v.stride, v.prec, &info);
    qk::check_gather_view(&info);
    void *data = arrays.get(slot, v.elems(), view_bytesize(v.prec));
    // The host array is dense, w elements per line with no stride gaps. The row loops below
    // compute their offsets on that basis.
    get_local_mem_tensor_data(data, node, v.n, v.c, v.h, v.w, v.addr, v.mode, v.stride, v.prec,
                              false);
    return data;
}

void write_view(int node, const lview &v, const void *data, uint64_t lane_mask) {
    set_local_mem_tensor_data(data, node, v.n, v.c, v.h, v.w, v.addr, v.mode, v.stride, v.prec,
                              lane_mask, true, false);
}

// Index of line h of row (n, c): unsigned 8-bit for B_prec 0, else the low
// 16 bits of the element.
template <typename BT>
inline uint32_t line_index(const BT *b, uint64_t i) {
    if constexpr (sizeof(BT) == 1)
        return b[i];
    else
        return (uint32_t)b[i] & 0xffffu;
}

template <typename T>
void fill_line(T *line, uint64_t w, T v) {
    for (uint64_t i = 0; i < w; i++) line[i] = v;
}

// Codes 17 and 18 at element type T and index type BT.
template <typename T, typename BT>
void line_rows(const sgl_cmd &f, const T *A, const BT *B, T *R) {
    const uint64_t Rn = f.R_n, Rc = f.R_c, Rh = f.R_h, Rw = f.R_w, Ah = f.A_h;
    const size_t line_bytes = (size_t)Rw * sizeof(T);
    // The reserved index is all ones in the width line_index returns, hence 0xffff for 32-bit
    // indices too.
    const uint32_t inv = sizeof(BT) == 1 ? 0xffu : 0xffffu;
    const bool limit = f.limit != 0, fill = f.fill != 0;
    // Only the low bits that fit T are kept: 0x1234 fills 8-bit lines with 0x34.
    const T fv = (T)f.fill_value;
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            // The offset has no n term because the batches of R share the single batch of A.
            const T *aplane = A + c * Ah * Rw;
            if (f.op == PE_S_gather_line) {
                const BT *brow = B + (n * Rc + c) * Rh;
                T *rplane = R + (n * Rc + c) * Rh * Rw;
                for (uint64_t h = 0; h < Rh; h++) {
                    const uint32_t ha = line_index(brow, h);
                    // This test must precede the range check, which would reject 0xff for any A_h
                    // up to 255. Without fill, the line keeps what was read from R.
                    if (limit && ha == inv) {
                        if (fill) fill_line(rplane + h * Rw, Rw, fv);
                        continue;
                    }
                    QK_ASSERT_AT(ha < Ah, "atomic_scatter_gather_line", __LINE__, "ha < A_h",
                                 "none.");
                    // A zero width can leave no array behind the pointers, and memcpy requires
                    // valid ones even for zero bytes.
                    if (line_bytes) memcpy(rplane + h * Rw, aplane + (uint64_t)ha * Rw, line_bytes);
                }
            } else {
                // Scatter walks the lines of A, so B holds A_h indices per row here, against R_h
                // for gather. If two indices name the same line of R, the higher h wins; lines no
                // index names keep their old content. Fill plays no part.
                const BT *brow = B + (n * Rc + c) * Ah;
                T *rplane = R + (n * Rc + c) * Rh * Rw;
                for (uint64_t h = 0; h < Ah; h++) {
                    const uint32_t hr = line_index(brow, h);
                    if (limit && hr == inv) continue;
                    QK_ASSERT_AT(hr < Rh, "atomic_scatter_gather_line", __LINE__, "hr < R_h",
                                 "none.");
                    if (line_bytes) memcpy(rplane + (uint64_t)hr * Rw, aplane + h * Rw, line_bytes);
                }
            }
        }
    }
}

// Lines are moved as raw bits, so the element width alone picks T, and signed or float formats
// share the unsigned type. The empty value handed to on_b only carries that type.
template <typename Body>
void with_line_types(int r_prec, int b_prec, Body &&body) {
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

void atomic_scatter_gather_line(int node, const uint32_t *cmd) {
    const char *fn = "atomic_scatter_gather_line";
    const sgl_cmd f = read_sgl(cmd);
    // Must match the row length line_rows uses to step through B.
    const uint32_t b_lines = f.op == PE_S_gather_line ? f.R_h : f.A_h;
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = source_view(f);
    const lview vb{f.R_n, f.R_c, b_lines, 1, f.B_addr, STRIDE_MODE_ALIGNED, {0, 0, 0, 0},
                   (int)f.B_prec};
    const lview vr = row_aligned_view(f.R_n, f.R_c, f.R_h, f.R_w, f.R_addr, (int)f.R_prec);
    void *A = read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    with_line_types((int)f.R_prec, (int)f.B_prec, [&]<typename T, typename BT>() {
        line_rows(f, (const T *)A, (const BT *)B, (T *)R);
    });
    // The copies worked on host arrays, so local memory changes only here, and overlap between A
    // and R cannot disturb the reads.
    write_view(node, vr, R, f.lane_mask);
}

// Code 19: the lines of A whose mask element is non-zero, packed from line 0
// of R; R has A_h lines, so a row never selects more lines than R holds.
template <typename T, typename MT>
void mask_line_rows(const sgl_cmd &f, const T *A, const MT *B, T *R, uint16_t *cnt) {
    const uint64_t Rn = f.R_n, Rc = f.R_c, Rw = f.R_w, Ah = f.A_h;
    const size_t line_bytes = (size_t)Rw * sizeof(T);
    for (uint64_t n = 0; n < Rn; n++) {
        for (uint64_t c = 0; c < Rc; c++) {
            const T *aplane = A + c * Ah * Rw;
            const MT *brow = B + (n * Rc + c) * Ah;
            // Rows of R are A_h lines apart, not R_h; the view built in atomic_mask_seline has to
            // use the same height.
            T *rplane = R + (n * Rc + c) * Ah * Rw;
            uint64_t count = 0;
            for (uint64_t h = 0; h < Ah; h++) {
                if (brow[h] == 0) continue;
                if (line_bytes) memcpy(rplane + count * Rw, aplane + h * Rw, line_bytes);
                count++;
            }
            cnt[n * Rc + c] = (uint16_t)count;
        }
    }
}

void atomic_mask_seline(int node, const uint32_t *cmd) {
    const char *fn = "atomic_mask_seline";
    const sgl_cmd f = read_sgl(cmd);
    command_arrays arrays(QK_SRC_PATH, fn);
    const lview va = source_view(f);
    const lview vb{f.R_n, f.R_c, f.A_h, 1, f.B_addr, STRIDE_MODE_ALIGNED, {0, 0, 0, 0},
                   (int)f.B_prec};
    const lview vr = row_aligned_view(f.R_n, f.R_c, f.A_h, f.R_w, f.R_addr, (int)f.R_prec);
    const lview vcnt{f.R_n, f.R_c, 1, 1, f.mask_num_addr, STRIDE_MODE_COMPACT, {0, 0, 0, 0},
                     INT16};
    void *A = read_view(arrays, SLOT_A, node, va);
    void *B = read_view(arrays, SLOT_B, node, vb);
    void *R = read_view(arrays, SLOT_R, node, vr);
    // Counts are not read from local memory first, since mask_line_rows sets the entry of every
    // (n, c), to 0 when nothing is selected.
    uint16_t *cnt = (uint16_t *)arrays.get(SLOT_CNT, vcnt.elems(), 2);
    const int mprec = (int)f.B_prec;
    // An empty mask passes with any precision: run then takes the 32-bit branch, but no mask
    // element is ever read.
    QK_ASSERT_AT(mprec == INT8 || mprec == INT16 || mprec == INT32 || vb.elems() == 0, fn,
                 __LINE__, "0", "none.");
    auto run = [&]<typename T>() {
        if (mprec == INT8)
            mask_line_rows(f, (const T *)A, (const uint8_t *)B, (T *)R, cnt);
        else if (mprec == INT16)
            mask_line_rows(f, (const T *)A, (const uint16_t *)B, (T *)R, cnt);
        else
            mask_line_rows(f, (const T *)A, (const uint32_t *)B, (T *)R, cnt);
    };
    switch (view_bytesize((int)f.R_prec)) {
    case 1: run.operator()<uint8_t>(); break;
    case 2: run.operator()<uint16_t>(); break;
    default: run.operator()<uint32_t>(); break;
    }
    write_view(node, vr, R, f.lane_mask);
    write_view(node, vcnt, cnt, f.lane_mask);
}

}  // namespace

// Entry point of the three line forms. The two indexed copies share one routine, and any other
// code must be the mask select or the assertion refuses it.
void atomic_sgl(int node_idx, const uint32_t *cmd) {
    const uint32_t op = (uint32_t)get_reg_id_val(cmd, BD_EU_TYPE);
    if (op == PE_S_gather_line || op == PE_S_scatter_line) {
        atomic_scatter_gather_line(node_idx, cmd);
        return;
    }
    QK_ASSERT_AT(op == PE_S_mask_seline, "atomic_sgl", __LINE__, "0", "none.");
    atomic_mask_seline(node_idx, cmd);
}
