// Engine runtime figures: CPU use of an idle node, and the hand-off of
// 16-byte system commands from cmodel_call_atomic to the published finished id.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "hand_off_bench.h"

namespace {

double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// "idle node CPU": five idle engine threads for one second; the counter is
// process CPU time over wall time, in percent of one core.
void BM_idle_node_cpu(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    usleep(50000);  // let the threads reach their idle sleeps
    double percent = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds(), w0 = wall_seconds();
        sleep(1);
        percent = 100.0 * (cpu_seconds() - c0) / (wall_seconds() - w0);
    }
    state.counters["cpu_percent_of_one_core"] = percent;
    cmodel_deinit(0);
}
BENCHMARK(BM_idle_node_cpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// "queue hand-off": commands per second from the call to the finished id.
void BM_queue_hand_off(benchmark::State &state) {
    cmodel_init(0, 1 << 20);
    reset_all_engine_cmd_id(0);
    uint32_t id = 0;
    for (auto _ : state) qk_bench::hand_off_system_commands(1000, id);
    state.SetItemsProcessed((int64_t)state.iterations() * 1000);
    cmodel_deinit(0);
}
BENCHMARK(BM_queue_hand_off)->UseRealTime();

}  // namespace
