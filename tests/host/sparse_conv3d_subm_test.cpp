// Submanifold sparse 3-D convolution in a kernel registered by name: the host
// posts the named kernel message, the firmware runs the layer on the engine
// threads and the host reads features, coordinates, pair table and counts
// back. References are written from the definition: a map of the active
// coordinates, and for each site and kernel offset the neighbour's features
// times the offset's weights. Features and weights are small integers, so
// every sum is exact whatever order the stages add in.
// labels: memory
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "nodechip_sparse_conv3d.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"
#include "sparse_conv3d_test_util.h"
#include "zelk_test_util.h"

namespace host_sparse_conv3d_subm_test {

namespace {

constexpr uint64_t kMem = 48ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kInFeat = G, kInCoor = G + (8ull << 20), kMult = G + (8ull << 20) + 0x10000,
                   kGivenTable = G + (9ull << 20), kGivenNum = G + (10ull << 20),
                   kWeight = G + (11ull << 20), kOutFeat = G + (12ull << 20),
                   kOutCoor = G + (13ull << 20), kTable = G + (14ull << 20),
                   kNum = G + (15ull << 20), kBuffer = G + (16ull << 20);
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_sparse_conv3d";
constexpr const char *kFunc = "nodechip_subm_sparse_conv3d_float";
constexpr uint32_t kGuard = 0xa5a5a5a5u;
constexpr int kGuardWords = 64;

struct subm_args {
    uint64_t in_feat, in_coor, given_table, given_num, weight, mult, buffer, out_feat, out_coor,
        table, num;
    int32_t N, batch, coor_dim, oc, ic, kernel_num;
    int32_t kernel[3], stride[3], pad[3], dilation[3];
    int32_t has_indices;
};

void subm_kernel(const void *p) {
    subm_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    const int reserved[3] = {0, 0, 0};
    nodechip_subm_sparse_conv3d_float(a.in_feat, a.in_coor, a.given_table, a.given_num, a.weight,
                                      a.mult, a.buffer, a.out_feat, a.out_coor, a.table, a.num,
                                      -1, a.N, a.batch, a.coor_dim, a.oc, a.ic, a.kernel_num, 0,
                                      a.kernel, a.stride, a.pad, a.dilation, false,
                                      a.has_indices != 0, reserved, DT_FP32);
    tpu_poll();
}

struct geometry {
    int N, grid;
    int kernel[3], pad[3], dil[3];
    int ic, oc;
    int K() const { return kernel[0] * kernel[1] * kernel[2]; }
    int Npad() const { return (N + 63) / 64 * 64; }
};

using coord = qk_test::sparse_coord;

// Unique random sites of the grid, integer features and weights.
struct problem {
    geometry g;
    std::vector<coord> sites;
    std::vector<float> feat, weight;  // N x ic; K x oc x ic
};

problem make_problem(const geometry &g, uint32_t seed) {
    return qk_test::random_problem<problem>(g, seed);
}

// The offset of kernel position k (row-major, the last dimension fastest).
coord offset_of(const geometry &g, int k) {
    const int idx[3] = {k / (g.kernel[1] * g.kernel[2]), k / g.kernel[2] % g.kernel[1],
                        k % g.kernel[2]};
    coord o;
    for (int d = 0; d < 3; d++) o[d] = g.pad[d] - idx[d] * g.dil[d];
    return o;
}

std::map<coord, int> index_of(const problem &p) {
    std::map<coord, int> at;
    for (int i = 0; i < p.g.N; i++) at[p.sites[i]] = i;
    return at;
}

// out[q] = sum over k of W_k x[site at q - o_k].
std::vector<float> reference_features(const problem &p) {
    const geometry &g = p.g;
    const std::map<coord, int> at = index_of(p);
    std::vector<float> out((size_t)g.N * g.oc, 0.0f);
    for (int q = 0; q < g.N; q++)
        for (int k = 0; k < g.K(); k++) {
            const coord o = offset_of(g, k);
            const coord src = {p.sites[q][0] - o[0], p.sites[q][1] - o[1], p.sites[q][2] - o[2]};
            const auto it = at.find(src);
            if (it == at.end()) continue;
            for (int oc = 0; oc < g.oc; oc++) {
                float sum = 0.0f;
                for (int ic = 0; ic < g.ic; ic++)
                    sum += p.weight[((size_t)k * g.oc + oc) * g.ic + ic] *
                           p.feat[(size_t)it->second * g.ic + ic];
                out[(size_t)q * g.oc + oc] += sum;
            }
        }
    return out;
}

// Pairs of row r: the sites p (increasing) whose neighbour p + o_r is active,
// and that neighbour's index.
struct pair_row {
    std::vector<int32_t> site, neighbour;
};

pair_row reference_pairs(const problem &p, int r) {
    const std::map<coord, int> at = index_of(p);
    const coord o = offset_of(p.g, r);
    pair_row row;
    for (int i = 0; i < p.g.N; i++) {
        const coord nb = {p.sites[i][0] + o[0], p.sites[i][1] + o[1], p.sites[i][2] + o[2]};
        const auto it = at.find(nb);
        if (it == at.end()) continue;
        row.site.push_back(i);
        row.neighbour.push_back(it->second);
    }
    return row;
}

subm_args args_of(const geometry &g) {
    subm_args a = {};
    a.in_feat = kInFeat;
    a.in_coor = kInCoor;
    a.weight = kWeight;
    a.mult = kMult;
    a.buffer = kBuffer;
    a.out_feat = kOutFeat;
    a.out_coor = kOutCoor;
    a.table = kTable;
    a.num = kNum;
    a.N = g.N;
    a.batch = 1;
    a.coor_dim = 3;
    a.oc = g.oc;
    a.ic = g.ic;
    a.kernel_num = g.K();
    for (int d = 0; d < 3; d++) {
        a.kernel[d] = g.kernel[d];
        a.stride[d] = 1;
        a.pad[d] = g.pad[d];
        a.dilation[d] = g.dil[d];
    }
    return a;
}

// Inputs into global memory; guard patterns after every output.
void write_inputs(const problem &p) {
    const geometry &g = p.g;
    std::vector<int32_t> coor;
    for (const coord &c : p.sites) coor.insert(coor.end(), {0, c[0], c[1], c[2]});
    qk_test::write_global(kInCoor, coor);
    // Keys 1024 x + 32 y + z: a neighbour coordinate of -2 .. 17 never takes
    // the key of an active site of a grid of at most 16.
    qk_test::write_global(kMult, std::vector<int32_t>{1024, 32, 1});
    qk_test::write_global(kInFeat, p.feat);
    qk_test::write_global(kWeight, p.weight);
    const std::vector<uint32_t> guard(kGuardWords, kGuard);
    const size_t rows = (size_t)(g.K() / 2 + 1);
    qk_test::write_global(kOutFeat, std::vector<uint32_t>((size_t)g.N * g.oc + kGuardWords, kGuard));
    qk_test::write_global(kOutCoor, std::vector<uint32_t>((size_t)g.N * 4 + kGuardWords, kGuard));
    qk_test::write_global(kTable,
                          std::vector<uint32_t>(2 * rows * g.Npad() + kGuardWords, kGuard));
    qk_test::write_global(kNum, std::vector<uint32_t>(rows + kGuardWords, kGuard));
}

void expect_guard(uint64_t addr, const char *what) {
    for (uint32_t v : qk_test::read_back<uint32_t>(addr, kGuardWords))
        ASSERT_EQ(v, kGuard) << what;
}

// What a run wrote, and the commands it issued by family.
struct outcome {
    int32_t ret = -1;
    std::vector<float> feat;
    std::vector<int32_t> coor, table, num;
    int bd = 0, gdma = 0, compares = 0,  // equality selects
        scatters = 0, gathers = 0;
};

outcome run(const geometry &g, const subm_args &a) {
    outcome r;
    {
        qk_test::SwitchGuard guard;
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        const std::vector<uint8_t> p = qk_test::zelk_payload("subm_conv3d_test", a);
        testing::internal::CaptureStdout();
        r.ret = qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
        testing::internal::GetCapturedStdout();
        forbid_store_cmd();
        for (size_t at = 0; at < rec.bd_words.size();) {
            const uint32_t *cmd = rec.bd_words.data() + at;
            at += get_cmd_bytesize(cmd, ENGINE_BD) / 4;
            r.bd++;
            if (get_reg_id_val(cmd, BD_FUNC_F) == BD_AR && get_reg_id_val(cmd, BD_EU_TYPE) == AR_SE)
                r.compares++;
        }
        for (size_t at = 0; at < rec.gdma_words.size();) {
            const uint32_t *cmd = rec.gdma_words.data() + at;
            at += get_cmd_bytesize(cmd, ENGINE_GDMA) / 4;
            r.gdma++;
            const uint64_t func = get_reg_id_val(cmd, GDMA_FUNC_F);
            if (func == GDMA_SCATTER) r.scatters++;
            if (func == GDMA_GATHER) r.gathers++;
        }
    }
    const size_t rows = (size_t)(g.K() / 2 + 1);
    r.feat = qk_test::read_back<float>(kOutFeat, (size_t)g.N * g.oc);
    r.coor = qk_test::read_back<int32_t>(kOutCoor, (size_t)g.N * 4);
    r.table = qk_test::read_back<int32_t>(kTable, 2 * rows * g.Npad());
    r.num = qk_test::read_back<int32_t>(kNum, rows);
    return r;
}

void expect_guards(const geometry &g) {
    const size_t rows = (size_t)(g.K() / 2 + 1);
    expect_guard(kOutFeat + 4ull * g.N * g.oc, "features");
    expect_guard(kOutCoor + 16ull * g.N, "coordinates");
    expect_guard(kTable + 8ull * rows * g.Npad(), "pair table");
    expect_guard(kNum + 4 * rows, "counts");
}

void expect_features(const problem &p, const outcome &r) {
    const std::vector<float> want = reference_features(p);
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(r.feat[i], want[i]) << "site " << i / p.g.oc << " channel " << i % p.g.oc;
    for (int i = 0; i < p.g.N; i++) {
        const int32_t row[4] = {0, p.sites[i][0], p.sites[i][1], p.sites[i][2]};
        for (int c = 0; c < 4; c++) ASSERT_EQ(r.coor[4 * i + c], row[c]) << i;
    }
}

// Row K / 2 pairs every slot with itself; every other row holds the plain
// neighbour search's pairs in its first count entries.
void expect_pairs(const problem &p, const outcome &r) {
    const int K = p.g.K(), rows = K / 2 + 1, Npad = p.g.Npad();
    ASSERT_EQ(r.num[K / 2], p.g.N);
    for (int h = 0; h < 2; h++)
        for (int j = 0; j < Npad; j++)
            ASSERT_EQ(r.table[((size_t)h * rows + K / 2) * Npad + j], j) << h << " " << j;
    for (int row = 0; row < K / 2; row++) {
        const pair_row want = reference_pairs(p, row);
        ASSERT_EQ(r.num[row], (int32_t)want.site.size()) << "row " << row;
        for (size_t i = 0; i < want.site.size(); i++) {
            ASSERT_EQ(r.table[(size_t)row * Npad + i], want.site[i]) << row << " " << i;
            ASSERT_EQ(r.table[((size_t)rows + row) * Npad + i], want.neighbour[i])
                << row << " " << i;
        }
    }
}

// Runs the problem with generated pairs and checks features, coordinates,
// pairs and guards against the references.
outcome run_and_check(const problem &p) {
    write_inputs(p);
    const outcome r = run(p.g, args_of(p.g));
    EXPECT_EQ(r.ret, 0);
    expect_features(p, r);
    expect_pairs(p, r);
    expect_guards(p.g);
    return r;
}

class SubmSparseConv3d : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        tpu_register_kernel_func("subm_conv3d_test", subm_kernel);
    }
    void TearDown() override { qk_host_close(0); }
};

