// The masked-select request (id 60) from the host's post to the poll's
// return, the count included.
#include <benchmark/benchmark.h>

#include <vector>

#include "host_request_bench.h"
#include "nodechip_masked_select.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kG = 0x100000000ull;
constexpr int64_t kCount = 16777216;  // (4096, 4096)

// "masked-select input elements per second": FP32 with an INT8 mask of
// equal shape, half its elements set.
void BM_masked_select_request(benchmark::State &state) {
    const uint64_t in = kG, out = kG + 4 * kCount, mask = kG + 8 * kCount,
                   count = kG + 9 * kCount;
    qk_host_open(0, 9 * kCount + (1u << 20));
    qk_bench::fill(in, (size_t)kCount, QK_DTYPE_FP32);
    std::vector<int8_t> m((size_t)kCount);
    for (int64_t i = 0; i < kCount; i++) m[i] = (int8_t)((i * 7 / 3) % 2);
    qk_host_s2d(0, mask, m.data(), m.size());
    qk_api_masked_select_t rec = {};
    rec.count_global_addr = count;
    rec.input_global_addr = in;
    rec.mask_global_addr = mask;
    rec.buffer_global_addr = out;
    rec.output_global_addr = out;
    rec.input_shape[0] = rec.input_shape[1] = 4096;
    rec.mask_shape[0] = rec.mask_shape[1] = 4096;
    rec.dims = rec.mask_dims = 2;
    rec.dtype = QK_DTYPE_FP32;
    rec.mask_dtype = QK_DTYPE_INT8;
    qk_bench::run_request(state, QK_API_ID_MASKED_SELECT, &rec, sizeof(rec), kCount,
                          "masked-select input elements per second");
}
BENCHMARK(BM_masked_select_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
