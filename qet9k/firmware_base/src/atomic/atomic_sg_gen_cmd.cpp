// Encoders of the tensor engine's scatter-gather family (bd_func 6), the
// per-element forms, and the bank-conflict check of their batch-broadcast,
// mask-select and non-zero codes. The checks are unconditional and run in the
// order the family fixes; only the bank check stands under the assertion
// switch.
#include "atomic_sg_gen_cmd.h"

#include <stdint.h>

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "sg_fields.h"

// Turns each scatter, gather, mask-select or non-zero call into one command record. An encoder
// checks its arguments, describes the operands in an sg_shape, lets make_cmd fill the common
// fields, adds whatever fill, stride, kernel or mask-count fields its operation has, and calls
// emit. Some operation codes also send their operands through assert_diff_bank before the command
// is built. Index layout separates the two main groups: the pl encoders take indices from lane 0
// as k channels of width 1, the pes and pem encoders take them per channel from the same lane as
// A. Nothing is kept here between calls.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_sg_gen_cmd";

// The text is passed by hand or built from argument names, so changing a condition means changing
// its text too.
#define SG_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// The local-memory base in units of lanes, so that lane_of can clear it after its shift.
constexpr uint32_t kLaneBase = (uint32_t)(LOCAL_MEM_START_ADDR >> NPU_SHIFT);

// Field values of one command; fields not set stay zero.
struct sg_cmd {
    int op = 0;
    int r_prec = 0, a_prec = 0, b_prec = 0;
    // a_str is the stride code of A: 4 when the caller sets A_cstride_is0, otherwise 0, or 3 in
    // the pem gather. Encoders without that argument leave it at 0.
    int fill = 0, limit = 0, a_str = 0;
    uint32_t fill_value = 0;
    int r_n = 0, r_c = 0, r_h = 0, r_w = 0;
    int a_h = 0, a_w = 0;
    int b_c = 0, b_w = 0;
    // mask_num_addr is set by the mask-select and non-zero encoders and is zero in the other
    // commands.
    uint32_t r_addr = 0, a_addr = 0, b_addr = 0, mask_num_addr = 0;
    // Set by the rectangle gather alone, after make_cmd, which does not take them.
    uint32_t kw = 0, kh = 0;
};

// Shapes of one command: R is n x c x h x w, A is a_h x a_w, B is b_c x b_w.
struct sg_shape {
    // Encoders fill this by position with a braced list of eight values, so reordering or
    // inserting a member would shift sizes into the wrong fields without a compile error.
    int r_n, r_c, r_h, r_w;
    int a_h, a_w;
    int b_c, b_w;
};

// The part every encoder fills: operation, precisions, shapes, addresses.
sg_cmd make_cmd(int op, int r_prec, int a_prec, int b_prec, const sg_shape &s, uint32_t r_addr,
                uint32_t a_addr, uint32_t b_addr) {
    // Starts from an all-zero command, so flags, fill value, stride code and mask address are off
    // unless the encoder sets them afterwards.
    sg_cmd f;
    f.op = op;
    f.r_prec = r_prec;
    f.a_prec = a_prec;
    f.b_prec = b_prec;
    f.r_n = s.r_n;
    f.r_c = s.r_c;
    f.r_h = s.r_h;
    f.r_w = s.r_w;
    f.a_h = s.a_h;
    f.a_w = s.a_w;
    f.b_c = s.b_c;
    f.b_w = s.b_w;
    f.r_addr = r_addr;
    f.a_addr = a_addr;
    f.b_addr = b_addr;
    return f;
}

// The fill flag with its value, and the limit flag.
void set_fill(sg_cmd &f, int fill, uint32_t fill_value, int limit) {
    // The value is stored even when the flag is 0; emit decides whether it reaches the command.
    // Callers can thus pass their argument through without testing the flag.
    f.fill = fill;
    f.fill_value = fill_value;
    f.limit = limit;
}

using qk_bd::put;

