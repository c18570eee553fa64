// The regular sparse 3-D convolution and the two entries of the dynamic
// runtime, in kernels registered by name that build the tensor specs and the
// record: the host posts the named kernel message, the firmware runs the
// entry on the engine threads and the host reads the outputs and the record
// back. References are written from the definitions: every site and offset
// proposes (c + pad - k * dilation) / stride, kept on the stride grid and
// inside the output shape; the unique kept coordinates sorted by key are the
// output sites, each summing W_k times the features of the sites proposing
// it. Features and weights are small integers, so every sum is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "nodechip_sparse_conv3d.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"
#include "sparse_conv3d_test_util.h"
#include "zelk_test_util.h"

namespace host_sparse_conv3d_entries_test {

namespace {

// Global memory opened for each test. The addresses below carve it into fixed regions; input
// features sit last, at 26 MiB, which leaves them 6 MiB. The largest case here needs 1200 * 700 *
// 4 bytes, about 3.4 million.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kInFeat = G + (26ull << 20), kInCoor = G + (1ull << 20), kMult = G + (2ull << 20),
                   kWeight = G + (3ull << 20), kOutFeat = G + (4ull << 20),
                   kOutCoor = G + (5ull << 20), kTable = G + (6ull << 20),
                   kNum = G + (7ull << 20), kRecord = G + (8ull << 20),
                   kBuffer = G + (10ull << 20), kGather = G + (20ull << 20);
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_sparse_conv3d";
// Fill pattern for output regions. Read as a float it is no whole number, so a sum of integer
// products cannot produce it.
constexpr uint32_t kGuard = 0xa5a5a5a5u;
constexpr int kGuardWords = 64;

// ---------------------------------------------------------------------------
// Kernels: the entry with specs built from the addresses, then the record
// copied to kRecord for the host to read.

struct entry_args {
    // Slots an entry does not use stay 0. Slot order depends on the entry, see normal_args and
    // subm_args.
    uint64_t inputs[6];
    uint64_t outputs[4];
    int32_t n_inputs, N;
    // Raw bytes, so one argument type carries either record. The builders copy sizeof(r) in
    // without a check, so a record that grows past 128 bytes needs a larger array here.
    uint8_t record[128];
};

// Every tensor gets the same dtype and row count, the integer ones included. shape[0] is the way N
// reaches the entry, since the record builders here set no site count.
tensor_spec_t spec_of(uint64_t addr, int rows) {
    tensor_spec_t s = {};
    s.addr = addr;
    s.dtype = QK_DTYPE_FP32;
    s.dims = 2;
    s.shape[0] = rows;
    return s;
}

// Entry is a template argument so that each instantiation is a plain kernel function that can be
// registered by name. Size is the length of that entry's record, the part of a.record sent back to
// the host.
template <int (*Entry)(const tensor_spec_t *, const tensor_spec_t *, void *), size_t Size>
void entry_kernel(const void *p) {
    entry_args a;
    // The posted bytes are const, while the entry takes a writable record and updates it, so the
    // kernel works on its own copy.
    memcpy(&a, p, sizeof(a));
    tensor_spec_t in[6], out[4];
    for (int i = 0; i < 6; i++) in[i] = spec_of(a.inputs[i], a.N);
    for (int i = 0; i < 4; i++) out[i] = spec_of(a.outputs[i], a.N);
    tpu_initialize();
    Entry(in, out, a.record);
    // Waits for the engines, so the outputs are complete when the host reads them after the
    // request returns.
    tpu_poll();
    // Must follow the entry, which stores output_num in this local copy. The host cannot see the
    // kernel's stack, so global memory carries the record back.
    memcpy(tpu_global_mem_addr(kRecord), a.record, Size);
}

struct sort_args {
    // The tests fill this by position, with the destination first.
    uint64_t dst, src;
    int32_t count;
};

void sort_kernel(const void *p) {
    sort_args a;
    memcpy(&a, p, sizeof(a));
    // Despite the u32 in the name, ProcessorSortAscendingAsInt32 expects signed order.
    global_mem_sort_cpu_u32(a.dst, a.src, a.count);
}

// ---------------------------------------------------------------------------
// Problems and references.

using coord = qk_test::sparse_coord;

// The cases initialise this by position, so the field order is part of every table below.
struct geometry {
    int N, grid;
    // out_shape is an exclusive bound on each axis: a size of 8 admits coordinates 0 to 7, and a
    // size of 0 admits none.
    int kernel[3], stride[3], pad[3], dil[3], out_shape[3];
    int ic, oc;
    int K() const { return kernel[0] * kernel[1] * kernel[2]; }
};

struct problem {
    geometry g;
    std::vector<coord> sites;
    // feat is N x ic. weight is K x oc x ic with the input channel running fastest: with ic 6 and
    // oc 5, offset 13, output channel 2, input channel 4 is at (13 * 5 + 2) * 6 + 4 = 406.
    std::vector<float> feat, weight;
};

problem make_problem(const geometry &g, uint32_t seed) {
    return qk_test::random_problem<problem>(g, seed);
}

// Handed to the firmware through kMult, and repeated as literals in key_of, so the two must change
// together. Output coordinates stay below 32 in these tests, which makes keys unique and orders
// them by first, then second, then third axis.
const int32_t kMultipliers[3] = {1024, 32, 1};
// For example (1, 2, 3) gives 1024 + 64 + 3 = 1091.
int64_t key_of(const coord &c) { return 1024ll * c[0] + 32ll * c[1] + c[2]; }

// The proposal of site i at offset k, when it is kept.
bool proposal(const problem &p, int i, int k, coord *q) {
    const geometry &g = p.g;
    // Splits k into one index per axis, the last axis running fastest. In a 3x3x3 kernel k = 14
    // gives (1, 1, 2), and k = 13 gives the centre (1, 1, 1).
    const int idx[3] = {k / (g.kernel[1] * g.kernel[2]), k / g.kernel[2] % g.kernel[1],
                        k % g.kernel[2]};
    for (int d = 0; d < 3; d++) {
        // With stride 2, pad 1 and dilation 1, coordinate 5 gives t = 6, 5, 4 for indices 0, 1, 2:
        // the first becomes 3, the second is off the grid and the third becomes 2.
        const int t = p.sites[i][d] + g.pad[d] - idx[d] * g.dil[d];
        // The sign test is needed as well as the remainder: t = -2 with stride 2 has remainder 0
        // and would pass as coordinate -1. A rejection may leave q partly filled, so callers read
        // q only after true.
        if (t < 0 || t % g.stride[d] != 0 || t / g.stride[d] >= g.out_shape[d]) return false;
        (*q)[d] = t / g.stride[d];
    }
    return true;
}

struct reference {
    std::vector<coord> sites;  // sorted by key
    std::vector<float> feat;   // output sites x oc
};

// Works in two passes over the same proposals. The first finds the unique output sites, whose
// order fixes the row numbers; the second adds each proposal's contribution to its row.
reference reference_of(const problem &p) {
    const geometry &g = p.g;
    // An ordered map, so walking it below yields the sites sorted by key.
    std::map<int64_t, coord> unique;
    for (int i = 0; i < g.N; i++)
        for (int k = 0; k < g.K(); k++) {
            coord q;
            // A coordinate proposed again overwrites its entry with the same value, which is what
            // merges duplicates.
            if (proposal(p, i, k, &q)) unique[key_of(q)] = q;
        }
    reference r;
    std::map<int64_t, int> row;
    for (const auto &[key, q] : unique) {
        row[key] = (int)r.sites.size();
        r.sites.push_back(q);
    }
    // Rows start at zero because several proposals may add to one row.
    r.feat.assign(r.sites.size() * g.oc, 0.0f);
    for (int i = 0; i < g.N; i++)
        for (int k = 0; k < g.K(); k++) {
            coord q;
            if (!proposal(p, i, k, &q)) continue;
            // The first pass saw this same proposal, so the key is present and the lookup adds no
            // new row.
            const int o = row[key_of(q)];
            for (int oc = 0; oc < g.oc; oc++) {
                float sum = 0.0f;
                for (int ic = 0; ic < g.ic; ic++)
                    sum += p.weight[((size_t)k * g.oc + oc) * g.ic + ic] *
                           p.feat[(size_t)i * g.ic + ic];
                // The integer values keep float addition exact, so the order of adding here need
                // not match the firmware's for the equality checks to hold.
                r.feat[(size_t)o * g.oc + oc] += sum;
            }
        }
    return r;
}

// The sites known before the offset that first overflows max_output_num and
// the new sites it brings: the generator's refusal numbers.
std::pair<int, int> overflow_of(const problem &p, int max_output_num) {
    // Sites accepted from the offsets before k.
    std::set<int64_t> known;
    for (int k = 0; k < p.g.K(); k++) {
        std::set<int64_t> fresh;
        for (int i = 0; i < p.g.N; i++) {
            coord q;
            // Counts a coordinate as new only if no earlier offset brought it; the set keeps it
            // from counting twice within this offset.
            if (proposal(p, i, k, &q) && !known.count(key_of(q))) fresh.insert(key_of(q));
        }
        // Tested before fresh is merged, so the pair describes the state at the refusal. With a
        // limit of 50, 40 known sites and 12 new ones return {40, 12}.
        if (known.size() + fresh.size() > (size_t)max_output_num)
            return {(int)known.size(), (int)fresh.size()};
        known.insert(fresh.begin(), fresh.end());
    }
    // The limit is never exceeded. RegularRefusals asserts against this value before it builds a
    // message from the pair.
    return {-1, -1};
}

void write_inputs(const problem &p) {
    std::vector<int32_t> coor;
    // Coordinate rows are four words, a leading 0 and then the three axes. expect_reference
    // expects the same layout in the output.
    for (const coord &c : p.sites) coor.insert(coor.end(), {0, c[0], c[1], c[2]});
    qk_test::write_global(kInCoor, coor);
    qk_test::write_global(kMult, std::vector<int32_t>(kMultipliers, kMultipliers + 3));
    qk_test::write_global(kInFeat, p.feat);
    qk_test::write_global(kWeight, p.weight);
}

void write_guards(uint64_t addr, size_t words) {
    // Fills the output region itself and 64 words behind it, so the guard check also works when
    // the entry writes fewer rows than the region holds.
    qk_test::write_global(addr, std::vector<uint32_t>(words + kGuardWords, kGuard));
}

void expect_guard(uint64_t addr, const char *what) {
    // addr is the first word past the expected output, so a single extra word written there is
    // reported.
    for (uint32_t v : qk_test::read_back<uint32_t>(addr, kGuardWords)) ASSERT_EQ(v, kGuard) << what;
}

normal_sparse_conv3d_global_param_t normal_record(const geometry &g, int max_output_num) {
    normal_sparse_conv3d_global_param_t r = {};
    r.buffer_addr = kBuffer;
    r.gather_buffer_addr = kGather;
    r.max_output_num = max_output_num;
    r.coor_dim = 3;
    r.kernel_num = g.K();
    r.output_c = g.oc;
    r.input_c = g.ic;
    // A value the runs should replace: in the test without output sites, reading 0 shows that the
    // entry stored the count.
    r.output_num = 77;
    for (int d = 0; d < 3; d++) {
        r.kernel[d] = g.kernel[d];
        r.stride[d] = g.stride[d];
        r.pad[d] = g.pad[d];
        r.dilation[d] = g.dil[d];
        r.output_shape[d] = g.out_shape[d];
    }
    r.dtype = QK_DTYPE_FP32;
    return r;
}

entry_args normal_args(const geometry &g, const normal_sparse_conv3d_global_param_t &r) {
    entry_args a = {};
    // The regular entry takes the weights in slot 2 and the multipliers in slot 3. Slots 4 and 5
    // keep address 0.
    const uint64_t in[4] = {kInFeat, kInCoor, kWeight, kMult};
    memcpy(a.inputs, in, sizeof(in));
    a.outputs[0] = kOutFeat;
    a.outputs[1] = kOutCoor;
    a.n_inputs = 4;
    a.N = g.N;
    memcpy(a.record, &r, sizeof(r));
    return a;
}

int32_t post(const char *name, const entry_args &a) {
    const std::vector<uint8_t> p = qk_test::zelk_payload(name, a);
    // Captured output is discarded, which keeps kernel prints out of the test log. The capture has
    // to be closed before the next one starts.
    testing::internal::CaptureStdout();
    const int32_t ret = qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());
    testing::internal::GetCapturedStdout();
    return ret;
}

struct normal_outcome {
    normal_sparse_conv3d_global_param_t record;
    std::vector<float> feat;
    std::vector<int32_t> coor;
};

// Runs the regular entry and reads back the record and the rows it names.
normal_outcome run_normal(const geometry &g, const normal_sparse_conv3d_global_param_t &r) {
    // The largest output shape in these tests is 16 * 16 * 16 = 4096 cells, so this covers any
    // possible number of unique output sites and matches the capacity the callers pass.
    const size_t cap = 4096;
    write_guards(kOutFeat, cap * g.oc);
    write_guards(kOutCoor, cap * 4);
    EXPECT_EQ(post("normal_sparse_entry_test", normal_args(g, r)), 0);
    normal_outcome o;
    const std::vector<uint8_t> rec = qk_test::read_back<uint8_t>(kRecord, sizeof(o.record));
    memcpy(&o.record, rec.data(), sizeof(o.record));
    // The entry's own count decides how many rows are read. expect_reference compares it with the
    // reference before it indexes those rows.
    const int n = o.record.output_num;
    o.feat = qk_test::read_back<float>(kOutFeat, (size_t)n * g.oc);
    o.coor = qk_test::read_back<int32_t>(kOutCoor, (size_t)n * 4);
    return o;
}

void expect_reference(const problem &p, const normal_outcome &o) {
    const reference want = reference_of(p);
    // Has to be a fatal check, since the loops below index o.coor and o.feat by the reference's
    // row count.
    ASSERT_EQ(o.record.output_num, (int32_t)want.sites.size());
    EXPECT_EQ(o.record.kernel[0], p.g.kernel[0]);  // the word after output_num
    for (size_t r = 0; r < want.sites.size(); r++) {
        const int32_t row[4] = {0, want.sites[r][0], want.sites[r][1], want.sites[r][2]};
        for (int c = 0; c < 4; c++) ASSERT_EQ(o.coor[4 * r + c], row[c]) << "row " << r;
    }
    for (size_t i = 0; i < want.feat.size(); i++)
        ASSERT_EQ(o.feat[i], want.feat[i]) << "row " << i / p.g.oc << " channel " << i % p.g.oc;
    const size_t n = want.sites.size();
    // Byte offsets just past the last row: 4 bytes for each of oc floats, and 16 bytes for the
    // four words of a coordinate row. Ten rows with oc 16 end at byte 640 of the features.
    expect_guard(kOutFeat + 4 * n * p.g.oc, "features");
    expect_guard(kOutCoor + 16 * n, "coordinates");
}

class SparseConv3dEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here is fatal, and gtest then skips the test body, so no request goes to a
        // chip that did not open.
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        // The names must match the strings given to zelk_payload. Each instantiation pairs an
        // entry with the size of its own record type.
        tpu_register_kernel_func(
            "normal_sparse_entry_test",
            entry_kernel<api_normal_sparse_conv3d_global,
                         sizeof(normal_sparse_conv3d_global_param_t)>);
        tpu_register_kernel_func(
            "subm_sparse_entry_test",
            entry_kernel<api_subm_sparse_conv3d_global, sizeof(subm_sparse_conv3d_global_param_t)>);
        tpu_register_kernel_func("sparse_sort_test", sort_kernel);
    }
    void TearDown() override { qk_host_close(0); }
};

