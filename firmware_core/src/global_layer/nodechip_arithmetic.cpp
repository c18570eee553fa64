// FP32 add, subtract or multiply of a sorted A with B: the sort engine sorts
// A into R, then R and B meet in local memory and the result goes back to R.
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_arithmetic.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_arithmetic";

void nodechip_arithmetic(global_addr_t A_global_addr, global_addr_t B_global_addr,
                         global_addr_t R_global_addr, int operation, int n, int c, int h,
                         int w) {
    // Bytes per lane of one tensor in the aligned layout, saturating so that
    // absurd extents fail the fit check instead of wrapping. A negative extent
    // never fits.
    using qk::gl::mul_sat;
    const bool non_negative = n >= 0 && c >= 0 && h >= 0 && w >= 0;
    const int64_t lanes = tpu_npu_num();
    const int64_t row_raw = non_negative ? mul_sat(mul_sat(4, h), w) : 0;
    const int64_t row_bytes = row_raw > INT64_MAX - 63 ? row_raw : (row_raw + 63) / 64 * 64;
    const int64_t tensor_sz =
        non_negative ? mul_sat(mul_sat(((int64_t)c + lanes - 1) / lanes, n), row_bytes) : 0;
    const bool fits = non_negative && mul_sat(tensor_sz, 3) <= tpu_local_mem_size_per_npu();
    QK_REQ_ASSERT_AT(fits, __func__, 19, "tensor_sz * 3 <= tpu_local_mem_size_per_npu()");
    if (!fits) return;
    // Bounded by the local-memory fit above (0 when any of n, h, w is).
    const int len = (int)mul_sat(mul_sat(mul_sat(n, c), h), w);
    tpu_hau_sort(R_global_addr, A_global_addr, len, len, 1, DT_FP32);
    tpu_hau_poll();
    const dim4 shape = {n, c, h, w};
    const local_addr_t a_local = 0;
    const local_addr_t b_local = (local_addr_t)tensor_sz;
    const local_addr_t r_local = (local_addr_t)(2 * tensor_sz);
    tpu_gdma_cpy_S2L(a_local, R_global_addr, &shape, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_S2L(b_local, B_global_addr, &shape, nullptr, nullptr, DT_FP32);
    if (operation == 0)
        tpu_bdc_fp_add(r_local, a_local, b_local, &shape, nullptr, nullptr, nullptr, DT_FP32);
    else if (operation == 1)
        tpu_bdc_fp_sub(r_local, a_local, b_local, &shape, nullptr, nullptr, nullptr, DT_FP32);
    else
        tpu_bdc_fp_mul(r_local, a_local, b_local, &shape, nullptr, nullptr, nullptr, DT_FP32);
    tpu_gdma_cpy_L2S(R_global_addr, r_local, &shape, nullptr, nullptr, DT_FP32);
}

void qk::api_arithmetic_request(const void *record) {
    qk_api_arithmetic_t api;
    memcpy(&api, record, sizeof(api));
    nodechip_arithmetic(api.A_global_addr, api.B_global_addr, api.R_global_addr, api.operation,
                        api.n, api.c, api.h, api.w);
}
