// The FP32 LSTM end to end: a kernel registered by name builds the tensor
// specs and the record and calls the dynamic entry on the firmware thread;
// the host reads Y, YH and YC back and compares them with a double-precision
// LSTM written in the test. The refusals end the process with their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "host/layer_test_util.h"
#include "host/lstm_test_util.h"
#include "qk_fatal.h"

namespace host_lstm_end_to_end_test {

namespace {

using namespace qk_test;

using LstmEndToEnd = LstmHostTest;

// Runs the case once in FP32 with data drawn from the seed and hands the result to check_run. The
// tolerance goes with max_abs_diff here, while the half-precision tests pair theirs with
// max_rel_diff.
void run_and_check(const lstm_case &c, uint32_t seed, double tol, const std::string &what) {
    check_run(c, run_lstm(c, QK_DTYPE_FP32, seed), tol, max_abs_diff, what);
}

TEST_F(LstmEndToEnd, OneLayerMatchesTheReference) {
    run_and_check({4, 5, 32, 50}, 1, 1e-5, "B4 T5 I32 H50");
    run_and_check({4, 5, 32, 64}, 2, 1e-5, "H64");
}

// After H, make_case takes the batch mode, the number of directions and the number of layers, so
// (3, 4, 16, 20, 1, 1, 2) is mode 1, one direction, two layers.
TEST_F(LstmEndToEnd, Fp32Table) {
    struct row {
        const char *what;
        lstm_case c;
    };
    lstm_case no_bias = make_case(3, 4, 20, 24, 0, 1, 1);
    no_bias.has_bias = false;
    // Dropping Y is only possible with one layer: the entry refuses more layers without it, as
    // EntryAndLayerRefusals shows.
    lstm_case only_yc = make_case(3, 4, 20, 24, 0, 1, 1);
    only_yc.oy = only_yc.oyh = false;
    // Two directions still count as one layer, so this case may leave out Y too.
    lstm_case only_yh = make_case(3, 4, 20, 24, 1, 2, 1);
    only_yh.oy = only_yh.oyc = false;
    const row rows[] = {
        {"mode 0", make_case(5, 4, 20, 24, 0, 1, 1)},
        {"mode 1", make_case(5, 4, 20, 24, 1, 1, 1)},
        {"mode 2", make_case(5, 4, 20, 24, 2, 1, 1)},
        {"no bias", no_bias},
        {"only YC", only_yc},
        {"only YH, bidirectional", only_yh},
        {"bidirectional T3 mode 0", make_case(3, 3, 16, 20, 0, 2, 1)},
        {"bidirectional T3 mode 1", make_case(3, 3, 16, 20, 1, 2, 1)},
        {"bidirectional T3 mode 2", make_case(3, 3, 16, 20, 2, 2, 1)},
        {"two bidirectional layers", make_case(3, 4, 16, 20, 0, 2, 2)},
        {"three bidirectional layers", make_case(2, 3, 16, 12, 0, 2, 3)},
        {"two layers, one direction", make_case(3, 4, 16, 20, 1, 1, 2)},
        {"mode 2, two bidirectional layers", make_case(3, 4, 16, 20, 2, 2, 2)},
        {"mode 2, uneven lanes", make_case(2, 3, 10, 70, 2, 2, 2)},
        {"wide input", make_case(2, 2, 300, 100, 0, 1, 1)},
    };
    // The seed moves on with each row, from 10 to 24 over the 15 rows, so a failing row can be
    // repeated alone with its own seed.
    uint32_t seed = 10;
    for (const row &r : rows) run_and_check(r.c, seed++, 2e-5, r.what);
}

TEST_F(LstmEndToEnd, SlicedModeMatchesTheReference) {
    // The resident weights do not fit: two slices of 1024 gate columns.
    lstm_case c{64, 2, 2048, 512};
    // Only YH stays on, which the entry accepts because the case has a single layer. H 512 gives 4
    // x 512 = 2048 gate columns, hence the two slices.
    c.oy = false;
    c.oyc = false;
    run_and_check(c, 40, 5e-5, "B64 I2048 H512");
}

TEST_F(LstmEndToEnd, ZeroLayersAndZeroStepsWithTheSwitchOff) {
    lstm_case c{2, 0, 8, 16};
    const lstm_data v = lstm_random(lstm_case{2, 1, 8, 16}, 3);
    const lstm_places p = lstm_place(lstm_case{2, 1, 8, 16}, 4);
    put_global(p.H0, v.H0);
    put_global(p.C0, v.C0);
    put_global(p.W, v.W);
    put_global(p.bias, v.bias);
    // The guard patterns also cover YH and YC (2 x 16 floats, 128 bytes each), so finding the
    // initial states there later proves that the run wrote them.
    guard_global(p.Y, 4096);
    guard_global(p.YH, 2 * 16 * 4);
    guard_global(p.YC, 2 * 16 * 4);
    // With the switch on, a run of no steps ends the process with code 233, as
    // NoStepLeavesNoSectionOpen expects. The switch goes back on right after the request so that
    // later code runs under it.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(lstm_request(lstm_args(c, p, QK_DTYPE_FP32)), QK_API_RESULT_OK);
    allow_atomic_cmodel_assert();
    // Nothing before Y, nothing in it; the final states are the initial ones.
    EXPECT_TRUE(guarded_global(p.Y, 4096));
    // Compared exactly, with no tolerance: the 2 x 16 = 32 values must arrive unchanged by any
    // arithmetic.
    EXPECT_EQ(get_global<float>(p.YH, 32), v.H0);
    EXPECT_EQ(get_global<float>(p.YC, 32), v.C0);

    // No layer: only the tables are loaded.
    lstm_case none{2, 3, 8, 16};
    // Y stays requested, because with L other than 1 the entry's check passes only when there is a
    // Y output.
    none.L = 0;
    // The run before has overwritten YH with H0, so the guard must be laid again before it can
    // show that this run leaves YH alone.
    guard_global(p.YH, 2 * 16 * 4);
    EXPECT_EQ(lstm_request(lstm_args(none, p, QK_DTYPE_FP32)), QK_API_RESULT_OK);
    EXPECT_TRUE(guarded_global(p.Y, 4096));
    EXPECT_TRUE(guarded_global(p.YH, 2 * 16 * 4));
}

// ---- refusals -----------------------------------------------------------------------------

using LstmEndToEndDeathTest = LstmEndToEnd;

const std::string kEntry = "firmware_core/src/global_layer/api_pytorch_lstm_global";
const std::string kLayer = "firmware_core/src/global_layer/nodechip_pytorch_lstm";

// The router's line of the named-kernel request comes first.
std::string after_request(const std::string &re) {
    // The given pattern already starts with an anchor. It is cut off with substr(1) and put before
    // the router's line instead, so "^X" becomes "^", the escaped router line, then "X".
    return "^" + re_escape("QK_API_ZELK: qk_api_zelk\n") + re.substr(1);
}

// Each row must end the process with code 255 and its own line. The entry's checks come first;
// batch mode 3 and the sizes that cannot be split pass them and are refused in the layer.
TEST_F(LstmEndToEndDeathTest, EntryAndLayerRefusals) {
    struct refusal {
        const char *what;
        lstm_case c;
        int dtype;
        std::string re;
    };
    lstm_case none{2, 3, 8, 16};
    none.oy = none.oyh = none.oyc = false;
    lstm_case two_no_y{2, 3, 8, 16};
    two_no_y.L = 2;
    two_no_y.oy = false;
    lstm_case mode3{2, 3, 8, 16};
    mode3.mode = 3;
    // Where the pattern holds [0-9]+, any line number is accepted; elsewhere the number is fixed.
    // For the gates row, 4 x 2^29 = 2147483648 is one more than the limit of 2147483647, while H
    // itself still fits an int.
    const refusal cases[] = {
        {"dtype 2", lstm_case{2, 3, 8, 16}, 2,
         assert_re(kEntry, "api_pytorch_lstm_global", "12",
                   "(((param->dtype) == QK_DTYPE_FP32) || ((param->dtype) == QK_DTYPE_FP16) || "
                   "((param->dtype) == QK_DTYPE_BFP16))",
                   "none.")},
        {"no output", none, QK_DTYPE_FP32,
         assert_re(kEntry, "api_pytorch_lstm_global", "13",
                   "param->output_y || param->output_yh || param->output_yc",
                   "LSTM must have at least one output")},
        {"two layers without Y", two_no_y, QK_DTYPE_FP32,
         assert_re(kEntry, "api_pytorch_lstm_global", "14",
                   "param->num_layers == 1 || param->output_y",
                   "LSTM not support num_layers>1 and no output_y")},
        {"batch mode 3", mode3, QK_DTYPE_FP32,
         assert_re(kLayer, "nodechip_pytorch_lstm", "508", "false", "LSTM unknown batch mode")},
        {"B 0", lstm_case{0, 3, 8, 16}, QK_DTYPE_FP32,
         assert_re(kEntry, "api_pytorch_lstm_global", "[0-9]+",
                   "batch_size > 0 && input_size > 0 && hidden_size > 0", "none.")},
        {"H 0", lstm_case{2, 3, 8, 0}, QK_DTYPE_FP16,
         assert_re(kEntry, "api_pytorch_lstm_global", "[0-9]+",
                   "batch_size > 0 && input_size > 0 && hidden_size > 0", "none.")},
        {"gates past the int range", lstm_case{2, 3, 8, 1 << 29}, QK_DTYPE_FP32,
         assert_re(kEntry, "api_pytorch_lstm_global", "[0-9]+",
                   "4 * hidden_size <= (2147483647)", "none.")},
        {"input past the int range", lstm_case{2, 3, INT32_MAX, 16}, QK_DTYPE_FP32,
         assert_re(kLayer, "nodechip_pytorch_lstm_serial", "122", "false",
                   "LSTM scale is too great to split satisfying Local Memory size!")},
        {"sliced, not sliceable", lstm_case{2, 3, 20000, 256}, QK_DTYPE_FP32,
         assert_re(kLayer, "nodechip_pytorch_lstm_serial", "122", "false",
                   "LSTM scale is too great to split satisfying Local Memory size!")},
    };
    for (const refusal &r : cases) {
        // All rows share the addresses of one small valid case, so only the sizes, flags or dtype
        // under test differ.
        const lstm_kernel_args a = lstm_args(r.c, lstm_place(lstm_case{2, 3, 8, 16}, 4), r.dtype);
        EXPECT_EXIT(QK_DEATH(lstm_request(a)), testing::ExitedWithCode(255), after_request(r.re))
            << r.what;
    }
}

// Same sizes as the zero-step run above, but with the switch left on: the process ends with 233
// and a request line, not with 255 as for the refusals.
TEST_F(LstmEndToEndDeathTest, NoStepLeavesNoSectionOpen) {
    const lstm_case c{2, 0, 8, 16};
    const lstm_kernel_args a = lstm_args(c, lstm_place(lstm_case{2, 1, 8, 16}, 4), QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(lstm_request(a)), testing::ExitedWithCode(233),
                after_request(
                    request_re(kLayer, "nodechip_pytorch_lstm", "741", "tpu_is_parallel_state()")));
}

}  // namespace

}  // namespace host_lstm_end_to_end_test
