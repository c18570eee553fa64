// Field elements of BLS12-381's scalar field in limb planes, and arithmetic
// modulo r built from tensor-engine integer and bit operations: multi-limb
// add, subtract, multiply and multiply-accumulate with explicit carries,
// modular addition and Montgomery multiplication with 16-bit digits.
#include "nodechip_fr.h"

#include "nodechip_column_hash.h"
#include "qk_fatal.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_int.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_fr";

// Limbs run from least to most significant. Limb 0 is 1, which the reduction steps rely on, and
// the top limb 0x73ed is below 0x8000, so 2r still fits in 256 bits.
const uint16_t BLS12_381_r[16] = {0x0001, 0x0000, 0xffff, 0xffff, 0x5bfe, 0xfffe, 0xa402, 0x53bd,
                                  0xd805, 0x09a1, 0xd808, 0x3339, 0x7d48, 0x299d, 0xa753, 0x73ed};
// This is 2^512 mod r. A Montgomery product with it turns a plain x into x times 2^256 mod r.
const uint16_t BLS12_381_RR[16] = {0x9c6d, 0xf3f2, 0xe990, 0xc999, 0x5c23, 0x8792, 0xedcb, 0x2b6c,
                                   0x398f, 0x7254, 0x1496, 0x05d3, 0xff11, 0x9f59, 0xd9d9, 0x0748};
// The Montgomery constant -r^-1 mod 2^16. Since r is 1 modulo 2^16, its inverse is 1 and the
// negated value is 0xffff.
const uint32_t U16_R0 = 0xffff;
// Serves both as limb 0 of r in the reductions and as the mask that isolates a borrow bit.
const uint32_t U16_0x1 = 1;
const uint32_t U16_0x0 = 0;

namespace {

// The passes below write their result here without taking it as a parameter, and select() destroys
// it, so callers can keep nothing at this address across a call.
constexpr local_addr_t M = 0;  // the work element array

// One operand: address, explicit strides (null: aligned) and type.
struct op {
    local_addr_t addr;
    // Usually points into the geom that built the operand, so that geom must outlive it.
    const dim4 *stride;
    data_type_t dtype;
};

// The sizes and views of one call: n elements, W hashes per lane.
struct geom {
    int n, W;
    // Bytes per lane of one row of W 16-bit or 32-bit values, rounded up to 64. For W = 40 they
    // are 128 and 192. They must stay declared before the strides, which are initialised from
    // them.
    uint32_t a2, a4;
    dim4 shape;        // (n, L, 1, W)
    // Strides count 16-bit elements, so 8 * a2 elements are 16 * a2 bytes, the size of one
    // element's 16 limb planes.
    dim4 limb_stride;  // one element from one n to the next
    // A step of 2 along W visits every other 16-bit half, so a 32-bit plane can be split into low
    // halves and carries without a shift.
    dim4 half_stride;  // 16-bit halves of 32-bit words
    // The zero stride along W repeats one constant limb for all W hashes, and 16 elements along n
    // reach the next 32-byte entry.
    dim4 row_stride;   // one 32-byte entry of a constant row per n
    dim4 one_stride;   // the same element for every n

    geom(int n_, int W_)
        : n(n_),
          W(W_),
          a2((2u * W_ + 63) & ~63u),
          a4((4u * W_ + 63) & ~63u),
          shape{n_, tpu_npu_num(), 1, W_},
          limb_stride{(int)(8 * a2), 0, 0, 1},
          half_stride{(int)(a4 / 2), 0, 0, 2},
          row_stride{16, 0, 0, 0},
          one_stride{0, 0, 0, 1} {}

