#ifndef API_LOCAL_MOVE_H
#define API_LOCAL_MOVE_H

// Local entry adaptors of the layers that move data without arithmetic:
// concat, split, strided slice (with its buffer-size entry), tile, pad and
// interpolation, with their parameter records. Every adaptor follows the
// contract of api_local_common.h; "dim4" is the slice shape of input 0 by
// the frame's rule.
//
// The records whose arrays go to the kernels by reference are not packed:
// every field sits at its natural alignment (the offsets below hold it).
//
// Concat reads input_num input specs and split writes split_num outputs:
// the caller's spec arrays must hold them. Both build their per-tensor
// arrays on the heap for the call and free them before returning.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// The most split sizes a split record holds.
#define SPLIT_TF_MAX_NUM 50

// What the concat controller passes (local type 7): not a stream record.
typedef struct concat_local_param_t {
    int32_t input_num;          // 1 to 1023
    int32_t axis;               // negative counts from the end of input 0's dims
    const int32_t *skip_flags;  // one per input: non-zero inputs are not copied
} concat_local_param_t;

// Split (no controller).
typedef struct split_tf_local_param_t {
    int32_t axis;
    int32_t split_size[SPLIT_TF_MAX_NUM];
    int32_t split_num;  // 1: split_size[0] equal parts, the sizes then rewritten
} split_tf_local_param_t;
static_assert(sizeof(split_tf_local_param_t) == 208);
static_assert(offsetof(split_tf_local_param_t, split_size) == 4);
static_assert(offsetof(split_tf_local_param_t, split_num) == 204);

// Strided slice (no controller).
typedef struct strideslice_local_param_t {
    int32_t begin_mask;  // bit i: dimension i begins at its start
    int32_t end_mask;    // bit i: dimension i ends at its end
    int32_t begin_index[8];
    int32_t end_index[8];
    int32_t strides[8];
    uint32_t buffer_addr;  // scratch
} strideslice_local_param_t;
static_assert(sizeof(strideslice_local_param_t) == 108);
static_assert(offsetof(strideslice_local_param_t, end_mask) == 4);
static_assert(offsetof(strideslice_local_param_t, begin_index) == 8);
static_assert(offsetof(strideslice_local_param_t, end_index) == 40);
static_assert(offsetof(strideslice_local_param_t, strides) == 72);
static_assert(offsetof(strideslice_local_param_t, buffer_addr) == 104);

// Tile (no controller).
typedef struct tile_local_param_t {
    int32_t tile_coeff[8];  // repeats per dimension; the kernel reads four
    uint32_t type;          // 0: whole blocks, else single units
} tile_local_param_t;
static_assert(sizeof(tile_local_param_t) == 36);
static_assert(offsetof(tile_local_param_t, type) == 32);

// Pad (no controller).
typedef struct pad_local_param_t {
    int32_t pad[4][2];  // before and after of n, c, h, w
    int32_t type;       // 0 constant, 1 reflection, 2 symmetric, 3 edge, 4 circular
    float constant;
} pad_local_param_t;
static_assert(sizeof(pad_local_param_t) == 40);
static_assert(offsetof(pad_local_param_t, type) == 32);
static_assert(offsetof(pad_local_param_t, constant) == 36);

// Interpolation (no controller).
typedef struct __attribute__((packed)) interp_local_param_t {
    int32_t pad_bag;
    int32_t pad_end;
    uint8_t align_corners;
    uint8_t half_pixel_centers;
    uint8_t reserved[2];
    int32_t platform_sp;  // interpolation mode
} interp_local_param_t;
static_assert(sizeof(interp_local_param_t) == 16);
static_assert(offsetof(interp_local_param_t, pad_end) == 4);
static_assert(offsetof(interp_local_param_t, align_corners) == 8);
static_assert(offsetof(interp_local_param_t, half_pixel_centers) == 9);
static_assert(offsetof(interp_local_param_t, platform_sp) == 12);

QK_EXTERN_C_BEGIN

// Every input's slice shape, with the concat axis at the input's full
// extent (the axis is never sliced).
QK_EXPORT void api_concat_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const concat_local_param_t *param);

// A count of 1 splits into split_size[0] equal parts along the axis and
// rewrites the record's count and sizes. A count outside 1 .. 50, and with
// a count of 1 a part count outside 1 .. 50, are refused before the record
// is touched.
QK_EXPORT void api_split_tf_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                  const tensor_spec_t *out_specs,
                                  split_tf_local_param_t *param);

QK_EXPORT void api_strideslice_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                     const tensor_spec_t *out_specs,
                                     const strideslice_local_param_t *param);
QK_EXPORT int api_strideslice_local_bfsz(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                         const tensor_spec_t *out_specs,
                                         const strideslice_local_param_t *param);

QK_EXPORT void api_tile_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                              const tensor_spec_t *out_specs, const tile_local_param_t *param);

QK_EXPORT void api_pad_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                             const tensor_spec_t *out_specs, const pad_local_param_t *param);

// n_slice batches of the whole height and width: (n_slice, C, H, W) of
// input 0 to the H and W of output 0, whatever the slice record says of h
// and w.
QK_EXPORT void api_interp_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                                const tensor_spec_t *out_specs,
                                const interp_local_param_t *param);

QK_EXTERN_C_END

#endif
