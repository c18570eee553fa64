// The Hamming distance kernel end to end: posted by name through the host
// runtime, distances compared with a plain population count per word pair.
// labels: memory
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_vector_search.h"

namespace host_cv_hamming_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;

// Passed to the err_re pattern of the last test, so a refusal must carry this kernel's own source
// path to be accepted.
const std::string kPath = "firmware_core/src/cv/qk_device_hm_distance";

// Adds up the 32 bits one at a time, so 0b1011 gives 3. Fed with the xor of two words it gives the
// number of bits in which they differ.
uint32_t popcount32(uint32_t v) {
    uint32_t n = 0;
    for (int b = 0; b < 32; b++) n += (v >> b) & 1u;
    return n;
}

std::vector<uint32_t> random_words(size_t n, std::mt19937 &g) {
    std::vector<uint32_t> v(n);
    for (auto &x : v) x = g();
    return v;
}

class HammingTest : public CvKernelTest {
protected:
    // Runs the kernel and returns the q x ny distances.
    std::vector<uint32_t> distances(const std::vector<uint32_t> &query,
                                    const std::vector<uint32_t> &db, int d, int q, int ny) {
        cv_hanming_distance_param_t rec = {};
        // An empty query vector is replaced by one zero word, so put_values gets at least one
        // element to place.
        rec.query_addr = put_values(query.empty() ? std::vector<uint32_t>(1) : query);
        rec.db_addr = put_values(db);
        // One 4-byte count per pair, widened before the product: q 2 and ny 5121 give 40968 bytes.
        const size_t bytes = (size_t)q * ny * 4;
        rec.distance_addr = guarded_out(bytes);
        rec.d = d, rec.query_vecs_num = q, rec.ny = ny;
        EXPECT_EQ(run("cv_hanming_distance_t9k", rec), 0);
        // Checked before the values are read back, so a write outside the q x ny result is
        // reported even when the distances themselves are right.
        expect_guard(rec.distance_addr, bytes, "distance");
        return read_back<uint32_t>(rec.distance_addr, (size_t)q * ny);
    }
    static std::vector<uint32_t> reference(const std::vector<uint32_t> &query,
                                           const std::vector<uint32_t> &db, int d, int q, int ny) {
        // Row-major by query: pair (i, j) sits at i * ny + j. The zero start matters because the
        // loop adds up d words into the same element.
        std::vector<uint32_t> want((size_t)q * ny, 0);
        for (int i = 0; i < q; i++)
            for (int j = 0; j < ny; j++)
                for (int w = 0; w < d; w++)
                    want[(size_t)i * ny + j] +=
                        popcount32(query[(size_t)i * d + w] ^ db[(size_t)j * d + w]);
        return want;
    }
};

TEST_F(HammingTest, IdenticalDescriptorsAreZeroAndOppositeOnesAreAllBits) {
    const int d = 8;
    std::mt19937 g(1);
    std::vector<uint32_t> query = random_words(d, g);
    query.resize(2 * d, 0xffffffffu);  // the second query: all ones
    // Copied after the query has grown and before db grows in turn, so entry 1 equals query 1 as
    // well and both pairs must give 0.
    std::vector<uint32_t> db = query;  // entry 0 equals query 0
    db.resize(3 * d, 0u);             // entry 2: all zeros
    const auto got = distances(query, db, d, 2, 3);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1 * 3 + 1], 0u);
    // Query 1 against entry 2 is element 5: eight words with 32 differing bits make 256, the
    // largest distance for d 8.
    EXPECT_EQ(got[1 * 3 + 2], 32u * d);
    EXPECT_EQ(got, reference(query, db, d, 2, 3));
}

TEST_F(HammingTest, ChunkBoundariesMatchTheReference) {
    // The chunk holds 20480 / d entries, rounded down. For d 3 that is 6826, so 7000 entries leave
    // a second chunk of 174; for d 17 it is 1204, so 300 entries fit in one.
    struct shape {
        int d, q, ny;
    };
    // d 4: chunks of 5120, the second of one entry at column 5120; d 1 with
    // 20480 entries: one chunk; d 3: a chunk size that is no power of two.
    const shape cases[] = {{4, 2, 5121}, {1, 1, 20480}, {3, 3, 7000}, {17, 2, 300}};
    std::mt19937 g(7);
    for (const shape &c : cases) {
        const auto query = random_words((size_t)c.q * c.d, g);
        const auto db = random_words((size_t)c.ny * c.d, g);
        const auto got = distances(query, db, c.d, c.q, c.ny);
        const auto want = reference(query, db, c.d, c.q, c.ny);
        // Has to stop the test on a mismatch, since the loop below indexes want with the size of
        // got.
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); i++)
            if (got[i] != want[i] && bad++ < 5)
                ADD_FAILURE() << "d " << c.d << " ny " << c.ny << " at " << i << ": " << got[i]
                              << " != " << want[i];
    }
}

TEST_F(HammingTest, NoQueriesIssueNothing) {
    const std::vector<uint32_t> db(16, 0u);
    cv_hanming_distance_param_t rec = {};
    rec.db_addr = put_values(db);
    // With no queries there is nothing to read here, so the address of db serves as a valid
    // stand-by.
    rec.query_addr = rec.db_addr;
    rec.distance_addr = guarded_out(0);
    rec.d = 4, rec.query_vecs_num = 0, rec.ny = 4;
    ASSERT_EQ(run("cv_hanming_distance_t9k", rec), 0);
    // Both command counters must still be 0 after the run, which shows that an empty query set
    // ends before the first command and not with empty ones.
    const cmd_id_node ids = last_ids();
    EXPECT_EQ(ids.bd_cmd_id, 0u);
    EXPECT_EQ(ids.gdma_cmd_id, 0u);
    expect_guard(rec.distance_addr, 0, "distance");
}

TEST_F(HammingTest, DescriptorLengthsWithEmptyChunksAreRefused) {
    // The lengths just outside the accepted range: 20480 still leaves one entry per chunk, while
    // 20481 would give 20480 / 20481 = 0 entries, and 0 would divide by zero.
    for (int d : {0, 20481}) {
        cv_hanming_distance_param_t rec = {};
        rec.d = d, rec.query_vecs_num = 1, rec.ny = 1;
        EXPECT_EXIT(QK_DEATH(run("cv_hanming_distance_t9k", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPath, "cv_calc_squared_hanming_distance",
                                    "d > 0 && d <= 5 * bank_size / 4"))
            << d;
    }
}

}  // namespace

}  // namespace host_cv_hamming_end_to_end_test
