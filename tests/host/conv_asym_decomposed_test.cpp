// The asymmetric int8 convolution with windows the convolution command
// cannot hold: dilations of 16 or more (phases of dense convolutions over
// strided views) and strides of 16 or more (gathered kernel chunks summed
// into one result). The host posts a kernel registered by name through the
// ring, the firmware runs the layer, the engine threads execute it, and the
// output read back is compared with the plain integer reference. Commands
// come from the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_fields.h"
#include "common/death_helpers.h"
#include "conv_fields.h"
#include "host/conv_asym_test_util.h"
#include "qk_fatal.h"

namespace host_conv_asym_decomposed_test {

namespace {

using qk_test::asym_case;
using qk_test::asym_run;

constexpr uint64_t kMem = 64ull << 20;
constexpr const char *kPath = "firmware_core/src/global_layer/qet9k/nodechip_conv_quant_parallel";
constexpr const char *kFnDil = "_conv_quant_asym_parallel_for_dilation_special_case";
constexpr const char *kFnStr = "_conv_quant_asym_parallel_for_stride_special_case";

uint64_t field(const std::vector<uint32_t> &cmd, uint32_t id) {
    return get_reg_id_val(cmd.data(), id);
}

std::vector<const std::vector<uint32_t> *> convs(const qk_test::posted &p) {
    std::vector<const std::vector<uint32_t> *> out;
    for (const auto &c : p.bd)
        if (field(c, BD_FUNC_F) == BD_CONV) out.push_back(&c);
    return out;
}

// Chunk sizes of the stride path: the largest divisor from 15 down to 2 in a
// dimension whose stride is 16 or more, else the whole kernel.
int chunk(int k, int s) {
    if (s < 16) return k;
    for (int d = 15; d >= 2; d--)
        if (k % d == 0) return d;
    return 1;
}

// Each channel's weights in chunk order: chunk j = r x (kw / cw) + c is the
// sub-kernel of rows r x ch .. and columns c x cw .. in the block layout.
std::vector<int64_t> chunk_weights(const asym_case &k) {
    const qk_test::conv_geom &c = k.c;
    const int ch = chunk(c.kh, c.sh), cw = chunk(c.kw, c.sw);
    qk_test::conv_geom sub = c;
    sub.kh = ch;
    sub.kw = cw;
    std::vector<std::vector<int64_t>> parts;
    for (int r = 0; r < c.kh / ch; r++)
        for (int q = 0; q < c.kw / cw; q++) {
            std::vector<int64_t> w((size_t)c.oc * c.ic_g() * ch * cw);
            for (int o = 0; o < c.oc; o++)
                for (int i = 0; i < c.ic_g(); i++)
                    for (int y = 0; y < ch; y++)
                        for (int x = 0; x < cw; x++)
                            w[(((size_t)o * c.ic_g() + i) * ch + y) * cw + x] =
                                k.w[(((size_t)o * c.ic_g() + i) * c.kh + r * ch + y) * c.kw +
                                    q * cw + x];
            parts.push_back(qk_test::weights_int8(sub, w));
        }
    const size_t S = parts[0].size() / c.oc;
    std::vector<int64_t> out(S * parts.size() * c.oc);
    for (size_t j = 0; j < parts.size(); j++)
        for (int o = 0; o < c.oc; o++)
            for (size_t e = 0; e < S; e++)
                out[((size_t)o * parts.size() + j) * S + e] = parts[j][o * S + e];
    return out;
}

// The weight tensor of the stride path: mode 0 chunk-major (chunk j of
// channel o at element (j x oc + o) x S), packed modes with each channel's
// block in chunk order.
std::vector<uint8_t> stride_weights(const asym_case &k) {
    const qk_test::conv_geom &c = k.c;
    const std::vector<int64_t> ordered = chunk_weights(k);
    const size_t blk = ordered.size() / c.oc;
    const size_t S = (size_t)qk_test::ic_al(c) * chunk(c.kh, c.sh) * chunk(c.kw, c.sw);
    const size_t nchunks = blk / S;
    if (k.mode == 0) {
        std::vector<int64_t> out(ordered.size());
        for (size_t j = 0; j < nchunks; j++)
            for (int o = 0; o < c.oc; o++)
                for (size_t e = 0; e < S; e++)
                    out[(j * c.oc + o) * S + e] = ordered[(o * nchunks + j) * S + e];
        return qk_test::enc(out, k.wdt);
    }
    std::vector<uint8_t> packed = qk_test::packed_weights(k);
    const int Lw = (c.oc + 63) / 64;
    int words = k.mode == 2 ? (Lw - 1) * 16 + 3 + (k.bias ? Lw : 0) : (k.bias ? Lw : 0);
    words = (words + 15) / 16 * 16;
    const size_t Bw = (size_t)words * 4 + Lw * blk;
    for (int o = 0; o < c.oc; o++)
        for (size_t e = 0; e < blk; e++)
            packed[(o % 64) * Bw + words * 4 + (o / 64) * blk + e] = (uint8_t)ordered[o * blk + e];
    return packed;
}

bool stride_path(const asym_case &k) { return k.c.sh > 15 || k.c.sw > 15; }

// Runs a case with the weights its path reads.
asym_run run(const asym_case &k, bool checks = true) {
    qk_test::asym_call a = qk_test::place_asym(k);
    if (stride_path(k)) qk_test::put_bytes(a.w, stride_weights(k));
    const std::vector<uint8_t> payload = qk_test::asym_payload(a);
    if (!checks) forbid_atomic_cmodel_assert();
    asym_run r;
    r.p = qk_test::post_recorded(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
    allow_atomic_cmodel_assert();
    r.raw = qk_test::get_bytes(a.y, qk_test::out_bytes(k));
    r.y = qk_test::dec(r.raw, k.sdt());
    return r;
}

class ConvAsymDecomposed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// A case of the table: geometry, forms and data options.
struct geo_case {
    const char *name;
    qk_test::conv_geom c;
    bool per_channel, bias;
    int mode;
    int convs;  // convolutions issued (0: not counted)
};

void run_table(const std::vector<geo_case> &cases, uint32_t seed) {
    for (const geo_case &g : cases) {
        SCOPED_TRACE(g.name);
        asym_case k;
        k.c = g.c;
        k.kzp_const = k.pad_const = !g.per_channel;
        k.kzp_val = 3;
        k.pad_val = -11;
        k.bias = g.bias;
        k.mode = g.mode;
        qk_test::fill_data(k, seed++);
        const asym_run r = run(k);
        EXPECT_EQ(r.p.ret, 0) << r.p.text;
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        if (g.convs > 0) {
            EXPECT_EQ(convs(r.p).size(), (size_t)g.convs);
        }
        // No command of zero extent.
        for (const auto *c : convs(r.p)) {
            EXPECT_GT(field(*c, CONV_INPUT_H), 0u);
            EXPECT_GT(field(*c, CONV_INPUT_W), 0u);
        }
    }
}

// ---- dilation path -----------------------------------------------------------------

TEST_F(ConvAsymDecomposed, DilationPhasesEqualTheReference) {
    run_table(
        {
            // oh 12: phases 12 to 15 hold no output row; one convolution a phase.
            {"dh 16, pads 2 2 1 1", {1, 3, 40, 40, 5, 1, 3, 3, 1, 1, 16, 1, 2, 2, 1, 1},
             false, false, 0, 12},
            {"dh 16 and dw 20 with INT32 bias",
             {1, 4, 40, 44, 6, 1, 2, 2, 1, 1, 16, 20, 1, 1, 1, 1}, false, true, 0, 0},
            {"per-channel forms, mode 2", {2, 4, 36, 20, 7, 1, 2, 3, 1, 1, 17, 2, 3, 0, 1, 2},
             true, true, 2, 0},
            {"two groups", {1, 6, 34, 12, 4, 2, 2, 2, 1, 1, 16, 1, 0, 0, 0, 0}, false, true, 0,
             0},
        },
        100);
}

TEST_F(ConvAsymDecomposed, DilationPhaseWithoutRealRowTakesThePadValue) {
    // 4 real rows under a pad of 12: phases 0 to 11 read padding only.
    for (bool per_channel : {false, true}) {
        SCOPED_TRACE(per_channel ? "per channel" : "constant");
        asym_case k;
        k.c = {1, 3, 4, 6, 4, 1, 2, 2, 1, 1, 16, 1, 12, 12, 0, 0};
        k.kzp_const = k.pad_const = !per_channel;
        k.kzp_val = 1;
        k.pad_val = 9;
        qk_test::fill_data(k, 130);
        const asym_run r = run(k);
        EXPECT_EQ(r.p.ret, 0) << r.p.text;
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        for (const auto *c : convs(r.p)) EXPECT_GT(field(*c, CONV_INPUT_H), 0u);
    }
}

// ---- stride path ---------------------------------------------------------------------

TEST_F(ConvAsymDecomposed, StrideChunksEqualTheReference) {
    run_table(
        {
            // dH = dW = 8: four chunk convolutions.
            {"16 x 16 stride 16", {1, 3, 32, 48, 5, 1, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0}, false,
             true, 0, 4},
            // Seventeen single taps a dimension.
            {"17 x 17 stride 17", {1, 2, 34, 17, 3, 1, 17, 17, 17, 17, 1, 1, 0, 0, 0, 0}, false,
             false, 0, 289},
            {"stride 20 x 1, kernel 3, top pad 1", {1, 3, 41, 8, 4, 1, 3, 3, 20, 1, 1, 1, 1, 0,
             0, 0}, false, true, 0, 1},
            {"stride 16 x 1, kernel 16 x 3", {1, 3, 35, 9, 4, 1, 16, 3, 16, 1, 1, 1, 0, 0, 1, 1},
             false, true, 0, 2},
            {"stride 1 x 16, kernel 3 x 16", {1, 3, 9, 35, 4, 1, 3, 16, 1, 16, 1, 1, 1, 1, 0, 0},
             false, true, 0, 2},
            {"stride 16 x 1, mode 2", {1, 3, 35, 9, 70, 1, 16, 3, 16, 1, 1, 1, 0, 0, 1, 1},
             true, true, 2, 4},
            {"stride 1 x 16, mode 2", {1, 3, 9, 35, 6, 1, 3, 16, 1, 16, 1, 1, 1, 1, 0, 0}, false,
             true, 2, 2},
            {"per channel, dilation 2 beside", {2, 4, 40, 20, 5, 1, 4, 3, 18, 2, 2, 1, 2, 1, 1,
             0}, true, true, 0, 0},
            {"two groups", {1, 4, 32, 32, 6, 2, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0}, false, true, 0,
             8},
            {"mode 1", {1, 2, 32, 16, 5, 1, 16, 4, 16, 3, 1, 1, 0, 0, 0, 0}, false, true, 1, 2},
            // A dilation above 15 beside a large stride: those taps gathered too.
            {"stride 16 x 1, dilation 1 x 16", {1, 3, 32, 40, 4, 1, 16, 2, 16, 1, 1, 16, 0, 0, 2,
             1}, false, true, 0, 2},
            {"stride 1 x 17, dilation 20 x 1, mode 2", {1, 2, 30, 40, 5, 1, 2, 3, 1, 17, 20, 1,
             1, 0, 0, 3}, true, true, 2, 1},
        },
        200);
}

// Maps too large for one slice: row sections (inside each phase on the
// dilation path), the pipeline running across them.
TEST_F(ConvAsymDecomposed, PlansOfSeveralRowSections) {
    const qk_test::conv_geom geoms[] = {{1, 1, 400, 400, 3, 1, 2, 2, 1, 1, 16, 17, 3, 2, 1, 1},
                                        {1, 1, 600, 600, 3, 1, 16, 16, 16, 16, 1, 1, 5, 3, 2, 2}};
    for (const qk_test::conv_geom &g : geoms) {
        SCOPED_TRACE(g.sh > 15 ? "stride" : "dilation");
        asym_case k;
        k.c = g;
        k.kzp_const = k.pad_const = false;
        k.bias = true;
        qk_test::fill_data(k, 270);
        const asym_run r = run(k);
        EXPECT_EQ(r.p.ret, 0);
        EXPECT_EQ(r.p.text.find("[DBG] ohsecs=1  "), std::string::npos) << r.p.text;
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    }
}

// The plan of the stride path tests each row count against the output of
// the whole map, and each column count against one whole output row. Here
// the map's output takes two banks a buffer where a slice's takes one, so
// fewer rows a slice fit than the slice's own output would allow.
TEST_F(ConvAsymDecomposed, StridePlanTestsTheWholeOutput) {
    struct plan_case {
        const char *name;
        qk_test::conv_geom c;
        const char *rows, *cols;
    };
    const plan_case cases[] = {
        // 70 x 70 int32 outputs (2 banks): 4 x 2 input banks of 16 rows of
        // 1120 beside them; 32 rows (3 banks each) would not fit.
        {"70 x 70 output", {1, 1, 1120, 1120, 3, 1, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0},
         "[DBG] ohsecs=70  ohslice=1\n", "[DBG] owsecs=1  owslice=70\n"},
        // 200 x 70 outputs (4 banks): not even one output row a slice fits,
        // so the columns of one row are tested against a whole row.
        {"200 x 70 output", {1, 1, 3200, 1120, 3, 1, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0},
         "[DBG] ohsecs=200  ohslice=1\n", "[DBG] owsecs=1  owslice=70\n"},
    };
    for (const plan_case &pc : cases) {
        SCOPED_TRACE(pc.name);
        asym_case k;
        k.c = pc.c;
        k.kzp_const = k.pad_const = true;
        qk_test::fill_data(k, 280);
        const asym_run r = run(k);
        EXPECT_EQ(r.p.ret, 0);
        EXPECT_NE(r.p.text.find(pc.rows), std::string::npos) << r.p.text.substr(0, 400);
        EXPECT_NE(r.p.text.find(pc.cols), std::string::npos) << r.p.text.substr(0, 400);
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    }
}

TEST_F(ConvAsymDecomposed, StrideRowZeroLosesOneTapToTheTopPad) {
    asym_case k;
    k.c = {1, 3, 41, 8, 4, 1, 3, 3, 20, 1, 1, 1, 1, 0, 0, 0};
    qk_test::fill_data(k, 230);
    const asym_run r = run(k);
    const auto cv = convs(r.p);
    ASSERT_EQ(cv.size(), 1u);
    // Row 0 gathers 2 rows, row 1 all 3: five rows under a top pad of 1.
    EXPECT_EQ(field(*cv[0], CONV_PAD_H_T), 1u);
    EXPECT_EQ(field(*cv[0], CONV_PAD_H_B), 0u);
    EXPECT_EQ(field(*cv[0], CONV_INPUT_H), 5u);
    EXPECT_EQ(field(*cv[0], CONV_STRIDE_H), 3u);
}

// result_add in mode 0: the present output is the sum's start.
TEST_F(ConvAsymDecomposed, ResultAddOntoANonZeroOutput) {
    const qk_test::conv_geom geoms[] = {{1, 3, 34, 10, 4, 1, 2, 3, 1, 1, 16, 1, 1, 1, 1, 1},
                                        {1, 3, 32, 32, 4, 1, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0}};
    for (const qk_test::conv_geom &g : geoms)
        for (bool per_channel : {false, true}) {
            SCOPED_TRACE(std::string(g.sh > 15 ? "stride" : "dilation") +
                         (per_channel ? ", per channel" : ", constant"));
            asym_case k;
            k.c = g;
            k.kzp_const = k.pad_const = !per_channel;
            k.bias = true;
            k.kzp_val = -2;
            k.pad_val = 4;
            k.add = true;
            qk_test::fill_data(k, 240);
            k.prev = qk_test::int_data((size_t)k.c.oc * k.c.oh() * k.c.ow(), 241, -90000, 90000);
            const asym_run r = run(k);
            EXPECT_EQ(r.p.ret, 0);
            qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        }
}

TEST_F(ConvAsymDecomposed, StrideChunkWhollyInsideTheTopPadTakesThePadValue) {
    // One output row; the first row chunk (taps 0 to 7) lies in a pad of 9.
    for (bool per_channel : {false, true}) {
        SCOPED_TRACE(per_channel ? "per channel" : "constant");
        asym_case k;
        k.c = {1, 3, 7, 20, 4, 1, 16, 16, 16, 16, 1, 1, 9, 0, 0, 0};
        k.kzp_const = k.pad_const = !per_channel;
        k.bias = true;
        k.kzp_val = 1;
        k.pad_val = 13;
        qk_test::fill_data(k, 250);
        const asym_run r = run(k);
        EXPECT_EQ(r.p.ret, 0) << r.p.text;
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        const auto cv = convs(r.p);
        ASSERT_EQ(cv.size(), 4u);
        for (const auto *c : cv) EXPECT_GT(field(*c, CONV_INPUT_H), 0u);
        // The empty chunk: one line of the pad value under a top pad of 7.
        EXPECT_EQ(field(*cv[0], CONV_INPUT_H), 1u);
        EXPECT_EQ(field(*cv[0], CONV_PAD_H_T), 7u);
    }
}

TEST_F(ConvAsymDecomposed, StrideAndDilation15TakeTheOrdinaryPath) {
    asym_case k;
    k.c = {1, 3, 40, 40, 4, 1, 3, 3, 15, 15, 15, 15, 0, 0, 0, 0};
    qk_test::fill_data(k, 260);
    const asym_run r = run(k);
    EXPECT_EQ(r.p.ret, 0);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    const auto cv = convs(r.p);
    ASSERT_EQ(cv.size(), 1u);
    EXPECT_EQ(field(*cv[0], CONV_STRIDE_H), 15u);
    EXPECT_EQ(field(*cv[0], CONV_DILATION_H), 14u);  // held less one
    size_t others = 0;
    for (const auto &c : r.p.bd)
        if (field(c, BD_FUNC_F) != BD_CONV) others++;
    EXPECT_EQ(others, 0u);
}

// ---- failures ------------------------------------------------------------------------

void die_with(const asym_case &k, bool checks = true) {
    qk_host_open(0, kMem);
    qk_test::asym_call a = qk_test::place_asym(k);
    const std::vector<uint8_t> payload = qk_test::asym_payload(a);
    if (!checks) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
}

std::string req_re(const std::string &func, int line, const std::string &expr) {
    return qk_test::re_escape("[ERR] " + std::string(kPath) + ":" + std::to_string(line) + ": " +
                              func + ": Assertion \"" + expr + "\" failed.");
}

asym_case failing(const qk_test::conv_geom &c, int mode, bool bias, uint32_t seed) {
    asym_case k;
    k.c = c;
    k.mode = mode;
    k.bias = bias;
    qk_test::fill_data(k, seed);
    return k;
}

asym_case stride_2_dilation_16() {
    return failing({1, 3, 40, 10, 4, 1, 2, 2, 2, 1, 16, 1, 0, 0, 0, 0}, 0, false, 300);
}
asym_case left_pad_16() {
    return failing({1, 2, 5, 40, 3, 1, 1, 16, 1, 16, 1, 1, 0, 0, 16, 0}, 0, false, 310);
}
asym_case mode1_100_channels() {
    return failing({1, 2, 32, 32, 100, 1, 16, 16, 16, 16, 1, 1, 0, 0, 0, 0}, 1, true, 320);
}
asym_case mode2_two_groups_of_40() {
    return failing({1, 4, 34, 6, 80, 2, 2, 2, 1, 1, 16, 1, 0, 0, 0, 0}, 2, false, 330);
}

TEST(ConvAsymDecomposedDeathTest, FailedChecksPrintTheirLines) {
    struct fail_case {
        const char *name;
        asym_case k;
        std::string pattern;
    };
    const fail_case cases[] = {
        {"stride 2 with dilation 16", stride_2_dilation_16(),
         req_re(kFnDil, 3677, "stride->h == 1 && stride->w == 1")},
        {"left pad 16 with stride_w 16", left_pad_16(),
         req_re(kFnStr, 3461, "slice_pad.left <= 15")},
        {"mode 1 with 100 channels", mode1_100_channels(),
         qk_test::re_escape("[ERR] Not implement.") + req_re(kFnStr, 2863, "0")},
        {"mode 2 with two groups of 40", mode2_two_groups_of_40(),
         req_re(kFnDil, 3842, "ocslice % tpu_npu_num() == 0")},
    };
    for (const fail_case &f : cases) {
        SCOPED_TRACE(f.name);
        EXPECT_EXIT(QK_DEATH(die_with(f.k)), testing::ExitedWithCode(233), f.pattern);
    }
}

TEST_F(ConvAsymDecomposed, FailedChecksWithTheSwitchOffIssueNothing) {
    const std::pair<const char *, asym_case> cases[] = {
        {"stride 2 with dilation 16", stride_2_dilation_16()},
        {"left pad 16 with stride_w 16", left_pad_16()},
        {"mode 1 with 100 channels", mode1_100_channels()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const asym_run r = run(c.second, false);
        EXPECT_EQ(r.p.ret, 0);
        EXPECT_TRUE(r.p.bd.empty());
        EXPECT_TRUE(r.p.gdma.empty());
        EXPECT_EQ(r.raw, std::vector<uint8_t>(r.raw.size(), 0xa5));
    }
}

TEST_F(ConvAsymDecomposed, PackingCheckWithTheSwitchOffGoesOnInsideTheOutput) {
    const asym_case k = mode2_two_groups_of_40();
    qk_test::asym_call a = qk_test::place_asym(k);
    const size_t n = qk_test::out_bytes(k);
    // A guard right behind the output.
    qk_test::put_bytes(a.y + n, std::vector<uint8_t>(4096, 0x5a));
    const std::vector<uint8_t> payload = qk_test::asym_payload(a);
    forbid_atomic_cmodel_assert();
    const qk_test::posted p =
        qk_test::post_recorded(payload.data(), (uint32_t)payload.size(), QK_API_ZELK);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(p.ret, 0);
    EXPECT_FALSE(convs(p).empty());
    EXPECT_EQ(qk_test::get_bytes(a.y + n, 4096), std::vector<uint8_t>(4096, 0x5a));
    // The first group starts at channel 0 and is right.
    const std::vector<int64_t> y = qk_test::dec(qk_test::get_bytes(a.y, n), k.sdt());
    const std::vector<int64_t> want = qk_test::asym_reference(k);
    const size_t half = want.size() / 2;
    qk_test::expect_equal(std::vector<int64_t>(y.begin(), y.begin() + half),
                          std::vector<int64_t>(want.begin(), want.begin() + half));
}

}  // namespace

}  // namespace host_conv_asym_decomposed_test
