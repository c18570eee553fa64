// The process-wide assertion switch. It decides whether the argument checks
// placed under it run; memory-safety checks never depend on it.
#include <atomic>

#include "qk_fatal.h"

namespace {
// Written by the host, read by every thread: relaxed is enough, no data
// hangs on it.
std::atomic<int> atomic_cmodel_assert_enable{1};
}  // namespace

int get_atomic_cmodel_assert_enable(void) {
    return atomic_cmodel_assert_enable.load(std::memory_order_relaxed);
}

void allow_atomic_cmodel_assert(void) {
    atomic_cmodel_assert_enable.store(1, std::memory_order_relaxed);
}

void forbid_atomic_cmodel_assert(void) {
    atomic_cmodel_assert_enable.store(0, std::memory_order_relaxed);
}
