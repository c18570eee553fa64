// Encoders of the DMA engine: each checks its arguments, writes one DMA
// command field by field and ends with the encoder core's hand-off.
#include "atomic_dma_gen_cmd.h"

#include <cstring>

#include "atomic_dma.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_id.h"
#include "cmodel_common.h"
#include "gen_cmd_utils.h"
#include "qk_fatal.h"
#include "store_cmd.h"

static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/atomic/atomic_dma_gen_cmd";

// Argument checks under the assertion switch, in the DMA encoders' own form;
// expr is the printed condition.
#define DMA_ASSERT_FS(cond, expr, ...)                                                   \
    do {                                                                                 \
        if (get_atomic_cmodel_assert_enable() && __builtin_expect(!(cond), 0))           \
            ::qk::fatal_assert_fs(QK_SRC_PATH, __func__, __LINE__, expr, __VA_ARGS__);   \
    } while (0)

// Checks made whatever the switch says.
#define DMA_ASSERT(cond, expr) QK_ASSERT_AT(cond, __func__, __LINE__, expr, "none.")

// One dimension in 1..max; max_name is the printed name of the limit.
#define DMA_CHECK_SIZE(v, max_name)                                                      \
    DMA_ASSERT_FS((v) > 0 && (v) <= kGdmaMaxDim, #v ">0 && " #v "<=" max_name,           \
                  #v "=%d\n", (int)(v))

// The caller's argument names reach the message text, since DMA_CHECK_SIZE turns its argument into
// a string: a bad src_H prints as src_H. The order is N, C, H, W, so the first bad extent is the
// one reported.
#define DMA_CHECK_NCHW(N, C, H, W)                                                       \
    do {                                                                                 \
        DMA_CHECK_SIZE(N, "GDMA_MAX_N");                                                 \
        DMA_CHECK_SIZE(C, "GDMA_MAX_C");                                                 \
        DMA_CHECK_SIZE(H, "GDMA_MAX_H");                                                 \
        DMA_CHECK_SIZE(W, "GDMA_MAX_W");                                                 \
    } while (0)

// Byte length of a W stride: at most MAX_WSTRIDE_BYTE_LEN and the stride not 0.
#define DMA_CHECK_WSTRIDE(stride, len, expr)                                             \
    DMA_ASSERT_FS((uint64_t)(stride) * (len) <= kMaxWstrideByteLen && (stride) != 0,     \
                  expr, "W stride byte len = %llu\n",                                    \
                  (unsigned long long)((uint64_t)(stride) * (len)))

// The printed expression names sys_mem_start_addr whatever is passed, so the macro suits encoders
// with a parameter of that name.
#define DMA_CHECK_NOT_SMEM(addr)                                                         \
    DMA_ASSERT_FS(!is_smem(addr), "!is_smem(sys_mem_start_addr)",                        \
                  "can't be static memory sys_addr:0x%llx\n", (unsigned long long)(addr))

// Moves whose destination is local memory: from system or local memory.
#define DMA_CHECK_DIR_TO_LOCAL()                                                         \
    DMA_ASSERT_FS(direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L,    \
                  "direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L",  \
                  "directin=%d\n", (int)direction)

// Four-bank moves: the destination offset lies in the first quarter of a lane.
#define DMA_CHECK_4BANK_OFFSET()                                                         \
    do {                                                                                 \
        const uint32_t dst_local_bank_offset = dst_local_addr;                           \
        DMA_ASSERT_FS(dst_local_bank_offset < kLmem4BankLimit,                           \
                      "dst_local_bank_offset < ((1<<18) >> 3)", "none.");                \
    } while (0)

namespace {

// Largest N, C, H and W of a DMA tensor (GDMA_MAX_N ... GDMA_MAX_W).
constexpr uint32_t kGdmaMaxDim = 65535;
// Largest W stride in bytes (MAX_WSTRIDE_BYTE_LEN).
constexpr uint64_t kMaxWstrideByteLen = 128;
// Four-bank moves write the upper half of each lane: the destination offset
// is taken from here on and must lie in the first of the four quarters.
constexpr uint64_t kLmem4BankStart = 0x20000;
// With a lane of 1 << 18 bytes this is 0x8000, a quarter of the half that starts at 0x20000:
// offset 0x7fff passes and 0x8000 does not.
constexpr uint32_t kLmem4BankLimit = (1u << NPU_SHIFT) >> 3;

// Element size of a format: 0 for codes without one.
uint32_t get_type_len(uint32_t format) {
    // Callers depend on the 0 for other codes: const_from_bytes answers 0 for it without reading
    // its source, and general_matrix_move_gen_cmd restricts the format before it divides by the
    // result.
    switch (format) {
    case INT8:
        return 1;
    case FP16:
    case INT16:
    case BFP16:
        return 2;
    case FP32:
    case INT32:
        return 4;
    default:
        return 0;
    }
}

// A half-open range: the first byte of static memory counts as inside, the byte just after its end
// does not. The test looks at one address, which callers pass as the start of an operand.
bool is_smem(uint64_t addr) {
    return addr >= STATIC_MEM_START_ADDR && addr < STATIC_MEM_START_ADDR + STATIC_MEM_SIZE;
}

// Device address of a local operand.
uint64_t local_addr(uint64_t offset, uint32_t lane) {
    // The parts are joined by OR, not added, so the offset must stay below 1 << NPU_SHIFT or its
    // high bits mix into the lane number. With a shift of 18, lane 3 and offset 0x100 give 0xC0100
    // within local memory. The lane is widened to 64 bits before the shift.
    return LOCAL_MEM_START_ADDR | (uint64_t)lane << NPU_SHIFT | offset;
}

// The first element-size bytes at src, in the low bytes of a cleared word.
uint32_t const_from_bytes(const void *src, uint32_t format) {
    // Clearing first matters for short formats, where memcpy fills one or two bytes and the rest
    // must be 0. On a little-endian host an INT8 byte of 0xFF becomes 0x000000FF, with no sign
    // extension.
    uint32_t value = 0;
    const uint32_t len = get_type_len(format);
    // Returns before the null check, so a null source is accepted for a format without an element
    // size.
    if (len == 0) return 0;
    // Made whatever the assertion switch says, because the next line reads through the pointer.
    QK_ASSERT_AT(src != nullptr, "const_from_bytes", __LINE__, "const_val != NULL", "none.");
    memcpy(&value, src, len);
    return value;
}

// One DMA command being built in the engine record's buffer. The id step has
// run on the node; ids are placed as the node holds them, cut to their fields.
class dma_cmd {
public:
    // A long command: dependency enable, GDMA id, BD id waited for, lane mask
    // all ones. The 16-byte sys command takes only the first two.
    explicit dma_cmd(cmd_id_node *node, bool long_cmd = true)
        : rec_(qk::gdma_gen_cmd()), node_(node), words_(qk::begin_cmd(rec_, node)) {
        set(GDMA_DEP_EN, 1);
        set(GDMA_CMD_ID, node->gdma_cmd_id);
        if (!long_cmd) return;
        set(GDMA_DEP_BD_ID, node->bd_cmd_id);
        set(GDMA_LANE_MASK, ~0ull);
    }

    // Writes the value cut to the field's width.
    void set(uint32_t field, uint64_t value) {
        // Cuts values to narrow fields so that excess bits cannot spill into neighbouring ones: in
        // a 16-bit field 65537 is stored as 1. Range checks therefore have to run before this
        // point, as nothing is reported here. Wider fields get the value as it is, which also
        // keeps the shift below 64, where it would be undefined.
        const uint32_t len = reg_id_len(field);
        if (len < 32) value &= (1ull << len) - 1;
        set_reg_id_val(words_, field, value);
    }

    // A 40-bit device address: low 32 bits, then bits 32..39.
    void set_addr(uint32_t low_field, uint32_t high_field, uint64_t addr) {
        set(low_field, addr & 0xffffffffull);
        set(high_field, addr >> 32 & 0xff);
    }

    // The special function selects a variant of the main one, such as the N/C swap of a tensor
    // move. Gather, scatter and the sys command set the fields they need one by one instead.
    void set_type(uint32_t func, uint32_t special_func, uint32_t format) {
        set(GDMA_FUNC_F, func);
        set(GDMA_SPECIAL_FUNC, special_func);
        set(GDMA_SRC_FORMAT, format);
    }

    // Matrix moves and the plain channel broadcast pass 0 for extents that do not apply to them,
    // so a 0 here is not always an error.
    void set_src_shape(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        set(GDMA_SRC_N, n);
        set(GDMA_SRC_C, c);
        set(GDMA_SRC_H, h);
        set(GDMA_SRC_W, w);
    }

    // Encoders that set GDMA_SHAPE_COPY leave these four fields unwritten; those that call this do
    // not set that flag. Keep to one of the two when adding a tensor encoder.
    void set_dst_shape(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        set(GDMA_DST_N, n);
        set(GDMA_DST_C, c);
        set(GDMA_DST_H, h);
        set(GDMA_DST_W, w);
    }

    // Strides count elements, not bytes: the compact move passes 1 for a contiguous W, and the W
    // stride check multiplies by the element size to get bytes.
    void set_src_strides(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        set(GDMA_SRC_NSTRIDE, n);
        set(GDMA_SRC_CSTRIDE, c);
        set(GDMA_SRC_HSTRIDE, h);
        set(GDMA_SRC_WSTRIDE, w);
    }

    // Same units and order as the source strides. Constant fills use this one alone, having no
    // source to step through.
    void set_dst_strides(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        set(GDMA_DST_NSTRIDE, n);
        set(GDMA_DST_CSTRIDE, c);
        set(GDMA_DST_HSTRIDE, h);
        set(GDMA_DST_WSTRIDE, w);
    }

    // Strided N, C and H on both sides, W contiguous (stride field 0); the
    // strides apply when stride_enable is set.
    void set_nch_strides(uint32_t stride_enable, uint32_t src_n, uint32_t src_c, uint32_t src_h,
                         uint32_t dst_n, uint32_t dst_c, uint32_t dst_h) {
        set(GDMA_STRIDE_EN, stride_enable ? 1 : 0);
        set_src_strides(src_n, src_c, src_h, 0);
        set_dst_strides(dst_n, dst_c, dst_h, 0);
    }

    // Expects a complete device address. A lane offset has to go through local_addr first, because
    // nothing here knows whether the operand is local.
    void set_src_addr(uint64_t addr) { set_addr(GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8, addr); }
    void set_dst_addr(uint64_t addr) { set_addr(GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8, addr); }
    // Carries the mask of the masked select, the one move in this group with three operands.
    void set_third_addr(uint64_t addr) {
        set_addr(GDMA_THIRD_ADDR_L32, GDMA_THIRD_ADDR_H8, addr);
    }

    // Recorder, model, release, profile record.
    profile_time_record *hand_off() { return qk::hand_off_cmd(rec_, words_, ENGINE_GDMA, node_); }

private:
    // Keep this order of members: C++ initialises them as declared, not as listed in the
    // constructor, and words_ is made from rec_.
    gen_cmd_t *rec_;
    cmd_id_node *node_;
    uint32_t *words_;
};

// Local <-> system moves with one local and one system operand: direction 0
// reads system memory, direction 1 writes it.
void set_local_sys_addrs(dma_cmd &cmd, uint32_t local_offset, uint32_t lane, uint64_t sys_addr,
                         uint32_t direction) {
    // Callers check the direction first, because any value other than S2L is handled here as a
    // write to system memory.
    const uint64_t local = local_addr(local_offset, lane);
    const bool to_local = direction == GDMA_VALUE_DIR_S2L;
    // Exactly one side gets the composed lane address and the system address goes in unchanged.
    // Both choices hang on the same flag, so source and destination cannot end up on the same
    // side.
    cmd.set_src_addr(to_local ? sys_addr : local);
    cmd.set_dst_addr(to_local ? local : sys_addr);
}

// Section count of a matrix move (0 for a section size of 0, which the
// model refuses) and the local N.
struct matrix_split {
    // Becomes the C extent of the local tensor, so consecutive sections fall on consecutive
    // channels.
    uint32_t sec_num;
    // The matrix dimension that is not cut into sections: rows normally, columns when transposing.
    uint32_t local_n;
};

matrix_split split_matrix(uint32_t sec_size, uint32_t row_num, uint32_t col_num,
                          uint32_t transpose) {
    // The dimension that is cut into sections: a row is cut along its columns, or, when
    // transposing, a column along its rows.
    const uint64_t m = transpose ? row_num : col_num;
    // Rounds up, so a short last section still counts: 100 columns in sections of 16 give (15 +
    // 100) / 16 = 7, the last holding 4. The 64-bit m keeps the sum from wrapping for a large
    // section size, and a size of 0 is sorted out before the division.
    const uint32_t sec_num = sec_size == 0 ? 0 : (uint32_t)((sec_size - 1 + m) / sec_size);
    return {sec_num, transpose ? col_num : row_num};
}

// Shared by the gather and the scatter: their own word arrangement.
struct sg_args {
    // Gather and scatter fill this struct by position and most members share a type, so reordering
    // them compiles silently and sends values to the wrong fields. An address is a lane offset
    // when its operand is local and a complete address otherwise.
    uint64_t src_addr, index_addr, dst_addr;
    // The source and destination lanes matter only when the direction makes that side local; the
    // index lane only when index_in_lmem is set.
    uint32_t src_lane, index_lane, index_in_lmem, dst_lane;
    // There is one width, src_W, for the whole command, and one C shared by source and index
    // unless a flag below reduces it. The scatter passes 0 for const_val.
    uint32_t const_val, C, src_H, src_W, dst_H;
    uint32_t src_C_stride, src_H_stride, index_C_stride, index_H_stride, dst_C_stride,
        dst_H_stride;
    // The two is1 flags replace C by 1 for their own operand and are independent of each other.
    uint32_t format, src_C_is1, index_C_is1, stride_enable, direction;
};

// Gather and scatter differ here only in func and in the constant they pass. The callers make the
// range checks; this function trusts its arguments and only places them.
profile_time_record *sg_gen_cmd(uint32_t func, const sg_args &a, cmd_id_node *node) {
    // Locality comes from the direction alone: L2L sets both flags, L2S the source, S2L the
    // destination, and any other value leaves both addresses as given.
    const bool src_local = a.direction == GDMA_VALUE_DIR_L2S || a.direction == GDMA_VALUE_DIR_L2L;
    const bool dst_local = a.direction == GDMA_VALUE_DIR_S2L || a.direction == GDMA_VALUE_DIR_L2L;
    dma_cmd cmd(node);
    // The stride fields below are written even when this is 0, so the flag, not their contents,
    // decides whether they apply.
    cmd.set(GDMA_STRIDE_EN, a.stride_enable ? 1 : 0);
    cmd.set(GDMA_FUNC_F, func);
    cmd.set(GDMA_SRC_FORMAT, a.format);
    cmd.set(GDMA_CONST_VALUE, a.const_val);
    cmd.set(GDMA_SG_SRC_CSTRIDE, a.src_C_stride);
    cmd.set(GDMA_SG_SRC_HSTRIDE, a.src_H_stride);
    cmd.set(GDMA_SG_DST_CSTRIDE, a.dst_C_stride);
    cmd.set(GDMA_SG_DST_HSTRIDE, a.dst_H_stride);
    cmd.set(GDMA_SG_IDX_CSTRIDE, a.index_C_stride);
    cmd.set(GDMA_SG_IDX_HSTRIDE, a.index_H_stride);
    // With C = 64, src_C_is1 set and index_C_is1 clear, the source C field gets 1 and the index C
    // field further down gets 64.
    cmd.set(GDMA_SG_SRC_C, a.src_C_is1 ? 1 : a.C);
    cmd.set(GDMA_SG_SRC_H, a.src_H);
    cmd.set(GDMA_SG_W, a.src_W);
    cmd.set(GDMA_SG_DST_H, a.dst_H);
    cmd.set(GDMA_SG_IDX_C, a.index_C_is1 ? 1 : a.C);
    // The gather and scatter address fields have ids of their own, so set_src_addr and
    // set_dst_addr, which write the tensor-move fields, cannot be used here.
    cmd.set_addr(GDMA_SG_SRC_ADDR_L32, GDMA_SG_SRC_ADDR_H8,
                 src_local ? local_addr(a.src_addr, a.src_lane) : a.src_addr);
    cmd.set_addr(GDMA_SG_DST_ADDR_L32, GDMA_SG_DST_ADDR_H8,
                 dst_local ? local_addr(a.dst_addr, a.dst_lane) : a.dst_addr);
    // Chosen by its own flag, since the direction describes only source and destination: the index
    // may sit in local memory while both others are in system memory.
    cmd.set_addr(GDMA_SG_IDX_ADDR_L32, GDMA_SG_IDX_ADDR_H8,
                 a.index_in_lmem ? local_addr(a.index_addr, a.index_lane) : a.index_addr);
    return cmd.hand_off();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tensor moves, fills and copies.

profile_time_record *tensor_align_move_gen_cmd(uint32_t local_mem_start_addr,
                                               uint32_t local_mem_idx,
                                               global_addr_t sys_mem_start_addr, uint32_t src_N,
                                               uint32_t src_C, uint32_t src_H, uint32_t src_W,
                                               uint32_t src_format, uint32_t direction,
                                               uint32_t transpose, cmd_id_node *pid_node) {
    // The checks come before the dma_cmd is built, as its constructor takes the engine record and
    // works with the node's ids. A bad argument is thus caught before a command has been started.
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    DMA_ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L,
                  "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L",
                  "directin=%d\n", (int)direction);
    DMA_CHECK_NOT_SMEM(sys_mem_start_addr);

    dma_cmd cmd(pid_node);
    // The destination shape is not written; this flag stands in for it. No strides are given
    // either, which is what separates this move from tensor_stride_move_gen_cmd.
    cmd.set(GDMA_SHAPE_COPY, 1);
    // The N/C swap is requested through the special function, while the source shape is still
    // passed unswapped.
    cmd.set_type(GDMA_TENSOR, transpose ? GDMA_SFUNC_NC_TRANS : GDMA_SFUNC_NONE, src_format);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    set_local_sys_addrs(cmd, local_mem_start_addr, local_mem_idx, sys_mem_start_addr, direction);
    return cmd.hand_off();
}

profile_time_record *tensor_stride_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W, uint32_t src_N_stride,
    uint32_t src_C_stride, uint32_t src_H_stride, uint32_t src_W_stride, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride, uint32_t src_format,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node) {
    const uint32_t type_len = get_type_len(src_format);
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    DMA_ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L,
                  "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L",
                  "directin=%d\n", (int)direction);
    // The limit is in bytes, so the largest stride depends on the format: for FP32 a stride of 32
    // is 128 bytes and passes, 33 is 132 and fails; for INT8 128 still passes.
    DMA_CHECK_WSTRIDE(src_W_stride, type_len,
                      "(src_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (src_W_stride != 0)");
    DMA_CHECK_WSTRIDE(dst_W_stride, type_len,
                      "(dst_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (dst_W_stride != 0)");
    DMA_CHECK_NOT_SMEM(sys_mem_start_addr);

    dma_cmd cmd(pid_node);
    // Set without a condition: the caller supplies all eight strides, and for this encoder they
    // are always meant to apply.
    cmd.set(GDMA_STRIDE_EN, 1);
    cmd.set(GDMA_SHAPE_COPY, 1);
    cmd.set_type(GDMA_TENSOR, transpose ? GDMA_SFUNC_NC_TRANS : GDMA_SFUNC_NONE, src_format);
    cmd.set_src_strides(src_N_stride, src_C_stride, src_H_stride, src_W_stride);
    cmd.set_dst_strides(dst_N_stride, dst_C_stride, dst_H_stride, dst_W_stride);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    set_local_sys_addrs(cmd, local_mem_start_addr, local_mem_idx, sys_mem_start_addr, direction);
    return cmd.hand_off();
}

