// Max unpooling end to end: the host runtime posts the unpooling request
// (id 61) or a named kernel that runs the entry adaptor between
// tpu_initialize and tpu_poll; the firmware routes it, the engine threads
// replicate, select and multiply, and the host reads global memory back and
// compares it with a plain reference written here. Values and masks come
// from a small max pooling written here too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_upsamplemask.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_upsamplemask_end_to_end_test {

namespace {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kMask = G + (8u << 20), kOut = G + (16u << 20);
constexpr uint64_t kGuard = 64;
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_upsamplemask";
constexpr const char *kLayer = "nodechip_upsample_mask_forward";
constexpr const char *kKernel = "upsamplemask_e2e";

struct unpool_case {
    int n, c, h, w, oh, ow;
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * oh * ow; }
};

// Each value at the position its mask names when that position lies in the
// value's block of (oh / h) x (ow / w) output elements; 0 elsewhere.
std::vector<float> ref_unpool(const unpool_case &s, const std::vector<float> &v,
                              const std::vector<float> &m) {
    const int fh = s.oh / s.h, fw = s.ow / s.w;
    std::vector<float> out(s.out_count(), 0.0f);
    for (size_t p = 0; p < (size_t)s.n * s.c; p++)
        for (int i = 0; i < s.h; i++)
            for (int j = 0; j < s.w; j++) {
                const size_t at = (p * s.h + i) * s.w + j;
                const float pos = m[at];
                if (!(pos >= 0.0f) || pos != std::floor(pos)) continue;
                const long y = (long)pos / s.ow, x = (long)pos % s.ow;
                if (y / fh != i || x / fw != j || y >= (long)fh * s.h || x >= (long)fw * s.w)
                    continue;
                out[(p * s.oh + y) * s.ow + x] = v[at];
            }
    return out;
}

// Max pooling of x (planes of oh x ow) with window and stride f: the maxima
// and the flat position of the first maximum of each window.
void max_pool_with_mask(const std::vector<float> &x, int planes, int oh, int ow, int f,
                        std::vector<float> *values, std::vector<float> *mask) {
    const int h = oh / f, w = ow / f;
    values->assign((size_t)planes * h * w, 0.0f);
    mask->assign(values->size(), 0.0f);
    for (int p = 0; p < planes; p++)
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                float best = 0.0f;
                int at = -1;
                for (int y = i * f; y < i * f + f; y++)
                    for (int xx = j * f; xx < j * f + f; xx++) {
                        const float e = x[((size_t)p * oh + y) * ow + xx];
                        if (at < 0 || e > best) {
                            best = e;
                            at = y * ow + xx;
                        }
                    }
                (*values)[((size_t)p * h + i) * w + j] = best;
                (*mask)[((size_t)p * h + i) * w + j] = (float)at;
            }
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<float> v(n);
    for (float &x : v) x = (float)((int)(g() % 2001) - 1000) / 8.0f;
    return v;
}

qk_api_upsample_mask_forward_parallel_t record_of(const unpool_case &s, int factor) {
    qk_api_upsample_mask_forward_parallel_t r = {};
    r.input_global_addr = kIn;
    r.mask_global_addr = kMask;
    r.output_global_addr = kOut;
    r.n = s.n;
    r.c = s.c;
    r.h = s.h;
    r.w = s.w;
    r.size = factor;
    return r;
}

// The adaptor inside a registered kernel.
struct adaptor_args {
    int32_t dims;
    int32_t shape[8];
    dyn_upsamplemask_global_spec_t spec;
};

void unpool_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    // No type is read; of the mask and the output only the addresses.
    const tensor_spec_t in[2] = {
        qk_test::tensor_spec_of(kIn, 0x7f, std::vector<int>(a.shape, a.shape + a.dims)),
        qk_test::tensor_spec_of(kMask, 0x7f, {1, 1, 1, 1, 1, 1, 1, 1, 1})};
    const tensor_spec_t out = qk_test::tensor_spec_of(kOut, 0x7f, {});
    tpu_initialize();
    api_upsamplemask_global(in, &out, &a.spec);
    tpu_poll();
}

adaptor_args adaptor_of(const std::vector<int> &shape, int oc, int oh, int ow) {
    adaptor_args a = {};
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    a.spec = {oc, oh, ow};
    return a;
}

using qk_test::get_global;
using qk_test::put_global;

