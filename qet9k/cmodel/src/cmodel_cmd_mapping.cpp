// Short command forms: sizes and widening to the long layout.
//
// A short command carries only the fields its family needs, packed at other
// bit positions. Widening moves each field through a constant table of
// (long offset, short offset, width) entries into a zero-filled long command.
#include "cmodel_cmd_mapping.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "qk_fatal.h"

// The size and widening checks print the path of the field-access file.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

namespace {

// One field move: width bits at short_off of the short command go to
// long_off of the long command.
struct FieldMove {
    // Bit offsets count from bit 0 of word 0, so 69 means word 2, bit 5.
    uint16_t long_off;
    uint16_t short_off;
    // At most 32, since a value travels from read_field to write_field in a uint32_t.
    uint16_t width;
};

// A field the long layout declares, kept in place.
consteval FieldMove same(uint32_t id) {
    // Offset and length both come from the id, so a change to the declared layout moves the entry
    // too, and well_formed checks it again at compile time.
    return FieldMove{(uint16_t)reg_id_offset(id), (uint16_t)reg_id_offset(id),
                     (uint16_t)reg_id_len(id)};
}

// A field the long layout declares, taken from short_off.
consteval FieldMove to(uint32_t id, uint16_t short_off) {
    return FieldMove{(uint16_t)reg_id_offset(id), short_off, (uint16_t)reg_id_len(id)};
}

// Joins the header moves and one family's own moves into a single table, header first. Both
// lengths are deduced from the arrays, so adding an entry changes the table's size and trips the
// count in its static_assert until that is updated.
template <size_t C, size_t N>
consteval std::array<FieldMove, C + N> with_common(const FieldMove (&common)[C],
                                                   const FieldMove (&own)[N]) {
    std::array<FieldMove, C + N> out{};
    for (size_t i = 0; i < C; i++) out[i] = common[i];
    for (size_t i = 0; i < N; i++) out[C + i] = own[i];
    return out;
}

// Every move is 1 to 32 bits, stays inside both commands, and no two moves
// share a bit on either side (so the copy order does not matter).
template <size_t N>
consteval bool well_formed(const std::array<FieldMove, N> &m, uint32_t short_bytes,
                           uint32_t long_bytes) {
    for (size_t i = 0; i < N; i++) {
        const FieldMove &a = m[i];
        if (a.width == 0 || a.width > 32) return false;
        if (a.short_off + a.width > short_bytes * 8u) return false;
        if (a.long_off + a.width > long_bytes * 8u) return false;
        for (size_t j = i + 1; j < N; j++) {
            const FieldMove &b = m[j];
            // Two half-open ranges overlap when each starts before the other ends. One-bit fields
            // at 50 and 51 pass, because 51 < 50 + 1 is false.
            if (a.short_off < b.short_off + b.width && b.short_off < a.short_off + a.width)
                return false;
            if (a.long_off < b.long_off + b.width && b.long_off < a.long_off + a.width)
                return false;
        }
    }
    return true;
}

// ---- tensor engine -----------------------------------------------------------

constexpr uint32_t kBdLongBytes = 128;

// The header keeps its place in every short form.
constexpr FieldMove kBdCommon[] = {
    same(BD_SHORT_FLAG), same(BD_CMD_ID), same(BD_DEP_GDMA_ID), same(BD_FUNC_F),
    same(BD_EU_TYPE),    same(BD_DEP_EN), same(BD_RSVD_59),
};

// These moves run to the last bit of the 64-byte form: the one from 496 ends at 512. Values
// narrower than their long word are zero-extended, so the 26 bits from 101 fill long bits
// 576..601, and 602..607 stay zero.
constexpr FieldMove kConvOwn[] = {
    {69, 50, 1},   {70, 51, 1},   {71, 52, 1},   {53, 53, 2},
    {64, 63, 1},   {68, 64, 1},   to(BD_RES0_PREC, 65), to(BD_OPD0_PREC, 68),
    {85, 71, 1},   {86, 72, 1},   {144, 73, 4},  {148, 77, 4},
    {152, 81, 4},  {156, 85, 4},  {160, 89, 4},  {164, 93, 4},
    {126, 97, 1},  {90, 98, 3},   {576, 101, 26}, to(BD_RSVD_63, 127),
    {128, 128, 4}, {132, 132, 4}, {136, 136, 4}, {140, 140, 4},
    {480, 144, 16}, {256, 160, 16}, {272, 176, 16}, {288, 192, 16},
    {304, 208, 16}, {336, 224, 16}, {352, 240, 16}, {368, 256, 16},
    {416, 272, 16}, {432, 288, 16}, {496, 304, 16}, {608, 320, 32},
    {640, 352, 32}, {672, 384, 32}, {960, 416, 32}, {992, 448, 32},
    {768, 480, 16}, {800, 496, 16},
};

constexpr FieldMove kPdOwn[] = {
    {68, 50, 1},   {69, 51, 1},   {70, 52, 1},   {53, 53, 2},
    {85, 63, 1},   {86, 64, 1},   {126, 65, 1},  to(BD_RES0_PREC, 66),
    to(BD_OPD0_PREC, 69), {128, 72, 4}, {132, 76, 4}, {136, 80, 4},
    {140, 84, 4},  {144, 88, 4},  {148, 92, 4},  {152, 96, 4},
    {156, 100, 4}, {160, 104, 4}, {164, 108, 4}, {544, 112, 3},
    {71, 126, 1},  to(BD_RSVD_63, 127), {256, 128, 16}, {272, 144, 16},
    {288, 160, 16}, {304, 176, 16}, {352, 192, 16}, {368, 208, 16},
    {416, 224, 16}, {432, 240, 16}, {576, 256, 32}, {608, 288, 32},
    {640, 320, 32}, {672, 352, 32}, {960, 384, 32}, {992, 416, 32},
};

constexpr FieldMove kMmOwn[] = {
    {64, 50, 1},   {66, 51, 1},   {84, 52, 1},   {86, 53, 1},
    to(BD_RSVD_63, 63), {69, 64, 1}, {70, 65, 1}, {71, 66, 1},
    to(BD_RES0_PREC, 67), to(BD_OPD0_PREC, 70), {544, 73, 3}, {272, 112, 16},
    {304, 128, 16}, {320, 144, 16}, {336, 160, 16}, {368, 176, 16},
    {432, 208, 16}, {576, 224, 32}, {608, 256, 32}, {640, 288, 32},
    {672, 320, 32}, {992, 352, 32},
};

constexpr FieldMove kMm2Own[] = {
    {69, 50, 1},   {70, 51, 1},   to(BD_RES0_PREC, 52), {86, 63, 1},
    {272, 64, 16}, {304, 80, 16}, {400, 96, 16}, {432, 112, 16},
    to(BD_OPD0_PREC, 128), {84, 131, 1}, {85, 132, 1}, {64, 133, 1},
    {576, 134, 25}, to(BD_RSVD_63, 159), {608, 160, 32}, {640, 192, 32},
    {672, 224, 32},
};

// Six 20-bit values are packed in threes into short words 12 to 15 and spread to one long word
// each. The one at 404 starts at bit 20 of word 12 and leaves its upper 8 bits in word 13.
constexpr FieldMove kArOwn[] = {
    {84, 50, 1},   {85, 51, 1},   {86, 52, 1},   {51, 53, 2},
    to(BD_RSVD_63, 63), to(BD_RES0_PREC, 64), to(BD_OPD0_PREC, 67), to(BD_OPD1_PREC, 70),
    to(BD_OPD2_PREC, 73), {69, 76, 1}, {70, 77, 1}, {87, 78, 3},
    {90, 81, 3},   {93, 84, 3},   {544, 87, 3},  {256, 96, 16},
    {272, 112, 16}, {288, 128, 16}, {304, 144, 16}, {576, 160, 32},
    {608, 192, 32}, {640, 224, 32}, {672, 256, 32}, {448, 288, 16},
    {464, 304, 16}, {480, 320, 16}, {496, 336, 16}, {512, 352, 16},
    {528, 368, 16}, {704, 384, 20}, {736, 404, 20}, {768, 424, 20},
    {71, 444, 1},  {800, 448, 20}, {832, 468, 20}, {864, 488, 20},
};

constexpr FieldMove kSegOwn[] = {
    to(BD_RES0_PREC, 52), to(BD_RSVD_63, 63), {272, 64, 16}, {304, 80, 16},
    {576, 96, 32},
};

// Bits 67..126 are packed with no gaps: 67 + 6 = 73, 73 + 27 = 100, 100 + 27 = 127. The 27-bit
// value at 73 straddles words 2 and 3, which read_field must join.
constexpr FieldMove kRqdqOwn[] = {
    {69, 50, 1},   {71, 51, 1},   to(BD_RES0_PREC, 52), {85, 63, 1},
    to(BD_OPD0_PREC, 64), {544, 67, 6}, {576, 73, 27}, {608, 100, 27},
    to(BD_RSVD_63, 127), {256, 128, 16}, {272, 144, 16}, {288, 160, 16},
    {304, 176, 16}, {640, 192, 32}, {672, 224, 32},
};

constexpr FieldMove kTransBcOwn[] = {
    to(BD_RES0_PREC, 50), to(BD_RSVD_63, 63), {256, 64, 16}, {272, 80, 16},
    {288, 96, 16}, {304, 112, 16}, {336, 128, 16}, {368, 144, 16},
    {576, 192, 32}, {608, 224, 32},
};

// Three short words hold a declared field of at most 3 bits at the bottom and a 29-bit value above
// it, for example 195 + 29 = 224. Each value goes to the low 29 bits of a long word of its own.
constexpr FieldMove kSgOwn[] = {
    {126, 50, 1},  to(BD_RSVD_63, 51), {90, 52, 3}, {86, 63, 1},
    {256, 64, 16}, {272, 80, 16}, {288, 96, 16}, {304, 112, 16},
    {352, 128, 16}, {368, 144, 16}, {400, 160, 16}, {432, 176, 16},
    to(BD_RES0_PREC, 192), {576, 195, 29}, to(BD_OPD0_PREC, 224), {608, 227, 29},
    to(BD_OPD1_PREC, 256), {640, 259, 29}, {672, 288, 32}, {960, 320, 32},
    {992, 352, 32},
};

// Taken by widen_bd for the sub-types PE_S_gather_line to PE_S_mask_seline of BD_SG. The moves end
// at bit 320, yet the form is 48 bytes like that of kSgOwn, since bd_cmd_bytesize sizes BD_SG
// without looking at the sub-type.
constexpr FieldMove kSglOwn[] = {
    {126, 53, 1},  to(BD_RSVD_63, 54), {86, 63, 1}, to(BD_RES0_PREC, 64),
    to(BD_OPD1_PREC, 67), {90, 70, 3}, {256, 80, 16}, {272, 96, 16},
    {288, 112, 16}, {304, 128, 16}, {352, 144, 16}, {576, 160, 32},
    {608, 192, 32}, {640, 224, 32}, {672, 256, 32}, {960, 288, 32},
};

constexpr FieldMove kSfuOwn[] = {
    to(BD_RSVD_63, 63), to(BD_RES0_PREC, 64), to(BD_OPD0_PREC, 67), {544, 70, 2},
    {256, 80, 16}, {272, 96, 16}, {288, 112, 16}, {304, 128, 16},
    {384, 144, 16}, {576, 160, 32}, {608, 192, 32}, {640, 224, 32},
};

constexpr FieldMove kLinOwn[] = {
    {85, 50, 1},   {86, 51, 1},   to(BD_RES0_PREC, 52), to(BD_RSVD_63, 63),
    {256, 64, 16}, {272, 80, 16}, {288, 96, 16}, {304, 112, 16},
    {576, 128, 32}, {608, 160, 32}, {640, 192, 32}, {672, 224, 32},
};

// Entries follow the short order, not the long one: 960 sits between 576 and 608 here. Swapping
// two long offsets of equal width would still pass well_formed, so the pairing has to be checked
// by hand.
constexpr FieldMove kCmpOwn[] = {
    {84, 50, 1},   {85, 51, 1},   {86, 52, 1},   {126, 53, 1},
    to(BD_RSVD_63, 63), to(BD_OPD0_PREC, 64), to(BD_OPD2_PREC, 67), {90, 70, 3},
    {93, 73, 3},   {69, 127, 1},  {256, 128, 16}, {272, 144, 16},
    {288, 160, 16}, {304, 176, 16}, {576, 192, 32}, {960, 224, 32},
    {608, 256, 32}, {640, 288, 32}, {672, 320, 32}, {992, 352, 32},
};

constexpr FieldMove kVcOwn[] = {
    {69, 50, 1},   {70, 51, 1},   {544, 52, 3},  to(BD_RSVD_63, 63),
    to(BD_RES0_PREC, 64), to(BD_OPD0_PREC, 67), to(BD_OPD1_PREC, 70), {576, 73, 32},
    {608, 128, 32}, {272, 176, 16}, {304, 192, 16}, {336, 208, 16},
    {368, 224, 16}, {432, 240, 16}, {640, 256, 32}, {672, 288, 32},
};

constexpr auto CONV_map = with_common(kBdCommon, kConvOwn);
constexpr auto PD_map = with_common(kBdCommon, kPdOwn);
constexpr auto MM_map = with_common(kBdCommon, kMmOwn);
constexpr auto MM2_map = with_common(kBdCommon, kMm2Own);
constexpr auto AR_map = with_common(kBdCommon, kArOwn);
constexpr auto SEG_map = with_common(kBdCommon, kSegOwn);
constexpr auto RQDQ_map = with_common(kBdCommon, kRqdqOwn);
constexpr auto TRANS_BC_map = with_common(kBdCommon, kTransBcOwn);
constexpr auto SG_map = with_common(kBdCommon, kSgOwn);
constexpr auto SGL_map = with_common(kBdCommon, kSglOwn);
constexpr auto SFU_map = with_common(kBdCommon, kSfuOwn);
constexpr auto LIN_map = with_common(kBdCommon, kLinOwn);
constexpr auto CMP_map = with_common(kBdCommon, kCmpOwn);
constexpr auto VC_map = with_common(kBdCommon, kVcOwn);

// The count catches an entry added or lost by accident: 7 header moves plus 42 own make 49. The
// second argument is the short size and must equal what bd_cmd_bytesize returns for the family, or
// read_field could run past a short command in the stream.
static_assert(CONV_map.size() == 49 && well_formed(CONV_map, 64, kBdLongBytes));
static_assert(PD_map.size() == 43 && well_formed(PD_map, 64, kBdLongBytes));
static_assert(MM_map.size() == 29 && well_formed(MM_map, 48, kBdLongBytes));
static_assert(MM2_map.size() == 24 && well_formed(MM2_map, 32, kBdLongBytes));
static_assert(AR_map.size() == 43 && well_formed(AR_map, 64, kBdLongBytes));
static_assert(SEG_map.size() == 12 && well_formed(SEG_map, 16, kBdLongBytes));
static_assert(RQDQ_map.size() == 22 && well_formed(RQDQ_map, 32, kBdLongBytes));
static_assert(TRANS_BC_map.size() == 17 && well_formed(TRANS_BC_map, 32, kBdLongBytes));
static_assert(SG_map.size() == 28 && well_formed(SG_map, 48, kBdLongBytes));
static_assert(SGL_map.size() == 23 && well_formed(SGL_map, 48, kBdLongBytes));
static_assert(SFU_map.size() == 19 && well_formed(SFU_map, 32, kBdLongBytes));
static_assert(LIN_map.size() == 19 && well_formed(LIN_map, 32, kBdLongBytes));
static_assert(CMP_map.size() == 27 && well_formed(CMP_map, 48, kBdLongBytes));
static_assert(VC_map.size() == 23 && well_formed(VC_map, 48, kBdLongBytes));

// ---- DMA engine ----------------------------------------------------------------

constexpr uint32_t kGdmaLongBytes = 96;
constexpr uint32_t kSysCmdBytes = 16;

// Control, type and dependency fields keep their place; the interrupt bit
// (bit 0) is never carried.
constexpr FieldMove kGdmaCommon[] = {
    same(GDMA_STRIDE_EN),    same(GDMA_SHAPE_COPY), same(GDMA_SHORT_FLAG),
    same(GDMA_RSVD_4),       same(GDMA_DEP_EN),     same(GDMA_CMD_ID),
    same(GDMA_FUNC_F),       same(GDMA_SPECIAL_FUNC), same(GDMA_FILL_CONST),
    same(GDMA_SRC_FORMAT),   same(GDMA_DEP_BD_ID),
};

// Matrix move placed as system to local: the system side (rows, columns, row
// stride) in the source words, the local side (N, C, W, N and C strides) in
// the destination words.
constexpr FieldMove kMatrixS2lOwn[] = {
    to(GDMA_SRC_HSTRIDE, 96),   to(GDMA_DST_NSTRIDE, 128), to(GDMA_DST_CSTRIDE, 160),
    to(GDMA_SRC_H, 192),        to(GDMA_SRC_W, 208),       to(GDMA_DST_N, 224),
    to(GDMA_DST_C, 240),        to(GDMA_DST_W, 256),       to(GDMA_SRC_ADDR_L32, 288),
    to(GDMA_SRC_ADDR_H8, 320),  to(GDMA_DST_ADDR_L32, 352), to(GDMA_DST_ADDR_H8, 384),
    {704, 448, 32},             {736, 480, 32},
};

// Second pass for a local source: the local side in the source words, the
// system side in the destination words.
constexpr FieldMove kMatrixL2sOwn[] = {
    to(GDMA_DST_HSTRIDE, 96),   to(GDMA_SRC_NSTRIDE, 128), to(GDMA_SRC_CSTRIDE, 160),
    to(GDMA_DST_H, 192),        to(GDMA_DST_W, 208),       to(GDMA_SRC_N, 224),
    to(GDMA_SRC_C, 240),        to(GDMA_SRC_W, 256),       to(GDMA_SRC_ADDR_L32, 288),
    to(GDMA_SRC_ADDR_H8, 320),  to(GDMA_DST_ADDR_L32, 352), to(GDMA_DST_ADDR_H8, 384),
    {704, 448, 32},             {736, 480, 32},
};

constexpr FieldMove kMaskedSelectOwn[] = {
    same(GDMA_SECOND_FORMAT),   to(GDMA_SRC_N, 96),        to(GDMA_SRC_C, 112),
    to(GDMA_SRC_H, 128),        to(GDMA_SRC_W, 144),       to(GDMA_DST_N, 160),
    to(GDMA_DST_C, 176),        to(GDMA_DST_H, 192),       to(GDMA_DST_W, 208),
    to(GDMA_SRC_ADDR_L32, 224), to(GDMA_SRC_ADDR_H8, 256), to(GDMA_DST_ADDR_L32, 288),
    to(GDMA_DST_ADDR_H8, 320),  to(GDMA_THIRD_ADDR_L32, 352), {672, 384, 32},
};

constexpr FieldMove kGeneralOwn[] = {
    same(GDMA_CONST_VALUE),     to(GDMA_COPY_ELEM_NUM, 128), to(GDMA_DST_C, 160),
    to(GDMA_SRC_ADDR_L32, 192), to(GDMA_SRC_ADDR_H8, 224),   to(GDMA_DST_ADDR_L32, 256),
    to(GDMA_DST_ADDR_H8, 288),  {704, 320, 32},              {736, 352, 32},
};

constexpr FieldMove kNonzeroOwn[] = {
    same(GDMA_SECOND_FORMAT),   to(GDMA_NONZERO_VALUE, 96), to(GDMA_SRC_N, 128),
    to(GDMA_SRC_C, 144),        to(GDMA_SRC_H, 160),        to(GDMA_SRC_W, 176),
    to(GDMA_SRC_ADDR_L32, 192), to(GDMA_SRC_ADDR_H8, 224),  to(GDMA_DST_ADDR_L32, 256),
    to(GDMA_DST_ADDR_H8, 288),
};

constexpr auto DMA_matrix_s2l_map = with_common(kGdmaCommon, kMatrixS2lOwn);
constexpr auto DMA_matrix_l2s_map = with_common(kGdmaCommon, kMatrixL2sOwn);
constexpr auto DMA_masked_select_map = with_common(kGdmaCommon, kMaskedSelectOwn);
constexpr auto DMA_general_map = with_common(kGdmaCommon, kGeneralOwn);
constexpr auto DMA_nonzero_map = with_common(kGdmaCommon, kNonzeroOwn);

// Each direction is checked alone. Run one after the other, the two tables do write some of the
// same long fields, so there the order counts.
static_assert(DMA_matrix_s2l_map.size() == 25 &&
              well_formed(DMA_matrix_s2l_map, 64, kGdmaLongBytes));
static_assert(DMA_matrix_l2s_map.size() == 25 &&
              well_formed(DMA_matrix_l2s_map, 64, kGdmaLongBytes));
static_assert(DMA_masked_select_map.size() == 26 &&
              well_formed(DMA_masked_select_map, 64, kGdmaLongBytes));
static_assert(DMA_general_map.size() == 20 && well_formed(DMA_general_map, 48, kGdmaLongBytes));
static_assert(DMA_nonzero_map.size() == 21 && well_formed(DMA_nonzero_map, 48, kGdmaLongBytes));

// ---- field copy ------------------------------------------------------------------

// Word w of a command that may sit at any byte address (a stream in global
// memory).
inline uint32_t load_word(const uint8_t *cmd, uint32_t w) {
    // Uses memcpy because the stream address need not be a multiple of 4, and a cast would also
    // break the aliasing rules.
    uint32_t v;
    memcpy(&v, cmd + 4 * w, sizeof(v));
    return v;
}

// The 64-bit one matters: width 32 gives 0xffffffff, where shifting a 32-bit one by 32 is
// undefined. Width must stay below 64.
inline uint64_t width_mask(uint32_t width) { return (1ull << width) - 1; }

// Reads the next word only when the field crosses into it, so a field never
// reads past the command's last word.
inline uint32_t read_field(const uint8_t *cmd, uint32_t off, uint32_t width) {
    // For offset 73 and width 27, w = 2 and b = 9.
    uint32_t w = off / 32, b = off % 32;
    uint64_t v = load_word(cmd, w) >> b;
    // In that example word 2 shifted right by 9 leaves 23 bits; 9 + 27 = 36 exceeds 32, so word 3
    // is added at bit 23 to supply the last 4. Crossing implies b > 0, so the left shift stays
    // below 32.
    if (b + width > 32) v |= (uint64_t)load_word(cmd, w + 1) << (32 - b);
    // Cuts off the bits of neighbouring fields. write_field relies on this, as it does not mask
    // the value itself.
    return (uint32_t)(v & width_mask(width));
}

// Replaces the field's bits instead of OR-ing them in, so a second map can overwrite what a first
// one wrote. The value must not have bits above width, or they would spill into the next field.
inline void write_field(uint32_t *cmd, uint32_t off, uint32_t width, uint32_t val) {
    uint32_t w = off / 32, b = off % 32;
    uint64_t mask = width_mask(width) << b;
    // A field within one word must not touch the next: offset 992 with width 32 is word 31, the
    // last of a 128-byte command, and cmd[32] would lie outside it.
    if (b + width <= 32) {
        cmd[w] = (uint32_t)((cmd[w] & ~mask) | ((uint64_t)val << b));
        return;
    }
    uint64_t pair = ((uint64_t)cmd[w + 1] << 32 | cmd[w]) & ~mask;
    pair |= (uint64_t)val << b;
    cmd[w] = (uint32_t)pair;
    cmd[w + 1] = (uint32_t)(pair >> 32);
}

// Clears nothing: long bits that no move covers keep what they held, so the caller has to pass a
// zeroed buffer.
void apply_map(std::span<const FieldMove> map, const uint8_t *short_cmd, uint32_t *long_cmd) {
    for (const FieldMove &m : map)
        write_field(long_cmd, m.long_off, m.width, read_field(short_cmd, m.short_off, m.width));
}

// ---- sizes -------------------------------------------------------------------------

// Header fields read from the first two words (both header layouts fit).
inline uint32_t header_field(const uint8_t *cmd, uint32_t id) {
    return read_field(cmd, reg_id_offset(id), reg_id_len(id));
}

uint32_t bd_cmd_bytesize(const uint8_t *cmd) {
    uint32_t bd_func = header_field(cmd, BD_FUNC_F);
    // Tested before the short flag, so a system command is 16 bytes whether or not the flag is
    // set.
    if (bd_func == BD_SYS) return kSysCmdBytes;
    if (header_field(cmd, BD_SHORT_FLAG) == 0) return kBdLongBytes;
    uint32_t eu_type = header_field(cmd, BD_EU_TYPE);
    switch (bd_func) {
    case BD_CONV:
    case BD_PD:
        return 64;
    case BD_MM:
        // Sub-types 0 and 7..31 get a size too, although widen_bd has no map and bd_model no model
        // for them.
        return eu_type <= 3 ? 48 : 32;
    case BD_AR:
        // Must agree with the same test in widen_bd: reading a 16-byte command through AR_map
        // would go up to word 15, far beyond its end.
        return eu_type == AR_EU_IDX_GEN || eu_type == AR_NPU_IDX_GEN ? 16 : 64;
    case BD_RQDQ:
    case BD_TRANS_BC:
    case BD_SFU:
    case BD_LIN:
        return 32;
    case BD_SG:
    case BD_CMP:
    case BD_VC:
        return 48;
    default:
        break;
    }
    // Reached for a function that has no short form here. No return follows, so the assertion must
    // not come back.
    QK_ASSERT_AT(false, "get_cmd_bytesize", __LINE__, "0", "NO SUCH SHORT CMD TYPE!");
}

uint32_t gdma_cmd_bytesize(const uint8_t *cmd) {
    uint32_t func = header_field(cmd, GDMA_FUNC_F);
    if (func == GDMA_SYS) return kSysCmdBytes;
    if (header_field(cmd, GDMA_SHORT_FLAG) == 0) return kGdmaLongBytes;
    switch (func) {
    // These four have no shorter form: even with the short flag set they take the full 96 bytes,
    // so cmd_mapping passes them through and widen_gdma needs no case for them.
    case GDMA_TENSOR:
    case GDMA_CW_TRANS:
    case GDMA_GATHER:
    case GDMA_SCATTER:
        return kGdmaLongBytes;
    case GDMA_MATRIX:
    case GDMA_MASK_SELECT:
        return 64;
    case GDMA_GENERAL:
    case GDMA_NONZERO:
        return 48;
    default:
        break;
    }
    QK_ASSERT_AT(false, "get_cmd_bytesize", __LINE__, "0", "wrong gdma type\n");
}

// ---- widening ------------------------------------------------------------------------

void widen_bd(const uint8_t *cmd, uint32_t *buf) {
    uint32_t eu_type = header_field(cmd, BD_EU_TYPE);
    switch (header_field(cmd, BD_FUNC_F)) {
    case BD_CONV:
        return apply_map(CONV_map, cmd, buf);
    case BD_PD:
        return apply_map(PD_map, cmd, buf);
    case BD_MM:
        // Sub-types 0 and 7..31 have no map: the long command stays zero.
        if (eu_type >= 1 && eu_type <= 3) return apply_map(MM_map, cmd, buf);
        if (eu_type >= 4 && eu_type <= 6) return apply_map(MM2_map, cmd, buf);
        return;
    case BD_AR:
        if (eu_type == AR_EU_IDX_GEN || eu_type == AR_NPU_IDX_GEN)
            return apply_map(SEG_map, cmd, buf);
        return apply_map(AR_map, cmd, buf);
    case BD_RQDQ:
        return apply_map(RQDQ_map, cmd, buf);
    case BD_TRANS_BC:
        return apply_map(TRANS_BC_map, cmd, buf);
    case BD_SG:
        if (eu_type >= PE_S_gather_line && eu_type <= PE_S_mask_seline)
            return apply_map(SGL_map, cmd, buf);
        return apply_map(SG_map, cmd, buf);
    case BD_SFU:
        return apply_map(SFU_map, cmd, buf);
    case BD_LIN:
        return apply_map(LIN_map, cmd, buf);
    case BD_CMP:
        return apply_map(CMP_map, cmd, buf);
    case BD_VC:
        return apply_map(VC_map, cmd, buf);
    default:
        // System commands stay all zero: the system model reads the command
        // as queued.
        return;
    }
}

void widen_gdma(int node_idx, const uint8_t *cmd, uint32_t *buf) {
    switch (header_field(cmd, GDMA_FUNC_F)) {
    case GDMA_MATRIX: {
        // Both matrix maps take the source address from short bits 288 and 320, so the first pass
        // gives it correctly before the direction is known.
        apply_map(DMA_matrix_s2l_map, cmd, buf);
        uint64_t src = get_reg_id_val(buf, GDMA_SRC_ADDR_H8) << 32 |
                       get_reg_id_val(buf, GDMA_SRC_ADDR_L32);
        // Null for an address in none of the node's memories; the system-to-local placement then
        // stands. For a local source the second pass swaps the widths: GDMA_SRC_W ends up with the
        // bits from 256 and GDMA_DST_W with those from 208.
        const CONTINUOUS_MEM *mem = get_continuous_mem(node_idx, src);
        // A local source adds the local-to-system placement over the first.
        if (mem != nullptr && mem->type == MEM_TYPE_LOCAL)
            apply_map(DMA_matrix_l2s_map, cmd, buf);
        return;
    }
    case GDMA_MASK_SELECT:
        return apply_map(DMA_masked_select_map, cmd, buf);
    case GDMA_GENERAL:
        return apply_map(DMA_general_map, cmd, buf);
    case GDMA_NONZERO:
        return apply_map(DMA_nonzero_map, cmd, buf);
    case GDMA_SYS:
        // The DMA model gets only the long command, while execute_bd hands atomic_sys the queued
        // one, so here the system command must be copied rather than left zero.
        memcpy(buf, cmd, kSysCmdBytes);
        return;
    default:
        break;
    }
    QK_ASSERT_AT(false, "cmd_mapping", __LINE__, "0", "no need map for dma type\n");
}

}  // namespace

