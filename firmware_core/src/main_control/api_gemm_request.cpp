// Handler of the GEMM request (id 39): the integer or the float fully
// connected layer by the converted types, timed from after tpu_initialize to
// after tpu_poll, and the timing line (gemm_timing_line.h).
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "api_route.h"
#include "firmware_timer.h"
#include "gemm_timing_line.h"
#include "nodechip_fc.h"
#include "nodechip_gemm.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// Appends text; returns the end.
char *put_text(char *at, const char *text) {
    const size_t n = strlen(text);
    memcpy(at, text, n);
    return at + n;
}

// Appends v in decimal as %d and %lld print it (a minus sign, no padding):
// room for 20 characters is left at every call.
char *put_decimal(char *at, long long v) { return std::to_chars(at, at + 20, v).ptr; }

}  // namespace

size_t qk::gemm_timing_line(const qk_api_gemm_t &api, long long us, char *out) {
    char *at = put_text(out, "gemm calc_time:(L: ");
    at = put_decimal(at, api.L_row_num);
    at = put_text(at, "x");
    at = put_decimal(at, api.L_col_num);
    at = put_text(at, ", R: ");
    at = put_decimal(at, api.L_col_num);
    at = put_text(at, "x");
    at = put_decimal(at, api.R_col_num);
    at = put_text(at, ", LR_dtype = ");
    at = put_decimal(at, api.L_dtype);
    at = put_text(at, ",Y_dtype = ");
    at = put_decimal(at, api.Y_dtype);
    at = put_text(at, ") cost time ");
    at = put_decimal(at, us);
    at = put_text(at, " us\n");
    return (size_t)(at - out);
}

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
    char line[qk::kGemmTimingLineMax];
    fwrite(line, 1, qk::gemm_timing_line(api, (long long)(end - start), line), stdout);
    return 0;
}
