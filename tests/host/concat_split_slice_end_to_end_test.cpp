// Concat (id 32), tile (57), split (58) and strided slice (65) end to end:
// the host runtime posts the request (or a named kernel that runs an entry
// adaptor between tpu_initialize and tpu_poll), the firmware routes it, the
// engine threads move the data, and the host reads global memory back and
// compares it with plain index loops written here. Guard bytes lie around
// every output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_concat.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_concat_split_slice_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Splits the 32 MiB into two halves: inputs below, outputs from 16 MiB up. An input that grew past
// 16 MiB would run into the guarded output.
constexpr uint64_t kIn = G, kOut = G + (16u << 20);
constexpr uint8_t kGuard = 0xee;
constexpr size_t kGap = 4096;  // between inputs and between outputs
// The name under which SetUpTestSuite() registers the kernel and by which kernel_request() asks
// for it; both must use this constant.
constexpr const char *kKernel = "layout_e2e";

using qk_test::element_count;
typedef std::vector<float> fvec;

// Gives each element its own value, so a misplaced element shows in a comparison. This holds while
// the values stay exact in a float: whole numbers up to 2^24, which the largest input here, 65536
// * 30 = 1966080 elements, does not reach.
fvec iota(size_t n, float base) {
    fvec v(n);
    for (size_t i = 0; i < n; i++) v[i] = base + (float)i;
    return v;
}

// The ASSERT leaves only this helper, not the test that called it: after a failed write the test
// is marked failed but runs on.
void put(uint64_t addr, const void *p, size_t len) { ASSERT_EQ(qk_host_s2d(0, addr, p, len), 0); }
void put_f(uint64_t addr, const fvec &v) { put(addr, v.data(), v.size() * 4); }
fvec get_f(uint64_t addr, size_t n) { return qk_test::read_back<float>(addr, n); }

// Guard bytes over [addr, addr + len + 64).
void guard(uint64_t addr, size_t len) {
    // The 64 extra bytes lie behind the output. Guard left inside the output reveals an element
    // that was not written, and a changed byte in the tail reveals a write past the end.
    const std::vector<uint8_t> g(len + 64, kGuard);
    put(addr, g.data(), g.size());
}
bool guard_intact(uint64_t addr, size_t len) {
    return qk_test::read_back<uint8_t>(addr, len) == std::vector<uint8_t>(len, kGuard);
}

// Posts a request and returns its standard output.
std::string post(uint32_t id, const void *rec, uint32_t size, int32_t *result) {
    // The request's output is caught so that tests can look for its header and fall-back lines.
    // Captures do not nest in gtest, so no caller may have one open.
    testing::internal::CaptureStdout();
    *result = qk_host_request(0, id, rec, size);
    return testing::internal::GetCapturedStdout();
}

// Meant for the statement of a death test: it opens the device itself, because those tests use
// plain TEST without the fixture, and it drops the results, because the request is expected to end
// the process.
void post_fresh(uint32_t id, const void *rec, uint32_t size) {
    qk_host_open(0, kMem);
    qk_host_request(0, id, rec, size);
}

// ---- references -----------------------------------------------------------------------------

// Concat of 2-d views (outer, inner_i) along the inner axis.
fvec ref_concat(const std::vector<fvec> &ins, const std::vector<size_t> &inner, size_t outer) {
    // Builds the output row by row: for each outer index it appends inner[i] elements of every
    // input in turn. For (4, 3) and (4, 5), output row 2 is elements 6 to 8 of the first input
    // followed by elements 10 to 14 of the second.
    fvec out;
    for (size_t o = 0; o < outer; o++)
        for (size_t i = 0; i < ins.size(); i++)
            for (size_t k = 0; k < inner[i]; k++) out.push_back(ins[i][o * inner[i] + k]);
    return out;
}

// Rows [from, from + len) of the split axis of an (outer, S, inner) tensor.
fvec ref_piece(const fvec &in, size_t outer, size_t S, size_t inner, size_t from, size_t len) {
    // Element (o, s, i) lies at (o * S + s) * inner + i. For shape (2, 10, 3) with from = 4 and
    // len = 6, the first run starts at 4 * 3 = 12 and the second at (10 + 4) * 3 = 42, which gives
    // 2 * 6 * 3 = 36 elements.
    fvec out;
    for (size_t o = 0; o < outer; o++)
        for (size_t s = from; s < from + len; s++)
            for (size_t i = 0; i < inner; i++) out.push_back(in[(o * S + s) * inner + i]);
    return out;
}

// Tile of a 2-d (R, C) tensor with repeats (a, b): type 0 repeats blocks,
// any other type each element.
fvec ref_tile_2d(const fvec &in, int R, int C, int a, int b, int type) {
    fvec out;
    for (int r = 0; r < R * a; r++)
        for (int c = 0; c < C * b; c++) {
            // With C = 3 and b = 2, output columns 0 to 5 read input columns 0 1 2 0 1 2 for type
            // 0 (the remainder) and 0 0 1 1 2 2 otherwise (the quotient).
            const int sr = type == 0 ? r % R : r / a, sc = type == 0 ? c % C : c / b;
            out.push_back(in[(size_t)sr * C + sc]);
        }
    return out;
}

// Tile of a 4-d (N, C, H, W) tensor with repeats t: output index j on an
// axis of extent e reads input index j % e (type 0) or j / t (any other).
fvec ref_tile_4d(const fvec &in, const int *s, const int *t, int type) {
    fvec out;
    for (int n = 0; n < s[0] * t[0]; n++)
        for (int c = 0; c < s[1] * t[1]; c++)
            for (int h = 0; h < s[2] * t[2]; h++)
                for (int w = 0; w < s[3] * t[3]; w++) {
                    const int j[4] = {n, c, h, w};
                    // Folds the four input indices into a row-major offset, ((n * C + c) * H + h)
                    // * W + w, one axis per round of the loop.
                    size_t src = 0;
                    for (int k = 0; k < 4; k++)
                        src = src * s[k] + (type == 0 ? j[k] % s[k] : j[k] / t[k]);
                    out.push_back(in[src]);
                }
    return out;
}

