// A ResNet-18 at 1 x 3 x 224 x 224 through the dynamic-network request on a
// warm node (stream, coefficients and input in place, one request run
// before timing), against the same network in a plain host reference of our
// own (unfolding plus single-thread OpenBLAS sgemm for the convolutions and
// the fully connected layer, plain loops for the rest) in the same run.
// Reports the request's time ("ms/request"), the reference's ("ref_ms"), their
// ratio by medians ("x_reference", the goal is at most 2), and per kind of
// layer the time of the model (each layer posted alone as a one-group
// stream, summed over the layers of the kind) and of the reference with
// their ratio ("conv_x", "pool_x", ...). The label names the OpenBLAS core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base_def.h"
#include "host/resnet18_net.h"
#include "host_request_bench.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "sgemm_reference.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kNeuronBase = G + 0x100000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_of(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void reference_gemm(int M, int K, int N, const float *A, const float *B, float *C) {
#if QK_BENCH_HAVE_OPENBLAS
    qk_bench::sgemm_one_thread(M, K, N, A, B, C);
#else
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            float s = 0.0f;
            for (int k = 0; k < K; k++) s += A[(size_t)i * K + k] * B[(size_t)k * N + j];
            C[(size_t)i * N + j] = s;
        }
#endif
}

void BM_ResNet18(benchmark::State &state) {
    const qk_test::resnet18_net net(224, 224, kNeuronBase);
    const uint64_t mem = (net.end() - G + (16ull << 20)) & ~((16ull << 20) - 1);
    qk_host_open(0, mem);
    net.put_coefficients();
    std::vector<float> x(net.input().count());
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 37 % 255) - 127) / 64.0f;
    qk_host_s2d(0, net.input().addr, x.data(), x.size() * 4);
    const std::vector<uint8_t> s = net.stream();
    const std::vector<uint8_t> p = net.payload(kStream, s.size(), G + mem).bytes();
    auto post = [&](const std::vector<uint8_t> &stream, const std::vector<uint8_t> &payload) {
        qk_host_s2d(0, kStream, stream.data(), stream.size());
        qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, payload.data(), (uint32_t)payload.size());
    };
    std::vector<double> model, reference;
    std::vector<std::vector<float>> values;  // the reference's tensors, reused
    std::vector<float> cols;
    auto run_reference = [&](double *kinds) { net.reference(x, reference_gemm, values, cols, kinds); };
    double kind_model[qk_test::NET_KINDS] = {}, kind_ref[qk_test::NET_KINDS] = {};
    {
        qk_bench::QuietStdout quiet;
        post(s, p);  // warm-up
        run_reference(nullptr);
        for (auto _ : state) {
            model.push_back(seconds_of([&] { post(s, p); }));
            reference.push_back(seconds_of([&] { run_reference(nullptr); }));
        }
        // Per kind of layer: each layer alone (the stream written once per
        // layer outside the timing), the reference's per-kind times; both
        // the medians of a few rounds.
        std::vector<std::vector<uint8_t>> ls, lp;
        for (size_t i = 0; i < net.layers().size(); i++) {
            ls.push_back(net.layer_stream(i));
            lp.push_back(net.layer_payload(i, kStream, ls.back().size(), G + mem).bytes());
        }
        constexpr int kRounds = 5;
        std::vector<double> per_model[qk_test::NET_KINDS], per_ref[qk_test::NET_KINDS];
        for (int r = 0; r < kRounds; r++) {
            double m[qk_test::NET_KINDS] = {}, f[qk_test::NET_KINDS] = {};
            for (size_t i = 0; i < net.layers().size(); i++) {
                qk_host_s2d(0, kStream, ls[i].data(), ls[i].size());
                m[net.layers()[i].kind] += seconds_of([&] {
                    qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, lp[i].data(),
                                    (uint32_t)lp[i].size());
                });
            }
            run_reference(f);
            for (int k = 0; k < qk_test::NET_KINDS; k++) {
                per_model[k].push_back(m[k]);
                per_ref[k].push_back(f[k]);
            }
        }
        for (int k = 0; k < qk_test::NET_KINDS; k++) {
            kind_model[k] = median(per_model[k]);
            kind_ref[k] = median(per_ref[k]);
        }
    }
    qk_host_close(0);
    const double m = median(model), r = median(reference);
    state.counters["ms/request"] = m * 1e3;
    state.counters["ref_ms"] = r * 1e3;
    state.counters["x_reference"] = m / r;
    for (int k = 0; k < qk_test::NET_KINDS; k++) {
        const std::string name = qk_test::net_kind_name(k);
        state.counters[name + "_ms"] = kind_model[k] * 1e3;
        state.counters[name + "_ref_ms"] = kind_ref[k] * 1e3;
        if (kind_ref[k] > 0) state.counters[name + "_x"] = kind_model[k] / kind_ref[k];
    }
    state.SetLabel(qk_bench::openblas_core());
}
BENCHMARK(BM_ResNet18)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
