// The 8-bit depthwise 2-D convolutions of tensors in global memory.
//
// Channel c lives in lane c % 64 as channel group c / 64. One channel
// section's weights (and bias, zero points, pad values) stay in local memory
// while the slices of the section stream through two input and two output
// buffers; each slice is one call of the depthwise tile kernel.
#include "nodechip_depthwise_fix8b.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conv_pipeline.h"
#include "conv_tiling.h"
#include "nodechip_conv_quant_local.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH =
    "firmware_core/src/global_layer/qet9k/nodechip_depthwise_fix8b";

namespace {

using qk::conv::abank;
using qk::gl::add_sat;
using qk::gl::mul_sat;
using qk::conv::afs;
using qk::conv::d4;
using qk::conv::kLanes;
using qk::conv::sec_len;
using qk::conv::sec_start;
using qk::conv::slice_t;

// The lines and texts of the checks.
constexpr int kSymSplitLine = 74;
constexpr int kSymValidLine = 154;
constexpr int kSymLayoutLine = 247;
constexpr int kSymNotImplLine = 259;
constexpr int kAsymSplitLine = 678;
constexpr int kAsymValidLine = 757;
constexpr int kAsymLayoutLine = 855;
constexpr int kAsymNotImplLine = 867;
constexpr int kAsymFormLine = 640;

const char *const kFnSymSplit = "depthwise_fix8b_data_split";
const char *const kFnSym = "nodechip_depthwise_fix8b_normal";
const char *const kFnAsymSplit = "depthwise_asym_quant_data_split";
const char *const kFnAsym = "nodechip_depthwise_quant_asym_parallel";
const char *const kSymLayoutExpr = "top_addr[1] + osize <= (unsigned int)tpu_local_mem_size_per_npu()";
const char *const kAsymLayoutExpr =
    "conv_weight_addr + (((conv_bsize) + ((__typeof__(conv_bsize))((tpu_local_mem_size_per_npu() "
    "/ tpu_bank_num())) - 1)) & ~((__typeof__(conv_bsize))((tpu_local_mem_size_per_npu() / "
    "tpu_bank_num())) - 1)) <= (unsigned int)tpu_local_mem_size_per_npu()";

// Weights and bias of a section may take all banks but four.
int64_t coeff_budget() {
    return (int64_t)(tpu_bank_num() - 4) * (tpu_local_mem_size_per_npu() / tpu_bank_num());
}

bool req(bool ok, const char *func, int line, const char *expr) {
    return qk::conv::check_request(ok, QK_SRC_PATH, func, line, expr);
}

// What both forms share: the geometry, the weight form and the per-lane
// coefficient areas of a section of Xs channel groups.
struct dw_cfg {
    global_addr_t in, weight, bias, kzp, padg, out;
    int64_t n, C, h, w, kh, kw, sh, sw, dh, dw, eh, ew, oh, ow, X;
    dim2 kernel, stride, dilation;
    padding_t pad;
    int mode;
    bool has_bias;
    int64_t bias_es;        // element size of a mode-0 bias (0: none)
    bool kzp_pc, pad_pc;    // per-channel zero points, pad values
    data_type_t idt, wdt, bdt, kzp_dt;
    data_type_t out_buf_dt;  // type of the output buffers
    data_type_t odt;         // stored type
    int nwork;               // 32-bit work buffers
    bool asym;

