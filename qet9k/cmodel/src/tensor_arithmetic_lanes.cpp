// Runs of element-wise integer commands computed lane after lane. Streams of
// multi-word arithmetic issue long runs of commands of a few elements per
// lane; the lanes lie a lane's size apart in the host's memory, so one
// command's elements in the 64 lanes share one set of the nearest cache, and
// a command walked over all the lanes finds none of the lines the command
// before it used. A command whose every lane computes from its own bytes
// alone is decoded once into a lane_command; the engine holds a run of them
// and computes them a few lanes at a time, each lane's few lines staying in
// the cache from one command to the next. A run holding commands of a few
// more elements a lane (the limbs of a dozen field elements) is computed a
// few lanes at a time too, the next few lanes' lines asked for a share at a
// time between the commands. Commands of many more elements a lane (and the
// shifts, magnitudes and conversions) are decoded into lane commands walked
// by block (tensor_arithmetic_lane_blocks); a run holding one is computed
// one lane at a time.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "atomic_tensor_arithmetic.h"
#include "ar_fields.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "qk_tls.h"
#include "tensor_arithmetic_lane_blocks.h"
#include "tensor_view_build.h"

namespace qk::model {

namespace {

using param_t = tensor_arithmetic_param;

std::atomic<bool> g_lane_batches{true};

// Elements per lane above which a held command's lines may overflow the
// nearest cache of the lanes side by side before the run's prefetches are
// all asked for: a run holding one asks for the next lanes' lines a share
// at a time between its commands (run_lane_by_lane).
constexpr uint64_t kMaxElements = 4;
// Elements a lane (whole channel groups counted) above which a command is
// walked by block; up to these, a command is held and walked element by
// element (as a row where its elements lie along one dimension).
constexpr uint64_t kFewElements = 32;

// The elements of a lane command in one lane.
uint64_t elements_of(const lane_command &c) {
    return (uint64_t)c.count[0] * c.count[1] * c.count[2] * c.count[3];
}

// An element of two or four bytes at p, widened to 32 bits as the
// fixed-point routine widens it: the low half, the high half of a four-byte
// element where there is one (a two-byte element reads its own half twice
// and drops the second), then a signed two-byte element's sign.
[[gnu::always_inline]] inline uint32_t load_at(const lane_operand &o, const uint8_t *p) {
    uint16_t lo, hi;
    memcpy(&lo, p, 2);
    memcpy(&hi, p + o.hi_at, 2);
    const uint32_t v = (uint32_t)lo | ((uint32_t)(hi & o.hi_mask) << 16);
    return (v ^ o.flip) - o.flip;
}

// The low two or four bytes of v to p: the low half, then the high half of a
// four-byte element (a two-byte one writes its low half twice).
[[gnu::always_inline]] inline void store_at(const lane_operand &o, uint8_t *p, uint32_t v) {
    const uint16_t lo = (uint16_t)v, hi = o.hi_at ? (uint16_t)(v >> 16) : lo;
    memcpy(p, &lo, 2);
    memcpy(p + o.hi_at, &hi, 2);
}

const uint8_t *operand_at(const lane_operand &o, uint8_t *lane) {
    return (const uint8_t *)(((uintptr_t)lane & o.sel) + o.off);
}

// The operations modulo 2^32 on the widened elements; the store keeps the
// low bytes, as the routine's stores do.
struct op_add { uint32_t operator()(uint32_t a, uint32_t b) const { return a + b; } };
struct op_sub { uint32_t operator()(uint32_t a, uint32_t b) const { return a - b; } };
struct op_mul { uint32_t operator()(uint32_t a, uint32_t b) const { return a * b; } };
struct op_and { uint32_t operator()(uint32_t a, uint32_t b) const { return a & b; } };
struct op_or { uint32_t operator()(uint32_t a, uint32_t b) const { return a | b; } };
struct op_xor { uint32_t operator()(uint32_t a, uint32_t b) const { return a ^ b; } };
struct op_not { uint32_t operator()(uint32_t a, uint32_t) const { return ~a; } };
struct op_copy { uint32_t operator()(uint32_t a, uint32_t) const { return a; } };

// The command's elements in one lane, in n, channel group, h, w order; each
// element's inputs read before it is written.
template <typename Op>
void run_lane(uint8_t *lane, const lane_command &cmd) {
    const Op op;
    const lane_command c = cmd;
    const uint8_t *a0 = operand_at(c.a, lane), *b0 = operand_at(c.b, lane);
    uint8_t *r0 = lane + c.r.off;
    for (uint32_t n = 0; n < c.count[0]; n++) {
        const uint8_t *a1 = a0 + n * c.a.step[0], *b1 = b0 + n * c.b.step[0];
        uint8_t *r1 = r0 + n * c.r.step[0];
        for (uint32_t g = 0; g < c.count[1]; g++) {
            const uint8_t *a2 = a1 + g * c.a.step[1], *b2 = b1 + g * c.b.step[1];
            uint8_t *r2 = r1 + g * c.r.step[1];
            for (uint32_t h = 0; h < c.count[2]; h++) {
                const uint8_t *a3 = a2 + h * c.a.step[2], *b3 = b2 + h * c.b.step[2];
                uint8_t *r3 = r2 + h * c.r.step[2];
                for (uint32_t w = 0; w < c.count[3]; w++) {
                    const uint32_t x = load_at(c.a, a3 + w * c.a.step[3]);
                    const uint32_t y = load_at(c.b, b3 + w * c.b.step[3]);
                    store_at(c.r, r3 + w * c.r.step[3], op(x, y));
                }
            }
        }
    }
}

// The command in count lanes (lanes holds their bases). A lane's commands
// mostly take what the command before wrote: the lanes side by side keep
// several such chains going at once.
template <typename Op>
void run_lanes(uint8_t *const *lanes, uint32_t count, const lane_command &c) {
    for (uint32_t i = 0; i < count; i++) run_lane<Op>(lanes[i], c);
}

// The usual command of one element a lane: no walk.
template <typename Op>
void run_one(uint8_t *const *lanes, uint32_t count, const lane_command &c) {
    const lane_command k = c;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *lane = lanes[i];
        const uint32_t x = load_at(k.a, operand_at(k.a, lane));
        const uint32_t y = load_at(k.b, operand_at(k.b, lane));
        store_at(k.r, lane + k.r.off, Op{}(x, y));
    }
}

// An operand of a row as the row walk reads it: its constant (kKind 0), a
// four-byte element (4) or a two-byte one widened by flip (2), each as
// load_at widens it.
template <int kKind>
[[gnu::always_inline]] inline uint32_t row_load(const uint8_t *p, uint32_t value, uint32_t flip) {
    if constexpr (kKind == 0) return value;
    if constexpr (kKind == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    uint16_t h;
    memcpy(&h, p, 2);
    return ((uint32_t)h ^ flip) - flip;
}

// A command of a few elements a lane along one dimension (w, where the
// decoder put it): one row, each operand read and R stored at its width
// (kA, kB: as row_load; kR4: a four-byte R, else two bytes), the steps held
// in registers.
template <typename Op, int kA, int kB, bool kR4>
void run_row(uint8_t *const *lanes, uint32_t count, const lane_command &c) {
    const uint32_t n = c.count[3];
    const int64_t sa = c.a.step[3], sb = c.b.step[3], sr = c.r.step[3];
    const uint32_t av = c.a.value, bv = c.b.value, fa = c.a.flip, fb = c.b.flip;
    const uintptr_t oa = c.a.off, ob = c.b.off, orr = c.r.off;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *lane = lanes[i];
        const uint8_t *pa = lane + oa, *pb = lane + ob;
        uint8_t *pr = lane + orr;
        for (uint32_t w = 0; w < n; w++, pa += sa, pb += sb, pr += sr) {
            const uint32_t v = Op{}(row_load<kA>(pa, av, fa), row_load<kB>(pb, bv, fb));
            if constexpr (kR4) {
                memcpy(pr, &v, 4);
            } else {
                const uint16_t h = (uint16_t)v;
                memcpy(pr, &h, 2);
            }
        }
    }
}

template <typename Op, int kA, int kB>
lane_command::run_fn row_for(bool r4) {
    return r4 ? run_row<Op, kA, kB, true> : run_row<Op, kA, kB, false>;
}

template <typename Op, int kA>
lane_command::run_fn row_for(int b, bool r4) {
    return b == 0   ? row_for<Op, kA, 0>(r4)
           : b == 4 ? row_for<Op, kA, 4>(r4)
                    : row_for<Op, kA, 2>(r4);
}

// The row walk of the command c of operation Op (its operands set).
template <typename Op>
lane_command::run_fn row_of(const lane_command &c) {
    auto kind = [](const lane_operand &o) { return o.sel == 0 ? 0 : o.hi_at != 0 ? 4 : 2; };
    const int a = kind(c.a), b = kind(c.b);
    const bool r4 = c.r.hi_at != 0;
    return a == 0 ? row_for<Op, 0>(b, r4) : a == 4 ? row_for<Op, 4>(b, r4) : row_for<Op, 2>(b, r4);
}

// How a command's elements in a lane are walked: one element, one row, or
// any of the four dimensions.
enum class lane_form { one, row, any };

template <typename Op>
lane_command::run_fn run_for(lane_form form, const lane_command *c) {
    return form == lane_form::one   ? run_one<Op>
           : form == lane_form::row ? row_of<Op>(*c)
                                    : run_lanes<Op>;
}

bool integer_prec(int prec);

// A conversion between four-byte integers and FP32, either way: walked by
// block through the model's own conversion (float_convert_block).
bool float_convert(int a_prec, int r_prec) {
    return (a_prec == INT32 && r_prec == FP32) || (a_prec == FP32 && r_prec == INT32);
}

// Whether the command may be one walked by block, from a few of its fields:
// one of its operations with as many operands, A and R of integers.
bool block_candidate(const uint32_t *cmd) {
    const uint64_t opd = cmd_field(cmd, AR_OPD_NUM);
    const int a_prec = (int)cmd_field(cmd, AR_A_PREC), r_prec = (int)cmd_field(cmd, AR_R_PREC);
    if (float_convert(a_prec, r_prec))
        return (int)cmd_field(cmd, BD_EU_TYPE) == AR_DATA_CONVERT && opd == 1;
    if (!integer_prec(a_prec) || !integer_prec(r_prec)) return false;
    switch ((int)cmd_field(cmd, BD_EU_TYPE)) {
    case AR_ADD: case AR_SUB: case AR_MUL: case AR_AND: case AR_OR: case AR_XOR:
    case AR_ARITH_SHIFT: case AR_LOGIC_SHIFT:
        return opd == 2;
    case AR_NOT: case AR_COPY: case AR_ABS: case AR_DATA_CONVERT: return opd == 1;
    default: return false;
    }
}

bool two_or_four_bytes(int prec) { return prec == INT16 || prec == INT32; }

// The lanes of C channels (at most the lanes from s on) from lane s.
uint64_t channel_lanes(uint32_t s, uint32_t C) {
    return (C == NPU_NUM ? ~0ull : (1ull << C) - 1) << s;
}
bool integer_prec(int prec) { return prec == INT8 || prec == INT16 || prec == INT32; }

// The element function of the command, or null where it is not one of these.
// (form: how a lane's elements are walked; c: the command, its operands set,
// for the row walks.)
lane_command::run_fn run_of(const param_t *p, lane_form form, const lane_command *c = nullptr) {
    const bool bits = p->A_prec == p->R_prec && p->B_prec == p->R_prec;
    const bool wide_enough = view_bytesize(p->R_prec) >= view_bytesize(p->A_prec);
    const bool two = p->opd_num == 2;
    switch (p->op) {
    case AR_ADD: return two ? run_for<op_add>(form, c) : nullptr;
    case AR_SUB: return two ? run_for<op_sub>(form, c) : nullptr;
    case AR_MUL: return two ? run_for<op_mul>(form, c) : nullptr;
    case AR_AND: return two && bits ? run_for<op_and>(form, c) : nullptr;
    case AR_OR: return two && bits ? run_for<op_or>(form, c) : nullptr;
    case AR_XOR: return two && bits ? run_for<op_xor>(form, c) : nullptr;
    // Both store A's width, into elements at least as wide.
    case AR_NOT: return p->opd_num == 1 && wide_enough ? run_for<op_not>(form, c) : nullptr;
    case AR_COPY: return p->opd_num == 1 && wide_enough ? run_for<op_copy>(form, c) : nullptr;
    default: return nullptr;
    }
}

// One tensor operand's view: its elements' byte steps, its first element
// and its lane extent. False where the view is not one the lanes take (a
// stride mode other than aligned, compact or explicit, an address past the
// lanes, a view leaving its lane or off its element width).
struct view {
    uint32_t start_lane;
    int64_t first;  // in-lane byte offset of element (0, 0, 0, 0)
    int64_t step[4];
    lane_extent extent;
    int width;
};

// A stride mode the lanes take (aligned, compact or explicit) and an address
// in the lanes.
bool lanes_take(uint32_t addr, int mode) {
    using namespace qk::view_build;
    if (mode != STRIDE_MODE_ALIGNED && mode != STRIDE_MODE_COMPACT && mode != STRIDE_MODE_EXPLICIT)
        return false;
    return ((addr & ~kLocalDeviceBit) >> NPU_SHIFT) < (uint32_t)NPU_NUM;
}

bool view_of(const param_t *p, uint32_t addr, int mode, const int32_t *stride, int prec,
             view *v) {
    using namespace qk::view_build;
    if (!lanes_take(addr, mode)) return false;
    tensor_info info;
    build_tensor_info((uint32_t)p->N, (uint32_t)p->C, (uint32_t)p->H, (uint32_t)p->W, addr, mode,
                      stride, prec, &info);
    v->width = view_bytesize(prec);
    if (!lane_extent_of(&info, v->width, &v->extent)) return false;
    v->start_lane = (info.address >> NPU_SHIFT) & (NPU_NUM - 1);
    v->first = info.address & kLaneOffsetMask;
    v->step[0] = (int64_t)info.n_stride * v->width;
    v->step[1] = (int64_t)info.c_stride * v->width;
    v->step[2] = (int64_t)info.h_stride * v->width;
    v->step[3] = (int64_t)info.w_stride * v->width;
    return true;
}

// view_of for a view of one element in each of its lanes, which the caller
// has made sure all lie in one channel group (its start lane plus C at most
// NPU_NUM). The element has no steps to take: they stay zero.
bool one_view_of(uint32_t addr, int mode, int prec, view *v) {
    using namespace qk::view_build;
    if (!lanes_take(addr, mode)) return false;
    v->width = view_bytesize(prec);
    v->start_lane = (addr >> NPU_SHIFT) & (NPU_NUM - 1);
    v->first = addr & kLaneOffsetMask;
    // lane_extent_of of one element: its own bytes, on its width.
    if ((v->first & (v->width - 1)) != 0 || v->first + v->width > kLaneBytes) return false;
    v->extent.lo = v->first;
    v->extent.end = v->first + v->width;
    for (int d = 0; d < 4; d++) v->step[d] = 0;
    return true;
}

// The views of R, A and B (those that are tensors) of a command of one
// element a lane in one channel group, all from one start lane; false when
// the command is not one (it may still be one the full views take).
bool one_views(const param_t *p, bool b_tensor, view *r, view *a, view *b) {
    if (p->N != 1 || p->H != 1 || p->W != 1) return false;
    const uint32_t r_lane = (p->R_addr >> NPU_SHIFT) & (NPU_NUM - 1);
    if ((uint32_t)p->C > NPU_NUM - r_lane) return false;
    if (!one_view_of(p->R_addr, p->R_short_str, p->R_prec, r)) return false;
    if (!p->A_is_const && (!one_view_of(p->A_addr, p->A_short_str, p->A_prec, a) ||
                           a->start_lane != r->start_lane))
        return false;
    if (b_tensor && (!one_view_of(p->B_addr, p->B_short_str, p->B_prec, b) ||
                     b->start_lane != r->start_lane))
        return false;
    return true;
}

// True when the elements of v (counts along n, group, h, w) are apart from
// one another: along each dimension of more than one element, taken by
// growing step, a step clears everything the dimensions before it span.
bool elements_apart(const view &v, const uint32_t *count) {
    int64_t steps[4];
    uint32_t counts[4];
    int dims = 0;
    for (int d = 0; d < 4; d++) {
        if (count[d] <= 1) continue;
        steps[dims] = v.step[d] < 0 ? -v.step[d] : v.step[d];
        counts[dims++] = count[d];
    }
    // Insertion by step: at most four.
    for (int i = 1; i < dims; i++)
        for (int j = i; j > 0 && steps[j] < steps[j - 1]; j--) {
            std::swap(steps[j], steps[j - 1]);
            std::swap(counts[j], counts[j - 1]);
        }
    int64_t span = v.width;
    for (int i = 0; i < dims; i++) {
        if (steps[i] < span) return false;
        span += steps[i] * (int64_t)(counts[i] - 1);
    }
    return true;
}

bool same_view(const view &x, const view &r) {
    return x.first == r.first && x.width == r.width && x.step[0] == r.step[0] &&
           x.step[1] == r.step[1] && x.step[2] == r.step[2] && x.step[3] == r.step[3];
}

// An operand of width bytes read through load_at (a constant's value held
// in the command itself).
void set_width(lane_operand *o, int width, bool sign) {
    o->hi_at = width == 4 ? 2 : 0;
    o->hi_mask = width == 4 ? 0xffffu : 0u;
    o->flip = width == 2 && sign ? 0x8000u : 0u;
}

void set_tensor(lane_operand *o, const view &v, int store_width, bool sign) {
    o->sel = ~(uintptr_t)0;
    o->off = (uintptr_t)v.first;
    for (int d = 0; d < 4; d++) o->step[d] = v.step[d];
    set_width(o, store_width, sign);
    o->value = 0;
    o->lo = (uint32_t)v.extent.lo;
    o->end = (uint32_t)v.extent.end;
}

// The constant's value as the routine widens it from the low bytes of its
// field, read from the command record itself (which therefore stays where
// it is filled).
void set_constant(lane_operand *o, uint32_t field, int prec, bool sign) {
    uint32_t v = field;
    if (prec == INT8) v = sign ? (uint32_t)(int32_t)(int8_t)v : (uint8_t)v;
    else if (prec == INT16) v = sign ? (uint32_t)(int32_t)(int16_t)v : (uint16_t)v;
    o->sel = 0;
    o->off = (uintptr_t)&o->value;
    for (int d = 0; d < 4; d++) o->step[d] = 0;
    o->hi_at = 2;
    o->hi_mask = 0xffffu;
    o->flip = 0;
    o->value = v;
    o->lo = o->end = 0;
}

// True when every element of x lies within the element of r at its own
// place (the same steps along every dimension of more than one element,
// count of them): with R's elements apart, an element's input then shares
// bytes with that element of R alone, so a walk that reads an element's
// inputs before it stores the element reads what the command's inputs hold.
bool within_own_elements(const view &x, const view &r, const uint32_t *count) {
    for (int d = 0; d < 4; d++)
        if (count[d] > 1 && x.step[d] != r.step[d]) return false;
    return r.first <= x.first && x.first + x.width <= r.first + r.width;
}

// Whether the inputs of p that share bytes with R may: R's very view, or
// one element a lane (one), or (count: the lane walk's element counts,
// for the commands of a few elements) elements within R's at their place.
bool inputs_take(const param_t *p, const view &r, const view &a, const view &b, bool one,
                 const uint32_t *count = nullptr) {
    const bool b_tensor = p->opd_num == 2 && !p->B_is_const;
    auto takes = [&](const view &x) {
        return one || extents_apart(x.extent, r.extent) || same_view(x, r) ||
               (count != nullptr && within_own_elements(x, r, count));
    };
    return (p->A_is_const || takes(a)) && (!b_tensor || takes(b));
}

// The operands of the command p from its views: R storing store bytes an
// element, A and B tensors or constants (B a zero where there is none).
void set_operands(const param_t *p, const view &r, const view &a, const view &b, int store,
                  lane_command *c) {
    const bool b_used = p->opd_num == 2, b_tensor = b_used && !p->B_is_const;
    set_tensor(&c->r, r, store, false);
    if (p->A_is_const)
        set_constant(&c->a, p->A_addr, p->A_prec, p->A_sign != 0);
    else
        set_tensor(&c->a, a, a.width, p->A_sign != 0);
    if (b_tensor)
        set_tensor(&c->b, b, b.width, p->B_sign != 0);
    else if (b_used)
        set_constant(&c->b, p->B_addr, p->B_prec, p->B_sign != 0);
    else
        set_constant(&c->b, 0, INT32, false);
}

// The lane commands of p, a command of many more elements a lane (more
// than kFewElements, whole channel groups counted): every element of R from
// the elements of its inputs at its own place, R's elements apart from one
// another, every input R's very view or apart from R, and the lane's bytes
// that the command takes below a bound, so that a run of such commands
// keeps a lane in the nearest caches. Fills at most room (at least one)
// lane commands at c, their block walks at walks: two for channel groups
// from lane 0 whose last holds fewer channels than the lanes, one for the
// lanes of that group and one for the others. Returns how many; none (c
// unused) otherwise.
uint32_t block_commands(const param_t *p, lane_command *c, lane_block *walks, uint32_t room);

std::atomic<bool> g_one_decode{true};

// ---- repeated commands walked by block ---------------------------------------

// The lane commands of the last few commands walked by block, by the fields
// of their records that the decode reads: a stream repeats a handful of
// such commands (the bit count's and, add and shift, chunk after chunk), and
// each decode builds three views and picks the element functions.
struct block_memo {
    static constexpr unsigned kCount = 8;
    struct entry {
        param_t key;
        uint32_t n;  // lane commands (0: none kept)
        lane_command cmds[2];
        lane_block walks[2];
    };
    entry e[kCount];
    unsigned next;  // the entry a new command replaces
    unsigned last;  // the entry the last command took (a stream's commands
                    // come again in the order they were kept)
    uint32_t misses;  // commands kept since one was taken
};

std::atomic<bool> g_block_memo{true};

// This thread's memo, allocated with its first command walked by block;
// freed with the thread.
QK_HOT_TLS thread_local block_memo *t_block_memo = nullptr;
thread_local qk::thread_owned<block_memo> t_block_memo_owner;

// The record's fields from A's address to the rounding mode, and from the
// lane mask to R's strides (the record has no padding within either).
constexpr size_t kKeyEnd = offsetof(param_t, round_mode) + sizeof(int32_t),
                 kMaskFrom = offsetof(param_t, lane_mask),
                 kMaskEnd = offsetof(param_t, R_stride) + sizeof(int32_t[4]);
static_assert(offsetof(param_t, A_addr) == 0 && kKeyEnd == 29 * sizeof(int32_t) &&
                  kMaskEnd - kMaskFrom == sizeof(uint64_t) + 12 * sizeof(int32_t),
              "the compared stretches hold exactly the fields from A_addr to round_mode and "
              "from lane_mask to R_stride");

bool same_key(const param_t &a, const param_t &b) {
    return memcmp(&a, &b, kKeyEnd) == 0 &&
           memcmp((const char *)&a + kMaskFrom, (const char *)&b + kMaskFrom,
                  kMaskEnd - kMaskFrom) == 0;
}

// Copies n lane commands kept in e to c and walks, each pointing at its own
// walk and its constants at their own values (a constant is read from the
// command itself).
void take_kept(const block_memo::entry &e, lane_command *c, lane_block *walks) {
    for (uint32_t i = 0; i < e.n; i++) {
        c[i] = e.cmds[i];
        walks[i] = e.walks[i];
        c[i].block = &walks[i];
        for (lane_operand *o : {&c[i].a, &c[i].b, &c[i].r})
            if (o->sel == 0) o->off = (uintptr_t)&o->value;
    }
}

// The lane commands kept for a command of the record p, copied to c and
// walks where they fit in room; 0 where none are kept.
uint32_t kept_block_commands(const param_t *p, lane_command *c, lane_block *walks,
                             uint32_t room) {
    block_memo *m = t_block_memo;
    if (m == nullptr || !g_block_memo.load(std::memory_order_relaxed)) return 0;
    // From the entry after the last one taken.
    for (unsigned k = 1; k <= block_memo::kCount; k++) {
        const unsigned i = (m->last + k) % block_memo::kCount;
        const block_memo::entry &e = m->e[i];
        if (e.n == 0 || e.n > room || e.key.op != p->op || e.key.R_addr != p->R_addr ||
            !same_key(e.key, *p))
            continue;
        take_kept(e, c, walks);
        m->last = i;
        m->misses = 0;
        return e.n;
    }
    return 0;
}

// Keeps the n lane commands c (walks at walks) decoded for the record p.
void keep_block_commands(const param_t *p, const lane_command *c, uint32_t n) {
    if (!g_block_memo.load(std::memory_order_relaxed) || n > 2) return;
    block_memo *m = t_block_memo != nullptr
                        ? t_block_memo
                        : t_block_memo_owner.adopt(new block_memo{}, &t_block_memo);
    // While commands keep coming that repeat none kept, only every eighth
    // is kept: a stream that does not repeat pays little for the memo, and
    // one that starts to repeat finds its commands kept within eight.
    const uint32_t misses = ++m->misses;
    if (misses > 8 && misses % 8 != 0) return;
    m->last = m->next;
    block_memo::entry &e = m->e[m->next];
    m->next = (m->next + 1) % block_memo::kCount;
    e.key = *p;
    e.n = n;
    for (uint32_t i = 0; i < n; i++) {
        e.cmds[i] = c[i];
        e.walks[i] = *c[i].block;
    }
}

// The usual command, one element a lane in one channel group (N, H and W
// of 1, the channels from R's lane on within the lanes), decoded from the
// few fields it needs: the lane command the full decode below gives it.
// False (c unused) for any other command, and for one whose views
// one_view_of refuses, which the full decode then takes or turns away.
bool one_element_command(const uint32_t *cmd, lane_command *c) {
    using namespace qk::view_build;
    if (cmd_field(cmd, AR_N) != 1 || cmd_field(cmd, AR_H) != 1 || cmd_field(cmd, AR_W) != 1)
        return false;
    param_t p;
    p.N = p.H = p.W = 1;
    p.C = (int32_t)cmd_field(cmd, AR_C);
    p.R_addr = (uint32_t)cmd_field(cmd, AR_R_ADDR);
    const uint32_t r_lane = (p.R_addr >> NPU_SHIFT) & (NPU_NUM - 1);
    if (p.C <= 0 || (uint32_t)p.C > NPU_NUM - r_lane) return false;
    p.opd_num = (int32_t)cmd_field(cmd, AR_OPD_NUM);
    p.op = (int32_t)cmd_field(cmd, BD_EU_TYPE);
    p.A_prec = (int32_t)cmd_field(cmd, AR_A_PREC);
    p.B_prec = (int32_t)cmd_field(cmd, AR_B_PREC);
    p.R_prec = (int32_t)cmd_field(cmd, AR_R_PREC);
    if (!two_or_four_bytes(p.A_prec) || !two_or_four_bytes(p.R_prec)) return false;
    const lane_command::run_fn run = run_of(&p, lane_form::one);
    if (run == nullptr) return false;
    p.A_is_const = (int32_t)cmd_field(cmd, AR_A_CONST);
    p.B_is_const = (int32_t)cmd_field(cmd, AR_B_CONST);
    const bool b_used = p.opd_num == 2, b_tensor = b_used && !p.B_is_const;
    if (b_used && !(b_tensor ? two_or_four_bytes(p.B_prec) : integer_prec(p.B_prec)))
        return false;
    p.A_addr = (uint32_t)cmd_field(cmd, AR_A_ADDR);
    p.B_addr = (uint32_t)cmd_field(cmd, AR_B_ADDR);
    p.A_sign = (int32_t)cmd_field(cmd, AR_A_SIGN);
    p.B_sign = (int32_t)cmd_field(cmd, AR_B_SIGN);
    p.A_short_str = (int32_t)cmd_field(cmd, AR_A_SHORT_STR);
    p.B_short_str = (int32_t)cmd_field(cmd, AR_B_SHORT_STR);
    p.R_short_str = (int32_t)cmd_field(cmd, AR_R_SHORT_STR);
    view r, a{}, b{};
    if (!one_views(&p, b_tensor, &r, &a, &b)) return false;
    const uint32_t s = r.start_lane, C = (uint32_t)p.C;
    c->count[0] = c->count[1] = c->count[2] = c->count[3] = 1;
    // The copy and the not store A's width, the others R's.
    const bool a_width_store = p.op == AR_NOT || p.op == AR_COPY;
    set_operands(&p, r, a, b, view_bytesize(a_width_store ? p.A_prec : p.R_prec), c);
    c->lanes = get_lane_mask(cmd) & channel_lanes(s, C);
    c->run = run;
    c->blocks = false;
    return true;
}

}  // namespace

