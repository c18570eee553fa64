// The point-pillar encoder in a registered kernel, from the host's post to
// the poll's return.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_pointpillars_pillar_encoder.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// One zeroed message carries a kernel name and, at QK_API_ZELK_ARGS_OFFSET, a record of global
// memory addresses; the registered kernel copies that record out and passes it to the encoder. The
// benchmark lays out the buffers by hand, so a change to the pillar counts has to be checked
// against the gaps between addresses and the 160 MiB opened.
constexpr int kPillars = 12000, kPadded = 12288, kNx = 432;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

void encoder_bench_kernel(const void *payload) {
    zelk_api_pointpillars_pillar_encoder_t r;
    memcpy(&r, payload, sizeof(r));
    zelk_api_pointpillars_pillar_encoder(&r);
}

// "pillars per second": 12000 pillars of 16 points in distinct cells,
// precision 32.
void BM_pointpillars(benchmark::State &state) {
    qk_host_open(0, 160ull << 20);
    zelk_api_pointpillars_pillar_encoder_t r = {};
    r.points = G;                                       // 6 MB
    r.coordinates = G + (7ull << 20);
    r.counts = G + (8ull << 20);
    r.pfn_weights = G + (9ull << 20);
    r.pfn_scale = r.pfn_weights + 4096;
    r.pfn_bias = r.pfn_weights + 8192;
    r.decorated = G + (10ull << 20);                    // 15 MB
    r.pillar_features = G + (26ull << 20);              // 3 MB
    r.cell_indices = G + (30ull << 20);
    r.canvas = G + (32ull << 20);                       // 55 MB
    r.output = G + (90ull << 20);                       // 55 MB
    const float vs[3] = {4.0f, 0.16f, 0.16f}, off[3] = {-1.0f, -39.68f, 0.0f};
    memcpy(r.voxel_size, vs, sizeof(vs));
    memcpy(r.offset, off, sizeof(off));
    r.nx = kNx;
    // Each pillar has 32 slots of 4 floats, hence the 128 floats per pillar filled below, but
    // counts marks only 16 as used.
    r.points_per_pillar = 32;
    r.num_pillars = kPillars;
    r.precision = 1;
    qk_bench::fill(r.points, (size_t)kPillars * 128, QK_DTYPE_FP32);
    qk_bench::fill(r.pfn_weights, 640 + 1024 + 64, QK_DTYPE_FP32);
    qk_bench::fill(r.decorated, (size_t)kPadded * 320, QK_DTYPE_FP32);
    // Coordinates have kPadded rows, and those from 12000 on stay zero; counts covers just the
    // real pillars.
    std::vector<int32_t> coords((size_t)kPadded * 3, 0), counts(kPillars, 16);
    for (int p = 0; p < kPillars; p++) {
        // Cells rise by 17, so no two pillars share one. Pillar 26 gives cell 442, which is row 1,
        // column 10; the last, 11999, gives 203983, which is row 472, column 79.
        const int cell = p * 17;
        coords[3 * p + 1] = cell / kNx;
        coords[3 * p + 2] = cell % kNx;
    }
    qk_host_s2d(0, r.coordinates, coords.data(), coords.size() * 4);
    qk_host_s2d(0, r.counts, counts.data(), counts.size() * 4);
    tpu_register_kernel_func("bench_pointpillars", encoder_bench_kernel);
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(r), 0);
    // 18 characters and the terminator.
    memcpy(p.data(), "bench_pointpillars", 19);
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &r, sizeof(r));
    qk_bench::run_request(state, QK_API_ZELK, p.data(), (uint32_t)p.size(), kPillars,
                          "pillars per second");
}
BENCHMARK(BM_pointpillars)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
