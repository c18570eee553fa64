// Flat inner-product search: the k largest inner products of every query
// over the whole database. A database below 524288 vectors is one product
// and one sort per query. A larger one is cut into chunks of 262144 vectors:
// the sort engine picks each query's top k of one chunk while the tensor
// engine multiplies the next, and a last sort over the candidates of all
// chunks, carrying their database positions, merges them.
#include <stdio.h>

#include <algorithm>

#include "qk_device_cv_mm_pipe.h"
#include "qk_device_cv_mm_search.h"
#include "qk_device_cv_util.h"
#include "qk_device_faiss_flat.h"
#include "qk_device_faiss_flat_mm.h"
#include "tpu_bdc_int.h"
#include "tpu_bdc_mm.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// The search entry picks one of two routes, and both pass their intermediate results through the
// work area in global memory. Products land there either from _batch_matmul_, which checks the
// types and hands over to the shared tiled product, or from general_matmul_database, which runs
// its own slice pipeline for larger DT_INT8 query sets. The sorts then read those rows, so a
// tpu_poll has to separate a product from the sort that consumes it. On the chunked route two
// product areas swap roles on each pass, and the candidate values and positions sit behind them
// until the final merge.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/cv/qk_device_faiss_indexflatIP";

using namespace qk::cv;

// Checks the type combination, then packs the arguments for flat_matmul. It issues no poll itself,
// so a caller that reads Y from another engine must wait first.
void _batch_matmul_(global_addr_t L_addr, global_addr_t R_addr, global_addr_t bias_addr,
                    global_addr_t Y_addr, int batch_num, int L_row_num, int L_col_num,
                    int R_col_num, int R_trans, int R_row_stride, int use_R_row_stride,
                    int have_bias, data_type_t L_dtype, data_type_t R_dtype, data_type_t Y_dtype,
                    int do_relu, float upper_limit) {
    const char *F = "_batch_matmul_";
    refuse_unless(laid_out(L_dtype) && laid_out(R_dtype) && laid_out(Y_dtype), QK_SRC_PATH,
                  __LINE__, F, "tpu_eu_num(L_dtype) && tpu_eu_num(R_dtype) && tpu_eu_num(Y_dtype)");
    // Half-width floats need both operands in the same format; the result may keep that format or
    // widen to DT_FP32.
    if (L_dtype == DT_FP16 || L_dtype == DT_BFP16) {
        check(R_dtype == L_dtype, QK_SRC_PATH, 215, F, "R_dtype == L_dtype");
        check(Y_dtype == DT_FP32 || Y_dtype == L_dtype, QK_SRC_PATH, 216, F,
              "Y_dtype == DT_FP32 || Y_dtype == L_dtype");
    } else if (tpu_is_data_type_int(L_dtype)) {
        // Integer operands may differ in signedness but not in width, and take no bias term.
        check(tpu_is_data_type_int(R_dtype) && !have_bias, QK_SRC_PATH, 224, F,
              "tpu_is_data_type_int(R_dtype) && !have_bias");
        check(tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype), QK_SRC_PATH, 225, F,
              "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)");
        // A DT_FP32 result is accepted here besides the two 32-bit integer types.
        check(Y_dtype == DT_FP32 || Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, QK_SRC_PATH,
              234, F, "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
    } else {
        check(R_dtype == DT_FP32 && Y_dtype == DT_FP32, QK_SRC_PATH, 242, F,
              "R_dtype == DT_FP32 && Y_dtype == DT_FP32");
    }
    // Zeroing the struct leaves distance false and row and alpha at zero, which selects the plain
    // product rather than the squared-distance form.
    flat_mm_args a = {};
    a.L = L_addr, a.R = R_addr, a.col = bias_addr, a.Y = Y_addr;
    a.batch = batch_num, a.M = L_row_num, a.K = L_col_num, a.N = R_col_num;
    a.R_trans = R_trans, a.R_row_stride = R_row_stride, a.use_R_row_stride = use_R_row_stride;
    a.have_col = have_bias;
    a.L_dtype = L_dtype, a.R_dtype = R_dtype, a.Y_dtype = Y_dtype;
    a.relu = do_relu, a.upper_limit = upper_limit;
    const flat_mm_site site = {QK_SRC_PATH, F, 301, 317, 318, 319};
    flat_matmul(a, site);
}