    // Words of requantisation parameters and bias ahead of the weights.
    int64_t P(int64_t Xs) const {
        if (mode == 2) return Xs * (16 + (has_bias ? 1 : 0)) - 16 + 3;
        if (mode == 1 && has_bias) return Xs;
        return 0;
    }
    // Saturating: a kernel of two record extents past 2^31 each times the
    // section's groups passes the int64 range, and no budget takes it.
    int64_t kk() const { return mul_sat(kh, kw); }
    int64_t wsize(int64_t Xs) const { return add_sat(mul_sat(Xs, kk()), 4 * P(Xs)); }
    int64_t bsize(int64_t Xs) const { return mode != 1 && mode != 2 ? Xs * bias_es : 0; }
    int64_t ksize(int64_t Xs) const { return kzp_pc ? Xs : 0; }
    int64_t psize(int64_t Xs) const { return pad_pc ? 2 * Xs : 0; }
    int64_t kzp_bsize(int64_t Xs) const { return kzp_pc ? mul_sat(Xs, kk()) : 0; }
    int64_t total(int64_t Xs) const {
        return add_sat(add_sat(wsize(Xs), bsize(Xs) + ksize(Xs) + psize(Xs)), kzp_bsize(Xs));
    }
};

// The coefficient areas of one lane, from address 0.
struct coeff_layout {
    int64_t wofs;    // weight block
    int64_t bias;    // mode-0 bias
    int64_t zp;      // per-channel zero points
    int64_t padv;    // per-channel pad values
    int64_t end;
};

coeff_layout coeffs(const dw_cfg &c, int64_t Xs) {
    coeff_layout l;
    l.wofs = c.kzp_bsize(Xs);
    // An image block behind the zero-point kernel buffer starts on a word
    // (bias words) or on a line of 16 words (requantisation records).
    const int64_t al = c.mode == 2 ? 64 : c.mode == 1 ? 4 : 1;
    l.wofs = (l.wofs + al - 1) / al * al;
    const int64_t wend = l.wofs + c.wsize(Xs);
    const int64_t es = c.bias_es > 0 ? c.bias_es : 1;
    l.bias = (wend + es - 1) / es * es;
    l.zp = l.bias + c.bsize(Xs);
    // The 16-bit pad values start on an even byte.
    l.padv = (l.zp + c.ksize(Xs) + 1) / 2 * 2;
    l.end = l.padv + c.psize(Xs);
    return l;
}

struct dw_plan {
    int64_t csecs, Xs, cslice;
    int64_t hsecs, hslice, wsecs, wslice;
    bool ok;
};

// Per-lane bytes of one slice's buffers.
struct slice_bytes {
    int64_t in, out, work;
};
slice_bytes slice_size(const dw_cfg &c, int64_t Xs, int64_t rows, int64_t cols, int64_t ohs,
                       int64_t ows) {
    return {mul_sat(Xs, afs(rows, cols, c.idt)), mul_sat(Xs, afs(ohs, ows, c.out_buf_dt)),
            mul_sat(Xs, afs(ohs, ows, DT_INT32))};
}

bool fits(const dw_cfg &c, int64_t Xs, int64_t rows, int64_t cols, int64_t ohs, int64_t ows) {
    const slice_bytes b = slice_size(c, Xs, rows, cols, ohs, ows);
    // Saturating: a slice of a plane past 2^31 x 2^31 lines holds at INT64_MAX.
    const int64_t need =
        add_sat(add_sat(add_sat(abank(coeffs(c, Xs).end), mul_sat(2, abank(b.in))),
                        mul_sat(2, abank(b.out))),
                mul_sat(c.nwork, abank(b.work)));
    return need <= (int64_t)tpu_local_mem_size_per_npu();
}

// The channel split, then the spatial split (widths over the full height
// first, then rows of one-column slices).
dw_plan data_split(const dw_cfg &c) {
    dw_plan p{};
    p.csecs = 1;
    p.Xs = c.X;
    p.cslice = c.C;
    const int64_t budget = coeff_budget();
    while (p.cslice > 65535 || (c.total(p.Xs) >= budget && p.Xs >= 2)) {
        p.csecs = (c.X - 1) / (p.Xs - 1) + 1;
        p.Xs = (c.X - 1) / p.csecs + 1;
        p.cslice = kLanes * p.Xs;
    }
    const char *split_fn = c.asym ? kFnAsymSplit : kFnSymSplit;
    if (c.total(p.Xs) >= budget) {
        if (c.asym)
            printf("[ERR] Fail to split depthwise_fix8b: wsize=%d, bsize=%d, ksize=%d, psize=%d, "
                   "kzp_bsize=%d\n",
                   (int)c.wsize(p.Xs), (int)c.bsize(p.Xs), (int)c.ksize(p.Xs),
                   (int)c.psize(p.Xs), (int)c.kzp_bsize(p.Xs));
        else
            printf("[ERR] Fail to split depthwise_fix8b: wsize=%d, bsize=%d\n",
                   (int)c.wsize(p.Xs), (int)c.bsize(p.Xs));
        req(false, split_fn, c.asym ? kAsymSplitLine : kSymSplitLine, "0");
        p.ok = false;
        p.hsecs = p.wsecs = 1;
        p.hslice = c.oh;
        p.wslice = c.ow;
        return p;
    }
    const int64_t Xs = p.Xs;
    p.hsecs = p.wsecs = 1;
    p.hslice = c.oh;
    p.wslice = c.ow;
    p.ok = true;
    if (fits(c, Xs, c.h, c.w, c.oh, c.ow)) return p;

    const int64_t lane = tpu_local_mem_size_per_npu();
    const slice_bytes full = slice_size(c, Xs, c.h, c.w, c.oh, c.ow);
    const int64_t room = lane - abank(coeffs(c, Xs).end);
    int64_t wsecs = add_sat(full.in, add_sat(full.out, c.nwork > 0 ? full.work : 0)) / room + 1;
    // A slice only shrinks as its count grows, so the fit holds for every
    // count above one that fits and the first count that fits is found by
    // halving (the outputs of a record run to billions of lines).
    if (c.ow > 1) {
        wsecs = std::min(wsecs, c.ow);
        auto wslice_of = [&](int64_t s) { return (c.ow - 1) / s + 1; };
        const int64_t s = qk::gl::smallest_fitting(wsecs, c.ow, [&](int64_t k) {
            const int64_t wslice = wslice_of(k);
            return fits(c, Xs, c.h, std::min(c.w, c.ew + c.sw * (wslice - 1)), c.oh, wslice);
        });
        if (s <= c.ow) {
            p.wsecs = s;
            p.wslice = wslice_of(s);
            return p;
        }
        p.wsecs = c.ow;
        p.wslice = 1;
    }
    const int64_t cols = std::min(c.w, c.ew);
    auto hslice_of = [&](int64_t s) { return (c.oh - 1) / s + 1; };
    const int64_t hsecs = qk::gl::smallest_fitting(1, c.oh, [&](int64_t k) {
        const int64_t hslice = hslice_of(k);
        return fits(c, Xs, std::min(c.h, c.eh + c.sh * (hslice - 1)), cols, hslice, p.wslice);
    });
    if (hsecs <= c.oh) {
        p.hsecs = hsecs;
        p.hslice = hslice_of(hsecs);
        return p;
    }
    req(false, split_fn, c.asym ? kAsymValidLine : kSymValidLine, "valid");
    p.ok = false;
    return p;
}

// bytes per lane from every lane block (block stride B) into local memory
// at dst, in pieces one command can carry.
void copy_lane_bytes(local_addr_t dst, global_addr_t src, int64_t L, int64_t bytes, int64_t B) {
    constexpr int64_t kPiece = 32768;
    for (int64_t off = 0; off < bytes; off += kPiece) {
        const int64_t len = std::min(kPiece, bytes - off);
        const dim4 shape = d4(1, L, 1, len);
        const dim4 gs = d4(L * B, B, len, 1);
        dim4 ls;
        tpu_compact_stride(&ls, 0, &shape);
        tpu_gdma_cpy_S2L((local_addr_t)(dst + off), src + (uint64_t)off, &shape, &ls, &gs,
                         DT_INT8);
    }
}

// The coefficients of the section of Xs groups from group g0 on.
void load_section(const dw_cfg &c, const dw_plan &p, int64_t g0, int64_t Xs, int64_t cc) {
    const coeff_layout l = coeffs(c, Xs);
    const int64_t c0 = kLanes * g0;
    if (c.mode != 1 && c.mode != 2) {
        const dim4 wshape = d4(1, cc, c.kh, c.kw);
        dim4 ls;
        tpu_compact_stride(&ls, 0, &wshape);
        tpu_gdma_cpy_S2L((local_addr_t)l.wofs, c.weight + (uint64_t)(c0 * c.kk()), &wshape, &ls,
                         nullptr, c.wdt);
        if (c.has_bias) {
            const dim4 bshape = d4(1, cc, 1, 1);
            tpu_gdma_compact_S2L((local_addr_t)l.bias, c.bias + (uint64_t)(c0 * c.bias_es),
                                 &bshape, c.bdt);
        }
    } else {
        const int64_t L = std::min<int64_t>(c.C, kLanes);
        const int64_t B = c.wsize(c.X);
        if (p.csecs == 1) {
            copy_lane_bytes((local_addr_t)l.wofs, c.weight, L, B, B);
        } else {
            // Several sections (mode 2): the section's requantisation words,
            // bias words and weights, laid out as an image of Xs groups.
            const int64_t rq = ((Xs - 1) * 16 + 3) * 4;
            const int64_t rq_all = ((c.X - 1) * 16 + 3) * 4;
            copy_lane_bytes((local_addr_t)l.wofs, c.weight + (uint64_t)(64 * g0), L, rq, B);
            if (c.has_bias)
                copy_lane_bytes((local_addr_t)(l.wofs + rq),
                                c.weight + (uint64_t)(rq_all + 4 * g0), L, 4 * Xs, B);
            copy_lane_bytes((local_addr_t)(l.wofs + 4 * c.P(Xs)),
                            c.weight + (uint64_t)(4 * c.P(c.X) + g0 * c.kk()), L, Xs * c.kk(),
                            B);
        }
    }
    const dim4 cshape = d4(1, cc, 1, 1);
    if (c.kzp_pc)
        tpu_gdma_compact_S2L((local_addr_t)l.zp,
                             c.kzp + (uint64_t)(c0 * tpu_data_type_size(c.kzp_dt)), &cshape,
                             c.kzp_dt);
    if (c.pad_pc)
        tpu_gdma_compact_S2L((local_addr_t)l.padv, c.padg + (uint64_t)(2 * c0), &cshape,
                             DT_INT16);
}

// The shared geometry of both forms.
dw_cfg make_cfg(const char *func, int n, int C, int h, int w, const dim2 &kernel,
                const dim2 &stride, const dim2 &dilation, const padding_t &pad) {
    // Checked as one group with at least one channel; C < 1 returns after.
    const dim4 shape = {n, C >= 1 ? C : 1, h, w};
    qk::conv::check_geometry(QK_SRC_PATH, func, &shape, 1, shape.c, &kernel, &stride, &dilation,
                             &pad);
    dw_cfg c{};
    c.n = n;
    c.C = C;
    c.h = h;
    c.w = w;
    c.kh = kernel.h;
    c.kw = kernel.w;
    c.sh = stride.h;
    c.sw = stride.w;
    c.dh = dilation.h;
    c.dw = dilation.w;
    c.eh = (c.kh - 1) * c.dh + 1;
    c.ew = (c.kw - 1) * c.dw + 1;
    c.oh = qk::conv::out_len(h, pad.top, pad.bottom, c.kh, c.sh, c.dh);
    c.ow = qk::conv::out_len(w, pad.left, pad.right, c.kw, c.sw, c.dw);
    c.X = (C + kLanes - 1) / kLanes;
    c.kernel = kernel;
    c.stride = stride;
    c.dilation = dilation;
    c.pad = pad;
    return c;
}

// The local addresses of the slice buffers.
struct buffers {
    local_addr_t in[2], out[2], work[2];
    int64_t end;  // end of the last buffer
};

buffers place(const dw_cfg &c, const dw_plan &p) {
    const int64_t rows = std::min(c.h, c.eh + c.sh * (p.hslice - 1));
    const int64_t cols = std::min(c.w, c.ew + c.sw * (p.wslice - 1));
    const slice_bytes b = slice_size(c, p.Xs, rows, cols, p.hslice, p.wslice);
    buffers f{};
    int64_t at = abank(coeffs(c, p.Xs).end);
    f.in[0] = (local_addr_t)at;
    f.in[1] = (local_addr_t)(at += abank(b.in));
    f.out[0] = (local_addr_t)(at += abank(b.in));
    f.out[1] = (local_addr_t)(at += abank(b.out));
    f.end = at + b.out;
    at += abank(b.out);
    for (int i = 0; i < c.nwork; i++) {
        f.work[i] = (local_addr_t)at;
        f.end = at + b.work;
        at += abank(b.work);
    }
    return f;
}

void print_plan(const dw_cfg &c, const dw_plan &p) {
    qk::conv::print_secs("nsecs", c.n, "nslice", 1);
    qk::conv::print_secs("csecs", p.csecs, "cslice", p.csecs == 1 ? c.C : p.cslice);
    qk::conv::print_secs("hsecs", p.hsecs, "hslice", p.hslice);
    qk::conv::print_secs("wsecs", p.wsecs, "wslice", p.wslice);
}

// Per section: the coefficient loads outside any parallel section, then the
// slices through the pipeline; fill(buffer, shape, section groups) for a
// window with no input line, compute(slice, section groups, cc, in, out).
template <typename Fill, typename Compute>
void run_sections(const dw_cfg &c, const dw_plan &p, const buffers &f, Fill fill,
                  Compute compute) {
    const dim4 shape = d4(c.n, c.C, c.h, c.w);
    qk::conv::conv_args a =
        qk::conv::make_args(c.in, c.weight, c.bias, c.out, &shape, 1, (int)c.C, &c.kernel,
                            &c.stride, &c.dilation, &c.pad, false, false, 0.0f, false, c.idt,
                            c.odt, false);
    const qk::conv::walk_t walk = {c.n, p.hsecs, p.wsecs};
    int parity = 0;
    for (int64_t k = 0; k < p.csecs; k++) {
        const int64_t g0 = sec_start(c.X, p.csecs, k);
        const int64_t Xs = sec_len(c.X, p.csecs, k);
        const int64_t c0 = kLanes * g0;
        const int64_t cc = std::min(kLanes * Xs, c.C - c0);
        if (Xs <= 0 || cc <= 0) continue;
        if (tpu_is_parallel_state()) tpu_parallel_end();
        load_section(c, p, g0, Xs, cc);
        qk::conv::conv_args s = a;
        // In 64 unsigned bits: pads of 2^31 lines make an output plane of
        // 2^64 positions, whose address the model then refuses.
        s.in = c.in + (uint64_t)c0 * ((uint64_t)c.h * (uint64_t)c.w) * (uint64_t)a.es_in;
        s.out = c.out + (uint64_t)c0 * ((uint64_t)c.oh * (uint64_t)c.ow) * (uint64_t)a.es_out;
        s.ic_g = s.oc_g = cc;
        qk::conv::run_section(
            s, walk, 0, 0, cc, f.in, f.out, c.odt, &parity,
            [&](local_addr_t buf, const dim4 &sh) { fill(buf, sh, Xs); },
            [&](const slice_t &sl, local_addr_t ia, local_addr_t oa) {
                compute(sl, Xs, cc, ia, oa);
            });
    }
}

}  // namespace

