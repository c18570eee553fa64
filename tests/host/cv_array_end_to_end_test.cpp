// The histogram, sort, copy and point kernels end to end: each posted by
// name through the host runtime with its record; the outputs read back equal
// plain references (the textbook formula in the same single-precision steps,
// a stable sort, the copies' index arithmetic) and the words after them keep
// their guard. Also the refusals of sizes the kernels cannot hold.
// labels: memory threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_copy.h"
#include "qk_device_cv_hist_sort.h"
#include "qk_device_cv_point.h"

namespace host_cv_array_end_to_end_test {

namespace {

using qk_test::bits;
using qk_test::CvKernelTest;
using qk_test::from_bits;
using qk_test::from_half;
using qk_test::kGuardWord;
using qk_test::put;
using qk_test::read_back;
using qk_test::sat_u8;
using qk_test::to_half;

// Posts the array kernels by name and compares global memory with references computed on the host.
// A test follows one path: put the inputs into device memory, reserve a guarded output, fill a
// zeroed record with addresses and sizes, run the kernel, read back and compare, then check the
// guard. Some tests also look at the last command ids, to pin how many commands a kernel issued or
// that it issued none. The last tests post sizes that must be refused and match the message and
// exit code with the assertion switch on and off.
constexpr const char *kDir = "firmware_core/src/cv/qk_device_cv_";

// Adds nothing to the base fixture, which supplies allocation, guarded outputs, the posting of
// kernels and the command ids; it gives these tests a suite name of their own.
class CvArrayTest : public CvKernelTest {};

// ---- histogram positions --------------------------------------------------------

float hist_ref(float x, float scale, float bias, float bin_num) {
    // Product and sum are separate single-precision steps. The bound is exclusive: with scale 1,
    // bias 0 and 4 bins, 3.5 stays 3.5 while 4 gives -1. A position below 0 is returned unchanged,
    // since only the upper end is tested.
    const float p = x * scale;
    const float y = bias + p;
    return bin_num > y ? y : -1.0f;
}

TEST_F(CvArrayTest, CalcHistMapsValuesToPositions) {
    struct hcase {
        int count;
        bool u8;
        float scale, bias, bin_num;
    };
    const hcase cases[] = {
        {4, false, 1.0f, 0.0f, 4.0f},      {65, false, 0.7f, -3.0f, 20.0f},
        {4, true, 1.0f, 0.0f, 4.0f},       {1000, true, 0.25f, 1.5f, 40.0f},
        {200003, false, 0.01f, 2.0f, 1500.0f},
        // 8-bit input of two passes, the second with a partial last row.
        {2500000, true, 0.5f, 0.0f, 100.0f},
    };
    std::mt19937 g(21);
    for (const hcase &c : cases) {
        const std::string what = "count " + std::to_string(c.count) + (c.u8 ? " u8" : " f32");
        std::vector<float> x(c.count);
        std::vector<uint8_t> x8(c.count);
        // Both arrays are filled whatever the case, but only the one matching is_u8 is sent. The
        // float values run from -185 to about 1294.6, so positions below 0 and past the last bin
        // both occur.
        for (int i = 0; i < c.count; i++) {
            x8[i] = (uint8_t)g();
            x[i] = c.u8 ? (float)x8[i] : (float)((int)(g() % 4000) - 500) * 0.37f;
        }
        // The small cases use fixed values around the bound of 4 bins, so that their results can
        // also be written out by hand below.
        if (c.count == 4) {
            x = c.u8 ? std::vector<float>{0, 3, 4, 200} : std::vector<float>{0, 3.5f, 4, 7};
            for (int i = 0; i < 4; i++) x8[i] = (uint8_t)x[i];
        }
        cv_calc_hist_param_t rec = {};
        rec.src_addr = c.u8 ? put_values(x8) : put_values(x);
        rec.dst_addr = guarded_out((size_t)c.count * 4);
        rec.scale = c.scale;
        rec.bias = c.bias;
        rec.count = c.count;
        rec.is_u8 = c.u8 ? 1 : 0;
        rec.bin_num = c.bin_num;
        ASSERT_EQ(run("cv_calc_hist", rec), 0) << what;
        const auto got = read_back<float>(rec.dst_addr, c.count);
        size_t bad = 0;
        for (int i = 0; i < c.count; i++) {
            const float want = hist_ref(x[i], c.scale, c.bias, c.bin_num);
            // The count goes up only on a mismatch, and only the first five are reported, so a
            // broken kernel does not flood the log with millions of lines.
            if (bits(got[i]) != bits(want) && bad++ < 5)
                ADD_FAILURE() << what << " value " << i << ": got " << got[i] << " want " << want;
        }
        expect_guard(rec.dst_addr, (size_t)c.count * 4, what);
        if (c.count == 4) {
            // 4 equals the bin count and 200 or 7 exceeds it, so the last two positions are -1 in
            // both forms. This check does not rely on hist_ref.
            const std::vector<float> want =
                c.u8 ? std::vector<float>{0, 3, -1, -1} : std::vector<float>{0, 3.5f, -1, -1};
            EXPECT_EQ(got, want) << what;
        }
        // 65 values at two per row give 32 full rows and one value over. The store is therefore
        // split in two, which makes 3 DMA commands with the load.
        if (c.count == 65) {
            // One load, then 32 whole rows and one value of row 32.
            EXPECT_EQ(last_ids().gdma_cmd_id, 3u);
        }
    }
}

// ---- sort and minimum-maximum ----------------------------------------------------------

// Positions of v in sorted order, equal values by ascending position.
std::vector<int> stable_order(const std::vector<float> &v, bool descending) {
    std::vector<int> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    // The strict comparison in either direction treats equal values as equivalent, and the stable
    // sort then keeps them in ascending position, also when descending.
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
        return descending ? v[a] > v[b] : v[a] < v[b];
    });
    return idx;
}

