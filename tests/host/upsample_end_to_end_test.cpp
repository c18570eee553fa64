// Nearest upsample end to end: the host runtime posts the upsample request
// (id 33) or a named kernel that runs the entry adaptor between
// tpu_initialize and tpu_poll; the firmware routes it, the engine threads
// copy and expand the slices, and the host reads global memory back and
// compares it with a plain reference written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_upsample.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"

namespace host_upsample_end_to_end_test {

namespace {

constexpr uint64_t kMem = 96ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The bases lie 16 MiB apart. The largest input below is 4 x 300 planes of 9 x 10 FP32 elements,
// 432000 bytes, so an input ends well before the guard in front of kOut.
constexpr uint64_t kIn = G, kOut = G + (16u << 20);
constexpr uint64_t kGuard = 64;
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_upsample";
constexpr const char *kKernel = "upsample_e2e";

// One element type as the tests see it: the code the record carries, the byte size the host uses
// for buffers, and whether relu may change a value.
struct elem {
    int api;  // qk_data_type_t
    size_t es;
    bool relu_applies;  // signed or float
};

constexpr elem kF32 = {QK_DTYPE_FP32, 4, true};
constexpr elem kF16 = {QK_DTYPE_FP16, 2, true};
constexpr elem kI8 = {QK_DTYPE_INT8, 1, true};
// The top bit of a uint8 is magnitude, not sign: 0x80 is 128. With relu_applies false the
// reference copies such values unchanged even when relu is requested.
constexpr elem kU8 = {QK_DTYPE_UINT8, 1, false};
constexpr elem kI16 = {QK_DTYPE_INT16, 2, true};

// An input shape n x c x h x w and the factor k, which scales both height and width. The cast on
// the first operand makes the whole product size_t: {1, 3, 200, 100, 3} gives 60000 elements in
// and 540000 out.
struct up_case {
    int n, c, h, w, k;
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * h * w * k * k; }
};

// Is the element at p (es bytes, little-endian) negative?
bool negative(const uint8_t *p, size_t es) { return (p[es - 1] & 0x80) != 0; }

// Output (y, x) of every plane is input (y / k, x / k); with relu a negative
// element of a signed or float type becomes 0.
std::vector<uint8_t> ref_upsample(const up_case &s, const std::vector<uint8_t> &in, elem t,
                                  bool relu) {
    const int oh = s.h * s.k, ow = s.w * s.k;
    std::vector<uint8_t> out(s.out_count() * t.es);
    // Batch and channel act as one plane index p, because upsampling never mixes planes. As p is
    // size_t, the index arithmetic below is done in size_t too.
    for (size_t p = 0; p < (size_t)s.n * s.c; p++)
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                // Integer division maps k output rows and columns to one input element. With h 2,
                // w 3, k 2, output (3, 5) of plane 0 reads input (1, 2), which is element (0 * 2 +
                // 1) * 3 + 2 = 5.
                const uint8_t *src = &in[((p * s.h + y / s.k) * s.w + x / s.k) * t.es];
                uint8_t *dst = &out[((p * oh + y) * ow + x) * t.es];
                if (relu && t.relu_applies && negative(src, t.es))
                    memset(dst, 0, t.es);
                else
                    memcpy(dst, src, t.es);
            }
    return out;
}

// Finite elements of either sign: random low bytes, the top byte of each
// element a small signed value (so FP16 and FP32 stay finite and normal).
std::vector<uint8_t> random_input(size_t count, size_t es, uint32_t seed) {
    std::vector<uint8_t> b = qk_test::random_elements(count, es, seed);
    for (size_t i = 0; i < count; i++) {
        uint8_t &top = b[i * es + es - 1];
        // Bits 7, 1 and 0 stay random. Wider types also get 0x3c, so the top byte is 0x3c to 0x3f
        // or 0xbc to 0xbf: an FP16 magnitude lies in [1, 2), an FP32 one between 2^-7 and 2.
        // One-byte types get 0 to 3 or 0x80 to 0x83, which is -128 to -125 as int8 and 128 to 131
        // as uint8.
        top = (uint8_t)((top & 0x83) | (es > 1 ? 0x3c : 0));
    }
    return b;
}

qk_api_upsample_t record_of(const up_case &s, bool relu, int api) {
    qk_api_upsample_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.n = s.n;
    r.c = s.c;
    r.h = s.h;
    r.w = s.w;
    r.size = s.k;
    // The flag is sent as 5, so the relu cases pass only if a nonzero value other than 1 also
    // counts as on.
    r.if_relu = relu ? 5 : 0;
    r.dtype = api;
    return r;
}

