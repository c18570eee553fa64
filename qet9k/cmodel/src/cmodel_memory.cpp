// Simulated memories of a chip node, address translation and node life.
#include "cmodel_memory.h"

#include <sys/mman.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "qk_fatal.h"
#include "qk_tls.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_memory";

CONTINUOUS_MEM continuous_mem[MAX_NODECHIP_NUM][CONTINUOUS_MEM_NUM];

namespace {

// 1 between a successful cmodel_init and cmodel_deinit. Read by the engine
// and firmware threads, written by the host.
std::atomic<int> cmodel_initialized[MAX_NODECHIP_NUM];
uint8_t *global_mem_arr[MAX_NODECHIP_NUM];
uint8_t *static_mem_arr[MAX_NODECHIP_NUM];
uint8_t *l2_sram_arr[MAX_NODECHIP_NUM];
local_mem local_mem_arr[MAX_NODECHIP_NUM];
uint8_t *arrange_reg_arr[MAX_NODECHIP_NUM];

QK_HOT_TLS thread_local int g_node_idx = 0;

constexpr uint32_t kChipId = 0x9e7a0001;
constexpr uint32_t kLocalFillWord = 0xdeadbeef;
constexpr int kGlobalRec = 0, kStaticRec = 1, kL2Rec = 2, kLocalRec = 3;

bool node_valid(int node_idx) { return node_idx >= 0 && node_idx < MAX_NODECHIP_NUM; }

// A node index outside the tables counts as a node that is not initialised.
bool node_ready(int node_idx) {
    return node_valid(node_idx) && cmodel_initialized[node_idx].load(std::memory_order_acquire);
}

#define CHECK_NODE_READY(node_idx, func)                                                   \
    QK_ASSERT_AT(node_ready(node_idx), func, __LINE__, "cmodel_initialized[node_idx]", "none.")

void release_node_memories(int node_idx) {
    free_local_mem(&local_mem_arr[node_idx]);
    for (int i = 0; i < CONTINUOUS_MEM_NUM; i++) free_continuous_mem(&continuous_mem[node_idx][i]);
    free(arrange_reg_arr[node_idx]);
    arrange_reg_arr[node_idx] = nullptr;
    global_mem_arr[node_idx] = static_mem_arr[node_idx] = l2_sram_arr[node_idx] = nullptr;
}

// The host copies: [addr, addr + len) must lie inside global memory.
uint8_t *global_extent_ptr(int node_idx, uint64_t addr, uint64_t len, const char *func) {
    CHECK_NODE_READY(node_idx, func);
    const CONTINUOUS_MEM *g = &continuous_mem[node_idx][kGlobalRec];
    bool inside = addr >= g->start_addr && len <= g->size && addr - g->start_addr <= g->size - len;
    QK_ASSERT_AT(inside, func, __LINE__, "addr >= GLOBAL_MEM_START_ADDR && addr + len <= GLOBAL_MEM_START_ADDR + global_mem_size",
                 "addr = 0x%llx, len = %llu, global memory size = %llu",
                 (unsigned long long)addr, (unsigned long long)len, (unsigned long long)g->size);
    return g->raw_ptr + (addr - g->start_addr);
}

}  // namespace

namespace qk {

int cur_node_idx_unchecked() { return g_node_idx; }

uint8_t *device_range_ptr(int node_idx, uint64_t addr, uint64_t len, int type) {
    if (!node_ready(node_idx)) return nullptr;
    for (int i = 0; i < CONTINUOUS_MEM_NUM; i++) {
        const CONTINUOUS_MEM *m = &continuous_mem[node_idx][i];
        if (type >= 0 && (int)m->type != type) continue;
        if (!m->raw_ptr || addr < m->start_addr || addr - m->start_addr >= m->size) continue;
        if (len > m->size - (addr - m->start_addr)) return nullptr;
        return m->raw_ptr + (addr - m->start_addr);
    }
    return nullptr;
}

}  // namespace qk

// ---- node life -------------------------------------------------------------

