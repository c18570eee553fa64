#ifndef NODECHIP_INTERP_PARALLEL_H
#define NODECHIP_INTERP_PARALLEL_H

// Resize of the two spatial axes of a dense (n, c, h, w) tensor in global
// memory by nearest-neighbour or bilinear sampling: the request record of
// id 38, the parameter record of the dynamic layer, the layer body, its
// size-query wrapper and the entry adaptor.
//
// resize_mode: 0 and 1 bilinear, 2 nearest, 3 nearest (integer factors
// only), 4 bilinear (float types; integer factors take the integer path),
// 5 nearest, 6 none, 7 nearest with the half-pixel convention. Equal sizes
// are one plain copy whatever the mode. The general paths write index and
// weight tables into the scratch buffer, at most tpu_l2_sram_size() bytes.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 38: the request record. The handler passes the start of L2 SRAM as the
// layer's scratch buffer; a request with n 0 does nothing.
typedef struct __attribute__((packed)) qk_api_interp_parallel_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    int32_t input_n;
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t output_h;
    int32_t output_w;
    int32_t pad_bag;             // must be 0
    int32_t pad_end;             // must be 0
    int32_t align_corners;       // flag: 0 or non-zero
    int32_t half_pixel_centers;  // flag: 0 or non-zero
    int32_t platform_sp;         // resize_mode
    int32_t dtype;               // qk_data_type_t
} qk_api_interp_parallel_t;
static_assert(sizeof(qk_api_interp_parallel_t) == 64);
// The line of the size check that the handler prints.
constexpr int QK_API_INTERP_SIZE_LINE = __LINE__ - 2;
static_assert(offsetof(qk_api_interp_parallel_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_interp_parallel_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_interp_parallel_t, input_n) == 16);
static_assert(offsetof(qk_api_interp_parallel_t, input_c) == 20);
static_assert(offsetof(qk_api_interp_parallel_t, input_h) == 24);
static_assert(offsetof(qk_api_interp_parallel_t, input_w) == 28);
static_assert(offsetof(qk_api_interp_parallel_t, output_h) == 32);
static_assert(offsetof(qk_api_interp_parallel_t, output_w) == 36);
static_assert(offsetof(qk_api_interp_parallel_t, pad_bag) == 40);
static_assert(offsetof(qk_api_interp_parallel_t, pad_end) == 44);
static_assert(offsetof(qk_api_interp_parallel_t, align_corners) == 48);
static_assert(offsetof(qk_api_interp_parallel_t, half_pixel_centers) == 52);
static_assert(offsetof(qk_api_interp_parallel_t, platform_sp) == 56);
static_assert(offsetof(qk_api_interp_parallel_t, dtype) == 60);

// Parameter record of the dynamic resize layer.
//
// buffer_size_out is a raw pointer into the calling process: with
// query_buffer_size non-zero the adaptor writes the scratch size through it.
// A record copied out of a compiled stream is outside input, so whoever
// copies it must set this field itself (to its own variable) and never pass
// the stream's bytes through.
typedef struct __attribute__((packed)) interp_global_param_t {
    int32_t pad_bag;              // must be 0
    int32_t pad_end;              // must be 0
    uint8_t align_corners;
    uint8_t half_pixel_centers;
    uint8_t reserved0[2];         // not read
    int32_t resize_mode;
    int32_t output_shape_given;   // read by the dynamic runtime, not by the adaptor
    int32_t output_shape[4];      // read by the dynamic runtime
    uint8_t reserved1[16];        // not read
    int32_t output_dims;          // read by the dynamic runtime
    uint64_t buffer_addr;         // scratch of the general paths
    int32_t query_buffer_size;    // non-zero: only report the scratch size
    uint8_t reserved2[4];         // not read
    uint64_t buffer_size_out;     // uint64_t * receiving the scratch size
} interp_global_param_t;
static_assert(sizeof(interp_global_param_t) == 80);
static_assert(offsetof(interp_global_param_t, pad_bag) == 0);
static_assert(offsetof(interp_global_param_t, pad_end) == 4);
static_assert(offsetof(interp_global_param_t, align_corners) == 8);
static_assert(offsetof(interp_global_param_t, half_pixel_centers) == 9);
static_assert(offsetof(interp_global_param_t, resize_mode) == 12);
static_assert(offsetof(interp_global_param_t, output_shape_given) == 16);
static_assert(offsetof(interp_global_param_t, output_shape) == 20);
static_assert(offsetof(interp_global_param_t, reserved1) == 36);
static_assert(offsetof(interp_global_param_t, output_dims) == 52);
static_assert(offsetof(interp_global_param_t, buffer_addr) == 56);
static_assert(offsetof(interp_global_param_t, query_buffer_size) == 64);
static_assert(offsetof(interp_global_param_t, buffer_size_out) == 72);

QK_EXTERN_C_BEGIN

// The layer body: resizes input (n, c, input_h, input_w) into output (n, c,
// output_h, output_w). buffer takes the index tables of the general paths;
// neither the input nor the output may overlap the part of it a call writes.
// Neither initialises nor polls.
QK_EXPORT void nodechip_interp_parallel_v2(global_addr_t input, global_addr_t output,
                                           global_addr_t buffer, int input_n, int input_c,
                                           int input_h, int input_w, int output_h,
                                           int output_w, int pad_bag, int pad_end,
                                           bool align_corners, bool half_pixel_centers,
                                           int resize_mode, data_type_t dtype);

// With size_out non-null: writes the scratch size (tpu_l2_sram_size()) and
// issues nothing. Otherwise runs nodechip_interp_parallel_v2.
QK_EXPORT void nodechip_interp_parallel(global_addr_t input, global_addr_t output,
                                        global_addr_t buffer, uint64_t *size_out, int input_n,
                                        int input_c, int input_h, int input_w, int output_h,
                                        int output_w, int pad_bag, int pad_end,
                                        bool align_corners, bool half_pixel_centers,
                                        int resize_mode, data_type_t dtype);

// Entry adaptor of the dynamic runtime: input address, type and shape from
// input_spec[0], output address and shape from output_spec[0].
QK_EXPORT void api_interp_global(const tensor_spec_t *input_spec,
                                 const tensor_spec_t *output_spec,
                                 const interp_global_param_t *param);

// Index tables of the integer-factor paths, written with compact strides in
// dst's lane by the tensor engine. h forms: out entries, the half-pixel
// source index min(max(floor((o - floor(f / 2)) / f), 0), in - 1) of an
// integral factor f, or floor(o * (in - 1) / (out - 1)) with aligned corners
// (in and out not both 1). The half-pixel form also writes a scratch line
// of up to 64 + (in - 1) * element bytes past its last block. w forms:
// out_h rows of out_w DT_UINT16 entries, row r holding r * in_w plus the h
// form's entries.
QK_EXPORT void gen_NAC_h_gather_index(local_addr_t dst, int in, int out, data_type_t dtype);
QK_EXPORT void gen_NAC_w_gather_index(local_addr_t dst, int in_w, int out_w, int out_h);
QK_EXPORT void gen_AC_h_gather_index(local_addr_t dst, int in, int out);
QK_EXPORT void gen_AC_w_gather_index(local_addr_t dst, int in_w, int out_w, int out_h);

// Handler of id 38.
QK_EXPORT int32_t qk_api_interp(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