// ---------------------------------------------------------------------------
// Regular form.

TEST_F(SparseConv3dEntries, RegularAgainstTheReference) {
    const geometry cases[] = {
        // stride 2: proposals off the grid and past the output shape drop out
        {100, 16, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {8, 8, 8}, 8, 16},
        // stride 1, pad 1: every input site is among the outputs
        {90, 10, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {10, 10, 10}, 4, 6},
        // mixed strides and dilation, one site in lane 0
        {1, 16, {3, 3, 3}, {1, 2, 3}, {1, 1, 2}, {1, 1, 2}, {16, 8, 6}, 3, 5},
        // more output sites than lanes hold at once, channel slices
        {300, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {16, 16, 16}, 3, 70},
    };
    for (const geometry &g : cases) {
        SCOPED_TRACE(testing::Message() << "N " << g.N << " stride " << g.stride[0] << " oc "
                                        << g.oc);
        const problem p = make_problem(g, 3u + (uint32_t)g.N);
        write_inputs(p);
        // A capacity of 4096 is at least the cell count of every output shape in the table, so no
        // case is refused for capacity.
        const normal_outcome o = run_normal(g, normal_record(g, 4096));
        expect_reference(p, o);
    }
}

// 1200 sites with 700 input channels leave no slice of whole offsets in
// local memory: rows per chunk 16, offsets of more than 1024 pairs in two
// chunks, one output channel per slice.
TEST_F(SparseConv3dEntries, RegularChunkedOffsets) {
    const geometry g = {1200, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {16, 16, 16}, 700,
                        2};
    const problem p = make_problem(g, 17);
    write_inputs(p);
    const normal_outcome o = run_normal(g, normal_record(g, 4096));
    expect_reference(p, o);
    // Pairs per offset: the sites whose proposal is kept.
    int chunks = 0;
    for (int k = 0; k < g.K(); k++) {
        int pairs = 0;
        for (int i = 0; i < g.N; i++) {
            coord q;
            pairs += proposal(p, i, k, &q);
        }
        // Rounds up to chunks of 1024 pairs: 1024 pairs make one chunk, 1200 make (1200 + 1023) /
        // 1024 = 2.
        chunks += (pairs + 1023) / 1024;
    }
    // Holds only if some offset needs two chunks, so the test fails if its geometry stops reaching
    // that path. The centre offset does: pad 1 cancels index 1, and all 1200 sites are kept.
    EXPECT_GT(chunks, g.K());
}

