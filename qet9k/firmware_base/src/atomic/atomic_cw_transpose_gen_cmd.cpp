// Encoder of the tensor engine's C/W transpose (bd_func 5, eu_type 0 and 1).
// A precision above 5 stops in get_eu_num before any other check; the other
// checks are unconditional and run in the order below.
#include "atomic_cw_transpose_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "trans_bc_fields.h"

static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_cw_transpose_gen_cmd";

// The text argument is the printed condition and has to be kept in step with cond by hand;
// __LINE__ expands where the macro is used, so each check reports its own line.
#define CW_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

using qk_bd::put;

}  // namespace

profile_time_record *atomic_cw_transpose_gen_cmd(uint32_t A_addr, uint32_t Y_addr, int input_n,
                                                 int input_c, int input_h, int input_w,
                                                 int dtype, int op, cmd_id_node *pid_node) {
    const char *fn = __func__;
    // Comes first because both alignment checks divide by it. It is the byte width of one row of
    // elements, so A_addr and Y_addr have to be multiples of it.
    const uint32_t row = (uint32_t)(get_eu_num(dtype) * get_bytesize(dtype));
    CW_CHECK(fn, A_addr % row == 0, "A_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0");
    CW_CHECK(fn, Y_addr % row == 0, "Y_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0");
    // Each lane spans 1 << 18 bytes here, so the bits above the offset give the lane: 0x40000 is
    // lane 1, offset 0.
    const uint32_t A_npu_idx = A_addr >> 18, Y_npu_idx = Y_addr >> 18;
    // Which operand must start in lane 0 depends on op: the source for C to W, the destination for
    // W to C. Any other op fails both halves.
    CW_CHECK(fn,
             (op == TRAN_C_W_TRANSPOSE && A_npu_idx == 0) ||
                 (op == TRAN_W_C_TRANSPOSE && Y_npu_idx == 0),
             "(op == TRAN_C_W_TRANSPOSE && A_npu_idx == 0) || (op == TRAN_W_C_TRANSPOSE && "
             "Y_npu_idx == 0)");
    CW_CHECK(fn, (input_n) < (((int)1) << 16) && ((input_n) > 0),
             "(input_n) < (((int)1) << 16) && ((input_n) > 0)");
    CW_CHECK(fn, (input_c) < (((int)1) << 16) && ((input_c) > 0),
             "(input_c) < (((int)1) << 16) && ((input_c) > 0)");
    CW_CHECK(fn, (input_h) < (((int)1) << 16) && ((input_h) > 0),
             "(input_h) < (((int)1) << 16) && ((input_h) > 0)");
    CW_CHECK(fn, (input_w) < (((int)1) << 16) && ((input_w) > 0),
             "(input_w) < (((int)1) << 16) && ((input_w) > 0)");

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, pid_node, BD_TRANS_BC, (uint32_t)op);
    put(cmd, TBC_PREC, (uint32_t)dtype);
    put(cmd, BD_LANE_MASK, ~0ull);
    // Result N x W x H x C; the source keeps its C and W.
    put(cmd, TBC_N, (uint32_t)input_n);
    // C and W trade places here: an input of 2 x 3 x 4 x 5 writes result C 5, H 4, W 3, with
    // source C 3 and W 5 below.
    put(cmd, TBC_C, (uint32_t)input_w);
    put(cmd, TBC_H, (uint32_t)input_h);
    put(cmd, TBC_W, (uint32_t)input_c);
    // Source N and H stay 0 because the swap leaves them equal to the result's N and H, already
    // written.
    put(cmd, TBC_SRC_N, 0);
    put(cmd, TBC_SRC_C, (uint32_t)input_c);
    put(cmd, TBC_SRC_H, 0);
    put(cmd, TBC_SRC_W, (uint32_t)input_w);
    put(cmd, TBC_DST_ADDR, Y_addr);
    put(cmd, TBC_SRC_ADDR, A_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
