// Memory fill and copy: the shape fold, the commands the fill and copy
// handlers and layer functions build (recorded with the model off and read
// back field by field), the bytes they leave in global memory with the model
// on (compared with plain reference loops), and their refusals. The test
// thread calls the handlers in the firmware's place; the node's engine
// threads run the commands.
// labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/gdma_split.h"
#include "common/kernel_node.h"
#include "nodechip_dma.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_nodechip_dma_test {

namespace {

// The refusal patterns put a colon and a line number straight after this path, so it carries no
// file extension and has to follow the layer's source if that moves.
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_dma";
// Starting at 2^32 makes the high address field matter: G + 0x1000 is recorded as low word 0x1000
// and high field 1, so a handler that dropped the upper bits would fail the address checks.
constexpr uint64_t G = 0x100000000ull;
// 16 MiB holds the farthest address used here, the second piece of the strided 32-bit copy at
// 0x200000 + 65535 * 5 * 4 = 3407852 bytes past G.
constexpr uint64_t kGlobalSize = 16ull << 20;
// Precision codes of the command words.
constexpr uint32_t kInt8 = 0, kInt16 = 3, kInt32 = 4, kFp32 = 2;

// Only the line number and the frame count may vary. The expression is escaped, so parentheses and
// || in it are matched literally and the caller must give the assertion's source text with its
// exact spacing.
std::string request_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kPath) + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// One recorded DMA command.
struct Cmd {
    std::vector<uint32_t> w;
    uint64_t f(uint32_t id) const { return get_reg_id_val(w.data(), id); }
    // f returns 64 bits, so shifting the high field by 32 loses nothing; the shift binds tighter
    // than the |, which then joins the two halves.
    uint64_t src() const { return f(GDMA_SRC_ADDR_L32) | f(GDMA_SRC_ADDR_H8) << 32; }
    uint64_t dst() const { return f(GDMA_DST_ADDR_L32) | f(GDMA_DST_ADDR_H8) << 32; }
};

// Splits a recorded word vector into its commands.
std::vector<Cmd> split_cmds(const std::vector<uint32_t> &words) {
    return qk_test::split_gdma_commands<Cmd>(words);
}

// The record's bytes, cut or zero-padded to size.
template <typename T>
std::vector<uint8_t> bytes_of(const T &rec, size_t size = sizeof(T)) {
    // The whole record is copied first and the vector resized afterwards. A smaller size therefore
    // drops the last fields, and a larger one appends zeros.
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &rec, sizeof(T));
    b.resize(size, 0);
    return b;
}

// The request covers h rows of len bytes, not elements. The mode selects the element width and the
// value is cut to it: 0x1234 in mode 1 fills bytes of 0x34.
qk_api_memset_t memset_rec(uint64_t dst, uint32_t h, uint32_t len, uint32_t mode, uint32_t val) {
    qk_api_memset_t r = {};
    r.global_offset = dst;
    r.h = h;
    r.len = len;
    r.mode = mode;
    r.val = val;
    return r;
}

// The count is in 32-bit words, so 10 moves 40 bytes. The nonzero reserved words would turn up in
// a recorded address or extent if the handler took a field from the wrong place.
qk_api_memcpy_t memcpy_rec(uint64_t src, uint64_t dst, uint32_t count) {
    qk_api_memcpy_t r = {};
    r.src_global_offset = src;
    r.dst_global_offset = dst;
    r.reserved[0] = r.reserved[1] = r.reserved[2] = 0xdeadbeef;  // not read
    r.count = count;
    return r;
}

// The size field is 64 bits wide, but the cases below expect just its low 32 bits to take effect:
// 2^32 + 5 copies 5 bytes and 2^32 copies none.
qk_api_memcpy_byte_t memcpy_byte_rec(uint64_t src, uint64_t dst, uint64_t size) {
    qk_api_memcpy_byte_t r = {};
    r.src_global_offset = src;
    r.dst_global_offset = dst;
    r.size = size;
    return r;
}

// Strides count elements, not bytes: a source stride of 3 with element size 2 steps 6 bytes. With
// element size 3 the copy falls back to single bytes, and the strides then count bytes.
qk_api_memcpy_wstride_t wstride_rec(uint64_t src, uint64_t dst, uint32_t src_stride,
                                    uint32_t dst_stride, uint32_t count, uint32_t type_size) {
    qk_api_memcpy_wstride_t r = {};
    r.src_global_offset = src;
    r.dst_global_offset = dst;
    r.src_wstride = src_stride;
    r.dst_wstride = dst_stride;
    r.count = count;
    r.type_size = type_size;
    return r;
}

class NodechipDmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(kGlobalSize), 0);
    }
    // Tests here switch assertions off without restoring them, so both switches are turned back on
    // for the next test. The ids are reset while the node still exists; closing the node therefore
    // comes last.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_initialize();
        cmodel_deinit(0);
    }

    // Runs call with recording on and the model off; its DMA commands.
    static std::vector<Cmd> capture(const std::function<void()> &call) {
        // Declared first, so destroyed last, after the recording has ended.
        // LayerFunctionsFoldAndDrawFromTheCallersIds runs commands with the model on right after a
        // capture without switching it back itself, so it depends on this guard restoring the
        // switches.
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        call();
        // Fills and copies must issue no tensor-engine commands. EXPECT is needed here because a
        // failing ASSERT returns without a value, which a function returning a vector can't do.
        EXPECT_TRUE(rec.bd_words.empty());
        return split_cmds(rec.gdma_words);
    }

    // Test data goes in and comes out through host copies rather than through the handlers under
    // test, so a wrong fill or copy can't hide itself.
    static void put(uint64_t addr, const std::vector<uint8_t> &data) {
        host_dma_copy_s2d_cmodel(addr, data.data(), data.size(), 0);
    }
    static std::vector<uint8_t> get(uint64_t addr, size_t len) {
        std::vector<uint8_t> out(len);
        host_dma_copy_d2s_cmodel(out.data(), addr, len, 0);
        return out;
    }
};

// ---- the fold -----------------------------------------------------------------------

TEST(ShapeFoldTest, GroupsStayBelowTwoToThe31) {
    // An extent is multiplied into the current group while the product stays below 2^31; otherwise
    // it opens the next group, and unused groups are 1. For (65536, 65536, 3) the first product
    // would be 2^32, so the second extent moves on, and 65536 * 3 = 196608 then fits in that
    // group.
    struct fold_case {
        std::vector<int> shape;
        dim4 folded;
    };
    const fold_case cases[] = {
        {{2, 3, 4}, {24, 1, 1, 1}},
        {{65536, 65536, 3}, {65536, 196608, 1, 1}},
        {{}, {1, 1, 1, 1}},
        {{7}, {7, 1, 1, 1}},
        {{65536, 32768}, {65536, 32768, 1, 1}},             // 2^31 exactly moves on
        {{32768, 65535}, {2147450880, 1, 1, 1}},            // just below stays
        {{65536, 65536, 65536, 65536}, {65536, 65536, 65536, 65536}},
        {{5, -1, 3}, {5, -1, 3, 1}},                        // a negative extent moves on
        {{0, 1 << 30, 1 << 30, 7}, {0, 1, 1, 1}},           // a zero keeps every product 0
        {{2, 0, 3}, {0, 1, 1, 1}},
    };
    for (const fold_case &c : cases) {
        // -9 occurs in none of the expected shapes, so an extent that the fold leaves unwritten
        // fails the comparison instead of passing by chance.
        dim4 out = {-9, -9, -9, -9};
        shapeNd_to_dim4(c.shape.data(), (int)c.shape.size(), &out);
        EXPECT_EQ(out.n, c.folded.n) << c.shape.size();
        EXPECT_EQ(out.c, c.folded.c);
        EXPECT_EQ(out.h, c.folded.h);
        EXPECT_EQ(out.w, c.folded.w);
    }
    dim4 out = {-9, -9, -9, -9};
    const int ignored[1] = {5};
    // A negative dimension count acts like an empty shape. The 5 in the array would appear in n if
    // the fold read it anyway.
    shapeNd_to_dim4(ignored, -3, &out);
    EXPECT_EQ(out.n, 1);
    EXPECT_EQ(out.c, 1);
    EXPECT_EQ(out.h, 1);
    EXPECT_EQ(out.w, 1);
}

TEST(ShapeFoldDeathTest, AFifthGroupStops) {
    // Two neighbours multiply to 2^32, so no two of these extents can share a group. Four groups
    // are used up by the first four, and the fifth would need index 4.
    static const int five[5] = {65536, 65536, 65536, 65536, 65536};
    EXPECT_EXIT(QK_DEATH({
                    dim4 out;
                    shapeNd_to_dim4(five, 5, &out);
                }),
                testing::ExitedWithCode(233), request_re("shapeNd_to_dim4", "j < 4"));
    // With the switch off the fold still has four groups only: it stops
    // instead of writing past them.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    dim4 out[2];
                    shapeNd_to_dim4(five, 5, &out[0]);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "shapeNd_to_dim4", "[0-9]+", "j < 4", "none."));
}

// ---- fill commands ----------------------------------------------------------------------

struct fill_cmd {
    uint64_t dst;
    uint32_t h, w;
};

