// Handlers of ids 32 (concat), 57 (tile), 58 (split) and 65 (strided
// slice): each checks its record, starts its request, runs the layer (or,
// for split and tile, optionally a local kernel on one tile in local
// memory) and waits itself.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "api_route.h"
#include "nodechip_concat.h"
#include "nodechip_move_local.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace {

// These paths are text for the reports of failed checks; each handler passes the one that matches
// its line constants.
constexpr const char *kConcatHeader = "firmware_core/include/nodechip_concat";
constexpr const char *kSplitHeader = "firmware_core/include/nodechip_split";
constexpr const char *kTileHeader = "firmware_core/include/nodechip_tile";
constexpr const char *kSliceHeader = "firmware_core/include/nodechip_strideslice";

// A count that indexes a fixed array of the record: refused whatever the
// switch, before anything is issued.
void refuse_unless(bool ok, const char *header, int line, const char *routine, const char *expr) {
    // check_assert takes the routine before the line, the reverse of this helper's own order.
    qk::check_assert(ok, header, routine, line, expr);
}

// The record of a handler: its size under the switch, then a copy of
// min(size, record size) bytes with zeros past the payload, and its dims,
// which index the record's 8-entry arrays, refused above 8.
template <typename T>
T read_request(const void *payload, uint32_t size, const char *header, int size_line,
               int dims_line, const char *routine, const char *size_expr) {
    T api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size, header, size_line, routine,
                              size_expr);
    // Only the upper bound is tested. A dims of zero or below passes, and api_read_dims then
    // leaves the whole array at its preset.
    refuse_unless(api.dims <= 8, header, dims_line, routine, "dims <= 8");
    return api;
}

// Bytes per lane of a 4-d tensor (extents at least 0) in the aligned layout
// from lane 0, saturated: any size beyond a lane compares as too large.
int64_t aligned_bytes(const int *shape, data_type_t dtype) {
    // A type with no lane layout (eu 0) aligns to single elements.
    const __int128 e = tpu_eu_num(dtype) > 0 ? tpu_eu_num(dtype) : 1;
    // Widened before multiplying, because the product of four int extents can exceed 64 bits.
    const __int128 hw = (__int128)shape[2] * shape[3];
    // Channels are spread over the lanes and each h*w plane is rounded up to whole units of e.
    // With 4 lanes, e = 16 and 1-byte elements, (2, 5, 3, 3) takes 2 channels per lane and 16
    // elements per plane: 2 * 2 * 16 = 64 bytes.
    const __int128 b = (__int128)shape[0] *
                       (((__int128)shape[1] + tpu_npu_num() - 1) / tpu_npu_num()) *
                       ((hw + e - 1) / e) * e * tpu_data_type_size(dtype);
    return b > INT64_MAX ? INT64_MAX : (int64_t)b;
}

// B: the bytes of one bank; local tiles start at 0 and at 8 B.
int64_t bank_bytes() { return tpu_local_mem_size_per_npu() / tpu_bank_num(); }