namespace {

// The two constants must change together: 1 << 18 is 262144. The shift counts the chunks and
// rebuilds database positions, while kChunk sizes the areas and cuts the database.
constexpr int kChunk = 262144;
constexpr int kChunkShift = 18;

// Y (query_vecs_num x len, 32-bit) = L x R_chunk for 8-bit operands: L stays
// in local memory, R and Y get bank shares in proportion to their bytes per
// column, and slices of a multiple of 256 columns go through a three-stage
// pipeline of store, load and product.
void general_matmul_database(global_addr_t L, global_addr_t R, global_addr_t Y, int L_row_num,
                             int L_col_num, int len, int R_row_stride, int R_trans,
                             data_type_t L_dtype, data_type_t R_dtype, data_type_t Y_dtype) {
    const char *F = "general_matmul_database";
    const int q = L_row_num, d = L_col_num;
    check(L_col_num <= 65535, QK_SRC_PATH, 736, F, "L_col_num <= 65535");
    check(L_row_num <= 65535, QK_SRC_PATH, 737, F, "L_row_num <= 65535");
    check(tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype), QK_SRC_PATH, 739, F,
          "tpu_data_type_size(R_dtype) == tpu_data_type_size(L_dtype)");
    check(tpu_data_type_size(R_dtype) == 1, QK_SRC_PATH, 740, F,
          "tpu_data_type_size(R_dtype) == 1");
    check(Y_dtype == DT_INT32 || Y_dtype == DT_UINT32, QK_SRC_PATH, 741, F,
          "Y_dtype == DT_INT32 || Y_dtype == DT_UINT32");
    if (q <= 0 || len <= 0) return;
    refuse_unless(d > 0, QK_SRC_PATH, __LINE__, F, "L_col_num > 0");
    const data_type_t W = tpu_is_data_type_signed(L_dtype) ? DT_INT32 : DT_UINT32;
    // Local memory is planned in sixteenths: two banks hold L, and the other fourteen hold two R
    // buffers of rb banks and two Y buffers of yb banks.
    const int64_t bank = tpu_local_mem_size_per_npu() / 16;
    const int64_t lsz = tpu_data_type_size(L_dtype), wsz = tpu_data_type_size(W);
    const double x = (double)ceil_div(d, kLanes) * (double)lsz;
    const double y = (double)ceil_div(q, kLanes) * (double)wsz;
    // Rounds R's share of seven banks to the nearest whole number. With x = 4 and y = 4 this is
    // int(3.5 + 0.5) = 4, leaving yb = 3; with x = 1 and y = 4 it is int(1.9) = 1, leaving yb = 6.
    // A very lopsided ratio can round one side to 0 banks, which fails one of the two checks on a
    // 256-column slice below.
    const int rb = (int)(7 * x / (x + y) + 0.5);
    const int yb = 7 - rb;
    auto r_fp = [&](int64_t w) { return aligned_footprint(1, d, 1, w, L_dtype); };
    auto y_fp = [&](int64_t w) { return aligned_footprint(1, q, 1, w, W); };
    const int64_t r_avail = rb * bank, y_avail = yb * bank;
    check(r_fp(256) <= r_avail, QK_SRC_PATH, 772, F, "R_size <= R_avail_size");
    check(y_fp(256) <= y_avail, QK_SRC_PATH, 775, F, "Y_size <= Y_avail_size");
    // As rb + yb is 7, this holds exactly when the local memory size divides by 16.
    check(2 * bank + 2 * (rb + yb) * bank == tpu_local_mem_size_per_npu(), QK_SRC_PATH, 777, F,
          "total_size == tpu_local_mem_size_per_npu()");
    // Widens the slice in steps of 256 columns until either the R or the Y buffer would overflow
    // its share, or the cap is reached.
    int64_t w = 256;
    while (r_fp(w + 256) <= r_avail && y_fp(w + 256) <= y_avail && w < 25600256) w += 256;
    // With len = 262144 and w = 25600 there are 11 slices, the last one 262144 - 256000 = 6144
    // columns wide. A single slice shrinks w to len, so the estimates and size checks below use
    // the real width.
    const int64_t S = ceil_div(len, w);
    if (S == 1) w = len;

