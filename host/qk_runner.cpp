// Command-line runner of the chip model: a host program over the host runtime.
//
//   qk_runner demo
//       opens node 0, runs a set of real requests through the message ring
//       (profiling, an unknown id, a fill, the three copies, layer requests
//       of the element-wise, layout, convolution, matrix and detection
//       families, and the cv_absdiff kernel by name) and checks their answers
//       and the bytes they leave in global memory; then runs a small CNN
//       (convolutions with relu, a pool, a fully connected layer, softmax)
//       as one compiled stream through the dynamic-network request and
//       checks its output against a plain reference computed here; quits.
//
//   qk_runner request <api-id> <record-file> [--global-mem <bytes>] [--assert on|off]
//                     [--load <addr> <file>]... [--dump <addr> <bytes> <file>]...
//       sets the assertion switch (on unless given: the argument checks of
//       the requests end the process with status 233; off lets a record
//       through that they would refuse, while the memory-safety checks stay),
//       opens node 0 (16 MiB of global memory unless given), copies each load
//       file into global memory at its address, posts the API id with the
//       record file as its payload, dumps each range to its file, and prints
//       the router's result (and, for a request that reports a kept count,
//       that count); the exit status is 0 only for result 0.
//
// Numbers are decimal or 0x-prefixed hexadecimal. Every argument is checked
// before the node is opened: a record file must be a whole number of words
// and at most 4084 bytes, every load and dump range must lie inside global
// memory; a refusal prints a message and exits with status 2.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "nodechip_active_global.h"
#include "nodechip_batch_matmul.h"
#include "nodechip_bcbinary.h"
#include "nodechip_col2im.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_deform_gather.h"
#include "nodechip_depthwise.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_depthwise_fix8b.h"
#include "nodechip_dma.h"
#include "nodechip_fc.h"
#include "nodechip_group_norm.h"
#include "nodechip_nms.h"
#include "nodechip_pixel_norm.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_prelu.h"
#include "nodechip_quant_div.h"
#include "nodechip_reduce.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_requant_float.h"
#include "nodechip_softmax.h"
#include "nodechip_topk.h"
#include "nodechip_shift.h"
#include "nodechip_transpose.h"
#include "nodechip_triangularize.h"
#include "nodechip_roi_align.h"
#include "nodechip_where.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "qk_device_cv_pixel.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "qk_runner_net.h"

namespace {

// Both subcommands drive this single node, so the helpers below name it directly and take no node
// argument.
constexpr int kNode = 0;
// 16ull << 20 is 16777216 bytes. The demos place their buffers at fixed offsets from the start of
// global memory, the pixel norm output as high as 0xfc4000, so a smaller default would get their
// copies refused by the host runtime.
constexpr uint64_t kDefaultGlobalMem = 16ull << 20;
// Exit status for a command line that is turned down before the node opens. It stays apart from 1,
// which means that something went wrong or answered non-zero after the arguments were accepted.
constexpr int kRefused = 2;

// ---- demo ---------------------------------------------------------------------

int g_failures = 0;

// Prints the verdict and carries on after a failure, so one run reports the state of every demo
// that follows. run_demo turns the count into the exit status, and demo_network receives this
// function as its callback so that its checks count too.
void check(bool ok, const char *what) {
    printf("demo: %s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) g_failures++;
}

// Bytes of global memory at addr.
std::vector<uint8_t> read_global(uint64_t addr, size_t len) {
    // The vector starts as zeros. If qk_host_d2s refuses the range it copies nothing, so the
    // caller then compares zeros with its expected bytes and the check fails.
    std::vector<uint8_t> out(len);
    qk_host_d2s(kNode, out.data(), addr, len);
    return out;
}

// Writes n guard bytes (0xee) at addr and returns them: the contents a
// request must leave in any byte it does not own.
std::vector<uint8_t> guard_fill(uint64_t addr, size_t n) {
    // The value 0xee only has to differ from what a request would write. Callers fill more bytes
    // than the output needs and later expect the surplus to read back as 0xee, which exposes a
    // write past the end.
    std::vector<uint8_t> g(n, 0xee);
    qk_host_s2d(kNode, addr, g.data(), g.size());
    return g;
}

// The fill request and the three copy requests, each checked against the
// bytes a plain loop expects, with the bytes behind the range untouched.
void demo_fill_and_copies() {
    // The buffers of this demo share one area: the fill takes 80004 (0x13884) bytes from offset 0,
    // the copy source starts at 0x20000 and the destinations at 0x30000, 0x31000 and 0x32000.
    // Growing the fill past 0x20000 bytes would run it into the source.
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x100000;

    // Fill: 2 rows of 40000 bytes with the low byte of 0x1234.
    const uint64_t fill_at = base;
    // 2 x 40000 bytes for the fill itself and 4 guard bytes behind them.
    const std::vector<uint8_t> before(80004, 0xee);
    qk_host_s2d(kNode, fill_at, before.data(), before.size());
    qk_api_memset_t fill = {};
    fill.global_offset = fill_at;
    fill.h = 2;
    fill.len = 40000;
    fill.mode = 1;
    // The value is wider than a byte on purpose: the check below expects 0x34 in each filled byte,
    // so 0x12 must not show up anywhere.
    fill.val = 0x1234;
    check(qk_host_request(kNode, QK_API_ID_MEM_SET, &fill, sizeof(fill)) == 0,
          "fill (1) answers 0");
    std::vector<uint8_t> expected(80004, 0x34);
    // Bytes 80000 to 80003 go back to the guard value, because the fill must stop after its second
    // row.
    for (size_t i = 80000; i < expected.size(); i++) expected[i] = 0xee;
    check(read_global(fill_at, expected.size()) == expected,
          "fill: 80000 bytes of 0x34, the bytes behind them untouched");

    // The source of the copies: 1024 bytes of a pattern.
    const uint64_t src_at = base + 0x20000;
    std::vector<uint8_t> src(1024);
    // 13 is odd, so the low byte of i * 13 + 7 takes all 256 values before it repeats: 7, 20, 33
    // and so on. The 256 bytes of the word copy therefore hold each value once, and a shifted copy
    // cannot match by chance.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 13 + 7);
    qk_host_s2d(kNode, src_at, src.data(), src.size());

    // Word copy: 64 words.
    const uint64_t words_at = base + 0x30000;
    // The returned guard bytes are kept, since the byte copy and the strided copy below prepare
    // their own destinations with them.
    const std::vector<uint8_t> clear = guard_fill(words_at, 1024);
    qk_api_memcpy_t cpy = {};
    cpy.src_global_offset = src_at;
    cpy.dst_global_offset = words_at;
    // The count is in 4-byte words: 64 words are 256 bytes, so the comparison reads 260 bytes to
    // include the next word.
    cpy.count = 64;
    check(qk_host_request(kNode, QK_API_ID_MEM_CPY, &cpy, sizeof(cpy)) == 0,
          "word copy (2) answers 0");
    expected.assign(src.begin(), src.begin() + 256);
    expected.resize(260, 0xee);
    check(read_global(words_at, 260) == expected, "word copy: 64 words, the next one untouched");

    // Byte copy: only the low 32 bits of the count are used.
    const uint64_t bytes_at = base + 0x31000;
    qk_host_s2d(kNode, bytes_at, clear.data(), clear.size());
    qk_api_memcpy_byte_t cpy_byte = {};
    cpy_byte.src_global_offset = src_at;
    cpy_byte.dst_global_offset = bytes_at;
    // Bit 32 is set on top of a count of 5. A count taken at its full 64 bits would ask for over 4
    // GiB, while the low 32 bits alone leave 5.
    cpy_byte.size = (1ull << 32) + 5;
    check(qk_host_request(kNode, QK_API_ID_MEMCPY_BYTE, &cpy_byte, sizeof(cpy_byte)) == 0,
          "byte copy (136) answers 0");
    expected.assign(src.begin(), src.begin() + 5);
    // Three guard bytes follow the 5 copied ones, which also shows that the copy is not rounded up
    // to whole words.
    expected.resize(8, 0xee);
    check(read_global(bytes_at, 8) == expected, "byte copy of 2^32 + 5: 5 bytes");

    // Strided copy: every third 16-bit element, packed.
    const uint64_t strided_at = base + 0x32000;
    qk_host_s2d(kNode, strided_at, clear.data(), clear.size());
    qk_api_memcpy_wstride_t cpy_stride = {};
    cpy_stride.src_global_offset = src_at;
    cpy_stride.dst_global_offset = strided_at;
    // Strides and count are in elements of type_size bytes. Element k is read at byte 6k and
    // written at byte 2k, so the last one, k = 99, comes from bytes 594 and 595, still inside the
    // 1024-byte source.
    cpy_stride.src_wstride = 3;
    cpy_stride.dst_wstride = 1;
    cpy_stride.count = 100;
    cpy_stride.type_size = 2;
    check(qk_host_request(kNode, QK_API_ID_MEMCPY_WSTRIDE, &cpy_stride, sizeof(cpy_stride)) == 0,
          "strided copy (137) answers 0");
    // 100 elements of 2 bytes fill 200 bytes, and the last 4 stay guard bytes.
    expected.assign(204, 0xee);
    for (size_t k = 0; k < 100; k++) {
        expected[2 * k] = src[6 * k];
        expected[2 * k + 1] = src[6 * k + 1];
    }
    check(read_global(strided_at, 204) == expected,
          "strided copy: every third 16-bit element, packed");
}

// The named absolute-difference kernel on a two-plane image with padded
// rows, checked against |a - b| per pixel, the row padding untouched.
void demo_absdiff() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x200000;
    // The widths are smaller than the 80-byte stride, so rows carry 30 and 10 bytes of padding.
    // Those bytes are where a kernel that ignored the width would be caught.
    const int widths[2] = {50, 70}, heights[2] = {3, 66}, stride = 80;
    cv_absdiff_param_t rec = {};
    rec.channels = 2;
    std::vector<std::vector<uint8_t>> a(2), b(2);
    for (int i = 0; i < 2; i++) {
        const size_t bytes = (size_t)heights[i] * stride;
        a[i].resize(bytes);
        b[i].resize(bytes);
        for (size_t k = 0; k < bytes; k++) {
            // The casts keep the low byte of each expression, and both orders of the operands
            // occur. In plane 0, byte 0 has a = 0 and b = 255, while byte 30 has a = 210 and b =
            // 165, so a plain wrapped subtraction in one direction would not pass.
            a[i][k] = (uint8_t)(k * 7 + i);
            b[i][k] = (uint8_t)(255 - k * 3);
        }
        // Planes lie 0x10000 apart, and within one the two sources and the destination lie 0x4000
        // apart. The larger plane takes 66 x 80 = 5280 bytes, well under 0x4000, so no two buffers
        // overlap.
        rec.src0_addr[i] = base + (uint64_t)i * 0x10000;
        rec.src1_addr[i] = rec.src0_addr[i] + 0x4000;
        rec.dst_addr[i] = rec.src0_addr[i] + 0x8000;
        rec.width[i] = widths[i];
        rec.height[i] = heights[i];
        rec.src0_stride[i] = rec.src1_stride[i] = rec.dst_stride[i] = stride;
        qk_host_s2d(kNode, rec.src0_addr[i], a[i].data(), bytes);
        qk_host_s2d(kNode, rec.src1_addr[i], b[i].data(), bytes);
        const std::vector<uint8_t> guard(bytes, 0xee);
        qk_host_s2d(kNode, rec.dst_addr[i], guard.data(), bytes);
    }
    // A named-kernel message is a name block of QK_API_ZELK_ARGS_OFFSET bytes followed by the
    // kernel's own record. The zero fill matters: the copy below leaves out the terminator, and
    // the zeros behind the name supply it.
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET + sizeof(rec), 0);
    memcpy(msg.data(), "cv_absdiff", strlen("cv_absdiff"));
    memcpy(msg.data() + QK_API_ZELK_ARGS_OFFSET, &rec, sizeof(rec));
    check(qk_host_request(kNode, QK_API_ZELK, msg.data(), (uint32_t)msg.size()) == 0,
          "named kernel cv_absdiff answers 0");
    bool same = true;
    for (int i = 0; i < 2; i++) {
        // Starting from guard bytes means the loops only fill in the pixels inside the width. The
        // padding keeps 0xee and is compared along with them.
        std::vector<uint8_t> expected(a[i].size(), 0xee);
        for (int r = 0; r < heights[i]; r++)
            for (int x = 0; x < widths[i]; x++) {
                const size_t k = (size_t)r * stride + x;
                expected[k] = (uint8_t)(a[i][k] > b[i][k] ? a[i][k] - b[i][k] : b[i][k] - a[i][k]);
            }
        // The flag keeps an earlier mismatch, so one check covers both planes. Once it is false
        // the next plane is no longer read back.
        same = same && read_global(rec.dst_addr[i], expected.size()) == expected;
    }
    check(same, "cv_absdiff: |a - b| on both planes, row padding untouched");
}