// Loads the input at local address 0, splits it into pieces laid out from 8 B upwards, and stores
// each piece to its own global address. The caller starts the request and waits for it.
void split_local(const qk_api_split_t &api, data_type_t dtype) {
    constexpr const char *kRoutine = "qk_api_split";
    int32_t shape[8];
    // The preset of 1 pads short shapes to rank 4: dims 2 with (6, 4) becomes (6, 4, 1, 1).
    qk::api_read_dims(shape, api.input_shape, api.dims, 1);
    for (int k = 0; k < 4; k++)
        refuse_unless(shape[k] > 0, kSplitHeader, QK_API_SPLIT_LOCAL_LINE, kRoutine,
                      "input_shape[k] > 0");
    // A negative axis counts back from the padded rank 4, not from dims, so -1 means axis 3 even
    // for a 2-d input.
    const int axis = api.split_axis < 0 ? api.split_axis + 4 : api.split_axis;
    refuse_unless(0 <= axis && axis < 4, kSplitHeader, QK_API_SPLIT_LOCAL_LINE, kRoutine,
                  "0 <= split_axis && split_axis < 4");
    const int64_t B = bank_bytes();
    // The input must end before 8 B, where the first output piece begins.
    refuse_unless(aligned_bytes(shape, dtype) <= 8 * B, kSplitHeader, QK_API_SPLIT_LOCAL_LINE,
                  kRoutine, "input_size <= 8 * bank_size");
    // split_num 1 is a special form in which split_size[0] is the number of equal pieces: 1 with
    // {3} gives 3 pieces. Otherwise split_size lists the extents: 3 with {2, 3, 1} also gives 3.
    const int pieces = api.split_num == 1 ? api.split_size[0] : api.split_num;
    const int count = pieces > 0 ? pieces : 0;
    {
        // The spare element keeps data() pointing at a real element when count is 0.
        std::vector<local_addr_t> addrs((size_t)count + 1);
        std::vector<dim4> shapes((size_t)count + 1);
        int64_t at = 8 * B;
        for (int i = 0; i < count; i++) {
            int piece[4] = {shape[0], shape[1], shape[2], shape[3]};
            // Equal form: an axis of 12 in 3 pieces gives 4 each. The divisor is above zero
            // because qk_api_split refuses anything else before calling.
            const int ext = api.split_num == 1 ? shape[axis] / api.split_size[0] : api.split_size[i];
            piece[axis] = ext > 0 ? ext : 0;
            addrs[(size_t)i] = (local_addr_t)at;
            shapes[(size_t)i] = {piece[0], piece[1], piece[2], piece[3]};
            // Pieces are packed back to back at their aligned size. An empty piece adds 0 bytes,
            // so the next one shares its address.
            at += aligned_bytes(piece, dtype);
        }
        // One check after the loop is enough, as each piece starts where the previous one ends. It
        // still comes before the first transfer is issued.
        refuse_unless(at <= tpu_local_mem_size_per_npu(), kSplitHeader, QK_API_SPLIT_LOCAL_LINE,
                      kRoutine, "output_end <= local_mem_size");
        const dim4 in_shape = {shape[0], shape[1], shape[2], shape[3]};
        tpu_gdma_cpy_S2L(0, api.input_global_addr, &in_shape, nullptr, nullptr, dtype);
        int sizes[10];
        memcpy(sizes, api.split_size, sizeof(sizes));
        nodechip_split_local(0, addrs.data(), shape, api.split_axis, sizes, api.split_num, dtype);
        for (int i = 0; i < count; i++) {
            const dim4 &s = shapes[(size_t)i];
            // An empty piece has no data to store, so its output address is left alone.
            if (s.n <= 0 || s.c <= 0 || s.h <= 0 || s.w <= 0) continue;
            tpu_gdma_cpy_L2S(api.output_global_addrs[i], addrs[(size_t)i], &s, nullptr, nullptr,
                             dtype);
        }
    }  // host arrays released before the wait
}

