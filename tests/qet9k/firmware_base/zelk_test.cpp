// The kernel interface's command ids, sections, completion waits, overflow
// guard, registry and unsupported entry points. Commands run on the node's
// engine threads; the test thread issues them in the firmware's place.
// labels: threads
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_id.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace qet9k_firmware_base_zelk_test {

namespace {

// Used both in the pattern of the gated checks and in the one for unsupported entry points, so
// moving that source file means changing this one string.
constexpr const char *kZelkPath = "qet9k/firmware_base/src/kernel/zelk";

// Builds the pattern for the output of a failed gated check: source path, some line number,
// function, quoted expression, then a stack heading that reports 1 to 10 frames. The fixed parts
// go through re_escape because expressions such as "bd_ptr->bd_cmd_id>=gdma_ptr->bd_cmd_id && ..."
// and the brackets of "[ERR]" hold characters a regular expression could read as operators. The
// line number stays open, so edits in the tested source do not break the match.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelkPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// One tensor-engine command with the kernel interface's ids and its guard.
void issue_bd() {
    // The command takes the next BD id from the record that bdc_cmd_node() hands out, which during
    // a section is the BD side record. The guard has to come after it, since it judges the id just
    // used: from 522500 the command gets 522501 and the guard then restarts the ids.
    atomic_sys_barrier_gen_cmd(0, qk::bdc_cmd_node());
    check_bdc_overflow();
}

// Returns a snapshot by value, so a caller can compare it after later commands have moved the live
// record on.
cmd_id_node current_ids() {
    cmd_id_node n;
    tpu_get_id_node(&n);
    return n;
}

// Compares three of the record's four values. Seeds are written {BD id, DMA id, x, parallel
// state}, and the third value is not looked at here.
void expect_ids(const cmd_id_node &n, uint32_t bd, uint32_t gdma, uint8_t parallel) {
    EXPECT_EQ(n.bd_cmd_id, bd);
    EXPECT_EQ(n.gdma_cmd_id, gdma);
    EXPECT_EQ(n.in_parallel_state, parallel);
}

class KernelIdsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test issues commands on a
        // node that failed to open. TearDown still runs.
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    void TearDown() override {
        // Tests may leave the overflow guard or the gated checks switched off, so both are turned
        // on again before the next test. The ids are cleared while the node is still open, because
        // tpu_initialize also takes the engines' finished counts back to 0.
        tpu_enable_check_id_node();
        allow_atomic_cmodel_assert();
        tpu_initialize();
        cmodel_deinit(0);
    }
};

// The expected ids are 0 and so are the finished counts, so both waits are already satisfied. A
// wait that needed at least one command to finish would hang here.
TEST_F(KernelIdsTest, WaitsReturnAtOnceWithNothingIssued) {
    tpu_poll();
    tpu_hau_poll();
    expect_ids(current_ids(), 0, 0, 0);
}

TEST_F(KernelIdsTest, PollWaitsForTheRequestsCommands) {
    for (int i = 0; i < 3; i++) issue_bd();
    // Commands finish on an engine thread, so the finished count may be read as 3 only after this
    // wait.
    tpu_poll();
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 3u);
    expect_ids(current_ids(), 3, 0, 0);
    // A new request starts from 0 on both sides.
    tpu_initialize();
    expect_ids(current_ids(), 0, 0, 0);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
}

TEST_F(KernelIdsTest, HauPollClearsTheCountsOfEnginesWithNothingQueued) {
    // Sets up counts with no matching commands: entry 1 by direct write, the NMS entry through the
    // helper. The waits find nothing queued, and the poll must still bring the counts back to 0.
    // The function table checked below shows which engine each index stands for: 0 GDE, 1 sort, 2
    // NMS.
    qk::zelk_state().hau_count[1] = 2;
    qk::hau_count_add(ENGINE_NMS);
    tpu_hau_poll();
    for (int i = 0; i < 3; i++) EXPECT_EQ(qk::zelk_state().hau_count[i], 0) << i;
    EXPECT_EQ(hau_poll_func[0], &poll_gde_engine_done);
    EXPECT_EQ(hau_poll_func[1], &poll_sort_engine_done);
    EXPECT_EQ(hau_poll_func[2], &poll_nms_engine_done);
}

