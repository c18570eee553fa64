// The ring soak: tens of thousands of messages through the host runtime and
// the message ring of one node, with the host runtime's flow control doing the
// work (wrapping, waiting for room, several messages posted before each poll).
//
// Most messages are named-kernel messages to the soak kernel registered here.
// Each carries a record of its own: sequence number, the record's length in
// words and random words. The kernel checksums the record and appends
// (sequence number, checksum) to a log in global memory with two DMA constant
// fills, so every served record goes through the encoders, the DMA queue and
// its model. Unknown-id messages with random payloads are mixed in; they are
// answered 1008 and still complete.
//
// Payload sizes are random up to the 1021-word limit, and some sizes are
// chosen so that the next message starts at ring word 2046 or 2047. After the
// run the log must hold every kernel message's sequence number once, in
// posting order, with its checksum; completions must equal posts; after the
// quit message register 1 must equal register 0; the node must be released.
//
//   qk_ring_soak [--messages N] [--seed S] [--unknown-percent P]
//
// The library's own lines (the router's name and exit lines) go to standard
// output; the soak's report and any failure go to standard error. The exit
// status is 0 only when every check held.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace {

constexpr char kKernelName[] = "qk_ring_soak";
constexpr int kNode = 0;
// Record header: sequence number and the record's length in words.
constexpr uint32_t kRecordHeaderWords = 2;
// The longest record that fits a payload behind the 68-byte name block.
constexpr uint32_t kMaxRecordWords = (MSG_MAX_PAYLOAD_BYTES - QK_API_ZELK_ARGS_OFFSET) / 4;
constexpr uint32_t kMaxPayloadWords = MSG_MAX_PAYLOAD_BYTES / 4;
constexpr uint32_t kMinKernelWords = QK_API_ZELK_ARGS_OFFSET / 4 + kRecordHeaderWords;
// Log entries of 8 bytes from the start of global memory.
constexpr uint64_t kLogAddr = GLOBAL_MEM_START_ADDR;
constexpr uint32_t kLogUnwritten = 0xffffffffu;

// Log slots; set before the node opens, read by the firmware thread.
uint32_t g_log_capacity = 0;
// Calls of the soak kernel so far: the slot of the next log entry.
std::atomic<uint32_t> g_kernel_calls{0};

uint32_t checksum(const uint32_t *words, uint32_t count) {
    uint32_t h = 2166136261u;
    for (uint32_t k = 0; k < count; k++) {
        h ^= words[k];
        h *= 16777619u;
        h ^= h >> 15;
    }
    return h;
}

// The soak kernel: checksums its record and appends (sequence, checksum) to
// the log through the DMA engine. A length outside the record's bounds is
// checksummed as a bare header, so the host sees a mismatch.
void soak_kernel(const void *args) {
    uint32_t record[kMaxRecordWords];
    memcpy(record, args, kRecordHeaderWords * 4);
    uint32_t words = record[1];
    if (words < kRecordHeaderWords || words > kMaxRecordWords) words = kRecordHeaderWords;
    memcpy(record, args, words * 4);
    const uint32_t sum = checksum(record, words);
    const uint32_t slot = g_kernel_calls.fetch_add(1, std::memory_order_relaxed);
    if (slot >= g_log_capacity) return;
    tpu_initialize();
    const dim4 one = {1, 1, 1, 1};
    scalar_t v;
    v.u32 = record[0];
    tpu_gdma_set_C_system(kLogAddr + 8ull * slot, v, &one, nullptr, DT_UINT32);
    v.u32 = sum;
    tpu_gdma_set_C_system(kLogAddr + 8ull * slot + 4, v, &one, nullptr, DT_UINT32);
    tpu_poll();
}

struct options {
    uint64_t messages = 50000;
    uint64_t seed = 1;
    uint32_t unknown_percent = 20;
};

void usage(const char *prog) {
    fprintf(stderr, "usage: %s [--messages N] [--seed S] [--unknown-percent P]\n", prog);
}

bool parse_u64(const char *text, uint64_t *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

bool parse_options(int argc, char **argv, options *opt) {
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        if (arg == "--messages" && parse_u64(val, &v) && v > 0 && v <= 100000000ull) {
            opt->messages = v;
        } else if (arg == "--seed" && parse_u64(val, &v)) {
            opt->seed = v;
        } else if (arg == "--unknown-percent" && parse_u64(val, &v) && v <= 100) {
            opt->unknown_percent = (uint32_t)v;
        } else {
            return false;
        }
    }
    return true;
}

