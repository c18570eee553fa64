// Gather and scatter operations of the kernel interface: the commands they
// build (recorded with the model off and read back field by field), the code
// choice by bank ranges, their refusals under the assertion switch, and their
// results with the model on, compared with plain loops. The test thread
// issues the operations in the firmware's place.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/cmodel/sg_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "sg_fields.h"
#include "store_cmd.h"
#include "tpu_bdc_sg.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_sg_test {

namespace {

using qk_sg_test::load_e;
using qk_sg_test::store_e;
using qk_sg_test::View;

// Path that the refusal message prints before the line number.
constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";

// Bits 18 and up hold the lane and the lower 18 bits the offset: L(3, 0x8000) is 0xc0000 | 0x8000
// = 0xc8000. An offset of 0x40000 or more would run into the lane bits.
constexpr local_addr_t L(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

// Builds the pattern for a refusal under the assertion switch. The fixed text is escaped, since
// expressions such as "(3 + 1) * banks" contain regex operators; the line number and the stack
// depth, from 1 to 10 frames, stay open.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelk) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// One recorded tensor-engine command.
struct Cmd {
    // The 32 words of one command, as capture cuts them from the recording.
    std::vector<uint32_t> w;
    // Fields are read back by register id, so the tests don't depend on the bit positions inside
    // the words.
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    // Result extents in the order n, c, h, w, ready to compare with a shape.
    std::vector<uint64_t> r() const { return {f(SG_R_N), f(SG_R_C), f(SG_R_H), f(SG_R_W)}; }
};

// Fixture with one open node per test. Tests of command fields go through capture, which records
// without running; tests of results call the operations directly and use tpu_poll before reading
// memory.
class TpuBdcSgTest : public ::testing::Test {
protected:
    // The ASSERT ends the test here if the node doesn't open, before an operation could touch its
    // memory.
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(16 << 20), 0);
    }
    void TearDown() override {
        // A test may leave the assertion switch off, so it is turned on again for the next one.
        // Then outstanding commands finish, the ids are reset and the node is closed, in that
        // order, because commands still running need the node's memory.
        allow_atomic_cmodel_assert();
        tpu_poll();
        tpu_initialize();
        cmodel_deinit(0);
    }
    // Runs call with recording on and the model off; its tensor-engine commands.
    static std::vector<Cmd> capture(const std::function<void()> &call) {
        // Declared first, the guard is destroyed last, after the recorder.
        qk_test::SwitchGuard guard;
        // With the model off the command words are produced but not executed, so addresses and
        // shapes need no data behind them.
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        // The ids start from zero here, which is why the first recorded command carries id 1.
        tpu_initialize();
        call();
        std::vector<Cmd> cmds;
        // A command takes 32 words. The bound i + 32 <= size keeps the slice inside the buffer,
        // and an empty recording gives an empty vector.
        for (size_t i = 0; i + 32 <= rec.bd_words.size(); i += 32)
            cmds.push_back({std::vector<uint32_t>(rec.bd_words.begin() + i, rec.bd_words.begin() + i + 32)});
        // The recorded commands never ran, so the ids are reset again; otherwise a later poll
        // would wait for commands that can't complete.
        tpu_initialize();
        return cmds;
    }
};

// Sets the raw bits, whatever the element type: u32(0x3f800000) fills an FP32 tensor with 1.0.
scalar_t u32(uint32_t v) {
    scalar_t s;
    s.u32 = v;
    return s;
}

// ---- command fields -------------------------------------------------------------------