// Cutting is by elements per row, but the rows of a chunk lie back to back, so the next chunk
// starts h * 32768 elements further on. For 2 rows of 40000 bytes the first chunk takes 2 * 32768
// = 65536 bytes and the second, at D + 65536, takes 2 * 7232 = 14464, together 80000.
TEST_F(NodechipDmaTest, FillIsCutIntoChunksOf32768ElementsPerRow) {
    const uint64_t D = G + 0x1000;
    struct fill_case {
        const char *name;
        qk_api_memset_t rec;
        uint32_t prec;
        uint32_t value;
        std::vector<fill_cmd> cmds;
    };
    // Modes 2 and 3 both fill 16-bit elements. The row length is divided by the element size and
    // the rest dropped: 7 bytes in mode 4 give one word, 3 bytes give none and so no command. Rows
    // of 32768 and 32769 elements sit on either side of the cut.
    const fill_case cases[] = {
        {"2 rows of 40000 bytes", memset_rec(D, 2, 40000, 1, 0x1234), kInt8, 0x34,
         {{D, 2, 32768}, {D + 65536, 2, 7232}}},
        {"mode 2", memset_rec(D, 1, 8, 2, 0x12345678), kInt16, 0x5678, {{D, 1, 4}}},
        {"mode 3", memset_rec(D, 1, 8, 3, 0x12345678), kInt16, 0x5678, {{D, 1, 4}}},
        {"mode 4", memset_rec(D, 1, 8, 4, 0x12345678), kInt32, 0x12345678, {{D, 1, 2}}},
        {"7 bytes in mode 4", memset_rec(D, 1, 7, 4, 9), kInt32, 9, {{D, 1, 1}}},
        {"3 bytes in mode 4", memset_rec(D, 1, 3, 4, 9), kInt32, 9, {}},
        {"32768 per row", memset_rec(D, 1, 32768, 1, 1), kInt8, 1, {{D, 1, 32768}}},
        {"32769 per row", memset_rec(D, 3, 32769, 1, 1), kInt8, 1,
         {{D, 3, 32768}, {D + 3 * 32768, 3, 1}}},
        {"65536 per row", memset_rec(D, 1, 65536, 1, 1), kInt8, 1,
         {{D, 1, 32768}, {D + 32768, 1, 32768}}},
        {"32769 words per row", memset_rec(D, 3, 4 * 32769, 4, 5), kInt32, 5,
         {{D, 3, 32768}, {D + 3 * 32768 * 4, 3, 1}}},
        {"0 per row", memset_rec(D, 2, 0, 1, 1), kInt8, 1, {}},
        {"0 rows", memset_rec(D, 0, 100, 1, 1), kInt8, 1, {}},
    };
    for (const fill_case &c : cases) {
        const std::vector<Cmd> cmds = capture([&] {
            EXPECT_EQ(qk_api_memset(&c.rec, sizeof(c.rec)), 0);
        });
        // The count has to match before the loop, which indexes the expected list by the number of
        // recorded commands.
        ASSERT_EQ(cmds.size(), c.cmds.size()) << c.name;
        for (size_t i = 0; i < cmds.size(); i++) {
            const Cmd &k = cmds[i];
            // Ids start at 1 again in each case although the cases share one node, which shows
            // that a request resets them before it issues anything.
            EXPECT_EQ(k.f(GDMA_CMD_ID), i + 1) << c.name;
            EXPECT_EQ(k.f(GDMA_FUNC_F), (uint64_t)GDMA_TENSOR) << c.name;
            EXPECT_EQ(k.f(GDMA_FILL_CONST), 1u) << c.name;
            EXPECT_EQ(k.f(GDMA_SRC_FORMAT), c.prec) << c.name;
            EXPECT_EQ(k.f(GDMA_CONST_VALUE), c.value) << c.name;
            EXPECT_EQ(k.dst(), c.cmds[i].dst) << c.name << " chunk " << i;
            EXPECT_EQ(k.f(GDMA_DST_N), 1u) << c.name;
            EXPECT_EQ(k.f(GDMA_DST_C), 1u) << c.name;
            EXPECT_EQ(k.f(GDMA_DST_H), c.cmds[i].h) << c.name;
            EXPECT_EQ(k.f(GDMA_DST_W), c.cmds[i].w) << c.name << " chunk " << i;
            // Continuous: a chunk covers h x width consecutive elements.
            EXPECT_EQ(k.f(GDMA_DST_WSTRIDE), 1u) << c.name;
            EXPECT_EQ(k.f(GDMA_DST_HSTRIDE), c.cmds[i].w) << c.name;
        }
    }
}

TEST_F(NodechipDmaTest, ModeOutsideOneToFourTakesTheWordPathWithTheSwitchOff) {
    // With the switch on, a mode outside 1 to 4 stops the process at the mode assertion, as
    // WrongLengthsAndModesStopUnderTheSwitch checks, and the path taken afterwards could not be
    // seen.
    forbid_atomic_cmodel_assert();
    for (uint32_t mode : {0u, 5u, 0xffffffffu}) {
        // Nine bytes tell the element widths apart: a byte fill would show 9 elements, a 16-bit
        // fill 4 and the word fill 9 / 4 = 2. The value must also arrive uncut.
        const qk_api_memset_t rec = memset_rec(G, 1, 9, mode, 0xcafef00d);
        const std::vector<Cmd> cmds = capture([&] { qk_api_memset(&rec, sizeof(rec)); });
        ASSERT_EQ(cmds.size(), 1u) << mode;
        EXPECT_EQ(cmds[0].f(GDMA_SRC_FORMAT), kInt32) << mode;
        EXPECT_EQ(cmds[0].f(GDMA_DST_W), 2u) << mode;
        EXPECT_EQ(cmds[0].f(GDMA_CONST_VALUE), 0xcafef00du) << mode;
    }
}

