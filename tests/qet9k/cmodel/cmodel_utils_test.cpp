// Model utilities: local-address arithmetic, random bank placement, text
// dumps and the result comparers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_utils.h"
#include "common/death_helpers.h"

namespace qet9k_cmodel_cmodel_utils_test {

namespace {

// Checks a set of C model helpers against hand-computed addresses, exact printed text and, for
// random bank placement, a second implementation run from the same seed. The death tests run the
// refused call in a child process and match its exit code 255 and assertion text, where kPath
// supplies the source path. Tests that write files hold a TempDir, so the relative names used by
// the helpers and by read_text meet in one fresh directory. The comparers are run through
// capture_cmp, which separates their return code from what they print. The random tests share the
// global rand() state, so the order of srand() and rand() calls is part of what they check.
constexpr const char *kPath = "qet9k/cmodel/src/cmodel_common";

// The lane sits above 18 bits of byte offset, so laddr(1, 64) is 0x40040. The offset must stay
// below 1<<18, because the OR would otherwise mix it into the lane bits.
uint32_t laddr(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

// Runs the test body in a fresh working directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qk_utils_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The old directory is recorded before the switch; the destructor needs it to get back.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~TempDir() {
        // Leave the directory before deleting it, so that the process is not left with a working
        // directory that no longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

private:
    std::filesystem::path dir_, old_;
};

std::string read_text(const std::string &name) {
    // The name is resolved against the current directory. A file that cannot be opened reads as an
    // empty string.
    std::ifstream f(name);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- get_local_addr ---------------------------------------------------------

TEST(LocalAddr, ElementAddressByStrideMode) {
    // Strides in elements, in the order n, c, h, w. Negative ones are legal as long as the final
    // address stays inside the lane.
    const int32_t expl[4] = {-1000, 500, -40, 3};
    // The wanted value is a full address, lane included. Lanes wrap at 64: in "per channel", lane
    // 62 plus channel 3 is 65, which gives lane 1 and lane group 1, so the offset grows by one
    // 4-byte element from 0x80 to 0x84. In the aligned rows, 3x5 = 15 elements are rounded up to
    // 64 bytes' worth: 16 for FP32, 32 for BFP16, 64 for INT8.
    struct Case {
        const char *name;
        uint32_t start;
        int C, H, W, n, c, h, w, prec, mode;
        uint32_t want;
    } cases[] = {
        // 66 channels of 3x5 FP32 from lane 0: channel 65 is in lane 1, one
        // aligned channel stride (16 elements, 64 bytes) in.
        {"c 65 from lane 0", laddr(0, 0), 66, 3, 5, 0, 65, 0, 0, FP32, 0, laddr(1, 64)},
        {"c 1 from lane 0", laddr(0, 0), 66, 3, 5, 0, 1, 2, 4, FP32, 0, laddr(1, 4 * 14)},
        // lane 60, 8 channels: two lanes used, n stride 2 x 16; c 5 -> lane 1,
        // group 1: 32 + 2 x 5 + 3 + 16 = 61 elements
        {"aligned from lane 60", laddr(60, 0x40), 8, 3, 5, 1, 5, 2, 3, FP32, 0,
         laddr(1, 0x40 + 4 * 61)},
        {"aligned int8", laddr(7, 3), 3, 3, 5, 0, 2, 1, 4, INT8, 0, laddr(9, 3 + 9)},
        {"aligned int8 n 1", laddr(7, 3), 3, 3, 5, 1, 0, 0, 0, INT8, 0, laddr(7, 3 + 64)},
        {"aligned bf16", laddr(0, 0x100), 4, 3, 5, 1, 3, 0, 0, BFP16, 0, laddr(3, 0x100 + 2 * 32)},
        // compact FP16 2x70x2x3 from lane 5: c stride 6, n stride 12;
        // c 60 -> lane 1, group 1: 12 + 3 + 2 + 6 = 23 elements
        {"compact fp16", laddr(5, 0x100), 70, 2, 3, 1, 60, 1, 2, FP16, 1, laddr(1, 0x100 + 46)},
        {"compact int32", laddr(0, 0), 2, 4, 4, 2, 1, 3, 3, INT32, 1,
         laddr(1, 4 * (2 * 16 + 12 + 3))},
        // one element per channel: only the lane group counts
        {"per channel", laddr(62, 0x80), 3, 4, 5, 3, 3, 4, 5, INT32, 2, laddr(1, 0x84)},
        {"per channel group 0", laddr(62, 0x80), 3, 4, 5, 3, 1, 4, 5, INT8, 2, laddr(63, 0x80)},
        // explicit: -1000 - 80 + 9 + 500 = -571 elements of 2 bytes
        {"explicit", laddr(3, 0x2000), 66, 3, 4, 1, 62, 2, 3, INT16, 3, laddr(1, 0x2000 - 1142)},
        // modes 1 to 3 with PREC above 5: lane and start offset only
        {"compact prec 6", laddr(4, 0x10), 8, 3, 5, 1, 3, 2, 1, 6, 1, laddr(7, 0x10)},
        {"explicit prec 7", laddr(4, 0x10), 8, 3, 5, 1, 62, 2, 1, 7, 3, laddr(2, 0x10)},
        {"per channel prec 9", laddr(4, 0x3fff0), 8, 3, 5, 0, 70, 0, 0, 9, 2, laddr(10, 0x3fff0)},
        // the last byte of a lane is still inside it
        {"last fp32 of the lane", laddr(0, 0x3fffc), 1, 1, 2, 0, 0, 0, 0, FP32, 1,
         laddr(0, 0x3fffc)},
    };
    for (const Case &k : cases) {
        // The explicit strides are passed with each row, also in modes 0 to 2, whose wanted
        // addresses are worked out without them.
        EXPECT_EQ(get_local_addr(k.start, k.C, k.H, k.W, k.n, k.c, k.h, k.w, k.prec, k.mode, expl),
                  k.want)
            << k.name;
    }
}

TEST(LocalAddr, AddressesOutsideTheLaneAreRefused) {
    // Only the w stride is nonzero, so the w index alone moves the address downwards.
    const int32_t down[4] = {0, 0, 0, -1};
    const std::string off = qk_test::assert_re(kPath, "get_local_addr", "[0-9]+",
                                               "offset < (1<<18)", "none.");
    // An explicit stride of -1 reaching below the lane start.
    EXPECT_EXIT(QK_DEATH(get_local_addr(laddr(2, 0), 1, 1, 2, 0, 0, 0, 1, FP32, 3, down)),
                testing::ExitedWithCode(255), off);
    // A single byte below the start is enough: offset 2 minus 3 INT8 elements is -1.
    EXPECT_EXIT(QK_DEATH(get_local_addr(laddr(2, 2), 1, 1, 4, 0, 0, 0, 3, INT8, 3, down)),
                testing::ExitedWithCode(255), off);
    // One element past the lane end.
    EXPECT_EXIT(QK_DEATH(get_local_addr(laddr(0, 0x3fffc), 1, 1, 2, 0, 0, 0, 1, FP32, 1, nullptr)),
                testing::ExitedWithCode(255), off);
    // The second lane group of a tensor whose channel stride runs past the end.
    EXPECT_EXIT(QK_DEATH(get_local_addr(laddr(0, 0x30000), 65, 1024, 64, 0, 64, 0, 0, INT8, 1,
                                        nullptr)),
                testing::ExitedWithCode(255), off);
    // Mode 3 reads its strides from the caller, so a null pointer is refused. The text has __null
    // because that is what NULL expands to under GCC.
    EXPECT_EXIT(QK_DEATH(get_local_addr(0, 1, 1, 1, 0, 0, 0, 0, FP32, 3, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_local_addr", "[0-9]+", "stride != __null",
                                   "none."));
    // Modes run from 0 to 3; 4 ends in an assertion whose text is just 0.
    EXPECT_EXIT(QK_DEATH(get_local_addr(0, 1, 1, 1, 0, 0, 0, 0, FP32, 4, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_local_addr", "[0-9]+", "0", "none."));
    // Precision 6 passes in modes 1 to 3 above, but aligned mode needs the number of elements per
    // 64 bytes and dies in get_eu_num.
    EXPECT_EXIT(QK_DEATH(get_local_addr(0, 1, 1, 1, 0, 0, 0, 0, 6, 0, nullptr)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/cmodel/../spec/include/base_def", "get_eu_num", "70",
                                   "0", "ERROR PREC=6!"));
}

// ---- rand_alloc_bank ----------------------------------------------------------

struct BankResult {
    // When ok is false, start still holds the positions of the last attempt, and the test compares
    // those too.
    bool ok;
    int start[3];
};

// The placement rule written out: candidate byte k of the three-bit bytes
// gives banks p0 < p1 < p2; the choice permutes them onto the operands; a
// placement is accepted when, in bank order, every operand ends at or before
// the next start and the highest one ends at or before bank 16.
BankResult reference_alloc(const int used[3]) {
    // The list has 56 entries, 8 choose 3, in ascending order. The order matters because a random
    // index picks the entry.
    std::vector<int> bytes;
    for (int v = 0; v < 256; v++)
        if (__builtin_popcount(v) == 3) bytes.push_back(v);
    // Row order matters as well, since a random number selects the row. Row {1, 2, 0} gives
    // operand 0 the middle bank, operand 1 the highest and operand 2 the lowest.
    const int perm[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    BankResult r = {false, {0, 0, 0}};
    for (int attempt = 0; attempt < 101; attempt++) {
        // The byte is drawn before the permutation. Swapping the two draws would give other
        // placements for the same seed.
        int v = bytes[rand() % 56];
        int p[3], k = 0;
        // Scanning from bit 0 upwards leaves p sorted: 0x0b gives banks 0, 1 and 3.
        for (int b = 0; b < 8; b++)
            if (v >> b & 1) p[k++] = b;
        int choice = rand() % 6;
        for (int i = 0; i < 3; i++) r.start[i] = p[perm[choice][i]];
        bool ok = true;
        for (int i = 0; i < 3; i++) {
            // The limit is the nearest higher start, or 16 for the highest operand. Starts are
            // distinct because they come from different bits, so the strict comparison skips only
            // the operand itself.
            int end = r.start[i] + used[i], limit = 16;
            for (int j = 0; j < 3; j++)
                if (r.start[j] > r.start[i] && r.start[j] < limit) limit = r.start[j];
            ok = ok && end <= limit;
        }
        if (ok) {
            r.ok = true;
            return r;
        }
    }
    return r;
}

TEST(RandAllocBank, FollowsThePlacementRule) {
    // Sizes that can and cannot fit are mixed. Starts never exceed 7, so {4, 4, 4}, which needs
    // its third start at 8 or later, fails all attempts. {10, 3, 3} fits only with starts 0, 3 and
    // 6, the ten banks going last.
    const int cases[][3] = {{16, 0, 0}, {0, 0, 0}, {4, 4, 4}, {8, 4, 4}, {1, 1, 14},
                            {10, 3, 3}, {0, 16, 0}, {2, 9, 5}, {6, 6, 4}};
    for (const auto &used : cases) {
        for (unsigned seed : {1u, 7u, 12345u}) {
            SCOPED_TRACE(testing::Message() << used[0] << "," << used[1] << "," << used[2]
                                            << " seed " << seed);
            srand(seed);
            BankResult want = reference_alloc(used);
            // The next value after the reference run marks how many numbers it consumed; the
            // helper must leave the generator at the same point.
            int after_want = rand();
            srand(seed);
            // No valid start is -1, so an output left unwritten would show up in the comparison.
            int start[3] = {-1, -1, -1};
            bool ok = rand_alloc_bank(used, start);
            EXPECT_EQ(ok, want.ok);
            EXPECT_EQ(start[0], want.start[0]);
            EXPECT_EQ(start[1], want.start[1]);
            EXPECT_EQ(start[2], want.start[2]);
            EXPECT_EQ(rand(), after_want);  // as many draws as the rule takes
        }
    }
}

TEST(RandAllocBank, SixteenBanksForTheFirstOperandNeverFit) {
    // The total of 16 is allowed, yet no placement exists: the highest of three distinct starts is
    // at least 2, and a lower operand would have to end by bank 7.
    const int used[3] = {16, 0, 0};
    srand(99);
    for (int i = 0; i < 202; i++) rand();
    const int after = rand();
    for (unsigned seed : {99u, 3u, 4242u}) {
        srand(seed);
        int start[3];
        EXPECT_FALSE(rand_alloc_bank(used, start));
        // The expected next value was computed for seed 99 only; the other seeds just check the
        // refusal.
        if (seed == 99) {
            EXPECT_EQ(rand(), after);  // 101 attempts, two draws each
        }
    }
    // Three empty operands fit at the first attempt.
    const int none[3] = {0, 0, 0};
    // Two draws are skipped to find the third value, which must come next after one successful
    // attempt.
    srand(5);
    rand();
    rand();
    const int third = rand();
    srand(5);
    int start[3];
    EXPECT_TRUE(rand_alloc_bank(none, start));
    EXPECT_EQ(rand(), third);
}

TEST(RandAllocBank, MoreThanSixteenBanksAreRefused) {
    // The sum is 17, one above the limit. That is an assertion, whereas a sum of 16 that cannot be
    // placed merely returns false.
    const int used[3] = {8, 8, 1};
    int start[3];
    EXPECT_EXIT(QK_DEATH(rand_alloc_bank(used, start)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "rand_alloc_bank", "[0-9]+",
                                   "used_banks[0]+used_banks[1]+used_banks[2]<=(16)", "none."));
}

// ---- save_data_to_file ----------------------------------------------------------

TEST(SaveDataToFile, OneElementPerLineByPrec) {
    TempDir dir;
    const float f32[] = {1.5f, -2.25f, 0.1f};
    // The row covers the largest finite value, the smallest subnormal, which prints as 0.000000,
    // negative zero, both infinities and two NaNs. Both NaNs have a clear sign bit but are
    // expected as -nan.
    const uint16_t f16[] = {0x3c00, 0xc000, 0x3555, 0x7bff, 0x0001, 0x8000,
                            0x7c00, 0xfc00, 0x7e00, 0x7c01};
    // These are the upper halves of 32-bit floats: 0xc2f7 stands for 0xc2f70000, which is -123.5.
    const uint16_t b16[] = {0x3fc0, 0xc2f7};
    const int32_t i32[] = {-5, 2147483647};
    const uint16_t i16[] = {0xffff, 0x7fff, 0x8000};
    const uint8_t i8[] = {0xff, 0x7f, 0x80};
    // The sign flag changes the text of the INT16 and INT8 rows, where 0xffff is -1 or 65535.
    // BFP16 and INT32 print negatives with sign 0, and precisions 6 and 7 produce no text.
    struct Case {
        const void *data;
        int len, prec, sign;
        const char *want;
    } cases[] = {
        {f32, 3, FP32, 1, "1.500000\n-2.250000\n0.100000\n"},
        {f16, 10, FP16, 1,
         "1.000000\n-2.000000\n0.333252\n65504.000000\n0.000000\n-0.000000\ninf\n-inf\n-nan\n"
         "-nan\n"},
        {b16, 2, BFP16, 0, "1.500000\n-123.500000\n"},
        {i32, 2, INT32, 0, "-5\n2147483647\n"},
        {i16, 3, INT16, 1, "-1\n32767\n-32768\n"},
        {i16, 3, INT16, 0, "65535\n32767\n32768\n"},
        {i8, 3, INT8, 1, "-1\n127\n-128\n"},
        {i8, 3, INT8, 0, "255\n127\n128\n"},
        {i8, 3, 6, 1, ""},
        {i32, 2, 7, 1, ""},
    };
    int k = 0;
    for (const Case &c : cases) {
        std::string name = "dump" + std::to_string(k++) + ".txt";
        save_data_to_file(name.c_str(), c.data, c.len, c.prec, c.sign);
        EXPECT_EQ(read_text(name), c.want) << name;
    }
    // A path that cannot be opened writes nothing.
    std::filesystem::create_directory("taken");
    save_data_to_file("taken", f32, 3, FP32, 1);
    EXPECT_TRUE(std::filesystem::is_directory("taken"));
}

// ---- comparers --------------------------------------------------------------------

std::string capture_cmp(int *ret, const std::function<int()> &fn) {
    // Only the call itself is captured. GoogleTest allows one stdout capture at a time, so it must
    // be collected before the next begins.
    testing::internal::CaptureStdout();
    *ret = fn();
    return testing::internal::GetCapturedStdout();
}

// Copies the bit pattern instead of converting the number, which allows a specific NaN such as
// 0x7fc00000.
float bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

TEST(ArrayCmp, WarningsAndResults) {
    // Small values are judged by absolute difference and larger ones by relative: 50 against 50.2
    // passes at 0.01 because 0.2 / 50 is 0.004. The result is -1 for a difference over tolerance
    // and -2 for a NaN in the computed array, while a NaN in the expected array alone gives 0.
    // With tolerances 10000 and 20000 a difference of 0.1 or 0.5 is printed but still returns 0.
    struct Case {
        const char *name;
        std::vector<float> exp, got;
        float tol;
        int want;
        std::string out;
    } cases[] = {
        {"equal", {1, -2, 0.5f}, {1, -2, 0.5f}, 0.01f, 0, ""},
        {"within", {1, 50, -3, 0.25f}, {1.005f, 50.2f, -3.02f, 0.255f}, 0.01f, 0, ""},
        {"abs", {0.5f}, {0.6f}, 0.01f, -1,
         "array_cmp(): L abs warning at index 0 exp 0.50000000000000000000(0x3F000000) got "
         "0.60000002384185791016(0x3F19999A), diff=0.10000002384185791016\n"},
        {"rel", {2, 100}, {2, 110}, 0.05f, -1,
         "array_cmp(): L rel warning at index 1 exp 100.00000000000000000000(0x42C80000) got "
         "110.00000000000000000000(0x42DC0000), diff=0.10000000149011611938\n"},
        {"rel against zero", {2}, {0}, 0.5f, -1,
         "array_cmp(): L rel warning at index 0 exp 2.00000000000000000000 got "
         "0.00000000000000000000\n"
         "array_cmp(): L rel warning at index 0 exp 2.00000000000000000000(0x40000000) got "
         "0.00000000000000000000(0x00000000), diff=inf\n"},
        {"warning only", {0.5f}, {0.6f}, 10000, 0,
         "array_cmp(): L abs warning at index 0 exp 0.50000000000000000000(0x3F000000) got "
         "0.60000002384185791016(0x3F19999A), diff=0.10000002384185791016\n"},
        {"warning only small diff", {0.5f}, {0.505f}, 20000, 0, ""},
        {"nan", {1, 2, 3}, {1, bits(0x7fc00000), 3}, 0.01f, -2,
         "There are nans in L idx 1\nfloating form exp 2.0000000000 got nan\n"
         "hex form exp 40000000 got 7fc00000\n"},
        {"nan expected", {bits(0x7fc00000)}, {1}, 0.01f, 0, ""},
    };
    for (const Case &c : cases) {
        int ret;
        std::string out = capture_cmp(&ret, [&] {
            return array_cmp(c.exp.data(), c.got.data(), (int)c.exp.size(), "L", c.tol);
        });
        EXPECT_EQ(ret, c.want) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(ArrayCmp, ManyWarnings) {
    const std::string line =
        "array_cmp(): L abs warning at index %d exp 0.00000000000000000000(0x00000000) got "
        "0.50000000000000000000(0x3F000000), diff=0.50000000000000000000\n";
    // Builds the expected output for indices 0 to n-1. The text above serves as the format, so it
    // must keep exactly one %d.
    auto lines = [&](int n) {
        std::string s;
        char buf[256];
        for (int i = 0; i < n; i++) {
            snprintf(buf, sizeof(buf), line.c_str(), i);
            s += buf;
        }
        return s;
    };
    // Each element is off by 0.5, so the number of warnings printed equals the number of elements
    // compared.
    std::vector<float> exp(200, 0.0f), got(200, 0.5f);
    // Tolerance 20000: warnings only, never -1.
    int ret;
    std::string out =
        capture_cmp(&ret, [&] { return array_cmp(exp.data(), got.data(), 200, "L", 20000); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, lines(200));
    // Otherwise the 129th warning ends the comparison.
    out = capture_cmp(&ret, [&] { return array_cmp(exp.data(), got.data(), 200, "L", 0.01f); });
    EXPECT_EQ(ret, -1);
    // The 129th warning, index 128, is still printed before the return; elements 129 to 199 print
    // nothing.
    EXPECT_EQ(out, lines(129));
}

TEST(ArrayCmpInt, Int32) {
    const int32_t exp[] = {1, 2, 3, 4, 5};
    // The differences are 3 at index 1 and 4 at index 3.
    const int32_t got[] = {1, 5, 3, 0, 5};
    int ret;
    std::string out = capture_cmp(&ret, [&] { return array_cmp_int32(exp, got, 5, "L", 5); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out,
              "L first mismatch at index 1 exp 2 got 5 (delta 3)\n"
              "L  max  mismatch at index 3 exp 4 got 0 (delta 4)\n"
              "L total mismatch count 2 (delta 5) \n");
    // With delta 3 the difference at index 1 is still allowed, as the limit is inclusive, and the
    // 4 at index 3 is the error. An error line then takes the place of the maximum line.
    out = capture_cmp(&ret, [&] { return array_cmp_int32(exp, got, 5, "L", 3); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out,
              "L     error      at index 3 exp 4 got 0\n"
              "L first mismatch at index 1 exp 2 got 5 (delta 3)\n"
              "L total mismatch count 2 (delta 3) \n");
    // Equal maxima: the first one is reported.
    const int32_t zero[] = {0, 0, 0};
    const int32_t spread[] = {4, -4, 1};
    out = capture_cmp(&ret, [&] { return array_cmp_int32(zero, spread, 3, "M", 10); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out,
              "M first mismatch at index 0 exp 0 got 4 (delta 4)\n"
              "M  max  mismatch at index 0 exp 0 got 4 (delta 4)\n"
              "M total mismatch count 3 (delta 10) \n");
    // Identical arrays print nothing, not even the total line.
    out = capture_cmp(&ret, [&] { return array_cmp_int32(exp, exp, 5, "L", 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, "");
}

TEST(ArrayCmpInt, Fix16bBySign) {
    // The sign flag decides how the same bits are read: 0xffff against 1 differs by 2 when signed
    // and by 65534 when unsigned. The signed pair 0x8000 and 0x7fff differs by 65535, more than a
    // signed 16-bit result could hold.
    const uint16_t exp[] = {0xffff, 0x8000};
    const uint16_t got[] = {0x0001, 0x7fff};
    int ret;
    std::string out =
        capture_cmp(&ret, [&] { return array_cmp_fix16b(exp, got, 2, "S", 70000, 1); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out,
              "S first mismatch at index 0 exp -1 got 1 (delta 2)\n"
              "S  max  mismatch at index 1 exp -32768 got 32767 (delta 65535)\n"
              "S total mismatch count 2 (delta 70000) \n");
    // The count is 1 although index 1 differs too, because the comparison ends at the first
    // element over the limit.
    out = capture_cmp(&ret, [&] { return array_cmp_fix16b(exp, got, 2, "U", 100, 0); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out,
              "U     error      at index 0 exp 65535 got 1\n"
              "U first mismatch at index 0 exp 65535 got 1 (delta 65534)\n"
              "U total mismatch count 1 (delta 100) \n");
}

TEST(ArrayCmpInt, Fix8bWritesBothArraysOnError) {
    // The dump names out.dat and ref.dat are fixed and relative, so the test needs its own
    // directory.
    TempDir dir;
    const uint8_t exp[] = {0x10, 0x80, 0x05};
    const uint8_t got[] = {0x10, 0x7f, 0x06};
    int ret;
    std::string out = capture_cmp(&ret, [&] { return array_cmp_fix8b(exp, got, 3, "U", 1, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out,
              "U first mismatch at index 1 exp 128 got 127 (delta 1)\n"
              "U  max  mismatch at index 1 exp 128 got 127 (delta 1)\n"
              "U total mismatch count 2 (delta 1) \n");
    // This check has to precede the failing comparison below, which creates both files. Mismatches
    // within the limit leave none behind.
    EXPECT_FALSE(std::filesystem::exists("out.dat"));
    EXPECT_FALSE(std::filesystem::exists("ref.dat"));

    // The same bytes that differ by 1 as unsigned, 128 against 127, differ by 255 as signed and
    // exceed the limit of 100.
    out = capture_cmp(&ret, [&] { return array_cmp_fix8b(exp, got, 3, "S", 100, 1); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out,
              "S     error      at index 1 exp -128 got 127\n"
              "S first mismatch at index 1 exp -128 got 127 (delta 255)\n"
              "S total mismatch count 1 (delta 100) \n");
    // out.dat receives the computed array and ref.dat the expected one, both complete, including
    // the element after the error. The bytes are written as unsigned hex even in a signed
    // comparison.
    EXPECT_EQ(read_text("out.dat"), "0x10\n0x7f\n0x06\n");
    EXPECT_EQ(read_text("ref.dat"), "0x10\n0x80\n0x05\n");
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_utils_test
