// Feature matching end to end: the float and 8-bit kernels posted by name
// through the host runtime. Descriptors are small integers, so products and
// sums are exact; scores, best positions and the 16-bit results compare with
// plain references written here (a product loop, a stable sort by score).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_vector_search.h"

namespace host_cv_feature_match_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::int_values;
using qk_test::put;
using qk_test::read_back;

const std::string kPath = "firmware_core/src/cv/qk_cv_feature_match";

// Positions of the k largest values, equal values by ascending position.
std::vector<int> best_k(const std::vector<double> &row, int k) {
    std::vector<int> idx(row.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return row[a] > row[b]; });
    idx.resize((size_t)k);
    return idx;
}

class FeatureMatchTest : public CvKernelTest {
protected:
    struct float_result {
        std::vector<float> score, best, db_trans;
        std::vector<int32_t> label;
    };
    // query: q x d; db: d rows of ny.
    float_result run_float(const std::vector<float> &query, const std::vector<float> &db,
                           const std::vector<float> &scale, int q, int d, int ny) {
        cv_feature_match_param_t rec = {};
        rec.query_addr = put_values(query.empty() ? std::vector<float>(1) : query);
        rec.db_addr = put_values(db);
        rec.db_scale_addr = put_values(scale);
        rec.db_trans_addr = guarded_out((size_t)ny * d * 4);
        rec.score_addr = guarded_out((size_t)q * ny * 4);
        rec.best_score_addr = guarded_out((size_t)q * 4);
        rec.label_addr = guarded_out((size_t)q * 4);
        rec.query_vecs_num = (uint32_t)q, rec.d = (uint32_t)d, rec.ny = (uint32_t)ny;
        EXPECT_EQ(run("cv_feature_match_t9k", rec), 0);
        expect_guard(rec.db_trans_addr, (size_t)ny * d * 4, "db_trans");
        expect_guard(rec.score_addr, (size_t)q * ny * 4, "score");
        expect_guard(rec.best_score_addr, (size_t)q * 4, "best");
        expect_guard(rec.label_addr, (size_t)q * 4, "label");
        float_result r;
        r.score = read_back<float>(rec.score_addr, (size_t)q * ny);
        r.best = read_back<float>(rec.best_score_addr, (size_t)q);
        r.label = read_back<int32_t>(rec.label_addr, (size_t)q);
        r.db_trans = read_back<float>(rec.db_trans_addr, (size_t)ny * d);
        return r;
    }
    // Scores in double: factor x inner product / query length (0 for a zero query).
    static std::vector<double> float_reference(const std::vector<float> &query,
                                               const std::vector<float> &db,
                                               const std::vector<float> &scale, int q, int d,
                                               int ny) {
        std::vector<double> s((size_t)q * ny);
        for (int i = 0; i < q; i++) {
            double len2 = 0;
            for (int t = 0; t < d; t++) len2 += (double)query[(size_t)i * d + t] * query[(size_t)i * d + t];
            const double r = len2 == 0 ? 0.0 : 1.0 / std::sqrt(len2);
            for (int j = 0; j < ny; j++) {
                double ip = 0;
                for (int t = 0; t < d; t++) ip += (double)query[(size_t)i * d + t] * db[(size_t)t * ny + j];
                s[(size_t)i * ny + j] = scale[j] * ip * r;
            }
        }
        return s;
    }
};

void expect_near_all(const std::vector<float> &got, const std::vector<double> &want,
                     const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (std::fabs(got[i] - want[i]) > 1e-5 * std::max(1.0, std::fabs(want[i])) && bad++ < 5)
            ADD_FAILURE() << what << " at " << i << ": " << got[i] << " != " << want[i];
}

