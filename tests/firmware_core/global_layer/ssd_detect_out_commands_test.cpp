// The commands of the SSD detection output layer, recorded with the model
// off: the record loads of a slice (priors, variances, locations), each
// after a -1.0 fill of its staging lanes and followed by the tensor-engine
// split into four planes; the centre-size decode on the tensor engine; the
// confidence loads into class planes; per class the mask on the tensor
// engine and one masked select from local memory; the no-detection records
// staged by a fill, a sequence and a strided store. With candidates (the
// model on, so the commands are counted by their ids and the auxiliary
// engines by their issued counts, since the recorder takes no SORT command):
// the class sorts and box gathers, the suppression's overlaps on the tensor
// engine (small classes one per lane, large classes by vector correlation),
// the records gathered and filled, the keep_top_k cut by two sorts, the
// merge of two slices by copies, a sort and gathers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "command_order_util.h"
#include "common/kernel_node.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "nodechip_ssd_detect_out.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_vc.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace firmware_core_global_layer_ssd_detect_out_commands_test {

namespace {

constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kLoc = G, kConf = G + 0x100000, kPrior = G + 0x200000, kOut = G + 0x300000;

class SsdCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_test::open_kernel_node(16ull << 20), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
};

qk_test::recorded layer(int P, int C, int layout, int var_enc) {
    return qk_test::record([&] {
        nodechip_ssd_detect_out(kLoc, kConf, layout == 0 ? kPrior : 0, kOut, 1, P, C, 1, 1, -1,
                                400, 2, 200, var_enc, 0.45f, 0.5f, 1.0f, layout, nullptr);
    });
}

std::string repeat(const std::string &one, int times) {
    std::string s;
    for (int i = 0; i < times; i++) s += one;
    return s;
}

std::string shape_of(const uint32_t *cmd, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
    return "(" + std::to_string(get_reg_id_val(cmd, n)) + "," +
           std::to_string(get_reg_id_val(cmd, c)) + "," + std::to_string(get_reg_id_val(cmd, h)) +
           "," + std::to_string(get_reg_id_val(cmd, w)) + ")";
}

// The fills and loads from global memory, in order: "fill(shape)" for a
// constant fill of -1.0, "shape@offset" for a load (offset from kLoc,
// kConf or kPrior, prefixed L, C or P).
std::string loads_of(const qk_test::recorded &r) {
    uint32_t minus_one;
    const float m1 = -1.0f;
    memcpy(&minus_one, &m1, 4);
    std::string out;
    for (const uint32_t *cmd : qk_test::dma_commands(r.gdma_words, r.gdma_count)) {
        const uint64_t src = qk_test::addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8);
        if (get_reg_id_val(cmd, GDMA_FILL_CONST) == 1) {
            if (get_reg_id_val(cmd, GDMA_CONST_VALUE) == minus_one)
                out += "fill" + shape_of(cmd, GDMA_DST_N, GDMA_DST_C, GDMA_DST_H, GDMA_DST_W) + " ";
        } else if (src >= kConf && src < kPrior) {
            out += shape_of(cmd, GDMA_SRC_N, GDMA_SRC_C, GDMA_SRC_H, GDMA_SRC_W) + "@C" +
                   std::to_string(src - kConf) + " ";
        } else if (src >= G && src < kConf) {
            out += shape_of(cmd, GDMA_SRC_N, GDMA_SRC_C, GDMA_SRC_H, GDMA_SRC_W) + "@L" +
                   std::to_string(src - kLoc) + " ";
        } else if (src >= kPrior && src < kOut) {
            out += shape_of(cmd, GDMA_SRC_N, GDMA_SRC_C, GDMA_SRC_H, GDMA_SRC_W) + "@P" +
                   std::to_string(src - kPrior) + " ";
        }
    }
    return out;
}

// Fill, load(s), four plane copies on the tensor engine.
std::string move(int loads) { return "D" + repeat("L", loads) + "BBBB"; }

