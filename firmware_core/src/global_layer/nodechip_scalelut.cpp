// Per-channel table lookup: each channel's table copied into every lane that
// holds the channel, the tensor streamed in slices of its last dimension by
// the three-stage pipeline (store, lookup, load in each section).
#include "nodechip_scalelut.h"

#include <string.h>

#include "global_layer_util.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Maps every unsigned 8-bit element of a four-axis tensor through the table of its channel, giving
// 8-bit output. The request wrapper converts the data types, the main routine checks types and
// extents and cuts the channels into groups of at most one channel per lane, and the groups run
// one after another over the same local buffers. Within a group the tables must be in place before
// the slices start, because every lookup reads them at one fixed lane offset.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_scalelut";

namespace {

using qk::gl::align_up;

// Lanes per channel for g channels over plane elements: the largest divisor
// of plane from m = (64 - 64 mod g) / g down to 2, else 1 (m itself when
// under 2).
int64_t lane_spread(int g, int64_t plane, int npu) {
    // With 64 lanes and g = 3, m is 21; for a plane of 50176 elements the search passes 21 to 17
    // and stops at 16, so 48 lanes work on rows of 3136.
    const int64_t m = (npu - npu % g) / g;
    if (m < 2) return m < 1 ? 1 : m;
    for (int64_t o = m; o >= 2; o--)
        if (plane % o == 0) return o;
    return 1;
}

// One group of g <= 64 channels starting at channel k0.
void scalelut_group(global_addr_t input, global_addr_t tables, global_addr_t output, int n, int c,
                    int64_t plane, int k0, int g, int table_length, data_type_t table_dtype,
                    data_type_t output_dtype) {
    const int npu = tpu_npu_num();
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    // Four equal regions of R banks hold two input and two output buffers, and taking one bank off
    // first leaves room for the table behind them. With 16 banks R is 3, the buffers start at
    // banks 0, 3, 6 and 9, and the table at bank 12.
    const int64_t R = (tpu_bank_num() - 1) / 4;
    const local_addr_t in_buf[2] = {0, (local_addr_t)(R * bank)};
    const local_addr_t out_buf[2] = {(local_addr_t)(2 * R * bank), (local_addr_t)(3 * R * bank)};
    const local_addr_t table_at = (local_addr_t)(4 * R * bank);
    const int64_t o = lane_spread(g, plane, npu);
    const int lanes = (int)(g * o);
    const int64_t row = plane / o;

    // Each channel's table into its o lanes (the zero channel stride repeats it).
    const int64_t tsize = tpu_data_type_size(table_dtype);
    const dim4 tshape = {1, (int)o, 1, table_length};
    const dim4 tstride = {1, 0, table_length, 1};
    // Channel k owns lanes k * o to k * o + o - 1, and the shifted term selects the first of them.
    for (int k = 0; k < g; k++)
        tpu_gdma_cpy_S2L((local_addr_t)(((uint32_t)(k * o) << 18) | table_at),
                         tables + (uint64_t)(k0 + k) * table_length * tsize, &tshape, nullptr,
                         &tstride, table_dtype);

    // The slice width, in steps of 64 until the slice fits a region.
    const int eu = tpu_eu_num(DT_INT8);
    int64_t v = row;
    // The first cut drops v to a multiple of the EU count and later ones take off a whole EU row:
    // 100 goes to 64, then to 0 with 64 EUs.
    while (v > 0 && (int64_t)n * ((lanes + npu - 1) / npu) * align_up(v, eu) > R * bank)
        v -= v % eu != 0 ? v % eu : eu;
    QK_REQ_ASSERT_AT(v > 0, "nodechip_scalelut", 64, "tensor_w > 0 && \"Slice hw failed\"");
    // A zero width would divide by zero in the slice count below.
    if (v <= 0) return;

    // The channel stride is one row, not one plane: o rows make up a plane, so lane o continues
    // with the next channel.
    const dim4 gstride = {(int)((int64_t)c * plane), (int)row, (int)v, 1};
    const uint64_t base = (uint64_t)k0 * (uint64_t)plane;
    const int64_t slices = (row + v - 1) / v;
    auto slice_shape = [&](int64_t s) {
        const int64_t w0 = s * v;
        return dim4{n, lanes, 1, (int)(w0 + v <= row ? v : row - w0)};
    };
    // Two extra rounds drain the pipeline. Store and load share the parity of i while the lookup
    // uses the other buffers, so no stage touches a buffer another is using.
    for (int64_t i = 0; i < slices + 2; i++) {
        tpu_parallel_start();
        if (i >= 2) {
            const dim4 s = slice_shape(i - 2);
            tpu_gdma_cpy_L2S(output + base + (uint64_t)((i - 2) * v), out_buf[i % 2], &s,
                             &gstride, nullptr, output_dtype);
        }
        if (i >= 1 && i <= slices) {
            const dim4 s = slice_shape(i - 1);
            tpu_bdc_table_lookup(out_buf[(i - 1) % 2], in_buf[(i - 1) % 2], table_at, &s,
                                 table_length, output_dtype, DT_UINT8);
        }
        if (i < slices) {
            const dim4 s = slice_shape(i);
            tpu_gdma_cpy_S2L(in_buf[i % 2], input + base + (uint64_t)(i * v), &s, nullptr,
                             &gstride, DT_UINT8);
        }
        tpu_parallel_end();
    }
}

}  // namespace

