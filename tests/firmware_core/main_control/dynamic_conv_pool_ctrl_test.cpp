// The convolution and pooling controllers called directly on a context, a
// slot and a tensor list: the h windows, pads and output sizes they derive
// (mostly inputs of batch 0, so no kernel runs and only the nodes they
// register show the arithmetic; one pooling slice runs its kernel), the
// extra node of a convolution whose own result has an id of its own, and
// their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_conv_local.h"
#include "api_local_pool.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "dynamic_context.h"
#include "firmware_core/main_control/dynamic_conv_group_util.h"
#include "nodechip_dynamic_fullnet.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_conv_pool_ctrl_test {

namespace {

constexpr const char *kPath = "firmware_core/src/main_control/dynamic_local_layer_control";
constexpr uint32_t kOutId = 5;

// One controller call: the record's bytes as the stream, input 0 with its h
// window, output 0 with its id and use count.
struct Call {
    std::unique_ptr<dynamic_context_t> ctx = std::make_unique<dynamic_context_t>();
    std::vector<uint8_t> stream;
    pipe_slot_t slot{};
    local_tensor_info_t list{};

    template <typename T>
    Call(const T &rec, std::vector<int32_t> shape, int32_t dtype, bool h_split,
         std::vector<int32_t> window, size_t size = sizeof(T)) {
        memset(ctx.get(), 0, sizeof(dynamic_context_t));
        stream.resize(size + 16);
        memcpy(stream.data(), &rec, size < sizeof(T) ? size : sizeof(T));
        ctx->stream = stream.data();
        ctx->stream_end = stream.data() + stream.size();
        ctx->layer_param_size = (uint32_t)size;
        ctx->wide_inputs = h_split ? 1 : 0;
        slot.local_tensors = local_tensor_head_create();
        slot.n_slice = 1;
        tensor_spec_t &in = ctx->local_in_specs[0];
        in.dtype = dtype;
        in.dims = (int32_t)shape.size();
        for (size_t i = 0; i < shape.size(); i++) in.shape[i] = shape[i];
        local_tensor_ref_t &ref = ctx->local_in_refs[0];
        ref.spec = &in;
        ref.h_pad = window[0];
        ref.h_idx = window[1];
        ref.h_rows = window[2];
        ref.extra = 3;
        ctx->local_out_refs[0].tensor_id = kOutId;
        ctx->local_out_refs[0].spec = &ctx->local_out_specs[0];
        ctx->local_out_specs[0].dtype = QK_DTYPE_FP32;
        ctx->local_out_specs[0].use_count = 2;
        list = {1, ctx->local_in_refs, ctx->local_in_specs, 1, ctx->local_out_refs,
                ctx->local_out_specs};
    }
    ~Call() { local_tensor_node_destroy(slot.local_tensors); }

