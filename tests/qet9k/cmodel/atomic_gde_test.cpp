// The GDE engine's model (line gather): raw commands queued as host tools
// send them, rows read back from global memory.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "qet9k/cmodel/aux_test_util.h"

namespace qet9k_cmodel_atomic_gde_test {

namespace {

using namespace qk_aux_test;

constexpr uint64_t kSrc = kGlobal + 0x1000, kIdx = kGlobal + 0x8000, kDst = kGlobal + 0x9000;

struct Gde {
    uint64_t src = kSrc, idx = kIdx, dst = kDst;
    uint32_t h = 16, w = 3, dtype = 2, count = 0, start = 0, end = 0, fill = 0, value = 0;
    AuxCmd build() const {
        AuxCmd c(ENGINE_GDE);
        auto a = [&](uint32_t low, uint32_t high, uint64_t v) {
            c.set(low, (v >> 6) & 0x3ffffff).set(high, v >> 32);
        };
        a(GDE_SRC_ADDR_L26, GDE_SRC_ADDR_H32, src);
        a(GDE_IDX_ADDR_L26, GDE_IDX_ADDR_H32, idx);
        a(GDE_DST_ADDR_L26, GDE_DST_ADDR_H32, dst);
        c.set(GDE_SRC_H, h).set(GDE_SRC_W, w).set(GDE_DTYPE, dtype).set(GDE_INDEX_NUM, count);
        c.set(GDE_START_IDX, start).set(GDE_END_IDX, end).set(GDE_FILL_CONST, fill);
        c.set(GDE_CONST_VALUE, value);
        return c;
    }
};

using GdeTest = AuxModel;

// Indices 5, 2, 9 with the window 2..6: source rows 3 and 0 go to destination
// rows 0 and 1; row 2 takes the constant (cut to the element size) or keeps
// its contents.
TEST_F(GdeTest, CopiesWindowRowsAndFillsOrKeepsTheOthers) {
    struct Case {
        uint32_t dtype, fill;
        int es;
        uint32_t cut;  // the constant 0xfedc1234 cut to the element size
    };
    const Case cases[] = {{0, 0, 1, 0x34}, {0, 1, 1, 0x34},     {1, 1, 2, 0x1234},
                          {1, 0, 2, 0x1234}, {2, 1, 4, 0xfedc1234u}, {7, 1, 4, 0xfedc1234u}};
    for (const Case &cs : cases) {
        std::vector<uint8_t> src(16 * 3 * cs.es);
        for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 3 + 1);
        put(kSrc, src);
        put<uint32_t>(kIdx, {5, 2, 9});
        put(kDst, std::vector<uint8_t>(3 * 3 * cs.es, 0xaa));
        Gde g;
        g.dtype = cs.dtype, g.count = 3, g.start = 2, g.end = 6, g.fill = cs.fill;
        g.value = 0xfedc1234u;
        run(g.build(), ENGINE_GDE);
        std::vector<uint8_t> want;
        const size_t row = 3 * (size_t)cs.es;
        want.insert(want.end(), src.begin() + 3 * row, src.begin() + 4 * row);
        want.insert(want.end(), src.begin() + 0 * row, src.begin() + 1 * row);
        for (int e = 0; e < 3; e++)
            for (int b = 0; b < cs.es; b++)
                want.push_back(cs.fill ? (uint8_t)(cs.cut >> (8 * b)) : 0xaa);
        EXPECT_EQ(get<uint8_t>(kDst, want.size()), want) << cs.dtype << " fill " << cs.fill;
        EXPECT_EQ(g_gde_engine_done, 1);
    }
}

// Rows of one element (the warps' pixel gathers): every element size, the
// window's ends, indices either side of it, and a window whose end lies
// before its start (every index outside).
TEST_F(GdeTest, SingleElementRowsTakeTheirSourceElement) {
    struct Case {
        uint32_t dtype, fill, start, end;
        int es;
    };
    const Case cases[] = {{0, 0, 2, 6, 1}, {0, 1, 2, 6, 1}, {1, 1, 2, 6, 2},
                          {1, 0, 2, 6, 2}, {2, 1, 2, 6, 4}, {2, 0, 6, 2, 4},
                          {0, 1, 6, 2, 1}};
    const std::vector<uint32_t> idx = {5, 2, 9, 6, 1, 0xffffffffu, 3};
    for (const Case &cs : cases) {
        std::vector<uint8_t> src(16 * cs.es);
        for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 7 + 3);
        put(kSrc, src);
        put<uint32_t>(kIdx, idx);
        put(kDst, std::vector<uint8_t>(idx.size() * cs.es + 8, 0xaa));
        Gde g;
        g.w = 1, g.dtype = cs.dtype, g.count = (uint32_t)idx.size();
        g.start = cs.start, g.end = cs.end, g.fill = cs.fill, g.value = 0xfedc1234u;
        run(g.build(), ENGINE_GDE);
        std::vector<uint8_t> want;
        for (uint32_t v : idx)
            for (int b = 0; b < cs.es; b++) {
                if (v >= cs.start && v <= cs.end)
                    want.push_back(src[(v - cs.start) * cs.es + b]);
                else
                    want.push_back(cs.fill ? (uint8_t)(0xfedc1234u >> (8 * b)) : 0xaa);
            }
        want.insert(want.end(), 8, 0xaa);
        EXPECT_EQ(get<uint8_t>(kDst, want.size()), want)
            << cs.dtype << " fill " << cs.fill << " window " << cs.start << ".." << cs.end;
    }
}

