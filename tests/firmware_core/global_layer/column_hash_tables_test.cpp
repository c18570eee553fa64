// The column hash's constant tables: sizes, range, the relations between
// them, the check values, the digests of the plain permutation and of the
// optimised schedule built from the exported tables, and the generator's
// output against the checked-in source.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fr_ref.h"
#include "nodechip_column_hash.h"

namespace firmware_core_global_layer_column_hash_tables_test {

using namespace fr_ref;

namespace {

// Entry e of a table in ordinary form.
u256 entry(const uint16_t (*table)[16], int e) { return from_mont(of_limbs(table[e])); }

std::vector<u256> ordinary(const uint16_t (*table)[16], int count) {
    std::vector<u256> v;
    for (int e = 0; e < count; e++) v.push_back(entry(table, e));
    return v;
}

// Entries are row-major, the order in which the generator flattens its matrices: row 1, column 0
// is entry 12.
mat matrix(const uint16_t (*table)[16]) {
    mat m;
    for (int i = 0; i < kT; i++)
        for (int j = 0; j < kT; j++) m[i][j] = entry(table, kT * i + j);
    return m;
}

// Rebuilds the generator's structure from the checked-in arrays, converted out of Montgomery form,
// so that the tests below run on the exported values and not on freshly computed ones.
tables exported() {
    tables tb;
    tb.C = ordinary(PH11_C, 153);
    tb.M = matrix(PH11_M);
    tb.P = matrix(PH11_P);
    tb.S0 = entry(PH11_S0, 0);
    tb.SR = ordinary(PH11_SR, 627);
    tb.SC = ordinary(PH11_SC, 627);
    return tb;
}

// Binary mode keeps line endings as they are for a byte comparison. A file that cannot be opened
// yields an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Table {
    const char *name;
    const uint16_t (*data)[16];
    size_t bytes;
    int count;
};

// sizeof has to see the array itself: once stored in `data` it is a pointer and its length is
// lost. One entry is 16 limbs of 2 bytes, hence 32.
#define QK_TABLE(t) \
    Table { #t, t, sizeof(t), (int)(sizeof(t) / 32) }
const Table kTables[] = {QK_TABLE(PH11_C),  QK_TABLE(PH11_M),      QK_TABLE(PH11_P),
                         QK_TABLE(PH11_S0), QK_TABLE(PH11_SR),     QK_TABLE(PH11_SC),
                         QK_TABLE(PH11_DT), QK_TABLE(PH11_DT_HACK)};
#undef QK_TABLE

}  // namespace

TEST(ColumnHashTables, SizesAndEveryEntryBelowR) {
    // Same order as kTables. 153 = 60 full-round constants before the partial rounds + 57
    // partial-round ones + 36 after them; 144 = 12 x 12; 627 = 57 rounds x 11.
    const int counts[] = {153, 144, 144, 1, 627, 627, 1, 1};
    for (size_t t = 0; t < std::size(kTables); t++) {
        SCOPED_TRACE(kTables[t].name);
        EXPECT_EQ(kTables[t].bytes, (size_t)counts[t] * 32);
        for (int e = 0; e < kTables[t].count; e++)
            EXPECT_LT(cmp(of_limbs(kTables[t].data[e]), r()), 0) << "entry " << e;
    }
}

TEST(ColumnHashTables, MdsIsTheCauchyMatrixInMontgomeryForm) {
    for (int i = 0; i < kT; i++)
        for (int j = 0; j < kT; j++)
            EXPECT_EQ(of_limbs(PH11_M[kT * i + j]), to_mont(inv_mod(of(i + j + 12))))
                << i << ", " << j;
}

TEST(ColumnHashTables, SingleEntriesAndCheckValues) {
    EXPECT_EQ(to_hex(of_limbs(PH11_DT[0])),
              "0x23edaba93b53fd378ab1b215ee71e1f173a82b081cf7b1a8000011a7ffffee58");
    EXPECT_EQ(entry(PH11_DT, 0), of(2047));
    // Montgomery form is linear, so the sum can be checked on the stored limbs without converting:
    // aR + bR = (a + b)R.
    EXPECT_EQ(of_limbs(PH11_DT_HACK[0]), add_mod(of_limbs(PH11_DT[0]), of_limbs(PH11_C[0])));
    EXPECT_EQ(to_hex(of_limbs(PH11_S0[0])),
              "0x629e6f8cc668fe30222690055bc13aae37d3c2acaaa992a9ffffffff55555556");
    EXPECT_EQ(to_hex(entry(PH11_S0, 0)),
              "0x6a44840c3b7b082cd99fb0b208d45b5a376dd6581553d4546aaaaaa9c0000001");
    EXPECT_EQ(to_hex(entry(PH11_C, 0)),
              "0x1f6c9576e648b5047399bfc5f38902e0d506f18e0f3ab77de6de096bd089bce4");
    EXPECT_EQ(to_hex(entry(PH11_C, 60)),
              "0x107f1b7ef11c2b7a4df5c44d58bb500b86627ac271acb642c4e1b1b30fe72d01");
    // The last round's column (11 x 56 = 616) is factored from M itself, so it holds M[j + 1][0] =
    // 1 / (13 + j); earlier rounds come from products.
    for (int j = 0; j < 11; j++) EXPECT_EQ(entry(PH11_SC, 616 + j), inv_mod(of(13 + j))) << j;
    EXPECT_EQ(to_hex(entry(PH11_SC, 626)),
              "0x64cea7c2c00361cf7a7514e599124c8a328ea4e137a587a61642c8582c8590b3");
}

// Each generator step splits X = S D, with D = diag(1, hat), and continues with D M, so the last D
// M is P. Multiplying back, S0 P = X0 M, and after all 57 factors M x M^57 = M^58 remains.
TEST(ColumnHashTables, SparseMatricesTimesPreSparseAreMTo58) {
    const tables tb = exported();
    mat prod = tb.P;
    // Round 0 is applied first, directly to P; matrix products do not commute, so the factors must
    // go on the left in rising order.
    for (int k = 0; k < kRoundsP; k++) {
        mat S;
        S[0][0] = tb.S0;
        for (int j = 0; j < 11; j++) {
            S[0][j + 1] = tb.SR[11 * k + j];
            S[j + 1][0] = tb.SC[11 * k + j];
            S[j + 1][j + 1] = of(1);
        }
        prod = mat_mul(S, prod);
    }
    // Starts at M^1, so 57 multiplications give M^58.
    mat power = tb.M;
    for (int i = 1; i < 58; i++) power = mat_mul(tb.M, power);
    EXPECT_TRUE(prod == power);
}

TEST(ColumnHashTables, DigestsOfPlainAndOptimisedSchedules) {
    const std::vector<u256> K = grain_constants();
    const mat M = cauchy();
    const tables tb = exported();
    struct Column {
        std::array<u256, 11> x;
        const char *digest;
    };
    // Case 0 keeps its value-initialised all-zero column; case 1 counts 0 to 10 and case 2 holds
    // the largest field element throughout.
    std::vector<Column> cases(3);
    for (int i = 0; i < 11; i++) {
        cases[1].x[i] = of(i);
        cases[2].x[i] = r_minus(1);
    }
    cases[0].digest = "0x441f2dea348692cf18215eb61da1681b69d57e70108853c985c8b7d1c14ffe94";
    cases[1].digest = "0x0c0fc1b2e5227f286ca537e232ebe87a09f3dcd8ccb08fc1cee3bbc32b693163";
    cases[2].digest = "0x065eb2c4bb4eda73561d5a975ef89cc6a9fde347272ca91729a63084fbd5fd9d";
    // The fixed seed repeats the same columns on every run. Four random words can exceed r, hence
    // the reduction. With no known digest, these cases only compare the two schedules.
    std::mt19937_64 rng(102);
    for (int c = 0; c < 3; c++) {
        Column col{{}, nullptr};
        for (u256 &v : col.x) {
            for (uint64_t &w : v.w) w = rng();
            v = reduce(v);
        }
        cases.push_back(col);
    }
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE(c);
        // Computed from regenerated constants and matrix, independent of the exported tables; the
        // fixed digests also catch an error common to both schedules.
        const u256 plain = plain_digest(K, M, cases[c].x);
        EXPECT_EQ(optimised_digest(tb, cases[c].x), plain);
        if (cases[c].digest) {
            EXPECT_EQ(to_hex(plain), cases[c].digest);
        }
    }
}

TEST(ColumnHashTables, GeneratorRewritesTheCheckedInSource) {
    const std::string out = testing::TempDir() + "column_hash_tables_gen.cpp";
    const std::string cmd = std::string("\"") + QK_TABLES_GEN_PATH + "\" \"" + out + "\"";
    // The generator exits with 1 when its self-check or its write fails, which stops the test
    // here.
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string generated = read_file(out);
    remove(out.c_str());
    // Two unreadable files would both read as empty and compare equal.
    ASSERT_FALSE(generated.empty());
    EXPECT_TRUE(generated == read_file(QK_TABLES_SOURCE_PATH))
        << "the checked-in table source differs from the generator's output";
}

}  // namespace firmware_core_global_layer_column_hash_tables_test
