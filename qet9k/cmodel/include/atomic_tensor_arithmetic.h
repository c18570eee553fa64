#ifndef ATOMIC_TENSOR_ARITHMETIC_H
#define ATOMIC_TENSOR_ARITHMETIC_H

// The element-wise arithmetic instruction of the tensor engine: its command
// record and the three computing routines, which the vector-correlation model
// calls as well. The exported entry atomic_tensor_arithmetic is declared in
// atomic_models.h.
//
// Host arrays are packed in n, c, h, w order, each element as wide as the
// local-memory views gather it (view_bytesize of its precision). A is
// N x C x H x W (one batch for operation 28), B is Bn x C x Bh x Bw (1 along
// each broadcast dimension), C holds one element per channel (two for
// operation 17), R is N x C x H x W.

#include <stdint.h>

#include "cmodel_memory.h"

namespace qk::model {

struct tensor_arithmetic_param {
    uint32_t A_addr;  // local address, or the constant when A_is_const
    uint32_t B_addr;
    uint32_t C_addr;  // also the select's true value and the MAC's two shifts
    uint32_t R_addr;
    int32_t N, C, H, W;
    int32_t A_is_const, B_is_const, C_is_const;
    int32_t A_sign, B_sign, C_sign;  // C_sign: sign of a conversion's result
    int32_t A_prec, B_prec, C_prec, R_prec;
    int32_t A_short_str, B_short_str, C_short_str, R_short_str;
    int32_t B_n_bcast, B_h_bcast, B_w_bcast;
    int32_t opd_num;
    int32_t iter_num;    // division only
    int32_t op;          // AR_OP
    int32_t round_mode;  // every operation but division
    uint64_t lane_mask;
    // Explicit strides n, c, h, w in elements (stride mode 3).
    int32_t A_stride[4];
    int32_t B_stride[4];
    int32_t R_stride[4];
    // When set, the float routine (and the fixed-point routine for operations
    // that need no channel index) walks run_count runs of H x W elements that
    // start at these element offsets from its A, B and R pointers, in place
    // of the N x C x H x W arrays (the road straight on local memory).
    const struct tensor_run *runs;
    uint64_t run_count;
    // Element steps along a run of A, B and R (0 for 1: contiguous runs).
    // Only the arithmetic operations that combine A and B element by
    // element (float multiply, add, subtract, divide, absolute difference;
    // the integer operations the road takes) walk runs with steps; they then
    // read both inputs of an element before they write it, so an input may
    // be R's very view.
    uint32_t run_step_a, run_step_b, run_step_r;
    // Set by the road straight on local memory only, for the float add,
    // subtract, multiply, maximum and minimum of a B tensor: A is one element
    // per run (its rows broadcast along w, and along h or of one row), at the
    // run's offset, as the gather would have repeated it.
    int32_t a_per_run;
};

// One run of the road straight on local memory: element offsets of A, B and R.
struct tensor_run {
    uint64_t a, b, r;
};

// The runs of a command of more than one channel group, lane by lane: each
// listed run is a lane's first block, and stands for blocks blocks (blocks - 1
// from run full on) step_a, step_b and step_r elements apart in A, B and R,
// the lane's channel groups one after another.
struct lane_groups {
    const tensor_run *runs;
    uint64_t count, full;
    uint64_t blocks;
    uint64_t step_a, step_b, step_r;
    // The blocks of listed run i, and of all of them.
    uint64_t blocks_of(uint64_t i) const { return i < full ? blocks : blocks - 1; }
    uint64_t total() const { return full * blocks + (count - full) * (blocks - 1); }
};

// The fixed-point routine on the lanes' blocks of groups (p's runs and
// run_count unset, N = C = 1, each block H x W elements) where its vector
// road for four-byte operands, or its sixteen-lane road for two-byte ones,
// takes the command; false, nothing computed, where it does not (the
// routine's argument checks are made in either case, before anything is
// computed).
bool tensor_arithmetic_fixed_groups(const void *A, const void *B, void *R,
                                    const tensor_arithmetic_param *p, const lane_groups &groups);

// Operation 14: converts A (A_prec, A_sign) into R (R_prec, sign C_sign).
void data_convert(const void *A, void *R, const tensor_arithmetic_param *p_param);

// A of FP32, FP16 or BFP16.
void tensor_calculate_core(const void *A, const void *B, void *R,
                           const tensor_arithmetic_param *p_param);

// A of an integer precision.
void tensor_calculate_core_fixed_point(const void *A, const void *B, const void *C, void *R,
                                       const tensor_arithmetic_param *p_param);

// The fixed-point routine's vector road for operations on four-byte elements
// and for the wrapping add, subtract, multiply, copy, not and magnitude of
// two-byte ones (on from the start, in 8 lanes, or 16 two-byte lanes, where
// the processor has them). Off, every element takes the element loops, which
// give the same bytes; wide off keeps to the 4 lanes every processor has, and
// the conversions from integers to the vectors every processor has. A switch
// for tests that compare the roads.
void tensor_arithmetic_fixed_vector_road(bool on, bool wide = true);

// The plans that commands repeating a recent one at other in-lane offsets
// take (on from the start). Off, every command builds its road afresh, which
// gives the same bytes. A switch for tests that compare the roads.
void tensor_arithmetic_repeat_plans(bool on);

// Commands of one-element blocks in one channel group walk each lane's
// batches as one row stepping by the batch stride (on from the start). Off,
// every block is a run of its own, which gives the same bytes. A switch for
// tests that compare the roads.
void tensor_arithmetic_lane_rows(bool on);

// The record of a long command, as the model entry fills it (the lane mask
// from the node's registers, read now).
void tensor_arithmetic_decode(const uint32_t *cmd, tensor_arithmetic_param *p);
// A command of the integer add, subtract, multiply, the bit operations, not
// and copy, of two- and four-byte elements, whose every lane computes from
// its own bytes alone (every tensor from one start lane, one channel per
// lane or whole channel groups from lane 0): the same elements in every
// lane, a few of them, walked from the lane's base. run computes them in a
// few lanes side by side.
struct lane_operand {
    uintptr_t sel;     // all ones: offsets from the lane's base; 0: from 0 (a constant)
    uintptr_t off;     // the first element
    int64_t step[4];   // bytes along n, channel group, h and w
    uint32_t hi_at;    // 2 for four-byte elements (their high half), 0 for two-byte ones
    uint32_t hi_mask;  // 0xffff for four-byte elements, 0 for two-byte ones
    uint32_t flip;     // 0x8000 for signed two-byte elements: (x ^ flip) - flip widens x
    uint32_t value;    // a constant's 32-bit form
    uint32_t lo, end;  // the in-lane bytes of a tensor's elements
};
// How a command of more elements a lane walks them (lane_block_command):
// blocks of its rows loaded into 32-bit words, computed and stored back.
struct lane_block {
    // Widens rows elements of each of rows rows (row_step bytes apart, their
    // elements elem_step apart) into out; a constant fills out with its value.
    using load_fn = void (*)(const uint8_t *p, int64_t row_step, int64_t elem_step,
                             uint32_t rows, uint32_t w, uint32_t value, uint32_t *out);
    // r[k] from a[k] and b[k], k below n.
    using op_fn = void (*)(const uint32_t *a, const uint32_t *b, uint32_t *r, uint32_t n,
                           const lane_block &k);
    // The low bytes of in to the elements, as load_fn walks them.
    using store_fn = void (*)(uint8_t *p, int64_t row_step, int64_t elem_step, uint32_t rows,
                              uint32_t w, const uint32_t *in);
    // Computes rows rows of w elements one after another at once from A, B
    // (their row steps, and R's, in row_steps), where the operands need no
    // widening: null where the command takes the loads, op and store.
    using direct_fn = void (*)(const uint8_t *a, const uint8_t *b, uint8_t *r,
                               const int64_t *row_steps, uint32_t rows, uint32_t w,
                               uint32_t value, const lane_block &k);
    load_fn load_a, load_b;
    op_fn op;
    store_fn store;
    direct_fn direct;
    // The command's dimensions in the order walked: two outer ones, the rows
    // of a block and the elements of a row (the operands' steps alike).
    uint32_t dims[4];
    int32_t shift;       // a shift's amount, left when positive
    uint32_t mask;       // A's bytes, for the operations that keep A's width
    int64_t lo, hi;      // a conversion's range
    uint32_t arg;        // an element function's own argument (element_lane_commands)
    // The command as a chain of one- and two-byte tensors takes it: its
    // operation (lane_blocks::block_op; kNoNarrowKind where the chain may
    // not take it), the element widths of A and B (0 for a constant) and of
    // R (0 where R's view is wider than the bytes stored), and whether the
    // loads widen A and B by their sign.
    static constexpr uint8_t kNoNarrowKind = 0xff;
    uint8_t kind;
    uint8_t a_width, b_width, r_width;
    bool a_signed, b_signed;
};
struct lane_command {
    // Computes the command in count lanes whose bases lanes holds.
    using run_fn = void (*)(uint8_t *const *lanes, uint32_t count, const lane_command &c);
    run_fn run;
    uint64_t lanes;      // the lanes that compute
    uint32_t count[4];   // n, channel groups, h, w
    lane_operand a, b, r;
    bool blocks;         // walked by block (block then set)
    lane_block *block;   // the block walk, kept beside the command (the
                         // commands of a few elements, most of them, keep
                         // their records small)
};
// Fills the room (at least one) lane commands at c, the block walks of those
// walked by block at walks (as many), when the long command cmd is such a
// command and lane batches are on, and returns how many it filled; none (c
// unused) otherwise. A command over channel groups from lane 0 whose last
// group holds fewer channels than the lanes fills two, one for the lanes of
// that group and one for the others. A constant operand is read from c
// itself, which stays where it is filled until it has run. The command's
// element function and every byte it writes are those of the model entry:
// the elements of R are apart from one another, and an input that shares
// bytes with R is R's very view, the lane has one element, or (a command of
// a few elements a lane) each of its elements lies within the element of R
// at its own place. Commands of many more elements a lane (more than 32,
// whole channel groups counted) are walked by block; among them also the
// shifts by a constant, the magnitude, the conversions between integers and
// those between four-byte integers and FP32.
uint32_t tensor_arithmetic_lane_commands(const uint32_t *cmd, lane_command *c, lane_block *walks,
                                         uint32_t room);
// Whether the long command cmd is one the engine holds only behind other
// held commands: a conversion with FP32, which on its own computes sooner
// over all the lanes at once, and gains from the lanes' lines only where
// it follows commands over them.
bool tensor_arithmetic_held_behind_others(const uint32_t *cmd);
// The lane commands, walked by block, of a command that computes each
// element of an FP32 tensor (R, at r_addr) from the element at its own place
// in another (A, at a_addr), both n x c x h x w in the aligned layout with
// lane_mask: fn computes a block's words from A's (arg in the walk's arg),
// reading each before it writes any; the lanes of A and R as
// tensor_arithmetic_lane_commands takes them. Fills at most room (at least
// one) and returns how many; none (c unused) where the command is not one of
// those or lane batches are off.
uint32_t element_lane_commands(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t a_addr,
                               uint32_t r_addr, uint64_t lane_mask, lane_block::op_fn fn,
                               uint32_t arg, lane_command *cmds, lane_block *walks,
                               uint32_t room);
// Runs count such commands lane after lane: in each lane every command in
// turn. Each lane computes from its own bytes alone, so the bytes are those
// of the commands run one after another over all the lanes, while a lane's
// few lines stay in the nearest cache from one command to the next.
void tensor_arithmetic_run_lanes(local_mem *mem, const lane_command *cmds, uint64_t count);
// The most commands the engine thread holds for one such run.
constexpr uint64_t kMaxHeldCommands = 1024;
// The engine holds runs of such commands and computes them lane after lane
// (on from the start). Off, every command runs on its own over all the
// lanes, which gives the same bytes. A switch for tests that compare the
// roads.
void tensor_arithmetic_lane_batches(bool on);
// Commands of one element a lane in one channel group, the usual ones, are
// decoded into their lane commands from the few fields they need (on from
// the start). Off, they take the full decode, which gives the same lane
// commands. A switch for tests that compare the two.
void tensor_arithmetic_one_element_decode(bool on);
// A command walked by block that repeats one of the thread's last few such
// commands field for field (but its ids) takes the lane commands decoded
// for it (on from the start). Off, every command is decoded afresh, which
// gives the same lane commands. A switch for tests that compare the two.
void tensor_arithmetic_block_decode_memo(bool on);
// The held magnitude of a difference of two images (two widening
// conversions of one-byte tensors, their difference, its magnitude and its
// conversion) is computed as one chain, 32 elements at a time, where the
// processor has the 512-bit forms (on from the start). Off, its commands
// run one after another in each lane, which gives the same bytes. A switch
// for tests that compare the two.
void tensor_arithmetic_narrow_chains(bool on);
// The FP32 division of operation 12 over a run: r[k] = a[k] / b[k] by
// div_function with iter steps (a[0] or b[0] throughout when scalar), r
// apart from both or the very same array as one. vector_form takes 4 or 8
// lanes at a time; the element loop (vector_form false) gives the same bits.
void fp32_div_run(const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                  uint32_t *r, uint64_t n, int iter, bool vector_form = true);

// The FP32 multiply, add or subtract (op AR_MUL, AR_ADD or AR_SUB) over a
// run: r[k] = a[k] op b[k] (a[0] or b[0] throughout when scalar), r apart
// from both or the very same array as one. A NaN result is A's NaN quieted
// where A is one, else B's, else the processor's NaN. AR_MAC adds the
// product, rounded first, to r[k] by those rules (the product the first
// operand); any other op writes nothing. lanes takes 8 (4 without AVX2) or 4 elements at a time; the element
// loop (lanes 0) gives the same bits.
void fp32_binary_run(int op, const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                     uint32_t *r, uint64_t n, int lanes = 8);

// The FP32 absolute difference of operation 27 over a run: r[k] = a[k] - b[k]
// where that is greater than zero, else b[k] - a[k] (a[0] or b[0] throughout
// when scalar), r apart from both or the very same array as one; a NaN result
// is the NaN of the second difference, B's quieted where B is one, else A's.
// vector_form takes 8 elements at a time where the processor has AVX2; the
// element loop (vector_form false) gives the same bits.
void fp32_diff_abs_run(const uint32_t *a, bool a_scalar, const uint32_t *b, bool b_scalar,
                       uint32_t *r, uint64_t n, bool vector_form = true);

// The FP32 maximum (max) or minimum of operations 4 and 5 over a run:
// operands whose exponent is zero taken and passed on as zeros of their
// sign; r[k] = a[k] where a[k] > b[k] (maximum) or where a[k] < b[k] or either
// is a NaN (minimum), else b[k] (a[0] or b[0] throughout when scalar), r apart
// from both or the very same array as one. vector_form takes 8 elements at a
// time where the processor has AVX2; the element loop gives the same bits.
void fp32_max_min_run(bool max, const uint32_t *a, bool a_scalar, const uint32_t *b,
                      bool b_scalar, uint32_t *r, uint64_t n, bool vector_form = true);

// The conversion of operation 14 from an unsigned INT32 to FP32 by mode over
// a run (r apart from a or a itself): values below 2^24 exact, the others
// rounded to 24 significant bits by the mode. vector_form takes 8 elements
// at a time where the processor has AVX2: all of them for the modes that cut
// the low bits, in the other modes those of groups that are all below 2^24;
// the element loop gives the same bits.
void u32_to_fp32_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n,
                     bool vector_form = true);

