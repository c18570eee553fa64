// The GRU end to end: a kernel registered by name posts the layer's record
// to the dynamic entry on the firmware thread; the host reads Y and YH back
// and compares them with a double-precision GRU written in the test (gates
// r, z, n as stored, transposed weights, h' = n + z (h - n)). The form taken
// shows in the notice the layer prints; the refusals end the process.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "host/layer_test_util.h"
#include "host/lstm_test_util.h"
#include "nodechip_gru.h"

namespace host_gru_end_to_end_test {

namespace {

using namespace qk_test;

// There is no newline at the end because the layer prints none: the exact output check finds "exit
// api_route" straight after this text.
constexpr const char *kMergeNotice = "can not merge weights, use normal gru instead";

struct gru_data {
    std::vector<float> X, H0, W, bias;
};

// For each layer and direction there are three gates, each with an input matrix of lstm_in_w by H
// and a hidden matrix of H by H. With an input width of 32 and H = 50 that gives 3 * (32 + 50) *
// 50 = 12300 floats. gru_random and gru_place both size W from this, so it has to agree with the
// offsets gru_reference walks.
size_t gru_weight_count(const lstm_case &c) {
    size_t n = 0;
    for (int l = 0; l < c.L; l++) n += (size_t)c.D * 3 * (lstm_in_w(c, l) + c.H) * c.H;
    return n;
}

// One generator feeds all four tensors, so the same case and seed give the same data. Changing the
// order of the fills or the size of one of them changes every value drawn after it.
gru_data gru_random(const lstm_case &c, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto fill = [&](size_t n, float scale) {
        std::vector<float> v(n);
        for (float &x : v) x = u(g) * scale;
        return v;
    };
    gru_data d;
    d.X = fill((size_t)c.T * c.B * c.I, 1.0f);
    d.H0 = fill((size_t)c.L * c.D * c.B * c.H, 0.5f);
    d.W = fill(gru_weight_count(c), 0.3f);
    // Bias is drawn even when has_bias is false. A run without bias then has nonzero values in
    // that region, and using them by mistake would show in the result.
    d.bias = fill((size_t)c.L * c.D * 6 * c.H, 0.3f);
    return d;
}

struct gru_out {
    std::vector<double> Y, YH;
};

// Computes the expected Y and YH in double, layer by layer, from the same flat arrays that are put
// into global memory. The rows one layer produces, with both directions side by side, become the
// input of the next.
gru_out gru_reference(const lstm_case &c, const gru_data &v) {
    const int B = c.B, T = c.T, H = c.H, D = c.D;
    gru_out r;
    r.Y.assign((size_t)T * B * D * H, 0.0);
    r.YH.assign((size_t)c.L * D * B * H, 0.0);
    seq_rows in = input_rows(c, v.X);
    // Running offsets into W and bias. They carry on across directions and layers, so the loops
    // must visit layers outermost and directions inside them, the order in which the weights are
    // stored.
    size_t w = 0, bo = 0;
    for (int l = 0; l < c.L; l++) {
        const int in_w = lstm_in_w(c, l);
        seq_rows out = output_rows(c);
        for (int d = 0; d < D; d++) {
            const float *Wi[3], *Wh[3], *bi[3] = {}, *bh[3] = {};
            // The three input matrices come first, then the three hidden ones. With in_w = 32 and
            // H = 50, Wi starts at 0, 1600 and 3200, Wh at 4800, 7300 and 9800, and the next
            // direction at 12300.
            for (int g = 0; g < 3; g++) Wi[g] = &v.W[w + (size_t)g * in_w * H];
            w += (size_t)3 * in_w * H;
            for (int g = 0; g < 3; g++) Wh[g] = &v.W[w + (size_t)g * H * H];
            w += (size_t)3 * H * H;
            if (c.has_bias) {
                // The three input biases precede the three hidden ones: with H = 20, bi lies at 0,
                // 20 and 40, bh at 60, 80 and 100.
                for (int g = 0; g < 3; g++) {
                    bi[g] = &v.bias[bo + (size_t)g * H];
                    bh[g] = &v.bias[bo + (size_t)(3 + g) * H];
                }
                bo += (size_t)6 * H;
            }
            // The same offset serves H0 and YH, which run by layer, then direction, then batch,
            // whatever the batch mode. With D = 2, B = 3 and H = 20, layer 1 starts at 120 and its
            // second direction at 180.
            const size_t so = ((size_t)l * D + d) * B * H;
            std::vector<double> h(v.H0.begin() + so, v.H0.begin() + so + (size_t)B * H);
            for (int t = 0; t < T; t++) {
                // The second direction walks the sequence from its end: with T = 4, step 0 reads
                // position 3. Its result is stored at that same position, so both halves of an
                // output row belong to the same input row.
                const int p = d == 0 ? t : T - 1 - t;
                std::vector<double> hn((size_t)B * H);
                for (int b = 0; b < B; b++) {
                    // xi[g] = x Wig + big, hh[g] = h Whg + bhg for every unit.
                    std::vector<double> xi[3], hh[3];
                    for (int g = 0; g < 3; g++) {
                        xi[g].assign(H, 0.0);
                        hh[g].assign(H, 0.0);
                        // The bias goes in first because add_row_products adds to what the vector
                        // already holds.
                        if (c.has_bias)
                            for (int j = 0; j < H; j++) {
                                xi[g][j] = bi[g][j];
                                hh[g][j] = bh[g][j];
                            }
                        add_row_products(xi[g], in[p][b].data(), Wi[g], in_w);
                        add_row_products(hh[g], &h[(size_t)b * H], Wh[g], H);
                    }
                    for (int j = 0; j < H; j++) {
                        const double rg = sigmoid(xi[0][j] + hh[0][j]);
                        const double zg = sigmoid(xi[1][j] + hh[1][j]);
                        // The reset gate scales the finished hidden product together with its
                        // bias, not the state before the multiplication. This is why xi and hh are
                        // kept apart until here.
                        const double ng = std::tanh(xi[2][j] + rg * hh[2][j]);
                        // zg near 1 keeps the old state and zg near 0 takes the candidate. With ng
                        // = 0.2, zg = 0.75 and an old state of 0.6 the result is 0.2 + 0.75 * 0.4
                        // = 0.5.
                        const double hv = ng + zg * (h[(size_t)b * H + j] - ng);
                        hn[(size_t)b * H + j] = hv;
                        out[p][b][(size_t)d * H + j] = hv;
                    }
                }
                h = hn;
            }
            // For the second direction this is the state after position 0, not after the last one.
            for (size_t i = 0; i < (size_t)B * H; i++) r.YH[so + i] = h[i];
        }
        in = out;
    }
    scatter_output(c, in, r.Y);
    return r;
}

// Runs on the firmware side. The record is copied out of the payload first, so its alignment there
// doesn't matter, and tpu_poll comes last so that the issued work is done before the host reads
// the outputs.
void gru_kernel(const void *p) {
    dyn_glu_global_spec_t rec;
    memcpy(&rec, p, sizeof(rec));
    tpu_initialize();
    api_gru_global(nullptr, nullptr, &rec);
    tpu_poll();
}

struct gru_places {
    uint64_t X, H0, W, bias, Y, YH, buffer;
};

gru_places gru_place(const lstm_case &c) {
    uint64_t at = GLOBAL_MEM_START_ADDR + 0x1000;
    auto take = [&](size_t elems) {
        const uint64_t a = at;
        // Sizes are rounded up to 4 KiB and one more page is left as a gap. 640 floats take 2560
        // bytes and advance the address by 8192; an empty tensor still advances it by 4096, so no
        // two regions share an address.
        at += (elems * 4 + 0xfff) / 0x1000 * 0x1000 + 0x1000;
        return a;
    };
    gru_places p;
    p.X = take((size_t)c.T * c.B * c.I);
    p.H0 = take((size_t)c.L * c.D * c.B * c.H);
    p.W = take(gru_weight_count(c));
    p.bias = take((size_t)c.L * c.D * 6 * c.H);
    p.Y = take((size_t)c.T * c.B * c.D * c.H);
    p.YH = take((size_t)c.L * c.D * c.B * c.H);
    // Room for two B by H states and one full Y: with B = 3, T = 4, D = 2 and H = 40 that is 240 +
    // 960 = 1200 floats.
    p.buffer = take((size_t)2 * c.B * c.H + (size_t)c.T * c.B * c.D * c.H);
    return p;
}

// Copies the case unchecked, so that the refusal cases can hand invalid sizes and modes to the
// layer. Fields not set here stay zero.
dyn_glu_global_spec_t gru_record(const lstm_case &c, const gru_places &p) {
    dyn_glu_global_spec_t r = {};
    r.has_bias = c.has_bias;
    r.output_y = c.oy;
    r.output_yh = c.oyh;
    r.seq_len = c.T;
    r.batch_size = c.B;
    r.input_size = c.I;
    r.hidden_size = c.H;
    r.batch_mode = c.mode;
    r.bidirectional = c.D == 2;
    r.num_layers = c.L;
    r.x_global_addr = p.X;
    r.h0_global_addr = p.H0;
    r.y_global_addr = p.Y;
    r.yh_global_addr = p.YH;
    r.weight_global_addr = p.W;
    r.bias_global_addr = p.bias;
    r.buffer_global_addr = p.buffer;
    return r;
}

// The name has to match the one given in register_gru_kernel.
int32_t gru_request(const dyn_glu_global_spec_t &r) {
    const std::vector<uint8_t> m = zelk_payload("gru_test_kernel", r);
    return qk_host_request(0, QK_API_ZELK, m.data(), (uint32_t)m.size());
}

void register_gru_kernel() { tpu_register_kernel_func("gru_test_kernel", gru_kernel); }

using GruEndToEnd = RecurrentHostTest<register_gru_kernel>;

struct gru_run {
    gru_out got, want;
    bool y_kept, yh_kept;
    std::string printed;
};

gru_run run_gru(const lstm_case &c, uint32_t seed) {
    const gru_data v = gru_random(c, seed);
    const gru_places p = gru_place(c);
    put_global(p.X, v.X);
    put_global(p.H0, v.H0);
    put_global(p.W, v.W);
    put_global(p.bias, v.bias);
    const size_t ny = (size_t)c.T * c.B * c.D * c.H, ns = (size_t)c.L * c.D * c.B * c.H;
    // Both outputs are guarded before the request, so that an output that was switched off can be
    // shown to be untouched afterwards.
    guard_global(p.Y, ny * 4);
    guard_global(p.YH, ns * 4);
    gru_run r;
    // Only the request is captured, since the tests compare or search this text for what the layer
    // prints.
    testing::internal::CaptureStdout();
    EXPECT_EQ(gru_request(gru_record(c, p)), QK_API_RESULT_OK);
    r.printed = testing::internal::GetCapturedStdout();
    r.want = gru_reference(c, v);
    const std::vector<float> y = get_global<float>(p.Y, ny), yh = get_global<float>(p.YH, ns);
    r.got.Y.assign(y.begin(), y.end());
    r.got.YH.assign(yh.begin(), yh.end());
    r.y_kept = guarded_global(p.Y, ny * 4);
    r.yh_kept = guarded_global(p.YH, ns * 4);
    return r;
}

// A requested output must lie within 2e-5 of the reference; one that was not requested must still
// hold its guard.
void check(const lstm_case &c, const gru_run &r, const std::string &what) {
    if (c.oy)
        EXPECT_LE(max_abs_diff(r.got.Y, r.want.Y), 2e-5) << what << ": Y";
    else
        EXPECT_TRUE(r.y_kept) << what << ": Y written";
    if (c.oyh)
        EXPECT_LE(max_abs_diff(r.got.YH, r.want.YH), 2e-5) << what << ": YH";
    else
        EXPECT_TRUE(r.yh_kept) << what << ": YH written";
}

// Both fallback notices contain "instead", so its absence means the merged form ran. too_large
// tells the two notices apart.
bool merged(const gru_run &r) { return r.printed.find("instead") == std::string::npos; }

bool too_large(const gru_run &r) {
    return r.printed.find("large tensor, use normal gru instead") != std::string::npos;
}

TEST_F(GruEndToEnd, MergedAndNormalForms) {
    for (int H : {50, 128}) {
        const lstm_case c = make_case(4, 5, 32, H);
        const gru_run r = run_gru(c, 1);
        EXPECT_LE(max_abs_diff(r.got.Y, r.want.Y), 1e-5) << H;
        EXPECT_LE(max_abs_diff(r.got.YH, r.want.YH), 1e-5) << H;
        EXPECT_TRUE(merged(r)) << H << ": " << r.printed;
    }
    const lstm_case c = make_case(4, 5, 32, 100);
    const gru_run r = run_gru(c, 2);
    EXPECT_LE(max_abs_diff(r.got.Y, r.want.Y), 1e-5);
    EXPECT_LE(max_abs_diff(r.got.YH, r.want.YH), 1e-5);
    // The whole output is compared, so one extra print fails the test.
    EXPECT_EQ(r.printed,
              std::string("QK_API_ZELK: qk_api_zelk\n") + kMergeNotice + "exit api_route\n");
}

TEST_F(GruEndToEnd, Table) {
    struct row {
        const char *what;
        lstm_case c;
        bool merged;
    };
    lstm_case only_yh = make_case(3, 4, 20, 24);
    only_yh.oy = false;
    lstm_case no_bias = make_case(3, 4, 20, 100, 1);
    no_bias.has_bias = false;
    const row rows[] = {
        {"mode 0", make_case(5, 4, 20, 24, 0), true},
        {"mode 1", make_case(5, 4, 20, 24, 1), true},
        {"mode 2", make_case(5, 4, 20, 24, 2), true},
        {"normal mode 1", make_case(3, 3, 20, 100, 1), false},
        {"normal mode 2", make_case(3, 3, 20, 100, 2), false},
        {"two bidirectional layers", make_case(3, 3, 16, 20, 0, 2, 2), true},
        {"two bidirectional layers, normal", make_case(2, 3, 16, 100, 0, 2, 2), false},
        {"mode 2, two bidirectional layers", make_case(3, 3, 16, 20, 2, 2, 2), true},
        {"three layers", make_case(2, 3, 12, 16, 1, 2, 3), true},
        {"only YH", only_yh, true},
        {"no bias, normal", no_bias, false},
        // The merged gate regions of 200 rows do not fit; the normal ones do.
        {"too large to merge", make_case(200, 1, 64, 640), false},
    };
    // Each row gets its own seed, so adding a row in the middle changes the data of the rows after
    // it.
    uint32_t seed = 20;
    for (const row &w : rows) {
        const gru_run r = run_gru(w.c, seed++);
        check(w.c, r, w.what);
        EXPECT_EQ(merged(r), w.merged) << w.what << ": " << r.printed;
        // The merged flag alone would also be false for the other notice, so this row checks the
        // reason as well.
        if (w.c.H == 640) {
            EXPECT_TRUE(too_large(r)) << r.printed;
        }
    }
}

// The runs are compared with each other for exact equality, without a tolerance; closeness to the
// reference is left to the other tests.
TEST_F(GruEndToEnd, RepeatedRunsGiveTheSameBytes) {
    const lstm_case c = make_case(3, 4, 16, 40, 0, 2, 2);
    const gru_run first = run_gru(c, 7);
    for (int i = 0; i < 3; i++) {
        const gru_run again = run_gru(c, 7);
        EXPECT_EQ(again.got.Y, first.got.Y);
        EXPECT_EQ(again.got.YH, first.got.YH);
    }
}

TEST_F(GruEndToEnd, NoStepWithTheSwitchOff) {
    for (int H : {24, 100}) {
        const lstm_case c = make_case(2, 0, 8, H);
        // Places and data come from a case with T = 1, so that Y has a region to guard although
        // the request itself has no step.
        const gru_places p = gru_place(make_case(2, 1, 8, H));
        const gru_data v = gru_random(make_case(2, 1, 8, H), 3);
        put_global(p.H0, v.H0);
        put_global(p.W, v.W);
        put_global(p.bias, v.bias);
        guard_global(p.Y, 4096);
        guard_global(p.YH, 2 * H * 4);
        // With the switch left on, the same kind of request ends the process, as the "T 0"
        // refusals expect. It is turned back on right after the request for whatever runs later in
        // this process.
        forbid_atomic_cmodel_assert();
        EXPECT_EQ(gru_request(gru_record(c, p)), QK_API_RESULT_OK);
        allow_atomic_cmodel_assert();
        EXPECT_TRUE(guarded_global(p.Y, 4096)) << H;
        // Without a step the initial state passes through unchanged, so YH must equal H0 exactly.
        EXPECT_EQ(get_global<float>(p.YH, 2 * H), v.H0) << H;
    }
}

using GruEndToEndDeathTest = GruEndToEnd;

TEST_F(GruEndToEndDeathTest, Refusals) {
    const std::string path = "firmware_core/src/global_layer/nodechip_gru";
    // Anchors each pattern at the start of the output. The helpers' patterns lose their first
    // character through substr(1) so that they can follow this text.
    const std::string head = "^" + re_escape("QK_API_ZELK: qk_api_zelk\n");
    struct refusal {
        const char *what;
        lstm_case c;
        int status;
        std::string re;
    };
    lstm_case none = make_case(2, 3, 8, 16);
    none.oy = none.oyh = false;
    lstm_case two_no_y = make_case(2, 3, 8, 16, 0, 1, 2);
    two_no_y.oy = false;
    // Status 255 goes with the assert_re patterns and 233 with the request_re ones. Numbers such
    // as "327" are matched literally, while "[0-9]+" accepts any number.
    const refusal cases[] = {
        {"two layers without Y", two_no_y, 255,
         head + assert_re(path, "nodechip_gru", "327", "numLayers == 1 || outputY",
                          "GRU not support numLayers>1 and no outputY")
                    .substr(1)},
        {"no output", none, 255,
         head + assert_re(path, "nodechip_gru", "326", "outputY || outputYh",
                          "GRU must have at least one output")
                    .substr(1)},
        {"mode 3", make_case(2, 3, 8, 16, 3), 255,
         head +
             assert_re(path, "nodechip_gru", "415", "false", "GRU unknown batch mode").substr(1)},
        {"mode 3, normal", make_case(2, 3, 8, 100, 3), 255,
         head + re_escape(kMergeNotice) +
             assert_re(path, "nodechip_gru_normal", "157", "false", "GRU unknown batch mode")
                 .substr(1)},
        {"T 0", make_case(2, 0, 8, 16), 233,
         head + request_re(path, "nodechip_gru", "586", "tpu_is_parallel_state()").substr(1)},
        {"T 0, normal", make_case(2, 0, 8, 100), 233,
         head + re_escape(kMergeNotice) +
             request_re(path, "nodechip_gru_normal", "287", "tpu_is_parallel_state()").substr(1)},
        {"normal too large", make_case(2, 3, 10000, 100), 233,
         head + re_escape(kMergeNotice) +
             request_re(path, "nodechip_gru_normal", "122",
                        "localAddr[i] <= (unsigned int)tpu_local_mem_size_per_npu()")
                 .substr(1)},
        {"input past the int range", make_case(2, 3, INT32_MAX, 16), 233,
         head + re_escape("large tensor, use normal gru instead") +
             request_re(path, "nodechip_gru_normal", "122",
                        "localAddr[i] <= (unsigned int)tpu_local_mem_size_per_npu()")
                 .substr(1)},
        {"B 0", make_case(0, 3, 8, 16), 255,
         head + assert_re(path, "nodechip_gru", "[0-9]+",
                          "batch_size > 0 && input_size > 0 && hidden_size > 0", "none.")
                    .substr(1)},
    };
    // All refusals share the addresses of one small valid case, and no tensor data is written, as
    // each request should end before it needs any.
    const gru_places p = gru_place(make_case(2, 3, 8, 16));
    // EXPECT_EXIT runs each request in a child process, so the exit does not stop the loop. In the
    // check after the loop, 4 * (1 << 30) is 4294967296, above the limit of 2147483647.
    for (const refusal &r : cases)
        EXPECT_EXIT(QK_DEATH(gru_request(gru_record(r.c, p))), testing::ExitedWithCode(r.status),
                    r.re)
            << r.what;
    // Gate widths past the int range: refused whatever the switch.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    gru_request(gru_record(make_case(2, 3, 8, 1 << 30), p));
                }),
                testing::ExitedWithCode(255),
                head + assert_re(path, "nodechip_gru", "[0-9]+", "4 * hidden_size <= (2147483647)",
                                 "none.")
                           .substr(1));
}

}  // namespace

}  // namespace host_gru_end_to_end_test
