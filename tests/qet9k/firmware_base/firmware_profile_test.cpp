// Profile time records, extra data, and the profile requests 986 and 987.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "firmware_profile.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_profile.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_firmware_profile_test {

namespace {

// Exercises the profiler from switching it on to reading its data out. Enabling writes a start
// record, the begin calls append 32-byte records and return pointers to them, and the end and
// extra-data calls take those pointers. Tests read the time and extra streams back as bytes and
// compare them with hand-built values; the last ones go through the request handlers and simulated
// global memory. The on/off switch is shared by the whole process, so a test that turns it on must
// turn it off again.
constexpr const char *kPath = "qet9k/firmware_base/src/firmware/firmware_profile";

// Copies the record out because a byte vector promises no alignment for it. The caller must make
// sure that the stream holds at least (i + 1) * 32 bytes.
profile_time_record record_at(const std::vector<uint8_t> &stream, size_t i) {
    profile_time_record r;
    memcpy(&r, stream.data() + i * 32, 32);
    return r;
}

// Asks for the length first, then reads everything from offset 0. It uses EXPECT because ASSERT
// needs a function that returns void.
std::vector<uint8_t> time_stream() {
    std::vector<uint8_t> s(get_profile_time_data_len());
    EXPECT_EQ(get_profile_time_data(s.data(), s.size(), 0), s.size());
    return s;
}

std::vector<uint8_t> extra_stream() {
    std::vector<uint8_t> s(get_profile_extra_data_len());
    EXPECT_EQ(get_profile_extra_data(s.data(), s.size(), 0), s.size());
    return s;
}

// Profiling on for one test, off afterwards.
class ProfileTest : public ::testing::Test {
protected:
    // Leaves the start record as id 0, so the first record a test adds gets id 1.
    void SetUp() override { set_profile_time_enabled(1); }
    void TearDown() override { set_profile_time_enabled(0); }
};

TEST(ProfileOffTest, EverythingReturnsAtOnce) {
    EXPECT_FALSE(profile_time_enabled());
    cmd_id_node node{};
    EXPECT_EQ(profile_time_begin_func(1), nullptr);
    EXPECT_EQ(profile_time_begin_set_node(&node, 0), nullptr);
    EXPECT_EQ(profile_time_begin_wait_node(&node), nullptr);
    EXPECT_EQ(profile_time_begin_custom(1), nullptr);
    // Begin calls return null while profiling is off, so callers may pass that result straight on
    // without checking it.
    profile_time_end(nullptr);
    profile_time_add_extra_string(nullptr, "x");
    EXPECT_EQ(get_profile_time_data_len(), 0u);
    EXPECT_EQ(get_profile_extra_data_len(), 0u);
    uint8_t buf[8];
    EXPECT_EQ(get_profile_time_data(buf, 8, 0), 0u);
    EXPECT_EQ(get_profile_extra_data(buf, 8, 0), 0u);
}

TEST_F(ProfileTest, EnablingGivesOneStartRecord) {
    EXPECT_TRUE(profile_time_enabled());
    std::vector<uint8_t> s = time_stream();
    ASSERT_EQ(s.size(), 32u);
    profile_time_record r = record_at(s, 0);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.type, 0xffffffffu);
    EXPECT_EQ(r.info, 0u);
    EXPECT_NE(r.begin_time, 0u);
    EXPECT_EQ(r.end_time, 1u);
    EXPECT_EQ(get_profile_extra_data_len(), 0u);
    // Enabling again restarts the timeline.
    profile_time_begin_func(5);
    // The stream held 64 bytes before this call, the start record and the function record. A
    // length of 32 afterwards means both were replaced by a new start record, and that a value
    // other than 1 works as well.
    set_profile_time_enabled(7);
    EXPECT_EQ(get_profile_time_data_len(), 32u);
}

