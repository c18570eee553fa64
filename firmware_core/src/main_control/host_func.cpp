// Processor-side arithmetic on host-resident shape data: the multi-index walk,
// broadcast binary operations, reductions, activations, ranges and same
// padding. Plain loops over 4-byte elements; no hardware command.
#include "host_func.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common_def.h"
#include "qk_fatal.h"

namespace {

// Results go back to the caller as a malloc'd buffer plus an output shape and rank. The data
// functions share one pattern: validate the shapes, size the output through shape_count, build
// row-major strides, then visit the elements with a do-while around increase_indice. That loop
// runs its body before it tests, so empty data has to be kept out of it, while rank 0 gives
// exactly one pass and so covers scalars. Some functions leave *out_data unwritten for an empty
// result, so callers must go by the returned shape. slice_data builds on stride_slice_dense_spec,
// and range_gen on range_gen_counted.
constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/host_func";
// Sizes the index and stride arrays on the stack, so a rank has to pass check_dims or check_shape
// before those arrays are filled.
constexpr int kMaxDims = 8;
constexpr int64_t kMaxOutBytes = INT32_MAX;

// Only the upper bound is tested; a rank of 0 or less passes, and loops over its dims then run
// zero times.
void check_dims(const char *func, int32_t dims) {
    QK_ASSERT_AT(dims <= kMaxDims, func, __LINE__, "dims <= 8", "dims=%d", dims);
}

// Element count of a shape (1 for dims <= 0). The product is computed in 64
// bits and clamped, so a huge shape cannot wrap into a small or empty count.
int64_t shape_count(const int32_t shape[], int32_t dims) {
    // Clamping after each factor keeps the magnitude at 2^31 or below, so the next product is at
    // most 2^62 and fits. {65536, 65536} would wrap to 0 in 32 bits; here it ends at 2^31. A later
    // extent of 0 still brings the count to 0.
    int64_t count = 1;
    for (int32_t i = 0; i < dims; i++) {
        count *= shape[i];
        if (count > kMaxOutBytes) count = kMaxOutBytes + 1;
        if (count < -kMaxOutBytes) count = -kMaxOutBytes - 1;
    }
    return count;
}

// Byte count of an output, refused when it does not fit the 32-bit signed
// range; 0 or less means an empty result.
int64_t out_bytes(const char *func, const int32_t shape[], int32_t dims) {
    // Four bytes per element, so the largest count accepted is 536870911. The clamped count times
    // 4 stays well inside 64 bits.
    const int64_t bytes = 4 * shape_count(shape, dims);
    QK_ASSERT_AT(bytes <= kMaxOutBytes, func, __LINE__, "out_bytes <= INT32_MAX",
                 "output of %lld bytes", (long long)bytes);
    return bytes;
}

// Returns uninitialised malloc memory; once stored in *out_data it belongs to the caller, who
// releases it with free.
void *alloc_out(const char *func, int64_t bytes) {
    void *p = malloc((size_t)bytes);
    QK_ASSERT_AT(p != nullptr, func, __LINE__, "out != NULL", "no memory for %lld bytes",
                 (long long)bytes);
    return p;
}

// Dense row-major element strides.
void row_major_strides(const int32_t shape[], int32_t dims, int64_t stride[]) {
    // Works from the last dim backwards: {2, 3, 4} gives strides {12, 4, 1}.
    int64_t s = 1;
    for (int32_t i = dims - 1; i >= 0; i--) {
        stride[i] = s;
        s *= shape[i];
    }
}

// Offsets count elements, not bytes. Going through memcpy puts no alignment or type demand on the
// caller's buffer.
float load_f32(const void *p, int64_t off) {
    float v;
    memcpy(&v, (const char *)p + 4 * off, 4);
    return v;
}

int32_t load_i32(const void *p, int64_t off) {
    int32_t v;
    memcpy(&v, (const char *)p + 4 * off, 4);
    return v;
}

void store_f32(void *p, int64_t off, float v) { memcpy((char *)p + 4 * off, &v, 4); }
void store_i32(void *p, int64_t off, int32_t v) { memcpy((char *)p + 4 * off, &v, 4); }

// Wrap-around integer arithmetic.
int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// Float to integer, truncating toward zero; out-of-range values saturate and
// NaN gives 0.
int32_t trunc_to_i32(float f) {
    if (std::isnan(f)) return 0;
    // 2^31 is the first float above the int32 range, since INT32_MAX itself has no float form. The
    // bounds must be tested before the cast, which is undefined for values out of range.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

int32_t int_div(int32_t a, int32_t b, int32_t op) {
    QK_ASSERT_AT(b != 0, "shape_binary_func", __LINE__, "b != 0",
                 "integer division by zero: binary_op=%d a=%d", op, a);
    // The true quotient 2^31 does not fit, and the division would be undefined; the wrapped value
    // is returned instead.
    if (a == INT32_MIN && b == -1) return INT32_MIN;
    return a / b;
}

int32_t int_rem(int32_t a, int32_t b, int32_t op) {
    QK_ASSERT_AT(b != 0, "shape_binary_func", __LINE__, "b != 0",
                 "integer division by zero: binary_op=%d a=%d", op, a);
    // A remainder by -1 is 0 for any a, and returning early avoids the undefined INT32_MIN % -1.
    if (b == -1) return 0;
    return a % b;
}

// Integer form of the binary operations; sums, differences and products wrap instead of
// overflowing. Codes 3 and 10009 share one division that truncates toward zero, so -7 by 2 gives
// -3, and the remainder under 10008 is then -1.
int32_t shape_binary_func(int32_t a, int32_t b, int32_t op) {
    switch (op) {
    case 0: return wrap_add(a, b);
    case 1: return wrap_sub(a, b);
    case 2: return wrap_mul(a, b);
    case 3: return int_div(a, b, op);
    case 4: return b >= a ? b : a;
    case 10000: return b <= a ? b : a;
    case 10001: return a > b;
    case 10002: return a >= b;
    case 10003: return a < b;
    case 10004: return a <= b;
    case 10005: return a == b;
    case 10006: return a != b;
    // Squared difference: 3 and 7 give 16.
    case 10007: {
        const int32_t d = wrap_sub(a, b);
        return wrap_mul(d, d);
    }
    case 10008: return int_rem(a, b, op);
    case 10009: return int_div(a, b, op);
    }
    QK_ASSERT_AT(false, "shape_binary_func", 73, "0", "not supported binary_op=%d\n", op);
    return 0;
}

// Float form of the same codes, with comparisons returning 1.0f or 0.0f. Codes 10008 and 10009
// have no case here and end in the assertion. Division by zero is not checked and follows float
// rules.
float shape_binary_func_fp(float a, float b, int32_t op) {
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    // When either operand is NaN the comparison is false and b is taken, so the order of the
    // operands matters.
    case 3: return a / b;
    case 4: return a > b ? a : b;
    case 10000: return a < b ? a : b;
    case 10001: return a > b ? 1.0f : 0.0f;
    case 10002: return a >= b ? 1.0f : 0.0f;
    case 10003: return a < b ? 1.0f : 0.0f;
    case 10004: return a <= b ? 1.0f : 0.0f;
    case 10005: return a == b ? 1.0f : 0.0f;
    case 10006: return a != b ? 1.0f : 0.0f;
    case 10007: return (a - b) * (a - b);
    }
    QK_ASSERT_AT(false, "shape_binary_func_fp", 107, "0", "not supported binary_op=%d\n", op);
    return 0.0f;
}

// Combines x into the running value r by the reduction method.
float reduce_core_fp(float r, float x, int32_t method) {
    // Methods 0 and 1 both accumulate a sum; reduce_data turns 0 into a mean by dividing at the
    // end. Methods 5 and 6 have no case because reduce_data sends them to the integer version,
    // even for float data.
    switch ((uint32_t)method) {
    case 0:
    case 1: return r + x;
    case 2: return r > x ? r : x;
    case 3: return r < x ? r : x;
    case 4: return r * x;
    case 7: return r + x * x;
    }
    QK_ASSERT_AT(false, "reduce_core", 363, "0 && reduce_method", "none.");
    return 0.0f;
}

// Unlike the float version this one also handles the logical methods: 5 stays 0 once a 0 was seen,
// and 6 stays 1 once a non-zero value was seen.
int32_t reduce_core_int(int32_t r, int32_t x, int32_t method) {
    switch ((uint32_t)method) {
    case 0:
    case 1: return wrap_add(r, x);
    case 2: return x >= r ? x : r;
    case 3: return x <= r ? x : r;
    case 4: return wrap_mul(r, x);
    // The logical methods test raw bit patterns (a float -0.0 is true).
    case 5: return r == 0 ? 0 : (x != 0 ? 1 : 0);
    case 6: return r != 0 ? 1 : (x != 0 ? 1 : 0);
    case 7: return wrap_add(r, wrap_mul(x, x));
    }
    QK_ASSERT_AT(false, "reduce_core", 363, "0 && reduce_method", "none.");
    return 0;
}

// The logical methods store the integers 1 and 0, also into float tensors.
bool is_logical_method(int32_t method) { return method == 5 || method == 6; }

// Layout operations: shapes of at most 8 dims with no negative extent (a
// negative extent names no element to move).
void check_shape(const char *func, const int32_t shape[], int32_t dims) {
    check_dims(func, dims);
    for (int32_t i = 0; i < dims; i++)
        QK_ASSERT_AT(shape[i] >= 0, func, __LINE__, "shape[i] >= 0", "shape[%d]=%d", i,
                     shape[i]);
}

// Row-major element offset of a multi-index.
int64_t offset_of(const int32_t index[], const int64_t stride[], int32_t dims) {
    // The int64 strides make each product 64-bit, so the offset does not wrap at 32 bits.
    int64_t off = 0;
    for (int32_t i = 0; i < dims; i++) off += index[i] * stride[i];
    return off;
}

// Moves 4 raw bytes, so the layout operations work on integers and floats alike without knowing
// the type.
void copy_elem(void *dst, int64_t d, const void *src, int64_t s) {
    memcpy((char *)dst + 4 * d, (const char *)src + 4 * s, 4);
}

}  // namespace