    // Informational only: the product runs either way.
    const double compute = (double)ceil_div(q, kLanes) * (double)((w - 1) / 2 + 1) *
                           (double)ceil_div(d, tpu_eu_num(L_dtype));
    const double b_r = lsz * w >= 256 ? 58.0 : (double)(lsz * w) * 58 / 256;
    const double r_time = (double)d * (double)w * (double)lsz / b_r;
    const double y_time = (double)q * (double)w * (double)wsz /
                          ((double)std::min<int64_t>(wsz * w, 256) * 44 / 256) * 1.073741824;
    if (compute > r_time || compute > y_time) puts("mm2 may not best performance");

    const local_addr_t l_buf = 0;
    // With rb = 4 and yb = 3 the R buffers start at banks 2 and 6 and the Y buffers at banks 10
    // and 13, ending at bank 16.
    const local_addr_t r_buf[2] = {(local_addr_t)(2 * bank), (local_addr_t)((2 + rb) * bank)};
    const local_addr_t y_buf[2] = {(local_addr_t)((2 + 2 * rb) * bank),
                                   (local_addr_t)((2 + 2 * rb + yb) * bank)};
    const int64_t l_size = aligned_footprint(1, q, 1, d, L_dtype);
    check(l_size <= 2 * bank, QK_SRC_PATH, 831, F, "L_size <= memory_banks[0]");
    check(r_fp(w) <= rb * bank, QK_SRC_PATH, 832, F, "R_size <= memory_banks[1]");
    check(y_fp(w) <= yb * bank, QK_SRC_PATH, 833, F, "Y_size <= memory_banks[3]");

    const dim4 lshape = {1, q, 1, d};
    tpu_gdma_cpy_S2L(l_buf, L, &lshape, nullptr, nullptr, L_dtype);
    auto width = [&](int64_t s) { return (int)(s + 1 < S ? w : len - (S - 1) * w); };
    scalar_t zp = {};
    // Pass t stores slice t - 2, loads slice t and multiplies slice t - 1. The two extra passes
    // drain the pipeline: with S = 3, pass 3 multiplies slice 2 and pass 4 stores it.
    for (int64_t t = 0; t < S + 2; t++) {
        // The three stages overlap inside this region, so they must not share a buffer. Slice
        // parity ensures that: the load fills one R buffer while the product reads the other, and
        // the product fills one Y buffer while the store empties the other.
        tpu_parallel_start();
        if (t >= 2) {
            const int64_t s = t - 2;
            const int ws = width(s);
            const dim4 shape = {1, q, 1, ws};
            // Rows of Y are len columns apart in global memory, so each slice drops into its own
            // column range of the full rows.
            const dim4 gstride = {0, len, ws, 1};
            tpu_gdma_cpy_L2S(Y + (uint64_t)(s * w * wsz), y_buf[s % 2], &shape, &gstride, nullptr,
                             W);
        }
        if (t < S) {
            const int ws = width(t);
            const dim4 shape = {1, d, 1, ws};
            // With R_trans each database vector is a row of d values, so a slice starts t * w
            // whole vectors in and is transposed on load. Otherwise vectors are columns, and a
            // slice starts t * w elements into rows that are R_row_stride apart.
            if (R_trans) {
                tpu_gdma_cpy_cw_trans_S2L(r_buf[t % 2], R + (uint64_t)(t * w * d * lsz), &shape,
                                          nullptr, nullptr, L_dtype);
            } else {
                const dim4 gstride = {0, R_row_stride, ws, 1};
                tpu_gdma_cpy_S2L(r_buf[t % 2], R + (uint64_t)(t * w * lsz), &shape, nullptr,
                                 &gstride, L_dtype);
            }
        }
        if (t >= 1 && t <= S) {
            const int64_t s = t - 1;
            tpu_bdc_int8_zp_mm(y_buf[s % 2], l_buf, r_buf[s % 2], zp, q, d, width(s), L_dtype,
                               L_dtype, false);
        }
        tpu_parallel_end();
    }
}

}  // namespace