TEST_F(TpuBdcSgTest, CommandsCarryTheOperationsFields) {
    // s has h = 1 for the forms along w, while hw and hs have real H x W planes. A two-coordinate
    // gather flattens its output, so 3 x 5 becomes width 15 beside a source of 7 x 9. A
    // two-coordinate scatter flattens its source, so 3 x 4 becomes width 12 while the output stays
    // 4 x 6.
    const dim4 s{2, 8, 1, 10}, hw{1, 8, 3, 5}, hs{2, 8, 4, 6};
    struct Case {
        const char *name;
        std::function<void()> call;
        uint32_t op;
        std::vector<uint64_t> r;
        // a_ fields describe the source, b_ fields the index or mask. The index count b_c follows
        // the output width in a gather (10) and the source width in a scatter (30). A repeated
        // source shows in a_str, 4 against 3 in the line operations. fill, value and limit stay 0
        // outside the exception forms.
        uint64_t a_h, a_w, b_c, b_w, r_prec, b_prec, fill, value, limit, a_str;
    };
    // Banks are 0x4000 bytes, so these offsets fall in banks 0, 2, 4 and 6. No two operands share
    // a bank, and the mask select below gets its plain code.
    const local_addr_t o = L(0, 0x0), p = L(0, 0x8000), i0 = 0x10000, c = L(0, 0x18000);
    const Case cases[] = {
        {"w gather", [&] { tpu_bdc_w_gather(o, p, i0, &s, 30, DT_FP32, DT_UINT16); },
         PL_gather_d1coor, {2, 8, 1, 10}, 1, 30, 10, 1, FP32, INT16, 0, 0, 0, 0},
        {"w gather exception",
         [&] {
             // The last argument 0x101 has to arrive as 1 in the one-bit limit field. The fill
             // value is carried with its 32 bits intact, although the elements are INT8.
             tpu_bdc_w_gather_exception(o, p, i0, u32(0x11223344), &s, 30, DT_INT8, DT_UINT8, 0x101);
         },
         PL_gather_d1coor, {2, 8, 1, 10}, 1, 30, 10, 1, INT8, INT8, 1, 0x11223344, 1, 0},
        {"w scatter", [&] { tpu_bdc_w_scatter(o, p, i0, &s, 30, DT_BFP16, DT_UINT16); },
         PL_scatter_d1coor, {2, 8, 1, 10}, 1, 30, 30, 1, BFP16, INT16, 0, 0, 0, 0},
        {"hw gather of (1, 8, 3, 5)", [&] { tpu_bdc_hw_gather(o, p, i0, &hw, 7, 9, DT_FP16); },
         PL_gather_d2coor, {1, 8, 1, 15}, 7, 9, 15, 1, FP16, INT16, 0, 0, 0, 0},
        {"hw gather exception",
         [&] { tpu_bdc_hw_gather_exception(o, p, i0, u32(5), &hw, 7, 9, DT_FP16, 1); },
         PL_gather_d2coor, {1, 8, 1, 15}, 7, 9, 15, 1, FP16, INT16, 1, 5, 1, 0},
        {"hw scatter", [&] { tpu_bdc_hw_scatter(o, p, i0, &hs, 3, 4, DT_INT32); },
         PL_scatter_d2coor, {2, 8, 4, 6}, 1, 12, 12, 1, INT32, INT16, 0, 0, 0, 0},
        {"h gather, repeated source",
         [&] { tpu_bdc_batch_bcast_h_gather(o, p, i0, &hs, 9, DT_FP32, DT_UINT8, true); },
         PE_S_gather_line, {2, 8, 4, 6}, 9, 0, 0, 0, FP32, INT8, 0, 0, 0, 4},
        {"h gather exception",
         [&] {
             // The source isn't repeated here, so the expected short stride is 3, against 4 in the
             // case above.
             tpu_bdc_batch_bcast_h_gather_exception(o, p, i0, u32(0xffff), &hs, 9, DT_INT16,
                                                    DT_UINT16, false, 1);
         },
         PE_S_gather_line, {2, 8, 4, 6}, 9, 0, 0, 0, INT16, INT16, 1, 0xffff, 1, 3},
        {"h scatter", [&] { tpu_bdc_batch_bcast_h_scatter(o, p, i0, &hs, 9, DT_INT8, DT_UINT8, false); },
         PE_S_scatter_line, {2, 8, 4, 6}, 9, 0, 0, 0, INT8, INT8, 0, 0, 0, 3},
        {"4-bank gather",
         [&] {
             // The four-bank form takes n = 1 and h = 1 only, so s with its n = 2 can't be used.
             const dim4 s4{1, 8, 1, 10};
             // The index starts in bank 0, the output in bank 4 and the source in bank 8, the
             // places this form requires.
             tpu_bdc_4bank_w_gather(L(0, 0x10000), L(0, 0x20000), 0, &s4, 30, DT_FP32, DT_UINT16,
                                    false);
         },
         PE_M_gather_d1coor, {1, 8, 1, 10}, 1, 30, 8, 10, FP32, INT16, 0, 0, 0, 3},
        {"mask select", [&] {
             // The order of operands is output, count, source, mask. Unlike an index list, the
             // mask has the full channel and width extents, 8 and 10.
             tpu_bdc_batch_bcast_w_mask_select(o, c, p, i0, &s, DT_FP32, DT_UINT32, false);
         },
         PE_S_mask_select, {2, 8, 1, 10}, 1, 10, 8, 10, FP32, INT32, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        const std::vector<Cmd> cmds = capture(k.call);
        // This has to be an ASSERT, since cmds[0] is read next.
        ASSERT_EQ(cmds.size(), 1u) << k.name;
        const Cmd &m = cmds[0];
        EXPECT_EQ(m.f(BD_FUNC_F), (uint64_t)BD_SG) << k.name;
        EXPECT_EQ(m.f(BD_EU_TYPE), k.op) << k.name;
        // Id 1 confirms that capture started from a reset counter.
        EXPECT_EQ(m.f(BD_CMD_ID), 1u) << k.name;
        EXPECT_EQ(m.r(), k.r) << k.name;
        EXPECT_EQ(m.f(SG_A_H), k.a_h) << k.name;
        EXPECT_EQ(m.f(SG_A_W), k.a_w) << k.name;
        EXPECT_EQ(m.f(SG_B_C), k.b_c) << k.name;
        EXPECT_EQ(m.f(SG_B_W), k.b_w) << k.name;
        EXPECT_EQ(m.f(SG_R_PREC), k.r_prec) << k.name;
        EXPECT_EQ(m.f(SG_B_PREC), k.b_prec) << k.name;
        EXPECT_EQ(m.f(SG_FILL_CONST), k.fill) << k.name;
        EXPECT_EQ(m.f(SG_FILL_VALUE), k.value) << k.name;
        EXPECT_EQ(m.f(SG_LIMIT_EN), k.limit) << k.name;
        EXPECT_EQ(m.f(SG_A_SHORT_STR), k.a_str) << k.name;
    }
}

// Output, index and source in banks 0, 1 and 2 issue the plain code; with the
// index moved into the output's bank the hazard code.
TEST_F(TpuBdcSgTest, BankRangesChooseThePlainOrTheHazardCode) {
    const dim4 s{1, 8, 1, 64};
    struct Case {
        const char *name;
        // The index or mask address is the parameter, so the same call can be captured twice with
        // nothing else changed.
        std::function<void(local_addr_t)> call;
        uint32_t plain, hazard;
    };
    const Case cases[] = {
        {"gather",
         [&](local_addr_t idx) {
             // Output and source lie in banks 0 and 2 of lane 3, which leaves the index address to
             // decide the code.
             tpu_bdc_batch_bcast_w_gather(L(3, 0), L(3, 0x8000), idx, &s, 100, DT_FP32, DT_UINT16,
                                          false);
         },
         PE_S_gather_d1coor, PE_S_gather_hzd},
        {"gather exception, repeated source",
         [&](local_addr_t idx) {
             tpu_bdc_batch_bcast_w_gather_exception(L(3, 0), L(3, 0x8000), idx, u32(1), &s, 100,
                                                    DT_FP32, DT_UINT16, true, 1);
         },
         PE_S_gather_d1coor, PE_S_gather_hzd},
        {"scatter",
         [&](local_addr_t idx) {
             tpu_bdc_batch_bcast_w_scatter(L(3, 0), L(3, 0x8000), idx, &s, 100, DT_FP32, DT_UINT16,
                                           false);
         },
         PE_S_scatter_d1coor, PE_S_scatter_hzd},
        {"mask select",
         [&](local_addr_t mask) {
             // The count tensor at 0xc000 has bank 3 to itself, so the mask is again the one
             // operand that can cause a conflict.
             tpu_bdc_batch_bcast_w_mask_select(L(3, 0), L(3, 0xc000), L(3, 0x8000), mask, &s,
                                               DT_FP32, DT_UINT8, false);
         },
         PE_S_mask_select, PE_S_mask_selhzd},
    };
    for (const Case &k : cases) {
        // 0x4000 is the start of bank 1, which no other operand uses.
        const std::vector<Cmd> apart = capture([&] { k.call(L(3, 0x4000)); });
        // 0x1000 lies in bank 0 with the output. The output's row is 64 * 4 = 256 bytes, 0x0 to
        // 0xff, so no byte overlaps: sharing the bank is enough to select the hazard code.
        const std::vector<Cmd> shared = capture([&] { k.call(L(3, 0x1000)); });
        ASSERT_EQ(apart.size(), 1u);
        ASSERT_EQ(shared.size(), 1u);
        EXPECT_EQ(apart[0].f(BD_EU_TYPE), k.plain) << k.name;
        EXPECT_EQ(shared[0].f(BD_EU_TYPE), k.hazard) << k.name;
    }
    // A repeated source is one channel: 64 FP32 from 0x3f00 end in bank 0;
    // 65 channels take two rows and reach into bank 1, the index's.
    const dim4 s1{1, 65, 1, 16};
    // The source starts at 0x3f00 and its 64 * 4 = 256 bytes end at 0x3fff, the last byte of bank
    // 0. A second row would begin at 0x4000, exactly where the index does. The two captures differ
    // in the repeated flag alone.
    auto src_at_3000 = [&](bool repeated) {
        return capture([&] {
            tpu_bdc_batch_bcast_w_gather(L(0, 0x8000), L(0, 0x3f00), L(0, 0x4000), &s1, 64,
                                         DT_FP32, DT_UINT8, repeated);
        });
    };
    EXPECT_EQ(src_at_3000(true)[0].f(BD_EU_TYPE), (uint64_t)PE_S_gather_d1coor);
    EXPECT_EQ(src_at_3000(false)[0].f(BD_EU_TYPE), (uint64_t)PE_S_gather_hzd);
}

TEST_F(TpuBdcSgTest, CommandsDrawFromTheSectionsRecord) {
    qk_test::SwitchGuard guard;
    // The model stays off for the whole test, so the ids move by issuing alone.
    forbid_atomic_cmodel();
    const dim4 s{1, 2, 1, 4};
    // From here on commands count in the section's own record, and the main record stands still
    // until the section ends.
    tpu_parallel_start();
    tpu_bdc_w_gather(0, 0x1000, 0x2000, &s, 4, DT_FP32, DT_UINT8);
    tpu_bdc_batch_bcast_h_gather(0, 0x1000, 0x2000, &s, 4, DT_FP32, DT_UINT8, false);
    cmd_id_node bd, ids;
    tpu_get_parallel_id_node(&bd, nullptr);
    tpu_get_id_node(&ids);
    // Two operations of one command each give 2 in the section's record, while the main record
    // still shows 0.
    EXPECT_EQ(bd.bd_cmd_id, 2u);
    EXPECT_EQ(ids.bd_cmd_id, 0u);
    tpu_parallel_end();
    tpu_get_id_node(&ids);
    // Ending the section carries its count over into the main record.
    EXPECT_EQ(ids.bd_cmd_id, 2u);
    tpu_initialize();  // nothing ran: start the next request from zero
}

// ---- refusals under the assertion switch ------------------------------------------------

TEST_F(TpuBdcSgTest, RefusalsUnderTheSwitch) {
    // func and expr are the texts the message must contain; func is the operation called, so an
    // exception form reports its own name.
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *func, *expr;
    };
    // s is a valid shape, h2 breaks h == 1 and n2 breaks n == 1, so with s it is the type or the
    // address that gets refused.
    const dim4 h2{1, 4, 2, 8}, s{1, 4, 1, 8}, n2{2, 4, 1, 8};
    const Case cases[] = {
        {"w gather h 2", [&] { tpu_bdc_w_gather(0, 0x1000, 0x2000, &h2, 8, DT_FP32, DT_UINT8); },
         "tpu_bdc_w_gather", "shape->h == 1"},
        {"w scatter index type",
         [&] { tpu_bdc_w_scatter(0, 0x1000, 0x2000, &s, 8, DT_FP32, DT_INT16); },
         "tpu_bdc_w_scatter", "index_dtype == DT_UINT8 || index_dtype == DT_UINT16"},
        {"mask type",
         [&] {
             // The addresses are in four different banks and the shape is valid; the FP32 mask
             // type is what is refused.
             tpu_bdc_batch_bcast_w_mask_select(0, 0x4000, 0x8000, 0xc000, &s, DT_FP32, DT_FP32,
                                               false);
         },
         "tpu_bdc_batch_bcast_w_mask_select",
         "mask_dtype == DT_UINT8 || mask_dtype == DT_UINT16 || mask_dtype == DT_UINT32"},
        {"4-bank n 2",
         [&] { tpu_bdc_4bank_w_gather(0x10000, 0x20000, 0, &n2, 8, DT_FP32, DT_UINT8, false); },
         "tpu_bdc_4bank_w_gather", "shape->n == 1 && shape->h == 1"},
        {"4-bank output at 0xC000",
         [&] { tpu_bdc_4bank_w_gather(0xc000, 0x20000, 0, &s, 8, DT_FP32, DT_UINT8, false); },
         "tpu_bdc_4bank_w_gather", "range.start >= 2 * banks && range.end < (3 + 1) * banks"},
        {"4-bank index in bank 4",
         [&] {
             // The bank conditions fit a value of 2 for banks: index in banks 0 to 3, output in 4
             // to 7, source in 8 and 9. The index at 0x10000 begins in bank 4, one too far, just
             // as 0xc000 is bank 3 for the output and 0x28000 is bank 10 for the source.
             tpu_bdc_4bank_w_gather_exception(0x10000, 0x20000, 0x10000, u32(0), &s, 8,
                                              DT_FP32, DT_UINT16, false, 0);
         },
         "tpu_bdc_4bank_w_gather_exception",
         "range.start >= 0 * banks && range.end < (1 + 1) * banks"},
        {"4-bank source in bank 10",
         [&] { tpu_bdc_4bank_w_gather(0x10000, 0x28000, 0, &s, 8, DT_FP32, DT_UINT8, false); },
         "tpu_bdc_4bank_w_gather", "range.start >= 4 * banks && range.end < (4 + 1) * banks"},
    };
    // Each call runs in a child process, so one refusal doesn't end the loop.
    for (const Case &k : cases)
        EXPECT_EXIT(QK_DEATH(k.call()), testing::ExitedWithCode(233), request_re(k.func, k.expr))
            << k.name;
}

