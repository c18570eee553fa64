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

// Layer types of the compiled stream: the index of global_func_map and
// local_func_map (one numbering for both). Types 49 and 55 are second types
// of the transpose and tile layers, with the same records and controllers.
enum dynamic_layer_type_t : uint32_t {
    FW_LAYER_CONV = 0,
    FW_LAYER_POOL = 1,
    FW_LAYER_LRN = 2,
    FW_LAYER_FC = 3,
    FW_LAYER_RELU = 6,
    FW_LAYER_CONCAT = 7,
    FW_LAYER_BATCHNORM = 8,
    FW_LAYER_SCALE = 9,
    FW_LAYER_ELTWISE = 10,
    FW_LAYER_PRELU = 11,
    FW_LAYER_TRANSPOSE = 13,
    FW_LAYER_PRIOR_BOX = 16,
    FW_LAYER_RESHAPE = 18,
    FW_LAYER_SOFTMAX = 19,
    FW_LAYER_INTERP = 20,
    FW_LAYER_RPN = 21,
    FW_LAYER_DECONV = 22,
    FW_LAYER_MULSHIFT = 24,
    FW_LAYER_PAD = 26,
    FW_LAYER_ARG = 27,
    FW_LAYER_TILE = 28,
    FW_LAYER_SELECT = 29,
    FW_LAYER_BCBINARY = 31,
    FW_LAYER_CONSTBINARY = 32,
    FW_LAYER_ELTBINARY = 33,
    FW_LAYER_ACTIVE = 35,
    FW_LAYER_SPLIT_TF = 37,
    FW_LAYER_SHAPE_REF = 38,
    FW_LAYER_SHAPE_CONST = 39,
    FW_LAYER_SHAPE_OP = 40,
    FW_LAYER_SHAPE_SLICE = 41,
    FW_LAYER_SHAPE_PACK = 42,
    FW_LAYER_SHAPE_ASSIGN = 43,
    FW_LAYER_SHAPE_REORDER = 44,
    FW_LAYER_EXPAND_DIMS = 45,
    FW_LAYER_SQUEEZE_DIMS = 46,
    FW_LAYER_TRANSPOSE2 = 49,
    FW_LAYER_REDUCE_FULL = 50,
    FW_LAYER_STRIDESLICE = 51,
    FW_LAYER_OUTPUT = 54,
    FW_LAYER_TILE2 = 55,
    FW_LAYER_TOPK = 57,
    FW_LAYER_ROI_POOLING = 60,
    FW_LAYER_CONSTANT_FILL = 61,
    FW_LAYER_ADAPTIVE_POOL = 64,
    FW_LAYER_BATCH_MATMUL = 65,
    FW_LAYER_UPSAMPLE = 66,
    FW_LAYER_SHAPE_RANGE = 67,
    FW_LAYER_SHAPE_EXPAND_NDIMS = 70,
    FW_LAYER_SHAPE_CAST = 71,
    FW_LAYER_SHAPE_REDUCE = 73,
    FW_LAYER_CAST = 74,
    FW_LAYER_SSD_DETECT_OUT = 76,
    FW_LAYER_HOST2DEVICE = 77,
    FW_LAYER_DEVICE2HOST = 78,
    FW_LAYER_SHAPE_UNARY = 88,
    FW_LAYER_SHAPE_SQUEEZE = 90,
    FW_LAYER_WHERE = 92,
    FW_LAYER_YOLOV3_DETECT_OUT = 93,
    FW_LAYER_MASKED_SELECT = 94,
    FW_LAYER_INDEX_SELECT = 96,
    FW_LAYER_SLICE = 98,
    FW_LAYER_COEFF2NEURON = 100,
    FW_LAYER_SHAPE_SELECT = 101,
    FW_LAYER_DEPTH2SPACE = 102,
    FW_LAYER_WHERE_SQUEEZE_GATHER = 103,
    FW_LAYER_LUT = 106,
    FW_LAYER_CONV3D = 109,
    FW_LAYER_POOL3D = 110,
    FW_LAYER_BINARYSHIFT = 114,
    FW_LAYER_GRU = 115,
    FW_LAYER_PYTORCH_LSTM = 116,
    FW_LAYER_MULTI_MASKED_SELECT = 117,
    FW_LAYER_TPU = 118,
    FW_LAYER_UPSAMPLEMASK = 120,
    FW_LAYER_QUANT_DIV = 121,
    FW_LAYER_GROUP_NORM = 122,
    FW_LAYER_ROI_ALIGN = 123,
    FW_LAYER_EMBEDDING_BAG = 124,
    FW_LAYER_TRIANGULARIZE = 125,
    FW_LAYER_INDEX_PUT = 126,
    FW_LAYER_MASKED_FILL = 127,
    FW_LAYER_GLU = 128,
    FW_LAYER_DEFORM_GATHER = 129,
    FW_LAYER_SCATTERND = 130,
    FW_LAYER_LAYER_NORM = 131,
    FW_LAYER_REQUANT_FLOAT = 132,
    FW_LAYER_REQUANT_INT = 133,
    FW_LAYER_DEQUANT_FLOAT = 134,
    FW_LAYER_CLIP = 135,
    FW_LAYER_DEQUANT_INT = 136,
    FW_LAYER_SWAP_DIM_INNER = 137,
    FW_LAYER_SWAP_CHANNEL = 138,
    FW_LAYER_SCALE_LUT = 139,
    FW_LAYER_PIXEL_NORM = 140,
    FW_LAYER_NORMAL_SPARSE_CONV3D = 141,
    FW_LAYER_SUBM_SPARSE_CONV3D = 142,
    FW_LAYER_SHAPE_UNSQUEEZE = 143,
    FW_LAYER_UNSQUEEZE = 144,
};

// DMA-step types of local groups: the index of gdma_func_map (the records
// are in dynamic_tensor_gdma_control.h).
enum dynamic_gdma_type_t : uint32_t {
    FW_GDMA_LD_IN_NEURON = 0,
    FW_GDMA_ST_OUT_NEURON = 1,
    FW_GDMA_LD_ITM_NEURON = 2,
    FW_GDMA_ST_ITM_NEURON = 3,
    FW_GDMA_COEFF = 4,
    FW_GDMA_COEFF_NEURON = 5,
    FW_GDMA_MV_ITM_NEURON = 7,
    FW_GDMA_MV_OUT_NEURON = 8,
    FW_GDMA_LD_ITM_EXTEND_NEURON = 13,
};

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
