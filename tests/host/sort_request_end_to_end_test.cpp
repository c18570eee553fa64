// Sort requests end to end: the host runtime posts the raw sort (id 5), the
// batched top-k (id 37) and the sort along one dimension (id 46); the
// firmware routes them, the engine threads sort, and the host reads global
// memory back and compares it with stable sorts written here. The top-k layer
// with rows of different lengths runs through a named test kernel.
// labels: memory threads
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api_route.h"
#include "base_def.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "firmware_runtime.h"
#include "fullnet_test_util.h"
#include "nodechip_sort.h"
#include "nodechip_sort_per_dim.h"
#include "nodechip_topk.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_sort_request_end_to_end_test {

namespace {

using qk_test::put;
using qk_test::read_back;

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The four data regions are 2 MiB each, and the work buffer of the sort along a dimension has the
// rest of memory from 8 MiB on. The address constants are shared by the record builders, the
// kernel and the checks.
constexpr uint64_t kIn = G, kIdxIn = G + (2u << 20), kOut = G + (4u << 20),
                   kIdxOut = G + (6u << 20), kBuf = G + (8u << 20);
// Made of four equal bytes, so the same guard can be checked as words or as single 0xee bytes.
// Read as a float it is a finite number, not a NaN, so it also compares equal to itself in float
// vectors.
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "batch_topk_e2e";

// ---- references -------------------------------------------------------------------------

// Positions of the keys in sorted order: stable, so equal keys keep ascending
// position (or ascending tie key when given).
template <typename T>
std::vector<uint32_t> ref_order(const std::vector<T> &keys, bool descending,
                                const std::vector<uint32_t> &tie = {}) {
    // Sorts positions instead of keys. For keys {3, 1, 3, 2} descending the result is {0, 2, 3,
    // 1}: the two 3s keep their order because the comparison is turned round, not the finished
    // list.
    std::vector<uint32_t> p(keys.size());
    std::iota(p.begin(), p.end(), 0u);
    std::stable_sort(p.begin(), p.end(), [&](uint32_t a, uint32_t b) {
        // The keys must hold no NaN: it would differ from every key without being smaller or
        // larger, and the comparison would no longer be a valid ordering. The tie list, when
        // given, needs one entry per key.
        if (keys[a] != keys[b]) return descending ? keys[a] > keys[b] : keys[a] < keys[b];
        return tie.empty() ? false : tie[a] < tie[b];
    });
    return p;
}

// The value of an FP16 bit pattern.
float half_value(uint16_t h) {
    // An exponent field of 0 means m * 2^-24 without the hidden bit; otherwise the hidden bit 1024
    // is added. 0x3c00 has e = 15 and m = 0, so it gives 1024 * 2^-10 = 1. Field 31, infinity and
    // NaN, gets no special treatment, so callers must keep such patterns out.
    const int e = (h >> 10) & 31, m = h & 1023;
    const float v = e == 0 ? std::ldexp((float)m, -24) : std::ldexp((float)(m | 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// ---- the records ------------------------------------------------------------------------

qk_api_topk_t topk_record(int k, int descending, int batch, int length, int stride,
                          int32_t dtype, uint32_t indices_given = 0) {
    // The length is the number of elements of a row that take part, and the stride is the distance
    // between row starts in elements. The index input address is always set, but the indices count
    // only when indices_given is 1.
    qk_api_topk_t r = {};
    r.input_data_addr = kIn;
    r.input_index_addr = kIdxIn;
    r.output_data_addr = kOut;
    r.output_index_addr = kIdxOut;
    r.indices_given = indices_given;
    r.k = k;
    r.descending = descending;
    r.batch = batch;
    r.length = length;
    r.stride = stride;
    r.dtype = dtype;
    return r;
}

qk_api_sort_per_dim_t sort_record(const std::vector<int> &shape, int dim, int descending,
                                  int32_t dtype) {
    qk_api_sort_per_dim_t r = {};
    r.input_addr = kIn;
    r.output_addr = kOut;
    r.output_index_addr = kIdxOut;
    r.buffer_addr = kBuf;
    // The copy stops at eight extents, the room in the record, while dims takes the full size of
    // the vector. A test that wants a dims value out of range therefore sets the field afterwards.
    for (size_t i = 0; i < shape.size() && i < 8; i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.dim = dim;
    r.descending = descending;
    r.dtype = dtype;
    return r;
}

// ---- the layer through a named kernel ---------------------------------------------------

struct topk_args {
    // Arguments of the named kernel. The row lengths are stored inline so that the block needs no
    // pointer, which limits a test to eight rows.
    int32_t indices_given, k, descending, batch, stride, dtype;
    uint32_t lengths[8];
};

void topk_kernel(const void *record) {
    topk_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    // The type is cast, not converted: this path expects a data_type_t value such as DT_UINT32,
    // whereas the request records carry QK_DTYPE codes.
    nodechip_batch_topk(kIn, kIdxIn, kOut, kIdxOut, a.indices_given != 0, a.k, a.descending,
                        a.batch, 1, a.lengths, a.stride, (data_type_t)a.dtype);
    tpu_poll();
}

// Opens a device for each test and paints the first 64 KiB of both outputs and of the work buffer
// with the guard. The inputs are not painted, so a test must write what it sorts.
class SortRequestE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, topk_kernel); }
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        for (uint64_t a : {kOut, kIdxOut, kBuf}) put(a, std::vector<uint32_t>(1 << 14, kGuard));
    }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }

