// Embedding bags end to end: id-72 and id-74 requests through the host
// runtime and the float entry adaptor inside a registered kernel, against
// plain per-bag reductions written here (the sum adds even and odd bag
// positions apart, as the pooling instruction does; the 8-bit sums are
// requantised through FP32, half away from zero, saturated).
// labels: memory
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_embeddingbag.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace host_embedding_bag_end_to_end_test {

namespace {

// Size of the global memory behind every test here. The buffers below are fixed offsets inside it,
// and BadOffsetsAreRefusedBeforeAnyCommand also uses G + kMem as the first address past its end.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The table has 4 MiB, each of the four small arrays 1 MiB, the scratch 8 MiB and the output the
// remaining 16 MiB. The largest case, 3 rows of 70000 floats, takes 840000 bytes of table and,
// with five indices, 1400000 bytes of scratch. A bigger case has to stay within these gaps, or one
// buffer overwrites the next.
constexpr uint64_t kTable = G, kIdx = G + (4u << 20), kOff = G + (5u << 20),
                   kScale = G + (6u << 20), kZero = G + (7u << 20), kScratch = G + (8u << 20),
                   kOut = G + (16u << 20);
constexpr const char *kKernel = "embedding_bag_e2e";
constexpr const char *kFloatLayer =
    "firmware_core/src/global_layer/nodechip_embeddingbag_float_parallel";
constexpr const char *kFix8bLayer =
    "firmware_core/src/global_layer/nodechip_embeddingbag_fix8b_parallel";

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// Payload of the adaptor kernel, copied byte for byte from the test into the kernel, so it can
// hold plain data only. The order of in[] is table, indices, offsets.
struct adaptor_args {
    tensor_spec_t in[3];
    tensor_spec_t out;
    embeddingbag_global_param_t param;
};

// Calls the adaptor the way a registered kernel does. The record is copied into a local because a
// void pointer promises no alignment for the struct, and the adaptor call sits between
// tpu_initialize and tpu_poll.
void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_embedding_bag_global(a.in, &a.out, &a.param);
    tpu_poll();
}

// Element d of table row idx; a row outside the table reads as zeros.
template <typename T>
T row_at(const std::vector<T> &table, int R, int D, uint32_t idx, int d) {
    // The index is unsigned, so one comparison covers both ends: a negative value stored as an
    // index becomes a huge one and reads as zeros too. Widening to size_t before the product keeps
    // idx * D out of 32-bit arithmetic.
    return idx < (uint32_t)R ? table[(size_t)idx * D + d] : T(0);
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
    return b;
}

// The offsets hold only the starts of the bags, so a bag ends where the next one starts and the
// last bag ends at I. Offsets {0, 3, 4} with I = 9 give the ends 3, 4 and 9.
int bag_end(const std::vector<int32_t> &offs, int b, int I) {
    return b + 1 < (int)offs.size() ? offs[(size_t)b + 1] : I;
}

// Float reference: sum and mean add the products of even and odd positions
// apart (each from -0.0), then odd + even; max starts from -FLT_MAX.
std::vector<float> bag_ref(const std::vector<float> &table, int R, int D,
                           const std::vector<uint32_t> &idx, const std::vector<int32_t> &offs,
                           int mode) {
    const int NB = (int)offs.size(), I = (int)idx.size();
    std::vector<float> out((size_t)NB * D, 0.0f);
    for (int b = 0; b < NB; b++) {
        const int s = offs[(size_t)b], e = bag_end(offs, b, I), n = e - s;
        // An empty bag keeps the zeros that out was created with. Without this exit the mean would
        // divide by zero and the maximum would come out as -FLT_MAX.
        if (n == 0) continue;
        // The mean multiplies each element by the rounded reciprocal instead of dividing the
        // finished sum. For three rows the two can differ in the last bit, which the exact
        // comparison in expect_bags would report.
        const float scale = mode == 1 ? (float)(1.0 / n) : 1.0f;
        for (int d = 0; d < D; d++) {
            // Minus zero is the neutral start of a float addition: -0.0 + x gives x for x = -0.0
            // as well. In a bag of one row odd stays -0.0, so odd + even is the row itself.
            float even = -0.0f, odd = -0.0f, m = -FLT_MAX;
            for (int k = 0; k < n; k++) {
                const float x = row_at(table, R, D, idx[(size_t)(s + k)], d);
                // k counts from the start of the bag, not of the index list. A bag of the rows 3,
                // 1, 4 adds rows 3 and 4 into even and row 1 into odd, wherever the bag begins.
                if (k & 1)
                    odd = odd + x * scale;
                else
                    even = even + x * scale;
                m = m > x ? m : x;
            }
            out[(size_t)b * D + d] = mode == 2 ? m : odd + even;
        }
    }
    return out;
}

// 8-bit reference: column sums requantised, or the column maximum.
template <typename T>
std::vector<T> bag_ref_8(const std::vector<T> &table, int R, int D,
                         const std::vector<uint32_t> &idx, const std::vector<int32_t> &offs,
                         int mode, const std::vector<float> &scale,
                         const std::vector<float> &zero) {
    const int NB = (int)offs.size(), I = (int)idx.size();
    // The limits follow the signedness of T: -128 to 127 for int8_t, 0 to 255 for uint8_t. Both
    // ends are exact as floats, so the clamp below loses nothing.
    const float lo = std::is_signed<T>::value ? -128.0f : 0.0f;
    const float hi = std::is_signed<T>::value ? 127.0f : 255.0f;
    std::vector<T> out((size_t)NB * D, T(0));
    for (int b = 0; b < NB; b++) {
        const int s = offs[(size_t)b], e = bag_end(offs, b, I), n = e - s;
        for (int d = 0; d < D; d++) {
            int64_t sum = 0;
            // Starts from the lowest value of the type so that a column of negative numbers still
            // finds its own maximum. This start value must not reach the output for an empty bag,
            // hence the test on n below.
            int m = std::is_signed<T>::value ? -128 : 0;
            for (int k = 0; k < n; k++) {
                const int x = row_at(table, R, D, idx[(size_t)(s + k)], d);
                sum += x;
                m = std::max(m, x);
            }
            if (mode == 2) {
                out[(size_t)b * D + d] = n == 0 ? T(0) : (T)m;
                continue;
            }
            // Modes 0 and 1 share this line: the mean is not divided by n here, the caller's scale
            // has to carry that. An empty bag is not skipped either; its sum is 0, so each column
            // becomes the rounded zero offset of the bag.
            const float x = (float)sum * scale[(size_t)b] + zero[(size_t)b];
            // std::round takes halves away from zero, so 2.5 becomes 3 and -0.5 becomes -1. The
            // clamp has to come before the cast, since converting a float outside the range of T
            // is undefined.
            out[(size_t)b * D + d] = (T)std::clamp(std::round(x), lo, hi);
        }
    }
    return out;
}

// Builds a request on the fixed addresses above. Fields not named here stay 0, and the caller must
// have put the table, indices and offsets in place before posting it.
qk_api_embedding_bag_t record(int R, int D, int I, int NB, int mode, int dtype = QK_DTYPE_FP32) {
    qk_api_embedding_bag_t r = {};
    r.table_global_addr = kTable;
    r.scratch_global_addr = kScratch;
    r.output_global_addr = kOut;
    r.R = R;
    r.D = D;
    r.mode = mode;
    r.I = I;
    r.NB = NB;
    r.index_global_addr = kIdx;
    r.offset_global_addr = kOff;
    r.dtype = dtype;
    return r;
}

qk_api_embedding_bag_fix8b_t record_8(int R, int D, int I, int NB, int mode, int dtype) {
    const qk_api_embedding_bag_t f = record(R, D, I, NB, mode, dtype);
    qk_api_embedding_bag_fix8b_t r = {};
    // The leading 60 bytes are taken over from the float record, so both records must agree in
    // layout that far. The scale and zero offset addresses are then added, and dtype is assigned
    // by name so that it does not depend on the copied range.
    memcpy(&r, &f, 60);
    r.scale_global_addr = kScale;
    r.zero_offset_global_addr = kZero;
    r.dtype = dtype;
    return r;
}

class EmbeddingBagE2E : public qk_test::NodeTest<kMem> {
protected:
    // Registered once for the suite, under the name that AdaptorFp16AndIntegerTables later posts.
    // The other tests go through the request ids and do not need it.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }

public:
    // Posts one record and returns what was printed meanwhile. It is public because the free
    // function expect_fix8b calls it through a fixture pointer. The check is an EXPECT since a
    // gtest ASSERT cannot be used in a function that returns a value.
    template <typename Rec>
    std::string post(uint32_t id, const Rec &r) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, id, &r, sizeof(r)), 0);
        return testing::internal::GetCapturedStdout();
    }
    // One float request against the reference, the output and the scratch
    // guarded.
    void expect_bags(int R, int D, const std::vector<uint32_t> &idx,
                     const std::vector<int32_t> &offs, int mode, uint32_t seed) {
        const std::vector<float> table =
            qk_test::as_f32(qk_test::random_eighths((size_t)R * D, seed));
        put_global(kTable, table);
        put_global(kIdx, idx);
        put_global(kOff, offs);
        const size_t n = offs.size() * (size_t)D;
        // The guards start at the first byte past each buffer and must be laid before the request.
        // For 4 indices and 5 columns the scratch guard begins 80 bytes in, so the layer may use I
        // * D elements of scratch and no more.
        guard_global(kOut + n * 4, 64);
        guard_global(kScratch + idx.size() * D * 4, 64);
        const std::string out =
            post(QK_API_ID_EMBEDDING_BAG,
                 record(R, D, (int)idx.size(), (int)offs.size(), mode));
        EXPECT_NE(out.find("QK_API_ID_EMBEDDING_BAG: qk_api_embedding_bag\n"), std::string::npos);
        // An exact comparison without tolerance. It holds only while bag_ref adds in the same
        // order as the layer, so a change in the order of additions on one side needs the same
        // change on the other.
        EXPECT_EQ(get_global<float>(kOut, n), bag_ref(table, R, D, idx, offs, mode));
        EXPECT_TRUE(guarded_global(kOut + n * 4, 64));
        EXPECT_TRUE(guarded_global(kScratch + idx.size() * D * 4, 64));
        // The offsets are read back to show that the request left its input as it was.
        EXPECT_EQ(get_global<int32_t>(kOff, offs.size()), offs);
    }
};

