#ifndef QK_TESTS_AUX_TEST_UTIL_H
#define QK_TESTS_AUX_TEST_UTIL_H

// A node for the auxiliary-engine model tests: raw command images queued
// with cmodel_call_atomic (as host tools send them), waited for through the
// issued and finished counts, and global memory written and read from the
// host.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"

namespace qk_aux_test {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kGlobalSize = 16ull << 20;

// One auxiliary command image.
struct AuxCmd {
    std::vector<uint32_t> w;
    explicit AuxCmd(int engine) : w(get_long_cmd_bytesize(engine) / 4, 0) {
        set(AUX_W0_BIT0, 1).set(AUX_W16_BIT16, 1).set(AUX_W16_BIT24, 1).set(AUX_W16_START, 1);
    }
    AuxCmd &set(uint32_t id, uint64_t v) {
        set_reg_id_val(w.data(), id, v);
        return *this;
    }
    // A 40-bit address in its low and high fields.
    AuxCmd &addr(uint32_t low, uint32_t high, uint64_t a) {
        return set(low, a & 0xffffffffu).set(high, a >> 32);
    }
};

class AuxModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        set_cur_nodechip_idx(0);
    }
    void TearDown() override { cmodel_deinit(0); }

    // Queues the command and waits until the engine has finished it.
    void run(const AuxCmd &c, int engine) {
        cmodel_call_atomic(0, c.w.data(), engine);
        qk::wait_until([&] {
            return qk::aux_finished_count(0, engine) == qk::aux_issued_count(0, engine);
        });
    }

    template <typename T>
    void put(uint64_t addr, const std::vector<T> &v) {
        host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
    }
    template <typename T>
    std::vector<T> get(uint64_t addr, size_t n) {
        std::vector<T> v(n);
        host_dma_copy_d2s_cmodel(v.data(), addr, n * sizeof(T), 0);
        return v;
    }
};

inline uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

}  // namespace qk_aux_test

#endif
