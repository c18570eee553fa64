// Encoders of the tensor engine's lane moves (bd_func 5, eu_type 2 to 5).
// Every check is unconditional and runs in the order each encoder fixes; the
// first failure ends the process.
#include "atomic_bc_gen_cmd.h"

#include "base_def.h"
#include "bd_cmd_words.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "trans_bc_fields.h"

// Builds the tensor engine commands that copy or broadcast data across lanes or distribute it over
// them. An encoder validates its raw arguments, fills a bc_cmd with plain field values and passes
// it to emit, which opens the command on the calling thread's BD record, writes the fields and
// hands the buffer off. Checking is finished before emit opens anything, so no command is started
// and no id is used for refused arguments. The value returned to the caller is the profile record
// from the hand-off.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_bc_gen_cmd";

#define BC_CHECK(fn, cond, text) QK_ASSERT_AT(cond, fn, __LINE__, text, "none.")

namespace {

// Field values of one command; the source N and H fields stay 0.
struct bc_cmd {
    // The default mask has all 64 bits set. The lane copy relies on that, since it takes no mask
    // argument.
    int eu_type = 0, prec = 0;
    uint64_t lane_mask = ~0ull;
    int N = 0, C = 0, H = 0, W = 0, src_C = 0, src_W = 0;
    uint32_t dst_addr = 0, src_addr = 0;
};

using qk_bd::put;

// The begin step must come first, as it supplies the buffer that the writes fill. The hand-off
// releases that buffer, so cmd must not be used after it.
profile_time_record *emit(const bc_cmd &f, cmd_id_node *node) {
    gen_cmd_t *rec = qk::bd_gen_cmd();
    uint32_t *cmd = qk_bd::begin(rec, node, BD_TRANS_BC, (uint32_t)f.eu_type);
    put(cmd, TBC_PREC, (uint32_t)f.prec);
    put(cmd, BD_LANE_MASK, f.lane_mask);
    put(cmd, TBC_N, (uint32_t)f.N);
    put(cmd, TBC_C, (uint32_t)f.C);
    put(cmd, TBC_H, (uint32_t)f.H);
    put(cmd, TBC_W, (uint32_t)f.W);
    put(cmd, TBC_SRC_N, 0);
    put(cmd, TBC_SRC_C, (uint32_t)f.src_C);
    put(cmd, TBC_SRC_H, 0);
    put(cmd, TBC_SRC_W, (uint32_t)f.src_W);
    put(cmd, TBC_DST_ADDR, f.dst_addr);
    put(cmd, TBC_SRC_ADDR, f.src_addr);
    return qk::hand_off_cmd(rec, cmd, ENGINE_BD, node);
}

void check_prec(const char *fn, int prec) {
    BC_CHECK(fn, prec < (1 << 3) && prec >= 0, "prec < (1 << 3) && prec >= 0");
}

// The modulus is 16 * 4 = 64 bytes: 0x80 passes and 0x84 is refused.
void check_src_align(const char *fn, uint32_t src_addr) {
    BC_CHECK(fn, src_addr % ((1 << (4)) * sizeof(float)) == 0,
             "src_addr % ((1<<(4)) * sizeof(float)) == 0");
}

void check_dst_align(const char *fn, uint32_t dst_addr) {
    BC_CHECK(fn, dst_addr % ((1 << (4)) * sizeof(float)) == 0,
             "dst_addr % ((1<<(4)) * sizeof(float)) == 0");
}

// A lane spans 2^18 bytes, so the shift turns an address into its lane: 0x80000 gives lane 2. The
// 64-bit result keeps the later sum with an int channel count from overflowing.
int64_t start_npu_of(uint32_t dst_addr) { return (int64_t)(dst_addr >> 18); }

}  // namespace

profile_time_record *atomic_lane_copy_gen_cmd(uint32_t src_addr, uint32_t dst_addr, int N, int C,
                                              int H, int W, int prec, cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_prec(fn, prec);
    BC_CHECK(fn, N < (1 << 16) && N > 0, "N < (1 << 16) && N > 0");
    BC_CHECK(fn, C < (1 << 16) && C > 0, "C < (1 << 16) && C > 0");
    BC_CHECK(fn, H < (1 << 16) && H > 0, "H < (1 << 16) && H > 0");
    BC_CHECK(fn, W < (1 << 16) && W > 0, "W < (1 << 16) && W > 0");
    BC_CHECK(fn, dst_addr != src_addr, "dst_addr != src_addr");
    check_src_align(fn, src_addr);
    check_dst_align(fn, dst_addr);
    bc_cmd f;
    f.eu_type = BC_LANE_COPY;
    f.prec = prec;
    f.N = N, f.C = C, f.H = H, f.W = W;
    // The copy keeps the shape, so the source C and W repeat the destination's.
    f.src_C = C, f.src_W = W;
    f.dst_addr = dst_addr, f.src_addr = src_addr;
    return emit(f, pid_node);
}

