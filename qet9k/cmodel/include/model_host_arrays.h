#ifndef MODEL_HOST_ARRAYS_H
#define MODEL_HOST_ARRAYS_H

// Host arrays of one command for the instruction models (convolution,
// element-wise arithmetic, scatter-gather and line scatter-gather,
// requantisation, lane-move, transpose, sequence and vector correlation),
// and the size test that keeps a command from allocating more than local
// memory could ever hold.
//
// Each engine thread keeps its arrays between commands and grows them when a
// command needs more; arrays above 64 MB are released after the command.
// Under the address sanitizer every command gets arrays of its exact size,
// so that any overrun is reported. The slots belong to the engine thread,
// not to one model: a command holds one command_arrays at a time.

#include <stddef.h>
#include <stdint.h>

#include "base_def.h"

// Set where the address sanitizer watches: every kept host buffer of the
// models (arrays, blocks, matrix and convolution buffers) is then exact.
#if defined(__SANITIZE_ADDRESS__)
#define QK_EXACT_HOST_ARRAYS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_EXACT_HOST_ARRAYS 1
#endif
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

// Work blocks of the auxiliary-engine models (aux_array), kept per thread
// between commands like the slots above (and, like them, of the exact size
// each time under the address sanitizer). They form a stack: the block taken
// last is given back first, as the locals that hold them go. take returns
// nullptr when bytes cannot be allocated.
inline constexpr int kKeptBlocks = 16;
void *kept_block_take(size_t bytes);
void kept_block_give();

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
