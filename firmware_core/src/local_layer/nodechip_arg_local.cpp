// Arg max and arg min along h or w of a local tile without a comparison
// loop: the extreme by max pooling, an equality mask against it, the mask
// combined with an index sequence and a second max pooling for the first or
// last position.
#include "local_pool_util.h"
#include "local_tile_check.h"
#include "nodechip_arg.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

// nodechip_arg_local checks the request, lays out the work area and hands over to
// nodechip_arg_loc_glb_switch, which issues the instructions. That second function takes the
// sequence, mask and widened mask at addresses of the caller's choice, and two flags say whether
// the sequence is one shared row and whether it must be generated. The mask buffer is reused from
// step to step, as negated input, equality mask and masked index, so the order of the steps is
// fixed. Positions are compared in FP32 and cast last if int32 is wanted.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_arg_local";

namespace {

using namespace qk_local;

// Max pooling of the arg kernels by data type: the float instruction for
// the float types, the 8-bit one for 8-bit types; nothing for the others.
void simple_fp_max_pool2d(local_addr_t out, local_addr_t in, const dim4 &shape, int kh, int kw,
                          data_type_t dtype) {
    // This list has to agree with the type check in nodechip_arg_local: a type added to only one
    // of them stops at an assert.
    switch (dtype) {
    case DT_FP32:
    case DT_FP16:
    case DT_BFP16: pool_max(out, in, shape, kh, kw, dtype); return;
    case DT_INT8:
    case DT_UINT8: pool_max_int8(out, in, shape, kh, kw, dtype); return;
    default: QK_REQ_ASSERT_AT(false, "simple_fp_max_pool2d", __LINE__, "0"); return;
    }
}

// An address of the work area rounded up to 64 bytes as a signed offset,
// in 64 bits: the scratch address comes from the record.
local_addr_t align_addr_64(uint32_t addr) {
    // Addresses from 0x80000000 up count as negative offsets, and the wider type keeps + 63 from
    // overflowing. An address of 130 gives 193 / 64 = 3, so 192.
    const int64_t a = (int32_t)addr;
    return (local_addr_t)((a + 63) / 64 * 64);
}

}  // namespace

// Weighs two orders of a row with 4 bytes per position and a tensor of this shape, and returns
// where the second one starts. A negative result means the row comes first and the tensor follows
// at its magnitude.
int get_buffer_offset(dim4 shape, int along_w, data_type_t dtype) {
    const int len = along_w ? shape.w : shape.h;
    const int64_t cstride = tpu_get_local_cstride(shape.h, shape.w, true, dtype);
    const int64_t tensor =
        (int64_t)lane_rows(shape.c) * shape.n * cstride * tpu_data_type_size(dtype);
    const int64_t a = align_up(4 * len, 64), b = (tensor + 63) / 64 * 64;
    // With len 10 and a tensor of 100 bytes, a is 64 and b is 128: 164 against 168 returns -64.
    // With a tensor of 128 bytes it is 192 against 168, so 128 is returned.
    return tensor + a <= 4 * (int64_t)len + b ? (int)-a : (int)b;
}

// The integers are converted to FP32 in place, which works because both types take 4 bytes. The
// bit operations in nodechip_arg_loc_glb_switch need the integer form instead.
void simple_arithmetic_sequence_bcast(local_addr_t dst_addr, int lane_num, int count) {
    if (lane_num <= 0 || count <= 0) return;
    tpu_bdc_arithmetic_sequence_bcast(dst_addr, lane_num, 0, 1, count);
    const dim4 s = {1, lane_num, 1, count};
    tpu_bdc_cast(dst_addr, dst_addr, &s, nullptr, nullptr, DT_FP32, DT_UINT32, RM_TOWARDS_ZERO);
}

