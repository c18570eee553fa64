// The latency every request pays and the cost of a node that waits.
//
//   "message round trip": an unknown id with n = 0, from the post into the
//   ring to the return of api_poll; counters median_us and p99_us.
//   "idle node CPU": the firmware thread and the five engine threads of a
//   node with nothing to do for 1 s; counter cpu_percent (of one core).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qk_wait.h"

namespace {

uint32_t reg(uint32_t idx) { return cmodel_read_share_reg(idx, 0); }

void open_node() {
    cmodel_init(0, 16ull << 20);
    cmodel_nodechip_runtime_init(0);
    qk::wait_until([] { return reg(SHARE_REG_FW_STATUS) == FW_STATUS_READY; });
}

// Posts a message without payload at the write pointer.
void post_empty(uint32_t id) {
    const uint32_t wp = reg(SHARE_REG_MESSAGE_WP);
    cmodel_write_share_memory(wp, id, 0);
    cmodel_write_share_memory((wp + 1) & SHARE_MEM_MASK, 0, 0);
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, (wp + 2) & SHARE_MEM_MASK, 0);
}

void close_node() {
    post_empty(QK_API_ID_QUIT);
    qk::wait_until([] {
        return reg(SHARE_REG_MESSAGE_RP) == reg(SHARE_REG_MESSAGE_WP) &&
               cmodel_nodechip_runtime_ended(0);
    });
    cmodel_deinit(0);
}

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void BM_MessageRoundTrip(benchmark::State &state) {
    open_node();
    // The router prints its exit line per message: keep it off the report.
    fflush(stdout);
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        post_empty(90);
        api_poll(0);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    close_node();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_MessageRoundTrip)->Name("message round trip")->Iterations(20000)->UseRealTime();

void BM_IdleNodeCpu(benchmark::State &state) {
    open_node();
    // Let the threads settle into their idle back-off first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the measured idle window
        cpu += cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    close_node();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_IdleNodeCpu)->Name("idle node CPU")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