void tensor_arithmetic_lane_batches(bool on) { g_lane_batches.store(on, std::memory_order_relaxed); }

void tensor_arithmetic_one_element_decode(bool on) {
    g_one_decode.store(on, std::memory_order_relaxed);
}

void tensor_arithmetic_block_decode_memo(bool on) {
    g_block_memo.store(on, std::memory_order_relaxed);
}

uint32_t tensor_arithmetic_lane_commands(const uint32_t *cmd, lane_command *c, lane_block *walks,
                                         uint32_t room) {
    if (!g_lane_batches.load(std::memory_order_relaxed) || room == 0) return 0;
    if (g_one_decode.load(std::memory_order_relaxed) && one_element_command(cmd, c)) return 1;
    // Most commands that are not such commands have more elements a lane:
    // they are turned away on their sizes before the whole record is read.
    // Commands of many more elements a lane (whole channel groups counted)
    // are walked by block; the others of them are turned away on a few
    // fields too.
    const uint64_t nhw = cmd_field(cmd, AR_N) * cmd_field(cmd, AR_H) * cmd_field(cmd, AR_W);
    const uint64_t channels = cmd_field(cmd, AR_C);
    const bool large =
        nhw * (channels <= (uint64_t)NPU_NUM ? 1 : channels / NPU_NUM) > kFewElements;
    if (large && !block_candidate(cmd)) return 0;
    if (!large && nhw > kFewElements) return 0;
    param_t rec;
    tensor_arithmetic_decode(cmd, &rec);
    const param_t *p = &rec;
    if (large) {
        if (const uint32_t n = kept_block_commands(p, c, walks, room)) return n;
        const uint32_t n = block_commands(p, c, walks, room);
        if (n != 0) keep_block_commands(p, c, n);
        return n;
    }
    if (p->N <= 0 || p->C <= 0 || p->H <= 0 || p->W <= 0) return 0;
    if (!two_or_four_bytes(p->A_prec) || !two_or_four_bytes(p->R_prec)) return 0;
    const bool b_used = p->opd_num == 2, b_tensor = b_used && !p->B_is_const;
    if (b_used && !(b_tensor ? two_or_four_bytes(p->B_prec) : integer_prec(p->B_prec)))
        return 0;
    if (p->A_is_const && !integer_prec(p->A_prec)) return 0;
    const uint64_t elements = (uint64_t)p->N * p->H * p->W;
    if (elements > kFewElements || run_of(p, lane_form::any) == nullptr) return 0;

    view r, a{}, b{};
    // The usual command, one element a lane, takes its views without their
    // strides; any other takes the full views (which refuse what these
    // refuse: the checks have no order to keep).
    if (!one_views(p, b_tensor, &r, &a, &b)) {
        if (!view_of(p, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &r)) return 0;
        if (!p->A_is_const &&
            !view_of(p, p->A_addr, p->A_short_str, p->A_stride, p->A_prec, &a))
            return 0;
        if (b_tensor && !view_of(p, p->B_addr, p->B_short_str, p->B_stride, p->B_prec, &b))
            return 0;
    }
    // Every tensor from one start lane: one channel per lane, or whole
    // channel groups from lane 0 (the same elements in every lane).
    const uint32_t s = r.start_lane, C = (uint32_t)p->C;
    if ((!p->A_is_const && a.start_lane != s) || (b_tensor && b.start_lane != s)) return 0;
    uint32_t groups = 1;
    uint64_t lanes = 0;
    if (C <= NPU_NUM - s) {
        lanes = channel_lanes(s, C);
    } else if (s == 0 && C % NPU_NUM == 0) {
        groups = C / NPU_NUM;
        lanes = ~0ull;
    } else {
        return 0;
    }
    if (elements * groups > kFewElements) return 0;
    c->count[0] = (uint32_t)p->N;
    c->count[1] = groups;
    c->count[2] = (uint32_t)p->H;
    c->count[3] = (uint32_t)p->W;
    if (!elements_apart(r, c->count)) return 0;
    const bool one = elements * groups == 1;
    if (!inputs_take(p, r, a, b, one, c->count)) return 0;
    // The copy and the not store A's width, the others R's.
    const bool a_width_store = p->op == AR_NOT || p->op == AR_COPY;
    set_operands(p, r, a, b, view_bytesize(a_width_store ? p->A_prec : p->R_prec), c);
    c->lanes = p->lane_mask & lanes;
    // The elements of a lane along one dimension alone are walked as a row
    // along w: their order does not matter (R's elements are apart, an input
    // element shares bytes with R's element at its own place alone).
    int along = -1, dims = 0;
    for (int d = 0; d < 4; d++)
        if (c->count[d] > 1) along = d, dims++;
    if (dims == 1 && along != 3) {
        for (lane_operand *o : {&c->a, &c->b, &c->r}) std::swap(o->step[along], o->step[3]);
        std::swap(c->count[along], c->count[3]);
    }
    c->run = run_of(p, one ? lane_form::one : dims == 1 ? lane_form::row : lane_form::any, c);
    c->blocks = false;
    return 1;
}