TEST_F(CvArrayTest, SortKeepsTheFirstKWithTheirIndices) {
    std::mt19937 g(5);
    std::vector<float> v(300);
    // 300 values drawn from 61 distinct ones must repeat, so the order of indices among equal
    // values is really tested.
    for (float &x : v) x = (float)((int)(g() % 61) - 30) * 0.5f;  // many ties
    std::vector<uint32_t> given(v.size());
    // Made to differ from the positions: position 2 carries 1014. A kernel that mixes up given and
    // natural indices would fail.
    for (size_t i = 0; i < given.size(); i++) given[i] = 1000 + 7 * (uint32_t)i;
    const uint64_t src = put_values(v), src_index = put_values(given);
    struct scase {
        int k, descending, with_index, natural_index;
    };
    // Fields are k, descending, with_index and natural_index. The list covers k = 1, k equal to
    // the full length of 300 and values between, with no indices, given indices and natural ones.
    const scase cases[] = {{1, 1, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 0}, {300, 0, 0, 0},
                           {17, 0, 1, 1}, {300, 1, 1, 0}, {5, 0, 1, 0}};
    for (const scase &c : cases) {
        const std::string what = "k " + std::to_string(c.k) + " desc " +
                                 std::to_string(c.descending) + " index " +
                                 std::to_string(c.with_index) + std::to_string(c.natural_index);
        cv_sort_param_t rec = {};
        rec.src_addr = src;
        rec.src_index_addr = src_index;
        rec.len = (int)v.size();
        rec.dst_addr = guarded_out(c.k * 4);
        // The index output is reserved and guarded even when no indices are asked for, so that a
        // stray write there can be seen.
        rec.dst_index_addr = guarded_out(c.k * 4);
        rec.k = c.k;
        rec.descending = c.descending;
        rec.with_index = c.with_index;
        rec.natural_index = c.natural_index;
        ASSERT_EQ(run("cv_sort", rec), 0) << what;
        const std::vector<int> order = stable_order(v, c.descending != 0);
        const auto vals = read_back<float>(rec.dst_addr, c.k);
        const auto idx = read_back<uint32_t>(rec.dst_index_addr, c.k);
        for (int i = 0; i < c.k; i++) {
            EXPECT_EQ(vals[i], v[order[i]]) << what << " at " << i;
            if (c.with_index) {
                // With natural_index the kernel reports the position itself; otherwise it must
                // carry along the entry of the given index array at that position.
                EXPECT_EQ(idx[i], c.natural_index ? (uint32_t)order[i] : given[order[i]])
                    << what << " at " << i;
            }
        }
        expect_guard(rec.dst_addr, c.k * 4, what);
        if (!c.with_index) {
            EXPECT_EQ(idx[0], kGuardWord) << what << ": no index written";
        }
        if (c.k == 1 && c.descending) {
            EXPECT_EQ(vals[0], *std::max_element(v.begin(), v.end())) << what;
        }
        // The sort engine alone: no tensor-engine or DMA command.
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    }
}

// Both outputs have the full length: min_addr receives the ascending order and max_addr the
// descending one, so the minimum and the maximum are the first element of each. Lengths 1 and 2
// are the smallest cases.
TEST_F(CvArrayTest, MinMaxWritesBothFullOrders) {
    for (const int len : {1, 2, 77}) {
        std::vector<float> v(len);
        for (int i = 0; i < len; i++) v[i] = std::sin((float)i * 1.7f) * 100.0f;
        cv_min_max_param_t rec = {};
        rec.src_addr = put_values(v);
        rec.min_addr = guarded_out(len * 4);
        rec.max_addr = guarded_out(len * 4);
        rec.len = len;
        ASSERT_EQ(run("cv_min_max", rec), 0);
        std::vector<float> up = v, down = v;
        std::sort(up.begin(), up.end());
        std::sort(down.begin(), down.end(), std::greater<float>());
        EXPECT_EQ(read_back<float>(rec.min_addr, len), up) << len;
        EXPECT_EQ(read_back<float>(rec.max_addr, len), down) << len;
        expect_guard(rec.min_addr, len * 4, "min");
        expect_guard(rec.max_addr, len * 4, "max");
    }
}

// ---- copies -----------------------------------------------------------------------------

