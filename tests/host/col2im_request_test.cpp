// The column-to-image request end to end: the host runtime posts the record
// through the ring, the router runs the handler, the layer builds its pass
// tables, gathers and adds on the engine threads, and the host reads the
// image back. Also the plan printout, the blocks of a large request, the
// record's field order and the refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "fullnet_test_util.h"
#include "layer_test_util.h"
#include "nodechip_col2im.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"
#include "store_cmd.h"

namespace host_col2im_request_test {

namespace {

// Sends column tensors through the layer and compares the image with a reference that adds the
// windows pass by pass. A geo holds the shape; record turns it into a request, float_columns into
// input and reference into expected pixels, while post runs the request and keeps its return
// value, printed text and count of GDMA commands. Other tests call split_col2im directly, or run
// the layer in a kernel that copies its pass tables out of local memory. Tests that turn the
// assert switch off rely on the fixture or on a child process to undo it.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The columns have 16 MiB and the image the rest of the 32. The largest request, 130 channels of
// 96 x 96 floats, needs 4792320 bytes for either.
constexpr uint64_t kCol = G, kImg = G + (16ull << 20);
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_col2im";

struct geo {
    int n, c, h, w, kh, kw, sh, sw;
    // Counts the windows along h. The division drops a remainder, so h = 10, kh = 3, sh = 2 gives
    // 7 / 2 + 1 = 4 windows covering rows 0 to 8, and row 9 gets no value. The kernel must not be
    // larger than the image.
    int oh() const { return (h - kh) / sh + 1; }
    int ow() const { return (w - kw) / sw + 1; }
    // The cast comes first so that the whole product is computed in size_t.
    size_t col_count() const { return (size_t)n * c * kh * kw * oh() * ow(); }
    size_t img_count() const { return (size_t)n * c * h * w; }
};

// Builds an unpadded request with dilation 1, the form the layer accepts; the refusal tests start
// from it and change single fields.
qk_api_col2im_t record(const geo &g, int32_t dtype) {
    qk_api_col2im_t r = {};
    r.col_global_addr = kCol;
    r.img_global_addr = kImg;
    r.img_shape[0] = g.n;
    r.img_shape[1] = g.c;
    r.img_shape[2] = g.h;
    r.img_shape[3] = g.w;
    r.kernel[0] = g.kh;
    r.kernel[1] = g.kw;
    r.stride[0] = g.sh;
    r.stride[1] = g.sw;
    r.dilation[0] = r.dilation[1] = 1;
    r.dtype = dtype;
    return r;
}

using qk_test::put;
// Every column value added into its pixel. The windows are taken pass by
// pass (windows oy = i mod ceil(kh / sh), ox = j mod ceil(kw / sw)); after
// each pass the running sum is clamped to [lo, hi], as the integer addition
// saturates once per pass.
std::vector<double> reference(const geo &g, const std::vector<double> &col, double lo,
                              double hi) {
    // Windows ph apart do not overlap, because ph * sh is at least kh: with kh = 3 and sh = 2
    // there are two passes, and windows 0 and 2 cover rows 0 to 2 and 4 to 6. The minimum avoids
    // passes without a window.
    const int ph = std::min((g.kh + g.sh - 1) / g.sh, g.oh());
    const int pw = std::min((g.kw + g.sw - 1) / g.sw, g.ow());
    const int K = g.kh * g.kw, L = g.oh() * g.ow();
    std::vector<double> img(g.img_count(), 0.0);
    // Batch and channel are taken as one index, since planes do not affect one another.
    for (int ch = 0; ch < g.n * g.c; ch++)
        for (int i = 0; i < ph; i++)
            for (int j = 0; j < pw; j++) {
                for (int oy = i; oy < g.oh(); oy += ph)
                    for (int ox = j; ox < g.ow(); ox += pw)
                        for (int ky = 0; ky < g.kh; ky++)
                            for (int kx = 0; kx < g.kw; kx++) {
                                const int y = oy * g.sh + ky, x = ox * g.sw + kx;
                                // Columns are ordered by channel, kernel position and window. For
                                // a 4 x 4 image with a 2 x 2 kernel and stride 2, channel 1,
                                // position (1, 0) and window (0, 1) read element (1 * 4 + 2) * 4 +
                                // 1 = 25 and add it to pixel (1, 2), element 22.
                                img[((size_t)ch * g.h + y) * g.w + x] +=
                                    col[((size_t)ch * K + ky * g.kw + kx) * L + oy * g.ow() + ox];
                            }
                // Clamping once at the end would give other values: in INT8, passes that add 100,
                // 60 and -50 give 127 - 50 = 77, not 110. The order of the passes matters for the
                // same reason.
                for (int p = 0; p < g.h * g.w; p++) {
                    double &v = img[(size_t)ch * g.h * g.w + p];
                    v = std::clamp(v, lo, hi);
                }
            }
    return img;
}

struct outcome {
    // Starts at -1, so an outcome that was never filled in does not look like a success.
    int32_t ret = -1;
    std::string text;
    size_t gdma_cmds = 0;
};

// Wraps a request with the recorder and the stdout capture. Both are set up before the request and
// read after it; the count is taken while the recorder still exists.
outcome post(const void *rec, uint32_t size) {
    outcome r;
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording recording(false, true);
    testing::internal::CaptureStdout();
    r.ret = qk_host_request(0, QK_API_ID_COL2IM, rec, size);
    r.text = testing::internal::GetCapturedStdout();
    forbid_store_cmd();
    r.gdma_cmds = (size_t)recording.gdma_total;
    return r;
}

class Col2imRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // An assertion that fails midway skips the rest of its test, so the assert switch is
        // turned back on here.
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }
};

