#ifndef ATOMIC_SGL_GEN_CMD_H
#define ATOMIC_SGL_GEN_CMD_H

// Encoders of the line forms of the tensor engine's scatter-gather family
// (bd_func 6): gather and scatter of whole h lines by an index tensor, and
// mask select by lines with a count per (n, c). Operands are unified local
// addresses in one lane; precisions are PREC codes. The checks are
// unconditional; each encoder stamps the next BD id of pid_node and returns
// the command's profile record (null while profiling is off).

#include <stdint.h>

#include "common_def.h"
#include "firmware_profile.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Codes 17 (gather line) and 18 (scatter line).
QK_EXPORT profile_time_record *atomic_sgl_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, int tensorA_h,
    int tensorR_n, int tensorR_c, int tensorR_h, int tensorR_w, int A_cstride_is0,
    int if_fill_const, uint32_t fill_const_val, int limit_enable, int B_prec, int R_prec, int op,
    cmd_id_node *pid_node);

// Code 19, built through the encoder core's field writer. With the recorder
// and the model both off only the BD id advances.
QK_EXPORT profile_time_record *atomic_mask_seline_gen_cmd(
    uint32_t tensorA_addr, uint32_t tensorB_addr, uint32_t tensorR_addr, uint32_t mask_num_addr,
    int tensorA_h, int tensorA_w, int tensorB_n, int tensorB_c, int A_cstride_is0, int B_prec,
    int R_prec, cmd_id_node *pid_node);

QK_EXTERN_C_END

#endif
