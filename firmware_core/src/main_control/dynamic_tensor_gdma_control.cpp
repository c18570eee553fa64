// DMA steps of local groups. A load brings the slot's slice of a global
// tensor into local memory and enters it into the slot's local tensor table;
// a store writes a local tensor's slice back and updates the global tensor
// table; a move copies a slice between two global tensors; the coefficient
// loads bring weights in, once per group or for every slice.
//
// Every extent, offset and stride a record yields ends in a tpu_gdma_*
// command: the encoders cut the dimensions and the DMA model refuses any
// transfer that leaves the simulated memories. The steps themselves never
// touch memory through host pointers.
#include "dynamic_tensor_gdma_control.h"

#include <stdio.h>
#include <string.h>

#include "nodechip_dynamic_fullnet.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_utils.h"

// Steps run one after another from a command stream held in the context: a step reads its own
// record, resolves addresses through the context, derives the slot's batch and row slice, and
// issues its copies. Loads leave a node in the slot's local table, and a later store reads start,
// window and padding back from that node to find the same rows. Stores and moves refresh shapes in
// the global table, which loads and moves consult for geometry. Because the stream is sequential,
// a step has to consume its record even when it transfers nothing.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_tensor_gdma_control";

namespace {

constexpr const char *kLoad = "dynamic_load_neuron_ctrl";
constexpr const char *kStore = "dynamic_store_neuron_ctrl";
constexpr const char *kMove = "dynamic_move_neuron_ctrl";
constexpr const char *kCoeff = "dynamic_load_coeff_ctrl";
constexpr const char *kCoeffNeuron = "dynamic_load_coeff_neuron_ctrl";
constexpr uint64_t kUnmapped = ~0ull;
// Channels are dealt out over 64 lanes: channel position 65 falls on lane 1 in the second row of
// channels (65 % 64 = 1, 65 / 64 = 1).
constexpr uint32_t kLanes = 64;

// Copies the step's record into a zeroed one of its type and advances the
// read pointer; a size above the record stops before anything is copied.
template <typename T>
void read_record(dynamic_context_t *ctx, T *rec, const char *func, int line, const char *expr) {
    // Zeroing first gives the tail fields a defined value when the stream carries a record shorter
    // than T.
    memset(rec, 0, sizeof(T));
    QK_ASSERT_AT(ctx->layer_param_size <= sizeof(T), func, line, expr, "none.");
    dynamic_stream_read(ctx, rec, ctx->layer_param_size);
}
// A macro, so that __LINE__ is the caller's line and #type puts the record's name into the
// message.
#define READ_RECORD(ctx, rec, func, type) \
    read_record(ctx, rec, func, __LINE__, "ctx->layer_param_size <= sizeof(" #type ")")

// Shapes hold 8 entries: a node or output-info record claiming more is refused.
void check_dims(int32_t dims, const char *func, int line) {
    // The unsigned cast lets one comparison refuse negative counts as well: -1 becomes 4294967295.
    QK_ASSERT_AT((uint32_t)dims <= DYNAMIC_MAX_DIMS, func, line, "dims <= 8", "dims=%d", dims);
}

// An address that relocated to no neuron region is never transferred.
void check_mapped(uint64_t addr, const char *func, int line, const char *expr, uint32_t id) {
    QK_ASSERT_AT(addr != kUnmapped, func, line, expr,
                 "the address of tensor %u relocates to no neuron region", id);
}

// The kernel data type of a record's type, with its element size in bytes
// (0 for the 4-bit types and for unknown codes, which only pass with the
// assertion switch off).
struct elem_type {
    data_type_t dt;
    uint64_t size;
};

elem_type elem_type_of(uint32_t dtype) {
    static constexpr uint8_t kSizes[11] = {4, 2, 1, 1, 2, 2, 4, 4, 2, 0, 0};
    // Codes of 11 and above take size 0 instead of indexing past the table.
    return {tpu_type_convert((qk_data_type_t)dtype), dtype < 11 ? kSizes[dtype] : 0u};
}

// Zero is returned as it is, without asking the context to relocate it.
uint64_t neuron_relocate(const dynamic_context_t *ctx, uint64_t addr) {
    return addr ? dynamic_context_range_relocate(ctx, addr) : 0;
}

// Multiplies the half-open range [from, to), and an empty range gives 1. For {2, 16, 4, 28, 28},
// product(shape, 3, 5) is 784.
uint32_t product(const int32_t *shape, int from, int to) {
    uint32_t p = 1;
    for (int i = from; i < to; i++) p *= (uint32_t)shape[i];
    return p;
}

// Four-dim geometry of a tensor: channels, depth, height, width.
struct geometry {
    // Batches are left out because the steps take them from the slot (n_idx and n_slice). Depth
    // stays 1 unless group_type is 1 and the tensor has more than 4 dims.
    uint32_t ch, d, h, w;
};

// Geometry of a global tensor from its table entry (which info receives).
geometry global_geometry(dynamic_context_t *ctx, uint32_t id, dynamic_tensor_info_t *info,
                         const char *func) {
    *info = dynamic_tensor_info_t{};
    info->tensor_id = (int32_t)id;
    dynamic_context_tensor_find_info(ctx, info);
    check_dims(info->dims, func, __LINE__);
    int32_t s4[4];
    assign_shape_by_dim(info, s4, 4);
    geometry g{(uint32_t)s4[1], 1, (uint32_t)s4[2], (uint32_t)s4[3]};
    // Here depth gets its own field and the dims from index 4 on fold into the width: {2, 16, 4,
    // 28, 28} gives d 4, h 28 and w 28. Otherwise d stays 1 and the extents from
    // assign_shape_by_dim stand.
    if (ctx->group_type == 1 && info->dims > 4) {
        g.d = (uint32_t)info->shape[2];
        g.h = (uint32_t)info->shape[3];
        g.w = product(info->shape, 4, info->dims);
    }
    return g;
}

// The group input record of a source id: null outside h split, where the
// records are not read. A miss is reported; with the switch off the first
// record stands in.
const fw_input_tensor_info_t *group_input_record(const dynamic_context_t *ctx, uint32_t id,
                                                 const char *func, int line) {
    const bool h_split = ctx->wide_inputs && ctx->group_in_records;
    // group_in_ids and group_in_records run in parallel: the index that matches the id also
    // selects the record.
    for (uint32_t i = 0; i < ctx->group_in_num; i++)
        if (ctx->group_in_ids[i] == id) return h_split ? &ctx->group_in_records[i] : nullptr;
    printf("[ERR] Cannot find group input tensor id %d.\n", (int)id);
    QK_REQ_ASSERT_AT(false, func, line, "0");
    return h_split && ctx->group_in_num ? &ctx->group_in_records[0] : nullptr;
}

// The rows of a slot's slice: first real row, padding rows above it, real
// rows, rows of the window, and the group's top padding.
struct h_window {
    // rows counts what is really transferred, while window is the nominal slice height with
    // padding included, so rows can be smaller than window at the top and bottom edges.
    uint32_t start, pad, rows, window, top;
};

h_window whole_rows(uint32_t h) { return {0, 0, h, h, 0}; }

// The slice of h step `step`, window `slice` and top padding `top` at h
// index k over h rows; all comparisons unsigned.
h_window split_rows(uint32_t k, uint32_t step, uint32_t slice, uint32_t top, uint32_t h) {
    // pos counts rows that include the top padding. With step 8, slice 10, top 1 and h 32: k = 0
    // gives pad 1, start 0 and rows 9; k = 1 gives start 7 and rows 10; k = 3 starts at 23, where
    // 23 + 10 passes 32, so rows is 9.
    const uint32_t pos = k * step;
    h_window r{0, 0, 0, slice, top};
    if (pos <= top) {
        r.pad = top - pos;
        // The padding rows come out of the window first; what remains is capped at h for tensors
        // shorter than the window.
        const uint32_t real = slice - r.pad;
        r.rows = real < h ? real : h;
        return r;
    }
    r.start = pos - top;
    // The sum is taken in 64 bits so that a large window cannot wrap round and seem to fit.
    r.rows = (uint64_t)r.start + slice <= h ? slice : h - r.start;
    return r;
}

h_window group_rows(const pipe_slot_t *slot, const fw_input_tensor_info_t *in, uint32_t h) {
    if (!in) return whole_rows(h);
    // Distance between the first rows of neighbouring slices. A slice of 10 rows under a window of
    // 3 with stride 1 holds 8 window positions, so the next slice begins 10 + 1 - 3 = 8 rows on
    // and the two overlap by 2.
    const uint32_t step = (uint32_t)in->h_slice + in->h_stride - in->h_window;
    return split_rows((uint32_t)slot->h_idx, step, in->h_slice, in->h_pad_up, h);
}

using qk::align_up_u64;
// Rows of channels needed on the lanes: 64 channels take 1, 65 take 2.
uint64_t ceil_lanes(uint64_t ch) { return (ch + kLanes - 1) / kLanes; }

// Local channel stride of a slice of rows x w in elements.
uint64_t local_cstride(uint64_t rows, uint64_t w, data_type_t dt) {
    // Each channel is rounded up to a multiple of what tpu_eu_num gives for the type: 300 elements
    // with a count of 32 occupy 320.
    return align_up_u64(rows * w, (uint64_t)tpu_eu_num(dt));
}

dim4 d4(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
    return {(int)n, (int)c, (int)h, (int)w};
}

// Global NCDHW strides of a tensor with ch channels.
dim4 global_stride(uint64_t ch, const geometry &g) {
    // Depth lies between channel and height, so a step of one channel passes d planes. With ch 16,
    // d 4, h 28 and w 28 the plane is 784 elements, the channel stride 3136 and the batch stride
    // 50176.
    const uint64_t plane = (uint64_t)g.h * g.w;
    return d4(g.d * ch * plane, g.d * plane, g.w, 1);
}

// A local tensor node of the slice words and a shape.
local_tensor_payload_t new_node(uint32_t id, const h_window &r, int32_t pad, int32_t dims,
                                uint32_t use_count, int32_t elem_num, int32_t dtype) {
    local_tensor_payload_t node{};
    node.tensor_id = id;
    // The three slice words are padding, start and window in that order; dynamic_store_neuron_ctrl
    // reads them back to recompute the rows. The shape stays zero for the caller to fill.
    node.slice[0] = pad;
    node.slice[1] = (int32_t)r.start;
    node.slice[2] = (int32_t)r.window;
    node.dims = dims;
    node.remain_use = (uint8_t)use_count;
    node.elem_num = elem_num;
    node.dtype = dtype;
    return node;
}

// Writes a slice's shape into the global entry of id: dims and shape given,
// with shape[0] = batches and shape[1] = ch; addr 0 leaves the address.
void set_global_shape(dynamic_context_t *ctx, uint32_t id, uint64_t addr, uint32_t dtype,
                      int32_t dims, const int32_t *shape, int32_t batches, int32_t ch,
                      int32_t elem_num) {
    int32_t out[DYNAMIC_MAX_DIMS];
    // Copies 8 entries whatever dims says, so callers must pass a full-length array.
    memcpy(out, shape, sizeof(out));
    out[0] = batches;
    out[1] = ch;
    const global_tensor_node_t *entry = global_tensor_node_find(id, ctx->global_tensors);
    dynamic_tensor_info_t info{};
    info.tensor_id = (int32_t)id;
    info.addr = addr;
    info.dtype = (int32_t)dtype;
    info.dims = dims;
    info.shape = out;
    info.elem_num = elem_num;
    // Carried over from the present entry so that the update passes the same pointer on; null when
    // id has no entry.
    info.tensor_array_info = entry ? entry->tensor_array_info : nullptr;
    dynamic_context_global_set_output_info(ctx, &info);
}

// ---- loads ------------------------------------------------------------------------------

// The two load records in one form.
struct load_args {
    uint64_t src_addr;
    uint32_t local_addr, local_id, src_id, pos, ch_override, dtype, mode, use_count;
};

load_args load_record(dynamic_context_t *ctx) {
    load_args a{};
    // Type 0 packs two values into src_id_pos: 0x00410007 means source id 7 at channel position
    // 65. Its address is looked up by source id.
    if (ctx->gdma_type == 0) {
        fw_gdma_ld_in_neuron_t rec;
        READ_RECORD(ctx, &rec, kLoad, fw_gdma_ld_in_neuron_t);
        a = {0, rec.local_addr, rec.local_id, rec.src_id_pos & 0xffffu, rec.src_id_pos >> 16,
             rec.ch_override, rec.dtype, rec.mode, rec.use_count};
        a.src_addr = dynamic_context_get_input_addr(ctx, a.src_id);
        return a;
    }
    fw_gdma_ld_itm_extend_neuron_t rec;
    READ_RECORD(ctx, &rec, kLoad, fw_gdma_ld_itm_extend_neuron_t);
    a = {0, rec.local_addr, rec.local_id, rec.src_id, rec.start_pos, rec.ch_override, rec.dtype,
         rec.mode, rec.use_count};
    // An address in the record is relocated; zero means that the address comes from the global
    // table, under local_id rather than src_id.
    if (rec.src_addr) {
        a.src_addr = neuron_relocate(ctx, rec.src_addr);
    } else {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)a.local_id;
        dynamic_context_tensor_find_info(ctx, &info);
        a.src_addr = info.addr;
    }
    return a;
}

}  // namespace

