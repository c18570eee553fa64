// DMA transfers that move data by content: row gather and scatter by index
// tensors, masked select, nonzero, and the filter count the engine keeps for
// the last two.
#include <algorithm>

#include "atomic_dma_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Picks rows or elements by an index or mask tensor that the engine reads from memory. Each gather
// and scatter member packs its arguments into one request, and a single routine checks it,
// resolves strides and issues the command for both kinds. Masked select and nonzero write results
// to system memory whose length is known only afterwards, as the filter count. That count belongs
// to the engine, not to a call, so it has to be read before another such command replaces it. The
// select that returns a count relies on this order to append one partial result after another.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

using qk::gdma_internal::aligned_or;
using qk::gdma_internal::continuous_or;
using qk::gdma_internal::lane_of;
using qk::gdma_internal::offset_of;
using qk::gdma_internal::prec_of;

namespace {

// The printed lines of the gather and scatter checks, in check order:
// "shape->n == 1", "output_stride->w == 1", "param_stride->w == 1",
// "index_stride->h == 1". Members whose lines the system does not fix pass 0
// and print the lines of this file.
struct sg_lines {
    int n, output, param, index;
};

constexpr sg_lines kLinesOwn = {0, 0, 0, 0};
constexpr sg_lines kGatherS2LLines = {1796, 1836, 1844, 1859};
constexpr sg_lines kGatherS2SLines = {2112, 2148, 2156, 2171};
constexpr sg_lines kScatterS2SLines = {2518, 2553, 2561, 2576};

constexpr int kMaskSelectNumelLine = 1316;

// One operand of a gather or scatter: its address and where it lives.
struct operand {
    uint64_t addr;
    bool local;

