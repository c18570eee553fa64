// The DMA engine model (engine 1): tensor moves, constant fills, channel and
// four-bank broadcasts, general copies, matrix moves, C/W transposes, masked
// select, nonzero, row gather and row scatter, over the node's simulated
// memories.
//
// Every extent is computed in 64 bits from the same stride values the walk
// uses and checked against its memory (or lane) before a byte moves, so no
// command, whatever its fields, reaches outside the simulated memories.
//
// Speed: contiguous runs move with memcpy, fills with a pattern loop, the
// lane mask is tested once per run, and the element size is a template
// parameter of every loop. A command whose source and destination ranges
// overlap walks element by element in the engine's own order, so that it
// gives the same bytes as the element walk would.
#include "atomic_dma.h"

#include <emmintrin.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "dma_fields.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "qk_move_run.h"
#include "qk_sanitizers.h"
#include "short_copy.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_dma";

namespace {

using u64 = uint64_t;

constexpr uint32_t kFilterQueryMark = 0xffffffff;
constexpr u64 kLaneSize = LOCAL_MEM_SIZE;
constexpr u64 LMEM_4BANK_START_OFFSET = 0x20000;
constexpr u64 LMEM_4BANK_PER_SIZE = 0x8000;
constexpr u64 kLastBankCopy = 3 * LMEM_4BANK_PER_SIZE;

// Number of elements the last masked select or nonzero of each node wrote.
// Stored (release) by the node's DMA engine thread, read and reset (acquire)
// by the thread that waited for that engine.
std::atomic<uint32_t> g_filter_res_num[MAX_NODECHIP_NUM];

// ---------------------------------------------------------------------------
// Arithmetic that cannot wrap: an extent that does not fit 64 bits saturates,
// and the range checks then refuse it.

using qk::add_sat_u64;
using qk::align_up_u64;
using qk::mul_sat_u64;

uint32_t sat32(u64 v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// [base, base + len) inside [0, size), written without a sum that can wrap.
bool in_range(u64 base, u64 len, u64 size) { return base < size && len <= size - base; }

#define DMA_RANGE_CHECK(func, expr, base, len, size)                                       \
    QK_ASSERT_AT(in_range(base, len, size), func, __LINE__, expr,                          \
                 "start=%lld, len=%lld is out of mem range (min_addr=%lld, max_addr=%lld)\n", \
                 (long long)(base), (long long)(len), 0LL, (long long)(size))

// Element size and alignment mask of a format; the 4-bit codes have size 0
// and an all-ones mask, so they stop at the alignment checks.
uint32_t prec_type_len(uint32_t prec) {
    switch (prec) {
    case INT8: return 1;
    case FP16:
    case INT16:
    case BFP16: return 2;
    case FP32:
    case INT32: return 4;
    default: return 0;
    }
}

u64 prec_type_mask(uint32_t prec) {
    const uint32_t len = prec_type_len(prec);
    return len ? len - 1 : ~0ull;
}

// Elements of one 64-byte lane row.
u64 eu_num(uint32_t type_len) { return type_len ? EU_BYTES / type_len : EU_BYTES; }

// A field of up to 32 bits, read inline.
[[gnu::always_inline]] inline uint32_t fld(const uint32_t *cmd, uint32_t id) {
    return (uint32_t)qk::cmd_field(cmd, id);
}

// ---------------------------------------------------------------------------
// Extents.

// Elements spanned by a view: its last element's offset plus one.
u64 get_stride_size(u64 n, u64 c, u64 h, u64 w, u64 ns, u64 cs, u64 hs, u64 ws, bool is_local,
                    u64 start_lane) {
    QK_ASSERT_AT(n > 0, "get_stride_size", __LINE__, "nsize > 0", "none.");
    QK_ASSERT_AT(c > 0, "get_stride_size", __LINE__, "csize > 0", "none.");
    QK_ASSERT_AT(h > 0, "get_stride_size", __LINE__, "hsize > 0", "none.");
    QK_ASSERT_AT(w > 0, "get_stride_size", __LINE__, "wsize > 0", "none.");
    const u64 cc = is_local ? (start_lane + c + NPU_NUM - 1) / NPU_NUM : c;
    u64 e = mul_sat_u64(ns, n - 1);
    e = add_sat_u64(e, mul_sat_u64(cs, cc - 1));
    e = add_sat_u64(e, mul_sat_u64(hs, h - 1));
    e = add_sat_u64(e, mul_sat_u64(ws, w - 1));
    return add_sat_u64(e, 1);
}

u64 view_stride_size(const neuron_info_t &v) {
    return get_stride_size(v.nsize, v.csize, v.hsize, v.wsize, v.nstride, v.cstride, v.hstride,
                           v.wstride, v.is_localmem, v.mem_idx);
}

// ---------------------------------------------------------------------------
// Views.

neuron_info_t make_view(const CONTINUOUS_MEM *mem, u64 addr, uint32_t format) {
    neuron_info_t v;
    memset(&v, 0, sizeof(v));
    v.format = (int32_t)format;
    v.type_len = prec_type_len(format);
    if (!mem) return v;
    v.offset = addr - mem->start_addr;
    v.is_localmem = mem->type == MEM_TYPE_LOCAL;
    if (v.is_localmem) {
        int idx = 0;
        convert_localmem_start_offset(v.offset, NPU_NUM, LOCAL_MEM_SIZE, &idx, &v.mem_base);
        v.mem_idx = (uint32_t)idx;
    } else {
        v.mem_base = v.offset;
    }
    return v;
}

void set_shape(neuron_info_t *v, u64 n, u64 c, u64 h, u64 w) {
    v->nsize = (uint32_t)n;
    v->csize = (uint32_t)c;
    v->hsize = (uint32_t)h;
    v->wsize = (uint32_t)w;
}

// The engine's own strides for a shape: dense in system memory; in local
// memory each channel's H x W block rounded up to whole lane rows and one N
// step as many channel slots as the channels take from the start lane.
// A stride too large for its 32-bit word saturates, so its extent is refused.
void set_default_strides(neuron_info_t *v) {
    const u64 hw = (u64)v->hsize * v->wsize;
    u64 cs, ns;
    if (v->is_localmem) {
        cs = align_up_u64(hw, eu_num(v->type_len));
        ns = ((u64)v->mem_idx + v->csize + NPU_NUM - 1) / NPU_NUM * cs;
    } else {
        cs = hw;
        ns = (u64)v->csize * cs;
    }
    v->cstride = sat32(cs);
    v->nstride = sat32(ns);
    v->hstride = v->wsize;
    v->wstride = 1;
}

// A view as the walks address it: byte strides and lane buffers.
struct walk_side {
    uint8_t *sys = nullptr;           // system memory: host address of mem_base
    uint8_t *const *lanes = nullptr;  // local memory: the lane buffers
    u64 lane_base = 0;                // local memory: offset within the lane
    u64 lane0 = 0;                    // local memory: start lane
    bool local = false;
    u64 ns = 0, cs = 0, hs = 0, ws = 0;
    u64 N = 0, C = 0, H = 0, W = 0;
};

walk_side make_side(const neuron_info_t &v, const CONTINUOUS_MEM *mem, u64 walk_c) {
    walk_side s;
    s.local = v.is_localmem;
    if (mem) {
        if (s.local) {
            s.lanes = mem->local_view->mem_arr;
            s.lane_base = v.mem_base;
            s.lane0 = v.mem_idx;
        } else {
            s.sys = mem->raw_ptr + v.mem_base;
        }
    }
    const u64 sz = v.type_len;
    s.ns = (u64)v.nstride * sz;
    s.cs = (u64)v.cstride * sz;
    s.hs = (u64)v.hstride * sz;
    s.ws = (u64)v.wstride * sz;
    s.N = v.nsize;
    s.C = walk_c;
    s.H = v.hsize;
    s.W = v.wsize;
    return s;
}

// Host address of element (n, c, h, w); *lane receives the lane of a local
// element.
inline uint8_t *at(const walk_side &s, u64 n, u64 c, u64 h, u64 w, u64 *lane) {
    const u64 off = n * s.ns + h * s.hs + w * s.ws;
    if (!s.local) return s.sys + off + c * s.cs;
    const u64 lc = s.lane0 + c;
    *lane = lc % NPU_NUM;
    return s.lanes[*lane] + s.lane_base + off + lc / NPU_NUM * s.cs;
}

// Joins H into W, and for system memory C into W, where the elements follow
// each other; the walk order stays the same, the runs get longer.
void merge_runs(walk_side *s) {
    if (s->H > 1 && s->hs == s->W * s->ws) {
        s->W *= s->H;
        s->H = 1;
    }
    if (!s->local && s->H == 1 && s->C > 1 && s->cs == s->W * s->ws) {
        s->W *= s->C;
        s->C = 1;
    }
}

// Next index after run elements, w fastest; n has no bound.
inline void advance(u64 idx[4], const walk_side &s, u64 run) {
    idx[3] += run;
    if (idx[3] < s.W) return;
    idx[3] = 0;
    if (++idx[2] < s.H) return;
    idx[2] = 0;
    if (++idx[1] < s.C) return;
    idx[1] = 0;
    ++idx[0];
}

inline bool lane_enabled(const u64 *mask, u64 lane) { return !mask || ((*mask >> lane) & 1); }

// ---------------------------------------------------------------------------
// Element runs.

inline void data_move_check(const void *dst, const void *src) {
    QK_ASSERT_AT(src && dst && src != dst, "data_move", __LINE__, "src && dst && src != dst",
                 "src and dst must be different");
}

// One element; source and destination may overlap.
template <int SZ>
inline void copy_elem(uint8_t *d, const uint8_t *s) {
    uint8_t t[SZ];
    memcpy(t, s, SZ);
    memcpy(d, t, SZ);
}

// The low byte of each of n words at s into n bytes at d (ranges apart):
// sixteen words at a time, each cut to its low byte and packed without
// saturation (the cut values fit every pack), then one by one.
inline void low_bytes(uint8_t *d, const uint8_t *s, u64 n) {
    u64 i = 0;
    const __m128i low = _mm_set1_epi32(0xff);
    for (; i + 16 <= n; i += 16) {
        const __m128i w0 = _mm_and_si128(_mm_loadu_si128((const __m128i *)(s + 4 * i)), low);
        const __m128i w1 = _mm_and_si128(_mm_loadu_si128((const __m128i *)(s + 4 * i + 16)), low);
        const __m128i w2 = _mm_and_si128(_mm_loadu_si128((const __m128i *)(s + 4 * i + 32)), low);
        const __m128i w3 = _mm_and_si128(_mm_loadu_si128((const __m128i *)(s + 4 * i + 48)), low);
        const __m128i h01 = _mm_packs_epi32(w0, w1), h23 = _mm_packs_epi32(w2, w3);
        _mm_storeu_si128((__m128i *)(d + i), _mm_packus_epi16(h01, h23));
    }
    for (; i < n; i++) d[i] = s[4 * i];
}

// A run between ranges that do not overlap.
template <int SZ>
void copy_elems(uint8_t *d, u64 dws, const uint8_t *s, u64 sws, u64 n) {
    data_move_check(d, s);
    if (dws == SZ && sws == SZ) {
        qk::copy_short(d, s, n * SZ);
        return;
    }
    if (SZ == 1 && dws == 1 && sws == 4) {
        // The low byte of each word (byte stores of 32-bit results).
        low_bytes(d, s, n);
        return;
    }
    for (u64 i = 0; i < n; i++, d += dws, s += sws) copy_elem<SZ>(d, s);
}

template <int SZ>
void fill_contig(uint8_t *d, uint32_t v, u64 n) {
    if constexpr (SZ == 1) {
        memset(d, (int)(v & 0xff), n);
    } else {
        constexpr u64 kBlock = 256;
        const u64 bytes = n * SZ;
        if (bytes < kBlock) {
            for (u64 i = 0; i < bytes; i += SZ) memcpy(d + i, &v, SZ);
            return;
        }
        alignas(64) uint8_t pat[kBlock];
        for (u64 i = 0; i < kBlock; i += SZ) memcpy(pat + i, &v, SZ);
        u64 off = 0;
        for (; off + kBlock <= bytes; off += kBlock) memcpy(d + off, pat, kBlock);
        memcpy(d + off, pat, bytes - off);
    }
}

// The low SZ bytes of v into n elements.
template <int SZ>
void fill_elems(uint8_t *d, u64 dws, uint32_t v, u64 n) {
    if (dws == SZ) {
        fill_contig<SZ>(d, v, n);
        return;
    }
    for (u64 i = 0; i < n; i++, d += dws) memcpy(d, &v, SZ);
}

// A contiguous run of nbytes that gives what an element-by-element forward
// copy gives: coinciding runs are skipped and a destination that starts inside
// the source copies element by element.
void copy_run(uint8_t *d, const uint8_t *s, u64 nbytes, uint32_t size) {
    if (d == s || nbytes == 0) return;
    data_move_check(d, s);
    if (d > s && d < s + nbytes) {
        uint8_t t[4];
        for (u64 i = 0; i < nbytes; i += size) {
            memcpy(t, s + i, size);
            memcpy(d + i, t, size);
        }
        return;
    }
    qk::move_run(d, s, nbytes);
}

void fill_run(uint8_t *d, uint32_t v, u64 n, uint32_t size) {
    switch (size) {
    case 1: fill_contig<1>(d, v, n); break;
    case 2: fill_contig<2>(d, v, n); break;
    default: fill_contig<4>(d, v, n); break;
    }
}

// Calls f with std::integral_constant of the element size (1, 2 or 4).
template <typename F>
void with_size(uint32_t size, F &&f) {
    switch (size) {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    default: f(std::integral_constant<int, 4>{}); break;
    }
}

// ---------------------------------------------------------------------------
// Zero tests of the masked select and nonzero, one type per format.

struct zero_i8 {
    static constexpr int kSize = 1;
    static bool zero(const uint8_t *p) { return *p == 0; }
};
struct zero_i16 {
    static constexpr int kSize = 2;
    static bool zero(const uint8_t *p) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v == 0;
    }
};
struct zero_i32 {
    static constexpr int kSize = 4;
    static bool zero(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v == 0;
    }
};
// Compared with 0.0: -0.0 is zero, a NaN is not.
struct zero_f32 {
    static constexpr int kSize = 4;
    static bool zero(const uint8_t *p) {
        float f;
        memcpy(&f, p, 4);
        return f == 0.0f;
    }
};
// Every FP16 value but the two zeros widens to a non-zero FP32.
struct zero_f16 {
    static constexpr int kSize = 2;
    static bool zero(const uint8_t *p) {
        uint16_t v;
        memcpy(&v, p, 2);
        return (v & 0x7fff) == 0;
    }
};
struct zero_bf16 {
    static constexpr int kSize = 2;
    static bool zero(const uint8_t *p) {
        uint16_t v;
        memcpy(&v, p, 2);
        const uint32_t bits = (uint32_t)v << 16;
        float f;
        memcpy(&f, &bits, 4);
        return f == 0.0f;
    }
};

// Calls f with the zero test of a format; any other format stops.
template <typename F>
void mask_is_zero(uint32_t prec, F &&f) {
    switch (prec) {
    case INT8: f(zero_i8{}); return;
    case FP16: f(zero_f16{}); return;
    case FP32: f(zero_f32{}); return;
    case INT16: f(zero_i16{}); return;
    case INT32: f(zero_i32{}); return;
    case BFP16: f(zero_bf16{}); return;
    default: break;
    }
    QK_ASSERT_AT(false, "mask_is_zero", __LINE__, "0", "none.");
}

// ---------------------------------------------------------------------------
// Tensor move.

struct move_job {
    walk_side src, dst;
    u64 steps = 0;
    u64 targets = 1;  // destination channels of a broadcast
    bool fill = false, nc_trans = false, four_bank = false, bcast = false;
    // Source and destination overlap: one element at a time, in walk order.
    bool exact = false;
    uint32_t pattern = 0;
    const u64 *mask = nullptr;
};

// The channels of a store from the lanes, lane by lane: channels c, c + 64,
// ... share a lane and lie one after another in it, so the reads run along
// each lane instead of jumping a whole lane at every channel; the system
// side takes whole rows either way.
template <typename F>
void store_channel_order(u64 C, F &&channel) {
    const u64 lanes = C < NPU_NUM ? C : NPU_NUM;
    for (u64 r = 0; r < lanes; r++)
        for (u64 c = r; c < C; c += NPU_NUM) channel(c);
}

// rows rows of kRow bytes between each of kN lanes (kN up to kSideBySide;
// lane k's rows from lp[k], cs bytes apart) and system memory (lane k's
// from g + k * g_lane, g_step bytes apart), into the lanes where to_local;
// the rows ahead channels further on both sides are asked for while these
// move. Row i of every lane moves before row i + 1 of any, so the lines of
// the lanes are asked for together rather than one lane's after another's.
// Rows of different lanes share no byte, and each lane's rows keep their
// order, so every byte ends as the walk lane after lane leaves it. An
// address past the lanes is only asked for, never read.
constexpr u64 kSideBySide = 4;

template <size_t kRow, bool kToLocal, u64 kN>
void lanes_rows(uint8_t *const *lp, uint8_t *g, u64 g_lane, u64 rows, u64 cs, u64 g_step,
                u64 ahead) {
    const u64 p_ahead = ahead * cs, g_ahead = ahead * g_step;
    uint8_t *p[kN];
    for (u64 k = 0; k < kN; k++) p[k] = lp[k];
    for (u64 i = 0; i < rows; i++, g += g_step) {
        __builtin_prefetch((const void *)((uintptr_t)g + g_ahead), kToLocal ? 0 : 1);
        for (u64 k = 0; k < kN; k++) {
            const void *next = (const void *)((uintptr_t)p[k] + p_ahead);
            uint8_t *gk = g + k * g_lane;
            if constexpr (kToLocal) {
                __builtin_prefetch(next, 1);
                data_move_check(p[k], gk);
                memcpy(p[k], gk, kRow);
            } else {
                __builtin_prefetch(next, 0);
                data_move_check(gk, p[k]);
                memcpy(gk, p[k], kRow);
            }
            p[k] += cs;
        }
    }
}

template <size_t kRow, bool kToLocal>
void lanes_rows_of(u64 n, uint8_t *const *lp, uint8_t *g, u64 g_lane, u64 rows, u64 cs,
                   u64 g_step, u64 ahead) {
    switch (n) {
    case 1: return lanes_rows<kRow, kToLocal, 1>(lp, g, g_lane, rows, cs, g_step, ahead);
    case 2: return lanes_rows<kRow, kToLocal, 2>(lp, g, g_lane, rows, cs, g_step, ahead);
    case 3: return lanes_rows<kRow, kToLocal, 3>(lp, g, g_lane, rows, cs, g_step, ahead);
    default: return lanes_rows<kRow, kToLocal, 4>(lp, g, g_lane, rows, cs, g_step, ahead);
    }
}

// A plain copy between a local side and a system side whose rows (after
// merge_runs: rows of W dense elements) are either one dense array, or each
// exactly one batch of the local side, or each exactly one channel of one
// batch of the local side: the walk pairs element k of the local
// side's (n, c, h, w) order with element k of the system side, so the local
// side is taken row by row, each row's lane and address computed once, and
// the system address follows from (n, c, h). Lanes outside the mask
// (destination only) are stepped over as the general walk steps over them.
// False when the move is not of this form.
template <int SZ>
bool dense_rows_walk(const move_job &j) {
    if (j.fill || j.exact || j.nc_trans || j.bcast || j.four_bank || j.targets != 1) return false;
    const bool to_local = j.dst.local && !j.src.local;
    if (!to_local && !(j.src.local && !j.dst.local)) return false;
    const walk_side &L = to_local ? j.dst : j.src, &G = to_local ? j.src : j.dst;
    if (G.ws != SZ || G.H != 1 || L.W == 0) return false;
    const u64 batch = L.C * L.H * L.W;
    if (L.N * batch != j.steps || G.N * G.C * G.W != j.steps) return false;
    const u64 row = L.W * SZ;
    u64 g_batch;  // bytes from one batch's system elements to the next one's
    u64 g_chan;   // and from one channel's to the next one's
    if (G.C == 1) {
        g_chan = L.H * row;
        if (G.N == 1 || G.ns == G.W * SZ)
            g_batch = batch * SZ;
        else if (G.W == batch)
            g_batch = G.ns;
        else
            return false;
    } else if (G.C == L.C && G.N == L.N && G.W == L.H * L.W && G.cs >= G.W * SZ &&
               (G.N == 1 || G.ns >= G.C * G.cs)) {
        // System rows of one channel each, at the system side's own strides,
        // no two of them sharing a byte (so the order of their copies leaves
        // every byte as the general walk leaves it).
        g_chan = G.cs;
        g_batch = G.ns;
    } else {
        return false;
    }
    const u64 *mask = to_local ? j.mask : nullptr;
    // copy(p, g) moves one row; kRow is its byte count where it is one of
    // the usual ones (0: any). A load of more than one batch takes the rows
    // in the element walk's own order (batch, channel, row), so that lane
    // rows that share bytes (a batch stride that lands on the next channel
    // slot) end as the element walk leaves them. A load of one batch takes
    // the channels lane by lane (store_channel_order): rows in different
    // lanes share no byte, and the rows of one lane keep the walk's order
    // among them, so every byte ends as the walk leaves it, while the lane
    // side is written along one lane at a time instead of a line in each of
    // 64 lanes in turn. A store's system rows share no byte, so their order
    // leaves every byte as it is: it takes the channels lane by lane too,
    // each channel's batches one after another, so that the lane side is
    // read along one lane. Where a channel's rows come to kSystemOrderBytes
    // or more, each visit to a lane moves that many bytes along it, and the
    // walk takes the element walk's order instead, so that the system side
    // is read or written as one stream (lane by lane, it would jump a
    // channel group of rows at every channel, and the processor's prefetch
    // would start afresh at each).
    constexpr u64 kSystemOrderBytes = 1024;
    const bool system_order = L.H * row >= kSystemOrderBytes;
    // Lane by lane, the rows some channels ahead in the same lane are asked
    // for on both sides while these move: the system rows of one lane lie
    // NPU_NUM rows apart (a page or more between a few of them, which the
    // processor's own prefetch does not follow), and the lane's rows were
    // mostly last written by another engine.
    constexpr u64 kAheadChannels = 16;
    const bool lane_by_lane = !((to_local && L.N != 1) || system_order);
    const bool ahead = lane_by_lane && L.H == 1;
    const u64 g_step = NPU_NUM * g_chan;
    // Asks for the rows kAheadChannels channels of the lane past the row at p
    // (lane) and g (system). An address past the lanes is only asked for,
    // never read.
    auto ask_ahead = [&](const uint8_t *p, const uint8_t *g) {
        const void *next = (const void *)((uintptr_t)p + kAheadChannels * L.cs);
        const void *next_g = (const void *)((uintptr_t)g + kAheadChannels * g_step);
        if (to_local) {
            __builtin_prefetch(next, 1);
            __builtin_prefetch(next_g, 0);
        } else {
            __builtin_prefetch(next, 0);
            __builtin_prefetch(next_g, 1);
        }
    };
    auto walk = [&](auto copy) {
        auto rows = [&](u64 c, u64 n) {
            const u64 lc = L.lane0 + c, lane = lc % NPU_NUM;
            if (!lane_enabled(mask, lane)) return;
            uint8_t *p = L.lanes[lane] + L.lane_base + lc / NPU_NUM * L.cs + n * L.ns,
                    *g = G.sys + n * g_batch + c * g_chan;
            if (ahead) ask_ahead(p, g);
            for (u64 h = 0; h < L.H; h++, p += L.hs, g += row) {
                if (to_local)
                    data_move_check(p, g);
                else
                    data_move_check(g, p);
                copy(p, g);
            }
        };
        if (lane_by_lane && L.N == 1 && L.H == 1) {
            // One row a channel: the same order, each lane's rows stepped
            // through rather than each one found from its channel.
            const u64 lanes = L.C < NPU_NUM ? L.C : NPU_NUM;
            for (u64 r = 0; r < lanes; r++) {
                const u64 lc = L.lane0 + r;
                if (!lane_enabled(mask, lc % NPU_NUM)) continue;
                uint8_t *p = L.lanes[lc % NPU_NUM] + L.lane_base + lc / NPU_NUM * L.cs,
                        *g = G.sys + r * g_chan;
                for (u64 c = r; c < L.C; c += NPU_NUM, p += L.cs, g += g_step) {
                    ask_ahead(p, g);
                    if (to_local)
                        data_move_check(p, g);
                    else
                        data_move_check(g, p);
                    copy(p, g);
                }
            }
            return;
        }
        if (!lane_by_lane) {
            for (u64 n = 0; n < L.N; n++)
                for (u64 c = 0; c < L.C; c++) rows(c, n);
        } else {
            store_channel_order(L.C, [&](u64 c) {
                for (u64 n = 0; n < L.N; n++) rows(c, n);
            });
        }
    };
    auto rows_of = [&](auto bytes) {
        constexpr size_t kRow = decltype(bytes)::value;
        if (lane_by_lane && L.N == 1 && L.H == 1) {
            // One row a channel: the walk's order, the rows of a few lanes
            // of as many rows each (those the mask leaves) in a loop of their
            // own, side by side.
            const u64 lanes = L.C < NPU_NUM ? L.C : NPU_NUM;
            for (u64 r = 0; r < lanes;) {
                const u64 rows = (L.C - r + NPU_NUM - 1) / NPU_NUM;
                uint8_t *lp[kSideBySide];
                u64 n = 0;
                for (; n < kSideBySide && r + n < lanes; n++) {
                    const u64 lc = L.lane0 + r + n;
                    if (!lane_enabled(mask, lc % NPU_NUM) ||
                        (L.C - (r + n) + NPU_NUM - 1) / NPU_NUM != rows)
                        break;
                    lp[n] = L.lanes[lc % NPU_NUM] + L.lane_base + lc / NPU_NUM * L.cs;
                }
                if (n == 0) {  // a lane outside the mask
                    r++;
                    continue;
                }
                uint8_t *g = G.sys + r * g_chan;
                if (to_local)
                    lanes_rows_of<kRow, true>(n, lp, g, g_chan, rows, L.cs, g_step, kAheadChannels);
                else
                    lanes_rows_of<kRow, false>(n, lp, g, g_chan, rows, L.cs, g_step,
                                               kAheadChannels);
                r += n;
            }
            return;
        }
        walk([&](uint8_t *p, uint8_t *g) {
            if (to_local)
                memcpy(p, g, kRow);
            else
                memcpy(g, p, kRow);
        });
    };
    if (L.ws != SZ) {
        walk([&](uint8_t *p, uint8_t *g) {
            if (to_local)
                copy_elems<SZ>(p, L.ws, g, SZ, L.W);
            else
                copy_elems<SZ>(g, SZ, p, L.ws, L.W);
        });
        return true;
    }
    switch (row) {
    case 4: rows_of(std::integral_constant<size_t, 4>{}); return true;
    case 8: rows_of(std::integral_constant<size_t, 8>{}); return true;
    case 16: rows_of(std::integral_constant<size_t, 16>{}); return true;
    case 32: rows_of(std::integral_constant<size_t, 32>{}); return true;
    case 64: rows_of(std::integral_constant<size_t, 64>{}); return true;
    default: break;
    }
    walk([&](uint8_t *p, uint8_t *g) {
        if (to_local)
            qk::copy_short(p, g, row);
        else
            qk::copy_short(g, p, row);
    });
    return true;
}

template <int SZ>
void neuron_walk(const move_job &j) {
    if (dense_rows_walk<SZ>(j)) return;
    const walk_side &S = j.src, &D = j.dst;
    u64 si[4] = {0, 0, 0, 0}, di[4] = {0, 0, 0, 0};
    const u64 copies = j.four_bank ? 4 : 1;
    for (u64 done = 0; done < j.steps;) {
        u64 run = 1;
        if (!j.exact) {
            run = std::min(j.steps - done, D.W - di[3]);
            if (!j.fill) run = std::min(run, S.W - si[3]);
        }
        u64 lane = 0;
        const uint8_t *sp = j.fill ? nullptr : at(S, si[0], si[1], si[2], si[3], &lane);
        for (u64 t = 0; t < j.targets; t++) {
            uint8_t *dp = at(D, di[0], j.bcast ? t : di[1], di[2], di[3], &lane);
            if (!lane_enabled(j.mask, lane)) continue;
            for (u64 k = 0; k < copies; k++) {
                uint8_t *d = dp + k * LMEM_4BANK_PER_SIZE;
                if (j.fill) {
                    fill_elems<SZ>(d, D.ws, j.pattern, run);
                } else if (j.exact) {
                    if (d == sp) continue;
                    data_move_check(d, sp);
                    copy_elem<SZ>(d, sp);
                } else {
                    copy_elems<SZ>(d, D.ws, sp, S.ws, run);
                }
            }
        }
        done += run;
        if (j.nc_trans) {
            advance(si, S, run);
            di[0] = si[1];
            di[1] = si[0];
            di[2] = si[2];
            di[3] = si[3];
        } else {
            if (!j.fill) advance(si, S, run);
            advance(di, D, run);
        }
    }
}

// The tensor move's range checks of its source and of its destination, in
// one place each: a layer that checks a whole operand before its first
// command prints the refusal the move would print.
void neuron_src_range_check(u64 base, u64 len, u64 size) {
    DMA_RANGE_CHECK("neuron_move",
                    "(0 == 0) && (u64)(src->mem_base) < (u64)src_mem_size && "
                    "((u64)(src->mem_base) + (u64)(src_total_len)) <= (u64)src_mem_size",
                    base, len, size);
}

void neuron_dst_range_check(u64 base, u64 len, u64 size) {
    DMA_RANGE_CHECK("neuron_move",
                    "(0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && "
                    "((u64)(dst_mem_base) + (u64)(dst_total_len)) <= (u64)dst_mem_size",
                    base, len, size);
}

void neuron_move(neuron_info_t *src, neuron_info_t *dst, bool need_transpose, bool fill,
                 uint32_t const_val, bool copy_4bank, bool bcast, const CONTINUOUS_MEM *src_mem,
                 const CONTINUOUS_MEM *dst_mem, const u64 *mask) {
    QK_ASSERT_AT(!(fill && copy_4bank), "neuron_move", __LINE__, "copy_4bank == 0",
                 "4 bank copy/broadcast does not support constant filling");
    if (bcast) {
        QK_ASSERT_AT(!need_transpose, "neuron_move", __LINE__, "need_transpose == 0",
                     "N/C transpose does not support broadcast");
        QK_ASSERT_AT(dst->is_localmem, "neuron_move", __LINE__, "dst->is_localmem",
                     "Dst of broadcast must be lmem");
        QK_ASSERT_AT(src->csize == 1, "neuron_move", __LINE__, "src->csize == 1",
                     "Channels of src must be 1 when broadcast");
        QK_ASSERT_AT((u64)dst->mem_idx + dst->csize <= NPU_NUM, "neuron_move", __LINE__,
                     "dst->mem_idx + dst->csize <= NPU_NUM",
                     "The total channel number of broadcast cannot be larger than NPU_NUM");
    }
    if (copy_4bank) {
        QK_ASSERT_AT(dst->is_localmem, "neuron_move", __LINE__, "dst->is_localmem",
                     "Dst of 4bank copy must be lmem");
        QK_ASSERT_AT(dst->mem_base >= LMEM_4BANK_START_OFFSET &&
                         dst->mem_base < LMEM_4BANK_START_OFFSET + LMEM_4BANK_PER_SIZE,
                     "neuron_move", __LINE__,
                     "dst->mem_base >= LMEM_4BANK_START_OFFSET && dst->mem_base < "
                     "(LMEM_4BANK_START_OFFSET + LMEM_4BANK_PER_SIZE)",
                     "Local memory offset of 4 bank copy is not within limits");
    }
    const u64 dst_count = (u64)dst->nsize * dst->csize * dst->hsize * dst->wsize;
    const u64 src_count = (u64)src->nsize * src->csize * src->hsize * src->wsize;
    if (!fill && !bcast)
        QK_ASSERT_AT(dst_count == src_count, "neuron_move", __LINE__, "dst_count == src_count",
                     "dst_count=%lld and src_count=%lld must be the same\n", (long long)dst_count,
                     (long long)src_count);
    // A fill walks its destination through the transposed source index too,
    // so the shapes must match for it as well.
    if (need_transpose)
        QK_ASSERT_AT(src->csize == dst->nsize && src->nsize == dst->csize &&
                         src->hsize == dst->hsize && src->wsize == dst->wsize,
                     "neuron_move", __LINE__,
                     "src->csize == dst->nsize && src->nsize == dst->csize && src->hsize == "
                     "dst->hsize && src->wsize == dst->wsize",
                     "tranpose mode");

    const u64 steps = bcast ? (u64)dst->nsize * dst->hsize * dst->wsize : dst_count;
    u64 src_total_len = 0;
    if (!fill) {
        // A broadcast walks its source over as many elements as one
        // destination channel holds; N grows to cover them.
        u64 src_n = src->nsize;
        const u64 per_n = (u64)src->csize * src->hsize * src->wsize;
        if (src_n > 0 && per_n > 0 && steps / per_n >= src_n && steps > src_n * per_n)
            src_n = (steps + per_n - 1) / per_n;
        src_total_len =
            mul_sat_u64(get_stride_size(src_n, src->csize, src->hsize, src->wsize, src->nstride,
                                    src->cstride, src->hstride, src->wstride, src->is_localmem,
                                    src->mem_idx),
                    src->type_len);
        const u64 src_mem_size = src->is_localmem ? kLaneSize : src_mem->size;
        neuron_src_range_check(src->mem_base, src_total_len, src_mem_size);
    }
    const u64 dst_total_len = mul_sat_u64(view_stride_size(*dst), dst->type_len);
    const u64 dst_mem_base = dst->mem_base + (copy_4bank ? kLastBankCopy : 0);
    const u64 dst_mem_size = dst->is_localmem ? kLaneSize : dst_mem->size;
    neuron_dst_range_check(dst_mem_base, dst_total_len, dst_mem_size);

    move_job j;
    j.steps = steps;
    j.fill = fill;
    j.nc_trans = need_transpose;
    j.four_bank = copy_4bank;
    j.bcast = bcast;
    j.targets = bcast ? dst->csize : 1;
    j.pattern = const_val;
    j.mask = dst->is_localmem ? mask : nullptr;
    j.dst = make_side(*dst, dst_mem, bcast ? 1 : dst->csize);
    if (!fill) {
        j.src = make_side(*src, src_mem, src->csize);
        // Ranges within a lane for local memory, within the memory otherwise.
        if (src_mem == dst_mem) {
            const u64 s0 = src->mem_base, s1 = s0 + src_total_len;
            const u64 d0 = dst->mem_base, d1 = dst_mem_base + dst_total_len;
            j.exact = s0 < d1 && d0 < s1;
        }
        // The four copies of one element land on other elements' copies.
        if (copy_4bank && dst_total_len > LMEM_4BANK_PER_SIZE) j.exact = true;
    }
    if (!need_transpose) {
        merge_runs(&j.dst);
        if (!fill) merge_runs(&j.src);
    }
    with_size(dst->type_len, [&](auto sz) { neuron_walk<decltype(sz)::value>(j); });
}

// ---------------------------------------------------------------------------
// General copy and general broadcast.

void general_move(u64 src_start_offset, u64 dst_start_offset, u64 data_count, uint32_t type_size,
                  bool fill, uint32_t const_val, bool bcast, u64 broadcast_c,
                  const CONTINUOUS_MEM *src_mem, const CONTINUOUS_MEM *dst_mem, const u64 *mask) {
    const u64 nbytes = mul_sat_u64(type_size, data_count);
    if (!fill)
        DMA_RANGE_CHECK("general_move",
                        "(0 == 0) && (u64)(src_start_offset) < (u64)src_mem->size && "
                        "((u64)(src_start_offset) + (u64)(type_size * data_count)) <= "
                        "(u64)src_mem->size",
                        src_start_offset, nbytes, src_mem->size);
    if (bcast) {
        QK_ASSERT_AT(dst_mem->type == MEM_TYPE_LOCAL, "general_move", __LINE__,
                     "dst_mem->type == MEM_TYPE_LOCAL",
                     "DMA_general broadcast only support dst is local memory");
        QK_ASSERT_AT(broadcast_c > 0, "general_move", __LINE__, "broadcast_c > 0", "none.");
        const u64 npu_idx = dst_start_offset / kLaneSize;
        QK_ASSERT_AT(npu_idx + broadcast_c <= NPU_NUM, "general_move", __LINE__,
                     "npu_idx + broadcast_c <= NPU_NUM",
                     "The end npu idx of DMA_general broadcast cannot be larger than NPU_NUM");
        const u64 last_lmem_start_offset = dst_start_offset + (broadcast_c - 1) * kLaneSize;
        DMA_RANGE_CHECK("general_move",
                        "(0 == 0) && (u64)(last_lmem_start_offset) < (u64)dst_mem->size && "
                        "((u64)(last_lmem_start_offset) + (u64)(type_size * data_count)) <= "
                        "(u64)dst_mem->size",
                        last_lmem_start_offset, nbytes, dst_mem->size);
    } else {
        DMA_RANGE_CHECK("general_move",
                        "(0 == 0) && (u64)(dst_start_offset) < (u64)dst_mem->size && "
                        "((u64)(dst_start_offset) + (u64)(type_size * data_count)) <= "
                        "(u64)dst_mem->size",
                        dst_start_offset, nbytes, dst_mem->size);
    }
    // Local memory is one buffer of 64 lanes; a run may cross lanes.
    const uint8_t *s = fill ? nullptr : src_mem->raw_ptr + src_start_offset;
    const bool local = dst_mem->type == MEM_TYPE_LOCAL;
    const u64 copies = bcast ? broadcast_c : 1;
    for (u64 k = 0; k < copies; k++) {
        const u64 d_off = dst_start_offset + k * kLaneSize;
        u64 done = 0;
        while (done < nbytes) {
            u64 piece = nbytes - done;
            bool on = true;
            if (local && mask) {
                const u64 off = d_off + done;
                piece = std::min(piece, kLaneSize - off % kLaneSize);
                on = lane_enabled(mask, off / kLaneSize % NPU_NUM);
            }
            if (on) {
                uint8_t *d = dst_mem->raw_ptr + d_off + done;
                if (fill)
                    fill_run(d, const_val, piece / type_size, type_size);
                else
                    copy_run(d, s + done, piece, type_size);
            }
            done += piece;
        }
    }
}

// ---------------------------------------------------------------------------
// Matrix move.

// The lane writes of the matrix move (set_lane_writes); the model's choice
// unless a test fixed it.
std::atomic<int> g_lane_writes{qk::model::LANE_WRITES_AUTO};

// The sanitizers do not see streaming stores: under them the model's own
// choice keeps the ordinary ones.
constexpr bool kStreamByChoice = !QK_ADDRESS_SANITIZER && !QK_THREAD_SANITIZER;

// Time-stamp ticks above which the stores of one section had to fetch their
// lines: some 100 ns at the usual 2.5 to 3.5 GHz of the counter. Stores into
// lines this core holds alone take a few tens of ticks with the fences.
constexpr uint64_t kFetchedTicks = 250;

// BYTES (a multiple of 16) from s to d (16-byte aligned) with streaming
// stores, which write the destination's lines without reading them first.
template <size_t BYTES>
inline void stream_run(uint8_t *d, const uint8_t *s) {
    static_assert(BYTES % 16 == 0, "whole 16-byte units");
    for (size_t o = 0; o < BYTES; o += 16)
        _mm_stream_si128((__m128i *)(d + o), _mm_loadu_si128((const __m128i *)(s + o)));
}

// Copies BYTES with ordinary stores; true when they had to fetch their lines
// (their time, fenced on both sides, above kFetchedTicks).
template <size_t BYTES>
bool copy_fetched(uint8_t *d, const uint8_t *s) {
    _mm_mfence();
    const uint64_t t0 = __rdtsc();
    memcpy(d, s, BYTES);
    _mm_mfence();
    return __rdtsc() - t0 > kFetchedTicks;
}

// The plain matrix move between system memory and the lanes when the two
// cannot overlap (system memory is not local memory): each copy is one
// section of one row, and no copy touches another's bytes, so their order
// leaves every byte as it is. The rows are taken kBand at a time, section by
// section: each lane then takes kBand sections one after another instead of
// all lanes one section each (lanes a whole lane size apart share their
// cache sets), and each band's system rows stay in the cache while its
// sections are taken.
//
// Whole sections moved into the lanes may go with streaming stores. The lines
// a load writes were read by the tensor engine's thread in the commands
// before, and its core keeps copies: an ordinary store must first take each
// line over from that core, one after another, which costs several times the
// copy (some 4 us for 16 KiB where the two engine threads run on cores apart,
// against 0.7 us). A streaming store writes the line whole without taking it
// over; the engine that reads the section next fetches it from memory as it
// would have from the other core. Where the lanes are this core's alone (one
// thread runs the engines, or their threads share a core's caches) the
// ordinary stores are the faster ones, and the reader finds the lines in the
// cache: so the move times the stores of its first section and streams the
// rest only when those had to fetch their lines. The fence at the end orders
// the streamed bytes before the finished id that the engine thread publishes
// after the command.
template <int SZ>
void matrix_walk_apart(uint8_t *sys, const local_mem *lm, u64 lm_offset, u64 lane0,
                       bool from_localmem, u64 lm_rows, u64 sec_num, u64 sec_size, u64 last_len,
                       u64 row_stride, u64 nstride, u64 cstride, const u64 *mask) {
    constexpr u64 kBand = 8;
    const int writes = g_lane_writes.load(std::memory_order_relaxed);
    bool timed = from_localmem || writes != qk::model::LANE_WRITES_AUTO || !kStreamByChoice;
    bool stream = !from_localmem && writes == qk::model::LANE_WRITES_STREAM;
    bool streamed = false;
    auto band = [&](auto bytes) {
        constexpr size_t kBytes = decltype(bytes)::value;
        for (u64 r0 = 0; r0 < lm_rows; r0 += kBand) {
            const u64 r1 = std::min(lm_rows, r0 + kBand);
            for (u64 s = 0; s < sec_num; s++) {
                const u64 lc = lane0 + s, lane = lc % NPU_NUM;
                if (!from_localmem && !lane_enabled(mask, lane)) continue;
                const u64 len = s + 1 == sec_num ? last_len : sec_size;
                uint8_t *lp = lm->mem_arr[lane] + lm_offset + SZ * (lc / NPU_NUM * cstride + r0 * nstride);
                uint8_t *sp = sys + SZ * (r0 * row_stride + s * sec_size);
                for (u64 r = r0; r < r1; r++, lp += SZ * nstride, sp += SZ * row_stride) {
                    uint8_t *d = from_localmem ? sp : lp;
                    const uint8_t *from = from_localmem ? lp : sp;
                    data_move_check(d, from);
                    if (kBytes == 0 || len * SZ != kBytes) {
                        memcpy(d, from, len * SZ);
                    } else if (!timed) {
                        timed = true;
                        stream = copy_fetched<kBytes>(d, from);
                    } else if (stream && ((uintptr_t)d & 15) == 0) {
                        stream_run<kBytes>(d, from);
                        streamed = true;
                    } else {
                        memcpy(d, from, kBytes);
                    }
                }
            }
        }
    };
    // A section of one or two lane rows (64 or 128 bytes) is the usual size.
    if (sec_size * SZ == 64)
        band(std::integral_constant<size_t, 64>{});
    else if (sec_size * SZ == 128)
        band(std::integral_constant<size_t, 128>{});
    else
        band(std::integral_constant<size_t, 0>{});
    if (streamed) _mm_sfence();
}

template <int SZ>
void matrix_walk(uint8_t *sys, const local_mem *lm, u64 lm_offset, u64 lane0, bool from_localmem,
                 bool transpose, u64 lm_rows, u64 sec_num, u64 sec_size, u64 last_len,
                 u64 row_stride, u64 nstride, u64 cstride, const u64 *mask) {
    for (u64 r = 0; r < lm_rows; r++) {
        for (u64 s = 0; s < sec_num; s++) {
            const u64 lc = lane0 + s, lane = lc % NPU_NUM;
            if (!from_localmem && !lane_enabled(mask, lane)) continue;
            const u64 len = s + 1 == sec_num ? last_len : sec_size;
            uint8_t *lp = lm->mem_arr[lane] + lm_offset + SZ * (lc / NPU_NUM * cstride + r * nstride);
            if (!transpose) {
                uint8_t *sp = sys + SZ * (r * row_stride + s * sec_size);
                if (from_localmem)
                    copy_run(sp, lp, len * SZ, SZ);
                else
                    copy_run(lp, sp, len * SZ, SZ);
                continue;
            }
            for (u64 k = 0; k < len; k++) {
                uint8_t *sp = sys + SZ * ((s * sec_size + k) * row_stride + r);
                uint8_t *d = from_localmem ? sp : lp + k * SZ;
                const uint8_t *from = from_localmem ? lp + k * SZ : sp;
                if (d == from) continue;
                data_move_check(d, from);
                copy_elem<SZ>(d, from);
            }
        }
    }
}

// The matrix move's range check of its rows in system memory, in one place:
// a layer that checks a whole matrix before its first command prints the
// refusal the move would print.
void matrix_sys_range_check(u64 gm_offset, u64 len, u64 size) {
    DMA_RANGE_CHECK("matrix_move",
                    "(0 == 0) && (u64)(gm_offset) < (u64)sys_mem->size && "
                    "((u64)(gm_offset) + (u64)(row_stride * rows * gm_dlen)) <= (u64)sys_mem->size",
                    gm_offset, len, size);
}

void matrix_move(u64 gm_offset, u64 lm_offset, u64 lane0, uint32_t type_len, bool from_localmem,
                 u64 rows, u64 cols, u64 sec_size, u64 lm_nsize, u64 lm_csize, bool stride_en,
                 u64 row_stride, u64 nstride, u64 cstride, bool transpose,
                 const CONTINUOUS_MEM *sys_mem, const local_mem *p_local_mem, const u64 *mask) {
    QK_ASSERT_AT(sec_size > 0, "matrix_move", __LINE__, "sec_size > 0", "none.");
    const u64 lm_rows = transpose ? cols : rows;
    const u64 lm_cols = transpose ? rows : cols;
    const u64 sec_num = (lm_cols + sec_size - 1) / sec_size;
    QK_ASSERT_AT(lm_nsize == lm_rows, "matrix_move", __LINE__, "lm_nsize == lm_rows", "none.");
    QK_ASSERT_AT(lm_csize == sec_num, "matrix_move", __LINE__, "lm_csize == sec_num", "none.");
    if (!stride_en) {
        cstride = align_up_u64(sec_size, eu_num(type_len));
        nstride = (lane0 + sec_num + NPU_NUM - 1) / NPU_NUM * cstride;
        row_stride = cols;
    }
    const u64 lane_size = (u64)p_local_mem->size_per_mem;
    DMA_RANGE_CHECK("matrix_move",
                    "(0 == 0) && (u64)(lm_offset) < (u64)p_local_mem->size_per_mem && "
                    "((u64)(lm_offset) + (u64)(nstride * lm_rows * lm_dlen)) <= "
                    "(u64)p_local_mem->size_per_mem",
                    lm_offset, mul_sat_u64(mul_sat_u64(nstride, lm_rows), type_len), lane_size);
    // What the walk reaches in a lane: the last row's last slot plus one
    // section, whatever the strides say.
    u64 lm_span_len = 0;
    if (lm_rows > 0 && sec_num > 0) {
        const u64 last_slot = (lane0 + sec_num - 1) / NPU_NUM;
        lm_span_len = add_sat_u64(add_sat_u64(mul_sat_u64(lm_rows - 1, nstride), mul_sat_u64(last_slot, cstride)),
                              sec_size);
    }
    DMA_RANGE_CHECK("matrix_move",
                    "(0 == 0) && (u64)(lm_offset) < (u64)p_local_mem->size_per_mem && "
                    "((u64)(lm_offset) + (u64)(lm_span * lm_dlen)) <= "
                    "(u64)p_local_mem->size_per_mem",
                    lm_offset, mul_sat_u64(lm_span_len, type_len), lane_size);
    matrix_sys_range_check(gm_offset, mul_sat_u64(mul_sat_u64(row_stride, rows), type_len),
                           sys_mem->size);
    // What the walk reaches in system memory: the last row plus cols elements.
    const u64 gm_span_len =
        rows > 0 && cols > 0 ? add_sat_u64(mul_sat_u64(rows - 1, row_stride), cols) : 0;
    DMA_RANGE_CHECK("matrix_move",
                    "(0 == 0) && (u64)(gm_offset) < (u64)sys_mem->size && "
                    "((u64)(gm_offset) + (u64)(gm_span * gm_dlen)) <= (u64)sys_mem->size",
                    gm_offset, mul_sat_u64(gm_span_len, type_len), sys_mem->size);
    QK_ASSERT_AT(!from_localmem || rows == 1 || row_stride >= cols, "matrix_move", __LINE__,
                 "!from_localmem || rows == 1 || row_stride >= cols",
                 "dst addr must not be overlapped! dir = L2S, rows=%d, row_stride=%d, cols=%d\n",
                 (int)rows, (int)row_stride, (int)cols);

    const u64 rem = sec_num ? lm_cols % sec_size : 0;
    const u64 last_len = rem ? rem : sec_size;
    uint8_t *sys = sys_mem->raw_ptr + gm_offset;
    const bool apart = sys_mem->type != MEM_TYPE_LOCAL;
    with_size(type_len, [&](auto sz) {
        if (apart && !transpose) {
            matrix_walk_apart<decltype(sz)::value>(sys, p_local_mem, lm_offset, lane0,
                                                   from_localmem, lm_rows, sec_num, sec_size,
                                                   last_len, row_stride, nstride, cstride, mask);
            return;
        }
        matrix_walk<decltype(sz)::value>(sys, p_local_mem, lm_offset, lane0, from_localmem,
                                         transpose, lm_rows, sec_num, sec_size, last_len,
                                         row_stride, nstride, cstride, mask);
    });
}

// ---------------------------------------------------------------------------
// C/W transpose: source (N, C, H, W) to destination (N, W, H, C).

template <int SZ>
void cw_walk(const walk_side &S, const walk_side &D, u64 N, u64 C, u64 H, u64 W, const u64 *mask) {
    u64 lane = 0;
    for (u64 n = 0; n < N; n++) {
        for (u64 w = 0; w < W; w++) {
            at(D, n, w, 0, 0, &lane);
            if (!lane_enabled(mask, lane)) continue;
            for (u64 h = 0; h < H; h++) {
                uint8_t *dp = at(D, n, w, h, 0, &lane);
                if (!S.local) {
                    const uint8_t *sp = at(S, n, 0, h, w, &lane);
                    for (u64 c = 0; c < C; c++) copy_elem<SZ>(dp + c * SZ, sp + c * S.cs);
                    continue;
                }
                for (u64 c = 0; c < C; c++) {
                    u64 src_lane;
                    copy_elem<SZ>(dp + c * SZ, at(S, n, c, h, w, &src_lane));
                }
            }
        }
    }
}

void cw_trans(const neuron_info_t &src, const neuron_info_t &dst, const CONTINUOUS_MEM *src_mem,
              const CONTINUOUS_MEM *dst_mem, const u64 *mask) {
    const u64 N = src.nsize, C = src.csize, H = src.hsize, W = src.wsize;
    const u64 type_len = src.type_len;
    const u64 src_base = src.mem_base, dst_base = dst.mem_base;
    const u64 src_str_size = get_stride_size(N, C, H, W, src.nstride, src.cstride, src.hstride, 1,
                                             src.is_localmem, src.mem_idx);
    const u64 src_len = mul_sat_u64(src_str_size, type_len);
    if (src.is_localmem)
        DMA_RANGE_CHECK("cw_trans",
                        "(0 == 0) && (u64)(src_base) < (u64)p_local_mem->size_per_mem && "
                        "((u64)(src_base) + (u64)(src_str_size * type_len)) <= "
                        "(u64)p_local_mem->size_per_mem",
                        src_base, src_len, kLaneSize);
    else
        DMA_RANGE_CHECK("cw_trans",
                        "(0 == 0) && (u64)(src_base) < (u64)src_mem->size && "
                        "((u64)(src_base) + (u64)(src_str_size * type_len)) <= (u64)src_mem->size",
                        src_base, src_len, src_mem->size);
    const u64 dst_str_size = get_stride_size(N, W, H, C, dst.nstride, dst.cstride, dst.hstride, 1,
                                             dst.is_localmem, dst.mem_idx);
    const u64 dst_len = mul_sat_u64(dst_str_size, type_len);
    if (dst.is_localmem)
        DMA_RANGE_CHECK("cw_trans",
                        "(0 == 0) && (u64)(dst_base) < (u64)p_local_mem->size_per_mem && "
                        "((u64)(dst_base) + (u64)(dst_str_size * type_len)) <= "
                        "(u64)p_local_mem->size_per_mem",
                        dst_base, dst_len, kLaneSize);
    else
        DMA_RANGE_CHECK("cw_trans",
                        "(0 == 0) && (u64)(dst_base) < (u64)dst_mem->size && "
                        "((u64)(dst_base) + (u64)(dst_str_size * type_len)) <= (u64)dst_mem->size",
                        dst_base, dst_len, dst_mem->size);
    if (src_mem->type == dst_mem->type) {
        const u64 src_end_addr = src_base + src_len, dst_end_addr = dst_base + dst_len;
        QK_ASSERT_AT(src_end_addr <= dst_base || src_base >= dst_end_addr, "cw_trans", __LINE__,
                     "(src_end_addr <= dst_base || src_base >= dst_end_addr)",
                     "dst [0x%llx, 0x%llx) overlapped src [0x%llx, 0x%llx)\n",
                     (unsigned long long)dst_base, (unsigned long long)dst_end_addr,
                     (unsigned long long)src_base, (unsigned long long)src_end_addr);
    }
    neuron_info_t s = src, d = dst;
    s.wstride = 1;
    d.wstride = 1;
    const walk_side S = make_side(s, src_mem, C);
    const walk_side D = make_side(d, dst_mem, W);
    const u64 *m = dst.is_localmem ? mask : nullptr;
    with_size(src.type_len, [&](auto sz) { cw_walk<decltype(sz)::value>(S, D, N, C, H, W, m); });
}

// ---------------------------------------------------------------------------
// Masked select and nonzero: sources laid out by the engine's own strides.

struct dense_view {
    uint8_t *sys = nullptr;
    uint8_t *const *lanes = nullptr;
    u64 base = 0;   // offset within the lane, or within the memory
    u64 lane0 = 0;
    bool local = false;
    u64 nstride = 0;  // elements
    u64 ns = 0, cs = 0, hs = 0;  // bytes
};

dense_view make_dense(const CONTINUOUS_MEM *mem, u64 offset, u64 C, u64 H, u64 W,
                      uint32_t type_len) {
    dense_view v;
    v.local = mem->type == MEM_TYPE_LOCAL;
    u64 cs;
    if (v.local) {
        int idx = 0;
        convert_localmem_start_offset(offset, NPU_NUM, LOCAL_MEM_SIZE, &idx, &v.base);
        v.lane0 = (u64)idx;
        v.lanes = mem->local_view->mem_arr;
        cs = align_up_u64(H * W, eu_num(type_len));
        v.nstride = (v.lane0 + C + NPU_NUM - 1) / NPU_NUM * cs;
    } else {
        v.base = offset;
        v.sys = mem->raw_ptr + offset;
        cs = H * W;
        v.nstride = mul_sat_u64(C, cs);
    }
    v.ns = mul_sat_u64(v.nstride, type_len);
    v.cs = cs * type_len;
    v.hs = W * type_len;
    return v;
}

inline const uint8_t *row_at(const dense_view &v, u64 n, u64 c, u64 h) {
    const u64 off = n * v.ns + h * v.hs;
    if (!v.local) return v.sys + off + c * v.cs;
    const u64 lc = v.lane0 + c;
    return v.lanes[lc % NPU_NUM] + v.base + off + lc / NPU_NUM * v.cs;
}

// The source (or mask) span of a masked select or nonzero: N whole N steps.
void check_dense_span(const char *func, const dense_view &v, u64 N, uint32_t type_len,
                      const CONTINUOUS_MEM *mem, bool is_mask) {
    const u64 len = mul_sat_u64(mul_sat_u64(N, v.nstride), type_len);
    if (is_mask) {
        if (v.local)
            DMA_RANGE_CHECK(func,
                            "(0 == 0) && (u64)(mask_base) < (u64)p_local_mem->size_per_mem && "
                            "((u64)(mask_base) + (u64)(nsize * mask_nstride * mask_type_len)) <= "
                            "(u64)p_local_mem->size_per_mem",
                            v.base, len, kLaneSize);
        else
            DMA_RANGE_CHECK(func,
                            "(0 == 0) && (u64)(mask_base) < (u64)mask_mem->size && "
                            "((u64)(mask_base) + (u64)(nsize * mask_nstride * mask_type_len)) <= "
                            "(u64)mask_mem->size",
                            v.base, len, mem->size);
        return;
    }
    if (v.local)
        DMA_RANGE_CHECK(func,
                        "(0 == 0) && (u64)(src_base) < (u64)p_local_mem->size_per_mem && "
                        "((u64)(src_base) + (u64)(nsize * src_nstride * src_type_len)) <= "
                        "(u64)p_local_mem->size_per_mem",
                        v.base, len, kLaneSize);
    else
        DMA_RANGE_CHECK(func,
                        "(0 == 0) && (u64)(src_base) < (u64)src_mem->size && "
                        "((u64)(src_base) + (u64)(nsize * src_nstride * src_type_len)) <= "
                        "(u64)src_mem->size",
                        v.base, len, mem->size);
}

void check_filter_output(const char *func, u64 dst_base, u64 count, uint32_t dst_type_len,
                         const CONTINUOUS_MEM *dst_mem) {
    DMA_RANGE_CHECK(func,
                    "(0 == 0) && (u64)(dst_base) < (u64)dst_mem->size && ((u64)(dst_base) + "
                    "(u64)(count * dst_type_len)) <= (u64)dst_mem->size",
                    dst_base, mul_sat_u64(count, dst_type_len), dst_mem->size);
}

template <typename ZT>
u64 count_nonzero(const dense_view &v, u64 N, u64 C, u64 H, u64 W) {
    u64 count = 0;
    for (u64 n = 0; n < N; n++)
        for (u64 c = 0; c < C; c++)
            for (u64 h = 0; h < H; h++) {
                const uint8_t *row = row_at(v, n, c, h);
                for (u64 w = 0; w < W; w++) count += !ZT::zero(row + w * ZT::kSize);
            }
    return count;
}

// Writes the selected elements in order, at most limit of them (the number
// the destination check covered); returns how many it wrote.
template <int SZ, typename ZT>
u64 select_walk(const dense_view &sv, const dense_view &mv, uint8_t *dst, u64 N, u64 C, u64 H,
                u64 W, u64 limit) {
    u64 count = 0;
    for (u64 n = 0; n < N; n++)
        for (u64 c = 0; c < C; c++)
            for (u64 h = 0; h < H; h++) {
                const uint8_t *srow = row_at(sv, n, c, h), *mrow = row_at(mv, n, c, h);
                for (u64 w = 0; w < W; w++) {
                    if (ZT::zero(mrow + w * ZT::kSize)) continue;
                    if (count == limit) return count;
                    copy_elem<SZ>(dst + count * SZ, srow + w * SZ);
                    count++;
                }
            }
    return count;
}

u64 move_data_with_mask(u64 N, u64 C, u64 H, u64 W, u64 src_offset, u64 mask_offset,
                        u64 dst_offset, uint32_t src_type_len, uint32_t mask_format,
                        const CONTINUOUS_MEM *src_mem, const CONTINUOUS_MEM *mask_mem,
                        const CONTINUOUS_MEM *dst_mem) {
    QK_ASSERT_AT(dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2,
                 "move_data_with_mask", __LINE__,
                 "dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2",
                 "The dst of DMA masked select must be global memory or L2");
    const dense_view sv = make_dense(src_mem, src_offset, C, H, W, src_type_len);
    check_dense_span("move_data_with_mask", sv, N, src_type_len, src_mem, false);
    const uint32_t mask_type_len = prec_type_len(mask_format);
    const dense_view mv = make_dense(mask_mem, mask_offset, C, H, W, mask_type_len);
    check_dense_span("move_data_with_mask", mv, N, mask_type_len, mask_mem, true);
    if (N * C * H * W == 0) return 0;
    u64 written = 0;
    mask_is_zero(mask_format, [&](auto zt) {
        using ZT = decltype(zt);
        const u64 count = count_nonzero<ZT>(mv, N, C, H, W);
        check_filter_output("move_data_with_mask", dst_offset, count, src_type_len, dst_mem);
        uint8_t *dst = dst_mem->raw_ptr + dst_offset;
        with_size(src_type_len, [&](auto sz) {
            written = select_walk<decltype(sz)::value, ZT>(sv, mv, dst, N, C, H, W, count);
        });
    });
    return written;
}

template <int ISZ, typename ZT>
u64 nonzero_walk(const dense_view &sv, uint8_t *dst, u64 N, u64 C, u64 H, u64 W, uint32_t first,
                 u64 limit) {
    constexpr uint32_t kIdxMask = ISZ == 4 ? 0xffffffffu : (1u << (8 * ISZ)) - 1;
    uint32_t idx = first & kIdxMask;
    u64 count = 0;
    for (u64 n = 0; n < N; n++)
        for (u64 c = 0; c < C; c++)
            for (u64 h = 0; h < H; h++) {
                const uint8_t *row = row_at(sv, n, c, h);
                for (u64 w = 0; w < W; w++, idx = (idx + 1) & kIdxMask) {
                    if (ZT::zero(row + w * ZT::kSize)) continue;
                    if (count == limit) return count;
                    memcpy(dst + count * ISZ, &idx, ISZ);
                    count++;
                }
            }
    return count;
}

u64 nonzero_move(u64 N, u64 C, u64 H, u64 W, u64 src_offset, u64 dst_offset, uint32_t src_format,
                 uint32_t dst_format, const CONTINUOUS_MEM *src_mem, const CONTINUOUS_MEM *dst_mem,
                 uint32_t first_index) {
    QK_ASSERT_AT(dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2, "nonzero_move",
                 __LINE__, "dst_mem->type == MEM_TYPE_GLOBAL || dst_mem->type == MEM_TYPE_L2",
                 "The dst of DMA nonzero must be global memory or L2");
    QK_ASSERT_AT(dst_format == 4 || dst_format == 3 || dst_format == 0, "nonzero_move", __LINE__,
                 "dst_format == 4 || dst_format == 3 || dst_format == 0", "none.");
    const uint32_t src_type_len = prec_type_len(src_format);
    const dense_view sv = make_dense(src_mem, src_offset, C, H, W, src_type_len);
    check_dense_span("nonzero_move", sv, N, src_type_len, src_mem, false);
    if (N * C * H * W == 0) return 0;
    const uint32_t idx_len = prec_type_len(dst_format);
    u64 written = 0;
    mask_is_zero(src_format, [&](auto zt) {
        using ZT = decltype(zt);
        const u64 count = count_nonzero<ZT>(sv, N, C, H, W);
        check_filter_output("nonzero_move", dst_offset, count, idx_len, dst_mem);
        uint8_t *dst = dst_mem->raw_ptr + dst_offset;
        with_size(idx_len, [&](auto isz) {
            written = nonzero_walk<decltype(isz)::value, ZT>(sv, dst, N, C, H, W, first_index,
                                                             count);
        });
    });
    return written;
}

// ---------------------------------------------------------------------------
// Row gather and row scatter.

struct sg_views {
    neuron_info_t src, dst, index;
};

void check_sg_views(const char *func, const sg_views &v, bool gather) {
    const neuron_info_t *src = &v.src, *dst = &v.dst, *index = &v.index;
    QK_ASSERT_AT(src->wstride == 1, func, __LINE__, "src->wstride == 1", "none.");
    QK_ASSERT_AT(index->wstride == 1, func, __LINE__, "index->wstride == 1", "none.");
    QK_ASSERT_AT(dst->wstride == 1, func, __LINE__, "dst->wstride == 1", "none.");
    QK_ASSERT_AT(src->nsize == 1, func, __LINE__, "src->nsize == 1", "none.");
    QK_ASSERT_AT(index->nsize == 1, func, __LINE__, "index->nsize == 1", "none.");
    QK_ASSERT_AT(dst->nsize == 1, func, __LINE__, "dst->nsize == 1", "none.");
    QK_ASSERT_AT(src->wsize == dst->wsize, func, __LINE__, "src->wsize == dst->wsize", "none.");
    if (gather)
        QK_ASSERT_AT(index->hsize == dst->hsize, func, __LINE__, "index->hsize == dst->hsize",
                     "none.");
    else
        QK_ASSERT_AT(index->hsize == src->hsize, func, __LINE__, "index->hsize == src->hsize",
                     "none.");
    QK_ASSERT_AT(index->format == INT32, func, __LINE__, "index->format == 4", "none.");
    if (src->csize != index->csize)
        QK_ASSERT_AT(src->csize == 1 || index->csize == 1, func, __LINE__,
                     "src->csize == 1 || index->csize == 1", "none.");
}

void check_sg_bounds(const char *func, const sg_views &v, const CONTINUOUS_MEM *src_mem,
                     const CONTINUOUS_MEM *dst_mem, const CONTINUOUS_MEM *index_mem) {
    const neuron_info_t *src = &v.src, *dst = &v.dst, *index = &v.index;
    const u64 src_total_len = mul_sat_u64(view_stride_size(*src), src->type_len);
    const u64 src_mem_size = src->is_localmem ? kLaneSize : src_mem->size;
    DMA_RANGE_CHECK(func,
                    "(0 == 0) && (u64)(src->mem_base) < (u64)src_mem_size && "
                    "((u64)(src->mem_base) + (u64)(src_total_len)) <= (u64)src_mem_size",
                    src->mem_base, src_total_len, src_mem_size);
    const u64 index_total_len = mul_sat_u64(view_stride_size(*index), index->type_len);
    const u64 index_mem_size = index->is_localmem ? kLaneSize : index_mem->size;
    DMA_RANGE_CHECK(func,
                    "(0 == 0) && (u64)(index->mem_base) < (u64)index_mem_size && "
                    "((u64)(index->mem_base) + (u64)(index_total_len)) <= (u64)index_mem_size",
                    index->mem_base, index_total_len, index_mem_size);
    const u64 dst_total_len = mul_sat_u64(view_stride_size(*dst), dst->type_len);
    const u64 dst_mem_size = dst->is_localmem ? kLaneSize : dst_mem->size;
    DMA_RANGE_CHECK(func,
                    "(0 == 0) && (u64)(dst->mem_base) < (u64)dst_mem_size && "
                    "((u64)(dst->mem_base) + (u64)(dst_total_len)) <= (u64)dst_mem_size",
                    dst->mem_base, dst_total_len, dst_mem_size);
}

struct sg_sides {
    walk_side src, dst, index;
};

sg_sides make_sg_sides(const sg_views &v, const CONTINUOUS_MEM *src_mem,
                       const CONTINUOUS_MEM *dst_mem, const CONTINUOUS_MEM *index_mem) {
    return {make_side(v.src, src_mem, v.src.csize), make_side(v.dst, dst_mem, v.dst.csize),
            make_side(v.index, index_mem, v.index.csize)};
}

uint32_t read_index(const walk_side &ix, u64 c, u64 h) {
    u64 lane;
    uint32_t i;
    memcpy(&i, at(ix, 0, c, h, 0, &lane), 4);
    return i;
}

void dma_gather(const sg_views &v, uint32_t const_val, const CONTINUOUS_MEM *src_mem,
                const CONTINUOUS_MEM *dst_mem, const CONTINUOUS_MEM *index_mem, const u64 *mask) {
    check_sg_views("dma_gather", v, true);
    check_sg_bounds("dma_gather", v, src_mem, dst_mem, index_mem);
    const sg_sides s = make_sg_sides(v, src_mem, dst_mem, index_mem);
    const u64 size = v.src.type_len, row_bytes = (u64)v.src.wsize * size;
    const u64 src_h = v.src.hsize;
    u64 lane = 0;
    for (u64 c = 0; c < v.dst.csize; c++) {
        const u64 sc = v.src.csize == 1 ? 0 : c, ic = v.index.csize == 1 ? 0 : c;
        at(s.dst, 0, c, 0, 0, &lane);
        if (v.dst.is_localmem && !lane_enabled(mask, lane)) continue;
        if (row_bytes == size) {
            // Rows of one element (element-wise gathers): a fixed-size copy
            // per row, which is what the run copy does for one element.
            // Addresses are linear in h on every side: each side's row 0
            // of the channel once, then steps of its h stride.
            u64 other_lane;
            uint8_t *d = at(s.dst, 0, c, 0, 0, &lane);
            const uint8_t *ix = at(s.index, 0, ic, 0, 0, &other_lane);
            const uint8_t *src0 = at(s.src, 0, sc, 0, 0, &other_lane);
            const u64 dhs = s.dst.hs, ihs = s.index.hs, shs = s.src.hs;
            with_size((uint32_t)size, [&](auto SZ) {
                for (u64 h = 0; h < v.dst.hsize; h++, d += dhs, ix += ihs) {
                    uint32_t i;
                    memcpy(&i, ix, 4);
                    if (i >= src_h) {
                        fill_run(d, const_val, 1, (uint32_t)size);
                        continue;
                    }
                    const uint8_t *from = src0 + (u64)i * shs;
                    if (d != from) copy_elem<SZ()>(d, from);
                }
            });
            continue;
        }
        for (u64 h = 0; h < v.dst.hsize; h++) {
            const uint32_t i = read_index(s.index, ic, h);
            uint8_t *d = at(s.dst, 0, c, h, 0, &lane);
            if (i < src_h)
                copy_run(d, at(s.src, 0, sc, i, 0, &lane), row_bytes, (uint32_t)size);
            else
                fill_run(d, const_val, v.src.wsize, (uint32_t)size);
        }
    }
}

void dma_scatter(const sg_views &v, const CONTINUOUS_MEM *src_mem, const CONTINUOUS_MEM *dst_mem,
                 const CONTINUOUS_MEM *index_mem, const u64 *mask) {
    check_sg_views("dma_scatter", v, false);
    check_sg_bounds("dma_scatter", v, src_mem, dst_mem, index_mem);
    const sg_sides s = make_sg_sides(v, src_mem, dst_mem, index_mem);
    const u64 size = v.src.type_len, row_bytes = (u64)v.src.wsize * size;
    const u64 dst_h = v.dst.hsize;
    u64 lane = 0;
    for (u64 c = 0; c < v.dst.csize; c++) {
        const u64 sc = v.src.csize == 1 ? 0 : c, ic = v.index.csize == 1 ? 0 : c;
        at(s.dst, 0, c, 0, 0, &lane);
        if (v.dst.is_localmem && !lane_enabled(mask, lane)) continue;
        for (u64 h = 0; h < v.src.hsize; h++) {
            const uint32_t i = read_index(s.index, ic, h);
            if (i >= dst_h) continue;
            copy_run(at(s.dst, 0, c, i, 0, &lane), at(s.src, 0, sc, h, 0, &lane), row_bytes,
                     (uint32_t)size);
        }
    }
}

// ---------------------------------------------------------------------------
// The command.

u64 addr40(const uint32_t *cmd, uint32_t lo, uint32_t hi) {
    return (u64)fld(cmd, hi) << 32 | fld(cmd, lo);
}

CONTINUOUS_MEM *resolve(int node_idx, u64 addr) { return get_continuous_mem(node_idx, addr); }

// The alignment and memory checks of a command's two sides, in one place
// each: a layer that checks an operand before its first command prints the
// refusal the command would print.
void check_dst_aligned(u64 dst_addr, u64 type_mask, int align) {
    QK_ASSERT_AT((dst_addr & type_mask) == 0, "global_dma", __LINE__,
                 "(dst_start_offset & type_mask) == 0", "%s = 0x%llx should aliged by %d\n",
                 "dst_start_offset", (unsigned long long)dst_addr, align);
}

void check_src_aligned(u64 src_addr, u64 type_mask, int align) {
    QK_ASSERT_AT((src_addr & type_mask) == 0, "global_dma", __LINE__,
                 "(src_start_offset & type_mask) == 0", "%s = 0x%llx should aliged by %d\n",
                 "src_start_offset", (unsigned long long)src_addr, align);
}

CONTINUOUS_MEM *resolve_src(int node_idx, u64 src_addr) {
    CONTINUOUS_MEM *mem = resolve(node_idx, src_addr);
    QK_ASSERT_AT(mem, "global_dma", __LINE__, "src_mem",
                 "cannot get valid mem by src_addr = 0x%llx\n", (unsigned long long)src_addr);
    return mem;
}

CONTINUOUS_MEM *resolve_dst(int node_idx, u64 dst_addr) {
    CONTINUOUS_MEM *mem = resolve(node_idx, dst_addr);
    QK_ASSERT_AT(mem, "global_dma", __LINE__, "dst_mem",
                 "cannot get valid mem by dst_addr = 0x%llx\n", (unsigned long long)dst_addr);
    return mem;
}

// Gather and scatter read their shapes and strides in their own arrangement;
// N is 1 and every W stride 1, the index has W 1 and 32-bit elements.
// With a C/W special function the destination becomes (1, W, H, C) first,
// as for every C/W transpose.
sg_views read_sg_views(const uint32_t *cmd, bool gather, bool cw, bool stride_en,
                       neuron_info_t src, neuron_info_t dst, neuron_info_t index) {
    const u64 src_c = fld(cmd, GDMA_SG_SRC_C), src_h = fld(cmd, GDMA_SG_SRC_H);
    const u64 w = fld(cmd, GDMA_SG_W16), dst_h = fld(cmd, GDMA_SG_DST_H);
    const u64 idx_c = fld(cmd, GDMA_SG_IDX_C);
    const u64 dst_c = std::max(src_c, idx_c);
    const u64 idx_h = gather ? dst_h : src_h;
    set_shape(&src, 1, src_c, src_h, w);
    if (cw)
        set_shape(&dst, 1, w, dst_h, src_c);
    else
        set_shape(&dst, 1, dst_c, dst_h, w);
    set_shape(&index, 1, idx_c, idx_h, 1);
    index.format = INT32;
    index.type_len = 4;
    if (stride_en) {
        src.cstride = fld(cmd, GDMA_SG_SRC_CSTRIDE);
        src.hstride = fld(cmd, GDMA_SG_SRC_HSTRIDE);
        dst.cstride = fld(cmd, GDMA_SG_DST_CSTRIDE);
        dst.hstride = fld(cmd, GDMA_SG_DST_HSTRIDE);
        index.cstride = fld(cmd, GDMA_SG_IDX_CSTRIDE);
        index.hstride = fld(cmd, GDMA_SG_IDX_HSTRIDE);
    } else {
        set_default_strides(&src);
        set_default_strides(&dst);
        index.cstride = sat32(index.is_localmem ? align_up_u64(idx_h, 16) : idx_h);
        index.hstride = 1;
    }
    src.wstride = dst.wstride = index.wstride = 1;
    return {src, dst, index};
}

}  // namespace

