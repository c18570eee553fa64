// Quantised division: the local kernel on one tile, and the layer that
// streams a flat tensor of global memory through local memory in a
// three-stage pipeline (store, load, compute per parallel section).
#include <algorithm>
#include <cstring>

#include "local_binary_util.h"
#include "nodechip_quant_div.h"
#include "qk_fatal.h"
#include "split_util.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_quant_div_local";

void nodechip_quant_div_local(local_addr_t input_addr, local_addr_t output_addr,
                              local_addr_t buffer_addr, int divisor, const dim4 *shape,
                              int quant_mode, data_type_t in_dtype, data_type_t out_dtype) {
    QK_ASSERT(in_dtype == DT_INT32 || in_dtype == DT_UINT32);
    QK_ASSERT(out_dtype == DT_INT32 || out_dtype == DT_UINT32 || out_dtype == DT_FP32);
    QK_ASSERT((quant_mode == 0 && out_dtype == DT_FP32) || (quant_mode != 0 && out_dtype != DT_FP32));

    tpu_bdc_cast(buffer_addr, input_addr, shape, nullptr, nullptr, DT_FP32, in_dtype,
                 RM_TOWARDS_ZERO);
    tpu_bdc_fp32_div_C(output_addr, buffer_addr, (float)divisor, shape, nullptr, nullptr);
    if (quant_mode == 1) {
        tpu_bdc_fp_add_C(buffer_addr, output_addr, qk_local::fp32_const(0.5f, DT_FP32), shape,
                         nullptr, nullptr, DT_FP32);
        tpu_bdc_cast(output_addr, buffer_addr, shape, nullptr, nullptr, out_dtype, DT_FP32,
                     RM_TOWARDS_ZERO);
    } else if (quant_mode == 2) {
        tpu_bdc_cast(output_addr, output_addr, shape, nullptr, nullptr, out_dtype, DT_FP32,
                     RM_HALF_AWAY_FROM_ZERO);
    }
}

namespace {

// [addr, addr + count x elem_size) must lie inside global memory; the
// product and the sum are formed without wrapping, so no range taken from a
// request can land elsewhere.
void check_global_range(global_addr_t addr, uint64_t count, uint64_t elem_size) {
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t size = qk::global_mem_size();
    uint64_t bytes = 0;
    const bool wraps = __builtin_mul_overflow(count, elem_size, &bytes);
    const bool inside =
        !wraps && addr >= start && addr - start <= size && bytes <= size - (addr - start);
    QK_ASSERT_AT(inside, "nodechip_quant_div", __LINE__,
                 "addr >= GLOBAL_MEM_START_ADDR && addr + count * dtype_size <= "
                 "GLOBAL_MEM_START_ADDR + global_mem_size",
                 "addr = 0x%llx, count = %llu, dtype_size = %llu, global_mem_size = 0x%llx",
                 (unsigned long long)addr, (unsigned long long)count,
                 (unsigned long long)elem_size, (unsigned long long)size);
}

// One slice of the flat tensor.
struct quant_div_slice {
    uint64_t start;
    dim4 shape;
};

}  // namespace

int nodechip_quant_div(global_addr_t input_addr, global_addr_t output_addr, int divisor,
                       uint64_t count, int quant_mode, data_type_t input_dtype,
                       data_type_t output_dtype) {
    const uint64_t in_size = (uint64_t)tpu_data_type_size(input_dtype);
    const uint64_t out_size = (uint64_t)tpu_data_type_size(output_dtype);
    const uint64_t max_size = std::max(in_size, out_size);
    // Loads move elements of the output type from input offsets: the input
    // range is checked at the wider of the two sizes.
    check_global_range(input_addr, count, max_size);
    check_global_range(output_addr, count, out_size);

    const int banks = tpu_bank_num();
    const int B = banks / (4 + 3 * (int)max_size) * (tpu_local_mem_size_per_npu() / banks);
    const local_addr_t buf[3] = {0, (local_addr_t)B, (local_addr_t)(2 * B)};
    const local_addr_t work = (local_addr_t)(3 * B);

    length_split_t split;
    init_length_split_with_hint(&split, count, B, DT_FP32);
    pipeline_info_t pipe;
    pipeline_info_init(&pipe, 3);
    quant_div_slice slices[3] = {};
    int k = 0;  // buffer index: 0, 2, 1, 0, ...
    for (;;) {
        const bool more = pipe.feeding && update_length_split(&split);
        if (!pipeline_info_update(&pipe, more)) break;
        if (more)
            slices[pipe.cur_slot] = {split.processed, {split.n, split.c, split.h, split.w}};
        tpu_parallel_start();
        int slot;
        if (pipeline_should_work(&pipe, 2, &slot)) {
            const quant_div_slice &s = slices[slot];
            tpu_gdma_cpy_L2S(output_addr + s.start * out_size, buf[k], &s.shape, nullptr,
                             nullptr, output_dtype);
        }
        if (pipeline_should_work(&pipe, 0, &slot)) {
            const quant_div_slice &s = slices[slot];
            tpu_gdma_cpy_S2L(buf[k], input_addr + s.start * in_size, &s.shape, nullptr, nullptr,
                             output_dtype);
        }
        if (pipeline_should_work(&pipe, 1, &slot)) {
            // Loaded one round ago into the buffer after k; divided into the
            // one after that, which the next round stores.
            const quant_div_slice &s = slices[slot];
            nodechip_quant_div_local(buf[(k + 1) % 3], buf[(k + 2) % 3], work, divisor, &s.shape,
                                     quant_mode, input_dtype, output_dtype);
        }
        tpu_parallel_end();
        k = (k + 2) % 3;
    }
    return 0;
}

void yrb_pipeline_move(void *base, int slot_size, int slot_count) {
    if (slot_count <= 1 || slot_size <= 0) return;
    uint8_t *p = (uint8_t *)base;
    const int64_t last = (int64_t)(slot_count - 1) * slot_size;
    memcpy(p + last, p + last - slot_size, (size_t)slot_size);
}