// The adaptor inside a registered kernel.
struct adaptor_args {
    int32_t dims;
    // Only the first dims entries are read. The struct travels as raw bytes, so it must stay
    // trivially copyable, with fixed arrays and no pointers.
    int32_t shape[8];
    int32_t dtype;
    upsample_spec_t spec;
    uint64_t in, out;
};

void upsample_kernel(const void *record) {
    adaptor_args a;
    // The record arrives as an untyped pointer; copying it into a local gives properly typed and
    // aligned fields.
    memcpy(&a, record, sizeof(a));
    const tensor_spec_t in =
        qk_test::tensor_spec_of(a.in, a.dtype, std::vector<int>(a.shape, a.shape + a.dims));
    const tensor_spec_t out = qk_test::tensor_spec_of(a.out, 0x7f, {});  // type not read
    tpu_initialize();
    api_upsample_global(&in, &out, &a.spec);
    tpu_poll();
}

using qk_test::get_global;
using qk_test::put_global;

class UpsampleE2E : public qk_test::NodeTest<kMem> {
protected:
    // Runs once before the suite's first test, so the name is known by the time
    // AdaptorFoldsItsInput posts it.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, upsample_kernel); }

    // Guards around the output, the request or kernel, the guards checked;
    // the output bytes.
    template <typename Post>
    std::vector<uint8_t> run(const std::vector<uint8_t> &in, size_t out_bytes, Post post) {
        put_global(kIn, in);
        // The fill covers the output as well as the 64 bytes on either side. An output element the
        // engines skip therefore keeps the guard pattern and shows up in the caller's comparison,
        // while the two checks after the request catch writes outside the range.
        qk_test::guard_global(kOut - kGuard, out_bytes + 2 * kGuard);
        EXPECT_EQ(post(), 0);
        EXPECT_TRUE(qk_test::guarded_global(kOut - kGuard, kGuard));
        EXPECT_TRUE(qk_test::guarded_global(kOut + out_bytes, kGuard));
        return get_global<uint8_t>(kOut, out_bytes);
    }

    std::vector<uint8_t> request(const up_case &s, const std::vector<uint8_t> &in, elem t,
                                 bool relu) {
        const qk_api_upsample_t r = record_of(s, relu, t.api);
        // The lambda holds r by reference, which is fine because run calls it before this function
        // returns.
        return run(in, s.out_count() * t.es,
                   [&] { return qk_host_request(0, QK_API_ID_UPSAMPLE, &r, sizeof(r)); });
    }
};

TEST_F(UpsampleE2E, RequestsMatchTheReference) {
    struct table_case {
        const char *name;
        up_case s;
        elem t;
        bool relu;
    };
    const table_case cases[] = {
        {"1 x 1 plane, k 4", {1, 1, 1, 1, 4}, kF32, false},
        {"k 1, int8 relu", {1, 3, 5, 6, 1}, kI8, true},
        {"k 1, uint8 relu", {1, 3, 5, 6, 1}, kU8, true},
        {"k 1, no relu", {2, 2, 3, 3, 1}, kI8, false},
        {"fp32 relu k 3", {2, 5, 4, 7, 3}, kF32, true},
        {"fp16 k 2", {1, 66, 5, 9, 2}, kF16, false},
        {"int16 relu k 5", {1, 2, 3, 4, 5}, kI16, true},
        {"n x c 100", {4, 25, 6, 7, 2}, kI8, false},
        {"n x c 100, fp32 relu", {5, 20, 3, 5, 3}, kF32, true},
        {"many planes per lane cut", {4, 300, 9, 10, 2}, kF32, false},
        {"rows cut", {1, 3, 200, 100, 3}, kF32, false},
        {"columns, then rows cut", {1, 2, 5, 2000, 5}, kF32, false},
        {"columns cut, int8", {1, 1, 2, 9000, 6}, kI8, true},
    };
    for (const table_case &c : cases) {
        const std::vector<uint8_t> in = random_input(c.s.in_count(), c.t.es, (uint32_t)c.s.w);
        // The comparison is on bytes, also for the float types: elements are copied or zeroed,
        // never computed, so no tolerance is needed.
        EXPECT_EQ(request(c.s, in, c.t, c.relu), ref_upsample(c.s, in, c.t, c.relu)) << c.name;
    }
}