// With the switch off the operation issues its command; the encoder still
// refuses what the command cannot carry.
TEST_F(TpuBdcSgTest, SwitchOffIssuesTheCommand) {
    const dim4 h2{1, 4, 2, 8};
    // Turned off before capture and on again after it, so the check on h is skipped for this call
    // alone.
    forbid_atomic_cmodel_assert();
    const std::vector<Cmd> cmds =
        capture([&] { tpu_bdc_w_gather(0, 0x1000, 0x2000, &h2, 8, DT_FP32, DT_UINT8); });
    allow_atomic_cmodel_assert();
    ASSERT_EQ(cmds.size(), 1u);
    // The height of 2 isn't carried: the command holds h = 1 with the other extents unchanged.
    EXPECT_EQ(cmds[0].r(), (std::vector<uint64_t>{1, 4, 1, 8}));
    // The switch is turned off inside the lambda because the lambda runs in the death test's child
    // process. The operation's own type check is then skipped, and the encoder refuses the 32-bit
    // index with its own exit code, 255.
    auto int32_index = [] {
        forbid_atomic_cmodel_assert();
        const dim4 s{1, 4, 1, 8};
        tpu_bdc_w_gather(0, 0x1000, 0x2000, &s, 8, DT_FP32, DT_INT32);
    };
    EXPECT_EXIT(QK_DEATH(int32_index()),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_sg_gen_cmd",
                                   "atomic_pl_sgd1_gen_cmd", "[0-9]+",
                                   "B_prec == INT8 || B_prec == INT16", "none."));
}

