/*
 * A command starts as zeroed words with two fields preset, and chained setters fill in the rest
 * through one field writer. Tests place operands with the base addresses and the lane helper, and
 * put the same addresses into the command and into the typed reads and writes, which copy bytes
 * through a host pointer.
 */
#ifndef QK_TESTS_DMA_TEST_CMDS_H
#define QK_TESTS_DMA_TEST_CMDS_H

// DMA command words built field by field for the DMA model tests, and
// device-memory access by address.

#include <cstdint>
#include <cstring>

#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"

namespace dma_test {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kLocal = 0x8000000ull;
constexpr uint64_t kL2 = 0x10000000ull;
constexpr uint64_t kLane = 0x40000;
constexpr uint64_t kGlobalSize = 8 << 20;
constexpr uint64_t kAllLanes = ~0ull;

// The offset must stay below kLane (1 << 18), or its upper bits are ORed into the lane number.
// Lane 2, offset 0x10 gives 0x8080010.
inline uint64_t laddr(uint64_t lane, uint64_t off) { return kLocal | lane << 18 | off; }

// ---------------------------------------------------------------------------
// Command words.

struct Dma {
    uint32_t w[24] = {};
    Dma() {
        set(GDMA_DEP_EN, 1);
        set(GDMA_LANE_MASK, kAllLanes);
    }
    // Returns the command itself so that calls chain.
    Dma &set(uint32_t id, uint64_t v) {
        set_reg_id_val(w, id, v);
        return *this;
    }
    // The address spans two fields: kGlobal + 0x10 stores 0x10 in the low one and 1 in the high
    // one.
    Dma &src(uint64_t a) {
        set(GDMA_SRC_ADDR_L32, a & 0xffffffff);
        return set(GDMA_SRC_ADDR_H8, a >> 32);
    }
    Dma &dst(uint64_t a) {
        set(GDMA_DST_ADDR_L32, a & 0xffffffff);
        return set(GDMA_DST_ADDR_H8, a >> 32);
    }
    Dma &third(uint64_t a) {
        set(GDMA_THIRD_ADDR_L32, a & 0xffffffff);
        return set(GDMA_THIRD_ADDR_H8, a >> 32);
    }
    Dma &type(uint32_t func, uint32_t sf, uint32_t fmt) {
        set(GDMA_FUNC_F, func);
        set(GDMA_SPECIAL_FUNC, sf);
        return set(GDMA_SRC_FORMAT, fmt);
    }
    Dma &src_shape(uint32_t n, uint32_t c, uint32_t h, uint32_t w_) {
        set(GDMA_SRC_N, n).set(GDMA_SRC_C, c).set(GDMA_SRC_H, h);
        return set(GDMA_SRC_W, w_);
    }
    Dma &dst_shape(uint32_t n, uint32_t c, uint32_t h, uint32_t w_) {
        set(GDMA_DST_N, n).set(GDMA_DST_C, c).set(GDMA_DST_H, h);
        return set(GDMA_DST_W, w_);
    }
    Dma &src_strides(uint32_t n, uint32_t c, uint32_t h, uint32_t w_) {
        set(GDMA_SRC_NSTRIDE, n).set(GDMA_SRC_CSTRIDE, c).set(GDMA_SRC_HSTRIDE, h);
        return set(GDMA_SRC_WSTRIDE, w_);
    }
    Dma &dst_strides(uint32_t n, uint32_t c, uint32_t h, uint32_t w_) {
        set(GDMA_DST_NSTRIDE, n).set(GDMA_DST_CSTRIDE, c).set(GDMA_DST_HSTRIDE, h);
        return set(GDMA_DST_WSTRIDE, w_);
    }
};

// Any code other than 0, 2 and 4 counts as two bytes.
inline uint32_t bytes_of(uint32_t fmt) { return fmt == 0 ? 1 : (fmt == 2 || fmt == 4) ? 4 : 2; }

inline uint8_t *dev(uint64_t addr) { return get_continuous_mem_ptr(0, addr); }

// T can't be deduced and must be named; memcpy lets the address be unaligned for T.
template <typename T>
T rd(uint64_t addr) {
    T v;
    memcpy(&v, dev(addr), sizeof(T));
    return v;
}

// The value's type sets the width: a plain int literal writes four bytes, so cast it for narrower
// elements.
template <typename T>
void wr(uint64_t addr, T v) {
    memcpy(dev(addr), &v, sizeof(T));
}

}  // namespace dma_test

#endif
