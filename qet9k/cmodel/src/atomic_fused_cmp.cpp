// The fused compare-select instruction of the tensor engine (bd_func 13):
// command fields, views, constant filling and the per-element core. The
// core is instantiated per compare type and C/D element width, so no
// precision branch runs per element.
#include "atomic_fused_cmp.h"

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "cmp_fields.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"

// Runs one compare-select command on a node's local memory: A and B are compared element by
// element, the outcome picks C or D, and two of the five sub-types also yield the larger or
// smaller operand. atomic_fused_cmp decodes the registers into a fused_cmp_param and first tries
// fused_cmp_direct, which computes in place, one channel row at a time. When that declines, the
// inputs are gathered into host arrays, computed in one call and scattered back. Both routes end
// in fused_cmp_core, which turns the run-time precision, sign and C/D width into template
// arguments. FP32 with 4-byte C and D can start in an AVX2 loop, and the element loop finishes the
// rest.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_fused_cmp";

namespace qk::model {

namespace {

// ---------------------------------------------------------------------------
// Element views of the compare types.

inline bool nan16(uint32_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff); }
// The exponent must be all ones and the fraction nonzero, so 0x7f80 (infinity) is no NaN while
// 0x7fc0 is. The sign bit is not looked at.
inline bool nan_bf16(uint32_t h) { return (h & 0x7f80) == 0x7f80 && (h & 0x7f); }
// Same test on the 32-bit layout: 0x7f800000 is infinity and gives false, 0x7fc00000 gives true.
inline bool nan32(uint32_t u) { return (u & 0x7f800000) == 0x7f800000 && (u & 0x7fffff); }

// Storage of an A/B element of compare type T.
template <int T>
using ab_elem_t = std::conditional_t<(T == CM_INT8 || T == CM_UINT8), uint8_t,
                                     std::conditional_t<(T == CM_INT16 || T == CM_UINT16 ||
                                                         T == CM_FP16 || T == CM_BF16),
                                                        uint16_t, uint32_t>>;

// These types compare by float value with separate NaN rules. The others compare through int_val,
// except CM_UNKNOWN, which the compare functions handle before either branch.
template <int T>
constexpr bool is_float_t = T == CM_FP16 || T == CM_BF16 || T == CM_FP32;

// Integer value of an element by T.
template <int T>
inline int64_t int_val(uint32_t v) {
    // The narrowing cast drops the upper bits and sets the sign: 0xff is -1 as CM_INT8 and 255 as
    // CM_UINT8. Returning int64_t holds both the int32 and the uint32 range, so 0xffffffff stays
    // 4294967295 for CM_UINT32.
    if constexpr (T == CM_INT8) return (int8_t)v;
    else if constexpr (T == CM_UINT8) return (uint8_t)v;
    else if constexpr (T == CM_INT16) return (int16_t)v;
    else if constexpr (T == CM_UINT16) return (uint16_t)v;
    else if constexpr (T == CM_INT32) return (int32_t)v;
    else return (uint32_t)v;
}

// For the float types only; the last branch treats whatever is not FP16 or BF16 as FP32, so
// callers check is_float_t first.
template <int T>
inline bool is_nan(uint32_t v) {
    if constexpr (T == CM_FP16) return nan16(v & 0xffff);
    else if constexpr (T == CM_BF16) return nan_bf16(v & 0xffff);
    else return nan32(v);
}

// Float value of an element by T (FP16 widened exactly, BF16 shifted).
template <int T>
inline float float_val(uint32_t v) {
    // BF16 is the upper half of an FP32 pattern, so the shift is exact: 0x3f80 becomes 0x3f800000,
    // which is 1.0.
    if constexpr (T == CM_FP16) return bits_f32(f16_widen((uint16_t)v));
    else if constexpr (T == CM_BF16) return bits_f32((v & 0xffff) << 16);
    else return bits_f32(v);
}

// The bits that belong to the element, used to compare NaNs. The 16-bit types are masked because
// ab_lt and ab_eq pass a whole u32, whose upper half must not make two equal patterns differ.
template <int T>
inline uint32_t pattern(uint32_t v) {
    if constexpr (T == CM_FP16 || T == CM_BF16) return v & 0xffff;
    else return v;
}

// Strictly greater. A NaN on either side gives false, so the select forms then take D.
template <int T>
inline bool gt(uint32_t a, uint32_t b) {
    if constexpr (T == CM_UNKNOWN) return false;
    else if constexpr (is_float_t<T>) {
        if (is_nan<T>(a) || is_nan<T>(b)) return false;
        return float_val<T>(a) > float_val<T>(b);
    } else {
        return int_val<T>(a) > int_val<T>(b);
    }
}

// Strictly less, but with a NaN on either side it turns into "the patterns differ". A NaN against
// 1.0 is therefore less in both orders, and a NaN against its own bit pattern is not. gt does not
// mirror this, so lt(a, b) cannot be replaced by gt(b, a).
template <int T>
inline bool lt(uint32_t a, uint32_t b) {
    if constexpr (T == CM_UNKNOWN) return false;
    else if constexpr (is_float_t<T>) {
        if (is_nan<T>(a) || is_nan<T>(b)) return pattern<T>(a) != pattern<T>(b);
        return float_val<T>(a) < float_val<T>(b);
    } else {
        return int_val<T>(a) < int_val<T>(b);
    }
}

// Numbers compare by value, so +0 equals -0. With a NaN involved the bit patterns decide, so two
// identical NaNs are equal, unlike in the C++ operator.
template <int T>
inline bool eq(uint32_t a, uint32_t b) {
    if constexpr (T == CM_UNKNOWN) return false;
    else if constexpr (is_float_t<T>) {
        if (is_nan<T>(a) || is_nan<T>(b)) return pattern<T>(a) == pattern<T>(b);
        return float_val<T>(a) == float_val<T>(b);
    } else {
        return int_val<T>(a) == int_val<T>(b);
    }
}

// BF16 and FP32 operands of max / min: an exponent of zero becomes a zero
// of its sign.
template <int T>
inline uint32_t flush(uint32_t v) {
    // A BF16 denormal such as 0x8001 becomes 0x8000, negative zero. NaNs and infinities have a
    // nonzero exponent and pass unchanged, so the NaN tests may follow the flush. FP16 falls to
    // the last branch and keeps its denormals.
    if constexpr (T == CM_BF16) return (v & 0x7f80) ? v : (v & 0x8000);
    else if constexpr (T == CM_FP32) return (v & 0x7f800000) ? v : (v & 0x80000000u);
    else return v;
}

// Returns b on a tie and whenever either operand is a NaN, even if b is the ordinary number. For
// BF16 and FP32 the returned pattern is the flushed one, so a denormal operand comes out as a
// signed zero.
template <int T>
inline uint32_t max_of(uint32_t a, uint32_t b) {
    if constexpr (T == CM_UNKNOWN) return 0;
    else if constexpr (is_float_t<T>) {
        a = flush<T>(a);
        b = flush<T>(b);
        if (is_nan<T>(a) || is_nan<T>(b)) return b;
        return float_val<T>(a) > float_val<T>(b) ? a : b;
    } else {
        return int_val<T>(a) > int_val<T>(b) ? a : b;
    }
}

// Returns b on a tie of ordinary values, but a when either operand is a NaN: with differing
// patterns a is picked, and with equal patterns both choices are the same bits. So the NaN case
// favours the opposite operand from max_of.
template <int T>
inline uint32_t min_of(uint32_t a, uint32_t b) {
    if constexpr (T == CM_UNKNOWN) return 0;
    else if constexpr (is_float_t<T>) {
        a = flush<T>(a);
        b = flush<T>(b);
        if (is_nan<T>(a) || is_nan<T>(b)) return pattern<T>(a) != pattern<T>(b) ? a : b;
        return float_val<T>(a) < float_val<T>(b) ? a : b;
    } else {
        return int_val<T>(a) < int_val<T>(b) ? a : b;
    }
}

// ---------------------------------------------------------------------------
// The element loops.

template <typename E>
void fill(void *buf, uint64_t count, uint32_t value) {
    E *p = (E *)buf;
    // The cast keeps the low bits of the register value: 0x1234 fills a one-byte buffer with 0x34.
    const E v = (E)value;
    for (uint64_t i = 0; i < count; i++) p[i] = v;
}

// Widths other than 1 and 2 write four bytes per element, so the buffer must hold count elements
// of that size.
void fill_const(void *buf, uint64_t count, uint32_t value, int width) {
    if (width == 1) fill<uint8_t>(buf, count, value);
    else if (width == 2) fill<uint16_t>(buf, count, value);
    else fill<uint32_t>(buf, count, value);
}

// flush<CM_FP32> of eight elements.
__attribute__((target("avx2"))) inline __m256i flush_f32_avx2(__m256i v) {
    // Lanes whose exponent field is zero become all ones, which covers both zeros and denormals;
    // the blend below then keeps just their sign bit.
    const __m256i zero_exp = _mm256_cmpeq_epi32(
        _mm256_and_si256(v, _mm256_set1_epi32(0x7f800000)), _mm256_setzero_si256());
    return _mm256_blendv_epi8(v, _mm256_and_si256(v, _mm256_set1_epi32((int)0x80000000u)),
                              zero_exp);
}

// FP32 operands with 4-byte C and D over whole groups of eight on AVX2:
// the element loop's compares on the processor's (which read denormals
// under the same flags), the NaN rules by the bit patterns, max / min on
// the flushed operands. Returns how many leading elements it did.
template <uint32_t kOp>
__attribute__((target("avx2"))) uint64_t core_f32_avx2(const uint32_t *A, const uint32_t *B,
                                                       const uint32_t *C, const uint32_t *D,
                                                       uint32_t *R0, uint32_t *R1, uint64_t n) {
    uint64_t i = 0;
    // Stops while a whole group still fits, so with n = 20 it handles 16 elements and returns 16;
    // the caller's element loop does the last four. Inputs of a group are loaded before its
    // results are stored, so a one-result form may write over its own input.
    for (; i + 8 <= n; i += 8) {
        const __m256i ai = _mm256_loadu_si256((const __m256i *)(A + i));
        const __m256i bi = _mm256_loadu_si256((const __m256i *)(B + i));
        const __m256 a = _mm256_castsi256_ps(ai), b = _mm256_castsi256_ps(bi);
        // Lanes where A or B is a NaN. The NaN rules of eq and lt need this mask, since an ordered
        // compare yields false there.
        const __m256 unord = _mm256_cmp_ps(a, b, _CMP_UNORD_Q);
        // Equality of the raw bits, taken as integers because a float compare would call two
        // identical NaNs unequal.
        const __m256 same = _mm256_castsi256_ps(_mm256_cmpeq_epi32(ai, bi));
        __m256 sel;
        // Greater needs no NaN term, as the ordered compare is already false for a NaN. Equal adds
        // lanes that are unordered with the same bits, and less adds those unordered with
        // different bits, matching eq and lt.
        if constexpr (kOp == CMP_GREATER_SEL || kOp == CMP_MAX_GREATER_SEL)
            sel = _mm256_cmp_ps(a, b, _CMP_GT_OQ);
        else if constexpr (kOp == CMP_EQUAL_SEL)
            sel = _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_EQ_OQ), _mm256_and_ps(unord, same));
        else
            sel = _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_LT_OQ), _mm256_andnot_ps(same, unord));
        const __m256i c = _mm256_loadu_si256((const __m256i *)(C + i));
        const __m256i d = _mm256_loadu_si256((const __m256i *)(D + i));
        // Takes C where the mask is set and D elsewhere. Each mask lane is all ones or all zeros,
        // so the bytewise blend moves whole elements.
        const __m256i picked = _mm256_blendv_epi8(d, c, _mm256_castps_si256(sel));
        if constexpr (kOp == CMP_MAX_GREATER_SEL || kOp == CMP_MIN_LESS_SEL) {
            // Only the maximum or minimum sees flushed operands; sel above was computed from the
            // unflushed ones, as the element loop calls gt and lt on the raw A and B.
            const __m256i af = flush_f32_avx2(ai), bf = flush_f32_avx2(bi);
            const __m256 fa = _mm256_castsi256_ps(af), fb = _mm256_castsi256_ps(bf);
            // A where it is greater (maximum), or less or either a NaN (minimum).
            const __m256 take_a = kOp == CMP_MAX_GREATER_SEL
                                      ? _mm256_cmp_ps(fa, fb, _CMP_GT_OQ)
                                      : _mm256_cmp_ps(fa, fb, _CMP_NGE_UQ);
            _mm256_storeu_si256((__m256i *)(R0 + i),
                                _mm256_blendv_epi8(bf, af, _mm256_castps_si256(take_a)));
            _mm256_storeu_si256((__m256i *)(R1 + i), picked);
        } else {
            _mm256_storeu_si256((__m256i *)(R0 + i), picked);
        }
    }
    return i;
}

