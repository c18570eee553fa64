// The run context of a dynamic network: frames the compiled stream group by
// group, registers the network's inputs and outputs, relocates the addresses
// of layer tensors and writes the final output shapes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dynamic_context.h"
#include "qk_fatal.h"
#include "tpu_node.h"
#include "tpu_utils.h"

// Drives one run of a dynamic network from a byte stream that is read forward through ctx->stream.
// After dynamic_context_init, dynamic_context_set_io_tensors has to take the network's tensor ids
// off the stream before the first dynamic_context_next_group reads the group count, because both
// move the same cursor. Each later step retires the inputs of the group just finished and unpacks
// the next one; when no group is left, the output shapes are written and the context's memory is
// freed. In between, layers look up, relocate and update tensors in ctx->global_tensors, keyed by
// tensor id and consumer count.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/dynamic_context_common";

namespace {

// All ones stands for an address that no range covers. Zero could not do this, because an address
// of 0 means "none given" and would leave an older address in the tensor table.
constexpr uint64_t kUnmapped = ~0ull;

// A request for 0 bytes still allocates one byte, so a null result can only mean failure, and a
// network with no inputs or no outputs does not stop here.
void *alloc_or_stop(size_t bytes, const char *func) {
    void *p = calloc(1, bytes ? bytes : 1);
    QK_ASSERT_AT(p != nullptr, func, __LINE__, "ptr != ((void *)0)", "none.");
    return p;
}

// A zero-filled 40-byte tensor-array block, recorded so destroy frees it.
void *new_tensor_array_block(dynamic_context_t *ctx) {
    // Capacity grows 8, 16, 32 and so on. Only the array of pointers may move, so blocks already
    // handed to tensors keep their addresses.
    if (ctx->tensor_array_num == ctx->tensor_array_capacity) {
        const uint32_t cap = ctx->tensor_array_capacity ? ctx->tensor_array_capacity * 2 : 8;
        void **grown = (void **)realloc(ctx->tensor_array_blocks, cap * sizeof(void *));
        QK_ASSERT_AT(grown != nullptr, "dynamic_context_unpack_tensorarray_tensor", __LINE__,
                     "ptr != ((void *)0)", "none.");
        ctx->tensor_array_blocks = grown;
        ctx->tensor_array_capacity = cap;
    }
    void *block = alloc_or_stop(DYNAMIC_TENSOR_ARRAY_BYTES, "dynamic_context_unpack_tensorarray_tensor");
    ctx->tensor_array_blocks[ctx->tensor_array_num++] = block;
    return block;
}

// Address of the network input (or output) record with the id: the first
// match, or with last_match the last one; false when none matches.
bool lookup_io_addr(const dynamic_context_t *ctx, bool input, uint32_t tensor_id, bool last_match,
                    uint64_t *addr) {
    const int num = input ? ctx->input_num : ctx->output_num;
    const uint32_t *ids = input ? ctx->input_ids : ctx->output_ids;
    const dynamic_io_tensor_t *records = input ? ctx->inputs : ctx->outputs;
    // The address is written only on a match, so the caller's default survives a miss. With ids 5,
    // 7, 5, a search for 5 gives record 0, or record 2 with last_match.
    bool found = false;
    for (int i = 0; i < num; i++) {
        if (ids[i] != tensor_id) continue;
        *addr = records[i].addr;
        found = true;
        if (!last_match) break;
    }
    return found;
}

// For callers that cannot go on without an address: an unknown id is printed and ends in a fatal
// assert instead of coming back as 0.
uint64_t find_addr_by_id(const dynamic_context_t *ctx, bool input, uint32_t tensor_id) {
    uint64_t addr = 0;
    if (lookup_io_addr(ctx, input, tensor_id, false, &addr)) return addr;
    printf("[ERR] Cannot find the %s tensor id %d\n", input ? "input" : "output", (int)tensor_id);
    QK_REQ_ASSERT_AT(false, "find_addr_by_id", 303, "0");
    ::qk::fatal_assert(QK_SRC_PATH, "find_addr_by_id", 304, "0", "none.");
}

}  // namespace

namespace {

// Refuses a move of len bytes past the end of global memory.
void check_stream_left(const dynamic_context_t *ctx, size_t len, const char *func) {
    // The pointers are compared before they are subtracted. With the cursor beyond the end, the
    // negative difference would turn into a huge size_t and let the move through.
    const size_t left = ctx->stream < ctx->stream_end ? (size_t)(ctx->stream_end - ctx->stream) : 0;
    QK_ASSERT_AT(len <= left, func, __LINE__, "len <= ctx->stream_end - ctx->stream",
                 "read of %zu bytes with %zu left in global memory", len, left);
}

}  // namespace