// Long lists of one-element rows (whole vectors of indices and a tail):
// indices inside, at the ends of and either side of the window, and the
// highest one anywhere in the list, for every element size and both fill
// choices.
TEST_F(GdeTest, LongListsOfSingleElementsTakeTheirSourceElement) {
    struct Case {
        uint32_t dtype, fill, start, end;
        int es;
    };
    const Case cases[] = {{0, 1, 0, 199, 1}, {0, 0, 3, 150, 1}, {1, 1, 7, 200, 2},
                          {2, 0, 0, 255, 4}, {2, 1, 1, 1, 4},   {0, 1, 0, 0xffffffffu - 1, 1}};
    constexpr uint64_t kLongIdx = kGlobal + 0x10000, kLongDst = kGlobal + 0x20000;
    std::vector<uint32_t> idx(1003);
    uint32_t x = 12345;
    for (size_t i = 0; i < idx.size(); i++) {
        x = x * 1103515245u + 12345u;
        const uint32_t pick = (x >> 16) % 8;
        idx[i] = pick == 0 ? 0xffffffffu : pick == 1 ? 0 : pick == 2 ? 200 : (x >> 8) % 210;
    }
    for (const Case &cs : cases) {
        const uint32_t top = std::min<uint32_t>(cs.end, 255);
        std::vector<uint8_t> src(256 * cs.es);
        for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 13 + 5);
        put(kSrc, src);
        // The window's last index sits once near the end of the list.
        std::vector<uint32_t> list = idx;
        if (cs.end < 0xffffffffu - 1) list[idx.size() - 2] = top;
        put<uint32_t>(kLongIdx, list);
        put(kLongDst, std::vector<uint8_t>(list.size() * cs.es + 8, 0xaa));
        Gde g;
        g.idx = kLongIdx, g.dst = kLongDst;
        g.h = 256, g.w = 1, g.dtype = cs.dtype, g.count = (uint32_t)list.size();
        g.start = cs.start, g.end = cs.end, g.fill = cs.fill, g.value = 0x89abcdefu;
        run(g.build(), ENGINE_GDE);
        std::vector<uint8_t> want;
        for (uint32_t v : list)
            for (int b = 0; b < cs.es; b++) {
                if (v >= cs.start && v <= cs.end)
                    want.push_back(src[(v - cs.start) * cs.es + b]);
                else
                    want.push_back(cs.fill ? (uint8_t)(0x89abcdefu >> (8 * b)) : 0xaa);
            }
        want.insert(want.end(), 8, 0xaa);
        EXPECT_EQ(get<uint8_t>(kLongDst, want.size()), want)
            << cs.dtype << " fill " << cs.fill << " window " << cs.start << ".." << cs.end;
    }
}

