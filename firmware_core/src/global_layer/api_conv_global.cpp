// Entry of the dynamic 2-D convolution: resolves which specs hold the bias,
// the kernel zero point and the pad value, picks the layer by the kind of
// convolution and the input's type, converts the codes that layer reads and
// calls it with its own argument list.
#include <stdio.h>
#include <string.h>

#include "api_conv_global.h"
#include "float_trunc_util.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_depthwise.h"
#include "nodechip_depthwise_fix8b.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

// Routes one convolution to one of six layers: float, symmetric int8 or asymmetric int8, each in a
// depthwise and an ordinary form. The optional tensors are resolved first because each of the six
// calls takes its bias address from them. The record supplies channels, kernel and padding, while
// the batch, the height, the width and the element types come from the specs.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_conv_global";

namespace {

// Address and host type code of one optional tensor.
struct extra_tensor {
    global_addr_t addr = 0;
    // This default stands when no tensor is read, so a symmetric depthwise call without a bias
    // still reports a signed bias.
    int32_t dtype = QK_DTYPE_INT32;
};

struct extra_tensors {
    extra_tensor bias, kzp, pad;
};

// The optional tensors after the weight, each read from its spec only where
// the record says it is a tensor.
extra_tensors resolve_extras(const tensor_spec_t *in, const conv_global_spec_t &p) {
    extra_tensors e;
    // The zero point starts as INT8 rather than the INT32 default, and keeps that type on the
    // early returns below.
    e.kzp.dtype = QK_DTYPE_INT8;
    // In this mode no spec after the weight is read: the addresses stay 0 and the bias type comes
    // from a flag in the record.
    if (p.weight_pack_mode == 2) {
        e.bias.dtype = p.packed_bias_signed != 0 ? QK_DTYPE_INT32 : QK_DTYPE_UINT32;
        return e;
    }
    // k is the index of the next unread spec, so the order bias, zero point, pad must be kept.
    // With all three as tensors they sit at 2, 3 and 4; with no bias and a constant zero point,
    // the pad is at 2.
    int k = 2;
    if (p.has_bias != 0 && p.weight_pack_mode == 0) {
        e.bias = {in[2].addr, in[2].dtype};
        k = 3;
    }
    if (p.is_asym == 0) return e;
    if (p.kzp_is_const != 0) {
        // A constant has no spec to give its type, so its sign decides: -5 is INT8, while 0 or 128
        // is UINT8.
        e.kzp.dtype = p.kzp_value < 0 ? QK_DTYPE_INT8 : QK_DTYPE_UINT8;
    } else {
        e.kzp = {in[k].addr, in[k].dtype};
        k++;
    }
    if (p.pad_is_const == 0) e.pad = {in[k].addr, in[k].dtype};
    return e;
}

bool is_float(int32_t t) { return t == QK_DTYPE_FP32 || t == QK_DTYPE_FP16 || t == QK_DTYPE_BFP16; }
bool is_int8(int32_t t) { return t == QK_DTYPE_INT8 || t == QK_DTYPE_UINT8; }

// T and R are called inside the branches, so a code that the chosen layer does not use is not
// converted.
data_type_t T(int32_t code) { return tpu_type_convert((qk_data_type_t)code); }
round_mode_t R(int32_t code) { return tpu_round_mode_convert((qk_round_mode_t)code); }

}  // namespace

