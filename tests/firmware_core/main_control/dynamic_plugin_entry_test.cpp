// The plug-in entry pointers: a program that defines the three entries finds
// them installed at load; set_tpu_entry replaces and removes them.
#include <gtest/gtest.h>

#include "tpu_plugin.h"

namespace firmware_core_main_control_dynamic_plugin_entry_test {

extern "C" {
// C linkage gives these entries plain symbol names even inside a namespace, and default visibility
// keeps them exported when the build hides symbols. The test compares their addresses and never
// calls them.
__attribute__((visibility("default"))) int tpu_shape_infer_entry(uint32_t, const void *, uint32_t,
                                                                 tpu_plugin_tensor_t *, int32_t,
                                                                 tpu_plugin_tensor_t *, int32_t) {
    return 1;
}
__attribute__((visibility("default"))) int tpu_global_calculate_entry(
    uint32_t, const void *, uint32_t, tpu_plugin_tensor_t *, int32_t, uint64_t, int32_t,
    tpu_plugin_tensor_t *, int32_t) {
    return 2;
}
__attribute__((visibility("default"))) int tpu_local_calculate_entry(
    uint32_t, const void *, uint32_t, tpu_plugin_tensor_t *, int32_t, uint64_t, int64_t,
    tpu_plugin_tensor_t *, int32_t) {
    return 3;
}
}

namespace {

int other_shape(uint32_t, const void *, uint32_t, tpu_plugin_tensor_t *, int32_t,
                tpu_plugin_tensor_t *, int32_t) {
    return 4;
}

TEST(DynamicPluginEntry, BoundAtLoadAndReplaced) {
    // These checks must come before set_tpu_entry, which overwrites the pointers installed at
    // load.
    EXPECT_EQ(g_tpu_shape_entry, &tpu_shape_infer_entry);
    EXPECT_EQ(g_tpu_global_entry, &tpu_global_calculate_entry);
    EXPECT_EQ(g_tpu_local_entry, &tpu_local_calculate_entry);
    EXPECT_EQ(tpu_plugin_local_entry(), &tpu_local_calculate_entry);
    // One call sets all three entries: the shape entry is swapped, null removes the global one,
    // and the local one is passed again so that it stays. The accessors must then report exactly
    // these values, null included.
    set_tpu_entry(other_shape, nullptr, tpu_local_calculate_entry);
    EXPECT_EQ(tpu_plugin_shape_entry(), &other_shape);
    EXPECT_EQ(tpu_plugin_global_entry(), nullptr);
    EXPECT_EQ(tpu_plugin_local_entry(), &tpu_local_calculate_entry);
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_plugin_entry_test
