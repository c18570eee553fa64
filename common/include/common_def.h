#ifndef COMMON_DEF_H
#define COMMON_DEF_H

// Types shared by the host runtime, the firmware, the kernel interface and the
// layers: device addresses, shapes, constant operands, the data-type and
// rounding codes, the command-id record and the dynamic runtime's tensor and
// slice records. Plain C-style records; every fixed layout is checked below.

#include <stddef.h>
#include <stdint.h>

// Device address in the chip's memory map (global memory from 0x100000000,
// L2 SRAM from 0x10000000, static memory from 0x9000000, local memory from
// 0x8000000).
typedef uint64_t global_addr_t;

// Unified local-memory address: lane << 18 | byte offset within the lane.
typedef uint32_t local_addr_t;

// Tensor shape or element strides.
typedef struct dim4 {
    int n;
    int c;
    int h;
    int w;
} dim4;
static_assert(sizeof(dim4) == 16);
static_assert(offsetof(dim4, n) == 0);
static_assert(offsetof(dim4, c) == 4);
static_assert(offsetof(dim4, h) == 8);
static_assert(offsetof(dim4, w) == 12);

// Window size, stride or dilation.
typedef struct dim2 {
    int h;
    int w;
} dim2;
static_assert(sizeof(dim2) == 8);
static_assert(offsetof(dim2, h) == 0);
static_assert(offsetof(dim2, w) == 4);

// Zero padding of a window operation; the padded value is passed separately.
typedef struct padding_t {
    int32_t top;
    int32_t bottom;
    int32_t left;
    int32_t right;
} padding_t;
static_assert(sizeof(padding_t) == 16);
static_assert(offsetof(padding_t, top) == 0);
static_assert(offsetof(padding_t, bottom) == 4);
static_assert(offsetof(padding_t, left) == 8);
static_assert(offsetof(padding_t, right) == 12);

// A 4-byte constant operand, passed by value. 32-bit values use all 32 bits;
// 16-bit integers, FP16 and BF16 bits the low 16; 8-bit integers the low 8.
typedef union scalar_t {
    float f32;
    uint32_t u32;
    int32_t s32;
    uint16_t u16;
    int16_t s16;
    uint8_t u8;
    int8_t s8;
} scalar_t;
static_assert(sizeof(scalar_t) == 4);

// Kernel data types. Bit 0 set means signed (the float types included); the
// code shifted right by one is the models' precision code.
typedef enum data_type_t : uint32_t {
    DT_UINT8 = 0,
    DT_INT8 = 1,
    DT_FP16 = 3,
    DT_FP32 = 5,
    DT_UINT16 = 6,
    DT_INT16 = 7,
    DT_UINT32 = 8,
    DT_INT32 = 9,
    DT_BFP16 = 11,
    DT_UINT4 = 12,
    DT_INT4 = 13,
} data_type_t;
static_assert(sizeof(data_type_t) == 4);

// API data types carried by requests, tensor specs and the dynamic stream.
typedef enum qk_data_type_t : uint32_t {
    QK_DTYPE_FP32 = 0,
    QK_DTYPE_FP16 = 1,
    QK_DTYPE_INT8 = 2,
    QK_DTYPE_UINT8 = 3,
    QK_DTYPE_INT16 = 4,
    QK_DTYPE_UINT16 = 5,
    QK_DTYPE_INT32 = 6,
    QK_DTYPE_UINT32 = 7,
    QK_DTYPE_BFP16 = 8,
    QK_DTYPE_INT4 = 9,
    QK_DTYPE_UINT4 = 10,
} qk_data_type_t;
static_assert(sizeof(qk_data_type_t) == 4);

// Kernel rounding modes; the models' ROUND_MODE uses the same codes.
typedef enum round_mode_t : uint32_t {
    RM_HALF_TO_EVEN = 0,
    RM_HALF_AWAY_FROM_ZERO = 1,
    RM_TOWARDS_ZERO = 2,
    RM_DOWN = 3,          // towards minus infinity
    RM_UP = 4,            // towards plus infinity
    RM_HALF_UP = 5,       // halves towards plus infinity
    RM_HALF_DOWN = 6,     // halves towards minus infinity
} round_mode_t;
static_assert(sizeof(round_mode_t) == 4);

