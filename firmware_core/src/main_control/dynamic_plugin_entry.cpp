// The plug-in entry pointers: bound at load to the host program's entries
// where it defines them, replaced by set_tpu_entry, read with acquire.
#include <atomic>

#include "tpu_plugin.h"

// The host program's entries, if it has them (null otherwise).
extern "C" {
// Holds the three function pointers through which plug-in shape inference, global calculation and
// local calculation are reached. An entry that the host leaves undefined resolves to null, so a
// getter can return null until set_tpu_entry stores something else. The setter and the getters go
// through std::atomic_ref, so a caller that sees a newly stored pointer also sees what the storing
// thread wrote before it.
__attribute__((weak, visibility("default"))) int tpu_shape_infer_entry(
    uint32_t plugin_id, const void *param, uint32_t param_size, tpu_plugin_tensor_t *inputs,
    int32_t input_num, tpu_plugin_tensor_t *outputs, int32_t output_num);
__attribute__((weak, visibility("default"))) int tpu_global_calculate_entry(
    uint32_t plugin_id, const void *param, uint32_t param_size, tpu_plugin_tensor_t *inputs,
    int32_t input_num, uint64_t first_word, int32_t second_word, tpu_plugin_tensor_t *outputs,
    int32_t output_num);
// second_word is 64 bits wide here but 32 in the global entry; with C linkage the linker does not
// catch a mismatched definition.
__attribute__((weak, visibility("default"))) int tpu_local_calculate_entry(
    uint32_t plugin_id, const void *param, uint32_t param_size, tpu_plugin_tensor_t *inputs,
    int32_t input_num, uint64_t first_word, int64_t second_word, tpu_plugin_tensor_t *outputs,
    int32_t output_num);
}

tpu_shape_entry_t g_tpu_shape_entry = tpu_shape_infer_entry;
tpu_global_entry_t g_tpu_global_entry = tpu_global_calculate_entry;
tpu_local_entry_t g_tpu_local_entry = tpu_local_calculate_entry;

void set_tpu_entry(tpu_shape_entry_t shape_entry, tpu_global_entry_t global_entry,
                   tpu_local_entry_t local_entry) {
    // The three stores are separate, so a concurrent reader can get a new shape entry beside an
    // old local one. A null argument is stored as it is.
    std::atomic_ref<tpu_shape_entry_t>(g_tpu_shape_entry).store(shape_entry,
                                                                std::memory_order_release);
    std::atomic_ref<tpu_global_entry_t>(g_tpu_global_entry).store(global_entry,
                                                                  std::memory_order_release);
    std::atomic_ref<tpu_local_entry_t>(g_tpu_local_entry).store(local_entry,
                                                                std::memory_order_release);
}

tpu_shape_entry_t tpu_plugin_shape_entry(void) {
    return std::atomic_ref<tpu_shape_entry_t>(g_tpu_shape_entry).load(std::memory_order_acquire);
}

tpu_global_entry_t tpu_plugin_global_entry(void) {
    return std::atomic_ref<tpu_global_entry_t>(g_tpu_global_entry)
        .load(std::memory_order_acquire);
}

tpu_local_entry_t tpu_plugin_local_entry(void) {
    return std::atomic_ref<tpu_local_entry_t>(g_tpu_local_entry).load(std::memory_order_acquire);
}
