// The bank partition of the normalisation layers, in single precision with
// every sum taken in slot order, so that a layer's layout (and with it its
// command stream) is fixed by the sizes it asks for.
#include "bank_partition.h"

#include <math.h>
#include <stdio.h>

#include "qk_fatal.h"
#include "tpu_chip.h"

namespace qk {

// A slot that refers to itself gets a region of its own, and a slot that refers to such a slot
// shares it. On return reference holds byte offsets and size holds bytes; other slots get -1 and
// 0.
void auto_partition(int32_t reference[kPartitionSlots], int32_t size[kPartitionSlots],
                    const char *path, int line) {
    const int ng = tpu_bank_num();
    const int32_t bank_bytes = tpu_local_mem_size_per_npu() / ng;
    bool placed[kPartitionSlots] = {};
    float weight[kPartitionSlots] = {};
    float W = 0.0f;
    int real_rank = 0;
    for (int k = 0; k < kPartitionSlots; k++) {
        placed[k] = reference[k] == k;
        if (!placed[k]) continue;
        weight[k] = size[k] > 0 ? 2.0f * (float)size[k] : fabsf((float)size[k]);
        W += weight[k];
        real_rank++;
    }
    // Both arrays stay as passed in, and the division by W below never sees zero.
    if (W == 0.0f) return;
    if (get_atomic_cmodel_assert_enable() && real_rank > ng) {
        printf("[ERR] auto partition failed!\n");
        fatal_request_unprefixed(path, line, "auto_partition", "real_rank <= ng");
    }
    float rest[kPartitionSlots] = {};
    float X = 0.0f;
    for (int k = 0; k < kPartitionSlots; k++) {
        if (!placed[k]) continue;
        const float share = weight[k] / W * (float)ng;
        rest[k] = share - 1.0f > 0.0f ? share - 1.0f : 0.0f;
        X += rest[k];
    }
    int32_t offset[kPartitionSlots] = {};
    int32_t region[kPartitionSlots] = {};
    int64_t next = 0;
    for (int k = 0; k < kPartitionSlots; k++) {
        if (!placed[k]) continue;
        const float spare = (float)(ng - real_rank);
        // One bank each, then the spare banks by the share beyond one, rounded down. With 16 banks
        // and sizes 3 and -2 the weights are 6 and 2, the shares 12 and 4, and the 14 spare banks
        // split 11 to 3.
        const int banks = X > 0.0f ? 1 + (int)floorf(spare * rest[k] / X) : 1;
        offset[k] = (int32_t)next;
        region[k] = banks * bank_bytes;
        next += region[k];
    }
    for (int k = 0; k < kPartitionSlots; k++) {
        const int32_t ref = reference[k];
        const bool shares = (uint32_t)ref < (uint32_t)kPartitionSlots && ref != k && placed[ref];
        if (!placed[k] && !shares) {
            reference[k] = -1;
            size[k] = 0;
            continue;
        }
        const int src = placed[k] ? k : ref;
        // The slot's own sign decides: a positive size, weighted double above, reports half the
        // region; others report the whole region negated.
        const int32_t bytes = size[k] > 0 ? region[src] : -region[src];
        reference[k] = offset[src];
        size[k] = bytes > 0 ? bytes >> 1 : bytes;
    }
}

}  // namespace qk
