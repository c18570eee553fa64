// DMA transfers of the kernel interface: the commands they build (recorded
// with the model off and read back field by field), the id records they draw
// from, the id guard, their refusals, and the bytes they move with the model
// on, compared with plain reference loops. Commands run on the node's engine
// threads; the test thread issues them in the firmware's place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace kernel_tpu_gdma_test {

namespace {

constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";
constexpr uint64_t G = 0x100000000ull;          // global memory
constexpr uint64_t kGlobalSize = 16ull << 20;
constexpr uint64_t kLocalBase = 0x8000000;      // local memory in command words

constexpr local_addr_t L(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

std::string request_re(const std::string &func, const std::string &line, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelk) + ":") + line +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// One recorded DMA command.
struct Cmd {
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    uint64_t src() const { return f(GDMA_SRC_ADDR_L32) | f(GDMA_SRC_ADDR_H8) << 32; }
    uint64_t dst() const { return f(GDMA_DST_ADDR_L32) | f(GDMA_DST_ADDR_H8) << 32; }
    uint64_t third() const { return f(GDMA_THIRD_ADDR_L32) | f(GDMA_THIRD_ADDR_H8) << 32; }
    dim4 src_shape() const {
        return {(int)f(GDMA_SRC_N), (int)f(GDMA_SRC_C), (int)f(GDMA_SRC_H), (int)f(GDMA_SRC_W)};
    }
    dim4 dst_shape() const {
        return {(int)f(GDMA_DST_N), (int)f(GDMA_DST_C), (int)f(GDMA_DST_H), (int)f(GDMA_DST_W)};
    }
    dim4 src_stride() const {
        return {(int)f(GDMA_SRC_NSTRIDE), (int)f(GDMA_SRC_CSTRIDE), (int)f(GDMA_SRC_HSTRIDE),
                (int)f(GDMA_SRC_WSTRIDE)};
    }
    dim4 dst_stride() const {
        return {(int)f(GDMA_DST_NSTRIDE), (int)f(GDMA_DST_CSTRIDE), (int)f(GDMA_DST_HSTRIDE),
                (int)f(GDMA_DST_WSTRIDE)};
    }
};

bool same(const dim4 &a, const dim4 &b) {
    return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w;
}

std::string str(const dim4 &d) {
    return "(" + std::to_string(d.n) + ", " + std::to_string(d.c) + ", " + std::to_string(d.h) +
           ", " + std::to_string(d.w) + ")";
}

#define EXPECT_DIM4(a, b) EXPECT_TRUE(same(a, b)) << str(a) << " != " << str(b)

class TpuGdmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(kGlobalSize), 0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_enable_check_id_node();
        tpu_initialize();
        cmodel_deinit(0);
    }

    // Runs call with recording on and the model off and returns its DMA
    // commands, each 24 words.
    static std::vector<Cmd> capture(const std::function<void()> &call) {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        tpu_initialize();
        call();
        std::vector<Cmd> cmds;
        EXPECT_EQ(rec.gdma_words.size() % 24, 0u);
        for (size_t i = 0; i + 24 <= rec.gdma_words.size(); i += 24)
            cmds.push_back({std::vector<uint32_t>(rec.gdma_words.begin() + i,
                                                  rec.gdma_words.begin() + i + 24)});
        EXPECT_TRUE(rec.bd_words.empty());
        tpu_initialize();
        return cmds;
    }

    static void put(uint64_t addr, const void *src, size_t len) {
        host_dma_copy_s2d_cmodel(addr, src, len, 0);
    }
    template <typename T>
    static std::vector<T> get(uint64_t addr, size_t count) {
        std::vector<T> out(count);
        host_dma_copy_d2s_cmodel(out.data(), addr, count * sizeof(T), 0);
        return out;
    }
    template <typename T>
    static T local_at(uint32_t lane, uint64_t offset) {
        T v;
        memcpy(&v, get_local_memaddr_by_node(0, (int)lane) + offset, sizeof(T));
        return v;
    }
    template <typename T>
    static void local_put(uint32_t lane, uint64_t offset, T v) {
        memcpy(get_local_memaddr_by_node(0, (int)lane) + offset, &v, sizeof(T));
    }
    static cmd_id_node ids() {
        cmd_id_node n;
        tpu_get_id_node(&n);
        return n;
    }
};

// ---- command words ------------------------------------------------------------------------

TEST_F(TpuGdmaTest, CpyS2LCutsWIntoTwoCommands) {
    struct Case {
        data_type_t dtype;
        uint32_t size, prec;
    } cases[] = {{DT_INT8, 1, INT8}, {DT_FP32, 4, FP32}};
    for (const Case &c : cases) {
        const dim4 shape{1, 1, 1, 70000};
        const auto cmds = capture([&] {
            tpu_gdma_cpy_S2L(L(0, 0x40), G + 0x1000, &shape, nullptr, nullptr, c.dtype);
        });
        ASSERT_EQ(cmds.size(), 2u);
        const uint32_t eu = 64 / c.size;
        const int cs = (int)((70000 + eu - 1) / eu * eu);
        for (int i = 0; i < 2; i++) {
            const Cmd &k = cmds[i];
            EXPECT_EQ(k.f(GDMA_FUNC_F), (uint64_t)GDMA_TENSOR);
            EXPECT_EQ(k.f(GDMA_SPECIAL_FUNC), 0u);
            EXPECT_EQ(k.f(GDMA_STRIDE_EN), 1u);
            EXPECT_EQ(k.f(GDMA_SRC_FORMAT), c.prec);
            EXPECT_EQ(k.f(GDMA_CMD_ID), (uint64_t)i + 1);
            EXPECT_DIM4(k.src_shape(), (dim4{1, 1, 1, i == 0 ? 65535 : 4465}));
            EXPECT_DIM4(k.src_stride(), (dim4{70000, 70000, 70000, 1}));
            EXPECT_DIM4(k.dst_stride(), (dim4{cs, cs, 70000, 1}));
            // The second piece starts 65535 w strides further on both sides.
            EXPECT_EQ(k.src(), G + 0x1000 + (uint64_t)i * 65535 * c.size);
            EXPECT_EQ(k.dst(), kLocalBase + 0x40 + (uint64_t)i * 65535 * c.size);
        }
    }
}

TEST_F(TpuGdmaTest, CpyS2LCutsCAcrossLanesAndRows) {
    const dim4 shape{1, 70000, 1, 1};
    const auto cmds = capture(
        [&] { tpu_gdma_cpy_S2L(L(0, 0), G, &shape, nullptr, nullptr, DT_INT8); });
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_C), 65535u);
    EXPECT_EQ(cmds[1].f(GDMA_SRC_C), 4465u);
    // Aligned INT8 c stride 64: channel 65535 sits in lane 63, row 1023.
    EXPECT_EQ(cmds[1].dst(), cmds[0].dst() + (63u << 18) + 1023u * 64);
    EXPECT_EQ(cmds[1].src(), G + 65535);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{64 * 1094, 64, 1, 1}));
}

// Every dimension cut, n outermost and w innermost; the chunked members.
TEST_F(TpuGdmaTest, ChunkOrderAndAddresses) {
    const dim4 shape{65536, 2, 65537, 3};
    const dim4 ss{1000000, 400000, 5, 1};
    const dim4 ds{9000000, 300000, 4, 1};
    struct Piece {
        int64_t n, h;
        int nn, hh;
    } pieces[] = {{0, 0, 65535, 65535}, {0, 65535, 65535, 2}, {65535, 0, 1, 65535},
                  {65535, 65535, 1, 2}};
    const auto s2s = capture([&] { tpu_gdma_cpy_S2S(G + 8, G + 0x100, &shape, &ds, &ss, DT_FP16); });
    scalar_t v;
    v.u32 = 0xABCD;
    const auto fill = capture([&] { tpu_gdma_set_C_system(G + 8, v, &shape, &ds, DT_FP16); });
    ASSERT_EQ(s2s.size(), 4u);
    ASSERT_EQ(fill.size(), 4u);
    for (int i = 0; i < 4; i++) {
        const Piece &p = pieces[i];
        const dim4 ext{p.nn, 2, p.hh, 3};
        const uint64_t src_off = 2 * (uint64_t)(p.n * ss.n + p.h * ss.h);
        const uint64_t dst_off = 2 * (uint64_t)(p.n * ds.n + p.h * ds.h);
        EXPECT_DIM4(s2s[i].src_shape(), ext);
        EXPECT_DIM4(s2s[i].dst_shape(), ext);
        EXPECT_DIM4(s2s[i].src_stride(), ss);
        EXPECT_DIM4(s2s[i].dst_stride(), ds);
        EXPECT_EQ(s2s[i].src(), (G + 0x100 + src_off) & 0xffffffffffull) << i;
        EXPECT_EQ(s2s[i].dst(), (G + 8 + dst_off) & 0xffffffffffull) << i;
        EXPECT_EQ(s2s[i].f(GDMA_SRC_FORMAT), (uint64_t)FP16);

        EXPECT_EQ(fill[i].f(GDMA_FILL_CONST), 1u);
        EXPECT_EQ(fill[i].f(GDMA_CONST_VALUE), 0xABCDu);
        EXPECT_DIM4(fill[i].dst_shape(), ext);
        EXPECT_DIM4(fill[i].dst_stride(), ds);
        EXPECT_EQ(fill[i].dst(), (G + 8 + dst_off) & 0xffffffffffull) << i;
    }
}