TEST_F(KernelIdsTest, PollReturnsWithTheModelOffAfterRecordedCommands) {
    qk_test::SwitchGuard guard;
    qk_test::Recording rec;
    // Commands now go to the recorder and no engine executes them. The ids still advance to 3
    // while the finished count stays 0, so a poll that compared the two would never return.
    allow_store_cmd();
    forbid_atomic_cmodel();
    for (int i = 0; i < 3; i++) issue_bd();
    tpu_poll();
    expect_ids(current_ids(), 3, 0, 0);
    EXPECT_EQ(rec.bd_words.size(), 12u);  // three 16-byte commands
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    // The overflow wait returns too, and the guard still resets (recording
    // off: the recorder keeps its own count of the ids it saw).
    forbid_store_cmd();
    // The next command takes id 522501, which is past the limit, so the guard waits and restarts
    // the ids with the model still off.
    const cmd_id_node seed = {522500, 0, 0, 0};
    tpu_set_id_node(&seed);
    issue_bd();
    expect_ids(current_ids(), 0, 0, 0);
    qk::zelk_state().hau_count[0] = 1;
    tpu_hau_poll();
    EXPECT_EQ(qk::zelk_state().hau_count[0], 0);
}

// Each guard tests its own engine's id.
TEST_F(KernelIdsTest, EachGuardTestsItsOwnEngine) {
    // Both guards see the same record, BD id 0 and DMA id 522501. The BD guard must leave the DMA
    // id at 522501, while the DMA guard must bring it to 0.
    struct engine_case {
        int (*guard)(void);
        uint32_t gdma_after;
    };
    const engine_case cases[] = {{check_bdc_overflow, 522501}, {check_gdma_overflow, 0}};
    for (const engine_case &c : cases) {
        tpu_initialize();
        const cmd_id_node seed = {0, 522501, 0, 0};
        tpu_set_id_node(&seed);
        // The restart waits for the engines first. No DMA command was really issued, so without
        // this the wait for id 522501 would have nothing to end it.
        set_sync_id(0, ENGINE_GDMA, 522501);  // as if the DMA engine had run them
        // The guard returns 0 whether or not it restarted the ids, so the outcome has to be read
        // from the record.
        EXPECT_EQ(c.guard(), 0);
        expect_ids(current_ids(), 0, c.gdma_after, 0);
    }
}

// The guard fires on the command that takes the BD id past 522500.
struct guard_case {
    // The BD id before the command; the command itself uses the next one.
    uint32_t seed_bd;
    bool guard_on;
    // The BD id after the command and its guard. A 0 also marks the case as one where a restart is
    // expected, which selects the further checks in the loop.
    uint32_t bd_after;
};

TEST_F(KernelIdsTest, OverflowGuardResetsIdsAfterTheLimit) {
    // The limit itself is still allowed: 522499 + 1 = 522500 stays, 522500 + 1 = 522501 restarts
    // at 0, and with the guard off 522501 is kept.
    const guard_case cases[] = {
        {522499, true, 522500},
        {522500, true, 0},
        {522500, false, 522501},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(c.seed_bd);
        tpu_initialize();
        if (c.guard_on)
            tpu_enable_check_id_node();
        else
            tpu_disable_check_id_node();
        const cmd_id_node seed = {c.seed_bd, 0, 0, 0};
        tpu_set_id_node(&seed);
        issue_bd();
        expect_ids(current_ids(), c.bd_after, 0, 0);
        if (c.bd_after != 0) continue;
        // The engines finished the command before the reset.
        for (int eng = 0; eng < ENGINE_NUM; eng++) EXPECT_EQ(get_sync_id(0, eng), 0u) << eng;
        // The first command after the restart gets id 1, and the poll ends with the engine's count
        // at 1. This shows that the issuing side and the engine side restarted together; if just
        // one had, the two would disagree.
        issue_bd();
        expect_ids(current_ids(), 1, 0, 0);
        tpu_poll();
        EXPECT_EQ(get_sync_id(0, ENGINE_BD), 1u);
    }
}