namespace {

using lane_blocks::block_op;

// Bytes of a lane that a command walked by block may take: a run of such
// commands then keeps a lane's tensors in the second-level cache.
constexpr int64_t kMaxBlockBytes = 96 * 1024;

// The operation of a command walked by block, false where it is none of
// them; sets op, whether A's word stands for four unsigned bytes (wide),
// whether A is read unsigned whatever its sign (unsigned_a), and the width
// stored.
struct block_choice {
    block_op op;
    bool wide = false;
    bool unsigned_a = false;
    int store = 0;
    // An element function of the command's own in place of op's (its
    // argument in arg): the conversions with FP32, the pooling's.
    lane_block::op_fn fn = nullptr;
    uint32_t arg = 0;
};

// The codes of a conversion with FP32 in one word: A's precision and sign,
// R's precision and sign (C_sign), the rounding mode.
uint32_t convert_codes(const param_t *p) {
    return (uint32_t)(p->A_prec & 0xff) | (uint32_t)(p->A_sign != 0) << 8 |
           (uint32_t)(p->R_prec & 0xff) << 16 | (uint32_t)(p->C_sign != 0) << 24 |
           (uint32_t)(p->round_mode & 0xf) << 28;
}

// A block of a conversion with FP32: the model's own conversion of n
// elements from a into r (the words of A apart from R's), as the command's
// blocks take it.
void float_convert_block(const uint32_t *a, const uint32_t *, uint32_t *r, uint32_t n,
                         const lane_block &k) {
    param_t q{};
    q.op = AR_DATA_CONVERT;
    q.opd_num = 1;
    q.N = q.C = q.H = 1;
    q.W = (int32_t)n;
    q.A_prec = (int)(k.arg & 0xff);
    q.A_sign = (int)((k.arg >> 8) & 1);
    q.R_prec = (int)((k.arg >> 16) & 0xff);
    q.C_sign = (int)((k.arg >> 24) & 1);
    q.round_mode = (int)(k.arg >> 28);
    data_convert(a, r, &q);
}

bool block_op_of(const param_t *p, block_choice *k) {
    const bool two = p->opd_num == 2, one = p->opd_num == 1;
    const bool bits = p->A_prec == p->R_prec && p->B_prec == p->R_prec;
    const int a_width = view_bytesize(p->A_prec), r_width = view_bytesize(p->R_prec);
    k->store = r_width;
    switch (p->op) {
    case AR_ADD: k->op = block_op::add; return two;
    case AR_SUB: k->op = block_op::sub; return two;
    case AR_MUL: k->op = block_op::mul; return two;
    case AR_AND: k->op = block_op::and_; return two && bits;
    case AR_OR: k->op = block_op::or_; return two && bits;
    case AR_XOR: k->op = block_op::xor_; return two && bits;
    // Both store A's width, into elements at least as wide.
    case AR_NOT:
    case AR_COPY:
        k->op = p->op == AR_NOT ? block_op::not_ : block_op::copy;
        k->store = a_width;
        return one && r_width >= a_width;
    // An unsigned A is its own magnitude.
    case AR_ABS:
        k->op = p->A_sign ? block_op::abs_signed : block_op::copy;
        return one && !p->A_is_const;
    // By a constant amount; the logical shift takes A's bytes unsigned.
    case AR_ARITH_SHIFT:
    case AR_LOGIC_SHIFT:
        k->op = block_op::shift;
        k->unsigned_a = p->op == AR_LOGIC_SHIFT;
        k->wide = a_width == 4 && (k->unsigned_a || !p->A_sign);
        return two && p->B_is_const && !p->A_is_const;
    // Between integers, saturated to R's range; 64 bits where A's value
    // leaves 32 signed bits (the range then clipped to them otherwise: no
    // smaller value reaches a larger bound).
    case AR_DATA_CONVERT:
        if (float_convert(p->A_prec, p->R_prec)) {
            // From FP32 only in the modes every element converts in (the
            // others refuse an element that needs rounding, which the
            // command's own run reports in its turn).
            if ((uint32_t)p->round_mode > (p->A_prec == FP32 ? ROUND_UP : 0xf)) return false;
            k->op = block_op::copy;
            k->fn = float_convert_block;
            k->arg = convert_codes(p);
            return one && !p->A_is_const;
        }
        k->op = block_op::convert;
        k->wide = a_width == 4 && !p->A_sign;
        return one && !p->A_is_const;
    default: return false;
    }
}

// The range of a conversion's result: R's bytes, signed by C_sign.
void convert_range(const param_t *p, lane_block *b) {
    const int bits = 8 * view_bytesize(p->R_prec);
    if (p->C_sign) {
        b->hi = (int64_t)((1ull << (bits - 1)) - 1);
        b->lo = -b->hi - 1;
    } else {
        b->lo = 0;
        b->hi = (int64_t)((1ull << bits) - 1);
    }
}

// Puts the command's dimensions in walking order: the elements of a row
// innermost, the rows of a block next (the outer dimension of most
// elements, merged into the rows while every tensor's steps make one row of
// the two), the others outermost. The order of a command's elements does
// not matter: R's elements are apart, every input is R's very view or apart
// from it.
void order_dims(lane_command *c) {
    lane_operand *ops[3] = {&c->a, &c->b, &c->r};
    uint32_t count[4] = {c->count[0], c->count[1], c->count[2], c->count[3]};
    int64_t step[3][4];
    for (int o = 0; o < 3; o++)
        for (int d = 0; d < 4; d++) step[o][d] = ops[o]->step[d];
    int outer[3] = {0, 1, 2};
    int outers = 3;
    // The rows: the outer dimension of most elements.
    auto rows_dim = [&] {
        int best = 0;
        for (int i = 1; i < outers; i++)
            if (count[outer[i]] > count[outer[best]]) best = i;
        return best;
    };
    for (;;) {
        const int i = rows_dim(), d = outer[i];
        bool merges = count[d] > 1;
        for (int o = 0; o < 3 && merges; o++)
            merges = step[o][d] == step[o][3] * (int64_t)count[3];
        if (!merges) break;
        count[3] *= count[d];
        count[d] = 1;
        if (outers == 1) break;
        outer[i] = outer[--outers];
    }
    // The two other dimensions outermost (a merged one of one element).
    const int rows = outer[rows_dim()];
    int order[3], n = 0;
    for (int d = 0; d < 3; d++)
        if (d != rows) order[n++] = d;
    order[2] = rows;
    uint32_t *dims = c->block->dims;
    for (int i = 0; i < 3; i++) dims[i] = count[order[i]];
    dims[3] = count[3];
    for (int o = 0; o < 3; o++) {
        for (int i = 0; i < 3; i++) ops[o]->step[i] = step[o][order[i]];
        ops[o]->step[3] = step[o][3];
    }
}

// The lane command of the command p over groups channel groups in lanes
// (its views r, a and b, its operation k); false where it is not one.
bool fill_block_command(const param_t *p, const block_choice &k, const view &r, const view &a,
                        const view &b, uint32_t groups, uint64_t lanes, lane_command *c,
                        lane_block *walk);

uint32_t block_commands_as(const param_t *p, const block_choice &k, lane_command *c,
                           lane_block *walks, uint32_t room);

uint32_t block_commands(const param_t *p, lane_command *c, lane_block *walks, uint32_t room) {
    if (p->N <= 0 || p->C <= 0 || p->H <= 0 || p->W <= 0) return 0;
    if (!float_convert(p->A_prec, p->R_prec) &&
        (!integer_prec(p->A_prec) || !integer_prec(p->R_prec)))
        return 0;
    block_choice k;
    if (!block_op_of(p, &k)) return 0;
    return block_commands_as(p, k, c, walks, room);
}

// block_commands of the command p of the operation k.
uint32_t block_commands_as(const param_t *p, const block_choice &k, lane_command *c,
                           lane_block *walks, uint32_t room) {
    const bool b_used = p->opd_num == 2, b_tensor = b_used && !p->B_is_const;
    if (b_used && !integer_prec(p->B_prec)) return 0;

    view r, a{}, b{};
    if (!view_of(p, p->R_addr, p->R_short_str, p->R_stride, p->R_prec, &r)) return 0;
    if (!p->A_is_const &&
        !view_of(p, p->A_addr, p->A_short_str, p->A_stride, p->A_prec, &a))
        return 0;
    if (b_tensor && !view_of(p, p->B_addr, p->B_short_str, p->B_stride, p->B_prec, &b))
        return 0;
    // Every tensor from one start lane: one channel per lane, or channel
    // groups from lane 0. A last group of fewer channels than the lanes
    // makes two lane commands: the lanes of that group, with one group more,
    // and the others.
    const uint32_t s = r.start_lane, C = (uint32_t)p->C;
    if ((!p->A_is_const && a.start_lane != s) || (b_tensor && b.start_lane != s)) return 0;
    uint32_t groups = 1;
    uint64_t lanes = 0, longer = 0;
    if (C <= NPU_NUM - s) {
        lanes = channel_lanes(s, C);
    } else if (s == 0 && (C % NPU_NUM == 0 || room >= 2)) {
        groups = C / NPU_NUM;
        longer = (1ull << (C % NPU_NUM)) - 1;
        lanes = ~0ull & ~longer;
    } else {
        return 0;
    }
    if (longer == 0) return fill_block_command(p, k, r, a, b, groups, lanes, c, walks) ? 1 : 0;
    if (!fill_block_command(p, k, r, a, b, groups, lanes, &c[0], &walks[0]) ||
        !fill_block_command(p, k, r, a, b, groups + 1, longer, &c[1], &walks[1]))
        return 0;
    return 2;
}

bool fill_block_command(const param_t *p, const block_choice &k, const view &r, const view &a,
                        const view &b, uint32_t groups, uint64_t lanes, lane_command *c,
                        lane_block *walk) {
    const bool b_used = p->opd_num == 2, b_tensor = b_used && !p->B_is_const;
    int64_t bytes = r.extent.end - r.extent.lo;
    if (!p->A_is_const) bytes += a.extent.end - a.extent.lo;
    if (b_tensor) bytes += b.extent.end - b.extent.lo;
    if (bytes > kMaxBlockBytes) return false;
    c->count[0] = (uint32_t)p->N;
    c->count[1] = groups;
    c->count[2] = (uint32_t)p->H;
    c->count[3] = (uint32_t)p->W;
    if (!elements_apart(r, c->count)) return false;
    if (!inputs_take(p, r, a, b, (uint64_t)p->N * p->H * p->W * groups == 1)) return false;

    c->blocks = true;
    c->block = walk;
    lane_block &blk = *walk;
    set_operands(p, r, a, b, k.store, c);
    c->lanes = p->lane_mask & lanes;
    order_dims(c);
    // A row of one element, or of elements one after another.
    const auto contiguous = [&](const lane_operand &o, int width) {
        return blk.dims[3] == 1 || o.step[3] == width;
    };
    blk.store = lane_blocks::store_of(k.store, contiguous(c->r, k.store));
    blk.load_a = p->A_is_const ? lane_blocks::constant_load()
                               : lane_blocks::load_of(a.width, p->A_sign != 0 && !k.unsigned_a,
                                                      contiguous(c->a, a.width));
    blk.load_b = !b_used    ? nullptr
                 : b_tensor ? lane_blocks::load_of(b.width, p->B_sign != 0,
                                                   contiguous(c->b, b.width))
                            : lane_blocks::constant_load();
    blk.op = lane_blocks::op_of(k.op, k.wide, p->round_mode);
    blk.shift = (int8_t)(c->b.value & 0xff);
    // Rows of one element width, one after another in every tensor, with
    // inputs apart from R or A R's very view, walk straight.
    const int w = k.store;
    const bool a_in_place = !p->A_is_const && same_view(a, r);
    const bool rows_direct =
        !p->A_is_const && a.width == w && contiguous(c->a, w) && contiguous(c->r, w) &&
        (a_in_place || extents_apart(a.extent, r.extent)) &&
        (!b_tensor || (b.width == w && contiguous(c->b, w) && extents_apart(b.extent, r.extent)));
    blk.direct = rows_direct ? lane_blocks::direct_of(w, k.op, p->A_sign != 0 && !k.unsigned_a,
                                                      k.wide, p->round_mode, blk.shift,
                                                      b_tensor ? 2 : b_used ? 1 : 0, a_in_place)
                             : nullptr;
    if (k.op == block_op::convert && !k.wide && contiguous(c->a, a.width) &&
        contiguous(c->r, w) && extents_apart(a.extent, r.extent))
        blk.direct = lane_blocks::convert_of(a.width, p->A_sign != 0, w);
    const int a_bits = 8 * view_bytesize(p->A_prec);
    blk.mask = a_bits == 32 ? ~0u : (1u << a_bits) - 1;
    convert_range(p, &blk);
    if (!k.wide) blk.hi = std::min<int64_t>(blk.hi, INT32_MAX);
    blk.arg = k.arg;
    blk.a_width = p->A_is_const ? 0 : (uint8_t)a.width;
    blk.b_width = b_tensor ? (uint8_t)b.width : 0;
    blk.r_width = r.width == k.store ? (uint8_t)k.store : 0;
    blk.a_signed = p->A_sign != 0 && !k.unsigned_a;
    blk.b_signed = b_tensor && p->B_sign != 0;
    // (A shift, and a conversion whose A stands for four unsigned bytes,
    // compute on the whole words.)
    const bool narrow_op = k.op != block_op::shift && !(k.op == block_op::convert && k.wide);
    blk.kind = narrow_op ? (uint8_t)k.op : lane_block::kNoNarrowKind;
    if (k.fn != nullptr) {
        blk.op = k.fn;
        blk.direct = nullptr;
        blk.kind = lane_block::kNoNarrowKind;
    }
    c->run = lane_blocks::run_blocks;
    return true;
}

}  // namespace

