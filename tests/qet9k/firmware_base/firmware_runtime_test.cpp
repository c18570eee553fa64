// The firmware loop end to end: requests posted into the ring, routed on the
// firmware thread, results read back from global memory.
// labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_route.h"
#include "atomic_sys_gen_cmd.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "nodechip_dma.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "tpu_kernel.h"

namespace qet9k_firmware_base_firmware_runtime_test {

namespace {

using qk_test::poll;
using qk_test::post;
using qk_test::post_words;
using qk_test::reg;
using qk_test::request;

// Extensionless source path that the death tests expect in the message of an assertion raised by
// the runtime.
constexpr const char *kRuntimePath = "qet9k/firmware_base/src/firmware/firmware_runtime";
constexpr uint64_t kOut = GLOBAL_MEM_START_ADDR + 0x1000;  // 64-aligned read-out area
// An id the router does not know, so a message carrying it moves the ring pointers and gets an
// answer without running a handler. That makes it usable as filler of any length.
constexpr uint32_t kUnknownId = 90;

// Unconditional form preceded by the lines the request printed first.
std::string fatal_re(const std::string &before, const std::string &path, const std::string &func,
                     const std::string &expr, const std::string &info) {
    // The substr(1) drops the first character of assert_re's pattern, and the "^" placed in front
    // of the escaped text anchors the joined pattern instead. The request's own lines must
    // therefore come first, with the assertion text directly after them.
    return "^" + qk_test::re_escape(before) + qk_test::assert_re(path, func, "[0-9]+", expr, info).substr(1);
}

// Goes through the ring and returns the polled result. Tests that switch profiling on here switch
// it off again before the node closes.
int32_t set_profile(uint32_t enable) {
    qk_api_set_profile_t rec = {enable};
    return request(QK_API_ID_SET_PROFILE_ENABLE, &rec, sizeof(rec));
}

// The offset is 0, so a read-out starts at the beginning of the stream. Kind 0 selects the time
// records and kind 1 the extra stream. The size covers the whole area, including its 8 header
// bytes.
qk_api_get_profile_data_t readout_record(uint32_t size, uint32_t kind) {
    qk_api_get_profile_data_t rec = {};
    rec.output_addr = kOut;
    rec.output_size = size;
    rec.offset = 0;
    rec.data_kind = kind;
    return rec;
}

// The read-out area: u32 copied, u32 total, then the copied bytes.
struct readout {
    // Bytes placed in the area after the header.
    uint32_t copied;
    // Length of the whole stream. When it equals the copied count, nothing was cut off by the
    // area's size.
    uint32_t total;
    std::vector<uint8_t> data;
};

// The size must be at least 8, because both header words are read and size - 8 is unsigned. The
// data length is the smaller of the copied count and the room after the header, so a large count
// cannot run past the buffer: size 40 with 32 copied gives 32 bytes, and a count of 100 would
// still give 32.
readout read_area(uint32_t size) {
    std::vector<uint8_t> raw(size);
    host_dma_copy_d2s_cmodel(raw.data(), kOut, size, 0);
    readout r;
    memcpy(&r.copied, raw.data(), 4);
    memcpy(&r.total, raw.data() + 4, 4);
    r.data.assign(raw.begin() + 8, raw.begin() + 8 + (r.copied < size - 8 ? r.copied : size - 8));
    return r;
}

// A failed request is only recorded as a test failure; the area is read either way, so the caller
// may then see older contents.
readout read_profile(uint32_t kind, uint32_t size) {
    qk_api_get_profile_data_t rec = readout_record(size, kind);
    EXPECT_EQ(request(QK_API_ID_GET_PROFILE_DATA, &rec, sizeof(rec)), 0);
    return read_area(size);
}

// Records lie back to back at 32 bytes each, so record 1 starts at byte 32. The caller must make
// sure that 32 * (i + 1) bytes are present. Copying avoids relying on the alignment of the byte
// vector.
profile_time_record record_at(const std::vector<uint8_t> &s, size_t i) {
    profile_time_record r;
    memcpy(&r, s.data() + 32 * i, 32);
    return r;
}

// Expects a stream holding nothing but the start record. The ASSERT leaves only this helper when
// the data is too short; the calling test carries on.
void expect_start_record(const readout &r) {
    EXPECT_EQ(r.copied, 32u);
    EXPECT_EQ(r.total, 32u);
    ASSERT_GE(r.data.size(), 32u);
    profile_time_record start = record_at(r.data, 0);
    EXPECT_EQ(start.id, 0u);
    EXPECT_EQ(start.type, PROFILE_TYPE_START);
    EXPECT_EQ(start.info, 0u);
    EXPECT_EQ(start.end_time, 1u);
}

// Named-kernel payload: name at byte 0, the kernel's record at byte 68.
std::vector<uint8_t> zelk_payload(const std::string &name, uint32_t bytes, uint32_t arg = 0) {
    // The buffer starts as zeros, so a name shorter than the payload is terminated. The argument
    // is stored only when it fits whole: with the record at byte 68, 72 bytes is the smallest
    // payload that carries it.
    std::vector<uint8_t> p(bytes, 0);
    memcpy(p.data(), name.data(), name.size() < bytes ? name.size() : bytes);
    if (bytes >= QK_API_ZELK_ARGS_OFFSET + 4) memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &arg, 4);
    return p;
}

// A kernel as a device kernel is written: its own request, three commands
// with the kernel interface's ids, its own wait.
void sys3_kernel(const void *) {
    tpu_initialize();
    // The named-kernel test reads these three commands back as a sync id of 3, so the count here
    // and the expectation there must change together.
    for (int i = 0; i < 3; i++) {
        atomic_sys_barrier_gen_cmd(0, qk::bdc_cmd_node());
        check_bdc_overflow();
    }
    tpu_poll();
}

// Records the argument of every call (runs on the firmware thread; read after
// the polls).
std::vector<uint32_t> g_seq_seen;
// The argument pointer addresses the kernel's record, not the name, so the four bytes read are the
// ones zelk_payload stored at the args offset.
void seq_kernel(const void *args) {
    uint32_t v;
    memcpy(&v, args, 4);
    g_seq_seen.push_back(v);
}

void register_test_kernels() {
    // The fixture's SetUp runs for each of its tests, while the registrations are made once per
    // process. A plain bool is enough because only the test thread comes here.
    static bool done = false;
    if (done) return;
    tpu_register_kernel_func("sys3", sys3_kernel);
    tpu_register_kernel_func("seq", seq_kernel);
    done = true;
}

class RingTest : public ::testing::Test {
protected:
    // Kernels are registered before the node opens, so no message can name one that is still
    // missing.
    void SetUp() override {
        register_test_kernels();
        qk_test::open_node();
    }
    void TearDown() override { qk_test::close_node(); }
};

TEST_F(RingTest, ProfileRequestsThroughTheRing) {
    // The area is filled with 0xee first, so the header and record checked below must come from
    // this read-out and not from an earlier test.
    const std::vector<uint8_t> fill(40, 0xee);
    host_dma_copy_s2d_cmodel(kOut, fill.data(), fill.size(), 0);
    qk_api_get_profile_data_t rec = readout_record(40, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_profile(1), 0);
    EXPECT_EQ(request(QK_API_ID_GET_PROFILE_DATA, &rec, sizeof(rec)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_SET_PROFILE_ENABLE: qk_api_set_profile\n"
              "exit api_route\n"
              "QK_API_ID_GET_PROFILE_DATA: qk_api_get_profile_data\n"
              "exit api_route\n");
    expect_start_record(read_area(40));
    EXPECT_EQ(set_profile(0), 0);
}

TEST_F(RingTest, GeneralReadoutWithProfilingOffWritesAnEmptyHeader) {
    // Without the fill, zeros already in memory would look like an empty header. An untouched
    // header would now read 0xeeeeeeee.
    const std::vector<uint8_t> fill(40, 0xee);
    host_dma_copy_s2d_cmodel(kOut, fill.data(), fill.size(), 0);
    readout r = read_profile(0, 40);
    EXPECT_EQ(r.copied, 0u);
    EXPECT_EQ(r.total, 0u);
}

TEST_F(RingTest, UnknownIdsAnswer1008AndComplete) {
    const uint32_t ids[] = {87, 90, 135, 0x12345678};
    for (uint32_t id : ids) {
        const uint32_t rp = reg(SHARE_REG_MESSAGE_RP);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(id, nullptr, 0), QK_API_RESULT_UNKNOWN_ID) << id;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit api_route\n") << id;
        // A message without payload takes two ring words, its id and its length. The mask carries
        // the expected pointer over the ring end.
        EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), (rp + 2) & SHARE_MEM_MASK);
    }
}