// Turns the run-time sub-type into a template argument, so it is not tested per group. The
// processor must have AVX2; core_t checks that before calling. An unlisted sub-type returns 0,
// leaving all elements to the element loop.
uint64_t core_f32_vector(const void *A, const void *B, const void *C, const void *D, void *R0,
                         void *R1, uint64_t n, uint32_t op) {
    const uint32_t *a = (const uint32_t *)A, *b = (const uint32_t *)B, *c = (const uint32_t *)C,
                   *d = (const uint32_t *)D;
    uint32_t *r0 = (uint32_t *)R0, *r1 = (uint32_t *)R1;
    switch (op) {
    case CMP_MAX_GREATER_SEL: return core_f32_avx2<CMP_MAX_GREATER_SEL>(a, b, c, d, r0, r1, n);
    case CMP_GREATER_SEL: return core_f32_avx2<CMP_GREATER_SEL>(a, b, c, d, r0, r1, n);
    case CMP_EQUAL_SEL: return core_f32_avx2<CMP_EQUAL_SEL>(a, b, c, d, r0, r1, n);
    case CMP_MIN_LESS_SEL: return core_f32_avx2<CMP_MIN_LESS_SEL>(a, b, c, d, r0, r1, n);
    case CMP_LESS_SEL: return core_f32_avx2<CMP_LESS_SEL>(a, b, c, d, r0, r1, n);
    default: return 0;
    }
}

