// Point-pillar encoder in a kernel registered by name: the host writes a
// point cloud, the kernel copies its record from the payload and runs the
// encoder, and the host compares the channel-major map with a reference that
// decorates the points, runs the feature net with FP16 rounding and scatters
// the pillars into the canvas, all written plainly here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "layer_test_util.h"
#include "nodechip_pointpillars_pillar_encoder.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pointpillars_encoder_test {

namespace {

constexpr uint64_t kMem = 128ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kPoints = G, kCoords = G + (2ull << 20), kCounts = G + (5ull << 21),
                   kWeights = G + (3ull << 20), kScale = kWeights + 4096, kBias = kWeights + 8192,
                   kDecorated = G + (4ull << 20), kFeatures = G + (8ull << 20),
                   kIndices = G + (9ull << 20), kCanvas = G + (10ull << 20),
                   kOutput = G + (66ull << 20);
constexpr int kCells = QK_PILLAR_CANVAS_CELLS, kNx = 432, kNy = 496;
constexpr const char *kKernel = "pillar_encoder_e2e";
constexpr uint32_t kGuard = 0xeeeeeeeeu;

using qk_test::read_back;
using qk_test::write_global;

// v rounded to the nearest FP16 value, ties to even (finite range).
float h16(float v) {
    if (v == 0.0f) return v;
    int e;
    std::frexp(v, &e);
    // Spacing of the FP16 values around v; subnormals share 2^-24.
    const double ulp = std::ldexp(1.0, std::max(e - 11, -24));
    return (float)(std::nearbyint((double)v / ulp) * ulp);
}

void encoder_kernel(const void *payload) {
    zelk_api_pointpillars_pillar_encoder_t r;
    memcpy(&r, payload, sizeof(r));
    zelk_api_pointpillars_pillar_encoder(&r);
}

struct cloud {
    int n = 0;
    std::vector<float> points;    // n x 32 x 4
    std::vector<int32_t> coords;  // 64 ceil(n / 64) x 3
    std::vector<int32_t> counts;
    std::vector<float> w, scale, bias;
    float vs[3] = {4.0f, 0.01f, 0.01f}, off[3] = {-1.0f, 0.5f, -0.25f};
};

int round_up(int v, int a) { return (v + a - 1) / a * a; }

// Distinct cells, counts 1 .. 32, points near their pillar's centre, and
// zeros in the unused slots as the host pads them.
cloud make_cloud(int n, uint32_t seed) {
    cloud c;
    c.n = n;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int slots = std::max(64 * ((n + 63) / 64), 64);
    c.coords.assign((size_t)slots * 3, 0);
    c.counts.assign((size_t)std::max(n, 1), 0);
    c.points.assign((size_t)std::max(n, 1) * 128, 0.0f);
    std::vector<int> cells(kCells);
    for (int i = 0; i < kCells; i++) cells[i] = i;
    std::shuffle(cells.begin(), cells.end(), rng);
    for (int p = 0; p < n; p++) {
        const int cell = cells[p];
        c.coords[3 * p] = (int)(rng() % 2);
        c.coords[3 * p + 1] = cell / kNx;
        c.coords[3 * p + 2] = cell % kNx;
        c.counts[p] = 1 + (int)(rng() % 32);
        const float cx = c.coords[3 * p + 2] * 0.01f - 0.25f;
        const float cy = c.coords[3 * p + 1] * 0.01f + 0.5f;
        for (int q = 0; q < c.counts[p]; q++) {
            float *pt = &c.points[(size_t)p * 128 + 4 * q];
            pt[0] = cx + 0.2f * u(rng);
            pt[1] = cy + 0.2f * u(rng);
            pt[2] = 1.5f * u(rng);
            pt[3] = 0.5f + 0.5f * u(rng);
        }
    }
    c.w.resize(640);
    c.scale.resize(64);
    c.bias.resize(64);
    for (float &v : c.w) v = 0.5f * u(rng);
    for (float &v : c.scale) v = 1.0f + 0.5f * u(rng);
    for (float &v : c.bias) v = 0.2f * u(rng);
    return c;
}

// Ten features of every slot of pillar p; fp16 follows the half-precision
// decoration step by step.
std::vector<float> decorate(const cloud &c, int p, bool fp16) {
    const auto r = [&](float v) { return fp16 ? h16(v) : v; };
    const float *pts = &c.points[(size_t)p * 128];
    float sum[3] = {0, 0, 0};
    for (int q = 0; q < 32; q++)
        for (int k = 0; k < 3; k++) sum[k] += r(pts[4 * q + k]);
    const float div = (float)std::max(c.counts[p], 1);
    float mean[3], cen[3];
    for (int k = 0; k < 3; k++) mean[k] = r(sum[k] / div);
    for (int k = 0; k < 3; k++) {
        const float coord = r((float)c.coords[3 * p + k]);
        cen[2 - k] = r(r(coord * r(c.vs[k])) + r(c.off[k]));
    }
    std::vector<float> f(320);
    for (int q = 0; q < 32; q++) {
        const float m = q < c.counts[p] ? 1.0f : 0.0f;
        float *o = &f[(size_t)q * 10];
        for (int k = 0; k < 3; k++) {
            const float x = r(pts[4 * q + k]);
            o[k] = o[7 + k] = r(x - cen[k]) * m;
            o[4 + k] = r(x - mean[k]) * m;
        }
        o[3] = r(pts[4 * q + 3]) * m;
    }
    return f;
}

// The feature net on ten features per slot, FP16 where the engine rounds.
std::vector<float> features(const cloud &c, const std::vector<float> &dec) {
    std::vector<float> out(64);
    for (int ch = 0; ch < 64; ch++) {
        float best = 0.0f;
        for (int q = 0; q < 32; q++) {
            float acc = 0.0f;
            for (int k = 0; k < 10; k++) acc += h16(c.w[ch * 10 + k]) * h16(dec[q * 10 + k]);
            const float y = h16(h16(acc) * h16(c.scale[ch]) + h16(c.bias[ch]));
            best = std::max(best, y);
        }
        out[ch] = best;
    }
    return out;
}

zelk_api_pointpillars_pillar_encoder_t record(const cloud &c, int precision) {
    zelk_api_pointpillars_pillar_encoder_t r = {};
    r.points = kPoints;
    r.coordinates = kCoords;
    r.counts = kCounts;
    r.pfn_weights = kWeights;
    r.pfn_scale = kScale;
    r.pfn_bias = kBias;
    r.decorated = kDecorated;
    r.pillar_features = kFeatures;
    r.cell_indices = kIndices;
    r.canvas = kCanvas;
    r.output = kOutput;
    for (int k = 0; k < 3; k++) {
        r.voxel_size[k] = c.vs[k];
        r.offset[k] = c.off[k];
    }
    r.nx = kNx;
    r.points_per_pillar = 32;
    r.num_pillars = c.n;
    r.precision = precision;
    return r;
}

bool close_to(float got, float want) {
    return std::fabs(got - want) <= 1e-2f * std::fabs(want) + 5e-3f;
}

class PillarEncoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, encoder_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }

    // Writes the cloud and zeroed work buffers (sized for N rounded up to
    // 512) with a guard behind each, runs the kernel and returns the output.
    std::vector<float> run(const cloud &c, int precision) {
        const int padded = round_up(std::max(c.n, 1), 512);
        write_global(kPoints, c.points);
        write_global(kCoords, c.coords);
        write_global(kCounts, c.counts);
        write_global(kWeights, c.w);
        write_global(kScale, c.scale);
        write_global(kBias, c.bias);
        write_global(kDecorated, std::vector<float>((size_t)padded * 320, 0.0f));
        write_global(kDecorated + 1280ull * padded, std::vector<uint32_t>(16, kGuard));
        write_global(kFeatures, std::vector<float>((size_t)padded * 64, 0.0f));
        write_global(kFeatures + 256ull * padded, std::vector<uint32_t>(16, kGuard));
        write_global(kOutput, std::vector<uint32_t>((size_t)kCells * 64, 0x7fc00000u));
        write_global(kOutput + 256ull * kCells, std::vector<uint32_t>(16, kGuard));
        EXPECT_EQ(qk_test::kernel_request(kKernel, record(c, precision)), 0);
        EXPECT_EQ(read_back<uint32_t>(kDecorated + 1280ull * padded, 16),
                  std::vector<uint32_t>(16, kGuard));
        EXPECT_EQ(read_back<uint32_t>(kFeatures + 256ull * padded, 16),
                  std::vector<uint32_t>(16, kGuard));
        EXPECT_EQ(read_back<uint32_t>(kOutput + 256ull * kCells, 16),
                  std::vector<uint32_t>(16, kGuard));
        return read_back<float>(kOutput, (size_t)kCells * 64);
    }

    // The output against the reference: each pillar's features at its cell
    // (the later pillar of a shared cell wins), 0 elsewhere.
    void check(const cloud &c, const std::vector<float> &out, bool fp16,
               const std::vector<std::vector<float>> &feats) {
        std::vector<int> owner(kCells, -1);
        for (int p = 0; p < c.n; p++) {
            const uint32_t cell = (uint32_t)(c.coords[3 * p + 1] * kNx + c.coords[3 * p + 2]);
            if (cell < (uint32_t)kCells) owner[cell] = p;
        }
        (void)fp16;
        int bad = 0;
        for (int cell = 0; cell < kCells && bad < 5; cell++)
            for (int ch = 0; ch < 64 && bad < 5; ch++) {
                const float got = out[(size_t)ch * kCells + cell];
                const float want = owner[cell] < 0 ? 0.0f : feats[owner[cell]][ch];
                if (owner[cell] < 0 ? got != 0.0f : !close_to(got, want)) {
                    ADD_FAILURE() << "cell " << cell << " channel " << ch << " pillar "
                                  << owner[cell] << " got " << got << " want " << want;
                    bad++;
                }
            }
    }

    std::vector<std::vector<float>> reference(const cloud &c, bool fp16) {
        std::vector<std::vector<float>> f;
        for (int p = 0; p < c.n; p++) f.push_back(features(c, decorate(c, p, fp16)));
        return f;
    }
};