TEST_F(KernelIdsTest, SectionCountsOnTheSideRecordsAndMerges) {
    issue_bd();
    issue_bd();
    // Opening the section copies the current ids into both side records, so each starts with BD id
    // 2.
    tpu_parallel_start();
    EXPECT_EQ(tpu_is_parallel_state(), 1);
    for (int i = 0; i < 3; i++) issue_bd();
    cmd_id_node bd, gdma;
    // The three commands moved the BD side record from 2 to 5. The DMA side record keeps the BD id
    // it started with, and the main record also stays at 2 until the section ends.
    tpu_get_parallel_id_node(&bd, &gdma);
    EXPECT_EQ(bd.bd_cmd_id, 5u);
    EXPECT_EQ(gdma.bd_cmd_id, 2u);
    expect_ids(current_ids(), 2, 0, 1);
    // The merge takes the BD id from the BD side record, giving 5. The poll has to come after
    // this, as polling inside a section is refused by a gated check.
    tpu_parallel_end();
    EXPECT_EQ(tpu_is_parallel_state(), 0);
    expect_ids(current_ids(), 5, 0, 0);
    tpu_poll();
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 5u);
}

TEST_F(KernelIdsTest, SectionEndPastTheLimitResets) {
    const cmd_id_node seed = {522500, 7, 0, 0};
    tpu_set_id_node(&seed);
    set_sync_id(0, ENGINE_GDMA, 7);  // the seeded DMA commands count as finished
    tpu_parallel_start();
    issue_bd();  // no guard inside a section
    expect_ids(current_ids(), 522500, 7, 1);
    // The command inside the section took BD id 522501 in the side record. Merging it puts the
    // main record past the limit, so the end of the section does the restart that the guard left
    // out, and it clears the DMA id 7 as well.
    tpu_parallel_end();
    expect_ids(current_ids(), 0, 0, 0);
    for (int eng = 0; eng < ENGINE_NUM; eng++) EXPECT_EQ(get_sync_id(0, eng), 0u) << eng;
}

// While commands are recorded, the guard's id restart (after a command, or
// at the end of a section) also closes the recorder's group with one end
// command per engine, carrying the next ids, and opens the next group, whose
// commands count from 1 again. With the guard off nothing restarts.
TEST_F(KernelIdsTest, RecordedIdRestartClosesTheGroup) {
    // Says where the command is issued, inside a section or outside, and whether the guard is on.
    // The name labels the case in failure output.
    struct restart_case {
        const char *name;
        bool section, guard_on;
    };
    const restart_case cases[] = {
        {"after a command", false, true},
        {"at the end of a section", true, true},
        {"guard off", false, false},
    };
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.name);
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        // As if the request had recorded 522500 BD and 7 DMA commands.
        rec.bd_group = {522500};
        rec.gdma_group = {7};
        // Lengths are in bytes, 16 per command, and must agree with the counts above because the
        // padding is worked out from them.
        rec.bd_len = {522500 * 16};
        rec.gdma_len = {7 * 16};
        // Clears the ids left by the previous case before the seed is set to match the recorder's
        // counts.
        tpu_initialize();
        if (!c.guard_on) tpu_disable_check_id_node();
        const cmd_id_node seed = {522500, 7, 0, 0};
        tpu_set_id_node(&seed);
        if (c.section) tpu_parallel_start();
        issue_bd();
        if (c.section) tpu_parallel_end();
        if (!c.guard_on) {
            expect_ids(current_ids(), 522501, 7, 0);
            EXPECT_EQ(rec.groupnum, 1);
            EXPECT_EQ(rec.bd_group, std::vector<uint32_t>{522501});
            // The guard switch outlives the loop body, so it is put back here.
            tpu_enable_check_id_node();
            continue;
        }
        expect_ids(current_ids(), 0, 0, 0);
        EXPECT_EQ(rec.groupnum, 2);
        // 522500 seeded commands, the one issued here and the end command make 522502. The 0
        // belongs to the group just opened.
        EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{522502, 0}));
        // The DMA engine gets an end command too although no DMA command was issued here, so its
        // count goes from 7 to 8.
        EXPECT_EQ(rec.gdma_group, (std::vector<uint32_t>{8, 0}));
        // The command, then the BD end command, the group padded to 128
        // bytes: 522502 x 16 = 8360032 bytes, then 32 bytes of padding.
        EXPECT_EQ(rec.bd_len, (std::vector<uint32_t>{8360064, 0}));
        EXPECT_EQ(rec.gdma_len, (std::vector<uint32_t>{128, 0}));
        // The seeded commands exist as counts alone, so the recorded words are the command (4),
        // the end command (4) and 32 bytes of padding (8).
        ASSERT_EQ(rec.bd_words.size(), 4u + 4u + 8u);
        EXPECT_EQ(get_reg_id_val(&rec.bd_words[0], BD_CMD_ID), 522501u);
        EXPECT_EQ(get_reg_id_val(&rec.bd_words[4], BD_CMD_ID), 522502u);
        EXPECT_EQ(get_reg_id_val(&rec.bd_words[4], BD_EU_TYPE), (uint64_t)SYS_END);
        ASSERT_EQ(rec.gdma_words.size(), 4u);  // 7 x 16 + 16 bytes: no padding
        EXPECT_EQ(get_reg_id_val(&rec.gdma_words[0], GDMA_CMD_ID), 8u);
        EXPECT_EQ(get_reg_id_val(&rec.gdma_words[0], GDMA_FUNC_F), (uint64_t)GDMA_SYS);
        // The next command opens group 2 with id 1.
        issue_bd();
        expect_ids(current_ids(), 1, 0, 0);
        EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{522502, 1}));
        // Word 16 is the first one after the closed group's 4 + 4 + 8 words.
        EXPECT_EQ(get_reg_id_val(&rec.bd_words[16], BD_CMD_ID), 1u);
    }
}

