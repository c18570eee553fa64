// Data-type predicates and size queries of the kernel interface, the 5-d
// shape fold, the byte copy and fill of device memory, and the debug printers.
#include <cstdio>
#include <cstring>

#include "cmodel_memory.h"
#include "qk_fatal.h"
#include "qk_move_run.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_print.h"
#include "tpu_utils.h"

// Answers questions about data type codes, copies and fills bytes, and prints tensors as text for
// debugging. The size queries refuse a code they cannot measure while the assertion switch is on
// and answer 0 while it is off. Both tensor printers follow one path: fill in a missing stride,
// work out the lowest and highest byte the strides can reach, check that range against the memory,
// then print a header and walk n, c, h and w. That walk reads memory unchecked, so it relies on
// the range check having come first.
static constexpr const char *QK_SRC_PATH = "kernel/src/zelk_common";

namespace {

// The hint the size queries print before their assertion (no line end: the
// assertion line follows on the same line).
void print_dtype_hint(const char *func, data_type_t dtype) {
    if (dtype == DT_INT4 || dtype == DT_UINT4)
        printf("[ERR] should not use %s for INT4/UINT4, try to use 'tpu_data_type_bits'", func);
    else
        printf("[ERR] not supported dtype=%d", (int)dtype);
}

}  // namespace

bool tpu_is_data_type_int4(data_type_t dtype) { return dtype == DT_UINT4 || dtype == DT_INT4; }

bool tpu_is_data_type_int8(data_type_t dtype) { return dtype == DT_UINT8 || dtype == DT_INT8; }

bool tpu_is_data_type_int16(data_type_t dtype) {
    return dtype == DT_UINT16 || dtype == DT_INT16;
}

bool tpu_is_data_type_int32(data_type_t dtype) {
    return dtype == DT_UINT32 || dtype == DT_INT32;
}

// Forwards to the inline form, so the exported symbol and the inlined test share one list of
// types.
bool tpu_is_data_type_int(data_type_t dtype) { return tpu_is_int_type(dtype); }

bool tpu_is_data_type_signed_int(data_type_t dtype) {
    return dtype == DT_INT8 || dtype == DT_INT16 || dtype == DT_INT32 || dtype == DT_INT4;
}

bool tpu_is_data_type_unsigned_int(data_type_t dtype) {
    return dtype == DT_UINT8 || dtype == DT_UINT16 || dtype == DT_UINT32 || dtype == DT_UINT4;
}

bool tpu_is_data_type_fp(data_type_t dtype) {
    return dtype == DT_FP16 || dtype == DT_FP32 || dtype == DT_BFP16;
}

// Tests the numbering of the codes instead of comparing with named types, so an odd code that
// names no type also answers true. A new type's code has to keep bit 0 in step with its
// signedness.
bool tpu_is_data_type_signed(data_type_t dtype) { return (dtype & 1) != 0; }

int tpu_data_type_size(data_type_t dtype) {
    switch (dtype) {
    case DT_UINT8:
    case DT_INT8:
        return 1;
    case DT_FP16:
    case DT_UINT16:
    case DT_INT16:
    case DT_BFP16:
        return 2;
    case DT_FP32:
    case DT_UINT32:
    case DT_INT32:
        return 4;
    // The 4-bit types land here too, since half a byte has no whole-byte size.
    default:
        break;
    }
    if (get_atomic_cmodel_assert_enable()) {
        print_dtype_hint("tpu_data_type_size", dtype);
        qk::fatal_request(QK_SRC_PATH, __LINE__, "tpu_data_type_size", "0");
    }
    // With the switch off a caller carries on with 0, so a byte count multiplied from it becomes 0
    // as well.
    return 0;
}

