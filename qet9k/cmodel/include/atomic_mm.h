#ifndef ATOMIC_MM_H
#define ATOMIC_MM_H

// The first matrix multiply of the tensor engine (bd_func 2, sub-types 1 to
// 3): its per-command record and compute functions, and the host buffers the
// two matrix multiply models share. The entry point atomic_mm is declared
// with the other models in atomic_models.h.
//
// Sub-type 1: FP32 with a bias (two sums chosen by a parity counter), 8- and
// 16-bit integers with a plain wrapping INT32 result, INT32 operands with a
// 64-bit sum, a shift byte and saturation; FP16 and BF16 operands write
// zeros. Sub-types 2 and 3: INT8 operands, INT16 bias, rounding right shift,
// saturation to an 8- or 16-bit result (3: relu first, unsigned result).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base_def.h"
#include "qk_fatal.h"

// The record the model fills per command (zeroed first). The compute
// functions receive it read-only with the host buffers.
typedef struct MM_PARAM {
    int32_t M;  // rows of Y
    int32_t K;  // inner length
    int32_t N;  // columns of Y
    int32_t L_tensor_C;
    int32_t L_tensor_W;
    int32_t R_tensor_C;
    int32_t R_tensor_W;
    uint32_t is_L_trans;
    uint32_t is_L_const;
    uint32_t add_result;
    uint32_t lshift;  // 0..255
    uint32_t rshift;  // 0..255
    int32_t LR_prec;
    int32_t Y_prec;
    int32_t bias_prec;
    uint32_t L_sign;
    uint32_t R_sign;
    uint32_t bias_sign;
    uint32_t has_bias;
    uint32_t is_bias_const;
    uint32_t bias_const;  // raw bits: FP32, INT16 or one shift byte by the path
    int32_t round_mode;   // ROUND_MODE of the INT32 shift
    int32_t sub_type;
    uint32_t L_addr;
    uint32_t R_addr;
    uint32_t bias_addr;
    uint32_t Y_addr;
} MM_PARAM;
static_assert(sizeof(MM_PARAM) == 27 * 4);

namespace qk::model {

// ---------------------------------------------------------------------------
// Compute functions. L is the logical M x K left matrix: element (i, k) at
// L[i * L_row_step + k * L_col_step] (a transposed L has steps 1 and M, a
// constant L steps 0 and 0). R is K x N and Y, the previous Y and the
// accumulators M x N, row-major. The channel argument is a debug stream,
// always null here.

struct mm_left {
    const void *data;
    int64_t row_step;
    int64_t col_step;
};

// A matrix of floats by panels of columns: element (row, col) at
// data[(col / panel) x panel_step + row x row_step + col % panel]. A host
// array of N columns is one panel (dense); a matrix in the lanes has one
// panel per section, a lane apart.
template <typename T>
struct mm_panels {
    T *data;
    int64_t row_step;
    int64_t panel;  // > 0
    int64_t panel_step;

