#ifndef QK_TESTS_MOVE_TEST_UTIL_H
#define QK_TESTS_MOVE_TEST_UTIL_H

// Local-memory tensors and a node with its engine threads for the tests of
// the requantisation, lane-move, transpose, sequence and vector-correlation
// models and of their kernel-interface operations: element access by
// (n, c, h, w) in the aligned, compact or explicit-stride layouts, raw
// commands run one at a time, and the kernel interface's request frame.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "qk_wait.h"
#include "smem_lookup_tables.h"
#include "tpu_kernel.h"

namespace qk_move_test {

constexpr uint32_t L(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

inline uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// One local-memory tensor: channel c lives in lane (start + c) % 64, one
// channel stride further per 64 channels. Aligned strides unless a stride
// record is given; compact strides with compact set.
struct View {
    uint32_t addr;
    int n, c, h, w;
    int es;                            // element size in bytes
    std::vector<int64_t> stride = {};  // n, c, h, w in elements
    bool compact = false;

    int64_t cs() const {
        if (!stride.empty()) return stride[1];
        const int64_t hw = (int64_t)h * w;
        if (compact) return hw;
        const int64_t eu = 64 / es;
        return (hw + eu - 1) / eu * eu;
    }
    int64_t ns() const {
        if (!stride.empty()) return stride[0];
        const int start = (int)(addr >> 18);
        return cs() * ((start + c + 63) / 64);
    }
    int64_t hs() const { return stride.empty() ? w : stride[2]; }
    int64_t ws() const { return stride.empty() ? 1 : stride[3]; }
    uint8_t *at(int ni, int ci, int hi, int wi) const {
        const int start = (int)(addr >> 18);
        const int lane = (start + ci) % 64, group = (start + ci) / 64;
        const int64_t e = ni * ns() + group * cs() + hi * hs() + wi * ws();
        return get_local_memaddr_by_node(0, lane) + (addr & 0x3ffff) + e * es;
    }
    size_t count() const { return (size_t)n * c * h * w; }
};

// The elements of a view in order, as View::at addresses them, with the
// strides and lane addresses taken once for the whole walk instead of once
// per element (the suites' own code runs unoptimised under the address
// sanitizer, where those calls per element were most of a large walk).
struct ViewWalk {
    explicit ViewWalk(const View &v)
        : v(v), start((int)(v.addr >> 18)), ns(v.ns()), cs(v.cs()), hs(v.hs()), ws(v.ws()) {
        for (int lane = 0; lane < 64 && v.count() > 0; lane++)
            lanes[lane] = get_local_memaddr_by_node(0, lane) + (v.addr & 0x3ffff);
    }
    uint8_t *at(int ni, int ci, int hi, int wi) const {
        const int lane = (start + ci) % 64, group = (start + ci) / 64;
        const int64_t e = ni * ns + group * cs + hi * hs + wi * ws;
        return lanes[lane] + e * v.es;
    }
    const View &v;
    const int start;
    const int64_t ns, cs, hs, ws;
    uint8_t *lanes[64] = {};
};

template <typename T>
void store(const View &v, const std::vector<T> &data) {
    const ViewWalk walk(v);
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(walk.at(n, c, h, w), &data.at(i++), sizeof(T));
}

template <typename T>
std::vector<T> load(const View &v) {
    const ViewWalk walk(v);
    std::vector<T> out(v.count());
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(&out[i++], walk.at(n, c, h, w), sizeof(T));
    return out;
}

// Bytes [offset, offset + len) of one lane.
inline std::vector<uint8_t> lane_bytes(int lane, uint32_t offset, size_t len) {
    const uint8_t *p = get_local_memaddr_by_node(0, lane) + offset;
    return std::vector<uint8_t>(p, p + len);
}

// Every lane's bytes [offset, offset + len) set to value.
inline void fill_lanes(uint32_t offset, size_t len, uint8_t value) {
    for (int lane = 0; lane < NPU_NUM; lane++)
        memset(get_local_memaddr_by_node(0, lane) + offset, value, len);
}

inline uint8_t *static_mem(uint32_t offset) { return get_static_memaddr_by_node(0) + offset; }

// The whole of one lane's local memory.
inline std::vector<uint8_t> whole_lane(int lane) { return lane_bytes(lane, 0, LOCAL_MEM_SIZE); }

// A node with its engine threads; commands are issued from the test thread
// with the fixture's id record.
class BdNode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        reset_all_engine_cmd_id(0);
        node = cmd_id_node{};
    }
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    // Waits until the tensor engine has run every command issued so far.
    void finish() {
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
    }
    // A hand-built long command with the next id of the fixture's record.
    void run_raw(uint32_t *words) {
        set_reg_id_val(words, BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, words, ENGINE_BD);
        finish();
    }
    cmd_id_node node{};
};

// A node as the firmware leaves it before a request: engine threads, the
// static-memory tables, a started request. Operations run from the test
// thread in the firmware's place; wait() is tpu_poll.
class KernelNode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(16 << 20), 0);
    }
    void TearDown() override {
        tpu_poll();
        cmodel_deinit(0);
    }
    void wait() { tpu_poll(); }
    // Tensor-engine commands issued since the request started.
    uint32_t bd_commands() {
        cmd_id_node n;
        tpu_get_id_node(&n);
        return n.bd_cmd_id;
    }
};

// The request-style refusal of a kernel-interface check.
inline std::string request_re(const std::string &func, const std::string &expr) {
    return qk_test::request_re("qet9k/firmware_base/src/kernel/zelk", func, "[0-9]+", expr);
}

}  // namespace qk_move_test

#endif
