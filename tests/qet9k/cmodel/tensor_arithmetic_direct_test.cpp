// The arithmetic, special-function and fused compare-select models' road straight on local memory
// against their gather, compute and scatter road: the same float operation
// run on compact tensors (computed in the lanes) and on row-padded tensors
// (gathered, computed, scattered) gives the same bits on random and edge
// inputs; in-place and overlapping results, masked lanes and channels past
// lane 63 keep the order of reads before writes, checked against plain loops.
// Integer AND, OR and XOR at every width, the integer operations that
// compute each element from its own place, at one width and at mixed widths,
// and float and integer operations on rows that step along w (interleaved
// views), likewise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ar_fields.h"
#include "atomic_tensor_arithmetic.h"
#include "atomic_fused_cmp_gen_cmd.h"
#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_tensor_view.h"
#include "qet9k/cmodel/move_test_util.h"

namespace qet9k_cmodel_tensor_arithmetic_direct_test {

namespace {

using namespace qk_move_test;

// A hand-built arithmetic command (the fields an encoder writes), strides
// explicit for the views given one.
struct ArCmd {
    uint32_t w[32] = {};
    ArCmd(int op, int opd_num, int prec, int r_prec) {
        set(BD_FUNC_F, BD_AR);
        set(BD_EU_TYPE, (uint32_t)op);
        set(AR_OPD_NUM, (uint32_t)opd_num);
        set(BD_LANE_MASK, ~0ull);
        set(AR_A_PREC, (uint32_t)prec);
        set(AR_B_PREC, (uint32_t)prec);
        set(AR_R_PREC, (uint32_t)r_prec);
        set(AR_A_SIGN, 1);
        set(AR_B_SIGN, 1);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    // One operand's address and layout: compact, or the view's strides.
    void operand(uint32_t addr_id, uint32_t mode_id, const ar_stride_fields &f, const View &v) {
        set(addr_id, v.addr);
        if (v.stride.empty()) {
            set(mode_id, STRIDE_MODE_COMPACT);
            return;
        }
        set(mode_id, STRIDE_MODE_EXPLICIT);
        set(f.n_l16, (uint64_t)v.stride[0] & 0xffff);
        set(f.n_h2, (uint64_t)v.stride[0] >> 16);
        set(f.c_l16, (uint64_t)v.stride[1] & 0xffff);
        set(f.c_h2, (uint64_t)v.stride[1] >> 16);
        set(f.h, (uint64_t)v.stride[2]);
        set(f.w, (uint64_t)v.stride[3]);
    }
    void tensors(const View &a, const View &b, const View &r) {
        set(AR_N, (uint64_t)r.n);
        set(AR_C, (uint64_t)r.c);
        set(AR_H, (uint64_t)r.h);
        set(AR_W, (uint64_t)r.w);
        operand(AR_A_ADDR, AR_A_SHORT_STR, AR_A_STRIDES, a);
        operand(AR_B_ADDR, AR_B_SHORT_STR, AR_B_STRIDES, b);
        operand(AR_R_ADDR, AR_R_SHORT_STR, AR_R_STRIDES, r);
    }
};

// Compact view of n x c x h x w elements of es bytes.
View compact(uint32_t addr, int n, int c, int h, int w, int es) {
    View v{addr, n, c, h, w, es};
    v.compact = true;
    return v;
}

// C blocks of one row of W elements of es bytes, each block cs elements
// from the next in its lane, or compact.
View one_row_blocks(uint32_t addr, int C, int W, int es, int64_t cs, bool compact_rows) {
    if (compact_rows) return compact(addr, 1, C, 1, W, es);
    const int start = (int)(addr >> 18);
    return View{addr, 1, C, 1, W, es, {cs * ((start + C + 63) / 64), cs, W, 1}};
}

// The same tensor with rows padded by pad elements, so that no block is one
// contiguous run.
View padded(uint32_t addr, int n, int c, int h, int w, int es, int pad) {
    const int start = (int)(addr >> 18);
    const int64_t cs = (int64_t)h * (w + pad);
    const int64_t ns = cs * ((start + c + 63) / 64);
    return View{addr, n, c, h, w, es, {ns, cs, w + pad, 1}};
}

// Inputs and result of one shape twice, from lane 5: compact (computed in
// the lanes) and row-padded (gathered, computed, scattered).
struct RoadViews {
    View a, b, r, pa, pb, pr;
};
RoadViews road_views(int n, int c, int h, int w, int es) {
    return {compact(L(5, 0x0000), n, c, h, w, es), compact(L(5, 0x2000), n, c, h, w, es),
            compact(L(5, 0x4000), n, c, h, w, es), padded(L(5, 0x8000), n, c, h, w, es, 3),
            padded(L(5, 0xa000), n, c, h, w, es, 3), padded(L(5, 0xc000), n, c, h, w, es, 3)};
}

// Random bit patterns with the edge values of the format mixed in.
std::vector<uint32_t> patterns(size_t count, int es, uint32_t seed) {
    static const uint32_t kEdge32[] = {0x7fc00000, 0xffc00001, 0x7f800001, 0x7f800000, 0xff800000,
                                       0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000,
                                       0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf800000};
    static const uint32_t kEdge16[] = {0x7e00, 0xfe01, 0x7c01, 0x7c00, 0xfc00, 0x0000, 0x8000,
                                       0x0001, 0x83ff, 0x0400, 0x7bff, 0xfbff, 0x7f80, 0xff80,
                                       0x7f7f, 0x0080, 0x3c00, 0x3f80};
    std::mt19937 rng(seed);
    std::vector<uint32_t> out(count);
    for (size_t i = 0; i < count; i++) {
        if (rng() % 3 == 0)
            out[i] = es == 4 ? kEdge32[rng() % std::size(kEdge32)]
                             : kEdge16[rng() % std::size(kEdge16)];
        else
            out[i] = es == 4 ? (uint32_t)rng() : (uint32_t)(rng() & 0xffff);
    }
    return out;
}

template <typename T>
std::vector<T> narrow(const std::vector<uint32_t> &v) {
    return std::vector<T>(v.begin(), v.end());
}

// Where a two-input command's result lies: ra and rb are its inputs, rr its
// result.
struct Placement {
    const char *name;
    View ra, rb, rr;
};

// The result apart, on A, on B, on A = B, and one element past A (which the
// model reads whole before it writes); a, b and r are apart, shifted is A's
// view one element on.
std::vector<Placement> placements(const View &a, const View &b, const View &r,
                                  const View &shifted) {
    return {{"apart", a, b, r},
            {"result on A", a, b, a},
            {"result on B", a, b, b},
            {"A, B and the result one tensor", a, a, a},
            {"result one element past A", a, b, shifted}};
}

// Leaves the fixed-point vector road on, in its widest form, whatever a test
// did.
struct RoadScope {
    ~RoadScope() { qk::model::tensor_arithmetic_fixed_vector_road(true, true); }
};

class DirectRoad : public BdNode {
protected:
    // Stores the values of a es-byte view.
    static void put(const View &v, const std::vector<uint32_t> &bits) {
        if (v.es == 4)
            store(v, bits);
        else if (v.es == 2)
            store(v, narrow<uint16_t>(bits));
        else
            store(v, narrow<uint8_t>(bits));
    }
    static std::vector<uint32_t> get(const View &v) {
        if (v.es == 4) return load<uint32_t>(v);
        if (v.es == 1) {
            const std::vector<uint8_t> b = load<uint8_t>(v);
            return std::vector<uint32_t>(b.begin(), b.end());
        }
        const std::vector<uint16_t> h = load<uint16_t>(v);
        return std::vector<uint32_t>(h.begin(), h.end());
    }
    void run(ArCmd &c) { run_raw(c.w); }

