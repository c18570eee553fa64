#ifndef NODECHIP_DYNAMIC_FULLNET_H
#define NODECHIP_DYNAMIC_FULLNET_H

// The dynamic-network request: the message that runs a network compiled for
// dynamic shapes, the dispatch tables of its controllers, the interpreter of
// the compiled stream with the software pipeline of local groups, and the
// tensor lists and slice record that local controllers receive.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "dynamic_context.h"
#include "qk_export.h"

// The output shape record written back for output k at shape area + 40 * k.
typedef struct __attribute__((packed)) fw_dynamic_output_info_t {
    int32_t dims;
    int32_t shape[8];  // only the first dims entries are written
    int32_t elem_num;
} fw_dynamic_output_info_t;
static_assert(sizeof(fw_dynamic_output_info_t) == 40);
static_assert(offsetof(fw_dynamic_output_info_t, shape) == 4);
static_assert(offsetof(fw_dynamic_output_info_t, elem_num) == 36);

// Payload sizes: the fixed head (stream address, words, input_num), one
// input record without its shape, and the largest region count.
#define DYNAMIC_FULLNET_HEAD_BYTES 16u
#define DYNAMIC_FULLNET_INPUT_MIN_BYTES 16u
#define DYNAMIC_FULLNET_MAX_CTX_NUM 1024u

// Table sizes: layer types 0 to 144, DMA-step types 0 to 13.
#define DYNAMIC_LAYER_TYPE_NUM 145
#define DYNAMIC_GDMA_TYPE_NUM 14

typedef void (*dynamic_global_layer_func_t)(dynamic_context_t *ctx, global_tensor_info_t *list);
typedef void (*dynamic_local_layer_func_t)(dynamic_context_t *ctx, pipe_slot_t *slot,
                                           local_tensor_info_t *list);
typedef void (*dynamic_gdma_func_t)(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);

QK_EXTERN_C_BEGIN

// Message 0xffffffc: payload and its length in bytes; 0 whenever it returns.
QK_EXPORT int32_t qk_api_dynamic_fullnet(const void *payload, uint32_t size);

// Runs a parsed request on a context of its own: seeds the command ids from
// id_node, keeps word_a and word_b for the caller and runs the stream. No
// engine reset, cache work, write-back or wait. Bounds are absolute.
QK_EXPORT int nodechip_dynamic_fullnet_compile(void *stream, uint64_t neuron_base,
                                               uint32_t apd_ctx_num, const uint64_t *bounds,
                                               const uint64_t *offsets, uint64_t coeff_offset,
                                               int input_num, dynamic_io_tensor_t *inputs,
                                               int output_num, dynamic_io_tensor_t *outputs,
                                               const cmd_id_node *id_node, uint64_t word_a,
                                               uint64_t word_b);

QK_EXTERN_C_END

// Dispatch tables: filled once per process by dynamic_init, then only read.
extern dynamic_global_layer_func_t global_func_map[DYNAMIC_LAYER_TYPE_NUM];
extern dynamic_local_layer_func_t local_func_map[DYNAMIC_LAYER_TYPE_NUM];
extern dynamic_gdma_func_t gdma_func_map[DYNAMIC_GDMA_TYPE_NUM];
extern int32_t func_map_inited;

// Fills the tables on first use, then initialises the context.
global_tensor_table_t *dynamic_init(dynamic_context_t *ctx, uint8_t *stream, uint64_t neuron_base,
                                    uint32_t apd_ctx_num, const uint64_t *bounds,
                                    const uint64_t *offsets, uint64_t coeff_offset);

// The interpreter: every group of the stream from the context's position.
int dynamic_fullnet_compile(dynamic_context_t *ctx, int input_num, dynamic_io_tensor_t *inputs,
                            int output_num, dynamic_io_tensor_t *outputs);

// Local tensor records and the slice record.
void unpack_local_tensors(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void get_sec_info(int is_h_split, int group_type, int n_idx, int n_slice,
                  const local_tensor_ref_t *ref, sec_info_t *sec);

// Convolution and pooling (local types 0 and 1): their own slice record and
// h-window arithmetic.
void dynamic_conv_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_pool_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);

// Local controllers without a local implementation: they step over their
// parameter block and register nothing.
void dynamic_deconv_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_strideslice_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list);
void dynamic_conv3d_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_pooing3d_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                 local_tensor_info_t *list);
void dynamic_dequant_int_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                    local_tensor_info_t *list);
void dynamic_pixel_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot,
                                   local_tensor_info_t *list);

// Local controllers: parameter block, adaptor, output nodes.
void dynamic_relu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_concat_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_batchnorm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_scale_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_eltwise_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_prelu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_reshape_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_softmax_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_mulshift_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_arg_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_select_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_constbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_active_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_reduce_full_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_upsample_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_cast_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_lut_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_binaryshift_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_quant_div_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_group_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_triangularize_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_layer_norm_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_requant_float_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_requant_int_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_dequant_float_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_clip_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_eltbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_bcbinary_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
void dynamic_tpu_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list);
// Copies src into dst; where src is split, the coefficient y must have x's
// full extent (h, w), else the program stops.
void bcbinary_coeff_slice(sec_info_t *dst, const tensor_spec_t *x, const tensor_spec_t *y,
                          sec_info_t src);

#endif
