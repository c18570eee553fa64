// DMA tensor transfers and fills of the kernel interface: each call fills
// the missing strides with the default layouts, cuts the shape where the
// member is chunked, and issues its commands through one DMA encoder with the
// current id record, running the overflow guard after every command.
#include <algorithm>

#include "atomic_dma_gen_cmd.h"
#include "base_def.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Copies, transposes, broadcasts and fills tensors between system memory and the lanes' local
// memory. The public members are thin: they name the direction and which side is local, and a
// shared helper resolves strides and encodes the command. Where one shape is given it describes
// the destination, and the transposes derive the source shape from it. Local addresses are split
// into offset and lane just before encoding, while system addresses go in whole. The plain copies
// touching system memory and the system fill cut large shapes into chunks; the other tensor
// members hand their extents over in one command.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

using qk::gdma_internal::aligned_or;
using qk::gdma_internal::continuous_or;
using qk::gdma_internal::lane_of;
using qk::gdma_internal::offset_of;
using qk::gdma_internal::prec_of;

namespace qk::gdma_internal {

dim4 aligned_or(const dim4 *stride, uint32_t start_npu, const dim4 &shape, data_type_t dtype) {
    // A caller's stride wins and is copied out. Otherwise the layout comes from the shape, start
    // lane and dtype, so for a transposed source the caller has to pass the source's own shape.
    if (stride) return *stride;
    dim4 s;
    tpu_aligned_stride(&s, (int)start_npu, &shape, dtype);
    return s;
}

dim4 continuous_or(const dim4 *stride, const dim4 &shape) {
    if (stride) return *stride;
    dim4 s;
    tpu_continuous_stride(&s, &shape);
    return s;
}

}  // namespace qk::gdma_internal