    // The inputs and the result as they were before a two-input command
    // on the placement under the lane mask, and the result after it.
    struct Outcome {
        std::vector<uint32_t> x, y, before, got;
    };
    Outcome run_on(int op, int prec, const Placement &k, uint64_t mask) {
        Outcome o;
        o.x = get(k.ra);
        o.y = get(k.rb);
        o.before = get(k.rr);
        ArCmd c(op, 2, prec, prec);
        c.tensors(k.ra, k.rb, k.rr);
        c.set(BD_LANE_MASK, mask);
        run(c);
        o.got = get(k.rr);
        return o;
    }
};

struct FloatCase {
    const char *name;
    int op;
    int opd_num;
};

const FloatCase kFloatOps[] = {
    {"add", AR_ADD, 2},     {"sub", AR_SUB, 2},     {"mul", AR_MUL, 2},
    {"max", AR_MAX, 2},     {"min", AR_MIN, 2},     {"diff_abs", AR_DIFF_ABS, 2},
    {"mac", AR_MAC, 2},     {"greater select", AR_SG, 2},
    {"equal select", AR_SE, 2}, {"less select", AR_SL, 2},
    {"copy", AR_COPY, 1},   {"abs", AR_ABS, 1},     {"div", AR_DIV, 2},
};

TEST_F(DirectRoad, FloatOperationsGiveTheGatherRoadsBits) {
    // Start lane 5 and 70 channels: two lane groups, two batches; and 40
    // channels in three batches, which follow one another in every lane.
    const int H = 3, W = 5;
    for (const auto &[N, C] : {std::pair{2, 70}, std::pair{3, 40}}) {
        const size_t count = (size_t)N * C * H * W;
        for (const int prec : {FP32, FP16, BFP16}) {
            const int es = prec == FP32 ? 4 : 2;
            for (const FloatCase &k : kFloatOps) {
                if (k.op == AR_DIV && prec != FP32) continue;
                SCOPED_TRACE(std::string(k.name) + " prec " + std::to_string(prec));
                const RoadViews v = road_views(N, C, H, W, es);
                const View &a = v.a, &b = v.b, &r = v.r, &pa = v.pa, &pb = v.pb, &pr = v.pr;
                const std::vector<uint32_t> av = patterns(count, es, 1), bv = patterns(count, es, 2),
                                            rv = patterns(count, es, 3);
                for (const View &v : {a, pa}) put(v, av);
                for (const View &v : {b, pb}) put(v, bv);
                for (const View &v : {r, pr}) put(v, rv);
                for (const bool direct : {true, false}) {
                    ArCmd c(k.op, k.opd_num, prec, prec);
                    c.tensors(direct ? a : pa, direct ? b : pb, direct ? r : pr);
                    if (k.op == AR_DIV) c.set(AR_DIV_ITER, 2);
                    if (k.op == AR_SG || k.op == AR_SE || k.op == AR_SL)
                        c.set(AR_C_ADDR, es == 4 ? 0x3f800000u : 0x3c00u);
                    run(c);
                }
                const std::vector<uint32_t> got = get(r), want = get(pr);
                for (size_t i = 0; i < count; i++)
                    ASSERT_EQ(got[i], want[i]) << "element " << i << " a " << std::hex << av[i]
                                               << " b " << bv[i];
            }
        }
    }
}

// The FP32 add, subtract, multiply, multiply-accumulate, maximum and minimum
// with the result on A, on B, or A, B and the result one tensor: read in place in the lanes
// (compact views, one channel group and two; from lane 5 and from lane 0),
// the bits of the gather road (row-padded views) on random and edge inputs.
TEST_F(DirectRoad, Fp32ResultsOnTheirInputsGiveTheGatherRoadsBits) {
    const struct {
        int N, C, H, W, lane;
    } kShapes[] = {{2, 70, 3, 5, 5}, {1, 64, 4, 13, 0}, {1, 3, 2, 37, 0}};
    const FloatCase kOps[] = {
        {"add", AR_ADD, 2}, {"sub", AR_SUB, 2}, {"mul", AR_MUL, 2},
        {"mac", AR_MAC, 2}, {"max", AR_MAX, 2}, {"min", AR_MIN, 2}};
    for (const auto &sh : kShapes) {
        const int N = sh.N, C = sh.C, H = sh.H, W = sh.W;
        const size_t count = (size_t)N * C * H * W;
        const View a = compact(L(sh.lane, 0x0000), N, C, H, W, 4),
                   b = compact(L(sh.lane, 0x2000), N, C, H, W, 4),
                   pa = padded(L(sh.lane, 0x8000), N, C, H, W, 4, 3),
                   pb = padded(L(sh.lane, 0xa000), N, C, H, W, 4, 3);
        const Placement direct[] = {{"result on A", a, b, a}, {"result on B", a, b, b},
                                    {"one tensor", a, a, a}};
        const Placement gathered[] = {{"result on A", pa, pb, pa}, {"result on B", pa, pb, pb},
                                      {"one tensor", pa, pa, pa}};
        for (const FloatCase &k : kOps)
            for (int j = 0; j < 3; j++) {
                SCOPED_TRACE(std::string(k.name) + ", " + direct[j].name + ", C " +
                             std::to_string(C));
                const std::vector<uint32_t> av = patterns(count, 4, 11 + j),
                                            bv = patterns(count, 4, 21 + j);
                for (const View &v : {a, pa}) put(v, av);
                for (const View &v : {b, pb}) put(v, bv);
                for (const Placement *pl : {&direct[j], &gathered[j]}) {
                    ArCmd c(k.op, k.opd_num, FP32, FP32);
                    c.tensors(pl->ra, pl->rb, pl->rr);
                    run(c);
                }
                const std::vector<uint32_t> got = get(direct[j].rr), want = get(gathered[j].rr);
                for (size_t i = 0; i < count; i++)
                    ASSERT_EQ(got[i], want[i]) << "element " << i << " a " << std::hex << av[i]
                                               << " b " << bv[i];
            }
    }
}

// Float operations whose B is one element per channel and batch (h and w
// strides 0; one element for every batch with an n stride of 0 too): compact
// A and R (computed in the lanes; the result apart or on A) give the bits of
// row-padded ones (gathered, computed, scattered) with the same B, on random
// and edge inputs, with lanes cleared in the mask.
TEST_F(DirectRoad, PerChannelBGivesTheGatherRoadsBits) {
    const struct {
        int N, C, H, W;
        bool one_batch;  // B's n stride 0
    } kShapes[] = {{2, 70, 3, 5, false}, {3, 40, 1, 9, true}, {1, 64, 2, 11, false}};
    const FloatCase kOps[] = {
        {"add", AR_ADD, 2},          {"sub", AR_SUB, 2},          {"mul", AR_MUL, 2},
        {"max", AR_MAX, 2},          {"min", AR_MIN, 2},          {"diff_abs", AR_DIFF_ABS, 2},
        {"mac", AR_MAC, 2},          {"greater select", AR_SG, 2}, {"equal select", AR_SE, 2},
        {"less select", AR_SL, 2},   {"div", AR_DIV, 2},
        {"equal select, true value third", AR_SE, 3}};
    const uint64_t mask = 0xfffffff7ff0fffdfull;
    for (const auto &sh : kShapes)
        for (const int prec : {FP32, FP16, BFP16})
            for (const FloatCase &k : kOps) {
                if (k.op == AR_DIV && prec != FP32) continue;
                const int N = sh.N, C = sh.C, H = sh.H, W = sh.W;
                SCOPED_TRACE(std::string(k.name) + " prec " + std::to_string(prec) + " C " +
                             std::to_string(C));
                const int es = prec == FP32 ? 4 : 2;
                const size_t count = (size_t)N * C * H * W;
                const RoadViews v = road_views(N, C, H, W, es);
                // B: element (n, c) at n x groups + c / 64 of lane 5 + c.
                const int64_t groups = (5 + C + 63) / 64;
                const View b{L(5, 0x6000), sh.one_batch ? 1 : N, C, 1, 1, es,
                             {sh.one_batch ? 0 : groups, 1, 0, 0}};
                const std::vector<uint32_t> av = patterns(count, es, 31),
                                            bv = patterns(b.count(), es, 32),
                                            rv = patterns(count, es, 33);
                put(b, bv);
                for (const bool on_a : {false, true}) {
                    for (const View &x : {v.a, v.pa}) put(x, av);
                    for (const View &x : {v.r, v.pr}) put(x, rv);
                    for (const bool direct : {true, false}) {
                        ArCmd c(k.op, k.opd_num, prec, prec);
                        const View &a = direct ? v.a : v.pa;
                        const View &r = on_a ? a : direct ? v.r : v.pr;
                        c.tensors(a, b, r);
                        if (k.op == AR_DIV) c.set(AR_DIV_ITER, 2);
                        if (k.op == AR_SG || k.op == AR_SE || k.op == AR_SL)
                            c.set(AR_C_ADDR, es == 4 ? 0x3f800000u : 0x3c00u);
                        if (k.opd_num == 3) c.set(AR_C_CONST, 1);
                        c.set(BD_LANE_MASK, mask);
                        run(c);
                    }
                    const std::vector<uint32_t> got = get(on_a ? v.a : v.r),
                                                want = get(on_a ? v.pa : v.pr);
                    for (size_t i = 0; i < count; i++)
                        ASSERT_EQ(got[i], want[i]) << "element " << i << " on A " << on_a;
                }
            }
}

// Float operations whose A is one element per channel and batch (h and w
// strides 0; one element for every batch with an n stride of 0 too) beside a
// B tensor: compact B and R (computed in the lanes; the result apart or on B)
// give the bits of row-padded ones (gathered, computed, scattered) with the
// same A, on random and edge inputs, with lanes cleared in the mask; one
// shape is a column (w of 1).
TEST_F(DirectRoad, PerChannelAGivesTheGatherRoadsBits) {
    const struct {
        int N, C, H, W;
        bool one_batch;  // A's n stride 0
    } kShapes[] = {{2, 70, 3, 5, true}, {3, 40, 1, 9, false}, {1, 130, 11, 1, true}};
    const FloatCase kOps[] = {
        {"add", AR_ADD, 2},          {"sub", AR_SUB, 2},          {"mul", AR_MUL, 2},
        {"max", AR_MAX, 2},          {"min", AR_MIN, 2},          {"diff_abs", AR_DIFF_ABS, 2},
        {"greater select", AR_SG, 2}, {"div", AR_DIV, 2},
        {"equal select, true value third", AR_SE, 3}, {"less select", AR_SL, 3}};
    const uint64_t mask = 0xfffffff7ff0fffdfull;
    for (const auto &sh : kShapes)
        for (const int prec : {FP32, FP16, BFP16})
            for (const FloatCase &k : kOps) {
                if (k.op == AR_DIV && prec != FP32) continue;
                const int N = sh.N, C = sh.C, H = sh.H, W = sh.W;
                SCOPED_TRACE(std::string(k.name) + " prec " + std::to_string(prec) + " C " +
                             std::to_string(C));
                const int es = prec == FP32 ? 4 : 2;
                const size_t count = (size_t)N * C * H * W;
                const RoadViews v = road_views(N, C, H, W, es);
                // A: element (n, c) at n x groups + c / 64 of lane 5 + c.
                const int64_t groups = (5 + C + 63) / 64;
                const View a{L(5, 0x6000), sh.one_batch ? 1 : N, C, 1, 1, es,
                             {sh.one_batch ? 0 : groups, 1, 0, 0}};
                const std::vector<uint32_t> av = patterns(a.count(), es, 41),
                                            bv = patterns(count, es, 42),
                                            rv = patterns(count, es, 43);
                put(a, av);
                for (const bool on_b : {false, true}) {
                    for (const View &x : {v.b, v.pb}) put(x, bv);
                    for (const View &x : {v.r, v.pr}) put(x, rv);
                    for (const bool direct : {true, false}) {
                        ArCmd c(k.op, k.opd_num, prec, prec);
                        const View &b = direct ? v.b : v.pb;
                        const View &r = on_b ? b : direct ? v.r : v.pr;
                        c.tensors(a, b, r);
                        if (k.op == AR_DIV) c.set(AR_DIV_ITER, 2);
                        if (k.op == AR_SG || k.op == AR_SE || k.op == AR_SL)
                            c.set(AR_C_ADDR, es == 4 ? 0xffffffffu : 0xffffu);
                        if (k.opd_num == 3) c.set(AR_C_CONST, 1);
                        c.set(BD_LANE_MASK, mask);
                        run(c);
                    }
                    const std::vector<uint32_t> got = get(on_b ? v.b : v.r),
                                                want = get(on_b ? v.pb : v.pr);
                    for (size_t i = 0; i < count; i++)
                        ASSERT_EQ(got[i], want[i]) << "element " << i << " on B " << on_b;
                }
            }
}

// A of one element per channel (explicit strides, zero along h and w)
// against a tensor or constant B, for the arithmetic and the selects (one
// with its true value as a third, constant operand): the result apart, on
// B, and on A's own elements (which the gather road reads whole before it
// writes).
TEST_F(DirectRoad, PerChannelAOverPlacementsGivesTheGatherRoadsBits) {
    const struct {
        int N, C, H, W;
        bool one_batch;  // A's n stride 0
    } kShapes[] = {{2, 70, 3, 5, false}, {3, 40, 1, 9, true}, {1, 64, 37, 1, false},
                   {1, 128, 1, 30, true}};
    const FloatCase kOps[] = {{"add", AR_ADD, 2},          {"sub", AR_SUB, 2},
                              {"mul", AR_MUL, 2},          {"greater select", AR_SG, 2},
                              {"equal select", AR_SE, 3},  {"less select", AR_SL, 2}};
    const uint64_t mask = 0xfffffff7ff0fffdfull;
    enum { APART, ON_B, ON_A, B_CONST };
    for (const auto &sh : kShapes)
        for (const int prec : {FP32, FP16, BFP16})
            for (const FloatCase &k : kOps)
                for (const int place : {APART, ON_B, ON_A, B_CONST}) {
                    const int N = sh.N, C = sh.C, H = sh.H, W = sh.W;
                    SCOPED_TRACE(std::string(k.name) + " prec " + std::to_string(prec) + " C " +
                                 std::to_string(C) + " placement " + std::to_string(place));
                    const int es = prec == FP32 ? 4 : 2;
                    const size_t count = (size_t)N * C * H * W;
                    const RoadViews v = road_views(N, C, H, W, es);
                    const int64_t groups = (5 + C + 63) / 64;
                    const std::vector<int64_t> a_stride = {sh.one_batch ? 0 : groups, 1, 0, 0};
                    const int an = sh.one_batch ? 1 : N;
                    const std::vector<uint32_t> av = patterns((size_t)an * C, es, 41),
                                                bv = patterns(count, es, 42),
                                                rv = patterns(count, es, 43);
                    for (const View &x : {v.b, v.pb}) put(x, bv);
                    for (const View &x : {v.r, v.pr}) put(x, rv);
                    for (const bool direct : {true, false}) {
                        const View &b = direct ? v.b : v.pb;
                        const View &r = place == ON_B ? b : direct ? v.r : v.pr;
                        const View a{place == ON_A ? r.addr : L(5, direct ? 0x6000 : 0xe000), an,
                                     C, 1, 1, es, a_stride};
                        put(a, av);
                        ArCmd c(k.op, k.opd_num, prec, prec);
                        c.tensors(a, b, r);
                        if (k.op == AR_SG || k.op == AR_SE || k.op == AR_SL)
                            c.set(AR_C_ADDR, es == 4 ? 0x3f800000u : 0x3c00u);
                        if (k.opd_num == 3) c.set(AR_C_CONST, 1);
                        if (place == B_CONST) {
                            c.set(AR_B_CONST, 1);
                            c.set(AR_B_ADDR, es == 4 ? 0xbfc00000u : 0xbe00u);
                        }
                        c.set(BD_LANE_MASK, mask);
                        run(c);
                    }
                    const std::vector<uint32_t> got = get(place == ON_B ? v.b : v.r),
                                                want = get(place == ON_B ? v.pb : v.pr);
                    for (size_t i = 0; i < count; i++)
                        ASSERT_EQ(got[i], want[i]) << "element " << i;
                }
}

float as_float(uint32_t u) { return bitsf(u); }

// The loop's bits, or any NaN where the loop gives a NaN (which payload an
// operation on two NaNs keeps is the compiler's choice of operand order).
void expect_float(uint32_t got, float want, size_t i) {
    if (std::isnan(want))
        ASSERT_TRUE(std::isnan(as_float(got))) << "element " << i;
    else
        ASSERT_EQ(got, fbits(want)) << "element " << i;
}

// FP32 add with the result apart, on an input, on both, or one element past
// A (which the model reads whole before it writes), against a plain loop
// over the values as they were before the command.
TEST_F(DirectRoad, ResultsOnTheirInputsReadBeforeTheyWrite) {
    const int N = 1, C = 66, H = 2, W = 7;
    const size_t count = (size_t)N * C * H * W;
    const std::vector<uint32_t> av = patterns(count, 4, 7), bv = patterns(count, 4, 8);
    const View a = compact(L(2, 0x0000), N, C, H, W, 4), b = compact(L(2, 0x2000), N, C, H, W, 4);
    const View r = compact(L(2, 0x4000), N, C, H, W, 4);
    const View shifted = compact(L(2, 0x0004), N, C, H, W, 4);
    for (const Placement &k : placements(a, b, r, shifted)) {
        SCOPED_TRACE(k.name);
        put(a, av);
        put(b, bv);
        const std::vector<uint32_t> x = get(k.ra), y = get(k.rb);
        ArCmd c(AR_ADD, 2, FP32, FP32);
        c.tensors(k.ra, k.rb, k.rr);
        run(c);
        const std::vector<uint32_t> got = get(k.rr);
        for (size_t i = 0; i < count; i++) expect_float(got[i], as_float(x[i]) + as_float(y[i]), i);
    }
}

// Lanes outside the mask keep their bytes; the others get the product.
TEST_F(DirectRoad, MaskedLanesKeepTheirBytes) {
    const int N = 2, C = 64, H = 1, W = 9;
    const size_t count = (size_t)N * C * H * W;
    const View a = compact(L(0, 0x0000), N, C, H, W, 4), b = compact(L(0, 0x1000), N, C, H, W, 4),
               r = compact(L(0, 0x2000), N, C, H, W, 4);
    const std::vector<uint32_t> av = patterns(count, 4, 4), bv = patterns(count, 4, 5),
                                old = patterns(count, 4, 6);
    put(a, av);
    put(b, bv);
    put(r, old);
    const uint64_t mask = 0xf0f0f0f00f0f0f0full;
    ArCmd c(AR_MUL, 2, FP32, FP32);
    c.tensors(a, b, r);
    c.set(BD_LANE_MASK, mask);
    run(c);
    const std::vector<uint32_t> got = get(r);
    for (size_t i = 0; i < count; i++) {
        const int lane = (int)(i / W) % C;
        if ((mask >> lane) & 1)
            expect_float(got[i], as_float(av[i]) * as_float(bv[i]), i);
        else
            ASSERT_EQ(got[i], old[i]) << "element " << i;
    }
}

// One batch of up to 64 channels, its operands from different start lanes
// (so that each wraps to lane 0 at its own channel), all lanes or some
// enabled: every element of an enabled lane (R's) is the sum, the others
// keep their bytes.
TEST_F(DirectRoad, OneBatchFromAnyStartLanes) {
    const int W = 16;
    const struct {
        uint32_t la, lb, lr;
    } starts[] = {{0, 0, 0}, {5, 20, 40}, {63, 1, 33}, {40, 40, 5}};
    for (const int C : {64, 61, 7})
        for (const auto &st : starts)
            for (const uint64_t mask : {~0ull, 0xfffffffffffff0ffull, 0x8000000000000001ull}) {
                SCOPED_TRACE(std::to_string(C) + " channels from lanes " + std::to_string(st.la) +
                             ", " + std::to_string(st.lb) + ", " + std::to_string(st.lr));
                const size_t count = (size_t)C * W;
                const View a = compact(L(st.la, 0x0000), 1, C, 1, W, 4),
                           b = compact(L(st.lb, 0x4000), 1, C, 1, W, 4),
                           r = compact(L(st.lr, 0x8000), 1, C, 1, W, 4);
                for (const auto &[v, seed] : {std::pair{a, 11}, {b, 12}, {r, 13}})
                    put(v, patterns(count, 4, (uint32_t)seed));
                const Outcome o = run_on(AR_ADD, FP32, {"apart", a, b, r}, mask);
                for (size_t i = 0; i < count; i++) {
                    const int lane = (int)((st.lr + i / W) % 64);
                    if ((mask >> lane) & 1)
                        expect_float(o.got[i], as_float(o.x[i]) + as_float(o.y[i]), i);
                    else
                        ASSERT_EQ(o.got[i], o.before[i]) << "element " << i;
                }
            }
}

// The exponent part and the reciprocal square root of FP32 patterns, with the
// result on its source (computed in the lanes), apart from it (likewise) and
// one line past it (gathered first), against plain loops.
TEST_F(DirectRoad, SpecialFunctionResultsOnTheirSourceReadBeforeTheyWrite) {
    const int N = 2, C = 70, H = 2, W = 9;
    const size_t count = (size_t)N * C * H * W;
    const std::vector<uint32_t> xs = patterns(count, 4, 9);
    const View a{L(0, 0x0000), N, C, H, W, 4};
    const auto normal = [](uint32_t x) {
        const uint32_t sign = x >> 31, e = (x >> 23) & 0xff;
        const uint32_t d = sign == 0 && (x & 0x7fffff) > 0x2aaaab ? 1 : 0;
        return sign << 31 | ((e + d) & 0xff) << 23;
    };
    const auto rsqrt2 = [](uint32_t x) {
        const float xf = as_float(x);
        float y = as_float(0x5f3759dfu - (uint32_t)((int32_t)x >> 1));
        for (int i = 0; i < 2; i++) {
            const float hx = 0.5f * xf;
            const float t = (hx * y) * y;
            y = y * (1.5f - t);
        }
        return y;
    };
    struct Case {
        const char *name;
        uint32_t r;
    } cases[] = {{"result on the source", a.addr},
                 {"result apart", L(0, 0x4000)},
                 {"result one line past the source", a.addr + 64}};
    for (const Case &k : cases) {
        for (const int op : {SFU_NORM, SFU_RSQ}) {
            SCOPED_TRACE(std::string(k.name) + (op == SFU_NORM ? " norm" : " rsq"));
            put(a, xs);
            atomic_sfu_gen_cmd(a.addr, k.r, N, C, H, W, op == SFU_RSQ ? 2 : 1, op, 0, FP32, FP32,
                               &node);
            finish();
            const std::vector<uint32_t> got = get(View{k.r, N, C, H, W, 4});
            for (size_t i = 0; i < count; i++) {
                if (op == SFU_NORM)
                    ASSERT_EQ(got[i], normal(xs[i])) << "element " << i;
                else
                    expect_float(got[i], rsqrt2(xs[i]), i);
            }
        }
    }
}

// Compare-selects with a result on an input: the one-result FP32 equal
// select (computed in the lanes, the result on A), and the two-result INT32
// maximum with its selection, whose first result on A makes the model gather
// first; against plain loops over the values before the command.
TEST_F(DirectRoad, CompareSelectResultsOnTheirInputsReadBeforeTheyWrite) {
    const int N = 1, C = 67, H = 3, W = 5;
    const size_t count = (size_t)N * C * H * W;
    const View a{L(1, 0x0000), N, C, H, W, 4}, b{L(1, 0x1000), N, C, H, W, 4},
        c{L(1, 0x2000), N, C, H, W, 4}, d{L(1, 0x3000), N, C, H, W, 4},
        r1{L(1, 0x4000), N, C, H, W, 4};
    std::vector<uint32_t> av = patterns(count, 4, 11), bv = patterns(count, 4, 12);
    for (size_t i = 0; i < count; i += 3) bv[i] = av[i];  // some equal pairs, NaNs among them
    const std::vector<uint32_t> cv = patterns(count, 4, 13), dv = patterns(count, 4, 14);
    const auto load_inputs = [&] {
        put(a, av);
        put(b, bv);
        put(c, cv);
        put(d, dv);
    };

    load_inputs();
    atomic_fused_cmp_gen_cmd(a.addr, b.addr, c.addr, d.addr, a.addr, 0, N, C, H, W, 0, 0, 0, 0, 0,
                             0, 0, FP32, FP32, CMP_EQUAL_SEL, &node);
    finish();
    std::vector<uint32_t> got = get(a);
    for (size_t i = 0; i < count; i++) {
        const float x = as_float(av[i]), y = as_float(bv[i]);
        const bool eq = std::isnan(x) || std::isnan(y) ? av[i] == bv[i] : x == y;
        ASSERT_EQ(got[i], eq ? cv[i] : dv[i]) << "equal select, element " << i;
    }

    load_inputs();
    atomic_fused_cmp_gen_cmd(a.addr, b.addr, c.addr, d.addr, a.addr, r1.addr, N, C, H, W, 0, 0, 0,
                             0, 1, 0, 0, INT32, FP32, CMP_MAX_GREATER_SEL, &node);
    finish();
    got = get(a);
    const std::vector<uint32_t> sel = get(r1);
    for (size_t i = 0; i < count; i++) {
        const int32_t x = (int32_t)av[i], y = (int32_t)bv[i];
        ASSERT_EQ(got[i], (uint32_t)(x > y ? x : y)) << "maximum, element " << i;
        ASSERT_EQ(sel[i], x > y ? cv[i] : dv[i]) << "selection, element " << i;
    }
}

// AND, OR and XOR of integer tensors at every width, computed in the lanes
// (apart, the result on A, on B, on both) or gathered first (the result one
// element past A), with lanes cleared in the mask; against plain loops over
// the values before the command.
TEST_F(DirectRoad, IntegerBitOperationsAtEveryWidth) {
    const int N = 2, C = 70, H = 3, W = 5;
    const size_t count = (size_t)N * C * H * W;
    const uint64_t mask = 0xff00ff0ff0f0fffeull;
    const struct {
        const char *name;
        int op;
    } ops[] = {{"and", AR_AND}, {"or", AR_OR}, {"xor", AR_XOR}};
    for (const int prec : {INT8, INT16, INT32}) {
        const int es = prec == INT8 ? 1 : prec == INT16 ? 2 : 4;
        const uint32_t keep = es == 4 ? 0xffffffffu : (1u << (8 * es)) - 1;
        std::vector<uint32_t> av = patterns(count, 4, 21), bv = patterns(count, 4, 22),
                              old = patterns(count, 4, 23);
        for (auto *v : {&av, &bv, &old})
            for (uint32_t &x : *v) x &= keep;
        const View a = compact(L(5, 0x0000), N, C, H, W, es),
                   b = compact(L(5, 0x2000), N, C, H, W, es),
                   r = compact(L(5, 0x4000), N, C, H, W, es);
        const View shifted = compact(L(5, (uint32_t)es), N, C, H, W, es);
        for (const auto &op : ops)
            for (const Placement &k : placements(a, b, r, shifted)) {
                SCOPED_TRACE(std::string(op.name) + ", " + k.name + ", prec " +
                             std::to_string(prec));
                put(r, old);
                put(a, av);
                put(b, bv);
                const Outcome o = run_on(op.op, prec, k, mask);
                const std::vector<uint32_t> &x = o.x, &y = o.y, &before = o.before, &got = o.got;
                for (size_t i = 0; i < count; i++) {
                    const int lane = (5 + (int)(i / (H * W)) % C) % 64;
                    const uint32_t want = !((mask >> lane) & 1) ? before[i]
                                          : op.op == AR_AND     ? x[i] & y[i]
                                          : op.op == AR_OR      ? x[i] | y[i]
                                                                : x[i] ^ y[i];
                    ASSERT_EQ(got[i], want) << "element " << i;
                }
            }
    }
}

// The integer operations the road computes in the lanes, at mixed widths and
// signs, with a constant B, a constant shift and saturation: compact tensors
// (computed in the lanes; the result apart, on A, on B, on both) give the
// bytes that row-padded tensors (gathered, computed, scattered) give, with
// lanes cleared in the mask.
TEST_F(DirectRoad, IntegerOperationsGiveTheGatherRoadsBits) {
    // Two lane groups in two batches, and one group in three batches that
    // follow one another in every lane.
    const int H = 3, W = 5;
    for (const auto &[N, C] : {std::pair{2, 70}, std::pair{3, 40}}) {
        const size_t count = (size_t)N * C * H * W;
        const uint64_t mask = 0xff00ff0ff0f0fffeull;
        const struct {
            const char *name;
            int op, opd_num;
        } ops[] = {{"add", AR_ADD, 2},           {"sub", AR_SUB, 2},
                   {"mul", AR_MUL, 2},           {"add saturating", AR_ADD_SATU, 2},
                   {"sub saturating", AR_SUB_SATU, 2}, {"mul saturating", AR_MUL_SATU, 2},
                   {"max", AR_MAX, 2},           {"min", AR_MIN, 2},
                   {"and", AR_AND, 2},           {"not", AR_NOT, 1},
                   {"copy", AR_COPY, 1},         {"add shifted", AR_ADD, 3},
                   {"mul shifted", AR_MUL, 3}};
        struct Precs {
            int a, b, r;
            bool sa, sb;
        };
        const Precs precs[] = {{INT16, INT16, INT16, false, false}, {INT16, INT16, INT32, false, false},
                               {INT32, INT16, INT32, true, true},   {INT8, INT8, INT16, true, true},
                               {INT32, INT32, INT32, false, false}, {INT16, INT8, INT8, true, false}};
        auto es_of = [](int prec) { return prec == INT8 ? 1 : prec == INT16 ? 2 : 4; };
        for (const Precs &pr : precs)
            for (const auto &op : ops)
                for (const bool b_const : {false, true}) {
                    const bool same_width = pr.a == pr.r && pr.b == pr.r;
                    // The routine's own checks: equal widths and signs for max,
                    // min and the bit operations; R at least A's width for copy
                    // and not.
                    if ((op.op == AR_MAX || op.op == AR_MIN || op.op == AR_AND) &&
                        (!same_width || pr.sa != pr.sb))
                        continue;
                    if ((op.op == AR_NOT || op.op == AR_COPY) && (b_const || pr.a != pr.r)) continue;
                    const int ea = es_of(pr.a), eb = es_of(pr.b), er = es_of(pr.r);
                    const View a = compact(L(5, 0x0000), N, C, H, W, ea),
                               b = compact(L(5, 0x2000), N, C, H, W, eb),
                               r = compact(L(5, 0x4000), N, C, H, W, er);
                    const View pa = padded(L(5, 0x8000), N, C, H, W, ea, 3),
                               pb = padded(L(5, 0xa000), N, C, H, W, eb, 3),
                               pr_ = padded(L(5, 0xc000), N, C, H, W, er, 3);
                    std::vector<Placement> places = {{"apart", a, b, r}};
                    if (ea == er) places.push_back({"result on A", a, b, a});
                    if (eb == er && !b_const && op.opd_num > 1)
                        places.push_back({"result on B", a, b, b});
                    if (ea == eb && ea == er && !b_const && op.opd_num > 1)
                        places.push_back({"A, B and the result one tensor", a, a, a});
                    const std::vector<uint32_t> av = patterns(count, 4, 51),
                                                bv = patterns(count, 4, 52),
                                                old = patterns(count, 4, 53);
                    for (const Placement &k : places) {
                        SCOPED_TRACE(std::string(op.name) + ", " + k.name + ", precs " +
                                     std::to_string(pr.a) + " " + std::to_string(pr.b) + " " +
                                     std::to_string(pr.r) + (b_const ? ", B constant" : ""));
                        // A's values, B's (A's when B is A) and R's before the
                        // command (an input's when R is that input).
                        const bool one = k.rb.addr == k.ra.addr;
                        const std::vector<uint32_t> &x = av, &y = one ? av : bv;
                        const std::vector<uint32_t> &before = k.rr.addr == k.ra.addr   ? x
                                                              : k.rr.addr == k.rb.addr ? y
                                                                                       : old;
                        for (const bool direct : {true, false}) {
                            const View &va = direct ? k.ra : pa, &vb = direct ? k.rb : pb,
                                       &vr = direct ? k.rr : pr_;
                            put(vr, before);
                            put(va, x);
                            if (!direct || !one) put(vb, y);
                            ArCmd c(op.op, op.opd_num, pr.a, pr.r);
                            c.set(AR_B_PREC, (uint32_t)pr.b);
                            c.set(AR_A_SIGN, pr.sa);
                            c.set(AR_B_SIGN, pr.sb);
                            c.tensors(va, vb, vr);
                            if (b_const) {
                                c.set(AR_B_CONST, 1);
                                c.set(AR_B_ADDR, 0xbeef & ((1u << (8 * eb - 1)) - 1));
                            }
                            if (op.opd_num == 3) {
                                c.set(AR_C_CONST, 1);
                                c.set(AR_C_ADDR, op.op == AR_MUL ? 0xfd : 3);  // right 3, left 3
                                c.set(AR_C_PREC, INT8);
                            }
                            c.set(AR_ROUND_MODE, 1);
                            c.set(BD_LANE_MASK, mask);
                            run(c);
                        }
                        const std::vector<uint32_t> got = get(k.rr);
                        ASSERT_EQ(got, get(pr_));
                        const bool unary = op.op == AR_COPY || op.op == AR_NOT;
                        if (!unary && (op.opd_num != 2 ||
                                       (op.op != AR_ADD && op.op != AR_SUB && op.op != AR_MUL)))
                            continue;
                        // Add, subtract, multiply, copy and not against plain
                        // 64-bit loops over the operands' values, cut to R's
                        // width.
                        auto value = [](uint32_t bits, int es, bool sign) -> int64_t {
                            if (es == 1) return sign ? (int64_t)(int8_t)bits : (int64_t)(uint8_t)bits;
                            if (es == 2) return sign ? (int64_t)(int16_t)bits : (int64_t)(uint16_t)bits;
                            return sign ? (int64_t)(int32_t)bits : (int64_t)bits;
                        };
                        const uint64_t keep = er == 4 ? 0xffffffffull : (1ull << (8 * er)) - 1;
                        const uint32_t b_bits = 0xbeef & ((1u << (8 * eb - 1)) - 1);
                        for (size_t i = 0; i < count; i++) {
                            const int lane = (5 + (int)(i / (H * W)) % C) % 64;
                            if (!((mask >> lane) & 1)) {
                                ASSERT_EQ(got[i], before[i] & keep) << "element " << i;
                                continue;
                            }
                            const int64_t u = value(x[i], ea, pr.sa),
                                          v = value(b_const ? b_bits : y[i], eb, pr.sb);
                            const uint64_t w = op.op == AR_COPY  ? (uint64_t)u
                                               : op.op == AR_NOT ? ~(uint64_t)u
                                               : op.op == AR_ADD ? (uint64_t)(u + v)
                                               : op.op == AR_SUB ? (uint64_t)(u - v)
                                                                 : (uint64_t)u * (uint64_t)v;
                            ASSERT_EQ(got[i], (uint32_t)(w & keep)) << "element " << i;
                        }
                    }
                }
    }
}

// Integer operations that compute each element from its own place (sums,
// products, shifts, bit operations with a constant, copies, selects), at
// every width and sign, every rounding mode of the shifts, the result apart
// or on A: computed in the lanes on compact tensors, they give the bits of
// the same command on row-padded tensors (gathered, computed, scattered),
// the shifts' constant amount there given as a tensor of that amount.
TEST_F(DirectRoad, IntegerElementwiseOperationsGiveTheGatherRoadsBits) {
    const int N = 2, C = 70, H = 3, W = 5;
    const size_t count = (size_t)N * C * H * W;
    struct Op {
        const char *name;
        int op, opd_num;
        bool a_const, b_const, shifts;  // shifts: B is a shift amount
    };
    const Op ops[] = {
        {"add", AR_ADD, 2, false, false, false},
        {"sub", AR_SUB, 2, false, false, false},
        {"add, shifted", AR_ADD, 3, false, false, false},
        {"sub constant, shifted", AR_SUB, 3, false, true, false},
        {"saturating add", AR_ADD_SATU, 2, false, false, false},
        {"saturating sub", AR_SUB_SATU, 3, false, false, false},
        {"mul", AR_MUL, 2, false, false, false},
        {"mul, shifted", AR_MUL, 3, false, false, false},
        {"saturating mul, shifted", AR_MUL_SATU, 3, false, false, false},
        {"scaled mul", AR_SCALED_MUL, 2, false, false, false},
        {"max", AR_MAX, 2, false, false, false},
        {"min", AR_MIN, 2, false, false, false},
        {"and constant", AR_AND, 2, false, true, false},
        {"or constant", AR_OR, 2, false, true, false},
        {"xor constant", AR_XOR, 2, false, true, false},
        {"arithmetic shift", AR_ARITH_SHIFT, 2, false, true, true},
        {"logic shift", AR_LOGIC_SHIFT, 2, false, true, true},
        {"rotate", AR_ROTATE, 2, false, true, true},
        {"greater select", AR_SG, 2, false, false, false},
        {"less select", AR_SL, 2, false, false, false},
        {"not", AR_NOT, 1, false, false, false},
        {"copy", AR_COPY, 1, false, false, false},
        {"set", AR_COPY, 1, true, false, false},
        {"abs", AR_ABS, 1, false, false, false},
    };
    static const uint32_t kEdges[] = {0,          1,          0x7f,       0x80,      0xff,
                                      0x7fff,     0x8000,     0xffff,     0x7fffffff, 0x80000000,
                                      0xffffffff, 0xfffffffe, 0x80000001, 0x12345678};
    const int amounts[] = {-128, -40, -31, -3, -1, 0, 2, 31, 32, 33};
    std::mt19937 rng(51);
    for (const int prec : {INT8, INT16, INT32}) {
        const int es = prec == INT8 ? 1 : prec == INT16 ? 2 : 4;
        const uint32_t keep = es == 4 ? 0xffffffffu : (1u << (8 * es)) - 1;
        std::vector<uint32_t> av = patterns(count, 4, 52), bv = patterns(count, 4, 53),
                              rv = patterns(count, 4, 54);
        for (size_t i = 0; i < count; i += 2) av[i] = kEdges[rng() % std::size(kEdges)];
        for (size_t i = 0; i < count; i += 3) bv[i] = kEdges[rng() % std::size(kEdges)];
        for (auto *v : {&av, &bv, &rv})
            for (uint32_t &x : *v) x &= keep;
        const RoadViews v = road_views(N, C, H, W, es);
        const View &a = v.a, &b = v.b, &r = v.r, &pa = v.pa, &pb = v.pb, &pr = v.pr;
        const View amounts_view = padded(L(5, 0xe000), N, C, H, W, 1, 3);
        for (const Op &k : ops)
            for (const int sign : {0, 1})
                for (const bool on_a : {false, true})
                    for (int mode = 0; mode < 8; mode++) {
                        // Every mode for the shifts, three for the others.
                        if (!k.shifts && k.opd_num != 3 && mode > 0) break;
                        if (!k.shifts && mode > 2) break;
                        for (const int amount : amounts) {
                            if (!k.shifts && amount != amounts[mode % 3 + 1]) continue;
                            SCOPED_TRACE(std::string(k.name) + ", prec " + std::to_string(prec) +
                                         ", sign " + std::to_string(sign) + ", mode " +
                                         std::to_string(mode) + ", amount " +
                                         std::to_string(amount) + (on_a ? ", on A" : ""));
                            for (const View &v : {a, pa}) put(v, av);
                            for (const View &v : {b, pb}) put(v, bv);
                            for (const View &v : {r, pr}) put(v, rv);
                            for (const bool direct : {true, false}) {
                                ArCmd c(k.op, k.opd_num, prec, prec);
                                const View &ra = direct ? a : pa, &rb = direct ? b : pb;
                                c.tensors(ra, rb, on_a ? ra : direct ? r : pr);
                                c.set(AR_A_SIGN, (uint64_t)sign);
                                c.set(AR_B_SIGN, (uint64_t)sign);
                                c.set(AR_ROUND_MODE, (uint64_t)mode);
                                if (k.a_const) {
                                    c.set(AR_A_CONST, 1);
                                    c.set(AR_A_ADDR, 0xa5c3e1f7u & keep);
                                }
                                if (k.shifts && !direct) {
                                    // The amount in every element of a tensor
                                    // instead of the constant.
                                    put(amounts_view,
                                        std::vector<uint32_t>(count, (uint8_t)amount));
                                    c.operand(AR_B_ADDR, AR_B_SHORT_STR, AR_B_STRIDES,
                                              amounts_view);
                                } else if (k.b_const) {
                                    c.set(AR_B_CONST, 1);
                                    c.set(AR_B_ADDR, k.shifts ? (uint8_t)amount
                                                              : 0x9c3a5e17u & keep);
                                }
                                if (k.shifts) c.set(AR_B_PREC, INT8);
                                if (k.opd_num == 3) {
                                    c.set(AR_C_CONST, 1);
                                    c.set(AR_C_ADDR, (uint8_t)amount);
                                }
                                if (k.op == AR_SG || k.op == AR_SL) {
                                    c.set(AR_C_PREC, (uint64_t)prec);
                                    c.set(AR_C_ADDR, 0x5a5a5a5au & keep);
                                }
                                run(c);
                            }
                            const std::vector<uint32_t> got = get(on_a ? a : r),
                                                        want = get(on_a ? pa : pr);
                            for (size_t i = 0; i < count; i++)
                                ASSERT_EQ(got[i], want[i])
                                    << "element " << i << " a " << std::hex << av[i] << " b "
                                    << bv[i];
                        }
                    }
    }
}

// The three steps of a bit count as the Hamming kernel issues them, with
// channels past lane 63 and lanes cleared in the mask: low bit by AND with
// 1, count plus bit in place, and an unsigned shift right by one in place
// (rounding towards zero), against plain loops.
TEST_F(DirectRoad, BitCountStepsInPlaceMatchPlainLoops) {
    const int N = 1, C = 130, H = 1, W = 8;
    const size_t count = (size_t)N * C * H * W;
    const uint64_t mask = 0xfffffffeffff7fffull;
    const View x = compact(L(0, 0x0000), N, C, H, W, 4), bit = compact(L(0, 0x2000), N, C, H, W, 4),
               cnt = compact(L(0, 0x4000), N, C, H, W, 4);
    const std::vector<uint32_t> xv = patterns(count, 4, 61), bit_old = patterns(count, 4, 62);
    std::vector<uint32_t> cv = patterns(count, 4, 63);
    for (uint32_t &v : cv) v &= 0xff;
    put(x, xv);
    put(bit, bit_old);
    put(cnt, cv);
    // An unsigned INT32 command under the mask.
    const auto step = [&](int op, const View &a, const View &b, const View &r) {
        ArCmd c(op, 2, INT32, INT32);
        c.tensors(a, b, r);
        c.set(AR_A_SIGN, 0);
        c.set(AR_B_SIGN, 0);
        c.set(BD_LANE_MASK, mask);
        return c;
    };
    ArCmd and_c = step(AR_AND, x, x, bit);
    and_c.set(AR_B_CONST, 1);
    and_c.set(AR_B_ADDR, 1);
    run(and_c);
    ArCmd add = step(AR_ADD, cnt, bit, cnt);
    run(add);
    ArCmd shift = step(AR_ARITH_SHIFT, x, x, x);
    shift.set(AR_B_PREC, INT8);
    shift.set(AR_B_CONST, 1);
    shift.set(AR_B_ADDR, 0xff);
    shift.set(AR_ROUND_MODE, 2);
    run(shift);
    const std::vector<uint32_t> got_x = get(x), got_bit = get(bit), got_cnt = get(cnt);
    for (size_t i = 0; i < count; i++) {
        const bool on = (mask >> ((i / W) % 64)) & 1;
        ASSERT_EQ(got_bit[i], on ? xv[i] & 1 : bit_old[i]) << "element " << i;
        ASSERT_EQ(got_cnt[i], on ? cv[i] + (xv[i] & 1) : cv[i]) << "element " << i;
        ASSERT_EQ(got_x[i], on ? xv[i] >> 1 : xv[i]) << "element " << i;
    }
}

// Four-byte integer operations on more than one channel group of a batch
// (each lane's blocks a channel group apart, some lanes holding one block
// more than others), the operands from their own start lanes, lanes cleared
// in the mask, blocks of 8, 13 and one word, in rows padded to 64 bytes as
// the engine's default layout has them or compact, and an A of one block per
// lane read for every channel of its lane (c stride 0): in 8 lanes, in 4 and
// element by element, against plain loops; cleared lanes keep their bytes.
TEST_F(DirectRoad, ChannelGroupsOfWordsMatchPlainLoops) {
    struct Op {
        const char *name;
        int op, opd_num;
        bool a_const, b_const, sign;
        uint32_t constant;  // the constant operand's bits
        int mode;
        uint32_t (*want)(uint32_t a, uint32_t b);
    };
    const Op ops[] = {
        {"add", AR_ADD, 2, false, false, false, 0, 0,
         [](uint32_t a, uint32_t b) { return a + b; }},
        {"sub", AR_SUB, 2, false, false, true, 0, 0,
         [](uint32_t a, uint32_t b) { return a - b; }},
        {"mul", AR_MUL, 2, false, false, false, 0, 0,
         [](uint32_t a, uint32_t b) { return a * b; }},
        {"and 1", AR_AND, 2, false, true, false, 1, 0, [](uint32_t a, uint32_t) { return a & 1; }},
        {"or", AR_OR, 2, false, false, false, 0, 0, [](uint32_t a, uint32_t b) { return a | b; }},
        {"xor", AR_XOR, 2, false, false, false, 0, 0,
         [](uint32_t a, uint32_t b) { return a ^ b; }},
        {"signed max", AR_MAX, 2, false, false, true, 0, 0,
         [](uint32_t a, uint32_t b) { return (int32_t)a > (int32_t)b ? a : b; }},
        {"unsigned min", AR_MIN, 2, false, false, false, 0, 0,
         [](uint32_t a, uint32_t b) { return a < b ? a : b; }},
        {"not", AR_NOT, 1, false, false, false, 0, 0, [](uint32_t a, uint32_t) { return ~a; }},
        {"copy", AR_COPY, 1, false, false, false, 0, 0, [](uint32_t a, uint32_t) { return a; }},
        {"set", AR_COPY, 1, true, false, false, 0x89abcdefu, 0,
         [](uint32_t, uint32_t) { return 0x89abcdefu; }},
        {"unsigned right shift by 1", AR_ARITH_SHIFT, 2, false, true, false, 0xff, 2,
         [](uint32_t a, uint32_t) { return a >> 1; }},
        {"signed right shift by 3 towards zero", AR_ARITH_SHIFT, 2, false, true, true, 0xfd, 2,
         [](uint32_t a, uint32_t) { return (uint32_t)((int32_t)a / 8); }},
        {"left shift by 5", AR_LOGIC_SHIFT, 2, false, true, false, 5, 0,
         [](uint32_t a, uint32_t) { return a << 5; }},
    };
    // Blocks of W words, a 64-byte row each, or compact.
    const auto view = [](uint32_t addr, int C, int W, bool compact_rows) {
        return one_row_blocks(addr, C, W, 4, 16, compact_rows);
    };
    // Blocks of 8 words (one vector), of one word (a lane's blocks taken as
    // a column, whose length is no multiple of 8 where a lane holds one block
    // fewer) and of 13 (one vector and a rest).
    const struct {
        int C, W;
        uint32_t la, lb, lr;
        uint64_t mask;
        bool compact_rows, a_per_lane, on_a;
    } shapes[] = {
        {2560, 8, 0, 0, 0, ~0ull, false, false, false},
        {2560, 8, 0, 0, 0, ~0ull, false, false, true},
        {160, 8, 0, 0, 0, 0xfffffffeffff7fffull, false, true, false},
        {130, 8, 5, 20, 40, ~0ull, false, false, false},
        {130, 8, 5, 20, 40, 0x00ff00ff00ff00ffull, true, false, false},
        {65, 8, 63, 1, 33, 0x8000000000000001ull, false, false, false},
        {192, 8, 40, 40, 5, ~0ull, true, true, false},
        {192, 8, 7, 7, 7, ~0ull, true, false, true},
        {2560, 1, 0, 0, 0, ~0ull, false, false, true},
        {1300, 1, 5, 20, 40, 0xfffffffeffff7fffull, false, false, false},
        {700, 1, 0, 0, 0, ~0ull, false, true, false},
        {65, 1, 63, 1, 33, 0x8000000000000001ull, true, false, false},
        {130, 13, 5, 20, 40, 0x00ff00ff00ff00ffull, false, false, false},
        {192, 13, 7, 7, 7, ~0ull, true, false, true},
    };
    RoadScope scope;
    for (const auto &sh : shapes)
        for (const Op &k : ops)
            for (const int road : {2, 1, 0}) {
                const int W = sh.W;
                SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(sh.C) + " x " +
                             std::to_string(W) + " channels from lanes " + std::to_string(sh.la) + ", " +
                             std::to_string(sh.lb) + ", " + std::to_string(sh.lr) +
                             (sh.compact_rows ? ", compact" : ", padded rows") +
                             (sh.a_per_lane ? ", A one block per lane" : "") +
                             (sh.on_a ? ", on A" : "") + ", road " + std::to_string(road));
                const size_t count = (size_t)sh.C * W;
                View a = view(L(sh.la, 0x00000), sh.C, W, sh.compact_rows);
                if (sh.a_per_lane) {
                    a.stride = {0, 0, 0, 1};
                    put(compact(a.addr, 1, 64, 1, W, 4), patterns(64 * W, 4, 71));
                } else {
                    put(a, patterns(count, 4, 72));
                }
                const View b = view(L(sh.lb, 0x10000), sh.C, W, sh.compact_rows);
                const View r = sh.on_a ? a : view(L(sh.lr, 0x20000), sh.C, W, sh.compact_rows);
                put(b, patterns(count, 4, 73));
                if (!sh.on_a) put(r, patterns(count, 4, 74));
                const std::vector<uint32_t> av = get(a), bv = get(b), before = get(r);
                ArCmd c(k.op, k.opd_num, INT32, INT32);
                c.tensors(a, b, r);
                c.set(AR_A_SIGN, k.sign);
                c.set(AR_B_SIGN, k.sign);
                c.set(AR_ROUND_MODE, (uint64_t)k.mode);
                c.set(BD_LANE_MASK, sh.mask);
                if (k.a_const) {
                    c.set(AR_A_CONST, 1);
                    c.set(AR_A_ADDR, k.constant);
                }
                if (k.b_const) {
                    c.set(AR_B_CONST, 1);
                    c.set(AR_B_ADDR, k.constant);
                }
                if (k.op == AR_ARITH_SHIFT || k.op == AR_LOGIC_SHIFT) c.set(AR_B_PREC, INT8);
                qk::model::tensor_arithmetic_fixed_vector_road(road != 0, road == 2);
                run(c);
                const std::vector<uint32_t> got = get(r);
                for (size_t i = 0; i < count; i++) {
                    const uint32_t lane = (sh.lr + (uint32_t)(i / W)) % 64;
                    const uint32_t want =
                        (sh.mask >> lane) & 1 ? k.want(av[i], bv[i]) : before[i];
                    ASSERT_EQ(got[i], want) << "element " << i << " a " << std::hex << av[i]
                                            << " b " << bv[i];
                }
            }
}

// Two-byte wrapping operations on more than one channel group of a batch,
// walked lane after lane by the sixteen-lane road: blocks of 16 halves (one
// vector), of 24 (a vector and a rest), of 13 (no whole vector) and of 40,
// in rows padded to 64 bytes or compact (the result's rows in the other
// layout too), the operands from their own start lanes, lanes cleared in the
// mask, the result on A, B a constant; in 16 lanes, in 4 and element by
// element, against plain loops; cleared lanes keep their bytes, and so do
// the slots past the last channel in the lanes that hold a block fewer.
TEST_F(DirectRoad, ChannelGroupsOfHalvesMatchPlainLoops) {
    struct Op {
        const char *name;
        int op, opd_num;
        bool b_const, sign;
        uint32_t constant;  // the constant operand's bits
        uint16_t (*want)(uint16_t a, uint16_t b);
    };
    const Op ops[] = {
        {"add", AR_ADD, 2, false, false, 0, [](uint16_t a, uint16_t b) -> uint16_t { return a + b; }},
        {"sub", AR_SUB, 2, false, true, 0, [](uint16_t a, uint16_t b) -> uint16_t { return a - b; }},
        {"mul", AR_MUL, 2, false, false, 0,
         [](uint16_t a, uint16_t b) -> uint16_t { return (uint32_t)a * b; }},
        {"sub 0x1234", AR_SUB, 2, true, true, 0x1234,
         [](uint16_t a, uint16_t) -> uint16_t { return a - 0x1234; }},
        {"not", AR_NOT, 1, false, false, 0, [](uint16_t a, uint16_t) -> uint16_t { return ~a; }},
        {"copy", AR_COPY, 1, false, false, 0, [](uint16_t a, uint16_t) { return a; }},
        {"signed abs", AR_ABS, 1, false, true, 0,
         [](uint16_t a, uint16_t) -> uint16_t { return (int16_t)a < 0 ? -a : a; }},
        {"unsigned abs", AR_ABS, 1, false, false, 0, [](uint16_t a, uint16_t) { return a; }},
    };
    const auto view = [](uint32_t addr, int C, int W, bool compact_rows) {
        return one_row_blocks(addr, C, W, 2, (W + 31) / 32 * 32, compact_rows);
    };
    const struct {
        int C, W;
        uint32_t la, lb, lr;
        uint64_t mask;
        bool compact_rows, on_a, r_other;
    } shapes[] = {
        {320, 16, 0, 0, 0, ~0ull, false, false, false},
        {320, 24, 0, 0, 0, ~0ull, true, true, false},
        {130, 24, 5, 20, 40, 0x00ff00ff00ff00ffull, false, false, true},
        {130, 13, 5, 20, 40, ~0ull, true, false, false},
        {65, 40, 63, 1, 33, 0x8000000000000001ull, false, false, false},
        {192, 16, 7, 7, 7, 0xfffffffeffff7fffull, false, true, false},
        {700, 24, 40, 40, 5, ~0ull, true, false, true},
    };
    RoadScope scope;
    for (const auto &sh : shapes)
        for (const Op &k : ops)
            for (const int road : {2, 1, 0}) {
                const int W = sh.W;
                SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(sh.C) + " x " +
                             std::to_string(W) + " channels from lanes " + std::to_string(sh.la) +
                             ", " + std::to_string(sh.lb) + ", " + std::to_string(sh.lr) +
                             (sh.compact_rows ? ", compact" : ", padded rows") +
                             (sh.on_a ? ", on A" : "") + (sh.r_other ? ", R the other rows" : "") +
                             ", road " + std::to_string(road));
                const size_t count = (size_t)sh.C * W;
                const View a = view(L(sh.la, 0x00000), sh.C, W, sh.compact_rows);
                const View b = view(L(sh.lb, 0x10000), sh.C, W, sh.compact_rows);
                const View r = sh.on_a ? a
                                       : view(L(sh.lr, 0x20000), sh.C, W,
                                              sh.compact_rows != sh.r_other);
                put(a, patterns(count, 2, 81));
                put(b, patterns(count, 2, 82));
                if (!sh.on_a) put(r, patterns(count, 2, 83));
                // R and the slots of its last channel group's other lanes.
                View whole = r;
                whole.c = (int)((sh.lr + sh.C + 63) / 64 * 64 - sh.lr);
                const std::vector<uint32_t> av = get(a), bv = get(b), before = get(whole);
                ArCmd c(k.op, k.opd_num, INT16, INT16);
                c.tensors(a, b, r);
                c.set(AR_A_SIGN, k.sign);
                c.set(AR_B_SIGN, k.sign);
                c.set(BD_LANE_MASK, sh.mask);
                if (k.b_const) {
                    c.set(AR_B_CONST, 1);
                    c.set(AR_B_ADDR, k.constant);
                }
                qk::model::tensor_arithmetic_fixed_vector_road(road != 0, road == 2);
                run(c);
                const std::vector<uint32_t> got = get(whole);
                for (size_t i = 0; i < got.size(); i++) {
                    const uint32_t lane = (sh.lr + (uint32_t)(i / W)) % 64;
                    const uint32_t want = i < count && (sh.mask >> lane) & 1
                                              ? k.want((uint16_t)av[i], (uint16_t)bv[i])
                                              : before[i];
                    ASSERT_EQ(got[i], want) << "element " << i << " a " << std::hex << av[i]
                                            << " b " << bv[i];
                }
            }
}

// Rows that step along w, as sample records hold interleaved values: views
// (1, C, 1, W) of w stride 4 at element offsets 0 to 3 of one record area.
class SteppedRows : public DirectRoad {
protected:
    static constexpr int N = 1, C = 70, H = 1, W = 37;
    static constexpr uint32_t kBase = L(5, 0x0000);
    // The view at element offset k of the records, in es-byte elements.
    static View at(int k, int es, uint32_t base = kBase) {
        const int64_t eu = 64 / es, cs = (4 * W + eu - 1) / eu * eu;
        return View{base + (uint32_t)(k * es), N, C, H, W, es, {2 * cs, cs, 4 * W, 4}};
    }
    static size_t count() { return (size_t)N * C * H * W; }
};

// FP32 add, subtract and multiply on interleaved views, the result on A or
// apart, and on a view whose rows overlap A's one step further on (gathered
// first), with lanes cleared in the mask; against plain loops over the values
// before the command.
TEST_F(SteppedRows, Fp32OperationsMatchPlainLoops) {
    const uint64_t mask = 0xfffffffffff0ff7full;
    const View flat = compact(L(5, 0x8000), N, C, H, W, 4);
    const View next = at(0, 4, kBase + 16);  // one record on: element k is at(0)'s k + 1
    const Placement cases[] = {{"result on A, B interleaved", at(1, 4), at(0, 4), at(1, 4)},
                               {"result on A, B apart", at(3, 4), flat, at(3, 4)},
                               {"result apart, A and B interleaved", at(0, 4), at(2, 4), flat},
                               {"A, B and the result one view", at(2, 4), at(2, 4), at(2, 4)},
                               {"result on A's next record", at(0, 4), at(1, 4), next}};
    const struct {
        int op;
        float (*f)(float, float);
    } ops[] = {{AR_ADD, [](float x, float y) { return x + y; }},
               {AR_SUB, [](float x, float y) { return x - y; }},
               {AR_MUL, [](float x, float y) { return x * y; }}};
    for (const auto &op : ops)
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", op " + std::to_string(op.op));
            std::vector<uint32_t> records[4];
            for (int j = 0; j < 4; j++) put(at(j, 4), patterns(count(), 4, 30 + j));
            put(flat, patterns(count(), 4, 36));
            for (int j = 0; j < 4; j++) records[j] = get(at(j, 4));
            const Outcome o = run_on(op.op, FP32, k, mask);
            const std::vector<uint32_t> &x = o.x, &y = o.y, &before = o.before, &got = o.got;
            for (size_t i = 0; i < count(); i++) {
                const int lane = (5 + (int)(i / W)) % 64;
                if (!((mask >> lane) & 1))
                    ASSERT_EQ(got[i], before[i]) << "element " << i;
                else
                    expect_float(got[i], op.f(as_float(x[i]), as_float(y[i])), i);
            }
            // The records the result does not cover keep their bytes.
            for (int j = 0; j < 4; j++) {
                if (at(j, 4).addr == k.rr.addr || k.rr.addr == next.addr) continue;
                ASSERT_EQ(get(at(j, 4)), records[j]) << "record " << j;
            }
        }
}

