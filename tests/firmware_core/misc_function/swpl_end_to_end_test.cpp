// End to end: a named kernel computes y = 2x + 1 over an FP32 tensor of
// global memory, sliced with the hinted block split and run through the
// software pipeline with DMA load, tensor-engine compute and DMA store. The
// request goes through the message ring to the firmware thread; the result
// is read back from global memory and the recorded commands show which DMA
// ids each compute waited for.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "split_util.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace firmware_core_misc_function_swpl_end_to_end_test {

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kIn = G + 0x1000;
constexpr uint64_t kOut = G + 0x400000;

// The kernel's parameter record.
struct affine_args {
    uint64_t in, out;
    dim4 shape;
    int32_t budget;
};

// One stage call as the kernel saw it: the DMA id when its section opened and
// the ids it issued on its engine (first and last).
struct StageIds {
    char stage;  // 'L', 'C', 'S'
    uint32_t section_gdma;
    uint32_t first, last;
};
std::vector<StageIds> g_stages;

struct kernel_ctx {
    affine_args args;
    dim4 gstride;
};

// The slice at index: min(slice[d], shape[d] - index[d]) per dimension.
dim4 slice_at(const int32_t *index, const swpl_loop_t *loop) {
    int e[4];
    for (int d = 0; d < 4; d++)
        e[d] = std::min(loop->slice[d], loop->shape[d] - index[d]);
    return {e[0], e[1], e[2], e[3]};
}

uint64_t global_of(const kernel_ctx *k, uint64_t base, const int32_t *index) {
    const dim4 at{index[0], index[1], index[2], index[3]};
    return base + (uint64_t)calculate_offset(&at, &k->gstride, DT_FP32);
}

void load_slice(void *ctx, const local_addr_t *addrs, const int32_t *index,
                const swpl_loop_t *loop, void *) {
    const kernel_ctx *k = (const kernel_ctx *)ctx;
    const dim4 s = slice_at(index, loop);
    StageIds ids{'L', qk::zelk_state().id_node.gdma_cmd_id, qk::gdma_cmd_node()->gdma_cmd_id + 1, 0};
    load_tensor(addrs[0], global_of(k, k->args.in, index), &s, &k->gstride, DT_FP32, true);
    ids.last = qk::gdma_cmd_node()->gdma_cmd_id;
    g_stages.push_back(ids);
}

void compute_slice(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                   void *, int64_t) {
    const dim4 s = slice_at(index, loop);
    StageIds ids{'C', qk::zelk_state().id_node.gdma_cmd_id, qk::bdc_cmd_node()->bd_cmd_id + 1, 0};
    const int aligned[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[3] = {2, 2, 2};  // FP32
    float two = 2.0f, one = 1.0f;
    uint32_t two_bits, one_bits;
    memcpy(&two_bits, &two, 4);
    memcpy(&one_bits, &one, 4);
    atomic_tensor_arithmetic_gen_cmd(addrs[0], two_bits, addrs[0], s.n, s.c, s.h, s.w, nullptr,
                                     nullptr, nullptr, 0, 1, aligned, sign, prec, AR_MUL,
                                     qk::bdc_cmd_node());
    check_bdc_overflow();
    atomic_tensor_arithmetic_gen_cmd(addrs[0], one_bits, addrs[0], s.n, s.c, s.h, s.w, nullptr,
                                     nullptr, nullptr, 0, 1, aligned, sign, prec, AR_ADD,
                                     qk::bdc_cmd_node());
    check_bdc_overflow();
    ids.last = qk::bdc_cmd_node()->bd_cmd_id;
    g_stages.push_back(ids);
}

void store_slice(void *ctx, const local_addr_t *addrs, const int32_t *index,
                 const swpl_loop_t *loop, void *) {
    const kernel_ctx *k = (const kernel_ctx *)ctx;
    const dim4 s = slice_at(index, loop);
    StageIds ids{'S', qk::zelk_state().id_node.gdma_cmd_id, qk::gdma_cmd_node()->gdma_cmd_id + 1, 0};
    save_tensor(global_of(k, k->args.out, index), addrs[0], &s, &k->gstride, DT_FP32, true);
    ids.last = qk::gdma_cmd_node()->gdma_cmd_id;
    g_stages.push_back(ids);
}

void affine_kernel(const void *raw) {
    kernel_ctx k;
    memcpy(&k.args, raw, sizeof(k.args));
    k.gstride = get_global_stride(&k.args.shape, DT_FP32);
    tpu_initialize();
    block_split_t split;
    init_block_split_with_hint(&split, k.args.budget, &k.args.shape, DT_FP32, true);
    swpl_loop_t loop{};
    loop.rank = 4;
    const int shape[4] = {k.args.shape.n, k.args.shape.c, k.args.shape.h, k.args.shape.w};
    const dim4 &lim = split.slice_limit;
    const int slice[4] = {lim.n, lim.c, lim.h, lim.w};
    for (int d = 0; d < 4; d++) {
        loop.shape[d] = shape[d];
        loop.slice[d] = slice[d];
    }
    // One buffer, its second copy half a lane further.
    local_addr_t addrs[1] = {0};
    int32_t offsets[1] = {0x20000};
    const swpl_buffers_t buffers = {addrs, offsets, 1};
    software_pipeline_3stage(load_slice, compute_slice, store_slice, &k, &buffers, &loop, &k, 0);
    tpu_poll();
}

class SwplEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func("swpl_affine", affine_kernel); }
    void SetUp() override { qk_test::open_node(); }
    void TearDown() override { qk_test::close_node(); }
};

