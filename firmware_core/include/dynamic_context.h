#ifndef DYNAMIC_CONTEXT_H
#define DYNAMIC_CONTEXT_H

// Records of the dynamic network runtime: the run context that frames a
// compiled stream group by group, the tensor tables that carry every tensor
// of a run between layers and groups, the group header and input records of
// the stream, and the tensor list handed to a global layer's controller.
//
// Everything here runs on the firmware thread that executes one dynamic run;
// nothing is shared between runs (the staging buffers belong to the context).
// The compiled stream is outside input: every read of it goes through
// dynamic_stream_read, which refuses to pass the end of the node's global
// memory.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Consumer counts of the global table's keys (tensor id << 16 | count).
#define DYNAMIC_CONSUMER_KEEP_RUN 0xffffu    // network inputs and outputs
#define DYNAMIC_CONSUMER_KEEP 0xfffeu        // kept, never counted down
#define DYNAMIC_TENSOR_BUCKETS 64
#define DYNAMIC_MAX_DIMS 8
#define DYNAMIC_POOL_MAX 100
#define DYNAMIC_UNPACK_BUFFER_BYTES 4096
#define DYNAMIC_TENSOR_ARRAY_BYTES 40
#define GLOBAL_LAYER_MAX_TENSORS 30
#define LOCAL_LAYER_MAX_TENSORS 20

// A network input or output record, built by the request handler.
typedef struct dynamic_io_tensor_t {
    uint64_t addr;
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;     // qk_data_type_t
    int32_t elem_num;  // elements of host data, 0 for ordinary tensors
} dynamic_io_tensor_t;
static_assert(sizeof(dynamic_io_tensor_t) == 56);
static_assert(offsetof(dynamic_io_tensor_t, dims) == 8);
static_assert(offsetof(dynamic_io_tensor_t, shape) == 12);
static_assert(offsetof(dynamic_io_tensor_t, dtype) == 44);
static_assert(offsetof(dynamic_io_tensor_t, elem_num) == 48);

// The tensor description passed into and out of the tables.
typedef struct dynamic_tensor_info_t {
    int32_t tensor_id;
    uint32_t reserved;  // cleared by the neuron-tensor constructor
    uint64_t addr;
    int32_t dtype;
    int32_t dims;
    int32_t *shape;             // dims entries, borrowed
    void *host_data;            // shape tensors; owned by the table once registered
    void *tensor_array_info;    // 40-byte tensor-array block, or null
    int32_t elem_num;           // elements of host_data
    uint32_t host_data_bytes;   // bytes of host_data (0 without)
} dynamic_tensor_info_t;
static_assert(sizeof(dynamic_tensor_info_t) == 56);
static_assert(offsetof(dynamic_tensor_info_t, reserved) == 4);
static_assert(offsetof(dynamic_tensor_info_t, addr) == 8);
static_assert(offsetof(dynamic_tensor_info_t, dtype) == 16);
static_assert(offsetof(dynamic_tensor_info_t, dims) == 20);
static_assert(offsetof(dynamic_tensor_info_t, shape) == 24);
static_assert(offsetof(dynamic_tensor_info_t, host_data) == 32);
static_assert(offsetof(dynamic_tensor_info_t, tensor_array_info) == 40);
static_assert(offsetof(dynamic_tensor_info_t, elem_num) == 48);
static_assert(offsetof(dynamic_tensor_info_t, host_data_bytes) == 52);

// Group header of the stream: 12 bytes, or 16 when flag bit 1 is set.
#define FW_GROUP_FLAG_WIDE_INPUTS 0x1u
#define FW_GROUP_FLAG_WIDE_HEADER 0x2u
#define FW_GROUP_HEADER_BYTES 12
#define FW_GROUP_WIDE_HEADER_BYTES 16
typedef struct __attribute__((packed)) fw_group_info_t {
    uint32_t consume_timesteps;  // bits 0-15 split-consume count, bits 16-31 timesteps
    uint8_t n_slice;             // 12-byte header only
    uint8_t group_in_num;
    uint8_t new_tensor_num;
    uint8_t flags;               // bit 0 wide inputs, bit 1 16-byte header, bits 2-4 group type
    uint8_t pipe_depth;
    uint8_t unused[3];
    uint32_t n_slice_wide;       // 16-byte header only
} fw_group_info_t;
static_assert(sizeof(fw_group_info_t) == 16);
static_assert(offsetof(fw_group_info_t, n_slice) == 4);
static_assert(offsetof(fw_group_info_t, group_in_num) == 5);
static_assert(offsetof(fw_group_info_t, new_tensor_num) == 6);
static_assert(offsetof(fw_group_info_t, flags) == 7);
static_assert(offsetof(fw_group_info_t, pipe_depth) == 8);
static_assert(offsetof(fw_group_info_t, n_slice_wide) == 12);