// Unsigned 16-bit add, subtract and multiply on interleaved views (halves of
// 32-bit records): the 16-bit result on A with B interleaved, or a 32-bit
// result apart, with lanes cleared in the mask; against plain loops over the
// values before the command.
TEST_F(SteppedRows, IntegerOperationsMatchPlainLoops) {
    const uint64_t mask = 0xfffffffffff0ff7full;
    const View wide = compact(L(5, 0x8000), N, C, H, W, 4);
    const struct {
        const char *name;
        View a, b, r;
        int r_prec;
    } cases[] = {{"16-bit result on A, B interleaved", at(1, 2), at(0, 2), at(1, 2), INT16},
                 {"32-bit result apart", at(0, 2), at(3, 2), wide, INT32},
                 {"A, B and the result one view", at(2, 2), at(2, 2), at(2, 2), INT16}};
    const struct {
        int op;
        uint32_t (*f)(uint32_t, uint32_t);
    } ops[] = {{AR_ADD, [](uint32_t x, uint32_t y) { return x + y; }},
               {AR_SUB, [](uint32_t x, uint32_t y) { return x - y; }},
               {AR_MUL, [](uint32_t x, uint32_t y) { return x * y; }}};
    for (const auto &op : ops)
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", op " + std::to_string(op.op));
            for (int j = 0; j < 4; j++) put(at(j, 2), patterns(count(), 2, 60 + j));
            put(wide, patterns(count(), 4, 66));
            std::vector<uint32_t> records[4];
            for (int j = 0; j < 4; j++) records[j] = get(at(j, 2));
            const std::vector<uint32_t> x = get(k.a), y = get(k.b), before = get(k.r);
            ArCmd c(op.op, 2, INT16, k.r_prec);
            c.set(AR_A_SIGN, 0);
            c.set(AR_B_SIGN, 0);
            c.tensors(k.a, k.b, k.r);
            c.set(BD_LANE_MASK, mask);
            run(c);
            const std::vector<uint32_t> got = get(k.r);
            const uint32_t keep = k.r_prec == INT16 ? 0xffffu : 0xffffffffu;
            for (size_t i = 0; i < count(); i++) {
                const int lane = (5 + (int)(i / W)) % 64;
                const uint32_t want = (mask >> lane) & 1 ? op.f(x[i], y[i]) & keep : before[i];
                ASSERT_EQ(got[i], want) << "element " << i;
            }
            // The records the result does not cover keep their bytes.
            for (int j = 0; j < 4; j++) {
                if (at(j, 2).addr == k.r.addr) continue;
                ASSERT_EQ(get(at(j, 2)), records[j]) << "record " << j;
            }
        }
}

