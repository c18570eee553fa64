// Matrix multiply operations of the kernel interface: the one command each
// issues (recorded with the model off and read back field by field), the id
// records they draw from, the id guard, and their refusals. Commands run on
// the node's engine threads; the test thread issues them in the firmware's
// place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "common/kernel_node.h"
#include "mm_fields.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"
#include "store_cmd.h"
#include "tpu_bdc_mm.h"
#include "tpu_kernel.h"

namespace kernel_tpu_bdc_mm_test {

namespace {

// The path as it appears in the refusal messages, without a file extension; request_re adds the
// colon and the line number after it.
constexpr const char *kZelk = "qet9k/firmware_base/src/kernel/zelk";

// The shift binds tighter than the or, so the lane sits from bit 18 up: LA(5, 0x100) is 0x140100.
// The offset is not masked and has to stay below 1 << 18, or it would spill into the lane bits.
constexpr local_addr_t LA(uint32_t lane, uint32_t offset) { return lane << 18 | offset; }

// Builds the pattern for a refusal made by the kernel interface itself. func and expr are escaped,
// since the expressions are full of parentheses and bars, but line goes in raw so that a caller
// can pass either "[0-9]+" or one exact number. The tail accepts a stack trace of 1 to 10 frames.
std::string request_re(const std::string &func, const std::string &line, const std::string &expr) {
    return "^" + qk_test::re_escape("[ERR] " + std::string(kZelk) + ":") + line +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}

// Every field a matrix multiply command carries.
struct Fields {
    // The defaults describe a plain command: the MM function code, dependency bit set, all lanes
    // enabled and the rest zero. An expected value therefore sets only what differs, and a field
    // that a case leaves out is still checked, against its default.
    uint32_t func = BD_MM, eu = 0, dep = 1;
    uint32_t add = 0, ltrans = 0, lsign = 0, rsign = 0, bsign = 0, yprec = 0, lrprec = 0;
    uint32_t lconst = 0, rconst = 0, bconst = 0;
    // These are named by number; of() shows which field id each is read through. The MM and MM2
    // forms put different quantities in some of them, so a neutral name serves both.
    uint32_t f272 = 0, f304 = 0, f320 = 0, f336 = 0, f368 = 0, f400 = 0, f432 = 0;
    uint32_t round = 0, Y = 0, L = 0, R = 0, B = 0, lshift = 0, rshift = 0;
    // A full 64-bit mask, so of() reads it without the narrowing to 32 bits that the other fields
    // get.
    uint64_t lanes = ~0ull;

    // Decodes one recorded command. w must hold the whole command, which is why capture checks for
    // 32 words before calling this. A field added to the struct has to be read here too, or it
    // would compare at its default.
    static Fields of(const uint32_t *w) {
        auto f = [w](uint32_t id) { return (uint32_t)get_reg_id_val(w, id); };
        Fields x;
        x.func = f(BD_FUNC_F), x.eu = f(BD_EU_TYPE), x.dep = f(BD_DEP_EN);
        x.add = f(MM_ADD_RESULT), x.ltrans = f(MM_L_TRANS), x.lsign = f(MM_L_SIGN);
        x.rsign = f(MM_R_SIGN), x.bsign = f(MM_BIAS_SIGN), x.yprec = f(MM_Y_PREC);
        // rconst and f400 are read through MM2 ids even when the command is an MM one. The MM
        // cases leave both at 0, so they also require those bits to be clear.
        x.lrprec = f(MM_LR_PREC), x.lconst = f(MM_L_CONST), x.rconst = f(MM2_R_CONST);
        x.bconst = f(MM_BIAS_CONST);
        x.f272 = f(MM_R_TENSOR_C), x.f304 = f(MM_R_TENSOR_W), x.f320 = f(MM_L_ROW_NUM);
        x.f336 = f(MM_L_TENSOR_C), x.f368 = f(MM_L_TENSOR_W), x.f400 = f(MM2_R_ROWS);
        x.f432 = f(MM_L_LAST_W);
        x.round = f(MM_ROUND_WORD), x.Y = f(MM_Y_ADDR), x.L = f(MM_L_ADDR), x.R = f(MM_R_ADDR);
        x.B = f(MM_BIAS_ADDR), x.lshift = f(MM_LSHIFT), x.rshift = f(MM_RSHIFT);
        x.lanes = get_reg_id_val(w, BD_LANE_MASK);
        return x;
    }
    // Text for a failed comparison, in the order of the members, so that the got and want lines
    // can be compared column by column. snprintf cuts the text at the buffer's size instead of
    // overrunning it.
    std::string str() const {
        char s[400];
        snprintf(s, sizeof(s),
                 "func %u eu %u dep %u add %u ltrans %u lsign %u rsign %u bsign %u yprec %u "
                 "lrprec %u lconst %u rconst %u bconst %u | 272:%u 304:%u 320:%u 336:%u 368:%u "
                 "400:%u 432:%u | round %u Y %#x L %#x R %#x B %#x lshift %u rshift %u",
                 func, eu, dep, add, ltrans, lsign, rsign, bsign, yprec, lrprec, lconst, rconst,
                 bconst, f272, f304, f320, f336, f368, f400, f432, round, Y, L, R, B, lshift,
                 rshift);
        return s;
    }
    // Memberwise, so a new field takes part in the comparison as soon as it is declared.
    bool operator==(const Fields &) const = default;
};

class TpuBdcMmTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no command is issued on a node that
    // did not open. TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(qk_test::open_kernel_node(1 << 20), 0);
    }
    // Turns the switches back on before reinitialising and closing the node, so that a test which
    // turned them off does not pass that state to the next one. The node goes last because
    // tpu_initialize still works on it.
    void TearDown() override {
        allow_atomic_cmodel_assert();
        use_atomic_cmodel();
        tpu_enable_check_id_node();
        tpu_initialize();
        cmodel_deinit(0);
    }
    // Runs call with recording on and the model off; it must issue exactly
    // one tensor-engine command, whose fields are returned.
    static Fields capture(const std::function<void()> &call) {
        // Declared before the recording so that it is destroyed after it: the switches go back
        // only once recording has ended. The caller finds them as they were, and this is what lets
        // many captures follow one another in one test.
        qk_test::SwitchGuard guard;
        forbid_atomic_cmodel();
        allow_store_cmd();
        qk_test::Recording rec(false, true);
        // Initialised before the call so that the command does not build on ids left by an earlier
        // one, and again after it so that the recorded command leaves none behind for the next
        // capture.
        tpu_initialize();
        call();
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value. The size test below then keeps a short recording from being
        // decoded; the default Fields returned instead match none of the expected commands.
        EXPECT_EQ(rec.bd_words.size(), 32u);
        EXPECT_TRUE(rec.gdma_words.empty());
        Fields f;
        if (rec.bd_words.size() >= 32) f = Fields::of(rec.bd_words.data());
        tpu_initialize();
        return f;
    }
    // A copy of the main id record at this moment. It does not follow later commands, so the tests
    // call it anew for each check.
    static cmd_id_node ids() {
        cmd_id_node n;
        tpu_get_id_node(&n);
        return n;
    }
};

