// Transpose and tile end to end: the host runtime posts the transpose request
// (id 31) or a named kernel that runs a layer or an entry adaptor between
// tpu_initialize and tpu_poll; the firmware routes it, the engine threads
// move the data, and the host reads global memory back and compares it with
// plain index loops written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_tile.h"
#include "nodechip_transpose.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_transpose_tile_end_to_end_test {

namespace {

// The model gets 16 MiB. Input and output have 4 MiB each and the buffer has the last 8 MiB. The
// largest case, 97 x 130 x 70 in FP32, takes 3,530,800 bytes plus 64 guard bytes, so it stays
// below the next region.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (4u << 20), kBuf = G + (8u << 20);
constexpr const char *kKernel = "transpose_tile_e2e";

// What the test kernel runs.
enum layer_op : int32_t {
    // The first three call a layer directly, the last three go through its entry adaptor. The two
    // groups read the record's dtype as different enums.
    OP_TRANSPOSE,
    OP_TILE,
    OP_TILE_1D,
    OP_API_TRANSPOSE,
    OP_API_TILE,
    OP_API_TILE_1D,
};

// The kernel's record. dtype is a data_type_t for the layers and a
// qk_data_type_t for the adaptors; arr is the order or the coefficients.
struct layer_args {
    int32_t op;
    // Nonzero makes the kernel run with the cmodel assert switch forbidden, which changes which
    // argument checks fire and the exit status of a refusal.
    int32_t switch_off;
    int32_t dims;
    int32_t dtype;
    // The tile rule: 0 repeats the whole axis, any other value repeats each entry in place.
    // Transpose ignores it.
    int32_t type;
    int32_t axis;
    int32_t num;
    // Makes the leading fields eight int32 values, so the 64-bit addresses start at byte 96 (32 +
    // 32 + 32) with no hidden padding in the posted bytes.
    int32_t pad;
    int32_t shape[8];
    int32_t arr[8];
    uint64_t in, out, buf;
    // Address of a host variable as an integer. Zero asks the transpose adaptor for the real work,
    // nonzero for the size query.
    uint64_t size_addr;
};

void layer_kernel(const void *record) {
    layer_args a;
    // Copied out first, so the record pointer needs no particular alignment for the 64-bit fields.
    memcpy(&a, record, sizeof(a));
    // Set before the layer is entered, because the layer's argument checks depend on it. It is put
    // back after the poll, so a later request in this process starts with the switch on.
    if (a.switch_off) forbid_atomic_cmodel_assert();
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = a.dims;
    memcpy(in.shape, a.shape, sizeof(in.shape));
    // Only the address of the output is set. Its shape, dims and dtype stay zero, so an adaptor
    // has just the input spec and the parameters to work from.
    out.addr = a.out;
    // Meaningful for the three direct layer cases only. For the adaptors a.dtype holds a
    // qk_data_type_t, which they take through in.dtype.
    const data_type_t dt = (data_type_t)a.dtype;
    tpu_initialize();
    switch (a.op) {
    case OP_TRANSPOSE:
        nodechip_transpose(a.in, a.out, a.shape, a.arr, a.dims, a.buf, nullptr, dt);
        break;
    case OP_TILE:
        // The buffer comes before the output here, while nodechip_transpose takes the output
        // second and the buffer later. Swapping the two would leave the result in the buffer.
        nodechip_tile(a.in, a.buf, a.out, a.shape, a.arr, a.dims, a.type, dt);
        break;
    case OP_TILE_1D:
        nodechip_tile_1d(a.in, a.out, a.shape, a.dims, a.axis, a.num, a.type, dt);
        break;
    case OP_API_TRANSPOSE: {
        transpose_param_t p = {};
        p.buffer_global_addr = a.buf;
        // The length is that of the destination, so the record's arr must be at least as large as
        // the parameter's array. The tile case below relies on the same.
        memcpy(p.order, a.arr, sizeof(p.order));
        p.size_addr = a.size_addr;
        api_transpose_global(&in, &out, &p);
        break;
    }
    case OP_API_TILE: {
        tile_global_param_t p = {};
        memcpy(p.tile_coeff, a.arr, sizeof(p.tile_coeff));
        p.type = a.type;
        p.buffer_global_addr = a.buf;
        api_tile_global(&in, &out, &p);
        break;
    }
    case OP_API_TILE_1D: {
        // Filled by position, so this depends on the struct declaring axis, number and type in
        // that order.
        const tile_1d_global_param_t p = {a.axis, a.num, a.type};
        api_tile_1d_global(&in, &out, &p);
        break;
    }
    }
    tpu_poll();
    if (a.switch_off) allow_atomic_cmodel_assert();
}

layer_args args_of(layer_op op, const std::vector<int> &shape, const std::vector<int> &arr,
                   int32_t dtype) {
    // Zeroed fields are the defaults the tests build on: type 0, switch on, no size query, axis 0
    // and num 0. The refusal of a zero tile_num uses that num as it stands.
    layer_args a = {};
    a.op = op;
    // dims is the full length of the list, even though the loops below copy at most eight entries.
    // An empty list gives 0 dimensions.
    a.dims = (int32_t)shape.size();
    a.dtype = dtype;
    for (size_t i = 0; i < shape.size() && i < 8; i++) a.shape[i] = shape[i];
    for (size_t i = 0; i < arr.size() && i < 8; i++) a.arr[i] = arr[i];
    a.in = kIn;
    a.out = kOut;
    a.buf = kBuf;
    return a;
}

int32_t run_kernel(const layer_args &a) {
    // The payload joins the registered kernel name and the raw record, which is how the firmware
    // finds layer_kernel. The return value is the request's status.
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

size_t elem_size(data_type_t dt) { return dt == DT_FP32 ? 4 : dt == DT_FP16 ? 2 : 1; }

size_t count_of(const std::vector<int> &shape) {
    // Starting from 1 makes an empty shape one element, which the case without dimensions needs. A
    // zero extent makes the count 0.
    size_t n = 1;
    for (int e : shape) n *= (size_t)e;
    return n;
}

// Finite values of the type, as bytes: the tensor engine copies them exactly.
std::vector<uint8_t> random_elements(size_t count, data_type_t dt, uint32_t seed) {
    std::mt19937 g(seed);
    const size_t es = elem_size(dt);
    std::vector<uint8_t> b(count * es);
    for (size_t i = 0; i < count; i++) {
        uint32_t v = g();
        // Clears the sign and the top exponent bit. The exponent field is then at most 127, so the
        // value lies below 2 and can be neither infinite nor NaN. The FP16 mask does the same,
        // with a largest exponent field of 15.
        if (dt == DT_FP32) v &= 0x3fffffffu;
        if (dt == DT_FP16) v &= 0x3fffu;
        // Takes the low es bytes of the draw, which on a little-endian host are the masked bits.
        // INT8 uses the lowest byte unmasked, since each byte is a valid value.
        memcpy(&b[i * es], &v, es);
    }
    return b;
}

// Output element with index (i0, i1, ...) is input element (i[order^-1]...):
// output axis k takes input axis order[k].
std::vector<uint8_t> ref_transpose(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                                   const std::vector<int> &order, size_t es) {
    const size_t dims = shape.size(), n = count_of(shape);
    std::vector<size_t> in_stride(dims, 1);
    // Row-major strides in elements: shape (2, 3, 4) gives (12, 4, 1). With no dimensions the loop
    // does not run.
    for (size_t k = dims; k-- > 1;) in_stride[k - 1] = in_stride[k] * shape[k];
    std::vector<uint8_t> out(n * es);
    for (size_t o = 0; o < n; o++) {
        size_t rest = o, src = 0;
        // Peels the output index from the last axis inward. For shape (2, 3, 4) and order (2, 1,
        // 0), o = 5 gives 5 % 2 = 1 times 12, then rest 2, 2 % 3 = 2 times 4, so src = 20: output
        // (0, 2, 1) is input (1, 2, 0).
        for (size_t k = dims; k-- > 0;) {
            const size_t ext = shape[order[k]];
            src += (rest % ext) * in_stride[order[k]];
            rest /= ext;
        }
        memcpy(&out[o * es], &in[src * es], es);
    }
    return out;
}

// Tile: output axis k has shape[k] * coeff[k] entries; type 0 reads entry
// j % shape[k], any other type entry j / coeff[k].
std::vector<uint8_t> ref_tile(const std::vector<uint8_t> &in, const std::vector<int> &shape,
                              const std::vector<int> &coeff, int type, size_t es) {
    const size_t dims = shape.size();
    std::vector<int> os(dims);
    for (size_t k = 0; k < dims; k++) os[k] = shape[k] * coeff[k];
    const size_t n = count_of(os);
    std::vector<uint8_t> out(n * es);
    for (size_t o = 0; o < n; o++) {
        size_t rest = o, src = 0, stride = 1;
        // rest is divided by output extents while stride grows by input extents. Shape (2, 3) with
        // coefficients (1, 2) has rows of 6; for o = 4, type 0 reads 4 % 3 = 1 and type 1 reads 4
        // / 2 = 2, that is b and c of a row a b c.
        for (size_t k = dims; k-- > 0;) {
            const size_t j = rest % os[k];
            rest /= os[k];
            const size_t i = type == 0 ? j % shape[k] : j / coeff[k];
            src += i * stride;
            stride *= shape[k];
        }
        memcpy(&out[o * es], &in[src * es], es);
    }
    return out;
}

void put(uint64_t addr, const std::vector<uint8_t> &b) {
    // A failed ASSERT returns from this helper only. The test is marked as failed but its body
    // goes on.
    ASSERT_EQ(qk_host_s2d(0, addr, b.data(), b.size()), 0);
}

std::vector<uint8_t> get(uint64_t addr, size_t len) { return qk_test::read_back<uint8_t>(addr, len); }

// The id 31 record over the test's input, output and buffer.
qk_api_transpose_t transpose_record(const std::vector<int> &shape, const std::vector<int> &order,
                                    int32_t dtype) {
    // Entries past the dimension count stay zero. order must be at least as long as shape, because
    // one loop fills both.
    qk_api_transpose_t rec = {};
    rec.input_global_addr = kIn;
    rec.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) {
        rec.input_shape[i] = shape[i];
        rec.order[i] = order[i];
    }
    rec.dims = (int32_t)shape.size();
    rec.buffer_global_addr = kBuf;
    rec.dtype = dtype;
    return rec;
}

class TransposeTileE2E : public ::testing::Test {
protected:
    // Registration is by name and lasts for the suite, while each test opens and closes its own
    // device.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, layer_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // The kernel restores the switch itself. Repeating it here covers a test that ended with
        // the switch still forbidden, so the next one does not inherit it.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Guard bytes over output and buffer.
    static void guard(size_t len) {
        // Rewritten before each run, so correct bytes left by an earlier run cannot pass for new
        // output, and a write past the end shows as a changed 0xee.
        put(kOut, std::vector<uint8_t>(len, 0xee));
        put(kBuf, std::vector<uint8_t>(len, 0xee));
    }
};

// ---- the request ------------------------------------------------------------------------

TEST_F(TransposeTileE2E, RequestThroughTheRing) {
    const std::vector<int> shape = {2, 3, 4}, order = {2, 1, 0};
    const std::vector<uint8_t> in = random_elements(24, DT_FP32, 1);
    put(kIn, in);
    guard(256);
    const qk_api_transpose_t rec = transpose_record(shape, order, QK_DTYPE_FP32);
    // The firmware model prints in this process, so gtest's capture sees its routing lines.
    // Capture starts after the memory writes and ends right after the request.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_TRANSPOSE, &rec, sizeof(rec)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_TRANSPOSE: qk_api_transpose\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
    EXPECT_EQ(get(kOut, 96), ref_transpose(in, shape, order, 4));
    EXPECT_EQ(get(kOut + 96, 32), std::vector<uint8_t>(32, 0xee));
    // Two steps: the buffer held the intermediate (1, 6, 4) -> (1, 4, 6).
    EXPECT_EQ(get(kBuf, 96), ref_transpose(in, {6, 4}, {1, 0}, 4));
}

TEST(TransposeRequestDeathTest, ShortRecordIsRefused) {
    qk_api_transpose_t rec = {};
    // The assertion's line comes from QK_API_TRANSPOSE_SIZE_LINE instead of a literal, and the
    // backtrace may have 1 to 10 frames. The rest of the text must match exactly, including the
    // name line printed before the check.
    const std::string re =
        qk_test::re_escape("QK_API_ID_TRANSPOSE: qk_api_transpose\n[ERR] "
                           "firmware_core/include/nodechip_transpose:" +
                           std::to_string(QK_API_TRANSPOSE_SIZE_LINE) +
                           ": qk_api_transpose: Assertion \"size == sizeof(qk_api_transpose_t)\" "
                           "failed.") +
        "\nObtained ([1-9]|10) stack frames\\.\n";
    // The device is opened inside the death statement because that runs in a child process. The
    // parent has none open, so there is nothing to close afterwards.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_TRANSPOSE, &rec, 92);
                }),
                testing::ExitedWithCode(233), re);
    // A type code above 10.
    rec.dims = 1;
    // One axis of 4 with order 0 is a valid identity transpose, so the type code is the only thing
    // left to refuse.
    rec.input_shape[0] = 4;
    rec.dtype = 11;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_TRANSPOSE, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_TRANSPOSE: qk_api_transpose\n[ERR] "
                                   "kernel/include/tpu_utils:22: tpu_type_convert: Assertion "
                                   "\"0\" failed.\n"));
}