TEST_F(PillarEncoder, TwoChunksAndFiveBlocksInFp32) {
    const cloud c = make_cloud(2049, 1);
    const std::vector<float> out = run(c, 1);
    check(c, out, false, reference(c, false));
    // Both decoration chunks wrote their pillars.
    const std::vector<float> dec = read_back<float>(kDecorated, 2049ull * 320);
    for (int p = 0; p < 2049; p++) {
        const std::vector<float> want = decorate(c, p, false);
        for (int i = 0; i < 320; i++)
            ASSERT_NEAR(dec[(size_t)p * 320 + i], want[i], 1e-5f + 1e-6f * std::fabs(want[i]))
                << p << " " << i;
    }
    // The fifth block covers pillars 2048 to 2559: the zero rows past N give
    // ReLU of the bias.
    const std::vector<float> pf = read_back<float>(kFeatures, 2560ull * 64);
    for (int p : {2049, 2559})
        for (int ch = 0; ch < 64; ch++)
            ASSERT_EQ(pf[(size_t)p * 64 + ch], std::max(h16(c.bias[ch]), 0.0f)) << p << " " << ch;
}

TEST_F(PillarEncoder, HalfPrecisionDecorationGivesTheSameMap) {
    const cloud c = make_cloud(700, 2);
    const std::vector<float> out = run(c, 0);
    check(c, out, true, reference(c, true));
}

