// The sort requests: the raw SORT command (id 5), the batched top-k (id 37)
// and the sort along one dimension (id 46).
#include <string.h>

#include <memory>
#include <new>

#include "api_route.h"
#include "nodechip_sort.h"
#include "nodechip_sort_per_dim.h"
#include "nodechip_topk.h"
#include "qk_fatal.h"
#include "tpu_hau.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/api_sort_requests";

namespace qk {

void api_sort_request(const void *record) {
    qk_api_sort_t api;
    memcpy(&api, record, sizeof(api));
    tpu_hau_sort_general(api.input_data_addr, api.input_index_addr, api.output_data_addr,
                         api.output_index_addr, api.dtype_flags, api.len, api.is_descend,
                         api.idx_enable, api.idx_auto, api.topk);
}

void api_topk_request(const void *record) {
    qk_api_topk_t api;
    memcpy(&api, record, sizeof(api));
    // Every row has the record's length; the array lives on the heap, as its
    // size is the request's.
    std::unique_ptr<uint32_t[]> lengths;
    if (api.batch > 0) {
        // Each row holds at least one element in global memory, so no real
        // batch exceeds it; a larger one would only make the array huge.
        const uint64_t mem = qk::global_mem_size();
        QK_ASSERT_INFO((uint64_t)api.batch <= mem, "batch %d rows for %llu bytes of global memory",
                       api.batch, (unsigned long long)mem);
        lengths.reset(new (std::nothrow) uint32_t[(size_t)api.batch]);
        QK_ASSERT_INFO(lengths != nullptr, "no memory for %d row lengths", api.batch);
        for (int32_t b = 0; b < api.batch; b++) lengths[b] = (uint32_t)api.length;
    }
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    nodechip_batch_topk(api.input_data_addr, api.input_index_addr, api.output_data_addr,
                        api.output_index_addr, api.indices_given == 1, api.k, api.descending,
                        api.batch, 1, lengths.get(), api.stride, dtype);
}

}  // namespace qk

int32_t qk_api_sort_per_dim(const void *payload, uint32_t size) {
    qk_api_sort_per_dim_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_sort_per_dim",
                              QK_API_SORT_PER_DIM_SIZE_LINE, "qk_api_sort_per_dim",
                              "size == sizeof(qk_api_sort_per_dim_t)");
    int32_t shape[8];
    qk::api_read_dims(shape, api.shape, api.dims, 0);
    const data_type_t dtype = tpu_type_convert((qk_data_type_t)api.dtype);
    tpu_initialize();
    nodechip_sort_per_dim(api.input_addr, api.output_addr, api.output_index_addr, api.buffer_addr,
                          shape, api.dims, api.dim, api.reserved[0], api.reserved[1],
                          api.descending, dtype);
    tpu_poll();
    return 0;
}
