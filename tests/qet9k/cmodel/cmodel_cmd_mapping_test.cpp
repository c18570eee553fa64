// Short command forms: sizes and widening to the long layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmodel_cmd_mapping.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"

namespace qet9k_cmodel_cmodel_cmd_mapping_test {

namespace {

constexpr const char *kPath = "qet9k/cmodel/src/cmodel_common";
constexpr uint32_t kBufWords = 168 / 4;  // the engine thread's command buffer

// Plain bit access: bit k is bit k % 32 of word k / 32.
uint32_t get_bit(const uint32_t *w, uint32_t k) { return w[k / 32] >> (k % 32) & 1; }

void put_bit(uint32_t *w, uint32_t k, uint32_t v) {
    w[k / 32] = (w[k / 32] & ~(1u << (k % 32))) | (v & 1) << (k % 32);
}

void put(uint32_t *w, uint32_t off, uint32_t len, uint64_t v) {
    for (uint32_t i = 0; i < len; i++) put_bit(w, off + i, (uint32_t)(v >> i));
}

// A command of exactly `bytes` bytes on the heap: the address sanitizer
// catches any read past it.
std::unique_ptr<uint32_t[]> make_cmd(uint32_t bytes) {
    return std::unique_ptr<uint32_t[]>(new uint32_t[bytes / 4]());
}

void fill_random(uint32_t *w, uint32_t bytes, std::mt19937 &rng) {
    for (uint32_t i = 0; i < bytes / 4; i++) w[i] = rng();
}

// Tensor-engine header: short flag bit 0, bd_func 41..44, eu_type 45..49.
void bd_head(uint32_t *w, uint32_t is_short, uint32_t bd_func, uint32_t eu_type) {
    put(w, 0, 1, is_short);
    put(w, 41, 4, bd_func);
    put(w, 45, 5, eu_type);
}

// DMA header: short flag bit 3, gdma_func 32..35.
void gdma_head(uint32_t *w, uint32_t is_short, uint32_t gdma_func) {
    put(w, 3, 1, is_short);
    put(w, 32, 4, gdma_func);
}

void head(uint32_t *w, int eng, uint32_t is_short, uint32_t func, uint32_t eu_type) {
    if (eng == 0) bd_head(w, is_short, func, eu_type);
    if (eng == 1) gdma_head(w, is_short, func);
}

// ---- sizes ---------------------------------------------------------------------

struct SizeCase {
    int eng;
    uint32_t is_short, func, eu_type;
    uint32_t bytes;
};

TEST(ShortCmdSize, TableOfForms) {
    const SizeCase cases[] = {
        // Long tensor-engine commands of every family, unused ones included.
        {0, 0, 0, 0, 128}, {0, 0, 2, 2, 128}, {0, 0, 7, 0, 128}, {0, 0, 12, 0, 128},
        {0, 0, 14, 31, 128},
        // System commands are 16 bytes whatever the flag says.
        {0, 0, 15, 0, 16}, {0, 1, 15, 31, 16},
        {0, 1, 0, 0, 64}, {0, 1, 1, 5, 64},
        {0, 1, 2, 0, 48}, {0, 1, 2, 2, 48}, {0, 1, 2, 3, 48},
        {0, 1, 2, 4, 32}, {0, 1, 2, 6, 32}, {0, 1, 2, 31, 32},
        {0, 1, 3, 23, 64}, {0, 1, 3, 24, 16}, {0, 1, 3, 25, 16}, {0, 1, 3, 26, 64},
        {0, 1, 4, 0, 32}, {0, 1, 5, 3, 32}, {0, 1, 9, 0, 32}, {0, 1, 10, 20, 32},
        {0, 1, 6, 0, 48}, {0, 1, 6, 17, 48}, {0, 1, 13, 22, 48}, {0, 1, 14, 0, 48},
        // DMA.
        {1, 0, 6, 0, 16}, {1, 1, 6, 0, 16},
        {1, 0, 0, 0, 96}, {1, 0, 1, 0, 96}, {1, 0, 5, 0, 96}, {1, 0, 9, 0, 96}, {1, 0, 15, 0, 96},
        {1, 1, 0, 0, 96}, {1, 1, 4, 0, 96}, {1, 1, 7, 0, 96}, {1, 1, 8, 0, 96},
        {1, 1, 1, 0, 64}, {1, 1, 2, 0, 64}, {1, 1, 3, 0, 48}, {1, 1, 5, 0, 48},
        // Auxiliary engines have no short form.
        {2, 0, 0, 0, 160}, {3, 0, 0, 0, 144}, {4, 0, 0, 0, 132},
    };
    for (const SizeCase &c : cases) {
        // Only the two header words exist: the size comes from them alone.
        auto cmd = make_cmd(8);
        head(cmd.get(), c.eng, c.is_short, c.func, c.eu_type);
        EXPECT_EQ(get_cmd_bytesize(cmd.get(), c.eng), c.bytes)
            << "engine " << c.eng << " short " << c.is_short << " func " << c.func << " eu "
            << c.eu_type;
    }
}

// Sizes of the two tables written out plainly; 0 marks a refused form.
uint32_t ref_bd_size(uint32_t is_short, uint32_t f, uint32_t eu) {
    if (f == 15) return 16;
    if (!is_short) return 128;
    if (f == 0 || f == 1) return 64;
    if (f == 2) return eu <= 3 ? 48 : 32;
    if (f == 3) return eu == 24 || eu == 25 ? 16 : 64;
    if (f == 4 || f == 5 || f == 9 || f == 10) return 32;
    if (f == 6 || f == 13 || f == 14) return 48;
    return 0;
}

uint32_t ref_gdma_size(uint32_t is_short, uint32_t f) {
    if (f == 6) return 16;
    if (!is_short || f == 0 || f == 4 || f == 7 || f == 8) return 96;
    if (f == 1 || f == 2) return 64;
    if (f == 3 || f == 5) return 48;
    return 0;
}

TEST(ShortCmdSize, EveryHeaderAgreesWithTheTables) {
    for (uint32_t s = 0; s < 2; s++) {
        for (uint32_t f = 0; f < 16; f++) {
            for (uint32_t eu = 0; eu < 32; eu++) {
                uint32_t want = ref_bd_size(s, f, eu);
                if (want == 0) continue;
                uint32_t w[2] = {0xffffffffu, 0xffffffffu};  // unrelated bits set
                bd_head(w, s, f, eu);
                ASSERT_EQ(get_cmd_bytesize(w, 0), want) << s << " " << f << " " << eu;
            }
            uint32_t want = ref_gdma_size(s, f);
            if (want == 0) continue;
            uint32_t w[2] = {0xffffffffu, 0xffffffffu};
            gdma_head(w, s, f);
            ASSERT_EQ(get_cmd_bytesize(w, 1), want) << s << " " << f;
        }
    }
}

// ---- commands that are already long ------------------------------------------------

TEST(ShortCmdMapping, LongCommandsComeBackAsThemselves) {
    struct Case {
        int eng;
        uint32_t is_short, func;
        uint32_t bytes;
    };
    std::vector<Case> cases;
    for (uint32_t f = 0; f < 15; f++) cases.push_back({0, 0, f, 128});
    for (uint32_t f = 0; f < 16; f++)
        if (f != 6) cases.push_back({1, 0, f, 96});
    for (uint32_t f : {0u, 4u, 7u, 8u}) cases.push_back({1, 1, f, 96});
    cases.push_back({2, 0, 0, 160});
    cases.push_back({3, 0, 0, 144});
    cases.push_back({4, 0, 0, 132});

    std::mt19937 rng(7);
    for (const Case &c : cases) {
        auto cmd = make_cmd(c.bytes);
        fill_random(cmd.get(), c.bytes, rng);
        head(cmd.get(), c.eng, c.is_short, c.func, 0);
        std::vector<uint32_t> before(cmd.get(), cmd.get() + c.bytes / 4);
        uint32_t buf[kBufWords];
        memset(buf, 0xa5, sizeof(buf));

        EXPECT_EQ(get_cmd_bytesize(cmd.get(), c.eng), c.bytes);
        EXPECT_EQ(cmd_mapping(0, cmd.get(), c.eng, buf), cmd.get())
            << "engine " << c.eng << " func " << c.func;
        for (uint32_t i = 0; i < kBufWords; i++) ASSERT_EQ(buf[i], 0xa5a5a5a5u) << "word " << i;
        EXPECT_EQ(std::vector<uint32_t>(cmd.get(), cmd.get() + c.bytes / 4), before);
    }
}

// ---- field maps ------------------------------------------------------------------

// One move as the format tables write it: short bits lo..hi go to long bits
// from `to` upward.
struct Move {
    uint16_t lo, hi, to;
};
using Moves = std::vector<Move>;

const Moves kBdCommon = {{0, 0, 0},     {1, 20, 1},   {21, 40, 21}, {41, 44, 41},
                         {45, 49, 45},  {55, 58, 55}, {59, 62, 59}};
const Moves kGdmaCommon = {{1, 1, 1},   {2, 2, 2},    {3, 3, 3},    {4, 4, 4},
                           {5, 8, 5},   {9, 28, 9},   {32, 35, 32}, {36, 38, 36},
                           {39, 39, 39}, {40, 42, 40}, {64, 83, 64}};

const Moves kConv = {
    {50, 50, 69},   {51, 51, 70},   {52, 52, 71},   {53, 54, 53},   {63, 63, 64},
    {64, 64, 68},   {65, 67, 72},   {68, 70, 75},   {71, 71, 85},   {72, 72, 86},
    {73, 76, 144},  {77, 80, 148},  {81, 84, 152},  {85, 88, 156},  {89, 92, 160},
    {93, 96, 164},  {97, 97, 126},  {98, 100, 90},  {101, 126, 576}, {127, 127, 63},
    {128, 131, 128}, {132, 135, 132}, {136, 139, 136}, {140, 143, 140}, {144, 159, 480},
    {160, 175, 256}, {176, 191, 272}, {192, 207, 288}, {208, 223, 304}, {224, 239, 336},
    {240, 255, 352}, {256, 271, 368}, {272, 287, 416}, {288, 303, 432}, {304, 319, 496},
    {320, 351, 608}, {352, 383, 640}, {384, 415, 672}, {416, 447, 960}, {448, 479, 992},
    {480, 495, 768}, {496, 511, 800}};
const Moves kPd = {
    {50, 50, 68},   {51, 51, 69},   {52, 52, 70},   {53, 54, 53},   {63, 63, 85},
    {64, 64, 86},   {65, 65, 126},  {66, 68, 72},   {69, 71, 75},   {72, 75, 128},
    {76, 79, 132},  {80, 83, 136},  {84, 87, 140},  {88, 91, 144},  {92, 95, 148},
    {96, 99, 152},  {100, 103, 156}, {104, 107, 160}, {108, 111, 164}, {112, 114, 544},
    {126, 126, 71}, {127, 127, 63}, {128, 143, 256}, {144, 159, 272}, {160, 175, 288},
    {176, 191, 304}, {192, 207, 352}, {208, 223, 368}, {224, 239, 416}, {240, 255, 432},
    {256, 287, 576}, {288, 319, 608}, {320, 351, 640}, {352, 383, 672}, {384, 415, 960},
    {416, 447, 992}};
const Moves kMm = {
    {50, 50, 64},   {51, 51, 66},   {52, 52, 84},   {53, 53, 86},   {63, 63, 63},
    {64, 64, 69},   {65, 65, 70},   {66, 66, 71},   {67, 69, 72},   {70, 72, 75},
    {73, 75, 544},  {112, 127, 272}, {128, 143, 304}, {144, 159, 320}, {160, 175, 336},
    {176, 191, 368}, {208, 223, 432}, {224, 255, 576}, {256, 287, 608}, {288, 319, 640},
    {320, 351, 672}, {352, 383, 992}};
const Moves kMm2 = {
    {50, 50, 69},   {51, 51, 70},   {52, 54, 72},   {63, 63, 86},   {64, 79, 272},
    {80, 95, 304},  {96, 111, 400}, {112, 127, 432}, {128, 130, 75}, {131, 131, 84},
    {132, 132, 85}, {133, 133, 64}, {134, 158, 576}, {159, 159, 63}, {160, 191, 608},
    {192, 223, 640}, {224, 255, 672}};
const Moves kAr = {
    {50, 50, 84},   {51, 51, 85},   {52, 52, 86},   {53, 54, 51},   {63, 63, 63},
    {64, 66, 72},   {67, 69, 75},   {70, 72, 78},   {73, 75, 81},   {76, 76, 69},
    {77, 77, 70},   {78, 80, 87},   {81, 83, 90},   {84, 86, 93},   {87, 89, 544},
    {96, 111, 256}, {112, 127, 272}, {128, 143, 288}, {144, 159, 304}, {160, 191, 576},
    {192, 223, 608}, {224, 255, 640}, {256, 287, 672}, {288, 303, 448}, {304, 319, 464},
    {320, 335, 480}, {336, 351, 496}, {352, 367, 512}, {368, 383, 528}, {384, 403, 704},
    {404, 423, 736}, {424, 443, 768}, {444, 444, 71}, {448, 467, 800}, {468, 487, 832},
    {488, 507, 864}};
const Moves kSeg = {{52, 54, 72}, {63, 63, 63}, {64, 79, 272}, {80, 95, 304}, {96, 127, 576}};
const Moves kRqdq = {
    {50, 50, 69},   {51, 51, 71},   {52, 54, 72},   {63, 63, 85},   {64, 66, 75},
    {67, 72, 544},  {73, 99, 576},  {100, 126, 608}, {127, 127, 63}, {128, 143, 256},
    {144, 159, 272}, {160, 175, 288}, {176, 191, 304}, {192, 223, 640}, {224, 255, 672}};
const Moves kTransBc = {
    {50, 52, 72},   {63, 63, 63},   {64, 79, 256},  {80, 95, 272},  {96, 111, 288},
    {112, 127, 304}, {128, 143, 336}, {144, 159, 368}, {192, 223, 576}, {224, 255, 608}};
const Moves kSg = {
    {50, 50, 126},  {51, 51, 63},   {52, 54, 90},   {63, 63, 86},   {64, 79, 256},
    {80, 95, 272},  {96, 111, 288}, {112, 127, 304}, {128, 143, 352}, {144, 159, 368},
    {160, 175, 400}, {176, 191, 432}, {192, 194, 72}, {195, 223, 576}, {224, 226, 75},
    {227, 255, 608}, {256, 258, 78}, {259, 287, 640}, {288, 319, 672}, {320, 351, 960},
    {352, 383, 992}};
const Moves kSgl = {
    {53, 53, 126},  {54, 54, 63},   {63, 63, 86},   {64, 66, 72},   {67, 69, 78},
    {70, 72, 90},   {80, 95, 256},  {96, 111, 272}, {112, 127, 288}, {128, 143, 304},
    {144, 159, 352}, {160, 191, 576}, {192, 223, 608}, {224, 255, 640}, {256, 287, 672},
    {288, 319, 960}};
const Moves kSfu = {
    {63, 63, 63},   {64, 66, 72},   {67, 69, 75},   {70, 71, 544},  {80, 95, 256},
    {96, 111, 272}, {112, 127, 288}, {128, 143, 304}, {144, 159, 384}, {160, 191, 576},
    {192, 223, 608}, {224, 255, 640}};
const Moves kLin = {
    {50, 50, 85},   {51, 51, 86},   {52, 54, 72},   {63, 63, 63},   {64, 79, 256},
    {80, 95, 272},  {96, 111, 288}, {112, 127, 304}, {128, 159, 576}, {160, 191, 608},
    {192, 223, 640}, {224, 255, 672}};
const Moves kCmp = {
    {50, 50, 84},   {51, 51, 85},   {52, 52, 86},   {53, 53, 126},  {63, 63, 63},
    {64, 66, 75},   {67, 69, 81},   {70, 72, 90},   {73, 75, 93},   {127, 127, 69},
    {128, 143, 256}, {144, 159, 272}, {160, 175, 288}, {176, 191, 304}, {192, 223, 576},
    {224, 255, 960}, {256, 287, 608}, {288, 319, 640}, {320, 351, 672}, {352, 383, 992}};
const Moves kVc = {
    {50, 50, 69},   {51, 51, 70},   {52, 54, 544},  {63, 63, 63},   {64, 66, 72},
    {67, 69, 75},   {70, 72, 78},   {73, 104, 576}, {128, 159, 608}, {176, 191, 272},
    {192, 207, 304}, {208, 223, 336}, {224, 239, 368}, {240, 255, 432}, {256, 287, 640},
    {288, 319, 672}};
const Moves kMatrixS2l = {
    {96, 127, 192}, {128, 159, 256}, {160, 191, 288}, {192, 207, 416}, {208, 223, 432},
    {224, 239, 448}, {240, 255, 464}, {256, 271, 496}, {288, 319, 512}, {320, 327, 544},
    {352, 383, 576}, {384, 391, 608}, {448, 479, 704}, {480, 511, 736}};
const Moves kMatrixL2s = {
    {96, 127, 320}, {128, 159, 128}, {160, 191, 160}, {192, 207, 480}, {208, 223, 496},
    {224, 239, 384}, {240, 255, 400}, {256, 271, 432}, {288, 319, 512}, {320, 327, 544},
    {352, 383, 576}, {384, 391, 608}, {448, 479, 704}, {480, 511, 736}};
const Moves kMaskedSelect = {
    {43, 45, 43},   {96, 111, 384}, {112, 127, 400}, {128, 143, 416}, {144, 159, 432},
    {160, 175, 448}, {176, 191, 464}, {192, 207, 480}, {208, 223, 496}, {224, 255, 512},
    {256, 263, 544}, {288, 319, 576}, {320, 327, 608}, {352, 383, 640}, {384, 415, 672}};
const Moves kGeneral = {
    {96, 127, 96},  {128, 159, 160}, {160, 175, 464}, {192, 223, 512}, {224, 231, 544},
    {256, 287, 576}, {288, 295, 608}, {320, 351, 704}, {352, 383, 736}};
const Moves kNonzero = {
    {43, 45, 43},   {96, 127, 256}, {128, 143, 384}, {144, 159, 400}, {160, 175, 416},
    {176, 191, 432}, {192, 223, 512}, {224, 231, 544}, {256, 287, 576}, {288, 295, 608}};

void ref_apply(const Moves &moves, const uint32_t *short_cmd, uint32_t *long_cmd) {
    for (const Move &m : moves)
        for (uint32_t i = 0; i + m.lo <= m.hi; i++)
            put_bit(long_cmd, m.to + i, get_bit(short_cmd, m.lo + i));
}

struct MapCase {
    const char *name;
    int eng;
    uint32_t func, eu_type;
    uint32_t short_bytes;
    const Moves *own;
    size_t fields;         // common and own entries together
    const Moves *second;   // DMA matrix second pass, or null
    uint64_t src_addr;     // DMA matrix source address (short bits 288..327)
};

constexpr uint64_t kGlobalSrc = 0x100000040ull;
constexpr uint64_t kLocalSrc = 0x8000000ull | 7u << 18 | 0x40;

const MapCase kMapCases[] = {
    {"CONV", 0, 0, 0, 64, &kConv, 49, nullptr, 0},
    {"PD", 0, 1, 4, 64, &kPd, 43, nullptr, 0},
    {"MM eu 1", 0, 2, 1, 48, &kMm, 29, nullptr, 0},
    {"MM eu 2", 0, 2, 2, 48, &kMm, 29, nullptr, 0},
    {"MM eu 3", 0, 2, 3, 48, &kMm, 29, nullptr, 0},
    {"MM2 eu 4", 0, 2, 4, 32, &kMm2, 24, nullptr, 0},
    {"MM2 eu 6", 0, 2, 6, 32, &kMm2, 24, nullptr, 0},
    {"AR eu 0", 0, 3, 0, 64, &kAr, 43, nullptr, 0},
    {"AR eu 23", 0, 3, 23, 64, &kAr, 43, nullptr, 0},
    {"AR eu 26", 0, 3, 26, 64, &kAr, 43, nullptr, 0},
    {"SEG eu 24", 0, 3, 24, 16, &kSeg, 12, nullptr, 0},
    {"SEG eu 25", 0, 3, 25, 16, &kSeg, 12, nullptr, 0},
    {"RQDQ", 0, 4, 1, 32, &kRqdq, 22, nullptr, 0},
    {"TRANS_BC", 0, 5, 3, 32, &kTransBc, 17, nullptr, 0},
    {"SG eu 0", 0, 6, 0, 48, &kSg, 28, nullptr, 0},
    {"SG eu 16", 0, 6, 16, 48, &kSg, 28, nullptr, 0},
    {"SGL eu 17", 0, 6, 17, 48, &kSgl, 23, nullptr, 0},
    {"SGL eu 19", 0, 6, 19, 48, &kSgl, 23, nullptr, 0},
    {"SFU", 0, 9, 12, 32, &kSfu, 19, nullptr, 0},
    {"LIN", 0, 10, 1, 32, &kLin, 19, nullptr, 0},
    {"CMP", 0, 13, 22, 48, &kCmp, 27, nullptr, 0},
    {"VC", 0, 14, 0, 48, &kVc, 23, nullptr, 0},
    {"DMA matrix, global source", 1, 1, 0, 64, &kMatrixS2l, 25, nullptr, kGlobalSrc},
    {"DMA matrix, local source", 1, 1, 0, 64, &kMatrixS2l, 25, &kMatrixL2s, kLocalSrc},
    {"DMA masked select", 1, 2, 0, 64, &kMaskedSelect, 26, nullptr, 0},
    {"DMA general", 1, 3, 0, 48, &kGeneral, 20, nullptr, 0},
    {"DMA nonzero", 1, 5, 0, 48, &kNonzero, 21, nullptr, 0},
};

// The DMA matrix pass looks the source address up in the node's memories.
class ShortCmdMappingNode : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(cmodel_init(0, 1 << 20), 0); }
    static void TearDownTestSuite() { cmodel_deinit(0); }
};

