// The dynamic-network request: parses the payload, runs the compiled stream
// group by group and writes the output shapes back. Global groups go to
// their controller; local groups run a software pipeline of slots in which
// every layer and DMA-step record of a timestep works on the slice its stage
// holds.
#include "nodechip_dynamic_fullnet.h"
#include "dynamic_global_control.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <vector>

#include "dynamic_tensor_gdma_control.h"
#include "firmware_profile.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

// Interprets a compiled command stream: qk_api_dynamic_fullnet decodes the request, dynamic_init
// prepares the dispatch tables and the context, and dynamic_fullnet_compile walks the groups. A
// record's type indexes one of three tables, and the controller found there runs on the record's
// data. The shared state is the cursor ctx->stream, so a reader must consume exactly its own words
// before the next one runs. Local groups replay the same records once per pipeline iteration.
// nodechip_dynamic_fullnet_compile is a second entry, for callers that already hold the decoded
// tensor records and a stream pointer.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/nodechip_dynamic_fullnet_compile";

// Static storage starts the three tables at null, which layer_func and fw_tensor_gdma_call test
// for before a row is called. The array sizes are the exclusive upper bounds for types read from
// the stream.
dynamic_global_layer_func_t global_func_map[DYNAMIC_LAYER_TYPE_NUM];
dynamic_local_layer_func_t local_func_map[DYNAMIC_LAYER_TYPE_NUM];
dynamic_gdma_func_t gdma_func_map[DYNAMIC_GDMA_TYPE_NUM];
int32_t func_map_inited;