// Stride 1 with pad 1 keeps every input site; two inputs proposing one
// output share it.
TEST_F(SparseConv3dEntries, RegularKeepsInputSitesAndSharesOutputs) {
    const geometry g = {50, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {8, 8, 8}, 2, 3};
    problem p = make_problem(g, 21);
    // On the last axis a gives 4 + 1 - 0 = 5 at index 0 and b gives 6 + 1 - 2 = 5 at index 2. The
    // other axes use index 1, which leaves 4 unchanged.
    const coord a = {4, 4, 4}, b = {4, 4, 6};  // both propose (4, 4, 5)
    // Sites stay unique: a random site on a or b moves to a free cell.
    std::set<coord> taken(p.sites.begin(), p.sites.end());
    // Reserved before the search, so no moved site can land on a or b.
    taken.insert({a, b});
    // Starts at 2 because sites 0 and 1 are replaced by a and b afterwards.
    for (size_t i = 2; i < p.sites.size(); i++) {
        if (p.sites[i] != a && p.sites[i] != b) continue;
        for (int c = 0; c < g.grid * g.grid * g.grid; c++) {
            const coord free = {c / (g.grid * g.grid), c / g.grid % g.grid, c % g.grid};
            // insert reports true only for a cell not yet taken, and claims it in the same step.
            // With 512 cells and 50 sites a free one exists.
            if (taken.insert(free).second) {
                p.sites[i] = free;
                break;
            }
        }
    }
    p.sites[0] = a;
    p.sites[1] = b;
    write_inputs(p);
    const normal_outcome o = run_normal(g, normal_record(g, 4096));
    expect_reference(p, o);
    std::set<coord> out;
    for (int r = 0; r < o.record.output_num; r++)
        out.insert({o.coor[4 * r + 1], o.coor[4 * r + 2], o.coor[4 * r + 3]});
    for (const coord &c : p.sites) EXPECT_TRUE(out.count(c));
    EXPECT_EQ(std::count(out.begin(), out.end(), coord{4, 4, 5}), 1);
}

