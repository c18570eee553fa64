// Tensor tables of a dynamic run: the global table that carries every tensor
// between layers and groups, the per-slot local tables of pipelined groups,
// and the shape folding of the DMA steps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dynamic_context.h"
#include "qk_fatal.h"

// Stores tensor descriptions in hash tables whose bucket comes from the low bits of the tensor id.
// In the global table a push for a known id reuses its node, and recycling counts a node's
// consumers down until it is released to a pool or the heap. A local table works by lookups
// instead: each one copies the payload out and takes off one of its remaining uses. Global nodes
// own their host data but merely point at tensor-array blocks, which are freed elsewhere.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/dynamic_ctrl_func";

namespace {

// Masking equals a modulo only for a power of two, so the bucket count has to be one. With 16
// buckets, for instance, id 35 would go to bucket 3.
constexpr uint32_t kBucketMask = DYNAMIC_TENSOR_BUCKETS - 1;

// A key of 0x00050002 stands for tensor 5 with two consumers left.
inline uint32_t key_id(uint32_t key) { return key >> 16; }
inline uint32_t key_count(uint32_t key) { return key & 0xffffu; }

// A node whose key carries tensor_id; ids of 65536 or more never match.
inline bool node_has_id(const global_tensor_node_t *node, uint32_t tensor_id) {
    return key_id(node->key) == tensor_id;
}

// Unlinks node from its bucket, whose link to it is *link.
inline void unlink_node(global_tensor_node_t **link) { *link = (*link)->next; }

// Returns the link that leads to the node, not the node, so the caller can unlink it without
// searching for its predecessor. The link may be the bucket head itself.
global_tensor_node_t **find_link(global_tensor_table_t *table, uint32_t tensor_id) {
    global_tensor_node_t **link = &table->heads[tensor_id & kBucketMask];
    while (*link && !node_has_id(*link, tensor_id)) link = &(*link)->next;
    return *link ? link : nullptr;
}

// A cleared node: from the pool when it holds one, else from the heap. A
// failed allocation stops the run.
global_tensor_node_t *take_node(global_tensor_pool_t *pool) {
    global_tensor_node_t *node;
    if (pool && pool->head) {
        node = pool->head;
        pool->head = node->next;
        pool->count--;
    } else {
        node = (global_tensor_node_t *)malloc(sizeof(global_tensor_node_t));
        QK_ASSERT_AT(node != nullptr, "global_tensor_node_push_front_info", __LINE__,
                     "node != ((void *)0)", "none.");
    }
    // Needed for both sources: a pooled node still holds its last shape and key, and malloc leaves
    // memory unset. assign_node_info would otherwise free or compare stale pointers.
    memset(node, 0, sizeof(*node));
    return node;
}

// Frees a released node's host data, then pools or frees the node.
void release_node(global_tensor_node_t *node, global_tensor_pool_t *pool) {
    // Freed even when the node is pooled, because take_node clears a reused node without freeing
    // anything and the block would be lost.
    free(node->host_data);
    node->host_data = nullptr;
    node->host_data_bytes = 0;
    // The cap limits how much idle memory the pool holds; nodes beyond it go back to the heap.
    if (pool && pool->count < DYNAMIC_POOL_MAX) {
        node->addr = 0;
        node->next = pool->head;
        pool->head = node;
        pool->count++;
        return;
    }
    free(node);
}

// Only the upper limit is tested. The shape copy in assign_node_info skips a count of 0 or less by
// itself.
void check_dims(int32_t dims, const char *func) {
    QK_ASSERT_AT(dims <= DYNAMIC_MAX_DIMS, func, __LINE__, "dims <= 8", "dims=%d", dims);
}

}  // namespace

global_tensor_table_t *global_tensor_head_create(void) {
    global_tensor_table_t *table = (global_tensor_table_t *)calloc(1, sizeof(global_tensor_table_t));
    QK_ASSERT_AT(table != nullptr, "global_tensor_head_create", __LINE__, "head != ((void *)0)",
                 "none.");
    return table;
}

global_tensor_node_t *global_tensor_node_find(uint32_t tensor_id, global_tensor_table_t *table) {
    global_tensor_node_t *node = table->heads[tensor_id & kBucketMask];
    while (node && !node_has_id(node, tensor_id)) node = node->next;
    return node;
}

// Takes the node out of the table without freeing it, so the caller has to put it back or release
// it.
global_tensor_node_t *global_tensor_node_pick(global_tensor_table_t *table, uint32_t tensor_id) {
    global_tensor_node_t **link = find_link(table, tensor_id);
    if (!link) return nullptr;
    global_tensor_node_t *node = *link;
    unlink_node(link);
    node->next = nullptr;
    return node;
}