bool tensor_arithmetic_held_behind_others(const uint32_t *cmd) {
    return (int)cmd_field(cmd, BD_EU_TYPE) == AR_DATA_CONVERT &&
           float_convert((int)cmd_field(cmd, AR_A_PREC), (int)cmd_field(cmd, AR_R_PREC));
}

uint32_t element_lane_commands(uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint32_t a_addr,
                               uint32_t r_addr, uint64_t lane_mask, lane_block::op_fn fn,
                               uint32_t arg, lane_command *cmds, lane_block *walks,
                               uint32_t room) {
    if (!g_lane_batches.load(std::memory_order_relaxed) || room == 0) return 0;
    if (n == 0 || c == 0 || h == 0 || w == 0 || n > INT32_MAX || c > INT32_MAX ||
        h > INT32_MAX || w > INT32_MAX)
        return 0;
    // As many elements a lane as the commands walked by block take.
    const uint64_t nhw = (uint64_t)n * h * w;
    if (nhw * (c <= (uint32_t)NPU_NUM ? 1 : c / NPU_NUM) <= kFewElements) return 0;
    // The command as a one-operand command of the aligned FP32 tensors A and
    // R, whose operation is fn.
    param_t p{};
    p.N = (int32_t)n, p.C = (int32_t)c, p.H = (int32_t)h, p.W = (int32_t)w;
    p.A_addr = a_addr;
    p.R_addr = r_addr;
    p.A_prec = p.R_prec = FP32;
    p.A_short_str = p.R_short_str = STRIDE_MODE_ALIGNED;
    p.opd_num = 1;
    p.op = AR_COPY;
    p.lane_mask = lane_mask;
    block_choice k;
    k.op = block_op::copy;
    k.store = 4;
    k.fn = fn;
    k.arg = arg;
    return block_commands_as(&p, k, cmds, walks, room);
}

