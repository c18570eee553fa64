// The global controllers of the convolution, detection, region and sort
// layers, end to end: the host places a compiled stream of one global group
// in global memory and posts the dynamic-network request through the ring;
// the controller takes its parameter block, runs the layer, shapes its
// outputs and registers them, and the request writes the shape records of
// the network outputs back. Outputs are compared with plain loops written
// here, or with the layer's own request for the same fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api_conv_global.h"
#include "common/death_helpers.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "host/conv3d_test_util.h"
#include "host/conv_float_test_util.h"
#include "host/conv_quant_test_util.h"
#include "host/dynamic_global_test_util.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_conv3d.h"
#include "nodechip_deconv_quant.h"
#include "nodechip_deform_gather.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_prior_box.h"
#include "nodechip_proposal_layer.h"
#include "nodechip_roi_align.h"
#include "nodechip_roi_pooling.h"
#include "nodechip_sparse_conv3d.h"
#include "nodechip_ssd_detect_out.h"
#include "nodechip_topk.h"
#include "nodechip_triangularize.h"
#include "nodechip_yolov3_detect_out.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_dynamic_global_conv_detect_end_to_end_test {

namespace {

using qk_test::DynamicPayload;
using qk_test::InputRecord;

// The size is 64 MiB, 67108864 bytes, the figure that the refusal messages of the top-k test
// quote. The regions below are offsets from G and have to stay under it; the highest use, the
// proposal scores at kReqOut + 0x100000, starts at offset 0x3500000 of 0x4000000.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
// Inputs and outputs each get a 2 MiB slot, and the outputs start at offset 16 MiB. Larger tensor
// data would run into the next slot, so tests with bigger declared shapes use an empty batch or
// expect a refusal.
constexpr uint64_t kIn[4] = {G + 0x200000, G + 0x400000, G + 0x600000, G + 0x800000};
constexpr uint64_t kOut[4] = {G + 0x1000000, G + 0x1200000, G + 0x1400000, G + 0x1600000};
constexpr uint64_t kCoeff[2] = {G + 0x2000000, G + 0x2200000};
// This area ends where kReqOut begins, 4 MiB further on. The regular sparse test splits it in two
// halves with its gather buffer at kWork + 0x200000.
constexpr uint64_t kWork = G + 0x3000000;
constexpr uint64_t kReqOut = G + 0x3400000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";
constexpr uint32_t kOutId = 20;

// Both the stream and the payload of a layer are built from this one layout, so the addresses and
// the output id they carry agree. The shape area given here is also the one that shape_record
// reads.
const qk_test::global_run_layout kLayout = {
    {kIn[0], kIn[1], kIn[2], kIn[3]}, {kOut[0], kOut[1], kOut[2], kOut[3]}, kShapeArea,
    kNeuronBase, G + kMem, kOutId};

using one_layer = qk_test::one_global_layer;
using qk_test::block;

class DynamicGlobalConvDetect : public ::testing::Test {
protected:
    // The device is opened anew for each test, while several posts within one test share it, so
    // memory written by an earlier post stays visible to the later ones.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Serialises the layer twice: as the stream, which has to be in global memory before the
    // request names its address, and as the payload that goes through the ring. Every call writes
    // the stream again from the layer's current fields, so a test can edit a layer and post it
    // once more. A failed ASSERT here leaves only this helper, and the calling test goes on.
    void post(const one_layer &l) {
        const std::vector<uint8_t> s = l.stream(kLayout);
        qk_test::put(kStream, s);
        DynamicPayload p = l.payload(kLayout);
        p.stream_addr = kStream;
        // The payload counts 32-bit words, rounded up so that trailing bytes are not cut off: 10
        // bytes make 3 words.
        p.stream_words = (uint32_t)((s.size() + 3) / 4);
        const std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    // Sends the record as its raw bytes, so Rec has to be the plain request struct itself, without
    // pointers or containers. Tests use this path to get the layer's own result for comparison
    // with the controller's.
    template <typename Rec>
    void request(int32_t id, const Rec &r) {
        ASSERT_EQ(qk_host_request(0, id, &r, (uint32_t)sizeof(r)), 0);
    }

    // EXPECT_EXIT runs the post in a child process, so the abort and whatever the child wrote do
    // not reach the parent, which can keep posting on its open device. Both the exit status and
    // the text on stderr have to match.
    void expect_death(const one_layer &l, int status, const std::string &re) {
        EXPECT_EXIT(QK_DEATH(post(l)), testing::ExitedWithCode(status), re);
    }

    // The first element is the number of dimensions and the extents follow, so {4, 1, 4, 8, 8} is
    // a four-dimensional [1, 4, 8, 8]. The index k picks the network output.
    static std::vector<int32_t> shape_record(int k = 0) {
        return qk_test::written_shape(kShapeArea, k);
    }
};

// Builds the pattern of a check whose place in the controller source is pinned by the given
// number, so code that moves there makes these expectations fail. The first character of the
// shared helper's pattern is cut off.
std::string assert_re(const std::string &func, int line, const std::string &expr,
                      const std::string &info = "none.") {
    return qk_test::assert_re(kPath, func, std::to_string(line), expr, info).substr(1);
}

// A check of this file whose line is not fixed.
std::string our_check_re(const std::string &func, const std::string &expr) {
    // The fixed parts are escaped because paths and expressions hold characters such as dots,
    // parentheses and asterisks that a regex would interpret. The pattern ends with the newline
    // after the expression, so a caller can append the info line directly behind it.
    return qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") + "[0-9]+" +
           qk_test::re_escape(": " + expr + "\n");
}

std::vector<float> to_float(const std::vector<double> &v) { return {v.begin(), v.end()}; }

// ---- convolutions ----------------------------------------------------------------------------

conv_global_spec_t conv_rec(int ic, int oc, int k, int stride, int pad) {
    // Starts from an all-zero record, so fields not named here are zero. One kernel, stride and
    // pad value serves both axes; with kernel 3, stride 2 and pad 1, an extent of 16 becomes (16 +
    // 2 - 3) / 2 + 1 = 8, the division rounding down.
    conv_global_spec_t r = {};
    r.groups = 1;
    r.ic = ic;
    r.oc = oc;
    r.kh = r.kw = k;
    r.stride_h = r.stride_w = stride;
    r.dilation_h = r.dilation_w = 1;
    r.pad_top = r.pad_bottom = r.pad_left = r.pad_right = pad;
    return r;
}

TEST_F(DynamicGlobalConvDetect, FloatConvolutionEqualsTheReference) {
    // This geometry feeds the reference and the weight layout, while conv_rec(3, 4, 3, 2, 1) below
    // feeds the controller. The two have to describe the same layer: 3 channels of 16 x 16 in, 4
    // out, kernel 3, stride 2, pads 1.
    const qk_test::conv_geom g = {1, 3, 16, 16, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1};
    const std::vector<float> x = qk_test::ints(3 * 256, 5, -4, 4);
    // Each output sums at most 3 x 9 = 27 products of magnitude 4 x 3, so it stays within 324.
    // Whole numbers of that size are exact in FP32 in whatever order they are added, which is why
    // the result can be compared without a tolerance.
    const std::vector<float> w = qk_test::ints(4 * 3 * 9, 6, -3, 3);
    qk_test::put(kIn[0], x);
    // The layer reads the weights in its own arrangement, so the plain array is rearranged on the
    // way into memory. The reference further down still takes the plain w.
    qk_test::put(kCoeff[0], qk_test::weights_global(g, w, QK_DTYPE_FP32));
    // The leading number selects the layer type; 0 leads to dynamic_glb_conv_layer_ctrl, as the
    // refusals in the next test show.
    one_layer l{0, {{QK_DTYPE_FP32, {1, 3, 16, 16}}}, block(conv_rec(3, 4, 3, 2, 1))};
    // The weights are not a network input: they are described as an extra tensor with its own
    // address. The shape is the plain [4, 3, 3, 3], not that of the rearranged data.
    l.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_FP32, .shape = {4, 3, 3, 3},
                .addr = kCoeff[0]}};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 4, 8, 8}));
    const std::vector<float> want = qk_test::conv_reference(g, {}, x, w, {}, {});
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], want.size()), want);

    // A zero batch: no layer, the shape still computed.
    qk_test::put(kOut[0], std::vector<uint32_t>(4, 0xA5A5A5A5u));
    // The spatial size changes along with the batch, so the expected 112 = (224 + 2 - 3) / 2 + 1
    // cannot be a record left over from the first post.
    l.inputs = {{QK_DTYPE_FP32, {0, 3, 224, 224}}};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 0, 4, 112, 112}));
    // The pattern put there before the post has to survive, which shows that nothing was written
    // at the start of the output.
    EXPECT_EQ(qk_test::read_back<uint32_t>(kOut[0], 4), std::vector<uint32_t>(4, 0xA5A5A5A5u));
}