namespace {

constexpr const char *kHandler = "qk_api_dynamic_fullnet";
constexpr const char *kLocal = "fw_call_local_layer";
// The comparison leaves out the top four bits because they hold the version: 0x2F00FFFF masks to
// 0x0F00FFFF, matches kMarker and yields version 2.
constexpr uint32_t kMarkerMask = 0x0FFFFFFFu;
constexpr uint32_t kMarker = 0x0F00FFFFu;

// ---- dispatch tables ----------------------------------------------------------------

// Every controller or step in the build, by its type. A type without a row
// stays null and the interpreter reports it.
void fill_func_maps() {
    // FW_LAYER_BINARYSHIFT has a row here and none in global_func_map, so a global group that
    // names it ends in the null report of layer_func. A new layer type needs a row in each table
    // whose groups may contain it.
    local_func_map[FW_LAYER_RELU] = dynamic_relu_layer_ctrl;
    local_func_map[FW_LAYER_CONCAT] = dynamic_concat_layer_ctrl;
    local_func_map[FW_LAYER_BATCHNORM] = dynamic_batchnorm_layer_ctrl;
    local_func_map[FW_LAYER_SCALE] = dynamic_scale_layer_ctrl;
    local_func_map[FW_LAYER_ELTWISE] = dynamic_eltwise_layer_ctrl;
    local_func_map[FW_LAYER_PRELU] = dynamic_prelu_layer_ctrl;
    local_func_map[FW_LAYER_RESHAPE] = dynamic_reshape_layer_ctrl;
    local_func_map[FW_LAYER_SOFTMAX] = dynamic_softmax_layer_ctrl;
    local_func_map[FW_LAYER_DECONV] = dynamic_deconv_layer_ctrl;
    local_func_map[FW_LAYER_MULSHIFT] = dynamic_mulshift_layer_ctrl;
    local_func_map[FW_LAYER_ARG] = dynamic_arg_layer_ctrl;
    local_func_map[FW_LAYER_SELECT] = dynamic_select_layer_ctrl;
    local_func_map[FW_LAYER_BCBINARY] = dynamic_bcbinary_layer_ctrl;
    local_func_map[FW_LAYER_CONSTBINARY] = dynamic_constbinary_layer_ctrl;
    local_func_map[FW_LAYER_ELTBINARY] = dynamic_eltbinary_layer_ctrl;
    local_func_map[FW_LAYER_ACTIVE] = dynamic_active_layer_ctrl;
    local_func_map[FW_LAYER_REDUCE_FULL] = dynamic_reduce_full_layer_ctrl;
    local_func_map[FW_LAYER_UPSAMPLE] = dynamic_upsample_layer_ctrl;
    local_func_map[FW_LAYER_CAST] = dynamic_cast_layer_ctrl;
    local_func_map[FW_LAYER_LUT] = dynamic_lut_layer_ctrl;
    local_func_map[FW_LAYER_BINARYSHIFT] = dynamic_binaryshift_layer_ctrl;
    local_func_map[FW_LAYER_TPU] = dynamic_tpu_layer_ctrl;
    local_func_map[FW_LAYER_QUANT_DIV] = dynamic_quant_div_layer_ctrl;
    local_func_map[FW_LAYER_GROUP_NORM] = dynamic_group_norm_layer_ctrl;
    local_func_map[FW_LAYER_TRIANGULARIZE] = dynamic_triangularize_layer_ctrl;
    local_func_map[FW_LAYER_LAYER_NORM] = dynamic_layer_norm_layer_ctrl;
    local_func_map[FW_LAYER_REQUANT_FLOAT] = dynamic_requant_float_layer_ctrl;
    local_func_map[FW_LAYER_REQUANT_INT] = dynamic_requant_int_layer_ctrl;
    local_func_map[FW_LAYER_DEQUANT_FLOAT] = dynamic_dequant_float_layer_ctrl;
    local_func_map[FW_LAYER_CLIP] = dynamic_clip_layer_ctrl;
    local_func_map[FW_LAYER_STRIDESLICE] = dynamic_strideslice_layer_ctrl;
    local_func_map[FW_LAYER_CONV3D] = dynamic_conv3d_layer_ctrl;
    local_func_map[FW_LAYER_POOL3D] = dynamic_pooing3d_layer_ctrl;
    local_func_map[FW_LAYER_DEQUANT_INT] = dynamic_dequant_int_layer_ctrl;
    local_func_map[FW_LAYER_PIXEL_NORM] = dynamic_pixel_norm_layer_ctrl;
    // Convolution and pooling, with their own h-window arithmetic.
    local_func_map[FW_LAYER_CONV] = dynamic_conv_layer_ctrl;
    local_func_map[FW_LAYER_POOL] = dynamic_pool_layer_ctrl;
    // Several transfer types share a controller. fw_tensor_gdma_call stores the type in
    // ctx->gdma_type before the call, so the shared code can still tell them apart.
    gdma_func_map[FW_GDMA_LD_IN_NEURON] = dynamic_load_neuron_ctrl;
    gdma_func_map[FW_GDMA_ST_OUT_NEURON] = dynamic_store_neuron_ctrl;
    gdma_func_map[FW_GDMA_LD_ITM_NEURON] = dynamic_load_neuron_ctrl;
    gdma_func_map[FW_GDMA_ST_ITM_NEURON] = dynamic_store_neuron_ctrl;
    gdma_func_map[FW_GDMA_COEFF] = dynamic_load_coeff_ctrl;
    gdma_func_map[FW_GDMA_COEFF_NEURON] = dynamic_load_coeff_neuron_ctrl;
    gdma_func_map[FW_GDMA_MV_ITM_NEURON] = dynamic_move_neuron_ctrl;
    gdma_func_map[FW_GDMA_MV_OUT_NEURON] = dynamic_move_neuron_ctrl;
    gdma_func_map[FW_GDMA_LD_ITM_EXTEND_NEURON] = dynamic_load_neuron_ctrl;
    // Transfers, shape tensors, the reshape family and the plug-in layer.
    global_func_map[FW_LAYER_RESHAPE] = dynamic_glb_reshape_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_REF] = dynamic_glb_shape_ref_ctrl;
    global_func_map[FW_LAYER_SHAPE_CONST] = dynamic_glb_shape_const_ctrl;
    global_func_map[FW_LAYER_SHAPE_OP] = dynamic_glb_shape_op_ctrl;
    global_func_map[FW_LAYER_SHAPE_SLICE] = dynamic_glb_shape_slice_ctrl;
    global_func_map[FW_LAYER_SHAPE_PACK] = dynamic_glb_shape_pack_ctrl;
    global_func_map[FW_LAYER_SHAPE_ASSIGN] = dynamic_glb_shape_assign_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_REORDER] = dynamic_glb_shape_reorder_layer_ctrl;
    global_func_map[FW_LAYER_EXPAND_DIMS] = dynamic_glb_expand_dims_ctrl;
    global_func_map[FW_LAYER_SQUEEZE_DIMS] = dynamic_glb_squeeze_dims_ctrl;
    global_func_map[FW_LAYER_OUTPUT] = dynamic_glb_output_ctrl;
    global_func_map[FW_LAYER_SHAPE_RANGE] = dynamic_glb_shape_range_ctrl;
    global_func_map[FW_LAYER_SHAPE_EXPAND_NDIMS] = dynamic_glb_shape_expand_ndims_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_CAST] = dynamic_glb_shape_cast_ctrl;
    global_func_map[FW_LAYER_SHAPE_REDUCE] = dynamic_glb_shape_reduce_ctrl;
    global_func_map[FW_LAYER_HOST2DEVICE] = dynamic_glb_host2device_layer_ctrl;
    global_func_map[FW_LAYER_DEVICE2HOST] = dynamic_glb_device2host_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_UNARY] = dynamic_glb_shape_unary_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_SQUEEZE] = dynamic_glb_shape_squeeze_layer_ctrl;
    global_func_map[FW_LAYER_COEFF2NEURON] = dynamic_glb_coeff2neuron_ctrl;
    global_func_map[FW_LAYER_SHAPE_SELECT] = dynamic_glb_shape_select_ctrl;
    global_func_map[FW_LAYER_TPU] = dynamic_glb_tpu_layer_ctrl;
    global_func_map[FW_LAYER_QUANT_DIV] = dynamic_glb_quant_div_layer_ctrl;
    global_func_map[FW_LAYER_SHAPE_UNSQUEEZE] = dynamic_glb_shape_unsqueeze_layer_ctrl;
    global_func_map[FW_LAYER_UNSQUEEZE] = dynamic_glb_unsqueeze_ctrl;
    // Global controllers of the element-wise and quantisation layers.
    global_func_map[FW_LAYER_RELU] = dynamic_glb_relu_layer_ctrl;
    global_func_map[FW_LAYER_ELTWISE] = dynamic_glb_eltwise_ctrl;
    global_func_map[FW_LAYER_MULSHIFT] = dynamic_glb_mulshift_ctrl;
    global_func_map[FW_LAYER_SELECT] = dynamic_glb_select_ctrl;
    global_func_map[FW_LAYER_BCBINARY] = dynamic_glb_bcbinary_ctrl;
    global_func_map[FW_LAYER_CONSTBINARY] = dynamic_glb_constbinary_layer_ctrl;
    global_func_map[FW_LAYER_ELTBINARY] = dynamic_glb_eltbinary_layer_ctrl;
    global_func_map[FW_LAYER_ACTIVE] = dynamic_glb_active_ctrl;
    global_func_map[FW_LAYER_CONSTANT_FILL] = dynamic_glb_constant_fill_layer_ctrl;
    global_func_map[FW_LAYER_CAST] = dynamic_glb_cast_ctrl;
    global_func_map[FW_LAYER_WHERE] = dynamic_glb_where_ctrl;
    global_func_map[FW_LAYER_LUT] = dynamic_glb_lut_ctrl;
    global_func_map[FW_LAYER_MASKED_FILL] = dynamic_glb_masked_fill_ctrl;
    global_func_map[FW_LAYER_REQUANT_FLOAT] = dynamic_glb_requant_float_ctrl;
    global_func_map[FW_LAYER_REQUANT_INT] = dynamic_glb_requant_int_ctrl;
    global_func_map[FW_LAYER_DEQUANT_FLOAT] = dynamic_glb_dequant_float_ctrl;
    global_func_map[FW_LAYER_CLIP] = dynamic_glb_clip_ctrl;
    global_func_map[FW_LAYER_DEQUANT_INT] = dynamic_glb_dequant_int_ctrl;
    // Global controllers of the matrix, normalisation, reduction and arg layers.
    global_func_map[FW_LAYER_LRN] = dynamic_glb_lrn_ctrl;
    global_func_map[FW_LAYER_FC] = dynamic_glb_fc_layer_ctrl;
    global_func_map[FW_LAYER_BATCHNORM] = dynamic_glb_batchnorm_ctrl;
    global_func_map[FW_LAYER_SCALE] = dynamic_glb_scale_ctrl;
    global_func_map[FW_LAYER_PRELU] = dynamic_glb_prelu_ctrl;
    global_func_map[FW_LAYER_SOFTMAX] = dynamic_glb_softmax_layer_ctrl;
    global_func_map[FW_LAYER_ARG] = dynamic_glb_arg_ctrl;
    global_func_map[FW_LAYER_REDUCE_FULL] = dynamic_glb_reduce_full_ctrl;
    global_func_map[FW_LAYER_POOL] = dynamic_glb_pooling_layer_ctrl;
    global_func_map[FW_LAYER_POOL3D] = dynamic_glb_pooing3d_ctrl;
    global_func_map[FW_LAYER_ADAPTIVE_POOL] = dynamic_glb_adaptive_pool_layer_ctrl;
    global_func_map[FW_LAYER_BATCH_MATMUL] = dynamic_glb_batch_matmul_ctrl;
    global_func_map[FW_LAYER_GRU] = dynamic_glb_gru_ctrl;
    global_func_map[FW_LAYER_PYTORCH_LSTM] = dynamic_glb_pytorch_lstm_layer_ctrl;
    global_func_map[FW_LAYER_GROUP_NORM] = dynamic_glb_group_norm_ctrl;
    global_func_map[FW_LAYER_GLU] = dynamic_glb_glu_ctrl;
    global_func_map[FW_LAYER_LAYER_NORM] = dynamic_glb_layer_norm_ctrl;
    global_func_map[FW_LAYER_SCALE_LUT] = dynamic_glb_scale_lut_ctrl;
    global_func_map[FW_LAYER_PIXEL_NORM] = dynamic_glb_pixel_norm_ctrl;
    // Global controllers of the convolution, detection, region and sort layers.
    global_func_map[FW_LAYER_CONV] = dynamic_glb_conv_layer_ctrl;
    global_func_map[FW_LAYER_PRIOR_BOX] = dynamic_glb_prior_box_layer_ctrl;
    global_func_map[FW_LAYER_RPN] = dynamic_glb_rpn_layer_ctrl;
    global_func_map[FW_LAYER_DECONV] = dynamic_glb_deconv_ctrl;
    global_func_map[FW_LAYER_TOPK] = dynamic_glb_topk_layer_ctrl;
    global_func_map[FW_LAYER_ROI_POOLING] = dynamic_glb_roi_pooling_layer_ctrl;
    global_func_map[FW_LAYER_SSD_DETECT_OUT] = dynamic_glb_ssd_detect_out_layer_ctrl;
    global_func_map[FW_LAYER_YOLOV3_DETECT_OUT] = dynamic_glb_yolov3_detect_out_layer_ctrl;
    global_func_map[FW_LAYER_CONV3D] = dynamic_glb_conv3d_ctrl;
    global_func_map[FW_LAYER_ROI_ALIGN] = dynamic_glb_roi_align_ctrl;
    global_func_map[FW_LAYER_TRIANGULARIZE] = dynamic_glb_triangularize_ctrl;
    global_func_map[FW_LAYER_DEFORM_GATHER] = dynamic_glb_deform_gather_ctrl;
    global_func_map[FW_LAYER_NORMAL_SPARSE_CONV3D] = dynamic_glb_normal_sparse_conv3d_ctrl;
    global_func_map[FW_LAYER_SUBM_SPARSE_CONV3D] = dynamic_glb_subm_sparse_conv3d_ctrl;
    // Data-layout, indexing and slice controllers.
    global_func_map[FW_LAYER_CONCAT] = dynamic_glb_concat_ctrl;
    global_func_map[FW_LAYER_TRANSPOSE] = dynamic_glb_transpose_layer_ctrl;
    global_func_map[FW_LAYER_INTERP] = dynamic_glb_interp_ctrl;
    global_func_map[FW_LAYER_PAD] = dynamic_glb_pad_layer_ctrl;
    global_func_map[FW_LAYER_TILE] = dynamic_glb_tile_ctrl;
    global_func_map[FW_LAYER_SPLIT_TF] = dynamic_glb_split_tf_ctrl;
    // Same controller as FW_LAYER_TRANSPOSE; ctx->layer_type keeps the type that was read.
    // FW_LAYER_TILE and FW_LAYER_TILE2 are paired the same way.
    global_func_map[FW_LAYER_TRANSPOSE2] = dynamic_glb_transpose_layer_ctrl;
    global_func_map[FW_LAYER_STRIDESLICE] = dynamic_glb_strideslice_ctrl;
    global_func_map[FW_LAYER_TILE2] = dynamic_glb_tile_ctrl;
    global_func_map[FW_LAYER_UPSAMPLE] = dynamic_glb_upsample_ctrl;
    global_func_map[FW_LAYER_MASKED_SELECT] = dynamic_glb_masked_select_ctrl;
    global_func_map[FW_LAYER_INDEX_SELECT] = dynamic_glb_index_select_ctrl;
    global_func_map[FW_LAYER_SLICE] = dynamic_glb_slice_ctrl;
    global_func_map[FW_LAYER_DEPTH2SPACE] = dynamic_glb_depth2space_ctrl;
    global_func_map[FW_LAYER_WHERE_SQUEEZE_GATHER] = dynamic_glb_where_squeeze_gather_ctrl;
    global_func_map[FW_LAYER_MULTI_MASKED_SELECT] = dynamic_glb_multi_masked_select_ctrl;
    global_func_map[FW_LAYER_UPSAMPLEMASK] = dynamic_glb_upsamplemask_ctrl;
    global_func_map[FW_LAYER_EMBEDDING_BAG] = dynamic_glb_embedding_bag_layer_ctrl;
    global_func_map[FW_LAYER_INDEX_PUT] = dynamic_glb_index_put_ctrl;
    global_func_map[FW_LAYER_SCATTERND] = dynamic_glb_scatternd_ctrl;
    global_func_map[FW_LAYER_SWAP_DIM_INNER] = dynamic_glb_swap_dim_inner_ctrl;
    global_func_map[FW_LAYER_SWAP_CHANNEL] = dynamic_glb_swap_channel_ctrl;
    func_map_inited = 1;
}

