// The element-wise arithmetic instruction straight on local memory: float
// operations, conversions and the integer operations whose every element
// comes from the elements at its own place (or, for the integer add,
// subtract and multiply, from a B of one element per channel and batch),
// whose tensors are contiguous runs per channel, are computed block by block
// from the lanes into the lanes, without the gather into host arrays and the
// scatter back. The road is taken only where it writes exactly the bytes that
// gather, compute and scatter write; any other command (other broadcasts,
// strided rows, a result that partly overlaps an input, a view that may leave
// its lane, the data dump) keeps that road, with its checks and messages.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>

#include "atomic_tensor_arithmetic.h"
#include "atomic_utils.h"
#include "ar_fields.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_tls.h"
#include "tensor_view_build.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/tensor_arithmetic_direct";

namespace qk::model {

namespace {

using qk::direct_view;
using qk::lane_extent;

using param_t = tensor_arithmetic_param;

// Slots of the staged input blocks and of the run list.
enum { SLOT_STAGE_A, SLOT_STAGE_B, SLOT_RUNS };

// How an input is read beside the result: from the lanes, or (the result
// being the very same view) from a copy of its block taken before the block
// is written.
enum class input_road { lanes, staged, refused };

// Where a view lies: the address of its first element and its lane extent.
struct place {
    uint32_t addr;
    lane_extent extent;
};

place place_of(const direct_view &v) { return {v.info.address, v.extent}; }

// The road of the view in beside the view r, the two placed at pi and pr.
input_road road_at(const direct_view &in, const place &pi, const direct_view &r,
                   const place &pr) {
    if (pi.addr == pr.addr && direct_same_steps(in, r)) return input_road::staged;
    if (extents_apart(pi.extent, pr.extent) || direct_interleaved_at(in, pi.addr, r, pr.addr))
        return input_road::lanes;
    return input_road::refused;
}

input_road road_of(const direct_view &in, const direct_view &r) {
    return road_at(in, place_of(in), r, place_of(r));
}

bool float_prec(int prec) { return prec == FP32 || prec == FP16 || prec == BFP16; }

bool integer_prec(int prec) { return prec == INT8 || prec == INT16 || prec == INT32; }

// Integer operations of the fixed-point routine whose element of R comes from
// the elements of A and B at its own place alone (a constant C is a shift for
// every channel alike) and that write every byte of R's elements: the routine
// reads a piece of the inputs before it writes that piece, so an input may be
// R's very view, or (the elements in the same width as R's) interleaved with
// it, or apart from it in any width.
bool integer_elementwise(const param_t *p) {
    if (float_prec(p->A_prec) || p->op == AR_DATA_CONVERT) return false;
    if (p->opd_num > 1 && !integer_prec(p->B_prec)) return false;
    return tensor_arithmetic_fixed_elementwise(p);
}

// Integer add, subtract and multiply of two operands whose B is one element
// per channel and batch (its rows broadcast along w, and along h or of one
// row): the routine takes that element for the whole run of the channel, so
// B is read as the n x c x 1 x 1 view that the gather reads.
bool integer_b_per_run(const param_t *p) {
    if (p->op != AR_ADD && p->op != AR_SUB && p->op != AR_MUL) return false;
    if (p->opd_num != 2 || p->B_is_const || !p->B_w_bcast || !(p->B_h_bcast || p->H == 1))
        return false;
    if (float_prec(p->A_prec) || !integer_prec(p->B_prec)) return false;
    param_t q = *p;
    q.B_n_bcast = q.B_h_bcast = q.B_w_bcast = 0;
    return tensor_arithmetic_fixed_elementwise(&q);
}

// Two input tensors: two operands, or a select's two with its true value a
// constant third (the selects read that value from the command itself).
bool two_input_tensors(const param_t *p) {
    if (p->opd_num == 2) return true;
    const bool select = p->op == AR_SG || p->op == AR_SE || p->op == AR_SL;
    return p->opd_num == 3 && select && p->C_is_const;
}

// Float operations of two tensors whose B is one element per channel and
// batch (its rows broadcast along w, and along h or of one row): the float
// routines take that element for the whole run of the channel, so B is read
// as the n x c x 1 x 1 view that the gather reads.
bool float_b_per_run(const param_t *p) {
    if (!two_input_tensors(p) || p->B_is_const || !p->B_w_bcast ||
        !(p->B_h_bcast || p->H == 1))
        return false;
    switch (p->op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_MAX: case AR_MIN: case AR_DIFF_ABS:
    case AR_MAC: case AR_SG: case AR_SE: case AR_SL: return true;
    case AR_DIV: return p->A_prec == FP32;
    default: return false;
    }
}

// Float add, subtract, multiply, maximum, minimum and the selects of a B
// tensor without broadcast whose A is one element per channel and batch (its rows broadcast
// along w, and along h or of one row): the float routines take that element
// for the whole run of the channel, as the gather repeats it, so A is read as
// the n x c x 1 x 1 view.
bool float_a_per_run(const param_t *p) {
    if (!two_input_tensors(p) || p->A_is_const || p->B_is_const) return false;
    if (p->A_short_str != STRIDE_MODE_EXPLICIT || p->A_stride[3] != 0 ||
        !(p->A_stride[2] == 0 || p->H == 1))
        return false;
    if (p->B_n_bcast || p->B_h_bcast || p->B_w_bcast) return false;
    switch (p->op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_MAX: case AR_MIN: case AR_SG: case AR_SE:
    case AR_SL: return true;
    default: return false;
    }
}

// Of those (elementwise: integer_elementwise(p)), the operations whose loops
// walk runs with element steps.
bool integer_steps(const param_t *p, bool elementwise) {
    switch (p->op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_ADD_SATU: case AR_SUB_SATU:
    case AR_MUL_SATU: case AR_MAX: case AR_MIN: case AR_AND: case AR_OR: case AR_XOR:
    case AR_NOT: case AR_COPY: return elementwise;
    default: return false;
    }
}

// Float operations whose routine walks runs with element steps, reading the
// inputs of an element (R's own for the multiply-accumulate) before it writes
// the element; the integer ones are integer_steps and integer_b_per_run.
bool float_steps(const param_t *p) {
    switch (p->op) {
    case AR_MUL: case AR_ADD: case AR_SUB: case AR_DIFF_ABS: case AR_MAC: case AR_COPY:
    case AR_ABS: return true;
    case AR_DIV: return p->A_prec == FP32;  // the only division the routine computes
    default: return false;
    }
}

// The FP32 add, subtract, multiply, multiply-accumulate, maximum and minimum
// walk their runs reading every input of an element (of a vector of
// elements) before they write it, and fix a vector with a NaN result element
// by element in the same way: an input that is R's very view is read in
// place.
bool f32_reads_before_write(const param_t *p) {
    if (p->A_prec != FP32) return false;
    return p->op == AR_ADD || p->op == AR_SUB || p->op == AR_MUL || p->op == AR_MAC ||
           p->op == AR_MAX || p->op == AR_MIN;
}

// The float selects into an R of A's width: both their loops (the element
// loop and the FP32 groups of eight) read the inputs of an element (of a
// group) before they write it, and every element of R comes from the
// elements at its own place, so a tensor input that is R's very view is
// read in place. An input of one element per run is read again for every
// element of its run by the element loop: it must share no element with R
// (its road the lanes, per_run_apart).
bool select_reads_before_write(const param_t *p, bool per_run_apart) {
    const bool select = p->op == AR_SG || p->op == AR_SE || p->op == AR_SL;
    return select && per_run_apart && view_bytesize(p->R_prec) == view_bytesize(p->A_prec);
}

// AND, OR and XOR of two integer tensors of R's precision, without broadcast
// or third operand: every element of R comes from the elements at its own
// place alone, so an input that is R's very view is read in place.
bool integer_bit_op(const param_t *p) {
    return (p->op == AR_AND || p->op == AR_OR || p->op == AR_XOR) && !float_prec(p->A_prec) &&
           p->opd_num == 2 && !p->A_is_const && !p->B_is_const && !p->B_n_bcast &&
           !p->B_h_bcast && !p->B_w_bcast && p->A_prec == p->R_prec && p->B_prec == p->R_prec;
}

// Element offsets from lane 0 of a view's blocks, for lanes that are one
// array; an absent view gives 0.
class element_walk {
public:
    element_walk(const local_mem *mem, const direct_view *v) {
        if (v == nullptr) return;
        const int64_t w = v->width;
        // The element widths as constants, so that no division is done.
        auto in_elements = [w](int64_t bytes) {
            return w == 4 ? bytes / 4 : w == 2 ? bytes / 2 : w == 1 ? bytes : bytes / w;
        };
        start_ = v->start_lane;
        lane_ = in_elements(mem->size_per_mem);
        base_ = in_elements((int64_t)(v->info.address & ((1u << NPU_SHIFT) - 1)));
        cs_ = v->info.c_stride;
        ns_ = v->info.n_stride;
    }
    uint64_t at(uint32_t ni, uint32_t ci) const {
        const uint32_t lane_total = start_ + ci;
        return (uint64_t)((int64_t)(lane_total & (NPU_NUM - 1)) * lane_ + base_ +
                          (int64_t)(lane_total / NPU_NUM) * cs_ + (int64_t)ni * ns_);
    }
    // From at(ni, ci) to at(ni, ci + 1): one lane further, plus wrap_fix()
    // where channel ci + 1 is the first in lane 0 of the next channel group
    // (ci + 1 = wrap_channel()).
    uint64_t lane_step() const { return (uint64_t)lane_; }
    uint64_t wrap_fix() const { return (uint64_t)(cs_ - NPU_NUM * lane_); }
    uint32_t wrap_channel() const { return NPU_NUM - start_; }
    // Offset from channel c to channel c + 64 of the same batch.
    uint64_t group_step() const { return (uint64_t)cs_; }
    uint64_t batch_step() const { return (uint64_t)ns_; }

private:
    uint32_t start_ = 0;
    int64_t lane_ = 0, base_ = 0, cs_ = 0, ns_ = 0;
};

// Fills runs with the blocks of every channel whose lane (R's) the mask
// enables, lane by lane, so that the walk moves forward through each lane
// (no run shares an element with another run's result, so their order leaves
// every byte as it is); returns how many.
template <bool kOneRun>
uint64_t lane_runs_t(tensor_run *runs, const element_walk &wa, const element_walk &wb,
                     const element_walk &wr, uint64_t mask, uint32_t N, uint32_t C) {
    uint64_t count = 0;
    const uint32_t lanes = C < NPU_NUM ? C : NPU_NUM;
    // Channel c0 of batch 0, stepped from lane to lane; each view wraps to
    // lane 0 at most once, so the lanes fall into at most four stretches of
    // plain steps.
    uint64_t la = wa.at(0, 0), lb = wb.at(0, 0), lr = wr.at(0, 0);
    const uint64_t sa = wa.lane_step(), sb = wb.lane_step(), sr = wr.lane_step();
    const uint32_t wrap_a = wa.wrap_channel(), wrap_b = wb.wrap_channel(),
                   wrap_r = wr.wrap_channel();
    for (uint32_t c0 = 0; c0 < lanes;) {
        uint32_t end = lanes;
        for (const uint32_t w : {wrap_a, wrap_b, wrap_r})
            if (w > c0 && w < end) end = w;
        const uint32_t len = end - c0;
        const uint64_t stretch = (len == NPU_NUM ? ~0ull : (1ull << len) - 1) << c0;
        if (kOneRun && (mask & stretch) == stretch) {
            // Every lane of the stretch enabled: one run each, in steps.
            for (uint32_t j = 0; j < len; j++, la += sa, lb += sb, lr += sr)
                runs[count + j] = {la, lb, lr};
            count += len;
            c0 = end;
        }
        for (; c0 < end; c0++) {
            if constexpr (kOneRun) {
                // Written in any case, kept when the lane is enabled.
                runs[count] = {la, lb, lr};
                count += (mask >> c0) & 1;
            } else if (((mask >> c0) & 1) && C <= NPU_NUM) {
                // One channel per lane: its N blocks, a batch step apart.
                uint64_t oa = la, ob = lb, orr = lr;
                const uint64_t na = wa.batch_step(), nb = wb.batch_step(),
                               nr = wr.batch_step();
                for (uint32_t ni = 0; ni < N; ni++, oa += na, ob += nb, orr += nr)
                    runs[count + ni] = {oa, ob, orr};
                count += N;
            } else if ((mask >> c0) & 1) {
                for (uint32_t ni = 0; ni < N; ni++) {
                    // Channel c0 + 64 k of a lane lies k channel groups further.
                    uint64_t oa = la + ni * wa.batch_step(), ob = lb + ni * wb.batch_step(),
                             orr = lr + ni * wr.batch_step();
                    for (uint32_t ci = c0; ci < C; ci += NPU_NUM) {
                        runs[count++] = {oa, ob, orr};
                        oa += wa.group_step(), ob += wb.group_step(), orr += wr.group_step();
                    }
                }
            }
            la += sa, lb += sb, lr += sr;
        }
        if (c0 == wrap_a) la += wa.wrap_fix();
        if (c0 == wrap_b) lb += wb.wrap_fix();
        if (c0 == wrap_r) lr += wr.wrap_fix();
    }
    return count;
}

// Runs of channels 0 ... c - 1 of batch 0, one lane step apart; returns c.
// A plain loop: c is a few channels, where the compiler's vector form costs
// more in setting up than it saves.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
uint64_t lane_steps(tensor_run *runs, const element_walk &wa, const element_walk &wb,
                    const element_walk &wr, uint32_t c) {
    uint64_t la = wa.at(0, 0), lb = wb.at(0, 0), lr = wr.at(0, 0);
    const uint64_t sa = wa.lane_step(), sb = wb.lane_step(), sr = wr.lane_step();
    for (uint32_t j = 0; j < c; j++, la += sa, lb += sb, lr += sr) runs[j] = {la, lb, lr};
    return c;
}

// The runs of any command, lane by lane (mask: the lane mask from R's start
// lane on).
[[gnu::noinline]] uint64_t lane_runs_any(tensor_run *runs, const element_walk &wa,
                                         const element_walk &wb, const element_walk &wr,
                                         uint64_t mask, uint32_t N, uint32_t C) {
    if (N == 1 && C <= NPU_NUM) return lane_runs_t<true>(runs, wa, wb, wr, mask, N, C);
    return lane_runs_t<false>(runs, wa, wb, wr, mask, N, C);
}

// The run list of the command; the usual few-channel command (one batch of
// up to 16 channels, every lane enabled, no view wrapping to lane 0) takes
// runs one lane step apart, the very runs lane_runs_t gives it (whose vector
// form pays off for more channels).
inline uint64_t lane_runs(tensor_run *runs, const element_walk &wa, const element_walk &wb,
                          const element_walk &wr, uint32_t r_start, uint64_t lane_mask,
                          uint32_t N, uint32_t C) {
    const uint64_t mask = std::rotr(lane_mask, (int)r_start);
    constexpr uint32_t kFewChannels = 16;
    const uint64_t all = C >= NPU_NUM ? ~0ull : (1ull << C) - 1;
    if (N == 1 && C <= kFewChannels && (mask & all) == all && C <= wa.wrap_channel() &&
        C <= wb.wrap_channel() && C <= wr.wrap_channel())
        return lane_steps(runs, wa, wb, wr, C);
    return lane_runs_any(runs, wa, wb, wr, mask, N, C);
}

// The lanes' first blocks of a batch of C channels, more than one channel
// group (mask: the lane mask from R's start lane on), in first: channel j
// (0 to 63) and channels j + 64, j + 128, ... below C lie in one lane, a
// channel group apart. The channels below C mod 64 (all 64 of them when C is
// a multiple) take one block more than the others, and come first.
lane_groups lane_groups_of(tensor_run *first, const element_walk &wa, const element_walk &wb,
                           const element_walk &wr, uint64_t mask, uint32_t C) {
    const uint32_t more = C % NPU_NUM == 0 ? NPU_NUM : C % NPU_NUM;
    lane_groups g = {first, 0, 0, (C + NPU_NUM - 1) / NPU_NUM,
                     wa.group_step(), wb.group_step(), wr.group_step()};
    for (uint32_t j = 0; j < NPU_NUM; j++) {
        if (!((mask >> j) & 1)) continue;
        first[g.count++] = {wa.at(0, j), wb.at(0, j), wr.at(0, j)};
        if (j < more) g.full = g.count;
    }
    return g;
}

// The lanes that channels 0 ... c - 1 of a view at a local address take.
uint64_t lanes_of(uint32_t addr, uint32_t c) {
    if (c >= NPU_NUM) return ~0ull;
    return std::rotl((1ull << c) - 1, (int)((addr >> NPU_SHIFT) & (NPU_NUM - 1)));
}

// True when lane 0 and the lanes of the mask lie in one array, lane after
// lane, so that every block in them is an offset from lane 0 (a few-channel
// command compares only its own few lanes).
bool lanes_in_one_array(const local_mem *mem, uint64_t lanes) {
    if (mem->raw_ptr == nullptr || mem->count < NPU_NUM) return false;
    const uintptr_t size = (uintptr_t)mem->size_per_mem, base = (uintptr_t)mem->raw_ptr;
    uintptr_t differ = 0;
    lanes |= 1;
    if ((lanes & (lanes + 1)) == 0) {
        // Lanes 0 ... k - 1 (all 64 of them, or the few of a command from
        // lane 0) compared without an early exit, so that the compares run
        // side by side.
        const int k = NPU_NUM - std::countl_zero(lanes);
        uintptr_t want = base;
        for (int lane = 0; lane < k; lane++, want += size)
            differ |= (uintptr_t)mem->mem_arr[lane] ^ want;
        return differ == 0;
    }
    for (; lanes != 0; lanes &= lanes - 1) {
        const int lane = std::countr_zero(lanes);
        differ |= (uintptr_t)mem->mem_arr[lane] ^ (base + (uintptr_t)lane * size);
    }
    return differ == 0;
}

// A command of this thread that took the one-array road with one channel
// group or less, as its road left it. Streams issue runs of commands that
// differ only in where their tensors start inside their lanes and in their
// constants (one per output column or row, often a few kinds in turn): every
// test of the road but the lane checks of the views and the relations
// between them depends on nothing else, and the runs move with the tensors.
// Such a command takes the plan moved to its own offsets, once its views
// pass the lane checks and keep their relations there; any other command
// builds its road afresh.
struct repeat_plan {
    // The memory the plan was made on.
    const local_mem *mem;
    const uint8_t *raw;
    uint8_t *const *mem_arr;
    int32_t size_per_mem;
    // The command as it came (repeats).
    param_t key;
    // The blocks' shape and the element steps along their runs.
    int32_t H, W;
    uint32_t run_step_a, run_step_b, run_step_r;
    direct_view a, b, r;
    uint64_t lanes;  // lanes the views take
    bool a_tensor, b_tensor;
    bool fixed_point;   // the fixed-point routine computes
    bool a_per_run;     // A is one element per run
    bool b_apart;       // B, one element per run of a select read in place, lies apart from R
    bool lanes_only;    // inputs are read from the lanes whatever their relation to R
    uint64_t count;
    tensor_run runs[NPU_NUM];
};
// The plans of the last few kinds of command; a new kind replaces the
// oldest.
struct repeat_plans {
    static constexpr unsigned kCount = 16;
    // Operation and shape of each plan's command, side by side, so that a
    // lookup passes over the plans of other kinds without reading them; 0:
    // no plan.
    uint64_t kind[kCount];
    repeat_plan plan[kCount];
    unsigned next;    // the plan a new kind replaces
    uint32_t misses;  // commands that could have left a plan since the last repeat
};

// The operation and shape of a command, packed (never 0).
uint64_t kind_of(const param_t *p) {
    return 1ull << 63 | (uint64_t)(p->op & 0xff) << 48 | (uint64_t)(p->C & 0xffff) << 32 |
           (uint64_t)(p->H & 0xffff) << 16 | (uint64_t)(p->W & 0xffff);
}

std::atomic<bool> g_repeat_plans{true};

// This thread's plans, allocated when its first command leaves one; freed
// with the thread.
QK_HOT_TLS thread_local repeat_plans *t_plans = nullptr;
thread_local qk::thread_owned<repeat_plans> t_plans_owner;

bool a_is_tensor(const param_t *p) { return !p->A_is_const; }
bool b_is_tensor(const param_t *p) {
    return p->op != AR_DATA_CONVERT && p->opd_num > 1 && !p->B_is_const;
}

// True when the bytes [from, to) of two records are equal.
template <size_t kFrom, size_t kTo>
bool same_bytes(const param_t *a, const param_t *b) {
    static_assert((kTo - kFrom) % 4 == 0, "whole 32-bit fields");
    const char *x = (const char *)a + kFrom, *y = (const char *)b + kFrom;
    uint64_t differ = 0;
    size_t at = 0;
    for (; at + 8 <= kTo - kFrom; at += 8) {
        uint64_t u, v;
        memcpy(&u, x + at, 8);
        memcpy(&v, y + at, 8);
        differ |= u ^ v;
    }
    if (at < kTo - kFrom) {
        uint32_t u, v;
        memcpy(&u, x + at, 4);
        memcpy(&v, y + at, 4);
        differ |= u ^ v;
    }
    return differ == 0;
}

// True when the command p is the plan's command key but for the in-lane
// offsets of its tensors' addresses, C (never a tensor on the road) and its
// constants. The record is compared field by field in two stretches (no
// padding); runs and their steps are outputs of the road, unset on entry.
bool repeats(const param_t *p, const param_t &key) {
    constexpr size_t kFirst = offsetof(param_t, N),
                     kFirstEnd = offsetof(param_t, round_mode) + sizeof(int32_t),
                     kSecond = offsetof(param_t, lane_mask), kSecondEnd = offsetof(param_t, runs);
    static_assert(kFirstEnd - kFirst == 25 * sizeof(int32_t) &&
                      kSecondEnd - kSecond == sizeof(uint64_t) + 12 * sizeof(int32_t),
                  "the compared stretches hold exactly the fields from N to round_mode and "
                  "from lane_mask to R_stride");
    if (!same_bytes<kFirst, kFirstEnd>(p, &key) || !same_bytes<kSecond, kSecondEnd>(p, &key))
        return false;
    constexpr uint32_t kLanePart = ~((1u << NPU_SHIFT) - 1);
    return ((p->R_addr ^ key.R_addr) & kLanePart) == 0 &&
           (!a_is_tensor(p) || ((p->A_addr ^ key.A_addr) & kLanePart) == 0) &&
           (!b_is_tensor(p) || ((p->B_addr ^ key.B_addr) & kLanePart) == 0);
}

// The place of the view moved to addr, whose lane part is the view's own;
// false when the view then leaves its lane or is off its element width, as
// the view builder decides for that address. delta: the move in elements.
bool moved_place(const direct_view &v, uint32_t addr, place *at, int64_t *delta) {
    constexpr uint32_t kOffset = (1u << NPU_SHIFT) - 1;
    const uint32_t base = addr & kOffset;
    const uint32_t width = (uint32_t)v.width;
    const uint32_t misaligned = (width & (width - 1)) == 0 ? base & (width - 1) : base % width;
    const int64_t shift = (int64_t)base - (int64_t)(v.info.address & kOffset);
    const lane_extent extent = {v.extent.lo + shift, v.extent.end + shift};
    if (misaligned != 0 || extent.lo < 0 || extent.end > (int64_t)1 << NPU_SHIFT) return false;
    *at = {addr, extent};
    *delta = shift / (int64_t)width;
    return true;
}

// The plan of the command p, when it repeats the command of one; null
// otherwise.
repeat_plan *plan_of(local_mem *mem, const param_t *p) {
    repeat_plans *all = t_plans;
    if (all == nullptr || !g_repeat_plans.load(std::memory_order_relaxed)) return nullptr;
    const uint64_t kind = kind_of(p);
    for (unsigned i = 0; i < repeat_plans::kCount; i++) {
        if (all->kind[i] != kind) continue;
        repeat_plan &pl = all->plan[i];
        if (pl.mem == mem && pl.raw == mem->raw_ptr && pl.mem_arr == mem->mem_arr &&
            pl.size_per_mem == mem->size_per_mem && repeats(p, pl.key))
            return &pl;
    }
    return nullptr;
}

// Computes the command on the plan of the command it repeats, moved to its
// own offsets; false (nothing done) when the moved road is not the one the
// command would build.
bool repeat_road(const repeat_plan &pl, local_mem *mem, param_t *p) {
    if (bdc_data_dump_enabled() || !lanes_in_one_array(mem, pl.lanes)) return false;
    place a{}, b{}, r{};
    int64_t da = 0, db = 0, dr = 0;
    if (!moved_place(pl.r, p->R_addr, &r, &dr) ||
        (pl.a_tensor && !moved_place(pl.a, p->A_addr, &a, &da)) ||
        (pl.b_tensor && !moved_place(pl.b, p->B_addr, &b, &db)))
        return false;
    const input_road a_road = pl.a_tensor ? road_at(pl.a, a, pl.r, r) : input_road::lanes,
                     b_road = pl.b_tensor ? road_at(pl.b, b, pl.r, r) : input_road::lanes;
    if (a_road == input_road::refused || b_road == input_road::refused) return false;
    if (!pl.lanes_only && (a_road == input_road::staged || b_road == input_road::staged))
        return false;
    if (pl.a_per_run && a_road != input_road::lanes) return false;
    if (pl.b_apart && b_road != input_road::lanes) return false;
    tensor_run runs[NPU_NUM];
    for (uint64_t i = 0; i < pl.count; i++)
        runs[i] = {pl.runs[i].a + (uint64_t)da, pl.runs[i].b + (uint64_t)db,
                   pl.runs[i].r + (uint64_t)dr};
    // The record becomes the blocks' own, as on the road built afresh.
    p->N = p->C = 1;
    p->H = pl.H, p->W = pl.W;
    p->runs = runs;
    p->run_count = pl.count;
    p->run_step_a = pl.run_step_a, p->run_step_b = pl.run_step_b, p->run_step_r = pl.run_step_r;
    p->a_per_run = pl.a_per_run;
    uint8_t *lane0 = mem->mem_arr[0];
    const void *A = pl.a_tensor ? lane0 : nullptr, *B = pl.b_tensor ? lane0 : nullptr;
    if (pl.fixed_point)
        tensor_calculate_core_fixed_point(A, B, nullptr, lane0, p);
    else
        tensor_calculate_core(A, B, lane0, p);
    return true;
}

std::atomic<bool> g_lane_rows{true};

// The view of a one-element-block view v of n batches as one row per lane:
// n elements stepping by v's batch stride (at least one element).
bool row_of_batches(const direct_view &v, uint32_t n, uint32_t C, uint32_t addr, int prec,
                    direct_view *row) {
    const tensor_info &i = v.info;
    if (i.n_stride < 1 || v.start_lane + C > NPU_NUM) return false;
    // One batch of one row: the batch and row strides are never stepped.
    const int32_t stride[4] = {0, i.c_stride, 0, i.n_stride};
    return view_build::direct_view_in(1, C, 1, n, addr, STRIDE_MODE_EXPLICIT, stride, prec, true,
                                      row);
}

// Turns the views of a command of one-element blocks (N batches, C channels
// of one channel group) into one row per lane, *W becoming N and *N one;
// leaves everything as it was when a view has no such row or a relation
// between the rows is refused.
void batch_rows(uint32_t n, uint32_t C, const param_t *p, bool a_tensor, bool b_tensor,
                direct_view *r, direct_view *a, direct_view *b, input_road *a_road,
                input_road *b_road, uint32_t *W, uint32_t *N) {
    direct_view fr, fa, fb;
    if (!row_of_batches(*r, n, C, p->R_addr, p->R_prec, &fr) ||
        (a_tensor && !row_of_batches(*a, n, C, p->A_addr, p->A_prec, &fa)) ||
        (b_tensor && !row_of_batches(*b, n, C, p->B_addr, p->B_prec, &fb)))
        return;
    const input_road ra = a_tensor ? road_of(fa, fr) : input_road::lanes,
                     rb = b_tensor ? road_of(fb, fr) : input_road::lanes;
    if (ra == input_road::refused || rb == input_road::refused) return;
    *r = fr;
    if (a_tensor) *a = fa, *a_road = ra;
    if (b_tensor) *b = fb, *b_road = rb;
    *W = n;
    *N = 1;
}

// f(kBytes) with the block size as a constant for the usual sizes (0: any
// other).
template <typename F>
void with_block_bytes(size_t bytes, F f) {
    switch (bytes) {
    case 4: f(std::integral_constant<size_t, 4>{}); return;
    case 8: f(std::integral_constant<size_t, 8>{}); return;
    case 16: f(std::integral_constant<size_t, 16>{}); return;
    case 32: f(std::integral_constant<size_t, 32>{}); return;
    default: f(std::integral_constant<size_t, 0>{}); return;
    }
}

// n bytes from from to to: the block sizes of the usual shapes as fixed
// copies, the others by memcpy.
inline void copy_block_bytes(uint8_t *to, const uint8_t *from, size_t n) {
    with_block_bytes(n, [&](auto K) {
        constexpr size_t kBytes = decltype(K)::value;
        memcpy(to, from, kBytes != 0 ? kBytes : n);
    });
}

// Conversion blocks of this many elements or more are converted straight in
// the lanes, a span of blocks at a time; shorter ones through a host array.
constexpr uint64_t kConvertSpan = 256;

// The blocks of a command one after another: from a run list, or from the
// lanes' first blocks and their channel groups (lane after lane, each lane's
// blocks in the order they lie). A copy goes over the same blocks again.
struct run_cursor {
    const tensor_run *runs;
    uint64_t i = 0;
    tensor_run next() { return runs[i++]; }
};
struct group_cursor {
    const lane_groups *g;
    uint64_t lane = 0, k = 0;
    tensor_run next() {
        const tensor_run &f = g->runs[lane];
        const tensor_run t = {f.a + k * g->step_a, f.b + k * g->step_b, f.r + k * g->step_r};
        if (++k >= g->blocks_of(lane)) lane++, k = 0;
        return t;
    }
};

// The blocks of a conversion (h x w elements each, from p), count of them
// from the cursor, offsets counted from lane 0 of the lanes as one array; A
// (a_width bytes per element, 0 for a constant) shares no byte with R, or is
// R's very view (in_place). Each element converts from its own bytes alone,
// and no block reads what another writes. Blocks of kDirect elements or more
// are converted one span at a time, a span being blocks that follow one
// another in A and in R alike: apart from their sources straight from the
// lanes into the lanes, in place from a copy of the span's sources (one
// block, or as many whole blocks as a batch holds), taken before any of its
// results is written. Shorter blocks are gathered into one host array, up to
// kBatch elements at a time, converted by one call and the results scattered
// back: every source of a batch is read before any of its results is
// written, so the bytes are those of the block-by-block walk, at one
// conversion call per batch instead of one per block.
template <typename Cursor>
void convert_blocks(uint8_t *lane0, int a_width, int r_width, bool in_place, Cursor blocks,
                    uint64_t count, const param_t *p, command_arrays &stage) {
    constexpr uint64_t kBatch = 4096, kDirect = kConvertSpan, kSpanMax = 1u << 30;
    const uint64_t len = (uint64_t)p->H * (uint64_t)p->W;
    if (len == 0 || count == 0) return;
    const size_t a_bytes = (size_t)len * (size_t)a_width, r_bytes = (size_t)len * (size_t)r_width;
    if (len >= kDirect) {
        const bool staged = in_place && a_width != 0;
        const uint64_t limit = staged ? std::max(len, kBatch) : kSpanMax;
        void *copy = staged ? stage.get(SLOT_STAGE_A, limit, a_width) : nullptr;
        param_t q = *p;
        q.N = q.C = q.H = 1;
        tensor_run span = blocks.next();
        uint64_t n = len;
        auto flush = [&] {
            const void *A = a_width != 0 ? lane0 + span.a * a_width : nullptr;
            if (copy != nullptr) A = memcpy(copy, A, (size_t)n * (size_t)a_width);
            q.W = (int32_t)n;
            data_convert(A, lane0 + span.r * r_width, &q);
        };
        for (uint64_t i = 1; i < count; i++) {
            const tensor_run b = blocks.next();
            const bool follows = b.r == span.r + n && (a_width == 0 || b.a == span.a + n);
            if (follows && n + len <= limit) {
                n += len;
                continue;
            }
            flush();
            span = b;
            n = len;
        }
        flush();
        return;
    }
    const uint64_t per = std::min<uint64_t>(kBatch / len, count);
    uint8_t *src = a_width != 0 ? (uint8_t *)stage.get(SLOT_STAGE_A, per * len, a_width) : nullptr;
    uint8_t *dst = (uint8_t *)stage.get(SLOT_STAGE_B, per * len, r_width);
    param_t q = *p;
    q.N = q.C = q.H = 1;
    for (uint64_t i = 0; i < count; i += per) {
        const uint64_t m = std::min(per, count - i);
        Cursor results = blocks;
        if (src != nullptr)
            for (uint64_t k = 0; k < m; k++)
                copy_block_bytes(src + k * a_bytes, lane0 + blocks.next().a * a_width, a_bytes);
        else
            for (uint64_t k = 0; k < m; k++) blocks.next();
        q.W = (int32_t)(m * len);
        data_convert(src, dst, &q);
        for (uint64_t k = 0; k < m; k++)
            copy_block_bytes(lane0 + results.next().r * r_width, dst + k * r_bytes, r_bytes);
    }
}

// m blocks of kBytes (bytes when 0) bytes each, step bytes apart at from,
// packed one after another at to; and back.
template <size_t kBytes>
void pack_blocks(uint8_t *__restrict to, const uint8_t *__restrict from, size_t step,
                 size_t bytes, uint64_t m) {
    const size_t n = kBytes != 0 ? kBytes : bytes;
    for (uint64_t k = 0; k < m; k++, from += step) memcpy(to + k * n, from, n);
}
template <size_t kBytes>
void unpack_blocks(uint8_t *__restrict to, size_t step, const uint8_t *__restrict from,
                   size_t bytes, uint64_t m) {
    const size_t n = kBytes != 0 ? kBytes : bytes;
    for (uint64_t k = 0; k < m; k++, to += step) memcpy(to, from + k * n, n);
}

// convert_blocks of the lanes' blocks of groups, blocks shorter than a
// span (h x w elements each, from p), lane after lane: a few hundred
// elements of blocks (of one lane or of several) copied into a host array at
// a time (A's, a_width 0 for a constant), converted by one call, and the
// results copied back into their blocks while their lines are still in the
// nearest cache. Every source of a batch is read before any of its results
// is written, and each element converts from its own bytes alone, so the
// bytes are those of the block-by-block walk, A apart from R or R's very
// view alike.
void convert_lane_blocks(uint8_t *lane0, int a_width, int r_width, const lane_groups &g,
                         const param_t *p, command_arrays &stage) {
    constexpr uint64_t kBatch = 512;
    const uint64_t len = (uint64_t)p->H * (uint64_t)p->W;
    if (len == 0) return;
    const size_t a_bytes = (size_t)len * (size_t)a_width, r_bytes = (size_t)len * (size_t)r_width;
    const uint64_t per = std::max<uint64_t>(1, kBatch / len);
    uint8_t *src = a_width != 0 ? (uint8_t *)stage.get(SLOT_STAGE_A, per * len, a_width) : nullptr;
    uint8_t *dst = (uint8_t *)stage.get(SLOT_STAGE_B, per * len, r_width);
    const size_t step_a = (size_t)g.step_a * (size_t)a_width,
                 step_r = (size_t)g.step_r * (size_t)r_width;
    param_t q = *p;
    q.N = q.C = q.H = 1;
    // The blocks of a batch: m blocks of lane i from its block k on, for
    // each lane the batch reaches (the last one's blocks may go on in the
    // next batch).
    struct piece {
        uint64_t i, k, m;
    };
    piece pieces[NPU_NUM + 1];
    with_block_bytes(a_bytes, [&](auto KA) {
        with_block_bytes(r_bytes, [&](auto KR) {
            constexpr size_t kA = decltype(KA)::value, kR = decltype(KR)::value;
            uint64_t i = 0, k = 0;
            while (i < g.count) {
                uint64_t filled = 0, count = 0;
                while (filled < per && i < g.count) {
                    const uint64_t m = std::min(per - filled, g.blocks_of(i) - k);
                    if (src != nullptr)
                        pack_blocks<kA>(src + filled * a_bytes,
                                        lane0 + g.runs[i].a * (uint64_t)a_width + k * step_a,
                                        step_a, a_bytes, m);
                    pieces[count++] = {i, k, m};
                    filled += m;
                    k += m;
                    if (k == g.blocks_of(i)) i++, k = 0;
                }
                q.W = (int32_t)(filled * len);
                data_convert(src, dst, &q);
                const uint8_t *from = dst;
                for (uint64_t j = 0; j < count; j++) {
                    const piece &c = pieces[j];
                    unpack_blocks<kR>(lane0 + g.runs[c.i].r * (uint64_t)r_width + c.k * step_r,
                                      step_r, from, r_bytes, c.m);
                    from += c.m * r_bytes;
                }
            }
        });
    });
}

// convert_blocks of the lanes' blocks of groups whose blocks follow one
// another in every lane, in A (a_width 0: a constant) as in R: each lane's
// blocks are then one run of elements, converted kBatch elements at a time
// straight into R, from a copy when in place. Each element converts from its
// own bytes alone, so the bytes are those of the block-by-block walk.
void convert_lane_runs(uint8_t *lane0, int a_width, int r_width, bool in_place,
                       const lane_groups &g, const param_t *p, command_arrays &stage) {
    constexpr uint64_t kBatch = 4096;
    const uint64_t len = (uint64_t)p->H * (uint64_t)p->W;
    void *copy = in_place && a_width != 0 ? stage.get(SLOT_STAGE_A, kBatch, a_width) : nullptr;
    param_t q = *p;
    q.N = q.C = q.H = 1;
    for (uint64_t i = 0; i < g.count; i++) {
        const uint64_t total = g.blocks_of(i) * len;
        for (uint64_t at = 0; at < total; at += kBatch) {
            const uint64_t m = std::min(kBatch, total - at);
            const void *A = nullptr;
            if (a_width != 0) {
                A = lane0 + (g.runs[i].a + at) * (uint64_t)a_width;
                if (copy != nullptr) A = memcpy(copy, A, (size_t)m * (size_t)a_width);
            }
            q.W = (int32_t)m;
            data_convert(A, lane0 + (g.runs[i].r + at) * (uint64_t)r_width, &q);
        }
    }
}

// The road for a float A (kFloat) or an integer one: a float A takes none of
// the integer roads, so their predicates are not evaluated.
template <bool kFloat>
bool direct_t(local_mem *mem, param_t *p) {
    repeat_plan *same = plan_of(mem, p);
    if (same != nullptr && repeat_road(*same, mem, p)) {
        t_plans->misses = 0;
        return true;
    }
    const bool convert = p->op == AR_DATA_CONVERT, bits = !kFloat && integer_bit_op(p),
               b_per_run = kFloat ? float_b_per_run(p) : integer_b_per_run(p),
               elementwise = !kFloat && integer_elementwise(p),
               integer = !kFloat && (elementwise || b_per_run),
               a_per_run = kFloat && !b_per_run && float_a_per_run(p);
    if (!convert && !bits && !integer &&
        !(kFloat && tensor_arithmetic_float_computes(p->op)))
        return false;
    if (p->op == AR_COPY_MB || bdc_data_dump_enabled()) return false;
    const bool a_tensor = a_is_tensor(p), b_tensor = b_is_tensor(p);
    if (b_tensor && !b_per_run && (p->B_n_bcast || p->B_h_bcast || p->B_w_bcast)) return false;
    const uint32_t C = (uint32_t)p->C;
    uint32_t N = (uint32_t)p->N, H = (uint32_t)p->H, W = (uint32_t)p->W;

    // Views whose rows step along w are taken by the routines that walk runs
    // with steps, and only with the lanes as one array.
    uint64_t lanes = lanes_of(p->R_addr, C);
    if (a_tensor) lanes |= lanes_of(p->A_addr, C);
    if (b_tensor) lanes |= lanes_of(p->B_addr, C);
    const bool one_array = lanes_in_one_array(mem, lanes);
    const bool may_step =
        one_array && (kFloat ? float_steps(p) : integer_steps(p, elementwise) || b_per_run);
    // Float blocks of one column are the same elements, in the same order, as
    // rows that step by the column's h stride; they are taken as such.
    auto plain_mode = [](int mode) {
        return mode == STRIDE_MODE_COMPACT || mode == STRIDE_MODE_EXPLICIT;
    };
    const bool column = may_step && kFloat && W == 1 && H > 1 &&
                        plain_mode(p->R_short_str) && (!a_tensor || plain_mode(p->A_short_str)) &&
                        (!b_tensor || plain_mode(p->B_short_str));
    int32_t col_stride[3][4];
    auto stride_of = [&](int slot, int mode, const int32_t *stride) -> const int32_t * {
        if (!column || mode != STRIDE_MODE_EXPLICIT) return stride;
        int32_t *s = col_stride[slot];
        s[0] = stride[0], s[1] = stride[1], s[2] = stride[2], s[3] = stride[2];
        return s;
    };
    if (column) W = H, H = 1;
    auto view_of = [&](int slot, uint32_t addr, int mode, const int32_t *stride, int prec,
                       direct_view *v) {
        stride = stride_of(slot, mode, stride);
        return view_build::direct_view_in(N, C, H, W, addr, mode, stride, prec, may_step, v);
    };
    direct_view r, a, b;
    if (!view_of(2, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &r) ||
        !direct_blocks_apart(r))
        return false;
    input_road a_road = input_road::lanes, b_road = input_road::lanes;
    if (a_tensor) {
        // One element per run: the n x c view, as B's below.
        const int32_t row_stride[4] = {p->A_stride[0], p->A_stride[1], 1, 1};
        if (a_per_run ? !view_build::direct_view_in(N, C, 1, 1, p->A_addr, p->A_short_str,
                                                    row_stride, p->A_prec, false, &a)
                      : !view_of(0, p->A_addr, p->A_short_str, p->A_stride, p->A_prec, &a))
            return false;
        a_road = road_of(a, r);
        // Its one element is read from the lanes, apart from R.
        if (a_per_run && a_road != input_road::lanes) return false;
    }
    if (b_tensor) {
        // One element per run: the n x c view, its h and w strides of no
        // account for a single element.
        const int32_t row_stride[4] = {p->B_stride[0], p->B_stride[1], 1, 1};
        if (b_per_run ? !view_build::direct_view_in(N, C, 1, 1, p->B_addr, p->B_short_str,
                                                    row_stride, p->B_prec, false, &b)
                      : !view_of(1, p->B_addr, p->B_short_str, p->B_stride, p->B_prec, &b))
            return false;
        b_road = road_of(b, r);
    }
    // Batches that follow one another in every lane (one channel group, each
    // batch's block right after the block of the batch before, in every
    // view): each element of R comes from the elements at its own place, so
    // the N blocks of a lane are one block of N x h x w elements, walked as
    // one run.
    auto batches_follow = [&](const direct_view &v) {
        const tensor_info &i = v.info;
        return v.start_lane + C <= NPU_NUM && i.w_stride == 1 &&
               (H == 1 || (int64_t)i.h_stride == (int64_t)W) &&
               (int64_t)i.n_stride == (int64_t)H * W;
    };
    if (N > 1 && !b_per_run && !a_per_run && (uint64_t)N * H * W <= (uint64_t)INT32_MAX &&
        batches_follow(r) && (!a_tensor || batches_follow(a)) &&
        (!b_tensor || batches_follow(b))) {
        const uint32_t n = N, h = H, w = W;
        N = 1, H = 1, W = n * h * w;
        direct_view fr, fa = a, fb = b;
        if (view_of(2, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &fr) &&
            (!a_tensor || view_of(0, p->A_addr, p->A_short_str, p->A_stride, p->A_prec, &fa)) &&
            (!b_tensor || view_of(1, p->B_addr, p->B_short_str, p->B_stride, p->B_prec, &fb))) {
            r = fr, a = fa, b = fb;
            if (a_tensor) a_road = road_of(a, r);
            if (b_tensor) b_road = road_of(b, r);
        } else {
            N = n, H = h, W = w;
        }
    }
    // Blocks of one element in one channel group (one column per lane, as
    // many elements as batches): the N blocks of a lane lie a batch stride
    // apart in every view, so they are one row stepping by that stride,
    // walked as one run per lane instead of one run per block. Any view or
    // relation the row form does not take keeps the blocks.
    if (N > 1 && H == 1 && W == 1 && may_step && !b_per_run && !a_per_run &&
        g_lane_rows.load(std::memory_order_relaxed))
        batch_rows(N, C, p, a_tensor, b_tensor, &r, &a, &b, &a_road, &b_road, &W, &N);
    if (a_road == input_road::refused || b_road == input_road::refused) return false;
    const bool per_run_apart = (!a_per_run || a_road == input_road::lanes) &&
                               (!b_per_run || b_road == input_road::lanes);
    const bool stepped = r.info.w_stride > 1 || (a_tensor && a.info.w_stride > 1) ||
                         (b_tensor && b.info.w_stride > 1);
    // These routines read an element's inputs before they write it.
    const bool select_in_place = kFloat && select_reads_before_write(p, per_run_apart);
    const bool lanes_only =
        bits || integer || stepped || (kFloat && f32_reads_before_write(p)) || select_in_place;
    if (lanes_only) a_road = b_road = input_road::lanes;
    const bool staged = a_road == input_road::staged || b_road == input_road::staged;
    // The float routines take B and R in A's width (the selects write R's).
    if (!convert && !integer) {
        const int aw = view_bytesize(p->A_prec);
        if (b_tensor && b.width != aw) return false;
        if (p->op != AR_SG && p->op != AR_SE && p->op != AR_SL && r.width != aw) return false;
    }

    // Every block is one h x w run of the routine.
    auto compute = [bits, integer](const void *A, const void *B, void *R, const param_t *q) {
        if (!kFloat && (bits || integer))
            tensor_calculate_core_fixed_point(A, B, nullptr, R, q);
        else
            tensor_calculate_core(A, B, R, q);
    };
    // A command of one channel group or less on the one-array road leaves its
    // plan for the commands that repeat it.
    bool plan = !convert && !staged && one_array && (uint64_t)N * C <= NPU_NUM &&
                g_repeat_plans.load(std::memory_order_relaxed);
    // While commands keep coming that repeat none of the plans, only every
    // eighth leaves one: a stream that does not repeat pays little for the
    // plans, and a run that starts to repeat finds its plan within eight
    // commands.
    if (plan && same == nullptr && t_plans != nullptr) {
        const uint32_t misses = ++t_plans->misses;
        plan = misses <= 8 || misses % 8 == 0;
    }
    repeat_plan *pl = nullptr;
    uint64_t *pl_kind = nullptr;
    if (plan) {
        repeat_plans *all =
            t_plans != nullptr ? t_plans : t_plans_owner.adopt(new repeat_plans{}, &t_plans);
        // A command whose plan did not move replaces that plan.
        const unsigned at = same != nullptr ? (unsigned)(same - all->plan) : all->next;
        if (same == nullptr) all->next = (all->next + 1) % repeat_plans::kCount;
        pl = &all->plan[at];
        pl_kind = &all->kind[at];
        *pl_kind = 0;
        pl->key = *p;
    }
    // From here on the command is taken: the record becomes the blocks' own.
    param_t &bp = *p;
    bp.N = bp.C = 1;
    bp.H = (int)H, bp.W = (int)W;
    bp.a_per_run = a_per_run;
    const uint64_t run = (uint64_t)H * W;
    command_arrays stage(QK_SRC_PATH, "tensor_arithmetic_direct");
    // The list of the command's runs: a few (one channel group) on the
    // caller's stack, more in the staging arrays.
    auto run_list = [&](tensor_run (&few)[NPU_NUM]) {
        return (uint64_t)N * C <= NPU_NUM
                   ? few
                   : (tensor_run *)stage.get(SLOT_RUNS, (uint64_t)N * C, sizeof(tensor_run));
    };
    // A conversion onto its source's very view converts each element from
    // its own bytes, as one apart from its source does: both take the
    // batched blocks.
    const bool convert_in_place = convert && a_tensor && a_road == input_road::staged &&
                                  b_road != input_road::staged;
    if (convert && (!staged || convert_in_place) && one_array) {
        const element_walk wa(mem, a_tensor ? &a : nullptr), wb(mem, nullptr), wr(mem, &r);
        uint8_t *lane0 = mem->mem_arr[0];
        const int aw = a_tensor ? a.width : 0;
        if (N == 1 && C > NPU_NUM && !stepped) {
            // More than one channel group: each lane's blocks from its first
            // one, without a list of every block.
            tensor_run first[NPU_NUM];
            const lane_groups g = lane_groups_of(first, wa, wb, wr,
                                                 std::rotr(p->lane_mask, (int)r.start_lane), C);
            const uint64_t len = (uint64_t)H * W;
            if (g.step_r == len && (aw == 0 || g.step_a == len)) {
                convert_lane_runs(lane0, aw, r.width, convert_in_place, g, &bp, stage);
                return true;
            }
            if (len < kConvertSpan) {
                convert_lane_blocks(lane0, aw, r.width, g, &bp, stage);
                return true;
            }
            convert_blocks(lane0, aw, r.width, convert_in_place, group_cursor{&g}, g.total(), &bp,
                           stage);
            return true;
        }
        tensor_run few[NPU_NUM];
        tensor_run *runs = run_list(few);
        const uint64_t count = lane_runs(runs, wa, wb, wr, r.start_lane, p->lane_mask, N, C);
        convert_blocks(lane0, aw, r.width, convert_in_place, run_cursor{runs}, count, &bp, stage);
        return true;
    }
    if (!convert && !staged && one_array) {
        // One call walks the list of runs, offsets counted from lane 0. A
        // list of a few runs (a command of one channel group) stays on the
        // stack.
        const element_walk wa(mem, a_tensor ? &a : nullptr), wb(mem, b_tensor ? &b : nullptr),
            wr(mem, &r);
        uint8_t *lane0 = mem->mem_arr[0];
        if (!kFloat && (bits || integer) && !b_per_run && !stepped && N == 1 && C > NPU_NUM) {
            // More than one channel group of four-byte words: each lane's
            // blocks in one walk, without a list of every block.
            tensor_run first[NPU_NUM];
            const lane_groups g = lane_groups_of(first, wa, wb, wr,
                                                 std::rotr(p->lane_mask, (int)r.start_lane), C);
            if (g.count == 0) return true;
            if (tensor_arithmetic_fixed_groups(a_tensor ? lane0 : nullptr,
                                               b_tensor ? lane0 : nullptr, lane0, &bp, g))
                return true;
        }
        tensor_run few[NPU_NUM];
        tensor_run *runs = run_list(few);
        const uint64_t count = lane_runs(runs, wa, wb, wr, r.start_lane, p->lane_mask, N, C);
        if (count == 0) return true;
        bp.runs = runs;
        bp.run_count = count;
        if (stepped) {
            bp.run_step_a = a_tensor ? (uint32_t)a.info.w_stride : 1;
            bp.run_step_b = b_tensor ? (uint32_t)b.info.w_stride : 1;
            bp.run_step_r = (uint32_t)r.info.w_stride;
        }
        if (plan) {
            pl->raw = mem->raw_ptr;
            pl->mem_arr = mem->mem_arr;
            pl->size_per_mem = mem->size_per_mem;
            pl->H = bp.H, pl->W = bp.W;
            pl->run_step_a = bp.run_step_a, pl->run_step_b = bp.run_step_b,
            pl->run_step_r = bp.run_step_r;
            if (a_tensor) pl->a = a;
            if (b_tensor) pl->b = b;
            pl->r = r;
            pl->lanes = lanes;
            pl->a_tensor = a_tensor, pl->b_tensor = b_tensor;
            pl->fixed_point = !kFloat && (bits || integer);
            pl->a_per_run = a_per_run;
            pl->b_apart = b_per_run && select_in_place;
            pl->lanes_only = lanes_only;
            pl->count = count;
            memcpy(pl->runs, runs, count * sizeof(tensor_run));
            pl->mem = mem;
            *pl_kind = kind_of(&pl->key);
        }
        compute(a_tensor ? lane0 : nullptr, b_tensor ? lane0 : nullptr, lane0, &bp);
        return true;
    }
    void *a_stage = a_tensor && a_road == input_road::staged
                        ? stage.get(SLOT_STAGE_A, run, a.width) : nullptr;
    void *b_stage = b_tensor && b_road == input_road::staged
                        ? stage.get(SLOT_STAGE_B, run, b.width) : nullptr;
    for (uint32_t ni = 0; ni < N; ni++)
        for (uint32_t ci = 0; ci < C; ci++) {
            const uint32_t lane = (r.start_lane + ci) & (NPU_NUM - 1);
            if (!((p->lane_mask >> lane) & 1)) continue;
            const void *A = nullptr, *B = nullptr;
            if (a_tensor) {
                A = direct_block(mem, a, ni, ci);
                if (a_stage) A = memcpy(a_stage, A, run * a.width);
            }
            if (b_tensor) {
                B = direct_block(mem, b, ni, ci);
                if (b_stage) B = memcpy(b_stage, B, run * b.width);
            }
            void *R = direct_block(mem, r, ni, ci);
            if (convert)
                data_convert(A, R, &bp);
            else
                compute(A, B, R, &bp);
        }
    return true;
}

}  // namespace

void tensor_arithmetic_repeat_plans(bool on) { g_repeat_plans.store(on, std::memory_order_relaxed); }

void tensor_arithmetic_lane_rows(bool on) { g_lane_rows.store(on, std::memory_order_relaxed); }

bool tensor_arithmetic_direct(local_mem *mem, param_t *p) {
    return float_prec(p->A_prec) ? direct_t<true>(mem, p) : direct_t<false>(mem, p);
}

}  // namespace qk::model
