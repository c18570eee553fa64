// Rounding of floats to integral values by an API rounding code. The modes
// the engine rounds by directly take one command; half up, half down, half
// to odd, half towards zero and away from zero are composed from roundings,
// additions and selects in the work areas A0..A3, distance bytes apart.
#include "local_binary_util.h"
#include "nodechip_requant.h"

namespace {

// Work areas for the composed modes. Each must hold a whole tile in the working type, so the
// caller's distance may not be smaller than that; otherwise one intermediate overwrites the next.
struct round_areas {
    local_addr_t a[4];
};

void round_by(local_addr_t dst, local_addr_t src, const dim4 *s, data_type_t dt,
              round_mode_t rm) {
    tpu_bdc_fp_round(dst, src, s, nullptr, nullptr, dt, rm);
}

// First field 0 marks an operand read from a tensor address; const_op sets it to 1 and passes the
// constant's bits, already converted to the tile's type.
select_operand_t tensor_op(local_addr_t addr) { return {0, addr}; }
select_operand_t const_op(float v, data_type_t dt) {
    return {1, qk_local::fp32_const(v, dt).u32};
}

// Ties go to the odd neighbour on x's side; everything else rounds to
// nearest.
void half_to_odd(local_addr_t x, local_addr_t out, const round_areas &A, const dim4 *s,
                 data_type_t dt) {
    // x is read again after out is first written, so the two must not overlap.
    round_by(A.a[0], x, s, dt, RM_HALF_AWAY_FROM_ZERO);
    round_by(out, x, s, dt, RM_HALF_TO_EVEN);
    tpu_bdc_fp_add_C(A.a[2], out, qk_local::fp32_const(1.0f, dt), s, nullptr, nullptr, dt);
    tpu_bdc_fp_sub_C(A.a[3], out, qk_local::fp32_const(1.0f, dt), s, nullptr, nullptr, dt);
    const select_operand_t o = tensor_op(out), xv = tensor_op(x), a3 = tensor_op(A.a[3]),
                           a2 = tensor_op(A.a[2]);
    // out holds the even neighbour here, so the odd one lies across x from it: 2.5 gives 2, not
    // above x, so 2 + 1 = 3; 3.5 gives 4, above x, so 4 - 1 = 3.
    tpu_bdc_greater_select(A.a[1], &o, &xv, &a3, &a2, s, dt, dt);
    // A2 can be reused for the distance only because the select above has already consumed out +
    // 1.
    tpu_bdc_fp_diff_abs(A.a[2], x, A.a[0], s, nullptr, nullptr, nullptr, dt);
    const select_operand_t d = tensor_op(A.a[2]), half = const_op(0.5f, dt),
                           a1 = tensor_op(A.a[1]), a0 = tensor_op(A.a[0]);
    tpu_bdc_equal_select(out, &d, &half, &a1, &a0, s, dt, dt);
}

// Ties go towards zero.
void half_towards_zero(local_addr_t x, local_addr_t out, const round_areas &A, const dim4 *s,
                       data_type_t dt) {
    // Rounding away is right except on ties, which show as a distance of exactly 0.5 and take the
    // truncated value: 2.5 gives 3, then 2; 2.6 stays 3. x is needed after out is written, so they
    // must not overlap.
    round_by(out, x, s, dt, RM_HALF_AWAY_FROM_ZERO);
    round_by(A.a[0], x, s, dt, RM_TOWARDS_ZERO);
    tpu_bdc_fp_diff_abs(A.a[1], x, out, s, nullptr, nullptr, nullptr, dt);
    const select_operand_t d = tensor_op(A.a[1]), half = const_op(0.5f, dt),
                           a0 = tensor_op(A.a[0]), o = tensor_op(out);
    tpu_bdc_equal_select(out, &d, &half, &a0, &o, s, dt, dt);
}

// Rounds up above zero and down otherwise: 2.1 becomes 3, -2.1 becomes -3, and 0 stays 0.
void away_from_zero(local_addr_t x, local_addr_t out, const round_areas &A, const dim4 *s,
                    data_type_t dt) {
    round_by(A.a[0], x, s, dt, RM_UP);
    round_by(A.a[1], x, s, dt, RM_DOWN);
    const select_operand_t xv = tensor_op(x), zero = const_op(0.0f, dt), a0 = tensor_op(A.a[0]),
                           a1 = tensor_op(A.a[1]);
    tpu_bdc_greater_select(out, &xv, &zero, &a0, &a1, s, dt, dt);
}

}  // namespace

void nodechip_round_fp_local(local_addr_t input_addr, local_addr_t output_addr,
                             local_addr_t buffer_addr, const dim4 *shape, data_type_t dtype,
                             int round_code, int distance) {
    round_areas A;
    // Half to odd uses all four areas, half towards zero and away from zero the first two, half up
    // and half down just the first.
    for (int k = 0; k < 4; k++) A.a[k] = buffer_addr + (local_addr_t)(k * (int64_t)distance);
    switch (round_code) {
    case 1:  // half up
        tpu_bdc_fp_add_C(A.a[0], input_addr, qk_local::fp32_const(0.5f, dtype), shape, nullptr,
                         nullptr, dtype);
        round_by(output_addr, A.a[0], shape, dtype, RM_DOWN);
        return;
    case 2:  // half down
        tpu_bdc_fp_sub_C(A.a[0], input_addr, qk_local::fp32_const(0.5f, dtype), shape, nullptr,
                         nullptr, dtype);
        round_by(output_addr, A.a[0], shape, dtype, RM_UP);
        return;
    case 3: round_by(output_addr, input_addr, shape, dtype, RM_HALF_TO_EVEN); return;
    case 4: half_to_odd(input_addr, output_addr, A, shape, dtype); return;
    case 5: half_towards_zero(input_addr, output_addr, A, shape, dtype); return;
    case 6: round_by(output_addr, input_addr, shape, dtype, RM_TOWARDS_ZERO); return;
    case 7: away_from_zero(input_addr, output_addr, A, shape, dtype); return;
    case 8: round_by(output_addr, input_addr, shape, dtype, RM_UP); return;
    case 9: round_by(output_addr, input_addr, shape, dtype, RM_DOWN); return;
    default: round_by(output_addr, input_addr, shape, dtype, RM_HALF_AWAY_FROM_ZERO); return;
    }
}