// Computes n elements for one compare type and one C/D width. The one-result forms write R0 in the
// C/D width and do not use R1, so it may be null. The two-result forms write R0 in the A/B width
// and R1 in the C/D width. For CM_UNKNOWN the compares are false and max_of and min_of give 0, so
// the selects yield D. A sub-type outside the five writes nothing.
template <int T, typename CD>
void core_t(const void *A_, const void *B_, const void *C_, const void *D_, void *R0_, void *R1_,
            uint64_t n, uint32_t op, bool vector_form) {
    using AB = ab_elem_t<T>;
    // Codes 6 and 7 move four bytes per element.
    using ABs = std::conditional_t<T == CM_UNKNOWN, uint32_t, AB>;
    // Index of the first element still to do. It stays 0 unless the vector loop has taken a
    // leading part.
    uint64_t i0 = 0;
    if constexpr (T == CM_FP32 && sizeof(CD) == 4) {
        // The two-result forms read A and B after writing R0: only results
        // apart from them take the vector form.
        const bool two = op == CMP_MAX_GREATER_SEL || op == CMP_MIN_LESS_SEL;
        if (vector_form && cpu_has_avx2() && !(two && (R0_ == A_ || R0_ == B_)))
            i0 = core_f32_vector(A_, B_, C_, D_, R0_, R1_, n, op);
    }
    const ABs *A = (const ABs *)A_, *B = (const ABs *)B_;
    const CD *C = (const CD *)C_, *D = (const CD *)D_;
    switch (op) {
    case CMP_MAX_GREATER_SEL: {
        ABs *R0 = (ABs *)R0_;
        CD *R1 = (CD *)R1_;
        for (uint64_t i = i0; i < n; i++) {
            // R0[i] is stored before A[i] and B[i] are read again for the select, which shows when
            // R0 is the array of B: with A = 3 and B = 1, B becomes 3, gt(3, 3) is false and R1
            // gets D rather than C. The vector loop loads first and would give C, hence the
            // pointer test above.
            R0[i] = (ABs)max_of<T>(A[i], B[i]);
            R1[i] = gt<T>(A[i], B[i]) ? C[i] : D[i];
        }
        break;
    }
    case CMP_MIN_LESS_SEL: {
        ABs *R0 = (ABs *)R0_;
        CD *R1 = (CD *)R1_;
        for (uint64_t i = i0; i < n; i++) {
            // With A a NaN and B = 1.0, R0 gets the NaN and R1 gets C. With the two swapped, R0
            // gets 1.0 and R1 again gets C, since lt is true for differing patterns in either
            // order.
            R0[i] = (ABs)min_of<T>(A[i], B[i]);
            R1[i] = lt<T>(A[i], B[i]) ? C[i] : D[i];
        }
        break;
    }
    case CMP_GREATER_SEL: {
        CD *R0 = (CD *)R0_;
        for (uint64_t i = i0; i < n; i++) R0[i] = gt<T>(A[i], B[i]) ? C[i] : D[i];
        break;
    }
    case CMP_EQUAL_SEL: {
        CD *R0 = (CD *)R0_;
        for (uint64_t i = i0; i < n; i++) R0[i] = eq<T>(A[i], B[i]) ? C[i] : D[i];
        break;
    }
    case CMP_LESS_SEL: {
        CD *R0 = (CD *)R0_;
        for (uint64_t i = i0; i < n; i++) R0[i] = lt<T>(A[i], B[i]) ? C[i] : D[i];
        break;
    }
    default:
        break;
    }
}