// Sets the raw bits, whatever type the operation later reads them as: sc(0x3c00) is a bit pattern,
// not the number 0x3c00 converted to floating point.
scalar_t sc(uint32_t u) {
    scalar_t s;
    s.u32 = u;
    return s;
}

// ---- the command of each operation -------------------------------------------------

constexpr local_addr_t Y0 = LA(5, 0x100), L0 = LA(9, 0x40), R0 = LA(5, 0x200),
                       B0 = LA(5, 0x300), S0 = LA(5, 0x340);
// Plain offsets, so lane 0, where the MM addresses above use lanes 5 and 9. Within each set the
// values differ, so an operand written to the wrong slot shows up in the comparison.
constexpr local_addr_t Y2 = 0x100, L2 = 0x200, R2 = 0x300, Z2 = 0x400;

// One operation with the command it must issue. call is stored and run later by capture, so it
// must own whatever it uses.
struct OpCase {
    const char *name;
    std::function<void()> call;
    Fields want;
};

// The MM forms: fields every one of them shares.
Fields mm_fields(uint32_t eu, uint32_t yprec, uint32_t lrprec) {
    // The constant-operand cases overwrite L afterwards, because the constant travels in the slot
    // of the address it replaces.
    Fields f;
    f.eu = eu, f.yprec = yprec, f.lrprec = lrprec;
    f.Y = Y0, f.L = L0, f.R = R0;
    return f;
}

