#ifndef NODECHIP_PAD_H
#define NODECHIP_PAD_H

// Padding of a dense tensor in global memory: the input is copied into the
// interior of the output, then the before and after regions of the axes w,
// h, c, n are written in place by one of four rules. Constant, reflect and
// symmetric padding are DMA from global memory to global memory; replicate
// widens each edge line through local memory.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Pad modes.
#define PAD_CONSTANT 0
#define PAD_REFLECT 1    // mirror without the edge: a b c d -> c b | a b c d | c b
#define PAD_SYMMETRIC 2  // mirror with the edge:    b a | a b c d | d c
#define PAD_REPLICATE 3  // the edge repeated:       a a | a b c d | d d
#define PAD_EDGE 4       // as PAD_REPLICATE

// Parameter record of the dynamic pad layer.
typedef struct __attribute__((packed)) pad_param_t {
    int32_t pad[4][2];  // (before, after) for n, c, h, w
    int32_t type;       // pad mode
    float value;        // constant of PAD_CONSTANT, as FP32
} pad_param_t;
static_assert(sizeof(pad_param_t) == 40);
static_assert(offsetof(pad_param_t, pad) == 0);
static_assert(offsetof(pad_param_t, type) == 32);
static_assert(offsetof(pad_param_t, value) == 36);

QK_EXTERN_C_BEGIN

// Output extent of axis k: input extent + pad[k][0] + pad[k][1].
QK_EXPORT void nodechip_pad(global_addr_t input, global_addr_t output, int n, int c, int h, int w,
                            float value, const int pad[4][2], int type, data_type_t dtype);

// The mode routines: offsets are the eight byte offsets of the pad regions
// in the output (index 2 * axis + side), out_stride its continuous stride.
QK_EXPORT void nodechip_pad_constant(global_addr_t output, dim4 in_shape, dim4 out_shape,
                                     const uint64_t offsets[8], dim4 out_stride,
                                     const int pad[4][2], scalar_t value, data_type_t dtype);
QK_EXPORT void nodechip_pad_reflect(global_addr_t output, dim4 in_shape, dim4 out_shape,
                                    const uint64_t offsets[8], dim4 out_stride,
                                    const int pad[4][2], int skip_edge, data_type_t dtype);
QK_EXPORT void nodechip_pad_replicate(global_addr_t output, dim4 in_shape, dim4 out_shape,
                                      const uint64_t offsets[8], dim4 out_stride,
                                      const int pad[4][2], data_type_t dtype);
// Wrap-around padding; no mode dispatches to it.
QK_EXPORT void nodechip_pad_circular(global_addr_t output, dim4 in_shape, dim4 out_shape,
                                     const uint64_t offsets[8], dim4 out_stride,
                                     const int pad[4][2], data_type_t dtype);

// Five-axis padding (n, c, d, h, w). With n or c pads the d, h, w padded
// tensor goes through buffer, which must hold n * c * D' * H' * W' elements;
// without them buffer must be 0.
QK_EXPORT void nodechip_pad3d(global_addr_t input, global_addr_t output, global_addr_t buffer,
                              int n, int c, int d, int h, int w, float value,
                              const int pad[5][2], int type, data_type_t dtype);

// Entry adaptor of the dynamic runtime: the input shape folded to
// (s0, s1, s2, product of the rest).
QK_EXPORT void api_pad_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const pad_param_t *param);

QK_EXTERN_C_END

#endif
