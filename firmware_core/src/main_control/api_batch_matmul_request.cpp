// The request bodies of the batch matrix products: ids 8 and 23 as inline
// rows, id 85 as a handler with its own size check.
#include <string.h>

#include "api_route.h"
#include "nodechip_batch_matmul.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// The 3-entry shapes of ids 8 and 23: (batch, rows, inner), (batch, inner, columns).
struct record_shapes {
    int L[3], R[3];
};

// Writes the inner extent into both shapes, so L and R agree on it by construction: batch 2, rows
// 3, inner 4 and 5 columns give L (2, 3, 4) and R (2, 4, 5).
record_shapes shapes_of(int batch, int rows, int inner, int cols) {
    return {{batch, rows, inner}, {batch, inner, cols}};
}

}  // namespace

// Inline body: run_inline_row has already filled the record buffer and calls tpu_initialize
// (unless the row keeps its ids) before this and a poll after it, so the body only unpacks and
// issues the layer.
void qk::api_batch_matmul_request(const void *record) {
    qk_api_batch_matmul_t api;
    // Copies the whole struct, so the row's record_size must cover it: the router's buffer is
    // filled only up to that size.
    memcpy(&api, record, sizeof(api));
    const record_shapes s = shapes_of(api.batch, api.L_row_num, api.L_col_num, api.R_col_num);
    // One type serves both operands; the record's only other type is that of Y.
    const data_type_t in_dtype = tpu_type_convert((qk_data_type_t)api.in_dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)api.Y_dtype);
    nodechip_batch_matmul_float(api.L_global_addr, api.R_global_addr, 0, api.Y_global_addr,
                                in_dtype, Y_dtype, api.relu_upper_limit, s.L, s.R, 3, 3,
                                nullptr, nullptr, 0, 0, 0, 0, api.if_relu != 0);
}

// Differs from the float body in converting L and R separately and in passing zero-point fields.
// The two types after them are fixed at DT_INT32, and no output type is read from the record.
void qk::api_batch_matmul_fix8b_request(const void *record) {
    qk_api_batch_matmul_fix8b_t api;
    memcpy(&api, record, sizeof(api));
    const record_shapes s = shapes_of(api.batch, api.L_row_num, api.L_col_num, api.R_col_num);
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)api.L_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    nodechip_batch_matmul_fix8b(api.L_global_addr, api.R_global_addr, 0, api.zp_global_addr,
                                api.Y_global_addr, L_dtype, R_dtype, DT_INT32, DT_INT32, s.L,
                                s.R, 3, 3, nullptr, nullptr, 0, 0, 0, 0, api.zp_is_const,
                                api.zp_value, 0, -1, 0, 0, 0, (round_mode_t)1);
}

// Unlike the two bodies above, this handler is called directly by run_row, so it reads its own
// record, starts the request and waits for it.
int32_t qk_api_batch_matmul_fix8b_ext(const void *payload, uint32_t size) {
    qk_api_batch_matmul_fix8b_ext_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_batch_matmul",
                              QK_API_BATCH_MATMUL_FIX8B_EXT_SIZE_LINE,
                              "qk_api_batch_matmul_fix8b_ext",
                              "size == sizeof(qk_api_batch_matmul_fix8b_ext_t)");
    // An hdim of 0 or 1 means 3-D. With batch 2, 3 rows and 5 columns, hdim 1 gives L (2, 3, 5, 1)
    // and hdim 4 gives (2, 3, 4, 5).
    const bool four = api.hdim >= 2;
    // 3-D: (batch, rows, columns, 1); 4-D: (batch, rows, H, columns).
    const int L_shape[4] = {api.batch, api.L_row_num, four ? api.hdim : api.L_col_num,
                            four ? api.L_col_num : 1};
    // The rows of R come from the record, not from L_col_num as in shapes_of, because the
    // transpose flags can change which extents meet.
    const int R_shape[4] = {api.batch, api.R_row_num, four ? api.hdim : api.R_col_num,
                            four ? api.R_col_num : 1};
    // At rank 3 the trailing 1 of each shape array lies outside the dimensions passed on.
    const int dims = four ? 4 : 3;
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)api.L_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    const data_type_t zp_dtype = tpu_type_convert((qk_data_type_t)api.zp_dtype);
    const data_type_t bias_dtype = tpu_type_convert((qk_data_type_t)api.bias_dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)api.Y_dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)api.round_mode);
    // Only a nonzero bias_off together with a zero bias_on turns the bias off; a record with both
    // fields zero counts as having one.
    const int has_bias = api.bias_off == 0 || api.bias_on != 0;
    tpu_initialize();
    nodechip_batch_matmul_fix8b_v2(
        api.L_global_addr, api.R_global_addr, api.bias_global_addr, api.zp_global_addr,
        api.Y_global_addr, L_dtype, R_dtype, zp_dtype, bias_dtype, Y_dtype, L_shape, R_shape,
        dims, dims, nullptr, nullptr, api.L_trans, api.R_trans, dims == 4, has_bias,
        api.zp_is_const, api.zp_value, api.kernel_option, api.if_relu, api.requant_mode,
        api.is_perchannel, api.requant_table_addr, api.requant_multiplier, api.requant_shift,
        api.requant_offset, api.do_sym_saturate, rm, 1);
    // The wait comes before the return, so the caller gets its result code only once the issued
    // work has been polled.
    tpu_poll();
    return 0;
}
