// Tile of a local tensor: repeats along w, then h, then c (cross-lane per
// batch where a repeat starts off lane 0), then n, each step copying what
// the steps before wrote. Type 0 repeats whole blocks; any other type
// repeats each element.
#include "local_binary_util.h"
#include "local_move_util.h"
#include "nodechip_move_local.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/local_layer/nodechip_tile_local";

namespace {

struct tile_ctx {
    local_addr_t out;
    dim4 ostr;
    int esize, npu;
    data_type_t dtype;

    local_addr_t at(int64_t elems) const { return out + (local_addr_t)(elems * esize); }
    // Copies the block of the output at element 0 to element `to`.
    void self_copy(int64_t to, const dim4 &block) const {
        tpu_bdc_cpy(at(to), out, &block, &ostr, &ostr, dtype);
    }
    // Copies the block at channel 0 to channel k: cross-lane per batch when
    // k is not on a 64-channel boundary.
    void channel_copy(int k, const dim4 &block) const {
        const local_addr_t dst = qk_local::channel_addr(out, k, ostr.c, dtype);
        if (k % npu == 0) {
            tpu_bdc_cpy(dst, out, &block, &ostr, &ostr, dtype);
            return;
        }
        const dim4 one = {1, block.c, block.h, block.w};
        for (int b = 0; b < block.n; b++)
            tpu_bdc_cpy_cross_npu(dst + (local_addr_t)((int64_t)b * ostr.n * esize),
                                  at((int64_t)b * ostr.n), &one, dtype);
    }
};

// True when copies of the input's shape by single units fill the whole
// output: no axis repeated, or one repeated axis on which the input has
// extent 1.
bool single_units_cover(const dim4 &in, const dim4 &t) {
    int repeated = 0;
    bool unit = true;
    for (int k = 0; k < 4; k++) {
        if (qk_local::dim_of(t, k) == 1) continue;
        repeated++;
        unit = qk_local::dim_of(in, k) == 1;
    }
    return repeated == 0 || (repeated == 1 && unit);
}

// Each element repeated along every axis (output index j takes input index
// j / t). Columns and rows spread first, channel k of the input still in
// output channel k and batch b at batch b x tn; then the channels move from
// the last down to their places k x tc .. k x tc + tc - 1 (a channel moves
// before anything lands on it, since k x tc >= k); then the batches.
void repeat_each(const tile_ctx &o, local_addr_t input_addr, const dim4 &istr, const dim4 &in,
                 const dim4 &t, const dim4 &oshape) {
    const dim4 spread = {o.ostr.n * t.n, o.ostr.c, o.ostr.h * t.h, t.w};
    for (int i = 0; i < t.w; i++) tpu_bdc_cpy(o.at(i), input_addr, &in, &spread, &istr, o.dtype);
    const dim4 rows = {in.n, in.c, in.h, oshape.w};
    const dim4 row_str = {o.ostr.n * t.n, o.ostr.c, o.ostr.h * t.h, 1};
    for (int i = 1; i < t.h; i++)
        tpu_bdc_cpy(o.at((int64_t)i * o.ostr.h), o.out, &rows, &row_str, &row_str, o.dtype);
    if (t.c > 1) {
        const dim4 plane = {1, 1, oshape.h, oshape.w};
        for (int b = 0; b < in.n; b++) {
            const local_addr_t batch = o.at((int64_t)b * t.n * o.ostr.n);
            for (int k = in.c - 1; k >= 0; k--) {
                const local_addr_t src = qk_local::channel_addr(batch, k, o.ostr.c, o.dtype);
                for (int j = t.c - 1; j >= 0; j--) {
                    const int to = k * t.c + j;
                    if (to == k) continue;
                    const local_addr_t dst = qk_local::channel_addr(batch, to, o.ostr.c, o.dtype);
                    if (to % o.npu == k % o.npu)
                        tpu_bdc_cpy(dst, src, &plane, &o.ostr, &o.ostr, o.dtype);
                    else
                        tpu_bdc_cpy_cross_npu(dst, src, &plane, o.dtype);
                }
            }
        }
    }
    const dim4 batches = {in.n, oshape.c, oshape.h, oshape.w};
    const dim4 batch_str = {o.ostr.n * t.n, o.ostr.c, o.ostr.h, 1};
    for (int i = 1; i < t.n; i++)
        tpu_bdc_cpy(o.at((int64_t)i * o.ostr.n), o.out, &batches, &batch_str, &batch_str,
                    o.dtype);
}

}  // namespace

void nodechip_tile_local(local_addr_t input_addr, local_addr_t output_addr,
                         const int *input_shape, const int *tile_coeff, int input_dim, int type,
                         data_type_t dtype) {
    QK_REQ_ASSERT(input_dim <= 4);
    for (int i = 0; i < input_dim && i < 4; i++) QK_REQ_ASSERT(input_shape[i] > 0);

    int used = 4;
    for (int i = 0; i < 4; i++) used -= tile_coeff[i] == 0;
    dim4 in = {1, 1, 1, 1}, t = {1, 1, 1, 1};
    for (int i = 0; i < used; i++) {
        qk_local::dim_of(in, i) = input_shape[i];
        qk_local::dim_of(t, i) = tile_coeff[i];
    }
    if (qk_local::has_empty_extent(in) || qk_local::has_empty_extent(t)) return;
    const dim4 oshape = {qk_local::clamp_int((int64_t)in.n * t.n),
                         qk_local::clamp_int((int64_t)in.c * t.c),
                         qk_local::clamp_int((int64_t)in.h * t.h),
                         qk_local::clamp_int((int64_t)in.w * t.w)};
    dim4 istr;
    tpu_aligned_stride(&istr, tpu_npu_index(input_addr), &in, dtype);
    tile_ctx o = {output_addr, {}, tpu_data_type_size(dtype), tpu_npu_num(), dtype};
    tpu_aligned_stride(&o.ostr, tpu_npu_index(output_addr), &oshape, dtype);

    if (type == 0) {
        for (int i = 0; i < t.w; i++)
            tpu_bdc_cpy(o.at((int64_t)i * in.w), input_addr, &in, &o.ostr, &istr, dtype);
        const dim4 rows = {in.n, in.c, in.h, oshape.w};
        for (int i = 1; i < t.h; i++) o.self_copy((int64_t)i * in.h * o.ostr.h, rows);
        const dim4 planes = {in.n, in.c, oshape.h, oshape.w};
        for (int j = 1; j < t.c; j++) o.channel_copy(j * in.c, planes);
        const dim4 batches = {in.n, oshape.c, oshape.h, oshape.w};
        for (int i = 1; i < t.n; i++) o.self_copy((int64_t)i * in.n * o.ostr.n, batches);
        return;
    }
    if (!single_units_cover(in, t)) {
        repeat_each(o, input_addr, istr, in, t, oshape);
        return;
    }
    // Single units: each copy has the input's shape.
    for (int i = 0; i < t.w; i++)
        tpu_bdc_cpy(o.at(i), input_addr, &in, &o.ostr, &istr, dtype);
    for (int i = 1; i < t.h; i++) o.self_copy((int64_t)i * o.ostr.h, in);
    for (int j = 1; j < t.c; j++) o.channel_copy(j, in);
    for (int i = 1; i < t.n; i++) o.self_copy((int64_t)i * o.ostr.n, in);
}