// With the switch off a call without output sites ends with output_num 0
// and writes no output row.
TEST_F(SparseConv3dEntries, RegularWithoutOutputSitesAndTheSwitchOff) {
    // An output shape of 0 rejects every proposal, since t / stride >= 0 holds for any t that is
    // not negative.
    const geometry g = {40, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 2, 3};
    write_inputs(make_problem(g, 8));
    // With the switch on, the same situation ends the process, as the "no output site" case of
    // RegularRefusals shows. It is turned back on right after the run so that later tests are
    // unaffected.
    forbid_atomic_cmodel_assert();
    const normal_outcome o = run_normal(g, normal_record(g, 4096));
    allow_atomic_cmodel_assert();
    EXPECT_EQ(o.record.output_num, 0);
    expect_guard(kOutFeat, "features");
    expect_guard(kOutCoor, "coordinates");
}

TEST_F(SparseConv3dEntries, RegularRefusals) {
    const geometry g = {100, 16, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {8, 8, 8}, 4, 4};
    const problem p = make_problem(g, 12);
    write_inputs(p);
    // One below the number of sites the problem needs, the tightest limit that still overflows.
    const int max_output_num = (int)reference_of(p).sites.size() - 1;
    const std::pair<int, int> over = overflow_of(p, max_output_num);
    ASSERT_GE(over.first, 0);
    const std::string no_site =
        qk_test::request_re("qet9k/firmware_base/src/kernel/zelk", "tpu_hau_sort", "[0-9]+",
                            "K > 0 && K <= len");
    const std::string capacity = qk_test::assert_re(
        kPath, "nodechip_normal_conv_inds_generator", "[0-9]+",
        "total + new_num <= max_output_num",
        std::to_string(over.first) + " known output sites and " + std::to_string(over.second) +
            " new ones exceed max_output_num " + std::to_string(max_output_num));
    struct refusal {
        const char *name;
        // Status 233 goes with the request form of a message and 255 with the unconditional form.
        int max_output_num, coor_dim, kernel_num, out_shape, dtype, status;
        std::string re;
    };
    // Each case departs from the valid values 4096, 3, 27, 8 and FP32 in one field, so the message
    // can be tied to that field.
    const refusal cases[] = {
        {"no output site", 4096, 3, 27, 0, QK_DTYPE_FP32, 233, no_site},
        {"capacity", max_output_num, 3, 27, 8, QK_DTYPE_FP32, 255, capacity},
        {"coordinate dimension", 4096, 2, 27, 8, QK_DTYPE_FP32, 233,
         qk_test::request_re(kPath, "nodechip_normal_sparse_conv3d_float", "[0-9]+",
                             "coor_dim == 3")},
        {"kernel_num", 4096, 3, -1, 8, QK_DTYPE_FP32, 255,
         qk_test::assert_re(kPath, "nodechip_normal_sparse_conv3d_float", "[0-9]+",
                            "kernel_num >= 0", "kernel_num -1 is negative")},
        {"dtype", 4096, 3, 27, 8, 11, 233,
         qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        normal_sparse_conv3d_global_param_t r = normal_record(g, c.max_output_num);
        r.coor_dim = c.coor_dim;
        r.kernel_num = c.kernel_num;
        for (int d = 0; d < 3; d++) r.output_shape[d] = c.out_shape;
        r.dtype = c.dtype;
        const std::vector<uint8_t> pl =
            qk_test::zelk_payload("normal_sparse_entry_test", normal_args(g, r));
        // The request runs in a child process that is expected to exit, so the chip opened by the
        // parent stays usable for the next case.
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ZELK, pl.data(), (uint32_t)pl.size())),
                    ::testing::ExitedWithCode(c.status), c.re.substr(1));
    }
}

