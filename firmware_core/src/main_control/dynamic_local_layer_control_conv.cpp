// Local controllers of convolution and pooling: both shrink the h window of
// a slice, so each builds its own slice record, trims the layer's top and
// bottom padding to the slice and carries the output's h window (h_pad,
// h_idx, h_rows) to the next layers of the group.
#include <string.h>

#include "api_conv_local.h"
#include "api_local_pool.h"
#include "dynamic_context.h"
#include "nodechip_dynamic_fullnet.h"
#include "qk_fatal.h"

// Turns a layer's parameter stream and one input slice into a kernel call and an output record.
// Each controller reads its parameters, checks the strides it later divides by, and computes the
// full output size while the pads are still the layer's own. Only then does it map the input
// window to an output window and overwrite the pads. The slot gets a node with the full shape
// beside the window, even when an empty input skips the kernel.
static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/main_control/dynamic_local_layer_control";

namespace {

// The layer's parameter block copied into a zeroed record; a block larger
// than the record stops before anything is copied.
template <typename T>
void take_layer_params(dynamic_context_t *ctx, T *rec, const char *func, int line,
                       const char *expr) {
    QK_ASSERT_AT(ctx->layer_param_size <= sizeof(T), func, line, expr, "none.");
    // A block shorter than the record leaves the remaining fields at zero instead of stale stack
    // bytes.
    memset(rec, 0, sizeof(T));
    dynamic_stream_read(ctx, rec, ctx->layer_param_size);
}

// Strides divide the window arithmetic; the stream is outside input.
void check_strides(int32_t stride_h, int32_t stride_w, const char *func, int line,
                   const char *expr) {
    QK_ASSERT_AT(stride_h >= 1 && stride_w >= 1, func, line, expr, "stride_h=%d, stride_w=%d",
                 stride_h, stride_w);
}

// An input with a zero extent holds nothing to compute.
bool slice_is_empty(const tensor_spec_t *s) {
    const int dims = s->dims < DYNAMIC_MAX_DIMS ? s->dims : DYNAMIC_MAX_DIMS;
    for (int i = 0; i < dims; i++)
        if (s->shape[i] == 0) return true;
    return false;
}

// The h window of an output: h_pad, h_idx, h_rows.
struct h_window {
    int32_t pad, idx, rows;
};

// The shape takes the full output extents, while slice says which rows are held now. Fields not
// set here, such as remain_use and elem_num, stay zero until a caller fills them.
local_tensor_payload_t node_of(uint32_t tensor_id, const h_window &win, int32_t n, int32_t c,
                               int32_t h, int32_t w, int32_t dtype) {
    local_tensor_payload_t node{};
    node.tensor_id = tensor_id;
    node.slice[0] = win.pad;
    node.slice[1] = win.idx;
    node.slice[2] = win.rows;
    node.dims = 4;
    node.shape[0] = n;
    node.shape[1] = c;
    node.shape[2] = h;
    node.shape[3] = w;
    node.dtype = dtype;
    return node;
}

// Registers output 0 unless the slot already holds its id.
void register_output(dynamic_context_t *ctx, pipe_slot_t *slot, const local_tensor_payload_t &node) {
    local_output_info_t out{};
    out.node = node;
    dynamic_context_local_set_output_info(ctx, slot, &out);
}

// Sums are formed in 64 bits and then cut to the low 32, so they wrap instead of overflowing:
// u32(-1) is 4294967295.
uint32_t u32(int64_t v) { return (uint32_t)(uint64_t)v; }
int32_t i32(int64_t v) { return (int32_t)u32(v); }

}  // namespace

