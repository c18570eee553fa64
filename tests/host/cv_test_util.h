#ifndef QK_TESTS_HOST_CV_TEST_UTIL_H
#define QK_TESTS_HOST_CV_TEST_UTIL_H

// End-to-end tests of the named image and vector kernels: a node opened per
// test, buffers laid out in its global memory (inputs, and outputs followed
// by guard words), the named-kernel request, the command counts of the last
// request, float and binary16 bit helpers, pseudo-random bytes, the registry
// order check, and the kernels' fatal messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace qk_test {

// The word written after every output buffer; a kernel must leave it.
constexpr uint32_t kGuardWord = 0xa5a5a5a5u;

class CvKernelTest : public ::testing::Test {
protected:
    static constexpr uint64_t kMem = 64ull << 20;

    void SetUp() override {
        allow_atomic_cmodel_assert();
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        next_ = GLOBAL_MEM_START_ADDR + 0x1000;
    }
    void TearDown() override {
        EXPECT_EQ(qk_host_close(0), 0);
        allow_atomic_cmodel_assert();
    }

    // A fresh 4 KiB-aligned buffer of global memory (offset bytes past the
    // alignment).
    uint64_t alloc(uint64_t bytes, uint64_t offset = 0) {
        const uint64_t at = next_ + offset;
        next_ = (at + bytes + 0xfff) & ~0xfffull;
        return at;
    }

    // A buffer holding v, then 64 spare bytes.
    template <typename T>
    uint64_t put_values(const std::vector<T> &v) {
        const uint64_t at = alloc(v.size() * sizeof(T) + 64);
        put(at, v);
        return at;
    }
    // An output buffer of bytes bytes, filled (and followed) by guard words.
    uint64_t guarded_out(size_t bytes) {
        const uint64_t at = alloc(bytes + 64);
        put(at, std::vector<uint32_t>((bytes + 64) / 4, kGuardWord));
        return at;
    }
    void expect_guard(uint64_t at, size_t bytes, const std::string &what) {
        const auto g = read_back<uint32_t>(at + bytes, 1);
        EXPECT_EQ(g[0], kGuardWord) << what << ": the word after the output";
    }

    // The named-kernel request for the record; the router's result.
    template <typename Rec>
    int32_t run(const std::string &name, const Rec &rec) {
        const std::vector<uint8_t> p = zelk_payload(name, rec);
        return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
    }

    // Commands the last request issued (ids restart at each tpu_initialize).
    static cmd_id_node last_ids() {
        cmd_id_node n = {};
        tpu_get_id_node(&n);
        return n;
    }

private:
    uint64_t next_ = 0;
};

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Binary16 of a float, round to nearest even (normal range, zero, infinity
// and NaN; too large to infinity), and back.
inline uint16_t to_half(float f) {
    const uint32_t u = bits(f);
    const uint32_t sign = (u >> 16) & 0x8000u;
    if ((u & 0x7fffffffu) == 0) return (uint16_t)sign;
    if (((u >> 23) & 0xff) == 0xff)
        return (uint16_t)(sign | 0x7c00u | ((u & 0x7fffffu) ? 0x200u : 0u));
    const int exp = (int)((u >> 23) & 0xff) - 127 + 15;
    if (exp >= 31) return (uint16_t)(sign | 0x7c00u);
    const uint32_t mant = u & 0x7fffffu;
    uint32_t h = sign | ((uint32_t)exp << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) h++;
    return (uint16_t)h;
}

inline float from_half(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const int exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ffu;
    if (exp == 0 && mant == 0) return from_bits(sign);
    if (exp == 31) return from_bits(sign | 0x7f800000u | mant << 13);
    return from_bits(sign | (uint32_t)(exp - 15 + 127) << 23 | mant << 13);
}

// Round half away from zero, then clamp to 0..255.
inline uint8_t sat_u8(double v) {
    const double r = std::round(v);
    return (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
}

// n pseudo-random bytes of the seed.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &x : v) x = (uint8_t)g();
    return v;
}

// Every name is registered, found by its exact name, and listed in the
// registry's dump in the given order.
inline void expect_registered_in_order(const std::vector<std::string> &order) {
    testing::internal::CaptureStdout();
    tpu_dump_registered_kernel_funcs();
    const std::string dump = testing::internal::GetCapturedStdout();
    size_t last = 0;
    for (const std::string &name : order) {
        const size_t at = dump.find(": " + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at + 1, last) << name << " out of order";
        last = at + 1;
        EXPECT_NE(tpu_get_kernel_func_by_name(name.c_str()), nullptr) << name;
    }
}

// The kernels' checked form, after whatever the router printed.
inline std::string err_re(const std::string &path, const std::string &func,
                          const std::string &expr) {
    return re_escape("[ERR] " + path + ":") + "[0-9]+" +
           re_escape(": " + func + ": Assertion \"" + expr + "\" failed.\n") +
           "Obtained ([1-9]|10) stack frames\\.\n";
}

// The checked form at a fixed line.
inline std::string err_line_re(const std::string &path, int line, const std::string &func,
                               const std::string &expr) {
    return re_escape("[ERR] " + path + ":" + std::to_string(line) + ": " + func +
                     ": Assertion \"" + expr + "\" failed.\n") +
           "Obtained ([1-9]|10) stack frames\\.\n";
}

// n whole numbers lo .. hi held in floats.
inline std::vector<float> int_values(size_t n, int lo, int hi, std::mt19937 &g) {
    std::vector<float> v(n);
    for (float &x : v) x = (float)(lo + (int)(g() % (uint32_t)(hi - lo + 1)));
    return v;
}

// The model's refusal of a DMA reading from an address outside every memory,
// after whatever the router and the kernel printed.
inline std::string dma_source_outside_re() {
    return re_escape("ASSERT qet9k/cmodel/src/atomic_dma: global_dma: ") + "[0-9]+" +
           re_escape(": src_mem\nASSERT info: cannot get valid mem by src_addr = ") +
           "0x[0-9a-f]+\n";
}

// The unconditional form, after whatever the router printed.
inline std::string assert_form_re(const std::string &path, const std::string &func,
                                  const std::string &expr) {
    return assert_re(path, func, "[0-9]+", expr, "none.").substr(1);
}

}  // namespace qk_test

#endif
