// The arg local kernel on the local-kernel road: first and last position
// of the maximum and minimum along w and h, the extreme values, every
// supported type through its mask, the trivial extent, integer indices and
// the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "host/local_layer/reduce_test_util.h"
#include "nodechip_arg.h"
#include "pool_fields.h"

namespace host_local_layer_arg_local_test {

namespace {

using namespace qk_local_test;
using namespace qk_reduce_test;

// Input, indices, values and scratch start 0x8000 apart, so an operand may take up to 0x8000 bytes
// before it runs into the next one.
constexpr local_addr_t kIn = L(0, 0x00000), kIdx = L(0, 0x08000), kVal = L(0, 0x10000);
constexpr local_addr_t kWork = L(0, 0x18000);
constexpr uint32_t kWorkEnd = 0x30000;
constexpr const char *kPath = "firmware_core/src/local_layer/nodechip_arg_local";

// Input bytes of float values in a type (8-bit types take the integers).
std::vector<uint8_t> bytes_of(const std::vector<float> &v, data_type_t dt) {
    if (dt == DT_INT8 || dt == DT_UINT8) {
        std::vector<uint8_t> b;
        // The value goes through int because converting a negative float straight to an unsigned
        // type is undefined. The byte then keeps the two's complement pattern: -4 becomes 0xFC.
        for (float f : v) b.push_back((uint8_t)(int8_t)(int)f);
        return b;
    }
    return encode(v, dt);
}
std::vector<float> floats_of(const std::vector<uint8_t> &b, data_type_t dt) {
    // Signed bytes need the cast back to int8_t before widening, or 0xFC would read as 252 instead
    // of -4. Unsigned bytes widen as they are.
    if (dt == DT_INT8) {
        std::vector<float> v;
        for (uint8_t x : b) v.push_back((float)(int8_t)x);
        return v;
    }
    if (dt == DT_UINT8) return std::vector<float>(b.begin(), b.end());
    return decode(b, dt);
}

// Indices are held as floats because the kernel writes them as FP32 unless integer indices are
// requested.
struct arg_result {
    std::vector<float> index, value;
};

// Reference: first or last position of the extreme along the axis.
arg_result reference(const std::vector<float> &v, const dim4 &s, int axis, int method,
                     bool last) {
    arg_result r;
    const bool along_h = axis == 2;
    // rows counts the positions on the axis that is kept and len those on the axis searched, so
    // one loop nest serves both directions.
    const int rows = along_h ? s.w : s.h, len = along_h ? s.h : s.w;
    for (int n = 0; n < s.n; n++)
        for (int c = 0; c < s.c; c++)
            for (int o = 0; o < rows; o++) {
                int best = 0;
                float bv = 0;
                for (int k = 0; k < len; k++) {
                    const int h = along_h ? k : o, w = along_h ? o : k;
                    const float x = v[(((size_t)n * s.c + c) * s.h + h) * s.w + w];
                    // The first element is always taken, so the initial bv of 0 is never compared.
                    // After that a strict comparison keeps the first of equal extremes, and the
                    // extra equality test moves on to the last: for the maximum of 3, 7, 7, 1 the
                    // index is 1 or 2.
                    const bool better = k == 0 || (method == 0 ? x > bv : x < bv) ||
                                        (last && x == bv);
                    if (better) best = k, bv = x;
                }
                r.index.push_back((float)best);
                r.value.push_back(bv);
            }
    // Along h the outputs are (n, c, 1, w): the loop above already walks w
    // innermost.
    return r;
}

// The road's runner, reachable from the helpers below.
class Arg : public LocalRoad {
public:
    static bool go(Case &c) { return run(c); }
};

// Outcome of one kernel run. Only one of got.index and int_index is filled, depending on the index
// type requested; bd is the number of BD commands the run issued.
struct ArgRun {
    arg_result got;
    std::vector<int32_t> int_index;
    bool ok;
    uint32_t bd;
};

// Runs the kernel once and decodes both outputs to host values. A failed run is reported through
// ok rather than by an assertion here, so callers check ok before relying on the rest.
ArgRun run_arg(const std::vector<float> &v, const dim4 &s, int axis, int method, bool last,
            data_type_t dt, bool as_int = false) {
    // The searched axis shrinks to 1 and the others keep their extent: {2, 3, 5, 7} becomes {2, 3,
    // 1, 7} along h and {2, 3, 5, 1} along w.
    const dim4 os = {s.n, s.c, axis == 2 ? 1 : s.h, axis == 2 ? s.w : 1};
    Case c{{input(kIn, s, dt, bytes_of(v, dt))},
           {output(kIdx, os, as_int ? DT_INT32 : DT_FP32), output(kVal, os, dt)}};
    c.work = {{0x18000, kWorkEnd}};
    c.kernel = [&] {
        nodechip_arg_local(kIn, kIdx, kVal, kWork, s.n, s.c, s.h, s.w, axis, method, as_int,
                           last, 1, dt);
    };
    ArgRun r;
    r.ok = Arg::go(c);
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    if (as_int)
        r.int_index = c.out(0).as<int32_t>();
    else
        r.got.index = c.out(0).as<float>();
    r.got.value = floats_of(c.out(1).bytes, dt);
    r.bd = c.bd_commands;
    return r;
}

TEST_F(Arg, MaximumOfARowWithATieFirstAndLast) {
    const dim4 s = {1, 2, 1, 4};
    // Two channels with one row each. The maximum 7 stands at positions 1 and 2 of the first; the
    // maximum 2 stands at 0, 1 and 3 of the second, so the last position is also the end of the
    // row.
    const std::vector<float> v = {3, 7, 7, 1, 2, 2, 0, 2};
    for (bool last : {false, true}) {
        const ArgRun r = run_arg(v, s, 3, 0, last, DT_FP32);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.got.index, (std::vector<float>{last ? 2.0f : 1.0f, last ? 3.0f : 0.0f}));
        EXPECT_EQ(r.got.value, (std::vector<float>{7, 2}));
    }
}

TEST_F(Arg, MinimumOfARowWithATieFirstAndLast) {
    const dim4 s = {1, 1, 1, 4};
    // The minimum is negative and occurs at positions 1 and 3, with a larger value between them,
    // so the equal extremes are not neighbours.
    const std::vector<float> v = {4, -2, 5, -2};
    for (bool last : {false, true}) {
        const ArgRun r = run_arg(v, s, 3, 1, last, DT_FP32);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.got.index, (std::vector<float>{last ? 3.0f : 1.0f}));
        EXPECT_EQ(r.got.value, (std::vector<float>{-2}));
    }
}

