// Masked select end to end: id-60 requests through the host runtime with
// the count at a global address, and the entry adaptors inside a registered
// kernel, compared with a plain broadcasting masked select written here.
// labels: memory
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_masked_select.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_masked_select_end_to_end_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The regions lie 4 MB apart, so an operand or a result may take up to 4 MB before it runs into
// the next one.
constexpr uint64_t kIn = G, kMask = G + (4u << 20), kBuf = G + (8u << 20),
                   kOut = G + (12u << 20), kCount = G + (16u << 20);
constexpr const char *kKernel = "masked_select_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_masked_select";
// Written into the count word before a post, so a request that stores no count can be told from
// one that stores 0.
constexpr uint32_t kUntouched = 0xa5a5a5a5u;

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// The adaptors inside a kernel: 0 single (in[0] data, in[1] mask), else
// multi with K = which inputs and the mask at in[K].
struct adaptor_args {
    // Passed as bytes in the kernel request. With three inputs the mask takes in[3], the last
    // entry, so which may be at most 3.
    int32_t which;
    int32_t align_front;
    tensor_spec_t in[4];
    tensor_spec_t out[3];
    uint64_t counts_addr;  // the counts are copied there
};

// Runs on the kernel side: it rebuilds the arguments, calls one of the two adaptors and hands the
// counts back through global memory.
void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    // -1 cannot be a count, so an entry the adaptor leaves alone stays recognisable. The single
    // form is given just the first entry.
    int counts[3] = {-1, -1, -1};
    if (a.which == 0) {
        const masked_select_spec_t p = {kBuf, a.align_front, 0};
        api_masked_select_global(a.in, a.out, &p, &counts[0]);
    } else {
        const multi_masked_select_spec_t p = {kBuf, a.align_front, 0, a.which, 0};
        api_multi_masked_select_global(a.in, a.out, &p, counts);
    }
    tpu_poll();
    // The counts are locals of this function, so the test can read them only through this copy.
    // All three words are copied, also for the single form.
    memcpy(tpu_global_mem_addr(a.counts_addr), counts, sizeof(counts));
}

// The reference: both shapes padded with 1s to the longer rank (in front
// when align_front is 0, behind otherwise), then every position of the
// broadcast shape in row-major order.
template <typename T, typename M>
std::vector<T> select_ref(const std::vector<T> &in, std::vector<int> is, const std::vector<M> &mask,
                          std::vector<int> ms, bool align_front) {
    // With align_front, {2, 3} against {2, 3, 4} becomes {2, 3, 1}; without it, {3} against {2, 3}
    // becomes {1, 3}.
    const size_t r = std::max(is.size(), ms.size());
    auto pad = [&](std::vector<int> &s) {
        while (s.size() < r) {
            if (align_front)
                s.push_back(1);
            else
                s.insert(s.begin(), 1);
        }
    };
    pad(is);
    pad(ms);
    // The shapes must be broadcastable: for two extents that differ with neither being 1, the
    // maximum below would index past the smaller operand.
    std::vector<int> os(r);
    // An extent of 1 takes the other side's, also when that is 0.
    for (size_t i = 0; i < r; i++)
        os[i] = is[i] == 1 ? ms[i] : ms[i] == 1 ? is[i] : std::max(is[i], ms[i]);
    std::vector<T> out;
    std::vector<int> pos(r, 0);
    // An extent of 0 makes the total 0, so the loop is skipped and the result is empty.
    const size_t total = qk_test::element_count(os);
    for (size_t e = 0; e < total; e++) {
        // Builds both row-major offsets for one position, with a broadcast axis adding coordinate
        // 0. For shapes {4, 3} and {1, 3}, position (2, 1) reads input element 2 * 3 + 1 = 7 and
        // mask element 1.
        size_t ii = 0, mi = 0;
        for (size_t d = 0; d < r; d++) {
            ii = ii * is[d] + (is[d] == 1 ? 0 : pos[d]);
            mi = mi * ms[d] + (ms[d] == 1 ? 0 : pos[d]);
        }
        // Any non-zero mask value selects, and the results are appended in visiting order, which
        // is the order the layer's output is compared in.
        if (mask[mi] != 0) out.push_back(in[ii]);
        // Steps the position like an odometer: the last axis moves fastest, and an axis that
        // reaches its extent returns to 0 and carries to the one before.
        for (int d = (int)r - 1; d >= 0; d--) {
            if (++pos[d] < os[d]) break;
            pos[d] = 0;
        }
    }
    return out;
}