// The transpose request: a 2 x 3 x 4 FP32 tensor with its axes reversed,
// through the scratch buffer, checked against a plain index loop.
void demo_transpose() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x300000;
    const uint64_t in_at = base, out_at = base + 0x1000, buf_at = base + 0x2000;
    float in[24];
    // Quarter steps from -2.0 to 3.75 are all distinct and exact in FP32, so each misplaced
    // element shows up in the byte comparison.
    for (int i = 0; i < 24; i++) in[i] = 0.25f * (float)i - 2.0f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    // The tensor takes 24 x 4 = 96 bytes, which leaves 32 guard bytes behind it.
    const std::vector<uint8_t> clear = guard_fill(out_at, 128);
    qk_api_transpose_t rec = {};
    rec.input_global_addr = in_at;
    rec.output_global_addr = out_at;
    const int32_t shape[3] = {2, 3, 4}, order[3] = {2, 1, 0};
    memcpy(rec.input_shape, shape, sizeof(shape));
    memcpy(rec.order, order, sizeof(order));
    rec.dims = 3;
    // The request gets its scratch space from the caller. It lies 0x1000 bytes behind the output
    // and its contents are not checked afterwards.
    rec.buffer_global_addr = buf_at;
    rec.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_TRANSPOSE, &rec, sizeof(rec)) == 0,
          "transpose (31) answers 0");
    // Output (k, j, i) is input (i, j, k).
    std::vector<uint8_t> expected(128, 0xee);
    // For k = 1, j = 2, i = 0 the output index is (1 x 3 + 2) x 2 + 0 = 10 and the input index is
    // (0 x 3 + 2) x 4 + 1 = 9, so output element 10 must hold 0.25 x 9 - 2 = 0.25.
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 2; i++)
                memcpy(&expected[4 * ((k * 3 + j) * 2 + i)], &in[(i * 3 + j) * 4 + k], 4);
    check(read_global(out_at, 128) == expected,
          "transpose: 2 x 3 x 4 FP32 to 4 x 3 x 2, the bytes behind it untouched");
}

// Activation (id 30, absolute value) and relu with a limit (id 15) over 40
// FP32 values, checked against the expected bytes.
void demo_active_relu() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x380000;
    const uint64_t in_at = base, out_at = base + 0x1000;
    float in[40];
    // The values run from -9.75 to 9.75 in steps of 0.5 and skip zero. They cover the negative
    // side, the range up to 6 and the part above it, so this one input serves both requests.
    for (int i = 0; i < 40; i++) in[i] = 0.5f * (float)i - 9.75f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    const std::vector<uint8_t> clear = guard_fill(out_at, 192);
    qk_api_active_t act = {};
    act.input_global_addr = in_at;
    act.output_global_addr = out_at;
    act.shape[0] = 5;
    act.shape[1] = 8;
    act.dims = 2;
    act.active_type = 8;
    act.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_ACTIVE, &act, sizeof(act)) == 0,
          "activation (30) answers 0");
    // The 40 results take 160 bytes and the last 32 of the 192 stay guard bytes. The relu check
    // reuses this vector and overwrites only the first 160, so its guard tail carries over.
    std::vector<uint8_t> expected(192, 0xee);
    for (int i = 0; i < 40; i++) {
        const float y = in[i] < 0 ? -in[i] : in[i];
        memcpy(&expected[4 * i], &y, 4);
    }
    check(read_global(out_at, 192) == expected,
          "activation: absolute value of 40 FP32 values, the bytes behind them untouched");
    // The output still holds the activation's results. Restoring the guard bytes keeps those from
    // being taken for answers of the relu request.
    qk_host_s2d(kNode, out_at, clear.data(), clear.size());
    qk_api_relu_t relu = {};
    relu.input_global_addr = in_at;
    relu.output_global_addr = out_at;
    relu.n = 1;
    relu.c = 2;
    relu.h = 4;
    relu.w = 5;
    relu.upper_limit = 6.0f;
    relu.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_RELU, &relu, sizeof(relu)) == 0,
          "relu (15) answers 0");
    for (int i = 0; i < 40; i++) {
        // Three cases occur: -9.75 becomes 0, 2.75 stays as it is, and 9.75 is cut to 6.
        const float y = in[i] < 0 ? 0.0f : in[i] > 6.0f ? 6.0f : in[i];
        memcpy(&expected[4 * i], &y, 4);
    }
    check(read_global(out_at, 192) == expected,
          "relu: min(max(x, 0), 6) of 40 FP32 values, the bytes behind them untouched");
}

// PReLU with one slope per channel and an upper limit.
void demo_prelu() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xd40000;
    const uint64_t in_at = base, slope_at = base + 0x1000, out_at = base + 0x2000;
    float in[40], slope[4] = {0.5f, -1.0f, 0.0f, 2.0f};
    // The values run from -14.25 to 15.0 in steps of 0.75, so the sign changes inside the second
    // channel, where element 19 is exactly 0.
    for (int i = 0; i < 40; i++) in[i] = 0.75f * (float)i - 14.25f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_host_s2d(kNode, slope_at, slope, sizeof(slope));
    guard_fill(out_at, 192);
    qk_api_prelu_t rec = {};
    rec.input_global_addr = in_at;
    rec.output_global_addr = out_at;
    rec.slope_global_addr = slope_at;
    rec.n = 1;
    rec.c = 4;
    rec.h = 2;
    rec.w = 5;
    rec.channel_shared = 0;
    rec.upper_limit = 6.0f;
    rec.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_PRELU, &rec, sizeof(rec)) == 0,
          "prelu (13) answers 0");
    std::vector<uint8_t> expected(192, 0xee);
    for (int i = 0; i < 40; i++) {
        // Each channel holds 2 x 5 = 10 values, so i / 10 picks its slope. Zero takes the slope
        // branch: element 19 is 0 x -1 = -0.0, and since bytes are compared, the sign of that zero
        // must match as well.
        float y = in[i] > 0 ? in[i] : in[i] * slope[i / 10];
        // The limit also applies to the slope branch: element 10 is -6.75, times -1 gives 6.75,
        // which is cut to 6.
        if (y > 6.0f) y = 6.0f;
        memcpy(&expected[4 * i], &y, 4);
    }
    check(read_global(out_at, 192) == expected,
          "prelu: min(x > 0 ? x : x * slope_c, 6) of 4 channels of 10 FP32 values, the bytes "
          "behind them untouched");
}

// The demo depthwise convolutions' common window: 3 x 3, stride 1,
// dilation 1, pads 1, with a bias. The float and the int8 records name these
// fields alike.
template <typename Rec>
void set_dw_3x3_same(Rec &rec, uint64_t x_at, uint64_t w_at, uint64_t b_at, uint64_t y_at) {
    // Only the fields that both record types spell the same are set here. The caller passes a
    // zeroed record and adds the shape, data types, relu and shift fields itself, since those
    // differ between the two.
    rec.input_global_addr = x_at;
    rec.weight_global_addr = w_at;
    rec.bias_global_addr = b_at;
    rec.output_global_addr = y_at;
    rec.kh = rec.kw = 3;
    rec.stride_h = rec.stride_w = 1;
    // With a 3 x 3 kernel at stride 1, one row or column of padding on each side keeps the size: 5
    // + 2 - 3 + 1 = 5. The callers size their output buffers by that.
    rec.pad_top = rec.pad_bottom = rec.pad_left = rec.pad_right = 1;
    rec.dilation_h = rec.dilation_w = 1;
    rec.has_bias = 1;
}

// The demo convolutions' common geometry: one image, one group, a 3 x 3
// kernel with stride 1, dilation 1 and pads 1, and a bias. The float and the
// int8 records name these fields alike.
template <typename Rec>
void set_conv_3x3_same(Rec &rec, uint64_t x_at, uint64_t w_at, uint64_t b_at, uint64_t y_at,
                       int ic, int h, int w, int oc) {
    // The caller must hand in a zeroed record and then set the data types, relu and shift fields,
    // which are not common to the two record types.
    rec.input_global_addr = x_at;
    rec.weight_global_addr = w_at;
    rec.bias_global_addr = b_at;
    rec.output_global_addr = y_at;
    rec.input_shape[0] = 1;
    rec.input_shape[1] = ic;
    rec.input_shape[2] = h;
    rec.input_shape[3] = w;
    // With one group each output channel reads every input channel, so the weights number output
    // channels x input channels x 9.
    rec.groups = 1;
    rec.output_c = oc;
    rec.kernel[0] = rec.kernel[1] = 3;
    rec.stride[0] = rec.stride[1] = 1;
    rec.dilation[0] = rec.dilation[1] = 1;
    // The four pads of 1 make a 4 x 4 input give a 4 x 4 output, 4 + 2 - 3 + 1 = 4, which is what
    // the callers reserve.
    rec.pad[0] = rec.pad[1] = rec.pad[2] = rec.pad[3] = 1;
    rec.has_bias = 1;
}

// Reduction (id 24): the sum over the last axis of (2, 3, 8) FP32 values.
void demo_reduce() {
    // The input takes 48 x 4 = 192 bytes and so ends at offset 0xc0, before the output at 0x100.
    // The scratch buffer follows at 0x200.
    const uint64_t in_at = GLOBAL_MEM_START_ADDR + 0xc00000, out_at = in_at + 0x100,
                   buf_at = in_at + 0x200;
    float in[48];
    for (int i = 0; i < 48; i++) in[i] = 0.25f * (float)i - 2.0f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    // Six sums take 24 bytes, so 8 guard bytes remain behind them.
    const std::vector<uint8_t> clear = guard_fill(out_at, 32);
    qk_api_reduce_t rec = {};
    rec.input_global_addr = in_at;
    rec.buffer_global_addr = buf_at;
    rec.output_global_addr = out_at;
    rec.shape[0] = 2;
    rec.shape[1] = 3;
    rec.shape[2] = 8;
    // Only the first axis_num entries of axis_list are filled in. Axis 2 is the one of length 8,
    // which leaves 2 x 3 = 6 sums.
    rec.axis_list[0] = 2;
    rec.dims = 3;
    rec.axis_num = 1;
    rec.method = REDUCE_SUM;
    rec.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_REDUCE, &rec, sizeof(rec)) == 0,
          "reduce (24) answers 0");
    // Row r holds 0.25 (8r .. 8r + 7) - 2: its sum is 16r + 7 - 16.
    std::vector<uint8_t> expected(32, 0xee);
    // Row 0 adds -2.0 up to -0.25 and gives -9, and row 5 gives 71. All terms are multiples of
    // 0.25 and small, so every partial sum is exact and the order of the additions cannot change
    // the bytes.
    for (int r = 0; r < 6; r++) {
        const float y = 16.0f * (float)r - 9.0f;
        memcpy(&expected[4 * r], &y, 4);
    }
    check(read_global(out_at, expected.size()) == expected,
          "reduce: sums of 6 rows of 8 FP32 values, the bytes behind untouched");
}

