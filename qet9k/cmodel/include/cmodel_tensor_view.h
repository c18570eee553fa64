#ifndef CMODEL_TENSOR_VIEW_H
#define CMODEL_TENSOR_VIEW_H

// Local-memory tensor views: every tensor-engine model reads its operands
// through a gather into a flat host array and writes its result back through
// a scatter. Channel c of a view lives in lane (start lane + c) & 63; every 64
// channels move one channel stride further into each lane.
//
// Flat order: n, c, h, w (w fastest); with the channel-major flag c, n, h, w.
// A matrix view drops the columns past its last width in the last lane slice.
//
// Every element a gather or scatter touches is checked against its lane
// (0 .. 0x3ffff) whatever the view's fields, so no view reads or writes
// outside local memory.

#include <stdint.h>

#include <string>

#include "base_def.h"
#include "cmodel_memory.h"
#include "qk_export.h"

// Stride modes of a view.
#define STRIDE_MODE_ALIGNED 0  // c stride h x w rounded up to a 64-byte row
#define STRIDE_MODE_COMPACT 1  // c stride h x w
#define STRIDE_MODE_CHANNEL 2  // one element per channel
#define STRIDE_MODE_EXPLICIT 3 // the four strides of a stride record

// Result of matrix_tensor_info_generate: full lane slices and the columns of
// the partial last one (0 when cols is a multiple of w).
typedef struct matrix_slices {
    int full_slices;
    int last_w;
} matrix_slices;

QK_EXTERN_C_BEGIN

// Builds a view of n x c x h x w elements at a unified local address. stride
// is the record of four i32 strides n, c, h, w (elements), read in mode 3 only.
QK_EXPORT void tensor_info_generate(uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                                    uint32_t address, int stride_mode, const int32_t *stride,
                                    int prec, tensor_info *info);

// A rows x cols matrix cut into lane slices of w columns: the aligned view
// (rows, ceil(cols / w), 1, w) with the matrix flag and last width cols % w.
QK_EXPORT matrix_slices matrix_tensor_info_generate(uint32_t rows, uint32_t cols, uint32_t w,
                                                    uint32_t address, int prec,
                                                    tensor_info *info);

// Gathers the view into data (element width by PREC: 1 byte for INT8, 2 for
// FP16, INT16 and BFP16, 4 for every other code). While the running BD command
// is the one chosen for the data dump, the gathered data also goes to a file.
QK_EXPORT void gather_data_from_lmem(const local_mem *mem, const tensor_info *info, void *data,
                                     bool channel_major);

// Scatters data into the view. With use_mask set, lanes whose bit in
// lane_mask is clear keep their contents and their elements are stepped over.
QK_EXPORT void scatter_data_to_lmem(local_mem *mem, const tensor_info *info, const void *data,
                                    uint64_t lane_mask, bool use_mask, bool channel_major);

// Builds the view and scatters into the node's local memory.
QK_EXPORT void set_local_mem_tensor_data(const void *data, int node_idx, uint32_t n, uint32_t c,
                                         uint32_t h, uint32_t w, uint32_t address,
                                         int stride_mode, const int32_t *stride, int prec,
                                         uint64_t lane_mask, bool use_mask, bool channel_major);

// Builds the view and gathers from the node's local memory.
QK_EXPORT void get_local_mem_tensor_data(void *data, int node_idx, uint32_t n, uint32_t c,
                                         uint32_t h, uint32_t w, uint32_t address,
                                         int stride_mode, const int32_t *stride, int prec,
                                         bool channel_major);

// Compare element type of a PREC and sign flag.
QK_EXPORT CM_DTYPE get_dtype(int prec, int is_signed);

QK_EXTERN_C_END