// The same from a signed INT32: magnitudes below 2^24 exact, the others
// rounded to 24 significant bits by the mode. vector_form takes 8 elements
// at a time where they are all exact and the processor has AVX2; the element
// loop gives the same bits.
void i32_to_fp32_run(int mode, const int32_t *a, uint32_t *r, uint64_t n,
                     bool vector_form = true);

// The FP32 selects (op AR_SG, AR_SE or AR_SL) into a 32-bit result over a
// run: r[k] = yes where a[k] > b[k], a[k] == b[k] or a[k] < b[k], else 0; a
// NaN makes the greater false, the equal true only on the same bits and the
// less true unless the bits are the same (a[0] or b[0] throughout when
// scalar), r apart from both or the very same array as one. vector_form
// takes 8 elements at a time where the processor has AVX2; the element loop
// gives the same bits.
void fp32_select_run(int op, const uint32_t *a, bool a_scalar, const uint32_t *b,
                     bool b_scalar, uint32_t *r, uint32_t yes, uint64_t n,
                     bool vector_form = true);

// The FP32 conversions of operation 14 over a run of n elements (r apart
// from a or a itself): the rounding to integral FP32 values (fp32_to_fp32),
// and the conversion to a signed INT32 (fp32_to_int). vector_form takes the
// processor's AVX roundings in the modes it has (half to even, towards zero,
// down, up); the element loop (vector_form false) gives the same bits.
void fp32_round_integral_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n,
                             bool vector_form = true);