// Second step of the dispatch: the type is already fixed, and the C/D width picks the
// instantiation. Widths other than 1 and 2 use four-byte elements.
template <int T>
void core_cd(const void *A, const void *B, const void *C, const void *D, void *R0, void *R1,
             uint64_t n, uint32_t op, int cd_width, bool vector_form) {
    if (cd_width == 1) core_t<T, uint8_t>(A, B, C, D, R0, R1, n, op, vector_form);
    else if (cd_width == 2) core_t<T, uint16_t>(A, B, C, D, R0, R1, n, op, vector_form);
    else core_t<T, uint32_t>(A, B, C, D, R0, R1, n, op, vector_form);
}

// The command straight on local memory, channel row by channel row, when
// that writes exactly the bytes of the gather, compute and scatter road: every
// tensor contiguous and inside its lanes, the results apart from each other,
// an input either apart from the results or (for the one-result forms, whose
// element loop reads element i before it writes it) the very view of the
// result. Constants fill one row's buffer. False, with nothing touched, for
// any other command.
struct cmp_tensors {
    // addr holds A, B, C, D in that order, which the loops over k in fused_cmp_direct rely on. For
    // a constant operand the entry is the constant itself and must not be used as an address.
    uint32_t N, C, H, W;
    uint32_t addr[4], R0_addr, R1_addr;
    uint64_t lane_mask;
};

