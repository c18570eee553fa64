// The command recorder with the model switched off: groups, end commands,
// padding, text lines, the group checks and the recorder's id reset.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_cmd_id.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_cmodel_store_cmd_test {

namespace {

// Hand-built BD and GDMA commands, and ones issued by the atomic_sys generators, go through the
// recorder, and its words, byte lengths, per-group last ids, totals and text are compared with
// values worked out by hand. A Recording supplies the buffers, counters and id node that the
// recorder writes to. Each recorded id has to follow the last one of its group, so tests that
// start at a high id set both the node and the group entry first. The failing checks end the
// process, so they run as death tests through small helper functions.
constexpr const char *kPath = "qet9k/cmodel/src/store_cmd";

// A long BD command (128 bytes) of family 7, or a short 32-byte one of
// family 4 (short flag set), with the id in bits 1..20.
std::vector<uint32_t> bd_cmd(uint32_t id, bool short_form = false) {
    // Both forms return 32 words, so a recorder that ignored the short flag would have real words
    // to copy and the length checks would show it. Words 2 to 31 differ from one another (word 2
    // is 0x02020202), which exposes a dropped or shifted word.
    std::vector<uint32_t> w(32, 0);
    w[0] = id << 1 | (short_form ? 1u : 0u);
    w[1] = (short_form ? 4u : 7u) << 9;
    for (int i = 2; i < 32; i++) w[i] = 0x01010101u * (uint32_t)i;
    return w;
}

// A 16-byte GDMA sys command with the id in bits 9..28.
std::vector<uint32_t> gdma_cmd(uint32_t id) {
    // Id 1 gives a first word of 0x208. Word 2 stays zero here; the profile test puts the awaited
    // BD id there.
    return {id << 9 | 1u << 3, 6u | 1u << 4, 0, 0};
}

// One word per line, eight hex digits with leading zeros, as the recorder's text has it. A line
// takes ten bytes of buf with its terminator. n must not exceed w.size(), since the index is
// unchecked.
std::string hex_lines(const std::vector<uint32_t> &w, size_t n) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%08x\n", w[i]);
        s += buf;
    }
    return s;
}

TEST(RecorderTest, SwitchDefaults) {
    // Nothing in this test program changes a switch before this test runs.
    EXPECT_EQ(get_store_cmd_enable(), 0);
    EXPECT_EQ(get_atomic_cmodel_enable(), 1);
    EXPECT_FALSE(get_enable_profile());
    EXPECT_EQ(get_profile_file(), nullptr);
    {
        qk_test::SwitchGuard guard;
        allow_store_cmd();
        forbid_atomic_cmodel();
        EXPECT_EQ(get_store_cmd_enable(), 1);
        EXPECT_EQ(get_atomic_cmodel_enable(), 0);
        forbid_store_cmd();
        use_atomic_cmodel();
        EXPECT_EQ(get_store_cmd_enable(), 0);
        EXPECT_EQ(get_atomic_cmodel_enable(), 1);
    }
    // Flushed before the capture starts, so that earlier buffered output cannot end up in the
    // captured text, which is compared whole.
    fflush(stdout);
    testing::internal::CaptureStdout();
    // stderr serves only as a non-null FILE pointer to read back.
    FILE *fp = stderr;
    enable_profile(true, fp);
    EXPECT_TRUE(get_enable_profile());
    EXPECT_EQ(get_profile_file(), fp);
    enable_profile(false, nullptr);
    // The message appears twice because the call that switches profiling off prints the same line
    // as the one that switches it on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "in cmodel, enable profile.\nin cmodel, enable profile.\n");
}

