/*
 * One seed drives a whole run: run_lstm draws the tensors, writes them to global memory in the
 * request's type, posts the kernel by name and reads the outputs back beside the reference
 * computed from the same values; check_run then judges both. The shape helpers are shared by the
 * data, the placement and the reference, so a layout change has to be made in them and in the
 * reference's weight walk together. The node must be open and the kernel registered before a
 * request is posted, which the fixture's SetUp does.
 */
#ifndef QK_TESTS_HOST_LSTM_TEST_UTIL_H
#define QK_TESTS_HOST_LSTM_TEST_UTIL_H

// The LSTM layer run through a kernel registered by name that builds the
// tensor specs and the parameter record and calls the dynamic entry, and a
// double-precision LSTM written plainly (gates i, f, o, g; transposed
// weights; the three batch modes) to compare it with.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "host/zelk_test_util.h"
#include "nodechip_lstm.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace qk_test {

// T is the sequence length, B the batch size, L the layer count and D the directions, where 2
// means bidirectional. With has_bias false the bias tensor is still drawn and placed; the layer is
// told by the flag and the reference skips it.
struct lstm_case {
    int B, T, I, H;
    int mode = 0;
    int D = 1, L = 1;
    bool has_bias = true;
    bool oy = true, oyh = true, oyc = true;
};

// The bias and output flags keep their defaults here, so a test that wants fewer outputs or no
// bias clears them on the returned case.
inline lstm_case make_case(int B, int T, int I, int H, int mode = 0, int D = 1, int L = 1) {
    lstm_case c{B, T, I, H};
    c.mode = mode;
    c.D = D;
    c.L = L;
    return c;
}

// The tensors of one run, as the test writes them (FP32 values).
struct lstm_data {
    std::vector<float> X, H0, C0, W, bias;
};

struct lstm_result {
    std::vector<double> Y, YH, YC;
};

// Layer 0 reads X; a later layer reads the outputs of all directions side by side. With D = 2 and
// H = 3 that is 6 values a row.
inline int lstm_in_w(const lstm_case &c, int l) { return l == 0 ? c.I : c.D * c.H; }

// Each layer and direction owns in_w + H rows of 4 * H columns. For I = 2, H = 3, D = 1, L = 2
// this gives 5 * 12 + 6 * 12 = 132.
inline size_t lstm_weight_count(const lstm_case &c) {
    size_t n = 0;
    for (int l = 0; l < c.L; l++) n += (size_t)c.D * (lstm_in_w(c, l) + c.H) * 4 * c.H;
    return n;
}

// All tensors come from one generator in a fixed order, so a changed extent also changes the
// values of the tensors drawn after it.
inline lstm_data lstm_random(const lstm_case &c, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Multiples of 1/256 in [-1, 1]: exact in FP16 and BF16 too.
    auto fill = [&](size_t n, float scale) {
        std::vector<float> v(n);
        // A multiple of 1/256 up to 1 needs at most eight significant bits, which is what BF16
        // holds. The smallest non-zero magnitude, 1/256, is still a normal FP16 number, so
        // to_16bit needs no subnormal branch.
        for (float &x : v) x = std::round(u(g) * scale * 256.0f) / 256.0f;
        return v;
    };
    const size_t state = (size_t)c.L * c.D * c.B * c.H;
    lstm_data d;
    d.X = fill((size_t)c.T * c.B * c.I, 1.0f);
    d.H0 = fill(state, 0.5f);
    d.C0 = fill(state, 0.5f);
    d.W = fill(lstm_weight_count(c), 0.3f);
    d.bias = fill((size_t)c.L * c.D * 8 * c.H, 0.3f);
    return d;
}

// 16-bit codings of values that both formats hold exactly, and the value of
// any 16-bit element (subnormal FP16 included).
inline std::vector<uint16_t> to_16bit(const std::vector<float> &v, int dtype) {
    std::vector<uint16_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        uint32_t b;
        memcpy(&b, &v[i], 4);
        if (dtype == QK_DTYPE_BFP16) {
            // BF16 is the upper half of the FP32 pattern; dropping the lower half loses nothing
            // for the values lstm_random makes.
            out[i] = (uint16_t)(b >> 16);
            continue;
        }
        const uint32_t sign = (b >> 16) & 0x8000u;
        // Zero has exponent field 0, which the rebias below would turn negative, so it is coded
        // apart with its sign kept.
        if ((b & 0x7fffffffu) == 0) {
            out[i] = (uint16_t)sign;
            continue;
        }
        // Moves the exponent from bias 127 to bias 15: 0.5 has field 126, which becomes 14, giving
        // 0x3800. The result must lie in 1..30, since there is no clamping and no rounding of the
        // mantissa.
        const int e = (int)((b >> 23) & 0xff) - 127 + 15;
        out[i] = (uint16_t)(sign | (uint32_t)e << 10 | ((b >> 13) & 0x3ffu));
    }
    return out;
}

