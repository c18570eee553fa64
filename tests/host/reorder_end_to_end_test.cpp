// Channel shuffle, channel swap, roll and reverse end to end: the host
// runtime posts the shuffle (id 69) and reverse (id 83) requests, or a named
// kernel that runs an entry adaptor between tpu_initialize and tpu_poll; the
// firmware routes it, the engine threads move the data, and the host reads
// global memory back and compares it with plain index loops written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_reverse.h"
#include "nodechip_shuffle_channel.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "layer_test_util.h"
#include "zelk_test_util.h"

namespace host_reorder_end_to_end_test {

namespace {

// Requests run on a 16 MiB node with fixed addresses: the input lies at the start of global memory
// and the output 8 MiB above it. A typical test writes the input, fills the output area with guard
// bytes, posts a record or runs the kernel, then compares the output with a reference gather over
// the same input and checks that the guard past the end survived. Refusals run in a death-test
// child, where both the exit code and the printed text are matched. The fixture opens and closes
// the node around its tests, while the plain death tests open one inside the child.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (8u << 20);
constexpr const char *kKernel = "reorder_e2e";
constexpr uint8_t kGuard = 0xee;

// Selects the adaptor that reorder_kernel calls; a value outside the three calls none of them and
// goes straight on to the poll.
enum reorder_op : int32_t { OP_SWAP_CHANNEL, OP_SWAP_DIM, OP_REVERSE };

// The kernel's record: dtype is a qk_data_type_t; arr is the order or the
// rolled axes, offs the roll offsets; num the shape_dim, axis_num or dims.
struct reorder_args {
    // The host fills this record and the kernel copies it back byte for byte, so it must stay
    // plain data without pointers to host memory.
    int32_t op;
    int32_t dims;
    int32_t dtype;
    // This count reaches the adaptor separately from dims, so a test can pass a bad axis_num with
    // a sound shape.
    int32_t num;
    int32_t axis;
    int32_t shape[8];
    int32_t arr[8];
    int32_t offs[8];
    uint64_t in, out;
};

// Runs as the registered kernel: it rebuilds the tensor specs and the adaptor's parameters from
// the flat record. It checks nothing itself, so bad values reach the layer and are refused there.
void reorder_kernel(const void *record) {
    reorder_args a;
    // Copying into a local means the record pointer needs no particular alignment.
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = a.dims;
    // The length is that of the destination, so this relies on the spec's shape holding no more
    // than the record's 8 entries; the copies of order, axis and offset below rely on the same.
    memcpy(in.shape, a.shape, sizeof(in.shape));
    // Only the address of the output is set; its type, dims and shape stay zero, so these calls do
    // not depend on the adaptors filling or reading them.
    out.addr = a.out;
    tpu_initialize();
    switch (a.op) {
    case OP_SWAP_CHANNEL: {
        swap_channel_param_t p = {};
        memcpy(p.order, a.arr, sizeof(p.order));
        p.shape_dim = a.num;
        api_swap_channel_global(&in, &out, &p);
        break;
    }
    case OP_SWAP_DIM: {
        swap_dim_spec_t p = {};
        p.axis_num = a.num;
        memcpy(p.axis, a.arr, sizeof(p.axis));
        memcpy(p.offset, a.offs, sizeof(p.offset));
        api_swap_dim_global(&in, &out, &p);
        break;
    }
    case OP_REVERSE: {
        // The initialiser is positional: dims comes first, then the axis.
        const reverse_global_param_t p = {a.num, a.axis};
        api_reverse_global(&in, &out, &p);
        break;
    }
    }
    // The poll is shared by the three cases and must follow the adaptor call, because the host
    // reads the output as soon as the request returns.
    tpu_poll();
}

// Fills what the three operations share and leaves num, axis, arr and offs at zero for the caller.
// The shape may have at most 8 entries, since the loop writes into a fixed array without a check.
reorder_args args_of(reorder_op op, const std::vector<int> &shape, int32_t dtype) {
    reorder_args a = {};
    a.op = op;
    a.dims = (int32_t)shape.size();
    a.dtype = dtype;
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    a.in = kIn;
    a.out = kOut;
    return a;
}

// Works only after kKernel has been registered, which the fixture does once for its suite; tests
// outside the fixture therefore do not use it.
int32_t run_kernel(const reorder_args &a) { return qk_test::kernel_request(kKernel, a); }

using qk_test::element_count;

// A request on a freshly opened node, for the death tests.
void post_fresh(uint32_t id, const void *rec, uint32_t size) {
    // Both results are dropped, because the callers expect the process to exit inside the request.
    // Opening here, in the death-test child, leaves the parent without a node to close.
    qk_host_open(0, kMem);
    qk_host_request(0, id, rec, size);
}

using qk_test::random_elements;

// A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
// carries on.
void put(uint64_t addr, const std::vector<uint8_t> &b) {
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

std::vector<uint8_t> get(uint64_t addr, size_t len) {
    return qk_test::read_back<uint8_t>(addr, len);
}

// Output element j of a dense tensor takes input element src(j), with the
// multi-index of j along shape handed to src.
template <typename F>
std::vector<uint8_t> gather_ref(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                                size_t es, F src) {
    // Walks the output in row-major order, splits j into a multi-index, asks src for the input
    // index and flattens that again. Input and output share one shape, and src must return an
    // index inside it, or the read leaves the input buffer. An extent of 0 gives n = 0 and an
    // empty result.
    const size_t n = element_count(shape), dims = shape.size();
    std::vector<uint8_t> out(n * es);
    std::vector<int> idx(dims);
    for (size_t j = 0; j < n; j++) {
        size_t rest = j;
        // The last axis varies fastest, so it is peeled off first. With shape {2, 3, 4} and j =
        // 17: 17 % 4 = 1 leaves 4, 4 % 3 = 1 leaves 1, and 1 % 2 = 1, so idx is {1, 1, 1}.
        for (size_t k = dims; k-- > 0;) {
            idx[k] = (int)(rest % shape[k]);
            rest /= shape[k];
        }
        std::vector<int> s = src(idx);
        size_t flat = 0;
        // The inverse of the split above: {1, 1, 1} in shape {2, 3, 4} gives 1, then 1 * 3 + 1 =
        // 4, then 4 * 4 + 1 = 17.
        for (size_t k = 0; k < dims; k++) flat = flat * shape[k] + s[k];
        memcpy(&out[j * es], &in[flat * es], es);
    }
    return out;
}

// Shuffle: output channel j * group + r is input channel r * (C / group) + j.
std::vector<uint8_t> ref_shuffle(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                                 int group, size_t es) {
    // The channel count must be a multiple of group. For 6 channels and group 2, cols is 3: output
    // 1 takes (1 % 2) * 3 + 0 = 3, and output 2 takes 0 * 3 + 1 = 1.
    const int cols = shape[1] / group;
    return gather_ref(in, shape, es, [&](std::vector<int> i) {
        i[1] = (i[1] % group) * cols + i[1] / group;
        return i;
    });
}

// Roll: along each rolled axis the output y is input (y + d) mod E.
std::vector<uint8_t> ref_roll(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                              const std::vector<int> &axes, const std::vector<int> &offs,
                              size_t es) {
    // Offsets must not be negative, as % would then yield a negative index. With extent 10 and
    // offset 3, output 8 takes input 11 % 10 = 1; an offset of 10 gives y back. Axes do not affect
    // one another, so their order here is free.
    return gather_ref(in, shape, es, [&](std::vector<int> i) {
        for (size_t t = 0; t < axes.size(); t++)
            i[axes[t]] = (i[axes[t]] + offs[t]) % shape[axes[t]];
        return i;
    });
}

// Reverse along axis (already in 0 .. dims - 1).
std::vector<uint8_t> ref_reverse(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                                 int axis, size_t es) {
    // With extent 5, output 0 takes input 4 and output 2 stays where it is; an extent of 1 makes
    // this a copy.
    return gather_ref(in, shape, es, [&](std::vector<int> i) {
        i[axis] = shape[axis] - 1 - i[axis];
        return i;
    });
}

// Group and type go in unchecked, so the death tests can post values that must be refused. The
// shape may have at most 8 entries.
qk_api_shuffle_channel_t shuffle_record(const std::vector<int> &shape, int group, int32_t dtype) {
    qk_api_shuffle_channel_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) rec.shape[i] = shape[i];
    // Entries past dims are never read: a stray value shows it.
    for (size_t i = shape.size(); i < 8; i++) rec.shape[i] = 7;
    rec.dims = (int32_t)shape.size();
    rec.group = group;
    rec.dtype = dtype;
    return rec;
}

// The axis goes in as given, negative or out of range, so that the firmware has to interpret it.
// Entries of shape past dims stay zero here.
qk_api_reverse_t reverse_record(const std::vector<int> &shape, int axis, int32_t dtype) {
    qk_api_reverse_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) rec.shape[i] = shape[i];
    rec.dims = (int32_t)shape.size();
    rec.dtype = dtype;
    rec.axis = axis;
    return rec;
}

// These paths carry no file extension; they are handed to the helpers that build the expected
// refusal text.
constexpr const char *kShufflePath = "firmware_core/src/global_layer/nodechip_shuffle_channel";
constexpr const char *kSwapDimPath = "firmware_core/src/global_layer/nodechip_swap_dim";
constexpr const char *kReversePath = "firmware_core/src/global_layer/qet9k/nodechip_reverse";

// Builds the text of the unconditional refusal, which the tests pair with exit code 255. Refusals
// that depend on the assert switch use layer_request_re instead and are paired with 233.
std::string refusal(const std::string &path, const std::string &func, const std::string &expr) {
    return qk_test::layer_refusal_re(path, func, expr);
}

class ReorderE2E : public ::testing::Test {
protected:
    // Registration happens once per suite and outlives the node, which is opened afresh for each
    // test.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, reorder_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // A test may have turned the switch off; setting it again here keeps that from leaking
        // into the next test, even if the body left early.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Guard bytes over the output and past it.
    static void guard(size_t len) { put(kOut, std::vector<uint8_t>(len + 64, kGuard)); }
    // The offset counts from kOut and is normally the output's byte length, so a write running
    // past the end changes one of these 64 bytes.
    static void expect_guard(size_t at) {
        EXPECT_EQ(get(kOut + at, 64), std::vector<uint8_t>(64, kGuard));
    }
};

// ---- channel shuffle (id 69) ---------------------------------------------------------------

TEST_F(ReorderE2E, ShuffleRequests) {
    struct shuffle_case {
        std::vector<int> shape;
        int group;
        int32_t dtype;
        // The byte size of one element; it must agree with dtype, since the buffer lengths and the
        // reference are computed from it.
        size_t es;
    };
    const shuffle_case cases[] = {
        {{2, 6, 3, 4}, 2, QK_DTYPE_FP32, 4},
        {{2, 6, 3, 4}, 3, QK_DTYPE_FP16, 2},
        // D x W is the width.
        {{2, 4, 3, 2, 5}, 2, QK_DTYPE_INT8, 1},
        // A 3-d request has W = 1 (the zero-filled entry is not an extent).
        {{2, 6, 3}, 2, QK_DTYPE_FP32, 4},
        // One group: a plain copy.
        {{1, 5, 2, 2}, 1, QK_DTYPE_INT8, 1},
    };
    for (const shuffle_case &c : cases) {
        const size_t n = element_count(c.shape);
        const std::vector<uint8_t> in = random_elements(n, c.es, (uint32_t)n);
        put(kIn, in);
        guard(n * c.es);
        const qk_api_shuffle_channel_t rec = shuffle_record(c.shape, c.group, c.dtype);
        // Capture must be ended before the next one starts, so the log is taken right after the
        // request and the comparisons come later.
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_SHUFFLE_CHANNEL, &rec, sizeof(rec)), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The routing line shows that the id reached the intended entry, and the exit line that
        // the router returned from it.
        EXPECT_NE(out.find("QK_API_ID_SHUFFLE_CHANNEL: qk_api_shuffle_channel\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
        EXPECT_EQ(get(kOut, n * c.es), ref_shuffle(in, c.shape, c.group, c.es))
            << c.shape.size() << "-d group " << c.group;
        expect_guard(n * c.es);
    }
}

TEST_F(ReorderE2E, ShuffleOfSixChannelsByTwo) {
    // Channel k holds the value k everywhere: the output order is the text's.
    const std::vector<int> shape = {2, 6, 3, 4};
    std::vector<float> in(element_count(shape));
    // A channel has 3 * 4 = 12 elements, so i / 12 counts channels across batches and % 6 starts
    // again with the second batch: i = 40 is channel 3, and i = 75 gives 6 % 6 = 0.
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)((i / 12) % 6);
    ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
    const qk_api_shuffle_channel_t rec = shuffle_record(shape, 2, QK_DTYPE_FP32);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ID_SHUFFLE_CHANNEL, &rec, sizeof(rec)), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<float> out = qk_test::read_back<float>(kOut, in.size());
    // Written out rather than computed with ref_shuffle, so a mistake in that helper cannot hide
    // one in the layer.
    const float order[6] = {0, 3, 1, 4, 2, 5};
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], order[(i / 12) % 6]) << i;
}

