// The product-quantisation searches end to end: both kernels posted by name
// through the host runtime. Codebooks, queries and symmetric tables hold
// small integers, so every table entry and every sum is exact in floats;
// distances, orders and labels compare exactly with a plain reference:
// tables, sums in the order j = 0 .. m - 1, and a stable sort.
// labels: memory
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_faiss_pq.h"

namespace host_cv_pq_search_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::int_values;
using qk_test::kGuardWord;
using qk_test::put;
using qk_test::read_back;

// The path as the kernel's fatal message prints it, right before the colon and line number, so it
// carries no file extension.
const std::string kAdcPath = "firmware_core/src/cv/qk_device_faiss_indexPQadc";
const std::string kSdcPath = "firmware_core/src/cv/qk_device_faiss_indexPQsdc";

// The modulo keeps each code a valid centroid index below ksub. A code is one byte, so ksub may be
// at most 256, which gives 0 .. 255.
std::vector<uint8_t> random_codes(size_t n, int ksub, std::mt19937 &g) {
    std::vector<uint8_t> v(n);
    for (auto &c : v) c = (uint8_t)(g() % (uint32_t)ksub);
    return v;
}

// tables[i][j][r]: query i, sub-quantiser j, centroid r.
using Tables = std::vector<std::vector<std::vector<double>>>;

// Also serves the encoder test, which passes its vectors as the queries. Each query is cut into m
// pieces of dsub values, and piece j is compared only with the ksub centroids of sub-quantiser j.
Tables adc_tables(const std::vector<float> &query, const std::vector<float> &centroids, int q,
                  int m, int ksub, int dsub, bool ip) {
    Tables t(q, std::vector<std::vector<double>>(m, std::vector<double>(ksub, 0.0)));
    for (int i = 0; i < q; i++)
        for (int j = 0; j < m; j++)
            for (int r = 0; r < ksub; r++) {
                double s = 0;
                for (int u = 0; u < dsub; u++) {
                    // Query pieces lie back to back: with m 8 and dsub 8, piece 2 of query 1
                    // starts at (1 * 8 + 2) * 8 = 80. Centroids are ordered by sub-quantiser, then
                    // by centroid.
                    const double x = query[((size_t)i * m + j) * dsub + u];
                    const double c = centroids[((size_t)j * ksub + r) * dsub + u];
                    s += ip ? x * c : (c - x) * (c - x);
                }
                t[i][j][r] = s;
            }
    return t;
}

// Sums in float, sub-quantiser 0 first.
std::vector<float> scan(const Tables &t, const std::vector<uint8_t> &codes, int ny, int m) {
    const size_t q = t.size();
    std::vector<float> d(q * ny);
    for (size_t i = 0; i < q; i++)
        for (int v = 0; v < ny; v++) {
            // The sum starts from the entry of sub-quantiser 0 rather than from zero, so with m =
            // 1 the loop below is empty and the distance is a single lookup.
            float s = (float)t[i][0][codes[(size_t)v * m]];
            for (int j = 1; j < m; j++) s += (float)t[i][j][codes[(size_t)v * m + j]];
            d[i * ny + v] = s;
        }
    return d;
}

// Global memory addresses of the two output buffers, not the values in them; expect_results reads
// the contents back.
struct pq_out {
    uint64_t distance, label;
};