TEST_F(SsdCommands, RecordsSplitIntoPlanesAndDecoded) {
    // The decode: two table loads, the prior sizes and centres (6), the
    // variances (4, none when the offsets carry them), the centres (4), the
    // two exponentials (9 each) with their products (2), the corners (6).
    const std::string decode = repeat("B", 42), decode_no_var = repeat("B", 38);
    struct decode_case {
        const char *name;
        int P, layout, var_enc;
        std::string order, loads;
    };
    // Confidences of layout 0: fill, compact load, one strided copy per
    // class; the valid plane (clear, then 1 on the full lanes and on the
    // remainder lane); per class the mask and its masked select; with the
    // model off no class passes, so the one no-detection record is staged
    // (fill, sequence, cast, store of the column) and copied out.
    const std::string classes = "BDBD", none = "DBBDS";
    const decode_case cases[] = {
        // 100 priors: 2 per lane in 50 lanes, lanes 50 .. 63 stay -1.0.
        {"100 priors", 100, 0, 0,
         repeat(move(1), 3) + decode + "DL" + "BB" + "BB" + classes + none,
         "fill(1,64,1,8) (1,50,1,8)@P0 fill(1,64,1,8) (1,50,1,8)@P1600 fill(1,64,1,8) "
         "(1,50,1,8)@L0 fill(1,64,1,4) (1,50,1,4)@C0 fill(1,1,1,7) "},
        // 130 priors: 3 per lane in 43 lanes, the last one in lane 43; the
        // offsets carry the variances, so none are loaded or applied.
        {"130 priors", 130, 0, 1,
         repeat(move(2), 2) + decode_no_var + "DLL" + "BB" + "BBB" + classes + none,
         "fill(1,64,1,12) (1,43,1,12)@P0 (1,1,1,4)@P2064 fill(1,64,1,12) (1,43,1,12)@L0 "
         "(1,1,1,4)@L2064 fill(1,64,1,6) (1,43,1,6)@C0 (1,1,1,2)@C1032 fill(1,1,1,7) "},
        // Decoded boxes go straight into the box planes; the class rows
        // come in by one strided load into both class planes.
        {"decoded", 100, 1, 0, move(1) + "DL" + "BB" + classes + none,
         "fill(1,64,1,8) (1,50,1,8)@L0 fill(1,64,1,32) (2,50,1,2)@C0 fill(1,1,1,7) "},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        const qk_test::recorded r = layer(c.P, 2, c.layout, c.var_enc);
        EXPECT_EQ(r.order, c.order);
        EXPECT_EQ(loads_of(r), c.loads);
    }
}

// Tensor-engine commands of one FP32 division.
uint32_t div_commands() {
    const dim4 sh = {1, 1, 1, 16};
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { tpu_bdc_fp32_div(0, 64, 128, &sh, nullptr, nullptr, nullptr); });
    return s.bd_id - 1;
}

// Tensor-engine commands of one vector-correlation maximum of the sizes.
uint32_t vc_commands(int rows, int n, int w) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(
        [&] { tpu_bdc_vc_max(0, 0x10000, 0x20000, rows, n, rows, w, DT_FP32); });
    return s.bd_id - 1;
}

// The commands of a layer call, counted by their ids (tensor engine, DMA)
// and by the issued counts of the auxiliary engines (SORT, GDE).
struct counted {
    uint32_t bd = 0, gdma = 0;
    uint64_t sort = 0, gde = 0;
    int32_t count = 0;
};

struct call {
    int P = 4;
    float nms = 0.45f, eta = 1.0f;
    int keep = -1;
};

