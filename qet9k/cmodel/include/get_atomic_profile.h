#ifndef GET_ATOMIC_PROFILE_H
#define GET_ATOMIC_PROFILE_H

// Per-instruction cycle estimates for host tools. Each function turns the
// shape, precision and address arguments of one tensor-engine or DMA
// instruction into an estimated cycle count with the chip's timing model and
// returns the result record by value. They keep no state, touch no simulated
// memory and are never called inside the library.
//
// Addresses of the tensor-engine estimates are unified local addresses
// (lane << 18 | offset). An unknown precision, operation code or direction
// ends the process with the unconditional fatal form.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The 64-byte result record. Tensor-engine estimates fill cycles and
// efficiency; DMA estimates fill cycles, bytes, kind, the two formats and
// the flag. Everything else is zero.
typedef struct atomic_profile_t {
    uint64_t cycles;
    uint64_t bytes;
    uint32_t kind;       // DMA direction or kind argument
    uint32_t format1;    // first precision or format argument
    uint32_t format2;    // second one (a repeat of the first where there is one)
    uint8_t reserved0[20];
    double efficiency;   // work x 0.000001 x 1000 / cycles
    uint8_t flag;        // 1 for DMA estimates; the L2 flag of the general one
    uint8_t reserved1[7];
} atomic_profile_t;
static_assert(sizeof(atomic_profile_t) == 64);
static_assert(offsetof(atomic_profile_t, cycles) == 0);
static_assert(offsetof(atomic_profile_t, bytes) == 8);
static_assert(offsetof(atomic_profile_t, kind) == 16);
static_assert(offsetof(atomic_profile_t, format1) == 20);
static_assert(offsetof(atomic_profile_t, format2) == 24);
static_assert(offsetof(atomic_profile_t, reserved0) == 28);
static_assert(offsetof(atomic_profile_t, efficiency) == 48);
static_assert(offsetof(atomic_profile_t, flag) == 56);
static_assert(offsetof(atomic_profile_t, reserved1) == 57);

QK_EXTERN_C_BEGIN

// ---- tensor engine ---------------------------------------------------------

QK_EXPORT atomic_profile_t atomic_fused_linear_get_profile(int n, int c, int h, int w, int prec,
                                                           int addr);
QK_EXPORT atomic_profile_t atomic_fused_cmp_get_profile(int n, int c, int h, int w, int prec,
                                                        int addr);
QK_EXPORT atomic_profile_t atomic_sfu_get_profile(int n, int c, int h, int w, int sfu_op, int prec,
                                                  int taylor_num, int addr);
QK_EXPORT atomic_profile_t atomic_mm_get_profile(int rows, int lane_dim, int cols_per_lane,
                                                 int last_w, int l_lanes, int l_w, int inner_len,
                                                 int prec, int addr, int has_bias,
                                                 int transposed, int accumulate);
QK_EXPORT atomic_profile_t atomic_mm2_get_profile(int dim0, int dim1, int inner_len0,
                                                  int inner_len1, int sub_type, int prec,
                                                  int accumulate);
QK_EXPORT atomic_profile_t atomic_vec_corr_get_profile(int n, int c, int h, int w, int addr,
                                                       int prec0, int prec1, int prec2);
// Groups: result (stride, mode, enable), operand 0, operand 1.
QK_EXPORT atomic_profile_t atomic_ar_get_profile(int n, int c, int h, int w, int res_stride,
                                                 int res_mode, int res_enable, int opd0_stride,
                                                 int opd0_mode, int opd0_enable, int opd1_stride,
                                                 int opd1_mode, int opd1_enable, int opd0_addr,
                                                 int opd1_addr, int res_addr, int prec0,
                                                 int prec1, int prec2, int div_iter, int ar_op);
QK_EXPORT atomic_profile_t atomic_pool_depthwise_get_profile(int n, int c, int h, int w, int kh,
                                                             int kw, int p7, int p8, int pd_op,
                                                             int addr, int prec);
QK_EXPORT atomic_profile_t atomic_rqdq_get_profile(int src_addr, int unused, int dst_addr, int n,
                                                   int c, int h, int w);