TEST(TransposeRunnerTest, GeneralFormReachesTheRow) {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qk_transpose_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<int> shape = {3, 4, 5}, order = {1, 2, 0};
    const std::vector<uint8_t> in = random_elements(60, DT_INT8, 17);
    const qk_api_transpose_t rec = transpose_record(shape, order, QK_DTYPE_INT8);
    qk_test::write_file(dir + "/in.bin", in.data(), in.size());
    qk_test::write_file(dir + "/transpose.rec", &rec, sizeof(rec));
    int status = -1;
    // The runner is a separate process with its own device, so data travels through files. The
    // load and dump addresses must equal those inside the record, and 60 bytes are the 3 x 4 x 5
    // INT8 elements.
    const std::string out = qk_test::runner_output(
        "request 31 " + dir + "/transpose.rec --load " + qk_test::hex(kIn) + " " + dir +
            "/in.bin --dump " + qk_test::hex(kOut) + " 60 " + dir + "/out.bin",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QK_API_ID_TRANSPOSE: qk_api_transpose\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    EXPECT_EQ(qk_test::read_file(dir + "/out.bin"), ref_transpose(in, shape, order, 1));
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// ---- the layer on the model --------------------------------------------------------------

TEST_F(TransposeTileE2E, EveryMethodMatchesTheReference) {
    struct run_case {
        const char *name;
        std::vector<int> shape, order;
    };
    // The names tell which path a shape is meant to take, but only the bytes are compared. A
    // change in how the layer picks its method passes here as long as the result is right. The
    // last case has no axes and copies one element.
    const run_case cases[] = {
        {"method 1", {1, 4096, 128}, {0, 2, 1}},
        {"method 3", {100, 3, 5}, {0, 2, 1}},
        {"method 0, clipped tiles", {97, 130, 70}, {0, 2, 1}},
        {"method 0, tiles wider in y", {67, 130, 60}, {0, 2, 1}},
        {"method 0, x cut", {257, 67, 3}, {0, 2, 1}},
        {"5-d, two steps through the buffer", {2, 3, 4, 5, 6}, {4, 3, 0, 1, 2}},
        {"4-d reversed, three steps", {2, 3, 4, 5}, {3, 2, 1, 0}},
        {"4-d, one strided copy", {2, 3, 4, 5}, {1, 0, 2, 3}},
        {"5-d, one strided copy", {2, 3, 4, 5, 6}, {2, 0, 1, 3, 4}},
        {"identity", {3, 5, 7}, {0, 1, 2}},
        {"no dimensions", {}, {}},
    };
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_INT8}) {
        const size_t es = elem_size(dt);
        for (const run_case &c : cases) {
            const size_t bytes = count_of(c.shape) * es;
            const std::vector<uint8_t> in = random_elements(count_of(c.shape), dt, 7);
            put(kIn, in);
            // The extra 64 bytes lie behind the output of this case and type, and are checked
            // below for an overrun.
            guard(bytes + 64);
            EXPECT_EQ(run_kernel(args_of(OP_TRANSPOSE, c.shape, c.order, dt)), 0);
            EXPECT_EQ(get(kOut, bytes), ref_transpose(in, c.shape, c.order, es))
                << c.name << " dtype " << dt;
            EXPECT_EQ(get(kOut + bytes, 64), std::vector<uint8_t>(64, 0xee))
                << c.name << " dtype " << dt;
        }
    }
}

