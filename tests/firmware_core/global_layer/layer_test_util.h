#ifndef QK_TESTS_GLOBAL_LAYER_TEST_UTIL_H
#define QK_TESTS_GLOBAL_LAYER_TEST_UTIL_H

// Tests of global layers called by the test thread in the firmware's place:
// a node of the model with global_size bytes of global memory (engine
// threads running, the process-wide switches restored afterwards), caller
// data written to and read from its global memory, and integer-valued float
// operands whose products and sums stay exact.

#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/kernel_node.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace qk_test {

template <uint64_t global_size>
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(global_size), 0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_initialize();
        cmodel_deinit(0);
    }

    template <typename T>
    static void put(uint64_t addr, const std::vector<T> &v) {
        host_dma_copy_s2d_cmodel(addr, v.data(), v.size() * sizeof(T), 0);
    }
    template <typename T>
    static std::vector<T> get(uint64_t addr, size_t count) {
        std::vector<T> out(count);
        host_dma_copy_d2s_cmodel(out.data(), addr, count * sizeof(T), 0);
        return out;
    }
};

}  // namespace qk_test

#endif
