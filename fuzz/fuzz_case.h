#ifndef QK_FUZZ_CASE_H
#define QK_FUZZ_CASE_H

// One fuzz case: the target it drives, the seed its inputs are drawn from,
// and the switches it runs under. A case is fully determined by these
// fields, so a reproducer file holds just them.

#include <stdint.h>

#include <string>

namespace qk_fuzz {

enum target_id {
    TARGET_RING = 0,      // host messages through the ring
    TARGET_RECORDS = 1,   // records of every routed id
    TARGET_STREAMS = 2,   // prebuilt command streams
    TARGET_COMMANDS = 3,  // raw command words of every engine
    TARGET_KERNELS = 4,   // named-kernel messages
    TARGET_PROFILE = 5,   // profile requests 986 and 987
    TARGET_COUNT = 6,
};

const char *target_name(int target);
int target_by_name(const std::string &name);  // -1 when unknown

struct fuzz_case {
    int target = TARGET_RING;
    uint64_t seed = 0;
    bool assert_on = true;     // the assertion switch
    bool record_only = false;  // model off, recorder on
    int id_index = -1;         // records: the first record's id (index into the routed ids)
};

// The routed ids the records target draws from.
size_t routed_id_count();
uint32_t routed_id(size_t index);

// Text form: "target=ring\nseed=123\nswitch=on\nmode=model\n", and "id=N" when
// the case names its first record's id.
std::string case_to_text(const fuzz_case &c);
bool case_from_text(const std::string &text, fuzz_case *c);

// The child's side: initialises a node, runs the case, posts quit and
// deinitialises. Returns 0 (a refusal ends the process before).
int run_case(const fuzz_case &c);

// The deterministic generator every case draws from.
class rng {
public:
    explicit rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return (uint32_t)next(); }
    // Uniform in [0, n); 0 when n is 0.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t s_;
};

// The seed of case k of a campaign.
inline uint64_t case_seed(uint64_t campaign_seed, uint64_t k) {
    rng r(campaign_seed ^ (k * 0xd1b54a32d192ed03ull));
    return r.next();
}

}  // namespace qk_fuzz

#endif
