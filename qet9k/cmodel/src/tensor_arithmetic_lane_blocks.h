#ifndef TENSOR_ARITHMETIC_LANE_BLOCKS_H
#define TENSOR_ARITHMETIC_LANE_BLOCKS_H

// The element functions of the lane commands walked by block: loads that
// widen elements of one, two or four bytes into 32-bit words, the operations
// on those words, and stores of their low bytes.

#include <stdint.h>

#include "atomic_tensor_arithmetic.h"

namespace qk::model::lane_blocks {

// Operations on the widened words.
enum class block_op {
    add, sub, mul, and_, or_, xor_, not_, copy,
    abs_signed,  // the magnitude of a signed A, in A's bytes
    shift,       // by a constant, with the rounding of the command's mode
    convert,     // an integer into the range of R's precision and sign
};

// The load of a tensor of width bytes (signed: widened by its sign), its
// elements contiguous or not; or of a constant.
lane_block::load_fn load_of(int width, bool sign, bool contiguous);
lane_block::load_fn constant_load();
// The store of width bytes a element, contiguous or not.
lane_block::store_fn store_of(int width, bool contiguous);
// The operation; for a shift and a conversion, wide_unsigned tells that A is
// of four unsigned bytes (its words then stand for values from 2^31 on),
// and mode is the shift's rounding (any mode outside 0..6 floors).
lane_block::op_fn op_of(block_op op, bool wide_unsigned, int mode);

// The direct walk of rows of elements of width bytes (2 or 4) one after
// another, where every tensor is of that width: A (R itself when in_place)
// widened by its sign where sign is set, B a tensor (b_kind 2), a constant
// (1) or none (0); shift the amount of a shift (right by at most 31). Null
// where there is none, or the processor has no AVX2.
lane_block::direct_fn direct_of(int width, block_op op, bool sign, bool wide, int mode,
                               int shift, int b_kind, bool in_place);

// The direct walk of a conversion from A's elements of a_width bytes (by
// their sign where sign is set) into R's of r_width, where A's values and
// R's range fit 32 signed bits and R lies apart from A. Null where there is
// none, or the processor has no AVX2.
lane_block::direct_fn convert_of(int a_width, bool sign, int r_width);

// The run function of the lane commands walked by block.
void run_blocks(uint8_t *const *lanes, uint32_t count, const lane_command &c);

// ---- chains of commands over one element geometry ---------------------------

// Tensors a chain may take.
constexpr uint32_t kMaxChainTensors = 8;
// Broadcast rows a chain may take, and the operand index of the first.
constexpr uint32_t kMaxChainRows = 2;
constexpr uint8_t kChainRow = 0x40;
// The operand index of a constant in a chain.
constexpr uint8_t kChainConstant = 0xff;

// A run of the commands that compute in a lane, all walked by block and all
// walking the same elements of four-byte tensors (the same dimensions and
// steps), each tensor of the run the very view of the others that start
// where it starts and apart from every other. Within a lane it is computed
// by blocks of elements: each tensor the run reads before it writes it
// gathered once into a block of words, every command computed on the words,
// each tensor it wrote stored once at the end of the block.
// An input may also be a broadcast row: the same row of elements (a single
// element where the rows are of one) for every row the run walks, its
// elements along a row where the run's are. No command of the run before
// the last that reads it writes any of its bytes, so the row is read once a
// lane, before the first block, and repeated over the rows of a block.
// A run may instead be of one- and two-byte tensors (a narrow chain), only
// where it is the magnitude of a difference of two images: two conversions
// of one-byte tensors into two bytes, their sum or difference, its magnitude
// (or copy) and a conversion of that, seven tensors each apart from the
// others. Its walk is in elements; it is computed 32 elements at a time in
// 16-bit values, which hold every value of its tensors.
struct lane_chain {
    uint64_t first, count;         // the run's commands, in the lane's order
    uint32_t tensors;              // its tensors, by their first bytes in off
    uint32_t gather, scatter;      // tensors read before written; written
    uint32_t off[kMaxChainTensors];
    uint32_t rows;                 // its broadcast rows, by their first bytes
    uint32_t row_off[kMaxChainRows];
    lane_block::load_fn load;      // the gather and scatter of one tensor
    lane_block::store_fn store;
    bool narrow = false;           // a narrow chain
    // A narrow chain's tensors: their element widths, and the sign a
    // one-byte tensor is widened by (kNoSign while no command reads it);
    // its walk in elements (a tensor's steps in bytes are these times its
    // width).
    uint8_t width[kMaxChainTensors];
    uint8_t sign[kMaxChainTensors];
    int64_t elem_step[4];
};

constexpr uint8_t kNoSign = 2;

// A command of a chain: its operands' tensor indices (A, B and R;
// kChainConstant for a constant, kChainRow and on for a broadcast row of
// the chain's), and, where it starts rounds of a bit
// count, their number (0 otherwise). A round is three commands over three
// tensors X, T and C: T = X and 1, C = C + T, X = X shifted right by 1
// (floored, X's words unsigned); the rounds are computed at once on each
// word, from X's bits, giving the words the commands give one by one.
struct chain_step {
    uint8_t opd[3];
    uint8_t rounds;
};

// Elements of a chain's block: the words of every tensor of the chain, and
// those of its constants, its broadcast rows and one spare block, stay in
// the nearest cache.
constexpr uint32_t kChainBlock = 512;
constexpr uint32_t kChainConstants = 4;
constexpr uint32_t kChainSlots = kMaxChainTensors + 1;

// The blocks the chains of a run compute in, kept from one lane and one
// chain to the next: the tensors' and the spare one, the broadcast rows
// (read again in every lane, and repeated over a block again only where
// they changed) and the constants' (filled while their values stay).
struct chain_space {
    alignas(64) uint32_t words[kChainSlots][kChainBlock];
    alignas(64) uint32_t rows[kMaxChainRows][kChainBlock];
    alignas(64) uint32_t constants[kChainConstants][kChainBlock];
    alignas(64) uint32_t read[kChainBlock];  // a row as read from a lane
    uint32_t row_len[kMaxChainRows] = {}, row_filled[kMaxChainRows] = {};
    uint32_t value[kChainConstants] = {}, filled[kChainConstants] = {};
    uint32_t next = 0;
};

// The chain of the commands cmds[first..] (count in all, those that compute
// in a lane, in order), the steps of its commands in steps[k] for each
// command k of it; returns its commands (fewer than two: no chain, steps and
// chain unused).
uint64_t chain_of(const lane_command *const *cmds, uint64_t count, uint64_t first,
                  chain_step *steps, lane_chain *chain);
// The chain in the lane at lane, computed in space.
void run_chain(uint8_t *lane, const lane_command *const *cmds, const chain_step *steps,
               const lane_chain &chain, chain_space &space);

}  // namespace qk::model::lane_blocks

#endif