// Strided slice of a dense tensor, axis by axis: begin, end and count as
// the normalisation defines them (leading axes of a 5- to 8-d tensor taken
// literally).
struct slice_axis {
    // First index, stride and number of elements taken on one axis; output index j reads input
    // index b + j * s.
    int b, s, cnt;
};

std::vector<slice_axis> slice_axes(const std::vector<int> &shape, unsigned bm, unsigned em,
                                   const std::vector<int> &begin, const std::vector<int> &end,
                                   const std::vector<int> &strides) {
    const int dims = (int)shape.size();
    // For more than four dimensions, the axes before the last four get no negative or zero
    // adjustment. In the 6-d case these are axes 0 and 1.
    const int lead = dims > 4 ? dims - 4 : 0;
    std::vector<slice_axis> ax;
    for (int i = 0; i < dims; i++) {
        const int S = shape[i];
        int b = (bm >> i & 1) ? 0 : begin[i];
        int e = (em >> i & 1) ? S : end[i];
        if (i >= lead) {
            // A negative begin counts from the end of the axis: -2 on an extent of 3 becomes 1.
            // This applies to the last four axes only.
            if (b < 0) b += S;
            // An unmasked end of 0 becomes the whole extent and -1 becomes one less, so on these
            // axes 0 cannot express an empty slice. A masked end already equals S and is left
            // alone.
            if (e <= 0 && !(em >> i & 1)) e += S;
        }
        // Rounds the division up: begin 1, end 9, stride 3 gives (9 - 1 - 1) / 3 + 1 = 3, for
        // indices 1, 4 and 7. The empty case needs its own branch, since with begin equal to end
        // and stride 2 the formula would give -1 / 2 + 1 = 1.
        const int cnt = e <= b ? 0 : (e - b - 1) / strides[i] + 1;
        ax.push_back({b, strides[i], cnt});
    }
    return ax;
}

fvec ref_slice(const fvec &in, const std::vector<int> &shape, const std::vector<slice_axis> &ax) {
    std::vector<int> out_shape;
    for (const slice_axis &a : ax) out_shape.push_back(a.cnt);
    const size_t n = element_count(out_shape);
    fvec out(n);
    for (size_t j = 0; j < n; j++) {
        // Takes the output position j apart from the last axis to the first and adds up the input
        // offset, with mul as the input distance between neighbours on axis k. For shape (7, 9),
        // begin (1, 0), strides (2, 4), the output is 3 by 3; j = 4 is output index (1, 1), so it
        // reads input (3, 4), offset 4 + 3 * 9 = 31.
        size_t rest = j, flat = 0, mul = 1;
        for (size_t k = shape.size(); k-- > 0;) {
            const size_t idx = rest % out_shape[k];
            rest /= out_shape[k];
            flat += (size_t)(ax[k].b + (int)idx * ax[k].s) * mul;
            mul *= shape[k];
        }
        out[j] = in[flat];
    }
    return out;
}

// ---- records --------------------------------------------------------------------------------

qk_api_concat_t concat_record(const std::vector<std::vector<int>> &shapes, int axis,
                              std::vector<uint64_t> *addrs) {
    qk_api_concat_t rec;
    // Slots past the count hold junk: they must never be read.
    memset(&rec, 0x5a, sizeof(rec));
    // Inputs are laid one after another with kGap bytes between them. For (64, 2) and (64, 3)
    // floats, the first takes 512 bytes and the second starts at kIn + 512 + 4096. The addresses
    // also go to the caller, which has to upload the data there itself.
    uint64_t at = kIn;
    addrs->clear();
    for (size_t i = 0; i < shapes.size(); i++) {
        rec.input_global_addrs[i] = at;
        addrs->push_back(at);
        for (size_t d = 0; d < shapes[i].size(); d++) rec.input_shapes[i][d] = shapes[i][d];
        // Has to be cleared for every used slot, because the junk fill above would otherwise read
        // as a set skip flag and that input would not be copied.
        rec.is_st_concat_way[i] = 0;
        at += element_count(shapes[i]) * 4 + kGap;
    }
    rec.output_global_addr = kOut;
    rec.input_num = (int32_t)shapes.size();
    rec.concat_axis = axis;
    // The rank is taken from the first input, so all shapes passed in must have the same number of
    // axes, and there must be at least one.
    rec.dims = (int32_t)shapes[0].size();
    rec.dtype = QK_DTYPE_FP32;
    return rec;
}

qk_api_split_t split_record(const std::vector<int> &shape, int axis, int num,
                            const std::vector<int> &sizes, int global) {
    qk_api_split_t rec = {};
    rec.input_global_addr = kIn;
    // Fills all ten output addresses rather than num of them: with a split_num of 1 the number of
    // pieces comes from split_size[0], so more outputs than split_num are used. They lie 64 KiB
    // apart, which bounds the size of a piece plus its guard.
    for (int k = 0; k < 10; k++) rec.output_global_addrs[k] = kOut + (uint64_t)k * (64u << 10);
    for (size_t i = 0; i < shape.size(); i++) rec.input_shape[i] = shape[i];
    rec.dims = (int32_t)shape.size();
    rec.split_axis = axis;
    // Two forms share these fields. With num above 1, sizes lists the rows of each piece; with num
    // equal to 1, sizes[0] is the number of equal parts, so {3} on an axis of 10 means three
    // pieces of 3 rows.
    rec.split_num = num;
    for (size_t k = 0; k < sizes.size(); k++) rec.split_size[k] = sizes[k];
    rec.dtype = QK_DTYPE_FP32;
    rec.global_split = global;
    return rec;
}