profile_time_record *tensor_general_move_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t src_N, uint32_t src_C,
    uint32_t src_H, uint32_t src_W, uint32_t src_N_stride, uint32_t src_C_stride,
    uint32_t src_H_stride, uint32_t src_W_stride, uint32_t src_format, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride,
    uint32_t direction, uint32_t transpose, cmd_id_node *pid_node) {
    const uint32_t type_len = get_type_len(src_format);
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    // Both shapes are checked because they may differ, as long as they hold the same number of
    // elements: 2 x 3 x 4 x 5 may land as 1 x 6 x 20 x 1, both 120.
    DMA_CHECK_NCHW(dst_N, dst_C, dst_H, dst_W);
    // Products in 64 bits: four extents of 65535 do not fit 32.
    const uint64_t dst_count = (uint64_t)dst_N * dst_C * dst_H * dst_W;
    // Within the checked limits the largest product, 65535 to the fourth power, still fits in 64
    // bits, so two different counts cannot look equal by wrapping.
    const uint64_t src_count = (uint64_t)src_N * src_C * src_H * src_W;
    DMA_ASSERT_FS(dst_count == src_count,
                  "dst_N * dst_C * dst_H * dst_W == src_N * src_C * src_H * src_W",
                  "dst_count=%llu, src_count=%llu\n", (unsigned long long)dst_count,
                  (unsigned long long)src_count);
    DMA_CHECK_WSTRIDE(src_W_stride, type_len,
                      "(src_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (src_W_stride != 0)");
    DMA_CHECK_WSTRIDE(dst_W_stride, type_len,
                      "(dst_W_stride * type_len <= MAX_WSTRIDE_BYTE_LEN) && (dst_W_stride != 0)");
    // Replaces the parameter itself: from here on src_addr is a device address, and both the
    // static memory check and the command use the new value.
    if (direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_L2L)
        src_addr = local_addr(src_addr, src_local_idx);
    // Tested apart from the source, so L2L translates both operands and a system-to-system
    // direction translates neither.
    if (direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L)
        dst_addr = local_addr(dst_addr, dst_local_idx);
    // Has to follow the translation: before it, a local operand is only a lane offset, and
    // comparing that with the static memory range would say nothing.
    DMA_ASSERT_FS(!is_smem(src_addr) && !is_smem(dst_addr),
                  "!is_smem(src_addr) && !is_smem(dst_addr)",
                  "can't be static memory, src_addr:0x%llx, dst_addr:0x%llx\n",
                  (unsigned long long)src_addr, (unsigned long long)dst_addr);

    dma_cmd cmd(pid_node);
    cmd.set(GDMA_STRIDE_EN, 1);
    cmd.set_type(GDMA_TENSOR, transpose ? GDMA_SFUNC_NC_TRANS : GDMA_SFUNC_NONE, src_format);
    cmd.set_src_strides(src_N_stride, src_C_stride, src_H_stride, src_W_stride);
    cmd.set_dst_strides(dst_N_stride, dst_C_stride, dst_H_stride, dst_W_stride);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    // Written out in full because it may differ from the source shape, which rules out the
    // GDMA_SHAPE_COPY flag used by the simpler moves.
    cmd.set_dst_shape(dst_N, dst_C, dst_H, dst_W);
    cmd.set_src_addr(src_addr);
    cmd.set_dst_addr(dst_addr);
    return cmd.hand_off();
}

