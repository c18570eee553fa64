// Field arithmetic of the column hash on the model: byte form and limb
// planes, multi-limb subtract, multiply and select, modular addition and
// Montgomery products of every form against a plain big-integer reference,
// the command counts of the second-generation operations and the checks.
// The test thread issues the operations in the firmware's place; operands are
// written straight into local memory of all 64 lanes.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../../firmware_core/src/global_layer/nodechip_fr.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "fr_ref.h"
#include "layer_test_util.h"
#include "nodechip_column_hash.h"

namespace firmware_core_global_layer_nodechip_fr_test {

using namespace fr_ref;

namespace {

// Path handed to request_re by the check tests, together with the function, position and
// expression of the check they expect to fire.
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_fr";

// Sizes of one batch width and the local layout of the tests.
struct Geo {
    // Slots per plane: how many independent hashes one lane carries side by side.
    int W;
    // Byte strides: a2 and a4 are one plane of W 16-bit or 32-bit values rounded up to 64 bytes,
    // NS is one element of 16 limb planes and elem is an array of 12 elements. For W = 24, a2 =
    // 111 & ~63 = 64, a4 = 159 & ~63 = 128, NS = 1024 and elem = 12288.
    uint32_t a2, a4, NS, elem;
    // The initialisers build on each other, so the members must stay declared in this order: NS
    // reads a2 and elem reads NS.
    explicit Geo(int W_)
        : W(W_), a2((2u * W_ + 63) & ~63u), a4((4u * W_ + 63) & ~63u), NS(16 * a2), elem(12 * NS) {}
    // Element arrays of 12 and scratch planes of 12 (32-bit sized).
    local_addr_t X() const { return elem; }
    // The arrays follow each other at multiples of elem. X begins at elem and not at 0 because the
    // first elem bytes of local memory are the work element M, which the multi-limb operations use
    // without being given its address.
    local_addr_t Y() const { return 2 * elem; }
    local_addr_t R() const { return 3 * elem; }
    local_addr_t R2() const { return 4 * elem; }
    // The constant row has 1024 bytes before scratch plane 0 begins. The longest row used here is
    // 12 entries of 32 bytes, 384 bytes; more than 32 entries would run into the scratch planes.
    local_addr_t row() const { return 5 * elem; }
    // Each scratch area holds 12 planes at the wider 32-bit stride, so it also has room for 12
    // planes of 16-bit values, such as one carry or borrow per element. For W = 24 the areas lie
    // 12 * 128 = 1536 bytes apart.
    local_addr_t scratch(int i) const { return 5 * elem + 1024 + i * 12 * a4; }
};

// Elements of all lanes: index (lane * n + k) * W + w.
using Elems = std::vector<u256>;

// Host pointer to the start of a lane's local memory. Reads and writes through it go around the
// command stream, so the tests call tpu_poll before they look at a result.
uint8_t *lane_mem(int lane) { return get_local_memaddr_by_node(0, lane); }

// Writes n elements per lane in limb-plane form: limb i of slot w of element k goes to base + k *
// NS + i * a2 + 2 * w. With W = 3 (a2 = 64, NS = 1024), limb 2 of slot 1 of element 1 lies at base
// + 1024 + 128 + 2 = base + 1154.
void put_elems(const Geo &g, local_addr_t base, int n, const Elems &v) {
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (int k = 0; k < n; k++)
            for (int w = 0; w < g.W; w++) {
                // The element index runs lane first, then element, then slot, so v must hold
                // NPU_NUM * n * W values. The bytes between the last slot and the 64-byte boundary
                // are left untouched.
                const auto l = limbs(v[((size_t)lane * n + k) * g.W + w]);
                for (int i = 0; i < 16; i++)
                    memcpy(lane_mem(lane) + base + k * g.NS + i * g.a2 + 2 * w, &l[i], 2);
            }
}

// The inverse of put_elems: gathers the 16 limbs of a slot, which lie a2 bytes apart, and joins
// them into one 256-bit value. The commands that produce the data must have been polled first.
Elems get_elems(const Geo &g, local_addr_t base, int n) {
    Elems v((size_t)NPU_NUM * n * g.W);
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (int k = 0; k < n; k++)
            for (int w = 0; w < g.W; w++) {
                uint16_t l[16];
                for (int i = 0; i < 16; i++)
                    memcpy(&l[i], lane_mem(lane) + base + k * g.NS + i * g.a2 + 2 * w, 2);
                v[((size_t)lane * n + k) * g.W + w] = of_limbs(l);
            }
    return v;
}

// Slot w of 16-bit plane k in a lane.
uint16_t plane16(const Geo &g, local_addr_t base, int lane, int k, int w) {
    uint16_t v;
    // Planes step by a2 here, so k may be a limb of one element or, in a carry, borrow or mask
    // area, the number of the element the plane belongs to.
    memcpy(&v, lane_mem(lane) + base + k * g.a2 + 2 * w, 2);
    return v;
}
// Counterpart of plane16, used to lay down a mask before a select.
void set_plane16(const Geo &g, local_addr_t base, int lane, int k, int w, uint16_t v) {
    memcpy(lane_mem(lane) + base + k * g.a2 + 2 * w, &v, 2);
}

// A constant row: 32-byte entries, the same in every lane.
void put_row(local_addr_t base, const std::vector<u256> &entries) {
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (size_t e = 0; e < entries.size(); e++) {
            // A row entry keeps its 16 limbs next to each other in 32 bytes, unlike the element
            // arrays, where a limb has a plane of its own. It has no slot index: one entry serves
            // the W slots of a lane.
            const auto l = limbs(entries[e]);
            memcpy(lane_mem(lane) + base + 32 * e, l.data(), 32);
        }
}

// Covers the full range up to 2^256 - 1, so the value may be r or more. Operands of the modular
// operations go through reduce first.
u256 random_u256(std::mt19937_64 &rng) {
    u256 v;
    for (uint64_t &w : v.w) w = rng();
    return v;
}

// Random elements below r with the edge values 0, 1, r - 1 and r - 2 mixed in.
Elems random_elems(const Geo &g, int n, std::mt19937_64 &rng) {
    Elems v((size_t)NPU_NUM * n * g.W);
    // Four of the 16 draws pick an edge value, so about a quarter of the elements sit at the ends
    // of the range, where a missed or surplus subtraction of r shows. The fixed seed of the caller
    // makes the sequence repeatable.
    for (size_t i = 0; i < v.size(); i++) {
        switch (rng() % 16) {
        case 0: v[i] = of(0); break;
        case 1: v[i] = of(1); break;
        case 2: v[i] = r_minus(1); break;
        case 3: v[i] = r_minus(2); break;
        default: v[i] = reduce(random_u256(rng));
        }
    }
    return v;
}

// The same value in each lane, element and slot, for cases whose expected result is a single
// number.
Elems filled(const Geo &g, int n, const u256 &v) { return Elems((size_t)NPU_NUM * n * g.W, v); }

// x * y * 2^-256 mod r, the textbook way.
u256 mont_ref(const u256 &x, const u256 &y) {
    // Inverting 2^256 modulo r is needed once; the static keeps it for later calls.
    static const u256 rinv = inv_mod(r256());
    return mul_mod_plain(mul_mod_plain(x, y), rinv);
}

// Reads the current bd command id. The difference between two reads is the number of such commands
// issued in between.
uint32_t bd_id() {
    cmd_id_node n;
    tpu_get_id_node(&n);
    return n.bd_cmd_id;
}

// The modular operations under test, with their scratch planes taken from
// the layout.
enum Op { ADD, ADD_V2, ADD_V3, ADD_C, ADD_C_V2, MUL, MUL_V2, MUL_C, MUL_C_V2, MUL_V3, MUL_V4 };

// One row of the agreement test: the label for failure traces, the operation and the number of
// elements per hash it produces.
struct Form {
    const char *name;
    Op op;
    int n;
};

// Relies on the order of the enumerators: the additions come first and ADD_C_V2 is the last of
// them. A new addition must be inserted before it, or expected would compare it with a Montgomery
// product.
bool is_add(Op op) { return op <= ADD_C_V2; }
// An operation in neither this set nor takes_imm reads its second operand from the Y array. A new
// form has to be entered here or there, or check_form compares against the wrong y.
bool takes_row(Op op) { return op == ADD_V3 || op == MUL_V3 || op == MUL_V4; }
bool takes_imm(Op op) { return op == ADD_C || op == ADD_C_V2 || op == MUL_C || op == MUL_C_V2; }

// Issues the operation: R from X and Y (element arrays), the row at g.row()
// or the constant k.
void issue(const Geo &g, Op op, local_addr_t R, local_addr_t X, local_addr_t Y, const uint16_t *k,
           int n) {
    // The planes are handed out afresh on each call, so consecutive operations reuse the same
    // scratch memory and nothing in it may be expected to survive.
    const local_addr_t s0 = g.scratch(0), s1 = g.scratch(1), s2 = g.scratch(2), s3 = g.scratch(3),
                       s4 = g.scratch(4), s5 = g.scratch(5);
    const int W = g.W;
    // Some calls take no n: the constant additions, MUL_V3 and MUL_V4. For these the caller's n
    // must match what the call writes; the tests use 1, 12 and 11. k may be null for the
    // operations that take no constant.
    switch (op) {
    case ADD: nodechip_fr_add(R, X, Y, s0, s1, s2, n, W); break;
    case ADD_V2: nodechip_fr_add_v2(R, X, Y, s0, s1, s2, n, W); break;
    case ADD_V3: nodechip_fr_add_v3(R, X, g.row(), s0, s1, s2, n, W); break;
    case ADD_C: nodechip_fr_add_C(R, X, s0, s1, s2, k, W); break;
    case ADD_C_V2: nodechip_fr_add_C_v2(R, X, s0, s1, s2, k, W); break;
    case MUL: nodechip_fr_mul(R, X, Y, s0, s1, s2, s3, s4, s5, n, W); break;
    case MUL_V2: nodechip_fr_mul_v2(R, X, Y, s0, s1, s2, s3, n, W); break;
    case MUL_C: nodechip_fr_mul_C(R, X, s0, s1, s2, s3, s4, s5, k, n, W); break;
    case MUL_C_V2: nodechip_fr_mul_C_v2(R, X, s0, s1, s2, s3, k, n, W); break;
    case MUL_V3: nodechip_fr_mul_v3(R, X, g.row(), s0, s1, s2, s3, W); break;
    case MUL_V4: nodechip_fr_mul_v4(R, X, g.row(), s0, s1, s2, s3, W); break;
    }
}

// The reference of element k of one hash: x and y its operands.
u256 expected(Op op, const u256 &x, const u256 &y) {
    // A Montgomery product carries a factor 2^-256, so the multiplications are compared with
    // mont_ref and not with the plain product x * y mod r.
    return is_add(op) ? add_mod(x, y) : mont_ref(x, y);
}

class FrTest : public qk_test::LayerTest<1 << 20> {
protected:
    // Runs a form on random operands and compares every element of every
    // hash in all lanes with the reference.
    void check_form(const Form &f, int W, uint64_t seed) {
        SCOPED_TRACE(std::string(f.name) + " n=" + std::to_string(f.n) + " W=" + std::to_string(W));
        const Geo g(W);
        std::mt19937_64 rng(seed);
        // MUL_V4 multiplies a single X element by the successive entries of the row, so one
        // element per lane is loaded however many results come out.
        const int nx = f.op == MUL_V4 ? 1 : f.n;
        const Elems X = random_elems(g, nx, rng), Y = random_elems(g, f.n, rng);
        // Row, Y and constant are drawn and loaded for each form, whichever of them it reads; the
        // comparison below picks the one that applies.
        std::vector<u256> row(12);
        for (u256 &e : row) e = reduce(random_u256(rng));
        const u256 kval = reduce(random_u256(rng));
        const auto k = limbs(kval);
        put_elems(g, g.X(), nx, X);
        put_elems(g, g.Y(), f.n, Y);
        put_row(g.row(), row);
        issue(g, f.op, g.R(), g.X(), g.Y(), k.data(), f.n);
        tpu_poll();
        const Elems R = get_elems(g, g.R(), f.n);
        // Counts mismatches so that the first three are reported and the rest stay silent. A
        // broken form with n = 12 and W = 3 would otherwise print up to 36 failures per lane.
        int bad = 0;
        for (int lane = 0; lane < NPU_NUM; lane++)
            for (int e = 0; e < f.n; e++)
                for (int w = 0; w < W; w++) {
                    const size_t at = ((size_t)lane * f.n + e) * W + w;
                    // With one X element per lane the index drops the element term, so the 11
                    // results of MUL_V4 share the same x.
                    const u256 x = f.op == MUL_V4 ? X[(size_t)lane * W + w] : X[at];
                    const u256 y = takes_row(f.op) ? row[e] : takes_imm(f.op) ? kval : Y[at];
                    if (R[at] != expected(f.op, x, y) && bad++ < 3)
                        ADD_FAILURE()
                            << "lane " << lane << " element " << e << " slot " << w << ": "
                            << to_hex(R[at]) << " for " << to_hex(x) << ", " << to_hex(y);
                }
    }
};

// ---- limb planes ----------------------------------------------------------------

TEST_F(FrTest, BytesToPlanesAndBackKeepEveryElement) {
    // One slot leaves most of the 64-byte rounding unused (32 bytes of data in a 64-byte column),
    // while 192 slots fill it exactly: a column is 6144 bytes and a limb plane 384.
    for (int W : {1, 192}) {
        SCOPED_TRACE(W);
        const Geo g(W);
        const uint32_t col = (32u * W + 63) & ~63u;
        // The forward conversion reads its 11 byte columns from local address 0, so the planes are
        // placed past the end of that staging area. For W = 192 they start at 11 * 6144 + 4096 =
        // 71680.
        const local_addr_t X = 11 * col + 4096;
        std::mt19937_64 rng(W);
        std::vector<std::vector<uint8_t>> staging(NPU_NUM, std::vector<uint8_t>(11 * col));
        for (int lane = 0; lane < NPU_NUM; lane++) {
            // Raw bytes, not reduced modulo r: the conversion only rearranges data and has to keep
            // any 256-bit pattern.
            for (uint8_t &b : staging[lane]) b = (uint8_t)rng();
            memcpy(lane_mem(lane), staging[lane].data(), staging[lane].size());
        }
        nodechip_u256_trans(X, W, false);
        tpu_poll();
        // Four lanes, 0, 21, 42 and 63, are compared limb by limb to keep the loop short. The way
        // back below is checked in each lane.
        for (int lane = 0; lane < NPU_NUM; lane += 21)
            for (int k = 0; k < 11; k++)
                for (int w = 0; w < W; w++)
                    for (int i = 0; i < 16; i++) {
                        // Limb i is the two bytes at offset 2 * i of the 32-byte value, lowest
                        // limb first.
                        uint16_t want;
                        memcpy(&want, &staging[lane][k * col + 32 * w + 2 * i], 2);
                        ASSERT_EQ(plane16(g, X + k * g.NS, lane, i, w), want)
                            << "lane " << lane << " column " << k << " slot " << w << " limb " << i;
                    }
        // The backward conversion takes one element and writes its bytes at local address 0. Lane
        // 0 is cleared first because for k = 0 the staging area there still holds the very bytes
        // that are expected.
        for (int k : {0, 5, 10}) {
            memset(lane_mem(0), 0, 32 * W);
            nodechip_u256_trans(X + k * g.NS, W, true);
            tpu_poll();
            for (int lane = 0; lane < NPU_NUM; lane++)
                ASSERT_EQ(memcmp(lane_mem(lane), &staging[lane][k * col], 32 * W), 0)
                    << "lane " << lane << " column " << k;
        }
    }
}

TEST_F(FrTest, SetWritesTheDomainTag) {
    const Geo g(5);
    nodechip_u256_set(g.R(), g.W);
    tpu_poll();
    // The tag has to reach each lane and each of the five slots, so every element read back is
    // compared with the same constant.
    for (const u256 &v : get_elems(g, g.R(), 1)) ASSERT_EQ(v, of_limbs(PH11_DT[0]));
}

// Subtracts the modulus from the work element at local address 0, giving the difference modulo
// 2^256 in R and one borrow plane per element in B. The values r and r - 1 lie on either side of
// the point where the borrow appears.
TEST_F(FrTest, SubtractionOfRAndItsBorrow) {
    const Geo g(8);
    std::mt19937_64 rng(7);
    u256 all_ones;
    // 0 - 1 wraps to 2^256 - 1, the expected difference for m = r - 1.
    sub(all_ones, of(0), of(1));
    struct Case {
        const char *name;
        bool random;
        u256 m;
    };
    // For the random case m is left zero and not read; fresh values are drawn below for each
    // generation.
    const Case cases[] = {{"r", false, r()}, {"r - 1", false, r_minus(1)}, {"random", true, {}}};
    for (bool v2 : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (v2 ? " second generation" : " first generation"));
            const int n = 3;
            Elems m = c.random ? Elems{} : filled(g, n, c.m);
            if (c.random)
                for (int i = 0; i < NPU_NUM * n * g.W; i++) m.push_back(random_u256(rng));
            put_elems(g, 0, n, m);
            const local_addr_t B = g.scratch(0);
            if (v2)
                nodechip_u256_sub_C_v2(g.R(), B, g.scratch(1), n, g.W);
            else
                nodechip_u256_sub_C(g.R(), B, g.scratch(1), n, g.W);
            tpu_poll();
            const Elems R = get_elems(g, g.R(), n);
            for (int lane = 0; lane < NPU_NUM; lane++)
                for (int k = 0; k < n; k++)
                    for (int w = 0; w < g.W; w++) {
                        const size_t at = ((size_t)lane * n + k) * g.W + w;
                        u256 want;
                        const uint64_t borrow = sub(want, m[at], r());
                        ASSERT_EQ(R[at], want) << lane << " " << k << " " << w;
                        // The borrow plane holds 0 or 1 per slot, not the 0xffff mask that the
                        // select test feeds in.
                        ASSERT_EQ(plane16(g, B, lane, k, w), borrow)
                            << lane << " " << k << " " << w;
                    }
            if (!c.random) {
                // A second check with fixed answers, independent of the reference subtraction: r -
                // r = 0, and (r - 1) - r has all bits set.
                EXPECT_EQ(R[0], c.m == r() ? of(0) : all_ones);
            }
        }
}

// Each operation multiplies 256-bit elements by one 16-bit limb. The low 256 bits land in the work
// element at local address 0 and the 17th limb in plane C. MAC2 also adds what the work element
// held before.
TEST_F(FrTest, ProductsAndMultiplyAccumulateIntoM) {
    const Geo g(8);
    std::mt19937_64 rng(11);
    enum Kind { MUL1, MUL2, MULC1, MULC2, MAC2 };
    for (Kind kind : {MUL1, MUL2, MULC1, MULC2, MAC2})
        for (int n : {1, 5}) {
            SCOPED_TRACE(std::to_string(kind) + " n=" + std::to_string(n));
            Elems X, Y, M0;
            for (int i = 0; i < NPU_NUM * n * g.W; i++) {
                X.push_back(random_u256(rng));
                Y.push_back(random_u256(rng));
                M0.push_back(random_u256(rng));
            }
            const uint16_t k = (uint16_t)rng();
            put_elems(g, g.X(), n, X);
            put_elems(g, g.Y(), n, Y);
            // Loaded for the plain products too, so that one of them adding to the old content
            // instead of replacing it would fail.
            put_elems(g, 0, n, M0);
            const local_addr_t C = g.scratch(0), T = g.scratch(1);
            // y: limb 3 of Y, or the constant.
            const local_addr_t y = g.Y() + 3 * g.a2;
            switch (kind) {
            case MUL1: nodechip_u256_mul(C, g.X(), y, T, n, g.W); break;
            case MUL2: nodechip_u256_mul_v2(C, g.X(), y, T, n, g.W); break;
            case MULC1: nodechip_u256_mul_C(C, g.X(), T, k, n, g.W); break;
            case MULC2: nodechip_u256_mul_C_v2(C, g.X(), T, k, n, g.W); break;
            case MAC2: nodechip_u256_mac_v2(C, g.X(), y, T, n, g.W); break;
            }
            tpu_poll();
            const Elems M = get_elems(g, 0, n);
            for (int lane = 0; lane < NPU_NUM; lane++)
                for (int e = 0; e < n; e++)
                    for (int w = 0; w < g.W; w++) {
                        const size_t at = ((size_t)lane * n + e) * g.W + w;
                        // The multiplier is below 2^16, so the product is below 2^272 and word
                        // p[4] holds just the 17th limb.
                        const uint64_t d = kind == MULC1 || kind == MULC2 ? k : limbs(Y[at])[3];
                        const auto p = mul_wide(X[at], of(d));
                        u256 low{{p[0], p[1], p[2], p[3]}};
                        uint64_t top = p[4];
                        // The carry of the addition goes into the top limb and cannot overflow it:
                        // (2^256 - 1) * 0xffff + (2^256 - 1) = (2^256 - 1) * 2^16, which is still
                        // below 2^272.
                        if (kind == MAC2) top += add(low, low, M0[at]);
                        ASSERT_EQ(M[at], low) << lane << " " << e << " " << w;
                        ASSERT_EQ(plane16(g, C, lane, e, w), top) << lane << " " << e << " " << w;
                    }
        }
}

// The largest limb product is 0xffff * 0xffff = 0xfffe0001. Adding the high half of one limb to
// the low half of the next gives 0xfffe + 0x0001 = 0xffff, one short of a carry, so a stray carry
// would ripple through the whole result.
TEST_F(FrTest, ConstantProductOfAllOnesLimbs) {
    const Geo g(4);
    u256 ones;
    sub(ones, of(0), of(1));
    for (bool v2 : {false, true}) {
        put_elems(g, g.X(), 1, filled(g, 1, ones));
        if (v2)
            nodechip_u256_mul_C_v2(g.scratch(0), g.X(), g.scratch(1), 0xffff, 1, g.W);
        else
            nodechip_u256_mul_C(g.scratch(0), g.X(), g.scratch(1), 0xffff, 1, g.W);
        tpu_poll();
        u256 low;  // (2^256 - 1) * 0xffff mod 2^256 = 2^256 - 0xffff
        sub(low, of(0), of(0xffff));
        for (const u256 &m : get_elems(g, 0, 1)) ASSERT_EQ(m, low);
        // The top limb is 0xfffe because 0xffff * 2^256 - 0xffff = 0xfffe * 2^256 + (2^256 -
        // 0xffff).
        for (int lane = 0; lane < NPU_NUM; lane++)
            for (int w = 0; w < g.W; w++) ASSERT_EQ(plane16(g, g.scratch(0), lane, 0, w), 0xfffe);
    }
}

// Besides updating R, the select changes its inputs: the work element is cleared where the mask is
// 0, and the mask plane comes back complemented. Callers cannot reuse either as if it were
// unchanged.
TEST_F(FrTest, SelectCopiesWhereTheMaskIsSetAndInvertsIt) {
    const Geo g(6);
    const int n = 4;
    std::mt19937_64 rng(5);
    Elems m, r0;
    for (int i = 0; i < NPU_NUM * n * g.W; i++) {
        m.push_back(random_u256(rng));
        r0.push_back(random_u256(rng));
    }
    put_elems(g, 0, n, m);
    put_elems(g, g.R(), n, r0);
    const local_addr_t B = g.scratch(0);
    std::vector<uint16_t> mask(m.size());
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (int k = 0; k < n; k++)
            for (int w = 0; w < g.W; w++) {
                const size_t at = ((size_t)lane * n + k) * g.W + w;
                // A mask slot is all ones or all zeros and applies to the 16 limbs of its element,
                // so there is one mask plane per element.
                mask[at] = rng() % 2 ? 0xffff : 0;
                set_plane16(g, B, lane, k, w, mask[at]);
            }
    nodechip_u256_select(g.R(), B, n, g.W);
    tpu_poll();
    const Elems R = get_elems(g, g.R(), n), M = get_elems(g, 0, n);
    for (int lane = 0; lane < NPU_NUM; lane++)
        for (int k = 0; k < n; k++)
            for (int w = 0; w < g.W; w++) {
                const size_t at = ((size_t)lane * n + k) * g.W + w;
                ASSERT_EQ(R[at], mask[at] ? m[at] : r0[at]) << at;
                ASSERT_EQ(M[at], mask[at] ? m[at] : u256{}) << at;
                // The cast matters: ~ works on int, so without it ~0 would be -1 and never equal
                // the 16-bit value 0xffff.
                ASSERT_EQ(plane16(g, B, lane, k, w), (uint16_t)~mask[at]) << at;
            }
}

// ---- modulo r ------------------------------------------------------------------------

TEST_F(FrTest, EveryFormAgreesWithTheReference) {
    // Element counts include 1 and 12 where the call takes n, and the fixed count of the call
    // where it does not.
    const Form forms[] = {
        {"fr_add", ADD, 12},          {"fr_add", ADD, 1},           {"fr_add_v2", ADD_V2, 12},
        {"fr_add_v2", ADD_V2, 1},     {"fr_add_v3", ADD_V3, 12},    {"fr_add_v3", ADD_V3, 11},
        {"fr_add_C", ADD_C, 1},       {"fr_add_C_v2", ADD_C_V2, 1}, {"fr_mul", MUL, 12},
        {"fr_mul", MUL, 1},           {"fr_mul_v2", MUL_V2, 12},    {"fr_mul_v2", MUL_V2, 1},
        {"fr_mul_C", MUL_C, 11},      {"fr_mul_C", MUL_C, 1},       {"fr_mul_C_v2", MUL_C_V2, 11},
        {"fr_mul_C_v2", MUL_C_V2, 1}, {"fr_mul_v3", MUL_V3, 12},    {"fr_mul_v4", MUL_V4, 11},
    };
    uint64_t seed = 100;
    // A new seed per form gives each one different operands, while a failure can still be
    // repeated.
    for (const Form &f : forms) check_form(f, 3, seed++);
}

// The three sums stand for the three outcomes of the final reduction: r - 1 stays as it is,
// exactly r becomes 0, and the largest possible sum, 2r - 2, becomes r - 2 after one subtraction.
TEST_F(FrTest, AdditionEdges) {
    const Geo g(2);
    struct Case {
        u256 a, b, sum;
    };
    const Case cases[] = {{r_minus(1), of(0), r_minus(1)},
                          {r_minus(1), of(1), of(0)},
                          {r_minus(1), r_minus(1), r_minus(2)}};
    for (Op op : {ADD, ADD_V2, ADD_V3, ADD_C, ADD_C_V2})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(op) + " " + to_hex(c.b));
            const int n = op == ADD_C || op == ADD_C_V2 ? 1 : 2;
            put_elems(g, g.X(), n, filled(g, n, c.a));
            put_elems(g, g.Y(), n, filled(g, n, c.b));
            // Two entries because ADD_V3 runs with n = 2 and takes one row entry per element.
            put_row(g.row(), {c.b, c.b});
            const auto k = limbs(c.b);
            issue(g, op, g.R(), g.X(), g.Y(), k.data(), n);
            tpu_poll();
            for (const u256 &v : get_elems(g, g.R(), n)) ASSERT_EQ(v, c.sum);
        }
}