TEST_F(UpsampleE2E, ZeroBatchPrintsOnlyTheNameAndExit) {
    qk_test::guard_global(kOut, 64);
    const qk_api_upsample_t r = record_of({0, 3, 4, 4, 2}, false, QK_DTYPE_FP32);
    // Capture starts right before the request, so the exact string comparison covers only what the
    // request prints.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_UPSAMPLE, &r, sizeof(r)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_UPSAMPLE: qk_api_upsample\nexit api_route\n");
    EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
}

TEST_F(UpsampleE2E, SwitchOffFactorsBelowOneIssueNothing) {
    // With the switch on, a factor of 0 ends the process, as the "k 0" row of the death test
    // shows. It has to be off here for the request to return and the counters to be read.
    forbid_atomic_cmodel_assert();
    qk_test::guard_global(kOut, 64);
    for (int k : {0, -3}) {
        const qk_api_upsample_t r = record_of({1, 2, 2, 2, k}, false, QK_DTYPE_FP32);
        EXPECT_EQ(qk_host_request(0, QK_API_ID_UPSAMPLE, &r, sizeof(r)), 0);
        EXPECT_EQ(qk_test::last_issued().gdma, 0u) << k;
        EXPECT_EQ(qk_test::last_issued().bd, 0u) << k;
    }
    EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
}

TEST_F(UpsampleE2E, AdaptorFoldsItsInput) {
    struct fold_case {
        const char *name;
        int dims;
        std::vector<int> shape;
        // The shape the adaptor must arrive at. Missing dimensions become 1 and those after the
        // fourth multiply into w: {1, 2, 3, 2, 2, 3} gives w = 2 * 2 * 3 = 12. The last number, k,
        // is not folded; it goes into the spec.
        up_case folded;
    };
    const fold_case cases[] = {
        {"3-d (n, c, h): width 1", 3, {2, 3, 5}, {2, 3, 5, 1, 3}},
        {"4-d", 4, {2, 3, 4, 5}, {2, 3, 4, 5, 2}},
        {"5-d: the rest joins w", 5, {2, 3, 4, 5, 6}, {2, 3, 4, 30, 2}},
        {"6-d", 6, {1, 2, 3, 2, 2, 3}, {1, 2, 3, 12, 2}},
        {"2-d", 2, {4, 7}, {4, 7, 1, 1, 4}},
        {"1-d", 1, {9}, {9, 1, 1, 1, 2}},
        {"0-d", 0, {}, {1, 1, 1, 1, 3}},
    };
    for (const fold_case &c : cases) {
        adaptor_args a = {};
        a.dims = c.dims;
        for (size_t i = 0; i < c.shape.size(); i++) a.shape[i] = c.shape[i];
        a.dtype = QK_DTYPE_FP16;
        // The 1 switches relu on, matching the true passed to the reference below.
        a.spec = {c.folded.k, 1};
        a.in = kIn;
        a.out = kOut;
        const std::vector<uint8_t> in = random_input(c.folded.in_count(), 2, 3);
        EXPECT_EQ(run(in, c.folded.out_count() * 2,
                      [&] { return qk_test::kernel_request(kKernel, a); }),
                  ref_upsample(c.folded, in, kF16, true))
            << c.name;
    }
}

