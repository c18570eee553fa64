#ifndef TPU_KERNEL_H
#define TPU_KERNEL_H

// The spine of the kernel interface: command ids of the current request,
// parallel sections, the id overflow guard, the completion waits of the
// tensor and DMA engines and of the auxiliary engines, the registry of named
// device kernels, and the entry points this chip does not have.
//
// Every operation that issues a command:
//   1. takes its id record with qk::bdc_cmd_node() (tensor engine) or
//      qk::gdma_cmd_node() (DMA), which picks the section's side record while
//      a parallel section is open;
//   2. calls its encoder with that record;
//   3. runs the guard: check_bdc_overflow() or check_gdma_overflow();
//   an auxiliary-engine operation instead counts its command with
//   qk::hau_count_add(engine), for tpu_hau_poll.
//
// The state lives in the node's record (one per node, used by the one thread
// that issues that node's commands, without locks); the registry is one table
// for the process, filled at load.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Bytes of a registry entry's name, terminator included: names of at most 71
// characters fit.
#define KERNEL_FUNC_NAME_SIZE 72
// Entries of the registry.
#define MAX_KERNEL_FUNC_NUM 2048

// Entry of a named device kernel: takes its parameter record.
typedef void (*tpu_kernel_func_t)(const void *args);

// One registry entry.
typedef struct kernel_func_pair {
    char name[KERNEL_FUNC_NAME_SIZE];
    tpu_kernel_func_t func;
} kernel_func_pair;

QK_EXTERN_C_BEGIN

// ---- requests, sections and completion ----------------------------------------
// Starts a request: id_node (both ids and the section flag) to 0, the node's
// finished ids to 0, the auxiliary-engine counts to 0.
QK_EXPORT void tpu_initialize(void);
// Waits until the tensor and DMA engines have finished every command of
// id_node (refused inside a section under the assertion switch).
QK_EXPORT void tpu_poll(void);
// Waits for every auxiliary engine with commands counted since its last poll.
QK_EXPORT void tpu_hau_poll(void);
QK_EXPORT void tpu_parallel_start(void);
QK_EXPORT void tpu_parallel_end(void);
QK_EXPORT int tpu_is_parallel_state(void);
// Whole-record copies into and out of id_node.
QK_EXPORT void tpu_set_id_node(const cmd_id_node *node);
QK_EXPORT void tpu_get_id_node(cmd_id_node *node);
// Seeds / reads the section's side records; a null pointer is skipped.
QK_EXPORT void tpu_set_parallel_id_node(const cmd_id_node *bd_ptr, const cmd_id_node *gdma_ptr);
QK_EXPORT void tpu_get_parallel_id_node(cmd_id_node *bd_ptr, cmd_id_node *gdma_ptr);
// The overflow guard switch (on at start).
QK_EXPORT void tpu_enable_check_id_node(void);
QK_EXPORT void tpu_disable_check_id_node(void);
// The overflow guard after a tensor-engine / DMA command; return 0.
QK_EXPORT int check_bdc_overflow(void);
QK_EXPORT int check_gdma_overflow(void);

// The auxiliary engines' waits, in count order GDE, SORT, NMS: each returns
// once the engine has finished every command queued to it.
QK_EXPORT void poll_gde_engine_done(void);
QK_EXPORT void poll_sort_engine_done(void);
QK_EXPORT void poll_nms_engine_done(void);
QK_EXPORT extern void (*const hau_poll_func[3])(void);

// ---- named kernels ---------------------------------------------------------
// Appends an entry; a full table or a name that does not fit is refused.
QK_EXPORT void tpu_register_kernel_func(const char *name, tpu_kernel_func_t func);
// The first entry whose name equals name; null (and a message) when none does.
QK_EXPORT tpu_kernel_func_t tpu_get_kernel_func_by_name(const char *name);
QK_EXPORT void tpu_dump_registered_kernel_funcs(void);

