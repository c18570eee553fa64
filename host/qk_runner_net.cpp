// The demo network: conv 3x3 + relu, conv 3x3, relu, 2x2 max pool, fully
// connected, softmax, compiled into one dynamic stream of six global groups
// and run by one dynamic-network request. The inputs and weights are small
// multiples of powers of two, so the convolutions, the pool and the fully
// connected layer are exact in any summation order; the softmax is compared
// within a tolerance of the engine's exponential.
#include "qk_runner_net.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_conv_global.h"
#include "base_def.h"
#include "common_def.h"
#include "nodechip_fc.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_softmax.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_runner {
namespace {

constexpr int kNode = 0;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Where the network lives in global memory (the other demos stay below).
constexpr uint64_t kStream = G + 0xC00000;
constexpr uint64_t kShapeArea = G + 0xC10000;
constexpr uint64_t kInput = G + 0xC20000;
constexpr uint64_t kW1 = G + 0xC30000, kW2 = G + 0xC40000, kWfc = G + 0xC50000;
constexpr uint64_t kNeuronBase = G + 0xD00000;
constexpr uint64_t kOutput = G + 0xE00000;
constexpr uint64_t kRegionEnd = G + 0x1000000;
// Every layer record starts with its type, this marker and its size.
constexpr uint32_t kLayerMarker = 0x0F00FFFFu;
constexpr uint32_t kFp32 = QK_DTYPE_FP32;

// Global layer types of the dynamic stream.
constexpr uint32_t kConv = 0, kPool = 1, kFc = 3, kRelu = 6, kSoftmax = 19;

// Bytes of a compiled dynamic stream and of the request payload.
struct stream_writer {
    std::vector<uint8_t> bytes;

    stream_writer &raw(const void *p, size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        if (n != 0) memcpy(bytes.data() + at, p, n);
        return *this;
    }
    stream_writer &u8(uint8_t v) { return raw(&v, 1); }
    stream_writer &u32(uint32_t v) { return raw(&v, 4); }
    stream_writer &i32(int32_t v) { return raw(&v, 4); }
    stream_writer &u64(uint64_t v) { return raw(&v, 8); }
    stream_writer &ids(const std::vector<uint32_t> &list) {
        for (uint32_t id : list) u32(id);
        return *this;
    }
};

template <typename Rec>
std::vector<uint8_t> block(const Rec &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

struct tensor_ref {
    uint32_t id;
    std::vector<int32_t> shape;
};

struct coeff_ref {
    uint32_t id;
    std::vector<int32_t> shape;
    uint64_t addr;
};

// One global group of one layer over one neuron input. Its header: timesteps
// 1, one slice, the input count, the count of new tensors, the 12-byte form
// with u32 input ids, pipeline depth 1. out_addr 0 marks the network output
// (placed where the payload says); an inner tensor is placed at out_addr and
// created by the group with one consumer.
void global_group(stream_writer &w, uint32_t type, const tensor_ref &in,
                  const std::vector<coeff_ref> &coeffs, const tensor_ref &out, uint64_t out_addr,
                  const std::vector<uint8_t> &params) {
    const bool inner = out_addr != 0;
    w.u32(1u << 16).u8(1).u8(1).u8(inner ? 1 : 0).u8(0).u8(1).u8(0).u8(0).u8(0);
    w.u32(in.id);
    if (inner) w.u32(out.id << 16 | 1);

    stream_writer r;  // the tensor records: inputs, then outputs
    r.u32((uint32_t)(1 + coeffs.size()));
    r.u8(0).u32(in.id).u32(kFp32).u8((uint8_t)in.shape.size());
    for (int32_t s : in.shape) r.i32(s);
    r.u8(0);
    for (const coeff_ref &c : coeffs) {
        r.u8(1).u32(c.id).u32(kFp32).u8((uint8_t)c.shape.size());
        for (int32_t s : c.shape) r.i32(s);
        r.u64(c.addr);
    }
    r.u32(1).u8(0).u32(out.id).u32(kFp32).u64(out_addr).u8(inner ? 0 : 1);

    w.u32(type).u32(kLayerMarker).u32((uint32_t)(r.bytes.size() + params.size()));
    w.raw(r.bytes.data(), r.bytes.size()).raw(params.data(), params.size());
}

// Values k / den for k in [-span, span], a fixed pseudo-random walk.
std::vector<float> values(size_t n, uint32_t seed, int span, float den) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (float)((int)((i * (29 + 2 * seed) + seed * 7 + 3) % (2 * span + 1)) - span) / den;
    return v;
}

// The plain reference of each layer, in double.
std::vector<double> conv3x3_same(const std::vector<double> &x, int ic, int hw,
                                 const std::vector<float> &w, int oc, bool relu) {
    std::vector<double> y((size_t)oc * hw * hw);
    for (int o = 0; o < oc; o++)
        for (int r = 0; r < hw; r++)
            for (int q = 0; q < hw; q++) {
                double s = 0;
                for (int i = 0; i < ic; i++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++) {
                            const int yy = r + ky - 1, xx = q + kx - 1;
                            if (yy < 0 || yy >= hw || xx < 0 || xx >= hw) continue;
                            s += x[((size_t)i * hw + yy) * hw + xx] *
                                 w[(((size_t)o * ic + i) * 3 + ky) * 3 + kx];
                        }
                y[((size_t)o * hw + r) * hw + q] = relu && s < 0 ? 0.0 : s;
            }
    return y;
}

std::vector<double> max_pool2(const std::vector<double> &x, int c, int hw) {
    const int oh = hw / 2;
    std::vector<double> y((size_t)c * oh * oh);
    for (int k = 0; k < c; k++)
        for (int r = 0; r < oh; r++)
            for (int q = 0; q < oh; q++) {
                double m = -INFINITY;
                for (int a = 0; a < 2; a++)
                    for (int b = 0; b < 2; b++)
                        m = std::max(m, x[((size_t)k * hw + 2 * r + a) * hw + 2 * q + b]);
                y[((size_t)k * oh + r) * oh + q] = m;
            }
    return y;
}

}  // namespace