// Overwrites a node's description with info and takes over its host data. The address and the
// tensor-array block follow rules of their own, because callers often do not know them.
void assign_node_info(global_tensor_node_t *node, const dynamic_tensor_info_t *info) {
    check_dims(info->dims, "assign_node_info");
    node->dtype = info->dtype;
    node->dims = info->dims;
    node->elem_num = info->elem_num;
    // A shape obtained from global_tensor_node_find_info is the node's own array, and memcpy must
    // not be given the same memory as source and target.
    if (info->dims > 0 && info->shape && info->shape != node->shape)
        memcpy(node->shape, info->shape, (size_t)info->dims * sizeof(int32_t));
    // Zero means that no address is given, so one set earlier survives.
    if (info->addr != 0) node->addr = info->addr;
    // A different pointer, null included, frees the old block; the same pointer is kept. A caller
    // that changes only the shape therefore has to pass the current host data along, or the tensor
    // loses it.
    if (node->host_data != info->host_data) free(node->host_data);
    node->host_data = info->host_data;
    node->host_data_bytes = info->host_data ? info->host_data_bytes : 0;
    // The first block stays for the life of the entry. Once it is set, each later description has
    // to name the same block, and null is refused as well.
    if (!node->tensor_array_info) {
        node->tensor_array_info = info->tensor_array_info;
        return;
    }
    QK_REQ_ASSERT_AT(node->tensor_array_info == info->tensor_array_info, "assign_node_info", 120,
                     "node->tensor_array_info == info->tensor_array_info");
}

global_tensor_node_t *global_tensor_node_push_front_info(global_tensor_table_t *table,
                                                         uint32_t key,
                                                         const dynamic_tensor_info_t *info,
                                                         global_tensor_pool_t *pool) {
    const uint32_t tensor_id = key_id(key);
    // A known entry is pulled out and goes back at the head of its bucket. It keeps its old key
    // and with it the old consumer count; the key passed in counts only for a new node.
    global_tensor_node_t *node = global_tensor_node_pick(table, tensor_id);
    if (!node) {
        node = take_node(pool);
        node->key = key;
    }
    if (info) {
        assign_node_info(node, info);
    } else {
        // The tensor becomes undescribed, but an existing entry keeps its address and host data.
        node->dtype = 0;
        node->dims = 0;
        node->elem_num = 0;
        node->tensor_array_info = nullptr;
    }
    global_tensor_node_t **head = &table->heads[tensor_id & kBucketMask];
    node->next = *head;
    *head = node;
    return node;
}

// A miss leaves info untouched. On a hit the caller's address remains only when the node has none,
// so it serves as a default; the shape and host data are the node's own pointers, not copies.
int global_tensor_node_find_info(global_tensor_table_t *table, dynamic_tensor_info_t *info) {
    const global_tensor_node_t *node = global_tensor_node_find((uint32_t)info->tensor_id, table);
    if (!node) return 0;
    info->dims = node->dims;
    info->dtype = node->dtype;
    info->elem_num = node->elem_num;
    info->tensor_array_info = node->tensor_array_info;
    info->host_data = node->host_data;
    info->host_data_bytes = node->host_data_bytes;
    info->shape = const_cast<int32_t *>(node->shape);
    if (node->addr != 0) info->addr = node->addr;
    return 1;
}

global_tensor_node_t *global_tensor_node_try_set_info(global_tensor_table_t *table,
                                                      const dynamic_tensor_info_t *info) {
    global_tensor_node_t *node = global_tensor_node_find((uint32_t)info->tensor_id, table);
    if (node) assign_node_info(node, info);
    return node;
}

global_tensor_node_t *global_tensor_node_set_info(global_tensor_table_t *table,
                                                  const dynamic_tensor_info_t *info) {
    global_tensor_node_t *node = global_tensor_node_try_set_info(table, info);
    if (node) return node;
    printf("[ERR] Cannot find global tensor id %d when set global tensor shape\n",
           info->tensor_id);
    QK_REQ_ASSERT_AT(false, "global_tensor_node_set_info", 259, "0");
    return nullptr;
}

// Each listing of an id uses up one consumer. Key 0x00050002 becomes 0x00050001 and stays, and the
// next listing brings the count to 0 and removes the node. An entry whose count is already 0 goes
// at its first listing.
void global_tensor_list_recycle(global_tensor_table_t *table, const uint32_t *tensor_ids,
                                int count, global_tensor_pool_t *pool) {
    for (int i = 0; i < count; i++) {
        const uint32_t tensor_id = tensor_ids[i];
        global_tensor_node_t **link = find_link(table, tensor_id);
        if (!link) continue;
        global_tensor_node_t *node = *link;
        const uint32_t consumers = key_count(node->key);
        // The keep values share the 16 bits of the count, so they are tested before the decrement;
        // otherwise they would be counted down like ordinary numbers.
        if (consumers == DYNAMIC_CONSUMER_KEEP_RUN || consumers == DYNAMIC_CONSUMER_KEEP) continue;
        if (consumers != 0) {
            const uint32_t left = consumers - 1;
            node->key = (node->key & 0xffff0000u) | left;
            printf("[DBG] ---> update node: tensor_id=%d, consumer_num=%d\n", (int)tensor_id,
                   (int)left);
            if (left != 0) continue;
        }
        // Unlinking comes first, because release_node either frees the node or reuses its next
        // pointer for the pool.
        unlink_node(link);
        release_node(node, pool);
    }
}