extern "C" {

// Steps the index like an odometer with the last dim fastest. For shape {2, 3}, [0, 2] becomes [1,
// 0] and returns 1; [1, 2] becomes [0, 0] and returns 0, which ends the caller's loop.
int32_t increase_indice(int32_t index[], const int32_t shape[], int32_t dims) {
    if (dims <= 0) return 0;
    for (int32_t i = dims - 1; i >= 0; i--) {
        index[i]++;
        if (index[i] < shape[i]) return 1;
        index[i] = 0;
    }
    return 0;
}

// The range covers the six comparisons, from greater-than (10001) to not-equal (10006).
int32_t is_logical_binary_op(int32_t binary_op) {
    return binary_op >= 10001 && binary_op <= 10006;
}

int32_t logical_dtype(void) { return QK_DTYPE_INT32; }

// Aligns the two shapes at their last dims, derives the common shape, then walks it once and reads
// each operand through strides that are zero where it repeats. Returns the output rank. An empty
// result returns early with out_shape filled in and *out_data not written.
int32_t broadcast_data(const void *a_data, const int32_t a_shape[], int32_t a_dims,
                       const void *b_data, const int32_t b_shape[], int32_t b_dims, int32_t dtype,
                       int32_t binary_op, void **out_data, int32_t out_shape[]) {
    static const char *const kFunc = "broadcast_data";
    check_dims(kFunc, a_dims);
    check_dims(kFunc, b_dims);
    const int32_t d = a_dims > b_dims ? a_dims : b_dims;
    int32_t A[kMaxDims], B[kMaxDims];
    for (int32_t i = d - 1; i >= 0; i--) {
        // The shorter shape gets leading 1s: a {3, 1} against b {2, 1, 4} becomes {1, 3, 1}
        // against {2, 1, 4}, and the output is {2, 3, 4}.
        A[i] = i >= d - a_dims ? a_shape[i - (d - a_dims)] : 1;
        B[i] = i >= d - b_dims ? b_shape[i - (d - b_dims)] : 1;
        QK_ASSERT_AT(A[i] == B[i] || A[i] == 1 || B[i] == 1, kFunc, __LINE__,
                     "a_shape[i] == b_shape[i] || a_shape[i] == 1 || b_shape[i] == 1",
                     "shapes do not broadcast at dim %d: %d and %d", i, A[i], B[i]);
        // An extent of 1 takes the other's: 0 against 1 is 0 (an empty
        // operand never broadcasts into elements it does not have).
        out_shape[i] = A[i] == 1 ? B[i] : A[i];
    }
    // Two scalars have no dims to multiply, so the size of a single element is given directly.
    const int64_t bytes = d <= 0 ? 4 : out_bytes(kFunc, out_shape, d);
    if (d >= 1 && bytes <= 0) return d;

    int64_t sa[kMaxDims], sb[kMaxDims], so[kMaxDims];
    row_major_strides(A, d, sa);
    row_major_strides(B, d, sb);
    row_major_strides(out_shape, d, so);
    for (int32_t i = 0; i < d; i++) {
        // A zero stride re-reads the same element along a stretched dim: {1, 3, 1} ends with
        // strides {0, 1, 0}. This has to follow row_major_strides, which fills in non-zero values.
        if (A[i] == 1) sa[i] = 0;
        if (B[i] == 1) sb[i] = 0;
    }
    void *out = alloc_out(kFunc, bytes);
    // Any type other than FP32 is read and written as 32-bit integers.
    const bool fp = dtype == QK_DTYPE_FP32;
    int32_t index[kMaxDims] = {0};
    do {
        int64_t oa = 0, ob = 0, oo = 0;
        for (int32_t i = 0; i < d; i++) {
            oa += index[i] * sa[i];
            ob += index[i] * sb[i];
            oo += index[i] * so[i];
        }
        if (fp)
            store_f32(out, oo,
                      shape_binary_func_fp(load_f32(a_data, oa), load_f32(b_data, ob), binary_op));
        else
            store_i32(out, oo,
                      shape_binary_func(load_i32(a_data, oa), load_i32(b_data, ob), binary_op));
    } while (increase_indice(index, out_shape, d));
    *out_data = out;
    return d;
}

// Walks the input once in storage order and folds each element into its output cell, then applies
// mean and scale in a second pass over the output. With {2, 3}, axis 1, method 0 and data 1 to 6,
// the sums 6 and 15 are divided by 3 to give 2 and 5.
int32_t reduce_data(const void *data, const int32_t shape[], int32_t dims, int32_t dtype,
                    const int32_t axes[], int32_t axis_num, float scale, int32_t method,
                    int32_t keep_dims, void **out_data, int32_t out_shape[]) {
    static const char *const kFunc = "reduce_data";
    check_dims(kFunc, dims);
    bool reduced[kMaxDims] = {false};
    // An empty axis list means that every dim is reduced.
    for (int32_t i = 0; i < dims; i++) reduced[i] = axis_num <= 0;
    for (int32_t k = 0; k < axis_num; k++) {
        // Negative axes are refused here rather than counted from the end. A repeated axis does no
        // harm, as it sets the same flag again.
        QK_ASSERT_AT(axes[k] >= 0 && axes[k] < dims, kFunc, __LINE__, "axis >= 0 && axis < dims",
                     "axis=%d dims=%d", axes[k], dims);
        reduced[axes[k]] = true;
    }
    int32_t R[kMaxDims];
    for (int32_t i = 0; i < dims; i++) {
        // R keeps the full rank with 1 in the reduced dims, so input and output share one index;
        // out_shape is compacted at the end when keep_dims is 0.
        R[i] = reduced[i] ? 1 : shape[i];
        out_shape[i] = R[i];
    }
    const int64_t n = shape_count(R, dims);
    QK_ASSERT_AT(4 * n <= kMaxOutBytes, kFunc, __LINE__, "out_bytes <= INT32_MAX",
                 "output of %lld bytes", (long long)(4 * n));
    if (n > 0) {
        // A non-empty output over an empty reduced dim would have cells with no input, and the
        // loop below would read an element that does not exist.
        for (int32_t i = 0; i < dims; i++)
            QK_ASSERT_AT(!reduced[i] || shape[i] > 0, kFunc, __LINE__, "shape[axis] > 0",
                         "reduced extent %d at dim %d with a non-empty output", shape[i], i);
        // The mean's divisor: reduced extents, all positive here and counted by
        // the input's elements, so the product stays in range. (An empty output
        // may reduce any extents: it divides nothing.)
        int64_t divisor = 1;
        for (int32_t i = 0; i < dims; i++)
            if (reduced[i]) divisor *= shape[i];
        int64_t so[kMaxDims];
        row_major_strides(R, dims, so);
        void *out = alloc_out(kFunc, 4 * n);
        const bool fp = dtype == QK_DTYPE_FP32;
        int32_t index[kMaxDims] = {0};
        // The index walk has the same order as the input's storage, so a running counter replaces
        // an offset calculation.
        int64_t in_off = 0;
        do {
            int64_t oo = 0;
            bool first = true;
            for (int32_t i = 0; i < dims; i++) {
                // first holds while the indices of all reduced dims are 0, which is the first
                // visit to an output cell. The cell is then seeded, because the buffer from malloc
                // holds no usable start value.
                if (reduced[i])
                    first = first && index[i] == 0;
                else
                    oo += index[i] * so[i];
            }
            // Logical methods on float data take the integer branch and work on the bit patterns.
            if (fp && !is_logical_method(method)) {
                const float x = load_f32(data, in_off);
                store_f32(out, oo,
                          first ? (method == 7 ? 0.0f + x * x : x)
                                : reduce_core_fp(load_f32(out, oo), x, method));
            } else {
                const int32_t x = load_i32(data, in_off);
                store_i32(out, oo,
                          first ? (method == 7 ? wrap_mul(x, x) : x)
                                : reduce_core_int(load_i32(out, oo), x, method));
            }
            in_off++;
        } while (increase_indice(index, shape, dims));

        for (int64_t k = 0; k < n; k++) {
            if (fp) {
                float v = load_f32(out, k);
                // The division comes before the scale and only for method 0.
                if (method == 0) v = v / (float)divisor;
                if (!(scale == 1.0f)) v = v * scale;
                store_f32(out, k, v);
            } else {
                int32_t v = load_i32(out, k);
                // Integer means truncate toward zero: a sum of -7 over 2 elements gives -3.
                if (method == 0) v = (int32_t)(v / divisor);
                // A scale of 1 skips the trip through float, which would change large integers:
                // 16777217 would come back as 16777216. Other scales saturate through
                // trunc_to_i32.
                if (!(scale == 1.0f)) v = trunc_to_i32((float)v * scale);
                store_i32(out, k, v);
            }
        }
        *out_data = out;
    }
    if (keep_dims) return dims;
    // Removes the reduced dims from the front onwards: {2, 3, 4} reduced on axis 1 leaves {2, 4}.
    // Reducing every dim returns rank 0.
    int32_t k = 0;
    for (int32_t i = 0; i < dims; i++)
        if (!reduced[i]) out_shape[k++] = shape[i];
    return k;
}

// Applies one activation to one value; coeff is used by type 4 alone. The cases with exp, log,
// tanh, sin and cos compute in double and round to float once at the end.
float active_core(int32_t active_type, float x, float coeff) {
    const double xd = x;
    switch (active_type) {
    case 0: return (float)tanh(xd);
    case 1: return (float)(1.0 / (1.0 + exp(-xd)));
    // Written so that NaN fails the comparison and gives 0.
    case 2: return 0.0f <= x ? x : 0.0f;
    case 3: return (float)exp(xd);
    case 4: return x >= 0.0f ? x : (float)((double)coeff * (exp(xd) - 1.0));
    case 5: return sqrtf(x);
    case 6: return x * x;
    case 7: return (float)(1.0 / sqrt(xd));
    case 8: return x > 0.0f ? x : -x;
    case 9: return (float)log(xd);
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    case 10: return roundf(x);
    case 11: return ceilf(x);
    case 12: return floorf(x);
    case 13: return (float)sin(xd);
    case 14: return (float)cos(xd);
    // Gives 1 for finite values; infinities and NaN fail the comparison and give 0.
    case 15: return fabsf(x) <= FLT_MAX ? 1.0f : 0.0f;
    // Computes x * tanh(ln(1 + e^x)) without a tanh: with e = 1 + e^x, tanh(ln e) equals 1 - 2 /
    // (e * e + 1). Above 8 that factor differs from 1 by less than about 2.3e-7, so x is returned
    // directly.
    case 16: {
        if (x > 8.0f) return x;
        const double e = 1.0 + exp(xd);
        return (float)(xd * (1.0 - 2.0 / (e * e + 1.0)));
    }
    case 17:
    case 19: return (float)(xd / (1.0 + exp(-xd)));
    // Clamps x + 3 to 0..6 and scales x by a sixth of it: x = 1 gives 4 / 6, x >= 3 gives about x
    // itself, x <= -3 gives 0. The negated test sends a NaN to t = 0, and the product is still
    // NaN.
    case 18: {
        float t = x + 3.0f;
        if (t > 6.0f)
            t = 6.0f;
        else if (!(t >= 0.0f))
            t = 0.0f;
        return x * t / 6.0f;
    }
    case 20: return asinf(x);
    case 21: return acosf(x);
    case 22: return asinhf(x);
    case 23: return acoshf(x);
    case 24: return atanhf(x);
    case 25: return sinhf(x);
    case 26: return coshf(x);
    case 27: return tanf(x);
    // Zero and NaN fail both comparisons and give 0.
    case 28: return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
    }
    QK_ASSERT_AT(false, "active_core", 718, "0", "not known active_type=%d\n", active_type);
    return 0.0f;
}

// The capacity is effectively unlimited here, so out must have room for the whole range. Passing a
// null out to qk::range_gen_counted gives the count beforehand.
void range_gen(float *out, float begin, float delta, float end) {
    qk::range_gen_counted(out, INT64_MAX, begin, delta, end);
}

void same_pad_calc(int32_t in_size, int32_t stride, int32_t kernel, int32_t dilation,
                   int32_t *pad_before, int32_t *pad_after) {
    QK_ASSERT_AT(stride != 0, "same_pad_calc", __LINE__, "stride != 0", "stride=%d", stride);
    // Extent of the kernel with its gaps: kernel 3 with dilation 2 covers 5. The 64-bit arithmetic
    // keeps large products from wrapping.
    const int64_t ek = (int64_t)dilation * ((int64_t)kernel - 1) + 1;
    if (ek < stride) {
        *pad_before = 0;
        *pad_after = 0;
        return;
    }
    const int64_t r = (int64_t)in_size % stride;
    // Padding needed for ceil(in_size / stride) outputs. Size 7, stride 2, kernel 3 has remainder
    // 1 and total 2, split 1 and 1; size 224 has remainder 0 and total 1, split 0 and 1. An odd
    // total puts the extra element after.
    const int64_t total = r != 0 ? ek - r : ek - stride;
    *pad_before = (int32_t)(total / 2);
    *pad_after = (int32_t)(total - total / 2);
}

// Checks every input, adds up the extents along the axis, then copies the inputs one after
// another, each shifted by what was copied before it. An empty result still gets a 4-byte buffer,
// so *out_data is set in that case too.
int32_t concat_data(void *datas[], int32_t *shapes[], int32_t dims[], int32_t input_num,
                    int32_t axis, void **out_data, int32_t out_shape[]) {
    static const char *const kFunc = "concat_data";
    QK_ASSERT_AT(input_num >= 1, kFunc, __LINE__, "input_num >= 1", "input_num=%d", input_num);
    const int32_t d = dims[0];
    // Negative axes count from the end: -1 with 4 dims is 3.
    if (axis < 0) axis += d;
    QK_ASSERT_AT(axis >= 0 && axis < d, kFunc, __LINE__, "axis >= 0 && axis < dims[0]",
                 "axis=%d dims=%d", axis, d);
    // Summed in 64 bits and tested before the narrowing to int32 below.
    int64_t along = 0;
    for (int32_t k = 0; k < input_num; k++) {
        check_shape(kFunc, shapes[k], dims[k]);
        QK_ASSERT_AT(axis < dims[k], kFunc, __LINE__, "axis < dims[k]", "input %d: axis=%d dims=%d",
                     k, axis, dims[k]);
        along += shapes[k][axis];
    }
    QK_ASSERT_AT(along <= INT32_MAX, kFunc, __LINE__, "out_shape[axis] <= INT32_MAX",
                 "extent %lld along the axis", (long long)along);
    for (int32_t i = 0; i < d; i++) out_shape[i] = shapes[0][i];
    out_shape[axis] = (int32_t)along;
    // Every input that is copied must match the output off the axis.
    for (int32_t k = 0; k < input_num; k++) {
        // Inputs without elements are exempt from the rank and extent match, since nothing is
        // copied from them.
        if (shape_count(shapes[k], dims[k]) == 0) continue;
        QK_ASSERT_AT(dims[k] == d, kFunc, __LINE__, "dims[k] == dims[0]", "input %d: dims=%d vs %d",
                     k, dims[k], d);
        for (int32_t i = 0; i < d; i++)
            QK_ASSERT_AT(i == axis || shapes[k][i] == out_shape[i], kFunc, __LINE__,
                         "shapes[k][i] == out_shape[i]", "input %d dim %d: %d vs %d", k, i,
                         shapes[k][i], out_shape[i]);
    }
    const int64_t bytes = d <= 0 ? 4 : out_bytes(kFunc, out_shape, d);
    void *out = alloc_out(kFunc, bytes > 0 ? bytes : 4);
    int64_t so[kMaxDims];
    row_major_strides(out_shape, d, so);
    // Position along the axis where the next input begins. Joining {2, 3} and {2, 2} on axis 1
    // puts the second input at 3, so its first element lands at offset 3 of a 5-wide row.
    int64_t at = 0;
    for (int32_t k = 0; k < input_num; k++) {
        // An empty input must not reach the do-while, which would read one element before testing.
        if (shape_count(shapes[k], dims[k]) == 0) continue;
        int32_t index[kMaxDims] = {0};
        int64_t src = 0;
        do {
            copy_elem(out, offset_of(index, so, d) + at * so[axis], datas[k], src++);
        } while (increase_indice(index, shapes[k], dims[k]));
        at += shapes[k][axis];
    }
    *out_data = out;
    return d;
}

// Reads the input in order and writes each element to its mirrored place along the axis. An empty
// input returns without writing *out_data.
void reverse_data(const void *data, const int32_t shape[], int32_t dims, int32_t axis,
                  void **out_data) {
    static const char *const kFunc = "reverse_data";
    check_shape(kFunc, shape, dims);
    if (axis < 0) axis += dims;
    QK_ASSERT_AT(axis >= 0 && axis < dims, kFunc, __LINE__, "axis >= 0 && axis < dims",
                 "axis=%d dims=%d", axis, dims);
    const int64_t bytes = out_bytes(kFunc, shape, dims);
    if (bytes <= 0) return;
    int64_t stride[kMaxDims];
    row_major_strides(shape, dims, stride);
    void *out = alloc_out(kFunc, bytes);
    int32_t index[kMaxDims] = {0};
    int64_t src = 0;
    do {
        // The correction moves index i to extent - 1 - i: with extent 5, i = 1 adds 5 - 1 - 2 = 2
        // strides and lands on 3.
        const int64_t dst =
            offset_of(index, stride, dims) + (shape[axis] - 1 - 2 * (int64_t)index[axis]) * stride[axis];
        copy_elem(out, dst, data, src++);
    } while (increase_indice(index, shape, dims));
    *out_data = out;
}

int32_t tile_data(const void *data, const int32_t shape[], int32_t dims,
                  const int32_t tile_coeff[], void **out_data, int32_t out_shape[]) {
    static const char *const kFunc = "tile_data";
    check_shape(kFunc, shape, dims);
    for (int32_t i = 0; i < dims; i++) {
        // Multiplied in 64 bits so that the range test sees the true extent before it is narrowed.
        const int64_t e = (int64_t)shape[i] * tile_coeff[i];
        QK_ASSERT_AT(e >= INT32_MIN && e <= INT32_MAX, kFunc, __LINE__,
                     "shape[i] * tile_coeff[i] fits", "dim %d: %d x %d", i, shape[i],
                     tile_coeff[i]);
        out_shape[i] = (int32_t)e;
    }
    const int64_t bytes = dims <= 0 ? 4 : out_bytes(kFunc, out_shape, dims);
    // A tile factor of 0 or an empty input ends here with the shape set and *out_data not written.
    if (dims >= 1 && bytes <= 0) return dims;
    int64_t si[kMaxDims];
    row_major_strides(shape, dims, si);
    void *out = alloc_out(kFunc, bytes);
    int32_t index[kMaxDims] = {0};
    int64_t dst = 0;
    do {
        int64_t src = 0;
        // Wraps each output index back into the input: extent 2 tiled 3 times reads 0, 1, 0, 1, 0,
        // 1. The modulo never divides by 0, because a non-empty output has no input extent of 0.
        for (int32_t i = 0; i < dims; i++) src += (index[i] % shape[i]) * si[i];
        copy_elem(out, dst++, data, src);
    } while (increase_indice(index, out_shape, dims));
    *out_data = out;
    return dims;
}

// Keeps length entries from begin along one axis and the whole of the others. The axis must
// already be non-negative.
int32_t slice_data_by_axis(const void *data, const int32_t shape[], int32_t dims, int32_t axis,
                           int32_t begin, int32_t length, void **out_data,
                           int32_t out_shape[]) {
    static const char *const kFunc = "slice_data_by_axis";
    check_shape(kFunc, shape, dims);
    QK_ASSERT_AT(axis >= 0 && axis < dims, kFunc, __LINE__, "axis >= 0 && axis < dims",
                 "axis=%d dims=%d", axis, dims);
    for (int32_t i = 0; i < dims; i++) out_shape[i] = shape[i];
    out_shape[axis] = length;
    const int64_t bytes = out_bytes(kFunc, out_shape, dims);
    // A length of 0 returns before begin is checked, with the shape set and no buffer.
    if (bytes <= 0) return dims;
    QK_ASSERT_AT(begin >= 0 && (int64_t)begin + length <= shape[axis], kFunc, __LINE__,
                 "begin >= 0 && begin + length <= shape[axis]", "begin=%d length=%d extent=%d",
                 begin, length, shape[axis]);
    int64_t si[kMaxDims];
    row_major_strides(shape, dims, si);
    void *out = alloc_out(kFunc, bytes);
    int32_t index[kMaxDims] = {0};
    int64_t dst = 0;
    do {
        // The index walks the output while si holds the input's strides; the begin offset shifts
        // the read along the axis.
        copy_elem(out, dst++, data, offset_of(index, si, dims) + begin * si[axis]);
    } while (increase_indice(index, out_shape, dims));
    *out_data = out;
    return dims;
}

// Expands a slice spec, whose entries may be ellipses or new axes, into one plain entry per dense
// dim with its own extent, begin, end, stride and mask bits. slice_data then needs no knowledge of
// ellipses or new axes.
void stride_slice_dense_spec(const int32_t shape[], int32_t dims, const int32_t begin[],
                             const int32_t end[], const int32_t strides[], int32_t count,
                             uint32_t begin_mask, uint32_t end_mask, uint32_t ellipsis_mask,
                             uint32_t new_axis_mask, uint32_t shrink_axis_mask,
                             int32_t dense_shape[], int32_t *dense_dims, int32_t dense_begin[],
                             int32_t dense_end[], int32_t dense_strides[],
                             uint32_t *dense_begin_mask, uint32_t *dense_end_mask,
                             uint32_t *dense_shrink_mask) {
    static const char *const kFunc = "stride_slice_dense_spec";
    check_dims(kFunc, dims);
    // Each entry has one bit in the 32-bit masks, and the ellipsis appended below uses bit count,
    // which must therefore be at most 31.
    QK_ASSERT_AT(count < 32, kFunc, __LINE__, "count < 32", "count=%d", count);
    *dense_begin_mask = 0;
    *dense_end_mask = 0;
    *dense_shrink_mask = 0;
    *dense_dims = 0;
    if (count < 0) return;  // nothing to walk, even with an ellipsis appended

    int32_t num_add = 0;
    bool after_ellipsis = false;
    for (int32_t i = 0; i < count; i++) {
        // New axes behind the ellipsis consume no input dim, so the ellipsis has to cover that
        // many more. The test precedes the update so that the ellipsis entry does not count
        // itself.
        if (after_ellipsis && (new_axis_mask >> i & 1)) num_add++;
        if (ellipsis_mask >> i & 1) after_ellipsis = true;
    }
    // A spec without an ellipsis gets one at its end, which passes the remaining input dims
    // through whole.
    if (!after_ellipsis) {
        ellipsis_mask |= 1u << count;
        count++;
    }
    // j counts dense entries written and k input dims consumed; they drift apart when new axes are
    // inserted.
    int32_t j = 0, k = 0;
    // One dense entry: the caller's arrays hold at most 8.
    auto put = [&](int32_t b, int32_t e, int32_t s, int32_t extent, bool bb, bool eb, bool sb) {
        QK_ASSERT_AT(j < kMaxDims, kFunc, __LINE__, "dense_dims <= 8", "dense entry %d", j);
        dense_begin[j] = b;
        dense_end[j] = e;
        dense_strides[j] = s;
        dense_shape[j] = extent;
        if (bb) *dense_begin_mask |= 1u << j;
        if (eb) *dense_end_mask |= 1u << j;
        if (sb) *dense_shrink_mask |= 1u << j;
        j++;
    };
    for (int32_t i = 0; i < count; i++) {
        if (ellipsis_mask >> i & 1) {
            // First input dim left for the entries behind the ellipsis. With 4 dims and the spec
            // (range, ellipsis, new axis, range), 4 - 4 + 1 + 1 + 1 = 3: the ellipsis covers dims
            // 1 and 2, and the last range takes dim 3.
            const int32_t to = dims - count + 1 + num_add + i;
            const int32_t next = dims < to ? dims : to;
            for (; k < next; k++) put(0, 0, 1, shape[k], true, true, false);
        } else if (new_axis_mask >> i & 1) {
            // Adds an extent of 1 taken whole and leaves k alone.
            put(0, 0, 1, 1, true, true, false);
        } else {
            QK_ASSERT_AT(k < dims, kFunc, __LINE__, "k < dims",
                         "entry %d names input dimension %d of %d", i, k, dims);
            put(begin[i], end[i], strides[i], shape[k], begin_mask >> i & 1, end_mask >> i & 1,
                shrink_axis_mask >> i & 1);
            k++;
        }
    }
    *dense_dims = j;
}

// Expands the spec, turns each dense dim into start, step and extent, checks the positions and
// copies the elements. Shrunk dims take part as extent 1 throughout and are dropped from out_shape
// at the end.
int32_t slice_data(const void *data, const int32_t shape[], int32_t dims, const int32_t begin[],
                   const int32_t strides[], const int32_t end[], int32_t count,
                   uint32_t begin_mask, uint32_t end_mask, uint32_t shrink_axis_mask,
                   uint32_t new_axis_mask, uint32_t ellipsis_mask, void **out_data,
                   int32_t out_shape[]) {
    static const char *const kFunc = "slice_data";
    check_shape(kFunc, shape, dims);
    int32_t dshape[kMaxDims], dbegin[kMaxDims], dend[kMaxDims], dstride[kMaxDims], D = 0;
    uint32_t bmask, emask, smask;
    stride_slice_dense_spec(shape, dims, begin, end, strides, count, begin_mask, end_mask,
                            ellipsis_mask, new_axis_mask, shrink_axis_mask, dshape, &D, dbegin,
                            dend, dstride, &bmask, &emask, &smask);
    int64_t start[kMaxDims], step[kMaxDims];
    int32_t extent[kMaxDims];
    for (int32_t i = D - 1; i >= 0; i--) {
        const int64_t n = dshape[i];
        const int64_t s = dstride[i];
        int64_t e = dend[i];
        // Negative ends count from the back. This precedes the end mask, whose -1 for backward
        // steps means the place before element 0 and must not be shifted.
        if (e < 0) e += n;
        QK_ASSERT_AT(s != 0, kFunc, 202, "step[i] != 0", "none.");
        int64_t st;
        if (s > 0) {
            st = (bmask >> i & 1) ? 0 : dbegin[i];
            if (emask >> i & 1) e = n;
        } else {
            st = (bmask >> i & 1) ? n - 1 : dbegin[i];
            if (emask >> i & 1) e = -1;
        }
        const bool shrink = smask >> i & 1;
        if (n <= 0 && !shrink) {  // nothing to take: the normalisation could never settle
            start[i] = 0;
            step[i] = s;
            extent[i] = 0;
            continue;
        }
        // Adds the smallest multiple of n that makes the start non-negative: n 5 and start -7 add
        // 10 and give 3.
        if (st < 0 && n > 0) st += ((-st + n - 1) / n) * n;
        if (shrink) e = st + s;
        int64_t len;
        if (s > 0) {
            if (e < st && n > 0) e += ((st - e + n - 1) / n) * n;
            // Division rounded up: start 1, end 8 and step 3 give (7 + 2) / 3 = 3 elements at 1, 4
            // and 7.
            len = (e - st + s - 1) / s;
        } else {
            if (e > st && n > 0) e -= ((e - st + n - 1) / n) * n;
            // The same for backward steps: start 4, end -1 and step -2 give -6 / -2 = 3 elements
            // at 4, 2 and 0.
            len = (e - st + s + 1) / s;
        }
        if (shrink) len = 1;
        if (len < 0) len = 0;
        start[i] = st;
        step[i] = s;
        // Clamped before the narrowing, so a huge length cannot wrap into a small extent ahead of
        // the out_bytes check.
        extent[i] = (int32_t)(len > INT32_MAX ? INT32_MAX : len);
    }
    const int64_t bytes = D <= 0 ? 4 : out_bytes(kFunc, extent, D);
    if (D <= 0 || bytes > 0) {
        // Every position taken must lie inside its dimension.
        for (int32_t i = 0; i < D; i++) {
            // Positions move in one direction only, so testing the first and the last covers those
            // between.
            const int64_t last = start[i] + (int64_t)(extent[i] - 1) * step[i];
            QK_ASSERT_AT(start[i] >= 0 && start[i] < dshape[i] && last >= 0 && last < dshape[i],
                         kFunc, __LINE__, "0 <= position && position < shape[i]",
                         "dim %d: positions %lld .. %lld of %d", i, (long long)start[i],
                         (long long)last, dshape[i]);
        }
        int64_t si[kMaxDims];
        // Strides come from the dense shape; the inserted extents of 1 leave the strides of the
        // real dims unchanged.
        row_major_strides(dshape, D, si);
        void *out = alloc_out(kFunc, bytes);
        int32_t index[kMaxDims] = {0};
        int64_t dst = 0;
        do {
            int64_t src = 0;
            for (int32_t i = 0; i < D; i++) src += (start[i] + index[i] * step[i]) * si[i];
            copy_elem(out, dst++, data, src);
        } while (increase_indice(index, extent, D));
        *out_data = out;
    }
    int32_t k = 0;
    for (int32_t i = 0; i < D; i++)
        if (!((smask >> i & 1) && extent[i] == 1)) out_shape[k++] = extent[i];
    return k;
}

}  // extern "C"