TEST_F(CvArrayTest, CopyToFillsTheBorderAndCopiesTheImage) {
    // Widths are pitches or extents in elements, except that w and fill_w count pixels in the
    // packed layout. at_row and at_col place the image in the destination, with at_col in
    // elements. An empty message means that no printed text is checked.
    struct ccase {
        const char *what;
        int channels, layout, data_format, color_space;
        int src_w, w, h, dst_w, dst_h, fill_w;
        int at_row, at_col;
        const char *message;
    };
    // The packed case uses 3 * 3 = 9 of the 10 elements in a source row, so one element per row
    // must be skipped. Its column 6 is pixel 2, and its destination row of 15 elements holds 5
    // filled pixels.
    const ccase cases[] = {
        {"gray 2x2 into 4x4", 1, 0, 1, 0, 2, 2, 2, 4, 4, 4, 1, 1, ""},
        {"planar 3 planes, reversed paddings", 3, 0, 1, 2, 5, 3, 2, 6, 5, 6, 2, 1, ""},
        {"planar 3 planes, in order", 3, 0, 1, 1, 3, 3, 3, 7, 4, 7, 0, 2, ""},
        {"packed, reversed", 3, 1, 1, 2, 10, 3, 2, 15, 4, 5, 1, 6, ""},
        {"f32 planar", 2, 0, 0, 1, 4, 4, 2, 6, 4, 6, 1, 1, ""},
        {"signed 8-bit", 1, 0, 7, 0, 2, 2, 2, 4, 3, 4, 0, 0, "not support data format"},
        {"layout 2 takes the planar road", 2, 2, 1, 1, 2, 2, 2, 4, 4, 4, 1, 1,
         "not support data format"},
        {"colour space 5 fills 0", 1, 0, 1, 5, 2, 2, 2, 4, 4, 4, 2, 2, "not support color space"},
    };
    // The first padding is 266 as a whole number and 10 in its low byte, so a kernel using more
    // than that byte would give a wrong border.
    const uint32_t pads[3] = {10 | 0x100, 20, 30};  // only the low byte counts
    for (const ccase &c : cases) {
        const bool packed = c.layout == 1;
        const int es = c.data_format == 0 ? 4 : 1;
        // A packed image is a single plane whose rows hold three elements per pixel; any other
        // layout value, 2 included, has one plane per channel.
        const int planes = packed ? 1 : c.channels;
        const int src_row = c.src_w;  // row pitch in elements (packed: 3 * w used)
        // Source: planes of h rows of src_w elements (packed: 3 * w used of src_w).
        const int src_elems = planes * c.h * src_row;
        std::vector<uint8_t> src((size_t)src_elems * es);
        for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 13 + 5);
        // The byte pattern is replaced by real floats for FP32. The fraction 0.25 would be lost if
        // the copy went through an integer type.
        if (es == 4)
            for (int i = 0; i < src_elems; i++) {
                const float f = (float)i + 0.25f;
                memcpy(&src[(size_t)i * 4], &f, 4);
            }
        const int dst_elems = planes * c.dst_h * c.dst_w;
        const uint64_t base = alloc((size_t)dst_elems * es + 64);
        put(base, std::vector<uint8_t>((size_t)dst_elems * es + 64, 0xee));
        qk_cv_copy_to_param_t rec = {};
        rec.src_addr = put_values(src);
        rec.dst_base_addr = base;
        // The destination address points at the image's top left element, while dst_base_addr is
        // the start of the border. For the gray case that is 1 * 4 + 1 = 5 elements in.
        rec.dst_addr = base + (uint64_t)(c.at_row * c.dst_w + c.at_col) * es;
        rec.channels = c.channels;
        rec.src_width = c.src_w;
        rec.width = c.w;
        rec.height = c.h;
        rec.dst_width = c.dst_w;
        rec.fill_width = c.fill_w;
        rec.dst_height = c.dst_h;
        rec.data_format = c.data_format;
        rec.color_space = c.color_space;
        rec.layout = c.layout;
        rec.padding_0 = pads[0];
        rec.padding_1 = pads[1];
        rec.padding_2 = pads[2];
        rec.padding_enable = 1;
        testing::internal::CaptureStdout();
        ASSERT_EQ(run("qk_cv_copy_to", rec), 0) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        // The unsupported format, layout and colour space are reported but do not stop the kernel:
        // the request still returns 0 and its output is compared below like the others.
        if (*c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << out;
        }
        // Reference: the fill, then the copy.
        std::vector<uint8_t> want((size_t)dst_elems * es + 64, 0xee);
        auto put_elem = [&](size_t e, const uint8_t *from) { memcpy(&want[e * es], from, es); };
        // Colour space 0 fills plane 0 and leaves the others 0, 1 takes the paddings in order and
        // 2 reverses them. In the reversed planar case the planes get 30, 20 and 10. Any other
        // value fills with 0.
        auto fill_of = [&](int k) -> uint8_t {
            const uint8_t k0 = (uint8_t)pads[0], k1 = (uint8_t)pads[1], k2 = (uint8_t)pads[2];
            if (c.color_space == 0) return k == 0 ? k0 : 0;
            if (c.color_space == 1) return k == 0 ? k0 : k == 1 ? k1 : k == 2 ? k2 : 0;
            if (c.color_space == 2) return k == 0 ? k2 : k == 1 ? k1 : k == 2 ? k0 : 0;
            return 0;
        };
        // The fill covers the whole destination first and the image then overwrites its window;
        // the other order would wipe out the image.
        for (int k = 0; k < c.channels; k++) {
            // One-byte formats use only the first byte of v; for FP32 all four are replaced by the
            // float value of the padding.
            uint8_t v[4] = {fill_of(k), 0, 0, 0};
            if (es == 4) {
                const float f = (float)fill_of(k);
                memcpy(v, &f, 4);
            }
            for (int r = 0; r < c.dst_h; r++)
                for (int x = 0; x < c.fill_w; x++)
                    put_elem(packed ? (size_t)r * c.dst_w + 3 * x + k
                                    : (size_t)k * c.dst_h * c.dst_w + r * c.dst_w + x,
                             v);
        }
        const size_t at = (size_t)c.at_row * c.dst_w + c.at_col;
        // Source and destination have their own pitches: planes lie h * src_row elements apart in
        // the source and dst_h * dst_w in the destination, so gaps at the end of source rows are
        // not copied.
        for (int p = 0; p < planes; p++)
            for (int r = 0; r < c.h; r++)
                for (int x = 0; x < (packed ? 3 * c.w : c.w); x++)
                    put_elem(at + (size_t)p * c.dst_h * c.dst_w + (size_t)r * c.dst_w + x,
                             &src[((size_t)p * c.h * src_row + (size_t)r * src_row + x) * es]);
        // The comparison includes the 64 bytes past the destination, which must still be 0xee.
        EXPECT_EQ(read_back<uint8_t>(base, want.size()), want) << c.what;
    }
}

// A result written out in full, independent of the reference above. Offset 5 is row 1, column 1 of
// a 4 x 4 destination, and the 17th byte is the first one past it and must keep 0xee.
TEST_F(CvArrayTest, CopyToGrayBorderIsSeven) {
    const std::vector<uint8_t> src = {1, 2, 3, 4};
    const uint64_t base = alloc(16 + 64);
    put(base, std::vector<uint8_t>(16 + 64, 0xee));
    qk_cv_copy_to_param_t rec = {};
    rec.src_addr = put_values(src);
    rec.dst_base_addr = base;
    rec.dst_addr = base + 5;
    rec.channels = 1;
    rec.src_width = 2;
    rec.width = 2;
    rec.height = 2;
    rec.dst_width = 4;
    rec.fill_width = 4;
    rec.dst_height = 4;
    rec.data_format = 1;
    rec.padding_0 = 7;
    rec.padding_enable = 1;
    ASSERT_EQ(run("qk_cv_copy_to", rec), 0);
    const std::vector<uint8_t> want = {7, 7, 7, 7, 7, 1, 2, 7, 7, 3, 4, 7, 7, 7, 7, 7, 0xee};
    EXPECT_EQ(read_back<uint8_t>(base, 17), want);
}

