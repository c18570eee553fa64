// The plane transpose and the general permutation end to end: cv_transpose
// posted by name with its record, and the permutation, its planner and its
// step routines through a test kernel registered by name. Results equal a
// plain index permutation; the chosen way of moving the data shows in the
// commands the request issued.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/cv_test_util.h"
#include "qk_device_cv_geometry.h"
#include "tpu_kernel.h"

namespace host_cv_transpose_end_to_end_test {

namespace {

using qk_test::CvKernelTest;
using qk_test::put;
using qk_test::read_back;

// Source path, without an extension, that the refusal tests hand to err_re and assert_form_re to
// build the message they expect.
constexpr const char *kPath = "firmware_core/src/cv/qk_device_cv_transpose";

// Record of the test kernel: one permutation, or (what 1) only the plan of
// one step, or (what 2) one call of the one-copy permute.
struct permute_rec {
    // Device addresses. Only an order that takes several steps needs buffer; the identity and
    // outer-swap tests leave it zero.
    uint64_t src, dst, buffer;
    int32_t what;
    int32_t dims;
    // Nine slots although at most eight axes are accepted, so the record with dims 9 in Refusals
    // still stays inside its arrays.
    int32_t shape[9];
    int32_t order[9];
    // 1 selects DT_UINT8 and any other value DT_FP32, so the zero left by rec_of means float.
    int32_t dtype;
    int32_t query;  // non-zero: ask for the work buffer's size only
};

// Written by the kernel through a pointer and read by the test, which relies on both sharing one
// address space. The all-ones start value tells "never written" from a real answer of 0.
uint64_t g_size_out = ~0ull;
// Filled only by a post with what 1 and kept until the next such post, so read it right after
// posting.
int g_info[QK_TRANSPOSE_INFO_LEN];

void permute_kernel(const void *param) {
    permute_rec r;
    // The record arrives as untyped bytes; copying it into a local gives typed access without
    // assuming anything about the alignment of param.
    memcpy(&r, param, sizeof(r));
    tpu_initialize();
    const data_type_t dt = r.dtype == 1 ? DT_UINT8 : DT_FP32;
    if (r.what == 1) {
        // Here shape is not a list of axes: its first four entries carry x, y, z and the element
        // size in bytes, and order is not read.
        get_transpose_info_(g_info, r.shape[0], r.shape[1], r.shape[2], r.shape[3]);
    } else if (r.what == 2) {
        nodechip_permute_gdma_(r.src, r.dst, r.shape, r.order, r.dims, dt);
    } else {
        // A non-null size pointer turns the call into a query, which stores the needed buffer size
        // and moves no data, so src may stay zero.
        nodechip_transpose_(r.src, r.dst, r.shape, r.order, r.dims, r.buffer,
                            r.query ? &g_size_out : nullptr, dt);
    }
    tpu_poll();
}

// The reference: destination axis k is source axis order[k].
template <typename T>
std::vector<T> permute_ref(const std::vector<T> &src, const std::vector<int> &shape,
                           const std::vector<int> &order) {
    const int dims = (int)shape.size();
    std::vector<int64_t> sstride(dims, 1);
    // Row-major strides in elements, built from the last axis outwards: shape {2, 3, 4, 5} gives
    // {60, 20, 5, 1}.
    for (int k = dims - 2; k >= 0; k--) sstride[k] = sstride[k + 1] * shape[k + 1];
    std::vector<int> dshape(dims);
    for (int k = 0; k < dims; k++) dshape[k] = shape[order[k]];
    std::vector<T> out(src.size());
    std::vector<int> idx(dims, 0);
    for (size_t o = 0; o < out.size(); o++) {
        int64_t s = 0;
        // Stepping along destination axis k moves the source by the stride of axis order[k]. With
        // shape {2, 3, 4, 5} and order {2, 0, 3, 1}, destination index (1, 0, 0, 0) reads source
        // element 5 and (0, 0, 0, 1) reads element 20.
        for (int k = 0; k < dims; k++) s += idx[k] * sstride[order[k]];
        out[o] = src[s];
        // Advances idx like an odometer, last axis fastest: an axis that reaches its extent
        // returns to 0 and carries to the one before. For destination shape {4, 2, 5, 3}, (0, 0,
        // 0, 2) is followed by (0, 0, 1, 0).
        for (int k = dims - 1; k >= 0; k--) {
            if (++idx[k] < dshape[k]) break;
            idx[k] = 0;
        }
    }
    return out;
}

class CvTransposeTest : public CvKernelTest {
protected:
    // Runs once before the first test of the suite, so the name is registered before post uses it.
    static void SetUpTestSuite() { tpu_register_kernel_func("qk_test_permute", permute_kernel); }

    int32_t post(const permute_rec &r) { return run("qk_test_permute", r); }