    // addr is wide enough for either kind of address. A local one is reduced to its offset here
    // and lane() supplies the other half, so the two have to go to the encoder together.
    uint64_t cmd_addr() const { return local ? offset_of((local_addr_t)addr) : addr; }
    uint32_t lane() const { return local ? lane_of((local_addr_t)addr) : 0; }
    uint32_t start_npu() const { return lane(); }
    dim4 stride_or(const dim4 *given, const dim4 &shape, data_type_t dtype) const {
        return local ? aligned_or(given, start_npu(), shape, dtype) : continuous_or(given, shape);
    }
};

// Only output and param decide the direction: a local output fed from a system param is S2L. Where
// the index lives travels to the encoder as a separate flag.
uint32_t direction_of(bool output_local, bool param_local) {
    if (output_local) return param_local ? GDMA_VALUE_DIR_L2L : GDMA_VALUE_DIR_S2L;
    return param_local ? GDMA_VALUE_DIR_L2S : GDMA_VALUE_DIR_S2S;
}

// Filled by position in the eight gather and scatter members, so a field added or moved here has
// to be matched in each of those braces. Shape and strides are held by pointer and have to stay
// valid for the call.
struct sg_request {
    const char *func;
    sg_lines lines;
    bool gather;
    operand output, param, index;
    uint32_t fill_value;
    const dim4 *shape;
    int param_h;
    const dim4 *output_stride, *param_stride, *index_stride;
    data_type_t dtype;
};

// The gather and the scatter: checks, strides, one command, the guard. The
// index tensor has one entry per output row for the gather, one per param
// row for the scatter, so a default index layout takes that row count.
void row_gather_scatter(const sg_request &r) {
    const dim4 &shape = *r.shape;
    // __LINE__ is passed in by each check and not written inside the lambda, where it would yield
    // the same line for all of them.
    auto line = [](int fixed, int own) { return fixed ? fixed : own; };
    // The commands carry extents for C, H and W only, so a batch has no place in them.
    QK_REQ_ASSERT_AT(shape.n == 1, r.func, line(r.lines.n, __LINE__), "shape->n == 1");
    dim4 os{}, ps{}, is{};
    uint32_t stride_enable = 0;
    // A single flag turns on strides for all three operands. As soon as one stride is given, the
    // other two are filled with their defaults; with none given the zeros go out with the flag at
    // 0.
    if (r.output_stride || r.param_stride || r.index_stride) {
        if (r.output_stride)
            QK_REQ_ASSERT_AT(r.output_stride->w == 1, r.func, line(r.lines.output, __LINE__),
                             "output_stride->w == 1");
        os = r.output.stride_or(r.output_stride, shape, r.dtype);
        if (r.param_stride)
            QK_REQ_ASSERT_AT(r.param_stride->w == 1, r.func, line(r.lines.param, __LINE__),
                             "param_stride->w == 1");
        // param has its own row count. shape holds the output's H, and a default layout made from
        // it would not fit whenever param_h differs.
        const dim4 param_shape{shape.n, shape.c, r.param_h, shape.w};
        ps = r.param.stride_or(r.param_stride, param_shape, r.dtype);
        // The index is one entry wide, so its rows are its elements: h is the stride that has to
        // be 1 here, where the other two operands need w.
        if (r.index_stride)
            QK_REQ_ASSERT_AT(r.index_stride->h == 1, r.func, line(r.lines.index, __LINE__),
                             "index_stride->h == 1");
        // For shape (1, 8, 10, 4) and param_h = 100 the index is (1, 8, 10, 1) in a gather and (1,
        // 8, 100, 1) in a scatter, with 32-bit unsigned entries.
        const dim4 index_shape{shape.n, shape.c, r.gather ? shape.h : r.param_h, 1};
        is = r.index.stride_or(r.index_stride, index_shape, DT_UINT32);
        stride_enable = 1;
    }
    const uint32_t direction = direction_of(r.output.local, r.param.local);
    if (r.gather)
        tensor_gdma_gather_gen_cmd(r.param.cmd_addr(), r.param.lane(), r.index.cmd_addr(),
                                   r.index.lane(), r.index.local, r.output.cmd_addr(),
                                   r.output.lane(), r.fill_value, shape.c, r.param_h, shape.w,
                                   shape.h, ps.c, ps.h, is.c, is.h, os.c, os.h, prec_of(r.dtype),
                                   0, 0, stride_enable, direction, qk::gdma_cmd_node());
    else
        tensor_gdma_scatter_gen_cmd(r.param.cmd_addr(), r.param.lane(), r.index.cmd_addr(),
                                    r.index.lane(), r.index.local, r.output.cmd_addr(),
                                    r.output.lane(), shape.c, r.param_h, shape.w, shape.h, ps.c,
                                    ps.h, is.c, is.h, os.c, os.h, prec_of(r.dtype), 0, 0,
                                    stride_enable, direction, qk::gdma_cmd_node());
    check_gdma_overflow();
}

// One masked select: a local source or mask as offset and lane, system ones
// with lane 0.
void mask_select(global_addr_t dst, uint64_t src, bool src_local, global_addr_t mask,
                 bool mask_local, uint32_t n, uint32_t c, uint32_t h, uint32_t w,
                 data_type_t src_dtype, data_type_t mask_dtype) {
    // dst is system memory in both cases, so src alone sets the direction. The mask may be local
    // or not independently of src, and needs its own flag beside offset and lane.
    tensor_general_move_with_mask_gen_cmd(
        src_local ? offset_of((local_addr_t)src) : src, src_local ? lane_of((local_addr_t)src) : 0,
        mask_local ? offset_of((local_addr_t)mask) : mask,
        mask_local ? lane_of((local_addr_t)mask) : 0, mask_local ? 1 : 0, dst, prec_of(src_dtype),
        prec_of(mask_dtype), n, c, h, w, src_local ? GDMA_VALUE_DIR_L2S : GDMA_VALUE_DIR_S2S,
        qk::gdma_cmd_node());
    check_gdma_overflow();
}

void nonzero(global_addr_t dst, uint64_t src, bool src_local, const dim4 &shape,
             data_type_t dtype, uint32_t base_idx) {
    // The output precision is INT32 whatever the dtype of the source, and base_idx is handed on
    // unchanged.
    tensor_move_nonzero_gen_cmd(src_local ? offset_of((local_addr_t)src) : src,
                                src_local ? lane_of((local_addr_t)src) : 0, dst, prec_of(dtype),
                                INT32, shape.n, shape.c, shape.h, shape.w, base_idx,
                                src_local ? GDMA_VALUE_DIR_L2S : GDMA_VALUE_DIR_S2S,
                                qk::gdma_cmd_node());
    check_gdma_overflow();
}

// Command extents of a flat run of count elements: up to four factors, each
// the largest divisor of what is left in 2..65535, W first, then H, C, N.
struct flat_split {
    uint32_t w = 1, h = 1, c = 1, n = 1;
    int64_t block = 1;      // elements per command
    int64_t commands = 0;   // the cofactor left over
};

// On return block * commands equals count. 100000 splits into w = 50000 and h = 2, which is one
// command. 65537 is prime and above the limit, so no factor is found and it takes 65537 commands
// of one element.
flat_split factorise(int64_t count) {
    flat_split s;
    uint32_t *factor[4] = {&s.w, &s.h, &s.c, &s.n};
    int64_t remaining = count;
    for (int i = 0; i < 4; i++) {
        // Limit index 3 goes with W and 0 with N, the reverse of the order in factor[]. The search
        // goes down one by one from the limit, so the first hit is the largest divisor.
        int64_t t = std::min<int64_t>(remaining, tpu_gdma_shape_limit(3 - i));
        while (t >= 2 && remaining % t != 0) t--;
        // Reached when 1 is left, or when what is left has no divisor within the limit; the rest
        // then becomes the command count.
        if (t < 2) break;
        *factor[i] = (uint32_t)t;
        remaining /= t;
        s.block *= t;
    }
    s.commands = remaining;
    return s;
}

}  // namespace