void convert_localmem_start_offset(uint64_t base, int mem_num, int mem_size, int *mem_idx,
                                   uint64_t *mem_base) {
    const u64 limit = (u64)(uint32_t)mem_num * (u64)(uint32_t)mem_size;
    QK_ASSERT_AT(base < limit, "convert_localmem_start_offset", __LINE__,
                 "base < (u64)mem_num * mem_size",
                 "offset = 0x%llx must be less than limit = 0x%llx\n", (unsigned long long)base,
                 (unsigned long long)limit);
    if (mem_idx) *mem_idx = (int)(base / (u64)mem_size);
    if (mem_base) *mem_base = base % (u64)mem_size;
}

void cmodel_dma_check_operand(uint64_t addr, uint64_t len, int is_dst) {
    const CONTINUOUS_MEM *mem = get_continuous_mem(get_cur_nodechip_idx(), addr);
    if (!mem || mem->type == MEM_TYPE_LOCAL) return;
    const u64 base = addr - mem->start_addr;
    if (is_dst)
        neuron_dst_range_check(base, len, mem->size);
    else
        neuron_src_range_check(base, len, mem->size);
}

void cmodel_dma_check_move(uint64_t addr, uint64_t len, uint32_t type_len, int is_dst) {
    if (addr >> 40) return;
    const int node_idx = get_cur_nodechip_idx();
    const u64 type_mask = type_len ? type_len - 1 : ~0ull;
    const int align = (int)((type_mask + 1) % 256);
    const CONTINUOUS_MEM *mem = nullptr;
    if (is_dst) {
        check_dst_aligned(addr, type_mask, align);
        mem = resolve_dst(node_idx, addr);
    } else {
        check_src_aligned(addr, type_mask, align);
        mem = resolve_src(node_idx, addr);
    }
    if (mem->type == MEM_TYPE_LOCAL) return;
    cmodel_dma_check_operand(addr, len, is_dst);
}