TEST(ShuffleRequestDeathTest, WrongGroupsAreRefused) {
    const std::string head = "QK_API_ID_SHUFFLE_CHANNEL: qk_api_shuffle_channel\n";
    // 6 channels do not divide by 4: the quotient is 1, and 4 * 1 = 4 differs from 6.
    qk_api_shuffle_channel_t rec = shuffle_record({1, 6, 2, 2}, 4, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SHUFFLE_CHANNEL, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re(kShufflePath, "nodechip_shuffle_channel",
                                              "p_shape.c == (group_row * group_col) && "
                                              "\"Wrong group size.\""));
    // A group of 0 is refused before any division, whatever the switch.
    rec.group = 0;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SHUFFLE_CHANNEL, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    refusal(kShufflePath, "nodechip_shuffle_channel", "group > 0"));
    // A batch of 2^93 elements is refused, not wrapped.
    rec = shuffle_record({1, 2147483647, 2147483647, 2147483647}, 1, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SHUFFLE_CHANNEL, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re(kShufflePath, "nodechip_shuffle_channel",
                                              "C_ * H_ * W_ <= (2147483647)"));
    rec.group = 4;
    // A short record under the switch.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_SHUFFLE_CHANNEL, &rec, 56)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head + "[ERR] firmware_core/include/nodechip_shuffle_channel:" +
                                   std::to_string(QK_API_SHUFFLE_CHANNEL_SIZE_LINE) +
                                   ": qk_api_shuffle_channel: Assertion \"size == "
                                   "sizeof(qk_api_shuffle_channel_t)\" failed.\n"));
}