TEST_F(RingTest, NamedKernelRunsWithItsOwnIdsAndProfileRecord) {
    EXPECT_EQ(set_profile(1), 0);
    std::vector<uint8_t> p = zelk_payload("sys3", 72);
    EXPECT_EQ(request(QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 3u);

    // Room for the 8-byte header and 32 records. The check that copied equals total shows that no
    // record was left out of the search.
    readout times = read_profile(0, 8 + 32 * 32);
    ASSERT_EQ(times.copied, times.total);
    const profile_time_record *custom = nullptr;
    // The pointer refers to this local copy, so the loop has to break at the first match; another
    // pass would overwrite the record it points to.
    profile_time_record found{};
    for (size_t i = 0; i < times.data.size() / 32; i++) {
        found = record_at(times.data, i);
        if (found.type == PROFILE_TYPE_CUSTOM) {
            custom = &found;
            break;
        }
    }
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->info, 8u);
    // All ones is the end time of a record that is still open, as the unknown-kernel test shows,
    // so any other value means the kernel's record was closed.
    EXPECT_NE(custom->end_time, ~0ull);

    // The extra stream: {id, kind, length} headers, each followed by its bytes.
    readout extra = read_profile(1, 8 + 4096);
    ASSERT_EQ(extra.copied, extra.total);
    std::string name;
    // The condition guarantees a whole 12-byte header before it is read. Each step skips the
    // header and its bytes: a 4-byte name at offset 0 puts the next header at offset 16.
    for (size_t at = 0; at + 12 <= extra.data.size();) {
        profile_extra_record head;
        memcpy(&head, extra.data.data() + at, 12);
        // The id ties an extra entry to its time record, and the kind keeps other data attached to
        // the same id from being taken for the name.
        if (head.id == custom->id && head.kind == PROFILE_EXTRA_STRING)
            name.assign((const char *)extra.data.data() + at + 12, head.length);
        at += 12 + head.length;
    }
    EXPECT_EQ(name, "sys3");
    EXPECT_EQ(set_profile(0), 0);
}

