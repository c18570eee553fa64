// The column-hash request end to end: the host places columns of field
// elements in global memory and posts the request through the ring, the
// firmware routes it to the kernel of its mode, the engine threads run the
// permutation, and the digests read back are compared with the published
// digests and with the plain permutation of the test reference.
// labels: threads
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "column_hash_test_util.h"
#include "common/death_helpers.h"
#include "common/sanitized_build.h"
#include "qk_fatal.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

using namespace fr_ref;
using qk_test::column;

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kOut = G + 0x800000, kBuf = G + 0xa00000;
constexpr qk_test::column_arrays kIn = {G, 0x40000};
constexpr uint8_t kGuard = 0xa5;
constexpr uint32_t kBufferBytes = COLUMN_HASH_BUFFER_SIZE;

bool sanitized() { return qk_test::sanitized_build(); }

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

// ---- every mode and the placed constants ------------------------------------------

// Placed constants outlive the request: a later request with init 0 finds
// them (variant 3 its local rows, variant 6 the buffer variant 5 wrote and
// the capacity slot variant 7 placed, variant 7 the slot variant 6 placed).
TEST_F(ColumnHashTest, KnownDigestsThroughModesTwoToSixAndPlacedConstants) {
    fill(kBuf - 64, kBufferBytes + 128, kGuard);
    // The sanitizer runs keep the variants with parallel sections and
    // processor copies (5 to 7).
    if (!sanitized()) {
        known_through(2, 1, "variant 3, init 1");
        known_through(2, 0, "variant 3, init 0 after init 1");
        known_through(3, 1, "variant 4");
    }
    // Variant 7 places the capacity slot that variant 6 shares.
    known_through(6, 1, "variant 7, init 1");
    known_through(4, 1, "variant 5, init 1");
    {
        SCOPED_TRACE("constant buffer of variant 5");
        const std::vector<uint8_t> b = bytes_at(kBuf - 64, kBufferBytes + 128);
        const uint8_t *buf = b.data() + 64;
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 64),
                  std::vector<uint8_t>(64, kGuard));
        EXPECT_EQ(memcmp(buf + 0, PH11_C[0], 32), 0);
        EXPECT_EQ(memcmp(buf + 12288, PH11_S0[0], 32), 0);
        EXPECT_EQ(memcmp(buf + 34176, PH11_SC[0], 32), 0);
        EXPECT_EQ(memcmp(buf + 54208, PH11_SC[626], 32), 0);
        // The whole layout, entry by entry from the tables.
        for (int i = 0; i < 60; i++) EXPECT_EQ(memcmp(buf + 32 * i, PH11_C[i], 32), 0) << i;
        for (int i = 0; i < 36; i++)
            EXPECT_EQ(memcmp(buf + 1920 + 32 * i, PH11_C[117 + i], 32), 0) << i;
        for (int i = 0; i < 144; i++) {
            EXPECT_EQ(memcmp(buf + 3072 + 32 * i, PH11_M[i], 32), 0) << i;
            EXPECT_EQ(memcmp(buf + 7680 + 32 * i, PH11_P[i], 32), 0) << i;
        }
        for (int k = 0; k < 57; k++) {
            EXPECT_EQ(memcmp(buf + 12288 + 384 * k, PH11_S0[0], 32), 0) << k;
            for (int j = 0; j < 11; j++) {
                EXPECT_EQ(memcmp(buf + 12288 + 384 * k + 32 + 32 * j, PH11_SR[11 * k + j], 32), 0);
                EXPECT_EQ(memcmp(buf + 34176 + 352 * k + 32 * j, PH11_SC[11 * k + j], 32), 0);
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(buf + kBufferBytes, buf + kBufferBytes + 64),
                  std::vector<uint8_t>(64, kGuard));
    }
    known_through(5, 0, "variant 6, init 0 on the buffer of variant 5");
    if (!sanitized()) known_through(5, 1, "variant 6, init 1");
    known_through(6, 0, "variant 7, init 0");
}

// Variants 1 and 2 carry every constant as an immediate: millions of
// commands for one small batch, so they stay out of the sanitizer runs.
TEST_F(ColumnHashTest, KnownDigestsThroughModesZeroAndOne) {
    if (sanitized()) GTEST_SKIP() << "immediate-constant variants are too slow here";
    known_through(0, 0, "variant 1");
    known_through(1, 0, "variant 2");
}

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
    if (sanitized()) GTEST_SKIP() << "variant 4 batches run in the default build";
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

// ---- len 0 and refusals -------------------------------------------------------------