// ---------------------------------------------------------------------------
// Submanifold entry.

subm_sparse_conv3d_global_param_t subm_record(int K, int ic, int oc, int row_len) {
    subm_sparse_conv3d_global_param_t r = {};
    r.buffer_addr = kBuffer;
    // Pairs each table row has room for. It must reach N rounded up to a multiple of 64: for 100
    // sites, (100 + 63) / 64 * 64 = 128.
    r.pair_row_len = row_len;
    r.coor_dim = 3;
    r.kernel_num = K;
    r.output_c = oc;
    r.input_c = ic;
    for (int d = 0; d < 3; d++) {
        r.kernel[d] = 3;
        r.stride[d] = 1;
        r.pad[d] = 1;
        r.dilation[d] = 1;
    }
    r.dtype = QK_DTYPE_FP32;
    return r;
}

entry_args subm_args(int N, const subm_sparse_conv3d_global_param_t &r) {
    entry_args a = {};
    // With given pairs the table and the counts take slots 2 and 3, and the weights and
    // multipliers move to 4 and 5.
    if (r.has_indices) {
        // The given table and counts lie apart from the output regions kTable and kNum, so the
        // guard fill in run_subm does not destroy them.
        const uint64_t in[6] = {kInFeat, kInCoor, kTable + (512 << 10), kNum + 4096, kWeight,
                                kMult};
        memcpy(a.inputs, in, sizeof(in));
    } else {
        const uint64_t in[4] = {kInFeat, kInCoor, kWeight, kMult};
        memcpy(a.inputs, in, sizeof(in));
    }
    const uint64_t out[4] = {kOutFeat, kOutCoor, kTable, kNum};
    memcpy(a.outputs, out, sizeof(out));
    a.N = N;
    memcpy(a.record, &r, sizeof(r));
    return a;
}