profile_time_record *tensor_compact_move_gen_cmd(uint32_t local_mem_start_addr,
                                                 uint32_t local_mem_idx,
                                                 global_addr_t sys_mem_start_addr,
                                                 uint32_t src_N, uint32_t src_C, uint32_t src_H,
                                                 uint32_t src_W, uint32_t src_format,
                                                 uint32_t direction, uint32_t transpose,
                                                 cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    // 0 reads system memory and 1 writes it. The stride calculation below treats everything but
    // L2S as a read, so no other direction may get that far.
    DMA_ASSERT_FS(direction == 1 || direction == 0, "direction == 1 || direction == 0", "none.");
    DMA_CHECK_NOT_SMEM(sys_mem_start_addr);

    // Contiguous on both sides; the local side takes one H x W run per lane
    // round of its channels.
    const uint32_t hw = src_H * src_W;
    // The channel count of the result: the N/C swap turns the source's N into channels. Despite
    // its name it belongs to the destination, which is the system side when the direction is L2S.
    const uint32_t local_c = transpose ? src_N : src_C;
    // Number of channel rounds a lane must hold, counting the lanes skipped before the first
    // channel. With 64 lanes, 4 channels starting at lane 62 give (62 + 4 + 63) / 64 = 2, because
    // they run over into lane 0, while the same 4 starting at lane 0 give 1.
    auto lanes = [local_mem_idx](uint32_t c) {
        return (uint32_t)(((uint64_t)local_mem_idx + c + NPU_NUM - 1) / NPU_NUM);
    };
    uint32_t src_n_stride, dst_n_stride;
    if (direction == GDMA_VALUE_DIR_L2S) {
        // The local side steps over its rounds per lane, the system side over all channels. For 70
        // channels of 4 x 5 from lane 0 with 64 lanes and no swap, the source N stride is 2 * 20 =
        // 40 and the destination's is 70 * 20 = 1400.
        src_n_stride = lanes(src_C) * hw;
        dst_n_stride = local_c * hw;
    } else {
        // The mirror case: the system source is packed by its own C, and the local result by the
        // rounds its possibly swapped channels take.
        src_n_stride = src_C * hw;
        dst_n_stride = lanes(local_c) * hw;
    }

    dma_cmd cmd(pid_node);
    cmd.set(GDMA_STRIDE_EN, 1);
    cmd.set(GDMA_SHAPE_COPY, 1);
    cmd.set_type(GDMA_TENSOR, transpose ? GDMA_SFUNC_NC_TRANS : GDMA_SFUNC_NONE, src_format);
    // Both sides share the C, H and W strides because the N/C swap leaves H and W alone; only the
    // N stride depends on the memory and on the channel count.
    cmd.set_src_strides(src_n_stride, hw, src_W, 1);
    cmd.set_dst_strides(dst_n_stride, hw, src_W, 1);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    set_local_sys_addrs(cmd, local_mem_start_addr, local_mem_idx, sys_mem_start_addr, direction);
    return cmd.hand_off();
}