// Extents whose products pass the int range (an operand's bytes for the bank
// choice, the H x W of a two-coordinate gather or scatter) still reach the
// encoder with the switch off, which refuses the extent it cannot carry.
TEST_F(TpuBdcSgTest, ExtentProductsPastTheIntRangeReachTheEncoder) {
    // An n of 2^30 gives at least 2^31 bytes even for FP16, one more than an int holds, and n
    // itself exceeds the 16-bit extent field. The planes of 2^16 x 2^16 have 2^32 elements, which
    // leaves 0 in 32 bits and fails the "greater than 0" half of the width check.
    const dim4 tall_n{1 << 30, 1, 1, 1}, wide_hw{1, 1, 1 << 16, 1 << 16}, one{1, 1, 1, 1};
    struct Case {
        std::function<void()> call;
        const char *func;
        const char *expr;
    } cases[] = {
        {[&] { tpu_bdc_batch_bcast_w_gather(0, 0x1000, 0x2000, &tall_n, 8, DT_FP16, DT_UINT8, true); },
         "atomic_pes_sg_d1hzd_gen_cmd", "tensorR_n < (1 << 16) && tensorR_n > 0"},
        {[&] { tpu_bdc_batch_bcast_w_scatter(0, 0x1000, 0x2000, &tall_n, 8, DT_FP32, DT_UINT8, true); },
         "atomic_pes_sg_d1hzd_gen_cmd", "tensorR_n < (1 << 16) && tensorR_n > 0"},
        {[&] { tpu_bdc_batch_bcast_w_mask_select(0, 0x1000, 0x2000, 0x3000, &tall_n, DT_FP32, DT_UINT8, true); },
         "atomic_pes_mask_sel_gen_cmd", "tensorB_n < (1 << 16) && tensorB_n > 0"},
        {[&] { tpu_bdc_hw_gather(0, 0x1000, 0x2000, &wide_hw, 8, 8, DT_FP32); },
         "atomic_pl_sgd2_gen_cmd", "tensorR_w < (1 << 16) && tensorR_w > 0"},
        {[&] { tpu_bdc_hw_scatter(0, 0x1000, 0x2000, &one, 1 << 16, 1 << 16, DT_FP32); },
         "atomic_pl_sgd2_gen_cmd", "tensorA_w < (1 << 16) && tensorA_w > 0"},
    };
    for (const Case &c : cases) {
        // The cases have no name of their own, so the encoder function is put into the failure
        // output.
        SCOPED_TRACE(c.func);
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        c.call();
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_sg_gen_cmd", c.func,
                                       "[0-9]+", c.expr, "none."));
    }
}