int cmodel_init_without_smem_fill(int node_idx, uint64_t global_mem_size) {
    QK_ASSERT_INFO(node_idx >= 0 && node_idx < MAX_NODECHIP_NUM, "node_idx = %d", node_idx);
    if (cmodel_initialized[node_idx].load(std::memory_order_acquire)) {
        puts("Initialized already");
        return 0;
    }
    // Flush-to-zero and denormals-are-zero; the engine threads inherit it.
    _mm_setcsr(_mm_getcsr() | 0x8040);
    cmodel_multi_thread_cxt_init(node_idx);

    CONTINUOUS_MEM *recs = continuous_mem[node_idx];
    bool ok = alloc_continuous_mem(&recs[kGlobalRec], GLOBAL_MEM_START_ADDR, global_mem_size,
                                   MEM_TYPE_GLOBAL) != nullptr &&
              alloc_continuous_mem(&recs[kL2Rec], L2_SRAM_START_ADDR, L2_SRAM_SIZE, MEM_TYPE_L2) !=
                  nullptr &&
              alloc_continuous_mem(&recs[kStaticRec], STATIC_MEM_START_ADDR, STATIC_MEM_SIZE,
                                   MEM_TYPE_STATIC) != nullptr &&
              alloc_continuous_mem(&recs[kLocalRec], LOCAL_MEM_START_ADDR,
                                   (uint64_t)NPU_NUM * LOCAL_MEM_SIZE, MEM_TYPE_LOCAL) != nullptr;
    if (ok) {
        arrange_reg_arr[node_idx] = (uint8_t *)malloc(ARRANGE_REG_SIZE);
        ok = arrange_reg_arr[node_idx] != nullptr;
    }
    if (!ok) {
        // Nothing stays allocated and the node stays uninitialised.
        cmodel_multi_thread_cxt_deinit(node_idx);
        release_node_memories(node_idx);
        return -1;
    }
    global_mem_arr[node_idx] = recs[kGlobalRec].raw_ptr;
    static_mem_arr[node_idx] = recs[kStaticRec].raw_ptr;
    l2_sram_arr[node_idx] = recs[kL2Rec].raw_ptr;
    make_local_mem_from_continuous(&local_mem_arr[node_idx], NPU_NUM, LOCAL_MEM_SIZE,
                                   LOCAL_MEM_BANKS, &recs[kLocalRec]);
    cmodel_initialized[node_idx].store(1, std::memory_order_release);
    fill_local_mem(node_idx);
    return 0;
}

int cmodel_init(int node_idx, uint64_t global_mem_size) {
    return cmodel_init_without_smem_fill(node_idx, global_mem_size) != 0 ? -1 : 0;
}

void cmodel_deinit(int node_idx) {
    if (!node_ready(node_idx)) return;
    // Engine threads first, so that no model touches memory afterwards.
    cmodel_multi_thread_cxt_deinit(node_idx);
    release_node_memories(node_idx);
    cmodel_initialized[node_idx].store(0, std::memory_order_release);
}

int get_nodechip_status(int node_idx) {
    return node_valid(node_idx) ? cmodel_initialized[node_idx].load(std::memory_order_acquire) : 0;
}

int get_cur_nodechip_idx(void) {
    QK_ASSERT_AT(node_ready(g_node_idx), "get_cur_nodechip_idx", __LINE__,
                 "cmodel_initialized[g_node_idx]", "none.");
    return g_node_idx;
}

void set_cur_nodechip_idx(int node_idx) { g_node_idx = node_idx; }

uint32_t get_chip_id(void) { return kChipId; }

// ---- accessors -------------------------------------------------------------

uint8_t *get_global_memaddr(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_global_memaddr");
    return global_mem_arr[node_idx];
}

uint8_t *get_static_memaddr_by_node(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_static_memaddr_by_node");
    return static_mem_arr[node_idx];
}

uint8_t *get_l2_sram(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_l2_sram");
    return l2_sram_arr[node_idx];
}

uint32_t *get_share_memaddr(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_share_memaddr");
    return (uint32_t *)(static_mem_arr[node_idx] + SHARE_MEM_OFFSET);
}

uint8_t *get_arrange_reg(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_arrange_reg");
    return arrange_reg_arr[node_idx];
}

local_mem *get_local_mem(int node_idx) {
    CHECK_NODE_READY(node_idx, "get_local_mem");
    return &local_mem_arr[node_idx];
}

uint8_t *get_local_memaddr_by_node(int node_idx, int lane) {
    CHECK_NODE_READY(node_idx, "get_local_memaddr_by_node");
    QK_ASSERT_INFO(lane >= 0 && lane < NPU_NUM, "lane = %d", lane);
    return local_mem_arr[node_idx].mem_arr[lane];
}

uint64_t cmodel_get_global_mem_size(int node_idx) {
    CHECK_NODE_READY(node_idx, "cmodel_get_global_mem_size");
    return continuous_mem[node_idx][kGlobalRec].size;
}

local_mem *get_cur_local_mem(void) {
    QK_ASSERT_AT(node_ready(g_node_idx), "get_cur_local_mem", __LINE__,
                 "cmodel_initialized[get_cur_nodechip_idx()]", "none.");
    return &local_mem_arr[g_node_idx];
}

uint8_t *get_local_memaddr(local_mem *mem, int lane) { return mem->mem_arr[lane]; }

