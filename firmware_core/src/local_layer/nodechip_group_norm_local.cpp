// Group and layer normalisation of a float local tile. One core serves
// both: the mean over the normalised axes (poolings over d x h x w, then
// constant-kernel convolutions that add the channels of a group), the
// variance as the mean of (x - mean)^2 in a second pass, the reciprocal
// square root, and the group mode's per-channel or the layer mode's
// per-element affine step.
#include "local_norm_util.h"
#include "local_tile_check.h"
#include "nodechip_norm.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_group_norm_local";

namespace {

using namespace qk_local;

struct shape5 {
    int n, c, d, h, w;
    int at(int axis) const {
        const int v[5] = {n, c, d, h, w};
        return v[axis];
    }
    dim4 tile() const { return {n * d, c, h, w}; }
};

shape5 shape_of(const int *s) { return {s[0], s[1], s[2], s[3], s[4]}; }

// The group count divides: refused under the switch like every check, and
// unconditionally before any division.
void check_group_num(const char *func, int line, int group_num) {
    QK_REQ_ASSERT_AT(group_num > 0, func, line, "group_num > 0");
    QK_ASSERT_AT(group_num > 0, func, line, "group_num > 0", "none.");
}

// The mean and rstd get areas of their own: the reduction leaves fewer
// channels (axis 1 over more than 64) or needs room to replicate d times.
bool separate_of(const shape5 &s, int axis) {
    if (axis <= 1) return s.c > tpu_npu_num() || s.d > 1;
    return axis == 2 && s.d > 1;
}

// Mean and rstd as the caller sees them.
dim4 reduced_shape(const shape5 &s, int axis) {
    return axis == 4 ? dim4{s.n * s.d, s.c, s.h, 1} : dim4{s.n * s.d, s.c, 1, 1};
}

// The reduced values as the reduction leaves them, and their stride against
// the whole tile.
struct reduced_layout {
    dim4 shape;   // over all n x d batches
    dim4 bcast;   // stride against (n x d, c, h, w)
};

reduced_layout layout_of(const shape5 &s, int axis, int group_num, data_type_t dtype) {
    const int nd = s.n * s.d;
    if (axis == 4) {
        dim4 st = aligned_stride({nd, s.c, s.h, 1}, dtype);
        st.w = 0;
        return {{nd, s.c, s.h, 1}, st};
    }
    if (axis == 1 && group_num == 1) {
        const dim4 sh = {nd, std::min(s.c, tpu_npu_num()), 1, 1};
        const dim4 st = aligned_stride(sh, dtype);
        return {sh, {st.n, 0, 0, 0}};
    }
    const dim4 st = aligned_stride({nd, s.c, 1, 1}, dtype);
    return {{nd, s.c, 1, 1}, {st.n, st.c, 0, 0}};
}

// Replicates the values of the n batches over the d slices, in place:
// batch d_i x n + n_i takes the value of batch n_i.
void replicate_d(local_addr_t addr, const shape5 &s, int channels, data_type_t dtype) {
    if (s.d <= 1) return;
    const dim4 one = aligned_stride({s.n, channels, 1, 1}, dtype);
    const dim4 view = {s.n, channels, s.d, 1};
    const dim4 src = {one.n, one.c, 0, 1}, dst = {one.n, one.c, s.n * one.n, 1};
    tpu_bdc_cpy(addr, addr, &view, &dst, &src, dtype);
}

// Mean over d x h x w of every (n, c) into dst as (n, c, 1, 1).
void reduce_mean_dhw(local_addr_t dst, local_addr_t src, local_addr_t buffer, const shape5 &s,
                     data_type_t dtype) {
    const int eu = tpu_eu_num(dtype), esize = tpu_data_type_size(dtype);
    const int hw = s.h * s.w, m = s.d * hw, lines = ceil_div(m, eu);
    bool in_buffer = false;
    if (s.d > 1) {
        // Gather the d slices of each (n, c) into one run.
        const dim4 tile = aligned_stride(s.tile(), dtype);
        const dim4 view = {s.n, s.c, s.d, hw};
        const dim4 from = {tile.n, tile.c, s.n * tile.n, 1};
        const dim4 to = aligned_stride(view, dtype);
        tpu_bdc_cpy(buffer, src, &view, &to, &from, dtype);
        src = buffer;
        in_buffer = true;
    }
    const dim4 runs = {s.n, s.c, lines, eu};
    if (m % eu != 0) {
        // Zero the rest of the last line.
        const dim4 st = aligned_stride(runs, dtype);
        const dim4 tail = {s.n, s.c, 1, eu - m % eu};
        scalar_t zero;
        zero.u32 = 0;
        tpu_bdc_set_C(src + (uint32_t)(m * esize), zero, &tail, &st, dtype);
    }
    const dim4 partial = {s.n, s.c, 1, eu};
    const local_addr_t first = in_buffer ? dst : buffer, second = in_buffer ? buffer : dst;
    pool_avg(first, src, runs, lines, 1, 1.0f, dtype);
    pool_avg(second, first, partial, 1, eu, 1.0f / (float)m, dtype);
    if (in_buffer) {
        const dim4 out = {s.n, s.c, 1, 1};
        tpu_bdc_cpy(dst, buffer, &out, nullptr, nullptr, dtype);
    }
}

// One group-sum convolution: the g channels from channel `from` of view,
// every output channel the sum.
void group_conv(local_addr_t dst, local_addr_t src, int batches, int g, int output_c,
                uint32_t offset, data_type_t dtype) {
    fp_conv_const(dst + offset, src + offset, {batches, g, 1, 1}, output_c, 1.0f, dtype);
}

// Mean over the normalised axes (and over the channels of each group for
// axis 1) into dst, laid out as layout_of says.
void reduce_mean_per_group(local_addr_t dst, local_addr_t src, local_addr_t buffer,
                           const shape5 &s, int axis, int group_num, data_type_t dtype) {
    if (axis == 3) {
        reduce_mean_dhw(dst, src, buffer, {s.n * s.d, s.c, 1, s.h, s.w}, dtype);
        return;
    }
    if (axis == 4) {
        pool_avg(dst, src, s.tile(), 1, s.w, 1.0f / (float)s.w, dtype);
        return;
    }
    reduce_mean_dhw(dst, src, buffer, s, dtype);
    if (axis == 2 || group_num == s.c) return;

    const int npu = tpu_npu_num(), g = s.c / group_num;
    // More groups than channels (refused under the switch as not dividing
    // them) would leave none per group to divide by.
    qk::gl::check_always(g > 0, QK_SRC_PATH, "general_group_norm_local", __LINE__,
                         "chn / group_num > 0");
    const dim4 per_channel = {s.n, s.c, 1, 1};
    tpu_bdc_cpy(buffer, dst, &per_channel, nullptr, nullptr, dtype);
    const dim4 st = aligned_stride(per_channel, dtype);
    const int esize = tpu_data_type_size(dtype);
    // Channel k of batch b of an aligned (n, c, 1, 1) tensor.
    auto at = [&](int b, int k) {
        return (uint32_t)(k % npu) << 18 | (uint32_t)((b * st.n + (k / npu) * st.c) * esize);
    };
    if (group_num == 1) {
        fp_conv_const(dst, buffer, per_channel, std::min(s.c, npu), 1.0f, dtype);
    } else if (npu % g == 0) {
        for (int i = 0; i < std::min(npu / g, group_num); i++)
            group_conv(dst, buffer, lane_rows(s.c) * s.n, g, g, at(0, i * g), dtype);
    } else if (g % npu == 0) {
        group_conv(dst, buffer, group_num * s.n, g, g, 0, dtype);
    } else {
        for (int b = 0; b < s.n; b++)
            for (int k = 0; k < group_num; k++)
                group_conv(dst, buffer, 1, g, g, at(b, k * g), dtype);
    }
    const dim4 out = {s.n, group_num == 1 ? std::min(s.c, npu) : s.c, 1, 1};
    tpu_bdc_fp_mul_C(dst, dst, fp32_const(1.0f / (float)g, dtype), &out, nullptr, nullptr, dtype);
}

// The layer mode's weight or bias step: op(output, output, operand) with the
// operand shaped like the normalised axes.
using binary_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, const dim4 *, const dim4 *,
                           const dim4 *, const dim4 *, data_type_t);