    uint32_t NS() const { return 16 * a2; }
    // Limb i of an element array (limb view).
    op limb(local_addr_t base, int i) const {
        // With several elements the same limb of the next n lies a whole element away, which the
        // aligned layout cannot express. With n = 1 the aligned layout is enough.
        return {base + i * a2, n > 1 ? &limb_stride : nullptr, DT_UINT16};
    }
    op p16(local_addr_t a, data_type_t dt = DT_UINT16) const { return {a, nullptr, dt}; }
    op p32(local_addr_t a, data_type_t dt = DT_UINT32) const { return {a, nullptr, dt}; }
    op lo(local_addr_t a, data_type_t dt = DT_UINT16) const { return {a, &half_stride, dt}; }
    // The upper half of a little-endian 32-bit word starts two bytes in. Read as DT_INT16 it gives
    // a signed carry.
    op hi(local_addr_t a, data_type_t dt = DT_UINT16) const { return {a + 2, &half_stride, dt}; }
};

// A multi-limb operand: limb i at base + i * step.
struct limbs {
    local_addr_t base;
    uint32_t step;
    const dim4 *stride;
    op at(int i) const { return {base + i * step, stride, DT_UINT16}; }
};

limbs elements(const geom &g, local_addr_t base) {
    return {base, g.a2, g.n > 1 ? &g.limb_stride : nullptr};
}
// Limbs of a constant row are adjacent 16-bit values, hence the step of 2 bytes. The stride is
// needed even for n = 1, because it does the broadcast along W.
limbs row(const geom &g, local_addr_t base) { return {base, 2, &g.row_stride}; }

// A 16-bit second operand per limb: a tensor or an immediate.
struct digit {
    bool imm;
    uint16_t value;
    op plane;
};
digit imm(uint16_t v) { return {true, v, {}}; }
digit plane(op p) { return {false, 0, p}; }

scalar_t u16(uint32_t v) {
    scalar_t s;
    s.u32 = v & 0xffff;
    return s;
}

// ---- single commands ---------------------------------------------------------

void add(const geom &g, op d, op a, op b) {
    tpu_bdc_int_add(d.addr, a.addr, b.addr, &g.shape, d.stride, a.stride, b.stride, d.dtype,
                    a.dtype, b.dtype, 0, RM_HALF_TO_EVEN, false);
}
void sub(const geom &g, op d, op a, op b) {
    tpu_bdc_int_sub(d.addr, a.addr, b.addr, &g.shape, d.stride, a.stride, b.stride, d.dtype,
                    a.dtype, b.dtype, 0, RM_HALF_TO_EVEN, false);
}
void add_C(const geom &g, op d, op a, uint32_t k) {
    tpu_bdc_int_add_C(d.addr, a.addr, u16(k), &g.shape, d.stride, a.stride, d.dtype, a.dtype,
                      DT_UINT16, 0, RM_HALF_TO_EVEN, false);
}
void sub_C(const geom &g, op d, op a, uint32_t k) {
    tpu_bdc_int_sub_C(d.addr, a.addr, u16(k), &g.shape, d.stride, a.stride, d.dtype, a.dtype,
                      DT_UINT16, 0, RM_HALF_TO_EVEN, false);
}
void C_sub(const geom &g, op d, uint32_t k, op a) {
    tpu_bdc_int_C_sub(d.addr, a.addr, u16(k), &g.shape, d.stride, a.stride, d.dtype, a.dtype,
                      DT_UINT16, 0, RM_HALF_TO_EVEN, false);
}
// Saturation is off, so a 16-bit destination keeps the product modulo 2^16. The computation of q
// depends on that wrap.
void mul_C(const geom &g, op d, op a, uint32_t k) {
    tpu_bdc_int_mul_C(d.addr, a.addr, u16(k), &g.shape, d.stride, a.stride, d.dtype, a.dtype,
                      DT_UINT16, 0, RM_HALF_TO_EVEN, false);
}
// d = a x (digit); 32-bit d.
void mul(const geom &g, op d, op a, const digit &y) {
    // An immediate digit leaves the plane operand empty, so the tensor command below must not be
    // reached with one.
    if (y.imm) {
        mul_C(g, d, a, y.value);
        return;
    }
    tpu_bdc_int_mul(d.addr, a.addr, y.plane.addr, &g.shape, d.stride, a.stride, y.plane.stride,
                    d.dtype, a.dtype, y.plane.dtype, 0, RM_HALF_TO_EVEN, false);
}
// d = a + (digit) or a + b: the 32-bit sum of two 16-bit limbs.
void add(const geom &g, op d, op a, const digit &b) {
    if (b.imm) {
        add_C(g, d, a, b.value);
        return;
    }
    add(g, d, a, b.plane);
}
void cpy(const geom &g, op d, op a) {
    tpu_bdc_cpy(d.addr, a.addr, &g.shape, d.stride, a.stride, d.dtype);
}

// q = low 16 bits of limb 0 of M times -r^-1.
void factor(const geom &g, local_addr_t q) { mul_C(g, g.p16(q), g.limb(M, 0), U16_R0); }

// ---- multi-limb passes ---------------------------------------------------------

// Second generation: cur alternates T0 (even limbs) and T1 (odd limbs).
local_addr_t cur_of(int i, local_addr_t T0, local_addr_t T1) { return i % 2 ? T1 : T0; }

// The second-generation carry chain into M: limb i forms its 32-bit partial
// in cur with form(i, cur), adds the carry from the high half of prev and
// keeps the low half; the carry out of limb 15 lands packed at T0.
template <typename Form>
void chain_v2(const geom &g, local_addr_t T0, local_addr_t T1, Form form) {
    for (int i = 0; i < 16; i++) {
        // Passing i + 1 to cur_of yields the other plane. Writing the new partial there leaves the
        // previous carry readable in place, which saves the carry copy that chain() makes for each
        // limb.
        const local_addr_t cur = cur_of(i, T0, T1), prev = cur_of(i + 1, T0, T1);
        form(i, g.p32(cur));
        // The sum cannot overflow 32 bits even for a multiply-accumulate: 0xffff * 0xffff + 0xffff
        // is 0xffff0000, and a carry of at most 0xffff brings it to 0xffffffff.
        if (i > 0) add(g, g.p32(cur), g.p32(cur), g.hi(prev));
        // Limb i of M is written only after form() has read limb i of its inputs, so a sum may
        // take M itself as an operand.
        cpy(g, g.limb(M, i), g.lo(cur));
    }
    // Limb 15 is odd, so its partial is in T1 and T0 is free to be overwritten. T0 now holds
    // 16-bit values and must no longer be read as a 32-bit plane.
    cpy(g, g.p16(T0), g.hi(T1));
}

// The first-generation chain: one 32-bit partial T, the carry copied into
// the 16-bit plane C after every limb.
template <typename Form>
void chain(const geom &g, local_addr_t C, local_addr_t T, Form form) {
    for (int i = 0; i < 16; i++) {
        form(i, g.p32(T));
        if (i > 0) add(g, g.p32(T), g.p32(T), g.p16(C));
        cpy(g, g.limb(M, i), g.lo(T));
        // The carry must leave T before the next form() call overwrites it.
        cpy(g, g.p16(C), g.hi(T));
    }
}

// The second operand of a limb sum: an operand (B) or immediates (k).
digit addend(const limbs *B, const uint16_t *k, int i) { return B ? plane(B->at(i)) : imm(k[i]); }

// M = X x y; limb 16 packed at T0.
void mul_pass_v2(const geom &g, local_addr_t T0, const limbs &X, const digit &y, local_addr_t T1) {
    chain_v2(g, T0, T1, [&](int i, op cur) { mul(g, cur, X.at(i), y); });
}

// M = M + X x y; limb 16 packed at T0.
void mac_pass_v2(const geom &g, local_addr_t T0, const limbs &X, const digit &y, local_addr_t T1) {
    chain_v2(g, T0, T1, [&](int i, op cur) {
        mul(g, cur, X.at(i), y);
        // The old limb of M is added before chain_v2 stores the new one, so the accumulation works
        // in place.
        add(g, cur, cur, g.limb(M, i));
    });
}

// M = A + (B or k); carry out packed at C.
void sum_pass_v2(const geom &g, local_addr_t C, const limbs &A, const limbs *B, const uint16_t *k,
                 local_addr_t T) {
    // C doubles as the 32-bit partial of the even limbs, so it needs room for a 32-bit plane
    // although the carry left there is 16-bit.
    chain_v2(g, C, T, [&](int i, op cur) { add(g, cur, A.at(i), addend(B, k, i)); });
}

// M = A + (B or k); carry out in the 16-bit C.
void sum_pass(const geom &g, local_addr_t C, const limbs &A, const limbs *B, const uint16_t *k,
              local_addr_t T) {
    chain(g, C, T, [&](int i, op cur) { add(g, cur, A.at(i), addend(B, k, i)); });
}

// M = X x y; limb 16 in the 16-bit C.
void mul_pass(const geom &g, local_addr_t C, const limbs &X, const digit &y, local_addr_t T) {
    chain(g, C, T, [&](int i, op cur) { mul(g, cur, X.at(i), y); });
}

// Writes M - r modulo 2^256 to R and leaves the final borrow in B, which is 1 exactly when M is
// below r. M stays intact for select().
void sub_r(const geom &g, local_addr_t R, local_addr_t B, local_addr_t T) {
    for (int i = 0; i < 16; i++) {
        sub_C(g, g.p32(T, DT_INT32), g.limb(M, i), BLS12_381_r[i]);
        if (i > 0) sub(g, g.p32(T, DT_INT32), g.p32(T, DT_INT32), g.p16(B));
        cpy(g, g.limb(R, i), g.lo(T));
        // A negative difference has all ones in its high half, so one bit is enough for the
        // borrow. For example 0 - 1 is 0xffffffff: limb 0xffff, borrow 1.
        tpu_bdc_and_C(B, T + 2, u16(U16_0x1), &g.shape, nullptr, &g.half_stride, DT_UINT16);
    }
}

// Same result as sub_r, but the borrow travels as a signed high half between two alternating
// 32-bit planes, and only the last one is reduced to 0 or 1 in T0.
void sub_r_v2(const geom &g, local_addr_t R, local_addr_t T0, local_addr_t T1) {
    for (int i = 0; i < 16; i++) {
        const local_addr_t cur = cur_of(i, T0, T1), prev = cur_of(i + 1, T0, T1);
        sub_C(g, g.p32(cur, DT_INT32), g.limb(M, i), BLS12_381_r[i]);
        // Read as int16 the high half is 0 or -1, so adding it subtracts the borrow.
        if (i > 0) add(g, g.p32(cur, DT_INT32), g.p32(cur, DT_INT32), g.hi(prev, DT_INT16));
        cpy(g, g.limb(R, i), g.lo(cur));
    }
    tpu_bdc_and_C(T0, T1 + 2, u16(U16_0x1), &g.shape, nullptr, &g.half_stride, DT_UINT16);
}

// Computes R = (M and B) or (R and not B). B must be 0xffff to keep M or 0 to keep R, as any other
// value would mix bits of both. M and B are both overwritten.
void select(const geom &g, local_addr_t R, local_addr_t B) {
    // The 16 limb planes are handled as 16 rows of channels per lane, so one command covers the
    // whole element.
    const dim4 whole = {g.n, 16 * tpu_npu_num(), 1, g.W};
    // The zero channel stride applies the single mask row to all 16 limbs.
    const dim4 mask_stride = {(int)(g.a2 / 2), 0, 0, 1};
    tpu_bdc_and(M, M, B, &whole, nullptr, nullptr, &mask_stride, DT_UINT16);
    tpu_bdc_not(B, B, &g.shape, nullptr, nullptr, DT_UINT16);
    tpu_bdc_and(R, R, B, &whole, nullptr, nullptr, &mask_stride, DT_UINT16);
    tpu_bdc_or(R, R, M, &whole, nullptr, nullptr, nullptr, DT_UINT16);
}

// Adds q times limbs 1 to 15 of r to A and stores the result one limb lower, which is the division
// by 2^16. A must point at limb 1 of the source, and C must hold the carry out of limb 0 on entry.
// On exit C holds the carry into the new limb 15.
void mac_r(const geom &g, local_addr_t C, local_addr_t q, const limbs &A, local_addr_t T) {
    for (int j = 1; j < 16; j++) {
        mul_C(g, g.p32(T), g.p16(q), BLS12_381_r[j]);
        add(g, g.p32(T), g.p32(T), A.at(j - 1));
        add(g, g.p32(T), g.p32(T), g.p16(C));
        // Limb j of the source was read just above and only limb j - 1 is written, so the shift is
        // valid when A is M plus one limb.
        cpy(g, g.limb(M, j - 1), g.lo(T));
        cpy(g, g.p16(C), g.hi(T));
    }
}

// Takes the incoming carry from the high halves of T0, so on entry T0 must be the 32-bit sum of
// limb 0 rather than a packed carry.
void mac_r_v2(const geom &g, local_addr_t T0, local_addr_t q, const limbs &A, local_addr_t T1) {
    for (int j = 1; j < 16; j++) {
        const local_addr_t cur = j % 2 ? T1 : T0, prev = j % 2 ? T0 : T1;
        mul_C(g, g.p32(cur), g.p16(q), BLS12_381_r[j]);
        add(g, g.p32(cur), g.p32(cur), A.at(j - 1));
        add(g, g.p32(cur), g.p32(cur), g.hi(prev));
        cpy(g, g.limb(M, j - 1), g.lo(cur));
    }
    // Only the low halves of T0 are replaced. The high halves still hold an older partial, so
    // callers must read the result through lo() and not as 32-bit words.
    cpy(g, g.lo(T0), g.hi(T1));
}

// ---- modular operations ------------------------------------------------------------

// R = (sum in M, carry C) mod r: subtract r, mask = carry - borrow, select.
void add_tail(const geom &g, local_addr_t R, local_addr_t C, local_addr_t B, local_addr_t T,
              bool v2) {
    // In the second generation B is also a 32-bit partial and needs that much room.
    if (v2)
        sub_r_v2(g, R, B, T);
    else
        sub_r(g, R, B, T);
    // No carry and a borrow gives -1, or 0xffff, so the sum was below r and M is kept. Equal carry
    // and borrow give 0 and select the difference. Operands below r sum to less than 2r, so a
    // carry without a borrow does not arise.
    sub(g, g.p16(C, DT_INT16), g.p16(C), g.p16(B));
    select(g, R, C);
}

// The digit y_j of the second factor.
struct factor2 {
    limbs src;          // an element array or a constant row
    const uint16_t *k;  // or immediates
    digit at(int j) const { return k ? imm(k[j]) : plane(src.at(j)); }
};

// Montgomery product, second generation: 16 rounds of X y_j + q r shifted
// by one limb, then one conditional subtraction of r.
void mont_v2(const geom &g, local_addr_t R, const limbs &X, const factor2 &Y, local_addr_t T0,
             local_addr_t q, local_addr_t Q, local_addr_t T2) {
    // The result is X times Y times 2^-256 mod r. With X below r the running value is below 2r
    // after each round, because (2r + (2^16 - 1) * 2r) / 2^16 is 2r. One subtraction at the end is
    // therefore enough.
    mul_pass_v2(g, T0, X, Y.at(0), T2);
    factor(g, q);
    for (int j = 1; j <= 16; j++) {
        // Multiplying by limb 0 of r, which is 1, only widens q to 32 bits.
        mul_C(g, g.p32(Q), g.p16(q), U16_0x1);
        // The low half becomes zero by the choice of q. For limb 0 equal to 5, q is 0xfffb and the
        // sum is 0x10000, so a carry of 1 moves on to limb 1.
        add(g, g.p32(Q), g.p32(Q), g.limb(M, 0));
        mac_r_v2(g, Q, q, elements(g, M + g.a2), T2);
        // After the first multiply pass T0 is a packed 16-bit limb 16, while later rounds leave it
        // as a 32-bit sum, so the operand type depends on j.
        add(g, g.p32(Q), j == 1 ? g.p16(T0) : g.p32(T0), g.lo(Q));
        cpy(g, g.limb(M, 15), g.lo(Q));
        // All 16 digits have been used. The high half of Q must survive until the mask is formed.
        if (j == 16) break;
        mac_pass_v2(g, T0, X, Y.at(j), T2);
        factor(g, q);
        // T0 is packed here, fresh from the multiply-accumulate, and the high half of Q still
        // holds the overflow of the previous round because that pass works only in T0 and T2.
        add(g, g.p32(Q), g.p16(T0), g.hi(Q));
        add(g, g.p32(T0), g.lo(Q), g.hi(Q));
    }
    sub_r_v2(g, R, T0, T2);
    // The overflow minus the borrow forms the same mask as in add_tail.
    sub(g, g.p16(q, DT_INT16), g.hi(Q), g.p16(T0));
    select(g, R, q);
}

// Montgomery product, first generation: limb 16 in K, the reduction carry
// in Cr, the bit above 2^256 in Ov.
void mont(const geom &g, local_addr_t R, const limbs &X, const factor2 &Y, local_addr_t K,
          local_addr_t q, local_addr_t Cr, local_addr_t Ov, local_addr_t Q, local_addr_t T) {
    // Follows the same rounds as mont_v2, but keeps limb 16, carry and overflow in separate
    // planes, so a single 32-bit partial T serves all passes.
    mul_pass(g, K, X, Y.at(0), T);
    factor(g, q);
    for (int j = 1; j <= 16; j++) {
        mul_C(g, g.p32(Q), g.p16(q), U16_0x1);
        add(g, g.p32(Q), g.p32(Q), g.limb(M, 0));
        cpy(g, g.p16(Cr), g.hi(Q));
        mac_r(g, Cr, q, elements(g, M + g.a2), T);
        add(g, g.p32(Q), g.p16(K), g.p16(Cr));
        // Ov has not been written before the end of round 1, so the first round must not read it.
        if (j > 1) add(g, g.p32(Q), g.p32(Q), g.p16(Ov));
        cpy(g, g.limb(M, 15), g.lo(Q));
        cpy(g, g.p16(Ov), g.hi(Q));
        if (j == 16) break;
        // This pass uses Cr as a 32-bit partial, so Cr needs 32-bit room here too. It then leaves
        // limb 16 packed there, as K still holds the old value.
        mac_pass_v2(g, Cr, X, Y.at(j), T);
        factor(g, q);
        add(g, g.p32(Q), g.p16(Cr), g.p16(Ov));
        cpy(g, g.p16(K), g.lo(Q));
        cpy(g, g.p16(Ov), g.hi(Q));
    }
    // K is no longer needed and is reused for the borrow.
    sub_r(g, R, K, T);
    sub(g, g.p16(Ov, DT_INT16), g.p16(Ov), g.p16(K));
    select(g, R, Ov);
}

// R receives the difference while M still holds the unreduced sum, and C keeps the carry while B
// collects the borrow, so neither pair may share an address.
void check_add(bool R_ok, bool CB_ok, const char *func, int line) {
    QK_REQ_ASSERT_AT(R_ok, func, line, "R != M");
    QK_REQ_ASSERT_AT(CB_ok, func, line + 1, "C != B");
}

// M is rewritten in every round while X and Y are read again in later rounds. R may equal X or Y,
// because it is written only after the last round.
void check_mul(bool ok, const char *func, int line) {
    QK_REQ_ASSERT_AT(ok, func, line, "M != R && M != X && M != Y");
}

void check_mul_C(bool ok, const char *func, int line) {
    QK_REQ_ASSERT_AT(ok, func, line, "M != R && M != X");
}

}  // namespace

