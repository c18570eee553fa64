#ifndef CMD_FIELDS_H
#define CMD_FIELDS_H

// Command fields of the five engines, each declared once as a packed field id
// (len << 16 | bit offset). Bit k of a command is bit k % 32 of the
// little-endian word k / 32; a field may cross into the next word; 64-bit
// fields are whole word pairs, low word first. Encoders and models both name
// fields through these ids and never through hand-written bit positions.

#include <stddef.h>
#include <stdint.h>

#include <bit>

// The name of one field. Its packed u32 value is len << 16 | offset, which is
// also its little-endian memory image.
typedef struct REG_ID {
    uint16_t offset;
    uint16_t len;
} REG_ID;
static_assert(sizeof(REG_ID) == 4);
static_assert(offsetof(REG_ID, offset) == 0);
static_assert(offsetof(REG_ID, len) == 2);

inline constexpr uint32_t reg_id_pack(uint32_t offset, uint32_t len) {
    return len << 16 | offset;
}
inline constexpr uint32_t reg_id_offset(uint32_t id) { return id & 0xffff; }
inline constexpr uint32_t reg_id_len(uint32_t id) { return id >> 16; }
inline constexpr REG_ID reg_id_unpack(uint32_t id) {
    return REG_ID{(uint16_t)reg_id_offset(id), (uint16_t)reg_id_len(id)};
}
static_assert(std::bit_cast<uint32_t>(REG_ID{41, 4}) == reg_id_pack(41, 4));

namespace qk_fields {

// Field ids declared below must be well formed: 1 to 32 bits, or 64 bits on
// a word boundary. A bad declaration fails to compile.
void bad_field_declaration();  // never defined: reached only at compile time

consteval uint32_t field(uint32_t offset, uint32_t len) {
    if (len == 0 || (len > 32 && len != 64) || (len == 64 && offset % 32 != 0) ||
        offset + len > 0xffff)
        bad_field_declaration();
    return reg_id_pack(offset, len);
}

// True when no two fields share a bit and every field lies inside the
// command's total_bits.
template <size_t N>
consteval bool disjoint_within(const uint32_t (&ids)[N], uint32_t total_bits) {
    for (size_t i = 0; i < N; i++) {
        uint32_t lo = reg_id_offset(ids[i]), hi = lo + reg_id_len(ids[i]);
        if (hi > total_bits) return false;
        for (size_t j = i + 1; j < N; j++) {
            uint32_t lo2 = reg_id_offset(ids[j]), hi2 = lo2 + reg_id_len(ids[j]);
            if (lo < hi2 && lo2 < hi) return false;
        }
    }
    return true;
}

template <size_t N>
consteval uint32_t total_len(const uint32_t (&ids)[N]) {
    uint32_t sum = 0;
    for (size_t i = 0; i < N; i++) sum += reg_id_len(ids[i]);
    return sum;
}

}  // namespace qk_fields

// ---------------------------------------------------------------------------
// Tensor-engine command header (families 0 to 14) and the regions shared by
// all families. The other per-family fields belong to each family.
inline constexpr uint32_t BD_SHORT_FLAG = qk_fields::field(0, 1);    // 0 in a long command
inline constexpr uint32_t BD_CMD_ID = qk_fields::field(1, 20);
inline constexpr uint32_t BD_DEP_GDMA_ID = qk_fields::field(21, 20); // GDMA id waited for
inline constexpr uint32_t BD_FUNC_F = qk_fields::field(41, 4);       // BD_FUNC
inline constexpr uint32_t BD_EU_TYPE = qk_fields::field(45, 5);      // sub-type in the family
inline constexpr uint32_t BD_DEP_EN = qk_fields::field(55, 4);
inline constexpr uint32_t BD_RSVD_59 = qk_fields::field(59, 4);      // carried by short forms
inline constexpr uint32_t BD_RSVD_63 = qk_fields::field(63, 1);      // carried by short forms
// Precision (PREC) fields of the families that have them.
inline constexpr uint32_t BD_RES0_PREC = qk_fields::field(72, 3);
inline constexpr uint32_t BD_OPD0_PREC = qk_fields::field(75, 3);
inline constexpr uint32_t BD_OPD1_PREC = qk_fields::field(78, 3);
inline constexpr uint32_t BD_OPD2_PREC = qk_fields::field(81, 3);
inline constexpr uint32_t BD_LANE_MASK = qk_fields::field(192, 64);  // bit i enables lane i