// std::call_once lets one thread run fill_func_maps while others arriving in dynamic_init wait for
// it to finish, so none of them dispatches through a half-filled table.
std::once_flag g_func_maps_once;

// ---- payload ------------------------------------------------------------------------

// Reads the payload front to back; every read is checked against the bytes
// left, so nothing past the message is read.
struct payload_reader {
    const uint8_t *p;
    uint32_t size;
    // Next unread byte, counted from p. It must stay at or below size, or the subtraction in
    // left() would wrap to a huge value.
    uint64_t off;

    uint64_t left() const { return size - off; }

    // Compares with what is left instead of adding bytes to off, so a huge count cannot overflow
    // the test. With size 20 and off 12, eight bytes pass and nine fail.
    void need(uint64_t bytes, const char *what) const {
        QK_ASSERT_AT(bytes <= left(), kHandler, __LINE__, "offset + bytes <= size",
                     "payload of %u bytes ends before %s (%llu bytes at offset %llu)", size, what,
                     (unsigned long long)bytes, (unsigned long long)off);
    }

    // Copies with memcpy because a field may sit at an offset unsuited to T: the u64 shape area
    // directly follows the u32 write-back flag.
    template <typename T>
    T take(const char *what) {
        need(sizeof(T), what);
        T v;
        memcpy(&v, p + off, sizeof(T));
        off += sizeof(T);
        return v;
    }

