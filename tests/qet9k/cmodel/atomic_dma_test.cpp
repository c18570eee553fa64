// The DMA engine model, driven by command words built field by field: every
// data case runs the model and a plain element walk written here on a copy
// of the memories, and the two memories must agree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atomic_dma.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/dma_test_cmds.h"

namespace qet9k_cmodel_atomic_dma_test {

namespace {

using namespace dma_test;

const char *const kPath = "qet9k/cmodel/src/atomic_dma";

// ---------------------------------------------------------------------------
// A copy of global and local memory that the reference walks work on.

struct Mem {
    std::vector<uint8_t> global, local;
    uint8_t *at(uint64_t addr) {
        if (addr >= kGlobal) return &global.at(addr - kGlobal);
        return &local.at(addr - kLocal);
    }
};

// Copied with memcpy: under the address sanitizer the iterator copy of
// vector::assign is a memmove, which moves byte by byte.
std::vector<uint8_t> copy_of(const uint8_t *p, uint64_t n) {
    std::vector<uint8_t> v(n);
    memcpy(v.data(), p, n);
    return v;
}

Mem snapshot() {
    Mem m;
    m.global = copy_of(get_global_memaddr(0), kGlobalSize);
    m.local = copy_of(get_local_memaddr_by_node(0, 0), NPU_NUM * kLane);
    return m;
}

uint64_t first_difference(const uint8_t *a, const uint8_t *b, uint64_t n, uint64_t base) {
    if (memcmp(a, b, n) == 0) return 0;
    uint64_t i = 0;
    while (a[i] == b[i]) i++;
    return base + i;
}

// First differing device address, or 0 when the memories agree.
uint64_t first_difference(const Mem &m) {
    if (uint64_t d = first_difference(get_global_memaddr(0), m.global.data(), kGlobalSize, kGlobal))
        return d;
    return first_difference(get_local_memaddr_by_node(0, 0), m.local.data(), NPU_NUM * kLane,
                            kLocal);
}

// Fills both memories with a random block of a prime length, repeated, so
// that no lane, bank or power-of-two distance sees the same bytes.
void randomize(uint32_t seed) {
    constexpr uint64_t kBlock = 65521;
    static uint8_t block[kBlock];
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < kBlock; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        block[i] = (uint8_t)(x >> 7);
    }
    auto fill = [&](uint8_t *p, uint64_t n) {
        for (uint64_t off = 0; off < n; off += kBlock) memcpy(p + off, block, std::min(kBlock, n - off));
    };
    fill(get_global_memaddr(0), kGlobalSize);
    fill(get_local_memaddr_by_node(0, 0), NPU_NUM * kLane);
}

// ---------------------------------------------------------------------------
// Plain reference of the tensor move.

struct Dims {
    uint64_t n, c, h, w;
};

bool is_local(uint64_t addr) { return addr >= kLocal && addr < kLocal + NPU_NUM * kLane; }

// Device address of element (n, c, h, w): lanes by channel in local memory.
uint64_t elem_addr(uint64_t base, const Dims &st, uint32_t size, uint64_t n, uint64_t c,
                   uint64_t h, uint64_t w) {
    if (!is_local(base)) return base + size * (n * st.n + c * st.c + h * st.h + w * st.w);
    const uint64_t lane0 = (base - kLocal) >> 18, in = (base - kLocal) & (kLane - 1);
    const uint64_t lane = (lane0 + c) % 64, slot = (lane0 + c) / 64;
    return kLocal + lane * kLane + in + size * (n * st.n + slot * st.c + h * st.h + w * st.w);
}

uint64_t lane_of(uint64_t addr) { return ((addr - kLocal) >> 18) % 64; }

Dims default_strides(uint64_t base, const Dims &shape, uint32_t size) {
    Dims st{0, 0, shape.w, 1};
    if (is_local(base)) {
        const uint64_t eu = 64 / size, lane0 = (base - kLocal) >> 18;
        st.c = (shape.h * shape.w + eu - 1) / eu * eu;
        st.n = (lane0 + shape.c + 63) / 64 * st.c;
    } else {
        st.c = shape.h * shape.w;
        st.n = shape.c * st.c;
    }
    return st;
}

struct TensorCase {
    const char *name;
    uint32_t func, sf, fmt;
    uint64_t src, dst;
    Dims ss, ds;          // shape words
    bool stride_en;
    Dims sst, dst_st;     // stride words
    bool shape_copy;
    bool fill;
    uint32_t const_val;
    uint64_t lane_mask;
};

Dma tensor_cmd(const TensorCase &t) {
    Dma d;
    d.type(t.func, t.sf, t.fmt).src(t.src).dst(t.dst);
    d.src_shape(t.ss.n, t.ss.c, t.ss.h, t.ss.w).dst_shape(t.ds.n, t.ds.c, t.ds.h, t.ds.w);
    d.src_strides(t.sst.n, t.sst.c, t.sst.h, t.sst.w).dst_strides(t.dst_st.n, t.dst_st.c,
                                                                  t.dst_st.h, t.dst_st.w);
    d.set(GDMA_STRIDE_EN, t.stride_en).set(GDMA_SHAPE_COPY, t.shape_copy);
    d.set(GDMA_FILL_CONST, t.fill).set(GDMA_CONST_VALUE, t.const_val);
    d.set(GDMA_LANE_MASK, t.lane_mask);
    return d;
}

// The engine's element walk of a tensor move, one element at a time.
void ref_tensor_move(Mem &m, const TensorCase &t) {
    const uint32_t size = bytes_of(t.fmt);
    const bool bcast = t.sf == 3 || t.sf == 6, trans = t.sf == 1, four = t.sf == 5 || t.sf == 6;
    const Dims src{t.ss.n, bcast ? 1 : t.ss.c, t.ss.h, t.ss.w};
    Dims dst = t.ds;
    if (t.shape_copy) {
        dst.n = src.n;
        dst.h = src.h;
        dst.w = src.w;
        if (!bcast) dst.c = src.c;
    }
    if (t.func == 0 && trans) {
        dst.n = src.c;
        dst.c = src.n;
    }
    Dims sst = t.sst, dstt = t.dst_st;
    if (!(t.func == 0 && t.sf == 0)) sst.w = dstt.w = 1;
    if (!t.stride_en) {
        sst = default_strides(t.src, src, size);
        dstt = default_strides(t.dst, dst, size);
    }
    const bool masked = is_local(t.dst) && t.lane_mask != kAllLanes;
    const uint64_t steps = bcast ? dst.n * dst.h * dst.w : dst.n * dst.c * dst.h * dst.w;
    uint64_t s[4] = {0, 0, 0, 0}, d[4] = {0, 0, 0, 0};
    const uint64_t dc_bound = bcast ? 1 : dst.c;
    for (uint64_t k = 0; k < steps; k++) {
        uint8_t val[4];
        uint64_t sa = 0;
        if (t.fill) {
            memcpy(val, &t.const_val, size);
        } else {
            sa = elem_addr(t.src, sst, size, s[0], s[1], s[2], s[3]);
            memcpy(val, m.at(sa), size);
        }
        const uint64_t c_first = bcast ? 0 : d[1], c_end = bcast ? dst.c : d[1] + 1;
        for (uint64_t c = c_first; c < c_end; c++) {
            const uint64_t da = elem_addr(t.dst, dstt, size, d[0], c, d[2], d[3]);
            if (masked && !((t.lane_mask >> lane_of(da)) & 1)) continue;
            for (uint64_t b = 0; b < (four ? 4u : 1u); b++) {
                const uint64_t a = da + b * 0x8000;
                if (!t.fill && a == sa) continue;
                memcpy(m.at(a), val, size);
            }
        }
        // Source index: w fastest, then h, c, n.
        if (++s[3] == src.w) {
            s[3] = 0;
            if (++s[2] == src.h) {
                s[2] = 0;
                if (++s[1] == src.c) {
                    s[1] = 0;
                    ++s[0];
                }
            }
        }
        if (trans) {
            d[0] = s[1];
            d[1] = s[0];
            d[2] = s[2];
            d[3] = s[3];
        } else if (++d[3] == dst.w) {
            d[3] = 0;
            if (++d[2] == dst.h) {
                d[2] = 0;
                if (++d[1] == dc_bound) {
                    d[1] = 0;
                    ++d[0];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------

class DmaModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
        reset_all_engine_cmd_id(0);
        (void)get_gdma_filter_res_num();
    }
    void TearDown() override { cmodel_deinit(0); }

    // Runs the command on random memories and compares with the reference.
    void expect_like_reference(const char *name, const Dma &cmd, uint32_t seed,
                               const std::function<void(Mem &)> &ref) {
        randomize(seed);
        Mem m = snapshot();
        ref(m);
        atomic_global_dma(0, cmd.w);
        const uint64_t diff = first_difference(m);
        EXPECT_EQ(diff, 0u) << name << ": first difference at 0x" << std::hex << diff;
    }

    static void run(const Dma &cmd) { atomic_global_dma(0, cmd.w); }
};


// ---------------------------------------------------------------------------
// Tensor moves, fills and broadcasts against the element walk.

const Dims kNone{0, 0, 0, 0};

const TensorCase kTensorCases[] = {
    // 1x3x2x2 INT16 into lane 62 with the engine's strides.
    {"s2l lane 62", 0, 0, 3, kGlobal + 0x100, laddr(62, 0x40), {1, 3, 2, 2}, kNone, false, kNone,
     kNone, true, false, 0, kAllLanes},
    {"l2s from lane 62", 0, 0, 3, laddr(62, 0x40), kGlobal + 0x1000, {1, 3, 2, 2}, kNone, false,
     kNone, kNone, true, false, 0, kAllLanes},
    // Explicit strides, W strides 2 and 3 honoured by the plain move.
    {"g2g w strides", 0, 0, 2, kGlobal + 0x200, kGlobal + 0x40000, {2, 3, 4, 5}, {2, 3, 4, 5},
     true, {200, 60, 12, 2}, {300, 80, 16, 3}, false, false, 0, kAllLanes},
    // Same count, other shape, engine strides on both sides.
    {"g2g reshape", 0, 0, 0, kGlobal + 0x11, kGlobal + 0x20003, {2, 3, 4, 5}, {1, 1, 1, 120},
     false, kNone, kNone, false, false, 0, kAllLanes},
    {"n/c transpose", 0, 1, 3, kGlobal + 0x300, laddr(5, 0x80), {2, 3, 1, 4}, {7, 9, 1, 4}, false,
     kNone, kNone, false, false, 0, kAllLanes},
    {"n/c transpose strided", 0, 1, 2, laddr(1, 0), kGlobal + 0x8000, {3, 70, 2, 3}, {70, 3, 2, 3},
     true, {2 * 64, 64, 8, 1}, {3 * 6 * 70 + 5, 20, 7, 1}, false, false, 0, kAllLanes},
    {"broadcast 10..19", 0, 3, 0, kGlobal + 0x400, laddr(10, 0x100), {1, 0, 2, 3}, {1, 10, 2, 3},
     false, kNone, kNone, false, false, 0, kAllLanes},
    {"broadcast masked", 0, 3, 0, kGlobal + 0x400, laddr(10, 0x100), {1, 0, 2, 3}, {1, 10, 2, 3},
     false, kNone, kNone, false, false, 0, ~(1ull << 12)},
    // The destination channel holds more than the source: the walk reads on.
    {"broadcast longer", 0, 3, 2, kGlobal + 0x500, laddr(40, 0x200), {1, 0, 2, 3}, {1, 4, 3, 3},
     true, {6, 0, 3, 1}, {9, 0, 3, 1}, false, false, 0, kAllLanes},
    {"four-bank copy", 0, 5, 3, kGlobal + 0x600, laddr(7, 0x20000), {2, 3, 2, 4}, kNone, false,
     kNone, kNone, true, false, 0, kAllLanes},
    {"four-bank broadcast", 0, 6, 0, laddr(0, 0x400), laddr(3, 0x20040), {1, 1, 4, 16},
     {1, 4, 4, 16}, false, kNone, kNone, false, false, 0, ~(1ull << 5)},
    {"fp16 fill local", 0, 0, 1, 0x1234, laddr(60, 0x800), kNone, {2, 9, 3, 5}, false, kNone,
     kNone, false, true, 0xabcd3c00, kAllLanes},
    {"fp32 fill global strided", 0, 0, 2, 0xdeadbeef, kGlobal + 0x9000, kNone, {2, 3, 4, 5}, true,
     kNone, {100, 30, 6, 1}, false, true, 0x3f800000, kAllLanes},
    {"int8 fill broadcast", 0, 3, 0, 0, laddr(50, 0x10), kNone, {2, 14, 3, 7}, false, kNone,
     kNone, false, true, 0x5a, 0x00ffffffffffffffull},
    // Overlapping ranges in one memory walk element by element.
    {"overlap local forward", 0, 0, 0, laddr(0, 0x100), laddr(0, 0x104), {1, 3, 1, 16},
     {1, 3, 1, 16}, true, {64, 64, 16, 1}, {64, 64, 16, 1}, false, false, 0, kAllLanes},
    {"overlap global backward", 0, 0, 3, kGlobal + 0x2010, kGlobal + 0x2000, {1, 2, 3, 9},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"overlap global forward", 0, 0, 2, kGlobal + 0x3000, kGlobal + 0x3008, {1, 2, 3, 9},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"overlap four-bank", 0, 5, 0, laddr(9, 0x1f800), laddr(9, 0x20000), {1, 1, 1, 0x1000},
     kNone, true, {0x1000, 0x1000, 0, 1}, {0x1000, 0x1000, 0, 1}, true, false, 0, kAllLanes},
    // Seventy channels from lane 60 cross into the second channel slot.
    {"l2l masked 70 channels", 0, 0, 2, laddr(60, 0x1000), laddr(30, 0x8000), {2, 70, 3, 5},
     kNone, false, kNone, kNone, true, false, 0, 0xf0f0f0f0f0f0f0f0ull},
    // A dense global array and a local side taken row by row: short rows,
    // lanes wrapping from 60, a masked lane, a reshape between the sides,
    // strided rows in the lane.
    {"s2l dense rows of 4", 0, 0, 2, kGlobal + 0xa000, laddr(60, 0x100), {2, 70, 1, 4}, kNone,
     false, kNone, kNone, true, false, 0, kAllLanes},
    {"s2l dense masked", 0, 0, 3, kGlobal + 0xa002, laddr(60, 0x100), {3, 70, 2, 3}, kNone,
     false, kNone, kNone, true, false, 0, ~(1ull << 61) & ~(1ull << 2)},
    {"s2l dense reshape", 0, 0, 2, kGlobal + 0xa000, laddr(3, 0x40), {1, 1, 6, 70},
     {2, 70, 3, 1}, false, kNone, kNone, false, false, 0, kAllLanes},
    {"s2l dense strided rows", 0, 0, 0, kGlobal + 0xa001, laddr(0, 0x11), {2, 66, 3, 5},
     {2, 66, 3, 5}, true, {990, 15, 5, 1}, {700, 40, 9, 1}, false, false, 0, kAllLanes},
    // Batch n + 1 of a channel slot lies on batch n of the next slot (batch
    // stride = channel stride): the later batch in the element walk's order
    // keeps the bytes.
    {"s2l dense batches on the next slot", 0, 0, 2, kGlobal + 0xa000, laddr(60, 0x100),
     {3, 70, 3, 5}, {3, 70, 3, 5}, true, {1050, 15, 5, 1}, {40, 40, 9, 1}, false, false, 0,
     kAllLanes},
    // One batch of single words, more channels than lanes, from lane 60,
    // two lanes masked: the channels are written lane by lane.
    {"s2l one batch of single words", 0, 0, 2, kGlobal + 0xa000, laddr(60, 0x40),
     {1, 300, 1, 1}, kNone, false, kNone, kNone, true, false, 0,
     ~(1ull << 61) & ~(1ull << 3)},
    // One batch whose channel slots in a lane share bytes (channel stride 4,
    // a channel 6 elements long): the later channel in the element walk's
    // order keeps the bytes.
    {"s2l one batch, slots overlapping", 0, 0, 2, kGlobal + 0xa000, laddr(60, 0x100),
     {1, 200, 2, 3}, {1, 200, 2, 3}, true, {1200, 6, 3, 1}, {0, 4, 3, 1}, false, false, 0,
     kAllLanes},
    {"s2l one batch of 8-word rows", 0, 0, 2, kGlobal + 0xa004, laddr(0, 0x80), {1, 130, 1, 8},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    // The same rows of 2, 4 and 16 words, masked lanes, fewer channels than
    // the lanes from lane 10; and stores of single words and rows from the
    // lanes lane by lane.
    {"s2l one batch of 2-word rows", 0, 0, 2, kGlobal + 0xa008, laddr(60, 0x40), {1, 150, 1, 2},
     kNone, false, kNone, kNone, true, false, 0, ~(1ull << 62) & ~(1ull << 0)},
    {"s2l one batch of 4-word rows", 0, 0, 2, kGlobal + 0xa000, laddr(10, 0x40), {1, 40, 1, 4},
     kNone, false, kNone, kNone, true, false, 0, ~(1ull << 20)},
    {"s2l one batch of 16-word rows", 0, 0, 2, kGlobal + 0xa040, laddr(0, 0x100), {1, 200, 1, 16},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s one batch of single words", 0, 0, 2, laddr(60, 0x40), kGlobal + 0xb000,
     {1, 300, 1, 1}, kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    // Rows of a few lanes moved side by side: groups of lanes broken by
    // masked lanes and where the lanes' row counts change (from lane 61, the
    // first 37 lanes take one row more), groups of fewer lanes at the end;
    // single words, 2-word and 16-word rows, both ways.
    {"s2l single words, lanes side by side", 0, 0, 2, kGlobal + 0xa000, laddr(61, 0x40),
     {1, 64 * 6 + 37, 1, 1}, kNone, false, kNone, kNone, true, false, 0,
     ~(1ull << 1) & ~(1ull << 5) & ~(1ull << 40)},
    {"l2s single words, lanes side by side", 0, 0, 2, laddr(61, 0x40), kGlobal + 0xb000,
     {1, 64 * 6 + 37, 1, 1}, kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"s2l 2-word rows, lanes side by side", 0, 0, 2, kGlobal + 0xa008, laddr(0, 0x80),
     {1, 64 * 3 + 63, 1, 2}, kNone, false, kNone, kNone, true, false, 0, ~(1ull << 62)},
    {"l2s 16-word rows, lanes side by side", 0, 0, 2, laddr(5, 0x100), kGlobal + 0xb040,
     {1, 64 * 2 + 6, 1, 16}, kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s one batch of 8-word rows", 0, 0, 2, laddr(10, 0x80), kGlobal + 0xb004, {1, 130, 1, 8},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s one batch of 4-word rows, fewer channels than the lanes", 0, 0, 2, laddr(10, 0x40),
     kGlobal + 0xb000, {1, 40, 1, 4}, kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    // Channels of 1 KiB or more, taken in the element walk's order (the
    // system side as one stream): one batch and two, lanes wrapping from 60,
    // masked lanes, and channel slots of a lane that share bytes (the later
    // channel in the element walk's order keeps them).
    {"s2l one batch of long rows", 0, 0, 0, kGlobal + 0x10003, laddr(60, 0x100),
     {1, 130, 1, 1100}, kNone, false, kNone, kNone, true, false, 0,
     ~(1ull << 61) & ~(1ull << 3)},
    {"s2l two batches of long rows", 0, 0, 3, kGlobal + 0x10000, laddr(5, 0x40), {2, 70, 2, 300},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"s2l one batch of long rows, slots overlapping", 0, 0, 0, kGlobal + 0x10000,
     laddr(60, 0x100), {1, 200, 1, 1030}, {1, 200, 1, 1030}, true, {0, 1030, 1030, 1},
     {0, 1024, 1030, 1}, false, false, 0, kAllLanes},
    {"l2s one batch of long rows", 0, 0, 0, laddr(60, 0x100), kGlobal + 0x40001,
     {1, 130, 2, 600}, kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s two batches of long rows", 0, 0, 2, laddr(7, 0x40), kGlobal + 0x60000, {2, 70, 1, 260},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s dense rows of 4", 0, 0, 2, laddr(60, 0x100), kGlobal + 0xb000, {2, 70, 1, 4}, kNone,
     false, kNone, kNone, true, false, 0, kAllLanes},
    // Four channels in most lanes, three in the rest, from lane 7.
    {"l2s dense 200 channels", 0, 0, 2, laddr(7, 0x100), kGlobal + 0xf000, {2, 200, 2, 3},
     kNone, false, kNone, kNone, true, false, 0, kAllLanes},
    {"l2s dense reshape", 0, 0, 3, laddr(62, 0x80), kGlobal + 0xb002, {2, 5, 3, 2},
     {1, 1, 3, 20}, false, kNone, kNone, false, false, 0, 0x0ull},
    // System rows apart, one local batch each; local elements strided.
    {"l2s low byte of each word", 0, 0, 0, laddr(60, 0x100), kGlobal + 0xc000, {3, 8, 1, 16},
     {3, 8, 1, 16}, true, {128, 64, 64, 4}, {200, 16, 16, 1}, false, false, 0, kAllLanes},
    // System rows of one channel each, channels and batches apart, the
    // local side from lane 60 into a second channel slot; one lane masked.
    {"s2l channel rows apart", 0, 0, 2, kGlobal + 0xd000, laddr(60, 0x100), {2, 70, 3, 5},
     {2, 70, 3, 5}, true, {1500, 20, 5, 1}, {32, 16, 5, 1}, false, false, 0, ~(1ull << 2)},
    {"l2s channel rows apart", 0, 0, 2, laddr(60, 0x100), kGlobal + 0xd000, {2, 70, 3, 5},
     {2, 70, 3, 5}, true, {32, 16, 5, 1}, {1500, 20, 5, 1}, false, false, 0, kAllLanes},
    // Channel rows that share bytes keep the element walk's order.
    {"l2s channel rows overlapping", 0, 0, 1, laddr(5, 0x40), kGlobal + 0xe000, {2, 6, 1, 8},
     {2, 6, 1, 8}, true, {16, 8, 8, 1}, {30, 5, 8, 1}, false, false, 0, kAllLanes},
    // Rows of 37 low bytes (two packs of sixteen and five one by one), the
    // system channels apart.
    {"l2s low bytes of 37 words", 0, 0, 0, laddr(60, 0x100), kGlobal + 0xc800, {2, 5, 1, 37},
     {2, 5, 1, 37}, true, {400, 160, 160, 4}, {200, 40, 40, 1}, false, false, 0, kAllLanes},
    {"s2l rows apart into every other element", 0, 0, 1, kGlobal + 0xc002, laddr(30, 0x40),
     {2, 40, 1, 3}, {2, 40, 1, 3}, true, {130, 3, 3, 1}, {32, 16, 8, 2}, false, false, 0,
     ~(1ull << 35)},
    // Kinds 9 to 15 are tensor moves; special function 7 keeps W strides 1.
    {"kind 9", 9, 0, 4, kGlobal + 0x700, laddr(2, 0x40), {1, 5, 2, 8}, kNone, false, kNone, kNone,
     true, false, 0, kAllLanes},
    {"w strides ignored", 0, 7, 2, kGlobal + 0x700, kGlobal + 0x50000, {1, 2, 3, 4},
     {1, 2, 3, 4}, true, {40, 20, 5, 9}, {24, 12, 4, 9}, false, false, 0, kAllLanes},
    {"l2 to static", 0, 0, 4, kL2 + 0x40, 0x9000100, {1, 2, 2, 2}, kNone, false, kNone, kNone,
     true, false, 0, kAllLanes},
};

TEST_F(DmaModelTest, TensorMovesFollowTheElementWalk) {
    uint32_t seed = 1;
    for (const TensorCase &t : kTensorCases) {
        if (t.dst >= 0x9000000 && t.dst < 0x9010000) continue;  // static memory: below
        expect_like_reference(t.name, tensor_cmd(t), seed++,
                              [&](Mem &m) { ref_tensor_move(m, t); });
    }
}

TEST_F(DmaModelTest, TensorMoveBetweenL2AndStaticMemory) {
    const TensorCase &t = kTensorCases[sizeof(kTensorCases) / sizeof(kTensorCases[0]) - 1];
    for (uint32_t i = 0; i < 8; i++) wr<uint32_t>(kL2 + 0x40 + 4 * i, 100 + i);
    run(tensor_cmd(t));
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(rd<uint32_t>(0x9000100 + 4 * i), 100 + i);
}

TEST_F(DmaModelTest, LoadIntoLane62WrapsToLaneZero) {
    const TensorCase &t = kTensorCases[0];
    for (int i = 0; i < 12; i++) wr<uint16_t>(kGlobal + 0x100 + 2 * i, 0x100 + i);
    run(tensor_cmd(t));
    // Channels 0 and 1 in lanes 62 and 63, channel 2 in lane 0 one C stride
    // (4 elements rounded up to 32) further.
    for (int c = 0; c < 3; c++) {
        const uint64_t base = c < 2 ? laddr(62 + c, 0x40) : laddr(0, 0x40 + 64);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(rd<uint16_t>(base + 2 * i), 0x100 + 4 * c + i) << c << " " << i;
    }
}

TEST_F(DmaModelTest, TransposeIgnoresTheDestinationShapeWords) {
    const TensorCase &t = kTensorCases[4];  // source 2x3x1x4, destination words 7x9
    for (int i = 0; i < 24; i++) wr<uint16_t>(kGlobal + 0x300 + 2 * i, i);
    run(tensor_cmd(t));
    // Destination 3x2x1x4 from lane 5: N stride 32 elements (one slot), C stride 32.
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 3; c++)
            for (int w = 0; w < 4; w++)
                EXPECT_EQ(rd<uint16_t>(laddr(5 + n, 0x80) + 2 * (c * 32 + w)), n * 12 + c * 4 + w);
}

TEST_F(DmaModelTest, BroadcastWritesTenLanesAndKeepsAMaskedLane) {
    for (uint64_t mask : std::vector<uint64_t>{kAllLanes, ~(1ull << 12)}) {
        for (int lane = 9; lane <= 20; lane++)
            for (int i = 0; i < 6; i++) wr<uint8_t>(laddr(lane, 0x100 + i), 0xee);
        for (int i = 0; i < 6; i++) wr<uint8_t>(kGlobal + 0x400 + i, 1 + i);
        TensorCase t = kTensorCases[6];
        t.lane_mask = mask;
        run(tensor_cmd(t));
        for (int lane = 9; lane <= 20; lane++) {
            const bool written = lane >= 10 && lane <= 19 && (lane != 12 || mask == kAllLanes);
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(rd<uint8_t>(laddr(lane, 0x100 + i)), written ? 1 + i : 0xee) << lane;
        }
    }
}

TEST_F(DmaModelTest, FourBankCopyWritesEachElementFourTimes) {
    const TensorCase &t = kTensorCases[9];  // 2x3x2x4 INT16 to lane 7 offset 0x20000
    for (int i = 0; i < 48; i++) wr<uint16_t>(kGlobal + 0x600 + 2 * i, 0x7000 + i);
    run(tensor_cmd(t));
    // Default local layout from lane 7: C stride 32 elements, N stride 32.
    for (uint64_t bank : {0x20000, 0x28000, 0x30000, 0x38000})
        for (int n = 0; n < 2; n++)
            for (int c = 0; c < 3; c++)
                for (int i = 0; i < 8; i++)
                    EXPECT_EQ(rd<uint16_t>(laddr(7 + c, bank) + 2 * (n * 32 + i)),
                              0x7000 + n * 24 + c * 8 + i);
}

TEST_F(DmaModelTest, FillReadsNoSource) {
    const TensorCase &t = kTensorCases[11];  // FP16, source address in no memory
    run(tensor_cmd(t));
    for (int c = 0; c < 9; c++)
        for (int n = 0; n < 2; n++)
            for (int i = 0; i < 15; i++) {
                const uint64_t lane = (60 + c) % 64, slot = (60 + c) / 64;
                // C stride 15 rounded up to 32, N stride two slots.
                EXPECT_EQ(rd<uint16_t>(laddr(lane, 0x800) + 2 * (n * 64 + slot * 32 + i)), 0x3c00);
            }
}

// ---------------------------------------------------------------------------
// General copy and broadcast.

TEST_F(DmaModelTest, GeneralCopyAndBroadcast) {
    struct Case {
        const char *name;
        uint32_t sf, fmt;
        uint64_t src, dst, count, lanes;
        bool fill;
        uint32_t const_val;
        uint64_t mask;
    } cases[] = {
        {"copy", 0, 2, kGlobal + 0x100, kGlobal + 0x10000, 1000, 0, false, 0, kAllLanes},
        {"copy across lanes masked", 0, 0, kGlobal + 0x100, laddr(3, kLane - 10), 30, 0, false, 0,
         ~(1ull << 4)},
        {"copy overlapping forward", 0, 3, kGlobal + 0x100, kGlobal + 0x104, 50, 0, false, 0,
         kAllLanes},
        {"copy overlapping backward", 0, 3, kGlobal + 0x104, kGlobal + 0x100, 50, 0, false, 0,
         kAllLanes},
        {"broadcast 61..63", 1, 3, kGlobal + 0x200, laddr(61, 0x40), 5, 3, false, 0, kAllLanes},
        {"broadcast special function 6", 6, 2, laddr(0, 0x80), laddr(10, 0x40), 7, 4, false, 0,
         ~(1ull << 11)},
        {"fill broadcast", 3, 1, 0, laddr(20, 0x10), 9, 2, true, 0x1234abcd, kAllLanes},
        {"fill copy", 0, 2, 0x77, kL2 + 0x100, 100, 0, true, 0x3f800000, kAllLanes},
        // Special functions 2 and 4 leave a general copy a copy.
        {"fill copy special function 2", 2, 2, 0, kL2 + 0x800, 10, 0, true, 0x40000000,
         kAllLanes},
        {"copy special function 4", 4, 0, kGlobal + 0x40, kGlobal + 0x900, 77, 0, false, 0,
         kAllLanes},
    };
    uint32_t seed = 100;
    for (const Case &k : cases) {
        Dma d;
        d.type(3, k.sf, k.fmt).src(k.src).dst(k.dst);
        d.set(GDMA_COPY_ELEM_NUM, k.count).set(GDMA_DST_C, k.lanes);
        d.set(GDMA_FILL_CONST, k.fill).set(GDMA_CONST_VALUE, k.const_val);
        d.set(GDMA_LANE_MASK, k.mask);
        if (k.dst >= kL2 && k.dst < kGlobal) {
            run(d);
            for (uint64_t i = 0; i < k.count; i++) EXPECT_EQ(rd<uint32_t>(k.dst + 4 * i), k.const_val);
            continue;
        }
        expect_like_reference(k.name, d, seed++, [&](Mem &m) {
            const uint32_t size = bytes_of(k.fmt);
            const bool bcast = k.sf == 1 || k.sf == 3 || k.sf == 6;
            const uint64_t copies = bcast ? k.lanes : 1;
            for (uint64_t c = 0; c < copies; c++)
                for (uint64_t i = 0; i < k.count; i++) {
                    const uint64_t da = k.dst + c * kLane + i * size, sa = k.src + i * size;
                    if (is_local(da) && k.mask != kAllLanes && !((k.mask >> lane_of(da)) & 1))
                        continue;
                    if (!k.fill && da == sa) continue;
                    uint8_t v[4];
                    memcpy(v, k.fill ? (const uint8_t *)&k.const_val : m.at(sa), size);
                    memcpy(m.at(da), v, size);
                }
        });
    }
}

TEST_F(DmaModelTest, GeneralBroadcastOfFiveIntoThreeLanes) {
    for (int i = 0; i < 5; i++) wr<uint16_t>(kGlobal + 0x200 + 2 * i, 0x500 + i);
    Dma d;
    d.type(3, 1, 3).src(kGlobal + 0x200).dst(laddr(61, 0x40));
    d.set(GDMA_COPY_ELEM_NUM, 5).set(GDMA_DST_C, 3);
    run(d);
    for (int lane = 61; lane < 64; lane++)
        for (int i = 0; i < 5; i++) EXPECT_EQ(rd<uint16_t>(laddr(lane, 0x40) + 2 * i), 0x500 + i);
}

// ---------------------------------------------------------------------------
// C/W transpose and matrix moves.

TEST_F(DmaModelTest, CwTransposeExchangesCAndW) {
    struct Case {
        const char *name;
        uint32_t func, sf, fmt;
        uint64_t src, dst;
        Dims shape;
        bool stride_en;
        Dims sst, dst_st;
        uint64_t mask;
    } cases[] = {
        {"1x2x1x3 to local", 4, 0, 3, kGlobal + 0x100, laddr(0, 0x40), {1, 2, 1, 3}, false, kNone,
         kNone, kAllLanes},
        {"local to global, strided", 4, 0, 2, laddr(62, 0x100), kGlobal + 0x4000, {2, 5, 3, 4},
         true, {64, 16, 4, 1}, {70, 15, 5, 1}, kAllLanes},
        {"tensor move with special function 2, masked", 0, 2, 0, kGlobal + 0x300,
         laddr(20, 0x1000), {2, 3, 2, 40}, false, kNone, kNone, 0xffff0000ffff0000ull},
        // A masked-select kind takes no default strides.
        {"masked select kind with special function 4", 2, 4, 4, kGlobal + 0x800,
         laddr(60, 0x40), {1, 3, 1, 6}, true, {18, 6, 6, 1}, {32, 16, 3, 1}, kAllLanes},
    };
    uint32_t seed = 200;
    for (const Case &k : cases) {
        Dma d;
        d.type(k.func, k.sf, k.fmt).src(k.src).dst(k.dst);
        d.src_shape(k.shape.n, k.shape.c, k.shape.h, k.shape.w);
        d.src_strides(k.sst.n, k.sst.c, k.sst.h, k.sst.w);
        d.dst_strides(k.dst_st.n, k.dst_st.c, k.dst_st.h, k.dst_st.w);
        // Shape copy: the destination becomes (N, W, H, C).
        d.set(GDMA_STRIDE_EN, k.stride_en).set(GDMA_LANE_MASK, k.mask).set(GDMA_SHAPE_COPY, 1);
        expect_like_reference(k.name, d, seed++, [&](Mem &m) {
            const uint32_t size = bytes_of(k.fmt);
            const Dims dshape{k.shape.n, k.shape.w, k.shape.h, k.shape.c};
            Dims sst = k.sst, dstt = k.dst_st;
            sst.w = dstt.w = 1;
            if (!k.stride_en) {
                sst = default_strides(k.src, k.shape, size);
                dstt = default_strides(k.dst, dshape, size);
            }
            for (uint64_t n = 0; n < k.shape.n; n++)
                for (uint64_t c = 0; c < k.shape.c; c++)
                    for (uint64_t h = 0; h < k.shape.h; h++)
                        for (uint64_t w = 0; w < k.shape.w; w++) {
                            const uint64_t da = elem_addr(k.dst, dstt, size, n, w, h, c);
                            if (is_local(k.dst) && !((k.mask >> lane_of(da)) & 1)) continue;
                            memcpy(m.at(da), m.at(elem_addr(k.src, sst, size, n, c, h, w)), size);
                        }
        });
    }
    // The first case by hand: element (0, w, 0, c) is source (0, c, 0, w).
    for (int i = 0; i < 6; i++) wr<uint16_t>(kGlobal + 0x100 + 2 * i, 10 + i);
    Dma d;
    d.type(4, 0, 3).src(kGlobal + 0x100).dst(laddr(0, 0x40)).src_shape(1, 2, 1, 3);
    d.set(GDMA_SHAPE_COPY, 1);
    run(d);
    for (int w = 0; w < 3; w++)
        for (int c = 0; c < 2; c++) EXPECT_EQ(rd<uint16_t>(laddr(w, 0x40) + 2 * c), 10 + c * 3 + w);
}

struct MatrixCase {
    const char *name;
    uint32_t sf, fmt;
    bool l2s;
    uint64_t sys, local;
    uint64_t rows, cols, sec, lm_n, lm_c;
    bool stride_en;
    uint64_t row_stride, nstride, cstride;
    uint64_t mask;
};

Dma matrix_cmd(const MatrixCase &k) {
    Dma d;
    d.type(1, k.sf, k.fmt);
    d.set(GDMA_STRIDE_EN, k.stride_en).set(GDMA_LANE_MASK, k.mask);
    if (!k.l2s) {
        d.src(k.sys).dst(k.local).src_shape(0, 0, k.rows, k.cols).dst_shape(k.lm_n, k.lm_c, 0, k.sec);
        d.set(GDMA_SRC_HSTRIDE, k.row_stride).set(GDMA_DST_NSTRIDE, k.nstride);
        d.set(GDMA_DST_CSTRIDE, k.cstride);
    } else {
        d.src(k.local).dst(k.sys).src_shape(k.lm_n, k.lm_c, 0, k.sec).dst_shape(0, 0, k.rows, k.cols);
        d.set(GDMA_DST_HSTRIDE, k.row_stride).set(GDMA_SRC_NSTRIDE, k.nstride);
        d.set(GDMA_SRC_CSTRIDE, k.cstride);
    }
    return d;
}

void ref_matrix(Mem &m, const MatrixCase &k) {
    const uint32_t size = bytes_of(k.fmt);
    const bool tr = k.sf == 1;
    const uint64_t lm_rows = tr ? k.cols : k.rows, lm_cols = tr ? k.rows : k.cols;
    const uint64_t secs = (lm_cols + k.sec - 1) / k.sec;
    const uint64_t lane0 = (k.local - kLocal) >> 18, off = (k.local - kLocal) & (kLane - 1);
    uint64_t rs = k.row_stride, ns = k.nstride, cs = k.cstride;
    if (!k.stride_en) {
        const uint64_t eu = 64 / size;
        cs = (k.sec + eu - 1) / eu * eu;
        ns = (lane0 + secs + 63) / 64 * cs;
        rs = k.cols;
    }
    for (uint64_t r = 0; r < lm_rows; r++)
        for (uint64_t s = 0; s < secs; s++) {
            const uint64_t lane = (lane0 + s) % 64, slot = (lane0 + s) / 64;
            const uint64_t len = s + 1 < secs || lm_cols % k.sec == 0 ? k.sec : lm_cols % k.sec;
            if (!k.l2s && !((k.mask >> lane) & 1)) continue;
            for (uint64_t e = 0; e < len; e++) {
                const uint64_t la =
                    kLocal + lane * kLane + off + size * (slot * cs + r * ns + e);
                const uint64_t j = s * k.sec + e;
                const uint64_t sa = k.sys + size * (tr ? j * rs + r : r * rs + j);
                uint8_t v[4];
                memcpy(v, m.at(k.l2s ? la : sa), size);
                memcpy(m.at(k.l2s ? sa : la), v, size);
            }
        }
}

const MatrixCase kMatrixCases[] = {
    {"s2l 3x10 int8 sec 4", 0, 0, false, kGlobal + 0x100, laddr(0, 0x40), 3, 10, 4, 3, 3, false, 0,
     0, 0, kAllLanes},
    {"s2l transposed", 1, 0, false, kGlobal + 0x100, laddr(0, 0x40), 3, 10, 4, 10, 1, false, 0, 0,
     0, kAllLanes},
    {"s2l fp32 from lane 62 masked", 0, 2, false, kGlobal + 0x1000, laddr(62, 0x100), 5, 70, 16, 5,
     5, false, 0, 0, 0, ~(1ull << 63)},
    {"l2s fp16 strided", 0, 1, true, kGlobal + 0x3000, laddr(10, 0x200), 4, 100, 40, 4, 3, true,
     130, 200, 48, kAllLanes},
    {"l2s transposed int16", 1, 3, true, kGlobal + 0x5000, laddr(1, 0), 6, 9, 4, 9, 2, true, 11,
     64, 32, kAllLanes},
    {"l2s one row overlapping stride", 0, 0, true, kGlobal + 0x7000, laddr(4, 0x80), 1, 8, 3, 1, 3,
     true, 6, 64, 64, kAllLanes},
    // Sections of one lane row (64 bytes) over more rows than a band of
    // eight, the last section short, lanes wrapping from 3 past lane 63.
    {"s2l fp32 19 rows of whole-row sections masked", 0, 2, false, kGlobal + 0x10000,
     laddr(3, 0x400), 19, 1030, 16, 19, 65, false, 0, 0, 0, ~(1ull << 7) & ~(1ull << 2)},
    {"l2s fp32 19 rows of whole-row sections", 0, 2, true, kGlobal + 0x30000, laddr(3, 0x400),
     19, 1030, 16, 19, 65, false, 0, 0, 0, kAllLanes},
    {"s2l int8 11 rows of 64-byte sections strided", 0, 0, false, kGlobal + 0x50000,
     laddr(0, 0x800), 11, 200, 64, 11, 4, true, 230, 128, 64, kAllLanes},
    // Sections of two lane rows (128 bytes), the last one short.
    {"s2l fp32 13 rows of 128-byte sections masked", 0, 2, false, kGlobal + 0x60000,
     laddr(62, 0x100), 13, 90, 32, 13, 3, false, 0, 0, 0, ~(1ull << 63)},
    {"l2s fp32 13 rows of 128-byte sections", 0, 2, true, kGlobal + 0x70000, laddr(62, 0x100),
     13, 90, 32, 13, 3, false, 0, 0, 0, kAllLanes},
};

TEST_F(DmaModelTest, MatrixMovesFollowTheSectionLayout) {
    uint32_t seed = 300;
    for (const MatrixCase &k : kMatrixCases)
        expect_like_reference(k.name, matrix_cmd(k), seed++, [&](Mem &m) { ref_matrix(m, k); });
}

// The matrix move writes whole sections into the lanes with ordinary or
// streaming stores, or chooses by the time of its first section: every
// choice gives the reference's bytes, over the cases above and loads whose
// sections start off a 16-byte boundary (written with ordinary stores
// whatever the choice).
const MatrixCase kLaneWriteCases[] = {
    {"s2l fp32 64-byte sections off 16 bytes", 0, 2, false, kGlobal + 0x80000, laddr(5, 0x404),
     10, 48, 16, 10, 3, false, 0, 0, 0, kAllLanes},
    {"s2l fp32 128-byte sections at 8 bytes masked", 0, 2, false, kGlobal + 0x90000,
     laddr(60, 0x208), 9, 100, 32, 9, 4, true, 100, 72, 40, ~(1ull << 61)},
    {"s2l int8 128-byte sections of one row", 0, 0, false, kGlobal + 0xa0000, laddr(0, 0),
     1, 128, 128, 1, 1, false, 0, 0, 0, kAllLanes},
};

TEST_F(DmaModelTest, MatrixLaneWritesGiveTheSameBytes) {
    using qk::model::lane_writes;
    const lane_writes kModes[] = {qk::model::LANE_WRITES_PLAIN, qk::model::LANE_WRITES_STREAM,
                                  qk::model::LANE_WRITES_AUTO};
    uint32_t seed = 700;
    for (const lane_writes mode : kModes) {
        qk::model::set_lane_writes(mode);
        for (const MatrixCase &k : kMatrixCases)
            expect_like_reference(k.name, matrix_cmd(k), seed++, [&](Mem &m) { ref_matrix(m, k); });
        for (const MatrixCase &k : kLaneWriteCases)
            expect_like_reference(k.name, matrix_cmd(k), seed++, [&](Mem &m) { ref_matrix(m, k); });
    }
    qk::model::set_lane_writes(qk::model::LANE_WRITES_AUTO);
}

TEST_F(DmaModelTest, MatrixSectionsOfFourFourAndTwo) {
    for (int i = 0; i < 30; i++) wr<uint8_t>(kGlobal + 0x100 + i, i);
    run(matrix_cmd(kMatrixCases[0]));
    // Row r, section s in lane s at r x 64 (C stride 64, N stride 64).
    for (int r = 0; r < 3; r++)
        for (int s = 0; s < 3; s++)
            for (int e = 0; e < (s < 2 ? 4 : 2); e++)
                EXPECT_EQ(rd<uint8_t>(laddr(s, 0x40 + r * 64 + e)), r * 10 + s * 4 + e);
    run(matrix_cmd(kMatrixCases[1]));
    // Transposed: column j in local row j.
    for (int j = 0; j < 10; j++)
        for (int r = 0; r < 3; r++) EXPECT_EQ(rd<uint8_t>(laddr(0, 0x40 + j * 64 + r)), r * 10 + j);
}

// ---------------------------------------------------------------------------
// Masked select, nonzero and the filter count.

Dma masked_select(uint64_t src, uint64_t mask, uint64_t dst, uint32_t fmt, uint32_t mask_fmt,
                  Dims shape) {
    Dma d;
    d.type(2, 0, fmt).src(src).third(mask).dst(dst);
    d.set(GDMA_SECOND_FORMAT, mask_fmt).src_shape(shape.n, shape.c, shape.h, shape.w);
    return d;
}

Dma nonzero(uint64_t src, uint64_t dst, uint32_t fmt, uint32_t dst_fmt, Dims shape,
            uint32_t first) {
    Dma d;
    d.type(5, 0, fmt).src(src).dst(dst);
    d.set(GDMA_SECOND_FORMAT, dst_fmt).set(GDMA_NONZERO_VALUE, first);
    return d.src_shape(shape.n, shape.c, shape.h, shape.w);
}

TEST_F(DmaModelTest, MaskedSelectWritesTheSelectedValues) {
    const uint8_t mask[6] = {0, 1, 0, 1, 1, 0};
    for (int i = 0; i < 6; i++) {
        wr<uint16_t>(kGlobal + 0x100 + 2 * i, 0x100 + i);
        wr<uint8_t>(kGlobal + 0x200 + i, mask[i]);
        wr<uint16_t>(kGlobal + 0x300 + 2 * i, 0xeeee);
    }
    run(masked_select(kGlobal + 0x100, kGlobal + 0x200, kGlobal + 0x300, 3, 0, {1, 1, 2, 3}));
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x300), 0x101);
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x302), 0x103);
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x304), 0x104);
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x306), 0xeeee);
    EXPECT_EQ(get_gdma_filter_res_num(), 3u);
    EXPECT_EQ(get_gdma_filter_res_num(), 0u);
}

