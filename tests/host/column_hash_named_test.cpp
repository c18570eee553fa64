// The variant-4 kernel called by name with a host-built record. It runs in
// the default build only (millions of tensor-engine commands).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"
#include "runner_test_util.h"
#include "zelk_test_util.h"

namespace host_column_hash_named_test {

using namespace qk_test;

namespace {

TEST_F(ColumnHashTest, NamedKernelGivesTheDigestsOfModeThree) {
    qk_test::put_columns(kIn, qk_test::known_columns());
    const column_hash_param_t rec =
        qk_test::column_hash_record(kIn, kOut, 0, 3, 1, 0).param;
    const std::vector<uint8_t> p = qk_test::zelk_payload("tpu_column_hash_v4", rec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(qk_test::read_digests(kOut, 3), qk_test::known_digests());
    EXPECT_EQ(bytes_at(kOut + 96, 64), std::vector<uint8_t>(64, kGuard));
}

}  // namespace

}  // namespace host_column_hash_named_test
