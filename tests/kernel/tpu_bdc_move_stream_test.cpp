// Requantisation, C/W transpose and lane broadcast in a prebuilt command
// stream: the kernel interface records DMA loads, the three tensor-engine
// operations and DMA stores with the model switched off; the two recorded
// streams are placed in global memory and posted as a multi-fullnet request
// through the ring; the firmware thread routes it and its runner feeds the
// engine queues; the results in global memory are compared with plain
// references.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "atomic_bc_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_multi_fullnet.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_wait.h"
#include "store_cmd.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_seq.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_move_stream_test {

namespace {

using namespace qk_move_test;

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G + 0x1000, kOutRq = G + 0x2000, kOutCw = G + 0x3000,
                   kOutBc = G + 0x4000, kBdStream = G + 0x10000, kGdmaStream = G + 0x20000;

// The recorded streams of one group and the ids of their end commands.
struct Streams {
    std::vector<uint32_t> bd, gdma;
    uint32_t bd_end = 0, gdma_end = 0;
};

class MoveStream : public KernelNode {
protected:
    // Records what issue() encodes, closed by the end commands.
    template <typename F>
    Streams record(F issue) {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        Streams s;
        {
            qk_test::Recording rec(false, true);
            cmd_id_node *ids = &qk::zelk_state().id_node;
            set_total_id_ptr(&rec.gdma_total, &rec.bd_total, ids, &rec.gdma_group, &rec.bd_group,
                             &rec.groupnum);
            tpu_initialize();
            issue();
            store_cmd_end();
            s.bd = rec.bd_words;
            s.gdma = rec.gdma_words;
            s.bd_end = ids->bd_cmd_id;
            s.gdma_end = ids->gdma_cmd_id;
        }
        tpu_initialize();
        return s;
    }

    // Places both streams in global memory and posts them as one stage of a
    // multi-fullnet request, without input or output copies, through the
    // ring to a firmware thread started for it; the thread quits afterwards,
    // leaving the node to the fixture.
    void run(const Streams &s) {
        host_dma_copy_s2d_cmodel(kBdStream, s.bd.data(), s.bd.size() * 4, 0);
        host_dma_copy_s2d_cmodel(kGdmaStream, s.gdma.data(), s.gdma.size() * 4, 0);
        const std::vector<uint8_t> payload = fullnet_payload(s);
        ASSERT_EQ(cmodel_nodechip_runtime_init(0), 0);
        qk_test::wait_ready();
        EXPECT_EQ(qk_test::request(QK_API_ID_MULTI_FULLNET, payload.data(),
                                   (uint32_t)payload.size()),
                  0);
        qk_test::post_words(QK_API_ID_QUIT, 0, nullptr, 0);
        qk::wait_until([] {
            return qk_test::reg(SHARE_REG_MESSAGE_RP) == qk_test::reg(SHARE_REG_MESSAGE_WP) &&
                   cmodel_nodechip_runtime_ended(0);
        });
    }

    // No inputs, no outputs, the two stream bases and one stage waiting for
    // both end commands.
    static std::vector<uint8_t> fullnet_payload(const Streams &s) {
        std::vector<uint8_t> b;
        auto put = [&](const void *p, size_t n) {
            b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        };
        const int32_t inputs = 0, outputs = 0;
        put(&inputs, 4);
        put(&outputs, 4);
        const qk_api_multi_fullnet_streams_t streams = {kBdStream, kGdmaStream, 1};
        put(&streams, sizeof(streams));
        const qk_api_multi_fullnet_stage_t stage = {
            s.bd.empty() ? 0 : s.bd_end, s.gdma.empty() ? 0 : s.gdma_end,
            (uint32_t)s.bd.size() * 4, (uint32_t)s.gdma.size() * 4};
        put(&stage, sizeof(stage));
        return b;
    }
};

int8_t requant_ref(int32_t a) {
    // a x 3 >> 2 rounded half to even, plus 5, clamped to INT8.
    const int64_t p = (int64_t)a * 3;
    int64_t q = p >> 2;
    const int64_t r = p - (q << 2);
    if (r > 2 || (r == 2 && (q & 1))) q += 1;
    const int64_t v = q + 5;
    return (int8_t)(v > 127 ? 127 : v < -128 ? -128 : v);
}

TEST_F(MoveStream, RecordedStreamRunsOnTheEngines) {
    const int C = 8, H = 2, W = 5;
    std::vector<int32_t> in(C * H * W);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int32_t)(i * 7919 % 400) - 200;
    host_dma_copy_s2d_cmodel(kIn, in.data(), in.size() * 4, 0);

