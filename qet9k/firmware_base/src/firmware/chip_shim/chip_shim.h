#ifndef CHIP_SHIM_H
#define CHIP_SHIM_H

#include <stdint.h>

// Device-access layer of the chip build: a physical-memory window, register
// accessors, the host interrupt, the hardware tick counter and the log buffer.
extern "C" {
extern void *g_drv_handle;
extern int g_devmem_fd;

int vaddr_init(void);
void vaddr_destroy(void);
void *devm_map(uint64_t addr, uint64_t len);
void devm_unmap(void *addr, uint64_t len);
void *qk_get_base_addr(void);
int qk_set_base_addr(void *base);
uint32_t qk_read(uint64_t offset);
void qk_write(uint64_t offset, uint32_t value);
uint64_t qk_read_64(uint64_t offset);
void qk_write_64(uint64_t offset, uint64_t value);
uint32_t gp_reg_read_enh(int i);
void gp_reg_write_enh(int i, uint32_t value);
uint32_t shmem_reg_read_enh(int i);
void shmem_reg_write_enh(int i, uint32_t value);
void send_msi_to_host(uint32_t value);
void firmware_timer_init(void);
uint64_t firmware_timer_get_cycle_(void);
uint64_t firmware_timer_get_time_ms_(void);
uint64_t firmware_timer_get_time_us_(void);
void firmware_timer_print_(void);
void fw_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads a 64-bit counter exposed as two 32-bit registers consistently: the
// high word is read around the low word until it is stable.
uint64_t shim_read_split_counter(uint32_t (*read_reg)(uint64_t), uint64_t hi_off, uint64_t lo_off);
}

#endif