// ---- results with the model on --------------------------------------------------------

// The table lookup's gather: one FP32 table in every lane (the repeated
// source), a UINT16 index per element, with and without the exception form.
TEST_F(TpuBdcSgTest, BatchBroadcastGatherLooksUpTheTable) {
    // A fixed seed makes the tables and indices the same in every run.
    std::mt19937 rng(12);
    // 70 channels are more than the 64 lanes, so channels 64 to 69 form a second row in lanes 0 to
    // 5. A table of 257 entries has indices past 255, which need UINT16.
    const int C = 70, W = 300, T = 257;
    const local_addr_t out = L(0, 0x0), tab = L(0, 0x10000), idx = L(0, 0x20000);
    View O{out, 1, C, 1, W, 4}, I{idx, 1, C, 1, W, 2};
    // One channel per lane covers the 64 lanes. The line stride rounds 257 up to a multiple of 16
    // elements: (257 + 15) / 16 * 16 = 272.
    View Tb{tab, 1, 64, 1, T, 4, {0, 0, (T + 15) / 16 * 16, 1}};
    // Each lane gets different random data, so reading another lane's table would show in the
    // result.
    std::vector<uint32_t> table(64 * (size_t)T), index(I.count());
    for (auto &x : table) x = rng();
    // About one index in 258 becomes 0xffff, the all-ones exception index; the others are valid,
    // from 0 to 256. Of 21000 elements that makes roughly 80 exceptions.
    for (auto &x : index) x = rng() % (T + 1) == 0 ? 0xffff : rng() % T;
    store_e(Tb, table);
    store_e(I, index);
    const dim4 s{1, C, 1, W};
    for (int form = 0; form < 2; form++) {
        // The output is filled with a known pattern before each form, so an element that isn't
        // written can be recognised.
        store_e(O, std::vector<uint32_t>(O.count(), 0x12121212));
        if (form == 0)
            tpu_bdc_batch_bcast_w_gather_exception(out, tab, idx, u32(0x3f800000), &s, T, DT_FP32,
                                                   DT_UINT16, true, 1);
        else
            tpu_bdc_batch_bcast_w_gather_exception(out, tab, idx, u32(0), &s, T, DT_FP32,
                                                   DT_UINT16, true, 0);
        tpu_poll();
        std::vector<uint32_t> want(O.count());
        for (int c = 0; c < C; c++)
            for (int w = 0; w < W; w++) {
                // Channel 65 lies in lane 1 and so looks up row 65 % 64 = 1 of the table data.
                const uint32_t i = index[(size_t)c * W + w];
                // With the last argument 1 an exception index writes the fill value, the bits of
                // 1.0. With 0 nothing is written there and the element keeps 0x12121212, not the
                // fill value 0.
                want[(size_t)c * W + w] = i == 0xffff ? (form == 0 ? 0x3f800000u : 0x12121212u)
                                                      : table[(size_t)(c % 64) * T + i];
            }
        EXPECT_EQ(load_e(O), want) << form;
    }
}