std::vector<float> float_columns(const geo &g) {
    std::vector<float> col(g.col_count());
    // Gives quarters from -12.5 to 12.5 in a pattern that repeats after 101 elements. Small sums
    // of quarters are exact in float, so the order of the additions does not change the result.
    for (size_t i = 0; i < col.size(); i++) col[i] = (float)((int)(i * 37 % 101) - 50) * 0.25f;
    return col;
}

void expect_float_image(const geo &g, const std::vector<float> &col) {
    // The limits lie far outside any sum of these inputs, so the clamp in the reference has no
    // effect for floats.
    const std::vector<double> want =
        reference(g, std::vector<double>(col.begin(), col.end()), -1e30, 1e30);
    const std::vector<float> got = qk_test::read_back<float>(kImg, g.img_count());
    for (size_t i = 0; i < want.size(); i++) ASSERT_FLOAT_EQ(got[i], (float)want[i]) << i;
}

TEST_F(Col2imRequest, OnePassThroughTheRing) {
    // The stride equals the kernel, so the windows tile the image, each pixel gets one value and a
    // single pass is enough.
    const geo g = {1, 2, 4, 4, 2, 2, 2, 2};
    const std::vector<float> col = float_columns(g);
    put(kCol, col);
    // The image and 16 words behind it start with a marker. The layer has to overwrite the image
    // part and leave the 16 words alone.
    put(kImg, std::vector<uint32_t>(g.img_count() + 16, 0xa5a5a5a5u));
    const qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
    const outcome r = post(&rec, sizeof(rec));
    ASSERT_EQ(r.ret, 0);
    expect_float_image(g, col);
    const std::vector<uint32_t> tail = qk_test::read_back<uint32_t>(kImg + 4 * g.img_count(), 16);
    for (uint32_t v : tail) EXPECT_EQ(v, 0xa5a5a5a5u);
    // The six buffers start 0x4000 apart, one bank each. The text is compared literally, including
    // the blanks that pad the addresses.
    const std::string lines =
        "QK_API_ID_COL2IM: qk_api_col2im\n"
        "[DBG] index local addr = 0x    0, bank id = 0\n"
        "[DBG] ping-col local addr = 0x 4000, bank id = 1\n"
        "[DBG] pong-col local addr = 0x 8000, bank id = 2\n"
        "[DBG] ping-img local addr = 0x c000, bank id = 3\n"
        "[DBG] pong-img local addr = 0x10000, bank id = 4\n"
        "[DBG] buf      local addr = 0x14000, bank id = 5\n";
    // Searching backwards from position 0 can match at the start alone, so this checks that the
    // output begins with these lines.
    EXPECT_EQ(r.text.rfind(lines, 0), 0u) << r.text;
    const std::string exit_line = "exit api_route\n";
    ASSERT_GE(r.text.size(), exit_line.size());
    EXPECT_EQ(r.text.substr(r.text.size() - exit_line.size()), exit_line);
}