TEST_F(TransposeTileE2E, EmptyTensorWritesNothing) {
    guard(64);
    EXPECT_EQ(run_kernel(args_of(OP_TRANSPOSE, {2, 0, 4}, {2, 1, 0}, DT_FP32)), 0);
    EXPECT_EQ(get(kOut, 64), std::vector<uint8_t>(64, 0xee));
    EXPECT_EQ(get(kBuf, 64), std::vector<uint8_t>(64, 0xee));
    // A sync id of 0 after the request means that no DMA command was issued, a stronger check than
    // unchanged memory.
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
}

// ---- tile -------------------------------------------------------------------------------------

TEST_F(TransposeTileE2E, TileMatchesTheReference) {
    struct tile_case {
        const char *name;
        std::vector<int> shape, coeff;
        int type;
        size_t buffer_written;  // elements of the buffer that change
    };
    // buffer_written follows from the step order. One active axis goes straight to the output,
    // giving 0. For (2, 3) by (3, 2) the coefficient 2 goes first and leaves 2 x 6 = 12. In the
    // 4-d case both coefficients 2 run before the 3, so the second step leaves 24 x 2 x 2 = 96 in
    // the buffer.
    const tile_case cases[] = {
        {"rows a b c a b c", {2, 3}, {1, 2}, 0, 0},
        {"rows a a b b c c", {2, 3}, {1, 2}, 1, 0},
        {"coefficient 2 first, into the buffer", {2, 3}, {3, 2}, 0, 12},
        {"each element, two axes", {2, 3}, {3, 2}, 1, 12},
        {"three axes: output, buffer, output", {2, 1, 3}, {2, 3, 4}, 0, 36},
        {"single elements repeated (W 1)", {2, 3}, {1, 3}, 1, 0},
        {"all coefficients 1", {4, 5}, {1, 1}, 0, 0},
        {"4-d", {2, 3, 2, 2}, {2, 1, 3, 2}, 0, 96},
    };
    for (const tile_case &c : cases) {
        const size_t n = count_of(c.shape);
        const std::vector<uint8_t> in = random_elements(n, DT_FP32, 3);
        put(kIn, in);
        // 4096 bytes cover the largest output, 288 elements or 1152 bytes, plus its guard, and
        // give the buffer the 1024 words counted below.
        guard(4096);
        layer_args a = args_of(OP_TILE, c.shape, c.coeff, DT_FP32);
        a.type = c.type;
        EXPECT_EQ(run_kernel(a), 0);
        const std::vector<uint8_t> want = ref_tile(in, c.shape, c.coeff, c.type, 4);
        EXPECT_EQ(get(kOut, want.size()), want) << c.name;
        EXPECT_EQ(get(kOut + want.size(), 64), std::vector<uint8_t>(64, 0xee)) << c.name;
        const std::vector<uint8_t> buf = get(kBuf, 4096);
        // Counts words that no longer hold the guard pattern. Data cannot be mistaken for it: FP32
        // inputs have their top two bits clear, so their highest byte is at most 0x3f and not
        // 0xee.
        size_t changed = 0;
        for (size_t i = 0; i < 1024; i++)
            changed += memcmp(&buf[4 * i], "\xee\xee\xee\xee", 4) != 0;
        EXPECT_EQ(changed, c.buffer_written) << c.name;
    }
}