TEST_F(CvArrayTest, CopyToPaddingOfPlanesPastTheInt64SizeReachesTheModelsCheck) {
    qk_cv_copy_to_param_t rec = {};
    rec.src_addr = rec.dst_addr = rec.dst_base_addr = alloc(64);
    rec.channels = 2;
    rec.width = rec.height = rec.src_width = 1;
    rec.dst_width = rec.dst_height = 2147483647;
    rec.fill_width = 1;
    rec.data_format = 0;
    rec.padding_enable = 1;
    // The plane step (2^31 - 1)^2 * 4 is held instead of overflowing; the
    // first plane's fill already reaches past the memory, which the model
    // refuses.
    const std::string past =
        qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") + "[0-9]+" +
        qk_test::re_escape(": (0 == 0) && (u64)(dst_mem_base) < (u64)dst_mem_size && "
                           "((u64)(dst_mem_base) + (u64)(dst_total_len)) <= (u64)dst_mem_size\n"
                           "ASSERT info: start=4096, len=562932773289996 is out of mem range "
                           "(min_addr=0, max_addr=67108864)\n");
    // The length in the message fits 65535 rows of one 4-byte value, 2147483647 elements apart:
    // (65534 * 2147483647 + 1) * 4 = 562932773289996 bytes. The limit of 67108864 is the 64 MB
    // memory. Both switch settings must end the same way.
    EXPECT_EXIT(QK_DEATH(run("qk_cv_copy_to", rec)), testing::ExitedWithCode(255), past);
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("qk_cv_copy_to", rec)),
                testing::ExitedWithCode(255), past);
}

TEST_F(CvArrayTest, WidthAlignAndCropMoveStridedWindows) {
    // Source: 2 x 3 x 5 x 9 elements of 4 bytes, every byte distinct enough.
    const int N = 2, C = 3, H = 5, W = 9;
    std::vector<uint8_t> src((size_t)N * C * H * W * 4);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7 + 1);
    const uint64_t s = put_values(src);
    for (const int elem_size : {1, 2, 3, 4}) {
        // An elem_size of 3 is expected to move single bytes, as 1 does.
        const int es = elem_size == 2 ? 2 : elem_size == 4 ? 4 : 1;
        const int shape[4] = {N, C, H, 7};
        // Strides count elements, not bytes. Only 7 of the 9 columns are moved, into rows of 12,
        // so the last 5 elements of each destination row must keep 0xee.
        const int ss[3] = {C * H * W, H * W, W};
        const int ds[3] = {C * H * 12, H * 12, 12};
        const size_t dst_bytes = (size_t)N * C * H * 12 * es;
        // A new destination is taken for each element size and filled with 0xee, so gaps and
        // trailing bytes are compared against a known value.
        const uint64_t d = alloc(dst_bytes + 64);
        put(d, std::vector<uint8_t>(dst_bytes + 64, 0xee));
        cv_width_align_param_t rec = {};
        rec.src_addr = s;
        rec.dst_addr = d;
        for (int k = 0; k < 4; k++) rec.shape[k] = shape[k];
        for (int k = 0; k < 3; k++) {
            rec.src_stride[k] = ss[k];
            rec.dst_stride[k] = ds[k];
        }
        rec.elem_size = elem_size;
        ASSERT_EQ(run("cv_width_align", rec), 0);
        std::vector<uint8_t> want(dst_bytes + 64, 0xee);
        for (int n = 0; n < N; n++)
            for (int c = 0; c < C; c++)
                for (int h = 0; h < H; h++)
                    for (int w = 0; w < 7; w++)
                        memcpy(&want[((size_t)n * ds[0] + c * ds[1] + h * ds[2] + w) * es],
                               &src[((size_t)n * ss[0] + c * ss[1] + h * ss[2] + w) * es], es);
        EXPECT_EQ(read_back<uint8_t>(d, want.size()), want) << "elem_size " << elem_size;
    }
    // Crop: a 2 x 2 x 3 x 4 window at (0, 1, 1, 2) written contiguously.
    const int win[4] = {2, 2, 3, 4};
    const uint64_t d = alloc(48 + 64);
    put(d, std::vector<uint8_t>(48 + 64, 0xee));
    cv_crop_param_t rec = {};
    // The crop window is chosen by the source address alone: one channel of 5 * 9, one row of 9
    // and 2 columns make an offset of 56 single-byte elements. The shape then gives the window's
    // size.
    rec.src_addr = s + (uint64_t)(1 * H * W + 1 * W + 2);
    rec.dst_addr = d;
    const int sst[4] = {C * H * W, H * W, W, 1};
    // These strides, 24, 12, 4 and 1, leave no gaps, which is why the reference can simply count
    // its output position up.
    const int dst[4] = {2 * 3 * 4, 3 * 4, 4, 1};
    for (int k = 0; k < 4; k++) {
        rec.shape[k] = win[k];
        rec.src_stride[k] = sst[k];
        rec.dst_stride[k] = dst[k];
    }
    ASSERT_EQ(run("cv_crop_", rec), 0);
    std::vector<uint8_t> want(48 + 64, 0xee);
    size_t o = 0;
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 2; c++)
            for (int h = 0; h < 3; h++)
                for (int w = 0; w < 4; w++)
                    want[o++] = src[(size_t)n * sst[0] + (c + 1) * sst[1] + (h + 1) * W + w + 2];
    EXPECT_EQ(read_back<uint8_t>(d, want.size()), want);
}

// ---- point arithmetic -------------------------------------------------------------------