// The values are distinct and exact in FP32, so a skipped, repeated or misplaced element shows up
// in a plain equality check.
std::vector<float> values(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = 1.5f + (float)i;
    return v;
}

template <typename M>
std::vector<M> random_mask(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<M> m(n);
    // About a third of the entries are 0 and the others run from 1 to 5, so a layer that took just
    // the value 1 as set would fail. The range also fits an INT8 mask.
    for (M &x : m) x = (M)(g() % 3 == 0 ? 0 : (int)(g() % 5) + 1);
    return m;
}

// The shapes must fit the record's arrays, because the copy loops have no bound of their own. A
// test for too many dims therefore raises the count in a finished record instead of passing a
// longer shape.
qk_api_masked_select_t record(const std::vector<int> &is, const std::vector<int> &ms,
                              int align_front, int mask_dtype = QK_DTYPE_INT32) {
    qk_api_masked_select_t r = {};
    r.count_global_addr = kCount;
    r.input_global_addr = kIn;
    r.mask_global_addr = kMask;
    r.buffer_global_addr = kBuf;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < is.size(); i++) r.input_shape[i] = is[i];
    for (size_t i = 0; i < ms.size(); i++) r.mask_shape[i] = ms[i];
    r.dims = (int)is.size();
    r.mask_dims = (int)ms.size();
    r.align_front = align_front;
    r.dtype = QK_DTYPE_FP32;
    r.mask_dtype = mask_dtype;
    return r;
}

// Rebuilds the layer's debug line character for character, with a space after each extent. The
// arguments are the shapes after axis merging: {12} and {12} for two operands of {4, 3}.
std::string dbg_line(const std::vector<int> &cin, const std::vector<int> &cmask) {
    std::string s = "[DBG] nodechip_masked_select: compressed input shape=( ";
    for (int v : cin) s += std::to_string(v) + " ";
    s += ") [DBG] compressed mask shape=( ";
    for (int v : cmask) s += std::to_string(v) + " ";
    return s + ")\n";
}

// The failure whose text stands before the assertion line.
std::string text_failure_re(const std::string &text) {
    // The text and the path contain brackets and dots, so they are escaped; the source line number
    // is matched as any digits.
    return qk_test::re_escape(text + kLayer + ":") + "[0-9]+" +
           qk_test::re_escape(": nodechip_masked_select: Assertion \"0\" failed.\n");
}

class MaskedSelectE2E : public qk_test::NodeTest<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void TearDown() override {
        // Puts the model switch back on before the base class tears down, whatever state the test
        // left it in.
        use_atomic_cmodel();
        qk_test::NodeTest<kMem>::TearDown();
    }
    std::string post(const qk_api_masked_select_t &r) {
        // Resets the count word on each call, so a value left by an earlier request in the same
        // test cannot pass for a new one.
        put_global(kCount, std::vector<uint32_t>{kUntouched});
        testing::internal::CaptureStdout();
        // A non-fatal check, so the capture begun above is ended even when the request fails.
        EXPECT_EQ(qk_host_request(0, QK_API_ID_MASKED_SELECT, &r, sizeof(r)), 0);
        return testing::internal::GetCapturedStdout();
    }
    uint32_t count() { return get_global<uint32_t>(kCount, 1)[0]; }
    // One FP32 request with an INT32 mask against the reference; returns the
    // printed text.
    std::string expect_select(const std::vector<int> &is, const std::vector<int> &ms,
                              int align_front, uint32_t seed) {
        // The reference is computed before the request because its size says where the guard goes:
        // 64 bytes directly behind the last expected element. The operands are read back at the
        // end to show that the layer left them as they were.
        const std::vector<float> in = values(qk_test::element_count(is));
        const std::vector<int32_t> mask =
            random_mask<int32_t>(qk_test::element_count(ms), seed);
        put_global(kIn, in);
        put_global(kMask, mask);
        const std::vector<float> want = select_ref(in, is, mask, ms, align_front != 0);
        guard_global(kOut + want.size() * 4, 64);
        const std::string out = post(record(is, ms, align_front));
        EXPECT_EQ(count(), want.size());
        EXPECT_EQ(get_global<float>(kOut, want.size()), want);
        EXPECT_TRUE(guarded_global(kOut + want.size() * 4, 64));
        EXPECT_EQ(get_global<float>(kIn, in.size()), in);
        EXPECT_EQ(get_global<int32_t>(kMask, mask.size()), mask);
        return out;
    }
};