// Resolves the source address, works out the slot's rows, copies one depth plane at a time and
// then registers the slice. Registration happens even when an empty extent suppresses the copy, so
// later steps still find the node.
void dynamic_load_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int) {
    if (ctx->gdma_type == 2) {
        printf("[ERR] invalid GDMA type %d\n", (int)ctx->gdma_type);
        QK_REQ_ASSERT_AT(false, kLoad, __LINE__, "0");
        // The record is skipped unread so that the stream stands at the next step's data if the
        // assertion does not stop.
        dynamic_stream_skip(ctx, ctx->layer_param_size);
        return;
    }
    const load_args a = load_record(ctx);
    uint64_t src = a.src_addr;
    // When both ids are the same, a non-zero address in the global table takes precedence over the
    // one load_record found.
    if (a.local_id == a.src_id) {
        const global_tensor_node_t *entry = global_tensor_node_find(a.src_id, ctx->global_tensors);
        if (entry && entry->addr) src = entry->addr;
    }
    check_mapped(src, kLoad, __LINE__, "src_addr != 0xFFFFFFFFFFFFFFFF", a.src_id);

    dynamic_tensor_info_t info;
    const geometry g = global_geometry(ctx, a.src_id, &info, kLoad);
    h_window r = whole_rows(g.h);
    if (ctx->wide_inputs) {
        // A tensor of height 1 is not split: every h index gets its single row, and no group
        // record is looked up.
        r = {0, 0, 1, 1, 0};
        if (g.h != 1) r = group_rows(slot, group_input_record(ctx, a.src_id, kLoad, __LINE__), g.h);
    }
    const elem_type et = elem_type_of(a.dtype);
    const uint64_t n = (uint32_t)slot->n_slice;
    const uint64_t cs = local_cstride(r.rows, g.w, et.dt);
    // One batch takes all its rows of channels before the next begins: 65 channels at a stride of
    // 320 give 640 elements.
    const uint64_t ns = ceil_lanes(g.ch) * cs;
    if (n && g.ch && r.rows && g.w && g.d) {
        const uint64_t lane_bytes = (uint64_t)tpu_local_mem_size_per_npu();
        // The position selects a start lane and a row of channels within it: pos 65 adds one
        // lane's memory plus one channel stride in bytes.
        const local_addr_t base = (local_addr_t)(a.local_addr + lane_bytes * (a.pos % kLanes) +
                                                 (a.pos / kLanes) * cs * et.size);
        const uint64_t plane = (uint64_t)g.h * g.w;
        // Element offset of the slice's first row: the whole batches before n_idx, then the start
        // rows within the plane.
        const uint64_t offset =
            ((uint64_t)(uint32_t)slot->n_idx * g.ch * g.d * g.h + r.start) * g.w;
        const dim4 lstride = d4(ns, cs, g.w, 1);
        const dim4 gstride = global_stride(g.ch, g);
        // A command takes four dims, so depth is walked here. Local memory puts depth outside the
        // batches (n * ns elements per plane), while global memory has the planes h * w apart
        // inside each channel.
        for (uint64_t k = 0; k < g.d; k++) {
            const local_addr_t local = (local_addr_t)(base + k * n * ns * et.size);
            const uint64_t elems = offset + k * plane;
            if (a.mode != 3) {
                const dim4 shape = d4(n, g.ch, r.rows, g.w);
                tpu_gdma_cpy_S2L(local, src + elems * et.size, &shape, &lstride, &gstride, et.dt);
                continue;
            }
            const dim4 shape = d4(n, a.ch_override, r.rows, g.w);
            // In mode 3 each source channel is spread over ch_override channels: with ch_override
            // 4, source channel 2 starts 8 lanes after the base. The source advances by d planes,
            // a whole channel.
            for (uint64_t c = 0; c < g.ch; c++)
                tpu_gdma_channel_bcast_S2L(
                    (local_addr_t)(local + lane_bytes * c * a.ch_override),
                    src + (elems + c * g.d * plane) * et.size, &shape, &lstride, &gstride, et.dt);
        }
    }

    local_tensor_table_t *table = slot->local_tensors;
    // A node that is already present is kept and not refreshed with this slice.
    if (!local_tensor_node_exists(table, a.local_id)) {
        local_tensor_payload_t node = new_node(a.local_id, r, (int32_t)r.pad, info.dims,
                                               a.use_count, info.elem_num, info.dtype);
        if (info.dims > 0) memcpy(node.shape, info.shape, (size_t)info.dims * sizeof(int32_t));
        // The override becomes the channel count that later steps read for the local tensor.
        if (a.ch_override) node.shape[1] = (int32_t)a.ch_override;
        local_tensor_node_push_front(table, &node);
    }
    // The source is registered under its own id too when the ids differ. This node holds the
    // slice's extents and the group's top padding, where the first one holds the padding of this
    // slice alone.
    if (a.src_id != a.local_id && !local_tensor_node_exists(table, a.src_id)) {
        local_tensor_payload_t node =
            new_node(a.src_id, r, (int32_t)r.top, info.dims, 1, info.elem_num, info.dtype);
        node.shape[0] = (int32_t)n;
        node.shape[1] = (int32_t)g.ch;
        node.shape[2] = (int32_t)r.rows;
        node.shape[3] = (int32_t)g.w;
        local_tensor_node_push_front(table, &node);
    }
}

