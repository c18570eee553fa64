#ifndef QK_TESTS_SG_TEST_UTIL_H
#define QK_TESTS_SG_TEST_UTIL_H

// Local-memory tensors and hand-built scatter-gather commands for the model
// tests: a node with its engine threads, element access by (n, c, h, w) in
// the aligned, compact or explicit-stride layouts, and commands run on the
// tensor engine one at a time.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_wait.h"
#include "sg_fields.h"

namespace qk_sg_test {

// One local-memory tensor: channel c lives in lane (start + c) % 64, one
// channel stride further per 64 channels. Aligned strides unless the stride
// record is given; compact with compact = true.
struct View {
    uint32_t addr;
    int n, c, h, w;
    int es;                        // element size in bytes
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

// Row-aligned strides: rows rounded up to 64 bytes, channels h rows apart.
inline View row_aligned(uint32_t addr, int n, int c, int h, int w, int es) {
    const int64_t eu = 64 / es;
    const int64_t hs = (w + eu - 1) / eu * eu, cs = hs * h;
    const int start = (int)(addr >> 18);
    return View{addr, n, c, h, w, es, {cs * ((start + c + 63) / 64), cs, hs, 1}};
}

template <typename T>
void store(const View &v, const std::vector<T> &data) {
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(v.at(n, c, h, w), &data[i++], sizeof(T));
}

template <typename T>
std::vector<T> load(const View &v) {
    std::vector<T> out;
    out.reserve(v.count());
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) {
                    T x;
                    memcpy(&x, v.at(n, c, h, w), sizeof(T));
                    out.push_back(x);
                }
    return out;
}

// Elements as 32-bit values cut to the view's element size (little endian).
inline void store_e(const View &v, const std::vector<uint32_t> &data) {
    size_t i = 0;
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) memcpy(v.at(n, c, h, w), &data[i++], v.es);
}

inline std::vector<uint32_t> load_e(const View &v) {
    std::vector<uint32_t> out;
    out.reserve(v.count());
    for (int n = 0; n < v.n; n++)
        for (int c = 0; c < v.c; c++)
            for (int h = 0; h < v.h; h++)
                for (int w = 0; w < v.w; w++) {
                    uint32_t x = 0;
                    memcpy(&x, v.at(n, c, h, w), v.es);
                    out.push_back(x);
                }
    return out;
}

// Random elements of es bytes.
inline std::vector<uint32_t> random_e(std::mt19937 &rng, size_t n, int es) {
    std::vector<uint32_t> v(n);
    const uint32_t mask = es == 4 ? ~0u : (1u << (8 * es)) - 1;
    for (auto &x : v) x = rng() & mask;
    return v;
}

template <typename T>
std::vector<T> random_vec(std::mt19937 &rng, size_t n) {
    std::vector<T> v(n);
    for (auto &x : v) x = (T)rng();
    return v;
}

// A hand-built scatter-gather command: the header an encoder writes.
struct RawSg {
    uint32_t w[32] = {};
    explicit RawSg(int op) {
        set(BD_FUNC_F, BD_SG);
        set(BD_EU_TYPE, (uint32_t)op);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
    }
    RawSg &set(uint32_t id, uint64_t v) {
        set_reg_id_val(w, id, v);
        return *this;
    }
    RawSg &r_shape(int n, int c, int h, int wd) {
        return set(SG_R_N, n).set(SG_R_C, c).set(SG_R_H, h).set(SG_R_W, wd);
    }
    RawSg &precs(int r, int a, int b) { return set(SG_R_PREC, r).set(SG_A_PREC, a).set(SG_B_PREC, b); }
    RawSg &addrs(uint32_t a, uint32_t b, uint32_t r) {
        return set(SG_A_ADDR, a).set(SG_B_ADDR, b).set(SG_R_ADDR, r);
    }
};

// A node with its engines; commands run one at a time on the tensor engine.
class SgModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cmodel_init(0, 16 << 20), 0);
        set_cur_nodechip_idx(0);
        reset_all_engine_cmd_id(0);
    }
    void TearDown() override {
        finish();
        cmodel_deinit(0);
    }
    void finish() {
        qk::wait_until([&] { return get_sync_id(0, ENGINE_BD) >= node.bd_cmd_id; });
    }
    void run(RawSg &c) {
        c.set(BD_CMD_ID, ++node.bd_cmd_id);
        cmodel_call_atomic(0, c.w, ENGINE_BD);
        finish();
    }
    cmd_id_node node{};
};

inline int es_of(int prec) {
    return prec == INT8 ? 1 : (prec == FP16 || prec == INT16 || prec == BFP16) ? 2 : 4;
}

}  // namespace qk_sg_test

#endif