// ---- limb planes ---------------------------------------------------------------------

void nodechip_u256_trans(local_addr_t X, int W, bool to_bytes) {
    const geom g(1, W);
    const int col = (int)(((32u * W + 63) & ~63u) / 2);
    // Here H walks the hashes and W the limbs, so limb i of hash h is found at X + i * a2 + 2 * h.
    const dim4 planes_stride = {(int)(8 * g.a2), 0, 1, (int)(g.a2 / 2)};
    // On the byte side each hash is 32 contiguous bytes, so the same limb sits at byte 32 * h + 2
    // * i.
    const dim4 bytes_stride = {col, 0, 16, 1};
    if (to_bytes) {
        const dim4 shape = {1, tpu_npu_num(), W, 16};
        // Address 0 is also M, so this direction overwrites the work element.
        tpu_bdc_cpy(0, X, &shape, &bytes_stride, &planes_stride, DT_UINT16);
        return;
    }
    // Loading converts 11 elements at once, whereas the way back handles one.
    const dim4 shape = {11, tpu_npu_num(), W, 16};
    tpu_bdc_cpy(X, 0, &shape, &planes_stride, &bytes_stride, DT_UINT16);
}

void nodechip_u256_set(local_addr_t R, int W) {
    const geom g(1, W);
    for (int i = 0; i < 16; i++)
        tpu_bdc_set_C(R + i * g.a2, u16(PH11_DT[0][i]), &g.shape, nullptr, DT_UINT16);
}