TEST_F(DmaModelTest, MaskZeroTestByFormat) {
    struct Case {
        const char *name;
        uint32_t mask_fmt;
        std::vector<uint32_t> mask;  // element bit patterns
        std::vector<int> picked;
    } cases[] = {
        {"fp32 -0.0 and NaN", 2, {0x80000000u, 0x7fc00000u, 0, 0x3f800000u}, {1, 3}},
        {"fp32 denormal", 2, {0x00000001u, 0, 0, 0xff800000u}, {3}},
        {"fp16", 1, {0x8000, 0x0001, 0x7e00, 0}, {1, 2}},
        {"bf16", 5, {0x8000, 0x3f80, 0, 0xffc0}, {1, 3}},
        {"int16", 3, {0, 0x8000, 1, 0}, {1, 2}},
        {"int32", 4, {0x80000000u, 0, 0, 0x10000}, {0, 3}},
        {"int8", 0, {0, 0x80, 0, 0}, {1}},
    };
    for (const Case &k : cases) {
        const uint32_t ms = bytes_of(k.mask_fmt);
        for (int i = 0; i < 4; i++) {
            wr<uint32_t>(kGlobal + 0x100 + 4 * i, 1000 + i);
            memcpy(dev(kGlobal + 0x200 + ms * i), &k.mask[i], ms);
        }
        run(masked_select(kGlobal + 0x100, kGlobal + 0x200, kGlobal + 0x400, 4, k.mask_fmt,
                          {1, 1, 1, 4}));
        // Denormals count as zero on the engine threads (flush-to-zero).
        EXPECT_EQ(get_gdma_filter_res_num(), k.picked.size()) << k.name;
        for (size_t i = 0; i < k.picked.size(); i++)
            EXPECT_EQ(rd<uint32_t>(kGlobal + 0x400 + 4 * i), 1000u + k.picked[i]) << k.name;
    }
}