TEST_F(CvArrayTest, DistanceOfPointsToTheReference) {
    struct dcase {
        int count, dim;
        bool f16;
    };
    // The counts run from 7 to 300000 and the dimensions from 1 to 8, the largest that the kernel
    // accepts according to the refusal test below.
    const dcase cases[] = {{65, 2, false}, {65, 1, false}, {1000, 3, false}, {7, 8, false},
                           {130, 2, true}, {300000, 4, false}};
    std::mt19937 g(8);
    for (const dcase &c : cases) {
        const std::string what = "count " + std::to_string(c.count) + " dim " +
                                 std::to_string(c.dim) + (c.f16 ? " f16" : "");
        cv_distance_param_t rec = {};
        rec.dim = c.dim;
        rec.count = c.count;
        rec.dtype = c.f16 ? 3 : 5;
        // All 8 reference coordinates are set, even beyond dim, so a kernel that reads too many of
        // them gets a wrong distance. In binary16 both points and reference are small whole
        // numbers, which that type holds exactly.
        for (int j = 0; j < 8; j++) rec.ref[j] = c.f16 ? (float)(j + 1) : 0.5f * (float)j - 1.25f;
        std::vector<float> pts((size_t)c.count * c.dim);
        for (float &x : pts)
            x = c.f16 ? (float)((int)(g() % 41) - 20) : (float)((int)(g() % 20001) - 10000) * 0.013f;
        std::vector<uint16_t> pts16(pts.size());
        for (size_t i = 0; i < pts.size(); i++) pts16[i] = to_half(pts[i]);
        const int es = c.f16 ? 2 : 4;
        rec.src_addr = c.f16 ? put_values(pts16) : put_values(pts);
        rec.dst_addr = guarded_out((size_t)c.count * es);
        ASSERT_EQ(run("cv_distance", rec), 0) << what;
        const auto raw = read_back<uint8_t>(rec.dst_addr, (size_t)c.count * es);
        size_t bad = 0;
        for (int i = 0; i < c.count; i++) {
            float sum = 0.0f;
            for (int j = 0; j < c.dim; j++) {
                const float d = pts[(size_t)i * c.dim + j] - rec.ref[j];
                // The first square is taken directly and the others are added in coordinate order,
                // each step in single precision.
                sum = j == 0 ? d * d : sum + d * d;
            }
            const float want = std::sqrt(sum);
            float got;
            if (c.f16) {
                uint16_t h;
                memcpy(&h, &raw[(size_t)i * 2], 2);
                got = from_half(h);
                // One step of binary16 around the value.
                if (std::fabs(got - want) > std::max(want, 1.0f) / 1024.0f && bad++ < 5)
                    ADD_FAILURE() << what << " point " << i << ": " << got << " vs " << want;
            } else {
                memcpy(&got, &raw[(size_t)i * 4], 4);
                // Unlike the other kernels this one is held to a relative error of 4e-7 and not to
                // equal bits. The tiny constant keeps the bound above 0 when the distance is 0.
                if (std::fabs(got - want) > want * 4e-7f + 1e-30f && bad++ < 5)
                    ADD_FAILURE() << what << " point " << i << ": " << got << " vs " << want;
            }
        }
        expect_guard(rec.dst_addr, (size_t)c.count * es, what);
        if (c.count == 65 && c.dim == 2) {
            // One pass: a tensor-engine sequence of 2 subtractions, the
            // squares, one sum, the root; 33 lanes of 2 points, loaded by
            // 32 whole lanes and the one valid point of lane 32.
            EXPECT_EQ(last_ids().gdma_cmd_id, 2u + 2u);
        }
        // In one dimension the distance is simply the absolute difference, which gives a check
        // that does not depend on the square and root above.
        if (c.dim == 1) {
            const auto d = read_back<float>(rec.dst_addr, 3);
            for (int i = 0; i < 3; i++)
                EXPECT_NEAR(d[i], std::fabs(pts[i] - rec.ref[0]), std::fabs(pts[i]) * 1e-6f);
        }
    }
}

