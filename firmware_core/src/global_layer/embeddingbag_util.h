#ifndef EMBEDDINGBAG_UTIL_H
#define EMBEDDINGBAG_UTIL_H

// The part of the float and 8-bit embedding bags they share: the mode check,
// the processor-side reads of the bag offsets and per-bag values (checked
// before anything is issued), the line gather of the selected rows, and the
// bag loop that loads a bag's rows one per channel, transposes them so each
// lane holds one column, reduces along the bag and stores the slice.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common_def.h"
#include "global_layer_util.h"
#include "qk_fatal.h"
#include "roi_value_util.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

namespace qk::ebag {

constexpr int kBank = 0x4000;
// Banks the input and transposed blocks of one slice may take together; the
// last two banks hold the ping-pong results.
constexpr int kBlockBanks = 14;
// A slice's result, (1, v, 1, 1) aligned, takes ceil(v / 64) rows of 64
// bytes per lane and must fit its one-bank buffer.
constexpr int kMaxSliceWidth = 64 * (kBank / 64);

inline int64_t round_bank(int64_t bytes) { return (bytes + kBank - 1) / kBank * kBank; }

// Bytes per lane of the input block (n rows of u columns, one row per
// channel) and of the transposed block (u channels of n elements).
inline int64_t input_block_bytes(int64_t n, int64_t u, int es) {
    const int64_t eu = 64 / es;
    return round_bank((n + 63) / 64 * ((u + eu - 1) / eu * eu) * es);
}
inline int64_t trans_block_bytes(int64_t n, int64_t u, int es) {
    const int64_t eu = 64 / es;
    return round_bank((u + 63) / 64 * ((n + eu - 1) / eu * eu) * es);
}

// The widest column slice of a bag of n rows whose two blocks fit 14 banks,
// or 0 when not even one column fits. The block sizes grow with the width, so
// the search over 1 .. D halves the range each step.
inline int slice_width(int64_t n, int D, int es) {
    auto fits = [&](int64_t u) {
        return input_block_bytes(n, u, es) + trans_block_bytes(n, u, es) <=
               (int64_t)kBlockBanks * kBank;
    };
    int lo = 0, hi = std::min(D, kMaxSliceWidth);
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Modes 0 sum, 1 mean, 2 maximum. Any other prints its line and fails the
// gated "0"; with the switch off the caller issues nothing.
inline bool check_mode(int mode, const char *path, const char *func, int line) {
    if (mode >= 0 && mode <= 2) return true;
    printf("[ERR] Unknown embedding bag mode, please use sum, mean, max. \n");
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(path, line, func, "0");
    return false;
}

// count 32-bit values of global memory from addr, the whole run checked
// against the memory first, whatever the switch.
template <typename T>
std::vector<T> read_words(global_addr_t addr, int count, const char *path, const char *func,
                          int line, const char *what) {
    static_assert(sizeof(T) == 4);
    const uint64_t bytes = 4ull * (uint64_t)(count > 0 ? count : 0);
    if (!::qk::roi::inside_global(addr, bytes))
        ::qk::fatal_assert(path, func, line, "addr + 4 * NB <= global memory end",
                           "%s at 0x%llx, %d values", what, (unsigned long long)addr, count);
    std::vector<T> v(bytes / 4);
    if (bytes > 0) memcpy(v.data(), tpu_global_mem_addr(addr), bytes);
    return v;
}

// The NB bag starts, each with 0 <= start[b] <= start[b + 1] <= I (I closes
// the last bag); a violation is refused whatever the switch.
inline std::vector<int32_t> read_offsets(global_addr_t offset, int NB, int I, const char *path,
                                         const char *func, int line) {
    std::vector<int32_t> starts = read_words<int32_t>(offset, NB, path, func, line, "offsets");
    for (int b = 0; b < NB; b++) {
        const int32_t s = starts[(size_t)b];
        const int32_t e = b + 1 < NB ? starts[(size_t)b + 1] : I;
        if (0 <= s && s <= e && e <= I) continue;
        ::qk::fatal_assert(path, func, line,
                           "0 <= offsets[b] && offsets[b] <= offsets[b + 1] && offsets[b + 1] <= I",
                           "bag %d: offsets[b] = %d, end = %d, I = %d", b, s, e, I);
    }
    return starts;
}

// One line gather of the I selected rows (R lines of D elements, indices
// outside 0 .. R - 1 filled with zero) into dst, then the wait for it.
inline void gather_rows(global_addr_t dst, global_addr_t table, global_addr_t index, int R,
                        int D, int I, data_type_t dtype) {
    // A table of no rows takes every index as out of range.
    if (I > 0) tpu_hau_line_gather(dst, table, index, 0, R, D, I, 0, R > 0 ? R - 1 : -1, dtype, 1);
    tpu_hau_poll();
}

// Local buffers of one slice plan.
struct bag_layout {
    local_addr_t input, trans, result[2];
};

struct bag_args {
    global_addr_t scratch, output;
    int D, I, NB;
    data_type_t dtype;  // of the rows and of the output
    const char *path, *func;
    int split_line;     // line of the "icslice > 0" check
};

// Bag by bag: an empty bag is written by empty_row(b); otherwise the bag is
// cut into column slices, and for each slice the rows are loaded, the section
// opened, the block transposed, reduce(result, trans, shape, bag, n) called,
// and the previous slice's result stored while the current one computes.
template <typename Reduce, typename EmptyRow>
void reduce_bags(const bag_args &a, const std::vector<int32_t> &starts, Reduce reduce,
                 EmptyRow empty_row) {
    // The slices are planned in bytes: a 4-bit type has no byte size.
    const int es = ::qk::gl::checked_type_size(a.dtype, a.path, a.func, a.split_line);
    const int64_t D = a.D;
    // Once the first step is issued (with its own refusals), the gathered
    // rows and the output are checked whole: one past the end of its memory
    // is then refused before the other steps, recorded too (there nothing
    // else refuses it, and vast rows record steps without end).
    bool first = true;
    auto first_step_issued = [&] {
        if (!first) return;
        first = false;
        ::qk::gl::check_whole(a.scratch, ::qk::gl::mul_sat(a.I, D), es, false);
        ::qk::gl::check_whole(a.output, ::qk::gl::mul_sat(a.NB, D), es, true);
    };
    for (int b = 0; b < a.NB; b++) {
        const int64_t s = starts[(size_t)b];
        const int64_t e = b + 1 < a.NB ? starts[(size_t)b + 1] : a.I;
        const int64_t n = e - s;
        if (n == 0) {
            empty_row(b);
            first_step_issued();
            continue;
        }
        const int U = slice_width(n, a.D, es);
        ::qk::gl::check_always(U > 0, a.path, "split_single_bag", a.split_line, "icslice > 0");
        const int64_t k = std::min<int64_t>((D - 1) / U + 1, 65535);
        const int64_t V = (D - 1) / k + 1;
        bag_layout L;
        L.input = 0;
        L.trans = (local_addr_t)input_block_bytes(n, V, es);
        L.result[0] = L.trans + (local_addr_t)trans_block_bytes(n, V, es);
        L.result[1] = L.result[0] + kBank;
        auto store = [&](int64_t j) {
            const int64_t d0 = j * V, v = std::min(V, D - d0);
            const dim4 shape = {1, (int)v, 1, 1}, dst_stride = {1, 1, 1, 1};
            tpu_gdma_cpy_L2S(a.output + (uint64_t)(b * D + d0) * es, L.result[j % 2], &shape,
                             &dst_stride, nullptr, a.dtype);
        };
        for (int64_t j = 0; j < k; j++) {
            const int64_t d0 = j * V, v = std::min(V, D - d0);
            if (j > 0) tpu_parallel_end();
            const dim4 rows = {1, (int)n, 1, (int)v};
            const dim4 src_stride = {0, (int)D, 0, 1};
            tpu_gdma_cpy_S2L(L.input, a.scratch + (uint64_t)(s * D + d0) * es, &rows, nullptr,
                             &src_stride, a.dtype);
            tpu_parallel_start();
            const dim4 cols = {1, (int)v, 1, (int)n};
            if (v < n)
                tpu_bdc_cw_trans(L.trans, L.input, &cols, a.dtype);
            else
                tpu_bdc_wc_trans(L.trans, L.input, &cols, a.dtype);
            reduce(L.result[j % 2], L.trans, cols, b, n);
            if (j > 0) store(j - 1);
            first_step_issued();
        }
        tpu_parallel_end();
        store(k - 1);
    }
}

// The window of a whole bag: (1, n), no padding, stride and dilation 1.
struct bag_window {
    dim2 kernel, stride, dilation;
    padding_t pad;
    explicit bag_window(int64_t n)
        : kernel{1, (int)n}, stride{1, 1}, dilation{1, 1}, pad{0, 0, 0, 0} {}
};

// Row b of the output filled with one element value by DMA.
inline void fill_row(global_addr_t output, int b, int D, scalar_t value, data_type_t dtype) {
    const int es = tpu_data_type_size(dtype);
    const dim4 shape = {1, 1, 1, D};
    tpu_gdma_set_C_system(output + (uint64_t)b * (uint64_t)D * es, value, &shape, nullptr,
                          dtype);
}

}  // namespace qk::ebag

#endif