bool fused_cmp_direct(local_mem *mem, const fused_cmp_param &p, const cmp_tensors &t) {
    // An empty command and one run with the data dump enabled are left to the gather road.
    if (p.count == 0 || bdc_data_dump_enabled()) return false;
    const uint32_t op = p.op;
    const bool two = op == CMP_MAX_GREATER_SEL || op == CMP_MIN_LESS_SEL;
    const int ab_prec = (int)p.AB_prec, cd_prec = (int)p.CD_prec;
    const int32_t zeros[4] = {0, 0, 0, 0};
    direct_view r0, r1, in[4];
    // R0 holds the maximum or minimum in the two-result forms and so has the A/B precision;
    // otherwise it holds C or D elements and has theirs.
    if (!direct_view_of(t.N, t.C, t.H, t.W, t.R0_addr, STRIDE_MODE_ALIGNED, zeros,
                        two ? ab_prec : cd_prec, &r0) ||
        !direct_blocks_apart(r0))
        return false;
    if (two && (!direct_view_of(t.N, t.C, t.H, t.W, t.R1_addr, STRIDE_MODE_ALIGNED, zeros,
                                cd_prec, &r1) ||
                !direct_blocks_apart(r1) || !direct_apart(r0, r1)))
        return false;
    const uint32_t is_const[4] = {p.A_is_const, p.B_is_const, p.C_is_const, p.D_is_const};
    const int modes[4] = {(int)p.A_short_str, (int)p.B_short_str, STRIDE_MODE_ALIGNED,
                          STRIDE_MODE_ALIGNED};
    for (int k = 0; k < 4; k++) {
        // A constant has no view, so in[k] stays unset and must not be read later; the row loop
        // tests is_const again for that reason.
        if (is_const[k]) continue;
        if (!direct_view_of(t.N, t.C, t.H, t.W, t.addr[k], modes[k], zeros,
                            k < 2 ? ab_prec : cd_prec, &in[k]))
            return false;
        // Sharing R0's view is accepted for one result only. In the two-result forms an input in
        // R0's place would be overwritten before the select reads it.
        const bool on_r0 = !two && direct_same_view(in[k], r0);
        if (!on_r0 && !direct_apart(in[k], r0)) return false;
        if (two && !direct_apart(in[k], r1)) return false;
    }
    // Widened before the multiply so that a large H times W does not wrap at 32 bits.
    const uint64_t hw = (uint64_t)t.H * t.W;
    const int widths[4] = {view_bytesize(ab_prec), view_bytesize(ab_prec), view_bytesize(cd_prec),
                           view_bytesize(cd_prec)};
    command_arrays arrays(QK_SRC_PATH, "atomic_fused_cmp");
    void *fill[4] = {};
    for (int k = 0; k < 4; k++)
        if (is_const[k]) fill[k] = arrays.get(k, hw, widths[k]);
    // Same command with the count of a single row. The constant flags are copied too, so
    // fused_cmp_core fills the constant buffers again on each row, and they need hw elements, not
    // the full count.
    fused_cmp_param row = p;
    row.count = hw;
    for (uint32_t n = 0; n < t.N; n++)
        for (uint32_t c = 0; c < t.C; c++) {
            // Channels run over the lanes from R0's start lane and wrap; the mask form of the
            // modulo needs NPU_NUM to be a power of two. With 8 lanes, start lane 6 and c = 3 give
            // 9 & 7 = 1.
            const uint32_t lane = (r0.start_lane + c) & (NPU_NUM - 1);
            // A lane whose mask bit is clear is skipped before anything is computed, so its result
            // bytes keep their old contents.
            if (!((t.lane_mask >> lane) & 1)) continue;
            void *ops[4];
            for (int k = 0; k < 4; k++)
                ops[k] = is_const[k] ? fill[k] : direct_block(mem, in[k], n, c);
            fused_cmp_core(ops[0], ops[1], ops[2], ops[3], direct_block(mem, r0, n, c),
                           two ? direct_block(mem, r1, n, c) : nullptr, &row);
        }
    return true;
}

}  // namespace

