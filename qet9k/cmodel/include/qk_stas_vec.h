#ifndef QK_STAS_VEC_H
#define QK_STAS_VEC_H

// Run statistics for host tools: a host registers one node per issued
// tensor-engine or DMA command and prints the two engines' command lists, a
// DMA byte summary, a step-by-step two-engine timeline and flop and memory
// lines. The statistics directory is resolved here too.
//
// The reports of the entry points go to the statistics stream under the dump
// switch. Nothing in the library opens that stream or sets the switch, so the
// entry points print nothing; the class operations print to the stream they
// are given.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "qk_export.h"

// What a host passes for each command: 208 bytes. The entry points copy all
// of it, so the caller must pass a whole record; handing in a 16-byte
// cmd_id_node instead is the caller's fault. The texts need not be
// NUL-terminated: at most 16 bytes of each are read.
typedef struct stas_cmd_record_t {
    uint32_t bd_id;
    uint32_t gdma_id;
    uint8_t reserved0[8];
    int64_t start_cycle;
    int64_t cycle_count;   // end cycle = start + count - 1
    char kind[16];         // a DMA entry contains "GDMA"
    char func[16];
    uint8_t reserved1[48];
    int32_t size[4];       // DMA transfer sizes, multiplied together
    int32_t direction;     // DMA direction: 0 S2L, 1 L2S, 2 S2S, 3 L2L
    int32_t prec[2];       // the two PRECs of the DMA transfer
    uint8_t dma_info;      // the DMA fields above are set
    uint8_t reserved2[67];
} stas_cmd_record_t;
static_assert(sizeof(stas_cmd_record_t) == 208);
static_assert(offsetof(stas_cmd_record_t, bd_id) == 0);
static_assert(offsetof(stas_cmd_record_t, gdma_id) == 4);
static_assert(offsetof(stas_cmd_record_t, reserved0) == 8);
static_assert(offsetof(stas_cmd_record_t, start_cycle) == 16);
static_assert(offsetof(stas_cmd_record_t, cycle_count) == 24);
static_assert(offsetof(stas_cmd_record_t, kind) == 32);
static_assert(offsetof(stas_cmd_record_t, func) == 48);
static_assert(offsetof(stas_cmd_record_t, reserved1) == 64);
static_assert(offsetof(stas_cmd_record_t, size) == 112);
static_assert(offsetof(stas_cmd_record_t, direction) == 128);
static_assert(offsetof(stas_cmd_record_t, prec) == 132);
static_assert(offsetof(stas_cmd_record_t, dma_info) == 140);
static_assert(offsetof(stas_cmd_record_t, reserved2) == 141);

#define STAS_ENGINE_NUM 2       // BD and GDMA
#define STAS_DMA_DIR_NUM 4      // S2L, L2S, S2S, L2L
#define STAS_PATH_LEN 2048      // final path buffer
#define STAS_DIR_MAX_LEN 2031   // longest directory, "compiler_profile" and NUL still fit

// One registered command: its end cycle, then the record as registered.
class QK_EXPORT sta_node {
public:
    int64_t end_cycle;
    stas_cmd_record_t rec;

    explicit sta_node(const stas_cmd_record_t *record);
    // 0: BD id, 1: GDMA id; any other index is fatal.
    uint32_t operator[](int idx) const;
};

// The nodes of one engine in registration order.
class QK_EXPORT sta_vec {
public:
    int engine_id = ENGINE_BD;
    std::vector<sta_node> nodes;

    void set_engine_id(int id);
    void add_sta_node(const stas_cmd_record_t *record);
    void reset();  // keeps the storage
    int size() const { return (int)nodes.size(); }
    // val[0] start, val[1] BD id, val[2] GDMA id, val[4] end; val[3] untouched.
    void get_value(int idx, int64_t *val) const;
    // "ENGINE_BD    " or "ENGINE_GDMA  ", then the nodes joined by "->".
    void show(FILE *fp) const;
};

// The BD list and the GDMA list.
class QK_EXPORT sta_matrix {
public:
    sta_vec vec[STAS_ENGINE_NUM];

    sta_matrix();
    void add_sta_node(const stas_cmd_record_t *record, int engine);
    void reset();
    void show(FILE *fp) const;
    // Both lists side by side, one row per position.
    void show_column(FILE *fp) const;
    // Both lists side by side in dependency order, with the bandwidth of each
    // DMA entry; fills the per-direction byte totals and the summary text.
    void show_column_detail(FILE *fp, int64_t dir_bytes[STAS_DMA_DIR_NUM],
                            std::string &summary) const;
    // One row per cell of total_cycles / (longer list's count) cycles.
    void visual_timeline(FILE *fp, int64_t total_cycles) const;
    // Event-driven run of the two engines over the registered nodes.
    void hw_runtime_output(FILE *fp) const;
};

QK_EXTERN_C_BEGIN

// The matrix and stream are those of the calling thread's node, which must be
// initialised; a chip index other than 0 is refused.
QK_EXPORT int qk_stas_gen_init(int chip_idx);
QK_EXPORT void qk_stas_gen_deinit(int chip_idx);
// Engine 0 (BD) or 1 (GDMA); a DMA entry's direction must be 0 to 3.
QK_EXPORT void qk_stas_add_node(const stas_cmd_record_t *record, ENGINE_TYPE engine_type);
QK_EXPORT void qk_stas_reset(void);
QK_EXPORT void qk_stas_info_insert(int api_id);
QK_EXPORT void qk_stas_show(int bd_value, int gdma_value, long long total_cycles);
QK_EXPORT void qk_flops_show(long long flops, long long runtime_ns);
QK_EXPORT void qk_mem_show(uint64_t data_global_bytes, uint64_t data_alloc_bytes,
                           uint64_t end_addr);
QK_EXPORT void qk_flops_dump(void);
QK_EXPORT void qk_stas_dump(void);
QK_EXPORT void qk_set_profile_dump(void);
// Statistics directory: the word in compiler_profile_path.config plus "/",
// else STAS_GEN_LOG_PATH as it is, else dir plus "/" (or "./"); the path is
// the directory followed by "compiler_profile". A directory longer than 2031
// characters is refused.
QK_EXPORT void qk_set_profile_path(const char *dir);
// Name of an API id in the statistics report, "" for the ids it does not name.
QK_EXPORT const char *api_info(int api_id);
// True when every engine's current index has reached its node count.
QK_EXPORT bool is_all_engine_done(const int *cur_idx, const int *node_num);

QK_EXTERN_C_END

namespace qk {

// The texts the entry points write to the statistics stream under the dump
// switch.
void stas_report(FILE *fp, const sta_matrix &m, int bd_value, int gdma_value,
                 int64_t total_cycles);
void stas_info_line(FILE *fp, int api_id);
void stas_flops_line(FILE *fp, long long flops, long long runtime_ns);
void stas_mem_line(FILE *fp, uint64_t data_global_bytes, uint64_t data_alloc_bytes,
                   uint64_t end_addr);

// The statistics path the last qk_set_profile_path resolved.
const char *stas_profile_path();

// The statistics matrix of the calling thread's node.
sta_matrix &stas_cur_matrix();

}  // namespace qk

#endif