namespace {

constexpr uint32_t kLaneLines = LOCAL_MEM_SIZE / 64;
// Lanes computed side by side.
constexpr uint32_t kGroupLanes = 4;
// Lines of a lane fetched ahead for the next lane at most.
constexpr uint32_t kAheadLines = 512;

// The lines the commands' tensors take in a lane, in order, into lines;
// returns how many (at most kAheadLines).
uint32_t lines_of(const lane_command *cmds, uint64_t count, uint32_t *lines) {
    uint64_t taken[kLaneLines / 64] = {};
    auto mark_span = [&](uint32_t lo, uint32_t end) {
        for (uint32_t l = lo / 64; l <= (end - 1) / 64; l++) taken[l / 64] |= 1ull << (l % 64);
    };
    // A command of a few elements a lane marks its elements' own lines: a
    // view that steps over many lines takes only some of them. (A view of
    // one element spans that element alone.)
    auto mark = [&](const lane_operand &o, const uint32_t *n) {
        if (o.sel == 0 || o.end <= o.lo) return;
        if (n == nullptr) return mark_span(o.lo, o.end);
        const uint32_t bytes = o.hi_at + 2;
        for (uint32_t i0 = 0; i0 < n[0]; i0++)
            for (uint32_t i1 = 0; i1 < n[1]; i1++)
                for (uint32_t i2 = 0; i2 < n[2]; i2++)
                    for (uint32_t i3 = 0; i3 < n[3]; i3++) {
                        const uint32_t at = (uint32_t)((int64_t)o.off + i0 * o.step[0] +
                                                       i1 * o.step[1] + i2 * o.step[2] +
                                                       i3 * o.step[3]);
                        mark_span(at, at + bytes);
                    }
    };
    for (uint64_t k = 0; k < count; k++) {
        const lane_command &c = cmds[k];
        const uint32_t *n = c.blocks || elements_of(c) == 1 ? nullptr : c.count;
        mark(c.a, n);
        mark(c.b, n);
        mark(c.r, n);
    }
    uint32_t n = 0;
    for (uint32_t w = 0; w < kLaneLines / 64 && n < kAheadLines; w++)
        for (uint64_t bits = taken[w]; bits != 0 && n < kAheadLines; bits &= bits - 1)
            lines[n++] = (w * 64 + (uint32_t)__builtin_ctzll(bits)) * 64;
    return n;
}

// ---- commands of one element a lane, in their short form -------------------

// How an operand of a one-element command is read: its 32-bit constant, a
// four-byte element, or a two-byte element widened by flip.
enum one_kind : uint8_t { kConstant, kFour, kTwo };

// An operand of a one-element command: at is the constant (kConstant) or the
// element's in-lane offset.
struct one_operand {
    uint32_t at;
    uint32_t flip;
    one_kind kind;
};

// The element functions of run_one, by their index in kOneRuns.
enum one_op : uint8_t { kAdd, kSub, kMul, kAnd, kOr, kXor, kNot, kCopy, kOneOps };
const lane_command::run_fn kOneRuns[kOneOps] = {
    run_one<op_add>, run_one<op_sub>, run_one<op_mul>, run_one<op_and>,
    run_one<op_or>,  run_one<op_xor>, run_one<op_not>, run_one<op_copy>,
};

// A held command of one element a lane, as few bytes as the lane loop reads.
struct one_cmd {
    uint64_t lanes;
    one_operand a, b;
    uint32_t r_at;
    one_op op;
    bool r_four;
};

one_operand one_operand_of(const lane_operand &o) {
    // A constant reads its value (sel 0, off at value, four bytes); a tensor
    // its element at off, two or four bytes.
    if (o.sel == 0) return {o.value, 0, kConstant};
    if (o.hi_at != 0) return {(uint32_t)o.off, 0, kFour};
    return {(uint32_t)o.off, o.flip, kTwo};
}

// The short forms of count held commands (op kOneOps for a command of more
// elements, which keeps its own run); false when none is of one element.
bool ones_of(const lane_command *cmds, uint64_t count, one_cmd *ones) {
    bool any = false;
    for (uint64_t k = 0; k < count; k++) {
        const lane_command &c = cmds[k];
        one_cmd &o = ones[k];
        o.lanes = c.lanes;
        uint32_t op = 0;
        if (elements_of(c) == 1)
            while (op < kOneOps && kOneRuns[op] != c.run) op++;
        else
            op = kOneOps;
        o.op = (one_op)op;
        if (op == kOneOps) continue;
        any = true;
        o.a = one_operand_of(c.a);
        o.b = one_operand_of(c.b);
        o.r_at = (uint32_t)c.r.off;
        o.r_four = c.r.hi_at != 0;
    }
    return any;
}

// The operand in G lanes, widened to 32 bits as load_at widens it.
template <uint32_t G>
[[gnu::always_inline]] inline void load_ones(uint32_t (&v)[G], const one_operand &o,
                                             uint8_t *const *lanes) {
    switch (o.kind) {
    case kConstant:
        for (uint32_t g = 0; g < G; g++) v[g] = o.at;
        return;
    case kFour:
        for (uint32_t g = 0; g < G; g++) memcpy(&v[g], lanes[g] + o.at, 4);
        return;
    default:
        for (uint32_t g = 0; g < G; g++) {
            uint16_t h;
            memcpy(&h, lanes[g] + o.at, 2);
            v[g] = ((uint32_t)h ^ o.flip) - o.flip;
        }
        return;
    }
}

// The command in G lanes: each lane's inputs read before its result is
// stored (the lanes' bytes are apart from one another).
template <uint32_t G, typename Op>
[[gnu::always_inline]] inline void run_ones_in(uint8_t *const *lanes, const one_cmd &c) {
    uint32_t x[G], y[G];
    load_ones<G>(x, c.a, lanes);
    load_ones<G>(y, c.b, lanes);
    const Op op;
    if (c.r_four) {
        for (uint32_t g = 0; g < G; g++) {
            const uint32_t v = op(x[g], y[g]);
            memcpy(lanes[g] + c.r_at, &v, 4);
        }
    } else {
        for (uint32_t g = 0; g < G; g++) {
            const uint16_t v = (uint16_t)op(x[g], y[g]);
            memcpy(lanes[g] + c.r_at, &v, 2);
        }
    }
}

template <uint32_t G>
[[gnu::always_inline]] inline void run_one_cmd(uint8_t *const *lanes, const one_cmd &c) {
    switch (c.op) {
    case kAdd: return run_ones_in<G, op_add>(lanes, c);
    case kSub: return run_ones_in<G, op_sub>(lanes, c);
    case kMul: return run_ones_in<G, op_mul>(lanes, c);
    case kAnd: return run_ones_in<G, op_and>(lanes, c);
    case kOr: return run_ones_in<G, op_or>(lanes, c);
    case kXor: return run_ones_in<G, op_xor>(lanes, c);
    case kNot: return run_ones_in<G, op_not>(lanes, c);
    default: return run_ones_in<G, op_copy>(lanes, c);
    }
}

// The command c in the lanes of group that on shows.
[[gnu::always_inline]] inline void run_in_lanes(uint8_t *const *group, uint64_t on,
                                                const lane_command &c) {
    if (on == (1ull << kGroupLanes) - 1) return c.run(group, kGroupLanes, c);
    for (uint64_t bits = on; bits != 0; bits &= bits - 1)
        c.run(&group[__builtin_ctzll(bits)], 1, c);
}

// The same, out of the short forms' loop.
[[gnu::noinline]] void run_full(uint8_t *const *group, uint64_t on, const lane_command &c) {
    run_in_lanes(group, on, c);
}

// The held command k in the lanes first.. of lanes: from its short form
// ones[k] where it has one, else by its own run.
[[gnu::always_inline]] inline void run_held_in(uint8_t *const *lanes, const one_cmd *ones,
                                               const lane_command *cmds, uint64_t k,
                                               uint32_t first) {
    constexpr uint64_t kAll = (1ull << kGroupLanes) - 1;
    const one_cmd &c = ones[k];
    const uint64_t on = (c.lanes >> first) & kAll;
    if (c.op == kOneOps) return run_full(lanes, on, cmds[k]);
    if (on == kAll) return run_one_cmd<kGroupLanes>(lanes, c);
    for (uint64_t bits = on; bits != 0; bits &= bits - 1)
        run_one_cmd<1>(&lanes[__builtin_ctzll(bits)], c);
}

// The held commands in the lanes first.. of group, command after command:
// those of one element a lane from their short forms ones, the others by
// their own runs.
[[gnu::noinline]] void run_ones(uint8_t *const *group, const one_cmd *ones,
                               const lane_command *cmds, uint64_t count, uint32_t first) {
    uint8_t *lanes[kGroupLanes];
    for (uint32_t g = 0; g < kGroupLanes; g++) lanes[g] = group[g];
    for (uint64_t k = 0; k < count; k++) run_held_in(lanes, ones, cmds, k, first);
}

}  // namespace