void nodechip_depthwise_fix8b_normal(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t output_global_addr, int input_n, int input_c,
    int input_h, int input_w, int kh, int kw, int stride_h, int stride_w, int pad_top,
    int pad_bottom, int pad_left, int pad_right, int dilation_h, int dilation_w, int has_bias,
    int if_relu, int relu_upper_limit, int rshift, int mode, int input_sign, int weight_sign,
    int bias_sign, data_type_t output_dtype, round_mode_t round_mode) {
    const dim2 kernel = {kh, kw}, stride = {stride_h, stride_w}, dilation = {dilation_h, dilation_w};
    const padding_t pad = {pad_top, pad_bottom, pad_left, pad_right};
    dw_cfg c = make_cfg(kFnSym, input_n, input_c, input_h, input_w, kernel, stride, dilation, pad);
    if (input_c < 1 || input_n < 1) return;
    c.in = input_global_addr;
    c.weight = weight_global_addr;
    c.bias = bias_global_addr;
    c.out = output_global_addr;
    c.mode = mode;
    c.has_bias = has_bias != 0;
    c.bias_es = c.has_bias ? 4 : 0;
    c.idt = input_sign ? DT_INT8 : DT_UINT8;
    c.wdt = weight_sign ? DT_INT8 : DT_UINT8;
    c.bdt = bias_sign ? DT_INT32 : DT_UINT32;
    c.odt = output_dtype;
    const bool res_sign = input_sign || weight_sign || (has_bias && bias_sign);
    c.out_buf_dt = mode == 2 || (if_relu && output_dtype == DT_UINT16 && res_sign)
                       ? DT_INT32
                       : output_dtype;
    c.nwork = 0;
    c.asym = false;

    const dw_plan p = data_split(c);
    print_plan(c, p);
    if (!p.ok) return;
    const buffers f = place(c, p);
    if (!req(f.end <= (int64_t)tpu_local_mem_size_per_npu(), kFnSym, kSymLayoutLine,
             kSymLayoutExpr))
        return;
    if (mode == 1 && p.csecs > 1) {
        printf("[ERR] Not implement.");
        req(false, kFnSym, kSymNotImplLine, "0");
        return;
    }
    const scalar_t zero = qk::conv::cast_const(0.0f, c.idt);
    run_sections(
        c, p, f,
        [&](local_addr_t buf, const dim4 &sh, int64_t) {
            tpu_bdc_set_C(buf, zero, &sh, nullptr, c.idt);
        },
        [&](const slice_t &s, int64_t Xs, int64_t cc, local_addr_t ia, local_addr_t oa) {
            local_addr_t waddr = 0, baddr = 0;
            if (mode == 2)
                waddr = (local_addr_t)(4 * c.P(Xs));
            else if (mode == 1)
                waddr = c.has_bias ? (local_addr_t)(4 * Xs) : 0;
            else
                baddr = (local_addr_t)coeffs(c, Xs).bias;
            const dim4 ishape = d4(1, cc, s.rw.len, s.cw.len);
            nodechip_depthwise_fix8b_normal_local(
                ia, waddr, baddr, oa, oa, &ishape, (int)s.ohs, (int)s.ows, kh, kw, stride_h,
                stride_w, s.rw.pad_first, s.rw.pad_last, s.cw.pad_first, s.cw.pad_last,
                dilation_h, dilation_w, has_bias, if_relu, relu_upper_limit, rshift, mode == 2,
                input_sign, weight_sign, bias_sign, output_dtype, round_mode);
        });
}

