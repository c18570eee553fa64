// Integer eltwise sum: each 8-bit input times its multiplier, shifted right,
// summed in 16 bits in the work buffer, then brought to 8 bits.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"

// Scales every input into a 16-bit tile, accumulates the tiles in the work buffer and narrows the
// total in one last step. The running sum sits at the start of the buffer and each further scaled
// term behind it, so the output is written only at the end. The signedness flags gathered on the
// way, with the relu flag, choose the output type.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_eltwise_fix8b_local";

namespace {

// dst (INT16) = input i x its multiplier, shifted right by |shift|.
void scaled_copy(local_addr_t dst, uint32_t src, const dim4 &shape, const dim4 *src_stride,
                 int multiplier, int rshift, int is_signed, round_mode_t rm) {
    scalar_t m;
    // Clears the bytes that the 8-bit store below leaves untouched.
    m.s32 = 0;
    m.s8 = (int8_t)multiplier;
    // In 64 bits: the record's shift may be INT32_MIN.
    const int64_t r = rshift < 0 ? -(int64_t)rshift : rshift;
    // The sign of rshift is dropped: 3 and -3 both arrive as -3, a right shift. Even unshifted,
    // the extreme product 255 x -128 = -32640 fits INT16.
    tpu_bdc_int_mul_C(dst, src, m, &shape, nullptr, src_stride, DT_INT16,
                      is_signed ? DT_INT8 : DT_UINT8, DT_INT8, (signed char)-r, rm, true);
}

}  // namespace

void nodechip_eltwise_fix8b_local(const uint32_t *input_addrs, local_addr_t R_addr,
                                  local_addr_t buffer_addr, int n, int c, int h, int w,
                                  const int *channel_stride, int is_strided, int op_code,
                                  const int *multiplier, const int *rshift, const int *is_signed,
                                  int input_num, int if_relu, round_mode_t round_mode) {
    const dim4 shape = {n, c, h, w};
    if (op_code != ELTWISE_SUM) {
        QK_REQ_ASSERT_AT(false, "nodechip_eltwise_fix8b_local", __LINE__, "0");
        return;
    }
    if (input_num <= 0 || qk_local::has_empty_extent(shape)) return;
    auto stride_of = [&](int i, dim4 &s) {
        return qk_local::eltwise_input_stride(is_strided != 0, is_strided ? channel_stride[i] : 0,
                                              w, c, s);
    };
    const int groups = (c + tpu_npu_num() - 1) / tpu_npu_num();
    // The second area follows one aligned INT16 tile.
    const int eu = tpu_eu_num(DT_INT16);
    // With h x w = 20 and eu = 16, a channel takes 32 elements, or 64 bytes. Two or more inputs
    // need room for two tiles.
    const int64_t tile = (int64_t)n * groups * (((int64_t)h * w + eu - 1) / eu * eu) * 2;
    const local_addr_t sum = buffer_addr, term = buffer_addr + (local_addr_t)tile;

    dim4 s;
    bool any_signed = is_signed[0] != 0;
    scaled_copy(sum, input_addrs[0], shape, stride_of(0, s), multiplier[0], rshift[0],
                is_signed[0], round_mode);
    for (int k = 1; k < input_num; k++) {
        any_signed = any_signed || is_signed[k] != 0;
        scaled_copy(term, input_addrs[k], shape, stride_of(k, s), multiplier[k], rshift[k],
                    is_signed[k], round_mode);
        tpu_bdc_int_add(sum, sum, term, &shape, nullptr, nullptr, nullptr, DT_INT16, DT_INT16,
                        DT_INT16, 0, RM_HALF_TO_EVEN, true);
    }

    scalar_t zero;
    zero.u32 = 0;
    data_type_t from = DT_UINT16, to = DT_UINT8;
    if (any_signed && !if_relu) {
        from = DT_INT16;
        to = DT_INT8;
    } else if (any_signed) {
        // Negative sums must become 0 before the tile is reread as UINT16, where -5 would stand
        // for 65531.
        tpu_bdc_max_C(sum, sum, zero, &shape, nullptr, nullptr, DT_INT16);
    }
    // Adding zero without a shift is the narrowing step: 300 saturates to 127 in INT8, or 255 in
    // UINT8.
    tpu_bdc_int_add_C(R_addr, sum, zero, &shape, nullptr, nullptr, to, from, from, 0, round_mode,
                      true);
}