// ---- row gather and scatter -------------------------------------------------------------

void tpu_gdma_h_gather_S2L(local_addr_t output, global_addr_t param, global_addr_t index,
                           bool index_is_local, scalar_t fill_value, const dim4 *shape,
                           int param_h, const dim4 *output_stride, const dim4 *param_stride,
                           const dim4 *index_stride, data_type_t dtype) {
    // fill_value is handed on as its raw 32 bits, whatever the dtype. index is declared as a
    // system address, and index_is_local makes operand treat it as a local one instead.
    row_gather_scatter({"tpu_gdma_h_gather_S2L", kGatherS2LLines, true, {output, true},
                        {param, false}, {index, index_is_local}, fill_value.u32, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

void tpu_gdma_h_gather_L2S(global_addr_t output, local_addr_t param, global_addr_t index,
                           bool index_is_local, scalar_t fill_value, const dim4 *shape,
                           int param_h, const dim4 *output_stride, const dim4 *param_stride,
                           const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_gather_L2S", kLinesOwn, true, {output, false}, {param, true},
                        {index, index_is_local}, fill_value.u32, shape, param_h, output_stride,
                        param_stride, index_stride, dtype});
}

void tpu_gdma_h_gather_L2L(local_addr_t output, local_addr_t param, global_addr_t index,
                           bool index_is_local, scalar_t fill_value, const dim4 *shape,
                           int param_h, const dim4 *output_stride, const dim4 *param_stride,
                           const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_gather_L2L", kLinesOwn, true, {output, true}, {param, true},
                        {index, index_is_local}, fill_value.u32, shape, param_h, output_stride,
                        param_stride, index_stride, dtype});
}

