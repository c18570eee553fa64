// Masked select with broadcasting. Equal shapes are one masked copy over the
// flat tensor; one row broadcast along the first of two merged axes is a
// loop of masked copies over that row; any other one-sided broadcast tiles
// the broadcast operand into the buffer first.
#include "nodechip_masked_select.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_tile.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_masked_select";

namespace {

// Kinds of a compressed entry.
enum { kEqual = 0, kInputOne = 1, kMaskOne = 2, kFolded = 3 };

// The axes the two shapes share: n pairs from in_first and mask_first on.
struct pairing {
    int n, in_first, mask_first;
};

pairing pair_axes(int dims, int mask_dims, bool align_front) {
    const int n = dims < mask_dims ? dims : mask_dims;
    if (align_front) return {n, 0, 0};
    return {n, dims - n, mask_dims - n};
}

int64_t product(const int *shape, int n) { return qk::gl::extent_product(shape, 0, n); }

// a x b held inside the int range: two merged axes of an empty operand
// may pass it before its zero extent is merged.
int merged(int a, int b) {
    return (int)std::clamp<int64_t>((int64_t)a * b, INT32_MIN, INT32_MAX);
}

// The gated failure whose own text stands before the assertion line.
void fail_with_text(const char *text, int line, const char *func) {
    printf("%s", text);
    qk::fatal_request_unprefixed(QK_SRC_PATH, line, func, "0");
}

// The masked copy of count elements as one flat run.
int select_flat(global_addr_t dst, global_addr_t src, global_addr_t mask, int64_t count,
                data_type_t dtype, data_type_t mask_dtype) {
    const dim4 shape = {1, 1, 1, (int)count};
    return tpu_gdma_mask_select_S2S_with_ret(dst, src, mask, 0, &shape, dtype, mask_dtype);
}

// The tile roads: the broadcast operand repeated into the buffer, then one
// masked copy. Returns the count.
int masked_select__nedge_bcast(global_addr_t input, global_addr_t mask, global_addr_t buffer,
                               global_addr_t output, const int *cin, const int *cmask, int n,
                               data_type_t dtype, data_type_t mask_dtype) {
    int coeff[8];
    bool input_tiled = false;
    int64_t m = 1;
    for (int j = 0; j < n; j++) {
        coeff[j] = 1;
        if (cin[j] == cmask[j]) {
        } else if (cin[j] == 1) {
            coeff[j] = cmask[j];
            input_tiled = true;
        } else if (cmask[j] == 1) {
            coeff[j] = cin[j];
        } else {
            printf("[ERR] shape is not broadcastable\n");
            QK_REQ_ASSERT_AT(false, __func__, __LINE__, "0");
        }
        m = qk::gl::mul_sat(m, cin[j] > cmask[j] ? cin[j] : cmask[j]);
    }
    if (input_tiled) {
        nodechip_tile(input, output, buffer, cin, coeff, n, 0, dtype);
        return select_flat(output, buffer, mask, product(cmask, n), dtype, mask_dtype);
    }
    const uint64_t ms = (uint64_t)tpu_data_type_size(mask_dtype);
    const global_addr_t scratch =
        tpu_data_type_size(dtype) < (int)ms ? buffer + (uint64_t)m * ms : output;
    nodechip_tile(mask, scratch, buffer, cmask, coeff, n, 0, mask_dtype);
    return select_flat(output, input, buffer, product(cin, n), dtype, mask_dtype);
}

// The layer; false when it returns without a count.
bool masked_select(int *count, global_addr_t input, global_addr_t mask, global_addr_t buffer,
                   global_addr_t output, const int *input_shape, const int *mask_shape, int dims,
                   int mask_dims, uint8_t align_front, data_type_t dtype,
                   data_type_t mask_dtype) {
    // The shapes hold at most 8 extents.
    QK_ASSERT(dims >= 0 && dims <= 8 && mask_dims >= 0 && mask_dims <= 8);
    const int type = get_bcast_type(input_shape, dims, mask_shape, mask_dims, align_front);
    if (type == 3) {
        if (get_atomic_cmodel_assert_enable())
            fail_with_text("[ERR] invalid input/mask shapes", __LINE__, "nodechip_masked_select");
        return false;
    }
    // A masked copy counts its elements in an int.
    qk::gl::checked_extent(product(input_shape, dims), QK_SRC_PATH, "nodechip_masked_select",
                           __LINE__, "input numel <= (2147483647)");
    qk::gl::checked_extent(product(mask_shape, mask_dims), QK_SRC_PATH, "nodechip_masked_select",
                           __LINE__, "mask numel <= (2147483647)");
    // Both operands are read whole: refused before the first command when
    // they run past the memory (the row-by-row road would otherwise issue
    // millions of copies first).
    qk::gl::check_operand_of(input, product(input_shape, dims), dtype, false);
    qk::gl::check_operand_of(mask, product(mask_shape, mask_dims), mask_dtype, false);
    int cin[8], cmask[8];
    int n = get_bcast_compressed_shape(input_shape, dims, mask_shape, mask_dims, cin, cmask,
                                       align_front);
    if (n < 0) n = 0;
    printf("[DBG] %s: compressed input shape=( ", "nodechip_masked_select");
    for (int i = 0; i < n; i++) printf("%d ", cin[i]);
    printf(") [DBG] compressed mask shape=( ");
    for (int i = 0; i < n; i++) printf("%d ", cmask[i]);
    printf(")\n");
    if (type == 0) {
        *count = select_flat(output, input, mask, product(cin, n), dtype, mask_dtype);
        return true;
    }
    if (type == 2) {
        if (get_atomic_cmodel_assert_enable())
            fail_with_text("[ERR] not implement\n", __LINE__, "nodechip_masked_select");
        return false;
    }
    if (n == 2 && cin[0] != cmask[0]) {
        // One row of L elements against several rows of the other operand.
        const int64_t U = (int64_t)cin[0] * cin[1], V = (int64_t)cmask[0] * cmask[1];
        const int L = cin[1] < cmask[1] ? cin[1] : cmask[1];
        const dim4 shape = {cin[0] < cmask[0] ? cin[0] : cmask[0], L, 1, 1};
        const uint64_t s = (uint64_t)tpu_data_type_size(dtype);
        const uint64_t ms = (uint64_t)tpu_data_type_size(mask_dtype);
        // An operand with no elements selects nothing.
        const int64_t calls = U <= 0 || V <= 0 ? 0 : U < V ? V / U : U > V ? U / V : 1;
        int64_t total = 0;
        for (int64_t j = 0; j < calls; j++) {
            // The single row is read from its start in every call.
            const uint64_t in_off = U > V ? (uint64_t)(j * L) : 0;
            const uint64_t mask_off = U < V ? (uint64_t)(j * L) : 0;
            total += tpu_gdma_mask_select_S2S_with_ret(output + (uint64_t)total * s,
                                                       input + in_off * s, mask + mask_off * ms,
                                                       0, &shape, dtype, mask_dtype);
        }
        *count = (int)total;
        return true;
    }
    *count = masked_select__nedge_bcast(input, mask, buffer, output, cin, cmask, n, dtype,
                                        mask_dtype);
    return true;
}

}  // namespace