    // Posts a request with stdout captured, so the router's lines stay out of the test log and can
    // be handed back through out. The capture is closed before returning; callers must not have
    // one of their own open, since captures cannot be nested.
    static int32_t request(uint32_t id, const void *rec, uint32_t size, std::string *out = nullptr) {
        testing::internal::CaptureStdout();
        const int32_t r = qk_host_request(0, id, rec, size);
        const std::string s = testing::internal::GetCapturedStdout();
        if (out) *out = s;
        return r;
    }
    template <typename T>
    static std::vector<T> topk(const std::vector<T> &row, int k, int descending,
                               std::vector<uint32_t> *idx,
                               const std::vector<uint32_t> &given = {}) {
        // Runs one row as a single batch with the stride equal to the length, and returns the k
        // values with their indices in idx. Passing given indices both writes them to kIdxIn and
        // sets the flag in the record.
        put(kIn, row);
        if (!given.empty()) put(kIdxIn, given);
        // Anything but float and int32_t is sent as UINT32, so the helper is meant for these three
        // 32-bit types only.
        const int32_t code = std::is_same_v<T, float>      ? QK_DTYPE_FP32
                             : std::is_same_v<T, int32_t> ? QK_DTYPE_INT32
                                                          : QK_DTYPE_UINT32;
        const qk_api_topk_t rec =
            topk_record(k, descending, 1, (int)row.size(), (int)row.size(), code,
                        given.empty() ? 0 : 1);
        EXPECT_EQ(request(QK_API_ID_TOPK, &rec, sizeof(rec)), 0);
        *idx = read_back<uint32_t>(kIdxOut, (size_t)k);
        return read_back<T>(kOut, (size_t)k);
    }
};

// ---- top-k (id 37) ---------------------------------------------------------------------