// ---- copy commands -----------------------------------------------------------------------

struct copy_cmd {
    // One expected piece. The source and destination are kept apart because with unequal strides
    // they advance by different amounts from piece to piece.
    uint64_t src, dst;
    uint32_t w;
};

// A piece holds at most 65535 elements, and the next one starts 65535 * stride * element size
// further on, worked out for each side. With 32-bit elements and strides 2 and 5 the source moves
// 524280 bytes and the destination 1310700.
TEST_F(NodechipDmaTest, CopiesAreOneRowCutInto65535ElementPieces) {
    const uint64_t S = G + 0x10000, D = G + 0x200000;
    struct copy_case {
        const char *name;
        std::function<int32_t()> call;
        uint32_t prec, src_wstride, dst_wstride;
        std::vector<copy_cmd> cmds;
    };
    // In the cases with no expected commands the precision and strides are not compared, as the
    // loop below has nothing to visit. The strided request of count 0 also passes strides of 0,
    // which must do no harm because no command is encoded.
    const copy_case cases[] = {
        {"words",
         [&] {
             const qk_api_memcpy_t r = memcpy_rec(S, D, 10);
             return qk_api_memcpy(&r, sizeof(r));
         },
         kInt32, 1, 1, {{S, D, 10}}},
        {"65536 words",
         [&] {
             const qk_api_memcpy_t r = memcpy_rec(S, D, 65536);
             return qk_api_memcpy(&r, sizeof(r));
         },
         kInt32, 1, 1, {{S, D, 65535}, {S + 65535 * 4, D + 65535 * 4, 1}}},
        {"bytes, count 2^32 + 5",
         [&] {
             const qk_api_memcpy_byte_t r = memcpy_byte_rec(S, D, (1ull << 32) + 5);
             return qk_api_memcpy_byte(&r, sizeof(r));
         },
         kInt8, 1, 1, {{S, D, 5}}},
        {"65536 bytes",
         [&] {
             const qk_api_memcpy_byte_t r = memcpy_byte_rec(S, D, 65536);
             return qk_api_memcpy_byte(&r, sizeof(r));
         },
         kInt8, 1, 1, {{S, D, 65535}, {S + 65535, D + 65535, 1}}},
        {"strided 16-bit",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 3, 1, 7, 2);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         kInt16, 3, 1, {{S, D, 7}}},
        {"strided 32-bit, 65536 elements",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 2, 5, 65536, 4);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         kInt32, 2, 5, {{S, D, 65535}, {S + 65535ull * 2 * 4, D + 65535ull * 5 * 4, 1}}},
        {"strided, element size 3 copies bytes",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 4, 2, 6, 3);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         kInt8, 4, 2, {{S, D, 6}}},
        {"words, count 0",
         [&] {
             const qk_api_memcpy_t r = memcpy_rec(S, D, 0);
             return qk_api_memcpy(&r, sizeof(r));
         },
         kInt32, 1, 1, {}},
        {"bytes, count 2^32",
         [&] {
             const qk_api_memcpy_byte_t r = memcpy_byte_rec(S, D, 1ull << 32);
             return qk_api_memcpy_byte(&r, sizeof(r));
         },
         kInt8, 1, 1, {}},
        {"strided, count 0",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 0, 0, 0, 2);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         kInt16, 1, 1, {}},
    };
    for (const copy_case &c : cases) {
        // The handler's return value is checked inside the capture, so a request that reports an
        // error is named even when its commands look right.
        const std::vector<Cmd> cmds = capture([&] { EXPECT_EQ(c.call(), 0) << c.name; });
        ASSERT_EQ(cmds.size(), c.cmds.size()) << c.name;
        for (size_t i = 0; i < cmds.size(); i++) {
            const Cmd &k = cmds[i];
            EXPECT_EQ(k.f(GDMA_CMD_ID), i + 1) << c.name;
            EXPECT_EQ(k.f(GDMA_FUNC_F), (uint64_t)GDMA_TENSOR) << c.name;
            EXPECT_EQ(k.f(GDMA_SRC_FORMAT), c.prec) << c.name;
            EXPECT_EQ(k.src(), c.cmds[i].src) << c.name << " piece " << i;
            EXPECT_EQ(k.dst(), c.cmds[i].dst) << c.name << " piece " << i;
            // These are unsigned extents, so a product of 1 means that n, c and h are each 1 and
            // the piece is a single row.
            EXPECT_EQ(k.f(GDMA_SRC_N) * k.f(GDMA_SRC_C) * k.f(GDMA_SRC_H), 1u) << c.name;
            EXPECT_EQ(k.f(GDMA_SRC_W), c.cmds[i].w) << c.name << " piece " << i;
            EXPECT_EQ(k.f(GDMA_DST_W), c.cmds[i].w) << c.name << " piece " << i;
            EXPECT_EQ(k.f(GDMA_SRC_WSTRIDE), c.src_wstride) << c.name;
            EXPECT_EQ(k.f(GDMA_DST_WSTRIDE), c.dst_wstride) << c.name;
        }
    }
}