TEST_F(EmbeddingBagE2E, OneIndexPerBagReturnsTheRowsInEveryMode) {
    const int R = 5, D = 6;
    const std::vector<float> table = qk_test::as_f32(qk_test::random_eighths(R * D, 1));
    const std::vector<uint32_t> idx = {4, 0, 9, 2};  // 9 is outside the table
    put_global(kTable, table);
    put_global(kIdx, idx);
    std::vector<float> rows(idx.size() * D, 0.0f);
    for (size_t k = 0; k < idx.size(); k++)
        for (int d = 0; d < D; d++)
            if (idx[k] < (uint32_t)R) rows[k * D + d] = table[idx[k] * D + d];
    // Both lists have as many offsets as there are indices, I = NB = 4. The second would describe
    // bags of 0, 2, 0 and 2 rows, yet the same four rows are expected: in this case the offsets do
    // not matter.
    const std::vector<std::vector<int32_t>> offsets = {{0, 1, 2, 3}, {0, 0, 2, 2}};
    for (const auto &offs : offsets)
        for (int mode : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::to_string(offs[1]) + " mode " + std::to_string(mode));
            put_global(kOff, offs);
            guard_global(kOut + rows.size() * 4, 64);
            post(QK_API_ID_EMBEDDING_BAG, record(R, D, 4, 4, mode));
            EXPECT_EQ(get_global<float>(kOut, rows.size()), rows);
            EXPECT_TRUE(guarded_global(kOut + rows.size() * 4, 64));
            // One line gather and nothing on the tensor engine or the DMA.
            EXPECT_EQ(qk_test::last_issued().bd, 0u);
            EXPECT_EQ(qk_test::last_issued().gdma, 0u);
        }
}