    // count u64 words into an aligned array.
    void take_words(uint64_t *dst, uint64_t count) {
        // No bounds test is made here: the caller must first call need() for the whole array, as
        // qk_api_dynamic_fullnet does for bounds and offsets together.
        memcpy(dst, p + off, count * sizeof(uint64_t));
        off += count * sizeof(uint64_t);
    }
};

template <typename T>
std::unique_ptr<T[]> alloc_records(uint64_t count) {
    // A count of 0 still allocates one element, so callers need no special case for an empty list.
    // The trailing () value-initialises the records instead of leaving them indeterminate.
    std::unique_ptr<T[]> a(new (std::nothrow) T[count ? count : 1]());
    QK_ASSERT_AT(a != nullptr, kHandler, __LINE__, "records != ((void *)0)",
                 "no memory for %llu records", (unsigned long long)count);
    return a;
}

// Decodes one variable-length record. The fixed 12 bytes are required first because they reveal
// dims; another 4 * dims + 4 are required after that, so an input with 4 dimensions takes 12 + 20
// = 32 bytes.
void read_input(payload_reader &r, int index, dynamic_io_tensor_t *t) {
    r.need(12, "an input record");
    t->addr = r.take<uint64_t>("an input record");
    const uint32_t word = r.take<uint32_t>("an input record");
    const uint32_t dims = word & 0xffffu;
    // This bound also keeps the printing loop below, which runs up to dims, inside the shape
    // array.
    QK_ASSERT_AT(dims <= DYNAMIC_MAX_DIMS, kHandler, __LINE__, "dims <= 8",
                 "input %d: dims=%u", index, dims);
    r.need(4ull * dims + 4, "an input record's shape");
    t->dims = (int32_t)dims;
    // Bits 16 to 23 of the word: 0x00050004 gives dims 4 and dtype 5. The top byte is ignored.
    t->dtype = (int32_t)((word >> 16) & 0xffu);
    // Unused trailing dimensions become 1, so a product over the full array equals the product
    // over the first dims entries.
    for (uint32_t i = 0; i < DYNAMIC_MAX_DIMS; i++)
        t->shape[i] = i < dims ? r.take<int32_t>("an input shape") : 1;
    t->elem_num = r.take<int32_t>("an input element count");
    printf("input global_offset %d: %lld: shape=[ ", index, (long long)t->addr);
    for (uint32_t i = 0; i < dims; i++) printf("%d ", t->shape[i]);
    printf("]\n");
}

// The shape area must lie in global memory before anything is written there.
uint8_t *shape_area_ptr(global_addr_t addr, uint64_t bytes) {
    uint8_t *p = qk::global_mem_range(addr, bytes);
    QK_ASSERT_AT(p != nullptr, kHandler, __LINE__, "shape area in global memory",
                 "shape area at 0x%llx of %llu bytes is not inside global memory",
                 (unsigned long long)addr, (unsigned long long)bytes);
    return p;
}

void write_back_outputs(const dynamic_io_tensor_t *outputs, uint32_t output_num, bool write_back,
                        global_addr_t shape_area) {
    const uint64_t bytes = (uint64_t)sizeof(fw_dynamic_output_info_t) * output_num;
    // A null area means print only. It results from an unset flag and also from zero outputs, so
    // no range check is made for an empty region.
    uint8_t *area = write_back && output_num ? shape_area_ptr(shape_area, bytes) : nullptr;
    for (uint32_t k = 0; k < output_num; k++) {
        const dynamic_io_tensor_t &o = outputs[k];
        // Limits the shape entries copied and printed to what the array holds: dims of -1 shows
        // none. The dims value itself is still recorded unchanged.
        const int shown = o.dims < 0 ? 0 : (o.dims > DYNAMIC_MAX_DIMS ? DYNAMIC_MAX_DIMS : o.dims);
        if (area) {
            uint8_t *rec = area + (uint64_t)k * sizeof(fw_dynamic_output_info_t);
            // Fields are copied singly with memcpy, so the area needs no particular alignment, and
            // shape entries past shown keep whatever the memory held.
            memcpy(rec + offsetof(fw_dynamic_output_info_t, dims), &o.dims, 4);
            memcpy(rec + offsetof(fw_dynamic_output_info_t, shape), o.shape, 4ull * shown);
            memcpy(rec + offsetof(fw_dynamic_output_info_t, elem_num), &o.elem_num, 4);
        }
        printf("output #%d: dims=%d, shape=[", (int)k, o.dims);
        for (int i = 0; i < shown; i++) printf("%d ", o.shape[i]);
        printf("]\n");
    }
}