TEST_F(TpuGdmaTest, CpyL2SCarriesTheLocalStridesFirst) {
    const dim4 shape{2, 3, 1, 70000};
    const auto cmds =
        capture([&] { tpu_gdma_cpy_L2S(G, L(2, 0x80), &shape, nullptr, nullptr, DT_INT8); });
    ASSERT_EQ(cmds.size(), 2u);
    // Source: aligned from lane 0 (whatever lane it starts in); destination
    // continuous.
    for (const Cmd &k : cmds) {
        EXPECT_DIM4(k.src_stride(), (dim4{70016, 70016, 70000, 1}));
        EXPECT_DIM4(k.dst_stride(), (dim4{210000, 70000, 70000, 1}));
        EXPECT_EQ(k.f(GDMA_SRC_N), 2u);
        EXPECT_EQ(k.f(GDMA_SRC_C), 3u);
    }
    EXPECT_EQ(cmds[0].src(), kLocalBase + (2u << 18) + 0x80);
    EXPECT_EQ(cmds[0].dst(), G);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_W), 65535u);
    EXPECT_EQ(cmds[1].src(), kLocalBase + (2u << 18) + 0x80 + 65535);
    EXPECT_EQ(cmds[1].dst(), G + 65535);
    EXPECT_EQ(cmds[1].f(GDMA_SRC_W), 4465u);
}

TEST_F(TpuGdmaTest, LocalDefaultStridesStartFromTheirLane) {
    // S2L into lane 5 with C 64: the n stride of a tensor starting in lane 0,
    // one c stride, not the two a lane-5 tensor needs.
    const dim4 shape{2, 64, 2, 8};
    auto cmds = capture(
        [&] { tpu_gdma_cpy_S2L(L(5, 0), G, &shape, nullptr, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{16, 16, 8, 1}));

    // L2L lays each side out from its own lane: 8 channels from lane 60 take
    // two lane rounds, from lane 1 one.
    const dim4 small{2, 8, 1, 16};
    cmds = capture(
        [&] { tpu_gdma_cpy_L2L(L(60, 0x100), L(1, 0x40), &small, nullptr, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{32, 16, 16, 1}));
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{16, 16, 16, 1}));
    EXPECT_EQ(cmds[0].src(), kLocalBase + (1u << 18) + 0x40);
    EXPECT_EQ(cmds[0].dst(), kLocalBase + (60u << 18) + 0x100);
    EXPECT_DIM4(cmds[0].dst_shape(), small);

    // The local fill also defaults from lane 0.
    scalar_t v;
    v.u32 = 7;
    cmds = capture([&] { tpu_gdma_set_C_local(L(5, 0), v, &shape, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{16, 16, 8, 1}));
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_CONST_VALUE), 7u);
}

TEST_F(TpuGdmaTest, NcTransposeForms) {
    const dim4 shape{2, 3, 4, 5};
    // No strides: the layout-free encoder, source dims (C, N, H, W).
    auto cmds = capture(
        [&] { tpu_gdma_cpy_nc_trans_S2L(L(3, 0), G, &shape, nullptr, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 0u);
    EXPECT_EQ(cmds[0].f(GDMA_SHAPE_COPY), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_SPECIAL_FUNC), (uint64_t)GDMA_SFUNC_NC_TRANS);
    EXPECT_DIM4(cmds[0].src_shape(), (dim4{3, 2, 4, 5}));
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{0, 0, 0, 0}));

    // Only the destination stride: the source is continuous of (C, N, H, W).
    const dim4 ds{100, 40, 5, 1};
    cmds = capture(
        [&] { tpu_gdma_cpy_nc_trans_S2L(L(3, 0), G, &shape, &ds, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 1u);
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{40, 20, 5, 1}));
    EXPECT_DIM4(cmds[0].dst_stride(), ds);
    EXPECT_DIM4(cmds[0].src_shape(), (dim4{3, 2, 4, 5}));

    // L2S with only the source stride: destination continuous of the shape.
    const dim4 ss{64, 32, 5, 1};
    cmds = capture(
        [&] { tpu_gdma_cpy_nc_trans_L2S(G, L(7, 0x40), &shape, nullptr, &ss, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].src_stride(), ss);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{60, 20, 5, 1}));
    EXPECT_EQ(cmds[0].src(), kLocalBase + (7u << 18) + 0x40);

    // L2L always with strides: the source aligned of (C, N, H, W) from its
    // lane (two channels from lane 63 take two lane rounds).
    cmds = capture(
        [&] { tpu_gdma_cpy_nc_trans_L2L(L(0, 0), L(63, 0), &shape, nullptr, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].src_shape(), (dim4{3, 2, 4, 5}));
    EXPECT_DIM4(cmds[0].dst_shape(), shape);
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{64, 32, 5, 1}));
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{32, 32, 5, 1}));
    EXPECT_EQ(cmds[0].f(GDMA_SPECIAL_FUNC), (uint64_t)GDMA_SFUNC_NC_TRANS);
}

TEST_F(TpuGdmaTest, GeneralCopyBetweenShapes) {
    const dim4 src_shape{1, 2, 3, 4}, dst_shape{1, 1, 1, 24};
    const auto cmds = capture([&] {
        tpu_gdma_general_cpy_S2L(L(4, 0x200), G + 64, &dst_shape, &src_shape, nullptr, nullptr,
                                 DT_FP32);
    });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].src_shape(), src_shape);
    EXPECT_DIM4(cmds[0].dst_shape(), dst_shape);
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{24, 12, 4, 1}));
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{32, 32, 24, 1}));
    EXPECT_EQ(cmds[0].dst(), kLocalBase + (4u << 18) + 0x200);

    const dim4 bad{1, 1, 1, 25};
    for (bool on : {true, false}) {
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        tpu_gdma_general_cpy_S2L(0, G, &bad, &src_shape, nullptr, nullptr,
                                                 DT_FP32);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kZelk, "tpu_gdma_general_cpy_S2L", "[0-9]+",
                                       "check_same_numel(src_shape, dst_shape)", "none."));
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        tpu_gdma_general_cpy_L2S(G, 0, &bad, &src_shape, nullptr, nullptr,
                                                 DT_FP32);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kZelk, "tpu_gdma_general_cpy_L2S", "[0-9]+",
                                       "check_same_numel(src_shape, dst_shape)", "none."));
    }
}

