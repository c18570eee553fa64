// Entry adaptor of the dynamic GRU layer: every address and size comes from
// the record; a non-zero skip code returns at once.
#include <string.h>

#include "nodechip_gru.h"

int api_gru_global(const tensor_spec_t *, const tensor_spec_t *,
                   const dyn_glu_global_spec_t *param) {
    dyn_glu_global_spec_t p;
    memcpy(&p.skip_code, (const uint8_t *)param + offsetof(dyn_glu_global_spec_t, skip_code),
           sizeof(p.skip_code));
    if (p.skip_code != 0) return p.skip_code;
    memcpy(&p, param, sizeof(p));
    nodechip_gru(p.x_global_addr, p.h0_global_addr, p.y_global_addr, p.yh_global_addr,
                 p.weight_global_addr, p.bias_global_addr, p.buffer_global_addr, p.has_bias != 0,
                 p.output_y != 0, p.output_yh != 0, p.seq_len, p.batch_size, p.input_size,
                 p.hidden_size, p.batch_mode, p.bidirectional != 0, p.num_layers);
    return 0;
}
