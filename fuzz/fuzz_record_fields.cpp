// Field layouts of the records the driver seeds by kind (see the header).
#include "fuzz_record_fields.h"

#include "nodechip_batch_matmul.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_col2im.h"
#include "nodechip_column_hash.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_deform_gather.h"
#include "nodechip_depthwise.h"
#include "nodechip_depthwise_fix8b.h"
#include "nodechip_fc.h"
#include "nodechip_gemm.h"
#include "nodechip_group_norm.h"
#include "nodechip_nms.h"
#include "nodechip_pixel_norm.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "nodechip_prior_box.h"
#include "nodechip_proposal_layer.h"
#include "nodechip_psroi_pooling.h"
#include "nodechip_quant_div.h"
#include "nodechip_roi_align.h"
#include "nodechip_roi_pooling.h"
#include "nodechip_scale.h"
#include "nodechip_softmax.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "nodechip_sort.h"
#include "nodechip_sort_per_dim.h"
#include "nodechip_ssd_detect_out.h"
#include "nodechip_topk.h"
#include "nodechip_triangularize.h"
#include "nodechip_yolo_parallel.h"
#include "nodechip_yolov3_detect_out.h"
#include "qk_api_id.h"

namespace qk_fuzz {

// Looks up the layout of one record id and returns it by value. Each row gives a field's byte
// offset, the width of one element in bytes, the number of elements and the kind of value. Offsets
// and sizes come from the record types, so they follow when a field moves. Widths, counts and
// kinds are written by hand and must be changed here together with the type, and a new field needs
// a row of its own.
record_layout generic_record_layout(uint32_t id) {
    // The row order has no effect on where a field lies, since each offset stands on its own. The
    // record size is taken with sizeof rather than added up from the rows, because a type may hold
    // padding that no row describes.
    switch (id) {
    // The inputs are one row of 11 addresses of 8 bytes, 88 bytes in a single run. Most fields sit
    // in the nested param member, and offsetof with param.input still counts from the start of the
    // whole record, which is what a row needs. mode lies outside param. The rows cover 116 bytes;
    // alignment to 8 could make the type 120, so the size must come from sizeof.
    case QK_API_ID_COLUMN_HASH:
        return {sizeof(qk_api_column_hash_t), {
                {offsetof(qk_api_column_hash_t, param.input), 8, 11, K_ADDR},
                {offsetof(qk_api_column_hash_t, param.output), 8, 1, K_ADDR},
                {offsetof(qk_api_column_hash_t, param.buffer), 8, 1, K_ADDR},
                {offsetof(qk_api_column_hash_t, param.len), 4, 1, K_EXTENT},
                {offsetof(qk_api_column_hash_t, param.init), 4, 1, K_FLAG},
                {offsetof(qk_api_column_hash_t, mode), 4, 1, K_CODE}}};
    // Arrays take one row each: input_shape and pad have 4 elements, while kernel, stride and
    // dilation have 2, so those five rows cover 56 bytes. groups is marked K_ONE instead of
    // K_EXTENT, which keeps it apart from the ordinary sizes such as output_c. The upper limit of
    // the relu is K_FLOAT here, while the quantized convolution below marks its limit K_VALUE. The
    // 17 rows cover 120 bytes.
    case QK_API_ID_CONV_FLOAT:
        return {sizeof(qk_api_conv_float_t), {
                {offsetof(qk_api_conv_float_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_float_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_float_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_float_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_float_t, input_shape), 4, 4, K_EXTENT},
                {offsetof(qk_api_conv_float_t, groups), 4, 1, K_ONE},
                {offsetof(qk_api_conv_float_t, output_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_conv_float_t, kernel), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_float_t, stride), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_float_t, dilation), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_float_t, pad), 4, 4, K_PAD},
                {offsetof(qk_api_conv_float_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_float_t, do_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_float_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_conv_float_t, result_add), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_float_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_float_t, output_dtype), 4, 1, K_DTYPE}}};
    // Here the shape, kernel, stride, pad and dilation are separate scalar fields, so each has a
    // row with count 1, where the float convolution uses arrays. There is no groups row and no
    // output channel row, as c is the one channel count. A single dtype row serves the record.
    // Four addresses and 18 words of 4 bytes give 32 + 72 = 104 bytes.
    case QK_API_ID_DEPTHWISE_NORMAL:
        return {sizeof(qk_api_depthwise_normal_t), {
                {offsetof(qk_api_depthwise_normal_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_normal_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_normal_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_normal_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_normal_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_normal_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_normal_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_normal_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_normal_t, kh), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, kw), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, stride_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, stride_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, pad_top), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_normal_t, pad_bottom), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_normal_t, pad_left), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_normal_t, pad_right), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_normal_t, dilation_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, dilation_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_normal_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_normal_t, do_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_normal_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_depthwise_normal_t, dtype), 4, 1, K_DTYPE}}};
    // The sizes are the rows and columns of L and the columns of R; no row exists for a row count
    // of R. Each of the four operands, L, R, Y and bias, has both an address and a dtype of its
    // own. The relu limit is K_FLOAT and rshift_num is K_SHIFT, side by side in the same record.
    // The rows cover 32 + 48 = 80 bytes.
    case QK_API_ID_FC:
        return {sizeof(qk_api_fc_t), {
                {offsetof(qk_api_fc_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, R_transpose), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, have_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, L_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, R_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, Y_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, bias_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_fc_t, rshift_num), 4, 1, K_SHIFT}}};
    // This id uses the same type, qk_api_fc_t, as the case above, and its rows are the same one by
    // one. A change to that type or to the kind of one of its fields has to be made in both cases,
    // or the two ids would describe the same bytes differently.
    case QK_API_ID_FC_FIX8B:
        return {sizeof(qk_api_fc_t), {
                {offsetof(qk_api_fc_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_fc_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_fc_t, R_transpose), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, have_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, L_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, R_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, Y_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, bias_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_fc_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_fc_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_fc_t, rshift_num), 4, 1, K_SHIFT}}};
    // Compared with the fully connected record there is no bias address or flag, no relu and no
    // shift. What remains is three addresses, three extents, the transpose flag and one dtype for
    // each of L, R and Y. That makes 3 * 8 + 7 * 4 = 52 bytes covered.
    case QK_API_ID_GEMM:
        return {sizeof(qk_api_gemm_t), {
                {offsetof(qk_api_gemm_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_gemm_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_gemm_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_gemm_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_gemm_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_gemm_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_gemm_t, R_transpose), 4, 1, K_FLAG},
                {offsetof(qk_api_gemm_t, L_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_gemm_t, R_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_gemm_t, Y_dtype), 4, 1, K_DTYPE}}};
    // L and R share the single in_dtype, so only the output has a second dtype row. The reserved
    // word between the two is listed as K_ZERO rather than left out, so the table accounts for
    // those 4 bytes as well. batch counts as an extent like the matrix sizes. The rows cover 24 +
    // 36 = 60 bytes.
    case QK_API_ID_BATCH_MATMUL:
        return {sizeof(qk_api_batch_matmul_t), {
                {offsetof(qk_api_batch_matmul_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_t, batch), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_t, in_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_t, reserved), 4, 1, K_ZERO},
                {offsetof(qk_api_batch_matmul_t, Y_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_t, relu_upper_limit), 4, 1, K_FLOAT}}};
    // The fixed-point form has its own type, unlike the fully connected pair. It adds an address
    // for zp next to zp_is_const and zp_value, both marked K_VALUE, so zp_is_const is not limited
    // to the K_FLAG kind here. L and R have separate dtypes and the output has none. The rows
    // cover 32 + 32 = 64 bytes.
    case QK_API_ID_BATCH_MATMUL_FIX8B:
        return {sizeof(qk_api_batch_matmul_fix8b_t), {
                {offsetof(qk_api_batch_matmul_fix8b_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_t, zp_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_t, batch), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_t, L_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_t, R_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_t, zp_is_const), 4, 1, K_VALUE},
                {offsetof(qk_api_batch_matmul_fix8b_t, zp_value), 4, 1, K_VALUE}}};
    // The widest of the matrix records: six addresses and 26 words, 48 + 104 = 152 bytes. It has a
    // row count for R, which the other matrix records lack, and dtypes for L, R, zp, bias and Y.
    // bias_off and bias_on are two separate flags, so rows alone do not make them agree.
    // kernel_option is K_WINDOW though it is no window size by its name, and requant_mode and
    // round_mode are K_CODE. Take care to keep these kinds when rows are moved.
    case QK_API_ID_BATCH_MATMUL_FIX8B_EXT:
        return {sizeof(qk_api_batch_matmul_fix8b_ext_t), {
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, L_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, R_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, zp_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_table_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, Y_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, batch), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, hdim), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, L_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, L_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, R_row_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, R_col_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, L_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, R_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, zp_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, Y_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, L_trans), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, R_trans), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_off), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, bias_on), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, zp_is_const), 4, 1, K_VALUE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, zp_value), 4, 1, K_VALUE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, kernel_option), 4, 1, K_WINDOW},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_mode), 4, 1, K_CODE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, is_perchannel), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_multiplier), 4, 1, K_VALUE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_offset), 4, 1, K_VALUE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, requant_shift), 4, 1, K_SHIFT},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, round_mode), 4, 1, K_CODE},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, do_sym_saturate), 4, 1, K_FLAG},
                {offsetof(qk_api_batch_matmul_fix8b_ext_t, if_relu), 4, 1, K_FLAG}}};
    // unused_addr and unused_float still have rows, with the kinds K_ADDR and K_FLOAT instead of
    // K_ZERO, so they are described like live fields. The two thresholds and sigma are floats,
    // nms_type and soft_method are codes, and box_num and max_output are extents. Four addresses
    // and nine words cover 32 + 36 = 68 bytes.
    case QK_API_ID_NMS:
        return {sizeof(qk_api_nms_t), {
                {offsetof(qk_api_nms_t, input_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_nms_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_nms_t, buffer_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_nms_t, unused_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_nms_t, nms_type), 4, 1, K_CODE},
                {offsetof(qk_api_nms_t, box_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_nms_t, overlap_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_nms_t, score_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_nms_t, sigma), 4, 1, K_FLOAT},
                {offsetof(qk_api_nms_t, soft_method), 4, 1, K_CODE},
                {offsetof(qk_api_nms_t, unused_float), 4, 1, K_FLOAT},
                {offsetof(qk_api_nms_t, v2_flag), 4, 1, K_FLAG},
                {offsetof(qk_api_nms_t, max_output), 4, 1, K_EXTENT}}};
    // Arrays dominate this record: image_sizes alone has 100 words, 400 of the 636 bytes covered.
    // input_num is K_DIMS and not K_EXTENT, and it stands beside an array of just 3 input
    // addresses. mask is listed with K_FLOAT like biases and anchors_scale, so its 9 elements are
    // float words and not integers. The hand-written counts 3, 6, 18, 3, 9 and 100 must match the
    // array lengths in the type.
    case QK_API_ID_YOLOV3_DETECT_OUT:
        return {sizeof(qk_api_yolov3_detect_out_t), {
                {offsetof(qk_api_yolov3_detect_out_t, input_addr), 8, 3, K_ADDR},
                {offsetof(qk_api_yolov3_detect_out_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_yolov3_detect_out_t, unused_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_yolov3_detect_out_t, input_num), 4, 1, K_DIMS},
                {offsetof(qk_api_yolov3_detect_out_t, batch_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, map_shapes), 4, 6, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, num_classes), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, num_boxes), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, mask_group_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, keep_top_k), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, nms_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_yolov3_detect_out_t, confidence_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_yolov3_detect_out_t, biases), 4, 18, K_FLOAT},
                {offsetof(qk_api_yolov3_detect_out_t, anchors_scale), 4, 3, K_FLOAT},
                {offsetof(qk_api_yolov3_detect_out_t, mask), 4, 9, K_FLOAT},
                {offsetof(qk_api_yolov3_detect_out_t, yolo_mode), 4, 1, K_CODE},
                {offsetof(qk_api_yolov3_detect_out_t, box_elems), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, letterbox_nms), 4, 1, K_FLAG},
                {offsetof(qk_api_yolov3_detect_out_t, image_sizes), 4, 100, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, net_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolov3_detect_out_t, net_w), 4, 1, K_EXTENT}}};
    // The record has addresses at both ends of the list: three inputs first, and the two outputs
    // after the scalar words. Each offset is taken from the type, so nothing here assumes that
    // addresses come first. anchor_scales and anchor_ratios have 5 elements each, whatever
    // scales_num and ratios_num hold, because a row covers the array as declared. The rows cover
    // 24 + 96 + 16 = 136 bytes.
    case QK_API_ID_PROPOSAL_LAYER:
        return {sizeof(qk_api_proposal_t), {
                {offsetof(qk_api_proposal_t, input_addrs), 8, 3, K_ADDR},
                {offsetof(qk_api_proposal_t, feat_stride), 4, 1, K_WINDOW},
                {offsetof(qk_api_proposal_t, min_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, pre_nms_topN), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, post_nms_topN), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, nms_thresh), 4, 1, K_FLOAT},
                {offsetof(qk_api_proposal_t, score_thresh), 4, 1, K_FLOAT},
                {offsetof(qk_api_proposal_t, base_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, scales_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, ratios_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, anchor_scales), 4, 5, K_FLOAT},
                {offsetof(qk_api_proposal_t, anchor_ratios), 4, 5, K_FLOAT},
                {offsetof(qk_api_proposal_t, batch_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, map_height), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, map_width), 4, 1, K_EXTENT},
                {offsetof(qk_api_proposal_t, reserved), 4, 1, K_ZERO},
                {offsetof(qk_api_proposal_t, output_score), 4, 1, K_FLAG},
                {offsetof(qk_api_proposal_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_proposal_t, score_output_addr), 8, 1, K_ADDR}}};
    // There is no dtype row in this record. background_label_id is marked K_CODE like code_type
    // and box_layout, while the class counts and both top-k limits are K_EXTENT. The three floats
    // are the two thresholds and eta. With four addresses and 14 words the rows cover 32 + 56 = 88
    // bytes.
    case QK_API_ID_SSD_DETECT_OUT:
        return {sizeof(qk_api_ssd_detect_out_t), {
                {offsetof(qk_api_ssd_detect_out_t, loc_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_ssd_detect_out_t, conf_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_ssd_detect_out_t, prior_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_ssd_detect_out_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_ssd_detect_out_t, batch_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, num_priors), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, num_classes), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, num_loc_classes), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, share_location), 4, 1, K_FLAG},
                {offsetof(qk_api_ssd_detect_out_t, background_label_id), 4, 1, K_CODE},
                {offsetof(qk_api_ssd_detect_out_t, top_k), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, code_type), 4, 1, K_CODE},
                {offsetof(qk_api_ssd_detect_out_t, keep_top_k), 4, 1, K_EXTENT},
                {offsetof(qk_api_ssd_detect_out_t, variance_encoded_in_target), 4, 1, K_FLAG},
                {offsetof(qk_api_ssd_detect_out_t, nms_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_ssd_detect_out_t, confidence_threshold), 4, 1, K_FLOAT},
                {offsetof(qk_api_ssd_detect_out_t, eta), 4, 1, K_FLOAT},
                {offsetof(qk_api_ssd_detect_out_t, box_layout), 4, 1, K_CODE}}};
    // Both the feature map and the pooled output are given by extents, and so are roi_num, roi_len
    // and sampling_ratio. The spatial scale is the one float. plat is a K_CODE, apart from the
    // flags position_sensitive and aligned. Three addresses and 14 words cover 24 + 56 = 80 bytes.
    case QK_API_ID_ROI_ALIGN:
        return {sizeof(qk_api_roi_align_t), {
                {offsetof(qk_api_roi_align_t, input_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_align_t, rois_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_align_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_align_t, input_n), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, input_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, input_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, input_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, roi_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, roi_len), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, pooled_height), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, pooled_width), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, spatial_scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_roi_align_t, sampling_ratio), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_align_t, position_sensitive), 4, 1, K_FLAG},
                {offsetof(qk_api_roi_align_t, aligned), 4, 1, K_FLAG},
                {offsetof(qk_api_roi_align_t, plat), 4, 1, K_CODE},
                {offsetof(qk_api_roi_align_t, dtype), 4, 1, K_DTYPE}}};
    // A mix of the two styles above: the image shape, kernel, stride and dilation are arrays, but
    // the four pads are separate fields with a row each. The pads are listed left, right, top,
    // bottom, whereas the depthwise records list top and bottom first; a row copied from one to
    // the other must keep its own field name. The rows cover 16 + 60 = 76 bytes.
    case QK_API_ID_COL2IM:
        return {sizeof(qk_api_col2im_t), {
                {offsetof(qk_api_col2im_t, col_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_col2im_t, img_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_col2im_t, img_shape), 4, 4, K_EXTENT},
                {offsetof(qk_api_col2im_t, kernel), 4, 2, K_WINDOW},
                {offsetof(qk_api_col2im_t, stride), 4, 2, K_WINDOW},
                {offsetof(qk_api_col2im_t, dilation), 4, 2, K_WINDOW},
                {offsetof(qk_api_col2im_t, pad_left), 4, 1, K_PAD},
                {offsetof(qk_api_col2im_t, pad_right), 4, 1, K_PAD},
                {offsetof(qk_api_col2im_t, pad_top), 4, 1, K_PAD},
                {offsetof(qk_api_col2im_t, pad_bottom), 4, 1, K_PAD},
                {offsetof(qk_api_col2im_t, dtype), 4, 1, K_DTYPE}}};
    // Close to the align record, but without sampling_ratio, aligned and plat, and with the output
    // size named pooled_h and pooled_w. The types are separate, so rows cannot be shared between
    // the two cases even where the names agree. Three addresses and 11 words cover 24 + 44 = 68
    // bytes.
    case QK_API_ID_ROI_POOLING:
        return {sizeof(qk_api_roi_pooling_t), {
                {offsetof(qk_api_roi_pooling_t, input_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_pooling_t, rois_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_pooling_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_roi_pooling_t, input_n), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, input_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, input_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, input_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, roi_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, roi_len), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, pooled_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, pooled_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_roi_pooling_t, spatial_scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_roi_pooling_t, position_sensitive), 4, 1, K_FLAG},
                {offsetof(qk_api_roi_pooling_t, dtype), 4, 1, K_DTYPE}}};
    // The output address is listed before the rois address here, the other way round from the two
    // records above. A fourth address, scratch_addr, is a K_ADDR like the rest. The output size is
    // given by output_dim and group_size instead of a pooled height and width, and there is no
    // roi_len. The rows cover 32 + 36 = 68 bytes.
    case QK_API_ID_PSROI_POOLING:
        return {sizeof(qk_api_psroi_pooling_t), {
                {offsetof(qk_api_psroi_pooling_t, input_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_psroi_pooling_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_psroi_pooling_t, rois_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_psroi_pooling_t, scratch_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_psroi_pooling_t, input_n), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, input_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, input_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, input_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, output_dim), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, group_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, roi_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_psroi_pooling_t, spatial_scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_psroi_pooling_t, dtype), 4, 1, K_DTYPE}}};
    // The shape is folded into three extents, outer_num, chns and inner_num, in place of the n, c,
    // h and w used by most neural layer records here. scale is a float and one dtype serves input
    // and output. Two addresses and five words cover 16 + 20 = 36 bytes, which alignment to 8
    // could round up to 40 in the type.
    case QK_API_ID_SOFTMAX:
        return {sizeof(qk_api_softmax_t), {
                {offsetof(qk_api_softmax_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_softmax_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_softmax_t, outer_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_t, chns), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_t, inner_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_t, scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_softmax_t, dtype), 4, 1, K_DTYPE}}};
    // Unlike the plain softmax, this one lists n, c, h and w and a third address for a table. The
    // output has a zero point marked K_VALUE and a scale marked K_FLOAT, two kinds for two words
    // of the same width. Input and output each have a dtype. The rows cover 24 + 32 = 56 bytes.
    case QK_API_ID_SOFTMAX_TFLITE_FIX8B:
        return {sizeof(qk_api_softmax_tflite_fix8b_t), {
                {offsetof(qk_api_softmax_tflite_fix8b_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_softmax_tflite_fix8b_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_softmax_tflite_fix8b_t, table_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_softmax_tflite_fix8b_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_tflite_fix8b_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_tflite_fix8b_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_tflite_fix8b_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_softmax_tflite_fix8b_t, output_zero_point), 4, 1, K_VALUE},
                {offsetof(qk_api_softmax_tflite_fix8b_t, output_scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_softmax_tflite_fix8b_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_softmax_tflite_fix8b_t, output_dtype), 4, 1, K_DTYPE}}};
    // rshift takes one byte, and the three reserved bytes after it fill the rest of a 4-byte word:
    // 1 + 3 = 4. A width of 4 for rshift would run over into the reserved bytes, so the width
    // column matters here. The relu limit is K_VALUE, not a float, and bias and weight have dtypes
    // of their own. The rows cover 128 bytes.
    case QK_API_ID_CONV_QUANT_SYM:
        return {sizeof(qk_api_conv_quant_sym_t), {
                {offsetof(qk_api_conv_quant_sym_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_quant_sym_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_quant_sym_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_quant_sym_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_quant_sym_t, input_shape), 4, 4, K_EXTENT},
                {offsetof(qk_api_conv_quant_sym_t, groups), 4, 1, K_ONE},
                {offsetof(qk_api_conv_quant_sym_t, output_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_conv_quant_sym_t, kernel), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_quant_sym_t, stride), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_quant_sym_t, dilation), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_quant_sym_t, pad), 4, 4, K_PAD},
                {offsetof(qk_api_conv_quant_sym_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_quant_sym_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_quant_sym_t, relu_upper_limit), 4, 1, K_VALUE},
                {offsetof(qk_api_conv_quant_sym_t, rshift), 1, 1, K_SHIFT},
                {offsetof(qk_api_conv_quant_sym_t, reserved), 1, 3, K_ZERO},
                {offsetof(qk_api_conv_quant_sym_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_quant_sym_t, weight_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_quant_sym_t, bias_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_quant_sym_t, output_dtype), 4, 1, K_DTYPE}}};
    // Three widths meet in this record. requant_shift is 1 byte with 3 reserved bytes,
    // requant_offset is 2 bytes with 2 reserved bytes, and the multiplier is a full word, so the
    // five small rows come to 4 + 4 bytes before the multiplier, counting its row apart. A fifth
    // address names the requant data, and requant_is_const is a flag beside it. Unlike the
    // symmetric record there is no relu limit. The rows cover 148 bytes.
    case QK_API_ID_CONV_REQUANT:
        return {sizeof(qk_api_conv_requant_t), {
                {offsetof(qk_api_conv_requant_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_requant_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_requant_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_requant_t, requant_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_requant_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_conv_requant_t, input_shape), 4, 4, K_EXTENT},
                {offsetof(qk_api_conv_requant_t, groups), 4, 1, K_ONE},
                {offsetof(qk_api_conv_requant_t, output_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_conv_requant_t, kernel), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_requant_t, stride), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_requant_t, dilation), 4, 2, K_WINDOW},
                {offsetof(qk_api_conv_requant_t, pad), 4, 4, K_PAD},
                {offsetof(qk_api_conv_requant_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_requant_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_requant_t, do_requant), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_requant_t, requant_is_const), 4, 1, K_FLAG},
                {offsetof(qk_api_conv_requant_t, requant_shift), 1, 1, K_SHIFT},
                {offsetof(qk_api_conv_requant_t, reserved0), 1, 3, K_ZERO},
                {offsetof(qk_api_conv_requant_t, requant_offset), 2, 1, K_VALUE},
                {offsetof(qk_api_conv_requant_t, reserved1), 1, 2, K_ZERO},
                {offsetof(qk_api_conv_requant_t, requant_multiplier), 4, 1, K_VALUE},
                {offsetof(qk_api_conv_requant_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_requant_t, weight_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_requant_t, bias_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_conv_requant_t, output_dtype), 4, 1, K_DTYPE}}};
    // The geometry rows match the float depthwise record apart from the input_ prefix on the
    // shape. Input, weight and bias carry sign flags in place of dtypes, and only the output has a
    // dtype row. rshift is a full 4-byte word here, while the convolution records above keep their
    // shift in one byte. Four addresses and 23 words cover 32 + 92 = 124 bytes.
    case QK_API_ID_DEPTHWISE_FIX8B_NORMAL:
        return {sizeof(qk_api_depthwise_fix8b_normal_t), {
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_fix8b_normal_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_fix8b_normal_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_fix8b_normal_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_n), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_depthwise_fix8b_normal_t, kh), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, kw), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, stride_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, stride_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, pad_top), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_fix8b_normal_t, pad_bottom), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_fix8b_normal_t, pad_left), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_fix8b_normal_t, pad_right), 4, 1, K_PAD},
                {offsetof(qk_api_depthwise_fix8b_normal_t, dilation_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, dilation_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_depthwise_fix8b_normal_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_fix8b_normal_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_fix8b_normal_t, relu_upper_limit), 4, 1, K_VALUE},
                {offsetof(qk_api_depthwise_fix8b_normal_t, rshift), 4, 1, K_SHIFT},
                {offsetof(qk_api_depthwise_fix8b_normal_t, input_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_fix8b_normal_t, weight_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_fix8b_normal_t, bias_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_depthwise_fix8b_normal_t, output_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_depthwise_fix8b_normal_t, round_mode), 4, 1, K_CODE}}};
    // count is an 8-byte field but no address, so it has the kind K_COUNT, which no other record
    // in this table uses. Going by width alone would take it for an address. divisor is listed as
    // K_EXTENT, so it is drawn like a size and not as a free K_VALUE. The rows cover 24 + 16 = 40
    // bytes.
    case QK_API_ID_QUANT_DIV:
        return {sizeof(qk_api_quant_div_t), {
                {offsetof(qk_api_quant_div_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_quant_div_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_quant_div_t, count), 8, 1, K_COUNT},
                {offsetof(qk_api_quant_div_t, divisor), 4, 1, K_EXTENT},
                {offsetof(qk_api_quant_div_t, quant_mode), 4, 1, K_CODE},
                {offsetof(qk_api_quant_div_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_quant_div_t, output_dtype), 4, 1, K_DTYPE}}};
    // The slope appears twice: as an address, slope_global_addr, and as a single word, slope, with
    // channel_shared as a flag between shape and value. The word and upper_limit are both K_VALUE,
    // so neither is marked as a float even though this is not the fixed-point record. Three
    // addresses and eight words cover 24 + 32 = 56 bytes.
    case QK_API_ID_PRELU:
        return {sizeof(qk_api_prelu_t), {
                {offsetof(qk_api_prelu_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_t, slope_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_t, channel_shared), 4, 1, K_FLAG},
                {offsetof(qk_api_prelu_t, slope), 4, 1, K_VALUE},
                {offsetof(qk_api_prelu_t, upper_limit), 4, 1, K_VALUE},
                {offsetof(qk_api_prelu_t, dtype), 4, 1, K_DTYPE}}};
    // The same fields as the record above plus rshift, a full word marked K_SHIFT, which brings
    // the covered bytes from 56 to 60. The type is a different one, so the offsets of upper_limit
    // and dtype have to be taken from it and not from qk_api_prelu_t.
    case QK_API_ID_PRELU_FIX8B:
        return {sizeof(qk_api_prelu_fix8b_t), {
                {offsetof(qk_api_prelu_fix8b_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_fix8b_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_fix8b_t, slope_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prelu_fix8b_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_fix8b_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_fix8b_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_fix8b_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_prelu_fix8b_t, channel_shared), 4, 1, K_FLAG},
                {offsetof(qk_api_prelu_fix8b_t, slope), 4, 1, K_VALUE},
                {offsetof(qk_api_prelu_fix8b_t, rshift), 4, 1, K_SHIFT},
                {offsetof(qk_api_prelu_fix8b_t, upper_limit), 4, 1, K_VALUE},
                {offsetof(qk_api_prelu_fix8b_t, dtype), 4, 1, K_DTYPE}}};
    // The two coefficient operands are named a and b and are addresses like input and output. The
    // relu limit is K_FLOAT, in line with the float convolution. There is one dtype for the record
    // and no axis, so the shape is just n, c, h and w. The rows cover 32 + 28 = 60 bytes.
    case QK_API_ID_BN_FWD_INF_PARALLEL:
        return {sizeof(qk_api_batchnorm_forward_inference_parallel_t), {
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, a_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, b_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_batchnorm_forward_inference_parallel_t, dtype), 4, 1, K_DTYPE}}};
    // The shift is an address here, shift_global_addr, so the record has five addresses and no
    // K_SHIFT row. Signs of input, scale and bias are flags, and no dtype row exists at all. The
    // relu limit is K_VALUE as in the other fixed-point records, and round_mode is a code. The
    // rows cover 40 + 40 = 80 bytes.
    case QK_API_ID_BNSCALE_FIX8B:
        return {sizeof(qk_api_bnscale_fix8b_forward_t), {
                {offsetof(qk_api_bnscale_fix8b_forward_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_bnscale_fix8b_forward_t, scale_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_bnscale_fix8b_forward_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_bnscale_fix8b_forward_t, shift_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_bnscale_fix8b_forward_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_bnscale_fix8b_forward_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_bnscale_fix8b_forward_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_bnscale_fix8b_forward_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_bnscale_fix8b_forward_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_bnscale_fix8b_forward_t, input_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_bnscale_fix8b_forward_t, scale_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_bnscale_fix8b_forward_t, bias_sign), 4, 1, K_FLAG},
                {offsetof(qk_api_bnscale_fix8b_forward_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_bnscale_fix8b_forward_t, relu_upper_limit), 4, 1, K_VALUE},
                {offsetof(qk_api_bnscale_fix8b_forward_t, round_mode), 4, 1, K_CODE}}};
    // axis and axis_num differ in kind: the first is K_AXIS, a position in the shape, and the
    // second is K_EXTENT. There is no K_DIMS row to go with the axis, because the shape is the
    // four fixed fields n, c, h and w. Four addresses and ten words cover 32 + 40 = 72 bytes.
    case QK_API_ID_SCALE:
        return {sizeof(qk_api_scale_forward_t), {
                {offsetof(qk_api_scale_forward_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_scale_forward_t, scale_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_scale_forward_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_scale_forward_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_scale_forward_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_scale_forward_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_scale_forward_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_scale_forward_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_scale_forward_t, axis), 4, 1, K_AXIS},
                {offsetof(qk_api_scale_forward_t, axis_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_scale_forward_t, has_bias), 4, 1, K_FLAG},
                {offsetof(qk_api_scale_forward_t, if_relu), 4, 1, K_FLAG},
                {offsetof(qk_api_scale_forward_t, relu_upper_limit), 4, 1, K_FLOAT},
                {offsetof(qk_api_scale_forward_t, dtype), 4, 1, K_DTYPE}}};
    // The shape is not in the record but behind shape_global_addr. That row is K_SHAPE_ADDR rather
    // than K_ADDR, so it stays apart from the addresses of tensor data. dims and axis belong with
    // that shape and have kinds of their own. group_num is a plain extent, not the K_ONE used for
    // convolution groups. The rows cover 40 + 24 = 64 bytes.
    case QK_API_ID_GROUP_NORM:
        return {sizeof(qk_api_group_norm_t), {
                {offsetof(qk_api_group_norm_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_group_norm_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_group_norm_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_group_norm_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_group_norm_t, shape_global_addr), 8, 1, K_SHAPE_ADDR},
                {offsetof(qk_api_group_norm_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_group_norm_t, axis), 4, 1, K_AXIS},
                {offsetof(qk_api_group_norm_t, group_num), 4, 1, K_EXTENT},
                {offsetof(qk_api_group_norm_t, eps), 4, 1, K_FLOAT},
                {offsetof(qk_api_group_norm_t, affine), 4, 1, K_FLAG},
                {offsetof(qk_api_group_norm_t, dtype), 4, 1, K_DTYPE}}};
    // Compared with the group norm record there is no group_num, and mean and rstd each have an
    // output address and a flag, need_mean and need_rstd. The rows do not tie an address to its
    // flag. Six data addresses and the shape address take 56 bytes, and seven words take 28, so 84
    // bytes are covered.
    case QK_API_ID_LAYER_NORM:
        return {sizeof(qk_api_layer_norm_t), {
                {offsetof(qk_api_layer_norm_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, mean_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, rstd_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_layer_norm_t, shape_global_addr), 8, 1, K_SHAPE_ADDR},
                {offsetof(qk_api_layer_norm_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_layer_norm_t, axis), 4, 1, K_AXIS},
                {offsetof(qk_api_layer_norm_t, eps), 4, 1, K_FLOAT},
                {offsetof(qk_api_layer_norm_t, affine), 4, 1, K_FLAG},
                {offsetof(qk_api_layer_norm_t, need_mean), 4, 1, K_FLAG},
                {offsetof(qk_api_layer_norm_t, need_rstd), 4, 1, K_FLAG},
                {offsetof(qk_api_layer_norm_t, dtype), 4, 1, K_DTYPE}}};
    // The shape again lies behind a K_SHAPE_ADDR, with dims beside it, but the record has no axis
    // row. That leaves eps, the affine flag and one dtype. The rows cover 40 + 16 = 56 bytes.
    case QK_API_ID_PIXEL_NORM:
        return {sizeof(qk_api_pixel_norm_t), {
                {offsetof(qk_api_pixel_norm_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_t, shape_global_addr), 8, 1, K_SHAPE_ADDR},
                {offsetof(qk_api_pixel_norm_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_pixel_norm_t, eps), 4, 1, K_FLOAT},
                {offsetof(qk_api_pixel_norm_t, affine), 4, 1, K_FLAG},
                {offsetof(qk_api_pixel_norm_t, dtype), 4, 1, K_DTYPE}}};
    // Adds a float scale to the record above and splits dtype into one for the input and one for
    // the output, so the rows cover 64 bytes instead of 56. eps and scale remain K_FLOAT in spite
    // of the fixed-point id, so a K_VALUE taken over from another fixed-point record would be
    // wrong here.
    case QK_API_ID_PIXEL_NORM_FIX8B:
        return {sizeof(qk_api_pixel_norm_fix8b_t), {
                {offsetof(qk_api_pixel_norm_fix8b_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_fix8b_t, weight_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_fix8b_t, bias_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_fix8b_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_pixel_norm_fix8b_t, shape_global_addr), 8, 1, K_SHAPE_ADDR},
                {offsetof(qk_api_pixel_norm_fix8b_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_pixel_norm_fix8b_t, eps), 4, 1, K_FLOAT},
                {offsetof(qk_api_pixel_norm_fix8b_t, scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_pixel_norm_fix8b_t, affine), 4, 1, K_FLAG},
                {offsetof(qk_api_pixel_norm_fix8b_t, input_dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_pixel_norm_fix8b_t, output_dtype), 4, 1, K_DTYPE}}};
    // The after pads have rows of their own, pad_h_after and pad_w_after, so both sides of each
    // direction are listed. deform_groups is K_ONE like the convolution groups. modulated is a
    // flag, but offset_interleave is K_VALUE, so it is not held to the flag kind. Five addresses,
    // among them one for the mask and one for a buffer, and 19 words cover 40 + 76 = 116 bytes.
    case QK_API_ID_DEFORM_GATHER:
        return {sizeof(qk_api_deform_gather_t), {
                {offsetof(qk_api_deform_gather_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_deform_gather_t, offset_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_deform_gather_t, mask_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_deform_gather_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_deform_gather_t, buffer_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_deform_gather_t, input_n), 4, 1, K_EXTENT},
                {offsetof(qk_api_deform_gather_t, input_c), 4, 1, K_EXTENT},
                {offsetof(qk_api_deform_gather_t, input_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_deform_gather_t, input_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_deform_gather_t, modulated), 4, 1, K_FLAG},
                {offsetof(qk_api_deform_gather_t, deform_groups), 4, 1, K_ONE},
                {offsetof(qk_api_deform_gather_t, kernel_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, kernel_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, pad_h), 4, 1, K_PAD},
                {offsetof(qk_api_deform_gather_t, pad_w), 4, 1, K_PAD},
                {offsetof(qk_api_deform_gather_t, pad_h_after), 4, 1, K_PAD},
                {offsetof(qk_api_deform_gather_t, pad_w_after), 4, 1, K_PAD},
                {offsetof(qk_api_deform_gather_t, stride_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, stride_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, dilation_h), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, dilation_w), 4, 1, K_WINDOW},
                {offsetof(qk_api_deform_gather_t, mode), 4, 1, K_CODE},
                {offsetof(qk_api_deform_gather_t, offset_interleave), 4, 1, K_VALUE},
                {offsetof(qk_api_deform_gather_t, dtype), 4, 1, K_DTYPE}}};
    // The shape is stored in the record itself as 8 words, with dims of kind K_DIMS beside it. The
    // row covers the full array whatever dims holds, so with 3 dimensions the other 5 words are
    // still described as extents. diagonal is a K_VALUE, apart from the sizes. The rows cover 16 +
    // 48 = 64 bytes.
    case QK_API_ID_TRIANGULARIZE:
        return {sizeof(qk_api_triangularize_t), {
                {offsetof(qk_api_triangularize_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_triangularize_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_triangularize_t, shape), 4, 8, K_EXTENT},
                {offsetof(qk_api_triangularize_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_triangularize_t, is_upper), 4, 1, K_FLAG},
                {offsetof(qk_api_triangularize_t, diagonal), 4, 1, K_VALUE},
                {offsetof(qk_api_triangularize_t, dtype), 4, 1, K_DTYPE}}};
    // num, classes and coords are extents next to n, c, h and w; the table sets no relation
    // between c and those three. background is a K_CODE even though its name could suggest a flag,
    // while use_softmax and global_path are flags. Three addresses and 11 words cover 24 + 44 = 68
    // bytes.
    case QK_API_ID_YOLO:
        return {sizeof(qk_api_yolo_t), {
                {offsetof(qk_api_yolo_t, input_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_yolo_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_yolo_t, buffer_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_yolo_t, n), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, c), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, h), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, w), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, num), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, classes), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, coords), 4, 1, K_EXTENT},
                {offsetof(qk_api_yolo_t, background), 4, 1, K_CODE},
                {offsetof(qk_api_yolo_t, use_softmax), 4, 1, K_FLAG},
                {offsetof(qk_api_yolo_t, dtype), 4, 1, K_DTYPE},
                {offsetof(qk_api_yolo_t, global_path), 4, 1, K_FLAG}}};
    // min_sizes and min_size are two different fields: the plural is an array of 8 floats, the
    // singular a single K_EXTENT word, and the same goes for max_sizes and max_size. Mixing them
    // up would still compile, with the wrong count and kind. The four float arrays cover 4 * 8 * 4
    // = 128 of the 204 bytes. step_h, step_w, offset and int8_scale are floats as well.
    case QK_API_ID_PRIOR_BOX:
        return {sizeof(qk_api_prior_box_t), {
                {offsetof(qk_api_prior_box_t, work_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prior_box_t, output_global_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_prior_box_t, min_sizes), 4, 8, K_FLOAT},
                {offsetof(qk_api_prior_box_t, max_sizes), 4, 8, K_FLOAT},
                {offsetof(qk_api_prior_box_t, aspect_ratios), 4, 8, K_FLOAT},
                {offsetof(qk_api_prior_box_t, variances), 4, 8, K_FLOAT},
                {offsetof(qk_api_prior_box_t, min_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, max_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, num_aspect_ratios), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, var_size), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, step_h), 4, 1, K_FLOAT},
                {offsetof(qk_api_prior_box_t, step_w), 4, 1, K_FLOAT},
                {offsetof(qk_api_prior_box_t, img_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, img_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, layer_h), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, layer_w), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, num_priors), 4, 1, K_EXTENT},
                {offsetof(qk_api_prior_box_t, offset), 4, 1, K_FLOAT},
                {offsetof(qk_api_prior_box_t, clip), 4, 1, K_FLAG},
                {offsetof(qk_api_prior_box_t, int8_scale), 4, 1, K_FLOAT},
                {offsetof(qk_api_prior_box_t, dtype), 4, 1, K_DTYPE}}};
    // Data and index have separate addresses on both the input and the output side. Two flags,
    // idx_enable and idx_auto, concern the index. The last row is named dtype_flags but has the
    // kind K_DTYPE, so it is treated like the dtype of other records. Four addresses and six words
    // cover 32 + 24 = 56 bytes.
    case QK_API_ID_SORT:
        return {sizeof(qk_api_sort_t), {
                {offsetof(qk_api_sort_t, input_data_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_t, input_index_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_t, output_data_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_t, output_index_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_t, len), 4, 1, K_EXTENT},
                {offsetof(qk_api_sort_t, topk), 4, 1, K_EXTENT},
                {offsetof(qk_api_sort_t, is_descend), 4, 1, K_FLAG},
                {offsetof(qk_api_sort_t, idx_enable), 4, 1, K_FLAG},
                {offsetof(qk_api_sort_t, idx_auto), 4, 1, K_FLAG},
                {offsetof(qk_api_sort_t, dtype_flags), 4, 1, K_DTYPE}}};
    // reserved is given as 8 elements of 1 byte and not as one 8-byte element, which keeps it from
    // looking like a fifth address. stride is a K_EXTENT here, unlike the K_WINDOW strides of the
    // convolution records, as it stands with batch and length. The rows cover 32 + 8 + 28 = 68
    // bytes.
    case QK_API_ID_TOPK:
        return {sizeof(qk_api_topk_t), {
                {offsetof(qk_api_topk_t, input_data_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_topk_t, input_index_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_topk_t, output_data_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_topk_t, output_index_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_topk_t, reserved), 1, 8, K_ZERO},
                {offsetof(qk_api_topk_t, indices_given), 4, 1, K_FLAG},
                {offsetof(qk_api_topk_t, k), 4, 1, K_EXTENT},
                {offsetof(qk_api_topk_t, descending), 4, 1, K_FLAG},
                {offsetof(qk_api_topk_t, batch), 4, 1, K_EXTENT},
                {offsetof(qk_api_topk_t, length), 4, 1, K_EXTENT},
                {offsetof(qk_api_topk_t, stride), 4, 1, K_EXTENT},
                {offsetof(qk_api_topk_t, dtype), 4, 1, K_DTYPE}}};
    // dims and dim differ by one letter but not in width: dims is the K_DIMS row for the 8-word
    // shape and dim is the K_AXIS row, so swapping their kinds would go unnoticed by the compiler.
    // reserved is 2 words here, against 8 single bytes in the record above. The rows cover 32 + 56
    // = 88 bytes.
    case QK_API_ID_SORT_PER_DIM:
        return {sizeof(qk_api_sort_per_dim_t), {
                {offsetof(qk_api_sort_per_dim_t, input_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_per_dim_t, output_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_per_dim_t, output_index_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_per_dim_t, buffer_addr), 8, 1, K_ADDR},
                {offsetof(qk_api_sort_per_dim_t, shape), 4, 8, K_EXTENT},
                {offsetof(qk_api_sort_per_dim_t, dims), 4, 1, K_DIMS},
                {offsetof(qk_api_sort_per_dim_t, dim), 4, 1, K_AXIS},
                {offsetof(qk_api_sort_per_dim_t, reserved), 4, 2, K_ZERO},
                {offsetof(qk_api_sort_per_dim_t, descending), 4, 1, K_FLAG},
                {offsetof(qk_api_sort_per_dim_t, dtype), 4, 1, K_DTYPE}}};
    // An id without a layout gives size 0 and no rows. As each layout above has a nonzero size, a
    // caller can tell an unknown id by the 0. A new id needs its own case here and the header of
    // its record type above.
    default:
        return {0, {}};
    }
}

}  // namespace qk_fuzz
