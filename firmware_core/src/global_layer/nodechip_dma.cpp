// Memory fill and copy on global memory: the shape fold, the two layer
// functions and the handlers of the fill and copy requests.
#include "nodechip_dma.h"

#include "api_route.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_dma";

namespace {

// The printed mode check of the fill request.
constexpr const char *kMemsetModeExpr =
    "(api->mode == 1) ||(api->mode == 2) || (api->mode == 3) ||(api->mode == 4)";

// Element type, shift from bytes to elements and kept value bits of a fill
// mode. Modes 2 and 3 fill alike; every other mode takes the 32-bit path.
struct fill_mode {
    data_type_t dtype;
    uint32_t shift;
    uint32_t value_mask;
};

fill_mode fill_mode_of(uint32_t mode) {
    switch (mode) {
    case 1:
        return {DT_UINT8, 0, 0xffu};
    case 2:
    case 3:
        return {DT_UINT16, 1, 0xffffu};
    default:
        return {DT_UINT32, 2, 0xffffffffu};
    }
}

// Element type of a strided copy's element size; any other size copies bytes.
data_type_t copy_dtype_of(uint32_t type_size) {
    switch (type_size) {
    case 2:
        return DT_UINT16;
    case 4:
        return DT_UINT32;
    default:
        return DT_UINT8;
    }
}

// h rows of per_row elements, laid one after the other, cut into chunks of at
// most 32768 elements per row: chunk i covers h x width consecutive elements
// from element i x h x 32768, so together the chunks fill h x per_row
// elements exactly once.
//
// With the commands only recorded, nothing checks where they write, and a
// fill of billions of rows records millions of commands: once the first
// chunk is recorded (its own refusals first), the whole destination is
// checked as the DMA engine checks the first command's (alignment, the
// memory it lies in, its range). A fill the engine would refuse at its first
// command ends at once, recorded or run.
void fill_rows(global_addr_t dst, uint32_t h, uint32_t per_row, scalar_t value,
               data_type_t dtype) {
    const uint64_t size = (uint64_t)tpu_data_type_size(dtype);
    const uint32_t full = per_row >> 15;
    const uint32_t rest = per_row & (NODECHIP_MEMSET_CHUNK - 1);
    const uint32_t chunks = full + (rest != 0);
    const bool recorded = !qk::commands_execute();
    for (uint32_t i = 0; i < chunks; i++) {
        const uint32_t width = i < full ? NODECHIP_MEMSET_CHUNK : rest;
        const global_addr_t addr = dst + (uint64_t)i * h * NODECHIP_MEMSET_CHUNK * size;
        const dim4 shape = {1, 1, (int)h, (int)width};
        tpu_gdma_set_C_system(addr, value, &shape, nullptr, dtype);
        if (i == 0 && recorded)
            qk::gdma_check_move(qk::gdma_command_addr(dst),
                                qk::mul_sat_u64((uint64_t)h * per_row, size), (uint32_t)size, true);
    }
}

// One copy of count elements in a row, with the given element strides (null:
// continuous).
void copy_row(global_addr_t dst, global_addr_t src, uint32_t count, const dim4 *dst_stride,
              const dim4 *src_stride, data_type_t dtype) {
    const dim4 shape = {1, 1, 1, (int)count};
    tpu_gdma_cpy_S2S(dst, src, &shape, dst_stride, src_stride, dtype);
}

}  // namespace

void shapeNd_to_dim4(const int *shape, int dims, dim4 *out) {
    int group[4] = {1, 1, 1, 1};
    int j = 0;
    for (int i = 0; i < dims; i++) {
        const int64_t product = (int64_t)group[j] * (int64_t)shape[i];
        if ((uint64_t)product >= (1ull << 31) || shape[i] < 0) {
            // The product leaves the 31-bit range, or the extent is negative:
            // the extent opens the next group.
            j++;
            QK_REQ_ASSERT_AT(j < 4, "shapeNd_to_dim4", __LINE__, "j < 4");
            // With the switch off the fold still has room for four groups only.
            QK_ASSERT_AT(j < 4, "shapeNd_to_dim4", __LINE__, "j < 4", "none.");
            group[j] = shape[i];
        } else {
            group[j] = (int)product;
        }
    }
    out->n = group[0];
    out->c = group[1];
    out->h = group[2];
    out->w = group[3];
}

void nodechip_memcpy(global_addr_t src, global_addr_t dst, const int *shape, int dims,
                     data_type_t dtype) {
    dim4 folded;
    shapeNd_to_dim4(shape, dims, &folded);
    tpu_gdma_cpy_S2S(dst, src, &folded, nullptr, nullptr, dtype);
}

void nodechip_memset(global_addr_t dst, uint32_t value, const int *shape, int dims,
                     data_type_t dtype) {
    dim4 folded;
    shapeNd_to_dim4(shape, dims, &folded);
    scalar_t v;
    v.u32 = value;
    tpu_gdma_set_C_system(dst, v, &folded, nullptr, dtype);
}

int32_t qk_api_memset(const void *payload, uint32_t size) {
    QK_REQ_ASSERT(size == sizeof(qk_api_memset_t));
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_memset_t rec;
    qk::api_read_record(&rec, sizeof(rec), payload, size);
    const qk_api_memset_t *api = &rec;
    QK_REQ_ASSERT_AT(api->mode >= 1 && api->mode <= 4, "qk_api_memset", __LINE__,
                     kMemsetModeExpr);
    tpu_initialize();
    const fill_mode m = fill_mode_of(api->mode);
    const uint32_t per_row = api->len >> m.shift;
    // An empty fill completes without any transfer.
    if (api->h != 0 && per_row != 0) {
        scalar_t value;
        value.u32 = api->val & m.value_mask;
        fill_rows(api->global_offset, api->h, per_row, value, m.dtype);
    }
    tpu_poll();
    return 0;
}

int32_t qk_api_memcpy(const void *payload, uint32_t size) {
    QK_REQ_ASSERT(size == sizeof(qk_api_memcpy_t));
    qk_api_memcpy_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    if (api.count != 0)
        copy_row(api.dst_global_offset, api.src_global_offset, api.count, nullptr, nullptr,
                 DT_UINT32);
    tpu_poll();
    return 0;
}

int32_t qk_api_memcpy_byte(const void *payload, uint32_t size) {
    QK_REQ_ASSERT(size == sizeof(qk_api_memcpy_byte_t));
    qk_api_memcpy_byte_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    const uint32_t count = (uint32_t)api.size;
    if (count != 0)
        copy_row(api.dst_global_offset, api.src_global_offset, count, nullptr, nullptr, DT_UINT8);
    tpu_poll();
    return 0;
}

int32_t qk_api_memcpy_wstride(const void *payload, uint32_t size) {
    QK_REQ_ASSERT(size == sizeof(qk_api_memcpy_wstride_t));
    qk_api_memcpy_wstride_t api;
    qk::api_read_record(&api, sizeof(api), payload, size);
    tpu_initialize();
    if (api.count != 0) {
        const dim4 dst_stride = {1, 1, 1, (int)api.dst_wstride};
        const dim4 src_stride = {1, 1, 1, (int)api.src_wstride};
        copy_row(api.dst_global_offset, api.src_global_offset, api.count, &dst_stride,
                 &src_stride, copy_dtype_of(api.type_size));
    }
    tpu_poll();
    return 0;
}