int get_bcast_type(const int *input_shape, int dims, const int *mask_shape, int mask_dims,
                   uint8_t align_front) {
    const pairing p = pair_axes(dims, mask_dims, align_front != 0);
    bool in_b = false, mask_b = false;
    for (int i = 0; i < p.n; i++) {
        const int a = input_shape[p.in_first + i], b = mask_shape[p.mask_first + i];
        if (a == b) continue;
        if (a == 1)
            in_b = true;
        else if (b == 1)
            mask_b = true;
        else
            return 3;
    }
    // Extra axes of the longer shape: the shorter side is broadcast along them.
    const int *longer = dims > mask_dims ? input_shape : mask_shape;
    const int ld = dims > mask_dims ? dims : mask_dims;
    const int extra_first = align_front ? p.n : 0, extra_end = align_front ? ld : ld - p.n;
    for (int i = extra_first; i < extra_end; i++)
        if (longer[i] >= 2) (dims > mask_dims ? mask_b : in_b) = true;
    return in_b && mask_b ? 2 : in_b || mask_b ? 1 : 0;
}

int get_bcast_compressed_shape(const int *input_shape, int dims, const int *mask_shape,
                               int mask_dims, int *cin, int *cmask, uint8_t align_front) {
    for (int i = 0; i < 8; i++) cin[i] = cmask[i] = 1;
    const pairing p = pair_axes(dims, mask_dims, align_front != 0);
    const bool input_longer = dims > mask_dims;
    const int *longer = input_longer ? input_shape : mask_shape;
    const int ld = input_longer ? dims : mask_dims;
    int *long_out = input_longer ? cin : cmask;
    int kinds[8];
    int n = 0;
    if (!align_front && dims != mask_dims) {
        long_out[0] = (int)qk::gl::extent_product(longer, 0, ld - p.n);
        kinds[n++] = kFolded;
    }
    for (int i = 0; i < p.n; i++) {
        const int a = input_shape[p.in_first + i], b = mask_shape[p.mask_first + i];
        const int kind = a == b ? kEqual : a == 1 ? kInputOne : b == 1 ? kMaskOne : -1;
        if (kind < 0) return -1;
        if (n > 0 && kinds[n - 1] == kind) {
            cin[n - 1] = merged(cin[n - 1], a);
            cmask[n - 1] = merged(cmask[n - 1], b);
        } else {
            cin[n] = a;
            cmask[n] = b;
            kinds[n++] = kind;
        }
    }
    if (align_front && dims != mask_dims) {
        const int g = (int)qk::gl::extent_product(longer, p.n, ld);
        const int kind = g == 1 ? kEqual : input_longer ? kMaskOne : kInputOne;
        if (n > 0 && kinds[n - 1] == kind) {
            long_out[n - 1] = merged(long_out[n - 1], g);
        } else {
            long_out[n] = g;
            kinds[n++] = kind;
        }
    }
    return n;
}

