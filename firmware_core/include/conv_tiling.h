#ifndef CONV_TILING_H
#define CONV_TILING_H

// Pieces shared by the convolution tilers of the global layers: balanced
// sections, the local-memory size helpers (bank rounding, channels per lane,
// aligned feature size), the input window of an output slice, the plan
// printers, the geometry refusal and the rule for a window that holds no real
// line. Sizes are 64-bit so that no product of outside values wraps.

#include <stdint.h>

#include "common_def.h"
#include "qk_check.h"

namespace qk::conv {

// Section i of a length l cut into s sections: l / s, plus one when i < l % s.
int64_t sec_len(int64_t l, int64_t s, int64_t i);
// First element of section i (the sum of the earlier sections).
int64_t sec_start(int64_t l, int64_t s, int64_t i);

// x rounded up to a multiple of the bank size (0x4000 bytes).
int64_t abank(int64_t x);
// Channels one lane holds when x channels are spread from lane 0 (0 for 0).
int64_t ceil_npu(int64_t x);
// Bytes per lane of one channel of an h x w map in the aligned layout.
int64_t afs(int64_t h, int64_t w, data_type_t dtype);
// x rounded up to the EU count of dtype.
int64_t align_eu(int64_t x, data_type_t dtype);

// The input lines of an output slice along one axis: output lines o0 .. o0 +
// os - 1 read raw lines o0 * stride - pad_first .. + (os - 1) * stride +
// k_ext; the part inside 0 .. in_len - 1 is loaded, the rest are the slice's
// own pads. A window without any real line (empty) keeps one line that the
// caller fills with the pad value, and pads for the rest, so that the slice
// still yields its os lines.
typedef struct window_t {
    int64_t start;      // first loaded line of the image
    int64_t len;        // loaded lines (1 when empty)
    int32_t pad_first;  // pad before the loaded lines
    int32_t pad_last;   // pad after them
    bool empty;         // no real line: the one line is the pad value
} window_t;
window_t slice_window(int64_t o0, int64_t os, int64_t stride, int64_t k_ext, int64_t pad_first,
                      int64_t in_len);

// "[DBG] <a>=<x>  <b>=<y>" (two blanks before the second field).
void print_secs(const char *a, int64_t x, const char *b, int64_t y);
// "[DBG] <label> local addr = 0x<addr>, bank id = <addr / 0x4000>", the
// address as "%5x" when padded, else "%x".
void print_addr(const char *label, uint32_t addr, bool padded);

// The five layout lines of a tiler with its weights at 0: weight, in ping,
// in pong, out ping, out pong (padded addresses).
void print_layout(const local_addr_t in[2], const local_addr_t out[2]);

// Bytes of one lane's local memory and of one of its banks.
int64_t lane_bytes();
int64_t bank_bytes();

// The most weight rows per lane, (X - 1) / r + 1 for the largest lane count
// r <= X, whose w1 bytes each plus the bias bytes still fit wlimit; 0 when
// not even one row fits. X is the number of channel rows to spread.
int64_t weight_rows_per_lane(int64_t X, int64_t w1, int64_t bias_bytes, int64_t wlimit);

// The geometry every float convolution needs before anything is issued:
// kernel, stride and dilation of at least 1, pads and batch not negative,
// with groups of 1 or more the channels divisible by groups and at least one
// input channel per group, and at least one output row and column. A failure
// ends the process in the unconditional form with the caller's path and
// function, whatever the assertion switch.
void check_geometry(const char *path, const char *func, const dim4 *shape, int groups,
                    int output_c, const dim2 *kernel, const dim2 *stride, const dim2 *dilation,
                    const padding_t *pad);

// A request-style check of a tiler: with the assertion switch on it ends the
// process in the request form ("[ERR] ...", exit 233) with the caller's path;
// without it the result is false and the caller issues nothing further.
using ::qk::check_request;

// The fit of a tiler's local-memory layout, as its check prints it.
constexpr const char *kLayoutFitExpr =
    "oaddr_pong + osize <= (unsigned int)tpu_local_mem_size_per_npu()";

// The window fields of a convolution request record (input_shape n, c, h,
// w; kernel, stride and dilation h, w; pad top, bottom, left, right) as the
// layers take them.
struct record_window {
    dim4 shape;
    dim2 kernel, stride, dilation;
    padding_t pad;
};
template <typename Record>
record_window unpack_window(const Record &r) {
    record_window w;
    w.shape = {r.input_shape[0], r.input_shape[1], r.input_shape[2], r.input_shape[3]};
    w.kernel = {r.kernel[0], r.kernel[1]};
    w.stride = {r.stride[0], r.stride[1]};
    w.dilation = {r.dilation[0], r.dilation[1]};
    w.pad = {r.pad[0], r.pad[1], r.pad[2], r.pad[3]};
    return w;
}

// Output lines of an axis: (in + pads - k_ext) / stride + 1 (may be below 1).
int64_t out_len(int64_t in, int64_t pad_a, int64_t pad_b, int64_t k, int64_t stride,
                int64_t dilation);

}  // namespace qk::conv

#endif