namespace {

// The printed lines of the C/W transposes' stride checks.
constexpr int kCwS2LDstLine = 994;
constexpr int kCwS2LSrcLine = 1003;
constexpr int kCwL2SDstLine = 1061;
constexpr int kCwL2SSrcLine = 1074;

// The largest extent a 16-bit count field of a command can hold; 65536 would be stored as 0.
constexpr int64_t kChunk = 65535;

// 64-bit offset in bytes of element (n, c, h, w) under stride s; strides are
// signed, the sum wraps in 64 bits.
uint64_t sys_offset(const dim4 &s, int64_t n, int64_t c, int64_t h, int64_t w, int size) {
    // Each stride is sign-extended to 64 bits and then multiplied as unsigned, which keeps the
    // wrap well defined. With h = 65535, s.h = -10 and a size of 4 the result stands for -2621400,
    // and adding it to a 64-bit base moves the address back by that many bytes.
    const uint64_t elems = (uint64_t)n * (uint64_t)(int64_t)s.n +
                           (uint64_t)c * (uint64_t)(int64_t)s.c +
                           (uint64_t)h * (uint64_t)(int64_t)s.h +
                           (uint64_t)w * (uint64_t)(int64_t)s.w;
    return elems * (uint64_t)(int64_t)size;
}

// 32-bit unified-address offset of element (n, c, h, w) of a local tensor:
// channel chunks move on to lane c % 64 and row c / 64.
uint32_t local_offset(const dim4 &s, int64_t n, int64_t c, int64_t h, int64_t w,
                      data_type_t dtype, int size) {
    // Unsigned, so that a wrap in the products below is defined. The n, h and w strides count
    // elements and need this factor; the channel term already had the dtype passed in and is added
    // unscaled.
    const uint32_t sz = (uint32_t)size;
    return (uint32_t)n * (uint32_t)s.n * sz + (uint32_t)tpu_unified_c_offset((int)c, s.c, dtype) +
           sz * ((uint32_t)h * (uint32_t)s.h + (uint32_t)w * (uint32_t)s.w);
}

// One chunk of a chunked transfer: its start index and extents.
struct chunk {
    // The start indexes are 64 bits wide so that stepping by kChunk past an extent close to
    // 2147483647 cannot overflow before the loop test ends the walk.
    int64_t n, c, h, w;
    uint32_t nn, cc, hh, ww;
};

// What is left from index at onwards, capped at one chunk. A total of 70000 gives 65535 at index 0
// and 4465 at index 65535. A negative total passes std::min unchanged and wraps in the cast.
uint32_t extent(int64_t total, int64_t at) { return (uint32_t)std::min(total - at, kChunk); }

// Walks the shape in chunks of at most 65535 per dimension, n outermost and w
// innermost. Only the n loop tests its bound first: N = 0 issues nothing,
// while a C, H or W of 0 (or below) yields the one first chunk with that
// extent, which the encoder refuses while the assertion switch is on. No
// more follow: a vast N or H beside an empty W would otherwise issue
// billions of commands. (With the switch off that chunk's 16-bit fields keep
// the low bits of a negative count, so -1 moves 65535 rows.)
template <typename F>
void for_each_chunk(const dim4 &shape, F &&issue) {
    chunk k{};
    // Needed because the inner loops test their bound only after a pass. N is left out, as its own
    // loop already copes with 0.
    const bool empty = shape.c <= 0 || shape.h <= 0 || shape.w <= 0;
    for (k.n = 0; k.n < shape.n; k.n += kChunk) {
        k.nn = extent(shape.n, k.n);
        k.c = 0;
        do {
            k.cc = extent(shape.c, k.c);
            k.h = 0;
            do {
                k.hh = extent(shape.h, k.h);
                k.w = 0;
                do {
                    k.ww = extent(shape.w, k.w);
                    issue(k);
                    check_gdma_overflow();
                    // Leaves all four loops at once, after the guard has run for the one command
                    // of an empty shape. A break would only end the w loop and let the outer ones
                    // go on.
                    if (empty) return;
                    k.w += kChunk;
                } while (k.w < shape.w);
                k.h += kChunk;
            } while (k.h < shape.h);
            k.c += kChunk;
        } while (k.c < shape.c);
    }
}

// Local <-> system with strides, chunked; direction 0 (S2L) or 1 (L2S). The
// first stride set passed to the encoder is always the source's.
void stride_move_chunked(local_addr_t local, global_addr_t sys, const dim4 &shape,
                         const dim4 &local_stride, const dim4 &sys_stride, data_type_t dtype,
                         uint32_t direction) {
    const int size = tpu_data_type_size(dtype);
    const uint32_t prec = prec_of(dtype);
    const bool to_local = direction == GDMA_VALUE_DIR_S2L;
    // The encoder takes the local address first and the system address second in both directions,
    // but its strides as source, then destination. So the addresses stay put and only the two
    // stride sets trade places with the direction.
    const dim4 &ss = to_local ? sys_stride : local_stride;
    const dim4 &ds = to_local ? local_stride : sys_stride;
    for_each_chunk(shape, [&](const chunk &k) {
        // Offset and lane are taken anew for each chunk: a second channel chunk starts at channel
        // 65535, which is 63 lanes and 1023 rows on from the first (65535 = 1023 * 64 + 63). The
        // strides stay those of the whole tensor, as only the start moves.
        const uint32_t l = local + local_offset(local_stride, k.n, k.c, k.h, k.w, dtype, size);
        const global_addr_t s = sys + sys_offset(sys_stride, k.n, k.c, k.h, k.w, size);
        tensor_stride_move_gen_cmd(offset_of(l), lane_of(l), s, k.nn, k.cc, k.hh, k.ww, ss.n,
                                   ss.c, ss.h, ss.w, ds.n, ds.c, ds.h, ds.w, prec, direction, 0,
                                   qk::gdma_cmd_node());
    });
}

// One general move with both sides' shapes and strides; local sides as
// offset and lane, system sides with lane 0.
void general_move(uint64_t dst, bool dst_local, const dim4 &dst_shape, const dim4 &ds,
                  uint64_t src, bool src_local, const dim4 &src_shape, const dim4 &ss,
                  data_type_t dtype, uint32_t direction, uint32_t transpose) {
    // Either side may be local or system, so both addresses arrive as 64 bits and a local one is
    // narrowed back to local_addr_t before it is split. The two flags have to agree with
    // direction, since nothing here compares them.
    const uint64_t src_addr = src_local ? offset_of((local_addr_t)src) : src;
    const uint32_t src_lane = src_local ? lane_of((local_addr_t)src) : 0;
    const uint64_t dst_addr = dst_local ? offset_of((local_addr_t)dst) : dst;
    const uint32_t dst_lane = dst_local ? lane_of((local_addr_t)dst) : 0;
    // The shapes may differ between the sides: the N/C exchanges pass swapped shapes with
    // transpose 1, the general copies two shapes of equal element count with transpose 0.
    tensor_general_move_gen_cmd(src_addr, src_lane, src_shape.n, src_shape.c, src_shape.h,
                                src_shape.w, ss.n, ss.c, ss.h, ss.w, prec_of(dtype), dst_addr,
                                dst_lane, dst_shape.n, dst_shape.c, dst_shape.h, dst_shape.w,
                                ds.n, ds.c, ds.h, ds.w, direction, transpose,
                                qk::gdma_cmd_node());
    check_gdma_overflow();
}

// Turns a destination shape into the source shape of an N/C exchange: (2, 3, 4, 5) becomes (3, 2,
// 4, 5). Swapping twice gives the first shape back.
dim4 nc_swapped(const dim4 &s) { return {s.c, s.n, s.h, s.w}; }
// Likewise for C and W: a destination of (2, 3, 4, 5) is read from a source of (2, 5, 4, 3).
dim4 cw_swapped(const dim4 &s) { return {s.n, s.w, s.h, s.c}; }

// The C/W transposes: strides and the stride-enable flag, then one command.
// The source is read as (N, W, H, C). Lines of 0 print this file's lines.
struct cw_lines {
    int dst, src;
};

void cw_trans(const char *func, cw_lines lines, uint64_t dst, bool dst_local, uint64_t src,
              bool src_local, const dim4 &shape, const dim4 *dst_stride, const dim4 *src_stride,
              data_type_t dtype, uint32_t direction) {
    const dim4 src_shape = cw_swapped(shape);
    dim4 ds{}, ss{};
    uint32_t stride_enable = 0;
    // One flag covers both sides, so a single given stride forces explicit strides on the other
    // side too, filled from its default layout. With neither given, ds and ss stay zero and go out
    // with stride_enable at 0.
    if (dst_stride || src_stride) {
        // The command below has fields for the n, c and h strides only, so a w stride other than 1
        // could not be passed on.
        if (dst_stride)
            QK_REQ_ASSERT_AT(dst_stride->w == 1, func, lines.dst ? lines.dst : __LINE__,
                             "dst_stride->w == 1");
        if (src_stride)
            QK_REQ_ASSERT_AT(src_stride->w == 1, func, lines.src ? lines.src : __LINE__,
                             "src_stride->w == 1");
        ds = dst_local ? aligned_or(dst_stride, lane_of((local_addr_t)dst), shape, dtype)
                       : continuous_or(dst_stride, shape);
        ss = src_local ? aligned_or(src_stride, lane_of((local_addr_t)src), src_shape, dtype)
                       : continuous_or(src_stride, src_shape);
        stride_enable = 1;
    }
    general_cwtrans_gen_cmd(src_local ? offset_of((local_addr_t)src) : src,
                            src_local ? lane_of((local_addr_t)src) : 0,
                            dst_local ? offset_of((local_addr_t)dst) : dst,
                            dst_local ? lane_of((local_addr_t)dst) : 0, src_shape.n, src_shape.c,
                            src_shape.h, src_shape.w, prec_of(dtype), ss.n, ss.c, ss.h, ds.n,
                            ds.c, ds.h, stride_enable, direction, qk::gdma_cmd_node());
    check_gdma_overflow();
}

// The channel broadcasts: one source channel (N, 1, H, W) into shape.c lanes.
void channel_bcast(const char *func, local_addr_t dst, uint64_t src, bool src_local,
                   const dim4 &shape, const dim4 *dst_stride, const dim4 *src_stride,
                   data_type_t dtype, uint32_t direction) {
    const dim4 src_shape{shape.n, 1, shape.h, shape.w};
    dim4 ds{}, ss{};
    uint32_t stride_enable = 0;
    if (dst_stride || src_stride) {
        if (dst_stride)
            QK_REQ_ASSERT_AT(dst_stride->w == 1, func, __LINE__, "dst_stride->w == 1");
        if (src_stride)
            QK_REQ_ASSERT_AT(src_stride->w == 1, func, __LINE__, "src_stride->w == 1");
        ds = aligned_or(dst_stride, lane_of(dst), shape, dtype);
        ss = src_local ? aligned_or(src_stride, lane_of((local_addr_t)src), src_shape, dtype)
                       : continuous_or(src_stride, src_shape);
        stride_enable = 1;
    }
    // Only the n and h strides of each side are passed, which is why w has to be 1. C comes last
    // among the extents, as the number of channels to write.
    tensor_broadcast_move_gen_cmd(src_local ? offset_of((local_addr_t)src) : src,
                                  src_local ? lane_of((local_addr_t)src) : 0, offset_of(dst),
                                  lane_of(dst), shape.n, shape.h, shape.w, shape.c, ss.n, ss.h,
                                  ds.n, ds.h, prec_of(dtype), stride_enable, direction,
                                  qk::gdma_cmd_node());
    check_gdma_overflow();
}

// N/C exchange between local and system memory (direction 0 or 1). Without
// strides the encoder lays out both sides itself.
void nc_trans_local_sys(local_addr_t local, global_addr_t sys, const dim4 &shape,
                        const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype,
                        uint32_t direction) {
    const dim4 src_shape = nc_swapped(shape);
    const uint32_t prec = prec_of(dtype);
    // Both strides have to be null for this shorter command; one given stride is enough to take
    // the path below, where the other side gets its default. The transpose flag is 1 on both
    // paths, and the extents are the source's.
    if (!dst_stride && !src_stride) {
        tensor_align_move_gen_cmd(offset_of(local), lane_of(local), sys, src_shape.n, src_shape.c,
                                  src_shape.h, src_shape.w, prec, direction, 1,
                                  qk::gdma_cmd_node());
        check_gdma_overflow();
        return;
    }
    const bool to_local = direction == GDMA_VALUE_DIR_S2L;
    // The destination layout follows shape and the source layout src_shape, whichever side is
    // local. Mixing them up would go unnoticed while N equals C. The local side uses its real
    // start lane.
    const dim4 ds = to_local ? aligned_or(dst_stride, lane_of(local), shape, dtype)
                             : continuous_or(dst_stride, shape);
    const dim4 ss = to_local ? continuous_or(src_stride, src_shape)
                             : aligned_or(src_stride, lane_of(local), src_shape, dtype);
    tensor_stride_move_gen_cmd(offset_of(local), lane_of(local), sys, src_shape.n, src_shape.c,
                               src_shape.h, src_shape.w, ss.n, ss.c, ss.h, ss.w, ds.n, ds.c,
                               ds.h, ds.w, prec, direction, 1, qk::gdma_cmd_node());
    check_gdma_overflow();
}

void compact_move(local_addr_t local, global_addr_t sys, const dim4 &src_shape,
                  data_type_t dtype, uint32_t direction, uint32_t transpose) {
    tensor_compact_move_gen_cmd(offset_of(local), lane_of(local), sys, src_shape.n, src_shape.c,
                                src_shape.h, src_shape.w, prec_of(dtype), direction, transpose,
                                qk::gdma_cmd_node());
    check_gdma_overflow();
}

// The encoder wants cols_per_channel ahead of rows and cols. All four sizes are uint32_t, so a
// wrong order would still compile. Any exchange of rows and cols for a transpose is up to the
// callers.
void matrix_move(local_addr_t local, global_addr_t sys, uint32_t rows, uint32_t cols,
                 uint32_t cols_per_channel, uint32_t row_stride, data_type_t dtype,
                 uint32_t direction, uint32_t transpose) {
    general_matrix_move_gen_cmd(offset_of(local), lane_of(local), sys, cols_per_channel, rows,
                                cols, row_stride, prec_of(dtype), direction, transpose,
                                qk::gdma_cmd_node());
    check_gdma_overflow();
}

// Element count of a shape, in 64 bits (wrapping).
uint64_t numel(const dim4 &s) {
    // Sign-extends each extent before multiplying, so a shape of 65536 x 65536 x 1 x 1 counts
    // 4294967296 elements where 32-bit arithmetic would give 0.
    return (uint64_t)(int64_t)s.n * (uint64_t)(int64_t)s.c * (uint64_t)(int64_t)s.h *
           (uint64_t)(int64_t)s.w;
}

}  // namespace