TEST_F(SubmSparseConv3d, FeaturesPairsAndCoordinatesAgainstTheReference) {
    const geometry cases[] = {
        {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 8, 16},  // padded slots, two per lane
        {64, 4, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 8, 16},    // no padded slot, dense grid
        {1, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 3},     // one site in lane 0
        {300, 12, {3, 3, 3}, {2, 2, 2}, {2, 2, 2}, 5, 7},   // dilation 2
        {200, 16, {3, 1, 3}, {1, 0, 1}, {1, 1, 1}, 3, 70},  // flat kernel, channel slices
    };
    for (const geometry &g : cases) {
        SCOPED_TRACE(testing::Message() << "N " << g.N << " grid " << g.grid << " ic " << g.ic
                                        << " oc " << g.oc);
        const outcome r = run_and_check(make_problem(g, 7u + (uint32_t)g.N));
        EXPECT_GT(r.compares, 0);
    }
}

// The produced table and counts as inputs: the same outputs, no matching.
TEST_F(SubmSparseConv3d, GivenPairsGiveTheSameResult) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 8, 16};
    const problem p = make_problem(g, 11);
    write_inputs(p);
    const outcome first = run(g, args_of(g));
    ASSERT_EQ(first.ret, 0);
    qk_test::write_global(kGivenTable, first.table);
    qk_test::write_global(kGivenNum, first.num);
    write_inputs(p);
    subm_args a = args_of(g);
    a.has_indices = 1;
    a.given_table = kGivenTable;
    a.given_num = kGivenNum;
    const outcome second = run(g, a);
    ASSERT_EQ(second.ret, 0);
    EXPECT_EQ(second.feat, first.feat);
    EXPECT_EQ(second.coor, first.coor);
    EXPECT_EQ(second.table, first.table);
    EXPECT_EQ(second.num, first.num);
    EXPECT_EQ(second.compares, 0);
    EXPECT_GT(first.compares, 0);
    expect_features(p, second);
    expect_guards(g);
}