uint32_t get_cmd_bytesize(const void *cmd, int eng_id) {
    const uint8_t *bytes = static_cast<const uint8_t *>(cmd);
    switch (eng_id) {
    case ENGINE_BD:
        return bd_cmd_bytesize(bytes);
    case ENGINE_GDMA:
        return gdma_cmd_bytesize(bytes);
    case ENGINE_GDE:
        // The three struct sizes must match their entries in kLongCmdBytes. If one differed,
        // cmd_mapping would take the command for a short one and pass it to widen_gdma.
        return sizeof(GDE_CMD);
    case ENGINE_SORT:
        return sizeof(SORT_CMD);
    case ENGINE_NMS:
        return sizeof(NMS_CMD);
    default:
        break;
    }
    QK_ASSERT_AT(false, "get_cmd_bytesize", __LINE__, "0", "NO SUCH ENGINE ID!");
}

// Returns the command as the models read it: cmd itself when it already has the long size,
// otherwise long_buf. The result therefore lives only as long as the buffer it points into, and
// long_buf must hold get_long_cmd_bytesize(eng_id) bytes.
const uint32_t *cmd_mapping(int node_idx, const void *cmd, int eng_id, uint32_t *long_buf) {
    uint32_t long_bytes = get_long_cmd_bytesize(eng_id);
    // Sizes, not the short flag, decide. A long tensor command compares 128 with 128 and returns
    // at once; a 16-byte system command differs and goes through widening.
    if (get_cmd_bytesize(cmd, eng_id) == long_bytes) return static_cast<const uint32_t *>(cmd);
    // Must come before widening, since the maps write only the bits they cover and the buffer may
    // hold anything: execute_command passes an uninitialised one.
    memset(long_buf, 0, long_bytes);
    const uint8_t *bytes = static_cast<const uint8_t *>(cmd);
    if (eng_id == ENGINE_BD)
        widen_bd(bytes, long_buf);
    else
        widen_gdma(node_idx, bytes, long_buf);
    return long_buf;
}
