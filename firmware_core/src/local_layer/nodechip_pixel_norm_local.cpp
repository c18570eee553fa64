// Float pixel normalisation of a local tile: every position normalised over
// its channels. Channel means by constant-kernel convolutions, the variance
// as the mean of (x - mean)^2 in a second pass, then the optional
// per-channel weight and bias.
#include "local_norm_util.h"
#include "nodechip_norm.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_pixel_norm_local";

using namespace qk_local;

// The third area serves as a full tile and as work space for the root, so it takes the larger
// need. For a 2-byte type the second term is stats * 4 / 2, room for the statistics in 4-byte
// elements.
int nodechip_pixel_norm_local_buffer_size(const int *shape, data_type_t dtype) {
    const dim4 s = tile_5d(shape);
    const int full = aligned_size(s, dtype), stats = aligned_size(pixel_stats_shape(s), dtype);
    return std::max(full, stats * 4 / tpu_data_type_size(dtype)) + 2 * stats;
}

void nodechip_pixel_norm_local(uint32_t input_addr, uint32_t weight_addr, uint32_t bias_addr,
                               uint32_t output_addr, uint32_t buffer_addr, const int *shape,
                               float eps, int affine, data_type_t dtype) {
    constexpr const char *kFunc = "nodechip_pixel_norm_local";
    QK_REQ_ASSERT_AT(eps > 0, kFunc, 351, "eps > 0");
    QK_REQ_ASSERT_AT(0 <= affine && affine < 4, kFunc, 352, "0 <= affine && affine < 4");
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(dtype), kFunc, 353, "tpu_is_data_type_fp(dtype)");
    const dim4 s = tile_5d(shape), st = pixel_stats_shape(s);
    const uint32_t stats_bytes = (uint32_t)aligned_size(st, dtype);
    const local_addr_t mean = buffer_addr, var = mean + stats_bytes, T = var + stats_bytes;
    const dim4 bst = stats_bcast_stride(st, dtype);
    const float inv_c = 1.0f / (float)s.c;

    // Using 1/c as the kernel value turns the channel sum directly into the mean: for c = 4,
    // values 1, 2, 3 and 6 give 3.
    fp_conv_const(mean, input_addr, s, st.c, inv_c, dtype);
    tpu_bdc_fp_sub(T, input_addr, mean, &s, nullptr, nullptr, &bst, dtype);
    // The output area holds the squares for now, so it must not overlap the input, which is read
    // again below.
    tpu_bdc_fp_square(output_addr, T, &s, nullptr, nullptr, dtype);
    fp_conv_const(var, output_addr, s, st.c, inv_c, dtype);
    // eps goes in before the root, so a position whose channels are all equal does not divide by
    // zero.
    tpu_bdc_fp_add_C(var, var, fp32_const(eps, dtype), &st, nullptr, nullptr, dtype);
    rsqrt_any(var, T, st, 4, dtype);
    // T was handed to the root as work space, so x - mean is formed again from the input.
    tpu_bdc_fp_sub(output_addr, input_addr, mean, &s, nullptr, nullptr, &bst, dtype);
    tpu_bdc_fp_mul(output_addr, output_addr, var, &s, nullptr, nullptr, &bst, dtype);
    channel_affine(output_addr, weight_addr, bias_addr, s, affine, dtype);
}