TEST_F(MaskedSelectE2E, EqualShapesAreOneMaskedCopy) {
    qk_test::RecordedLoads rec;
    const std::string out = expect_select({4, 3}, {4, 3}, 0, 1);
    // Equal shapes merge into one axis of 12 elements, so a single masked transfer has to do the
    // whole selection.
    EXPECT_EQ(rec.loads(GDMA_MASK_SELECT).size(), 1u);
    EXPECT_NE(out.find("QK_API_ID_MASKED_SELECT: qk_api_masked_select\n" + dbg_line({12}, {12})),
              std::string::npos)
        << out;
}

TEST_F(MaskedSelectE2E, OneRowAgainstSeveralRows) {
    {
        // The recorder lives in its own block so that the transfers of the next case are not
        // counted with these. One transfer is expected for each of the four broadcast rows.
        qk_test::RecordedLoads rec;
        const std::string out = expect_select({4, 3}, {1, 3}, 0, 2);
        EXPECT_EQ(rec.loads(GDMA_MASK_SELECT).size(), 4u);
        EXPECT_NE(out.find(dbg_line({4, 3}, {1, 3})), std::string::npos) << out;
    }
    {
        qk_test::RecordedLoads rec;
        const std::string out = expect_select({1, 3}, {4, 3}, 0, 3);
        EXPECT_EQ(rec.loads(GDMA_MASK_SELECT).size(), 4u);
        EXPECT_NE(out.find(dbg_line({1, 3}, {4, 3})), std::string::npos) << out;
    }
    // Lower rank aligned at the back: (2, 3) with (3).
    expect_select({2, 3}, {3}, 0, 4);
    // No rows against one row, and one row against none: nothing is selected.
    expect_select({0, 3}, {1, 3}, 0, 5);
    // Here the extent 1 of the input gives way to the mask's 0, so the broadcast shape is {0, 3},
    // the mirror of the case before.
    expect_select({1, 3}, {0, 3}, 0, 6);
}

TEST_F(MaskedSelectE2E, TiledOperands) {
    struct tile_case {
        std::vector<int> is, ms;
        int align_front;
        std::vector<int> cin, cmask;
    };
    // cin and cmask are the shapes the layer should print after merging. {2, 3} against {2, 3, 4}
    // aligned in front is {2, 3, 1} against {2, 3, 4}: the first two axes agree and merge to 6,
    // while the last differs and stays, giving {6, 1} and {6, 4}.
    const tile_case cases[] = {
        {{2, 1, 3}, {2, 4, 3}, 0, {2, 1, 3}, {2, 4, 3}},     // the input is tiled
        {{2, 4, 3}, {2, 1, 3}, 0, {2, 4, 3}, {2, 1, 3}},     // the mask is tiled
        {{3, 1, 2, 1}, {3, 5, 2, 4}, 1, {3, 1, 2, 1}, {3, 5, 2, 4}},
        {{2, 3}, {2, 3, 4}, 1, {6, 1}, {6, 4}},               // trailing axes folded
    };
    for (const tile_case &c : cases) {
        const std::string out = expect_select(c.is, c.ms, c.align_front, 5);
        EXPECT_NE(out.find(dbg_line(c.cin, c.cmask)), std::string::npos) << out;
    }
}

TEST_F(MaskedSelectE2E, TiledByteMask) {
    // An INT8 mask tiled against FP32 input: the output serves as scratch.
    const std::vector<int> is = {2, 5, 3}, ms = {2, 1, 3};
    // 30 is 2 * 5 * 3 and the mask's 6 is 2 * 1 * 3. The steps are written out because
    // expect_select always uses an INT32 mask.
    const std::vector<float> in = values(30);
    const std::vector<int8_t> mask = random_mask<int8_t>(6, 9);
    put_global(kIn, in);
    put_global(kMask, mask);
    const std::vector<float> want = select_ref(in, is, mask, ms, false);
    post(record(is, ms, 0, QK_DTYPE_INT8));
    EXPECT_EQ(count(), want.size());
    EXPECT_EQ(get_global<float>(kOut, want.size()), want);
}

