// The model's share of a small FP32 GEMM request (size x size x size, as
// the GEMM request runs it through the fully connected layer), each read
// against single-thread sgemm of the same product in the same run
// ("x_sgemm", of the medians):
//
//   "fp32 mm core/<size>": the matrix multiply's arithmetic alone, on host
//   arrays.
//   "gemm layer commands/<size>": the layer's commands, recorded once, then
//   run by the models on this thread in an order their dependency ids allow,
//   without the engine threads and their hand-offs; counters mm_us (the
//   matrix multiplies), load_us and store_us (the DMA moves into and out of
//   the lanes) split the median.
//   "gemm layer encoding/<size>": the layer's firmware side alone (tile
//   choice, checks and command encoding) with the model switched off and the
//   commands recorded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "atomic_mm.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "nodechip_fc.h"
#include "recording_bench.h"
#include "sgemm_reference.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double median_us(int reps, const std::function<void()> &fn) {
    fn();
    std::vector<double> us(reps);
    for (int i = 0; i < reps; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
    }
    return median_of(us);
}

std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

double sgemm_us(int size) {
#if QK_BENCH_HAVE_OPENBLAS
    const size_t elems = (size_t)size * size;
    const std::vector<float> a = random_floats(elems, 1), b = random_floats(elems, 2);
    std::vector<float> c(elems);
    return median_us(2000, [&] {
        qk_bench::sgemm_one_thread(size, size, size, a.data(), b.data(), c.data());
    });
#else
    (void)size;
    return 0;
#endif
}

void report(benchmark::State &state, double us, double blas) {
    state.counters["median_us"] = us;
    if (blas > 0) {
        state.counters["sgemm_us"] = blas;
        state.counters["x_sgemm"] = us / blas;
    }
}

void BM_fp32_mm_core(benchmark::State &state) {
    const int n = (int)state.range(0);
    const size_t elems = (size_t)n * n;
    const std::vector<float> L = random_floats(elems, 1), R = random_floats(elems, 2);
    std::vector<float> Y(elems);
    MM_PARAM p = {};
    p.M = p.K = p.N = n;
    p.LR_prec = p.Y_prec = p.bias_prec = FP32;
    p.has_bias = p.is_bias_const = 1;
    const qk::model::mm_left left{L.data(), n, 1};
    double us = 0;
    for (auto _ : state)
        us = median_us(2000, [&] {
            qk::model::atomic_mm_core_fp32(&p, left, R.data(), nullptr, Y.data(), nullptr,
                                           nullptr);
            benchmark::ClobberMemory();
        });
    report(state, us, sgemm_us(n));
}
BENCHMARK(BM_fp32_mm_core)
    ->Name("fp32 mm core")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(1)
    ->UseRealTime();

// A node opened with this thread in the firmware's place, the GEMM
// operands written, for the life of a benchmark.
class gemm_node {
public:
    explicit gemm_node(int n) : n_(n) {
        cmodel_init(0, 16ull << 20);
        set_cur_nodechip_idx(0);
        tpu_initialize();
        const size_t elems = (size_t)n * n;
        for (unsigned m = 0; m < 2; m++) {
            const std::vector<float> v = random_floats(elems, 1 + m);
            memcpy(get_global_memaddr(0) + m * elems * 4, v.data(), elems * 4);
        }
    }
    ~gemm_node() {
        tpu_initialize();
        cmodel_deinit(0);
    }
    void layer() const {
        const uint64_t bytes = (uint64_t)n_ * n_ * 4;
        nodechip_fc(kGlobal, kGlobal + bytes, 0, kGlobal + 2 * bytes, n_, n_, n_, 0, 0, DT_FP32,
                    DT_FP32, DT_FP32, 0, 0.0f);
    }

private:
    int n_;
};

struct command {
    const uint32_t *words;
    int eng;
    uint32_t dep, id;
    bool store;  // a DMA move out of the lanes
};

std::vector<command> commands_of(const std::vector<uint32_t> &words, int eng) {
    std::vector<command> list;
    for (size_t at = 0; at < words.size(); at += get_cmd_bytesize(&words[at], eng) / 4) {
        const uint32_t *c = &words[at];
        const uint64_t src = get_reg_id_val(c, GDMA_SRC_ADDR_H8);
        list.push_back({c, eng, qk_bench::dependency_of(c, eng), get_cur_atomic_id(c, eng),
                        eng == ENGINE_GDMA && src == 0});
    }
    return list;
}

// The two engines' recorded commands in one order their dependency ids allow.
std::vector<command> merged(const std::vector<command> &bd, const std::vector<command> &gdma) {
    std::vector<command> out;
    size_t b = 0, g = 0;
    uint32_t bd_done = 0, gdma_done = 0;
    while (b < bd.size() || g < gdma.size()) {
        if (b < bd.size() && bd[b].dep <= gdma_done) {
            bd_done = bd[b].id;
            out.push_back(bd[b++]);
        } else if (g < gdma.size() && gdma[g].dep <= bd_done) {
            gdma_done = gdma[g].id;
            out.push_back(gdma[g++]);
        } else {
            return {};
        }
    }
    return out;
}

void BM_gemm_commands(benchmark::State &state) {
    const int n = (int)state.range(0);
    gemm_node node(n);
    std::vector<uint32_t> bd_words, gdma_words;
    {
        qk_bench::recording rec;
        node.layer();
        bd_words = rec.bd_words;
        gdma_words = rec.gdma_words;
    }
    const std::vector<command> cmds =
        merged(commands_of(bd_words, ENGINE_BD), commands_of(gdma_words, ENGINE_GDMA));
    if (cmds.empty()) {
        state.SkipWithError("the recorded commands wait for each other");
        return;
    }
    constexpr int kReps = 2000;
    std::vector<double> total(kReps), mm(kReps), load(kReps), store(kReps);
    for (auto _ : state) {
        for (int r = -1; r < kReps; r++) {
            double t[3] = {0, 0, 0};
            for (const command &c : cmds) {
                const auto t0 = std::chrono::steady_clock::now();
                execute_command(0, c.words, c.eng);
                const double us = std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - t0)
                                      .count();
                t[c.eng == ENGINE_BD ? 0 : c.store ? 2 : 1] += us;
            }
            if (r < 0) continue;  // warm-up
            mm[r] = t[0], load[r] = t[1], store[r] = t[2];
            total[r] = t[0] + t[1] + t[2];
        }
    }
    report(state, median_of(total), sgemm_us(n));
    state.counters["mm_us"] = median_of(mm);
    state.counters["load_us"] = median_of(load);
    state.counters["store_us"] = median_of(store);
    state.counters["commands"] = (double)cmds.size();
}
BENCHMARK(BM_gemm_commands)
    ->Name("gemm layer commands")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(1)
    ->UseRealTime();

void BM_gemm_encoding(benchmark::State &state) {
    const int n = (int)state.range(0);
    gemm_node node(n);
    double us = 0;
    {
        qk_bench::recording rec;
        for (auto _ : state)
            us = median_us(2000, [&] {
                rec.clear();
                tpu_initialize();
                node.layer();
            });
    }
    report(state, us, sgemm_us(n));
}
BENCHMARK(BM_gemm_encoding)
    ->Name("gemm layer encoding")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