    // The nodes of a bucket, front first.
    std::vector<local_tensor_payload_t> bucket(uint32_t id) const {
        std::vector<local_tensor_payload_t> v;
        for (local_tensor_node_t *n = slot.local_tensors->heads[id & 63]; n; n = n->next)
            v.push_back(n->payload);
        return v;
    }
    local_tensor_payload_t node(uint32_t id = kOutId) const {
        for (const local_tensor_payload_t &p : bucket(id))
            if (p.tensor_id == id) return p;
        ADD_FAILURE() << "no node " << id;
        return {};
    }
};

std::vector<int32_t> shape_of(const local_tensor_payload_t &p) {
    return std::vector<int32_t>(p.shape, p.shape + p.dims);
}
std::vector<int32_t> window_of(const local_tensor_payload_t &p) {
    return {p.slice[0], p.slice[1], p.slice[2]};
}

// 16 -> 16 channels, 3 x 3, stride 1, dilation 1, pads 1.
conv_local_param_t conv_layer() { return qk_test::conv3x3_pad1_record(16, 16, 0, kOutId); }

// ---- convolution ---------------------------------------------------------------------------

struct conv_window_row {
    bool split;
    int hp, hi, hr;
    std::vector<int32_t> window;  // h_pad', h_idx', h_rows'
    int out_h;                    // the slice's output rows (node elem_num / oc / ow)
};

TEST(DynamicConvCtrl, Windows) {
    const conv_window_row rows[] = {
        {false, 0, 0, 32, {0, 0, 32}, 32},
        {true, 1, 0, 10, {0, 0, 8}, 8},
        {true, 0, 8, 10, {0, 9, 8}, 8},
        {true, 0, 24, 10, {0, 25, 8}, 8},
    };
    for (const conv_window_row &r : rows) {
        Call c(conv_layer(), {0, 16, 32, 32}, QK_DTYPE_FP32, r.split, {r.hp, r.hi, r.hr});
        dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
        const local_tensor_payload_t n = c.node();
        const std::string what = std::to_string(r.hp) + "," + std::to_string(r.hi);
        EXPECT_EQ(window_of(n), r.window) << what;
        EXPECT_EQ(shape_of(n), (std::vector<int32_t>{0, 16, 32, 32})) << what;
        EXPECT_EQ(n.elem_num, 16 * 32 * r.window[2]) << what;
        EXPECT_EQ(n.remain_use, 2) << what;
        EXPECT_EQ(n.dtype, QK_DTYPE_FP32) << what;
        EXPECT_EQ(c.ctx->stream, c.stream.data() + sizeof(conv_local_param_t)) << what;
        EXPECT_EQ(c.ctx->out_dtype, QK_DTYPE_FP32) << what;
        EXPECT_EQ(c.bucket(kOutId).size(), 1u) << what;
    }
}

// The window the adaptor sees: rows of the slice and the trimmed pads,
// checked through a slice whose rows reach the kernel (see the end-to-end
// suite); here the output window of a stride-2 layer.
TEST(DynamicConvCtrl, StrideTwoWindow) {
    conv_local_param_t p = conv_layer();
    p.stride_h = p.stride_w = 2;
    Call c(p, {0, 16, 32, 32}, QK_DTYPE_FP32, true, {0, 8, 11});
    dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
    // h_idx' (8 + 1) / 2 = 4, h_rows' (11 - 3) / 2 + 1 = 5, oh (32 + 2 - 3) / 2 + 1 = 16.
    EXPECT_EQ(window_of(c.node()), (std::vector<int32_t>{0, 4, 5}));
    EXPECT_EQ(c.node().shape[2], 16);
}

TEST(DynamicConvCtrl, OwnResultNodeComesFirst) {
    conv_local_param_t p = conv_layer();
    p.conv_tensor_id = kOutId + 64;  // same bucket as the output
    p.dst_c = 48;
    Call c(p, {0, 16, 32, 32}, QK_DTYPE_FP16, false, {0, 0, 32});
    c.ctx->local_out_specs[0].dtype = QK_DTYPE_FP32;
    dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
    const std::vector<local_tensor_payload_t> b = c.bucket(kOutId);
    ASSERT_EQ(b.size(), 2u);
    // Pushed at the front: the output last, so first in the bucket.
    EXPECT_EQ(b[0].tensor_id, kOutId);
    EXPECT_EQ(shape_of(b[0]), (std::vector<int32_t>{0, 48, 32, 32}));
    EXPECT_EQ(b[0].dtype, QK_DTYPE_FP32);
    EXPECT_EQ(b[1].tensor_id, kOutId + 64);
    EXPECT_EQ(shape_of(b[1]), (std::vector<int32_t>{0, 16, 32, 32}));
    EXPECT_EQ(b[1].remain_use, 1);
    EXPECT_EQ(b[1].extra, 3);
    EXPECT_EQ(b[1].elem_num, 0);
    EXPECT_EQ(b[1].dtype, QK_DTYPE_FP16);
    // One find spends the own result's single use.
    local_tensor_payload_t found{};
    local_tensor_node_find(c.slot.local_tensors, kOutId + 64, &found);
    EXPECT_EQ(local_tensor_node_exists(c.slot.local_tensors, kOutId + 64), 0);
}

TEST(DynamicConvCtrl, ShortBlockIsZeroExtended) {
    conv_local_param_t p = conv_layer();
    Call c(p, {0, 16, 8, 8}, QK_DTYPE_FP32, false, {0, 0, 8}, 144);
    dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
    // conv_tensor_id is past the block: 0, unlike the output id.
    EXPECT_EQ(c.bucket(0).size(), 1u);
    EXPECT_EQ(c.ctx->stream, c.stream.data() + 144);
}

// ---- pooling -------------------------------------------------------------------------------

pooling_local_spec_t pool_layer(int k, int s, int pt, int pb, int ceil_mode) {
    pooling_local_spec_t p{};
    p.kh = p.kw = k;
    p.stride_h = p.stride_w = s;
    p.pad_h_t = pt;
    p.pad_h_b = pb;
    p.dh = p.dw = 1;
    p.ceil_mode = ceil_mode;
    return p;
}

struct pool_row {
    const char *what;
    int k, s, pt, pb, H;
    int oh[3];  // ceil_mode 0, 1, 2
};

TEST(DynamicPoolCtrl, FullHeights) {
    const pool_row rows[] = {
        {"2x2 s2 H5", 2, 2, 0, 0, 5, {2, 3, 3}},
        {"3x3 s2 H4 pads 0 2", 3, 2, 0, 2, 4, {2, 3, 2}},
        {"window above the padded input", 7, 1, 0, 0, 4, {1, 1, 1}},
    };
    for (const pool_row &r : rows)
        for (int mode = 0; mode < 3; mode++) {
            Call c(pool_layer(r.k, r.s, r.pt, r.pb, mode), {0, 3, r.H, 6}, QK_DTYPE_FP32, false,
                   {0, 0, r.H});
            dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
            const local_tensor_payload_t n = c.node();
            EXPECT_EQ(n.shape[2], r.oh[mode]) << r.what << " ceil_mode " << mode;
            EXPECT_EQ(window_of(n), (std::vector<int32_t>{0, 0, r.oh[mode]})) << r.what;
            EXPECT_EQ(c.ctx->local_out_specs[0].shape[2], r.oh[mode]) << r.what;
            EXPECT_EQ(c.ctx->local_out_specs[0].shape[1], 3) << r.what;
        }
}

TEST(DynamicPoolCtrl, NodeOfAnInt8Layer) {
    Call c(pool_layer(3, 2, 1, 1, 0), {0, 4, 8, 8}, QK_DTYPE_INT8, false, {0, 0, 8});
    c.ctx->local_out_specs[0].dtype = QK_DTYPE_FP32;  // the node keeps the input's type
    dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
    const local_tensor_payload_t n = c.node();
    EXPECT_EQ(shape_of(n), (std::vector<int32_t>{0, 4, 4, 3}));  // no w pads
    EXPECT_EQ(n.dtype, QK_DTYPE_INT8);
    EXPECT_EQ(n.remain_use, 2);
    EXPECT_EQ(c.ctx->stream, c.stream.data() + sizeof(pooling_local_spec_t));
}

TEST(DynamicPoolCtrl, SplitWindows) {
    // 2 x 2, stride 2, no pads, H 16, slices of 6 rows.
    const struct {
        int hp, hi, hr;
        std::vector<int32_t> window;
    } rows[] = {{0, 0, 6, {0, 0, 3}}, {0, 6, 6, {0, 3, 3}}, {0, 12, 6, {0, 6, 3}}};
    for (const auto &r : rows) {
        Call c(pool_layer(2, 2, 0, 0, 0), {0, 3, 16, 6}, QK_DTYPE_FP32, true, {r.hp, r.hi, r.hr});
        dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
        EXPECT_EQ(window_of(c.node()), r.window) << r.hi;
        EXPECT_EQ(c.node().shape[2], 8);
    }
}

// The last slice of a split runs past the input: the bottom pad becomes the
// smaller of the record's and the rows past the input, compared unsigned, so
// a negative pad in the record gives way to the rows past the input. Max
// pooling 3 x 1, stride 1, of the slice at rows 8 .. 17 of 16 (8 real rows):
// pads 0 and 2 give 8 output rows, which the kernel writes into local memory.
TEST(DynamicPoolCtrl, LastSliceBottomPadComparesUnsigned) {
    constexpr int H = 16, W = 4, kRows = 8;
    constexpr uint32_t kOutL = 0x10000;
    ASSERT_EQ(qk_test::open_kernel_node(16ull << 20), 0);
    {
        pooling_local_spec_t p = pool_layer(3, 1, 0, -1, 0);
        p.kw = 1;
        Call c(p, {1, 1, H, W}, QK_DTYPE_FP32, true, {0, 8, 10});
        c.ctx->local_out_specs[0].addr = kOutL;
        c.ctx->local_out_specs[0].shape[1] = 1;
        uint8_t *lane0 = get_local_memaddr_by_node(0, 0);
        std::vector<float> x(kRows * W);
        for (size_t i = 0; i < x.size(); i++) x[i] = (float)((i * 5) % 13);
        memcpy(lane0, x.data(), x.size() * 4);
        const float sentinel = -12345.0f;
        for (int i = 0; i < 16 * W; i++) memcpy(lane0 + kOutL + 4 * i, &sentinel, 4);

        dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list);
        tpu_poll();
        for (int r = 0; r < 16; r++)
            for (int s = 0; s < W; s++) {
                float want = sentinel;  // past the slice's output rows: untouched
                if (r < kRows) {
                    want = x[r * W + s];
                    for (int k = 1; k < 3 && r + k < kRows; k++)
                        want = std::max(want, x[(r + k) * W + s]);
                }
                float got;
                memcpy(&got, lane0 + kOutL + 4 * (r * W + s), 4);
                EXPECT_EQ(got, want) << "row " << r << " col " << s;
            }
    }
    allow_atomic_cmodel_assert();
    tpu_initialize();
    cmodel_deinit(0);
}