TEST_F(TpuBdcSgTest, PerLaneLineAndMaskOperationsOnTheModel) {
    std::mt19937 rng(33);
    // w gather: one index list in lane 0 for every channel.
    {
        // The output has 2 * 5 = 10 rows of 6, picked from rows of 9 source elements, starting in
        // lane 1.
        const dim4 s{2, 5, 1, 6};
        View A{L(1, 0x0), 2, 5, 1, 9, 2}, R{L(1, 0x1000), 2, 5, 1, 6, 2};
        View B{0x2000, 1, 6, 1, 1, 1, {}, true};
        const std::vector<uint32_t> a = qk_sg_test::random_e(rng, A.count(), 2);
        // The list is unsorted, repeats 3 and includes both end columns, 0 and 8.
        const std::vector<uint32_t> b = {8, 0, 3, 3, 7, 1};
        store_e(A, a);
        store_e(B, b);
        tpu_bdc_w_gather(L(1, 0x1000), L(1, 0x0), 0x2000, &s, 9, DT_INT16, DT_UINT8);
        tpu_poll();
        std::vector<uint32_t> want;
        // Row r takes its six elements from a[9r + b[k]]: row 1 begins with a[9 + 8] = a[17].
        for (int r = 0; r < 10; r++)
            for (int k = 0; k < 6; k++) want.push_back(a[(size_t)r * 9 + b[k]]);
        EXPECT_EQ(load_e(R), want);
    }
    // h gather: whole lines.
    {
        // h = 2 counts the lines picked per channel. The source has 4 lines, the value passed as
        // the line count below, so an index runs from 0 to 3.
        const dim4 s{1, 3, 2, 5};
        // The strides are in elements: a line of 5 occupies 16 elements, 64 bytes, and the 4 lines
        // of a channel take 64 elements.
        const View A = View{L(0, 0x0), 1, 3, 4, 5, 4, {64 * 1, 64, 16, 1}};
        const View R = qk_sg_test::row_aligned(L(0, 0x4000), 1, 3, 2, 5, 4);
        View B{L(0, 0x8000), 1, 3, 2, 1, 1};
        const std::vector<uint32_t> a = qk_sg_test::random_e(rng, A.count(), 4);
        store_e(A, a);
        store_e(B, {3, 0, 1, 1, 2, 3});
        tpu_bdc_batch_bcast_h_gather(L(0, 0x4000), L(0, 0x0), L(0, 0x8000), &s, 4, DT_FP32,
                                     DT_UINT8, false);
        tpu_poll();
        std::vector<uint32_t> want;
        const int lines[3][2] = {{3, 0}, {1, 1}, {2, 3}};
        for (int c = 0; c < 3; c++)
            for (int h = 0; h < 2; h++)
                for (int w = 0; w < 5; w++) want.push_back(a[((size_t)c * 4 + lines[c][h]) * 5 + w]);
        EXPECT_EQ(load_e(R), want);
    }
    // Mask select with counts.
    {
        const dim4 s{1, 2, 1, 5};
        View A{L(0, 0x0), 1, 2, 1, 5, 4}, M{L(0, 0x4000), 1, 2, 1, 5, 1};
        View R{L(0, 0x8000), 1, 2, 1, 5, 4}, K{L(0, 0xc000), 1, 2, 1, 1, 2, {}, true};
        // The values are small integers used as raw bits. The operation moves elements without
        // arithmetic, so they come back unchanged although the type is FP32.
        store_e(A, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        store_e(M, {0, 1, 0, 1, 1, 0, 0, 0, 0, 0});
        // The prefill of 99 marks the places the operation leaves alone.
        store_e(R, std::vector<uint32_t>(10, 99));
        tpu_bdc_batch_bcast_w_mask_select(L(0, 0x8000), L(0, 0xc000), L(0, 0x0), L(0, 0x4000), &s,
                                          DT_FP32, DT_UINT8, false);
        tpu_poll();
        // Channel 0 has its mask set at columns 1, 3 and 4, so 2, 4 and 5 are packed at the front
        // and the last two places keep 99. Channel 1 selects nothing, so its whole row stays.
        EXPECT_EQ(load_e(R), (std::vector<uint32_t>{2, 4, 5, 99, 99, 99, 99, 99, 99, 99}));
        // The counts are per channel, and an empty selection still writes its 0.
        EXPECT_EQ(load_e(K), (std::vector<uint32_t>{3, 0}));
    }
}

TEST_F(TpuBdcSgTest, FourBankGatherOnTheModel) {
    const int C = 4, Aw = 20, Bw = 7;
    const dim4 s{1, C, 1, Bw};
    std::vector<uint32_t> a((size_t)C * Aw);
    // Every source element is distinct, so a result value identifies the channel and column it
    // came from.
    for (size_t i = 0; i < a.size(); i++) a[i] = 700 + (uint32_t)i;
    // The source is stored four times, at 0x20000, 0x28000, 0x30000 and 0x38000, while the call is
    // given the first address alone. The copies are equal, so the expected result is the same
    // whichever of them supplies an element.
    for (int copy = 0; copy < 4; copy++)
        store_e(View{0x20000u + 0x8000u * copy, 1, C, 1, Aw, 4, {0, 32, Aw, 1}}, a);
    View B{0x0, 1, C, 1, Bw, 1}, R{0x10000, 1, C, 1, Bw, 4};
    std::vector<uint32_t> b(B.count());
    // Steps of 3 modulo 20 keep the indices valid and vary them between channels: channel 0 starts
    // with 0, 3, 6 and channel 1 with 7 * 3 % 20 = 1.
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint32_t)(i * 3 % Aw);
    // All ones in a UINT8 index is the exception index; it replaces the 6 in channel 0.
    b[2] = 0xff;
    store_e(B, b);
    // The final 1 makes the exception index write the fill value, so that element becomes 42.
    tpu_bdc_4bank_w_gather_exception(0x10000, 0x20000, 0x0, u32(42), &s, Aw, DT_FP32, DT_UINT8,
                                     false, 1);
    tpu_poll();
    std::vector<uint32_t> want(R.count());
    for (int c = 0; c < C; c++)
        for (int k = 0; k < Bw; k++) {
            const uint32_t i = b[(size_t)c * Bw + k];
            // Channel 1, column 0 has index 1 and expects a[20 + 1] = 721.
            want[(size_t)c * Bw + k] = i == 0xff ? 42 : a[(size_t)c * Aw + i];
        }
    EXPECT_EQ(load_e(R), want);
}

}  // namespace

}  // namespace kernel_tpu_bdc_sg_test