void layer_affine_step(binary_fn op, local_addr_t output, local_addr_t operand,
                       local_addr_t buffer, const shape5 &s, int axis, data_type_t dtype) {
    const int npu = tpu_npu_num(), hw = s.h * s.w;
    const dim4 tile = aligned_stride(s.tile(), dtype);
    if (axis >= 2) {
        // From lane 0 into the first min(c, 64) lanes of the buffer.
        const int len = axis == 2 ? s.d * hw : axis == 3 ? hw : s.w;
        const dim4 copy = {1, std::min(s.c, npu), 1, len};
        tpu_bdc_npu_bcast(buffer, operand, &copy, dtype);
        operand = buffer;
    }
    if (axis <= 2) {
        // The output seen as (n, c, d, h x w).
        const dim4 view = {s.n, s.c, s.d, hw};
        const dim4 out = {tile.n, tile.c, s.n * tile.n, 1};
        const dim4 wst = axis == 1 ? dim4{0, hw, lane_rows(s.c) * hw, 1} : dim4{0, 0, hw, 1};
        op(output, output, operand, &view, &out, &out, &wst, dtype);
        return;
    }
    const dim4 t = s.tile();
    const dim4 wst = axis == 3 ? dim4{0, 0, s.w, 1} : dim4{0, 0, 0, 1};
    op(output, output, operand, &t, nullptr, nullptr, &wst, dtype);
}