int tpu_data_type_bits(data_type_t dtype) {
    switch (dtype) {
    case DT_UINT4:
    case DT_INT4:
        return 4;
    case DT_UINT8:
    case DT_INT8:
        return 8;
    case DT_FP16:
    case DT_UINT16:
    case DT_INT16:
    case DT_BFP16:
        return 16;
    case DT_FP32:
    case DT_UINT32:
    case DT_INT32:
        return 32;
    default:
        break;
    }
    if (get_atomic_cmodel_assert_enable()) {
        printf("[ERR] not supported dtype=%d", (int)dtype);
        qk::fatal_request(QK_SRC_PATH, __LINE__, "tpu_data_type_bits", "0");
    }
    return 0;
}

// The depth is shape5[2], so (2, 3, 4, 5, 6) becomes n = 2 * 4 = 8, c = 3, h = 5, w = 6, and 6 is
// returned.
int tpu_local_shape_5d_to_4d(const int shape5[5], dim4 *shape4) {
    // 32-bit product, wrapping like the rest of the layout arithmetic.
    shape4->n = (int)((uint32_t)shape5[0] * (uint32_t)shape5[2]);
    shape4->c = shape5[1];
    shape4->h = shape5[3];
    shape4->w = shape5[4];
    return shape4->w;
}

// Forward order is the contract (the dynamic runtime may copy within one
// buffer towards lower addresses); memmove keeps it and is fast (memcpy
// where the runs do not overlap).
void *zelk_memcpy(void *dst, const void *src, size_t len) {
    // Returns before the pointers are compared or used, so an empty copy accepts null pointers.
    if (len == 0) return dst;
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    // Only a destination strictly inside the source run needs the byte loop. With s holding ABCDE,
    // d = s + 2 and len = 5, the loop rereads bytes it has just written and leaves ABABABA, where
    // memmove would leave ABABCDE.
    if (d <= s || d >= s + len) {
        qk::move_run(d, s, len);
        return dst;
    }
    // Destination inside the source run past its start: a forward byte copy
    // repeats the leading bytes, as the byte-by-byte loop does.
    for (size_t i = 0; i < len; i++) d[i] = s[i];
    return dst;
}

void *zelk_memset(void *dst, int value, size_t len) {
    if (len != 0) memset(dst, value & 0xff, len);
    return dst;
}

// ---- debug printers: one element, a tensor of local memory, a tensor of global memory


namespace {

constexpr int kLanes = 64;
// 0x40000 is 1 << 18, the limit quoted in the local printer's assertion text; the two have to
// change together.
constexpr int64_t kLaneBytes = 0x40000;

// Bytes one element occupies for the printers (a 4-bit type is shown a byte
// at a time); 0 for a code that has no value format, which reads nothing.
int print_elem_size(data_type_t dtype) {
    // These widths have to match what tpu_print_value reads for the same type, because the range
    // checks are computed from them.
    switch (dtype) {
    case DT_INT32:
    case DT_UINT32:
    case DT_FP32:
        return 4;
    case DT_INT16:
    case DT_UINT16:
    case DT_FP16:
    case DT_BFP16:
        return 2;
    case DT_INT8:
    case DT_UINT8:
    case DT_INT4:
    case DT_UINT4:
        return 1;
    default:
        return 0;
    }
}

// True when the print reads at least one element.
bool reads_elements(const dim4 *shape, data_type_t dtype) {
    // Also guarantees add_dim its extent of at least 1. An empty shape skips the range check,
    // since nothing will be read.
    return shape->n > 0 && shape->c > 0 && shape->h > 0 && shape->w > 0 &&
           print_elem_size(dtype) > 0;
}

// Lowest and highest element offset over [0, extent) of one dimension;
// extent is at least 1.
void add_dim(int64_t extent, int64_t stride, __int128 &lo, __int128 &hi) {
    // A negative stride extends the range downwards: extent 3 with stride -4 lowers lo by 8, while
    // stride 4 raises hi by 8. The 128-bit sums keep extreme strides from wrapping past the check.
    const __int128 last = (__int128)(extent - 1) * stride;
    if (last < 0)
        lo += last;
    else
        hi += last;
}

void print_row_prefix(int n, int c, int h) { printf("(%d,%d,%d): ", n, c, h); }

}  // namespace

