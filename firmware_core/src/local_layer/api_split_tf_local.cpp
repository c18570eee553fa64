// Local entry of split: equal parts or the record's sizes, one output per
// part.
#include <vector>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "qk_fatal.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/api_split_tf_local";

void api_split_tf_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                        const tensor_spec_t *out_specs, split_tf_local_param_t *param) {
    // The record holds SPLIT_TF_MAX_NUM sizes: a count past them would have
    // the kernel read the count itself and beyond as sizes, and equal parts
    // past them would be written beyond the record.
    QK_ASSERT_AT(param->split_num > 0 && param->split_num <= SPLIT_TF_MAX_NUM,
                 "api_split_tf_local", __LINE__, "0 < split_num && split_num <= 50",
                 "split_num=%d", param->split_num);
    const dim4 s = qk::local::local_slice_dim4(&in_specs[0], sec);
    if (param->split_num == 1) {
        const int parts = param->split_size[0];
        QK_ASSERT_AT(parts > 0 && parts <= SPLIT_TF_MAX_NUM, "api_split_tf_local", __LINE__,
                     "0 < split_size[0] && split_size[0] <= 50", "split_size[0]=%d", parts);
        const int dims = in_specs[0].dims;
        const int axis = param->axis < 0 ? dims + param->axis : param->axis;
        QK_ASSERT_AT(axis >= 0 && axis < dims && axis < 8, "api_split_tf_local", __LINE__,
                     "0 <= axis && axis < dims", "axis=%d dims=%d", param->axis, dims);
        const int part = in_specs[0].shape[axis] / parts;
        for (int i = 0; i < parts; i++) param->split_size[i] = part;
        param->split_num = parts;
    }
    // Heap array for the call, freed on return.
    std::vector<local_addr_t> outputs(param->split_num);
    for (int i = 0; i < param->split_num; i++) outputs[i] = qk::local::local_addr_of(&out_specs[i]);
    const qk::local::shape4_array shape = qk::local::to_array(s);
    nodechip_split_local(qk::local::local_addr_of(&in_specs[0]), outputs.data(), shape.v,
                         param->axis, param->split_size, param->split_num,
                         tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