CONTINUOUS_MEM *get_continuous_mem(int node_idx, uint64_t addr) {
    if (!node_valid(node_idx)) return nullptr;
    for (int i = 0; i < CONTINUOUS_MEM_NUM; i++) {
        CONTINUOUS_MEM *m = &continuous_mem[node_idx][i];
        if (addr >= m->start_addr && addr - m->start_addr < m->size) return m;
    }
    return nullptr;
}

uint8_t *get_continuous_mem_ptr(int node_idx, uint64_t addr) {
    CONTINUOUS_MEM *m = get_continuous_mem(node_idx, addr);
    QK_ASSERT_INFO(m != nullptr, "device address 0x%llx is not mapped", (unsigned long long)addr);
    return m->raw_ptr + (addr - m->start_addr);
}

CONTINUOUS_MEM *get_continuous_mem_by_type(int node_idx, MEM_TYPE type) {
    if (!node_valid(node_idx)) return nullptr;
    for (int i = 0; i < CONTINUOUS_MEM_NUM; i++)
        if (continuous_mem[node_idx][i].type == type) return &continuous_mem[node_idx][i];
    return nullptr;
}

CONTINUOUS_MEM *get_continuous_mem_by_ptr(int node_idx, const void *ptr) {
    if (!node_valid(node_idx)) return nullptr;
    uintptr_t p = (uintptr_t)ptr;
    for (int i = 0; i < CONTINUOUS_MEM_NUM; i++) {
        CONTINUOUS_MEM *m = &continuous_mem[node_idx][i];
        uintptr_t base = (uintptr_t)m->raw_ptr;
        if (m->raw_ptr && p >= base && p - base < m->size) return m;
    }
    return nullptr;
}

local_mem *get_local_mem_from_continuous(CONTINUOUS_MEM *mem) {
    QK_ASSERT_INFO(mem->type == MEM_TYPE_LOCAL, "mem_type=%d\n", (int)mem->type);
    return mem->local_view;
}

// ---- building blocks ---------------------------------------------------------

namespace {

// A memory's host buffer starts on a host cache line, so that a run of
// simulated memory that starts on a 64-byte address fills whole host lines
// (malloc's 16-byte offset split every such run over two lines). A memory
// of 2 MiB or more is mapped on its own (map_memory, at the end of the file).
constexpr size_t kHuge = 2u << 20;
uint8_t *map_memory(size_t size);
void unmap_memory(uint8_t *p, size_t size);
uint8_t *alloc_line_aligned(size_t size) {
    if (size >= kHuge) return map_memory(size);
    void *p = nullptr;
    return posix_memalign(&p, 64, size ? size : 1) == 0 ? (uint8_t *)p : nullptr;
}

// Releases a buffer of alloc_line_aligned(size).
void free_line_aligned(uint8_t *p, size_t size) {
    if (size >= kHuge) return unmap_memory(p, size);
    free(p);
}

}  // namespace

uint8_t *alloc_continuous_mem(CONTINUOUS_MEM *mem, uint64_t start_addr, uint64_t size,
                              MEM_TYPE type) {
    QK_ASSERT_AT(mem != nullptr, "alloc_continuous_mem", __LINE__, "mem != __null", "none.");
    mem->raw_ptr = alloc_line_aligned(size);
    mem->start_addr = start_addr;
    mem->size = mem->raw_ptr ? size : 0;
    mem->type = type;
    mem->local_view = nullptr;
    return mem->raw_ptr;
}

void free_continuous_mem(CONTINUOUS_MEM *mem) {
    free_line_aligned(mem->raw_ptr, mem->size);
    mem->raw_ptr = nullptr;
    mem->size = 0;
}

uint8_t **make_local_mem_from_continuous(local_mem *mem, int count, int size_per_mem,
                                         int bank_num, CONTINUOUS_MEM *con_mem) {
    QK_ASSERT_AT(mem != nullptr, "make_local_mem_from_continuous", __LINE__, "mem", "none.");
    if (con_mem) {
        QK_ASSERT_AT((uint64_t)count * (uint64_t)size_per_mem <= con_mem->size,
                     "make_local_mem_from_continuous", __LINE__,
                     "(u64)(count * size_per_mem) <= con_mem->size", "none.");
        con_mem->type = MEM_TYPE_LOCAL;
        con_mem->local_view = mem;
        mem->raw_ptr = con_mem->raw_ptr;
        mem->own_buffer = false;
    } else {
        mem->raw_ptr = alloc_line_aligned((size_t)count * (size_t)size_per_mem);
        mem->own_buffer = true;
    }
    mem->mem_arr = (uint8_t **)malloc(sizeof(uint8_t *) * (size_t)(count > 0 ? count : 1));
    QK_ASSERT_AT(mem->raw_ptr && mem->mem_arr, "make_local_mem_from_continuous", __LINE__,
                 "mem->raw_ptr && mem->mem_arr", "alloc_local_mem failed!");
    for (int i = 0; i < count; i++) mem->mem_arr[i] = mem->raw_ptr + (size_t)i * size_per_mem;
    mem->count = count;
    mem->size_per_mem = size_per_mem;
    mem->bank_num = bank_num;
    return mem->mem_arr;
}

