// Arithmetic shift through local memory: slices of n (outer) and h (inner),
// one A buffer, an R ping-pong pair and a 32-bit work buffer; in mode 1 the
// per-channel shifts are loaded once behind them. Step k stores slice k - 2
// and computes slice k - 1 in one parallel section, then loads slice k in a
// second one.
#include <string.h>

#include <algorithm>

#include "api_route.h"
#include "global_layer_util.h"
#include "nodechip_arithmetic_shift.h"
#include "nodechip_shift.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/nodechip_arithmetic_shift";

namespace {

// Bytes per lane of one n of an (1, c, hs, w) tensor in the aligned layout.
int64_t lane_bytes(int64_t hs, int64_t w, int64_t c_per_lane, data_type_t dtype) {
    using qk::gl::mul_sat;
    // A type with no lane layout (eu 0) aligns to single elements.
    const int64_t eu = std::max<int64_t>(tpu_eu_num(dtype), 1);
    const int64_t plane = mul_sat(hs, w);
    const int64_t aligned = plane > INT64_MAX - eu ? INT64_MAX : (plane + eu - 1) / eu * eu;
    return mul_sat(mul_sat(aligned, c_per_lane), tpu_data_type_size(dtype));
}

struct slice_plan {
    dim4 shape;          // the folded shape
    dim4 gstride;        // continuous strides of the whole tensor
    int n_slice, h_slice;
    int n_steps, h_steps;
};

// Global element offset and extents of slice s.
void slice_at(const slice_plan &p, int64_t s, int64_t *offset, dim4 *extent) {
    const int ni = (int)(s / p.h_steps), hi = (int)(s % p.h_steps);
    const int n0 = ni * p.n_slice, h0 = hi * p.h_slice;
    extent->n = p.n_slice < p.shape.n - n0 ? p.n_slice : p.shape.n - n0;
    extent->c = p.shape.c;
    extent->h = p.h_slice < p.shape.h - h0 ? p.h_slice : p.shape.h - h0;
    extent->w = p.shape.w;
    *offset = (int64_t)n0 * p.gstride.n + (int64_t)h0 * p.gstride.h;
}

}  // namespace

