// The router's rows: one per API id whose handler or layer is built. An id
// without a row is answered 1008 like an unknown id.
//
// Handler rows:   api_handler_row(QK_API_ID_..., qk_api_...),
// Inline rows:    api_inline_row(QK_API_ID_..., body, sizeof(record), checked,
//                                "firmware_core/include/<header>", <line of
//                                the check in it>, "size == sizeof(<record>)",
//                                <skip field offset or API_ROW_NO_SKIP>, flags),
#include "api_route.h"
#include "firmware_runtime.h"
#include "nodechip_column_hash.h"
#include "nodechip_conv_float_parallel.h"
#include "nodechip_conv_quant_parallel.h"
#include "nodechip_dma.h"
#include "nodechip_dynamic_fullnet.h"
#include "nodechip_fc.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_multi_fullnet.h"
#include "nodechip_nms.h"
#include "nodechip_quant_div.h"
#include "nodechip_reverse.h"
#include "nodechip_shuffle_channel.h"
#include "nodechip_transpose.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"

namespace {

constexpr api_route_row kApiRouteRows[] = {
    // Fill and copies: the handlers start and finish their request themselves.
    api_handler_row(QK_API_ID_MEM_SET, qk_api_memset),
    api_handler_row(QK_API_ID_MEM_CPY, qk_api_memcpy),
    api_handler_row(QK_API_ID_MEMCPY_BYTE, qk_api_memcpy_byte),
    api_handler_row(QK_API_ID_MEMCPY_WSTRIDE, qk_api_memcpy_wstride),
    // Prebuilt streams and dynamic networks: the handlers reset the ids and
    // wait themselves.
    api_handler_row(QK_API_ID_MULTI_FULLNET, qk_api_multi_fullnet),
    api_handler_row(QK_API_ID_DYNAMIC_FULLNET, qk_api_dynamic_fullnet),
    api_handler_row(QK_API_ID_SET_PROFILE_ENABLE, qk_api_set_profile),
    api_handler_row(QK_API_ID_GET_PROFILE_DATA, qk_api_get_profile_data),
    api_handler_row(QK_API_ZELK, qk_api_zelk),
    // Column hash: the kernels wait for their own commands.
    api_handler_row(QK_API_ID_COLUMN_HASH, qk_api_column_hash),
    api_inline_row(QK_API_ID_TRANSPOSE, qk::api_transpose_request, sizeof(qk_api_transpose_t),
                   true, "firmware_core/include/nodechip_transpose", QK_API_TRANSPOSE_SIZE_LINE,
                   "size == sizeof(qk_api_transpose_t)", API_ROW_NO_SKIP),
    // Float convolution.
    api_inline_row(QK_API_ID_CONV_FLOAT, qk::api_conv_float_body, sizeof(qk_api_conv_float_t),
                   true, "firmware_core/include/nodechip_conv_float_parallel",
                   QK_API_CONV_FLOAT_SIZE_LINE, "size == sizeof(qk_api_conv_float_t)",
                   API_ROW_NO_SKIP),
    // Fully connected layer.
    api_inline_row(QK_API_ID_FC, qk::api_fc_request, sizeof(qk_api_fc_t), true,
                   "firmware_core/include/nodechip_fc", QK_API_FC_SIZE_LINE,
                   "size == sizeof(qk_api_fc_t)", API_ROW_NO_SKIP),
    // Detection: the handler checks its record and writes the kept count.
    api_handler_row(QK_API_ID_NMS, qk_api_nms),
    // Channel reorders and reversal.
    api_inline_row(QK_API_ID_SHUFFLE_CHANNEL, qk::api_shuffle_channel_request,
                   sizeof(qk_api_shuffle_channel_t), true,
                   "firmware_core/include/nodechip_shuffle_channel",
                   QK_API_SHUFFLE_CHANNEL_SIZE_LINE, "size == sizeof(qk_api_shuffle_channel_t)",
                   API_ROW_NO_SKIP),
    api_handler_row(QK_API_ID_REVERSE, qk_api_reverse),
    // Resize.
    api_handler_row(QK_API_ID_INTERP_PARALLEL, qk_api_interp),
    // Int8 convolutions.
    api_inline_row(QK_API_ID_CONV_QUANT_SYM, qk::api_conv_quant_sym_body,
                   sizeof(qk_api_conv_quant_sym_t), true,
                   "firmware_core/include/nodechip_conv_quant_parallel",
                   QK_API_CONV_QUANT_SYM_SIZE_LINE, "size == sizeof(qk_api_conv_quant_sym_t)",
                   API_ROW_NO_SKIP),
    api_inline_row(QK_API_ID_CONV_REQUANT, qk::api_conv_requant_body,
                   sizeof(qk_api_conv_requant_t), true,
                   "firmware_core/include/nodechip_conv_quant_parallel",
                   QK_API_CONV_REQUANT_SIZE_LINE, "size == sizeof(qk_api_conv_requant_t)",
                   API_ROW_NO_SKIP),
    // Quantised division: the count is 64 bits, the handler skips a count of 0.
    api_handler_row(QK_API_ID_QUANT_DIV, qk_api_quant_div),
};

}  // namespace

const api_route_row *qk::api_route_table(size_t *count) {
    *count = sizeof(kApiRouteRows) / sizeof(kApiRouteRows[0]);
    return kApiRouteRows;
}