uint8_t **alloc_local_mem(local_mem *mem, int count, int size_per_mem, int bank_num) {
    return make_local_mem_from_continuous(mem, count, size_per_mem, bank_num, nullptr);
}

void free_local_mem(local_mem *mem) {
    if (mem->own_buffer) free_line_aligned(mem->raw_ptr, (size_t)mem->count * mem->size_per_mem);
    free(mem->mem_arr);
    mem->raw_ptr = nullptr;
    mem->mem_arr = nullptr;
    mem->own_buffer = false;
}

void fill_local_mem(int node_idx) {
    CHECK_NODE_READY(node_idx, "fill_local_mem");
    local_mem *m = &local_mem_arr[node_idx];
    // The lanes are one contiguous buffer, filled word by word in one pass
    // (a wchar_t is a 32-bit word here). Block copies of the buffer onto
    // itself gave the same bytes, but the thread sanitizer checked every
    // word they read and wrote: 1.5 s of every node open under it, against
    // a few milliseconds for the fill.
    static_assert(sizeof(wchar_t) == 4, "the fill writes 32-bit words");
    const size_t words = ((size_t)m->count * (size_t)m->size_per_mem) / 4;
    if (words == 0) return;
    wmemset((wchar_t *)m->raw_ptr, (wchar_t)kLocalFillWord, words);
}

void clear_local_mem(int node_idx) {
    CHECK_NODE_READY(node_idx, "clear_local_mem");
    local_mem *m = &local_mem_arr[node_idx];
    memset(m->raw_ptr, 0, (size_t)m->count * (size_t)m->size_per_mem);
}

// ---- host copies ---------------------------------------------------------------

void host_dma_copy_s2d_cmodel(uint64_t dst_addr, const void *src, uint64_t len, int node_idx) {
    uint8_t *dst = global_extent_ptr(node_idx, dst_addr, len, "host_dma_copy_s2d_cmodel");
    if (len) memcpy(dst, src, len);
}

void host_dma_copy_d2s_cmodel(void *dst, uint64_t src_addr, uint64_t len, int node_idx) {
    const uint8_t *src = global_extent_ptr(node_idx, src_addr, len, "host_dma_copy_d2s_cmodel");
    if (len) memcpy(dst, src, len);
}

void host_dma_copy_cmodel(void *dst, const void *src, uint64_t len) {
    if (len) memcpy(dst, src, len);
}

// ---- mapped memories -------------------------------------------------------------

#include <sanitizer/asan_interface.h>

namespace {

// A memory of 2 MiB or more starts on a 2 MiB boundary and asks for huge
// pages: opening a node then takes a few page faults instead of thousands
// (the local memory is filled at once), and the lanes, 256 KiB apart, share
// a few TLB entries. Its pages come from the kernel zeroed, and are touched
// only when the model or a host copy writes them (a heap block of that size
// costs the address sanitizer a pass over a shadow an eighth of its size at
// every node open). An inaccessible page on either side ends a run off its
// ends at once; under the address sanitizer the rest of its last page is
// poisoned too, so any byte past the end is caught as on the heap.
constexpr size_t kPage = 4096;

size_t whole_pages(size_t size) { return (size + kPage - 1) & ~(kPage - 1); }

uint8_t *map_memory(size_t size) {
    const size_t body = whole_pages(size);
    const size_t span = body + 2 * kPage + kHuge;
    if (body < size || span < body) return nullptr;
    void *got = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    // The memory starts on the first 2 MiB boundary that leaves a page for
    // the guard before it; what lies outside the guards goes back.
    const uintptr_t base = (uintptr_t)got;
    const uintptr_t start = (base + kPage + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
    const uintptr_t end = start + body + kPage;
    if (start - kPage > base) munmap(got, start - kPage - base);
    munmap((void *)end, base + span - end);
    mprotect((void *)(start - kPage), kPage, PROT_NONE);
    mprotect((void *)(start + body), kPage, PROT_NONE);
    madvise((void *)start, size & ~(kHuge - 1), MADV_HUGEPAGE);
    ASAN_POISON_MEMORY_REGION((void *)(start + size), body - size);
    return (uint8_t *)start;
}

void unmap_memory(uint8_t *p, size_t size) {
    if (!p) return;
    const size_t body = whole_pages(size);
    ASAN_UNPOISON_MEMORY_REGION(p + size, body - size);
    munmap(p - kPage, body + 2 * kPage);
}

}  // namespace