TEST_F(RingTest, UnknownKernelAnswers1004AndLeavesItsRecordOpen) {
    EXPECT_EQ(set_profile(1), 0);
    std::vector<uint8_t> p = zelk_payload("nosuch", 72);
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(QK_API_ZELK, p.data(), (uint32_t)p.size()), QK_API_RESULT_KERNEL_NOT_FOUND);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ZELK: qk_api_zelk\nZelk function nosuch is not found\nexit api_route\n");
    // Exactly enough for two records, the start record and the kernel's, which is why the total
    // must be 64.
    readout times = read_profile(0, 8 + 64);
    ASSERT_EQ(times.total, 64u);
    profile_time_record custom = record_at(times.data, 1);
    EXPECT_EQ(custom.type, PROFILE_TYPE_CUSTOM);
    // The lookup failed before any kernel ran, and the end time keeps its open value.
    EXPECT_EQ(custom.end_time, ~0ull);
    EXPECT_EQ(set_profile(0), 0);
}

TEST_F(RingTest, FiftyMessagesPostedBeforeThePollsAreServedInOrder) {
    g_seq_seen.clear();
    // Each message is 2 + 72 / 4 = 20 words, so all fifty take 1000 words and fit in the 2048-word
    // ring before a single poll is made.
    for (uint32_t k = 0; k < 50; k++) {
        std::vector<uint8_t> p = zelk_payload("seq", 72, k);
        post(QK_API_ZELK, p.data(), (uint32_t)p.size());
    }
    // One poll for each post. Fewer would leave completions pending and fail the last check.
    for (int k = 0; k < 50; k++) EXPECT_EQ(poll(), 0);
    ASSERT_EQ(g_seq_seen.size(), 50u);
    for (uint32_t k = 0; k < 50; k++) EXPECT_EQ(g_seq_seen[k], k);
    EXPECT_EQ(qk::pending_completions(0), 0);
}

