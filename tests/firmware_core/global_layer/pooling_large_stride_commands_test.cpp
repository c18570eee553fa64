// The commands of pooling with strides above 15, recorded with the model
// off: per section the load (issued while the previous section's parallel
// section is still open), the row gathers of every row part, the column
// gathers and the pooling of every column part, the combination of later
// parts with the first, the average finish, then the store of the previous
// section inside the open parallel section; the last store after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "command_order_util.h"
#include "nodechip_pooling_parallel.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_pooling_large_stride_commands_test {

namespace {

constexpr uint64_t kIn = GLOBAL_MEM_START_ADDR, kOut = kIn + (256ull << 20);

struct call {
    int n, c, h, w, kh, kw, sh, sw, pt, pl, pb, pr, avg;
};

int out_size(int in, int k, int s, int p0, int p1) { return (in + p0 + p1 - k) / s + 1; }

class PoolingLargeStrideCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, 1ull << 24), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
    static qk_test::recorded run(const call &a) {
        return qk_test::record([&] {
            nodechip_pooling_parallel_special_case(
                kIn, kOut, a.n, a.c, a.h, a.w, out_size(a.h, a.kh, a.sh, a.pt, a.pb),
                out_size(a.w, a.kw, a.sw, a.pl, a.pr), a.kh, a.kw, a.pt, a.pl, a.pb, a.pr, a.sh,
                a.sw, 1, 1, a.avg, 0, 0, 0.0f, DT_FP32);
        });
    }
};

std::string repeat(const std::string &s, int k) {
    std::string r;
    for (int i = 0; i < k; i++) r += s;
    return r;
}

// The compute of one section of rows output rows and cols output columns
// whose windows are cut into row_parts x col_parts parts: per row part one
// copy per output row, per column part one copy per output column and the
// pooling, every part after the first combined with the output.
std::string parts_order(int row_parts, int rows, int col_parts, int cols) {
    std::string s;
    bool first = true;
    for (int p = 0; p < row_parts; p++) {
        s += repeat("A", rows);
        for (int q = 0; q < col_parts; q++) {
            s += repeat("A", cols) + "P" + (first ? "" : "A");
            first = false;
        }
    }
    return s;
}

// Every run of tensor-engine commands as one 'B'.
std::string sections_only(const std::string &order) {
    std::string s;
    for (char ch : order)
        if (ch != 'B' || s.empty() || s.back() != 'B') s += ch;
    return s;
}

// Load, then compute in a parallel section; every later section's load
// closes the one before, and its compute is followed by the earlier store.
std::string pipeline(int sections) {
    return "L[B" + repeat("L][BS", sections - 1) + "]S";
}

TEST_F(PoolingLargeStrideCommands, SixteenWindowRunsTwoRowAndTwoColumnParts) {
    // Window 16, stride 16: parts of 8 rows and 8 columns; two output rows
    // and columns.
    const call mx = {1, 1, 32, 32, 16, 16, 16, 16, 0, 0, 0, 0, 0};
    EXPECT_EQ(qk_test::detailed_order(run(mx)), "L[" + parts_order(2, 2, 2, 2) + "]S");
    // The average adds the parts and multiplies by one over their count.
    const call av = {1, 1, 32, 32, 16, 16, 16, 16, 0, 0, 0, 0, 1};
    EXPECT_EQ(qk_test::detailed_order(run(av)), "L[" + parts_order(2, 2, 2, 2) + "A]S");
}

TEST_F(PoolingLargeStrideCommands, SeventeenWindowRunsSeventeenPartsOfOne) {
    const call a = {1, 1, 34, 34, 17, 17, 17, 17, 0, 0, 0, 0, 0};
    EXPECT_EQ(qk_test::detailed_order(run(a)), "L[" + parts_order(17, 2, 17, 2) + "]S");
}

TEST_F(PoolingLargeStrideCommands, WideStrideGathersColumnsOnly) {
    // stride_w 20, stride_h 2: three output columns gathered, one pooling
    // with the ordinary row stride.
    const call a = {1, 1, 8, 60, 3, 3, 2, 20, 0, 0, 0, 0, 0};
    EXPECT_EQ(qk_test::detailed_order(run(a)), "L[AAAP]S");
}