// Writes every word of the command and hands it on: ids from the node after
// its id step, the lane mask all ones, the fill value only with the flag.
profile_time_record *emit(const sg_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_SG, (uint32_t)f.op);
    put(cmd, SG_R_PREC, (uint32_t)f.r_prec);
    put(cmd, SG_A_PREC, (uint32_t)f.a_prec);
    put(cmd, SG_B_PREC, (uint32_t)f.b_prec);
    put(cmd, SG_FILL_CONST, (uint32_t)f.fill);
    put(cmd, SG_A_SHORT_STR, (uint32_t)f.a_str);
    put(cmd, SG_LIMIT_EN, (uint32_t)f.limit);
    put(cmd, BD_LANE_MASK, ~0ull);
    put(cmd, SG_R_N, (uint32_t)f.r_n);
    put(cmd, SG_R_C, (uint32_t)f.r_c);
    put(cmd, SG_R_H, (uint32_t)f.r_h);
    put(cmd, SG_R_W, (uint32_t)f.r_w);
    put(cmd, SG_A_H, (uint32_t)f.a_h);
    put(cmd, SG_A_W, (uint32_t)f.a_w);
    put(cmd, SG_B_C, (uint32_t)f.b_c);
    put(cmd, SG_B_W, (uint32_t)f.b_w);
    put(cmd, SG_R_ADDR, f.r_addr);
    put(cmd, SG_A_ADDR, f.a_addr);
    put(cmd, SG_B_ADDR, f.b_addr);
    // With the flag clear the word is forced to 0, so a leftover fill argument does not show up in
    // the command: fill 0 with value 0x7F writes 0.
    put(cmd, SG_FILL_VALUE, f.fill ? f.fill_value : 0);
    put(cmd, SG_MASK_NUM_ADDR, f.mask_num_addr);
    put(cmd, SG_KW, f.kw);
    put(cmd, SG_KH, f.kh);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

// ---------------------------------------------------------------------------
// Shared checks.

void check_align(const char *fn, uint32_t addr, const char *text) {
    // The message comes in as a parameter because stringifying here would yield the name addr and
    // not the operand that failed.
    SG_CHECK(fn, addr % EU_BYTES == 0, text);
}

