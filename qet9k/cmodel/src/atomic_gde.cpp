// The GDE engine's model (line gather). The index list, every source row a
// valid index copies and the destination rows are checked against the node's
// memories before the first copy; a region outside them ends the process in
// the unconditional form, naming the field and the address. When the rows are
// written the model raises the done flag and counts the command finished.
#include "atomic_gde.h"

#include <string.h>

#include <algorithm>

#include "atomic_aux_common.h"
#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "model_host_arrays.h"
#include "qk_move_run.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_gde";

namespace {

// Host pointer of [addr, addr + bytes) inside one of the node's memories; a
// size that does not fit 64 bits or a region outside them is refused.
uint8_t *region(int node, const char *field, uint64_t addr, unsigned __int128 bytes) {
    uint8_t *p = nullptr;
    if (bytes <= (unsigned __int128)UINT64_MAX)
        p = qk::device_range_ptr(node, addr, (uint64_t)bytes);
    QK_ASSERT_AT(p != nullptr, "atomic_gde", __LINE__, "region inside the node's memories",
                 "%s 0x%llx, 0x%llx bytes: outside the node's memories", field,
                 (unsigned long long)addr,
                 (unsigned long long)(bytes > (unsigned __int128)UINT64_MAX ? UINT64_MAX
                                                                            : (uint64_t)bytes));
    return p;
}

// Whether any of the n indices lies in [lo, lo + span], and the highest
// row (index - lo) of those in *top. Built twice, plain and for AVX2, and
// chosen at run time: a resolver picked by the loader would run before a
// sanitizer's runtime is up.
[[gnu::always_inline]] inline bool highest_row_in(const uint32_t *index, uint64_t n, uint32_t lo,
                                                  uint32_t span, uint32_t *top) {
    uint32_t hits = 0, best = 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint32_t row = index[i] - lo;
        const uint32_t in = row <= span;
        hits |= in;
        best = std::max(best, in ? row : 0u);
    }
    *top = best;
    return hits != 0;
}

__attribute__((target("avx2"))) bool highest_row_avx2(const uint32_t *index, uint64_t n,
                                                      uint32_t lo, uint32_t span, uint32_t *top) {
    return highest_row_in(index, n, lo, span, top);
}

bool highest_row(const uint32_t *index, uint64_t n, uint32_t lo, uint32_t span, uint32_t *top) {
    return qk::model::cpu_has_avx2() ? highest_row_avx2(index, n, lo, span, top)
                : highest_row_in(index, n, lo, span, top);
}

template <typename T>
void fill_row(uint8_t *row, uint64_t w, T v) {
    T *r = (T *)(void *)row;
    for (uint64_t i = 0; i < w; i++) memcpy(r + i, &v, sizeof(T));
}

// Rows of one element (the warps gather single pixels): each row read into
// a register and written, as a one-element move does.
template <typename T>
void gde_gather_elements(const uint8_t *src, const uint32_t *index, uint8_t *dst,
                         const GDE_PARAM &p) {
    const T cv = (T)p.const_value;
    const uint32_t lo = p.start_index, hi = p.end_index;
    if (p.is_fill_const && lo <= hi) {
        // Every row is written: the one unsigned compare v - lo <= hi - lo
        // picks the source element or the constant without a branch.
        const uint32_t span = hi - lo;
        const T *s = (const T *)(const void *)src;
        T *d = (T *)(void *)dst;
        for (uint64_t i = 0; i < p.index_num; i++) {
            const uint32_t row = index[i] - lo;
            d[i] = row <= span ? s[row] : cv;
        }
        return;
    }
    for (uint64_t i = 0; i < p.index_num; i++) {
        const uint32_t v0 = index[i];
        T v;
        if (v0 >= lo && v0 <= hi) {
            memcpy(&v, src + (uint64_t)(v0 - lo) * sizeof(T), sizeof(T));
        } else if (p.is_fill_const) {
            v = cv;
        } else {
            continue;
        }
        memcpy(dst + i * sizeof(T), &v, sizeof(T));
    }
}

// Copies or fills the destination rows; all regions are already checked.
template <typename T>
void gde_gather_data(const uint8_t *src, const uint32_t *index, uint8_t *dst, const GDE_PARAM &p) {
    if (p.src_w == 1) {
        gde_gather_elements<T>(src, index, dst, p);
        return;
    }
    const uint64_t row_bytes = (uint64_t)p.src_w * sizeof(T);
    const T cv = (T)p.const_value;
    for (uint64_t i = 0; i < p.index_num; i++) {
        const uint32_t v = index[i];
        uint8_t *row = dst + i * row_bytes;
        if (v >= p.start_index && v <= p.end_index) {
            qk::move_run(row, src + (uint64_t)(v - p.start_index) * row_bytes, row_bytes);
        } else if (p.is_fill_const) {
            fill_row<T>(row, p.src_w, cv);
        }
    }
}