constexpr const char *kBufFunc = "general_group_norm_local_buffer_size";

}  // namespace

int general_group_norm_local_buffer_size(const int *shape, int axis, int group_num, int affine,
                                         uint8_t need_mean, uint8_t need_rstd, float eps,
                                         data_type_t dtype, int mode) {
    const shape5 s = shape_of(shape);
    check_group_num(kBufFunc, 746, group_num);
    QK_REQ_ASSERT_AT(s.at(axis) % group_num == 0, kBufFunc, 748, "chn % group_num == 0");
    QK_REQ_ASSERT_AT(eps > 0, kBufFunc, 749, "eps > 0");
    QK_REQ_ASSERT_AT(0 <= affine && affine < 4, kBufFunc, 750, "0 <= affine && affine < 4");
    if (mode == 0)
        QK_REQ_ASSERT_AT(dtype == DT_FP32, kBufFunc, 752, "dtype == DT_FP32");
    else
        QK_REQ_ASSERT_AT(tpu_is_data_type_fp(dtype), kBufFunc, 754, "tpu_is_data_type_fp(dtype)");
    // The 4-bit types have no byte size (refused above under the switch).
    QK_ASSERT_AT(tpu_data_type_size(dtype) > 0, kBufFunc, __LINE__, "tpu_data_type_size(dtype) > 0",
                 "none.");
    // The sizes of the aligned tile and of the reduced values, in 64 bits
    // (a slice's n x d batches or its plane may pass the int range); the
    // sum must fit the int the caller receives.
    using qk::gl::add_sat;
    using qk::gl::mul_sat;
    const int esize = tpu_data_type_size(dtype), eu = tpu_eu_num(dtype);
    const int64_t batches = s.n < 0 || s.d < 0 ? -1 : mul_sat(s.n, s.d);
    const int64_t full = mul_sat(4 / esize, aligned_lane_bytes(batches, s.c, s.h, s.w, eu, esize));
    const bool separate = separate_of(s, axis);
    const int64_t reduced = aligned_lane_bytes(batches, s.c, axis == 4 ? s.h : 1, 1, eu, esize);
    const int64_t size = add_sat(add_sat(full, separate || !need_mean ? reduced : 0),
                                 separate || !need_rstd ? reduced : 0);
    return qk::gl::checked_extent(size, QK_SRC_PATH, kBufFunc, __LINE__,
                                  "buffer_size <= (2147483647)");
}

void general_group_norm_local(const group_norm_addrs *addrs, const group_norm_params *params,
                              const int *shape, int axis) {
    constexpr const char *kFunc = "general_group_norm_local";
    const shape5 s = shape_of(shape);
    const int group_num = params->group_num;
    check_group_num(kFunc, 825, group_num);
    QK_REQ_ASSERT_AT(s.at(axis) % group_num == 0, kFunc, 827, "chn % group_num == 0");
    const data_type_t dtype = (data_type_t)addrs->dtype;
    // The n x d batches are counted in 64 bits until the tile is known to
    // fit.
    const int64_t batches = s.n < 0 || s.d < 0 ? -1 : qk::gl::mul_sat(s.n, s.d);
    check_tile(batches, s.c, s.h, s.w, dtype, QK_SRC_PATH, kFunc, __LINE__);
    const dim4 tile = s.tile();

    // Mean, rstd, then the work area T.
    const bool separate = separate_of(s, axis);
    const uint32_t reduced = (uint32_t)aligned_size(reduced_shape(s, axis), dtype);
    uint32_t at = addrs->buffer;
    auto place = [&](bool need, uint32_t addr) {
        if (need && !separate) return addr;
        const uint32_t p = at;
        at += reduced;
        return p;
    };
    const local_addr_t mean = place(params->need_mean, addrs->mean);
    const local_addr_t rstd = place(params->need_rstd, addrs->rstd);
    const local_addr_t T = at;
    const reduced_layout rl = layout_of(s, axis, group_num, dtype);
    const bool replicate = axis <= 2 && s.d > 1;
    const dim4 out_shape = reduced_shape(s, axis);
    auto copy_out = [&](local_addr_t dst, local_addr_t src) {
        if (dst == src) return;
        tpu_bdc_cpy(dst, src, &out_shape, nullptr, &rl.bcast, dtype);
    };

    reduce_mean_per_group(mean, addrs->input, T, s, axis, group_num, dtype);
    if (replicate) replicate_d(mean, s, rl.shape.c, dtype);
    if (params->need_mean) copy_out(addrs->mean, mean);

    tpu_bdc_fp_sub(T, addrs->input, mean, &tile, nullptr, nullptr, &rl.bcast, dtype);
    tpu_bdc_fp_square(addrs->output, T, &tile, nullptr, nullptr, dtype);
    reduce_mean_per_group(rstd, addrs->output, T, s, axis, group_num, dtype);
    if (replicate) replicate_d(rstd, s, rl.shape.c, dtype);
    tpu_bdc_fp_add_C(rstd, rstd, fp32_const(params->eps, dtype), &rl.shape, nullptr, nullptr,
                     dtype);
    rsqrt_any(rstd, T, rl.shape, 4, dtype);
    if (params->need_rstd) copy_out(addrs->rstd, rstd);

    tpu_bdc_fp_sub(addrs->output, addrs->input, mean, &tile, nullptr, nullptr, &rl.bcast, dtype);
    tpu_bdc_fp_mul(addrs->output, addrs->output, rstd, &tile, nullptr, nullptr, &rl.bcast, dtype);
    if (params->mode == 0) {
        channel_affine(addrs->output, addrs->weight, addrs->bias, tile, params->affine, dtype);
        return;
    }
    if (params->affine & 1)
        layer_affine_step(tpu_bdc_fp_mul, addrs->output, addrs->weight, T, s, axis, dtype);
    if (params->affine & 2)
        layer_affine_step(tpu_bdc_fp_add, addrs->output, addrs->bias, T, s, axis, dtype);
}