TEST_F(ColumnHashTest, EmptyRequestPlacesTheConstantsOnly) {
    fill(kBuf, kBufferBytes + 64, kGuard);
    int32_t result = -1;
    const std::string out =
        post(qk_test::column_hash_record(kIn, kOut, kBuf, 0, 1, 4), &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("Column Hash len = 0 mode = 4 init = 1 elapsed time "), std::string::npos)
        << out;
    const std::vector<uint8_t> b = bytes_at(kBuf, kBufferBytes + 64);
    EXPECT_EQ(memcmp(b.data(), PH11_C[0], 32), 0);
    EXPECT_EQ(memcmp(b.data() + 54208, PH11_SC[626], 32), 0);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + kBufferBytes, b.end()),
              std::vector<uint8_t>(64, kGuard));
    EXPECT_EQ(bytes_at(kOut, 64), std::vector<uint8_t>(64, kGuard));
}

TEST_F(ColumnHashTest, ModeSevenWithTheSwitchOffRunsNothing) {
    forbid_atomic_cmodel_assert();
    int32_t result = -1;
    const std::string out =
        post(qk_test::column_hash_record(kIn, kOut, kBuf, 3, 1, 7), &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("Column Hash len = 3 mode = 7 init = 1 elapsed time "), std::string::npos)
        << out;
    EXPECT_EQ(bytes_at(kOut, 0x1000), std::vector<uint8_t>(0x1000, kGuard));
}

std::string request_refusal_re(const std::string &expr) {
    return qk_test::re_escape("QK_API_ID_COLUMN_HASH: qk_api_column_hash\n[ERR] "
                              "firmware_core/include/nodechip_column_hash:") +
           "[0-9]+" + qk_test::re_escape(": qk_api_column_hash: Assertion \"" + expr +
                                         "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

TEST(ColumnHashDeathTest, RefusedRecordsEndTheProcess) {
    const qk_api_column_hash_t mode7 = qk_test::column_hash_record(kIn, kOut, kBuf, 3, 1, 7);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_COLUMN_HASH, &mode7, 112);
                }),
                testing::ExitedWithCode(233),
                request_refusal_re("size == sizeof(qk_api_column_hash_t)"));
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_COLUMN_HASH, &mode7, sizeof(mode7));
                }),
                testing::ExitedWithCode(233),
                request_refusal_re("api->mode >= 0 && api->mode <= 6"));
}

// A constant buffer that leaves global memory is refused before the
// processor writes a byte of it, whatever the switch.
TEST(ColumnHashDeathTest, BufferPastGlobalMemoryIsRefused) {
    const uint64_t near_end = G + kMem - 100;
    const qk_api_column_hash_t rec = qk_test::column_hash_record(kIn, kOut, near_end, 3, 1, 4);
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk_host_open(0, kMem);
                        qk_host_request(0, QK_API_ID_COLUMN_HASH, &rec, sizeof(rec));
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::re_escape("ASSERT firmware_core/src/global_layer/"
                                       "nodechip_column_hash: tpu_column_hash_v5: ") +
                        "[0-9]+" +
                        qk_test::re_escape(": buffer >= global start && buffer + 54240 <= "
                                           "global end\nASSERT info: constant buffer 0x") +
                        "[0-9a-f]+" + qk_test::re_escape(" of 54240 bytes leaves global memory"))
            << checks;
}

// ---- named kernels ----------------------------------------------------------------

TEST_F(ColumnHashTest, NamedKernelsAreRegistered) {
    const char *names[] = {"tpu_column_hash",    "tpu_column_hash_v2", "tpu_column_hash_v3",
                           "tpu_column_hash_v4", "tpu_column_hash_v5", "tpu_column_hash_v6",
                           "tpu_column_hash_v7"};
    void (*const entries[])(const void *) = {tpu_column_hash,    tpu_column_hash_v2,
                                             tpu_column_hash_v3, tpu_column_hash_v4,
                                             tpu_column_hash_v5, tpu_column_hash_v6,
                                             tpu_column_hash_v7};
    for (int i = 0; i < 7; i++) EXPECT_EQ(tpu_get_kernel_func_by_name(names[i]), entries[i]);
    const column_hash_param_t rec = {};
    const std::vector<uint8_t> v8 = qk_test::zelk_payload("tpu_column_hash_v8", rec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, v8.data(), (uint32_t)v8.size()), 1004);
    testing::internal::GetCapturedStdout();
}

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

// ---- the runner ----------------------------------------------------------------

TEST(ColumnHashRunnerTest, DemoRunsTheColumnHash) {
    if (sanitized()) GTEST_SKIP() << "the demo's column hash is covered by the suites above";
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: column hash (55), mode 3, answers 0: ok\n",
          "demo: column hash: digests of zeros, 0 to 10 and r - 1, little-endian, the bytes "
          "behind them untouched: ok\n",
          "Column Hash len = 3 mode = 3 init = 1 elapsed time "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
