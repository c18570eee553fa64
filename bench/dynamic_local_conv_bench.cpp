// Convolution in a local group of the dynamic runtime on the request road:
// a 3 x 3, stride 1, pad 1 FP32 convolution with bias of a 1 x 64 x 56 x 56
// input to 64 channels, h-split into windows of 16 rows, the weights and
// bias loaded once (reuse flag). Timesteps: load, convolution, store.
// Standard output goes to /dev/null while timing.
//
//   "GMAC/s": multiply-accumulates of the whole layer per second of the
//   request, from the post to the return of the poll (counter gmac_per_s).
//   The output is checked against a plain reference after timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_stream_writer.h"
#include "api_conv_local.h"
#include "dynamic_request_bench.h"
#include "dynamic_tensor_gdma_control.h"

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kIn = G + 0x100000;
constexpr uint64_t kOut = G + 0x400000;
constexpr uint64_t kCoeff = G + 0x800000;
constexpr int32_t C = 64, H = 56, W = 56;
constexpr uint32_t kInL = 0x0, kWL = 0x8000, kBiasL = 0x9000, kOutL = 0x10000, kBufL = 0x20000;

template <typename T>
std::vector<uint8_t> bytes_of(const T &rec) {
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &rec, sizeof(T));
    return b;
}

std::vector<uint8_t> coeff(uint64_t offset, uint32_t local_addr, uint32_t A, uint32_t B) {
    fw_gdma_coeff_t r{};
    r.addr = offset;
    r.local_addr = local_addr;
    r.ab = B << 16 | A;
    r.pq = 1u << 16 | 1u;
    r.reuse = 1;
    return DynamicStreamWriter::gdma_step(4, bytes_of(r));
}

std::vector<uint8_t> conv_stream() {
    fw_gdma_ld_in_neuron_t ld{};
    ld.local_addr = kInL;
    ld.local_id = 8;
    ld.src_id_pos = 7;
    ld.use_count = 1;
    fw_gdma_st_out_neuron_t st{};
    st.local_addr = kOutL;
    st.local_id = 9;
    conv_local_param_t p{};
    p.groups = 1;
    p.ic = p.oc = p.dst_c = C;
    p.kh = p.kw = 3;
    p.stride_h = p.stride_w = p.dh = p.dw = 1;
    p.pad_t = p.pad_b = p.pad_l = p.pad_r = 1;
    p.has_bias = 1;
    p.buffer_addr = kBufL;
    p.conv_tensor_id = 9;
    const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
        0,
        {{0, 8, kInL, 0, {}}, {1, 100, kWL, 0, {1, C, 1, C * 9}}, {1, 101, kBiasL, 0, {1, C, 1, 1}}},
        {{0, 9, kOutL, 0, 1}}, bytes_of(p));
    DynamicStreamWriter w;
    w.ids({7}).ids({9}).group_count(1);
    GroupHeader h{};
    h.timesteps = 3;
    h.n_slice = 1;
    h.in_num = 1;
    h.wide_inputs = true;
    w.group_header(h).wide_inputs({{.h_slice = 16, .tensor_id = 7, .h_window = 3,
                                    .h_stride = 1, .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0}});
    w.timestep({}, {{coeff(0, kWL, C, C * 9)}, {coeff(0x40000, kBiasL, C, 1)},
                    {DynamicStreamWriter::gdma_step(0, bytes_of(ld))}});
    w.timestep({{layer}}, {});
    w.timestep({}, {{DynamicStreamWriter::gdma_step(1, bytes_of(st))}});
    return w.bytes;
}

std::vector<float> small_ints(size_t n, uint32_t seed, int lo, int hi) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (float &x : v) {
        s = s * 1103515245u + 12345u;
        x = (float)(lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1)));
    }
    return v;
}

void BM_LocalConv(benchmark::State &state) {
    qk_bench::dyn_open_node(64ull << 20);
    const std::vector<uint8_t> stream = conv_stream();
    host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
    const std::vector<float> x = small_ints((size_t)C * H * W, 1, -3, 3);
    const std::vector<float> wt = small_ints((size_t)C * C * 9, 2, -2, 2);
    const std::vector<float> b = small_ints(C, 3, -8, 8);
    host_dma_copy_s2d_cmodel(kIn, x.data(), x.size() * 4, 0);
    host_dma_copy_s2d_cmodel(kCoeff, wt.data(), wt.size() * 4, 0);
    host_dma_copy_s2d_cmodel(kCoeff + 0x40000, b.data(), b.size() * 4, 0);
    DynamicPayload p;
    p.stream_addr = kStream;
    p.stream_words = (uint32_t)((stream.size() + 3) / 4);
    p.inputs = {{kIn, 4u, {1, C, H, W}, 0}};
    p.outputs = {kOut};
    p.neuron_base = G + 0x3000000;
    p.apd_ctx_num = 1;
    p.bounds = {0x1000};
    p.offsets = {0};
    p.coeff_offset = kCoeff;
    const std::vector<uint8_t> payload = p.bytes();
    double seconds = 0;
    {
        qk_bench::DynQuiet quiet;
        qk_bench::dyn_post(QK_API_ID_DYNAMIC_FULLNET, payload);  // warm-up
        api_poll(0);
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            qk_bench::dyn_post(QK_API_ID_DYNAMIC_FULLNET, payload);
            api_poll(0);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    std::vector<float> got((size_t)C * H * W);
    host_dma_copy_d2s_cmodel(got.data(), kOut, got.size() * 4, 0);
    qk_bench::dyn_close_node();

    for (int o = 0; o < C; o++)
        for (int r = 0; r < H; r++)
            for (int s = 0; s < W; s++) {
                float acc = b[o];
                for (int i = 0; i < C; i++)
                    for (int ky = 0; ky < 3; ky++)
                        for (int kx = 0; kx < 3; kx++) {
                            const int y = r + ky - 1, xx = s + kx - 1;
                            if (y < 0 || y >= H || xx < 0 || xx >= W) continue;
                            acc += x[((size_t)i * H + y) * W + xx] *
                                   wt[((size_t)o * C + i) * 9 + ky * 3 + kx];
                        }
                if (got[((size_t)o * H + r) * W + s] != acc) {
                    state.SkipWithError("the output differs from the reference");
                    return;
                }
            }
    const double macs = (double)C * C * 9 * H * W * (double)state.iterations();
    state.counters["gmac_per_s"] = macs / seconds / 1e9;
}
BENCHMARK(BM_LocalConv)->Name("GMAC/s")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
