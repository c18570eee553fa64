// The router's rows: one per API id whose handler or layer is built. An id
// without a row is answered 1008 like an unknown id.
//
// Handler rows:   api_handler_row(QK_API_ID_..., qk_api_...),
// Inline rows:    api_inline_row(QK_API_ID_..., body, sizeof(record), checked,
//                                "firmware_core/include/<header>", <line of
//                                the check in it>, "size == sizeof(<record>)",
//                                <skip field offset or API_ROW_NO_SKIP>, flags),
#include "api_route.h"
#include "firmware_runtime.h"
#include "nodechip_active_global.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_arithmetic.h"
#include "nodechip_arithmetic_shift.h"
#include "nodechip_batch2space.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_bcbinary.h"
#include "nodechip_bilinear_interpolate.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_binary.h"
#include "nodechip_binary_shift.h"
#include "nodechip_clip.h"
#include "nodechip_column_hash.h"
#include "nodechip_col2im.h"
#include "nodechip_concat.h"
#include "nodechip_const_binary.h"
#include "nodechip_constant_fill.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_depth2space.h"
#include "nodechip_dequant.h"
#include "nodechip_depthwise.h"
#include "nodechip_depthwise_fix8b.h"
#include "nodechip_deform_gather.h"
#include "nodechip_dma.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_eltwise.h"
#include "nodechip_embeddingbag.h"
#include "nodechip_eltwise_fix8b.h"
#include "nodechip_fc.h"
#include "nodechip_gemm.h"
#include "nodechip_group_norm.h"
#include "nodechip_gather_nd_tf.h"
#include "nodechip_grid_sample.h"
#include "nodechip_index_put.h"
#include "nodechip_index_select.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_masked_fill.h"
#include "nodechip_masked_select.h"
#include "nodechip_multi_fullnet.h"
#include "nodechip_nms.h"
#include "nodechip_pixel_norm.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_proposal_layer.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "nodechip_prior_box.h"
#include "nodechip_quant_div.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_requant_float.h"
#include "nodechip_requant_int.h"
#include "nodechip_scale.h"
#include "nodechip_reverse.h"
#include "nodechip_psroi_pooling.h"
#include "nodechip_roi_align.h"
#include "nodechip_roi_pooling.h"
#include "nodechip_round_fp.h"
#include "nodechip_shift.h"
#include "nodechip_shuffle_channel.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "nodechip_sort.h"
#include "nodechip_sort_per_dim.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "nodechip_topk.h"
#include "nodechip_transpose.h"
#include "nodechip_triangularize.h"
#include "nodechip_upsample.h"
#include "nodechip_upsamplemask.h"
#include "nodechip_where.h"
#include "nodechip_yolo_parallel.h"
#include "nodechip_yolov3_detect_out.h"
#include "nodechip_ssd_detect_out.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"