TEST_F(KernelIdsTest, SeedingSideRecordsCopiesBothBeforeTheOrderCheck) {
    forbid_atomic_cmodel_assert();
    // These seeds break both halves of the order rule: BD id 3 is below 4, and DMA id 2 is below
    // 5. With the checks off the call must still store them unchanged.
    const cmd_id_node bd = {3, 5, 0, 1}, gdma = {4, 2, 0, 1};
    tpu_set_parallel_id_node(&bd, &gdma);
    cmd_id_node got_bd{}, got_gdma{};
    tpu_get_parallel_id_node(&got_bd, &got_gdma);
    expect_ids(got_bd, 3, 5, 1);
    expect_ids(got_gdma, 4, 2, 1);
    // A null input leaves the stored record as it was, and a null output is skipped, so the DMA
    // side record still reads 4 and 2.
    tpu_set_parallel_id_node(nullptr, nullptr);
    tpu_get_parallel_id_node(nullptr, &got_gdma);
    expect_ids(got_gdma, 4, 2, 1);
}

// With the check off, ending a section that was never opened must neither stop the process nor
// leave the parallel state set.
TEST_F(KernelIdsTest, SectionEndWithoutASectionReturnsWithChecksOff) {
    forbid_atomic_cmodel_assert();
    tpu_parallel_end();
    EXPECT_EQ(tpu_is_parallel_state(), 0);
}

using KernelIdsDeathTest = KernelIdsTest;

TEST_F(KernelIdsDeathTest, GatedChecksStop) {
    // The function expected in the message, the calls that trigger it, and the exact text of the
    // failed expression.
    struct gated {
        const char *func;
        std::function<void()> call;
        const char *expr;
    };
    // Static storage lets the lambdas below use these records without capturing them.
    static const cmd_id_node open_bd = {3, 5, 0, 1}, open_gdma = {4, 2, 0, 1}, closed = {};
    const gated cases[] = {
        {"tpu_parallel_end", [] { tpu_parallel_end(); }, "id_node.in_parallel_state"},
        {"tpu_parallel_start", [] { tpu_parallel_start(); tpu_parallel_start(); },
         "!id_node.in_parallel_state"},
        {"tpu_poll", [] { tpu_parallel_start(); tpu_poll(); }, "!id_node.in_parallel_state"},
        {"tpu_set_parallel_id_node", [] { tpu_set_parallel_id_node(&closed, nullptr); },
         "bd_ptr->in_parallel_state"},
        {"tpu_set_parallel_id_node", [] { tpu_set_parallel_id_node(nullptr, &closed); },
         "gdma_ptr->in_parallel_state"},
        {"tpu_set_parallel_id_node", [] { tpu_set_parallel_id_node(&open_bd, &open_gdma); },
         "bd_ptr->bd_cmd_id>=gdma_ptr->bd_cmd_id && gdma_ptr->gdma_cmd_id>=bd_ptr->gdma_cmd_id"},
    };
    // Every call runs in a child process, so a section left open by one case is not seen by the
    // next. Gated checks exit with code 233, while the assertions that ignore the switch exit with
    // 255.
    for (const gated &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233), request_re(c.func, c.expr))
            << c.func << ": " << c.expr;
}

