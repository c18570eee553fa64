// The FP16 and BF16 LSTM layer.
#include "nodechip_lstm.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_pytorch_lstm_fp16";

void nodechip_pytorch_lstm_fp16(global_addr_t, global_addr_t, global_addr_t, global_addr_t,
                                global_addr_t, global_addr_t, global_addr_t, global_addr_t,
                                global_addr_t, bool, bool, bool, bool, int, int, int, int, int,
                                bool, int, data_type_t) {
    QK_ASSERT(false);
}
