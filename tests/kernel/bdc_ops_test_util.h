#ifndef QK_TESTS_KERNEL_BDC_OPS_TEST_UTIL_H
#define QK_TESTS_KERNEL_BDC_OPS_TEST_UTIL_H

// The window operations' tests of the kernel interface (convolution,
// pooling, depthwise): a node fixture, the command an operation sends as the
// recorder receives it with the model switched off, its fields, and the text
// of a failed check under the assertion switch.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace qk_bdc_ops_test {

constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";

// A failed check under the assertion switch: the request-style head and the
// stack lines.
inline std::string request_re(const std::string &func, const std::string &expr,
                              const std::string &line = "[0-9]+") {
    return qk_test::request_re(kZelk, func, line, expr);
}

// Node 0 brought up for every test; the switch turned back on before it goes
// down.
class BdcOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        tpu_poll();
        cmodel_deinit(0);
    }
};

// The words of the last command an operation sends, recorded with the model
// off.
inline std::vector<uint32_t> command_of(const std::function<void()> &op) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    // The recorder counts the group's commands from the request's ids.
    cmd_id_node ids;
    tpu_get_id_node(&ids);
    rec.bd_group[0] = ids.bd_cmd_id;
    rec.gdma_group[0] = ids.gdma_cmd_id;
    rec.node = ids;
    op();
    // Nothing was queued: the request starts over, so that no wait expects
    // the recorded ids.
    tpu_initialize();
    EXPECT_GE(rec.bd_words.size(), 32u);
    if (rec.bd_words.size() < 32) return std::vector<uint32_t>(32, 0);
    return std::vector<uint32_t>(rec.bd_words.end() - 32, rec.bd_words.end());
}

inline uint32_t field(const std::vector<uint32_t> &cmd, uint32_t id) {
    return (uint32_t)get_reg_id_val(cmd.data(), id);
}

inline scalar_t sc(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// Windows the tests use most.
inline const dim2 kOne = {1, 1}, k3 = {3, 3}, k2 = {2, 2};
inline const padding_t kPad1 = {1, 1, 1, 1}, kNoPad = {0, 0, 0, 0};

}  // namespace qk_bdc_ops_test

#endif
