// Handler of the GEMM request (id 39): the integer or the float fully
// connected layer by the converted types, timed from after tpu_initialize to
// after tpu_poll.
#include <stdio.h>

#include "api_route.h"
#include "firmware_timer.h"
#include "nodechip_fc.h"
#include "nodechip_gemm.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

int32_t qk_api_gemm(const void *payload, uint32_t size) {
    qk_api_gemm_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_gemm", QK_API_GEMM_SIZE_LINE,
                              "qk_api_gemm", "size == sizeof(qk_api_gemm_t)");
    tpu_initialize();
    const uint64_t start = firmware_timer_get_time_us();
    const data_type_t L_dtype = tpu_type_convert((qk_data_type_t)api.L_dtype);
    const data_type_t R_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    const data_type_t Y_dtype = tpu_type_convert((qk_data_type_t)api.Y_dtype);
    const bool L8 = L_dtype == DT_UINT8 || L_dtype == DT_INT8;
    const bool Y8 = Y_dtype == DT_UINT8 || Y_dtype == DT_INT8;
    const bool Y16 = Y_dtype == DT_UINT16 || Y_dtype == DT_INT16;
    if (L8 && (Y8 || Y16))
        nodechip_fc_quant_sym(api.L_global_addr, api.R_global_addr, 0, api.Y_global_addr,
                              api.L_row_num, api.L_col_num, api.R_col_num, api.R_transpose, 0,
                              tpu_is_data_type_signed(L_dtype) ? 1 : 0,
                              tpu_is_data_type_signed(R_dtype) ? 1 : 0, 0, 0, Y16 ? 1 : 0, 0);
    else
        nodechip_fc(api.L_global_addr, api.R_global_addr, 0, api.Y_global_addr, api.L_row_num,
                    api.L_col_num, api.R_col_num, api.R_transpose, 0, L_dtype, R_dtype, Y_dtype,
                    0, 0.0f);
    tpu_poll();
    const uint64_t end = firmware_timer_get_time_us();
    printf("gemm calc_time:(L: %dx%d, R: %dx%d, LR_dtype = %d,Y_dtype = %d) cost time %lld us\n",
           api.L_row_num, api.L_col_num, api.L_col_num, api.R_col_num, api.L_dtype, api.Y_dtype,
           (long long)(end - start));
    return 0;
}
