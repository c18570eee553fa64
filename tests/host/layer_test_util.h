#ifndef QK_TESTS_HOST_LAYER_TEST_UTIL_H
#define QK_TESTS_HOST_LAYER_TEST_UTIL_H

// Shared helpers of the layer suites that run a registered kernel: the
// element count of a shape, the kernel's request, and the two fatal forms
// of a layer check whose line is the layer's own.

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/death_helpers.h"
#include "common_def.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace qk_test {

// Command counts of the last request: DMA and tensor-engine ids issued.
struct issued {
    uint32_t gdma, bd;
};

inline issued last_issued() {
    cmd_id_node ids = {};
    tpu_get_id_node(&ids);
    return {ids.gdma_cmd_id, ids.bd_cmd_id};
}

inline size_t element_count(const std::vector<int> &shape) {
    size_t n = 1;
    for (int e : shape) n *= (size_t)e;
    return n;
}

// Distinct finite elements of es bytes (at most 4): the low es bytes of
// random 30-bit values.
inline std::vector<uint8_t> random_elements(size_t count, size_t es, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> b(count * es);
    for (size_t i = 0; i < count; i++) {
        const uint32_t v = g() & 0x3fffffffu;
        memcpy(&b[i * es], &v, es);
    }
    return b;
}

// Random multiples of 1/8 in [-125, 125]: exact in every float type's sums
// of a few terms, and in FP16.
inline std::vector<double> random_eighths(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> x(n);
    for (double &v : x) v = (double)((int)(rng() % 2001) - 1000) / 8.0;
    return x;
}

inline std::vector<float> as_f32(const std::vector<double> &x) {
    return std::vector<float>(x.begin(), x.end());
}

// Half-precision bits of a normal (or zero) FP32 value that half precision
// holds exactly.
inline uint16_t exact_half_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    if (f == 0.0f) return (uint16_t)sign;
    const int e = (int)((b >> 23) & 0xff) - 127 + 15;
    return (uint16_t)(sign | ((uint32_t)e << 10) | ((b >> 13) & 0x3ffu));
}

// The half-precision bits of each value (each one half precision holds
// exactly).
inline std::vector<uint16_t> exact_halves(const std::vector<float> &v) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) h[i] = exact_half_bits(v[i]);
    return h;
}

// n signed bytes drawn from the integers lo .. hi.
inline std::vector<int8_t> random_int8(size_t n, int lo, int hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int8_t> v(n);
    for (int8_t &x : v) x = (int8_t)d(g);
    return v;
}

// A tensor spec of the dynamic runtime: address, host type code and shape.
inline tensor_spec_t tensor_spec_of(uint64_t addr, int dtype, const std::vector<int> &shape) {
    tensor_spec_t s = {};
    s.addr = addr;
    s.dtype = dtype;
    s.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size() && i < 8; i++) s.shape[i] = shape[i];
    return s;
}

// Node 0's global memory written and read back, and guard bytes behind an
// output that a layer must leave untouched.
template <typename T>
void put_global(uint64_t addr, const std::vector<T> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}

template <typename T>
std::vector<T> get_global(uint64_t addr, size_t count) {
    return read_back<T>(addr, count);
}

inline void guard_global(uint64_t addr, size_t bytes, uint8_t guard = 0xee) {
    put_global(addr, std::vector<uint8_t>(bytes, guard));
}

inline bool guarded_global(uint64_t addr, size_t bytes, uint8_t guard = 0xee) {
    return get_global<uint8_t>(addr, bytes) == std::vector<uint8_t>(bytes, guard);
}

// A suite on node 0: the node opened with Mem bytes of global memory before
// each test, and closed after it with the assertion switch back on.
template <uint64_t Mem>
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, Mem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// Posts the named kernel with its argument record on node 0.
template <typename Args>
int32_t kernel_request(const std::string &name, const Args &args) {
    const std::vector<uint8_t> p = zelk_payload(name, args);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

// A suite whose tests run on node 0 opened with Mem bytes of global memory
// (closed after each test, the assertion switch restored).
template <uint64_t Mem>
class NodeE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, Mem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// The named kernel, posted on a fresh node of mem bytes, ends the process
// with status and standard output matching re.
template <typename Args>
void expect_kernel_refusal(const std::string &name, uint64_t mem, const Args &args, int status,
                           const std::string &re) {
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, mem);
                    kernel_request(name, args);
                }),
                testing::ExitedWithCode(status), re);
}

// The request, posted on a fresh node of mem bytes, ends the process with
// status and standard output matching re.
inline void expect_request_refusal(uint32_t id, const void *payload, uint32_t size, uint64_t mem,
                                   int status, const std::string &re) {
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, mem);
                    qk_host_request(0, id, payload, size);
                }),
                testing::ExitedWithCode(status), re);
}

// "[ERR] path:<any line>: func: Assertion "expr" failed."
inline std::string layer_request_re(const std::string &path, const std::string &func,
                                    const std::string &expr) {
    return re_escape("[ERR] " + path + ":") + "[0-9]+" +
           re_escape(": " + func + ": Assertion \"" + expr + "\" failed.\n");
}

// The model's refusal of a DMA that reaches past the memory.
inline std::string outside_memory_re() {
    return re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
           "[0-9]+: .*\nASSERT info: start=[0-9]+, len=[0-9]+ is out of mem range";
}

// The named kernel, posted with the switch on and then off, is refused by
// the model as reaching past the memory (exit 255) both times.
template <typename Args>
void expect_kernel_outside_memory(const std::string &name, const Args &args) {
    EXPECT_EXIT(QK_DEATH(kernel_request(name, args)), testing::ExitedWithCode(255),
                outside_memory_re());
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); kernel_request(name, args)),
                testing::ExitedWithCode(255), outside_memory_re());
}

// The unconditional form with any line, after whatever the request printed.
inline std::string layer_refusal_re(const std::string &path, const std::string &func,
                                    const std::string &expr) {
    return assert_re(path, func, "[0-9]+", expr, "none.").substr(1);
}

}  // namespace qk_test

#endif