void dynamic_conv_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    conv_local_param_t p;
    take_layer_params(ctx, &p, "dynamic_conv_layer_ctrl", __LINE__,
                      "ctx->layer_param_size <= sizeof(conv_local_param_t)");
    ctx->out_dtype = list->out_specs[0].dtype;
    const tensor_spec_t *input = &list->in_specs[0];
    const local_tensor_ref_t *ref = &list->in_refs[0];
    QK_ASSERT_AT(input->dims == 4, "dynamic_conv_layer_ctrl", __LINE__, "input_spec->dims == 4",
                 "none.");
    check_strides(p.stride_h, p.stride_w, "dynamic_conv_layer_ctrl", __LINE__,
                  "conv_param.stride_h >= 1 && conv_param.stride_w >= 1");

    const int32_t N = input->shape[0], H = input->shape[2], W = input->shape[3];
    const uint32_t sh = (uint32_t)p.stride_h, sw = (uint32_t)p.stride_w;
    // Rows spanned by the dilated kernel: kh 3 with dh 2 covers (3 - 1) * 2 + 1 = 5.
    const int32_t kh_ext = i32(((int64_t)p.kh - 1) * p.dh + 1);
    const int32_t kw_ext = i32(((int64_t)p.kw - 1) * p.dw + 1);
    // Full output size, unsigned.
    const int32_t oh = (int32_t)(u32((int64_t)H + p.pad_t + p.pad_b - kh_ext) / sh + 1);
    const int32_t ow = (int32_t)(u32((int64_t)W + p.pad_l + p.pad_r - kw_ext) / sw + 1);

    // Without window data the slice is the whole height. oh already comes from the untrimmed pads,
    // so the trimming below cannot change it.
    h_window win = {0, 0, oh};
    int32_t rows = H;
    if ((ctx->wide_inputs & 0xff) != 0) {
        const int32_t hp = ref->h_pad, hi = ref->h_idx, hr = ref->h_rows;
        if (hp > p.pad_t) {
            // The slice starts inside the top padding, below its first row.
            win.pad = i32((int64_t)hp - p.pad_t) / p.stride_h;
            win.idx = 0;
        } else if (hp > 0) {
            // Earlier padding rows already gave some output rows: pad_t 3, h_pad 1 and stride 2
            // give index (3 - 1) / 2 = 1, and the kernel is left 1 padding row.
            win.idx = i32((int64_t)p.pad_t - hp) / p.stride_h;
            p.pad_t = hp;
        } else {
            // No top padding in the slice: h_idx 7, pad_t 1 and stride 2 give first output row (7
            // + 1) / 2 = 4. The index needs the original pad_t, so it is taken before the
            // overwrite.
            win.idx = (int32_t)(u32((int64_t)hi + p.pad_t) / sh);
            p.pad_t = hp;
        }
        win.rows = (int32_t)(u32((int64_t)hr - kh_ext) / sh + 1);
        // h_rows counts padding rows too, so h_pad is taken off to find the end in input rows.
        // With H 16, h_idx 8, h_rows 10 and h_pad 0, end is 18: 8 real rows remain and pad_b is
        // capped at 2.
        const int32_t end = i32((int64_t)hi + hr - hp);
        if ((uint32_t)end <= (uint32_t)H) {
            rows = i32((int64_t)hr - hp);
            if (p.pad_b > 0) p.pad_b = 0;  // a negative pad_b stays
        } else {
            rows = i32((int64_t)H - hi);
            const int32_t past = i32((int64_t)end - H);
            if (past < p.pad_b) p.pad_b = past;
        }
    }

    sec_info_t sec{};
    sec.n_slice = slot->n_slice;
    sec.h_idx = ref->h_idx;
    sec.h_slice = rows;
    sec.w_slice = W;
    if (!slice_is_empty(input)) api_conv_local(&sec, list->in_specs, list->out_specs, &p);

    if ((uint32_t)p.conv_tensor_id != list->out_refs[0].tensor_id) {
        // The convolution's own result, written before what follows it.
        local_tensor_payload_t own =
            node_of((uint32_t)p.conv_tensor_id, win, N, p.oc, oh, ow, input->dtype);
        own.remain_use = 1;
        own.extra = (uint8_t)ref->extra;
        local_tensor_node_push_front(slot->local_tensors, &own);
    }
    local_tensor_payload_t node =
        node_of(list->out_refs[0].tensor_id, win, N, p.dst_c, oh, ow, ctx->out_dtype);
    node.remain_use = list->out_specs[0].use_count;
    // Counts this slice only, from n_slice and win.rows rather than N and oh: 2 * 64 * 28 * 4 =
    // 14336.
    node.elem_num = i32((int64_t)u32((int64_t)slot->n_slice * p.oc) * (uint32_t)ow *
                        (uint32_t)win.rows);
    register_output(ctx, slot, node);
}

