// The half-precision LSTM end to end through the dynamic entry: FP16 and
// BF16 in both operand layouts against the double-precision reference, the
// staging of the hidden state when Y is not written, repeated runs giving
// the same bits, the sliced mode and its refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "host/lstm_test_util.h"
#include "qk_fatal.h"

namespace host_lstm_fp16_end_to_end_test {

namespace {

using namespace qk_test;

using LstmFp16EndToEnd = LstmHostTest;

// The row names tell which operand layout a case takes: the rows with B 64 and B 70 put the batch
// on the lanes, the B 1 row the features. Keep both kinds when changing the table.
TEST_F(LstmFp16EndToEnd, BothLayoutsAndBothTypes) {
    struct row {
        const char *what;
        lstm_case c;
    };
    lstm_case no_bias = make_case(3, 3, 20, 24);
    no_bias.has_bias = false;
    const row rows[] = {
        {"B1 H64 I32 (features on lanes)", make_case(1, 4, 32, 64)},
        {"B64 H64 I32 (batch on lanes)", make_case(64, 3, 32, 64)},
        {"mode 1, bidirectional", make_case(3, 3, 20, 24, 1, 2, 1)},
        {"mode 2, two bidirectional layers", make_case(2, 3, 16, 20, 2, 2, 2)},
        {"mode 2, two bidirectional layers, batch on lanes", make_case(70, 2, 16, 20, 2, 2, 2)},
        {"three layers", make_case(2, 2, 12, 16, 0, 1, 3)},
        {"no bias", no_bias},
    };
    // The seed runs on across both types: FP16 uses 100 to 106 and BF16 107 to 113, so the same
    // row sees different data in each type.
    uint32_t seed = 100;
    for (int dtype : {QK_DTYPE_FP16, QK_DTYPE_BFP16})
        for (const row &r : rows)
            check_run(r.c, run_lstm(r.c, dtype, seed++), 1e-2, max_rel_diff,
                      std::string(r.what) + (dtype == QK_DTYPE_FP16 ? " FP16" : " BF16"));
}

// Both runs use seed 7 and differ only in whether Y is requested, so YH and YC must be equal
// exactly, not just within a tolerance. One base case is taken for each layout, and y_kept checks
// that the second run left Y alone.
TEST_F(LstmFp16EndToEnd, WithoutYTheStatesAreTheSame) {
    for (const lstm_case &base : {make_case(1, 3, 32, 64), make_case(64, 3, 32, 64)}) {
        lstm_case with_y = base, without_y = base;
        without_y.oy = false;
        const lstm_run a = run_lstm(with_y, QK_DTYPE_FP16, 7);
        const lstm_run b = run_lstm(without_y, QK_DTYPE_FP16, 7);
        EXPECT_EQ(a.got.YH, b.got.YH) << base.B;
        EXPECT_EQ(a.got.YC, b.got.YC) << base.B;
        EXPECT_TRUE(b.y_kept) << base.B;
    }
}

// Two layers in two directions are run four times with one seed. The outputs are compared with
// EXPECT_EQ, so a result that depends on what an earlier run left behind, or on timing, fails even
// if it is within tolerance.
TEST_F(LstmFp16EndToEnd, RepeatedRunsGiveTheSameBits) {
    const lstm_case c = make_case(2, 5, 24, 40, 0, 2, 2);
    const lstm_run first = run_lstm(c, QK_DTYPE_FP16, 9);
    for (int i = 0; i < 3; i++) {
        const lstm_run again = run_lstm(c, QK_DTYPE_FP16, 9);
        EXPECT_EQ(again.got.Y, first.got.Y);
        EXPECT_EQ(again.got.YH, first.got.YH);
        EXPECT_EQ(again.got.YC, first.got.YC);
    }
}

TEST_F(LstmFp16EndToEnd, SlicedModeMatchesTheReference) {
    // 4H = 2560 and the resident weights do not fit: two slices of 2048.
    // Features on lanes with B 2, batch rows on lanes with B 64 (one step).
    for (int B : {2, 64}) {
        // B 2 runs two steps with I 3000, B 64 one step with I 2000. H 640 gives 4 x 640 = 2560
        // gate columns, more than one slice of 2048 holds.
        lstm_case c = make_case(B, B == 2 ? 2 : 1, B == 2 ? 3000 : 2000, 640);
        check_run(c, run_lstm(c, QK_DTYPE_FP16, 11), 1e-2, max_rel_diff,
                  "sliced B" + std::to_string(B));
    }
}

TEST_F(LstmFp16EndToEnd, NoStepWithTheSwitchOffKeepsTheStates) {
    const lstm_case c = make_case(2, 0, 8, 16);
    // The one-step case only supplies data and buffer addresses; the request itself is made with
    // c, whose T is 0.
    const lstm_case one = make_case(2, 1, 8, 16);
    const lstm_data v = lstm_random(one, 5);
    const lstm_places p = lstm_place(one, 2);
    put_typed(p.H0, v.H0, QK_DTYPE_FP16);
    put_typed(p.C0, v.C0, QK_DTYPE_FP16);
    put_typed(p.W, v.W, QK_DTYPE_FP16);
    put_typed(p.bias, v.bias, QK_DTYPE_FP16);
    const std::vector<uint8_t> guard(4096, 0xee);
    write_global(p.Y, guard);
    // Needed because the same request ends with code 233 while the switch is on, as the last check
    // in Refusals shows.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(lstm_request(lstm_args(c, p, QK_DTYPE_FP16)), QK_API_RESULT_OK);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(read_back<uint8_t>(p.Y, 4096), guard);
    // The bits are compared, not values: 2 x 16 = 32 half-precision words must equal the converted
    // initial states, so a detour through another format that changes a bit would show.
    EXPECT_EQ(read_back<uint16_t>(p.YH, 32), to_16bit(v.H0, QK_DTYPE_FP16));
    EXPECT_EQ(read_back<uint16_t>(p.YC, 32), to_16bit(v.C0, QK_DTYPE_FP16));
}

using LstmFp16EndToEndDeathTest = LstmFp16EndToEnd;

TEST_F(LstmFp16EndToEndDeathTest, Refusals) {
    const std::string path = "firmware_core/src/global_layer/nodechip_pytorch_lstm_fp16";
    // The head carries the anchor and the router's line, so each pattern below drops its own
    // leading anchor with substr(1) before it is appended.
    const std::string head = "^" + re_escape("QK_API_ZELK: qk_api_zelk\n");
    lstm_case mode3 = make_case(2, 3, 8, 16);
    mode3.mode = 3;
    const lstm_places p = lstm_place(make_case(2, 3, 8, 16), 2);
    EXPECT_EXIT(QK_DEATH(lstm_request(lstm_args(mode3, p, QK_DTYPE_FP16))),
                testing::ExitedWithCode(255),
                head + assert_re(path, "nodechip_pytorch_lstm_fp16", "857", "false",
                                 "LSTM unknown batch mode")
                           .substr(1));
    // H 512 gives 2048 gate columns, fewer than the sliced test's 2560, but the input of 20000 is
    // far wider, and this case cannot be split.
    EXPECT_EXIT(QK_DEATH(lstm_request(lstm_args(make_case(2, 3, 20000, 512), p, QK_DTYPE_BFP16))),
                testing::ExitedWithCode(255),
                head + assert_re(path, "nodechip_pytorch_lstm_serial_fp16", "183", "false",
                                 "LSTM scale is too great to split satisfying Local Memory size!")
                           .substr(1));
    // A zero-step request under the switch ends with 233 and a request line, while the two
    // refusals above end with 255.
    EXPECT_EXIT(
        QK_DEATH(lstm_request(lstm_args(make_case(2, 0, 8, 16), p, QK_DTYPE_FP16))),
        testing::ExitedWithCode(233),
        head + request_re(path, "nodechip_pytorch_lstm_fp16", "1345", "tpu_is_parallel_state()")
                   .substr(1));
}

}  // namespace

}  // namespace host_lstm_fp16_end_to_end_test
