#ifndef QK_DEVICE_CV_UTIL_H
#define QK_DEVICE_CV_UTIL_H

// What the device kernels share: reading a record field in place, the two
// fatal forms of their checks, and the plane row slicing of the image
// kernels.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "common_def.h"
#include "qk_kit.h"

namespace qk::cv {

// A field of a record at any alignment.
template <typename T>
inline T read_at(const void *rec, size_t offset) {
    T v;
    memcpy(&v, (const uint8_t *)rec + offset, sizeof(v));
    return v;
}

}  // namespace qk::cv

// Field f of record type T at rec; element i of an array field.
#define CV_FIELD(rec, T, f) ::qk::cv::read_at<decltype(T::f)>(rec, offsetof(T, f))
#define CV_ELEM(rec, T, f, i)                                                        \
    ::qk::cv::read_at<std::remove_extent_t<decltype(T::f)>>(                         \
        rec, offsetof(T, f) + (size_t)(i) * sizeof(std::remove_extent_t<decltype(T::f)>))

namespace qk::cv {

constexpr int kLanes = 64;
// Bytes of one line of the tensor engine, whatever the type.
constexpr int kLineBytes = 64;

using ::qk::ceil_div;
using ::qk::align_up;

// A kernel's own check under the assertion switch: "[ERR] path:line: func:
// Assertion "expr" failed.", the stack, exit 233.
void check(bool ok, const char *path, int line, const char *func, const char *expr);

// A refusal where going on would overlap buffers, give wrong results, divide
// by zero or read past an array: the checked form above with the switch on,
// the unconditional form ("ASSERT ...", "ASSERT info: none.", exit -1) with it
// off.
void refuse_unless(bool ok, const char *path, int line, const char *func, const char *expr);

// An extent as a DMA transfer carries it with the switch off: a count of 0
// or below goes out in the transfer's one command, whose 16-bit field keeps
// the count's low bits (-1 moves 65535); a positive count as it stands.
inline int64_t carried_extent(int64_t v) { return v > 0 ? v : (int64_t)(uint16_t)v; }

// v as a 32-bit shape or stride field: refused (refuse_unless, expr at the
// kernel's path, function and line) outside the int range.
inline int checked_int(int64_t v, const char *path, int line, const char *func, const char *expr) {
    refuse_unless(v >= INT32_MIN && v <= INT32_MAX, path, line, func, expr);
    return (int)v;
}

// A strided copy of shape into a destination of strides dst_stride (in
// elements) that holds more elements than its destination spans writes some
// element twice, and its work is bounded by no memory (a stride of 0 over an
// extent of millions repeats one place millions of times): refused
// (refuse_unless, expression "n * c * h * w <= dst elements spanned", at the
// kernel's path, function and line). An empty shape moves nothing and passes.
void refuse_overlapping_copy(const dim4 &shape, const dim4 &dst_stride, const char *path,
                             int line, const char *func);

// Rows of one plane cut into slices of whole rows: rows_per_lane rows in
// every lane, slice k starting at row k * slice_rows.
struct plane_slices {
    int rows_per_lane;  // r
    int slice_rows;     // 64 * r
    int count;          // slices; 0 works nothing
    int height;
};

// Plans a plane of width W (elements) and height H with a budget of budget
// bytes per lane and elem_size bytes per element. A width below 1, or one
// that leaves no row per lane, is refused (refuse_unless, at the kernel's
// path, function and line).
plane_slices plan_plane_rows(int width, int height, int elem_size, int budget, const char *path,
                             int line, const char *func);

// Rows of slice k.
inline int slice_rows_of(const plane_slices &p, int k) {
    return k + 1 < p.count ? p.slice_rows : p.height - k * p.slice_rows;
}

// A slice of rows rows of width elements moves between system memory (row
// stride stride elements) and local memory (row j in lane j mod 64, rows
// 64-element aligned): shape (1, rows, 1, width), strides (0, stride, 0, 1)
// and (0, align_up(width, 64), 0, 1).
void load_slice(local_addr_t dst, global_addr_t src, int rows, int width, int stride,
                data_type_t dtype);
void store_slice(global_addr_t dst, local_addr_t src, int rows, int width, int stride,
                 data_type_t dtype);
// The tensor-engine view of a slice: its shape and local strides.
inline dim4 slice_shape(int rows, int width) { return dim4{1, rows, 1, width}; }
inline dim4 slice_local_stride(int width) { return dim4{0, (int)align_up(width, 64), 0, 1}; }

}  // namespace qk::cv

#endif