// B must already be an all-ones or all-zeros mask, and it comes back inverted.
void nodechip_u256_select(local_addr_t R, local_addr_t B, int n, int W) {
    select(geom(n, W), R, B);
}

void nodechip_u256_sub_C(local_addr_t R, local_addr_t B, local_addr_t T, int n, int W) {
    sub_r(geom(n, W), R, B, T);
}

void nodechip_u256_sub_C_v2(local_addr_t R, local_addr_t T0, local_addr_t T1, int n, int W) {
    sub_r_v2(geom(n, W), R, T0, T1);
}

// A is the address of limb 1 of the source and C carries in from limb 0, as mac_r() requires.
void nodechip_u240_mac_C(local_addr_t C, local_addr_t q, local_addr_t A, local_addr_t T, int n,
                         int W) {
    const geom g(n, W);
    mac_r(g, C, q, elements(g, A), T);
}

void nodechip_u240_mac_C_v2(local_addr_t T0, local_addr_t q, local_addr_t A, local_addr_t T1, int n,
                            int W) {
    const geom g(n, W);
    mac_r_v2(g, T0, q, elements(g, A), T1);
}

// Only one limb plane of Y is read. To multiply by digit j, pass the address of that limb.
void nodechip_u256_mul(local_addr_t C, local_addr_t X, local_addr_t Y, local_addr_t T, int n,
                       int W) {
    const geom g(n, W);
    mul_pass(g, C, elements(g, X), plane(g.limb(Y, 0)), T);
}