// Multiplying by 2^512 mod r enters Montgomery form, since a * 2^512 * 2^-256 = a * 2^256;
// into_repr has to undo it and return a.
TEST_F(FrTest, MontgomeryRoundTripAndSquareOfMinusOne) {
    const Geo g(2);
    const u256 rr = of_limbs(BLS12_381_RR);
    // The firmware's table is checked against the reference first, so a wrong constant shows up
    // here and not as a failed product.
    EXPECT_EQ(rr, r512());
    for (bool v2 : {false, true})
        for (const u256 &a : {of(0), of(1), r_minus(1)}) {
            SCOPED_TRACE(to_hex(a) + (v2 ? " second generation" : " first generation"));
            put_elems(g, g.X(), 1, filled(g, 1, a));
            put_elems(g, g.Y(), 1, filled(g, 1, rr));
            issue(g, v2 ? MUL_V2 : MUL, g.R(), g.X(), g.Y(), nullptr, 1);
            if (v2)
                nodechip_fr_into_repr_v2(g.R2(), g.R(), g.scratch(0), g.scratch(1), g.scratch(2),
                                         g.W);
            else
                nodechip_fr_into_repr(g.R2(), g.R(), g.scratch(0), g.scratch(1), g.scratch(2),
                                      g.scratch(3), g.W);
            tpu_poll();
            for (const u256 &v : get_elems(g, g.R(), 1)) ASSERT_EQ(v, to_mont(a));
            for (const u256 &v : get_elems(g, g.R2(), 1)) ASSERT_EQ(v, a);
        }
    // Montgomery form of -1. Since (-1)^2 = 1, its Montgomery square is the form of 1, which is
    // 2^256 mod r, the literal compared below.
    const u256 m = to_mont(r_minus(1));
    for (Op op : {MUL, MUL_V2, MUL_C, MUL_C_V2}) {
        SCOPED_TRACE(op);
        put_elems(g, g.X(), 1, filled(g, 1, m));
        put_elems(g, g.Y(), 1, filled(g, 1, m));
        const auto k = limbs(m);
        issue(g, op, g.R(), g.X(), g.Y(), k.data(), 1);
        tpu_poll();
        for (const u256 &v : get_elems(g, g.R(), 1))
            ASSERT_EQ(to_hex(v),
                      "0x1824b159acc5056f998c4fefecbc4ff55884b7fa0003480200000001fffffffe");
    }
}

