// Vector-correlation encoder: its command words as the recorder receives them
// with the model switched off, and its refusals in order.
#include <gtest/gtest.h>

#include <vector>

#include "atomic_vector_correlation_gen_cmd.h"
#include "base_def.h"
#include "qet9k/firmware_base/bd_encoder_helpers.h"

namespace qet9k_firmware_base_atomic_vector_correlation_gen_cmd_test {

namespace {

using qk_test::bd_words_of;
using qk_test::Words;

// Checks the encoder from two sides. The first test records the words of accepted calls and
// compares all 32 with words packed from a field table, so a stray bit outside the listed fields
// fails too. The second passes bad shapes and addresses and matches the assertion that ends the
// process.
constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_vector_correlation_gen_cmd";

// Lengths go into the call as element counts but are expected here as rows: the count divided by
// the width, rounded up. last_w is the number of A elements in A's final row.
struct Expect {
    int op, a_sign, b_sign, r_prec, a_prec, b_prec;
    int B_c, B_w, A_c, A_w, last_w;
    uint32_t mode, R, A, B, Cv;
    // set only ORs bits in, so a field written twice would hold a mix of both values. Offsets
    // count from bit 0 of word 0: mode at 544 is the whole of word 17.
    std::vector<uint32_t> words() const {
        Words x = Words::bd(BD_VC, op);
        x.set(69, 1, a_sign).set(70, 1, b_sign).set(72, 3, r_prec).set(75, 3, a_prec);
        x.set(78, 3, b_prec).set(272, 16, B_c).set(304, 16, B_w).set(336, 16, A_c);
        x.set(368, 16, A_w).set(432, 16, last_w).set(544, 32, mode).set(576, 32, R);
        x.set(608, 32, A).set(640, 32, B).set(672, 32, Cv);
        return x.w;
    }
};

TEST(VectorCorrelationEncoder, CommandWords) {
    struct Case {
        const char *name;
        qk_test::Encode encode;
        Expect want;
    } cases[] = {
        {"10 A elements in rows of 4, A in lane 5",
         [](cmd_id_node *n) {
             // 10 elements at width 4 need 3 rows, with 10 - 2 * 4 = 2 in the last; B's 7 at width
             // 3 also need 3. The mode argument 99 is dropped and 2 is encoded.
             atomic_vector_correlation_gen_cmd(5u << 18, 0x40, 0x80, 10, 7, 4, 3, AR_MAX, INT16,
                                               INT16, INT16, 99, 0, 1, 1, n);
         },
         {AR_MAX, 1, 1, INT16, INT16, INT16, 3, 3, 3, 4, 2, 2, 0x80, 5u << 18, 0x40, 0}},
        {"select carries the true value",
         [](cmd_id_node *n) {
             // Precisions are passed in the order A, B, R, while Expect lists R first.
             atomic_vector_correlation_gen_cmd(0, 0x40, 0x80, 4, 4, 4, 4, AR_SG, FP32, FP32, INT8,
                                               0, 0x5a, 1, 0, n);
         },
         {AR_SG, 1, 0, INT8, FP32, FP32, 1, 4, 1, 4, 4, 2, 0x80, 0, 0x40, 0x5a}},
        {"code 23 carries the mode value",
         [](cmd_id_node *n) {
             atomic_vector_correlation_gen_cmd(0, 0x40, 0x80, 1, 1, 1, 1, AR_SCALED_MUL, INT8,
                                               INT8, INT8, 0x1234, 0, 0, 0, n);
         },
         {AR_SCALED_MUL, 0, 0, INT8, INT8, INT8, 1, 1, 1, 1, 1, 0x1234, 0x80, 0, 0x40, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(bd_words_of(c.encode), c.want.words()) << c.name;
}

TEST(VectorCorrelationEncoderDeathTest, Refusals) {
    // Static storage lets the captureless lambda below use the node.
    static cmd_id_node node{};
    const char *fn = "atomic_vector_correlation_gen_cmd";
    auto vc = [](uint32_t A, uint32_t B, uint32_t R, int A_len, int B_len, int A_w, int B_w) {
        atomic_vector_correlation_gen_cmd(A, B, R, A_len, B_len, A_w, B_w, AR_ADD, INT8, INT8,
                                          INT8, 0, 0, 1, 1, &node);
    };
    // 1u << 18 is a multiple of 64, so that row passes the alignment checks and fails on B in lane
    // 1 against R in lane 0. At width 1 rows equal elements, so 65536 elements exceed the limit of
    // 65535.
    qk_test::expect_refusals(kPath, {
        {"A unaligned", [&] { vc(0x20, 0, 0, 1, 1, 1, 1); }, fn, "A_addr % 64 == 0"},
        {"B unaligned", [&] { vc(0, 0x20, 0, 1, 1, 1, 1); }, fn, "B_addr % 64 == 0"},
        {"R unaligned", [&] { vc(0, 0, 0x20, 1, 1, 1, 1); }, fn, "R_addr % 64 == 0"},
        {"B and R lanes", [&] { vc(0, 1u << 18, 0, 1, 1, 1, 1); }, fn,
         "B_addr / (1<<18) == R_addr / (1<<18)"},
        // Refused before any division by the width.
        {"A_w 0", [&] { vc(0, 0, 0, 1, 1, 0, 1); }, fn, "A_w > 0 && A_w < 65536"},
        {"B_w 65536", [&] { vc(0, 0, 0, 1, 1, 1, 65536); }, fn, "B_w > 0 && B_w < 65536"},
        {"A length 0", [&] { vc(0, 0, 0, 0, 1, 1, 1); }, fn, "A_c > 0 && A_c < 65536"},
        {"B 65536 channels", [&] { vc(0, 0, 0, 1, 65536, 1, 1); }, fn,
         "B_c > 0 && B_c < 65536"},
    });
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_vector_correlation_gen_cmd_test