    // Everything not given stays zero: addresses, what, dtype and query. An empty order is fine
    // for plan-only records.
    static permute_rec rec_of(const std::vector<int> &shape, const std::vector<int> &order) {
        permute_rec r = {};
        r.dims = (int)shape.size();
        for (size_t k = 0; k < shape.size(); k++) r.shape[k] = shape[k];
        for (size_t k = 0; k < order.size(); k++) r.order[k] = order[k];
        return r;
    }

    // cv_transpose of c planes h x w; returns the output read back.
    template <typename T>
    std::vector<T> transpose(const std::vector<T> &x, int c, int h, int w) {
        cv_transpose_param_t rec = {};
        rec.src_addr = put_values(x);
        rec.dst_addr = guarded_out(x.size() * sizeof(T));
        rec.c = c;
        rec.h = h;
        rec.w = w;
        // Same coding as permute_rec: 1 for one-byte samples, 0 for floats.
        rec.dtype = sizeof(T) == 1 ? 1 : 0;
        EXPECT_EQ(run("cv_transpose", rec), 0);
        expect_guard(rec.dst_addr, x.size() * sizeof(T), "cv_transpose");
        return read_back<T>(rec.dst_addr, x.size());
    }
};

// Pseudo-random values rather than a rising sequence. They are multiples of 0.25 between -777 and
// 24222.75, which a float holds exactly, so results can be compared with ==. The fixed seed makes
// each call return the same sequence, cut at n.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::mt19937 g(7);
    for (float &x : v) x = (float)(int)(g() % 100000) * 0.25f - 777.0f;
    return v;
}

// Rows (1, 2), (3, 4), (5, 6) become rows (1, 3, 5), (2, 4, 6).
TEST_F(CvTransposeTest, SmallPlane) {
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(transpose(x, 1, 3, 2), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST_F(CvTransposeTest, RowOrColumnIsOneFlatCopy) {
    for (auto [h, w] : {std::pair{1, 37}, std::pair{29, 1}}) {
        const auto x = ramp((size_t)3 * h * w);
        // With an extent of 1 the transposed plane has the same linear order, so the expected
        // output is the input itself.
        EXPECT_EQ(transpose(x, 3, h, w), x) << h << " x " << w;
        EXPECT_EQ(last_ids().gdma_cmd_id, 1u);
        EXPECT_EQ(last_ids().bd_cmd_id, 0u);
    }
}

TEST_F(CvTransposeTest, BytePlanes) {
    std::vector<uint8_t> x((size_t)3 * 70 * 130);
    std::mt19937 g(3);
    for (auto &b : x) b = (uint8_t)g();
    EXPECT_EQ(transpose(x, 3, 70, 130), permute_ref(x, {1, 3, 70, 130}, {0, 1, 3, 2}));
}

TEST_F(CvTransposeTest, MethodsByShape) {
    struct mcase {
        int c, h, w, method;
    };
    // 257 and 251 are both prime and expect method 0 with one plane or two; 67 and 71 are prime as
    // well, yet 2 x 67 x 71 expects method 3.
    const mcase cases[] = {{1, 257, 251, 0}, {1, 128, 100, 1}, {10, 50, 40, 3},
                           {3, 128, 100, 1}, {1, 100, 128, 1}, {128, 10, 12, 3},
                           {5, 300, 200, 1}, {2, 67, 71, 3}, {2, 257, 251, 0}};
    for (const mcase &m : cases) {
        const std::string what = std::to_string(m.c) + " x " + std::to_string(m.h) + " x " +
                                 std::to_string(m.w);
        permute_rec r = rec_of({m.c, m.h, m.w, 4}, {});
        r.what = 1;
        ASSERT_EQ(post(r), 0);
        EXPECT_EQ(g_info[0], m.method) << what;
        const auto x = ramp((size_t)m.c * m.h * m.w);
        // This run comes after the plan query, so the command ids checked below belong to
        // cv_transpose and not to the planner's post.
        EXPECT_EQ(transpose(x, m.c, m.h, m.w), permute_ref(x, {1, m.c, m.h, m.w}, {0, 1, 3, 2}))
            << what;
        // The tile transpose uses the DMA engine alone; the others the
        // tensor engine too.
        if (m.method == 0)
            EXPECT_EQ(last_ids().bd_cmd_id, 0u) << what;
        else
            EXPECT_GT(last_ids().bd_cmd_id, 0u) << what;
    }
}

TEST_F(CvTransposeTest, PlannerSizes) {
    // (x, y, z, elem) -> plan.
    struct pcase {
        int x, y, z, e;
        std::vector<int> plan;
    };
    // The first entry of a plan is the method. In the four non-zero plans the other five multiply
    // to x * y * z: 1 * 64 * 2 * 100 * 1 = 12800 = 1 * 128 * 100, and 1 * 64 * 10 * 12 * 2 = 15360
    // = 128 * 10 * 12.
    const pcase cases[] = {
        {1, 128, 100, 4, {1, 1, 64, 2, 100, 1}},
        {1, 100, 128, 4, {1, 100, 64, 2, 1, 1}},
        {10, 50, 40, 4, {3, 1, 10, 50, 40, 1}},
        {128, 10, 12, 4, {3, 1, 64, 10, 12, 2}},
        // x above 64 with no divisor in 32 .. 64.
        {67, 10, 12, 4, {0, 0, 0, 0, 0, 0}},
    };
    for (const pcase &c : cases) {
        permute_rec r = rec_of({c.x, c.y, c.z, c.e}, {});
        r.what = 1;
        ASSERT_EQ(post(r), 0);
        EXPECT_EQ(std::vector<int>(g_info, g_info + 6), c.plan) << c.x << " " << c.y << " " << c.z;
    }
}

TEST_F(CvTransposeTest, IdentityIsOneFlatCopyAndOneStepNeedsNoBuffer) {
    const auto x = ramp(2 * 3 * 4 * 5);
    permute_rec r = rec_of({2, 3, 4, 5}, {0, 1, 2, 3});
    r.src = put_values(x);
    r.dst = guarded_out(x.size() * 4);
    ASSERT_EQ(post(r), 0);
    EXPECT_EQ(read_back<float>(r.dst, x.size()), x);
    EXPECT_EQ(last_ids().gdma_cmd_id, 1u);

    permute_rec q = rec_of({2, 3, 4, 5}, {0, 1, 3, 2});
    q.dst = guarded_out(x.size() * 4);
    q.query = 1;
    // Reset first, so that the 0 expected below must have been written by this query and cannot be
    // left from another.
    g_size_out = ~0ull;
    ASSERT_EQ(post(q), 0);
    EXPECT_EQ(g_size_out, 0u);
    EXPECT_EQ(last_ids().gdma_cmd_id, 0u);
    // A guarded length of 0 puts the guard check at the first byte, so this shows that the
    // destination was not written at all.
    expect_guard(q.dst, 0, "nothing moved");
}

TEST_F(CvTransposeTest, OuterSwapIsOneStridedCopy) {
    const auto x = ramp(6 * 7 * 4 * 5);
    // The inner 4 x 5 block of 20 floats keeps its layout; only the places of the 42 blocks
    // change, which one strided copy can express without the tensor engine.
    const std::vector<int> shape = {6, 7, 4, 5}, order = {1, 0, 2, 3};
    permute_rec r = rec_of(shape, order);
    r.src = put_values(x);
    r.dst = guarded_out(x.size() * 4);
    ASSERT_EQ(post(r), 0);
    EXPECT_EQ(read_back<float>(r.dst, x.size()), permute_ref(x, shape, order));
    EXPECT_EQ(last_ids().gdma_cmd_id, 1u);
    EXPECT_EQ(last_ids().bd_cmd_id, 0u);
}

TEST_F(CvTransposeTest, ThreeStepsThroughTheWorkBuffer) {
    const std::vector<int> shape = {2, 3, 4, 5}, order = {2, 0, 3, 1};
    const auto x = ramp(120);
    permute_rec q = rec_of(shape, order);
    q.query = 1;
    ASSERT_EQ(post(q), 0);
    // 120 floats of 4 bytes: the work buffer is as large as the tensor. It is an ASSERT because
    // the buffer below is allocated with this size.
    ASSERT_EQ(g_size_out, 480u);
    permute_rec r = rec_of(shape, order);
    r.src = put_values(x);
    r.dst = guarded_out(480);
    r.buffer = guarded_out(480);
    ASSERT_EQ(post(r), 0);
    EXPECT_EQ(read_back<float>(r.dst, 120), permute_ref(x, shape, order));
    expect_guard(r.buffer, 480, "work buffer");
}

TEST_F(CvTransposeTest, GeneralOrders) {
    struct gcase {
        std::vector<int> shape, order;
    };
    // From three axes up to the limit of eight, including full reversals and extents above 64.
    const gcase cases[] = {
        {{3, 70, 90}, {0, 2, 1}},       {{5, 6, 7}, {2, 1, 0}},
        {{2, 3, 4, 5, 6}, {4, 3, 2, 1, 0}}, {{4, 130, 3, 66}, {0, 3, 1, 2}},
        {{2, 2, 2, 2, 2, 2, 2, 2}, {7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const gcase &c : cases) {
        int64_t n = 1;
        for (int s : c.shape) n *= s;
        const auto x = ramp((size_t)n);
        permute_rec r = rec_of(c.shape, c.order);
        r.src = put_values(x);
        r.dst = guarded_out((size_t)n * 4);
        // The size is not queried here; a buffer as large as the tensor is supplied for each
        // order.
        r.buffer = guarded_out((size_t)n * 4);
        ASSERT_EQ(post(r), 0);
        EXPECT_EQ(read_back<float>(r.dst, (size_t)n), permute_ref(x, c.shape, c.order))
            << c.shape.size() << " axes";
        expect_guard(r.dst, (size_t)n * 4, "destination");
    }
}

TEST_F(CvTransposeTest, Refusals) {
    permute_rec nine = rec_of({1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7});
    // Set by hand after rec_of filled eight axes; the ninth shape and order entries are zero.
    nine.dims = 9;
    EXPECT_EXIT(QK_DEATH(post(nine)), testing::ExitedWithCode(233),
                qk_test::err_re(kPath, "nodechip_transpose_", "dims <= 8"));
    // The same refusal with forbid_atomic_cmodel_assert called first: the process then ends with
    // 255 instead of 233 and prints the other message form.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); post(nine)), testing::ExitedWithCode(255),
                qk_test::assert_form_re(kPath, "nodechip_transpose_", "dims <= 8"));
    // Axis 0 appears twice and axis 2 is missing, although each entry is within range.
    permute_rec dup = rec_of({2, 3, 4}, {0, 0, 1});
    EXPECT_EXIT(QK_DEATH(post(dup)), testing::ExitedWithCode(233),
                qk_test::err_re(kPath, "nodechip_transpose_",
                                "order is a permutation of 0 .. dims - 1"));
    // The order is a valid permutation, so only the axis count can trigger the refusal.
    permute_rec three = rec_of({2, 3, 4}, {1, 0, 2});
    three.what = 2;
    EXPECT_EXIT(QK_DEATH(post(three)), testing::ExitedWithCode(233),
                qk_test::err_re(kPath, "nodechip_permute_gdma_",
                                "dims >= 4 && \"this require dims >= 4\""));
    // order[3] is 2, so the innermost axis would change, which the one-copy permute does not
    // accept; nodechip_transpose_ takes this same order in the query test above.
    permute_rec w = rec_of({2, 3, 4, 5}, {0, 1, 3, 2});
    w.what = 2;
    EXPECT_EXIT(QK_DEATH(post(w)), testing::ExitedWithCode(233),
                qk_test::err_re(kPath, "nodechip_permute_gdma_",
                                "order[3] == 3 && \"this require wstride == 1\""));
}

TEST_F(CvTransposeTest, RecordSizesPastTheIntRangeAreRefusedBeforeAnyCommand) {
    cv_transpose_param_t rec = {};
    // Room for only 64 floats, far less than most extents below describe, so the records must be
    // settled from their extents alone.
    rec.src_addr = put_values(std::vector<float>(64, 1.0f));
    rec.dst_addr = guarded_out(64 * 4);
    // No planes, or a negative extent, whatever the method the plane size
    // takes: nothing to move, the destination untouched.
    for (const auto &chw : {std::array<int, 3>{0, 1021, 1021}, std::array<int, 3>{0, 4, 4},
                            std::array<int, 3>{0, -64, 1900671690},
                            std::array<int, 3>{0, INT32_MIN, 25169920},
                            std::array<int, 3>{2, -3, 100}}) {
        rec.c = chw[0];
        rec.h = chw[1];
        rec.w = chw[2];
        ASSERT_EQ(run("cv_transpose", rec), 0) << chw[1];
        EXPECT_EQ(last_ids().gdma_cmd_id, 0u) << chw[1];
        EXPECT_EQ(last_ids().bd_cmd_id, 0u) << chw[1];
        expect_guard(rec.dst_addr, 0, "no planes");
    }
    // A plane of more than 2^31 - 1 elements (and the whole tensor past the
    // int64 range) has no plane stride.
    const std::string expr = "y * z <= 2147483647";
    for (const auto &chw : {std::array<int, 3>{1, 65536, 65536},
                            std::array<int, 3>{2147483647, 2147483647, 2147483647}}) {
        rec.c = chw[0];
        rec.h = chw[1];
        rec.w = chw[2];
        // The kernel ends its process, so each refused request runs inside a death test and the
        // loop can go on to the next record.
        EXPECT_EXIT(QK_DEATH(run("cv_transpose", rec)), testing::ExitedWithCode(233),
                    qk_test::err_re(kPath, "nodechip_permute_xyz2xzy_", expr))
            << chw[0];
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); run("cv_transpose", rec)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_form_re(kPath, "nodechip_permute_xyz2xzy_", expr))
            << chw[0];
    }
}

}  // namespace

}  // namespace host_cv_transpose_end_to_end_test
