// Local entry of concat: per-input addresses and slice shapes for the
// kernel, the concat axis at each input's full extent.
#include <array>
#include <vector>

#include "api_local_common.h"
#include "api_local_move.h"
#include "nodechip_move_local.h"
#include "tpu_utils.h"

void api_concat_local(const sec_info_t *sec, const tensor_spec_t *in_specs,
                      const tensor_spec_t *out_specs, const concat_local_param_t *param) {
    const int input_num = param->input_num > 0 ? param->input_num : 0;
    const int axis = param->axis < 0 ? in_specs[0].dims + param->axis : param->axis;
    // Heap arrays for the call, freed on return.
    std::vector<local_addr_t> addrs(input_num);
    std::vector<std::array<int, 4>> shapes(input_num);
    std::vector<const int *> shape_ptrs(input_num);
    for (int i = 0; i < input_num; i++) {
        addrs[i] = qk::local::local_addr_of(&in_specs[i]);
        const qk::local::shape4_array s =
            qk::local::to_array(qk::local::local_slice_dim4(&in_specs[i], sec));
        shapes[i] = {s.v[0], s.v[1], s.v[2], s.v[3]};
        // An axis past the 4-d view is left to the kernel's own check.
        if (axis >= 0 && axis < 4) shapes[i][axis] = in_specs[i].shape[axis];
        shape_ptrs[i] = shapes[i].data();
    }
    nodechip_concat_local_v2(addrs.data(), qk::local::local_addr_of(&out_specs[0]),
                             shape_ptrs.data(), input_num, param->skip_flags, axis,
                             tpu_type_convert((qk_data_type_t)in_specs[0].dtype));
}