void fp32_to_int_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n,
                     bool vector_form = true);
// The same for the conversion to an unsigned UINT32 (fp32_to_u32).
void fp32_to_u32_run(int mode, const uint32_t *a, uint32_t *r, uint64_t n,
                     bool vector_form = true);

// The FP16 maximum (max) or minimum of operations 4 and 5 over a run:
// r[k] = A or B of element k (a[0] or b[0] throughout when scalar), r apart
// from both or the very same array as one. vector_form takes the
// processor's half-precision conversions where it has them; the element
// loop (vector_form false) gives the same bits.
void fp16_max_min_run(bool max, const uint16_t *a, bool a_scalar, const uint16_t *b,
                      bool b_scalar, uint16_t *r, uint64_t n, bool vector_form = true);

// True when the routine chosen for the command may leave elements of the R
// array unwritten, so that the array must start with R's current contents
// (operation 18 reads R in any case).
bool tensor_arithmetic_reads_result(const tensor_arithmetic_param *p_param);

// True when the fixed-point routine writes every element of R (of an
// integer precision, as are its tensor inputs) from the elements of A and B
// at its own place alone: no per-channel operand, no broadcast along a row,
// nothing of R read.
bool tensor_arithmetic_fixed_elementwise(const tensor_arithmetic_param *p_param);

// True when the float routine computes every element of R for operation op
// (the operations it does not compute leave R as it was).
bool tensor_arithmetic_float_computes(int op);

// Runs a float operation, a conversion, or an integer operation whose every
// element comes from the elements at its own place, straight on local memory,
// block by block, when that writes exactly the bytes that the gather, compute and
// scatter road writes (contiguous runs per channel, no broadcast, a result
// that is each input's very view or lies apart from it); false, with nothing
// touched, for any other command. A command it runs leaves the record as its
// blocks' record (the caller reads it no more).
bool tensor_arithmetic_direct(local_mem *mem, tensor_arithmetic_param *p);

}  // namespace qk::model

#endif
