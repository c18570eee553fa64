#ifndef QK_FLOAT_BLOCK_SUM_H
#define QK_FLOAT_BLOCK_SUM_H

// The engine's block adder (float_addtree) across the lanes of a vector:
// each lane is one output, and a block is up to 32 products of it. Used by
// the half-precision convolution and the second matrix multiply, in 4-, 8-
// and 16-lane instances that all give float_addtree's bits.
//
// float_addtree aligns every input to the block's largest exponent E as a
// 25-bit integer (the bits shifted out dropped) and rounds the exact integer
// sum to nearest even. For E from 26 to 254 that integer is the input scaled
// by 2^(151 - E) and truncated towards zero: the scaling is exact, inputs of
// exponent 0 or more than 25 binades below E land under one half and
// truncate to zero, and the integer sum of 32 inputs stays below 2^30. The
// integer sum converts back to FP32 with the same rounding and its exponent
// moves back by E - 151 (out of range: a zero or an infinity of its sign).
// E = 0 (zeros and denormals only) gives +0. A lane whose E lies from 1 to
// 25 (tiny values) or is 255 (infinities, NaNs) takes float_addtree itself.

#include <stdint.h>
#include <string.h>

#include "atomic_utils.h"

namespace qk::model {

inline constexpr int kBlockSumMax = 32;  // products per float_addtree

template <typename VI, typename VU>
[[gnu::always_inline]] inline void block_max_fold(VI *mx, const VU *prod_bits) {
    const VI ab = (VI)(*prod_bits & 0x7fffffffu);
#if defined(__clang__)
    *mx = __builtin_elementwise_max(ab, *mx);
#else
    *mx = ab > *mx ? ab : *mx;
#endif
}

// The block sums of the cnt products prod[0 .. cnt - 1] (FP32 bits, one
// output per lane) into sum_out.
template <typename V, typename VI, typename VU>
[[gnu::always_inline]] inline void block_sum(const VU *prod, int cnt, V *sum_out) {
    constexpr int kLanes = (int)(sizeof(V) / sizeof(float));
    // The largest magnitude, in four independent chains.
    VI part[4] = {VI{}, VI{}, VI{}, VI{}};
    int c = 0;
    for (; c + 4 <= cnt; c += 4)
        for (int t = 0; t < 4; t++) block_max_fold(&part[t], &prod[c + t]);
    for (; c < cnt; c++) block_max_fold(&part[0], &prod[c]);
    VI mx = part[0];
    for (int t = 1; t < 4; t++) block_max_fold(&mx, (const VU *)&part[t]);
    const VI E = mx >> 23;
    const VU scale_bits = (VU)(278 - E) << 23;  // 2^(151 - E)
    V scale;
    memcpy(&scale, &scale_bits, sizeof(V));
    VU usum = VU{};  // wrapping: lanes left to float_addtree may hold anything
    for (c = 0; c < cnt; c++) {
        V x;
        memcpy(&x, &prod[c], sizeof(V));
        usum += (VU)__builtin_convertvector(x * scale, VI);
    }
    const VI sum = (VI)usum;
    const V f = __builtin_convertvector(sum, V);
    VU fb;
    memcpy(&fb, &f, sizeof(V));
    const VU sign = fb & 0x80000000u;
    const VI ne = (VI)((fb >> 23) & 0xffu) + E - 151;
    VU res = (fb & 0x807fffffu) | ((VU)ne << 23);
    const VU under = (VU)(ne <= 0), over = (VU)(ne >= 255), zero = (VU)(sum == 0);
    res = (res & ~under) | (sign & under);
    res = (res & ~over) | ((sign | 0x7f800000u) & over);
    res &= ~zero & ~(VU)(E == 0);  // a block of zeros (and denormals) sums to +0
    // Non-zero for E from 1 to 25 or E = 255 (E is at most 255), by
    // arithmetic alone, which every instance keeps in vector registers.
    const VU other = (((VU)(E - 26) & ~(VU)(E - 1)) >> 31) | ((VU)(E + 1) >> 8);
    uint64_t words[sizeof(V) / 8];
    memcpy(words, &other, sizeof(V));
    uint64_t any = 0;
    for (int w = 0; w < (int)(sizeof(V) / 8); w++) any |= words[w];
    for (int l = 0; any != 0 && l < kLanes; l++) {
        if (!other[l]) continue;
        fp32 vals[kBlockSumMax];
        for (int c = 0; c < cnt; c++) vals[c].bits = prod[c][l];
        res[l] = float_addtree(vals, cnt).bits;
    }
    memcpy(sum_out, &res, sizeof(V));
}

}  // namespace qk::model

#endif
