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
#include <vector>

#include "../tests/firmware_core/main_control/dynamic_conv_group_util.h"
#include "api_conv_local.h"
#include "dynamic_request_bench.h"
#include "dynamic_tensor_gdma_control.h"

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::coeff_once_step;
using qk_test::record_bytes;
using qk_test::small_int_floats;

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kIn = G + 0x100000;
constexpr uint64_t kOut = G + 0x400000;
constexpr uint64_t kCoeff = G + 0x800000;
constexpr int32_t C = 64, H = 56, W = 56;
constexpr uint32_t kInL = 0x0, kWL = 0x8000, kBiasL = 0x9000, kOutL = 0x10000, kBufL = 0x20000;

std::vector<uint8_t> conv_stream() {
    fw_gdma_ld_in_neuron_t ld{};
    ld.local_addr = kInL;
    ld.local_id = 8;
    ld.src_id_pos = 7;
    ld.use_count = 1;
    fw_gdma_st_out_neuron_t st{};
    st.local_addr = kOutL;
    st.local_id = 9;
    conv_local_param_t p = qk_test::conv3x3_pad1_record(C, C, kBufL, 9);
    p.has_bias = 1;
    const std::vector<uint8_t> layer = DynamicStreamWriter::local_layer(
        0,
        {{0, 8, kInL, 0, {}}, {1, 100, kWL, 0, {1, C, 1, C * 9}}, {1, 101, kBiasL, 0, {1, C, 1, 1}}},
        {{0, 9, kOutL, 0, 1}}, record_bytes(p));
    DynamicStreamWriter w;
    w.ids({7}).ids({9}).group_count(1);
    GroupHeader h{};
    h.timesteps = 3;
    h.n_slice = 1;
    h.in_num = 1;
    h.wide_inputs = true;
    w.group_header(h).wide_inputs({{.h_slice = 16, .tensor_id = 7, .h_window = 3,
                                    .h_stride = 1, .h_pad_down = 1, .h_pad_up = 1, .h_tail = 0}});
    w.timestep({}, {{coeff_once_step(0, kWL, C, C * 9)}, {coeff_once_step(0x40000, kBiasL, C, 1)},
                    {DynamicStreamWriter::gdma_step(0, record_bytes(ld))}});
    w.timestep({{layer}}, {});
    w.timestep({}, {{DynamicStreamWriter::gdma_step(1, record_bytes(st))}});
    return w.bytes;
}

void BM_LocalConv(benchmark::State &state) {
    qk_bench::dyn_open_node(64ull << 20);
    const std::vector<uint8_t> stream = conv_stream();
    host_dma_copy_s2d_cmodel(kStream, stream.data(), stream.size(), 0);
    const std::vector<float> x = small_int_floats((size_t)C * H * W, 1, -3, 3);
    const std::vector<float> wt = small_int_floats((size_t)C * C * 9, 2, -2, 2);
    const std::vector<float> b = small_int_floats(C, 3, -8, 8);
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

    if (got != qk_test::conv3x3_pad1(x, wt, b, C, C, H, W)) {
        state.SkipWithError("the output differs from the reference");
        return;
    }
    const double macs = (double)C * C * 9 * H * W * (double)state.iterations();
    state.counters["gmac_per_s"] = macs / seconds / 1e9;
}
BENCHMARK(BM_LocalConv)->Name("GMAC/s")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
