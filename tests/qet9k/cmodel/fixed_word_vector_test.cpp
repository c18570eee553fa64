// The fixed-point routine's vector road for four-byte operands against its
// element loops: add, subtract, multiply, copy, not, the bit operations,
// maximum, minimum and the shifts by a constant give the same bytes in 8
// lanes, in 4 lanes and element by element, for every sign, constant and
// tensor operands, every rounding mode and shift amount, on edge, tie and
// random values, on whole arrays and on run lists with gaps (whose elements
// keep their bytes), results apart from or on their input. (Two-byte
// operands have their own vector road, tested with the arithmetic model's
// wrapping operations.) The bit counting of the Hamming distance
// (AND 1, add, shift right by one) equals a plain popcount.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atomic_tensor_arithmetic.h"
#include "base_def.h"

namespace qet9k_cmodel_fixed_word_vector_test {

namespace {

using qk::model::tensor_arithmetic_fixed_vector_road;
using qk::model::tensor_arithmetic_param;
using qk::model::tensor_calculate_core_fixed_point;
using qk::model::tensor_run;

// Leaves the vector road on, in its widest form, whatever a test did.
struct RoadScope {
    ~RoadScope() { tensor_arithmetic_fixed_vector_road(true, true); }
};

// Edge values, ties of a right shift by a random amount (half of the last
// place kept, either sign) and random words.
std::vector<uint32_t> words(size_t n, uint32_t seed) {
    static const uint32_t kEdge[] = {0,          1,          2,          3,          0x7f,
                                     0x80,       0xff,       0xffff,     0x7fffffff, 0x80000000,
                                     0x80000001, 0xfffffffe, 0xffffffff, 0x40000000, 0xc0000000,
                                     0x55555555, 0xaaaaaaaa, 0xffff0000, 0x00010000, 0xfffffff8};
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (uint32_t &x : v) {
        const uint32_t kind = rng() % 3;
        if (kind == 0) {
            x = kEdge[rng() % std::size(kEdge)];
        } else if (kind == 1) {
            const int s = 1 + (int)(rng() % 31);
            x = (rng() & ~((2u << (s - 1)) - 1)) | (1u << (s - 1));
            if (rng() & 1) x = 0u - x;
        } else {
            x = rng();
        }
    }
    return v;
}

struct Operation {
    const char *name;
    int op, opd_num;
};

const Operation kOps[] = {
    {"add", AR_ADD, 2},         {"sub", AR_SUB, 2},       {"mul", AR_MUL, 2},
    {"copy", AR_COPY, 1},       {"not", AR_NOT, 1},       {"and", AR_AND, 2},
    {"or", AR_OR, 2},           {"xor", AR_XOR, 2},       {"max", AR_MAX, 2},
    {"min", AR_MIN, 2},         {"arith shift", AR_ARITH_SHIFT, 2},
    {"logic shift", AR_LOGIC_SHIFT, 2},
};

bool is_shift(int op) { return op == AR_ARITH_SHIFT || op == AR_LOGIC_SHIFT; }

// Low bytes of a constant B that is a shift amount: every amount the road
// takes and its edges (left by 32 and more wraps, right by 32 and more keeps
// to the element loop).
const int kShifts[] = {0, 1, 2, 7, 16, 31, 32, 33, 64, 127, -1, -2, -7, -16, -30, -31, -32, -33,
                       -64, -128};

// One command's arrays and the results of the three roads.
class WordRoad : public ::testing::Test {
protected:
    static constexpr size_t kElems = 512;

    // Runs of 11 elements (one whole vector and a part, or two parts) with
    // gaps between them and out of order; R's offsets apart from A's, or A's
    // own (the result on its input).
    static std::vector<tensor_run> run_list(bool on_a) {
        std::vector<tensor_run> runs = {{0, 40, 200},   {16, 60, 230},  {80, 100, 260},
                                        {33, 150, 300}, {120, 170, 333}, {140, 5, 400}};
        if (on_a)
            for (tensor_run &r : runs) r.r = r.a;
        return runs;
    }