TEST_F(Col2imRequest, FloatPassesAgainstTheReference) {
    const geo cases[] = {
        {1, 3, 6, 7, 3, 3, 1, 1},  // nine passes
        {1, 2, 4, 4, 3, 3, 2, 2},  // one window: last row and column 0
        {2, 3, 7, 9, 2, 3, 1, 2},  // two by two passes, uncovered last column
        {1, 70, 5, 5, 1, 1, 1, 1},  // copy, channels on two lanes
        {1, 1, 9, 8, 4, 2, 3, 2},  // overlap along h only
    };
    for (const geo &g : cases) {
        SCOPED_TRACE(testing::Message() << g.c << "x" << g.h << "x" << g.w << " k" << g.kh
                                        << "x" << g.kw << " s" << g.sh << "x" << g.sw);
        const std::vector<float> col = float_columns(g);
        put(kCol, col);
        // The old image content is a huge float, so a pixel that no window covers has to be
        // written as 0 and not just left out.
        put(kImg, std::vector<uint32_t>(g.img_count(), 0x7f7f7f7fu));
        const qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
        ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
        expect_float_image(g, col);
    }
}

TEST_F(Col2imRequest, IntegerSumsSaturateAfterEachPass) {
    const geo g = {1, 2, 5, 6, 3, 3, 1, 1};
    std::vector<int8_t> col(g.col_count());
    // Most values lie between 40 and 69, so two or three of them can pass 127. The -60 entries
    // then pull a clamped sum down, which shows whether the clamp came after each pass or at the
    // end.
    for (size_t i = 0; i < col.size(); i++) col[i] = (int8_t)(i % 7 == 0 ? -60 : 40 + i % 30);
    put(kCol, col);
    const qk_api_col2im_t rec = record(g, QK_DTYPE_INT8);
    ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
    const std::vector<double> want =
        reference(g, std::vector<double>(col.begin(), col.end()), -128, 127);
    const std::vector<int8_t> got = qk_test::read_back<int8_t>(kImg, g.img_count());
    int saturated = 0;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(got[i], (int8_t)want[i]) << i;
        saturated += got[i] == 127;
    }
    // Makes sure that the data reaches the upper limit; without it the test could pass with no
    // saturation at all.
    EXPECT_GT(saturated, 4);
}

// 130 channels of 96 x 96 fit neither at once nor by 128: blocks of 64.
TEST_F(Col2imRequest, LargeRequestRunsInBlocksOf64) {
    // Stride and kernel are both 2, so there are 48 x 48 windows and one pass. The 130 channels
    // run as blocks of 64, 64 and 2.
    const geo g = {1, 130, 96, 96, 2, 2, 2, 2};
    const std::vector<float> col = float_columns(g);
    put(kCol, col);
    const qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
    const outcome r = post(&rec, sizeof(rec));
    ASSERT_EQ(r.ret, 0);
    expect_float_image(g, col);
    // One channel of columns takes 4 * 48 * 48 * 4 = 36864 bytes, which is three banks of 0x4000.
    // Starting at 0x4000, that puts the next buffer at 0x10000.
    EXPECT_NE(r.text.find("[DBG] pong-col local addr = 0x10000, bank id = 4\n"),
              std::string::npos)
        << r.text;
    // Three column loads and three image stores.
    EXPECT_EQ(r.gdma_cmds, 6u);
}