// #name turns the caller's variable name into the message, so renaming an encoder parameter also
// changes the failure text.
#define CHECK_ALIGN(fn, name) \
    check_align(fn, name, #name " % ((1<<(4)) * sizeof(float)) == 0")
// Compares the full upper address bits, including the local-memory base, which lane_of would
// remove. Two addresses must therefore agree in the base as well as in the lane number.
#define CHECK_SAME_LANE(fn, a, b) SG_CHECK(fn, (a) >> NPU_SHIFT == (b) >> NPU_SHIFT, #a " >> 18 == " #b " >> 18")
#define CHECK_DIM(fn, name) BD_CHECK_DIM(fn, name)
#define CHECK_FLAG(fn, name) SG_CHECK(fn, (name) == 0 || (name) == 1, #name " == 0 || " #name " == 1")
// Tests only that the value fits in three bits, 0 to 7; it does not single out the valid precision
// names. The message says R_prec whatever argument is given.
#define CHECK_R_PREC(fn, prec) SG_CHECK(fn, (prec) < (1 << 3) && (prec) >= 0, "R_prec < (1 << 3) && R_prec >= 0")

// The index count k goes into B's c field; its text names that field.
void check_index_count(const char *fn, int k) {
    SG_CHECK(fn, k < (1 << 16) && k > 0, "tensorB_c < (1 << 16) && tensorB_c > 0");
}

// Used by the encoders that handle gather and scatter together, once is_scatter has picked out a
// scatter code, for which the fill flag must be 0.
void check_no_fill(const char *fn, int if_fill_const) {
    SG_CHECK(fn, if_fill_const == 0, "if_fill_const == 0");
}

// Lane of an address for the size computations: the local-memory base bit
// removed.
uint32_t lane_of(uint32_t addr) { return (addr >> NPU_SHIFT) & ~kLaneBase; }

// PE_S_scatter_pp_d1coor is not listed; its encoder takes no fill argument, so it has nothing to
// refuse. A scatter code added to one of the shared encoders must be added here, or its fill flag
// would go through.
bool is_scatter(int op) {
    return op == PL_scatter_d1coor || op == PL_scatter_d2coor || op == PE_S_scatter_d1coor ||
           op == PE_S_scatter_hzd || op == PE_S_scatter_line;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bank-conflict check.

void assert_diff_bank(const uint32_t *addrs, const dim4 *shapes, const int *aligned,
                      const int *precs, int n) {
    // Orders the tensors by their offset within a lane, computes how many bytes each one takes per
    // lane, then compares the first and last 16 KiB bank of each with the first bank of those
    // after it. The four arrays are parallel: entry i of each describes the same tensor. An empty
    // list has nothing to compare.
    if (n <= 0) return;
    // A handful of tensors: fixed arrays instead of the three heap arrays.
    constexpr int kMax = 8;
    // Guards the fixed arrays below; a ninth tensor would write past their end. This check does
    // not depend on the assertion switch.
    QK_ASSERT_AT(n <= kMax, "assert_diff_bank", __LINE__, "n <= 8", "n = %d", n);
    uint32_t offset[kMax];
    int order[kMax];
    for (int i = 0; i < n; i++) {
        // Keeps the position inside a lane, which works as a mask because the size is a power of
        // two. Tensors in different lanes at the same offset therefore count as being in the same
        // bank.
        offset[i] = addrs[i] & (LOCAL_MEM_SIZE - 1);
        order[i] = i;
    }
    // Bubble sort, swapping only on a strictly smaller offset.
    for (int i = 0; i < n - 1; i++)
        for (int j = 0; j < n - 1 - i; j++)
            if (offset[order[j + 1]] < offset[order[j]]) {
                // Only the index array is permuted, so shapes, flags and precisions stay in the
                // caller's order and are reached through order. Equal offsets keep their input
                // order, which fixes the tensor named first in the message.
                const int t = order[j];
                order[j] = order[j + 1];
                order[j + 1] = t;
            }
    uint64_t size[kMax];
    for (int i = 0; i < n; i++) {
        const dim4 &s = shapes[i];
        // Widening before the multiplication matters: 65535 * 65535 still fits in 32 unsigned
        // bits, but the later factors would push it over.
        uint64_t elems = (uint64_t)(uint32_t)s.h * (uint32_t)s.w;
        if (aligned[i]) {
            const uint64_t eu = (uint64_t)get_eu_num(precs[i]);
            // Rounds each h x w plane up to whole rows of execution units: with 16 units, 20
            // elements become (20 + 15) / 16 * 16 = 32.
            elems = (elems + eu - 1) / eu * eu;
        }
        // Counts how often the channels wrap round the lanes, starting from the tensor's own lane.
        // With 64 lanes, 8 channels from lane 60 give (60 + 8 + 63) / 64 = 2, since the last 4
        // land in a second layer.
        const uint64_t lanes = ((uint64_t)lane_of(addrs[i]) + (uint32_t)s.c + NPU_NUM - 1) / NPU_NUM;
        size[i] = elems * (uint32_t)s.n * lanes * (uint64_t)get_bytesize(precs[i]);
    }
    for (int i = 0; i < n; i++) {
        const int ti = order[i];
        const int begin = (int)(offset[ti] >> 14);
        // Subtracting one element gives the start of the last element, so a tensor that ends
        // exactly on a bank boundary does not claim the next bank. At offset 0 with 16384 bytes of
        // 4-byte elements, 16380 >> 14 is 0; without the subtraction it would be 1.
        const int end = (int)((offset[ti] + size[ti] - (uint64_t)get_bytesize(precs[ti])) >> 14);
        for (int j = i + 1; j < n; j++) {
            const int tj = order[j];
            const int next = (int)(offset[tj] >> 14);
            // Because of the sort, next is not below begin. A tensor covering banks 0 and 1
            // conflicts with a later one starting in bank 1, but not with one starting in bank 2.
            // With the switch off, the loop ends without any effect.
            if (get_atomic_cmodel_assert_enable() && (next == begin || next == end))
                qk::fatal_assert_fs(QK_SRC_PATH, "assert_diff_bank", __LINE__,
                                    "begin != next && end != next",
                                    "bank confilict: addr: %u vs. %u, %d vs. %d, %d vs. %d\n\n",
                                    offset[ti], offset[tj], begin, next, end, next);
        }
    }
}

// ---------------------------------------------------------------------------
// Encoders.

profile_time_record *atomic_pl_sgd1_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                            uint32_t tensorR_addr, int tensorA_w, int tensorR_n,
                                            int tensorR_c, int tensorR_w, int if_fill_const,
                                            uint32_t fill_const_val, int limit_enable,
                                            int B_prec, int R_prec, int op,
                                            cmd_id_node *pid_node) {
    const char *fn = "atomic_pl_sgd1_gen_cmd";
    SG_CHECK(fn, op == PL_gather_d1coor || op == PL_scatter_d1coor,
             "op == PL_gather_d1coor || op == PL_scatter_d1coor");
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    // The index tensor must lie wholly addressed from lane 0, below 0x40000, while A and R may
    // start in another lane as long as they share it.
    SG_CHECK(fn, tensorB_addr >> NPU_SHIFT == 0, "tensorB_addr >> 18 == 0");
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_R_PREC(fn, R_prec);
    SG_CHECK(fn, B_prec == INT8 || B_prec == INT16, "B_prec == INT8 || B_prec == INT16");
    CHECK_FLAG(fn, if_fill_const);
    CHECK_DIM(fn, tensorR_n);
    CHECK_DIM(fn, tensorR_c);
    CHECK_DIM(fn, tensorR_w);
    CHECK_DIM(fn, tensorA_w);
    // One index is needed per element produced by a gather or consumed by a scatter. With
    // tensorR_w 10 and tensorA_w 100, a gather takes 10 indices and a scatter 100.
    const int k = op == PL_gather_d1coor ? tensorR_w : tensorA_w;
    check_index_count(fn, k);
    CHECK_FLAG(fn, limit_enable);
    if (is_scatter(op)) check_no_fill(fn, if_fill_const);
    // R_prec is passed for A as well, because the elements are moved and not converted. Both
    // heights are fixed at 1, and the k indices are laid out as k channels of width 1.
    sg_cmd f = make_cmd(op, R_prec, R_prec, B_prec,
                        {tensorR_n, tensorR_c, 1, tensorR_w, 1, tensorA_w, k, 1}, tensorR_addr,
                        tensorA_addr, tensorB_addr);
    set_fill(f, if_fill_const, fill_const_val, limit_enable);
    return emit(f, pid_node);
}

profile_time_record *atomic_pl_sgd2_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                            uint32_t tensorR_addr, int tensorA_h, int tensorA_w,
                                            int tensorR_n, int tensorR_c, int tensorR_h,
                                            int tensorR_w, int if_fill_const,
                                            uint32_t fill_const_val, int limit_enable, int R_prec,
                                            int op, cmd_id_node *pid_node) {
    const char *fn = "atomic_pl_sgd2_gen_cmd";
    // The side that runs along the index list must be flat: R for a gather, A for a scatter. Any
    // other code reaches the constant false check, so past this chain op is one of the two and the
    // tests on it below need no third case.
    if (op == PL_gather_d2coor)
        SG_CHECK(fn, tensorR_h == 1, "tensorR_h == 1");
    else if (op == PL_scatter_d2coor)
        SG_CHECK(fn, tensorA_h == 1, "tensorA_h == 1");
    else
        SG_CHECK(fn, false, "op == PL_gather_d2coor || op == PL_scatter_d2coor");
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    SG_CHECK(fn, tensorB_addr >> NPU_SHIFT == 0, "tensorB_addr >> 18 == 0");
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_R_PREC(fn, R_prec);
    CHECK_FLAG(fn, if_fill_const);
    CHECK_DIM(fn, tensorR_n);
    CHECK_DIM(fn, tensorR_c);
    CHECK_DIM(fn, tensorR_h);
    CHECK_DIM(fn, tensorR_w);
    CHECK_DIM(fn, tensorA_h);
    CHECK_DIM(fn, tensorA_w);
    // The count follows the flat side, whose height was fixed at 1 above, so its width alone gives
    // the number of indices.
    const int k = op == PL_gather_d2coor ? tensorR_w : tensorA_w;
    check_index_count(fn, k);
    CHECK_FLAG(fn, limit_enable);
    if (is_scatter(op)) check_no_fill(fn, if_fill_const);
    // Index precision is not an argument in this form; it is fixed at INT16. The height of the
    // other side is passed through, since that side is the one addressed in two dimensions.
    sg_cmd f = make_cmd(op, R_prec, R_prec, INT16,
                        {tensorR_n, tensorR_c, tensorR_h, tensorR_w, tensorA_h, tensorA_w, k, 1},
                        tensorR_addr, tensorA_addr, tensorB_addr);
    set_fill(f, if_fill_const, fill_const_val, limit_enable);
    return emit(f, pid_node);
}

