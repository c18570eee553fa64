// The data-movement local kernels on the local-kernel road: concatenation
// (lanes, chunks, skip flags), split, strided slice, pad by every type,
// tile, reshape, constant fill, depth / space reorganisation, and their
// refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/local_layer/dim4_index.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_move_local.h"
#include "trans_bc_fields.h"

namespace host_local_layer_move_local_test {

namespace {

using namespace qk_local_test;

// Stem shared by the paths the refusal tests expect in a message; a kernel's file name without
// extension is appended to it.
const std::string kDir = "firmware_core/src/local_layer/";

// 1, 2, 3, ... (offset by base), distinct per element.
template <typename T = float>
std::vector<T> ramp(const dim4 &s, int base = 1) {
    // The int sum is cast to T, so values stay distinct only while T can hold them. Float is exact
    // for the sizes used here, whereas the int8 cases below fill their own data because a ramp
    // would wrap after 256 elements.
    std::vector<T> v(count_of(s));
    for (size_t i = 0; i < v.size(); i++) v[i] = (T)(base + (int)i);
    return v;
}

// The float of the pattern every lane holds before a case.
float pattern_f32() {
    // The bits go through memcpy because reading a uint32_t through a float pointer would break
    // the aliasing rule. In a reference array this value marks an element the kernel has to leave
    // unwritten.
    uint32_t u = 0x5a5a5a5au;
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Compares the representation, not the value: 0.0 and -0.0 count as different, and a NaN equals a
// NaN with the same bits, which operator== would deny.
bool same_bits(float a, float b) { return memcmp(&a, &b, 4) == 0; }

// Reference of a concatenation of dense n, c, h, w blocks along axis.
std::vector<float> concat_ref(const std::vector<dim4> &shapes,
                              const std::vector<std::vector<float>> &data, int axis, dim4 &out) {
    // The result takes every extent from the first block except the one along axis, which is
    // rebuilt below as the sum over the blocks. The shapes must therefore agree on the other three
    // axes.
    out = shapes[0];
    // Table of pointers that lets axis pick the extent to rewrite. The expression (&s.n)[axis]
    // below does the same for reading and relies on n, c, h and w lying next to each other in dim4
    // in that order.
    int *ext[4] = {&out.n, &out.c, &out.h, &out.w};
    *ext[axis] = 0;
    for (const dim4 &s : shapes) *ext[axis] += (&s.n)[axis];
    // Starts from the untouched-lane pattern, so an element that no block covers would be expected
    // to keep it.
    std::vector<float> r(count_of(out), pattern_f32());
    int offset = 0;
    for (size_t k = 0; k < shapes.size(); k++) {
        const dim4 &s = shapes[k];
        for_each_index(s, [&](int n, int c, int h, int w) {
            int idx[4] = {n, c, h, w};
            // Only the coordinate along the concatenation axis moves. With blocks of w 2 and 3,
            // column 0 of the second block lands in column 2 of the output.
            idx[axis] += offset;
            r[at(out, idx[0], idx[1], idx[2], idx[3])] = data[k][at(s, n, c, h, w)];
        });
        offset += (&s.n)[axis];
    }
    return r;
}

// The ASSERT macros return from this helper only, so after a mismatch the calling test goes on to
// its next statement or case. The size check comes first because the loop indexes want by the
// length of got.
void expect_f32(const std::vector<float> &got, const std::vector<float> &want,
                const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_TRUE(same_bits(got[i], want[i])) << what << " at " << i << ": " << got[i]
                                                << " want " << want[i];
}

// ---- concatenation -------------------------------------------------------------------------

using Concat = LocalRoad;

// Owns the argument arrays of one concatenation call. The entries of ptrs point into this object's
// own shapes, so the object has to outlive the call, shapes must not be resized after
// construction, and a copy would still point into the shapes of its source.
struct concat_call {
    std::vector<local_addr_t> addrs;
    std::vector<dim4> shapes;
    std::vector<const int *> ptrs;
    std::vector<int> skip;
    concat_call(std::vector<local_addr_t> a, std::vector<dim4> s, std::vector<int> k = {})
        : addrs(std::move(a)), shapes(std::move(s)), skip(std::move(k)) {
        // Takes the addresses from the member shapes, since the parameter s has been moved from by
        // now. The kernel gets each shape as a pointer to n with the other three extents behind
        // it.
        for (const dim4 &d : shapes) ptrs.push_back(&d.n);
        // No skip list means that every input is copied. A list that is given needs one flag per
        // input.
        if (skip.empty()) skip.assign(shapes.size(), 0);
    }
    void v2(local_addr_t out, int axis, data_type_t dt = DT_FP32) const {
        nodechip_concat_local_v2(addrs.data(), out, ptrs.data(), (int)addrs.size(), skip.data(),
                                 axis, dt);
    }
};

// Channel c sits in lane c % 64, so the second input starts in lane 40 of the output while its
// source starts in lane 0. A plain copy keeps data in its lane, hence the different command for
// this input.
TEST_F(Concat, SecondInputOffTheLaneBoundaryMovesByCrossLaneCopiesPerBatch) {
    const dim4 s = {2, 40, 4, 4};
    const auto a = ramp(s, 1), b = ramp(s, 1000);
    const concat_call call({L(0, 0), L(0, 0x400)}, {s, s});
    dim4 os;
    const auto want = concat_ref(call.shapes, {a, b}, 1, os);
    Case c{{input(L(0, 0), s, DT_FP32, a), input(L(0, 0x400), s, DT_FP32, b)},
           {output(L(0, 0x800), os, DT_FP32)}};
    // Recording is switched on because the test reads fields of the individual commands from
    // c.cmds further down, beyond the plain command count.
    c.record = true;
    c.kernel = [&] { call.v2(L(0, 0x800), 1); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    expect_f32(c.out().as<float>(), want, "concat c");
    // One copy of the first input, then one cross-lane copy per batch of
    // the second, into lane 40.
    ASSERT_EQ(c.cmds.size(), 3u);
    EXPECT_EQ(c.bd_commands, 3u);
    // Command 0 is the copy of the first input, so the cross-lane copies are entries 1 and 2, for
    // batches 0 and 1.
    for (int j = 1; j < 3; j++) {
        // The output has 80 channels, which is two channel rows of 64 bytes per batch, so batch 1
        // starts 128 bytes after batch 0.
        EXPECT_EQ(c.cmds[j].f(BD_EU_TYPE), (uint64_t)BC_LANE_COPY);
        // Lane 40, batch j - 1 of the output (n stride 2 rows of 16 floats).
        EXPECT_EQ(c.cmds[j].f(TBC_DST_ADDR), L(40, 0x800 + (j - 1) * 128u));
        // One command carries all 40 channels although they pass the last lane: 24 go to lanes 40
        // to 63 and the remaining 16 to lanes 0 to 15 of the next channel row.
        EXPECT_EQ(c.cmds[j].f(TBC_C), 40u);
    }
}

// A skipped input is not copied but still advances the offset of the inputs after it. With widths
// 2, 1 and 3 the third block therefore starts at column 3, not 2, and column 2 keeps what it held
// before.
TEST_F(Concat, SkippedInputKeepsItsPlaceUntouched) {
    const dim4 s0 = {1, 3, 2, 2}, s1 = {1, 3, 2, 1}, s2 = {1, 3, 2, 3};
    const auto a = ramp(s0, 1), b = ramp(s1, 100), d = ramp(s2, 200);
    const concat_call call({L(0, 0), L(0, 0x200), L(0, 0x400)}, {s0, s1, s2}, {0, 1, 0});
    dim4 os;
    // The reference is first built densely from the two copied inputs, with w = 2 + 3 = 5. The
    // extent is then raised to 6, the width the output has with the skipped column counted.
    auto want = concat_ref({s0, s2}, {a, d}, 3, os);
    os.w += 1;
    // The reference with a hole of one column after the first input.
    std::vector<float> hole(count_of(os), pattern_f32());
    for (int c = 0; c < 3; c++)
        for (int h = 0; h < 2; h++)
            for (int w = 0; w < 6; w++) {
                // Column 2 belongs to the skipped input and keeps the pattern.
                if (w == 2) continue;
                // Columns after the hole sit one further left in the dense reference: output
                // column 3 is dense column 2, the first column of the third input.
                const int src_w = w < 2 ? w : w - 1;
                hole[at(os, 0, c, h, w)] = want[at({1, 3, 2, 5}, 0, c, h, src_w)];
            }
    Case c{{input(L(0, 0), s0, DT_FP32, a), input(L(0, 0x200), s1, DT_FP32, b),
            input(L(0, 0x400), s2, DT_FP32, d)},
           {output(L(0, 0x800), os, DT_FP32)}};
    c.kernel = [&] { call.v2(L(0, 0x800), 3); };
    ASSERT_TRUE(run(c));
    // Two commands for three inputs shows that the skipped one costs no copy at all.
    EXPECT_EQ(c.bd_commands, 2u);
    expect_f32(c.out().as<float>(), hole, "skip");
}

// Along these axes both inputs start in lane 0 of the output, so one plain copy per input is
// enough. The shapes with 70 and 66 channels also spill into a second channel row, which checks
// the strides between rows.
TEST_F(Concat, AxesNHAndWEqualTheReference) {
    struct axis_case {
        int axis;
        dim4 a, b;
        bool legacy;  // through nodechip_concat_local
    };
    const axis_case cases[] = {{0, {1, 70, 3, 5}, {2, 70, 3, 5}, false},
                               {2, {2, 5, 3, 4}, {2, 5, 2, 4}, false},
                               {3, {2, 66, 2, 3}, {2, 66, 2, 7}, false},
                               {2, {1, 3, 1, 8}, {1, 3, 4, 8}, true}};
    for (const axis_case &k : cases) {
        // The second ramp starts above the largest value of the first (at most 1050 here), so an
        // element taken from the wrong input cannot match by chance.
        const auto a = ramp(k.a, 1), b = ramp(k.b, 5000);
        const concat_call call({L(0, 0), L(0, 0x1000)}, {k.a, k.b});
        dim4 os;
        const auto want = concat_ref(call.shapes, {a, b}, k.axis, os);
        Case c{{input(L(0, 0), k.a, DT_FP32, a), input(L(0, 0x1000), k.b, DT_FP32, b)},
               {output(L(0, 0x2000), os, DT_FP32)}};
        c.kernel = [&] {
            // The older entry point takes no skip list; its row in the table expects the same
            // result and the same command count as the others.
            if (k.legacy)
                nodechip_concat_local(call.addrs.data(), L(0, 0x2000), call.ptrs.data(), 2,
                                      k.axis, DT_FP32);
            else
                call.v2(L(0, 0x2000), k.axis);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        EXPECT_EQ(c.bd_commands, 2u) << "axis " << k.axis;
        expect_f32(c.out().as<float>(), want, "axis " + std::to_string(k.axis));
    }
}

// A single input makes the concatenation a plain copy, which isolates how one tensor with too many
// channels for one command is cut. The first part is a whole number of channel rows (1023 * 64 =
// 65472), so the second starts in lane 0 again and needs no cross-lane copy.
TEST_F(Concat, SeventyThousandChannelsGoInTwoChunks) {
    // The tensor is loaded and stored as two aligned parts: 65472 channels,
    // then 4528 channels from lane 0 of channel row 1023.
    const dim4 whole = {1, 70000, 1, 1}, first = {1, 65472, 1, 1}, rest = {1, 4528, 1, 1};
    std::vector<int8_t> v1(65472), v2(4528);
    // The odd steps 7 and 13 run through all 256 byte values before repeating. A shift by one
    // channel row changes a value by 7 * 64 mod 256 = 192 in the first part and by 13 * 64 mod 256
    // = 64 in the second, so it would show.
    for (size_t i = 0; i < v1.size(); i++) v1[i] = (int8_t)(i * 7 + 3);
    for (size_t i = 0; i < v2.size(); i++) v2[i] = (int8_t)(i * 13 + 1);
    const uint32_t out = 0x20000, tail = 65472;  // 1023 rows of 64 bytes
    Case c{{input(L(0, 0), first, DT_INT8, v1), input(L(0, tail), rest, DT_INT8, v2)},
           {output(L(0, out), first, DT_INT8), output(L(0, out + tail), rest, DT_INT8)}};
    c.record = true;
    c.kernel = [&] {
        const local_addr_t in = L(0, 0);
        const int *shape = &whole.n;
        const int skip = 0;
        nodechip_concat_local_v2(&in, L(0, out), &shape, 1, &skip, 1, DT_INT8);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 2u);
    // The channel fields of the two commands add up to the full 70000.
    EXPECT_EQ(c.cmds[0].f(AR_C), 65472u);
    EXPECT_EQ(c.cmds[1].f(AR_C), 4528u);
    EXPECT_EQ(c.out(0).as<int8_t>(), v1);
    EXPECT_EQ(c.out(1).as<int8_t>(), v2);
}

// Axis 4 is one past the last valid axis. With the assertion switch off the call has to return
// after printing its message, without issuing a command.
TEST_F(Concat, UnknownAxisWithChecksOffCopiesNothing) {
    const dim4 s = {1, 2, 2, 2};
    const concat_call call({L(0, 0), L(0, 0x200)}, {s, s});
    Case c{{input(L(0, 0), s, DT_FP32, ramp(s)), input(L(0, 0x200), s, DT_FP32, ramp(s))},
           {output(L(0, 0x400), {1, 2, 2, 4}, DT_FP32)}};
    c.kernel = [&] { call.v2(L(0, 0x400), 4); };
    forbid_atomic_cmodel_assert();
    // Capturing has to start before the run, and the captured text is fetched before
    // ASSERT_TRUE(ok), so a failed run cannot leave stdout redirected for the tests that follow.
    testing::internal::CaptureStdout();
    const bool ok = run(c);
    // Pushes out text still held in the C stdio buffer, which would otherwise be missing from the
    // captured string.
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_NE(printed.find("Unsupported Concat Axis.\n"), std::string::npos) << printed;
    EXPECT_EQ(c.bd_commands, 0u);
    for (float f : c.out().as<float>()) ASSERT_TRUE(same_bits(f, pattern_f32()));
}

using ConcatDeathTest = LocalRoad;

TEST_F(ConcatDeathTest, Refusals) {
    const dim4 s = {1, 2, 2, 2};
    const concat_call call({L(0, 0), L(0, 0x200)}, {s, s});
    // No tensors are declared, because the call is expected to end the process before there is any
    // output to compare.
    Case bad_axis;
    bad_axis.kernel = [&] { call.v2(L(0, 0x400), 4); };
    EXPECT_EXIT(QK_DEATH(run(bad_axis)), testing::ExitedWithCode(233),
                qk_test::request_re(kDir + "nodechip_concat_local", "nodechip_concat_local_v2",
                                    "[0-9]+", "0 <= concat_axis && concat_axis < 4")
                    .substr(1));
    // Axis 1 is valid for the v2 function but refused by the older one, so the two entry points
    // are not interchangeable for channels.
    Case legacy_c;
    legacy_c.kernel = [&] {
        nodechip_concat_local(call.addrs.data(), L(0, 0x400), call.ptrs.data(), 2, 1, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(legacy_c)), testing::ExitedWithCode(233),
                qk_test::request_re(kDir + "nodechip_concat_local", "nodechip_concat_local",
                                    "[0-9]+", "concat_axis != 1")
                    .substr(1));
}

// ---- split ---------------------------------------------------------------------------------

using Split = LocalRoad;

// Piece k of a dense tensor split along axis at offset from.
std::vector<float> piece_ref(const std::vector<float> &v, const dim4 &s, int axis, int from,
                             const dim4 &p) {
    // Elements are appended in visiting order, so the result is dense only because for_each_index
    // walks n, c, h, w with w fastest.
    std::vector<float> r;
    for_each_index(p, [&](int n, int c, int h, int w) {
        int idx[4] = {n, c, h, w};
        idx[axis] += from;
        r.push_back(v[at(s, idx[0], idx[1], idx[2], idx[3])]);
    });
    return r;
}

TEST_F(Split, PiecesByGivenAndEqualSizes) {
    // When num is 1, sizes holds a single number, the count of equal pieces; otherwise it holds
    // num explicit extents. So {3} with num 1 on h = 6 means three pieces of 2 rows, not one piece
    // of 3.
    struct split_case {
        const char *name;
        dim4 shape;
        int axis;
        std::vector<int> sizes;
        int num;
        uint32_t bd;  // tensor-engine commands
    };
    // The count depends on the lane where a piece starts in the source. For 64 + 36 both pieces
    // start in lane 0, giving 2 commands; for 40 + 60 the second starts in lane 40 and needs one
    // command for each of the 2 batches, giving 1 + 2 = 3.
    const split_case cases[] = {
        // The second piece starts in lane 0 of channel row 1: one copy.
        {"c 64 + 36", {2, 100, 2, 3}, 1, {64, 36}, 2, 2},
        // The second piece starts in lane 40: one cross-lane copy per batch.
        {"c 40 + 60", {2, 100, 2, 3}, 1, {40, 60}, 2, 3},
        {"h in three equal pieces", {1, 2, 6, 4}, 2, {3}, 1, 3},
        {"w by axis -1", {2, 3, 2, 6}, -1, {2, 4}, 2, 2},
        {"n", {3, 5, 2, 2}, 0, {1, 2}, 2, 2},
    };
    for (const split_case &k : cases) {
        const auto v = ramp(k.shape);
        // Only the reference uses the normalised axis (-1 becomes 3). The kernel gets k.axis as
        // written, so its own handling of negative axes is tested.
        const int axis = k.axis < 0 ? k.axis + 4 : k.axis;
        const int pieces = k.num == 1 ? k.sizes[0] : k.num;
        std::vector<local_addr_t> outs;
        Case c{{input(L(0, 0), k.shape, DT_FP32, v)}, {}};
        std::vector<std::vector<float>> want;
        int from = 0;
        for (int i = 0; i < pieces; i++) {
            dim4 p = k.shape;
            const int size = k.num == 1 ? (&k.shape.n)[axis] / k.sizes[0] : k.sizes[i];
            (&p.n)[axis] = size;
            // Pieces are placed 0x1000 bytes apart, far more than the largest piece here needs per
            // lane, so an overrun falls between two outputs and shows up in changed_outside.
            outs.push_back(L(0, 0x1000 * (i + 1)));
            c.outputs.push_back(output(outs.back(), p, DT_FP32));
            want.push_back(piece_ref(v, k.shape, axis, from, p));
            from += size;
        }
        c.kernel = [&] {
            nodechip_split_local(L(0, 0), outs.data(), &k.shape.n, k.axis, k.sizes.data(), k.num,
                                 DT_FP32);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
        EXPECT_EQ(c.bd_commands, k.bd) << k.name;
        for (int i = 0; i < pieces; i++)
            expect_f32(c.out(i).as<float>(), want[i], std::string(k.name) + " piece " +
                                                          std::to_string(i));
    }
}

using SplitDeathTest = LocalRoad;

// The piece count is a divisor, so zero has to be stopped even with the assertion switch off. The
// two expectations cover both settings: exit code 233 with the request message, and 255 with the
// assert message.
TEST_F(SplitDeathTest, ZeroEqualPiecesAreRefusedWhateverTheSwitch) {
    const dim4 s = {1, 2, 6, 4};
    const int zero = 0;
    const local_addr_t out = L(0, 0x1000);
    Case c;
    c.kernel = [&] { nodechip_split_local(L(0, 0), &out, &s.n, 2, &zero, 1, DT_FP32); };
    const std::string path = kDir + "nodechip_split_local";
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_split_local", "[0-9]+", "split_size[0] > 0")
                    .substr(1));
    // The switch is turned off inside the death statement, which runs in a child process, so the
    // setting does not reach this process.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run(c)), testing::ExitedWithCode(255),
                qk_test::assert_re(path, "nodechip_split_local", "[0-9]+", "split_size[0] > 0",
                                   "none.")
                    .substr(1));
}

// ---- strided slice -------------------------------------------------------------------------

using StrideSlice = LocalRoad;

// Bit i of a mask belongs to axis i. The kernel is told that dims axes count, but slice_ref reads
// all four, so a case with fewer axes has to fill the rest with values that select the whole axis.
struct slice_args {
    dim4 shape;
    int dims, begin_mask, end_mask;
    int begin[4], end[4], strides[4];
};

// Reference: per axis the normalised begin and the count, then a loop.
std::vector<float> slice_ref(const std::vector<float> &v, const slice_args &a, dim4 &out) {
    int b[4], cnt[4], st[4];
    for (int i = 0; i < 4; i++) {
        const int S = (&a.shape.n)[i];
        // A set mask bit overrides the given begin or end completely, even one that is out of
        // range.
        int bi = (a.begin_mask >> i & 1) ? 0 : a.begin[i];
        if (bi < 0) bi += S;
        int ei = (a.end_mask >> i & 1) ? S : a.end[i];
        // An end of 0 counts from the back like a negative one, so it means the whole axis. A
        // begin of 0 stays 0, which is why the two comparisons differ.
        if (ei <= 0) ei += S;
        b[i] = bi;
        st[i] = a.strides[i];
        // Number of steps that stay below the end, rounded up: begin 1, end 7, stride 3 gives (7 -
        // 1 - 1) / 3 + 1 = 2, rows 1 and 4. An empty range needs its own branch, because -1 / 3
        // truncates to 0 and would yield 1.
        cnt[i] = ei == bi ? 0 : (ei - bi - 1) / st[i] + 1;
    }
    out = {cnt[0], cnt[1], cnt[2], cnt[3]};
    std::vector<float> r;
    for_each_index(out, [&](int n, int c, int h, int w) {
        r.push_back(v[at(a.shape, b[0] + n * st[0], b[1] + c * st[1], b[2] + h * st[2],
                         b[3] + w * st[3])]);
    });
    return r;
}

TEST_F(StrideSlice, SlicesEqualTheReference) {
    struct slice_case {
        const char *name;
        slice_args a;
        uint32_t bd;
        int buffer_bytes;  // per lane, from the buffer-size function
    };
    // In the masks case the begins 7 and 9 and both ends of 9 lie outside their axes and are
    // covered by mask bits; the result is 1 x 2 x 2 x 4. Where the buffer is used, it holds a
    // single batch, so each batch costs two commands, one into the buffer and one across lanes: 2
    // for one batch, 4 for two. Channel 64 is lane 0 again and needs neither.
    const slice_case cases[] = {
        // End 0 takes the whole axis; begin -1 starts at the last row.
        {"end 0, begin -1", {{2, 3, 5, 6}, 4, 0, 0, {0, 0, -1, 1}, {0, 0, 0, 0}, {1, 1, 1, 2}}, 1,
         0},
        {"strided n, h and w", {{3, 4, 7, 9}, 4, 0, 0, {0, 0, 1, 0}, {3, 3, 7, 9}, {2, 1, 3, 4}},
         1, 0},
        {"masks", {{2, 3, 4, 5}, 4, 0b1010, 0b0101, {1, 7, 1, 9}, {9, 2, 9, 4}, {1, 1, 2, 1}}, 1,
         0},
        // Two axes, padded with h and w of 1; c begin 2 goes through the
        // buffer: (1, 3, 1, 1) at lane 2 is one 16-float row.
        {"two axes padded", {{2, 6, 1, 1}, 2, 0, 0, {1, 2, 0, 0}, {2, 5, 0, 0}, {1, 1, 1, 1}}, 2,
         64},
        // c begin 70: through the buffer at lane 6, one cross-lane copy per
        // batch; the buffer holds (1, 8, 2, 4) at lane 6: one 16-float row.
        {"c begin 70", {{2, 80, 3, 4}, 4, 0, 0, {0, 70, 1, 0}, {2, 78, 3, 4}, {1, 1, 1, 1}}, 4,
         64},
        {"c begin 64", {{2, 80, 3, 4}, 4, 0, 0, {0, 64, 1, 0}, {2, 72, 3, 4}, {1, 1, 1, 1}}, 1,
         0},
    };
    for (const slice_case &k : cases) {
        const auto v = ramp(k.a.shape);
        dim4 os;
        const auto want = slice_ref(v, k.a, os);
        const local_addr_t buf = L(0, 0x3000);
        Case c{{input(L(0, 0), k.a.shape, DT_FP32, v)}, {output(L(0, 0x2000), os, DT_FP32)}};
        // Only these 64 bytes per lane may be used as scratch, matching the largest size in the
        // table; a write past them is counted in changed_outside.
        c.work = {{0x3000, 0x3000 + 64}};
        // Starts at a value no case expects, so the comparison below cannot pass if the size was
        // not set.
        int bytes = -1;
        c.kernel = [&] {
            bytes = nodechip_stride_slice_local_buffer_size(&k.a.shape.n, k.a.dims,
                                                            k.a.begin_mask, k.a.end_mask,
                                                            k.a.begin, k.a.end, k.a.strides,
                                                            DT_FP32);
            nodechip_stride_slice_local(L(0, 0), L(0, 0x2000), buf, &k.a.shape.n, k.a.dims,
                                        k.a.begin_mask, k.a.end_mask, k.a.begin, k.a.end,
                                        k.a.strides, DT_FP32);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
        EXPECT_EQ(c.bd_commands, k.bd) << k.name;
        EXPECT_EQ(bytes, k.buffer_bytes) << k.name;
        expect_f32(c.out().as<float>(), want, k.name);
    }
}

using StrideSliceDeathTest = LocalRoad;

// The first three rows fail while the output shape is worked out, with exit code 255; the last
// fails in the kernel's own check on the channel stride, with 233. Each row lists strides first,
// then begin and end.
TEST_F(StrideSliceDeathTest, Refusals) {
    const dim4 s = {2, 8, 3, 4};
    struct refusal {
        int strides[4];
        int begin[4], end[4];
        int status;
        std::string re;
    };
    const std::string util = "common/include/strideslice_util";
    // The begin of -9 is out of range even after the extent 3 is added, since it only reaches -6.
    // In the row before it, begin 2 lies beyond end 1.
    const refusal cases[] = {
        {{1, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 255,
         qk_test::assert_re(util, "get_strideslice_output_shape", "[0-9]+",
                            "strides_orig[i] > 0", "none.")},
        {{1, 1, 1, 1}, {0, 0, 2, 0}, {0, 0, 1, 0}, 255,
         qk_test::assert_re(util, "get_strideslice_output_shape", "[0-9]+", "end >= begin",
                            "none.")},
        {{1, 1, 1, 1}, {0, 0, -9, 0}, {0, 0, 0, 0}, 255,
         qk_test::assert_re(util, "get_strideslice_output_shape", "[0-9]+",
                            "0 <= begin && end <= in_shape[i]", "none.")},
        {{1, 2, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 233,
         qk_test::request_re(kDir + "nodechip_strideslice_local", "nodechip_stride_slice_local",
                             "[0-9]+", "strides[1] == 1")},
    };
    for (const refusal &r : cases) {
        Case c;
        c.kernel = [&] {
            nodechip_stride_slice_local(L(0, 0), L(0, 0x2000), L(0, 0x3000), &s.n, 4, 0, 0,
                                        r.begin, r.end, r.strides, DT_FP32);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(r.status), r.re.substr(1));
    }
}

// ---- pad -----------------------------------------------------------------------------------

using Pad = LocalRoad;

// Where output index i of an axis of extent S with `before` pad reads from.
int pad_source(int i, int before, int S, int type) {
    // Type 1 mirrors around the edge element, type 2 mirrors including it, type 3 repeats the edge
    // and type 4 wraps around. For S = 4, before = 2 and i = 0, x is -2 and the sources are 2, 1,
    // 0 and 2. Type 0 has no source and must not be passed in. The mirrored results are valid only
    // for pads below S with type 1 and up to S with type 2.
    int x = i - before;
    if (x >= 0 && x < S) return x;
    switch (type) {
    case 1: return x < 0 ? -x : 2 * (S - 1) - x;
    case 2: return x < 0 ? -x - 1 : 2 * S - 1 - x;
    case 3: return x < 0 ? 0 : S - 1;
    // The remainder of a negative x is zero or negative in C++, so S is added before the second
    // remainder: -1 with S = 5 gives 4.
    default: return ((x % S) + S) % S;
    }
}

TEST_F(Pad, RowOneToFourWithLeftTwo) {
    const dim4 s = {1, 1, 1, 4};
    const std::vector<float> row = {1, 2, 3, 4};
    // The pads are pairs of before and after in the order n, c, h, w, so entry 6 is the left pad.
    const int pads[8] = {0, 0, 0, 0, 0, 0, 2, 0};
    const std::vector<float> want[] = {
        {7, 7, 1, 2, 3, 4}, {3, 2, 1, 2, 3, 4}, {2, 1, 1, 2, 3, 4}, {1, 1, 1, 2, 3, 4},
        {3, 4, 1, 2, 3, 4}};
    // The table of expected rows is indexed by type. The constant 7 is passed for each type but
    // may appear only in the row of type 0.
    for (int type = 0; type < 5; type++) {
        Case c{{input(L(0, 0), s, DT_FP32, row)}, {output(L(0, 0x200), {1, 1, 1, 6}, DT_FP32)}};
        c.kernel = [&] { nodechip_pad_local(L(0, 0), L(0, 0x200), 1, 1, 1, 4, 7.0f, pads, type,
                                            DT_FP32); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        EXPECT_EQ(c.out().as<float>(), want[type]) << "type " << type;
    }
}

TEST_F(Pad, EveryTypeOnAllFourSides) {
    const dim4 s = {2, 3, 4, 5};
    const auto v = ramp(s);
    const int top = 2, bottom = 1, left = 2, right = 3;
    const int pads[8] = {0, 0, 0, 0, top, bottom, left, right};
    const dim4 os = {2, 3, 4 + top + bottom, 5 + left + right};
    // Starts at 1 because type 0 fills with a constant and pad_source has no answer for it.
    for (int type = 1; type < 5; type++) {
        std::vector<float> want(count_of(os));
        for_each_index(os, [&](int n, int c, int y, int x) {
            // Row and column sources are found independently, so a corner element takes both its
            // row and its column from the mirrored, repeated or wrapped position.
            want[at(os, n, c, y, x)] =
                v[at(s, n, c, pad_source(y, top, 4, type), pad_source(x, left, 5, type))];
        });
        Case c{{input(L(0, 0), s, DT_FP32, v)}, {output(L(0, 0x400), os, DT_FP32)}};
        c.kernel = [&] { nodechip_pad_local(L(0, 0), L(0, 0x400), 2, 3, 4, 5, 0.0f, pads, type,
                                            DT_FP32); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        expect_f32(c.out().as<float>(), want, "type " + std::to_string(type));
    }
}

// The pads add one channel at the end, one row above and below, one column on the left and two on
// the right, turning 1 x 2 x 2 x 3 into 1 x 3 x 4 x 6.
TEST_F(Pad, ConstantIsConvertedAndChannelPadsOnlyWidenTheOutput) {
    const dim4 s = {1, 2, 2, 3};
    std::vector<int16_t> v(12);
    for (int i = 0; i < 12; i++) v[i] = (int16_t)(i - 5);
    const int pads[8] = {0, 0, 0, 1, 1, 1, 1, 2};
    const dim4 os = {1, 3, 4, 6};
    Case c{{input(L(0, 0), s, DT_INT16, v)}, {output(L(0, 0x400), os, DT_INT16)}};
    c.kernel = [&] { nodechip_pad_local(L(0, 0), L(0, 0x400), 1, 2, 2, 3, -7.5f, pads, 0,
                                        DT_INT16); };
    ASSERT_TRUE(run(c));
    const auto got = c.out().as<int16_t>();
    for (int ch = 0; ch < 3; ch++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++) {
                int16_t want = (int16_t)0x5a5a;  // the added channel is left alone
                if (ch < 2) {
                    const bool inside = y >= 1 && y < 3 && x >= 1 && x < 4;
                    // The input block begins at row 1 and column 1 of the output, hence the
                    // subtraction. Truncating -7.5 would give -7 instead of -8.
                    want = inside ? v[at(s, 0, ch, y - 1, x - 1)] : -8;  // half away from zero
                }
                ASSERT_EQ(got[at(os, 0, ch, y, x)], want) << ch << " " << y << " " << x;
            }
}

// With h = 0 there is no edge row for type 3 to repeat, so the 1 + 2 padded rows are expected to
// take the constant even though the type is not 0. One fill covers all 24 elements.
TEST_F(Pad, EmptyInputFillsTheWholeOutput) {
    const int pads[8] = {0, 0, 0, 0, 1, 2, 0, 0};
    const dim4 os = {1, 2, 3, 4};
    Case c{{}, {output(L(0, 0x400), os, DT_FP32)}};
    c.kernel = [&] { nodechip_pad_local(L(0, 0), L(0, 0x400), 1, 2, 0, 4, 1.5f, pads, 3,
                                        DT_FP32); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 1u);
    EXPECT_EQ(c.out().as<float>(), std::vector<float>(24, 1.5f));
}

using PadDeathTest = LocalRoad;

TEST_F(PadDeathTest, UnknownTypeIsRefused) {
    const dim4 s = {1, 1, 1, 4};
    const int pads[8] = {0, 0, 0, 0, 0, 0, 2, 0};
    Case c{{input(L(0, 0), s, DT_FP32, std::vector<float>{1, 2, 3, 4})}, {}};
    // Type 5 is the first value past the five known ones. The message about the type has to come
    // before the request text in the output.
    c.kernel = [&] { nodechip_pad_local(L(0, 0), L(0, 0x200), 1, 1, 1, 4, 0.0f, pads, 5,
                                        DT_FP32); };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] Unknown pad type") +
                    qk_test::request_re(kDir + "nodechip_pad_local", "nodechip_pad_local",
                                        "[0-9]+", "0")
                        .substr(1));
}

// ---- tile, reshape, constant fill ----------------------------------------------------------

using Tile = LocalRoad;

TEST_F(Tile, RepeatsEqualTheReference) {
    struct tile_case {
        const char *name;
        dim4 shape;
        int coeff[4];
        int type;
        uint32_t bd;
    };
    // With type 0 each axis repeats the block built so far. In the case over all four axes this is
    // 2 copies for w, 1 for h, 2 further channel blocks times 2 batches, and 1 for n, 8 in all.
    // Along c with type 1, four further units in 2 batches cost 1 + 4 * 2 = 9.
    const tile_case cases[] = {
        // w twice (two copies), then the two-row block along h (one copy).
        {"rows then blocks", {1, 2, 1, 3}, {1, 1, 2, 2}, 0, 3},
        // c from channel 3: one cross-lane copy per batch.
        {"c off lane 0", {2, 3, 2, 2}, {1, 2, 1, 1}, 0, 3},
        {"all four axes", {2, 3, 2, 3}, {2, 3, 2, 2}, 0, 2 + 1 + 2 * 2 + 1},
        {"c from lane 0 of row 1", {1, 64, 1, 2}, {1, 2, 1, 1}, 0, 2},
        {"single units along h", {1, 3, 1, 4}, {1, 1, 3, 1}, 1, 3},
        {"single units along c", {2, 1, 2, 2}, {1, 5, 1, 1}, 1, 1 + 4 * 2},
        {"single units along w", {2, 3, 2, 1}, {1, 1, 1, 4}, 1, 4},
    };
    for (const tile_case &k : cases) {
        const auto v = ramp(k.shape);
        const dim4 os = {k.shape.n * k.coeff[0], k.shape.c * k.coeff[1], k.shape.h * k.coeff[2],
                         k.shape.w * k.coeff[3]};
        std::vector<float> want(count_of(os));
        for_each_index(os, [&](int n, int c, int h, int w) {
            // Taking each output coordinate modulo the input extent gives the tiled value whatever
            // order the kernel repeats the axes in.
            want[at(os, n, c, h, w)] =
                v[at(k.shape, n % k.shape.n, c % k.shape.c, h % k.shape.h, w % k.shape.w)];
        });
        Case c{{input(L(0, 0), k.shape, DT_FP32, v)}, {output(L(0, 0x1000), os, DT_FP32)}};
        c.kernel = [&] {
            nodechip_tile_local(L(0, 0), L(0, 0x1000), &k.shape.n, k.coeff, 4, k.type, DT_FP32);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
        EXPECT_EQ(c.bd_commands, k.bd) << k.name;
        expect_f32(c.out().as<float>(), want, k.name);
    }
}

using Fill = LocalRoad;

TEST_F(Fill, FiveDimensionsFoldIntoW) {
    // Dimensions past the third are multiplied together, so 5 and 6 become w = 30 and the lane
    // layout is that of a four-dimensional tensor.
    const int shape[5] = {2, 3, 4, 5, 6};
    const dim4 os = {2, 3, 4, 30};
    scalar_t value;
    // Clears the whole word first, so the bits beside the 16-bit value are defined.
    value.u32 = 0;
    value.s16 = -1234;
    Case c{{}, {output(L(0, 0), os, DT_INT16)}};
    c.kernel = [&] { nodechip_constant_fill_local(L(0, 0), shape, 5, value, DT_INT16); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    EXPECT_EQ(c.bd_commands, 1u);
    EXPECT_EQ(c.out().as<int16_t>(), std::vector<int16_t>(count_of(os), -1234));
}

// The 70 channels take two channel rows, and the single command has to cover both.
TEST_F(Fill, ReshapeCopiesInOrder) {
    const dim4 s = {2, 70, 3, 5};
    std::vector<int8_t> v(count_of(s));
    for (size_t i = 0; i < v.size(); i++) v[i] = (int8_t)(i * 3 + 1);
    Case c{{input(L(0, 0), s, DT_INT8, v)}, {output(L(0, 0x1000), s, DT_INT8)}};
    c.kernel = [&] { nodechip_reshape_local(L(0, 0), L(0, 0x1000), &s, DT_INT8); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 1u);
    EXPECT_EQ(c.out().as<int8_t>(), v);
}

// ---- reorganisation ------------------------------------------------------------------------

using Reorg = LocalRoad;

// Depth to space: output (n, c, y s + dy, x s + dx) = input (n, (dy s + dx) C' + c, y, x).
std::vector<float> depth_to_space_ref(const std::vector<float> &v, const dim4 &s, int st,
                                      dim4 &out) {
    // The channels split into st * st groups of cq, one group per position inside an output cell.
    // For 8 channels and st = 2, cq is 2 and output (c 1, y 3, x 4) has i = 1 * 2 + 0 = 2, so it
    // reads channel 2 * 2 + 1 = 5 at y 1, x 2.
    const int cq = s.c / (st * st);
    out = {s.n, cq, s.h * st, s.w * st};
    std::vector<float> r(count_of(out));
    for_each_index(out, [&](int n, int c, int y, int x) {
        const int i = (y % st) * st + x % st;
        r[at(out, n, c, y, x)] = v[at(s, n, i * cq + c, y / st, x / st)];
    });
    return r;
}

// Each shape goes both ways. The reference output of the first direction is the input of the
// second, which has to bring back the original ramp; this way an error in the first run does not
// feed into the second.
TEST_F(Reorg, DepthToSpaceAndBack) {
    struct reorg_case {
        dim4 shape;
        int stride;
    };
    const reorg_case cases[] = {{{1, 8, 3, 3}, 2}, {{2, 128, 2, 3}, 2}, {{2, 18, 2, 2}, 3}};
    for (const reorg_case &k : cases) {
        const auto v = ramp(k.shape);
        dim4 os;
        const auto want = depth_to_space_ref(v, k.shape, k.stride, os);
        const uint32_t buf = 0x8000;
        Case d2s{{input(L(0, 0), k.shape, DT_FP32, v)}, {output(L(0, 0x4000), os, DT_FP32)}};
        // Bounds the scratch area; in this call the buffer address comes before the output
        // address, unlike in the strided slice.
        d2s.work = {{buf, 0x10000}};
        d2s.kernel = [&] {
            nodechip_reorg_local(L(0, 0), L(0, buf), L(0, 0x4000), &k.shape, k.stride, k.stride, 1,
                                 DT_FP32);
        };
        ASSERT_TRUE(run(d2s));
        EXPECT_EQ(d2s.changed_outside, 0u) << d2s.first_changed;
        expect_f32(d2s.out().as<float>(), want, "depth to space");

        Case s2d{{input(L(0, 0), os, DT_FP32, want)}, {output(L(0, 0x4000), k.shape, DT_FP32)}};
        s2d.work = {{buf, 0x10000}};
        s2d.kernel = [&] {
            // The shape passed is that of the input, so it is now the enlarged one, and the flag 0
            // selects space to depth.
            nodechip_reorg_local(L(0, 0), L(0, buf), L(0, 0x4000), &os, k.stride, k.stride, 0,
                                 DT_FP32);
        };
        ASSERT_TRUE(run(s2d));
        EXPECT_EQ(s2d.changed_outside, 0u) << s2d.first_changed;
        expect_f32(s2d.out().as<float>(), v, "space to depth");
    }
}

using ReorgDeathTest = LocalRoad;

// Equal strides are checked with the default switch only. A zero stride, which would make the
// channel divisor zero, has to be refused under both settings, with a different message and exit
// code for each.
TEST_F(ReorgDeathTest, UnequalOrZeroStridesAreRefused) {
    const dim4 s = {1, 8, 3, 3};
    const std::string path = kDir + "nodechip_reorg_local";
    Case unequal;
    unequal.kernel = [&] {
        nodechip_reorg_local(L(0, 0), L(0, 0x1000), L(0, 0x2000), &s, 2, 3, 1, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(unequal)), testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_reorg_local", "[0-9]+",
                                    "stride_h == stride_w")
                    .substr(1));
    Case zero;
    zero.kernel = [&] {
        nodechip_reorg_local(L(0, 0), L(0, 0x1000), L(0, 0x2000), &s, 0, 0, 1, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(zero)), testing::ExitedWithCode(233),
                qk_test::request_re(path, "nodechip_reorg_local", "[0-9]+", "stride_h > 0")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run(zero)), testing::ExitedWithCode(255),
                qk_test::assert_re(path, "nodechip_reorg_local", "[0-9]+", "stride_h > 0",
                                   "none.")
                    .substr(1));
}

// ---- bad arguments with the checks off -----------------------------------------------------

using ChecksOff = LocalRoad;

// With the assertion switch off the kernels read their host arrays only
// within their counts (the arrays are heap blocks of exactly that size, so
// asan sees any read past them) and issue nothing for arguments they cannot
// use.
TEST_F(ChecksOff, BadArgumentsIssueNothingAndReadOnlyTheirArrays) {
    // Each vector has just the entries a valid call needs, so dims of 6 or 9 would lead past four
    // entries, and ten pieces would lead past the single output address.
    const std::vector<int> shape = {1, 2, 6, 4}, coeff = {1, 1, 2, 1}, big = {10};
    const std::vector<int> begin = {0, 0, 0, 0}, end = {0, 0, 0, 0}, strides = {1, 1, 1, 1};
    const std::vector<local_addr_t> one_out = {L(0, 0x1000)};
    const dim4 up = {1, 2, 2, 2}, reorg = {1, 8, 3, 3};
    struct bad_case {
        const char *name;
        std::function<void()> call;
        // Not zero for each row: the tile and strided slice calls with too many dimensions still
        // work on the four entries they have, giving 2 commands for the doubled h and 1 for a
        // slice of the whole tensor.
        uint32_t bd;
    };
    const bad_case cases[] = {
        {"split axis 5",
         [&] { nodechip_split_local(L(0, 0), one_out.data(), shape.data(), 5, big.data(), 1,
                                    DT_FP32); },
         0},
        {"split into more pieces than units",
         [&] { nodechip_split_local(L(0, 0), one_out.data(), shape.data(), 2, big.data(), 1,
                                    DT_FP32); },
         0},
        {"tile with input_dim 9",
         [&] { nodechip_tile_local(L(0, 0), L(0, 0x1000), shape.data(), coeff.data(), 9, 0,
                                   DT_FP32); },
         2},
        {"strided slice with dims 6",
         [&] { nodechip_stride_slice_local(L(0, 0), L(0, 0x1000), L(0, 0x2000), shape.data(), 6,
                                           0, 0, begin.data(), end.data(), strides.data(),
                                           DT_FP32); },
         1},
        {"concat of no inputs",
         [&] { nodechip_concat_local_v2(nullptr, L(0, 0x1000), nullptr, 0, nullptr, 1, DT_FP32); },
         0},
        {"upsample size 0", [&] { nodechip_upsample_local(L(0, 0), L(0, 0x1000), &up, 0, 1,
                                                          DT_FP32); },
         0},
        {"depth to space with fewer channels than s^2",
         [&] { nodechip_reorg_local(L(0, 0), L(0, 0x2000), L(0, 0x1000), &reorg, 3, 3, 1,
                                    DT_FP32); },
         0},
    };
    for (const bad_case &k : cases) {
        Case c{{input(L(0, 0), {1, 2, 6, 4}, DT_FP32, ramp({1, 2, 6, 4}))}, {}};
        // Spans the output and buffer addresses used in the table, so the rows that do issue
        // commands do not count as stray writes.
        c.work = {{0x1000, 0x3000}};
        c.kernel = k.call;
        forbid_atomic_cmodel_assert();
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.bd_commands, k.bd) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
    }
}

}  // namespace

}  // namespace host_local_layer_move_local_test