TEST_F(TransposeTileE2E, TileStepsRunSmallestFirst) {
    // (2, 3) by (3, 2): axis 1 into the buffer, then axis 0 into the output.
    const std::vector<uint8_t> in = random_elements(6, DT_FP32, 5);
    put(kIn, in);
    guard(256);
    ASSERT_EQ(run_kernel(args_of(OP_TILE, {2, 3}, {3, 2}, DT_FP32)), 0);
    // The last step writes to the output, so the buffer still holds the intermediate: 2 x 6
    // elements, 48 bytes. Had axis 0 gone first, it would hold 6 x 3 elements.
    EXPECT_EQ(get(kBuf, 48), ref_tile(in, {2, 3}, {1, 2}, 0, 4));
    // Three axes: (2, 1, 3) by (2, 3, 4) runs axis 0 into the output, axis 1
    // into the buffer, axis 2 into the output.
    guard(1024);
    ASSERT_EQ(run_kernel(args_of(OP_TILE, {2, 1, 3}, {2, 3, 4}, DT_FP32)), 0);
    // The intermediate is (4, 3, 3): coefficients 2 and 3 applied, 4 still to come, hence the 1 in
    // the last place.
    EXPECT_EQ(get(kBuf, 36 * 4), ref_tile(in, {2, 1, 3}, {2, 3, 1}, 0, 4));
}

