#ifndef BANK_PARTITION_H
#define BANK_PARTITION_H

// The bank partition of the normalisation layers: the banks of one lane's
// local memory handed out to seven buffer slots in proportion to what each
// asks for. Internal to the layers: nothing here is exported.
//
// Per slot k, two arrays rewritten in place:
//   reference  k: a buffer of its own; another slot 0..6: shares that slot's
//              buffer; -1 (or anything above 6 read unsigned): unused.
//              On return: the slot's lane offset (bank aligned), -1 unused.
//   size       on entry the bytes asked for, above 0 for two copies
//              (ping-pong), 0 or below for one copy of |size| bytes. On
//              return the bytes of one copy: above 0 with the second copy at
//              offset + size, or below 0 for a single copy; 0 unused.
// A sharing slot whose target has no buffer of its own is left unused.

#include <stdint.h>

namespace qk {

constexpr int kPartitionSlots = 7;

// More placed slots than banks fails under the assertion switch with the
// caller's printed path and line (function "auto_partition").
void auto_partition(int32_t reference[kPartitionSlots], int32_t size[kPartitionSlots],
                    const char *path, int line);

}  // namespace qk

#endif
