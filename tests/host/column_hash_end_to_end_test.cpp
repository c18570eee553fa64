// The column-hash request end to end: the host places columns of field
// elements in global memory and posts the request through the ring, the
// firmware routes it to the kernel of its mode, the engine threads run the
// permutation, and the digests read back are compared with the published
// digests and with the plain permutation of the test reference.
// labels: threads
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"
#include "common/death_helpers.h"
#include "qk_fatal.h"
#include "zelk_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_COLUMN_HASH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QK_COLUMN_HASH_SANITIZED 1
#endif
#endif

using namespace fr_ref;
using qk_test::column;

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kOut = G + 0x800000, kBuf = G + 0xa00000;
constexpr qk_test::column_arrays kIn = {G, 0x40000};
constexpr uint8_t kGuard = 0xa5;

bool sanitized() {
#ifdef QK_COLUMN_HASH_SANITIZED
    return true;
#else
    return false;
#endif
}

void fill(uint64_t addr, size_t len, uint8_t byte) {
    const std::vector<uint8_t> b(len, byte);
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), len), 0);
}

std::vector<uint8_t> bytes_at(uint64_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_EQ(qk_host_d2s(0, out.data(), addr, len), 0);
    return out;
}

class ColumnHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        fill(kOut, 0x10000, kGuard);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Posts the request; the standard output it printed.
    static std::string post(const qk_api_column_hash_t &rec, int32_t *result,
                            uint32_t size = sizeof(qk_api_column_hash_t)) {
        testing::internal::CaptureStdout();
        *result = qk_host_request(0, QK_API_ID_COLUMN_HASH, &rec, size);
        return testing::internal::GetCapturedStdout();
    }

    // The three known columns at positions 0, 1, 2 through the given mode.
    static void known_through(uint32_t mode, uint32_t init, const char *label) {
        SCOPED_TRACE(label);
        qk_test::put_columns(kIn, qk_test::known_columns());
        int32_t result = -1;
        const std::string out =
            post(qk_test::column_hash_record(kIn, kOut, kBuf, 3, init, mode), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(qk_test::read_digests(kOut, 3), qk_test::known_digests());
        EXPECT_EQ(bytes_at(kOut + 96, 64), std::vector<uint8_t>(64, kGuard));
        EXPECT_NE(out.find("QK_API_ID_COLUMN_HASH: qk_api_column_hash\n"), std::string::npos)
            << out;
        const std::string head = "Column Hash len = 3 mode = " + std::to_string(mode) +
                                 " init = " + std::to_string(init) + " elapsed time ";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        const size_t end = out.find(" us\n", at);
        ASSERT_NE(end, std::string::npos) << out;
        for (size_t i = at + head.size(); i < end; i++) EXPECT_TRUE(isdigit(out[i])) << out;
        EXPECT_NE(out.find("exit api_route", end), std::string::npos) << out;
    }
};

// ---- every mode -------------------------------------------------------------------

TEST_F(ColumnHashTest, KnownDigestsThroughModesTwoToSix) {
    known_through(2, 1, "variant 3");
    known_through(3, 1, "variant 4");
    known_through(4, 1, "variant 5");
    known_through(5, 1, "variant 6");
    known_through(6, 1, "variant 7");
}

// Variants 1 and 2 carry every constant as an immediate: millions of
// commands for one small batch, so they stay out of the sanitizer runs.
TEST_F(ColumnHashTest, KnownDigestsThroughModesZeroAndOne) {
    if (sanitized()) GTEST_SKIP() << "immediate-constant variants are too slow here";
    known_through(0, 0, "variant 1");
    known_through(1, 0, "variant 2");
}

}  // namespace
