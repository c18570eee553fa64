#ifndef QK_TESTS_MM_TEST_UTIL_H
#define QK_TESTS_MM_TEST_UTIL_H

// Matrices in local memory as the matrix multiply operations lay them out,
// written and read element by element with plain address arithmetic, and a
// node fixture whose test thread issues operations in the firmware's place.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/kernel_node.h"
#include "mm_fields.h"
#include "qk_wait.h"
#include "tpu_kernel.h"

namespace mm_test {

inline uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// A rows x cols matrix of es-byte elements at a unified local address.
// MM layout (w > 0): w columns per channel, channel j in lane (start + j) %
// 64, aligned strides. MM2 layout (w == 0): one row per channel.
struct Mat {
    uint32_t addr;
    int rows, cols;
    int w;   // columns per channel; 0 for one row per channel
    int es;  // element size in bytes

    uint8_t *at(int r, int k) const {
        const int start = (int)(addr >> 18);
        const int64_t off = addr & 0x3ffff;
        const int eu = 64 / es;
        int chan, col, width, chans;
        if (w > 0) {
            chan = k / w, col = k % w, width = w, chans = (cols + w - 1) / w;
        } else {
            chan = r, col = k, width = cols, chans = rows;
        }
        const int64_t cs = (width + eu - 1) / eu * eu;
        const int64_t ns = cs * ((start + chans + 63) / 64);
        const int lane = (start + chan) % 64, group = (start + chan) / 64;
        const int64_t n = w > 0 ? r : 0;
        return get_local_memaddr_by_node(0, lane) + off + (n * ns + group * cs + col) * es;
    }
    template <typename T>
    void store(const std::vector<T> &v) const {
        for (int r = 0; r < rows; r++)
            for (int k = 0; k < cols; k++) memcpy(at(r, k), &v[(size_t)r * cols + k], sizeof(T));
    }
    template <typename T>
    std::vector<T> load() const {
        std::vector<T> v((size_t)rows * cols);
        for (int r = 0; r < rows; r++)
            for (int k = 0; k < cols; k++) memcpy(&v[(size_t)r * cols + k], at(r, k), sizeof(T));
        return v;
    }
};

// A hand-built matrix multiply command: the fields an encoder would write,
// for words no encoder produces.
struct RawMm {
    uint32_t w[32] = {};
    explicit RawMm(int eu_type) {
        set(BD_FUNC_F, BD_MM);
        set(BD_EU_TYPE, (uint32_t)eu_type);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
};

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        tpu_initialize();
        cmodel_deinit(0);
    }
    // Runs a hand-built command with the next id of the request and waits.
    void run_raw(RawMm &c) {
        cmd_id_node n;
        tpu_get_id_node(&n);
        c.set(BD_CMD_ID, ++n.bd_cmd_id);
        tpu_set_id_node(&n);
        cmodel_call_atomic(0, c.w, ENGINE_BD);
        tpu_poll();
    }
};

}  // namespace mm_test

#endif
