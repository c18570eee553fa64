// The product-quantisation database scan. Runs of the database are spread
// over the 64 lanes, each lane looking its own vectors up in its own copy of
// the tables. Whole chunks of 40960 vectors go as a run of 30720 and one of
// 10240 vectors per lane group, multiples of 4096 as one run, and the last
// fewer than 4096 vectors one sub-quantiser per lane, gathered in lane 0.
// In the large plans each query's store overlaps the next query's lookups.
#include "qk_device_faiss_pq_scan.h"

#include <algorithm>

#include "qk_device_cv_util.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace qk::cv {

namespace {

constexpr int kChunk = 40960;
constexpr int kRunA = 30720, kRunB = 10240;
constexpr int kMany = 4096;
constexpr const char *kLocalCheck = "local_mem_need <= tpu_local_mem_size_per_npu()";

int64_t aligned(int h, int w, data_type_t t) { return tpu_aligned_feature_size(h, w, t); }

// The output slots of a large plan also take the run's raw codes first:
// room for both, whatever the batch size.
int64_t out_area(int m, int P, int b) {
    return align_up(std::max<int64_t>((int64_t)m * P, 8LL * P * b), 64);
}

// The pitch of the transposed code rows: a lookup's indices start on a
// 64-byte boundary.
int code_pitch(int P) { return (int)align_up(P, 64); }

// The m lookups and m - 1 additions of one query over one block of codes.
void lookup_and_add(local_addr_t out, local_addr_t codes, local_addr_t table, dim4 shape, int m,
                    int ksub) {
    const int P = shape.w;
    const local_addr_t scratch = out + (local_addr_t)aligned(1, P, DT_FP32);
    const local_addr_t pitch = (local_addr_t)code_pitch(P);
    const local_addr_t row = (local_addr_t)aligned(1, ksub, DT_FP32);
    tpu_bdc_table_lookup(out, codes, table, &shape, ksub, DT_FP32, DT_UINT8);
    for (int j = 1; j < m; j++) {
        tpu_bdc_table_lookup(scratch, codes + j * pitch, table + j * row, &shape, ksub,
                             DT_FP32, DT_UINT8);
        tpu_bdc_fp_add(out, out, scratch, &shape, nullptr, nullptr, nullptr, DT_FP32);
    }
}

// The raw codes of P vectors per lane (lane l: vectors l x P ..) into raw.
void load_raw(local_addr_t raw, global_addr_t codes, int m, int P) {
    const dim4 shape = {1, kLanes, P, m};
    tpu_gdma_cpy_S2L(raw, codes, &shape, nullptr, nullptr, DT_UINT8);
}

// Code rows made sub-quantiser-major: row j at j x pitch.
void transpose_codes(local_addr_t trans, local_addr_t raw, int m, int P) {
    const dim4 shape = {1, kLanes, m, P};
    const dim4 dst_stride = {0, 0, code_pitch(P), 1};
    const dim4 src_stride = {0, 0, 1, m};
    tpu_bdc_cpy(trans, raw, &shape, &dst_stride, &src_stride, DT_UINT8);
}

// Bytes per lane of the 40960-vector plan for a batch of b.
int64_t chunk_plan_need(int m, int ksub, int b) {
    const int PA = kRunA / kLanes, PB = kRunB / kLanes;
    return b * pq_table_slot(m, ksub) + (int64_t)code_pitch(PA) * m +
           (int64_t)code_pitch(PB) * m + out_area(m, PA, b) + out_area(m, PB, b);
}

// Every query's lookups into its slot, each store beside the next lookups.
void lookup_queries(local_addr_t trans, local_addr_t outs, int P, int m, int ksub, int b,
                    int64_t T, global_addr_t distance, int64_t ny, int64_t column) {
    const dim4 shape = {1, kLanes, 1, P};
    for (int i = 0; i < b; i++) {
        const local_addr_t slot = outs + (local_addr_t)(i * 8LL * P);
        lookup_and_add(slot, trans, (local_addr_t)(i * T), shape, m, ksub);
        if (tpu_is_parallel_state()) tpu_parallel_end();
        tpu_parallel_start();
        tpu_gdma_cpy_L2S(distance + (uint64_t)((i * ny + column) * 4), slot, &shape, nullptr,
                         nullptr, DT_FP32);
    }
}

void many_plan(int m, int ksub, int64_t ny, int count, int b, global_addr_t codes,
               global_addr_t distance, int64_t column, const pq_scan_site &site) {
    const int64_t T = pq_table_slot(m, ksub);
    const int P = count / kLanes;
    const int64_t base = b * T;
    const int64_t trans_size = aligned(m, P, DT_UINT8);
    check(base + trans_size + out_area(m, P, b) <= tpu_local_mem_size_per_npu(), site.path,
          site.many_line, "lookup_distance_table", kLocalCheck);
    const local_addr_t trans = (local_addr_t)base, raw = (local_addr_t)(base + trans_size);
    load_raw(raw, codes, m, P);
    transpose_codes(trans, raw, m, P);
    lookup_queries(trans, raw, P, m, ksub, b, T, distance, ny, column);
    if (tpu_is_parallel_state()) tpu_parallel_end();
}

void chunk_plan(int m, int ksub, int64_t ny, int b, global_addr_t codes, global_addr_t distance,
                int64_t column, const pq_scan_site &site) {
    const int64_t T = pq_table_slot(m, ksub);
    const int PA = kRunA / kLanes, PB = kRunB / kLanes;
    const int64_t tA_size = (int64_t)code_pitch(PA) * m, tB_size = (int64_t)code_pitch(PB) * m;
    const int64_t oA = out_area(m, PA, b);
    check(chunk_plan_need(m, ksub, b) <= tpu_local_mem_size_per_npu(), site.path,
          site.chunk_line, "lookup_distance_table", kLocalCheck);
    const local_addr_t tA = (local_addr_t)(b * T), rA = (local_addr_t)(tA + tA_size);
    const local_addr_t tB = (local_addr_t)(rA + oA), rB = (local_addr_t)(tB + tB_size);
    load_raw(rA, codes, m, PA);
    tpu_parallel_start();
    transpose_codes(tA, rA, m, PA);
    load_raw(rB, codes + (uint64_t)kRunA * m, m, PB);
    tpu_parallel_end();
    transpose_codes(tB, rB, m, PB);
    lookup_queries(tA, rA, PA, m, ksub, b, T, distance, ny, column);
    lookup_queries(tB, rB, PB, m, ksub, b, T, distance, ny, column + kRunA);
    if (tpu_is_parallel_state()) tpu_parallel_end();
}

void few_plan(int m, int ksub, int64_t ny, int count, int b, global_addr_t codes,
              global_addr_t distance, int64_t column) {
    const int64_t T = pq_table_slot(m, ksub);
    const local_addr_t base = (local_addr_t)(b * T);
    const local_addr_t idx = base, sums = base + 4096, scratch = base + 4096 + 4 * 4096;
    const dim4 all = {count, m, 1, 1};
    tpu_gdma_compact_S2L(idx, codes, &all, DT_UINT8);
    const dim4 row = {1, 1, 1, count};
    const int64_t table_row = aligned(1, ksub, DT_FP32);
    for (int i = 0; i < b; i++) {
        for (int j = 0; j < m; j++) {
            const local_addr_t lane = (local_addr_t)j << 18;
            // The table is an offset within the destination's lane.
            const local_addr_t table = (local_addr_t)(i * T + j * table_row);
            tpu_bdc_table_lookup(lane + sums, lane + idx, table, &row, ksub, DT_FP32, DT_UINT8);
            if (j == 0) continue;
            tpu_bdc_cpy_cross_npu(scratch, lane + sums, &row, DT_FP32);
            tpu_bdc_fp_add(sums, sums, scratch, &row, nullptr, nullptr, nullptr, DT_FP32);
        }
        tpu_gdma_cpy_L2S(distance + (uint64_t)((i * ny + column) * 4), sums, &row, nullptr,
                         nullptr, DT_FP32);
    }
}

// One run of count vectors starting at column.
void lookup_distance_table(int m, int ksub, int64_t ny, int count, int b, global_addr_t codes,
                           global_addr_t distance, int64_t column, const pq_scan_site &site) {
    if (count == kChunk)
        chunk_plan(m, ksub, ny, b, codes, distance, column, site);
    else if (count < kMany)
        few_plan(m, ksub, ny, count, b, codes, distance, column);
    else
        many_plan(m, ksub, ny, count, b, codes, distance, column, site);
}

}  // namespace

