#ifndef QK_FUZZ_RECORD_FIELDS_H
#define QK_FUZZ_RECORD_FIELDS_H

// Field layouts of the request records that have no hand-written seed in
// the driver: where each field lies, how wide its elements are, how many
// there are, and what it holds. Seeds and mutations are drawn by kind, so
// every routed id gets records that reach its layer and records whose
// fields sit at the edges (0, 1, -1, INT32_MIN, INT32_MAX, one past global
// memory, huge extents).

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qk_fuzz {

enum field_kind : uint8_t {
    K_ADDR,        // a device address of an operand
    K_SHAPE_ADDR,  // a device address of an array of extents
    K_COUNT,       // a 64-bit element count
    K_EXTENT,      // a tensor extent or an element count
    K_WINDOW,      // a kernel, stride or dilation
    K_PAD,         // a pad
    K_ONE,         // a group count: 1 in a seed
    K_FLAG,        // a switch: 0 or 1
    K_CODE,        // a mode or an operation code
    K_SHIFT,       // a shift
    K_VALUE,       // an integer operand (a slope, a zero point, a limit)
    K_FLOAT,       // a float operand
    K_DTYPE,       // a data type code
    K_ZERO,        // reserved
    K_AXIS,        // an axis
    K_DIMS,        // a dimension count
};

struct record_field {
    uint16_t offset;
    uint8_t esize;   // bytes of one element
    uint8_t count;   // elements
    field_kind kind;
};

struct record_layout {
    size_t size;  // 0: the id has no layout here
    std::vector<record_field> fields;
};

// The layout of id's record, or a layout of size 0.
record_layout generic_record_layout(uint32_t id);

}  // namespace qk_fuzz

#endif
