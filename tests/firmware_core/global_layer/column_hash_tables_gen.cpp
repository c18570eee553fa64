// Writes firmware_core/src/global_layer/nodechip_column_hash_tables.cpp: the
// constant tables of the column hash in Montgomery form. Round constants come
// from the Grain LFSR, the MDS matrix is the Cauchy matrix 1 / (i + j + 12);
// both are brought into the optimised form (compressed constants, pre-sparse
// matrix, sparse matrices). Before writing, the optimised schedule of the
// tables is checked against the plain permutation.
//
//   column_hash_tables_gen [output]     (standard output without an argument)

#include <stdio.h>

#include <string>

#include "fr_ref.h"

using namespace fr_ref;

namespace {

vec mat_vec_inv(const mat &Minv, const u256 *k) {
    vec v;
    for (int i = 0; i < kT; i++) v[i] = k[i];
    return mat_vec(Minv, v);
}

tables make_tables() {
    const std::vector<u256> K = grain_constants();
    tables tb;
    tb.M = cauchy();
    const mat Minv = mat_inv(tb.M);

    tb.C.assign(153, u256{});
    for (int i = 0; i < kT; i++) tb.C[i] = K[i];
    for (int f = 0; f < 3; f++) {
        const vec v = mat_vec_inv(Minv, &K[(f + 1) * kT]);
        for (int i = 0; i < kT; i++) tb.C[12 + 12 * f + i] = v[i];
    }
    // Partial-round constants pushed back towards the first half: only
    // element 0 keeps one per round.
    vec acc;
    for (int i = 0; i < kT; i++) acc[i] = K[61 * kT + i];
    for (int rnd = 60; rnd >= 4; rnd--) {
        const vec v = mat_vec(Minv, acc);
        tb.C[60 + rnd - 4] = v[0];
        acc[0] = K[rnd * kT];
        for (int i = 1; i < kT; i++) acc[i] = add_mod(K[rnd * kT + i], v[i]);
    }
    const vec last = mat_vec(Minv, acc);
    for (int i = 0; i < kT; i++) tb.C[48 + i] = last[i];
    for (int f = 0; f < 3; f++) {
        const vec v = mat_vec_inv(Minv, &K[(62 + f) * kT]);
        for (int i = 0; i < kT; i++) tb.C[117 + 12 * f + i] = v[i];
    }

    // Sparse factors, from the last partial round back to the first.
    tb.SR.assign(kRoundsP * 11, u256{});
    tb.SC.assign(kRoundsP * 11, u256{});
    mat X = tb.M;
    for (int k = kRoundsP - 1; k >= 0; k--) {
        mat hat;
        for (int i = 0; i < 11; i++)
            for (int j = 0; j < 11; j++) hat[i][j] = X[i + 1][j + 1];
        const mat hat_inv = mat_inv(hat, 11);
        tb.S0 = X[0][0];
        for (int j = 0; j < 11; j++) {
            u256 s;
            for (int i = 0; i < 11; i++) s = add_mod(s, mul_mod(X[0][i + 1], hat_inv[i][j]));
            tb.SR[11 * k + j] = s;
            tb.SC[11 * k + j] = X[j + 1][0];
        }
        mat D;
        D[0][0] = of(1);
        for (int i = 0; i < 11; i++)
            for (int j = 0; j < 11; j++) D[i + 1][j + 1] = hat[i][j];
        X = mat_mul(D, tb.M);
    }
    tb.P = X;

    // Self-check: the optimised schedule agrees with the plain permutation.
    std::array<u256, 11> x{};
    for (int i = 0; i < 11; i++) x[i] = of(i);
    if (optimised_digest(tb, x) != plain_digest(K, tb.M, x)) {
        fprintf(stderr, "column_hash_tables_gen: optimised schedule disagrees\n");
        exit(1);
    }
    return tb;
}

void put_table(std::string &out, const char *name, const std::vector<u256> &vals) {
    out +=
        "const uint16_t " + std::string(name) + "[" + std::to_string(vals.size()) + "][16] = {\n";
    char buf[16];
    for (const u256 &v : vals) {
        const auto l = limbs(to_mont(v));
        for (int half = 0; half < 2; half++) {
            out += half ? "     " : "    {";
            for (int i = 0; i < 8; i++) {
                snprintf(buf, sizeof(buf), "0x%04x", l[8 * half + i]);
                out += buf;
                if (i < 7)
                    out += ", ";
                else if (half == 0)
                    out += ",";
            }
            out += half ? "},\n" : "\n";
        }
    }
    out += "};\n\n";
}

std::vector<u256> flat(const mat &m) {
    std::vector<u256> v;
    for (const vec &row : m)
        for (const u256 &e : row) v.push_back(e);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    const tables tb = make_tables();
    std::string out =
        "// The constant tables of the column hash: field elements of 16 little-endian\n"
        "// 16-bit limbs in Montgomery form (value * 2^256 mod r). Written by\n"
        "// tests/firmware_core/global_layer/column_hash_tables_gen.cpp; do not edit.\n"
        "#include \"nodechip_column_hash.h\"\n\n";
    put_table(out, "PH11_C", tb.C);
    put_table(out, "PH11_M", flat(tb.M));
    put_table(out, "PH11_P", flat(tb.P));
    put_table(out, "PH11_S0", {tb.S0});
    put_table(out, "PH11_SR", tb.SR);
    put_table(out, "PH11_SC", tb.SC);
    put_table(out, "PH11_DT", {of(2047)});
    put_table(out, "PH11_DT_HACK", {add_mod(of(2047), tb.C[0])});
    out.pop_back();  // one newline at the end

    FILE *f = argc > 1 ? fopen(argv[1], "wb") : stdout;
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f != stdout) fclose(f);
    return ok ? 0 : 1;
}