namespace qk {

// The element copy loops, instantiated for uint8_t, uint16_t and uint32_t.
template <typename T>
void gather_data(T *data, const local_mem *mem, const tensor_info *info, bool channel_major);
template <typename T>
void scatter_data(const T *data, local_mem *mem, const tensor_info *info, uint64_t lane_mask,
                  bool use_mask, bool channel_major);

// The checks gather_data_from_lmem makes of a view before it copies
// anything (the address on the element width of PREC, every element inside
// its lane), refused with the gather's own messages. For models that take a
// host array of the view's size first: a view that runs out of its lane is
// refused before a vast array is taken.
void check_gather_view(const tensor_info *info);

// Byte range [lo, end) inside a lane that holds every element of a view, in
// every lane the view touches.
struct lane_extent {
    int64_t lo, end;
};

// The lane extent of a view of elem_bytes-byte elements, from its corners;
// false for an empty view, an address off the element width, or a view that
// may reach outside its lane (the gathers and scatters then check it block
// by block).
bool view_lane_extent(const tensor_info *info, int elem_bytes, lane_extent *extent);

// Byte offset inside its lane of the first element of block (n index ni, lane
// group group) of a view that view_lane_extent accepted.
inline int64_t view_block_offset(const tensor_info *info, int elem_bytes, uint64_t group,
                                 uint32_t ni) {
    return (int64_t)(info->address & ((1u << NPU_SHIFT) - 1)) +
           (int64_t)elem_bytes * ((int64_t)group * info->c_stride + (int64_t)ni * info->n_stride);
}

// A view that a model may read or write straight in the lanes, block by
// block, in place of a gather or scatter.
struct direct_view {
    tensor_info info;
    int width = 0;       // element bytes
    lane_extent extent;  // bytes of every lane it touches
    uint32_t start_lane = 0;
};

// Builds the view of a stride mode (0, 1 or 3); true when each (n, c) block is
// one contiguous run of h x w elements and every element lies inside its
// lane. False (the model keeps its gathers and scatters) for any other view.
bool direct_view_of(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int mode,
                    const int32_t *stride, int prec, direct_view *v);

// Like direct_view_of, but a view whose blocks are single rows (h = 1) may
// also step along w by its w stride (1 or more elements, info.w_stride), as
// for models that walk each row with that step.
bool direct_row_view_of(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t addr, int mode,
                        const int32_t *stride, int prec, direct_view *v);

// True when no two blocks of the view share a byte, so that its blocks may
// be written in any order.
inline bool direct_blocks_apart(const direct_view &v) {
    const tensor_info &i = v.info;
    // Elements from a block's first to its last (h x w for a contiguous one).
    const int64_t span = (int64_t)(i.h - 1) * i.h_stride + (int64_t)(i.w - 1) * i.w_stride + 1;
    const int64_t groups = ((int64_t)v.start_lane + i.c - 1) / NPU_NUM + 1;
    if (groups > 1 && i.c_stride < span) return false;
    const int64_t n_step = groups > 1 ? groups * (int64_t)i.c_stride : span;
    return i.n == 1 || (int64_t)i.n_stride >= n_step;
}

// True when the two views step alike: one element width, the same strides.
inline bool direct_same_steps(const direct_view &a, const direct_view &b) {
    return a.width == b.width && a.info.n_stride == b.info.n_stride &&
           a.info.c_stride == b.info.c_stride && a.info.h_stride == b.info.h_stride &&
           a.info.w_stride == b.info.w_stride;
}

// True when the two views are the same elements at the same places.
inline bool direct_same_view(const direct_view &a, const direct_view &b) {
    return a.info.address == b.info.address && direct_same_steps(a, b);
}

// True when two views of one element width that step along w by one step of
// 2 or more share no element: every stride of both is a multiple of the step
// and their first elements lie on different residues of it, so each element
// of one falls between elements of the other.
bool direct_interleaved(const direct_view &a, const direct_view &b);

// direct_interleaved for the views with their first elements at a_addr and
// b_addr in place of their own addresses.
bool direct_interleaved_at(const direct_view &a, uint32_t a_addr, const direct_view &b,
                           uint32_t b_addr);

// True when two lane extents do not meet.
inline bool extents_apart(const lane_extent &a, const lane_extent &b) {
    return a.end <= b.lo || b.end <= a.lo;
}

// True when the two views' lane extents do not meet.
inline bool direct_apart(const direct_view &a, const direct_view &b) {
    return extents_apart(a.extent, b.extent);
}

// Address of block (ni, ci) of the view in the lanes of mem.
inline uint8_t *direct_block(local_mem *mem, const direct_view &v, uint32_t ni, uint32_t ci) {
    const uint64_t lane_total = (uint64_t)v.start_lane + ci;
    const uint32_t lane = (uint32_t)(lane_total & (NPU_NUM - 1));
    return mem->mem_arr[lane] + view_block_offset(&v.info, v.width, lane_total / NPU_NUM, ni);
}

// Elements a gather of the view produces (a partial last matrix slice counted
// at its last width).
uint64_t view_element_count(const tensor_info *info);

// Name of dump file k of a gathered view:
// "input" k "-" n "x" c "x" h "x" w "x" PREC name ".dat".
std::string bdc_dump_file_name(int k, const tensor_info *info);

// Writes the gathered data of a view to dump file k in the working directory
// (the gathered elements at the PREC's element size); a file that cannot be
// opened is skipped.
void write_bdc_dump(int k, const tensor_info *info, const void *data);

}  // namespace qk

#endif