// ---------------------------------------------------------------------------
// DMA command: the whole 768-bit layout, reserved ranges included.
// Word 0: control.
inline constexpr uint32_t GDMA_INTR_EN = qk_fields::field(0, 1);
inline constexpr uint32_t GDMA_STRIDE_EN = qk_fields::field(1, 1);   // 0: default strides
inline constexpr uint32_t GDMA_SHAPE_COPY = qk_fields::field(2, 1);  // dst shape from src
inline constexpr uint32_t GDMA_SHORT_FLAG = qk_fields::field(3, 1);
inline constexpr uint32_t GDMA_RSVD_4 = qk_fields::field(4, 1);
inline constexpr uint32_t GDMA_DEP_EN = qk_fields::field(5, 4);
inline constexpr uint32_t GDMA_CMD_ID = qk_fields::field(9, 20);
inline constexpr uint32_t GDMA_RSVD_29 = qk_fields::field(29, 3);
// Word 1: command type and formats.
inline constexpr uint32_t GDMA_FUNC_F = qk_fields::field(32, 4);        // GDMA_FUNC
inline constexpr uint32_t GDMA_SPECIAL_FUNC = qk_fields::field(36, 3);  // GDMA_SFUNC / sys type
inline constexpr uint32_t GDMA_FILL_CONST = qk_fields::field(39, 1);    // source is the constant
inline constexpr uint32_t GDMA_SRC_FORMAT = qk_fields::field(40, 3);    // PREC
// Mask format of a masked select; destination (index) format of a nonzero.
inline constexpr uint32_t GDMA_SECOND_FORMAT = qk_fields::field(43, 3);
inline constexpr uint32_t GDMA_RSVD_46 = qk_fields::field(46, 18);
// Word 2: dependency.
inline constexpr uint32_t GDMA_DEP_BD_ID = qk_fields::field(64, 20);    // BD id waited for
inline constexpr uint32_t GDMA_RSVD_84 = qk_fields::field(84, 12);
// Word 3: constant (fill value, out-of-range value of a gather).
inline constexpr uint32_t GDMA_CONST_VALUE = qk_fields::field(96, 32);
// Words 4 to 11: strides in elements.
inline constexpr uint32_t GDMA_SRC_NSTRIDE = qk_fields::field(128, 32);
inline constexpr uint32_t GDMA_SRC_CSTRIDE = qk_fields::field(160, 32);
inline constexpr uint32_t GDMA_SRC_HSTRIDE = qk_fields::field(192, 32);
inline constexpr uint32_t GDMA_SRC_WSTRIDE = qk_fields::field(224, 32);
inline constexpr uint32_t GDMA_DST_NSTRIDE = qk_fields::field(256, 32);
inline constexpr uint32_t GDMA_DST_CSTRIDE = qk_fields::field(288, 32);
inline constexpr uint32_t GDMA_DST_HSTRIDE = qk_fields::field(320, 32);
inline constexpr uint32_t GDMA_DST_WSTRIDE = qk_fields::field(352, 32);
// Words 12 to 15: shapes.
inline constexpr uint32_t GDMA_SRC_N = qk_fields::field(384, 16);
inline constexpr uint32_t GDMA_SRC_C = qk_fields::field(400, 16);
inline constexpr uint32_t GDMA_SRC_H = qk_fields::field(416, 16);
inline constexpr uint32_t GDMA_SRC_W = qk_fields::field(432, 16);
inline constexpr uint32_t GDMA_DST_N = qk_fields::field(448, 16);
inline constexpr uint32_t GDMA_DST_C = qk_fields::field(464, 16);
inline constexpr uint32_t GDMA_DST_H = qk_fields::field(480, 16);
inline constexpr uint32_t GDMA_DST_W = qk_fields::field(496, 16);
// Words 16 to 21: 40-bit addresses (low 32 bits, bits 32..39).
inline constexpr uint32_t GDMA_SRC_ADDR_L32 = qk_fields::field(512, 32);
inline constexpr uint32_t GDMA_SRC_ADDR_H8 = qk_fields::field(544, 8);
inline constexpr uint32_t GDMA_RSVD_552 = qk_fields::field(552, 24);
inline constexpr uint32_t GDMA_DST_ADDR_L32 = qk_fields::field(576, 32);
inline constexpr uint32_t GDMA_DST_ADDR_H8 = qk_fields::field(608, 8);
inline constexpr uint32_t GDMA_RSVD_616 = qk_fields::field(616, 24);
// Third address: the mask of a masked select, the index of a gather/scatter.
inline constexpr uint32_t GDMA_THIRD_ADDR_L32 = qk_fields::field(640, 32);
inline constexpr uint32_t GDMA_THIRD_ADDR_H8 = qk_fields::field(672, 8);
inline constexpr uint32_t GDMA_RSVD_680 = qk_fields::field(680, 24);
// Words 22 and 23.
inline constexpr uint32_t GDMA_LANE_MASK = qk_fields::field(704, 64);

