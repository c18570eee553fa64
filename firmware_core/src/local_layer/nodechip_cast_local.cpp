// Cast and clip of one tile.
#include "local_binary_util.h"
#include "nodechip_requant.h"

// Issues the cast as one command and the clip as a minimum followed by a maximum, without passing
// strides of their own.
void nodechip_cast_local(local_addr_t input_addr, local_addr_t output_addr, const dim4 *shape,
                         data_type_t input_dtype, data_type_t output_dtype,
                         round_mode_t round_mode) {
    tpu_bdc_cast(output_addr, input_addr, shape, nullptr, nullptr, output_dtype, input_dtype,
                 round_mode);
}

// The minimum goes first: with min 0 and max 6, 7.5 becomes 6 and -2 becomes 0. Relu then works in
// place on the output.
void nodechip_clip_fp_local(local_addr_t input_addr, local_addr_t output_addr, const dim4 *shape,
                            data_type_t dtype, int if_relu, float min, float max,
                            float relu_upper_limit) {
    tpu_bdc_min_C(output_addr, input_addr, qk_local::fp32_const(max, dtype), shape, nullptr,
                  nullptr, dtype);
    tpu_bdc_max_C(output_addr, output_addr, qk_local::fp32_const(min, dtype), shape, nullptr,
                  nullptr, dtype);
    if (if_relu) qk_local::fp_relu_limit(output_addr, *shape, dtype, relu_upper_limit);
}