void faiss_api_indexflatIP(const void *param) {
    using T = faiss_api_indexflatIP_param_t;
    const char *F = "faiss_api_indexflatIP";
    const global_addr_t query = CV_FIELD(param, T, query_addr), db = CV_FIELD(param, T, db_addr),
                        work = CV_FIELD(param, T, work_addr),
                        dist = CV_FIELD(param, T, distance_addr),
                        label = CV_FIELD(param, T, label_addr);
    const int d = CV_FIELD(param, T, d), q = CV_FIELD(param, T, query_vecs_num),
              ny = CV_FIELD(param, T, ny), k = CV_FIELD(param, T, k),
              R_trans = CV_FIELD(param, T, R_trans);
    const data_type_t in = (data_type_t)CV_FIELD(param, T, in_dtype),
                      out = (data_type_t)CV_FIELD(param, T, out_dtype);
    tpu_initialize();
    refuse_unless(laid_out(in) && laid_out(out), QK_SRC_PATH, __LINE__, F,
                  "tpu_eu_num(in_dtype) && tpu_eu_num(out_dtype)");
    const int64_t ys = tpu_data_type_size(out), isz = tpu_data_type_size(in);
    // For ny = 600000, 599999 >> 18 is 2, giving 3 chunks with 75712 vectors in the last.
    const int64_t nc = ny <= 0 ? 0 : (((int64_t)ny - 1) >> kChunkShift) + 1;
    // Products of record fields, in 128 bits: k * q * 4 * nc and q * ny * ys
    // pass the int64 range. The chunked path takes only candidates within
    // half the whole product area, whose addresses fit.
    const __int128 chunk_bytes = (__int128)q * kChunk * ys;
    const __int128 cand_bytes = (__int128)k * q * 4 * nc;
    const __int128 full_bytes = (__int128)q * ny * ys;

    // The chunked route must fit two product areas and two candidate tables into the q * ny * ys
    // bytes the direct route would fill. For q = 1, ny = 600000, k = 100 and 4-byte results that
    // is 2097152 + 2400 against 2400000, so it is chunked; ny = 524288 with positive q and k
    // leaves no room for candidates and goes direct. A k above kChunk also goes direct, since a
    // full chunk could not supply k candidates.
    if (ny <= 524287 || full_bytes < 2 * chunk_bytes + 2 * cand_bytes || k > kChunk) {
        _batch_matmul_(query, db, 0, work, 1, q, d, ny, R_trans, ny, 0, 0, in, in, out, 0, 0.0f);
        tpu_poll();
        for (int i = 0; i < q; i++) {
            const uint64_t row = (uint64_t)i * (uint64_t)k * 4;
            // The argument 1 asks for descending order, so the largest products come first.
            tpu_hau_sort_natural_index(dist + row, label + row, work + (uint64_t)i * ny * 4, ny,
                                       k, 1, out);
            tpu_hau_poll();
        }
        tpu_poll();
        return;
    }

    const uint64_t y_area[2] = {work, work + (uint64_t)chunk_bytes};
    // V holds the candidate values and P their positions, with the same layout.
    const uint64_t V = work + 2 * (uint64_t)chunk_bytes, P = V + (uint64_t)cand_bytes;
    const bool int8_product = in == DT_INT8 && ((R_trans == 0 && q > 32) || (R_trans == 1 && q > 64));
    // Blocks are ordered by query, then by chunk, so one query's candidates form a single run for
    // the merge. With nc = 3 and k = 100, query 1's chunk 2 starts at (3 + 2) * 400 = 2000 bytes.
    auto cand = [&](int64_t i, int64_t h) { return (uint64_t)((i * nc + h) * k * 4); };
    int flag = 1;
    int last_len = 0;
    for (int64_t h = 0; h < nc; h++) {
        const int len = (int)std::min<int64_t>(ny - h * kChunk, kChunk);
        last_len = len;
        const uint64_t R = R_trans ? db + (uint64_t)(h * kChunk * d * isz)
                                   : db + (uint64_t)(h * kChunk * isz);
        const uint64_t Y = y_area[flag ? 0 : 1];
        if (int8_product)
            general_matmul_database(query, R, Y, q, d, len, ny, R_trans, in, in, out);
        else
            _batch_matmul_(query, R, 0, Y, 1, q, d, len, R_trans, ny, 1, 0, in, in, out, 0, 0.0f);
        // The previous chunk's rows are sorted while the engines work on
        // this one: they are in the other area, complete since its poll.
        if (h > 0 && q > 0) {
            const uint64_t prev = y_area[flag ? 1 : 0];
            for (int i = 0; i < q; i++) {
                // Only the last chunk can be short, so a previous chunk's rows are always kChunk
                // wide.
                tpu_hau_sort_natural_index(V + cand(i, h - 1), P + cand(i, h - 1),
                                           prev + (uint64_t)i * kChunk * ys, kChunk, k, 1, out);
                tpu_hau_poll();
            }
        }
        flag = !flag;
        // The next pass sorts the area just written and overwrites the other, so this product has
        // to be finished first.
        tpu_poll();
    }
    if (q <= 0) return;
    // The flag has flipped once more since the last product, so this picks the area that product
    // wrote. No later pass exists to sort it, hence the separate loop.
    const uint64_t last = y_area[flag ? 1 : 0];
    // A last chunk shorter than k yields only last_len candidates, and its rows are last_len wide
    // rather than kChunk.
    const int last_k = std::min(k, last_len);
    for (int i = 0; i < q; i++) {
        tpu_hau_sort_natural_index(V + cand(i, nc - 1), P + cand(i, nc - 1),
                                   last + (uint64_t)i * last_len * ys, last_len, last_k, 1, out);
        tpu_hau_poll();
    }
    if (k <= 0) return;

    // Chunk-local positions to database positions: chunk h's block gets
    // h << 18 in local memory.
    const int64_t block = ceil_div(q, tpu_npu_num()) * (int64_t)tpu_aligned_feature_size(1, k, DT_INT32);
    check(nc * block <= tpu_local_mem_size_per_npu(), QK_SRC_PATH, 1157, F,
          "batch_num * ((param->query_vecs_num) == 0 ? 0 : ((param->query_vecs_num) - 1) / "
          "(tpu_npu_num()) + 1) * tpu_aligned_feature_size(1, param->k, DT_INT32) <= "
          "tpu_local_mem_size_per_npu()");
    const dim4 all = {(int)nc, q, 1, k};
    // Stepping k along the chunk axis and k * nc along the query axis regroups the query-ordered
    // table by chunk, so that one constant addition covers a whole chunk.
    const dim4 gstride = {k, (int)(k * nc), k, 1};
    tpu_gdma_cpy_S2L(0, P, &all, nullptr, &gstride, DT_INT32);
    const dim4 one = {1, q, 1, k};
    for (int64_t h = 0; h < nc; h++) {
        scalar_t base = {};
        // Position 5 of chunk 2 becomes 524288 + 5 = 524293.
        base.s32 = (int32_t)(h << kChunkShift);
        const local_addr_t at = (local_addr_t)(h * block);
        tpu_bdc_int_add_C(at, at, base, &one, nullptr, nullptr, DT_INT32, DT_INT32, DT_INT32, 0,
                          RM_HALF_AWAY_FROM_ZERO, false);
    }
    tpu_gdma_cpy_L2S(P, 0, &all, &gstride, nullptr, DT_INT32);
    // The merge reads P from global memory, so the corrected positions must have arrived.
    tpu_poll();

    // Unfilled slots of a short last chunk lie at the end of each query's run and are left out by
    // this count. With nc = 4, k = 200 and last_len = 100 it is 3 * 200 + 100 = 700 of 800 slots.
    const int merged = (int)((nc - 1) * k + last_k);
    for (int i = 0; i < q; i++) {
        const uint64_t row = (uint64_t)i * (uint64_t)k * 4;
        // Merging per-chunk winners loses nothing, because a vector among the best k overall is
        // also among the best k of its own chunk. The labels come from P instead of the place in
        // the run.
        tpu_hau_sort_specific_index(dist + row, label + row, V + cand(i, 0), P + cand(i, 0),
                                    merged, k, 1, out);
        tpu_hau_poll();
    }
}