profile_time_record *tensor_cwtrans_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_format, uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride,
    uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    // Both accepted directions end in local memory, from system memory for 0 and from local memory
    // for 3. The destination address below is therefore composed without looking at the direction.
    DMA_ASSERT_FS(direction == 0 || direction == 3, "direction == 0 || direction == 3", "none.");

    dma_cmd cmd(pid_node);
    cmd.set_type(GDMA_CW_TRANS, GDMA_SFUNC_NONE, src_format);
    cmd.set_nch_strides(stride_enable, src_N_stride, src_C_stride, src_H_stride, dst_N_stride,
                        dst_C_stride, dst_H_stride);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    // N and H stay while C and W change places: a source of 1 x 3 x 4 x 5 gives a destination of 1
    // x 5 x 4 x 3.
    cmd.set_dst_shape(src_N, src_W, src_H, src_C);
    // src_addr is a lane offset only for a local source; for a system source src_local_idx is
    // ignored.
    cmd.set_src_addr(direction == GDMA_VALUE_DIR_L2L ? local_addr(src_addr, src_local_idx)
                                                     : src_addr);
    cmd.set_dst_addr(local_addr(dst_local_addr, dst_local_idx));
    return cmd.hand_off();
}

profile_time_record *general_cwtrans_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_format, uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride,
    uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);

    // Either end may be local or in system memory, so each is decided separately, unlike
    // tensor_cwtrans_gen_cmd with its fixed local destination.
    const bool src_local = direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_L2L;
    const bool dst_local = direction == GDMA_VALUE_DIR_S2L || direction == GDMA_VALUE_DIR_L2L;
    dma_cmd cmd(pid_node);
    // The swapped shape is not written out as in tensor_cwtrans_gen_cmd: this flag is set and only
    // the source shape is given.
    cmd.set(GDMA_SHAPE_COPY, 1);
    cmd.set_type(GDMA_CW_TRANS, GDMA_SFUNC_NONE, src_format);
    cmd.set_nch_strides(stride_enable, src_N_stride, src_C_stride, src_H_stride, dst_N_stride,
                        dst_C_stride, dst_H_stride);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    cmd.set_src_addr(src_local ? local_addr(src_addr, src_local_idx) : src_addr);
    cmd.set_dst_addr(dst_local ? local_addr(dst_addr, dst_local_idx) : dst_addr);
    return cmd.hand_off();
}