counted run_counted(const call &k, bool model) {
    if (!model) forbid_atomic_cmodel();
    tpu_initialize();
    const uint64_t sort0 = qk::aux_issued_count(0, ENGINE_SORT);
    const uint64_t gde0 = qk::aux_issued_count(0, ENGINE_GDE);
    counted c;
    nodechip_ssd_detect_out(kLoc, kConf, 0, kOut, 1, k.P, 2, 1, 1, -1, -1, 2, k.keep, 0, k.nms,
                            0.5f, k.eta, 1, &c.count);
    cmd_id_node node;
    tpu_get_id_node(&node);
    use_atomic_cmodel();
    c.bd = node.bd_cmd_id;
    c.gdma = node.gdma_cmd_id;
    c.sort = qk::aux_issued_count(0, ENGINE_SORT) - sort0;
    c.gde = qk::aux_issued_count(0, ENGINE_GDE) - gde0;
    return c;
}

// The call on P priors with the model off, then on.
std::pair<counted, counted> off_and_on(int P) {
    call k;
    k.P = P;
    const counted off = run_counted(k, false);
    return {off, run_counted(k, true)};
}

void put_boxes(const std::vector<float> &loc, const std::vector<float> &conf) {
    memcpy(tpu_global_mem_addr(kLoc), loc.data(), 4 * loc.size());
    memcpy(tpu_global_mem_addr(kConf), conf.data(), 4 * conf.size());
}

std::vector<std::vector<float>> records_at_out(int32_t n) {
    std::vector<std::vector<float>> r((size_t)n, std::vector<float>(7));
    for (int32_t i = 0; i < n; i++)
        memcpy(r[(size_t)i].data(), (const float *)tpu_global_mem_addr(kOut) + 7 * i, 28);
    return r;
}

// n unit boxes along x, box i at x = 2i: no two overlap.
std::vector<float> boxes_in_a_row(int n) {
    std::vector<float> loc;
    for (int i = 0; i < n; i++) {
        const float x = 2.0f * (float)i;
        loc.insert(loc.end(), {x, 0, x + 1, 1});
    }
    return loc;
}

// The DMA commands of the no-detection records of one image: its -1.0
// fill, the store of its index column and its copy out; its tensor-engine
// commands: the index sequence and its cast.
constexpr uint32_t kNoneDma = 3, kNoneBd = 2;

// Decoded boxes of 2 classes: class 0 (0,0,1,1), (0,0,1,0.75), (3,0,4,1)
// with scores 0.9, 0.8, 0.7; class 1 (5,5,6,6) with the given score.
void put_two_classes(float class1_score) {
    put_boxes({0, 0, 1, 1, 0, 0, 1, 0.75f, 3, 0, 4, 1, 5, 5, 6, 6},
              {0.9f, 0.8f, 0.7f, 0, 0, 0, 0, class1_score});
}

// The two classes, class 1's box scored 0.6. The difference to the same
// call with the model off (no candidates) is the work of the candidates:
// per class one sort, 4 box selects, 4 gathers and one copy of them into
// the store, 4 loads into the class's lane; the records by 5 gathers (score and boxes), the image fill and one label fill
// per class, 7 record columns instead of the no-detection records; on the
// tensor engine the clearing of 4 box planes, the valid plane and the
// matrix, the overlaps, and one AND per kept box while not adaptive,
// instead of the sequence and cast of the no-detection records.
TEST_F(SsdCommands, SmallClassesOnTheEngines) {
    put_two_classes(0.6f);
    call k;
    k.nms = 0.75f;
    const counted off = run_counted(k, false);
    EXPECT_EQ(off.sort + off.gde, 0u);
    // Compare matrix: sizes and areas (5), valid (1), intersection (9),
    // union (2), the compare (2).
    const counted cmp = run_counted(k, true);
    EXPECT_EQ(cmp.count, 3);  // (0,0,1,0.75) is suppressed
    const uint32_t gdma = 2 * (4 + 1) + 8 + (1 + 2) + 7 - kNoneDma;
    EXPECT_EQ(cmp.bd - off.bd, 6u + 19u + 3u - kNoneBd);
    EXPECT_EQ(cmp.gdma - off.gdma, gdma);
    EXPECT_EQ(cmp.sort, 2u);
    EXPECT_EQ(cmp.gde, 2u * 4u + 5u);
    // Quotient matrix (eta 0.5, nms 0.9): the clamp of the union and the
    // division instead of the compare, no AND.
    k.nms = 0.9f;
    k.eta = 0.5f;
    const counted quo = run_counted(k, true);
    EXPECT_EQ(quo.count, 3);  // overlap 0.75 > 0.9 x 0.5 after the first box
    EXPECT_EQ(quo.bd - off.bd, 6u + 17u + 1u + div_commands() - kNoneBd);
    EXPECT_EQ(quo.gdma - off.gdma, gdma);
    EXPECT_EQ(quo.sort, 2u);
    EXPECT_EQ(quo.gde, 2u * 4u + 5u);
}