// Run-time entry to gt for a caller holding the type as a value. The whole u32 is passed and the
// template picks out the bits of the type. A type not listed gives false.
bool ab_gt(DataUnion a, DataUnion b, int t) {
    switch (t) {
    case CM_INT8: return gt<CM_INT8>(a.u32, b.u32);
    case CM_UINT8: return gt<CM_UINT8>(a.u32, b.u32);
    case CM_INT16: return gt<CM_INT16>(a.u32, b.u32);
    case CM_UINT16: return gt<CM_UINT16>(a.u32, b.u32);
    case CM_INT32: return gt<CM_INT32>(a.u32, b.u32);
    case CM_UINT32: return gt<CM_UINT32>(a.u32, b.u32);
    case CM_FP16: return gt<CM_FP16>(a.u32, b.u32);
    case CM_BF16: return gt<CM_BF16>(a.u32, b.u32);
    case CM_FP32: return gt<CM_FP32>(a.u32, b.u32);
    default: return false;
    }
}

// As ab_gt, for lt: with a NaN in either operand the result is true when the bit patterns differ.
bool ab_lt(DataUnion a, DataUnion b, int t) {
    switch (t) {
    case CM_INT8: return lt<CM_INT8>(a.u32, b.u32);
    case CM_UINT8: return lt<CM_UINT8>(a.u32, b.u32);
    case CM_INT16: return lt<CM_INT16>(a.u32, b.u32);
    case CM_UINT16: return lt<CM_UINT16>(a.u32, b.u32);
    case CM_INT32: return lt<CM_INT32>(a.u32, b.u32);
    case CM_UINT32: return lt<CM_UINT32>(a.u32, b.u32);
    case CM_FP16: return lt<CM_FP16>(a.u32, b.u32);
    case CM_BF16: return lt<CM_BF16>(a.u32, b.u32);
    case CM_FP32: return lt<CM_FP32>(a.u32, b.u32);
    default: return false;
    }
}