void tpu_gdma_h_gather_S2S(global_addr_t output, global_addr_t param, global_addr_t index,
                           bool index_is_local, scalar_t fill_value, const dim4 *shape,
                           int param_h, const dim4 *output_stride, const dim4 *param_stride,
                           const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_gather_S2S", kGatherS2SLines, true, {output, false},
                        {param, false}, {index, index_is_local}, fill_value.u32, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

void tpu_gdma_h_scatter_S2L(local_addr_t output, global_addr_t param, global_addr_t index,
                            bool index_is_local, const dim4 *shape, int param_h,
                            const dim4 *output_stride, const dim4 *param_stride,
                            const dim4 *index_stride, data_type_t dtype) {
    // shape is the output's and param_h the number of rows to scatter. The fill value is 0 only to
    // fill the field, as the scatter command takes none.
    row_gather_scatter({"tpu_gdma_h_scatter_S2L", kLinesOwn, false, {output, true},
                        {param, false}, {index, index_is_local}, 0, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

void tpu_gdma_h_scatter_L2S(global_addr_t output, local_addr_t param, global_addr_t index,
                            bool index_is_local, const dim4 *shape, int param_h,
                            const dim4 *output_stride, const dim4 *param_stride,
                            const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_scatter_L2S", kLinesOwn, false, {output, false},
                        {param, true}, {index, index_is_local}, 0, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

void tpu_gdma_h_scatter_L2L(local_addr_t output, local_addr_t param, global_addr_t index,
                            bool index_is_local, const dim4 *shape, int param_h,
                            const dim4 *output_stride, const dim4 *param_stride,
                            const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_scatter_L2L", kLinesOwn, false, {output, true},
                        {param, true}, {index, index_is_local}, 0, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

void tpu_gdma_h_scatter_S2S(global_addr_t output, global_addr_t param, global_addr_t index,
                            bool index_is_local, const dim4 *shape, int param_h,
                            const dim4 *output_stride, const dim4 *param_stride,
                            const dim4 *index_stride, data_type_t dtype) {
    row_gather_scatter({"tpu_gdma_h_scatter_S2S", kScatterS2SLines, false, {output, false},
                        {param, false}, {index, index_is_local}, 0, shape, param_h,
                        output_stride, param_stride, index_stride, dtype});
}

// ---- masked select, nonzero and the filter count -------------------------------------------

void tpu_gdma_mask_select_L2S(global_addr_t dst, local_addr_t src, global_addr_t mask,
                              int mask_is_local, const dim4 *shape, data_type_t src_dtype,
                              data_type_t mask_dtype) {
    mask_select(dst, src, true, mask, mask_is_local != 0, shape->n, shape->c, shape->h, shape->w,
                src_dtype, mask_dtype);
}

void tpu_gdma_mask_select_S2S(global_addr_t dst, global_addr_t src, global_addr_t mask,
                              int mask_is_local, const dim4 *shape, data_type_t src_dtype,
                              data_type_t mask_dtype) {
    mask_select(dst, src, false, mask, mask_is_local != 0, shape->n, shape->c, shape->h,
                shape->w, src_dtype, mask_dtype);
}

int tpu_gdma_mask_select_S2S_with_ret(global_addr_t dst, global_addr_t src, global_addr_t mask,
                                      int mask_is_local, const dim4 *shape,
                                      data_type_t src_dtype, data_type_t mask_dtype) {
    // A local mask cannot take the flat path, which steps through the mask by a plain byte offset
    // and needs it packed. The shape goes out as one command and the count is read once.
    if (mask_is_local) {
        tpu_gdma_mask_select_S2S(dst, src, mask, 1, shape, src_dtype, mask_dtype);
        return (int)tpu_gdma_get_filter_num();
    }
    // A flat run: N not negative and every partial product within 31 bits
    // (products in 128 bits, so no factor can wrap them).
    const __int128 nc = (__int128)shape->n * shape->c;
    const __int128 nch = nc * shape->h;
    const __int128 count = nch * shape->w;
    // The partial products are checked too, not just the total: 65536 x 65536 x 0 x 1 holds no
    // elements but fails on nc = 4294967296.
    QK_ASSERT_AT(shape->n >= 0 && nc <= INT32_MAX && nch <= INT32_MAX && count <= INT32_MAX,
                 "tpu_gdma_mask_select_S2S_with_ret", kMaskSelectNumelLine,
                 "num_numel_ <= (2147483647)", "none.");
    // No command is issued for an empty run, so the filter count must not be read either: it would
    // not belong to this call.
    if (count <= 0) return 0;

    const flat_split s = factorise((int64_t)count);
    const int src_size = tpu_data_type_size(src_dtype);
    const int mask_size = tpu_data_type_size(mask_dtype);
    uint32_t selected = 0;
    for (int64_t k = 0; k < s.commands; k++) {
        const uint64_t first = (uint64_t)(k * s.block);
        // src and mask move on by whole blocks, dst only by what was selected so far. With blocks
        // of 2, the fourth command reads from element 6; if the first three picked 4 elements, it
        // writes from element 4.
        mask_select(dst + (uint64_t)selected * (uint64_t)src_size,
                    src + first * (uint64_t)src_size, false, mask + first * (uint64_t)mask_size,
                    false, s.n, s.c, s.h, s.w, src_dtype, mask_dtype);
        // Has to be read before the next select is issued, since that one's destination depends on
        // it.
        selected += tpu_gdma_get_filter_num();
    }
    // At most count elements can be selected, so the sum fits an int.
    return (int)selected;
}

void tpu_gdma_nonzero_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                          data_type_t dtype, uint32_t base_idx) {
    nonzero(dst, src, true, *shape, dtype, base_idx);
}

void tpu_gdma_nonzero_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                          data_type_t dtype, uint32_t base_idx) {
    nonzero(dst, src, false, *shape, dtype, base_idx);
}

// Takes the id record like the transfers, so it belongs in the same command sequence. Call it
// after the select or nonzero whose count is wanted and before issuing another.
uint32_t tpu_gdma_get_filter_num(void) {
    return get_gdma_filter_res_num_gen_cmd(qk::gdma_cmd_node());
}