TEST_F(NodechipDmaTest, EmptyRequestsStillStartTheirRequest) {
    // A request issued before leaves ids behind; an empty one resets them and
    // completes without a command.
    const qk_api_memset_t fill = memset_rec(G, 1, 64, 1, 1);
    // This runs with the model on. The fill takes one command, so the engine's sync id stands at
    // 1, a nonzero value that the empty request must visibly clear.
    ASSERT_EQ(qk_api_memset(&fill, sizeof(fill)), 0);
    ASSERT_EQ(get_sync_id(0, ENGINE_GDMA), 1u);
    const qk_api_memset_t empty_fill = memset_rec(G, 3, 0, 1, 1);
    EXPECT_EQ(qk_api_memset(&empty_fill, sizeof(empty_fill)), 0);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
    cmd_id_node ids;
    // The sync id shows what the engine has finished, the id node what has been issued. Both must
    // be back at 0, otherwise a later wait would look for an id from the earlier request.
    tpu_get_id_node(&ids);
    EXPECT_EQ(ids.gdma_cmd_id, 0u);

    // The fill is repeated to bring the sync id back to 1. Without it the id would still be 0 from
    // the empty fill, and the check on the empty copy would pass whatever the copy did.
    ASSERT_EQ(qk_api_memset(&fill, sizeof(fill)), 0);
    const qk_api_memcpy_byte_t empty_copy = memcpy_byte_rec(G, G + 64, 0);
    EXPECT_EQ(qk_api_memcpy_byte(&empty_copy, sizeof(empty_copy)), 0);
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 0u);
}

// ---- the layer functions -------------------------------------------------------------------

TEST_F(NodechipDmaTest, LayerFunctionsFoldAndDrawFromTheCallersIds) {
    const uint64_t S = G + 0x1000, D = G + 0x100000;
    const int small[3] = {2, 3, 4};
    const int large[2] = {7, 10000};
    // The layer functions don't reset the ids themselves, so the recorded call does it once before
    // both. The fill's ids then have to carry on from the copy's.
    const std::vector<Cmd> cmds = capture([&] {
        tpu_initialize();
        nodechip_memcpy(S, D, small, 3, DT_FP32);
        nodechip_memset(D, 0x3f800000, large, 2, DT_FP32);
    });
    // One command comes from the copy and two from the fill, since 7 * 10000 = 70000 elements
    // exceed the 65535 that fit in one piece.
    ASSERT_EQ(cmds.size(), 3u);
    // (2, 3, 4) folds into n: one command (24, 1, 1, 1) with n stride 1.
    EXPECT_EQ(cmds[0].f(GDMA_CMD_ID), 1u);
    EXPECT_EQ(cmds[0].src(), S);
    EXPECT_EQ(cmds[0].dst(), D);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_N), 24u);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_C) * cmds[0].f(GDMA_SRC_H) * cmds[0].f(GDMA_SRC_W), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_NSTRIDE), 1u);
    EXPECT_EQ(cmds[0].f(GDMA_SRC_FORMAT), kFp32);
    // 70000 elements in n: pieces of 65535 and 4465; the ids go on (no
    // initialise between the two calls).
    EXPECT_EQ(cmds[1].f(GDMA_CMD_ID), 2u);
    EXPECT_EQ(cmds[1].dst(), D);
    EXPECT_EQ(cmds[1].f(GDMA_DST_N), 65535u);
    EXPECT_EQ(cmds[1].f(GDMA_CONST_VALUE), 0x3f800000u);
    EXPECT_EQ(cmds[2].f(GDMA_CMD_ID), 3u);
    // The second piece starts 65535 * 4 = 262140 bytes on and covers the remaining 70000 - 65535 =
    // 4465 elements.
    EXPECT_EQ(cmds[2].dst(), D + 65535 * 4);
    EXPECT_EQ(cmds[2].f(GDMA_DST_N), 4465u);

    // With the model on: the commands take the caller's ids, and the layer
    // functions leave the wait to the caller.
    cmd_id_node start = {};
    start.gdma_cmd_id = 40;
    // The order matters: tpu_initialize resets the ids, so the caller's value of 40 has to be set
    // after it. The single copy command then takes 41.
    tpu_initialize();
    tpu_set_id_node(&start);
    nodechip_memcpy(S, D, small, 3, DT_FP32);
    cmd_id_node after;
    tpu_get_id_node(&after);
    EXPECT_EQ(after.gdma_cmd_id, 41u);
    // The sync id can be relied on only after the poll, because the layer function returns without
    // waiting for the engine thread.
    tpu_poll();
    EXPECT_EQ(get_sync_id(0, ENGINE_GDMA), 41u);
}