// The same boxes, class 1's box the best: keep_top_k 2 of the 3 kept adds
// the two sorts of the cut (scores, then the labels of the best two) and two
// rounds of 5 gathers (labels and boxes by the first, scores and boxes by
// the second), and nothing on the tensor engine or the DMA. The records:
// class 0's best, then class 1's.
TEST_F(SsdCommands, KeepTopKCutOnTheEngines) {
    put_two_classes(0.95f);
    call k;
    k.nms = 0.75f;
    const counted all = run_counted(k, true);
    EXPECT_EQ(all.count, 3);
    k.keep = 2;
    const counted cut = run_counted(k, true);
    EXPECT_EQ(cut.count, 2);
    EXPECT_EQ(cut.sort - all.sort, 2u);
    EXPECT_EQ(cut.gde - all.gde, 10u);
    EXPECT_EQ(cut.bd, all.bd);
    EXPECT_EQ(cut.gdma, all.gdma);
    const std::vector<std::vector<float>> want = {{0, 0, 0.9f, 0, 0, 1, 1},
                                                  {0, 1, 0.95f, 5, 5, 6, 6}};
    EXPECT_EQ(records_at_out(2), want);
}

// 20000 decoded priors of 2 classes take two slices. Class 0 has one
// candidate in each slice, class 1 one in the second. Per slice the
// candidates are saved by one copy; the merge copies each class's entries
// of every slice in one copy each, sorts class 0 (two entries) and gathers
// its boxes, and copies both classes into the store.
TEST_F(SsdCommands, MergeOfTwoSlicesOnTheEngines) {
    const int P = 20000;
    std::vector<float> conf(2 * P, 0.0f);
    conf[5] = 0.7f;
    conf[19990] = 0.8f;
    conf[P + 19000] = 0.6f;
    put_boxes(boxes_in_a_row(P), conf);
    const auto [off, on] = off_and_on(P);
    ASSERT_EQ(on.count, 3);
    // Selection: three class sorts with 4 gathers each; merge: the sort of
    // class 0 and its 4 gathers; records: 5 gathers.
    EXPECT_EQ(on.sort, 3u + 1u);
    EXPECT_EQ(on.gde, 3u * 4u + 4u + 5u);
    // Selection: 4 box selects and one store copy per class sort; saves 2;
    // merge: 3 slice copies, 2 store copies; suppression: 4 loads per class;
    // records: 3 fills, 7 columns, instead of the no-detection records.
    EXPECT_EQ(on.gdma - off.gdma, 3u * 5u + 2u + 3u + 2u + 8u + 3u + 7u - kNoneDma);
    const std::vector<std::vector<float>> want = {{0, 0, 0.8f, 39980, 0, 39981, 1},
                                                  {0, 0, 0.7f, 10, 0, 11, 1},
                                                  {0, 1, 0.6f, 38000, 0, 38001, 1}};
    EXPECT_EQ(records_at_out(3), want);
}