profile_time_record *atomic_pl_gather_rec_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                                  uint32_t tensorR_addr, int tensorA_n,
                                                  int tensorA_c, int tensorA_h, int tensorA_w,
                                                  int tensorR_w, uint16_t kh, uint16_t kw,
                                                  int if_fill_const, uint32_t fill_const_val,
                                                  int limit_enable, int R_prec,
                                                  cmd_id_node *pid_node) {
    const char *fn = "atomic_pl_gather_rec_gen_cmd";
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    SG_CHECK(fn, tensorB_addr >> NPU_SHIFT == 0, "tensorB_addr >> 18 == 0");
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_R_PREC(fn, R_prec);
    CHECK_FLAG(fn, if_fill_const);
    CHECK_DIM(fn, tensorA_n);
    CHECK_DIM(fn, tensorA_c);
    CHECK_DIM(fn, tensorA_h);
    CHECK_DIM(fn, tensorA_w);
    CHECK_DIM(fn, tensorR_w);
    // The upper bound in the text already holds through the uint16_t type, so only zero has to be
    // caught.
    SG_CHECK(fn, kh > 0, "kh < (1 << 16) && kh > 0");
    SG_CHECK(fn, kw > 0, "kw < (1 << 16) && kw > 0");
    CHECK_FLAG(fn, limit_enable);
    // R takes its batch and channel counts from A, has height 1, and its width is also the index
    // count. This is why the encoder has no separate argument for either.
    sg_cmd f = make_cmd(PL_gather_rec, R_prec, R_prec, INT16,
                        {tensorA_n, tensorA_c, 1, tensorR_w, tensorA_h, tensorA_w, tensorR_w, 1},
                        tensorR_addr, tensorA_addr, tensorB_addr);
    set_fill(f, if_fill_const, fill_const_val, limit_enable);
    f.kw = kw;
    f.kh = kh;
    return emit(f, pid_node);
}

