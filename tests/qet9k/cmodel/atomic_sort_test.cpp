// The SORT engine's model: raw commands queued as host tools send them,
// results read back from global memory and compared with plain references
// (the exchange sort with its tie rule, written out below).
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "qet9k/cmodel/aux_test_util.h"

namespace qet9k_cmodel_atomic_sort_test {

namespace {

using namespace qk_aux_test;

// These offsets keep the regions apart: keys have 0x70000 bytes before the input indices, while
// the longest key list here, 4099 words, takes 16396 bytes. A longer case must still fit its gap,
// or an input would overwrite its neighbour.
constexpr uint64_t kKeys = kGlobal + 0x10000, kIdxIn = kGlobal + 0x80000;
constexpr uint64_t kOut = kGlobal + 0x100000, kIdxOut = kGlobal + 0x180000;
constexpr uint64_t kCnt = kGlobal + 0x200000;

enum Op { SORT, UNIQUE, KTH, MODE };

// The defaults describe an ascending FP32 sort without indices and with length 0, so a test must
// set at least len, and topk as well for a sort or a k-th value. build() is const, so one object
// can be changed and sent again.
struct Sort {
    Op op = SORT;
    uint32_t dtype = 0, len = 0, topk = 0;
    uint32_t descend = 0, idx_en = 0, idx_auto = 0, sorted = 0;
    uint64_t src = kKeys, src_idx = kIdxIn, dst = kOut, dst_idx = kIdxOut, cnt = kCnt;
    AuxCmd build() const {
        AuxCmd c(ENGINE_SORT);
        c.addr(SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, src);
        c.addr(SORT_SRC_IDX_ADDR_L32, SORT_SRC_IDX_ADDR_H8, src_idx);
        c.addr(SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, dst);
        c.addr(SORT_DST_IDX_ADDR_L32, SORT_DST_IDX_ADDR_H8, dst_idx);
        c.addr(SORT_CNT_ADDR_L32, SORT_CNT_ADDR_H8, cnt);
        c.set(SORT_DTYPE, dtype).set(SORT_LEN, len).set(SORT_TOPK, topk);
        c.set(SORT_FLAG_DESCEND, descend).set(SORT_FLAG_IDX_EN, idx_en);
        c.set(SORT_FLAG_IDX_AUTO, idx_auto).set(SORT_FLAG_SORTED, sorted);
        // Mode is sent as unique plus the mode flag, so MODE raises both bits and UNIQUE only the
        // second. A plain sort leaves these two and the k-th flag at 0.
        c.set(SORT_FLAG_MODE, op == MODE).set(SORT_FLAG_UNIQUE, op == UNIQUE || op == MODE);
        c.set(SORT_FLAG_KTH, op == KTH);
        return c;
    }
};

// a <= b in the key type (0 FP32, 1 INT32, 2 UINT32; 3 compares nothing).
bool key_le(uint32_t t, uint32_t a, uint32_t b) {
    // The words are copied into floats rather than converted, so every bit pattern reaches the
    // comparison unchanged. For the integer types the same word can order differently: 0xffffffff
    // is below 3 as INT32 (it is -1) but above it as UINT32.
    float fa, fb;
    memcpy(&fa, &a, 4);
    memcpy(&fb, &b, 4);
    switch (t) {
    // With a NaN on either side this is false in both directions, so a NaN is never exchanged and
    // the result depends on where it stood in the input.
    case 0: return fa <= fb;
    case 1: return (int32_t)a <= (int32_t)b;
    case 2: return a <= b;
    default: return false;
    }
}

// The exchange sort of the sort with indices and its tie rule, as the engine
// defines them.
void reference_sort(std::vector<uint32_t> &key, std::vector<uint32_t> &idx, uint32_t t,
                    bool descend, size_t topk) {
    // key and idx must have the same length, and topk must not exceed it, since the second pass
    // reads key[i] for every i below topk.
    const size_t n = key.size();
    for (size_t p = 0; p < n; p++)
        for (size_t q = p + 1; q < n; q++) {
            // The comparison includes equality, so equal keys trade places and their indices come
            // out shuffled. Keys {5, 7, 7, 3} with indices {10, 11, 12, 13}, descending, leave the
            // loops as {7, 7, 5, 3} with {12, 11, 10, 13}; the pass below turns 12, 11 into 11,
            // 12.
            const bool swap = descend ? key_le(t, key[p], key[q]) : key_le(t, key[q], key[p]);
            if (swap) {
                std::swap(key[p], key[q]);
                std::swap(idx[p], idx[q]);
            }
        }
    // Only runs that start within the first topk are put in order, but each is followed to its
    // end, up to n. With keys {1, 4, 4, 4, 4, 9} and topk 3, the run covers places 1 to 4, so the
    // two lowest of its four indices move into the kept part.
    size_t i = 0;
    while (i < topk) {
        // Runs are found by bit pattern, not by value: zeros of opposite sign form separate runs,
        // while NaNs with identical bits share one.
        size_t j = i + 1;
        while (j < n && key[j] == key[i]) j++;
        // Reorder the run by index, keys moving with them.
        for (size_t a = i; a < j; a++)
            for (size_t b = a + 1; b < j; b++)
                if (idx[b] < idx[a]) std::swap(idx[a], idx[b]);
        i = j;
    }
}

struct SortTest : AuxModel {
    // The sort with indices of key (with the given indices, or the positions
    // when idx_auto), keeping topk, run on the engine.
    void sort_indexed(const std::vector<uint32_t> &key, const std::vector<uint32_t> &idx,
                      uint32_t dtype, uint32_t topk, bool descend, bool idx_auto) {
        // The indices are written even when idx_auto is set. Callers then fill idx with the
        // positions, because the reference orders that same vector and must start from what the
        // engine generates.
        put(kKeys, key);
        put(kIdxIn, idx);
        Sort s;
        // topk must lie between 1 and the number of keys, or the engine stops with an assertion
        // instead of sorting.
        s.dtype = dtype, s.len = (uint32_t)key.size(), s.topk = topk, s.descend = descend;
        s.idx_en = 1, s.idx_auto = idx_auto;
        // The results stay at kOut and kIdxOut for the caller to read, topk words each.
        run(s.build(), ENGINE_SORT);
    }
};

TEST_F(SortTest, DescendingTopTwoKeepsTheEqualKeysInIndexOrder) {
    put<uint32_t>(kKeys, {5, 7, 7, 3});
    put<uint32_t>(kIdxIn, {10, 11, 12, 13});
    Sort s;
    s.dtype = 1, s.len = 4, s.topk = 2, s.descend = 1, s.idx_en = 1;
    run(s.build(), ENGINE_SORT);
    EXPECT_EQ(get<uint32_t>(kOut, 2), (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(get<uint32_t>(kIdxOut, 2), (std::vector<uint32_t>{11, 12}));
    // One finished command is expected to leave this flag at 1.
    EXPECT_EQ(g_sort_engine_done, 1);
}

TEST_F(SortTest, EqualKeysStraddlingTopkKeepTheLowestIndices) {
    // Ascending: 1, then four 4s at positions 5, 1, 3, 0 of the input.
    put<uint32_t>(kKeys, {4, 4, 9, 4, 1, 4});
    // The tie rule looks at the index values, not at the positions. The 4s carry 40, 30, 10 and
    // 20, so the two that fit behind the 1 are those with 10 and 20, although they stand later in
    // the input.
    put<uint32_t>(kIdxIn, {40, 30, 90, 10, 5, 20});
    Sort s;
    s.dtype = 2, s.len = 6, s.topk = 3, s.idx_en = 1;
    run(s.build(), ENGINE_SORT);
    EXPECT_EQ(get<uint32_t>(kOut, 3), (std::vector<uint32_t>{1, 4, 4}));
    EXPECT_EQ(get<uint32_t>(kIdxOut, 3), (std::vector<uint32_t>{5, 10, 20}));
}

// The fast sort gives the exchange sort's result for keys without NaN, with
// many equal keys; keys with a NaN take the exchange sort itself.
TEST_F(SortTest, FastSortMatchesTheExchangeSort) {
    // The seed is fixed and the standard defines this generator's output, so a failing case
    // repeats with the same keys.
    std::mt19937 rng(77);
    struct Case {
        uint32_t dtype;
        int n, topk, descend, idx_auto, nan;
    };
    const Case cases[] = {
        {1, 700, 700, 0, 1, 0}, {1, 700, 37, 1, 0, 0}, {2, 513, 100, 0, 0, 0},
        {2, 513, 1, 1, 1, 0},   {0, 600, 250, 1, 0, 0}, {0, 600, 600, 0, 1, 0},
        {0, 300, 120, 0, 0, 1}, {0, 300, 300, 1, 1, 1}, {3, 200, 50, 0, 0, 0},
    };
    for (const Case &cs : cases) {
        std::vector<uint32_t> key(cs.n), idx(cs.n);
        for (int i = 0; i < cs.n; i++) {
            // The remainder is cast to int before 11 is taken off, otherwise small draws would
            // wrap. The range is -11 to 11, so 700 keys hold about 30 copies of each value.
            const int v = (int)(rng() % 23) - 11;  // many duplicates
            // For FP32 a draw of 0 becomes 0.5, the same key as a draw of 2, so no zero appears
            // and equal values have equal bits. UINT32 keys are shifted to 0 to 22, and INT32 keys
            // keep their negative values.
            key[i] = cs.dtype == 0 ? fbits((float)v * 0.25f + (v == 0 ? 0.5f : 0.0f))
                                   : (uint32_t)(cs.dtype == 2 ? v + 11 : v);
            // Entries that agree in both key and index cannot be told apart, so repeated indices
            // still leave one expected result.
            idx[i] = cs.idx_auto ? (uint32_t)i : rng() % 50;  // given indices repeat too
        }
        // Every 37th key becomes a NaN, with a positive pattern at odd positions and a negative
        // one at even positions. Both have runs of their own in the tie pass.
        if (cs.nan)
            for (int i = 0; i < cs.n; i += 37) key[i] = i % 2 ? 0x7fc00000u : 0xffc00001u;
        // The engine must run first, because reference_sort reorders key and idx in place and
        // would otherwise hand it sorted input.
        sort_indexed(key, idx, cs.dtype, cs.topk, cs.descend, cs.idx_auto);
        reference_sort(key, idx, cs.dtype, cs.descend, cs.topk);
        key.resize(cs.topk);
        idx.resize(cs.topk);
        EXPECT_EQ(get<uint32_t>(kOut, cs.topk), key) << cs.dtype << " " << cs.n << " " << cs.topk;
        EXPECT_EQ(get<uint32_t>(kIdxOut, cs.topk), idx) << cs.dtype << " " << cs.n << " " << cs.topk;
    }
}

// A few kept out of many keys (top-k at most an eighth of the length) give
// the exchange sort's result too: keys in every order (rising, falling, many
// equal, the float edge values), lengths off the multiples of 16, given
// indices that repeat, and NaN keys in the first top-k, in the middle or in
// the last few, which the exchange sort then decides.
TEST_F(SortTest, FewKeptOfManyMatchTheExchangeSort) {
    enum Keys { RANDOM, RISING, FALLING, EDGES };
    struct Case {
        uint32_t dtype;
        int n, topk, descend, idx_auto;
        Keys keys;
        int nan_at;  // -1: no NaN
    };
    // The lengths and counts sit on the edges of the rule: 375 is the largest count within an
    // eighth of 3001, 128 is exactly an eighth of 1024, and 4099 is 256 times 16 plus 3.
    const Case cases[] = {
        {0, 4099, 100, 0, 1, RANDOM, -1}, {0, 4099, 100, 1, 1, RANDOM, -1},
        {0, 3001, 1, 0, 0, EDGES, -1},    {0, 3001, 375, 1, 1, EDGES, -1},
        {0, 2000, 50, 0, 1, FALLING, -1}, {0, 2000, 50, 1, 1, FALLING, -1},
        {1, 2003, 7, 0, 0, RISING, -1},   {1, 2003, 7, 1, 0, RANDOM, -1},
        {2, 1024, 128, 0, 1, RANDOM, -1}, {2, 1031, 2, 1, 0, FALLING, -1},
        {0, 8, 1, 0, 1, EDGES, -1},       {0, 400, 20, 0, 1, RANDOM, 3},
        {0, 400, 20, 1, 0, RANDOM, 201},  {0, 405, 20, 0, 1, RANDOM, 403},
    };
    // Without NaN: by value (denormals read as zero), then bits, then index.
    auto value_order = [](std::vector<uint32_t> &key, std::vector<uint32_t> &idx, uint32_t t,
                          bool descend) {
        // A double holds every 32-bit integer exactly, which a float does not: 16777217 would
        // become 16777216 and tie falsely. An exponent field of 0 covers zeros and denormals,
        // which then compare equal and are left to the bit rule.
        auto value = [t](uint32_t bits) -> double {
            if (t == 1) return (double)(int32_t)bits;
            if (t == 2) return (double)bits;
            if ((bits & 0x7f800000u) == 0) return 0.0;
            float f;
            memcpy(&f, &bits, 4);
            return f;
        };
        std::vector<size_t> pos(key.size());
        for (size_t i = 0; i < pos.size(); i++) pos[i] = i;
        // Positions are sorted instead of keys, so the comparison can reach both vectors and one
        // permutation moves them together. NaN keys must not come here: they would break the
        // strict ordering std::sort requires.
        std::sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
            const double va = value(key[a]), vb = value(key[b]);
            if (va != vb) return descend ? va > vb : va < vb;
            // Only the comparison by value turns round with descend. Bits, then indices, rise in
            // both directions, so +0.0 (0x00000000) comes before -0.0 (0x80000000) even in a
            // descending sort.
            if (key[a] != key[b]) return key[a] < key[b];
            return idx[a] < idx[b];
        });
        std::vector<uint32_t> k2, i2;
        for (const size_t p : pos) k2.push_back(key[p]), i2.push_back(idx[p]);
        key = k2, idx = i2;
    };
    // These are zeros of both signs, the smallest positive and the largest negative-side denormal,
    // infinities, the largest finite magnitudes, the smallest normal magnitudes, and plus and
    // minus one.
    const uint32_t edges[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu,
                              0x7f800000u, 0xff800000u, 0x7f7fffffu, 0xff7fffffu,
                              0x00800000u, 0x80800000u, 0x3f800000u, 0xbf800000u};
    std::mt19937 rng(91);
    for (const Case &cs : cases) {
        std::vector<uint32_t> key(cs.n), idx(cs.n);
        for (int i = 0; i < cs.n; i++) {
            int v = (int)(rng() % 301) - 150;
            // The ordered inputs replace the random draw and hold no duplicates: for 2003 keys,
            // RISING runs from -1001 to 1001.
            if (cs.keys == RISING) v = i - cs.n / 2;
            if (cs.keys == FALLING) v = cs.n / 2 - i;
            // Adding 150 and the length keeps UINT32 keys from wrapping below zero. The falling
            // case of 1031 keys ends at -515, which becomes 666.
            key[i] = cs.dtype == 0 ? fbits((float)v * 0.5f) : (uint32_t)(cs.dtype == 2 ? v + 150 + cs.n : v);
            if (cs.keys == EDGES) key[i] = rng() % 2 ? edges[rng() % 12] : fbits((float)v);
            idx[i] = cs.idx_auto ? (uint32_t)i : rng() % 500;
        }
        // The NaN is placed last so that the fill cannot overwrite it. Position 3 is within the
        // first 20 keys, 201 is in the middle, and 403 is among the five keys left after 25 groups
        // of 16.
        if (cs.nan_at >= 0) key[cs.nan_at] = 0x7fc00000u;
        sort_indexed(key, idx, cs.dtype, cs.topk, cs.descend, cs.idx_auto);
        // With a NaN the result depends on the exchange order, so the loops themselves must give
        // it. Without one, value_order is used because it reads denormals as zero explicitly,
        // which the plain float comparison in key_le does not do.
        if (cs.nan_at >= 0)
            reference_sort(key, idx, cs.dtype, cs.descend, cs.topk);
        else
            value_order(key, idx, cs.dtype, cs.descend);
        key.resize(cs.topk);
        idx.resize(cs.topk);
        const std::string name = std::to_string(cs.dtype) + " n " + std::to_string(cs.n) +
                                 " topk " + std::to_string(cs.topk) + " keys " +
                                 std::to_string(cs.keys) + " nan " + std::to_string(cs.nan_at);
        EXPECT_EQ(get<uint32_t>(kOut, cs.topk), key) << name;
        EXPECT_EQ(get<uint32_t>(kIdxOut, cs.topk), idx) << name;
    }
}

// FP32 keys that compare equal without being identical (zeros of both signs,
// denormals, which read as zero) are ordered by their bits, then by index;
// infinities and the extremes of both signs keep their place.
TEST_F(SortTest, FastSortOrdersEqualFloatKeysByBitsThenIndex) {
    // Positions 1, 8, 2, 0, 13 and 3 all read as zero and are expected in that order. Four keys
    // lie on each side of them, so either direction fills four of the nine places first and then
    // takes 1, 8, 2, 0, 13, cutting the group before 3.
    const std::vector<uint32_t> keys = {0x80000000u, 0x00000000u, 0x00000001u, 0x807fffffu,
                                        0x7f800000u, 0xff800000u, 0x3f800000u, 0xbf800000u,
                                        0x00000000u, 0x7f7fffffu, 0xff7fffffu, 0x00800000u,
                                        0x80800000u, 0x80000000u};
    const size_t n = keys.size();
    for (const uint32_t descend : {0u, 1u}) {
        std::vector<uint32_t> order(n);
        // The expected indices are the positions themselves, matching the idx_auto command sent
        // below.
        for (size_t i = 0; i < n; i++) order[i] = (uint32_t)i;
        auto value = [&](uint32_t bits) {
            if ((bits & 0x7f800000u) == 0) return 0.0f;
            float f;
            memcpy(&f, &bits, 4);
            return f;
        };
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const float fa = value(keys[a]), fb = value(keys[b]);
            if (fa != fb) return descend ? fa > fb : fa < fb;
            if (keys[a] != keys[b]) return keys[a] < keys[b];
            return a < b;
        });
        put(kKeys, keys);
        Sort s;
        s.dtype = 0, s.len = (uint32_t)n, s.topk = 9, s.descend = descend;
        s.idx_en = 1, s.idx_auto = 1;
        run(s.build(), ENGINE_SORT);
        std::vector<uint32_t> want_keys, want_idx;
        for (size_t i = 0; i < 9; i++) {
            want_keys.push_back(keys[order[i]]);
            want_idx.push_back(order[i]);
        }
        EXPECT_EQ(get<uint32_t>(kOut, 9), want_keys) << descend;
        EXPECT_EQ(get<uint32_t>(kIdxOut, 9), want_idx) << descend;
    }
}

