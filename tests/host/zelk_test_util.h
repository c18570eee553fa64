#ifndef QK_TESTS_HOST_ZELK_TEST_UTIL_H
#define QK_TESTS_HOST_ZELK_TEST_UTIL_H

// End-to-end tests of named kernels: the message a host posts for a kernel
// registered by name, and global memory read back after the request.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_test {

// The named-kernel message: the name from byte 0, the argument record at
// QK_API_ZELK_ARGS_OFFSET.
template <typename Args>
std::vector<uint8_t> zelk_payload(const std::string &name, const Args &args) {
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    memcpy(p.data(), name.data(), name.size());
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));
    return p;
}

// The elements of v into node 0's global memory from addr.
template <typename T>
void write_global(uint64_t addr, const std::vector<T> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}

// count elements of node 0's global memory from addr.
template <typename T>
std::vector<T> read_back(uint64_t addr, size_t count) {
    std::vector<T> out(count);
    EXPECT_EQ(qk_host_d2s(0, out.data(), addr, count * sizeof(T)), 0);
    return out;
}

}  // namespace qk_test

#endif
