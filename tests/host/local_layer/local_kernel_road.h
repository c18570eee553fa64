#ifndef QK_TESTS_HOST_LOCAL_KERNEL_ROAD_H
#define QK_TESTS_HOST_LOCAL_KERNEL_ROAD_H

// The road of the local-kernel tests: one tile of a layer run the way a
// global layer runs it, through the host runtime.
//
// Every suite on the road runs under asan. One of them (bcbinary_local_test)
// carries the threads label and takes the road itself through tsan; the
// kernels run on the firmware thread alone, so the others add nothing there.
//
//   LocalRoad        fixture: opens node 0 through qk_host and registers the
//                    named device kernel "local_road" that runs a Case.
//   Case             the tensors of one call and the kernel under test:
//                    - inputs: data placed in global memory (put), loaded
//                      by the device kernel to their local address with
//                      tpu_gdma_cpy_S2L (aligned) or tpu_gdma_compact_S2L;
//                    - outputs: stored back with tpu_gdma_cpy_L2S or
//                      tpu_gdma_compact_L2S after the kernel and read back;
//                    - work: further per-lane byte ranges the kernel may
//                      write (work buffers, lanes a broadcast fills);
//                    - kernel: the callback that calls the kernel under
//                      test, on the firmware thread, between the loads and
//                      the stores; tpu_initialize comes before the loads
//                      and tpu_poll after the stores;
//                    - record: attach the command recorder while the
//                      request runs, to read the callback's tensor-engine
//                      command words.
//   run(Case &)      before the request every lane of local memory is
//                    filled with kPattern; after it the case holds the
//                    outputs' bytes, the tensor-engine and DMA command
//                    counts of the callback (from tpu_get_id_node before
//                    and after it), the recorded commands, and the count of
//                    local-memory bytes outside the inputs, outputs and
//                    work ranges (in any lane) that changed.
//
// Tensors in local memory are addressed as (lane << 18 | offset); the range
// a tensor covers is taken in every lane, from its offset over its n stride
// times n elements. Data is given and returned in n, c, h, w order,
// contiguous. References belong in the tests: a loop per operation, the
// integer rounding and saturation below (half_up, half_away, sat), and the
// number formats of conv_test_util.h (f16_of, f16_to, bf_round, bf_to).
//
// Refusals end the process: match them with EXPECT_EXIT(QK_DEATH(...)) and
// qk_test::request_re of tests/common/death_helpers.h; the kernel's message
// follows the router's own line, so drop the pattern's leading "^".

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ar_fields.h"
#include "base_def.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk_local_test {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint8_t kPattern = 0x5a;  // what every lane holds before a case