// ---- interpreter --------------------------------------------------------------------

// Where the pipeline stands in the current iteration.
struct pipe_state {
    // One slot per stage: slot 0 holds the newest slice and slot depth - 1 the oldest, because
    // fw_call_local_layer shifts them by one before each iteration.
    pipe_slot_t *slots;
    uint32_t depth;
    // Counts iterations from 0, through filling and draining alike.
    uint32_t iter;
    bool draining;
    // While draining, stages 0 to drain_count - 1 have no slice left. It starts at 1, and the
    // drain is over when it reaches depth.
    uint32_t drain_count;
};

// Returns null when profiling is off. In info the group index starts at bit 48, the record kind at
// bit 32 (0 global layer, 1 local layer, 2 DMA step), and the type fills the low bits.
profile_time_record *begin_record(uint64_t info) {
    return profile_time_enabled() ? profile_time_begin_func(info) : nullptr;
}

void end_record(dynamic_context_t *ctx) {
    profile_time_end((profile_time_record *)ctx->profile_handle);
    ctx->profile_handle = nullptr;
}

// The shift keeps the low 16 bits of the index: group 3 gives 0x0003000000000000, which leaves 48
// bits for the kind and the type.
uint64_t group_bits(const dynamic_context_t *ctx) { return (uint64_t)(uint32_t)ctx->group_idx << 48; }

// The stage word of a record in a pipelined group: the record's stage, or -1
// when it does not run in this iteration (its bytes are then skipped).
int read_stage(dynamic_context_t *ctx, const pipe_state &ps, const char *func) {
    // At depth 1 a record has no stage word, so nothing may be taken from the stream here.
    if (ps.depth <= 1) return 0;
    const uint32_t word = dynamic_stream_take<uint32_t>(ctx);
    const uint32_t stage = word >> 16;
    QK_ASSERT_AT(stage < ps.depth, func, __LINE__, "stage < ctx->pipe_depth",
                 "stage %u of a pipeline of depth %u", stage, ps.depth);
    // With depth 3 and two slices, iterations 0 to 3 run stages 0, then 0 and 1, then 1 and 2,
    // then 2. The test against iter is needed in the drain too: a single slice starts draining at
    // iteration 1, when stage 2 has not been reached yet.
    const bool skip = ps.draining ? (stage < ps.drain_count || stage > ps.iter) : stage > ps.iter;
    if (!skip) return (int)stage;
    // The low half is the distance to the next record: 0x00020040 means stage 2 with 0x40 to skip.
    // Without the skip, the next reader would start inside this record.
    dynamic_stream_skip(ctx, word & 0xffffu);
    return -1;
}

}  // namespace

// The record's marker; its top nibble is the record version.
static void unpack_version(dynamic_context_t *ctx, uint32_t marker) {
    if ((marker & kMarkerMask) != kMarker) {
        printf("[ERR] Invalid param start, please check unpacking before this point.\n");
        QK_REQ_ASSERT_AT(false, "unpack_version", 210, "0");
    }
    ctx->version = (int32_t)(marker >> 28);
}

// The marker (checked) and the record's size, which follow every type.
static void read_marker_and_size(dynamic_context_t *ctx) {
    // Checking the marker before taking the size catches a misplaced cursor before a wrong size is
    // stored.
    unpack_version(ctx, dynamic_stream_take<uint32_t>(ctx));
    ctx->layer_param_size = dynamic_stream_take<uint32_t>(ctx);
}

// The controller of a layer type, or null after reporting a type outside the
// table or an empty slot (a failure under the assertion switch).
template <typename Func>
static Func layer_func(Func const (&map)[DYNAMIC_LAYER_TYPE_NUM], uint32_t type, const char *caller,
                       const char *kind, int line) {
    if (type >= DYNAMIC_LAYER_TYPE_NUM) {
        printf("[ERR] %s, invalid layer_type=%d\n", caller, (int)type);
        QK_REQ_ASSERT_AT(false, caller, line, "0");
        return nullptr;
    }
    if (!map[type]) {
        printf("[ERR] %s layer_func for layer_type=%d should not be NULL!\n", kind, (int)type);
        QK_REQ_ASSERT_AT(false, caller, line, "0");
    }
    return map[type];
}

// Runs one layer for a global group. The type, marker, size and tensor list leave the stream in
// that order; no stage word or slot is involved, since a global layer is not pipelined.
static void fw_call_global_layer(dynamic_context_t *ctx) {
    const uint32_t type = dynamic_stream_take<uint32_t>(ctx);
    ctx->layer_type = type;
    const dynamic_global_layer_func_t func =
        layer_func(global_func_map, type, "fw_call_global_layer", "global", __LINE__);
    if (!func) return;
    ctx->profile_handle = begin_record(group_bits(ctx) | type);
    read_marker_and_size(ctx);
    global_tensor_info_t list{};
    unpack_global_tensors(ctx, &list);
    func(ctx, &list);
    end_record(ctx);
}

// Runs one layer record on the slice its stage holds. read_stage has to come first, because it
// either consumes the stage word or moves past the whole record; the type, marker, size and tensor
// list follow.
static void fw_local_only_layer_call(dynamic_context_t *ctx, const pipe_state &ps, int t, int j) {
    const int stage = read_stage(ctx, ps, "fw_local_only_layer_call");
    if (stage < 0) return;
    printf("[DBG] group %d timestep %d layer_idx %d compute\n", ctx->group_idx, t, j);
    const uint32_t type = dynamic_stream_take<uint32_t>(ctx);
    ctx->layer_type = type;
    read_marker_and_size(ctx);
    const dynamic_local_layer_func_t func =
        layer_func(local_func_map, type, "fw_local_only_layer_call", "local", __LINE__);
    if (!func) return;
    ctx->profile_handle = begin_record(group_bits(ctx) | 1ull << 32 | type);
    // The record's stage picks the slot, so layers of the same timestep can work on different
    // slices within one iteration.
    pipe_slot_t *slot = &ps.slots[stage];
    local_tensor_info_t list{};
    unpack_local_tensors(ctx, slot, &list);
    func(ctx, slot, &list);
    end_record(ctx);
}