// Every type, both axes, both methods, first and last, against the plain
// search; values with many ties.
TEST_F(Arg, EveryTypeAxisMethodAndTieBreak) {
    const dim4 s = {2, 3, 5, 7};
    std::vector<float> v(210);
    // Whole numbers from -4 to 4 are exact in each signed type tested, so the outputs can be
    // compared without a tolerance.
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)((int)((i * 29 + 5) % 9) - 4);
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16, DT_INT8, DT_UINT8})
        for (int axis : {2, 3})
            for (int method : {0, 1})
                for (bool last : {false, true}) {
                    // Work on a copy: the shift to 0..8 for unsigned data must not carry over into
                    // the next combination.
                    std::vector<float> x = v;
                    if (dt == DT_UINT8)
                        for (float &f : x) f += 4;  // unsigned data
                    if (dt == DT_UINT8 && method == 1) continue;  // negation needs a sign
                    const std::string what = "type " + std::to_string(dt) + " axis " +
                                             std::to_string(axis) + " method " +
                                             std::to_string(method) + (last ? " last" : "");
                    const ArgRun r = run_arg(x, s, axis, method, last, dt);
                    ASSERT_TRUE(r.ok) << what;
                    const arg_result want = reference(x, s, axis, method, last);
                    EXPECT_EQ(r.got.index, want.index) << what;
                    EXPECT_EQ(r.got.value, want.value) << what;
                }
}

TEST_F(Arg, IndicesAsInt32) {
    const dim4 s = {1, 2, 3, 4};
    std::vector<float> v(24);
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)((i * 7) % 5);
    const ArgRun r = run_arg(v, s, 2, 0, false, DT_FP32, true);
    ASSERT_TRUE(r.ok);
    // The float reference is reused and its positions converted for the comparison. Along h, the
    // first column of channel 0 holds elements 0, 4 and 8 with values 0, 3 and 1, so its index is
    // 1.
    const arg_result want = reference(v, s, 2, 0, false);
    ASSERT_EQ(r.int_index.size(), want.index.size());
    for (size_t i = 0; i < want.index.size(); i++)
        EXPECT_EQ(r.int_index[i], (int32_t)want.index[i]) << i;
}