// ---- tensor moves ------------------------------------------------------------------

void tpu_gdma_cpy_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                      const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // The default local layout is computed for start lane 0. Strides are resolved once from the
    // whole shape, before chunking; doing it per chunk would give a short last chunk a layout of
    // its own.
    const dim4 ds = aligned_or(dst_stride, 0, *shape, dtype);
    const dim4 ss = continuous_or(src_stride, *shape);
    stride_move_chunked(dst, src, *shape, ds, ss, dtype, GDMA_VALUE_DIR_S2L);
}

void tpu_gdma_cpy_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                      const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    const dim4 ds = continuous_or(dst_stride, *shape);
    const dim4 ss = aligned_or(src_stride, 0, *shape, dtype);
    // The helper takes the local side first, so src and dst, and ss and ds, change places against
    // this member's own order.
    stride_move_chunked(src, dst, *shape, ss, ds, dtype, GDMA_VALUE_DIR_L2S);
}

int tpu_gdma_cpy_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                     const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    const dim4 ds = continuous_or(dst_stride, *shape);
    const dim4 ss = continuous_or(src_stride, *shape);
    const int size = tpu_data_type_size(dtype);
    const uint32_t prec = prec_of(dtype);
    // Each chunk advances two system addresses, each by its own strides, and passes lane 0 for
    // both. The two sides share the chunk's extents, so nothing is reshaped.
    for_each_chunk(*shape, [&](const chunk &k) {
        tensor_general_move_gen_cmd(src + sys_offset(ss, k.n, k.c, k.h, k.w, size), 0, k.nn,
                                    k.cc, k.hh, k.ww, ss.n, ss.c, ss.h, ss.w, prec,
                                    dst + sys_offset(ds, k.n, k.c, k.h, k.w, size), 0, k.nn,
                                    k.cc, k.hh, k.ww, ds.n, ds.c, ds.h, ds.w, GDMA_VALUE_DIR_S2S,
                                    0, qk::gdma_cmd_node());
    });
    return 0;
}

