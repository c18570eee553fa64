#ifndef NODECHIP_ELEMENTWISE_H
#define NODECHIP_ELEMENTWISE_H

// Small element-wise local kernels over one tile resident in local memory:
// table lookup, PReLU (float and 8-bit), ReLU with an upper limit, select by
// condition, and the YOLO region activation. Operands use the aligned
// layout; nothing is allocated; work areas are the caller's.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// output = table[index]: table_len entries of table_dtype, copied from the
// table's lane to the 64 lanes first unless table_in_every_lane is set (or c
// is 1). 8- and 16-bit indices are read unsigned. When the table and output
// types differ in size the lookup goes through the work area (one chunk of at
// most 64 lanes x 65472 elements), and a differing type is cast into the
// output.
QK_EXPORT void nodechip_lut_local(local_addr_t index_addr, local_addr_t table_addr,
                                  local_addr_t output_addr, local_addr_t work_addr,
                                  const dim4 *shape, int table_len, data_type_t index_dtype,
                                  data_type_t table_dtype, data_type_t output_dtype,
                                  bool table_in_every_lane);

// Float PReLU: input > 0 ? input : input x slope, the slope shared (a shared
// slope of 0 is a ReLU) or one per channel at slope_addr; then a minimum with
// relu_upper_limit when it is above 0. output must differ from input.
QK_EXPORT void nodechip_prelu_local(local_addr_t input_addr, local_addr_t output_addr,
                                    local_addr_t slope_addr, int n, int c, int h,
                                    float shared_slope, float relu_upper_limit, int w,
                                    int channel_shared, data_type_t dtype);

// 8-bit PReLU: on DT_INT8 input > 0 ? input : saturate(input x slope >>
// rshift); DT_UINT8 is copied. The limit clips when it lies in (0, 127] for
// DT_INT8 or (0, 255] for DT_UINT8. output must differ from input.
QK_EXPORT void nodechip_prelu_fix8b_local(local_addr_t input_addr, local_addr_t output_addr,
                                          local_addr_t slope_addr, int n, int c, int h, int w,
                                          int channel_shared, int shared_slope, int rshift,
                                          int relu_upper_limit, round_mode_t round_mode,
                                          data_type_t dtype);

// output = max(input, 0), then a minimum with upper_limit when it is above 0.
QK_EXPORT void nodechip_relu_local(local_addr_t input_addr, local_addr_t output_addr, int n,
                                   int c, int h, int w, float upper_limit, data_type_t dtype);

// output = cond != 0 ? first : second; a branch is a tensor, or its constant
// (converted from FP32) when its flag is set.
QK_EXPORT void nodechip_select_local_fp(local_addr_t cond_addr, local_addr_t output_addr,
                                        local_addr_t first_addr, int first_is_const,
                                        local_addr_t second_addr, int second_is_const,
                                        float first_const, float second_const,
                                        const dim4 *shape, data_type_t cond_dtype,
                                        data_type_t dtype);

// Sigmoid over the (n, c, h x w, 1) FP32 tile, except the raw coordinate
// channels 2 .. coords + background - 1 of each of the num anchor groups of
// classes + coords + 1 channels, and the channels past the groups, which keep
// the input. Input and output start in lane 0.
QK_EXPORT void nodechip_yolo_local(local_addr_t input_addr, local_addr_t output_addr,
                                   local_addr_t work_addr, int n, int c, int h, int w, int num,
                                   int classes, int coords, int background, int use_softmax,
                                   data_type_t dtype);

QK_EXTERN_C_END

#endif
