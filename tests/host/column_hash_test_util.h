#ifndef QK_TESTS_HOST_COLUMN_HASH_TEST_UTIL_H
#define QK_TESTS_HOST_COLUMN_HASH_TEST_UTIL_H

// Column-hash requests end to end: columns of field elements placed in global
// memory, the request record, and the digests of the plain permutation.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "../firmware_core/global_layer/fr_ref.h"
#include "base_def.h"
#include "nodechip_column_hash.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_test {

using column = std::array<fr_ref::u256, 11>;

// The three columns with published digests: zeros, k = 0..10, and r - 1.
inline std::vector<column> known_columns() {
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
    static const std::vector<fr_ref::u256> K = fr_ref::grain_constants();
    static const fr_ref::mat M = fr_ref::cauchy();
    return fr_ref::plain_digest(K, M, x);
}

// 11 input arrays of len elements each, array k from in + k * pitch.
struct column_arrays {
    uint64_t in, pitch;
    uint64_t addr(int k) const { return in + (uint64_t)k * pitch; }
};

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
    memset(&r, 0, sizeof(r));
    for (int k = 0; k < 11; k++) r.param.input[k] = a.addr(k);
    r.param.output = output;
    r.param.buffer = buffer;
    r.param.len = len;
    r.param.init = init;
    r.mode = mode;
    return r;
}

inline std::vector<fr_ref::u256> read_digests(uint64_t addr, size_t count) {
    std::vector<uint8_t> bytes(count * 32);
    EXPECT_EQ(qk_host_d2s(0, bytes.data(), addr, bytes.size()), 0);
    std::vector<fr_ref::u256> out(count);
    for (size_t i = 0; i < count; i++) memcpy(out[i].w, &bytes[i * 32], 32);
    return out;
}

}  // namespace qk_test

#endif