// Expected commands of the MM forms. Later cases copy an earlier Fields and change what differs,
// so an edit to f, i, p or q carries over to those derived from it. Lane counts round up and the
// last width is the remainder, or a full width when the division is exact: 100 columns at 32 per
// lane give 4 lanes and 100 - 3 * 32 = 4.
std::vector<OpCase> mm_cases() {
    std::vector<OpCase> v;
    // FP32 7 x 100 by 100 x 45: L 32 per lane gives 4 lanes, the last of 4
    // columns; R 16 per lane gives 3 lanes.
    Fields f = mm_fields(1, FP32, FP32);
    f.add = 1, f.B = B0;
    // f272 and f304 come from the right side (45 columns at 16 per lane, rounded up to 3), f320 is
    // the 7 left rows, and f336, f368 and f432 are the left lanes, width per lane and last width.
    f.f272 = 3, f.f304 = 16, f.f320 = 7, f.f336 = 4, f.f368 = 32, f.f432 = 4;
    v.push_back({"tpu_bdc_fp32_mm",
                 [] { tpu_bdc_fp32_mm(Y0, L0, R0, B0, 7, 100, 45, 32, 16, true, true); }, f});
    // 25 per lane: 4 lanes, the last full (25); no bias: address 0, constant.
    Fields g = f;
    // The call still passes B0, so the expected 0 shows that the address is dropped when there is
    // no bias, not merely copied from the argument. f336 stays 4, as 100 / 25 is exact.
    g.add = 0, g.B = 0, g.bconst = 1, g.f368 = 25, g.f432 = 25;
    v.push_back({"tpu_bdc_fp32_mm no bias",
                 [] { tpu_bdc_fp32_mm(Y0, L0, R0, B0, 7, 100, 45, 25, 16, false, false); }, g});
    // Transposed: stored L 100 x 7; the product has 7 rows and inner length
    // 100; the lanes and last width follow the 7 stored columns.
    Fields t = f;
    // f320 holds the stored row count, 100, not the product's 7. The 7 stored columns fit in one
    // lane of 32, and f272 stays 3 since the right matrix has not changed.
    t.ltrans = 1, t.f320 = 100, t.f336 = 1, t.f432 = 7;
    v.push_back({"tpu_bdc_fp32_mm_L_trans",
                 [] { tpu_bdc_fp32_mm_L_trans(Y0, L0, R0, B0, 100, 7, 45, 32, 16, true, true); },
                 t});
    Fields c = f;
    // The L slot carries the bits of 1.5f. With no left tensor the call takes no left width, and
    // the expected one is what 64 bytes hold: 16 values of 4 bytes. 100 columns then give 7 lanes,
    // the last with 100 - 6 * 16 = 4.
    c.lconst = 1, c.L = 0x3fc00000, c.f336 = 7, c.f368 = 16, c.f432 = 4;
    v.push_back({"tpu_bdc_fp32_mm_L_const",
                 [] { tpu_bdc_fp32_mm_L_const(Y0, R0, B0, 1.5f, 7, 100, 45, 16, true, true); },
                 c});

    // Integer: constant shift -3 (sign-extended), signed shift bit, INT32 result.
    Fields i = mm_fields(1, INT32, INT8);
    // The left type is signed and the right one is not, so only lsign is set. The shift sits in
    // the bias slot as a constant, -3 being 0xfffffffd in 32 bits. 70 right columns at 64 give 2
    // lanes; 100 left columns at 64 give 2, the last with 36.
    i.lsign = 1, i.bsign = 1, i.bconst = 1, i.B = 0xfffffffd, i.round = RM_HALF_UP;
    i.f272 = 2, i.f304 = 64, i.f320 = 3, i.f336 = 2, i.f368 = 64, i.f432 = 36;
    v.push_back({"tpu_bdc_int_mm",
                 [] {
                     tpu_bdc_int_mm(Y0, L0, R0, 3, 100, 70, 64, 64, DT_INT8, DT_UINT8, -3,
                                    RM_HALF_UP);
                 },
                 i});
    Fields it = i;
    // Three stored columns need a single lane, and the last width is those 3. The right side's 2
    // lanes and the shift are the same as in the untransposed case.
    it.ltrans = 1, it.f320 = 100, it.f336 = 1, it.f432 = 3;
    v.push_back({"tpu_bdc_int_mm_L_trans",
                 [] {
                     tpu_bdc_int_mm_L_trans(Y0, L0, R0, 100, 3, 70, 64, 64, DT_INT8, DT_UINT8,
                                            -3, RM_HALF_UP);
                 },
                 it});
    Fields ic = mm_fields(1, INT32, INT16);
    // The constant is unsigned here, so lsign stays 0 and only rsign is set, the opposite of the
    // case above. The positive shift goes in as it is, with the signed bit still on.
    ic.rsign = 1, ic.bsign = 1, ic.bconst = 1, ic.B = 5, ic.round = RM_DOWN, ic.lconst = 1;
    // All 32 bits of the constant are kept although its type is 16 bits wide. The left width is
    // 32, the number of 2-byte values in 64 bytes, and not the right width of 8: 100 columns give
    // 4 lanes, the last with 4.
    ic.L = 0xffff8001, ic.f272 = 3, ic.f304 = 8, ic.f320 = 2, ic.f336 = 4, ic.f368 = 32;
    ic.f432 = 4;
    v.push_back({"tpu_bdc_int_mm_L_const",
                 [] {
                     tpu_bdc_int_mm_L_const(Y0, R0, sc(0xffff8001), 2, 100, 20, 8, DT_UINT16,
                                            DT_INT16, 5, RM_DOWN);
                 },
                 ic});
    Fields p = mm_fields(1, INT32, INT32);
    // Here the shift comes from a tensor, so the bias slot holds its address S0 and bconst stays
    // 0, where the constant-shift forms set it to 1.
    p.lsign = 1, p.rsign = 1, p.bsign = 1, p.B = S0, p.round = RM_TOWARDS_ZERO;
    // The inner length 40 at 16 per lane gives 3 lanes, the last with 40 - 32 = 8; the 16 right
    // columns exactly fill one.
    p.f272 = 1, p.f304 = 16, p.f320 = 4, p.f336 = 3, p.f368 = 16, p.f432 = 8;
    v.push_back({"tpu_bdc_int_pcs_mm",
                 [] {
                     tpu_bdc_int_pcs_mm(Y0, L0, R0, S0, 4, 40, 16, 16, 16, DT_INT32, DT_INT32,
                                        RM_TOWARDS_ZERO);
                 },
                 p});
    Fields pt = p;
    // Stored as 40 x 4: the 40 rows go to f320 and the 4 columns fit in one lane.
    pt.ltrans = 1, pt.f320 = 40, pt.f336 = 1, pt.f432 = 4;
    v.push_back({"tpu_bdc_int_pcs_mm_L_trans",
                 [] {
                     tpu_bdc_int_pcs_mm_L_trans(Y0, L0, R0, S0, 40, 4, 16, 16, 16, DT_INT32,
                                                DT_INT32, RM_TOWARDS_ZERO);
                 },
                 pt});
    Fields pc = p;
    // DT_UINT32 clears lsign. The width for a 4-byte constant is 16, the same as the tensor case
    // was given, so f368 and f432 carry over from p.
    pc.lconst = 1, pc.L = 7, pc.lsign = 0, pc.f336 = 3;
    v.push_back({"tpu_bdc_int_pcs_mm_L_const",
                 [] {
                     tpu_bdc_int_pcs_mm_L_const(Y0, R0, S0, sc(7), 4, 40, 16, 16, DT_UINT32,
                                                DT_INT32, RM_TOWARDS_ZERO);
                 },
                 pc});

    // Int8: relu gives sub-type 3; lshift and rshift as bytes.
    Fields q = mm_fields(3, INT8, INT8);
    // The three signs come from the operand types: left DT_INT8 and bias DT_INT16 set theirs,
    // right DT_UINT8 does not. The output's sign has no field of its own here; yprec gives its
    // precision only.
    q.add = 1, q.lsign = 1, q.bsign = 1, q.B = B0, q.lshift = 2, q.rshift = 9;
    // 20 left columns at 8 per lane give 3 lanes, the last with 4, and the 10 right columns at 10
    // per lane give one.
    q.f272 = 1, q.f304 = 10, q.f320 = 6, q.f336 = 3, q.f368 = 8, q.f432 = 4;
    v.push_back({"tpu_bdc_int8_mm",
                 [] {
                     tpu_bdc_int8_mm(Y0, L0, R0, B0, 6, 20, 10, 8, 10, DT_UINT8, DT_INT8,
                                     DT_UINT8, DT_INT16, 2, 9, true, true, true);
                 },
                 q});
    Fields qt = q;
    // Without relu the sub-type is 2. The stored left matrix is 20 x 6, so f320 is 20 and the 6
    // columns fit in one lane of 8.
    qt.eu = 2, qt.yprec = INT16, qt.add = 0, qt.ltrans = 1, qt.f320 = 20, qt.f336 = 1;
    // No bias: B0 and DT_INT16 are still passed, yet the address and the bias sign are both
    // expected to be 0, with the constant bit set in their place.
    qt.f432 = 6, qt.B = 0, qt.bconst = 1, qt.bsign = 0, qt.rsign = 1;
    v.push_back({"tpu_bdc_int8_mm_L_trans",
                 [] {
                     tpu_bdc_int8_mm_L_trans(Y0, L0, R0, B0, 20, 6, 10, 8, 10, DT_INT16, DT_INT8,
                                             DT_INT8, DT_INT16, 2, 9, false, false, false);
                 },
                 qt});
    Fields qc = q;
    // 0x80 under DT_UINT8 goes in without sign extension and with lsign clear. The bias is still
    // the tensor at B0, but its type is now unsigned, so bsign clears too.
    qc.eu = 2, qc.lconst = 1, qc.L = 0x80, qc.lsign = 0, qc.bsign = 0, qc.f336 = 1;
    // A 1-byte constant gives a width of 64, so the 20 columns take one lane and are also its last
    // width.
    qc.f368 = 64, qc.f432 = 20, qc.yprec = INT8;
    v.push_back({"tpu_bdc_int8_mm_L_const",
                 [] {
                     tpu_bdc_int8_mm_L_const(Y0, R0, B0, sc(0x80), 6, 20, 10, 10, DT_UINT8,
                                             DT_UINT8, DT_UINT8, DT_UINT16, 2, 9, true, true,
                                             false);
                 },
                 qc});
    return v;
}