namespace {

// The channel broadcast and its four-bank form: one source channel written
// to dst_C lanes of local memory.
struct bcast_args {
    // Both broadcast encoders fill this struct by position, so a change in member order has to be
    // repeated in their lists. The address is a lane offset for L2L and a system address
    // otherwise.
    uint64_t src_addr;
    // dst_offset is what the caller passed; the shift into the upper half for the four-bank form
    // is added by bcast_gen_cmd.
    uint32_t src_lane, dst_offset, dst_lane, N, H, W, dst_C;
    // There are no C strides, since a single source channel is read and its copies go to separate
    // lanes; the builder writes 0 for both.
    uint32_t src_N_stride, src_H_stride, dst_N_stride, dst_H_stride;
    uint32_t format, stride_enable, direction;
};

// four_bank changes three things together: the special function, the source C field and the base
// of the destination. The encoders have already checked sizes, direction and offset.
profile_time_record *bcast_gen_cmd(const bcast_args &a, bool four_bank, cmd_id_node *node) {
    dma_cmd cmd(node);
    cmd.set_type(GDMA_TENSOR, four_bank ? GDMA_SFUNC_4BANK_BCAST : GDMA_SFUNC_C_BCAST, a.format);
    cmd.set_nch_strides(a.stride_enable, a.src_N_stride, 0, a.src_H_stride, a.dst_N_stride, 0,
                        a.dst_H_stride);
    // The two special functions take different values for a single source channel: the four-bank
    // form writes 1, the plain broadcast 0.
    cmd.set_src_shape(a.N, four_bank ? 1 : 0, a.H, a.W);
    cmd.set_dst_shape(a.N, a.dst_C, a.H, a.W);
    cmd.set_src_addr(a.direction == GDMA_VALUE_DIR_L2L ? local_addr(a.src_addr, a.src_lane)
                                                       : a.src_addr);
    // In the four-bank form an offset of 0x100 becomes 0x20100; the plain form keeps 0x100.
    cmd.set_dst_addr(local_addr(a.dst_offset + (four_bank ? kLmem4BankStart : 0), a.dst_lane));
    return cmd.hand_off();
}

}  // namespace

profile_time_record *tensor_broadcast_move_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_H, uint32_t src_W, uint32_t dst_C,
    uint32_t src_N_stride, uint32_t src_H_stride, uint32_t dst_N_stride, uint32_t dst_H_stride,
    uint32_t src_format, uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node) {
    // dst_C stands in the channel position because the source has no C argument; a bad value is
    // reported as dst_C.
    DMA_CHECK_NCHW(src_N, dst_C, src_H, src_W);
    DMA_CHECK_DIR_TO_LOCAL();
    return bcast_gen_cmd({src_addr, src_local_idx, dst_local_addr, dst_local_idx, src_N, src_H,
                          src_W, dst_C, src_N_stride, src_H_stride, dst_N_stride, dst_H_stride,
                          src_format, stride_enable, direction},
                         false, pid_node);
}

profile_time_record *tensor_4bank_broadcast_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_H, uint32_t src_W, uint32_t dst_C,
    uint32_t src_N_stride, uint32_t src_H_stride, uint32_t dst_N_stride, uint32_t dst_H_stride,
    uint32_t src_format, uint32_t stride_enable, uint32_t direction, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(src_N, dst_C, src_H, src_W);
    DMA_CHECK_DIR_TO_LOCAL();
    // Tests the offset as passed, so it must come before bcast_gen_cmd adds 0x20000. With the
    // limit of 0x8000 the shifted start is at most 0x27fff and cannot carry into the lane bits.
    DMA_CHECK_4BANK_OFFSET();
    return bcast_gen_cmd({src_addr, src_local_idx, dst_local_addr, dst_local_idx, src_N, src_H,
                          src_W, dst_C, src_N_stride, src_H_stride, dst_N_stride, dst_H_stride,
                          src_format, stride_enable, direction},
                         true, pid_node);
}

// Built here and not through bcast_gen_cmd, because a copy has a full source shape and real C
// strides on both sides.
profile_time_record *tensor_4bank_copy_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, uint32_t dst_local_addr,
    uint32_t dst_local_idx, uint32_t src_N, uint32_t src_C, uint32_t src_H, uint32_t src_W,
    uint32_t src_N_stride, uint32_t src_C_stride, uint32_t src_H_stride, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format, uint32_t stride_enable,
    uint32_t direction, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(src_N, src_C, src_H, src_W);
    DMA_CHECK_DIR_TO_LOCAL();
    DMA_CHECK_4BANK_OFFSET();

    dma_cmd cmd(pid_node);
    cmd.set(GDMA_SHAPE_COPY, 1);
    cmd.set_type(GDMA_TENSOR, GDMA_SFUNC_4BANK_COPY, src_format);
    cmd.set_nch_strides(stride_enable, src_N_stride, src_C_stride, src_H_stride, dst_N_stride,
                        dst_C_stride, dst_H_stride);
    cmd.set_src_shape(src_N, src_C, src_H, src_W);
    cmd.set_src_addr(direction == GDMA_VALUE_DIR_L2L ? local_addr(src_addr, src_local_idx)
                                                     : src_addr);
    // The same shift as in the four-bank broadcast, again relying on the offset check above to
    // keep the sum inside the lane.
    cmd.set_dst_addr(local_addr(dst_local_addr + kLmem4BankStart, dst_local_idx));
    return cmd.hand_off();
}

namespace {

// A constant fill: the constant in word 3, no source address.
profile_time_record *fill_gen_cmd(uint64_t dst_addr, uint32_t value, uint32_t format,
                                  uint32_t special_func, const uint32_t shape[4],
                                  const uint32_t stride[4], uint32_t stride_enable,
                                  cmd_id_node *node) {
    dma_cmd cmd(node);
    // The destination strides are written below in either case; this flag alone decides whether
    // they count.
    cmd.set(GDMA_STRIDE_EN, stride_enable ? 1 : 0);
    cmd.set_type(GDMA_TENSOR, special_func, format);
    // Marks the command as taking its data from the constant field, which is why no source shape
    // or address is set.
    cmd.set(GDMA_FILL_CONST, 1);
    cmd.set(GDMA_CONST_VALUE, value);
    // Index 0 to 3 means N, C, H, W in both arrays; the two fill encoders build them in that
    // order.
    cmd.set_dst_strides(stride[0], stride[1], stride[2], stride[3]);
    cmd.set_dst_shape(shape[0], shape[1], shape[2], shape[3]);
    cmd.set_dst_addr(dst_addr);
    return cmd.hand_off();
}

}  // namespace

profile_time_record *fill_constant_gen_local_cmd_stride(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, const void *const_val,
    uint32_t data_format, uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W,
    uint32_t dst_N_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride,
    uint32_t stride_enable, uint32_t lane_broadcast, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(dst_N, dst_C, dst_H, dst_W);
    // Checked only when strides apply, so a caller without strides may leave dst_W_stride at 0,
    // which the check would otherwise refuse.
    if (stride_enable)
        DMA_CHECK_WSTRIDE(dst_W_stride, get_type_len(data_format),
                          "(dst_W_stride * get_type_len(data_format) <= MAX_WSTRIDE_BYTE_LEN) && "
                          "(dst_W_stride != 0)");
    // The copies take the lanes from local_mem_idx on and do not wrap round to lane 0. With 64
    // lanes, index 60 and dst_C 4 just fit, while 5 would not. The sum is made in 64 bits so that
    // huge arguments cannot wrap to a small one.
    if (lane_broadcast)
        DMA_ASSERT_FS((uint64_t)local_mem_idx + dst_C <= (uint64_t)NPU_NUM,
                      "local_mem_idx + dst_C <= NPU_NUM", "broadcast cannot overflow NPU_NUM");

    const uint32_t shape[4] = {dst_N, dst_C, dst_H, dst_W};
    const uint32_t stride[4] = {dst_N_stride, dst_C_stride, dst_H_stride, dst_W_stride};
    // The constant is read while the command is built and stored in it by value, so const_val need
    // not outlive this call.
    return fill_gen_cmd(local_addr(local_mem_start_addr, local_mem_idx),
                        const_from_bytes(const_val, data_format), data_format,
                        lane_broadcast ? GDMA_SFUNC_C_BCAST : GDMA_SFUNC_NONE, shape, stride,
                        stride_enable, pid_node);
}

