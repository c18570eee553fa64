#ifndef NODECHIP_SORT_H
#define NODECHIP_SORT_H

// Id 5: one sort command on the SORT engine, every option given by the
// request. The router issues it without resetting the command ids and waits
// for the auxiliary engines.

#include <stddef.h>
#include <stdint.h>

typedef struct __attribute__((packed)) qk_api_sort_t {
    uint64_t input_data_addr;
    uint64_t input_index_addr;
    uint64_t output_data_addr;
    uint64_t output_index_addr;
    int32_t len;          // above 0
    int32_t topk;         // 1 to len
    int32_t is_descend;   // 0 or 1
    int32_t idx_enable;   // 0 or 1
    int32_t idx_auto;     // 0 or 1
    int32_t dtype_flags;  // the command's data-type code, 0 to 2
} qk_api_sort_t;
static_assert(sizeof(qk_api_sort_t) == 56); constexpr int QK_API_SORT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_sort_t, input_index_addr) == 8);
static_assert(offsetof(qk_api_sort_t, output_data_addr) == 16);
static_assert(offsetof(qk_api_sort_t, output_index_addr) == 24);
static_assert(offsetof(qk_api_sort_t, len) == 32);
static_assert(offsetof(qk_api_sort_t, topk) == 36);
static_assert(offsetof(qk_api_sort_t, is_descend) == 40);
static_assert(offsetof(qk_api_sort_t, idx_enable) == 44);
static_assert(offsetof(qk_api_sort_t, idx_auto) == 48);
static_assert(offsetof(qk_api_sort_t, dtype_flags) == 52);

namespace qk {
// Body of the router's row of id 5.
void api_sort_request(const void *record);
}  // namespace qk

#endif