qk_api_strideslice_t slice_record(const std::vector<int> &shape, unsigned bm, unsigned em,
                                  const std::vector<int> &b, const std::vector<int> &e,
                                  const std::vector<int> &s) {
    qk_api_strideslice_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    // The loop runs over the axes of shape, so b, e and s each need at least as many entries.
    // Fields for further axes stay 0.
    for (size_t i = 0; i < shape.size(); i++) {
        rec.input_shape[i] = shape[i];
        rec.begin_index[i] = b[i];
        rec.end_index[i] = e[i];
        rec.strides[i] = s[i];
    }
    rec.dims = (int32_t)shape.size();
    // Bit i of a mask belongs to axis i and makes that axis ignore its begin or end value, as in
    // slice_axes().
    rec.begin_mask = (int32_t)bm;
    rec.end_mask = (int32_t)em;
    rec.dtype = QK_DTYPE_FP32;
    return rec;
}

// ---- the adaptors' kernel ----------------------------------------------------------------

enum adaptor_op : int32_t { OP_SPLIT, OP_CONCAT, OP_SLICE };

// Arguments of one adaptor call, passed from the test to the kernel as raw bytes. It must
// therefore stay trivially copyable, without vectors or strings. A zeroed record selects OP_SPLIT,
// so the other tests have to set op.
struct adaptor_args {
    int32_t op;
    int32_t dims;
    int32_t shape[8];
    int32_t shape2[8];      // second concat input
    int32_t axis, num;
    int32_t sizes[8];
    int32_t begin[8], end[8], strides[8];
    uint64_t out[8];
};

void adaptor_kernel(const void *record) {
    adaptor_args a;
    // Works on a local copy, which makes no demand on the alignment of the incoming bytes.
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[2] = {}, out[8] = {};
    in[0].addr = kIn;
    in[0].dtype = QK_DTYPE_FP32;
    in[0].dims = a.dims;
    memcpy(in[0].shape, a.shape, sizeof(in[0].shape));
    // Takes type and rank over from the first input; only address and shape are then replaced. The
    // second input's place, 1 MiB after the first, is fixed here, and the concat part of the
    // adaptor test has to upload to the same address.
    in[1] = in[0];
    in[1].addr = kIn + (1u << 20);
    memcpy(in[1].shape, a.shape2, sizeof(in[1].shape));
    // Only the addresses of the outputs are filled in; shape, type and rank are handed to the
    // adaptors as 0.
    for (int k = 0; k < 8; k++) out[k].addr = a.out[k];
    tpu_initialize();
    switch (a.op) {
    case OP_SPLIT: {
        split_global_param_t p = {};
        p.split_axis = a.axis;
        p.split_num = a.num;
        for (int k = 0; k < 8; k++) p.split_size[k] = a.sizes[k];
        const split_global_param_t before = p;
        api_split_tf_global(in, out, &p);
        // The caller's record is left as it was.
        if (memcmp(&before, &p, sizeof(p)) != 0) abort();
        break;
    }
    case OP_CONCAT: {
        // One flag for each of the two inputs, both 0, so both are copied. The parameter record
        // refers to this array, which therefore has to outlive the call below.
        const int32_t skip[2] = {0, 0};
        const concat_global_param_t p = {2, a.axis, skip};
        api_concat_global(in, out, &p);
        break;
    }
    case OP_SLICE: {
        strideslice_global_spec_t p = {};
        // The sizes are those of the source arrays, so eight ints are copied whatever the rank;
        // axes past dims carry the zeros of the cleared arguments.
        memcpy(p.begin_index, a.begin, sizeof(a.begin));
        memcpy(p.end_index, a.end, sizeof(a.end));
        memcpy(p.strides, a.strides, sizeof(a.strides));
        api_strideslice_global(in, out, &p);
        break;
    }
    }
    // Stands after the switch so that every operation passes through it before the kernel returns
    // and the host reads the outputs.
    tpu_poll();
}

// Opens a new device for each test and closes it afterwards. The kernel is registered once for the
// suite, before the first device is opened.
class LayoutE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Undoes a forbid_atomic_cmodel_assert() made in the test body, so the switch does not
        // stay off for the tests that follow in the same process.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// Compared as a whole, newline included, with the captured output; tests use it to tell which of
// the two concat schemes ran.
constexpr const char *kFallBack = "c-split scheme fail, then fall down to use pure gdma scheme.\n";

// ---- concat ---------------------------------------------------------------------------------

TEST_F(LayoutE2E, ConcatMatchesReference) {
    struct concat_case {
        const char *name;
        std::vector<std::vector<int>> shapes;
        int axis;
        bool falls_back;  // prints the fall-back line
    };
    const concat_case cases[] = {
        {"channel split, one slice", {{64, 2}, {64, 3}}, 1, false},
        {"short outer: strided copies", {{4, 3}, {4, 5}}, 1, false},
        {"F does not divide outer", {{63, 2}, {63, 3}}, 1, false},
        {"no slice fits: falls back", {{32, 1}, {32, 2000}}, 1, true},
        {"axis -1 on 3-d", {{2, 3, 4}, {2, 3, 5}}, -1, false},
        {"axis 0", {{2, 3}, {4, 3}}, 0, false},
        {"three inputs, channel split", {{4096, 1}, {4096, 2}, {4096, 1}}, 1, false},
        // F = 32, C = 2048, J = 8: four slices of 512 channels.
        {"channel split over four slices", {{65536, 30}, {65536, 1}}, 1, false},
    };
    for (const concat_case &c : cases) {
        std::vector<uint64_t> addrs;
        const qk_api_concat_t rec = concat_record(c.shapes, c.axis, &addrs);
        const int dims = (int)c.shapes[0].size();
        // Only the reference uses the normalised axis; the record keeps the raw one, so that a
        // negative axis is resolved by the code under test. Axis -1 on (2, 3, 4) becomes 2, giving
        // outer = 6 and inner sizes 4 and 5.
        const int axis = c.axis < 0 ? c.axis + dims : c.axis;
        size_t outer = 1;
        for (int d = 0; d < axis; d++) outer *= (size_t)c.shapes[0][d];
        std::vector<fvec> ins;
        std::vector<size_t> inner;
        for (size_t i = 0; i < c.shapes.size(); i++) {
            // Input i starts at 1000 * i, so taking a row's first elements from the wrong input
            // changes the result even where the offsets agree.
            ins.push_back(iota(element_count(c.shapes[i]), 1000.0f * (float)i));
            inner.push_back(element_count(c.shapes[i]) / outer);
            put_f(addrs[i], ins[i]);
        }
        const fvec want = ref_concat(ins, inner, outer);
        guard(kOut, want.size() * 4);
        int32_t r = -1;
        const std::string out = post(QK_API_ID_CONCAT, &rec, sizeof(rec), &r);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_NE(out.find("QK_API_ID_CONCAT: qk_api_concat\n"), std::string::npos) << out;
        // Compares two truth values, so the test fails both when the line is missing and when it
        // appears for a case that should not fall back. The data alone could not show this, as
        // either scheme has to give the same output.
        EXPECT_EQ(out.find(kFallBack) != std::string::npos, c.falls_back) << c.name << out;
        EXPECT_EQ(get_f(kOut, want.size()), want) << c.name;
        EXPECT_TRUE(guard_intact(kOut + want.size() * 4, 64)) << c.name;
    }
}