namespace {

// Rows fixed at compile time, binding a request id to the code that runs it. A handler row gives
// just a function, which gets payload and size and, like qk_api_sort_per_dim, checks the record,
// initialises and polls itself. An inline row gives a body that gets only the record pointer, as
// api_topk_request does, so size, check and skip rule must stand in the row. Record type, size
// line and size text must name the same struct. Skip offsets written as 16, 24 or 32 do not follow
// a changed record layout, while the offsetof ones do. SORT alone passes the trailing flags.
constexpr api_route_row kApiRouteRows[] = {
    // Fill and copies: the handlers start and finish their request themselves.
    api_handler_row(QK_API_ID_MEM_SET, qk_api_memset),
    api_handler_row(QK_API_ID_MEM_CPY, qk_api_memcpy),
    api_handler_row(QK_API_ID_MEMCPY_BYTE, qk_api_memcpy_byte),
    api_handler_row(QK_API_ID_MEMCPY_WSTRIDE, qk_api_memcpy_wstride),
    // Prebuilt streams and dynamic networks: the handlers reset the ids and
    // wait themselves.
    api_handler_row(QK_API_ID_MULTI_FULLNET, qk_api_multi_fullnet),
    api_handler_row(QK_API_ID_DYNAMIC_FULLNET, qk_api_dynamic_fullnet),
    api_handler_row(QK_API_ID_SET_PROFILE_ENABLE, qk_api_set_profile),
    api_handler_row(QK_API_ID_GET_PROFILE_DATA, qk_api_get_profile_data),
    api_handler_row(QK_API_ZELK, qk_api_zelk),
    // Column hash: the kernels wait for their own commands.
    api_handler_row(QK_API_ID_COLUMN_HASH, qk_api_column_hash),
    api_inline_row(QK_API_ID_TRANSPOSE, qk::api_transpose_request, sizeof(qk_api_transpose_t),
                   true, "firmware_core/include/nodechip_transpose", QK_API_TRANSPOSE_SIZE_LINE,
                   "size == sizeof(qk_api_transpose_t)", API_ROW_NO_SKIP),
    // Float convolution.
    api_inline_row(QK_API_ID_CONV_FLOAT, qk::api_conv_float_body, sizeof(qk_api_conv_float_t),
                   true, "firmware_core/include/nodechip_conv_float_parallel",
                   QK_API_CONV_FLOAT_SIZE_LINE, "size == sizeof(qk_api_conv_float_t)",
                   API_ROW_NO_SKIP),
    // Float depthwise convolution: n (offset 32) of 0 skips the layer.
    api_inline_row(QK_API_ID_DEPTHWISE_NORMAL, qk::api_depthwise_normal_body,
                   sizeof(qk_api_depthwise_normal_t), true,
                   "firmware_core/include/nodechip_depthwise", QK_API_DEPTHWISE_NORMAL_SIZE_LINE,
                   "size == sizeof(qk_api_depthwise_normal_t)",
                   offsetof(qk_api_depthwise_normal_t, n)),
    // Fully connected layers: float, int8 and the GEMM request that picks one.
    api_inline_row(QK_API_ID_FC, qk::api_fc_request, sizeof(qk_api_fc_t), true,
                   "firmware_core/include/nodechip_fc", QK_API_FC_SIZE_LINE,
                   "size == sizeof(qk_api_fc_t)", API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_FC_FIX8B, qk::api_fc_fix8b_request, sizeof(qk_api_fc_t), true,
                   "firmware_core/include/nodechip_fc", QK_API_FC_SIZE_LINE,
                   "size == sizeof(qk_api_fc_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_GEMM, qk_api_gemm),
    // Batch matrix products: float, 8-bit, and 8-bit with every option.
    api_inline_row(QK_API_ID_BATCH_MATMUL, qk::api_batch_matmul_request,
                   sizeof(qk_api_batch_matmul_t), true,
                   "firmware_core/include/nodechip_batch_matmul", QK_API_BATCH_MATMUL_SIZE_LINE,
                   "size == sizeof(qk_api_batch_matmul_t)", API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_BATCH_MATMUL_FIX8B, qk::api_batch_matmul_fix8b_request,
                   sizeof(qk_api_batch_matmul_fix8b_t), true,
                   "firmware_core/include/nodechip_batch_matmul",
                   QK_API_BATCH_MATMUL_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_batch_matmul_fix8b_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_BATCH_MATMUL_FIX8B_EXT, qk_api_batch_matmul_fix8b_ext),
    // Detection: the handler checks its record and writes the kept count.
    api_handler_row(QK_API_ID_NMS, qk_api_nms),
    api_handler_row(QK_API_ID_YOLOV3_DETECT_OUT, qk_api_yolov3_detect_out),
    api_handler_row(QK_API_ID_PROPOSAL_LAYER, qk_api_proposal_layer),
    api_handler_row(QK_API_ID_SSD_DETECT_OUT, qk_api_ssd_detect_out),
    api_handler_row(QK_API_ID_ROI_ALIGN, qk_api_roi_align),
    // Column to image: the handler reorders stride, dilation and pads.
    api_handler_row(QK_API_ID_COL2IM, qk_api_col2im),
    // ROI pooling: input_n (offset 24) of 0 skips the layer.
    api_inline_row(QK_API_ID_ROI_POOLING, qk::api_roi_pooling_request,
                   sizeof(qk_api_roi_pooling_t), true, "firmware_core/include/nodechip_roi_pooling",
                   QK_API_ROI_POOLING_SIZE_LINE, "size == sizeof(qk_api_roi_pooling_t)", 24),
    // PS-ROI pooling: input_n (offset 32) of 0 skips the layer.
    api_inline_row(QK_API_ID_PSROI_POOLING, qk::api_psroi_pooling_request,
                   sizeof(qk_api_psroi_pooling_t), true,
                   "firmware_core/include/nodechip_psroi_pooling", QK_API_PSROI_POOLING_SIZE_LINE,
                   "size == sizeof(qk_api_psroi_pooling_t)", 32),
    // Float softmax over the middle of three extents.
    api_inline_row(QK_API_ID_SOFTMAX, qk::api_softmax_request, sizeof(qk_api_softmax_t), true,
                   "firmware_core/include/nodechip_softmax", QK_API_SOFTMAX_SIZE_LINE,
                   "size == sizeof(qk_api_softmax_t)", API_ROW_NO_SKIP),
    // Int8 table softmax: n (offset 24) of 0 skips the layer.
    api_inline_row(QK_API_ID_SOFTMAX_TFLITE_FIX8B, qk::api_softmax_tflite_fix8b_request,
                   sizeof(qk_api_softmax_tflite_fix8b_t), true,
                   "firmware_core/include/nodechip_softmax_tflite_fix8b",
                   QK_API_SOFTMAX_TFLITE_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_softmax_tflite_fix8b_t)",
                   offsetof(qk_api_softmax_tflite_fix8b_t, n)),
    // Channel reorders and reversal.
    api_inline_row(QK_API_ID_SHUFFLE_CHANNEL, qk::api_shuffle_channel_request,
                   sizeof(qk_api_shuffle_channel_t), true,
                   "firmware_core/include/nodechip_shuffle_channel",
                   QK_API_SHUFFLE_CHANNEL_SIZE_LINE, "size == sizeof(qk_api_shuffle_channel_t)",
                   API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_REVERSE, qk_api_reverse),
    // Resize.
    api_handler_row(QK_API_ID_INTERP_PARALLEL, qk_api_interp),
    // Grid sample, nearest upsample (n, offset 16, of 0 skips it) and max unpooling.
    api_handler_row(QK_API_ID_GRID_SAMPLE, qk_api_grid_sample),
    api_inline_row(QK_API_ID_UPSAMPLE, qk::api_upsample_request, sizeof(qk_api_upsample_t), true,
                   "firmware_core/include/nodechip_upsample", QK_API_UPSAMPLE_SIZE_LINE,
                   "size == sizeof(qk_api_upsample_t)", offsetof(qk_api_upsample_t, n)),
    api_handler_row(QK_API_ID_UPSAMPLE_MASK, qk_api_upsample_mask_forward),
    // Int8 convolutions.
    api_inline_row(QK_API_ID_CONV_QUANT_SYM, qk::api_conv_quant_sym_body,
                   sizeof(qk_api_conv_quant_sym_t), true,
                   "firmware_core/include/nodechip_conv_quant_parallel",
                   QK_API_CONV_QUANT_SYM_SIZE_LINE, "size == sizeof(qk_api_conv_quant_sym_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_CONV_REQUANT, qk::api_conv_requant_body,
                   sizeof(qk_api_conv_requant_t), true,
                   "firmware_core/include/nodechip_conv_quant_parallel",
                   QK_API_CONV_REQUANT_SIZE_LINE, "size == sizeof(qk_api_conv_requant_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_DEPTHWISE_FIX8B_NORMAL, qk::api_depthwise_fix8b_normal_body,
                   sizeof(qk_api_depthwise_fix8b_normal_t), true,
                   "firmware_core/include/nodechip_depthwise_fix8b",
                   QK_API_DEPTHWISE_FIX8B_NORMAL_SIZE_LINE,
                   "size == sizeof(qk_api_depthwise_fix8b_normal_t)",
                   offsetof(qk_api_depthwise_fix8b_normal_t, input_n)),
    // Quantised division: the count is 64 bits, the handler skips a count of 0.
    api_handler_row(QK_API_ID_QUANT_DIV, qk_api_quant_div),
    // Element-wise layers over one tensor.
    api_handler_row(QK_API_ID_ACTIVE, qk_api_active),
    api_inline_row(QK_API_ID_RELU, qk::api_relu_request, sizeof(qk_api_relu_t), true,
                   "firmware_core/include/nodechip_relu_parallel", QK_API_RELU_SIZE_LINE,
                   "size == sizeof(qk_api_relu_t)", QK_API_RELU_SKIP_OFFSET),
    api_inline_row(QK_API_ID_PRELU, qk::api_prelu_request, sizeof(qk_api_prelu_t), true,
                   "firmware_core/include/nodechip_prelu", QK_API_PRELU_SIZE_LINE,
                   "size == sizeof(qk_api_prelu_t)", QK_API_PRELU_SKIP_OFFSET),
    api_inline_row(QK_API_ID_PRELU_FIX8B, qk::api_prelu_fix8b_request,
                   sizeof(qk_api_prelu_fix8b_t), true, "firmware_core/include/nodechip_prelu_fix8b",
                   QK_API_PRELU_FIX8B_SIZE_LINE, "size == sizeof(qk_api_prelu_fix8b_t)",
                   QK_API_PRELU_FIX8B_SKIP_OFFSET),
    // Per-channel affine layers.
    api_inline_row(QK_API_ID_BN_FWD_INF_PARALLEL, qk::api_batchnorm_request,
                   sizeof(qk_api_batchnorm_forward_inference_parallel_t), true,
                   "firmware_core/include/nodechip_batchnorm_parallel", QK_API_BATCHNORM_SIZE_LINE,
                   "size == sizeof(qk_api_batchnorm_forward_inference_parallel_t)",
                   QK_API_BATCHNORM_SKIP_OFFSET),
    api_inline_row(QK_API_ID_BNSCALE_FIX8B, qk::api_bnscale_fix8b_request,
                   sizeof(qk_api_bnscale_fix8b_forward_t), true,
                   "firmware_core/include/nodechip_bnscale_fix8b", QK_API_BNSCALE_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_bnscale_fix8b_forward_t)",
                   QK_API_BNSCALE_FIX8B_SKIP_OFFSET),
    api_inline_row(QK_API_ID_SCALE, qk::api_scale_request, sizeof(qk_api_scale_forward_t), true,
                   "firmware_core/include/nodechip_scale", QK_API_SCALE_SIZE_LINE,
                   "size == sizeof(qk_api_scale_forward_t)", QK_API_SCALE_SKIP_OFFSET),
    api_inline_row(QK_API_ID_CONSTANT_FILL, qk::api_constant_fill_request,
                   sizeof(qk_api_constant_fill_t), true,
                   "firmware_core/include/nodechip_constant_fill", QK_API_CONSTANT_FILL_SIZE_LINE,
                   "size == sizeof(qk_api_constant_fill_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_CLIP_FLOAT, qk_api_clip_float),
    // Group, layer and pixel normalisation: the handlers copy the shape array
    // first.
    api_handler_row(QK_API_ID_GROUP_NORM, qk_api_group_norm),
    api_handler_row(QK_API_ID_LAYER_NORM, qk_api_layer_norm),
    api_handler_row(QK_API_ID_PIXEL_NORM, qk_api_pixel_norm),
    api_handler_row(QK_API_ID_PIXEL_NORM_FIX8B, qk_api_pixel_norm_fix8b),
    // Reductions over any set of axes.
    api_inline_row(QK_API_ID_REDUCE, qk::api_reduce_request, sizeof(qk_api_reduce_t), true,
                   "firmware_core/include/nodechip_reduce", QK_API_REDUCE_SIZE_LINE,
                   "size == sizeof(qk_api_reduce_t)", QK_API_REDUCE_SKIP_OFFSET),
    api_inline_row(QK_API_ID_REDUCE_FIX8B, qk::api_reduce_fix8b_request,
                   sizeof(qk_api_reduce_fix8b_t), true,
                   "firmware_core/include/nodechip_reduce_fix8b", QK_API_REDUCE_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_reduce_fix8b_t)", QK_API_REDUCE_FIX8B_SKIP_OFFSET),
    api_inline_row(QK_API_ID_ROUND_FP, qk::api_round_fp_request, sizeof(qk_api_round_fp_t), true,
                   "firmware_core/include/nodechip_round_fp", QK_API_ROUND_FP_SIZE_LINE,
                   "size == sizeof(qk_api_round_fp_t)", API_ROW_NO_SKIP),
    // Concat, tile, split and strided slice: the handlers check their records.
    api_handler_row(QK_API_ID_CONCAT, qk_api_concat),
    api_handler_row(QK_API_ID_TILE, qk_api_tile),
    api_handler_row(QK_API_ID_SPLIT, qk_api_split),
    api_handler_row(QK_API_ID_STRIDESLICE, qk_api_strideslice),
    // Indexing layers: records whose size is not compared.
    api_inline_row(QK_API_ID_GATHER_ND_TF, qk::api_gather_nd_tf_request,
                   sizeof(qk_api_gather_nd_tf_t), false, "firmware_core/include/nodechip_gather_nd_tf",
                   QK_API_GATHER_ND_TF_SIZE_LINE, "size == sizeof(qk_api_gather_nd_tf_t)",
                   API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_INDEX_PUT, qk_api_index_put),
    api_handler_row(QK_API_ID_MASKED_SELECT, qk_api_masked_select),
    // Embedding bags and bilinear sampling at coordinates.
    api_handler_row(QK_API_ID_EMBEDDING_BAG, qk_api_embedding_bag),
    api_handler_row(QK_API_ID_EMBEDDING_BAG_FIX8B, qk_api_embedding_bag_fix8b),
    api_handler_row(QK_API_ID_BILINEAR_INTERPOLATE, qk_api_bilinear_interpolate),
    // Deformable gather.
    api_handler_row(QK_API_ID_DEFORM_GATHER, qk_api_deform_gather),
    api_inline_row(QK_API_ID_INDEX_SELECT, qk::api_index_select_request,
                   sizeof(qk_api_index_select_t), false, "firmware_core/include/nodechip_index_select",
                   QK_API_INDEX_SELECT_SIZE_LINE, "size == sizeof(qk_api_index_select_t)",
                   API_ROW_NO_SKIP),
    // Element-wise layers over two tensors.
    api_inline_row(QK_API_ID_BCBINARY_FLOAT, qk::api_bcbinary_float_request,
                   sizeof(qk_api_bcbinary_float_t), false, "firmware_core/include/nodechip_bcbinary",
                   QK_API_BCBINARY_FLOAT_SIZE_LINE, "size == sizeof(qk_api_bcbinary_float_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_BCBINARY_FIX8B, qk::api_bcbinary_fix8b_request,
                   sizeof(qk_api_bcbinary_fix8b_t), false, "firmware_core/include/nodechip_bcbinary",
                   QK_API_BCBINARY_FIX8B_SIZE_LINE, "size == sizeof(qk_api_bcbinary_fix8b_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_BINARY_SHIFT, qk::api_binary_shift_request,
                   sizeof(qk_api_binary_shift_t), false, "firmware_core/include/nodechip_binary_shift",
                   QK_API_BINARY_SHIFT_SIZE_LINE, "size == sizeof(qk_api_binary_shift_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_CONST_BINARY_FLOAT, qk::api_const_binary_float_request,
                   sizeof(qk_api_const_binary_float_t), false,
                   "firmware_core/include/nodechip_const_binary",
                   QK_API_CONST_BINARY_FLOAT_SIZE_LINE,
                   "size == sizeof(qk_api_const_binary_float_t)", API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_CONST_BINARY_FIX8B, qk::api_const_binary_fix8b_request,
                   sizeof(qk_api_const_binary_fix8b_t), true, "firmware_core/include/nodechip_binary",
                   QK_API_CONST_BINARY_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_const_binary_fix8b_t)", API_ROW_NO_SKIP),
    // Depth-to-space and batch-to-space.
    api_inline_row(QK_API_ID_DEPTH2SPACE, qk::api_depth2space_request,
                   sizeof(qk_api_depth2space_t), true,
                   "firmware_core/include/nodechip_depth2space", QK_API_DEPTH2SPACE_SIZE_LINE,
                   "size == sizeof(qk_api_depth2space_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_BATCH2SPACE, qk_api_batch2space),
    // Indexing and selection.
    api_handler_row(QK_API_ID_WHERE, qk_api_where),
    api_handler_row(QK_API_ID_MASKED_FILL, qk_api_masked_fill),
    api_handler_row(QK_API_ID_TRIANGULARIZE, qk_api_triangularize),
    api_handler_row(QK_API_ID_YOLO, qk_api_yolo),
    api_handler_row(QK_API_ID_PRIOR_BOX, qk_api_prior_box),
    api_handler_row(QK_API_ID_ARG, qk_api_arg),
    api_handler_row(QK_API_ID_ADAPTIVE_POOL, qk_api_adaptive_pool),
    // Sorts: id 5 keeps the command ids and waits for the auxiliary engines.
    api_inline_row(QK_API_ID_SORT, qk::api_sort_request, sizeof(qk_api_sort_t), true,
                   "firmware_core/include/nodechip_sort", QK_API_SORT_SIZE_LINE,
                   "size == sizeof(qk_api_sort_t)", API_ROW_NO_SKIP,
                   API_ROW_KEEP_IDS | API_ROW_HAU_POLL),
    api_inline_row(QK_API_ID_TOPK, qk::api_topk_request, sizeof(qk_api_topk_t), true,
                   "firmware_core/include/nodechip_topk", QK_API_TOPK_SIZE_LINE,
                   "size == sizeof(qk_api_topk_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_SORT_PER_DIM, qk_api_sort_per_dim),
    // Sorted-operand arithmetic and shifts.
    api_inline_row(QK_API_ID_ARITHMETIC, qk::api_arithmetic_request, sizeof(qk_api_arithmetic_t),
                   true, "firmware_core/include/nodechip_arithmetic", QK_API_ARITHMETIC_SIZE_LINE,
                   "size == sizeof(qk_api_arithmetic_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_ARITHMETIC_SHIFT, qk_api_arithmetic_shift),
    api_inline_row(QK_API_ID_ELTWISE, qk::api_eltwise_request, sizeof(qk_api_eltwise_t), false,
                   "firmware_core/include/nodechip_eltwise", QK_API_ELTWISE_SIZE_LINE,
                   "size == sizeof(qk_api_eltwise_t)", API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_ELTWISE_FIX8B, qk::api_eltwise_fix8b_request,
                   sizeof(qk_api_eltwise_fix8b_t), true,
                   "firmware_core/include/nodechip_eltwise_fix8b", QK_API_ELTWISE_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_eltwise_fix8b_t)", API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_SHIFT, qk::api_shift_request, sizeof(qk_api_shift_t), true,
                   "firmware_core/include/nodechip_shift", QK_API_SHIFT_SIZE_LINE,
                   "size == sizeof(qk_api_shift_t)", API_ROW_NO_SKIP),
    // Requantisation and dequantisation.
    api_inline_row(QK_API_ID_REQUANT_INT, qk::api_requant_int_request,
                   sizeof(qk_api_requant_int_t), true, "firmware_core/include/nodechip_requant_int",
                   QK_API_REQUANT_INT_SIZE_LINE, "size == sizeof(qk_api_requant_int_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_REQUANT_FLOAT, qk::api_requant_float_request,
                   sizeof(qk_api_requant_float_t), true,
                   "firmware_core/include/nodechip_requant_float", QK_API_REQUANT_FLOAT_SIZE_LINE,
                   "size == sizeof(qk_api_requant_float_t)", API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_DEQUANT_INT, qk_api_dequant_int),
    api_handler_row(QK_API_ID_DEQUANT_FLOAT, qk_api_dequant_float),
    // Float pooling: n (offset 24) of 0 skips the layer.
    api_inline_row(QK_API_ID_POOLING_PARALLEL, qk::api_pooling_request,
                   sizeof(qk_api_pooling_parallel_t), true,
                   "firmware_core/include/nodechip_pooling_parallel",
                   QK_API_POOLING_PARALLEL_SIZE_LINE, "size == sizeof(qk_api_pooling_parallel_t)",
                   24),
    // Int8 pooling: n (offset 16) of 0 skips the layer.
    api_inline_row(QK_API_ID_POOLING_FIX8B, qk::api_pooling_fix8b_request,
                   sizeof(qk_api_pooling_fix8b_parallel_t), true,
                   "firmware_core/include/nodechip_pooling_fix8b_parallel",
                   QK_API_POOLING_FIX8B_SIZE_LINE,
                   "size == sizeof(qk_api_pooling_fix8b_parallel_t)", 16),
};

}  // namespace

// Gives other source files their way to the rows, since the array sits in an unnamed namespace and
// cannot be named outside this one. The count is written unconditionally, so the caller must pass
// a valid pointer. It comes from the array itself: three rows of 48 bytes would give 144 / 48 = 3,
// so a row added or removed above changes the count with no second edit. The division works only
// because kApiRouteRows is still an array here; on a pointer, sizeof would measure the pointer
// instead.
const api_route_row *qk::api_route_table(size_t *count) {
    *count = sizeof(kApiRouteRows) / sizeof(kApiRouteRows[0]);
    // The array decays to a pointer to its first row and loses its length, so a caller has to stop
    // at the count stored just before; no end marker row closes the table. The rows have static
    // storage and are const: the pointer stays valid for the whole run, repeated calls return the
    // same address, and the caller must neither free nor modify what it points to.
    return kApiRouteRows;
}