TEST_F(ShortCmdMappingNode, EveryMapMovesItsFieldsAndNothingElse) {
    std::mt19937 rng(2024);
    for (const MapCase &c : kMapCases) {
        const Moves &common = c.eng == 0 ? kBdCommon : kGdmaCommon;
        const uint32_t long_bytes = c.eng == 0 ? 128 : 96;
        ASSERT_EQ(common.size() + c.own->size(), c.fields) << c.name;
        if (c.second) {
            ASSERT_EQ(common.size() + c.second->size(), c.fields) << c.name;
        }

        for (int round = 0; round < 8; round++) {
            auto cmd = make_cmd(c.short_bytes);
            fill_random(cmd.get(), c.short_bytes, rng);
            head(cmd.get(), c.eng, 1, c.func, c.eu_type);
            if (c.eng == 1 && c.func == 1) {
                put(cmd.get(), 288, 32, c.src_addr & 0xffffffffu);
                put(cmd.get(), 320, 8, c.src_addr >> 32);
            }
            uint32_t want[kBufWords];
            memset(want, 0xa5, sizeof(want));
            memset(want, 0, long_bytes);
            ref_apply(common, cmd.get(), want);
            ref_apply(*c.own, cmd.get(), want);
            if (c.second) ref_apply(*c.second, cmd.get(), want);  // over the first

            uint32_t buf[kBufWords];
            memset(buf, 0xa5, sizeof(buf));
            ASSERT_EQ(get_cmd_bytesize(cmd.get(), c.eng), c.short_bytes) << c.name;
            ASSERT_EQ(cmd_mapping(0, cmd.get(), c.eng, buf), buf) << c.name;
            for (uint32_t i = 0; i < kBufWords; i++)
                ASSERT_EQ(buf[i], want[i]) << c.name << ", long word " << i;
        }
    }
}

