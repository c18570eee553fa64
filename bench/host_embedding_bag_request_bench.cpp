// The float embedding-bag request (id 72) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_embeddingbag.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kG = 0x100000000ull;
constexpr int kRows = 10000, kD = 128, kBags = 4096, kBagLen = 16;
// 4096 x 16 = 65,536 looked-up rows, which at 128 floats each make kRowsBytes 32 MiB.
constexpr int kI = kBags * kBagLen;
constexpr uint64_t kTableBytes = 4ull * kRows * kD, kRowsBytes = 4ull * kI * kD;

// "bags per second": 4096 bags of 16 random rows of a 10000 x 128 FP32
// table, summed.
void BM_embedding_bag_request(benchmark::State &state) {
    // The regions lie back to back: table, indices, offsets, scratch, output. Each start is
    // derived from the previous size, so changing a constant moves all that follow.
    const uint64_t index = kG + kTableBytes, offset = index + 4ull * kI;
    const uint64_t scratch = offset + 4ull * kBags, output = scratch + kRowsBytes;
    // Sized from the end of the output relative to kG, plus 1 MiB to spare.
    qk_host_open(0, output + 4ull * kBags * kD - kG + (1u << 20));
    qk_bench::fill(kG, (size_t)kRows * kD, QK_DTYPE_FP32);
    // The fixed seed picks the same rows on each run, and the modulo keeps them within 0 to 9999.
    std::mt19937 g(1);
    std::vector<uint32_t> idx(kI);
    for (uint32_t &v : idx) v = g() % kRows;
    std::vector<int32_t> offs(kBags);
    // Start positions 0, 16, 32 up to 65,520; a bag ends where the next begins, the last at kI.
    for (int b = 0; b < kBags; b++) offs[b] = b * kBagLen;
    qk_host_s2d(0, index, idx.data(), idx.size() * 4);
    qk_host_s2d(0, offset, offs.data(), offs.size() * 4);
    qk_api_embedding_bag_t rec = {};
    rec.table_global_addr = kG;
    rec.scratch_global_addr = scratch;
    rec.output_global_addr = output;
    rec.R = kRows;
    rec.D = kD;
    rec.mode = 0;
    rec.I = kI;
    rec.NB = kBags;
    rec.index_global_addr = index;
    rec.offset_global_addr = offset;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_EMBEDDING_BAG, &rec, sizeof(rec), kBags,
                          "bags per second");
}
BENCHMARK(BM_embedding_bag_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
