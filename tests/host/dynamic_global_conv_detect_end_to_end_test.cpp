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

namespace {

using qk_test::DynamicPayload;
using qk_test::DynamicStreamWriter;
using qk_test::GroupHeader;
using qk_test::InputRecord;
using qk_test::OutputRecord;

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kStream = G + 0x10000;
constexpr uint64_t kShapeArea = G + 0x40000;
constexpr uint64_t kNeuronBase = G + 0x100000;
constexpr uint64_t kIn[4] = {G + 0x200000, G + 0x400000, G + 0x600000, G + 0x800000};
constexpr uint64_t kOut[4] = {G + 0x1000000, G + 0x1200000, G + 0x1400000, G + 0x1600000};
constexpr uint64_t kCoeff[2] = {G + 0x2000000, G + 0x2200000};
constexpr uint64_t kWork = G + 0x3000000;
constexpr uint64_t kReqOut = G + 0x3400000;
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";
constexpr uint32_t kOutId = 20;

struct net_input {
    int32_t dtype;
    std::vector<int32_t> shape;
};

template <typename Rec>
std::vector<uint8_t> block(const Rec &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

// One global group of one layer: its neuron inputs are network inputs 1..
// at kIn, then the extra records; its outputs are network outputs kOutId..
// at kOut.
struct one_layer {
    one_layer(uint32_t t, std::vector<net_input> in, std::vector<uint8_t> p)
        : type(t), inputs(std::move(in)), params(std::move(p)) {}

    uint32_t type;
    std::vector<net_input> inputs;
    std::vector<uint8_t> params;
    std::vector<int32_t> out_dtypes = {QK_DTYPE_FP32};
    std::vector<InputRecord> extra;
    int64_t record_size = -1;

    std::vector<uint8_t> stream() const {
        std::vector<uint32_t> ids, out_ids;
        std::vector<InputRecord> in;
        for (size_t i = 0; i < inputs.size(); i++) {
            ids.push_back((uint32_t)i + 1);
            in.push_back({.type = 0, .id = (uint32_t)i + 1, .dtype = (uint32_t)inputs[i].dtype,
                          .shape = inputs[i].shape});
        }
        in.insert(in.end(), extra.begin(), extra.end());
        std::vector<OutputRecord> out;
        for (size_t i = 0; i < out_dtypes.size(); i++) {
            out_ids.push_back(kOutId + (uint32_t)i);
            out.push_back({.type = 0, .id = kOutId + (uint32_t)i,
                           .dtype = (uint32_t)out_dtypes[i], .addr = 0, .flag = 1});
        }
        DynamicStreamWriter w;
        w.ids(ids).ids(out_ids).group_count(1);
        GroupHeader h{};
        h.in_num = (uint8_t)ids.size();
        w.group_header(h).ids(ids);
        w.global_layer(type, in, out, params, record_size);
        return w.bytes;
    }

    DynamicPayload payload() const {
        DynamicPayload p;
        for (size_t i = 0; i < inputs.size(); i++)
            p.inputs.push_back({kIn[i], (uint32_t)inputs[i].shape.size() |
                                            (uint32_t)inputs[i].dtype << 16,
                                inputs[i].shape, 0});
        for (size_t i = 0; i < out_dtypes.size(); i++) p.outputs.push_back(kOut[i]);
        p.write_back = 1;
        p.shape_area = kShapeArea;
        p.neuron_base = kNeuronBase;
        p.apd_ctx_num = 1;
        p.bounds = {G + kMem};
        p.offsets = {0};
        return p;
    }
};

class DynamicGlobalConvDetect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    void post(const one_layer &l) {
        const std::vector<uint8_t> s = l.stream();
        qk_test::put(kStream, s);
        DynamicPayload p = l.payload();
        p.stream_addr = kStream;
        p.stream_words = (uint32_t)((s.size() + 3) / 4);
        const std::vector<uint8_t> b = p.bytes();
        ASSERT_EQ(qk_host_request(0, QK_API_ID_DYNAMIC_FULLNET, b.data(), (uint32_t)b.size()), 0);
    }

    template <typename Rec>
    void request(int32_t id, const Rec &r) {
        ASSERT_EQ(qk_host_request(0, id, &r, (uint32_t)sizeof(r)), 0);
    }

    void expect_death(const one_layer &l, int status, const std::string &re) {
        EXPECT_EXIT(QK_DEATH(post(l)), testing::ExitedWithCode(status), re);
    }

    // Output k's shape record: dims, then its dims entries.
    static std::vector<int32_t> shape_record(int k = 0) {
        const std::vector<int32_t> r = qk_test::read_back<int32_t>(kShapeArea + 40ull * k, 10);
        std::vector<int32_t> out(r.begin() + 1, r.begin() + 1 + std::clamp(r[0], 0, 8));
        out.insert(out.begin(), r[0]);
        return out;
    }
};

std::string assert_re(const std::string &func, int line, const std::string &expr,
                      const std::string &info = "none.") {
    return qk_test::assert_re(kPath, func, std::to_string(line), expr, info).substr(1);
}

// A check of this file whose line is not fixed.
std::string our_check_re(const std::string &func, const std::string &expr) {
    return qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") + "[0-9]+" +
           qk_test::re_escape(": " + expr + "\n");
}

std::vector<float> to_float(const std::vector<double> &v) { return {v.begin(), v.end()}; }

// ---- convolutions ----------------------------------------------------------------------------

conv_global_spec_t conv_rec(int ic, int oc, int k, int stride, int pad) {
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
    const qk_test::conv_geom g = {1, 3, 16, 16, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1};
    const std::vector<float> x = qk_test::ints(3 * 256, 5, -4, 4);
    const std::vector<float> w = qk_test::ints(4 * 3 * 9, 6, -3, 3);
    qk_test::put(kIn[0], x);
    qk_test::put(kCoeff[0], qk_test::weights_global(g, w, QK_DTYPE_FP32));
    one_layer l{0, {{QK_DTYPE_FP32, {1, 3, 16, 16}}}, block(conv_rec(3, 4, 3, 2, 1))};
    l.extra = {{.type = 1, .id = 50, .dtype = QK_DTYPE_FP32, .shape = {4, 3, 3, 3},
                .addr = kCoeff[0]}};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, 4, 8, 8}));
    const std::vector<float> want = qk_test::conv_reference(g, {}, x, w, {}, {});
    EXPECT_EQ(qk_test::read_back<float>(kOut[0], want.size()), want);

    // A zero batch: no layer, the shape still computed.
    qk_test::put(kOut[0], std::vector<uint32_t>(4, 0xA5A5A5A5u));
    l.inputs = {{QK_DTYPE_FP32, {0, 3, 224, 224}}};
    post(l);
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 0, 4, 112, 112}));
    EXPECT_EQ(qk_test::read_back<uint32_t>(kOut[0], 4), std::vector<uint32_t>(4, 0xA5A5A5A5u));
}