class PqSearchTest : public CvKernelTest {
protected:
    // Both buffers hold ny entries of 4 bytes per query, not k, because the distances past k are
    // checked too. The guard words that fill them also let expect_results see which labels were
    // never written.
    pq_out outputs(int q, int ny) {
        const size_t bytes = (size_t)q * ny * 4;
        return {guarded_out(bytes), guarded_out(bytes)};
    }
    // The first k of each row sorted, the rest raw, labels past k untouched.
    void expect_results(const pq_out &o, const std::vector<float> &raw, int q, int ny, int k,
                        bool ip, const std::string &what) {
        const size_t n = (size_t)q * ny;
        expect_guard(o.distance, n * 4, what + " distance");
        expect_guard(o.label, n * 4, what + " label");
        const auto dist = read_back<float>(o.distance, n);
        const auto label = read_back<uint32_t>(o.label, n);
        size_t bad = 0;
        for (int i = 0; i < q; i++) {
            const float *row = raw.data() + (size_t)i * ny;
            std::vector<int> idx(ny);
            std::iota(idx.begin(), idx.end(), 0);
            // Small integers make equal distances common, so ties matter. The indices start in
            // ascending order and the sort is stable, so the smaller vector index comes first:
            // distances 5, 3, 5 give the order 1, 0, 2. Inner products sort from the largest down.
            std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
                return ip ? row[a] > row[b] : row[a] < row[b];
            });
            // Past k an entry holds the raw distance of vector t itself, not what the sort left
            // over. For the raw row 7, 2, 5 with k = 1 and ascending order, the expected distances
            // are 2, 2, 5 and the labels are 1, guard, guard.
            for (int t = 0; t < ny; t++) {
                const size_t at = (size_t)i * ny + t;
                if (t < k) {
                    // bad is only counted up on a mismatch, as it stands after the &&. The count
                    // is shared by both branches and all queries, so one call reports at most five
                    // entries.
                    if ((dist[at] != row[idx[t]] || label[at] != (uint32_t)idx[t]) && bad++ < 5)
                        ADD_FAILURE() << what << " query " << i << " rank " << t << ": "
                                      << dist[at] << "/" << label[at] << " != " << row[idx[t]]
                                      << "/" << idx[t];
                } else {
                    if ((dist[at] != row[t] || label[at] != kGuardWord) && bad++ < 5)
                        ADD_FAILURE() << what << " query " << i << " entry " << t << ": "
                                      << dist[at] << "/" << label[at] << " != raw " << row[t];
                }
            }
        }
    }

    // The cases fill these fields by position, so their order must not change. d is the length of
    // the whole vector and ip = 0 selects squared distances.
    struct adc_case {
        int m, ksub, d, ny, q, k, ip;
    };
    // Runs one search on data drawn from the seed and compares it with the reference. The draws
    // share one generator, so reordering them changes the data of every case. c.m must divide c.d,
    // since dsub is their quotient.
    void check_adc(const adc_case &c, uint32_t seed) {
        std::mt19937 g(seed);
        const int dsub = c.d / c.m;
        // With values in -4 .. 4 a difference is at most 8 and its square at most 64. For d = 64 a
        // whole distance is then at most 4096, far below 2^24, up to which a float holds every
        // integer exactly.
        const auto centroids = int_values((size_t)c.m * c.ksub * dsub, -4, 4, g);
        const auto query = int_values((size_t)c.q * c.d, -4, 4, g);
        const auto codes = random_codes((size_t)c.ny * c.m, c.ksub, g);
        faiss_api_indexPQ_ADCsearch_param_t rec = {};
        rec.centroids_addr = put_values(centroids);
        rec.query_addr = put_values(query);
        rec.db_codes_addr = put_values(codes);
        const pq_out o = outputs(c.q, c.ny);
        rec.distance_addr = o.distance, rec.label_addr = o.label;
        rec.d = c.d, rec.m = c.m, rec.ksub = c.ksub, rec.ny = c.ny, rec.query_vecs_num = c.q;
        rec.k = c.k, rec.is_inner_product = c.ip;
        // A failed request leaves only this helper, before the outputs are read; a caller that
        // loops over cases goes on to the next one.
        ASSERT_EQ(run("faiss_api_indexPQ_ADCsearch", rec), 0);
        const auto raw = scan(adc_tables(query, centroids, c.q, c.m, c.ksub, dsub, c.ip != 0),
                              codes, c.ny, c.m);
        expect_results(o, raw, c.q, c.ny, c.k, c.ip != 0,
                       "m " + std::to_string(c.m) + " ksub " + std::to_string(c.ksub) + " ny " +
                           std::to_string(c.ny) + " q " + std::to_string(c.q) + " k " +
                           std::to_string(c.k) + " ip " + std::to_string(c.ip));
    }
};

