// Chip constants, unified-address arithmetic, layout sizes, default strides,
// bank ranges, host pointers into the current node's memories, and the cache
// maintenance calls of the kernel interface.
//
// The layout arithmetic is 32-bit and wraps on overflow, as the chip's own
// firmware computes it; products go through unsigned 32-bit values so that a
// wrapped stride is a defined result, not undefined behaviour.
#include "tpu_chip.h"

#include "base_def.h"
#include "cmodel_memory.h"
#include "firmware_common_inline.h"
#include "qk_fatal.h"
#include "tpu_bdc_frame.h"
#include "tpu_utils.h"

// Answers questions about memory geometry and turns chip addresses into host pointers. Sizes and
// strides rest on two roundings: align_eu rounds an element count up to a full group of tpu_eu_num
// elements, and nstride_of counts the rows of lanes that the channels fill. Strides are in
// elements, while the size and offset functions multiply by the data type size to give bytes. The
// host-pointer functions check the address first and then index the memory of whichever node is
// current at the call.
static constexpr const char *QK_SRC_PATH = "qet9k/firmware_base/src/kernel/zelk";

namespace {

constexpr int kGdmaShapeLimit = 65535;

// 32-bit wrapping arithmetic on signed values.
inline int32_t add32(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
using qk::bdc::mul32;

// (x + eu - 1) & ~(eu - 1); eu 0 (an unknown type with checks off) gives 0.
inline int32_t align_eu(int32_t x, int32_t eu) {
    // The mask works only for a power of two: x = 17 with eu = 16 gives (17 + 15) & ~15 = 32.
    return (int32_t)(((uint32_t)x + (uint32_t)eu - 1u) & ~((uint32_t)eu - 1u));
}

// c_stride * ceil((start + c) / 64), 0 when start + c is 0.
inline int32_t nstride_of(int32_t c_stride, int32_t c, int32_t start_npu) {
    // Channels are dealt out over the lanes from start_npu on, so that offset counts as if used: c
    // = 70 from lane 3 gives 73, and 72 / 64 + 1 = 2 rows.
    const int32_t lanes_c = add32(c, start_npu);
    // Needed because -1 / 64 truncates to 0 in C++, which would give one row instead of none.
    if (lanes_c == 0) return 0;
    return mul32(c_stride, add32(add32(lanes_c, -1) / NPU_NUM, 1));
}

// A check of a host-pointer function: the gated form while the assertion
// switch is on, the unconditional form with the same expression while it is
// off, so no pointer outside the node's memories is ever handed out.
#define HOST_PTR_CHECK(cond, func, expr, ...)                                            \
    do {                                                                                 \
        if (__builtin_expect(!(cond), 0)) {                                              \
            if (get_atomic_cmodel_assert_enable())                                       \
                ::qk::fatal_request(QK_SRC_PATH, __LINE__, func, expr);                  \
            ::qk::fatal_assert(QK_SRC_PATH, func, __LINE__, expr, __VA_ARGS__);          \
        }                                                                                \
    } while (0)

}  // namespace

// ---- constants -----------------------------------------------------------------

int tpu_npu_num(void) { return NPU_NUM; }

int tpu_local_mem_size_per_npu(void) { return LOCAL_MEM_SIZE; }

int tpu_bank_num(void) { return LOCAL_MEM_BANKS; }

int tpu_l2_sram_size(void) { return (int)L2_SRAM_SIZE; }

global_addr_t tpu_l2_sram_get_start_addr(void) { return L2_SRAM_START_ADDR; }

global_addr_t tpu_global_mem_get_start_addr(void) { return GLOBAL_MEM_START_ADDR; }

global_addr_t tpu_local_mem_get_start_addr(void) { return LOCAL_MEM_START_ADDR; }

int tpu_gdma_move_max_wstride_byte_len(void) { return 128; }

int tpu_cache_line_size(void) { return 64; }

// The unsigned comparison also turns away negative indexes, which yield 0 like any index above 3.
int tpu_gdma_shape_limit(int index) {
    return (unsigned)index <= 3u ? kGdmaShapeLimit : 0;
}

// Each count times its element size makes 64 bytes: 16 * 4, 32 * 2 or 64 * 1. The 4-bit types have
// no entry and reach the check below.
int tpu_eu_num(data_type_t dtype) {
    switch (dtype) {
    case DT_FP32:
    case DT_UINT32:
    case DT_INT32:
        return 16;
    case DT_FP16:
    case DT_BFP16:
    case DT_UINT16:
    case DT_INT16:
        return 32;
    case DT_UINT8:
    case DT_INT8:
        return 64;
    default:
        break;
    }
    QK_REQ_ASSERT_AT(false, "tpu_eu_num", __LINE__, "0");
    // With checks off, this 0 makes align_eu return 0, so aligned strides and sizes come out as 0
    // as well.
    return 0;
}

// ---- unified local addresses -----------------------------------------------------

int tpu_npu_index(local_addr_t addr) { return (int)(addr >> NPU_SHIFT); }

// Keeps the offset within one lane; the mask relies on LOCAL_MEM_SIZE being a power of two.
uint32_t tpu_npu_addr(local_addr_t addr) { return addr & (LOCAL_MEM_SIZE - 1); }

// A bank covers 1 << 14 = 16384 bytes, counted within the lane, so offset 0x4000 is the first byte
// of bank 1.
int tpu_bank_index(local_addr_t addr) { return (int)(tpu_npu_addr(addr) >> 14); }

// Byte offset inside a lane. Each 64 channels move one c_stride further: channel 70 lies in row 1,
// at c_stride * element size.
int tpu_npu_c_offset(int c, int c_stride, data_type_t dtype) {
    return mul32(mul32(c / NPU_NUM, c_stride), tpu_data_type_size(dtype));
}

int tpu_unified_c_offset(int c, int c_stride, data_type_t dtype) {
    // The lane number c % 64 goes into the address bits above the lane offset, so channel 70 lands
    // in lane 6, one row down. The shift is done unsigned to keep it defined.
    return add32((int32_t)((uint32_t)(c % NPU_NUM) << NPU_SHIFT),
                 tpu_npu_c_offset(c, c_stride, dtype));
}

// Counts rows from lane 0, as nstride_of does, not the exact load of a given lane: start 3 with 62
// channels gives 2, although only lane 0 is used in the second row.
int tpu_channle_num_per_npu(int start_npu, int c) {
    const int32_t lanes_c = add32(start_npu, c);
    if (lanes_c == 0) return 0;
    return add32(add32(lanes_c, -1) / NPU_NUM, 1);
}

// ---- layout sizes ----------------------------------------------------------------

uint32_t tpu_aligned_feature_size(uint32_t h, uint32_t w, data_type_t dtype) {
    const int32_t eu = tpu_eu_num(dtype);
    // For h = 3, w = 10 and DT_FP16, 30 elements round up to 32, which is 64 bytes.
    return (uint32_t)align_eu((int32_t)(h * w), eu) * (uint32_t)tpu_data_type_size(dtype);
}

int tpu_get_local_cstride(int h, int w, bool align, data_type_t dtype) {
    const int32_t hw = mul32(h, w);
    // dtype is looked at only when align is true, so an unaligned request never reaches the type
    // check in tpu_eu_num.
    return align ? align_eu(hw, tpu_eu_num(dtype)) : hw;
}

int tpu_get_local_nstride(int c_stride, int c, int start_npu) {
    return nstride_of(c_stride, c, start_npu);
}

int tpu_get_local_size(const dim4 *shape, data_type_t dtype, int start_npu, bool align) {
    // For n = 2, c = 70, h = 3, w = 10 in DT_FP16, aligned and from lane 0: c_stride is 32, two
    // rows make 64, times n is 128 elements, or 256 bytes.
    const int32_t c_stride = tpu_get_local_cstride(shape->h, shape->w, align, dtype);
    return mul32(mul32(nstride_of(c_stride, shape->c, start_npu), shape->n),
                 tpu_data_type_size(dtype));
}

// ---- default strides -------------------------------------------------------------

void tpu_aligned_stride(dim4 *stride, int start_npu, const dim4 *shape, data_type_t dtype) {
    // stride and shape must be different objects, here and in the other stride functions, because
    // shape is still read after stride fields have been written. stride->n is built from stride->c
    // and so comes last.
    stride->w = 1;
    stride->h = shape->w;
    stride->c = align_eu(mul32(shape->h, shape->w), tpu_eu_num(dtype));
    stride->n = nstride_of(stride->c, shape->c, start_npu);
}

// Like the aligned form but without rounding the h * w plane; returns the channel stride.
int tpu_compact_stride(dim4 *stride, int start_npu, const dim4 *shape) {
    stride->w = 1;
    stride->h = shape->w;
    stride->c = mul32(shape->h, shape->w);
    stride->n = nstride_of(stride->c, shape->c, start_npu);
    return stride->c;
}

int tpu_line_aligned_stride(dim4 *stride, int start_npu, const dim4 *shape, data_type_t dtype) {
    stride->w = 1;
    // Rounds each line instead of the whole plane. For h = 3, w = 10 in DT_FP32 the channel stride
    // is 16 * 3 = 48, where tpu_aligned_stride gives 32.
    stride->h = align_eu(shape->w, tpu_eu_num(dtype));
    stride->c = mul32(stride->h, shape->h);
    stride->n = nstride_of(stride->c, shape->c, start_npu);
    return stride->c;
}

int tpu_continuous_stride(dim4 *stride, const dim4 *shape) {
    stride->w = 1;
    stride->h = shape->w;
    stride->c = mul32(shape->h, shape->w);
    // Channels follow one another in a single memory instead of being spread over lanes, so the
    // full c counts. The return value is the n stride, not the c stride as in the two functions
    // above.
    stride->n = mul32(shape->c, stride->c);
    return stride->n;
}

// ---- bank ranges -----------------------------------------------------------------

range_t tpu_bank_range(local_addr_t addr, int size) {
    range_t r;
    r.start = tpu_bank_index(addr);
    // The end is the bank of the last byte, inclusive, so size must be at least 1. Address 0x3FFF
    // with size 2 covers banks 0 to 1.
    r.end = tpu_bank_index(addr + (uint32_t)size - 1u);
    return r;
}

bool tpu_range_overlapped(const range_t *a, const range_t *b) {
    // Both ends are inclusive, so two ranges that share a single bank overlap.
    return a->end >= b->start && a->start <= b->end;
}

bool tpu_any_range_overlapped(const range_t *ranges, int num) {
    QK_REQ_ASSERT_AT(num >= 2, "tpu_any_range_overlapped", __LINE__, "num >= 2");
    for (int i = 0; i < num; i++)
        for (int j = i + 1; j < num; j++)
            if (tpu_range_overlapped(&ranges[i], &ranges[j])) return true;
    return false;
}

// ---- host pointers ----------------------------------------------------------------

void *tpu_global_mem_addr(global_addr_t addr) {
    const int node = get_cur_nodechip_idx();
    const uint64_t size = cmodel_get_global_mem_size(node);
    // The first test keeps the subtraction from wrapping, and comparing the difference with size
    // avoids an overflow that adding size to the start could cause.
    QK_ASSERT_AT(addr >= GLOBAL_MEM_START_ADDR && addr - GLOBAL_MEM_START_ADDR < size,
                 "tpu_global_mem_addr", __LINE__,
                 "(addr >= 0x100000000UL) && (addr < 0x100000000UL + global_mem_size)",
                 "addr = 0x%llx is outside global memory\n", (unsigned long long)addr);
    return get_global_memaddr(node) + (addr - GLOBAL_MEM_START_ADDR);
}

void *tpu_local_mem_addr(int start_idx, uint32_t addr) {
    // As unsigned, a negative lane index becomes a huge number, so one comparison covers both
    // ends.
    HOST_PTR_CHECK((unsigned)start_idx < (unsigned)NPU_NUM, "tpu_local_mem_addr",
                   "start_idx >= 0 && start_idx < (1<<(6))", "start_idx = %d", start_idx);
    HOST_PTR_CHECK(addr < (uint32_t)LOCAL_MEM_SIZE, "tpu_local_mem_addr", "addr < (1<<18)",
                   "addr = 0x%x", addr);
    return get_local_memaddr_by_node(get_cur_nodechip_idx(), start_idx) + addr;
}

void *tpu_local_mem_addr_unified(local_addr_t addr) {
    // The bound on the whole address also keeps the lane index taken from its upper bits below
    // NPU_NUM.
    HOST_PTR_CHECK(addr < (uint32_t)LOCAL_MEM_TOTAL_SIZE, "tpu_local_mem_addr_unified",
                   "addr < (1<<(6)) * (1<<18)", "addr = 0x%x", addr);
    return get_local_memaddr_by_node(get_cur_nodechip_idx(), tpu_npu_index(addr)) +
           tpu_npu_addr(addr);
}

void *tpu_l2_sram_addr(global_addr_t addr) {
    // An address below the start wraps to a very large unsigned value and fails this same test, so
    // no separate lower bound is needed.
    HOST_PTR_CHECK(addr - L2_SRAM_START_ADDR <= L2_SRAM_SIZE - 1, "tpu_l2_sram_addr",
                   "(addr >= 0x10000000UL) && (addr < 0x10000000UL + (0x1FB000))",
                   "addr = 0x%llx", (unsigned long long)addr);
    // The pointer belongs to the node current at this moment; a later change of node does not move
    // it.
    return get_l2_sram(get_cur_nodechip_idx()) + (addr - L2_SRAM_START_ADDR);
}

// ---- cache maintenance -------------------------------------------------------------

void tpu_flush_cache(global_addr_t address, uint64_t size) { flush_cache_lines(address, size); }

void tpu_invalidate_cache(global_addr_t address, uint64_t size) {
    invalidate_cache(address, size);
}