void nodechip_u256_mul_v2(local_addr_t T0, local_addr_t X, local_addr_t Y, local_addr_t T1, int n,
                          int W) {
    const geom g(n, W);
    mul_pass_v2(g, T0, elements(g, X), plane(g.limb(Y, 0)), T1);
}

void nodechip_u256_mul_C(local_addr_t C, local_addr_t X, local_addr_t T, uint16_t k, int n, int W) {
    const geom g(n, W);
    mul_pass(g, C, elements(g, X), imm(k), T);
}

void nodechip_u256_mul_C_v2(local_addr_t T0, local_addr_t X, local_addr_t T1, uint16_t k, int n,
                            int W) {
    const geom g(n, W);
    mul_pass_v2(g, T0, elements(g, X), imm(k), T1);
}

void nodechip_u256_mac_v2(local_addr_t T0, local_addr_t X, local_addr_t Y, local_addr_t T1, int n,
                          int W) {
    const geom g(n, W);
    mac_pass_v2(g, T0, elements(g, X), plane(g.limb(Y, 0)), T1);
}

// K is a row of constants, one 32-byte entry per n. The sum is left unreduced in M, with its carry
// in C.
void nodechip_u256_add_v3(local_addr_t C, local_addr_t A, local_addr_t K, local_addr_t T1, int n,
                          int W) {
    const geom g(n, W);
    const limbs k = row(g, K);
    sum_pass_v2(g, C, elements(g, A), &k, nullptr, T1);
}

