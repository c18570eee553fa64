#ifndef GEMM_TIMING_LINE_H
#define GEMM_TIMING_LINE_H

// The line the GEMM request prints after its layer, the text printf gives
// for "gemm calc_time:(L: %dx%d, R: %dx%d, LR_dtype = %d,Y_dtype = %d) cost
// time %lld us\n" with the record's sizes and types and the time. The
// handler writes it with one fwrite: printf's parsing of the format and its
// argument handling cost about a microsecond on the request's path, some
// 3 % of a small GEMM request.

#include <stddef.h>

#include "nodechip_gemm.h"

namespace qk {

// Room for the longest line (every number at its widest), with a spare byte.
constexpr size_t kGemmTimingLineMax = 192;

// Writes the line (no terminating zero) to out, which holds at least
// kGemmTimingLineMax bytes; returns its length.
size_t gemm_timing_line(const qk_api_gemm_t &api, long long us, char *out);

}  // namespace qk

#endif