TEST_F(FeatureMatchTest, FloatChunksScoresAndBestEntries) {
    std::mt19937 g(11);
    // d 128 gives chunks of 96 entries: one whole chunk, then a second chunk
    // of one entry whose score lands at column 96.
    for (int ny : {96, 97, 300}) {
        const int q = 3, d = 128;
        const auto query = int_values((size_t)q * d, -3, 3, g);
        const auto db = int_values((size_t)d * ny, -3, 3, g);
        const auto scale = int_values((size_t)ny, 1, 4, g);
        const auto r = run_float(query, db, scale, q, d, ny);
        const auto want = float_reference(query, db, scale, q, d, ny);
        expect_near_all(r.score, want, "scores ny " + std::to_string(ny));
        for (int i = 0; i < q; i++) {
            const std::vector<double> row(want.begin() + (size_t)i * ny,
                                          want.begin() + (size_t)(i + 1) * ny);
            const std::vector<float> got_row(r.score.begin() + (size_t)i * ny,
                                             r.score.begin() + (size_t)(i + 1) * ny);
            // The best of the kernel's own scores, ties to the lower position.
            std::vector<double> got_d(got_row.begin(), got_row.end());
            const int best = best_k(got_d, 1)[0];
            EXPECT_EQ(r.label[i], best) << "ny " << ny << " query " << i;
            EXPECT_EQ(r.best[i], got_row[best]);
            EXPECT_NEAR(r.best[i], *std::max_element(row.begin(), row.end()), 1e-5 * std::fabs(r.best[i]) + 1e-6);
        }
        for (int j = 0; j < ny; j++)
            for (int t = 0; t < d; t++)
                ASSERT_EQ(r.db_trans[(size_t)j * d + t], db[(size_t)t * ny + j]) << j << "," << t;
    }
}

TEST_F(FeatureMatchTest, DatabasesPastOneTransposingMoveAreTransposedWhole) {
    std::mt19937 g(13);
    const int q = 1, d = 2, ny = 65600;
    const auto query = int_values((size_t)q * d, 1, 3, g);
    const auto db = int_values((size_t)d * ny, -3, 3, g);
    const auto scale = int_values((size_t)ny, 1, 2, g);
    const auto r = run_float(query, db, scale, q, d, ny);
    for (int j = 0; j < ny; j++)
        for (int t = 0; t < d; t++)
            ASSERT_EQ(r.db_trans[(size_t)j * d + t], db[(size_t)t * ny + j]) << j << "," << t;
    expect_near_all(r.score, float_reference(query, db, scale, q, d, ny), "scores");
}

TEST_F(FeatureMatchTest, CosineScoresRankAsTheReference) {
    // Reciprocal entry lengths as factors: the score is the cosine. Entry 2
    // is query 0 scaled, entry 0 query 1 itself.
    const int q = 2, d = 4, ny = 4;
    const std::vector<float> query = {1, 2, 2, 0, 0, 3, 0, 4};
    const std::vector<float> entries = {0, 3, 0, 4, 2, 1, 0, 0, 2, 4, 4, 0, 1, 0, 0, 0};
    std::vector<float> db((size_t)d * ny), scale(ny);
    for (int j = 0; j < ny; j++) {
        double len2 = 0;
        for (int t = 0; t < d; t++) {
            db[(size_t)t * ny + j] = entries[(size_t)j * d + t];
            len2 += entries[(size_t)j * d + t] * entries[(size_t)j * d + t];
        }
        scale[j] = (float)(1.0 / std::sqrt(len2));
    }
    const auto r = run_float(query, db, scale, q, d, ny);
    EXPECT_EQ(r.label[0], 2);
    EXPECT_EQ(r.label[1], 0);
    EXPECT_NEAR(r.best[0], 1.0f, 1e-6);
    EXPECT_NEAR(r.best[1], 1.0f, 1e-6);
    expect_near_all(r.score, float_reference(query, db, scale, q, d, ny), "cosine");
}

TEST_F(FeatureMatchTest, ZeroQueryScoresZeroWithBestPositionZero) {
    std::mt19937 g(5);
    const int d = 16, ny = 70;
    const std::vector<float> query(d, 0.0f);
    const auto db = int_values((size_t)d * ny, -3, 3, g);
    const auto scale = int_values((size_t)ny, 0, 3, g);
    const auto r = run_float(query, db, scale, 1, d, ny);
    for (float s : r.score) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(r.label[0], 0);
    EXPECT_EQ(r.best[0], 0.0f);
}

TEST_F(FeatureMatchTest, NoQueriesOnlyTransposeTheDatabase) {
    std::mt19937 g(9);
    const int d = 8, ny = 20;
    const auto db = int_values((size_t)d * ny, -3, 3, g);
    const auto r = run_float({}, db, std::vector<float>(ny, 1.0f), 0, d, ny);
    const cmd_id_node ids = last_ids();
    EXPECT_EQ(ids.bd_cmd_id, 0u);
    EXPECT_EQ(ids.gdma_cmd_id, 1u);
    for (int j = 0; j < ny; j++)
        for (int t = 0; t < d; t++) ASSERT_EQ(r.db_trans[(size_t)j * d + t], db[(size_t)t * ny + j]);
}

// ---- 8-bit ---------------------------------------------------------------------------

struct fix8b_case {
    std::vector<int8_t> query, db;  // db: d rows of ny
    int q, d, ny, k, rshift;
};

