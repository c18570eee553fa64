/*
 * Picks between two branches element by element by testing the condition against zero, with each
 * branch either a tensor or one constant. The test is for equality, so the second branch goes in
 * the slot taken on a match and the first in the other.
 */
#include "local_binary_util.h"
#include "local_select_util.h"
#include "nodechip_elementwise.h"
#include "tpu_bdc_eltwise.h"

void nodechip_select_local_fp(local_addr_t cond_addr, local_addr_t output_addr,
                              local_addr_t first_addr, int first_is_const,
                              local_addr_t second_addr, int second_is_const, float first_const,
                              float second_const, const dim4 *shape, data_type_t cond_dtype,
                              data_type_t dtype) {
    if (qk_local::has_empty_extent(*shape)) return;
    // A constant branch ignores its address and is converted to the output type. The condition
    // keeps its own type, which may differ.
    const auto branch = [&](local_addr_t addr, int is_const, float v) {
        return is_const ? qk_local::const_opd(qk_local::fp32_const(v, dtype))
                        : qk_local::tensor_opd(addr);
    };
    const select_operand_t cond = qk_local::tensor_opd(cond_addr),
                           zero = qk_local::const_opd(scalar_t{}),
                           first = branch(first_addr, first_is_const, first_const),
                           second = branch(second_addr, second_is_const, second_const);
    // cond == 0 ? second : first
    tpu_bdc_equal_select(output_addr, &cond, &zero, &second, &first, shape, cond_dtype, dtype);
}