// The MM2 forms: L 3 x 5 (as the product sees it) times 5 x 7.
Fields mm2_fields(uint32_t eu, uint32_t yprec, uint32_t lrprec) {
    // eu names the transposition as well as the sub-type. f320, f336 and f368 stay 0: the MM2
    // forms take no width per lane and these fields are expected clear.
    Fields f;
    f.eu = eu, f.yprec = yprec, f.lrprec = lrprec;
    f.Y = Y2, f.L = L2, f.R = R2;
    const bool tt = eu == MM_TT, nn = eu == MM_NN;
    // The product's shape, 3 x 7, turned round to 7 x 3 when everything is transposed.
    f.f272 = tt ? 7 : 3, f.f304 = tt ? 3 : 7;
    // The right matrix as it is stored: 5 x 7 for MM_NN, and 7 x 5 for the two forms that
    // transpose it.
    f.f400 = nn ? 5 : 7, f.f432 = nn ? 7 : 5;
    return f;
}

// Expected commands of the MM2 forms: first the floating-point ones, then the zero-point ones from
// a table. The result precision comes before the operand precision in mm2_fields, the same order
// as the types in the calls.
std::vector<OpCase> mm2_cases() {
    std::vector<OpCase> v;
    Fields f = mm2_fields(MM_NN, FP32, FP16);
    f.add = 1;
    v.push_back({"tpu_bdc_fp_mm",
                 [] { tpu_bdc_fp_mm(Y2, L2, R2, 3, 5, 7, DT_FP32, DT_FP16, true); }, f});
    // The R_trans operations take no flag for adding to the result, so add keeps its default of 0.
    Fields nt = mm2_fields(MM_NT, BFP16, BFP16);
    v.push_back({"tpu_bdc_fp_mm_R_trans",
                 [] { tpu_bdc_fp_mm_R_trans(Y2, L2, R2, 3, 5, 7, DT_BFP16, DT_BFP16); }, nt});
    // Stored L 5 x 3: the product's left factor is 3 x 5.
    Fields tt = mm2_fields(MM_TT, FP32, BFP16);
    tt.add = 1;
    v.push_back({"tpu_bdc_fp_mm_all_trans",
                 [] { tpu_bdc_fp_mm_all_trans(Y2, L2, R2, 5, 3, 7, DT_FP32, DT_BFP16, true); },
                 tt});
    Fields lc = f;
    // The upper half 0x1234 must arrive untouched: the constant is passed as 32 raw bits, although
    // the operand type has only 16.
    lc.lconst = 1, lc.L = 0x12343c00, lc.add = 0;
    v.push_back({"tpu_bdc_fp_mm_L_const",
                 [] {
                     tpu_bdc_fp_mm_L_const(Y2, R2, sc(0x12343c00), 3, 5, 7, DT_FP32, DT_FP16,
                                           false);
                 },
                 lc});
    Fields lcn = mm2_fields(MM_NT, FP16, FP16);
    lcn.lconst = 1, lcn.L = 0x3c00;
    v.push_back({"tpu_bdc_fp_mm_L_const_R_trans",
                 [] {
                     tpu_bdc_fp_mm_L_const_R_trans(Y2, R2, sc(0x3c00), 3, 5, 7, DT_FP16, DT_FP16);
                 },
                 lcn});
    Fields lct = tt;
    // Stored sizes 5, 3, 7 are passed as in the tensor form, so only the L slot and its constant
    // bit change.
    lct.lconst = 1, lct.L = 0x3f80;
    v.push_back({"tpu_bdc_fp_mm_L_const_all_trans",
                 [] {
                     tpu_bdc_fp_mm_L_const_all_trans(Y2, R2, sc(0x3f80), 5, 3, 7, DT_FP32,
                                                     DT_BFP16, true);
                 },
                 lct});
    Fields rc = f;
    // 0x4000 is 2.0 in both FP16 and BFP16, so the same constant serves this case and the
    // transposed one below. The sizes of the right matrix stay in f400 and f432 even though no
    // tensor is read for it.
    rc.rconst = 1, rc.R = 0x4000;
    v.push_back({"tpu_bdc_fp_mm_R_const",
                 [] { tpu_bdc_fp_mm_R_const(Y2, L2, sc(0x4000), 3, 5, 7, DT_FP32, DT_FP16, true); },
                 rc});
    Fields rct = tt;
    rct.rconst = 1, rct.R = 0x4000, rct.add = 0;
    v.push_back({"tpu_bdc_fp_mm_R_const_all_trans",
                 [] {
                     tpu_bdc_fp_mm_R_const_all_trans(Y2, L2, sc(0x4000), 5, 3, 7, DT_FP32,
                                                     DT_BFP16, false);
                 },
                 rct});

    // Int8 zero-point forms: INT32 result, INT8 operands, the two signs, the
    // zero point constant (zp_val) or a tensor (zp_addr) in the bias slot.
    struct ZpForm {
        const char *name;
        uint32_t eu;
        bool tensor, lconst, rconst, add;
        std::function<void()> call;
    };
    // Different values, so that an exchanged constant and zero point would be noticed. The lambdas
    // capture them by copy, because they run only after this function has returned.
    const scalar_t zp = sc(0xab), C = sc(0x17);
    const ZpForm forms[] = {
        {"tpu_bdc_int8_zp_mm", MM_NN, false, false, false, true,
         [=] { tpu_bdc_int8_zp_mm(Y2, L2, R2, zp, 3, 5, 7, DT_INT8, DT_UINT8, true); }},
        {"tpu_bdc_int8_zp_mm_R_trans", MM_NT, false, false, false, false,
         [=] { tpu_bdc_int8_zp_mm_R_trans(Y2, L2, R2, zp, 3, 5, 7, DT_INT8, DT_UINT8); }},
        {"tpu_bdc_int8_zp_mm_all_trans", MM_TT, false, false, false, true,
         [=] { tpu_bdc_int8_zp_mm_all_trans(Y2, L2, R2, zp, 5, 3, 7, DT_INT8, DT_UINT8, true); }},
        {"tpu_bdc_int8_zp_mm_L_const", MM_NN, false, true, false, false,
         [=] { tpu_bdc_int8_zp_mm_L_const(Y2, R2, C, zp, 3, 5, 7, DT_INT8, DT_UINT8, false); }},
        {"tpu_bdc_int8_zp_mm_L_const_R_trans", MM_NT, false, true, false, false,
         [=] { tpu_bdc_int8_zp_mm_L_const_R_trans(Y2, R2, C, zp, 3, 5, 7, DT_INT8, DT_UINT8); }},
        {"tpu_bdc_int8_zp_mm_L_const_all_trans", MM_TT, false, true, false, true,
         [=] {
             tpu_bdc_int8_zp_mm_L_const_all_trans(Y2, R2, C, zp, 5, 3, 7, DT_INT8, DT_UINT8,
                                                  true);
         }},
        {"tpu_bdc_int8_zp_mm_R_const", MM_NN, false, false, true, true,
         [=] { tpu_bdc_int8_zp_mm_R_const(Y2, L2, C, zp, 3, 5, 7, DT_INT8, DT_UINT8, true); }},
        {"tpu_bdc_int8_zp_mm_R_const_all_trans", MM_TT, false, false, true, false,
         [=] {
             tpu_bdc_int8_zp_mm_R_const_all_trans(Y2, L2, C, zp, 5, 3, 7, DT_INT8, DT_UINT8,
                                                  false);
         }},
        {"tpu_bdc_int8_pc_zp_mm", MM_NN, true, false, false, true,
         [=] { tpu_bdc_int8_pc_zp_mm(Y2, L2, R2, Z2, 3, 5, 7, DT_INT8, DT_UINT8, true); }},
        {"tpu_bdc_int8_pc_zp_mm_R_trans", MM_NT, true, false, false, false,
         [=] { tpu_bdc_int8_pc_zp_mm_R_trans(Y2, L2, R2, Z2, 3, 5, 7, DT_INT8, DT_UINT8); }},
        {"tpu_bdc_int8_pc_zp_mm_all_trans", MM_TT, true, false, false, true,
         [=] {
             tpu_bdc_int8_pc_zp_mm_all_trans(Y2, L2, R2, Z2, 5, 3, 7, DT_INT8, DT_UINT8, true);
         }},
        {"tpu_bdc_int8_pc_zp_mm_L_const", MM_NN, true, true, false, false,
         [=] { tpu_bdc_int8_pc_zp_mm_L_const(Y2, R2, Z2, C, 3, 5, 7, DT_INT8, DT_UINT8, false); }},
        {"tpu_bdc_int8_pc_zp_mm_L_const_R_trans", MM_NT, true, true, false, false,
         [=] {
             tpu_bdc_int8_pc_zp_mm_L_const_R_trans(Y2, R2, Z2, C, 3, 5, 7, DT_INT8, DT_UINT8);
         }},
        {"tpu_bdc_int8_pc_zp_mm_L_const_all_trans", MM_TT, true, true, false, true,
         [=] {
             tpu_bdc_int8_pc_zp_mm_L_const_all_trans(Y2, R2, Z2, C, 5, 3, 7, DT_INT8, DT_UINT8,
                                                     true);
         }},
        {"tpu_bdc_int8_pc_zp_mm_R_const", MM_NN, true, false, true, true,
         [=] { tpu_bdc_int8_pc_zp_mm_R_const(Y2, L2, Z2, C, 3, 5, 7, DT_INT8, DT_UINT8, true); }},
        {"tpu_bdc_int8_pc_zp_mm_R_const_all_trans", MM_TT, true, false, true, false,
         [=] {
             tpu_bdc_int8_pc_zp_mm_R_const_all_trans(Y2, L2, Z2, C, 5, 3, 7, DT_INT8, DT_UINT8,
                                                     false);
         }},
    };
    for (const ZpForm &z : forms) {
        Fields w = mm2_fields(z.eu, INT32, INT8);
        // The calls give DT_INT8 for the left side and DT_UINT8 for the right side and zero point,
        // so lsign is set while rsign stays 0, for constants as well as for tensors.
        w.lsign = 1, w.add = z.add;
        w.bconst = z.tensor ? 0 : 1;
        // The slot holds the address Z2 when the zero point is a tensor and the value 0xab when it
        // is a constant; bconst tells the two apart.
        w.B = z.tensor ? Z2 : 0xab;
        // A constant replaces the address set by mm2_fields in the slot of its own side; no row
        // sets both flags.
        if (z.lconst) w.lconst = 1, w.L = 0x17;
        if (z.rconst) w.rconst = 1, w.R = 0x17;
        v.push_back({z.name, z.call, w});
    }
    return v;
}

