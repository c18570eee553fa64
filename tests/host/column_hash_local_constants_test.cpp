// The column-hash request through the ring with constants in local memory
// (variants 3 and 4, modes 2 and 3). Millions of tensor-engine commands per
// request: these run in the default build only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"

namespace host_column_hash_local_constants_test {

using namespace qk_test;

namespace {

TEST_F(ColumnHashTest, LocalConstantRowsGiveTheKnownDigests) {
    known_through(2, 1, "variant 3, init 1");
    known_through(2, 0, "variant 3, init 0 after init 1");
    known_through(3, 1, "variant 4");
}

}  // namespace

}  // namespace host_column_hash_local_constants_test