profile_time_record *atomic_lane_broad_gen_cmd(uint32_t src_addr, uint32_t dst_addr, int N, int H,
                                               int W, int dst_C, uint64_t lane_mask, int prec,
                                               cmd_id_node *pid_node) {
    const char *fn = __func__;
    check_prec(fn, prec);
    BC_CHECK(fn, N < (1 << 16) && N > 0, "N < (1 << 16) && N > 0");
    BC_CHECK(fn, dst_C < (1 << 16) && dst_C > 0, "dst_C < (1 << 16) && dst_C > 0");
    BC_CHECK(fn, H < (1 << 16) && H > 0, "H < (1 << 16) && H > 0");
    BC_CHECK(fn, W < (1 << 16) && W > 0, "W < (1 << 16) && W > 0");
    check_src_align(fn, src_addr);
    check_dst_align(fn, dst_addr);
    // The destination channels must fit between the start lane and lane 63: from lane 60, a dst_C
    // of 4 gives 64 and passes, 5 gives 65 and fails.
    BC_CHECK(fn, start_npu_of(dst_addr) + dst_C <= (1 << (6)), "start_npu + dst_C <= (1<<(6))");
    bc_cmd f;
    f.eu_type = BC_LANE_BROAD;
    f.prec = prec;
    f.lane_mask = lane_mask;
    f.N = N, f.C = dst_C, f.H = H, f.W = W;
    // A single source channel is replicated into dst_C destination channels.
    f.src_C = 1, f.src_W = W;
    f.dst_addr = dst_addr, f.src_addr = src_addr;
    return emit(f, pid_node);
}

profile_time_record *atomic_static_broad_gen_cmd(uint32_t src_addr, uint32_t dst_addr, int C,
                                                 int W, uint64_t lane_mask, int prec,
                                                 cmd_id_node *pid_node) {
    const char *fn = __func__;
    // This runs before C itself is range checked. A negative C can pass here but is then caught by
    // the C check below.
    BC_CHECK(fn, start_npu_of(dst_addr) + C <= (1 << (6)), "start_npu + C <= (1<<(6))");
    check_prec(fn, prec);
    BC_CHECK(fn, C < (1 << 16) && C > 0, "C < (1 << 16) && C > 0");
    BC_CHECK(fn, W < (1 << 16) && W > 0, "W < (1 << 16) && W > 0");
    check_src_align(fn, src_addr);
    check_dst_align(fn, dst_addr);
    bc_cmd f;
    f.eu_type = BC_STATIC_BROAD;
    f.prec = prec;
    f.lane_mask = lane_mask;
    f.N = 1, f.C = C, f.H = 1, f.W = W;
    f.src_C = C, f.src_W = W;
    f.dst_addr = dst_addr, f.src_addr = src_addr;
    return emit(f, pid_node);
}

profile_time_record *atomic_static_distribute_gen_cmd(uint32_t src_addr, uint32_t dst_addr,
                                                      int C, uint64_t lane_mask, int prec,
                                                      cmd_id_node *pid_node) {
    const char *fn = __func__;
    // The destination must start in lane 0, which means an address below 0x40000.
    BC_CHECK(fn, start_npu_of(dst_addr) == 0, "start_npu == 0");
    BC_CHECK(fn, C < (1 << 16) && C > 0, "C < (1 << 16) && C > 0");
    check_prec(fn, prec);
    check_src_align(fn, src_addr);
    // The destination needs only element alignment here, not 64 bytes. One-byte types need no
    // test, and the guard also keeps a size of 0 from being used as a divisor.
    if (get_bytesize(prec) > 1)
        BC_CHECK(fn, dst_addr % (uint32_t)get_bytesize(prec) == 0,
                 "dst_addr % get_bytesize(prec) == 0");
    bc_cmd f;
    f.eu_type = BC_STATIC_DIST;
    f.prec = prec;
    f.lane_mask = lane_mask;
    f.N = 1, f.C = C, f.H = 1, f.W = 1;
    f.src_C = C, f.src_W = 1;
    f.dst_addr = dst_addr, f.src_addr = src_addr;
    return emit(f, pid_node);
}