// The bound is tested before a byte is copied. The cursor then moves by exactly len, so fields
// follow each other without padding and have to be read in the order they were written.
void dynamic_stream_read(dynamic_context_t *ctx, void *dst, size_t len) {
    check_stream_left(ctx, len, "dynamic_stream_read");
    zelk_memcpy(dst, ctx->stream, len);
    ctx->stream += len;
}

// Skipping is bounded like reading, so it cannot carry the cursor past stream_end.
void dynamic_stream_skip(dynamic_context_t *ctx, size_t len) {
    check_stream_left(ctx, len, "dynamic_stream_skip");
    ctx->stream += len;
}

// The first bound above addr wins, so the bounds have to ascend for each range to be reachable.
// With bounds 0x1000, 0x3000 and offsets 0x100, 0x500, address 0x2000 becomes 0x2500, while 0x3000
// lies under no bound and gives kUnmapped. Without ranges every address is unmapped.
uint64_t dynamic_context_range_relocate(const dynamic_context_t *ctx, uint64_t addr) {
    for (uint32_t i = 0; i < ctx->apd_ctx_num; i++)
        if (addr < ctx->ctx_bounds[i]) return addr + ctx->ctx_offsets[i];
    return kUnmapped;
}

// Addresses below neuron_base belong to the coefficients and share one offset; the others go
// through the ranges. Zero has to be tested first, or it would be moved like a coefficient address
// and no longer mean "no address".
uint64_t dynamic_context_full_relocate(const dynamic_context_t *ctx, uint64_t addr) {
    if (addr == 0) return 0;
    if (addr < ctx->neuron_base) return addr + ctx->coeff_offset;
    return dynamic_context_range_relocate(ctx, addr);
}

// Leaves group_num at 0, the state in which the first dynamic_context_next_group reads the group
// count. The bounds and offsets are kept as pointers, so the caller's arrays must outlive the run.
// The returned table still belongs to ctx and is freed by dynamic_context_destroy.
global_tensor_table_t *dynamic_context_init(dynamic_context_t *ctx, uint8_t *stream,
                                            uint64_t neuron_base, uint32_t apd_ctx_num,
                                            const uint64_t *ctx_bounds,
                                            const uint64_t *ctx_offsets, uint64_t coeff_offset) {
    // Later steps count on these zeros: a null id_buffer with capacity 0 makes the first wide
    // group allocate, and group_in_num 0 gives the first dynamic_context_group_end nothing to
    // release.
    memset(ctx, 0, sizeof(*ctx));
    ctx->stream = stream;
    ctx->neuron_base = neuron_base;
    ctx->apd_ctx_num = apd_ctx_num;
    ctx->ctx_bounds = ctx_bounds;
    ctx->ctx_offsets = ctx_offsets;
    ctx->coeff_offset = coeff_offset;
    ctx->global_tensors = global_tensor_head_create();
    // With no pool attached, table nodes come from the heap and go straight back to it.
    ctx->node_pool = nullptr;
    ctx->unpack_buffer = (uint8_t *)alloc_or_stop(DYNAMIC_UNPACK_BUFFER_BYTES, "dynamic_context_init");
    // The stream is a host pointer into this node's global memory: reads may
    // run to its end and no further. A pointer outside it can read nothing,
    // not even its first byte.
    const uint8_t *base = qk::global_mem_base();
    const uint8_t *end = base + qk::global_mem_size();
    ctx->stream_end = (stream >= base && stream <= end) ? end : stream;
    return ctx->global_tensors;
}