// ---- stores -----------------------------------------------------------------------------

namespace {

struct store_args {
    uint64_t dst_addr;
    // ch_info holds the destination's channel total in the high half and the first channel to
    // write in the low half: 0x00200010 is 32 channels, starting at 16.
    uint32_t local_addr, local_id, ch_info, dst_id, dtype;
};

store_args store_record(dynamic_context_t *ctx) {
    if (ctx->gdma_type == 1) {
        fw_gdma_st_out_neuron_t rec;
        READ_RECORD(ctx, &rec, kStore, fw_gdma_st_out_neuron_t);
        store_args a{0, rec.local_addr, rec.local_id, rec.ch_info, rec.dst_id, rec.dtype};
        // A non-zero channel total means that the slice goes into tensor dst_id, so that id
        // supplies the address; otherwise the local tensor's own id does.
        const uint32_t id = (a.ch_info >> 16) ? a.dst_id : a.local_id;
        a.dst_addr = dynamic_context_get_output_addr(ctx, id);
        return a;
    }
    fw_gdma_st_itm_neuron_t rec;
    READ_RECORD(ctx, &rec, kStore, fw_gdma_st_itm_neuron_t);
    store_args a{0, rec.local_addr, rec.local_id, rec.ch_info, rec.dst_id, rec.dtype};
    // A zero address in the record falls back on the output address of dst_id.
    a.dst_addr = rec.dst_addr ? neuron_relocate(ctx, rec.dst_addr)
                              : dynamic_context_get_output_addr(ctx, a.dst_id);
    return a;
}

// Geometry of a local tensor node.
geometry node_geometry(const dynamic_context_t *ctx, const local_tensor_payload_t &node) {
    // Absent dims count as 1, and those from index 3 on multiply into the width: {2, 16, 28, 7, 4}
    // gives w 28 outside group type 1.
    const int dims = node.dims;
    geometry g{dims < 2 ? 1u : (uint32_t)node.shape[1], 1, dims < 3 ? 1u : (uint32_t)node.shape[2],
               dims < 4 ? 1u : product(node.shape, 3, dims)};
    if (ctx->group_type == 1 && dims > 4) {
        g.d = (uint32_t)node.shape[2];
        g.h = (uint32_t)node.shape[3];
        g.w = product(node.shape, 4, dims);
    }
    return g;
}

// Writes the slice into the entry of id when the table has one; the address
// only where the entry has none.
void update_store_entry(dynamic_context_t *ctx, uint32_t id, uint64_t dst, uint32_t dtype,
                        const local_tensor_payload_t &node, int32_t batches, uint32_t ch) {
    const global_tensor_node_t *entry = global_tensor_node_find(id, ctx->global_tensors);
    if (!entry) return;
    set_global_shape(ctx, id, entry->addr == 0 ? dst : 0, dtype, node.dims, node.shape, batches,
                     (int32_t)ch, node.elem_num);
}

}  // namespace

