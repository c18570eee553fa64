// Encoder of the tensor engine's vector correlation (bd_func 14). The widths
// are checked before the channel counts are derived from them, so no division
// by zero can happen; every check is unconditional.
#include "atomic_vector_correlation_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "vc_fields.h"

static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_vector_correlation_gen_cmd";

#define VC_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// Mode word of every code but 23, whose mode word is the caller's.
constexpr uint32_t kDefaultModeWord = 2;

using qk_bd::put;

// Rows of len elements of w per row, rounded up (w positive).
int64_t rows_of(int len, int w) { return ((int64_t)len + w - 1) / w; }

}  // namespace

profile_time_record *atomic_vector_correlation_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int A_len, int B_len, int A_w, int B_w,
    int op, int A_prec, int B_prec, int R_prec, uint32_t mode_value, uint32_t C_value, int A_sign,
    int B_sign, cmd_id_node *pid_node) {
    const char *fn = __func__;
    VC_CHECK(fn, A_addr % 64 == 0, "A_addr % 64 == 0");
    VC_CHECK(fn, B_addr % 64 == 0, "B_addr % 64 == 0");
    VC_CHECK(fn, R_addr % 64 == 0, "R_addr % 64 == 0");
    VC_CHECK(fn, B_addr / (1 << 18) == R_addr / (1 << 18), "B_addr / (1<<18) == R_addr / (1<<18)");
    VC_CHECK(fn, A_w > 0 && A_w < 65536, "A_w > 0 && A_w < 65536");
    VC_CHECK(fn, B_w > 0 && B_w < 65536, "B_w > 0 && B_w < 65536");
    const int64_t A_c = rows_of(A_len, A_w), B_c = rows_of(B_len, B_w);
    VC_CHECK(fn, A_c > 0 && A_c < 65536, "A_c > 0 && A_c < 65536");
    VC_CHECK(fn, B_c > 0 && B_c < 65536, "B_c > 0 && B_c < 65536");
    const int64_t A_last_w = (int64_t)A_len - (A_c - 1) * A_w;

    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, pid_node, BD_VC, (uint32_t)op);
    put(cmd, VC_A_SIGN, (uint32_t)A_sign);
    put(cmd, VC_B_SIGN, (uint32_t)B_sign);
    put(cmd, VC_R_PREC, (uint32_t)R_prec);
    put(cmd, VC_A_PREC, (uint32_t)A_prec);
    put(cmd, VC_B_PREC, (uint32_t)B_prec);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, VC_B_C, (uint64_t)B_c);
    put(cmd, VC_B_W, (uint32_t)B_w);
    put(cmd, VC_A_C, (uint64_t)A_c);
    put(cmd, VC_A_W, (uint32_t)A_w);
    put(cmd, VC_A_LAST_W, (uint64_t)A_last_w);
    put(cmd, VC_MODE_WORD, op == AR_SCALED_MUL ? mode_value : kDefaultModeWord);
    put(cmd, VC_R_ADDR, R_addr);
    put(cmd, VC_A_ADDR, A_addr);
    put(cmd, VC_B_ADDR, B_addr);
    put(cmd, VC_C_VALUE, C_value);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}
