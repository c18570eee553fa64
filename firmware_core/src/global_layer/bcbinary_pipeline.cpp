// Slicing over n and h and the pipeline of the broadcast binary layers.
#include "bcbinary_pipeline.h"

#include <algorithm>

#include "global_layer_util.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

namespace qk::gl {

namespace {

// Bytes per lane of an output slice (n, O.c, h, O.w) in the aligned layout.
int64_t slice_bytes(const bcbinary_plan &p, int n, int h) {
    if (p.slice_size) return p.slice_size(p, n, h);
    const dim4 s = {n, p.O.c, h, p.O.w};
    dim4 st;
    tpu_aligned_stride(&st, 0, &s, p.R_dtype);
    int64_t r;
    if (__builtin_mul_overflow((int64_t)n, (int64_t)st.n, &r) ||
        __builtin_mul_overflow(r, (int64_t)p.work_size, &r))
        return INT64_MAX;
    return r;
}

}  // namespace

// Sections over n first, one more at a time, then over h with single
// batches: the first count whose slice fits, found by halving.
bool bcbinary_split(const bcbinary_plan &p, bool assert_on_fail, int *nS, int *hS) {
    *nS = p.O.n;
    *hS = p.O.h;
    const int64_t budget = (int64_t)p.budget;
    if (slice_bytes(p, *nS, *hS) <= budget) return true;
    if (p.O.n > 1) {
        const int64_t secsN = qk::gl::smallest_fitting(2, p.O.n, [&](int64_t s) {
            return slice_bytes(p, (int)(p.O.n / s), p.O.h) <= budget;
        });
        *nS = p.O.n / (int)std::min<int64_t>(secsN, p.O.n);
        if (secsN <= p.O.n) return true;
    }
    if (p.O.h > 1) {
        const int64_t secsH = qk::gl::smallest_fitting(2, p.O.h, [&](int64_t s) {
            return slice_bytes(p, *nS, (int)(p.O.h / s)) <= budget;
        });
        *hS = p.O.h / (int)std::min<int64_t>(secsH, p.O.h);
        if (secsH <= p.O.h) return true;
    }
    if (assert_on_fail && get_atomic_cmodel_assert_enable())
        fatal_request(p.path, p.split_line, "tensor_split_nh", "0 && \"data split failed\\n\"");
    return false;
}

namespace {

struct slice {
    int nb, hb, n, h;
};

// The part of X a slice reads: a broadcast axis supplies its single line.
struct operand {
    global_addr_t addr;
    dim4 shape;
    dim4 gstride;  // continuous stride of the whole operand
    data_type_t dtype;
    const local_addr_t *buf;
    int idx = 0;  // buffer the next load writes

    dim4 loaded(const slice &s) const {
        return {std::min(s.n, shape.n), shape.c, std::min(s.h, shape.h), shape.w};
    }
    void load(const slice &s) const {
        const dim4 ls = loaded(s);
        const int64_t nb = std::min<int64_t>(s.nb, (int64_t)shape.n - 1),
                      hb = std::min<int64_t>(s.hb, (int64_t)shape.h - 1);
        const uint64_t off =
            (uint64_t)((nb * shape.c * shape.h + hb) * shape.w) * (uint64_t)tpu_data_type_size(dtype);
        tpu_gdma_cpy_S2L(buf[idx], addr + off, &ls, nullptr, &gstride, dtype);
    }
    // Whether slice next needs nothing that slice cur did not load.
    bool same(const slice &cur, const slice &next) const {
        return (shape.h == 1 || next.hb == cur.hb) && (shape.n == 1 || next.nb == cur.nb);
    }
};

}  // namespace

bool bcbinary_run(const bcbinary_plan &p) {
    if (p.O.n <= 0 || p.O.c <= 0 || p.O.h <= 0 || p.O.w <= 0) return true;
    int nS, hS;
    if (!bcbinary_split(p, true, &nS, &hS)) return false;
    bcbinary_pipeline(p, nS, hS);
    return true;
}

void bcbinary_pipeline(const bcbinary_plan &p, int nS, int hS) {
    if (p.O.n <= 0 || p.O.c <= 0 || p.O.h <= 0 || p.O.w <= 0) return;
    // Vast shapes would issue (or, with the model off, record) slices
    // without end before a move ran past global memory: the operands are
    // checked whole first, in the order the first slice moves them.
    auto elements = [](const dim4 &d) { return mul_sat(mul_sat(d.n, d.c), mul_sat(d.h, d.w)); };
    check_operand_of(p.A, elements(p.A4), p.A_dtype, false);
    if (p.B_loaded) check_operand_of(p.B, elements(p.B4), p.B_dtype, false);
    check_operand_of(p.R, elements(p.O), p.R_dtype, true);

    operand A{p.A, p.A4, {}, p.A_dtype, p.A_buf};
    operand B{p.B, p.B4, {}, p.B_dtype, p.B_buf};
    tpu_continuous_stride(&A.gstride, &A.shape);
    tpu_continuous_stride(&B.gstride, &B.shape);
    dim4 rstride;
    tpu_continuous_stride(&rstride, &p.O);
    const uint64_t rsize = (uint64_t)tpu_data_type_size(p.R_dtype);

    auto slice_at = [&](int nb, int hb) {
        return slice{nb, hb, std::min(nS, p.O.n - nb), std::min(hS, p.O.h - hb)};
    };
    auto next_of = [&](const slice &s) {
        int nb = s.nb, hb = s.hb + s.h;
        if (hb >= p.O.h) {
            hb = 0;
            nb += s.n;
        }
        return slice_at(nb, hb);
    };
    const int64_t count =
        (((int64_t)p.O.n + nS - 1) / nS) * (((int64_t)p.O.h + hS - 1) / hS);

    // Slices k - 2, k - 1 and k of the current step.
    slice stored{}, computed{}, cur = slice_at(0, 0), prev{};
    for (int64_t k = 0; k < count + 2; k++) {
        const int a_idx = A.idx, b_idx = B.idx;
        bool a_loaded = false, b_loaded = false;
        tpu_parallel_start();
        if (k >= 2) {
            const dim4 s = {stored.n, p.O.c, stored.h, p.O.w};
            const uint64_t off =
                (uint64_t)(((int64_t)stored.nb * p.O.c * p.O.h + stored.hb) * p.O.w) * rsize;
            tpu_gdma_cpy_L2S(p.R + off, p.R_buf[k % 2], &s, &rstride, nullptr, p.R_dtype);
        }
        if (k < count) {
            if (k == 0 || !A.same(prev, cur)) {
                A.load(cur);
                a_loaded = true;
            }
            if (p.B_loaded && (k == 0 || !B.same(prev, cur))) {
                B.load(cur);
                b_loaded = true;
            }
        }
        if (k >= 1 && k <= count) {
            const dim4 as = A.loaded(computed), bs = B.loaded(computed);
            p.compute(A.buf[a_idx ^ 1], B.buf[b_idx ^ 1], p.R_buf[(k - 1) % 2], &as, &bs,
                      p.param);
        }
        tpu_parallel_end();
        if (a_loaded) A.idx ^= 1;
        if (b_loaded) B.idx ^= 1;
        stored = computed;
        computed = cur;
        if (k < count) {
            prev = cur;
            cur = next_of(cur);
        }
    }
}

}  // namespace qk::gl