// ---- channel swap --------------------------------------------------------------------------

TEST_F(ReorderE2E, SwapChannelThroughTheAdaptor) {
    const std::vector<int> shape = {2, 3, 4, 5};
    const size_t n = element_count(shape);
    // An order need not be a permutation: {0, 0, 0} repeats one channel. {1, 2, 0} tells an order
    // from its inverse {2, 0, 1}, which {2, 1, 0} cannot do because it is its own inverse.
    const std::vector<std::vector<int>> orders = {{2, 1, 0}, {0, 0, 0}, {1, 2, 0}};
    const std::vector<uint8_t> in = random_elements(n, 4, 5);
    // One write serves all the orders, as the layer reads from kIn and writes to kOut.
    put(kIn, in);
    for (const std::vector<int> &order : orders) {
        guard(n * 4);
        reorder_args a = args_of(OP_SWAP_CHANNEL, shape, QK_DTYPE_FP32);
        for (int i = 0; i < 3; i++) a.arr[i] = order[i];
        a.num = 4;
        ASSERT_EQ(run_kernel(a), 0);
        EXPECT_EQ(get(kOut, n * 4), gather_ref(in, shape, 4, [&](std::vector<int> i) {
                      // Output channel c takes input channel order[c]; for {1, 2, 0}, output 0 is
                      // input 1.
                      i[1] = order[i[1]];
                      return i;
                  }))
            << order[0] << order[1] << order[2];
        expect_guard(n * 4);
    }
}