inline std::vector<double> from_16bit(const std::vector<uint16_t> &v, int dtype) {
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        if (dtype == QK_DTYPE_BFP16) {
            const uint32_t b = (uint32_t)v[i] << 16;
            float f;
            memcpy(&f, &b, 4);
            out[i] = f;
            continue;
        }
        // 0x3800 has e = 14 and m = 0, so 1024 * 2^-11 = 0.5. Field 0 covers zero and the
        // subnormals in steps of 2^-24. Field 31 gives infinity whatever the mantissa, which makes
        // max_abs_diff infinite against a finite reference.
        const int e = (v[i] >> 10) & 0x1f, m = v[i] & 0x3ff;
        const double mag = e == 0    ? std::ldexp((double)m, -24)
                           : e == 31 ? INFINITY
                                     : std::ldexp(1024.0 + m, e - 25);
        out[i] = (v[i] & 0x8000u) ? -mag : mag;
    }
    return out;
}

// Element offset of (t, b) of X, and of (t, b, d) of Y, by batch mode.
inline size_t lstm_x_at(const lstm_case &c, int t, int b) {
    // Mode 1 stores a batch row's steps together, the other modes a step's batch rows. With T = 4,
    // B = 2, I = 3, the row t = 1, b = 1 starts at 15 in mode 1 and at 9 otherwise.
    return c.mode == 1 ? ((size_t)b * c.T + t) * c.I : ((size_t)t * c.B + b) * c.I;
}

// Modes 0 and 1 keep the directions of one row adjacent; mode 2 stores the whole batch of one
// direction before the next. With T = 4, B = 2, D = 2, H = 3 and t = 1, b = 0, d = 1 the offsets
// are 15 in mode 0, 9 in mode 1 and 18 in mode 2.
inline size_t lstm_y_at(const lstm_case &c, int t, int b, int d) {
    const size_t DH = (size_t)c.D * c.H;
    switch (c.mode) {
        case 1: return ((size_t)b * c.T + t) * DH + (size_t)d * c.H;
        case 2: return (((size_t)t * c.D + d) * c.B + b) * c.H;
        default: return ((size_t)t * c.B + b) * DH + (size_t)d * c.H;
    }
}

// A sequence as rows: rows[t][b] is the input row (or the D * H outputs)
// of batch row b at step t.
using seq_rows = std::vector<std::vector<std::vector<double>>>;

// Removes the batch mode from the input, so the layer loops of the reference index by step and
// batch row alone.
inline seq_rows input_rows(const lstm_case &c, const std::vector<float> &X) {
    seq_rows in(c.T, std::vector<std::vector<double>>(c.B));
    for (int t = 0; t < c.T; t++)
        for (int b = 0; b < c.B; b++)
            in[t][b].assign(X.begin() + lstm_x_at(c, t, b), X.begin() + lstm_x_at(c, t, b) + c.I);
    return in;
}

inline seq_rows output_rows(const lstm_case &c) {
    return seq_rows(c.T,
                    std::vector<std::vector<double>>(c.B, std::vector<double>((size_t)c.D * c.H)));
}

// The last layer's rows into Y's layout.
inline void scatter_output(const lstm_case &c, const seq_rows &out, std::vector<double> &Y) {
    for (int t = 0; t < c.T; t++)
        for (int b = 0; b < c.B; b++)
            for (int d = 0; d < c.D; d++)
                for (int j = 0; j < c.H; j++)
                    Y[lstm_y_at(c, t, b, d) + j] = out[t][b][(size_t)d * c.H + j];
}