TEST_F(LayoutE2E, ConcatSkipFlagLeavesItsRegion) {
    std::vector<uint64_t> addrs;
    qk_api_concat_t rec = concat_record({{64, 2}, {64, 3}}, 1, &addrs);
    // Flags the second input, which is uploaded all the same: its values, from 500 up, must not
    // show in the output.
    rec.is_st_concat_way[1] = 1;
    const fvec a = iota(128, 1.0f), b = iota(192, 500.0f);
    put_f(addrs[0], a);
    put_f(addrs[1], b);
    guard(kOut, 64 * 5 * 4);
    int32_t r = -1;
    post(QK_API_ID_CONCAT, &rec, sizeof(rec), &r);
    EXPECT_EQ(r, 0);
    // Read as bytes because the skipped region must still hold the guard pattern, which is easier
    // to compare bytewise than as floats.
    const std::vector<uint8_t> out = qk_test::read_back<uint8_t>(kOut, 64 * 5 * 4 + 64);
    // Each output row is 5 floats, 20 bytes: bytes 0 to 7 come from the first input, and bytes 8
    // to 19 belong to the skipped one and stay guard.
    for (size_t o = 0; o < 64; o++) {
        float v[2];
        memcpy(v, &out[o * 20], 8);
        EXPECT_EQ(v[0], a[o * 2]);
        EXPECT_EQ(v[1], a[o * 2 + 1]);
        for (size_t k = 8; k < 20; k++) EXPECT_EQ(out[o * 20 + k], kGuard) << o;
    }
    EXPECT_TRUE(guard_intact(kOut + 64 * 5 * 4, 64));
}

// One INT8 input of (2099200, 1): F = 32, C = 65600 and J = 1024, so the
// first slice holds 65536 channels, more than one tensor-engine copy takes.
TEST_F(LayoutE2E, ConcatSliceAboveTheChannelLimit) {
    constexpr size_t kOuter = 32 * 65600;
    std::vector<uint8_t> in(kOuter);
    // i * 7 alone repeats every 256 bytes, so a slice copied from a wrong multiple of 256 could go
    // unnoticed. The i / 251 term breaks this: 65536 bytes further on it has grown by 261 or 262,
    // which changes the byte by 5 or 6.
    for (size_t i = 0; i < kOuter; i++) in[i] = (uint8_t)(i * 7 + i / 251);
    put(kIn, in.data(), in.size());
    guard(kOut, kOuter);
    qk_api_concat_t rec = {};
    rec.input_global_addrs[0] = kIn;
    rec.output_global_addr = kOut;
    rec.input_shapes[0][0] = (int32_t)kOuter;
    rec.input_shapes[0][1] = 1;
    rec.input_num = 1;
    rec.concat_axis = 1;
    rec.dims = 2;
    rec.dtype = QK_DTYPE_INT8;
    int32_t r = -1;
    const std::string out = post(QK_API_ID_CONCAT, &rec, sizeof(rec), &r);
    EXPECT_EQ(r, 0);
    // Without this check, a fall-back would still produce the right bytes and the sliced path
    // would go untested.
    EXPECT_EQ(out.find(kFallBack), std::string::npos);
    EXPECT_TRUE(qk_test::read_back<uint8_t>(kOut, kOuter) == in);
    EXPECT_TRUE(guard_intact(kOut + kOuter, 64));
}

// Exit code 233 goes with a check that depends on the switch and 255 with a refusal made whatever
// the switch says; each case expects both the code and the text. The header line comes first in
// every pattern, so the request must have been routed before it is refused.
TEST(ConcatRequestDeathTest, BadAxisAndCount) {
    const std::string head = "QK_API_ID_CONCAT: qk_api_concat\n";
    std::vector<uint64_t> addrs;
    // Axis 2 is the first invalid one for two dimensions.
    qk_api_concat_t rec = concat_record({{4, 3}, {4, 5}}, 2, &addrs);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_CONCAT, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_concat",
                                              "nodechip_concat_nd",
                                              "concat_axis >= 0 && concat_axis < dims"));
    // The record refused with the switch off, in the unconditional form.
    auto refused_switch_off = [&](const qk_api_concat_t &r, const std::string &expr) {
        // The switch is turned off inside the death statement, which runs in the child process, so
        // the parent's setting is unaffected and needs no restoring.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        post_fresh(QK_API_ID_CONCAT, &r, sizeof(r));
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::re_escape(head) +
                        qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_concat",
                                                  "nodechip_concat_nd", expr));
    };
    // With the switch off the axis still indexes the shape rows: the same
    // text in the unconditional form.
    refused_switch_off(rec, "concat_axis >= 0 && concat_axis < dims");
    rec = concat_record({{4, 3}, {4, 5}}, 1, &addrs);
    // One more than the ten input slots. Axis and shapes are valid again, so the count is the only
    // thing left to refuse.
    rec.input_num = 11;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_CONCAT, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::assert_re("firmware_core/include/nodechip_concat", "qk_api_concat",
                                       std::to_string(QK_API_CONCAT_NUM_LINE), "input_num <= 10",
                                       "none.")
                        .substr(1));
    // A 4-bit type has no byte size to plan the copies in (switch off; with
    // it on the size lookup refuses it).
    rec = concat_record({{32, 4}, {32, 4}}, 1, &addrs);
    rec.dtype = QK_DTYPE_INT4;
    refused_switch_off(rec, "tpu_data_type_size(dtype) > 0");
}

