// Float attention block: the whole working set resident in one lane's
// three regions (activations; weights and biases; the kernel's work area),
// the weights loaded once, then load, compute and store of each slice of
// the batch (whole) and the queries (N rows at a time).
#include "nodechip_attention.h"

#include <algorithm>

#include "global_layer_util.h"
#include "loop_3stage.h"
#include "nodechip_batch_matmul.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

// Computes one attention block over global tensors with a float kernel that works in local memory.
// The entry function checks the shapes, sizes three bank-aligned regions and gives up if they
// don't fit. It then loads the operands that stay resident and hands three callbacks to a staged
// loop. The callbacks share one table of local addresses, one parameter block and one set of
// global addresses, and each derives its extents from the loop index. The resident operands must
// be in place before the loop starts, because no callback loads them.
static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_attention";

namespace {

// Global side of the callbacks.
struct attention_global_addrs {
    global_addr_t input, keys, values, output;
};

// Local side: the activations of a slice, the resident weights and biases,
// the work area.
enum {
    L_INPUT,
    L_KEYS,
    L_VALUES,
    L_MASK,
    L_OUTPUT,
    L_WEIGHTS,
    L_BIAS,
    L_OUT_WEIGHTS,
    L_WORK,
    L_COUNT,
};

// Values that stay the same for every slice, passed to each callback as an untyped pointer.
struct attention_param {
    int H, Ck, d;
    float scale;
    int flags;
    unsigned char has_mask;
    data_type_t dtype;
    // Being in elements, these need the type size before they are added to a global address. The
    // input stride also serves the output, which has the same shape.
    dim4 input_stride, keys_stride;  // dense, elements
};

// Bytes of one aligned plane of x by 1, the unit in which all the footprints here are counted.
uint32_t fs(int x, data_type_t dtype) { return tpu_aligned_feature_size((uint32_t)x, 1, dtype); }

// Channels a lane has to hold when the tensor starts at lane 0, which is how every operand here is
// placed.
int lanes(int c) { return tpu_channle_num_per_npu(0, c); }

// Rounds a region up to whole banks, so the next region starts on a bank boundary and no two
// regions share a bank.
int64_t bank_up(int64_t bytes) {
    const int64_t bank = tpu_local_mem_size_per_npu() / tpu_bank_num();
    return qk::gl::align_up(bytes, bank);
}

// Projection bias slots the kernel reads: query at 0, key at 1, value after
// the key (or at 1 without it).
int bias_slots(int flags) {
    // A slot below a present bias is counted even if it stays empty: a key bias alone takes 2
    // slots, query and value take 2, key and value take 3.
    const bool k = flags & ATTENTION_K_BIAS, v = flags & ATTENTION_V_BIAS;
    return v ? (k ? 3 : 2) : k ? 2 : (flags & ATTENTION_Q_BIAS) ? 1 : 0;
}

int bias_slot_of(int bit, int flags) {
    if (bit == ATTENTION_Q_BIAS) return 0;
    if (bit == ATTENTION_K_BIAS) return 1;
    return (flags & ATTENTION_K_BIAS) ? 2 : 1;
}

// The index holds element positions, not slice numbers, so the last slice is cut to what remains:
// 10 queries in slices of 4 give 4, 4 and 2.
void slice_extents(const int32_t *index, const swpl_loop_t *loop, int *sn, int *sq) {
    *sn = std::min(loop->slice[0], loop->shape[0] - index[0]);
    *sq = std::min(loop->slice[1], loop->shape[1] - index[1]);
}

// The input or output slice of an index: its shape and its byte offset in
// the dense global tensor.
struct query_slice {
    dim4 shape;
    uint64_t offset;
};

// With a dense stride, a step of one query is H elements. For H = 512 and a 2-byte type, index (0,
// 4) gives 4 * 512 * 2 = 4096 bytes.
query_slice query_slice_of(const int32_t *index, const swpl_loop_t *loop,
                           const attention_param &p) {
    int sn, sq;
    slice_extents(index, loop, &sn, &sq);
    const uint64_t size = (uint64_t)tpu_data_type_size(p.dtype);
    return {dim4{sn, sq, p.H, 1},
            ((uint64_t)index[0] * p.input_stride.n + (uint64_t)index[1] * p.input_stride.c) *
                size};
}

void load_nc_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                   const swpl_loop_t *loop, void *param) {
    const attention_global_addrs &g = *(const attention_global_addrs *)ctx;
    const attention_param &p = *(const attention_param *)param;
    const query_slice q = query_slice_of(index, loop, p);
    tpu_gdma_cpy_S2L(addrs[L_INPUT], g.input + q.offset, &q.shape, nullptr, &p.input_stride,
                     p.dtype);
    // Later query slices reuse the keys and values already in local memory, so their buffers must
    // survive until the batch slice is finished.
    if (index[1] != 0) return;
    // Keys and values once per batch slice, with its first query slice.
    const dim4 k_shape = {q.shape.n, p.Ck, p.H, 1};
    const uint64_t k_off =
        (uint64_t)index[0] * p.keys_stride.n * (uint64_t)tpu_data_type_size(p.dtype);
    tpu_gdma_cpy_S2L(addrs[L_KEYS], g.keys + k_off, &k_shape, nullptr, &p.keys_stride, p.dtype);
    tpu_gdma_cpy_S2L(addrs[L_VALUES], g.values + k_off, &k_shape, nullptr, &p.keys_stride,
                     p.dtype);
}

