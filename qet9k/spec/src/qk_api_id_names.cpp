// Names of the API ids: the enumerator text and the routine that runs the id.
#include "qk_api_id.h"

namespace {

// Turns a numeric API id into one of two strings: the text of its enumerator or the name of the
// routine that runs it. Both outward-facing lookups share one linear search over a constant table
// and differ only in the column they return. A failed search comes back to them as a null row,
// which they replace with a fixed literal, so their callers never receive a null pointer. Nothing
// here writes to the table, so the lookups need no set-up call and no order between them.
struct api_id_entry {
    // The search key, compared for exact equality. Rows are brace-initialised, so an enumerator
    // whose value does not fit 32 unsigned bits is a narrowing error at compile time.
    uint32_t id;
    // Typed by hand beside the enumerator. The compiler checks only the id column, so renaming an
    // enumerator means editing this text as well.
    const char *name;
    // Text only, not a function pointer: a renamed routine still builds here and leaves the old
    // name in the table.
    const char *routine;
};

// Row order does not matter to the result, except that the first of two rows with the same id
// wins. A new id needs just one new row, but nothing checks that every enumerator has one. Do not
// assume a common prefix when parsing the names: the last row, QK_API_ZELK, lacks the ID part that
// the others carry.
constexpr api_id_entry kApiIds[] = {
    {QK_API_ID_MEM_SET, "QK_API_ID_MEM_SET", "qk_api_memset"},
    {QK_API_ID_MEM_CPY, "QK_API_ID_MEM_CPY", "qk_api_memcpy"},
    {QK_API_ID_POOLING_PARALLEL, "QK_API_ID_POOLING_PARALLEL", "qk_api_pooling"},
    {QK_API_ID_ARITHMETIC, "QK_API_ID_ARITHMETIC", "qk_api_arithmetic"},
    {QK_API_ID_SORT, "QK_API_ID_SORT", "qk_api_sort"},
    {QK_API_ID_SCALE, "QK_API_ID_SCALE", "qk_api_scale_forward"},
    {QK_API_ID_FC, "QK_API_ID_FC", "qk_api_fc"},
    {QK_API_ID_BATCH_MATMUL, "QK_API_ID_BATCH_MATMUL", "qk_api_batch_matmul"},
    {QK_API_ID_POOLING_FIX8B, "QK_API_ID_POOLING_FIX8B", "qk_api_pooling_fix8b"},
    {QK_API_ID_BNSCALE_FIX8B, "QK_API_ID_BNSCALE_FIX8B", "qk_api_bnscale_fix8b_forward"},
    {QK_API_ID_ELTWISE, "QK_API_ID_ELTWISE", "qk_api_eltwise"},
    {QK_API_ID_ELTWISE_FIX8B, "QK_API_ID_ELTWISE_FIX8B", "qk_api_eltwise_fix8b"},
    {QK_API_ID_PRELU, "QK_API_ID_PRELU", "qk_api_prelu"},
    {QK_API_ID_PRELU_FIX8B, "QK_API_ID_PRELU_FIX8B", "qk_api_prelu_fix8b"},
    {QK_API_ID_RELU, "QK_API_ID_RELU", "qk_api_relu"},
    {QK_API_ID_DEPTHWISE_NORMAL, "QK_API_ID_DEPTHWISE_NORMAL", "qk_api_depthwise_normal"},
    {QK_API_ID_CONV_QUANT_SYM, "QK_API_ID_CONV_QUANT_SYM", "qk_api_conv_quant_sym"},
    {QK_API_ID_CONV_FLOAT, "QK_API_ID_CONV_FLOAT", "qk_api_conv_float"},
    {QK_API_ID_DEPTHWISE_FIX8B_NORMAL, "QK_API_ID_DEPTHWISE_FIX8B_NORMAL", "qk_api_depthwise_fix8b_normal"},
    {QK_API_ID_SOFTMAX, "QK_API_ID_SOFTMAX", "qk_api_softmax"},
    {QK_API_ID_FC_FIX8B, "QK_API_ID_FC_FIX8B", "qk_api_fc_quant_sym"},
    {QK_API_ID_SOFTMAX_TFLITE_FIX8B, "QK_API_ID_SOFTMAX_TFLITE_FIX8B", "qk_api_softmax_tflite_fix8b"},
    {QK_API_ID_BATCH_MATMUL_FIX8B, "QK_API_ID_BATCH_MATMUL_FIX8B", "qk_api_batch_matmul_fix8b"},
    {QK_API_ID_REDUCE, "QK_API_ID_REDUCE", "qk_api_reduce"},
    {QK_API_ID_BCBINARY_FIX8B, "QK_API_ID_BCBINARY_FIX8B", "qk_api_bcbinary_fix8b"},
    {QK_API_ID_BN_FWD_INF_PARALLEL, "QK_API_ID_BN_FWD_INF_PARALLEL", "qk_api_batchnorm_forward"},
    {QK_API_ID_CONST_BINARY_FIX8B, "QK_API_ID_CONST_BINARY_FIX8B", "qk_api_const_binary_fix8b"},
    {QK_API_ID_REDUCE_FIX8B, "QK_API_ID_REDUCE_FIX8B", "qk_api_reduce_fix8b"},
    {QK_API_ID_INDEX_SELECT, "QK_API_ID_INDEX_SELECT", "qk_api_index_select"},
    {QK_API_ID_ACTIVE, "QK_API_ID_ACTIVE", "qk_api_active"},
    {QK_API_ID_TRANSPOSE, "QK_API_ID_TRANSPOSE", "qk_api_transpose"},
    {QK_API_ID_CONCAT, "QK_API_ID_CONCAT", "qk_api_concat"},
    {QK_API_ID_UPSAMPLE, "QK_API_ID_UPSAMPLE", "qk_api_upsample"},
    {QK_API_ID_DEPTH2SPACE, "QK_API_ID_DEPTH2SPACE", "qk_api_depth2space"},
    {QK_API_ID_REQUANT_INT, "QK_API_ID_REQUANT_INT", "qk_api_requant_int"},
    {QK_API_ID_REQUANT_FLOAT, "QK_API_ID_REQUANT_FLOAT", "qk_api_requant_float"},
    {QK_API_ID_TOPK, "QK_API_ID_TOPK", "qk_api_topk"},
    {QK_API_ID_INTERP_PARALLEL, "QK_API_ID_INTERP_PARALLEL", "qk_api_interp"},
    {QK_API_ID_GEMM, "QK_API_ID_GEMM", "qk_api_gemm"},
    {QK_API_ID_DEQUANT_INT, "QK_API_ID_DEQUANT_INT", "qk_api_dequant_int"},
    {QK_API_ID_DEQUANT_FLOAT, "QK_API_ID_DEQUANT_FLOAT", "qk_api_dequant_float"},
    {QK_API_ID_ROUND_FP, "QK_API_ID_ROUND_FP", "qk_api_round_fp"},
    {QK_API_ID_ARG, "QK_API_ID_ARG", "qk_api_arg"},
    {QK_API_ID_GATHER_ND_TF, "QK_API_ID_GATHER_ND_TF", "qk_api_gather_nd_tf"},
    {QK_API_ID_YOLO, "QK_API_ID_YOLO", "qk_api_yolo"},
    {QK_API_ID_SORT_PER_DIM, "QK_API_ID_SORT_PER_DIM", "qk_api_sort_per_dim"},
    {QK_API_ID_CONSTANT_FILL, "QK_API_ID_CONSTANT_FILL", "qk_api_constant_fill"},
    {QK_API_ID_ROI_POOLING, "QK_API_ID_ROI_POOLING", "qk_api_roi_pooling"},
    {QK_API_ID_NMS, "QK_API_ID_NMS", "qk_api_nms"},
    {QK_API_ID_SSD_DETECT_OUT, "QK_API_ID_SSD_DETECT_OUT", "qk_api_ssd_detect_out"},
    {QK_API_ID_ARITHMETIC_SHIFT, "QK_API_ID_ARITHMETIC_SHIFT", "qk_api_arithmetic_shift"},
    {QK_API_ID_ROI_ALIGN, "QK_API_ID_ROI_ALIGN", "qk_api_roi_align"},
    {QK_API_ID_WHERE, "QK_API_ID_WHERE", "qk_api_where"},
    {QK_API_ID_PSROI_POOLING, "QK_API_ID_PSROI_POOLING", "qk_api_psroi_pooling"},
    {QK_API_ID_COLUMN_HASH, "QK_API_ID_COLUMN_HASH", "qk_api_column_hash"},
    {QK_API_ID_SHIFT, "QK_API_ID_SHIFT", "qk_api_shift"},
    {QK_API_ID_TILE, "QK_API_ID_TILE", "qk_api_tile"},
    {QK_API_ID_SPLIT, "QK_API_ID_SPLIT", "qk_api_split"},
    {QK_API_ID_YOLOV3_DETECT_OUT, "QK_API_ID_YOLOV3_DETECT_OUT", "qk_api_yolov3_detect_out"},
    {QK_API_ID_MASKED_SELECT, "QK_API_ID_MASKED_SELECT", "qk_api_masked_select"},
    {QK_API_ID_UPSAMPLE_MASK, "QK_API_ID_UPSAMPLE_MASK", "qk_api_upsample_mask_forward"},
    {QK_API_ID_BINARY_SHIFT, "QK_API_ID_BINARY_SHIFT", "qk_api_binary_shift"},
    {QK_API_ID_PRIOR_BOX, "QK_API_ID_PRIOR_BOX", "qk_api_prior_box"},
    {QK_API_ID_QUANT_DIV, "QK_API_ID_QUANT_DIV", "qk_api_quant_div"},
    {QK_API_ID_STRIDESLICE, "QK_API_ID_STRIDESLICE", "qk_api_strideslice"},
    {QK_API_ID_MASKED_FILL, "QK_API_ID_MASKED_FILL", "qk_api_masked_fill"},
    {QK_API_ID_BATCH2SPACE, "QK_API_ID_BATCH2SPACE", "qk_api_batch2space"},
    {QK_API_ID_GRID_SAMPLE, "QK_API_ID_GRID_SAMPLE", "qk_api_grid_sample"},
    {QK_API_ID_SHUFFLE_CHANNEL, "QK_API_ID_SHUFFLE_CHANNEL", "qk_api_shuffle_channel"},
    {QK_API_ID_ADAPTIVE_POOL, "QK_API_ID_ADAPTIVE_POOL", "qk_api_adaptive_pool"},
    {QK_API_ID_BCBINARY_FLOAT, "QK_API_ID_BCBINARY_FLOAT", "qk_api_bcbinary_float"},
    {QK_API_ID_EMBEDDING_BAG, "QK_API_ID_EMBEDDING_BAG", "qk_api_embedding_bag"},
    {QK_API_ID_TRIANGULARIZE, "QK_API_ID_TRIANGULARIZE", "qk_api_triangularize"},
    {QK_API_ID_EMBEDDING_BAG_FIX8B, "QK_API_ID_EMBEDDING_BAG_FIX8B", "qk_api_embedding_bag_fix8b"},
    {QK_API_ID_PROPOSAL_LAYER, "QK_API_ID_PROPOSAL_LAYER", "qk_api_proposal_layer"},
    {QK_API_ID_INDEX_PUT, "QK_API_ID_INDEX_PUT", "qk_api_index_put"},
    {QK_API_ID_DEFORM_GATHER, "QK_API_ID_DEFORM_GATHER", "qk_api_deform_gather"},
    {QK_API_ID_BILINEAR_INTERPOLATE, "QK_API_ID_BILINEAR_INTERPOLATE", "qk_api_bilinear_interpolate"},
    {QK_API_ID_CONV_REQUANT, "QK_API_ID_CONV_REQUANT", "qk_api_conv_requant"},
    {QK_API_ID_GROUP_NORM, "QK_API_ID_GROUP_NORM", "qk_api_group_norm"},
    {QK_API_ID_LAYER_NORM, "QK_API_ID_LAYER_NORM", "qk_api_layer_norm"},
    {QK_API_ID_COL2IM, "QK_API_ID_COL2IM", "qk_api_col2im"},
    {QK_API_ID_REVERSE, "QK_API_ID_REVERSE", "qk_api_reverse"},
    {QK_API_ID_CONST_BINARY_FLOAT, "QK_API_ID_CONST_BINARY_FLOAT", "qk_api_const_binary_float"},
    {QK_API_ID_BATCH_MATMUL_FIX8B_EXT, "QK_API_ID_BATCH_MATMUL_FIX8B_EXT", "qk_api_batch_matmul_fix8b_ext"},
    {QK_API_ID_PIXEL_NORM, "QK_API_ID_PIXEL_NORM", "qk_api_pixel_norm"},
    {QK_API_ID_CLIP_FLOAT, "QK_API_ID_CLIP_FLOAT", "qk_api_clip_float"},
    {QK_API_ID_PIXEL_NORM_FIX8B, "QK_API_ID_PIXEL_NORM_FIX8B", "qk_api_pixel_norm_fix8b"},
    {QK_API_ID_MEMCPY_BYTE, "QK_API_ID_MEMCPY_BYTE", "qk_api_memcpy_byte"},
    {QK_API_ID_MEMCPY_WSTRIDE, "QK_API_ID_MEMCPY_WSTRIDE", "qk_api_memcpy_wstride"},
    {QK_API_ID_SET_PROFILE_ENABLE, "QK_API_ID_SET_PROFILE_ENABLE", "qk_api_set_profile"},
    {QK_API_ID_GET_PROFILE_DATA, "QK_API_ID_GET_PROFILE_DATA", "qk_api_get_profile_data"},
    {QK_API_ID_MULTI_FULLNET, "QK_API_ID_MULTI_FULLNET", "qk_api_multi_fullnet"},
    {QK_API_ID_DYNAMIC_FULLNET, "QK_API_ID_DYNAMIC_FULLNET", "qk_api_dynamic_fullnet"},
    {QK_API_ZELK, "QK_API_ZELK", "qk_api_zelk"},
};

// Walks the table from the top and stops at the first match. QK_API_ID_SORT sits in the fifth row
// and is found there, while an unknown id is compared with every row. The pointer leads into the
// constant table, so it stays valid for the whole run and must not be freed.
const api_id_entry *find_api_id(uint32_t id) {
    // The loop variable has to be a reference: its address is returned, and a copy would be gone
    // once the function ends.
    for (const api_id_entry &e : kApiIds)
        if (e.id == id) return &e;
    // Null is the only sign of an unknown id; the table has no closing marker row, so callers test
    // the pointer before reading a column.
    return nullptr;
}

}  // namespace

// The result is a string literal owned by the program: callers may keep it but not free or change
// it.
const char *qk_api_id_name(uint32_t id) {
    const api_id_entry *e = find_api_id(id);
    // The null test comes before the member access, because an id without a row gives no entry to
    // read.
    return e ? e->name : "";
}

// The routine has to be looked up, since it cannot be derived by lower-casing the enumerator:
// QK_API_ID_FC_FIX8B gives qk_api_fc_quant_sym, and QK_API_ID_SCALE gives qk_api_scale_forward.
const char *qk_api_id_routine(uint32_t id) {
    const api_id_entry *e = find_api_id(id);
    // Both lookups use the same search, so an id that has no name here has no routine either.
    return e ? e->routine : "";
}