void api_conv_global(const tensor_spec_t *in, const tensor_spec_t *out,
                     const conv_global_spec_t *param) {
    conv_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const extra_tensors e = resolve_extras(in, p);
    // One group per channel with as many outputs as inputs. A single channel is excluded, so
    // groups = ic = oc = 1 takes the ordinary road.
    const bool depthwise = p.groups == p.ic && p.oc == p.ic && p.ic > 1;
    const int32_t idt = in[0].dtype;
    const global_addr_t x = in[0].addr, w = in[1].addr, y = out[0].addr;
    const int n = in[0].shape[0], ih = in[0].shape[2], iw = in[0].shape[3];
    // The channel count is the record's p.ic, not in[0].shape[1].
    const dim4 shape = {n, p.ic, ih, iw};
    const dim2 kernel = {p.kh, p.kw}, stride = {p.stride_h, p.stride_w};
    const dim2 dilation = {p.dilation_h, p.dilation_w};
    const padding_t pad = {p.pad_top, p.pad_bottom, p.pad_left, p.pad_right};
    const bool has_bias = p.has_bias != 0;

    if (depthwise) {
        if (is_float(idt)) {
            const data_type_t dt = T(idt);
            nodechip_depthwise_normal(x, w, e.bias.addr, y, n, p.ic, ih, iw, p.kh, p.kw, p.stride_h,
                                      p.stride_w, p.pad_top, p.pad_bottom, p.pad_left, p.pad_right,
                                      p.dilation_h, p.dilation_w, p.has_bias, p.do_relu,
                                      p.relu_upper_limit, dt);
        } else if (is_int8(idt) && p.is_asym == 0) {
            // This layer takes the signedness of input, weight and bias as flags instead of types;
            // only the output type is converted. The relu limit is truncated to an integer.
            const round_mode_t rm = R(p.round_mode);
            const data_type_t odt = T(out[0].dtype);
            nodechip_depthwise_fix8b_normal(
                x, w, e.bias.addr, y, n, p.ic, ih, iw, p.kh, p.kw, p.stride_h, p.stride_w,
                p.pad_top, p.pad_bottom, p.pad_left, p.pad_right, p.dilation_h, p.dilation_w,
                p.has_bias, p.do_relu, qk::trunc_to_s32(p.relu_upper_limit), p.rshift,
                p.weight_pack_mode, idt == QK_DTYPE_INT8, in[1].dtype == QK_DTYPE_INT8,
                e.bias.dtype == QK_DTYPE_INT32, odt, rm);
        } else if (is_int8(idt)) {
            // No output type is passed on this road; the zero point and the pad go in both as
            // address and as value, with flags telling which one applies.
            const round_mode_t rm = R(p.round_mode);
            const data_type_t xdt = T(idt), wdt = T(in[1].dtype);
            const data_type_t bdt = T(e.bias.dtype), kdt = T(e.kzp.dtype);
            nodechip_depthwise_quant_asym_parallel(
                x, w, e.bias.addr, e.kzp.addr, e.pad.addr, y, &shape, &kernel, &stride, &dilation,
                &pad, has_bias, p.kzp_is_const != 0, p.pad_is_const != 0, p.kzp_value, p.pad_value,
                xdt, wdt, bdt, kdt, rm, p.weight_pack_mode, p.do_relu != 0);
        }
        // Other input types have no depthwise layer: nothing is done.
        return;
    }

    if (is_float(idt)) {
        // Input and output types are converted separately, so they may differ here, whereas the
        // depthwise float call takes a single type.
        const data_type_t xdt = T(idt), ydt = T(out[0].dtype);
        nodechip_conv_float_parallel(x, w, e.bias.addr, y, &shape, p.groups, p.oc, &kernel, &stride,
                                     &dilation, &pad, has_bias, p.do_relu != 0, p.relu_upper_limit,
                                     false, xdt, ydt, p.weight_pack_mode != 0);
    } else if (is_int8(idt) && p.is_asym == 0) {
        // The shift is narrowed to its low 8 bits in the call below, and any non-zero
        // weight_pack_mode counts as packed.
        const data_type_t xdt = T(idt), wdt = T(in[1].dtype);
        const data_type_t bdt = T(e.bias.dtype), ydt = T(out[0].dtype);
        nodechip_conv_quant_sym_parallel(x, w, e.bias.addr, y, &shape, p.groups, p.oc, &kernel,
                                         &stride, &dilation, &pad, has_bias, p.do_relu != 0,
                                         qk::trunc_to_s32(p.relu_upper_limit),
                                         (uint8_t)(p.rshift & 0xff), xdt, wdt, bdt, ydt,
                                         p.weight_pack_mode != 0, p.use_3ic_optimize);
    } else if (is_int8(idt)) {
        // The output type is derived from do_relu, signed without relu and unsigned with it, and
        // out[0].dtype is not consulted.
        const round_mode_t rm = R(p.round_mode);
        const data_type_t xdt = T(idt), wdt = T(in[1].dtype);
        const data_type_t bdt = T(e.bias.dtype), kdt = T(e.kzp.dtype);
        nodechip_conv_quant_asym_int8_parallel(
            x, w, e.bias.addr, e.kzp.addr, e.pad.addr, y, &shape, p.groups, p.oc, &kernel, &stride,
            &dilation, &pad, has_bias, false, p.kzp_is_const != 0, p.pad_is_const != 0, p.kzp_value,
            p.pad_value, xdt, wdt, bdt, kdt, p.weight_pack_mode,
            p.do_relu == 0 ? DT_INT8 : DT_UINT8, p.use_3ic_optimize, rm);
    } else if (idt == QK_DTYPE_INT4 || idt == QK_DTYPE_UINT4) {
        // With the assert switch off, 4-bit inputs fall through and the call returns without
        // running a layer.
        if (get_atomic_cmodel_assert_enable()) {
            printf("[ERR] not support");
            qk::fatal_request_unprefixed(QK_SRC_PATH, __LINE__, __func__, "0");
        }
    }
    // Other input types have no convolution layer: nothing is done.
}