TEST_F(Arg, ExtentOneGivesIndexZeroAndCopiesTheInput) {
    // With w already 1 the output has the shape of the input, so the value output must equal the
    // input element by element, fractions included.
    const dim4 s = {2, 3, 4, 1};
    std::vector<float> v(24);
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)i - 9.5f;
    for (bool as_int : {false, true}) {
        const ArgRun r = run_arg(v, s, 3, 1, false, DT_FP32, as_int);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.got.value, v);
        if (as_int)
            EXPECT_EQ(r.int_index, std::vector<int32_t>(24, 0));
        else
            EXPECT_EQ(r.got.index, std::vector<float>(24, 0.0f));
        EXPECT_EQ(r.bd, 2u);  // the fill and the copy
    }
}

using ArgDeathTest = Arg;

TEST_F(ArgDeathTest, ChecksRefuseBadArguments) {
    // Each row spoils one argument and leaves the rest valid, since the first failing check ends
    // the process. Only n varies among the extents; c, h and w stay at 2, 3 and 4.
    struct bad {
        int n, axis, method;
        data_type_t dt;
        const char *expr;
    };
    const bad cases[] = {
        {0, 3, 0, DT_FP32, "input_n > 0 && input_c > 0 && input_h > 0 && input_w > 0"},
        {70000, 3, 0, DT_FP32,
         "input_n <= (65535) && input_c <= (65535) && input_h <= (65535) && input_w <= (65535)"},
        {1, 1, 0, DT_FP32, "axis == 2 || axis == 3"},
        {1, 3, 2, DT_FP32, "method == 0 || method == 1"},
        {1, 3, 0, DT_INT16,
         "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 || dtype == DT_INT8 || "
         "dtype == DT_UINT8"},
    };
    for (const bad &b : cases) {
        Case c{{}, {}};
        c.kernel = [&] {
            nodechip_arg_local(kIn, kIdx, kVal, kWork, b.n, 2, 3, 4, b.axis, b.method, 0, 0, 1,
                               b.dt);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kPath, "nodechip_arg_local", "[0-9]+", b.expr).substr(1))
            << b.expr;
    }
    // Calling the inner function directly bypasses the argument checks of nodechip_arg_local. The
    // INT16 type then gets as far as the pooling helper, whose refusal has the bare expression 0.
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_arg_loc_glb_switch(kIn, kIdx, kVal, kWork, kWork + 0x1000, kWork + 0x2000, 1, 2,
                                    3, 4, 3, 0, 0, 0, 1, DT_INT16, 1, 1);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "simple_fp_max_pool2d", "[0-9]+", "0").substr(1));
}

TEST_F(Arg, WithChecksOffAnotherTypeIssuesNoPooling) {
    forbid_atomic_cmodel_assert();
    Case c{{input(kIn, {1, 2, 3, 4}, DT_INT16, std::vector<int16_t>(24, 1))}, {}};
    // No outputs are declared for this run, so the scratch range starts at 0x08000 to take in the
    // index and value areas as well.
    c.work = {{0x08000, kWorkEnd}};
    // The commands must be kept, because the test inspects what was issued and not what was
    // computed.
    c.record = true;
    c.kernel = [&] {
        nodechip_arg_loc_glb_switch(kIn, kIdx, kVal, kWork, kWork + 0x1000, kWork + 0x2000, 1, 2,
                                    3, 4, 3, 0, 0, 0, 1, DT_INT16, 1, 1);
    };
    ASSERT_TRUE(run(c));
    int pools = 0;
    for (const Cmd &cmd : c.cmds) {
        // Commands of other kinds are passed over; the pooling address field is only read once the
        // function field says pooling.
        if (cmd.f(BD_FUNC_F) != (uint64_t)BD_PD) continue;
        EXPECT_NE(cmd.f(POOL_INPUT_ADDR), kIn);  // no pooling of the INT16 input
        pools++;
    }
    EXPECT_EQ(pools, 1);  // the index pooling only
}

}  // namespace

}  // namespace host_local_layer_arg_local_test