// Two threads poll the one node while messages come in, now at once and now
// after a pause long enough for the pollers to block: each poll takes one
// completion, never one whose message has not been served, whether it finds
// it while it spins or after it blocks.
TEST_F(RingTest, PollsFromTwoThreadsTakeOneServedCompletionEach) {
    // Must be even, since each of the two threads takes half. At 20 words a message the run covers
    // 1600 words, less than one turn of the ring, so the masked pointer distance in the poller
    // stays unambiguous.
    constexpr int kMessages = 80;
    const std::vector<uint8_t> first = zelk_payload("seq", 72, 0);
    const uint32_t words = 2 + (uint32_t)first.size() / 4;
    // Taken before the pollers start and before the first post, as the base from which served
    // messages are counted.
    const uint32_t rp0 = reg(SHARE_REG_MESSAGE_RP);
    g_seq_seen.clear();
    std::atomic<int> taken{0}, early{0};
    auto poller = [&] {
        for (int k = 0; k < kMessages / 2; k++) {
            api_poll(0);
            // The count is raised after the poll returns and before the read pointer is sampled.
            // Messages served in between can only raise the served figure, so a figure below this
            // count means a completion was taken too early. For example, a pointer 60 words on
            // means 3 served, and a count of 4 would be early.
            const int now = taken.fetch_add(1, std::memory_order_acq_rel) + 1;
            const uint32_t served = ((reg(SHARE_REG_MESSAGE_RP) - rp0) & SHARE_MEM_MASK) / words;
            if ((int)served < now) early.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread a(poller), b(poller);
    for (uint32_t k = 0; k < kMessages; k++) {
        if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        const std::vector<uint8_t> p = zelk_payload("seq", 72, k);
        post(QK_API_ZELK, p.data(), (uint32_t)p.size());
    }
    // Both threads must be finished before the counters and the kernel's list are read, because
    // the list has no lock of its own.
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), kMessages);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(qk::pending_completions(0), 0);
    ASSERT_EQ(g_seq_seen.size(), (size_t)kMessages);
    for (uint32_t k = 0; k < kMessages; k++) EXPECT_EQ(g_seq_seen[k], k);
}

TEST_F(RingTest, LargestMessageIsAccepted) {
    // The limit counts the id and length words too, so the largest payload is two words less.
    const std::vector<uint32_t> zeros(MSG_MAX_WORDS - 2, 0);
    const uint32_t rp = reg(SHARE_REG_MESSAGE_RP);
    post_words(kUnknownId, MSG_MAX_WORDS - 2, zeros.data(), MSG_MAX_WORDS - 2);
    EXPECT_EQ(poll(), QK_API_RESULT_UNKNOWN_ID);
    EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), (rp + MSG_MAX_WORDS) & SHARE_MEM_MASK);
}

// A read-out request whose message straddles the ring end: after the 986
// request (3 words), filler messages of unknown ids (lengths in words) move
// the write pointer to the start word.
struct wrap_case {
    // Ring word that holds the id of the read-out request.
    uint32_t start;
    // Whole message lengths, id and length words included. With the 3-word profile request in
    // front, 3 + 1023 + 1020 = 2046 and 3 + 1023 + 1021 = 2047.
    std::vector<uint32_t> fillers;
    uint32_t first_payload_word;
    // The request is 2 + 7 = 9 words long: 2046 + 9 = 2055 wraps to 7, and 2047 + 9 = 2056 wraps
    // to 8.
    uint32_t rp_after;
};

TEST(RingWrapTest, ReadoutRequestAcrossTheRingEnd) {
    const wrap_case cases[] = {
        {2046, {1023, 1020}, 0, 7},  // n in word 2047, payload in words 0..6
        {2047, {1023, 1021}, 1, 8},  // n in word 0, payload in words 1..7
    };
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(c.start);
        qk_test::open_node();
        EXPECT_EQ(set_profile(1), 0);
        for (uint32_t words : c.fillers) {
            const std::vector<uint32_t> zeros(words - 2, 0);
            post_words(kUnknownId, words - 2, zeros.data(), words - 2);
            // Each filler is served before the next is posted, so the ring is empty when the
            // read-out request is written.
            EXPECT_EQ(poll(), QK_API_RESULT_UNKNOWN_ID);
        }
        // The positions checked below hold only from this start word, so a wrong start ends the
        // test here.
        ASSERT_EQ(reg(SHARE_REG_MESSAGE_WP), c.start);
        qk_api_get_profile_data_t rec = readout_record(40, 0);
        uint32_t words[7];
        memcpy(words, &rec, sizeof(rec));
        post_words(QK_API_ID_GET_PROFILE_DATA, 7, words, 7);
        EXPECT_EQ(poll(), 0);
        // The first and last payload words are looked up in the ring itself, which shows that the
        // poster wrapped as expected and that the request was not merely read back correctly.
        EXPECT_EQ(*cmodel_get_share_memory_addr(c.first_payload_word, 0), words[0]);
        EXPECT_EQ(*cmodel_get_share_memory_addr(c.first_payload_word + 6, 0), words[6]);
        EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), c.rp_after);
        expect_start_record(read_area(40));
        EXPECT_EQ(set_profile(0), 0);
        qk_test::close_node();
    }
}