TEST_F(DmaModelTest, MaskedSelectFromLocalMemoryFollowsTheLaneLayout) {
    // Source 2x3x2x5 INT16 from lane 62, INT32 mask from lane 1; output to L2.
    const Dims shape{2, 3, 2, 5};
    const uint64_t src = laddr(62, 0x40), mask = laddr(1, 0x400), dst = kL2 + 0x80;
    randomize(7);
    for (uint64_t n = 0; n < 2; n++)
        for (uint64_t c = 0; c < 3; c++)
            for (uint64_t i = 0; i < 10; i++) {
                // Engine layout: C stride 10 rounded up to 32 (INT16) or 16 (INT32).
                const uint64_t sa = elem_addr(src, {64, 32, 5, 1}, 2, n, c, i / 5, i % 5);
                const uint64_t ma = elem_addr(mask, {16, 16, 5, 1}, 4, n, c, i / 5, i % 5);
                wr<uint16_t>(sa, (uint16_t)(n * 100 + c * 10 + i));
                wr<uint32_t>(ma, (n + c + i) % 3 == 0 ? 0 : 7);
            }
    run(masked_select(src, mask, dst, 3, 4, shape));
    uint32_t count = 0;
    for (uint64_t n = 0; n < 2; n++)
        for (uint64_t c = 0; c < 3; c++)
            for (uint64_t i = 0; i < 10; i++)
                if ((n + c + i) % 3 != 0) {
                    EXPECT_EQ(rd<uint16_t>(dst + 2 * count), n * 100 + c * 10 + i);
                    count++;
                }
    EXPECT_EQ(get_gdma_filter_res_num(), count);
}

