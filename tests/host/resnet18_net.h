#ifndef QK_TESTS_HOST_RESNET18_NET_H
#define QK_TESTS_HOST_RESNET18_NET_H

// A ResNet-18 in FP32 as a compiled dynamic stream of global groups, one
// layer per group, and a plain host reference of the same network. The
// network: a 7 x 7 stride-2 convolution with relu, a 3 x 3 stride-2 max
// pooling, four stages of two residual blocks (3 x 3 convolutions, the
// first of a stage's first block strided where the width doubles, with a
// 1 x 1 strided convolution on the shortcut), each block ending in an add
// with relu; a global average pooling, a fully connected layer of 512 to
// 1000 and a softmax. Batch normalisation is left out (it folds into the
// convolutions' weights and biases); weights and biases are drawn from a
// seeded generator, scaled by fan-in so that values stay of moderate size.
//
// Shared by the network test, which checks the request's output against
// the reference at a small input size, and by the network benchmark, which
// times both at 224 x 224: the reference takes the matrix product as a
// parameter (a plain loop in the test, single-thread sgemm in the benchmark).
//
// Every tensor has its own address in one neuron region; coefficients follow
// the region. Each layer can also be posted alone as a one-group stream
// whose network inputs are the layer's inputs where the whole network left
// them, which the benchmark uses to time each kind of layer.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "api_conv_global.h"
#include "common_def.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "nodechip_eltwise.h"
#include "nodechip_fc.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_softmax.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_test {

enum net_kind { NET_CONV, NET_POOL, NET_ADD, NET_FC, NET_SOFTMAX, NET_KINDS };
inline const char *net_kind_name(int k) {
    static const char *const names[NET_KINDS] = {"conv", "pool", "add", "fc", "softmax"};
    return names[k];
}

struct net_tensor {
    uint32_t id;
    uint64_t addr;
    std::vector<int32_t> shape;  // n, c, h, w (fc and softmax: n, features)
    uint32_t consumers = 0;
    size_t count() const {
        size_t n = 1;
        for (int32_t s : shape) n *= (size_t)s;
        return n;
    }
};

struct net_layer {
    net_layer(net_kind k, std::vector<int> i) : kind(k), in(std::move(i)) {}
    net_kind kind;
    std::vector<int> in;  // tensor indices
    int out = -1;
    // conv: geometry and relu; pool: kernel, stride, pad, max or global average.
    int k = 1, stride = 1, pad = 0;
    bool relu = false, global_avg = false;
    std::vector<float> w, b;  // conv: oc x ic x k x k; fc: 512 x 1000 (K x N)
    uint64_t w_addr = 0, b_addr = 0;
};

class resnet18_net {
public:
    static constexpr uint32_t kInputId = 1;
    static constexpr int kClasses = 1000;

    // A network for a 1 x 3 x h x w input, with its neurons from neuron_base
    // and its coefficients after them.
    resnet18_net(int h, int w, uint64_t neuron_base, uint32_t seed = 18) : base_(neuron_base) {
        std::mt19937 rng(seed);
        next_addr_ = neuron_base;
        int x = tensor({1, 3, h, w});
        x = conv(rng, x, 64, 7, 2, 3, true);
        x = pool(x, 3, 2, 1, false);
        const int widths[4] = {64, 128, 256, 512};
        for (int s = 0; s < 4; s++)
            for (int blk = 0; blk < 2; blk++) {
                const int stride = s > 0 && blk == 0 ? 2 : 1;
                const int shortcut = stride == 2 ? conv(rng, x, widths[s], 1, 2, 0, false) : x;
                int y = conv(rng, x, widths[s], 3, stride, 1, true);
                y = conv(rng, y, widths[s], 3, 1, 1, false);
                x = add(shortcut, y);
            }
        x = pool(x, 1, 1, 0, true);
        x = fc(rng, x);
        softmax(x);
        neuron_end_ = next_addr_;
        // Coefficients after the neurons.
        for (net_layer &l : layers_) {
            if (l.w.empty()) continue;
            l.w_addr = next_addr_;
            next_addr_ = align(next_addr_ + l.w.size() * 4);
            l.b_addr = next_addr_;
            next_addr_ = align(next_addr_ + l.b.size() * 4);
        }
    }

    const std::vector<net_tensor> &tensors() const { return tensors_; }
    const std::vector<net_layer> &layers() const { return layers_; }
    const net_tensor &input() const { return tensors_.front(); }
    const net_tensor &output() const { return tensors_.back(); }
    // The first address past every tensor and coefficient.
    uint64_t end() const { return next_addr_; }

