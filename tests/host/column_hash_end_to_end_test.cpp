// The column-hash request end to end: the host places columns of field
// elements in global memory and posts the request through the ring, the
// firmware routes it to the kernel of its mode, the engine threads run the
// permutation, and the digests read back are compared with the published
// digests. Here: the variants with parallel sections and processor copies,
// the constant buffer, empty requests, refusals and the registered names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "column_hash_test_util.h"
#include "common/death_helpers.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_column_hash_end_to_end_test {

using namespace qk_test;

namespace {

// ---- variants 5 to 7: rows streamed or copied, constants placed -----------------------

// Placed constants outlive the request: a later request with init 0 finds
// them (variant 6 the buffer variant 5 wrote and the capacity slot variant 7
// placed). Modes 4, 5 and 6 run once each.
TEST_F(ColumnHashTest, StreamedAndCopiedRowsGiveTheKnownDigests) {
    fill(kBuf - 64, kBufferBytes + 128, kGuard);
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

// The request keeps the caller's command ids: after a node is closed and
// opened again they start from 0, so an empty request's wait returns.
TEST_F(ColumnHashTest, ReopenedNodeStartsFromFreshIds) {
    int32_t result = -1;
    post(column_hash_record(kIn, kOut, kBuf, 0, 1, 2), &result);  // two broadcasts
    EXPECT_EQ(result, 0);
    qk_host_close(0);
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    post(column_hash_record(kIn, kOut, kBuf, 0, 1, 4), &result);  // no command
    EXPECT_EQ(result, 0);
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

// The record ends the process with status 255 and the stderr pattern re,
// with the assertion switch on and off.
void expect_refused_either_switch(const qk_api_column_hash_t &rec, const std::string &re,
                                  const std::string &what) {
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk_host_open(0, kMem);
                        qk_host_request(0, QK_API_ID_COLUMN_HASH, &rec, sizeof(rec));
                    }),
                    testing::ExitedWithCode(255), re)
            << what << ", switch " << checks;
}

// A constant buffer that leaves global memory is refused before the
// processor writes a byte of it, whatever the switch.
TEST(ColumnHashDeathTest, BufferPastGlobalMemoryIsRefused) {
    const uint64_t near_end = G + kMem - 100;
    const qk_api_column_hash_t rec = qk_test::column_hash_record(kIn, kOut, near_end, 3, 1, 4);
    expect_refused_either_switch(
        rec,
        qk_test::re_escape("ASSERT firmware_core/src/global_layer/"
                           "nodechip_column_hash: tpu_column_hash_v5: ") +
            "[0-9]+" +
            qk_test::re_escape(": buffer >= global start && buffer + 54240 <= "
                               "global end\nASSERT info: constant buffer 0x") +
            "[0-9a-f]+" + qk_test::re_escape(" of 54240 bytes leaves global memory"),
        "buffer");
}

// An odd output address is refused by the first store of digests; it is
// refused before the first batch is hashed, with that store's message and
// status, whatever the switch. The address as the store's command carries
// it: its low 40 bits.
TEST(ColumnHashDeathTest, OddOutputIsRefusedBeforeTheFirstBatch) {
    const struct {
        uint64_t output;
        uint64_t printed;
    } cases[] = {{kOut + 1, kOut + 1}, {0xffffffffffffffd3ull, 0xffffffffd3ull}};
    for (const auto &c : cases) {
        const qk_api_column_hash_t rec = qk_test::column_hash_record(kIn, c.output, kBuf, 64, 1, 0);
        char info[96];
        snprintf(info, sizeof(info), "dst_start_offset = 0x%llx should aliged by 2",
                 (unsigned long long)c.printed);
        expect_refused_either_switch(
            rec,
            qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma", "[0-9]+",
                               "(dst_start_offset & type_mask) == 0", info)
                .substr(1),
            info);
    }
}

// An output in no memory is refused by the first store of digests too: it
// is refused before the first batch, with that store's message.
TEST(ColumnHashDeathTest, OutputInNoMemoryIsRefusedBeforeTheFirstBatch) {
    const qk_api_column_hash_t rec =
        qk_test::column_hash_record(kIn, 0x8000000000ull, kBuf, 64, 1, 0);
    expect_refused_either_switch(
        rec,
        qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma", "[0-9]+", "dst_mem",
                           "cannot get valid mem by dst_addr = 0x8000000000")
            .substr(1),
        "output in no memory");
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

}  // namespace

}  // namespace host_column_hash_end_to_end_test
