// Encoder of the tensor engine's index sequences (bd_func 3, eu_type 24 and
// 25), in the arithmetic family's fields. Every check is unconditional and
// runs in the order below; N and H are written as 0.
#include "atomic_sequence_generate_gen_cmd.h"

#include "ar_fields.h"
#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"

// Builds one command that makes the engine write an index sequence to Y_addr, output_c channels by
// output_w elements, without a source operand. The op argument is checked and then used directly
// as the eu_type, and the record is requested only after the last check.
static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_sequence_generate_gen_cmd";

#define SEQ_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

using qk_bd::put;

}  // namespace

profile_time_record *atomic_sequence_generate_gen_cmd(uint32_t Y_addr, int output_c,
                                                      int output_w, int dtype, int op,
                                                      cmd_id_node *pid_node) {
    const char *fn = __func__;
    const int64_t Y_npu_idx = (int64_t)(Y_addr >> 18);
    SEQ_CHECK(fn, op == AR_EU_IDX_GEN || op == AR_NPU_IDX_GEN,
              "op == AR_EU_IDX_GEN || op == AR_NPU_IDX_GEN");
    // This form has one value per lane and starts at lane 0, so the channel count alone sets its
    // extent.
    if (op == AR_NPU_IDX_GEN) {
        SEQ_CHECK(fn, output_w == 1, "output_w == 1");
        SEQ_CHECK(fn, Y_npu_idx == 0, "Y_npu_idx == 0");
    }
    const int eu_num = get_eu_num(dtype);
    SEQ_CHECK(fn, Y_addr % (uint32_t)(eu_num * get_bytesize(dtype)) == 0,
              "Y_addr % (get_eu_num(dtype) * get_bytesize(dtype)) == 0");
    // The start lane plus the channels must fit in 64 lanes: from lane 60, 4 channels pass and 5
    // fail. The 64-bit index keeps the sum from overflowing.
    SEQ_CHECK(fn, (Y_npu_idx + output_c) <= ((1 << (6))) && ((output_c) >= 0),
              "(Y_npu_idx + output_c) <= ((1<<(6))) && ((output_c) >= 0)");
    // Zero is accepted, and the upper bound is one row of execution units for this dtype.
    SEQ_CHECK(fn, (output_w) <= eu_num && ((output_w) >= 0),
              "(output_w) <= get_eu_num(dtype) && ((output_w) >= 0)");
    SEQ_CHECK(fn, dtype == INT8 || dtype == INT16 || dtype == INT32,
              "dtype == INT8 || dtype == INT16 || dtype == INT32");

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, pid_node, BD_AR, (uint32_t)op);
    put(cmd, AR_OPD_NUM, 0);
    put(cmd, AR_R_PREC, (uint32_t)dtype);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, AR_N, 0);
    put(cmd, AR_C, (uint32_t)output_c);
    put(cmd, AR_H, 0);
    put(cmd, AR_W, (uint32_t)output_w);
    put(cmd, AR_R_ADDR, Y_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
