#ifndef MODEL_HOST_ARRAYS_H
#define MODEL_HOST_ARRAYS_H

// The host buffers the instruction models work in, kept by each thread
// between commands in one table: the host arrays of one command
// (convolution, element-wise arithmetic, scatter-gather and line
// scatter-gather, requantisation, lane-move, transpose, sequence and vector
// correlation) in slots their users name, and the buffers taken in order
// (the auxiliary engines' arrays, the matrix models' command buffers, the
// convolution cores' scratch) in the slots after them. Also the size test
// that keeps a command from allocating more than local memory could ever
// hold.
//
// A buffer is grown when a command needs more, so that the steady state
// allocates nothing; buffers above 64 MB are released when given back.
// Under the address sanitizer every buffer is allocated to its exact size,
// so that any overrun is reported. The table belongs to the thread (the
// engine thread, for the models), not to one model.

#include <stddef.h>
#include <stdint.h>

#include "base_def.h"
#include "qk_sanitizers.h"

// Set where the address sanitizer watches: every kept host buffer of the
// models (arrays, blocks, matrix and convolution buffers) is then exact.
#if QK_ADDRESS_SANITIZER
#define QK_EXACT_HOST_ARRAYS 1
#endif

namespace qk::model {

// Slots a command may hold at once.
inline constexpr int kHostArraySlots = 8;

class command_arrays {
public:
    // path and func name the model in the refusal of a size that cannot be
    // allocated ("buffer != NULL", the byte count in the info line).
    command_arrays(const char *path, const char *func) : path_(path), func_(func) {}
    // Most commands hold no slot (or return before they take one): then
    // nothing is looked at.
    ~command_arrays() {
        if (used_ != 0) release_used();
    }
    command_arrays(const command_arrays &) = delete;
    command_arrays &operator=(const command_arrays &) = delete;

    // An array of elems elements of width bytes in slot
    // (0 .. kHostArraySlots - 1); the contents are undefined.
    void *get(int slot, uint64_t elems, int width);

private:
    void release_used();

    const char *path_;
    const char *func_;
    unsigned used_ = 0;  // bit i: slot i handed out
};

// Buffers taken in order: each takes the lowest free slot after the
// command slots, so a later command that takes its buffers in the same order
// gets the same buffers back. kept_buffer_take returns nullptr when bytes
// cannot be allocated, and sets *slot for kept_buffer_give otherwise.
inline constexpr int kKeptBuffers = 64 - kHostArraySlots;
void *kept_buffer_take(size_t bytes, int *slot);
void kept_buffer_give(int slot);

// One buffer taken in order, given back when the holder goes.
class kept_buffer {
public:
    kept_buffer() = default;
    ~kept_buffer() { release(); }
    kept_buffer(const kept_buffer &) = delete;
    kept_buffer &operator=(const kept_buffer &) = delete;

    // A buffer of at least bytes (at least one) in place of the one held;
    // nullptr when it cannot be allocated. The contents are undefined.
    void *take(uint64_t bytes);
    void release() {
        if (slot_ >= 0) kept_buffer_give(slot_);
        slot_ = -1;
    }

private:
    int slot_ = -1;
};

// True when elems elements of width bytes could lie in local memory at all
// (64 lanes of 0x40000 bytes). A view of distinct elements that fails this
// is refused by the tensor views anyway; the models test it first so that no
// command allocates a host array larger than local memory.
inline bool fits_local_memory(uint64_t elems, int width) {
    return elems <= LOCAL_MEM_TOTAL_SIZE / (uint64_t)width;
}

// True when every element of the view lies inside its lane (the test the
// gathers and scatters make, done ahead of them). Strides must not be
// negative.
bool view_inside_lanes(const tensor_info *info);

}  // namespace qk::model

#endif