// Twelve elements at once serve as the reference for the other ways of calling: one element at a
// time, and with the result written over either operand.
TEST_F(FrTest, OneElementCallsMatchTwelveAndResultsMayAliasOperands) {
    const Geo g(3);
    std::mt19937_64 rng(21);
    const Elems X = random_elems(g, 12, rng), Y = random_elems(g, 12, rng);
    for (Op op : {MUL, MUL_V2, ADD, ADD_V2}) {
        SCOPED_TRACE(op);
        // Operands are reloaded for each operation because the in-place runs at the end of the
        // loop body overwrite X and Y.
        put_elems(g, g.X(), 12, X);
        put_elems(g, g.Y(), 12, Y);
        issue(g, op, g.R(), g.X(), g.Y(), nullptr, 12);
        tpu_poll();
        const Elems whole = get_elems(g, g.R(), 12);
        // Element by element with n = 1 (aligned limb views).
        for (int k = 0; k < 12; k++)
            issue(g, op, g.R2() + k * g.NS, g.X() + k * g.NS, g.Y() + k * g.NS, nullptr, 1);
        tpu_poll();
        EXPECT_TRUE(get_elems(g, g.R2(), 12) == whole);
        // In place over X, then over Y.
        issue(g, op, g.X(), g.X(), g.Y(), nullptr, 12);
        tpu_poll();
        EXPECT_TRUE(get_elems(g, g.X(), 12) == whole);
        // The previous run left its result in X, so X is restored before Y becomes the
        // destination.
        put_elems(g, g.X(), 12, X);
        issue(g, op, g.Y(), g.X(), g.Y(), nullptr, 12);
        tpu_poll();
        EXPECT_TRUE(get_elems(g, g.Y(), 12) == whole);
    }
}

