#ifndef BASE_DEF_H
#define BASE_DEF_H

// Chip constants, the models' element and operation codes, the number-format
// records, the local tensor view and the five command records.

#include <stddef.h>
#include <stdint.h>

#include "qk_fatal.h"

// Path that get_eu_num prints: the build points it at the encoder tree for
// sources under qet9k/firmware_base.
#ifndef QK_BASE_DEF_PATH
#define QK_BASE_DEF_PATH "qet9k/cmodel/../spec/include/base_def"
#endif

// ---------------------------------------------------------------------------
// Local memory: 64 lanes of 0x40000 bytes, 16 banks of 0x4000 bytes per lane.
inline constexpr int NPU_NUM = 64;
inline constexpr int NPU_SHIFT = 18;                     // lane << 18 | offset
inline constexpr int LOCAL_MEM_SIZE = 1 << NPU_SHIFT;    // bytes per lane
inline constexpr int LOCAL_MEM_BANKS = 16;
inline constexpr int LOCAL_BANK_SIZE = LOCAL_MEM_SIZE / LOCAL_MEM_BANKS;
inline constexpr int EU_BYTES = 64;                      // one aligned lane row
static_assert(LOCAL_MEM_SIZE == 0x40000);
static_assert(LOCAL_BANK_SIZE == 0x4000);

// Memory map of a node (device addresses and sizes in bytes).
inline constexpr uint64_t GLOBAL_MEM_START_ADDR = 0x100000000ull;
inline constexpr uint64_t STATIC_MEM_START_ADDR = 0x9000000;
inline constexpr uint64_t STATIC_MEM_SIZE = 0x10000;
inline constexpr uint64_t L2_SRAM_START_ADDR = 0x10000000;
inline constexpr uint64_t L2_SRAM_SIZE = 0x1fb000;
inline constexpr uint64_t LOCAL_MEM_START_ADDR = 0x8000000;
inline constexpr uint64_t LOCAL_MEM_TOTAL_SIZE = (uint64_t)NPU_NUM * LOCAL_MEM_SIZE;
static_assert(LOCAL_MEM_TOTAL_SIZE == 0x1000000);

// Static memory: special-function tables from byte 0, message ring at 0xC000.
inline constexpr uint64_t SMEM_TABLE_OFFSET = 0;
inline constexpr uint64_t SHARE_MEM_OFFSET = 0xC000;

// Kind of a simulated memory.
typedef enum MEM_TYPE : int32_t {
    MEM_TYPE_GLOBAL = 0,
    MEM_TYPE_STATIC = 1,
    MEM_TYPE_L2 = 2,
    MEM_TYPE_LOCAL = 3,
} MEM_TYPE;

// Engines of a node.
typedef enum ENGINE_TYPE : int32_t {
    ENGINE_BD = 0,    // tensor engine
    ENGINE_GDMA = 1,  // DMA engine
    ENGINE_GDE = 2,   // line-gather engine
    ENGINE_SORT = 3,
    ENGINE_NMS = 4,
} ENGINE_TYPE;

// ---------------------------------------------------------------------------
// Element precision of a command operand (3-bit field; also the DMA element
// format). Signedness is a separate flag per operand.
typedef enum PREC : int32_t {
    INT8 = 0,
    FP16 = 1,
    FP32 = 2,
    INT16 = 3,
    INT32 = 4,
    BFP16 = 5,
    INT4 = 6,  // the 4-bit integers: counted as one byte, not computed
} PREC;

// Rounding mode of the models; the same codes as round_mode_t.
typedef enum ROUND_MODE : int32_t {
    ROUND_HALF_EVEN = 0,
    ROUND_HALF_AWAY_FROM_ZERO = 1,
    ROUND_TOWARDS_ZERO = 2,
    ROUND_DOWN = 3,       // towards minus infinity
    ROUND_UP = 4,         // towards plus infinity
    ROUND_HALF_UP = 5,    // halves towards plus infinity
    ROUND_HALF_DOWN = 6,  // halves towards minus infinity
} ROUND_MODE;

