// Entries of the dynamic runtime for group, instance and layer
// normalisation: tensor specs and a parameter record unpacked into the
// layers.
#include <string.h>

#include "nodechip_group_norm.h"
#include "tpu_utils.h"

void api_group_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                           const group_norm_global_param_t *param) {
    group_norm_global_param_t p;
    memcpy(&p, param, sizeof(p));
    // Weight and bias are passed whatever affine says; the layer reads only
    // those it uses.
    nodechip_group_norm(in[0].addr, in[1].addr, in[2].addr, out[0].addr, in[0].shape, in[0].dims,
                        p.eps, p.axis, p.group_num, p.affine,
                        tpu_type_convert((qk_data_type_t)in[0].dtype));
}

void api_instance_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                              const instance_norm_global_param_t *param) {
    instance_norm_global_param_t p;
    memcpy(&p, param, sizeof(p));
    // Every channel of every batch item is one row.
    nodechip_group_norm(in[0].addr, in[1].addr, in[2].addr, out[0].addr, in[0].shape, in[0].dims,
                        p.eps, 1, in[0].shape[1], p.affine,
                        tpu_type_convert((qk_data_type_t)in[0].dtype));
}

void api_layer_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                           const layer_norm_global_spec_t *param) {
    layer_norm_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    const global_addr_t none = (global_addr_t)-1;
    // The bias follows the weight when both are present; rstd follows the
    // mean when both are asked for.
    const global_addr_t weight = (p.affine & 1) ? in[1].addr : none;
    const global_addr_t bias = (p.affine & 2) ? in[1 + (p.affine & 1)].addr : none;
    const global_addr_t mean = p.need_mean ? out[1].addr : none;
    const global_addr_t rstd = !p.need_rstd ? none : p.need_mean ? out[2].addr : out[1].addr;
    nodechip_layer_norm(in[0].addr, weight, bias, out[0].addr, mean, rstd, p.eps, in[0].shape,
                        in[0].dims, p.axis, p.affine, p.need_mean != 0, p.need_rstd != 0,
                        tpu_type_convert((qk_data_type_t)in[0].dtype));
}
