// Variant 7 with init 0 right after variant 6 with init 1: both keep the
// capacity element in the same local slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"

namespace host_column_hash_reuse_test {

using namespace qk_test;

namespace {

TEST_F(ColumnHashTest, CapacitySlotOfVariantSixServesVariantSeven) {
    known_through(5, 1, "variant 6, init 1");
    known_through(6, 0, "variant 7, init 0 after variant 6");
}

}  // namespace

}  // namespace host_column_hash_reuse_test