TEST_F(DmaModelTest, NonzeroWritesRunningIndices) {
    const uint8_t src[4] = {0, 5, 0, 7};
    for (int i = 0; i < 4; i++) wr<uint8_t>(kGlobal + 0x100 + i, src[i]);
    wr<uint32_t>(kGlobal + 0x204, 0xeeeeeeee);
    run(nonzero(kGlobal + 0x100, kGlobal + 0x200, 0, 3, {1, 1, 1, 4}, 10));
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x200), 11);
    EXPECT_EQ(rd<uint16_t>(kGlobal + 0x202), 13);
    EXPECT_EQ(rd<uint32_t>(kGlobal + 0x204), 0xeeeeeeeeu);
    EXPECT_EQ(get_gdma_filter_res_num(), 2u);

    // One-byte indices wrap from 255 to 0; four-byte indices do not.
    for (int i = 0; i < 300; i++) wr<uint8_t>(kGlobal + 0x1000 + i, 1);
    run(nonzero(kGlobal + 0x1000, kGlobal + 0x2000, 0, 0, {1, 3, 10, 10}, 250));
    for (int i = 0; i < 300; i++) EXPECT_EQ(rd<uint8_t>(kGlobal + 0x2000 + i), (250 + i) % 256);
    EXPECT_EQ(get_gdma_filter_res_num(), 300u);
    run(nonzero(kGlobal + 0x1000, kGlobal + 0x3000, 0, 4, {1, 1, 1, 3}, 0xfffffffe));
    EXPECT_EQ(rd<uint32_t>(kGlobal + 0x3000), 0xfffffffeu);
    EXPECT_EQ(rd<uint32_t>(kGlobal + 0x3004), 0xffffffffu);
    EXPECT_EQ(rd<uint32_t>(kGlobal + 0x3008), 0u);
    EXPECT_EQ(get_gdma_filter_res_num(), 3u);
}