TEST_F(ReorderE2E, SwapChannelOrderOutsideIsRefused) {
    // Both sides of the range must stop at the same expression, so a negative entry may not slip
    // past the upper bound.
    for (int bad : {3, -1}) {
        reorder_args a = args_of(OP_SWAP_CHANNEL, {1, 3, 2, 2}, QK_DTYPE_FP32);
        a.arr[0] = 0;
        a.arr[1] = bad;
        a.arr[2] = 2;
        a.num = 4;
        EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(233),
                    qk_test::layer_request_re(
                        "firmware_core/src/global_layer/nodechip_swap_channel",
                        "nodechip_swap_channel", "order[i] < 3 && \"Invalid Order\""))
            << bad;
    }
}

// ---- roll ------------------------------------------------------------------------------------

TEST_F(ReorderE2E, RollMatchesTheReference) {
    struct roll_case {
        // axes and offs run in parallel and must have equal length, with two axes given in
        // ascending order.
        std::vector<int> shape, axes, offs;
        int32_t dtype;
        size_t es;
    };
    const roll_case cases[] = {
        {{4, 10}, {1}, {3}, QK_DTYPE_FP32, 4},
        {{4, 10}, {0}, {1}, QK_DTYPE_FP32, 4},
        {{3, 4, 5}, {0, 2}, {1, 2}, QK_DTYPE_FP16, 2},
        {{2, 3, 4, 5}, {1, 2}, {2, 1}, QK_DTYPE_INT8, 1},
        // The leading product 90000 needs two groups.
        {{300, 300, 10}, {2}, {4}, QK_DTYPE_INT8, 1},
        // Offsets of 0 and of the whole extent are plain copies.
        {{4, 10}, {1}, {0}, QK_DTYPE_FP32, 4},
        {{4, 10}, {1}, {10}, QK_DTYPE_FP32, 4},
        {{2, 3, 4, 5}, {3}, {4}, QK_DTYPE_FP32, 4},
    };
    for (const roll_case &c : cases) {
        const size_t n = element_count(c.shape);
        const std::vector<uint8_t> in = random_elements(n, c.es, (uint32_t)n + 3);
        put(kIn, in);
        guard(n * c.es);
        reorder_args a = args_of(OP_SWAP_DIM, c.shape, c.dtype);
        a.num = (int32_t)c.axes.size();
        for (size_t t = 0; t < c.axes.size(); t++) {
            a.arr[t] = c.axes[t];
            a.offs[t] = c.offs[t];
        }
        ASSERT_EQ(run_kernel(a), 0);
        // For shape {3, 4, 5} with axes {0, 2} and offsets {1, 2}, output (2, 0, 4) takes input
        // ((2 + 1) % 3, 0, (4 + 2) % 5) = (0, 0, 1).
        EXPECT_EQ(get(kOut, n * c.es), ref_roll(in, c.shape, c.axes, c.offs, c.es))
            << c.shape.size() << "-d, axis " << c.axes[0] << " offset " << c.offs[0];
        expect_guard(n * c.es);
    }
}

