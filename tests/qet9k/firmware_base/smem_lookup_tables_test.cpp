// Special-function tables in static memory, as the firmware thread writes
// them when the node's runtime starts.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "cmodel_memory.h"
#include "firmware_runtime.h"
#include "qet9k/firmware_base/ring_helpers.h"
#include "smem_lookup_tables.h"

namespace qet9k_firmware_base_smem_lookup_tables_test {

namespace {

// Offsets are in bytes, as in the tables below; memcpy reads the word without an aligned uint32_t
// pointer.
uint32_t word_at(const uint8_t *smem, uint32_t offset) {
    uint32_t w;
    memcpy(&w, smem + offset, 4);
    return w;
}

// Rounded once from double to FP32 (denormals kept: the caller has switched
// flush-to-zero off).
uint32_t fp32_bits(double v) {
    float f = (float)v;
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// Works in double because the arguments reach 126 (arcsin entry 63), far beyond any integer type.
// For 0 and 1 the loop does not run and the result is 1.
double factorial(int n) {
    double r = 1;
    for (int k = 2; k <= n; k++) r *= k;
    return r;
}

double sign(int i) { return i % 2 ? -1.0 : 1.0; }

// |B(2), |B(4)|, ..., |B(64)|: the Bernoulli numbers of the tan(pi x) series.
const double kBernoulli[32][2] = {
    {1.0, 6.0}, {1.0, 30.0}, {1.0, 42.0}, {1.0, 30.0}, {5.0, 66.0}, {691.0, 2730.0},
    {7.0, 6.0}, {3617.0, 510.0}, {43867.0, 798.0}, {174611.0, 330.0}, {854513.0, 138.0},
    {236364091.0, 2730.0}, {8553103.0, 6.0}, {23749461029.0, 870.0},
    {8615841276005.0, 14322.0}, {7709321041217.0, 510.0}, {2577687858367.0, 6.0},
    {26315271553053477373.0, 1919190.0}, {2929993913841559.0, 6.0},
    {261082718496449122051.0, 13530.0}, {1520097643918070802691.0, 1806.0},
    {27833269579301024235023.0, 690.0}, {596451111593912163277961.0, 282.0},
    {5609403368997817686249127547.0, 46410.0}, {495057205241079648212477525.0, 66.0},
    {801165718135489957347924991853.0, 1590.0}, {29149963634884862421418123812691.0, 798.0},
    {2479392929313226753685415739663229.0, 870.0},
    {84483613348880041862046775994036021.0, 354.0},
    {1215233140483755572040304994079820246041491.0, 56786730.0},
    {12300585434086858541953039857403386151.0, 6.0},
    {106783830147866529886385444979142647942017.0, 510.0},
};

const double kErfc[10] = {-1.26551223, 1.00002368, 0.37409196, 0.09678418, -0.18628806,
                          0.27886807, -1.13520398, 1.48851587, -0.82215223, 0.17087277};

// offset is in bytes and count in 4-byte words. value gives the expected entry in double, so that
// fp32_bits does the only rounding to FP32.
struct fp32_table {
    const char *name;
    uint32_t offset;
    int count;
    std::function<double(int)> value;
};

const double kPi = 3.14159265358979323846;

// A table ends at offset + 4 * count: exp ends at 768, where the first range of kUntouched starts.
// Its entry i holds exp(i - 103), so entry 103 is 1 and entry 0 is an FP32 denormal.
const fp32_table kFp32Tables[] = {
    {"exp", 0, 192, [](int i) { return exp(i - 103.0); }},
    {"exp coeff", 1024, 32, [](int i) { return 1.0 / factorial(i); }},
    {"log coeff", 1152, 64, [](int i) { return i == 0 ? 0.0 : -sign(i) / i; }},
    {"erf coeff", 1408, 10, [](int i) { return kErfc[i]; }},
    {"sin coeff", 1728, 32,
     [](int i) { return sign(i) * pow(2 * kPi, 2 * i + 1) / factorial(2 * i + 1); }},
    {"cos coeff", 1856, 32, [](int i) { return sign(i) * pow(2 * kPi, 2 * i) / factorial(2 * i); }},
    {"arcsin coeff", 1984, 64,
     [](int i) {
         // For i = 1 this is 2 / (4 * 1 * 1 * 3) = 1/6, the x^3 coefficient of arcsin.
         return factorial(2 * i) / (pow(4, i) * factorial(i) * factorial(i) * (2 * i + 1));
     }},
    {"tan coeff", 2240, 32,
     [](int i) {
         // For i = 0, n is 2 and the product is pi * 4 * 3 * (1/6) / 2 = pi, the first coefficient
         // of tan(pi x).
         const int n = 2 * i + 2;
         return pow(kPi, 2 * i + 1) * pow(2, n) * (pow(2, n) - 1) *
                (kBernoulli[i][0] / kBernoulli[i][1]) / factorial(n);
     }},
};

// Byte ranges of static memory below the ring that no table covers.
const uint32_t kUntouched[][2] = {{768, 1024}, {1448, 1472}, {2368, 0xC000}};

TEST(LookupTablesTest, RuntimeStartWritesEveryTableAndNothingElse) {
    ASSERT_EQ(cmodel_init(0, qk_test::kNodeMem), 0);
    uint8_t *smem = get_static_memaddr_by_node(0);
    // The fill must come before the runtime starts, since the firmware thread writes the tables.
    // Bytes still 0x5a afterwards show where it wrote nothing.
    memset(smem, 0x5a, 0xC000);
    ASSERT_EQ(cmodel_nodechip_runtime_init(0), 0);
    qk_test::wait_ready();
    EXPECT_EQ(cmodel_read_share_reg(SHARE_REG_FW_STATUS, 0), FW_STATUS_READY);

    // Fixed bit patterns that do not depend on the host's math functions. Byte 2252 is tan entry
    // 3, as (2252 - 2240) / 4 = 3.
    const uint32_t spots[][2] = {{0, 0x00000001}, {4, 0x00000004}, {1152, 0},
                                 {1728, 0x40c90fdb}, {1856, 0x3f800000}, {1984, 0x3f800000},
                                 {2252, 0x4322fffd}};
    for (const auto &s : spots) EXPECT_EQ(word_at(smem, s[0]), s[1]) << "byte " << s[0];
    // An integer table of 64 words, each equal to its index; it ends at 1728, where the sine
    // coefficients begin.
    for (uint32_t i = 0; i < 64; i++) EXPECT_EQ(word_at(smem, 1472 + 4 * i), i);

    // The node's threads flush denormals; the reference must not.
    const unsigned csr = _mm_getcsr();
    // Clears flush-to-zero (0x8000) and denormals-are-zero (0x0040) for this thread. With flushing
    // on, exp(-103) would become 0 instead of the expected bit pattern 1.
    _mm_setcsr(csr & ~0x8040u);
    for (const fp32_table &t : kFp32Tables)
        for (int i = 0; i < t.count; i++)
            EXPECT_EQ(word_at(smem, t.offset + 4 * i), fp32_bits(t.value(i)))
                << t.name << " entry " << i;
    _mm_setcsr(csr);

    // The last range ends at 0xC000, the end of the fill; a change to that size has to be made in
    // both places.
    for (const auto &r : kUntouched)
        for (uint32_t b = r[0]; b < r[1]; b++) ASSERT_EQ(smem[b], 0x5a) << "byte " << b;
    qk_test::close_node();
}

TEST(LookupTablesTest, ZelkInitLoadsIntoTheCallingThreadsNode) {
    ASSERT_EQ(cmodel_init(0, qk_test::kNodeMem), 0);
    uint8_t *smem = get_static_memaddr_by_node(0);
    // Zeroed first, so the nonzero words checked below can only come from zelk_init.
    memset(smem, 0, SMEM_LOOKUP_TABLES_END);
    zelk_init();
    EXPECT_EQ(word_at(smem, 4), 0x00000004u);
    EXPECT_EQ(word_at(smem, 1472 + 4 * 63), 63u);
    EXPECT_EQ(word_at(smem, 2252), 0x4322fffdu);
    // No runtime was started here, so there is no thread to read the quit message that close_node
    // would wait for.
    cmodel_deinit(0);
}

}  // namespace

}  // namespace qet9k_firmware_base_smem_lookup_tables_test