TEST_F(Col2imRequest, SplitLowersByTheRemainderThenBy64) {
    const dim4 shape = {1, 130, 96, 96};
    const dim2 k = {2, 2}, s = {2, 2};
    col2im_slice_t slice = {};
    // The first two arguments are the kernel positions and the windows. 130 does not fit, taking
    // off the remainder 2 gives 128, which does not fit either, and the next step is 64.
    split_col2im(4, 48 * 48, &shape, &k, &s, &slice, DT_FP32);
    EXPECT_EQ(slice.num_slice, 64);
    // One pass needs no running sum, so no buffer is asked for.
    EXPECT_EQ(slice.need_buffer, 0);
    EXPECT_EQ(slice.buffer_content, 0);
    const dim4 small = {2, 65, 8, 8};
    const dim2 k3 = {3, 3}, s1 = {1, 1};
    // Cleared before it is used again, so that no field of the previous split can satisfy a check.
    slice = {};
    split_col2im(9, 36, &small, &k3, &s1, &slice, DT_FP32);
    // 2 * 65 = 130 channels of 8 x 8 fit at once, so the count is kept although it is not a
    // multiple of 64.
    EXPECT_EQ(slice.num_slice, 130);
    // With a 3 x 3 kernel and stride 1 the windows overlap, so several passes are added up and a
    // buffer of image size is needed.
    EXPECT_EQ(slice.need_buffer, 1);
    EXPECT_EQ(slice.buffer_content, slice.img_size);
    // A channel count past 2^62 takes the slice of a merely large one: its
    // sizes saturate instead of overflowing.
    const dim4 large = {1, 1 << 20, 4, 4}, vast = {2147483647, 2147483647, 4, 4};
    const dim2 s1x1 = {1, 1};
    col2im_slice_t want = {};
    split_col2im(4, 9, &large, &k, &s1x1, &want, DT_FP32);
    slice = {};
    split_col2im(4, 9, &vast, &k, &s1x1, &slice, DT_FP32);
    EXPECT_GT(want.num_slice, 0);
    EXPECT_EQ(want.num_slice % 64, 0);
    // The two splits must agree in every size, because both are cut down to what local memory
    // holds.
    EXPECT_EQ(slice.num_slice, want.num_slice);
    EXPECT_EQ(slice.col_size, want.col_size);
    EXPECT_EQ(slice.img_size, want.img_size);
    EXPECT_EQ(slice.index_size, want.index_size);
    // Posted, its blocks then lie past the memory, which the model refuses
    // whatever the switch.
    qk_api_col2im_t rec = record({1, 1, 4, 4, 2, 2, 1, 1}, QK_DTYPE_FP32);
    // The batch and the channels are changed after record() has run, so no host buffer of this
    // size is ever built.
    rec.img_shape[0] = rec.img_shape[1] = 2147483647;
    const std::string outside = qk_test::outside_memory_re();
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_COL2IM, &rec, sizeof(rec))),
                ::testing::ExitedWithCode(255), outside);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                         qk_host_request(0, QK_API_ID_COL2IM, &rec, sizeof(rec))),
                ::testing::ExitedWithCode(255), outside);
}

TEST_F(Col2imRequest, RecordFieldOrder) {
    // Stride (2, 2) at 40 and dilation (1, 1) at 48 run.
    const geo g = {1, 2, 4, 4, 2, 2, 2, 2};
    qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
    put(kCol, float_columns(g));
    ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
    expect_float_image(g, float_columns(g));
    // Swapped, the dilation of 2 is refused.
    rec.stride[0] = rec.stride[1] = 1;
    // The kernel and the image still fit together, so the dilation is the one thing left to
    // refuse.
    rec.dilation[0] = rec.dilation[1] = 2;
    const std::string re =
        qk_test::re_escape("[ERR] dilation only support == 1 now, but received dilation.h = 2\n" +
                           std::string(kPath) +
                           ":84: nodechip_col2im: Assertion \"dilation->h == 1\" failed.\n");
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_COL2IM, &rec, sizeof(rec))),
                ::testing::ExitedWithCode(233), re);
}

