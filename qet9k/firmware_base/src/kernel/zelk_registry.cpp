// The registry of named device kernels: a fixed table filled in registration
// order (the kernels register themselves at load) and searched linearly.
#include <cstdio>
#include <cstring>

#include "qk_fatal.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk_registry";

namespace {

// Written by the load-time registrations, before the first request; read by
// the thread that serves named-kernel requests.
kernel_func_pair pairs[MAX_KERNEL_FUNC_NUM];
int num = 0;

}  // namespace

int qk::kernel_func_count() { return num; }

void tpu_register_kernel_func(const char *name, tpu_kernel_func_t func) {
    QK_ASSERT_AT(name != nullptr, "tpu_register_kernel_func", __LINE__, "name", "none.");
    const size_t len = strnlen(name, KERNEL_FUNC_NAME_SIZE);
    QK_ASSERT_AT(len < KERNEL_FUNC_NAME_SIZE, "tpu_register_kernel_func", __LINE__,
                 "strlen(name) < 72", "kernel name %.72s... does not fit", name);
    QK_ASSERT_AT(num < MAX_KERNEL_FUNC_NUM, "tpu_register_kernel_func", __LINE__, "num < 2048",
                 "no free entry for kernel %s", name);
    memcpy(pairs[num].name, name, len + 1);
    pairs[num].func = func;
    num += 1;
}

tpu_kernel_func_t tpu_get_kernel_func_by_name(const char *name) {
    for (int i = 0; i < num; i++)
        if (strcmp(pairs[i].name, name) == 0) return pairs[i].func;
    printf("Zelk function %s is not found\n", name);
    return nullptr;
}

void tpu_dump_registered_kernel_funcs(void) {
    for (int i = 0; i < num; i++) printf("Zelk function %d: %s\n", i, pairs[i].name);
}