// Signed 32-bit maximum, minimum and saturating sum on interleaved views
// (words of four-word records), the result on A with B interleaved, with
// lanes cleared in the mask: the four-byte loops walk the element steps;
// against plain loops over the values before the command.
TEST_F(SteppedRows, WordOperationsMatchPlainLoops) {
    const uint64_t mask = 0xfffffffffff0ff7full;
    const struct {
        const char *name;
        int op;
        int64_t (*f)(int64_t, int64_t);
    } ops[] = {{"max", AR_MAX, [](int64_t x, int64_t y) { return x > y ? x : y; }},
               {"min", AR_MIN, [](int64_t x, int64_t y) { return x < y ? x : y; }},
               {"saturating add", AR_ADD_SATU, [](int64_t x, int64_t y) {
                    return std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, x + y));
                }}};
    static const uint32_t kEdges[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x80000001};
    for (const auto &op : ops) {
        SCOPED_TRACE(op.name);
        for (int j = 0; j < 4; j++) {
            std::vector<uint32_t> v = patterns(count(), 4, 70 + j);
            for (size_t i = 0; i < v.size(); i += 3) v[i] = kEdges[(i / 3 + j) % std::size(kEdges)];
            put(at(j, 4), v);
        }
        std::vector<uint32_t> records[4];
        for (int j = 0; j < 4; j++) records[j] = get(at(j, 4));
        const std::vector<uint32_t> &x = records[1], &y = records[0];
        ArCmd c(op.op, 2, INT32, INT32);
        c.set(AR_A_SIGN, 1);
        c.set(AR_B_SIGN, 1);
        c.tensors(at(1, 4), at(0, 4), at(1, 4));
        c.set(BD_LANE_MASK, mask);
        run(c);
        const std::vector<uint32_t> got = get(at(1, 4));
        for (size_t i = 0; i < count(); i++) {
            const int lane = (5 + (int)(i / W)) % 64;
            const uint32_t want = (mask >> lane) & 1
                                      ? (uint32_t)op.f((int32_t)x[i], (int32_t)y[i])
                                      : x[i];
            ASSERT_EQ(got[i], want) << "element " << i;
        }
        for (const int j : {0, 2, 3}) ASSERT_EQ(get(at(j, 4)), records[j]) << "record " << j;
    }
}

