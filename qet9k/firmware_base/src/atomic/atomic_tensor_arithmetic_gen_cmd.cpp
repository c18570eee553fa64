// Encoders of the tensor engine's element-wise arithmetic family (bd_func 3):
// the two- and three-operand forms and the one-operand forms. Every check is
// unconditional and runs in the order the family fixes; the first failure
// ends the process.
#include "atomic_tensor_arithmetic_gen_cmd.h"

#include <stdio.h>
#include <string.h>

#include "ar_fields.h"
#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "qk_tls.h"

static constexpr const char *QK_SRC_PATH =
    "qet9k/firmware_base/src/atomic/atomic_tensor_arithmetic_gen_cmd";

#define AR_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")
#define CHECK_CONST_FLAG(fn, name) \
    AR_CHECK(fn, ((name) == 0) || ((name) == 1), "(" #name " == 0) || (" #name " == 1)")

namespace {

constexpr int kStrideLimit = 1 << 18;
constexpr uint32_t kBdCmdWords = 32;  // a long tensor-engine command

// Field values of one command; fields not set stay zero.
struct ar_cmd {
    int op = 0, opd_num = 0;
    int a_sign = 0, b_sign = 0, c_sign = 0;
    int r_prec = 0, a_prec = 0, b_prec = 0, c_prec = 0;
    int a_const = 0, b_const = 0, c_const = 0;
    int r_str = 0, a_str = 0, b_str = 0;
    int N = 0, C = 0, H = 0, W = 0;
    uint32_t mode_word = 0;
    uint32_t R_addr = 0, A_addr = 0, B_addr = 0, C_addr = 0;
    const int *a_stride = nullptr, *b_stride = nullptr, *r_stride = nullptr;
};

using qk_bd::put;

// Explicit strides of an operand in mode 3: the N and C strides keep their
// low 16 bits in their fields and bits 16-17 in bits 18-19 of the H- and
// W-stride words. In mode 0 every stride field stays zero.
[[gnu::always_inline]] inline void put_strides(uint32_t *cmd, const ar_stride_fields &f, int mode,
                                               const int *s) {
    if (mode != 3) return;
    put(cmd, f.n_l16, (uint32_t)s[0]);
    put(cmd, f.n_h2, (uint32_t)s[0] >> 16);
    put(cmd, f.c_l16, (uint32_t)s[1]);
    put(cmd, f.c_h2, (uint32_t)s[1] >> 16);
    put(cmd, f.h, (uint32_t)s[2]);
    put(cmd, f.w, (uint32_t)s[3]);
}

// The command of f in the thread's tensor-engine record, after the node's id
// step.
uint32_t *encode(gen_cmd_t *rec, const ar_cmd &f, cmd_id_node *node) {
    uint32_t *cmd = qk_bd::begin(rec, node, BD_AR, (uint32_t)f.op);
    put(cmd, AR_OPD_NUM, (uint32_t)f.opd_num);
    put(cmd, AR_A_SIGN, (uint32_t)f.a_sign);
    put(cmd, AR_B_SIGN, (uint32_t)f.b_sign);
    put(cmd, AR_C_SIGN, (uint32_t)f.c_sign);
    put(cmd, AR_R_PREC, (uint32_t)f.r_prec);
    put(cmd, AR_A_PREC, (uint32_t)f.a_prec);
    put(cmd, AR_B_PREC, (uint32_t)f.b_prec);
    put(cmd, AR_C_PREC, (uint32_t)f.c_prec);
    put(cmd, AR_A_CONST, (uint32_t)f.a_const);
    put(cmd, AR_B_CONST, (uint32_t)f.b_const);
    put(cmd, AR_C_CONST, (uint32_t)f.c_const);
    put(cmd, AR_R_SHORT_STR, (uint32_t)f.r_str);
    put(cmd, AR_A_SHORT_STR, (uint32_t)f.a_str);
    put(cmd, AR_B_SHORT_STR, (uint32_t)f.b_str);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, AR_N, (uint32_t)f.N);
    put(cmd, AR_C, (uint32_t)f.C);
    put(cmd, AR_H, (uint32_t)f.H);
    put(cmd, AR_W, (uint32_t)f.W);
    put_strides(cmd, AR_R_STRIDES, f.r_str, f.r_stride);
    put_strides(cmd, AR_A_STRIDES, f.a_str, f.a_stride);
    put_strides(cmd, AR_B_STRIDES, f.b_str, f.b_stride);
    put(cmd, AR_MODE_WORD, f.mode_word);
    put(cmd, AR_R_ADDR, f.R_addr);
    put(cmd, AR_A_ADDR, f.A_addr);
    put(cmd, AR_B_ADDR, f.B_addr);
    put(cmd, AR_C_ADDR, f.C_addr);
    return cmd;
}

profile_time_record *emit(const ar_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    return qk::hand_off_cmd(rec, encode(rec, f, node), ENGINE_BD, node);
}

// ---------------------------------------------------------------------------
// Checks shared by the encoders.

// The one buffer of the failure texts below: a failed check ends the
// process right after building its text, so they never hold two at once.
constexpr size_t kFailTextBytes = 96;
char *fail_text() {
    thread_local char text[kFailTextBytes];
    return text;
}

// Message text of an alignment check of operand opd, whose precision the
// text names prec_text; built only when the check fails.
const char *align_text(char opd, const char *prec_text, bool strided) {
    char *text = fail_text();
    if (strided)
        snprintf(text, kFailTextBytes, "%c_addr %% get_bytesize(%s) == 0", opd, prec_text);
    else
        snprintf(text, kFailTextBytes, "%c_addr %% (get_eu_num(%s) * get_bytesize(%s)) == 0", opd,
                 prec_text, prec_text);
    return text;
}

// Alignment of a tensor operand: 64 bytes in mode 0 (a PREC above 5 stops in
// get_eu_num first), its element size in mode 3 (one-byte codes excepted).
// Both sizes are powers of two (64 bytes a lane row, 1, 2 or 4 bytes an
// element), so the remainder is a mask.
void check_align(const char *fn, char opd, uint32_t addr, int mode, int prec,
                 const char *prec_text) {
    if (mode == 0) {
        const uint32_t row = (uint32_t)(get_eu_num(prec) * get_bytesize(prec));
        AR_CHECK(fn, (addr & (row - 1)) == 0, align_text(opd, prec_text, false));
    } else if (mode == 3 && prec != INT8 && prec != INT4) {
        const uint32_t elem = (uint32_t)get_bytesize(prec);
        AR_CHECK(fn, (addr & (elem - 1)) == 0, align_text(opd, prec_text, true));
    }
}

// Precisions of A, B and R with the names their messages give them.
struct abr_precs {
    int a, b, r;
    const char *a_text, *b_text, *r_text;
};

// Alignment of A and B (each unless a constant), then of R.
void check_abr_align(const char *fn, uint32_t A_addr, uint32_t B_addr, uint32_t R_addr,
                     int A_is_const, int B_is_const, const int *Short_str, const abr_precs &p) {
    if (!A_is_const) check_align(fn, 'A', A_addr, Short_str[0], p.a, p.a_text);
    if (!B_is_const) check_align(fn, 'B', B_addr, Short_str[1], p.b, p.b_text);
    check_align(fn, 'R', R_addr, Short_str[2], p.r, p.r_text);
}

void check_shape(const char *fn, int N, int C, int H, int W) {
    AR_CHECK(fn, N < (((int)1) << 16) && (N > 0), "N < (((int)1) << 16) && (N > 0)");
    AR_CHECK(fn, C < (((int)1) << 16) && (C > 0), "C < (((int)1) << 16) && (C > 0)");
    AR_CHECK(fn, H < (((int)1) << 16) && (H > 0), "H < (((int)1) << 16) && (H > 0)");
    AR_CHECK(fn, W < (((int)1) << 16) && (W > 0), "W < (((int)1) << 16) && (W > 0)");
}

void check_short_str(const char *fn, const int *Short_str, int count) {
    static constexpr const char *kText[] = {
        "(Short_str[0] == 0) || (Short_str[0] == 3)",
        "(Short_str[1] == 0) || (Short_str[1] == 3)",
        "(Short_str[2] == 0) || (Short_str[2] == 3)",
    };
    for (int i = 0; i < count; i++)
        AR_CHECK(fn, (Short_str[i] == 0) || (Short_str[i] == 3), kText[i]);
}

void check_signs(const char *fn, const int *Sign) {
    AR_CHECK(fn, (Sign[0] == 0) || (Sign[0] == 1), "(Sign[0] == 0) || (Sign[0] == 1)");
    AR_CHECK(fn, (Sign[1] == 0) || (Sign[1] == 1), "(Sign[1] == 0) || (Sign[1] == 1)");
}

// Message text of a stride check, built only when it fails.
const char *stride_text(char opd, int i, const char *lower) {
    char *text = fail_text();
    snprintf(text, kFailTextBytes,
             "(tensor_%c_stride[%d] < (((int)1) << 18)) && (tensor_%c_stride[%d] %s 0)", opd, i,
             opd, i, lower);
    return text;
}

const char *null_stride_text(char opd) {
    char *text = fail_text();
    snprintf(text, kFailTextBytes, "tensor_%c_stride != NULL", opd);
    return text;
}

// The four strides of an operand in mode 3, each 0 to 0x3ffff (1 to 0x3ffff
// with positive set).
void check_strides(const char *fn, char opd, int mode, const int *s, bool positive = false) {
    if (mode != 3) return;
    AR_CHECK(fn, s != nullptr, null_stride_text(opd));
    for (int i = 0; i < 4; i++) {
        const bool ok = s[i] < kStrideLimit && (positive ? s[i] > 0 : s[i] >= 0);
        AR_CHECK(fn, ok, stride_text(opd, i, positive ? ">" : ">="));
    }
}

// The two-operand forms: every check up to the operation (not included).
void check_binary_head(const char *fn, uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N,
                       int C, int H, int W, int A_is_const, int B_is_const, const int *Short_str,
                       const int *Sign, const int *Prec) {
    check_abr_align(fn, A_addr, B_addr, R_addr, A_is_const, B_is_const, Short_str,
                    {Prec[0], Prec[1], Prec[2], "Prec[0]", "Prec[1]", "Prec[2]"});
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    CHECK_CONST_FLAG(fn, B_is_const);
    check_short_str(fn, Short_str, 3);
    check_signs(fn, Sign);
}

void check_three_strides(const char *fn, const int *Short_str, const int *a, const int *b,
                         const int *r) {
    check_strides(fn, 'A', Short_str[0], a);
    check_strides(fn, 'B', Short_str[1], b);
    check_strides(fn, 'R', Short_str[2], r);
}

ar_cmd binary_fields(uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H,
                     int W, const int *a_stride, const int *b_stride, const int *r_stride,
                     int A_is_const, int B_is_const, const int *Short_str) {
    ar_cmd f;
    f.opd_num = 2;
    f.A_addr = A_addr;
    f.B_addr = B_addr;
    f.R_addr = R_addr;
    f.N = N;
    f.C = C;
    f.H = H;
    f.W = W;
    f.a_stride = a_stride;
    f.b_stride = b_stride;
    f.r_stride = r_stride;
    f.a_const = A_is_const;
    f.b_const = B_is_const;
    f.a_str = Short_str[0];
    f.b_str = Short_str[1];
    f.r_str = Short_str[2];
    return f;
}

// Operation, signs of A and B, and the precisions of A, B and R.
void set_types(ar_cmd &f, int op, const int *Sign, int a_prec, int b_prec, int r_prec) {
    f.op = op;
    f.a_sign = Sign[0];
    f.b_sign = Sign[1];
    f.a_prec = a_prec;
    f.b_prec = b_prec;
    f.r_prec = r_prec;
}

// The one-operand forms: A and R with their shape, strides and modes.
ar_cmd unary_fields(int op, uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W,
                    const int *a_stride, const int *r_stride, int A_is_const,
                    const int *Short_str) {
    ar_cmd f;
    f.op = op;
    f.opd_num = 1;
    f.a_const = A_is_const;
    f.a_str = Short_str[0];
    f.r_str = Short_str[1];
    f.a_stride = a_stride;
    f.r_stride = r_stride;
    f.N = N;
    f.C = C;
    f.H = H;
    f.W = W;
    f.A_addr = A_addr;
    f.R_addr = R_addr;
    return f;
}

// ---------------------------------------------------------------------------
// Runs of two-operand commands that differ only in their addresses (or the
// constant in one of them), as the separable filters and the element-wise
// loops issue them. Every field but the ids and the A, B and R words depends
// on the arguments alone, so a command whose other arguments equal those of
// one of the thread's recent commands takes that command's words and changes
// only those. The checks that depend on the other arguments passed for that
// command; the alignment checks, which come first in the plain order, run
// for every command.

// The arguments a two-operand command's fields depend on, but its addresses.
struct binary_key {
    int N, C, H, W;
    int A_is_const, B_is_const;
    int short_str[3], sign[2], prec[3], op;
    int strides[3][4];  // of the operands in mode 3, else zero

    bool operator==(const binary_key &) const = default;
};

binary_key key_of(int N, int C, int H, int W, const int *a_stride, const int *b_stride,
                  const int *r_stride, int A_is_const, int B_is_const, const int *Short_str,
                  const int *Sign, const int *Prec, int op) {
    binary_key k{N, C, H, W, A_is_const, B_is_const, {Short_str[0], Short_str[1], Short_str[2]},
                 {Sign[0], Sign[1]}, {Prec[0], Prec[1], Prec[2]}, op, {}};
    const int *strides[3] = {a_stride, b_stride, r_stride};
    for (int i = 0; i < 3; i++)
        if (Short_str[i] == 3)
            for (int j = 0; j < 4; j++) k.strides[i][j] = strides[i][j];
    return k;
}

// The four strides of an operand in mode 3 equal s (a key's strides are
// those of the modes it holds, so other modes have none to compare).
bool same_strides(const int *key, int mode, const int *s) {
    return mode != 3 || (key[0] == s[0] && key[1] == s[1] && key[2] == s[2] && key[3] == s[3]);
}

// key == key_of(the same arguments), field by field without building the
// key: the arguments of a command are compared with a recent command's for
// every command.
bool same_key(const binary_key &k, int N, int C, int H, int W, const int *a_stride,
              const int *b_stride, const int *r_stride, int A_is_const, int B_is_const,
              const int *Short_str, const int *Sign, const int *Prec, int op) {
    return k.op == op && k.N == N && k.C == C && k.H == H && k.W == W &&
           k.A_is_const == A_is_const && k.B_is_const == B_is_const &&
           k.short_str[0] == Short_str[0] && k.short_str[1] == Short_str[1] &&
           k.short_str[2] == Short_str[2] && k.sign[0] == Sign[0] && k.sign[1] == Sign[1] &&
           k.prec[0] == Prec[0] && k.prec[1] == Prec[1] && k.prec[2] == Prec[2] &&
           same_strides(k.strides[0], Short_str[0], a_stride) &&
           same_strides(k.strides[1], Short_str[1], b_stride) &&
           same_strides(k.strides[2], Short_str[2], r_stride);
}

// The key of the one-operand forms (not, copy, the copy to several lanes,
// absolute value): every field but the ids and the A and R words depends on
// the other arguments alone. The checks that depend on the addresses come
// first in the plain order (A and R in one lane's range, then alignment),
// and run for every command.
struct single_key {
    int N, C, H, W;
    int A_is_const;
    int short_str[2], sign, prec, op;
    int strides[2][4];  // of A and R in mode 3, else zero
};

single_key single_key_of(int N, int C, int H, int W, const int *a_stride, const int *r_stride,
                         int A_is_const, const int *Short_str, int Sign, int Prec, int op) {
    single_key k{N, C, H, W, A_is_const, {Short_str[0], Short_str[1]}, Sign, Prec, op, {}};
    const int *strides[2] = {a_stride, r_stride};
    for (int i = 0; i < 2; i++)
        if (Short_str[i] == 3)
            for (int j = 0; j < 4; j++) k.strides[i][j] = strides[i][j];
    return k;
}

bool same_key(const single_key &k, int N, int C, int H, int W, const int *a_stride,
              const int *r_stride, int A_is_const, const int *Short_str, int Sign, int Prec,
              int op) {
    return k.op == op && k.N == N && k.C == C && k.H == H && k.W == W &&
           k.A_is_const == A_is_const && k.short_str[0] == Short_str[0] &&
           k.short_str[1] == Short_str[1] && k.sign == Sign && k.prec == Prec &&
           same_strides(k.strides[0], Short_str[0], a_stride) &&
           same_strides(k.strides[1], Short_str[1], r_stride);
}

// A command of a form (two-operand, one-operand) the thread issued: its
// arguments as that form's key, and its words.
template <typename Key>
struct command_repeat {
    bool valid = false;
    Key key;
    uint32_t words[kBdCmdWords];
};

// The thread's recent commands of a form, each in the slot its operation and
// its operands' kinds pick: the multi-word arithmetic interleaves a handful
// of commands (a limb product, a sum with the carry, a copy of a word's
// half) whose other arguments come again limb after limb, so a command
// finds the one it repeats though others came between them. Two commands
// of one slot but different keys only take the slot from each other.
constexpr uint32_t kRepeatSlotBits = 4;

template <typename Key>
struct command_repeats {
    command_repeat<Key> slot[1u << kRepeatSlotBits];
};

template <typename Key>
QK_HOT_TLS thread_local command_repeats<Key> *t_repeat = nullptr;
template <typename Key>
thread_local qk::thread_owned<command_repeats<Key>> t_repeat_owner;

// The slot of a command from its operation and operand kinds (constant
// flags, stride modes, precisions), each taken by its low bits: any value
// picks some slot, and the key decides whether the command repeats it.
uint32_t repeat_slot(int op, int A_is_const, int B_is_const, const int *Short_str, int modes,
                     const int *Prec, int precs) {
    uint32_t h = (uint32_t)op & 0x3f;
    h = h << 2 | ((uint32_t)A_is_const & 1) << 1 | ((uint32_t)B_is_const & 1);
    for (int i = 0; i < modes; i++) h = h << 2 | ((uint32_t)Short_str[i] & 3);
    for (int i = 0; i < precs; i++) h = h << 3 | ((uint32_t)Prec[i] & 7);
    return (h * 0x9e3779b1u) >> (32 - kRepeatSlotBits);
}

template <typename Key>
command_repeat<Key> &thread_repeat(uint32_t slot) {
    command_repeats<Key> *r = t_repeat<Key>;
    if (r == nullptr) r = t_repeat_owner<Key>.adopt(new command_repeats<Key>(), &t_repeat<Key>);
    return r->slot[slot];
}

// A recent command's words with this command's ids and addresses (B's where
// b_addr is given), handed off.
profile_time_record *repeat_command(const uint32_t *words, cmd_id_node *node, uint32_t R_addr,
                                    uint32_t A_addr, const uint32_t *b_addr) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk::begin_cmd_from(rec, node, words);
    put(cmd, BD_CMD_ID, node->bd_cmd_id);
    put(cmd, BD_DEP_GDMA_ID, node->gdma_cmd_id);
    put(cmd, AR_R_ADDR, R_addr);
    put(cmd, AR_A_ADDR, A_addr);
    if (b_addr) put(cmd, AR_B_ADDR, *b_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

}  // namespace

void qk::forget_tensor_arithmetic_repeats() {
    if (command_repeats<binary_key> *r = t_repeat<binary_key>)
        for (command_repeat<binary_key> &slot : r->slot) slot.valid = false;
    if (command_repeats<single_key> *r = t_repeat<single_key>)
        for (command_repeat<single_key> &slot : r->slot) slot.valid = false;
}

profile_time_record *atomic_tensor_arithmetic_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, cmd_id_node *pid_node) {
    const char *fn = __func__;
    // The short-stride modes are checked before the key reads strides by them.
    command_repeat<binary_key> &last = thread_repeat<binary_key>(
        repeat_slot(op, A_is_const, B_is_const, Short_str, 3, Prec, 3));
    const bool modes_ok = (Short_str[0] == 0 || Short_str[0] == 3) &&
                          (Short_str[1] == 0 || Short_str[1] == 3) &&
                          (Short_str[2] == 0 || Short_str[2] == 3);
    const bool strides_given = (Short_str[0] != 3 || tensor_A_stride) &&
                               (Short_str[1] != 3 || tensor_B_stride) &&
                               (Short_str[2] != 3 || tensor_R_stride);
    if (last.valid && modes_ok && strides_given &&
        same_key(last.key, N, C, H, W, tensor_A_stride, tensor_B_stride, tensor_R_stride,
                 A_is_const, B_is_const, Short_str, Sign, Prec, op)) {
        check_abr_align(fn, A_addr, B_addr, R_addr, A_is_const, B_is_const, Short_str,
                        {Prec[0], Prec[1], Prec[2], "Prec[0]", "Prec[1]", "Prec[2]"});
        return repeat_command(last.words, pid_node, R_addr, A_addr, &B_addr);
    }
    last.valid = false;
    check_binary_head(fn, A_addr, B_addr, R_addr, N, C, H, W, A_is_const, B_is_const, Short_str,
                      Sign, Prec);
    AR_CHECK(fn, (op != AR_NOT) && (op != AR_COPY) && (op != AR_COPY_MB) && (op != AR_DATA_CONVERT),
             "(op != AR_NOT) && (op != AR_COPY) && (op != AR_COPY_MB) && (op != AR_DATA_CONVERT)");
    AR_CHECK(fn, (op != AR_SG) && (op != AR_SE) && (op != AR_SL) && (op != AR_ABS),
             "(op != AR_SG) && (op != AR_SE) && (op != AR_SL) && (op != AR_ABS)");
    AR_CHECK(fn, (op != AR_GET_FIRST_ZERO) && (op != AR_GET_FIRST_ONE),
             "(op != AR_GET_FIRST_ZERO) && (op != AR_GET_FIRST_ONE)");
    check_three_strides(fn, Short_str, tensor_A_stride, tensor_B_stride, tensor_R_stride);
    ar_cmd f = binary_fields(A_addr, B_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_B_stride,
                             tensor_R_stride, A_is_const, B_is_const, Short_str);
    set_types(f, op, Sign, Prec[0], Prec[1], Prec[2]);
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = encode(rec, f, pid_node);
    // Every check passed: the next command with these arguments may start
    // from these words.
    memcpy(last.words, cmd, sizeof(last.words));
    last.key = key_of(N, C, H, W, tensor_A_stride, tensor_B_stride, tensor_R_stride, A_is_const,
                      B_is_const, Short_str, Sign, Prec, op);
    last.valid = true;
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_with_round_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, int round_mode, cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_binary_head(fn, A_addr, B_addr, R_addr, N, C, H, W, A_is_const, B_is_const, Short_str,
                      Sign, Prec);
    check_three_strides(fn, Short_str, tensor_A_stride, tensor_B_stride, tensor_R_stride);
    ar_cmd f = binary_fields(A_addr, B_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_B_stride,
                             tensor_R_stride, A_is_const, B_is_const, Short_str);
    set_types(f, op, Sign, Prec[0], Prec[1], Prec[2]);
    f.mode_word = (uint32_t)round_mode;
    return emit(f, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_div_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t R_addr, int N, int C, int H, int W,
    const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, int iter, cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_abr_align(fn, A_addr, B_addr, R_addr, A_is_const, B_is_const, Short_str,
                    {FP32, FP32, FP32, "FP32", "FP32", "FP32"});
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    CHECK_CONST_FLAG(fn, B_is_const);
    check_short_str(fn, Short_str, 3);
    check_three_strides(fn, Short_str, tensor_A_stride, tensor_B_stride, tensor_R_stride);
    AR_CHECK(fn, (iter == 1) || (iter == 2) || (iter == 3) || (iter == 4),
             "(iter == 1) || (iter == 2) || (iter == 3) || (iter == 4)");
    ar_cmd f = binary_fields(A_addr, B_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_B_stride,
                             tensor_R_stride, A_is_const, B_is_const, Short_str);
    f.op = AR_DIV;
    f.a_prec = f.b_prec = f.r_prec = FP32;
    f.mode_word = (uint32_t)(iter - 1);
    return emit(f, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_ternary_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t C_addr, uint32_t R_addr, int N, int C, int H,
    int W, const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, int C_is_const, const int *Short_str, const int *Sign,
    const int *Prec, int op, int round_mode, cmd_id_node *pid_node) {
    const char *fn = __func__;
    if (!A_is_const) check_align(fn, 'A', A_addr, Short_str[0], Prec[0], "Prec[0]");
    if (!B_is_const) check_align(fn, 'B', B_addr, Short_str[1], Prec[1], "Prec[1]");
    // C is compact: its element size alone.
    if (!C_is_const && Prec[2] != INT8 && Prec[2] != INT4)
        AR_CHECK(fn, C_addr % (uint32_t)get_bytesize(Prec[2]) == 0,
                 "C_addr % get_bytesize(Prec[2]) == 0");
    check_align(fn, 'R', R_addr, Short_str[2], Prec[3], "Prec[3]");
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    CHECK_CONST_FLAG(fn, B_is_const);
    CHECK_CONST_FLAG(fn, C_is_const);
    check_short_str(fn, Short_str, 3);
    check_signs(fn, Sign);
    check_three_strides(fn, Short_str, tensor_A_stride, tensor_B_stride, tensor_R_stride);
    ar_cmd f = binary_fields(A_addr, B_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_B_stride,
                             tensor_R_stride, A_is_const, B_is_const, Short_str);
    set_types(f, op, Sign, Prec[0], Prec[1], Prec[3]);
    f.opd_num = 3;
    f.c_prec = Prec[2];
    f.C_addr = C_addr;
    f.c_const = C_is_const;
    f.mode_word = (uint32_t)round_mode;
    return emit(f, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_select_gen_cmd(
    uint32_t A_addr, uint32_t B_addr, uint32_t true_val, uint32_t R_addr, int N, int C, int H,
    int W, const int *tensor_A_stride, const int *tensor_B_stride, const int *tensor_R_stride,
    int A_is_const, int B_is_const, const int *Short_str, const int *Sign, const int *Prec,
    int op, cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_abr_align(fn, A_addr, B_addr, R_addr, A_is_const, B_is_const, Short_str,
                    {Prec[0], Prec[0], Prec[1], "Prec[0]", "Prec[0]", "Prec[1]"});
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    CHECK_CONST_FLAG(fn, B_is_const);
    check_short_str(fn, Short_str, 3);
    check_signs(fn, Sign);
    AR_CHECK(fn, (op == AR_SG) || (op == AR_SE) || (op == AR_SL),
             "(op == AR_SG) || (op == AR_SE) || (op == AR_SL)");
    check_three_strides(fn, Short_str, tensor_A_stride, tensor_B_stride, tensor_R_stride);
    AR_CHECK(fn, get_bytesize(Prec[1]) <= get_bytesize(Prec[0]),
             "get_bytesize(Prec[1]) <= get_bytesize(Prec[0])");
    ar_cmd f = binary_fields(A_addr, B_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_B_stride,
                             tensor_R_stride, A_is_const, B_is_const, Short_str);
    set_types(f, op, Sign, Prec[0], Prec[0], Prec[1]);
    f.opd_num = 3;
    f.c_prec = Prec[1];
    f.C_addr = true_val;
    f.c_const = 1;
    return emit(f, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_single_opd_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, int Sign, int Prec, int op,
    cmd_id_node *pid_node) {
    const char *fn = __func__;
    // The short-stride modes are checked before the key reads strides by them.
    command_repeat<single_key> &last = thread_repeat<single_key>(
        repeat_slot(op, A_is_const, 0, Short_str, 2, &Prec, 1));
    const bool modes_ok = (Short_str[0] == 0 || Short_str[0] == 3) &&
                          (Short_str[1] == 0 || Short_str[1] == 3);
    const bool strides_given =
        (Short_str[0] != 3 || tensor_A_stride) && (Short_str[1] != 3 || tensor_R_stride);
    const bool repeat = last.valid && modes_ok && strides_given &&
                        same_key(last.key, N, C, H, W, tensor_A_stride, tensor_R_stride,
                                 A_is_const, Short_str, Sign, Prec, op);
    if (!repeat) last.valid = false;
    if (!A_is_const) {
        AR_CHECK(fn, A_addr / (1 << 18) == R_addr / (1 << 18),
                 "A_addr / (1<<18) == R_addr / (1<<18)");
        check_align(fn, 'A', A_addr, Short_str[0], Prec, "Prec");
    }
    check_align(fn, 'R', R_addr, Short_str[1], Prec, "Prec");
    if (repeat) {
        return repeat_command(last.words, pid_node, R_addr, A_addr, nullptr);
    }
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    check_short_str(fn, Short_str, 2);
    AR_CHECK(fn, (op == AR_NOT) || (op == AR_COPY) || (op == AR_COPY_MB) || (op == AR_ABS),
             "(op == AR_NOT) || (op == AR_COPY) || (op == AR_COPY_MB) || (op == AR_ABS)");
    if (op == AR_COPY_MB) AR_CHECK(fn, Short_str[1] == 3, "Short_str[1] == 3");
    if (Short_str[0] == 3) {
        if (op == AR_COPY_MB) {
            AR_CHECK(fn, tensor_A_stride != nullptr, null_stride_text('A'));
            AR_CHECK(fn, tensor_A_stride[0] == 0, "tensor_A_stride[0] == 0");
        } else {
            check_strides(fn, 'A', 3, tensor_A_stride);
        }
    }
    if (Short_str[1] == 3) {
        if (op == AR_COPY_MB) {
            AR_CHECK(fn, tensor_R_stride != nullptr, null_stride_text('R'));
            AR_CHECK(fn, tensor_R_stride[0] == (((1 << 18) >> 3) / get_bytesize(Prec)),
                     "tensor_R_stride[0] == (((1<<18) >> 3) / get_bytesize(Prec))");
        } else {
            check_strides(fn, 'R', 3, tensor_R_stride);
        }
    }
    if (op == AR_NOT)
        AR_CHECK(fn, (Prec == INT32) || (Prec == INT16) || (Prec == INT8),
                 "(Prec == INT32) || (Prec == INT16) || (Prec == INT8)");
    ar_cmd f = unary_fields(op, A_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_R_stride,
                            A_is_const, Short_str);
    f.a_sign = Sign;
    f.a_prec = f.r_prec = Prec;
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = encode(rec, f, pid_node);
    // Every check passed: the next command with these arguments may start
    // from these words.
    memcpy(last.words, cmd, sizeof(last.words));
    last.key = single_key_of(N, C, H, W, tensor_A_stride, tensor_R_stride, A_is_const,
                             Short_str, Sign, Prec, op);
    last.valid = true;
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_dtype_convert_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, const int *Sign,
    const int *Prec, int round_mode, cmd_id_node *pid_node) {
    const char *fn = __func__;
    if (!A_is_const) check_align(fn, 'A', A_addr, Short_str[0], Prec[0], "Prec[0]");
    check_align(fn, 'R', R_addr, Short_str[1], Prec[1], "Prec[1]");
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    check_short_str(fn, Short_str, 2);
    check_signs(fn, Sign);
    check_strides(fn, 'A', Short_str[0], tensor_A_stride);
    check_strides(fn, 'R', Short_str[1], tensor_R_stride);
    if (Prec[0] == FP16) AR_CHECK(fn, Prec[1] != BFP16, "Prec[1] != BFP16");
    ar_cmd f = unary_fields(AR_DATA_CONVERT, A_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_R_stride,
                            A_is_const, Short_str);
    f.a_sign = Sign[0];
    f.c_sign = Sign[1];
    f.a_prec = Prec[0];
    f.r_prec = Prec[1];
    f.mode_word = (uint32_t)round_mode;
    return emit(f, pid_node);
}

profile_time_record *atomic_tensor_arithmetic_get_first_gen_cmd(
    uint32_t A_addr, uint32_t R_addr, int N, int C, int H, int W, const int *tensor_A_stride,
    const int *tensor_R_stride, int A_is_const, const int *Short_str, const int *Prec, int op,
    cmd_id_node *pid_node) {
    const char *fn = __func__;
    if (!A_is_const) check_align(fn, 'A', A_addr, Short_str[0], Prec[0], "Prec[0]");
    check_align(fn, 'R', R_addr, Short_str[1], Prec[1], "Prec[1]");
    check_shape(fn, N, C, H, W);
    CHECK_CONST_FLAG(fn, A_is_const);
    check_short_str(fn, Short_str, 2);
    AR_CHECK(fn, (op == AR_GET_FIRST_ZERO) || (op == AR_GET_FIRST_ONE),
             "(op == AR_GET_FIRST_ZERO) || (op == AR_GET_FIRST_ONE)");
    AR_CHECK(fn, (Prec[0] == INT32) || (Prec[0] == INT16) || (Prec[0] == INT8),
             "(Prec[0] == INT32) || (Prec[0] == INT16) || (Prec[0] == INT8)");
    AR_CHECK(fn, (Prec[1] == INT32) || (Prec[1] == INT16) || (Prec[1] == INT8),
             "(Prec[1] == INT32) || (Prec[1] == INT16) || (Prec[1] == INT8)");
    AR_CHECK(fn, get_bytesize(Prec[1]) <= get_bytesize(Prec[0]),
             "get_bytesize(Prec[1]) <= get_bytesize(Prec[0])");
    check_strides(fn, 'A', Short_str[0], tensor_A_stride, true);
    check_strides(fn, 'R', Short_str[1], tensor_R_stride, true);
    ar_cmd f = unary_fields(op, A_addr, R_addr, N, C, H, W, tensor_A_stride, tensor_R_stride,
                            A_is_const, Short_str);
    f.a_prec = Prec[0];
    f.r_prec = Prec[1];
    return emit(f, pid_node);
}
