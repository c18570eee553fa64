// Concat on global memory: the channel-split scheme through local memory for
// short pieces, else one strided DMA copy per input.
#include "nodechip_concat.h"

#include <stdio.h>
#include <stdlib.h>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_concat";

namespace {

constexpr const char *kFunc = "nodechip_concat_nd";
// One output tile of the channel-split scheme and its twin lie this far
// apart: four banks.
constexpr int64_t kTileBytes = 65536;
// The largest channel count of one tensor-engine copy that keeps a cut at a
// lane boundary.
constexpr int kBdcChannelChunk = 65472;

struct csplit_plan {
    int F, C, cs;
    local_addr_t *in_addr;  // per input: start of its two halves
    int64_t *half_bytes;    // per input: bytes of one half
    local_addr_t out_addr[2];
};

using qk::ceil_div;

// Local strides of a compact (1, n, F, inner) tile: channel step F x inner.
dim4 compact_stride(int n, int F, int inner) {
    const int cstride = F * inner;
    return {cstride * (int)ceil_div(n, 64), cstride, inner, 1};
}

void load_slice(const csplit_plan &p, const global_addr_t *inputs, const int *inner, int num,
                int k, int ch0, int n, int esize, data_type_t dtype) {
    for (int i = 0; i < num; i++) {
        const dim4 shape = {1, n, p.F, inner[i]};
        const dim4 lstride = compact_stride(n, p.F, inner[i]);
        const global_addr_t src = inputs[i] + (global_addr_t)ch0 * p.F * inner[i] * esize;
        tpu_gdma_cpy_S2L(p.in_addr[i] + (local_addr_t)((k & 1) * p.half_bytes[i]), src, &shape,
                         &lstride, nullptr, dtype);
    }
}

// One tensor-engine copy per input into its w offset of the output tile,
// cut at kBdcChannelChunk channels so that each copy stays within the
// engine's channel limit.
void compute_slice(const csplit_plan &p, const int *inner, int out_inner, int num, int k, int n,
                   int esize, data_type_t dtype) {
    const local_addr_t out = p.out_addr[k & 1];
    int woff = 0;
    for (int i = 0; i < num; i++) {
        const local_addr_t in = p.in_addr[i] + (local_addr_t)((k & 1) * p.half_bytes[i]);
        for (int c0 = 0; c0 < n; c0 += kBdcChannelChunk) {
            const int cn = n - c0 < kBdcChannelChunk ? n - c0 : kBdcChannelChunk;
            const dim4 shape = {1, cn, p.F, inner[i]};
            const dim4 sstride = compact_stride(cn, p.F, inner[i]);
            const dim4 dstride = compact_stride(cn, p.F, out_inner);
            const int lane_steps = c0 / 64;
            tpu_bdc_cpy(out + (local_addr_t)(((int64_t)lane_steps * p.F * out_inner + woff) * esize),
                        in + (local_addr_t)((int64_t)lane_steps * p.F * inner[i] * esize), &shape,
                        &dstride, &sstride, dtype);
        }
        woff += inner[i];
    }
}

void store_slice(const csplit_plan &p, global_addr_t output, int out_inner, int k, int ch0, int n,
                 int esize, data_type_t dtype) {
    const dim4 shape = {1, n, p.F, out_inner};
    const dim4 lstride = compact_stride(n, p.F, out_inner);
    tpu_gdma_cpy_L2S(output + (global_addr_t)ch0 * p.F * out_inner * esize, p.out_addr[k & 1],
                     &shape, nullptr, &lstride, dtype);
}

// The channel-split scheme; false when it cannot be laid out.
bool concat_csplit(const global_addr_t *inputs, global_addr_t output, const int *inner,
                   int out_inner, int num, int outer, int g, data_type_t dtype) {
    const int esize = tpu_data_type_size(dtype);
    csplit_plan p;
    p.F = 31 / g + 1;
    if (outer % p.F != 0) return false;
    p.C = outer / p.F;
    const int64_t J = kTileBytes / ((int64_t)out_inner * 2 * p.F * esize);
    if (J == 0) {
        puts("c-split scheme fail, then fall down to use pure gdma scheme.");
        return false;
    }
    p.cs = (int)(p.C < 64 * J ? p.C : 64 * J);
    if (p.cs > 65535) p.cs = p.cs / 64 * 64;
    const int cl = (int)ceil_div(p.cs, 64);
    p.in_addr = (local_addr_t *)malloc(sizeof(local_addr_t) * (size_t)num);
    p.half_bytes = (int64_t *)malloc(sizeof(int64_t) * (size_t)num);
    int64_t running = 0;
    for (int i = 0; i < num; i++) {
        p.in_addr[i] = (local_addr_t)running;
        p.half_bytes[i] = (int64_t)cl * p.F * inner[i] * esize;
        running += 2 * p.half_bytes[i];
    }
    const int64_t tile = (int64_t)cl * p.F * out_inner * esize;
    p.out_addr[0] = (local_addr_t)running;
    p.out_addr[1] = (local_addr_t)(running + kTileBytes);
    QK_REQ_ASSERT_AT(running + 2 * tile <= (int64_t)tpu_local_mem_size_per_npu(),
                     "concat__use_npu__lmem_alloc", __LINE__,
                     "running_local_addr <= (local_addr_t)tpu_local_mem_size_per_npu()");
    const int slices = (int)ceil_div(p.C, p.cs);
    auto slice_n = [&](int k) { return p.C - k * p.cs < p.cs ? p.C - k * p.cs : p.cs; };
    for (int k = 0; k < slices + 2; k++) {
        tpu_parallel_start();
        if (k >= 2) store_slice(p, output, out_inner, k - 2, (k - 2) * p.cs, slice_n(k - 2), esize,
                                dtype);
        if (k >= 1 && k <= slices) compute_slice(p, inner, out_inner, num, k - 1, slice_n(k - 1),
                                                 esize, dtype);
        if (k < slices) load_slice(p, inputs, inner, num, k, k * p.cs, slice_n(k), esize, dtype);
        tpu_parallel_end();
    }
    free(p.half_bytes);
    free(p.in_addr);
    return true;
}

// One strided copy per input not already in place; skipped inputs still
// take their width of the output row.
void concat_gdma(const global_addr_t *inputs, global_addr_t output, const int *inner,
                 int out_inner, const int *skip, int num, int outer, data_type_t dtype) {
    const int esize = tpu_data_type_size(dtype);
    const dim4 dstride = {(int)((int64_t)outer * out_inner), (int)((int64_t)outer * out_inner),
                          out_inner, 1};
    int64_t off = 0;
    for (int i = 0; i < num; i++) {
        if (skip[i] == 0 && outer > 0 && inner[i] > 0) {
            const dim4 shape = {1, 1, outer, inner[i]};
            tpu_gdma_cpy_S2S(output + (global_addr_t)(off * esize), inputs[i], &shape, &dstride,
                             nullptr, dtype);
        }
        off += inner[i];
    }
}

}  // namespace