// ---- split ----------------------------------------------------------------------------------

TEST_F(LayoutE2E, SplitMatchesReference) {
    struct split_case {
        const char *name;
        int global;  // 0: through local memory
        std::vector<int> shape;
        int axis, num;
        std::vector<int> sizes;
        // Expected pieces as (from, len) rows of the axis.
        std::vector<std::pair<int, int>> pieces;
    };
    // The pieces are written out by hand instead of being derived from num and sizes, so the rule
    // itself is tested. Three equal parts of 10 rows are 10 / 3 = 3 rows each, starting at 0, 3
    // and 6, and row 9 lands in no piece.
    const split_case cases[] = {
        {"sizes (4, 6)", 1, {2, 10, 3}, 1, 2, {4, 6}, {{0, 4}, {4, 6}}},
        {"three equal pieces, row 9 left", 1, {2, 10, 3}, 1, 1, {3}, {{0, 3}, {3, 3}, {6, 3}}},
        {"sizes (4, 4): rows 0 to 7", 1, {2, 10, 3}, 1, 2, {4, 4}, {{0, 4}, {4, 4}}},
        {"axis -1", 1, {2, 3, 6}, -1, 3, {1, 2, 3}, {{0, 1}, {1, 2}, {3, 3}}},
        {"local: three equal pieces", 0, {2, 9, 3, 2}, 1, 1, {3}, {{0, 3}, {3, 3}, {6, 3}}},
        {"local: float pieces across lanes", 0, {1, 70, 5, 3}, 1, 2, {64, 6}, {{0, 64}, {64, 6}}},
        {"local: along h", 0, {2, 3, 8, 5}, 2, 2, {3, 5}, {{0, 3}, {3, 5}}},
    };
    for (const split_case &c : cases) {
        const fvec in = iota(element_count(c.shape), 0.5f);
        put_f(kIn, in);
        const int dims = (int)c.shape.size();
        const int axis = c.axis < 0 ? c.axis + dims : c.axis;
        // Collapses the shape around the split axis: (2, 10, 3) on axis 1 gives outer = 2 and
        // inner = 3, so a piece of 4 rows is 2 * 4 * 3 = 24 floats.
        size_t outer = 1, inner = 1;
        for (int d = 0; d < axis; d++) outer *= (size_t)c.shape[d];
        for (int d = axis + 1; d < dims; d++) inner *= (size_t)c.shape[d];
        const qk_api_split_t rec = split_record(c.shape, c.axis, c.num, c.sizes, c.global);
        for (size_t k = 0; k < c.pieces.size(); k++)
            guard(rec.output_global_addrs[k], outer * c.pieces[k].second * inner * 4);
        int32_t r = -1;
        post(QK_API_ID_SPLIT, &rec, sizeof(rec), &r);
        EXPECT_EQ(r, 0);
        for (size_t k = 0; k < c.pieces.size(); k++) {
            const fvec want = ref_piece(in, outer, (size_t)c.shape[axis], inner,
                                        (size_t)c.pieces[k].first, (size_t)c.pieces[k].second);
            EXPECT_EQ(get_f(rec.output_global_addrs[k], want.size()), want) << c.name << " " << k;
            EXPECT_TRUE(guard_intact(rec.output_global_addrs[k] + want.size() * 4, 64)) << c.name;
        }
    }
}

TEST_F(LayoutE2E, SwitchOffShortRecordsAndEmptySlices) {
    // With the checks on, the 176-byte record below is refused for its size, as
    // SplitRequestDeathTest expects. TearDown() turns the switch on again.
    forbid_atomic_cmodel_assert();
    // A 176-byte split record reads its path flag as 0: the local path.
    const fvec in = iota(60, 0.0f);
    put_f(kIn, in);
    // The path flag is built as 1, but only the first 176 bytes are posted. The expected pieces
    // are 2 * 4 * 3 = 24 and 2 * 6 * 3 = 36 floats.
    qk_api_split_t rec = split_record({2, 10, 3}, 1, 2, {4, 6}, 1);
    guard(rec.output_global_addrs[0], 24 * 4);
    guard(rec.output_global_addrs[1], 36 * 4);
    int32_t r = -1;
    post(QK_API_ID_SPLIT, &rec, 176, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(get_f(rec.output_global_addrs[0], 24), ref_piece(in, 2, 10, 3, 0, 4));
    EXPECT_EQ(get_f(rec.output_global_addrs[1], 36), ref_piece(in, 2, 10, 3, 4, 6));
    EXPECT_TRUE(guard_intact(rec.output_global_addrs[1] + 36 * 4, 64));
    // An empty slice (begin equal to end) issues nothing.
    const qk_api_strideslice_t slice =
        slice_record({1, 3, 4, 6}, 0, 0, {0, 1, 0, 0}, {1, 1, 4, 6}, {1, 1, 1, 1});
    // guard() adds 64 bytes to the length, so the 128 bytes checked below are all covered and none
    // of them may change.
    guard(kOut, 64);
    post(QK_API_ID_STRIDESLICE, &slice, sizeof(slice), &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(guard_intact(kOut, 128));
}

TEST(SplitRequestDeathTest, BadSizesAndRecords) {
    const std::string head = "QK_API_ID_SPLIT: qk_api_split\n";
    const std::string path = "firmware_core/src/global_layer/nodechip_split";
    // The second size is 0 while the first is valid, so the check has to look at every size and
    // not just the first.
    qk_api_split_t rec = split_record({2, 10, 3}, 1, 2, {4, 0}, 1);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SPLIT, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re(path, "nodechip_split", "split_size[k] > 0"));
    // 4 + 7 = 11 rows on an axis of 10. Falling short of the axis is allowed, as the (4, 4) case
    // above shows; only exceeding it is refused.
    rec = split_record({2, 10, 3}, 1, 2, {4, 7}, 1);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SPLIT, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re(path, "nodechip_split",
                                              "full_size <= input_shape[split_axis]"));
    // Equal pieces with a part count of 0: refused before any division.
    rec = split_record({2, 10, 3}, 1, 1, {0}, 1);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SPLIT, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::assert_re("firmware_core/include/nodechip_split", "qk_api_split",
                                       std::to_string(QK_API_SPLIT_NUM_LINE), "split_size[0] > 0",
                                       "none.")
                        .substr(1));
    // The record itself is valid, so only the posted size of 176 bytes can cause the refusal.
    rec = split_record({2, 10, 3}, 1, 2, {4, 6}, 1);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SPLIT, &rec, 176)), testing::ExitedWithCode(233),
                qk_test::re_escape(head + "[ERR] firmware_core/include/nodechip_split:" +
                                   std::to_string(QK_API_SPLIT_SIZE_LINE) +
                                   ": qk_api_split: Assertion \"size == "
                                   "sizeof(qk_api_split_t)\" failed.\n"));
    // A local input larger than the eight banks below the pieces.
    rec = split_record({1, 64, 256, 160}, 1, 2, {32, 32}, 0);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SPLIT, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::assert_re("firmware_core/include/nodechip_split", "qk_api_split",
                                       std::to_string(QK_API_SPLIT_LOCAL_LINE),
                                       "input_size <= 8 * bank_size", "none.")
                        .substr(1));
}