// Element type of the compare helpers of the fused compare model.
typedef enum CM_DTYPE : int32_t {
    CM_INT8 = 0,
    CM_UINT8 = 1,
    CM_INT16 = 2,
    CM_UINT16 = 3,
    CM_INT32 = 4,
    CM_UINT32 = 5,
    CM_FP16 = 6,
    CM_BF16 = 7,
    CM_FP32 = 8,
    CM_UNKNOWN = 9,  // any other precision: every comparison is false
} CM_DTYPE;

// Raw number-format records, passed by value.
typedef union fp32 {
    uint32_t bits;
    float fval;
    struct {
        uint32_t frac : 23;
        uint32_t exp : 8;  // bias 127
        uint32_t sign : 1;
    } format;
} fp32;
static_assert(sizeof(fp32) == 4);

typedef union fp16 {
    uint16_t bits;
    struct {
        uint16_t frac : 10;
        uint16_t exp : 5;  // bias 15
        uint16_t sign : 1;
    } format;
} fp16;
static_assert(sizeof(fp16) == 2);

// The upper half of an fp32.
typedef union bf16 {
    uint16_t bits;
    struct {
        uint16_t frac : 7;
        uint16_t exp : 8;  // bias 127
        uint16_t sign : 1;
    } format;
} bf16;
static_assert(sizeof(bf16) == 2);

// The 32 bits of one element, read in the view its precision and sign select.
typedef union DataUnion {
    int8_t s8;
    uint8_t u8;
    int16_t s16;
    uint16_t u16;
    int32_t s32;
    uint32_t u32;
    fp16 f16;
    bf16 b16;
    fp32 f32;
    float f;
} DataUnion;
static_assert(sizeof(DataUnion) == 4);

// A 4-D tensor laid out over the lanes of local memory (strides in elements).
typedef struct tensor_info {
    uint32_t n;
    uint32_t c;
    uint32_t h;
    uint32_t w;
    int32_t n_stride;
    int32_t c_stride;  // between channels c and c + 64, which share a lane
    int32_t h_stride;
    int32_t w_stride;
    uint32_t address;  // unified local address of element (0, 0, 0, 0)
    int32_t prec;      // PREC
    int32_t is_matrix;
    int32_t last_w;    // matrix view: valid columns of the last slice, 0 = all
} tensor_info;
static_assert(sizeof(tensor_info) == 48);
static_assert(offsetof(tensor_info, n) == 0);
static_assert(offsetof(tensor_info, c) == 4);
static_assert(offsetof(tensor_info, h) == 8);
static_assert(offsetof(tensor_info, w) == 12);
static_assert(offsetof(tensor_info, n_stride) == 16);
static_assert(offsetof(tensor_info, c_stride) == 20);
static_assert(offsetof(tensor_info, h_stride) == 24);
static_assert(offsetof(tensor_info, w_stride) == 28);
static_assert(offsetof(tensor_info, address) == 32);
static_assert(offsetof(tensor_info, prec) == 36);
static_assert(offsetof(tensor_info, is_matrix) == 40);
static_assert(offsetof(tensor_info, last_w) == 44);

// ---------------------------------------------------------------------------
// Tensor-engine instruction family (bd_func). Values 7, 8, 11 and 12 are
// unused.
typedef enum BD_FUNC : int32_t {
    BD_CONV = 0,
    BD_PD = 1,        // pooling and depthwise, ROI forms included
    BD_MM = 2,        // eu_type 1..3 matrix multiply, 4..6 the second form
    BD_AR = 3,        // tensor arithmetic; eu_type 24, 25 sequence generation
    BD_RQDQ = 4,      // requantisation and dequantisation
    BD_TRANS_BC = 5,  // C/W transposes and lane moves
    BD_SG = 6,        // scatter and gather; eu_type 17..19 line forms
    BD_SFU = 9,       // special functions
    BD_LIN = 10,      // fused linear
    BD_CMP = 13,      // fused compare and select
    BD_VC = 14,       // vector correlation
    BD_SYS = 15,      // system instructions, always 16 bytes
} BD_FUNC;

