#ifndef TPU_PLUGIN_H
#define TPU_PLUGIN_H

// The plug-in interface of layer type 118: a layer whose computation lives
// in host code that the host program links or installs. The dynamic runtime
// hands the plug-in the layer's parameter bytes and one descriptor per input
// and output tensor, lets it infer the output shapes, lets it compute, and
// takes the output descriptors back into the run.
//
// Entries are found at load time as the weak functions tpu_shape_infer_entry,
// tpu_global_calculate_entry and tpu_local_calculate_entry, or installed with
// set_tpu_entry. Install entries between runs only, never while one is in
// progress.
//
// Host data a shape entry hands back for an output must come from malloc:
// the runtime's tensor table releases it with free. The table records it as
// 4 bytes per element of the shape returned (at least 4 bytes).

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

// One tensor as the plug-in sees it: 160 bytes, every byte not named zero.
// Inputs of a global layer carry the shape twice (slice_shape); inputs of a
// local layer carry the slice (n, channels, h, w) there, with h_pad, n_idx
// and h_idx. An output descriptor carries only its address on entry.
typedef struct tpu_plugin_tensor_t {
    uint64_t addr;
    int32_t dims;
    int32_t elem_num;           // elements of host_data
    int32_t shape[8];
    uint8_t reserved0[8];
    int32_t h_pad;
    uint8_t reserved1[20];
    int32_t slice_shape[8];
    int32_t n_idx;
    uint8_t reserved2[4];
    int32_t h_idx;
    uint8_t reserved3[20];
    void *host_data;            // shape tensors, else null
    uint8_t type;               // 0 neuron, 1 coefficient, 2 shape (inputs)
    uint8_t dtype;              // qk_data_type_t
    uint8_t reserved4[6];
} tpu_plugin_tensor_t;

#ifdef __cplusplus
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
#endif

QK_EXTERN_C_BEGIN

// Shape inference: fills each output descriptor's dims, shape, dtype and, for
// shape tensors, host_data and elem_num; it may change the address. Its
// result is not used.
typedef int (*tpu_shape_entry_t)(uint32_t id, const void *param, uint32_t param_size,
                                 const tpu_plugin_tensor_t *inputs, int32_t input_num,
                                 tpu_plugin_tensor_t *outputs, int32_t output_num);
// Computation in a global group; a negative result is a failure.
typedef int (*tpu_global_entry_t)(uint32_t id, const void *param, uint32_t param_size,
                                  const tpu_plugin_tensor_t *inputs, int32_t input_num,
                                  uint64_t word, int32_t word2, tpu_plugin_tensor_t *outputs,
                                  int32_t output_num);
// Computation in a local group; a negative result is a failure.
typedef int (*tpu_local_entry_t)(uint32_t id, const void *param, uint32_t param_size,
                                 const tpu_plugin_tensor_t *inputs, int32_t input_num,
                                 uint64_t word, int64_t word2, tpu_plugin_tensor_t *outputs,
                                 int32_t output_num);

// The entries in use (null when none); read them, or replace all three with
// set_tpu_entry.
QK_EXPORT extern tpu_shape_entry_t g_tpu_shape_entry;
QK_EXPORT extern tpu_global_entry_t g_tpu_global_entry;
QK_EXPORT extern tpu_local_entry_t g_tpu_local_entry;

// Installs the three entries (each may be null).
QK_EXPORT void set_tpu_entry(tpu_shape_entry_t shape, tpu_global_entry_t global,
                             tpu_local_entry_t local);

// A plug-in may define the entries as tpu_shape_infer_entry,
// tpu_global_calculate_entry and tpu_local_calculate_entry with the types
// above (visible to the dynamic linker); the library binds them at load time.

QK_EXTERN_C_END

#endif