TEST_F(CvArrayTest, ConvertToScalesShiftsAndConverts) {
    struct ccase {
        int src_format, dst_format, width, stride, height, images;
    };
    // The source format 9 lies outside 0 to 5 and must behave like format 1. Strides wider than
    // the width, such as 53 for 50, leave elements at the end of a row that must be skipped.
    const ccase cases[] = {
        {1, 5, 50, 53, 70, 2}, {9, 5, 8, 8, 3, 1},    {0, 0, 64, 64, 4033, 1},
        {4, 0, 10, 12, 5, 1},  {5, 3, 17, 17, 9, 2}, {2, 4, 30, 40, 66, 1},
    };
    std::mt19937 g(4);
    for (const ccase &c : cases) {
        const std::string what =
            "formats " + std::to_string(c.src_format) + " -> " + std::to_string(c.dst_format);
        // Splits a format code: odd codes have 3 planes and even ones 1, and half the code gives
        // the element kind. Code 5 is three planes of 4-byte floats, code 2 one plane of signed
        // bytes, and codes outside 0 to 5 count as 1.
        auto fmt = [](int code, int &bytes, int &planes, int &kind) {
            const int k = code < 0 || code > 5 ? 1 : code;
            bytes = k >= 4 ? 4 : 1;
            planes = k % 2 == 1 ? 3 : 1;
            kind = k / 2;  // 0 u8, 1 i8, 2 f32
        };
        int ib, ip, ik, ob, op, ok;
        fmt(c.src_format, ib, ip, ik);
        fmt(c.dst_format, ob, op, ok);
        const size_t in_elems = (size_t)c.images * ip * c.height * c.stride;
        std::vector<uint8_t> in(in_elems * ib);
        std::vector<float> inv(in_elems);
        for (size_t i = 0; i < in_elems; i++) {
            if (ik == 2) {
                inv[i] = (float)((int)(g() % 7001) - 3500) * 0.1f;
                memcpy(&in[i * 4], &inv[i], 4);
            } else {
                in[i] = (uint8_t)g();
                inv[i] = ik == 0 ? (float)in[i] : (float)(int8_t)in[i];
            }
        }
        // Fixed values for the conversion to unsigned bytes: one above the range, one below it and
        // one exactly halfway. With the identity scales they must become 255, 0 and 3, as checked
        // at the end of the loop.
        if (ik == 2 && in_elems >= 3) {
            inv[0] = 300.2f;
            inv[1] = -3.0f;
            inv[2] = 2.5f;
            for (int i = 0; i < 3; i++) memcpy(&in[i * 4], &inv[i], 4);
        }
        // Plants a 3 at pixel 3 of the first plane, so that with scale 2 and shift 1 the output
        // there is 7.
        if (ik == 0 && in_elems > 3) {
            in[3] = 3;
            inv[3] = 3.0f;
        }
        cv_convert_to_param_t rec = {};
        rec.src_addr = put_values(in);
        rec.width = c.width;
        rec.img_w_stride = c.stride;
        rec.height = c.height;
        const float ab[6] = {2.0f, 1.0f, -0.5f, 3.25f, 1.5f, -7.0f};
        // Format 4 gets scale 1 and shift 0, so that its planted values reach the conversion
        // unchanged. The other formats use one pair of scale and shift per plane.
        const bool identity = c.src_format == 4;
        for (int k = 0; k < 6; k++) rec.alpha_beta[k] = identity ? (k % 2 ? 0.0f : 1.0f) : ab[k];
        rec.image_num = c.images;
        rec.src_format = c.src_format;
        rec.dst_format = c.dst_format;
        // The output is packed to the width, without the input's stride.
        const size_t out_bytes = (size_t)c.images * op * c.height * c.width * ob;
        rec.dst_addr = guarded_out(out_bytes);
        ASSERT_EQ(run("cv_convert_to", rec), 0) << what;
        const auto got = read_back<uint8_t>(rec.dst_addr, out_bytes);
        size_t bad = 0;
        // The loop over input planes also indexes the output, which works because both formats of
        // each case have the same number of planes. A new case must keep to that.
        for (int k = 0; k < c.images; k++)
            for (int j = 0; j < ip; j++)
                for (int r = 0; r < c.height; r++)
                    for (int x = 0; x < c.width; x++) {
                        // Input rows are stride elements apart and output rows width elements
                        // apart, so the two indices drift apart from the second row on.
                        const size_t i = (((size_t)k * ip + j) * c.height + r) * c.stride + x;
                        const float y = inv[i] * rec.alpha_beta[2 * j] + rec.alpha_beta[2 * j + 1];
                        const size_t o = (((size_t)k * op + j) * c.height + r) * c.width + x;
                        uint32_t want, have = 0;
                        if (ok == 2) {
                            want = bits(y);
                            memcpy(&have, &got[o * 4], 4);
                        } else if (ok == 0) {
                            want = sat_u8(y);
                            have = got[o];
                        } else {
                            // Halves round away from 0 and the result is then clamped to -128 to
                            // 127. It is kept as a raw byte, because the value read back is
                            // compared as a byte too.
                            const double rr = std::round((double)y);
                            want = (uint8_t)(int8_t)(rr < -128 ? -128 : rr > 127 ? 127 : rr);
                            have = got[o];
                        }
                        if (want != have && bad++ < 5)
                            ADD_FAILURE() << what << " out " << o << ": " << have << " vs " << want;
                    }
        expect_guard(rec.dst_addr, out_bytes, what);
        if (c.src_format == 1) {
            // Byte 12 is the fourth float of the output, pixel 3 of the first plane.
            uint32_t px3;
            memcpy(&px3, &got[12], 4);
            EXPECT_EQ(from_bits(px3), 7.0f);  // 2 * 3 + 1
        }
        if (ik == 2 && ok == 0) {
            EXPECT_EQ(got[0], 255);
            EXPECT_EQ(got[1], 0);
            EXPECT_EQ(got[2], 3);
        }
    }
}

TEST_F(CvArrayTest, ConvertToOfNoRowsIssuesNothingForAnyImageCount) {
    // Every image count, the largest included, of planes of no rows: no
    // command, the destination untouched.
    cv_convert_to_param_t rec = {};
    rec.src_addr = alloc(64);
    rec.dst_addr = guarded_out(0);
    // The height stays 0 from the zeroed record. The output is reserved with size 0, so its guard
    // starts at the destination address itself and catches a write of even one element.
    rec.width = rec.img_w_stride = 8;
    rec.src_format = rec.dst_format = 5;
    // The largest int is included because a kernel that loops over the images, or multiplies by
    // their count, must still issue nothing.
    for (const int images : {1, 2147483647}) {
        rec.image_num = images;
        ASSERT_EQ(run("cv_convert_to", rec), 0) << images;
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u) << images;
        EXPECT_EQ(last_ids().bd_cmd_id, 0u) << images;
        expect_guard(rec.dst_addr, 0, "no rows");
    }
}

TEST_F(CvArrayTest, CmulpMultipliesEveryRowByTheVector) {
    std::mt19937 g(2);
    // Batches below, at and above 64 rows are tried. The batch of 130 also gets the longer rows of
    // 1000 values.
    for (const int batch : {1, 64, 100, 130}) {
        for (const bool rotate : {false, true}) {
            const int len = batch == 130 ? 1000 : 37;
            std::vector<float> are((size_t)batch * len), aim(are.size()), bre(len), bim(len);
            for (float &x : are) x = (float)((int)(g() % 2001) - 1000) * 0.01f;
            for (float &x : aim) x = (float)((int)(g() % 2001) - 1000) * 0.01f;
            for (int i = 0; i < len; i++) {
                // The rotation case multiplies by 0 + 1i, so the result must be -im and re of the
                // input. This gives a check that does not use the general formula.
                bre[i] = rotate ? 0.0f : (float)((int)(g() % 201) - 100) * 0.03f;
                bim[i] = rotate ? 1.0f : (float)((int)(g() % 201) - 100) * 0.03f;
            }
            cv_cmulp_param_t rec = {};
            rec.a_re_addr = put_values(are);
            rec.a_im_addr = put_values(aim);
            rec.b_re_addr = put_values(bre);
            rec.b_im_addr = put_values(bim);
            rec.dst_re_addr = guarded_out(are.size() * 4);
            rec.dst_im_addr = guarded_out(are.size() * 4);
            rec.batch = batch;
            rec.len = len;
            ASSERT_EQ(run("cv_cmulp", rec), 0);
            const auto re = read_back<float>(rec.dst_re_addr, are.size());
            const auto im = read_back<float>(rec.dst_im_addr, are.size());
            size_t bad = 0;
            for (int r = 0; r < batch; r++)
                for (int i = 0; i < len; i++) {
                    const size_t k = (size_t)r * len + i;
                    const float p = aim[k] * bim[i];
                    // The real part is formed as 0 - p and then a sum, so that the rounding steps
                    // are fixed. One vector b of len values serves all rows, hence the index i for
                    // b and k for a.
                    const float want_re = (0.0f - p) + are[k] * bre[i];
                    const float q = are[k] * bim[i];
                    const float want_im = q + aim[k] * bre[i];
                    // These are float comparisons, so -0 and +0 count as equal; a zero imaginary
                    // input therefore passes the rotation check with either sign.
                    if ((re[k] != want_re || im[k] != want_im) && bad++ < 5)
                        ADD_FAILURE() << "batch " << batch << " at " << k;
                    if (rotate && (re[k] != -aim[k] || im[k] != are[k]) && bad++ < 5)
                        ADD_FAILURE() << "rotation at " << k;
                }
            expect_guard(rec.dst_re_addr, are.size() * 4, "re");
            expect_guard(rec.dst_im_addr, are.size() * 4, "im");
        }
    }
}