// Sums of products kept to their low 8 bits, in 16 bits, shifted with halves
// away from zero.
std::vector<double> fix8b_reference(const fix8b_case &c) {
    std::vector<double> s((size_t)c.q * c.ny);
    for (int i = 0; i < c.q; i++)
        for (int j = 0; j < c.ny; j++) {
            int sum = 0;
            for (int t = 0; t < c.d; t++)
                sum += (int8_t)(uint8_t)(c.query[(size_t)i * c.d + t] * c.db[(size_t)t * c.ny + j]);
            sum = (int16_t)sum;
            double v = sum;
            if (c.rshift > 0) {
                const double p = std::ldexp(1.0, c.rshift);
                v = sum < 0 ? -std::floor(-sum / p + 0.5) : std::floor(sum / p + 0.5);
            }
            s[(size_t)i * c.ny + j] = v;
        }
    return s;
}

class FeatureMatchFix8bTest : public FeatureMatchTest {
protected:
    void check_case(const fix8b_case &c, const std::string &what) {
        cv_feature_match_fix8b_param_t rec = {};
        rec.query_addr = put_values(c.query);
        rec.db_addr = put_values(c.db);
        const size_t out = (size_t)c.q * c.k;
        rec.best_score_addr = guarded_out(out * 4);
        rec.label_addr = guarded_out(out * 4);
        rec.score_addr = guarded_out((size_t)c.q * c.ny * 4);
        rec.query_vecs_num = (uint32_t)c.q, rec.d = (uint32_t)c.d, rec.ny = (uint32_t)c.ny;
        rec.k = (uint32_t)c.k, rec.rshift_num = (uint32_t)c.rshift;
        ASSERT_EQ(run("cv_feature_match_fix8b_t9k", rec), 0) << what;
        expect_guard(rec.best_score_addr, out * 4, what + " best");
        expect_guard(rec.label_addr, out * 4, what + " label");
        const auto want = fix8b_reference(c);
        const auto score = read_back<float>(rec.score_addr, (size_t)c.q * c.ny);
        const auto best = read_back<int16_t>(rec.best_score_addr, out);
        const auto label = read_back<int32_t>(rec.label_addr, out);
        size_t bad = 0;
        for (size_t i = 0; i < score.size(); i++)
            if ((double)score[i] != want[i] && bad++ < 5)
                ADD_FAILURE() << what << " score " << i << ": " << score[i] << " != " << want[i];
        for (int i = 0; i < c.q; i++) {
            const std::vector<double> row(want.begin() + (size_t)i * c.ny,
                                          want.begin() + (size_t)(i + 1) * c.ny);
            const auto idx = best_k(row, c.k);
            for (int t = 0; t < c.k; t++) {
                const size_t at = (size_t)i * c.k + t;
                if ((label[at] != idx[t] || best[at] != (int16_t)row[idx[t]]) && bad++ < 5)
                    ADD_FAILURE() << what << " query " << i << " rank " << t << ": " << label[at]
                                  << "/" << best[at] << " != " << idx[t] << "/" << row[idx[t]];
            }
        }
    }
};

TEST_F(FeatureMatchFix8bTest, ProductsKeepTheirLowBitsAndShiftsRoundAway) {
    // Query (16, 12): entry 0 (16, 0) gives 256 -> 0, entry 1 (0, 12) gives
    // 144 -> -112, entry 2 (1, 3) 52, entry 3 (0, 1) 12.
    fix8b_case c = {{16, 12}, {16, 0, 1, 0, /**/ 0, 12, 3, 1}, 1, 2, 4, 4, 0};
    check_case(c, "low bits");
    // Sums 3 and -3 shifted by 1: 2 and -2.
    c = {{3}, {1, -1, 0}, 1, 1, 3, 3, 1};
    check_case(c, "shift");
    // The shift field's low byte is the count: the least int shifts by 0.
    c.rshift = INT32_MIN;
    check_case(c, "least shift");
}

TEST_F(FeatureMatchFix8bTest, ChunksAndRandomDescriptorsMatchTheReference) {
    std::mt19937 g(21);
    auto bytes = [&](size_t n) {
        std::vector<int8_t> v(n);
        for (auto &x : v) x = (int8_t)((int)(g() % 15) - 7);
        return v;
    };
    // d 128: chunks of 96, then one entry.
    fix8b_case c = {bytes(4 * 128), bytes(128 * 97), 4, 128, 97, 5, 2};
    check_case(c, "d 128");
    c = {bytes(3 * 5), bytes(5 * 70), 3, 5, 70, 70, 0};
    check_case(c, "k = ny");
}