// ---- modulo r ----------------------------------------------------------------------------

void nodechip_fr_add(local_addr_t R, local_addr_t A, local_addr_t B_op, local_addr_t C,
                     local_addr_t B, local_addr_t T, int n, int W) {
    check_add(R != M, C != B, __func__, 728);
    const geom g(n, W);
    const limbs b = elements(g, B_op);
    // R is not written before both operands have been consumed, so it may equal A or B_op.
    sum_pass(g, C, elements(g, A), &b, nullptr, T);
    add_tail(g, R, C, B, T, false);
}

void nodechip_fr_add_v2(local_addr_t R, local_addr_t A, local_addr_t B_op, local_addr_t C,
                        local_addr_t B, local_addr_t T, int n, int W) {
    check_add(R != M, C != B, __func__, 750);
    const geom g(n, W);
    const limbs b = elements(g, B_op);
    sum_pass_v2(g, C, elements(g, A), &b, nullptr, T);
    add_tail(g, R, C, B, T, true);
}

// Adds a different constant to each of the n elements, shared by all W hashes. The constants must
// be below r for a single subtraction to suffice.
void nodechip_fr_add_v3(local_addr_t R, local_addr_t A, local_addr_t K, local_addr_t C,
                        local_addr_t B, local_addr_t T, int n, int W) {
    check_add(R != M, C != B, __func__, 772);
    const geom g(n, W);
    const limbs k = row(g, K);
    sum_pass_v2(g, C, elements(g, A), &k, nullptr, T);
    add_tail(g, R, C, B, T, true);
}