TEST_F(Col2imRequest, Refusals) {
    const geo g = {1, 2, 4, 4, 2, 2, 2, 2};
    struct refusal {
        const char *name;
        // A plain function pointer is enough, since the edits capture nothing and change just the
        // record they are given.
        void (*edit)(qk_api_col2im_t &);
        std::string text;
    };
    const std::string path = kPath;
    const refusal cases[] = {
        {"dilation w", [](qk_api_col2im_t &r) { r.dilation[1] = 3; },
         "[ERR] dilation only support == 1 now, but received dilation.w = 3\n" + path +
             ":87: nodechip_col2im: Assertion \"dilation->w == 1\" failed.\n"},
        {"pad left", [](qk_api_col2im_t &r) { r.pad_left = 1; },
         "[ERR] padding->w only support 0 now" + path +
             ":91: nodechip_col2im: Assertion \"pad->left == 0 && pad->right == 0\" failed.\n"},
        {"pad bottom", [](qk_api_col2im_t &r) { r.pad_bottom = 1; },
         "[ERR] padding->h only support 0 now" + path +
             ":89: nodechip_col2im: Assertion \"pad->top == 0 && pad->bottom == 0\" failed.\n"},
        {"image too large",
         [](qk_api_col2im_t &r) {
             // A single channel of 200 x 200 floats takes 160000 bytes, so even one channel is too
             // large and the slice count drops to 0.
             r.img_shape[1] = 1;
             r.img_shape[2] = r.img_shape[3] = 200;
         },
         "[ERR] have no enough local memmory contain minmal data.\n" + path +
             ":60: split_col2im: Assertion \"num_slice > 0\" failed.\n"},
        {"type code", [](qk_api_col2im_t &r) { r.dtype = 11; }, ""},
        {"no addition",
         [](qk_api_col2im_t &r) {
             r.dtype = QK_DTYPE_INT4;
             // At stride 1 the windows of a 2 x 2 kernel overlap and the layer has to add. At the
             // stride of 2 that the record starts with, one pass would do and no addition would be
             // needed.
             r.stride[0] = r.stride[1] = 1;
         },
         "[ERR] unsupport dtype for bdc add...\n[ERR] " + path +
             ":506: nodechip_col2im: Assertion \"0\" failed.\n"},
    };
    for (const refusal &k : cases) {
        SCOPED_TRACE(k.name);
        // Every case starts from a fresh valid record, so one edit cannot affect the next.
        qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
        k.edit(rec);
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_COL2IM, &rec, sizeof(rec))),
                    ::testing::ExitedWithCode(233), qk_test::re_escape(k.text));
    }
    // A 256 x 256 kernel has 65536 positions: beyond the 16-bit coordinates.
    qk_api_col2im_t rec = record({1, 1, 256, 256, 256, 256, 1, 1}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_COL2IM, &rec, sizeof(rec))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "nodechip_col2im", "[0-9]+",
                                    "kernel_area < 65535 && col_w < 65535")
                    .substr(1));
    rec = record(g, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_COL2IM, &rec, 72)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_col2im", "qk_api_col2im",
                                    std::to_string(QK_API_COL2IM_SIZE_CHECK_LINE),
                                    "size == sizeof(qk_api_col2im_t)")
                    .substr(1));
}

// The pad checks are argument checks: with the switch off a padded request
// runs, and windows beyond the image are left out.
TEST_F(Col2imRequest, SwitchOffSkipsTheArgumentChecks) {
    const geo g = {1, 1, 4, 4, 2, 2, 2, 2};
    qk_api_col2im_t rec = record(g, QK_DTYPE_FP32);
    rec.pad_left = 2;
    // The left pad of 2 still counts toward the window number: (4 + 2 - 2) / 2 + 1 = 3 windows
    // along w and 2 along h.
    const int ow = 3, L = 2 * ow;
    std::vector<float> col(4 * L);
    for (size_t i = 0; i < col.size(); i++) col[i] = (float)i;
    put(kCol, col);
    forbid_atomic_cmodel_assert();
    ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
    allow_atomic_cmodel_assert();
    // Windows ox = 0 and 1 lie inside the image, ox = 2 does not.
    const std::vector<float> got = qk_test::read_back<float>(kImg, 16);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Finds the window and the kernel position of a pixel. For y = 3, x = 2 that is window
            // (1, 1) and position 2, so element 2 * 6 + 1 * 3 + 1 = 16. The windows are not moved
            // by the pad.
            const int oy = y / 2, ox = x / 2, k = (y % 2) * 2 + x % 2;
            EXPECT_EQ(got[y * 4 + x], col[k * L + oy * ow + ox]) << y << "," << x;
        }
    // A channel count of 0 issues nothing.
    rec = record({1, 0, 4, 4, 2, 2, 2, 2}, QK_DTYPE_FP32);
    const outcome r = post(&rec, sizeof(rec));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.gdma_cmds, 0u);
    // The plan lines are missing too, so the layer returns before it lays out its buffers.
    EXPECT_EQ(r.text, "QK_API_ID_COL2IM: qk_api_col2im\nexit api_route\n");
}

