// Float tensor op tensor with broadcast of size-1 dimensions: channel by a
// lane broadcast into the following lanes, h and w by zero strides, n by one
// operation per block of batches when one n is a multiple of the other.
#include "local_binary_util.h"
#include "nodechip_binary.h"
#include "tpu_bdc_cmp.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_sfu.h"

// Computes a float operation on two operands of one element type, with an optional ReLU and limit
// at the end. broadcast_operands deals with the operands first, then the batch counts decide
// between a single call of general_binary_fp and one call per block of batches. general_binary_fp
// picks the instruction and tells by its return value whether a result was formed, and the ReLU
// step depends on that.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_bcbinary_local";

namespace {

using qk_local::bc_operand;

constexpr qk_local::bc_checks kChecks = {
    QK_SRC_PATH,
    "nodechip_bcbinary_fp_local",
    139,
    159,
    181,
    186,
    "inA_shape.c == 1 && \"broadcast shape must be 1\"",
    "inB_shape.c == 1 && \"broadcast shape must be 1\"",
    "((int*)&inA_shape)[i] == 1 && \"broadcast shape must be 1\"",
    "((int*)&inB_shape)[i] == 1 && \"broadcast shape must be 1\"",
};


// R (aligned) = A op B over shape; false for a code outside the table.
bool general_binary_fp(local_addr_t R, local_addr_t A, local_addr_t B, const dim4 *shape,
                       const dim4 *A_stride, const dim4 *B_stride, int binary_type,
                       data_type_t dtype) {
    switch (binary_type) {
    case BINARY_ADD: tpu_bdc_fp_add(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    case BINARY_SUB: tpu_bdc_fp_sub(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    case BINARY_MUL: tpu_bdc_fp_mul(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    case BINARY_DIV: tpu_bdc_fp_div(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    case BINARY_MAX: tpu_bdc_max(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    case BINARY_MIN: tpu_bdc_min(R, A, B, shape, nullptr, A_stride, B_stride, dtype); return true;
    // The difference is formed in R and squared there, so no buffer is needed. The second step
    // passes null strides because both of its inputs are now the aligned result.
    case BINARY_SQUARED_DIFF:
        tpu_bdc_fp_sub(R, A, B, shape, nullptr, A_stride, B_stride, dtype);
        tpu_bdc_fp_mul(R, R, R, shape, nullptr, nullptr, nullptr, dtype);
        return true;
    default: break;
    }
    const qk_local::cmp_fn cmp = qk_local::compare_of(binary_type);
    if (cmp) {
        // A comparison writes a float one where it holds, in the operands' own type, so the result
        // can be used like that of the other operations.
        cmp(R, A, B, qk_local::fp_true(dtype), shape, nullptr, A_stride, B_stride, dtype, dtype);
        return true;
    }
    QK_REQ_ASSERT_AT(false, "general_binary_fp", 75, "0 && \"not supported binary type\"");
    return false;
}

}  // namespace

void nodechip_bcbinary_fp_local(local_addr_t A_addr, local_addr_t B_addr, local_addr_t R_addr,
                                const dim4 *A_shape, const dim4 *B_shape, int binary_type,
                                float relu_upper_limit, data_type_t dtype, int A_is_compact,
                                int B_is_compact, int if_relu) {
    // An empty operand ends the call with R untouched.
    if (qk_local::has_empty_extent(*A_shape) || qk_local::has_empty_extent(*B_shape)) return;
    const dim4 out = qk_local::max_shape(*A_shape, *B_shape);
    bc_operand A(A_addr, *A_shape, dtype, A_is_compact != 0);
    bc_operand B(B_addr, *B_shape, dtype, B_is_compact != 0);
    qk_local::broadcast_operands(A, B, out, false, 2, kChecks);

    const int An = A.shape.n, Bn = B.shape.n;
    bool computed = false;
    if (An == Bn || An == 1 || Bn == 1) {
        // A zero n stride makes all output batches read the operand's single batch. When both
        // counts are equal, neither stride is changed.
        if (An != out.n) qk_local::zero_stride(A, 0);
        if (Bn != out.n) qk_local::zero_stride(B, 0);
        computed = general_binary_fp(R_addr, A.addr, B.addr, &out, A.stride_arg(),
                                     B.stride_arg(), binary_type, dtype);
    } else if (std::max(An, Bn) % std::min(An, Bn) == 0) {
        // Blocks of the smaller n: the smaller operand whole, the larger one
        // and the output from batch i x smaller n.
        bc_operand &big = An > Bn ? A : B;
        // With A.n = 6 and B.n = 2 there are 3 blocks of 2 batches: A and the output start at
        // batches 0, 2 and 4, while B is read from its start each time.
        const int small_n = std::min(An, Bn), blocks = std::max(An, Bn) / small_n;
        dim4 block = out;
        block.n = small_n;
        dim4 R_stride;
        // The stride comes from the full output shape, and the block offsets into R are counted
        // with it.
        tpu_aligned_stride(&R_stride, tpu_npu_index(R_addr), &out, dtype);
        // big refers to A or B itself, so moving big.addr changes what the call below reads. The
        // start is kept so that each offset counts from it and not from the previous block.
        const local_addr_t big_start = big.addr;
        const int es = big.elem_size();
        for (int i = 0; i < blocks; i++) {
            const int64_t batch = (int64_t)i * small_n;
            big.addr = big_start + (local_addr_t)(batch * big.stride.n * es);
            const local_addr_t R = R_addr + (local_addr_t)(batch * R_stride.n * es);
            computed = general_binary_fp(R, A.addr, B.addr, &block, A.stride_arg(),
                                         B.stride_arg(), binary_type, dtype);
        }
    } else {
        // Counts such as 3 and 2, where neither divides the other, are refused, and the return
        // skips the ReLU step.
        QK_REQ_ASSERT_AT(false, "nodechip_bcbinary_fp_local", 244,
                         "0 && \"N-dim not support broadcast\"");
        return;
    }
    // The limit is applied once over the whole output, after all blocks are written.
    if (computed && if_relu) qk_local::fp_relu_limit(R_addr, out, dtype, relu_upper_limit);
}