// Takes the constant as 16 immediates, so it needs no constant row in local memory, and handles
// one element per hash.
void nodechip_fr_add_C(local_addr_t R, local_addr_t A, local_addr_t C, local_addr_t B,
                       local_addr_t T, const uint16_t *k, int W) {
    check_add(R != M, C != B, __func__, 794);
    const geom g(1, W);
    sum_pass(g, C, elements(g, A), nullptr, k, T);
    add_tail(g, R, C, B, T, false);
}

void nodechip_fr_add_C_v2(local_addr_t R, local_addr_t A, local_addr_t C, local_addr_t B,
                          local_addr_t T, const uint16_t *k, int W) {
    check_add(R != M, C != B, __func__, 816);
    const geom g(1, W);
    sum_pass_v2(g, C, elements(g, A), nullptr, k, T);
    add_tail(g, R, C, B, T, true);
}

void nodechip_fr_mul(local_addr_t R, local_addr_t X, local_addr_t Y, local_addr_t K, local_addr_t q,
                     local_addr_t Cr, local_addr_t Ov, local_addr_t Q, local_addr_t T, int n,
                     int W) {
    check_mul(M != R && M != X && M != Y, __func__, 841);
    const geom g(n, W);
    mont(g, R, elements(g, X), {elements(g, Y), nullptr}, K, q, Cr, Ov, Q, T);
}