// Second uses of DMA fields.
inline constexpr uint32_t GDMA_COPY_ELEM_NUM = GDMA_SRC_CSTRIDE;    // general copy: count
inline constexpr uint32_t GDMA_NONZERO_VALUE = GDMA_DST_NSTRIDE;    // nonzero: caller's value

// Row gather and scatter (types 7 and 8) place their arguments by word in an
// arrangement of their own; words 0 to 3 and the addresses are as above.
inline constexpr uint32_t GDMA_SG_SRC_CSTRIDE = qk_fields::field(128, 32);  // word 4
inline constexpr uint32_t GDMA_SG_SRC_HSTRIDE = qk_fields::field(160, 32);  // word 5
inline constexpr uint32_t GDMA_SG_DST_CSTRIDE = qk_fields::field(192, 32);  // word 6
inline constexpr uint32_t GDMA_SG_DST_HSTRIDE = qk_fields::field(224, 32);  // word 7
inline constexpr uint32_t GDMA_SG_IDX_CSTRIDE = qk_fields::field(256, 32);  // word 8
inline constexpr uint32_t GDMA_SG_IDX_HSTRIDE = qk_fields::field(288, 32);  // word 9
inline constexpr uint32_t GDMA_SG_RSVD_320 = qk_fields::field(320, 16);     // word 10, low half
inline constexpr uint32_t GDMA_SG_SRC_C = qk_fields::field(336, 16);        // word 10, high half
inline constexpr uint32_t GDMA_SG_SRC_H = qk_fields::field(352, 32);        // word 11
inline constexpr uint32_t GDMA_SG_W = qk_fields::field(384, 32);            // word 12
inline constexpr uint32_t GDMA_SG_DST_H = qk_fields::field(416, 32);        // word 13
inline constexpr uint32_t GDMA_SG_RSVD_448 = qk_fields::field(448, 16);     // word 14, low half
inline constexpr uint32_t GDMA_SG_IDX_C = qk_fields::field(464, 16);        // word 14, high half
inline constexpr uint32_t GDMA_SG_RSVD_480 = qk_fields::field(480, 32);     // word 15
inline constexpr uint32_t GDMA_SG_SRC_ADDR_L32 = GDMA_SRC_ADDR_L32;         // words 16, 17
inline constexpr uint32_t GDMA_SG_SRC_ADDR_H8 = GDMA_SRC_ADDR_H8;
inline constexpr uint32_t GDMA_SG_DST_ADDR_L32 = GDMA_DST_ADDR_L32;         // words 18, 19
inline constexpr uint32_t GDMA_SG_DST_ADDR_H8 = GDMA_DST_ADDR_H8;
inline constexpr uint32_t GDMA_SG_IDX_ADDR_L32 = GDMA_THIRD_ADDR_L32;       // words 20, 21
inline constexpr uint32_t GDMA_SG_IDX_ADDR_H8 = GDMA_THIRD_ADDR_H8;

