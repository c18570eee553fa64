#ifndef SMEM_LOOKUP_TABLES_H
#define SMEM_LOOKUP_TABLES_H

// The special-function tables of static memory: series coefficients and the
// exponent table the tensor engine reads after the kernel interface has
// broadcast them into the lanes, and the integer sequence 0..63 of the
// sequence operations. The firmware writes them once per node when its thread
// starts; each table sits at a fixed byte offset from the start of the node's
// static memory (device address 0x9000000 + offset). Bytes 0 to 2367 are
// used; the gaps between tables and everything from 2368 up to the message
// ring are never written.

#include <stdint.h>

#include "qk_export.h"

// Byte offsets in static memory and entry counts (4-byte entries).
#define SMEM_EXP_TABLE_OFFSET 0        // FP32 e^(i - 103), 192 entries
#define SMEM_EXP_TABLE_LEN 192
#define SMEM_EXP_COEFF_OFFSET 1024     // FP32 1 / i!, 32 entries
#define SMEM_EXP_COEFF_LEN 32
#define SMEM_LOG_COEFF_OFFSET 1152     // FP32 series of log(1 + x), 64 entries
#define SMEM_LOG_COEFF_LEN 64
#define SMEM_ERF_COEFF_OFFSET 1408     // FP32 complementary error function fit, 10 entries
#define SMEM_ERF_COEFF_LEN 10
#define SMEM_SEQ_TABLE_OFFSET 1472     // INT32 0 .. 63
#define SMEM_SEQ_TABLE_LEN 64
#define SMEM_SIN_COEFF_OFFSET 1728     // FP32 series of sin(2 pi x), 32 entries
#define SMEM_SIN_COEFF_LEN 32
#define SMEM_COS_COEFF_OFFSET 1856     // FP32 series of cos(2 pi x), 32 entries
#define SMEM_COS_COEFF_LEN 32
#define SMEM_ARCSIN_COEFF_OFFSET 1984  // FP32 series of arcsin(x), 64 entries
#define SMEM_ARCSIN_COEFF_LEN 64
#define SMEM_TAN_COEFF_OFFSET 2240     // FP32 series of tan(pi x), 32 entries
#define SMEM_TAN_COEFF_LEN 32
#define SMEM_LOOKUP_TABLES_END 2368

QK_EXTERN_C_BEGIN

// Writes the nine tables into the static memory of the calling thread's node.
// The firmware thread calls it when it starts; a host program that drives the
// kernel interface without the firmware calls it after cmodel_init.
QK_EXPORT void load_lookup_tables(void);

QK_EXTERN_C_END

namespace qk {

// One table: its static-memory offset, its entries and their bit patterns.
struct smem_lookup_table {
    uint32_t offset;
    uint32_t len;
    const uint32_t *bits;
};

// The nine tables in offset order.
inline constexpr int SMEM_LOOKUP_TABLE_NUM = 9;
extern const smem_lookup_table smem_lookup_tables[SMEM_LOOKUP_TABLE_NUM];

}  // namespace qk

#endif
