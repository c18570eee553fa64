// Several host threads driving one node through qk_host_request.
// labels: memory threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "nodechip_dma.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace host_qk_host_threads_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint32_t kUnknownId = 90;
constexpr int kThreads = 2;
constexpr int kRequests = 3000;  // per thread

// Each thread alternates a fill of its own 64 bytes with a request the router
// does not know, and checks each result and each fill as it goes.
struct worker_result {
    int wrong_results = 0;
    int wrong_bytes = 0;
};

void worker(int t, worker_result *out) {
    const uint64_t area = GLOBAL_MEM_START_ADDR + 0x10000 + 0x1000ull * t;
    for (int k = 0; k < kRequests; k++) {
        if (k % 2 == 1) {
            if (qk_host_request(0, kUnknownId, nullptr, 0) != QK_API_RESULT_UNKNOWN_ID)
                out->wrong_results++;
            continue;
        }
        const uint8_t val = (uint8_t)(t * 100 + k);
        const qk_api_memset_t fill = {area, 1, 64, 1, val};
        if (qk_host_request(0, QK_API_ID_MEM_SET, &fill, sizeof(fill)) != 0) out->wrong_results++;
        uint8_t back[64];
        if (qk_host_d2s(0, back, area, sizeof(back)) != 0) {
            out->wrong_bytes += 64;
            continue;
        }
        for (uint8_t b : back) out->wrong_bytes += b != val;
    }
}

TEST(HostThreadsTest, TwoThreadsShareOneNodeAndEveryRequestIsServedOnce) {
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    testing::internal::CaptureStdout();  // the router's lines
    std::vector<worker_result> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t, &results[t]);
    for (std::thread &th : threads) th.join();
    testing::internal::GetCapturedStdout();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(results[t].wrong_results, 0) << "thread " << t;
        EXPECT_EQ(results[t].wrong_bytes, 0) << "thread " << t;
    }
    // Every message was read: the read pointer stands at the write pointer,
    // which moved by two words per unknown id and eight per fill.
    const uint32_t words = kThreads * (kRequests / 2) * (2 + 8);
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_MESSAGE_WP, 0), words % SHARE_MEM_WORDS);
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_MESSAGE_RP, 0), words % SHARE_MEM_WORDS);
    EXPECT_EQ(qk_host_close(0), 0);
}

// A close from one thread while another keeps posting: every request either
// ran before the close or is refused after it; none waits forever.
TEST(HostThreadsTest, RequestsAfterAConcurrentCloseAreRefused) {
    constexpr int kPosts = 2000;
    ASSERT_EQ(qk_host_open(0, kMem), 0);
    testing::internal::CaptureStdout();  // the router's lines
    std::atomic<int> served{0}, refused{0}, other{0};
    std::thread poster([&] {
        for (int k = 0; k < kPosts; k++) {
            const int32_t r = qk_host_request(0, kUnknownId, nullptr, 0);
            std::atomic<int> &count = r == QK_API_RESULT_UNKNOWN_ID ? served
                                      : r == -1                     ? refused
                                                                    : other;
            count.fetch_add(1);
        }
    });
    while (served.load() < 10 && refused.load() == 0) std::this_thread::yield();
    EXPECT_EQ(qk_host_close(0), 0);
    poster.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(served.load() + refused.load(), kPosts);
    EXPECT_EQ(get_nodechip_status(0), 0);
}

}  // namespace

}  // namespace host_qk_host_threads_test
