#ifndef GLOBAL_LAYER_UTIL_H
#define GLOBAL_LAYER_UTIL_H

// Helpers shared by the global layers and their entry adaptors: checks that
// hold whatever the assertion switch says, reading a tensor spec, the 64-bit
// extent products, the five-entry shape fold and the balanced cut of an
// extent into sections. Every helper takes the printed path, function and
// line of its caller, so a refusal names the layer that made it.

#include <stdint.h>

#include "common_def.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_node.h"
#include "tpu_utils.h"

namespace qk::gl {

// Largest extent product a DMA or tensor-engine shape takes.
constexpr int64_t kMaxExtent = 2147483647;

using ::qk::check_always;

// Product of shape[from .. to - 1] in 64 bits (1 for an empty range). A
// product past the int64 range (up to eight extents of a request record)
// holds at INT64_MAX, or INT64_MIN when negative, so that the callers'
// range checks still see it; an extent of 0 gives 0 whatever the others.
inline int64_t extent_product(const int *shape, int from, int to) {
    int64_t p = 1;
    bool negative = false, zero = false, past = false;
    for (int i = from; i < to; i++) {
        const int64_t v = shape[i];
        zero = zero || v == 0;
        negative = negative != (v < 0);
        past = past || __builtin_mul_overflow(p, v < 0 ? -v : v, &p);
    }
    if (zero) return 0;
    if (past) return negative ? INT64_MIN : INT64_MAX;
    return negative ? -p : p;
}

using ::qk::align_up;

using ::qk::add_sat;
using ::qk::mul_sat;

// The element size of dtype in bytes. The 4-bit types have none (their
// size lookup refuses them under the switch and gives 0 without it): a
// layer that plans in bytes refuses them with this text, whatever the switch.
inline int checked_type_size(data_type_t dtype, const char *path, const char *func, int line) {
    const int size = tpu_data_type_size(dtype);
    check_always(size > 0, path, func, line, "tpu_data_type_size(dtype) > 0");
    return size;
}

// The smallest count s in [lo, hi] for which fits(s) holds, found by
// halving, or hi + 1 when none does; fits must hold for every count above
// one for which it holds (a slice only shrinks as the count grows).
template <class Fits>
int64_t smallest_fitting(int64_t lo, int64_t hi, Fits fits) {
    int64_t top = hi + 1;
    while (lo < top) {
        const int64_t mid = lo + (top - lo) / 2;
        if (fits(mid))
            top = mid;
        else
            lo = mid + 1;
    }
    return top;
}

// An extent product that feeds a DMA shape: at most 2^31 - 1, in the gated
// form with the switch on and the same text unconditionally without it
// ("outer_num_ <= (2147483647)" and the like).
inline int checked_extent(int64_t v, const char *path, const char *func, int line,
                          const char *expr) {
    check_always(v <= kMaxExtent, path, func, line, expr);
    return (int)v;
}

// A tensor of count elements of esize bytes must fit in the node's global
// memory: no operand of a request can be larger, and every extent, stride
// and offset of a tensor that fits is a 64-bit quantity well inside range.
// Refused whatever the switch (the gated form with it on, the unconditional
// form without it) before any command is issued; count is a saturated
// extent product (INT64_MAX past the range, negative when an extent is);
// an esize of 0 (the 4-bit types' size lookup) counts two elements a byte.
inline void check_fits_global(int64_t count, int64_t esize, const char *path, const char *func,
                              int line, const char *expr) {
    const uint64_t total = qk::global_mem_size();
    // No memory to lie in (commands recorded without a node): nothing to check.
    if (total == 0) return;
    const int64_t bytes = esize > 0 ? mul_sat(count, esize) : count / 2 + count % 2;
    const bool fits = count >= 0 && esize >= 0 && (uint64_t)bytes <= total;
    check_always(fits, path, func, line, expr);
}

// An operand of count elements of esize bytes at addr that a layer reads
// (or writes, is_dst) whole, checked before its first command with the DMA
// model's range check: an operand that runs past the end of its memory is
// refused at once with the message its first move past the end would print
// (after the commands before it had run), whatever the switch. Counts below
// 1 and sizes below 1 are left to the layer's own checks. The address is
// taken as the commands carry it (its low 40 bits), where the engine looks.
inline void check_operand(global_addr_t addr, int64_t count, int64_t esize, bool is_dst) {
    if (count <= 0 || esize <= 0) return;
    gdma_check_operand(gdma_command_addr(addr), (uint64_t)mul_sat(count, esize), is_dst);
}

// The same for a matrix of rows rows of row_stride elements of dtype that a
// layer moves whole with matrix moves (the matrix move's message).
inline void check_matrix_operand(global_addr_t addr, int64_t rows, int64_t row_stride,
                                 data_type_t dtype) {
    const int64_t esize = tpu_data_type_bits(dtype) / 8;
    if (rows <= 0 || row_stride <= 0 || esize <= 0) return;
    gdma_check_matrix_operand(gdma_command_addr(addr),
                              (uint64_t)mul_sat(mul_sat(rows, row_stride), esize));
}

// Whole operands that may lie in no memory at all (the kernels' records,
// whose addresses are any 64-bit value): the move's own checks of its
// start first (alignment and the memory it lies in, with the move's
// messages), then its range as above. A check of the range alone passes an
// operand in no memory, which, with the commands only recorded, nothing
// else would refuse.
inline void check_whole_matrix(global_addr_t addr, int64_t rows, int64_t row_stride,
                               data_type_t dtype, bool is_dst) {
    const int64_t esize = tpu_data_type_bits(dtype) / 8;
    if (rows <= 0 || row_stride <= 0 || esize <= 0) return;
    gdma_check_move(gdma_command_addr(addr), (uint64_t)esize, (uint32_t)esize, is_dst);
    check_matrix_operand(addr, rows, row_stride, dtype);
}

// The same for rows of a matrix row_stride elements apart of which the
// moves take the first cols: the range ends with the last row's cols (a
// stride wider than the columns reaches no further).
inline void check_whole_rows(global_addr_t addr, int64_t rows, int64_t row_stride, int64_t cols,
                             data_type_t dtype, bool is_dst) {
    const int64_t esize = tpu_data_type_bits(dtype) / 8;
    if (rows <= 0 || row_stride <= 0 || cols <= 0 || esize <= 0) return;
    gdma_check_move(gdma_command_addr(addr), (uint64_t)esize, (uint32_t)esize, is_dst);
    const int64_t count = add_sat(mul_sat(rows - 1, row_stride), cols);
    gdma_check_matrix_operand(gdma_command_addr(addr), (uint64_t)mul_sat(count, esize));
}

inline void check_whole(global_addr_t addr, int64_t count, int64_t esize, bool is_dst) {
    if (count <= 0 || esize <= 0) return;
    gdma_check_move(gdma_command_addr(addr), (uint64_t)mul_sat(count, esize), (uint32_t)esize,
                    is_dst);
}

// A layer's dense input and output, count elements of size bytes each,
// checked whole once its first step is issued (the step's own checks
// first): a tensor past global memory ends there, not after every step
// before the end.
struct whole_io {
    global_addr_t input;
    int64_t in_count;
    int64_t in_size;
    global_addr_t output;
    int64_t out_count;
    int64_t out_size;
    void check() const {
        check_whole(input, in_count, in_size, false);
        check_whole(output, out_count, out_size, true);
    }
};

// The same for count elements of dtype; the 4-bit types are left to the
// layer (their size lookup is a refusal of its own).
inline void check_operand_of(global_addr_t addr, int64_t count, data_type_t dtype, bool is_dst) {
    check_operand(addr, count, tpu_data_type_bits(dtype) / 8, is_dst);
}

// Constant operands of the tensor-engine operations.
inline scalar_t scalar_f32(float v) {
    scalar_t s;
    s.f32 = v;
    return s;
}

inline scalar_t scalar_s32(int32_t v) {
    scalar_t s;
    s.s32 = v;
    return s;
}

// What an adaptor reads of one tensor spec.
struct tensor_view {
    global_addr_t addr;
    data_type_t dtype;
    int dims;
    int shape[8];
};

// Address, converted type, dimension count and the 8 extents of a spec. The
// spec holds 8 extents, so a dimension count above 8 (or below 0) is refused
// whatever the switch, in the unconditional form.
inline tensor_view read_tensor_spec(const tensor_spec_t *spec, const char *path,
                                    const char *func, int line) {
    tensor_view v;
    v.addr = spec->addr;
    v.dtype = tpu_type_convert((qk_data_type_t)spec->dtype);
    v.dims = spec->dims;
    if ((uint32_t)v.dims > 8u) ::qk::fatal_assert(path, func, line, "dims <= 8", "none.");
    for (int i = 0; i < 8; i++) v.shape[i] = spec->shape[i];
    return v;
}

// The five-entry fold (s0, s1, 1, s2, product of the rest) through
// tpu_local_shape_5d_to_4d: (s0, s1, s2, rest). Entries past dims count 1;
// the product of the rest is checked with the caller's text.
inline void fold_shape_5(const int *shape, int dims, dim4 *out, const char *path,
                         const char *func, int line, const char *expr) {
    const int s0 = dims > 0 ? shape[0] : 1;
    const int s1 = dims > 1 ? shape[1] : 1;
    const int s2 = dims > 2 ? shape[2] : 1;
    const int rest = checked_extent(dims > 3 ? extent_product(shape, 3, dims) : 1, path, func,
                                    line, expr);
    const int shape5[5] = {s0, s1, 1, s2, rest};
    tpu_local_shape_5d_to_4d(shape5, out);
}

// Balanced cut: section i of an extent L cut into k sections starts at
// i * (L / k) + min(i, L mod k) and has L / k elements, plus one when
// i < L mod k.
struct section {
    int64_t start;
    int64_t len;
};

inline section balanced_cut(int64_t L, int64_t k, int64_t i) {
    const int64_t q = L / k, r = L % k;
    return {i * q + (i < r ? i : r), q + (i < r ? 1 : 0)};
}

}  // namespace qk::gl

#endif