// Pass 0 for nodes whose host data is already gone, as in the pool, and 1 for nodes that still own
// theirs.
void global_tensor_list_destroy(global_tensor_node_t *list, int free_host_data) {
    while (list) {
        global_tensor_node_t *next = list->next;
        if (free_host_data) free(list->host_data);
        free(list);
        list = next;
    }
}

void global_tensor_node_destroy(global_tensor_table_t *table, int free_host_data) {
    if (!table) return;
    for (global_tensor_node_t *&head : table->heads) {
        global_tensor_list_destroy(head, free_host_data);
        head = nullptr;
    }
    free(table);
}

local_tensor_table_t *local_tensor_head_create(void) {
    local_tensor_table_t *table = (local_tensor_table_t *)calloc(1, sizeof(local_tensor_table_t));
    QK_ASSERT_AT(table != nullptr, "local_tensor_head_create", __LINE__, "head != ((void *)0)",
                 "none.");
    return table;
}

int local_tensor_node_exists(const local_tensor_table_t *table, uint32_t tensor_id) {
    for (const local_tensor_node_t *node = table->heads[tensor_id & kBucketMask]; node;
         node = node->next)
        if (node->payload.tensor_id == tensor_id) return 1;
    return 0;
}

// Does not look for an entry with the same id. dynamic_context_local_set_output_info tests that
// first, since a second node would hide the older one until its own uses ran out.
void local_tensor_node_push_front(local_tensor_table_t *table,
                                  const local_tensor_payload_t *payload) {
    local_tensor_node_t *new_node = (local_tensor_node_t *)malloc(sizeof(local_tensor_node_t));
    QK_REQ_ASSERT_AT(new_node != nullptr, "local_tensor_node_push_front", 354,
                     "new_node != ((void *)0)");
    QK_ASSERT_AT(new_node != nullptr, "local_tensor_node_push_front", __LINE__,
                 "new_node != ((void *)0)", "none.");
    memcpy(&new_node->payload, payload, sizeof(*payload));
    local_tensor_node_t **head = &table->heads[payload->tensor_id & kBucketMask];
    new_node->next = *head;
    *head = new_node;
}

// A lookup is also a use: a payload pushed with remain_use 3 answers three lookups, and the third
// frees it. Calling this just to look at a tensor would take a use from a real consumer.
void local_tensor_node_find(local_tensor_table_t *table, uint32_t tensor_id,
                            local_tensor_payload_t *out) {
    local_tensor_node_t **link = &table->heads[tensor_id & kBucketMask];
    while (*link && (*link)->payload.tensor_id != tensor_id) link = &(*link)->next;
    local_tensor_node_t *node = *link;
    if (!node) {
        printf("[ERR] cannot find local tensor node, tensor_id=%d\n", (int)tensor_id);
        QK_REQ_ASSERT_AT(false, "local_tensor_node_find", 311, "0");
        return;
    }
    // Copied before the count changes and before the node may be freed, so out shows the uses left
    // including this one.
    memcpy(out, &node->payload, sizeof(*out));
    if (node->payload.remain_use == 1) {
        *link = node->next;
        free(node);
        return;
    }
    // An entry has to start with at least one use, since 0 wraps to 255 here.
    node->payload.remain_use = (uint8_t)(node->payload.remain_use - 1);
}

void local_tensor_node_destroy(local_tensor_table_t *table) {
    if (!table) return;
    for (local_tensor_node_t *node : table->heads) {
        while (node) {
            local_tensor_node_t *next = node->next;
            free(node);
            node = next;
        }
    }
    free(table);
}

// Fits a shape into exactly n extents. {2, 3, 4, 5} into 3 folds the tail and gives {2, 3, 20};
// {2, 3} into 4 is padded to {2, 3, 1, 1}. Folding needs n of at least 1, because the tail is
// gathered in the last entry.
void assign_shape_by_dim(const dynamic_tensor_info_t *info, int32_t *dst, int n) {
    const int dims = info->dims;
    if (dims > n) {
        for (int i = 0; i < n; i++) dst[i] = info->shape[i];
        // Multiplied as unsigned, so an oversized product wraps instead of being undefined signed
        // overflow.
        for (int i = n; i < dims; i++)
            dst[n - 1] = (int32_t)((uint32_t)dst[n - 1] * (uint32_t)info->shape[i]);
        return;
    }
    int i = 0;
    for (; i < dims; i++) dst[i] = info->shape[i];
    for (; i < n; i++) dst[i] = 1;
}