// The stream holds the input ids first and the output ids right after them. Both record arrays are
// borrowed, not copied: address lookups read them during the run and the outputs are written at
// its end, so they must live until then. A negative count reads no ids.
void dynamic_context_set_io_tensors(dynamic_context_t *ctx, int input_num,
                                    dynamic_io_tensor_t *inputs, int output_num,
                                    dynamic_io_tensor_t *outputs) {
    const size_t in_count = input_num > 0 ? (size_t)input_num : 0;
    const size_t out_count = output_num > 0 ? (size_t)output_num : 0;
    // Checked before anything is read or stored, so that an input with too many dimensions is
    // reported by its index; the table's shape array holds 8 entries.
    for (size_t i = 0; i < in_count; i++)
        QK_ASSERT_AT(inputs[i].dims <= DYNAMIC_MAX_DIMS, "dynamic_context_set_io_tensors",
                     __LINE__, "dims <= 8", "input %zu: dims=%d", i, inputs[i].dims);
    ctx->input_ids = (uint32_t *)alloc_or_stop(in_count * 4, "dynamic_context_set_io_tensors");
    dynamic_stream_read(ctx, ctx->input_ids, in_count * 4);
    ctx->input_num = input_num;
    ctx->inputs = inputs;
    ctx->output_ids = (uint32_t *)alloc_or_stop(out_count * 4, "dynamic_context_set_io_tensors");
    dynamic_stream_read(ctx, ctx->output_ids, out_count * 4);
    ctx->output_num = output_num;
    ctx->outputs = outputs;

    // Outputs first: a tensor that is both keeps the input's description.
    for (size_t i = 0; i < out_count; i++) {
        // Only the id, address and dtype of an output are known yet. Its dims stay 0 until the
        // layer that produces it registers a shape.
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)ctx->output_ids[i];
        info.addr = outputs[i].addr;
        info.dtype = outputs[i].dtype;
        // The id fills the high 16 bits of the key and the keep-run count the low ones, so
        // recycling after a group never drops a network output before its final shape has been
        // read.
        dynamic_context_tensor_push_front(ctx, ctx->output_ids[i] << 16 | DYNAMIC_CONSUMER_KEEP_RUN,
                                          &info);
    }
    for (size_t i = 0; i < in_count; i++) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)ctx->input_ids[i];
        info.addr = inputs[i].addr;
        info.dtype = inputs[i].dtype;
        info.dims = inputs[i].dims;
        info.shape = inputs[i].shape;
        info.elem_num = inputs[i].elem_num;
        // If the id was already pushed as an output, the same node is reused and the input's dims
        // and shape replace the empty ones.
        dynamic_context_tensor_push_front(ctx, ctx->input_ids[i] << 16 | DYNAMIC_CONSUMER_KEEP_RUN,
                                          &info);
    }
}

// Returns 1 with a group unpacked, or 0 once the context has been destroyed, after which it must
// not be called again. A group count of 2 gives 1, 1, 0 with group_idx 0, 1, 2.
int dynamic_context_next_group(dynamic_context_t *ctx) {
    if (ctx->group_num == 0) {
        ctx->group_num = (int32_t)dynamic_stream_take<uint32_t>(ctx);
        ctx->group_idx = -1;
    }
    // The finished group is released before the next header is read, because unpacking replaces
    // group_in_num and may overwrite the id list that this call walks.
    dynamic_context_group_end(ctx);
    ctx->group_idx++;
    if (ctx->group_idx < ctx->group_num) {
        dynamic_context_group_begin(ctx);
        return 1;
    }
    dynamic_context_destroy(ctx);
    return 0;
}

// Splits the packed header into context fields. consume_timesteps carries two values: 0x00040002
// gives split_consume_num 2 and timesteps 4.
void dynamic_context_unpack_group_info(dynamic_context_t *ctx) {
    fw_group_info_t header{};
    dynamic_stream_read(ctx, &header, FW_GROUP_HEADER_BYTES);
    // The wide slice count follows the fixed header only when its flag is set. It has to be taken
    // now, or the id list after it would start at the wrong byte.
    const bool wide_header = header.flags & FW_GROUP_FLAG_WIDE_HEADER;
    if (wide_header)
        dynamic_stream_read(ctx, &header.n_slice_wide, sizeof(header.n_slice_wide));
    // This copy lasts only until a non-empty input list is read into the same buffer.
    memcpy(ctx->unpack_buffer, &header, sizeof(header));
    ctx->split_consume_num = header.consume_timesteps & 0xffffu;
    ctx->timesteps = (int32_t)(header.consume_timesteps >> 16);
    ctx->group_in_num = header.group_in_num;
    ctx->new_tensor_num = header.new_tensor_num;
    ctx->wide_inputs = header.flags & FW_GROUP_FLAG_WIDE_INPUTS;
    ctx->pipe_depth = header.pipe_depth;
    // Bits 2 to 4 of the flags hold the type, so flags of 0x14 give type 5.
    ctx->group_type = (header.flags >> 2) & 0x7u;
    ctx->n_slice = wide_header ? header.n_slice_wide : header.n_slice;
}