// Filling gathers of one-element rows whose source ends at the end of
// global memory (the last rows of the window read alone, their neighbours in
// groups), and whose destination lies on the source rows (each element read
// after the ones before it are written): every element size, against a
// plain loop over a copy of the memory.
TEST_F(GdeTest, OneElementGathersAtTheEndOfMemoryAndOnTheirSource) {
    const uint64_t end = kGlobal + kGlobalSize;
    struct Case {
        const char *name;
        uint32_t dtype;
        int es;
        uint64_t src, dst;  // dst 0: apart, at kLongDst (addresses of 64-byte lines)
    };
    constexpr uint64_t kLongIdx = kGlobal + 0x10000, kLongDst = kGlobal + 0x20000;
    const Case cases[] = {{"end of memory", 0, 1, end - 256, 0},
                          {"end of memory", 1, 2, end - 512, 0},
                          {"end of memory", 2, 4, end - 1024, 0},
                          {"on the source", 0, 1, kSrc, kSrc + 64},
                          {"on the source", 1, 2, kSrc, kSrc + 64},
                          {"on the source", 2, 4, kSrc, kSrc + 128}};
    std::vector<uint32_t> idx(517);
    uint32_t x = 777;
    for (size_t i = 0; i < idx.size(); i++) {
        x = x * 1103515245u + 12345u;
        const uint32_t pick = (x >> 16) % 6;
        // The window is 10 .. 265: its last rows, its first, either side.
        idx[i] = pick == 0 ? 265 - (x >> 8) % 4 : pick == 1 ? 9 + (x >> 8) % 3 : 10 + (x >> 8) % 270;
    }
    for (const Case &cs : cases) {
        SCOPED_TRACE(std::string(cs.name) + ", " + std::to_string(cs.es) + "-byte elements");
        const uint64_t dst = cs.dst ? cs.dst : kLongDst;
        // Memory from the lower of source and destination, as the plain loop sees it.
        const uint64_t base = std::min(cs.src, dst);
        const size_t span_bytes = std::max(cs.src + 256 * cs.es, dst + idx.size() * cs.es) - base;
        std::vector<uint8_t> mem(span_bytes);
        for (size_t i = 0; i < mem.size(); i++) mem[i] = (uint8_t)(i * 29 + 11);
        put(base, mem);
        // On the source, every third element reads the one just before it,
        // which the gather has written by then.
        std::vector<uint32_t> list = idx;
        if (cs.dst != 0)
            for (uint32_t i = 1, at = (uint32_t)((dst - cs.src) / cs.es); at + i - 1 <= 255; i += 3)
                list[i] = 10 + at + i - 1;
        put<uint32_t>(kLongIdx, list);
        Gde g;
        g.src = cs.src, g.idx = kLongIdx, g.dst = dst;
        g.h = 256, g.w = 1, g.dtype = cs.dtype, g.count = (uint32_t)idx.size();
        g.start = 10, g.end = 265, g.fill = 1, g.value = 0x89abcdefu;
        run(g.build(), ENGINE_GDE);
        for (size_t i = 0; i < list.size(); i++) {
            uint8_t *d = mem.data() + (dst - base) + i * cs.es;
            const uint32_t row = list[i] - 10;
            for (int b = 0; b < cs.es; b++)
                d[b] = row <= 255 ? mem[(cs.src - base) + row * cs.es + b]
                                  : (uint8_t)(0x89abcdefu >> (8 * b));
        }
        const std::vector<uint8_t> got = get<uint8_t>(base, mem.size());
        for (size_t i = 0; i < mem.size(); i++)
            ASSERT_EQ(got[i], mem[i]) << "byte " << i << " of " << mem.size();
    }
}

