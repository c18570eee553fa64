/*
 * Computes an element-wise activation over a local-memory tile, picking the operation by a numeric
 * code. The code indexes a table whose entry holds the accepted types, the coefficient check and
 * the functions to call. Simple operations run once over the whole tile. Composite ones go through
 * a batch loop, in which each step carves work areas out of the caller's scratch, loads its
 * constant tables behind them and then calls the composite. The exponential is also offered
 * separately, with all scratch addresses given by the caller.
 */
#include "nodechip_active.h"

#include "local_binary_util.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_bdc_sfu.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_active_local";

namespace {

// How a code is computed: one operation over the tile, or per batch group
// with one of the work-area layouts.
enum class act_group { refused, direct, exp, log, series, erf, gelu, log_sigmoid, soft_plus };

// The data types a code accepts.
enum class act_rule { any, fp, fp32 };

// Bundles the arguments of a direct operation so that all of them share one signature. The
// pointers are borrowed for the call, and coef may be null unless the entry has a coef_expr.
struct act_args {
    local_addr_t out, in, work;
    const dim4 *shape;
    data_type_t dtype;
    const float *coef;
};

// The exponential composites: (output, input, W1, W0, exp coefficients,
// exp table, shape) plus the coefficients of elu and swish.
using exp_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, local_addr_t, local_addr_t,
                        local_addr_t, const dim4 *, const float *);
// The log and series composites: (output, input, work, coefficients, shape).
using series_fn = void (*)(local_addr_t, local_addr_t, local_addr_t, local_addr_t,
                           const dim4 *);
using loader_fn = void (*)(local_addr_t);
using direct_fn = void (*)(const act_args &);

// One row of the activation table. The group decides which function pointer is set: direct for
// direct, exp for exp, series with loader for log and series. The remaining groups leave all four
// null, so the group must be tested before a pointer is called.
struct act_entry {
    act_group group;
    act_rule rule;
    const char *rule_expr;  // printed when the rule fails
    const char *coef_expr;  // non-null: the code needs coef, printed when it is missing
    direct_fn direct;
    exp_fn exp;
    series_fn series;
    loader_fn loader;       // coefficients of the log and series composites
};

// Adapts a composite without extra coefficients to exp_fn by dropping the last argument. A lambda
// without captures converts to a plain function pointer, which the table needs. The call passes W1
// before W0, so the parameter named w0 here receives the W1 area.
#define EXP_OP(fn)                                                                         \
    [](local_addr_t o, local_addr_t i, local_addr_t w0, local_addr_t w1, local_addr_t c,  \
       local_addr_t t, const dim4 *s, const float *) { fn(o, i, w0, w1, c, t, s); }

void round_as(const act_args &a, round_mode_t mode) {
    tpu_bdc_fp_round(a.out, a.in, a.shape, nullptr, nullptr, a.dtype, mode);
}

// Default text for exponential codes that bring no message of their own.
constexpr const char *kFp32Only = "dtype == DT_FP32 && \"active only support float32\"";
constexpr const char *kSeriesFp32 = "dtype == DT_FP32 && \"only support float32\"";