void nodechip_fr_mul_v2(local_addr_t R, local_addr_t X, local_addr_t Y, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int n, int W) {
    check_mul(M != R && M != X && M != Y, __func__, 900);
    const geom g(n, W);
    mont_v2(g, R, elements(g, X), {elements(g, Y), nullptr}, T0, q, Q, T2);
}

// Multiplies 12 elements by 12 constants pairwise, entry n of K going with element n of X.
void nodechip_fr_mul_v3(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int W) {
    check_mul(M != R && M != X && M != K, __func__, 953);
    const geom g(12, W);
    mont_v2(g, R, elements(g, X), {row(g, K), nullptr}, T0, q, Q, T2);
}

void nodechip_fr_mul_v4(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int W) {
    check_mul(M != R && M != X && M != K, __func__, 1006);
    const geom g(11, W);
    // The zero stride along n feeds the same X to all 11 products, so R receives one element times
    // each of 11 constants.
    mont_v2(g, R, {X, g.a2, &g.one_stride}, {row(g, K), nullptr}, T0, q, Q, T2);
}

void nodechip_fr_mul_C(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t q,
                       local_addr_t Cr, local_addr_t Ov, local_addr_t Q, local_addr_t T,
                       const uint16_t *k, int n, int W) {
    check_mul_C(M != R && M != X, __func__, 1061);
    const geom g(n, W);
    // The empty source is never read, because at() returns immediates whenever k is set.
    mont(g, R, elements(g, X), {{}, k}, K, q, Cr, Ov, Q, T);
}

void nodechip_fr_mul_C_v2(local_addr_t R, local_addr_t X, local_addr_t T0, local_addr_t q,
                          local_addr_t Q, local_addr_t T2, const uint16_t *k, int n, int W) {
    check_mul_C(M != R && M != X, __func__, 1120);
    const geom g(n, W);
    mont_v2(g, R, elements(g, X), {{}, k}, T0, q, Q, T2);
}

// Multiplies by 2^-256 mod r, which leaves Montgomery form, using the 16 reduction steps without a
// multiplicand.
void nodechip_fr_into_repr(local_addr_t R, local_addr_t X, local_addr_t q, local_addr_t Cr,
                           local_addr_t Q, local_addr_t T, int W) {
    check_mul_C(M != R && M != X, __func__, 1190);
    const geom g(1, W);
    for (int round = 0; round < 16; round++) {
        // The first round reads X and writes the shifted result to M, so X itself is preserved and
        // later rounds run in place.
        const local_addr_t s = round == 0 ? X : M;
        mul_C(g, g.p16(q), g.limb(s, 0), U16_R0);
        mul_C(g, g.p32(Q), g.p16(q), U16_0x1);
        add(g, g.p32(Q), g.p32(Q), g.limb(s, 0));
        cpy(g, g.p16(Cr), g.hi(Q));
        mac_r(g, Cr, q, elements(g, s + g.a2), T);
        // Nothing is added above the old limb 15, so the carry out of the reduction is the
        // complete new top limb.
        cpy(g, g.limb(M, 15), g.p16(Cr));
    }
    // After 16 rounds the value is at most r, and one subtraction finishes the job. An input equal
    // to r stays r through the rounds and becomes 0 here.
    sub_r(g, R, Q, T);
    // There is no carry above 2^256 to include, so the mask is just the negated borrow: 1 becomes
    // 0xffff and keeps M.
    C_sub(g, g.p16(Q, DT_INT16), U16_0x0, g.p16(Q));
    select(g, R, Q);
}

void nodechip_fr_into_repr_v2(local_addr_t R, local_addr_t X, local_addr_t q, local_addr_t T0,
                              local_addr_t T1, int W) {
    check_mul_C(M != R && M != X, __func__, 1229);
    const geom g(1, W);
    for (int round = 0; round < 16; round++) {
        const local_addr_t s = round == 0 ? X : M;
        mul_C(g, g.p16(q), g.limb(s, 0), U16_R0);
        mul_C(g, g.p32(T0), g.p16(q), U16_0x1);
        add(g, g.p32(T0), g.p32(T0), g.limb(s, 0));
        mac_r_v2(g, T0, q, elements(g, s + g.a2), T1);
        // The carry is valid only in the low halves of T0 after mac_r_v2.
        cpy(g, g.limb(M, 15), g.lo(T0));
    }
    sub_r_v2(g, R, T0, T1);
    C_sub(g, g.p16(T0, DT_INT16), U16_0x0, g.p16(T0));
    select(g, R, T0);
}
