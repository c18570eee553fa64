// Entry adaptor of the dynamic LSTM layer: the request checks, the addresses
// of the requested outputs, and the layer by element type.
#include <string.h>

#include "nodechip_lstm.h"
#include "qk_fatal.h"
#include "recurrent_util.h"

// Validates an LSTM request and starts the FP32 layer or the 16-bit one. Work is done on a copy of
// the record, which supplies the sequence length, batch size, flags, and bias and buffer
// addresses; the input and hidden sizes come from the specs instead. The checks come first, since
// the later choice of layer relies on the type being one of three.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/api_pytorch_lstm_global";

void api_pytorch_lstm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                             const pytorch_lstm_param_t *param_in) {
    constexpr const char *kFunc = "api_pytorch_lstm_global";
    pytorch_lstm_param_t rec;
    memcpy(&rec, param_in, sizeof(rec));
    const pytorch_lstm_param_t *param = &rec;
    QK_ASSERT_AT(((param->dtype) == QK_DTYPE_FP32) || ((param->dtype) == QK_DTYPE_FP16) ||
                     ((param->dtype) == QK_DTYPE_BFP16),
                 kFunc, 12,
                 "(((param->dtype) == QK_DTYPE_FP32) || ((param->dtype) == QK_DTYPE_FP16) || "
                 "((param->dtype) == QK_DTYPE_BFP16))",
                 "none.");
    QK_ASSERT_AT(param->output_y || param->output_yh || param->output_yc, kFunc, 13,
                 "param->output_y || param->output_yh || param->output_yc",
                 "LSTM must have at least one output");
    // More than one layer is accepted only when Y is requested, even if the caller wants just the
    // final states.
    QK_ASSERT_AT(param->num_layers == 1 || param->output_y, kFunc, 14,
                 "param->num_layers == 1 || param->output_y",
                 "LSTM not support num_layers>1 and no output_y");
    // Both specs must have at least three extents, as the sizes are read from index 2 of each.
    const int I = in[0].shape[2], H = in[1].shape[2];
    qk::rnn::check_sizes(param->batch_size, I, H, QK_SRC_PATH, kFunc, __LINE__);
    // The present outputs take the out specs in the order Y, YH, YC.
    int next = 0;
    // An output that is not requested takes no spec and gets address 0. With only YH and YC
    // requested, YH uses out[0] and YC uses out[1], so the order of these three statements
    // matters.
    const global_addr_t Y = param->output_y ? out[next++].addr : 0;
    const global_addr_t YH = param->output_yh ? out[next++].addr : 0;
    const global_addr_t YC = param->output_yc ? out[next++].addr : 0;
    if (param->dtype == QK_DTYPE_FP32) {
        nodechip_pytorch_lstm(in[0].addr, in[1].addr, in[2].addr, Y, YH, YC, in[3].addr,
                              param->bias_global_addr, param->buffer_global_addr,
                              param->has_bias != 0, param->output_y != 0, param->output_yh != 0,
                              param->output_yc != 0, param->seq_len, param->batch_size, I, H,
                              param->batch_mode, param->bidirectional != 0, param->num_layers);
        return;
    }
    // FP32 has returned and the type check admits two others, so a type that is not FP16 is taken
    // as BFP16 in the last argument.
    nodechip_pytorch_lstm_fp16(in[0].addr, in[1].addr, in[2].addr, Y, YH, YC, in[3].addr,
                               param->bias_global_addr, param->buffer_global_addr,
                               param->has_bias != 0, param->output_y != 0, param->output_yh != 0,
                               param->output_yc != 0, param->seq_len, param->batch_size, I, H,
                               param->batch_mode, param->bidirectional != 0, param->num_layers,
                               param->dtype == QK_DTYPE_FP16 ? DT_FP16 : DT_BFP16);
}