// DMA command type (gdma_func).
typedef enum GDMA_FUNC : int32_t {
    GDMA_TENSOR = 0,       // tensor move, constant fill, channel broadcast
    GDMA_MATRIX = 1,
    GDMA_MASK_SELECT = 2,
    GDMA_GENERAL = 3,      // general copy and general broadcast
    GDMA_CW_TRANS = 4,
    GDMA_NONZERO = 5,
    GDMA_SYS = 6,
    GDMA_GATHER = 7,       // row gather
    GDMA_SCATTER = 8,      // row scatter
} GDMA_FUNC;

// DMA special function (3-bit field), by command type.
typedef enum GDMA_SFUNC : int32_t {
    GDMA_SFUNC_NONE = 0,
    GDMA_SFUNC_NC_TRANS = 1,        // tensor move
    GDMA_SFUNC_C_BCAST = 3,         // tensor move
    GDMA_SFUNC_4BANK_COPY = 5,      // tensor move
    GDMA_SFUNC_4BANK_BCAST = 6,     // tensor move
    GDMA_SFUNC_MATRIX_TRANS = 1,    // matrix move
    GDMA_SFUNC_GENERAL_BCAST = 1,   // general copy
} GDMA_SFUNC;

// Transfer direction of the DMA encoders; it decides which addresses are
// written in the local form and is not a field of its own.
typedef enum GDMA_DIR : int32_t {
    GDMA_VALUE_DIR_S2L = 0,  // system memory to local memory
    GDMA_VALUE_DIR_L2S = 1,
    GDMA_VALUE_DIR_S2S = 2,
    GDMA_VALUE_DIR_L2L = 3,
} GDMA_DIR;

// System instruction codes (eu_type of family 15).
typedef enum SYS_OP : int32_t {
    SYS_BARRIER = 0,
    SYS_SPB = 1,
    SWR = 2,                // lane mask from the command
    SWR_FROM_LMEM = 3,      // lane mask from one 64-byte row of a lane
    SWR_COL_FROM_LMEM = 4,  // lane mask from one byte of each lane
    SYS_ID = 5,             // waits for the GDMA id
    SYS_BARRIER_FLAG = 6,   // barrier with a non-zero flag
    SYS_END = 31,
} SYS_OP;

// Arithmetic codes (family 3; vector correlation, family 14, uses them too).
typedef enum AR_OP : int32_t {
    AR_MUL = 0,
    AR_NOT = 1,
    AR_ADD = 2,
    AR_SUB = 3,
    AR_MAX = 4,
    AR_MIN = 5,
    AR_LOGIC_SHIFT = 6,
    AR_AND = 7,
    AR_OR = 8,
    AR_XOR = 9,
    AR_SG = 10,  // A > B ? C : 0
    AR_SE = 11,  // A == B ? C : 0
    AR_DIV = 12,
    AR_SL = 13,  // A < B ? C : 0
    AR_DATA_CONVERT = 14,
    AR_ADD_SATU = 15,
    AR_SUB_SATU = 16,
    AR_CLAMP = 17,
    AR_MAC = 18,
    AR_COPY = 19,
    AR_MUL_SATU = 20,
    AR_ARITH_SHIFT = 21,
    AR_ROTATE = 22,
    AR_SCALED_MUL = 23,
    AR_EU_IDX_GEN = 24,
    AR_NPU_IDX_GEN = 25,
    AR_ABS = 26,
    AR_DIFF_ABS = 27,
    AR_COPY_MB = 28,
    AR_GET_FIRST_ZERO = 29,
    AR_GET_FIRST_ONE = 30,
} AR_OP;

// Fused compare-and-select codes (family 13).
typedef enum CMP_OP : int32_t {
    CMP_MAX_GREATER_SEL = 22,  // R0 = max(A, B), R1 = A > B ? C : D
    CMP_GREATER_SEL = 23,      // A > B ? C : D
    CMP_EQUAL_SEL = 24,        // A == B ? C : D
    CMP_MIN_LESS_SEL = 25,     // R0 = min(A, B), R1 = A < B ? C : D
    CMP_LESS_SEL = 26,         // A < B ? C : D
} CMP_OP;

// Special-function codes (family 9). The engine evaluates 12 and 13 alike.
typedef enum SFU_OP : int32_t {
    SFU_TAYLOR_4X = 12,
    SFU_TAYLOR = 13,
    SFU_NORM = 15,
    SFU_RSQ = 17,
} SFU_OP;