TEST_F(DynamicGlobalConvDetect, ConvolutionChecks) {
    const std::vector<uint8_t> rec = block(conv_rec(3, 4, 3, 2, 1));
    one_layer three{0, {{QK_DTYPE_FP32, {3, 16, 16}}}, rec};
    expect_death(three, 255, assert_re("dynamic_glb_conv_layer_ctrl", 510, "input_spec->dims == 4"));
    std::vector<uint8_t> long_rec = rec;
    // One byte more than the struct is enough for a refusal. The check is an upper bound, so a
    // shorter block would pass it.
    long_rec.push_back(0);
    one_layer too_long{0, {{QK_DTYPE_FP32, {1, 3, 16, 16}}}, long_rec};
    expect_death(too_long, 255,
                 assert_re("dynamic_glb_conv_layer_ctrl", 504,
                           "ctx->layer_param_size <= sizeof(conv_global_spec_t)"));
    // A stride of 0 is refused before the layer, also for an empty input.
    for (const std::vector<int32_t> &shape :
         {std::vector<int32_t>{1, 3, 16, 16}, std::vector<int32_t>{0, 3, 16, 16}}) {
        conv_global_spec_t r = conv_rec(3, 4, 3, 2, 1);
        // Only the horizontal stride is cleared, so the info line has to name stride_w and not
        // just report that some stride is zero.
        r.stride_w = 0;
        expect_death(one_layer{0, {{QK_DTYPE_FP32, shape}}, block(r)}, 255,
                     our_check_re("dynamic_glb_conv_layer_ctrl", "stride != 0") +
                         qk_test::re_escape("ASSERT info: stride_w is 0"));
    }
}

TEST_F(DynamicGlobalConvDetect, TransposedConvolutionEqualsTheReference) {
    // Int8 [1, 8, 4, 4], 8 output channels, kernel 4, stride 2, pads 1.
    const int ic = 8, oc = 8, k = 4, H = 4;
    const std::vector<int64_t> x = qk_test::int_data((size_t)ic * H * H, 3, -3, 3);
    const std::vector<int64_t> w = qk_test::int_data((size_t)oc * ic * k * k, 4, -2, 2);
    // Only the channel counts, groups and kernel are filled in, since this geometry serves to
    // arrange the weights and not to compute a reference. Strides and pads are in the record below
    // and in the loops.
    qk_test::conv_geom g = {};
    g.ic = ic, g.oc = oc, g.groups = 1, g.kh = g.kw = k;
    qk_test::put(kIn[0], qk_test::encode_int(x, QK_DTYPE_INT8));
    qk_test::put(kCoeff[0], qk_test::encode_int(qk_test::weights_int8(g, w), QK_DTYPE_INT8));
    // Whatever is not set stays zero. The reference loops have no zero-point, bias or shift term,
    // so giving one of those fields a non-zero value would call for a matching term there.
    dyn_deconv_global_spec_t r = {};
    r.groups = 1;
    r.output_c = oc;
    r.kernel[0] = r.kernel[1] = k;
    r.stride[0] = r.stride[1] = 2;
    r.dilation[0] = r.dilation[1] = 1;
    r.pad[0] = r.pad[1] = r.pad[2] = r.pad[3] = 1;
    r.input_dtype = r.weight_dtype = r.output_dtype = QK_DTYPE_INT8;
    r.bias_dtype = QK_DTYPE_INT16;
    r.kzp_is_const = r.pad_insert_is_const = 1;
    r.kzp_dtype = QK_DTYPE_INT8;
    one_layer l{22, {{QK_DTYPE_INT8, {1, ic, H, H}}}, block(r)};
    l.out_dtypes = {QK_DTYPE_INT8};
    l.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_INT8, .shape = {oc, ic, k, k},
                .addr = kCoeff[0]}};
    post(l);
    // The spatial extent is (4 - 1) x 2 - 2 x 1 + 4 = 8, which also sizes the loops below.
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, oc, 8, 8}));
    // out[r][q] sums x[i][y][x'] w[o][i][r + 1 - 2y][q + 1 - 2x'].
    const std::vector<int64_t> got =
        qk_test::decode_int(qk_test::read_back<uint8_t>(kOut[0], (size_t)oc * 64), QK_DTYPE_INT8);
    for (int o = 0; o < oc; o++)
        for (int rr = 0; rr < 8; rr++)
            for (int q = 0; q < 8; q++) {
                // The sum is kept in 64 bits and saturated once at the end. With kernel 4 and
                // stride 2, an output takes at most 2 x 2 input positions from each of 8 channels,
                // so its magnitude can reach 8 x 4 x 6 = 192, past the INT8 range.
                int64_t s = 0;
                for (int i = 0; i < ic; i++)
                    for (int y = 0; y < H; y++)
                        for (int xx = 0; xx < H; xx++) {
                            // Solves for the kernel position that links this output to this input;
                            // positions outside the kernel contribute nothing. For output row 3,
                            // input row 0 gives 4 and is skipped, row 1 gives 2 and row 2 gives 0,
                            // so two input rows take part. Output row 0 gets only input row 0, at
                            // kernel row 1.
                            const int ky = rr + 1 - 2 * y, kx = q + 1 - 2 * xx;
                            if (ky < 0 || ky >= k || kx < 0 || kx >= k) continue;
                            s += x[((size_t)i * H + y) * H + xx] *
                                 w[(((size_t)o * ic + i) * k + ky) * k + kx];
                        }
                ASSERT_EQ(got[((size_t)o * 8 + rr) * 8 + q], qk_test::saturate(s, QK_DTYPE_INT8))
                    << o << " " << rr << " " << q;
            }
    l.inputs = {{QK_DTYPE_INT8, {2, ic, H, H}}};
    // Only the height is empty. The usual formula gives (0 - 1) x 2 - 2 + 4 = 0 for it, while the
    // batch of 2 and the width of 8 still have to appear in the record.
    l.inputs[0].shape[2] = 0;
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 2, oc, 0, 8}));
    one_layer three{22, {{QK_DTYPE_INT8, {ic, H, H}}}, block(r)};
    expect_death(three, 255, assert_re("dynamic_glb_deconv_ctrl", 3359, "input_spec->dims == 4"));
}

