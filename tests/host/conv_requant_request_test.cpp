// The convolution with fused requantisation (id 79): every request that
// reaches a tile prints its plan, loads the first coefficients and input
// slice and ends with the not-supported report of the fused instruction. The
// requests run in death tests; a handler run at exit lists what the recorder
// saw and whether the output kept its guard bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_conv_quant_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"

namespace host_conv_requant_request_test {

namespace {

// Posts convolution requests with fused requantisation in a child process and matches both the
// exit code and the printed text. A test builds a record from a geometry, changes a field where
// its case needs it and hands it to post_and_die, which opens the device, guards the output,
// attaches the recorder and posts. Since the request can end the process, the results are gathered
// by an exit handler that reaches the recorder through a global pointer. The expected text is
// joined in print order: plan lines, refusal, then the handler's summary.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G + 0x1000, kW = G + 0x10000, kBias = G + 0x20000,
                   kRequant = G + 0x24000, kOut = G + 0x30000;
// Bytes of guard at the output. This equals the whole int8 output of kSmall, 1 x 4 x 8 x 8 = 256,
// so the guard covers all that the request could store there.
constexpr size_t kGuard = 256;

struct geom {
    int n, ic, ih, iw, oc, kh, kw;
};

// The record is zeroed first, so fields not set below are 0. With stride, dilation and padding of
// 1, a 3 x 3 kernel keeps the 8 x 8 extent of kSmall. The constant shift, offset and multiplier
// are filled in for both forms; requant_is_const tells the forms apart.
qk_api_conv_requant_t make_record(const geom &g, bool per_channel) {
    qk_api_conv_requant_t r;
    memset(&r, 0, sizeof(r));
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kBias;
    r.requant_global_addr = kRequant;
    r.output_global_addr = kOut;
    const int32_t shape[4] = {g.n, g.ic, g.ih, g.iw};
    memcpy(r.input_shape, shape, sizeof(shape));
    r.groups = 1;
    r.output_c = g.oc;
    r.kernel[0] = g.kh;
    r.kernel[1] = g.kw;
    r.stride[0] = r.stride[1] = 1;
    r.dilation[0] = r.dilation[1] = 1;
    r.pad[0] = r.pad[1] = r.pad[2] = r.pad[3] = 1;
    r.has_bias = 1;
    r.if_relu = 0;
    r.do_requant = 1;
    r.requant_is_const = per_channel ? 0 : 1;
    r.requant_shift = -3;
    r.requant_offset = -7;
    r.requant_multiplier = 12345;
    r.input_dtype = QK_DTYPE_INT8;
    r.weight_dtype = QK_DTYPE_INT8;
    r.bias_dtype = QK_DTYPE_INT32;
    r.output_dtype = QK_DTYPE_INT8;
    return r;
}

// Allocated in post_and_die and not freed there, so the recording still exists when the exit
// handler runs. An atexit handler takes no argument, hence the global.
qk_test::Recording *g_rec = nullptr;

// Joins the low 32 and the high 8 bits of the source address, so that it can be compared with the
// full address kRequant.
uint64_t gdma_src(const uint32_t *w) {
    return get_reg_id_val(w, GDMA_SRC_ADDR_L32) | get_reg_id_val(w, GDMA_SRC_ADDR_H8) << 32;
}

// At exit: the DMA commands, those that read the requantisation pairs (shape
// (1, c, 1, 2)), and whether the output still holds its guard bytes.
void report_at_exit() {
    const std::vector<uint32_t> &w = g_rec->gdma_words;
    size_t cmds = 0, pairs = 0;
    // A DMA command takes 24 words; trailing words that do not fill a command are not counted.
    for (size_t i = 0; i + 24 <= w.size(); i += 24, cmds++) {
        if (gdma_src(&w[i]) != kRequant) continue;
        if (get_reg_id_val(&w[i], GDMA_SRC_N) == 1 && get_reg_id_val(&w[i], GDMA_SRC_H) == 1 &&
            get_reg_id_val(&w[i], GDMA_SRC_W) == 2)
            pairs++;
    }
    std::vector<uint8_t> out(kGuard);
    host_dma_copy_d2s_cmodel(out.data(), kOut, kGuard, 0);
    const bool guard = out == std::vector<uint8_t>(kGuard, 0xa5);
    printf("[TEST] dma %zu, pairs %zu, guard %s\n", cmds, pairs, guard ? "kept" : "lost");
    fflush(stdout);
}

// The order matters: the guard is written before the recorder is attached, and the exit handler is
// registered before the request, which may not return. The assertion switch goes off last, so
// opening the device and writing the guard still run with it on.
void post_and_die(const qk_api_conv_requant_t &rec, uint32_t size, bool checks) {
    qk_host_open(0, kMem);
    const std::vector<uint8_t> guard(kGuard, 0xa5);
    qk_host_s2d(0, kOut, guard.data(), guard.size());
    allow_store_cmd();
    g_rec = new qk_test::Recording(false, true);
    atexit(report_at_exit);
    if (!checks) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ID_CONV_REQUANT, &rec, size);
}

// The five local buffers of this plan start 0x4000 bytes apart, one in each of banks 0 to 4. All
// values hold for kSmall only: 4 output channels and 8 x 8 output positions in a single section.
std::string plan_re() {
    return qk_test::re_escape(
        "QK_API_ID_CONV_REQUANT: qk_api_conv_requant\n"
        "[DBG] nsecs=1  nslice=1\n[DBG] ocsecs=1  ocslice=4\n[DBG] ohsecs=1  ohslice=8\n"
        "[DBG] owsecs=1  owslice=8\n[DBG] weight   local addr = 0x0, bank id = 0\n"
        "[DBG] in  ping local addr = 0x4000, bank id = 1\n"
        "[DBG] in  pong local addr = 0x8000, bank id = 2\n"
        "[DBG] out ping local addr = 0xc000, bank id = 3\n"
        "[DBG] out pong local addr = 0x10000, bank id = 4\n");
}

// The instruction's name serves twice, as the failing function and inside the message; the failed
// condition is the literal 0. The line is an exact number, so a shift in the named source changes
// the expected text.
std::string not_supported_re(const std::string &name, int line) {
    return qk_test::assert_re("qet9k/firmware_base/src/kernel/zelk", name, std::to_string(line),
                              "0", name + " is not supported on QET9K")
        .substr(1);
}

const geom kSmall = {1, 3, 8, 8, 4, 3, 3};

// Four DMA commands here against three in the constant form: the difference is the one load of the
// requantisation pairs.
TEST(ConvRequantRequestDeathTest, PerChannelFormLoadsThePairsAndStops) {
    EXPECT_EXIT(QK_DEATH(post_and_die(make_record(kSmall, true), 148, true)),
                testing::ExitedWithCode(255),
                plan_re() + not_supported_re("tpu_bdc_conv2d_requant_pc", 11968) +
                    ".*\\[TEST\\] dma 4, pairs 1, guard kept\n");
}

TEST(ConvRequantRequestDeathTest, FourBitOperandsLoadPackedAndStop) {
    qk_api_conv_requant_t rec = make_record(kSmall, true);
    rec.input_dtype = QK_DTYPE_INT4;
    rec.weight_dtype = QK_DTYPE_INT4;
    // Only the channel line of the plan is matched and ".*" takes the rest. The command count
    // stays at the 4 of the int8 case.
    EXPECT_EXIT(QK_DEATH(post_and_die(rec, 148, true)), testing::ExitedWithCode(255),
                qk_test::re_escape("[DBG] ocsecs=1  ocslice=4\n") + ".*" +
                    not_supported_re("tpu_bdc_conv2d_requant_pc", 11968) +
                    ".*\\[TEST\\] dma 4, pairs 1, guard kept\n");
}

TEST(ConvRequantRequestDeathTest, ConstantFormLoadsNoPairs) {
    EXPECT_EXIT(QK_DEATH(post_and_die(make_record(kSmall, false), 148, true)),
                testing::ExitedWithCode(255),
                plan_re() + not_supported_re("tpu_bdc_conv2d_requant_C", 11995) +
                    ".*\\[TEST\\] dma 3, pairs 0, guard kept\n");
}

// One output channel alone has 4096 * 11 * 11 = 495616 weight bytes, while 12 banks of 0x4000
// bytes hold 196608. With the switch off the failed plan does not stop the request, which goes on
// to the fused instruction without a load.
TEST(ConvRequantRequestDeathTest, PlanThatDoesNotFitLoadsNothingWithTheSwitchOff) {
    // The weights of 64 channels of 4096 x 11 x 11 exceed 12 banks.
    const geom heavy = {1, 4096, 11, 11, 4, 11, 11};
    EXPECT_EXIT(QK_DEATH(post_and_die(make_record(heavy, true), 148, false)),
                testing::ExitedWithCode(255),
                not_supported_re("tpu_bdc_conv2d_requant_pc", 11968) +
                    ".*\\[TEST\\] dma 0, pairs 0, guard kept\n");
}

// The same geometry with the switch on stops at the plan's own assertion, with exit code 233
// instead of 255.
TEST(ConvRequantRequestDeathTest, PlanThatDoesNotFitFailsValid) {
    const geom heavy = {1, 4096, 11, 11, 4, 11, 11};
    EXPECT_EXIT(QK_DEATH(post_and_die(make_record(heavy, true), 148, true)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] firmware_core/src/global_layer/"
                                   "nodechip_conv_requant_parallel:294: split_conv_quant: "
                                   "Assertion \"valid\" failed.\n"));
}