TEST(RecorderTest, GroupOfLongAndShortCommands) {
    qk_test::Recording rec;
    // store_cmd takes ids from the commands and store_cmd_end takes the next one from the node, so
    // the node is set to the last hand-made id, 4, for the end command to get 5.
    rec.node.bd_cmd_id = 4;
    std::vector<uint32_t> cmds[] = {bd_cmd(1), bd_cmd(2), bd_cmd(3), bd_cmd(4, true)};
    for (const auto &c : cmds) store_cmd(c.data(), ENGINE_BD);
    // 3 x 128 + 32 = 416: the short command counts for 32 bytes although its vector holds 128.
    EXPECT_EQ(rec.bd_len, std::vector<uint32_t>{416});
    store_cmd_end();

    // BD: 3 x 32 + 8 command words, the end command with id 5, then the group
    // padded from 432 to 512 bytes.
    std::vector<uint32_t> want;
    for (int i = 0; i < 3; i++) want.insert(want.end(), cmds[i].begin(), cmds[i].end());
    want.insert(want.end(), cmds[3].begin(), cmds[3].begin() + 8);
    want.insert(want.end(), {5u << 1, 0x3fe00u, 0u, 0u});
    // Taken before the padding is added: the text has a line for each of the 3 x 32 + 8 + 4 = 108
    // command words and none for the 20 words of padding.
    const size_t text_words = want.size();
    want.resize(want.size() + 20, 0);
    EXPECT_EQ(rec.bd_words, want);
    EXPECT_EQ(rec.bd_len, std::vector<uint32_t>{512});
    EXPECT_EQ(rec.bd_group, std::vector<uint32_t>{5});
    EXPECT_EQ(rec.bd_total, 5);
    const std::string bd_text = rec.bd_text.text();
    EXPECT_EQ(qk_test::count_lines(bd_text), 108);
    EXPECT_EQ(bd_text, hex_lines(want, text_words));

    // GDMA: only its end command, id 1, padded to 128 bytes.
    std::vector<uint32_t> gdma_want = {0x228u, 0x6u, 0u, 0u};
    gdma_want.resize(32, 0);
    EXPECT_EQ(rec.gdma_words, gdma_want);
    EXPECT_EQ(rec.gdma_len, std::vector<uint32_t>{128});
    EXPECT_EQ(rec.gdma_group, std::vector<uint32_t>{1});
    EXPECT_EQ(rec.gdma_total, 1);
    EXPECT_EQ(rec.gdma_text.text(), "00000228\n00000006\n00000000\n00000000\n");
    EXPECT_EQ(rec.node.bd_cmd_id, 5u);
    EXPECT_EQ(rec.node.gdma_cmd_id, 1u);
    EXPECT_EQ(rec.groupnum, 1);  // store_cmd_end opens no new group
}

TEST(RecorderTest, StoreCmdNeedsBothStreamsOrBothVectors) {
    // Starts with neither text streams nor vectors attached, so the calls below alone decide what
    // the recorder can write to.
    qk_test::Recording rec(false, false);
    std::vector<uint32_t> c = bd_cmd(1);
    set_cmd_buffer_ptr(nullptr, &rec.bd_words);  // the BD vector alone is not enough
    store_cmd(c.data(), ENGINE_BD);
    EXPECT_EQ(rec.bd_total, 0);
    EXPECT_TRUE(rec.bd_words.empty());
    set_cmd_buffer_ptr(&rec.gdma_words, &rec.bd_words);
    // The same id 1 is accepted now because the refused call left the group's last id at 0; had it
    // counted, this command would fail the check for consecutive ids.
    store_cmd(c.data(), ENGINE_BD);
    EXPECT_EQ(rec.bd_total, 1);
    EXPECT_EQ(rec.bd_words, c);
    EXPECT_EQ(rec.bd_text.text(), "");
}