TEST_F(SortRequestE2E, TopkRowThroughTheRing) {
    const std::vector<float> row = {3, 1, 3, 2};
    put(kIn, row);
    const qk_api_topk_t rec = topk_record(2, 1, 1, 4, 4, QK_DTYPE_FP32);
    std::string out;
    EXPECT_EQ(request(QK_API_ID_TOPK, &rec, sizeof(rec), &out), 0);
    EXPECT_NE(out.find("QK_API_ID_TOPK: qk_api_topk\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
    // Reads one element more than k. The two 3s at positions 0 and 2 come first, in the order of
    // their positions, and the third slot must still hold the guard.
    EXPECT_EQ(read_back<float>(kOut, 3), (std::vector<float>{3, 3, std::bit_cast<float>(kGuard)}));
    EXPECT_EQ(read_back<uint32_t>(kIdxOut, 3), (std::vector<uint32_t>{0, 2, kGuard}));

    std::vector<uint32_t> idx;
    EXPECT_EQ(topk(row, 2, 0, &idx), (std::vector<float>{1, 2}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{1, 3}));
    // Given indices: equal values ordered by the given index.
    EXPECT_EQ(topk(row, 2, 1, &idx, {10, 11, 12, 13}), (std::vector<float>{3, 3}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{10, 12}));
    // Now the two 3s carry the indices 13 and 10. The smaller index goes first, so the answer is
    // {10, 13} even though 13 stands earlier in the row.
    topk(row, 2, 1, &idx, {13, 11, 10, 12});
    EXPECT_EQ(idx, (std::vector<uint32_t>{10, 13}));
    // k = length = 1.
    EXPECT_EQ(topk(std::vector<float>{-7.5f}, 1, 1, &idx), (std::vector<float>{-7.5f}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{0}));
}

TEST_F(SortRequestE2E, TopkIndicesGivenOnlyForOne) {
    put(kIn, std::vector<float>{3, 1, 3, 2});
    put(kIdxIn, std::vector<uint32_t>{13, 11, 10, 12});
    // The flag is 2 here. The expected indices are the positions 0 and 2, not 10 and 13 from
    // kIdxIn, so any value but 1 must count as not given, even a non-zero one.
    const qk_api_topk_t rec = topk_record(2, 1, 1, 4, 4, QK_DTYPE_FP32, 2);
    EXPECT_EQ(request(QK_API_ID_TOPK, &rec, sizeof(rec)), 0);
    EXPECT_EQ(read_back<uint32_t>(kIdxOut, 2), (std::vector<uint32_t>{0, 2}));
}

TEST_F(SortRequestE2E, TopkBatchesWithStride) {
    constexpr int kB = 3, kLen = 100, kStride = 128, kK = 7;
    std::mt19937 g(5);
    std::vector<float> in(kB * kStride);
    // 100 elements drawn from the 50 whole numbers -25..24 must contain repeats, so the order
    // among equal values is tested in every row.
    for (float &v : in) v = (float)(int)(g() % 50) - 25.0f;  // many ties
    // The values between rows would win every row if they took part.
    for (int b = 0; b < kB; b++)
        for (int i = kLen; i < kStride; i++) in[b * kStride + i] = 1000.0f;
    put(kIn, in);
    const qk_api_topk_t rec = topk_record(kK, 1, kB, kLen, kStride, QK_DTYPE_FP32);
    EXPECT_EQ(request(QK_API_ID_TOPK, &rec, sizeof(rec)), 0);
    // The rows lie 128 elements apart in the input but the results are packed, k per batch, so
    // batch b starts at b * 7. One extra element is read to check the guard behind the last batch.
    const std::vector<float> vals = read_back<float>(kOut, kB * kK + 1);
    const std::vector<uint32_t> idx = read_back<uint32_t>(kIdxOut, kB * kK + 1);
    for (int b = 0; b < kB; b++) {
        const std::vector<float> row(in.begin() + b * kStride, in.begin() + b * kStride + kLen);
        const std::vector<uint32_t> p = ref_order(row, true);
        for (int j = 0; j < kK; j++) {
            // The indices count from the start of their own row, not from the start of the input,
            // so each batch is compared with positions in 0..99.
            EXPECT_EQ(idx[b * kK + j], p[j]) << b << " " << j;
            EXPECT_EQ(vals[b * kK + j], row[p[j]]) << b << " " << j;
        }
    }
    EXPECT_EQ(idx[kB * kK], kGuard);
    EXPECT_EQ(std::bit_cast<uint32_t>(vals[kB * kK]), kGuard);
}

TEST_F(SortRequestE2E, TopkIntegerTypes) {
    std::vector<uint32_t> idx;
    // The smallest int32_t is written as a subtraction because 0x80000000 is an unsigned literal.
    // Having both ends of the range in one row shows a comparison that overflows or loses the
    // sign.
    const std::vector<int32_t> si = {5, -3, 0x7fffffff, -0x7fffffff - 1, 2};
    EXPECT_EQ(topk(si, 3, 1, &idx), (std::vector<int32_t>{0x7fffffff, 5, 2}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{2, 0, 4}));
    EXPECT_EQ(topk(si, 2, 0, &idx), (std::vector<int32_t>{-0x7fffffff - 1, -3}));
    // Two of the values have the top bit set. Compared as signed numbers they would be negative,
    // and the two largest would come out as 7 and 5.
    const std::vector<uint32_t> ui = {5, 0xffffffffu, 0, 0x80000000u, 7};
    EXPECT_EQ(topk(ui, 2, 1, &idx), (std::vector<uint32_t>{0xffffffffu, 0x80000000u}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(topk(ui, 2, 0, &idx), (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(idx, (std::vector<uint32_t>{2, 0}));
}

TEST_F(SortRequestE2E, TopkBatchZeroIssuesNothing) {
    put(kIn, std::vector<float>{1, 2, 3, 4});
    // A batch count of zero or below is not an error: the request answers 0 and writes neither
    // values nor indices.
    for (int batch : {0, -2}) {
        const qk_api_topk_t rec = topk_record(2, 1, batch, 4, 4, QK_DTYPE_FP32);
        EXPECT_EQ(request(QK_API_ID_TOPK, &rec, sizeof(rec)), 0);
    }
    EXPECT_EQ(read_back<uint32_t>(kOut, 4), std::vector<uint32_t>(4, kGuard));
    EXPECT_EQ(read_back<uint32_t>(kIdxOut, 4), std::vector<uint32_t>(4, kGuard));
}

TEST_F(SortRequestE2E, TopkLayerRowsOfDifferentLengths) {
    // The rows share a stride of 16 but use only their first 5, 9, 3 and 16 elements. k is 3, the
    // shortest length, so each row can fill its k results.
    const std::vector<uint32_t> lengths = {5, 9, 3, 16};
    const int kStride = 16, kK = 3;
    std::mt19937 g(9);
    std::vector<uint32_t> in(lengths.size() * kStride), given(in.size());
    // Only six different values, so the rows of 9 and 16 elements are certain to hold ties. What
    // lies between a row's length and the stride comes from the same range and would show up in
    // the results if it were sorted too.
    for (uint32_t &v : in) v = g() % 6;
    for (uint32_t &v : given) v = g();
    put(kIn, in);
    put(kIdxIn, given);
    for (int32_t with_given : {0, 1}) {
        topk_args a = {with_given, kK, 0, (int32_t)lengths.size(), kStride, DT_UINT32, {}};
        std::copy(lengths.begin(), lengths.end(), a.lengths);
        const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
        ASSERT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
        const std::vector<uint32_t> vals = read_back<uint32_t>(kOut, lengths.size() * kK);
        const std::vector<uint32_t> idx = read_back<uint32_t>(kIdxOut, lengths.size() * kK);
        for (size_t b = 0; b < lengths.size(); b++) {
            const std::vector<uint32_t> row(in.begin() + b * kStride,
                                            in.begin() + b * kStride + lengths[b]);
            const std::vector<uint32_t> tie(given.begin() + b * kStride,
                                            given.begin() + b * kStride + lengths[b]);
            // Without given indices, ties follow the position and the position is returned. With
            // them, ties follow the given index and that index is returned, as the check of idx
            // below expects.
            const std::vector<uint32_t> pos = ref_order(row, false, with_given ? tie : std::vector<uint32_t>{});
            for (int j = 0; j < kK; j++) {
                EXPECT_EQ(vals[b * kK + j], row[pos[j]]) << with_given << " " << b << " " << j;
                EXPECT_EQ(idx[b * kK + j], with_given ? tie[pos[j]] : pos[j])
                    << with_given << " " << b << " " << j;
            }
        }
    }
}

// ---- sort along one dimension (id 46) -------------------------------------------------

TEST_F(SortRequestE2E, SortPerDimThroughTheRing) {
    put(kIn, std::vector<float>{5, 1, 4, 2, 6, 0});
    const qk_api_sort_per_dim_t rec = sort_record({2, 3}, 0, 0, QK_DTYPE_FP32);
    std::string out;
    EXPECT_EQ(request(QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec), &out), 0);
    EXPECT_NE(out.find("QK_API_ID_SORT_PER_DIM: qk_api_sort_per_dim\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
    // Sorting along dimension 0 works on the columns (5, 2), (1, 6) and (4, 0). Ascending they
    // become (2, 5), (1, 6) and (0, 4), and the indices are positions within the column: (1, 0),
    // (0, 1) and (1, 0).
    EXPECT_EQ(read_back<float>(kOut, 6), (std::vector<float>{2, 1, 0, 5, 6, 4}));
    EXPECT_EQ(read_back<uint32_t>(kIdxOut, 7), (std::vector<uint32_t>{1, 0, 1, 0, 1, 0, kGuard}));
    // count 6, len 2: the work buffer ends at 8 x 8 + 4 x 6 bytes.
    EXPECT_EQ(read_back<uint32_t>(kBuf + 88, 4), std::vector<uint32_t>(4, kGuard));
}

// Sorts a tensor of bytes (elements of es bytes) along dim into the expected
// values and indices, with key() giving an element's sort key.
template <typename Key, typename KeyFn>
void ref_sort_per_dim(const std::vector<uint8_t> &in, size_t es, const std::vector<int> &shape,
                      int dim, bool descending, KeyFn key, std::vector<uint8_t> *vals,
                      std::vector<uint32_t> *idx) {
    // Views the tensor as outer x len x inner around the sorted dimension. For {4, 5, 6} and dim 1
    // that is 4, 5 and 6, and neighbours along the dimension are inner elements apart.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < dim; i++) outer *= (size_t)shape[i];
    for (size_t i = (size_t)dim + 1; i < shape.size(); i++) inner *= (size_t)shape[i];
    const size_t len = (size_t)shape[dim];
    vals->assign(in.size(), 0);
    idx->assign(outer * len * inner, 0);
    for (size_t o = 0; o < outer; o++)
        for (size_t i = 0; i < inner; i++) {
            std::vector<Key> keys(len);
            for (size_t l = 0; l < len; l++) keys[l] = key(&in[((o * len + l) * inner + i) * es]);
            const std::vector<uint32_t> p = ref_order(keys, descending);
            for (size_t l = 0; l < len; l++) {
                const size_t at = (o * len + l) * inner + i;
                // Moves the original bytes of the element, not its key. The key may be of a wider
                // type, as for FP16 or INT8, and the device is expected to return the input bits
                // unchanged.
                memcpy(&(*vals)[at * es], &in[((o * len + p[l]) * inner + i) * es], es);
                (*idx)[at] = p[l];
            }
        }
}

struct sort_case {
    std::vector<int> shape;
    int dim;
    int descending;
    int32_t code;  // qk_data_type_t
};

TEST_F(SortRequestE2E, SortPerDimMatchesTheReference) {
    const sort_case cases[] = {
        {{37}, 0, 1, QK_DTYPE_FP32},           {{4, 5, 6}, 1, 0, QK_DTYPE_FP32},
        {{4, 5, 6}, 2, 1, QK_DTYPE_INT32},     {{3, 2, 2, 5}, 0, 1, QK_DTYPE_UINT32},
        {{6, 7}, 0, 1, QK_DTYPE_FP16},         {{5, 9}, 1, 0, QK_DTYPE_FP16},
        {{3, 4, 5}, 1, 1, QK_DTYPE_INT8},      {{2, 33}, 1, 0, QK_DTYPE_INT8},
        {{4, 6}, 0, 0, QK_DTYPE_UINT8},        {{2, 3, 4}, 0, 1, QK_DTYPE_INT16},
    };
    uint32_t seed = 1;
    for (const sort_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dims " << c.shape.size() << " dim " << c.dim
                                        << " code " << c.code);
        size_t count = 1;
        for (int e : c.shape) count *= (size_t)e;
        const size_t len = (size_t)c.shape[c.dim];
        const size_t es = c.code == QK_DTYPE_FP16 || c.code == QK_DTYPE_INT16 ? 2
                          : c.code == QK_DTYPE_INT8 || c.code == QK_DTYPE_UINT8 ? 1
                                                                                : 4;
        std::mt19937 g(seed++);
        std::vector<uint8_t> in(count * es);
        for (size_t i = 0; i < count; i++) {
            uint32_t v = g();
            // Gives 40 different values from -20.5 to 18.5. They all end in .5, so there is no
            // zero with its two signs and no NaN, and 37 or 120 elements leave room for ties.
            if (c.code == QK_DTYPE_FP32) v = std::bit_cast<uint32_t>((float)(int)(v % 40) - 20.5f);
            if (c.code == QK_DTYPE_FP16) {
                // The mask clears the top exponent bit, so the field is at most 15 and the
                // magnitude below 2. The tie value 0x4000 below is 2.0, larger than everything
                // else, so the equal elements gather at one end of the order.
                v &= 0xbfffu;                // finite: exponent below 31
                if ((v & 0x7fffu) == 0) v = 0x3c00u;  // no signed zeros
                if (g() % 4 == 0) v = 0x4000u;        // some ties
            }
            // About a quarter of the integers become 3, a value that fits all the widths. The copy
            // after it takes the first es bytes of v, the low ones on a little-endian host.
            if (c.code != QK_DTYPE_FP32 && c.code != QK_DTYPE_FP16 && g() % 4 == 0) v = 3;
            memcpy(&in[i * es], &v, es);
        }
        std::vector<uint8_t> vals;
        std::vector<uint32_t> idx;
        // Reads one element of the type of the second argument, whose value is ignored. The copy
        // makes the read valid at any byte address, since the tensor is held as plain bytes.
        auto rd = [&](const uint8_t *p, auto t) {
            decltype(t) x;
            memcpy(&x, p, sizeof(x));
            return x;
        };
        // The integer types use int64_t keys, which hold the whole range of both INT32 and UINT32,
        // so signed and unsigned cases share one comparison. FP16 is widened to float, which
        // represents each of its values exactly.
        switch (c.code) {
        case QK_DTYPE_FP32:
            ref_sort_per_dim<float>(in, es, c.shape, c.dim, c.descending,
                                    [&](const uint8_t *p) { return rd(p, 0.0f); }, &vals, &idx);
            break;
        case QK_DTYPE_FP16:
            ref_sort_per_dim<float>(in, es, c.shape, c.dim, c.descending,
                                    [&](const uint8_t *p) { return half_value(rd(p, (uint16_t)0)); },
                                    &vals, &idx);
            break;
        case QK_DTYPE_INT32:
            ref_sort_per_dim<int64_t>(in, es, c.shape, c.dim, c.descending,
                                      [&](const uint8_t *p) { return (int64_t)rd(p, (int32_t)0); },
                                      &vals, &idx);
            break;
        case QK_DTYPE_UINT32:
            ref_sort_per_dim<int64_t>(in, es, c.shape, c.dim, c.descending,
                                      [&](const uint8_t *p) { return (int64_t)rd(p, (uint32_t)0); },
                                      &vals, &idx);
            break;
        case QK_DTYPE_INT16:
            ref_sort_per_dim<int64_t>(in, es, c.shape, c.dim, c.descending,
                                      [&](const uint8_t *p) { return (int64_t)rd(p, (int16_t)0); },
                                      &vals, &idx);
            break;
        case QK_DTYPE_INT8:
            ref_sort_per_dim<int64_t>(in, es, c.shape, c.dim, c.descending,
                                      [&](const uint8_t *p) { return (int64_t)rd(p, (int8_t)0); },
                                      &vals, &idx);
            break;
        default:
            ref_sort_per_dim<int64_t>(in, es, c.shape, c.dim, c.descending,
                                      [&](const uint8_t *p) { return (int64_t)rd(p, (uint8_t)0); },
                                      &vals, &idx);
        }
        put(kIn, in);
        const qk_api_sort_per_dim_t rec = sort_record(c.shape, c.dim, c.descending, c.code);
        ASSERT_EQ(request(QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec)), 0);
        // Four bytes more than the result are read and must still be 0xee. This works for each
        // element size because the guard word is made of four equal bytes.
        std::vector<uint8_t> got = read_back<uint8_t>(kOut, count * es + 4);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (long)(count * es)), vals);
        EXPECT_EQ(std::vector<uint8_t>(got.end() - 4, got.end()), std::vector<uint8_t>(4, 0xee));
        std::vector<uint32_t> gi = read_back<uint32_t>(kIdxOut, count + 1);
        EXPECT_EQ(std::vector<uint32_t>(gi.begin(), gi.end() - 1), idx);
        EXPECT_EQ(gi.back(), kGuard);
        // The highest byte the sort may use in the work buffer: 8 bytes for each of count + len
        // entries and 4 for each element. {5, 9} along dimension 1 has count 45 and len 9, so the
        // guard must be intact from 8 * 54 + 4 * 45 = 612 on.
        const size_t work = 8 * (count + len) + 4 * count;
        EXPECT_EQ(read_back<uint32_t>(kBuf + work, 4), std::vector<uint32_t>(4, kGuard));
        // Fresh guards for the next case.
        for (uint64_t a : {kOut, kIdxOut, kBuf}) put(a, std::vector<uint32_t>(1 << 14, kGuard));
    }
}

TEST_F(SortRequestE2E, SortPerDimEqualValuesAndPermutation) {
    // With all values equal the indices stay 0 to 4 in both directions, so a descending sort must
    // not be made by reversing an ascending one.
    for (int descending : {0, 1}) {
        put(kIn, std::vector<float>(5, 2.5f));
        const qk_api_sort_per_dim_t rec = sort_record({5}, 0, descending, QK_DTYPE_FP32);
        ASSERT_EQ(request(QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec)), 0);
        EXPECT_EQ(read_back<uint32_t>(kIdxOut, 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    }
    std::vector<int32_t> in(300);
    std::mt19937 g(3);
    for (int32_t &v : in) v = (int32_t)g();
    put(kIn, in);
    const qk_api_sort_per_dim_t rec = sort_record({300}, 0, 1, QK_DTYPE_INT32);
    ASSERT_EQ(request(QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec)), 0);
    std::vector<uint32_t> idx = read_back<uint32_t>(kIdxOut, 300);
    // After sorting, the indices must read 0 to 299, which holds only if each position was
    // returned exactly once. This catches a lost or doubled element independently of the order.
    std::sort(idx.begin(), idx.end());
    for (uint32_t i = 0; i < 300; i++) EXPECT_EQ(idx[i], i);
}

TEST_F(SortRequestE2E, SortPerDimEmptyExtentIssuesNothing) {
    // An extent of 0 in the middle leaves no elements at all. The request is accepted, and neither
    // the output nor the work buffer is touched.
    const qk_api_sort_per_dim_t rec = sort_record({3, 0, 4}, 0, 0, QK_DTYPE_FP32);
    EXPECT_EQ(request(QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec)), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 4), std::vector<uint32_t>(4, kGuard));
    EXPECT_EQ(read_back<uint32_t>(kBuf, 4), std::vector<uint32_t>(4, kGuard));
}

// ---- raw sort (id 5) ---------------------------------------------------------------------

qk_api_sort_t raw_record(int len, int topk) {
    // A descending sort that returns indices. With idx_auto set the expected indices are plain
    // positions, and the tests write nothing to kIdxIn although its address is in the record.
    qk_api_sort_t r = {};
    r.input_data_addr = kIn;
    r.input_index_addr = kIdxIn;
    r.output_data_addr = kOut;
    r.output_index_addr = kIdxOut;
    r.len = len;
    r.topk = topk;
    r.is_descend = 1;
    r.idx_enable = 1;
    r.idx_auto = 1;
    r.dtype_flags = 0;
    return r;
}

TEST_F(SortRequestE2E, RawSortThroughTheRing) {
    put(kIn, std::vector<float>{4, -1, 9, 2, 9, 0.5f, 7, 3});
    const qk_api_sort_t rec = raw_record(8, 3);
    std::string out;
    EXPECT_EQ(request(QK_API_ID_SORT, &rec, sizeof(rec), &out), 0);
    EXPECT_NE(out.find("QK_API_ID_SORT: qk_api_sort\n"), std::string::npos) << out;
    // The 9s at positions 2 and 4 come first and the 7 at position 6 follows. Just topk = 3 of the
    // 8 entries are returned, so the fourth index slot keeps the guard.
    EXPECT_EQ(read_back<float>(kOut, 3), (std::vector<float>{9, 9, 7}));
    EXPECT_EQ(read_back<uint32_t>(kIdxOut, 4), (std::vector<uint32_t>{2, 4, 6, kGuard}));
}

// The raw sort keeps the command ids the previous request left (the router
// run on the firmware thread's place).
TEST(RawSortIds, KeepsTheCommandIds) {
    // Works without the host runtime: the test opens the node itself and calls the router
    // directly, so it can read the command ids between two requests. Memory is reached through the
    // host pointer of the node, hence the offsets relative to G.
    ASSERT_EQ(qk_test::open_kernel_node(kMem), 0);
    std::vector<float> in = {4, -1, 9, 2, 9, 0.5f, 7, 3};
    // A previous request that left non-zero ids.
    const qk_api_sort_per_dim_t prev = sort_record({2, 4}, 0, 0, QK_DTYPE_FP16);
    testing::internal::CaptureStdout();
    ASSERT_EQ(api_route(QK_API_ID_SORT_PER_DIM, &prev, sizeof(prev)), 0);
    cmd_id_node before, after;
    tpu_get_id_node(&before);
    // Makes sure the earlier request really left ids behind. If both were zero, the comparison
    // after the raw sort could not tell kept ids from ids that were reset.
    EXPECT_GT(before.bd_cmd_id + before.gdma_cmd_id, 0u);
    memcpy(get_global_memaddr(0) + (kIn - G), in.data(), in.size() * sizeof(float));
    const qk_api_sort_t rec = raw_record(8, 3);
    EXPECT_EQ(api_route(QK_API_ID_SORT, &rec, sizeof(rec)), 0);
    // Ends the capture opened before the first request; the text itself is not needed.
    testing::internal::GetCapturedStdout();
    tpu_get_id_node(&after);
    EXPECT_EQ(after.bd_cmd_id, before.bd_cmd_id);
    EXPECT_EQ(after.gdma_cmd_id, before.gdma_cmd_id);
    float top[3];
    memcpy(top, get_global_memaddr(0) + (kOut - G), sizeof(top));
    EXPECT_EQ(std::vector<float>(top, top + 3), (std::vector<float>{9, 9, 7}));
}

// ---- fatal paths -------------------------------------------------------------------------

std::string size_re(const std::string &name, const std::string &header, int line,
                    const std::string &routine) {
    // Builds the text of a size refusal: the line naming the request, then the error with header,
    // line and routine. It relies on the record type being called after the routine with _t added,
    // and the whole text is escaped because it is matched as a regular expression.
    return qk_test::re_escape(name + ": " + routine + "\n[ERR] firmware_core/include/" + header +
                              ":" + std::to_string(line) + ": " + routine +
                              ": Assertion \"size == sizeof(" + routine + "_t)\" failed.\n");
}

TEST(SortRequestDeathTest, WrongSizesAreRefused) {
    const struct {
        uint32_t id;
        uint32_t size;
        std::string re;
    } cases[] = {
        {QK_API_ID_SORT_PER_DIM, 84,
         size_re("QK_API_ID_SORT_PER_DIM", "nodechip_sort_per_dim", QK_API_SORT_PER_DIM_SIZE_LINE,
                 "qk_api_sort_per_dim")},
        {QK_API_ID_SORT, 52,
         size_re("QK_API_ID_SORT", "nodechip_sort", QK_API_SORT_SIZE_LINE, "qk_api_sort")},
        {QK_API_ID_TOPK, 64,
         size_re("QK_API_ID_TOPK", "nodechip_topk", QK_API_TOPK_SIZE_LINE, "qk_api_topk")},
    };
    for (const auto &c : cases) {
        // The payload is all zeros and has the wrong length, so the refusal must come from the
        // size alone, before a field is used.
        const std::vector<uint8_t> p(c.size, 0);
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        qk_host_request(0, c.id, p.data(), c.size);
                    }),
                    testing::ExitedWithCode(233), c.re)
            << c.id;
    }
}