void tpu_gdma_cpy_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                      const dim4 *dst_stride, const dim4 *src_stride, data_type_t dtype) {
    // The defaults here use the lanes the two addresses really start on, which may differ. The
    // whole shape goes into a single command, so extents are not cut at 65535.
    const dim4 ds = aligned_or(dst_stride, lane_of(dst), *shape, dtype);
    const dim4 ss = aligned_or(src_stride, lane_of(src), *shape, dtype);
    general_move(dst, true, *shape, ds, src, true, *shape, ss, dtype, GDMA_VALUE_DIR_L2L, 0);
}

// ---- N/C exchange ----------------------------------------------------------------------

void tpu_gdma_cpy_nc_trans_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    nc_trans_local_sys(dst, src, *shape, dst_stride, src_stride, dtype, GDMA_VALUE_DIR_S2L);
}

void tpu_gdma_cpy_nc_trans_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    // src is the local side here and moves to the front, but the strides keep their
    // destination-then-source order, unlike in tpu_gdma_cpy_L2S.
    nc_trans_local_sys(src, dst, *shape, dst_stride, src_stride, dtype, GDMA_VALUE_DIR_L2S);
}

void tpu_gdma_cpy_nc_trans_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    const dim4 src_shape = nc_swapped(*shape);
    const dim4 ds = aligned_or(dst_stride, lane_of(dst), *shape, dtype);
    const dim4 ss = aligned_or(src_stride, lane_of(src), src_shape, dtype);
    general_move(dst, true, *shape, ds, src, true, src_shape, ss, dtype, GDMA_VALUE_DIR_L2L, 1);
}