TEST_F(TpuGdmaTest, CwTransposeStrides) {
    const dim4 shape{2, 3, 4, 5};
    // No strides: all six 0, stride enable 0; the source read as (N, W, H, C).
    auto cmds = capture(
        [&] { tpu_gdma_cpy_cw_trans_S2S(G + 0x1000, G, &shape, nullptr, nullptr, DT_INT16); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_FUNC_F), (uint64_t)GDMA_CW_TRANS);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 0u);
    EXPECT_DIM4(cmds[0].src_shape(), (dim4{2, 5, 4, 3}));
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{0, 0, 0, 0}));
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{0, 0, 0, 0}));

    // Valid source stride: enable 1, the destination filled as continuous.
    const dim4 ss{200, 40, 10, 1};
    cmds = capture(
        [&] { tpu_gdma_cpy_cw_trans_S2S(G + 0x1000, G, &shape, nullptr, &ss, DT_INT16); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 1u);
    EXPECT_DIM4(cmds[0].src_stride(), (dim4{200, 40, 10, 0}));
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{60, 20, 5, 0}));

    // S2L: the local destination aligned from its own lane.
    cmds = capture(
        [&] { tpu_gdma_cpy_cw_trans_S2L(L(63, 0), G, &shape, nullptr, &ss, DT_INT16); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].dst_stride(), (dim4{64, 32, 5, 0}));
    EXPECT_EQ(cmds[0].dst(), kLocalBase + (63u << 18));

    const dim4 w2{200, 40, 10, 2};
    struct Case {
        std::function<void()> call;
        const char *func, *line, *expr;
    } cases[] = {
        {[&] { tpu_gdma_cpy_cw_trans_S2S(G, G, &shape, nullptr, &w2, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_S2S", "[0-9]+", "src_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_S2S(G, G, &shape, &w2, &w2, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_S2S", "[0-9]+", "dst_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_S2L(0, G, &shape, &w2, nullptr, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_S2L", "994", "dst_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_S2L(0, G, &shape, nullptr, &w2, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_S2L", "1003", "src_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_L2S(G, 0, &shape, &w2, nullptr, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_L2S", "1061", "dst_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_L2S(G, 0, &shape, nullptr, &w2, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_L2S", "1074", "src_stride->w == 1"},
        {[&] { tpu_gdma_cpy_cw_trans_L2L(0, 0, &shape, nullptr, &w2, DT_INT16); },
         "tpu_gdma_cpy_cw_trans_L2L", "[0-9]+", "src_stride->w == 1"},
        {[&] { tpu_gdma_channel_bcast_S2L(0, G, &shape, &w2, nullptr, DT_INT16); },
         "tpu_gdma_channel_bcast_S2L", "[0-9]+", "dst_stride->w == 1"},
        {[&] { tpu_gdma_channel_bcast_L2L(0, 0, &shape, nullptr, &w2, DT_INT16); },
         "tpu_gdma_channel_bcast_L2L", "[0-9]+", "src_stride->w == 1"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233),
                    request_re(c.func, c.line, c.expr))
            << c.func << " " << c.expr;
}

TEST_F(TpuGdmaTest, ChannelBroadcastStrides) {
    const dim4 shape{2, 10, 3, 5};
    auto cmds = capture(
        [&] { tpu_gdma_channel_bcast_S2L(L(4, 0), G, &shape, nullptr, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 0u);
    EXPECT_EQ(cmds[0].f(GDMA_SPECIAL_FUNC), (uint64_t)GDMA_SFUNC_C_BCAST);
    EXPECT_DIM4(cmds[0].dst_shape(), shape);

    const dim4 ds{64, 32, 5, 1};
    cmds = capture([&] { tpu_gdma_channel_bcast_S2L(L(4, 0), G, &shape, &ds, nullptr, DT_FP32); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 1u);
    // Source continuous of (N, 1, H, W): n 15, h 5.
    EXPECT_EQ(cmds[0].f(GDMA_SRC_NSTRIDE), 15u);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_HSTRIDE), 5u);
    EXPECT_EQ(cmds[0].f(GDMA_DST_NSTRIDE), 64u);
    EXPECT_EQ(cmds[0].f(GDMA_DST_HSTRIDE), 5u);

    // L2L: both aligned, each from its own lane.
    cmds = capture([&] {
        tpu_gdma_channel_bcast_L2L(L(60, 0), L(9, 0x40), &shape, nullptr, &ds, DT_FP32);
    });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_DST_NSTRIDE), 32u);  // 10 channels from lane 60: two rounds
    EXPECT_EQ(cmds[0].f(GDMA_SRC_NSTRIDE), 64u);
    EXPECT_EQ(cmds[0].src(), kLocalBase + (9u << 18) + 0x40);
}

TEST_F(TpuGdmaTest, MatrixAndVectorMoves) {
    // Transposed L2S passes rows and columns in each other's place.
    const auto a = capture([&] { tpu_gdma_matrix_trans_L2S(G, L(2, 0), 5, 9, 4, 9, DT_FP32); });
    const auto b = capture([&] { tpu_gdma_matrix_trans_S2L(L(2, 0), G, 5, 9, 4, 9, DT_FP32); });
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].f(GDMA_FUNC_F), (uint64_t)GDMA_MATRIX);
    EXPECT_EQ(a[0].f(GDMA_SPECIAL_FUNC), (uint64_t)GDMA_SFUNC_MATRIX_TRANS);
    EXPECT_EQ(a[0].f(GDMA_DST_H), 9u);
    EXPECT_EQ(a[0].f(GDMA_DST_W), 5u);
    EXPECT_EQ(b[0].f(GDMA_SRC_H), 5u);
    EXPECT_EQ(b[0].f(GDMA_SRC_W), 9u);

    // A vector move is the matrix move with one row and row stride 0.
    const auto v = capture([&] { tpu_gdma_vector_L2S(G + 64, L(3, 0x40), 100, 16, DT_INT16); });
    const auto m =
        capture([&] { tpu_gdma_matrix_L2S(G + 64, L(3, 0x40), 1, 100, 16, 0, DT_INT16); });
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(v[0].w, m[0].w);
    const auto vs = capture([&] { tpu_gdma_vector_S2L(L(3, 0x40), G + 64, 100, 16, DT_INT16); });
    const auto ms =
        capture([&] { tpu_gdma_matrix_S2L(L(3, 0x40), G + 64, 1, 100, 16, 0, DT_INT16); });
    ASSERT_EQ(vs.size(), 1u);
    EXPECT_EQ(vs[0].w, ms[0].w);
}

TEST_F(TpuGdmaTest, CompactAndFlatCopies) {
    const dim4 shape{2, 3, 4, 5};
    auto cmds = capture([&] { tpu_gdma_compact_nc_trans_S2L(L(1, 0), G, &shape, DT_INT8); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].src_shape(), (dim4{3, 2, 4, 5}));
    EXPECT_EQ(cmds[0].f(GDMA_SPECIAL_FUNC), (uint64_t)GDMA_SFUNC_NC_TRANS);
    cmds = capture([&] { tpu_gdma_compact_L2S(G, L(1, 0), &shape, DT_INT8); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_DIM4(cmds[0].src_shape(), shape);
    EXPECT_EQ(cmds[0].src(), kLocalBase + (1u << 18));

    cmds = capture([&] { EXPECT_EQ(tpu_gdma_system_cpy(G + 64, G + 128, 1000, DT_INT16), 0); });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_FUNC_F), (uint64_t)GDMA_GENERAL);
    EXPECT_EQ(cmds[0].f(GDMA_COPY_ELEM_NUM), 1000u);
    EXPECT_EQ(cmds[0].src(), G + 128);
    EXPECT_EQ(cmds[0].dst(), G + 64);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_FORMAT), (uint64_t)INT16);
}

TEST_F(TpuGdmaTest, ZeroBatchIssuesNothingZeroChannelIsRefused) {
    const dim4 none{0, 3, 4, 5};
    EXPECT_TRUE(capture([&] { tpu_gdma_cpy_S2L(0, G, &none, nullptr, nullptr, DT_INT8); }).empty());
    const dim4 zero_c{1, 0, 4, 5};
    EXPECT_EXIT(QK_DEATH(tpu_gdma_cpy_S2S(G, G + 64, &zero_c, nullptr, nullptr, DT_INT8)),
                testing::ExitedWithCode(255),
                "^" + qk_test::re_escape(
                          "ASSERT_FS qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd: "
                          "tensor_general_move_gen_cmd: ") +
                    "[0-9]+" + qk_test::re_escape(": src_C>0 && src_C<=GDMA_MAX_C\n") +
                    qk_test::re_escape("ASSERT info: src_C=0\n"));
}

// With the switch off an empty channel, row or column count moves nothing:
// the transfer records its one first chunk, however many chunks its other
// extents would cut (before, each of some 2^45 empty chunks was issued).
TEST_F(TpuGdmaTest, EmptyInnerExtentIssuesOneChunkWithTheSwitchOff) {
    const struct {
        dim4 shape;
        dim4 first;
    } cases[] = {
        {{2147483647, 2147483647, 0, 2147483647}, {65535, 65535, 0, 65535}},
        {{70000, 0, 70000, 1}, {65535, 0, 65535, 1}},
        // The 16-bit field keeps the low bits of -1.
        {{3, 2, 70000, -1}, {3, 2, 65535, 65535}},
    };
    for (const auto &k : cases) {
        const auto cmds = capture([&] {
            forbid_atomic_cmodel_assert();
            tpu_gdma_cpy_S2L(0, G, &k.shape, nullptr, nullptr, DT_FP32);
        });
        ASSERT_EQ(cmds.size(), 1u) << str(k.shape);
        EXPECT_DIM4(cmds[0].src_shape(), k.first);
        EXPECT_EQ(cmds[0].src(), G);
    }
}

// ---- id records and the guard ---------------------------------------------------------------

struct Transfer {
    const char *name;
    std::function<void()> call;
    uint32_t commands;
};

std::vector<Transfer> all_transfers() {
    static const dim4 s{1, 3, 4, 16};
    static const dim4 flat{1, 1, 1, 192};
    static const dim4 wide{1, 1, 2, 70000};
    static const dim4 row{1, 3, 4, 16};
    static const dim4 bits{1, 3, 1, 65536};
    scalar_t v;
    v.u32 = 3;
    return {
        {"cpy_S2L", [] { tpu_gdma_cpy_S2L(L(1, 0), G, &wide, nullptr, nullptr, DT_INT8); }, 2},
        {"cpy_L2S", [] { tpu_gdma_cpy_L2S(G, L(1, 0), &wide, nullptr, nullptr, DT_INT8); }, 2},
        {"cpy_S2S", [] { tpu_gdma_cpy_S2S(G, G + 0x40000, &wide, nullptr, nullptr, DT_INT8); },
         2},
        {"cpy_L2L", [] { tpu_gdma_cpy_L2L(L(1, 0), L(2, 0), &s, nullptr, nullptr, DT_FP32); },
         1},
        {"nc_S2L", [] { tpu_gdma_cpy_nc_trans_S2L(0, G, &s, nullptr, nullptr, DT_FP32); }, 1},
        {"nc_L2S", [] { tpu_gdma_cpy_nc_trans_L2S(G, 0, &s, nullptr, nullptr, DT_FP32); }, 1},
        {"nc_L2L", [] { tpu_gdma_cpy_nc_trans_L2L(0, L(0, 0x1000), &s, nullptr, nullptr,
                                                  DT_FP32); }, 1},
        {"nc_S2S", [] { tpu_gdma_cpy_nc_trans_S2S(G, G + 4096, &s, nullptr, nullptr, DT_FP32); },
         1},
        {"compact_S2L", [] { tpu_gdma_compact_S2L(0, G, &s, DT_FP32); }, 1},
        {"compact_L2S", [] { tpu_gdma_compact_L2S(G, 0, &s, DT_FP32); }, 1},
        {"compact_nc_S2L", [] { tpu_gdma_compact_nc_trans_S2L(0, G, &s, DT_FP32); }, 1},
        {"compact_nc_L2S", [] { tpu_gdma_compact_nc_trans_L2S(G, 0, &s, DT_FP32); }, 1},
        {"cw_S2L", [] { tpu_gdma_cpy_cw_trans_S2L(0, G, &s, nullptr, nullptr, DT_FP32); }, 1},
        {"cw_L2S", [] { tpu_gdma_cpy_cw_trans_L2S(G, 0, &s, nullptr, nullptr, DT_FP32); }, 1},
        {"cw_L2L", [] { tpu_gdma_cpy_cw_trans_L2L(0, L(0, 0x1000), &s, nullptr, nullptr,
                                                  DT_FP32); }, 1},
        {"cw_S2S", [] { tpu_gdma_cpy_cw_trans_S2S(G, G + 4096, &s, nullptr, nullptr, DT_FP32); },
         1},
        {"bcast_S2L", [] { tpu_gdma_channel_bcast_S2L(0, G, &s, nullptr, nullptr, DT_FP32); },
         1},
        {"bcast_L2L", [] { tpu_gdma_channel_bcast_L2L(L(0, 0x1000), 0, &s, nullptr, nullptr,
                                                      DT_FP32); }, 1},
        {"set_C_system", [v] { tpu_gdma_set_C_system(G, v, &wide, nullptr, DT_INT8); }, 2},
        {"set_C_local", [v] { tpu_gdma_set_C_local(0, v, &s, nullptr, DT_FP32); }, 1},
        {"matrix_S2L", [] { tpu_gdma_matrix_S2L(0, G, 4, 40, 16, 40, DT_FP32); }, 1},
        {"matrix_L2S", [] { tpu_gdma_matrix_L2S(G, 0, 4, 40, 16, 40, DT_FP32); }, 1},
        {"matrix_trans_S2L", [] { tpu_gdma_matrix_trans_S2L(0, G, 4, 40, 2, 40, DT_FP32); }, 1},
        {"matrix_trans_L2S", [] { tpu_gdma_matrix_trans_L2S(G, 0, 4, 40, 2, 40, DT_FP32); }, 1},
        {"vector_S2L", [] { tpu_gdma_vector_S2L(0, G, 100, 16, DT_FP32); }, 1},
        {"vector_L2S", [] { tpu_gdma_vector_L2S(G, 0, 100, 16, DT_FP32); }, 1},
        {"general_S2L", [] { tpu_gdma_general_cpy_S2L(0, G, &flat, &s, nullptr, nullptr,
                                                      DT_FP32); }, 1},
        {"general_L2S", [] { tpu_gdma_general_cpy_L2S(G, 0, &flat, &s, nullptr, nullptr,
                                                      DT_FP32); }, 1},
        {"system_cpy", [] { tpu_gdma_system_cpy(G, G + 4096, 100, DT_FP32); }, 1},
        {"gather_S2L", [] { tpu_gdma_h_gather_S2L(0, G, G + 8192, false, scalar_t{}, &row, 9,
                                                  nullptr, nullptr, nullptr, DT_FP32); }, 1},
        {"gather_L2S", [] { tpu_gdma_h_gather_L2S(G, 0, G + 8192, false, scalar_t{}, &row, 9,
                                                  nullptr, nullptr, nullptr, DT_FP32); }, 1},
        {"gather_L2L", [] { tpu_gdma_h_gather_L2L(0, L(0, 0x4000), L(0, 0x8000), true,
                                                  scalar_t{}, &row, 9, nullptr, nullptr,
                                                  nullptr, DT_FP32); }, 1},
        {"gather_S2S", [] { tpu_gdma_h_gather_S2S(G, G + 4096, G + 8192, false, scalar_t{}, &row,
                                                  9, nullptr, nullptr, nullptr, DT_FP32); }, 1},
        {"scatter_S2L", [] { tpu_gdma_h_scatter_S2L(0, G, G + 8192, false, &row, 9, nullptr,
                                                    nullptr, nullptr, DT_FP32); }, 1},
        {"scatter_L2S", [] { tpu_gdma_h_scatter_L2S(G, 0, G + 8192, false, &row, 9, nullptr,
                                                    nullptr, nullptr, DT_FP32); }, 1},
        {"scatter_L2L", [] { tpu_gdma_h_scatter_L2L(0, L(0, 0x4000), L(0, 0x8000), true, &row,
                                                    9, nullptr, nullptr, nullptr, DT_FP32); }, 1},
        {"scatter_S2S", [] { tpu_gdma_h_scatter_S2S(G, G + 4096, G + 8192, false, &row, 9,
                                                    nullptr, nullptr, nullptr, DT_FP32); }, 1},
        {"mask_select_L2S", [] { tpu_gdma_mask_select_L2S(G, 0, G + 8192, 0, &s, DT_FP32,
                                                          DT_INT8); }, 1},
        {"mask_select_S2S", [] { tpu_gdma_mask_select_S2S(G, G + 4096, L(0, 0x40), 1, &s,
                                                          DT_FP32, DT_INT32); }, 1},
        {"mask_select_with_ret", [] { tpu_gdma_mask_select_S2S_with_ret(G, G + 4096, G + 8192,
                                                                        0, &bits, DT_INT8,
                                                                        DT_UINT8); }, 1},
        {"nonzero_L2S", [] { tpu_gdma_nonzero_L2S(G, 0, &s, DT_INT32, 5); }, 1},
        {"nonzero_S2S", [] { tpu_gdma_nonzero_S2S(G, G + 4096, &s, DT_INT16, 5); }, 1},
    };
}

TEST_F(TpuGdmaTest, EveryTransferDrawsFromTheSectionRecordInsideASection) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    for (const Transfer &t : all_transfers()) {
        // Outside a section: the request's record.
        tpu_initialize();
        t.call();
        cmd_id_node bd{}, gdma{};
        tpu_get_parallel_id_node(&bd, &gdma);
        EXPECT_EQ(ids().gdma_cmd_id, t.commands) << t.name;
        EXPECT_EQ(ids().bd_cmd_id, 0u) << t.name;

        // Inside: the section's DMA record; the request's record keeps the
        // ids it had when the section opened.
        tpu_initialize();
        cmd_id_node seed{4, 10, 0, 0};
        tpu_set_id_node(&seed);
        tpu_parallel_start();
        t.call();
        tpu_get_parallel_id_node(&bd, &gdma);
        EXPECT_EQ(gdma.gdma_cmd_id, 10 + t.commands) << t.name;
        EXPECT_EQ(gdma.bd_cmd_id, 4u) << t.name;
        EXPECT_EQ(bd.gdma_cmd_id, 10u) << t.name;
        EXPECT_EQ(ids().gdma_cmd_id, 10u) << t.name;
        EXPECT_EQ(ids().in_parallel_state, 1u) << t.name;
        tpu_parallel_end();
        EXPECT_EQ(ids().gdma_cmd_id, 10 + t.commands) << t.name;
    }
    EXPECT_EQ(all_transfers().size(), 42u);
}

TEST_F(TpuGdmaTest, GuardAfterEveryCommand) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    const dim4 wide{1, 1, 1, 70000};
    // Outside a section the chunk that takes the DMA id past 522500 waits and
    // resets both ids; the next chunk then gets id 1.
    struct Case {
        uint32_t seed_gdma, gdma, bd;
    } cases[] = {{522498, 522500, 7}, {522499, 0, 0}, {522500, 1, 0}};
    for (const Case &c : cases) {
        cmd_id_node seed{7, c.seed_gdma, 0, 0};
        tpu_set_id_node(&seed);
        tpu_gdma_cpy_S2S(G, G + 0x20000, &wide, nullptr, nullptr, DT_INT8);
        EXPECT_EQ(ids().gdma_cmd_id, c.gdma) << c.seed_gdma;
        EXPECT_EQ(ids().bd_cmd_id, c.bd) << c.seed_gdma;
    }

    // Inside a section it never fires; the section's end does.
    cmd_id_node seed{7, 522500, 0, 0};
    tpu_set_id_node(&seed);
    tpu_parallel_start();
    tpu_gdma_cpy_S2S(G, G + 0x20000, &wide, nullptr, nullptr, DT_INT8);
    cmd_id_node gdma{};
    tpu_get_parallel_id_node(nullptr, &gdma);
    EXPECT_EQ(gdma.gdma_cmd_id, 522502u);
    EXPECT_EQ(ids().gdma_cmd_id, 522500u);
    tpu_parallel_end();
    EXPECT_EQ(ids().gdma_cmd_id, 0u);

    // With the guard switched off nothing resets.
    tpu_disable_check_id_node();
    tpu_set_id_node(&seed);
    tpu_gdma_cpy_S2S(G, G + 0x20000, &wide, nullptr, nullptr, DT_INT8);
    EXPECT_EQ(ids().gdma_cmd_id, 522502u);
}