profile_time_record *atomic_pes_sg_d1hzd_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                                 uint32_t tensorR_addr, int tensorA_w,
                                                 int tensorR_n, int tensorR_c, int tensorR_w,
                                                 int A_cstride_is0, int if_fill_const,
                                                 uint32_t fill_const_val, int limit_enable,
                                                 int B_prec, int R_prec, int op,
                                                 cmd_id_node *pid_node) {
    const char *fn = "atomic_pes_sg_d1hzd_gen_cmd";
    SG_CHECK(fn, B_prec == INT8 || B_prec == INT16, "B_prec == INT8 || B_prec == INT16");
    CHECK_R_PREC(fn, R_prec);
    // This flag changes both the size assumed for A in the bank check and the stride code in the
    // command, so the two uses must stay consistent.
    CHECK_FLAG(fn, A_cstride_is0);
    SG_CHECK(fn, if_fill_const < (1 << 1) && if_fill_const >= 0,
             "if_fill_const < (1 << 1) && if_fill_const >= 0");
    CHECK_FLAG(fn, limit_enable);
    CHECK_DIM(fn, tensorR_n);
    CHECK_DIM(fn, tensorR_c);
    CHECK_DIM(fn, tensorR_w);
    CHECK_DIM(fn, tensorA_w);
    SG_CHECK(fn,
             op == PE_S_gather_d1coor || op == PE_S_gather_hzd || op == PE_S_scatter_d1coor ||
                 op == PE_S_scatter_hzd,
             "op == PE_S_gather_d1coor || op == PE_S_gather_hzd || op == PE_S_scatter_d1coor || "
             "op == PE_S_scatter_hzd");
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    // Unlike in the pl forms, the indices sit beside the data: B has to start in the same lane as
    // A and R.
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    if (is_scatter(op)) check_no_fill(fn, if_fill_const);
    const bool gather = op == PE_S_gather_d1coor || op == PE_S_gather_hzd;
    const int k = gather ? tensorR_w : tensorA_w;
    // The hzd codes skip the bank check; it runs for the two d1coor codes only.
    if (op == PE_S_gather_d1coor || op == PE_S_scatter_d1coor) {
        // With a zero channel stride, A is counted from its own lane to the last one. Starting at
        // lane 4 of 64 gives 60 channels, and assert_diff_bank then computes (4 + 60 + 63) / 64 =
        // 1 layer, so A is not charged for channels that wrap.
        const int a_c = A_cstride_is0 ? NPU_NUM - (int)lane_of(tensorA_addr) : tensorR_c;
        const uint32_t addrs[3] = {tensorA_addr, tensorB_addr, tensorR_addr};
        // The order A, B, R must match addrs, aligned and precs. A has batch 1, whereas the
        // indices and the result are counted for all tensorR_n batches.
        const dim4 shapes[3] = {{1, a_c, 1, tensorA_w},
                                {tensorR_n, tensorR_c, 1, k},
                                {tensorR_n, tensorR_c, 1, tensorR_w}};
        const int aligned[3] = {1, 1, 1};
        const int precs[3] = {R_prec, B_prec, R_prec};
        assert_diff_bank(addrs, shapes, aligned, precs, 3);
    }
    // B is given as tensorR_c channels of k indices, so each channel has its own list, in contrast
    // to the k x 1 layout of the pl forms.
    sg_cmd f = make_cmd(op, R_prec, R_prec, B_prec,
                        {tensorR_n, tensorR_c, 1, tensorR_w, 1, tensorA_w, tensorR_c, k},
                        tensorR_addr, tensorA_addr, tensorB_addr);
    set_fill(f, if_fill_const, fill_const_val, limit_enable);
    // Here 0 stands for the ordinary layout of A; the pem gather uses 3 in the same place.
    f.a_str = A_cstride_is0 ? 4 : 0;
    return emit(f, pid_node);
}