int nodechip_group_norm_local_buffer_size(const int *shape, int group_num, int affine,
                                          data_type_t dtype, float eps) {
    return general_group_norm_local_buffer_size(shape, 1, group_num, affine, 0, 0, eps, dtype, 0);
}

int nodechip_layer_norm_local_buffer_size(const int *shape, int axis, int affine,
                                          uint8_t need_mean, uint8_t need_rstd,
                                          data_type_t dtype, float eps) {
    // The axis selects an extent of the 5-entry shape.
    qk::gl::check_always(0 < axis && axis < 5, QK_SRC_PATH, "nodechip_layer_norm_local_buffer_size",
                         __LINE__, "0 < axis && axis < 5");
    return general_group_norm_local_buffer_size(shape, axis, 1, affine, need_mean, need_rstd, eps,
                                                dtype, 1);
}

void nodechip_group_norm_local(uint32_t input_addr, uint32_t output_addr, uint32_t weight_addr,
                               uint32_t bias_addr, uint32_t buffer_addr, const int *shape,
                               float eps, int group_num, int affine, data_type_t dtype) {
    QK_REQ_ASSERT_AT(dtype == DT_FP32, "nodechip_group_norm_local", 1030, "dtype == DT_FP32");
    const group_norm_addrs addrs = {input_addr,  output_addr, weight_addr,     bias_addr,
                                    0xffffffffu, 0xffffffffu, buffer_addr, (uint32_t)dtype};
    const group_norm_params params = {group_num, eps, affine, 0, 0, 0};
    general_group_norm_local(&addrs, &params, shape, 1);
}

void nodechip_layer_norm_local(uint32_t input_addr, uint32_t output_addr, uint32_t weight_addr,
                               uint32_t bias_addr, uint32_t mean_addr, uint32_t rstd_addr,
                               float eps, uint32_t buffer_addr, const int *shape, int axis,
                               int affine, uint8_t need_mean, uint8_t need_rstd,
                               data_type_t dtype) {
    constexpr const char *kFunc = "nodechip_layer_norm_local";
    qk::gl::check_always(0 < axis && axis < 5, QK_SRC_PATH, kFunc, 1072, "0 < axis && axis < 5");
    QK_REQ_ASSERT_AT(eps > 0, kFunc, 1073, "eps > 0");
    QK_REQ_ASSERT_AT(0 <= affine && affine < 4, kFunc, 1074, "0 <= affine && affine < 4");
    QK_REQ_ASSERT_AT(tpu_is_data_type_fp(dtype), kFunc, 1075, "tpu_is_data_type_fp(dtype)");
    const group_norm_addrs addrs = {input_addr, output_addr, weight_addr, bias_addr,
                                    mean_addr,  rstd_addr,   buffer_addr, (uint32_t)dtype};
    const group_norm_params params = {1, eps, affine, need_mean, need_rstd, 1};
    general_group_norm_local(&addrs, &params, shape, axis);
}