// Inference batchnorm (id 26) over a 1 x 2 x 4 x 5 FP32 tensor: (x + a[c]) x
// b[c], relu and the limit 6, checked against the expected bytes.
void demo_batchnorm() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xf00000;
    const uint64_t in_at = base, a_at = base + 0x400, b_at = base + 0x800, out_at = base + 0x1000;
    float in[40];
    for (int i = 0; i < 40; i++) in[i] = 0.5f * (float)i - 9.75f;
    // Each channel has one addend and one factor. The factor of channel 1 is negative, so there it
    // is the small inputs that stay positive after the product.
    const float a[2] = {1.5f, -2.25f}, b[2] = {0.75f, -1.5f};
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_host_s2d(kNode, a_at, a, sizeof(a));
    qk_host_s2d(kNode, b_at, b, sizeof(b));
    const std::vector<uint8_t> clear = guard_fill(out_at, 192);
    qk_api_batchnorm_forward_inference_parallel_t bn = {};
    bn.input_global_addr = in_at;
    bn.a_global_addr = a_at;
    bn.b_global_addr = b_at;
    bn.output_global_addr = out_at;
    bn.n = 1;
    bn.c = 2;
    bn.h = 4;
    bn.w = 5;
    bn.if_relu = 1;
    bn.relu_upper_limit = 6.0f;
    bn.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_BN_FWD_INF_PARALLEL, &bn, sizeof(bn)) == 0,
          "batchnorm (26) answers 0");
    std::vector<uint8_t> expected(192, 0xee);
    for (int i = 0; i < 40; i++) {
        // A channel holds 4 x 5 = 20 values, so elements 0 to 19 use the first pair and 20 to 39
        // the second.
        const int ch = i / 20;
        const float t = in[i] + a[ch];
        float y = t * b[ch];
        // Element 24 is 2.25: adding -2.25 gives 0, and 0 x -1.5 is -0.0. It is not greater than
        // 0, so the expected bytes hold +0.0. Element 20 is 0.25 and gives -2 x -1.5 = 3, which
        // passes through unchanged.
        y = y > 0.0f ? (y > 6.0f ? 6.0f : y) : 0.0f;  // -0 becomes 0
        memcpy(&expected[4 * i], &y, 4);
    }
    check(read_global(out_at, 192) == expected,
          "batchnorm: min(max((x + a) x b, 0), 6) of 40 FP32 values, the bytes behind them "
          "untouched");
}

// A float convolution (id 18): 1 x 2 x 4 x 4 FP32 input, 3 output channels,
// 3 x 3 kernel, pads 1, bias and relu, checked against a plain loop's bytes.
void demo_conv_float() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x400000;
    const uint64_t x_at = base, w_at = base + 0x1000, b_at = base + 0x2000, y_at = base + 0x3000;
    constexpr int IC = 2, H = 4, W = 4, OC = 3, K = 3;
    std::vector<float> x(IC * H * W), w(OC * IC * K * K), bias(OC);
    // The remainder is cast to int before 4 is taken off. In size_t a small remainder would wrap
    // to a huge number instead of going negative. The values run from -4 to 4.
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 7 % 9) - 4);
    // Small integers from -3 to 3 keep every sum exact: a window adds at most 18 products of size
    // 12 at most. That is why the result can be compared byte for byte whatever order the
    // additions take.
    for (size_t i = 0; i < w.size(); i++) w[i] = (float)((int)(i * 5 % 7) - 3);
    for (int o = 0; o < OC; o++) bias[o] = (float)(o * 3 - 2);
    qk_host_s2d(kNode, x_at, x.data(), x.size() * 4);
    qk_host_s2d(kNode, w_at, w.data(), w.size() * 4);
    qk_host_s2d(kNode, b_at, bias.data(), bias.size() * 4);
    // 3 x 4 x 4 FP32 outputs take 192 bytes, plus one guard word.
    const std::vector<uint8_t> clear = guard_fill(y_at, OC * H * W * 4 + 4);

    qk_api_conv_float_t rec = {};
    set_conv_3x3_same(rec, x_at, w_at, b_at, y_at, IC, H, W, OC);
    rec.do_relu = 1;
    rec.input_dtype = QK_DTYPE_FP32;
    rec.output_dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_CONV_FLOAT, &rec, sizeof(rec)) == 0,
          "float convolution (18) answers 0");

    std::vector<float> want(OC * H * W);
    for (int o = 0; o < OC; o++)
        for (int r = 0; r < H; r++)
            for (int c = 0; c < W; c++) {
                float s = bias[o];
                for (int i = 0; i < IC; i++)
                    for (int ky = 0; ky < K; ky++)
                        for (int kx = 0; kx < K; kx++) {
                            // The kernel is placed one row up and one column left of the output
                            // position, which is the effect of the pads of 1.
                            const int yy = r + ky - 1, xx = c + kx - 1;
                            // A sample outside the image counts as 0, so it can be skipped. At the
                            // corner (0, 0) only 4 of the 9 kernel positions remain for each input
                            // channel.
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                            // The weights are laid out as output channel, input channel, kernel
                            // row, kernel column, the same order in which they were uploaded.
                            s += x[(i * H + yy) * W + xx] * w[((o * IC + i) * K + ky) * K + kx];
                        }
                want[(o * H + r) * W + c] = s > 0.0f ? s : 0.0f;
            }
    std::vector<uint8_t> expected(want.size() * 4);
    memcpy(expected.data(), want.data(), expected.size());
    // The guard word is appended after the results are copied in, so that the comparison covers it
    // too.
    expected.resize(expected.size() + 4, 0xee);
    check(read_global(y_at, expected.size()) == expected,
          "float convolution: 3 x 4 x 4 outputs of bias + window sum with relu");
}

// A float depthwise convolution (id 16): 1 x 3 x 5 x 5 FP32 input, 3 x 3
// kernel per channel, stride 1, pads 1, bias, relu and the limit 6, checked
// against a plain loop's bytes.
void demo_depthwise() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xa00000;
    const uint64_t x_at = base, w_at = base + 0x1000, b_at = base + 0x2000, y_at = base + 0x3000;
    constexpr int C = 3, H = 5, W = 5, K = 3;
    constexpr float kLimit = 6.0f;
    // A depthwise kernel works on its own channel alone, so the weights number 3 x 9 = 27 with no
    // input channel dimension.
    std::vector<float> x(C * H * W), w(C * K * K), bias(C);
    // Inputs from -4 to 6 and weights from -1 to 3 are integers, so the window sums are exact and
    // a byte comparison is fair.
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 5 % 11) - 4);
    for (size_t i = 0; i < w.size(); i++) w[i] = (float)((int)(i * 3 % 5) - 1);
    for (int c = 0; c < C; c++) bias[c] = (float)(c * 2 - 1);
    qk_host_s2d(kNode, x_at, x.data(), x.size() * 4);
    qk_host_s2d(kNode, w_at, w.data(), w.size() * 4);
    qk_host_s2d(kNode, b_at, bias.data(), bias.size() * 4);
    const std::vector<uint8_t> clear = guard_fill(y_at, C * H * W * 4 + 4);

    qk_api_depthwise_normal_t rec = {};
    set_dw_3x3_same(rec, x_at, w_at, b_at, y_at);
    // This record spells its shape fields differently from the int8 one, so they are set here and
    // not in the shared helper.
    rec.n = 1;
    rec.c = C;
    rec.h = H;
    rec.w = W;
    rec.do_relu = 1;
    rec.relu_upper_limit = kLimit;
    rec.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_DEPTHWISE_NORMAL, &rec, sizeof(rec)) == 0,
          "float depthwise convolution (16) answers 0");

    std::vector<float> want(C * H * W);
    for (int c = 0; c < C; c++)
        for (int r = 0; r < H; r++)
            for (int q = 0; q < W; q++) {
                float s = bias[c];
                for (int ky = 0; ky < K; ky++)
                    for (int kx = 0; kx < K; kx++) {
                        const int yy = r + ky - 1, xx = q + kx - 1;
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                        // The channel c picks both the input plane and the kernel, so nothing is
                        // summed across channels.
                        s += x[(c * H + yy) * W + xx] * w[(c * K + ky) * K + kx];
                    }
                // Relu comes first and the limit second: a sum of -3 gives 0, 4 stays 4 and 20
                // becomes 6.
                want[(c * H + r) * W + q] = std::min(s > 0.0f ? s : 0.0f, kLimit);
            }
    std::vector<uint8_t> expected(want.size() * 4);
    memcpy(expected.data(), want.data(), expected.size());
    expected.resize(expected.size() + 4, 0xee);
    check(read_global(y_at, expected.size()) == expected,
          "float depthwise convolution: 3 x 5 x 5 outputs of bias + window sum, relu, limit 6");
}

// A fully connected layer: FP32 L (6 x 40) times R (40 x 20) plus a bias,
// ReLU with the limit 6, on small integers (every sum exact), checked against
// a plain loop.
void demo_fc() {
    // The operands lie 0x1000 bytes apart. The largest, R, takes 40 x 20 x 4 = 3200 bytes, so it
    // ends before the bias begins.
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x500000;
    constexpr int M = 6, K = 40, N = 20;
    std::vector<float> L(M * K), R(K * N), bias(N);
    // L holds -2 to 2, R holds -3 to 3 and the bias -4 to 4. A sum of 40 products plus the bias
    // thus stays within 244 in size and is exact in FP32.
    for (int i = 0; i < M * K; i++) L[i] = (float)((i * 7) % 5 - 2);
    for (int i = 0; i < K * N; i++) R[i] = (float)((i * 3) % 7 - 3);
    for (int j = 0; j < N; j++) bias[j] = (float)(j % 9 - 4);
    qk_api_fc_t fc = {};
    fc.L_global_addr = base;
    fc.R_global_addr = base + 0x1000;
    fc.bias_global_addr = base + 0x2000;
    fc.Y_global_addr = base + 0x3000;
    fc.L_row_num = M;
    fc.L_col_num = K;
    fc.R_col_num = N;
    fc.have_bias = 1;
    fc.L_dtype = fc.R_dtype = fc.Y_dtype = QK_DTYPE_FP32;
    fc.if_relu = 1;
    fc.relu_upper_limit = 6.0f;
    qk_host_s2d(kNode, fc.L_global_addr, L.data(), L.size() * 4);
    qk_host_s2d(kNode, fc.R_global_addr, R.data(), R.size() * 4);
    qk_host_s2d(kNode, fc.bias_global_addr, bias.data(), bias.size() * 4);
    check(qk_host_request(kNode, QK_API_ID_FC, &fc, sizeof(fc)) == 0,
          "fully connected layer (7) answers 0");
    std::vector<float> y(M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            float s = bias[j];
            // L is stored by rows of K values and R by rows of N, so walking k moves along a row
            // of L and down a column of R.
            for (int k = 0; k < K; k++) s += L[i * K + k] * R[k * N + j];
            y[i * N + j] = s < 0.0f ? 0.0f : (s > 6.0f ? 6.0f : s);
        }
    std::vector<uint8_t> expected(y.size() * 4);
    memcpy(expected.data(), y.data(), expected.size());
    check(read_global(fc.Y_global_addr, expected.size()) == expected,
          "fully connected layer: min(max(L x R + bias, 0), 6) bit for bit");
}

