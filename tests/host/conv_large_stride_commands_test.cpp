// The commands of the large-stride paths of the float convolution (id 18)
// and the float depthwise convolution (id 16), recorded with the model off
// through the host runtime, pinned word for word: every tensor-engine and
// DMA command word and every printed line of a table of cases that walks the
// kernel pieces (even and uneven), the gathered and the line-at-a-time axes,
// the batch, row, column and channel-section searches, windows past the
// image, the partial sums, the accumulation and the refusals. A pin holds the
// command counts and a 64-bit FNV-1a digest of the words and of the text; a
// change of tiling or of any command shows as a changed pin.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "host/conv_float_test_util.h"
#include "host/conv_request_test_util.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_depthwise.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_conv_large_stride_commands_test {

namespace {

using qk_test::conv_geom;
using qk_test::conv_opts;

// Both the size of the opened device memory and the bound that record_case checks its tensors
// against.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr qk_data_type_t F32 = QK_DTYPE_FP32, F16 = QK_DTYPE_FP16, B16 = QK_DTYPE_BFP16;

enum layer_t { CONV, DEPTHWISE };

// The counts and the two digests are compared together. A value-initialised pin_t is all zeros and
// marks a case not pinned yet.
struct pin_t {
    size_t bd, gdma;
    uint64_t words, text;
    bool operator==(const pin_t &o) const {
        return bd == o.bd && gdma == o.gdma && words == o.words && text == o.text;
    }
};

// Depthwise rows set oc to 0 and groups to 1. The 1 matters, because place multiplies the weight
// size by groups for either layer.
struct pin_case {
    const char *name;
    layer_t layer;
    conv_geom c;  // a depthwise case reads n, ic (its channels), ih, iw and the window
    conv_opts o;  // a depthwise case reads bias, relu, limit and idt
    // False in the refusal cases, where assertions are turned off before the request is posted.
    bool checks;  // the assertion switch
    pin_t pin;
};

// Takes the running hash as its first argument, so several buffers can be chained into one digest.
// Each byte is XORed in before the multiplication, which wraps modulo 2^64; swapping the two steps
// would change every pin.
uint64_t fnv1a(uint64_t h, const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Hashing no bytes returns this value unchanged, which is why the refusal cases, with 0 and 0
// commands, pin it as their words digest.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// All tensor-engine commands are hashed before all DMA commands, each list in its recorded order.
// The digest therefore fixes the order within a list but not how the two lists interleave. A
// command word is 4 bytes.
uint64_t words_digest(const qk_test::posted &r) {
    uint64_t h = kFnvBasis;
    for (const auto &c : r.bd) h = fnv1a(h, c.data(), c.size() * 4);
    for (const auto &c : r.gdma) h = fnv1a(h, c.data(), c.size() * 4);
    return h;
}

// A value already on a boundary stays put: 4096 gives 4096, while 4097 gives 8192.
uint64_t round_up(uint64_t v) { return (v + 4095) / 4096 * 4096; }

// Input, weights, bias and output one after the other, each on a 4 KiB
// boundary; sizes at 4 bytes an element cover every type.
struct places {
    // end is the rounded-up address after the output, used only for the check that the case fits.
    uint64_t x, w, b, y, end;
};

// The addresses go into the request records, so changing this placement can change the recorded
// words and with them the pins, even when the tiling is the same.
places place(const conv_geom &c, layer_t layer) {
    // A depthwise row has oc 0, so its output channel count must come from ic; otherwise the
    // weight and output regions would be empty.
    const uint64_t oc = layer == CONV ? (uint64_t)c.oc : (uint64_t)c.ic;
    // A record's channels rounded up to the largest channel block.
    const uint64_t ic_al = layer == CONV ? ((uint64_t)c.ic_g() + 63) / 64 * 64 : 1;
    // The split must match weights_pieces, and it depends on kernel and stride alone: a kernel of
    // 20 with dilation 16 and stride 1 is still a single piece.
    const int khn = qk_test::pieces_of(c.kh, c.sh), kwn = qk_test::pieces_of(c.kw, c.sw);
    // Longest piece on each axis. A kernel of 121 at stride 16 makes 9 pieces of at most 120 / 9 +
    // 1 = 14. For the 130-channel depthwise case wcount is then 64 * 3 * 9 * 9 * 14 * 14 = 3048192
    // elements.
    const uint64_t khp = (uint64_t)(c.kh - 1) / khn + 1, kwp = (uint64_t)(c.kw - 1) / kwn + 1;
    // The padded piece layout is the larger one: 64 lanes of every group.
    const uint64_t wcount =
        64 * (uint64_t)c.groups * ((oc + 63) / 64) * khn * kwn * khp * kwp * ic_al;
    places p;
    p.x = G + 0x1000;
    p.w = round_up(p.x + 4ull * c.n * c.ic * c.ih * c.iw);
    p.b = round_up(p.w + 4 * wcount);
    // The bias region has room for 64 elements beyond the output channels.
    p.y = round_up(p.b + 4 * (oc + 64));
    // In the case with a dilated window past a short image, oh is 620 - 301 + 1 = 320 and ow is
    // 998, so the output takes 4 * 320 * 998 = 1277440 bytes.
    p.end = round_up(p.y + 4ull * c.n * oc * (uint64_t)c.oh() * (uint64_t)c.ow());
    return p;
}

// Fills the request record of the case's layer, posts it and returns what was recorded. No tensor
// contents are written, because a pin covers commands and printed text, not results.
qk_test::posted record_case(const pin_case &k) {
    const places p = place(k.c, k.layer);
    // A fatal ASSERT cannot be used in a function that returns a value, so a case that is too big
    // is reported and still posted.
    EXPECT_LE(p.end, G + kMem) << "the case's tensors do not fit the memory";
    qk_test::posted r;
    qk_test::SwitchGuard guard;
    // The switches have to be set before the request is posted at the end of either branch.
    forbid_atomic_cmodel();
    if (!k.checks) forbid_atomic_cmodel_assert();
    if (k.layer == CONV) {
        qk_api_conv_float_t rec;
        // Clears padding bytes and any field not assigned below, so the posted bytes depend on the
        // case alone.
        memset(&rec, 0, sizeof(rec));
        rec.input_global_addr = p.x;
        rec.weight_global_addr = p.w;
        rec.bias_global_addr = p.b;
        rec.output_global_addr = p.y;
        const int shape[4] = {k.c.n, k.c.ic, k.c.ih, k.c.iw};
        memcpy(rec.input_shape, shape, sizeof(shape));
        rec.groups = k.c.groups;
        rec.output_c = k.c.oc;
        // Kernel, stride and dilation hold the height entry first, then the width.
        rec.kernel[0] = k.c.kh;
        rec.kernel[1] = k.c.kw;
        rec.stride[0] = k.c.sh;
        rec.stride[1] = k.c.sw;
        rec.dilation[0] = k.c.dh;
        rec.dilation[1] = k.c.dw;
        // Pads go in the order top, bottom, left, right, unlike the height and width pairs above.
        rec.pad[0] = k.c.pt;
        rec.pad[1] = k.c.pb;
        rec.pad[2] = k.c.pl;
        rec.pad[3] = k.c.pr;
        rec.has_bias = k.o.bias;
        rec.do_relu = k.o.relu;
        rec.relu_upper_limit = k.o.limit;
        rec.result_add = k.o.add;
        rec.input_dtype = k.o.idt;
        rec.output_dtype = k.o.odt;
        r = qk_test::post_recorded(&rec, sizeof(rec), QK_API_ID_CONV_FLOAT);
    } else {
        // This record has a single dtype, so odt is not read for a depthwise case, and neither are
        // oc, groups and add.
        qk_api_depthwise_normal_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.input_global_addr = p.x;
        rec.weight_global_addr = p.w;
        rec.bias_global_addr = p.b;
        rec.output_global_addr = p.y;
        rec.n = k.c.n;
        rec.c = k.c.ic;
        rec.h = k.c.ih;
        rec.w = k.c.iw;
        rec.kh = k.c.kh;
        rec.kw = k.c.kw;
        rec.stride_h = k.c.sh;
        rec.stride_w = k.c.sw;
        rec.pad_top = k.c.pt;
        rec.pad_bottom = k.c.pb;
        rec.pad_left = k.c.pl;
        rec.pad_right = k.c.pr;
        rec.dilation_h = k.c.dh;
        rec.dilation_w = k.c.dw;
        rec.has_bias = k.o.bias;
        rec.do_relu = k.o.relu;
        rec.relu_upper_limit = k.o.limit;
        rec.dtype = k.o.idt;
        r = qk_test::post_recorded(&rec, sizeof(rec), QK_API_ID_DEPTHWISE_NORMAL);
    }
    // Turns assertions on again after a refusal case, so that they are not left off for whatever
    // runs next.
    allow_atomic_cmodel_assert();
    return r;
}

// limit is independent of relu: one depthwise case sets a limit of 6 with relu off.
conv_opts opts(bool bias, bool relu, float limit, bool add, qk_data_type_t idt,
               qk_data_type_t odt) {
    conv_opts o;
    o.bias = bias;
    o.relu = relu;
    o.limit = limit;
    o.add = add;
    o.idt = idt;
    o.odt = odt;
    return o;
}

// Opens device 0 with kMem bytes for a test and closes it afterwards; the cases of the table all
// run on that one open device.
class ConvLargeStrideCommands : public ::testing::Test {
protected:
    // A failed open is a fatal failure, so gtest skips the test body instead of posting to a
    // device that is not there.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Repeats the reset from record_case, so assertions are on before the device closes
        // however the body ended.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// A pin of zeros prints the case's pin, ready to be pasted, and fails.
TEST_F(ConvLargeStrideCommands, WordsAndLinesStayAsPinned) {
    // Option sets shared by many rows, all FP32 in and out. Rows that need a limit, result_add or
    // a 16-bit type call opts in place.
    const conv_opts plain = opts(false, false, 0, false, F32, F32);
    const conv_opts bias = opts(true, false, 0, false, F32, F32);
    const conv_opts bias_relu = opts(true, true, 0, false, F32, F32);
    // clang-format off
    const pin_case cases[] = {
        // n, ic, ih, iw, oc, groups, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr
        {"conv: stride_h 16, kh 3: gathered rows", CONV,
         {1, 4, 50, 20, 6, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, bias_relu, true,
         {5, 4, 0xe2d43626e344a33cull, 0x5c208e6ac5aef062ull}},
        {"conv: stride_w 40, kw 31: uneven column pieces", CONV,
         {1, 2, 5, 100, 3, 1, 3, 31, 1, 40, 1, 1, 1, 1, 2, 2}, bias, true,
         {34, 6, 0xf770a0cd58b6d9d8ull, 0xa6dfc582d760d5f2ull}},
        {"conv: stride_h 16, kh 31: three row pieces", CONV,
         {1, 2, 70, 5, 3, 1, 31, 1, 16, 1, 1, 1, 2, 2, 0, 0}, bias, true,
         {34, 6, 0xbb10ed72821ea025ull, 0x2f1d8392b6dc8f3cull}},
        {"conv: dilation_h 16, kh 20: one output row at a time", CONV,
         {1, 2, 40, 8, 3, 1, 20, 3, 1, 1, 16, 1, 150, 150, 1, 1}, bias, true,
         {160, 4, 0x2853591170a5277eull, 0xa6b97b38f36528daull}},
        {"conv: dilation_w 16, kw 17: one output column at a time", CONV,
         {1, 2, 6, 40, 3, 1, 3, 17, 1, 1, 1, 16, 1, 1, 130, 130}, bias_relu, true,
         {201, 4, 0x140c9cf88d5e48faull, 0x2f6ab51a5fbedd59ull}},
        {"conv: both axes one line at a time", CONV,
         {1, 2, 6, 6, 3, 1, 17, 17, 1, 1, 16, 16, 130, 130, 130, 130}, bias, true,
         {204, 4, 0x5ffc2a55e3cec022ull, 0x090d08c8500c003eull}},
        {"conv: strides 20 x 17, groups 2, fp16 in and out, limit 6", CONV,
         {2, 4, 60, 60, 4, 2, 5, 5, 20, 17, 1, 1, 3, 3, 3, 3}, opts(true, true, 6, false, F16, F16), true,
         {28, 8, 0x183581b75a55f2a3ull, 0x7efe9d0dc47ed078ull}},
        {"conv: bf16 in, fp32 out, dilation 16 both, batch 2", CONV,
         {2, 3, 40, 40, 5, 1, 3, 3, 1, 1, 16, 16, 2, 2, 2, 2}, opts(true, false, 0, false, B16, F32), true,
         {11, 4, 0x3957fcad1bf32f9cull, 0xfc2746b5fda8844aull}},
        {"conv: result_add, stride 16", CONV,
         {1, 3, 50, 20, 5, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, opts(false, true, 0, true, F32, F32), true,
         {5, 4, 0x3ab2896553771083ull, 0xa387e37128a75c8dull}},
        {"conv: pad past the kernel, empty windows", CONV,
         {1, 2, 20, 20, 3, 1, 2, 2, 16, 16, 1, 1, 14, 14, 3, 3}, bias, true,
         {5, 4, 0x548382a7d59e4d6dull, 0x0904454e305079c7ull}},
        {"conv: batch 5 in slices of several images", CONV,
         {5, 3, 20, 20, 4, 1, 3, 3, 16, 16, 1, 1, 1, 1, 1, 1}, bias, true,
         {7, 4, 0xfdbb77aa69736cdcull, 0x7363af1d714c7bd4ull}},
        {"conv: row sections", CONV,
         {1, 16, 256, 256, 16, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, bias, true,
         {16, 10, 0x2dc45a94645d7da7ull, 0x9041bfca6c15ab8bull}},
        {"conv: row sections past the image", CONV,
         {1, 16, 256, 256, 16, 1, 3, 3, 16, 1, 1, 1, 200, 200, 1, 1}, bias, true,
         {31, 15, 0xaa3497acc0335135ull, 0x226f42caf801f55bull}},
        {"conv: column sections", CONV,
         {1, 8, 40, 8000, 4, 1, 3, 3, 16, 1, 1, 1, 0, 0, 0, 0}, bias, true,
         {24, 14, 0x69b1b16a9b6dabf0ull, 0x671d5e96b06bb540ull}},
        {"conv: column sections past the image", CONV,
         {1, 8, 40, 6000, 4, 1, 3, 3, 1, 16, 1, 1, 0, 0, 900, 900}, plain, true,
         {380, 77, 0xf2fbc5cda0249515ull, 0x273ba87a20df3a3full}},
        {"conv: a dilated window past a short image", CONV,
         {1, 1, 20, 1000, 1, 1, 3, 3, 1, 1, 150, 1, 300, 300, 0, 0}, bias, true,
         {8320, 8322, 0xfcbe0100df2328e8ull, 0x803f80ec420e67ccull}},
        {"conv: two output-channel sections by weight size", CONV,
         {1, 512, 20, 20, 256, 1, 5, 5, 16, 16, 1, 1, 0, 0, 0, 0}, bias, true,
         {22, 8, 0x3c8f673e5d98c9ffull, 0x8074917f76ef901full}},
        {"conv: two output-channel sections by slice size", CONV,
         {1, 90, 57, 57, 128, 1, 15, 15, 16, 16, 4, 4, 0, 0, 0, 0}, plain, true,
         {62, 6, 0x70b575c00104ff29ull, 0x3957f4817ef10db8ull}},
        {"conv: kernel too large, switch off", CONV,
         {1, 512, 40, 40, 4, 1, 15, 15, 16, 16, 1, 1, 0, 0, 0, 0}, plain, false,
         {0, 0, 0xcbf29ce484222325ull, 0xf332ff88603345a7ull}},
        {"conv: no slice fits, switch off", CONV,
         {1, 1, 400, 400, 1, 1, 3, 3, 1, 1, 150, 150, 300, 300, 300, 300}, plain, false,
         {0, 0, 0xcbf29ce484222325ull, 0x734d55dfd32832bbull}},
        // n, c, ih, iw, -, -, kh, kw, sh, sw, dh, dw, pt, pb, pl, pr
        {"depthwise: stride_w 32, kw 3, fp16", DEPTHWISE,
         {1, 8, 10, 100, 0, 1, 3, 3, 1, 32, 1, 1, 1, 1, 2, 1}, opts(true, false, 0, false, F16, F16), true,
         {4, 4, 0xcb0b35d71e12ab52ull, 0x282b33c052e17c8cull}},
        {"depthwise: kernel 31, stride 16: 3 x 3 pieces, partial sums", DEPTHWISE,
         {1, 4, 64, 64, 0, 1, 31, 31, 16, 16, 1, 1, 0, 0, 0, 0}, plain, true,
         {141, 11, 0x8c5efe9454249634ull, 0x234e90af0deb5166ull}},
        {"depthwise: uneven pieces in two channel sections", DEPTHWISE,
         {1, 130, 24, 24, 0, 1, 121, 121, 16, 16, 1, 1, 50, 63, 50, 63}, bias, true,
         {572, 168, 0xeaa369edaf74c666ull, 0xddb9545b58311a39ull}},
        {"depthwise: dilation_h 16, kh 20: one output row at a time", DEPTHWISE,
         {1, 4, 40, 8, 0, 1, 20, 3, 1, 1, 16, 1, 150, 150, 1, 1}, bias_relu, true,
         {161, 4, 0xa2c25bebba25b60aull, 0x234e90af0deb5166ull}},
        {"depthwise: dilation_w 16, kw 17, bf16, limit 6 without relu", DEPTHWISE,
         {2, 4, 6, 40, 0, 1, 3, 17, 1, 1, 1, 16, 1, 1, 130, 130}, opts(true, false, 6, false, B16, B16), true,
         {201, 4, 0xc6b5a9790ccffc66ull, 0x234e90af0deb5166ull}},
        {"depthwise: dilation_h 16 and stride_w 20, bf16", DEPTHWISE,
         {2, 5, 50, 70, 0, 1, 2, 3, 1, 20, 16, 1, 3, 0, 2, 5}, opts(true, true, 0, false, B16, B16), true,
         {8, 4, 0xafad5f7eb65fc166ull, 0x234e90af0deb5166ull}},
        {"depthwise: kernel past two banks, stride 1", DEPTHWISE,
         {1, 3, 200, 200, 0, 1, 100, 100, 1, 1, 1, 1, 0, 0, 0, 0}, bias, true,
         {34, 70, 0x6c55b9a0bbc766a0ull, 0x62d2d05d8436ae68ull}},
        {"depthwise: pad past the kernel, empty windows", DEPTHWISE,
         {1, 2, 20, 20, 0, 1, 2, 2, 16, 16, 1, 1, 14, 14, 3, 3}, bias, true,
         {5, 4, 0x1469da44d63cef77ull, 0x1f9644b5201c26c7ull}},
        {"depthwise: batch 5 in slices of several images", DEPTHWISE,
         {5, 70, 20, 20, 0, 1, 3, 3, 16, 16, 1, 1, 1, 1, 1, 1}, bias, true,
         {7, 4, 0x9944b3d7660d9ed2ull, 0x1f9644b5201c26c7ull}},
        {"depthwise: row sections", DEPTHWISE,
         {1, 16, 256, 256, 0, 1, 3, 3, 16, 1, 1, 1, 1, 1, 1, 1}, bias, true,
         {16, 10, 0x947f4a50ff3c32d6ull, 0x02506d0648451036ull}},
        {"depthwise: row sections past the image", DEPTHWISE,
         {1, 16, 256, 256, 0, 1, 3, 3, 16, 1, 1, 1, 200, 200, 1, 1}, bias, true,
         {31, 15, 0x2fd5f39ab80cf4ecull, 0x046c74cf75394553ull}},
        {"depthwise: column sections", DEPTHWISE,
         {1, 8, 40, 8000, 0, 1, 3, 3, 16, 1, 1, 1, 0, 0, 0, 0}, bias, true,
         {24, 14, 0x5b8950a6ce0f2af1ull, 0x5b9ee2c0bf549fddull}},
        {"depthwise: column sections past the image", DEPTHWISE,
         {1, 8, 40, 6000, 0, 1, 3, 3, 1, 16, 1, 1, 0, 0, 900, 900}, plain, true,
         {380, 77, 0xde5a9ae8b9bf4bb4ull, 0x62d2d05d8436ae68ull}},
        {"depthwise: a dilated window past a short image", DEPTHWISE,
         {1, 1, 20, 1000, 0, 1, 3, 3, 1, 1, 150, 1, 300, 300, 0, 0}, bias, true,
         {192, 162, 0x128f38cef46cead4ull, 0xea813e5aafa087c1ull}},
        {"depthwise: kernel too large, switch off", DEPTHWISE,
         {1, 64, 40, 40, 0, 1, 200, 200, 16, 16, 1, 1, 100, 100, 100, 100}, plain, false,
         {0, 0, 0xcbf29ce484222325ull, 0x59a86ca68bbee32eull}},
        {"depthwise: no slice fits, switch off", DEPTHWISE,
         {1, 1, 2000, 2000, 0, 1, 3, 3, 1, 1, 900, 900, 0, 0, 0, 0}, plain, false,
         {0, 0, 0xcbf29ce484222325ull, 0xa68b3f95da852341ull}},
    };
    // clang-format on
    for (const pin_case &k : cases) {
        // Adds the case name to any failure below, including the size check inside record_case.
        // The checks in this loop are non-fatal, so one run reports every case that changed.
        SCOPED_TRACE(k.name);
        const qk_test::posted r = record_case(k);
        // Refusals are expected to return 0 as well; what sets them apart is the empty command
        // lists and the pinned text.
        EXPECT_EQ(r.ret, 0);
        // The text is hashed by its length, without a terminator, so every printed character and
        // line break counts.
        const pin_t got = {r.bd.size(), r.gdma.size(), words_digest(r),
                           fnv1a(kFnvBasis, r.text.data(), r.text.size())};
        // Printing does not make the case pass: even a run with no commands and no text has the
        // nonzero basis in both digests, so it still differs from a zero pin in the check below.
        if (k.pin == pin_t{}) {
            // The casts match the llx format whatever type uint64_t is on the host. The output has
            // the layout of a pin in the table.
            printf("PIN %s: {%zu, %zu, 0x%016llxull, 0x%016llxull}\n", k.name, got.bd, got.gdma,
                   (unsigned long long)got.words, (unsigned long long)got.text);
            // Shows the lines behind the text digest, so they can be read before the pin is
            // accepted.
            printf("%s", r.text.c_str());
        }
        // The message gives the new counts and the full text but not the digests; setting the pin
        // to zeros prints those.
        EXPECT_TRUE(got == k.pin) << "bd " << got.bd << ", gdma " << got.gdma << "\n" << r.text;
    }
}

}  // namespace

}  // namespace host_conv_large_stride_commands_test