TEST(RingQuitTest, QuitIsRoutedNotCountedAndAdvancesTheReadPointer) {
    qk_test::open_node();
    EXPECT_EQ(request(kUnknownId, nullptr, 0), QK_API_RESULT_UNKNOWN_ID);
    const uint32_t rp = reg(SHARE_REG_MESSAGE_RP);
    testing::internal::CaptureStdout();
    post_words(QK_API_ID_QUIT, 0, nullptr, 0);
    // Quit produces no completion, so a poll would have nothing to take; the test waits for the
    // runtime's ended flag instead.
    qk::wait_until([] { return cmodel_nodechip_runtime_ended(0) != 0; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit api_route\n");
    // No mask is needed, because only one two-word message precedes quit on the newly opened node.
    EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), rp + 2);
    EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), reg(SHARE_REG_MESSAGE_WP));
    EXPECT_EQ(qk::pending_completions(0), 0);
    // The firmware has already quit, so the node is taken down directly and not through
    // close_node, which sends a quit message itself.
    cmodel_deinit(0);
}

TEST(RingQuitTest, RuntimeRestartsAfterQuit) {
    for (int round = 0; round < 2; round++) {
        qk_test::open_node();
        // Holds in the second round only if opening starts the ring afresh, since the first round
        // moved the pointer.
        EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), 0u);
        EXPECT_EQ(request(kUnknownId, nullptr, 0), QK_API_RESULT_UNKNOWN_ID);
        qk_test::close_node();
    }
}

// What the router was handed for each message: id, size and the whole
// message buffer (runs on the firmware thread; read after the polls).
struct routed_message {
    // The size is in bytes and covers the payload only, while buf holds the full buffer.
    uint32_t id, size;
    std::vector<uint8_t> buf;
};
std::vector<routed_message> g_routed;

// Copies MSG_BUFFER_SIZE bytes whatever the size says, so the part after the payload can be
// checked too. The payload pointer must therefore be the start of the whole message buffer. A copy
// is needed because later messages reuse that buffer.
int32_t recording_route(uint32_t id, const void *payload, uint32_t size) {
    const uint8_t *p = (const uint8_t *)payload;
    g_routed.push_back({id, size, std::vector<uint8_t>(p, p + MSG_BUFFER_SIZE)});
    return 0;
}

// Every message finds the buffer as one cleared whole and then filled would
// leave it: its payload words, then zeros to the end, whatever the messages
// before it wrote (longer, shorter, split at the ring end, the quit message).
TEST(RingBufferTest, HandlerSeesThePayloadThenZerosToTheEnd) {
    // Long messages are followed by short and empty ones, so leftovers would show. The first four
    // take 1023 + 5 + 2 + 602 = 1632 words, so the fifth, 1023 words long, is split at word 2048.
    const uint32_t lengths[] = {1021, 3, 0, 600, 1021, 1, 1000, 1000, 17, 0, 1021};
    // Set before the node opens so that the first message already reaches the recorder. The normal
    // router is put back only after the node has closed, which lets the quit message be recorded
    // as well.
    qk::firmware_set_router(recording_route, tpu_initialize);
    g_routed.clear();
    qk_test::open_node();
    std::vector<std::vector<uint32_t>> sent;
    for (size_t m = 0; m < sizeof(lengths) / sizeof(lengths[0]); m++) {
        std::vector<uint32_t> words(lengths[m]);
        // The message number is in the upper half and the word number in the lower, both counted
        // from 1, so no word is zero and a leftover names its origin: word 3 of message 2 is
        // 0x00020003.
        for (uint32_t k = 0; k < lengths[m]; k++) words[k] = (uint32_t)(m + 1) << 16 | (k + 1);
        post_words(0x100 + (uint32_t)m, lengths[m], words.data(), lengths[m]);
        EXPECT_EQ(poll(), 0);
        sent.push_back(words);
    }
    qk_test::close_node();
    qk::firmware_set_router(api_route, tpu_initialize);
    sent.emplace_back();  // the quit message
    ASSERT_EQ(g_routed.size(), sent.size());
    for (size_t m = 0; m < sent.size(); m++) {
        std::vector<uint8_t> expected(MSG_BUFFER_SIZE, 0);
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!sent[m].empty()) memcpy(expected.data(), sent[m].data(), 4 * sent[m].size());
        // The last entry is the quit message; the others carry 0x100 plus their position.
        EXPECT_EQ(g_routed[m].id, m + 1 < sent.size() ? 0x100 + (uint32_t)m : QK_API_ID_QUIT);
        EXPECT_EQ(g_routed[m].size, 4 * sent[m].size()) << m;
        EXPECT_TRUE(g_routed[m].buf == expected) << "message " << m;
    }
}