// Runs the cases one after another, each in its own capture. The checks are not fatal, so one run
// reports all the commands that differ, each with its operation's name and both field lists.
TEST_F(TpuBdcMmTest, EachOperationIssuesItsCommand) {
    std::vector<OpCase> all = mm_cases();
    for (OpCase &c : mm2_cases()) all.push_back(c);
    EXPECT_EQ(all.size(), 37u);  // the 36 operations, one of them twice
    for (const OpCase &c : all) {
        const Fields got = capture(c.call);
        EXPECT_TRUE(got == c.want) << c.name << "\n got  " << got.str() << "\n want "
                                   << c.want.str();
    }
}

// ---- the id records and the guard -------------------------------------------------

void one_fp32_mm() { tpu_bdc_fp32_mm(LA(0, 0x40), 0, LA(0, 0x80), 0, 1, 1, 1, 16, 16, false, false); }

TEST_F(TpuBdcMmTest, SectionRecordAndGuard) {
    // Inside a section the command takes its id from the section's
    // tensor-engine record and no reset happens, whatever the ids.
    const cmd_id_node seed{522500, 3, 0, 0};
    // 522500 is the highest id that does not yet cause a reset, as the second half shows. The next
    // command, 522501, would trigger one outside a section.
    tpu_set_id_node(&seed);
    set_sync_id(0, ENGINE_GDMA, 3);  // the seeded DMA commands count as finished
    tpu_parallel_start();
    one_fp32_mm();
    cmd_id_node bd{}, gdma{};
    // The section keeps its own record: it has moved on to 522501 while the main record still
    // reads 522500 and says that a section is open.
    tpu_get_parallel_id_node(&bd, &gdma);
    EXPECT_EQ(bd.bd_cmd_id, 522501u);
    EXPECT_EQ(ids().bd_cmd_id, 522500u);
    EXPECT_EQ(ids().in_parallel_state, 1u);
    tpu_parallel_end();
    EXPECT_EQ(ids().bd_cmd_id, 0u);  // the section's end resets

    // Outside a section the command that passes 522500 waits and resets.
    tpu_initialize();
    // One below the limit, so that both sides of it are seen: the first command reaches 522500 and
    // the id stays, the second passes it and the id returns to 0.
    const cmd_id_node before{522499, 0, 0, 0};
    tpu_set_id_node(&before);
    one_fp32_mm();
    EXPECT_EQ(ids().bd_cmd_id, 522500u);
    one_fp32_mm();
    EXPECT_EQ(ids().bd_cmd_id, 0u);
    // The engine's finished count has to restart together with the issued ids, otherwise the next
    // command, which takes id 1, would be compared with an old count.
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 0u);
    one_fp32_mm();
    // The command runs on an engine thread, so the test polls before it reads the finished count.
    tpu_poll();
    EXPECT_EQ(get_sync_id(0, ENGINE_BD), 1u);
}

