// A whole ResNet-18 through the dynamic-network request at a small input
// size: the host places the stream and the coefficients in global memory and
// posts the request through the ring; the firmware runs the 33 global groups
// on the engine threads. The class probabilities, and the tensors of every
// layer, are compared with the plain host reference of the same network
// (unfolding and a plain matrix product loop). The model's sums keep the
// engine's orders, the reference its own, so values agree to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "base_def.h"
#include "host/resnet18_net.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace host_resnet18_network_test {

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kNeuronBase = G + 0x100000;

void plain_gemm(int M, int K, int N, const float *A, const float *B, float *C) {
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            double s = 0.0;
            for (int k = 0; k < K; k++) s += (double)A[(size_t)i * K + k] * B[(size_t)k * N + j];
            C[(size_t)i * N + j] = (float)s;
        }
}

std::vector<int> top5(const std::vector<float> &p) {
    std::vector<int> idx(p.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::partial_sort(idx.begin(), idx.begin() + 5, idx.end(),
                      [&](int a, int b) { return p[a] > p[b]; });
    idx.resize(5);
    return idx;
}

TEST(ResNet18Network, MatchesThePlainReference) {
    const qk_test::resnet18_net net(32, 32, kNeuronBase);
    const uint64_t mem = (net.end() - G + (16ull << 20)) & ~((16ull << 20) - 1);
    ASSERT_EQ(qk_host_open(0, mem), 0);
    net.put_coefficients();
    std::vector<float> x(net.input().count());
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 37 % 255) - 127) / 64.0f;
    qk_host_s2d(0, net.input().addr, x.data(), x.size() * 4);
    const std::vector<uint8_t> s = net.stream();
    qk_host_s2d(0, kStream, s.data(), s.size());
    const std::vector<uint8_t> p = net.payload(kStream, s.size(), G + mem).bytes();
    testing::internal::CaptureStdout();
    const int32_t rc = qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, p.data(), (uint32_t)p.size());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);

    const auto ref = net.reference(x, plain_gemm);
    // Every layer's tensor, relative to the tensor's largest magnitude.
    for (const qk_test::net_layer &l : net.layers()) {
        const qk_test::net_tensor &t = net.tensors()[l.out];
        std::vector<float> got(t.count());
        qk_host_d2s(0, got.data(), t.addr, got.size() * 4);
        const std::vector<float> &want = ref[l.out];
        float scale = 0.0f;
        for (float v : want) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], want[i], 1e-4f * scale + 1e-30f)
                << qk_test::net_kind_name(l.kind) << " layer " << (&l - net.layers().data())
                << " element " << i;
    }
    std::vector<float> probs(net.output().count());
    qk_host_d2s(0, probs.data(), net.output().addr, probs.size() * 4);
    EXPECT_NEAR(std::accumulate(probs.begin(), probs.end(), 0.0), 1.0, 1e-5);
    EXPECT_EQ(top5(probs), top5(ref.back()));
    qk_host_close(0);
}

// Each layer alone, as the network benchmark posts it: the same outputs.
TEST(ResNet18Network, LayersAloneGiveTheNetworksTensors) {
    const qk_test::resnet18_net net(16, 16, kNeuronBase);
    const uint64_t mem = (net.end() - G + (16ull << 20)) & ~((16ull << 20) - 1);
    ASSERT_EQ(qk_host_open(0, mem), 0);
    net.put_coefficients();
    std::vector<float> x(net.input().count());
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 53 % 201) - 100) / 50.0f;
    qk_host_s2d(0, net.input().addr, x.data(), x.size() * 4);
    const std::vector<uint8_t> s = net.stream();
    qk_host_s2d(0, kStream, s.data(), s.size());
    const std::vector<uint8_t> p = net.payload(kStream, s.size(), G + mem).bytes();
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, p.data(), (uint32_t)p.size()), 0);
    std::vector<std::vector<float>> whole;
    for (const qk_test::net_tensor &t : net.tensors()) {
        whole.emplace_back(t.count());
        qk_host_d2s(0, whole.back().data(), t.addr, t.count() * 4);
    }
    for (size_t i = 0; i < net.layers().size(); i++) {
        const qk_test::net_tensor &t = net.tensors()[net.layers()[i].out];
        const std::vector<float> junk(t.count(), -7.0f);
        qk_host_s2d(0, t.addr, junk.data(), junk.size() * 4);
        const std::vector<uint8_t> ls = net.layer_stream(i);
        qk_host_s2d(0, kStream, ls.data(), ls.size());
        const std::vector<uint8_t> lp = net.layer_payload(i, kStream, ls.size(), G + mem).bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, lp.data(), (uint32_t)lp.size()), 0)
            << i;
        std::vector<float> got(t.count());
        qk_host_d2s(0, got.data(), t.addr, got.size() * 4);
        ASSERT_EQ(got, whole[net.layers()[i].out]) << "layer " << i;
    }
    testing::internal::GetCapturedStdout();
    qk_host_close(0);
}

}  // namespace

}  // namespace host_resnet18_network_test