// Filter-count query: word 19 all ones marks it; words 20 and 21 hold the
// host address of the answer cell. Words 0 and 2 are the usual fields.
inline constexpr uint32_t GDMA_FILTER_QUERY_MARK = qk_fields::field(608, 32);
inline constexpr uint32_t GDMA_FILTER_RES_PTR = qk_fields::field(640, 64);

// ---------------------------------------------------------------------------
// Auxiliary engines (GDE, SORT, NMS): two control words written by the
// encoder core. Word 0: bit 0 set, bit 1 cleared. Word 16: bits 16 and 24 set
// and bit 8 cleared by the common step, bit 0 set by the start step.
inline constexpr uint32_t AUX_W0_BIT0 = qk_fields::field(0, 1);
inline constexpr uint32_t AUX_W0_BIT1 = qk_fields::field(1, 1);
inline constexpr uint32_t AUX_W16_START = qk_fields::field(512, 1);
inline constexpr uint32_t AUX_W16_BIT8 = qk_fields::field(520, 1);
inline constexpr uint32_t AUX_W16_BIT16 = qk_fields::field(528, 1);
inline constexpr uint32_t AUX_W16_BIT24 = qk_fields::field(536, 1);

// GDE (line gather). Each 64-byte aligned address is a pair of fields that
// holds the address shifted right by 6: bits 6..31, then bits 32..63.
inline constexpr uint32_t GDE_SRC_ADDR_L26 = qk_fields::field(838, 26);
inline constexpr uint32_t GDE_SRC_ADDR_H32 = qk_fields::field(864, 32);
inline constexpr uint32_t GDE_DST_ADDR_L26 = qk_fields::field(902, 26);
inline constexpr uint32_t GDE_DST_ADDR_H32 = qk_fields::field(928, 32);
inline constexpr uint32_t GDE_IDX_ADDR_L26 = qk_fields::field(966, 26);
inline constexpr uint32_t GDE_IDX_ADDR_H32 = qk_fields::field(992, 32);
inline constexpr uint32_t GDE_SRC_H = qk_fields::field(1024, 32);        // source rows
inline constexpr uint32_t GDE_SRC_W = qk_fields::field(1056, 32);        // elements per row
inline constexpr uint32_t GDE_DTYPE = qk_fields::field(1088, 32);        // 0, 1, 2: 8/16/32-bit
inline constexpr uint32_t GDE_INDEX_NUM = qk_fields::field(1120, 32);
inline constexpr uint32_t GDE_START_IDX = qk_fields::field(1152, 32);
inline constexpr uint32_t GDE_END_IDX = qk_fields::field(1184, 32);
inline constexpr uint32_t GDE_FILL_CONST = qk_fields::field(1216, 32);   // 1: fill outside rows
inline constexpr uint32_t GDE_CONST_VALUE = qk_fields::field(1248, 32);