// The cases of the short-form checklist, each as words in and words out.
TEST_F(ShortCmdMappingNode, ChecklistProbes) {
    struct WordIs {
        uint32_t word, value;
    };
    struct Probe {
        const char *name;
        int eng;
        uint32_t is_short, func, eu_type, short_bytes;
        std::vector<WordIs> in;   // short words set besides the header
        std::vector<WordIs> out;  // long words expected
    };
    const uint32_t x = 0x13579bdf;
    const Probe probes[] = {
        // Short bits 224..255 land at long bits 576..607.
        {"MM", 0, 1, 2, 2, 48, {{7, x}}, {{18, x}}},
        // Short bits 96..127 at long 192..223 and, for a local source, 320..351.
        {"DMA matrix, local source", 1, 1, 1, 0, 64,
         {{3, x}, {9, (uint32_t)kLocalSrc}, {10, 0}},
         {{6, x}, {10, x}, {16, (uint32_t)kLocalSrc}, {17, 0}}},
        {"DMA matrix, global source", 1, 1, 1, 0, 64,
         {{3, x}, {9, (uint32_t)kGlobalSrc}, {10, 1}},
         {{6, x}, {10, 0}, {16, (uint32_t)kGlobalSrc}, {17, 1}}},
    };
    for (const Probe &p : probes) {
        auto cmd = make_cmd(p.short_bytes);
        for (const WordIs &w : p.in) cmd[w.word] = w.value;
        head(cmd.get(), p.eng, p.is_short, p.func, p.eu_type);
        uint32_t buf[kBufWords] = {};
        EXPECT_EQ(get_cmd_bytesize(cmd.get(), p.eng), p.short_bytes) << p.name;
        const uint32_t *out = cmd_mapping(0, cmd.get(), p.eng, buf);
        ASSERT_EQ(out, buf) << p.name;
        for (const WordIs &w : p.out) EXPECT_EQ(out[w.word], w.value) << p.name << " word " << w.word;
    }
}