// Brings both stream forms to one id array, group_in_ids, which dynamic_context_group_end walks.
// Wide records stay in the unpack buffer and their ids are gathered in id_buffer; plain ids are
// used where they were read, with group_in_records null. Both pointers hold only until the next
// group is unpacked.
void dynamic_context_unpack_group_io_tensors(dynamic_context_t *ctx) {
    const uint32_t num = ctx->group_in_num;
    if (ctx->wide_inputs) {
        // The count comes from the stream and sizes a read into a fixed buffer, so it is tested
        // first. A list that would fill the buffer exactly is refused too.
        QK_ASSERT_AT(num * sizeof(fw_input_tensor_info_t) < DYNAMIC_UNPACK_BUFFER_BYTES,
                     "dynamic_context_unpack_group_io_tensors", 158,
                     "ctx->group_in_num * sizeof(fw_input_tensor_info_t) < sizeof(unpack_buffer)",
                     "none.");
        dynamic_stream_read(ctx, ctx->unpack_buffer, num * sizeof(fw_input_tensor_info_t));
        ctx->group_in_records = (fw_input_tensor_info_t *)ctx->unpack_buffer;
        // The array grows only for a wide group larger than those before it. Its old ids are no
        // longer needed, so it is freed and allocated anew without a copy.
        if (ctx->id_capacity < num) {
            free(ctx->id_buffer);
            ctx->id_buffer = (uint32_t *)alloc_or_stop(num * 4, "dynamic_context_unpack_group_io_tensors");
            ctx->id_capacity = num;
        }
        for (uint32_t i = 0; i < num; i++) ctx->id_buffer[i] = ctx->group_in_records[i].tensor_id;
        ctx->group_in_ids = ctx->id_buffer;
    } else {
        QK_ASSERT_AT(num * sizeof(int) < DYNAMIC_UNPACK_BUFFER_BYTES,
                     "dynamic_context_unpack_group_io_tensors", 174,
                     "ctx->group_in_num * sizeof(int) < sizeof(unpack_buffer)", "none.");
        dynamic_stream_read(ctx, ctx->unpack_buffer, num * 4);
        ctx->group_in_records = nullptr;
        ctx->group_in_ids = (uint32_t *)ctx->unpack_buffer;
    }
    // Each word is a complete key with its own consumer count. The null info enters the tensor
    // without a shape; the entry must exist before a layer can set its output's description.
    for (int32_t i = 0; i < ctx->new_tensor_num; i++)
        dynamic_context_tensor_push_front(ctx, dynamic_stream_take<uint32_t>(ctx), nullptr);
}

// The header goes first, since it holds the counts and the wide-input flag that tell how to read
// the id lists.
void dynamic_context_group_begin(dynamic_context_t *ctx) {
    dynamic_context_unpack_group_info(ctx);
    dynamic_context_unpack_group_io_tensors(ctx);
}

// Takes one use off each input the group listed, and an id listed twice loses two. Tensors with no
// use left go out of the table.
void dynamic_context_group_end(dynamic_context_t *ctx) {
    if (ctx->group_num < 0 || ctx->group_in_num == 0) return;
    global_tensor_list_recycle(ctx->global_tensors, ctx->group_in_ids, (int)ctx->group_in_num,
                               ctx->node_pool);
}

// The final outputs come first, because their shapes live in the table that is freed right after.
// Tensor-array blocks are freed from their own list, once each, since table entries only point at
// them and several may share one.
void dynamic_context_destroy(dynamic_context_t *ctx) {
    dynamic_context_assign_final_outputs(ctx);
    free(ctx->input_ids);
    free(ctx->output_ids);
    ctx->input_ids = ctx->output_ids = nullptr;
    // The 1 also frees the host data of the entries still in the table, which owns it.
    global_tensor_node_destroy(ctx->global_tensors, 1);
    ctx->global_tensors = nullptr;
    free(ctx->id_buffer);
    ctx->id_buffer = nullptr;
    ctx->group_in_ids = nullptr;
    ctx->group_in_records = nullptr;
    ctx->id_capacity = 0;
    // Pooled nodes gave up their host data when they were released, so only the nodes are freed.
    // The pool structure itself stays with whoever supplied it.
    if (ctx->node_pool) {
        global_tensor_list_destroy(ctx->node_pool->head, 0);
        ctx->node_pool->head = nullptr;
        ctx->node_pool->count = 0;
    }
    free(ctx->unpack_buffer);
    ctx->unpack_buffer = nullptr;
    for (uint32_t i = 0; i < ctx->tensor_array_num; i++) free(ctx->tensor_array_blocks[i]);
    free(ctx->tensor_array_blocks);
    ctx->tensor_array_blocks = nullptr;
    ctx->tensor_array_num = ctx->tensor_array_capacity = 0;
}