TEST_F(DmaModelTest, QueryMarkerResetsTheCountAndTouchesNothing) {
    for (int i = 0; i < 4; i++) wr<uint8_t>(kGlobal + 0x100 + i, 1);
    run(nonzero(kGlobal + 0x100, kGlobal + 0x200, 0, 0, {1, 1, 1, 4}, 0));
    randomize(3);
    const Mem before = snapshot();
    uint32_t cell = 0x12345678;
    Dma q;
    q.set(GDMA_FILTER_QUERY_MARK, 0xffffffffu);
    q.set(GDMA_FILTER_RES_PTR, (uint64_t)(uintptr_t)&cell);
    run(q);
    EXPECT_EQ(cell, 0x12345678u);
    EXPECT_EQ(first_difference(before), 0u);
    EXPECT_EQ(get_gdma_filter_res_num(), 0u);
}

TEST_F(DmaModelTest, SysCommandsMoveNothing) {
    randomize(4);
    const Mem before = snapshot();
    for (uint32_t type : {0u, 1u}) {
        Dma d;
        d.type(6, type, 0).src(kGlobal).dst(kGlobal + 4).set(GDMA_COPY_ELEM_NUM, 4);
        run(d);
    }
    EXPECT_EQ(first_difference(before), 0u);
}

// ---------------------------------------------------------------------------
// Row gather and scatter.