profile_time_record *fill_constant_gen_global_cmd_stride(
    global_addr_t sys_mem_start_addr, const void *const_val, uint32_t data_format,
    uint32_t dst_N, uint32_t dst_C, uint32_t dst_H, uint32_t dst_W, uint32_t dst_N_stride,
    uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t dst_W_stride, uint32_t stride_enable,
    cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(dst_N, dst_C, dst_H, dst_W);
    if (stride_enable)
        DMA_CHECK_WSTRIDE(dst_W_stride, get_type_len(data_format),
                          "(dst_W_stride * get_type_len(data_format) <= MAX_WSTRIDE_BYTE_LEN) && "
                          "(dst_W_stride != 0)");
    // Needed only by the system fill: its address goes into the command as it is, while the local
    // fill composes an address from lane and offset.
    DMA_CHECK_NOT_SMEM(sys_mem_start_addr);

    const uint32_t shape[4] = {dst_N, dst_C, dst_H, dst_W};
    const uint32_t stride[4] = {dst_N_stride, dst_C_stride, dst_H_stride, dst_W_stride};
    return fill_gen_cmd(sys_mem_start_addr, const_from_bytes(const_val, data_format), data_format,
                        GDMA_SFUNC_NONE, shape, stride, stride_enable, pid_node);
}

profile_time_record *general_gdma_gen_cmd(global_addr_t src_addr, global_addr_t dst_addr,
                                          uint32_t src_format, uint32_t src_count,
                                          cmd_id_node *pid_node) {
    // The count is in elements of src_format, not in bytes. No upper limit is checked, and set
    // cuts the value to the width of its field.
    DMA_ASSERT_FS(src_count > 0, "src_count > 0", "src_count=%d\n", (int)src_count);

    dma_cmd cmd(pid_node);
    cmd.set_type(GDMA_GENERAL, GDMA_SFUNC_NONE, src_format);
    cmd.set(GDMA_COPY_ELEM_NUM, src_count);
    // Both addresses are written as given, without a lane argument, so for a local operand the
    // caller has to pass the complete device address.
    cmd.set_src_addr(src_addr);
    cmd.set_dst_addr(dst_addr);
    return cmd.hand_off();
}

profile_time_record *general_broadcast_gen_cmd(global_addr_t src_addr,
                                               uint32_t local_mem_start_addr,
                                               uint32_t local_mem_idx, uint32_t src_format,
                                               uint32_t src_count, uint32_t dst_c, uint32_t fill,
                                               cmd_id_node *pid_node) {
    DMA_ASSERT_FS(src_count > 0, "src_count > 0", "src_count=%d\n", (int)src_count);
    // The copies fill dst_c lanes in a row from local_mem_idx and must end at or before the last
    // one; the 64-bit sum keeps a large index from wrapping past the test.
    DMA_ASSERT_FS((uint64_t)local_mem_idx + dst_c <= (uint64_t)NPU_NUM,
                  "local_mem_idx + dst_c <= NPU_NUM",
                  "broadcast cannot over NPU_NUM, idx=%d, dst_c=%d\n", (int)local_mem_idx,
                  (int)dst_c);

    dma_cmd cmd(pid_node);
    cmd.set_type(GDMA_GENERAL, GDMA_SFUNC_GENERAL_BCAST, src_format);
    if (fill) {
        // The constant is the low bytes of the first argument.
        cmd.set(GDMA_FILL_CONST, 1);
        // With fill set, src_addr is no address but the constant itself, and the bytes of the
        // parameter are read in place. On a little-endian host 0x12345678 gives 0x78 for INT8 and
        // 0x5678 for INT16.
        cmd.set(GDMA_CONST_VALUE, const_from_bytes(&src_addr, src_format));
    }
    cmd.set(GDMA_COPY_ELEM_NUM, src_count);
    // The only destination extent needed: the data is a flat run of src_count elements, repeated
    // on this many lanes.
    cmd.set(GDMA_DST_C, dst_c);
    cmd.set_src_addr(src_addr);
    cmd.set_dst_addr(local_addr(local_mem_start_addr, local_mem_idx));
    return cmd.hand_off();
}

profile_time_record *tensor_dma_sys_gen_cmd(uint32_t sys_type, cmd_id_node *pid_node) {
    // Made whatever the assertion switch says; the value goes straight into the special function
    // field and so selects what the sys command does.
    DMA_ASSERT(sys_type == 0 || sys_type == 1, "sys_type == 0 || sys_type == 1");

    // 16 bytes: words 0 to 3, no BD id, no lane mask.
    dma_cmd cmd(pid_node, false);
    // Belongs together with the false given to the constructor: the flag marks the command as
    // short, and the constructor leaves out the fields that lie beyond 16 bytes.
    cmd.set(GDMA_SHORT_FLAG, 1);
    cmd.set(GDMA_FUNC_F, GDMA_SYS);
    cmd.set(GDMA_SPECIAL_FUNC, sys_type);
    return cmd.hand_off();
}

// ---------------------------------------------------------------------------
// Matrix moves.

namespace {

profile_time_record *matrix_gen_cmd(uint32_t local_mem_start_addr, uint32_t local_mem_idx,
                                    global_addr_t sys_mem_start_addr, uint32_t sec_size,
                                    uint32_t row_num, uint32_t col_num, const uint32_t *strides,
                                    uint32_t data_format, uint32_t direction, uint32_t transpose,
                                    cmd_id_node *node) {
    // Done once for both directions, since the local layout is the same whether it is read or
    // written.
    const matrix_split s = split_matrix(sec_size, row_num, col_num, transpose);
    const bool to_local = direction == GDMA_VALUE_DIR_S2L;

    dma_cmd cmd(node);
    // A null strides pointer means contiguous data: the flag is 0 and the stride fields below are
    // skipped altogether.
    cmd.set(GDMA_STRIDE_EN, strides ? 1 : 0);
    cmd.set_type(GDMA_MATRIX, transpose ? GDMA_SFUNC_MATRIX_TRANS : GDMA_SFUNC_NONE,
                 data_format);
    // strides: system row stride, local N stride, local C stride.
    if (to_local) {
        // The system side is a plain matrix with rows in H and columns in W; N and C are 0 because
        // they have no meaning there.
        cmd.set_src_shape(0, 0, row_num, col_num);
        // The local side keeps N, the sections in C and the section size in W. A 10 x 100 matrix
        // in sections of 16 becomes N 10, C 7, W 16; transposed it becomes N 100, C 1, W 16.
        cmd.set_dst_shape(s.local_n, s.sec_num, 0, sec_size);
        if (strides) {
            // The row stride goes to the H field because the rows of the system matrix are its H.
            cmd.set(GDMA_SRC_HSTRIDE, strides[0]);
            cmd.set(GDMA_DST_NSTRIDE, strides[1]);
            cmd.set(GDMA_DST_CSTRIDE, strides[2]);
        }
    } else {
        // The same shapes with the sides exchanged: the local tensor is now the source and the
        // system matrix the destination. Any change to one branch has to be mirrored in the other.
        cmd.set_src_shape(s.local_n, s.sec_num, 0, sec_size);
        cmd.set_dst_shape(0, 0, row_num, col_num);
        if (strides) {
            // The index into strides follows the memory side, not source or destination: entry 0
            // is the system row stride in both branches.
            cmd.set(GDMA_SRC_NSTRIDE, strides[1]);
            cmd.set(GDMA_SRC_CSTRIDE, strides[2]);
            cmd.set(GDMA_DST_HSTRIDE, strides[0]);
        }
    }
    set_local_sys_addrs(cmd, local_mem_start_addr, local_mem_idx, sys_mem_start_addr, direction);
    return cmd.hand_off();
}

}  // namespace

