// Image to column in a kernel registered by name: the host posts the named
// kernel message, the firmware runs the layer on the engine threads and the
// host reads the columns back. Also the coordinate table as it lies in local
// memory, the commands of the channel loop and the refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "nodechip_col2im.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_im2col_kernel_test {

namespace {

// The node has 16 MiB, split by the addresses below into 4 MiB of input, 8 MiB of columns and 4
// MiB for the table. The largest output here, 70 channels of 9 x 16 floats, takes 40320 bytes.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (4ull << 20), kTable = G + (12ull << 20);
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_im2col";

// Host and kernel pass this record as raw bytes, so it must stay trivially copyable. In pad, entry
// 2 is the left side.
struct im2col_args {
    uint64_t in, out, table;
    int32_t shape[4], kernel[2], stride[2], dilation[2], pad[4];
    int32_t dtype;     // kernel data type
    uint32_t table_addr;  // local address of the table to copy out, 0: none
    int32_t table_words;  // words per lane
};

// The table copy follows the layer because it reads what the layer left in local memory, and
// tpu_poll comes last so the copies have finished before the host reads global memory.
void im2col_kernel(const void *p) {
    im2col_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    const dim4 shape = {a.shape[0], a.shape[1], a.shape[2], a.shape[3]};
    const dim2 kernel = {a.kernel[0], a.kernel[1]};
    const dim2 stride = {a.stride[0], a.stride[1]};
    const dim2 dilation = {a.dilation[0], a.dilation[1]};
    const padding_t pad = {a.pad[0], a.pad[1], a.pad[2], a.pad[3]};
    nodechip_im2col(a.in, a.out, &shape, &kernel, &stride, &dilation, &pad, (data_type_t)a.dtype);
    if (a.table_words > 0) {
        // The table, one row of words per lane.
        const dim4 lanes = {1, 64, 1, a.table_words};
        const dim4 local = {a.table_words, a.table_words, a.table_words, 1};
        // The null stride packs the copy in global memory: lane i starts at word i * table_words,
        // the order TableLayout reads back.
        tpu_gdma_cpy_L2S(a.table, a.table_addr, &lanes, nullptr, &local, DT_UINT32);
    }
    tpu_poll();
}

struct geo {
    int n, c, h, w, kh, kw, sh, sw, dh, dw;
    // The division drops positions where the dilated kernel would cross the edge. The same formula
    // for width 10 with kw 3, dw 2 and sw 2 gives (10 - 4 - 1) / 2 + 1 = 3, the last window ending
    // at column 8.
    int oh() const { return (h - (kh - 1) * dh - 1) / sh + 1; }
    int ow() const { return (w - (kw - 1) * dw - 1) / sw + 1; }
};

im2col_args args_of(const geo &g, data_type_t dtype) {
    // Padding and table fields keep their zeros, so no table is copied unless a test sets
    // table_words.
    im2col_args a = {};
    a.in = kIn;
    a.out = kOut;
    a.table = kTable;
    const int32_t shape[4] = {g.n, g.c, g.h, g.w};
    memcpy(a.shape, shape, sizeof(shape));
    a.kernel[0] = g.kh;
    a.kernel[1] = g.kw;
    a.stride[0] = g.sh;
    a.stride[1] = g.sw;
    a.dilation[0] = g.dh;
    a.dilation[1] = g.dw;
    a.dtype = dtype;
    return a;
}

struct outcome {
    int32_t ret = -1;
    size_t gdma_cmds = 0;
};

outcome run(const im2col_args &a) {
    outcome r;
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording recording(false, true);
    const std::vector<uint8_t> p = qk_test::zelk_payload("im2col_test", a);
    testing::internal::CaptureStdout();
    r.ret = qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
    testing::internal::GetCapturedStdout();
    forbid_store_cmd();
    r.gdma_cmds = (size_t)recording.gdma_total;
    return r;
}

class Im2colKernel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        tpu_register_kernel_func("im2col_test", im2col_kernel);
    }
    void TearDown() override { qk_host_close(0); }
};

TEST_F(Im2colKernel, ColumnsAgainstTheReference) {
    const geo cases[] = {
        {1, 3, 5, 6, 1, 1, 1, 1, 1, 1},   // a copy of each channel
        {1, 1, 10, 10, 3, 3, 1, 1, 1, 1},  // one channel
        {1, 5, 9, 11, 3, 2, 2, 3, 1, 1},  // strides
        {1, 4, 12, 10, 2, 3, 1, 2, 3, 2},  // dilations
        {1, 70, 6, 6, 3, 3, 1, 1, 1, 1},  // more channels than lanes
    };
    for (const geo &g : cases) {
        SCOPED_TRACE(testing::Message() << g.c << "x" << g.h << "x" << g.w << " k" << g.kh
                                        << "x" << g.kw << " s" << g.sh << "x" << g.sw << " d"
                                        << g.dh << "x" << g.dw);
        const size_t in_count = (size_t)g.c * g.h * g.w;
        std::vector<float> in(in_count);
        // Half steps are exact in a float and the elements all differ, so an exact comparison
        // shows a value taken from the wrong place.
        for (size_t i = 0; i < in_count; i++) in[i] = (float)i * 0.5f - 7.0f;
        qk_test::write_global(kIn, in);
        const int K = g.kh * g.kw, L = g.oh() * g.ow();
        const size_t out_count = (size_t)g.c * K * L;
        // The pattern covers 16 words past the columns; they are checked afterwards to show that
        // the store kept to its size.
        qk_test::write_global(kOut, std::vector<uint32_t>(out_count + 16, 0xa5a5a5a5u));
        const outcome r = run(args_of(g, DT_FP32));
        ASSERT_EQ(r.ret, 0);
        const std::vector<float> got = qk_test::read_back<float>(kOut, out_count);
        for (int ch = 0; ch < g.c; ch++)
            for (int ki = 0; ki < g.kh; ki++)
                for (int kj = 0; kj < g.kw; kj++)
                    for (int oy = 0; oy < g.oh(); oy++)
                        for (int ox = 0; ox < g.ow(); ox++) {
                            // In the strides case, channel 1, ki 2, kj 1, oy 3 and ox 2 read row 2
                            // + 6 = 8 and column 1 + 6 = 7. The output index is (6 + 4 + 1) * 16 +
                            // 14 = 190 and the input index (9 + 8) * 11 + 7 = 194.
                            const int row = ki * g.dh + oy * g.sh, col = kj * g.dw + ox * g.sw;
                            const size_t at = ((size_t)ch * K + ki * g.kw + kj) * L +
                                              oy * g.ow() + ox;
                            ASSERT_EQ(got[at], in[((size_t)ch * g.h + row) * g.w + col])
                                << ch << " " << ki << " " << kj << " " << oy << " " << ox;
                        }
        for (uint32_t v : qk_test::read_back<uint32_t>(kOut + 4 * out_count, 16))
            EXPECT_EQ(v, 0xa5a5a5a5u);
        // One load and one store per channel.
        EXPECT_EQ(r.gdma_cmds, 2u * g.c);
    }
}