// As ab_gt, for eq: identical NaN patterns count as equal, while an unknown type gives false even
// for identical operands.
bool ab_eq(DataUnion a, DataUnion b, int t) {
    switch (t) {
    case CM_INT8: return eq<CM_INT8>(a.u32, b.u32);
    case CM_UINT8: return eq<CM_UINT8>(a.u32, b.u32);
    case CM_INT16: return eq<CM_INT16>(a.u32, b.u32);
    case CM_UINT16: return eq<CM_UINT16>(a.u32, b.u32);
    case CM_INT32: return eq<CM_INT32>(a.u32, b.u32);
    case CM_UINT32: return eq<CM_UINT32>(a.u32, b.u32);
    case CM_FP16: return eq<CM_FP16>(a.u32, b.u32);
    case CM_BF16: return eq<CM_BF16>(a.u32, b.u32);
    case CM_FP32: return eq<CM_FP32>(a.u32, b.u32);
    default: return false;
    }
}

// Computes p->count elements from packed arrays. A constant operand still needs a writable buffer
// of that many elements, because its contents are overwritten with the constant before the
// compare. Setting element_loop keeps the AVX2 loop out of use.
void fused_cmp_core(void *A, void *B, void *C, void *D, void *R0, void *R1,
                    const fused_cmp_param *p) {
    const int ab_w = view_bytesize((int)p->AB_prec), cd_w = view_bytesize((int)p->CD_prec);
    if (p->A_is_const) fill_const(A, p->count, p->A_const, ab_w);
    if (p->B_is_const) fill_const(B, p->count, p->B_const, ab_w);
    if (p->C_is_const) fill_const(C, p->count, p->C_const, cd_w);
    if (p->D_is_const) fill_const(D, p->count, p->D_const, cd_w);
    const uint64_t n = p->count;
    const uint32_t op = p->op;
    const bool vf = !p->element_loop;
    // Precision and sign together name the compare type. A pair that maps to none of the listed
    // types runs as CM_UNKNOWN, which selects D and gives 0 as maximum or minimum.
    switch (get_dtype((int)p->AB_prec, (int)p->sign)) {
    case CM_INT8: core_cd<CM_INT8>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_UINT8: core_cd<CM_UINT8>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_INT16: core_cd<CM_INT16>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_UINT16: core_cd<CM_UINT16>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_INT32: core_cd<CM_INT32>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_UINT32: core_cd<CM_UINT32>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_FP16: core_cd<CM_FP16>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_BF16: core_cd<CM_BF16>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    case CM_FP32: core_cd<CM_FP32>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    default: core_cd<CM_UNKNOWN>(A, B, C, D, R0, R1, n, op, cd_w, vf); break;
    }
}

}  // namespace qk::model