// ---- registry ---------------------------------------------------------------

void kernel_a(const void *) {}
// Registered under the same name as kernel_b2, so the address returned by a lookup tells which of
// the two entries was found.
void kernel_b(const void *) {}
void kernel_b2(const void *) {}

TEST(KernelRegistryTest, EntriesInRegistrationOrder) {
    // The table may already hold entries, so the count and the dump taken here serve as a baseline
    // and the test checks what is appended to them.
    const int first = qk::kernel_func_count();
    testing::internal::CaptureStdout();
    tpu_dump_registered_kernel_funcs();
    const std::string before = testing::internal::GetCapturedStdout();

    tpu_register_kernel_func("a", kernel_a);
    tpu_register_kernel_func("b", kernel_b);
    tpu_register_kernel_func("b", kernel_b2);
    // The longest name that fits, since the registry requires strlen(name) < 72.
    const std::string name71(71, 'n');
    tpu_register_kernel_func(name71.c_str(), kernel_a);
    testing::internal::CaptureStdout();
    tpu_dump_registered_kernel_funcs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              before + "Zelk function " + std::to_string(first) + ": a\n" + "Zelk function " +
                  std::to_string(first + 1) + ": b\n" + "Zelk function " +
                  std::to_string(first + 2) + ": b\n" + "Zelk function " +
                  std::to_string(first + 3) + ": " + name71 + "\n");

    EXPECT_EQ(tpu_get_kernel_func_by_name("a"), &kernel_a);
    EXPECT_EQ(tpu_get_kernel_func_by_name("b"), &kernel_b);  // the first of two
    EXPECT_EQ(tpu_get_kernel_func_by_name(name71.c_str()), &kernel_a);
    // Lookup needs an exact match: "B" differs from "b" in case and "a " from "a" by a trailing
    // space. A miss returns null and prints a line, but does not stop the process.
    const char *misses[] = {"B", "c", "", "a "};
    for (const char *name : misses) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(tpu_get_kernel_func_by_name(name), nullptr) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Zelk function " + std::string(name) + " is not found\n");
    }
}