TEST_F(CvArrayTest, AxpyScalesXPerChannelAndAddsY) {
    struct acase {
        int n, c, h, w;
        bool zero_scales;
    };
    // The case 1 x 64 x 96 x 128 has 96 * 128 = 12288 values per channel, or 49152 bytes, and must
    // run; the refusal test below uses 12289 values and must fail. Together they hold the size
    // limit from both sides.
    const acase cases[] = {{2, 40, 3, 5, false}, {1, 64, 96, 128, false}, {3, 50, 7, 1, true},
                           {1, 200, 4, 4, false}};
    std::mt19937 g(3);
    for (const acase &c : cases) {
        const size_t nc = (size_t)c.n * c.c, hw = (size_t)c.h * c.w;
        std::vector<float> a(nc), x(nc * hw), y(nc * hw);
        for (float &v : a) v = c.zero_scales ? 0.0f : (float)((int)(g() % 201) - 100) * 0.05f;
        for (float &v : x) v = (float)((int)(g() % 2001) - 1000) * 0.01f;
        for (float &v : y) v = (float)((int)(g() % 2001) - 1000) * 0.01f + 0.005f;
        cv_axpy_param_t rec = {};
        rec.a_addr = put_values(a);
        rec.x_addr = put_values(x);
        rec.y_addr = put_values(y);
        rec.dst_addr = guarded_out(x.size() * 4);
        rec.n = c.n;
        rec.c = c.c;
        rec.h = c.h;
        rec.w = c.w;
        ASSERT_EQ(run("cv_axpy", rec), 0);
        const auto got = read_back<float>(rec.dst_addr, x.size());
        size_t bad = 0;
        for (size_t k = 0; k < x.size(); k++) {
            // There is one scale per pair of batch and channel, so k / hw picks it: with 3 x 5
            // planes, element 17 uses scale 1. Adding 0 turns a product of -0 into +0, which
            // matters because bits are compared.
            const float ax = 0.0f + x[k] * a[k / hw];
            const float want = ax + y[k];
            if (bits(got[k]) != bits(want) && bad++ < 5)
                ADD_FAILURE() << "axpy " << c.n << "x" << c.c << " at " << k << ": " << got[k]
                              << " vs " << want;
        }
        // With all scales 0 the output must equal y, whatever x holds.
        if (c.zero_scales) {
            EXPECT_EQ(got, y);
        }
        expect_guard(rec.dst_addr, x.size() * 4, "axpy");
    }
}
// A copy whose source lies in no memory, behind four million valid
// one-byte fills: it is refused before the fills run (they used to run
// first, for seconds), with the message the copy's command ends with.
TEST_F(CvArrayTest, CopyFromNoMemoryIsRefusedBeforeItsFills) {
    // One plane of one byte per channel makes 4194304 planes, which fill the 4 MB destination
    // exactly. The fills are therefore valid and only the source address can be refused.
    qk_cv_copy_to_param_t rec = {};
    rec.dst_base_addr = rec.dst_addr = alloc(4 << 20);
    rec.src_addr = 0xff00000680ull;
    rec.channels = 4 << 20;
    rec.width = rec.height = rec.src_width = 1;
    rec.dst_width = rec.dst_height = rec.fill_width = 1;
    rec.data_format = 1;
    rec.padding_enable = 1;
    const std::string re = qk_test::assert_re("qet9k/cmodel/src/atomic_dma", "global_dma",
                                              "[0-9]+", "src_mem",
                                              "cannot get valid mem by src_addr = 0xff00000680")
                               .substr(1);
    EXPECT_EXIT(QK_DEATH(run("qk_cv_copy_to", rec)), testing::ExitedWithCode(255), re);
    // The message and exit code must be the same with the switch off.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("qk_cv_copy_to", rec)),
                testing::ExitedWithCode(255), re);
}

// ---- refusals -----------------------------------------------------------------------------

using CvArrayDeathTest = CvArrayTest;