    // Writes the coefficients to node 0's global memory.
    void put_coefficients() const {
        for (const net_layer &l : layers_) {
            if (l.w.empty()) continue;
            qk_host_s2d(0, l.w_addr, l.w.data(), l.w.size() * 4);
            qk_host_s2d(0, l.b_addr, l.b.data(), l.b.size() * 4);
        }
    }

    // The whole network as one stream: input 1, output the softmax.
    std::vector<uint8_t> stream() const {
        DynamicStreamWriter w;
        w.ids({kInputId}).ids({output().id}).group_count((uint32_t)layers_.size());
        for (const net_layer &l : layers_) group(w, l, false);
        return w.bytes;
    }

    // The payload of the whole network's stream at stream_addr; the network
    // output is written where the softmax's tensor lies.
    DynamicPayload payload(uint64_t stream_addr, size_t stream_bytes, uint64_t bound) const {
        DynamicPayload p = region(stream_addr, stream_bytes, bound);
        p.inputs = {payload_input(input().addr, QK_DTYPE_FP32, input().shape)};
        p.outputs = {output().addr};
        return p;
    }

    // Layer i alone: its inputs are the stream's network inputs, its output
    // the network output, all at the whole network's addresses.
    std::vector<uint8_t> layer_stream(size_t i) const {
        const net_layer &l = layers_[i];
        std::vector<uint32_t> ids;
        for (int t : l.in) ids.push_back(tensors_[t].id);
        DynamicStreamWriter w;
        w.ids(ids).ids({tensors_[l.out].id}).group_count(1);
        group(w, l, true);
        return w.bytes;
    }

    DynamicPayload layer_payload(size_t i, uint64_t stream_addr, size_t stream_bytes,
                                 uint64_t bound) const {
        const net_layer &l = layers_[i];
        DynamicPayload p = region(stream_addr, stream_bytes, bound);
        for (int t : l.in)
            p.inputs.push_back(payload_input(tensors_[t].addr, QK_DTYPE_FP32, tensors_[t].shape));
        p.outputs = {tensors_[l.out].addr};
        return p;
    }

    // ---- the plain reference -------------------------------------------------------------

    // C (M x N) = A (M x K) x B (K x N), all row-major.
    using gemm_fn = std::function<void(int M, int K, int N, const float *A, const float *B,
                                       float *C)>;

    // Runs the network on the host; returns every tensor's values. seconds,
    // when given, collects the time of each kind of layer.
    std::vector<std::vector<float>> reference(const std::vector<float> &input, const gemm_fn &gemm,
                                              double *seconds = nullptr) const {
        std::vector<std::vector<float>> v;
        std::vector<float> cols;
        reference(input, gemm, v, cols, seconds);
        return v;
    }