// Closing the node under a running firmware thread: the thread ends after the
// fill it serves, the unread ones are dropped, and the node opens again.
TEST(RingCloseTest, DeinitWithRequestsInFlightEndsTheFirmwareThread) {
    constexpr uint32_t kRows = 1024, kRowBytes = 8192;  // 8 MiB per fill
    for (int round = 0; round < 2; round++) {
        qk_test::open_node();
        const qk_api_memset_t fill = {GLOBAL_MEM_START_ADDR, kRows, kRowBytes, 1, 0x5a};
        // Nothing is polled, so fills are still queued or running when the node is taken down.
        for (int k = 0; k < 20; k++) post(QK_API_ID_MEM_SET, &fill, sizeof(fill));
        cmodel_deinit(0);
        EXPECT_TRUE(cmodel_nodechip_runtime_ended(0));
        EXPECT_EQ(get_nodechip_status(0), 0);
    }
    qk_test::open_node();
    // The rounds above left completions unpolled, so these checks show that neither the read
    // pointer nor the pending count carries over into a new node.
    EXPECT_EQ(reg(SHARE_REG_MESSAGE_RP), 0u);
    EXPECT_EQ(qk::pending_completions(0), 0);
    // A fill of one 64-byte row, read back in full, shows that the reopened node really serves
    // requests.
    const qk_api_memset_t small = {GLOBAL_MEM_START_ADDR, 1, 64, 1, 0x33};
    EXPECT_EQ(request(QK_API_ID_MEM_SET, &small, sizeof(small)), 0);
    uint8_t out[64];
    host_dma_copy_d2s_cmodel(out, GLOBAL_MEM_START_ADDR, sizeof(out), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0x33);
    qk_test::close_node();
}