TEST(SortRequestDeathTest, RawSortTopkZero) {
    // The condition is 0 < topk <= len, so 0 is the first value below the range. The line number
    // in the message is matched as any digits.
    const qk_api_sort_t rec = raw_record(8, 0);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SORT, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] qet9k/firmware_base/src/kernel/zelk:") +
                    "[0-9]+" +
                    qk_test::re_escape(": tpu_hau_sort_general: Assertion \"topk > 0 && topk "
                                       "<= len\" failed.\n"));
}

// A batch larger than global memory could hold rows for is refused before
// the firmware sizes its row-length array by it.
TEST(SortRequestDeathTest, TopkBatchBeyondGlobalMemory) {
    // Everything but the batch count is an ordinary request, so the refusal can be put down to the
    // batch. The expected text ends after "rows for", which leaves the size quoted behind it open.
    const qk_api_topk_t rec = topk_record(2, 1, 0x7fffffff, 4, 4, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_TOPK, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT firmware_core/src/main_control/api_sort_requests: "
                                   "api_topk_request: ") +
                    "[0-9]+: [^\n]*\nASSERT info: batch 2147483647 rows for ");
}

TEST(SortRequestDeathTest, SortPerDimRefusals) {
    // dims 9: refused by the record copy whatever the switch.
    qk_api_sort_per_dim_t rec = sort_record({4}, 0, 0, QK_DTYPE_FP32);
    // Set after the record is built, because the shape array has room for eight extents only and
    // the builder fills no more than that.
    rec.dims = 9;
    for (bool off : {false, true}) {
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        if (off) forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec));
                    }),
                    testing::ExitedWithCode(255), "ASSERT [^\n]*: api_read_dims: [0-9]+: dims <= 8\n");
    }
    // dim 3 on dims 3.
    rec = sort_record({2, 3, 4}, 3, 0, QK_DTYPE_FP32);
    // For a tensor of three dimensions the valid range is 0 to 2, so 3 is the first value past it.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape(
                    "ASSERT firmware_core/src/global_layer/nodechip_sort_per_dim: "
                    "nodechip_sort_per_dim: ") +
                    "[0-9]+" + qk_test::re_escape(": dim >= 0 && dim < dims\nASSERT info: dim 3, dims 3\n"));
    // A negative extent.
    rec = sort_record({2, -3, 4}, 0, 0, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255), "ASSERT info: shape\\[1\\] -3\n");
    // Three extents of 2^31 - 1: the element count saturates instead of
    // overflowing, and the transpose refuses the tensor.
    rec = sort_record({2147483647, 2147483647, 2147483647}, 0, 0, QK_DTYPE_FP32);
    // The product is about 1e28, far beyond INT64_MAX at about 9.2e18. The message must show
    // exactly INT64_MAX as the total, which a wrapped product would not give.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT firmware_core/src/global_layer/nodechip_transpose: "
                                   "nodechip_transpose: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": total <= (2147483647)\nASSERT info: total = " +
                                       std::to_string(INT64_MAX) + "\n"));
    // A type code of 11.
    rec = sort_record({4}, 0, 0, 11);
    // The type code is turned down while it is being converted, directly after the line naming the
    // request. This ends with exit code 233, unlike the shape and dimension refusals above, which
    // end with 255.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SORT_PER_DIM, &rec, sizeof(rec));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_SORT_PER_DIM: qk_api_sort_per_dim\n[ERR] "
                                   "kernel/include/tpu_utils:22: tpu_type_convert: Assertion "
                                   "\"0\" failed.\n"));
}

TEST(SortRunnerTest, DemoChecksTheTopk) {
    // Starts from -1 so that a status that was never filled in cannot pass for success. Each
    // expected line is searched for separately, so their order in the output is not part of the
    // check.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"QK_API_ID_TOPK: qk_api_topk\n", "demo: top-k (37) answers 0: ok\n",
          "demo: top-k: k 2 of two FP32 rows gives (3, 3) and (4, 4), the bytes behind "
          "untouched: ok\n",
          "demo: top-k: their positions (0, 2) and (1, 3): ok\n", "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_sort_request_end_to_end_test