TEST_F(ReorderE2E, RollOfTenByThree) {
    const std::vector<int> shape = {4, 10};
    std::vector<float> in(40);
    // Every row holds 0 to 9, so an output value names the column it came from.
    for (size_t i = 0; i < 40; i++) in[i] = (float)(i % 10);
    ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), 160), 0);
    reorder_args a = args_of(OP_SWAP_DIM, shape, QK_DTYPE_FP32);
    a.num = 1;
    a.arr[0] = 1;
    a.offs[0] = 3;
    ASSERT_EQ(run_kernel(a), 0);
    const std::vector<float> out = qk_test::read_back<float>(kOut, 40);
    // Output 0 takes column 3 and output 7 takes (7 + 3) % 10 = 0. A roll in the other direction
    // would start with 7, so this fixes the sign of the offset.
    const std::vector<float> row = {3, 4, 5, 6, 7, 8, 9, 0, 1, 2};
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(std::vector<float>(out.begin() + r * 10, out.begin() + r * 10 + 10), row);
}

TEST_F(ReorderE2E, RollRefusals) {
    // Five groups: an empty leading group and four rolled-range groups.
    reorder_args a = args_of(OP_SWAP_DIM, {2, 3, 4, 5}, QK_DTYPE_FP32);
    a.num = 2;
    a.arr[0] = 0;
    a.arr[1] = 3;
    a.offs[0] = 1;
    a.offs[1] = 1;
    EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kSwapDimPath, "nodechip_swap_dim",
                                          "new_shape_dim <=4"));
    // An offset past the extent, in the unconditional form.
    a = args_of(OP_SWAP_DIM, {4, 10}, QK_DTYPE_FP32);
    a.num = 1;
    a.arr[0] = 1;
    // One more than the extent 10, which is itself accepted as a plain copy.
    a.offs[0] = 11;
    EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(255),
                refusal(kSwapDimPath, "nodechip_swap_dim",
                        "0 <= offsets[i] && offsets[i] <= shape[axes[i]]"));
    // Axes out of order or outside the shape.
    a.num = 2;
    a.arr[0] = 1;
    a.arr[1] = 0;
    // The offset of 11 from the previous step has to go, or its own refusal could come before the
    // one for the axis order.
    a.offs[0] = 1;
    a.offs[1] = 1;
    EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(255),
                refusal(kSwapDimPath, "nodechip_swap_dim",
                        "axes[0] < axes[1]"));
    a.num = 1;
    // With 2 dims, axis 2 is the first one outside. As num is 1, the second axis and offset left
    // in the record do not count.
    a.arr[0] = 2;
    EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(255),
                refusal(kSwapDimPath, "nodechip_swap_dim",
                        "0 <= axes[i] && axes[i] < shape_dim"));
    // The axis count has to be judged first: arr[0] is still the outside axis 2, whose refusal
    // would print another text and exit with 255.
    a.num = 3;
    EXPECT_EXIT(QK_DEATH(run_kernel(a)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kSwapDimPath, "nodechip_swap_dim",
                                          "0 < axis_num && axis_num <= 2"));
    // A negative extent, whose merged products would pass the int64 range.
    a = args_of(OP_SWAP_DIM, {1 << 30, -(1 << 30), INT32_MAX, 4}, QK_DTYPE_FP32);
    a.num = 1;
    a.arr[0] = 3;
    a.offs[0] = 1;
    // The extent is refused with the switch on or off; only the exit code and the form of the
    // message differ. The switch is turned off inside the child, so the parent's setting stays as
    // it was.
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        run_kernel(a);
                    }),
                    testing::ExitedWithCode(on ? 233 : 255),
                    on ? qk_test::layer_request_re(kSwapDimPath, "nodechip_swap_dim",
                                                   "shape[i] >= 0")
                       : refusal(kSwapDimPath, "nodechip_swap_dim", "shape[i] >= 0"));
}