// Every float format and every operation of the stepped road: the result on
// A with B interleaved (the one-input operations copying B onto A) gives the
// bits of the same operation on row-padded tensors (gathered, computed,
// scattered).
TEST_F(SteppedRows, EveryFormatGivesTheGatherRoadsBits) {
    const struct {
        const char *name;
        int op, opd_num;
    } ops[] = {{"add", AR_ADD, 2},  {"sub", AR_SUB, 2},   {"mul", AR_MUL, 2},
               {"diff_abs", AR_DIFF_ABS, 2}, {"div", AR_DIV, 2}, {"mac", AR_MAC, 2},
               {"copy", AR_COPY, 1}, {"abs", AR_ABS, 1}};
    for (const int prec : {FP32, FP16, BFP16}) {
        const int es = prec == FP32 ? 4 : 2;
        for (const auto &op : ops) {
            if (op.op == AR_DIV && prec != FP32) continue;
            SCOPED_TRACE(std::string(op.name) + " prec " + std::to_string(prec));
            const View pa = padded(L(5, 0x10000), N, C, H, W, es, 3),
                       pb = padded(L(5, 0x12000), N, C, H, W, es, 3);
            const std::vector<uint32_t> av = patterns(count(), es, 41), bv = patterns(count(), es, 42);
            put(at(1, es), av);
            put(at(0, es), bv);
            put(pa, av);
            put(pb, bv);
            for (const bool stepped : {true, false}) {
                ArCmd c(op.op, op.opd_num, prec, prec);
                if (stepped)
                    c.tensors(at(1, es), at(0, es), at(1, es));
                else
                    c.tensors(pa, pb, pa);
                if (op.op == AR_DIV) c.set(AR_DIV_ITER, 2);
                run(c);
            }
            const std::vector<uint32_t> got = get(at(1, es)), want = get(pa);
            for (size_t i = 0; i < count(); i++)
                ASSERT_EQ(got[i], want[i]) << "element " << i << " a " << std::hex << av[i]
                                           << " b " << bv[i];
            ASSERT_EQ(get(at(0, es)), bv);
        }
    }
}

