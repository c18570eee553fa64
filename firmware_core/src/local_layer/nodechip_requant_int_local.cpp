// Integer requantisation of one tile: 32-bit (or 16-bit) values brought to
// the output type by multiplier, shift and offset, scalar or per channel,
// and the form that subtracts an input zero point first.
#include "local_binary_util.h"
#include "local_requant_util.h"
#include "nodechip_requant.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_rqdq.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_requant_int_local";

namespace {

constexpr const char *kFunc = "nodechip_requant_int_local";

// The printed output-type checks: mode 0 scalar and per channel, mode 1
// scalar and per channel.
constexpr int kMode0Line = 57, kMode0PcLine = 134, kMode1Line = 218, kMode1PcLine = 263;
// Holds the same seven types as is_scalar_output. The text is only passed along for the report and
// the predicate decides, so a type added to one has to be added to the other.
constexpr const char *kMode0Expr =
    "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_UINT16 || top_dtype == "
    "DT_INT8 || top_dtype == DT_UINT8 || top_dtype == DT_INT4 || top_dtype == DT_UINT4";
// The per-channel text adds DT_UINT32 to the scalar list, matching is_pc_output.
constexpr const char *kMode0PcExpr =
    "top_dtype == DT_INT32 || top_dtype == DT_UINT32 || top_dtype == DT_INT16 || top_dtype == "
    "DT_UINT16 || top_dtype == DT_INT8 || top_dtype == DT_UINT8 || top_dtype == DT_INT4 || "
    "top_dtype == DT_UINT4";
constexpr const char *kMode1Expr =
    "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_UINT16 || top_dtype == "
    "DT_INT4 || top_dtype == DT_UINT4 || top_dtype == DT_INT8 || top_dtype == DT_UINT8";
constexpr const char *kMode1PcExpr =
    "top_dtype == DT_INT32 || top_dtype == DT_INT16 || top_dtype == DT_INT8 || top_dtype == "
    "DT_INT4 || top_dtype == DT_UINT4 || top_dtype == DT_UINT32 || top_dtype == DT_UINT16 || "
    "top_dtype == DT_UINT8";

bool is_scalar_output(data_type_t t) {
    return t == DT_INT32 || t == DT_INT16 || t == DT_UINT16 || t == DT_INT8 || t == DT_UINT8 ||
           t == DT_INT4 || t == DT_UINT4;
}
bool is_pc_output(data_type_t t) { return is_scalar_output(t) || t == DT_UINT32; }

// The line and expression come from the caller's mode entry, not from __LINE__, so moving code
// here leaves the reported position unchanged.
void check_output(bool ok, int line, const char *expr) {
    qk_local::check_request(ok, QK_SRC_PATH, kFunc, line, expr);
}

// Channel stride (in DT_INT32 words) of the per-channel records, and the
// stride that reads one record word for every element of its channel.
constexpr int kRecordWords = 16;
// Each record is 16 words (64 bytes) per channel row: word 0 is the multiplier, word 1 the shift,
// word 2 the offset. The zeros for n, h and w repeat that word over the whole channel.
constexpr dim4 kRecordStride = {0, kRecordWords, 0, 0};
// The step is one element of the operand's own type, so this serves both the packed DT_INT32
// shifts in S and the packed DT_INT16 zero points.
constexpr dim4 kPerChannel = {0, 1, 0, 0};

scalar_t s32(int32_t v) {
    scalar_t s;
    s.s32 = v;
    return s;
}

// The offset of the requantise instruction: cast from the output type to
// 16 bits, signed or not as the output.
int16_t requant_offset(int32_t offset, data_type_t out) {
    const data_type_t t = tpu_is_data_type_signed(out) ? DT_INT16 : DT_UINT16;
    // The result is carried as raw 16 bits: an offset of 40000 for a DT_UINT16 output comes back
    // as -25536, the same bit pattern.
    return (int16_t)tpu_cast(s32(offset), t, out, RM_HALF_AWAY_FROM_ZERO).u16;
}

// The last steps of the scalar forms, from the work tensor (of work_dt):
// a DT_INT32 output takes the shift (when shift_now) and the offset added;
// any other output the requantise instruction with the right shift only and
// the offset cast from the output type.
void scalar_tail(local_addr_t out, local_addr_t work, const dim4 &s, bool shift_now,
                 signed char shift, int32_t offset, data_type_t work_dt, data_type_t out_dt,
                 round_mode_t rm) {
    if (out_dt == DT_INT32) {
        // Mode 0 passes false when its shift is zero or was already applied to the left before the
        // multiply; shifting again here would scale the value twice.
        if (shift_now)
            tpu_bdc_arithmetic_shift_C(work, work, shift, &s, nullptr, nullptr, work_dt, work_dt,
                                       rm);
        tpu_bdc_int_add_C(out, work, s32(offset), &s, nullptr, nullptr, DT_INT32, work_dt,
                          DT_INT32, 0, rm, true);
        return;
    }
    // The multiplier is 1 because work already holds the product. Clamping the shift to at most 0
    // keeps mode 0 from repeating its left shift. For example, work 50 with shift -2 and offset 10
    // gives 12.5, rounded by rm, plus 10.
    tpu_bdc_int_requant(out, work, &s, 1, (int8_t)std::min<int>(shift, 0),
                        requant_offset(offset, out_dt), out_dt, work_dt, rm);
}

// Left shift, multiply, right shift, in that order. With multiplier 2^30 (one half after the
// 31-bit right shift), input 100 and shift 1 go 100, 200, 100; with shift -1 they go 100, 50, 25,
// before the offset.
void mode0_scalar(local_addr_t in, local_addr_t out, local_addr_t work, const dim4 &s,
                  int32_t multiplier, signed char shift, int32_t offset, data_type_t in_dt,
                  data_type_t out_dt, round_mode_t rm) {
    local_addr_t src = in;
    data_type_t src_dt = in_dt;
    // Only a left shift needs this pass. Otherwise the multiply reads the input directly, and
    // src_dt has to follow src so that the multiply interprets its operand correctly.
    if (shift > 0) {
        tpu_bdc_arithmetic_shift_C(work, in, shift, &s, nullptr, nullptr, DT_INT32, in_dt,
                                   RM_HALF_TO_EVEN);
        src = work;
        src_dt = DT_INT32;
    }
    // The multiplier is a fraction of 2^31. This step rounds half up whatever rm is; the caller's
    // mode applies only to the steps after it.
    tpu_bdc_int_mul_C(work, src, s32(multiplier), &s, nullptr, nullptr, DT_INT32, src_dt,
                      DT_INT32, -31, RM_HALF_UP, true);
    scalar_tail(out, work, s, shift < 0, shift, offset, DT_INT32, out_dt, rm);
}

// Shift signs may differ between channels, so both shifts run for the whole tile and S holds a
// zero wherever a channel does not take part. A channel with shift 3 sees 3 then 0; one with shift
// -2 sees 0 then -2.
void mode0_pc(local_addr_t in, local_addr_t out, local_addr_t param, local_addr_t work,
              const dim4 &s, data_type_t in_dt, data_type_t out_dt, round_mode_t rm) {
    // S, one word per channel row, right behind the DT_INT32 working tensor.
    const int rows = (s.c + tpu_npu_num() - 1) / tpu_npu_num();
    const int eu = tpu_eu_num(DT_INT32);
    // Each channel's plane is padded to whole EU rows, so S must start after the padding. With 16
    // EUs and 64 lanes, h x w = 20 becomes 32, and c = 70, n = 1 puts S at 2 x 1 x 32 x 4 = 256
    // bytes. The buffer must hold the tensor plus one word per channel row.
    const int64_t hw = ((int64_t)s.h * s.w + eu - 1) / eu * eu;
    const local_addr_t S = work + (local_addr_t)((int64_t)rows * s.n * hw * 4);
    const dim4 one = {1, s.c, 1, 1};
    const local_addr_t shift_word = param + 4, offset_word = param + 8;

    // Left shifts only: negative shifts become 0.
    tpu_bdc_max_C(S, shift_word, s32(0), &one, &kPerChannel, &kRecordStride, DT_INT32);
    tpu_bdc_arithmetic_shift(work, in, S, &s, nullptr, nullptr, &kPerChannel, DT_INT32, in_dt,
                             DT_INT32, RM_HALF_TO_EVEN);
    tpu_bdc_int_mul(work, work, param, &s, nullptr, nullptr, &kRecordStride, DT_INT32, DT_INT32,
                    DT_INT32, -31, RM_HALF_UP, true);
    // S is overwritten with the right shifts, which is possible only because the left shift above
    // has already read it.
    tpu_bdc_min_C(S, shift_word, s32(0), &one, &kPerChannel, &kRecordStride, DT_INT32);
    tpu_bdc_arithmetic_shift(work, work, S, &s, nullptr, nullptr, &kPerChannel, DT_INT32,
                             DT_INT32, DT_INT32, rm);
    qk_local::int32_add_into(out, work, offset_word, &kRecordStride, s, out_dt, rm);
}

// The shift follows the multiply in either direction, so bits lost in the product are not
// recovered. With multiplier 2^30 and shift 1, input 101 gives 50.5, rounded to 51, then 102 for a
// DT_INT32 output, where mode 0 gives 101.
void mode1_scalar(local_addr_t in, local_addr_t out, local_addr_t work, const dim4 &s,
                  int32_t multiplier, signed char shift, int32_t offset, data_type_t in_dt,
                  data_type_t out_dt, round_mode_t rm) {
    // The product keeps the input type here, which is why scalar_tail is told in_dt as the type of
    // work.
    tpu_bdc_int_mul_C(work, in, s32(multiplier), &s, nullptr, nullptr, in_dt, in_dt, DT_INT32,
                      -31, RM_HALF_UP, true);
    scalar_tail(out, work, s, true, shift, offset, in_dt, out_dt, rm);
}

void mode1_pc(local_addr_t in, local_addr_t out, local_addr_t param, local_addr_t work,
              const dim4 &s, data_type_t in_dt, data_type_t out_dt, round_mode_t rm) {
    // Unlike the scalar form, the product is DT_INT32 whatever the input type.
    tpu_bdc_int_mul(work, in, param, &s, nullptr, nullptr, &kRecordStride, DT_INT32, in_dt,
                    DT_INT32, -31, RM_HALF_UP, true);
    // The signed shift word is read straight from the records, so no S is needed and the buffer
    // holds just the working tensor.
    tpu_bdc_arithmetic_shift(work, work, param + 4, &s, nullptr, nullptr, &kRecordStride,
                             DT_INT32, DT_INT32, DT_INT32, rm);
    qk_local::int32_add_into(out, work, param + 8, &kRecordStride, s, out_dt, rm);
}

}  // namespace