    // Runs p on fresh copies of the arrays on one road and returns R's bytes
    // (R is A's array when in_place).
    static std::vector<uint32_t> run_road(int road, const tensor_arithmetic_param &p,
                                          const std::vector<uint32_t> &a,
                                          const std::vector<uint32_t> &b,
                                          const std::vector<uint32_t> &r, bool in_place) {
        std::vector<uint32_t> A = a, B = b, R = r;
        tensor_arithmetic_fixed_vector_road(road != 0, road == 2);
        void *out = in_place ? A.data() : R.data();
        tensor_calculate_core_fixed_point(A.data(), B.data(), nullptr, out, &p);
        return in_place ? A : R;
    }

    static void expect_same_roads(const tensor_arithmetic_param &p, const std::vector<uint32_t> &a,
                                  const std::vector<uint32_t> &b, const std::vector<uint32_t> &r,
                                  bool in_place) {
        RoadScope scope;
        const std::vector<uint32_t> plain = run_road(0, p, a, b, r, in_place);
        for (const int road : {1, 2}) {
            const std::vector<uint32_t> got = run_road(road, p, a, b, r, in_place);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], plain[i]) << (road == 2 ? "8" : "4") << " lanes, element " << i
                                            << " a " << std::hex << a[i] << " b " << b[i];
        }
    }

    static tensor_arithmetic_param command(const Operation &o, int a_prec, int b_prec, int r_prec,
                                           int a_sign, int b_sign) {
        tensor_arithmetic_param p = {};
        p.op = o.op;
        p.opd_num = o.opd_num;
        p.A_prec = a_prec, p.B_prec = b_prec, p.C_prec = INT32, p.R_prec = r_prec;
        p.A_sign = a_sign, p.B_sign = b_sign;
        p.lane_mask = ~0ull;
        return p;
    }
};

// One command of four-byte operands: constants A and B when flagged, B a
// shift amount for the shifts; form 0 a whole array of 3 x 13 elements (no
// multiple of either vector width), 1 a run list with R apart, 2 a run list
// with R on A (A a tensor).
struct WordCase {
    Operation o;
    int a_sign, b_sign;
    bool a_const, b_const;
    int amount, mode, form;
};

// Every operation, sign pair, constant or tensor operand and form, shifts by
// every amount in every rounding mode.
TEST_F(WordRoad, EveryOperationGivesTheElementLoopsBytes) {
    const std::vector<uint32_t> a = words(kElems, 1), b = words(kElems, 2), r = words(kElems, 3);
    std::vector<WordCase> cases;
    for (const Operation &o : kOps)
        for (int signs = 0; signs < 4; signs++)
            for (int consts = 0; consts < 4; consts++) {
                const int as = signs & 1, bs = signs >> 1;
                const bool a_const = consts & 1, b_const = consts >> 1;
                if ((o.op == AR_MAX || o.op == AR_MIN) && as != bs) continue;  // refused
                if (o.opd_num == 1 && b_const) continue;
                const bool amounts = is_shift(o.op) && b_const;
                for (const int amount : kShifts)
                    for (int mode = 0; mode < 8; mode++)
                        for (int form = 0; form < 3; form++) {
                            if ((!amounts && amount != 0) || (!is_shift(o.op) && mode != 0) ||
                                (form == 2 && a_const))
                                continue;
                            cases.push_back({o, as, bs, a_const, b_const, amount, mode, form});
                        }
            }
    for (const WordCase &k : cases) {
        SCOPED_TRACE(std::string(k.o.name) + " signs " + std::to_string(k.a_sign) + "/" +
                     std::to_string(k.b_sign) + " consts " + std::to_string(k.a_const) + "/" +
                     std::to_string(k.b_const) + " amount " + std::to_string(k.amount) +
                     " mode " + std::to_string(k.mode) + " form " + std::to_string(k.form));
        tensor_arithmetic_param p = command(k.o, INT32, INT32, INT32, k.a_sign, k.b_sign);
        p.round_mode = k.mode;
        p.A_is_const = k.a_const;
        p.B_is_const = k.b_const;
        p.A_addr = k.a_const ? 0x80000003u : 0;
        p.B_addr = is_shift(k.o.op) ? (0xabcd0000u | (uint8_t)k.amount) : 0xfffffff1u;
        std::vector<tensor_run> runs;
        if (k.form == 0) {
            p.N = 1, p.C = 3, p.H = 1, p.W = 13;
        } else {
            runs = run_list(k.form == 2);
            p.N = p.C = p.H = 1, p.W = 11;
            p.runs = runs.data();
            p.run_count = runs.size();
        }
        expect_same_roads(p, a, b, r, k.form == 2);
    }
}