// A 16-byte group input record: the tensor id and its split along h.
typedef struct __attribute__((packed)) fw_input_tensor_info_t {
    uint16_t h_slice;
    uint16_t tensor_id;
    uint16_t h_window;
    uint16_t h_stride;
    uint16_t h_pad_down;
    uint16_t h_pad_up;
    uint32_t h_tail;
} fw_input_tensor_info_t;
static_assert(sizeof(fw_input_tensor_info_t) == 16);
static_assert(offsetof(fw_input_tensor_info_t, tensor_id) == 2);
static_assert(offsetof(fw_input_tensor_info_t, h_window) == 4);
static_assert(offsetof(fw_input_tensor_info_t, h_stride) == 6);
static_assert(offsetof(fw_input_tensor_info_t, h_pad_down) == 8);
static_assert(offsetof(fw_input_tensor_info_t, h_pad_up) == 10);
static_assert(offsetof(fw_input_tensor_info_t, h_tail) == 12);

// One entry of the global tensor table.
typedef struct global_tensor_node_t {
    uint32_t key;  // tensor id << 16 | consumer count
    int32_t dtype;
    uint64_t addr;
    int32_t dims;
    int32_t shape[8];
    void *host_data;  // owned
    void *tensor_array_info;
    int32_t elem_num;
    struct global_tensor_node_t *next;
    uint32_t host_data_bytes;
} global_tensor_node_t;
static_assert(offsetof(global_tensor_node_t, dtype) == 4);
static_assert(offsetof(global_tensor_node_t, addr) == 8);
static_assert(offsetof(global_tensor_node_t, dims) == 16);
static_assert(offsetof(global_tensor_node_t, shape) == 20);
static_assert(offsetof(global_tensor_node_t, host_data) == 56);
static_assert(offsetof(global_tensor_node_t, tensor_array_info) == 64);
static_assert(offsetof(global_tensor_node_t, elem_num) == 72);
static_assert(offsetof(global_tensor_node_t, next) == 80);
static_assert(offsetof(global_tensor_node_t, host_data_bytes) == 88);

// Released nodes kept for reuse, at most DYNAMIC_POOL_MAX.
typedef struct global_tensor_pool_t {
    global_tensor_node_t *head;
    int32_t count;
} global_tensor_pool_t;

// The global table: 64 buckets by tensor id & 63, most recent first.
typedef struct global_tensor_table_t {
    global_tensor_node_t *heads[DYNAMIC_TENSOR_BUCKETS];
} global_tensor_table_t;

// What a local tensor node carries (copied in and out whole).
typedef struct local_tensor_payload_t {
    uint32_t tensor_id;
    int32_t slice[6];
    int32_t dims;
    int32_t shape[8];
    uint8_t remain_use;
    uint8_t extra;
    int32_t elem_num;
    int32_t dtype;
} local_tensor_payload_t;
static_assert(sizeof(local_tensor_payload_t) == 76);
static_assert(offsetof(local_tensor_payload_t, slice) == 4);
static_assert(offsetof(local_tensor_payload_t, dims) == 28);
static_assert(offsetof(local_tensor_payload_t, shape) == 32);
static_assert(offsetof(local_tensor_payload_t, remain_use) == 64);
static_assert(offsetof(local_tensor_payload_t, extra) == 65);
static_assert(offsetof(local_tensor_payload_t, elem_num) == 68);
static_assert(offsetof(local_tensor_payload_t, dtype) == 72);