struct SgCase {
    const char *name;
    uint32_t func, fmt;
    uint64_t src, dst, index;
    uint32_t src_c, src_h, w, dst_h, idx_c;
    std::vector<uint32_t> idx;  // idx_c x index H, channel by channel
    uint32_t const_val;
    bool stride_en;
    uint32_t s_cs, s_hs, d_cs, d_hs, i_cs, i_hs;
    uint64_t mask;
};

Dma sg_cmd(const SgCase &k) {
    Dma d;
    d.type(k.func, 0, k.fmt).set(GDMA_CONST_VALUE, k.const_val);
    d.set(GDMA_SG_SRC_C, k.src_c).set(GDMA_SG_SRC_H, k.src_h).set(GDMA_SG_W, k.w);
    d.set(GDMA_SG_DST_H, k.dst_h).set(GDMA_SG_IDX_C, k.idx_c).set(GDMA_STRIDE_EN, k.stride_en);
    d.set(GDMA_SG_SRC_CSTRIDE, k.s_cs).set(GDMA_SG_SRC_HSTRIDE, k.s_hs);
    d.set(GDMA_SG_DST_CSTRIDE, k.d_cs).set(GDMA_SG_DST_HSTRIDE, k.d_hs);
    d.set(GDMA_SG_IDX_CSTRIDE, k.i_cs).set(GDMA_SG_IDX_HSTRIDE, k.i_hs);
    d.set(GDMA_SG_SRC_ADDR_L32, k.src & 0xffffffff).set(GDMA_SG_SRC_ADDR_H8, k.src >> 32);
    d.set(GDMA_SG_DST_ADDR_L32, k.dst & 0xffffffff).set(GDMA_SG_DST_ADDR_H8, k.dst >> 32);
    d.set(GDMA_SG_IDX_ADDR_L32, k.index & 0xffffffff).set(GDMA_SG_IDX_ADDR_H8, k.index >> 32);
    return d.set(GDMA_LANE_MASK, k.mask);
}

const SgCase kSgCases[] = {
    {"gather rows 1, 4, 0", 7, 3, kGlobal + 0x100, kGlobal + 0x1000, kGlobal + 0x2000, 1, 4, 5, 3,
     1, {1, 4, 0}, 0xbeef, false, 0, 0, 0, 0, 0, 0, kAllLanes},
    {"gather one index column for three channels", 7, 2, kGlobal + 0x100, laddr(62, 0x40),
     kGlobal + 0x2000, 3, 4, 6, 4, 1, {3, 3, 9, 0}, 0x3f800000, false, 0, 0, 0, 0, 0, 0,
     ~(1ull << 63)},
    {"gather one source channel, strided", 7, 0, kGlobal + 0x100, kGlobal + 0x4000,
     laddr(5, 0x80), 1, 5, 7, 3, 2, {4, 2, 5, 0, 1, 1}, 0x77, true, 50, 9, 40, 11, 16, 1,
     kAllLanes},
    {"scatter skips index 7", 8, 4, kGlobal + 0x100, kGlobal + 0x1000, kGlobal + 0x2000, 1, 3, 4,
     5, 1, {2, 7, 0}, 0, false, 0, 0, 0, 0, 0, 0, kAllLanes},
    {"scatter later row wins, local", 8, 3, laddr(0, 0x100), laddr(30, 0x100), kGlobal + 0x2000,
     2, 4, 3, 3, 2, {1, 1, 0, 5, 2, 2, 2, 0}, 0, false, 0, 0, 0, 0, 0, 0, ~(1ull << 31)},
    // Rows of one element (element-wise gathers).
    {"gather single elements", 7, 2, kGlobal + 0x100, kGlobal + 0x1000, kGlobal + 0x2000, 1, 9, 1,
     7, 1, {8, 0, 3, 9, 3, 100, 1}, 0x7fc00000, false, 0, 0, 0, 0, 0, 0, kAllLanes},
    {"gather single elements into lanes, strided", 7, 0, kGlobal + 0x100, laddr(62, 0x40),
     laddr(60, 0x200), 4, 6, 1, 5, 4,
     {5, 0, 2, 6, 1, 1, 4, 3, 0, 5, 2, 2, 7, 3, 4, 0, 0, 1, 5, 4}, 0x5a, true, 13, 2, 24, 3, 16,
     1, ~(1ull << 63)},
};