namespace {

// A run with commands walked by block: lane after lane, every command in
// turn in each lane, so that a lane's tensors stay in the caches from one
// command to the next (the lanes side by side would share the caches'
// sets).
// The commands that compute in a lane, taken in a row, that walk the same
// elements of their tensors are computed as one chain
// (lane_blocks::run_chain), each tensor gathered and stored once a block
// rather than once a command. The lanes that compute the same commands
// (mostly all of them, or two sets where a last channel group is short of
// the lanes) share the chains found for the first of them, and the blocks
// the chains compute in.
void run_lane_after_lane(local_mem *mem, const lane_command *cmds, uint64_t count) {
    using lane_blocks::lane_chain;
    if (count > kMaxHeldCommands) {
        for (uint32_t lane = 0; lane < (uint32_t)NPU_NUM; lane++) {
            uint8_t *base = mem->mem_arr[lane];
            for (uint64_t k = 0; k < count; k++)
                if ((cmds[k].lanes >> lane) & 1) cmds[k].run(&base, 1, cmds[k]);
        }
        return;
    }
    const lane_command *seq[kMaxHeldCommands];
    lane_blocks::chain_step steps[kMaxHeldCommands];
    lane_chain chains[kMaxHeldCommands / 2];
    lane_blocks::chain_space space;
    uint64_t n = 0, chain_count = 0;
    // The lanes whose commands differ from the lane's before (lane 0 always).
    uint64_t changes = 1;
    for (uint64_t k = 0; k < count; k++) changes |= cmds[k].lanes ^ (cmds[k].lanes << 1);
    for (uint32_t lane = 0; lane < (uint32_t)NPU_NUM; lane++) {
        if ((changes >> lane) & 1) {
            n = 0;
            for (uint64_t k = 0; k < count; k++)
                if ((cmds[k].lanes >> lane) & 1) seq[n++] = &cmds[k];
            chain_count = 0;
            for (uint64_t k = 0; k < n;) {
                const uint64_t len = lane_blocks::chain_of(seq, n, k, steps, &chains[chain_count]);
                if (len == 0) {
                    k++;
                    continue;
                }
                chain_count++;
                k += len;
            }
        }
        uint8_t *base = mem->mem_arr[lane];
        uint64_t c = 0;
        for (uint64_t k = 0; k < n;) {
            if (c < chain_count && chains[c].first == k) {
                lane_blocks::run_chain(base, seq, steps, chains[c], space);
                k += chains[c++].count;
                continue;
            }
            seq[k]->run(&base, 1, *seq[k]);
            k++;
        }
    }
}

}  // namespace

