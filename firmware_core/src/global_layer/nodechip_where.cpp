// Where: the non-zero elements of a tensor in global memory, as coordinate
// tuples and a count. A nonzero pass of DMA chunks writes the flat indices
// (each chunk's count read back before the next is issued), then a
// coordinate pass on the tensor engine splits them into one coordinate per
// axis.
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "local_binary_util.h"
#include "nodechip_where.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_where";

namespace {

constexpr global_addr_t kNoCount = ~(global_addr_t)0;
constexpr int kLanes = 64;
// Largest extent of one axis of a DMA command.
constexpr int kMaxCmdExtent = 65535;

// Nonzero pass: the loaded chunk and its sign-cleared copy.
constexpr local_addr_t kLoad = 0;
constexpr local_addr_t kCleared = 0x20000;

// Coordinate pass: regions in banks of 0x4000 bytes, three banks each, and
// the indices per lane (three quarters of a bank in 4-byte elements).
constexpr local_addr_t kBank = 0x4000;
constexpr local_addr_t kScratch = 0 * kBank, kX = 3 * kBank, kY = 6 * kBank, kQ = 9 * kBank,
                       kW = 12 * kBank;
constexpr int64_t kIndicesPerLane = 12288;

scalar_t f32(float v) { return qk_local::fp32_const(v, DT_FP32); }

select_operand_t tensor_at(local_addr_t a) { return {0, a}; }
select_operand_t constant(float v) { return {1, f32(v).u32}; }

// The flat indices of the non-zero elements of E elements at input, written
// from dst; returns their number.
int64_t nonzero_pass(global_addr_t input, global_addr_t dst, int64_t E, data_type_t dtype) {
    const int s = tpu_data_type_size(dtype);
    // A type with no size (the switch off) has nothing to count.
    if (s <= 0) return 0;
    const int64_t V = std::min<int64_t>(tpu_local_mem_size_per_npu() / 2 / s, kMaxCmdExtent);
    const bool fp = tpu_is_data_type_fp(dtype);
    // Float elements are tested on their bits without the sign, so -0.0 is
    // zero while NaN and denormals are not.
    const data_type_t bits_dtype = s == 4 ? DT_UINT32 : DT_UINT16;
    scalar_t sign_off;
    sign_off.u32 = s == 4 ? 0x7fffffffu : 0x7fffu;
    int64_t total = 0, b = 0;
    global_addr_t src = input;
    while (b < E) {
        const int64_t R = E - b;
        const int64_t u = std::min<int64_t>(R, kLanes);
        const int64_t v = std::min<int64_t>(V, R / u);
        const dim4 shape = {1, (int)u, 1, (int)v};
        const global_addr_t to = dst + 4 * (uint64_t)total;
        if (fp) {
            tpu_gdma_cpy_S2L(kLoad, src, &shape, nullptr, nullptr, dtype);
            tpu_bdc_and_C(kCleared, kLoad, sign_off, &shape, nullptr, nullptr, bits_dtype);
            tpu_gdma_nonzero_L2S(to, kCleared, &shape, bits_dtype, (uint32_t)b);
        } else {
            tpu_gdma_nonzero_S2S(to, src, &shape, dtype, (uint32_t)b);
        }
        total += tpu_gdma_get_filter_num();
        b += u * v;
        src += (uint64_t)(u * v) * (uint64_t)s;
    }
    return total;
}

// Splits T flat indices at src into dims coordinates per index at output.
void coordinate_pass(global_addr_t src, global_addr_t output, int64_t T, const int *shape,
                     int dims) {
    int64_t remaining = T;
    while (remaining > 0) {
        const int64_t u = std::min<int64_t>(remaining, kLanes);
        const int64_t H = std::min<int64_t>(kIndicesPerLane, remaining / u);
        const dim4 sh = {1, (int)u, (int)H, 1};
        const dim4 gstride = {0, (int)(H * dims), dims, 1};
        tpu_gdma_cpy_S2L(kScratch, src, &sh, nullptr, nullptr, DT_UINT32);
        tpu_bdc_cast(kQ, kScratch, &sh, nullptr, nullptr, DT_FP32, DT_UINT32,
                     RM_HALF_AWAY_FROM_ZERO);
        for (int k = dims - 1; k >= 1; k--) {
            const float e = (float)shape[k];
            // Quotient by the reciprocal, floored.
            tpu_bdc_fp_add_C(kW, kQ, f32(0.5f), &sh, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_mul_C(kX, kW, f32(1.0f / e), &sh, nullptr, nullptr, DT_FP32);
            tpu_bdc_cast(kY, kX, &sh, nullptr, nullptr, DT_UINT32, DT_FP32, RM_DOWN);
            tpu_bdc_cast(kX, kY, &sh, nullptr, nullptr, DT_FP32, DT_UINT32,
                         RM_HALF_AWAY_FROM_ZERO);
            // Remainder, then one correction where the quotient was one too
            // large.
            tpu_bdc_fp_mul_C(kW, kX, f32(e), &sh, nullptr, nullptr, DT_FP32);
            tpu_bdc_fp_sub(kW, kQ, kW, &sh, nullptr, nullptr, nullptr, DT_FP32);
            const select_operand_t w = tensor_at(kW), zero = constant(0.0f);
            const select_operand_t ext = constant(e), minus_one = constant(-1.0f);
            tpu_bdc_less_select(kY, &w, &zero, &ext, &zero, &sh, DT_FP32, DT_FP32);
            tpu_bdc_fp_add(kScratch, kW, kY, &sh, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_less_select(kY, &w, &zero, &minus_one, &zero, &sh, DT_FP32, DT_FP32);
            tpu_bdc_fp_add(kQ, kX, kY, &sh, nullptr, nullptr, nullptr, DT_FP32);
            tpu_bdc_cast(kW, kScratch, &sh, nullptr, nullptr, DT_UINT32, DT_FP32, RM_DOWN);
            tpu_gdma_cpy_L2S(output + 4 * (uint64_t)k, kW, &sh, &gstride, nullptr, DT_UINT32);
        }
        tpu_bdc_cast(kW, kQ, &sh, nullptr, nullptr, DT_UINT32, DT_FP32, RM_DOWN);
        tpu_gdma_cpy_L2S(output, kW, &sh, &gstride, nullptr, DT_UINT32);
        src += 4 * (uint64_t)(u * H);
        output += 4 * (uint64_t)dims * (uint64_t)(u * H);
        remaining -= u * H;
    }
}

}  // namespace

int nodechip_where(global_addr_t input, global_addr_t output, global_addr_t count_addr,
                   global_addr_t buffer, const int *shape, int dims, int order,
                   data_type_t dtype) {
    // The extents are read from an 8-entry array, so the count holds with the
    // switch off too.
    qk::gl::check_always(0 < dims && dims <= 8, QK_SRC_PATH, "nodechip_where", __LINE__,
                         "0 < dims && dims <= 8");
    QK_REQ_ASSERT_AT(order == 0, "nodechip_where", __LINE__, "order == 0");
    for (int i = 0; i < dims; i++)
        qk::gl::check_always(shape[i] >= 0, QK_SRC_PATH, "nodechip_where", __LINE__,
                             "shape[i] >= 0");
    const int64_t E = qk::gl::checked_extent(qk::gl::extent_product(shape, 0, dims), QK_SRC_PATH,
                                             "nodechip_where", __LINE__,
                                             "numel <= (2147483647)");
    const int64_t total = nonzero_pass(input, dims == 1 ? output : buffer, E, dtype);
    if (count_addr != kNoCount) {
        scalar_t c;
        c.u32 = (uint32_t)total;
        const dim4 one = {1, 1, 1, 1};
        tpu_gdma_set_C_system(count_addr, c, &one, nullptr, DT_UINT32);
    }
    if (total != 0 && dims != 1) coordinate_pass(buffer, output, total, shape, dims);
    return (int)total;
}

int api_where_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                     const where_spec_t *param, int *count) {
    const qk::gl::tensor_view in =
        qk::gl::read_tensor_spec(input_spec, QK_SRC_PATH, "api_where_global", __LINE__);
    where_spec_t p;
    memcpy(&p, param, sizeof(p));
    const int n = nodechip_where(in.addr, output_spec->addr, kNoCount, p.buffer, in.shape,
                                 in.dims, p.order, in.dtype);
    *count = n;
    return n;
}

int32_t qk_api_where(const void *payload, uint32_t size) {
    // With the switch off a short record reads zeros, never past the payload.
    qk_api_where_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_where", QK_API_WHERE_SIZE_LINE,
                              "qk_api_where", "size == sizeof(qk_api_where_t)");
    int shape[8];
    memcpy(shape, api.shape, sizeof(shape));
    tpu_initialize();
    nodechip_where(api.input_global_addr, api.output_global_addr, api.count_global_addr,
                   api.buffer_global_addr, shape, api.dims, api.order,
                   tpu_type_convert((qk_data_type_t)api.dtype));
    tpu_poll();
    return 0;
}