// ---- tile -----------------------------------------------------------------------------------

qk_api_tile_t tile_record(const std::vector<int> &shape, const std::vector<int> &coeff, int type,
                          int global) {
    qk_api_tile_t rec = {};
    rec.input_global_addr = kIn;
    // The buffer lies 4 MiB above the input, which limits how large a test input may be before the
    // two overlap.
    rec.buffer_global_addr = kIn + (4u << 20);
    rec.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) rec.input_shape[i] = shape[i];
    // Has a loop of its own because the number of repeats need not equal the number of axes.
    // Repeats not given stay 0.
    for (size_t i = 0; i < coeff.size(); i++) rec.tile_coeff[i] = coeff[i];
    rec.dims = (int32_t)shape.size();
    rec.type = type;
    rec.dtype = QK_DTYPE_FP32;
    rec.global_tile = global;
    return rec;
}

TEST_F(LayoutE2E, TileGlobalAndLocal) {
    const fvec in = iota(6, 1.0f);  // a b c / d e f
    put_f(kIn, in);
    // With repeats (1, 2) the first row becomes a b c a b c for type 0 and a a b b c c for type 1.
    for (int type = 0; type < 2; type++) {
        const qk_api_tile_t rec = tile_record({2, 3}, {1, 2}, type, 1);
        guard(kOut, 12 * 4);
        int32_t r = -1;
        post(QK_API_ID_TILE, &rec, sizeof(rec), &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(get_f(kOut, 12), ref_tile_2d(in, 2, 3, 1, 2, type)) << type;
        EXPECT_TRUE(guard_intact(kOut + 48, 64));
    }
    // Local: repeats (2, 3, 0, 0) take two effective dimensions, (2, 3).
    qk_api_tile_t rec = tile_record({2, 3, 7, 7}, {2, 3, 0, 0}, 0, 0);
    // The output is (2 * 2) by (3 * 3), 36 floats. The extents of 7 on the last two axes must not
    // take part, and the input holds just six values.
    guard(kOut, 36 * 4);
    int32_t r = -1;
    post(QK_API_ID_TILE, &rec, sizeof(rec), &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(get_f(kOut, 36), ref_tile_2d(in, 2, 3, 2, 3, 0));
    EXPECT_TRUE(guard_intact(kOut + 36 * 4, 64));
    // A zero repeat among the effective ones: an empty output, nothing written.
    rec = tile_record({2, 3, 3, 1}, {2, 0, 3, 1}, 0, 0);
    guard(kOut, 64);
    post(QK_API_ID_TILE, &rec, sizeof(rec), &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(guard_intact(kOut, 128));
}

// The local road writes every output element, whatever the type, on a node
// whose local memory holds an earlier request's data where the output goes:
// the earlier request is the same tile of other values by blocks.
TEST_F(LayoutE2E, TileLocalWritesEveryElement) {
    struct tile_case {
        const char *name;
        int shape[4], coeff[4];
    };
    const tile_case cases[] = {
        {"channels and rows", {2, 3, 4, 5}, {1, 2, 2, 1}},
        {"every axis", {2, 3, 2, 3}, {2, 2, 3, 2}},
        {"columns of width above 1", {1, 2, 3, 4}, {1, 1, 1, 3}},
        {"channels across the lanes", {2, 40, 2, 3}, {1, 3, 1, 2}},
        {"batches only", {3, 2, 2, 2}, {2, 1, 1, 1}},
        {"one axis of extent 1", {2, 1, 3, 4}, {1, 5, 1, 1}},
    };
    for (const tile_case &c : cases) {
        const std::vector<int> shape(c.shape, c.shape + 4), coeff(c.coeff, c.coeff + 4);
        const size_t n = element_count(shape);
        // Multiplies every extent by its repeat: (2, 3, 4, 5) with (1, 2, 2, 1) gives 2 * 6 * 8 *
        // 5 = 480 elements.
        size_t out_n = 1;
        for (int k = 0; k < 4; k++) out_n *= (size_t)c.shape[k] * c.coeff[k];
        // The two inputs share no value: n is at most 480, so the stale ones stay at or below -521
        // while the real ones start at 1. An element left over from the earlier request thus
        // cannot pass for a right one.
        const fvec stale = iota(n, -1000.0f), in = iota(n, 1.0f);
        // Type 2 must act like type 1, since any type other than 0 repeats single elements.
        for (int type : {1, 2, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            int32_t r = -1;
            put_f(kIn, stale);
            const qk_api_tile_t earlier = tile_record(shape, coeff, 0, 0);
            post(QK_API_ID_TILE, &earlier, sizeof(earlier), &r);
            ASSERT_EQ(r, 0);
            put_f(kIn, in);
            // Has to come after the earlier request, whose result lies at the same place: the
            // guard wipes it from global memory, so a stale value found there later can only have
            // come through the tile just posted.
            guard(kOut, out_n * 4);
            const qk_api_tile_t local = tile_record(shape, coeff, type, 0);
            post(QK_API_ID_TILE, &local, sizeof(local), &r);
            EXPECT_EQ(r, 0);
            const fvec want = ref_tile_4d(in, c.shape, c.coeff, type);
            EXPECT_EQ(get_f(kOut, out_n), want);
            EXPECT_TRUE(guard_intact(kOut + out_n * 4, 64));
            // The global road gives the same.
            guard(kOut, out_n * 4);
            const qk_api_tile_t global = tile_record(shape, coeff, type, 1);
            post(QK_API_ID_TILE, &global, sizeof(global), &r);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(get_f(kOut, out_n), want);
        }
    }
}

// ---- strided slice --------------------------------------------------------------------------

TEST_F(LayoutE2E, StridedSliceMatchesReference) {
    struct slice_case {
        const char *name;
        std::vector<int> shape;
        unsigned bm, em;
        std::vector<int> b, e, s;
    };
    // The counts follow from slice_axes(). In the case with masks, axis 0 begins at 0 despite its
    // 1, axis 1 begins at 3 - 2 = 1, and axis 3 ends at 6 despite its 0, which gives 2 * 2 * 4 * 3
    // = 48 elements. Several cases differ only in their strides, to reach different copy methods
    // with the same shape.
    const slice_case cases[] = {
        {"one strided copy", {1, 3, 4, 6}, 0, 0, {0, 0, 1, 0}, {1, 3, 4, 6}, {1, 1, 1, 1}},
        {"local pipeline", {1, 3, 4, 6}, 0, 0, {0, 0, 1, 0}, {1, 3, 4, 6}, {1, 1, 1, 2}},
        {"per-n copies", {1, 1, 4, 64}, 0, 0, {0, 0, 0, 0}, {1, 1, 4, 64}, {1, 1, 2, 32}},
        {"per-n copies, two batches", {2, 1, 4, 64}, 0, 0, {0, 0, 0, 0}, {2, 1, 4, 64},
         {1, 1, 2, 32}},
        {"pipeline, stride_h 1", {1, 1, 4, 64}, 0, 0, {0, 0, 0, 0}, {1, 1, 4, 64}, {1, 1, 1, 32}},
        {"end 0 is the whole axis, -1 one before", {2, 3, 5, 6}, 0, 0, {0, 1, 0, 0},
         {0, -1, 0, 0}, {1, 1, 2, 1}},
        {"masks and negative begin", {2, 3, 5, 6}, 0x1, 0x8, {1, -2, 1, 1}, {2, 3, 5, 0},
         {1, 1, 1, 2}},
        {"batches and channels strided", {4, 70, 3, 10}, 0, 0, {1, 2, 0, 1}, {4, 70, 3, 9},
         {2, 3, 1, 3}},
        {"channel folded into h", {2, 40, 1, 1}, 0, 0, {0, 1, 0, 0}, {2, 40, 1, 1}, {1, 3, 1, 1}},
        {"2-d", {7, 9}, 0, 0, {1, 0}, {7, 9}, {2, 4}},
        {"1-d", {50}, 0, 0, {3}, {50}, {5}},
        {"rows cut into tiles", {1, 2, 600, 200}, 0, 0, {0, 0, 1, 0}, {1, 2, 600, 200},
         {1, 1, 1, 2}},
        {"6-d, stride 2 on axis 0", {3, 2, 2, 3, 4, 5}, 0, 0, {1, 0, 0, 1, 0, 1},
         {3, 2, 2, 3, 4, 5}, {2, 1, 1, 1, 2, 2}},
    };
    for (const slice_case &c : cases) {
        const fvec in = iota(element_count(c.shape), 0.0f);
        put_f(kIn, in);
        const std::vector<slice_axis> ax = slice_axes(c.shape, c.bm, c.em, c.b, c.e, c.s);
        const fvec want = ref_slice(in, c.shape, ax);
        // The length comes from the reference, so a slice that yields more elements than expected
        // runs into the guarded tail.
        guard(kOut, want.size() * 4);
        const qk_api_strideslice_t rec = slice_record(c.shape, c.bm, c.em, c.b, c.e, c.s);
        int32_t r = -1;
        post(QK_API_ID_STRIDESLICE, &rec, sizeof(rec), &r);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(get_f(kOut, want.size()), want) << c.name;
        EXPECT_TRUE(guard_intact(kOut + want.size() * 4, 64)) << c.name;
    }
}

TEST(StridedSliceRequestDeathTest, OutOfOrderAndOutsideAreRefused) {
    const std::string head = "QK_API_ID_STRIDESLICE: qk_api_strideslice\n";
    // On axis 2 begin is 3 and end is 2. Both are positive, so neither is adjusted and they remain
    // out of order; equal values would merely be an empty slice.
    qk_api_strideslice_t rec =
        slice_record({1, 3, 4, 6}, 0, 0, {0, 0, 3, 0}, {1, 3, 2, 6}, {1, 1, 1, 1});
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::layer_refusal_re("common/include/strideslice_util",
                                              "get_strideslice_output_shape", "end >= begin"));
    // End 7 on an extent of 6, with begin still before end, so the order check passes and the
    // range check is the one that refuses.
    rec = slice_record({1, 3, 4, 6}, 0, 0, {0, 0, 0, 0}, {1, 3, 4, 7}, {1, 1, 1, 1});
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::layer_refusal_re("common/include/strideslice_util",
                                              "get_strideslice_output_shape",
                                              "0 <= begin && end <= in_shape[i]"));
    // Rows too wide for one quarter of a lane: a row slice of 0.
    rec = slice_record({1, 1, 4, 20000}, 0, 0, {0, 0, 0, 0}, {1, 1, 4, 20000}, {1, 1, 1, 2});
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_strideslice",
                                              "stride_slice_4dim", "in_hslice >= 1"));
    // The same record with the switch off must still be refused, now with 255 in place of 233.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_strideslice",
                                              "stride_slice_4dim", "in_hslice >= 1"));
    // 2^20 batches of 2^20 one-row tiles: more tiles than an int counts,
    // whatever the switch.
    rec = slice_record({1 << 20, 1, 1 << 20, 16384}, 0, 0, {0, 0, 0, 0},
                       {1 << 20, 1, 1 << 20, 16384}, {1, 1, 1, 2});
    // 2^20 * 2^20 = 2^40 tiles, far above the limit of 2147483647. Both settings of the switch
    // must refuse the same condition, and differ only in exit code and message form.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!checks) forbid_atomic_cmodel_assert();
                        post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec));
                    }),
                    testing::ExitedWithCode(checks ? 233 : 255),
                    qk_test::re_escape(head) +
                        (checks ? qk_test::layer_request_re : qk_test::layer_refusal_re)(
                            "firmware_core/src/global_layer/nodechip_strideslice",
                            "stride_slice_4dim", "tiles <= (2147483647)"));
    // A leading axis reaching past its extent.
    rec = slice_record({2, 1, 1, 2, 2}, 0, 0, {0, 0, 0, 0, 0}, {3, 1, 1, 2, 2}, {1, 1, 1, 1, 1});
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_STRIDESLICE, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_strideslice",
                                              "nodechip_stride_slice", "end <= in_shape[i]"));
}