TEST_F(EmbeddingBagE2E, BagsInEveryMode) {
    struct bag_case {
        int R, D;
        std::vector<uint32_t> idx;
        std::vector<int32_t> offs;
    };
    const bag_case cases[] = {
        {6, 5, {1, 3, 0, 5}, {0, 0, 2}},             // an empty bag, then two of two
        {6, 3, {2, 4, 1}, {0, 1}},                   // bags of one and of two rows
        {6, 4, {5, 7, 1, 100, 0}, {0, 2}},           // indices outside the table
        {9, 7, {3, 1, 4, 1, 5, 8, 2, 6, 0}, {0, 3, 4}},  // a mean over three rows
        {40, 20, std::vector<uint32_t>(300, 7), {0, 100, 299}},
    };
    for (int mode : {0, 1, 2})
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " case " + std::to_string(i));
            const bag_case &c = cases[i];
            // mode is below 3, so 3 * i + mode is a different seed for each pair of case and mode.
            expect_bags(c.R, c.D, c.idx, c.offs, mode, (uint32_t)(3 * i + mode));
        }
}

TEST_F(EmbeddingBagE2E, OneRowBagReturnsTheRow) {
    const std::vector<float> table = qk_test::as_f32(qk_test::random_eighths(4 * 9, 4));
    put_global(kTable, table);
    // With the offsets {0, 2}, bag 0 takes rows 2 and 0 and bag 1 only row 1. Three indices for
    // two bags keep the request off the one-index route, so a single row passes through the real
    // reduction.
    put_global(kIdx, std::vector<uint32_t>{2, 0, 1});
    put_global(kOff, std::vector<int32_t>{0, 2});
    for (int mode : {0, 1, 2}) {
        post(QK_API_ID_EMBEDDING_BAG, record(4, 9, 3, 2, mode));
        // Bag 1 starts 9 floats, or 36 bytes, into the output, and row 1 covers the elements 9 to
        // 17 of the table. Sum, mean (scale 1 / 1) and maximum must all return it unchanged.
        const std::vector<float> got = get_global<float>(kOut + 9 * 4, 9);
        EXPECT_EQ(got, std::vector<float>(table.begin() + 9, table.begin() + 18)) << mode;
    }
}