static void fw_tensor_gdma_call(dynamic_context_t *ctx, const pipe_state &ps, int t, int k) {
    const int stage = read_stage(ctx, ps, "fw_tensor_gdma_call");
    if (stage < 0) return;
    printf("[DBG] group %d timestep %d gdma_idx %d\n", ctx->group_idx, t, k);
    const uint32_t type = dynamic_stream_take<uint32_t>(ctx);
    ctx->gdma_type = type;
    // The timestep starts at bit 24 and the step index at bit 16, above the type: t = 3, k = 2 and
    // type 5 give 0x03020005.
    const uint32_t low = (uint32_t)t << 24 | (uint32_t)k << 16 | type;
    ctx->profile_handle = begin_record(group_bits(ctx) | 2ull << 32 | low);
    read_marker_and_size(ctx);
    const dynamic_gdma_func_t func = type < DYNAMIC_GDMA_TYPE_NUM ? gdma_func_map[type] : nullptr;
    if (!func) {
        printf("[ERR] Unknown gdma operation in dynamic compiler, %d.\n", (int)type);
        QK_REQ_ASSERT_AT(false, "fw_tensor_gdma_call", __LINE__, "0");
        end_record(ctx);
        return;
    }
    // The last argument is 1 only when the first slice of the group reaches this stage: stage 2
    // first runs in iteration 2, and later slices pass 0.
    func(ctx, &ps.slots[stage], ps.iter == (uint32_t)stage ? 1 : 0);
    end_record(ctx);
}

// One timestep of a local group: its layers, then its DMA steps, in one
// parallel section.
static void run_timestep(dynamic_context_t *ctx, const pipe_state &ps, int t) {
    tpu_parallel_start();
    // The stream holds the layer count, that many layer records, the step count and that many step
    // records. Records skipped in this iteration are included in the counts, so the loops visit
    // them as well.
    const uint32_t layer_num = dynamic_stream_take<uint32_t>(ctx);
    for (uint32_t j = 0; j < layer_num; j++) fw_local_only_layer_call(ctx, ps, t, (int)j);
    const uint32_t step_num = dynamic_stream_take<uint32_t>(ctx);
    for (uint32_t k = 0; k < step_num; k++) fw_tensor_gdma_call(ctx, ps, t, (int)k);
    tpu_parallel_end();
}

// Slice geometry of a local group, from its first input.
struct group_geometry {
    // Raised to 1 for an empty batch, so that fw_call_local_layer still makes a pass and moves the
    // stream beyond the group's records.
    int32_t total;          // batches
    bool zero_batches;      // the first input has N = 0: slots carry 0
    uint64_t h_step;
    uint64_t h_limit;       // h begin + h extent
};

// Derives the slice loop bounds from the group's first input. The batch count comes from shape[0];
// the h bounds are computed only when ctx->wide_inputs is set. Otherwise h_step and h_limit stay
// 1, and the h loop stops after one slice because 1 * 1 < 1 is false.
static group_geometry local_group_geometry(dynamic_context_t *ctx) {
    group_geometry g{1, false, 1, 1};
    int64_t height = 1;
    if (ctx->group_in_num > 0) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)ctx->group_in_ids[0];
        dynamic_context_tensor_find_info(ctx, &info);
        if (info.dims > 2) height = info.shape[2];
        if (ctx->group_type == 1 && info.dims > 4) height = info.shape[3];
        if (info.dims > 0) {
            const int32_t n = info.shape[0];
            QK_ASSERT_AT(n >= 0, kLocal, __LINE__, "batch >= 0",
                         "first group input %d has %d batches", info.tensor_id, n);
            g.total = n ? n : 1;
            g.zero_batches = n == 0;
        }
    }
    if (!ctx->wide_inputs) return g;  // one h slice per n slice
    QK_ASSERT_AT(ctx->group_in_num > 0, kLocal, __LINE__, "ctx->group_in_num > 0", "none.");
    QK_ASSERT_AT(height >= 0, kLocal, __LINE__, "height >= 0",
                 "first group input has height %lld", (long long)height);
    const fw_input_tensor_info_t &in = ctx->group_in_records[0];
    // The remainder by h_stride below needs a nonzero divisor.
    QK_ASSERT_AT(in.h_stride != 0, kLocal, __LINE__, "h_stride != 0", "none.");
    // Neighbouring slices overlap by h_window - h_stride rows, so they advance by less than
    // h_slice: slices of 32 rows with stride 1 and window 3 move 30 rows at a time.
    const int64_t step = (int64_t)in.h_slice + in.h_stride - in.h_window;
    // A step of 0 would keep h_step * h_count below any positive h_limit, and the h loop would
    // never end. A negative step would turn into a huge value in the uint64_t cast.
    QK_ASSERT_AT(step > 0, kLocal, __LINE__, "h_step > 0",
                 "h_slice %u + h_stride %u - h_window %u", in.h_slice, in.h_stride, in.h_window);
    const int64_t span = (int64_t)in.h_pad_up + in.h_pad_down - in.h_window + height;
    int64_t extent = height;
    // Height 224, pads of 1, window 3 and stride 1 give span 223, which the stride divides, so
    // extent is 224 + 1 - 3 + 1 = 223. h_limit becomes 1 + 223 = 224, the number of rows at which
    // a window can start. A step of 30 then makes 8 slices, as 7 * 30 = 210 is below 224 and 240
    // is not. With stride 2 the remainder is 1, and h_tail decides instead.
    if ((uint32_t)span % in.h_stride == 0 && in.h_window > in.h_pad_down)
        extent = height + in.h_pad_down - in.h_window + 1;
    else if (in.h_pad_down < in.h_tail)
        extent = height + in.h_pad_down - (int64_t)in.h_tail + 1;
    QK_ASSERT_AT(extent >= 0, kLocal, __LINE__, "h_extent >= 0", "h extent %lld",
                 (long long)extent);
    g.h_step = (uint64_t)step;
    g.h_limit = (uint32_t)(in.h_pad_up + (uint32_t)extent);
    return g;
}