// 144 bytes is four short of the 148 that the other tests post. The request's name is printed
// before the size is checked, so it leads the pattern.
TEST(ConvRequantRequestDeathTest, ShortRecordIsRefused) {
    EXPECT_EXIT(QK_DEATH(post_and_die(make_record(kSmall, true), 144, true)),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_CONV_REQUANT: qk_api_conv_requant\n[ERR] "
                                   "firmware_core/include/nodechip_conv_quant_parallel:" +
                                   std::to_string(QK_API_CONV_REQUANT_SIZE_LINE) +
                                   ": qk_api_conv_requant: Assertion \"size == "
                                   "sizeof(qk_api_conv_requant_t)\" failed.\n"));
}

// The exit code is 255 although the switch is on, and the count of 0 commands shows that the group
// check comes before the first load.
TEST(ConvRequantRequestDeathTest, GeometryIsRefusedBeforeAnyCommand) {
    qk_api_conv_requant_t rec = make_record(kSmall, true);
    rec.groups = 0;
    EXPECT_EXIT(QK_DEATH(post_and_die(rec, 148, true)), testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/nodechip_conv_requant_parallel",
                                   "nodechip_conv_requant_parallel", "[0-9]+", "groups >= 1",
                                   "none.")
                        .substr(1) +
                    ".*\\[TEST\\] dma 0, pairs 0, guard kept\n");
}

TEST(ConvRequantRequestDeathTest, BatchZeroPrintsThePlanAndIssuesNothing) {
    // No tile, no fused instruction: the request ends normally, so the
    // process is ended here after it to run the report.
    qk_api_conv_requant_t rec = make_record(kSmall, true);
    // Exit code 7 can only come from the exit call below, so it proves that the request returned.
    rec.input_shape[0] = 0;
    EXPECT_EXIT(QK_DEATH({
                    post_and_die(rec, 148, true);
                    exit(7);
                }),
                testing::ExitedWithCode(7),
                qk_test::re_escape("[DBG] nsecs=0  nslice=0\n") + ".*" +
                    qk_test::re_escape("exit api_route\n") +
                    ".*\\[TEST\\] dma 0, pairs 0, guard kept\n");
}

}  // namespace

}  // namespace host_conv_requant_request_test