// Loads the input at 0, tiles it to 8 B and stores the result. Every refusal comes before the
// first transfer.
void tile_local(const qk_api_tile_t &api, data_type_t dtype) {
    constexpr const char *kRoutine = "qk_api_tile";
    int zeros = 0;
    for (int j = 0; j < 4; j++) zeros += api.tile_coeff[j] == 0;
    // Zero coefficients at the end mark unused dimensions: {2, 3, 0, 0} gives 2, so an input of
    // (5, 7) becomes (5, 7, 1, 1) and the output (10, 21, 1, 1). A zero ahead of a nonzero entry
    // stays within the part taken and makes the output empty: {2, 0, 3, 1} keeps 2, 0, 3.
    const int eff = 4 - zeros;
    int shape[4] = {1, 1, 1, 1}, coeff[4] = {1, 1, 1, 1}, out[4];
    for (int j = 0; j < eff; j++) {
        shape[j] = api.input_shape[j];
        coeff[j] = api.tile_coeff[j];
    }
    bool empty = false;
    for (int j = 0; j < 4; j++) {
        refuse_unless(shape[j] >= 0 && coeff[j] >= 0, kTileHeader, QK_API_TILE_LOCAL_LINE,
                      kRoutine, "input_shape[j] >= 0 && tile_coeff[j] >= 0");
        // Multiplied in 64 bits, so that two large ints cannot wrap and slip under the limit
        // below.
        const int64_t o = (int64_t)shape[j] * coeff[j];
        refuse_unless(o <= 65535, kTileHeader, QK_API_TILE_LOCAL_LINE, kRoutine,
                      "output_shape[j] <= 65535");
        out[j] = (int)o;
        // The loop goes on after an empty dimension, so the remaining ones are still checked.
        empty |= o == 0;
    }
    // An empty output issues nothing.
    if (empty) return;
    const int64_t B = bank_bytes();
    refuse_unless(aligned_bytes(shape, dtype) <= 8 * B, kTileHeader, QK_API_TILE_LOCAL_LINE,
                  kRoutine, "input_size <= 8 * bank_size");
    refuse_unless(8 * B + aligned_bytes(out, dtype) <= tpu_local_mem_size_per_npu(), kTileHeader,
                  QK_API_TILE_LOCAL_LINE, kRoutine, "output_end <= local_mem_size");
    const dim4 in_shape = {shape[0], shape[1], shape[2], shape[3]};
    const dim4 out_shape = {out[0], out[1], out[2], out[3]};
    tpu_gdma_cpy_S2L(0, api.input_global_addr, &in_shape, nullptr, nullptr, dtype);
    // The rank is 4 whatever api.dims says, since the shape and coefficients were padded with ones
    // above.
    nodechip_tile_local(0, (local_addr_t)(8 * B), shape, coeff, 4, api.type, dtype);
    tpu_gdma_cpy_L2S(api.output_global_addr, (local_addr_t)(8 * B), &out_shape, nullptr, nullptr,
                     dtype);
}

}  // namespace

int32_t qk_api_concat(const void *payload, uint32_t size) {
    constexpr const char *kRoutine = "qk_api_concat";
    const qk_api_concat_t api = read_request<qk_api_concat_t>(
        payload, size, kConcatHeader, QK_API_CONCAT_SIZE_LINE, QK_API_CONCAT_DIMS_LINE, kRoutine,
        "size == sizeof(qk_api_concat_t)");
    // This bound protects the three local arrays of 10 entries below as well as the arrays in the
    // record.
    refuse_unless(api.input_num <= 10, kConcatHeader, QK_API_CONCAT_NUM_LINE, kRoutine,
                  "input_num <= 10");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    // Only the first input_num entries are read, and dims of each shape.
    const int num = api.input_num > 0 ? api.input_num : 0;
    global_addr_t addrs[10] = {};
    int shapes[10][8] = {};
    int skip[10] = {};
    for (int i = 0; i < num; i++) {
        addrs[i] = api.input_global_addrs[i];
        qk::api_read_dims(shapes[i], api.input_shapes[i], api.dims, 0);
        skip[i] = api.is_st_concat_way[i];
    }
    tpu_initialize();
    // The shapes go over as one flat array with 8 ints per input, whatever dims is: dimension 1 of
    // input 2 is at index 2 * 8 + 1 = 17.
    nodechip_concat_nd(addrs, api.output_global_addr, &shapes[0][0], skip, api.dims,
                       api.input_num, api.concat_axis, dtype);
    tpu_poll();
    return 0;
}