// The int8 fully connected layer (21): 5 x 40 by 40 x 12 INT8 with an INT16
// bias, shifted right by 3 with rounding half up, saturated to INT8.
void demo_fc_fix8b() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x5c0000;
    constexpr int M = 5, K = 40, N = 12, shift = 3;
    std::vector<int8_t> L(M * K), R(K * N);
    std::vector<int16_t> bias(N);
    // The factor 37 and the remainder by 255 spread the values over -127 to 127, so sums get large
    // enough to need the saturation. R covers -125 to 125 in the same way.
    for (int i = 0; i < M * K; i++) L[i] = (int8_t)((i * 37) % 255 - 127);
    for (int i = 0; i < K * N; i++) R[i] = (int8_t)((i * 53) % 251 - 125);
    // The bias runs from -1700 to 1721, which needs INT16 and would not fit the operands' INT8.
    for (int j = 0; j < N; j++) bias[j] = (int16_t)(j * 311 - 1700);
    qk_api_fc_t fc = {};
    fc.L_global_addr = base;
    fc.R_global_addr = base + 0x1000;
    fc.bias_global_addr = base + 0x2000;
    fc.Y_global_addr = base + 0x3000;
    fc.L_row_num = M;
    fc.L_col_num = K;
    fc.R_col_num = N;
    fc.have_bias = 1;
    fc.L_dtype = fc.R_dtype = fc.Y_dtype = QK_DTYPE_INT8;
    fc.bias_dtype = QK_DTYPE_INT16;
    fc.rshift_num = shift;
    qk_host_s2d(kNode, fc.L_global_addr, L.data(), L.size());
    qk_host_s2d(kNode, fc.R_global_addr, R.data(), R.size());
    qk_host_s2d(kNode, fc.bias_global_addr, bias.data(), bias.size() * 2);
    // The output is 5 x 12 = 60 bytes, so the guard starts right behind it at byte 60.
    const std::vector<uint8_t> guard = guard_fill(fc.Y_global_addr + M * N, 64);
    check(qk_host_request(kNode, QK_API_ID_FC_FIX8B, &fc, sizeof(fc)) == 0,
          "int8 fully connected layer (21) answers 0");
    std::vector<uint8_t> expected(M * N);
    for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
            int64_t s = bias[j];
            for (int k = 0; k < K; k++) s += (int64_t)L[i * K + k] * R[k * N + j];
            // Shifting by 2, adding 1 and shifting once more rounds s / 8 half up. A sum of 12 is
            // 1.5 and gives (3 + 1) >> 1 = 2, while -12 is -1.5 and gives (-3 + 1) >> 1 = -1, so
            // ties go towards plus infinity.
            s = ((s >> (shift - 1)) + 1) >> 1;
            // Saturation follows the shift. Clamping the raw sum first would cap every large
            // result at 127 >> 3.
            s = s < -128 ? -128 : (s > 127 ? 127 : s);
            // The step through int8_t gives the two's complement byte of a negative result, so -1
            // is expected as 0xff.
            expected[i * N + j] = (uint8_t)(int8_t)s;
        }
    check(read_global(fc.Y_global_addr, expected.size()) == expected &&
              read_global(fc.Y_global_addr + expected.size(), guard.size()) == guard,
          "int8 fully connected layer: (L x R + bias) >> 3, rounded half up, saturated");
}

// A batch matrix product (8) of FP16 operands into FP32: two products of
// 3 x 8 by 8 x 5 with small integer values, exact in FP32 whatever the order
// of the sums, the bytes behind Y untouched.
void demo_batch_matmul() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x580000;
    constexpr int B = 2, M = 3, K = 8, N = 5;
    std::vector<float> L(B * M * K), R(B * K * N);
    // Integers this small are exact in both FP16 and FP32, so the reference can use the FP32
    // originals while the request reads the converted FP16 copies.
    for (int i = 0; i < B * M * K; i++) L[i] = (float)((i * 5) % 7 - 3);
    for (int i = 0; i < B * K * N; i++) R[i] = (float)((i * 3) % 5 - 2);
    // Small integers in FP16: sign, exponent and the top mantissa bits.
    auto half = [](float f) {
        uint32_t b;
        memcpy(&b, &f, 4);
        // Zero has an exponent field of 0, and the rebias below would wrap to a meaningless
        // exponent. Only its sign is carried over.
        if (f == 0.0f) return (uint16_t)((b >> 16) & 0x8000u);
        // The exponent bias changes from 127 to 15. For 3.0 the field is 128, so e is 16.
        const uint32_t e = ((b >> 23) & 0xff) - 127 + 15;
        // The top 10 mantissa bits are kept and the rest dropped without rounding, which loses
        // nothing for these values. With e = 16 and mantissa bits 0x200, 3.0 becomes 0x4200.
        return (uint16_t)(((b >> 16) & 0x8000u) | (e << 10) | ((b >> 13) & 0x3ffu));
    };
    std::vector<uint16_t> Lh(L.size()), Rh(R.size());
    for (size_t i = 0; i < L.size(); i++) Lh[i] = half(L[i]);
    for (size_t i = 0; i < R.size(); i++) Rh[i] = half(R[i]);
    qk_api_batch_matmul_t bm = {};
    bm.L_global_addr = base;
    bm.R_global_addr = base + 0x1000;
    bm.Y_global_addr = base + 0x2000;
    bm.batch = B;
    bm.L_row_num = M;
    bm.L_col_num = K;
    bm.R_col_num = N;
    bm.in_dtype = QK_DTYPE_FP16;
    bm.Y_dtype = QK_DTYPE_FP32;
    qk_host_s2d(kNode, bm.L_global_addr, Lh.data(), Lh.size() * 2);
    qk_host_s2d(kNode, bm.R_global_addr, Rh.data(), Rh.size() * 2);
    // The output is 2 x 3 x 5 FP32 values, 120 bytes, and the guard follows directly.
    const std::vector<uint8_t> guard = guard_fill(bm.Y_global_addr + B * M * N * 4, 64);
    check(qk_host_request(kNode, QK_API_ID_BATCH_MATMUL, &bm, sizeof(bm)) == 0,
          "batch matrix product (8) answers 0");
    std::vector<float> y(B * M * N);
    for (int b = 0; b < B; b++)
        for (int i = 0; i < M; i++)
            for (int j = 0; j < N; j++) {
                float s = 0.0f;
                for (int k = 0; k < K; k++)
                    s += L[(b * M + i) * K + k] * R[(b * K + k) * N + j];
                y[(b * M + i) * N + j] = s;
            }
    std::vector<uint8_t> expected(y.size() * 4);
    memcpy(expected.data(), y.data(), expected.size());
    check(read_global(bm.Y_global_addr, expected.size()) == expected &&
              read_global(bm.Y_global_addr + expected.size(), guard.size()) == guard,
          "batch matrix product: 2 x (3 x 8) x (8 x 5) FP16 into FP32 bit for bit");
}

// Hard NMS over three boxes: the second overlaps the first with IoU 0.5
// (edges counted), so threshold 0.49 keeps the first and the third.
void demo_hard_nms() {
    const uint64_t in_at = GLOBAL_MEM_START_ADDR + 0x600000;
    const uint64_t out_at = in_at + 0x1000;
    // Counting edges, the first box covers 8 x 8 = 64 and the second 8 x 4 = 32, all of it inside
    // the first. The IoU is 32 / 64 = 0.5, just above the threshold. The third box touches
    // neither.
    const nms_box_t boxes[3] = {{0, 0, 7, 7, 0.9f}, {0, 0, 7, 3, 0.8f}, {20, 20, 27, 27, 0.7f}};
    qk_host_s2d(kNode, in_at, boxes, sizeof(boxes));
    const std::vector<uint8_t> clear = guard_fill(out_at, 64);
    qk_api_nms_t nms = {};
    nms.input_addr = in_at;
    nms.output_addr = out_at;
    nms.buffer_addr = in_at + 0x2000;
    nms.nms_type = 0;
    nms.box_num = 3;
    nms.overlap_threshold = 0.49f;
    check(qk_host_request(kNode, QK_API_ID_NMS, &nms, sizeof(nms)) == 0, "hard NMS (49) answers 0");
    // The answer is one count word and the kept boxes of 20 bytes each: 4 + 2 x 20 = 44 bytes, and
    // then 4 guard bytes.
    std::vector<uint8_t> expected(48, 0xee);
    const int32_t kept = 2;
    memcpy(expected.data(), &kept, 4);
    // The kept boxes follow in descending score, 0.9 before 0.7, with the suppressed 0.8 missing
    // between them.
    memcpy(expected.data() + 4, &boxes[0], sizeof(nms_box_t));
    memcpy(expected.data() + 24, &boxes[2], sizeof(nms_box_t));
    check(read_global(out_at, expected.size()) == expected,
          "hard NMS: count 2, the first and third boxes, the bytes behind untouched");
}

// A symmetric int8 convolution (id 17): 1 x 2 x 4 x 4 INT8 input, 3 output
// channels, 3 x 3 kernel, pads 1, INT16 bias, relu and a right shift of 2
// into UINT8, checked against a plain loop's bytes.
void demo_conv_quant_sym() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x700000;
    const uint64_t x_at = base, w_at = base + 0x1000, b_at = base + 0x2000, y_at = base + 0x3000;
    // A is the block size of the weight layout: each kernel position holds 64 input-channel slots,
    // of which this demo uses IC = 2.
    constexpr int IC = 2, H = 4, W = 4, OC = 3, K = 3, A = 64;
    std::vector<int8_t> x(IC * H * W), w(OC * IC * K * K);
    std::vector<int16_t> bias(OC);
    for (size_t i = 0; i < x.size(); i++) x[i] = (int8_t)((int)(i * 7 % 19) - 9);
    for (size_t i = 0; i < w.size(); i++) w[i] = (int8_t)((int)(i * 5 % 11) - 5);
    for (int o = 0; o < OC; o++) bias[o] = (int16_t)(o * 40 - 30);
    // Weights per output channel: kernel row, kernel column, a block of 64
    // input channels (the unused ones 0).
    std::vector<int8_t> wg(OC * K * K * A, 0);
    // Reorders the plain weights into the layout the request reads. For o = 1, i = 1, t = 4 the
    // value moves from w[31] to wg[(9 + 4) x 64 + 1] = wg[833]. The other 62 slots of each block
    // keep the zeros they were created with.
    for (int o = 0; o < OC; o++)
        for (int i = 0; i < IC; i++)
            for (int t = 0; t < K * K; t++)
                wg[(o * K * K + t) * A + i] = w[(o * IC + i) * K * K + t];
    qk_host_s2d(kNode, x_at, x.data(), x.size());
    // The blocked copy is what goes to the node. The plain array w is kept for the reference loop
    // further down.
    qk_host_s2d(kNode, w_at, wg.data(), wg.size());
    qk_host_s2d(kNode, b_at, bias.data(), bias.size() * 2);
    // Outputs are one byte each here, so the area is 48 bytes and 4 guard bytes.
    const std::vector<uint8_t> clear = guard_fill(y_at, OC * H * W + 4);

    qk_api_conv_quant_sym_t rec = {};
    set_conv_3x3_same(rec, x_at, w_at, b_at, y_at, IC, H, W, OC);
    rec.if_relu = 1;
    rec.rshift = 2;
    rec.input_dtype = QK_DTYPE_INT8;
    rec.weight_dtype = QK_DTYPE_INT8;
    rec.bias_dtype = QK_DTYPE_INT16;
    rec.output_dtype = QK_DTYPE_UINT8;
    check(qk_host_request(kNode, QK_API_ID_CONV_QUANT_SYM, &rec, sizeof(rec)) == 0,
          "int8 convolution (17) answers 0");

    std::vector<uint8_t> expected(OC * H * W + 4, 0xee);
    for (int o = 0; o < OC; o++)
        for (int r = 0; r < H; r++)
            for (int c = 0; c < W; c++) {
                int64_t s = bias[o];
                for (int i = 0; i < IC; i++)
                    for (int ky = 0; ky < K; ky++)
                        for (int kx = 0; kx < K; kx++) {
                            const int yy = r + ky - 1, xx = c + kx - 1;
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                            // The reference reads the weights in the plain layout, so a mistake in
                            // the reordering shows up as a mismatch between the two sides.
                            s += x[(i * H + yy) * W + xx] * w[((o * IC + i) * K + ky) * K + kx];
                        }
                // Relu acts on the full sum before the shift, so the rounding step below only sees
                // values of 0 or more.
                if (s < 0) s = 0;
                // A sum of 6 is 1.5 after the division by 4 and gives (3 + 1) >> 1 = 2, while 5 is
                // 1.25 and gives (2 + 1) >> 1 = 1.
                s = ((s >> 1) + 1) >> 1;  // shift 2 rounding half up
                expected[(o * H + r) * W + c] = (uint8_t)(s > 255 ? 255 : s);
            }
    check(read_global(y_at, expected.size()) == expected,
          "int8 convolution: 3 x 4 x 4 UINT8 outputs of bias + window sum, relu, shift 2");
}

