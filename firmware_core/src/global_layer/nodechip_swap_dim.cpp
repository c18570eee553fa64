// Roll along one or two axes: the shape is merged into at most four groups
// with each rolled axis in a group of its own, and every combination of the
// two segments of each rolled axis is one strided DMA copy.
#include "global_layer_util.h"
#include "nodechip_shuffle_channel.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_swap_dim";

namespace {

constexpr const char *kFn = "nodechip_swap_dim";

// Groups of the merged shape. Every axis opens at most one group, so the
// array holds any merge of 8 axes before the count is checked.
struct merged {
    int64_t g[16];
    int count;
};

// Multiplies the extents of axes [from, to) into the current group; an
// extent that would lift its product above 0xffff opens the next group.
void merge_run(merged *m, const int *shape, int from, int to) {
    for (int i = from; i < to; i++) {
        int64_t &cur = m->g[m->count - 1];
        if (cur * shape[i] > 0xffff) {
            m->g[m->count++] = shape[i];
        } else {
            cur *= shape[i];
        }
    }
}

}  // namespace

void nodechip_swap_dim(global_addr_t input, global_addr_t output, const int *shape,
                       int shape_dim, int axis_num, const int *axes, const int *offsets,
                       data_type_t dtype) {
    // Kept whatever the switch: the axes index the shape and the merge
    // writes at most four groups.
    qk::gl::check_always(0 < axis_num && axis_num <= 2, QK_SRC_PATH, kFn, __LINE__,
                         "0 < axis_num && axis_num <= 2");
    qk::gl::check_always(0 < shape_dim && shape_dim <= 8, QK_SRC_PATH, kFn, __LINE__,
                         "0 < shape_dim && shape_dim <= 8");
    for (int t = 0; t < axis_num; t++) {
        QK_ASSERT_AT(0 <= axes[t] && axes[t] < shape_dim, kFn, __LINE__,
                     "0 <= axes[i] && axes[i] < shape_dim", "none.");
        QK_ASSERT_AT(0 <= offsets[t] && offsets[t] <= shape[axes[t]], kFn, __LINE__,
                     "0 <= offsets[i] && offsets[i] <= shape[axes[i]]", "none.");
    }
    if (axis_num == 2) QK_ASSERT_AT(axes[0] < axes[1], kFn, __LINE__, "axes[0] < axes[1]", "none.");
    // The merged groups multiply extents: a negative one would let their
    // products pass the int64 range.
    for (int i = 0; i < shape_dim; i++)
        qk::gl::check_always(shape[i] >= 0, QK_SRC_PATH, kFn, __LINE__, "shape[i] >= 0");
    const int a_first = axes[0], a_last = axes[axis_num - 1];

    merged m;
    for (int64_t &g : m.g) g = 1;
    m.count = 1;
    merge_run(&m, shape, 0, a_first);
    const int leading = m.count;
    for (int a = a_first; a <= a_last; a++) m.g[m.count++] = shape[a];
    if (a_last + 1 < shape_dim) {
        m.count++;
        merge_run(&m, shape, a_last + 1, shape_dim);
    }
    const int new_shape_dim = m.count;
    qk::gl::check_always(new_shape_dim <= 4, QK_SRC_PATH, kFn, __LINE__, "new_shape_dim <=4");

    // Continuous strides of the merged shape, in elements.
    int64_t stride[4];
    stride[3] = 1;
    for (int k = 3; k > 0; k--) stride[k - 1] = stride[k] * m.g[k];
    qk::gl::checked_extent(stride[0], QK_SRC_PATH, kFn, __LINE__, "new_stride <= (2147483647)");
    const dim4 strides = {(int)stride[0], (int)stride[1], (int)stride[2], (int)stride[3]};
    const uint64_t es = (uint64_t)tpu_data_type_size(dtype);

    for (int k = 0; k < (1 << axis_num); k++) {
        int ext[4] = {(int)m.g[0], (int)m.g[1], (int)m.g[2], (int)m.g[3]};
        int64_t src = 0, dst = 0;
        for (int t = 0; t < axis_num; t++) {
            const int g = leading + axes[t] - a_first;
            const int E = ext[g], d = offsets[t];
            if ((k >> t) & 1) {
                ext[g] = E - d;
                src += (int64_t)d * stride[g];
            } else {
                ext[g] = d;
                dst += (int64_t)(E - d) * stride[g];
            }
        }
        // An offset of 0 or of the whole extent leaves one segment empty.
        if (ext[0] == 0 || ext[1] == 0 || ext[2] == 0 || ext[3] == 0) continue;
        const dim4 shape4 = {ext[0], ext[1], ext[2], ext[3]};
        tpu_gdma_cpy_S2S(output + (uint64_t)dst * es, input + (uint64_t)src * es, &shape4,
                         &strides, &strides, dtype);
    }
}