// Takes the rows to write from the local node, not from the slot's h index, so the store follows
// whatever slice the node describes. Existing global entries are updated even when nothing is
// transferred.
void dynamic_store_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int) {
    const store_args a = store_record(ctx);
    check_mapped(a.dst_addr, kStore, __LINE__, "dst_addr != 0xFFFFFFFFFFFFFFFF", a.dst_id);

    local_tensor_payload_t node{};
    local_tensor_node_find(slot->local_tensors, a.local_id, &node);
    check_dims(node.dims, kStore, __LINE__);
    const geometry g = node_geometry(ctx, node);
    const uint32_t h_idx = (uint32_t)node.slice[1];
    // Padding rows belong to the window but not to the tensor. Start 0, window 10 and padding 1
    // end at row 9; start 23 without padding ends at 33 and is cut to a height of 32, leaving 9
    // rows.
    const uint32_t end = h_idx + (uint32_t)node.slice[2] - (uint32_t)node.slice[0];
    const uint32_t rows = (g.h < end ? g.h : end) - h_idx;

    uint32_t chd = a.ch_info >> 16, o = a.ch_info & 0xffffu;
    // Placement counts only when the destination has more channels than the local tensor: 16
    // channels written into 32 at offset 16 fill channels 16 to 31. Otherwise the record's total
    // and offset are dropped.
    const bool placed = chd > g.ch;
    if (!placed) chd = g.ch, o = 0;

    const elem_type et = elem_type_of(a.dtype);
    const uint64_t n = (uint32_t)slot->n_slice;
    const uint64_t n_idx = (uint32_t)slot->n_idx;
    if (g.ch && n && rows && g.w) {
        const uint64_t cs = local_cstride(rows, g.w, et.dt);
        const uint64_t ns = ceil_lanes(chd) * cs;
        const uint64_t plane = (uint64_t)g.h * g.w;
        // Counted in destination channels, since each earlier batch there spans chd of them.
        const uint64_t offset = ((n_idx * chd + o) * g.d * g.h + h_idx) * g.w;
        const dim4 shape = d4(n, g.ch, rows, g.w);
        const dim4 gstride = global_stride(chd, g);
        const dim4 lstride = d4(ns, cs, g.w, 1);
        for (uint64_t k = 0; k < g.d; k++)
            tpu_gdma_cpy_L2S(a.dst_addr + (offset + k * plane) * et.size,
                             (local_addr_t)(a.local_addr + k * n * ns * et.size), &shape,
                             &gstride, &lstride, et.dt);
    }

    // The batch extent recorded is the one reached after this slice: n_idx 4 with n_slice 4
    // records 8.
    const int32_t batches = (int32_t)(n_idx + n);
    update_store_entry(ctx, a.local_id, a.dst_addr, a.dtype, node, batches, g.ch);
    // A placed store describes two tensors: the local id keeps its own channel count, and dst_id
    // gets the full total.
    if (placed) update_store_entry(ctx, a.dst_id, a.dst_addr, a.dtype, node, batches, chd);
}