// ---- bytes with the model on ----------------------------------------------------------------

TEST_F(NodechipDmaTest, FillLeavesTheExpectedBytes) {
    const uint64_t D = G + 0x40000;
    struct fill_bytes_case {
        qk_api_memset_t rec;
        size_t filled;        // bytes written
        uint32_t element;     // value of one element
        size_t element_size;
    };
    // The filled size is h * (len / element_size) * element_size. Three rows of 10 bytes in mode 2
    // hold 5 elements each, 30 bytes in all, while one row of 7 bytes in mode 4 holds one word, 4
    // bytes.
    const fill_bytes_case cases[] = {
        {memset_rec(D, 2, 40000, 1, 0x1234), 80000, 0x34, 1},
        {memset_rec(D, 3, 10, 2, 0x12345678), 30, 0x5678, 2},
        {memset_rec(D, 3, 10, 3, 0x12345678), 30, 0x5678, 2},
        {memset_rec(D, 2, 12, 4, 0x12345678), 24, 0x12345678, 4},
        {memset_rec(D, 1, 7, 4, 0xa1b2c3d4), 4, 0xa1b2c3d4, 4},
        {memset_rec(D, 1, 3, 4, 0xa1b2c3d4), 0, 0, 4},
        {memset_rec(D, 2, 2 * 32769, 2, 0xbeef), 2 * 2 * 32769, 0xbeef, 2},
        {memset_rec(D, 0, 64, 1, 0x55), 0, 0, 1},
    };
    // The largest fill writes 2 * 2 * 32769 = 131076 bytes, so this span leaves 0xee bytes behind
    // the end of each fill and an overrun shows up.
    const size_t span = 140000;
    for (const fill_bytes_case &c : cases) {
        put(D, std::vector<uint8_t>(span, 0xee));
        // The bytes are read back below with no poll in between, so the test also depends on the
        // handler having waited for its commands before it returns.
        ASSERT_EQ(qk_api_memset(&c.rec, sizeof(c.rec)), 0);
        std::vector<uint8_t> expected(span, 0xee);
        // The expected bytes are laid out low byte first: the 16-bit element 0x5678 becomes 0x78,
        // 0x56 and repeats from there.
        for (size_t i = 0; i < c.filled; i++)
            expected[i] = (uint8_t)(c.element >> (8 * (i % c.element_size)));
        EXPECT_EQ(get(D, span), expected) << "mode " << c.rec.mode << " len " << c.rec.len;
    }
}

TEST_F(NodechipDmaTest, CopiesLeaveTheExpectedBytes) {
    const uint64_t S = G + 0x10000, D = G + 0x80000;
    std::vector<uint8_t> src(300000);
    // The product alone would repeat every 256 bytes. Adding i >> 8 shifts each block of 256 by
    // one, so a piece copied from a block next to the right one differs in its bytes.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 131 + (i >> 8));
    put(S, src);
    struct copy_bytes_case {
        const char *name;
        std::function<int32_t()> call;
        // Writes the expected result over a buffer of 0xee. Bytes between strided elements stay
        // 0xee there, so the comparison also catches writes into the gaps.
        std::function<void(std::vector<uint8_t> &)> reference;
    };
    const copy_bytes_case cases[] = {
        {"words",
         [&] {
             const qk_api_memcpy_t r = memcpy_rec(S, D, 70000);
             return qk_api_memcpy(&r, sizeof(r));
         },
         [&](std::vector<uint8_t> &out) {
             for (size_t i = 0; i < 70000 * 4; i++) out[i] = src[i];
         }},
        {"bytes",
         [&] {
             const qk_api_memcpy_byte_t r = memcpy_byte_rec(S, D, (1ull << 32) + 5);
             return qk_api_memcpy_byte(&r, sizeof(r));
         },
         [&](std::vector<uint8_t> &out) {
             for (size_t i = 0; i < 5; i++) out[i] = src[i];
         }},
        {"every third 16-bit element",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 3, 1, 40000, 2);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         [&](std::vector<uint8_t> &out) {
             // Element k is read from byte 3 * 2 * k = 6k and written to byte 2k, so the result is
             // densely packed; both bytes of the element must move together.
             for (size_t k = 0; k < 40000; k++) {
                 out[2 * k] = src[6 * k];
                 out[2 * k + 1] = src[6 * k + 1];
             }
         }},
        {"32-bit, spread out",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 1, 4, 1000, 4);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         [&](std::vector<uint8_t> &out) {
             for (size_t k = 0; k < 1000; k++)
                 for (size_t b = 0; b < 4; b++) out[16 * k + b] = src[4 * k + b];
         }},
        {"element size 3 copies bytes",
         [&] {
             const qk_api_memcpy_wstride_t r = wstride_rec(S, D, 2, 3, 50, 3);
             return qk_api_memcpy_wstride(&r, sizeof(r));
         },
         [&](std::vector<uint8_t> &out) {
             // With the byte fallback the strides of 2 and 3 are byte steps: byte 2 goes to byte
             // 3, byte 4 to byte 6. Just one byte is moved per element, not three.
             for (size_t k = 0; k < 50; k++) out[3 * k] = src[2 * k];
         }},
    };
    // The longest result is the word copy's 70000 * 4 = 280000 bytes, which leaves 10000 guard
    // bytes behind it.
    const size_t span = 290000;
    for (const copy_bytes_case &c : cases) {
        put(D, std::vector<uint8_t>(span, 0xee));
        ASSERT_EQ(c.call(), 0) << c.name;
        std::vector<uint8_t> expected(span, 0xee);
        c.reference(expected);
        EXPECT_EQ(get(D, span), expected) << c.name;
    }
}

