// Local entry of 2-D convolution: the slice window (clipped when the slice
// is split), the output's place in its channels, where weights, bias,
// requantisation data and zero points live in local memory, and one of six
// kernels by input type, symmetry and depthwise.
#include "api_conv_local.h"

#include "api_local_common.h"
#include "float_trunc_util.h"
#include "nodechip_conv_float_local.h"
#include "nodechip_conv_quant_local.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/qet9k/api_conv_local";

namespace {

// Signed 32-bit arithmetic on record values, wrapping instead of overflowing.
int32_t wrap(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// (extent + pads - extended kernel - skipped) / stride + 1, signed.
int32_t out_extent(int32_t extent, int32_t pad_a, int32_t pad_b, int32_t k, int32_t dil,
                   int32_t skipped, int32_t stride) {
    // A kernel of 7 on 224 inputs with pads 3 and 3, dilation 1 and stride 2 gives (224 + 6 - 7) /
    // 2 + 1 = 112; the division drops the last partial step. The stride must not be 0, which the
    // entry asserts before calling.
    const int32_t k_ext = wrap(((int64_t)k - 1) * dil + 1);
    return wrap((int64_t)wrap((int64_t)extent + pad_a + pad_b - k_ext - skipped) / stride + 1);
}

using qk::align_up_u32;

using qk::ceil_div_u32;

local_addr_t addr_of(const tensor_spec_t &spec) { return qk::local::local_addr_of(&spec); }

data_type_t convert(int32_t code) { return tpu_type_convert((qk_data_type_t)code); }

}  // namespace

// Expects in_specs to hold input, weights, then the bias if has_bias is set, with zero-point, pad
// or requantisation tensors from index extra on. The slice window is settled first because the
// output size, the output address and the kernel arguments all derive from it. At most one kernel
// is called.
void api_conv_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                    const tensor_spec_t *out_specs, const conv_local_param_t *param) {
    const conv_local_param_t &p = *param;
    const tensor_spec_t &input = in_specs[0], &output = out_specs[0];
    // Strides divide below; the stream is outside input.
    QK_ASSERT_AT(p.stride_h >= 1 && p.stride_w >= 1, "api_conv_local", __LINE__,
                 "param->stride_h >= 1 && param->stride_w >= 1", "stride_h=%d, stride_w=%d",
                 p.stride_h, p.stride_w);

    // 1-2. Slice window, clipped against the tensor when the slice is split.
    dim4 shape = {sec->n_slice, p.ic, sec->h_slice, sec->w_slice};
    const dim2 kernel = {p.kh, p.kw}, stride = {p.stride_h, p.stride_w}, dilation = {p.dh, p.dw};
    padding_t pads = {p.pad_t, p.pad_b, p.pad_l, p.pad_r};
    // Order is top, bottom, left, right: input rows and columns stored in the slice but not used
    // by this convolution. An unsplit dimension keeps zeros here and the record's own pads.
    int skip[4] = {0, 0, 0, 0};
    if (sec->is_h_split)
        clip_slice_and_unused(sec->h_idx, sec->h_slice, input.shape[2], p.h_trim_top,
                              p.h_trim_bottom, &shape.h, &pads.top, &pads.bottom, &skip[0],
                              &skip[1]);
    if (sec->is_w_split)
        clip_slice_and_unused(sec->w_idx, sec->w_slice, input.shape[3], p.w_trim_left,
                              p.w_trim_right, &shape.w, &pads.left, &pads.right, &skip[2],
                              &skip[3]);

    // 3-4. Output size and type.
    const int32_t oh = out_extent(shape.h, pads.top, pads.bottom, p.kh, p.dh,
                                  wrap((int64_t)skip[0] + skip[1]), p.stride_h);
    const int32_t ow = out_extent(shape.w, pads.left, pads.right, p.kw, p.dw,
                                  wrap((int64_t)skip[2] + skip[3]), p.stride_w);
    const data_type_t out_dt = convert(output.dtype);

    // 5. The output starts at channel dst_oc_start of its tensor: its lane,
    // and its row of channels in that lane. Weights and buffer follow the lane.
    const uint32_t npu = (uint32_t)tpu_npu_num();
    // With 64 lanes, dst_oc_start 70 means lane 6, second row of channels. The output address then
    // moves by six lane sizes plus one channel's aligned plane, while weights and buffer move by
    // the lanes alone.
    const uint32_t lane = (uint32_t)p.dst_oc_start % npu;
    const uint32_t lane_off = lane * (uint32_t)tpu_local_mem_size_per_npu();
    const local_addr_t buffer = p.buffer_addr + lane_off;
    local_addr_t weight = addr_of(in_specs[1]) + lane_off;
    const local_addr_t out =
        addr_of(output) + lane_off +
        (uint32_t)tpu_data_type_size(out_dt) * ((uint32_t)p.dst_oc_start / npu) *
            align_up_u32((uint32_t)oh * (uint32_t)ow, (uint32_t)tpu_eu_num(out_dt));

    // 6. Depthwise.
    const bool depthwise = p.groups == p.ic && p.ic == p.oc && p.groups > 1;

    // 7. Zero points and pad values, taken without the lane offset.
    const int extra = 2 + (p.has_bias ? 1 : 0);
    data_type_t kzp_dt = DT_FP32;
    local_addr_t kzp = 0, pad_tensor = 0;
    // With a bias, extra is 3. A constant kernel zero point takes no tensor, so the pad values sit
    // in in_specs[3]; otherwise the zero points are in_specs[3] and the pad values in_specs[4].
    if (p.is_asym) {
        if (p.kzp_is_const) {
            // The sign picks the type so that the constant fits: 200 needs UINT8, -5 needs INT8.
            kzp_dt = p.kzp_val >= 0 ? DT_UINT8 : DT_INT8;
            if (!p.pad_is_const) pad_tensor = addr_of(in_specs[extra]);
        } else {
            kzp_dt = convert(in_specs[extra].dtype);
            kzp = addr_of(in_specs[extra]);
            if (!p.pad_is_const) pad_tensor = addr_of(in_specs[extra + 1]);
        }
    }

    // 8. Bias and the data in front of the weights.
    const uint32_t eu32 = (uint32_t)tpu_eu_num(DT_INT32), eu8 = (uint32_t)tpu_eu_num(DT_INT8);
    local_addr_t bias = 0, base = 0;
    data_type_t bias_dt = DT_FP32;
    // In mode 0 the bias is a tensor of its own and the weights stay at their own address.
    if (p.has_bias && p.requant_mode == 0) {
        bias = addr_of(in_specs[2]) + lane_off;
        bias_dt = convert(in_specs[2].dtype);
    } else if (p.requant_mode == 1 || p.requant_mode == 2) {
        bias_dt = p.bias_signed ? DT_INT32 : DT_UINT32;
        // In modes 1 and 2 the weight tensor begins with the per-channel data, so its address is
        // kept as base and the real weights start behind that area.
        base = weight;
        bias = base;
        uint32_t area = 0;
        // Each full row of channels takes one line of eu32 INT32 values and the last row only 12
        // bytes. For oc = 100, 64 lanes and eu32 = 16 this is 64 + 12 = 76; a bias adds 8, giving
        // 84, which is rounded up to 128 unless depthwise.
        if (p.requant_mode == 2) area = ((uint32_t)p.oc - 1) / npu * eu32 * 4 + 12;
        if (p.has_bias) area += 4 * ceil_div_u32((uint32_t)p.oc, npu);
        if (!depthwise) area = align_up_u32(area, eu8);
        weight = base + area;
    }

    const int32_t in_code = input.dtype;
    const bool is_float = qk::local::is_float_code(in_code);
    if (!is_float && !qk::local::is_int8_class_code(in_code)) return;  // 9: nothing to run
    const data_type_t in_dt = convert(in_code);

    // 10. The depthwise kernels' own output size, without skipped rows.
    const int32_t oh_dw = out_extent(shape.h, pads.top, pads.bottom, p.kh, p.dh, 0, p.stride_h);
    const int32_t ow_dw = out_extent(shape.w, pads.left, pads.right, p.kw, p.dw, 0, p.stride_w);
    const int32_t upper_int = qk::trunc_to_s32(p.upper_limit);

    if (is_float) {
        if (depthwise) {
            // The depthwise kernel below receives a single data type for input and output, so the
            // two must agree; the general float kernel takes both.
            QK_REQ_ASSERT_AT(input.dtype == output.dtype, "api_conv_local", __LINE__,
                             "input_spec->dtype == output_spec->dtype");
            // The upper limit is passed between the two output extents, so take care when
            // reordering these arguments.
            nodechip_depthwise_normal_local(
                addr_of(input), weight, bias, out, &shape, oh_dw, p.upper_limit, ow_dw, p.kh,
                p.kw, p.stride_h, p.stride_w, pads.top, pads.bottom, pads.left, pads.right, p.dh,
                p.dw, p.has_bias, p.if_relu, in_dt);
        } else {
            nodechip_conv_float_local(addr_of(input), weight, bias, out, buffer, &shape,
                                      p.upper_limit, p.groups, p.oc, &kernel, &stride, &dilation,
                                      &pads, p.has_bias, p.if_relu, p.result_add, &skip, in_dt,
                                      out_dt, p.one_group, p.use_3ic_optimize);
        }
        return;
    }

    if (!p.is_asym) {
        if (depthwise) {
            // This kernel takes the signedness of input, weights and bias as flags, where the
            // general symmetric kernel takes their data types.
            nodechip_depthwise_fix8b_normal_local(
                addr_of(input), weight, bias, out, buffer, &shape, oh_dw, ow_dw, p.kh, p.kw,
                p.stride_h, p.stride_w, pads.top, pads.bottom, pads.left, pads.right, p.dh, p.dw,
                p.has_bias, p.if_relu, upper_int, p.rshift_num, p.do_requant ? 1 : 0,
                in_code == QK_DTYPE_INT8, in_specs[1].dtype == QK_DTYPE_INT8,
                bias_dt == DT_INT32, out_dt,
                tpu_round_mode_convert((qk_round_mode_t)p.round_mode));
        } else {
            nodechip_conv_quant_sym_local(addr_of(input), weight, bias, out, buffer, &shape,
                                          p.groups, p.oc, &kernel, &stride, &dilation, &pads,
                                          p.has_bias, p.if_relu, upper_int, &skip,
                                          (uint8_t)p.rshift_num, in_dt,
                                          convert(in_specs[1].dtype), bias_dt, out_dt,
                                          p.use_3ic_optimize, p.one_group);
        }
        return;
    }

    const data_type_t weight_dt = convert(in_specs[1].dtype);
    // 11. Where the asymmetric kernels find the requantisation data.
    local_addr_t requant = 0;
    // Mode 0 reads the requantisation data from its own tensor, shifted to the output's first lane
    // like the weights.
    if (p.do_requant && p.requant_mode == 0) {
        requant = addr_of(in_specs[extra]) + lane_off;
    } else if (p.do_requant && p.requant_mode == 2) {
        requant = base;
        // The bias lies directly behind the requantisation data, so this offset must match the
        // area computed in step 8 before the bias was added: 64 + 12 = 76 for oc = 100 when eu8 is
        // 64.
        bias = base + ((uint32_t)p.oc - 1) / npu * eu8 + 12;
    } else if (p.requant_mode == 2) {
        requant = bias = base;
    }

    if (depthwise) {
        // 12. The INT32 result and the two work areas.
        const uint32_t size = (uint32_t)shape.n * ceil_div_u32((uint32_t)shape.c, npu) *
                              tpu_aligned_feature_size((uint32_t)oh_dw, (uint32_t)ow_dw, DT_INT32);
        const bool kzp_tensor = !p.kzp_is_const;
        local_addr_t result, work, work2;
        // Requantising needs the INT32 result in the buffer first, followed by the work areas;
        // otherwise the result goes straight to the output and the work areas start the buffer.
        // For one batch of 128 channels of 10 x 10, with 64 lanes and 16 INT32 values per line,
        // size is 2 * 448 = 896, so work starts at 896 and work2 at 1792. The second area is
        // needed only for a zero-point tensor and its address is 0 otherwise.
        if (p.do_requant) {
            result = buffer;
            work = buffer + size;
            work2 = kzp_tensor ? buffer + 2 * size : 0;
        } else {
            result = out;
            work = buffer;
            work2 = kzp_tensor ? buffer + size : 0;
        }
        nodechip_depthwise_quant_asym_local(
            addr_of(input), weight, bias, kzp, pad_tensor, requant, out, result, work, work2,
            &shape, &kernel, &stride, &dilation, &pads, p.kzp_is_const ? 1 : 0,
            p.pad_is_const ? 1 : 0, p.kzp_val, p.pad_val, p.has_bias ? 1 : 0,
            p.do_requant ? 1 : 0, p.if_relu ? 1 : 0, in_dt, weight_dt, kzp_dt, bias_dt, out_dt,
            tpu_round_mode_convert((qk_round_mode_t)p.round_mode));
        return;
    }
    // This kernel has no ReLU argument: if_relu selects the requantised type instead, UINT8 or
    // INT8. On this path out_dt therefore only helps to place the output, and without
    // requantisation the kernel leaves its accumulator-width result there.
    nodechip_conv_quant_asym_local(
        addr_of(input), weight, bias, kzp, pad_tensor, requant, out, buffer, &shape, p.groups,
        p.oc, &kernel, &stride, &dilation, &pads, p.has_bias, p.result_add, &skip, p.kzp_is_const,
        p.pad_is_const, p.kzp_val, p.pad_val, in_dt, weight_dt, kzp_dt, bias_dt,
        p.use_3ic_optimize, p.one_group, p.do_requant ? 1 : 0, p.if_relu ? DT_UINT8 : DT_INT8,
        tpu_round_mode_convert((qk_round_mode_t)p.round_mode));
}
