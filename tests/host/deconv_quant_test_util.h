#ifndef QK_TESTS_HOST_DECONV_QUANT_TEST_UTIL_H
#define QK_TESTS_HOST_DECONV_QUANT_TEST_UTIL_H

// Shared pieces of the int8 transposed-convolution suites: where the tensors
// lie in global memory, their integer data, and the run that writes them,
// posts the case and compares every output and the guard behind it.

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "conv_quant_test_util.h"
#include "layer_test_util.h"
#include "zelk_test_util.h"

namespace qk_test::deconv {

constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kW = G + (8ull << 20), kBias = G + (16ull << 20);
constexpr uint64_t kKzp = G + (17ull << 20), kPairs = G + (18ull << 20);
constexpr uint64_t kOut = G + (20ull << 20);

struct types_t {
    qk_data_type_t idt, wdt, bdt, kdt;
};

// Input, weights (the reference's order), bias, kernel zero points and
// (pad, insert) pairs per input channel.
struct tensors {
    std::vector<int64_t> x, w, bias, kzp, pairs;
};

inline int lo_of(qk_data_type_t t) { return int_signed(t) ? -8 : 0; }

// What the asymmetric bodies store: the unsigned accumulator when the input,
// weight and zero-point types are unsigned with a constant zero point of 0,
// widened to signed by a signed bias; else signed.
inline qk_data_type_t asym_stored(const types_t &ty, bool kconst, int kzp, bool bias) {
    const bool u = ty.idt == QK_DTYPE_UINT8 && ty.wdt == QK_DTYPE_UINT8 &&
                   ty.kdt == QK_DTYPE_UINT8 && kconst && kzp == 0;
    if (!u) return QK_DTYPE_INT32;
    return bias && int_signed(ty.bdt) ? QK_DTYPE_INT32 : QK_DTYPE_UINT32;
}

// Small values of each type; with kconst the constants as tables.
inline tensors make_tensors(size_t in_count, size_t w_count, int ic, int oc, const types_t &ty,
                            bool kconst, int kzp, int padv, int insv, uint32_t seed) {
    tensors t;
    t.x = int_data(in_count, seed, lo_of(ty.idt), 9);
    t.w = int_data(w_count, seed + 1, lo_of(ty.wdt), 7);
    t.bias = int_data(oc, seed + 2, int_signed(ty.bdt) ? -300 : 0, 300);
    if (kconst) {
        t.kzp.assign(oc, kzp);
        for (int i = 0; i < ic; i++) {
            t.pairs.push_back(padv);
            t.pairs.push_back(insv);
        }
    } else {
        t.kzp = int_data(oc, seed + 3, lo_of(ty.kdt), 5);
        t.pairs = int_data((size_t)2 * ic, seed + 4, lo_of(ty.idt), 9);
    }
    return t;
}

// Writes the tensors (weights as the layer lays them), guards the output,
// runs the case with run() (what it printed) and compares the output of the
// stored type with want; returns what the run printed.
template <typename Run>
std::string check_output(const char *name, const tensors &t, const std::vector<int64_t> &weights,
                         const types_t &ty, qk_data_type_t stored,
                         const std::vector<int64_t> &want, Run run) {
    put_global(kIn, encode_int(t.x, ty.idt));
    put_global(kW, encode_int(weights, ty.wdt));
    put_global(kBias, encode_int(t.bias, ty.bdt));
    put_global(kKzp, encode_int(t.kzp, ty.kdt));
    put_global(kPairs, encode_int(t.pairs, ty.idt));
    const size_t ob = want.size() * int_size(stored);
    guard_global(kOut, ob + 64);
    const std::string out = run();
    const std::vector<int64_t> got = decode_int(read_back<uint8_t>(kOut, ob), stored);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size() && i < got.size(); i++) {
        EXPECT_EQ(got[i], want[i]) << name << " at " << i;
        if (got[i] != want[i]) break;
    }
    EXPECT_TRUE(guarded_global(kOut + ob, 64)) << name;
    return out;
}

}  // namespace qk_test::deconv

#endif