TEST_F(TransposeTileE2E, TileWithoutTheSwitch) {
    const std::vector<uint8_t> in = random_elements(4, DT_FP32, 9);
    put(kIn, in);
    guard(64);
    // No dimensions: the plain copy of one element, whatever the type (the
    // shape entries past the dimension count are not read).
    for (int type : {0, 1}) {
        guard(64);
        layer_args a = args_of(OP_TILE, {}, {}, DT_FP32);
        // A stray extent that would show if it were read: a copy of five elements would overwrite
        // bytes 4 to 7, which must still be 0xee.
        a.shape[0] = 5;
        a.switch_off = 1;
        a.type = type;
        EXPECT_EQ(run_kernel(a), 0);
        EXPECT_EQ(get(kOut, 8), std::vector<uint8_t>({in[0], in[1], in[2], in[3], 0xee, 0xee,
                                                      0xee, 0xee}))
            << type;
    }
}

// ---- the adaptors ------------------------------------------------------------------------------

TEST_F(TransposeTileE2E, TransposeAdaptor) {
    const std::vector<int> shape = {4, 5, 6}, order = {2, 0, 1};
    const std::vector<uint8_t> in = random_elements(120, DT_FP16, 11);
    put(kIn, in);
    guard(512);
    EXPECT_EQ(run_kernel(args_of(OP_API_TRANSPOSE, shape, order, QK_DTYPE_FP16)), 0);
    EXPECT_EQ(get(kOut, 240), ref_transpose(in, shape, order, 2));
    // Shows that this run did issue DMA commands, so the zero after the size query below means a
    // fresh count and not a dead counter.
    EXPECT_NE(get_sync_id(0, ENGINE_GDMA), 0u);

    // A size pointer: the query writes the size and issues nothing.
    static uint64_t size = 0;
    layer_args q = args_of(OP_API_TRANSPOSE, {4, 5, 6}, {2, 1, 0}, QK_DTYPE_FP16);
    // A host pointer works here because the kernel runs in this same process. The variable is
    // static, so its address stays valid for the whole run.
    q.size_addr = (uint64_t)(uintptr_t)&size;
    guard(512);
    EXPECT_EQ(run_kernel(q), 0);
    // 4 x 5 x 6 elements of 2 bytes: room for one whole intermediate tensor, as the reversed order
    // needs when it goes through the buffer.
    EXPECT_EQ(size, 240u);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    EXPECT_EQ(get(kOut, 512), std::vector<uint8_t>(512, 0xee));
}

