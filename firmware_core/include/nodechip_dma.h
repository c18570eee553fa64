#ifndef NODECHIP_DMA_H
#define NODECHIP_DMA_H

// Plain memory services on global memory: the fill and copy requests (ids 1,
// 2, 136 and 137) with their records, and the fill and copy layer functions
// that other layers call. Everything here is DMA from global memory to global
// memory; no local memory, no tensor-engine work.
//
// The four handlers start and finish their request themselves (tpu_initialize
// before the first command, tpu_poll after the last); the router calls them
// without either. nodechip_memcpy and nodechip_memset do neither: their
// caller owns the request's command ids and the final wait.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 1: fills h rows of len bytes, laid one after the other from the
// destination, with the low bits of val. mode 1: 8-bit elements (len of
// them per row), 2 and 3: 16-bit (len >> 1), 4: 32-bit (len >> 2); trailing
// bytes that do not make a whole element are not written.
typedef struct __attribute__((packed)) qk_api_memset_t {
    uint64_t global_offset;  // destination
    uint32_t h;              // number of rows
    uint32_t len;            // bytes of one row
    uint32_t mode;           // 1 to 4
    uint32_t val;            // fill value
} qk_api_memset_t;
static_assert(sizeof(qk_api_memset_t) == 24);
static_assert(offsetof(qk_api_memset_t, global_offset) == 0);
static_assert(offsetof(qk_api_memset_t, h) == 8);
static_assert(offsetof(qk_api_memset_t, len) == 12);
static_assert(offsetof(qk_api_memset_t, mode) == 16);
static_assert(offsetof(qk_api_memset_t, val) == 20);

// Id 2: copies count 4-byte words.
typedef struct __attribute__((packed)) qk_api_memcpy_t {
    uint64_t src_global_offset;
    uint64_t dst_global_offset;
    uint32_t reserved[3];  // not read
    uint32_t count;        // 4-byte words
} qk_api_memcpy_t;
static_assert(sizeof(qk_api_memcpy_t) == 32);
static_assert(offsetof(qk_api_memcpy_t, src_global_offset) == 0);
static_assert(offsetof(qk_api_memcpy_t, dst_global_offset) == 8);
static_assert(offsetof(qk_api_memcpy_t, reserved) == 16);
static_assert(offsetof(qk_api_memcpy_t, count) == 28);

// Id 136: copies bytes; only the low 32 bits of the count are used.
typedef struct __attribute__((packed)) qk_api_memcpy_byte_t {
    uint64_t src_global_offset;
    uint64_t dst_global_offset;
    uint64_t size;  // bytes
} qk_api_memcpy_byte_t;
static_assert(sizeof(qk_api_memcpy_byte_t) == 24);
static_assert(offsetof(qk_api_memcpy_byte_t, src_global_offset) == 0);
static_assert(offsetof(qk_api_memcpy_byte_t, dst_global_offset) == 8);
static_assert(offsetof(qk_api_memcpy_byte_t, size) == 16);

// Id 137: element k is read at src + k * src_stride * type_size and written
// at dst + k * dst_stride * type_size. type_size 1, 2 or 4; any other value
// copies bytes.
typedef struct __attribute__((packed)) qk_api_memcpy_wstride_t {
    uint64_t src_global_offset;
    uint64_t dst_global_offset;
    uint32_t src_wstride;  // elements
    uint32_t dst_wstride;  // elements
    uint32_t count;        // elements
    uint32_t type_size;    // bytes of one element
} qk_api_memcpy_wstride_t;
static_assert(sizeof(qk_api_memcpy_wstride_t) == 32);
static_assert(offsetof(qk_api_memcpy_wstride_t, src_global_offset) == 0);
static_assert(offsetof(qk_api_memcpy_wstride_t, dst_global_offset) == 8);
static_assert(offsetof(qk_api_memcpy_wstride_t, src_wstride) == 16);
static_assert(offsetof(qk_api_memcpy_wstride_t, dst_wstride) == 20);
static_assert(offsetof(qk_api_memcpy_wstride_t, count) == 24);
static_assert(offsetof(qk_api_memcpy_wstride_t, type_size) == 28);

// Elements of one fill command's row.
#define NODECHIP_MEMSET_CHUNK 32768u

QK_EXTERN_C_BEGIN

// Folds dims extents into four groups whose products stay below 2^31, taken
// in order (n, c, h, w); no dimensions give (1, 1, 1, 1). Needing a fifth
// group ends the process ("j < 4").
QK_EXPORT void shapeNd_to_dim4(const int *shape, int dims, dim4 *out);

// One dense copy of the folded shape, continuous on both sides.
QK_EXPORT void nodechip_memcpy(global_addr_t src, global_addr_t dst, const int *shape, int dims,
                               data_type_t dtype);
// The dense tensor at dst filled with value in the view of dtype.
QK_EXPORT void nodechip_memset(global_addr_t dst, uint32_t value, const int *shape, int dims,
                               data_type_t dtype);

// Handlers of ids 1, 2, 136 and 137: the record and its length in bytes; 0
// once the work is complete. An empty fill or copy completes without any
// transfer.
QK_EXPORT int32_t qk_api_memset(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_memcpy(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_memcpy_byte(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_memcpy_wstride(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