TEST_F(MaskedSelectE2E, CountAddressAtTheEndOfGlobalMemoryIsRefused) {
    qk_api_masked_select_t r = record({4, 3}, {4, 3}, 0);
    // A four-byte count placed here would pass the end of global memory by two bytes. The expected
    // message spells the address out, so it depends on both the memory start and kMem.
    r.count_global_addr = G + kMem - 2;
    put_global(kIn, values(12));
    put_global(kMask, std::vector<int32_t>(12, 1));
    guard_global(kOut, 64);
    // The request dies in the death test's child process, so the node of this process stays usable
    // for the accepted case below.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_MASKED_SELECT, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT " + std::string(kLayer) +
                                   ": qk_api_masked_select: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": count word inside global memory\nASSERT info: count "
                                       "address 0x101fffffe\n"));
    // The last word of global memory is taken.
    r.count_global_addr = G + kMem - 4;
    // post still marks kCount, but the count now goes to the last word, so it is read there
    // directly. With a mask of ones it must be 12.
    post(r);
    EXPECT_EQ(get_global<uint32_t>(G + kMem - 4, 1)[0], 12u);
}

TEST_F(MaskedSelectE2E, Failures) {
    // Each operand would have to be repeated along a different axis. The shapes are broadcastable,
    // so the layer gets as far as the debug line before it refuses them.
    qk_api_masked_select_t both = record({2, 1}, {1, 3}, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_MASKED_SELECT, &both, sizeof(both))),
                ::testing::ExitedWithCode(233),
                qk_test::re_escape(dbg_line({2, 1}, {1, 3})) +
                    text_failure_re("[ERR] not implement\n"));
    // 2 meets 3 on both axes and neither is 1, so this is refused before the debug line is
    // printed.
    qk_api_masked_select_t bad = record({2, 3}, {3, 2}, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_MASKED_SELECT, &bad, sizeof(bad))),
                ::testing::ExitedWithCode(233),
                "(^|\n)" + text_failure_re("[ERR] invalid input/mask shapes"));
    // With the switch off both return without a count.
    forbid_atomic_cmodel_assert();
    // post also expects status 0, so with the switch off the caller can see the refusal just from
    // the untouched count.
    std::string out = post(both);
    EXPECT_NE(out.find(dbg_line({2, 1}, {1, 3})), std::string::npos);
    EXPECT_EQ(count(), kUntouched);
    out = post(bad);
    EXPECT_EQ(out.find("[DBG]"), std::string::npos);
    EXPECT_EQ(count(), kUntouched);
    // More than 8 dims is refused whatever the switch.
    qk_api_masked_select_t big = record({4, 3}, {4, 3}, 0);
    // Set after record has run, as the shape arrays hold no ninth entry. The assertion switch is
    // still off at this point.
    big.mask_dims = 9;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_MASKED_SELECT, &big, sizeof(big))),
                ::testing::ExitedWithCode(255), "ASSERT ");
}

// Operands of more elements than a masked copy counts are refused before
// their axes are merged, whatever the switch; an empty operand whose other
// axes pass the int range together selects nothing.
TEST_F(MaskedSelectE2E, ElementCountsPastTheIntRange) {
    // 65536 * 65536 is 2^32, above the limit of 2147483647, and would wrap to 0 in 32 bits. In the
    // second record the input has 3 elements, so it is the mask check that has to fire. No operand
    // data is written, since both are refused.
    const qk_api_masked_select_t vast = record({65536, 65536}, {65536, 65536}, 0);
    const qk_api_masked_select_t vast_mask = record({1, 3}, {65536, 65536, 3}, 0);
    const std::string in_expr = "input numel <= (2147483647)";
    const std::string mask_expr = "mask numel <= (2147483647)";
    // The switch is turned off inside the child process, so it does not carry over to this
    // process. It changes the exit code, 233 with it on and 255 with it off, and the form of the
    // message.
    for (bool on : {true, false}) {
        for (const qk_api_masked_select_t *r : {&vast, &vast_mask})
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            qk_host_request(0, QK_API_ID_MASKED_SELECT, r, sizeof(*r));
                        }),
                        ::testing::ExitedWithCode(on ? 233 : 255),
                        on ? qk_test::layer_request_re(kLayer, "nodechip_masked_select",
                                                       r == &vast ? in_expr : mask_expr)
                           : qk_test::layer_refusal_re(kLayer, "nodechip_masked_select",
                                                       r == &vast ? in_expr : mask_expr));
    }
    guard_global(kOut, 64);
    // The first two extents alone pass the int range, yet the element count is 0, so the request
    // must be accepted, store 0 and leave the output guard whole.
    post(record({65536, 65536, 0}, {65536, 65536, 0}, 0));
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(guarded_global(kOut, 64));
}