typedef struct local_tensor_node_t {
    local_tensor_payload_t payload;
    struct local_tensor_node_t *next;
} local_tensor_node_t;

typedef struct local_tensor_table_t {
    local_tensor_node_t *heads[DYNAMIC_TENSOR_BUCKETS];
} local_tensor_table_t;

// A local controller's output record: four head words of the controller's
// own (nothing reads them), then the node payload.
typedef struct local_output_info_t {
    int32_t head[4];
    local_tensor_payload_t node;
} local_output_info_t;
static_assert(offsetof(local_output_info_t, node) == 16);

// One pipeline slot of a local group.
typedef struct pipe_slot_t {
    local_tensor_table_t *local_tensors;
    int32_t n_idx;
    int32_t h_idx;
    int32_t zero;  // stays 0
    int32_t n_slice;
} pipe_slot_t;
static_assert(sizeof(pipe_slot_t) == 24);
static_assert(offsetof(pipe_slot_t, n_idx) == 8);
static_assert(offsetof(pipe_slot_t, n_slice) == 20);

// A split-consume record (nothing in the runtime attaches a list).
typedef struct split_consume_t {
    uint16_t consume_num;
    uint16_t tensor_id;
} split_consume_t;

// One tensor reference of a global layer's tensor list.
typedef struct global_tensor_ref_t {
    uint32_t type;  // 0 neuron, 2 shape tensor, other coefficient
    uint32_t tensor_id;
    uint32_t flag;
    tensor_spec_t *spec;
} global_tensor_ref_t;

// The tensor list of one global layer.
typedef struct global_tensor_info_t {
    int32_t input_num;
    global_tensor_ref_t *in_refs;
    tensor_spec_t *in_specs;  // null without inputs
    int32_t output_num;
    global_tensor_ref_t *out_refs;
    tensor_spec_t *out_specs;
} global_tensor_info_t;

// One tensor reference of a local layer's tensor list. The six words from
// h_pad on are the slice words a local tensor node carries.
typedef struct local_tensor_ref_t {
    int32_t type;  // 0 neuron in the slot's table, 1 described inline, 2 shape tensor
    uint32_t tensor_id;
    int32_t h_pad;   // padding rows above the slice's first real row
    int32_t h_idx;   // first real row of the slice
    int32_t h_rows;  // rows of the slice window, padding included
    int32_t slice_rest[3];
    int32_t remain_use;  // type 0: the node's count before this use
    int32_t extra;
    tensor_spec_t *spec;
} local_tensor_ref_t;
static_assert(sizeof(local_tensor_ref_t) == 48);
static_assert(offsetof(local_tensor_ref_t, h_pad) == 8);
static_assert(offsetof(local_tensor_ref_t, remain_use) == 32);
static_assert(offsetof(local_tensor_ref_t, spec) == 40);

// The tensor list of one local layer.
typedef struct local_tensor_info_t {
    int32_t input_num;
    local_tensor_ref_t *in_refs;
    tensor_spec_t *in_specs;
    int32_t output_num;
    local_tensor_ref_t *out_refs;
    tensor_spec_t *out_specs;
} local_tensor_info_t;

