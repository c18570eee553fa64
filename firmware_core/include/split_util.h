#ifndef SPLIT_UTIL_H
#define SPLIT_UTIL_H

// Tiling helpers of the global layers: split iterators that cut a tensor of
// global memory into slices that fit local memory, a ring of stage flags for
// hand-written pipelines, and the sizing, stride, load/save and buffer-sharing
// questions that come before a split.
//
// Calling pattern of every split: initialise, then call the update in a loop
// and process the slice it describes while it returns 1; the first update
// yields the first slice. The length and block splits print "[DBG] " lines on
// standard output at every step.
//
// 4-bit types (DT_INT4, DT_UINT4) are stored two elements to a byte; their w
// extent is rounded up to an even number wherever strides are computed.
// Everything here runs on the firmware thread.

#include <stdint.h>

#include "common_def.h"
#include "loop_3stage.h"
#include "qk_export.h"

// Flat split of an element count into blocks of w, c * w or c * h * w
// elements (or a tail shorter than w), each laid out as (n, c, h, w).
typedef struct length_split_t {
    uint64_t processed;  // elements before the current slice
    uint64_t slice;      // elements in the current slice
    int32_t n;
    int32_t c;
    int32_t h;
    int32_t w;
    uint64_t total;
    uint64_t chw_block;  // limit c * limit h * limit w
    uint64_t w_block;    // limit w
    uint64_t cw_block;   // limit c * limit w
    const dim4 *limits;
} length_split_t;
static_assert(sizeof(length_split_t) == 72);
static_assert(offsetof(length_split_t, n) == 16);
static_assert(offsetof(length_split_t, total) == 32);
static_assert(offsetof(length_split_t, chw_block) == 40);
static_assert(offsetof(length_split_t, limits) == 64);

// 4-d split of a shape, w innermost, then h, then n, c outermost.
typedef struct block_split_t {
    dim4 slice;        // extents of the current slice
    dim4 processed;    // offsets of the current slice
    dim4 shape;
    dim4 slice_limit;
} block_split_t;
static_assert(sizeof(block_split_t) == 64);

// Split of L (M x K) times R (K x N) into blocks, K innermost, then N, then M.
typedef struct mm_split_t {
    uint64_t M;
    uint64_t K;
    uint64_t N;
    uint64_t L_maxM;
    uint64_t maxK;
    uint64_t R_maxN;
    uint64_t M_index;
    uint64_t K_index;
    uint64_t N_index;
    uint64_t M_slice;
    uint64_t K_slice;
    uint64_t N_slice;
    int32_t L_changed;  // the L block (M index, K index) differs from the previous one
    int32_t R_changed;  // the R block (K index, N index) differs from the previous one
} mm_split_t;
static_assert(sizeof(mm_split_t) == 104);
static_assert(offsetof(mm_split_t, L_changed) == 96);

// Ring of stage flags: stage step k works on the input fed k updates earlier.
typedef struct pipeline_info_t {
    uint8_t flags[8];     // one busy flag per ring slot
    int32_t feeding;      // inputs are still being fed
    int32_t cur_slot;     // slot of the newest update (-1 before the first)
    int32_t busy_num;     // busy slots
    int32_t pipe_num_;    // ring size, 1 to 8
} pipeline_info_t;
static_assert(sizeof(pipeline_info_t) == 24);
static_assert(offsetof(pipeline_info_t, feeding) == 8);
static_assert(offsetof(pipeline_info_t, pipe_num_) == 20);

// Sections into which N and H are cut.
typedef struct nh_secs_t {
    int32_t nsecs;
    int32_t hsecs;
} nh_secs_t;
static_assert(sizeof(nh_secs_t) == 8);

QK_EXTERN_C_BEGIN

// ---- split iterators ---------------------------------------------------------------
// limits null: the default limits (n 4096, c 64, h 128, w 16). The split keeps
// the pointer: the limits must outlive it.
void init_length_split(length_split_t *split, uint64_t total, const dim4 *limits);
// Limits from split_info_hint_by_localmem into the thread's module-wide
// limits, which every hinted length split of the thread shares.
void init_length_split_with_hint(length_split_t *split, uint64_t total, int budget,
                                 data_type_t dtype);
void split_info_hint_by_localmem(dim4 *limits, int budget, data_type_t dtype);
int update_length_split(length_split_t *split);

void init_block_split(block_split_t *split, const dim4 *shape, const dim4 *limits);
// Limits such that one slice fits budget bytes per lane.
void init_block_split_with_hint(block_split_t *split, int budget, const dim4 *shape,
                                data_type_t dtype, bool align);
int update_block_split(block_split_t *split);

void init_mm_split(mm_split_t *split, uint64_t M, uint64_t K, uint64_t N, uint64_t L_maxM,
                   uint64_t maxK, uint64_t R_maxN);
void init_mm_split_with_hint(mm_split_t *split, uint64_t M, uint64_t K, uint64_t N,
                             data_type_t L_dtype, int L_budget, data_type_t R_dtype,
                             int R_budget);
int update_mm_split(mm_split_t *split);

// ---- stage ring ----------------------------------------------------------------------
void pipeline_info_init(pipeline_info_t *info, int pipe_num);
// True while any slot is busy.
bool pipeline_info_update(pipeline_info_t *info, bool more_input);
// The busy flag of the slot that stage step works on; the slot into *slot
// when slot is not null.
bool pipeline_should_work(const pipeline_info_t *info, int step, int *slot);

// ---- sizing, strides, load and save ----------------------------------------------------
// Sections of N and H so that tensor_num FP32 tensors of (input_n, c_per_npu
// channels per lane, input_h, input_w), aligned, fit budget bytes per lane.
nh_secs_t same_tensor_split_nh(int tensor_num, int budget, int input_n, int c_per_npu,
                               int input_h, int input_w);
// Bytes per lane.
int get_tensor_local_mem_size(const dim4 *shape, data_type_t dtype, bool align);
// Byte offset of the element at index (the element sum in 32 bits).
int64_t calculate_offset(const dim4 *index, const dim4 *stride, data_type_t dtype);
dim4 get_local_stride(const dim4 *shape, data_type_t dtype, bool align);
dim4 get_global_stride(const dim4 *shape, data_type_t dtype);
// DMA load and store of a tensor whose local layout is get_local_stride's;
// 4-bit tensors move as packed bytes. global_stride must not be null.
void load_tensor(local_addr_t dst, global_addr_t src, const dim4 *shape,
                 const dim4 *global_stride, data_type_t dtype, bool align);
void save_tensor(global_addr_t dst, local_addr_t src, const dim4 *shape,
                 const dim4 *global_stride, data_type_t dtype, bool align);
// Shares the 0x40000 bytes of a lane among count buffers; local_addrs gets each
// buffer's start offset. sizes: below 0 asks for exactly -size bytes (rounded
// up to 64), 0 for nothing, above 0 is a weight for a share of the rest; a
// weighted buffer with its small flag set is rounded down and gives up room
// when the shares overrun the lane.
void alloc_local_mem_list(const int *sizes, const int *small, int count, int *local_addrs);

QK_EXTERN_C_END

#endif