// The adaptor's output, after checking that the layer called with the same
// arguments (the converted type) leaves the same bytes.
std::vector<uint8_t> adaptor_and_layer(layer_args a, layer_op layer, data_type_t dt,
                                       size_t bytes) {
    put(kOut, std::vector<uint8_t>(bytes + 64, 0xee));
    EXPECT_EQ(run_kernel(a), 0);
    const std::vector<uint8_t> via_adaptor = get(kOut, bytes + 64);
    put(kOut, std::vector<uint8_t>(bytes + 64, 0xee));
    // a is a copy, so the caller's record is untouched. Both op and dtype must change together,
    // since the layer expects a data_type_t where the adaptor took a qk_data_type_t.
    a.op = layer;
    a.dtype = dt;
    EXPECT_EQ(run_kernel(a), 0);
    EXPECT_EQ(get(kOut, bytes + 64), via_adaptor);
    // The 64 bytes behind the output took part in the comparison of the two runs. They are cut off
    // so the caller can compare with the reference alone.
    return std::vector<uint8_t>(via_adaptor.begin(), via_adaptor.begin() + bytes);
}

TEST_F(TransposeTileE2E, TileAdaptorsMatchTheirLayers) {
    const std::vector<int> shape = {3, 4, 5}, coeff = {2, 1, 3};
    const std::vector<uint8_t> in = random_elements(60, DT_INT8, 13);
    put(kIn, in);
    for (int type : {0, 1}) {
        layer_args a = args_of(OP_API_TILE, shape, coeff, QK_DTYPE_INT8);
        a.type = type;
        // 360 bytes are 60 elements times 2 times 3.
        EXPECT_EQ(adaptor_and_layer(a, OP_TILE, DT_INT8, 360), ref_tile(in, shape, coeff, type, 1))
            << type;
        // No coefficients: the one-axis form reads axis and num. Axis 1 by 3 must equal the
        // general tile with (1, 3, 1), 180 bytes.
        layer_args b = args_of(OP_API_TILE_1D, shape, {}, QK_DTYPE_INT8);
        b.axis = 1;
        b.num = 3;
        b.type = type;
        EXPECT_EQ(adaptor_and_layer(b, OP_TILE_1D, DT_INT8, 180),
                  ref_tile(in, shape, {1, 3, 1}, type, 1))
            << type;
    }
}

