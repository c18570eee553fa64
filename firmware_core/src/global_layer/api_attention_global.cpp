// Entry adaptor of the dynamic attention layer.
#include <string.h>

#include "nodechip_attention.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_attention_global";

namespace {

// Keeps the first three extents and sets w to 1. The rank in the spec is not looked at, so all
// three entries must hold valid extents.
dim4 shape_of(const tensor_spec_t &s) { return {s.shape[0], s.shape[1], s.shape[2], 1}; }

}  // namespace

// Sorts the packed inputs array into the operands of nodechip_attention_fp. The position of the
// weights, weight_index, tells how many separate key and value tensors come before them, and bias,
// inputs[out_at] and mask follow the weights in that order.
void api_attention_global(const tensor_spec_t *inputs, const tensor_spec_t *outputs,
                          const attention_global_spec_t *param) {
    const int32_t code = inputs[0].dtype;
    // The raw code is checked before it is converted. The type of inputs[0] is passed for the
    // whole call; the dtype of the other specs is not read.
    QK_REQ_ASSERT_AT(code == QK_DTYPE_FP32 || code == QK_DTYPE_FP16 || code == QK_DTYPE_BFP16,
                     "api_attention_global", __LINE__,
                     "(((input_spec->dtype) == QK_DTYPE_FP32) || ((input_spec->dtype) == "
                     "QK_DTYPE_FP16) || ((input_spec->dtype) == QK_DTYPE_BFP16))");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)code);
    attention_global_spec_t p;
    memcpy(&p, param, sizeof(p));
    // Any of the three low flag bits means that a bias entry is present, which shifts every later
    // entry by one.
    const bool has_bias = (p.flags & 7) != 0;
    // The index selects entries of the caller's spec array: every one it
    // selects must lie inside it, whatever the switch.
    const int64_t i = p.weight_index;
    // Highest entry that will be read. With weight_index 3, a bias and a mask it is 3 + 1 + 1 + 1
    // = 6: weights at 3, bias at 4, out_at at 5, mask at 6. The 64-bit sum cannot overflow for a
    // 32-bit index.
    const int64_t last = i + 1 + (has_bias ? 1 : 0) + (p.has_mask ? 1 : 0);
    // Entry 0 is the input itself, so the weights start at 1 at the earliest. This must stay ahead
    // of the first use of i as an index below.
    QK_ASSERT_AT(i >= 1 && last < QK_ATTENTION_MAX_SPECS, "api_attention_global", __LINE__,
                 "weight_index >= 1 && last_input < 30", "none.");
    const tensor_spec_t &in = inputs[0];
    // Index 1 means keys and values are both the input; index 2 means both are inputs[1]; from 3
    // on they are inputs[1] and inputs[2].
    const tensor_spec_t &keys = i == 1 ? inputs[0] : inputs[1];
    const tensor_spec_t &values = i == 1 ? inputs[0] : i == 2 ? inputs[1] : inputs[2];
    const tensor_spec_t &weights = inputs[i];
    const int64_t out_at = has_bias ? i + 2 : i + 1;
    // Without a bias the weights' address fills the argument, so inputs[i + 1], which is then the
    // out_at entry, is not mistaken for one.
    const global_addr_t bias = has_bias ? inputs[i + 1].addr : weights.addr;
    const global_addr_t mask = p.has_mask ? inputs[out_at + 1].addr : 0;
    const dim4 in_shape = shape_of(in), k_shape = shape_of(keys), v_shape = shape_of(values);
    nodechip_attention_fp(in.addr, keys.addr, values.addr, weights.addr, bias,
                          inputs[out_at].addr, p.scale, mask, outputs[0].addr, &in_shape,
                          &k_shape, &v_shape, dtype, weights.shape[2], p.flags,
                          (unsigned char)(p.has_mask != 0), 0);
}