// ---- row gather and scatter: command words and refusals ------------------------------------

TEST_F(TpuGdmaTest, GatherStrideDefaults) {
    const dim4 shape{1, 4, 10, 8};
    // All null: the engine's own layout, stride enable 0, strides 0.
    auto cmds = capture([&] {
        tpu_gdma_h_gather_S2S(G, G + 4096, G + 8192, false, scalar_t{}, &shape, 12, nullptr,
                              nullptr, nullptr, DT_FP32);
    });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_FUNC_F), (uint64_t)GDMA_GATHER);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 0u);
    for (uint32_t id : {GDMA_SG_SRC_CSTRIDE, GDMA_SG_SRC_HSTRIDE, GDMA_SG_DST_CSTRIDE,
                        GDMA_SG_DST_HSTRIDE, GDMA_SG_IDX_CSTRIDE, GDMA_SG_IDX_HSTRIDE})
        EXPECT_EQ(cmds[0].f(id), 0u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_C), 4u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_H), 12u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_W), 8u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_DST_H), 10u);

    // Only the index stride: the other two filled continuous, enable 1.
    const dim4 is{0, 0, 1, 1};
    scalar_t fill;
    fill.u32 = 0xffffffffu;
    cmds = capture([&] {
        tpu_gdma_h_gather_S2S(G, G + 4096, G + 8192, false, fill, &shape, 12, nullptr, nullptr,
                              &is, DT_FP32);
    });
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_CONST_VALUE), 0xffffffffu);
    EXPECT_EQ(cmds[0].f(GDMA_SG_DST_CSTRIDE), 80u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_DST_HSTRIDE), 8u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_CSTRIDE), 96u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_HSTRIDE), 8u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_IDX_CSTRIDE), 0u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_IDX_HSTRIDE), 1u);

    // A local index with H 10: aligned DT_UINT32 (1, C, 10, 1) from its own
    // lane, c stride 16, h stride 1; a local output aligned from its lane.
    const dim4 os{80, 80, 8, 1};
    cmds = capture([&] {
        tpu_gdma_h_gather_S2L(L(3, 0x100), G + 4096, L(61, 0x40), true, scalar_t{}, &shape, 12,
                              nullptr, nullptr, nullptr, DT_FP32);
        tpu_gdma_h_gather_S2S(G, G + 4096, L(61, 0x40), true, scalar_t{}, &shape, 12, &os,
                              nullptr, nullptr, DT_FP32);
        tpu_gdma_h_gather_S2L(L(62, 0x100), G + 4096, G, false, scalar_t{}, &shape, 12, nullptr,
                              &is, nullptr, DT_FP32);
    });
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].f(GDMA_STRIDE_EN), 0u);
    EXPECT_EQ(cmds[0].dst(), kLocalBase + (3u << 18) + 0x100);
    EXPECT_EQ(cmds[0].third(), kLocalBase + (61u << 18) + 0x40);
    EXPECT_EQ(cmds[1].f(GDMA_SG_IDX_CSTRIDE), 16u);
    EXPECT_EQ(cmds[1].f(GDMA_SG_IDX_HSTRIDE), 1u);
    EXPECT_EQ(cmds[1].f(GDMA_SG_DST_CSTRIDE), 80u);
    EXPECT_EQ(cmds[1].third(), kLocalBase + (61u << 18) + 0x40);
    // Output from lane 62: aligned c stride 80 (80 rounded to 16), h 8.
    EXPECT_EQ(cmds[2].f(GDMA_SG_DST_CSTRIDE), 80u);
    EXPECT_EQ(cmds[2].f(GDMA_SG_SRC_CSTRIDE), 0u);  // the given param stride
    EXPECT_EQ(cmds[2].f(GDMA_SG_IDX_CSTRIDE), 10u); // continuous (1, 4, 10, 1)
}