TEST_F(DynamicGlobalConvDetect, ConvolutionChecks) {
    const std::vector<uint8_t> rec = block(conv_rec(3, 4, 3, 2, 1));
    one_layer three{0, {{QK_DTYPE_FP32, {3, 16, 16}}}, rec};
    expect_death(three, 255, assert_re("dynamic_glb_conv_layer_ctrl", 510, "input_spec->dims == 4"));
    std::vector<uint8_t> long_rec = rec;
    long_rec.push_back(0);
    one_layer too_long{0, {{QK_DTYPE_FP32, {1, 3, 16, 16}}}, long_rec};
    expect_death(too_long, 255,
                 assert_re("dynamic_glb_conv_layer_ctrl", 504,
                           "ctx->layer_param_size <= sizeof(conv_global_spec_t)"));
    // A stride of 0 is refused before the layer, also for an empty input.
    for (const std::vector<int32_t> &shape :
         {std::vector<int32_t>{1, 3, 16, 16}, std::vector<int32_t>{0, 3, 16, 16}}) {
        conv_global_spec_t r = conv_rec(3, 4, 3, 2, 1);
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
    qk_test::conv_geom g = {};
    g.ic = ic, g.oc = oc, g.groups = 1, g.kh = g.kw = k;
    qk_test::put(kIn[0], qk_test::encode_int(x, QK_DTYPE_INT8));
    qk_test::put(kCoeff[0], qk_test::encode_int(qk_test::weights_int8(g, w), QK_DTYPE_INT8));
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
    EXPECT_EQ(shape_record(), (std::vector<int32_t>{4, 1, oc, 8, 8}));
    // out[r][q] sums x[i][y][x'] w[o][i][r + 1 - 2y][q + 1 - 2x'].
    const std::vector<int64_t> got =
        qk_test::decode_int(qk_test::read_back<uint8_t>(kOut[0], (size_t)oc * 64), QK_DTYPE_INT8);
    for (int o = 0; o < oc; o++)
        for (int rr = 0; rr < 8; rr++)
            for (int q = 0; q < 8; q++) {
                int64_t s = 0;
                for (int i = 0; i < ic; i++)
                    for (int y = 0; y < H; y++)
                        for (int xx = 0; xx < H; xx++) {
                            const int ky = rr + 1 - 2 * y, kx = q + 1 - 2 * xx;
                            if (ky < 0 || ky >= k || kx < 0 || kx >= k) continue;
                            s += x[((size_t)i * H + y) * H + xx] *
                                 w[(((size_t)o * ic + i) * k + ky) * k + kx];
                        }
                ASSERT_EQ(got[((size_t)o * 8 + rr) * 8 + q], qk_test::saturate(s, QK_DTYPE_INT8))
                    << o << " " << rr << " " << q;
            }
    l.inputs = {{QK_DTYPE_INT8, {2, ic, H, H}}};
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
    qk_test::put(kCoeff[0], to_float(qk_test::weight_rows3d(oc, ic, k, k, k, w, 1)));
    dyn_conv3d_global_param_t r = {};
    r.groups = 1;
    r.output_c = oc;
    for (int i = 0; i < 3; i++) r.kernel[i] = k, r.stride[i] = 1, r.dilation[i] = 1;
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
                    double s = 0;
                    for (int i = 0; i < ic; i++)
                        for (int dz = 0; dz < k; dz++)
                            for (int dy = 0; dy < k; dy++)
                                for (int dx = 0; dx < k; dx++) {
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
    r.stride[0] = 0;
    expect_death(one_layer{109, {{QK_DTYPE_FP32, {1, ic, D, H, H}}}, block(r)}, 255,
                 our_check_re("dynamic_glb_conv3d_ctrl", "stride != 0"));
}

}  // namespace