void nodechip_scalelut(global_addr_t input_global_addr, global_addr_t table_global_addr,
                       global_addr_t output_global_addr, const int *shape, int, int table_length,
                       data_type_t input_dtype, data_type_t table_dtype,
                       data_type_t output_dtype) {
    const bool types_ok =
        input_dtype == DT_UINT8 && (output_dtype == DT_INT8 || output_dtype == DT_UINT8);
    QK_REQ_ASSERT_AT(types_ok, "nodechip_scalelut", 16,
                     "input_dtype == DT_UINT8 && (output_dtype == DT_INT8 || output_dtype == "
                     "DT_UINT8) && \"Only support 8bit int transform for now\"");
    if (!types_ok) return;
    const int n = shape[0], c = shape[1], h = shape[2], w = shape[3];
    QK_ASSERT_AT(n >= 0 && c >= 0 && h >= 0 && w >= 0 && table_length >= 0, "nodechip_scalelut",
                 __LINE__, "n >= 0 && c >= 0 && h >= 0 && w >= 0 && table_length >= 0", "none.");
    const int64_t plane = (int64_t)h * w;
    if (n == 0 || c == 0 || plane == 0) return;
    // The batch stride c * plane is later narrowed to int.
    qk::gl::check_always((int64_t)c * plane <= qk::gl::kMaxExtent, QK_SRC_PATH,
                         "nodechip_scalelut", __LINE__, "c * h * w <= (2147483647)");
    const int npu = tpu_npu_num();
    // 70 channels on 64 lanes give groups of 64 and 6; the second may spread each channel over up
    // to 10 lanes.
    for (int k0 = 0; k0 < c; k0 += npu)
        scalelut_group(input_global_addr, table_global_addr,
                       output_global_addr, n, c, plane, k0,
                       c - k0 < npu ? c - k0 : npu, table_length, table_dtype, output_dtype);
}

void api_scalelut_global(const tensor_spec_t *in, const tensor_spec_t *out,
                         const scalelut_param_t *param) {
    scalelut_param_t p;
    memcpy(&p, param, sizeof(p));
    const data_type_t idt = tpu_type_convert((qk_data_type_t)in[0].dtype);
    const data_type_t tdt = tpu_type_convert((qk_data_type_t)in[1].dtype);
    const data_type_t odt = tpu_type_convert((qk_data_type_t)out[0].dtype);
    nodechip_scalelut(in[0].addr, in[1].addr, out[0].addr, in[0].shape, p.unused, p.table_length,
                      idt, tdt, odt);
}