// A set-node record packs the BD id from bit 0, the GDMA id from bit 20 and the second argument
// from bit 40. The wait record packs just the two ids: 4097 << 20 | 5 is 0x100100005.
TEST_F(ProfileTest, RecordsOfEveryType) {
    cmd_id_node wait_node = {5, 4097, 0, 0};
    cmd_id_node set_node = {0xabcde, 0x12345, 0, 1};
    // Braced initialisers run from left to right, so the row at index i holds the record with id i
    // + 1.
    struct Case {
        profile_time_record *rec;
        uint32_t type;
        uint64_t info;
    } cases[] = {
        {profile_time_begin_func(0x0003000100000007ull), 0, 0x0003000100000007ull},
        {profile_time_begin_set_node(&set_node, 4), 1,
         0xabcdeull | 0x12345ull << 20 | 4ull << 40 | 1ull << 52 | 1ull << 60},
        {profile_time_begin_wait_node(&wait_node), 2, 4097ull << 20 | 5},
        {profile_time_begin_cdma(77), 3, 77},
        {profile_time_begin_gde(nullptr), 4, 0},
        {profile_time_begin_sort(nullptr), 5, 0},
        {profile_time_begin_nms(nullptr), 6, 0},
        {profile_time_begin_custom(36), 100, 36},
    };
    // Null nodes must add no record; otherwise the stream would be longer than the start record
    // plus eight.
    EXPECT_EQ(profile_time_begin_set_node(nullptr, 0), nullptr);
    EXPECT_EQ(profile_time_begin_wait_node(nullptr), nullptr);
    profile_time_end(cases[0].rec);
    std::vector<uint8_t> s = time_stream();
    ASSERT_EQ(s.size(), 32u * 9);
    for (size_t i = 0; i < 8; i++) {
        profile_time_record r = record_at(s, i + 1);
        EXPECT_EQ(r.id, i + 1) << i;
        EXPECT_EQ(r.type, cases[i].type) << i;
        EXPECT_EQ(r.info, cases[i].info) << i;
        EXPECT_NE(r.begin_time, 0u) << i;
        // Only the first record was ended; the others still carry the all-ones end time of an open
        // record.
        EXPECT_EQ(r.end_time == ~0ull, i != 0) << i;
        // The returned pointer must refer to the stored record itself, since the end time written
        // through it shows up in the stream.
        EXPECT_EQ(memcmp(cases[i].rec, &r, 32), 0) << i;
    }
}

TEST_F(ProfileTest, RecordsFillBlocksAndReadBackContiguously) {
    // With the start record this makes 129 records, 129 * 32 = 4128 bytes. The first 128 fill 4096
    // bytes, so the last one begins a new block.
    for (uint64_t i = 1; i <= 128; i++) profile_time_begin_func(i * 3);
    ASSERT_EQ(get_profile_time_data_len(), 4128u);
    std::vector<uint8_t> s = time_stream();
    for (size_t i = 1; i <= 128; i++) {
        profile_time_record r = record_at(s, i);
        EXPECT_EQ(r.id, i);
        EXPECT_EQ(r.info, i * 3);
    }
    // Pieces across the block boundary and past the end.
    struct Piece {
        // The copied count is cut to what remains: 100 bytes asked for at offset 4100 give 4128 -
        // 4100 = 28, and an offset at or past the end gives 0. The piece at 4090 takes 6 bytes
        // before the boundary and 14 after it.
        uint64_t offset, length, copied;
    } pieces[] = {{4090, 20, 20}, {4096, 32, 32}, {4100, 100, 28}, {4128, 8, 0}, {9000, 8, 0}};
    for (const Piece &p : pieces) {
        std::vector<uint8_t> buf(p.length, 0xee);
        ASSERT_EQ(get_profile_time_data(buf.data(), p.length, p.offset), p.copied) << p.offset;
        EXPECT_EQ(memcmp(buf.data(), s.data() + p.offset, p.copied), 0) << p.offset;
    }
}