TEST_F(NodechipDmaTest, LayerFunctionsMoveTheBytes) {
    const uint64_t S = G + 0x1000, D = G + 0x100000;
    // 6 * 7 * 4 = 168 bytes, which end before the fill at offset 256. The bytes from 168 to 255
    // must keep 0xee, so the copy and the fill can't mask each other's overruns.
    std::vector<uint8_t> src(6 * 7 * 4);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i ^ 0x5a);
    put(S, src);
    put(D, std::vector<uint8_t>(512, 0xee));
    const int shape[2] = {6, 7};
    tpu_initialize();
    nodechip_memcpy(S, D, shape, 2, DT_INT32);
    // Passing one dimension of the same array must use its first extent alone: 6 floats, not 42.
    nodechip_memset(D + 256, 0x3f800000, shape, 1, DT_FP32);  // six floats of 1.0
    tpu_poll();
    std::vector<uint8_t> expected(512, 0xee);
    memcpy(expected.data(), src.data(), src.size());
    const float one = 1.0f;
    for (int k = 0; k < 6; k++) memcpy(expected.data() + 256 + 4 * k, &one, 4);
    EXPECT_EQ(get(D, 512), expected);
}

// ---- record lengths and refusals ----------------------------------------------------------

TEST_F(NodechipDmaTest, ShortRecordsReadZerosWithTheSwitchOff) {
    // A payload of the wrong length stops at the size assertion while the switch is on; with it
    // off, the handler goes on and takes missing fields as zero.
    forbid_atomic_cmodel_assert();
    const uint64_t S = G + 0x1000, D = G + 0x2000;
    put(S, std::vector<uint8_t>(64, 0x11));
    put(D, std::vector<uint8_t>(64, 0xee));
    // 20 bytes of a fill (the value field missing): fills with 0. Payloads
    // are exact heap copies, so a read past one is seen by the sanitizer.
    const std::vector<uint8_t> fill = bytes_of(memset_rec(D, 1, 8, 1, 0x77), 20);
    EXPECT_EQ(qk_api_memset(fill.data(), (uint32_t)fill.size()), 0);
    // This buffer carries over from request to request. The fill turns bytes 0 to 7 into 0, the
    // three copies without a count must leave that as it is, and the last copy changes bytes 0 to
    // 2 to 0x11.
    std::vector<uint8_t> expected(64, 0xee);
    for (int i = 0; i < 8; i++) expected[i] = 0;
    EXPECT_EQ(get(D, 64), expected);
    // 28 bytes of a word copy (the count missing): copies nothing.
    const std::vector<uint8_t> words = bytes_of(memcpy_rec(S, D, 4), 28);
    EXPECT_EQ(qk_api_memcpy(words.data(), (uint32_t)words.size()), 0);
    EXPECT_EQ(get(D, 64), expected);
    // 16 bytes of a byte copy, 24 of a strided copy: no count, nothing copied.
    const std::vector<uint8_t> bytes = bytes_of(memcpy_byte_rec(S, D, 4), 16);
    EXPECT_EQ(qk_api_memcpy_byte(bytes.data(), (uint32_t)bytes.size()), 0);
    const std::vector<uint8_t> strided = bytes_of(wstride_rec(S, D, 1, 1, 4, 1), 24);
    EXPECT_EQ(qk_api_memcpy_wstride(strided.data(), (uint32_t)strided.size()), 0);
    EXPECT_EQ(get(D, 64), expected);
    // A longer payload is read up to the record.
    const std::vector<uint8_t> longer = bytes_of(memcpy_byte_rec(S, D, 3), 40);
    EXPECT_EQ(qk_api_memcpy_byte(longer.data(), (uint32_t)longer.size()), 0);
    expected[0] = expected[1] = expected[2] = 0x11;
    EXPECT_EQ(get(D, 64), expected);
}

using NodechipDmaDeathTest = NodechipDmaTest;