// API rounding codes of the request records. Codes 4, 5, 7 and above 9 name
// no mode; the converter to round_mode_t refuses them.
typedef enum qk_round_mode_t : uint32_t {
    QK_RM_HALF_AWAY_FROM_ZERO = 0,
    QK_RM_HALF_UP = 1,
    QK_RM_HALF_DOWN = 2,
    QK_RM_HALF_TO_EVEN = 3,
    QK_RM_TOWARDS_ZERO = 6,
    QK_RM_UP = 8,
    QK_RM_DOWN = 9,
} qk_round_mode_t;
static_assert(sizeof(qk_round_mode_t) == 4);

// The API id in the first word of a message. The id table completes this
// declaration with its enumerators.
enum qk_api_id_t : uint32_t;

// Last tensor-engine and DMA command ids issued, and the parallel-section flag.
typedef struct cmd_id_node {
    uint32_t bd_cmd_id;
    uint32_t gdma_cmd_id;
    uint32_t reserved;  // carried along; nothing reads or writes it
    uint8_t in_parallel_state;
} cmd_id_node;
static_assert(sizeof(cmd_id_node) == 16);
static_assert(offsetof(cmd_id_node, bd_cmd_id) == 0);
static_assert(offsetof(cmd_id_node, gdma_cmd_id) == 4);
static_assert(offsetof(cmd_id_node, reserved) == 8);
static_assert(offsetof(cmd_id_node, in_parallel_state) == 12);

// One tensor as an entry adaptor of the dynamic runtime sees it.
typedef struct tensor_spec_t {
    uint64_t addr;       // global_addr_t, or a local_addr_t in the low half
    int32_t dtype;       // qk_data_type_t
    int32_t dims;        // 0 to 8
    int32_t shape[8];    // the first dims entries, outermost first
    uint8_t use_count;   // local output specs: later uses inside the group
    void *host_data;     // shape tensors: processor-side values, else null
    int32_t elem_num;
} tensor_spec_t;
static_assert(sizeof(tensor_spec_t) == 72);
static_assert(offsetof(tensor_spec_t, addr) == 0);
static_assert(offsetof(tensor_spec_t, dtype) == 8);
static_assert(offsetof(tensor_spec_t, dims) == 12);
static_assert(offsetof(tensor_spec_t, shape) == 16);
static_assert(offsetof(tensor_spec_t, use_count) == 48);
static_assert(offsetof(tensor_spec_t, host_data) == 56);
static_assert(offsetof(tensor_spec_t, elem_num) == 64);

// The slice of the current pipeline slot, passed first to every local entry.
typedef struct sec_info_t {
    int32_t group_type;
    int32_t n_slice;
    int32_t out_n_slice;
    int32_t d_slice;
    int32_t is_h_split;
    int32_t h_idx;
    int32_t h_slice;
    int32_t out_h_idx;
    int32_t out_h_slice;
    int32_t is_w_split;
    int32_t w_idx;
    int32_t w_slice;
    int32_t out_w_idx;
    int32_t out_w_slice;
} sec_info_t;
static_assert(sizeof(sec_info_t) == 56);
static_assert(offsetof(sec_info_t, group_type) == 0);
static_assert(offsetof(sec_info_t, n_slice) == 4);
static_assert(offsetof(sec_info_t, out_n_slice) == 8);
static_assert(offsetof(sec_info_t, d_slice) == 12);
static_assert(offsetof(sec_info_t, is_h_split) == 16);
static_assert(offsetof(sec_info_t, h_idx) == 20);
static_assert(offsetof(sec_info_t, h_slice) == 24);
static_assert(offsetof(sec_info_t, out_h_idx) == 28);
static_assert(offsetof(sec_info_t, out_h_slice) == 32);
static_assert(offsetof(sec_info_t, is_w_split) == 36);
static_assert(offsetof(sec_info_t, w_idx) == 40);
static_assert(offsetof(sec_info_t, w_slice) == 44);
static_assert(offsetof(sec_info_t, out_w_idx) == 48);
static_assert(offsetof(sec_info_t, out_w_slice) == 52);

#endif
