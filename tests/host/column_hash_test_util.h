/*
 * Drives the column hash from the host side. The fixture opens a device and lays guard bytes over
 * the output area; known_through() then writes the known columns to device memory, posts a request
 * through post() and compares the digests read back with the published ones. It also checks the
 * guard bytes behind the digests and the lines the request printed. Columns are handled as vectors
 * of 11 elements on the host but stored as 11 separate arrays on the device, and put_columns()
 * does that transposition.
 */
#ifndef QK_TESTS_HOST_COLUMN_HASH_TEST_UTIL_H
#define QK_TESTS_HOST_COLUMN_HASH_TEST_UTIL_H

// Column-hash requests end to end: columns of field elements placed in global
// memory, the request record, and the digests of the plain permutation.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "../firmware_core/global_layer/fr_ref.h"
#include "base_def.h"
#include "nodechip_column_hash.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace qk_test {

using column = std::array<fr_ref::u256, 11>;

// The three columns with published digests: zeros, k = 0..10, and r - 1.
inline std::vector<column> known_columns() {
    // The braces zero all 11 elements, so the first column needs no loop and element 0 of the
    // second is 0 by both routes.
    column zeros{}, counting{}, top{};
    for (int k = 0; k < 11; k++) {
        counting[k] = fr_ref::of((uint64_t)k);
        top[k] = fr_ref::r_minus(1);
    }
    return {zeros, counting, top};
}

inline std::vector<fr_ref::u256> known_digests() {
    return {fr_ref::from_hex("0x441f2dea348692cf18215eb61da1681b69d57e70108853c985c8b7d1c14ffe94"),
            fr_ref::from_hex("0x0c0fc1b2e5227f286ca537e232ebe87a09f3dcd8ccb08fc1cee3bbc32b693163"),
            fr_ref::from_hex("0x065eb2c4bb4eda73561d5a975ef89cc6a9fde347272ca91729a63084fbd5fd9d")};
}

// The digest of the plain permutation (state 2047, x_1 .. x_11).
inline fr_ref::u256 reference_digest(const column &x) {
    // Both tables are function statics: they are built on the first call and reused by later ones.
    static const std::vector<fr_ref::u256> K = fr_ref::grain_constants();
    static const fr_ref::mat M = fr_ref::cauchy();
    return fr_ref::plain_digest(K, M, x);
}

// 11 input arrays of len elements each, array k from in + k * pitch.
struct column_arrays {
    uint64_t in, pitch;
    uint64_t addr(int k) const { return in + (uint64_t)k * pitch; }
};

// Gathers element k of each column into array k, so column i ends up at position i of all 11
// arrays. With three columns each array is 96 bytes, which must not exceed the pitch or the arrays
// would overlap.
inline void put_columns(const column_arrays &a, const std::vector<column> &cols) {
    for (int k = 0; k < 11; k++) {
        std::vector<uint8_t> bytes(cols.size() * 32);
        for (size_t i = 0; i < cols.size(); i++) memcpy(&bytes[i * 32], cols[i][k].w, 32);
        ASSERT_EQ(qk_host_s2d(0, a.addr(k), bytes.data(), bytes.size()), 0);
    }
}

inline qk_api_column_hash_t column_hash_record(const column_arrays &a, uint64_t output,
                                               uint64_t buffer, uint32_t len, uint32_t init,
                                               uint32_t mode) {
    qk_api_column_hash_t r;
    // Zeroes the whole record first, so anything not assigned below, padding included, is posted
    // as 0.
    memset(&r, 0, sizeof(r));
    for (int k = 0; k < 11; k++) r.param.input[k] = a.addr(k);
    r.param.output = output;
    r.param.buffer = buffer;
    r.param.len = len;
    r.param.init = init;
    r.mode = mode;
    return r;
}

// Uses EXPECT_EQ because gtest's ASSERT macros need a void function; after a failed read the
// zeroed bytes go on to the caller's comparison.
inline std::vector<fr_ref::u256> read_digests(uint64_t addr, size_t count) {
    std::vector<uint8_t> bytes(count * 32);
    EXPECT_EQ(qk_host_d2s(0, bytes.data(), addr, bytes.size()), 0);
    std::vector<fr_ref::u256> out(count);
    for (size_t i = 0; i < count; i++) memcpy(out[i].w, &bytes[i * 32], 32);
    return out;
}

// ---- requests through the ring ---------------------------------------------------

inline constexpr uint64_t kMem = 16ull << 20;
inline constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The 11 inputs end at 11 * 0x40000 = 0x2c0000, below the output at 8 MiB; the buffer starts 2 MiB
// after that, inside the 16 MiB opened.
inline constexpr uint64_t kOut = G + 0x800000, kBuf = G + 0xa00000;
inline constexpr qk_test::column_arrays kIn = {G, 0x40000};
inline constexpr uint8_t kGuard = 0xa5;
inline constexpr uint32_t kBufferBytes = COLUMN_HASH_BUFFER_SIZE;

inline void fill(uint64_t addr, size_t len, uint8_t byte) {
    const std::vector<uint8_t> b(len, byte);
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), len), 0);
}

inline std::vector<uint8_t> bytes_at(uint64_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_EQ(qk_host_d2s(0, out.data(), addr, len), 0);
    return out;
}

class ColumnHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        // Must follow the open. The filled 64 KiB exceed the 96 bytes of three digests, so bytes
        // past them can be checked.
        fill(kOut, 0x10000, kGuard);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Posts the request; the standard output it printed.
    static std::string post(const qk_api_column_hash_t &rec, int32_t *result,
                            uint32_t size = sizeof(qk_api_column_hash_t)) {
        // gtest allows one stdout capture at a time, so a caller must not hold its own capture
        // around post().
        testing::internal::CaptureStdout();
        *result = qk_host_request(0, QK_API_ID_COLUMN_HASH, &rec, size);
        return testing::internal::GetCapturedStdout();
    }

    // The three known columns at positions 0, 1, 2 through the given mode.
    static void known_through(uint32_t mode, uint32_t init, const char *label) {
        SCOPED_TRACE(label);
        qk_test::put_columns(kIn, qk_test::known_columns());
        // Starts at a failure value, so only a result really stored by post() can pass.
        int32_t result = -1;
        const std::string out =
            post(qk_test::column_hash_record(kIn, kOut, kBuf, 3, init, mode), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(qk_test::read_digests(kOut, 3), qk_test::known_digests());
        // Three digests of 32 bytes fill 96 bytes; the 64 after them must still be guard.
        EXPECT_EQ(bytes_at(kOut + 96, 64), std::vector<uint8_t>(64, kGuard));
        EXPECT_NE(out.find("QK_API_ID_COLUMN_HASH: qk_api_column_hash\n"), std::string::npos)
            << out;
        const std::string head = "Column Hash len = 3 mode = " + std::to_string(mode) +
                                 " init = " + std::to_string(init) + " elapsed time ";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        const size_t end = out.find(" us\n", at);
        ASSERT_NE(end, std::string::npos) << out;
        // The elapsed time has to be a plain run of digits; a sign or a decimal point fails here.
        for (size_t i = at + head.size(); i < end; i++) EXPECT_TRUE(isdigit(out[i])) << out;
        // Searching from end demands that the exit line comes after the timing line.
        EXPECT_NE(out.find("exit api_route", end), std::string::npos) << out;
    }
};

}  // namespace qk_test

#endif