// googletest runs suites whose name ends in DeathTest before the others, which is why the fixture
// is used here under a second name.
TEST_F(NodechipDmaDeathTest, WrongLengthsAndModesStopUnderTheSwitch) {
    const qk_api_memset_t fill = memset_rec(G, 1, 4, 1, 0);
    const qk_api_memset_t mode5 = memset_rec(G, 1, 4, 5, 0);
    const qk_api_memset_t mode0 = memset_rec(G, 1, 4, 0, 0);
    const qk_api_memcpy_t cpy = memcpy_rec(G, G + 64, 1);
    const qk_api_memcpy_byte_t cpy_byte = memcpy_byte_rec(G, G + 64, 1);
    const qk_api_memcpy_wstride_t cpy_stride = wstride_rec(G, G + 64, 1, 1, 1, 1);
    // The spacing around || is uneven on purpose of matching: the message quotes the assertion's
    // source text, and the pattern compares it character by character.
    const std::string mode_expr =
        "(api->mode == 1) ||(api->mode == 2) || (api->mode == 3) ||(api->mode == 4)";
    struct refusal {
        std::function<void()> call;
        const char *func;
        std::string expr;
    };
    // Lengths that are too short and too long are both refused, since the handlers test for
    // equality. Modes 0 and 5 lie just outside the accepted range on either side.
    const refusal cases[] = {
        {[&] { qk_api_memset(&fill, 20); }, "qk_api_memset", "size == sizeof(qk_api_memset_t)"},
        {[&] { qk_api_memset(&fill, 28); }, "qk_api_memset", "size == sizeof(qk_api_memset_t)"},
        // The size check comes first.
        {[&] { qk_api_memset(&mode5, 20); }, "qk_api_memset", "size == sizeof(qk_api_memset_t)"},
        {[&] { qk_api_memset(&mode5, sizeof(mode5)); }, "qk_api_memset", mode_expr},
        {[&] { qk_api_memset(&mode0, sizeof(mode0)); }, "qk_api_memset", mode_expr},
        {[&] { qk_api_memcpy(&cpy, 28); }, "qk_api_memcpy", "size == sizeof(qk_api_memcpy_t)"},
        {[&] { qk_api_memcpy_byte(&cpy_byte, 20); }, "qk_api_memcpy_byte",
         "size == sizeof(qk_api_memcpy_byte_t)"},
        {[&] { qk_api_memcpy_wstride(&cpy_stride, 28); }, "qk_api_memcpy_wstride",
         "size == sizeof(qk_api_memcpy_wstride_t)"},
    };
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(233), request_re(c.func, c.expr))
            << c.func << ": " << c.expr;
}

// These requests are well formed, so the handlers accept them and the stop comes from the command
// encoders. That is why the exit code is 255 and the message differs from the one request_re
// describes.
TEST_F(NodechipDmaDeathTest, StaticMemoryAndBadStridesStopInTheEncoders) {
    const std::string enc = "qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd";
    const qk_api_memcpy_byte_t smem = memcpy_byte_rec(STATIC_MEM_START_ADDR, G, 4);
    EXPECT_EXIT(QK_DEATH(qk_api_memcpy_byte(&smem, sizeof(smem))), testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("ASSERT_FS " + enc + ": tensor_general_move_gen_cmd: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": !is_smem(src_addr) && !is_smem(dst_addr)\n"
                                       "ASSERT info: can't be static memory, src_addr:0x9000000, "
                                       "dst_addr:0x100000000\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // The offset of 0x40 shows that the check covers addresses inside static memory and not just
    // its first byte; the message repeats the full address, 0x9000040.
    const qk_api_memset_t smem_fill = memset_rec(STATIC_MEM_START_ADDR + 0x40, 1, 4, 1, 0);
    EXPECT_EXIT(QK_DEATH(qk_api_memset(&smem_fill, sizeof(smem_fill))),
                testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("ASSERT_FS " + enc +
                                         ": fill_constant_gen_global_cmd_stride: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": !is_smem(sys_mem_start_addr)\n"
                                       "ASSERT info: can't be static memory sys_addr:0x9000040\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
    // A source stride of 65 16-bit elements is 130 bytes: above 128.
    const qk_api_memcpy_wstride_t wide = wstride_rec(G, G + 0x1000, 65, 1, 2, 2);
    // A stride of 64 would be the widest for 16-bit elements, as 64 * 2 = 128 still meets the
    // limit. The destination stride of 1 is valid, so the source stride alone causes the stop.
    EXPECT_EXIT(QK_DEATH(qk_api_memcpy_wstride(&wide, sizeof(wide))),
                testing::ExitedWithCode(255),
                "^" + qk_test::re_escape("ASSERT_FS " + enc + ": tensor_general_move_gen_cmd: ") +
                    "[0-9]+" +
                    qk_test::re_escape(": (src_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && "
                                       "(src_W_stride != 0)\nASSERT info: W stride byte len = "
                                       "130\n") +
                    "Obtained ([1-9]|10) stack frames\\.\n");
}

}  // namespace

}  // namespace firmware_core_global_layer_nodechip_dma_test