TEST_F(DynamicGlobalConvDetect, Conv3dEqualsTheReference) {
    // FP32 [1, 2, 4, 6, 6], 3 output channels, kernel 3, stride 1, pads 1.
    const int ic = 2, oc = 3, D = 4, H = 6, k = 3;
    const std::vector<double> x = qk_test::ints3d((size_t)ic * D * H * H, 8, -3, 3);
    const std::vector<double> w = qk_test::ints3d((size_t)oc * ic * 27, 9, -2, 2);
    qk_test::put(kIn[0], to_float(x));
    // The kernel is rearranged for the layer, while w keeps the plain [oc, ic, depth, height,
    // width] order that the loops below index.
    qk_test::put(kCoeff[0], to_float(qk_test::weight_rows3d(oc, ic, k, k, k, w, 1)));
    dyn_conv3d_global_param_t r = {};
    r.groups = 1;
    r.output_c = oc;
    for (int i = 0; i < 3; i++) r.kernel[i] = k, r.stride[i] = 1, r.dilation[i] = 1;
    // Six pads, two for each of the three axes. With kernel 3 and stride 1 they keep the extents:
    // 4 + 2 - 3 + 1 = 4 and 6 + 2 - 3 + 1 = 6.
    for (int i = 0; i < 6; i++) r.pad[i] = 1;
    r.input_dtype = r.output_dtype = QK_DTYPE_FP32;
    one_layer l{109, {{QK_DTYPE_FP32, {1, ic, D, H, H}}}, block(r)};
    l.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_FP32, .shape = {oc, ic, k, k, k},
                .addr = kCoeff[0]}};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{5, 1, oc, D, H, H}));
    const std::vector<float> got = qk_test::read_back<float>(kOut[0], (size_t)oc * D * H * H);
    for (int o = 0; o < oc; o++)
        for (int z = 0; z < D; z++)
            for (int y = 0; y < H; y++)
                for (int xx = 0; xx < H; xx++) {
                    // At most 2 x 27 products of magnitude 3 x 2 are added, so the sum stays
                    // within 324 and the final cast to float loses nothing for whole-number data.
                    double s = 0;
                    for (int i = 0; i < ic; i++)
                        for (int dz = 0; dz < k; dz++)
                            for (int dy = 0; dy < k; dy++)
                                for (int dx = 0; dx < k; dx++) {
                                    // The 1 subtracted is the leading pad. A position outside the
                                    // input counts as zero and is skipped; for z = 0 and dz = 0,
                                    // zz is -1.
                                    const int zz = z + dz - 1, yy = y + dy - 1, xq = xx + dx - 1;
                                    if (zz < 0 || zz >= D || yy < 0 || yy >= H || xq < 0 ||
                                        xq >= H)
                                        continue;
                                    s += x[(((size_t)i * D + zz) * H + yy) * H + xq] *
                                         w[((((size_t)o * ic + i) * k + dz) * k + dy) * k + dx];
                                }
                    ASSERT_EQ(got[(((size_t)o * D + z) * H + y) * H + xx], (float)s)
                        << o << " " << z << " " << y << " " << xx;
                }
    one_layer four{109, {{QK_DTYPE_FP32, {1, ic, H, H}}}, block(r)};
    expect_death(four, 255, assert_re("dynamic_glb_conv3d_ctrl", 3326, "input_spec->dims == 5"));
    // The refusal of four dimensions above was provoked with a valid record. Only the first stride
    // is cleared now, with a valid input shape, so the stride check is the one that stops the run.
    r.stride[0] = 0;
    expect_death(one_layer{109, {{QK_DTYPE_FP32, {1, ic, D, H, H}}}, block(r)}, 255,
                 our_check_re("dynamic_glb_conv3d_ctrl", "stride != 0"));
}

// ---- deformable gather and sparse convolutions ------------------------------------------------

deform_gather_spec_t deform_rec(bool modulated) {
    // Describes a 3 x 3 kernel with stride 1 and pads 1, which keeps the spatial size. The offset
    // input needs 2 x 3 x 3 x 1 = 18 channels, and with modulated set a third input, the mask, is
    // required as well.
    deform_gather_spec_t r = {};
    r.modulated = modulated;
    r.deform_groups = 1;
    r.kernel_h = r.kernel_w = 3;
    r.pad_h = r.pad_w = r.pad_h_after = r.pad_w_after = 1;
    r.stride_h = r.stride_w = 1;
    r.dilation_h = r.dilation_w = 1;
    r.offset_interleave = 1;
    r.buffer_global_addr = kWork;
    return r;
}