TEST_F(EmbeddingBagE2E, WideTableInSeveralColumnSlices) {
    // D = 70000 does not fit one slice; the result matches the narrow
    // reference column for column.
    expect_bags(3, 70000, {2, 0, 1, 2, 2}, {0, 3}, 0, 8);
    // The maximum over bags of one and of two rows; the call before it is a sum over bags of three
    // and two rows.
    expect_bags(3, 70000, {1, 2, 0}, {0, 1}, 2, 9);
}

TEST_F(EmbeddingBagE2E, UnknownModeIsRefused) {
    const std::vector<int32_t> offs = {0, 2};
    put_global(kOff, offs);
    // Mode 3 with three indices for two bags. The offsets are valid, so the mode is the only thing
    // left to refuse.
    qk_api_embedding_bag_t r = record(4, 3, 3, 2, 3);
    // EXPECT_EXIT runs the request in a child process, so a refusal ends the child and the host
    // opened by the fixture stays usable for the next check.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_EMBEDDING_BAG, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                "\n" + qk_test::re_escape("[ERR] Unknown embedding bag mode, please use sum, mean, "
                                          "max. \n") +
                    qk_test::layer_request_re(kFloatLayer, "nodechip_embeddingbag_parallel_float",
                                              "0"));
    // The record still carries the bad mode, but the expected message is the one about the size:
    // the size is checked before the layer looks at the mode.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_EMBEDDING_BAG, &r, 56)),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/include/nodechip_embeddingbag",
                                          "qk_api_embedding_bag",
                                          "size == sizeof(qk_api_embedding_bag_t)"));
    qk_api_embedding_bag_fix8b_t r8 = record_8(4, 3, 3, 2, 5, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_EMBEDDING_BAG_FIX8B, &r8, sizeof(r8))),
                ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kFix8bLayer, "nodechip_embeddingbag_parallel_fix8b",
                                          "0"));
    // With the switch off nothing is issued.
    forbid_atomic_cmodel_assert();
    // From here the request runs in the test process itself and has to return. The guard lies on
    // the output buffer, so a single byte written there shows.
    guard_global(kOut, 64);
    post(QK_API_ID_EMBEDDING_BAG, r);
    EXPECT_TRUE(guarded_global(kOut, 64));
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
}