void tpu_print_value(const void *ptr, data_type_t dtype) {
    switch (dtype) {
    case DT_INT32:
    case DT_UINT32: {
        uint32_t v;
        // Copying through memcpy lets ptr have any alignment.
        memcpy(&v, ptr, sizeof(v));
        printf("0x%08x ", v);
        return;
    }
    case DT_FP32: {
        float v;
        memcpy(&v, ptr, sizeof(v));
        printf("%f ", v);
        return;
    }
    case DT_INT16:
    case DT_UINT16: {
        uint16_t v;
        memcpy(&v, ptr, sizeof(v));
        printf("0x%04x ", v);
        return;
    }
    case DT_INT8:
    case DT_UINT8:
    case DT_INT4:
    case DT_UINT4: {
        uint8_t v;
        memcpy(&v, ptr, sizeof(v));
        printf("0x%02x ", v);
        return;
    }
    case DT_FP16:
    case DT_BFP16: {
        scalar_t v{};
        memcpy(&v.u16, ptr, sizeof(v.u16));
        // Widening either 16-bit float format to FP32 is exact, so the rounding mode does not
        // influence the printed value.
        const scalar_t f = tpu_cast(v, DT_FP32, dtype, RM_HALF_AWAY_FROM_ZERO);
        printf("%f ", f.f32);
        return;
    }
    default:
        return;
    }
}

void tpu_print_local_mem_data(uint32_t offset, int start_idx, const dim4 *shape,
                              const dim4 *stride, data_type_t dtype) {
    // Calls itself once with the computed stride, so the rest can rely on stride being non-null.
    if (!stride) {
        dim4 aligned;
        tpu_aligned_stride(&aligned, start_idx, shape, dtype);
        tpu_print_local_mem_data(offset, start_idx, shape, &aligned, dtype);
        return;
    }
    uint8_t *lane_ptr[kLanes];
    for (int lane = 0; lane < kLanes; lane++)
        lane_ptr[lane] = (uint8_t *)tpu_local_mem_addr(lane, offset);
    const int size = print_elem_size(dtype);
    const bool reads = reads_elements(shape, dtype);
    if (reads) {
        // Channel c lies in lane (start_idx + c) % 64, row (start_idx + c) / 64.
        QK_ASSERT_AT(start_idx >= 0, "tpu_print_local_mem_data", __LINE__, "start_idx >= 0",
                     "start_idx = %d", start_idx);
        __int128 lo = 0, hi = 0;
        // With start_idx 60 and 10 channels, channels 0 to 3 sit in row 0 of lanes 60 to 63 and
        // channels 4 to 9 in row 1 of lanes 0 to 5, so the rows run from 0 to (60 + 10 - 1) / 64 =
        // 1.
        const int64_t first_row = start_idx / kLanes;
        const int64_t last_row = ((int64_t)start_idx + shape->c - 1) / kLanes;
        const __int128 a = (__int128)first_row * stride->c, b = (__int128)last_row * stride->c;
        // The first row may be above 0, which add_dim cannot express, so both ends are compared
        // here; this also covers a negative channel stride.
        lo += a < b ? a : b;
        hi += a < b ? b : a;
        add_dim(shape->n, stride->n, lo, hi);
        add_dim(shape->h, stride->h, lo, hi);
        add_dim(shape->w, stride->w, lo, hi);
        const __int128 first_byte = offset + lo * size;
        // hi is where the last element starts, so its own size is added. Four adjacent FP32 values
        // at offset 0x3fff0 end at 0x40000 and pass; at 0x3fff4 they are refused.
        const __int128 end_byte = offset + hi * size + size;
        QK_ASSERT_AT(first_byte >= 0 && end_byte <= kLaneBytes, "tpu_print_local_mem_data",
                     __LINE__, "first_byte >= 0 && last_byte < (1<<18)",
                     "elements from byte %lld to byte %lld of the lane", (long long)first_byte,
                     (long long)(end_byte - 1));
    }
    printf("LOCAL offset=0x%x, idx=%d, shape=(%d %d %d %d), stride=(%d,%d,%d,%d)\n", offset,
           start_idx, shape->n, shape->c, shape->h, shape->w, stride->n, stride->c, stride->h,
           stride->w);
    for (int n = 0; n < shape->n; n++) {
        for (int c = 0; c < shape->c; c++) {
            // Widened before adding, so a large start_idx plus c cannot overflow an int.
            const int64_t pos = (int64_t)start_idx + c;
            for (int h = 0; h < shape->h; h++) {
                print_row_prefix(n, c, h);
                // When reads is false the row keeps its prefix and line end but shows no values.
                for (int w = 0; reads && w < shape->w; w++) {
                    const int64_t elem = pos / kLanes * stride->c + (int64_t)n * stride->n +
                                         (int64_t)h * stride->h + (int64_t)w * stride->w;
                    tpu_print_value(lane_ptr[pos % kLanes] + elem * size, dtype);
                }
                printf("\n");
            }
        }
    }
}