// ---- moves ------------------------------------------------------------------------------

void dynamic_move_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int) {
    uint64_t src, dst;
    uint32_t src_info, dst_info, dst_id, dtype;
    // Type 7 carries both addresses in its record; the other form looks its destination up by
    // dst_id. The source is relocated further down for both.
    if (ctx->gdma_type == 7) {
        fw_gdma_mv_itm_neuron_t rec;
        READ_RECORD(ctx, &rec, kMove, fw_gdma_mv_itm_neuron_t);
        src = rec.src_addr, dst = neuron_relocate(ctx, rec.dst_addr);
        src_info = rec.src_info, dst_info = rec.dst_info, dst_id = rec.dst_id, dtype = rec.dtype;
    } else {
        fw_gdma_mv_out_neuron_t rec;
        READ_RECORD(ctx, &rec, kMove, fw_gdma_mv_out_neuron_t);
        src = rec.src_addr;
        src_info = rec.src_info, dst_info = rec.dst_info, dst_id = rec.dst_id, dtype = rec.dtype;
        dst = dynamic_context_get_output_addr(ctx, dst_id);
    }
    // The halves differ in meaning: the source has its id low and its channels high, the
    // destination its channel offset low and its channel total high.
    const uint32_t src_id = src_info & 0xffffu, chs = src_info >> 16;
    const uint32_t o = dst_info & 0xffffu, chd = dst_info >> 16;
    src = neuron_relocate(ctx, src);
    // These calls receive the addresses by pointer and can replace them, so the mapping checks
    // come afterwards.
    dynamic_context_try_get_input_addr(ctx, src_id, &src);
    dynamic_context_try_get_output_addr(ctx, dst_id, &dst);
    check_mapped(src, kMove, __LINE__, "src_addr != 0xFFFFFFFFFFFFFFFF", src_id);
    check_mapped(dst, kMove, __LINE__, "dst_addr != 0xFFFFFFFFFFFFFFFF", dst_id);

    dynamic_tensor_info_t info;
    const geometry g = global_geometry(ctx, src_id, &info, kMove);
    const h_window r = group_rows(slot, group_input_record(ctx, src_id, kMove, __LINE__), g.h);
    const elem_type et = elem_type_of(dtype);
    const uint64_t n = (uint32_t)slot->n_slice;
    const uint64_t n_idx = (uint32_t)slot->n_idx;
    if (n && chs && r.rows && g.w) {
        // Both sides use the same start row but their own channel count per batch; the destination
        // also adds its channel offset.
        const uint64_t src_off = (n_idx * chs * g.d * g.h + r.start) * g.w;
        const uint64_t dst_off = ((n_idx * chd + o) * g.d * g.h + r.start) * g.w;
        const uint64_t plane = (uint64_t)g.h * g.w;
        // Depth folds into the channel dimension, so one command covers the planes: 16 channels of
        // depth 4 become 64 planes, each h * w after the last.
        const dim4 shape = d4(n, (uint64_t)chs * g.d, r.rows, g.w);
        const dim4 dstride = d4((uint64_t)chd * g.d * plane, plane, g.w, 1);
        const dim4 sstride = d4((uint64_t)chs * g.d * plane, plane, g.w, 1);
        tpu_gdma_cpy_S2S(dst + dst_off * et.size, src + src_off * et.size, &shape, &dstride,
                         &sstride, et.dt);
    }
    // Sized and zeroed to 8 entries because set_global_shape copies that many.
    int32_t shape[DYNAMIC_MAX_DIMS] = {};
    if (info.dims > 0) memcpy(shape, info.shape, (size_t)info.dims * sizeof(int32_t));
    set_global_shape(ctx, dst_id, 0, dtype, info.dims, shape, (int32_t)(n_idx + n), (int32_t)chd,
                     info.elem_num);
}