void nodechip_depthwise_quant_asym_parallel(
    global_addr_t input_global_addr, global_addr_t weight_global_addr,
    global_addr_t bias_global_addr, global_addr_t kzp_global_addr, global_addr_t pad_global_addr,
    global_addr_t output_global_addr, const dim4 *input_shape, const dim2 *kernel,
    const dim2 *stride, const dim2 *dilation, const padding_t *pad, int has_bias,
    int kzp_is_const, int pad_is_const, int kzp_val, int pad_val, data_type_t input_dtype,
    data_type_t weight_dtype, data_type_t bias_dtype, data_type_t kzp_dtype,
    round_mode_t round_mode, int mode, int output_unsigned) {
    dw_cfg c = make_cfg(kFnAsym, input_shape->n, input_shape->c, input_shape->h, input_shape->w,
                        *kernel, *stride, *dilation, *pad);
    // The regions and the tile kernel handle matched forms only.
    if (!req((kzp_is_const != 0) == (pad_is_const != 0), kFnAsym, kAsymFormLine,
             "kzp_is_const == pad_is_const"))
        return;
    if (input_shape->c < 1 || input_shape->n < 1) return;
    c.in = input_global_addr;
    c.weight = weight_global_addr;
    c.bias = bias_global_addr;
    c.kzp = kzp_global_addr;
    c.padg = pad_global_addr;
    c.out = output_global_addr;
    c.mode = mode;
    c.has_bias = has_bias != 0;
    c.bias_es = c.has_bias ? tpu_data_type_size(bias_dtype) : 0;
    c.kzp_pc = !kzp_is_const;
    c.pad_pc = !pad_is_const;
    c.idt = input_dtype;
    c.wdt = weight_dtype;
    c.bdt = bias_dtype;
    c.kzp_dt = kzp_dtype;
    const bool all_unsigned = !tpu_is_data_type_signed(input_dtype) &&
                              !tpu_is_data_type_signed(weight_dtype) &&
                              !tpu_is_data_type_signed(kzp_dtype) &&
                              !(has_bias && tpu_is_data_type_signed(bias_dtype));
    const data_type_t rdt = all_unsigned && kzp_is_const && kzp_val == 0 ? DT_UINT32 : DT_INT32;
    c.odt = mode == 2 ? (output_unsigned ? DT_UINT8 : DT_INT8) : rdt;
    c.out_buf_dt = c.odt;
    c.nwork = mode == 2 ? 2 : 1;
    c.asym = true;

    const dw_plan p = data_split(c);
    print_plan(c, p);
    if (!p.ok) return;
    const buffers f = place(c, p);
    if (!req(f.end <= (int64_t)tpu_local_mem_size_per_npu(), kFnAsym, kAsymLayoutLine,
             kAsymLayoutExpr))
        return;
    if (mode == 1 && p.csecs > 1) {
        printf("[ERR] Not implement.");
        req(false, kFnAsym, kAsymNotImplLine, "0");
        return;
    }
    scalar_t padc;
    padc.s32 = pad_val;
    padc = tpu_cast(padc, c.idt, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
    run_sections(
        c, p, f,
        [&](local_addr_t buf, const dim4 &sh, int64_t Xs) {
            if (pad_is_const) {
                tpu_bdc_set_C(buf, padc, &sh, nullptr, c.idt);
            } else {
                // Every position of the line takes its channel's pad value,
                // where the section's values lie.
                const dim4 src_stride = d4(0, 1, 0, 0);
                tpu_bdc_cast(buf, (local_addr_t)coeffs(c, Xs).padv, &sh, nullptr, &src_stride,
                             c.idt, DT_INT16, RM_HALF_AWAY_FROM_ZERO);
            }
        },
        [&](const slice_t &s, int64_t Xs, int64_t cc, local_addr_t ia, local_addr_t oa) {
            const coeff_layout l = coeffs(c, Xs);
            local_addr_t waddr = (local_addr_t)l.wofs, baddr = (local_addr_t)l.bias, raddr = 0;
            if (mode == 1) {
                waddr = (local_addr_t)(l.wofs + (c.has_bias ? 4 * Xs : 0));
                baddr = (local_addr_t)l.wofs;
            } else if (mode == 2) {
                waddr = (local_addr_t)(l.wofs + 4 * c.P(Xs));
                baddr = (local_addr_t)(l.wofs + 4 * ((Xs - 1) * 16 + 3));
                raddr = (local_addr_t)l.wofs;
            }
            // The sum and the zero-point correction need areas of their own.
            const local_addr_t sum_at = mode == 2 ? f.work[1] : oa;
            const local_addr_t corr_at = f.work[0];
            const dim4 ishape = d4(1, cc, s.rw.len, s.cw.len);
            const padding_t spad = {s.rw.pad_first, s.rw.pad_last, s.cw.pad_first,
                                    s.cw.pad_last};
            nodechip_depthwise_quant_asym_local(
                ia, waddr, baddr, (local_addr_t)l.zp, (local_addr_t)l.padv, raddr, oa, sum_at,
                corr_at, 0, &ishape, kernel, stride, dilation, &spad, kzp_is_const,
                pad_is_const, kzp_val, pad_val, has_bias, mode == 2, output_unsigned,
                input_dtype, weight_dtype, kzp_dtype, bias_dtype, c.odt, round_mode);
        });
}

void qk::api_depthwise_fix8b_normal_body(const void *record) {
    qk_api_depthwise_fix8b_normal_t r;
    memcpy(&r, record, sizeof(r));
    const data_type_t odt = tpu_type_convert((qk_data_type_t)r.output_dtype);
    const round_mode_t rm = tpu_round_mode_convert((qk_round_mode_t)r.round_mode);
    nodechip_depthwise_fix8b_normal(
        r.input_global_addr, r.weight_global_addr, r.bias_global_addr, r.output_global_addr,
        r.input_n, r.input_c, r.input_h, r.input_w, r.kh, r.kw, r.stride_h, r.stride_w,
        r.pad_top, r.pad_bottom, r.pad_left, r.pad_right, r.dilation_h, r.dilation_w,
        (int)r.has_bias, (int)r.if_relu, r.relu_upper_limit, r.rshift, 0, (int)r.input_sign,
        (int)r.weight_sign, (int)r.bias_sign, odt, rm);
}