void ref_sg(Mem &m, const SgCase &k) {
    const uint32_t size = bytes_of(k.fmt);
    const bool gather = k.func == 7;
    const uint64_t dst_c = std::max(k.src_c, k.idx_c), idx_h = gather ? k.dst_h : k.src_h;
    Dims ss{0, k.s_cs, k.s_hs, 1}, ds{0, k.d_cs, k.d_hs, 1}, is{0, k.i_cs, k.i_hs, 1};
    if (!k.stride_en) {
        ss = default_strides(k.src, {1, k.src_c, k.src_h, k.w}, size);
        ds = default_strides(k.dst, {1, dst_c, k.dst_h, k.w}, size);
        is = {0, is_local(k.index) ? (idx_h + 15) / 16 * 16 : idx_h, 1, 1};
    }
    for (uint64_t c = 0; c < dst_c; c++) {
        const uint64_t sc = k.src_c == 1 ? 0 : c, ic = k.idx_c == 1 ? 0 : c;
        if (is_local(k.dst) && !((k.mask >> lane_of(elem_addr(k.dst, ds, size, 0, c, 0, 0))) & 1))
            continue;
        const uint64_t rows = gather ? k.dst_h : k.src_h;
        for (uint64_t h = 0; h < rows; h++) {
            uint32_t i;
            memcpy(&i, m.at(elem_addr(k.index, is, 4, 0, ic, h, 0)), 4);
            for (uint64_t w = 0; w < k.w; w++) {
                if (gather) {
                    uint8_t *d = m.at(elem_addr(k.dst, ds, size, 0, c, h, w));
                    if (i < k.src_h)
                        memcpy(d, m.at(elem_addr(k.src, ss, size, 0, sc, i, w)), size);
                    else
                        memcpy(d, &k.const_val, size);
                } else if (i < k.dst_h) {
                    memcpy(m.at(elem_addr(k.dst, ds, size, 0, c, i, w)),
                           m.at(elem_addr(k.src, ss, size, 0, sc, h, w)), size);
                }
            }
        }
    }
}

TEST_F(DmaModelTest, GatherAndScatterRows) {
    uint32_t seed = 400;
    for (const SgCase &k : kSgCases) {
        Dma d = sg_cmd(k);
        randomize(seed++);
        // Place the index values where the command's index layout puts them.
        const bool gather = k.func == 7;
        const uint64_t idx_h = gather ? k.dst_h : k.src_h;
        const Dims is = k.stride_en ? Dims{0, k.i_cs, k.i_hs, 1}
                                    : Dims{0, is_local(k.index) ? (idx_h + 15) / 16 * 16 : idx_h,
                                           1, 1};
        for (uint64_t c = 0; c < k.idx_c; c++)
            for (uint64_t h = 0; h < idx_h; h++)
                wr<uint32_t>(elem_addr(k.index, is, 4, 0, c, h, 0), k.idx[c * idx_h + h]);
        Mem m = snapshot();
        ref_sg(m, k);
        run(d);
        const uint64_t diff = first_difference(m);
        EXPECT_EQ(diff, 0u) << k.name << ": first difference at 0x" << std::hex << diff;
    }
}

TEST_F(DmaModelTest, GatherCopiesRowsAndFillsTheOutOfRangeRow) {
    const SgCase &k = kSgCases[0];  // INT16 rows of 5, source H 4, indices 1, 4, 0
    for (int i = 0; i < 20; i++) wr<uint16_t>(kGlobal + 0x100 + 2 * i, i);
    for (int i = 0; i < 3; i++) wr<uint32_t>(kGlobal + 0x2000 + 4 * i, k.idx[i]);
    run(sg_cmd(k));
    for (int w = 0; w < 5; w++) {
        EXPECT_EQ(rd<uint16_t>(kGlobal + 0x1000 + 2 * w), 5 + w);
        EXPECT_EQ(rd<uint16_t>(kGlobal + 0x1000 + 2 * (5 + w)), 0xbeef);
        EXPECT_EQ(rd<uint16_t>(kGlobal + 0x1000 + 2 * (10 + w)), w);
    }
}

// ---------------------------------------------------------------------------
// Local-offset split.