// A kernel that runs the layer and copies the start of every lane (the pass
// tables) to global memory.
struct table_args {
    uint64_t col, img, tables;
    int32_t shape[4], kernel[2], stride[2];
    int32_t words;  // words per lane to copy
};

// Calls the layer directly and then reads local memory from address 0, where the tables still are
// after the image has been stored. The poll waits for both the layer's work and this copy.
void col2im_tables_kernel(const void *p) {
    table_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    const dim4 shape = {a.shape[0], a.shape[1], a.shape[2], a.shape[3]};
    const dim2 kernel = {a.kernel[0], a.kernel[1]}, stride = {a.stride[0], a.stride[1]};
    const dim2 dilation = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    nodechip_col2im(a.col, a.img, &shape, &kernel, &dilation, &stride, &pad, DT_FP32);
    // Treats the lanes as 64 channels of one row, so the global copy holds the words of lane 0,
    // then those of lane 1, and so on.
    const dim4 lanes = {1, 64, 1, a.words};
    const dim4 local = {a.words, a.words, a.words, 1};
    tpu_gdma_cpy_L2S(a.tables, 0, &lanes, nullptr, &local, DT_UINT32);
    tpu_poll();
}

// 10 x 10 image, 3 x 3 kernel, stride 2: four passes of 100 entries, each
// table 64 bytes of every lane.
TEST_F(Col2imRequest, PassTables) {
    tpu_register_kernel_func("col2im_tables", col2im_tables_kernel);
    const geo g = {1, 1, 10, 10, 3, 3, 2, 2};
    put(kCol, float_columns(g));
    // Lies 8 MiB above the image, clear of anything the layer writes here.
    constexpr uint64_t kTables = G + (24ull << 20);
    // 64 words per lane hold the four tables of 16 words each. A table of 100 entries uses at most
    // two words of a lane, and the rest of its 64 bytes is padding.
    const table_args a = {kCol, kImg, kTables, {1, 1, 10, 10}, {3, 3}, {2, 2}, 64};
    const std::vector<uint8_t> p = qk_test::zelk_payload("col2im_tables", a);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<uint32_t> t = qk_test::read_back<uint32_t>(kTables, 64 * 64);
    const int oh = g.oh(), ow = g.ow();
    int covered = 0, empty = 0;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            for (int y = 0; y < g.h; y++)
                for (int x = 0; x < g.w; x++) {
                    // All ones marks a pixel that no window of this pass covers.
                    uint32_t want = 0xffffffffu;
                    // Windows of one pass start 4 pixels apart and are 3 wide, so at most one of
                    // them contains the pixel and want is set at most once. The low half holds the
                    // window index, the high half the kernel position.
                    for (int oy = i; oy < oh; oy += 2)
                        for (int ox = j; ox < ow; ox += 2)
                            if (y >= oy * 2 && y < oy * 2 + 3 && x >= ox * 2 && x < ox * 2 + 3)
                                want = (uint32_t)(oy * ow + ox) |
                                       (uint32_t)((y - oy * 2) * 3 + (x - ox * 2)) << 16;
                    const int pix = y * g.w + x, pass = i * 2 + j;
                    // Entries are dealt out over the lanes. Pixel (7, 0) is number 70, so it is in
                    // lane 6, second word; in pass 2 that is t[6 * 64 + 2 * 16 + 1]. Window (3, 0)
                    // covers it at position (1, 0), so the entry is 12 with 3 in the high half.
                    const uint32_t got = t[(pix % 64) * 64 + pass * 16 + pix / 64];
                    ASSERT_EQ(got, want) << "pass " << pass << " pixel " << y << "," << x;
                    (want == 0xffffffffu ? empty : covered)++;
                }
    // Both kinds of entry must occur, or one half of the comparison would have tested nothing.
    EXPECT_GT(covered, 0);
    EXPECT_GT(empty, 0);
}

TEST(Col2imRunnerTest, DemoRunsTheRequest) {
    // Starts at a failing value, so a run that never reports a status cannot pass.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: col2im (82) answers 0: ok\n",
          "demo: col2im: image 0, 5, 5, 10, 30, 20, 10, 25, 15, the bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_col2im_request_test