// 2000 sites (32 slots per lane) with 672 input channels leave no slice of
// whole offsets in local memory: rows per chunk R = 16, chunks of at most
// 1024 pairs, one output channel per slice.
TEST_F(SubmSparseConv3d, ChunkedOffsetsGiveTheReference) {
    const geometry g = {2000, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 672, 2};
    const outcome r = run_and_check(make_problem(g, 5));
    int chunks = 0;
    for (int k = 0; k < g.K(); k++) {
        const int row = k <= g.K() / 2 ? k : g.K() - 1 - k;
        chunks += (r.num[row] + 1023) / 1024;
    }
    EXPECT_EQ(r.scatters, g.oc * chunks);
    EXPECT_GT(r.scatters, g.oc * g.K());  // the centre and the busy offsets take two chunks
}

// Sites two apart along one axis have no neighbour at any offset but the
// centre: every other offset takes no pair and issues no chunk.
TEST_F(SubmSparseConv3d, OffsetsWithoutPairsIssueNoChunk) {
    const geometry g = {20, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 5};
    problem p = make_problem(g, 3);
    for (int i = 0; i < g.N; i++) p.sites[i] = {(2 * i) % 16, (2 * i) / 16 * 2, 3};
    const outcome r = run_and_check(p);
    for (int row = 0; row < g.K() / 2; row++) EXPECT_EQ(r.num[row], 0) << row;
    EXPECT_EQ(r.scatters, 1);  // the centre, one slice
    EXPECT_EQ(r.gathers, 0);   // the centre reads the input rows directly
}