// Drives a local group: shift the slots, load a new slice or an empty slot, replay the records,
// release the oldest slice, then advance. h is the inner loop and n the outer one. S slices take S
// + depth - 1 iterations, so two slices at depth 3 take four.
static void fw_call_local_layer(dynamic_context_t *ctx) {
    const int timesteps = ctx->timesteps;
    const uint32_t depth = ctx->pipe_depth;
    const uint32_t n_slice = ctx->n_slice;
    QK_ASSERT_AT(depth > 0, kLocal, __LINE__, "ctx->pipe_depth > 0", "none.");
    // With n_slice 0, n_idx would never advance and the loop would not end.
    QK_ASSERT_AT(n_slice > 0, kLocal, __LINE__, "ctx->n_slice > 0", "none.");
    const group_geometry g = local_group_geometry(ctx);

    // Zeroed slots start with a null local_tensors, which the release code below reads as a slot
    // without a slice.
    pipe_slot_t *slots = (pipe_slot_t *)calloc(depth, sizeof(pipe_slot_t));
    QK_ASSERT_AT(slots != nullptr, kLocal, __LINE__, "pipe_info != ((void *)0)", "none.");
    uint8_t *body = ctx->stream;

    pipe_state ps{slots, depth, 0, false, 0};
    int64_t n_idx = 0;
    uint64_t h_count = 0;
    int32_t batches = 0;
    for (;;) {
        // Exit for depth 1, where no drain follows the last slice. A deeper pipeline leaves
        // through the break after its last drain iteration.
        if (!ps.draining && n_idx >= g.total) break;
        // The last batch slice may be short: 10 batches with n_slice 4 give 4, 4 and 2.
        if (!ps.draining) batches = (int32_t)(g.total - n_idx < n_slice ? g.total - n_idx : n_slice);
        // The ranges overlap, hence memmove. For a moment slots 0 and 1 hold the same
        // local_tensors pointer; both branches below replace slot 0, so each list keeps one owner
        // and is destroyed once.
        if (depth > 1) memmove(&slots[1], &slots[0], (depth - 1) * sizeof(pipe_slot_t));
        if (ps.draining) {
            memset(&slots[0], 0, sizeof(pipe_slot_t));
        } else {
            slots[0].local_tensors = local_tensor_head_create();
            slots[0].n_idx = (int32_t)n_idx;
            slots[0].h_idx = (int32_t)h_count;
            slots[0].zero = 0;
            // An empty batch still passes through the stages, with n_slice 0 telling the
            // controllers that the slot holds no batches.
            slots[0].n_slice = g.zero_batches ? 0 : batches;
        }
        // Rewinds so that this iteration replays the same records. After the last iteration the
        // cursor stays behind them, ready for the next group.
        ctx->stream = body;
        for (int t = 0; t < timesteps; t++) run_timestep(ctx, ps, t);
        // The slice in the last slot has now been through every stage. Its list must be destroyed
        // before the next shift overwrites the pointer, and the null keeps the final loop from
        // destroying it again. At depth 1 this releases slot 0 in each iteration.
        if (ps.iter >= depth - 1 && slots[depth - 1].local_tensors) {
            local_tensor_node_destroy(slots[depth - 1].local_tensors);
            slots[depth - 1].local_tensors = nullptr;
        }
        ps.iter++;
        if (ps.draining) {
            // At depth 3 drain_count goes from 1 to 3 in two iterations, just what the last slice
            // needs to pass stages 1 and 2.
            ps.drain_count++;
            ps.draining = ps.drain_count < depth;
            if (!ps.draining) break;
            continue;
        }
        h_count++;
        // More rows remain for the same batches: h_step 30 and h_limit 100 use starts 0, 30, 60
        // and 90, and 120 ends the loop. The test follows a pass, so one slice runs even when
        // h_limit is 0.
        if (g.h_step * h_count < g.h_limit) continue;
        n_idx += n_slice;
        h_count = 0;
        if (n_idx < g.total) continue;
        if (depth > 1) {
            ps.drain_count = 1;
            ps.draining = true;
        }
    }
    for (uint32_t s = 0; s < depth; s++)
        if (slots[s].local_tensors) local_tensor_node_destroy(slots[s].local_tensors);
    free(slots);
}

int dynamic_fullnet_compile(dynamic_context_t *ctx, int input_num, dynamic_io_tensor_t *inputs,
                            int output_num, dynamic_io_tensor_t *outputs) {
    // Must precede the group loop, whose calls receive nothing but ctx and so reach the request's
    // tensors through it.
    dynamic_context_set_io_tensors(ctx, input_num, inputs, output_num, outputs);
    while (dynamic_context_next_group(ctx)) {
        if (dynamic_context_is_global(ctx)) fw_call_global_layer(ctx);
        else fw_call_local_layer(ctx);
    }
    return 0;
}

// The tables are filled before the context is set up, so a caller holding an initialised context
// can dispatch at once. bounds goes on as given; of the two entries, qk_api_dynamic_fullnet adds
// neuron_base beforehand and nodechip_dynamic_fullnet_compile does not.
global_tensor_table_t *dynamic_init(dynamic_context_t *ctx, uint8_t *stream, uint64_t neuron_base,
                                    uint32_t apd_ctx_num, const uint64_t *bounds,
                                    const uint64_t *offsets, uint64_t coeff_offset) {
    std::call_once(g_func_maps_once, fill_func_maps);
    return dynamic_context_init(ctx, stream, neuron_base, apd_ctx_num, bounds, offsets,
                                coeff_offset);
}