QK_EXPORT atomic_profile_t atomic_cw_trans_get_profile(int n, int c, int h, int w, int prec,
                                                       int kind);
QK_EXPORT atomic_profile_t atomic_conv_get_profile(int n, int oc, int h, int w, int ic, int kh,
                                                   int kw, int prec);
// size: low 16 bits x, high 16 bits y.
QK_EXPORT atomic_profile_t atomic_sg_get_profile(int n, int c, int h, int size, int sg_op,
                                                 int unused, int addr);
QK_EXPORT atomic_profile_t atomic_sgl_get_profile(int p1, int c, int p3, int p4, int unused,
                                                  int prec, int addr);
QK_EXPORT atomic_profile_t atomic_lane_bc_get_profile(int n, int c, int oc, int h, int w, int prec,
                                                      int src_addr, int dst_addr);
QK_EXPORT atomic_profile_t atomic_static_bc_get_profile(int p1, int p2, int prec);
QK_EXPORT atomic_profile_t atomic_dis_bc_get_profile(int p1, int prec);

// ---- DMA ----------------------------------------------------------------------
// Directions: 0 S2L, 1 L2S, 2 S2S, 3 L2L. Arguments a host tool passes but the
// estimate does not read are named unused.

QK_EXPORT atomic_profile_t atomic_gdma_tensor_get_profile(
    int n, int c, int h, int w, int unused5, int unused6, int prec, int direction, int unused9,
    int unused10, int stride11, int stride12, int stride13, int stride14, int unused15,
    int unused16, int unused17, int unused18, int stride_enable);
QK_EXPORT atomic_profile_t atomic_gdma_matrix_get_profile(int p1, int p2, int p3, int unused4,
                                                          int unused5, int prec, int direction,
                                                          int flag);
QK_EXPORT atomic_profile_t atomic_gdma_constant_get_profile(int n, int c, int h, int w,
                                                            int unused5, int unused6, int prec,
                                                            int unused8, int unused9, int p10,
                                                            int p11);
QK_EXPORT atomic_profile_t atomic_gdma_general_get_profile(int count, int unused2, int unused3,
                                                           int prec);
QK_EXPORT atomic_profile_t atomic_gdma_cw_trans_get_profile(int n, int c, int h, int w,
                                                            int unused5, int unused6, int prec,
                                                            int direction);
QK_EXPORT atomic_profile_t atomic_gdma_masked_sel_get_profile(int n, int c, int h, int w,
                                                              int unused5, int unused6, int prec,
                                                              int direction);
QK_EXPORT atomic_profile_t atomic_gdma_nonzero_get_profile(int n, int c, int h, int w,
                                                           int unused5, int unused6, int prec0,
                                                           int prec1, int direction);
QK_EXPORT atomic_profile_t atomic_gdma_broadcast_get_profile(int p1, int p2, int p3, int unused4,
                                                             int unused5, int unused6, int prec,
                                                             int direction, int p9, int p10,
                                                             int p11, int p12);
QK_EXPORT atomic_profile_t atomic_gdma_gather_get_profile(int p1, int unused2, int p3, int p4,
                                                          int unused5, int unused6, int prec,
                                                          int direction);
QK_EXPORT atomic_profile_t atomic_gdma_scatter_get_profile(int p1, int p2, int p3, int unused4,
                                                           int unused5, int unused6, int prec,
                                                           int direction);

// The general DMA estimate: p1..p4 source shape, p5..p8 destination shape,
// p9 the global-side address, p10 and p11 the two formats, p13 the direction,
// p12 and p14..p18 flags, p19..p23 strides, p26 the command type (0 to 8).
QK_EXPORT atomic_profile_t atomic_gdma_get_profile(int p1, int p2, int p3, int p4, int p5, int p6,
                                                   int p7, int p8, uint64_t p9, int p10, int p11,
                                                   int p12, int p13, int p14, int p15, int p16,
                                                   int p17, int p18, int p19, int p20, int p21,
                                                   int p22, int p23, int p24, int p25, int p26);

QK_EXTERN_C_END

#endif