void tpu_print_global_mem_data(global_addr_t addr, const dim4 *shape, const dim4 *stride,
                               data_type_t dtype) {
    if (!stride) {
        dim4 continuous;
        tpu_continuous_stride(&continuous, shape);
        tpu_print_global_mem_data(addr, shape, &continuous, dtype);
        return;
    }
    uint8_t *base = (uint8_t *)tpu_global_mem_addr(addr);
    const int size = print_elem_size(dtype);
    const bool reads = reads_elements(shape, dtype);
    if (reads) {
        __int128 lo = 0, hi = 0;
        // Global memory has no lanes, so the channel is an ordinary strided dimension here.
        add_dim(shape->n, stride->n, lo, hi);
        add_dim(shape->c, stride->c, lo, hi);
        add_dim(shape->h, stride->h, lo, hi);
        add_dim(shape->w, stride->w, lo, hi);
        const __int128 start = tpu_global_mem_get_start_addr();
        // One past the last valid byte, using the memory size of the current node.
        const __int128 end = start + cmodel_get_global_mem_size(get_cur_nodechip_idx());
        const __int128 first_byte = (__int128)addr + lo * size;
        const __int128 end_byte = (__int128)addr + hi * size + size;
        QK_ASSERT_AT(first_byte >= start && end_byte <= end, "tpu_print_global_mem_data",
                     __LINE__,
                     "(first_byte >= 0x100000000UL) && (last_byte < 0x100000000UL + "
                     "global_mem_size)",
                     "elements from 0x%llx to 0x%llx", (unsigned long long)first_byte,
                     (unsigned long long)(end_byte - 1));
    }
    printf("GLOBAL addr=0x%llx, shape=(%d %d %d %d), stride=(%d,%d,%d,%d)\n",
           (unsigned long long)addr, shape->n, shape->c, shape->h, shape->w, stride->n,
           stride->c, stride->h, stride->w);
    for (int n = 0; n < shape->n; n++) {
        for (int c = 0; c < shape->c; c++) {
            for (int h = 0; h < shape->h; h++) {
                print_row_prefix(n, c, h);
                for (int w = 0; reads && w < shape->w; w++) {
                    // Strides count elements, not bytes. With strides (6, 3, 3, 1), element (0, 1,
                    // 0, 2) is number 3 + 2 = 5, which for FP32 lies 20 bytes after base.
                    const int64_t elem = (int64_t)n * stride->n + (int64_t)c * stride->c +
                                         (int64_t)h * stride->h + (int64_t)w * stride->w;
                    tpu_print_value(base + elem * size, dtype);
                }
                printf("\n");
            }
        }
    }
}