TEST_F(TpuGdmaTest, ScatterIndexLayoutFollowsTheParamRows) {
    // One index per param row: a default index layout of (N, C, param_h, 1).
    const dim4 shape{1, 3, 10, 4};
    const dim4 os{40, 40, 4, 1};
    auto cmds = capture([&] {
        tpu_gdma_h_scatter_S2S(G, G + 4096, G + 8192, false, &shape, 6, &os, nullptr, nullptr,
                               DT_INT16);
        tpu_gdma_h_scatter_S2L(L(0, 0), G + 4096, L(5, 0), true, &shape, 6, nullptr, nullptr,
                               nullptr, DT_INT16);
    });
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].f(GDMA_FUNC_F), (uint64_t)GDMA_SCATTER);
    EXPECT_EQ(cmds[0].f(GDMA_SG_IDX_CSTRIDE), 6u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_IDX_HSTRIDE), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_CSTRIDE), 24u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_SRC_H), 6u);
    EXPECT_EQ(cmds[0].f(GDMA_SG_DST_H), 10u);
    EXPECT_EQ(cmds[1].f(GDMA_STRIDE_EN), 0u);
    EXPECT_EQ(cmds[1].third(), kLocalBase + (5u << 18));
}

TEST_F(TpuGdmaTest, GatherAndScatterRefusals) {
    const dim4 n2{2, 1, 4, 4};
    const dim4 ok{1, 1, 4, 4};
    const dim4 w2{16, 16, 4, 2};
    const dim4 h2{4, 4, 2, 1};
    struct Case {
        std::function<void()> call;
        const char *func, *line, *expr;
    } cases[] = {
        {[&] { tpu_gdma_h_gather_S2L(0, G, G, false, scalar_t{}, &n2, 4, nullptr, nullptr,
                                     nullptr, DT_FP32); },
         "tpu_gdma_h_gather_S2L", "1796", "shape->n == 1"},
        {[&] { tpu_gdma_h_gather_S2L(0, G, G, false, scalar_t{}, &ok, 4, &w2, nullptr, nullptr,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2L", "1836", "output_stride->w == 1"},
        {[&] { tpu_gdma_h_gather_S2L(0, G, G, false, scalar_t{}, &ok, 4, nullptr, &w2, nullptr,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2L", "1844", "param_stride->w == 1"},
        {[&] { tpu_gdma_h_gather_S2L(0, G, G, false, scalar_t{}, &ok, 4, nullptr, nullptr, &h2,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2L", "1859", "index_stride->h == 1"},
        {[&] { tpu_gdma_h_gather_S2S(G, G, G, false, scalar_t{}, &n2, 4, nullptr, nullptr,
                                     nullptr, DT_FP32); },
         "tpu_gdma_h_gather_S2S", "2112", "shape->n == 1"},
        {[&] { tpu_gdma_h_gather_S2S(G, G, G, false, scalar_t{}, &ok, 4, &w2, &w2, &h2,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2S", "2148", "output_stride->w == 1"},
        {[&] { tpu_gdma_h_gather_S2S(G, G, G, false, scalar_t{}, &ok, 4, nullptr, &w2, &h2,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2S", "2156", "param_stride->w == 1"},
        {[&] { tpu_gdma_h_gather_S2S(G, G, G, false, scalar_t{}, &ok, 4, nullptr, nullptr, &h2,
                                     DT_FP32); },
         "tpu_gdma_h_gather_S2S", "2171", "index_stride->h == 1"},
        {[&] { tpu_gdma_h_scatter_S2S(G, G, G, false, &n2, 4, nullptr, nullptr, nullptr,
                                      DT_FP32); },
         "tpu_gdma_h_scatter_S2S", "2518", "shape->n == 1"},
        {[&] { tpu_gdma_h_scatter_S2S(G, G, G, false, &ok, 4, &w2, nullptr, nullptr, DT_FP32); },
         "tpu_gdma_h_scatter_S2S", "2553", "output_stride->w == 1"},
        {[&] { tpu_gdma_h_scatter_S2S(G, G, G, false, &ok, 4, nullptr, &w2, nullptr, DT_FP32); },
         "tpu_gdma_h_scatter_S2S", "2561", "param_stride->w == 1"},
        {[&] { tpu_gdma_h_scatter_S2S(G, G, G, false, &ok, 4, nullptr, nullptr, &h2, DT_FP32); },
         "tpu_gdma_h_scatter_S2S", "2576", "index_stride->h == 1"},
        {[&] { tpu_gdma_h_gather_L2S(G, 0, G, false, scalar_t{}, &n2, 4, nullptr, nullptr,
                                     nullptr, DT_FP32); },
         "tpu_gdma_h_gather_L2S", "[0-9]+", "shape->n == 1"},
        {[&] { tpu_gdma_h_gather_L2L(0, 0, G, false, scalar_t{}, &n2, 4, nullptr, nullptr,
                                     nullptr, DT_FP32); },
         "tpu_gdma_h_gather_L2L", "[0-9]+", "shape->n == 1"},
        {[&] { tpu_gdma_h_scatter_S2L(0, G, G, false, &ok, 4, nullptr, &w2, nullptr, DT_FP32); },
         "tpu_gdma_h_scatter_S2L", "[0-9]+", "param_stride->w == 1"},
        {[&] { tpu_gdma_h_scatter_L2S(G, 0, G, false, &ok, 4, nullptr, nullptr, &h2, DT_FP32); },
         "tpu_gdma_h_scatter_L2S", "[0-9]+", "index_stride->h == 1"},
        {[&] { tpu_gdma_h_scatter_L2L(0, 0, G, false, &n2, 4, nullptr, nullptr, nullptr,
                                      DT_FP32); },
         "tpu_gdma_h_scatter_L2L", "[0-9]+", "shape->n == 1"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233),
                    request_re(c.func, c.line, c.expr))
            << c.func << " " << c.expr;
}

// ---- masked select: command words and refusals -----------------------------------------------

TEST_F(TpuGdmaTest, MaskSelectFactorisesAFlatRun) {
    struct Case {
        dim4 shape;
        std::vector<dim4> extents;  // per command (n, c, h, w)
    } cases[] = {
        {{1, 3, 1, 65536}, {{1, 1, 4, 49152}}},
        {{2, 3, 5, 7}, {{1, 1, 1, 210}}},
        {{1, 1, 1, 65535}, {{1, 1, 1, 65535}}},
        {{1, 1, 32768, 65535}, {{1, 1, 32768, 65535}}},
        {{1, 1, 1, 0}, {}},
        {{0, 5, 5, 5}, {}},
        // 2 x 65537: the prime cofactor leaves 65537 commands of 2 elements;
        // the first and the last are compared below.
        {{1, 2, 1, 65537}, {{1, 1, 1, 2}}},
    };
    for (const Case &c : cases) {
        int ret = -1;
        const auto cmds = capture([&] {
            ret = tpu_gdma_mask_select_S2S_with_ret(G + 0x100000, G, G + 0x400000, 0, &c.shape,
                                                    DT_INT8, DT_UINT8);
        });
        EXPECT_EQ(ret, 0) << str(c.shape);  // the model is off: nothing counted
        if (c.extents.empty()) {
            EXPECT_TRUE(cmds.empty()) << str(c.shape);
            continue;
        }
        const int64_t count = (int64_t)c.shape.n * c.shape.c * c.shape.h * c.shape.w;
        const dim4 &e = c.extents[0];
        const int64_t block = (int64_t)e.n * e.c * e.h * e.w;
        ASSERT_EQ((int64_t)cmds.size(), count / block) << str(c.shape);
        for (size_t k = 0; k < cmds.size(); k += cmds.size() > 2 ? cmds.size() - 1 : 1) {
            EXPECT_EQ(cmds[k].f(GDMA_FUNC_F), (uint64_t)GDMA_MASK_SELECT);
            EXPECT_DIM4(cmds[k].src_shape(), e);
            EXPECT_EQ(cmds[k].src(), G + k * block);
            EXPECT_EQ(cmds[k].third(), G + 0x400000 + k * block);
            // Nothing was selected, so every piece packs at the start.
            EXPECT_EQ(cmds[k].dst(), G + 0x100000);
        }
    }
}

TEST_F(TpuGdmaTest, MaskSelectElementCountLimit) {
    struct Case {
        dim4 shape;
    } cases[] = {{{65536, 32768, 1, 1}}, {{1, 65536, 32768, 1}}, {{1, 1, 65536, 32768}},
                 {{-1, 1, 1, 1}}, {{2147483647, 2, -1, 1}}};
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(tpu_gdma_mask_select_S2S_with_ret(G, G, G, 0, &c.shape, DT_INT8,
                                                               DT_INT8)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kZelk, "tpu_gdma_mask_select_S2S_with_ret", "1316",
                                       "num_numel_ <= (2147483647)", "none."))
            << str(c.shape);
    // A negative extent after a valid N makes a negative count: nothing to do.
    const dim4 neg{1, -3, 1, 1};
    EXPECT_TRUE(capture([&] {
                    EXPECT_EQ(tpu_gdma_mask_select_S2S_with_ret(G, G, G, 0, &neg, DT_INT8,
                                                                DT_INT8),
                              0);
                }).empty());
}

TEST_F(TpuGdmaTest, MaskSelectAndNonzeroWords) {
    const dim4 shape{1, 2, 3, 16};
    const auto cmds = capture([&] {
        tpu_gdma_mask_select_L2S(G + 64, L(7, 0x40), G + 4096, 0, &shape, DT_FP16, DT_INT16);
        tpu_gdma_mask_select_L2S(G + 64, L(7, 0x40), L(9, 0x80), 1, &shape, DT_FP16, DT_INT32);
        EXPECT_EQ(tpu_gdma_mask_select_S2S_with_ret(G + 64, G, L(9, 0x80), 1, &shape, DT_FP16,
                                                    DT_INT32),
                  0);
        tpu_gdma_nonzero_L2S(G + 64, L(2, 0xC0), &shape, DT_UINT8, 100);
        tpu_gdma_nonzero_S2S(G + 64, G + 128, &shape, DT_INT32, 7);
        EXPECT_EQ(tpu_gdma_get_filter_num(), 0u);
    });
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0].src(), kLocalBase + (7u << 18) + 0x40);
    EXPECT_EQ(cmds[0].third(), G + 4096);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_FORMAT), (uint64_t)FP16);
    EXPECT_EQ(cmds[0].f(GDMA_SECOND_FORMAT), (uint64_t)INT16);
    EXPECT_EQ(cmds[1].third(), kLocalBase + (9u << 18) + 0x80);
    EXPECT_EQ(cmds[1].f(GDMA_SECOND_FORMAT), (uint64_t)INT32);
    EXPECT_EQ(cmds[2].src(), G);
    EXPECT_EQ(cmds[2].third(), kLocalBase + (9u << 18) + 0x80);
    EXPECT_DIM4(cmds[2].src_shape(), shape);
    EXPECT_EQ(cmds[3].f(GDMA_FUNC_F), (uint64_t)GDMA_NONZERO);
    EXPECT_EQ(cmds[3].src(), kLocalBase + (2u << 18) + 0xC0);
    EXPECT_EQ(cmds[3].f(GDMA_SECOND_FORMAT), (uint64_t)INT32);
    EXPECT_EQ(cmds[3].f(GDMA_NONZERO_VALUE), 100u);
    EXPECT_EQ(cmds[4].src(), G + 128);
    EXPECT_EQ(cmds[4].f(GDMA_SRC_FORMAT), (uint64_t)INT32);
    EXPECT_EQ(cmds[4].f(GDMA_NONZERO_VALUE), 7u);
}

// ---- with the model: bytes against plain reference loops --------------------------------------

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

TEST_F(TpuGdmaTest, WideRowLandsWholeInLaneZero) {
    const dim4 shape{1, 1, 1, 70000};
    const auto src = pattern(70000, 1);
    put(G, src.data(), src.size());
    tpu_gdma_cpy_S2L(L(0, 0), G, &shape, nullptr, nullptr, DT_INT8);
    tpu_gdma_cpy_L2S(G + 0x20000, L(0, 0), &shape, nullptr, nullptr, DT_INT8);
    tpu_poll();
    EXPECT_EQ(memcmp(get_local_memaddr_by_node(0, 0), src.data(), src.size()), 0);
    EXPECT_EQ(get<uint8_t>(G + 0x20000, 70000), src);
    EXPECT_EQ(ids().gdma_cmd_id, 4u);
}

TEST_F(TpuGdmaTest, WideFp32RowPastTheLaneIsRefusedByTheModel) {
    const dim4 shape{1, 1, 1, 70000};
    EXPECT_EXIT(QK_DEATH({
                    tpu_gdma_cpy_S2L(L(0, 0), G, &shape, nullptr, nullptr, DT_FP32);
                    tpu_poll();
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "neuron_move", "[0-9]+",
                                   "(0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && "
                                   "((u64)(dst_mem_base) + (u64)(dst_total_len)) <= "
                                   "(u64)dst_mem_size",
                                   "start=262140, len=17860 is out of mem range (min_addr=0, "
                                   "max_addr=262144)"));
}

TEST_F(TpuGdmaTest, StridedLoadAndStore) {
    // (2, 70, 3, 5) FP32 from a source with rows padded to 8, into lane 3.
    const dim4 shape{2, 70, 3, 5};
    const dim4 ss{70 * 24, 24, 8, 1};
    const auto src = pattern(2 * 70 * 24 * 4, 2);
    put(G, src.data(), src.size());
    const local_addr_t dst = L(3, 0x100);
    tpu_gdma_cpy_S2L(dst, G, &shape, nullptr, &ss, DT_FP32);
    tpu_gdma_cpy_L2S(G + 0x100000, dst, &shape, nullptr, nullptr, DT_FP32);
    tpu_poll();
    // Aligned from lane 0: c stride 16, n stride 16 * 2; channel c in lane
    // (3 + c) % 64, row (3 + c) / 64.
    auto src_at = [&](int n, int c, int h, int w) {
        uint32_t v;
        memcpy(&v, &src[4 * (n * ss.n + c * ss.c + h * ss.h + w)], 4);
        return v;
    };
    const auto back = get<uint32_t>(G + 0x100000, 2 * 70 * 15);
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 70; c++)
            for (int h = 0; h < 3; h++)
                for (int w = 0; w < 5; w++) {
                    const uint32_t lane = (3 + c) % 64, row = (3 + c) / 64;
                    const uint64_t off = 0x100 + 4 * (n * 32 + row * 16 + h * 5 + w);
                    ASSERT_EQ(local_at<uint32_t>(lane, off), src_at(n, c, h, w))
                        << n << "," << c << "," << h << "," << w;
                    ASSERT_EQ(back[((n * 70 + c) * 3 + h) * 5 + w], src_at(n, c, h, w));
                }
}

TEST_F(TpuGdmaTest, ChunkedSystemCopyAndFill) {
    // Two rows of 70000 INT16 with a padded source: two commands.
    const dim4 shape{1, 1, 2, 70000};
    const dim4 ss{140020, 140020, 70010, 1};
    const auto src = pattern(140020 * 2, 3);
    put(G, src.data(), src.size());
    const std::vector<uint8_t> guard(2 * 140000 + 64, 0xEE);
    put(G + 0x100000, guard.data(), guard.size());
    EXPECT_EQ(tpu_gdma_cpy_S2S(G + 0x100000, G, &shape, nullptr, &ss, DT_INT16), 0);
    tpu_poll();
    const auto out = get<uint8_t>(G + 0x100000, guard.size());
    for (int h = 0; h < 2; h++)
        ASSERT_EQ(memcmp(&out[h * 140000], &src[h * 140020], 140000), 0) << h;
    for (size_t i = 280000; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << i;

    // A fill with a w stride of 2: every other FP16 element.
    put(G + 0x100000, guard.data(), guard.size());
    const dim4 fshape{1, 1, 1, 70000};
    const dim4 fs{140000, 140000, 140000, 2};
    scalar_t v;
    v.u32 = 0xFFFF3C00u;  // only the low two bytes are used
    tpu_gdma_set_C_system(G + 0x100000, v, &fshape, &fs, DT_FP16);
    tpu_poll();
    const auto filled = get<uint16_t>(G + 0x100000, 140000);
    for (size_t i = 0; i < filled.size(); i++)
        ASSERT_EQ(filled[i], i % 2 == 0 ? 0x3C00 : 0xEEEE) << i;
    EXPECT_EQ(get<uint8_t>(G + 0x100000 + 280000, 1)[0], 0xEE);
}

TEST_F(TpuGdmaTest, LayoutChangingMoves) {
    const dim4 shape{2, 3, 4, 5};  // destination shape
    const auto src = pattern(120 * 4, 4);
    put(G, src.data(), src.size());
    auto word = [&](size_t i) {
        uint32_t v;
        memcpy(&v, &src[4 * i], 4);
        return v;
    };

    // N/C exchange into lane 10: destination (n, c, h, w) = source (c, n, h, w).
    tpu_gdma_cpy_nc_trans_S2L(L(10, 0), G, &shape, nullptr, nullptr, DT_FP32);
    // C/W exchange into lane 0 at 0x1000: destination (n, c, h, w) = source (n, w, h, c).
    tpu_gdma_cpy_cw_trans_S2L(L(0, 0x1000), G, &shape, nullptr, nullptr, DT_FP32);
    // The same flat 120 words reshaped into (1, 1, 1, 120) at lane 5.
    const dim4 flat{1, 1, 1, 120};
    tpu_gdma_general_cpy_S2L(L(5, 0x2000), G, &flat, &shape, nullptr, nullptr, DT_FP32);
    // Local to local: the nc result copied to lane 40.
    tpu_gdma_cpy_L2L(L(40, 0x3000), L(10, 0), &shape, nullptr, nullptr, DT_FP32);
    tpu_poll();

    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 3; c++)
            for (int h = 0; h < 4; h++)
                for (int w = 0; w < 5; w++) {
                    const uint64_t plane = 4 * (n * 32 + h * 5 + w);  // aligned c stride 32
                    EXPECT_EQ(local_at<uint32_t>(10 + c, plane),
                              word(((c * 2 + n) * 4 + h) * 5 + w));
                    EXPECT_EQ(local_at<uint32_t>(40 + c, 0x3000 + plane),
                              word(((c * 2 + n) * 4 + h) * 5 + w));
                    // Source (n, w, h, c) of the view (2, 5, 4, 3).
                    EXPECT_EQ(local_at<uint32_t>(c, 0x1000 + plane),
                              word(((n * 5 + w) * 4 + h) * 3 + c));
                }
    for (int i = 0; i < 120; i++) EXPECT_EQ(local_at<uint32_t>(5, 0x2000 + 4 * i), word(i)) << i;
}

TEST_F(TpuGdmaTest, BroadcastFillMatrixAndFlatCopy) {
    // One channel (2, 1, 3, 5) INT16 into the 6 last lanes (a broadcast does
    // not wrap around the lanes).
    const dim4 shape{2, 6, 3, 5};
    const auto src = pattern(2 * 15 * 2, 5);
    put(G, src.data(), src.size());
    tpu_gdma_channel_bcast_S2L(L(58, 0x400), G, &shape, nullptr, nullptr, DT_INT16);
    // A local fill of (1, 3, 2, 7) INT8 from lane 0 with value 0x5A.
    const dim4 fshape{1, 3, 2, 7};
    scalar_t v;
    v.u32 = 0x5A;
    tpu_gdma_set_C_local(L(0, 0x800), v, &fshape, nullptr, DT_INT8);
    // A 3 x 40 FP32 matrix with row stride 50, 16 columns per channel, into lane 2.
    const auto msrc = pattern(3 * 50 * 4, 6);
    put(G + 0x1000, msrc.data(), msrc.size());
    tpu_gdma_matrix_S2L(L(2, 0xC00), G + 0x1000, 3, 40, 16, 50, DT_FP32);
    // A flat copy of 300 INT16.
    tpu_gdma_system_cpy(G + 0x8000, G + 0x1000, 300, DT_INT16);
    tpu_poll();

    for (int c = 0; c < 6; c++)
        for (int n = 0; n < 2; n++)
            for (int i = 0; i < 15; i++) {
                // Aligned INT16: c stride 32, n stride 32.
                uint16_t want;
                memcpy(&want, &src[2 * (n * 15 + i)], 2);
                EXPECT_EQ(local_at<uint16_t>(58 + c, 0x400 + 2 * (n * 32 + i)), want)
                    << c << "," << n << "," << i;
            }
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 14; i++) EXPECT_EQ(local_at<uint8_t>(c, 0x800 + i), 0x5A) << c;
    EXPECT_NE(local_at<uint8_t>(0, 0x800 + 14), 0x5A);  // the plane's padding is not filled
    for (int r = 0; r < 3; r++)
        for (int col = 0; col < 40; col++) {
            const int ch = col / 16;  // c stride 16, n stride 16 * 1
            uint32_t want;
            memcpy(&want, &msrc[4 * (r * 50 + col)], 4);
            EXPECT_EQ(local_at<uint32_t>(2 + ch, 0xC00 + 4 * (r * 16 + col % 16)), want)
                << r << "," << col;
        }
    EXPECT_EQ(get<uint8_t>(G + 0x8000, 600),
              std::vector<uint8_t>(msrc.begin(), msrc.begin() + 600));
}

// ---- gather, scatter, masked select and nonzero with the model -----------------------------------

TEST_F(TpuGdmaTest, GatherAndScatterRows) {
    // Param (1, 2, 5, 3) INT32; index (1, 2, 4, 1): output rows from param rows,
    // index 7 out of range takes the fill value.
    const dim4 shape{1, 2, 4, 3};
    std::vector<int32_t> param(30);
    for (int i = 0; i < 30; i++) param[i] = 1000 + i;
    const uint32_t index[8] = {4, 0, 7, 2, 1, 1, 3, 0};
    put(G, param.data(), 120);
    put(G + 0x1000, index, sizeof(index));
    scalar_t fill;
    fill.u32 = 0xFFFFFFFFu;
    tpu_gdma_h_gather_S2S(G + 0x2000, G, G + 0x1000, false, fill, &shape, 5, nullptr, nullptr,
                          nullptr, DT_INT32);
    // Scatter the 5 param rows of each channel into a 4-row output by index
    // (one index per param row); rows with indices out of range are skipped.
    const uint32_t sidx[10] = {3, 9, 0, 1, 3, 2, 2, 0, 5, 1};
    put(G + 0x3000, sidx, sizeof(sidx));
    const std::vector<int32_t> zeros(24, -5);
    put(G + 0x4000, zeros.data(), 96);
    const dim4 sshape{1, 2, 4, 3};
    tpu_gdma_h_scatter_S2S(G + 0x4000, G, G + 0x3000, false, &sshape, 5, nullptr, nullptr,
                           nullptr, DT_INT32);
    tpu_poll();

    const auto out = get<int32_t>(G + 0x2000, 24);
    for (int c = 0; c < 2; c++)
        for (int h = 0; h < 4; h++)
            for (int w = 0; w < 3; w++) {
                const uint32_t i = index[c * 4 + h];
                const int32_t want = i < 5 ? param[(c * 5 + i) * 3 + w] : -1;
                EXPECT_EQ(out[(c * 4 + h) * 3 + w], want) << c << "," << h << "," << w;
            }
    std::vector<int32_t> ref(zeros);
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 5; k++) {
            const uint32_t t = sidx[c * 5 + k];
            if (t >= 4) continue;
            for (int w = 0; w < 3; w++) ref[(c * 4 + t) * 3 + w] = param[(c * 5 + k) * 3 + w];
        }
    EXPECT_EQ(get<int32_t>(G + 0x4000, 24), ref);
}

TEST_F(TpuGdmaTest, MaskSelectWithCount) {
    struct Case {
        dim4 shape;
        uint32_t seed;
    } cases[] = {{{1, 3, 1, 65536}, 7}, {{2, 3, 5, 7}, 8}, {{1, 1, 1, 1}, 9}};
    for (const Case &c : cases) {
        const size_t count = (size_t)c.shape.n * c.shape.c * c.shape.h * c.shape.w;
        const auto src = pattern(count * 2, c.seed);
        auto mask = pattern(count, c.seed + 100);
        for (auto &m : mask) m = m % 3 == 0 ? 0 : m;
        if (count == 1) mask[0] = 1;
        put(G, src.data(), src.size());
        put(G + 0x200000, mask.data(), mask.size());
        const std::vector<uint8_t> guard(count * 2 + 64, 0xEE);
        put(G + 0x400000, guard.data(), guard.size());
        std::vector<uint16_t> ref;
        for (size_t i = 0; i < count; i++)
            if (mask[i]) ref.push_back((uint16_t)(src[2 * i] | src[2 * i + 1] << 8));
        EXPECT_EQ(tpu_gdma_mask_select_S2S_with_ret(G + 0x400000, G, G + 0x200000, 0, &c.shape,
                                                    DT_FP16, DT_UINT8),
                  (int)ref.size())
            << str(c.shape);
        EXPECT_EQ(get<uint16_t>(G + 0x400000, ref.size()), ref) << str(c.shape);
        EXPECT_EQ(get<uint16_t>(G + 0x400000 + 2 * ref.size(), 1)[0], 0xEEEE) << str(c.shape);
    }
}

TEST_F(TpuGdmaTest, MaskSelectOfAPrimeCountElementByElement) {
    const dim4 shape{1, 1, 1, 65537};
    std::vector<int32_t> src(65537), mask(65537);
    for (int i = 0; i < 65537; i++) {
        src[i] = i * 3 - 7;
        mask[i] = (i % 5 == 1 || i % 7 == 0) ? i + 1 : 0;
    }
    put(G, src.data(), src.size() * 4);
    put(G + 0x100000, mask.data(), mask.size() * 4);
    std::vector<int32_t> ref;
    for (int i = 0; i < 65537; i++)
        if (mask[i]) ref.push_back(src[i]);
    EXPECT_EQ(tpu_gdma_mask_select_S2S_with_ret(G + 0x200000, G, G + 0x100000, 0, &shape,
                                                DT_INT32, DT_INT32),
              (int)ref.size());
    EXPECT_EQ(get<int32_t>(G + 0x200000, ref.size()), ref);
    EXPECT_EQ(ids().gdma_cmd_id, 65537u);
}

TEST_F(TpuGdmaTest, LocalMaskAndNonzero) {
    // Local INT8 mask in lane 4 over (1, 2, 1, 64) FP32 in system memory.
    const dim4 shape{1, 2, 1, 64};
    std::vector<float> src(128);
    for (int i = 0; i < 128; i++) src[i] = (float)i * 0.5f;
    put(G, src.data(), 512);
    std::vector<float> ref;
    for (int c = 0; c < 2; c++)
        for (int w = 0; w < 64; w++) {
            const int8_t m = (int8_t)((w * 7 + c) % 4 == 0);
            local_put<int8_t>(4 + c, 0x40 + w, m);
            if (m) ref.push_back(src[c * 64 + w]);
        }
    EXPECT_EQ(tpu_gdma_mask_select_S2S_with_ret(G + 0x1000, G, L(4, 0x40), 1, &shape, DT_FP32,
                                                DT_INT8),
              (int)ref.size());
    EXPECT_EQ(get<float>(G + 0x1000, ref.size()), ref);

    // Nonzero of the same local mask (as UINT8) and of a system INT16 run,
    // with base indices; counted with the query.
    tpu_gdma_nonzero_L2S(G + 0x2000, L(4, 0x40), &shape, DT_UINT8, 1000);
    EXPECT_EQ(tpu_gdma_get_filter_num(), ref.size());
    std::vector<uint32_t> nz_ref;
    for (int c = 0; c < 2; c++)
        for (int w = 0; w < 64; w++)
            if ((w * 7 + c) % 4 == 0) nz_ref.push_back(1000 + c * 64 + w);
    EXPECT_EQ(get<uint32_t>(G + 0x2000, nz_ref.size()), nz_ref);

    const int16_t run[6] = {0, 5, 0, -1, 0, 0};
    put(G + 0x3000, run, sizeof(run));
    const dim4 rshape{1, 1, 2, 3};
    tpu_gdma_nonzero_S2S(G + 0x4000, G + 0x3000, &rshape, DT_INT16, 3);
    EXPECT_EQ(tpu_gdma_get_filter_num(), 2u);
    EXPECT_EQ(get<uint32_t>(G + 0x4000, 2), (std::vector<uint32_t>{4, 6}));

    // Inside a parallel section the query waits on the section's DMA record.
    tpu_parallel_start();
    tpu_gdma_nonzero_S2S(G + 0x5000, G + 0x3000, &rshape, DT_INT16, 0);
    EXPECT_EQ(tpu_gdma_get_filter_num(), 2u);
    tpu_parallel_end();
    EXPECT_EQ(get<uint32_t>(G + 0x5000, 2), (std::vector<uint32_t>{1, 3}));
    tpu_poll();
}

}  // namespace

}  // namespace kernel_tpu_gdma_test
