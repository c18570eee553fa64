// The column-hash request through the ring with every constant an
// immediate (variants 1 and 2, modes 0 and 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"

namespace host_column_hash_immediate_test {

using namespace qk_test;

namespace {

// Variants 1 and 2 carry every constant as an immediate: millions of
// commands for one small batch.
TEST_F(ColumnHashTest, KnownDigestsThroughModesZeroAndOne) {
    known_through(0, 0, "variant 1");
    known_through(1, 0, "variant 2");
}

}  // namespace

}  // namespace host_column_hash_immediate_test
