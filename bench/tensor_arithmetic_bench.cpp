// Arithmetic model throughput: one (1, 64, 16, 1024) command from the encoder
// call to the finished id on the BD engine thread, in elements per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"

namespace {

// Each benchmark wraps one encoder call in a lambda and hands it to run, which opens node 0, fills
// the lanes and times encode plus wait per iteration. The command id node lives in run and is
// passed to the encoder, and the wait compares it with the BD engine's finished id.
constexpr int N = 1, C = 64, H = 16, W = 1024;
// With one channel per lane, an FP32 tile takes 16 * 1024 * 4 = 0x10000 bytes in each lane,
// exactly the spacing here, so a larger H or W would make the operands overlap.
constexpr uint32_t kA = 0x0, kB = 0x10000, kR = 0x20000;

// Fills the first 0x30000 bytes of every lane with a pattern that gives
// normal numbers in every element format.
void fill_lanes() {
    for (int lane = 0; lane < 64; lane++) {
        uint8_t *p = get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < 0x30000; i += 4) {
            // The halfword stays within 0x3f80 to 0x3fbf: 1.0 to about 1.49 as BF16, 1.875 to
            // about 1.94 as FP16. For i = 4, lane = 1 it is 0x3f9d.
            const uint32_t v = 0x3f80u + (uint32_t)((i * 7 + lane) & 0x3f);
            const uint32_t word = v | (v << 16);
            memcpy(p + i, &word, 4);
        }
    }
}

void run(benchmark::State &state, const std::function<void(cmd_id_node *)> &encode) {
    cmodel_init(0, 1 << 20);
    set_cur_nodechip_idx(0);
    reset_all_engine_cmd_id(0);
    fill_lanes();
    cmd_id_node node{};
    for (auto _ : state) {
        encode(&node);
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
        // Both counters restart together, after the wait has left nothing pending. Resetting only
        // the node would let the old, larger finished id satisfy the next wait at once.
        if (node.bd_cmd_id > 500000) {
            node.bd_cmd_id = 0;
            reset_all_engine_cmd_id(0);
        }
    }
    state.counters["elements_per_second"] =
        benchmark::Counter((double)N * C * H * W, benchmark::Counter::kIsIterationInvariantRate);
    cmodel_deinit(0);
}

const int kAligned[3] = {0, 0, 0};
const int kSigned[2] = {1, 1};

void binary(benchmark::State &state, int prec, int op, const int *sign = kSigned) {
    // The lambda captures p by reference, which works because run finishes every encode call
    // before returning.
    const int p[3] = {prec, prec, prec};
    run(state, [&](cmd_id_node *n) {
        atomic_tensor_arithmetic_gen_cmd(kA, kB, kR, N, C, H, W, nullptr, nullptr, nullptr, 0, 0,
                                         kAligned, sign, p, op, n);
    });
}

void BM_fp32_add(benchmark::State &state) { binary(state, FP32, AR_ADD); }
void BM_fp16_add(benchmark::State &state) { binary(state, FP16, AR_ADD); }
void BM_bf16_mul(benchmark::State &state) { binary(state, BFP16, AR_MUL); }
void BM_int8_saturating_add(benchmark::State &state) { binary(state, INT8, AR_ADD_SATU); }

void BM_int16_add_shift(benchmark::State &state) {
    const int p[4] = {INT16, INT16, INT8, INT16};
    run(state, [&](cmd_id_node *n) {
        atomic_tensor_arithmetic_ternary_gen_cmd(kA, kB, 0xfc, kR, N, C, H, W, nullptr, nullptr,
                                                 nullptr, 0, 0, 1, kAligned, kSigned, p, AR_ADD,
                                                 ROUND_HALF_EVEN, n);
    });
}

void BM_fp32_to_fp16(benchmark::State &state) {
    const int p[2] = {FP32, FP16};
    run(state, [&](cmd_id_node *n) {
        atomic_tensor_arithmetic_dtype_convert_gen_cmd(kA, kR, N, C, H, W, nullptr, nullptr, 0,
                                                       kAligned, kSigned, p, ROUND_HALF_EVEN, n);
    });
}

// Real time is needed because the command executes on the engine thread, whose work the calling
// thread's CPU time would miss.
BENCHMARK(BM_fp32_add)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fp16_add)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bf16_mul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_int16_add_shift)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_int8_saturating_add)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fp32_to_fp16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
