// Device-access layer of the chip build.
#include "chip_shim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Maps physical memory from address 0 through /dev/mem and reaches the chip's registers and log
// area as byte offsets from g_drv_handle. vaddr_init, or qk_set_base_addr with a ready base, must
// come first, because the accessors dereference that pointer. The register helpers, host
// interrupt, timer and fw_log share it, so changing the base moves them together.
void *g_drv_handle = nullptr;
int g_devmem_fd = -1;

namespace {
constexpr uint64_t kWindowSize = 0x400000000ull;
constexpr uint64_t kGpRegBase = 0x50010080;
constexpr uint64_t kShmemRegBase = 0x900e000;
constexpr uint64_t kTimerCtrl = 0x50010180;
constexpr uint64_t kTimerLow = 0x50010184;
constexpr uint64_t kTimerHigh = 0x50010188;
constexpr uint64_t kLogBase = 0x123c00000ull;
constexpr uint32_t kLogOffsetMask = 0x3fffff;
constexpr int kLogSlot = 512;

uint64_t page_mask() { return ~((uint64_t)sysconf(_SC_PAGESIZE) - 1); }
}  // namespace

void *devm_map(uint64_t addr, uint64_t len) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("cannot open '/dev/mem' (-%d)\n", errno);
        return nullptr;
    }
    // mmap needs a page-aligned file offset, so the start is rounded down and the difference added
    // to both the length and the result. With 4 KiB pages, 0x50010184 maps from 0x50010000 and
    // returns the mapping plus 0x184.
    uint64_t base = addr & page_mask();
    uint64_t off = addr - base;
    void *p = mmap(nullptr, len + off, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)base);
    // The mapping outlives the descriptor.
    close(fd);
    if (p == MAP_FAILED) {
        printf("mmap 0x%llx failed\n", (unsigned long long)addr);
        return nullptr;
    }
    return (char *)p + off;
}

void devm_unmap(void *addr, uint64_t len) {
    uint64_t a = (uint64_t)(uintptr_t)addr;
    // Rounding down undoes the offset devm_map added; len must be the length given there.
    uint64_t base = a & page_mask();
    munmap((void *)(uintptr_t)base, len + (a - base));
}

int vaddr_init(void) {
    g_drv_handle = devm_map(0, kWindowSize);
    if (!g_drv_handle) {
        printf("%s %d: g_drv_handle init failed!\n", "vaddr_init", 68);
        return -1;
    }
    g_devmem_fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (g_devmem_fd < 0) {
        printf("Open /dev/mem with O_SYNC error!");
        return -1;
    }
    printf("%s success!\n", "vaddr_init");
    printf("%p\n", g_drv_handle);
    return 0;
}

void vaddr_destroy(void) {
    devm_unmap(g_drv_handle, kWindowSize);
    if (g_devmem_fd >= 0) close(g_devmem_fd);
    printf("%s end!\n", "vaddr_destroy");
}

void *qk_get_base_addr(void) { return g_drv_handle; }

int qk_set_base_addr(void *base) {
    g_drv_handle = base;
    return 0;
}

uint32_t qk_read(uint64_t offset) {
    return *(volatile uint32_t *)((char *)g_drv_handle + offset);
}

void qk_write(uint64_t offset, uint32_t value) {
    *(volatile uint32_t *)((char *)g_drv_handle + offset) = value;
}

uint64_t qk_read_64(uint64_t offset) {
    return *(volatile uint64_t *)((char *)g_drv_handle + offset);
}

void qk_write_64(uint64_t offset, uint64_t value) {
    *(volatile uint64_t *)((char *)g_drv_handle + offset) = value;
}

uint32_t gp_reg_read_enh(int i) { return qk_read(kGpRegBase + 4 * (uint64_t)i); }
void gp_reg_write_enh(int i, uint32_t value) { qk_write(kGpRegBase + 4 * (uint64_t)i, value); }
uint32_t shmem_reg_read_enh(int i) { return qk_read(kShmemRegBase + 4 * (uint64_t)i); }
void shmem_reg_write_enh(int i, uint32_t value) { qk_write(kShmemRegBase + 4 * (uint64_t)i, value); }

void send_msi_to_host(uint32_t value) {
    if (gp_reg_read_enh(13) != 0) {
        // Bit 0 must read 0 before the value is written; qk_read is volatile, so the loop sees the
        // change.
        while (qk_read(0x500100bc) & 1) {
        }
        qk_write(0x50010198, value);
    } else {
        while (qk_read(0x500100b8) & 1) {
        }
        qk_write(0x50010190, value);
    }
}

void firmware_timer_init(void) { qk_write(kTimerCtrl, 0); }

uint64_t shim_read_split_counter(uint32_t (*read_reg)(uint64_t), uint64_t hi_off, uint64_t lo_off) {
    uint32_t hi = read_reg(hi_off);
    uint32_t lo = read_reg(lo_off);
    uint32_t hi2 = read_reg(hi_off);
    // The high word changed around the low read, so the pair may straddle a carry. As 0x1ffffffff
    // becomes 0x200000000, hi 1 with lo 0 would come out almost 2^32 ticks short; hi2 = 2 forces
    // another low read.
    while (hi != hi2) {
        hi = hi2;
        lo = read_reg(lo_off);
        hi2 = read_reg(hi_off);
    }
    return (uint64_t)hi << 32 | lo;
}

uint64_t firmware_timer_get_cycle_(void) {
    return shim_read_split_counter(qk_read, kTimerHigh, kTimerLow);
}

// One tick is 40 ns.
uint64_t firmware_timer_get_time_ms_(void) { return firmware_timer_get_cycle_() * 40 / 1000000; }
// Evaluates as ((cycles * 40) >> 3) / 125, a division by 1000 in two steps: 25 ticks become 1000,
// then 125, then 1 us.
uint64_t firmware_timer_get_time_us_(void) { return (firmware_timer_get_cycle_() * 40 >> 3) / 125; }

void firmware_timer_print_(void) {
    printf("Time: %lld ms\n", (long long)firmware_timer_get_time_ms_());
}

void fw_log(const char *fmt, ...) {
    uint32_t offset = gp_reg_read_enh(12) & kLogOffsetMask;
    char buf[kLogSlot];
    memset(buf, 0, sizeof(buf));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    size_t k = strlen(buf) / 4;
    volatile uint32_t *dst = (volatile uint32_t *)((char *)g_drv_handle + kLogBase + offset);
    uint32_t words[kLogSlot / 4];
    memcpy(words, buf, sizeof(buf));
    // The bound includes word k, which holds the terminator: 8 characters give k = 2 and three
    // words written. The longest text, 511 characters, gives k = 127, the last word of the array.
    for (size_t i = 0; i <= k; i++) dst[i] = words[i];
    // Advanced after the text is stored. From 0x3ffe00 the sum is 0x400000, which the mask turns
    // into 0 on the next call, so the log wraps after 8192 slots.
    gp_reg_write_enh(12, offset + kLogSlot);
}