// The runner's general form reaches the row.
TEST(UpsampleRunnerTest, GeneralFormReachesTheRow) {
    char tmpl[] = "/tmp/qk_upsample_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const up_case s = {1, 3, 4, 5, 3};
    const std::vector<uint8_t> in = random_input(s.in_count(), 1, 21);
    // The runner's default global memory is small: the output follows the input.
    qk_api_upsample_t rec = record_of(s, true, QK_DTYPE_INT8);
    // The int8 input takes 1 * 3 * 4 * 5 = 60 bytes, so an output 4096 bytes further on cannot
    // overlap it. The dump length is 60 * 9 = 540, elements and bytes being the same for int8.
    rec.output_global_addr = kIn + 4096;
    qk_test::write_file(dir + "/in.bin", in.data(), in.size());
    qk_test::write_file(dir + "/upsample.rec", &rec, sizeof(rec));
    // Starts as a failure value, so a status that is never filled in cannot pass for success.
    int status = -1;
    const std::string out = qk_test::runner_output(
        "request 33 " + dir + "/upsample.rec --load " + qk_test::hex(kIn) + " " + dir +
            "/in.bin --dump " + qk_test::hex(kIn + 4096) + " " +
            std::to_string(s.out_count()) + " " + dir + "/out.bin",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QK_API_ID_UPSAMPLE: qk_api_upsample\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    EXPECT_EQ(qk_test::read_file(dir + "/out.bin"), ref_upsample(s, in, kI8, true));
    // The checks above are non-fatal, so the directory is removed after a mismatch too.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// ---- refusals ------------------------------------------------------------------------------

void request_in_child(const qk_api_upsample_t &r, uint32_t size, bool switch_on) {
    // The node is opened here, inside the death-test child, so the process that is expected to die
    // is the one that owns it.
    qk_host_open(0, kMem);
    if (!switch_on) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ID_UPSAMPLE, &r, size);
}

TEST(UpsampleDeathTest, RefusedRequests) {
    struct refusal {
        const char *name;
        qk_api_upsample_t rec;
        uint32_t size;
        bool switch_on;
        // In every row the status goes with the switch: 233 when it is on, 255 when it is off. A
        // new row has to keep the two in step.
        int status;
        // Matched right behind the line that names the routed request, so the helpers' patterns
        // lose their first character, the start anchor, through substr(1).
        std::string re;
    };
    const std::string split = "global_upsample_data_split";
    // A single FP32 element becomes a 200 x 200 plane of 160000 bytes, for which the split finds
    // no slice width above 0.
    const qk_api_upsample_t huge = record_of({1, 1, 1, 1, 200}, false, QK_DTYPE_FP32);
    // Buffer sizes past the 64-bit range saturate instead of overflowing; the
    // planes then lie outside the memory, which the model refuses.
    const qk_api_upsample_t vast =
        record_of({1 << 29, 1 << 18, 4, 1 << 24, 2}, false, QK_DTYPE_FP32);
    const std::string outside =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
        "[0-9]+: .*\nASSERT info: start=[0-9]+, len=[0-9]+ is out of mem range";
    // About 6.7e15 planes of 8 x 65535 elements come to some 3.5e21 elements, past the 64-bit
    // limit of about 1.8e19.
    const qk_api_upsample_t many =
        record_of({1607519804, 4194324, 8, 65535, 3}, false, QK_DTYPE_FP32);
    // An acceptable record. The variants below change one field each, and the last row shortens
    // only the payload, so each refusal has a single cause.
    const qk_api_upsample_t base = record_of({1, 2, 3, 3, 2}, false, QK_DTYPE_FP32);
    qk_api_upsample_t zero = base;
    zero.size = 0;
    qk_api_upsample_t type4 = base;
    type4.dtype = QK_DTYPE_INT4;
    qk_api_upsample_t type11 = base;
    type11.dtype = 11;
    const refusal cases[] = {
        {"k 200", huge, 44, true, 233,
         qk_test::request_re(kPath, split, "[0-9]+", "wslice > 0").substr(1)},
        {"k 200, switch off", huge, 44, false, 255,
         qk_test::assert_re(kPath, split, "[0-9]+", "wslice > 0", "none.").substr(1)},
        {"vast planes, switch off", vast, 44, false, 255, outside},
        {"many planes, switch off", many, 44, false, 255, outside},
        {"k 0", zero, 44, true, 233,
         qk_test::request_re(kPath, "nodechip_upsample", "[0-9]+", "size > 0").substr(1)},
        {"4-bit type, switch off", type4, 44, false, 255,
         qk_test::assert_re(kPath, "nodechip_upsample", "[0-9]+", "tpu_data_type_size(dtype) > 0",
                            "none.")
             .substr(1)},
        {"type code 11", type11, 44, true, 233,
         qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0").substr(1)},
        {"40-byte payload", base, 40, true, 233,
         qk_test::request_re("firmware_core/include/nodechip_upsample", "qk_api_upsample",
                             std::to_string(QK_API_UPSAMPLE_SIZE_LINE),
                             "size == sizeof(qk_api_upsample_t)")
             .substr(1)},
    };
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(request_in_child(c.rec, c.size, c.switch_on)),
                    testing::ExitedWithCode(c.status),
                    qk_test::re_escape("QK_API_ID_UPSAMPLE: qk_api_upsample\n") + c.re)
            << c.name;
}

}  // namespace

}  // namespace host_upsample_end_to_end_test