// Int8 depthwise convolution (id 19): every channel its own 3 x 3 kernel.
void demo_depthwise_fix8b() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x780000;
    const uint64_t x_at = base, w_at = base + 0x1000, b_at = base + 0x2000, y_at = base + 0x3000;
    constexpr int C = 3, H = 5, W = 5, K = 3;
    std::vector<int8_t> x(C * H * W), w(C * K * K);
    // The bias is INT32 in this request, so it is uploaded with 4 bytes per channel.
    std::vector<int32_t> bias(C);
    for (size_t i = 0; i < x.size(); i++) x[i] = (int8_t)((int)(i * 11 % 23) - 11);
    for (size_t i = 0; i < w.size(); i++) w[i] = (int8_t)((int)(i * 3 % 7) - 3);
    for (int c = 0; c < C; c++) bias[c] = c * 9 - 7;
    qk_host_s2d(kNode, x_at, x.data(), x.size());
    qk_host_s2d(kNode, w_at, w.data(), w.size());
    qk_host_s2d(kNode, b_at, bias.data(), bias.size() * 4);
    const std::vector<uint8_t> clear = guard_fill(y_at, C * H * W + 4);

    qk_api_depthwise_fix8b_normal_t rec = {};
    set_dw_3x3_same(rec, x_at, w_at, b_at, y_at);
    rec.input_n = 1;
    rec.input_c = C;
    rec.input_h = H;
    rec.input_w = W;
    rec.rshift = 1;
    // Input, weight and bias are all marked as signed, which the data needs: inputs run from -11
    // to 11, weights from -3 to 3, and the first bias is -7.
    rec.input_sign = rec.weight_sign = rec.bias_sign = 1;
    rec.output_dtype = QK_DTYPE_INT8;
    // The rounding rule is part of the record, and the reference loop has to follow the same one.
    rec.round_mode = QK_RM_HALF_UP;
    check(qk_host_request(kNode, QK_API_ID_DEPTHWISE_FIX8B_NORMAL, &rec, sizeof(rec)) == 0,
          "int8 depthwise convolution (19) answers 0");

    std::vector<uint8_t> expected(C * H * W + 4, 0xee);
    for (int c = 0; c < C; c++)
        for (int r = 0; r < H; r++)
            for (int q = 0; q < W; q++) {
                int64_t s = bias[c];
                for (int ky = 0; ky < K; ky++)
                    for (int kx = 0; kx < K; kx++) {
                        const int yy = r + ky - 1, xx = q + kx - 1;
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                        s += x[(c * H + yy) * W + xx] * w[(c * K + ky) * K + kx];
                    }
                // Adding half the divisor before the shift sends ties upwards: 3 gives 4 >> 1 = 2
                // and -3 gives -2 >> 1 = -1.
                s = (s + 1) >> 1;  // shift 1 rounding half up
                s = s < -128 ? -128 : s > 127 ? 127 : s;
                expected[(c * H + r) * W + q] = (uint8_t)(int8_t)s;
            }
    check(read_global(y_at, expected.size()) == expected,
          "int8 depthwise convolution: 3 x 5 x 5 INT8 outputs of bias + window sum, shift 1");
}

// Quantised division (id 64): INT32 values divided by a constant, rounded.
void demo_quant_div() {
    const uint64_t in = GLOBAL_MEM_START_ADDR + 0x800000, out = in + 0x1000;
    // 7 and -7 are the telling pair. Their halves 3.5 and -3.5 must become 4 and -4, whereas
    // rounding half up would turn the second into -3.
    const std::vector<int32_t> x = {7, -7, 100, -100, 0, 999998};
    qk_host_s2d(kNode, in, x.data(), x.size() * 4);
    qk_api_quant_div_t qd = {};
    qd.input_global_addr = in;
    qd.output_global_addr = out;
    qd.count = x.size();
    qd.divisor = 2;
    qd.quant_mode = 2;
    qd.input_dtype = qd.output_dtype = QK_DTYPE_INT32;
    check(qk_host_request(kNode, QK_API_ID_QUANT_DIV, &qd, sizeof(qd)) == 0,
          "quantised division (64) answers 0");
    // Quotients rounded half away from zero.
    const std::vector<int32_t> y = {4, -4, 50, -50, 0, 499999};
    std::vector<uint8_t> expected(y.size() * 4);
    memcpy(expected.data(), y.data(), expected.size());
    check(read_global(out, expected.size()) == expected,
          "quantised division: 7, -7, 100, -100, 0, 999998 by 2, rounded half away from zero");
}

// Broadcast binary (id 71): A (2, 3) plus B (1, 3) in FP32, B's row added
// to each row of A.
void demo_bcbinary() {
    // The three buffers lie 0x100 bytes apart, which is ample for 24, 12 and 28 bytes.
    const uint64_t a_at = GLOBAL_MEM_START_ADDR + 0x900000, b_at = a_at + 0x100,
                   r_at = a_at + 0x200;
    const float a[6] = {1.0f, 2.0f, 3.0f, -4.0f, 5.5f, 0.25f}, b[3] = {10.0f, -2.0f, 0.5f};
    qk_host_s2d(kNode, a_at, a, sizeof(a));
    qk_host_s2d(kNode, b_at, b, sizeof(b));
    const std::vector<uint8_t> clear = guard_fill(r_at, 28);
    qk_api_bcbinary_float_t rec = {};
    rec.A_global_addr = a_at;
    rec.B_global_addr = b_at;
    rec.R_global_addr = r_at;
    rec.A_shape[0] = 2;
    rec.A_shape[1] = 3;
    // A size of 1 where A has 2 is what makes B repeat over the rows of A.
    rec.B_shape[0] = 1;
    rec.B_shape[1] = 3;
    rec.dims = 2;
    rec.dtype = QK_DTYPE_FP32;
    rec.binary_type = 0;
    check(qk_host_request(kNode, QK_API_ID_BCBINARY_FLOAT, &rec, sizeof(rec)) == 0,
          "broadcast binary (71) answers 0");
    // The second row reuses the same b: -4 + 10 = 6, 5.5 - 2 = 3.5 and 0.25 + 0.5 = 0.75. Each sum
    // is exact in FP32.
    const float sum[6] = {11.0f, 0.0f, 3.5f, 6.0f, 3.5f, 0.75f};
    std::vector<uint8_t> expected(28, 0xee);
    memcpy(expected.data(), sum, sizeof(sum));
    check(read_global(r_at, expected.size()) == expected,
          "broadcast binary: (2, 3) plus (1, 3) in FP32, the bytes behind untouched");
}

// Where (id 53): the coordinates of the non-zero elements of a 2 x 3 tensor
// and their count.
void demo_where() {
    const uint64_t in = GLOBAL_MEM_START_ADDR + 0x980000, out = in + 0x1000,
                   count_at = in + 0x2000, buffer = in + 0x3000;
    const std::vector<float> x = {0.0f, 1.5f, -0.0f, 0.0f, 0.0f, -2.0f};
    qk_host_s2d(kNode, in, x.data(), x.size() * 4);
    // Two tuples of two words take 16 bytes, so 8 guard bytes would show a third tuple written by
    // mistake.
    std::vector<uint8_t> behind = guard_fill(out, 24);
    qk_api_where_t wr = {};
    wr.input_global_addr = in;
    wr.output_global_addr = out;
    wr.count_global_addr = count_at;
    wr.buffer_global_addr = buffer;
    wr.shape[0] = 2;
    wr.shape[1] = 3;
    wr.dims = 2;
    wr.order = 0;
    wr.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_WHERE, &wr, sizeof(wr)) == 0, "where (53) answers 0");
    // Tuples (0, 1) and (1, 2), then the untouched bytes; -0.0 is zero.
    const uint32_t tuples[4] = {0, 1, 1, 2};
    std::vector<uint8_t> expected(behind);
    memcpy(expected.data(), tuples, sizeof(tuples));
    check(read_global(out, expected.size()) == expected,
          "where: 2 x 3 FP32 with -0.0 gives the tuples (0, 1) and (1, 2), the bytes behind them "
          "untouched");
    // The count is a 32-bit word compared as bytes, low byte first.
    const std::vector<uint8_t> two = {2, 0, 0, 0};
    check(read_global(count_at, 4) == two, "where: count 2");
}

// A float softmax (id 20) over the middle of (3, 10, 2), checked against a
// double-precision softmax within a relative 1e-5.
void demo_softmax() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xb00000;
    const uint64_t in_at = base, out_at = base + 0x1000;
    float in[60];
    // The inputs run from -4.0 to about 4.14, with the factor 7 scattering them so that the
    // maximum is not at a fixed place in each row.
    for (int i = 0; i < 60; i++) in[i] = 0.37f * (float)((i * 7) % 23) - 4.0f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_api_softmax_t r = {};
    r.input_global_addr = in_at;
    r.output_global_addr = out_at;
    r.outer_num = 3;
    r.chns = 10;
    r.inner_num = 2;
    r.scale = 1.0f;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_SOFTMAX, &r, sizeof(r)) == 0, "softmax (20) answers 0");
    float out[60];
    qk_host_d2s(kNode, out, out_at, sizeof(out));
    bool ok = true;
    for (int o = 0; o < 3; o++)
        for (int i = 0; i < 2; i++) {
            // Subtracting the largest input m from each exponent keeps every term at 1 or below.
            // The common factor cancels in the quotient, so the result is the same softmax.
            double m = -1e300, sum = 0;
            // The ten values of one softmax lie inner_num = 2 elements apart. For o = 1 and i = 1
            // they are the elements 21, 23 and so on up to 39.
            for (int c = 0; c < 10; c++) m = std::max(m, (double)in[(o * 10 + c) * 2 + i]);
            for (int c = 0; c < 10; c++) sum += std::exp((double)in[(o * 10 + c) * 2 + i] - m);
            for (int c = 0; c < 10; c++) {
                const int k = (o * 10 + c) * 2 + i;
                const double want = std::exp((double)in[k] - m) / sum;
                // The test is written as a negated <= so that a NaN in the output fails it. With a
                // plain > a NaN would pass unnoticed.
                if (!(std::fabs(out[k] - want) <= 1e-5 * want)) ok = false;
            }
        }
    check(ok, "softmax: 3 rows of 10 x 2 FP32 values within a relative 1e-5");
}