namespace {

// A run with commands of more elements a lane than kMaxElements (the first
// lanes' lines asked for): a few lanes at a time, every command in turn in
// them (those of one element from their short forms), the next few lanes'
// lines asked for a share before each command, so that the asks spread
// over the lanes' work instead of filling the cache's queue at once and
// pushing out the lines these lanes still take.
void run_lane_by_lane(local_mem *mem, const lane_command *cmds, const one_cmd *ones,
                      bool short_forms, uint64_t count, const uint32_t *lines, uint32_t n) {
    constexpr uint32_t G = kGroupLanes;
    constexpr uint64_t kAll = (1ull << G) - 1;
    // The next lanes' lines, a share before each command.
    const uint32_t share = (uint32_t)((n + count - 1) / count);
    for (uint32_t first = 0; first < (uint32_t)NPU_NUM; first += G) {
        uint8_t *group[G];
        const uint8_t *next[G];
        for (uint32_t g = 0; g < G; g++) {
            group[g] = mem->mem_arr[first + g];
            next[g] = mem->mem_arr[(first + G + g) % NPU_NUM];
        }
        uint32_t asked = first + G < (uint32_t)NPU_NUM ? 0 : n;
        for (uint64_t k = 0; k < count; k++) {
            for (const uint32_t end = std::min(n, asked + share); asked < end; asked++)
                for (uint32_t g = 0; g < G; g++) __builtin_prefetch(next[g] + lines[asked], 1);
            if (short_forms)
                run_held_in(group, ones, cmds, k, first);
            else
                run_in_lanes(group, (cmds[k].lanes >> first) & kAll, cmds[k]);
        }
    }
}

}  // namespace