TEST_F(EmbeddingBagE2E, BadOffsetsAreRefusedBeforeAnyCommand) {
    const std::string expr =
        "0 <= offsets[b] && offsets[b] <= offsets[b + 1] && offsets[b + 1] <= I";
    struct bad_case {
        std::vector<int32_t> offs;
        std::string info;
    };
    // One case for each part of the condition: an end before its start, an end beyond I = 4 and a
    // negative start. In the first, bag 0 covers 0 to 3 and passes, so the message must name bag
    // 1.
    const bad_case cases[] = {
        {{0, 3, 2}, "bag 1: offsets[b] = 3, end = 2, I = 4"},
        {{0, 5}, "bag 0: offsets[b] = 0, end = 5, I = 4"},
        {{-1, 2}, "bag 0: offsets[b] = -1, end = 2, I = 4"},
    };
    put_global(kIdx, std::vector<uint32_t>{0, 1, 2, 3});
    for (const bad_case &c : cases) {
        put_global(kOff, c.offs);
        // NB is 3 or 2 against I = 4. With NB = 4 the one-index route would be taken, where the
        // offsets do not matter.
        const qk_api_embedding_bag_t r = record(4, 3, 4, (int)c.offs.size(), 0);
        // These refusals must come with the switch on and off alike and exit with 255, unlike the
        // unknown mode above, which exits with 233 and goes through once the switch is off.
        for (bool on : {true, false})
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            qk_host_request(0, QK_API_ID_EMBEDDING_BAG, &r, sizeof(r));
                        }),
                        ::testing::ExitedWithCode(255),
                        qk_test::assert_re(kFloatLayer, "nodechip_embeddingbag_parallel_float",
                                           "[0-9]+", expr, c.info)
                            .substr(1));
    }
    // An offsets array, and a scale array, that run past the end of global
    // memory.
    const std::string range = "addr + 4 * NB <= global memory end";
    qk_api_embedding_bag_t r = record(4, 3, 4, 2, 0);
    // Four bytes before the end there is room for one offset but not for the two that NB asks for,
    // so the range check has to count all values and not only test the start address.
    r.offset_global_addr = G + kMem - 4;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_EMBEDDING_BAG, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kFloatLayer, "nodechip_embeddingbag_parallel_float", "[0-9]+",
                                   range, "offsets at " + hex(G + kMem - 4) + ", 2 values")
                    .substr(1));
    qk_api_embedding_bag_fix8b_t r8 = record_8(4, 3, 4, 2, 0, QK_DTYPE_INT8);
    // The loop above left a bad list at kOff. Valid offsets are stored again so that the scale
    // address, exactly at the end of memory, is the only fault in this record.
    put_global(kOff, std::vector<int32_t>{0, 2});
    r8.scale_global_addr = G + kMem;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_EMBEDDING_BAG_FIX8B, &r8, sizeof(r8))),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kFix8bLayer, "nodechip_embeddingbag_parallel_fix8b", "[0-9]+",
                                   range, "scales at " + hex(G + kMem) + ", 2 values")
                    .substr(1));
}

// A 4-bit type has no byte size to plan the bag slices in: refused before
// the slices, whatever the switch.
TEST_F(EmbeddingBagE2E, FourBitTablesAreRefused) {
    put_global(kIdx, std::vector<uint32_t>{0, 1, 2});
    put_global(kOff, std::vector<int32_t>{0, 2});
    const std::string expr = "tpu_data_type_size(dtype) > 0";
    const qk_api_embedding_bag_t r = record(4, 3, 3, 2, 0, QK_DTYPE_INT4);
    const qk_api_embedding_bag_fix8b_t r8 = record_8(4, 3, 3, 2, 0, QK_DTYPE_UINT4);
    // Valid scales and zero offsets leave the 4-bit type as the only reason to refuse the 8-bit
    // request.
    put_global(kScale, std::vector<float>{1.0f, 1.0f});
    put_global(kZero, std::vector<float>{0.0f, 0.0f});
    // Posts the record with the switch off and expects the refusal all the same. The switch is
    // turned off inside the death statement, so the change stays in the child process.
    auto refused = [&](uint32_t id, const void *rec, uint32_t size, const char *layer,
                       const char *func) {
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        qk_host_request(0, id, rec, size);
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(layer, func, "[0-9]+", expr, "none.").substr(1));
    };
    refused(QK_API_ID_EMBEDDING_BAG, &r, sizeof(r), kFloatLayer,
            "nodechip_embeddingbag_parallel_float");
    refused(QK_API_ID_EMBEDDING_BAG_FIX8B, &r8, sizeof(r8), kFix8bLayer,
            "nodechip_embeddingbag_parallel_fix8b");
}