// Forms that widen to all zeros (no map) or to a copy of the sys command.
TEST(ShortCmdMapping, FormsWithoutAMap) {
    struct Case {
        const char *name;
        int eng;
        uint32_t is_short, func, eu_type, short_bytes, long_bytes;
        bool keeps_16_bytes;  // DMA sys: its 16 bytes, then zeros
    };
    const Case cases[] = {
        {"BD system, long flag", 0, 0, 15, 2, 16, 128, false},
        {"BD system, short flag", 0, 1, 15, 0, 16, 128, false},
        {"MM eu 0", 0, 1, 2, 0, 48, 128, false},
        {"MM eu 7", 0, 1, 2, 7, 32, 128, false},
        {"MM eu 31", 0, 1, 2, 31, 32, 128, false},
        {"DMA sys, short flag", 1, 1, 6, 0, 16, 96, true},
        {"DMA sys, long flag", 1, 0, 6, 0, 16, 96, true},
    };
    std::mt19937 rng(99);
    for (const Case &c : cases) {
        auto cmd = make_cmd(c.short_bytes);
        fill_random(cmd.get(), c.short_bytes, rng);
        head(cmd.get(), c.eng, c.is_short, c.func, c.eu_type);
        uint32_t want[kBufWords];
        memset(want, 0xa5, sizeof(want));
        memset(want, 0, c.long_bytes);
        if (c.keeps_16_bytes) memcpy(want, cmd.get(), 16);

        uint32_t buf[kBufWords];
        memset(buf, 0xa5, sizeof(buf));
        EXPECT_EQ(get_cmd_bytesize(cmd.get(), c.eng), c.short_bytes) << c.name;
        ASSERT_EQ(cmd_mapping(0, cmd.get(), c.eng, buf), buf) << c.name;
        for (uint32_t i = 0; i < kBufWords; i++)
            ASSERT_EQ(buf[i], want[i]) << c.name << ", long word " << i;
    }
}