// Blocks of one column (w = 1) whose rows lie an h stride apart, as a
// separable resize issues per output column: FP32 products and
// multiply-accumulates with a constant, sums, copies, fills and absolute
// values, the result apart, on A, or interleaved with A, with lanes cleared
// in the mask; against plain loops over the values before the command. The
// elements between the column's rows keep their bytes.
TEST_F(DirectRoad, ColumnBlocksMatchPlainLoops) {
    constexpr int N = 1, C = 70, H = 6, W = 1, hs = 10;
    const size_t count = (size_t)N * C * H * W;
    const uint64_t mask = 0xfffffffffffbffefull;
    // Column k of a tile of rows hs elements long.
    const auto col = [](uint32_t base, int k, int h_stride) {
        const int64_t cs = (int64_t)(h_stride * H + 15) / 16 * 16;
        return View{base + (uint32_t)(4 * k), N, C, H, W, 4, {2 * cs, cs, h_stride, 1}};
    };
    const uint32_t src = L(5, 0x0000), dst = L(5, 0x4000);
    const Placement cases[] = {{"result apart", col(src, 3, hs), col(src, 4, hs), col(dst, 7, hs)},
                               {"result on A", col(src, 2, hs), col(src, 5, hs), col(src, 2, hs)},
                               {"result interleaved with A", col(src, 0, 2), col(src, 6, hs),
                                col(src, 1, 2)}};
    const struct {
        const char *name;
        int op, opd_num;
        bool b_const, a_const;
    } ops[] = {{"mul constant", AR_MUL, 2, true, false}, {"mac constant", AR_MAC, 2, true, false},
               {"add", AR_ADD, 2, false, false},         {"copy", AR_COPY, 1, false, false},
               {"set", AR_COPY, 1, false, true},         {"abs", AR_ABS, 1, false, false}};
    const uint32_t kConst = 0x3e400000;  // 0.1875
    const View whole{src, 1, C, 1, 16 * hs, 4}, whole_dst{dst, 1, C, 1, 16 * hs, 4};
    for (const auto &op : ops)
        for (const Placement &k : cases) {
            SCOPED_TRACE(std::string(op.name) + ", " + k.name);
            put(whole, patterns((size_t)C * 16 * hs, 4, 71));
            put(whole_dst, patterns((size_t)C * 16 * hs, 4, 72));
            std::vector<uint32_t> cols_before[2][hs];
            for (int j = 0; j < hs; j++) {
                cols_before[0][j] = get(col(src, j, hs));
                cols_before[1][j] = get(col(dst, j, hs));
            }
            const std::vector<uint32_t> x = get(k.ra), y = get(k.rb), before = get(k.rr);
            ArCmd c(op.op, op.opd_num, FP32, FP32);
            c.tensors(k.ra, k.rb, k.rr);
            if (op.b_const) {
                c.set(AR_B_CONST, 1);
                c.set(AR_B_ADDR, kConst);
            }
            if (op.a_const) {
                c.set(AR_A_CONST, 1);
                c.set(AR_A_ADDR, kConst);
            }
            c.set(BD_LANE_MASK, mask);
            run(c);
            const std::vector<uint32_t> got = get(k.rr);
            for (size_t i = 0; i < count; i++) {
                const int lane = (5 + (int)(i / H)) % 64;
                if (!((mask >> lane) & 1)) {
                    ASSERT_EQ(got[i], before[i]) << "element " << i;
                    continue;
                }
                const float a = as_float(x[i]), b = op.b_const ? as_float(kConst) : as_float(y[i]);
                switch (op.op) {
                case AR_MUL: expect_float(got[i], a * b, i); break;
                case AR_MAC: expect_float(got[i], as_float(before[i]) + a * b, i); break;
                case AR_ADD: expect_float(got[i], a + b, i); break;
                case AR_ABS: ASSERT_EQ(got[i], x[i] & 0x7fffffffu) << "element " << i; break;
                default: ASSERT_EQ(got[i], op.a_const ? kConst : x[i]) << "element " << i;
                }
            }
            // The elements between the result's rows keep their bytes: the
            // tile's other columns, or A's elements between the interleaved
            // result's.
            if (k.rr.stride[2] == 2) {
                ASSERT_EQ(get(k.ra), x);
                continue;
            }
            const uint32_t tile = k.rr.addr >= dst ? dst : src;
            const int own = (int)((k.rr.addr - tile) / 4);
            for (int j = 0; j < hs; j++) {
                if (j == own) continue;
                ASSERT_EQ(get(col(tile, j, hs)), cols_before[tile == dst][j]) << "column " << j;
            }
        }
}