class UnpoolE2E : public qk_test::NodeTest<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, unpool_kernel); }

    template <typename Post>
    std::vector<float> run(const unpool_case &s, const std::vector<float> &v,
                           const std::vector<float> &m, Post post) {
        put_global(kIn, v);
        put_global(kMask, m);
        const size_t bytes = s.out_count() * 4;
        qk_test::guard_global(kOut - kGuard, bytes + 2 * kGuard);
        EXPECT_EQ(post(), 0);
        EXPECT_TRUE(qk_test::guarded_global(kOut - kGuard, kGuard));
        EXPECT_TRUE(qk_test::guarded_global(kOut + bytes, kGuard));
        return get_global<float>(kOut, s.out_count());
    }

    std::vector<float> request(const unpool_case &s, int factor, const std::vector<float> &v,
                               const std::vector<float> &m) {
        const qk_api_upsample_mask_forward_parallel_t r = record_of(s, factor);
        return run(s, v, m,
                   [&] { return qk_host_request(0, QK_API_ID_UPSAMPLE_MASK, &r, sizeof(r)); });
    }
};

// Pooled by 2 x 2 windows of stride 2 and unpooled to twice the size: each
// maximum at its position, 0 elsewhere. Planes too large for a lane take the
// row road.
TEST_F(UnpoolE2E, RoundTripsOfMaxPooling) {
    struct trip {
        const char *name;
        int n, c, oh, ow, f;
    };
    const trip cases[] = {
        {"2 x 2", 2, 3, 8, 10, 2},
        {"many channels", 1, 130, 6, 4, 2},
        {"many batches", 9, 5, 4, 4, 2},
        {"3 x 3", 1, 2, 9, 12, 3},
        {"row road", 2, 70, 160, 160, 2},
        {"row road, factor 4", 1, 3, 200, 160, 4},
    };
    for (const trip &t : cases) {
        const std::vector<float> x =
            random_floats((size_t)t.n * t.c * t.oh * t.ow, (uint32_t)(t.oh * 7 + t.c));
        std::vector<float> v, m;
        max_pool_with_mask(x, t.n * t.c, t.oh, t.ow, t.f, &v, &m);
        const unpool_case s = {t.n, t.c, t.oh / t.f, t.ow / t.f, t.oh, t.ow};
        const std::vector<float> out = request(s, t.f, v, m);
        std::vector<float> expect(x.size(), 0.0f);
        for (size_t p = 0; p < (size_t)t.n * t.c; p++)
            for (size_t i = 0; i < (size_t)s.h * s.w; i++)
                expect[p * t.oh * t.ow + (size_t)m[p * s.h * s.w + i]] = v[p * s.h * s.w + i];
        EXPECT_EQ(out, expect) << t.name;
        EXPECT_EQ(out, ref_unpool(s, v, m)) << t.name;
    }
}

// Masks of any value: own positions, positions of other blocks, the "no
// candidate" value h x w of a pooling, fractions and negatives.
TEST_F(UnpoolE2E, MasksOnlySelect) {
    struct mask_case {
        const char *name;
        unpool_case s;
        int factor;
    };
    const mask_case cases[] = {
        {"factor 1", {2, 3, 5, 6, 5, 6}, 1},
        {"factor 2", {1, 4, 3, 5, 6, 10}, 2},
        {"factor 3, row road", {1, 2, 60, 50, 180, 150}, 3},
    };
    for (const mask_case &c : cases) {
        const unpool_case &s = c.s;
        const std::vector<float> v = random_floats(s.in_count(), 3);
        std::mt19937 g(11);
        std::vector<float> m(s.in_count());
        const int fh = s.oh / s.h, fw = s.ow / s.w;
        for (size_t p = 0, at = 0; p < (size_t)s.n * s.c; p++)
            for (int i = 0; i < s.h; i++)
                for (int j = 0; j < s.w; j++, at++) {
                    const int own = (i * fh + (int)(g() % fh)) * s.ow + j * fw + (int)(g() % fw);
                    switch (g() % 6) {
                    case 0: m[at] = (float)((own + 1 + g() % 50) % (s.oh * s.ow)); break;
                    case 1: m[at] = (float)(s.oh * s.ow); break;
                    case 2: m[at] = (float)own + 0.5f; break;
                    case 3: m[at] = -1.0f; break;
                    default: m[at] = (float)own; break;
                    }
                }
        EXPECT_EQ(request(s, c.factor, v, m), ref_unpool(s, v, m)) << c.name;
    }
}

