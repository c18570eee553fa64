#ifndef ATOMIC_SG_GEN_CMD_H
#define ATOMIC_SG_GEN_CMD_H

// Encoders of the tensor engine's scatter-gather family (bd_func 6), the
// per-element forms: gathers and scatters along w and by (h, w) coordinates,
// the rectangle gather, the batch-broadcast and 4-bank forms, masked select,
// non-zero listing and the counting scatter.
//
// Operands are unified local addresses (lane << 18 | offset): A the source,
// B the index, coordinate or mask tensor, R the result, mask_num_addr the
// per-(n, c) count tensor. Precisions are PREC codes. Every check is
// unconditional except the bank-conflict check, which runs under the
// assertion switch; each encoder stamps the next BD id of pid_node and
// returns the command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Codes 0 (gather) and 3 (scatter) along w by one index list in lane 0.
QK_EXPORT profile_time_record *atomic_pl_sgd1_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_w,
    int tensorR_n, int tensorR_c, int tensorR_w, int if_fill_const, uint32_t fill_const_val,
    int limit_enable, int B_prec, int R_prec, int op, cmd_id_node *pid_node);

// Codes 1 (gather) and 4 (scatter) by INT16 (h, w) pairs in lane 0.
QK_EXPORT profile_time_record *atomic_pl_sgd2_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_h,
    int tensorA_w, int tensorR_n, int tensorR_c, int tensorR_h, int tensorR_w, int if_fill_const,
    uint32_t fill_const_val, int limit_enable, int R_prec, int op, cmd_id_node *pid_node);

// Code 2: kh x kw rectangles at INT16 coordinates in lane 0.
QK_EXPORT profile_time_record *atomic_pl_gather_rec_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_n,
    int tensorA_c, int tensorA_h, int tensorA_w, int tensorR_w, uint16_t kh, uint16_t kw,
    int if_fill_const, uint32_t fill_const_val, int limit_enable, int R_prec,
    cmd_id_node *pid_node);

// Codes 5 and 13 (gather), 6 and 14 (scatter) along w with a per-channel
// index in the lanes of A and R; 5 and 6 run the bank-conflict check.
QK_EXPORT profile_time_record *atomic_pes_sg_d1hzd_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_w,
    int tensorR_n, int tensorR_c, int tensorR_w, int A_cstride_is0, int if_fill_const,
    uint32_t fill_const_val, int limit_enable, int B_prec, int R_prec, int op,
    cmd_id_node *pid_node);

// Code 7: gather along w with B, R and A in fixed regions of the lane.
QK_EXPORT profile_time_record *atomic_pem_gather_d1_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_c,
    int tensorA_w, int tensorB_w, int if_fill_const, uint32_t fill_const_val, int limit_enable,
    int A_cstride_is0, int B_prec, int R_prec, cmd_id_node *pid_node);

// Codes 8 and 15: masked select with a count per (n, c); 8 runs the bank check.
QK_EXPORT profile_time_record *atomic_pes_mask_sel_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, uint32_t mask_num_addr,
    int tensorA_w, int tensorB_n, int tensorB_c, int A_cstride_is0, int B_prec, int R_prec,
    int op, cmd_id_node *pid_node);

// Codes 9 and 16: w positions of the non-zero elements with a count per
// (n, c); 9 runs the bank check.
QK_EXPORT profile_time_record *atomic_pes_nonzero_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorR_addr, uint32_t mask_num_addr, int tensorA_n,
    int tensorA_c, int tensorA_w, int A_prec, int R_prec, int op, cmd_id_node *pid_node);

// Code 10: counting scatter into the INT16 tensor A itself.
QK_EXPORT profile_time_record *atomic_pes_scatter_ppd1_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, int tensorA_n, int tensorA_c, int tensorA_w,
    int tensorB_w, int limit_enable, int B_prec, cmd_id_node *pid_node);

// Ends the process (under the assertion switch) when two of the n tensors
// share a bank as the bank walk sees it: sorted by offset, a later tensor's
// first bank equal to an earlier one's first or last bank. shapes holds n
// dim4 records, aligned one flag per tensor (1: rows rounded up to the PREC's
// lane row), precs one PREC per tensor.
QK_EXPORT void assert_diff_bank(const uint32_t *addrs, const dim4 *shapes, const int *aligned,
                                const int *precs, int n);

QK_EXTERN_C_END

#endif
