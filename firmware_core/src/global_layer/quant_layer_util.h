#ifndef QUANT_LAYER_UTIL_H
#define QUANT_LAYER_UTIL_H

// Helpers shared by the quantised element-wise layers (dequantisation,
// requantisation, lookup, multiply-shift, select) and their adaptors: the
// element count of an (n, c, h, w) tensor, the shape fold of the adaptors,
// and the tile pipeline of the per-channel forms.

#include <stdint.h>

#include "common_def.h"
#include "global_layer_util.h"
#include "qk_kit.h"

namespace qk::gl {

// n x c x h x w in 64 bits; 0 when an extent is 0 or less. Above 2^31 - 1
// the count is refused under the assertion switch ("count <= (2147483647)",
// the caller's path, function and line).
int64_t quant_count(int64_t n, int64_t c, int64_t h, int64_t w, const char *path,
                    const char *func, int line);

// The same check on a count already formed.
int64_t quant_checked_count(int64_t count, const char *path, const char *func, int line);

// A spec holds 8 extents: a dimension count above 8 (or below 0) is refused
// whatever the switch, in the unconditional form ("dims <= 8").
void check_spec_dims(const tensor_spec_t *spec, const char *path, const char *func, int line);

// The adaptors' fold of a spec's shape: (shape[0], shape[1], 1, shape[2],
// product of the rest) through tpu_local_shape_5d_to_4d. dims above 8 is
// refused whatever the switch. The type is left to the caller to convert.
struct folded {
    global_addr_t addr;
    int32_t dtype;  // qk_data_type_t
    dim4 shape;
};
folded quant_fold_spec(const tensor_spec_t *spec, const char *path, const char *func, int line);

// A four-dimensional tile road over the channel range [cpos, cpos + chunk)
// of an (n, c, h, w) tensor: tiles (nt, chunk, ht, wt) visited with w
// fastest, then h, then n; each loaded with the dense global strides of the
// whole tensor and the aligned local strides of its type, computed, and
// stored likewise; one parallel section per step (store, compute, load),
// two buffers per stream.
typedef void (*tile_compute_fn)(local_addr_t in, local_addr_t out, const dim4 *tile,
                                void *param);
struct tile_road {
    global_addr_t input, output;
    data_type_t in_dtype, out_dtype;
    int n, c, h, w;      // the whole tensor
    int cpos, chunk;     // the channel range
    int ns, hs, ws;      // tile extents along n, h and w
    local_addr_t in_buf, out_buf;
    uint32_t in_offset, out_offset;  // second buffer of each stream
    tile_compute_fn compute;
    void *param;
};
void tile_road_run(const tile_road *r);

// The single forms whose step input and output share one half of F bytes:
// the flat row tiling of that variant, input j at j x F, output j at j x F +
// X with X = max(B, in x A x rows), a work tile of work bytes (work_size-byte
// elements) at 2F, sections issued store, compute, load. Checks under the
// switch that the output ends inside its half (fit_expr) and, with
// check_work, that a step's work tile fits (work_expr); the lines are the
// caller's.
struct half_single {
    int64_t count;
    global_addr_t input, output;
    data_type_t in, out;
    int64_t F, work;
    int work_size;
    bool check_work;
    const char *path, *func;
    int fit_line, work_line;
    const char *fit_expr, *work_expr;
    tile_compute_fn compute;
    void *param;
};
void half_single_run(const half_single *p);

// The halves of the forms with a work tile: 7 banks and a 2-bank work tile
// when the input is narrower than the output, else 6 and 4.
void work_halves(data_type_t in, data_type_t out, int64_t *F, int64_t *work);

// The per-channel requantisation road: the table copied once behind the
// buffers, then tiles (nt, C, ht, W) with every channel, h fastest and n
// outer. The fit: all N batches when they fit, else as many whole batches as
// fit, else one batch and the most rows that fit.
enum requant_work {
    REQUANT_WORK_NONE,
    REQUANT_WORK_INPUT,      // a tile of the input type
    REQUANT_WORK_I32,        // a 32-bit tile
    REQUANT_WORK_I32_WORDS,  // a 32-bit tile and one word per channel row
    REQUANT_WORK_I16,        // a 16-bit tile
};
struct requant_pc_plan {
    global_addr_t input, output, table;
    int N, C, H, W;
    int h_cap;  // most rows of a tile
    data_type_t in, out;
    requant_work work;
    int64_t table_bytes;  // per lane
    dim4 table_shape;
    data_type_t table_dtype;
    bool table_packed;  // compact local strides instead of aligned
    // The printed checks.
    const char *path, *func;
    int slice_line;     // "n_slice > 0 && h_slice > 0", or the float form's two
    bool float_checks;  // the float form's two slice checks (lines slice_line, + 1)
    bool print_slices;  // "n_slice %d, h_slice %d\n" before tiling
    int table_line;
    // The compute; the road fills in the table and work addresses first.
    tile_compute_fn compute;
    void *param;
    local_addr_t *table_local, *work_local;
};
void requant_pc_run(const requant_pc_plan *p);

// Lane size and bank size.
int lane_bytes();
int bank_bytes();

}  // namespace qk::gl

#endif