int64_t pq_table_slot(int m, int ksub) { return aligned(m, ksub, DT_FP32); }

int pq_fit_batch(int m, int ksub, int b_max) {
    int b = b_max;
    while (b > 1 && chunk_plan_need(m, ksub, b) > tpu_local_mem_size_per_npu()) b--;
    return b;
}

void batch_database_search(int m, int ksub, int ny, int b, global_addr_t codes,
                           global_addr_t distance, const pq_scan_site &site) {
    if (b <= 0 || ny <= 0) return;
    const int chunks = ny / kChunk;
    for (int h = 0; h < chunks; h++)
        lookup_distance_table(m, ksub, ny, kChunk, b, codes + (uint64_t)h * kChunk * m, distance,
                              (int64_t)h * kChunk, site);
    const int rest = ny % kChunk;
    if (rest == 0) return;
    const int64_t column = ny - rest;
    const global_addr_t at = codes + (uint64_t)column * m;
    const int many = rest / kMany * kMany, few = rest % kMany;
    if (many > 0)
        lookup_distance_table(m, ksub, ny, many, b, at, distance, column, site);
    if (few > 0)
        lookup_distance_table(m, ksub, ny, few, b, at + (uint64_t)many * m, distance,
                              column + many, site);
}

}  // namespace qk::cv