TEST_F(PoolingLargeStrideCommands, LargePlaneRunsRowSectionsInAPipeline) {
    // 300 x 300 FP32, window and stride 16: 18 x 18 outputs read 288 rows
    // and columns. A section of r output rows needs twice (16 r rows of
    // input, bank-rounded, and a bank of output) plus the gathered rows,
    // columns and temporary output: 4 rows fit the lane, 5 do not, so 5
    // balanced sections of 4, 4, 4, 3 and 3 rows.
    const call a = {1, 1, 300, 300, 16, 16, 16, 16, 0, 0, 0, 0, 0};
    const qk_test::recorded r = run(a);
    EXPECT_EQ(sections_only(r.order), pipeline(5));
    const int starts[] = {0, 4, 8, 12, 15};
    std::vector<uint64_t> loads, stores;
    for (int r0 : starts) {
        loads.push_back(kIn + (uint64_t)r0 * 16 * 300 * 4);
        stores.push_back(kOut + (uint64_t)r0 * 18 * 4);
    }
    EXPECT_EQ(r.load_src, loads);
    EXPECT_EQ(r.store_dst, stores);
}

TEST_F(PoolingLargeStrideCommands, WideRowRunsColumnSections) {
    // One output row of 500 columns over 8000 input columns does not fit:
    // balanced sections of columns, each loading its own input columns.
    const call a = {1, 1, 16, 8000, 16, 16, 16, 16, 0, 0, 0, 0, 0};
    const qk_test::recorded r = run(a);
    const int k = (int)r.load_src.size();
    ASSERT_GT(k, 1);
    EXPECT_EQ(sections_only(r.order), pipeline(k));
    for (int i = 0; i < k; i++) {
        const int q0 = i * (500 / k) + std::min(i, 500 % k);
        EXPECT_EQ(r.load_src[i], kIn + (uint64_t)q0 * 16 * 4) << i;
        EXPECT_EQ(r.store_dst[i], kOut + (uint64_t)q0 * 4) << i;
    }
}

TEST_F(PoolingLargeStrideCommands, PlaneSectionsEachRunTheirOwnPipeline) {
    // 128 x 128 FP32 planes: one plane per lane fits, two do not. 130
    // planes make sections of 64, 64 and 2, each loaded, pooled and
    // stored on its own.
    const call a = {1, 130, 128, 128, 16, 16, 16, 16, 0, 0, 0, 0, 0};
    const qk_test::recorded r = run(a);
    EXPECT_EQ(sections_only(r.order), repeat(pipeline(1), 3));
    const std::vector<uint64_t> loads = {kIn, kIn + 64ull * 128 * 128 * 4,
                                         kIn + 128ull * 128 * 128 * 4};
    EXPECT_EQ(r.load_src, loads);
    // Small planes: all 200 in one section, up to four per lane.
    const call small = {2, 100, 32, 32, 16, 16, 16, 16, 0, 0, 0, 0, 0};
    const qk_test::recorded s = run(small);
    EXPECT_EQ(s.load_src, std::vector<uint64_t>{kIn});
    EXPECT_EQ(sections_only(s.order), pipeline(1));
}

TEST_F(PoolingLargeStrideCommands, UnsupportedSectionsAreNeitherComputedNorStored) {
    // With the assertion switch off, a dilation and a window both above 15
    // where the stride fits leave every section uncomputed: loads only.
    forbid_atomic_cmodel_assert();
    const qk_test::recorded rows = qk_test::record([&] {
        nodechip_pooling_parallel_special_case(kIn, kOut, 1, 1, 300, 40, 1, 3, 16, 2, 0, 0, 0, 0,
                                               1, 16, 16, 1, 0, 0, 0, 0.0f, DT_FP32);
    });
    EXPECT_EQ(rows.order, "L[]");
    const qk_test::recorded cols = qk_test::record([&] {
        nodechip_pooling_parallel_special_case(kIn, kOut, 1, 1, 40, 300, 3, 1, 2, 16, 0, 0, 0, 0,
                                               16, 1, 1, 16, 0, 0, 0, 0.0f, DT_FP32);
    });
    EXPECT_EQ(sections_only(cols.order), "L[B]");
    EXPECT_TRUE(cols.store_dst.empty());
}

}  // namespace

}  // namespace firmware_core_global_layer_pooling_large_stride_commands_test