TEST_F(PqSearchTest, VectorSearchKernelsAreRegisteredInTableOrder) {
    const std::vector<std::string> order = {
        "cv_feature_match_t9k",        "cv_feature_match_fix8b_t9k", "cv_absdiff",
        "cv_width_align",              "faiss_api_indexPQ_ADCsearch", "faiss_api_indexPQ_encode",
        "faiss_api_indexPQ_SDCsearch", "faiss_api_indexflatIP",       "faiss_api_indexflatL2",
        "cv_hanming_distance_t9k"};
    testing::internal::CaptureStdout();
    tpu_dump_registered_kernel_funcs();
    const std::string dump = testing::internal::GetCapturedStdout();
    size_t last = 0;
    for (const std::string &name : order) {
        // The leading colon and space and the trailing newline make the match cover the whole
        // name, so a longer name that merely contains this one is not found.
        const size_t at = dump.find(": " + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        // Offsets are kept plus one so that a match at offset 0 would still exceed the initial
        // last = 0. Only the relative order is checked; other names may stand in between.
        EXPECT_GT(at + 1, last) << name << " out of order";
        last = at + 1;
    }
}

TEST_F(PqSearchTest, AsymmetricBatchesOrdersAndPlans) {
    // m 8, ksub 256, d 64: batches of 19, so 20 queries end with a batch of
    // one; 8193 vectors run 8192 many-vector and 1 few-vector.
    check_adc({8, 256, 64, 8193, 20, 5, 0}, 1);
    // Here k equals ny, so every distance is sorted and every label written, and the raw tail of
    // expect_results is empty.
    check_adc({8, 256, 64, 8193, 3, 8193, 1}, 2);
    check_adc({8, 256, 64, 300, 4, 1, 0}, 3);
}

TEST_F(PqSearchTest, ScanPlanBoundaries) {
    // The sizes come in pairs on either side of a limit, 40960 with 40961 and 4096 with 4095, so a
    // limit that is off by one sends a case down the wrong plan.
    const adc_case cases[] = {
        {8, 256, 64, 40960, 2, 3, 0},  // one whole chunk, no rest
        {8, 256, 64, 40961, 2, 3, 1},  // a one-vector run at column 40960
        {4, 64, 16, 4096, 3, 4, 0},    // many-vector plan, P = 64
        {4, 64, 16, 4095, 3, 4, 1},    // few-vector plan
        {1, 16, 4, 4097, 2, 2, 0},     // single lookups, no additions
        {2, 32, 2, 100, 5, 7, 1},
    };
    uint32_t seed = 10;
    for (const adc_case &c : cases) check_adc(c, seed++);
}

TEST_F(PqSearchTest, SymmetricTablesAndSmallLastBatch) {
    // There is no d here: this search works on codes and a table of centroid pairs, and never sees
    // a vector.
    struct sdc_case {
        int m, ksub, ny, q, k, ip;
    };
    // m 16: batches of 11, so 12 queries end with a batch of one query whose
    // output slots are smaller than the raw codes of a 4096-vector run.
    const sdc_case cases[] = {{16, 256, 4096, 12, 6, 0}, {8, 32, 5000, 3, 2, 1}};
    uint32_t seed = 40;
    for (const sdc_case &c : cases) {
        std::mt19937 g(seed++);
        // The entries are drawn independently, so the table is not really symmetric, and a kernel
        // that swapped the query code with the database code would give other sums. With 16
        // sub-quantisers a sum is at most 16 * 50 = 800.
        const auto table = int_values((size_t)c.m * c.ksub * c.ksub, 0, 50, g);
        const auto qcodes = random_codes((size_t)c.q * c.m, c.ksub, g);
        const auto codes = random_codes((size_t)c.ny * c.m, c.ksub, g);
        faiss_api_indexPQ_SDCsearch_param_t rec = {};
        rec.sdc_table_addr = put_values(table);
        rec.query_codes_addr = put_values(qcodes);
        rec.db_codes_addr = put_values(codes);
        const pq_out o = outputs(c.q, c.ny);
        rec.distance_addr = o.distance, rec.label_addr = o.label;
        rec.m = c.m, rec.ksub = c.ksub, rec.ny = c.ny, rec.query_vecs_num = c.q, rec.k = c.k;
        rec.is_inner_product = c.ip;
        ASSERT_EQ(run("faiss_api_indexPQ_SDCsearch", rec), 0);
        // The query's code picks one row of each sub-quantiser's square table, which turns the
        // case into the per-query tables that scan expects. With ksub 32, sub-quantiser 2 and
        // query code 5, that row starts at (2 * 32 + 5) * 32 = 2208.
        Tables t(c.q, std::vector<std::vector<double>>(c.m, std::vector<double>(c.ksub)));
        for (int i = 0; i < c.q; i++)
            for (int j = 0; j < c.m; j++)
                for (int r = 0; r < c.ksub; r++)
                    t[i][j][r] = table[((size_t)j * c.ksub + qcodes[(size_t)i * c.m + j]) * c.ksub + r];
        expect_results(o, scan(t, codes, c.ny, c.m), c.q, c.ny, c.k, c.ip != 0,
                       "sdc m " + std::to_string(c.m));
    }
}

TEST_F(PqSearchTest, Refusals) {
    faiss_api_indexPQ_ADCsearch_param_t rec = {};
    // 100 % 8 is 4, while m and ksub are within their limits, so only the divisibility check can
    // object. The addresses stay zero because the request is expected to end in an assertion.
    rec.d = 100, rec.m = 8, rec.ksub = 256, rec.ny = 1000, rec.query_vecs_num = 1, rec.k = 1;
    // EXPECT_EXIT runs the request in a child process, so the record and the open node survive for
    // the cases below. This pattern pins the line number in the message; err_re accepts any.
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexPQ_ADCsearch", rec)), testing::ExitedWithCode(233),
                qk_test::err_line_re(kAdcPath, 629, "faiss_api_indexPQ_ADCsearch", "!(d % m)"));
    struct bad {
        int d, m, ksub;
        const char *expr;
    };
    // Each row breaks one rule and keeps those tested before it. 130 divides evenly by 65, so the
    // range of m is what fails; 24 is in range but no multiple of 16; 272 is 17 * 16 but above
    // 256. The last row has a legal m and ksub and so gets as far as b_max.
    const bad cases[] = {{64, 0, 256, "m >= 1 && m <= 64"},
                         {65 * 2, 65, 256, "m >= 1 && m <= 64"},
                         {64, 8, 24, "ksub >= 16 && ksub <= 256 && ksub % 16 == 0"},
                         {64, 8, 272, "ksub >= 16 && ksub <= 256 && ksub % 16 == 0"},
                         {128, 1, 256, "b_max >= 1"}};
    for (const bad &c : cases) {
        rec.d = c.d, rec.m = c.m, rec.ksub = c.ksub;
        EXPECT_EXIT(QK_DEATH(run("faiss_api_indexPQ_ADCsearch", rec)),
                    testing::ExitedWithCode(233),
                    qk_test::err_re(kAdcPath, "faiss_api_indexPQ_ADCsearch", c.expr))
            << c.m << " " << c.ksub;
    }
    faiss_api_indexPQ_SDCsearch_param_t s = {};
    s.m = 0, s.ksub = 256, s.ny = 1000, s.query_vecs_num = 1, s.k = 1;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexPQ_SDCsearch", s)), testing::ExitedWithCode(233),
                qk_test::err_re(kSdcPath, "faiss_api_indexPQ_SDCsearch", "m >= 1 && m <= 64"));
}