// The run context, one per run, owned by the caller.
typedef struct dynamic_context_t {
    uint8_t *stream;  // read position (host pointer into global memory)
    uint64_t neuron_base;
    uint32_t apd_ctx_num;
    const uint64_t *ctx_bounds;   // absolute, ascending, exclusive
    const uint64_t *ctx_offsets;
    uint64_t coeff_offset;
    uint64_t scratch_addr;
    int32_t input_num;
    uint32_t *input_ids;
    dynamic_io_tensor_t *inputs;
    int32_t output_num;
    uint32_t *output_ids;
    dynamic_io_tensor_t *outputs;
    int32_t group_num;
    int32_t group_idx;
    uint32_t layer_type;
    uint32_t gdma_type;
    int32_t timesteps;
    uint32_t n_slice;
    int32_t new_tensor_num;
    uint32_t wide_inputs;
    uint32_t pipe_depth;
    uint32_t group_in_num;
    uint32_t *group_in_ids;
    uint32_t id_capacity;
    uint32_t *id_buffer;
    fw_input_tensor_info_t *group_in_records;
    uint32_t group_type;
    global_tensor_table_t *global_tensors;
    global_tensor_pool_t *node_pool;
    uint32_t split_consume_num;
    split_consume_t *split_consume;
    int32_t out_dtype;
    uint32_t layer_param_size;
    int32_t version;
    void *profile_handle;
    // Kept for the caller of the compile entry; the runtime never reads them.
    uint64_t word_a;
    uint64_t word_b;
    // Per-run storage: the group header and input staging buffer
    // (DYNAMIC_UNPACK_BUFFER_BYTES), the bound of every stream read, the
    // tensor-array blocks attached during the run (freed at destroy), and
    // the references and specs of the current global layer.
    uint8_t *unpack_buffer;
    const uint8_t *stream_end;
    void **tensor_array_blocks;
    uint32_t tensor_array_num;
    uint32_t tensor_array_capacity;
    global_tensor_ref_t in_refs[GLOBAL_LAYER_MAX_TENSORS];
    tensor_spec_t in_spec_store[GLOBAL_LAYER_MAX_TENSORS];
    global_tensor_ref_t out_refs[GLOBAL_LAYER_MAX_TENSORS];
    tensor_spec_t out_spec_store[GLOBAL_LAYER_MAX_TENSORS];
    // Staging of the parameter blocks global controllers hand their layers
    // (valid until the next controller that stages one).
    alignas(8) uint8_t ctrl_buffer[DYNAMIC_UNPACK_BUFFER_BYTES];
    // The references and specs of the current local layer.
    local_tensor_ref_t local_in_refs[LOCAL_LAYER_MAX_TENSORS];
    tensor_spec_t local_in_specs[LOCAL_LAYER_MAX_TENSORS];
    local_tensor_ref_t local_out_refs[LOCAL_LAYER_MAX_TENSORS];
    tensor_spec_t local_out_specs[LOCAL_LAYER_MAX_TENSORS];
} dynamic_context_t;

// Run context and stream framing.
global_tensor_table_t *dynamic_context_init(dynamic_context_t *ctx, uint8_t *stream,
                                            uint64_t neuron_base, uint32_t apd_ctx_num,
                                            const uint64_t *ctx_bounds,
                                            const uint64_t *ctx_offsets, uint64_t coeff_offset);
void dynamic_context_set_io_tensors(dynamic_context_t *ctx, int input_num,
                                    dynamic_io_tensor_t *inputs, int output_num,
                                    dynamic_io_tensor_t *outputs);
int dynamic_context_next_group(dynamic_context_t *ctx);
void dynamic_context_unpack_group_info(dynamic_context_t *ctx);
void dynamic_context_unpack_group_io_tensors(dynamic_context_t *ctx);
void dynamic_context_group_begin(dynamic_context_t *ctx);
void dynamic_context_group_end(dynamic_context_t *ctx);
void dynamic_context_destroy(dynamic_context_t *ctx);
int dynamic_context_is_global(const dynamic_context_t *ctx);

// The one reader of the compiled stream: copies len bytes at the read
// position into dst and advances it; a read that would pass stream_end is
// fatal before any byte is copied.
void dynamic_stream_read(dynamic_context_t *ctx, void *dst, size_t len);
// Moves the read position len bytes on, with the same bound.
void dynamic_stream_skip(dynamic_context_t *ctx, size_t len);

// One little-endian value of the stream, read through dynamic_stream_read.
template <typename T>
inline T dynamic_stream_take(dynamic_context_t *ctx) {
    T v;
    dynamic_stream_read(ctx, &v, sizeof(v));
    return v;
}

// Address relocation. Range rule: the first range whose bound is above the
// address adds its offset; no range gives all ones. Full rule: 0 stays 0, an
// address below neuron_base adds coeff_offset, any other follows the ranges.
uint64_t dynamic_context_range_relocate(const dynamic_context_t *ctx, uint64_t addr);
uint64_t dynamic_context_full_relocate(const dynamic_context_t *ctx, uint64_t addr);