// Layer norm (id 81): 4 rows of 24 FP32 values with weight, bias, means and
// rstd; the shape array goes into global memory first, as the record names it.
void demo_layer_norm() {
    // demo_pooling uses the start of the same area earlier in the run. That does no harm, since
    // the shape and the inputs are written afresh here before the request.
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xf80000;
    const uint64_t shape_at = base, in_at = base + 0x1000, w_at = base + 0x2000,
                   b_at = base + 0x3000, out_at = base + 0x4000, mean_at = base + 0x5000,
                   rstd_at = base + 0x6000;
    const int rows = 4, inner = 24;
    const int32_t shape[2] = {rows, inner};
    float in[rows * inner], w[inner], b[inner];
    for (int i = 0; i < rows * inner; i++) in[i] = 0.25f * (float)((i * 11) % 17) + (float)(i / inner);
    for (int i = 0; i < inner; i++) w[i] = 0.5f + 0.0625f * (float)i;
    for (int i = 0; i < inner; i++) b[i] = 0.125f * (float)(i % 5) - 0.25f;
    // The record carries the address of the shape and not the shape itself, so the array has to be
    // in global memory before the request is posted.
    qk_host_s2d(kNode, shape_at, shape, sizeof(shape));
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_host_s2d(kNode, w_at, w, sizeof(w));
    qk_host_s2d(kNode, b_at, b, sizeof(b));
    qk_api_layer_norm_t r = {};
    r.input_global_addr = in_at;
    r.weight_global_addr = w_at;
    r.bias_global_addr = b_at;
    r.output_global_addr = out_at;
    r.mean_global_addr = mean_at;
    r.rstd_global_addr = rstd_at;
    r.shape_global_addr = shape_at;
    r.dims = 2;
    // Axis 1 of (4, 24) means that each row of 24 values gets its own mean and deviation, which
    // gives 4 entries in the mean and rstd outputs.
    r.axis = 1;
    r.eps = 1e-5f;
    r.affine = 3;
    r.need_mean = 1;
    r.need_rstd = 1;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_LAYER_NORM, &r, sizeof(r)) == 0,
          "layer norm (81) answers 0");
    float out[rows * inner], mean[rows], rstd[rows];
    qk_host_d2s(kNode, out, out_at, sizeof(out));
    qk_host_d2s(kNode, mean, mean_at, sizeof(mean));
    qk_host_d2s(kNode, rstd, rstd_at, sizeof(rstd));
    // The tolerance is relative to the wanted value, but never below 1e-5 x floor. A floor of 0
    // makes it purely relative. The normalised outputs use 1.0, because they can land near 0 after
    // a cancellation: a wanted 0.2 is then allowed 1e-5 and not 2e-6.
    auto near = [](double got, double want, double floor) {
        return std::fabs(got - want) <= 1e-5 * std::max(std::fabs(want), floor);
    };
    bool ok = true;
    for (int o = 0; o < rows; o++) {
        double m = 0, v = 0;
        for (int i = 0; i < inner; i++) m += in[o * inner + i];
        m /= inner;
        for (int i = 0; i < inner; i++) v += (in[o * inner + i] - m) * (in[o * inner + i] - m);
        // The variance divides by all 24 values, not by 23, and eps is added under the root. The
        // request's rstd output must follow the same two conventions.
        const double rs = 1.0 / std::sqrt(v / inner + 1e-5);
        ok = ok && near(mean[o], m, 0.0) && near(rstd[o], rs, 0.0);
        for (int i = 0; i < inner; i++)
            ok = ok && near(out[o * inner + i], (in[o * inner + i] - m) * rs * w[i] + b[i], 1.0);
    }
    check(ok, "layer norm: 4 rows of 24 FP32 values, their means and rstd within a relative 1e-5");
}

// Pixel norm (id 86): (2, 5, 2, 3) FP32 with weight and bias, every pixel
// normalised over its 5 channels; the shape array goes into global memory
// first, as the record names it.
void demo_pixel_norm() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xfc0000;
    const uint64_t shape_at = base, in_at = base + 0x1000, w_at = base + 0x2000,
                   b_at = base + 0x3000, out_at = base + 0x4000;
    // P is the 2 x 3 pixels of one plane folded into a single index, since the position of a pixel
    // plays no part in the result.
    const int N = 2, C = 5, P = 6;
    const int32_t shape[4] = {N, C, 2, 3};
    float in[N * C * P], w[C], b[C];
    for (int i = 0; i < N * C * P; i++) in[i] = 0.5f * (float)((i * 13) % 11) - 1.0f;
    // Weight and bias hold one value per channel here, in contrast to the layer norm, where they
    // have one per position in the row.
    for (int c = 0; c < C; c++) w[c] = 0.75f + 0.125f * (float)c;
    for (int c = 0; c < C; c++) b[c] = 0.25f * (float)c - 0.5f;
    qk_host_s2d(kNode, shape_at, shape, sizeof(shape));
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_host_s2d(kNode, w_at, w, sizeof(w));
    qk_host_s2d(kNode, b_at, b, sizeof(b));
    qk_api_pixel_norm_t r = {};
    r.input_global_addr = in_at;
    r.weight_global_addr = w_at;
    r.bias_global_addr = b_at;
    r.output_global_addr = out_at;
    r.shape_global_addr = shape_at;
    r.dims = 4;
    r.eps = 1e-5f;
    r.affine = 3;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_PIXEL_NORM, &r, sizeof(r)) == 0,
          "pixel norm (86) answers 0");
    float out[N * C * P];
    qk_host_d2s(kNode, out, out_at, sizeof(out));
    bool ok = true;
    for (int n = 0; n < N; n++)
        for (int p = 0; p < P; p++) {
            double m = 0, v = 0;
            // The channels of one pixel lie P = 6 elements apart. For n = 1 and p = 2 the first is
            // element 5 x 6 + 2 = 32 and the next is 38.
            for (int c = 0; c < C; c++) m += in[(n * C + c) * P + p];
            m /= C;
            for (int c = 0; c < C; c++)
                v += (in[(n * C + c) * P + p] - m) * (in[(n * C + c) * P + p] - m);
            const double rs = 1.0 / std::sqrt(v / C + 1e-5);
            for (int c = 0; c < C; c++) {
                const double want = (in[(n * C + c) * P + p] - m) * rs * w[c] + b[c];
                // The allowed error is 1e-5 of the wanted value or 1e-5 outright, whichever is
                // larger, and the negated <= also rejects a NaN.
                if (!(std::fabs(out[(n * C + c) * P + p] - want) <=
                      1e-5 * std::max(std::fabs(want), 1.0)))
                    ok = false;
            }
        }
    check(ok, "pixel norm: 2 x 6 pixels of 5 FP32 channels within a relative 1e-5");
}

// Top-k (id 37): the two largest of each of two FP32 rows, with positions.
void demo_topk() {
    const uint64_t in = GLOBAL_MEM_START_ADDR + 0xd00000, out = in + 0x1000, idx = in + 0x2000;
    const std::vector<float> x = {3.0f, 1.0f, 3.0f, 2.0f, 0.5f, 4.0f, -1.0f, 4.0f};
    qk_host_s2d(kNode, in, x.data(), x.size() * 4);
    const std::vector<uint8_t> behind = guard_fill(out, 20);
    // The positions get the same 20 guard bytes as the values: 16 for the answer and one word
    // behind it.
    qk_host_s2d(kNode, idx, behind.data(), behind.size());
    qk_api_topk_t tk = {};
    tk.input_data_addr = in;
    tk.output_data_addr = out;
    tk.output_index_addr = idx;
    tk.k = 2;
    tk.descending = 1;
    tk.batch = 2;
    tk.length = 4;
    tk.stride = 4;
    tk.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_TOPK, &tk, sizeof(tk)) == 0, "top-k (37) answers 0");
    // Rows (3, 1, 3, 2) and (0.5, 4, -1, 4): the two largest, ties by position.
    const float values[4] = {3.0f, 3.0f, 4.0f, 4.0f};
    // Equal values are listed by rising position, so the two 3s of the first row give 0 then 2.
    // Positions count from the start of each row, which is why the second row gives 1 and 3 and
    // not 5 and 7.
    const uint32_t positions[4] = {0, 2, 1, 3};
    std::vector<uint8_t> expected(behind);
    memcpy(expected.data(), values, sizeof(values));
    check(read_global(out, expected.size()) == expected,
          "top-k: k 2 of two FP32 rows gives (3, 3) and (4, 4), the bytes behind untouched");
    // The positions take 16 bytes just as the values did, so they replace them completely and the
    // guard word at the end stays valid.
    memcpy(expected.data(), positions, sizeof(positions));
    check(read_global(idx, expected.size()) == expected,
          "top-k: their positions (0, 2) and (1, 3)");
}

// A triangularize request (id 73): the upper triangle of a 3 x 4 FP32 matrix
// above its main diagonal, the bytes behind it untouched.
void demo_triangularize() {
    const uint64_t in = GLOBAL_MEM_START_ADDR + 0xb80000, out = in + 0x1000;
    float x[12];
    for (int i = 0; i < 12; i++) x[i] = (float)(i + 1);
    qk_host_s2d(kNode, in, x, sizeof(x));
    // The matrix takes 48 bytes, which leaves 16 guard bytes.
    std::vector<uint8_t> behind = guard_fill(out, 64);
    qk_api_triangularize_t r = {};
    r.input_global_addr = in;
    r.output_global_addr = out;
    r.shape[0] = 3;
    r.shape[1] = 4;
    r.dims = 2;
    r.is_upper = 1;
    // With diagonal 1 an element is kept when its column is at least its row plus 1, so the main
    // diagonal itself (1, 6, 11) is cleared.
    r.diagonal = 1;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_TRIANGULARIZE, &r, sizeof(r)) == 0,
          "triangularize (73) answers 0");
    // The dropped elements must be written as zeros. Had the request merely skipped them, the
    // guard bytes would still be there and the comparison would fail.
    const float kept[12] = {0, 2, 3, 4, 0, 0, 7, 8, 0, 0, 0, 12};
    std::vector<uint8_t> expected(behind);
    memcpy(expected.data(), kept, sizeof(kept));
    check(read_global(out, expected.size()) == expected,
          "triangularize: 3 x 4 FP32 upper above the diagonal keeps 2 3 4 7 8 12, the bytes "
          "behind untouched");
}

// ROI align (id 52): a 3 x 3 FP32 plane of 3y + x, one ROI over (0, 0) to
// (2, 2), 2 x 2 bins of 2 x 2 samples: each bin's mean is 3(ph + 0.5) +
// (pw + 0.5), exactly.
void demo_roi_align() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xe00000;
    const uint64_t x_at = base, r_at = base + 0x1000, y_at = base + 0x2000;
    // The plane is linear in x and y, so bilinear interpolation reproduces it exactly and the
    // expected means need no tolerance.
    float plane[9];
    for (int i = 0; i < 9; i++) plane[i] = (float)i;
    // The first value selects the image, here the only one, and the other four are the corners of
    // the box.
    const float roi[5] = {0, 0, 0, 2, 2};
    qk_host_s2d(kNode, x_at, plane, sizeof(plane));
    qk_host_s2d(kNode, r_at, roi, sizeof(roi));
    const std::vector<uint8_t> clear = guard_fill(y_at, 32);
    qk_api_roi_align_t r = {};
    r.input_addr = x_at;
    r.rois_addr = r_at;
    r.output_addr = y_at;
    r.input_n = 1, r.input_c = 1, r.input_h = 3, r.input_w = 3;
    r.roi_num = 1, r.roi_len = 5, r.pooled_height = 2, r.pooled_width = 2;
    r.spatial_scale = 1.0f;
    // Each bin is 1 x 1, so its samples lie at 0.25 and 0.75 from its edge in both directions and
    // average to the bin's centre. Bin (1, 0) is centred on y = 1.5, x = 0.5 and gives 3 x 1.5 +
    // 0.5 = 5.
    r.sampling_ratio = 2;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_ROI_ALIGN, &r, sizeof(r)) == 0,
          "ROI align (52) answers 0");
    std::vector<uint8_t> expected(32, 0xee);
    const float want[4] = {2, 3, 5, 6};
    memcpy(expected.data(), want, sizeof(want));
    check(read_global(y_at, expected.size()) == expected,
          "ROI align: bins 2, 3, 5, 6, the bytes behind untouched");
}

