// The asymmetric int8 convolution from a kernel registered by name: the host
// posts the named kernel through the ring, the firmware runs the layer, the
// engine threads execute its commands and the output read back is compared
// with a plain integer reference. Commands come from the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_fields.h"
#include "conv_fields.h"
#include "common/death_helpers.h"
#include "host/conv_asym_test_util.h"
#include "qk_fatal.h"

namespace host_conv_asym_test {

namespace {

using qk_test::asym_case;
using qk_test::asym_run;
using qk_test::conv_geom;

// 64 MiB (67,108,864 bytes) of device memory for each opened device, used by the fixture and by
// the death-test helpers alike.
constexpr uint64_t kMem = 64ull << 20;
// Path and function name as they appear in the firmware's assertion messages. The death tests
// build their patterns from them, so moving or renaming the kernel means changing these too.
constexpr const char *kPath = "firmware_core/src/global_layer/qet9k/nodechip_conv_quant_parallel";
constexpr const char *kFn = "nodechip_conv_quant_asym_int8_parallel";

// Reads one register field out of a recorded command. Only the pointer is passed on, so the vector
// has to be long enough to hold the field asked for.
uint64_t field(const std::vector<uint32_t> &cmd, uint32_t id) {
    return get_reg_id_val(cmd.data(), id);
}

// Counts the commands in the bd list whose function field equals func. The gdma list is not
// searched. Tests use the count to prove which path ran, which equal output values cannot show.
size_t count_func(const qk_test::posted &p, uint64_t func) {
    size_t n = 0;
    for (const auto &c : p.bd)
        if (field(c, BD_FUNC_F) == func) n++;
    return n;
}

// Gives each test its own freshly opened device 0. The death tests use plain TEST instead, because
// their helpers open the device inside the statement that is expected to exit.
class ConvAsym : public ::testing::Test {
protected:
    // A fatal assertion, so the test body does not run when the device fails to open.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Assertions are allowed again before the close, so a test that ran with them off does not
        // leave that setting to the next test.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- mode 0 --------------------------------------------------------------------------

TEST_F(ConvAsym, ConstantZeroPointAndPadValueWithBias) {
    // Uneven pads and a column stride of 2 make a mix-up of sides or axes visible: 9x7 input with
    // a 3x3 kernel gives 10 rows, and (7 + 3 - 3) / 2 + 1 = 4 columns.
    asym_case k;
    k.c = {2, 5, 9, 7, 6, 1, 3, 3, 1, 2, 1, 1, 1, 2, 2, 1};
    k.bias = true;
    k.kzp_val = 3;
    k.pad_val = 5;
    qk_test::fill_data(k, 11);
    const asym_run r = qk_test::run_asym(k);
    EXPECT_EQ(r.p.ret, 0);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    // All six output channels fit one section, so the slice printed by the firmware is the full
    // channel count.
    EXPECT_NE(r.p.text.find("[DBG] ocsecs=1  ocslice=6\n"), std::string::npos) << r.p.text;
}

TEST_F(ConvAsym, UnsignedTypesWithZeroPointZeroStoreUnsignedWithoutBias) {
    struct type_case {
        const char *name;
        bool bias;
        data_type_t bdt;
        int64_t bias_value;
    };
    // Unsigned sums above 2^31 show the unsigned result; a negative INT32 bias
    // the signed one.
    const type_case cases[] = {{"no bias", false, DT_UINT32, 0},
                               {"INT32 bias", true, DT_INT32, -2000000}};
    for (const type_case &t : cases) {
        SCOPED_TRACE(t.name);
        asym_case k;
        k.c = {1, 3, 6, 6, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.idt = k.wdt = k.kzpdt = DT_UINT8;
        k.bias = t.bias;
        k.bdt = t.bdt;
        k.kzp_val = 0;
        k.pad_val = 250;
        qk_test::fill_data(k, 21);
        // The bias is overwritten after fill_data, since the loop needs the filled vector to work
        // on. Without a bias the value 0 is used.
        for (int64_t &b : k.b) b = t.bias_value;
        // The result type follows the bias: signed with the INT32 bias, unsigned when both
        // operands are unsigned and there is none.
        EXPECT_EQ(k.sdt(), t.bias ? DT_INT32 : DT_UINT32);
        const asym_run r = qk_test::run_asym(k);
        EXPECT_EQ(r.p.ret, 0);
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        if (t.bias) {
            // An output sums at most 3 x 9 products of 255 x 255, which is 1,755,675. A bias of
            // -2,000,000 therefore makes the results negative, and a minimum below 0 shows they
            // were stored and read back as signed.
            EXPECT_LT(*std::min_element(r.y.begin(), r.y.end()), 0);
        }
    }
}

TEST_F(ConvAsym, PerChannelZeroPointsAndPadValuesInTwoGroups) {
    asym_case k;
    // Two groups of 3 input and 5 output channels, with row dilation 2 and a 3x2 kernel. Channel
    // values taken from the wrong group would show up as a mismatch with the reference.
    k.c = {1, 6, 7, 8, 10, 2, 3, 2, 1, 1, 2, 1, 2, 1, 1, 2};
    k.kzp_const = k.pad_const = false;
    k.bias = true;
    qk_test::fill_data(k, 31);
    const asym_run r = qk_test::run_asym(k);
    EXPECT_EQ(r.p.ret, 0);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k));
}

TEST_F(ConvAsym, SliceWithoutRealInputLineTakesEachChannelsPadValue) {
    // Pads of 3 and one output row a section: the first and last rows read
    // no real line.
    asym_case k;
    // Two input rows with pads of 3 above and below give 8 output rows under a 1x1 kernel. Rows 0
    // to 2 and 5 to 7 consist of padding alone, and only rows 3 and 4 read data.
    k.c = {1, 3, 2, 4, 4, 1, 1, 1, 1, 1, 1, 1, 3, 3, 0, 0};
    k.kzp_const = k.pad_const = false;
    qk_test::fill_data(k, 35);
    const asym_run r = qk_test::run_asym(k);
    EXPECT_EQ(r.p.ret, 0);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    // The same data again with the constant forms, so that both ways of supplying the pad value
    // are tried on slices made of padding only.
    k.kzp_const = k.pad_const = true;
    k.pad_val = -7;
    k.kzp_val = 2;
    const asym_run rc = qk_test::run_asym(k);
    qk_test::expect_equal(rc.y, qk_test::asym_reference(k));
}

TEST_F(ConvAsym, ResultAddOntoZeroAndNonZeroOutput) {
    asym_case k;
    k.c = {1, 4, 8, 8, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.bias = true;
    k.kzp_val = -2;
    k.pad_val = 1;
    k.add = true;
    qk_test::fill_data(k, 41);
    // One previous value for each output element: 1 x 5 x 8 x 8 = 320 here.
    const size_t count = (size_t)k.c.n * k.c.oc * k.c.oh() * k.c.ow();
    // Adding onto zeros has to give the plain convolution, so this run is compared with a
    // reference that has the addition turned off. It separates a wrong convolution from a wrong
    // addition.
    k.prev.assign(count, 0);
    const asym_run zero = qk_test::run_asym(k);
    asym_case plain = k;
    plain.add = false;
    qk_test::expect_equal(zero.y, qk_test::asym_reference(plain));
    // Non-zero values of both signs then show that the old output is really read and added rather
    // than overwritten.
    k.prev = qk_test::int_data(count, 43, -100000, 100000);
    const asym_run added = qk_test::run_asym(k);
    qk_test::expect_equal(added.y, qk_test::asym_reference(k));
}

// ---- packed modes --------------------------------------------------------------------

TEST_F(ConvAsym, Mode2OneGroupLoadsThePackedRowsInOneTransfer) {
    // Both signed and unsigned requantised outputs are run, as their saturation ranges differ.
    for (data_type_t rq : {DT_INT8, DT_UINT8}) {
        SCOPED_TRACE(rq);
        asym_case k;
        k.c = {1, 3, 6, 6, 40, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.mode = 2;
        k.bias = true;
        k.rqdt = rq;
        k.kzp_const = k.pad_const = false;
        qk_test::fill_data(k, 51);
        const asym_run r = qk_test::run_asym(k);
        EXPECT_EQ(r.p.ret, 0);
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
        // The first transfer: 40 rows of the whole packed row.
        size_t packed = 0;
        // A packed row is 16 x 4 = 64 bytes ahead of 64 x 9 = 576 weight bytes, 640 in total.
        // Matching that width finds the combined load, and a count of exactly one rules out a
        // second load of the same shape.
        for (const auto &c : r.p.gdma)
            if (field(c, GDMA_SRC_W) == (uint64_t)(16 * 4 + 64 * 9)) {
                packed++;
                EXPECT_EQ(field(c, GDMA_SRC_C), 40u);
            }
        EXPECT_EQ(packed, 1u);
    }
}

TEST_F(ConvAsym, Mode2TwoGroupsLoadsWordsBiasAndWeightsInThreeTransfers) {
    asym_case k;
    // 128 output channels in two groups leave 64 for each group, the multiple that the kernel
    // demands of mode 2 with several groups. With 80 channels it would be 40 and the request would
    // be refused.
    k.c = {1, 4, 5, 5, 128, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.mode = 2;
    k.bias = true;
    k.kzp_val = 1;
    k.pad_val = -3;
    k.round = RM_HALF_TO_EVEN;
    qk_test::fill_data(k, 61);
    const asym_run r = qk_test::run_asym(k);
    EXPECT_EQ(r.p.ret, 0);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    // Per group: words (3 of one line), bias (1 word), weights (64 x 9 bytes
    // of one channel a lane), all over the 64 rows.
    std::vector<uint64_t> widths;
    // Stores also cover 64 channels, but their rows are 5 wide like the 5x5 output, so the width
    // tells them apart from loads.
    for (const auto &c : r.p.gdma)
        if (field(c, GDMA_SRC_C) == 64 && field(c, GDMA_SRC_W) != 5)  // not a store
            widths.push_back(field(c, GDMA_SRC_W));
    // The vectors are compared element by element, so this fixes the order of the transfers as
    // well as their sizes: the first group's three loads come before the second group's.
    const std::vector<uint64_t> want = {12, 4, 64 * 9, 12, 4, 64 * 9};
    EXPECT_EQ(widths, want);
}

TEST_F(ConvAsym, Mode1BiasEqualsMode0Bias) {
    asym_case k;
    k.c = {1, 3, 7, 7, 70, 1, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1};
    k.bias = true;
    k.kzp_val = 4;
    k.pad_val = 9;
    qk_test::fill_data(k, 71);
    const asym_run plain = qk_test::run_asym(k);
    // Only the mode changes between the two runs. The data stay the same, so both the direct
    // comparison and the reference apply to the packed run.
    k.mode = 1;
    const asym_run packed = qk_test::run_asym(k);
    EXPECT_EQ(packed.p.ret, 0);
    qk_test::expect_equal(packed.y, plain.y);
    qk_test::expect_equal(packed.y, qk_test::asym_reference(k));
}

// ---- the fold -------------------------------------------------------------------------

// Runs a case folded and unfolded: both equal the reference (pad_all, when
// given, as every channel's pad value of the folded run).
asym_run fold_and_compare(asym_case k, const int64_t *pad_all = nullptr) {
    // The case arrives by value and is copied once more, so turning the fold off for the ordinary
    // run leaves the folded run's settings alone.
    asym_case plain = k;
    plain.use_3ic = 0;
    plain.folded = false;
    const asym_run ordinary = qk_test::run_asym(plain);
    EXPECT_EQ(ordinary.p.ret, 0);
    qk_test::expect_equal(ordinary.y, qk_test::asym_reference(plain));
    const asym_run folded = qk_test::run_asym(k);
    EXPECT_EQ(folded.p.ret, 0);
    qk_test::expect_equal(folded.y, qk_test::asym_reference(k, pad_all));
    // With the same pad values on both paths even the raw output bytes have to agree. When pad_all
    // is given the two runs pad differently by design, so only the reference comparisons hold.
    if (!pad_all) {
        EXPECT_EQ(folded.raw, ordinary.raw);
    }
    // The folded run is handed back so that callers can inspect its commands and text.
    return folded;
}

TEST_F(ConvAsym, FoldOfBothDimensionsGives27ChannelsAnd1x1Convolution) {
    asym_case k;
    k.c = {2, 3, 9, 10, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.bias = true;
    k.kzp_val = 2;
    k.pad_val = -4;
    k.use_3ic = 3;
    k.folded = true;
    qk_test::fill_data(k, 101);
    const asym_run r = fold_and_compare(k);
    // One slice (one image a batch section, two images): one fold each.
    std::vector<std::vector<uint32_t>> convs;
    // The convolutions are kept in recorded order for the field checks that follow.
    for (const auto &c : r.p.bd)
        if (field(c, BD_FUNC_F) == BD_CONV) convs.push_back(c);
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(count_func(r.p, BD_PD), 2u);
    // Each of the 3 input channels becomes 3 x 3 channels, one for each kernel position, giving
    // 27. The kernel itself then shrinks to 1x1.
    EXPECT_EQ(field(convs[0], CONV_INPUT_C), 27u);
    EXPECT_EQ(field(convs[0], CONV_KH), 1u);
    EXPECT_EQ(field(convs[0], CONV_KW), 1u);
    const std::vector<std::string> labels = {"weight  ", "bias    ", "kzp     ",
                                             "pad     ", "buffer  ", "in  ping",
                                             "in  pong", "out ping", "out pong"};
    // Each search starts where the previous label was found, so the labels must appear in exactly
    // this order and not merely somewhere in the text.
    size_t at = 0;
    for (const std::string &l : labels) {
        const size_t next = r.p.text.find("[DBG] " + l + " local addr = ", at);
        ASSERT_NE(next, std::string::npos) << l << "\n" << r.p.text;
        at = next;
    }
    EXPECT_NE(r.p.text.find("[DBG] nsecs=2  nslice=1\n"), std::string::npos);
}

TEST_F(ConvAsym, FoldOfRowsOrColumnsEqualsTheOrdinaryPath) {
    struct fold_case {
        const char *name;
        conv_geom c;
        int bits, pad_val;
    };
    // In the bits column, 1 asks for a fold of the rows, 2 of the columns and 3 of both.
    const fold_case cases[] = {
        {"rows, stride (2, 1)", {1, 3, 11, 9, 6, 1, 3, 2, 2, 1, 1, 1, 1, 1, 0, 1}, 1, 7},
        {"columns, pads (1, 1, 2, 2)", {1, 3, 8, 9, 5, 1, 2, 3, 1, 1, 1, 1, 1, 1, 2, 2}, 2, -3},
        // 300 is saturated to 127 by the conversion.
        {"both, pad value out of range", {1, 2, 7, 7, 4, 1, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2}, 3, 300},
    };
    for (const fold_case &fc : cases) {
        SCOPED_TRACE(fc.name);
        asym_case k;
        k.c = fc.c;
        k.pad_val = fc.pad_val;
        k.kzp_val = -1;
        k.use_3ic = fc.bits;
        k.folded = true;
        qk_test::fill_data(k, 111);
        const asym_run r = fold_and_compare(k);
        // One image in one slice needs a single fold. The count proves that the folded path was
        // taken, since equal results alone would also come from the ordinary one.
        EXPECT_EQ(count_func(r.p, BD_PD), 1u);
    }
}

TEST_F(ConvAsym, FoldWithPackedRequantisingWeights) {
    asym_case k;
    // 20 output channels are accepted with mode 2 because there is just one group; the
    // multiple-of-64 rule is seen only with several.
    k.c = {1, 3, 8, 8, 20, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.bias = true;
    k.mode = 2;
    k.use_3ic = 3;
    k.folded = true;
    k.kzp_val = 1;
    k.pad_val = 2;
    qk_test::fill_data(k, 121);
    fold_and_compare(k);
}

TEST_F(ConvAsym, UnfoldableRequestsRunTheOrdinaryPath) {
    struct unfold_case {
        const char *name;
        conv_geom c;
        int bits;
        bool per_channel;
    };
    // Here use_3ic asks for a fold that the kernel declines: per-channel pads with a single
    // dimension, or too many folded channels, 3 x 7 x 7 = 147.
    const unfold_case cases[] = {
        {"per-channel pad values, rows", {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, 1, true},
        {"per-channel pad values, columns", {1, 3, 8, 8, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, 2,
         true},
        {"147 folded channels", {1, 3, 12, 12, 4, 1, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3}, 3, false},
    };
    for (const unfold_case &u : cases) {
        SCOPED_TRACE(u.name);
        asym_case k;
        k.c = u.c;
        k.use_3ic = u.bits;
        k.kzp_const = k.pad_const = !u.per_channel;
        k.kzp_val = 3;
        k.pad_val = 6;
        qk_test::fill_data(k, 131);
        const asym_run r = qk_test::run_asym(k);
        EXPECT_EQ(r.p.ret, 0);
        // No BD_PD command means no fold took place. The request is not an error, so the return
        // value stays 0 and the normal result is expected.
        EXPECT_EQ(count_func(r.p, BD_PD), 0u);
        qk_test::expect_equal(r.y, qk_test::asym_reference(k));
    }
}

TEST_F(ConvAsym, PerChannelFormsFoldBothDimensionsWithTheScalarPadValue) {
    asym_case k;
    k.c = {1, 3, 7, 6, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.kzp_const = k.pad_const = false;
    k.pad_val = 9;
    k.use_3ic = 3;
    k.folded = true;
    qk_test::fill_data(k, 141);
    // With both dimensions folded, the scalar pad value 9 stands in for every channel's own value,
    // and the reference has to be told so. Folding only rows or only columns with these forms
    // falls back to the ordinary path instead.
    const int64_t pad_all = 9;
    const asym_run r = qk_test::run_asym(k);
    EXPECT_EQ(r.p.ret, 0);
    EXPECT_EQ(count_func(r.p, BD_PD), 1u);
    qk_test::expect_equal(r.y, qk_test::asym_reference(k, &pad_all));
}

// ---- failures ------------------------------------------------------------------------

asym_case small_case() {
    asym_case k;
    k.c = {1, 3, 6, 6, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    qk_test::fill_data(k, 81);
    return k;
}

// Runs one request in the death test's child process. The exit is expected inside the last call,
// which is why there is no close. The assertion switch is turned off after the payload is built
// and before the request is posted.
void die_with(const asym_case &k, bool checks = true) {
    qk_host_open(0, kMem);
    const std::vector<uint8_t> payload = qk_test::asym_payload(qk_test::place_asym(k));
    if (!checks) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
}

// Builds the pattern for a failed firmware assertion. Everything is escaped except line, so a
// caller may pass a number or a pattern such as [0-9]+ where the position does not matter.
std::string req_re(const std::string &func, const std::string &line, const std::string &expr) {
    return qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + line +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.");
}

TEST(ConvAsymDeathTest, MismatchedFormsFailLine769) {
    asym_case k = small_case();
    // The zero point stays constant while the pad value becomes per-channel, and the kernel
    // requires both to have the same form.
    k.pad_const = false;
    EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233),
                req_re(kFn, "769", "kzp_is_const == pad_is_const"));
}

TEST(ConvAsymDeathTest, Mode1WithTwoSectionsIsNotImplemented) {
    asym_case k;
    // Each output channel has 1024 x 121 = 123,904 weight bytes, so 100 channels do not fit one
    // section and are cut into 64 and 36. The 11x11 input under an 11x11 kernel keeps the output
    // at a single point.
    k.c = {1, 1024, 11, 11, 100, 1, 11, 11, 1, 1, 1, 1, 0, 0, 0, 0};
    k.mode = 1;
    k.bias = true;
    // Constant data are enough here, as the run ends before any result is compared.
    k.x.assign((size_t)1024 * 121, 1);
    k.w.assign((size_t)100 * 1024 * 121, 1);
    k.b.assign(100, 0);
    EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233),
                "\\[DBG\\] ocsecs=2  ocslice=64\n.*" +
                    qk_test::re_escape("[ERR] Not implement.") + req_re(kFn, "896", "0"));
}

TEST(ConvAsymDeathTest, Mode2TwoGroupsOf40ChannelsFailLine977) {
    asym_case k;
    // 80 channels in two groups leave 40 for each, and 40 is not a multiple of the 64 lanes.
    k.c = {1, 4, 5, 5, 80, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.mode = 2;
    qk_test::fill_data(k, 91);
    EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233),
                req_re(kFn, "977", "ocslice % tpu_npu_num() == 0"));
}

TEST(ConvAsymDeathTest, FoldBitsZeroFailLine1367) {
    asym_case k = small_case();
    // 4 is non-zero, so a fold is requested, but 4 & 3 is 0 and neither dimension is selected.
    k.use_3ic = 4;
    EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] param [use_3ic_optimize] with invalid value = 4 \n") +
                    req_re("split_conv_quant_for3ic", "1367", "0"));
}

TEST(ConvAsymDeathTest, ResultAddWithMode2IsRefused) {
    asym_case k = small_case();
    k.mode = 2;
    k.add = true;
    k.prev.assign((size_t)4 * 36, 0);
    EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233),
                req_re(kFn, "[0-9]+", "!(result_add && weight_pack_mode == 2)"));
}

void die_switch_off(const asym_case &k) { die_with(k, false); }

TEST(ConvAsymDeathTest, FoldChecksNameTheFoldedPath) {
    struct fold_fail {
        const char *name;
        int mode, oc;
        std::string pattern;
    };
    // The patterns name this function instead of kFn, so a case that fell back to the ordinary
    // path would not match even if it failed a similar check.
    const std::string fn = "nodechip_conv_quant_asym_parallel_3ic_optimized";
    const fold_fail cases[] = {
        {"mode 1 with two groups", 1, 8,
         qk_test::re_escape("[ERR] Not implement.") + req_re(fn, "2248", "0")},
        {"mode 2 with two groups of 40", 2, 80,
         req_re(fn, "2387", "ocslice % tpu_npu_num() == 0")},
    };
    for (const fold_fail &f : cases) {
        SCOPED_TRACE(f.name);
        asym_case k;
        // One input channel a group folds to 9. The 8 or 80 output channels split into 4 or 40 for
        // each group.
        k.c = {1, 2, 6, 6, f.oc, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.mode = f.mode;
        k.bias = true;
        k.use_3ic = 3;
        k.folded = true;
        qk_test::fill_data(k, 99);
        EXPECT_EXIT(QK_DEATH(die_with(k)), testing::ExitedWithCode(233), f.pattern);
    }
}

// A valid case's call with one geometry field spoilt.
void die_with_call(int field_case, bool checks) {
    qk_host_open(0, kMem);
    // The call is laid out from valid geometry and spoilt only afterwards, so the bad value
    // reaches the kernel without disturbing the placement.
    qk_test::asym_call a = qk_test::place_asym(small_case());
    if (field_case == 0) a.groups = 0;
    if (field_case == 1) a.stride.h = 0;
    const std::vector<uint8_t> payload = qk_test::asym_payload(a);
    if (!checks) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ZELK, payload.data(), (uint32_t)payload.size());
}

TEST(ConvAsymDeathTest, GeometryIsRefusedBeforeAnyCommand) {
    // The order has to match field_case in die_with_call: index 0 spoils groups and index 1 the
    // row stride.
    const char *const exprs[] = {"groups >= 1", "stride_h > 0"};
    for (int f = 0; f < 2; f++) {
        SCOPED_TRACE(exprs[f]);
        // These two checks exit with 255 whether or not assertions are enabled, unlike those that
        // exit with 233 while they are on.
        for (bool checks : {true, false})
            EXPECT_EXIT(QK_DEATH(die_with_call(f, checks)), testing::ExitedWithCode(255),
                        qk_test::assert_re(kPath, kFn, "[0-9]+", exprs[f], "none.").substr(1));
    }
}

TEST(ConvAsymDeathTest, FoldBitsZeroWithTheSwitchOffIsRefused) {
    asym_case k = small_case();
    k.use_3ic = 4;
    // The same request that exits with 233 under assertions still stops here, with code 255 and
    // the failed condition in the message.
    EXPECT_EXIT(QK_DEATH(die_switch_off(k)), testing::ExitedWithCode(255),
                qk_test::re_escape("[ERR] param [use_3ic_optimize] with invalid value = 4 \n") +
                    qk_test::re_escape("ASSERT " + std::string(kPath) +
                                       ": split_conv_quant_for3ic: ") +
                    "[0-9]+" + qk_test::re_escape(": (use_3ic_optimize & 3) != 0\n"));
}

// With the switch off the refused cases issue nothing and keep the guard.
TEST_F(ConvAsym, RefusedCasesWithTheSwitchOffIssueNothing) {
    struct off_case {
        const char *name;
        asym_case k;
    };
    std::vector<off_case> cases;
    {
        asym_case k = small_case();
        k.mode = 2;
        k.add = true;
        k.prev.assign((size_t)4 * 36, 0);
        cases.push_back({"result_add with mode 2", k});
    }
    {
        asym_case k;
        k.c = {1, 4, 5, 5, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
        k.mode = 1;
        k.bias = true;
        qk_test::fill_data(k, 97);
        cases.push_back({"mode 1 with two groups", k});
    }
    for (const off_case &c : cases) {
        SCOPED_TRACE(c.name);
        const asym_run r = qk_test::run_asym(c.k, false);
        // A refused request still returns 0, so the empty command lists are what show that nothing
        // ran.
        EXPECT_EQ(r.p.ret, 0);
        EXPECT_TRUE(r.p.bd.empty());
        EXPECT_TRUE(r.p.gdma.empty());
        // Without result_add the output must still hold its 0xa5 fill in every byte. The adding
        // case is left out because its output starts from the previous values.
        if (!c.k.add) {
            EXPECT_EQ(r.raw, std::vector<uint8_t>(r.raw.size(), 0xa5));
        }
    }
}

TEST_F(ConvAsym, NpuMultipleWithTheSwitchOffGoesOn) {
    asym_case k;
    k.c = {1, 4, 5, 5, 80, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    k.mode = 2;
    qk_test::fill_data(k, 91);
    const asym_run r = qk_test::run_asym(k, false);
    EXPECT_EQ(r.p.ret, 0);
    // One convolution for each of the two groups, although 40 channels a group fails the assertion
    // when it is enabled. Output values are not pinned down here.
    EXPECT_EQ(count_func(r.p, BD_CONV), 2u);
}

TEST_F(ConvAsym, MismatchedFormsWithTheSwitchOffGoOn) {
    asym_case k = small_case();
    // Set explicitly so that the two forms differ, which is the condition that exits with 233 when
    // assertions are on. With them off the layer issues its single convolution.
    k.kzp_const = true;
    k.kzp_val = 2;
    k.pad_const = false;
    const asym_run r = qk_test::run_asym(k, false);
    EXPECT_EQ(r.p.ret, 0);
    EXPECT_EQ(count_func(r.p, BD_CONV), 1u);
}

}  // namespace

}  // namespace host_conv_asym_test