// Fused linear codes (family 10).
typedef enum LIN_OP : int32_t {
    LIN_MAC = 1,       // A * B + C
    LIN_ADD_SQR = 20,  // (A + B)^2
    LIN_SUB_SQR = 21,  // (A - B)^2
} LIN_OP;

// Pooling and depthwise codes (family 1).
typedef enum PD_OP : int32_t {
    PD_DEPTHWISE = 0,
    PD_AVG = 1,
    PD_DEPTHWISE_RELU = 2,
    PD_MAX = 4,
    PD_ROI_DEPTHWISE = 5,
    PD_ROI_AVG = 6,
    PD_ROI_MAX = 7,
} PD_OP;

// Scatter and gather codes (family 6).
typedef enum SG_OP : int32_t {
    PL_gather_d1coor = 0,
    PL_gather_d2coor = 1,
    PL_gather_rec = 2,
    PL_scatter_d1coor = 3,
    PL_scatter_d2coor = 4,
    PE_S_gather_d1coor = 5,
    PE_S_scatter_d1coor = 6,
    PE_M_gather_d1coor = 7,
    PE_S_mask_select = 8,
    PE_S_nonzero = 9,
    PE_S_scatter_pp_d1coor = 10,
    PE_S_gather_hzd = 13,
    PE_S_scatter_hzd = 14,
    PE_S_mask_selhzd = 15,
    PE_S_nonzero_hzd = 16,
    PE_S_gather_line = 17,
    PE_S_scatter_line = 18,
    PE_S_mask_seline = 19,
} SG_OP;

// Transpose and lane-move codes (family 5).
typedef enum TRANS_BC_OP : int32_t {
    TRAN_C_W_TRANSPOSE = 0,  // source starts in lane 0
    TRAN_W_C_TRANSPOSE = 1,  // destination starts in lane 0
    BC_LANE_COPY = 2,        // copy into another lane range
    BC_LANE_BROAD = 3,       // one lane to consecutive lanes
    BC_STATIC_BROAD = 4,     // static-memory vector to consecutive lanes
    BC_STATIC_DIST = 5,      // static-memory vector, one element per lane
} TRANS_BC_OP;

// ---------------------------------------------------------------------------
// Command records: little-endian 32-bit words; field ids in cmd_fields.h.
typedef struct BD_LONG_CMD {
    uint32_t words[32];
} BD_LONG_CMD;
static_assert(sizeof(BD_LONG_CMD) == 128);

typedef struct GDMA_LONG_CMD {
    uint32_t words[24];
} GDMA_LONG_CMD;
static_assert(sizeof(GDMA_LONG_CMD) == 96);

typedef struct GDE_CMD {
    uint32_t words[40];
} GDE_CMD;
static_assert(sizeof(GDE_CMD) == 160);

typedef struct SORT_CMD {
    uint32_t words[36];
} SORT_CMD;
static_assert(sizeof(SORT_CMD) == 144);

typedef struct NMS_CMD {
    uint32_t words[33];
} NMS_CMD;
static_assert(sizeof(NMS_CMD) == 132);

// ---------------------------------------------------------------------------
// Elements of a precision per 64-byte lane row. Internal linkage on purpose:
// the printed path differs between the model and the encoder trees.
static inline int get_eu_num(int prec) {
    switch (prec) {
    case INT8:
        return 64;
    case FP16:
    case INT16:
    case BFP16:
        return 32;
    case FP32:
    case INT32:
        return 16;
    default:
        break;
    }
    constexpr const char *QK_SRC_PATH = QK_BASE_DEF_PATH;
    QK_ASSERT_AT(false, "get_eu_num", 70, "0", "ERROR PREC=%d!\n", prec);
}

// Element size in bytes: 1 for INT8 and the 4-bit code, 2 for the 16-bit
// codes, 4 for every other code (FP32, INT32 and the unused ones), the width
// the models apply to every precision.
static inline constexpr int get_bytesize(int prec) {
    switch (prec) {
    case INT8:
    case INT4:
        return 1;
    case FP16:
    case INT16:
    case BFP16:
        return 2;
    default:
        return 4;
    }
}

#endif