// Id 56: a rotate of five INT32 values by 2 towards the end, the word behind
// them untouched.
void demo_requant_float() {
    const uint64_t in_at = GLOBAL_MEM_START_ADDR + 0xd80000;
    const uint64_t out_at = GLOBAL_MEM_START_ADDR + 0xd81000;
    const int32_t values[6] = {5, -5, 7, 1, -1, 200};
    qk_host_s2d(kNode, in_at, values, sizeof(values));
    // The results are INT8, so they fill only 6 of the 24 bytes. Output written as 32-bit words
    // would spill into the remaining 18.
    std::vector<uint8_t> expected = guard_fill(out_at, 24);
    qk_api_requant_float_t rec = {};
    rec.input_global_addr = in_at;
    rec.output_global_addr = out_at;
    rec.n = rec.c = rec.h = 1;
    rec.w = 6;
    rec.scale = 0.5f;
    rec.offset = 3;
    rec.input_dtype = QK_DTYPE_INT32;
    rec.output_dtype = QK_DTYPE_INT8;
    rec.mode = 0;
    check(qk_host_request(kNode, QK_API_ID_REQUANT_FLOAT, &rec, sizeof(rec)) == 0,
          "requant float (36) answers 0");
    // Rounding comes before the offset: 5 x 0.5 = 2.5 becomes 3 and then 6, while -5 x 0.5 = -2.5
    // becomes -3 and then 0. Adding 3 first would turn -2.5 into 0.5, which rounds to 1.
    const int8_t want[6] = {6, 0, 7, 4, 2, 103};
    memcpy(expected.data(), want, sizeof(want));
    check(read_global(out_at, 24) == expected,
          "requant float: (5, -5, 7, 1, -1, 200) x 0.5 rounded half away from zero, plus 3, "
          "gives INT8 (6, 0, 7, 4, 2, 103), the bytes behind untouched");
}

// The shift request (id 56) on a one-dimensional tensor, in the mode that rotates: elements pushed
// out at the end come back at the start. The 20 result bytes are compared together with the guard
// word behind them.
void demo_shift() {
    const uint64_t in = GLOBAL_MEM_START_ADDR + 0xc80000;
    const uint64_t out = GLOBAL_MEM_START_ADDR + 0xc81000;
    const int32_t values[5] = {10, 11, 12, 13, 14};
    qk_host_s2d(kNode, in, values, sizeof(values));
    std::vector<uint8_t> behind = guard_fill(out, 24);
    qk_api_shift_t sr = {};
    sr.input_global_addr = in;
    sr.output_global_addr = out;
    sr.shape[0] = 5;
    sr.dims = 1;
    sr.axis = 0;
    sr.mode = 3;
    sr.count = 2;
    sr.dtype = QK_DTYPE_INT32;
    check(qk_host_request(kNode, QK_API_ID_SHIFT, &sr, sizeof(sr)) == 0, "shift (56) answers 0");
    // The element at i moves to (i + 2) mod 5, so 10 goes from place 0 to place 2 and 13 from
    // place 3 to place 0.
    const int32_t rotated[5] = {13, 14, 10, 11, 12};
    std::vector<uint8_t> expected(behind);
    memcpy(expected.data(), rotated, sizeof(rotated));
    check(read_global(out, expected.size()) == expected,
          "shift: (10, 11, 12, 13, 14) rotated by 2 towards the end gives (13, 14, 10, 11, 12), "
          "the bytes behind untouched");
}

// Id 3: 2 x 2 average pooling at stride 2 of one 4 x 4 FP32 plane holding
// 0 .. 15, checked against the expected bytes.
void demo_pooling() {
    const uint64_t in_at = GLOBAL_MEM_START_ADDR + 0xf80000, out_at = in_at + 0x100;
    float in[16];
    for (int i = 0; i < 16; i++) in[i] = (float)i;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    const std::vector<uint8_t> clear = guard_fill(out_at, 32);
    qk_api_pooling_parallel_t rec = {};
    rec.input_global_addr = in_at;
    rec.output_global_addr = out_at;
    rec.n = 1, rec.c = 1, rec.h = 4, rec.w = 4;
    // The output size is given by the caller and has to agree with the window: (4 - 2) / 2 + 1 = 2
    // in each direction. The pads stay 0 from the zeroed record.
    rec.output_h = 2, rec.output_w = 2;
    rec.kh = 2, rec.kw = 2;
    rec.stride_h = 2, rec.stride_w = 2;
    rec.dilation_h = 1, rec.dilation_w = 1;
    rec.is_avg_pooling = 1;
    rec.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_POOLING_PARALLEL, &rec, sizeof(rec)) == 0,
          "pooling (3) answers 0");
    std::vector<uint8_t> expected(clear);
    // The first window holds 0, 1, 4 and 5, whose mean is 10 / 4 = 2.5. The one below it holds 8,
    // 9, 12 and 13 and gives 42 / 4 = 10.5.
    const float means[4] = {2.5f, 4.5f, 10.5f, 12.5f};
    memcpy(expected.data(), means, sizeof(means));
    check(read_global(out_at, expected.size()) == expected,
          "pooling: 2 x 2 means 2.5, 4.5, 10.5, 12.5 of 0 .. 15, the bytes behind untouched");
}

// Id 82: a 3 x 3 FP32 image from the columns of a 2 x 2 kernel at stride 1,
// overlapping windows summed, the bytes behind untouched.
void demo_col2im() {
    const uint64_t col_at = GLOBAL_MEM_START_ADDR + 0xe80000;
    const uint64_t img_at = GLOBAL_MEM_START_ADDR + 0xe81000;
    float col[16];
    // The 16 values are 4 kernel positions by 4 window positions, with the kernel position as the
    // outer index.
    for (int i = 0; i < 16; i++) col[i] = (float)i;
    qk_host_s2d(kNode, col_at, col, sizeof(col));
    const std::vector<uint8_t> clear = guard_fill(img_at, 48);
    qk_api_col2im_t r = {};
    r.col_global_addr = col_at;
    r.img_global_addr = img_at;
    r.img_shape[0] = 1, r.img_shape[1] = 1, r.img_shape[2] = 3, r.img_shape[3] = 3;
    r.kernel[0] = r.kernel[1] = 2;
    r.stride[0] = r.stride[1] = 1;
    r.dilation[0] = r.dilation[1] = 1;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_COL2IM, &r, sizeof(r)) == 0, "col2im (82) answers 0");
    std::vector<uint8_t> expected(48, 0xee);
    // The centre pixel lies in all four windows and collects 3 + 6 + 9 + 12 = 30. The pixel to the
    // right of the top left corner lies in two and gets 1 + 4 = 5, and a corner such as the last
    // one gets a single value, 15.
    const float want[9] = {0, 5, 5, 10, 30, 20, 10, 25, 15};
    memcpy(expected.data(), want, sizeof(want));
    check(read_global(img_at, expected.size()) == expected,
          "col2im: image 0, 5, 5, 10, 30, 20, 10, 25, 15, the bytes behind untouched");
}

// Deformable gather (id 77) of a 3 x 3 FP32 image 0 .. 8 with a 2 x 2
// kernel and every sample moved half a row down: between two rows the mean
// of both, on the last row (repeated below it, mode 1) the row itself.
void demo_deform_gather() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0xf40000;
    const uint64_t in_at = base, off_at = base + 0x400, out_at = base + 0x800,
                   buf_at = base + 0xc00;
    // The offsets hold a row part and a column part for each of the 4 kernel positions, and each
    // part has one value for each of the 4 window positions.
    float in[9], off[2 * 4 * 4];
    for (int i = 0; i < 9; i++) in[i] = (float)i;
    // Row and column parts alternate, which is what offset_interleave announces: an even m is a
    // row offset of 0.5 and an odd m a column offset of 0.
    for (int m = 0; m < 8; m++)
        for (int v = 0; v < 4; v++) off[m * 4 + v] = m % 2 == 0 ? 0.5f : 0.0f;
    qk_host_s2d(kNode, in_at, in, sizeof(in));
    qk_host_s2d(kNode, off_at, off, sizeof(off));
    guard_fill(out_at, 128);
    qk_api_deform_gather_t r = {};
    r.input_global_addr = in_at;
    r.offset_global_addr = off_at;
    r.output_global_addr = out_at;
    r.buffer_global_addr = buf_at;
    r.input_n = r.input_c = 1;
    r.input_h = r.input_w = 3;
    r.deform_groups = 1;
    r.kernel_h = r.kernel_w = 2;
    r.stride_h = r.stride_w = 1;
    r.dilation_h = r.dilation_w = 1;
    r.mode = DEFORM_TORCH_CAFFE2_MODE;
    r.offset_interleave = 1;
    r.dtype = QK_DTYPE_FP32;
    check(qk_host_request(kNode, QK_API_ID_DEFORM_GATHER, &r, sizeof(r)) == 0,
          "deform gather (77) answers 0");
    std::vector<uint8_t> expected(128, 0xee);
    for (int k = 0; k < 4; k++)
        for (int v = 0; v < 4; v++) {
            // v is the window position and k the kernel position, both folded from 2 x 2, so their
            // rows and columns simply add up.
            const int row = v / 2 + k / 2, col = v % 2 + k % 2;
            // Half way between two rows the value is the upper one plus 1.5, because rows differ
            // by 3. For k = 3 and v = 0 that is 4 + 1.5 = 5.5. For k = 2 and v = 2 the sample is
            // on row 2 and gives 6.
            const float y = row < 2 ? (float)(row * 3 + col) + 1.5f : (float)(6 + col);
            memcpy(&expected[4 * (k * 4 + v)], &y, 4);
        }
    check(read_global(out_at, expected.size()) == expected,
          "deform gather: 2 x 2 kernel, samples half a row down, 16 FP32 columns, the bytes "
          "behind untouched");
}

