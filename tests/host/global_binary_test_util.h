#ifndef QK_TESTS_HOST_GLOBAL_BINARY_TEST_UTIL_H
#define QK_TESTS_HOST_GLOBAL_BINARY_TEST_UTIL_H

// Helpers of the two-operand layer suites: node-0 memory in and out with
// guard bytes, random data, float bits, and the DMA transfers of a recorded
// run (tensor loads with their source and shape, matrix loads with their
// rows, columns and local layout).

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "cmd_fields.h"
#include "cmodel_common.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "zelk_test_util.h"

namespace qk_test {

constexpr uint8_t kBinaryGuard = 0xee;

template <typename T>
void put_vec(uint64_t addr, const std::vector<T> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}

inline void guard_bytes(uint64_t addr, size_t bytes) {
    put_vec(addr, std::vector<uint8_t>(bytes, kBinaryGuard));
}

inline bool guarded_bytes(uint64_t addr, size_t bytes) {
    return read_back<uint8_t>(addr, bytes) == std::vector<uint8_t>(bytes, kBinaryGuard);
}

inline std::vector<float> uniform_floats(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(g);
    return v;
}

inline uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// x / 2^s rounded half up (floor(x / 2^s + 1/2)), then saturated to
// [lo, hi]: the integer layers' shift.
inline int64_t shift_half_up_sat(int64_t x, int s, int64_t lo, int64_t hi) {
    const int64_t y = s > 0 ? (x + (1ll << (s - 1))) >> s : x;
    return y < lo ? lo : y > hi ? hi : y;
}

// A system-to-local transfer of a recorded run.
struct recorded_load {
    uint64_t src;
    int n, c, h, w;          // tensor: source shape; matrix: local shape (n, c, -, w)
    int rows, cols;          // matrix: system rows and columns
    uint64_t dst;            // the local address (its low 24 bits the offset in a lane)
    std::vector<int> shape() const { return {n, c, h, w}; }
};

// Records the commands issued while alive (the model stays on).
class RecordedLoads {
public:
    RecordedLoads() { allow_store_cmd(); }
    ~RecordedLoads() { forbid_store_cmd(); }
    // Tensor loads (func GDMA_TENSOR) or matrix loads (GDMA_MATRIX).
    std::vector<recorded_load> loads(uint32_t func = GDMA_TENSOR) const {
        std::vector<recorded_load> out;
        for (size_t i = 0; i + 24 <= rec_.gdma_words.size(); i += 24) {
            const uint32_t *w = rec_.gdma_words.data() + i;
            if (get_reg_id_val(w, GDMA_FUNC_F) != func) continue;
            if (get_reg_id_val(w, GDMA_SRC_ADDR_H8) == 0) continue;
            recorded_load l{};
            l.src = ((uint64_t)get_reg_id_val(w, GDMA_SRC_ADDR_H8) << 32) |
                    (uint64_t)get_reg_id_val(w, GDMA_SRC_ADDR_L32);
            auto f = [&](uint32_t field) { return (int)get_reg_id_val(w, field); };
            const bool matrix = func == GDMA_MATRIX;
            l.n = f(matrix ? GDMA_DST_N : GDMA_SRC_N);
            l.c = f(matrix ? GDMA_DST_C : GDMA_SRC_C);
            l.h = matrix ? 1 : f(GDMA_SRC_H);
            l.w = f(matrix ? GDMA_DST_W : GDMA_SRC_W);
            l.rows = matrix ? f(GDMA_SRC_H) : 0;
            l.cols = matrix ? f(GDMA_SRC_W) : 0;
            l.dst = (uint64_t)get_reg_id_val(w, GDMA_DST_ADDR_L32) |
                    (uint64_t)get_reg_id_val(w, GDMA_DST_ADDR_H8) << 32;
            out.push_back(l);
        }
        return out;
    }
    // Tensor loads whose source lies in the 16 MiB block of from.
    std::vector<recorded_load> loads_from(uint64_t from) const {
        std::vector<recorded_load> out;
        for (const recorded_load &l : loads())
            if ((l.src >> 24) == (from >> 24)) out.push_back(l);
        return out;
    }
    // Words of the recorded tensor-engine commands.
    const std::vector<uint32_t> &bd_words() const { return rec_.bd_words; }

private:
    SwitchGuard guard_;
    Recording rec_{false, true};
};

}  // namespace qk_test

#endif
