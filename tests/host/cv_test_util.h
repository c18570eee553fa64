#ifndef QK_TESTS_HOST_CV_TEST_UTIL_H
#define QK_TESTS_HOST_CV_TEST_UTIL_H

// End-to-end tests of the named image and vector kernels: a node opened per
// test, buffers laid out in its global memory, the named-kernel request, the
// command counts of the last request, and the kernels' fatal messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace qk_test {

class CvKernelTest : public ::testing::Test {
protected:
    static constexpr uint64_t kMem = 64ull << 20;

    void SetUp() override {
        allow_atomic_cmodel_assert();
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        next_ = GLOBAL_MEM_START_ADDR + 0x1000;
    }
    void TearDown() override {
        EXPECT_EQ(qk_host_close(0), 0);
        allow_atomic_cmodel_assert();
    }

    // A fresh 4 KiB-aligned buffer of global memory (offset bytes past the
    // alignment).
    uint64_t alloc(uint64_t bytes, uint64_t offset = 0) {
        const uint64_t at = next_ + offset;
        next_ = (at + bytes + 0xfff) & ~0xfffull;
        return at;
    }

    // The named-kernel request for the record; the router's result.
    template <typename Rec>
    int32_t run(const std::string &name, const Rec &rec) {
        const std::vector<uint8_t> p = zelk_payload(name, rec);
        return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
    }

    // Commands the last request issued (ids restart at each tpu_initialize).
    static cmd_id_node last_ids() {
        cmd_id_node n = {};
        tpu_get_id_node(&n);
        return n;
    }

private:
    uint64_t next_ = 0;
};

// Round half away from zero, then clamp to 0..255.
inline uint8_t sat_u8(double v) {
    const double r = std::round(v);
    return (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
}

// The kernels' checked form, after whatever the router printed.
inline std::string err_re(const std::string &path, const std::string &func,
                          const std::string &expr) {
    return re_escape("[ERR] " + path + ":") + "[0-9]+" +
           re_escape(": " + func + ": Assertion \"" + expr + "\" failed.\n") +
           "Obtained ([1-9]|10) stack frames\\.\n";
}

// The unconditional form, after whatever the router printed.
inline std::string assert_form_re(const std::string &path, const std::string &func,
                                  const std::string &expr) {
    return assert_re(path, func, "[0-9]+", expr, "none.").substr(1);
}

}  // namespace qk_test

#endif