// ---- coefficients -----------------------------------------------------------------------

void dynamic_load_coeff_ctrl(dynamic_context_t *ctx, pipe_slot_t *, int first_pass) {
    fw_gdma_coeff_t rec;
    READ_RECORD(ctx, &rec, kCoeff, fw_gdma_coeff_t);
    // The return comes after the read, so the stream has already moved past the record. A reused
    // coefficient is loaded in the first pass only.
    if (rec.reuse && !first_pass) return;
    const uint32_t A = rec.ab & 0xffffu, B = rec.ab >> 16;
    const uint32_t P = rec.pq & 0xffffu, Q = rec.pq >> 16;
    dim4 shape;
    // With A 32, B 8 and 4 groups, layout 2 gives n 32 and c 8; zero groups give n 0 and end in
    // the return below. In the other case A 64, B 128, P 3 and Q 3 give 1 x 64 x 9 x 128.
    if (rec.layout == 2) {
        const uint32_t g = rec.groups;
        shape = d4((uint64_t)B * g, g ? A / g : 0, Q, P);
    } else {
        shape = d4(1, A, (uint64_t)Q * P, B);
    }
    // The dims are signed ints, so this test also stops products that turned negative on
    // conversion.
    if (shape.n <= 0 || shape.c <= 0 || shape.h <= 0 || shape.w <= 0) return;
    // Coefficient addresses are offset by the context's coeff_offset and do not pass through
    // neuron_relocate.
    const uint64_t src = rec.addr + ctx->coeff_offset;
    check_mapped(src, kCoeff, __LINE__, "src_addr != 0xFFFFFFFFFFFFFFFF", 0);
    const elem_type et = elem_type_of(rec.dtype);
    dim4 lstride, gstride;
    // The stride call takes the index of the lane in which local_addr falls, hence the division by
    // one lane's memory.
    tpu_compact_stride(&lstride, (int)(rec.local_addr / (uint32_t)tpu_local_mem_size_per_npu()),
                       &shape);
    tpu_continuous_stride(&gstride, &shape);
    tpu_gdma_cpy_S2L(rec.local_addr, src, &shape, &lstride, &gstride, et.dt);
}

