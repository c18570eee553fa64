// The named-kernel request (id 0xffffffe): finds the kernel by the name at the
// head of the payload and runs it on the rest.
#include <cstdio>
#include <cstring>

#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "tpu_kernel.h"

int32_t qk_api_zelk(const void *payload, uint32_t size) {
    profile_time_record *rec = profile_time_begin_custom((uint32_t)(size - 64));
    // The kernel reads its record from byte 68 of a zero-filled message
    // buffer, never past the caller's payload.
    uint8_t buf[MSG_BUFFER_SIZE] = {};
    memcpy(buf, payload, size < sizeof(buf) ? size : sizeof(buf));
    // The name must end inside the payload and inside the registry's name size.
    const size_t bound = size < QK_API_ZELK_NAME_BOUND ? size : QK_API_ZELK_NAME_BOUND;
    const size_t len = strnlen((const char *)buf, bound);
    char name[QK_API_ZELK_NAME_BOUND + 1];
    memcpy(name, buf, len);
    name[len] = '\0';
    tpu_kernel_func_t func = nullptr;
    if (len < bound)
        func = tpu_get_kernel_func_by_name(name);
    else
        printf("Zelk function %s is not found\n", name);
    profile_time_add_extra_string(rec, name);
    if (!func) return QK_API_RESULT_KERNEL_NOT_FOUND;
    func(buf + QK_API_ZELK_ARGS_OFFSET);
    profile_time_end(rec);
    return QK_API_RESULT_OK;
}
