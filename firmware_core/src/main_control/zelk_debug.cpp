// Replay of kernel-interface calls described in a byte buffer: each command
// names a function of func_list by index and carries its arguments.
#include <stdio.h>
#include <string.h>

#include "nodechip_active_multi_core.h"
#include "qk_fatal.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

// Walks a buffer made of a 32-bit command count and packed records, each holding a function index,
// an argument size and the arguments. A record is checked against the buffer's extent, looked up
// in a table and handed to a small adapter, which decodes fixed byte offsets and issues the kernel
// call before the next record is read. The table order and those offsets are therefore the
// buffer's format.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/main_control/zelk_debug";

namespace {

// Reads the arguments of one command from its argument area.
class arg_reader {
public:
    explicit arg_reader(const uint8_t *area) : area_(area) {}
    uint32_t u32(size_t at) const {
        uint32_t v;
        // Copied because arguments may be unaligned: the first record's start at buffer byte 12,
        // where a 64-bit address can sit.
        memcpy(&v, area_ + at, 4);
        return v;
    }
    uint64_t u64(size_t at) const {
        uint64_t v;
        memcpy(&v, area_ + at, 8);
        return v;
    }
    dim4 shape(size_t at) const {
        dim4 d;
        memcpy(&d, area_ + at, sizeof(d));
        return d;
    }
    // A non-zero null word gives a null stride (the default); zero the four
    // words after it.
    const dim4 *stride(size_t at, dim4 *keep) const {
        // A stride field takes 20 bytes either way, flag plus four words, so later offsets stay
        // fixed. The result may point into the caller's keep, which must outlive the kernel call.
        if (u32(at) != 0) return nullptr;
        *keep = shape(at + 4);
        return keep;
    }
    data_type_t dtype(size_t at) const { return (data_type_t)u32(at); }

private:
    const uint8_t *area_;
};

void call_cpy_S2S(const arg_reader &a) {
    dim4 ds, ss;
    // Two 8-byte addresses fill 0 to 15, the shape 16 to 31, the strides start at 32 and 52, and
    // the type ends at 76, the entry's arg_need.
    const dim4 shape = a.shape(16);
    tpu_gdma_cpy_S2S(a.u64(0), a.u64(8), &shape, a.stride(32, &ds), a.stride(52, &ss),
                     a.dtype(72));
}
void call_cpy_L2S(const arg_reader &a) {
    dim4 ds, ss;
    const dim4 shape = a.shape(12);
    tpu_gdma_cpy_L2S(a.u64(0), a.u32(8), &shape, a.stride(28, &ds), a.stride(48, &ss),
                     a.dtype(68));
}
void call_cpy_S2L(const arg_reader &a) {
    dim4 ds, ss;
    // The 4-byte local address comes first here, so the 64-bit source sits at offset 4.
    const dim4 shape = a.shape(12);
    tpu_gdma_cpy_S2L(a.u32(0), a.u64(4), &shape, a.stride(28, &ds), a.stride(48, &ss),
                     a.dtype(68));
}
void call_cpy_L2L(const arg_reader &a) {
    dim4 ds, ss;
    const dim4 shape = a.shape(8);
    tpu_gdma_cpy_L2L(a.u32(0), a.u32(4), &shape, a.stride(24, &ds), a.stride(44, &ss),
                     a.dtype(64));
}
void call_set_C_local(const arg_reader &a) {
    dim4 ds;
    const dim4 shape = a.shape(8);
    scalar_t v;
    // The fill value travels as raw 32 bits, with no conversion to the type read at offset 44.
    v.u32 = a.u32(4);
    tpu_gdma_set_C_local(a.u32(0), v, &shape, a.stride(24, &ds), a.dtype(44));
}
void call_set_C_system(const arg_reader &a) {
    dim4 ds;
    const dim4 shape = a.shape(12);
    scalar_t v;
    v.u32 = a.u32(8);
    tpu_gdma_set_C_system(a.u64(0), v, &shape, a.stride(28, &ds), a.dtype(48));
}
void call_parallel_start(const arg_reader &) { tpu_parallel_start(); }
void call_parallel_end(const arg_reader &) { tpu_parallel_end(); }
void call_poll(const arg_reader &) { tpu_poll(); }

struct func_entry {
    const char *name;
    void (*call)(const arg_reader &);
    // Must cover the adapter's last field, since arg_reader checks no bounds itself.
    uint32_t arg_need;  // bytes of the argument area the call reads
};

// Reordering entries would change the meaning of existing buffers.
constexpr func_entry func_list[] = {
    {"tpu_gdma_cpy_S2S", call_cpy_S2S, 76},
    {"tpu_gdma_cpy_L2S", call_cpy_L2S, 72},
    {"tpu_gdma_cpy_S2L", call_cpy_S2L, 72},
    {"tpu_gdma_cpy_L2L", call_cpy_L2L, 68},
    {"tpu_gdma_set_C_local", call_set_C_local, 48},
    {"tpu_gdma_set_C_system", call_set_C_system, 52},
    {"tpu_parallel_start", call_parallel_start, 0},
    {"tpu_parallel_end", call_parallel_end, 0},
    {"tpu_poll", call_poll, 0},
};
constexpr uint32_t func_number = sizeof(func_list) / sizeof(func_list[0]);

// bytes: the buffer's extent, or UINT64_MAX when the caller vouches for it.
int32_t replay(const uint8_t *buf, uint64_t bytes) {
    static constexpr const char *kFunc = "qk_api_zelk_debug";
    if (bytes < 4) qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "bytes >= 4", "none.");
    tpu_initialize();
    uint32_t n;
    memcpy(&n, buf, 4);
    uint64_t at = 4;
    for (uint32_t k = 0; k < n; k++) {
        // Subtracting from bytes avoids the wrap that at + 8 could suffer; it relies on at never
        // passing bytes.
        if (bytes - at < 8)
            qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "offset + 8 <= bytes", "none.");
        uint32_t func_index, arg_size;
        memcpy(&func_index, buf + at, 4);
        memcpy(&arg_size, buf + at + 4, 4);
        if (func_index >= func_number) {
            printf("[ERR] Command #%d: func_index=%d, func_num=%d", (int)k, (int)func_index,
                   (int)func_number);
            if (get_atomic_cmodel_assert_enable())
                qk::fatal_request(QK_SRC_PATH, __LINE__, kFunc, "func_index<func_number");
            qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "func_index<func_number", "none.");
        }
        if (bytes - at - 8 < arg_size)
            qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "offset + 8 + arg_size <= bytes",
                             "none.");
        const func_entry &f = func_list[func_index];
        const uint32_t arg_need = f.arg_need;
        // A larger size is accepted: with 80 bytes for a 76-byte call, the last 4 are skipped.
        if (arg_size < arg_need)
            qk::fatal_assert(QK_SRC_PATH, kFunc, __LINE__, "arg_size >= arg_need",
                             "none.");
        printf("[DBG] Command #%d: func_index=%d, func_name=%s\n", (int)k, (int)func_index,
               f.name);
        f.call(arg_reader(buf + at + 8));
        // Widened first, as 8 plus a size near the 32-bit limit would wrap.
        at += 8 + (uint64_t)arg_size;
    }
    tpu_poll();
    return 0;
}

}  // namespace

// With this extent the size checks have no real effect, but the index and arg_need checks still
// apply.
int32_t qk_api_zelk_debug(const void *buffer) {
    return replay((const uint8_t *)buffer, UINT64_MAX);
}

// Bytes left over after the last command are ignored.
int32_t qk_api_zelk_debug_sized(const void *buffer, uint64_t bytes) {
    return replay((const uint8_t *)buffer, bytes);
}