template <typename T>
void run_gde(int node, const GDE_PARAM &p) {
    if (p.index_num == 0) return;
    const uint64_t row_bytes = (uint64_t)p.src_w * sizeof(T);
    const uint8_t *index_mem =
        region(node, "index_addr", p.index_addr, (unsigned __int128)p.index_num * 4);
    uint8_t *dst = region(node, "dst_data_addr", p.dst_data_addr,
                          (unsigned __int128)p.index_num * row_bytes);
    // Rows written over the list must not change what was checked: a list
    // that the destination overlaps is copied first (into the engine
    // thread's command arrays, reused from command to command); any other is
    // read in place (the list starts on a 64-byte address).
    const uintptr_t list = (uintptr_t)index_mem, out = (uintptr_t)dst;
    const bool overlap = list < out + p.index_num * row_bytes && out < list + p.index_num * 4;
    qk::model::command_arrays arrays(QK_SRC_PATH, "atomic_gde");
    const uint32_t *index = (const uint32_t *)(const void *)index_mem;
    if (overlap) {
        uint32_t *copy = (uint32_t *)arrays.get(0, p.index_num, 4);
        memcpy(copy, index_mem, (size_t)p.index_num * 4);
        index = copy;
    }
    // The source rows that valid indices name: rows 0 to the highest one, one
    // contiguous region. When the whole window (rows 0 to end - start) lies
    // in the node's memories, so do they, and the list need not be scanned
    // (a gather's window is its source, as a rule); else the highest row
    // is found (one unsigned compare per index, row = v - start in range
    // when row <= end - start, out-of-range rows counting as 0: a loop
    // without branches) and its region checked.
    if (p.start_index > p.end_index) {  // no index is valid
        gde_gather_data<T>(nullptr, index, dst, p);
        return;
    }
    const uint32_t lo = p.start_index, span = p.end_index - p.start_index;
    const unsigned __int128 window = ((unsigned __int128)span + 1) * row_bytes;
    const uint8_t *src = window <= (unsigned __int128)UINT64_MAX
                             ? qk::device_range_ptr(node, p.src_data_addr, (uint64_t)window)
                             : nullptr;
    if (src == nullptr) {
        uint32_t top = 0;
        if (highest_row(index, p.index_num, lo, span, &top))
            src = region(node, "src_data_addr", p.src_data_addr,
                         ((unsigned __int128)top + 1) * row_bytes);
    }
    gde_gather_data<T>(src, index, dst, p);
}

}  // namespace

void read_gde_reg(const uint32_t *cmd, GDE_PARAM *p) {
    memset(p, 0, sizeof(*p));
    auto addr = [&](uint32_t low26, uint32_t high32) {
        return get_reg_id_val(cmd, high32) << 32 | get_reg_id_val(cmd, low26) << 6;
    };
    p->src_data_addr = addr(GDE_SRC_ADDR_L26, GDE_SRC_ADDR_H32);
    p->index_addr = addr(GDE_IDX_ADDR_L26, GDE_IDX_ADDR_H32);
    p->dst_data_addr = addr(GDE_DST_ADDR_L26, GDE_DST_ADDR_H32);
    p->src_h = (uint32_t)get_reg_id_val(cmd, GDE_SRC_H);
    p->src_w = (uint32_t)get_reg_id_val(cmd, GDE_SRC_W);
    p->data_type = (uint32_t)get_reg_id_val(cmd, GDE_DTYPE);
    p->index_num = (uint32_t)get_reg_id_val(cmd, GDE_INDEX_NUM);
    p->start_index = (uint32_t)get_reg_id_val(cmd, GDE_START_IDX);
    p->end_index = (uint32_t)get_reg_id_val(cmd, GDE_END_IDX);
    p->is_fill_const = (uint32_t)get_reg_id_val(cmd, GDE_FILL_CONST);
    p->const_value = (uint32_t)get_reg_id_val(cmd, GDE_CONST_VALUE);
}

void atomic_gde(int node_idx, const uint32_t *cmd) {
    GDE_PARAM param;
    read_gde_reg(cmd, &param);
    if (param.data_type == 0)
        run_gde<uint8_t>(node_idx, param);
    else if (param.data_type == 1)
        run_gde<uint16_t>(node_idx, param);
    else
        run_gde<uint32_t>(node_idx, param);
    qk::aux_done_flag_store(&g_gde_engine_done, 1);
    qk::aux_mark_finished(node_idx, ENGINE_GDE);
}