TEST_F(DynamicGlobalConvDetect, DeformableGatherShapes) {
    // [1, 2, 5, 5] with zero offsets: [1, 9 x 2, 5, 5].
    qk_test::put(kIn[0], qk_test::ints(50, 3, -4, 4));
    // The offset tensor has 18 channels because of the two coordinates for each of 9 kernel
    // points. The output also has 18, but there it is 2 input channels times 9 points; the equal
    // numbers are a coincidence of this input.
    qk_test::put(kIn[1], std::vector<float>(18 * 25, 0.0f));
    qk_test::put(kOut[0], std::vector<uint32_t>(18 * 25, 0xA5A5A5A5u));
    one_layer l{129, {{QK_DTYPE_FP32, {1, 2, 5, 5}}, {QK_DTYPE_FP32, {1, 18, 5, 5}}},
                block(deform_rec(false))};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 18, 5, 5}));
    // This only shows that the layer ran and wrote to the output. The sampled values are not
    // compared with a reference.
    EXPECT_NE(qk_test::read_back<uint32_t>(kOut[0], 18 * 25),
              std::vector<uint32_t>(18 * 25, 0xA5A5A5A5u));

    // The checks follow the (skipped) layer.
    one_layer twelve{129, {{QK_DTYPE_FP32, {0, 2, 5, 5}}, {QK_DTYPE_FP32, {0, 12, 5, 5}}},
                     block(deform_rec(false))};
    expect_death(twelve, 255,
                 assert_re("deform_gather_shape_infer", 2789,
                           "(ofs_spec->shape[1]) == (2 * spec->kw * spec->kh * "
                           "spec->deform_groups)",
                           "ofs_spec->shape[1]=12 vs 2 * spec->kw * spec->kh * "
                           "spec->deform_groups=18"));
    // The first two inputs are valid, so the run gets as far as comparing data types: the mask is
    // FP16 and the input FP32, printed as codes 1 and 0.
    one_layer mask{129,
                   {{QK_DTYPE_FP32, {0, 2, 5, 5}},
                    {QK_DTYPE_FP32, {0, 18, 5, 5}},
                    {QK_DTYPE_FP16, {0, 9, 5, 5}}},
                   block(deform_rec(true))};
    expect_death(mask, 255,
                 assert_re("deform_gather_shape_infer", 2802,
                           "(in_spec->dtype) == (msk_spec->dtype)",
                           "in_spec->dtype=0 vs msk_spec->dtype=1"));
    // With the type corrected the same layer passes, which ties the refusal above to the mask's
    // data type alone. The batch is still 0, so only the shape is produced.
    mask.inputs[2].dtype = QK_DTYPE_FP32;
    post(mask);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 0, 18, 5, 5}));
    // The record asks for modulation but no mask is supplied, so two inputs meet an expected count
    // of 2 + 1 = 3.
    one_layer count{129, {{QK_DTYPE_FP32, {0, 2, 5, 5}}, {QK_DTYPE_FP32, {0, 18, 5, 5}}},
                    block(deform_rec(true))};
    expect_death(count, 255,
                 assert_re("deform_gather_shape_infer", 2764,
                           "(tensor_info->input_num) == (2 + !!spec->modulated)",
                           "tensor_info->input_num=2 vs 2 + !!spec->modulated=3"));
}

TEST_F(DynamicGlobalConvDetect, SubmanifoldShapes) {
    // Both inputs have zero sites, so the expected shapes come from these fields and the input
    // shapes, not from data. Distinct values for input_c, output_c and pair_row_len make a mix-up
    // visible in the records.
    subm_sparse_conv3d_global_param_t r = {};
    r.pair_row_len = 40;
    r.coor_dim = 3;
    r.kernel_num = 27;
    r.output_c = 6;
    r.input_c = 5;
    one_layer l{142, {{QK_DTYPE_FP32, {0, 5}}, {QK_DTYPE_INT32, {0, 4}}}, block(r)};
    l.out_dtypes = {QK_DTYPE_FP32, QK_DTYPE_INT32, QK_DTYPE_INT32, QK_DTYPE_INT32};
    post(l);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 0, 6}));
    // A coordinate row has four entries, one more than coor_dim, because the batch index comes
    // first.
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 0, 4}));
    // The last extent is pair_row_len. The 14 is half of the 27 kernel positions, rounded up.
    EXPECT_EQ(shape_record(2), (std::vector<int32_t>{4, 1, 2, 14, 40}));
    EXPECT_EQ(shape_record(3), (std::vector<int32_t>{1, 27}));
    one_layer three{142, {{QK_DTYPE_FP32, {0, 5, 1}}, {QK_DTYPE_INT32, {0, 4}}}, block(r)};
    three.out_dtypes = l.out_dtypes;
    expect_death(three, 255,
                 assert_re("dynamic_glb_subm_sparse_conv3d_ctrl", 391, "input_spec->dims == 2"));
}

TEST_F(DynamicGlobalConvDetect, RegularSparseTakesTheCountTheLayerWrote) {
    // Sites (1, 2, 3) and (0, 0, 1), kernel 2 x 1 x 1: proposals (1, 2, 3),
    // (0, 2, 3) and (0, 0, 1), the fourth leaves the grid; three output sites.
    qk_test::put(kIn[0], std::vector<float>{1, 2, 3, 4});
    // Each row is a batch index followed by three coordinates, so the two rows are the sites (1,
    // 2, 3) and (0, 0, 1) of batch 0. Their order has to match the feature rows above, (1, 2) and
    // (3, 4).
    qk_test::put(kIn[1], std::vector<int32_t>{0, 1, 2, 3, 0, 0, 0, 1});
    // One weight for each of 2 kernel positions, 3 output channels and 2 input channels, in the
    // order of the shape declared for this tensor below.
    qk_test::put(kCoeff[0], std::vector<float>(2 * 3 * 2, 1.0f));
    qk_test::put(kCoeff[1], std::vector<int32_t>{1024, 32, 1});
    normal_sparse_conv3d_global_param_t r = {};
    r.buffer_addr = kWork;
    r.gather_buffer_addr = kWork + 0x200000;
    r.max_output_num = 64;
    r.coor_dim = 3;
    r.kernel_num = 2;
    r.output_c = 3;
    r.input_c = 2;
    // A count that is wrong on purpose. The first run has to report 3, which can only come from
    // the layer; the skipped run reports 77, which shows that the controller reads this field
    // after the layer's turn.
    r.output_num = 77;
    // The product of the kernel extents, 2 x 1 x 1, has to agree with kernel_num above.
    r.kernel[0] = 2, r.kernel[1] = r.kernel[2] = 1;
    for (int d = 0; d < 3; d++) r.stride[d] = r.dilation[d] = 1, r.output_shape[d] = 8;
    r.dtype = QK_DTYPE_FP32;
    one_layer l{141, {{QK_DTYPE_FP32, {2, 2}}, {QK_DTYPE_INT32, {2, 4}}}, block(r)};
    l.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_FP32, .shape = {2, 3, 2}, .addr = kCoeff[0]},
               {.type = 1, .id = 51, .dtype = QK_DTYPE_INT32, .shape = {3}, .addr = kCoeff[1]}};
    l.out_dtypes = {QK_DTYPE_FP32, QK_DTYPE_INT32};
    post(l);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 3, 3}));
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 3, 4}));
    // Skipped: the stream's word 10 stays.
    l.inputs[0].shape = {0, 2};
    // The stream is written out again from r, so the field holds 77 once more, and not the count
    // that the first run produced.
    post(l);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 77, 3}));
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 77, 4}));
}