// ---- reverse (id 83) -----------------------------------------------------------------------

TEST_F(ReorderE2E, ReverseRequests) {
    struct reverse_case {
        std::vector<int> shape;
        // May be negative, counting from the end: -2 in a 2-d shape is axis 0.
        int axis;
        int32_t dtype;
        size_t es;
    };
    const reverse_case cases[] = {
        {{2, 5}, 1, QK_DTYPE_FP32, 4},
        {{2, 5}, 0, QK_DTYPE_FP32, 4},
        {{2, 5}, -2, QK_DTYPE_FP32, 4},
        // Two tiles, of 64 and 6 outer entries.
        {{70, 8}, 1, QK_DTYPE_FP32, 4},
        {{3, 4, 5}, 1, QK_DTYPE_FP16, 2},
        {{3, 1, 5}, 1, QK_DTYPE_INT8, 1},
        {{2, 3, 4, 5}, 3, QK_DTYPE_INT8, 1},
        {{2, 3, 4, 5}, -4, QK_DTYPE_FP32, 4},
        // Leading axes folded into outer.
        {{2, 3, 2, 2, 3, 2}, 2, QK_DTYPE_FP32, 4},
        {{2, 3, 2, 2, 3, 2}, 5, QK_DTYPE_INT16, 2},
        // Three tiles through the pipeline, inner above the EU count.
        {{130, 3, 20}, 1, QK_DTYPE_FP32, 4},
        // The largest axis whose tiles and sequence fit a lane.
        {{2, 1000}, 1, QK_DTYPE_FP32, 4},
    };
    for (const reverse_case &c : cases) {
        const size_t n = element_count(c.shape);
        const std::vector<uint8_t> in = random_elements(n, c.es, (uint32_t)n + 11);
        put(kIn, in);
        guard(n * c.es);
        const qk_api_reverse_t rec = reverse_record(c.shape, c.axis, c.dtype);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec)), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QK_API_ID_REVERSE: qk_api_reverse\n"), std::string::npos) << out;
        EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
        // The reference takes no negative axis, so it is mapped here: -4 with 4 dims becomes 0.
        const int axis = c.axis < 0 ? c.axis + (int)c.shape.size() : c.axis;
        EXPECT_EQ(get(kOut, n * c.es), ref_reverse(in, c.shape, axis, c.es))
            << c.shape.size() << "-d axis " << c.axis;
        expect_guard(n * c.es);
    }
}