TEST_F(ProfileTest, ExtraDataIsPackedAcrossBlocks) {
    profile_time_record *a = profile_time_begin_custom(1);
    // The string entry takes 12 + 4000 = 4012 bytes and the next header ends at 4024, so byte 4096
    // falls inside the binary data, which runs up to 4224.
    const std::string name(4000, 'k');
    profile_time_add_extra_string(a, name.c_str());
    std::vector<uint8_t> bin(200);
    for (size_t i = 0; i < bin.size(); i++) bin[i] = (uint8_t)i;
    profile_time_add_extra_binary(a, bin.data(), (uint32_t)bin.size());
    // Header and bytes, with no padding, straddling the first block's end.
    std::vector<uint8_t> want;
    // Three 32-bit values, low byte first: record id, kind (0 for a string, 1 for binary) and byte
    // count. The count of a string leaves out its terminating zero.
    auto head = [&](uint32_t id, uint32_t kind, uint32_t len) {
        for (uint32_t v : {id, kind, len})
            for (int b = 0; b < 4; b++) want.push_back((uint8_t)(v >> (8 * b)));
    };
    head(1, 0, 4000);
    want.insert(want.end(), name.begin(), name.end());
    head(1, 1, 200);
    want.insert(want.end(), bin.begin(), bin.end());
    EXPECT_EQ(extra_stream(), want);
}

TEST_F(ProfileTest, SetNodeRecordOfTheFirstBdCommand) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    // A zeroed node makes this the first command, so its BD id becomes 1.
    cmd_id_node node{};
    profile_time_record *r = atomic_sys_barrier_gen_cmd(0, &node);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(r->type, 1u);
    // BD id 1 in the low bits, GDMA id 0, and bit 60 set as in the other set-node record above.
    EXPECT_EQ(r->info, 0x1000000000000001ull);
    // The encoder attaches 256 bytes to its own record as a binary entry. The length 256 is 0x100,
    // so its low byte at index 8 stays 0 and index 9 holds 1.
    std::vector<uint8_t> want(12 + 256, 0);
    want[0] = 1;  // time record 1
    want[4] = 1;  // binary
    want[9] = 1;  // 256 bytes
    EXPECT_EQ(extra_stream(), want);
}

TEST(ProfileRequestTest, SetProfile) {
    qk_api_set_profile_t on = {1}, off = {0};
    EXPECT_EQ(qk_api_set_profile(&on, sizeof(on)), 0);
    EXPECT_TRUE(profile_time_enabled());
    EXPECT_EQ(get_profile_time_data_len(), 32u);
    // Also puts the shared switch back for tests that expect profiling to be off.
    EXPECT_EQ(qk_api_set_profile(&off, sizeof(off)), 0);
    EXPECT_FALSE(profile_time_enabled());
}

TEST(ProfileRequestDeathTest, WrongPayloadSizes) {
    uint8_t payload[32] = {1};
    EXPECT_EXIT(QK_DEATH(qk_api_set_profile(payload, 3)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_api_set_profile", "[0-9]+",
                                   "size == sizeof(qk_api_set_profile_t)", "none."));
    // The handler accepts the 28 bytes that read_out sends, so 32 is too long, not too short.
    EXPECT_EXIT(QK_DEATH(qk_api_get_profile_data(payload, 32)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_api_get_profile_data", "[0-9]+",
                                   "size == sizeof(qk_api_get_profile_data_t)", "none."));
}

class ProfileReadOutTest : public ::testing::Test {
protected:
    static constexpr uint64_t kGlobalSize = 1 << 20;
    static constexpr uint64_t kBase = 0x100000000ull;
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        set_profile_time_enabled(1);
    }
    // Undoes SetUp in reverse order, profiling first and then the simulated memory.
    void TearDown() override {
        set_profile_time_enabled(0);
        cmodel_deinit(0);
    }
    // Runs request 987 over a payload with the record at byte 0.
    static void read_out(uint64_t addr, uint32_t size, uint32_t offset, uint32_t kind) {
        // The size covers the whole output area, including the 8-byte header in front of the
        // stream bytes.
        qk_api_get_profile_data_t req = {0, addr, size, offset, kind};
        uint8_t payload[28];
        memcpy(payload, &req, sizeof(payload));
        EXPECT_EQ(qk_api_get_profile_data(payload, sizeof(payload)), 0);
    }
    static std::vector<uint8_t> global(uint64_t addr, size_t n) {
        std::vector<uint8_t> v(n);
        host_dma_copy_d2s_cmodel(v.data(), addr, n, 0);
        return v;
    }
    static uint32_t word(const std::vector<uint8_t> &v, size_t at) {
        uint32_t w;
        memcpy(&w, v.data() + at, 4);
        return w;
    }
};

