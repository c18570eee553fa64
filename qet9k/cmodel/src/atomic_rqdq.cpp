// The requantisation family of the tensor engine (bd_func 4): float and
// integer requantisation (eu_type 0, 1) and float and integer dequantisation
// (3 through atomic_dq0, 4 through atomic_dq1).
//
// Every command maps each element of A (N x C x H x W, aligned) to one
// element of R with the parameters of its channel: constants from the
// command, or a per-channel tensor B of 32-bit words, (1, C, 1, k) aligned in
// the lanes of A. The element loops are instantiated per source type, result
// width and rounding mode, so no type or mode switch runs per element.
#include "atomic_rqdq.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "rqdq_fields.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_rqdq";

namespace {

using namespace qk::model;

enum : int { EU_RQ_F32 = 0, EU_RQ_I32 = 1, EU_DQ_F32 = 3, EU_DQ_I32 = 4 };
enum : int { SLOT_A, SLOT_B, SLOT_R, SLOT_CP };

// Parameters of one channel, the zero point already extended by the sign of
// the operand it belongs to (R for requantisation, A for dequantisation).
struct chan_param {
    float scale = 0.0f, offset = 0.0f;
    int64_t multiplier = 0;
    int shift = 0;
    int64_t zero_point = 0;
};

void fill_param(const uint32_t *cmd, RQDQ_PARAM *p) {
    memset(p, 0, sizeof(*p));
    auto f = [cmd](uint32_t id) { return (int32_t)get_reg_id_val(cmd, id); };
    p->N = f(RQDQ_N);
    p->C = f(RQDQ_C);
    p->H = f(RQDQ_H);
    p->W = f(RQDQ_W);
    p->B_is_const = f(RQDQ_B_CONST);
    p->A_sign = f(RQDQ_A_SIGN);
    p->R_sign = f(RQDQ_R_SIGN);
    p->A_prec = f(RQDQ_A_PREC);
    p->R_prec = f(RQDQ_R_PREC);
    p->A_addr = (uint32_t)get_reg_id_val(cmd, RQDQ_A_ADDR);
    p->B_addr = (uint32_t)get_reg_id_val(cmd, RQDQ_B_ADDR);
    p->R_addr = (uint32_t)get_reg_id_val(cmd, RQDQ_R_ADDR);
    p->param1 = (uint32_t)get_reg_id_val(cmd, RQDQ_PARAM1);
    p->round_mode = f(RQDQ_MODES);
    p->lane_mask = get_lane_mask(cmd);
}

float bits_float(uint32_t u) {
    float x;
    memcpy(&x, &u, 4);
    return x;
}

int64_t extend16(uint32_t bits, bool is_signed) {
    return is_signed ? (int64_t)(int16_t)(bits & 0xffff) : (int64_t)(uint16_t)(bits & 0xffff);
}

// 32-bit words of B per channel.
int b_words(int eu) { return eu == EU_RQ_I32 || eu == EU_DQ_I32 ? 3 : 2; }

// The parameters of a channel from its words: the two constant words, or the
// channel's words of B.
chan_param decode(int eu, const uint32_t *w, bool is_const, const RQDQ_PARAM *p) {
    chan_param q;
    switch (eu) {
    case EU_RQ_F32:
        q.scale = bits_float(w[0]);
        q.offset = bits_float(w[1]);
        break;
    case EU_RQ_I32:
        q.multiplier = (int32_t)w[0];
        q.shift = (int8_t)(w[1] & 0xff);
        q.zero_point = extend16(is_const ? w[1] >> 16 : w[2], p->R_sign != 0);
        break;
    case EU_DQ_F32:
        q.zero_point = extend16(w[0], p->A_sign != 0);
        q.scale = bits_float(w[1]);
        break;
    default:  // EU_DQ_I32
        q.zero_point = extend16(w[0], p->A_sign != 0);
        q.multiplier = (int32_t)w[1];
        q.shift = is_const ? (int)(int16_t)(w[0] >> 16) : (int)(int8_t)(w[2] & 0xff);
        break;
    }
    return q;
}

int64_t sat32(int64_t v) { return std::max<int64_t>(INT32_MIN, std::min<int64_t>(v, INT32_MAX)); }

// Calls f with the rounding mode 0..6 as a compile-time constant (7 for any
// other code: the shift floors).
template <typename F>
void dispatch_mode(int mode, F f) {
    switch (mode) {
    case 0: f(std::integral_constant<int, 0>{}); return;
    case 1: f(std::integral_constant<int, 1>{}); return;
    case 2: f(std::integral_constant<int, 2>{}); return;
    case 3: f(std::integral_constant<int, 3>{}); return;
    case 4: f(std::integral_constant<int, 4>{}); return;
    case 5: f(std::integral_constant<int, 5>{}); return;
    case 6: f(std::integral_constant<int, 6>{}); return;
    default: f(std::integral_constant<int, 7>{}); return;
    }
}

// Calls f with the element type of A: INT32 (always signed) and INT16 for
// requantisation, INT8 and INT16 for dequantisation (signed or unsigned by
// A_sign); void for a requantisation source of any other precision, whose
// elements count as 0.
template <typename F>
void dispatch_source(int prec, int sign, F f) {
    switch (prec) {
    case INT8:
        if (sign) f(std::type_identity<int8_t>{});
        else f(std::type_identity<uint8_t>{});
        return;
    case INT16:
        if (sign) f(std::type_identity<int16_t>{});
        else f(std::type_identity<uint16_t>{});
        return;
    case INT32: f(std::type_identity<int32_t>{}); return;
    default: f(std::type_identity<void>{}); return;
    }
}

// Calls f with the stored element type, by the width the result view uses.
template <typename F>
void dispatch_store(int width, F f) {
    switch (width) {
    case 1: f(std::type_identity<uint8_t>{}); return;
    case 2: f(std::type_identity<uint16_t>{}); return;
    default: f(std::type_identity<uint32_t>{}); return;
    }
}

// Clamp range of an integer result: -128..127 / 0..255 for INT8, INT32's own
// range for the INT32 result of integer dequantisation, else -32768..32767 /
// 0..65535.
struct clamp_range {
    int64_t lo, hi;
};

clamp_range store_range(int eu, const RQDQ_PARAM *p) {
    if (p->R_prec == INT8) return p->R_sign ? clamp_range{-128, 127} : clamp_range{0, 255};
    if (eu == EU_DQ_I32 && p->R_prec == INT32) return clamp_range{INT32_MIN, INT32_MAX};
    return p->R_sign ? clamp_range{-32768, 32767} : clamp_range{0, 65535};
}

// r[i] = f(a[i], parameters of i's channel) over the whole tensor, row by row.
template <typename TA, typename TR, typename F>
void for_rows(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp, F f) {
    const uint64_t HW = (uint64_t)p->H * p->W;
    const uint64_t C = (uint64_t)p->C;
    for (uint64_t n = 0; n < (uint64_t)p->N; n++)
        for (uint64_t c = 0; c < C; c++) {
            const uint64_t off = (n * C + c) * HW;
            const chan_param q = cp[c];
            TR *__restrict r = (TR *)R + off;
            if constexpr (std::is_void_v<TA>) {
                const TR v = f((int64_t)0, q);
                for (uint64_t k = 0; k < HW; k++) r[k] = v;
            } else {
                const TA *__restrict a = (const TA *)A + off;
                for (uint64_t k = 0; k < HW; k++) r[k] = f((int64_t)a[k], q);
            }
        }
}

// Written with min and max so that the element loops stay free of branches.
template <typename TR>
inline TR clamp_store(int64_t v, clamp_range cr) {
    return (TR)(uint64_t)std::max(cr.lo, std::min(v, cr.hi));
}

// ---------------------------------------------------------------------------
// The four computations.

void compute_rq_f32(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp,
                    int r_width) {
    const int i2f = p->round_mode & 7, f2i = p->round_mode >> 3;
    const clamp_range cr = store_range(EU_RQ_F32, p);
    const bool a32 = p->A_prec == INT32;
    dispatch_source(a32 || p->A_prec == INT16 ? p->A_prec : -1, p->A_sign, [&](auto ta) {
        using TA = typename decltype(ta)::type;
        dispatch_store(r_width, [&](auto tr) {
            using TR = typename decltype(tr)::type;
            for_rows<TA, TR>(A, R, p, cp, [&](int64_t a, const chan_param &q) {
                float x = a32 ? int32_to_fp32(a, i2f).fval : (float)a;
                x = x * q.scale;
                x = x + q.offset;
                fp32 v;
                v.fval = x;
                return clamp_store<TR>(fp32_to_int(v, f2i), cr);
            });
        });
    });
}

// The integer forms row by row: the shift direction and amount of the row's
// channel are settled once, outside the element loop. pre(a) gives the value
// that is multiplied (A, or A minus the zero point); post(v) what follows
// the 32-bit saturation of the shifted product.
template <typename TA, typename TR, int kMode, typename Pre, typename Post>
void int_rows(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp, Pre pre,
              Post post) {
    const uint64_t HW = (uint64_t)p->H * p->W;
    const uint64_t C = (uint64_t)p->C;
    for (uint64_t n = 0; n < (uint64_t)p->N; n++)
        for (uint64_t c = 0; c < C; c++) {
            const uint64_t off = (n * C + c) * HW;
            const chan_param q = cp[c];
            TR *__restrict r = (TR *)R + off;
            // A source of another precision reads as 0.
            using TE = std::conditional_t<std::is_void_v<TA>, int32_t, TA>;
            const TE *__restrict a = std::is_void_v<TA> ? nullptr : (const TE *)A + off;
            auto elem = [&](uint64_t k) -> int64_t {
                if constexpr (std::is_void_v<TA>) return pre((int64_t)0, q);
                else return pre((int64_t)a[k], q);
            };
            if (q.shift >= 64) {
                const TR v = post(0, q);
                for (uint64_t k = 0; k < HW; k++) r[k] = v;
            } else if (q.shift >= 0) {
                const int s = q.shift;
                for (uint64_t k = 0; k < HW; k++)
                    r[k] = post(sat32((int64_t)((uint64_t)(q.multiplier * elem(k)) << s)), q);
            } else {
                const int s = -q.shift > 63 ? 63 : -q.shift;
                for (uint64_t k = 0; k < HW; k++)
                    r[k] = post(sat32(right_shift_round_t<kMode>(q.multiplier * elem(k), s)), q);
            }
        }
}

void compute_rq_i32(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp,
                    int r_width) {
    const clamp_range cr = store_range(EU_RQ_I32, p);
    const int src = p->A_prec == INT32 || p->A_prec == INT16 ? p->A_prec : -1;
    dispatch_source(src, p->A_sign, [&](auto ta) {
        using TA = typename decltype(ta)::type;
        dispatch_store(r_width, [&](auto tr) {
            using TR = typename decltype(tr)::type;
            dispatch_mode(p->round_mode & 7, [&](auto mode_t) {
                constexpr int kMode = decltype(mode_t)::value;
                int_rows<TA, TR, kMode>(
                    A, R, p, cp, [](int64_t a, const chan_param &) { return a; },
                    [cr](int64_t v, const chan_param &q) {
                        return clamp_store<TR>(sat32(v + q.zero_point), cr);
                    });
            });
        });
    });
}

void compute_dq_f32(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp) {
    const int i2f = p->round_mode & 7;
    dispatch_source(p->A_prec, p->A_sign, [&](auto ta) {
        using TA = typename decltype(ta)::type;
        for_rows<TA, uint32_t>(A, R, p, cp, [i2f](int64_t a, const chan_param &q) {
            float x = int32_to_fp32(a - q.zero_point, i2f).fval;
            x = x * q.scale;
            return f32_bits(x);
        });
    });
}

void compute_dq_i32(const void *A, void *R, const RQDQ_PARAM *p, const chan_param *cp,
                    int r_width) {
    const clamp_range cr = store_range(EU_DQ_I32, p);
    dispatch_source(p->A_prec, p->A_sign, [&](auto ta) {
        using TA = typename decltype(ta)::type;
        dispatch_store(r_width, [&](auto tr) {
            using TR = typename decltype(tr)::type;
            dispatch_mode(p->round_mode & 7, [&](auto mode_t) {
                constexpr int kMode = decltype(mode_t)::value;
                int_rows<TA, TR, kMode>(
                    A, R, p, cp,
                    [](int64_t a, const chan_param &q) { return a - q.zero_point; },
                    [cr](int64_t v, const chan_param &) { return clamp_store<TR>(v, cr); });
            });
        });
    });
}

// ---------------------------------------------------------------------------
// The command: views, gathers, parameters, computation, scatter.

void check_size(const char *func, uint64_t elems, int width, const char *expr) {
    QK_ASSERT_AT(fits_local_memory(elems, width), func, __LINE__, expr, "none.");
}

void run(int node_idx, const RQDQ_PARAM *p, int eu, const char *func) {
    const uint64_t total = (uint64_t)p->N * p->C * p->H * p->W;
    if (total == 0) return;
    // Float dequantisation always stores FP32.
    const int r_prec = eu == EU_DQ_F32 ? FP32 : p->R_prec;
    tensor_info a_info, r_info, b_info;
    tensor_info_generate(p->N, p->C, p->H, p->W, p->A_addr, STRIDE_MODE_ALIGNED, nullptr,
                         p->A_prec, &a_info);
    tensor_info_generate(p->N, p->C, p->H, p->W, p->R_addr, STRIDE_MODE_ALIGNED, nullptr, r_prec,
                         &r_info);
    const int a_width = view_bytesize(p->A_prec), r_width = view_bytesize(r_prec);
    const int k = b_words(eu);
    check_size(func, total, a_width, "A fits local memory");
    check_size(func, total, r_width, "R fits local memory");
    if (!p->B_is_const)
        tensor_info_generate(1, p->C, 1, k, p->B_addr, STRIDE_MODE_ALIGNED, nullptr, INT32,
                             &b_info);

    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, func);
    void *A = arrays.get(SLOT_A, total, a_width);
    gather_data_from_lmem(mem, &a_info, A, false);
    // Every channel's parameters are written below before any is read.
    chan_param *cp =
        (chan_param *)arrays.get(SLOT_CP, (uint64_t)p->C, (int)sizeof(chan_param));
    if (p->B_is_const) {
        const uint32_t words[2] = {p->B_addr, p->param1};
        const chan_param q = decode(eu, words, true, p);
        for (int c = 0; c < p->C; c++) cp[c] = q;
    } else {
        uint32_t *B = (uint32_t *)arrays.get(SLOT_B, (uint64_t)p->C * k, 4);
        gather_data_from_lmem(mem, &b_info, B, false);
        for (int c = 0; c < p->C; c++) cp[(size_t)c] = decode(eu, B + (size_t)c * k, false, p);
    }
    void *R = arrays.get(SLOT_R, total, r_width);
    switch (eu) {
    case EU_RQ_F32: compute_rq_f32(A, R, p, cp, r_width); break;
    case EU_RQ_I32: compute_rq_i32(A, R, p, cp, r_width); break;
    case EU_DQ_F32: compute_dq_f32(A, R, p, cp); break;
    default: compute_dq_i32(A, R, p, cp, r_width); break;
    }
    scatter_data_to_lmem(mem, &r_info, R, p->lane_mask, true, false);
}

}  // namespace

void atomic_dq0(int node_idx, const RQDQ_PARAM *param) {
    QK_ASSERT_AT(param->A_prec == INT8 || param->A_prec == INT16, "atomic_dq0", __LINE__, "0",
                 "none.");
    run(node_idx, param, EU_DQ_F32, "atomic_dq0");
}

void atomic_dq1(int node_idx, const RQDQ_PARAM *param) {
    QK_ASSERT_AT(param->A_prec == INT8 || param->A_prec == INT16, "atomic_dq1", __LINE__, "0",
                 "none.");
    run(node_idx, param, EU_DQ_I32, "atomic_dq1");
}

void atomic_rqdq(int node_idx, const uint32_t *cmd) {
    RQDQ_PARAM param;
    fill_param(cmd, &param);
    const int eu = (int)get_reg_id_val(cmd, BD_EU_TYPE);
    switch (eu) {
    case EU_RQ_F32:
    case EU_RQ_I32: run(node_idx, &param, eu, "atomic_rqdq"); return;
    case EU_DQ_F32: atomic_dq0(node_idx, &param); return;
    case EU_DQ_I32: atomic_dq1(node_idx, &param); return;
    default: QK_ASSERT_AT(false, "atomic_rqdq", __LINE__, "0", "none.");
    }
}