TEST_F(FeatureMatchFix8bTest, FinalPassRunsInGroupsOfRows) {
    std::mt19937 g(4);
    auto bytes = [&](size_t n) {
        std::vector<int8_t> v(n);
        for (auto &x : v) x = (int8_t)((int)(g() % 9) - 4);
        return v;
    };
    // 3100 rows of 256 results: 3072 fit three banks, 28 follow.
    fix8b_case c = {bytes(3100 * 2), bytes(2 * 260), 3100, 2, 260, 256, 0};
    check_case(c, "groups");
}

TEST_F(FeatureMatchTest, DescriptorLengthsWithEmptyChunksAreRefused) {
    for (int d : {0, 12289}) {
        cv_feature_match_param_t rec = {};
        rec.query_vecs_num = 1, rec.d = (uint32_t)d, rec.ny = 1;
        EXPECT_EXIT(QK_DEATH(run("cv_feature_match_t9k", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPath, "cv_feature_match", "d > 0 && d <= 3 * bank_size / 4"))
            << d;
        cv_feature_match_fix8b_param_t r8 = {};
        r8.query_vecs_num = 1, r8.d = (uint32_t)d, r8.ny = 1, r8.k = 1;
        EXPECT_EXIT(QK_DEATH(run("cv_feature_match_fix8b_t9k", r8)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPath, "cv_feature_match_fix8b",
                                    "d > 0 && d <= 3 * bank_size / 4"))
            << d;
    }
    // One query row of results must fit the final pass.
    cv_feature_match_fix8b_param_t r8 = {};
    r8.query_vecs_num = 1, r8.d = 4, r8.ny = 20000, r8.k = 12289;
    EXPECT_EXIT(QK_DEATH(run("cv_feature_match_fix8b_t9k", r8)), testing::ExitedWithCode(233),
                qk_test::err_re(kPath, "cv_feature_match_fix8b", "k <= 3 * bank_size / 4"));
}

// An 8-bit match whose score rows run past the end of global memory ends at
// the first store past the end (the destination's range check of the DMA
// model), with both switch settings, before any chunk runs: one row of 16M
// entries from 20 MiB on would otherwise store ~900 chunks first, and 400000
// rows of 11 entries whose row 100000 crosses the end 100000 rows and sorts.
TEST_F(FeatureMatchTest, Fix8bScoreRowsPastTheEndAreRefusedAtTheFirstStorePastTheEnd) {
    struct past_case {
        const char *what;
        uint32_t queries, ny, k;
        uint64_t score_offset;
        uint64_t first_start, first_len;  // the store refused
    };
    // Chunks of 12288 entries (three quarters of a 16 KiB bank of 1-byte
    // descriptors); the first store past the end is the chunk holding the
    // last entry that fits.
    const uint64_t kChunk = 12288, fits = (kMem - (20u << 20)) / 4;
    const uint64_t row_end = kMem - 100000 * 44 - 20;
    const past_case cases[] = {
        {"one long row", 1, 16u << 20, 1, 20u << 20, (20u << 20) + fits / kChunk * kChunk * 4,
         kChunk * 4},
        {"many short rows", 400000, 11, 7, row_end, kMem - 20, 44},
    };
    for (const past_case &c : cases) {
        cv_feature_match_fix8b_param_t r8 = {};
        r8.query_addr = alloc((uint64_t)c.queries);
        r8.db_addr = alloc((uint64_t)c.ny);
        r8.best_score_addr = alloc((uint64_t)c.queries * c.k * 4);
        r8.label_addr = alloc((uint64_t)c.queries * c.k * 4);
        r8.score_addr = GLOBAL_MEM_START_ADDR + c.score_offset;
        r8.query_vecs_num = c.queries, r8.d = 1, r8.ny = c.ny, r8.k = c.k;
        const std::string re =
            qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") + "[0-9]+" +
            qk_test::re_escape(": (0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && "
                               "((u64)(dst_mem_base) + (u64)(dst_total_len)) <= "
                               "(u64)dst_mem_size\nASSERT info: start=" +
                               std::to_string(c.first_start) +
                               ", len=" + std::to_string(c.first_len) +
                               " is out of mem range (min_addr=0, max_addr=" +
                               std::to_string(kMem) + ")\n");
        for (const bool on : {true, false}) {
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            run("cv_feature_match_fix8b_t9k", r8);
                        }),
                        testing::ExitedWithCode(255), re)
                << c.what << ", switch " << on;
        }
    }
}

}  // namespace

}  // namespace host_cv_feature_match_end_to_end_test