// SORT (sort, unique, k-th value, mode). 40-bit addresses, low 32 bits and
// bits 32..39 apart. The engine picks: mode when SORT_FLAG_MODE, else unique
// when SORT_FLAG_UNIQUE, else k-th value when SORT_FLAG_KTH, else sort.
inline constexpr uint32_t SORT_CNT_ADDR_L32 = qk_fields::field(864, 32);
inline constexpr uint32_t SORT_DTYPE = qk_fields::field(896, 2);
inline constexpr uint32_t SORT_RSVD_898 = qk_fields::field(898, 2);
inline constexpr uint32_t SORT_FLAG_UNIQUE = qk_fields::field(900, 1);   // unique, mode
inline constexpr uint32_t SORT_FLAG_SORTED = qk_fields::field(901, 1);   // 1, or unique's sorted
inline constexpr uint32_t SORT_RSVD_902 = qk_fields::field(902, 1);
inline constexpr uint32_t SORT_FLAG_DESCEND = qk_fields::field(903, 1);  // sort
inline constexpr uint32_t SORT_FLAG_IDX_EN = qk_fields::field(904, 1);
inline constexpr uint32_t SORT_FLAG_IDX_AUTO = qk_fields::field(905, 1);
inline constexpr uint32_t SORT_RSVD_906 = qk_fields::field(906, 6);
inline constexpr uint32_t SORT_FLAG_MODE = qk_fields::field(912, 1);
inline constexpr uint32_t SORT_FLAG_KTH = qk_fields::field(913, 1);
inline constexpr uint32_t SORT_RSVD_914 = qk_fields::field(914, 2);
inline constexpr uint32_t SORT_FLAG_MODE_CNT = qk_fields::field(916, 1); // mode only
// 1 for unique; the index-enable flag for k-th value and mode; 0 for sort.
inline constexpr uint32_t SORT_FLAG_IDX_OUT = qk_fields::field(917, 1);
inline constexpr uint32_t SORT_RSVD_918 = qk_fields::field(918, 1);
inline constexpr uint32_t SORT_FLAG_RET_CNT = qk_fields::field(919, 1);  // 1, or unique's flag
inline constexpr uint32_t SORT_CNT_ADDR_H8 = qk_fields::field(920, 8);
inline constexpr uint32_t SORT_SRC_ADDR_L32 = qk_fields::field(928, 32);
inline constexpr uint32_t SORT_SRC_ADDR_H8 = qk_fields::field(960, 8);
inline constexpr uint32_t SORT_DST_ADDR_H8 = qk_fields::field(968, 8);
inline constexpr uint32_t SORT_SRC_IDX_ADDR_H8 = qk_fields::field(976, 8);
inline constexpr uint32_t SORT_DST_IDX_ADDR_H8 = qk_fields::field(984, 8);
inline constexpr uint32_t SORT_DST_ADDR_L32 = qk_fields::field(992, 32);
inline constexpr uint32_t SORT_TOPK = qk_fields::field(1024, 32);        // top-k, or k
inline constexpr uint32_t SORT_LEN = qk_fields::field(1056, 32);
inline constexpr uint32_t SORT_SRC_IDX_ADDR_L32 = qk_fields::field(1088, 32);
inline constexpr uint32_t SORT_DST_IDX_ADDR_L32 = qk_fields::field(1120, 32);

// NMS (hard and soft). 40-bit addresses as for SORT; the box and keep counts
// are 24 bits split into bits 0..15 and 16..23.
inline constexpr uint32_t NMS_KEEP_NUM_L16 = qk_fields::field(832, 16);
inline constexpr uint32_t NMS_COEFF_ADDR_H8 = qk_fields::field(848, 8);
inline constexpr uint32_t NMS_SOFT_FLAG = qk_fields::field(863, 1);       // 1 soft, 0 hard
inline constexpr uint32_t NMS_COEFF_ADDR_L32 = qk_fields::field(864, 32);
inline constexpr uint32_t NMS_SCORE_THRESHOLD = qk_fields::field(896, 32); // soft: fp32 bits
inline constexpr uint32_t NMS_RES_ADDR_H8 = qk_fields::field(928, 8);
inline constexpr uint32_t NMS_SCORE_ADDR_H8 = qk_fields::field(936, 8);
inline constexpr uint32_t NMS_BOX_NUM_L16 = qk_fields::field(944, 16);
inline constexpr uint32_t NMS_SCORE_ADDR_L32 = qk_fields::field(960, 32);
inline constexpr uint32_t NMS_RES_ADDR_L32 = qk_fields::field(992, 32);
inline constexpr uint32_t NMS_BOX_NUM_H8 = qk_fields::field(1024, 8);
inline constexpr uint32_t NMS_KEEP_NUM_H8 = qk_fields::field(1040, 8);