void demo_network(void (*check)(bool ok, const char *what)) {
    // x [1, 3, 8, 8] -> conv 3->4 + relu -> conv 4->8 -> relu -> max pool 2x2
    // -> [1, 8, 4, 4] -> fully connected 128->10 -> softmax over the 10.
    const int C0 = 3, C1 = 4, C2 = 8, HW = 8, P = 4, K = C2 * P * P, N = 10;
    const std::vector<float> x = values((size_t)C0 * HW * HW, 1, 8, 8.0f);
    const std::vector<float> w1 = values((size_t)C1 * C0 * 9, 2, 4, 8.0f);
    const std::vector<float> w2 = values((size_t)C2 * C1 * 9, 3, 4, 8.0f);
    const std::vector<float> wfc = values((size_t)K * N, 4, 5, 16.0f);
    qk_host_s2d(kNode, kInput, x.data(), x.size() * 4);
    // Float weights of a stride below 16: [oc][ic][kh][kw]; the fully
    // connected weight is [K][N].
    qk_host_s2d(kNode, kW1, w1.data(), w1.size() * 4);
    qk_host_s2d(kNode, kW2, w2.data(), w2.size() * 4);
    qk_host_s2d(kNode, kWfc, wfc.data(), wfc.size() * 4);
    const std::vector<float> guard(N + 4, -1.0f);
    qk_host_s2d(kNode, kOutput, guard.data(), guard.size() * 4);

    conv_global_spec_t conv = {};
    conv.groups = 1;
    conv.kh = conv.kw = 3;
    conv.stride_h = conv.stride_w = 1;
    conv.dilation_h = conv.dilation_w = 1;
    conv.pad_top = conv.pad_bottom = conv.pad_left = conv.pad_right = 1;
    conv_global_spec_t conv1 = conv, conv2 = conv;
    conv1.ic = C0, conv1.oc = C1, conv1.do_relu = 1;
    conv2.ic = C1, conv2.oc = C2;
    pooling_common_spec_t pool = {};
    pool.kh = pool.kw = 2;
    pool.stride_h = pool.stride_w = 2;
    pool.dilation_h = pool.dilation_w = 1;
    const fc_global_spec_t fc = {};
    const softmax_global_param_t softmax = {1.0f, 1, 1, 0, 0};
    const relu_spec_t relu = {0.0f};

    // Tensor ids: 1 the input, 10..14 inner tensors, 20 the output.
    stream_writer s;
    s.ids({1}).ids({20}).u32(6);
    global_group(s, kConv, {1, {1, C0, HW, HW}}, {{50, {C1, C0, 3, 3}, kW1}}, {10, {}},
                 kNeuronBase + 0x00000, block(conv1));
    global_group(s, kConv, {10, {1, C1, HW, HW}}, {{51, {C2, C1, 3, 3}, kW2}}, {11, {}},
                 kNeuronBase + 0x10000, block(conv2));
    global_group(s, kRelu, {11, {1, C2, HW, HW}}, {}, {12, {}}, kNeuronBase + 0x20000, block(relu));
    global_group(s, kPool, {12, {1, C2, HW, HW}}, {}, {13, {}}, kNeuronBase + 0x30000, block(pool));
    global_group(s, kFc, {13, {1, C2, P, P}}, {{52, {K, N}, kWfc}}, {14, {}},
                 kNeuronBase + 0x40000, block(fc));
    global_group(s, kSoftmax, {14, {1, N}}, {}, {20, {}}, 0, block(softmax));
    qk_host_s2d(kNode, kStream, s.bytes.data(), s.bytes.size());

    // The payload: the stream, one FP32 input of dims 4, one output, shapes
    // written back, one neuron region, not relocated.
    stream_writer p;
    p.u64(kStream).u32((uint32_t)((s.bytes.size() + 3) / 4)).u32(1);
    p.u64(kInput).u32(4u | kFp32 << 16).i32(1).i32(C0).i32(HW).i32(HW).i32(0);
    p.u32(1).u64(kOutput);
    p.u32(1).u64(kShapeArea).u64(kNeuronBase).u32(1).u64(kRegionEnd).u64(0).u64(0);
    check(qk_host_request(kNode, QK_API_ID_DYNAMIC_FULLNET, p.bytes.data(),
                          (uint32_t)p.bytes.size()) == 0,
          "network: a small CNN (conv 3x3 + relu, conv 3x3, relu, 2x2 max pool, fully "
          "connected, softmax) as one dynamic stream through the dynamic-network request "
          "(0xffffffc) answers 0");

    int32_t shape[3] = {};
    qk_host_d2s(kNode, shape, kShapeArea, sizeof(shape));
    check(shape[0] == 2 && shape[1] == 1 && shape[2] == N,
          "network: output shape [1, 10] written back");

    // The plain reference.
    std::vector<double> a(x.begin(), x.end());
    a = conv3x3_same(a, C0, HW, w1, C1, true);
    a = conv3x3_same(a, C1, HW, w2, C2, true);  // the relu layer folded in
    a = max_pool2(a, C2, HW);
    std::vector<double> logits(N, 0.0);
    for (int n = 0; n < N; n++)
        for (int k = 0; k < K; k++) logits[n] += a[k] * wfc[(size_t)k * N + n];
    const double top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (double v : logits) sum += std::exp(v - top);

    std::vector<float> y(N + 4);
    qk_host_d2s(kNode, y.data(), kOutput, y.size() * 4);
    double worst = 0;
    for (int n = 0; n < N; n++)
        worst = std::max(worst, std::fabs(y[n] - std::exp(logits[n] - top) / sum));
    check(worst <= 1e-5,
          "network: the 10 probabilities match the plain reference computed in the runner "
          "(within 1e-5)");
    check(y[N] == -1.0f && y[N + 1] == -1.0f && y[N + 2] == -1.0f && y[N + 3] == -1.0f,
          "network: the bytes behind the output untouched");
}

}  // namespace qk_runner