profile_time_record *atomic_pem_gather_d1_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                                  uint32_t tensorR_addr, int tensorA_c,
                                                  int tensorA_w, int tensorB_w,
                                                  int if_fill_const, uint32_t fill_const_val,
                                                  int limit_enable, int A_cstride_is0,
                                                  int B_prec, int R_prec,
                                                  cmd_id_node *pid_node) {
    const char *fn = "atomic_pem_gather_d1_gen_cmd";
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_R_PREC(fn, R_prec);
    SG_CHECK(fn, B_prec == INT8 || B_prec == INT16, "B_prec == INT8 || B_prec == INT16");
    CHECK_DIM(fn, tensorA_c);
    CHECK_DIM(fn, tensorA_w);
    CHECK_DIM(fn, tensorB_w);
    CHECK_FLAG(fn, if_fill_const);
    CHECK_FLAG(fn, limit_enable);
    CHECK_FLAG(fn, A_cstride_is0);
    // Regions inside the lane of A: each operand's offset and its size in
    // whole rounded rows over the lane groups its channels occupy.
    const int64_t lane_base = (int64_t)(tensorA_addr >> NPU_SHIFT) * LOCAL_MEM_SIZE;
    // Bytes one operand takes inside a lane: its width rounded up to whole rows, times the layers
    // its channels need from its start lane. With 16 units of 4 bytes, a width of 20 gives 32
    // elements, or 128 bytes per layer. All operands use tensorA_c, since this form has a single
    // channel count.
    auto region_size = [&](uint32_t addr, int width, int prec) {
        const int64_t eu = get_eu_num(prec);
        const int64_t lanes = ((int64_t)tensorA_c + lane_of(addr) + NPU_NUM - 1) / NPU_NUM;
        return lanes * (((int64_t)width + eu - 1) / eu * eu) * get_bytesize(prec);
    };
    // The three addresses were checked to share a lane, so one lane_base serves them all and the
    // offsets start at 0.
    const int64_t A_offset = (int64_t)tensorA_addr - lane_base;
    const int64_t B_offset = (int64_t)tensorB_addr - lane_base;
    const int64_t R_offset = (int64_t)tensorR_addr - lane_base;
    const int64_t A_size = region_size(tensorA_addr, tensorA_w, R_prec);
    const int64_t B_size = region_size(tensorB_addr, tensorB_w, B_prec);
    // The result has one element per index, so it is sized with the width of B but the precision
    // of A.
    const int64_t R_size = region_size(tensorR_addr, tensorB_w, R_prec);
    // Each operand has a fixed window in the lane. For a 256 KiB lane, A starts at or above 131072
    // and ends below 163840, B lies below 65536, and R starts at or above 65536 and ends below
    // 131072. The upper bounds are strict, so a region that exactly fills its window is refused.
    // These windows do not overlap and take the place of a call to assert_diff_bank.
    SG_CHECK(fn, (A_offset >= LOCAL_MEM_SIZE / 2) && (A_offset + A_size) < (LOCAL_MEM_SIZE * 5 / 8),
             "(A_offset >= (1<<18) / 2) && (A_offset + A_size) < ((1<<18) * 5 / 8)");
    SG_CHECK(fn, B_offset >= 0 && (B_offset + B_size) < LOCAL_MEM_SIZE / 4,
             "B_offset >= 0 && (B_offset + B_size) < (1<<18) / 4");
    SG_CHECK(fn, R_offset >= LOCAL_MEM_SIZE / 4 && (R_offset + R_size) < LOCAL_MEM_SIZE / 2,
             "R_offset >= (1<<18) / 4 && (R_offset + R_size) < (1<<18) / 2");
    sg_cmd f = make_cmd(PE_M_gather_d1coor, R_prec, R_prec, B_prec,
                        {1, tensorA_c, 1, tensorB_w, 1, tensorA_w, tensorA_c, tensorB_w},
                        tensorR_addr, tensorA_addr, tensorB_addr);
    set_fill(f, if_fill_const, fill_const_val, limit_enable);
    // The ordinary stride code is 3 here, not the 0 of the pes encoders, so this line cannot be
    // merged with theirs.
    f.a_str = A_cstride_is0 ? 4 : 3;
    return emit(f, pid_node);
}