namespace {

// Modes 0 and 1: each form's output-type check and steps.
using scalar_steps = void (*)(local_addr_t, local_addr_t, local_addr_t, const dim4 &, int32_t,
                              signed char, int32_t, data_type_t, data_type_t, round_mode_t);
using pc_steps = void (*)(local_addr_t, local_addr_t, local_addr_t, local_addr_t, const dim4 &,
                          data_type_t, data_type_t, round_mode_t);
struct shifted_mode {
    int scalar_line, pc_line;
    const char *scalar_expr, *pc_expr;
    scalar_steps scalar;
    pc_steps pc;
};
// Indexed by the mode number, so the order of the entries matters.
constexpr shifted_mode kShiftedModes[2] = {
    {kMode0Line, kMode0PcLine, kMode0Expr, kMode0PcExpr, mode0_scalar, mode0_pc},
    {kMode1Line, kMode1PcLine, kMode1Expr, kMode1PcExpr, mode1_scalar, mode1_pc},
};

}  // namespace

// Modes 0 and 1 check the output type, then run their steps through the buffer; mode 2 leaves all
// the arithmetic to one requantise instruction and does not touch the buffer.
void nodechip_requant_int_local(local_addr_t input_addr, local_addr_t output_addr,
                                local_addr_t requant_addr, local_addr_t buffer_addr, int n, int c,
                                int h, int w, bool is_perchannel, int32_t multiplier,
                                signed char shift, int32_t offset, data_type_t input_dtype,
                                data_type_t output_dtype, int mode, round_mode_t round_mode) {
    const dim4 s = {n, c, h, w};
    if (mode == 0 || mode == 1) {
        const shifted_mode &m = kShiftedModes[mode];
        if (is_perchannel) {
            // The check comes before the first instruction of the form is issued.
            check_output(is_pc_output(output_dtype), m.pc_line, m.pc_expr);
            m.pc(input_addr, output_addr, requant_addr, buffer_addr, s, input_dtype, output_dtype,
                 round_mode);
        } else {
            check_output(is_scalar_output(output_dtype), m.scalar_line, m.scalar_expr);
            m.scalar(input_addr, output_addr, buffer_addr, s, multiplier, shift, offset,
                     input_dtype, output_dtype, round_mode);
        }
        return;
    }
    if (mode != 2) return;  // any other mode issues nothing
    // The scalar offset is narrowed to 16 bits, so it has to fit there; the per-channel form takes
    // its parameters from requant_addr.
    if (is_perchannel)
        tpu_bdc_int_pc_requant(output_addr, input_addr, requant_addr, &s, output_dtype,
                               input_dtype, round_mode);
    else
        tpu_bdc_int_requant(output_addr, input_addr, &s, multiplier, (int8_t)shift,
                            (int16_t)offset, output_dtype, input_dtype, round_mode);
}