// ---- refusals ------------------------------------------------------------------------------

TEST(DynamicConvCtrlDeath, Refusals) {
    {
        Call c(conv_layer(), {1, 16, 32}, QK_DTYPE_FP32, false, {0, 0, 32});
        EXPECT_EXIT(QK_DEATH(dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "dynamic_conv_layer_ctrl", "[0-9]+",
                                       "input_spec->dims == 4", "none."));
    }
    {
        Call c(conv_layer(), {1, 16, 32, 32}, QK_DTYPE_FP32, false, {0, 0, 32}, 152);
        EXPECT_EXIT(QK_DEATH(dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "dynamic_conv_layer_ctrl", "[0-9]+",
                                       "ctx->layer_param_size <= sizeof(conv_local_param_t)",
                                       "none."));
    }
    {
        conv_local_param_t p = conv_layer();
        p.stride_h = 0;
        Call c(p, {1, 16, 32, 32}, QK_DTYPE_FP32, true, {1, 0, 10});
        EXPECT_EXIT(QK_DEATH(dynamic_conv_layer_ctrl(c.ctx.get(), &c.slot, &c.list)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "dynamic_conv_layer_ctrl", "[0-9]+",
                                       "conv_param.stride_h >= 1 && conv_param.stride_w >= 1",
                                       "stride_h=0, stride_w=1"));
    }
}

TEST(DynamicPoolCtrlDeath, Refusals) {
    {
        Call c(pool_layer(2, 2, 0, 0, 0), {1, 3, 8, 8}, QK_DTYPE_FP32, false, {0, 0, 8}, 104);
        EXPECT_EXIT(QK_DEATH(dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "dynamic_pool_layer_ctrl", "[0-9]+",
                                       "ctx->layer_param_size <= sizeof(pooling_local_spec_t)",
                                       "none."));
    }
    {
        pooling_local_spec_t p = pool_layer(2, 2, 0, 0, 0);
        p.stride_w = 0;
        Call c(p, {1, 3, 8, 8}, QK_DTYPE_FP32, false, {0, 0, 8});
        EXPECT_EXIT(QK_DEATH(dynamic_pool_layer_ctrl(c.ctx.get(), &c.slot, &c.list)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "dynamic_pool_layer_ctrl", "[0-9]+",
                                       "pooling_param.stride_h >= 1 && pooling_param.stride_w >= 1",
                                       "stride_h=2, stride_w=0"));
    }
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_conv_pool_ctrl_test