// The matrix checks, made by both matrix encoders under their own names.
#define DMA_CHECK_MATRIX()                                                               \
    do {                                                                                 \
        DMA_ASSERT_FS(direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L, \
                      "direction == GDMA_VALUE_DIR_L2S || direction == GDMA_VALUE_DIR_S2L", \
                      "direction=%d\n", (int)direction);                                 \
        DMA_ASSERT_FS(sec_size > 0 && row_num > 0 && col_num > 0,                        \
                      "sec_size > 0 && row_num >0 && col_num > 0", "row=%d, col=%d, sec=%d\n", \
                      (int)row_num, (int)col_num, (int)sec_size);                        \
        DMA_ASSERT_FS(row_num <= kGdmaMaxDim && col_num <= kGdmaMaxDim,                  \
                      "row_num <= 65535 && col_num <= 65535", "none.");                  \
        DMA_CHECK_NOT_SMEM(sys_mem_start_addr);                                          \
    } while (0)

profile_time_record *matrix_move_gen_cmd(uint32_t local_mem_start_addr, uint32_t local_mem_idx,
                                         global_addr_t sys_mem_start_addr, uint32_t sec_size,
                                         uint32_t row_num, uint32_t col_num,
                                         uint32_t data_format, uint32_t direction,
                                         uint32_t transpose, cmd_id_node *pid_node) {
    // The macro reads direction, sec_size, row_num, col_num and sys_mem_start_addr by name, so
    // these parameters cannot be renamed on their own. It must run before matrix_gen_cmd, which
    // makes no checks.
    DMA_CHECK_MATRIX();
    return matrix_gen_cmd(local_mem_start_addr, local_mem_idx, sys_mem_start_addr, sec_size,
                          row_num, col_num, nullptr, data_format, direction, transpose, pid_node);
}

profile_time_record *matrix_stride_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t sec_size, uint32_t row_num, uint32_t col_num, uint32_t global_row_stride,
    uint32_t local_N_stride, uint32_t local_C_stride, uint32_t data_format, uint32_t direction,
    uint32_t transpose, cmd_id_node *pid_node) {
    DMA_CHECK_MATRIX();
    // The order is fixed by the indexing in matrix_gen_cmd: system row stride, local N stride,
    // local C stride.
    const uint32_t strides[3] = {global_row_stride, local_N_stride, local_C_stride};
    return matrix_gen_cmd(local_mem_start_addr, local_mem_idx, sys_mem_start_addr, sec_size,
                          row_num, col_num, strides, data_format, direction, transpose, pid_node);
}

profile_time_record *general_matrix_move_gen_cmd(
    uint32_t local_mem_start_addr, uint32_t local_mem_idx, global_addr_t sys_mem_start_addr,
    uint32_t sec_size, uint32_t row_num, uint32_t col_num, uint32_t global_row_stride,
    uint32_t data_format, uint32_t direction, uint32_t transpose, cmd_id_node *pid_node) {
    // The local layout needs an element size: only the six precisions have one.
    DMA_ASSERT(data_format <= 5, "data_format <= 5");
    // Elements in one row of EU_BYTES bytes: with 64 bytes that is 16 for FP32, 32 for FP16 and 64
    // for INT8. The check above runs even with the assertion switch off, because an element size
    // of 0 would divide by zero here.
    const uint64_t eu_num = EU_BYTES / get_type_len(data_format);
    // The same split that matrix_gen_cmd makes later; it is needed here already because the N
    // stride depends on the number of sections.
    const matrix_split s = split_matrix(sec_size, row_num, col_num, transpose);
    // Rounds a section up to whole rows so that each one starts aligned: a section of 20 FP32
    // elements with 16 to a row takes (20 + 15) / 16 * 16 = 32.
    const uint64_t c_stride = (sec_size + eu_num - 1) / eu_num * eu_num;
    // Rounds per lane times the room of one section. With 64 lanes, 7 sections from lane 60 give
    // (7 + 60 + 63) / 64 = 2 rounds, so for a C stride of 32 the N stride is 64; from lane 0 it
    // would be 32.
    const uint64_t n_stride = ((uint64_t)s.sec_num + local_mem_idx + NPU_NUM - 1) / NPU_NUM *
                              c_stride;
    // The size, direction and static memory checks are made in the callee, after the arithmetic
    // above. A section size of 0 gets through that arithmetic, giving strides of 0, before it
    // reaches them.
    return matrix_stride_move_gen_cmd(local_mem_start_addr, local_mem_idx, sys_mem_start_addr,
                                      sec_size, row_num, col_num, global_row_stride,
                                      (uint32_t)n_stride, (uint32_t)c_stride, data_format,
                                      direction, transpose, pid_node);
}

// ---------------------------------------------------------------------------
// Masked select, nonzero, the filter count, gather and scatter.

profile_time_record *tensor_general_move_with_mask_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t mask_addr,
    uint32_t mask_local_idx, uint32_t mask_in_lmem, global_addr_t dst_addr,
    uint32_t src_format, uint32_t mask_format, uint32_t N, uint32_t C, uint32_t H, uint32_t W,
    uint32_t direction, cmd_id_node *pid_node) {
    // Stays active with the assertion switch off, unlike the size and direction checks that
    // follow.
    DMA_ASSERT(mask_format == 0 || mask_format == 3 || mask_format == 4,
               "mask_format == 0 || mask_format == 3 || mask_format == 4");
    DMA_CHECK_NCHW(N, C, H, W);
    // Both directions write the result to system memory: 1 from a local source, 2 from a system
    // source. There is thus no lane argument for the destination.
    DMA_ASSERT_FS(direction == 1 || direction == 2, "direction == 1 || direction == 2", "none.");
    // The alignment is tested on the offset, before the lane is joined in; a system source is
    // neither tested nor changed.
    if (direction == GDMA_VALUE_DIR_L2S) {
        DMA_ASSERT_FS(src_addr % EU_BYTES == 0, "src_addr % ((1<<(4)) * sizeof(float)) == 0",
                      "none.");
        src_addr = local_addr(src_addr, src_local_idx);
    }
    // The mask's place is independent of the direction, so a local mask may go with a system
    // source and the other way round.
    if (mask_in_lmem) {
        DMA_ASSERT_FS(mask_addr % EU_BYTES == 0, "mask_addr % ((1<<(4)) * sizeof(float)) == 0",
                      "none.");
        mask_addr = local_addr(mask_addr, mask_local_idx);
    }

    dma_cmd cmd(pid_node);
    cmd.set_type(GDMA_MASK_SELECT, GDMA_SFUNC_NONE, src_format);
    cmd.set(GDMA_SECOND_FORMAT, mask_format);
    // One shape serves the whole command. No destination shape is written, as the number of
    // selected elements depends on the mask; get_gdma_filter_res_num_gen_cmd fetches it
    // afterwards.
    cmd.set_src_shape(N, C, H, W);
    cmd.set_src_addr(src_addr);
    cmd.set_dst_addr(dst_addr);
    cmd.set_third_addr(mask_addr);
    return cmd.hand_off();
}