// What the soak expects of one posted message.
struct posted {
    bool kernel;
    uint32_t seq;
    uint32_t sum;  // kernel messages: checksum of the record
};

struct counts {
    uint64_t kernel = 0;
    uint64_t unknown = 0;
    uint64_t completions = 0;
    uint64_t start_2046 = 0;
    uint64_t start_2047 = 0;
    uint64_t wrapped = 0;  // messages whose words cross the ring end
    uint64_t full_size = 0;  // n + 2 = 1023
    uint64_t batches = 0;
};

// Ids the router does not know: 87, 90..135, 138..985, 988..999.
uint32_t unknown_id(std::mt19937_64 &rng) {
    static constexpr uint32_t kFirst[] = {87, 90, 138, 988};
    static constexpr uint32_t kCount[] = {1, 46, 848, 12};
    const int pick = (int)(rng() % 4);
    return kFirst[pick] + (uint32_t)(rng() % kCount[pick]);
}

class soak {
  public:
    explicit soak(const options &opt) : opt_(opt), rng_(opt.seed) {}

    bool run();

  private:
    uint32_t payload_words(bool kernel);
    bool post_one();
    bool poll_batch(size_t first);
    bool check_log();
    void report() const;
    bool fail(const char *what) {
        fprintf(stderr, "qk_ring_soak: FAIL: %s\n", what);
        return false;
    }

    options opt_;
    std::mt19937_64 rng_;
    uint32_t wp_ = 0;  // the host's view of the write pointer
    std::vector<posted> posted_;
    std::vector<uint32_t> payload_;
    counts n_;
};

// A random payload length; now and then one that makes the next message
// start at ring word 2046 or 2047.
uint32_t soak::payload_words(bool kernel) {
    const uint32_t lo = kernel ? kMinKernelWords : 0;
    if (rng_() % 8 == 0) {
        const uint32_t target = 2046 + (uint32_t)(rng_() % 2);
        const uint32_t n = (target - wp_ - 2) & SHARE_MEM_MASK;
        if (n >= lo && n <= kMaxPayloadWords) return n;
    }
    switch (rng_() % 8) {
    case 0: return kMaxPayloadWords;
    case 1: return lo + (uint32_t)(rng_() % 16);
    default: return lo + (uint32_t)(rng_() % (kMaxPayloadWords - lo + 1));
    }
}

bool soak::post_one() {
    const uint32_t seq = (uint32_t)posted_.size();
    const bool kernel = rng_() % 100 >= opt_.unknown_percent;
    const uint32_t n = payload_words(kernel);
    payload_.assign(n, 0);
    uint32_t id = QK_API_ZELK;
    posted p = {kernel, seq, 0};
    if (kernel) {
        memcpy(payload_.data(), kKernelName, sizeof(kKernelName));
        uint32_t *record = payload_.data() + QK_API_ZELK_ARGS_OFFSET / 4;
        const uint32_t words = n - QK_API_ZELK_ARGS_OFFSET / 4;
        record[0] = seq;
        record[1] = words;
        for (uint32_t k = kRecordHeaderWords; k < words; k++) record[k] = (uint32_t)rng_();
        p.sum = checksum(record, words);
        n_.kernel++;
    } else {
        id = unknown_id(rng_);
        for (uint32_t &w : payload_) w = (uint32_t)rng_();
        n_.unknown++;
    }
    if (wp_ == 2046) n_.start_2046++;
    if (wp_ == 2047) n_.start_2047++;
    if (wp_ + n + 2 > SHARE_MEM_WORDS) n_.wrapped++;
    if (n + 2 == MSG_MAX_WORDS) n_.full_size++;
    if (qk_host_post(kNode, id, payload_.data(), n * 4) != 0) return fail("a post was refused");
    wp_ = (wp_ + n + 2) & SHARE_MEM_MASK;
    posted_.push_back(p);
    return true;
}