// The answer holds for the current group only, since each group header replaces timesteps.
int dynamic_context_is_global(const dynamic_context_t *ctx) { return ctx->timesteps == 1; }

// The key is the id shifted left by 16 with the consumer count below it, not a bare id. A null
// info enters a tensor that has no description yet.
void dynamic_context_tensor_push_front(dynamic_context_t *ctx, uint32_t key,
                                       const dynamic_tensor_info_t *info) {
    global_tensor_node_push_front_info(ctx->global_tensors, key, info, ctx->node_pool);
}

// Returns null for an id the table does not hold, so the caller decides whether that is an error;
// dynamic_context_tensor_set_info reports it instead.
global_tensor_node_t *dynamic_context_tensor_try_set_info(dynamic_context_t *ctx,
                                                          const dynamic_tensor_info_t *info) {
    return global_tensor_node_try_set_info(ctx->global_tensors, info);
}

global_tensor_node_t *dynamic_context_tensor_set_info(dynamic_context_t *ctx,
                                                      const dynamic_tensor_info_t *info) {
    return global_tensor_node_set_info(ctx->global_tensors, info);
}

// Only info->tensor_id is needed on entry. Afterwards info->shape points into the table's node, so
// it is good only while that entry lives and changes along with it.
int dynamic_context_tensor_find_info(dynamic_context_t *ctx, dynamic_tensor_info_t *info) {
    if (global_tensor_node_find_info(ctx->global_tensors, info)) return 1;
    printf("cannot find global info for tensor_id=%d\n", info->tensor_id);
    ::qk::fatal_assert(QK_SRC_PATH, "dynamic_context_tensor_find_info", 95, "0", "none.");
}

void dynamic_context_tensor_set_nchw(dynamic_context_t *ctx, uint32_t tensor_id, int n, int c,
                                     int h, int w) {
    global_tensor_node_t *node = global_tensor_node_find(tensor_id, ctx->global_tensors);
    if (!node) {
        printf("Cannot find tensor_id=%d\n", (int)tensor_id);
        ::qk::fatal_assert(QK_SRC_PATH, "dynamic_context_tensor_set_nchw", 55,
                           "node != ((void *)0)", "none.");
    }
    node->dims = 4;
    node->shape[0] = n;
    node->shape[1] = c;
    node->shape[2] = h;
    node->shape[3] = w;
    // The old element count belonged to the replaced shape, so it is cleared.
    node->elem_num = 0;
}

// A layer's output must already have an entry, from the group's list of new tensors or from the
// network's inputs and outputs.
void dynamic_context_global_set_output_info(dynamic_context_t *ctx,
                                            const dynamic_tensor_info_t *info) {
    QK_ASSERT_AT(dynamic_context_tensor_set_info(ctx, info) != nullptr,
                 "dynamic_context_global_set_output_info", 391,
                 "dynamic_context_tensor_set_info(ctx, info)", "none.");
}

// Returns 1 and changes nothing when the slot already holds the id, so a repeated call keeps the
// first entry and the uses it has left.
int dynamic_context_local_set_output_info(dynamic_context_t *, pipe_slot_t *slot,
                                          const local_output_info_t *out) {
    if (local_tensor_node_exists(slot->local_tensors, out->node.tensor_id)) return 1;
    local_tensor_node_push_front(slot->local_tensors, &out->node);
    return 0;
}

// Picks the address by flag and is_output: a flagged output gets the address bound to the network
// output, another flagged tensor starts at 0, and an unflagged one has its stream address
// relocated. Only inputs are then looked up in the table, which fills in dtype, dims and shape.
uint64_t dynamic_context_new_neuron_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info,
                                           int is_output, int flag) {
    info->reserved = 0;
    info->host_data = nullptr;
    info->host_data_bytes = 0;
    info->tensor_array_info = nullptr;
    info->elem_num = 0;
    if (flag && is_output == 1) {
        info->addr = dynamic_context_get_output_addr(ctx, (uint32_t)info->tensor_id);
        return info->addr;
    }
    info->addr = flag ? 0 : dynamic_context_full_relocate(ctx, info->addr);
    // Done last so that an address recorded in the table replaces the one worked out above.
    if (!is_output) dynamic_context_tensor_find_info(ctx, info);
    return info->addr;
}