// ---------------------------------------------------------------------------
// Layout self-checks: no two fields of one command overlap, every field lies
// inside its command, and the DMA table tiles all 768 bits.
namespace qk_fields {

inline constexpr uint32_t kBdHeader[] = {
    BD_SHORT_FLAG, BD_CMD_ID,    BD_DEP_GDMA_ID, BD_FUNC_F,    BD_EU_TYPE,
    BD_DEP_EN,     BD_RSVD_59,   BD_RSVD_63,     BD_RES0_PREC, BD_OPD0_PREC,
    BD_OPD1_PREC,  BD_OPD2_PREC, BD_LANE_MASK,
};
static_assert(disjoint_within(kBdHeader, 128 * 8));

inline constexpr uint32_t kGdma[] = {
    GDMA_INTR_EN,      GDMA_STRIDE_EN,     GDMA_SHAPE_COPY,     GDMA_SHORT_FLAG,
    GDMA_RSVD_4,       GDMA_DEP_EN,        GDMA_CMD_ID,         GDMA_RSVD_29,
    GDMA_FUNC_F,       GDMA_SPECIAL_FUNC,  GDMA_FILL_CONST,     GDMA_SRC_FORMAT,
    GDMA_SECOND_FORMAT, GDMA_RSVD_46,      GDMA_DEP_BD_ID,      GDMA_RSVD_84,
    GDMA_CONST_VALUE,  GDMA_SRC_NSTRIDE,   GDMA_SRC_CSTRIDE,    GDMA_SRC_HSTRIDE,
    GDMA_SRC_WSTRIDE,  GDMA_DST_NSTRIDE,   GDMA_DST_CSTRIDE,    GDMA_DST_HSTRIDE,
    GDMA_DST_WSTRIDE,  GDMA_SRC_N,         GDMA_SRC_C,          GDMA_SRC_H,
    GDMA_SRC_W,        GDMA_DST_N,         GDMA_DST_C,          GDMA_DST_H,
    GDMA_DST_W,        GDMA_SRC_ADDR_L32,  GDMA_SRC_ADDR_H8,    GDMA_RSVD_552,
    GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8,   GDMA_RSVD_616,       GDMA_THIRD_ADDR_L32,
    GDMA_THIRD_ADDR_H8, GDMA_RSVD_680,     GDMA_LANE_MASK,
};
static_assert(disjoint_within(kGdma, 96 * 8));
static_assert(total_len(kGdma) == 96 * 8);

inline constexpr uint32_t kGdmaSg[] = {
    GDMA_INTR_EN,         GDMA_STRIDE_EN,       GDMA_DEP_EN,          GDMA_CMD_ID,
    GDMA_FUNC_F,          GDMA_SRC_FORMAT,      GDMA_DEP_BD_ID,       GDMA_CONST_VALUE,
    GDMA_SG_SRC_CSTRIDE,  GDMA_SG_SRC_HSTRIDE,  GDMA_SG_DST_CSTRIDE,  GDMA_SG_DST_HSTRIDE,
    GDMA_SG_IDX_CSTRIDE,  GDMA_SG_IDX_HSTRIDE,  GDMA_SG_RSVD_320,     GDMA_SG_SRC_C,
    GDMA_SG_SRC_H,        GDMA_SG_W,            GDMA_SG_DST_H,        GDMA_SG_RSVD_448,
    GDMA_SG_IDX_C,        GDMA_SG_RSVD_480,     GDMA_SG_SRC_ADDR_L32, GDMA_SG_SRC_ADDR_H8,
    GDMA_SG_DST_ADDR_L32, GDMA_SG_DST_ADDR_H8,  GDMA_SG_IDX_ADDR_L32, GDMA_SG_IDX_ADDR_H8,
    GDMA_LANE_MASK,
};
static_assert(disjoint_within(kGdmaSg, 96 * 8));

inline constexpr uint32_t kGdmaFilterQuery[] = {
    GDMA_INTR_EN, GDMA_DEP_EN, GDMA_CMD_ID, GDMA_DEP_BD_ID,
    GDMA_FILTER_QUERY_MARK, GDMA_FILTER_RES_PTR,
};
static_assert(disjoint_within(kGdmaFilterQuery, 96 * 8));

inline constexpr uint32_t kGde[] = {
    AUX_W0_BIT0,      AUX_W0_BIT1,      AUX_W16_START,    AUX_W16_BIT8,
    AUX_W16_BIT16,    AUX_W16_BIT24,    GDE_SRC_ADDR_L26, GDE_SRC_ADDR_H32,
    GDE_DST_ADDR_L26, GDE_DST_ADDR_H32, GDE_IDX_ADDR_L26, GDE_IDX_ADDR_H32,
    GDE_SRC_H,        GDE_SRC_W,        GDE_DTYPE,        GDE_INDEX_NUM,
    GDE_START_IDX,    GDE_END_IDX,      GDE_FILL_CONST,   GDE_CONST_VALUE,
};
static_assert(disjoint_within(kGde, 160 * 8));

inline constexpr uint32_t kSort[] = {
    AUX_W0_BIT0,        AUX_W0_BIT1,          AUX_W16_START,         AUX_W16_BIT8,
    AUX_W16_BIT16,      AUX_W16_BIT24,        SORT_CNT_ADDR_L32,     SORT_DTYPE,
    SORT_RSVD_898,      SORT_FLAG_UNIQUE,     SORT_FLAG_SORTED,      SORT_RSVD_902,
    SORT_FLAG_DESCEND,  SORT_FLAG_IDX_EN,     SORT_FLAG_IDX_AUTO,    SORT_RSVD_906,
    SORT_FLAG_MODE,     SORT_FLAG_KTH,        SORT_RSVD_914,         SORT_FLAG_MODE_CNT,
    SORT_FLAG_IDX_OUT,  SORT_RSVD_918,        SORT_FLAG_RET_CNT,     SORT_CNT_ADDR_H8,
    SORT_SRC_ADDR_L32,  SORT_SRC_ADDR_H8,     SORT_DST_ADDR_H8,      SORT_SRC_IDX_ADDR_H8,
    SORT_DST_IDX_ADDR_H8, SORT_DST_ADDR_L32,  SORT_TOPK,             SORT_LEN,
    SORT_SRC_IDX_ADDR_L32, SORT_DST_IDX_ADDR_L32,
};
static_assert(disjoint_within(kSort, 144 * 8));
// Words 27 to 35 (bits 864..1151) are wholly payload.
static_assert(total_len(kSort) - 6 == 1152 - 864);

inline constexpr uint32_t kNms[] = {
    AUX_W0_BIT0,        AUX_W0_BIT1,         AUX_W16_START,      AUX_W16_BIT8,
    AUX_W16_BIT16,      AUX_W16_BIT24,       NMS_KEEP_NUM_L16,   NMS_COEFF_ADDR_H8,
    NMS_SOFT_FLAG,      NMS_COEFF_ADDR_L32,  NMS_SCORE_THRESHOLD, NMS_RES_ADDR_H8,
    NMS_SCORE_ADDR_H8,  NMS_BOX_NUM_L16,     NMS_SCORE_ADDR_L32, NMS_RES_ADDR_L32,
    NMS_BOX_NUM_H8,     NMS_KEEP_NUM_H8,
};
static_assert(disjoint_within(kNms, 132 * 8));

}  // namespace qk_fields

#endif