// acc[j] += sum over k < rows of v[k] * W[k][j] (W row-major, acc.size() columns).
inline void add_row_products(std::vector<double> &acc, const double *v, const float *W, int rows) {
    // The column count is taken from acc, so the caller must size it to 4 * H before the call; a
    // wrong size would also shift the start of each weight row.
    const size_t n = acc.size();
    for (int k = 0; k < rows; k++) {
        const double vk = v[k];
        const float *row = W + (size_t)k * n;
        for (size_t j = 0; j < n; j++) acc[j] += vk * row[j];
    }
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline lstm_result lstm_reference(const lstm_case &c, const lstm_data &v) {
    const int B = c.B, T = c.T, H = c.H, D = c.D, G = 4 * c.H;
    lstm_result r;
    r.Y.assign((size_t)T * B * D * H, 0.0);
    r.YH.assign((size_t)c.L * D * B * H, 0.0);
    r.YC.assign(r.YH.size(), 0.0);
    seq_rows in = input_rows(c, v.X);
    // Running offsets into the weights and the biases. They are not reset between layers or
    // directions, so the loops must visit both in storage order.
    size_t w = 0, bo = 0;
    for (int l = 0; l < c.L; l++) {
        const int in_w = lstm_in_w(c, l);
        seq_rows out = output_rows(c);
        for (int d = 0; d < D; d++) {
            // The input weights come first, in_w rows, and the recurrent weights follow, H rows.
            // With in_w = 2 and H = 3, Wrec starts at 24 and the next direction at 60.
            const float *Win = &v.W[w];
            const float *Wrec = Win + (size_t)in_w * G;
            w += (size_t)(in_w + H) * G;
            // Input biases and recurrent biases are two runs of 4 * H values, and the two are
            // summed below. Without bias the pointers stay null and are not read.
            const float *bin = c.has_bias ? &v.bias[bo] : nullptr;
            const float *brec = c.has_bias ? bin + G : nullptr;
            if (c.has_bias) bo += 2 * (size_t)G;
            // The initial and the final states share one layout, layer then direction then batch
            // row, so this offset serves H0, C0, YH and YC.
            const size_t so = ((size_t)l * D + d) * B * H;
            std::vector<double> h(v.H0.begin() + so, v.H0.begin() + so + (size_t)B * H);
            std::vector<double> cell(v.C0.begin() + so, v.C0.begin() + so + (size_t)B * H);
            for (int t = 0; t < T; t++) {
                // The second direction starts at the last step but stores its output at the step
                // it read, so both halves of an output row belong to the same input. Its final
                // state is therefore the one after step 0.
                const int p = d == 0 ? t : T - 1 - t;
                std::vector<double> hn((size_t)B * H);
                for (int b = 0; b < B; b++) {
                    // pre = h Wrec + brec + x Win + bin, row by row of the weights.
                    std::vector<double> pre(G, 0.0);
                    if (c.has_bias)
                        for (int j = 0; j < G; j++) pre[j] = (double)bin[j] + brec[j];
                    add_row_products(pre, &h[(size_t)b * H], Wrec, H);
                    add_row_products(pre, in[p][b].data(), Win, in_w);
                    for (int j = 0; j < H; j++) {
                        const double ig = sigmoid(pre[j]), fg = sigmoid(pre[H + j]),
                                     og = sigmoid(pre[2 * H + j]), gg = std::tanh(pre[3 * H + j]);
                        // The cell is updated in place, and the hidden value must use the new
                        // cell. That is sound because pre was already complete and the gates do
                        // not read the cell.
                        double &cc = cell[(size_t)b * H + j];
                        cc = cc * fg + ig * gg;
                        hn[(size_t)b * H + j] = og * std::tanh(cc);
                        out[p][b][(size_t)d * H + j] = hn[(size_t)b * H + j];
                    }
                }
                h = hn;
            }
            // Final states are kept for each layer and direction, whereas Y receives just the last
            // layer's rows after the loop.
            for (size_t i = 0; i < (size_t)B * H; i++) {
                r.YH[so + i] = h[i];
                r.YC[so + i] = cell[i];
            }
        }
        in = out;
    }
    scatter_output(c, in, r.Y);
    return r;
}

// What the registered kernel receives.
struct lstm_kernel_args {
    pytorch_lstm_param_t param;
    uint64_t X, H0, C0, W, Y, YH, YC;
    int32_t I, H;
};

inline void lstm_kernel(const void *p) {
    lstm_kernel_args a;
    // The record is copied out first, so its address need not be aligned for the struct.
    memcpy(&a, p, sizeof(a));
    tensor_spec_t in[4] = {}, out[3] = {};
    const uint64_t ins[4] = {a.X, a.H0, a.C0, a.W};
    for (int i = 0; i < 4; i++) {
        in[i].addr = ins[i];
        in[i].dtype = a.param.dtype;
        in[i].dims = 3;
    }
    // Just the last extent of X, H0 and C0 is filled in; the other extents stay 0, and the length
    // and batch size reach the layer through param.
    in[0].shape[2] = a.I;
    in[1].shape[2] = a.H;
    in[2].shape[2] = a.H;
    // Requested outputs are packed from the front: with Y switched off, YH stands in out[0] and YC
    // in out[1].
    int n = 0;
    if (a.param.output_y) out[n++].addr = a.Y;
    if (a.param.output_yh) out[n++].addr = a.YH;
    if (a.param.output_yc) out[n++].addr = a.YC;
    tpu_initialize();
    api_pytorch_lstm_global(in, out, &a.param);
    tpu_poll();
}

// Registration and lstm_request must use the same name, since the request finds the kernel by it.
constexpr const char *kLstmKernel = "lstm_test_kernel";

inline void register_lstm_kernel() { tpu_register_kernel_func(kLstmKernel, lstm_kernel); }

// Global placement of one run: every tensor on its own 4 KB boundary.
struct lstm_places {
    uint64_t X, H0, C0, W, bias, Y, YH, YC, buffer, end;
};

// Sizes are rounded up to whole pages and one more page is left free. 24 FP32 values take 96
// bytes, so the next tensor starts 0x2000 later; an empty tensor still moves the address by
// 0x1000.
inline lstm_places lstm_place(const lstm_case &c, int es) {
    uint64_t at = GLOBAL_MEM_START_ADDR + 0x1000;
    auto take = [&](size_t elems) {
        const uint64_t a = at;
        at += (elems * es + 0xfff) / 0x1000 * 0x1000 + 0x1000;
        return a;
    };
    const size_t state = (size_t)c.L * c.D * c.B * c.H;
    lstm_places p;
    p.X = take((size_t)c.T * c.B * c.I);
    p.H0 = take(state);
    p.C0 = take(state);
    p.W = take(lstm_weight_count(c));
    p.bias = take((size_t)c.L * c.D * 8 * c.H);
    p.Y = take((size_t)c.T * c.B * c.D * c.H);
    p.YH = take(state);
    p.YC = take(state);
    // Scratch for the layer, counted in elements of the request's type. For B = 2, T = 3, D = 1, H
    // = 4 it is 40 + 24 + 64 = 128 elements.
    p.buffer = take((size_t)5 * c.B * c.H + (size_t)c.T * c.B * c.D * c.H + (size_t)c.B * 8 * c.H);
    p.end = at;
    return p;
}

inline lstm_kernel_args lstm_args(const lstm_case &c, const lstm_places &p, int dtype) {
    lstm_kernel_args a = {};
    a.param.bias_global_addr = p.bias;
    a.param.buffer_global_addr = p.buffer;
    a.param.has_bias = c.has_bias;
    a.param.output_y = c.oy;
    a.param.output_yh = c.oyh;
    a.param.output_yc = c.oyc;
    a.param.seq_len = c.T;
    a.param.batch_size = c.B;
    a.param.batch_mode = c.mode;
    a.param.bidirectional = c.D == 2;
    a.param.num_layers = c.L;
    a.param.dtype = dtype;
    a.X = p.X;
    a.H0 = p.H0;
    a.C0 = p.C0;
    a.W = p.W;
    a.Y = p.Y;
    a.YH = p.YH;
    a.YC = p.YC;
    a.I = c.I;
    a.H = c.H;
    return a;
}

// The payload joins the kernel name and the arguments, and stays alive in p until the request
// returns.
inline int32_t lstm_request(const lstm_kernel_args &a) {
    const std::vector<uint8_t> p = zelk_payload(kLstmKernel, a);
    return qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
}

// Node 0 open with room for the sliced cases, the layer's kernel registered.
template <void (*Register)()>
class RecurrentHostTest : public ::testing::Test {
protected:
    // A failed open is fatal: the kernel is not registered and the test body is skipped.
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, 96ull << 20), 0);
        Register();
    }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }
};