void nodechip_concat_nd(const global_addr_t *input_global_addrs, global_addr_t output_global_addr,
                        const int *input_shapes, const int *is_st_concat_way, int dims,
                        int input_num, int concat_axis, data_type_t dtype) {
    // In 64 bits: a negative dims must not overflow the sum.
    const int64_t axis = concat_axis < 0 ? (int64_t)concat_axis + dims : concat_axis;
    // The axis and dims index the 8-entry shape rows whatever the switch.
    qk::gl::check_always(axis >= 0 && axis < dims, QK_SRC_PATH, kFunc, __LINE__,
                         "concat_axis >= 0 && concat_axis < dims");
    qk::gl::check_always(dims <= 8, QK_SRC_PATH, kFunc, __LINE__, "dims <= 8");
    concat_axis = (int)axis;
    if (input_num <= 0) return;
    // Both schemes plan in bytes: a 4-bit type has no byte size.
    qk::gl::checked_type_size(dtype, QK_SRC_PATH, kFunc, __LINE__);
    const int outer = qk::gl::checked_extent(qk::gl::extent_product(input_shapes, 0, concat_axis),
                                             QK_SRC_PATH, kFunc, __LINE__,
                                             "outer_num_ <= (2147483647)");
    int *inner = (int *)malloc(sizeof(int) * (size_t)input_num);
    int64_t out_inner = 0;
    int g = 0;
    bool any_skip = false;
    for (int i = 0; i < input_num; i++) {
        inner[i] = qk::gl::checked_extent(
            qk::gl::extent_product(input_shapes + 8 * i, concat_axis, dims), QK_SRC_PATH, kFunc,
            __LINE__, "input_inner_num_ <= (2147483647)");
        out_inner += inner[i];
        if (i == 0 || inner[i] < g) g = inner[i];
        any_skip |= is_st_concat_way[i] != 0;
    }
    const int oi = qk::gl::checked_extent(out_inner, QK_SRC_PATH, kFunc, __LINE__,
                                          "out_inner_num_ <= (2147483647)");
    bool done = false;
    if (!any_skip && g > 0 && g <= 31 && (int64_t)g * outer > 31)
        done = concat_csplit(input_global_addrs, output_global_addr, inner, oi, input_num, outer,
                             g, dtype);
    if (!done)
        concat_gdma(input_global_addrs, output_global_addr, inner, oi, is_st_concat_way,
                    input_num, outer, dtype);
    free(inner);
}