TEST_F(ReorderE2E, ReverseWithNothingToDo) {
    // An axis outside the slots (the int extremes included), and an empty
    // tensor: the output is untouched.
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{2, 5}, 2},          {{2, 5}, -5},        {{2, 3, 2, 2, 3}, 5},
        {{2, 0, 5}, 1},       {{2, 5}, INT32_MIN}, {{2, 5}, INT32_MAX}};
    // Random input differs from the guard pattern, so a layer that copied instead of returning
    // would be noticed.
    put(kIn, random_elements(64, 4, 9));
    for (const auto &c : cases) {
        // This lays down 64 + 64 = 128 guard bytes, exactly the range compared below. The request
        // still has to return 0: these cases are no-ops, not refusals.
        guard(64);
        const qk_api_reverse_t rec = reverse_record(c.first, c.second, QK_DTYPE_FP32);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec)), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(get(kOut, 128), std::vector<uint8_t>(128, kGuard)) << c.second;
    }
}

// Tiles whose bytes pass the int64 range are refused as not fitting local
// memory, as other tiles too large are; with the switch off the first
// command placed past local memory is refused by its encoder.
TEST_F(ReorderE2E, ReverseOfVastTilesIsRefused) {
    // An extent pair of INT32_MAX at 4 bytes an element comes to nearly 2^64 bytes, beyond the
    // signed 64-bit limit of 2^63 - 1.
    const qk_api_reverse_t rec = reverse_record({1, INT32_MAX, INT32_MAX}, 1, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(
                    kReversePath, "nodechip_reverse",
                    "index_local_addr + index_size <= tpu_local_mem_size_per_npu()"));
    // The expected text stops after the encoder's path, so the match does not depend on which of
    // its checks fires first.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_REVERSE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT qet9k/firmware_base/src/atomic/atomic_bc_gen_cmd: "));
}

TEST_F(ReorderE2E, ReverseThroughTheAdaptor) {
    const std::vector<int> shape = {3, 4, 5};
    const std::vector<uint8_t> in = random_elements(60, 4, 21);
    put(kIn, in);
    guard(240);
    reorder_args a = args_of(OP_REVERSE, shape, QK_DTYPE_FP32);
    // Here num carries the dims parameter of the reverse adaptor, and must agree with the shape's
    // 3 entries.
    a.num = 3;
    a.axis = 2;
    ASSERT_EQ(run_kernel(a), 0);
    EXPECT_EQ(get(kOut, 240), ref_reverse(in, shape, 2, 4));
    expect_guard(240);
}