void cmodel_dma_check_matrix_operand(uint64_t addr, uint64_t len) {
    const CONTINUOUS_MEM *mem = get_continuous_mem(get_cur_nodechip_idx(), addr);
    if (!mem || mem->type == MEM_TYPE_LOCAL) return;
    matrix_sys_range_check(addr - mem->start_addr, len, mem->size);
}

void cmodel_dma_check_copy(uint64_t dst, uint64_t dst_len, uint64_t src, uint64_t src_len,
                           uint32_t type_len) {
    const u64 low40 = (1ull << 40) - 1;
    dst &= low40;
    src &= low40;
    const int node_idx = get_cur_nodechip_idx();
    const u64 type_mask = type_len ? type_len - 1 : ~0ull;
    const int align = (int)((type_mask + 1) % 256);
    check_dst_aligned(dst, type_mask, align);
    check_src_aligned(src, type_mask, align);
    const CONTINUOUS_MEM *src_mem = resolve_src(node_idx, src);
    const CONTINUOUS_MEM *dst_mem = resolve_dst(node_idx, dst);
    if (src_mem->type != MEM_TYPE_LOCAL)
        neuron_src_range_check(src - src_mem->start_addr, src_len, src_mem->size);
    if (dst_mem->type != MEM_TYPE_LOCAL)
        neuron_dst_range_check(dst - dst_mem->start_addr, dst_len, dst_mem->size);
}