struct subm_outcome {
    std::vector<float> feat;
    std::vector<int32_t> coor, table, num;
};

subm_outcome run_subm(int N, const subm_sparse_conv3d_global_param_t &r) {
    // Two words per pair, 14 rows, 128 pairs per row. The 14 rows are offsets 0 to 13 of the 27,
    // up to and including the centre.
    const size_t table_words = 2ull * 14 * 128;
    write_guards(kOutFeat, (size_t)N * r.output_c);
    write_guards(kTable, table_words);
    EXPECT_EQ(post("subm_sparse_entry_test", subm_args(N, r)), 0);
    subm_outcome o;
    o.feat = qk_test::read_back<float>(kOutFeat, (size_t)N * r.output_c);
    o.coor = qk_test::read_back<int32_t>(kOutCoor, (size_t)N * 4);
    o.table = qk_test::read_back<int32_t>(kTable, table_words);
    o.num = qk_test::read_back<int32_t>(kNum, 14);
    expect_guard(kOutFeat + 4ull * N * r.output_c, "features");
    expect_guard(kTable + 4 * table_words, "pair table");
    return o;
}

// The centre offset alone: out = W_13 x at every site.
TEST_F(SparseConv3dEntries, SubmanifoldInputsByHasIndices) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {16, 16, 16}, 6, 5};
    const problem p = make_problem(g, 31);
    write_inputs(p);
    const subm_sparse_conv3d_global_param_t plain = subm_record(27, g.ic, g.oc, 128);
    const subm_outcome first = run_subm(g.N, plain);
    // The centre offset pairs each site with itself, so its count equals the number of sites.
    EXPECT_EQ(first.num[13], g.N);
    // The reference's centre term at a site with no neighbour.
    std::set<coord> active(p.sites.begin(), p.sites.end());
    // Where no neighbour is active the convolution reduces to the centre term, which can be
    // computed without the pair table.
    for (int i = 0; i < g.N; i++) {
        bool alone = true;
        for (int k = 0; k < 27 && alone; k++) {
            // Decodes k into steps of -1, 0 or 1 per axis: k = 13 is the site itself, k = 14 the
            // next cell on the last axis.
            const coord nb = {p.sites[i][0] + k / 9 - 1, p.sites[i][1] + k / 3 % 3 - 1,
                              p.sites[i][2] + k % 3 - 1};
            // The centre is exempt because the site itself is active. The loop condition stops at
            // the first neighbour found.
            alone = k == 13 || !active.count(nb);
        }
        if (!alone) continue;
        for (int oc = 0; oc < g.oc; oc++) {
            float sum = 0.0f;
            for (int ic = 0; ic < g.ic; ic++)
                sum += p.weight[((size_t)13 * g.oc + oc) * g.ic + ic] * p.feat[(size_t)i * g.ic + ic];
            ASSERT_EQ(first.feat[(size_t)i * g.oc + oc], sum) << i << " " << oc;
        }
    }
    // Given pairs: inputs 2 and 3 are the table and counts; the not-read
    // fields hold anything.
    qk_test::write_global(kTable + (512 << 10), first.table);
    qk_test::write_global(kNum + 4096, first.num);
    subm_sparse_conv3d_global_param_t given = plain;
    given.has_indices = 1;
    given.reserved0 = -5;
    given.reserved_flag = 1;
    for (int d = 0; d < 3; d++) {
        given.stride[d] = 9;
        given.reserved1[d] = -1;
    }
    // run_subm refills the features and the table with guards first, so matching values there come
    // from this run and not from the previous one.
    const subm_outcome second = run_subm(g.N, given);
    EXPECT_EQ(second.feat, first.feat);
    EXPECT_EQ(second.coor, first.coor);
    EXPECT_EQ(second.table, first.table);
    EXPECT_EQ(second.num, first.num);
}