void nodechip_arg_loc_glb_switch(local_addr_t input_addr, local_addr_t index_addr,
                                 local_addr_t value_addr, local_addr_t sequence_addr,
                                 local_addr_t mask_addr, local_addr_t widen_addr, int n, int c,
                                 int h, int w, int axis, int method, int index_is_int32,
                                 int select_last, int need_values, data_type_t dtype,
                                 int bcast_sequence, int make_sequence) {
    const dim4 shape = {n, c, h, w};
    if (has_empty_extent(shape)) return;
    const bool along_h = axis == 2;
    const int len = along_h ? h : w;
    const data_type_t index_dtype = index_is_int32 ? DT_INT32 : DT_FP32;
    // Local mode reads the one sequence row of a lane for every n, c and the
    // other axis.
    const dim4 seq_stride = along_h ? dim4{0, 0, 1, 0} : dim4{0, 0, 0, 1};
    const dim4 *seq_arg = bcast_sequence ? &seq_stride : nullptr;
    if (len == 1) {
        // With one position the shared row can only give 0, whose bits are the same in int32 and
        // FP32. A full sequence is copied in the index type without the cast made at the end.
        if (bcast_sequence) {
            tpu_bdc_set_C(index_addr, int32_const(0, DT_INT32), &shape, nullptr, index_dtype);
        } else {
            tpu_bdc_cpy(index_addr, sequence_addr, &shape, nullptr, nullptr, index_dtype);
        }
        if (need_values) tpu_bdc_cpy(value_addr, input_addr, &shape, nullptr, nullptr, dtype);
        return;
    }
    const dim4 out = {n, c, along_h ? 1 : h, along_h ? w : 1};
    const int kh = along_h ? h : 1, kw = along_h ? 1 : w;
    local_addr_t src = input_addr;
    // The minimum is the maximum of the negated input. The negated copy stays in the mask buffer
    // until the equality test overwrites it, so that test must read src and not input_addr.
    if (method == 1) {
        tpu_bdc_neg(mask_addr, input_addr, &shape, nullptr, nullptr, dtype);
        src = mask_addr;
    }
    // If no values are wanted, the index buffer holds the extreme for a while. This works only
    // because the equality test reads it before the index pooling writes there.
    const local_addr_t extreme = need_values ? value_addr : index_addr;
    simple_fp_max_pool2d(extreme, src, shape, kh, kw, dtype);
    // The extreme read along the axis with stride 0.
    dim4 ext_stride = aligned_stride(out, dtype);
    (along_h ? ext_stride.h : ext_stride.w) = 0;
    // All ones instead of 1 as the true value lets a marked position keep its whole index in the
    // bit operations below.
    scalar_t ones;
    ones.u32 = 0xffffffffu;
    tpu_bdc_equal(mask_addr, src, extreme, ones, &shape, nullptr, nullptr, &ext_stride, dtype,
                  dtype);
    local_addr_t mask32 = mask_addr;
    if (dtype != DT_FP32) {
        // Each 1- or 2-byte mask element read 4 / size times: a 32-bit mask.
        const int size = tpu_data_type_size(dtype);
        // h and w are joined into one run, and stride 0 on the last axis repeats the element: an
        // int8 mask byte 0xff read 4 times gives 0xffffffff.
        const dim4 widen = {n, c, h * w, 4 / size};
        const dim4 ms = aligned_stride(shape, dtype);
        const dim4 read = {ms.n, ms.c, 1, 0};
        tpu_bdc_cpy(widen_addr, mask_addr, &widen, nullptr, &read, dtype);
        mask32 = widen_addr;
    }
    if (make_sequence)
        tpu_bdc_arithmetic_sequence_bcast(sequence_addr, std::min(c, tpu_npu_num()), 0, 1, len);
    if (select_last) {
        // Marked positions keep their index and the others become 0, so the maximum is the last
        // match: values 3, 7, 7, 1 give 0, 1, 2, 0 and the result 2.
        tpu_bdc_and(mask_addr, mask32, sequence_addr, &shape, nullptr, nullptr, seq_arg,
                    DT_UINT32);
        tpu_bdc_cast(mask_addr, mask_addr, &shape, nullptr, nullptr, DT_FP32, DT_UINT32,
                     RM_TOWARDS_ZERO);
        simple_fp_max_pool2d(index_addr, mask_addr, shape, kh, kw, DT_FP32);
    } else {
        // Unmarked positions become all ones, the largest unsigned value.
        tpu_bdc_not(mask_addr, mask32, &shape, nullptr, nullptr, DT_UINT32);
        // For 3, 7, 7, 1 this leaves all ones, 1, 2, all ones. As floats the all-ones entries are
        // near 2^32, far above an index, so after negation the maximum is -1 and the final
        // negation gives 1, the first match.
        tpu_bdc_or(mask_addr, mask_addr, sequence_addr, &shape, nullptr, nullptr, seq_arg,
                   DT_UINT32);
        tpu_bdc_cast(mask_addr, mask_addr, &shape, nullptr, nullptr, DT_FP32, DT_UINT32,
                     RM_TOWARDS_ZERO);
        tpu_bdc_neg(mask_addr, mask_addr, &shape, nullptr, nullptr, DT_FP32);
        simple_fp_max_pool2d(index_addr, mask_addr, shape, kh, kw, DT_FP32);
        tpu_bdc_neg(index_addr, index_addr, &out, nullptr, nullptr, DT_FP32);
    }
    if (index_is_int32)
        tpu_bdc_cast(index_addr, index_addr, &out, nullptr, nullptr, DT_INT32, DT_FP32,
                     RM_TOWARDS_ZERO);
    if (method == 1 && need_values)
        tpu_bdc_neg(value_addr, value_addr, &out, nullptr, nullptr, dtype);
}

