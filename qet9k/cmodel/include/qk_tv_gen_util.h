#ifndef QK_TV_GEN_UTIL_H
#define QK_TV_GEN_UTIL_H

// Test-vector generator: the host-tool functions that write the files a chip
// verification bench replays a run from (command words, register writes and
// waits, memory images before and after each engine's work, host data, local
// memory masks), fill memories with patterns or random data before a run, and
// in fixed-input mode read input images back from earlier files.
//
// Nothing inside the library calls these; host tools call them around a model
// run. All files go to the directory prefix path_int (which carries its own
// trailing separator) and start with "qkdnn_". Only node 0 exists.

#include <stdint.h>
#include <stdio.h>

#include "cmodel_memory.h"
#include "qk_export.h"

#define QK_TV_PATH_SIZE 2048
#define QK_TV_ENGINE_TYPES 6          // 0 BD, 1 GDMA, 2 GDE, 3 SORT, 4 NMS, 5 the "c" engine
#define QK_TV_NO_INDEX 0x7fffffff     // qk_tv_io_localmem_idx without a dump index

QK_EXTERN_C_BEGIN

// ---- switches ----------------------------------------------------------------
// 0 binary files, 1 text files; set by qk_tv_gen_init from QK_TV_GEN_DUMP_BIN.
QK_EXPORT extern int g_bBIN_TXT_IND;
// Fixed-input mode: input images are read back instead of written.
QK_EXPORT extern int g_fixed_i_is_used;
// fopen modes of input files read back, per-dump files and index files.
QK_EXPORT extern const char *I_FILE_MODE_STR;
QK_EXPORT extern const char *DIFF_MODE_STR;
QK_EXPORT extern const char *INDEX_MODE_STR;
// Directory prefix of every file; taken from TV_GEN_LOG_PATH when empty.
QK_EXPORT extern char path_int[QK_TV_PATH_SIZE];

// ---- files -------------------------------------------------------------------
QK_EXPORT extern FILE *g_qkdnn_reg_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_cmd_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_log_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_hau_i_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_hau_o_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_blane_mask_i_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_blane_mask_o_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_blocal_i_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_blocal_o_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_glocal_i_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_glocal_o_file[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_blocal_o_file_mask[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qk_glocal_o_file_mask[MAX_NODECHIP_NUM];
QK_EXPORT extern FILE *g_qkdnn_reg_host;
QK_EXPORT extern FILE *g_host_data_i_file;
QK_EXPORT extern FILE *g_host_data_o_file;
QK_EXPORT extern int g_host_file_opened;

// ---- mask memories, counters, history ----------------------------------------
// Lane masks of the tensor engine and the DMA engine: 64 lanes of 0x40000
// bytes, allocated (zeroed) by qk_tv_gen_init and freed by qk_tv_gen_deinit.
QK_EXPORT extern local_mem local_mem_bdc_mask_arr[MAX_NODECHIP_NUM];
QK_EXPORT extern local_mem local_mem_gdma_mask_arr[MAX_NODECHIP_NUM];
// Input and output counters per engine type, in the order BD, GDMA, type 5,
// GDE, SORT, NMS.
QK_EXPORT extern uint32_t localmem_engine_id_dump_num[MAX_NODECHIP_NUM][12];
// Set by the host: per node and engine type, a 64 x 0x40000-byte buffer that
// keeps the last local-memory image of the indexed dumps (null: no copy).
QK_EXPORT extern uint8_t *history_dump_buf_I[MAX_NODECHIP_NUM][QK_TV_ENGINE_TYPES];
QK_EXPORT extern uint8_t *history_dump_buf_O[MAX_NODECHIP_NUM][QK_TV_ENGINE_TYPES];

// ---- set-up ------------------------------------------------------------------
// Returns 1, or -1 when the tensor-engine local input file cannot be opened.
QK_EXPORT int qk_tv_gen_init(int node_idx);
QK_EXPORT void qk_tv_gen_deinit(int node_idx);
QK_EXPORT void enable_fixed_i_tv_mode(void);
QK_EXPORT void disable_fixed_i_tv_mode(void);

// Increments and returns the counter of (engine type, input or output).
QK_EXPORT uint32_t get_localmem_cur_engine_dump_idx(int engine_type, int node_idx, int is_output);
// The mask memory of engine type 0 or 1; null for types 2 to 5.
QK_EXPORT local_mem *get_local_mem_mask(int engine_type, int node_idx);

// ---- traces ------------------------------------------------------------------
// The last argument selects the host trace (non-zero) over the current node's.
QK_EXPORT void qk_wr_tv_dump_reg(uint32_t addr, uint32_t value, int is_host);
// As qk_wr_tv_dump_reg for a register given by its pointer (its low 32 bits
// are the traced address).
QK_EXPORT void qk_wr_tv_dump_reg_pointer(volatile void *addr, uint32_t value, int is_host);
QK_EXPORT void qk_read32_wait_ge_tv(uint32_t addr, uint32_t value, int width, int low, int is_host);
QK_EXPORT void qk_read32_wait_eq_tv(uint32_t addr, uint32_t value, int width, int low, int is_host);
// Always the current node's trace; is_host is accepted and ignored.
QK_EXPORT void qk_wr_tv_dump_sync(int is_host);
// The command words of one command of engine type 0..4, at the engine's base.
QK_EXPORT void dump_cmd(int node_idx, const void *cmd, int engine_type);
QK_EXPORT void qk_tv_dump_blane_mask(int node_idx, uint64_t mask, int is_output);
QK_EXPORT FILE *qk_tv_dump_get_log_file(int node_idx);
QK_EXPORT FILE *qk_tv_dump_get_hau_i_file(int node_idx);
QK_EXPORT FILE *qk_tv_dump_get_hau_o_file(int node_idx);

// ---- memory images -----------------------------------------------------------
// mem_type: 0 global, 1 static, 2 L2 (3, local memory: nothing, returns 0).
QK_EXPORT int qk_tv_io_mem(int node_idx, int engine_type, int mem_type, int is_output);
QK_EXPORT void qk_tv_io_localmem(local_mem *mem, int engine_type, int is_output,
                                 local_mem *mask_mem);
QK_EXPORT void qk_tv_io_localmem_idx(local_mem *mem, int engine_type, int is_output, int node_idx,
                                     int index, local_mem *mask_mem);
QK_EXPORT void qk_dump_mem2file(const void *data, uint64_t len, FILE *file);
QK_EXPORT void qk_tv_dump_host_data(const void *data, int is_output, uint64_t len);

// ---- fills -------------------------------------------------------------------
QK_EXPORT void qk_tv_init_localmem(local_mem *mem, int pattern, uint32_t value);
// Words [init_offset, init_offset + init_len) of each lane (init_len 0: 0x10000).
QK_EXPORT void qk_tv_init_part_localmem(local_mem *mem, int pattern, int init_offset,
                                        int init_len, int start_lane, int special_lane,
                                        int end_lane);
QK_EXPORT void qk_tv_init_mem(void *buf, uint64_t len, int pattern);
QK_EXPORT void qk_tv_init_mem_by_mask_index(void *buf, uint64_t len, int kind, int modulus);
QK_EXPORT void qk_tv_init_lmem_by_mask_index(local_mem *mem, uint32_t offset, uint32_t len,
                                             int kind, int modulus);

// ---- occupancy chart -----------------------------------------------------------
QK_EXPORT void qkdnn_log_occupy_space(FILE *file, int groups);
QK_EXPORT void qkdnn_log_channel_remain(FILE *file, int used, int free_num, int rows, int lines);

QK_EXTERN_C_END

#endif