TEST(RecorderTest, ProfileLinesReadTheRecordedHeader) {
    qk_test::SwitchGuard guard;
    qk_test::MemStream profile;
    // Enabling and disabling the profile prints to stdout; the capture swallows those lines, and
    // the profile's own lines go to the memory stream.
    fflush(stdout);
    testing::internal::CaptureStdout();
    enable_profile(true, profile.fp);
    {
        qk_test::Recording rec(false, true);
        std::vector<uint32_t> bd = bd_cmd(1);
        // The command's own id ends at bit 20, so 77 sits directly above it and both can be read
        // back from the one word.
        bd[0] |= 77u << 21;  // GDMA id waited for
        store_cmd(bd.data(), ENGINE_BD);
        std::vector<uint32_t> dma = gdma_cmd(1);
        dma[2] = 33;  // BD id waited for
        store_cmd(dma.data(), ENGINE_GDMA);
        // A 16-byte system command: its ids are in the command as recorded.
        forbid_atomic_cmodel();
        allow_store_cmd();
        rec.node = {1, 1, 0, 0};
        // Kept equal to the node's BD id, so that the generated command, id 2, is the next one the
        // group expects.
        rec.bd_group[0] = 1;
        atomic_sys_spb_gen_cmd(&rec.node);
    }
    enable_profile(false, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(profile.text(),
              "[qeprofile] bd cmd_id bd_id=1 gdma_id=77 bd_func=7\n"
              "[qeprofile] gdma cmd_id bd_id=33 gdma_id=1 gdma_dir=0 gdma_func=6\n"
              "[qeprofile] bd cmd_id bd_id=2 gdma_id=0 bd_func=15\n");
}

TEST(RecorderTest, OverflowClosesTheGroupOutsideAParallelSection) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.node = {1045000, 0, 0, 0};
    // One command below the id that closes the group. The group entry below has to match, or id
    // 1045001 would not be taken as its successor.
    rec.bd_group[0] = 1045000;
    atomic_sys_barrier_gen_cmd(0, &rec.node);  // id 1045001 closes group 1
    EXPECT_EQ(rec.node.bd_cmd_id, 0u);
    EXPECT_EQ(rec.node.gdma_cmd_id, 0u);
    EXPECT_EQ(rec.groupnum, 2);
    EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{1045002, 0}));
    EXPECT_EQ(rec.gdma_group, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(rec.bd_len, (std::vector<uint32_t>{128, 0}));
    EXPECT_EQ(rec.gdma_len, (std::vector<uint32_t>{128, 0}));
    // Two 16-byte commands, the barrier and the end command with the id after it, make 32 bytes,
    // padded to 128. The GDMA side holds just its end command, id 1, padded to the same length.
    std::vector<uint32_t> want = {1045001u << 1, 0x1e00u, 0, 0, 1045002u << 1, 0x3fe00u, 0, 0};
    want.resize(32, 0);
    EXPECT_EQ(rec.bd_words, want);
    // The next command opens group 2 with id 1.
    atomic_sys_barrier_gen_cmd(0, &rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 1u);
    EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{1045002, 1}));
    EXPECT_EQ(rec.bd_len, (std::vector<uint32_t>{128, 16}));
    // Recording off: the recorder's reset does nothing.
    forbid_store_cmd();
    // This id closed group 1 above, so an unchanged node and group count show that the switch
    // alone holds the reset back.
    rec.node.bd_cmd_id = 1045001;
    cmdid_overflow_reset(&rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 1045001u);
    EXPECT_EQ(rec.groupnum, 2);
}

TEST(RecorderTest, OverflowInsideAParallelSectionWaitsForTheMerge) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.node = {1044999, 0, 0, 0};
    rec.bd_group[0] = 1044999;
    cmd_id_node bd_side{}, gdma_side{};
    // The barriers below advance the BD side's node and not rec.node, while their commands still
    // go into the one shared record.
    cmd_id_divide(&rec.node, &bd_side, &gdma_side);
    atomic_sys_barrier_gen_cmd(0, &bd_side);
    atomic_sys_barrier_gen_cmd(0, &bd_side);  // id 1045001, recorded in group 1
    // Set by hand, because the ids have so far moved only in bd_side; without it the direct call
    // would have no overflow to react to.
    rec.node.bd_cmd_id = 1045001;
    cmdid_overflow_reset(&rec.node);          // nor the record while the section is open
    EXPECT_EQ(rec.groupnum, 1);
    EXPECT_EQ(rec.bd_group, std::vector<uint32_t>{1045001});
    // The merge ends the parallel state and then does the postponed reset: end commands with ids
    // 1045002 and 1 close group 1, and group 2 opens with both last ids at 0.
    cmd_id_merge(&rec.node, &bd_side, &gdma_side);
    EXPECT_EQ(rec.groupnum, 2);
    EXPECT_EQ(rec.node.bd_cmd_id, 0u);
    EXPECT_EQ(rec.node.in_parallel_state, 0);
    EXPECT_EQ(rec.bd_group, (std::vector<uint32_t>{1045002, 0}));
    EXPECT_EQ(rec.gdma_group, (std::vector<uint32_t>{1, 0}));
}