// Global-table wrappers.
void dynamic_context_tensor_push_front(dynamic_context_t *ctx, uint32_t key,
                                       const dynamic_tensor_info_t *info);
global_tensor_node_t *dynamic_context_tensor_try_set_info(dynamic_context_t *ctx,
                                                          const dynamic_tensor_info_t *info);
global_tensor_node_t *dynamic_context_tensor_set_info(dynamic_context_t *ctx,
                                                      const dynamic_tensor_info_t *info);
int dynamic_context_tensor_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info);
void dynamic_context_tensor_set_nchw(dynamic_context_t *ctx, uint32_t tensor_id, int n, int c,
                                     int h, int w);
void dynamic_context_global_set_output_info(dynamic_context_t *ctx,
                                            const dynamic_tensor_info_t *info);
int dynamic_context_local_set_output_info(dynamic_context_t *ctx, pipe_slot_t *slot,
                                          const local_output_info_t *out);

// Tensors of a layer's tensor list.
uint64_t dynamic_context_new_neuron_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info,
                                           int is_output, int flag);
void dynamic_context_new_shape_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info);
void dynamic_context_unpack_tensorarray_tensor(dynamic_context_t *ctx,
                                               dynamic_tensor_info_t *info, int is_new);

// Network inputs and outputs.
uint64_t dynamic_context_get_input_addr(dynamic_context_t *ctx, uint32_t tensor_id);
uint64_t dynamic_context_get_output_addr(dynamic_context_t *ctx, uint32_t tensor_id);
void dynamic_context_try_get_input_addr(dynamic_context_t *ctx, uint32_t tensor_id,
                                        uint64_t *addr);
void dynamic_context_try_get_output_addr(dynamic_context_t *ctx, uint32_t tensor_id,
                                         uint64_t *addr);
int dynamic_context_find_split_consume(const dynamic_context_t *ctx, uint32_t tensor_id);
void dynamic_context_assign_final_outputs(dynamic_context_t *ctx);
int64_t get_tensor_element_num(const dynamic_tensor_info_t *info);

// Global tensor table.
global_tensor_table_t *global_tensor_head_create(void);
global_tensor_node_t *global_tensor_node_find(uint32_t tensor_id, global_tensor_table_t *table);
global_tensor_node_t *global_tensor_node_pick(global_tensor_table_t *table, uint32_t tensor_id);
global_tensor_node_t *global_tensor_node_push_front_info(global_tensor_table_t *table,
                                                         uint32_t key,
                                                         const dynamic_tensor_info_t *info,
                                                         global_tensor_pool_t *pool);
int global_tensor_node_find_info(global_tensor_table_t *table, dynamic_tensor_info_t *info);
global_tensor_node_t *global_tensor_node_try_set_info(global_tensor_table_t *table,
                                                      const dynamic_tensor_info_t *info);
global_tensor_node_t *global_tensor_node_set_info(global_tensor_table_t *table,
                                                  const dynamic_tensor_info_t *info);
void assign_node_info(global_tensor_node_t *node, const dynamic_tensor_info_t *info);
void global_tensor_list_recycle(global_tensor_table_t *table, const uint32_t *tensor_ids,
                                int count, global_tensor_pool_t *pool);
void global_tensor_list_destroy(global_tensor_node_t *list, int free_host_data);
void global_tensor_node_destroy(global_tensor_table_t *table, int free_host_data);

// Local tensor tables.
local_tensor_table_t *local_tensor_head_create(void);
int local_tensor_node_exists(const local_tensor_table_t *table, uint32_t tensor_id);
void local_tensor_node_push_front(local_tensor_table_t *table,
                                  const local_tensor_payload_t *payload);
void local_tensor_node_find(local_tensor_table_t *table, uint32_t tensor_id,
                            local_tensor_payload_t *out);
void local_tensor_node_destroy(local_tensor_table_t *table);

// Folds info's shape to n entries (n >= 1) into dst.
void assign_shape_by_dim(const dynamic_tensor_info_t *info, int32_t *dst, int n);

// Reads the current global layer's tensor records into the context's
// references and specs and fills list.
void unpack_global_tensors(dynamic_context_t *ctx, global_tensor_info_t *list);

#endif
