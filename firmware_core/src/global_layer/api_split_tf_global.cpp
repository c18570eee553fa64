// Entry adaptor of the dynamic split layer.
#include <string.h>

#include <vector>

#include "global_layer_util.h"
#include "nodechip_split.h"

// Turns a split request into a list of piece sizes and a matching list of output addresses for
// nodechip_split. A split_num of 1 is a short form in which split_size[0] holds the number of
// equal parts; other values take the sizes as given.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_split_tf_global";

// The record holds 50 sizes.
static constexpr int kMaxParts = 50;

void api_split_tf_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                         const split_global_param_t *param) {
    constexpr const char *kFunc = "api_split_tf_global";
    const qk::gl::tensor_view in = qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, kFunc, __LINE__);
    // A local copy: the caller's record is never rewritten.
    split_global_param_t p;
    memcpy(&p, param, sizeof(p));
    int num = p.split_num;
    if (num == 1) {
        // The resolved axis serves only to look up the extent; the layer is given split_axis as it
        // came.
        int axis = p.split_axis < 0 ? p.split_axis + in.dims : p.split_axis;
        QK_ASSERT_AT(0 <= axis && axis < in.dims, kFunc, __LINE__, "0 <= split_axis && split_axis < shape_dim",
                     "none.");
        // Saved first, because the loop below overwrites split_size[0].
        const int parts = p.split_size[0];
        QK_ASSERT_AT(1 <= parts && parts <= kMaxParts, kFunc, __LINE__,
                     "1 <= split_size[0] && split_size[0] <= 50", "none.");
        if (parts == 1) {
            // One part: one piece of the whole axis.
            p.split_size[0] = 1;
        } else {
            // An extent of 12 in 3 parts gives sizes 4, 4, 4 and num becomes 3.
            for (int k = 0; k < parts; k++) p.split_size[k] = in.shape[axis] / parts;
            num = parts;
        }
    } else {
        QK_ASSERT_AT(num <= kMaxParts, kFunc, __LINE__, "split_num <= 50", "none.");
    }
    int sizes[50];
    memcpy(sizes, p.split_size, sizeof(sizes));
    // A zero or negative count gives an empty list; otherwise output_spec must hold num entries.
    std::vector<global_addr_t> outputs((size_t)(num > 0 ? num : 0));
    for (size_t k = 0; k < outputs.size(); k++) outputs[k] = output_spec[k].addr;
    nodechip_split(in.addr, outputs.data(), in.shape, in.dims, p.split_axis, sizes, num,
                   in.dtype);
}
