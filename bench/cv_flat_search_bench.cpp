// Flat searches from the host's named-kernel post to the poll's return, on
// one core's worth of firmware, in "GMAC/s" (queries x vectors x d): the
// inner-product search in 32-bit floats and the L2 search with 64 queries,
// 200000 vectors of 128 dimensions, and the 8-bit inner-product search with
// 128 queries over 600000 vectors (the chunked path). The products alone run
// beside the two float searches, so the share of the sorts is the
// difference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_faiss_flat.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
// Sized for the largest layout below: the float vectors take 200000 x 128 x 4 = 102400000 bytes
// and their full 64 x 200000 table of 4-byte products another 51200000.
constexpr uint64_t kMemSize = 768ull << 20;
constexpr int kQ = 64, kNy = 200000, kD = 128;

using qk_bench::put_bytes;
using qk_bench::put_floats;
using qk_bench::run_kernel;
using qk_bench::zelk_payload;


// Lays the buffers out back to back from kGlobal: 1 MiB for the queries, then the vectors, 1 MiB
// each for distances and labels, and last the work area, which can grow to the end of memory.
// Fields not set here, R_trans among them, stay zero.
faiss_api_indexflatIP_param_t ip_record(int q, int ny, int d, data_type_t in, data_type_t out) {
    faiss_api_indexflatIP_param_t rec = {};
    // Bytes per element: 1 for DT_INT8, and every other type is taken as 4 bytes wide. It places
    // distance_addr just past the vectors, so a 2-byte type would only leave a gap.
    const uint64_t isz = in == DT_INT8 ? 1 : 4;
    rec.query_addr = kGlobal;
    rec.db_addr = kGlobal + (1 << 20);
    rec.distance_addr = rec.db_addr + (uint64_t)ny * d * isz;
    rec.label_addr = rec.distance_addr + (1 << 20);
    rec.work_addr = rec.label_addr + (1 << 20);
    rec.d = d, rec.query_vecs_num = q, rec.ny = ny, rec.k = 100;
    rec.in_dtype = in, rec.out_dtype = out;
    return rec;
}

// The fixed gaps hold only while the counts stay near these: 64 x 128 x 4 = 32768 query bytes lie
// below the norms at 512 KiB, and the 200000 x 4 = 800000 bytes of vector norms fit the 1 MiB
// before db_addr. A larger kNy can run the norms into the vectors.
faiss_api_indexflatL2_param_t l2_record() {
    faiss_api_indexflatL2_param_t rec = {};
    rec.query_addr = kGlobal;
    rec.query_norm_addr = kGlobal + (1 << 19);
    rec.db_norm_addr = kGlobal + (1 << 20);
    rec.db_addr = kGlobal + (2 << 20);
    rec.distance_addr = rec.db_addr + (uint64_t)kNy * kD * 4;
    rec.label_addr = rec.distance_addr + (1 << 20);
    rec.all_distance_addr = rec.label_addr + (1 << 20);
    rec.d = kD, rec.query_vecs_num = kQ, rec.ny = kNy, rec.k = 100;
    rec.in_dtype = rec.out_dtype = DT_FP32;
    return rec;
}

// The products of the two float searches without their sorts.
void bench_ip_product(const void *p) {
    faiss_api_indexflatIP_param_t r;
    memcpy(&r, p, sizeof(r));
    tpu_initialize();
    // The whole query_vecs_num x ny table goes to work_addr; distance_addr and label_addr stay
    // untouched, as nothing is ranked.
    _batch_matmul_(r.query_addr, r.db_addr, 0, r.work_addr, 1, r.query_vecs_num, r.d, r.ny,
                   r.R_trans, r.ny, 0, 0, (data_type_t)r.in_dtype, (data_type_t)r.in_dtype,
                   (data_type_t)r.out_dtype, 0, 0.0f);
    // Waits for the issued commands, so that the host's timed request covers the product itself
    // and not just its issue.
    tpu_poll();
}
void bench_l2_product(const void *p) {
    faiss_api_indexflatL2_param_t r;
    memcpy(&r, p, sizeof(r));
    tpu_initialize();
    // The factor -2.0f belongs to the inner product in |q - x|^2 = |q|^2 + |x|^2 - 2 q.x, with
    // both sets of squared norms read from memory.
    calc_squared_L2distance(r.query_addr, r.db_addr, r.db_norm_addr, r.query_norm_addr,
                            r.all_distance_addr, 1, -2.0f, r.query_vecs_num, r.d, r.ny, 0, 1,
                            DT_FP32, DT_FP32, DT_FP32);
    tpu_poll();
}

// Shared by the full search and its product-only twin: name alone picks the kernel, so both see
// the same record, data and multiply-accumulate count, and their rates compare directly.
void ip_fp32(benchmark::State &state, const char *name) {
    qk_host_open(0, kMemSize);
    const auto rec = ip_record(kQ, kNy, kD, DT_FP32, DT_FP32);
    put_floats(rec.query_addr, (size_t)kQ * kD, 1);
    put_floats(rec.db_addr, (size_t)kNy * kD, 2);
    run_kernel(state, zelk_payload(name, rec), (double)kQ * kNy * kD);
    qk_host_close(0);
}

void l2_fp32(benchmark::State &state, const char *name) {
    qk_host_open(0, kMemSize);
    const auto rec = l2_record();
    put_floats(rec.query_addr, (size_t)kQ * kD, 1);
    put_floats(rec.db_addr, (size_t)kNy * kD, 2);
    // The norms are pattern values, not computed from the vectors: the run is for timing, and its
    // distances are not real ones.
    put_floats(rec.query_norm_addr, kQ, 3);
    put_floats(rec.db_norm_addr, kNy, 4);
    run_kernel(state, zelk_payload(name, rec), (double)kQ * kNy * kD);
    qk_host_close(0);
}

void BM_flatIP_fp32_64x200000x128(benchmark::State &state) {
    ip_fp32(state, "faiss_api_indexflatIP");
}
BENCHMARK(BM_flatIP_fp32_64x200000x128)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_flatIP_fp32_product_only(benchmark::State &state) {
    // The name must be registered before ip_fp32 posts the message that looks it up, and must
    // match the string passed there.
    tpu_register_kernel_func("bench_ip_product", bench_ip_product);
    ip_fp32(state, "bench_ip_product");
}
BENCHMARK(BM_flatIP_fp32_product_only)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_flatL2_fp32_64x200000x128(benchmark::State &state) {
    l2_fp32(state, "faiss_api_indexflatL2");
}
BENCHMARK(BM_flatL2_fp32_64x200000x128)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_flatL2_fp32_product_only(benchmark::State &state) {
    tpu_register_kernel_func("bench_l2_product", bench_l2_product);
    l2_fp32(state, "bench_l2_product");
}
BENCHMARK(BM_flatL2_fp32_product_only)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_flatIP_int8_chunked_128x600000x128(benchmark::State &state) {
    constexpr int q = 128, ny = 600000;
    qk_host_open(0, kMemSize);
    const auto rec = ip_record(q, ny, kD, DT_INT8, DT_INT32);
    put_bytes(rec.query_addr, (size_t)q * kD, 1);
    put_bytes(rec.db_addr, (size_t)ny * kD, 2);
    // The cast comes first because 128 x 600000 x 128 = 9830400000 does not fit an int.
    run_kernel(state, zelk_payload("faiss_api_indexflatIP", rec), (double)q * ny * kD);
    qk_host_close(0);
}
BENCHMARK(BM_flatIP_int8_chunked_128x600000x128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