// Kernels the symmetric matching does not describe still run inside every
// buffer.
TEST_F(SubmSparseConv3d, OtherKernelsStayInsideTheirBuffers) {
    const geometry cases[] = {
        {100, 16, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, 4, 6},
        {100, 16, {3, 3, 3}, {0, 0, 0}, {1, 1, 1}, 4, 6},
    };
    for (const geometry &g : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << g.kernel[0] << " pad " << g.pad[0]);
        const problem p = make_problem(g, 9);
        write_inputs(p);
        const outcome r = run(g, args_of(g));
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.num[g.K() / 2], g.N);
        expect_guards(g);
    }
}

TEST_F(SubmSparseConv3d, NoSitesIssueNothing) {
    const geometry g = {0, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 6};
    qk_test::write_global(kNum, std::vector<uint32_t>(16, kGuard));
    const outcome r = run(g, args_of(g));
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.bd + r.gdma, 0);
    for (uint32_t v : qk_test::read_back<uint32_t>(kNum, 16)) EXPECT_EQ(v, kGuard);
}

// With the switch off a coordinate dimension other than 3 issues nothing.
TEST_F(SubmSparseConv3d, CoordinateDimensionWithTheSwitchOff) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 6};
    write_inputs(make_problem(g, 1));
    subm_args a = args_of(g);
    a.coor_dim = 2;
    forbid_atomic_cmodel_assert();
    const outcome r = run(g, a);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(r.bd + r.gdma, 0);
    expect_guards(g);
}

