// Auxiliary-engine operations: each issues one command through its encoder
// and counts it for tpu_hau_poll.
#include "tpu_hau.h"

#include "atomic_gde_gen_cmd.h"
#include "atomic_nms_gen_cmd.h"
#include "atomic_sort.h"
#include "atomic_sort_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

// Issues sort, NMS and line-gather commands for the calling thread's node. Each issuing entry
// hands its arguments to an encoder and then raises its engine's count in the node's record;
// tpu_hau_poll waits only for engines whose count is above zero and then clears it. The three
// typed sorts meet in typed_sort, whose checks hau_check_sort_natural_index can also run alone, so
// both paths apply the same rules. tpu_hau_sort_general goes around that path and takes the
// engine's key code directly.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

// SORT engine key codes: 0 FP32, 1 INT32, 2 UINT32 (every other type).
int sort_dtype_code(data_type_t dtype) {
    if (dtype == DT_FP32) return 0;
    if (dtype == DT_INT32) return 1;
    return 2;
}

// The argument checks of a typed sort, then its encoder's.
void check_typed_sort(const char *fn, global_addr_t output_addr, global_addr_t output_index_addr,
                      global_addr_t input_addr, global_addr_t input_index_addr, int len, int K,
                      int is_descend, data_type_t dtype, int idx_enable, int idx_auto) {
    // Also rules out an empty sort: with len 0 no K passes, while len 5 admits K from 1 to 5.
    QK_REQ_ASSERT_AT(K > 0 && K <= len, fn, __LINE__, "K > 0 && K <= len");
    // Has to come before sort_dtype_code, which turns every type other than FP32 and INT32 into 2
    // and would pass a 16-bit type on as UINT32.
    QK_REQ_ASSERT_AT(dtype == DT_FP32 || dtype == DT_INT32 || dtype == DT_UINT32, fn, __LINE__,
                     "dtype == DT_FP32 || dtype == DT_INT32 || dtype == DT_UINT32");
    // The encoder side takes sources before destinations, the reverse of this function's own
    // order; the addresses share one type, so a swap would still compile.
    qk::atomic_sort_check(input_addr, input_index_addr, output_addr, output_index_addr,
                          sort_dtype_code(dtype), len, (uint8_t)is_descend, idx_enable, idx_auto,
                          K);
}

void typed_sort(const char *fn, global_addr_t output_addr, global_addr_t output_index_addr,
                global_addr_t input_addr, global_addr_t input_index_addr, int len, int K,
                int is_descend, data_type_t dtype, int idx_enable, int idx_auto) {
    check_typed_sort(fn, output_addr, output_index_addr, input_addr, input_index_addr, len, K,
                     is_descend, dtype, idx_enable, idx_auto);
    atomic_sort_gen_cmd(input_addr, input_index_addr, output_addr, output_index_addr,
                        sort_dtype_code(dtype), len, (uint8_t)is_descend, idx_enable, idx_auto,
                        K);
    // Without this count tpu_hau_poll could skip the SORT engine and return before the sort has
    // finished.
    qk::hau_count_add(ENGINE_SORT);
}

}  // namespace

void tpu_hau_sort(global_addr_t output_addr, global_addr_t input_addr, int len, int K,
                  int is_descend, data_type_t dtype) {
    typed_sort("tpu_hau_sort", output_addr, 0, input_addr, 0, len, K, is_descend, dtype, 0, 0);
}

// idx_auto 1 goes with having no input indices from the caller, so their address is passed as 0.
void tpu_hau_sort_natural_index(global_addr_t output_addr, global_addr_t output_index_addr,
                                global_addr_t input_addr, int len, int K, int is_descend,
                                data_type_t dtype) {
    typed_sort("tpu_hau_sort_natural_index", output_addr, output_index_addr, input_addr, 0, len,
               K, is_descend, dtype, 1, 1);
}

// Runs the checks of tpu_hau_sort_natural_index, under that name, without issuing or counting a
// command. The flags 1, 1 and the zero index address have to stay equal to those in that
// function's call.
void qk::hau_check_sort_natural_index(global_addr_t output_addr,
                                      global_addr_t output_index_addr, global_addr_t input_addr,
                                      int len, int K, int is_descend, data_type_t dtype) {
    check_typed_sort("tpu_hau_sort_natural_index", output_addr, output_index_addr, input_addr, 0,
                     len, K, is_descend, dtype, 1, 1);
}