// ---- detection outputs ------------------------------------------------------------------------

TEST_F(DynamicGlobalConvDetect, YoloV3WithAnEmptyInputHasNoRecords) {
    yolov3_detect_out_spec_t r = {};
    r.input_num = 1;
    r.batch_num = 1;
    r.num_classes = 80;
    r.num_boxes = 3;
    // The 255 channels are 3 boxes times 80 classes plus 5 values each. A height of 0 leaves no
    // grid cell, so the record count is 0 while the record width of 7 is still reported.
    one_layer l{93, {{QK_DTYPE_FP32, {1, 255, 0, 13}}}, block(r)};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 1, 0, 7}));
    std::vector<uint8_t> longer = block(r);
    // The block grows by zero bytes to a size past the struct, so the length check fires before
    // the contents matter.
    longer.resize(176);
    expect_death(one_layer{93, {{QK_DTYPE_FP32, {1, 255, 0, 13}}}, longer}, 255,
                 assert_re("dynamic_glb_yolov3_detect_out_layer_ctrl", 1063,
                           "ctx->layer_param_size <= sizeof(yolov3_detect_out_spec_t)"));
}

TEST_F(DynamicGlobalConvDetect, SsdCountsTheRecordsItKeeps) {
    // Decoded boxes, two classes (0 the background): a score passes above 0.5.
    const std::vector<float> boxes = {0.1f, 0.1f, 0.3f, 0.3f, 0.6f, 0.6f, 0.9f, 0.9f,
                                      0.12f, 0.1f, 0.3f, 0.3f};
    struct ssd_case {
        std::vector<float> scores;  // class 1, per box
        std::vector<int> kept;      // boxes with a record, in score order
    };
    // In the first case box 2 fails the score threshold, and in the second box 1 does. In the
    // third all three scores pass and only the overlap removes box 2. Boxes 0 and 2 share an area
    // of 0.18 x 0.2 = 0.036 out of a union of 0.04, a ratio of 0.9, well above the 0.45 limit; box
    // 1 touches neither.
    const ssd_case cases[] = {{{0.9f, 0.8f, 0.2f}, {0, 1}},
                              {{0.9f, 0.1f, 0.7f}, {0}},  // box 2 overlaps box 0
                              {{0.7f, 0.6f, 0.55f}, {0, 1}}};
    for (const ssd_case &c : cases) {
        std::vector<float> conf(6, 0.2f);
        // The scores are stored class by class: entries 0 to 2 belong to class 0 and entries 3 to
        // 5 to class 1. Class 0 keeps the 0.2 it was filled with.
        for (int i = 0; i < 3; i++) conf[3 + i] = c.scores[i];
        qk_test::put(kIn[0], boxes);
        qk_test::put(kIn[1], conf);
        ssd_detect_out_spec_t r = {};
        r.num_classes = 2;
        r.share_location = 1;
        r.code_type = 2;
        // Both this limit and top_k are far above the three boxes, so records are dropped by score
        // or overlap and not by a count.
        r.keep_top_k = 200;
        r.confidence_threshold = 0.5f;
        r.nms_threshold = 0.45f;
        r.eta = 1.0f;
        r.top_k = 400;
        r.box_layout = 1;
        // Nothing is put at kIn[2] for the third input. The coordinates expected back are those of
        // the first input, unchanged.
        one_layer l{76,
                    {{QK_DTYPE_FP32, {1, 3, 4}}, {QK_DTYPE_FP32, {1, 2, 3}},
                     {QK_DTYPE_FP32, {1, 2, 5}}},
                    block(r)};
        post(l);
        EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 1, (int32_t)c.kept.size(), 7}));
        const std::vector<float> got = qk_test::read_back<float>(kOut[0], 7 * c.kept.size());
        for (size_t k = 0; k < c.kept.size(); k++) {
            const int b = c.kept[k];
            // A record holds the image index, the class, the score and the four box coordinates,
            // seven values in all.
            const std::vector<float> want = {0, 1, c.scores[b], boxes[4 * b], boxes[4 * b + 1],
                                             boxes[4 * b + 2], boxes[4 * b + 3]};
            EXPECT_EQ(std::vector<float>(got.begin() + 7 * k, got.begin() + 7 * k + 7), want);
        }
    }
}

// ---- region proposal ---------------------------------------------------------------------------