// ---- encoding -------------------------------------------------------------------------

class PqEncodeTest : public CvKernelTest {
protected:
    // Encodes the vectors; checks codes, the indices over the vectors, and
    // the best value at the head of each scratch row against the reference.
    void check_encode(const std::vector<float> &vectors, const std::vector<float> &centroids,
                      int n, int d, int m, int ksub, int ip, const std::string &what) {
        faiss_api_indexPQ_encode_param_t rec = {};
        rec.vectors_addr = put_values(vectors);
        rec.centroids_addr = put_values(centroids);
        // One row per pair of vector and sub-quantiser: it yields one code byte and one index, and
        // takes ksub floats of scratch.
        const size_t rows = (size_t)n * m;
        rec.distance_addr = guarded_out(rows * ksub * 4);
        rec.codes_addr = guarded_out(rows);
        rec.vecs_num = n, rec.d = d, rec.m = m, rec.ksub = ksub, rec.is_inner_product = ip;
        ASSERT_EQ(run("faiss_api_indexPQ_encode", rec), 0) << what;
        expect_guard(rec.codes_addr, rows, what + " codes");
        expect_guard(rec.distance_addr, rows * ksub * 4, what + " scratch");
        const auto codes = read_back<uint8_t>(rec.codes_addr, rows);
        // The kernel writes its 32-bit indices over the input vectors, so they are read from
        // vectors_addr. They fit because m is at most d, and the reference below needs the host
        // copy, as the device copy is gone.
        const auto idx = read_back<int32_t>(rec.vectors_addr, rows);
        const auto scratch = read_back<float>(rec.distance_addr, rows * ksub);
        const auto t = adc_tables(vectors, centroids, n, m, ksub, d / m, ip != 0);
        size_t bad = 0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < m; j++) {
                const auto &row = t[i][j];
                // The strict comparison keeps the earlier centroid on a tie, so the smallest index
                // wins for both measures.
                int best = 0;
                for (int r = 1; r < ksub; r++)
                    if (ip ? row[r] > row[best] : row[r] < row[best]) best = r;
                // at numbers the rows, and at * ksub is the head of its scratch row: vector 1, sub
                // 2 with m 8 and ksub 32 is row 10, whose best value sits at 320.
                const size_t at = (size_t)i * m + j;
                if ((codes[at] != best || idx[at] != best ||
                     scratch[at * ksub] != (float)row[best]) &&
                    bad++ < 5)
                    ADD_FAILURE() << what << " vector " << i << " sub " << j << ": code "
                                  << (int)codes[at] << " index " << idx[at] << " value "
                                  << scratch[at * ksub] << ", want " << best << " "
                                  << row[best];
            }
    }
};