profile_time_record *tensor_move_nonzero_gen_cmd(global_addr_t src_addr, uint32_t src_local_idx,
                                                 global_addr_t dst_addr, uint32_t src_format,
                                                 uint32_t dst_format, uint32_t N, uint32_t C,
                                                 uint32_t H, uint32_t W, uint32_t base_idx,
                                                 uint32_t direction, cmd_id_node *pid_node) {
    DMA_CHECK_NCHW(N, C, H, W);
    DMA_ASSERT_FS(direction == 1 || direction == 2, "direction == 1 || direction == 2", "none.");
    // As in the masked select, only a local source needs the row alignment and the translation
    // from lane offset to device address.
    if (direction == GDMA_VALUE_DIR_L2S) {
        DMA_ASSERT_FS(src_addr % EU_BYTES == 0, "src_addr % ((1<<(4)) * sizeof(float)) == 0",
                      "none.");
        src_addr = local_addr(src_addr, src_local_idx);
    }
    // Both format checks ignore the assertion switch and end before the command is begun, so an
    // unsupported code cannot reach the engine record.
    DMA_ASSERT(src_format == 0 || src_format == 3 || src_format == 4,
               "src_format == 0 || src_format == 3 || src_format == 4");
    DMA_ASSERT(dst_format == 0 || dst_format == 3 || dst_format == 4,
               "dst_format == 0 || dst_format == 3 || dst_format == 4");

    dma_cmd cmd(pid_node);
    cmd.set_type(GDMA_NONZERO, GDMA_SFUNC_NONE, src_format);
    // The output has a format of its own because it holds positions, not source values.
    cmd.set(GDMA_SECOND_FORMAT, dst_format);
    cmd.set(GDMA_NONZERO_VALUE, base_idx);
    // Describes the input only: how many entries are written depends on the data, and the count is
    // read with the query below.
    cmd.set_src_shape(N, C, H, W);
    cmd.set_src_addr(src_addr);
    cmd.set_dst_addr(dst_addr);
    return cmd.hand_off();
}

uint32_t get_gdma_filter_res_num_gen_cmd(cmd_id_node *pid_node) {
    // No engine runs while the model is off: nothing was counted.
    if (!get_atomic_cmodel_enable()) return 0;
    // Once the engines have finished the node's ids, every masked select and
    // nonzero issued before has stored its count. The query itself is no
    // command: it reuses the current ids, which the recorder would refuse.
    profile_time_record *wait = profile_time_begin_wait_node(pid_node);
    // Placed between the begin and end of the profile record so that the time spent waiting is
    // booked to it.
    poll_all_engine_done_internal(pid_node);
    profile_time_end(wait);
    // Read last on purpose: before the poll returns, commands still under way might not have
    // stored their counts.
    return get_gdma_filter_res_num();
}

profile_time_record *tensor_gdma_gather_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t index_addr,
    uint32_t index_local_idx, uint32_t index_in_lmem, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t const_val, uint32_t C, uint32_t src_H, uint32_t src_W,
    uint32_t dst_H, uint32_t src_C_stride, uint32_t src_H_stride, uint32_t index_C_stride,
    uint32_t index_H_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format,
    uint32_t src_C_is1, uint32_t index_C_is1, uint32_t stride_enable, uint32_t direction,
    cmd_id_node *pid_node) {
    // The src_H and dst_H extents are not part of these checks; C and src_W are the ones held to
    // 1..65535.
    DMA_ASSERT_FS(C > 0 && C <= kGdmaMaxDim, "C>0 && C<=GDMA_MAX_C", "C=%d\n", (int)C);
    DMA_ASSERT_FS(src_W > 0 && src_W <= kGdmaMaxDim, "src_W>0 && src_W<=GDMA_MAX_W",
                  "src_W=%d\n", (int)src_W);
    // The index must be contiguous along H when strides are in use. Without them the value is not
    // looked at, though sg_gen_cmd still writes it.
    if (stride_enable) DMA_ASSERT_FS(index_H_stride == 1, "index_H_stride == 1", "none.");
    // The list follows the member order of sg_args exactly; const_val sits between the destination
    // lane and C.
    return sg_gen_cmd(GDMA_GATHER,
                      {src_addr, index_addr, dst_addr, src_local_idx, index_local_idx,
                       index_in_lmem, dst_local_idx, const_val, C, src_H, src_W, dst_H,
                       src_C_stride, src_H_stride, index_C_stride, index_H_stride, dst_C_stride,
                       dst_H_stride, src_format, src_C_is1, index_C_is1, stride_enable,
                       direction},
                      pid_node);
}

profile_time_record *tensor_gdma_scatter_gen_cmd(
    global_addr_t src_addr, uint32_t src_local_idx, global_addr_t index_addr,
    uint32_t index_local_idx, uint32_t index_in_lmem, global_addr_t dst_addr,
    uint32_t dst_local_idx, uint32_t C, uint32_t src_H, uint32_t src_W, uint32_t dst_H,
    uint32_t src_C_stride, uint32_t src_H_stride, uint32_t index_C_stride,
    uint32_t index_H_stride, uint32_t dst_C_stride, uint32_t dst_H_stride, uint32_t src_format,
    uint32_t src_C_is1, uint32_t index_C_is1, uint32_t stride_enable, uint32_t direction,
    cmd_id_node *pid_node) {
    DMA_ASSERT_FS(C <= kGdmaMaxDim, "C <= 65535", "none.");
    DMA_ASSERT_FS(src_W <= kGdmaMaxDim, "src_W <= 65535", "none.");
    if (stride_enable) DMA_ASSERT_FS(index_H_stride == 1, "index_H_stride == 1", "none.");
    // The 0 takes the place of const_val, which a scatter does not have. It cannot be dropped from
    // the list, since every later value would then move up one member.
    return sg_gen_cmd(GDMA_SCATTER,
                      {src_addr, index_addr, dst_addr, src_local_idx, index_local_idx,
                       index_in_lmem, dst_local_idx, 0, C, src_H, src_W, dst_H, src_C_stride,
                       src_H_stride, index_C_stride, index_H_stride, dst_C_stride, dst_H_stride,
                       src_format, src_C_is1, index_C_is1, stride_enable, direction},
                      pid_node);
}