// ---- entry points this chip does not have: each ends the process -------------
QK_EXPORT void tpu_bdc_send_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_bdc_wait_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_gdma_send_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_gdma_wait_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_hau_send_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_hau_wait_msg(int msg_id, int wait_cnt);
QK_EXPORT void tpu_bdc_set_base_msg_id(int base_msg_id);
QK_EXPORT void tpu_gdma_set_base_msg_id(int base_msg_id);
QK_EXPORT void tpu_hau_set_base_msg_id(int base_msg_id);
QK_EXPORT void tpu_gdma_reverse_S2S(global_addr_t dst_addr, global_addr_t src_addr,
                                    const dim4 *shape, const dim4 *dst_stride,
                                    const dim4 *src_stride, int reverse_axis, data_type_t dtype);
QK_EXPORT void tpu_gdma_reverse_S2L(local_addr_t dst_addr, global_addr_t src_addr,
                                    const dim4 *shape, const dim4 *dst_stride,
                                    const dim4 *src_stride, int reverse_axis, data_type_t dtype);
QK_EXPORT void tpu_gdma_reverse_L2S(global_addr_t dst_addr, local_addr_t src_addr,
                                    const dim4 *shape, const dim4 *dst_stride,
                                    const dim4 *src_stride, int reverse_axis, data_type_t dtype);
QK_EXPORT void tpu_gdma_reverse_L2L(local_addr_t dst_addr, local_addr_t src_addr,
                                    const dim4 *shape, const dim4 *dst_stride,
                                    const dim4 *src_stride, int reverse_axis, data_type_t dtype);
QK_EXPORT void tpu_gdma_compress_normal_L2S(global_addr_t dst_addr, local_addr_t src_addr,
                                            const dim4 *shape, const dim4 *src_stride,
                                            data_type_t dtype);
QK_EXPORT void tpu_gdma_decompress_normal_S2L(local_addr_t dst_addr, global_addr_t src_addr,
                                              const dim4 *shape, const dim4 *dst_stride,
                                              data_type_t dtype);
QK_EXPORT void tpu_gdma_compress_RACU_L2S(global_addr_t dst_data_addr,
                                          global_addr_t dst_meta_addr, local_addr_t src_addr,
                                          const dim4 *shape, const dim4 *src_stride,
                                          data_type_t dtype);
QK_EXPORT void tpu_gdma_decompress_RACU_S2L(local_addr_t dst_addr, global_addr_t src_data_addr,
                                            global_addr_t src_meta_addr, const dim4 *shape,
                                            const dim4 *dst_stride, data_type_t dtype);
QK_EXPORT int tpu_gdma_compress_RACU_max_meta_bytes(const dim4 *shape);
QK_EXPORT int tpu_gdma_compress_RACU_max_racu_bytes(const dim4 *shape, data_type_t dtype);
QK_EXPORT int tpu_gdma_compress_normal_max_bytes(const dim4 *shape, data_type_t dtype);

QK_EXTERN_C_END

namespace qk {

// The kernel interface's state of one node.
struct zelk_node_state {
    cmd_id_node id_node{};       // the request's ids and the one section flag
    cmd_id_node bdc_id_node{};   // tensor-engine counter inside a section
    cmd_id_node gdma_id_node{};  // DMA counter inside a section
    uint8_t check_id_node = 1;   // the overflow guard switch
    int32_t hau_count[3] = {};   // commands since the last tpu_hau_poll: GDE, SORT, NMS
};

// The calling thread's node's state.
zelk_node_state &zelk_state();

// The record the next tensor-engine / DMA command draws its id from.
cmd_id_node *bdc_cmd_node();
cmd_id_node *gdma_cmd_node();

// Counts one auxiliary-engine command (engine ENGINE_GDE, ENGINE_SORT or
// ENGINE_NMS) for tpu_hau_poll.
void hau_count_add(int engine);

// Filled registry entries.
int kernel_func_count();

}  // namespace qk

#endif