// The counts pin the cost of the operations: it must not depend on the number of elements or the
// batch width. A deliberate change to a command sequence has to update this table; the computed
// values are not compared here.
TEST_F(FrTest, SecondGenerationCommandCounts) {
    struct Case {
        Op op;
        int n, W;
        uint32_t commands;
    };
    const Case cases[] = {
        {MUL_V2, 1, 1, 2147},  {MUL_V2, 12, 24, 2147}, {MUL_C_V2, 11, 3, 2147},
        {MUL_V3, 12, 2, 2147}, {MUL_V4, 11, 2, 2147},  {ADD_V2, 1, 1, 101},
        {ADD_V2, 12, 24, 101}, {ADD_V3, 11, 2, 101},   {ADD_C_V2, 1, 5, 101},
    };
    const uint16_t k[16] = {3};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " n=" + std::to_string(c.n) +
                     " W=" + std::to_string(c.W));
        const Geo g(c.W);
        tpu_initialize();
        // Both ids are read before tpu_poll, so the difference covers the operation alone.
        const uint32_t before = bd_id();
        issue(g, c.op, g.R(), g.X(), g.Y(), k, c.n);
        EXPECT_EQ(bd_id() - before, c.commands);
        tpu_poll();
    }
}

// ---- checks ---------------------------------------------------------------------------

