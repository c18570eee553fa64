// Host arrays of one command, kept per engine thread between commands.
#include "model_host_arrays.h"

#include <stdlib.h>

#include "atomic_utils.h"
#include "qk_fatal.h"
#include "qk_tls.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/model_host_arrays";

namespace qk::model {

namespace {

[[maybe_unused]] constexpr size_t kKeepBytes = 64u << 20;

struct host_slot {
    void *ptr;
    size_t cap;
};

// The thread's table: the command slots first, then the buffers taken in
// order, freed when the thread ends. busy marks the slots held; the command
// slots are always marked, so that a buffer taken in order never lands in
// one.
constexpr int kTableSlots = kHostArraySlots + kKeptBuffers;
static_assert(kTableSlots == 64, "one bit of busy per slot");
constexpr uint64_t kCommandSlotBits = (1ull << kHostArraySlots) - 1;

struct kept_table {
    host_slot slot[kTableSlots] = {};
    uint64_t busy = kCommandSlotBits;
    ~kept_table() {
        for (host_slot &s : slot) free(s.ptr);
    }
};

// On the heap, made on first use: the thread-local block stays small.
QK_HOT_TLS thread_local kept_table *t_table = nullptr;
thread_local qk::thread_owned<kept_table> t_table_owner;

kept_table &table() {
    kept_table *k = t_table;
    if (k == nullptr) k = t_table_owner.adopt(new kept_table{}, &t_table);
    return *k;
}

void *reserve(host_slot &s, size_t bytes) {
#ifndef QK_EXACT_HOST_ARRAYS
    if (s.cap >= bytes) return s.ptr;
#endif
    free(s.ptr);
    s.ptr = malloc(bytes);
    s.cap = s.ptr ? bytes : 0;
    return s.ptr;
}

// A slot keeps its buffer for the next command unless the buffer is large
// (or the build checks addresses, where every buffer is exact).
void release_if_large(host_slot &s) {
#ifdef QK_EXACT_HOST_ARRAYS
    const bool release = true;
#else
    const bool release = s.cap > kKeepBytes;
#endif
    if (release) {
        free(s.ptr);
        s = host_slot{};
    }
}

}  // namespace

void command_arrays::release_used() {
    // Most commands hold one slot: only the slots used are looked at.
    for (unsigned used = used_; used != 0; used &= used - 1) {
        release_if_large(table().slot[__builtin_ctz(used)]);
    }
}

void *command_arrays::get(int slot, uint64_t elems, int width) {
    unsigned long long bytes = 0;
    void *buffer = nullptr;
    if (!__builtin_mul_overflow((unsigned long long)elems, (unsigned long long)width, &bytes) &&
        bytes <= (unsigned long long)(SIZE_MAX / 2)) {
        buffer = reserve(table().slot[slot], bytes ? (size_t)bytes : 1);
    } else {
        bytes = ~0ull;
    }
    if (!buffer)
        ::qk::fatal_assert(path_, func_, __LINE__, "buffer != NULL", "cannot allocate %llu bytes\n",
                           bytes);
    used_ |= 1u << slot;
    return buffer;
}

void *kept_buffer_take(size_t bytes, int *slot) {
    kept_table &k = table();
    const uint64_t free_slots = ~k.busy;
    QK_ASSERT_INFO(free_slots != 0, "%d kept buffers held at once", kKeptBuffers + 1);
    const int i = __builtin_ctzll(free_slots);
    void *p = reserve(k.slot[i], bytes ? bytes : 1);
    if (p != nullptr) {
        k.busy |= 1ull << i;
        *slot = i;
    }
    return p;
}

void kept_buffer_give(int slot) {
    kept_table &k = table();
    release_if_large(k.slot[slot]);
    k.busy &= ~(1ull << slot);
}

void *kept_buffer::take(uint64_t bytes) {
    release();
    if (bytes > (uint64_t)(SIZE_MAX / 2)) return nullptr;
    return kept_buffer_take((size_t)bytes, &slot_);
}

bool view_inside_lanes(const tensor_info *info) {
    if (info->n == 0 || info->c == 0 || info->h == 0 || info->w == 0) return true;
    if (info->n_stride < 0 || info->c_stride < 0 || info->h_stride < 0 || info->w_stride < 0)
        return false;
    const uint32_t start_lane = (info->address >> NPU_SHIFT) & (NPU_NUM - 1);
    const __int128 groups = ((__int128)start_lane + info->c - 1) / NPU_NUM;
    const __int128 last = groups * info->c_stride + (__int128)(info->n - 1) * info->n_stride +
                          (__int128)(info->h - 1) * info->h_stride +
                          (__int128)(info->w - 1) * info->w_stride;
    const __int128 end = (__int128)(info->address & (LOCAL_MEM_SIZE - 1)) +
                         (last + 1) * view_bytesize(info->prec);
    return end <= LOCAL_MEM_SIZE;
}

}  // namespace qk::model
