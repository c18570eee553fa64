// Encoder of the tensor engine's special-function instruction (bd_func 9).
// The checks depend on the code and run in a fixed order; the first failure
// ends the process.
#include "atomic_special_func_gen_cmd.h"

#include <initializer_list>

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "sfu_fields.h"

// Turns one special-function request into a tensor-engine command. The arguments are checked
// first, with the accepted precisions and range of n chosen by sfu_op. Only then is a record
// fetched, started with the node, filled field by field and handed off, so a refused request never
// touches a record.
static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_special_func_gen_cmd";

#define SFU_CHECK(cond, text) QK_ASSERT_AT(cond, "atomic_sfu_gen_cmd", __LINE__, text, "none.")

namespace {

using qk_bd::put;

}  // namespace

profile_time_record *atomic_sfu_gen_cmd(uint32_t A_addr, uint32_t Y_addr, int input_n,
                                        int input_c, int input_h, int input_w, int n, int sfu_op,
                                        uint32_t table_start_addr, int res0_prec, int opd0_prec,
                                        cmd_id_node *pid_node) {
    SFU_CHECK(input_n != 0 && input_c != 0 && input_h != 0 && input_w != 0,
              "input_n != 0 && input_c != 0 && input_h != 0 && input_w != 0");
    // Bits 18 to 31 of an address give its lane, each lane spanning 1 << 18 bytes: 0x3ffff lies in
    // lane 0 and 0x40000 in lane 1. Input and result must share a lane, though their offsets
    // within it may differ.
    const uint32_t A_npu_idx = (A_addr >> 18) & 0x3fff, Y_npu_idx = (Y_addr >> 18) & 0x3fff;
    SFU_CHECK(A_npu_idx == Y_npu_idx, "A_npu_idx == Y_npu_idx");
    if (sfu_op == SFU_TAYLOR_4X || sfu_op == SFU_TAYLOR) {
        SFU_CHECK(((res0_prec == FP16) && (opd0_prec == FP16)) ||
                      ((res0_prec == BFP16) && (opd0_prec == BFP16)) ||
                      ((res0_prec == FP32) && (opd0_prec == FP32)),
                  "((res0_prec == FP16) && (opd0_prec == FP16)) || ((res0_prec == BFP16) && "
                  "(opd0_prec == BFP16)) || ((res0_prec == FP32) && (opd0_prec == FP32))");
        const uint32_t table_npu_idx = (table_start_addr >> 18) & 0x3fff;
        SFU_CHECK(table_npu_idx == Y_npu_idx, "table_npu_idx == Y_npu_idx");
        // The table must start on a full lane row, for example 16 elements of 4 bytes, or 64
        // bytes, with FP32.
        SFU_CHECK(table_start_addr % (uint32_t)(get_eu_num(opd0_prec) * get_bytesize(opd0_prec)) == 0,
                  "table_start_addr % (get_eu_num(opd0_prec) * get_bytesize(opd0_prec)) == 0");
        SFU_CHECK(n >= 2, "n >= 2");
    } else if (sfu_op == SFU_NORM) {
        // The result keeps the input's element width, either as the same float type or as the
        // integer of that size: FP16 gives FP16 or INT16, never INT32.
        if (opd0_prec == FP16)
            SFU_CHECK(res0_prec == INT16 || res0_prec == FP16, "res0_prec == INT16 || res0_prec == FP16");
        else if (opd0_prec == BFP16)
            SFU_CHECK(res0_prec == INT16 || res0_prec == BFP16, "res0_prec == INT16 || res0_prec == BFP16");
        else if (opd0_prec == FP32)
            SFU_CHECK(res0_prec == INT32 || res0_prec == FP32, "res0_prec == INT32 || res0_prec == FP32");
        else
            SFU_CHECK(false, "0");
    } else if (sfu_op == SFU_RSQ) {
        // With n from 1 to 4, the iteration field written below as n - 1 holds 0 to 3.
        SFU_CHECK(1 <= n && n <= 4, "1 <= n && n <= 4");
        if (opd0_prec != FP32) SFU_CHECK(false, "0");
        SFU_CHECK(res0_prec == FP32, "res0_prec == FP32");
    } else {
        SFU_CHECK(false, "0");
    }

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, pid_node, BD_SFU, (uint32_t)sfu_op);
    put(cmd, SFU_R_PREC, (uint32_t)res0_prec);
    put(cmd, SFU_A_PREC, (uint32_t)opd0_prec);
    put(cmd, SFU_WIN_STR_H, 1);
    put(cmd, SFU_WIN_STR_W, 1);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, SFU_N, (uint32_t)input_n);
    put(cmd, SFU_C, (uint32_t)input_c);
    put(cmd, SFU_H, (uint32_t)input_h);
    put(cmd, SFU_W, (uint32_t)input_w);
    // These sizes and strides do not follow the arguments; only the result shape above carries the
    // caller's n, c, h and w.
    for (uint32_t id : {SFU_A_N, SFU_A_C, SFU_A_H, SFU_A_W, SFU_B_C, SFU_B_H, SFU_B_W,
                        SFU_R_NSTR, SFU_R_CSTR, SFU_A_NSTR, SFU_A_CSTR, SFU_B_NSTR, SFU_B_CSTR,
                        SFU_ITER_HI})
        put(cmd, id, 1);
    put(cmd, SFU_TABLE_LEN, (uint32_t)n);
    // The count is stored less one, while the table length keeps n itself: n = 2, the least the
    // Taylor codes accept, gives length 2 and iteration 1.
    put(cmd, SFU_ITER, (uint32_t)(n - 1));
    put(cmd, SFU_R_ADDR, Y_addr);
    put(cmd, SFU_A_ADDR, A_addr);
    put(cmd, SFU_TABLE_ADDR, table_start_addr);
    for (uint32_t id : SFU_STRIDE_WORDS) put(cmd, id, 1);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