TEST(ZelkMainTest, RunsOneMessageRecordWithoutTheRing) {
    ASSERT_EQ(cmodel_init(0, qk_test::kNodeMem), 0);
    // zelk_main gets a single pointer, so the payload has to follow the head directly in memory.
    // The third field of the head is the payload size in bytes.
    struct {
        zelk_message_t head;
        uint32_t payload[1];
    } msg = {{kUnknownId, 0, 0, 0}, {0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelk_main(&msg), QK_API_RESULT_UNKNOWN_ID);
    // The same zero payload word now serves as the profile record, so this request switches
    // profiling off.
    msg.head = {QK_API_ID_SET_PROFILE_ENABLE, 0, 4, 0};
    EXPECT_EQ(zelk_main(&msg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "exit api_route\nQK_API_ID_SET_PROFILE_ENABLE: qk_api_set_profile\nexit api_route\n");
    cmodel_deinit(0);
}

TEST(ZelkNameTest, NameIsBoundedByThePayloadAndTheNameSize) {
    struct name_case {
        std::string payload;
        uint32_t size;
        std::string printed;
    };
    const std::string x72(72, 'x');
    const name_case cases[] = {
        {"abcdefgh", 8, "abcdefgh"},            // no terminator inside the payload
        {x72 + std::string(8, '\0'), 80, x72},  // no terminator inside 72 bytes
        {"abc", 3, "abc"},
    };
    for (const name_case &c : cases) {
        testing::internal::CaptureStdout();
        // The handler is called directly, without a ring message. No kernel has these names, and
        // the not-found line shows exactly how much of the payload was taken as the name.
        EXPECT_EQ(qk_api_zelk(c.payload.data(), c.size), QK_API_RESULT_KERNEL_NOT_FOUND);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Zelk function " + c.printed + " is not found\n");
    }
}

// In a death test: opens a node, sends the firmware's output to standard
// error, posts a message of n words (the first word 1, the rest 0) and polls.
void post_on_a_fresh_node(uint32_t id, uint32_t n) {
    qk_test::open_node();
    // A death test matches only standard error, so without this the lines printed before the
    // assertion could not be part of the pattern.
    qk_test::stdout_to_stderr();
    std::vector<uint32_t> words(n, 0);
    if (n) words[0] = 1;
    post_words(id, n, words.data(), n);
    // Keeps the process waiting while the firmware thread handles the message and ends it.
    poll();
}

TEST(RingDeathTest, ProfileSwitchWithAShortRecordStops) {
    // Two words make 8 bytes, while the record is a single 4-byte word.
    EXPECT_EXIT(post_on_a_fresh_node(QK_API_ID_SET_PROFILE_ENABLE, 2), testing::ExitedWithCode(255),
        fatal_re("QK_API_ID_SET_PROFILE_ENABLE: qk_api_set_profile\n",
                 "qet9k/firmware_base/src/firmware/firmware_profile", "qk_api_set_profile",
                 "size == sizeof(qk_api_set_profile_t)", "none."));
}

TEST(RingDeathTest, MessageAboveTheLimitStopsBeforeRouting) {
    // A payload of MSG_MAX_WORDS - 1 plus the id and length words is one word over the limit,
    // which the message prints as 0x400, or 1024 words.
    EXPECT_EXIT(post_on_a_fresh_node(kUnknownId, MSG_MAX_WORDS - 1), testing::ExitedWithCode(255),
        fatal_re("[FW ERR] qefw: api size  = 0x400 is too large than max size!\n", kRuntimePath,
                 "copy_message_from_sharemem", "0", "none."));
}

TEST(RingDeathTest, OutOfRangeIndicesAreRefused) {
    struct refusal {
        const char *func;
        std::function<void()> call;
        const char *expr;
        const char *info;
    };
    // Indices 14 and 2048 are the first ones out of range, so a bound that is off by one would
    // show; 99 and 4096 lie further out.
    const refusal cases[] = {
        {"cmodel_write_share_reg", [] { cmodel_write_share_reg(14, 0, 0); }, "idx < 14",
         "share register index 14"},
        {"nodechip_write_share_reg", [] { nodechip_write_share_reg(99, 0, 0); }, "idx < 14",
         "share register index 99"},
        {"cmodel_read_share_reg", [] { cmodel_read_share_reg(14, 0); }, "idx < 14",
         "share register index 14"},
        {"cmodel_write_share_memory", [] { cmodel_write_share_memory(2048, 0, 0); },
         "idx < 2048", "ring word index 2048"},
        {"cmodel_get_share_memory_addr", [] { cmodel_get_share_memory_addr(4096, 0); },
         "idx < 2048", "ring word index 4096"},
    };
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kRuntimePath, c.func, "[0-9]+", c.expr, c.info))
            << c.func;
}

// Register 0 past the ring is refused before anything is served: the
// message at word 0 would print its router line.
TEST(RingDeathTest, WritePointerPastTheRingIsRefused) {
    // The second value is -1 when read as signed, so a signed comparison with 2048 would let it
    // through.
    for (uint32_t wp : {2048u, 0xffffffffu}) {
        EXPECT_EXIT(
                    {
                        qk_test::open_node();
                        qk_test::stdout_to_stderr();
                        cmodel_write_share_memory(0, kUnknownId, 0);
                        cmodel_write_share_memory(1, 0, 0);
                        cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, wp, 0);
                        poll();
                    },
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kRuntimePath, "firmware_main", "[0-9]+", "wp < 2048",
                                       "ring write pointer " + std::to_string(wp)))
            << wp;
    }
}

TEST(RingDeathTest, ZelkMainRefusesAnOversizePayload) {
    // The buffer really holds more than the 4085 bytes claimed, so the size check alone decides
    // the outcome. The limit of 4084 bytes is 1021 words, the same largest payload as in the ring.
    std::vector<uint8_t> msg(16 + 4096, 0);
    const zelk_message_t head = {kUnknownId, 0, 4085, 0};
    memcpy(msg.data(), &head, sizeof(head));
    EXPECT_EXIT(QK_DEATH(zelk_main(msg.data())), testing::ExitedWithCode(255),
                qk_test::assert_re(kRuntimePath, "zelk_main", "[0-9]+", "size <= 4084",
                                   "payload of 4085 bytes"));
}

}  // namespace

}  // namespace qet9k_firmware_base_firmware_runtime_test