bool qk::hau_sort_regions_inside(global_addr_t output_addr, global_addr_t output_index_addr,
                                 global_addr_t input_addr, global_addr_t input_index_addr,
                                 bool indices_given, int len, int K, bool refuse) {
    // Fields not set below stay zero; key type and direction are not among the arguments, so the
    // answer cannot depend on them.
    SORT_PARAM p = {};
    p.src_data_addr = input_addr;
    p.src_idx_addr = input_index_addr;
    p.dst_data_addr = output_addr;
    p.dst_idx_addr = output_index_addr;
    p.topk = K;
    p.len = len;
    p.idx_enable = 1;
    // Matches the two indexed sorts: 0 when indices are given, as in tpu_hau_sort_specific_index,
    // otherwise 1, as in tpu_hau_sort_natural_index.
    p.idx_auto = indices_given ? 0 : 1;
    return cmodel_sort_regions_inside(qk::node_index(), &p, refuse ? 1 : 0) != 0;
}

void tpu_hau_sort_specific_index(global_addr_t output_addr, global_addr_t output_index_addr,
                                 global_addr_t input_addr, global_addr_t input_index_addr,
                                 int len, int K, int is_descend, data_type_t dtype) {
    typed_sort("tpu_hau_sort_specific_index", output_addr, output_index_addr, input_addr,
               input_index_addr, len, K, is_descend, dtype, 1, 0);
}

// Sources come first here, unlike in the typed sorts, and dtype_flags is already an engine key
// code, so it reaches the encoder without sort_dtype_code.
void tpu_hau_sort_general(global_addr_t src_data_addr, global_addr_t src_idx_addr,
                          global_addr_t dst_data_addr, global_addr_t dst_idx_addr,
                          int dtype_flags, int len, int is_descend, int idx_enable, int idx_auto,
                          int topk) {
    const char *fn = "tpu_hau_sort_general";
    QK_REQ_ASSERT_AT(topk > 0 && topk <= len, fn, __LINE__, "topk > 0 && topk <= len");
    QK_REQ_ASSERT_AT(dtype_flags == 0 || dtype_flags == 1 || dtype_flags == 2, fn, __LINE__,
                     "dtype_flags == 0 || dtype_flags == 1 || dtype_flags == 2");
    atomic_sort_gen_cmd(src_data_addr, src_idx_addr, dst_data_addr, dst_idx_addr, dtype_flags,
                        len, is_descend, idx_enable, idx_auto, topk);
    qk::hau_count_add(ENGINE_SORT);
}

void *tpu_hau_hard_nms(global_addr_t output_addr, global_addr_t input_addr, int box_num,
                       int keep_num) {
    void *ret = atomic_hard_nms_gen_cmd(input_addr, output_addr, box_num, keep_num);
    // Hard and soft NMS share this one count, so a single poll covers both.
    qk::hau_count_add(ENGINE_NMS);
    return ret;
}

void *tpu_hau_soft_nms(global_addr_t output_addr, global_addr_t input_addr,
                       global_addr_t score_addr, int box_num, int keep_num, float threshold) {
    void *ret =
        atomic_soft_nms_gen_cmd(input_addr, score_addr, output_addr, box_num, keep_num, threshold);
    qk::hau_count_add(ENGINE_NMS);
    return ret;
}

void *tpu_hau_line_gather(global_addr_t output_addr, global_addr_t input_addr,
                          global_addr_t index_addr, int const_value, int line_num, int line_len,
                          int index_size, int start, int end, data_type_t dtype,
                          int is_fill_const) {
    // Both bounds are line numbers below line_num: with line_num 10, 0 to 9 passes and an end of
    // 10 does not. start may equal end.
    QK_REQ_ASSERT_AT(start >= 0 && end >= start && end < line_num, "tpu_hau_line_gather",
                     __LINE__, "start >= 0 && end >= start && end < line_num");
    const int bits = tpu_data_type_bits(dtype);
    // Only the element width matters, not sign or float format: 8 bits give 0, 16 bits give 1, any
    // other width gives 2, so FP32 and INT32 share code 2.
    const int code = bits == 8 ? 0 : bits == 16 ? 1 : 2;
    void *ret = atomic_gde_gen_cmd(input_addr, index_addr, output_addr, code, line_num, line_len,
                                   index_size, start, end, (uint8_t)is_fill_const, const_value);
    qk::hau_count_add(ENGINE_GDE);
    return ret;
}
