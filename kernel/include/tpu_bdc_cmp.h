#ifndef TPU_BDC_CMP_H
#define TPU_BDC_CMP_H

// Compare-to-mask operations (true_val where the comparison holds, else 0)
// and the fused linear operations (per-channel or constant scale, bias and
// squared sums) on local memory. Greater, less and equal are single select
// commands; greater-or-equal, less-or-equal and not-equal are the opposite
// comparison followed by an in-place XOR with true_val. The fused linear
// operations take aligned tensors and no strides.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

#define QK_BDC_CMP(name)                                                                      \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src0_addr, local_addr_t src1_addr, \
                        scalar_t true_val, const dim4 *shape, const dim4 *dst_stride,         \
                        const dim4 *src0_stride, const dim4 *src1_stride,                     \
                        data_type_t dst_dtype, data_type_t src_dtype);
QK_BDC_CMP(tpu_bdc_greater)
QK_BDC_CMP(tpu_bdc_less)
QK_BDC_CMP(tpu_bdc_equal)
QK_BDC_CMP(tpu_bdc_greater_equal)
QK_BDC_CMP(tpu_bdc_less_equal)
QK_BDC_CMP(tpu_bdc_not_equal)
#undef QK_BDC_CMP

#define QK_BDC_CMP_C(name)                                                                    \
    QK_EXPORT void name(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,              \
                        scalar_t true_val, const dim4 *shape, const dim4 *dst_stride,          \
                        const dim4 *src_stride, data_type_t dst_dtype, data_type_t src_dtype);
QK_BDC_CMP_C(tpu_bdc_greater_C)
QK_BDC_CMP_C(tpu_bdc_less_C)
QK_BDC_CMP_C(tpu_bdc_equal_C)
QK_BDC_CMP_C(tpu_bdc_greater_equal_C)
QK_BDC_CMP_C(tpu_bdc_less_equal_C)
QK_BDC_CMP_C(tpu_bdc_not_equal_C)
#undef QK_BDC_CMP_C

// dst = src + bias[c]
QK_EXPORT void tpu_bdc_fp_bias(local_addr_t dst_addr, local_addr_t src_addr,
                               local_addr_t bias_addr, const dim4 *shape, data_type_t dtype);
// dst = src x scale[c]
QK_EXPORT void tpu_bdc_fp_scale(local_addr_t dst_addr, local_addr_t src_addr,
                                local_addr_t scale_addr, const dim4 *shape, data_type_t dtype);
// dst = src x scale[c] + bias[c]
QK_EXPORT void tpu_bdc_fp_scale_bias(local_addr_t dst_addr, local_addr_t src_addr,
                                     local_addr_t scale_addr, local_addr_t bias_addr,
                                     const dim4 *shape, data_type_t dtype);
// dst = src x scale + bias
QK_EXPORT void tpu_bdc_fp_scale_bias_C(local_addr_t dst_addr, local_addr_t src_addr,
                                       scalar_t scale, scalar_t bias, const dim4 *shape,
                                       data_type_t dtype);
// dst = (src +/- bias[c])^2
QK_EXPORT void tpu_bdc_fp_add_bias_sqr(local_addr_t dst_addr, local_addr_t src_addr,
                                       local_addr_t bias_addr, const dim4 *shape,
                                       data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_sub_bias_sqr(local_addr_t dst_addr, local_addr_t src_addr,
                                       local_addr_t bias_addr, const dim4 *shape,
                                       data_type_t dtype);
// dst = (src +/- C)^2
QK_EXPORT void tpu_bdc_fp_add_C_sqr(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                    const dim4 *shape, data_type_t dtype);
QK_EXPORT void tpu_bdc_fp_sub_C_sqr(local_addr_t dst_addr, local_addr_t src_addr, scalar_t C,
                                    const dim4 *shape, data_type_t dtype);

QK_EXTERN_C_END

#endif