void nodechip_arithmetic_shift(global_addr_t A_global_addr, global_addr_t B_global_addr,
                               global_addr_t R_global_addr, const int *shape, int dims, int mode,
                               int shift, data_type_t A_dtype, data_type_t B_dtype,
                               data_type_t R_dtype, qk_round_mode_t round_code) {
    slice_plan p;
    qk::gl::fold_shape_5(shape, dims, &p.shape, QK_SRC_PATH, __func__, __LINE__,
                         "outer_num_ <= (2147483647)");
    tpu_continuous_stride(&p.gstride, &p.shape);
    const dim4 &ps = p.shape;
    // A negative extent would make every lane size negative.
    qk::gl::check_always(ps.n >= 0 && ps.c >= 0 && ps.h >= 0 && ps.w >= 0, QK_SRC_PATH, __func__,
                         __LINE__, "n >= 0 && c >= 0 && h >= 0 && w >= 0");
    const int64_t c_per_lane = ((int64_t)ps.c + tpu_npu_num() - 1) / tpu_npu_num();
    const int64_t L = tpu_local_mem_size_per_npu();
    const bool per_channel = mode == 1;
    const int64_t b_size =
        per_channel ? tpu_eu_num(B_dtype) * c_per_lane * tpu_data_type_size(B_dtype) : 0;
    // Bytes per lane of one n with an h extent of hs: A, the R pair and the work.
    // Saturating sums: the sizes of a vast tensor stay comparable with L.
    using qk::gl::add_sat;
    using qk::gl::mul_sat;
    auto one_n = [&](int64_t hs) {
        return add_sat(add_sat(lane_bytes(hs, ps.w, c_per_lane, A_dtype),
                               mul_sat(2, lane_bytes(hs, ps.w, c_per_lane, R_dtype))),
                       lane_bytes(hs, ps.w, c_per_lane, DT_INT32));
    };
    int64_t n_slice = ps.n, h_slice = ps.h;
    if (add_sat(mul_sat(ps.n, one_n(ps.h)), b_size) > L) {
        if (add_sat(one_n(ps.h), b_size) <= L) {
            n_slice = (L - b_size) / one_n(ps.h);
            if (n_slice > ps.n) n_slice = ps.n;
        } else {
            // The largest h extent that fits, by halving (a row-by-row walk
            // down from an h near the int range takes minutes).
            n_slice = 1;
            auto too_tall = [&](int64_t hs) { return add_sat(one_n(hs), b_size) > L; };
            h_slice = qk::gl::smallest_fitting(1, ps.h, too_tall) - 1;
        }
    }
    const bool n_ok = n_slice > 0 && n_slice <= ps.n;
    const bool h_ok = h_slice > 0 && h_slice <= ps.h;
    QK_REQ_ASSERT_AT(n_ok, __func__, 88, "n_slice > 0 && n_slice <= p_shape.n");
    QK_REQ_ASSERT_AT(h_ok, __func__, 89, "h_slice > 0 && h_slice <= p_shape.h");
    // A zero slice would never reach the end of the tensor.
    if (!n_ok || !h_ok) return;
    p.n_slice = (int)n_slice;
    p.h_slice = (int)h_slice;
    p.n_steps = (int)((ps.n + n_slice - 1) / n_slice);
    p.h_steps = (int)((ps.h + h_slice - 1) / h_slice);

    // Local layout of one slice.
    const int64_t a_bytes = n_slice * lane_bytes(h_slice, ps.w, c_per_lane, A_dtype);
    const int64_t r_bytes = n_slice * lane_bytes(h_slice, ps.w, c_per_lane, R_dtype);
    const int64_t w_bytes = n_slice * lane_bytes(h_slice, ps.w, c_per_lane, DT_INT32);
    const local_addr_t a_local = 0;
    const local_addr_t r_local[2] = {(local_addr_t)a_bytes, (local_addr_t)(a_bytes + r_bytes)};
    const local_addr_t work_local = (local_addr_t)(a_bytes + 2 * r_bytes);
    const local_addr_t b_local = (local_addr_t)(a_bytes + 2 * r_bytes + w_bytes);
    if (per_channel) {
        const dim4 b_shape = {1, ps.c, 1, 1};
        tpu_gdma_compact_S2L(b_local, B_global_addr, &b_shape, B_dtype);
    }

    const uint64_t a_size = (uint64_t)tpu_data_type_size(A_dtype);
    const uint64_t r_size = (uint64_t)tpu_data_type_size(R_dtype);
    const int64_t slices = (int64_t)p.n_steps * p.h_steps;
    for (int64_t k = 0; k < slices + 2; k++) {
        tpu_parallel_start();
        if (k >= 2) {
            int64_t off;
            dim4 e;
            slice_at(p, k - 2, &off, &e);
            tpu_gdma_cpy_L2S(R_global_addr + (uint64_t)off * r_size, r_local[(k - 1) % 2], &e,
                             &p.gstride, nullptr, R_dtype);
        }
        if (k >= 1 && k - 1 < slices) {
            int64_t off;
            dim4 e;
            slice_at(p, k - 1, &off, &e);
            const int sshape[4] = {e.n, e.c, e.h, e.w};
            nodechip_arithmetic_shift_local(a_local, b_local, r_local[k % 2], work_local, sshape,
                                            4, per_channel ? 1 : 0, (signed char)shift, A_dtype,
                                            B_dtype, R_dtype, round_code);
        }
        tpu_parallel_end();
        if (k < slices) {
            tpu_parallel_start();
            int64_t off;
            dim4 e;
            slice_at(p, k, &off, &e);
            tpu_gdma_cpy_S2L(a_local, A_global_addr + (uint64_t)off * a_size, &e, nullptr,
                             &p.gstride, A_dtype);
            tpu_parallel_end();
        }
        // Once the first slice is loaded, A and R whole.
        if (k == 0 && slices > 0) {
            const int64_t count = qk::gl::mul_sat(qk::gl::mul_sat(ps.n, ps.c),
                                                  qk::gl::mul_sat(ps.h, ps.w));
            qk::gl::whole_io{A_global_addr, count, (int64_t)a_size, R_global_addr, count,
                             (int64_t)r_size}
                .check();
        }
    }
}

int32_t qk_api_arithmetic_shift(const void *payload, uint32_t size) {
    qk_api_arithmetic_shift_t api;
    qk::api_read_sized_record(&api, sizeof(api), payload, size,
                              "firmware_core/include/nodechip_arithmetic_shift",
                              QK_API_ARITHMETIC_SHIFT_SIZE_LINE, "qk_api_arithmetic_shift",
                              "size == sizeof(qk_api_arithmetic_shift_t)");
    int32_t shape[8];
    qk::api_read_dims(shape, (const uint8_t *)&api + offsetof(qk_api_arithmetic_shift_t, shape),
                      api.dims, 0);
    const data_type_t a_dtype = tpu_type_convert((qk_data_type_t)api.A_dtype);
    const data_type_t b_dtype = tpu_type_convert((qk_data_type_t)api.B_dtype);
    const data_type_t r_dtype = tpu_type_convert((qk_data_type_t)api.R_dtype);
    tpu_initialize();
    nodechip_arithmetic_shift(api.A_global_addr, api.B_global_addr, api.R_global_addr, shape,
                              api.dims, api.mode, api.shift, a_dtype, b_dtype, r_dtype,
                              (qk_round_mode_t)api.round_mode);
    tpu_poll();
    return 0;
}