void nodechip_masked_select(int *count, global_addr_t input, global_addr_t mask,
                            global_addr_t buffer, global_addr_t output, const int *input_shape,
                            const int *mask_shape, int dims, int mask_dims, uint8_t align_front,
                            data_type_t dtype, data_type_t mask_dtype) {
    masked_select(count, input, mask, buffer, output, input_shape, mask_shape, dims, mask_dims,
                  align_front, dtype, mask_dtype);
}

void nodechip_masked_select_multi_input(int *counts, const uint64_t *inputs,
                                        const uint64_t *outputs, global_addr_t mask,
                                        global_addr_t buffer, int input_num,
                                        const int *const *input_shapes, const int *mask_shape,
                                        const int *input_dims, int mask_dims,
                                        uint8_t align_front, const int *dtypes, int mask_dtype) {
    const data_type_t mdt = tpu_type_convert((qk_data_type_t)mask_dtype);
    for (int i = 0; i < input_num; i++)
        nodechip_masked_select(&counts[i], inputs[i], mask, buffer, outputs[i], input_shapes[i],
                               mask_shape, input_dims[i], mask_dims, align_front,
                               tpu_type_convert((qk_data_type_t)dtypes[i]), mdt);
}

int32_t qk_api_masked_select(const void *payload, uint32_t size) {
    qk_api_masked_select_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    int in_shape[8], mask_shape[8];
    qk::api_read_dims(in_shape, api.input_shape, api.dims, 1);
    qk::api_read_dims(mask_shape, api.mask_shape, api.mask_dims, 1);
    // The count word: its first and last byte in global memory (the request
    // names it by its device address).
    uint8_t *word = qk::global_mem_range(api.count_global_addr, 4);
    QK_ASSERT_AT(word != nullptr, "qk_api_masked_select", __LINE__,
                 "count word inside global memory", "count address 0x%llx",
                 (unsigned long long)api.count_global_addr);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    const data_type_t mask_dtype = tpu_type_convert((qk_data_type_t)api.mask_dtype);
    tpu_initialize();
    int count = 0;
    // The masked copies have waited for the engines: the count is final.
    if (masked_select(&count, api.input_global_addr, api.mask_global_addr,
                      api.buffer_global_addr, api.output_global_addr, in_shape, mask_shape,
                      api.dims, api.mask_dims, api.align_front != 0, dtype, mask_dtype)) {
        const uint32_t v = (uint32_t)count;
        const uint8_t le[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16),
                               (uint8_t)(v >> 24)};
        memcpy(word, le, 4);
    }
    tpu_poll();
    return 0;
}

void api_masked_select_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                              const masked_select_spec_t *param, int *count) {
    const qk::gl::tensor_view data =
        qk::gl::read_tensor_spec(&input_spec[0], QK_SRC_PATH, __func__, __LINE__);
    const qk::gl::tensor_view m =
        qk::gl::read_tensor_spec(&input_spec[1], QK_SRC_PATH, __func__, __LINE__);
    nodechip_masked_select(count, data.addr, m.addr, param->buffer_global_addr,
                           output_spec[0].addr, data.shape, m.shape, data.dims, m.dims,
                           param->align_front != 0, data.dtype, m.dtype);
}

void api_multi_masked_select_global(const tensor_spec_t *input_spec,
                                    const tensor_spec_t *output_spec,
                                    const multi_masked_select_spec_t *param, int *counts) {
    const int K = param->input_num;
    const tensor_spec_t &m = input_spec[K > 0 ? K : 0];
    QK_ASSERT(m.dims >= 0 && m.dims <= 8);
    // The arrays of the layer, a batch of inputs at a time.
    constexpr int kBatch = 16;
    for (int b = 0; b < K; b += kBatch) {
        const int k = K - b < kBatch ? K - b : kBatch;
        uint64_t inputs[kBatch], outputs[kBatch];
        const int *shapes[kBatch];
        int dims[kBatch], dtypes[kBatch];
        for (int i = 0; i < k; i++) {
            inputs[i] = input_spec[b + i].addr;
            outputs[i] = output_spec[b + i].addr;
            shapes[i] = input_spec[b + i].shape;
            dims[i] = input_spec[b + i].dims;
            dtypes[i] = input_spec[b + i].dtype;
        }
        nodechip_masked_select_multi_input(counts + b, inputs, outputs, m.addr,
                                           param->buffer_global_addr, k, shapes, m.shape, dims,
                                           m.dims, param->align_front != 0, dtypes, m.dtype);
    }
}