void attention_nc_split(const local_addr_t *addrs, const int32_t *index, const swpl_loop_t *loop,
                        void *param, int64_t) {
    const attention_param &p = *(const attention_param *)param;
    int sn, sq;
    slice_extents(index, loop, &sn, &sq);
    // Batch by batch: the kernel's work area holds one batch.
    const dim4 in_shape = {1, sq, p.H, 1}, k_shape = {1, p.Ck, p.H, 1};
    // Distance between batches in the loaded slice. It follows the actual row count sq, since a
    // shorter last slice is packed more tightly than a full one. The output has the same shape and
    // so uses the same step.
    const uint32_t in_step = (uint32_t)lanes(sq) * fs(p.H, p.dtype);
    const uint32_t k_step = (uint32_t)lanes(p.Ck) * fs(p.H, p.dtype);
    // Weights, biases, mask and work area are passed unchanged for each batch; only the
    // activations advance.
    for (int b = 0; b < sn; b++)
        nodechip_attention_fp_local(addrs[L_INPUT] + b * in_step, addrs[L_KEYS] + b * k_step,
                                    addrs[L_VALUES] + b * k_step, addrs[L_WEIGHTS], addrs[L_BIAS],
                                    addrs[L_OUT_WEIGHTS], p.scale, addrs[L_MASK],
                                    addrs[L_OUTPUT] + b * in_step, addrs[L_WORK], &in_shape,
                                    &k_shape, &k_shape, p.dtype, p.d, p.flags, p.has_mask, 0);
}

void stroe_nc_split(void *ctx, const local_addr_t *addrs, const int32_t *index,
                    const swpl_loop_t *loop, void *param) {
    const attention_global_addrs &g = *(const attention_global_addrs *)ctx;
    const attention_param &p = *(const attention_param *)param;
    const query_slice q = query_slice_of(index, loop, p);
    tpu_gdma_cpy_L2S(g.output + q.offset, addrs[L_OUTPUT], &q.shape, &p.input_stride, nullptr,
                     p.dtype);
}

}  // namespace

