// Dequantisation of one tile: integer values brought to a wider integer
// type by offset, multiplier and shift, or to a float type by offset and
// scale.
#include "local_binary_util.h"
#include "local_requant_util.h"
#include "nodechip_requant.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"

// Turns quantized integers back into wider integers or floats by subtracting an offset and then
// scaling. Parameters are either scalars for the whole tile or records read per channel from
// dequant_addr. The integer entry uses a single call in mode 0 and a step-by-step sequence through
// a 32-bit work buffer in mode 1. The float entry uses single calls for 32-bit output and builds
// 16-bit output in place.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_dequant_local";

namespace {

// The printed checks: the 8-bit input of the 16-bit float path, and the
// integer mode.
constexpr int kFloatInputLine = 23, kIntModeLine = 236;

// Per-channel records: offset, multiplier, shift, 16 words apart.
constexpr dim4 kRecordStride = {0, 16, 0, 0};

scalar_t s32(int32_t v) {
    scalar_t s;
    s.s32 = v;
    return s;
}

// Computes (in - offset) times multiplier, shifted by lshift - 31, then applies the second shift
// and narrows to out_dt. An lshift of 2 gives -29. INT32_MIN narrows to -31, so it acts like an
// lshift of 0. The work area must hold the whole tile in 32 bits.
void int_mode1(local_addr_t in, local_addr_t out, local_addr_t param, local_addr_t work,
               const dim4 &s, bool pc, int32_t multiplier, signed char shift, int32_t offset,
               int lshift, data_type_t in_dt, data_type_t out_dt, round_mode_t rm) {
    // In 64 bits: the record's lshift may be INT32_MIN.
    const signed char mul_shift = (signed char)((int64_t)lshift - 31);
    if (!pc) {
        // The offset goes in as a 16-bit constant, so it has to fit that range. The difference is
        // widened to 32 bits so the multiply starts without loss.
        tpu_bdc_int_sub_C(work, in, qk_local::int32_const(offset, DT_INT16), &s, nullptr, nullptr,
                          DT_INT32, in_dt, DT_INT16, 0, rm, true);
        tpu_bdc_int_mul_C(work, work, s32(multiplier), &s, nullptr, nullptr, DT_INT32, DT_INT32,
                          DT_INT32, mul_shift, RM_HALF_UP, true);
        // Adding 0 changes nothing by itself; the helper is used for its shift and its conversion
        // to out_dt. Only this last step follows rm for its rounding, as the multiply has a fixed
        // mode.
        qk_local::int32_add_C_into(out, work, 0, shift, s, out_dt, rm);
        return;
    }
    // The fields of a record are 32-bit words at byte offsets 0, 4 and 8, in the order they are
    // used here.
    tpu_bdc_int_sub(work, in, param, &s, nullptr, nullptr, &kRecordStride, DT_INT32, in_dt,
                    DT_INT32, 0, rm, true);
    tpu_bdc_int_mul(work, work, param + 4, &s, nullptr, nullptr, &kRecordStride, DT_INT32,
                    DT_INT32, DT_INT32, mul_shift, RM_HALF_UP, true);
    // The shift produces 32-bit values, so it can write straight to the output only when that is
    // 32-bit too. Narrower outputs need the work area first and a separate conversion.
    const local_addr_t shifted = out_dt == DT_INT32 ? out : work;
    tpu_bdc_arithmetic_shift(shifted, work, param + 8, &s, nullptr, nullptr, &kRecordStride,
                             DT_INT32, DT_INT32, DT_INT32, rm);
    if (out_dt != DT_INT32)
        qk_local::int32_add_C_into(out, work, 0, 0, s, out_dt, rm);
}

}  // namespace

// Only mode 1 touches buffer_addr, and lshift is likewise ignored in mode 0. A mode other than 0
// or 1 ends in the failing check.
void nodechip_dequant_int_local(local_addr_t input_addr, local_addr_t output_addr,
                                local_addr_t dequant_addr, local_addr_t buffer_addr, int n, int c,
                                int h, int w, bool is_perchannel, int32_t multiplier,
                                signed char shift, int32_t offset, int mode, int lshift,
                                data_type_t input_dtype, data_type_t output_dtype,
                                round_mode_t round_mode) {
    const dim4 s = {n, c, h, w};
    if (mode == 0) {
        // The scalar path narrows offset to 16 bits: 40000 would turn into -25536.
        if (is_perchannel)
            tpu_bdc_int_pc_dequant(output_addr, input_addr, dequant_addr, &s, output_dtype,
                                   input_dtype, round_mode);
        else
            tpu_bdc_int_dequant(output_addr, input_addr, &s, (int16_t)offset, multiplier,
                                (int8_t)shift, output_dtype, input_dtype, round_mode);
        return;
    }
    if (mode == 1) {
        int_mode1(input_addr, output_addr, dequant_addr, buffer_addr, s, is_perchannel,
                  multiplier, shift, offset, lshift, input_dtype, output_dtype, round_mode);
        return;
    }
    qk_local::check_request(false, QK_SRC_PATH, "nodechip_dequant_int_local", kIntModeLine, "0");
}

void nodechip_dequant_float_local(local_addr_t input_addr, local_addr_t output_addr,
                                  local_addr_t dequant_addr, int n, int c, int h, float scale,
                                  int w, bool is_perchannel, int32_t offset,
                                  data_type_t input_dtype, data_type_t output_dtype) {
    const dim4 s = {n, c, h, w};
    if (output_dtype == DT_FP32) {
        if (is_perchannel)
            tpu_bdc_fp32_pc_dequant(output_addr, input_addr, dequant_addr, &s, input_dtype,
                                    RM_HALF_AWAY_FROM_ZERO);
        else
            tpu_bdc_fp32_dequant(output_addr, input_addr, &s, (int16_t)offset, scale,
                                 input_dtype, RM_HALF_AWAY_FROM_ZERO);
        return;
    }
    // Any other output type returns with the output untouched.
    if (output_dtype != DT_FP16 && output_dtype != DT_BFP16) return;
    // 16-bit float output: computed in the output, scalar parameters only.
    qk_local::check_request(input_dtype == DT_INT8 || input_dtype == DT_UINT8, QK_SRC_PATH,
                        "nodechip_dequant_float_local", kFloatInputLine,
                        "bottom_dtype == DT_INT8 || bottom_dtype == DT_UINT8");
    // Widening to 16 bits makes room for the subtraction, and these elements are as large as the
    // final ones, so the output doubles as work space. With offset 128 and scale 0.5, an input of
    // 200 becomes 72, then 72.0, then 36.0.
    tpu_bdc_cast(output_addr, input_addr, &s, nullptr, nullptr, DT_INT16, input_dtype, RM_DOWN);
    tpu_bdc_int_sub_C(output_addr, output_addr, qk_local::int32_const(offset, DT_INT16), &s,
                      nullptr, nullptr, DT_INT16, DT_INT16, DT_INT16, 0, RM_HALF_AWAY_FROM_ZERO,
                      true);
    tpu_bdc_cast(output_addr, output_addr, &s, nullptr, nullptr, output_dtype, DT_INT16,
                 RM_HALF_TO_EVEN);
    // The scale is converted to output_dtype first, so its precision is that of the 16-bit type.
    tpu_bdc_fp_mul_C(output_addr, output_addr, qk_local::fp32_const(scale, output_dtype), &s,
                     nullptr, nullptr, output_dtype);
}