// 130 far-apart boxes in class 0, one in class 1: class 0 is large, so
// every class goes the large way. Class 0 spreads over 44 lanes of 3 (43
// full, one of 1); its 130 rows fit one block (192 x 192 <= 65536). Per
// class: 4 cleared coordinate planes, each loaded (full lanes, remainder),
// the areas (3) and their copy to L2; per block 5 row loads, 5 vector
// correlations, 7 element-wise steps, the division and the block's copy.
TEST_F(SsdCommands, LargeClassesOnTheEngines) {
    const int P = 130;
    std::vector<float> conf(2 * P, 0.0f);
    for (int i = 0; i < P; i++) conf[i] = 0.9f - 0.001f * (float)i;
    conf[P + 7] = 0.6f;
    put_boxes(boxes_in_a_row(P), conf);
    const auto [off, on] = off_and_on(P);
    EXPECT_EQ(on.count, P + 1);
    auto block = [](int rows, int n, int w) {
        return 5 * vc_commands(rows, n, w) + 7 + div_commands();
    };
    EXPECT_EQ(on.bd - off.bd, (4u + 3u + block(P, P, 3)) + (4u + 3u + block(1, 1, 1)) - kNoneBd);
    EXPECT_EQ(on.gdma - off.gdma,
              (8u + 1u + 6u) + (4u + 1u + 6u) + 2u * (4u + 1u) + 3u + 7u - kNoneDma);
    EXPECT_EQ(on.sort, 2u);
    EXPECT_EQ(on.gde, 2u * 4u + 5u);
}

// keep_top_k 0: no slice, only the no-detection records, staged in runs of
// 4096: a -1.0 fill of the run, the image indices as an INT32 sequence cast
// to FP32 (a run not starting at 0 adds the shift), one strided store of the
// column (record stride 7), one copy of the run to the output.
TEST_F(SsdCommands, NoDetectionRecordsOnTheEngines) {
    auto none = [](int N) {
        return qk_test::record([&] {
            nodechip_ssd_detect_out(kLoc, kConf, 0, kOut, N, 100, 2, 1, 1, -1, 400, 2, 0, 0,
                                    0.45f, 0.5f, 1.0f, 1, nullptr);
        });
    };
    const qk_test::recorded three = none(3);
    EXPECT_EQ(three.order, "DBBDS");
    EXPECT_EQ(three.store_dst, std::vector<uint64_t>{kOut});
    const std::vector<const uint32_t *> cmds =
        qk_test::dma_commands(three.gdma_words, three.gdma_count);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(shape_of(cmds[0], GDMA_DST_N, GDMA_DST_C, GDMA_DST_H, GDMA_DST_W), "(1,1,1,21)");
    EXPECT_EQ(shape_of(cmds[1], GDMA_SRC_N, GDMA_SRC_C, GDMA_SRC_H, GDMA_SRC_W), "(1,1,3,1)");
    EXPECT_EQ(get_reg_id_val(cmds[1], GDMA_DST_HSTRIDE), 7u);
    const qk_test::recorded many = none(5000);
    // The sequence in chunks of 64 values (the first from the static table,
    // each further one by an add); the second run shifted by 4096.
    EXPECT_EQ(many.order, "D" + repeat("B", 64 + 1) + "DS" + "D" + repeat("B", 15 + 1 + 1) + "DS");
    EXPECT_EQ(many.store_dst, (std::vector<uint64_t>{kOut, kOut + 28 * 4096}));
    // The same with the model on: the records themselves.
    int32_t count = 0;
    tpu_initialize();
    nodechip_ssd_detect_out(kLoc, kConf, 0, kOut, 5000, 100, 2, 1, 1, -1, 400, 2, 0, 0, 0.45f,
                            0.5f, 1.0f, 1, &count);
    ASSERT_EQ(count, 5000);
    const std::vector<std::vector<float>> got = records_at_out(5000);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(got[(size_t)i], (std::vector<float>{(float)i, -1, -1, -1, -1, -1, -1})) << i;
}

}  // namespace

}  // namespace firmware_core_global_layer_ssd_detect_out_commands_test