TEST_F(ProfileReadOutTest, WritesHeaderAndStreamBytes) {
    profile_time_record *custom = profile_time_begin_custom(9);
    profile_time_add_extra_string(custom, "kernel");
    // Both streams are captured before the requests run. Reading out must not add records, or the
    // totals of 64 and 18 would drift from row to row.
    const std::vector<uint8_t> stream = time_stream();
    const std::vector<uint8_t> extra = extra_stream();
    // Copied is the smaller of size - 8 and total - offset: size 108 at offset 16 gives 64 - 16 =
    // 48. Total ignores the offset, so an area of just 8 bytes still learns the stream length.
    // Kind 0 selects time records, while 1 and 5 both select extra data.
    struct Case {
        uint32_t size, offset, kind;
        uint32_t copied, total;
        const std::vector<uint8_t> *src;
    } cases[] = {
        {40, 0, 0, 32, 64, &stream},   // the start record
        {8 + 64, 0, 0, 64, 64, &stream},
        {8 + 100, 16, 0, 48, 64, &stream},
        {40, 64, 0, 0, 64, &stream},   // offset at the end: nothing copied
        {40, 99, 0, 0, 64, &stream},
        {8, 0, 0, 0, 64, &stream},
        {100, 0, 1, 18, 18, &extra},
        {100, 12, 5, 6, 18, &extra},
    };
    for (const Case &c : cases) {
        const uint64_t addr = kBase + 0x1000;
        // The 16 bytes past the area catch writes beyond its end.
        std::vector<uint8_t> fill(c.size + 16, 0xcc);
        host_dma_copy_s2d_cmodel(addr, fill.data(), fill.size(), 0);
        read_out(addr, c.size, c.offset, c.kind);
        std::vector<uint8_t> out = global(addr, c.size + 16);
        EXPECT_EQ(word(out, 0), c.copied) << c.size << "/" << c.offset;
        EXPECT_EQ(word(out, 4), c.total) << c.size << "/" << c.offset;
        EXPECT_EQ(memcmp(out.data() + 8, c.src->data() + c.offset, c.copied), 0);
        // Neither the unused rest of the area nor the bytes after it may change.
        for (size_t i = 8 + c.copied; i < out.size(); i++) ASSERT_EQ(out[i], 0xcc) << i;
    }
    // The text starts after the 12-byte header, so the row with offset 12 returns exactly these 6
    // bytes.
    EXPECT_EQ(memcmp(extra.data() + 12, "kernel", 6), 0);
}

TEST_F(ProfileReadOutTest, BadOutputAreas) {
    const std::string refused_expr = "output_size >= 8 && output area inside global memory";
    // The first address lies inside global memory, so it passes the range check and is stopped by
    // the alignment check in flush_cache, hence the different path. The third area starts 32 bytes
    // before the end and needs 40, so it overruns by 8. The last address lies below kBase.
    struct Case {
        uint64_t addr;
        uint32_t size;
        std::string re;
    } cases[] = {
        {kBase + 0x1004, 40,
         qk_test::assert_re("qet9k/firmware_base/include/firmware_common_inline", "flush_cache",
                            "[0-9]+", "address % 64 == 0", "none.")},
        {kBase + 0x1000, 4,
         qk_test::assert_re(kPath, "qk_api_get_profile_data", "[0-9]+", refused_expr,
                            "output address 0x100001000, output size 4")},
        {kBase + kGlobalSize - 32, 40,
         qk_test::assert_re(kPath, "qk_api_get_profile_data", "[0-9]+", refused_expr,
                            "output address 0x1000fffe0, output size 40")},
        {0x9000000, 40,
         qk_test::assert_re(kPath, "qk_api_get_profile_data", "[0-9]+", refused_expr,
                            "output address 0x9000000, output size 40")},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(QK_DEATH(read_out(c.addr, c.size, 0, 0)), testing::ExitedWithCode(255), c.re)
            << c.size;
}

}  // namespace

}  // namespace qet9k_firmware_base_firmware_profile_test