// ---- the entry adaptors ---------------------------------------------------------------------

TEST_F(LayoutE2E, AdaptorsMatchTheirLayers) {
    // Split: count 1 with 5 parts on an axis of 10 is five pieces of 2.
    adaptor_args a = {};
    a.op = OP_SPLIT;
    a.dims = 2;
    a.shape[0] = 3;
    a.shape[1] = 10;
    a.axis = 1;
    // A count of 1 makes sizes[0] = 5 the number of parts, each 10 / 5 = 2 rows long, so every
    // piece is 3 * 2 = 6 floats.
    a.num = 1;
    a.sizes[0] = 5;
    for (int k = 0; k < 8; k++) a.out[k] = kOut + (uint64_t)k * 4096;
    const fvec in = iota(30, 0.0f);
    put_f(kIn, in);
    // Guards six outputs although five pieces are expected; the sixth must stay untouched, which
    // shows that the adaptor stops after the fifth.
    for (int k = 0; k < 6; k++) guard(a.out[k], 6 * 4);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(get_f(a.out[k], 6), ref_piece(in, 3, 10, 1, (size_t)k * 2, 2)) << k;
    EXPECT_TRUE(guard_intact(a.out[5], 64));
    // One part: a copy of the whole input.
    a.sizes[0] = 1;
    // The copy is larger than the earlier pieces: 30 floats, 120 bytes, plus 64 of guard, still
    // well inside the 4096 bytes between outputs.
    guard(a.out[0], 30 * 4);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_f(a.out[0], 30), in);
    EXPECT_TRUE(guard_intact(a.out[0] + 120, 64));

    // Concat of (64, 2) and (64, 3).
    a = {};
    // The arguments were cleared just before, so no sizes or output addresses of the split carry
    // over.
    a.op = OP_CONCAT;
    a.dims = 2;
    a.shape[0] = a.shape2[0] = 64;
    a.shape[1] = 2;
    a.shape2[1] = 3;
    a.axis = -1;
    a.out[0] = kOut;
    const fvec x = iota(128, 0.0f), y = iota(192, 1000.0f);
    put_f(kIn, x);
    // Must match the address adaptor_kernel() gives its second input; the arguments have no field
    // for it.
    put_f(kIn + (1u << 20), y);
    guard(kOut, 320 * 4);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_f(kOut, 320), ref_concat({x, y}, {2, 3}, 64));
    EXPECT_TRUE(guard_intact(kOut + 320 * 4, 64));

    // Strided slice of (2, 3, 4, 6).
    a = {};
    a.op = OP_SLICE;
    a.dims = 4;
    const int shape[4] = {2, 3, 4, 6}, b[4] = {1, 0, 1, 0}, e[4] = {2, 3, 4, 6},
              s[4] = {1, 2, 1, 2};
    // Copies four ints into fields of eight, using the size of the smaller local arrays; the
    // remaining entries keep the zeros of the cleared arguments.
    memcpy(a.shape, shape, sizeof(shape));
    memcpy(a.begin, b, sizeof(b));
    memcpy(a.end, e, sizeof(e));
    memcpy(a.strides, s, sizeof(s));
    a.out[0] = kOut;
    const fvec t = iota(144, 0.0f);
    put_f(kIn, t);
    const std::vector<int> sv(shape, shape + 4);
    // The masks are 0 because adaptor_kernel() leaves them zeroed in the parameter record. The
    // counts are 1, 2, 3 and 3, so 18 elements are expected.
    const fvec want = ref_slice(t, sv, slice_axes(sv, 0, 0, {1, 0, 1, 0}, {2, 3, 4, 6},
                                                  {1, 2, 1, 2}));
    guard(kOut, want.size() * 4);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_f(kOut, want.size()), want);
    EXPECT_TRUE(guard_intact(kOut + want.size() * 4, 64));
}

}  // namespace

}  // namespace host_concat_split_slice_end_to_end_test