TEST_F(SortTest, SortWithoutIndicesWritesTheTopKeysOnly) {
    std::mt19937 rng(8);
    for (int descend : {0, 1}) {
        std::vector<uint32_t> key(300);
        // These are whole numbers from -50 to 50, and a zero here is always +0.0. Equal floats
        // therefore have equal bits, and the order among ties cannot show in the comparison.
        for (auto &k : key) k = fbits((float)((int)(rng() % 101) - 50));
        put(kKeys, key);
        // The index output is filled with a marker beforehand. idx_en stays 0 in this command, so
        // all 40 words must still hold the marker afterwards.
        put(kIdxOut, std::vector<uint32_t>(40, 0xdddddddd));
        Sort s;
        s.dtype = 0, s.len = 300, s.topk = 40, s.descend = descend;
        run(s.build(), ENGINE_SORT);
        std::vector<float> f(300);
        memcpy(f.data(), key.data(), 1200);
        if (descend)
            std::sort(f.begin(), f.end(), [](float a, float b) { return a > b; });
        else
            std::sort(f.begin(), f.end());
        std::vector<uint32_t> want;
        for (int i = 0; i < 40; i++) want.push_back(fbits(f[i]));
        EXPECT_EQ(get<uint32_t>(kOut, 40), want) << descend;
        EXPECT_EQ(get<uint32_t>(kIdxOut, 40), std::vector<uint32_t>(40, 0xdddddddd));
    }
    // Data type 3 compares nothing: the first keys in input order.
    put<uint32_t>(kKeys, {9, 3, 7, 1});
    Sort s;
    s.dtype = 3, s.len = 4, s.topk = 3;
    run(s.build(), ENGINE_SORT);
    EXPECT_EQ(get<uint32_t>(kOut, 3), (std::vector<uint32_t>{9, 3, 7}));
}

