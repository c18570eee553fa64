// The column-hash request served in batches: variant 4 (96 hashes per lane)
// with one batch for len 1 and 63, and three for 64 x 96 + 65 columns, and
// variant 1 with one full batch of 160 hashes per lane, every digest against
// the plain permutation of the test reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"
#include <random>

namespace host_column_hash_batches_test {

using namespace qk_test;
using namespace fr_ref;

namespace {

// ---- batches ---------------------------------------------------------------------

// Columns repeating with a period of 37 from random elements below r.
std::vector<column> periodic_columns(size_t len, std::vector<column> *base) {
    std::mt19937_64 rng(55);
    base->resize(37);
    for (column &c : *base)
        for (u256 &e : c) {
            for (uint64_t &w : e.w) w = rng();
            e = reduce(e);
        }
    (*base)[5][3] = r_minus(1);
    std::vector<column> cols(len);
    for (size_t i = 0; i < len; i++) cols[i] = (*base)[i % 37];
    return cols;
}

// Variant 4 (96 hashes per lane): one batch for len 1 and 63, three for
// 6209 = 64 x 96 + 65 (6144 hashes, 64 with one per lane, then 1).
TEST_F(ColumnHashTest, BatchesOfVariantFour) {
    std::vector<column> base;
    const size_t kLong = 64 * 96 + 65;
    const std::vector<column> cols = periodic_columns(kLong, &base);
    std::vector<u256> ref(base.size());
    for (size_t i = 0; i < base.size(); i++) ref[i] = qk_test::reference_digest(base[i]);
    qk_test::put_columns(kIn, cols);
    const size_t lens[] = {1, 63, kLong};
    for (size_t len : lens) {
        SCOPED_TRACE("len " + std::to_string(len));
        fill(kOut, kLong * 32 + 64, kGuard);
        int32_t result = -1;
        post(qk_test::column_hash_record(kIn, kOut, kBuf, (uint32_t)len, 1, 3), &result);
        EXPECT_EQ(result, 0);
        const std::vector<u256> got = qk_test::read_digests(kOut, len);
        for (size_t i = 0; i < len; i++) ASSERT_EQ(got[i], ref[i % 37]) << "digest " << i;
        EXPECT_EQ(bytes_at(kOut + len * 32, 64), std::vector<uint8_t>(64, kGuard));
    }
}

// Variant 1 (160 hashes per lane): one full batch, where the 32-bit partials
// of the first-generation products are widest.
TEST_F(ColumnHashTest, FullBatchOfVariantOne) {
    std::vector<column> base;
    const size_t len = 64 * 160;
    const std::vector<column> cols = periodic_columns(len, &base);
    const column_arrays in = {G, 0x60000};
    qk_test::put_columns(in, cols);
    fill(kOut, len * 32 + 64, kGuard);
    int32_t result = -1;
    post(qk_test::column_hash_record(in, kOut, kBuf, (uint32_t)len, 0, 0), &result);
    EXPECT_EQ(result, 0);
    const std::vector<u256> got = qk_test::read_digests(kOut, len);
    for (size_t i = 0; i < base.size(); i++) {
        const u256 ref = qk_test::reference_digest(base[i]);
        for (size_t at = i; at < len; at += base.size())
            ASSERT_EQ(got[at], ref) << "digest " << at;
    }
    EXPECT_EQ(bytes_at(kOut + len * 32, 64), std::vector<uint8_t>(64, kGuard));
}

}  // namespace

}  // namespace host_column_hash_batches_test