void tpu_gdma_cpy_nc_trans_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    const dim4 src_shape = nc_swapped(*shape);
    const dim4 ds = continuous_or(dst_stride, *shape);
    const dim4 ss = continuous_or(src_stride, src_shape);
    general_move(dst, false, *shape, ds, src, false, src_shape, ss, dtype, GDMA_VALUE_DIR_S2S, 1);
}

// ---- compact layout ----------------------------------------------------------------------

void tpu_gdma_compact_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                          data_type_t dtype) {
    compact_move(dst, src, *shape, dtype, GDMA_VALUE_DIR_S2L, 0);
}

void tpu_gdma_compact_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                          data_type_t dtype) {
    compact_move(src, dst, *shape, dtype, GDMA_VALUE_DIR_L2S, 0);
}

void tpu_gdma_compact_nc_trans_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                   data_type_t dtype) {
    // The command takes the source's shape while shape is the destination's: a destination of (1,
    // 8, 4, 4) is sent as (8, 1, 4, 4) with transpose 1.
    compact_move(dst, src, nc_swapped(*shape), dtype, GDMA_VALUE_DIR_S2L, 1);
}

void tpu_gdma_compact_nc_trans_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                                   data_type_t dtype) {
    compact_move(src, dst, nc_swapped(*shape), dtype, GDMA_VALUE_DIR_L2S, 1);
}