constexpr local_addr_t L(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

// One tensor of a case.
struct Tensor {
    local_addr_t addr;
    dim4 shape;
    data_type_t dtype;
    bool compact = false;
    std::vector<uint8_t> bytes = {};  // n, c, h, w order
    uint64_t global = 0;              // set by run()

    size_t count() const { return (size_t)shape.n * shape.c * shape.h * shape.w; }
    size_t size() const { return count() * (size_t)tpu_data_type_size(dtype); }
    // The bytes the tensor covers in each lane: offset .. offset + n x n stride.
    std::pair<uint32_t, uint32_t> lane_range() const {
        dim4 s;
        if (compact)
            tpu_compact_stride(&s, (int)(addr >> 18), &shape);
        else
            tpu_aligned_stride(&s, (int)(addr >> 18), &shape, dtype);
        const uint32_t off = addr & (LOCAL_MEM_SIZE - 1);
        return {off, off + (uint32_t)s.n * shape.n * tpu_data_type_size(dtype)};
    }
    template <typename T>
    std::vector<T> as() const {
        std::vector<T> v(bytes.size() / sizeof(T));
        if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
        return v;
    }
};

template <typename T>
Tensor input(local_addr_t addr, dim4 shape, data_type_t dtype, const std::vector<T> &data,
             bool compact = false) {
    Tensor t{addr, shape, dtype, compact};
    t.bytes.resize(data.size() * sizeof(T));
    memcpy(t.bytes.data(), data.data(), t.bytes.size());
    EXPECT_EQ(t.bytes.size(), t.size()) << "input data of the wrong size";
    return t;
}

inline Tensor output(local_addr_t addr, dim4 shape, data_type_t dtype, bool compact = false) {
    return Tensor{addr, shape, dtype, compact};
}

// Plain integer references: x / 2^s rounded half up or half away from zero
// (x itself for s <= 0), and saturation to a range or to an integer type.
inline int64_t half_up(int64_t x, int s) {
    return s <= 0 ? x : (x + ((int64_t)1 << (s - 1))) >> s;  // >> floors
}
inline int64_t half_away(int64_t x, int s) {
    const int64_t q = half_up(x < 0 ? -x : x, s);
    return x < 0 ? -q : q;
}
inline int64_t sat(int64_t x, int64_t lo, int64_t hi) { return std::min(std::max(x, lo), hi); }
inline int64_t sat(int64_t x, data_type_t dt) {
    switch (dt) {
    case DT_INT8: return sat(x, -128, 127);
    case DT_UINT8: return sat(x, 0, 255);
    case DT_INT16: return sat(x, -32768, 32767);
    case DT_UINT16: return sat(x, 0, 65535);
    case DT_UINT32: return sat(x, 0, UINT32_MAX);
    default: return sat(x, INT32_MIN, INT32_MAX);
    }
}

// One recorded tensor-engine command.
struct Cmd {
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    int64_t sf(uint32_t id, int bits) const {  // a field read as signed
        const uint64_t v = f(id);
        return (int64_t)(v << (64 - bits)) >> (64 - bits);
    }
    // An arithmetic operand's explicit strides, n c h w.
    dim4 strides(const ar_stride_fields &s) const {
        return {(int)(f(s.n_l16) | f(s.n_h2) << 16), (int)(f(s.c_l16) | f(s.c_h2) << 16),
                (int)f(s.h), (int)f(s.w)};
    }
};

struct Case {
    std::vector<Tensor> inputs = {}, outputs = {};
    std::vector<std::pair<uint32_t, uint32_t>> work = {};  // [begin, end) in every lane
    std::function<void()> kernel = {};
    bool record = false;

    // Filled by run().
    uint32_t bd_commands = 0, gdma_commands = 0;
    std::vector<Cmd> cmds = {};
    size_t changed_outside = 0;
    std::string first_changed = {};

    const Tensor &out(size_t i = 0) const { return outputs.at(i); }
};

// The device side: loads, the callback with its command counts, stores.
inline void road_kernel(const void *record) {
    Case *c;
    memcpy(&c, record, sizeof(c));
    tpu_initialize();
    for (const Tensor &t : c->inputs) {
        if (t.compact)
            tpu_gdma_compact_S2L(t.addr, t.global, &t.shape, t.dtype);
        else
            tpu_gdma_cpy_S2L(t.addr, t.global, &t.shape, nullptr, nullptr, t.dtype);
    }
    cmd_id_node before, after;
    tpu_get_id_node(&before);
    c->kernel();
    tpu_get_id_node(&after);
    c->bd_commands = after.bd_cmd_id - before.bd_cmd_id;
    c->gdma_commands = after.gdma_cmd_id - before.gdma_cmd_id;
    for (const Tensor &t : c->outputs) {
        if (t.compact)
            tpu_gdma_compact_L2S(t.global, t.addr, &t.shape, t.dtype);
        else
            tpu_gdma_cpy_L2S(t.global, t.addr, &t.shape, nullptr, nullptr, t.dtype);
    }
    tpu_poll();
}

inline std::vector<Cmd> split_bd(const std::vector<uint32_t> &words) {
    std::vector<Cmd> cmds;
    size_t at = 0;
    while (at < words.size()) {
        const uint32_t len = get_cmd_bytesize(words.data() + at, ENGINE_BD) / 4;
        if (len == 0 || at + len > words.size()) break;
        cmds.push_back({std::vector<uint32_t>(words.begin() + at, words.begin() + at + len)});
        at += len;
    }
    return cmds;
}

class LocalRoad : public ::testing::Test {
protected:
    void SetUp() override {
        tpu_register_kernel_func("local_road", road_kernel);
        ASSERT_EQ(qk_host_open(0, kMem), 0);
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }

    // Runs the case through the host runtime; false when the request failed.
    static bool run(Case &c) {
        uint64_t at = kGlobal;
        auto place = [&](Tensor &t) {
            t.global = at;
            at += (t.size() + 0xfff) & ~0xfffull;
        };
        for (Tensor &t : c.inputs) {
            place(t);
            qk_test::put(t.global, t.bytes);
        }
        for (Tensor &t : c.outputs) place(t);
        qk_move_test::fill_lanes(0, LOCAL_MEM_SIZE, kPattern);

        Case *ptr = &c;
        const std::vector<uint8_t> p = qk_test::zelk_payload("local_road", ptr);
        int32_t rc;
        if (c.record) {
            qk_test::SwitchGuard guard;
            allow_store_cmd();
            qk_test::Recording recording(false, true);
            rc = qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
            forbid_store_cmd();
            c.cmds = split_bd(recording.bd_words);
        } else {
            rc = qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
        }
        for (Tensor &t : c.outputs) t.bytes = qk_test::read_back<uint8_t>(t.global, t.size());
        check_outside(c);
        return rc == 0;
    }

private:
    static void check_outside(Case &c) {
        std::vector<uint8_t> free_byte(LOCAL_MEM_SIZE, 1);
        auto declare = [&](std::pair<uint32_t, uint32_t> r) {
            for (uint32_t i = r.first; i < r.second && i < (uint32_t)LOCAL_MEM_SIZE; i++)
                free_byte[i] = 0;
        };
        for (const Tensor &t : c.inputs) declare(t.lane_range());
        for (const Tensor &t : c.outputs) declare(t.lane_range());
        for (const auto &r : c.work) declare(r);
        c.changed_outside = 0;
        c.first_changed.clear();
        // Eight bytes at a time: a word that still holds the pattern has no
        // changed byte (the suites run under the sanitizers, where a look at
        // each of the 16 MiB costs a check).
        uint64_t pattern8;
        memset(&pattern8, kPattern, sizeof(pattern8));
        for (int lane = 0; lane < NPU_NUM; lane++) {
            const uint8_t *m = get_local_memaddr_by_node(0, lane);
            for (uint32_t w = 0; w < (uint32_t)LOCAL_MEM_SIZE; w += 8) {
                uint64_t word;
                memcpy(&word, m + w, sizeof(word));
                if (word == pattern8) continue;
                for (uint32_t i = w; i < w + 8; i++) {
                    if (!free_byte[i] || m[i] == kPattern) continue;
                    if (c.changed_outside++ == 0)
                        c.first_changed = "lane " + std::to_string(lane) + " offset " +
                                          std::to_string(i);
                }
            }
        }
    }
};

}  // namespace qk_local_test

#endif