TEST_F(SwplEndToEnd, AffineOverAPipelinedBlockSplit) {
    const dim4 shape{1, 130, 50, 70};
    const size_t count = (size_t)shape.n * shape.c * shape.h * shape.w;
    std::vector<float> x(count);
    for (size_t i = 0; i < count; i++)
        x[i] = (float)((int)(i % 2001) - 1000) * 0.3712f + (float)(i % 13) * 1e-3f;
    host_dma_copy_s2d_cmodel(kIn, x.data(), count * 4, 0);

    // 8000 bytes per lane: one slice is (1, 64, 25, 70) at most, 3 x 2 slices.
    affine_args args{kIn, kOut, shape, 8000};
    std::vector<uint8_t> payload(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    memcpy(payload.data(), "swpl_affine", 11);
    memcpy(payload.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));

    g_stages.clear();
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    ASSERT_EQ(qk_test::request(QK_API_ZELK, payload.data(), (uint32_t)payload.size()), 0);
    forbid_store_cmd();

    // The exact result: x * 2 is exact, + 1 rounds once, as the engine does.
    std::vector<float> y(count);
    host_dma_copy_d2s_cmodel(y.data(), kOut, count * 4, 0);
    for (size_t i = 0; i < count; i++) {
        volatile float twice = x[i] * 2.0f;
        const float want = twice + 1.0f;
        ASSERT_EQ(memcmp(&y[i], &want, 4), 0) << i << ": " << y[i] << " != " << want;
    }

    // The kernel's view: 6 slices in 8 steps, each step's calls in issue
    // order store, compute, load; a new step starts where the DMA id at the
    // section's start changes or a store or compute follows a load.
    std::vector<std::vector<StageIds>> steps;
    for (const StageIds &s : g_stages) {
        if (steps.empty() || s.section_gdma != steps.back().back().section_gdma ||
            steps.back().back().stage == 'L' ||
            (steps.back().back().stage == 'C' && s.stage != 'L'))
            steps.push_back({});
        steps.back().push_back(s);
    }
    std::vector<std::string> shape_of_steps;
    for (const auto &step : steps) {
        std::string t;
        for (const StageIds &s : step) t += s.stage;
        shape_of_steps.push_back(t);
    }
    EXPECT_EQ(shape_of_steps, (std::vector<std::string>{"L", "CL", "SCL", "SCL", "SCL", "SCL",
                                                        "SC", "S"}));

    // The recorded commands: one DMA command per load and store, two
    // tensor-engine commands per compute. Each tensor-engine command waits
    // for exactly the DMA ids issued before its section: the load of its own
    // slice (the last DMA command of the previous step) but neither the store
    // nor the load issued in its own step.
    std::vector<uint32_t> gdma_ids;
    for (size_t i = 0; i + 24 <= rec.gdma_words.size(); i += 24)
        gdma_ids.push_back((uint32_t)get_reg_id_val(rec.gdma_words.data() + i, GDMA_CMD_ID));
    std::vector<uint32_t> want_gdma;
    for (uint32_t id = 1; id <= 12; id++) want_gdma.push_back(id);
    EXPECT_EQ(gdma_ids, want_gdma);
    ASSERT_EQ(rec.bd_words.size(), 12u * 32);
    ASSERT_EQ(steps.size(), 8u);
    for (size_t i = 1; i < 7; i++) {
        SCOPED_TRACE(i);
        const StageIds &prev_load = steps[i - 1].back();
        ASSERT_EQ(prev_load.stage, 'L');
        for (const StageIds &s : steps[i]) {
            if (s.stage != 'C') {
                EXPECT_GT(s.first, prev_load.last);  // issued in this step
                continue;
            }
            EXPECT_EQ(s.last - s.first, 1u);
            for (uint32_t b = s.first; b <= s.last; b++) {
                const uint32_t *w = rec.bd_words.data() + (size_t)(b - 1) * 32;
                EXPECT_EQ(get_reg_id_val(w, BD_CMD_ID), b);
                EXPECT_EQ(get_reg_id_val(w, BD_DEP_GDMA_ID), prev_load.last);
            }
        }
    }
}

}  // namespace

}  // namespace firmware_core_misc_function_swpl_end_to_end_test