TEST_F(PqEncodeTest, SingleRowTiesAndInnerProducts) {
    // One vector, one sub-quantiser of 16 centroids: one row, one code.
    std::mt19937 g(61);
    check_encode(int_values(4, -3, 3, g), int_values(16 * 4, -3, 3, g), 1, 4, 1, 16, 0,
                 "one row");
    // (0, 0) is as far from centroid 3 (1, 0) as from centroid 7 (0, 1); all
    // others are farther: the smaller index wins.
    std::vector<float> cb(16 * 2, 9.0f);
    // The other centroids stay at (9, 9), at squared distance 162 from the origin, against 1 for
    // centroids 3 and 7.
    cb[3 * 2] = 1, cb[3 * 2 + 1] = 0, cb[7 * 2] = 0, cb[7 * 2 + 1] = 1;
    check_encode({0, 0}, cb, 1, 2, 1, 16, 0, "tie");
    // x = (1, 0): centroid 5 (1, 0) is nearest, centroid 9 (10, 10) has the
    // largest inner product.
    std::vector<float> cb2(16 * 2, 0.0f);
    // Centroid 5 has distance 0 and product 1, centroid 9 has 181 and 10, and the zero centroids
    // have 1 and 0. The same data must therefore encode to 5 by distance and to 9 by product,
    // which shows a flag that is ignored.
    cb2[5 * 2] = 1, cb2[9 * 2] = 10, cb2[9 * 2 + 1] = 10;
    check_encode({1, 0}, cb2, 1, 2, 1, 16, 0, "nearest");
    check_encode({1, 0}, cb2, 1, 2, 1, 16, 1, "inner product");
}

TEST_F(PqEncodeTest, ManyVectorsConvertInPieces) {
    std::mt19937 g(62);
    // 9000 x 8 indices do not fit lane 0 at once.
    const int n = 9000, m = 8, ksub = 32, d = 16;
    // The factor 2 is dsub, d / m = 16 / 8, and must follow if either changes. The 72000 indices
    // take 288000 bytes as 32-bit integers.
    check_encode(int_values((size_t)n * d, -3, 3, g), int_values((size_t)m * ksub * 2, -3, 3, g),
                 n, d, m, ksub, 0, "9000");
}

TEST_F(PqEncodeTest, NoVectorsIssueNothingAndBadLayoutsAreRefused) {
    const std::vector<float> cb(16 * 4, 1.0f);
    faiss_api_indexPQ_encode_param_t rec = {};
    rec.centroids_addr = put_values(cb);
    // With no vectors nothing should be read, so any valid address will do and the centroids'
    // buffer is reused.
    rec.vectors_addr = rec.centroids_addr;
    rec.distance_addr = guarded_out(0);
    rec.codes_addr = guarded_out(0);
    rec.vecs_num = 0, rec.d = 4, rec.m = 1, rec.ksub = 16;
    ASSERT_EQ(run("faiss_api_indexPQ_encode", rec), 0);
    // The ids restart at each tpu_initialize, so zeros show that this request issued no command,
    // which the return code alone would not tell.
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    const std::string path = "firmware_core/src/cv/qk_device_faiss_indexPQencode";
    // One vector is needed from here on, so that the request is no longer the empty one. 6 % 4 is
    // 2, while m and ksub are legal.
    rec.vecs_num = 1, rec.d = 6, rec.m = 4;
    EXPECT_EXIT(QK_DEATH(run("faiss_api_indexPQ_encode", rec)), testing::ExitedWithCode(233),
                qk_test::err_line_re(path, 148, "faiss_api_indexPQ_encode", "d % m==0"));
    struct bad {
        int d, m, ksub;
        const char *expr;
    };
    // 257 is just past the limit of ksub. In the last row dsub is 4096, so it is the local memory
    // half of the condition that fails: the centroids alone are 4096 * 256 floats, or 4 MiB.
    const bad cases[] = {{4, 0, 16, "m >= 1 && m <= 64"},
                         {130, 65, 16, "m >= 1 && m <= 64"},
                         {4, 1, 257, "ksub >= 1 && ksub <= 256"},
                         {4096, 1, 256,
                          "dsub >= 1 && local_mem_need <= tpu_local_mem_size_per_npu()"}};
    for (const bad &c : cases) {
        rec.d = c.d, rec.m = c.m, rec.ksub = c.ksub;
        EXPECT_EXIT(QK_DEATH(run("faiss_api_indexPQ_encode", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(path, "faiss_api_indexPQ_encode", c.expr))
            << c.m << " " << c.ksub;
    }
}

}  // namespace

}  // namespace host_cv_pq_search_end_to_end_test
