// An image copied into a larger one: the destination optionally filled with
// a padding colour per channel first, then one strided copy to the address
// the host computed for the source's first element.
#include <cstdio>

#include "base_def.h"
#include "global_layer_util.h"
#include "qk_device_cv_copy.h"
#include "qk_device_cv_util.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_cv_copy_to";

namespace {

constexpr int kPlanar = 0, kPacked = 1;
constexpr int kF32 = 0, kU8 = 1;

// The fill value of channel k by colour space; 0 for any other channel.
uint8_t fill_byte(int color_space, int k, uint8_t k0, uint8_t k1, uint8_t k2) {
    switch (color_space) {
    case 0:
        return k == 0 ? k0 : 0;
    case 1:
        return k == 0 ? k0 : k == 1 ? k1 : k == 2 ? k2 : 0;
    case 2:
        return k == 0 ? k2 : k == 1 ? k1 : k == 2 ? k0 : 0;
    default:
        return 0;
    }
}

// A plane stride in elements as the 32-bit stride field takes it (wrapping,
// as the field would).
int plane_stride(int rows, int pitch) { return (int)((uint32_t)rows * (uint32_t)pitch); }

// Elements a view of (c, h, w) with strides (cs, hs, 1) spans, all of them
// positive (0 when one is not: such views are left to the commands).
uint64_t span_of(int64_t c, int64_t h, int64_t w, int64_t cs, int64_t hs, int64_t ws) {
    if (c < 1 || h < 1 || w < 1 || cs < 0 || hs < 0 || ws < 0) return 0;
    return (uint64_t)qk::gl::mul_sat(c - 1, cs) + (uint64_t)qk::gl::mul_sat(h - 1, hs) +
           (uint64_t)qk::gl::mul_sat(w - 1, ws) + 1;
}

// Elements one channel's fill spans.
uint64_t fill_span(int dst_height, int fill_width, int dst_width, bool packed) {
    return span_of(1, qk::cv::carried_extent(dst_height), qk::cv::carried_extent(fill_width), 0,
                   dst_width, packed ? 3 : 1);
}

// The copy's refusal, checked before the fills: a copy that leaves memory
// would otherwise be refused only after every channel's fill had run, which
// for a vast channel count takes minutes. Only where every fill is accepted
// (the fills are one run of equal steps, checked whole), so that the
// refusal is the one the commands would end with.
void check_copy_first(uint64_t src_addr, uint64_t dst_addr, uint64_t dst_base_addr,
                      const dim4 &shape, const dim4 &src_stride, const dim4 &dst_stride,
                      bool fills, int channels, int dst_height, int fill_width, int dst_width,
                      bool packed, int64_t step, int64_t esize) {
    // No memory to check against (commands recorded without a node).
    if (qk::global_mem_size() == 0) return;
    if (fills) {
        const uint64_t one = fill_span(dst_height, fill_width, dst_width, packed);
        if (one == 0 || channels < 1) return;
        // The run of fills from its lowest address (the last fill's when
        // they step down).
        const uint64_t reach = (uint64_t)qk::gl::mul_sat(channels - 1, step < 0 ? -step : step);
        if (step < 0 && reach > dst_base_addr) return;
        const uint64_t low = step < 0 ? dst_base_addr - reach : dst_base_addr;
        const uint64_t all = reach + (uint64_t)qk::gl::mul_sat((int64_t)one, esize);
        if (qk::gdma_move_refused(qk::gdma_command_addr(low), all, (uint32_t)esize, true)) return;
    }
    const uint64_t src_span =
        span_of(shape.c, shape.h, shape.w, src_stride.c, src_stride.h, src_stride.w);
    const uint64_t dst_span =
        span_of(shape.c, shape.h, shape.w, dst_stride.c, dst_stride.h, dst_stride.w);
    if (src_span == 0 || dst_span == 0) return;
    qk::gdma_check_copy(dst_addr, (uint64_t)qk::gl::mul_sat((int64_t)dst_span, esize), src_addr,
                        (uint64_t)qk::gl::mul_sat((int64_t)src_span, esize), (uint32_t)esize);
}

// Once the first fill is issued, the fills (one run of equal steps, fill k
// at base + k x step) are looked at whole: where some fill leaves memory,
// the first that does is found by halving and refused with its move's
// message, before the fills ahead of it are issued (before, a vast channel
// count ran every fill up to it, or recorded every fill).
void refuse_first_fill_outside(uint64_t base, int64_t step, uint64_t one, int64_t esize,
                               int channels) {
    if (qk::global_mem_size() == 0 || one == 0 || channels < 1) return;
    const uint64_t len = (uint64_t)qk::gl::mul_sat((int64_t)one, esize);
    const auto full_at = [&](int64_t k) { return base + (uint64_t)qk::gl::mul_sat(k, step); };
    const auto fill_at = [&](int64_t k) { return qk::gdma_command_addr(full_at(k)); };
    // A fill whose address passes the 40 bits a command carries wraps back
    // into the memories: it counts as refused, so that the fills refused
    // form one run from the first. Fills that step down from global memory
    // leave it at its start and may land in a memory below it: they count
    // as refused from there, and the move's check below refuses the fill
    // found only where the engine would.
    const bool down_from_global = step < 0 && base >= GLOBAL_MEM_START_ADDR;
    const auto refused = [&](int64_t k) {
        return full_at(k) != fill_at(k) ||
               (down_from_global && full_at(k) < GLOBAL_MEM_START_ADDR) ||
               qk::gdma_move_refused(fill_at(k), len, (uint32_t)esize, true);
    };
    if (!refused(channels - 1)) return;
    const int64_t first = qk::gl::smallest_fitting(0, channels - 1, refused);
    qk::gdma_check_move(fill_at(first), len, (uint32_t)esize, true);
}

}  // namespace