TEST(DmaLocalOffset, SplitsIntoLaneAndOffset) {
    struct {
        uint64_t base;
        int lane;
        uint64_t off;
    } cases[] = {{0, 0, 0}, {0x40000, 1, 0}, {0xfc1234, 63, 0x1234}, {0x3ffff, 0, 0x3ffff}};
    for (const auto &k : cases) {
        int lane = -1;
        uint64_t off = 1;
        convert_localmem_start_offset(k.base, 64, 0x40000, &lane, &off);
        EXPECT_EQ(lane, k.lane);
        EXPECT_EQ(off, k.off);
        convert_localmem_start_offset(k.base, 64, 0x40000, nullptr, nullptr);
    }
    EXPECT_EXIT(QK_DEATH(convert_localmem_start_offset(0x1000000, 64, 0x40000, nullptr, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "convert_localmem_start_offset", "[0-9]+",
                                   "base < (u64)mem_num * mem_size",
                                   "offset = 0x1000000 must be less than limit = 0x1000000"));
}

// ---------------------------------------------------------------------------
// Refusals.

// After a refused command: prints whether global and local memory still hold
// what they held before it, so the death test can read it after the stack.
Mem g_before;
void report_untouched() {
    printf("%s\n", first_difference(g_before) == 0 ? "memory untouched" : "memory changed");
    fflush(stdout);
}

void run_refused(const Dma &cmd) {
    randomize(11);
    g_before = snapshot();
    atexit(report_untouched);
    atomic_global_dma(0, cmd.w);
}

struct RefusalCase {
    const char *name;
    Dma cmd;
    const char *func, *expr, *info;
};

const char *const kSrcRange =
    "(0 == 0) && (u64)(src->mem_base) < (u64)src_mem_size && ((u64)(src->mem_base) + "
    "(u64)(src_total_len)) <= (u64)src_mem_size";
const char *const kDstRange =
    "(0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && ((u64)(dst_mem_base) + "
    "(u64)(dst_total_len)) <= (u64)dst_mem_size";

std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> v;
    auto tensor = [](TensorCase t) { return tensor_cmd(t); };
    v.push_back({"count mismatch",
                 tensor({"", 0, 0, 2, kGlobal, kGlobal + 0x10000, {2, 3, 4, 5}, {2, 3, 4, 4}, false,
                         kNone, kNone, false, false, 0, kAllLanes}),
                 "neuron_move", "dst_count == src_count",
                 "dst_count=96 and src_count=120 must be the same"});
    v.push_back({"four-bank at 0x28000",
                 tensor({"", 0, 5, 0, kGlobal, laddr(1, 0x28000), {1, 1, 1, 4}, kNone, false,
                         kNone, kNone, true, false, 0, kAllLanes}),
                 "neuron_move",
                 "dst->mem_base >= LMEM_4BANK_START_OFFSET && dst->mem_base < "
                 "(LMEM_4BANK_START_OFFSET + LMEM_4BANK_PER_SIZE)",
                 "Local memory offset of 4 bank copy is not within limits"});
    v.push_back({"four-bank fill",
                 tensor({"", 0, 5, 0, 0, laddr(1, 0x20000), kNone, {1, 1, 1, 4}, false, kNone,
                         kNone, false, true, 0, kAllLanes}),
                 "neuron_move", "copy_4bank == 0",
                 "4 bank copy/broadcast does not support constant filling"});
    v.push_back({"broadcast past lane 63",
                 tensor({"", 0, 3, 0, kGlobal, laddr(60, 0), {1, 1, 1, 4}, {1, 5, 1, 4}, false,
                         kNone, kNone, false, false, 0, kAllLanes}),
                 "neuron_move", "dst->mem_idx + dst->csize <= NPU_NUM",
                 "The total channel number of broadcast cannot be larger than NPU_NUM"});
    v.push_back({"broadcast to global",
                 tensor({"", 0, 3, 0, kGlobal, kGlobal + 0x100, {1, 1, 1, 4}, {1, 5, 1, 4}, false,
                         kNone, kNone, false, false, 0, kAllLanes}),
                 "neuron_move", "dst->is_localmem", "Dst of broadcast must be lmem"});
    // Kind 9 keeps its destination shape words under N/C transpose.
    const char *trans_expr =
        "src->csize == dst->nsize && src->nsize == dst->csize && src->hsize == dst->hsize && "
        "src->wsize == dst->wsize";
    v.push_back({"transpose shape",
                 tensor({"", 9, 1, 0, kGlobal, kGlobal + 0x100, {2, 3, 1, 4}, {2, 3, 1, 4}, false,
                         kNone, kNone, false, false, 0, kAllLanes}),
                 "neuron_move", trans_expr, "tranpose mode"});
    v.push_back({"fill with transpose and no source shape",
                 tensor({"", 9, 1, 0, 0, kGlobal + 0x100, kNone, {2, 3, 1, 4}, false, kNone, kNone,
                         false, true, 0, kAllLanes}),
                 "neuron_move", trans_expr, "tranpose mode"});
    {
        Dma d;
        d.type(3, 1, 3).src(kGlobal).dst(laddr(62, 0)).set(GDMA_COPY_ELEM_NUM, 5);
        d.set(GDMA_DST_C, 3);
        v.push_back({"general broadcast from lane 62", d, "general_move",
                     "npu_idx + broadcast_c <= NPU_NUM",
                     "The end npu idx of DMA_general broadcast cannot be larger than NPU_NUM"});
        Dma g = d;
        g.dst(kGlobal + 0x100);
        v.push_back({"general broadcast to global", g, "general_move",
                     "dst_mem->type == MEM_TYPE_LOCAL",
                     "DMA_general broadcast only support dst is local memory"});
        Dma z = d;
        z.dst(laddr(3, 0)).set(GDMA_DST_C, 0);
        v.push_back({"general broadcast of no lanes", z, "general_move", "broadcast_c > 0",
                     "none."});
        Dma e;
        e.type(3, 0, 2).src(kGlobal).dst(kGlobal + kGlobalSize - 16).set(GDMA_COPY_ELEM_NUM, 5);
        v.push_back({"general copy past the end", e, "general_move",
                     "(0 == 0) && (u64)(dst_start_offset) < (u64)dst_mem->size && "
                     "((u64)(dst_start_offset) + (u64)(type_size * data_count)) <= "
                     "(u64)dst_mem->size",
                     "start=8388592, len=20 is out of mem range (min_addr=0, max_addr=8388608)"});
    }
    v.push_back({"format 6",
                 tensor({"", 0, 0, 6, kGlobal, kGlobal + 0x100, {1, 1, 1, 4}, kNone, false, kNone,
                         kNone, true, false, 0, kAllLanes}),
                 "global_dma", "(dst_start_offset & type_mask) == 0",
                 "dst_start_offset = 0x100000100 should aliged by 0"});
    v.push_back({"misaligned source",
                 tensor({"", 0, 0, 2, kGlobal + 2, kGlobal + 0x100, {1, 1, 1, 4}, kNone, false,
                         kNone, kNone, true, false, 0, kAllLanes}),
                 "global_dma", "(src_start_offset & type_mask) == 0",
                 "src_start_offset = 0x100000002 should aliged by 4"});
    v.push_back({"source in no memory",
                 tensor({"", 0, 0, 0, 0x20000000, kGlobal, {1, 1, 1, 4}, kNone, false, kNone,
                         kNone, true, false, 0, kAllLanes}),
                 "global_dma", "src_mem", "cannot get valid mem by src_addr = 0x20000000"});
    v.push_back({"destination in no memory",
                 tensor({"", 0, 0, 0, kGlobal, kGlobal + kGlobalSize, {1, 1, 1, 4}, kNone, false,
                         kNone, kNone, true, false, 0, kAllLanes}),
                 "global_dma", "dst_mem", "cannot get valid mem by dst_addr = 0x100800000"});
    v.push_back({"zero source H",
                 tensor({"", 0, 0, 0, kGlobal, kGlobal + 0x100, {1, 1, 0, 4}, {1, 1, 0, 4}, false,
                         kNone, kNone, false, false, 0, kAllLanes}),
                 "get_stride_size", "hsize > 0", "none."});
    v.push_back({"destination past the lane",
                 tensor({"", 0, 0, 2, kGlobal, laddr(3, 0x3fff0), {1, 1, 1, 8}, kNone, false,
                         kNone, kNone, true, false, 0, kAllLanes}),
                 "neuron_move", kDstRange,
                 "start=262128, len=32 is out of mem range (min_addr=0, max_addr=262144)"});
    // N stride 0x80000000 x (3 - 1) wraps to 0 in 32 bits.
    v.push_back({"stride product that wraps 32 bits",
                 tensor({"", 0, 0, 0, kGlobal, kGlobal + 0x100, {3, 1, 1, 1}, {3, 1, 1, 1}, true,
                         {0x80000000u, 1, 1, 1}, {1, 1, 1, 1}, false, false, 0, kAllLanes}),
                 "neuron_move", kSrcRange,
                 "start=0, len=4294967297 is out of mem range (min_addr=0, max_addr=8388608)"});
    {
        Dma s;
        s.type(6, 2, 0);
        v.push_back({"sys type 2", s, "global_dma", "type == 0 || type == 1", "none."});
    }
    {
        MatrixCase k = kMatrixCases[3];
        k.rows = 2;
        k.cols = 8;
        k.row_stride = 6;
        k.lm_n = 2;
        k.sec = 8;
        k.lm_c = 1;
        v.push_back({"l2s matrix overlapping rows", matrix_cmd(k), "matrix_move",
                     "!from_localmem || rows == 1 || row_stride >= cols",
                     "dst addr must not be overlapped! dir = L2S, rows=2, row_stride=6, cols=8"});
        MatrixCase z = kMatrixCases[0];
        z.sec = 0;
        v.push_back({"matrix section size 0", matrix_cmd(z), "matrix_move", "sec_size > 0",
                     "none."});
        // Explicit C stride: the second slot's sections lie past the lane.
        MatrixCase x = kMatrixCases[2];
        x.stride_en = true;
        x.row_stride = 70;
        x.nstride = 32;
        x.cstride = 0x10000;
        v.push_back({"matrix strides beyond the lane", matrix_cmd(x), "matrix_move",
                     "(0 == 0) && (u64)(lm_offset) < (u64)p_local_mem->size_per_mem && "
                     "((u64)(lm_offset) + (u64)(lm_span * lm_dlen)) <= "
                     "(u64)p_local_mem->size_per_mem",
                     "start=256, len=262720 is out of mem range (min_addr=0, max_addr=262144)"});
        MatrixCase g = kMatrixCases[0];
        g.local = kGlobal + 0x8000;
        v.push_back({"matrix without a local side", matrix_cmd(g), "global_dma",
                     "from_localmem || to_localmem", "none."});
        MatrixCase f = kMatrixCases[0];
        f.sf = 2;
        v.push_back({"matrix special function 2", matrix_cmd(f), "global_dma",
                     "desc.special_function == 0 || desc.special_function == 1", "none."});
        Dma fill = matrix_cmd(kMatrixCases[0]);
        fill.set(GDMA_FILL_CONST, 1);
        v.push_back({"matrix fill", fill, "global_dma", "p_local_mem && sys_mem",
                     "matrix_move must use valid local_mem and system_mem"});
    }
    {
        Dma c;
        c.type(4, 0, 0).src(laddr(0, 0x100)).dst(laddr(5, 0x103)).src_shape(1, 2, 1, 4);
        v.push_back({"c/w overlap across lanes", c, "cw_trans",
                     "(src_end_addr <= dst_base || src_base >= dst_end_addr)",
                     "dst [0x103, 0x105) overlapped src [0x100, 0x104)"});
        Dma f = c;
        f.set(GDMA_FILL_CONST, 1);
        v.push_back({"c/w fill", f, "global_dma", "desc.fill_constant == 0",
                     "constant filling is not supported by gdma_func=4, special_function=0"});
    }
    {
        Dma m = masked_select(kGlobal, kGlobal + 0x100, laddr(0, 0), 0, 0, {1, 1, 1, 4});
        v.push_back({"masked select into local memory", m, "move_data_with_mask",
                     "dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2",
                     "The dst of DMA masked select must be global memory or L2"});
        // Source all ones and mask all ones in the random memory: 16 selected,
        // 8 bytes of room.
        Dma end = masked_select(kGlobal + 0x100, kGlobal + 0x100, kGlobal + kGlobalSize - 8, 4, 4,
                                {1, 1, 4, 4});
        v.push_back({"masked select output past the end", end, "move_data_with_mask",
                     "(0 == 0) && (u64)(dst_base) < (u64)dst_mem->size && ((u64)(dst_base) + "
                     "(u64)(count * dst_type_len)) <= (u64)dst_mem->size",
                     "start=8388600, len=64 is out of mem range (min_addr=0, max_addr=8388608)"});
        Dma nomask = masked_select(kGlobal, 0x30000000, kGlobal + 0x100, 0, 0, {1, 1, 1, 4});
        v.push_back({"mask in no memory", nomask, "global_dma", "mask_mem",
                     "cannot get valid mem by mask_addr = 0x30000000"});
        Dma high = masked_select(kGlobal, kGlobal, kGlobal + 0x100, 0, 0, {1, 1, 1, 4});
        high.set(GDMA_RSVD_680, 1);
        v.push_back({"mask address with a reserved bit", high, "global_dma", "mask_mem",
                     "cannot get valid mem by mask_addr = 0x10100000000"});
        Dma fp4 = masked_select(kGlobal, kGlobal + 0x40, kGlobal + 0x100, 0, 7, {1, 1, 1, 4});
        v.push_back({"mask format 7", fp4, "mask_is_zero", "0", "none."});
        Dma nz = nonzero(kGlobal, kL2, 0, 1, {1, 1, 1, 4}, 0);
        v.push_back({"nonzero index format 1", nz, "nonzero_move",
                     "dst_format == 4 || dst_format == 3 || dst_format == 0", "none."});
        Dma nzl = nonzero(kGlobal, laddr(2, 0), 0, 0, {1, 1, 1, 4}, 0);
        v.push_back({"nonzero into local memory", nzl, "nonzero_move",
                     "dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2",
                     "The dst of DMA nonzero must be global memory or L2"});
    }
    {
        SgCase k = kSgCases[1];
        k.idx_c = 2;
        v.push_back({"gather channel mismatch", sg_cmd(k), "dma_gather",
                     "src->csize == 1 || index->csize == 1", "none."});
        SgCase s = kSgCases[3];
        s.src_c = 3;
        s.idx_c = 2;
        v.push_back({"scatter channel mismatch", sg_cmd(s), "dma_scatter",
                     "src->csize == 1 || index->csize == 1", "none."});
        SgCase i = kSgCases[0];
        i.index = 0x40000000;
        v.push_back({"index in no memory", sg_cmd(i), "global_dma", "index_mem",
                     "cannot get valid mem by index_addr = 0x40000000"});
        // Source H in a 32-bit word: 0xffffffff rows of H stride 0xffffffff.
        SgCase h = kSgCases[0];
        h.stride_en = true;
        h.src_h = 0xffffffffu;
        h.s_cs = 1;
        h.s_hs = 0xffffffffu;
        h.d_cs = 1;
        h.d_hs = 5;
        h.i_cs = 1;
        h.i_hs = 1;
        v.push_back({"gather extent past 64 bits", sg_cmd(h), "dma_gather", kSrcRange,
                     "start=256, len=-1 is out of mem range (min_addr=0, max_addr=8388608)"});
    }
    return v;
}

TEST_F(DmaModelTest, RefusalsStopBeforeAnyByteMoves) {
    for (const RefusalCase &k : refusal_cases()) {
        SCOPED_TRACE(k.name);
        const std::string re = qk_test::assert_re(kPath, k.func, "[0-9]+", k.expr, k.info);
        EXPECT_EXIT(QK_DEATH(run_refused(k.cmd)), testing::ExitedWithCode(255),
                    re + ".*memory untouched\n$");
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_dma_test