// ---- C/W exchange ------------------------------------------------------------------------

void tpu_gdma_cpy_cw_trans_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    cw_trans("tpu_gdma_cpy_cw_trans_S2L", {kCwS2LDstLine, kCwS2LSrcLine}, dst, true, src, false,
             *shape, dst_stride, src_stride, dtype, GDMA_VALUE_DIR_S2L);
}

void tpu_gdma_cpy_cw_trans_L2S(global_addr_t dst, local_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    cw_trans("tpu_gdma_cpy_cw_trans_L2S", {kCwL2SDstLine, kCwL2SSrcLine}, dst, false, src, true,
             *shape, dst_stride, src_stride, dtype, GDMA_VALUE_DIR_L2S);
}

void tpu_gdma_cpy_cw_trans_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    // Zero picks the fallback in cw_trans, where a failed check prints the helper's own line under
    // this member's name.
    cw_trans("tpu_gdma_cpy_cw_trans_L2L", {0, 0}, dst, true, src, true, *shape,
             dst_stride, src_stride, dtype, GDMA_VALUE_DIR_L2L);
}

void tpu_gdma_cpy_cw_trans_S2S(global_addr_t dst, global_addr_t src, const dim4 *shape,
                               const dim4 *dst_stride, const dim4 *src_stride,
                               data_type_t dtype) {
    cw_trans("tpu_gdma_cpy_cw_trans_S2S", {0, 0}, dst, false, src, false, *shape,
             dst_stride, src_stride, dtype, GDMA_VALUE_DIR_S2S);
}

// ---- channel broadcast ---------------------------------------------------------------------

void tpu_gdma_channel_bcast_S2L(local_addr_t dst, global_addr_t src, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype) {
    channel_bcast("tpu_gdma_channel_bcast_S2L", dst, src, false, *shape, dst_stride, src_stride,
                  dtype, GDMA_VALUE_DIR_S2L);
}

void tpu_gdma_channel_bcast_L2L(local_addr_t dst, local_addr_t src, const dim4 *shape,
                                const dim4 *dst_stride, const dim4 *src_stride,
                                data_type_t dtype) {
    channel_bcast("tpu_gdma_channel_bcast_L2L", dst, src, true, *shape, dst_stride, src_stride,
                  dtype, GDMA_VALUE_DIR_L2L);
}

// ---- constant fills --------------------------------------------------------------------------

void tpu_gdma_set_C_system(global_addr_t dst, scalar_t value, const dim4 *shape,
                           const dim4 *dst_stride, data_type_t dtype) {
    const dim4 ds = continuous_or(dst_stride, *shape);
    const int size = tpu_data_type_size(dtype);
    const uint32_t prec = prec_of(dtype);
    // The encoder gets the constant by pointer; value is this call's own copy and outlives the
    // loop. Only the destination address and the extents change from chunk to chunk.
    for_each_chunk(*shape, [&](const chunk &k) {
        fill_constant_gen_global_cmd_stride(dst + sys_offset(ds, k.n, k.c, k.h, k.w, size), &value,
                                            prec, k.nn, k.cc, k.hh, k.ww, ds.n, ds.c, ds.h, ds.w,
                                            1, qk::gdma_cmd_node());
    });
}

void tpu_gdma_set_C_local(local_addr_t dst, scalar_t value, const dim4 *shape,
                          const dim4 *dst_stride, data_type_t dtype) {
    const dim4 ds = aligned_or(dst_stride, 0, *shape, dtype);
    // One command for the whole shape, not chunked like the system fill, so the guard has to be
    // called here.
    fill_constant_gen_local_cmd_stride(offset_of(dst), lane_of(dst), &value, prec_of(dtype),
                                       shape->n, shape->c, shape->h, shape->w, ds.n, ds.c, ds.h,
                                       ds.w, 1, 0, qk::gdma_cmd_node());
    check_gdma_overflow();
}

// ---- matrices and vectors ----------------------------------------------------------------------

void tpu_gdma_matrix_S2L(local_addr_t dst, global_addr_t src, uint32_t rows, uint32_t cols,
                         uint32_t cols_per_channel, uint32_t row_stride, data_type_t dtype) {
    matrix_move(dst, src, rows, cols, cols_per_channel, row_stride, dtype, GDMA_VALUE_DIR_S2L, 0);
}

