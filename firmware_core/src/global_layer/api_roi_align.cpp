// Entry adaptor of the dynamic ROI align layer: float types only.
#include <stdio.h>
#include <string.h>

#include "global_layer_util.h"
#include "nodechip_roi_align.h"

// Takes a feature map of rank 4 and a list of regions, and forwards both with the pooling settings
// to nodechip_roi_align_parallel. The input type is tested before the record is copied, so a
// refused request never reads it.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_roi_align";

void api_roi_align_global(const tensor_spec_t *input_specs, const tensor_spec_t *output_specs,
                          const roi_align_spec_t *spec) {
    const int32_t t = input_specs[0].dtype;
    if (t != QK_DTYPE_FP32 && t != QK_DTYPE_FP16 && t != QK_DTYPE_BFP16) {
        printf("[ERR] not implement yet");
        // The fatal report depends on this switch; with it off, the function returns and the
        // output is not written.
        if (get_atomic_cmodel_assert_enable())
            qk::fatal_request(QK_SRC_PATH, __LINE__, "api_roi_align_global", "0");
        return;
    }
    roi_align_spec_t p;
    memcpy(&p, spec, sizeof(p));
    const tensor_spec_t &in = input_specs[0];
    const tensor_spec_t &rois = input_specs[1];
    // The spatial scale sits between the input height and width in this argument list.
    nodechip_roi_align_parallel(in.addr, rois.addr, output_specs[0].addr, in.shape[0],
                                in.shape[1], in.shape[2], p.spatial_scale, in.shape[3],
                                rois.shape[0], rois.shape[1], p.pooled_height, p.pooled_width,
                                p.sampling_ratio, p.position_sensitive, p.aligned, p.plat,
                                tpu_type_convert((qk_data_type_t)t));
}