void atomic_fused_cmp(int node_idx, const uint32_t *cmd) {
    using namespace qk::model;
    auto f = [cmd](uint32_t id) { return (uint32_t)get_reg_id_val(cmd, id); };
    fused_cmp_param p{};
    const uint32_t N = f(CMP_N), C = f(CMP_C), H = f(CMP_H), W = f(CMP_W);
    // The cast on N makes the whole product 64-bit, so four 32-bit sizes do not wrap at the first
    // multiply.
    p.count = (uint64_t)N * C * H * W;
    p.A_is_const = f(CMP_A_CONST);
    p.B_is_const = f(CMP_B_CONST);
    p.C_is_const = f(CMP_C_CONST);
    p.D_is_const = f(CMP_D_CONST);
    const uint32_t A_addr = f(CMP_A_ADDR), B_addr = f(CMP_B_ADDR);
    const uint32_t C_addr = f(CMP_C_ADDR), D_addr = f(CMP_D_ADDR);
    const uint32_t R0_addr = f(CMP_R0_ADDR), R1_addr = f(CMP_R1_ADDR);
    // The address registers serve two purposes: for an operand flagged constant the same field
    // carries the value. Both readings are stored, and the flags decide which one is used.
    p.A_const = A_addr;
    p.B_const = B_addr;
    p.C_const = C_addr;
    p.D_const = D_addr;
    p.A_short_str = f(CMP_A_SHORT_STR);
    p.B_short_str = f(CMP_B_SHORT_STR);
    p.AB_prec = f(CMP_AB_PREC);
    p.CD_prec = f(CMP_CD_PREC);
    p.sign = f(CMP_SIGN);
    p.op = f(BD_EU_TYPE);
    const int op = (int)p.op;
    // A sub-type the engine does not have would leave the results unfilled.
    QK_ASSERT_AT(((op) <= 26) && ((op) >= 22), "atomic_fused_cmp", __LINE__,
                 "((op) <= 26) && ((op) >= 22)", "none.");
    const bool two = op == CMP_MAX_GREATER_SEL || op == CMP_MIN_LESS_SEL;
    const int ab_prec = (int)p.AB_prec, cd_prec = (int)p.CD_prec;
    const int ab_w = view_bytesize(ab_prec), cd_w = view_bytesize(cd_prec);

    const cmp_tensors tensors = {N,      C,      H,       W, {A_addr, B_addr, C_addr, D_addr},
                                 R0_addr, R1_addr, get_lane_mask(cmd)};
    // True means the results are already in local memory. False means nothing was written, so the
    // full route below can start from unchanged inputs.
    if (fused_cmp_direct(get_local_mem(node_idx), p, tensors)) return;
    command_arrays arrays(QK_SRC_PATH, "atomic_fused_cmp");
    // Constant operands get arrays as well, because fused_cmp_core fills them. Each slot number
    // keeps its own operand or result, with R1's slot requested only for the two-result forms.
    void *A = arrays.get(0, p.count, ab_w);
    void *B = arrays.get(1, p.count, ab_w);
    void *Cb = arrays.get(2, p.count, cd_w);
    void *D = arrays.get(3, p.count, cd_w);
    void *R0 = arrays.get(4, p.count, two ? ab_w : cd_w);
    void *R1 = two ? arrays.get(5, p.count, cd_w) : nullptr;

    local_mem *mem = get_local_mem(node_idx);
    const int32_t zeros[4] = {0, 0, 0, 0};
    tensor_info info;
    // A constant is not gathered, since its register holds a value and not an address. info is one
    // shared descriptor, rebuilt before each transfer.
    if (!p.A_is_const) {
        tensor_info_generate(N, C, H, W, A_addr, (int)p.A_short_str, zeros, ab_prec, &info);
        gather_data_from_lmem(mem, &info, A, false);
    }
    if (!p.B_is_const) {
        tensor_info_generate(N, C, H, W, B_addr, (int)p.B_short_str, zeros, ab_prec, &info);
        gather_data_from_lmem(mem, &info, B, false);
    }
    if (!p.C_is_const) {
        tensor_info_generate(N, C, H, W, C_addr, STRIDE_MODE_ALIGNED, zeros, cd_prec, &info);
        gather_data_from_lmem(mem, &info, Cb, false);
    }
    if (!p.D_is_const) {
        tensor_info_generate(N, C, H, W, D_addr, STRIDE_MODE_ALIGNED, zeros, cd_prec, &info);
        gather_data_from_lmem(mem, &info, D, false);
    }

    // Runs after the inputs have been gathered and before any result is scattered, so tensors that
    // overlap in local memory do not disturb the compute.
    fused_cmp_core(A, B, Cb, D, R0, R1, &p);

    const uint64_t lane_mask = get_lane_mask(cmd);
    // The descriptor must use the precision the core wrote R0 in: A/B for a maximum or minimum,
    // C/D for a plain select.
    tensor_info_generate(N, C, H, W, R0_addr, STRIDE_MODE_ALIGNED, zeros, two ? ab_prec : cd_prec,
                         &info);
    scatter_data_to_lmem(mem, &info, R0, lane_mask, true, false);
    if (two) {
        tensor_info_generate(N, C, H, W, R1_addr, STRIDE_MODE_ALIGNED, zeros, cd_prec, &info);
        scatter_data_to_lmem(mem, &info, R1, lane_mask, true, false);
    }
}