int qk_copy_to(uint64_t src_addr, uint64_t dst_addr, uint64_t dst_base_addr, int channels,
               int src_width, int width, int height, int dst_width, int fill_width,
               int dst_height, int data_format, int color_space, int layout, int padding_enable,
               uint32_t padding_0, uint32_t padding_1, uint32_t padding_2) {
    const data_type_t dtype = data_format == kF32 ? DT_FP32 : data_format == kU8 ? DT_UINT8
                                                                                 : DT_INT8;
    if (data_format != kF32 && data_format != kU8) printf("not support data format");
    const bool packed = layout == kPacked;
    if (layout != kPlanar && layout != kPacked) printf("not support data format");
    const int64_t esize = dtype == DT_FP32 ? 4 : 1;
    const int run = packed ? qk::cv::checked_int(3 * (int64_t)width, QK_SRC_PATH, __LINE__,
                                                 __func__, "3 * width fits in int")
                           : 0;
    // Packed: the three channels of a row as one run of 3 * width elements.
    const dim4 shape = packed ? dim4{1, 1, height, run} : dim4{1, channels, height, width};
    const dim4 src_stride = {1, plane_stride(height, src_width), src_width, 1};
    const dim4 dst_stride = {1, plane_stride(dst_height, dst_width), dst_width, 1};
    // Plane sizes from the record: held instead of overflowing.
    const int64_t step =
        packed ? esize : qk::gl::mul_sat(qk::gl::mul_sat(dst_height, dst_width), esize);
    if (padding_enable && (color_space < 0 || color_space > 2)) printf("not support color space");
    check_copy_first(src_addr, dst_addr, dst_base_addr, shape, src_stride, dst_stride,
                     padding_enable != 0, channels, dst_height, fill_width, dst_width, packed,
                     step, esize);
    if (padding_enable) {
        for (int k = 0; k < channels; k++) {
            const uint8_t byte = fill_byte(color_space, k, (uint8_t)padding_0,
                                           (uint8_t)padding_1, (uint8_t)padding_2);
            scalar_t value;
            if (dtype == DT_FP32)
                value.f32 = (float)byte;
            else
                value.u32 = byte;
            // Packed: every third element from the channel's byte; planar:
            // the channel's own plane.
            const dim4 fill = {1, 1, dst_height, fill_width};
            const dim4 stride = {0, 0, dst_width, packed ? 3 : 1};
            tpu_gdma_set_C_system(dst_base_addr + (uint64_t)qk::gl::mul_sat(k, step), value,
                                  &fill, &stride, dtype);
            if (k == 0)
                refuse_first_fill_outside(
                    dst_base_addr, step,
                    fill_span(dst_height, fill_width, dst_width, packed), esize,
                    channels);
        }
    }
    tpu_gdma_cpy_S2S(dst_addr, src_addr, &shape, &dst_stride, &src_stride, dtype);
    // The worker returns with its fill and copy done.
    tpu_poll();
    return 0;
}

void qk_cv_copy_to(const void *param) {
    using T = qk_cv_copy_to_param_t;
    tpu_initialize();
    qk_copy_to(CV_FIELD(param, T, src_addr), CV_FIELD(param, T, dst_addr),
               CV_FIELD(param, T, dst_base_addr), CV_FIELD(param, T, channels),
               CV_FIELD(param, T, src_width), CV_FIELD(param, T, width),
               CV_FIELD(param, T, height), CV_FIELD(param, T, dst_width),
               CV_FIELD(param, T, fill_width), CV_FIELD(param, T, dst_height),
               CV_FIELD(param, T, data_format), CV_FIELD(param, T, color_space),
               CV_FIELD(param, T, layout), CV_FIELD(param, T, padding_enable),
               CV_FIELD(param, T, padding_0), CV_FIELD(param, T, padding_1),
               CV_FIELD(param, T, padding_2));
    tpu_poll();
}