void tensor_arithmetic_run_lanes(local_mem *mem, const lane_command *cmds, uint64_t count) {
    bool few = false;
    for (uint64_t k = 0; k < count; k++) {
        const lane_command &c = cmds[k];
        if (c.blocks) return run_lane_after_lane(mem, cmds, count);
        few = few || elements_of(c) > kMaxElements;
    }
    // The lanes lie a lane's size apart, so the same lines of every lane
    // share their sets of the nearest caches: a few lanes at a time, the
    // next few lanes' lines asked for while these compute.
    uint32_t lines[kAheadLines];
    const uint32_t n = lines_of(cmds, count, lines);
    // Commands of one element a lane, the usual ones, run from their short
    // forms.
    // (As many as the engine holds; a longer run takes the commands' own
    // runs.)
    one_cmd ones[kMaxHeldCommands];
    const bool short_forms = count <= kMaxHeldCommands && ones_of(cmds, count, ones);
    for (uint32_t g = 0; g < kGroupLanes; g++)
        for (uint32_t i = 0; i < n; i++) __builtin_prefetch(mem->mem_arr[g] + lines[i], 1);
    if (few) return run_lane_by_lane(mem, cmds, ones, short_forms, count, lines, n);
    for (uint32_t first = 0; first < (uint32_t)NPU_NUM; first += kGroupLanes) {
        uint8_t *group[kGroupLanes];
        for (uint32_t g = 0; g < kGroupLanes; g++) group[g] = mem->mem_arr[first + g];
        if (first + kGroupLanes < (uint32_t)NPU_NUM)
            for (uint32_t g = 0; g < kGroupLanes; g++) {
                const uint8_t *next = mem->mem_arr[first + kGroupLanes + g];
                for (uint32_t i = 0; i < n; i++) __builtin_prefetch(next + lines[i], 1);
            }
        if (short_forms) {
            run_ones(group, ones, cmds, count, first);
            continue;
        }
        constexpr uint64_t kAll = (1ull << kGroupLanes) - 1;
        for (uint64_t k = 0; k < count; k++)
            run_in_lanes(group, (cmds[k].lanes >> first) & kAll, cmds[k]);
    }
}

}  // namespace qk::model
