#ifndef CMODEL_UTILS_H
#define CMODEL_UTILS_H

// Utilities of the model for host tools and the instruction models:
// local-address arithmetic, random bank placement, text dumps of operands and
// result comparers.

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Unified local address (lane << 18 | offset) of element (n, c, h, w) of a
// tensor of C x H x W per batch starting at start_addr. stride_mode: 0
// aligned, 1 compact, 2 one element per channel, 3 explicit (stride holds the
// four i32 strides n, c, h, w in elements). An offset outside its lane
// (negative, or 0x40000 and more) is refused.
QK_EXPORT uint32_t get_local_addr(uint32_t start_addr, int C, int H, int W, int n, int c, int h,
                                  int w, int prec, int stride_mode, const int32_t *stride);

// Places three operands of used_banks[i] banks each in distinct bank ranges
// of one lane; start_banks receives the starts of the last attempt. True when
// a placement was found within 101 attempts.
QK_EXPORT bool rand_alloc_bank(const int *used_banks, int *start_banks);

// Text dump of len elements of a PREC, one per line ("%f" for the float
// codes, "%d" for the integers, signed or unsigned by is_signed).
QK_EXPORT void save_data_to_file(const char *file_name, const void *data, int len, int prec,
                                 int is_signed);

// Result comparers: expected array, array to check, count, label, tolerance.
// 0 when the arrays agree within the tolerance, -1 when they do not, -2
// (array_cmp) when the checked array holds a NaN where the expected does not.
// A tolerance of 10000 or more makes array_cmp report warnings only.
QK_EXPORT int array_cmp(const float *p_exp, const float *p_got, int len, const char *info_label,
                        float delta);
QK_EXPORT int array_cmp_int32(const int32_t *p_exp, const int32_t *p_got, int len,
                              const char *info_label, int delta);
// 16-bit and 8-bit elements, read signed when is_signed is non-zero.
QK_EXPORT int array_cmp_fix16b(const void *p_exp, const void *p_got, int len,
                               const char *info_label, int delta, int is_signed);
QK_EXPORT int array_cmp_fix8b(const void *p_exp, const void *p_got, int len,
                              const char *info_label, int delta, int is_signed);

QK_EXTERN_C_END

#endif