// With the model switched off the selections count nothing: the stages issue
// the commands of empty selections and return.
TEST_F(SubmSparseConv3d, ModelSwitchedOffRunsThrough) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 6};
    write_inputs(make_problem(g, 4));
    outcome r;
    {
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        r = run(g, args_of(g));
    }
    ASSERT_EQ(r.ret, 0);
    EXPECT_GT(r.compares, 0);
    EXPECT_EQ(r.scatters, 1);  // the centre only
    for (int row = 0; row < g.K() / 2; row++) EXPECT_EQ(r.num[row], 0) << row;
    EXPECT_EQ(r.num[g.K() / 2], g.N);
}

TEST_F(SubmSparseConv3d, Refusals) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 4, 6};
    const problem p = make_problem(g, 2);
    write_inputs(p);
    // A given count past N, read by the processor.
    std::vector<int32_t> given(14, 0);
    given[0] = 101;
    qk_test::write_global(kGivenNum, given);
    const uint64_t end = G + kMem;
    struct refusal {
        const char *name;
        int coor_dim, kernel_num, has_indices;
        uint64_t num;
        int status;
        std::string re;
    };
    const std::string past_end = [&] {
        char b[96];
        snprintf(b, sizeof(b), "pair counts at 0x%llx, 56 bytes, leave global memory",
                 (unsigned long long)(end - 32));
        return std::string(b);
    }();
    const refusal cases[] = {
        {"coordinate dimension", 2, 27, 0, kNum, 233,
         qk_test::request_re(kPath, kFunc, "[0-9]+", "coor_dim == 3")},
        {"kernel_num", 3, -2, 0, kNum, 255,
         qk_test::assert_re(kPath, kFunc, "[0-9]+", "kernel_num > -2",
                            "kernel_num -2 leaves no pair row")},
        {"given count", 3, 27, 1, kNum, 255,
         qk_test::assert_re(kPath, kFunc, "[0-9]+", "counts[i] >= 0 && counts[i] <= N",
                            "given pair count 101 of row 0 is outside 0 .. 100")},
        {"counts output", 3, 27, 0, end - 32, 255,
         qk_test::assert_re(kPath, kFunc, "[0-9]+", "addr + 4 * count <= global memory end",
                            past_end)},
        {"given counts", 3, 27, 1, kNum, 255,
         qk_test::assert_re(kPath, kFunc, "[0-9]+", "addr + 4 * count <= global memory end",
                            past_end)},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        subm_args a = args_of(g);
        a.coor_dim = c.coor_dim;
        a.kernel_num = c.kernel_num;
        a.has_indices = c.has_indices;
        a.given_table = kGivenTable;
        a.given_num = strcmp(c.name, "given counts") == 0 ? end - 32 : kGivenNum;
        a.num = c.num;
        const std::vector<uint8_t> pl = qk_test::zelk_payload("subm_conv3d_test", a);
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ZELK, pl.data(), (uint32_t)pl.size())),
                    ::testing::ExitedWithCode(c.status), c.re.substr(1));
    }
}

}  // namespace

}  // namespace host_sparse_conv3d_subm_test