    T *col(int64_t c) const { return data + (c / panel) * panel_step + c % panel; }
    // True when columns c .. c + n - 1 lie in one panel.
    bool holds(int64_t c, int64_t n) const { return c / panel == (c + n - 1) / panel; }
};

template <typename T>
inline mm_panels<T> mm_dense(T *data, int64_t N) {
    return mm_panels<T>{data, N, N > 0 ? N : 1, 0};
}

// Sub-type 1: dispatches on LR_prec to the integer loops, the FP32 core or
// the INT32 instances; FP16, BF16 and every other precision leave Y (zeroed
// by the caller) as it is.
void atomic_mm_normal(const MM_PARAM *param, mm_left L, const void *R, const void *bias, void *Y,
                      const void *prev_Y, FILE *channel);

// The forms of the float and integer cores: the plain element loops, and
// vector forms of 4, 8 and 16 lanes. Every form gives the plain form's bits;
// AUTO takes the widest the processor runs.
enum mm_isa : int { MM_ISA_AUTO = 0, MM_ISA_PLAIN, MM_ISA_SSE2, MM_ISA_AVX2, MM_ISA_AVX512 };

// The extensions the 16-lane forms are compiled for (mask compares turned
// into vectors need the double-word and byte-word sets).
#define QK_MM_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"

// True when the processor runs the form (always for AUTO, PLAIN and SSE2).
bool mm_isa_available(mm_isa isa);

// AUTO resolved to the widest form available; other forms as they are.
mm_isa mm_isa_resolve(mm_isa isa);

// FP32: per element a bias sum and a second sum (the previous Y with
// add_result, else 0) take the products by the parity of counter + k
// (counter 1, or 2 with add_result; odd: second sum); Y = bias sum + second
// sum. bias is the vector, or null for the constant in param.
void atomic_mm_core_fp32(const MM_PARAM *param, mm_left L, const float *R, const float *bias,
                         float *Y, const float *prev_Y, FILE *channel,
                         mm_isa isa = MM_ISA_AUTO);

// The same over panel views of R and Y: the product read from and written to
// the lanes where they lie. A strip of columns that crosses a panel's edge is
// computed element by element.
void atomic_mm_core_fp32_panels(const MM_PARAM *param, mm_left L, mm_panels<const float> R,
                                const float *bias, mm_panels<float> Y, const float *prev_Y,
                                mm_isa isa = MM_ISA_AUTO);

// The 8- and 16-bit sums: S (M x N) = Lw x R modulo 2^32, Lw M rows of K2
// (even) int16 values, R as pairs of rows, Rp[(p x N + j) x 2 + t] = R[2p +
// t][j].
void atomic_mm_pair_sums(const int16_t *Lw, const int16_t *Rp, int32_t *S, int64_t M,
                         int64_t K2, int64_t N, mm_isa isa = MM_ISA_AUTO);

// INT32 operands: 64-bit sums of the full products, then the shift byte
// (constant or shift[j]; negative with bias_sign: rounding right shift),
// saturation and the low 32 bits into Y. acc holds N accumulators.
template <typename LT, typename RT, typename AT>
void atomic_mm_normal_int32(const MM_PARAM *param, mm_left L, const RT *R, AT *acc, int32_t *Y,
                            const uint8_t *shift, FILE *channel);

// Sub-types 2 and 3: acc = initial accumulator + sum of the 8-bit products
// (wrapping 32-bit) + the 16-bit bias; relu for 3; ((acc >> (rshift - 1)) + 1)
// >> 1 when rshift > 0; saturation by Y_prec and signed_result. L and R are
// read as bytes at their logical element index.
void atomic_mm_wrq(const MM_PARAM *param, mm_left L, const uint8_t *R, const uint16_t *bias,
                   void *Y, const int32_t *init_acc, bool signed_result, FILE *channel);

// ---------------------------------------------------------------------------
// Host buffers of one command, taken in order from the buffers the engine
// thread keeps between commands (model_host_arrays.h): grown when a command
// needs more, so that the steady state allocates nothing. An object gives
// back every buffer it took when it goes; objects may nest (a core may hold
// its own while its caller holds others). Buffers above 64 MB are released
// when their object goes; under the address sanitizer every buffer is
// allocated to its exact size, so that any overrun is reported. A size that
// cannot be allocated ends the process with the unconditional form under
// the caller's path and function name.
class mm_buffers {
public:
    mm_buffers(const char *path, const char *func) : path_(path), func_(func) {}
    ~mm_buffers();
    mm_buffers(const mm_buffers &) = delete;
    mm_buffers &operator=(const mm_buffers &) = delete;

    // elems elements of width bytes; zero-filled when zero is set, else the
    // contents are undefined.
    void *get(uint64_t elems, uint64_t width, bool zero = false);

private:
    const char *path_;
    const char *func_;
    uint64_t held_ = 0;  // bit i: kept-buffer slot i taken by this object
};

// The most bytes a gathered operand can hold: the whole local memory.
inline constexpr uint64_t kLocalMemBytes = LOCAL_MEM_TOTAL_SIZE;

// True when elems elements of width bytes could lie in local memory.
inline bool fits_local_mem(uint64_t elems, uint64_t width) {
    return elems <= kLocalMemBytes / width;
}

}  // namespace qk::model

#endif