void nodechip_arg_local(local_addr_t input_addr, local_addr_t index_addr,
                        local_addr_t value_addr, local_addr_t work_addr, int input_n, int input_c,
                        int input_h, int input_w, int axis, int method, int index_is_int32,
                        int select_last, int need_values, data_type_t dtype) {
    QK_REQ_ASSERT_AT(input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0,
                     "nodechip_arg_local", __LINE__,
                     "input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0");
    QK_REQ_ASSERT_AT(
        input_n <= 65535 && input_c <= 65535 && input_h <= 65535 && input_w <= 65535,
        "nodechip_arg_local", __LINE__,
        "input_n <= (65535) && input_c <= (65535) && input_h <= (65535) && input_w <= (65535)");
    QK_REQ_ASSERT_AT(axis == 2 || axis == 3, "nodechip_arg_local", __LINE__,
                     "axis == 2 || axis == 3");
    QK_REQ_ASSERT_AT(method == 0 || method == 1, "nodechip_arg_local", __LINE__,
                     "method == 0 || method == 1");
    QK_REQ_ASSERT_AT(dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 ||
                         dtype == DT_INT8 || dtype == DT_UINT8,
                     "nodechip_arg_local", __LINE__,
                     "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 || dtype == "
                     "DT_INT8 || dtype == DT_UINT8");
    const dim4 shape = {input_n, input_c, input_h, input_w};
    if (has_empty_extent(shape)) return;
    check_tile(shape, dtype, QK_SRC_PATH, "nodechip_arg_local", __LINE__);
    const int len = axis == 2 ? input_h : input_w;
    // The sequence row of 4 * len bytes comes first, then the mask from the next multiple of 64,
    // then the widened mask for types other than FP32. From address 0 with len 20 the mask starts
    // at 128.
    const local_addr_t mask_addr = align_addr_64(work_addr + 4 * len);
    local_addr_t widen_addr = 0;
    if (dtype != DT_FP32) {
        const int cstride = tpu_get_local_cstride(input_h, input_w, true, dtype);
        const int nstride = tpu_get_local_nstride(cstride, input_c, tpu_npu_index(input_addr));
        widen_addr =
            align_addr_64(mask_addr + (uint32_t)input_n * nstride * tpu_data_type_size(dtype));
    }
    nodechip_arg_loc_glb_switch(input_addr, index_addr, value_addr, work_addr, mask_addr,
                                widen_addr, input_n, input_c, input_h, input_w, axis, method,
                                index_is_int32, select_last, need_values, dtype, 1, 1);
}