struct rpn_case {
    // An 8 x 8 map with feat_stride 8 covers the 64 x 64 image given in info. One scale and one
    // ratio make one anchor per cell, so there are at most 64 proposals.
    int H = 8, W = 8;
    std::vector<float> scores, deltas, info = {64.0f, 64.0f, 1.0f};
    rpn_case() {
        // The fixed seed gives both paths and repeated runs the same data. The actual values
        // matter little, since the controller is compared with the request and not with stored
        // numbers.
        std::mt19937 g(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f), d(-0.3f, 0.3f);
        // Each cell has two scores and four deltas for its single anchor, matching the [1, 2, H,
        // W] and [1, 4, H, W] shapes posted later.
        scores.resize(2 * H * W);
        for (float &v : scores) v = u(g);
        deltas.resize(4 * H * W);
        for (float &v : deltas) v = d(g);
    }
    proposal_layer_spec_t spec(int32_t pre, int32_t output_score) const {
        proposal_layer_spec_t s = {};
        s.feat_stride = 8;
        s.min_size = 1;
        s.pre_nms_topN = pre;
        s.post_nms_topN = 0;
        s.nms_thresh = 0.7f;
        s.score_thresh = 0.0f;
        s.base_size = 16;
        s.scales_num = 1;
        s.ratios_num = 1;
        s.anchor_scales[0] = 2;
        s.anchor_ratios[0] = 1.0f;
        s.output_score = output_score;
        return s;
    }
    // Takes its parameters from spec, so both paths describe the same layer. What the controller
    // learns from tensor shapes, the batch and the map size, has to be spelled out here. Scores
    // are always requested and go 1 MiB behind the boxes.
    qk_api_proposal_t request(int32_t pre) const {
        const proposal_layer_spec_t s = spec(pre, 1);
        qk_api_proposal_t r = {};
        r.input_addrs[0] = kIn[0];
        r.input_addrs[1] = kIn[1];
        r.input_addrs[2] = kIn[2];
        r.feat_stride = s.feat_stride;
        r.min_size = s.min_size;
        r.pre_nms_topN = pre;
        r.post_nms_topN = s.post_nms_topN;
        r.nms_thresh = s.nms_thresh;
        r.score_thresh = s.score_thresh;
        r.base_size = s.base_size;
        r.scales_num = 1;
        r.ratios_num = 1;
        r.anchor_scales[0] = 2.0f;
        r.anchor_ratios[0] = 1.0f;
        r.batch_num = 1;
        r.map_height = H;
        r.map_width = W;
        r.output_score = 1;
        r.output_addr = kReqOut;
        r.score_output_addr = kReqOut + 0x100000;
        return r;
    }
};

TEST_F(DynamicGlobalConvDetect, RegionProposalRunsWithAThousandCandidates) {
    const rpn_case c;
    qk_test::put(kIn[0], c.scores);
    qk_test::put(kIn[1], c.deltas);
    qk_test::put(kIn[2], c.info);
    constexpr uint32_t kGuard = 0xA5A5A5A5u;
    // The request with pre_nms_topN 1000 and with 5: the records until the guard.
    auto request_records = [&](int32_t pre) {
        // There is room for 64 records of 5 words, the most this map can give, plus one record
        // that stays guard. The area is refilled before each request, so records of a longer
        // earlier run cannot be counted again.
        qk_test::put(kReqOut, std::vector<uint32_t>(5 * 64 + 5, kGuard));
        request(QK_API_ID_PROPOSAL_LAYER, c.request(pre));
        const std::vector<float> all = qk_test::read_back<float>(kReqOut, 5 * 64 + 5);
        size_t n = 0;
        while (n < 65) {
            uint32_t bits;
            // The guard is compared as bits, since the pattern is also an ordinary float value.
            // Only the first word of each record is looked at.
            memcpy(&bits, &all[5 * n], 4);
            if (bits == kGuard) break;
            n++;
        }
        return std::vector<float>(all.begin(), all.begin() + 5 * n);
    };
    const std::vector<float> want = request_records(1000);
    ASSERT_GT(request_records(5).size(), 0u);
    // Without a difference between the two settings the comparison below would prove nothing. It
    // posts 5 in the layer's block and still expects the records of the request with 1000.
    ASSERT_LT(request_records(5).size(), want.size());  // 5 would have made a difference
    for (int32_t output_score : {0, 1}) {
        one_layer l{21,
                    {{QK_DTYPE_FP32, {1, 2, c.H, c.W}},
                     {QK_DTYPE_FP32, {1, 4, c.H, c.W}},
                     {QK_DTYPE_FP32, {1, 3}}},
                    block(c.spec(5, output_score))};
        l.out_dtypes = {QK_DTYPE_FP32, QK_DTYPE_FP32};
        // The records are set to -1 first, so the 0 expected for the missing second output has to
        // be written by the request and cannot be memory that was never touched.
        qk_test::put(kShapeArea, std::vector<int32_t>(20, -1));
        post(l);
        // A proposal is five values, so this count is the first extent of the shape, ahead of the
        // 5.
        const int32_t count = (int32_t)want.size() / 5;
        EXPECT_EQ(shape_record(0), (std::vector<int32_t>{4, count, 5, 1, 1}));
        EXPECT_EQ(qk_test::read_back<float>(kOut[0], want.size()), want);
        if (output_score)
            EXPECT_EQ(shape_record(1), (std::vector<int32_t>{4, count, 1, 1, 1}));
        else
            EXPECT_EQ(shape_record(1)[0], 0) << "output 1 is not registered";
    }
}

// ---- sort and ROI -----------------------------------------------------------------------------

TEST_F(DynamicGlobalConvDetect, TopKAlongTheLastAxis) {
    std::vector<float> x(20);
    // 7 and 20 have no common factor, so the 20 values are all different and the expected indices
    // are unambiguous. Subtracting 9.5 mixes signs. The first row starts from 0, 7, 14, 1, 8, 15,
    // 2, 9, 16, 3, so its top three are 6.5, 5.5 and 4.5 at positions 8, 5 and 2.
    for (int i = 0; i < 20; i++) x[i] = (float)((i * 7) % 20) - 9.5f;
    qk_test::put(kIn[0], x);
    one_layer l{57, {{QK_DTYPE_FP32, {2, 10}}}, block(topk_spec_t{3, 1, 1})};
    l.out_dtypes = {QK_DTYPE_FP32, QK_DTYPE_INT32};
    post(l);
    EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 2, 3}));
    EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 2, 3}));
    const std::vector<float> values = qk_test::read_back<float>(kOut[0], 6);
    const std::vector<int32_t> index = qk_test::read_back<int32_t>(kOut[1], 6);
    for (int b = 0; b < 2; b++) {
        std::vector<int> order(10);
        for (int i = 0; i < 10; i++) order[i] = i;
        // Sorts positions and not values, so one order checks both outputs. The indices count
        // within a row, hence the b * 10 only when x is read.
        std::stable_sort(order.begin(), order.end(),
                         [&](int p, int q) { return x[b * 10 + p] > x[b * 10 + q]; });
        for (int j = 0; j < 3; j++) {
            EXPECT_EQ(values[b * 3 + j], x[b * 10 + order[j]]) << b << " " << j;
            EXPECT_EQ(index[b * 3 + j], order[j]) << b << " " << j;
        }
    }
    // An empty input keeps the axis whatever k is.
    for (int32_t k : {12, 0}) {
        one_layer e{57, {{QK_DTYPE_FP32, {0, 10}}}, block(topk_spec_t{k, 1, 1})};
        e.out_dtypes = l.out_dtypes;
        post(e);
        EXPECT_EQ(shape_record(0), (std::vector<int32_t>{2, 0, 10})) << k;
        EXPECT_EQ(shape_record(1), (std::vector<int32_t>{2, 0, 10})) << k;
    }
    // The same k of 12 that an empty input tolerates is refused here, because the layer runs on 10
    // elements. This check ends with status 233, not the 255 of the controller's own checks.
    one_layer big{57, {{QK_DTYPE_FP32, {2, 10}}}, block(topk_spec_t{12, 1, 1})};
    big.out_dtypes = l.out_dtypes;
    EXPECT_EXIT(QK_DEATH(post(big)), testing::ExitedWithCode(233), "K > 0 && K <= len");
    // With two dimensions the valid axes are 0 and 1, so 2 is the first value past the end.
    one_layer axis{57, {{QK_DTYPE_FP32, {2, 10}}}, block(topk_spec_t{3, 2, 1})};
    axis.out_dtypes = l.out_dtypes;
    expect_death(axis, 255,
                 our_check_re("dynamic_glb_topk_layer_ctrl", "axis >= 0 && axis < dims") +
                     qk_test::re_escape("ASSERT info: axis=2, dims=2"));
}