// Subtracts the zero point into the buffer as DT_INT16, then requantises from there. The wider
// type matters for 8-bit input: 0 minus a zero point of 200 is -200, which 8 bits cannot hold.
void nodechip_requant_int_with_zx_local(local_addr_t input_addr, local_addr_t output_addr,
                                        local_addr_t requant_addr, local_addr_t buffer_addr,
                                        int n, int c, int h, int w, bool is_perchannel,
                                        int32_t multiplier, signed char shift,
                                        int32_t input_zero_point, int32_t output_offset,
                                        data_type_t input_dtype, data_type_t output_dtype,
                                        round_mode_t round_mode) {
    const dim4 s = {n, c, h, w};
    if (is_perchannel) {
        // One DT_INT16 zero point per channel row, behind the last row of
        // records.
        const local_addr_t zp =
            requant_addr + (local_addr_t)(((int64_t)c - 1) / tpu_npu_num() * 64 + 12);
        // The zero points start 12 bytes into the last record, after its three words. With 64
        // lanes, c = 70 gives 69 / 64 = 1, so offset 64 + 12 = 76.
        tpu_bdc_int_sub(buffer_addr, input_addr, zp, &s, nullptr, nullptr, &kPerChannel,
                        DT_INT16, input_dtype, DT_INT16, 0, round_mode, true);
        tpu_bdc_int_pc_requant(output_addr, buffer_addr, requant_addr, &s, output_dtype, DT_INT16,
                               round_mode);
        return;
    }
    tpu_bdc_int_sub_C(buffer_addr, input_addr, qk_local::int32_const(input_zero_point, DT_INT16),
                      &s, nullptr, nullptr, DT_INT16, input_dtype, DT_INT16, 0, round_mode,
                      true);
    // The input type is now DT_INT16, that of the difference, not input_dtype. The output offset
    // is narrowed to 16 bits.
    tpu_bdc_int_requant(output_addr, buffer_addr, &s, multiplier, (int8_t)shift,
                        (int16_t)output_offset, output_dtype, DT_INT16, round_mode);
}
