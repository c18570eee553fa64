// The tensor tables of a dynamic run: the global table (find, pick, push,
// set_info, recycle with its debug line, the node pool), the per-slot local
// tables with their use counts, and the shape folding of the DMA steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "dynamic_context.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "qk_fatal.h"

namespace firmware_core_main_control_dynamic_tables_test {

namespace {

constexpr const char *kCtrl = "firmware_core/src/main_control/dynamic_ctrl_func";

std::string request_re(int line, const std::string &func, const std::string &expr) {
    return qk_test::request_re(kCtrl, line, func, expr);
}

using qk_test::SwitchOff;

uint32_t key(uint32_t id, uint32_t count) { return id << 16 | count; }

// A host-data block of n FP32 values 0, 1, 2, ...
void *host_block(int n) {
    float *p = (float *)malloc((size_t)n * 4);
    for (int i = 0; i < n; i++) p[i] = (float)i;
    return p;
}

class GlobalTable : public ::testing::Test {
protected:
    void SetUp() override { table = global_tensor_head_create(); }
    void TearDown() override { global_tensor_node_destroy(table, 1); }

    // Pushes id with count and a description (address, dtype, dims, shape).
    global_tensor_node_t *push(uint32_t id, uint32_t count, uint64_t addr = 0,
                               std::vector<int32_t> shape = {}, void *host = nullptr,
                               uint32_t host_bytes = 0) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)id;
        info.addr = addr;
        info.dtype = 2;
        info.dims = (int32_t)shape.size();
        info.shape = shape.data();
        info.host_data = host;
        info.host_data_bytes = host_bytes;
        info.elem_num = host ? (int32_t)(host_bytes / 4) : 0;
        return global_tensor_node_push_front_info(table, key(id, count), &info, nullptr);
    }

    // Ids of a bucket, front first.
    std::vector<uint32_t> bucket(uint32_t id) {
        std::vector<uint32_t> ids;
        for (global_tensor_node_t *n = table->heads[id & 63]; n; n = n->next)
            ids.push_back(n->key >> 16);
        return ids;
    }

    global_tensor_table_t *table = nullptr;
};

TEST_F(GlobalTable, FindPickAndBuckets) {
    push(5, 1, 0x100);
    push(69, 1, 0x200);  // same bucket as 5, pushed later: in front
    push(6, 1, 0x300);
    EXPECT_EQ(bucket(5), (std::vector<uint32_t>{69, 5}));
    ASSERT_NE(global_tensor_node_find(5, table), nullptr);
    EXPECT_EQ(global_tensor_node_find(5, table)->addr, 0x100u);
    EXPECT_EQ(global_tensor_node_find(7, table), nullptr);
    // Ids compare as 16-bit values against the key's high half: 65536 + 5
    // shares bucket 5 but never matches.
    EXPECT_EQ(global_tensor_node_find(65536 + 5, table), nullptr);
    EXPECT_EQ(global_tensor_node_pick(table, 65536 + 5), nullptr);

    global_tensor_node_t *picked = global_tensor_node_pick(table, 69);
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(bucket(5), (std::vector<uint32_t>{5}));
    EXPECT_EQ(global_tensor_node_find(69, table), nullptr);
    global_tensor_list_destroy(picked, 1);
}

// Recycling a tensor with count 2: the debug line with 1, kept; the next
// recycle prints 0 and releases it with its host data (asan's leak check in
// the child below shows the block is freed).
TEST_F(GlobalTable, RecycleCountsDownThenReleases) {
    push(5, 2, 0x100, {1, 3}, host_block(3), 12);
    const uint32_t ids[] = {5};
    testing::internal::CaptureStdout();
    global_tensor_list_recycle(table, ids, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] ---> update node: tensor_id=5, consumer_num=1\n");
    ASSERT_NE(global_tensor_node_find(5, table), nullptr);
    EXPECT_EQ(global_tensor_node_find(5, table)->key, key(5, 1));

    testing::internal::CaptureStdout();
    global_tensor_list_recycle(table, ids, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] ---> update node: tensor_id=5, consumer_num=0\n");
    EXPECT_EQ(global_tensor_node_find(5, table), nullptr);
}

// The debug line is printed whatever the assertion switch says; an id listed
// twice is counted twice.
TEST_F(GlobalTable, RecyclePrintsWithSwitchOffAndCountsRepeats) {
    SwitchOff off;
    push(9, 3);
    const uint32_t ids[] = {9, 9};
    testing::internal::CaptureStdout();
    global_tensor_list_recycle(table, ids, 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] ---> update node: tensor_id=9, consumer_num=2\n"
              "[DBG] ---> update node: tensor_id=9, consumer_num=1\n");
    EXPECT_EQ(global_tensor_node_find(9, table)->key, key(9, 1));
}