// The rows of a top-k are its input's elements in global memory: a shape that
// claims more (or a negative count) is refused before the row table is sized.
TEST_F(DynamicGlobalConvDetect, TopKRowsPastGlobalMemoryAreRefused) {
    struct refusal {
        const char *name;
        std::vector<int32_t> shape;
        int32_t axis;
        const char *info;
    };
    // The first shape has 2^65 elements, and the message shows the count held at the int64 maximum
    // instead of a wrapped value. The second needs 16781312 x 4 = 67125248 bytes, 16384 more than
    // there are; 4096 x 4096 would fit exactly. In the last, two negative extents multiply to a
    // plausible 20, so only the test of the axis extent itself can catch it.
    const refusal cases[] = {
        {"past int64", {65536, 65536, 65536, 65536, 2}, 4,
         "9223372036854775807 elements along 2 for 67108864 bytes of global memory"},
        {"past memory", {4096, 4097}, 1, "16781312 elements along 4097 for 67108864 bytes of "
                                         "global memory"},
        {"negative count", {-2, 10}, 1, "-20 elements along 10 for 67108864 bytes of global "
                                         "memory"},
        {"negative axis extent", {-2, -10}, 1, "20 elements along -10 for 67108864 bytes of "
                                               "global memory"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // Asking for a single element keeps k out of the way, so the refusal has to come from the
        // shape.
        one_layer l{57, {{QK_DTYPE_FP32, c.shape}}, block(topk_spec_t{1, c.axis, 1})};
        l.out_dtypes = {QK_DTYPE_FP32, QK_DTYPE_INT32};
        expect_death(l, 255,
                     our_check_re("dynamic_glb_topk_layer_ctrl",
                                  "0 < shape[axis] && 0 < elements && elements * 4 <= "
                                  "global_mem_size && elements / shape[axis] <= INT32_MAX") +
                         qk_test::re_escape(std::string("ASSERT info: ") + c.info));
    }
}

TEST_F(DynamicGlobalConvDetect, RoiPoolingShape) {
    qk_test::put(kIn[0], qk_test::ints(4 * 64, 2, -5, 5));
    // Three regions of five values each: the image index and then the corners, the first being (0,
    // 0) to (3, 3) on image 0.
    qk_test::put(kIn[1], std::vector<float>{0, 0, 0, 3, 3, 0, 2, 2, 7, 7, 0, 1, 0, 5, 4});
    // The pooled size is 2 x 3, different in height and width so that a swap shows in the shape.
    // The first extent of the output is the number of regions, not the batch.
    roipooling_global_param_t r = {2, 3, 1.0f, 0};
    post(one_layer{60, {{QK_DTYPE_FP32, {1, 4, 8, 8}}, {QK_DTYPE_FP32, {3, 5}}}, block(r)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 3, 4, 2, 3}));
}