// Operands of one or two bytes keep to the element loops on every road:
// they give the bytes of the road that is off.
TEST_F(WordRoad, OtherWidthsTakeTheElementLoops) {
    const std::vector<uint32_t> a = words(kElems, 4), b = words(kElems, 5), r = words(kElems, 6);
    const struct {
        int op, opd_num, a_prec, b_prec, r_prec;
    } cases[] = {{AR_ADD, 2, INT32, INT8, INT32},   {AR_ADD, 2, INT32, INT32, INT16},
                 {AR_MUL, 2, INT16, INT32, INT32},  {AR_AND, 2, INT16, INT16, INT16},
                 {AR_XOR, 2, INT8, INT8, INT8},     {AR_MAX, 2, INT16, INT16, INT16},
                 {AR_ARITH_SHIFT, 2, INT16, INT8, INT16}, {AR_LOGIC_SHIFT, 2, INT32, INT8, INT8},
                 {AR_COPY, 1, INT16, INT16, INT32}, {AR_NOT, 1, INT8, INT8, INT32}};
    for (const auto &k : cases)
        for (const int signs : {0, 3}) {
            SCOPED_TRACE("op " + std::to_string(k.op) + " precs " + std::to_string(k.a_prec) +
                         "/" + std::to_string(k.b_prec) + "/" + std::to_string(k.r_prec));
            tensor_arithmetic_param p =
                command({"", k.op, k.opd_num}, k.a_prec, k.b_prec, k.r_prec, signs & 1, signs >> 1);
            p.N = 2, p.C = 5, p.H = 3, p.W = 7;
            p.B_is_const = is_shift(k.op);
            p.B_addr = 0xfd;  // right by 3
            p.round_mode = 0;
            expect_same_roads(p, a, b, r, false);
        }
}

// The Hamming distance's rounds on unsigned words: 32 times bit = x AND 1,
// count = count + bit, x = x shifted right by one towards zero, on a run
// list; each count equals the popcount of its word, and the gaps between the
// runs keep their bytes.
TEST_F(WordRoad, BitCountingRoundsEqualAPopcount) {
    const std::vector<uint32_t> xs = words(kElems, 7), fill = words(kElems, 8);
    std::vector<uint32_t> x = xs, bit = fill, cnt = fill;
    const int len = 19;
    std::vector<tensor_run> runs;
    for (uint64_t k = 0; k < 20; k++) runs.push_back({k * 24, k * 24, k * 24});
    for (const tensor_run &r : runs)
        for (int i = 0; i < len; i++) cnt[r.r + i] = 0;
    auto run = [&](int op, void *A, void *B, uint32_t b_const, void *R) {
        tensor_arithmetic_param p = command({"", op, 2}, INT32, INT32, INT32, 0, 0);
        p.N = p.C = p.H = 1, p.W = len;
        p.runs = runs.data(), p.run_count = runs.size();
        p.B_is_const = B == nullptr;
        p.B_addr = b_const;
        p.round_mode = ROUND_TOWARDS_ZERO;
        tensor_calculate_core_fixed_point(A, B, nullptr, R, &p);
    };
    for (int round = 0; round < 32; round++) {
        run(AR_AND, x.data(), nullptr, 1, bit.data());
        run(AR_ADD, cnt.data(), bit.data(), 0, cnt.data());
        run(AR_ARITH_SHIFT, x.data(), nullptr, 0xff, x.data());
    }
    std::vector<bool> in_run(kElems, false);
    for (const tensor_run &r : runs)
        for (int i = 0; i < len; i++) in_run[r.r + i] = true;
    for (size_t i = 0; i < kElems; i++) {
        if (in_run[i]) {
            int ones = 0;
            for (uint32_t w = xs[i]; w; w >>= 1) ones += (int)(w & 1);
            ASSERT_EQ(cnt[i], (uint32_t)ones) << "element " << i;
            ASSERT_EQ(x[i], 0u) << "element " << i;
        } else {
            ASSERT_EQ(cnt[i], fill[i]) << "element " << i;
            ASSERT_EQ(x[i], xs[i]) << "element " << i;
        }
    }
}

}  // namespace

}  // namespace qet9k_cmodel_fixed_word_vector_test
