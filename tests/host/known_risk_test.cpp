// Known risk cases of ring messages, posted through the host runtime as a
// host does: named-kernel names that do not end inside the payload, and a
// message one word above the ring's limit. Each runs with the assertion
// switch on and off.
// labels: memory threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_known_risk_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
// A registered kernel whose name is exactly eight bytes: a payload of those
// eight bytes holds the name without its terminator.
constexpr char kName[] = "riskname";
int g_kernel_runs = 0;

void count_kernel(const void *) { g_kernel_runs++; }

void set_switch(bool on) {
    if (on)
        allow_atomic_cmodel_assert();
    else
        forbid_atomic_cmodel_assert();
}

TEST(KnownRiskRingTest, NamedKernelNamesWithoutANulInThePayloadAreNotFound) {
    static bool registered = false;
    if (!registered) tpu_register_kernel_func(kName, count_kernel);
    registered = true;
    struct name_case {
        const char *what;
        std::string payload;
        std::string printed;  // the name the not-found line shows
    };
    const std::string x72(72, 'x');
    const name_case cases[] = {
        {"registered name, payload ends before its NUL", kName, kName},
        {"72 bytes without a NUL", x72 + std::string(8, '\0'), x72},
        {"four bytes", "abcd", "abcd"},
        {"empty payload", "", ""},
    };
    for (const bool on : {true, false}) {
        set_switch(on);
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        for (const name_case &c : cases) {
            g_kernel_runs = 0;
            testing::internal::CaptureStdout();
            EXPECT_EQ(qk_host_request(0, QK_API_ZELK, c.payload.data(), (uint32_t)c.payload.size()),
                      QK_API_RESULT_KERNEL_NOT_FOUND)
                << c.what;
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "QK_API_ZELK: qk_api_zelk\nZelk function " + c.printed +
                          " is not found\nexit api_route\n")
                << c.what;
            EXPECT_EQ(g_kernel_runs, 0) << c.what;
        }
        // The loop goes on: the same name with its terminator runs the kernel.
        std::vector<uint8_t> named(QK_API_ZELK_ARGS_OFFSET, 0);
        memcpy(named.data(), kName, sizeof(kName));
        EXPECT_EQ(qk_host_request(0, QK_API_ZELK, named.data(), (uint32_t)named.size()),
                  QK_API_RESULT_OK);
        EXPECT_EQ(g_kernel_runs, 1);
        qk_host_close(0);
        EXPECT_TRUE(cmodel_nodechip_runtime_ended(0));
    }
    allow_atomic_cmodel_assert();
}

// In a death test: opens a node, writes a message whose length word is 1022
// (n + 2 = 1024) straight into the ring, publishes it and polls.
void post_oversize_message(bool on) {
    set_switch(on);
    if (qk_host_open(0, kMem) != 0) return;
    qk_test::stdout_to_stderr();
    const uint32_t n = MSG_MAX_WORDS - 1;
    cmodel_write_share_memory(0, 90, 0);
    cmodel_write_share_memory(1, n, 0);
    for (uint32_t k = 0; k < n; k++) cmodel_write_share_memory(2 + k, 0, 0);
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, n + 2, 0);
    qk_host_poll(0);
}

TEST(KnownRiskRingDeathTest, MessageOfMoreThan1023WordsStops) {
    const std::string re =
        "^" + qk_test::re_escape("[FW ERR] qefw: api size  = 0x400 is too large than max size!\n") +
        qk_test::assert_re("qet9k/firmware_base/src/firmware/firmware_runtime",
                           "copy_message_from_sharemem", "[0-9]+", "0", "none.")
            .substr(1);
    for (const bool on : {true, false})
        EXPECT_EXIT(post_oversize_message(on), testing::ExitedWithCode(255), re)
            << (on ? "switch on" : "switch off");
}

}  // namespace

}  // namespace host_known_risk_test