TEST_F(CvArrayDeathTest, SizesTheKernelsCannotHoldAreRefusedBeforeAnyCommand) {
    // file and expr go into the expected message together with the kernel name that the firmware
    // prints. The payload is built in advance, since the records have different types.
    struct refusal {
        const char *kernel, *file, *expr;
        std::vector<uint8_t> payload;
        // Set to false for the records with negative extents, which are then posted with the
        // switch off only.
        bool with_switch_on = true;  // else refused with the switch off only
    };
    // The count is valid and dim stays 0, one below the allowed range; the copy below takes 9, one
    // above it.
    cv_distance_param_t d0 = {};
    d0.count = 10;
    cv_distance_param_t d9 = d0;
    d9.dim = 9;
    cv_cmulp_param_t cm = {};
    cm.batch = 1;
    cm.len = 13105;
    cv_axpy_param_t ax = {};
    ax.n = 1;
    ax.c = 64;
    // 12289 values are aligned up to 12304, which makes 49216 bytes per lane, just past the 49152
    // that the axpy test runs with.
    ax.h = 12289;
    ax.w = 1;
    // Every extent at its largest: the lane footprint is past the int64
    // range and held there.
    cv_axpy_param_t big = {};
    big.n = big.c = big.h = big.w = 2147483647;
    // A packed row of 3 * width elements past the int range.
    qk_cv_copy_to_param_t cp = {};
    cp.channels = 3;
    cp.layout = 1;
    // 3 * 2^30 is 3221225472, above the largest int of 2147483647.
    cp.width = cp.src_width = cp.dst_width = 1 << 30;
    cp.height = cp.dst_height = 1;
    // Strided copies whose destinations overlap themselves: a width change of
    // 525312 x 787008 single elements into a destination with H stride 0
    // (4e11 writes into 3.7 MB, which ran for hours), and a crop of 2^38
    // elements into one row of 64.
    const uint64_t s = alloc(32 << 20), d = alloc(8 << 20);
    cv_width_align_param_t wa = {};
    wa.src_addr = s;
    wa.dst_addr = d;
    wa.shape[0] = 525312;
    wa.shape[1] = 1;
    wa.shape[2] = 787008;
    wa.shape[3] = 1;
    wa.src_stride[0] = 12;
    wa.src_stride[1] = 4;
    wa.src_stride[2] = 16;
    // The other destination strides stay 0, so the elements spanned are 525311 * 7 + 1 = 3677178,
    // far fewer than the elements to be written.
    wa.dst_stride[0] = 7;
    cv_crop_param_t cr = {};
    cr.src_addr = s;
    cr.dst_addr = d;
    cr.shape[0] = cr.shape[1] = 65536;
    cr.shape[2] = 1;
    cr.shape[3] = 64;
    // Only the innermost stride is 1 and the others are 0, so source and destination both span 64
    // elements.
    cr.src_stride[3] = cr.dst_stride[3] = 1;
    // With the switch off a count of 0 or below goes out as it stands: the
    // command's 16-bit field keeps its low bits. A crop of height -1 copies
    // 65535 rows and a width change of -6 channels 65530 channels, here into
    // a destination of one row (before, the check took them for empty copies
    // and the commands ran their overlapping writes).
    cv_crop_param_t neg_crop = {};
    neg_crop.src_addr = s;
    neg_crop.dst_addr = d;
    neg_crop.shape[0] = neg_crop.shape[1] = 1;
    // The low 16 bits of -1 are 65535, so 65535 * 64 = 4194240 elements would go into a span of
    // 64.
    neg_crop.shape[2] = -1;
    neg_crop.shape[3] = 64;
    neg_crop.src_stride[3] = neg_crop.dst_stride[3] = 1;
    cv_width_align_param_t neg_align = {};
    neg_align.src_addr = s;
    neg_align.dst_addr = d;
    neg_align.shape[0] = 2;
    // The low 16 bits of -6 are 65530. With 2 batches and all destination strides 0, 131060
    // elements would land on a single one.
    neg_align.shape[1] = -6;
    neg_align.shape[2] = neg_align.shape[3] = 1;
    const refusal cases[] = {
        {"cv_width_align", "width_align", "n * c * h * w <= dst elements spanned",
         qk_test::zelk_payload("cv_width_align", wa)},
        {"cv_crop_", "crop", "n * c * h * w <= dst elements spanned",
         qk_test::zelk_payload("cv_crop_", cr)},
        {"cv_distance", "distance", "param->dim >= 1 && param->dim <= 8",
         qk_test::zelk_payload("cv_distance", d0)},
        {"cv_distance", "distance", "param->dim >= 1 && param->dim <= 8",
         qk_test::zelk_payload("cv_distance", d9)},
        {"cv_cmulp", "cmulp", "param->len <= len_max", qk_test::zelk_payload("cv_cmulp", cm)},
        {"cv_axpy", "axpy", "ceil(n * c / 64) * align_up(h * w, 16) * 4 <= 6 * q",
         qk_test::zelk_payload("cv_axpy", ax)},
        {"cv_axpy", "axpy", "ceil(n * c / 64) * align_up(h * w, 16) * 4 <= 6 * q",
         qk_test::zelk_payload("cv_axpy", big)},
        {"qk_copy_to", "copy_to", "3 * width fits in int",
         qk_test::zelk_payload("qk_cv_copy_to", cp)},
        {"cv_crop_", "crop", "n * c * h * w <= dst elements spanned",
         qk_test::zelk_payload("cv_crop_", neg_crop), false},
        {"cv_width_align", "width_align", "n * c * h * w <= dst elements spanned",
         qk_test::zelk_payload("cv_width_align", neg_align), false},
    };
    for (const refusal &r : cases) {
        const std::string path = std::string(kDir) + r.file;
        // Posts the finished payload directly, since run would need the typed record.
        auto post = [&] {
            qk_host_request(0, QK_API_ZELK, r.payload.data(), (uint32_t)r.payload.size());
        };
        // With the switch on the check ends the process with code 233 and its own message form;
        // with it off the same expression is reported in the assert form and the code is 255.
        if (r.with_switch_on) {
            EXPECT_EXIT(QK_DEATH(post()), testing::ExitedWithCode(233),
                        qk_test::err_re(path, r.kernel, r.expr));
        }
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); post()), testing::ExitedWithCode(255),
                    qk_test::assert_form_re(path, r.kernel, r.expr));
    }
    // The check of the conversion's own budget.
    cv_convert_to_param_t cv = {};
    // The width of 8 is small and there is one image of one row, so the stride alone makes this
    // record too large.
    cv.width = 8;
    cv.img_w_stride = 52429;
    cv.height = 1;
    cv.image_num = 1;
    EXPECT_EXIT(QK_DEATH(run("cv_convert_to", cv)), testing::ExitedWithCode(233),
                qk_test::err_re(std::string(kDir) + "conver_to", "cv_convert_to",
                                "param->img_w_stride <= size_max"));
}

}  // namespace

}  // namespace host_cv_array_end_to_end_test
