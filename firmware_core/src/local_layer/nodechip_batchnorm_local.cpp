// Float inference batchnorm of a local tile: (x + bias[c]) x scale[c], then
// the optional ReLU and upper limit. The buffered form alternates its steps
// between the work buffer and the output so that no step reads and writes
// the same place and the last step writes the output.
#include "local_binary_util.h"
#include "nodechip_norm.h"

namespace {

constexpr uint32_t kNoBuffer = 0x40000;

void batchnorm_steps(uint32_t input_addr, uint32_t output_addr, uint32_t bias_addr,
                     uint32_t scale_addr, const dim4 &shape, float limit, int do_relu,
                     data_type_t dtype, uint32_t buffer_addr) {
    const int steps = do_relu ? (limit > 0.0f ? 4 : 3) : 2;
    // Step i writes the output when an even number of steps follow it.
    auto dst_of = [&](int i) {
        if (buffer_addr == kNoBuffer) return output_addr;
        return (steps - 1 - i) % 2 == 0 ? output_addr : buffer_addr;
    };
    tpu_bdc_fp_bias(dst_of(0), input_addr, bias_addr, &shape, dtype);
    tpu_bdc_fp_scale(dst_of(1), dst_of(0), scale_addr, &shape, dtype);
    if (!do_relu) return;
    tpu_bdc_relu(dst_of(2), dst_of(1), &shape, nullptr, nullptr, dtype);
    if (limit > 0.0f)
        tpu_bdc_min_C(dst_of(3), dst_of(2), qk_local::fp32_const(limit, dtype), &shape, nullptr,
                      nullptr, dtype);
}

}  // namespace

void nodechip_batchnorm_layer_local(uint32_t input_addr, uint32_t output_addr, uint32_t bias_addr,
                                    uint32_t scale_addr, int n, int c, float relu_upper_limit,
                                    int h, int w, int do_relu, data_type_t dtype) {
    batchnorm_steps(input_addr, output_addr, bias_addr, scale_addr, {n, c, h, w},
                    relu_upper_limit, do_relu, dtype, kNoBuffer);
}

void nodechip_batchnorm_layer_local_v2(uint32_t input_addr, uint32_t output_addr,
                                       uint32_t bias_addr, uint32_t scale_addr, int n, int c,
                                       float relu_upper_limit, int h, int w, int do_relu,
                                       data_type_t dtype, uint32_t buffer_addr) {
    batchnorm_steps(input_addr, output_addr, bias_addr, scale_addr, {n, c, h, w},
                    relu_upper_limit, do_relu, dtype, buffer_addr);
}