// A batch of two addresses both images with the aligned batch step of the
// local layout: 5 x 6 = 30 elements step by 32, 4 x 20 = 80 columns by 80.
TEST_F(Im2colKernel, BatchesUseTheAlignedBatchStep) {
    const geo g = {2, 1, 5, 6, 2, 2, 1, 1, 1, 1};
    // Each element holds its own index, so an output value names its source. Elements 30 and 31
    // fill the gap before the second image and must not show up.
    std::vector<float> in(64);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)i;
    qk_test::write_global(kIn, in);
    ASSERT_EQ(run(args_of(g, DT_FP32)).ret, 0);
    const std::vector<float> got = qk_test::read_back<float>(kOut, 160);
    for (int b = 0; b < 2; b++)
        for (int k = 0; k < 4; k++)
            for (int l = 0; l < 20; l++) {
                // For b 1, k 3 and l 19 the row is 4 and the column 5, so output 159 must be 32 +
                // 29 = 61; a packed batch step of 30 would give 59.
                const int row = k / 2 + l / 5, col = k % 2 + l % 5;
                ASSERT_EQ(got[b * 80 + k * 20 + l], in[b * 32 + row * 6 + col])
                    << b << " " << k << " " << l;
            }
}

// 10 x 10 with a 3 x 3 kernel: 576 entries. The buffers take two copies of
// a bank each for output and input, so the table starts at 0x10000.
TEST_F(Im2colKernel, TableLayout) {
    const geo g = {1, 1, 10, 10, 3, 3, 1, 1, 1, 1};
    qk_test::write_global(kIn, std::vector<float>(100, 1.0f));
    im2col_args a = args_of(g, DT_FP32);
    a.table_addr = 0x10000;
    a.table_words = 9;
    ASSERT_EQ(run(a).ret, 0);
    const std::vector<uint32_t> t = qk_test::read_back<uint32_t>(kTable, 64 * 9);
    for (int lane = 0; lane < 64; lane++)
        for (int word = 0; word < 9; word++) {
            // Entry p sits in lane p % 64 at word p / 64, with the column in the low half and the
            // row in the high half. The last one, 575, has k 8 and l 63, hence row 9, column 9 and
            // the value 0x90009.
            const int p = 64 * word + lane, k = p / 64, l = p % 64;
            const uint32_t row = (uint32_t)(k / 3 + l / 8), col = (uint32_t)(k % 3 + l % 8);
            ASSERT_EQ(t[lane * 9 + word], col | row << 16) << lane << " " << word;
        }
    // Word 8 of every lane is entry 512 + lane.
    for (int lane = 0; lane < 64; lane++)
        EXPECT_EQ(t[lane * 9 + 8], (uint32_t)(2 + lane % 8) | (uint32_t)(2 + lane / 8) << 16);
}

TEST_F(Im2colKernel, Refusals) {
    struct refusal {
        const char *name;
        geo g;
        int32_t pad_left;
        std::string expr;
    };
    // expr repeats the text of the condition, so rewording it in the layer means editing it here
    // too. The 60 x 60 image with a 3 x 3 kernel has 9 * 58 * 58 = 30276 table entries; the 240 x
    // 240 one has a 1 x 1 kernel and meets a different bound.
    const refusal cases[] = {
        {"pad", {1, 1, 10, 10, 3, 3, 1, 1, 1, 1}, 1,
         "pad->top == 0 && pad->bottom == 0 && pad->left == 0 && pad->right == 0"},
        {"table build", {1, 1, 60, 60, 3, 3, 1, 1, 1, 1}, 0,
         "index_addr + 8 * kernel_area * col_w <= tpu_local_mem_size_per_npu()"},
        {"table", {1, 1, 240, 240, 1, 1, 1, 1, 1, 1}, 0,
         "index_addr + index_shape.n * stride_i.n * 2 <= tpu_local_mem_size_per_npu()"},
    };
    for (const refusal &k : cases) {
        SCOPED_TRACE(k.name);
        im2col_args a = args_of(k.g, DT_FP32);
        a.pad[2] = k.pad_left;
        const std::vector<uint8_t> p = qk_test::zelk_payload("im2col_test", a);
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size())),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "nodechip_im2col", "38", k.expr, "none.").substr(1));
    }
}

}  // namespace

}  // namespace host_im2col_kernel_test