TEST_F(DynamicGlobalConvDetect, PositionSensitiveRoiAlign) {
    qk_test::put(kIn[1], std::vector<float>{0, 0, 0, 3, 3});
    roi_align_spec_t r = {};
    // In position-sensitive mode the channels are divided among the 7 x 7 = 49 bins, so 490
    // channels leave 10. With 491 there is a remainder of 1 and the run is refused.
    r.pooled_height = r.pooled_width = 7;
    r.spatial_scale = 1.0f;
    r.sampling_ratio = 1;
    r.position_sensitive = 1;
    post(one_layer{123, {{QK_DTYPE_FP32, {1, 490, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}}, block(r)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 10, 7, 7}));
    // 491 channels: with data the layer's own check stops the run first; on
    // an empty batch the layer is skipped and the controller's check stops it.
    expect_death(one_layer{123, {{QK_DTYPE_FP32, {1, 491, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}},
                           block(r)},
                 255, "nodechip_roi_align_parallel: [0-9]+: input_c % pooled_size == 0\n");
    expect_death(one_layer{123, {{QK_DTYPE_FP32, {0, 491, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}},
                           block(r)},
                 255, assert_re("dynamic_glb_roi_align_ctrl", 1936, "input_c % pooled_size == 0"));
    // A pooled area past the int32 range: an empty batch describes it, and
    // no channel count divides by it.
    roi_align_spec_t wide = r;
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits. Without position sensitivity the
    // 490 channels pass through undivided; with it, 490 % 2^32 is 490 and the divisibility check
    // refuses the layer.
    wide.pooled_height = wide.pooled_width = 65536;
    wide.position_sensitive = 0;
    post(one_layer{123, {{QK_DTYPE_FP32, {0, 490, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}}, block(wide)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 490, 65536, 65536}));
    wide.position_sensitive = 1;
    expect_death(one_layer{123, {{QK_DTYPE_FP32, {0, 490, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}},
                           block(wide)},
                 255, assert_re("dynamic_glb_roi_align_ctrl", 1936, "input_c % pooled_size == 0"));
    roi_align_spec_t flat = r;
    // The pooled area becomes 7 x 0 = 0. The positive-size check has to come before the remainder
    // is taken, as that would divide by zero.
    flat.pooled_width = 0;
    expect_death(one_layer{123, {{QK_DTYPE_FP32, {0, 490, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}},
                           block(flat)},
                 255, assert_re("dynamic_glb_roi_align_ctrl", 1934, "pooled_size > 0"));
    expect_death(one_layer{123, {{QK_DTYPE_FP32, {490, 4, 4}}, {QK_DTYPE_FP32, {1, 5}}}, block(r)},
                 255,
                 assert_re("dynamic_glb_roi_align_ctrl", 1919,
                           "tensor_info->in_specs[0].dims == 4"));
}

// ---- prior boxes and triangularize -------------------------------------------------------------

prior_box_spec_t prior_rec() {
    prior_box_spec_t r = {};
    r.out_dims = 3;
    // The last extent is 2 x 2 cells times 3 priors times 4 coordinates, 48. The middle extent of
    // 2 is one row for the boxes and one for their variances.
    r.out_shape[0] = 1, r.out_shape[1] = 2, r.out_shape[2] = 2 * 2 * 3 * 4;
    r.min_sizes[0] = 30.0f;
    r.min_size = 1;
    r.max_sizes[0] = 60.0f;
    r.max_size = 1;
    r.aspect_ratios[0] = 1.0f, r.aspect_ratios[1] = 2.0f;
    r.num_aspect_ratios = 2;
    r.variances[0] = r.variances[1] = 0.1f, r.variances[2] = r.variances[3] = 0.2f;
    r.var_size = 4;
    r.num_priors = 3;
    r.input_img_w = r.input_img_h = 300;  // img_w, img_h and the steps derived
    r.offset = 0.5f;
    r.int8_scale = 1.0f;
    r.layer_w = r.layer_h = 2;
    r.clip = 1;
    return r;
}

TEST_F(DynamicGlobalConvDetect, PriorBoxesEqualTheRequest) {
    const prior_box_spec_t r = prior_rec();
    post(one_layer{16, {{QK_DTYPE_FP32, {1, 8, 2, 2}}}, block(r)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{3, 1, 2, 48}));
    qk_api_prior_box_t q = {};
    q.work_global_addr = kWork;
    q.output_global_addr = kReqOut;
    // The sizes are those of the request's arrays, so the arrays of the layer's record must be at
    // least as long.
    memcpy(q.min_sizes, r.min_sizes, sizeof(q.min_sizes));
    memcpy(q.max_sizes, r.max_sizes, sizeof(q.max_sizes));
    memcpy(q.aspect_ratios, r.aspect_ratios, sizeof(q.aspect_ratios));
    memcpy(q.variances, r.variances, sizeof(q.variances));
    q.min_size = 1, q.max_size = 1, q.num_aspect_ratios = 2, q.var_size = 4;
    // The request gets its steps explicitly: 300 pixels over 2 cells is 150. The layer's record
    // leaves them at zero, so equal outputs show that the controller arrives at the same values.
    q.step_h = q.step_w = 150.0f;
    q.img_h = q.img_w = 300;
    q.layer_h = q.layer_w = 2;
    q.num_priors = 3;
    q.offset = 0.5f;
    q.clip = 1;
    q.int8_scale = 1.0f;
    q.dtype = QK_DTYPE_FP32;
    request(QK_API_ID_PRIOR_BOX, q);
    const std::vector<float> want = qk_test::read_back<float>(kReqOut, 96);
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], 96), want);
    // Ties the result to a number worked out by hand, (75 - 15) / 300 = 0.2, so two paths that are
    // wrong in the same way do not pass.
    EXPECT_NEAR(want[0], 0.25f - 0.05f, 1e-6f);  // (0.5 x 150 - 15) / 300

    // Ready-made priors: copied, shaped [1, 2, precomputed_len].
    prior_box_spec_t pre = {};
    pre.precomputed = 1;
    pre.precomputed_len = 4;
    pre.num_priors = 1;
    pre.layer_h = pre.layer_w = 1;
    // Four box coordinates followed by four variances, the two rows of a [1, 2, 4] output. The
    // sizes and ratios in the record stay zero, as nothing is computed from them.
    const std::vector<float> ready = {0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.1f, 0.2f, 0.2f};
    qk_test::put(kIn[0], ready);
    post(one_layer{16, {{QK_DTYPE_FP32, {1, 2, 4}}}, block(pre)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{3, 1, 2, 4}));
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], 8), ready);

    // An INT8 output works in the runtime's scratch area, which nothing
    // sets: address 0, refused before the processor writes there.
    one_layer int8{16, {{QK_DTYPE_FP32, {1, 8, 2, 2}}}, block(prior_rec())};
    int8.out_dtypes = {QK_DTYPE_INT8};
    EXPECT_EXIT(QK_DEATH(post(int8)), testing::ExitedWithCode(255),
                "tpu_global_mem_addr: [0-9]+: .*\nASSERT info: addr = 0x[0-9a-f]+ is outside "
                "global memory\n");

    prior_box_spec_t none = prior_rec();
    // Everything else in the record is valid, so the missing prior count alone provokes the
    // refusal.
    none.num_priors = 0;
    expect_death(one_layer{16, {{QK_DTYPE_FP32, {1, 8, 2, 2}}}, block(none)}, 255,
                 assert_re("dynamic_glb_prior_box_layer_ctrl", 950, "num_priors > 0 || has_dim",
                           "internal error: prior box layer is not initialized"));
}

TEST_F(DynamicGlobalConvDetect, TriangularizeEqualsTheRequest) {
    const std::vector<float> x = qk_test::ints(24, 4, -9, 9);
    qk_test::put(kIn[0], x);
    // The two fields correspond to is_upper and diagonal in the request below and have to be kept
    // equal to them.
    const triangularize_common_spec_t r = {1, -1};
    post(one_layer{125, {{QK_DTYPE_FP32, {2, 3, 4}}}, block(r)});
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{3, 2, 3, 4}));
    qk_api_triangularize_t q = {};
    q.input_global_addr = kIn[0];
    q.output_global_addr = kReqOut;
    q.shape[0] = 2, q.shape[1] = 3, q.shape[2] = 4;
    q.dims = 3;
    q.is_upper = 1;
    q.diagonal = -1;
    q.dtype = QK_DTYPE_FP32;
    request(QK_API_ID_TRIANGULARIZE, q);
    const std::vector<float> want = qk_test::read_back<float>(kReqOut, 24);
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], 24), want);
    // Makes sure that the operation changed something. Otherwise a layer that merely copied its
    // input would pass the comparison above.
    EXPECT_NE(want, x);
}

}  // namespace

}  // namespace host_dynamic_global_conv_detect_end_to_end_test