namespace qk {

// Writes begin, begin + delta and so on, up to but not including end: 0, 2 and 5 give 0, 2, 4 and
// a count of 3. With a null out it only counts and ignores the capacity; otherwise it stops when
// the capacity is reached and returns the number written.
int64_t range_gen_counted(float *out, int64_t capacity, float begin, float delta, float end) {
    // A delta that is not positive takes the downward branch, which requires begin >= end.
    const bool up = delta > 0.0f;
    if (up)
        QK_REQ_ASSERT_AT(begin <= end, "range_gen", 740, "begin<=end");
    else
        QK_REQ_ASSERT_AT(begin >= end, "range_gen", 746, "begin>=end");
    int64_t count = 0;
    float v = begin;
    while (up ? v < end : v > end) {
        if (out) {
            if (count >= capacity) break;
            out[count] = v;
        }
        count++;
        // Repeated addition accumulates rounding, so the count can differ from a division of the
        // span by delta. A counting call and a writing call take the same steps and so agree.
        const float next = v + delta;
        // A step too small for the float's precision would loop forever: 16777216 plus 1 stays
        // 16777216.
        QK_ASSERT_AT(next != v, "range_gen", __LINE__, "v + delta != v",
                     "the step %g no longer changes the value %g short of %g", (double)delta,
                     (double)v, (double)end);
        v = next;
    }
    return count;
}

}  // namespace qk