// ---- refusals --------------------------------------------------------------------

TEST(ShortCmdDeathTest, UnknownFormsAndEnginesStop) {
    struct Case {
        bool through_mapping;
        int eng;
        uint32_t func;
        const char *func_name;
        const char *info;
    };
    const Case cases[] = {
        {false, 0, 7, "get_cmd_bytesize", "NO SUCH SHORT CMD TYPE!"},
        {false, 0, 8, "get_cmd_bytesize", "NO SUCH SHORT CMD TYPE!"},
        {false, 0, 11, "get_cmd_bytesize", "NO SUCH SHORT CMD TYPE!"},
        {false, 0, 12, "get_cmd_bytesize", "NO SUCH SHORT CMD TYPE!"},
        {false, 1, 9, "get_cmd_bytesize", "wrong gdma type"},
        {false, 1, 15, "get_cmd_bytesize", "wrong gdma type"},
        {false, 5, 0, "get_cmd_bytesize", "NO SUCH ENGINE ID!"},
        {false, -1, 0, "get_cmd_bytesize", "NO SUCH ENGINE ID!"},
        {true, 0, 7, "get_cmd_bytesize", "NO SUCH SHORT CMD TYPE!"},
        {true, 1, 9, "get_cmd_bytesize", "wrong gdma type"},
        {true, 5, 0, "get_long_cmd_bytesize", "NO SUCH ENGINE ID!"},
    };
    for (const Case &c : cases) {
        uint32_t cmd[kBufWords] = {};
        head(cmd, c.eng, 1, c.func, 0);
        uint32_t buf[kBufWords];
        const std::string re = qk_test::assert_re(kPath, c.func_name, "[0-9]+", "0", c.info);
        if (c.through_mapping) {
            EXPECT_EXIT(QK_DEATH(cmd_mapping(0, cmd, c.eng, buf)), testing::ExitedWithCode(255), re)
                << c.eng << " " << c.func;
        } else {
            EXPECT_EXIT(QK_DEATH(get_cmd_bytesize(cmd, c.eng)), testing::ExitedWithCode(255), re)
                << c.eng << " " << c.func;
        }
    }
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_cmd_mapping_test