// ---- refusals -----------------------------------------------------------------------

TEST_F(TpuBdcMmTest, ACountOfZeroReachesTheEncoder) {
    // An inner length of 0 rounds to 0 lanes, and the encoder's own check on the lane count
    // refuses it. The exit status is 255, the encoder's, and not the 233 of the checks in
    // GatedChecks.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_fp32_mm(0, 0, 0, 0, 1, 0, 1, 16, 16, false, false)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_mm_gen_cmd",
                                   "atomic_mm_gen_cmd", "[0-9]+",
                                   "L_tensor_C < (1 << 16) && L_tensor_C > 0", "none."));
}

// A call with one unacceptable type and the check that must refuse it. expr has to match the
// printed condition character for character. line is a pattern that accepts any number unless the
// entry fixes one.
struct Gated {
    const char *func;
    std::function<void()> call;
    const char *expr;
    const char *line = "[0-9]+";
};

// In these type codes the low bit is the sign and the rest the precision, which is why the
// conditions use & 0x1 and >> 1. The types are picked to pass the checks made earlier: DT_INT8 for
// both arguments of tpu_bdc_fp_mm_all_trans satisfies the output check, since they are equal, and
// fails on the operand check after it.
std::vector<Gated> gated_cases() {
    const scalar_t c = sc(1);
    return {
        {"tpu_bdc_int_mm",
         [] { tpu_bdc_int_mm(0, 0, 0, 1, 1, 1, 16, 16, DT_FP32, DT_INT32, 0, RM_DOWN); },
         "tpu_is_data_type_int(left_dtype)"},
        {"tpu_bdc_int_mm_L_trans",
         [] { tpu_bdc_int_mm_L_trans(0, 0, 0, 1, 1, 1, 16, 16, DT_INT32, DT_FP16, 0, RM_DOWN); },
         "tpu_is_data_type_int(right_dtype)"},
        {"tpu_bdc_int_pcs_mm",
         [] {
             tpu_bdc_int_pcs_mm(0, 0, 0, 0, 1, 1, 1, 16, 16, DT_INT32, DT_INT16, RM_DOWN);
         },
         "((left_dtype) >> 1) == ((right_dtype) >> 1)"},
        {"tpu_bdc_int_mm_L_const",
         [=] { tpu_bdc_int_mm_L_const(0, 0, c, 1, 1, 1, 16, DT_BFP16, DT_INT8, 0, RM_DOWN); },
         "tpu_is_data_type_int(C_dtype)"},
        {"tpu_bdc_int_pcs_mm_L_const",
         [=] {
             tpu_bdc_int_pcs_mm_L_const(0, 0, 0, c, 1, 1, 1, 16, DT_INT8, DT_INT16, RM_DOWN);
         },
         "((C_dtype) >> 1) == ((right_dtype) >> 1)"},
        {"tpu_bdc_int8_mm",
         [] {
             // A 32-bit output is refused: the int8 forms write INT8 or INT16 only.
             tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_INT32, DT_INT8, DT_INT8, DT_INT16,
                             0, 0, false, false, false);
         },
         "((output_dtype) >> 1) == INT8 || ((output_dtype) >> 1) == INT16"},
        {"tpu_bdc_int8_mm",
         [] {
             // With relu the output type must be unsigned, so DT_INT8 fails on its low bit.
             tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0,
                             0, false, false, true);
         },
         "!((output_dtype) & 0x1)"},
        {"tpu_bdc_int8_mm_L_trans",
         [] {
             // Without relu the output is signed exactly when an operand is: the left DT_INT8
             // gives 1 and the DT_UINT8 output 0.
             tpu_bdc_int8_mm_L_trans(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_UINT8, DT_INT8, DT_UINT8,
                                     DT_INT16, 0, 0, false, false, false);
         },
         "((output_dtype) & 0x1) == (((left_dtype) & 0x1) | ((right_dtype) & 0x1))"},
        {"tpu_bdc_int8_mm",
         [] {
             // Both operands are unsigned, so only the signed bias breaks the rule. Its sign
             // counts because the first flag enables the bias; the entry above, without a bias, is
             // held to a condition that leaves it out.
             tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_UINT16, DT_UINT8, DT_UINT8,
                             DT_INT16, 0, 0, true, false, false);
         },
         "((output_dtype) & 0x1) == (((left_dtype) & 0x1) | ((right_dtype) & 0x1) | "
         "((bias_dtype) & 0x1))"},
        {"tpu_bdc_int8_mm_L_const",
         [=] {
             tpu_bdc_int8_mm_L_const(0, 0, 0, c, 1, 1, 1, 64, DT_INT8, DT_INT16, DT_INT8,
                                     DT_INT16, 0, 0, false, false, false);
         },
         "((C_dtype) >> 1) == INT8"},
        {"tpu_bdc_int8_mm",
         [] {
             tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_INT8, DT_INT8, DT_INT16, DT_INT16,
                             0, 0, false, false, false);
         },
         "((right_dtype) >> 1) == INT8"},
        {"tpu_bdc_int8_mm",
         [] {
             // The bias flag is on here, as the bias type is what this entry gets wrong: 8 bits
             // where 16 are required.
             tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_INT8, DT_INT8, DT_INT8, DT_INT8, 0,
                             0, true, false, false);
         },
         "((bias_dtype) >> 1) == INT16"},
        {"tpu_bdc_fp_mm",
         [] { tpu_bdc_fp_mm(0, 0, 0, 1, 1, 1, DT_BFP16, DT_FP16, false); },
         "output_dtype == DT_FP32 || output_dtype == left_right_dtype"},
        {"tpu_bdc_fp_mm_R_trans",
         [] { tpu_bdc_fp_mm_R_trans(0, 0, 0, 1, 1, 1, DT_FP32, DT_FP32); },
         "left_right_dtype == DT_FP16 || left_right_dtype == DT_BFP16"},
        {"tpu_bdc_fp_mm_all_trans",
         [] { tpu_bdc_fp_mm_all_trans(0, 0, 0, 1, 1, 1, DT_FP16, DT_BFP16, false); },
         "output_dtype == DT_FP32 || output_dtype == left_right_dtype", "9748"},
        {"tpu_bdc_fp_mm_all_trans",
         [] { tpu_bdc_fp_mm_all_trans(0, 0, 0, 1, 1, 1, DT_INT8, DT_INT8, false); },
         "left_right_dtype == DT_FP16 || left_right_dtype == DT_BFP16", "9750"},
        {"tpu_bdc_fp_mm_L_const",
         [=] { tpu_bdc_fp_mm_L_const(0, 0, c, 1, 1, 1, DT_FP16, DT_BFP16, false); },
         "output_dtype == DT_FP32 || output_dtype == right_C_dtype"},
        {"tpu_bdc_fp_mm_R_const_all_trans",
         [=] { tpu_bdc_fp_mm_R_const_all_trans(0, 0, c, 1, 1, 1, DT_FP32, DT_INT16, false); },
         "left_C_dtype == DT_FP16 || left_C_dtype == DT_BFP16"},
        {"tpu_bdc_int8_zp_mm",
         [=] { tpu_bdc_int8_zp_mm(0, 0, 0, c, 1, 1, 1, DT_INT16, DT_INT8, false); },
         "left_dtype == DT_INT8 || left_dtype == DT_UINT8"},
        {"tpu_bdc_int8_zp_mm_L_const_R_trans",
         [=] { tpu_bdc_int8_zp_mm_L_const_R_trans(0, 0, c, c, 1, 1, 1, DT_FP32, DT_INT8); },
         "C_dtype == DT_INT8 || C_dtype == DT_UINT8"},
        {"tpu_bdc_int8_pc_zp_mm_all_trans",
         [] { tpu_bdc_int8_pc_zp_mm_all_trans(0, 0, 0, 0, 1, 1, 1, DT_UINT8, DT_INT32, false); },
         "right_zp_dtype == DT_INT8 || right_zp_dtype == DT_UINT8"},
        {"tpu_bdc_int8_pc_zp_mm_R_const",
         [=] { tpu_bdc_int8_pc_zp_mm_R_const(0, 0, 0, c, 1, 1, 1, DT_UINT8, DT_FP16, false); },
         "C_zp_dtype == DT_INT8 || C_zp_dtype == DT_UINT8"},
    };
}

