#ifndef QK_TESTS_HOST_FULLNET_TEST_UTIL_H
#define QK_TESTS_HOST_FULLNET_TEST_UTIL_H

// End-to-end tests of recorded streams: caller data placed in node 0's
// global memory (read back with read_back), and the multi-fullnet message
// that copies the inputs in, runs the streams as one stage and copies the
// outputs out.

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "firmware_runtime.h"  // before zelk_test_util.h, which uses its offsets
#include "host/zelk_test_util.h"
#include "nodechip_multi_fullnet.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace qk_test {

// Writes v to node 0's global memory from addr.
template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}

// The message: input copies, the streams at bd_base and gdma_base, one
// stage, output copies. A stage without DMA commands waits for DMA id 0.
inline std::vector<uint8_t> fullnet_payload(
    const std::vector<qk_api_multi_fullnet_input_t> &in,
    const std::vector<qk_api_multi_fullnet_output_t> &out, const recorded_streams &s,
    uint64_t bd_base, uint64_t gdma_base) {
    std::vector<uint8_t> b;
    auto add = [&](const void *p, size_t n) {
        b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    };
    const int32_t ni = (int32_t)in.size(), no = (int32_t)out.size();
    add(&ni, 4);
    for (const auto &r : in) add(&r, sizeof(r));
    add(&no, 4);
    for (const auto &r : out) add(&r, sizeof(r));
    const qk_api_multi_fullnet_streams_t st = {bd_base, gdma_base, 1};
    add(&st, sizeof(st));
    const qk_api_multi_fullnet_stage_t stage = {s.bd_id, s.gdma.empty() ? 0 : s.gdma_id,
                                                s.bd_bytes(), s.gdma_bytes()};
    add(&stage, sizeof(stage));
    return b;
}

// Places the streams and posts the message on node 0; the request's result.
inline int32_t run_fullnet(const recorded_streams &s,
                           const std::vector<qk_api_multi_fullnet_input_t> &in,
                           const std::vector<qk_api_multi_fullnet_output_t> &out,
                           uint64_t bd_base, uint64_t gdma_base) {
    put(bd_base, s.bd);
    if (!s.gdma.empty()) put(gdma_base, s.gdma);
    const std::vector<uint8_t> b = fullnet_payload(in, out, s, bd_base, gdma_base);
    return qk_host_request(0, QK_API_ID_MULTI_FULLNET, b.data(), (uint32_t)b.size());
}

}  // namespace qk_test

#endif