TEST_F(SparseConv3dEntries, SubmanifoldRefusals) {
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {16, 16, 16}, 2, 2};
    write_inputs(make_problem(g, 4));
    struct refusal {
        const char *name;
        int row_len, dtype, status;
        std::string re;
    };
    // 127 is one short of the 128 that 100 sites need, the closest row length that is refused.
    const refusal cases[] = {
        {"row length", 127, QK_DTYPE_FP32, 255,
         qk_test::assert_re(kPath, "api_subm_sparse_conv3d_global", "[0-9]+",
                            "r.pair_row_len >= Npad",
                            "pair_row_len 127 is below the 128 sites of a row")},
        {"dtype", 128, 11, 233,
         qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        subm_sparse_conv3d_global_param_t r = subm_record(27, g.ic, g.oc, c.row_len);
        r.dtype = c.dtype;
        const std::vector<uint8_t> pl =
            qk_test::zelk_payload("subm_sparse_entry_test", subm_args(g.N, r));
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ZELK, pl.data(), (uint32_t)pl.size())),
                    ::testing::ExitedWithCode(c.status), c.re.substr(1));
    }
}

// ---------------------------------------------------------------------------
// The processor-side sort.

TEST_F(SparseConv3dEntries, ProcessorSortAscendingAsInt32) {
    // The negative values tell signed order from unsigned: compared as uint32, -7 and INT32_MIN
    // would come after INT32_MAX.
    const std::vector<int32_t> values = {5, 9, 1, INT32_MIN, INT32_MAX, -7, 0};
    qk_test::write_global(kInFeat, values);
    write_guards(kOutFeat, values.size());
    const sort_args a = {kOutFeat, kInFeat, (int32_t)values.size()};
    const std::vector<uint8_t> pl = qk_test::zelk_payload("sparse_sort_test", a);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qk_host_request(0, QK_API_ZELK, pl.data(), (uint32_t)pl.size()), 0);
    // No count: nothing written.
    const sort_args none = {kOutCoor, kInFeat, 0};
    // Zero words of output leave just the 64 guard words, starting at the destination itself, so a
    // single word written there shows.
    write_guards(kOutCoor, 0);
    const std::vector<uint8_t> pn = qk_test::zelk_payload("sparse_sort_test", none);
    ASSERT_EQ(qk_host_request(0, QK_API_ZELK, pn.data(), (uint32_t)pn.size()), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<int32_t> want = {INT32_MIN, -7, 0, 1, 5, 9, INT32_MAX};
    EXPECT_EQ(qk_test::read_back<int32_t>(kOutFeat, want.size()), want);
    expect_guard(kOutFeat + 4 * want.size(), "sorted");
    expect_guard(kOutCoor, "count 0");

    // A destination run past the end of global memory.
    const uint64_t end = G + kMem - 64;
    const sort_args past = {end, kInFeat, 32};
    const std::vector<uint8_t> pp = qk_test::zelk_payload("sparse_sort_test", past);
    char info[96];
    snprintf(info, sizeof(info), "sort destination at 0x%llx, 128 bytes, leave global memory",
             (unsigned long long)end);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ZELK, pp.data(), (uint32_t)pp.size())),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "global_mem_sort_cpu_u32", "[0-9]+",
                                   "addr + 4 * count <= global memory end", info)
                    .substr(1));
}

}  // namespace
namespace {

// Record fields past what the plan holds: a site count whose lane padding
// passes the int range, a kernel offset pad - index * dilation past int32,
// and a kernel_num whose counts or pair lists would need more than global
// memory (and a multi-gigabyte host copy). Each is refused whatever the
// switch: the request form with it, the unconditional form without it.
TEST_F(SparseConv3dEntries, ExtentsPastTheIntRangeAreRefused) {
    // The largest int. As a dilation it overflows at kernel index 2, where 1 - 2 * 2147483647 =
    // -4294967293; index 1 still fits.
    constexpr int kM = 2147483647;
    const geometry g = {100, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {16, 16, 16}, 2, 2};
    write_inputs(make_problem(g, 4));
    const char *normal = "nodechip_normal_sparse_conv3d_float";
    const char *subm = "nodechip_subm_sparse_conv3d_float";
    struct refusal {
        const char *name;
        bool regular;
        int N, dilation, kernel_num, row_len;
        const char *func, *expr;
        std::string info;  // the unconditional form's info, or "none."
    };
    // The byte counts follow from kernel_num = 2147483647. The pair lists take 512 bytes per
    // offset, 1099511627264 in all; the pair counts take kernel_num / 2 + 1 = 1073741824 words,
    // 4294967296 bytes. In the last case the site count rounds up to 2147483648, one more than the
    // row length.
    const refusal cases[] = {
        {"regular, sites past the int range", true, kM, 1, 27, 0, normal,
         "(N + 63) / 64 * 64 <= (2147483647)", "none."},
        {"regular, offset past int32", true, 100, kM, 27, 0, "nodechip_normal_conv_inds_generator",
         "pad - index * dilation fits int32", "none."},
        {"regular, pair lists past global memory", true, 100, 1, kM, 0, normal,
         "addr + 4 * count <= global memory end",
         "pair lists at 0x100a00000, 1099511627264 bytes, leave global memory"},
        {"submanifold, offset past int32", false, 100, kM, 27, 128,
         "nodechip_subm_conv_inds_generator", "pad - index * dilation fits int32", "none."},
        {"submanifold, counts past global memory", false, 100, 1, kM, 128, subm,
         "addr + 4 * count <= global memory end",
         "pair counts at 0x100700000, 4294967296 bytes, leave global memory"},
        {"submanifold, sites past the int range", false, kM, 1, 27, kM,
         "api_subm_sparse_conv3d_global", "r.pair_row_len >= Npad",
         "pair_row_len 2147483647 is below the 2147483648 sites of a row"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pl;
        if (c.regular) {
            geometry gc = g;
            // Only the posted N changes. Global memory still holds the inputs of 100 sites, so the
            // refusal has to come before the entry reads sites by that count.
            gc.N = c.N;
            normal_sparse_conv3d_global_param_t r = normal_record(gc, 4096);
            r.dilation[2] = c.dilation;
            r.kernel_num = c.kernel_num;
            pl = qk_test::zelk_payload("normal_sparse_entry_test", normal_args(gc, r));
        } else {
            subm_sparse_conv3d_global_param_t r = subm_record(c.kernel_num, g.ic, g.oc, c.row_len);
            r.dilation[2] = c.dilation;
            pl = qk_test::zelk_payload("subm_sparse_entry_test", subm_args(c.N, r));
        }
        const std::string assert_form = qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, c.info);
        // Checks with a message of their own keep the unconditional form.
        const bool always = c.info != "none.";
        // Runs each case with the switch on and off, since a refusal has to happen in both states
        // and only its form may differ.
        for (bool checks : {true, false}) {
            const bool request_form = checks && !always;
            // The switch is turned off inside the child process, so the parent's setting is
            // untouched and needs no restoring.
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            qk_host_request(0, QK_API_ZELK, pl.data(), (uint32_t)pl.size());
                        }),
                        ::testing::ExitedWithCode(request_form ? 233 : 255),
                        (request_form ? qk_test::request_re(kPath, c.func, "[0-9]+", c.expr)
                                      : assert_form)
                            .substr(1));
        }
    }
}

}  // namespace

}  // namespace host_sparse_conv3d_entries_test