void tpu_gdma_matrix_L2S(global_addr_t dst, local_addr_t src, uint32_t rows, uint32_t cols,
                         uint32_t cols_per_channel, uint32_t row_stride, data_type_t dtype) {
    matrix_move(src, dst, rows, cols, cols_per_channel, row_stride, dtype, GDMA_VALUE_DIR_L2S, 0);
}

void tpu_gdma_matrix_trans_S2L(local_addr_t dst, global_addr_t src, uint32_t rows, uint32_t cols,
                               uint32_t cols_per_channel, uint32_t row_stride,
                               data_type_t dtype) {
    matrix_move(dst, src, rows, cols, cols_per_channel, row_stride, dtype, GDMA_VALUE_DIR_S2L, 1);
}

// Rows and columns go to the encoder in each other's place.
void tpu_gdma_matrix_trans_L2S(global_addr_t dst, local_addr_t src, uint32_t rows, uint32_t cols,
                               uint32_t cols_per_channel, uint32_t row_stride,
                               data_type_t dtype) {
    // With rows = 3 and cols = 5 the command carries 5 rows and 3 columns. cols_per_channel and
    // row_stride are not exchanged along with them.
    matrix_move(src, dst, cols, rows, cols_per_channel, row_stride, dtype, GDMA_VALUE_DIR_L2S, 1);
}

void tpu_gdma_vector_S2L(local_addr_t dst, global_addr_t src, uint32_t len,
                         uint32_t len_per_channel, data_type_t dtype) {
    // A vector is a matrix of one row with len columns. No second row has to be reached, so the
    // row stride is 0.
    tpu_gdma_matrix_S2L(dst, src, 1, len, len_per_channel, 0, dtype);
}

void tpu_gdma_vector_L2S(global_addr_t dst, local_addr_t src, uint32_t len,
                         uint32_t len_per_channel, data_type_t dtype) {
    tpu_gdma_matrix_L2S(dst, src, 1, len, len_per_channel, 0, dtype);
}

// ---- copies between shapes and flat copies ------------------------------------------------------

void tpu_gdma_general_cpy_S2L(local_addr_t dst, global_addr_t src, const dim4 *dst_shape,
                              const dim4 *src_shape, const dim4 *dst_stride,
                              const dim4 *src_stride, data_type_t dtype) {
    // Both shapes have to hold the same number of elements, as the data is only regrouped: (1, 4,
    // 8, 8) and (1, 64, 2, 2) match with 256 each. Single dimensions are not compared.
    QK_ASSERT_AT(numel(*src_shape) == numel(*dst_shape), "tpu_gdma_general_cpy_S2L", __LINE__,
                 "check_same_numel(src_shape, dst_shape)", "none.");
    const dim4 ds = aligned_or(dst_stride, lane_of(dst), *dst_shape, dtype);
    const dim4 ss = continuous_or(src_stride, *src_shape);
    general_move(dst, true, *dst_shape, ds, src, false, *src_shape, ss, dtype,
                 GDMA_VALUE_DIR_S2L, 0);
}

void tpu_gdma_general_cpy_L2S(global_addr_t dst, local_addr_t src, const dim4 *dst_shape,
                              const dim4 *src_shape, const dim4 *dst_stride,
                              const dim4 *src_stride, data_type_t dtype) {
    QK_ASSERT_AT(numel(*src_shape) == numel(*dst_shape), "tpu_gdma_general_cpy_L2S", __LINE__,
                 "check_same_numel(src_shape, dst_shape)", "none.");
    // The mirror of the S2L copy: the packed default now belongs to the destination, and the
    // aligned one, from the lane of src, to the source. Each uses its own side's shape.
    const dim4 ds = continuous_or(dst_stride, *dst_shape);
    const dim4 ss = aligned_or(src_stride, lane_of(src), *src_shape, dtype);
    general_move(dst, false, *dst_shape, ds, src, true, *src_shape, ss, dtype,
                 GDMA_VALUE_DIR_L2S, 0);
}

int tpu_gdma_system_cpy(global_addr_t dst, global_addr_t src, uint32_t count, data_type_t dtype) {
    // The encoder takes the source first, the reverse of this member's parameters, and both are
    // global_addr_t, so a swap would still compile. count goes in whole with the precision of
    // dtype; no byte size is computed here.
    general_gdma_gen_cmd(src, dst, prec_of(dtype), count, qk::gdma_cmd_node());
    check_gdma_overflow();
    return 0;
}