// Leaving out coef_expr marks the operation as needing no coefficients, so a null coef is then
// accepted.
act_entry direct(act_rule rule, const char *rule_expr, direct_fn fn,
                 const char *coef_expr = nullptr) {
    return {act_group::direct, rule, rule_expr, coef_expr, fn, nullptr, nullptr, nullptr};
}
// FP32 is the default rule; an entry that widens it must pass its own rule and text, as code 17
// does.
act_entry exp_group(exp_fn fn, act_rule rule = act_rule::fp32, const char *rule_expr = kFp32Only,
                    const char *coef_expr = nullptr) {
    return {act_group::exp, rule, rule_expr, coef_expr, nullptr, fn, nullptr, nullptr};
}
// The loader is fixed because the inverse hyperbolic functions in this group take the same
// logarithm coefficients as the logarithm itself.
act_entry log_group(series_fn fn, const char *rule_expr) {
    return {act_group::log, act_rule::fp32, rule_expr, nullptr,
            nullptr, nullptr, fn, tpu_bdc_load_fp32_log_coeff};
}
// Here the loader comes with each entry and must match its composite. Codes 20 and 21 share the
// arcsine coefficients.
act_entry series_group(series_fn fn, loader_fn loader) {
    return {act_group::series, act_rule::fp32, kSeriesFp32, nullptr, nullptr, nullptr, fn, loader};
}
// For composites whose scratch layout is unique: no function is stored, and the switch in
// active_local_perbatch calls the composite by group.
act_entry own_layout(act_group group, act_rule rule, const char *rule_expr) {
    return {group, rule, rule_expr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
act_entry refused() { return own_layout(act_group::refused, act_rule::any, nullptr); }

// The activation table, codes 0 to 34.
const act_entry &entry_of(int code) {
    // The position in the list is the activation code, so entries must not be reordered or
    // removed; an unsupported code keeps its slot through refused(). The table is built on the
    // first call. If ACTIVE_TYPE_COUNT exceeded the list, the tail would be zero-initialised,
    // which also means refused, the first enumerator.
    static const act_entry table[ACTIVE_TYPE_COUNT] = {
        exp_group(EXP_OP(tpu_bdc_fp32_tanh)),     // 0
        exp_group(EXP_OP(tpu_bdc_fp32_sigmoid)),  // 1
        refused(),                                // 2
        exp_group(EXP_OP(tpu_bdc_fp32_exp)),      // 3
        exp_group(
            [](local_addr_t o, local_addr_t i, local_addr_t w0, local_addr_t w1, local_addr_t c,
               local_addr_t t, const dim4 *s,
               const float *coef) { tpu_bdc_fp32_elu(o, i, w0, w1, c, t, coef[0], s); },
            act_rule::fp32, "dtype == DT_FP32 && \"active_elu only support float32\"",
            "coef!=((void *)0) && \"active_elu need 1 coeff.\""),  // 4
        direct(act_rule::fp32, "dtype == DT_FP32 && \"active_sqrt only support float32\"",
               [](const act_args &a) { tpu_bdc_fp_sqrt(a.out, a.in, a.shape, a.dtype); }),  // 5
        direct(act_rule::any, nullptr,
               [](const act_args &a) {
                   // The square is the input multiplied by itself, so no scratch is used.
                   tpu_bdc_fp_mul(a.out, a.in, a.in, a.shape, nullptr, nullptr, nullptr, a.dtype);
               }),  // 6
        direct(act_rule::fp32, "dtype == DT_FP32 && \"active_rsqrt only support float32\"",
               [](const act_args &a) { tpu_bdc_fp_rsqrt(a.out, a.in, a.shape, a.dtype); }),  // 7
        direct(act_rule::any, nullptr,
               [](const act_args &a) {
                   tpu_bdc_abs(a.out, a.in, a.shape, nullptr, nullptr, a.dtype);
               }),  // 8
        log_group(tpu_bdc_fp32_log, "dtype == DT_FP32 && \"active_ln only support float32\""),  // 9
        direct(act_rule::any, nullptr,
               [](const act_args &a) { round_as(a, RM_HALF_AWAY_FROM_ZERO); }),   // 10
        direct(act_rule::any, nullptr, [](const act_args &a) { round_as(a, RM_UP); }),    // 11
        direct(act_rule::any, nullptr, [](const act_args &a) { round_as(a, RM_DOWN); }),  // 12
        series_group(tpu_bdc_fp32_sin, tpu_bdc_load_fp32_sin_coeff),  // 13
        series_group(tpu_bdc_fp32_cos, tpu_bdc_load_fp32_cos_coeff),  // 14
        direct(act_rule::fp,
               "tpu_is_data_type_fp(dtype) && \"active_isfinite only support float type.\"",
               [](const act_args &a) {
                   // One of the direct operations that also write to the scratch, so work_addr
                   // must be valid even though no batch loop runs.
                   tpu_bdc_fp_isfinite(a.out, a.in, a.work, a.shape, a.dtype);
               }),  // 15
        exp_group(EXP_OP(tpu_bdc_fp32_mish)),  // 16
        exp_group(
            [](local_addr_t o, local_addr_t i, local_addr_t w0, local_addr_t w1, local_addr_t c,
               local_addr_t t, const dim4 *s,
               const float *coef) { tpu_bdc_fp32_swish(o, i, w0, w1, c, t, coef[0], s); },
            act_rule::any, nullptr, "coef!=((void *)0) && \"active_swish need 1 coeff.\""),  // 17
        direct(act_rule::fp,
               "tpu_is_data_type_fp(dtype) && \"active_hswish only support float type.\"",
               [](const act_args &a) {
                   tpu_bdc_fp_hswish(a.out, a.in, a.work, a.shape, a.dtype);
               }),  // 18
        exp_group(EXP_OP(tpu_bdc_fp32_silu)),                                // 19
        series_group(tpu_bdc_fp32_arcsin, tpu_bdc_load_fp32_arcsin_coeff),  // 20
        series_group(tpu_bdc_fp32_arccos, tpu_bdc_load_fp32_arcsin_coeff),  // 21
        log_group(tpu_bdc_fp32_arcsinh,
                  "dtype == DT_FP32 && \"active_arcsinh only support float32\""),  // 22
        log_group(tpu_bdc_fp32_arccosh,
                  "dtype == DT_FP32 && \"active_arccosh only support float32\""),  // 23
        log_group(tpu_bdc_fp32_arctanh,
                  "dtype == DT_FP32 && \"active_arctanh only support float32\""),  // 24
        exp_group(EXP_OP(tpu_bdc_fp32_sinh)),                          // 25
        exp_group(EXP_OP(tpu_bdc_fp32_cosh)),                          // 26
        series_group(tpu_bdc_fp32_tan, tpu_bdc_load_fp32_tan_coeff),  // 27
        direct(act_rule::any, nullptr,
               [](const act_args &a) { tpu_bdc_sign(a.out, a.in, a.shape, a.dtype); }),  // 28
        own_layout(act_group::gelu, act_rule::any, nullptr),                           // 29
        own_layout(act_group::erf, act_rule::fp32,
                   "dtype == DT_FP32 && \"active_erf only support float32\""),  // 30
        direct(act_rule::fp,
               "tpu_is_data_type_fp(dtype) && \"active_hsigmoid only support float type.\"",
               [](const act_args &a) {
                   // The two coefficients are handed over in reverse: coef[1] comes before
                   // coef[0].
                   tpu_bdc_fp_hsigmoid(a.out, a.in, a.work, a.coef[1], a.coef[0], a.shape,
                                       a.dtype);
               },
               "coef!=((void *)0) && \"active_hsigmoid need 2 coeff.\""),  // 31
        own_layout(act_group::log_sigmoid, act_rule::fp32,
                   "dtype == DT_FP32 && \"active_logsigmoid only support float32\""),  // 32
        own_layout(act_group::soft_plus, act_rule::fp32,
                   "dtype == DT_FP32 && \"active_softplus only support float32\""),  // 33
        direct(act_rule::fp32, "dtype == DT_FP32 && \"active_softsign only support float32\"",
               [](const act_args &a) { tpu_bdc_fp32_softsign(a.out, a.in, a.shape); }),  // 34
    };
    // Codes below 0 or past the table get a refused entry instead of an out-of-bounds read, so
    // callers need no range check.
    static const act_entry none = refused();
    return code >= 0 && code < ACTIVE_TYPE_COUNT ? table[code] : none;
}

#undef EXP_OP

// The code's type and coefficient checks, under the assertion switch, in
// the name of func. False when the call must issue nothing.
bool passes_checks(const act_entry &e, const char *func, data_type_t dtype, const float *coef) {
    // A refused code returns false even when the assertion is switched off, so no null function
    // pointer is reached.
    if (e.group == act_group::refused) {
        QK_REQ_ASSERT_AT(false, func, __LINE__, "0 && \"not supported active type\"");
        return false;
    }
    // The fp rule accepts every floating-point type, while the fp32 rule demands DT_FP32 exactly.
    const bool type_ok = e.rule == act_rule::any ||
                         (e.rule == act_rule::fp ? tpu_is_data_type_fp(dtype) : dtype == DT_FP32);
    QK_REQ_ASSERT_AT(type_ok, func, __LINE__, e.rule_expr);
    if (e.coef_expr == nullptr) return true;
    QK_REQ_ASSERT_AT(coef != nullptr, func, __LINE__, e.coef_expr);
    // Repeats the test as the result, because with the assertion off the entry would otherwise
    // read coef[0] through a null pointer.
    return coef != nullptr;
}

using qk::align_up_u32;

// One batch group of a composite code: the work areas W0..W4 from the work
// address, the tables behind them, the composite.
void active_local_perbatch(local_addr_t input_addr, local_addr_t output_addr,
                           local_addr_t work_addr, const dim4 *shape, data_type_t dtype,
                           int active_type, int per_batch, const float *coef) {
    const act_entry &e = entry_of(active_type);
    // Composite codes are checked here, once per batch group, and reported in this function's
    // name; direct codes are checked by nodechip_active_local.
    if (!passes_checks(e, __func__, dtype, coef)) return;

    dim4 stride;
    tpu_aligned_stride(&stride, tpu_npu_index(input_addr), shape, DT_FP32);
    // Bytes one lane needs for a work copy of this group, counted in FP32 elements: n = 2 with a
    // batch stride of 48 gives 2 x 48 x 4 = 384.
    const uint32_t group_bytes = (uint32_t)shape->n * (uint32_t)stride.n * 4u;
    // Work areas start on an execution-unit row when running batch by batch, which packs them
    // tightly, and on a memory bank otherwise. With a = 64, W0 = 0 and 1000 bytes per group, W1 to
    // W4 fall at 1024, 2048, 3072 and 4096. W0 is used as given, without alignment.
    const uint32_t a = per_batch ? 4u * (uint32_t)tpu_eu_num(DT_FP32)
                                 : (uint32_t)(tpu_local_mem_size_per_npu() / tpu_bank_num());
    const local_addr_t W0 = work_addr, W1 = align_up_u32(W0 + group_bytes, a),
                       W2 = align_up_u32(W1 + group_bytes, a), W3 = align_up_u32(W2 + group_bytes, a),
                       W4 = align_up_u32(W3 + group_bytes, a);
    const local_addr_t out = output_addr, in = input_addr;

    switch (e.group) {
    case act_group::exp: {
        // Only W0 and W1 are work areas here; W2 holds the coefficients in 128 reserved bytes with
        // the table behind them. W2 = 2048 puts T at 2176.
        const local_addr_t T = align_up_u32(W2 + 128, 64);
        tpu_bdc_load_fp32_exp_coeff(W2);
        tpu_bdc_load_fp32_exp_table(T);
        e.exp(out, in, W1, W0, W2, T, shape, coef);
        break;
    }
    case act_group::log:
    case act_group::series: {
        // These composites need a single work area, so the coefficients follow W0 directly at
        // 64-byte alignment, whatever a is.
        const local_addr_t Lc = align_up_u32(W0 + group_bytes, 64);
        e.loader(Lc);
        e.series(out, in, W0, Lc, shape);
        break;
    }
    case act_group::erf: {
        // Three tables are stacked from W2, and X behind them is an extra work area into which
        // nothing is loaded. W2 = 2048 gives T = 2176, E = 2944 and X = 3008, the last rounded up
        // from 2984. Changing a reserved size moves everything behind it.
        const local_addr_t T = align_up_u32(W2 + 128, 64), E = align_up_u32(T + 768, 64),
                           X = align_up_u32(E + 40, 64);
        tpu_bdc_load_fp32_exp_coeff(W2);
        tpu_bdc_load_fp32_exp_table(T);
        tpu_bdc_load_fp32_erf_coeff(E);
        tpu_bdc_fp32_erf(out, in, W1, W0, X, W2, E, T, shape);
        break;
    }
    case act_group::gelu: {
        // W2 and W3 are work areas too, so the tables start only at W4. W4 = 4096 gives E = 4224
        // and T = 4288.
        const local_addr_t E = align_up_u32(W4 + 128, 64), T = align_up_u32(E + 40, 64);
        tpu_bdc_load_fp32_exp_coeff(W4);
        tpu_bdc_load_fp32_erf_coeff(E);
        tpu_bdc_load_fp32_exp_table(T);
        tpu_bdc_fp32_gelu(out, in, W1, W0, W2, W3, W4, E, T, shape);
        break;
    }
    case act_group::log_sigmoid: {
        // The exponential table comes before the logarithm coefficients, so 768 bytes are reserved
        // for it.
        const local_addr_t T = align_up_u32(W2 + 128, 64), Lc = align_up_u32(T + 768, 64);
        tpu_bdc_load_fp32_exp_coeff(W2);
        tpu_bdc_load_fp32_exp_table(T);
        tpu_bdc_load_fp32_log_coeff(Lc);
        tpu_bdc_fp32_log_sigmoid(out, in, W1, W0, W2, T, Lc, shape);
        break;
    }
    case act_group::soft_plus: {
        // The reverse order of log_sigmoid: the logarithm coefficients take 128 bytes and the
        // table comes last. W2 = 2048 gives Lc = 2176 and T = 2304.
        const local_addr_t Lc = align_up_u32(W2 + 128, 64), T = align_up_u32(Lc + 128, 64);
        tpu_bdc_load_fp32_exp_coeff(W2);
        tpu_bdc_load_fp32_log_coeff(Lc);
        tpu_bdc_load_fp32_exp_table(T);
        tpu_bdc_fp32_softplus(out, in, W1, W0, W2, Lc, T, 1.0f, shape);
        break;
    }
    // Not reached by refused codes, which returned above, nor by direct ones, which never enter
    // the batch loop.
    default: break;
    }
}

}  // namespace

void nodechip_active_local(local_addr_t input_addr, local_addr_t output_addr,
                           local_addr_t work_addr, const dim4 *shape, data_type_t dtype,
                           int active_type, int per_batch, const float *coef) {
    const act_entry &e = entry_of(active_type);
    if (e.group == act_group::direct) {
        // The checks come before the empty test, so a direct code reports a bad type even for an
        // empty tile. Composite codes test for emptiness first and then issue and report nothing.
        if (!passes_checks(e, __func__, dtype, coef) || qk_local::has_empty_extent(*shape)) return;
        e.direct({output_addr, input_addr, work_addr, shape, dtype, coef});
        return;
    }
    // The batch loop: one step of all n batches, or one step per batch.
    if (qk_local::has_empty_extent(*shape)) return;
    const int n = shape->n;
    // Since n is not zero here, b is not zero either and the loop below ends.
    const int b = per_batch ? 1 : n;
    dim4 step = *shape;
    step.n = b;
    dim4 stride;
    // The stride is taken from the step's shape and the input's starting lane, and serves input
    // and output alike, so both must start in the same lane.
    tpu_aligned_stride(&stride, tpu_npu_index(input_addr), &step, DT_FP32);
    const uint32_t step_bytes = (uint32_t)stride.n * 4u;
    for (int j = 0; j < n; j += b) {
        // With a batch stride of 48 elements step_bytes is 192, so batch 3 starts 576 bytes in.
        // Without per_batch the loop runs once, at offset 0.
        const local_addr_t off = (local_addr_t)j * step_bytes;
        // Every step gets the same work_addr and reloads its tables there, so batch-by-batch
        // running needs scratch for one batch only, at the cost of repeated loads.
        active_local_perbatch(input_addr + off, output_addr + off, work_addr, &step, dtype,
                              active_type, per_batch, coef);
    }
}

// Runs the exponential without the table, type check or empty test above. The caller provides FP32
// data and four separate scratch areas; coefficients and table must be loaded before the composite
// reads them.
void nodechip_exp(local_addr_t input_addr, local_addr_t output_addr, local_addr_t work0_addr,
                  local_addr_t work1_addr, local_addr_t coeff_addr, local_addr_t table_addr, int n,
                  int c, int h, int w) {
    const dim4 shape = {n, c, h, w};
    tpu_bdc_load_fp32_exp_coeff(coeff_addr);
    tpu_bdc_load_fp32_exp_table(table_addr);
    tpu_bdc_fp32_exp(output_addr, input_addr, work0_addr, work1_addr, coeff_addr, table_addr,
                     &shape);
}
