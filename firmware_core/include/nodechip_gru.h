#ifndef NODECHIP_GRU_H
#define NODECHIP_GRU_H

// Multi-layer, optionally bidirectional FP32 GRU over a sequence in global
// memory: the parameter record of the dynamic layer, its entry, the merged
// form and the normal form. Gate order r, z, n; weights transposed, per
// layer and direction the input matrices r, z, n ([in_w, H] each) then the
// recurrent ones ([H, H]); biases 6H per layer and direction.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic GRU layer. The name is the one the
// compiled streams use for it: it is the GRU's record, not GLU's (GLU's is
// glu_global_spec_t). Bytes 3, 25 to 27 and 36 to 39 are not read.
typedef struct __attribute__((packed)) dyn_glu_global_spec_t {
    uint8_t has_bias;
    uint8_t output_y;
    uint8_t output_yh;
    uint8_t reserved0;
    int32_t seq_len;
    int32_t batch_size;
    int32_t input_size;
    int32_t hidden_size;
    int32_t batch_mode;  // 0, 1 or 2, as the LSTM's
    uint8_t bidirectional;
    uint8_t reserved1[3];
    int32_t num_layers;
    int32_t skip_code;  // non-zero: the entry returns it at once
    uint8_t reserved2[4];
    uint64_t x_global_addr;
    uint64_t h0_global_addr;
    uint64_t y_global_addr;
    uint64_t yh_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t buffer_global_addr;
} dyn_glu_global_spec_t;
static_assert(sizeof(dyn_glu_global_spec_t) == 96);
static_assert(offsetof(dyn_glu_global_spec_t, has_bias) == 0);
static_assert(offsetof(dyn_glu_global_spec_t, output_y) == 1);
static_assert(offsetof(dyn_glu_global_spec_t, output_yh) == 2);
static_assert(offsetof(dyn_glu_global_spec_t, seq_len) == 4);
static_assert(offsetof(dyn_glu_global_spec_t, batch_mode) == 20);
static_assert(offsetof(dyn_glu_global_spec_t, bidirectional) == 24);
static_assert(offsetof(dyn_glu_global_spec_t, num_layers) == 28);
static_assert(offsetof(dyn_glu_global_spec_t, skip_code) == 32);
static_assert(offsetof(dyn_glu_global_spec_t, x_global_addr) == 40);
static_assert(offsetof(dyn_glu_global_spec_t, buffer_global_addr) == 88);

QK_EXTERN_C_BEGIN

// Entry of the dynamic road: returns a non-zero skip_code at once,
// otherwise runs the layer and returns 0. The tensor specs are not read.
QK_EXPORT int api_gru_global(const tensor_spec_t *in, const tensor_spec_t *out,
                             const dyn_glu_global_spec_t *param);

// The layer: the merged form when the hidden size allows it and its layout
// fits, else (with a notice) the normal form. Issues commands only.
QK_EXPORT void nodechip_gru(global_addr_t X, global_addr_t H0, global_addr_t Y, global_addr_t YH,
                            global_addr_t weights, global_addr_t bias, global_addr_t buffer,
                            bool has_bias, bool outputY, bool outputYh, int T, int B, int I, int H,
                            int batch_mode, bool bidirectional, int numLayers);

// The normal form: every gate's weights separate.
QK_EXPORT void nodechip_gru_normal(global_addr_t X, global_addr_t H0, global_addr_t Y,
                                   global_addr_t YH, global_addr_t weights, global_addr_t bias,
                                   global_addr_t buffer, bool has_bias, bool outputY,
                                   bool outputYh, int T, int B, int I, int H, int batch_mode,
                                   bool bidirectional, int numLayers);

QK_EXTERN_C_END

#endif