// One poll per posted message of the batch. After the batch's last poll the
// firmware has served every message posted so far, so register 2 holds the
// result of the batch's last message.
bool soak::poll_batch(size_t first) {
    int32_t result = 0;
    for (size_t k = first; k < posted_.size(); k++) {
        result = qk_host_poll(kNode);
        n_.completions++;
        if (result != QK_API_RESULT_OK && result != QK_API_RESULT_UNKNOWN_ID)
            return fail("a message was answered with neither 0 nor 1008");
    }
    const bool last_kernel = posted_.back().kernel;
    if (result != (last_kernel ? QK_API_RESULT_OK : QK_API_RESULT_UNKNOWN_ID))
        return fail("the batch's last result does not match its message");
    if (cmodel_read_share_reg(SHARE_REG_MESSAGE_RP, kNode) != wp_)
        return fail("register 1 is not past the batch after its last poll");
    return true;
}

bool soak::check_log() {
    const uint32_t calls = g_kernel_calls.load(std::memory_order_relaxed);
    if (calls != n_.kernel) {
        fprintf(stderr, "qk_ring_soak: the kernel ran %u times for %" PRIu64 " messages\n", calls,
                n_.kernel);
        return fail("kernel messages not served exactly once");
    }
    std::vector<uint32_t> log(2 * (size_t)n_.kernel);
    if (!log.empty() && qk_host_d2s(kNode, log.data(), kLogAddr, log.size() * 4) != 0)
        return fail("the log cannot be read back");
    size_t slot = 0;
    for (const posted &p : posted_) {
        if (!p.kernel) continue;
        if (log[2 * slot] != p.seq || log[2 * slot + 1] != p.sum) {
            fprintf(stderr,
                    "qk_ring_soak: log slot %zu holds (%u, 0x%08x), want (%u, 0x%08x)\n", slot,
                    log[2 * slot], log[2 * slot + 1], p.seq, p.sum);
            return fail("the log is not every sequence number once, in order, with its checksum");
        }
        slot++;
    }
    return true;
}

bool soak::run() {
    g_log_capacity = (uint32_t)opt_.messages;
    tpu_register_kernel_func(kKernelName, soak_kernel);
    const uint64_t log_bytes = (8ull * opt_.messages + 0xfffff) & ~0xfffffull;
    if (qk_host_open(kNode, (16ull << 20) + log_bytes) != 0) return fail("the node did not open");
    {
        const std::vector<uint32_t> unwritten(2 * opt_.messages, kLogUnwritten);
        if (qk_host_s2d(kNode, kLogAddr, unwritten.data(), unwritten.size() * 4) != 0)
            return fail("the log cannot be cleared");
    }
    posted_.reserve(opt_.messages);
    bool ok = true;
    while (ok && posted_.size() < opt_.messages) {
        const size_t first = posted_.size();
        const size_t batch = 1 + rng_() % 8;
        for (size_t k = 0; ok && k < batch && posted_.size() < opt_.messages; k++) ok = post_one();
        if (ok) ok = poll_batch(first);
        n_.batches++;
    }
    if (!ok) return false;  // the node stays open: the failure is reported as it is

    if (n_.completions != posted_.size()) return fail("completions differ from posts");
    if (!check_log()) return false;
    qk_host_close(kNode);
    const uint32_t rp = cmodel_read_share_reg(SHARE_REG_MESSAGE_RP, kNode);
    const uint32_t wp = cmodel_read_share_reg(SHARE_REG_MESSAGE_WP, kNode);
    if (rp != wp || wp != ((wp_ + 2) & SHARE_MEM_MASK))
        return fail("register 1 differs from register 0 after the quit message");
    if (!cmodel_nodechip_runtime_ended(kNode)) return fail("the firmware thread did not end");
    if (get_nodechip_status(kNode) != 0) return fail("the node was not released");
    report();
    return true;
}

void soak::report() const {
    fprintf(stderr,
            "qk_ring_soak: seed %" PRIu64 ": %zu messages in %" PRIu64 " batches: %" PRIu64
            " kernel, %" PRIu64 " unknown; %" PRIu64 " completions; ring: %" PRIu64
            " wrapped, %" PRIu64 " started at 2046, %" PRIu64 " at 2047, %" PRIu64
            " of 1023 words; PASS\n",
            opt_.seed, posted_.size(), n_.batches, n_.kernel, n_.unknown, n_.completions,
            n_.wrapped, n_.start_2046, n_.start_2047, n_.full_size);
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage(argv[0]);
        return 2;
    }
    soak s(opt);
    return s.run() ? 0 : 1;
}
