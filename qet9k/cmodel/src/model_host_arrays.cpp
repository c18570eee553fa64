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

// The command slots, the auxiliary models' blocks and the depth of their
// stack, freed when the thread ends.
struct kept_blocks {
    host_slot slot[kHostArraySlots];
    host_slot block[kKeptBlocks];
    int depth = 0;
    ~kept_blocks() {
        for (host_slot &s : slot) free(s.ptr);
        for (host_slot &s : block) free(s.ptr);
    }
};

// On the heap, made on first use: the thread-local block stays small.
QK_HOT_TLS thread_local kept_blocks *t_blocks = nullptr;
thread_local qk::thread_owned<kept_blocks> t_blocks_owner;

kept_blocks &blocks() {
    kept_blocks *k = t_blocks;
    if (k == nullptr) k = t_blocks_owner.adopt(new kept_blocks{}, &t_blocks);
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
        release_if_large(blocks().slot[__builtin_ctz(used)]);
    }
}

void *command_arrays::get(int slot, uint64_t elems, int width) {
    unsigned long long bytes = 0;
    void *buffer = nullptr;
    if (!__builtin_mul_overflow((unsigned long long)elems, (unsigned long long)width, &bytes) &&
        bytes <= (unsigned long long)(SIZE_MAX / 2)) {
        buffer = reserve(blocks().slot[slot], bytes ? (size_t)bytes : 1);
    } else {
        bytes = ~0ull;
    }
    if (!buffer)
        ::qk::fatal_assert(path_, func_, __LINE__, "buffer != NULL", "cannot allocate %llu bytes\n",
                           bytes);
    used_ |= 1u << slot;
    return buffer;
}

void *kept_block_take(size_t bytes) {
    kept_blocks &k = blocks();
    QK_ASSERT_INFO(k.depth < kKeptBlocks, "%d work blocks held at once", k.depth + 1);
    void *p = reserve(k.block[k.depth], bytes ? bytes : 1);
    if (p != nullptr) k.depth++;
    return p;
}

void kept_block_give() {
    kept_blocks &k = blocks();
    release_if_large(k.block[--k.depth]);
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