using LstmHostTest = RecurrentHostTest<register_lstm_kernel>;

// One run: the tensors written in the request's type, every output
// guarded, the layer run, the requested outputs read back as doubles (the
// others empty, with whether their guard bytes survived) and the reference.
struct lstm_run {
    // The kept flags are filled for all outputs, but check_run reads one just when its output was
    // not requested.
    lstm_result got, want;
    bool y_kept = false, yh_kept = false, yc_kept = false;
};

inline void put_typed(uint64_t addr, const std::vector<float> &v, int dtype) {
    if (dtype == QK_DTYPE_FP32)
        write_global(addr, v);
    else
        write_global(addr, to_16bit(v, dtype));
}

inline std::vector<double> get_typed(uint64_t addr, size_t n, int dtype) {
    if (dtype != QK_DTYPE_FP32) return from_16bit(read_back<uint16_t>(addr, n), dtype);
    const std::vector<float> f = read_back<float>(addr, n);
    return std::vector<double>(f.begin(), f.end());
}

inline lstm_run run_lstm(const lstm_case &c, int dtype, uint32_t seed) {
    // The element size must match the type, as it sets both the placement and the number of guard
    // bytes.
    const int es = dtype == QK_DTYPE_FP32 ? 4 : 2;
    const lstm_data v = lstm_random(c, seed);
    const lstm_places p = lstm_place(c, es);
    put_typed(p.X, v.X, dtype);
    put_typed(p.H0, v.H0, dtype);
    put_typed(p.C0, v.C0, dtype);
    put_typed(p.W, v.W, dtype);
    put_typed(p.bias, v.bias, dtype);
    const size_t ny = (size_t)c.T * c.B * c.D * c.H, ns = (size_t)c.L * c.D * c.B * c.H;
    // The guards cover the output tensors themselves, so an output that was not asked for must
    // come back as unchanged 0xee bytes.
    const std::vector<uint8_t> gy(ny * es, 0xee), gs(ns * es, 0xee);
    write_global(p.Y, gy);
    write_global(p.YH, gs);
    write_global(p.YC, gs);
    lstm_run r;
    EXPECT_EQ(lstm_request(lstm_args(c, p, dtype)), QK_API_RESULT_OK);
    // The reference can use the FP32 values even for 16-bit runs, because the conversion on the
    // way to global memory was exact.
    r.want = lstm_reference(c, v);
    // An output that was not requested leaves its vector empty, so it must not be handed to the
    // difference functions, which index it by the reference's size.
    if (c.oy) r.got.Y = get_typed(p.Y, ny, dtype);
    if (c.oyh) r.got.YH = get_typed(p.YH, ns, dtype);
    if (c.oyc) r.got.YC = get_typed(p.YC, ns, dtype);
    r.y_kept = read_back<uint8_t>(p.Y, ny * es) == gy;
    r.yh_kept = read_back<uint8_t>(p.YH, ns * es) == gs;
    r.yc_kept = read_back<uint8_t>(p.YC, ns * es) == gs;
    return r;
}