// Conversions between every pair of precisions (integers read and written
// signed and unsigned, two rounding modes, a tensor or a constant source):
// compact views (converted in the lanes, lane after lane) against row-padded
// views (gathered, converted, scattered): one batch of more than three
// channel groups and two batches of two, blocks of a few elements and of
// hundreds (converted a span of blocks at a time), source and result from
// lane 5 or from lanes of their own (each wrapping to lane 0 at its own
// channel), all lanes or some enabled, on random and edge inputs. The
// widenings and saturating narrowings of 8-bit images are also checked
// against plain loops.
TEST_F(DirectRoad, ConversionsGiveTheGatherRoadsBits) {
    const struct {
        int n, c, h, w;
        uint32_t la, lr;  // start lanes of the source and the result
        uint64_t mask;
    } shapes[] = {{1, 200, 1, 37, 5, 5, ~0ull},
                  {2, 70, 3, 5, 5, 5, 0xf0f0f0f00f0f0f0full},
                  {1, 61, 2, 7, 40, 9, 0xfffffffffffff0ffull},
                  {1, 150, 1, 300, 5, 5, 0xfffffffeffff7fffull},
                  {2, 40, 1, 260, 9, 9, ~0ull}};
    const int precs[] = {INT8, INT16, INT32, FP32, FP16, BFP16};
    auto is_int = [](int prec) { return prec == INT8 || prec == INT16 || prec == INT32; };
    auto bytes = [](int prec) { return prec == INT8 ? 1 : prec == FP32 || prec == INT32 ? 4 : 2; };
    uint32_t seed = 90;
    for (const auto &sh : shapes) {
        const size_t count = (size_t)sh.n * sh.c * sh.h * sh.w;
        for (const int ap : precs)
            for (const int rp : precs) {
                if ((ap == FP16 && rp == BFP16) || (ap == BFP16 && rp == FP16)) continue;
                for (const int a_sign : {0, 1})
                    for (const int r_sign : {0, 1}) {
                        if ((!is_int(ap) && a_sign == 0) || (!is_int(rp) && r_sign == 0)) continue;
                        for (const int mode : {ROUND_HALF_AWAY_FROM_ZERO, ROUND_DOWN})
                            for (const bool a_const : {false, true}) {
                                SCOPED_TRACE("prec " + std::to_string(ap) + " to " +
                                             std::to_string(rp) + ", signs " +
                                             std::to_string(a_sign) + std::to_string(r_sign) +
                                             ", mode " + std::to_string(mode) +
                                             (a_const ? ", constant" : "") + ", channels " +
                                             std::to_string(sh.c));
                                const int ea = bytes(ap), er = bytes(rp);
                                const View a = compact(L(sh.la, 0x0000), sh.n, sh.c, sh.h, sh.w, ea),
                                           r = compact(L(sh.lr, 0x4000), sh.n, sh.c, sh.h, sh.w, er),
                                           pa = padded(L(sh.la, 0x8000), sh.n, sh.c, sh.h, sh.w, ea, 3),
                                           pr = padded(L(sh.lr, 0xc000), sh.n, sh.c, sh.h, sh.w, er, 3);
                                const std::vector<uint32_t> av = patterns(count, ea, seed++),
                                                            rv = patterns(count, er, seed++);
                                const uint32_t k = av[7];
                                for (const View &v : {a, pa}) put(v, av);
                                for (const View &v : {r, pr}) put(v, rv);
                                for (const bool direct : {true, false}) {
                                    ArCmd c(AR_DATA_CONVERT, 1, ap, rp);
                                    c.tensors(direct ? a : pa, direct ? a : pa, direct ? r : pr);
                                    c.set(AR_A_SIGN, (uint64_t)a_sign);
                                    c.set(AR_C_SIGN, (uint64_t)r_sign);
                                    c.set(AR_ROUND_MODE, (uint64_t)mode);
                                    c.set(BD_LANE_MASK, sh.mask);
                                    if (a_const) {
                                        c.set(AR_A_CONST, 1);
                                        c.set(AR_A_ADDR, k);
                                    }
                                    run(c);
                                }
                                const std::vector<uint32_t> got = get(r), want = get(pr);
                                for (size_t i = 0; i < count; i++) {
                                    const uint32_t x = a_const ? k : av[i];
                                    ASSERT_EQ(got[i], want[i]) << "element " << i << " a " << std::hex << x;
                                    const int lane = (int)((sh.lr + i / ((size_t)sh.h * sh.w) % sh.c) % 64);
                                    if (!((sh.mask >> lane) & 1)) {
                                        ASSERT_EQ(got[i], er == 1 ? rv[i] & 0xff : rv[i])
                                            << "element " << i;
                                        continue;
                                    }
                                    if (ap == INT8 && a_sign == 0 && rp == INT16) {
                                        ASSERT_EQ(got[i], x & 0xff) << "element " << i;
                                    }
                                    if (ap == INT16 && a_sign == 1 && rp == INT8 && r_sign == 0) {
                                        const int v = (int16_t)(x & 0xffff);
                                        ASSERT_EQ(got[i], (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v))
                                            << "element " << i;
                                    }
                                }
                            }
                    }
            }
    }
}