void nodechip_attention_fp(global_addr_t input, global_addr_t keys, global_addr_t values,
                           global_addr_t weights, global_addr_t bias, global_addr_t out_weights,
                           float scale, global_addr_t mask, global_addr_t output,
                           const dim4 *input_shape, const dim4 *keys_shape,
                           const dim4 *values_shape, data_type_t dtype, int d, int flags,
                           unsigned char has_mask, int result_add) {
    (void)result_add;
    const dim4 is = *input_shape, ks = *keys_shape, vs = *values_shape;
    QK_REQ_ASSERT_AT(is.h == ks.h && is.h == vs.h && ks.c == vs.c, "nodechip_attention_fp",
                     __LINE__,
                     "input_shape[2] == keys_shape[2] && input_shape[2] == values_shape[2] && "
                     "keys_shape[1] == values_shape[1]");
    if (!(is.h == ks.h && is.h == vs.h && ks.c == vs.c)) return;
    const int N = is.n, Cq = is.c, H = is.h, Ck = ks.c;
    qk::gl::check_always(N >= 0 && Cq >= 0 && H >= 0 && Ck >= 0 && d >= 0, QK_SRC_PATH,
                         "nodechip_attention_fp", __LINE__,
                         "N >= 0 && Cq >= 0 && H >= 0 && Ck >= 0 && d >= 0");
    // An empty extent is a normal return, with the output left untouched.
    if (N == 0 || Cq == 0 || H == 0 || Ck == 0 || d == 0) return;

    // Footprints per lane.
    const int64_t ci = lanes(Cq), ck = lanes(Ck);
    const int64_t fH = fs(H, dtype), G = fs(d, dtype);
    auto F = [](int x) { return (int64_t)fs(x, DT_FP32); };
    // Saturating: the batch and the channel counts come from the record.
    using qk::gl::add_sat;
    using qk::gl::mul_sat;
    // Sized for all Cq queries, although a slice holds at most N of them, so any query slice fits
    // in the reservation.
    const int64_t act = mul_sat(mul_sat(ci, N), fH), kv = mul_sat(mul_sat(ck, N), fH);
    // In order: input, keys, values, mask, output. The mask's room is reserved even without a
    // mask, and at FP32 size whatever the type.
    const int64_t region1 = add_sat(add_sat(add_sat(act, mul_sat(2, kv)), F(Ck)), act);
    // Three projection matrices of H channels by d, one after the other.
    const int64_t first = 3 * lanes(H) * G;
    const int64_t bias_area = bias_slots(flags) * G;
    const bool out_bias = flags & ATTENTION_OUT_BIAS;
    // The output projection has d channels of H elements, followed by one row of H for its bias if
    // there is one.
    const int64_t second = lanes(d) * fH + (out_bias ? fH : 0);
    const int64_t region2 = first + bias_area + second;
    // The kernel's work area for one batch: the projections, the scores and
    // their softmax, then the weighted values over the dead scores.
    const int64_t scores = std::max({F(1) * ci + F(32) + F(192) + 2 * F(Ck) * ci,
                                     G * (ci + ck)}) + 2 * F(Ck) * ci;
    const int64_t region3 = std::max(scores, ci * (int64_t)fs(Ck, dtype) + ck * G + ci * G);
    const int64_t total = add_sat(add_sat(bank_up(region1), bank_up(region2)), bank_up(region3));
    // A total equal to the lane's memory still fits. The assert switch only decides whether a
    // misfit is reported; either way no transfer has been started yet.
    if (total > tpu_local_mem_size_per_npu()) {
        if (get_atomic_cmodel_assert_enable())
            ::qk::fatal_request(QK_SRC_PATH, __LINE__, "calc_nc_split", "0");
        return;  // does not fit: nothing is issued
    }

    // These offsets repeat the order of the terms in the region sums above, so a change to one
    // must be made in the other.
    local_addr_t addrs[L_COUNT];
    addrs[L_INPUT] = 0;
    addrs[L_KEYS] = (local_addr_t)act;
    addrs[L_VALUES] = (local_addr_t)(act + kv);
    addrs[L_MASK] = (local_addr_t)(act + 2 * kv);
    addrs[L_OUTPUT] = (local_addr_t)(act + 2 * kv + F(Ck));
    addrs[L_WEIGHTS] = (local_addr_t)bank_up(region1);
    addrs[L_BIAS] = (local_addr_t)(addrs[L_WEIGHTS] + first);
    addrs[L_OUT_WEIGHTS] = (local_addr_t)(addrs[L_BIAS] + bias_area);
    addrs[L_WORK] = (local_addr_t)(bank_up(region1) + bank_up(region2));

    // The resident operands, each from lane 0 as the kernel reads them.
    const uint64_t size = (uint64_t)tpu_data_type_size(dtype);
    const dim4 w_shape = {1, H, d, 1};
    // The matrices lie back to back in global memory, H * d elements apart, while locally they are
    // spaced by their aligned footprint. For H = 512, d = 64 and 2-byte elements, the second
    // starts at byte 65536.
    for (int k = 0; k < 3; k++)
        tpu_gdma_cpy_S2L(addrs[L_WEIGHTS] + (local_addr_t)(k * lanes(H) * G),
                         weights + (uint64_t)k * H * d * size, &w_shape, nullptr, nullptr, dtype);
    const dim4 bias_row = {1, 1, d, 1};
    // Counts the biases present, because global memory packs them without gaps while the local
    // slots may have some. With only a key bias, global row 0 goes to slot 1; with query and
    // value, rows 0 and 1 go to slots 0 and 1.
    uint64_t next = 0;
    for (int bit : {ATTENTION_Q_BIAS, ATTENTION_K_BIAS, ATTENTION_V_BIAS}) {
        if (!(flags & bit)) continue;
        tpu_gdma_cpy_S2L(addrs[L_BIAS] + (local_addr_t)(bias_slot_of(bit, flags) * G),
                         bias + next * d * size, &bias_row, nullptr, nullptr, dtype);
        next++;
    }
    const dim4 wo_shape = {1, d, H, 1};
    tpu_gdma_cpy_S2L(addrs[L_OUT_WEIGHTS], out_weights, &wo_shape, nullptr, nullptr, dtype);
    // In both memories the output bias directly follows the output weights: after d * H elements
    // globally, after lanes(d) planes locally.
    if (out_bias) {
        const dim4 row = {1, 1, H, 1};
        tpu_gdma_cpy_S2L(addrs[L_OUT_WEIGHTS] + (local_addr_t)(lanes(d) * fH),
                         out_weights + (uint64_t)d * H * size, &row, nullptr, nullptr, dtype);
    }
    // A single row of Ck entries, shared by all batches and queries, so one load before the loop
    // is enough.
    if (has_mask) {
        const dim4 m_shape = {1, 1, Ck, 1};
        tpu_gdma_cpy_S2L(addrs[L_MASK], mask, &m_shape, nullptr, nullptr, dtype);
    }

    attention_param p;
    p.H = H;
    p.Ck = Ck;
    p.d = d;
    p.scale = scale;
    p.flags = flags;
    p.has_mask = has_mask;
    p.dtype = dtype;
    tpu_continuous_stride(&p.input_stride, &is);
    tpu_continuous_stride(&p.keys_stride, &ks);
    attention_global_addrs g = {input, keys, values, output};
    int32_t offsets[L_COUNT] = {};
    const swpl_buffers_t buffers = {addrs, offsets, L_COUNT};
    swpl_loop_t loop = {};
    loop.rank = 2;
    loop.shape[0] = N;
    loop.shape[1] = Cq;
    // The batch is taken in one slice, so the keys and values are loaded a single time. The
    // queries advance by N rows: N = 4 and Cq = 10 make three slices.
    loop.slice[0] = N;
    loop.slice[1] = N;
    plain_loop_3stage(load_nc_split, attention_nc_split, stroe_nc_split, &g, &buffers, &loop, &p,
                      0);
}
