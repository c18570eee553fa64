// Per-instruction cycle estimates: the chip's timing model applied to the
// arguments of one tensor-engine or DMA instruction.
//
// Integer arithmetic is 32-bit and wraps (computed unsigned, read back as a
// signed value); the products marked 64-bit wrap in 64 bits. DMA estimates
// work in single precision and saturate when converted to the cycle field, so
// no argument value leads to undefined behaviour.
#include "get_atomic_profile.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "base_def.h"
#include "qk_fatal.h"

// Estimates the cycles of one instruction from its shape, precision and addresses, keeping no
// state between calls. A tensor-engine estimate picks an element rate, multiplies the rounded-up
// element groups by lane groups and op-specific factors, and hands cycles and an operation count
// to bd_result32 or bd_result64, which derive the efficiency. A DMA estimate divides a byte count
// by a rate and passes the float to dma_result, which converts it and fills in the transfer
// fields. atomic_gdma_get_profile adds latency, stride merging and page crossings to that scheme.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/get_atomic_profile";

namespace {

// ---- wrapping integer arithmetic ------------------------------------------------

constexpr int32_t add32(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
constexpr int32_t sub32(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
constexpr int32_t mul32(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// Product of 32-bit factors in 64 bits (each factor sign-extended).
constexpr int64_t mul64(std::initializer_list<int64_t> factors) {
    // Unsigned multiplication wraps by definition, and sign-extended factors keep the result right
    // modulo 2^64, so negative factors need no special case.
    uint64_t p = 1;
    for (int64_t f : factors) p *= (uint64_t)f;
    return (int64_t)p;
}

// ceil(x, y) = (x + y - 1) / y; y is always a positive constant here.
constexpr int32_t ceil32(int32_t x, int32_t y) { return add32(x, y - 1) / y; }

// 64-lane groups that c channels starting in the lane of address a occupy.
constexpr int32_t lanes(int32_t c, int32_t addr) { return add32(add32(c, addr >> 18), 63) >> 6; }

constexpr int32_t bit(int32_t x) { return x != 0 ? 1 : 0; }

// A precision the estimates know, compared unsigned so that a negative
// value counts as "above 5".
constexpr bool prec_known(int prec) { return (unsigned)prec <= 5; }

// Element bytes of a DMA precision: 1 for INT8 and the 4-bit code, 2 for the
// 16-bit codes, 4 for everything else.
constexpr int32_t elem_size(int prec) { return get_bytesize(prec); }

// ---- result records ------------------------------------------------------------

double efficiency(double work, double cycles) { return work * 0.000001 * 1000 / cycles; }

// Fields not set here stay 0, bytes and flag among them. Cycles are sign-extended, so a wrapped
// negative estimate becomes a huge unsigned count, while the efficiency uses the signed value.
// Work of 64000 over 64 cycles gives an efficiency of 1.0.
atomic_profile_t bd_result32(int32_t cycles, double work) {
    atomic_profile_t r = {};
    r.cycles = (uint64_t)(int64_t)cycles;
    r.efficiency = efficiency(work, (double)cycles);
    return r;
}

atomic_profile_t bd_result64(int64_t cycles, double work) {
    atomic_profile_t r = {};
    r.cycles = (uint64_t)cycles;
    r.efficiency = efficiency(work, (double)cycles);
    return r;
}

// A single-precision cycle value: negative and NaN give 0, values beyond the
// unsigned 64-bit range saturate.
uint64_t cycles_from_float(float t) {
    // The negated test also catches NaN, for which every ordered comparison is false; an empty
    // transfer can arrive here as 0 / 0 and so costs 0.
    if (!(t > 0.0f)) return 0;
    // The limit is 2^64, exact in single precision; converting a value at or above it to the
    // integer type would be undefined.
    if (t >= 18446744073709551616.0f) return UINT64_MAX;
    return (uint64_t)t;
}

atomic_profile_t dma_result(float cycles, int32_t bytes, int kind, int fmt1, int fmt2) {
    atomic_profile_t r = {};
    r.cycles = cycles_from_float(cycles);
    r.bytes = (uint64_t)(int64_t)bytes;
    r.kind = (uint32_t)kind;
    r.format1 = (uint32_t)fmt1;
    r.format2 = (uint32_t)fmt2;
    r.flag = 1;
    return r;
}

// Bandwidth scaled down for contiguous runs shorter than 256 bytes.
float run_bandwidth(float bw, int32_t run) {
    // A run of 64 bytes gets a quarter of the bandwidth, so 58 becomes 14.5; from 256 bytes on the
    // full rate holds.
    if (run < 256) bw = bw * ((float)run / 256.0f);
    return bw;
}

// The transfers whose cost is bytes over 64 bytes per cycle, or 32 for the
// local-to-local direction.
float half_rate_cycles(int32_t bytes, int direction) {
    return (float)bytes / (direction > 2 ? 32.0f : 64.0f);
}

// Group factor of one operand or result group of the arithmetic estimate.
int32_t group_factor(int32_t stride, int32_t mode, int32_t enable, int32_t w, int32_t e) {
    // A disabled group adds nothing, and a mode of 2 or more costs its own value capped at e.
    // Below that, a dense or zero stride costs 1, while another stride costs a row's worth of
    // groups: w = 20 with e = 16 gives 2.
    if (enable == 0) return 0;
    if (mode >= 2) return std::min(mode, e);
    if (stride == w || stride == 0) return 1;
    return ceil32(w, e);
}

// Arithmetic ops whose result may overwrite either operand, and those whose
// result may overwrite operand 0 only; both cost double on a conflict.
bool conflicts_with_both(int op) {
    // An op code in neither of the two lists gets no conflict penalty, so a new op has to be
    // entered in the list that fits it.
    switch (op) {
    case 0: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12:
    case 13: case 15: case 16: case 20: case 23: case 27:
        return true;
    default:
        return false;
    }
}

bool conflicts_with_opd0(int op) {
    switch (op) {
    case 1: case 6: case 14: case 21: case 22: case 26:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- tensor engine ---------------------------------------------------------------

atomic_profile_t atomic_fused_linear_get_profile(int n, int c, int h, int w, int prec, int addr) {
    int32_t e = 0;
    if (prec == FP16 || prec == BFP16) {
        e = 32;
    } else if (prec == FP32) {
        e = 16;
    } else {
        QK_ASSERT_AT(false, __func__, 48, "0", "prec (0x%d) \n\n", prec);
    }
    // For n = 1, c = 64, h = 4, w = 10 in FP32 starting in lane 0 this is one lane group times
    // ceil(40 / 16) = 3 cycles, and the work is two operations per element, 5120.
    int32_t cycles = mul32(mul32(n, lanes(c, addr)), ceil32(mul32(h, w), e));
    int32_t work = mul32(mul32(mul32(mul32(2, n), c), h), w);
    return bd_result32(cycles, (double)work);
}

atomic_profile_t atomic_fused_cmp_get_profile(int n, int c, int h, int w, int prec, int addr) {
    QK_ASSERT_AT(prec_known(prec), __func__, 81, "0", "prec (0x%d) \n\n", prec);
    int32_t e = get_eu_num(prec);
    // The constant 2 doubles the cost of each group. Only the outer product is 64-bit: h * w still
    // wraps in 32 bits, and so does the work below.
    int64_t cycles = mul64({lanes(c, addr), 2, n, ceil32(mul32(h, w), e)});
    int32_t work = mul32(mul32(mul32(n, c), h), w);
    return bd_result64(cycles, (double)work);
}

atomic_profile_t atomic_sfu_get_profile(int n, int c, int h, int w, int sfu_op, int prec,
                                        int taylor_num, int addr) {
    // k is how often the tensor is charged: taylor_num for the Taylor ops, 1 for the norm op, 30
    // for RSQ. It multiplies the cycles but not the work, so efficiency falls as k grows.
    int32_t k = 0;
    if (sfu_op == SFU_TAYLOR_4X || sfu_op == SFU_TAYLOR) {
        k = taylor_num;
    } else if (sfu_op == SFU_NORM) {
        k = 1;
    } else if (sfu_op == SFU_RSQ) {
        k = 30;
    } else {
        QK_ASSERT_AT(false, __func__, 119, "0", "none.");
    }
    int32_t e = 0;
    if (prec == FP16 || prec == INT16 || prec == BFP16) {
        e = 32;
    } else if (prec == FP32 || prec == INT32) {
        e = 16;
    } else {
        QK_ASSERT_AT(false, __func__, 129, "0", "prec (0x%d) \n\n", prec);
    }
    int32_t cycles = mul32(mul32(mul32(k, n), lanes(c, addr)), ceil32(mul32(h, w), e));
    int32_t work = mul32(mul32(mul32(n, c), h), w);
    return bd_result32(cycles, (double)work);
}

atomic_profile_t atomic_mm_get_profile(int rows, int lane_dim, int cols_per_lane, int last_w,
                                       int l_lanes, int l_w, int inner_len, int prec, int addr,
                                       int has_bias, int transposed, int accumulate) {
    int32_t e = 0;
    if (prec == INT8) {
        e = 64;
    } else if (prec == FP32 || prec == INT32) {
        e = 16;
    } else if (prec == INT16) {
        e = 32;
    } else {
        QK_ASSERT_AT(false, __func__, 177, "0", "prec (0x%d) \n\n", prec);
    }
    // Inner length of the product: every lane but the last holds l_w columns and the last holds
    // last_w, so l_w = 8, l_lanes = 3 and last_w = 5 give 21. When transposed, inner_len is taken
    // as passed.
    int32_t k = transposed ? inner_len : add32(last_w, mul32(l_w, sub32(l_lanes, 1)));
    int32_t extra = bit(has_bias) + bit(accumulate);
    int64_t cycles =
        mul64({rows, lanes(lane_dim, addr), add32(k, extra), ceil32(cols_per_lane, e)});
    // A dot product of length k takes k multiplications and k - 1 additions, hence 2k - 1, or 41
    // for k = 21; bias and accumulation add one each.
    int32_t work = mul32(mul32(mul32(rows, lane_dim), cols_per_lane),
                         add32(sub32(mul32(2, k), 1), extra));
    return bd_result64(cycles, (double)work);
}

atomic_profile_t atomic_mm2_get_profile(int dim0, int dim1, int inner_len0, int inner_len1,
                                        int sub_type, int prec, int accumulate) {
    int32_t e = 0;
    if (prec == INT8) {
        e = 64;
    } else if (prec == FP16 || prec == BFP16) {
        e = 32;
    } else {
        QK_ASSERT_AT(false, __func__, 219, "0", "prec (0x%d) \n\n", prec);
    }
    int32_t k = 0;
    if (sub_type == 4) {
        k = inner_len0;
    } else if (sub_type == 5 || sub_type == 6) {
        k = inner_len1;
    } else {
        QK_ASSERT_AT(false, __func__, 247, "0", "none.");
    }
    // Results are charged in blocks of 64 by 4: dim0 = 100, dim1 = 10 and k = 130 in INT8 cost 2 *
    // 3 * 3 = 18 cycles. No address is passed, so the start lane has no effect.
    int32_t cycles = mul32(mul32(ceil32(dim0, 64), ceil32(dim1, 4)), ceil32(k, e));
    int32_t work = mul32(mul32(dim0, dim1), add32(sub32(mul32(2, k), 1), bit(accumulate)));
    return bd_result32(cycles, (double)work);
}

atomic_profile_t atomic_vec_corr_get_profile(int n, int c, int h, int w, int addr, int prec0,
                                             int prec1, int prec2) {
    int32_t e0 = get_eu_num(prec0);
    int32_t e1 = get_eu_num(prec1);
    int32_t e2 = get_eu_num(prec2);
    // The lowest of the three element rates sets the pace, so one wide operand slows the whole
    // instruction.
    int32_t e = std::min(std::min(e0, e1), e2);
    int64_t cycles = mul64({n, lanes(c, addr), ceil32(mul32(h, w), e)});
    int32_t work = mul32(mul32(mul32(n, c), h), w);
    return bd_result64(cycles, (double)work);
}

atomic_profile_t atomic_ar_get_profile(int n, int c, int h, int w, int res_stride, int res_mode,
                                       int res_enable, int opd0_stride, int opd0_mode,
                                       int opd0_enable, int opd1_stride, int opd1_mode,
                                       int opd1_enable, int opd0_addr, int opd1_addr,
                                       int res_addr, int prec0, int prec1, int prec2,
                                       int div_iter, int ar_op) {
    int32_t e0 = get_eu_num(prec0);
    int32_t e1 = get_eu_num(prec1);
    int32_t e2 = get_eu_num(prec2);
    int32_t e = std::min(std::min(e0, e1), e2);
    int32_t f0 = group_factor(opd0_stride, opd0_mode, opd0_enable, w, e);
    int32_t f1 = group_factor(opd1_stride, opd1_mode, opd1_enable, w, e);
    int32_t fr = group_factor(res_stride, res_mode, res_enable, w, e);
    int64_t base = mul64({n, lanes(c, res_addr), ceil32(mul32(h, w), e)});
    int32_t opd_sum = add32(f0, f1);
    int64_t cycles = 0;
    // A division costs 8 * div_iter + 7 per group, 31 for three iterations, unless the operand or
    // result factors are larger. Address conflicts add nothing to it.
    if (ar_op == AR_DIV) {
        int32_t per_group = std::max(std::max(add32(mul32(8, div_iter), 7), opd_sum), fr);
        cycles = mul64({base, per_group});
    } else {
        // A conflict means equal start addresses; a partial overlap between different addresses is
        // not charged.
        int32_t conflict = 0;
        if (conflicts_with_both(ar_op))
            conflict = res_addr == opd0_addr || res_addr == opd1_addr;
        else if (conflicts_with_opd0(ar_op))
            conflict = res_addr == opd0_addr;
        // Operand factors add up, while the result factor counts only if it exceeds their sum. The
        // floor of 1 keeps an op with everything disabled from costing 0.
        int32_t per_group = std::max(std::max(opd_sum, 1), fr);
        cycles = mul64({base, per_group, 1 + conflict});
    }
    int32_t work = mul32(mul32(mul32(n, c), h), w);
    return bd_result64(cycles, (double)work);
}

atomic_profile_t atomic_pool_depthwise_get_profile(int n, int c, int h, int w, int kh, int kw,
                                                   int p7, int p8, int pd_op, int addr,
                                                   int prec) {
    QK_ASSERT_AT(prec_known(prec), __func__, 618, "0", "prec (0x%d) \n\n", prec);
    int32_t e = get_eu_num(prec);
    // With kh = 1 each row is rounded up by itself, otherwise the plane is rounded up once: h = 4,
    // w = 10 and e = 16 give 4 against 3.
    int32_t u = kh == 1 ? mul32(h, ceil32(w, e)) : ceil32(mul32(h, w), e);
    // Both p7 and p8 must be at least 2 for the factor 3; one alone leaves the cost unchanged.
    int32_t strided = std::min(p7, p8) >= 2 ? 3 : 1;
    int64_t cycles = mul64({kh, kw, n, lanes(c, addr), u, strided});
    // A maximum over the window takes kh * kw - 1 comparisons, while the other ops count kh * kw
    // multiplications plus one addition fewer: 8 against 17 for a 3 by 3 window.
    int32_t ops = (pd_op == PD_MAX || pd_op == PD_ROI_MAX) ? sub32(mul32(kh, kw), 1)
                                                           : sub32(mul32(mul32(2, kh), kw), 1);
    double work = (double)n * c * h * w * ops;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_rqdq_get_profile(int src_addr, int /*unused*/, int dst_addr, int n, int c,
                                         int h, int w) {
    // The shift compares 16 KiB blocks, lane number included, and sharing one doubles the cost:
    // 0x4000 and 0x7FFF are in the same block, 0x8000 is in the next.
    int32_t same_bank = (dst_addr >> 14) == (src_addr >> 14) ? 2 : 1;
    int64_t cycles = mul64({n, ceil32(mul32(h, w), 16), lanes(c, dst_addr), same_bank});
    int32_t work = mul32(mul32(mul32(n, c), h), w);
    return bd_result64(cycles, (double)work);
}

atomic_profile_t atomic_cw_trans_get_profile(int n, int c, int h, int w, int prec, int kind) {
    QK_ASSERT_AT(prec_known(prec), __func__, 718, "0", "prec (0x%d) \n\n", prec);
    int32_t e = get_eu_num(prec);
    int32_t x = 0;
    // Only the chosen dimension enters the cycles and the work; the other one of w and c has no
    // influence on the estimate.
    if (kind == 0) {
        x = w;
    } else if (kind == 1) {
        x = c;
    } else {
        QK_ASSERT_AT(false, __func__, 726, "0", "none.");
    }
    int64_t cycles = mul64({h, n, ceil32(x, e)});
    double work = (double)h * n * x;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_conv_get_profile(int n, int oc, int h, int w, int ic, int kh, int kw,
                                         int prec) {
    int32_t m = 0, s = 0;
    // m counts input-channel groups and s is how many points of the h * w plane are handled
    // together. For ic = 100, the 16-bit types give m = 4 and INT8 gives 2, both with s = 4, while
    // FP32 and INT32 take single channels, m = 100, with s = 16.
    if (prec == FP16 || prec == INT16 || prec == BFP16) {
        m = ceil32(ic, 32);
        s = 4;
    } else if (prec == FP32 || prec == INT32) {
        m = ic;
        s = 16;
    } else if (prec == INT8) {
        m = ceil32(ic, 64);
        s = 4;
    } else {
        printf(" prec: %d \n", prec);
        QK_ASSERT_AT(false, __func__, 776, "0", "none.");
    }
    int64_t cycles = mul64({kh, kw, n, ceil32(oc, 64), m, ceil32(mul32(h, w), s)});
    double work = 2.0 * oc * n * h * w * kh * kw * ic;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_sg_get_profile(int n, int c, int h, int size, int sg_op, int /*unused*/,
                                       int addr) {
    int64_t b = mul64({n, h, lanes(c, addr)});
    int64_t cycles = 0;
    switch (sg_op) {
    case 0: case 1: case 3: case 4: case 5: case 6: case 8: case 9: case 10:
        cycles = b;
        break;
    case 2: {
        // size packs two 16-bit factors, and the unsigned cast keeps sign bits out of the upper
        // one: 0x00030005 gives x = 5 and y = 3, so the cost is 15 times b.
        int64_t x = (uint32_t)size & 0xffff;
        int64_t y = (uint32_t)size >> 16;
        cycles = mul64({n, h, x, y, lanes(c, addr)});
        break;
    }
    case 7:
        cycles = b / 4;
        break;
    case 13: case 14: case 16:
        cycles = mul64({3, b}) / 2;
        break;
    case 15:
        cycles = mul64({3, b});
        break;
    default:
        QK_ASSERT_AT(false, __func__, 859, "0", "sg_op (0x%d) \n\n", sg_op);
    }
    // b / 4 truncates to 0 for b below 4, and an empty shape gives 0 as well; the minimum of one
    // cycle avoids a division by zero in the efficiency.
    if (cycles == 0) cycles = 1;
    double work = (double)n * c * h;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_sgl_get_profile(int p1, int c, int p3, int p4, int /*unused*/, int prec,
                                        int addr) {
    int32_t e = get_eu_num(prec);
    int64_t cycles = mul64({ceil32(p3, e), lanes(c, addr), 2, p4, p1});
    double work = (double)c * p1 * p4 * p3;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_lane_bc_get_profile(int n, int c, int oc, int h, int w, int prec,
                                            int src_addr, int dst_addr) {
    int32_t e = get_eu_num(prec);
    int32_t same_bank = (src_addr >> 14) == (dst_addr >> 14) ? 2 : 1;
    // Cycles follow c and the destination's start lane while the work counts oc channels, so a
    // larger oc raises the efficiency and not the cost.
    int64_t cycles = mul64({n, lanes(c, dst_addr), ceil32(mul32(h, w), e), same_bank});
    double work = (double)oc * n * h * w;
    return bd_result64(cycles, work);
}

atomic_profile_t atomic_static_bc_get_profile(int p1, int p2, int prec) {
    // p1 enters the work but not the cycles, so efficiency grows with it.
    int32_t cycles = ceil32(p2, get_eu_num(prec));
    return bd_result32(cycles, (double)p2 * p1);
}

atomic_profile_t atomic_dis_bc_get_profile(int p1, int prec) {
    int32_t cycles = ceil32(p1, get_eu_num(prec));
    return bd_result32(cycles, (double)p1);
}

// ---- DMA ----------------------------------------------------------------------------

atomic_profile_t atomic_gdma_tensor_get_profile(int n, int c, int h, int w, int, int, int prec,
                                                int direction, int, int, int stride11,
                                                int stride12, int stride13, int stride14, int, int,
                                                int, int, int stride_enable) {
    float bw = 0.0f;
    if (direction == 0) {
        bw = 58.0f;
    } else if (direction == 1) {
        bw = 44.0f;
    } else if (direction == 2 || direction == 3) {
        bw = 28.0f;
    } else {
        QK_ASSERT_AT(false, __func__, 1213,
                     "(direction == 0) || (direction == 1) || (direction == 3) || (direction == 2)",
                     "none.");
    }
    if (stride_enable == 0) {
        // With strides disabled the passed values must not count, so dense ones replace them and
        // the test below picks the whole plane as the run.
        stride11 = stride12 = 1;
        stride13 = stride14 = w;
    }
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(mul32(mul32(n, c), h), w), s);
    // run is the contiguous stretch in bytes: a plane if both row strides equal w, a row if
    // stride11 and stride12 are 1, otherwise a single element. With h = 2, w = 16 and 4-byte
    // elements a dense plane is 128 bytes, which halves the rate from 58 to 29.
    int32_t run = s;
    if (stride13 == w && stride14 == w)
        run = mul32(mul32(w, h), s);
    else if (stride11 == 1 && stride12 == 1)
        run = mul32(w, s);
    bw = run_bandwidth(bw, run);
    float cycles = (float)bytes / bw * 1.073741824f;
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_matrix_get_profile(int p1, int p2, int p3, int, int, int prec,
                                                int direction, int flag) {
    float bw = 0.0f;
    if (direction == 0) {
        bw = 58.0f;
    } else if (direction == 1) {
        bw = 44.0f;
    } else {
        QK_ASSERT_AT(false, __func__, 1271, "(direction == 0) || (direction == 1)", "none.");
    }
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(p1, p2), s);
    // The run length comes from p3 while the total is p1 * p2, so a small p3 raises the cost
    // without changing the bytes reported.
    bw = run_bandwidth(bw, mul32(p3, s));
    if (flag) bw = bw * 0.75f;
    float cycles = (float)mul32(mul32(p2, p1), s) / bw;
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_constant_get_profile(int n, int c, int h, int w, int, int, int prec,
                                                  int, int, int p10, int p11) {
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(mul32(mul32(n, c), h), w), s);
    int32_t elems = 1;
    // The run rule here has one stride per level: p11 equal to w joins the rows into a plane, p10
    // = 1 keeps a row together, and otherwise every element is a run of its own.
    if (w == p11)
        elems = mul32(h, w);
    else if (p10 == 1)
        elems = w;
    float bw = run_bandwidth(58.0f, mul32(s, elems));
    float cycles = (float)mul32(mul32(mul32(mul32(c, n), h), w), s) / bw;
    return dma_result(cycles, bytes, 0, prec, prec);
}

atomic_profile_t atomic_gdma_general_get_profile(int count, int, int, int prec) {
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(count, s);
    // The fraction is dropped on conversion, not rounded up: 100 elements of 4 bytes come to 6.25
    // and count as 6 cycles.
    float cycles = (float)mul32(s, count) / 64.0f;
    return dma_result(cycles, bytes, 0, prec, prec);
}

atomic_profile_t atomic_gdma_cw_trans_get_profile(int n, int c, int h, int w, int, int, int prec,
                                                  int direction) {
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(mul32(mul32(n, c), h), w), s);
    // No run-length reduction applies here; the strides are ignored and the direction alone
    // chooses the rate.
    float cycles = half_rate_cycles(mul32(mul32(mul32(mul32(c, n), h), w), s), direction);
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_masked_sel_get_profile(int n, int c, int h, int w, int, int,
                                                    int prec, int direction) {
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(mul32(mul32(n, c), h), w), s);
    // The full input is charged, since how many elements the mask selects is not an argument.
    float cycles = half_rate_cycles(mul32(mul32(mul32(mul32(c, n), h), w), s), direction);
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_nonzero_get_profile(int n, int c, int h, int w, int, int, int prec0,
                                                 int prec1, int direction) {
    // The wider of the two formats sizes both the cost and the reported bytes, and all elements
    // are charged because the number of nonzeros is not known here.
    int32_t s = std::max(elem_size(prec0), elem_size(prec1));
    int32_t bytes = mul32(mul32(mul32(mul32(n, c), h), w), s);
    float cycles = half_rate_cycles(mul32(mul32(mul32(mul32(c, n), h), w), s), direction);
    return dma_result(cycles, bytes, direction, prec0, prec1);
}

atomic_profile_t atomic_gdma_broadcast_get_profile(int p1, int p2, int p3, int, int, int,
                                                   int prec, int direction, int p9, int p10,
                                                   int p11, int p12) {
    QK_ASSERT_AT(direction == 0 || direction == 3, __func__, 1561,
                 "(direction == 0) || (direction == 3)", "none.");
    int32_t s = elem_size(prec);
    int32_t bytes = mul32(mul32(mul32(p1, p2), p3), s);
    int32_t run = s;
    if (p3 == p11 && p3 == p12)
        run = mul32(mul32(p2, p3), s);
    else if (p9 == 1 && p10 == 1)
        run = mul32(p3, s);
    // The base rate is 58 for both allowed directions, unlike the tensor transfer, where direction
    // 3 gets 28.
    float bw = run_bandwidth(58.0f, run);
    float cycles = (float)mul32(mul32(mul32(p2, p1), p3), s) / bw;
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_gather_get_profile(int p1, int, int p3, int p4, int, int, int prec,
                                                int direction) {
    int32_t s = elem_size(prec);
    // Sized by p1, p3 and p4; the unnamed second argument has no effect on the estimate.
    int32_t bytes = mul32(mul32(mul32(p1, p4), p3), s);
    float cycles = half_rate_cycles(mul32(mul32(mul32(p4, p1), p3), s), direction);
    return dma_result(cycles, bytes, direction, prec, prec);
}

atomic_profile_t atomic_gdma_scatter_get_profile(int p1, int p2, int p3, int, int, int, int prec,
                                                 int direction) {
    int32_t s = elem_size(prec);
    // Sized by p1, p2 and p3, where gather takes p4 in place of p2.
    int32_t bytes = mul32(mul32(mul32(p1, p2), p3), s);
    float cycles = half_rate_cycles(mul32(mul32(mul32(p2, p1), p3), s), direction);
    return dma_result(cycles, bytes, direction, prec, prec);
}

// ---- general DMA estimate --------------------------------------------------------

namespace {

// Odd quotient of a stride gap over one 4096-byte page (truncated to zero).
bool odd_pages(int32_t gap, int32_t elem_bytes) { return mul32(gap, elem_bytes) / 4096 % 2 != 0; }

}  // namespace

atomic_profile_t atomic_gdma_get_profile(int p1, int p2, int p3, int p4, int /*p5*/, int p6, int p7,
                                         int p8, uint64_t p9, int p10, int p11, int p12, int p13,
                                         int p14, int p15, int p16, int p17, int p18, int p19,
                                         int p20, int p21, int p22, int p23, int /*p24*/,
                                         int /*p25*/, int p26) {
    QK_ASSERT_AT((unsigned)p26 <= 8, __func__, 1027, "0", "gdma tpye (0x%d) \n\n", p26);

    // Fixed latency.
    bool special = (p16 & 0xff) != 0;
    int32_t latency = 0;
    if (special)
        latency = p13 == 1 ? 45 : 7;
    else
        latency = p13 == 1 ? 41 : (p13 == 0 || p13 == 2) ? 124 : 3;

    // Contiguity and path.
    bool contiguous = p12 == 0 && p14 == 0 && p15 == 0 && p17 == 1 && p18 == 1;
    bool path_a = p13 == 1 || p13 == 2 || (p13 == 0 && !special);
    float bw = path_a ? 29.565f : 32.0f;
    // At most one of the two factors is 2, as they need opposite values of path_a; with p13 = 3
    // both stay 1.
    int32_t k_factor = path_a && contiguous ? 2 : 1;
    int32_t l_factor = !path_a && contiguous && p13 != 3 ? 2 : 1;

    // Element bytes.
    int32_t h_bytes = 0;
    // The order of the tests makes the wider format win: codes 0 and 2 together give 4 bytes.
    if (p10 == 2 || p11 == 2)
        h_bytes = 4;
    else if (p10 == 1 || p11 == 1 || p10 == 3 || p11 == 3)
        h_bytes = 2;
    else if (p10 == 0 || p11 == 0)
        h_bytes = 1;
    else
        QK_ASSERT_AT(false, __func__, 1064, "0", "none.");

    // The global side in L2 SRAM halves the cost.
    bool l2 = false;
    // The bound is inclusive, so an address of exactly 4 GiB counts too. On the other path p9 has
    // no effect.
    if (path_a && p9 <= 0x100000000ull) {
        printf("*********** use L2 DDR: %llu ********\n", (unsigned long long)p9);
        l2 = true;
    }

    // Stride normalisation.
    if (p4 == 1) p17 = 1;
    // The stride over a dimension of size 1 is never stepped, so the dense product replaces it,
    // innermost first because each line uses the one before. With p1 = p2 = p3 = 1, p4 = 8 and p17
    // = 1 all three become 8. The contiguous flag was taken from p17 as passed, so it must stay
    // ahead of the reset to 1.
    int32_t s19 = p3 == 1 ? mul32(p17, p4) : p19;
    int32_t s21 = p2 == 1 ? mul32(p3, s19) : p21;
    int32_t s23 = p1 == 1 ? mul32(s21, p2) : p23;

    // Contiguous runs of the source and the destination, in elements.
    int32_t src_run = 0;
    // A strided row counts as its span from first to last element: p4 = 5 with p17 = 3 gives 13.
    // Otherwise rows join when s19 equals p4, and unless p13 is 1 or 3, planes join as well when
    // s21 equals p3 * s19.
    if (p17 != 1)
        src_run = add32(mul32(sub32(p4, 1), p17), 1);
    else if (p13 == 1 || p13 == 3)
        src_run = s19 == p4 ? mul32(p3, s19) : p4;
    else if (s19 != p4)
        src_run = p4;
    else
        src_run = s21 != mul32(p3, s19) ? mul32(p3, s19) : mul32(mul32(s19, p2), p3);

    int32_t dst_run = 0;
    // For p13 = 0 or 3 merging stops at p8 * p7; the other values can merge one level more when
    // p22 equals that product.
    if (p13 == 0 || p13 == 3)
        dst_run = p20 == p8 ? mul32(p8, p7) : p8;
    else if (p20 != p8)
        dst_run = p8;
    else
        dst_run = mul32(p8, p7) == p22 ? mul32(mul32(p20, p6), p7) : mul32(p8, p7);

    // At most one run is moved per cycle, so runs of 8 bytes limit the rate to 8 whatever bw
    // allows.
    float rate = std::min(
        bw, std::min((float)mul32(src_run, h_bytes), (float)mul32(dst_run, h_bytes)));

    // DRAM page crossings.
    int32_t page_penalty = 0;
    if (path_a && !contiguous && p13 != 1 && p13 != 3) {
        uint64_t end = p9 + (uint64_t)(int64_t)mul32(mul32(p1, s23), h_bytes);
        // Counts the page boundaries between start and end: from 0x1800 over 0x1000 bytes the page
        // index goes from 1 to 2, one crossing.
        int32_t pages = (int32_t)(uint32_t)((end >> 12) - (p9 >> 12));
        // For strided rows the count is lowered at each level whose gap gives an odd page
        // quotient: a gap of 5000 bytes gives 1 and qualifies, one of 9000 gives 2 and does not.
        if (p17 != 1) {
            if (odd_pages(sub32(s19, mul32(p17, p4)), h_bytes))
                pages = sub32(pages, mul32(mul32(sub32(p3, 1), p2), p1));
            if (odd_pages(sub32(s21, mul32(s19, p3)), h_bytes))
                pages = sub32(pages, mul32(sub32(p2, 1), p3));
            if (odd_pages(sub32(s23, mul32(s21, p2)), h_bytes)) pages = sub32(pages, sub32(p1, 1));
        }
        page_penalty = mul32(53, pages);
    }

    // With a stride the gaps are charged and reported too, so bytes is the span and not the
    // payload: 5 elements at stride 3 count as 13.
    int32_t src_elems = p17 != 1 ? add32(mul32(sub32(p4, 1), p17), 1) : p4;
    int32_t bytes = mul32(mul32(mul32(mul32(h_bytes, src_elems), p3), p2), p1);

    // The factors speed up the transfer alone, while the path and L2 scalings below also cover
    // latency and penalty. For 4096 bytes with p13 = 1, contiguous, not special and in long runs,
    // 4096 / 59.13 + 41 is about 110.3; the path scaling makes it 122.2, so 122 cycles, or 61 with
    // l2.
    float t = (float)bytes / ((rate * (float)k_factor) * (float)l_factor) + (float)latency +
              (float)page_penalty;
    if (path_a) t = t * 1.1079546f;
    if (l2) t = t * 0.5f;

    atomic_profile_t r = dma_result(t, bytes, p13, p10, p11);
    // Replaces the constant 1 set by dma_result, so in this estimate flag tells whether the L2
    // halving applied.
    r.flag = l2 ? 1 : 0;
    return r;
}