void dynamic_load_coeff_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass) {
    fw_gdma_coeff_neuron_t rec;
    READ_RECORD(ctx, &rec, kCoeffNeuron, fw_gdma_coeff_neuron_t);
    fw_dynamic_output_info_t out{};
    int32_t out_shape[DYNAMIC_MAX_DIMS] = {};
    if ((rec.flags >> 4) && rec.register_flag) {
        // The second record has its own 4-byte size word in front; storing it in layer_param_size
        // lets the same bounded read apply. Both have to be consumed for the next step to start at
        // the right place.
        ctx->layer_param_size = dynamic_stream_take<uint32_t>(ctx);
        READ_RECORD(ctx, &out, kCoeffNeuron, fw_dynamic_output_info_t);
        check_dims(out.dims, kCoeffNeuron, __LINE__);
        memcpy(out_shape, (const uint8_t *)&out + offsetof(fw_dynamic_output_info_t, shape),
               sizeof(out_shape));
    }
    geometry g{rec.w_ch >> 16, 1, rec.h_window & 0xffffu, rec.w_ch & 0xffffu};
    // out.dims is 0 when no second record came, so the extents from the first record stand.
    if (ctx->group_type == 1 && out.dims > 4) {
        g.d = (uint32_t)out_shape[2];
        g.h = (uint32_t)out_shape[3];
        g.w = product(out_shape, 4, out.dims);
    }
    // The step arrives ready computed here, whereas group_rows derives it from slice, stride and
    // window.
    const uint32_t step = rec.step_pad & 0xffffu, top = rec.step_pad >> 16;
    const uint32_t window = rec.h_window >> 16;
    h_window r = whole_rows(g.h);
    if (ctx->wide_inputs)
        r = g.h == 1 ? h_window{0, 0, 1, 1, top}
                     : split_rows((uint32_t)slot->h_idx, step, window, top, g.h);

    // A batch-free tensor is loaded as one batch from index 0, whatever batch range the slot has.
    const uint64_t n = rec.batch_free ? 1 : (uint32_t)slot->n_slice;
    const uint64_t batch = rec.batch_free ? 0 : (uint32_t)slot->n_idx;
    // A non-zero low nibble of flags limits the transfer to the first pass.
    const bool runs = (rec.flags & 0xfu) == 0 || first_pass;
    if (runs && n && g.ch && r.rows && g.w && g.d) {
        const uint64_t src = rec.addr + ctx->coeff_offset;
        check_mapped(src, kCoeffNeuron, __LINE__, "src_addr != 0xFFFFFFFFFFFFFFFF", rec.tensor_id);
        const elem_type et = elem_type_of(rec.dtype);
        // Channels are packed at rows * w, without the rounding that local_cstride applies.
        const uint64_t row_elems = (uint64_t)r.rows * g.w;
        const uint64_t nsc = ceil_lanes(g.ch) * row_elems;
        const uint64_t plane = (uint64_t)g.h * g.w;
        const uint64_t offset = (batch * g.ch * g.d * g.h + r.start) * g.w;
        const dim4 shape = d4(n, g.ch, r.rows, g.w);
        const dim4 lstride = d4(nsc, row_elems, g.w, 1);
        const dim4 gstride = global_stride(g.ch, g);
        for (uint64_t k = 0; k < g.d; k++)
            tpu_gdma_cpy_S2L((local_addr_t)(rec.local_addr + k * n * nsc * et.size),
                             src + (offset + k * plane) * et.size, &shape, &lstride, &gstride,
                             et.dt);
    }
    // Registration does not depend on the transfer: a pass that skips the copy still enters the
    // node.
    if (!rec.register_flag) return;
    local_tensor_payload_t node =
        new_node(rec.tensor_id, r, (int32_t)top, out.dims, rec.use_count, 0, (int32_t)rec.dtype);
    memcpy(node.shape, out_shape, (size_t)out.dims * sizeof(int32_t));
    local_tensor_node_push_front(slot->local_tensors, &node);
}