int nodechip_dynamic_fullnet_compile(void *stream, uint64_t neuron_base, uint32_t apd_ctx_num,
                                     const uint64_t *bounds, const uint64_t *offsets,
                                     uint64_t coeff_offset, int input_num,
                                     dynamic_io_tensor_t *inputs, int output_num,
                                     dynamic_io_tensor_t *outputs, const cmd_id_node *id_node,
                                     uint64_t word_a, uint64_t word_b) {
    // The stream is a host pointer: it must start inside the node's global memory.
    const uint8_t *base = qk::global_mem_base();
    const uint8_t *p = (const uint8_t *)stream;
    // The range is half-open: a pointer equal to base plus the memory size fails.
    QK_ASSERT_AT(base && p >= base && p < base + qk::global_mem_size(),
                 "nodechip_dynamic_fullnet_compile", __LINE__, "stream in global memory",
                 "the stream does not start in global memory");
    tpu_set_id_node(id_node);
    std::unique_ptr<dynamic_context_t> ctx(new dynamic_context_t());
    dynamic_init(ctx.get(), (uint8_t *)stream, neuron_base, apd_ctx_num, bounds, offsets,
                 coeff_offset);
    // Stored after dynamic_init, so that initialising the context cannot overwrite them.
    ctx->word_a = word_a;
    ctx->word_b = word_b;
    return dynamic_fullnet_compile(ctx.get(), input_num, inputs, output_num, outputs);
}

// Handles one request from payload to written-back shapes. The order of the take calls is the
// payload layout, so moving or adding a read shifts every later field. The arrays belong to
// unique_ptrs in this function and must outlive the run, because the context setup receives raw
// pointers to them.
int32_t qk_api_dynamic_fullnet(const void *payload, uint32_t size) {
    payload_reader r{(const uint8_t *)payload, size, 0};
    r.need(DYNAMIC_FULLNET_HEAD_BYTES, "its head");
    const global_addr_t stream_addr = r.take<uint64_t>("its head");
    // The length is given in 32-bit words; the 4ull factor widens the product, so a large count
    // does not wrap.
    const uint64_t stream_bytes = 4ull * r.take<uint32_t>("its head");
    tpu_initialize();

    const uint32_t input_num = r.take<uint32_t>("its head");
    // Checked before the allocation, so that a count the payload cannot hold never sizes an array.
    // read_input then checks each record's real length.
    r.need((uint64_t)input_num * DYNAMIC_FULLNET_INPUT_MIN_BYTES, "its input records");
    std::unique_ptr<dynamic_io_tensor_t[]> inputs = alloc_records<dynamic_io_tensor_t>(input_num);
    for (uint32_t i = 0; i < input_num; i++) read_input(r, (int)i, &inputs[i]);

    const uint32_t output_num = r.take<uint32_t>("output_num");
    r.need(8ull * output_num, "its output addresses");
    std::unique_ptr<dynamic_io_tensor_t[]> outputs = alloc_records<dynamic_io_tensor_t>(output_num);
    for (uint32_t k = 0; k < output_num; k++) outputs[k].addr = r.take<uint64_t>("an output");

    // Covers the four fields below: 4 + 8 + 8 + 4 bytes.
    r.need(24, "its write-back fields");
    const bool write_back = r.take<uint32_t>("the write-back flag") != 0;
    const global_addr_t shape_area = r.take<uint64_t>("the shape area");
    const uint64_t neuron_base = r.take<uint64_t>("the neuron base");
    const uint32_t apd_ctx_num = r.take<uint32_t>("apd_ctx_num");
    // The signed cast rejects values from 2^31 upwards as well as 0.
    QK_REQ_ASSERT_AT((int32_t)apd_ctx_num > 0, kHandler, __LINE__, "apd_ctx_num > 0");
    QK_REQ_ASSERT_AT(apd_ctx_num < DYNAMIC_FULLNET_MAX_CTX_NUM, kHandler, __LINE__,
                     "apd_ctx_num < max_ctx_num");

    // Bounds (made absolute) and offsets in aligned arrays of the request.
    r.need(16ull * apd_ctx_num + 8, "its regions and coefficient relocation");
    // The check above covers both u64 arrays and the final u64: 3 regions need 48 + 8 = 56 bytes.
    // take_words relies on it.
    std::unique_ptr<uint64_t[]> bounds = alloc_records<uint64_t>(apd_ctx_num);
    std::unique_ptr<uint64_t[]> offsets = alloc_records<uint64_t>(apd_ctx_num);
    r.take_words(bounds.get(), apd_ctx_num);
    r.take_words(offsets.get(), apd_ctx_num);
    // The payload's bounds are relative to neuron_base: with a base of 0x1000, 0x200 becomes
    // 0x1200.
    for (uint32_t i = 0; i < apd_ctx_num; i++) bounds[i] += neuron_base;
    const uint64_t coeff_offset = r.take<uint64_t>("the coefficient relocation");

    const uint64_t line = (uint64_t)tpu_cache_line_size();
    // Discards cached copies before the stream is read. The start rounds down to a line and the
    // length makes up for it: with 64-byte lines, address 0x1030 and 100 bytes give start 0x1000
    // and length 226, masked to 192, which reaches past the end at 0x1094. The masks need a
    // power-of-two line size.
    tpu_invalidate_cache(stream_addr & ~(line - 1), (stream_bytes + 2 * line - 2) & ~(line - 1));
    uint8_t *stream = (uint8_t *)tpu_global_mem_addr(stream_addr);

    std::unique_ptr<dynamic_context_t> ctx(new dynamic_context_t());
    dynamic_init(ctx.get(), stream, neuron_base, apd_ctx_num, bounds.get(), offsets.get(),
                 coeff_offset);
    dynamic_fullnet_compile(ctx.get(), (int)input_num, inputs.get(), (int)output_num,
                            outputs.get());

    write_back_outputs(outputs.get(), output_num, write_back, shape_area);
    if (write_back) {
        const uint64_t bytes = (uint64_t)sizeof(fw_dynamic_output_info_t) * output_num;
        // Has to follow write_back_outputs: it pushes the records just written out of the cache
        // into global memory. The length is rounded up to whole lines.
        tpu_flush_cache(shape_area, (bytes + line - 1) & ~(line - 1));
    }
    tpu_poll();
    return 0;
}
