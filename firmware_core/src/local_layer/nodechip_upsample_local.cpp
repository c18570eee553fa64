// Nearest upsample of a local tile by one factor in h and w: size copies put
// every element at the size columns of its block's first row, size - 1 row
// copies repeat that row in the block, and an optional ReLU follows.
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/local_layer/nodechip_upsample_local";

void nodechip_upsample_local(local_addr_t input_addr, local_addr_t output_addr,
                             const dim4 *input_shape, int size, int if_relu, data_type_t dtype) {
    QK_REQ_ASSERT_AT(size > 0, __func__, 11, "size > 0");
    const dim4 in = *input_shape;
    if (size <= 0 || in.n <= 0 || in.c <= 0 || in.h <= 0 || in.w <= 0) return;
    const int esize = tpu_data_type_size(dtype);
    const int ow = qk_local::clamp_int((int64_t)in.w * size);
    const dim4 oshape = {in.n, in.c, qk_local::clamp_int((int64_t)in.h * size), ow};
    dim4 ostr;
    tpu_aligned_stride(&ostr, tpu_npu_index(output_addr), &oshape, dtype);
    dim4 dstr = {ostr.n, ostr.c, qk_local::clamp_int((int64_t)size * ow), size};
    for (int i = 0; i < size; i++)
        tpu_bdc_cpy(output_addr + (local_addr_t)((int64_t)i * esize), input_addr, &in, &dstr,
                    nullptr, dtype);
    dstr.w = 1;
    const dim4 row = {in.n, in.c, in.h, ow};
    for (int j = 1; j < size; j++)
        tpu_bdc_cpy(output_addr + (local_addr_t)((int64_t)j * ow * esize), output_addr, &row,
                    &dstr, &dstr, dtype);
    if (if_relu && (dtype & 1))
        tpu_bdc_relu(output_addr, output_addr, &oshape, nullptr, nullptr, dtype);
}