    // The same into v (every tensor's values) with the unfolding in cols,
    // both kept by the caller, so that repeated runs reuse their memory.
    void reference(const std::vector<float> &input, const gemm_fn &gemm,
                   std::vector<std::vector<float>> &v, std::vector<float> &cols,
                   double *seconds = nullptr) const {
        v.resize(tensors_.size());
        v[0] = input;
        for (const net_layer &l : layers_) {
            const auto t0 = std::chrono::steady_clock::now();
            const net_tensor &o = tensors_[l.out];
            std::vector<float> &y = v[l.out];
            y.resize(o.count());  // every layer writes each of its outputs
            const std::vector<float> &x = v[l.in[0]];
            const std::vector<int32_t> &s = tensors_[l.in[0]].shape;
            switch (l.kind) {
            case NET_CONV: {
                const int C = s[1], H = s[2], W = s[3], OC = o.shape[1], OH = o.shape[2],
                          OW = o.shape[3], K = C * l.k * l.k;
                cols.resize((size_t)K * OH * OW);
                for (int c = 0; c < C; c++)
                    for (int ky = 0; ky < l.k; ky++)
                        for (int kx = 0; kx < l.k; kx++) {
                            float *row = cols.data() + (size_t)((c * l.k + ky) * l.k + kx) * OH * OW;
                            for (int oy = 0; oy < OH; oy++) {
                                const int iy = oy * l.stride - l.pad + ky;
                                float *dst = row + (size_t)oy * OW;
                                if (iy < 0 || iy >= H) {
                                    std::fill(dst, dst + OW, 0.0f);
                                    continue;
                                }
                                const float *src = x.data() + ((size_t)c * H + iy) * W;
                                for (int ox = 0; ox < OW; ox++) {
                                    const int ix = ox * l.stride - l.pad + kx;
                                    dst[ox] = ix >= 0 && ix < W ? src[ix] : 0.0f;
                                }
                            }
                        }
                gemm(OC, K, OH * OW, l.w.data(), cols.data(), y.data());
                for (int oc = 0; oc < OC; oc++)
                    for (int p = 0; p < OH * OW; p++) {
                        float &r = y[(size_t)oc * OH * OW + p];
                        r += l.b[oc];
                        if (l.relu) r = std::max(r, 0.0f);
                    }
                break;
            }
            case NET_POOL: {
                const int C = s[1], H = s[2], W = s[3], OH = o.shape[2], OW = o.shape[3];
                for (int c = 0; c < C; c++) {
                    const float *plane = x.data() + (size_t)c * H * W;
                    if (l.global_avg) {
                        float sum = 0.0f;
                        for (int i = 0; i < H * W; i++) sum += plane[i];
                        y[c] = sum / (float)(H * W);
                        continue;
                    }
                    for (int oy = 0; oy < OH; oy++)
                        for (int ox = 0; ox < OW; ox++) {
                            float m = -INFINITY;
                            for (int ky = 0; ky < l.k; ky++)
                                for (int kx = 0; kx < l.k; kx++) {
                                    const int iy = oy * l.stride - l.pad + ky;
                                    const int ix = ox * l.stride - l.pad + kx;
                                    if (iy >= 0 && iy < H && ix >= 0 && ix < W)
                                        m = std::max(m, plane[iy * W + ix]);
                                }
                            y[((size_t)c * OH + oy) * OW + ox] = m;
                        }
                }
                break;
            }
            case NET_ADD: {
                const std::vector<float> &b = v[l.in[1]];
                for (size_t i = 0; i < y.size(); i++) y[i] = std::max(x[i] + b[i], 0.0f);
                break;
            }
            case NET_FC:
                gemm(1, (int)x.size(), kClasses, x.data(), l.w.data(), y.data());
                for (int j = 0; j < kClasses; j++) y[j] += l.b[j];
                break;
            case NET_SOFTMAX: {
                const float m = *std::max_element(x.begin(), x.end());
                float sum = 0.0f;
                for (size_t i = 0; i < x.size(); i++) sum += y[i] = std::exp(x[i] - m);
                for (float &r : y) r /= sum;
                break;
            }
            default: break;
            }
            if (seconds)
                seconds[l.kind] +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }

private:
    static uint64_t align(uint64_t a) { return (a + 0xfff) & ~uint64_t(0xfff); }

    int tensor(std::vector<int32_t> shape) {
        net_tensor t;
        t.id = kInputId + (uint32_t)tensors_.size();
        t.addr = next_addr_;
        t.shape = std::move(shape);
        next_addr_ = align(next_addr_ + t.count() * 4);
        tensors_.push_back(t);
        return (int)tensors_.size() - 1;
    }

    int layer(net_layer l, std::vector<int32_t> out_shape) {
        for (int t : l.in) tensors_[t].consumers++;
        l.out = tensor(std::move(out_shape));
        layers_.push_back(std::move(l));
        return layers_.back().out;
    }

    static std::vector<float> draw(std::mt19937 &rng, size_t n, float scale) {
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<float> v(n);
        for (float &x : v) x = u(rng);
        return v;
    }

    int conv(std::mt19937 &rng, int x, int oc, int k, int stride, int pad, bool relu) {
        const std::vector<int32_t> s = tensors_[x].shape;
        net_layer l(NET_CONV, {x});
        l.k = k, l.stride = stride, l.pad = pad, l.relu = relu;
        const int fan_in = s[1] * k * k;
        l.w = draw(rng, (size_t)oc * fan_in, std::sqrt(6.0f / (float)fan_in));
        l.b = draw(rng, (size_t)oc, 0.05f);
        const int oh = (s[2] + 2 * pad - k) / stride + 1, ow = (s[3] + 2 * pad - k) / stride + 1;
        return layer(std::move(l), {s[0], oc, oh, ow});
    }

    int pool(int x, int k, int stride, int pad, bool global_avg) {
        const std::vector<int32_t> s = tensors_[x].shape;
        net_layer l(NET_POOL, {x});
        l.k = k, l.stride = stride, l.pad = pad, l.global_avg = global_avg;
        if (global_avg) return layer(std::move(l), {s[0], s[1], 1, 1});
        const int oh = (s[2] + 2 * pad - k) / stride + 1, ow = (s[3] + 2 * pad - k) / stride + 1;
        return layer(std::move(l), {s[0], s[1], oh, ow});
    }

    int add(int a, int b) {
        const std::vector<int32_t> s = tensors_[a].shape;
        return layer(net_layer(NET_ADD, {a, b}), s);
    }

    int fc(std::mt19937 &rng, int x) {
        const int K = (int)tensors_[x].count();
        net_layer l(NET_FC, {x});
        l.w = draw(rng, (size_t)K * kClasses, std::sqrt(6.0f / (float)K));
        l.b = draw(rng, (size_t)kClasses, 0.05f);
        return layer(std::move(l), {1, kClasses});
    }

    int softmax(int x) { return layer(net_layer(NET_SOFTMAX, {x}), {1, kClasses}); }

    DynamicPayload region(uint64_t stream_addr, size_t stream_bytes, uint64_t bound) const {
        DynamicPayload p;
        p.stream_addr = stream_addr;
        p.stream_words = (uint32_t)((stream_bytes + 3) / 4);
        p.neuron_base = base_;
        p.apd_ctx_num = 1;
        p.bounds = {bound};
        p.offsets = {0};
        return p;
    }

    // One group of one layer. alone: the layer's inputs are network inputs
    // (their shapes in the records) and its output the network output.
    void group(DynamicStreamWriter &w, const net_layer &l, bool alone) const {
        const net_tensor &o = tensors_[l.out];
        const bool last = alone || l.out + 1 == (int)tensors_.size();
        std::vector<uint32_t> ids;
        std::vector<InputRecord> in;
        for (int t : l.in) {
            const net_tensor &x = tensors_[t];
            ids.push_back(x.id);
            const bool given = alone || t == 0;
            in.push_back({.type = 0, .id = x.id, .dtype = QK_DTYPE_FP32,
                          .shape = given ? x.shape : std::vector<int32_t>{}});
        }
        GroupHeader h{};
        h.in_num = (uint8_t)ids.size();
        h.new_num = last ? 0 : 1;
        w.group_header(h).ids(ids);
        if (!last) w.keys({DynamicStreamWriter::key(o.id, o.consumers)});
        const uint32_t coeff_id = 100000 + 2 * (uint32_t)(&l - layers_.data());
        std::vector<uint8_t> params;
        uint32_t type = 0;
        switch (l.kind) {
        case NET_CONV: {
            const int oc = o.shape[1], ic = tensors_[l.in[0]].shape[1];
            conv_global_spec_t r = {};
            r.groups = 1, r.ic = ic, r.oc = oc, r.kh = r.kw = l.k;
            r.stride_h = r.stride_w = l.stride;
            r.dilation_h = r.dilation_w = 1;
            r.pad_top = r.pad_bottom = r.pad_left = r.pad_right = l.pad;
            r.has_bias = 1;
            r.do_relu = l.relu ? 1 : 0;
            params = record_bytes(r);
            in.push_back({.type = 1, .id = coeff_id, .dtype = QK_DTYPE_FP32,
                          .shape = {oc, ic, l.k, l.k}, .addr = l.w_addr});
            in.push_back({.type = 1, .id = coeff_id + 1, .dtype = QK_DTYPE_FP32, .shape = {oc},
                          .addr = l.b_addr});
            type = 0;
            break;
        }
        case NET_POOL: {
            pooling_common_spec_t r = {};
            r.kh = r.kw = l.k;
            r.stride_h = r.stride_w = l.stride;
            r.pad_top = r.pad_bottom = r.pad_left = r.pad_right = l.pad;
            r.dilation_h = r.dilation_w = 1;
            r.is_global_pooling = l.global_avg ? 1 : 0;
            r.is_avg_pooling = l.global_avg ? 1 : 0;
            params = record_bytes(r);
            type = 1;
            break;
        }
        case NET_ADD: {
            eltwise_global_spec_t r = {};
            r.op = 1;
            r.if_relu = 1;
            r.coeff[0] = r.coeff[1] = 1.0f;
            r.input_num = 2;
            params = record_bytes(r);
            type = 10;
            break;
        }
        case NET_FC: {
            fc_global_spec_t r = {};
            r.has_bias = 1;
            params = record_bytes(r);
            const int K = (int)tensors_[l.in[0]].count();
            in.push_back({.type = 1, .id = coeff_id, .dtype = QK_DTYPE_FP32,
                          .shape = {K, kClasses}, .addr = l.w_addr});
            in.push_back({.type = 1, .id = coeff_id + 1, .dtype = QK_DTYPE_FP32,
                          .shape = {kClasses}, .addr = l.b_addr});
            type = 3;
            break;
        }
        case NET_SOFTMAX: {
            softmax_global_param_t r = {};
            r.scale = 1.0f;
            r.begin_axis = r.end_axis = 1;
            params = record_bytes(r);
            type = 19;
            break;
        }
        default: break;
        }
        std::vector<OutputRecord> out = {{.type = 0, .id = o.id, .dtype = QK_DTYPE_FP32,
                                          .addr = last ? 0 : o.addr, .flag = (uint8_t)(last ? 1 : 0)}};
        w.global_layer(type, in, out, params);
    }

    uint64_t base_, next_addr_ = 0, neuron_end_ = 0;
    std::vector<net_tensor> tensors_;
    std::vector<net_layer> layers_;
};

}  // namespace qk_test

#endif