TEST_F(ReorderE2E, ReverseShortRecordWithTheSwitchOff) {
    // Without the switch a short record reads zeros past the payload: the
    // axis at 56 becomes 0, so the two rows are exchanged.
    const std::vector<int> shape = {2, 5};
    const std::vector<uint8_t> in = random_elements(10, 4, 31);
    put(kIn, in);
    guard(40);
    // The record asks for axis 1 while the comparison below expects axis 0, so the result shows
    // that the field was cut off.
    const qk_api_reverse_t rec = reverse_record(shape, 1, QK_DTYPE_FP32);
    forbid_atomic_cmodel_assert();
    testing::internal::CaptureStdout();
    // The result is kept rather than asserted on the spot, so that nothing can leave the test
    // before the capture is ended and the switch restored.
    const int32_t result = qk_host_request(0, QK_API_ID_REVERSE, &rec, 56);
    testing::internal::GetCapturedStdout();
    allow_atomic_cmodel_assert();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get(kOut, 40), ref_reverse(in, shape, 0, 4));
    expect_guard(40);
}

// Drives the separate runner program through files, so neither the fixture nor an open node is
// needed in this process.
TEST(ReverseRunnerTest, GeneralFormReachesTheRow) {
    // mkdtemp replaces the six X characters in place, which needs a writable array; dir may be
    // taken from it only afterwards.
    char tmpl[] = "/tmp/qk_reverse_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<int> shape = {3, 4, 5};
    const std::vector<uint8_t> in = random_elements(60, 1, 17);
    const qk_api_reverse_t rec = reverse_record(shape, -1, QK_DTYPE_INT8);
    qk_test::write_file(dir + "/in.bin", in.data(), in.size());
    qk_test::write_file(dir + "/reverse.rec", &rec, sizeof(rec));
    // Starts as a failure, so a status that is never filled in does not pass for success.
    int status = -1;
    // The runner loads the input file at kIn, posts the record under id 83 and dumps 60 bytes, one
    // per INT8 element, from kOut.
    const std::string out = qk_test::runner_output(
        "request 83 " + dir + "/reverse.rec --load " + qk_test::hex(kIn) + " " + dir +
            "/in.bin --dump " + qk_test::hex(kOut) + " 60 " + dir + "/out.bin",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QK_API_ID_REVERSE: qk_api_reverse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    EXPECT_EQ(qk_test::read_file(dir + "/out.bin"), ref_reverse(in, shape, 2, 1));
    // The checks above are EXPECTs and do not leave the test, so the directory is removed even
    // after a mismatch.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(ReverseRequestDeathTest, Refusals) {
    const std::string head = "QK_API_ID_REVERSE: qk_api_reverse\n";
    // 4T and the index sequence no longer fit a lane.
    qk_api_reverse_t rec = reverse_record({1, 1100}, 1, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_REVERSE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head) +
                    qk_test::layer_request_re(kReversePath, "nodechip_reverse",
                                              "index_local_addr + index_size <= "
                                              "tpu_local_mem_size_per_npu()"));
    // The record still has the extent that does not fit, yet the size text is expected: the length
    // is checked before any tile is laid out.
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_REVERSE, &rec, 56)),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head + "[ERR] firmware_core/include/nodechip_reverse:" +
                                   std::to_string(QK_API_REVERSE_SIZE_LINE) +
                                   ": qk_api_reverse: Assertion \"size == "
                                   "sizeof(qk_api_reverse_t)\" failed.\n"));
    // The record holds 8 extents.
    rec.dims = 9;
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_REVERSE, &rec, sizeof(rec))),
                testing::ExitedWithCode(255),
                qk_test::re_escape(head) +
                    refusal(kReversePath, "nodechip_reverse", "dims <= 8"));
    // A type code above 10.
    rec = reverse_record({2, 5}, 1, 11);
    EXPECT_EXIT(QK_DEATH(post_fresh(QK_API_ID_REVERSE, &rec, sizeof(rec))),
                testing::ExitedWithCode(233),
                qk_test::re_escape(head + "[ERR] kernel/include/tpu_utils:22: tpu_type_convert: "
                                          "Assertion \"0\" failed.\n"));
}

}  // namespace

}  // namespace host_reorder_end_to_end_test