TEST_F(EmbeddingBagE2E, EmptyEdges) {
    // I = 0 with two bags: two zero rows and no gather.
    put_global(kOff, std::vector<int32_t>{0, 0});
    // The output is filled with 5.0 first, so the zero rows expected below must really have been
    // written by the request. Two bags of 4 floats take 32 bytes, which is where the guard starts.
    put_global(kOut, std::vector<float>(8, 5.0f));
    guard_global(kOut + 32, 32);
    // Mode 1 is the delicate one here: with no rows in either bag a mean must not turn into a
    // division by zero.
    post(QK_API_ID_EMBEDDING_BAG, record(4, 4, 0, 2, 1));
    EXPECT_EQ(get_global<float>(kOut, 8), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(guarded_global(kOut + 32, 32));
    // NB = 0 and D = 0 issue nothing.
    guard_global(kOut, 64);
    // The guard now covers the output itself. NB = 0 and, further down, D = 0 must leave it alone
    // although I = 3 indices are announced.
    post(QK_API_ID_EMBEDDING_BAG, record(4, 4, 3, 0, 0));
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
    EXPECT_EQ(qk_test::last_issued().bd, 0u);
    post(QK_API_ID_EMBEDDING_BAG, record(4, 0, 3, 2, 0));
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
    EXPECT_TRUE(guarded_global(kOut, 64));
}

template <typename T>
void expect_fix8b(EmbeddingBagE2E *t, int dtype, const std::vector<T> &table, int R, int D,
                  const std::vector<uint32_t> &idx, const std::vector<int32_t> &offs, int mode,
                  const std::vector<float> &scale, const std::vector<float> &zero) {
    put_global(kTable, table);
    put_global(kIdx, idx);
    put_global(kOff, offs);
    put_global(kScale, scale);
    put_global(kZero, zero);
    const size_t n = offs.size() * (size_t)D;
    // Elements are one byte wide here, so the element counts serve directly as byte offsets for
    // both guards.
    guard_global(kOut + n, 64);
    guard_global(kScratch + idx.size() * D, 64);
    const std::string out = t->post(
        QK_API_ID_EMBEDDING_BAG_FIX8B,
        record_8(R, D, (int)idx.size(), (int)offs.size(), mode, dtype));
    EXPECT_NE(out.find("QK_API_ID_EMBEDDING_BAG_FIX8B: qk_api_embedding_bag_fix8b\n"),
              std::string::npos);
    EXPECT_EQ(get_global<T>(kOut, n), bag_ref_8(table, R, D, idx, offs, mode, scale, zero));
    EXPECT_TRUE(guarded_global(kOut + n, 64));
    EXPECT_TRUE(guarded_global(kScratch + idx.size() * D, 64));
}

TEST_F(EmbeddingBagE2E, Int8BagsRequantisePerBag) {
    const int R = 8, D = 37;
    const std::vector<int8_t> table = qk_test::random_int8(R * D, -128, 127, 5);
    // With the offsets below the four bags have 3, 0, 1 and 5 rows. Index 12 is outside the 8 rows
    // and adds zeros to the last bag. The empty bag 1 gives -3 in each column for sum and mean,
    // but 0 for the maximum.
    const std::vector<uint32_t> idx = {1, 7, 3, 3, 12, 0, 6, 2, 5};
    const std::vector<int32_t> offs = {0, 3, 3, 4};
    const std::vector<float> scale = {0.25f, 1.0f, 0.5f / 3.0f, 0.0625f};
    // The half offsets produce ties on both sides of zero. In bag 0 a sum of -12 gives -12 * 0.25
    // + 2.5 = -0.5, which must become -1; rounding half up would give 0.
    const std::vector<float> zero = {2.5f, -3.0f, 7.5f, -0.5f};
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        expect_fix8b<int8_t>(this, QK_DTYPE_INT8, table, R, D, idx, offs, mode, scale, zero);
    }
    // Sum and mean give the same bytes.
    post(QK_API_ID_EMBEDDING_BAG_FIX8B, record_8(R, D, 9, 4, 0, QK_DTYPE_INT8));
    const std::vector<int8_t> sum = get_global<int8_t>(kOut, 4 * D);
    post(QK_API_ID_EMBEDDING_BAG_FIX8B, record_8(R, D, 9, 4, 1, QK_DTYPE_INT8));
    EXPECT_EQ(get_global<int8_t>(kOut, 4 * D), sum);
}

