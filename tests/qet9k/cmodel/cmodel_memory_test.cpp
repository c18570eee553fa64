// Simulated memories, address map and node life.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"

namespace qet9k_cmodel_cmodel_memory_test {

namespace {

// Brings a simulated node up and down and checks what its memories hold, where addresses resolve
// and which calls stop the program. Tests on the fixture get node 0 with 16 MiB of global memory
// and release it afterwards; the MemoryLife ones do their own init and deinit, or need no running
// node. Node state outlives a single test, so one that left node 0 up would make the next init
// return early and keep the old memory size.
constexpr uint64_t kSize = 16ull << 20;
constexpr const char *kPath = "qet9k/cmodel/src/cmodel_memory";

// The ASSERT in SetUp skips the test body when init fails, so no body runs on a node without
// memory.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmodel_init(0, kSize), 0); }
    void TearDown() override { cmodel_deinit(0); }
};

// The 64 lanes lie back to back, 0x40000 bytes or 0x10000 words each, 0x1000000 bytes in all.
// Mismatches are summed and tested once, which avoids an expectation for each of some four million
// words.
TEST_F(MemoryTest, InitFillsLocalMemoryAndClearZeroesIt) {
    EXPECT_EQ(cmodel_get_global_mem_size(0), kSize);
    EXPECT_EQ(get_nodechip_status(0), 1);
    const local_mem *lm = get_local_mem(0);
    ASSERT_EQ(lm->count, 64);
    ASSERT_EQ(lm->size_per_mem, 0x40000);
    EXPECT_EQ(lm->bank_num, 16);
    uint64_t bad = 0;
    for (int lane = 0; lane < 64; lane++) {
        const uint32_t *w = (const uint32_t *)get_local_memaddr_by_node(0, lane);
        EXPECT_EQ((const uint8_t *)w, lm->raw_ptr + (size_t)lane * 0x40000);
        for (int i = 0; i < 0x10000; i++) bad += w[i] != 0xdeadbeefu;
    }
    EXPECT_EQ(bad, 0u);
    clear_local_mem(0);
    uint64_t nonzero = 0;
    for (size_t i = 0; i < 0x1000000; i++) nonzero += lm->raw_ptr[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

// The second init asks for 1 MiB yet still returns 0, so its return value does not tell a caller
// that the requested size was ignored; only the printed line and the unchanged 16 MiB do.
TEST_F(MemoryTest, SecondInitLeavesEverythingUntouched) {
    uint8_t *g = get_global_memaddr(0);
    g[5] = 0x42;
    get_local_memaddr_by_node(0, 3)[7] = 0x17;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmodel_init(0, 1 << 20), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized already\n");
    EXPECT_EQ(get_global_memaddr(0), g);
    EXPECT_EQ(g[5], 0x42);
    EXPECT_EQ(get_local_memaddr_by_node(0, 3)[7], 0x17);
    EXPECT_EQ(cmodel_get_global_mem_size(0), kSize);
}

// Probes the first and last byte of ranges and the first byte past them, since a range excludes
// its end. Local memory covers 0x8000000 to 0x8ffffff and static memory begins at the very next
// address, so an off-by-one there would pick the wrong record instead of none.
TEST_F(MemoryTest, AddressLookupFollowsTheMap) {
    struct Case {
        uint64_t addr;
        int rec;  // index in the node's table, -1 for none
    } cases[] = {
        {0x9000000, 1},
        {0x9000000 + 0xffff, 1},
        {0x9010000, -1},
        {0x100000000ull, 0},
        {0x100000000ull + kSize - 1, 0},
        {0x100000000ull + kSize, -1},
        {0x10000000, 2},
        {0x10000000 + 0x1fb000 - 1, 2},
        {0x10000000 + 0x1fb000, -1},
        {0x8000000, 3},
        {0x8ffffff, 3},
        {0x9ffffff, -1},
        {0, -1},
    };
    for (const Case &c : cases) {
        CONTINUOUS_MEM *m = get_continuous_mem(0, c.addr);
        if (c.rec < 0) {
            EXPECT_EQ(m, nullptr) << std::hex << c.addr;
            continue;
        }
        // Compares addresses of records, not their contents: the lookup must hand out the table
        // entry itself. The pointer found for an address must then lead back to the same entry.
        EXPECT_EQ(m, &continuous_mem[0][c.rec]) << std::hex << c.addr;
        EXPECT_EQ(get_continuous_mem_ptr(0, c.addr), m->raw_ptr + (c.addr - m->start_addr));
        EXPECT_EQ(get_continuous_mem_by_ptr(0, m->raw_ptr + (c.addr - m->start_addr)), m);
    }
    CONTINUOUS_MEM *local = get_continuous_mem_by_type(0, MEM_TYPE_LOCAL);
    EXPECT_EQ(local, &continuous_mem[0][3]);
    EXPECT_EQ(get_local_mem_from_continuous(local), get_local_mem(0));
    EXPECT_EQ(get_continuous_mem_by_type(0, MEM_TYPE_STATIC), &continuous_mem[0][1]);
    // The constant lies outside the node's memories, so the reverse lookup must answer null rather
    // than stop.
    EXPECT_EQ(get_continuous_mem_by_ptr(0, &kSize), nullptr);
    EXPECT_EQ((uint8_t *)get_share_memaddr(0), get_static_memaddr_by_node(0) + 0xC000);
    EXPECT_EQ(get_l2_sram(0), continuous_mem[0][2].raw_ptr);
    EXPECT_NE(get_arrange_reg(0), nullptr);
}

TEST_F(MemoryTest, HostCopiesRoundTripAtTheEdges) {
    std::vector<uint8_t> in(4096), out(4096);
    // Truncated to a byte, i * 7 + 1 takes 256 different values before it repeats, so data shifted
    // by a few bytes would not compare equal.
    for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 7 + 1);
    for (uint64_t addr : {0x100000000ull, 0x100000000ull + kSize - 4096}) {
        host_dma_copy_s2d_cmodel(addr, in.data(), in.size(), 0);
        host_dma_copy_d2s_cmodel(out.data(), addr, out.size(), 0);
        EXPECT_EQ(memcmp(in.data(), out.data(), in.size()), 0);
        // Looks at the memory directly as well, since a matching round trip alone would not show
        // that the bytes landed at the right offset from 0x100000000.
        EXPECT_EQ(memcmp(get_global_memaddr(0) + (addr - 0x100000000ull), in.data(), in.size()), 0);
    }
    // A start one past the last byte is accepted when the length is 0, because nothing is touched.
    host_dma_copy_s2d_cmodel(0x100000000ull + kSize, in.data(), 0, 0);  // empty extent at the end
}

TEST_F(MemoryTest, HostCopyOutsideGlobalMemoryIsRefusedBeforeWriting) {
    uint8_t buf[16] = {};
    uint8_t *last = get_global_memaddr(0) + kSize - 8;
    memset(last, 0x11, 8);
    const uint64_t addr = 0x100000000ull + kSize - 8;
    std::string head = "^" + qk_test::re_escape(std::string("ASSERT ") + kPath + ": host_dma_copy_s2d_cmodel: ");
    // The copy starts 8 bytes before the end and asks for 16, so its first half would fit; the
    // whole extent has to be tested, not just the start address.
    EXPECT_EXIT(QK_DEATH(host_dma_copy_s2d_cmodel(addr, buf, 16, 0)),
                testing::ExitedWithCode(255), head + "[0-9]+: .*\nASSERT info: addr = 0x10" );
    EXPECT_EXIT(QK_DEATH(host_dma_copy_d2s_cmodel(buf, 0x100000000ull - 1, 4, 0)),
                testing::ExitedWithCode(255), "host_dma_copy_d2s_cmodel");
    // Start plus length wraps in 64 bits to 0xffffffff, which is below the end of the memory. A
    // bounds test on the plain sum would let this through.
    EXPECT_EXIT(QK_DEATH(host_dma_copy_d2s_cmodel(buf, 0x100000000ull, ~0ull, 0)),
                testing::ExitedWithCode(255), "host_dma_copy_d2s_cmodel");
    for (int i = 0; i < 8; i++) EXPECT_EQ(last[i], 0x11);
}

TEST_F(MemoryTest, ThreadWithoutNodeIndexResolvesToNodeZero) {
    int seen = -1;
    // The new thread sets no node index before asking. The join makes its write to seen visible
    // here, and the initial -1 tells an answer of 0 from no answer.
    std::thread t([&] { seen = get_cur_nodechip_idx(); });
    t.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(get_cur_local_mem(), get_local_mem(0));
}

TEST(MemoryLife, DeinitThenInitAgain) {
    ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
    cmodel_deinit(0);
    EXPECT_EQ(get_nodechip_status(0), 0);
    ASSERT_EQ(cmodel_init(0, 2 << 20), 0);
    EXPECT_EQ(cmodel_get_global_mem_size(0), 2u << 20);
    // Word 0xffff of lane 63 is the very last one of local memory, so the fill must have run to
    // its end again after the second init.
    EXPECT_EQ(((uint32_t *)get_local_memaddr_by_node(0, 63))[0xffff], 0xdeadbeefu);
    cmodel_deinit(0);
}

TEST(MemoryLife, AccessorsOfAnUninitialisedNodeStop) {
    struct Case {
        const char *func;
        void (*call)();
    } cases[] = {
        {"get_local_mem", [] { get_local_mem(0); }},
        {"get_global_memaddr", [] { get_global_memaddr(0); }},
        {"get_global_memaddr", [] { get_global_memaddr(1); }},
        {"get_l2_sram", [] { get_l2_sram(0); }},
        {"cmodel_get_global_mem_size", [] { cmodel_get_global_mem_size(-1); }},
        {"clear_local_mem", [] { clear_local_mem(0); }},
    };
    // Init followed by deinit makes the accessors face a node that was up and has been taken down,
    // where a stale pointer could otherwise still be returned.
    ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
    cmodel_deinit(0);
    // Node 1 and index -1 must stop with the same condition text as node 0 after its deinit.
    for (const Case &c : cases) {
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", "cmodel_initialized[node_idx]", "none."))
            << c.func;
    }
    // The condition names g_node_idx here because this function takes no index and tests the
    // current one.
    EXPECT_EXIT(QK_DEATH(get_cur_nodechip_idx()), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_cur_nodechip_idx", "[0-9]+",
                                   "cmodel_initialized[g_node_idx]", "none."));
    EXPECT_EXIT(QK_DEATH(host_dma_copy_s2d_cmodel(0x100000000ull, "x", 1, 0)),
                testing::ExitedWithCode(255), "cmodel_initialized\\[node_idx\\]");
}

// Needs node 0 to be down, which holds because the tests that bring it up also take it down. The
// end of the pattern takes one to ten whole lines and then the end of the output, so trailing text
// without a newline fails.
TEST(MemoryLife, FullStackTextOfAnAccessorFailure) {
    // The whole message: two head lines, the frame count, then exactly that many frames.
    EXPECT_EXIT(QK_DEATH(get_local_mem(0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_local_mem", "[0-9]+", "cmodel_initialized[node_idx]",
                                   "none.") +
                    "([^\n]*\n){1,10}$");
}

// A memory of 2 MiB or more starts on a 2 MiB boundary between two
// inaccessible pages: a run off either end stops the program at the first
// byte outside, whether the memory is a node's or a building block's own.
TEST_F(MemoryTest, RunsOffTheEndsOfLargeMemoriesStopTheProgram) {
    // Volatile keeps the compiler from dropping the stores, which nothing reads back and which the
    // death tests depend on.
    volatile uint8_t *g = get_global_memaddr(0);
    EXPECT_EQ((uintptr_t)g % (2u << 20), 0u);
    g[0] = 1;
    g[kSize - 1] = 1;
    EXPECT_DEATH(g[kSize] = 1, "");
    EXPECT_DEATH(g[-1] = 1, "");

    local_mem lm{};
    // 64 lanes of 0x40000 bytes make 16 MiB, well over the 2 MiB from which the guard pages apply.
    ASSERT_NE(alloc_local_mem(&lm, 64, 0x40000, 16), nullptr);
    volatile uint8_t *l = lm.raw_ptr;
    l[64 * 0x40000 - 1] = 1;
    EXPECT_DEATH(l[64 * 0x40000] = 1, "");
    EXPECT_DEATH(l[-1] = 1, "");
    free_local_mem(&lm);
}

TEST(MemoryLife, InitOfAnotherNodeIsRefused) {
    EXPECT_EXIT(QK_DEATH(cmodel_init(1, 1 << 20)), testing::ExitedWithCode(255),
                "ASSERT qet9k/cmodel/src/cmodel_memory: cmodel_init_without_smem_fill: [0-9]+: ");
    // Unlike the accessors that stop on a node that is down, the address lookup and the status
    // call answer null and 0.
    EXPECT_EQ(get_continuous_mem(1, 0x100000000ull), nullptr);
    EXPECT_EQ(get_nodechip_status(1), 0);
}

// Running out of memory is reported by -1, not by stopping the program. The failed init must leave
// no half-built state, so that a later init with a sensible size starts afresh and succeeds.
TEST(MemoryLife, FailedAllocationLeavesNodeUninitialised) {
    // A global memory no host can hold.
    EXPECT_EQ(cmodel_init(0, ~0ull >> 2), -1);
    EXPECT_EQ(get_nodechip_status(0), 0);
    EXPECT_EQ(continuous_mem[0][0].raw_ptr, nullptr);
    ASSERT_EQ(cmodel_init(0, 1 << 20), 0);
    cmodel_deinit(0);
}

TEST(MemoryLife, LocalMemoryBuildingBlocks) {
    local_mem lm{};
    uint8_t **arr = alloc_local_mem(&lm, 4, 256, 2);
    ASSERT_NE(arr, nullptr);
    EXPECT_TRUE(lm.own_buffer);
    // Lane 3 of 256-byte lanes begins at 3 * 256 = 768.
    EXPECT_EQ(get_local_memaddr(&lm, 3), lm.raw_ptr + 768);
    free_local_mem(&lm);
    EXPECT_EQ(lm.mem_arr, nullptr);

    CONTINUOUS_MEM rec{};
    // 1024 bytes are exactly 4 lanes of 256, so the view made below just fits, while the one with
    // 512-byte lanes needs 2048 and is refused.
    ASSERT_NE(alloc_continuous_mem(&rec, 0x8000000, 1024, MEM_TYPE_GLOBAL), nullptr);
    EXPECT_EXIT(QK_DEATH(get_local_mem_from_continuous(&rec)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "get_local_mem_from_continuous", "[0-9]+",
                                   "mem->type == MEM_TYPE_LOCAL", "mem_type=0"));
    EXPECT_EXIT(QK_DEATH(make_local_mem_from_continuous(&lm, 4, 512, 2, &rec)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "make_local_mem_from_continuous", "[0-9]+",
                                   "(u64)(count * size_per_mem) <= con_mem->size", "none."));
    // Laying a local view over the record changes its type from global to local and links the two.
    // The view does not own the buffer, so the record still has to be freed, after the view.
    make_local_mem_from_continuous(&lm, 4, 256, 2, &rec);
    EXPECT_EQ(rec.type, MEM_TYPE_LOCAL);
    EXPECT_EQ(rec.local_view, &lm);
    EXPECT_FALSE(lm.own_buffer);
    free_local_mem(&lm);
    free_continuous_mem(&rec);
    EXPECT_EQ(rec.raw_ptr, nullptr);
    EXPECT_EQ(rec.size, 0u);
    // The expected text has __null because the condition is printed with its NULL macro already
    // expanded.
    EXPECT_EXIT(QK_DEATH(alloc_continuous_mem(nullptr, 0, 1, MEM_TYPE_GLOBAL)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "alloc_continuous_mem", "[0-9]+", "mem != __null", "none."));
}

}  // namespace

}  // namespace qet9k_cmodel_cmodel_memory_test
