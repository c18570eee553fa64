#ifndef QK_TESTS_POOL_TEST_UTIL_H
#define QK_TESTS_POOL_TEST_UTIL_H

// Commands of the pooling/depthwise family built field by field and run on
// node 0's tensor-engine thread, the node fixture and the random operands of
// the pooling, depthwise and ROI model tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_runtime.h"
#include "pool_fields.h"
#include "qet9k/cmodel/conv_test_util.h"
#include "qet9k/cmodel/model_test_util.h"
#include "tpu_kernel.h"

namespace pool_test {

using conv_test::Geometry;
using conv_test::Tensor;

using PdModelTest = model_test::ModelNodeTest;

// A compact (1, c, h, w) tensor of es-byte elements at addr: kernels, biases,
// pad/insert pairs, ROI tables.
inline Tensor compact_tensor(uint32_t addr, int c, int h, int w, int es) {
    Tensor t{addr, 1, c, h, w, es};
    t.compact = true;
    return t;
}

// The test program's random source.
inline std::mt19937 &rng() {
    static std::mt19937 r(77);
    return r;
}

// A random float of either sign with a binade between 2^lo_exp and 2^hi_exp
// and 16 random fraction bits.
inline float rand_float(int lo_exp, int hi_exp) {
    const uint32_t r = (uint32_t)rng()();
    const float m = 1.0f + (float)(r & 0xffff) / 65536.0f;
    return std::ldexp(r & 0x10000 ? -m : m,
                      lo_exp + (int)((r >> 17) % (uint32_t)(hi_exp - lo_exp + 1)));
}

struct RawPd {
    uint32_t w[32] = {};
    explicit RawPd(int eu_type) {
        set(BD_FUNC_F, BD_PD);
        set(BD_EU_TYPE, (uint64_t)eu_type);
        set(BD_DEP_EN, 1);
        set(BD_LANE_MASK, ~0ull);
    }
    void set(uint32_t id, uint64_t v) { set_reg_id_val(w, id, v); }
    // Window and shapes with the formula's output size, the operands'
    // addresses and the input precision (the result precision the same).
    void window(const Geometry &g, uint32_t in, uint32_t out, int prec) {
        set(POOL_INPUT_N, g.n), set(POOL_INPUT_C, g.ic), set(POOL_INPUT_H, g.ih);
        set(POOL_INPUT_W, g.iw), set(POOL_KH, g.kh), set(POOL_KW, g.kw);
        set(POOL_STRIDE_H, g.sh), set(POOL_STRIDE_W, g.sw), set(POOL_INS_H, g.ins_h);
        set(POOL_INS_W, g.ins_w), set(POOL_DILATION_H, g.dh - 1), set(POOL_DILATION_W, g.dw - 1);
        set(POOL_PAD_H_T, g.pt), set(POOL_PAD_H_B, g.pb), set(POOL_PAD_W_L, g.pl);
        set(POOL_PAD_W_R, g.pr), set(POOL_PAD_MODE, g.mode);
        set(POOL_OUTPUT_H, g.oh()), set(POOL_OUTPUT_W, g.ow());
        set(POOL_INPUT_ADDR, in), set(POOL_OUTPUT_ADDR, out);
        set(POOL_INPUT_PREC, prec), set(POOL_OUTPUT_PREC, prec);
    }
};

// The value under tap (ky, kx) of output (y, s) of image (b, c), the input x
// laid out (n, ic, ih, iw): the input element, or the channel's pad or
// insert value.
template <typename T>
T value_under_tap(const Geometry &g, const T *x, const T *pad, const T *ins, int b, int c, int y,
                  int s, int ky, int kx) {
    int ri, si;
    const conv_test::TapKind kind = conv_test::tap(g, y, s, ky, kx, &ri, &si);
    if (kind == conv_test::TAP_SOURCE) return x[((b * g.ic + c) * g.ih + ri) * g.iw + si];
    return kind == conv_test::TAP_PAD ? pad[c] : ins[c];
}

// Issues a hand-built command (words w, field writer set) with the next
// tensor-engine id and waits for it.
template <typename Raw>
void run_raw(Raw &c) {
    cmd_id_node *node = qk::bdc_cmd_node();
    c.set(BD_CMD_ID, ++node->bd_cmd_id);
    cmodel_call_atomic(0, c.w, ENGINE_BD);
    tpu_poll();
}

}  // namespace pool_test

#endif