// Rows written over the index list: every index is the one the list held
// before the command, for rows of one element and of two.
TEST_F(GdeTest, RowsWrittenOverTheListUseTheIndicesItHeld) {
    for (const uint32_t w : {1u, 2u}) {
        std::vector<uint32_t> src(32 * w);
        for (size_t i = 0; i < src.size(); i++) src[i] = 1000 + (uint32_t)i;
        put(kSrc, src);
        const std::vector<uint32_t> idx = {3, 7, 1, 30, 12, 5, 0, 9};
        put(kIdx, idx);
        Gde g;
        g.w = w, g.dtype = 2, g.count = (uint32_t)idx.size(), g.start = 0, g.end = 31;
        g.dst = kIdx;  // row i covers list entries i w .. i w + w - 1
        run(g.build(), ENGINE_GDE);
        std::vector<uint32_t> want;
        for (uint32_t v : idx)
            for (uint32_t k = 0; k < w; k++) want.push_back(src[v * w + k]);
        EXPECT_EQ(get<uint32_t>(kIdx, want.size()), want) << w;
    }
}

TEST_F(GdeTest, IndexBelowTheWindowIsOutside) {
    put<uint32_t>(kIdx, {1, 2});
    put<uint32_t>(kSrc, {11, 12, 13, 21, 22, 23});
    put(kDst, std::vector<uint32_t>(6, 0));
    Gde g;
    g.count = 2, g.start = 2, g.end = 3, g.fill = 1, g.value = 7;
    run(g.build(), ENGINE_GDE);
    EXPECT_EQ(get<uint32_t>(kDst, 6), (std::vector<uint32_t>{7, 7, 7, 11, 12, 13}));
}

TEST_F(GdeTest, ZeroIndexCountWritesNothingButCompletes) {
    put(kDst, std::vector<uint8_t>(64, 0x5a));
    Gde g;
    g.fill = 1, g.value = 0, g.idx = 0, g.dst = 0;  // no region is touched
    const uint64_t before = qk::aux_finished_count(0, ENGINE_GDE);
    run(g.build(), ENGINE_GDE);
    EXPECT_EQ(qk::aux_finished_count(0, ENGINE_GDE), before + 1);
    EXPECT_EQ(g_gde_engine_done, 1);
    EXPECT_EQ(get<uint8_t>(kDst, 64), std::vector<uint8_t>(64, 0x5a));
}

// Regions that reach past the end of global memory are refused before any
// row is copied.
TEST_F(GdeTest, RegionsOutsideTheMemoriesAreRefused) {
    const uint64_t end = kGlobal + kGlobalSize;
    struct Case {
        const char *name;
        Gde g;
        std::string info;
    };
    Gde idx, dst, src;
    idx.count = 32, idx.idx = end - 64;
    dst.count = 1, dst.w = 64, dst.dst = end - 192;
    put<uint32_t>(kIdx, {0, 15});
    src.count = 2, src.end = 15, src.w = 0x10000, src.src = end - 0x100000;
    const Case cases[] = {
        {"index list", idx, "index_addr 0x100ffffc0, 0x80 bytes: outside the node's memories"},
        {"destination rows", dst, "dst_data_addr 0x100ffff40, 0x100 bytes: outside the node's memories"},
        {"source rows", src, "src_data_addr 0x100f00000, 0x400000 bytes: outside the node's memories"},
    };
    for (const Case &cs : cases) {
        EXPECT_EXIT(QK_DEATH(run(cs.g.build(), ENGINE_GDE)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re("qet9k/cmodel/src/atomic_gde", "atomic_gde", "[0-9]+",
                                       "region inside the node's memories", cs.info))
            << cs.name;
    }
}

}  // namespace

}  // namespace qet9k_cmodel_atomic_gde_test