TEST_F(MaskedSelectE2E, ModelOffCountsZero) {
    put_global(kIn, values(12));
    // A mask of ones would select 12 elements with the model on, so the 0 below cannot come from
    // the data. It also differs from kUntouched, which shows that the count was written.
    put_global(kMask, std::vector<int32_t>(12, 1));
    forbid_atomic_cmodel();
    post(record({4, 3}, {4, 3}, 0));
    use_atomic_cmodel();
    EXPECT_EQ(count(), 0u);
}

TEST_F(MaskedSelectE2E, Adaptors) {
    const std::vector<float> in0 = values(12), in1 = values(3);
    std::vector<float> in2 = values(12);
    // Negated so that a result taken from the first input instead of the third is noticed,
    // although both have the same shape and mask.
    for (float &v : in2) v = -v;
    const std::vector<int32_t> mask = random_mask<int32_t>(12, 11);
    // The inputs sit 0x1000 apart within the input region; the largest takes 48 bytes.
    const uint64_t kIn1 = kIn + 0x1000, kIn2 = kIn + 0x2000;
    put_global(kIn, in0);
    put_global(kIn1, in1);
    put_global(kIn2, in2);
    put_global(kMask, mask);
    // Kept 64 bytes away from the count word that the plain requests use.
    const uint64_t counts_at = kCount + 64;
    adaptor_args a = {};
    a.counts_addr = counts_at;
    // Single.
    a.which = 0;
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_FP32, {4, 3});
    a.in[1] = qk_test::tensor_spec_of(kMask, QK_DTYPE_INT32, {4, 3});
    a.out[0] = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {12});
    // The layer prints its debug line here too; the capture keeps it out of the test log, and the
    // text is dropped.
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    testing::internal::GetCapturedStdout();
    std::vector<float> want = select_ref(in0, {4, 3}, mask, {4, 3}, false);
    EXPECT_EQ(get_global<int32_t>(counts_at, 1)[0], (int32_t)want.size());
    EXPECT_EQ(get_global<float>(kOut, want.size()), want);
    // Three inputs, one mask.
    a.which = 3;
    a.in[1] = qk_test::tensor_spec_of(kIn1, QK_DTYPE_FP32, {1, 3});
    a.in[2] = qk_test::tensor_spec_of(kIn2, QK_DTYPE_FP32, {4, 3});
    a.in[3] = qk_test::tensor_spec_of(kMask, QK_DTYPE_INT32, {4, 3});
    const uint64_t outs[3] = {kOut, kOut + 0x1000, kOut + 0x2000};
    // Each output is declared with 12 elements, the most that a {4, 3} broadcast can select.
    for (int i = 0; i < 3; i++) a.out[i] = qk_test::tensor_spec_of(outs[i], QK_DTYPE_FP32, {12});
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<int32_t> counts = get_global<int32_t>(counts_at, 3);
    const std::vector<float> *ins[3] = {&in0, &in1, &in2};
    const std::vector<int> shapes[3] = {{4, 3}, {1, 3}, {4, 3}};
    for (int i = 0; i < 3; i++) {
        // Each input is broadcast against the mask by itself: the {1, 3} input is repeated over
        // the four rows, so its count equals the others' although it holds just three values.
        want = select_ref(*ins[i], shapes[i], mask, {4, 3}, false);
        EXPECT_EQ(counts[i], (int32_t)want.size()) << i;
        EXPECT_EQ(get_global<float>(outs[i], want.size()), want) << i;
    }
}

}  // namespace

}  // namespace host_masked_select_end_to_end_test
