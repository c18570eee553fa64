// Float tensor op constant: the constant converted to the tensor type, the
// inversed flag choosing constant - tensor and constant / tensor.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_sfu.h"

// Finds the operation through two lookups, arithmetic first and comparisons second, and issues the
// one command found on the whole tile. An operation that neither lookup knows ends in the
// assertion. Relu with its limit then works in place on the result.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_const_binary_local";

namespace {

using const_fn = void (*)(local_addr_t, local_addr_t, scalar_t, const dim4 *, const dim4 *,
                          const dim4 *, data_type_t);

// Returns null for an operation it does not handle, which sends the caller on to the comparisons;
// inversed matters only for subtraction and division.
const_fn arith_of(int binary_type, bool inversed) {
    switch (binary_type) {
    case BINARY_ADD: return tpu_bdc_fp_add_C;
    case BINARY_SUB: return inversed ? tpu_bdc_fp_C_sub : tpu_bdc_fp_sub_C;
    case BINARY_MUL: return tpu_bdc_fp_mul_C;
    case BINARY_DIV: return inversed ? tpu_bdc_fp_C_div : tpu_bdc_fp_div_C;
    case BINARY_MAX: return tpu_bdc_max_C;
    case BINARY_MIN: return tpu_bdc_min_C;
    default: return nullptr;
    }
}

}  // namespace

void nodechip_const_binary_fp_local(local_addr_t A_addr, local_addr_t R_addr, const dim4 *shape,
                                    int inversed, int binary_type, data_type_t dtype, float C,
                                    float relu_upper_limit, int if_relu) {
    if (qk_local::has_empty_extent(*shape)) return;
    const scalar_t c = qk_local::fp32_const(C, dtype);
    if (const const_fn op = arith_of(binary_type, inversed != 0)) {
        op(R_addr, A_addr, c, shape, nullptr, nullptr, dtype);
    } else if (const qk_local::cmp_C_fn cmp = qk_local::compare_C_of(binary_type)) {
        // The comparison takes the tensor first and the constant second, so inversed must be 0.
        QK_REQ_ASSERT_AT(inversed == 0, "nodechip_const_binary_fp_local", 28, "inversed == 0");
        cmp(R_addr, A_addr, c, qk_local::fp_true(dtype), shape, nullptr, nullptr, dtype, dtype);
    } else {
        QK_REQ_ASSERT_AT(false, "nodechip_const_binary_fp_local", 62,
                         "0 && \"not supported binary type\"");
    }
    if (if_relu) qk_local::fp_relu_limit(R_addr, *shape, dtype, relu_upper_limit);
}