// Runs the whole demo on one opened node. Requests go one at a time through qk_host_request, so
// each answer belongs to the request just made. A failed check does not end the run, and only a
// node that does not open does.
int run_demo() {
    if (qk_host_open(kNode, kDefaultGlobalMem) != 0) return 1;
    check(true, "node 0 open with 16 MiB of global memory, firmware ready");

    // Profiling has to be on before the read-out below, which expects to find the start record of
    // a new timeline.
    const qk_api_set_profile_t on = {1};
    check(qk_host_request(kNode, QK_API_ID_SET_PROFILE_ENABLE, &on, sizeof(on)) == 0,
          "profiling on (986) answers 0");

    // Read the time records back: the fresh timeline holds its start record.
    const uint64_t out_addr = GLOBAL_MEM_START_ADDR + 0x1000;
    // Two header words take 8 bytes, which leaves 32 bytes for record data.
    const uint32_t out_size = 40;
    // Filling the buffer with 0xee first means that a read-out which wrote nothing cannot pass for
    // a valid header.
    std::vector<uint8_t> out(out_size, 0xee);
    qk_host_s2d(kNode, out_addr, out.data(), out.size());
    qk_api_get_profile_data_t rd = {};
    rd.output_addr = out_addr;
    rd.output_size = out_size;
    rd.offset = 0;
    rd.data_kind = 0;
    check(qk_host_request(kNode, QK_API_ID_GET_PROFILE_DATA, &rd, sizeof(rd)) == 0,
          "profile read-out (987) answers 0");
    qk_host_d2s(kNode, out.data(), out_addr, out.size());
    // The fields are taken out with memcpy, since the byte buffer promises no alignment for the
    // words or the record.
    uint32_t copied, total;
    profile_time_record start;
    memcpy(&copied, out.data(), 4);
    memcpy(&total, out.data() + 4, 4);
    memcpy(&start, out.data() + 8, sizeof(start));
    // The first word is what was copied and the second what exists. Both being 32 says that the
    // timeline fitted into the room behind the header.
    check(copied == 32 && total == 32, "read-out header: 32 bytes copied of 32");
    check(start.id == 0 && start.type == PROFILE_TYPE_START && start.info == 0 &&
              start.end_time == 1,
          "start record: id 0, type 0xffffffff, info 0, end 1");

    // A null payload is accepted together with a length of 0. The unknown id still completes like
    // any other request, and the demos that follow show that the node goes on serving.
    check(qk_host_request(kNode, 87, nullptr, 0) == QK_API_RESULT_UNKNOWN_ID,
          "unknown id 87 answers 1008");

    // Profiling is switched off again before the layer requests, so they run without it.
    const qk_api_set_profile_t off = {0};
    check(qk_host_request(kNode, QK_API_ID_SET_PROFILE_ENABLE, &off, sizeof(off)) == 0,
          "profiling off (986) answers 0");

    // Each of the demos below uploads its own inputs and uses fixed addresses. When adding one,
    // choose an area whose contents no later demo still needs.
    demo_fill_and_copies();
    demo_absdiff();
    demo_transpose();
    demo_active_relu();
    demo_batchnorm();
    demo_conv_float();
    demo_depthwise();
    demo_fc();
    demo_fc_fix8b();
    demo_batch_matmul();
    demo_hard_nms();
    demo_conv_quant_sym();
    demo_depthwise_fix8b();
    demo_quant_div();
    demo_bcbinary();
    demo_where();
    demo_softmax();
    demo_reduce();
    demo_topk();
    demo_triangularize();
    demo_roi_align();
    demo_shift();
    demo_requant_float();
    demo_col2im();
    demo_pooling();
    demo_prelu();
    demo_layer_norm();
    demo_pixel_norm();
    demo_deform_gather();
    // The network demo reports through check, so its failures land in the same counter as the ones
    // above.
    qk_runner::demo_network(check);

    qk_host_close(kNode);
    check(true, "quit served, node closed");
    printf("demo: %s\n", g_failures == 0 ? "all checks passed" : "some checks FAILED");
    return g_failures == 0 ? 0 : 1;
}

// ---- the general form ---------------------------------------------------------------

struct load_arg {
    // Kept as given on the command line. Whether the range fits is decided only after all options
    // are known, since the memory size may come later.
    uint64_t addr;
    std::string path;
    // Filled by parse_request, so that an unreadable file is refused before the node opens.
    std::vector<uint8_t> data;
};

// A range to save after the request. It has no data member, because its bytes exist only once the
// request has been served.
struct dump_arg {
    uint64_t addr;
    uint64_t len;
    std::string path;
};

// The checked command line. When parse_request returns it, every file has been read and every
// range lies inside global_mem, so run_request need not check them again.
struct request_args {
    uint32_t api_id = 0;
    std::vector<uint8_t> record;
    uint64_t global_mem = kDefaultGlobalMem;
    bool assert_on = true;
    std::vector<load_arg> loads;
    std::vector<dump_arg> dumps;
};

// fmt must contain exactly one %s, which what fills. A message without a variable part is passed
// as what with the format "%s". The function ends the process, so callers can rely on a condition
// holding after the call.
[[noreturn]] void refuse(const char *fmt, const char *what) {
    fprintf(stderr, "qk_runner: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n");
    exit(kRefused);
}

// Decimal or 0x-prefixed hexadecimal, nothing else: no sign, no blanks, no
// trailing characters, no overflow.
uint64_t parse_number(const char *text, uint64_t max, const char *what) {
    // Only a leading 0x selects base 16. A leading zero alone does not mean octal: 010 is read as
    // 10.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    // This catches both an empty argument and a bare 0x.
    if (*digits == '\0') refuse("%s: not a number", what);
    // The digits are checked by hand because strtoull on its own would accept leading blanks and a
    // sign, and would turn -1 into a huge number.
    for (const char *p = digits; *p; p++) {
        const bool ok = hex ? ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') ||
                               (*p >= 'A' && *p <= 'F'))
                            : (*p >= '0' && *p <= '9');
        if (!ok) refuse("%s: not a number", what);
    }
    // strtoull reports overflow only through errno, so it has to be cleared first. With max at
    // ~0ull, as for addresses, this is the one test that can catch a number that is too large.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > max) refuse("%s: number out of range", what);
    return v;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t max) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) refuse("cannot open %s", path.c_str());
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        // The limit is tested before the block is added, so the vector never grows beyond max
        // bytes however large the file is. A file of exactly max bytes is accepted.
        if (data.size() + n > max) {
            fclose(f);
            refuse("%s does not fit where it goes", path.c_str());
        }
        data.insert(data.end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error. The stream must be asked which
    // one it was before it is closed.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) refuse("cannot read %s", path.c_str());
    return data;
}

// The same test as qk_host_global_range_ok, but against a given size, so it works before a node
// exists. It never forms addr + len, which could overflow. Since len <= size is tested first, size
// - len cannot wrap: with 16 MiB and a length of 0x1000 the offset may be 0xfff000 at most.
bool inside_global(uint64_t addr, uint64_t len, uint64_t size) {
    return addr >= GLOBAL_MEM_START_ADDR && len <= size && addr - GLOBAL_MEM_START_ADDR <= size - len;
}

// Works in two passes. The options are collected first and the files read and ranges checked
// afterwards, because --global-mem may follow a --load or --dump whose limits depend on it. Any
// problem ends the process in refuse.
request_args parse_request(int argc, char **argv) {
    if (argc < 4) refuse("%s", "usage: qk_runner request <api-id> <record-file> [options]");
    request_args a;
    a.api_id = (uint32_t)parse_number(argv[2], 0xffffffffull, "api id");
    // The host runtime would refuse this id as well, but only after the node had been opened.
    if (a.api_id == QK_API_ID_QUIT) refuse("%s", "the quit id is not a request");
    const std::string record_path = argv[3];
    for (int i = 4; i < argc; i++) {
        const std::string opt = argv[i];
        // Each option is taken only when all its values are present. One at the end of the line
        // without them falls through to the last branch and is refused as incomplete.
        if (opt == "--global-mem" && i + 1 < argc) {
            a.global_mem = parse_number(argv[++i], 1ull << 40, "global memory size");
            if (a.global_mem == 0) refuse("%s", "global memory size: 0");
        } else if (opt == "--assert" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "on" && v != "off") refuse("--assert %s: on or off", v.c_str());
            a.assert_on = v == "on";
        } else if (opt == "--load" && i + 2 < argc) {
            load_arg l;
            // Any 64-bit address is accepted at this point. The range test comes once the length
            // of the file is known.
            l.addr = parse_number(argv[i + 1], ~0ull, "load address");
            l.path = argv[i + 2];
            a.loads.push_back(l);
            i += 2;
        } else if (opt == "--dump" && i + 3 < argc) {
            dump_arg d;
            d.addr = parse_number(argv[i + 1], ~0ull, "dump address");
            d.len = parse_number(argv[i + 2], ~0ull, "dump length");
            d.path = argv[i + 3];
            a.dumps.push_back(d);
            i += 3;
        } else {
            refuse("unknown or incomplete option %s", opt.c_str());
        }
    }
    // One byte more than allowed is let through, so that a file of 4085 bytes reaches the clearer
    // message below. Larger ones are already refused while reading.
    a.record = read_file(record_path, MSG_MAX_PAYLOAD_BYTES + 1);
    if (a.record.size() > MSG_MAX_PAYLOAD_BYTES)
        refuse("%s: a record holds at most 4084 bytes", record_path.c_str());
    // The host runtime posts payloads in whole words. An empty file passes this test and gives a
    // request without a payload.
    if (a.record.size() % 4 != 0)
        refuse("%s: a record is a whole number of 4-byte words", record_path.c_str());
    for (load_arg &l : a.loads) {
        // No load can be longer than the whole memory, so that is the reading limit. The exact fit
        // depends on the address and is tested next.
        l.data = read_file(l.path, a.global_mem);
        if (!inside_global(l.addr, l.data.size(), a.global_mem))
            refuse("load of %s: the range is not inside global memory", l.path.c_str());
    }
    for (const dump_arg &d : a.dumps)
        if (!inside_global(d.addr, d.len, a.global_mem))
            refuse("dump to %s: the range is not inside global memory", d.path.c_str());
    return a;
}

// Carries out one request and keeps going after it fails: the dumps are still written and the
// result is still printed, so a refused record can be examined. Only a node that does not open
// ends it early.
int run_request(int argc, char **argv) {
    const request_args a = parse_request(argc, argv);
    // The switch is set before the node opens, so it is already in place when the firmware thread
    // starts and the request arrives.
    if (a.assert_on)
        allow_atomic_cmodel_assert();
    else
        forbid_atomic_cmodel_assert();
    if (qk_host_open(kNode, a.global_mem) != 0) return 1;
    // Loads are copied in the order of the command line, so where two ranges overlap the later one
    // wins.
    for (const load_arg &l : a.loads) qk_host_s2d(kNode, l.addr, l.data.data(), l.data.size());
    const int32_t result =
        qk_host_request(kNode, a.api_id, a.record.data(), (uint32_t)a.record.size());
    int status = result == 0 ? 0 : 1;
    for (const dump_arg &d : a.dumps) {
        // The length was checked against the memory size, so this allocation is no larger than the
        // node's global memory.
        std::vector<uint8_t> data(d.len);
        qk_host_d2s(kNode, data.data(), d.addr, d.len);
        FILE *f = fopen(d.path.c_str(), "wb");
        // A file that did not open is caught before fwrite is reached. A dump of length 0 writes
        // nothing, compares 0 with 0 and leaves an empty file.
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
            fprintf(stderr, "qk_runner: cannot write %s\n", d.path.c_str());
            // A failed dump changes the exit status but does not stop the ones after it, nor the
            // close of the node.
            status = 1;
        }
        if (f) fclose(f);
    }
    const bool counted = a.api_id == QK_API_ID_NMS;
    // The count is read before the close, which releases the node and with it the share registers.
    // For other ids the register is left alone, as they report no count.
    const uint32_t count = counted ? qk_host_result_count(kNode) : 0;
    qk_host_close(kNode);
    printf("result: %d\n", result);
    if (counted) printf("count: %u\n", count);
    return status;
}

void usage() {
    printf("usage: qk_runner demo\n"
           "       qk_runner request <api-id> <record-file> [--global-mem <bytes>] [--assert on|off]\n"
           "                 [--load <addr> <file>]... [--dump <addr> <bytes> <file>]...\n");
}

}  // namespace

int main(int argc, char **argv) {
    // The demo takes no further arguments. With any behind it the call falls through to the usage
    // text and status 2.
    if (argc >= 2 && strcmp(argv[1], "demo") == 0 && argc == 2) return run_demo();
    // The number of arguments is not tested here, because parse_request does that and prints its
    // own message.
    if (argc >= 2 && strcmp(argv[1], "request") == 0) return run_request(argc, argv);
    usage();
    return kRefused;
}