void dynamic_pool_layer_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, local_tensor_info_t *list) {
    pooling_local_spec_t p;
    take_layer_params(ctx, &p, "dynamic_pool_layer_ctrl", __LINE__,
                      "ctx->layer_param_size <= sizeof(pooling_local_spec_t)");
    tensor_spec_t *input = &list->in_specs[0];
    const local_tensor_ref_t *ref = &list->in_refs[0];
    check_strides(p.stride_h, p.stride_w, "dynamic_pool_layer_ctrl", __LINE__,
                  "pooling_param.stride_h >= 1 && pooling_param.stride_w >= 1");

    const int32_t N = input->shape[0], C = input->shape[1];
    const int32_t H = input->shape[2], W = input->shape[3];
    const uint32_t sh = (uint32_t)p.stride_h, sw = (uint32_t)p.stride_w;
    // Full output size by the rounding mode.
    auto full_extent = [&](int32_t extent, int32_t pad_a, int32_t pad_b, int32_t k,
                           uint32_t s) {
        const int32_t num = i32((int64_t)extent + pad_a + pad_b - k);
        const uint32_t q = (uint32_t)num / s, r = (uint32_t)num % s;
        uint32_t out = q + 1;
        if (p.ceil_mode == 1 && r != 0) out = q + 2;
        // Mode 2 adds the extra window only if it starts before the bottom padding. Extent 4, pads
        // 0 and 1, k 2 and s 2 give num 3, q 1, r 1: mode 1 yields 3, but 2 * 2 < 4 fails, so mode
        // 2 yields 2.
        if (p.ceil_mode == 2 && r != 0 && s * (q + 1) < u32((int64_t)extent + pad_a)) out = q + 2;
        // For a kernel larger than the padded input the unsigned quotient has wrapped, so this
        // override must come last.
        if (num < 0) out = 1;
        return (int32_t)out;
    };
    const int32_t oh = full_extent(H, p.pad_h_t, p.pad_h_b, p.kh, sh);
    const int32_t ow = full_extent(W, p.pad_w_l, p.pad_w_r, p.kw, sw);
    // This needs the untrimmed pad_h_t, so it precedes the window step. H 5, no top pad, kh 2,
    // stride 2 and oh 3 give 2 * 2 + 2 - 5 = 1.
    if (input->dtype == QK_DTYPE_INT8 || input->dtype == QK_DTYPE_UINT8) {
        // The bottom pad that the last full window needs, no more.
        const int32_t need = i32(((int64_t)oh - 1) * p.stride_h + p.kh - ((int64_t)H + p.pad_h_t));
        p.pad_h_b = need > 0 ? need : 0;
    }

    h_window win = {0, 0, oh};
    int32_t rows = H, out_h = oh;
    if ((ctx->wide_inputs & 0xff) != 0) {
        const uint32_t hp = (uint32_t)ref->h_pad, hi = (uint32_t)ref->h_idx;
        const uint32_t hr = (uint32_t)ref->h_rows;
        if (hp > (uint32_t)p.pad_h_t) {
            win.pad = (int32_t)((hp - (uint32_t)p.pad_h_t) / sh);
        } else if (hp == 0) {
            win.idx = (int32_t)((hi + (uint32_t)p.pad_h_t) / sh);
            p.pad_h_t = 0;
        } else {
            win.idx = (int32_t)(((uint32_t)p.pad_h_t - hp) / sh);
            p.pad_h_t = (int32_t)hp;
        }
        win.rows = (int32_t)((hr - (uint32_t)p.kh) / sh + 1);
        const uint32_t end = hi + hr - hp;
        if (end <= (uint32_t)H) {
            rows = (int32_t)(hr - hp);
            p.pad_h_b = 0;
        } else {
            rows = (int32_t)((uint32_t)H - hi);
            const uint32_t past = end - (uint32_t)H;
            if (past < (uint32_t)p.pad_h_b) p.pad_h_b = (int32_t)past;
        }
        // The kernel's output rows are recomputed from the trimmed pads under the rounding mode,
        // while win.rows above is rounded down. For 5 unpadded rows, kh 2 and stride 2, num is 3,
        // which gives 2 rows in mode 0 and 3 in mode 1.
        const uint32_t num = (uint32_t)p.pad_h_t + (uint32_t)rows + (uint32_t)p.pad_h_b -
                             (uint32_t)p.kh;
        const uint32_t q = num / sh, r = num % sh;
        uint32_t o = q + 1;
        if (p.ceil_mode == 1 && r != 0) o = q + 2;
        if (p.ceil_mode == 2 && r != 0 && (uint32_t)p.pad_h_t + (uint32_t)rows > sh * (q + 1))
            o = q + 2;
        out_h = (int32_t)o;
    }
    // Shrinking waits until the sizes are computed with the given kernel: kh 7 on 5 unpadded rows
    // gives num -2 and oh 1, and then kh becomes 5.
    if (p.is_global_pooling && (W < p.kw || H < p.kh)) {
        if (H < p.kh) p.kh = H;
        if (W < p.kw) p.kw = W;
    }

    sec_info_t sec{};
    sec.n_slice = sec.out_n_slice = slot->n_slice;
    sec.h_idx = win.idx;
    sec.h_slice = rows;
    sec.out_h_slice = out_h;
    sec.w_slice = W;
    sec.out_w_slice = ow;
    tensor_spec_t *output = &list->out_specs[0];
    const int dims = input->dims < DYNAMIC_MAX_DIMS ? input->dims : DYNAMIC_MAX_DIMS;
    // Extents 2 and 3 of this copy are replaced before the kernel receives out_specs, and the
    // caller's list keeps the new shape after the return.
    for (int i = 0; i < dims; i++) output->shape[i] = input->shape[i];
    output->shape[2] = oh;
    output->shape[3] = ow;
    if (!slice_is_empty(input)) api_pooling_local(&sec, list->in_specs, list->out_specs, &p);

    local_tensor_payload_t node =
        node_of(list->out_refs[0].tensor_id, win, N, C, oh, ow, input->dtype);
    node.remain_use = output->use_count;
    register_output(ctx, slot, node);
}
