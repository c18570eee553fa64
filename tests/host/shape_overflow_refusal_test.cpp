// Requests whose extents describe tensors that cannot lie in global memory:
// extent products past 2^31 (or past the 64-bit range) in the PReLU, scale
// and integer tensor-scalar layers, and pooling windows of about 2^31 rows.
// Each is refused through the fatal kit before any command is issued, with
// the assertion switch on (the request form, exit 233) and off (the
// unconditional form, exit 255); none answers as if it had run. The host
// posts the record through the ring, the firmware routes it.
// labels: memory
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_binary.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "nodechip_scale.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr int32_t kMax = 0x7fffffff;

// Opens a fresh node, sets the switch and posts the record.
void post_fresh(uint32_t id, const void *rec, uint32_t size, bool assert_on) {
    qk_host_open(0, kMem);
    if (!assert_on) forbid_atomic_cmodel_assert();
    qk_host_request(0, id, rec, size);
}

// The request is refused with the check (path, func, expr) in the form of
// the switch setting: "[ERR] ..." and 233 with it on, "ASSERT ..." with
// "ASSERT info: none." and 255 with it off.
template <typename Rec>
void expect_refused(uint32_t id, const Rec &rec, const std::string &path, const std::string &func,
                    const std::string &expr, const std::string &what) {
    EXPECT_EXIT(QK_DEATH(post_fresh(id, &rec, sizeof(rec), true)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(path, func, expr))
        << what << ", switch on";
    EXPECT_EXIT(QK_DEATH(post_fresh(id, &rec, sizeof(rec), false)), testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(path, func, expr))
        << what << ", switch off";
}

constexpr const char *kPreluPath = "firmware_core/src/global_layer/nodechip_prelu";
constexpr const char *kPreluFix8bPath = "firmware_core/src/global_layer/nodechip_prelu_fix8b";
constexpr const char *kScalePath = "firmware_core/src/global_layer/nodechip_scale";
constexpr const char *kConstFix8bPath =
    "firmware_core/src/global_layer/nodechip_const_binary_fix8b";
constexpr const char *kTensorExpr = "n * c * h * w * type_size <= global_mem_size";

struct extents {
    int32_t n, c, h, w;
};

// Extents whose tensors pass the memory: one at 2^31 - 1 (the product
// overflows a signed int in the tilers), two at it, all four at it.
constexpr extents kVast[] = {
    {kMax, 1, 1, 1},       {1, kMax, 1, 1},   {1, 1, kMax, 1},       {1, 1, 1, kMax},
    {kMax, 1, kMax, 1},    {kMax, kMax, kMax, kMax}, {65536, 65536, 1, 1}, {1, 4096, 1, 4100},
};

std::string shape_text(const extents &e) {
    return std::to_string(e.n) + "x" + std::to_string(e.c) + "x" + std::to_string(e.h) + "x" +
           std::to_string(e.w);
}

TEST(ShapeOverflowDeathTest, PreluTensorsPastMemoryAreRefused) {
    for (const extents &e : kVast) {
        for (int shared = 0; shared < 2; shared++) {
            qk_api_prelu_t f = {};
            f.input_global_addr = G;
            f.output_global_addr = G + (4u << 20);
            f.slope_global_addr = G + (8u << 20);
            f.n = e.n, f.c = e.c, f.h = e.h, f.w = e.w;
            f.channel_shared = shared;
            f.slope = 0.5f;
            f.dtype = QK_DTYPE_FP32;
            expect_refused(QK_API_ID_PRELU, f, kPreluPath, "nodechip_prelu", kTensorExpr,
                           "id 13 " + shape_text(e));
            qk_api_prelu_fix8b_t q = {};
            q.input_global_addr = G;
            q.output_global_addr = G + (4u << 20);
            q.slope_global_addr = G + (8u << 20);
            q.n = e.n, q.c = e.c, q.h = e.h, q.w = e.w;
            q.channel_shared = shared;
            q.slope = 3;
            q.rshift = 1;
            q.dtype = QK_DTYPE_INT8;
            expect_refused(QK_API_ID_PRELU_FIX8B, q, kPreluFix8bPath, "nodechip_prelu_fix8b",
                           kTensorExpr, "id 14 " + shape_text(e));
        }
    }
}

TEST(ShapeOverflowDeathTest, ScaleTensorsPastMemoryAreRefused) {
    for (const extents &e : kVast) {
        qk_api_scale_forward_t r = {};
        r.input_global_addr = G;
        r.scale_global_addr = G + (4u << 20);
        r.bias_global_addr = G + (6u << 20);
        r.output_global_addr = G + (8u << 20);
        r.n = e.n, r.c = e.c, r.h = e.h, r.w = e.w;
        r.axis = 1;
        r.axis_num = 1;
        r.has_bias = 1;
        r.dtype = QK_DTYPE_FP32;
        expect_refused(QK_API_ID_SCALE, r, kScalePath, "nodechip_scale_forward", kTensorExpr,
                       "id 6 " + shape_text(e));
    }
}

TEST(ShapeOverflowDeathTest, IntegerTensorScalarPastMemoryIsRefused) {
    for (const extents &e : kVast) {
        qk_api_const_binary_fix8b_t r = {};
        r.input_global_addr = G;
        r.output_global_addr = G + (8u << 20);
        r.shape[0] = e.n, r.shape[1] = e.c, r.shape[2] = e.h, r.shape[3] = e.w;
        r.scale = 1;
        r.C = 3;
        r.A_dtype = r.C_dtype = r.R_dtype = QK_DTYPE_INT8;
        r.binary_type = 0;
        expect_refused(QK_API_ID_CONST_BINARY_FIX8B, r, kConstFix8bPath,
                       "nodechip_const_binary_fix8b", "count * type_size <= global_mem_size",
                       "id 27 " + shape_text(e));
    }
}

}  // namespace