TEST(RecorderTest, RecordingOnlyNeedsNoEngine) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    for (int i = 0; i < 3; i++) atomic_sys_spb_gen_cmd(&rec.node);
    EXPECT_EQ(rec.bd_total, 3);
    // Three commands of four words each.
    EXPECT_EQ(rec.bd_words.size(), 12u);
    poll_all_engine_done_internal(&rec.node);  // no node was ever initialised
}

// Each case records into a fresh set-up of its own, inside the child.
void record_bd_ids(std::initializer_list<uint32_t> ids) {
    qk_test::Recording rec;
    // The temporary vector lives until the end of the full expression, so the pointer stays valid
    // throughout the call.
    for (uint32_t id : ids) store_cmd(bd_cmd(id).data(), ENGINE_BD);
}

void record_gdma_ids(std::initializer_list<uint32_t> ids) {
    qk_test::Recording rec;
    for (uint32_t id : ids) store_cmd(gdma_cmd(id).data(), ENGINE_GDMA);
}

void record_into_full_group() {
    qk_test::Recording rec;
    // 1048575 is 2^20 - 1, the largest id that the 20-bit field holds. The next would be 1048576,
    // whose low 20 bits are zero, hence the command with id 0.
    rec.bd_group[0] = 1048575;
    store_cmd(bd_cmd(0).data(), ENGINE_BD);
}

void record_aux(int eng) {
    qk_test::Recording rec;
    std::vector<uint32_t> aux(40, 0);
    store_cmd(aux.data(), eng);
}

void record_without_bd_total() {
    qk_test::Recording rec;
    // Registers the recorder's pointers again with just the BD total null, so that the null check
    // is the one that fails.
    set_total_id_ptr(&rec.gdma_total, nullptr, &rec.node, &rec.gdma_group, &rec.bd_group,
                     &rec.groupnum);
    store_cmd(bd_cmd(1).data(), ENGINE_BD);
}

std::string with_line_first(const std::string &line, const std::string &assert_re) {
    // assert_re begins with its own "^"; substr(1) drops it so that the single anchor stands
    // before the printed line, which the assertion message must then follow directly. An empty
    // assert_re would make substr throw.
    return "^" + qk_test::re_escape(line) + assert_re.substr(1);
}

TEST(RecorderDeathTest, GroupAndEngineChecks) {
    // After ids 1 and 2 the group expects 3, but the command carries 4, and the printed line names
    // both. The source line number is matched as any digits, so edits that move the check do not
    // break the test.
    EXPECT_EXIT(QK_DEATH(record_bd_ids({1, 2, 4})), testing::ExitedWithCode(255),
                with_line_first("m_bdc_group_id 3 cmd_bdc_id 4\n",
                                qk_test::assert_re(
                                    kPath, "bdc_des_mapping", "[0-9]+",
                                    "(*(vector < u32>*)m_bdc_group_id)[group_idx] == tpu_id",
                                    "none.")));
    EXPECT_EXIT(QK_DEATH(record_gdma_ids({1, 3})), testing::ExitedWithCode(255),
                with_line_first("gdma should be 2 actural 3\n",
                                qk_test::assert_re(
                                    kPath, "gdma_des_mapping", "[0-9]+",
                                    "(*(vector < u32>*)m_gdma_group_id)[group_idx] == gdma_id",
                                    "none.")));
    // No line comes before the assertion here: the range check stops the process before the id
    // mismatch is printed.
    EXPECT_EXIT(QK_DEATH(record_into_full_group()), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "bdc_des_mapping", "[0-9]+",
                                   "(*(vector < u32>*)m_bdc_group_id)[group_idx] <= 1048575",
                                   "none."));
    for (int eng : {ENGINE_GDE, ENGINE_SORT, ENGINE_NMS}) {
        EXPECT_EXIT(QK_DEATH(record_aux(eng)), testing::ExitedWithCode(255),
                    with_line_first("unknown engine id\n",
                                    qk_test::assert_re(kPath, "store_cmd_inst", "[0-9]+", "0",
                                                       "none.")))
            << eng;
    }
    // "__null" is what NULL expands to in GCC and Clang, so the expected condition text depends on
    // the compiler.
    EXPECT_EXIT(QK_DEATH(record_without_bd_total()), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "bdc_des_mapping", "[0-9]+", "m_bdc_total_id != __null",
                                   "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_store_cmd_test
