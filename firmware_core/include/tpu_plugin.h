#ifndef TPU_PLUGIN_H
#define TPU_PLUGIN_H

// The plug-in layer (type 118): a custom layer whose computation lives in the
// host program. The runtime describes the layer's tensors to the plug-in in
// 160-byte descriptors and calls the plug-in through three exported entry
// pointers. At load they hold the host program's tpu_shape_infer_entry,
// tpu_global_calculate_entry and tpu_local_calculate_entry when it defines
// them (and exports them), else null; set_tpu_entry replaces all three. The
// pointers are read and written through std::atomic_ref (release on store,
// acquire on load).

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// The head of a plug-in layer's parameter block; param_size bytes of the
// plug-in's own parameters follow it.
typedef struct __attribute__((packed)) tpu_plugin_header_t {
    uint32_t plugin_id;    // which custom layer this is
    int32_t param_size;    // bytes of plug-in parameters behind the head
    uint64_t first_word;   // passed to the calculate entry unchanged
    int32_t second_word;   // passed to the calculate entry
    uint32_t reserved;
} tpu_plugin_header_t;
static_assert(sizeof(tpu_plugin_header_t) == 24);
static_assert(offsetof(tpu_plugin_header_t, param_size) == 4);
static_assert(offsetof(tpu_plugin_header_t, first_word) == 8);
static_assert(offsetof(tpu_plugin_header_t, second_word) == 16);

// One tensor given to the plug-in. Bytes not named are zero. slice_shape is
// (n, c, h, w) of the slice for an input of a local layer, a second copy of
// the shape for an input of a global one; an output carries its address
// until the shape entry fills the rest.
typedef struct tpu_plugin_tensor_t {
    uint64_t addr;
    int32_t dims;
    int32_t elem_num;          // elements of host data
    int32_t shape[8];
    int32_t reserved_a[2];
    int32_t h_pad;             // local inputs: padding rows above the slice
    int32_t reserved0[5];
    int32_t slice_shape[8];
    int32_t n_idx;             // local inputs: first batch of the slot
    int32_t reserved1;
    int32_t h_idx;             // local inputs: first real row of the slice
    int32_t reserved2[5];
    void *host_data;           // shape tensors of global layers, else null
    uint8_t type;              // reference type: 0 neuron, 1 coefficient, 2 shape
    uint8_t dtype;             // qk_data_type_t, low byte
    uint8_t reserved3[6];
} tpu_plugin_tensor_t;
static_assert(sizeof(tpu_plugin_tensor_t) == 160);
static_assert(offsetof(tpu_plugin_tensor_t, dims) == 8);
static_assert(offsetof(tpu_plugin_tensor_t, elem_num) == 12);
static_assert(offsetof(tpu_plugin_tensor_t, shape) == 16);
static_assert(offsetof(tpu_plugin_tensor_t, h_pad) == 56);
static_assert(offsetof(tpu_plugin_tensor_t, slice_shape) == 80);
static_assert(offsetof(tpu_plugin_tensor_t, n_idx) == 112);
static_assert(offsetof(tpu_plugin_tensor_t, h_idx) == 120);
static_assert(offsetof(tpu_plugin_tensor_t, host_data) == 144);
static_assert(offsetof(tpu_plugin_tensor_t, type) == 152);
static_assert(offsetof(tpu_plugin_tensor_t, dtype) == 153);

// Shape entry: writes each output's dims, shape and dtype; its result is
// not used.
typedef int (*tpu_shape_entry_t)(uint32_t plugin_id, const void *param, uint32_t param_size,
                                 tpu_plugin_tensor_t *inputs, int32_t input_num,
                                 tpu_plugin_tensor_t *outputs, int32_t output_num);
// Global calculate entry: a negative result is a failure.
typedef int (*tpu_global_entry_t)(uint32_t plugin_id, const void *param, uint32_t param_size,
                                  tpu_plugin_tensor_t *inputs, int32_t input_num,
                                  uint64_t first_word, int32_t second_word,
                                  tpu_plugin_tensor_t *outputs, int32_t output_num);
// Local calculate entry: the second word sign-extended; a negative result
// is a failure.
typedef int (*tpu_local_entry_t)(uint32_t plugin_id, const void *param, uint32_t param_size,
                                 tpu_plugin_tensor_t *inputs, int32_t input_num,
                                 uint64_t first_word, int64_t second_word,
                                 tpu_plugin_tensor_t *outputs, int32_t output_num);

QK_EXTERN_C_BEGIN

QK_EXPORT extern tpu_shape_entry_t g_tpu_shape_entry;
QK_EXPORT extern tpu_global_entry_t g_tpu_global_entry;
QK_EXPORT extern tpu_local_entry_t g_tpu_local_entry;

// Installs the three entries (null removes one).
QK_EXPORT void set_tpu_entry(tpu_shape_entry_t shape_entry, tpu_global_entry_t global_entry,
                             tpu_local_entry_t local_entry);

QK_EXTERN_C_END

// The installed entries, read with acquire.
tpu_shape_entry_t tpu_plugin_shape_entry(void);
tpu_global_entry_t tpu_plugin_global_entry(void);
tpu_local_entry_t tpu_plugin_local_entry(void);

#endif
