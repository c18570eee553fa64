// Special-function encoder: its command words as the recorder receives them
// with the model switched off, and its refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_special_func_gen_cmd.h"
#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "store_cmd.h"

namespace qet9k_firmware_base_atomic_special_func_gen_cmd_test {

namespace {

constexpr const char *kPath = "qet9k/firmware_base/src/atomic/atomic_special_func_gen_cmd";

using Encode = std::function<void(cmd_id_node *)>;

// The 32 words of the command the encoder builds, with BD id 9 and GDMA id
// 0x1234 in the node.
std::vector<uint32_t> words_of(const Encode &encode) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    qk_test::Recording rec(false, true);
    rec.bd_group[0] = 8;
    rec.node = {8, 0x1234, 0, 0};
    encode(&rec.node);
    EXPECT_EQ(rec.node.bd_cmd_id, 9u);
    return rec.bd_words;
}

struct Golden {
    const char *name;
    uint32_t A, Y;
    int n, c, h, w, count, op;
    uint32_t table;
    int res, opd;
};

// Expected words written out from the field layout.
std::vector<uint32_t> expected(const Golden &g) {
    std::vector<uint32_t> w(32, 0);
    w[0] = 9u << 1 | (0x1234u & 0x7ff) << 21;
    w[1] = 0x1234u >> 11 | 9u << 9 | (uint32_t)g.op << 13 | 1u << 23;
    w[2] = (uint32_t)g.res << 8 | (uint32_t)g.opd << 11;
    w[5] = 0x11;
    w[6] = w[7] = 0xffffffffu;
    w[8] = (uint32_t)g.n | (uint32_t)g.c << 16;
    w[9] = (uint32_t)g.h | (uint32_t)g.w << 16;
    w[10] = w[11] = 0x10001;
    w[12] = (uint32_t)g.count | 0x10000;
    w[13] = w[14] = w[15] = w[16] = 0x10001;
    w[17] = ((uint32_t)(g.count - 1) & 0xffff) | 0x10000;
    w[18] = g.Y;
    w[19] = g.A;
    w[20] = g.table;
    for (int i = 22; i <= 29; i++) w[i] = 1;
    return w;
}

TEST(SfuEncoder, CommandWords) {
    const Golden cases[] = {
        {"rsq", 0x40100, 0x40200, 2, 3, 4, 5, 4, SFU_RSQ, 0, FP32, FP32},
        {"series fp32", 0x100, 0x200, 1, 70, 1, 9, 16, SFU_TAYLOR_4X, 0x1c0, FP32, FP32},
        {"series code 13 bf16", 0x0, 0x80, 3, 1, 2, 2, 2, SFU_TAYLOR, 0x3ffc0, BFP16, BFP16},
        {"norm fp16 to int16", 0x80, 0x80, 1, 64, 1, 1, 1, SFU_NORM, 0, INT16, FP16},
        {"norm fp32 to int32", 0x80, 0x100, 1, 1, 1, 1, 0, SFU_NORM, 0x44, INT32, FP32},
    };
    for (const Golden &g : cases) {
        const std::vector<uint32_t> w = words_of([&](cmd_id_node *node) {
            atomic_sfu_gen_cmd(g.A, g.Y, g.n, g.c, g.h, g.w, g.count, g.op, g.table, g.res,
                               g.opd, node);
        });
        EXPECT_EQ(w, expected(g)) << g.name;
    }
}

TEST(SfuEncoder, RsqWithFourIterationsFixedWords) {
    const std::vector<uint32_t> w = words_of([](cmd_id_node *node) {
        atomic_sfu_gen_cmd(0x0, 0x400, 1, 2, 3, 4, 4, SFU_RSQ, 0, FP32, FP32, node);
    });
    ASSERT_EQ(w.size(), 32u);
    EXPECT_EQ(w[12], 0x10004u);
    EXPECT_EQ(w[17], 0x10003u);
    EXPECT_EQ(w[5], 0x11u);
    EXPECT_EQ(w[6], 0xffffffffu);
    EXPECT_EQ(w[7], 0xffffffffu);
    for (int i : {10, 11, 13, 14, 15, 16}) EXPECT_EQ(w[i], 0x10001u) << i;
    for (int i = 22; i <= 29; i++) EXPECT_EQ(w[i], 1u) << i;
    for (int i : {21, 30, 31}) EXPECT_EQ(w[i], 0u) << i;
}

struct Refusal {
    const char *name;
    std::function<void()> call;
    const char *expr;
};

TEST(SfuEncoderDeathTest, Refusals) {
    static cmd_id_node node{};
    auto enc = [](uint32_t A, uint32_t Y, int w, int n, int op, uint32_t table, int res,
                  int opd) { atomic_sfu_gen_cmd(A, Y, 1, 2, 3, w, n, op, table, res, opd, &node); };
    const Refusal cases[] = {
        {"rsq n 5", [&] { enc(0, 0x100, 4, 5, SFU_RSQ, 0, FP32, FP32); }, "1 <= n && n <= 4"},
        {"rsq n 0", [&] { enc(0, 0x100, 4, 0, SFU_RSQ, 0, FP32, FP32); }, "1 <= n && n <= 4"},
        {"rsq fp16", [&] { enc(0, 0x100, 4, 2, SFU_RSQ, 0, FP16, FP16); }, "0"},
        {"rsq int32 result", [&] { enc(0, 0x100, 4, 2, SFU_RSQ, 0, INT32, FP32); },
         "res0_prec == FP32"},
        {"code 14", [&] { enc(0, 0x100, 4, 2, 14, 0, FP32, FP32); }, "0"},
        {"code 14 zero width", [&] { enc(0, 0x100, 0, 2, 14, 0, FP32, FP32); },
         "input_n != 0 && input_c != 0 && input_h != 0 && input_w != 0"},
        {"code 14 two lanes", [&] { enc(0, 0x40100, 4, 2, 14, 0, FP32, FP32); },
         "A_npu_idx == Y_npu_idx"},
        {"zero width", [&] { enc(0, 0x100, 0, 4, SFU_RSQ, 0, FP32, FP32); },
         "input_n != 0 && input_c != 0 && input_h != 0 && input_w != 0"},
        {"series fp16 to fp32", [&] { enc(0, 0x100, 4, 4, SFU_TAYLOR_4X, 0x200, FP32, FP16); },
         "((res0_prec == FP16) && (opd0_prec == FP16)) || ((res0_prec == BFP16) && "
         "(opd0_prec == BFP16)) || ((res0_prec == FP32) && (opd0_prec == FP32))"},
        {"series table in another lane",
         [&] { enc(0, 0x100, 4, 4, SFU_TAYLOR, 0x40200, FP32, FP32); },
         "table_npu_idx == Y_npu_idx"},
        {"series table 32 bytes off", [&] { enc(0, 0x100, 4, 4, SFU_TAYLOR, 0x220, FP32, FP32); },
         "table_start_addr % (get_eu_num(opd0_prec) * get_bytesize(opd0_prec)) == 0"},
        {"series n 1", [&] { enc(0, 0x100, 4, 1, SFU_TAYLOR_4X, 0x200, FP16, FP16); }, "n >= 2"},
        {"norm fp32 to int16", [&] { enc(0, 0x100, 4, 0, SFU_NORM, 0, INT16, FP32); },
         "res0_prec == INT32 || res0_prec == FP32"},
        {"norm fp16 to fp32", [&] { enc(0, 0x100, 4, 0, SFU_NORM, 0, FP32, FP16); },
         "res0_prec == INT16 || res0_prec == FP16"},
        {"norm bf16 to fp16", [&] { enc(0, 0x100, 4, 0, SFU_NORM, 0, FP16, BFP16); },
         "res0_prec == INT16 || res0_prec == BFP16"},
        {"norm int8", [&] { enc(0, 0x100, 4, 0, SFU_NORM, 0, INT8, INT8); }, "0"},
    };
    for (const Refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "atomic_sfu_gen_cmd", "[0-9]+", c.expr, "none."))
            << c.name;
}

TEST(SfuEncoder, NormFp32ToInt32Accepted) {
    const std::vector<uint32_t> w = words_of([](cmd_id_node *node) {
        atomic_sfu_gen_cmd(0x40, 0x80, 1, 1, 1, 8, 1, SFU_NORM, 0, INT32, FP32, node);
    });
    ASSERT_EQ(w.size(), 32u);
    EXPECT_EQ(w[1] >> 13 & 31, (uint32_t)SFU_NORM);
    EXPECT_EQ(w[2], (uint32_t)INT32 << 8 | (uint32_t)FP32 << 11);
}

}  // namespace

}  // namespace qet9k_firmware_base_atomic_special_func_gen_cmd_test