// Largest difference, absolute or relative to the largest reference magnitude.
inline double max_abs_diff(const std::vector<double> &got, const std::vector<double> &want) {
    double m = 0;
    for (size_t i = 0; i < want.size(); i++) m = std::max(m, std::fabs(got[i] - want[i]));
    return m;
}

// The divisor is the largest reference magnitude of the whole tensor, not the element's own: want
// {0.5, -2} and got {0.6, -2} give 0.1 / 2 = 0.05. An all-zero reference divides by 1, leaving the
// absolute difference.
inline double max_rel_diff(const std::vector<double> &got, const std::vector<double> &want) {
    double top = 0;
    for (double w : want) top = std::max(top, std::fabs(w));
    return max_abs_diff(got, want) / (top > 0 ? top : 1.0);
}

// Checks a run: the requested outputs within tol (diff is max_abs_diff or
// max_rel_diff), the others untouched.
inline void check_run(const lstm_case &c, const lstm_run &r, double tol,
                      double (*diff)(const std::vector<double> &, const std::vector<double> &),
                      const std::string &what) {
    // The case must be the one the run was made with, as its flags choose between comparing values
    // and checking the guards.
    if (c.oy)
        EXPECT_LE(diff(r.got.Y, r.want.Y), tol) << what << ": Y";
    else
        EXPECT_TRUE(r.y_kept) << what << ": Y written";
    if (c.oyh)
        EXPECT_LE(diff(r.got.YH, r.want.YH), tol) << what << ": YH";
    else
        EXPECT_TRUE(r.yh_kept) << what << ": YH written";
    if (c.oyc)
        EXPECT_LE(diff(r.got.YC, r.want.YC), tol) << what << ": YC";
    else
        EXPECT_TRUE(r.yc_kept) << what << ": YC written";
}

}  // namespace qk_test

#endif