TEST_F(UnpoolE2E, ZeroBatchDoesNothing) {
    qk_test::guard_global(kOut, 64);
    const qk_api_upsample_mask_forward_parallel_t r = record_of({0, 3, 2, 2, 4, 4}, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_UPSAMPLE_MASK, &r, sizeof(r)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_UPSAMPLE_MASK: qk_api_upsample_mask_forward\nexit api_route\n");
    EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
}

// The adaptor folds its values as the upsample adaptor does and passes the
// output sizes of its record, which need not be multiples of the input's:
// rows and columns past the last full block hold 0.
TEST_F(UnpoolE2E, AdaptorMatchesTheLayerCall) {
    struct fold_case {
        const char *name;
        std::vector<int> shape;
        unpool_case folded;
    };
    const fold_case cases[] = {
        {"4-d", {2, 3, 4, 5}, {2, 3, 4, 5, 8, 10}},
        {"5-d: the rest joins w", {1, 2, 3, 2, 2}, {1, 2, 3, 4, 6, 8}},
        {"3-d", {2, 2, 3}, {2, 2, 3, 1, 6, 2}},
        {"remainder rows and columns", {1, 3, 4, 5}, {1, 3, 4, 5, 9, 13}},
        {"remainder, row road", {1, 2, 70, 60}, {1, 2, 70, 60, 213, 125}},
    };
    for (const fold_case &c : cases) {
        const unpool_case &s = c.folded;
        const std::vector<float> v = random_floats(s.in_count(), 5);
        std::vector<float> m(s.in_count());
        const int fh = s.oh / s.h, fw = s.ow / s.w;
        std::mt19937 g(2);
        for (size_t p = 0, at = 0; p < (size_t)s.n * s.c; p++)
            for (int i = 0; i < s.h; i++)
                for (int j = 0; j < s.w; j++, at++)
                    m[at] = (float)((i * fh + (int)(g() % fh)) * s.ow + j * fw + (int)(g() % fw));
        const adaptor_args a = adaptor_of(c.shape, s.c, s.oh, s.ow);
        EXPECT_EQ(run(s, v, m, [&] { return qk_test::kernel_request(kKernel, a); }),
                  ref_unpool(s, v, m))
            << c.name;
    }
}

// ---- refusals ------------------------------------------------------------------------------

TEST(UnpoolDeathTest, ShortRecordIsRefused) {
    const qk_api_upsample_mask_forward_parallel_t r = record_of({1, 1, 2, 2, 4, 4}, 2);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_UPSAMPLE_MASK, &r, 40);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_UPSAMPLE_MASK: qk_api_upsample_mask_forward\n") +
                    qk_test::request_re("firmware_core/include/nodechip_upsamplemask",
                                        "qk_api_upsample_mask_forward",
                                        std::to_string(QK_API_UPSAMPLE_MASK_SIZE_LINE),
                                        "size == sizeof(qk_api_upsample_mask_forward_parallel_t)")
                        .substr(1));
}

TEST(UnpoolDeathTest, RefusedShapes) {
    tpu_register_kernel_func(kKernel, unpool_kernel);
    struct refusal {
        const char *name;
        adaptor_args a;
        std::string re;
    };
    const refusal cases[] = {
        {"output rows below the input's", adaptor_of({1, 2, 4, 4}, 2, 3, 8),
         qk_test::assert_re(kPath, kLayer, "[0-9]+", "output_h >= h && output_w >= w",
                            "output 3 x 8, input 4 x 4")},
        {"output columns below the input's", adaptor_of({1, 2, 4, 4}, 2, 8, 2),
         qk_test::assert_re(kPath, kLayer, "[0-9]+", "output_h >= h && output_w >= w",
                            "output 8 x 2, input 4 x 4")},
        {"no rows", adaptor_of({1, 2, 0, 4}, 2, 8, 8),
         qk_test::assert_re(kPath, kLayer, "[0-9]+", "h > 0 && w > 0", "h 0, w 4")},
        // The pooling instruction inserts at most 7 zeros.
        {"factor 9", adaptor_of({1, 1, 2, 2}, 1, 18, 18),
         "^" +
             qk_test::re_escape(
                 "ASSERT qet9k/firmware_base/src/atomic/atomic_pooling_depthwise_gen_cmd: ") +
             "[a-z0-9_]+: [0-9]+" +
             qk_test::re_escape(": ins_h >= 0 && ins_h < 8\nASSERT info: none.\n")},
    };
    for (const refusal &c : cases) {
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        qk_test::kernel_request(kKernel, c.a);
                    }),
                    testing::ExitedWithCode(255), c.re.substr(1))
            << c.name;
    }
}

// Channels up to the int range are counted per lane without overflowing;
// a slice of that many channels is then refused by its encoder.
TEST(UnpoolDeathTest, ChannelsAtTheIntRange) {
    const qk_api_upsample_mask_forward_parallel_t r = record_of({1, INT32_MAX, 1, 1, 1, 1}, 1);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_UPSAMPLE_MASK, &r, sizeof(r));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT qet9k/firmware_base/src/atomic/atomic_conv_gen_cmd: "
                                   "atomic_conv_gen_cmd: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": output_c < (((int)1) << 16) && (output_c > 0)\n"
                                       "ASSERT info: none.\n"));
}

}  // namespace

}  // namespace host_upsamplemask_end_to_end_test