profile_time_record *atomic_pes_mask_sel_gen_cmd(uint32_t tensorA_addr, uint32_t tensorB_addr,
                                                 uint32_t tensorR_addr, uint32_t mask_num_addr,
                                                 int tensorA_w, int tensorB_n, int tensorB_c,
                                                 int A_cstride_is0, int B_prec, int R_prec,
                                                 int op, cmd_id_node *pid_node) {
    const char *fn = "atomic_pes_mask_sel_gen_cmd";
    CHECK_R_PREC(fn, R_prec);
    // The mask may also be INT32, which the index tensors of the gather and scatter encoders may
    // not.
    SG_CHECK(fn, B_prec == INT8 || B_prec == INT16 || B_prec == INT32,
             "B_prec == INT8 || B_prec == INT16 || B_prec == INT32");
    SG_CHECK(fn, op == PE_S_mask_select || op == PE_S_mask_selhzd,
             "op == PE_S_mask_select || op == PE_S_mask_selhzd");
    CHECK_FLAG(fn, A_cstride_is0);
    CHECK_DIM(fn, tensorB_n);
    CHECK_DIM(fn, tensorB_c);
    CHECK_DIM(fn, tensorA_w);
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    // The count address obeys the same alignment and lane rules as the data, although the counts
    // themselves are laid out without row rounding.
    CHECK_ALIGN(fn, mask_num_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, mask_num_addr);
    if (op == PE_S_mask_select) {
        // Same rule as in the pes gather and scatter: a zero-stride A is counted up to the last
        // lane, otherwise it has as many channels as the mask.
        const int a_c = A_cstride_is0 ? NPU_NUM - (int)lane_of(tensorA_addr) : tensorB_c;
        const uint32_t addrs[4] = {tensorA_addr, tensorB_addr, tensorR_addr, mask_num_addr};
        // The result is sized at the full width of A, the most that can be selected, because the
        // real number is not known when the command is built. The last entry holds one value per
        // batch and channel.
        const dim4 shapes[4] = {{1, a_c, 1, tensorA_w},
                                {tensorB_n, tensorB_c, 1, tensorA_w},
                                {tensorB_n, tensorB_c, 1, tensorA_w},
                                {tensorB_n, tensorB_c, 1, 1}};
        // The last 0 leaves the counts packed: 3 batches in one layer take 3 * 2 = 6 bytes, where
        // rounding would charge a full row for each.
        const int aligned[4] = {1, 1, 1, 0};
        const int precs[4] = {R_prec, B_prec, R_prec, INT16};
        assert_diff_bank(addrs, shapes, aligned, precs, 4);
    }
    // The mask is as wide as A, so tensorA_w serves for A, B and R. set_fill is not called, which
    // leaves the fill and limit flags at 0.
    sg_cmd f = make_cmd(op, R_prec, R_prec, B_prec,
                        {tensorB_n, tensorB_c, 1, tensorA_w, 1, tensorA_w, tensorB_c, tensorA_w},
                        tensorR_addr, tensorA_addr, tensorB_addr);
    f.a_str = A_cstride_is0 ? 4 : 0;
    f.mask_num_addr = mask_num_addr;
    return emit(f, pid_node);
}