// Validates the counts first, then runs the global layer or split_local between one start and one
// wait.
int32_t qk_api_split(const void *payload, uint32_t size) {
    constexpr const char *kRoutine = "qk_api_split";
    const qk_api_split_t api = read_request<qk_api_split_t>(
        payload, size, kSplitHeader, QK_API_SPLIT_SIZE_LINE, QK_API_SPLIT_DIMS_LINE, kRoutine,
        "size == sizeof(qk_api_split_t)");
    refuse_unless(api.split_num <= 10, kSplitHeader, QK_API_SPLIT_NUM_LINE, kRoutine,
                  "split_num <= 10");
    if (api.split_num == 1) {
        // size[0] output addresses are used.
        refuse_unless(api.split_size[0] <= 10, kSplitHeader, QK_API_SPLIT_NUM_LINE, kRoutine,
                      "split_size[0] <= 10");
        // split_local divides by this value, so zero has to be refused here.
        refuse_unless(api.split_size[0] > 0, kSplitHeader, QK_API_SPLIT_NUM_LINE, kRoutine,
                      "split_size[0] > 0");
    }
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    // Any nonzero value selects the layer that works on global memory. Only that path passes
    // api.dims on; split_local works on four dimensions.
    if (api.global_split != 0) {
        int32_t shape[8], sizes[10];
        global_addr_t outputs[10];
        memcpy(shape, api.input_shape, sizeof(shape));
        memcpy(sizes, api.split_size, sizeof(sizes));
        memcpy(outputs, api.output_global_addrs, sizeof(outputs));
        nodechip_split(api.input_global_addr, outputs, shape, api.dims, api.split_axis, sizes,
                       api.split_num, dtype);
    } else {
        split_local(api, dtype);
    }
    tpu_poll();
    return 0;
}

// Has the same two paths as split. The checks on shapes and coefficients belong to tile_local and
// run after tpu_initialize.
int32_t qk_api_tile(const void *payload, uint32_t size) {
    constexpr const char *kRoutine = "qk_api_tile";
    const qk_api_tile_t api = read_request<qk_api_tile_t>(
        payload, size, kTileHeader, QK_API_TILE_SIZE_LINE, QK_API_TILE_DIMS_LINE, kRoutine,
        "size == sizeof(qk_api_tile_t)");
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    if (api.global_tile != 0) {
        int shape[8], coeff[8];
        memcpy(shape, api.input_shape, sizeof(shape));
        memcpy(coeff, api.tile_coeff, sizeof(coeff));
        // Only this path uses buffer_global_addr and api.dims; the local one works between its two
        // fixed addresses in local memory.
        nodechip_tile(api.input_global_addr, api.buffer_global_addr, api.output_global_addr,
                      shape, coeff, api.dims, api.type, dtype);
    } else {
        tile_local(api, dtype);
    }
    // Reached on both paths, also when tile_local returned early for an empty output.
    tpu_poll();
    return 0;
}

int32_t qk_api_strideslice(const void *payload, uint32_t size) {
    constexpr const char *kRoutine = "qk_api_strideslice";
    const qk_api_strideslice_t api = read_request<qk_api_strideslice_t>(
        payload, size, kSliceHeader, QK_API_STRIDESLICE_SIZE_LINE, QK_API_STRIDESLICE_DIMS_LINE,
        kRoutine, "size == sizeof(qk_api_strideslice_t)");
    // All four arrays are read with dims entries and hold 0 beyond them, strides included, so only
    // the first dims entries carry meaning.
    int shape[8], begin[8], end[8], strides[8];
    qk::api_read_dims(shape, api.input_shape, api.dims, 0);
    qk::api_read_dims(begin, api.begin_index, api.dims, 0);
    qk::api_read_dims(end, api.end_index, api.dims, 0);
    qk::api_read_dims(strides, api.strides, api.dims, 0);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_stride_slice(api.input_global_addr, api.output_global_addr, shape, api.dims,
                          (unsigned)api.begin_mask, (unsigned)api.end_mask, begin, end, strides,
                          dtype);
    tpu_poll();
    return 0;
}
