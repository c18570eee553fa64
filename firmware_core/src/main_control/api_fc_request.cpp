// Bodies of the router's rows of ids 7 (fully connected layer) and 21 (its int8 form).
#include <string.h>

#include "nodechip_fc.h"
#include "tpu_utils.h"

// Inline body: the router starts the request before it and polls after it. The record must hold at
// least sizeof(qk_api_fc_t) filled bytes.
void qk::api_fc_request(const void *record) {
    qk_api_fc_t api;
    memcpy(&api, record, sizeof(api));
    // The types convert in argument order: L, R, then Y.
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)api.L_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)api.Y_dtype);
    // No row count is passed for R: its inner extent is that of L, L_col_num, and R_transpose goes
    // along to the layer.
    nodechip_fc(api.L_global_addr, api.R_global_addr, api.bias_global_addr, api.Y_global_addr,
                api.L_row_num, api.L_col_num, api.R_col_num, api.R_transpose, api.have_bias,
                L_dtype, R_dtype, Y_dtype, api.if_relu, api.relu_upper_limit);
}

// Reads the same record struct as the float form, but uses bias_dtype and rshift_num, which that
// form ignores, and leaves relu_upper_limit unread.
void qk::api_fc_fix8b_request(const void *record) {
    qk_api_fc_t api;
    memcpy(&api, record, sizeof(api));
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)api.L_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)api.Y_dtype);
    const data_type_t bias_dtype = tpu_type_convert((qk_data_type_t)api.bias_dtype);
    // Only the two 16-bit integer types set this flag. It is all the layer learns of the output
    // type, so Y's signedness is not passed.
    const int Y_is_16bit = Y_dtype == DT_UINT16 || Y_dtype == DT_INT16;
    // The layer takes signedness flags instead of types: an L of DT_INT8 passes 1, one of DT_UINT8
    // passes 0.
    nodechip_fc_quant_sym(api.L_global_addr, api.R_global_addr, api.bias_global_addr,
                          api.Y_global_addr, api.L_row_num, api.L_col_num, api.R_col_num,
                          api.R_transpose, api.have_bias, tpu_is_data_type_signed(L_dtype) ? 1 : 0,
                          tpu_is_data_type_signed(R_dtype) ? 1 : 0,
                          tpu_is_data_type_signed(bias_dtype) ? 1 : 0, api.rshift_num, Y_is_16bit,
                          api.if_relu);
}