profile_time_record *atomic_pes_nonzero_gen_cmd(uint32_t tensorA_addr, uint32_t tensorR_addr,
                                                uint32_t mask_num_addr, int tensorA_n,
                                                int tensorA_c, int tensorA_w, int A_prec,
                                                int R_prec, int op, cmd_id_node *pid_node) {
    const char *fn = "atomic_pes_nonzero_gen_cmd";
    SG_CHECK(fn, A_prec == INT8 || A_prec == INT16 || A_prec == INT32,
             "A_prec == INT8 || A_prec == INT16 || A_prec == INT32");
    // The result precision is chosen apart from A_prec, so unlike in the gathers the two may
    // differ, and both are passed on below.
    SG_CHECK(fn, R_prec == INT16 || R_prec == INT32, "R_prec == INT16 || R_prec == INT32");
    SG_CHECK(fn, op == PE_S_nonzero_hzd || op == PE_S_nonzero,
             "op == PE_S_nonzero_hzd || op == PE_S_nonzero");
    CHECK_DIM(fn, tensorA_n);
    CHECK_DIM(fn, tensorA_c);
    CHECK_DIM(fn, tensorA_w);
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorR_addr);
    CHECK_ALIGN(fn, mask_num_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorR_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, mask_num_addr);
    // As with mask select, the hzd code is exempt from the bank check.
    if (op == PE_S_nonzero) {
        const uint32_t addrs[3] = {tensorA_addr, tensorR_addr, mask_num_addr};
        // The result is sized as if every element of A were non-zero, and the counts are one INT16
        // per batch and channel, unrounded.
        const dim4 shapes[3] = {{tensorA_n, tensorA_c, 1, tensorA_w},
                                {tensorA_n, tensorA_c, 1, tensorA_w},
                                {tensorA_n, tensorA_c, 1, 1}};
        const int aligned[3] = {1, 1, 0};
        const int precs[3] = {A_prec, R_prec, INT16};
        assert_diff_bank(addrs, shapes, aligned, precs, 3);
    }
    // There is no B operand, so its shape and address are zero; INT8 merely fills the precision
    // field. Note that R_prec comes before A_prec in make_cmd.
    sg_cmd f =
        make_cmd(op, R_prec, A_prec, INT8, {tensorA_n, tensorA_c, 1, tensorA_w, 1, tensorA_w, 0, 0},
                 tensorR_addr, tensorA_addr, 0);
    f.mask_num_addr = mask_num_addr;
    return emit(f, pid_node);
}

profile_time_record *atomic_pes_scatter_ppd1_gen_cmd(uint32_t tensorA_addr,
                                                     uint32_t tensorB_addr, int tensorA_n,
                                                     int tensorA_c, int tensorA_w, int tensorB_w,
                                                     int limit_enable, int B_prec,
                                                     cmd_id_node *pid_node) {
    const char *fn = "atomic_pes_scatter_ppd1_gen_cmd";
    // Only two addresses are checked, because this form has no separate result tensor.
    CHECK_ALIGN(fn, tensorA_addr);
    CHECK_ALIGN(fn, tensorB_addr);
    CHECK_SAME_LANE(fn, tensorA_addr, tensorB_addr);
    SG_CHECK(fn, B_prec == INT8 || B_prec == INT16, "B_prec == INT8 || B_prec == INT16");
    CHECK_DIM(fn, tensorA_n);
    CHECK_DIM(fn, tensorA_c);
    CHECK_DIM(fn, tensorA_w);
    CHECK_DIM(fn, tensorB_w);
    CHECK_FLAG(fn, limit_enable);
    // A's address is written as both source and result, so the operation works in place on A. The
    // data precision is fixed at INT16, and tensorB_w gives the number of indices for each of the
    // tensorA_c channels.
    sg_cmd f = make_cmd(PE_S_scatter_pp_d1coor, INT16, INT16, B_prec,
                        {tensorA_n, tensorA_c, 1, tensorA_w, 1, tensorA_w, tensorA_c, tensorB_w},
                        tensorA_addr, tensorA_addr, tensorB_addr);
    // Set directly, as there is no fill argument to pass through set_fill; the fill flag keeps its
    // zero default.
    f.limit = limit_enable;
    return emit(f, pid_node);
}