TEST(KernelRegistryDeathTest, FullTableAndOverlongNamesAreRefused) {
    const std::string path = "qet9k/firmware_base/src/kernel/zelk_registry";
    // One character over the longest accepted name.
    const std::string name72(72, 'n');
    EXPECT_EXIT(QK_DEATH(tpu_register_kernel_func(name72.c_str(), kernel_a)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(path, "tpu_register_kernel_func", "[0-9]+", "strlen(name) < 72",
                                   "kernel name " + name72 + "... does not fit"));
    // The table is filled inside the child process, so the parent's registry keeps its free
    // entries for other tests. Reusing the name "fill" works because duplicates are accepted. The
    // loop stops at a full table, so the refusal must come from "one more".
    EXPECT_EXIT(QK_DEATH({
                    while (qk::kernel_func_count() < MAX_KERNEL_FUNC_NUM)
                        tpu_register_kernel_func("fill", kernel_a);
                    tpu_register_kernel_func("one more", kernel_a);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(path, "tpu_register_kernel_func", "[0-9]+", "num < 2048",
                                   "no free entry for kernel one more"));
}

// ---- unsupported entry points ------------------------------------------------------

struct unsupported {
    // Serves both as the function name expected in the assertion and as the start of its message.
    const char *name;
    std::function<void()> call;
};

// At namespace scope, so the lambdas can pass its address without a capture.
const dim4 kShape = {1, 1, 1, 1};

// Arguments are mostly zeros and nulls, as each call is expected to stop with the assertion
// instead of doing any work.
const unsupported kUnsupported[] = {
    {"tpu_bdc_send_msg", [] { tpu_bdc_send_msg(0, 0); }},
    {"tpu_bdc_wait_msg", [] { tpu_bdc_wait_msg(0, 0); }},
    {"tpu_gdma_send_msg", [] { tpu_gdma_send_msg(0, 0); }},
    {"tpu_gdma_wait_msg", [] { tpu_gdma_wait_msg(0, 0); }},
    {"tpu_hau_send_msg", [] { tpu_hau_send_msg(0, 0); }},
    {"tpu_hau_wait_msg", [] { tpu_hau_wait_msg(0, 0); }},
    {"tpu_bdc_set_base_msg_id", [] { tpu_bdc_set_base_msg_id(0); }},
    {"tpu_gdma_set_base_msg_id", [] { tpu_gdma_set_base_msg_id(0); }},
    {"tpu_hau_set_base_msg_id", [] { tpu_hau_set_base_msg_id(0); }},
    {"tpu_gdma_reverse_S2S",
     [] { tpu_gdma_reverse_S2S(0, 0, &kShape, nullptr, nullptr, 0, DT_FP32); }},
    {"tpu_gdma_reverse_S2L",
     [] { tpu_gdma_reverse_S2L(0, 0, &kShape, nullptr, nullptr, 0, DT_FP32); }},
    {"tpu_gdma_reverse_L2S",
     [] { tpu_gdma_reverse_L2S(0, 0, &kShape, nullptr, nullptr, 0, DT_FP32); }},
    {"tpu_gdma_reverse_L2L",
     [] { tpu_gdma_reverse_L2L(0, 0, &kShape, nullptr, nullptr, 0, DT_FP32); }},
    {"tpu_gdma_compress_normal_L2S",
     [] { tpu_gdma_compress_normal_L2S(0, 0, &kShape, nullptr, DT_FP32); }},
    {"tpu_gdma_decompress_normal_S2L",
     [] { tpu_gdma_decompress_normal_S2L(0, 0, &kShape, nullptr, DT_FP32); }},
    {"tpu_gdma_compress_RACU_L2S",
     [] { tpu_gdma_compress_RACU_L2S(0, 0, 0, &kShape, nullptr, DT_FP32); }},
    {"tpu_gdma_decompress_RACU_S2L",
     [] { tpu_gdma_decompress_RACU_S2L(0, 0, 0, &kShape, nullptr, DT_FP32); }},
    {"tpu_gdma_compress_RACU_max_meta_bytes",
     [] { tpu_gdma_compress_RACU_max_meta_bytes(&kShape); }},
    {"tpu_gdma_compress_RACU_max_racu_bytes",
     [] { tpu_gdma_compress_RACU_max_racu_bytes(&kShape, DT_FP32); }},
    {"tpu_gdma_compress_normal_max_bytes",
     [] { tpu_gdma_compress_normal_max_bytes(&kShape, DT_FP32); }},
};

TEST(UnsupportedEntryDeathTest, EachStopsWhateverTheSwitch) {
    // Guards against an entry being dropped from the table, which the loop below would not notice.
    EXPECT_EQ(sizeof(kUnsupported) / sizeof(kUnsupported[0]), 20u);
    // These assertions do not depend on the check switch, so both passes expect the same message
    // and exit code 255. The switch is turned off inside the child, which leaves the parent's
    // setting alone.
    for (bool checks : {true, false}) {
        for (const unsupported &c : kUnsupported) {
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            c.call();
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kZelkPath, c.name, "[0-9]+", "0",
                                           std::string(c.name) + " is not supported on QET9K"))
                << c.name << (checks ? "" : " (checks off)");
        }
    }
}

}  // namespace

}  // namespace qet9k_firmware_base_zelk_test
