#ifndef NODECHIP_LSTM_H
#define NODECHIP_LSTM_H

// Multi-layer, optionally bidirectional LSTM over a sequence in global
// memory: the parameter record of the dynamic layer, its entry, and the FP32
// and half-precision layers. Gate order i, f, o, g; weights transposed,
// per layer and direction the input weights [in_w, 4H] then the recurrent
// weights [H, 4H]; biases 8H per layer and direction (input, then recurrent).

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Parameter record of the dynamic LSTM layer (bytes 0 to 55, 84 to 91 and
// 108 to 111 are not read).
typedef struct __attribute__((packed)) pytorch_lstm_param_t {
    uint8_t reserved0[56];
    uint64_t bias_global_addr;
    uint64_t buffer_global_addr;  // scratch: gate bounce, second sequence area
    uint8_t has_bias;
    uint8_t output_y;
    uint8_t output_yh;
    uint8_t output_yc;
    int32_t seq_len;
    int32_t batch_size;
    uint8_t reserved1[8];
    int32_t batch_mode;  // 0: X [T, B, I]; 1: [B, T, I]; 2: [T, B, I], Y [T, D, B, H]
    uint8_t bidirectional;
    uint8_t reserved2[3];
    int32_t num_layers;
    int32_t dtype;  // qk_data_type_t: FP32, FP16 or BFP16
    uint8_t reserved3[4];
} pytorch_lstm_param_t;
static_assert(sizeof(pytorch_lstm_param_t) == 112);
static_assert(offsetof(pytorch_lstm_param_t, bias_global_addr) == 56);
static_assert(offsetof(pytorch_lstm_param_t, buffer_global_addr) == 64);
static_assert(offsetof(pytorch_lstm_param_t, has_bias) == 72);
static_assert(offsetof(pytorch_lstm_param_t, output_y) == 73);
static_assert(offsetof(pytorch_lstm_param_t, output_yh) == 74);
static_assert(offsetof(pytorch_lstm_param_t, output_yc) == 75);
static_assert(offsetof(pytorch_lstm_param_t, seq_len) == 76);
static_assert(offsetof(pytorch_lstm_param_t, batch_size) == 80);
static_assert(offsetof(pytorch_lstm_param_t, batch_mode) == 92);
static_assert(offsetof(pytorch_lstm_param_t, bidirectional) == 96);
static_assert(offsetof(pytorch_lstm_param_t, num_layers) == 100);
static_assert(offsetof(pytorch_lstm_param_t, dtype) == 104);

QK_EXTERN_C_BEGIN

// Entry of the dynamic road: in[0] X (shape[2] = I), in[1] H0 (shape[2] =
// H), in[2] C0, in[3] the weights; out holds Y, YH, YC in that order, each
// only when requested. Issues commands only.
QK_EXPORT void api_pytorch_lstm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                       const pytorch_lstm_param_t *param);

// FP32 layer. A zero address of an output that is not requested is never
// written. Issues commands only.
QK_EXPORT void nodechip_pytorch_lstm(global_addr_t X, global_addr_t H0, global_addr_t C0,
                                     global_addr_t Y, global_addr_t YH, global_addr_t YC,
                                     global_addr_t weights, global_addr_t bias,
                                     global_addr_t buffer, bool has_bias, bool output_y,
                                     bool output_yh, bool output_yc, int T, int B, int I, int H,
                                     int batch_mode, bool bidirectional, int L);

// FP16 and BF16 layer (dtype DT_FP16 or DT_BFP16); activations run in FP32.
QK_EXPORT void nodechip_pytorch_lstm_fp16(global_addr_t X, global_addr_t H0, global_addr_t C0,
                                          global_addr_t Y, global_addr_t YH, global_addr_t YC,
                                          global_addr_t weights, global_addr_t bias,
                                          global_addr_t buffer, bool has_bias, bool output_y,
                                          bool output_yh, bool output_yc, int T, int B, int I,
                                          int H, int batch_mode, bool bidirectional, int L,
                                          data_type_t dtype);

QK_EXTERN_C_END

#endif