TEST_F(PillarEncoder, FullPillarSharedCellEmptyPillarAndStrayCells) {
    for (int precision : {1, 0}) {
        SCOPED_TRACE(precision);
        cloud c = make_cloud(300, 3 + (uint32_t)precision);
        c.counts[5] = 32;  // every mask value 1
        for (int q = 0; q < 32; q++) {
            float *pt = &c.points[5 * 128 + 4 * q];
            const float cx = c.coords[3 * 5 + 2] * 0.01f - 0.25f;
            const float cy = c.coords[3 * 5 + 1] * 0.01f + 0.5f;
            pt[0] = cx + 0.01f * (float)(q + 1);
            pt[1] = cy - 0.01f * (float)(q + 1);
            pt[2] = 0.1f * (float)(q + 1) + 0.05f;
            pt[3] = 0.75f;
        }
        c.coords[3 * 7 + 1] = c.coords[3 * 6 + 1];     // 6 and 7 share a cell
        c.coords[3 * 7 + 2] = c.coords[3 * 6 + 2];
        c.counts[9] = 0;                               // an empty pillar
        c.coords[3 * 11 + 1] = kNy;                    // index 214272
        c.coords[3 * 11 + 2] = 0;
        c.coords[3 * 12 + 1] = 0;                      // a negative index
        c.coords[3 * 12 + 2] = -5;
        const std::vector<float> points_before = c.points;
        const std::vector<float> out = run(c, precision);
        const auto ref = reference(c, precision == 0);
        check(c, out, precision == 0, ref);
        // The pillar with 32 points keeps all its slots.
        const std::vector<float> dec = read_back<float>(kDecorated + 1280ull * 5, 320);
        const std::vector<float> want5 = decorate(c, 5, precision == 0);
        for (int i = 0; i < 320; i++) {
            EXPECT_NE(want5[i], 0.0f) << i;
            EXPECT_NEAR(dec[i], want5[i], 1e-2f * std::fabs(want5[i])) << i;
        }
        // The empty pillar decorates to zeros and its cell holds ReLU(bias).
        EXPECT_EQ(read_back<float>(kDecorated + 1280ull * 9, 320), std::vector<float>(320, 0.0f));
        const int cell9 = c.coords[3 * 9 + 1] * kNx + c.coords[3 * 9 + 2];
        for (int ch = 0; ch < 64; ch++) {
            const float v = out[(size_t)ch * kCells + cell9];
            EXPECT_FALSE(std::isnan(v));
            EXPECT_EQ(v, std::max(h16(c.bias[ch]), 0.0f)) << ch;
        }
        // The shared cell holds one of its two pillars.
        const int cell6 = c.coords[3 * 6 + 1] * kNx + c.coords[3 * 6 + 2];
        bool is6 = true, is7 = true;
        for (int ch = 0; ch < 64; ch++) {
            const float v = out[(size_t)ch * kCells + cell6];
            is6 = is6 && close_to(v, ref[6][ch]);
            is7 = is7 && close_to(v, ref[7][ch]);
        }
        EXPECT_TRUE(is6 || is7);
        // The points are as the host wrote them.
        EXPECT_EQ(read_back<float>(kPoints, points_before.size()), points_before);
    }
}

TEST_F(PillarEncoder, NoPillarsGiveAZeroMap) {
    cloud c = make_cloud(0, 9);
    const std::vector<float> out = run(c, 1);
    size_t nonzero = 0;
    for (float v : out) nonzero += v != 0.0f;
    EXPECT_EQ(nonzero, 0u);
}

}  // namespace

}  // namespace host_pointpillars_encoder_test