// Conversions of short blocks over more than one channel group, each
// block's row padded to 64 bytes as the engine's default layout has it (the
// blocks of a lane a channel group apart, not one run): between every pair
// of precisions, the source apart from the result or the result's very view,
// a tensor or a constant source, against the same command on views whose
// rows step by two elements (gathered, converted, scattered). Blocks of one
// element, of three, of eight, nine and sixteen; start lanes 0, 5 and 63;
// lanes cleared in the mask; random and edge inputs, 2^24 and 2^32 and their
// neighbours among them. Cleared lanes and the padding keep their bytes.
TEST_F(DirectRoad, ShortBlocksOfChannelGroupsGiveTheGatherRoadsBits) {
    const struct {
        int c, h, w;
        uint32_t la, lr;
        uint64_t mask;
    } shapes[] = {{1300, 1, 1, 0, 0, ~0ull},
                  {200, 1, 8, 5, 5, 0xfffffffeffff7fffull},
                  {130, 1, 3, 63, 0, 0x8000000000000001ull},
                  {70, 3, 3, 0, 40, ~0ull},
                  {129, 1, 16, 5, 5, ~0ull},
                  {65, 1, 9, 0, 0, 0}};
    const int precs[] = {INT8, INT16, INT32, FP32, FP16, BFP16};
    auto is_int = [](int prec) { return prec == INT8 || prec == INT16 || prec == INT32; };
    auto bytes = [](int prec) { return prec == INT8 ? 1 : prec == FP32 || prec == INT32 ? 4 : 2; };
    static const uint32_t kWide[] = {0x4b800000, 0x4b7fffff, 0x4b800001, 0x4f800000, 0x4f7fffff,
                                     0xcf000000, 0x01000000, 0x00ffffff, 0x01000001, 0xffffffff,
                                     0xfffffffe, 0x80000000};
    // Rows of a default layout (stepped: elements two apart) of shape sh at
    // lane and offset, es-byte elements.
    auto layout = [](uint32_t addr, int c, int h, int w, int es, int step) {
        const int64_t eu = 64 / es, hw = (int64_t)h * w * step, cs = (hw + eu - 1) / eu * eu;
        const int64_t groups = ((addr >> 18) + c + 63) / 64;
        return View{addr, 1, c, h, w, es, {cs * groups, cs, (int64_t)w * step, step}};
    };
    uint32_t seed = 700;
    for (const auto &sh : shapes)
        for (const int ap : precs)
            for (const int rp : precs) {
                if ((ap == FP16 && rp == BFP16) || (ap == BFP16 && rp == FP16)) continue;
                const int ea = bytes(ap), er = bytes(rp);
                for (const int a_sign : {0, 1})
                    for (const int r_sign : {0, 1})
                        for (const int mode : {ROUND_HALF_AWAY_FROM_ZERO, ROUND_DOWN})
                            for (const int source : {0, 1, 2}) {  // apart, on the result, constant
                                if ((!is_int(ap) && a_sign == 0) || (!is_int(rp) && r_sign == 0))
                                    continue;
                                if (source == 1 && ea != er) continue;
                                SCOPED_TRACE("prec " + std::to_string(ap) + " to " +
                                             std::to_string(rp) + ", signs " +
                                             std::to_string(a_sign) + std::to_string(r_sign) +
                                             ", mode " + std::to_string(mode) + ", source " +
                                             std::to_string(source) + ", " +
                                             std::to_string(sh.c) + " x " +
                                             std::to_string(sh.h * sh.w));
                                const View a = layout(L(sh.la, 0x0000), sh.c, sh.h, sh.w, ea, 1),
                                           r = layout(L(sh.lr, 0x8000), sh.c, sh.h, sh.w, er, 1),
                                           sa = layout(L(sh.la, 0x10000), sh.c, sh.h, sh.w, ea, 2),
                                           sr = layout(L(sh.lr, 0x20000), sh.c, sh.h, sh.w, er, 2);
                                const View ra = source == 1 ? r : a, rsa = source == 1 ? sr : sa;
                                // Every word of the result's blocks, padding included.
                                const View whole{r.addr, 1, sh.c, 1, (int)r.stride[1], er,
                                                 {r.stride[0], r.stride[1], r.stride[1], 1}};
                                std::vector<uint32_t> av = patterns(a.count(), ea, seed++);
                                for (size_t i = 0; i < av.size(); i += 5)
                                    av[i] = ea == 4 ? kWide[(i / 5) % std::size(kWide)]
                                                    : av[i];
                                const std::vector<uint32_t> rv = patterns(whole.count(), er, seed++);
                                put(whole, rv);
                                put(sr, get(r));
                                put(ra, av);
                                put(rsa, av);
                                const std::vector<uint32_t> before = get(whole);
                                for (const bool direct : {true, false}) {
                                    ArCmd c(AR_DATA_CONVERT, 1, ap, rp);
                                    c.tensors(direct ? ra : rsa, direct ? ra : rsa,
                                              direct ? r : sr);
                                    c.set(AR_A_SIGN, (uint64_t)a_sign);
                                    c.set(AR_C_SIGN, (uint64_t)r_sign);
                                    c.set(AR_ROUND_MODE, (uint64_t)mode);
                                    c.set(BD_LANE_MASK, sh.mask);
                                    if (source == 2) {
                                        c.set(AR_A_CONST, 1);
                                        c.set(AR_A_ADDR, av[5]);
                                    }
                                    run(c);
                                }
                                const std::vector<uint32_t> got = get(r), want = get(sr);
                                for (size_t i = 0; i < got.size(); i++)
                                    ASSERT_EQ(got[i], want[i]) << "element " << i << " a "
                                                               << std::hex << av[i];
                                const std::vector<uint32_t> after = get(whole);
                                const int64_t hw = (int64_t)sh.h * sh.w, cs = r.stride[1];
                                for (size_t i = 0; i < after.size(); i++) {
                                    const int64_t ci = (int64_t)i / cs % sh.c;
                                    const uint32_t lane = (uint32_t)((sh.lr + ci) % 64);
                                    if ((int64_t)i % cs < hw && ((sh.mask >> lane) & 1)) continue;
                                    ASSERT_EQ(after[i], before[i]) << "word " << i << " (kept)";
                                }
                            }
            }
}

// Conversions between four-byte integers and FP32 with the result on the
// source's very view, as the Hamming kernel converts its counts and sums:
// every element converted in its place, against plain loops of the rounding
// rules, over one and more channel groups (blocks of rows padded to 64 bytes
// as the engine's default layout has them, or compact), blocks of one
// element and of lengths no multiple of 8, blocks of hundreds of elements
// (following one another or not), a block longer than the model's batch of
// elements, two batches, start lanes 0, 5 and 63, and lanes cleared
// in the mask; cleared lanes and the padding between rows keep their bytes.
TEST_F(DirectRoad, ConversionsOnTheirSourceMatchPlainLoops) {
    const struct {
        int n, c, h, w;
        uint32_t lane;
        uint64_t mask;
        bool padded_rows;
    } shapes[] = {
        {1, 2560, 1, 8, 0, ~0ull, true},  {1, 2560, 1, 1, 0, ~0ull, true},
        {1, 130, 1, 13, 5, 0xfffffffeffff7fffull, false},
        {1, 65, 1, 3, 63, 0x8000000000000001ull, true},
        {1, 40, 2, 7, 20, ~0ull, false},  {2, 70, 1, 5, 5, 0x0ff0ff0ff0ff0ff0ull, false},
        {1, 3, 1, 5000, 0, ~0ull, false}, {1, 200, 1, 37, 5, ~0ull, false},
        {1, 130, 1, 700, 3, 0xfffffffeffff7fffull, false},
        {1, 70, 2, 300, 0, ~0ull, true},
    };
    // Round half away from zero (mode 1) or towards zero (mode 2) of a
    // magnitude to 24 significant bits.
    const auto to_24_bits = [](uint64_t v, int mode) -> double {
        int bits = 0;
        while (bits < 64 && (v >> bits) != 0) bits++;
        if (bits <= 24) return (double)v;
        const int s = bits - 24;
        uint64_t q = v >> s;
        if (mode == ROUND_HALF_AWAY_FROM_ZERO && ((v >> (s - 1)) & 1)) q++;
        return (double)(q << s);
    };
    const struct {
        const char *name;
        int a_prec, r_prec, a_sign, r_sign, mode;
        std::function<uint32_t(uint32_t)> want;
    } convs[] = {
        {"unsigned to FP32 half away", INT32, FP32, 0, 1, ROUND_HALF_AWAY_FROM_ZERO,
         [&](uint32_t x) { return fbits((float)to_24_bits(x, ROUND_HALF_AWAY_FROM_ZERO)); }},
        {"unsigned to FP32 towards zero", INT32, FP32, 0, 1, ROUND_TOWARDS_ZERO,
         [&](uint32_t x) { return fbits((float)to_24_bits(x, ROUND_TOWARDS_ZERO)); }},
        {"signed to FP32 half away", INT32, FP32, 1, 1, ROUND_HALF_AWAY_FROM_ZERO,
         [&](uint32_t x) {
             const int64_t v = (int32_t)x;
             const double m = to_24_bits((uint64_t)(v < 0 ? -v : v), ROUND_HALF_AWAY_FROM_ZERO);
             return fbits((float)(v < 0 ? -m : m));
         }},
        {"FP32 to unsigned half away", FP32, INT32, 1, 0, ROUND_HALF_AWAY_FROM_ZERO,
         [](uint32_t x) -> uint32_t {
             float f;
             memcpy(&f, &x, 4);
             if ((x >> 31) || std::isnan(f)) return 0;
             if (f >= 4294967296.0f) return 0xffffffffu;
             return (uint32_t)std::round((double)f);
         }},
        {"FP32 to signed half away", FP32, INT32, 1, 1, ROUND_HALF_AWAY_FROM_ZERO,
         [](uint32_t x) -> uint32_t {
             float f;
             memcpy(&f, &x, 4);
             if (std::isnan(f) || f <= -2147483648.0f) return 0x80000000u;
             if (f >= 2147483648.0f) return 0x7fffffffu;
             return (uint32_t)(int32_t)std::round((double)f);
         }},
    };
    // Integers: random words, ties and near-ties above 2^24, edges. Floats:
    // halves of either sign, whole numbers, edges of the integer ranges,
    // infinities, NaNs, zeros and denormals.
    const auto inputs = [](size_t count, bool fp, uint32_t seed) {
        static const uint32_t kInt[] = {0,          1,          0xffffff,   0x1000000,
                                        0x1000001,  0x1000003,  0x2000002,  0x7fffffff,
                                        0x80000000, 0x80000001, 0xfffffffe, 0xffffffff,
                                        0xff000080, 0xffffff7f};
        static const uint32_t kFloat[] = {
            0x3f000000, 0xbf000000, 0x3fc00000, 0xbfc00000, 0x40200000, 0xc0200000,
            0x3effffff, 0x7fc00000, 0xffc00001, 0x7f800000, 0xff800000, 0x00000000,
            0x80000000, 0x00000001, 0x807fffff, 0x4f000000, 0xcf000000, 0x4effffff,
            0x4f800000, 0x4f7fffff, 0xcf000001, 0x4b000001, 0x4affffff};
        std::mt19937 rng(seed);
        std::vector<uint32_t> v(count);
        for (uint32_t &x : v) {
            const uint32_t kind = rng() % 3;
            if (kind == 0)
                x = fp ? kFloat[rng() % std::size(kFloat)] : kInt[rng() % std::size(kInt)];
            else if (fp)
                x = fbits((float)((int)(rng() % 2001) - 1000) / 2.0f);
            else
                x = kind == 1 ? (uint32_t)rng() : (uint32_t)(rng() % 3000);
        }
        return v;
    };
    uint32_t seed = 400;
    for (const auto &sh : shapes)
        for (const auto &k : convs) {
            SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(sh.n) + " x " +
                         std::to_string(sh.c) + " x " + std::to_string(sh.h) + " x " +
                         std::to_string(sh.w) + " from lane " + std::to_string(sh.lane) +
                         (sh.padded_rows ? ", padded rows" : ", compact"));
            const int64_t hw = (int64_t)sh.h * sh.w, cs = sh.padded_rows ? (hw + 15) / 16 * 16 : hw;
            const int64_t groups = (sh.lane + sh.c + 63) / 64;
            const uint32_t addr = L(sh.lane, 0x100);
            const View v{addr, sh.n, sh.c, sh.h, sh.w, 4, {cs * groups, cs, sh.w, 1}};
            // Every word of the view's channel blocks, padding included.
            const View whole{addr, sh.n, sh.c, 1, (int)cs, 4, {cs * groups, cs, cs, 1}};
            put(whole, inputs(whole.count(), false, seed++));
            const std::vector<uint32_t> xs = inputs(v.count(), k.a_prec == FP32, seed++);
            put(v, xs);
            const std::vector<uint32_t> before = get(whole);
            ArCmd c(AR_DATA_CONVERT, 1, k.a_prec, k.r_prec);
            c.tensors(v, v, v);
            c.set(AR_A_SIGN, (uint64_t)k.a_sign);
            c.set(AR_C_SIGN, (uint64_t)k.r_sign);
            c.set(AR_ROUND_MODE, (uint64_t)k.mode);
            c.set(BD_LANE_MASK, sh.mask);
            run(c);
            const std::vector<uint32_t> after = get(whole);
            for (size_t i = 0; i < after.size(); i++) {
                const int64_t ci = (int64_t)(i / cs) % sh.c, at = (int64_t)(i % cs);
                const uint32_t lane = (uint32_t)((sh.lane + ci) % 64);
                if (at >= hw || !((sh.mask >> lane) & 1)) {
                    ASSERT_EQ(after[i], before[i]) << "word " << i << " (kept)";
                    continue;
                }
                const size_t e = (size_t)(i / cs) * hw + at;
                ASSERT_EQ(after[i], k.want(xs[e])) << "element " << e << " x " << std::hex << xs[e];
            }
        }
}

}  // namespace

}  // namespace qet9k_cmodel_tensor_arithmetic_direct_test