TEST_F(GlobalTable, RecycleSpecialCounts) {
    struct Case {
        uint32_t count;
        bool kept;
    } cases[] = {{0, false}, {0xffff, true}, {0xfffe, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        push(12, c.count, 0x40, {}, host_block(2), 8);
        const uint32_t ids[] = {12, 13};  // 13 has no node: skipped
        testing::internal::CaptureStdout();
        global_tensor_list_recycle(table, ids, 2, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        global_tensor_node_t *node = global_tensor_node_find(12, table);
        EXPECT_EQ(node != nullptr, c.kept);
        if (node) {
            EXPECT_EQ(node->key, key(12, c.count));
            global_tensor_list_destroy(global_tensor_node_pick(table, 12), 1);
        }
    }
}

TEST_F(GlobalTable, PushKeepsCountAndMovesToFront) {
    push(3, 3, 0x1000, {2, 4}, host_block(8), 32);
    void *host = global_tensor_node_find(3, table)->host_data;
    push(67, 1);
    EXPECT_EQ(bucket(3), (std::vector<uint32_t>{67, 3}));

    // Pushed again without info: count kept, node in front, dtype, dims and
    // elem_num cleared, address, shape and host data kept.
    global_tensor_node_t *node = global_tensor_node_push_front_info(table, key(3, 1), nullptr, nullptr);
    EXPECT_EQ(bucket(3), (std::vector<uint32_t>{3, 67}));
    EXPECT_EQ(node->key, key(3, 3));
    EXPECT_EQ(node->dtype, 0);
    EXPECT_EQ(node->dims, 0);
    EXPECT_EQ(node->elem_num, 0);
    EXPECT_EQ(node->tensor_array_info, nullptr);
    EXPECT_EQ(node->addr, 0x1000u);
    EXPECT_EQ(node->shape[0], 2);
    EXPECT_EQ(node->shape[1], 4);
    EXPECT_EQ(node->host_data, host);
}

TEST_F(GlobalTable, SetInfoAddressAndHostData) {
    global_tensor_node_t *node = push(8, 1, 0x5000, {1, 2, 3});
    dynamic_tensor_info_t info{};
    info.tensor_id = 8;
    info.dtype = 6;
    info.dims = 2;
    int32_t shape[2] = {7, 9};
    info.shape = shape;
    // Address 0 keeps the node's address.
    ASSERT_EQ(global_tensor_node_set_info(table, &info), node);
    EXPECT_EQ(node->addr, 0x5000u);
    EXPECT_EQ(node->dtype, 6);
    EXPECT_EQ(node->dims, 2);
    EXPECT_EQ(node->shape[0], 7);
    EXPECT_EQ(node->shape[1], 9);
    EXPECT_EQ(node->shape[2], 3);  // past dims: untouched

    // The node's own shape array copies nothing (no overlap problem).
    info.shape = node->shape;
    info.addr = 0x6000;
    ASSERT_EQ(global_tensor_node_try_set_info(table, &info), node);
    EXPECT_EQ(node->addr, 0x6000u);

    // New host data frees the old block; the same block again is kept.
    info.host_data = host_block(4);
    info.host_data_bytes = 16;
    global_tensor_node_set_info(table, &info);
    info.host_data = host_block(2);
    info.host_data_bytes = 8;
    global_tensor_node_set_info(table, &info);
    global_tensor_node_set_info(table, &info);
    EXPECT_EQ(node->host_data, info.host_data);
    EXPECT_EQ(((float *)node->host_data)[1], 1.0f);  // still live under asan
    EXPECT_EQ(node->host_data_bytes, 8u);

    // find_info borrows: the node's shape array and host data, with its size.
    dynamic_tensor_info_t out{};
    out.tensor_id = 8;
    out.addr = 0x77;
    ASSERT_EQ(global_tensor_node_find_info(table, &out), 1);
    EXPECT_EQ(out.shape, node->shape);
    EXPECT_EQ(out.host_data, node->host_data);
    EXPECT_EQ(out.host_data_bytes, 8u);
    EXPECT_EQ(out.addr, 0x6000u);
    out = {};
    out.tensor_id = 99;
    EXPECT_EQ(global_tensor_node_try_set_info(table, &out), nullptr);
    EXPECT_EQ(global_tensor_node_find_info(table, &out), 0);
}

TEST_F(GlobalTable, PoolBoundsIdleNodes) {
    global_tensor_pool_t pool{};
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= 101; id++) {
        dynamic_tensor_info_t info{};
        info.tensor_id = (int32_t)id;
        info.addr = 0x1000 + id;
        info.dims = 1;
        int32_t s = 5;
        info.shape = &s;
        info.host_data = host_block(1);
        info.host_data_bytes = 4;
        global_tensor_node_push_front_info(table, key(id, 0), &info, &pool);
        ids.push_back(id);
    }
    global_tensor_list_recycle(table, ids.data(), (int)ids.size(), &pool);
    EXPECT_EQ(pool.count, 100);  // the 101st release is freed
    int listed = 0;
    for (global_tensor_node_t *n = pool.head; n; n = n->next) {
        EXPECT_EQ(n->host_data, nullptr);
        EXPECT_EQ(n->addr, 0u);
        listed++;
    }
    EXPECT_EQ(listed, 100);

    // A pooled node comes back cleared, with the new key.
    global_tensor_node_t *node =
        global_tensor_node_push_front_info(table, key(500, 2), nullptr, &pool);
    EXPECT_EQ(pool.count, 99);
    EXPECT_EQ(node->key, key(500, 2));
    EXPECT_EQ(node->dims, 0);
    EXPECT_EQ(node->shape[0], 0);
    EXPECT_EQ(node->addr, 0u);
    EXPECT_EQ(node->host_data, nullptr);
    global_tensor_list_destroy(pool.head, 0);
}

TEST_F(GlobalTable, SetInfoOfMissingIdWithSwitchOffReturnsNone) {
    SwitchOff off;
    dynamic_tensor_info_t info{};
    info.tensor_id = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(global_tensor_node_set_info(table, &info), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERR] Cannot find global tensor id 7 when set global tensor shape\n");
}

using GlobalTableDeath = GlobalTable;

TEST_F(GlobalTableDeath, TensorArrayMismatch) {
    char a[40], b[40];
    dynamic_tensor_info_t info{};
    info.tensor_id = 4;
    info.tensor_array_info = a;
    global_tensor_node_push_front_info(table, key(4, 1), &info, nullptr);
    info.tensor_array_info = b;
    EXPECT_EXIT(QK_DEATH(global_tensor_node_set_info(table, &info)), testing::ExitedWithCode(233),
                "^" + request_re(120, "assign_node_info",
                                 "node->tensor_array_info == info->tensor_array_info"));
    // With the switch off the node keeps its block.
    SwitchOff off;
    global_tensor_node_set_info(table, &info);
    EXPECT_EQ(global_tensor_node_find(4, table)->tensor_array_info, a);
}

TEST_F(GlobalTableDeath, DimsAboveEight) {
    int32_t shape[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    dynamic_tensor_info_t info{};
    info.tensor_id = 4;
    info.dims = 9;
    info.shape = shape;
    EXPECT_EXIT(QK_DEATH(global_tensor_node_push_front_info(table, key(4, 1), &info, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kCtrl, "assign_node_info", "[0-9]+", "dims <= 8", "dims=9"));
}

// ---- local tables ---------------------------------------------------------------------

local_tensor_payload_t payload(uint32_t id, uint8_t uses) {
    local_tensor_payload_t p{};
    p.tensor_id = id;
    for (int i = 0; i < 6; i++) p.slice[i] = (int32_t)(id * 10 + i);
    p.dims = 2;
    p.shape[0] = 4;
    p.shape[1] = 5;
    p.remain_use = uses;
    p.extra = 7;
    p.elem_num = 3;
    p.dtype = 1;
    return p;
}

class LocalTable : public ::testing::Test {
protected:
    void SetUp() override { table = local_tensor_head_create(); }
    void TearDown() override { local_tensor_node_destroy(table); }
    local_tensor_table_t *table = nullptr;
};

TEST_F(LocalTable, FoundOncePerUseThenGone) {
    const local_tensor_payload_t in = payload(3, 2);
    local_tensor_node_push_front(table, &in);
    EXPECT_EQ(local_tensor_node_exists(table, 3), 1);
    EXPECT_EQ(local_tensor_node_exists(table, 67), 0);

    local_tensor_payload_t out{};
    local_tensor_node_find(table, 3, &out);
    EXPECT_EQ(memcmp(&out, &in, sizeof(out)), 0);  // count before this use
    local_tensor_node_find(table, 3, &out);
    EXPECT_EQ(out.remain_use, 1);
    EXPECT_EQ(local_tensor_node_exists(table, 3), 0);

    // Third find with the switch off: reported, out untouched.
    SwitchOff off;
    local_tensor_payload_t untouched;
    memset(&untouched, 0x5a, sizeof(untouched));
    local_tensor_payload_t probe = untouched;
    testing::internal::CaptureStdout();
    local_tensor_node_find(table, 3, &probe);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERR] cannot find local tensor node, tensor_id=3\n");
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0);
}

TEST_F(LocalTable, CountZeroBecomes255AndPushAlwaysAdds) {
    const local_tensor_payload_t zero = payload(9, 0);
    local_tensor_node_push_front(table, &zero);
    local_tensor_payload_t out{};
    local_tensor_node_find(table, 9, &out);
    EXPECT_EQ(out.remain_use, 0);
    local_tensor_node_find(table, 9, &out);
    EXPECT_EQ(out.remain_use, 255);

    // A second push of the same id adds a node in front: it is found first.
    local_tensor_payload_t again = payload(9, 1);
    again.dtype = 5;
    local_tensor_node_push_front(table, &again);
    local_tensor_node_find(table, 9, &out);
    EXPECT_EQ(out.dtype, 5);
    local_tensor_node_find(table, 9, &out);  // the first node, now at 254
    EXPECT_EQ(out.dtype, 1);
    EXPECT_EQ(out.remain_use, 254);
}

TEST_F(LocalTable, OutputRegistrationPushesOnlyNewIds) {
    dynamic_context_t ctx{};
    pipe_slot_t slot{table, 0, 0, 0, 1};
    local_output_info_t out{};
    out.head[0] = -1;
    out.node = payload(11, 2);
    EXPECT_EQ(dynamic_context_local_set_output_info(&ctx, &slot, &out), 0);
    local_output_info_t second = out;
    second.node.dtype = 9;
    second.node.remain_use = 5;
    EXPECT_EQ(dynamic_context_local_set_output_info(&ctx, &slot, &second), 1);
    local_tensor_payload_t got{};
    local_tensor_node_find(table, 11, &got);
    EXPECT_EQ(memcmp(&got, &out.node, sizeof(got)), 0);
    local_tensor_node_find(table, 11, &got);
    EXPECT_EQ(local_tensor_node_exists(table, 11), 0);  // only one node was pushed
}

using LocalTableDeath = LocalTable;

TEST_F(LocalTableDeath, ThirdFindFails) {
    const local_tensor_payload_t in = payload(3, 2);
    local_tensor_node_push_front(table, &in);
    local_tensor_payload_t out{};
    local_tensor_node_find(table, 3, &out);
    local_tensor_node_find(table, 3, &out);
    EXPECT_EXIT(QK_DEATH(local_tensor_node_find(table, 3, &out)), testing::ExitedWithCode(233),
                "^" + qk_test::re_escape("[ERR] cannot find local tensor node, tensor_id=3\n") +
                    request_re(311, "local_tensor_node_find", "0"));
}

// ---- shape folding and element counts --------------------------------------------------

TEST(DynamicShapes, AssignShapeByDim) {
    struct Case {
        std::vector<int32_t> shape;
        int n;
        std::vector<int32_t> want;
    } cases[] = {
        {{2, 3, 4, 5, 6}, 4, {2, 3, 4, 30}},
        {{7, 8}, 4, {7, 8, 1, 1}},
        {{}, 4, {1, 1, 1, 1}},
        {{2, 3, 4, 5}, 4, {2, 3, 4, 5}},
        {{2, 3, 4, 5, 6, 7, 8, 9}, 2, {2, 3 * 4 * 5 * 6 * 7 * 8 * 9}},
        {{3, 5}, 1, {15}},
    };
    for (const Case &c : cases) {
        dynamic_tensor_info_t info{};
        std::vector<int32_t> shape = c.shape;
        info.dims = (int32_t)shape.size();
        info.shape = shape.data();
        std::vector<int32_t> dst(c.n, -7);
        assign_shape_by_dim(&info, dst.data(), c.n);
        EXPECT_EQ(dst, c.want) << c.shape.size() << " dims to " << c.n;
    }
}

TEST(DynamicShapes, ElementNumber) {
    struct Case {
        std::vector<int32_t> shape;
        int64_t want;
    } cases[] = {{{2, -1, 3}, 6}, {{}, 1}, {{4, 5}, 20}, {{0, 9}, 0}, {{65536, 65536}, 1ll << 32}};
    for (const Case &c : cases) {
        std::vector<int32_t> shape = c.shape;
        dynamic_tensor_info_t info{};
        info.dims = (int32_t)shape.size();
        info.shape = shape.data();
        EXPECT_EQ(get_tensor_element_num(&info), c.want);
    }
    dynamic_tensor_info_t negative_dims{};
    negative_dims.dims = -2;
    EXPECT_EQ(get_tensor_element_num(&negative_dims), 1);
}

// Every table test again with leak detection on: released nodes, replaced
// host data and destroyed tables leave nothing behind.
TEST(DynamicTablesLeaks, NothingLeaks) {
    qk_test::expect_no_leaks_in("GlobalTable.*:LocalTable.*:DynamicShapes.*");
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_tables_test