int cmodel_dma_move_refused(uint64_t addr, uint64_t len, uint32_t type_len, int is_dst) {
    (void)is_dst;
    if (addr >> 40) return 0;
    const u64 type_mask = type_len ? type_len - 1 : ~0ull;
    if ((addr & type_mask) != 0) return 1;
    const CONTINUOUS_MEM *mem = resolve(get_cur_nodechip_idx(), addr);
    if (!mem) return 1;
    if (mem->type == MEM_TYPE_LOCAL) return 0;
    return in_range(addr - mem->start_addr, len, mem->size) ? 0 : 1;
}

uint32_t get_gdma_filter_res_num(void) {
    return g_filter_res_num[get_cur_nodechip_idx()].exchange(0, std::memory_order_acq_rel);
}

namespace {

int global_dma(int node_idx, const uint32_t *cmd) {
    QK_ASSERT_AT(cmd != nullptr, "global_dma", __LINE__, "p_command", "none.");
    QK_ASSERT_AT(node_idx >= 0 && node_idx < MAX_NODECHIP_NUM, "global_dma", __LINE__,
                 "nodechip_idx >= 0 && nodechip_idx < MAX_NODECHIP_NUM", "nodechip_idx = %d\n",
                 node_idx);
    // The filter-count query: no answer cell is written, whatever words 20
    // and 21 hold; the node's count starts again from 0.
    if (fld(cmd, GDMA_FILTER_QUERY_MARK) == kFilterQueryMark) {
        g_filter_res_num[node_idx].store(0, std::memory_order_release);
        return 0;
    }
    const uint32_t func = fld(cmd, GDMA_FUNC_F);
    const uint32_t special_function = fld(cmd, GDMA_SPECIAL_FUNC);
    if (func == GDMA_SYS) {
        QK_ASSERT_AT(special_function == 0 || special_function == 1, "global_dma", __LINE__,
                     "type == 0 || type == 1", "none.");
        return 0;
    }

    const bool sg = func == GDMA_GATHER || func == GDMA_SCATTER;
    const uint32_t sf = func == GDMA_GENERAL && special_function == 1 ? 3 : special_function;
    const bool bcast = !sg && (sf == 3 || sf == 6);
    // C/W transpose: kind 4, or special function 2 or 4 on any kind but the
    // matrix move and the general copy (the sys command has returned).
    const bool cw = func != GDMA_MATRIX && func != GDMA_GENERAL &&
                    (func == GDMA_CW_TRANS || sf == 2 || sf == 4);
    const bool nc_trans = sf == 1;
    const bool stride_en = fld(cmd, GDMA_STRIDE_EN);
    const bool shape_copy = fld(cmd, GDMA_SHAPE_COPY);
    const bool fill = fld(cmd, GDMA_FILL_CONST);
    const uint32_t src_format = fld(cmd, GDMA_SRC_FORMAT);
    const uint32_t const_val = fld(cmd, GDMA_CONST_VALUE);
    const uint32_t type_len = prec_type_len(src_format);
    const u64 type_mask = prec_type_mask(src_format);
    const u64 src_addr = addr40(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8);
    const u64 dst_addr = addr40(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8);
    const int align = (int)((type_mask + 1) % 256);

    check_dst_aligned(dst_addr, type_mask, align);
    CONTINUOUS_MEM *src_mem = nullptr;
    if (!fill) {
        check_src_aligned(src_addr, type_mask, align);
        src_mem = resolve_src(node_idx, src_addr);
    }
    CONTINUOUS_MEM *dst_mem = resolve_dst(node_idx, dst_addr);
    // Only tensor moves and general copies fill from the constant; the other
    // kinds read a source.
    const bool needs_src = cw || func == GDMA_MASK_SELECT || func == GDMA_NONZERO || sg;
    QK_ASSERT_AT(!(fill && needs_src), "global_dma", __LINE__, "desc.fill_constant == 0",
                 "constant filling is not supported by gdma_func=%d, special_function=%d\n",
                 (int)func, (int)special_function);
    const u64 third_addr = addr40(cmd, GDMA_THIRD_ADDR_L32, GDMA_THIRD_ADDR_H32);
    CONTINUOUS_MEM *third_mem = nullptr;
    if (func == GDMA_MASK_SELECT && !cw) {
        third_mem = resolve(node_idx, third_addr);
        QK_ASSERT_AT(third_mem, "global_dma", __LINE__, "mask_mem",
                     "cannot get valid mem by mask_addr = 0x%llx\n",
                     (unsigned long long)third_addr);
    } else if (sg && !cw) {
        third_mem = resolve(node_idx, third_addr);
        QK_ASSERT_AT(third_mem, "global_dma", __LINE__, "index_mem",
                     "cannot get valid mem by index_addr = 0x%llx\n",
                     (unsigned long long)third_addr);
    }

    // The lane mask of the command's own words 22 and 23, for a local
    // destination and only when it leaves a lane out.
    const u64 lane_mask_val = get_reg_id_val(cmd, GDMA_LANE_MASK);
    const u64 *mask = dst_mem->type == MEM_TYPE_LOCAL && lane_mask_val != ~0ull ? &lane_mask_val
                                                                                : nullptr;

    const u64 src_off = src_mem ? src_addr - src_mem->start_addr : 0;
    const u64 dst_off = dst_addr - dst_mem->start_addr;
    if (func == GDMA_GENERAL) {
        general_move(src_off, dst_off, fld(cmd, GDMA_COPY_ELEM_NUM), type_len, fill, const_val,
                     bcast, fld(cmd, GDMA_DST_C), src_mem, dst_mem, mask);
        return 0;
    }

    // Shapes: the source as (N, C', H, W), the destination completed.
    const u64 src_n = fld(cmd, GDMA_SRC_N), src_c = fld(cmd, GDMA_SRC_C);
    const u64 src_h = fld(cmd, GDMA_SRC_H), src_w = fld(cmd, GDMA_SRC_W);
    const u64 c1 = bcast ? 1 : src_c;
    u64 dst_n = fld(cmd, GDMA_DST_N), dst_c = fld(cmd, GDMA_DST_C);
    u64 dst_h = fld(cmd, GDMA_DST_H), dst_w = fld(cmd, GDMA_DST_W);
    if (shape_copy) {
        dst_n = src_n;
        dst_h = src_h;
        dst_w = src_w;
        if (!bcast) dst_c = c1;
    }
    if (func == GDMA_TENSOR && nc_trans) {
        dst_n = c1;
        dst_c = src_n;
    }
    if (cw) {
        dst_c = src_w;
        dst_w = c1;
    }
    neuron_info_t src = make_view(src_mem, src_addr, src_format);
    neuron_info_t dst = make_view(dst_mem, dst_addr, src_format);
    if (sg) {
        neuron_info_t index = make_view(third_mem, third_addr, INT32);
        const sg_views v =
            read_sg_views(cmd, func == GDMA_GATHER, cw, stride_en, src, dst, index);
        if (cw) {
            src = v.src;
            dst = v.dst;
        } else {
            if (func == GDMA_GATHER)
                dma_gather(v, const_val, src_mem, dst_mem, third_mem, mask);
            else
                dma_scatter(v, src_mem, dst_mem, third_mem, mask);
            return 0;
        }
    } else {
        set_shape(&src, src_n, c1, src_h, src_w);
        set_shape(&dst, dst_n, dst_c, dst_h, dst_w);
        src.nstride = fld(cmd, GDMA_SRC_NSTRIDE);
        src.cstride = fld(cmd, GDMA_SRC_CSTRIDE);
        src.hstride = fld(cmd, GDMA_SRC_HSTRIDE);
        src.wstride = fld(cmd, GDMA_SRC_WSTRIDE);
        dst.nstride = fld(cmd, GDMA_DST_NSTRIDE);
        dst.cstride = fld(cmd, GDMA_DST_CSTRIDE);
        dst.hstride = fld(cmd, GDMA_DST_HSTRIDE);
        dst.wstride = fld(cmd, GDMA_DST_WSTRIDE);
        // Only a plain tensor move honours the W-stride words.
        if (!(func == GDMA_TENSOR && special_function == 0)) src.wstride = dst.wstride = 1;
        if (!stride_en && func != GDMA_MASK_SELECT && func != GDMA_NONZERO) {
            set_default_strides(&src);
            set_default_strides(&dst);
        }
    }

    if (func == GDMA_MATRIX) {
        QK_ASSERT_AT(special_function == 0 || special_function == 1, "global_dma", __LINE__,
                     "desc.special_function == 0 || desc.special_function == 1", "none.");
        const bool from_localmem = src_mem && src_mem->type == MEM_TYPE_LOCAL;
        const bool to_localmem = dst_mem->type == MEM_TYPE_LOCAL;
        QK_ASSERT_AT(from_localmem || to_localmem, "global_dma", __LINE__,
                     "from_localmem || to_localmem", "none.");
        // Both sides local: the destination is the system side, addressed as
        // one flat memory.
        const local_mem *p_local_mem =
            from_localmem ? src_mem->local_view : dst_mem->local_view;
        const CONTINUOUS_MEM *sys_mem = from_localmem ? dst_mem : src_mem;
        QK_ASSERT_AT(p_local_mem && sys_mem, "global_dma", __LINE__, "p_local_mem && sys_mem",
                     "matrix_move must use valid local_mem and system_mem");
        const neuron_info_t &lv = from_localmem ? src : dst;
        const neuron_info_t &sv = from_localmem ? dst : src;
        const u64 row_stride = from_localmem ? fld(cmd, GDMA_DST_HSTRIDE)
                                             : fld(cmd, GDMA_SRC_HSTRIDE);
        const u64 nstride = from_localmem ? fld(cmd, GDMA_SRC_NSTRIDE) : fld(cmd, GDMA_DST_NSTRIDE);
        const u64 cstride = from_localmem ? fld(cmd, GDMA_SRC_CSTRIDE) : fld(cmd, GDMA_DST_CSTRIDE);
        matrix_move(sv.offset, lv.mem_base, lv.mem_idx, type_len, from_localmem, sv.hsize,
                    sv.wsize, lv.wsize, lv.nsize, lv.csize, stride_en, row_stride, nstride,
                    cstride, special_function == 1, sys_mem, p_local_mem, mask);
        return 0;
    }
    if (cw) {
        cw_trans(src, dst, src_mem, dst_mem, mask);
        return 0;
    }
    if (func == GDMA_MASK_SELECT) {
        const u64 n = move_data_with_mask(src_n, c1, src_h, src_w, src_off,
                                          third_addr - third_mem->start_addr, dst_off, type_len,
                                          fld(cmd, GDMA_SECOND_FORMAT), src_mem, third_mem,
                                          dst_mem);
        g_filter_res_num[node_idx].store((uint32_t)n, std::memory_order_release);
        return 0;
    }
    if (func == GDMA_NONZERO) {
        const u64 n = nonzero_move(src_n, c1, src_h, src_w, src_off, dst_off, src_format,
                                   fld(cmd, GDMA_SECOND_FORMAT), src_mem, dst_mem,
                                   fld(cmd, GDMA_NONZERO_VALUE));
        g_filter_res_num[node_idx].store((uint32_t)n, std::memory_order_release);
        return 0;
    }
    // Kinds 0 and 9 to 15.
    const bool copy_4bank = sf == 5 || sf == 6;
    neuron_move(&src, &dst, nc_trans, fill, const_val, copy_4bank, bcast, src_mem, dst_mem, mask);
    return 0;
}

}  // namespace

void atomic_global_dma(int node_idx, const uint32_t *cmd) { (void)global_dma(node_idx, cmd); }

void qk::model::set_lane_writes(lane_writes mode) {
    g_lane_writes.store(mode, std::memory_order_relaxed);
}