TEST_F(EmbeddingBagE2E, Uint8BagsAccumulateUnsigned) {
    const int R = 5, D = 20;
    std::vector<uint8_t> table(R * D);
    // Each byte lies between 128 and 255 and would be negative if read as signed. For example i =
    // 4 gives 148 % 128 = 20, hence 148.
    for (size_t i = 0; i < table.size(); i++) table[i] = (uint8_t)(128 + (i * 37) % 128);
    const std::vector<uint32_t> idx = {0, 1, 2, 3, 4, 4, 4};
    const std::vector<int32_t> offs = {0, 5};
    // Bag 0 adds five rows, a sum between 640 and 1275, which maps to about 128.5 to 255.5, up to
    // the top of the range. Bag 1 adds row 4 twice and lands between 33 and 64.75.
    const std::vector<float> scale = {0.2f, 0.125f}, zero = {0.5f, 1.0f};
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        expect_fix8b<uint8_t>(this, QK_DTYPE_UINT8, table, R, D, idx, offs, mode, scale, zero);
    }
}

TEST_F(EmbeddingBagE2E, AdaptorFp16AndIntegerTables) {
    const int R = 6, D = 10;
    const std::vector<float> table = qk_test::as_f32(qk_test::random_eighths(R * D, 12));
    const std::vector<uint32_t> idx = {5, 1, 1, 0, 3};
    const std::vector<int32_t> offs = {0, 2};
    // The table is stored as 16-bit halves while the reference is still computed from the FP32
    // values and converted at the end, so the results are compared as raw 16-bit words.
    put_global(kTable, qk_test::exact_halves(table));
    put_global(kIdx, idx);
    put_global(kOff, offs);
    adaptor_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kTable, QK_DTYPE_FP16, {R, D});
    a.in[1] = qk_test::tensor_spec_of(kIdx, QK_DTYPE_INT32, {5});
    a.in[2] = qk_test::tensor_spec_of(kOff, QK_DTYPE_INT32, {2});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP16, {2, D});
    // Filled by position, so reordering the fields of the parameter struct would silently change
    // this request. The reference below uses mode 0.
    a.param = {(uint32_t)R, (uint32_t)D, 0, 0, kScratch};
    guard_global(kOut + 2 * D * 2, 32);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get_global<uint16_t>(kOut, 2 * D),
              qk_test::exact_halves(bag_ref(table, R, D, idx, offs, 0)));
    EXPECT_TRUE(guarded_global(kOut + 2 * D * 2, 32));
    // An integer table: nothing issued, the output untouched, switch on or off.
    a.in[0].dtype = QK_DTYPE_INT8;
    // The switch is on in the first round and turned off in the second; the order matters because
    // the loop does not turn it on again. The request answers 0 both times even though nothing is
    // computed.
    for (bool on : {true, false}) {
        if (!on) forbid_atomic_cmodel_assert();
        guard_global(kOut, 64);
        ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
        EXPECT_TRUE(guarded_global(kOut, 64));
        EXPECT_EQ(qk_test::last_issued().gdma, 0u);
        EXPECT_EQ(qk_test::last_issued().bd, 0u);
    }
}

TEST_F(EmbeddingBagE2E, ModelOffCompletes) {
    put_global(kOff, std::vector<int32_t>{0, 2});
    put_global(kScale, std::vector<float>{1.0f, 1.0f});
    put_global(kZero, std::vector<float>{0.0f, 0.0f});
    // With the model off no results are computed, so only the answers of the requests are checked,
    // inside post. The offsets, scales and zero offsets are put in place before that; table and
    // indices are not needed.
    forbid_atomic_cmodel();
    post(QK_API_ID_EMBEDDING_BAG, record(4, 3, 3, 2, 0));
    // I = NB = 3 takes the one-index route, while the requests around it, with three indices for
    // two bags, take the bag route of the float and the 8-bit layer.
    post(QK_API_ID_EMBEDDING_BAG, record(4, 3, 3, 3, 0));
    post(QK_API_ID_EMBEDDING_BAG_FIX8B, record_8(4, 3, 3, 2, 1, QK_DTYPE_INT8));
    use_atomic_cmodel();
}

}  // namespace

}  // namespace host_embedding_bag_end_to_end_test