TEST_F(FrTest, WorkElementAndSharedCarryPlanesAreRefused) {
    const Geo g(1);
    // The work element sits at local address 0, so passing 0 as the result or an operand makes it
    // overlap M and must end the process with code 233.
    EXPECT_EXIT(
        QK_DEATH(nodechip_fr_mul_v2(0, g.X(), g.Y(), g.scratch(0), g.scratch(1), g.scratch(2),
                                    g.scratch(3), 1, 1)),
        testing::ExitedWithCode(233),
        qk_test::request_re(kPath, "nodechip_fr_mul_v2", "900", "M != R && M != X && M != Y"));
    // The first two scratch arguments must be different planes; here both are scratch(0).
    EXPECT_EXIT(QK_DEATH(nodechip_fr_add(g.R(), g.X(), g.Y(), g.scratch(0), g.scratch(0),
                                         g.scratch(1), 1, 1)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "nodechip_fr_add", "729", "C != B"));
    // The position strings belong to the expected message, so they have to be updated when a check
    // moves within its source.
    struct Case {
        const char *func, *line, *expr;
        // Wrapped in a function object because the operations differ in their argument lists. The
        // lambdas capture the addresses below by reference and run before this test returns.
        std::function<void()> call;
    };
    const local_addr_t s0 = g.scratch(0), s1 = g.scratch(1), s2 = g.scratch(2), s3 = g.scratch(3),
                       s4 = g.scratch(4), s5 = g.scratch(5);
    const uint16_t *k = BLS12_381_RR;
    const Case cases[] = {
        {"nodechip_fr_add", "728", "R != M",
         [&] { nodechip_fr_add(0, g.X(), g.Y(), s0, s1, s2, 1, 1); }},
        {"nodechip_fr_add_v2", "751", "C != B",
         [&] { nodechip_fr_add_v2(g.R(), g.X(), g.Y(), s0, s0, s2, 1, 1); }},
        {"nodechip_fr_add_v3", "772", "R != M",
         [&] { nodechip_fr_add_v3(0, g.X(), g.row(), s0, s1, s2, 1, 1); }},
        {"nodechip_fr_add_C", "795", "C != B",
         [&] { nodechip_fr_add_C(g.R(), g.X(), s1, s1, s2, k, 1); }},
        {"nodechip_fr_add_C_v2", "816", "R != M",
         [&] { nodechip_fr_add_C_v2(0, g.X(), s0, s1, s2, k, 1); }},
        {"nodechip_fr_mul", "841", "M != R && M != X && M != Y",
         [&] { nodechip_fr_mul(g.R(), g.X(), 0, s0, s1, s2, s3, s4, s5, 1, 1); }},
        {"nodechip_fr_mul_v3", "953", "M != R && M != X && M != Y",
         [&] { nodechip_fr_mul_v3(g.R(), g.X(), 0, s0, s1, s2, s3, 1); }},
        {"nodechip_fr_mul_v4", "1006", "M != R && M != X && M != Y",
         [&] { nodechip_fr_mul_v4(g.R(), 0, g.row(), s0, s1, s2, s3, 1); }},
        {"nodechip_fr_mul_C", "1061", "M != R && M != X",
         [&] { nodechip_fr_mul_C(g.R(), 0, s0, s1, s2, s3, s4, s5, k, 1, 1); }},
        {"nodechip_fr_mul_C_v2", "1120", "M != R && M != X",
         [&] { nodechip_fr_mul_C_v2(0, g.X(), s0, s1, s2, s3, k, 1, 1); }},
        {"nodechip_fr_into_repr", "1190", "M != R && M != X",
         [&] { nodechip_fr_into_repr(0, g.X(), s0, s1, s2, s3, 1); }},
        {"nodechip_fr_into_repr_v2", "1229", "M != R && M != X",
         [&] { nodechip_fr_into_repr_v2(g.R(), 0, s0, s1, s2, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        // The call runs in a child process, so its exit leaves this one able to go on with the
        // next case.
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233),
                    qk_test::request_re(kPath, c.func, c.line, c.expr));
    }
}

// Repeats two calls that the test above expects to be refused, a shared pair of scratch planes and
// an operand at address 0. Their results are not compared; getting to the end without an exit is
// what is tested.
TEST_F(FrTest, WithTheSwitchOffNoCheckIsMade) {
    const Geo g(1);
    // Has to come before the calls, since the checks are made while the operations are being
    // issued.
    forbid_atomic_cmodel_assert();
    nodechip_fr_add(g.R(), g.X(), g.Y(), g.scratch(0), g.scratch(0), g.scratch(1), 1, 1);
    nodechip_fr_mul_v2(g.R2(), g.X(), 0, g.scratch(0), g.scratch(1), g.scratch(2), g.scratch(3), 1,
                       1);
    tpu_poll();
    SUCCEED();
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_fr_test