// For a known tensor the table's description replaces the caller's in info. An unknown one is
// entered from info with a single consumer, id 5 as key 0x50001, and goes at the first recycling
// that names it.
void dynamic_context_new_shape_tensor(dynamic_context_t *ctx, dynamic_tensor_info_t *info) {
    if (global_tensor_node_find_info(ctx->global_tensors, info)) return;
    dynamic_context_tensor_push_front(ctx, (uint32_t)info->tensor_id << 16 | 1u, info);
}

// The id and address are taken before is_new is looked at, so the cursor moves by the same amount
// in both cases.
void dynamic_context_unpack_tensorarray_tensor(dynamic_context_t *ctx,
                                               dynamic_tensor_info_t *info, int is_new) {
    const uint32_t tensor_id = dynamic_stream_take<uint32_t>(ctx);
    const uint64_t addr = dynamic_stream_take<uint64_t>(ctx);
    info->tensor_id = (int32_t)tensor_id;
    // Only the ranges apply here; unlike in dynamic_context_full_relocate, an address below
    // neuron_base gets no coefficient offset.
    info->addr = addr ? dynamic_context_range_relocate(ctx, addr) : 0;
    if (is_new) {
        info->dtype = 0;
        info->dims = 0;
        info->shape = nullptr;
        info->host_data = nullptr;
        info->host_data_bytes = 0;
        info->elem_num = 0;
        info->tensor_array_info = new_tensor_array_block(ctx);
        return;
    }
    dynamic_context_tensor_find_info(ctx, info);
    info->host_data = nullptr;
    info->host_data_bytes = 0;
    // Only info receives the new block. The table entry has none until info is set into it.
    if (!info->tensor_array_info) info->tensor_array_info = new_tensor_array_block(ctx);
}

uint64_t dynamic_context_get_input_addr(dynamic_context_t *ctx, uint32_t tensor_id) {
    return find_addr_by_id(ctx, true, tensor_id);
}

uint64_t dynamic_context_get_output_addr(dynamic_context_t *ctx, uint32_t tensor_id) {
    return find_addr_by_id(ctx, false, tensor_id);
}

// A miss leaves *addr as the caller set it. Of several records with the same id the last one
// counts, while dynamic_context_get_input_addr takes the first.
void dynamic_context_try_get_input_addr(dynamic_context_t *ctx, uint32_t tensor_id,
                                        uint64_t *addr) {
    lookup_io_addr(ctx, true, tensor_id, true, addr);
}

void dynamic_context_try_get_output_addr(dynamic_context_t *ctx, uint32_t tensor_id,
                                         uint64_t *addr) {
    lookup_io_addr(ctx, false, tensor_id, true, addr);
}

// One use is the answer both without a table and for an id it does not list. The group header sets
// how many entries are searched.
int dynamic_context_find_split_consume(const dynamic_context_t *ctx, uint32_t tensor_id) {
    if (!ctx->split_consume) return 1;
    for (uint32_t i = 0; i < ctx->split_consume_num; i++)
        if (ctx->split_consume[i].tensor_id == tensor_id) return ctx->split_consume[i].consume_num;
    return 1;
}

// Copies the table's final description into the caller's output records, leaving their addresses
// alone. An output missing from the table stops the run, and each record's shape needs room for up
// to 8 extents.
void dynamic_context_assign_final_outputs(dynamic_context_t *ctx) {
    for (int32_t i = 0; i < ctx->output_num; i++) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)ctx->output_ids[i];
        dynamic_context_tensor_find_info(ctx, &info);
        dynamic_io_tensor_t *out = &ctx->outputs[i];
        out->dims = info.dims;
        if (info.dims > 0) memcpy(out->shape, info.shape, (size_t)info.dims * sizeof(int32_t));
        out->dtype = info.dtype;
        out->elem_num = info.elem_num;
    }
}

// Negative extents are passed over and so count as 1, while a 0 makes the result 0: {2, -1, 3}
// gives 6 and {2, 0, 3} gives 0. A tensor with no dims has one element.
int64_t get_tensor_element_num(const dynamic_tensor_info_t *info) {
    uint64_t count = 1;  // wraps rather than overflows on absurd shapes
    for (int32_t i = 0; i < info->dims; i++)
        if (info->shape[i] >= 0) count *= (uint64_t)info->shape[i];
    return (int64_t)count;
}