// EXPECT_EXIT runs each call in a child process, so a refusal ends only the child and the loop
// goes on with the same node. Status 233 and the message together show that the kernel interface
// refused, not the encoder.
TEST_F(TpuBdcMmTest, GatedChecks) {
    for (const Gated &g : gated_cases())
        EXPECT_EXIT(QK_DEATH(g.call()), testing::ExitedWithCode(233),
                    request_re(g.func, g.line, g.expr))
            << g.func << ": " << g.expr;
}

// Repeats two calls that GatedChecks sees refused, now with the assertions off, to show what
// happens past those checks: one command is issued, the other is stopped further down.
TEST_F(TpuBdcMmTest, WithTheSwitchOffTheCommandIsIssuedAsGiven) {
    qk_test::SwitchGuard guard;
    forbid_atomic_cmodel();
    // capture does not change this switch, so the setting holds during the call inside it. The
    // guard above puts it back when the test ends.
    forbid_atomic_cmodel_assert();
    // A signed INT8 output with relu: sub-type 3 with Y_prec INT8.
    Fields f = capture([] {
        tpu_bdc_int8_mm(0, 0, 0, 0, 1, 1, 1, 64, 64, DT_INT8, DT_INT8, DT_INT8, DT_INT16, 0, 0,
                        false, false, true);
    });
    // Sub-type 3 is what relu gives the unsigned output in mm_cases too; the signed type does not
    // change the choice.
    EXPECT_EQ(f.eu, 3u);
    EXPECT_EQ(f.yprec, (uint32_t)INT8);
    // FP16 operands into BF16 reach the encoder, which refuses them.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_fp_mm(0, 0, 0, 1, 1, 1, DT_BFP16, DT_FP16, false)),
                testing::ExitedWithCode(255),
                qk_test::assert_re("qet9k/firmware_base/src/atomic/atomic_mm2_gen_cmd",
                                   "atomic_mm2_gen_cmd", "[0-9]+",
                                   "Y_prec == FP16 || Y_prec == FP32", "none."));
}

}  // namespace

}  // namespace kernel_tpu_bdc_mm_test