TEST_F(SortTest, ModeWritesEveryMostFrequentPatternAscending) {
    put<uint32_t>(kKeys, {1, 2, 2, 3, 3});
    put<uint32_t>(kIdxIn, {50, 51, 52, 53, 54});
    // topk is left at 0, a value the plain sort refuses but the mode accepts. 2 and 3 both occur
    // twice and are both written, each with the index of its first occurrence: 51 for 2 and 53 for
    // 3.
    Sort s;
    s.op = MODE, s.len = 5, s.idx_en = 1;
    run(s.build(), ENGINE_SORT);
    EXPECT_EQ(get<uint32_t>(kOut, 2), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(get<uint32_t>(kIdxOut, 2), (std::vector<uint32_t>{51, 53}));
    // Raw patterns: 1.0 (0x3f800000) before -1.0 (0xbf800000).
    put<uint32_t>(kKeys, {fbits(-1.0f), fbits(1.0f)});
    // The operation and idx_en carry over from the first command. Each key now occurs once, so
    // both are most frequent, and the generated indices are their positions: 1 for 1.0 and 0 for
    // -1.0.
    s.len = 2, s.idx_auto = 1, s.dtype = 0;
    run(s.build(), ENGINE_SORT);
    EXPECT_EQ(get<uint32_t>(kOut, 2), (std::vector<uint32_t>{fbits(1.0f), fbits(-1.0f)}));
    EXPECT_EQ(get<uint32_t>(kIdxOut, 2), (std::vector<uint32_t>{1, 0}));
}

TEST_F(SortTest, KthValueIsTheKthSmallestWhateverTheOrderFlag) {
    put<uint32_t>(kKeys, {fbits(2.5f), fbits(-4.0f), fbits(7.0f), fbits(-4.0f), fbits(0.5f)});
    put<uint32_t>(kIdxIn, {20, 21, 22, 23, 24});
    struct Case {
        uint32_t k, descend, idx_auto;
        float value;
        uint32_t idx;
    };
    // k counts from 1 and repeated keys take a place each: ascending, the keys are -4.0, -4.0,
    // 0.5, 2.5, 7.0, so k = 3 gives 0.5. The second case shows that the flag has no effect, since
    // a descending order would give 7.0 for k = 1. Among equal keys the lower index wins, 21 over
    // 23.
    for (const Case &cs : {Case{1, 0, 0, -4.0f, 21}, Case{1, 1, 1, -4.0f, 1},
                           Case{3, 1, 0, 0.5f, 24}, Case{5, 0, 1, 7.0f, 2}}) {
        Sort s;
        // The topk field carries k for this operation, and only one value and one index are
        // written.
        s.op = KTH, s.dtype = 0, s.len = 5, s.topk = cs.k, s.descend = cs.descend;
        s.idx_en = 1, s.idx_auto = cs.idx_auto;
        run(s.build(), ENGINE_SORT);
        EXPECT_EQ(get<uint32_t>(kOut, 1)[0], fbits(cs.value)) << cs.k;
        EXPECT_EQ(get<uint32_t>(kIdxOut, 1)[0], cs.idx) << cs.k;
    }
}

TEST_F(SortTest, UniqueCountsDistinctKeys) {
    struct Case {
        uint32_t dtype, sorted;
        std::vector<uint32_t> keys, want_keys;
        std::vector<int32_t> want_cnt;
    };
    // Each count stands at the place of its key in the output. The first two cases sort the same
    // bits differently, since 0xffffffff comes first as INT32 and last as UINT32, and their counts
    // swap with them.
    const Case cases[] = {
        {1, 1, {3, (uint32_t)-1, 3}, {(uint32_t)-1, 3}, {1, 2}},
        {2, 1, {3, 0xffffffffu, 3}, {3, 0xffffffffu}, {2, 1}},
        // Unsorted: in order of first occurrence.
        {1, 0, {8, 2, 8, 5, 2, 8}, {8, 2, 5}, {3, 2, 1}},
        // Zeros of both signs are one key, kept as first seen.
        {0, 1, {fbits(-0.0f), fbits(1.5f), fbits(0.0f), fbits(-2.0f)},
         {fbits(-2.0f), fbits(-0.0f), fbits(1.5f)}, {1, 2, 1}},
    };
    for (const Case &cs : cases) {
        put(kKeys, cs.keys);
        Sort s;
        s.op = UNIQUE, s.dtype = cs.dtype, s.len = (uint32_t)cs.keys.size(), s.sorted = cs.sorted;
        run(s.build(), ENGINE_SORT);
        // Comparing raw words makes the sign of a kept zero count, which a comparison of floats
        // would miss.
        EXPECT_EQ(get<uint32_t>(kOut, cs.want_keys.size()), cs.want_keys);
        EXPECT_EQ(get<int32_t>(kCnt, cs.want_cnt.size()), cs.want_cnt);
    }
}

TEST_F(SortTest, BadCommandsAreRefused) {
    const std::string path = "qet9k/cmodel/src/atomic_sort";
    const uint64_t end = kGlobal + kGlobalSize;
    struct Case {
        const char *name;
        Sort s;
        std::string func, expr, info;
    };
    // Each command breaks a rule on its own apart from len0, whose topk is also 0; the message
    // expected for it shows that the length is checked first.
    Sort unique3, len0, topk6, topk0, kth6, keys_out, out_past, idx_past;
    unique3.op = UNIQUE, unique3.dtype = 3, unique3.len = 2;
    len0.len = 0, len0.topk = 0;
    topk6.len = 5, topk6.topk = 6;
    topk0.len = 5, topk0.topk = 0;
    kth6.op = KTH, kth6.len = 5, kth6.topk = 6;
    // 32 keys take 0x80 bytes but only 64 remain before the end, so the second half falls outside.
    // topk is 1 to keep the output in range and leave the source as the region refused.
    keys_out.len = 32, keys_out.topk = 1, keys_out.src = end - 64;
    out_past.len = 32, out_past.topk = 32, out_past.dst = end - 64;
    // The first index still fits in the last four bytes and the other seven do not, so this shows
    // that the end of a region is checked and not just its start.
    idx_past.len = 8, idx_past.topk = 8, idx_past.idx_en = 1, idx_past.src_idx = end - 4;
    const Case cases[] = {
        {"unique of type 3", unique3, "cmodel_unique", "0", "none."},
        {"length 0", len0, "cmodel_sort", "len > 0", "len = 0"},
        {"top-k above length", topk6, "cmodel_sort", "topk <= len && topk > 0", "topk = 6, len = 5"},
        {"top-k 0", topk0, "cmodel_sort", "topk <= len && topk > 0", "topk = 0, len = 5"},
        {"k above length", kth6, "cmodel_kthvalue", "len > 0 && kth <= len && kth > 0",
         "kth = 6, len = 5"},
        {"keys past the end", keys_out, "cmodel_sort", "region inside the node's memories",
         "src_data_addr 0x100ffffc0, 0x80 bytes: outside the node's memories"},
        {"output past the end", out_past, "cmodel_sort", "region inside the node's memories",
         "dst_data_addr 0x100ffffc0, 0x80 bytes: outside the node's memories"},
        {"indices past the end", idx_past, "cmodel_sort", "region inside the node's memories",
         "src_idx_addr 0x100fffffc, 0x20 bytes: outside the node's memories"},
    };
    for (const Case &cs : cases) {
        // EXPECT_EXIT runs the command in a child process, so a stopped model does not disturb the
        // next case. The source line in the message may be any number.
        EXPECT_EXIT(QK_DEATH(run(cs.s.build(), ENGINE_SORT)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(path, cs.func, "[0-9]+", cs.expr, cs.info))
            << cs.name;
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_sort_test