// ---- refusals -----------------------------------------------------------------------------------

std::string request_re(const std::string &path, const std::string &func, const std::string &expr) {
    // Accepts any source line, so edits to the layers that only move an assertion do not break
    // these patterns. Path, function and expression must still match.
    return qk_test::re_escape("[ERR] " + path + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

void run_in_child(const layer_args &a) {
    // There is no close and the status is dropped, because the request is expected to end the
    // process.
    qk_host_open(0, kMem);
    run_kernel(a);
}

TEST(TransposeTileDeathTest, RefusedArguments) {
    // This test does not use the fixture, so it registers the kernel itself, before the death
    // statements, and the children have it.
    tpu_register_kernel_func(kKernel, layer_kernel);
    const std::string transpose = "firmware_core/src/global_layer/nodechip_transpose";
    const std::string tile = "firmware_core/src/global_layer/nodechip_tile";
    struct refusal {
        const char *name;
        layer_args args;
        // 233 for a refusal with the switch on, 255 for the cases that turn it off.
        int status;
        std::string re;
    };
    std::vector<refusal> cases;
    layer_args nine = args_of(OP_TRANSPOSE, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7},
                              DT_FP32);
    // args_of can fill only eight entries, so the count is raised by hand. The layer has to refuse
    // it before using a ninth entry.
    nine.dims = 9;
    cases.push_back({"dims 9", nine, 233, request_re(transpose, "nodechip_transpose", "dims <= 8")});
    // The earlier push_back stored a copy, so this changes only the next case: same arguments,
    // switch off, other exit status.
    nine.switch_off = 1;
    cases.push_back({"dims 9 without the switch", nine, 255,
                     qk_test::assert_re(transpose, "nodechip_transpose", "[0-9]+", "dims <= 8",
                                        "none.")
                         .substr(1)});
    cases.push_back({"type code 11", args_of(OP_API_TRANSPOSE, {2, 3}, {1, 0}, 11), 233,
                     request_re("kernel/include/tpu_utils", "tpu_type_convert", "0")});
    // The zero sits in the second place, so the check has to go through the coefficients and not
    // stop at the first.
    cases.push_back({"coefficient 0", args_of(OP_TILE, {2, 3}, {2, 0}, DT_FP32), 233,
                     request_re(tile, "nodechip_tile", "tile_coeff[i] > 0")});
    layer_args zero_num = args_of(OP_TILE_1D, {2, 3}, {}, DT_FP32);
    cases.push_back({"tile_num 0", zero_num, 233,
                     request_re(tile, "nodechip_tile_1d", "tile_num > 0")});
    // Axis 8 meets two different checks. With the switch off the fixed bound of 8 refuses it; with
    // it on, the tighter bound of input_dims, here 2, does so first.
    layer_args axis8 = args_of(OP_TILE_1D, {2, 3}, {}, DT_FP32);
    axis8.axis = 8;
    axis8.num = 2;
    axis8.switch_off = 1;
    cases.push_back({"tile_axis 8 without the switch", axis8, 255,
                     qk_test::assert_re(tile, "nodechip_tile_1d", "[0-9]+",
                                        "0 <= tile_axis && tile_axis < 8", "none.")
                         .substr(1)});
    axis8.switch_off = 0;
    cases.push_back({"tile_axis 8", axis8, 233,
                     request_re(tile, "nodechip_tile_1d",
                                "0 <= tile_axis && tile_axis < input_dims")});
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(run_in_child(c.args)), testing::ExitedWithCode(c.status), c.re)
            << c.name;
}

}  // namespace

}  // namespace host_transpose_tile_end_to_end_test