    const Streams s = record([&] {
        const dim4 shape = {1, C, H, W}, cw = {1, W, H, C}, bc = {1, 6, H, W};
        const local_addr_t a = 0x0, rq = 0x1000, t = L(2, 0x2000), b = L(10, 0x3000);
        tpu_gdma_cpy_S2L(a, kIn, &shape, nullptr, nullptr, DT_INT32);
        tpu_bdc_int_requant(rq, a, &shape, 3, -2, 5, DT_INT8, DT_INT32, RM_HALF_TO_EVEN);
        tpu_bdc_cw_trans(t, rq, &cw, DT_INT8);
        tpu_bdc_npu_bcast(b, rq, &bc, DT_INT8);
        tpu_gdma_cpy_L2S(kOutRq, rq, &shape, nullptr, nullptr, DT_INT8);
        // The transpose lays each row on a 64-element slot.
        const dim4 t_stride = {H * 64, H * 64, 64, 1};
        tpu_gdma_cpy_L2S(kOutCw, t, &cw, nullptr, &t_stride, DT_INT8);
        tpu_gdma_cpy_L2S(kOutBc, b, &bc, nullptr, nullptr, DT_INT8);
    });
    EXPECT_EQ(s.bd.size() % 32, 0u);  // 128-byte multiples
    EXPECT_EQ(s.bd_end, 4u);          // three operations and the end command
    // The router's lines for the request and for the quit message.
    testing::internal::CaptureStdout();
    run(s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_MULTI_FULLNET: qk_api_multi_fullnet\nexit api_route\nexit api_route\n");

    std::vector<int8_t> rq(C * H * W), cw(C * H * W), bc(6 * H * W);
    host_dma_copy_d2s_cmodel(rq.data(), kOutRq, rq.size(), 0);
    host_dma_copy_d2s_cmodel(cw.data(), kOutCw, cw.size(), 0);
    host_dma_copy_d2s_cmodel(bc.data(), kOutBc, bc.size(), 0);
    for (int c = 0; c < C; c++)
        for (int k = 0; k < H * W; k++)
            ASSERT_EQ(rq[c * H * W + k], requant_ref(in[c * H * W + k])) << c << " " << k;
    for (int c = 0; c < W; c++)
        for (int h = 0; h < H; h++)
            for (int w = 0; w < C; w++)
                ASSERT_EQ(cw[(c * H + h) * C + w], requant_ref(in[(w * H + h) * W + c]));
    for (int c = 0; c < 6; c++)
        for (int k = 0; k < H * W; k++) ASSERT_EQ(bc[c * H * W + k], requant_ref(in[k]));
}

TEST_F(MoveStream, PrebuiltStaticDistributeOfCode6IsRefused) {
    // The encoder admits precision 6; the model refuses it.
    const Streams s = record([] {
        atomic_static_distribute_gen_cmd(0x9000000u | 0x1000, 0, 4, ~0ull, 6,
                                         &qk::zelk_state().id_node);
    });
    // The router names the request before the engine thread stops the process.
    EXPECT_EXIT(QK_DEATH(run(s)), testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("QK_API_ID_MULTI_FULLNET: qk_api_multi_fullnet\n") +
                    qk_test::assert_re("qet9k/cmodel/src/atomic_bc", "atomic_static_distribute",
                                       "[0-9]+", "prec != 6 && prec != 7", "none.")
                        .substr(1));
}

}  // namespace

}  // namespace kernel_tpu_bdc_move_stream_test
