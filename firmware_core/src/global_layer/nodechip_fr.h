#ifndef NODECHIP_FR_H
#define NODECHIP_FR_H

// Arithmetic in the scalar field of BLS12-381 on the tensor engine, for the
// column hash. An element is sixteen 16-bit limbs, each limb a plane of W
// unsigned 16-bit values (one per hash) in local memory, the same in all 64
// lanes:
//   a2 = (2W + 63) & ~63   bytes of one limb plane (16-bit scratch plane)
//   a4 = (4W + 63) & ~63   bytes of one 32-bit scratch plane
//   NS = 16 a2             bytes of one element; element k of an array at k NS
// Limb i of element k lies at base + k NS + i a2. A constant row holds k
// entries of 32 bytes (16 little-endian limbs each), the same for all hashes.
//
// The work element array M (up to 12 elements) is fixed at local offset 0:
// the operations form unreduced sums and products there. Every operation
// issues a fixed sequence of integer and bit commands for all n elements
// (1 to 12) and 64 x W hashes, with shift 0, rounding mode 0 and no
// saturation. Scratch arguments are one plane per element; a plane named
// 32-bit takes n a4 bytes, a 16-bit one n a2 bytes. The reduction carry Cr of
// the first-generation product is also used as a 32-bit plane.
//
// Second-generation operations (_v2, _v3, _v4) alternate two 32-bit planes
// and read the carry of the previous limb from the high half of its partial;
// first-generation ones copy each carry into a 16-bit plane.
//
// Operands are taken as below r; the modular operations leave R below r. R
// may be an operand, never M.

#include <stdint.h>

#include "common_def.h"

// r, its limbs little-endian; the per-limb Montgomery factor -r^-1 mod 2^16;
// 1 and 0 as 16-bit constants; 2^512 mod r (into Montgomery form).
extern const uint16_t BLS12_381_r[16];
extern const uint16_t BLS12_381_RR[16];
extern const uint32_t U16_R0;
extern const uint32_t U16_0x1;
extern const uint32_t U16_0x0;

// ---- limb planes ------------------------------------------------------------

// Byte form to limb planes: the 11 columns of the staging area at offset 0
// (column k at k align64(32 W), 32 bytes per hash) into 11 elements at X;
// with to_bytes, element S back to 32 bytes per hash at offset 0.
void nodechip_u256_trans(local_addr_t X, int W, bool to_bytes);
// R = the domain tag PH11_DT (one element).
void nodechip_u256_set(local_addr_t R, int W);
// R = M where the 16-bit mask plane B is all ones; B inverted, M &= B.
void nodechip_u256_select(local_addr_t R, local_addr_t B, int n, int W);
// R = M - r mod 2^256; the borrow (1 where M < r) in the 16-bit plane B
// (first generation, T 32-bit) or packed at T0 (second generation).
void nodechip_u256_sub_C(local_addr_t R, local_addr_t B, local_addr_t T, int n, int W);
void nodechip_u256_sub_C_v2(local_addr_t R, local_addr_t T0, local_addr_t T1, int n, int W);
// Limbs 0..14 of M = limbs 1..15 of A' + q r, A' the value whose limbs 1..15
// are A's limbs 0..14 and whose limb 0 the caller folded into the carry in
// (C, 16-bit; or the high half of T0). Carry out in C (first generation) or
// in the low half of T0's words.
void nodechip_u240_mac_C(local_addr_t C, local_addr_t q, local_addr_t A, local_addr_t T, int n,
                         int W);
void nodechip_u240_mac_C_v2(local_addr_t T0, local_addr_t q, local_addr_t A, local_addr_t T1, int n,
                            int W);
// M = X x (16-bit plane Y, or constant k); limb 16 in C (16-bit) or packed
// at T0.
void nodechip_u256_mul(local_addr_t C, local_addr_t X, local_addr_t Y, local_addr_t T, int n,
                       int W);
void nodechip_u256_mul_v2(local_addr_t T0, local_addr_t X, local_addr_t Y, local_addr_t T1, int n,
                          int W);
void nodechip_u256_mul_C(local_addr_t C, local_addr_t X, local_addr_t T, uint16_t k, int n, int W);
void nodechip_u256_mul_C_v2(local_addr_t T0, local_addr_t X, local_addr_t T1, uint16_t k, int n,
                            int W);
// M = M + X x Y; limb 16 packed at T0.
void nodechip_u256_mac_v2(local_addr_t T0, local_addr_t X, local_addr_t Y, local_addr_t T1, int n,
                          int W);
// M = A + constant row K (entry k to element k); carry out packed at C.
void nodechip_u256_add_v3(local_addr_t C, local_addr_t A, local_addr_t K, local_addr_t T1, int n,
                          int W);

// ---- modulo r -----------------------------------------------------------------

// R = (A + B_op) mod r, B_op an element array. First generation: C, B
// 16-bit, T 32-bit; second generation: C, B, T 32-bit.
void nodechip_fr_add(local_addr_t R, local_addr_t A, local_addr_t B_op, local_addr_t C,
                     local_addr_t B, local_addr_t T, int n, int W);
void nodechip_fr_add_v2(local_addr_t R, local_addr_t A, local_addr_t B_op, local_addr_t C,
                        local_addr_t B, local_addr_t T, int n, int W);
// R = (A + K) mod r, K a constant row of n entries.
void nodechip_fr_add_v3(local_addr_t R, local_addr_t A, local_addr_t K, local_addr_t C,
                        local_addr_t B, local_addr_t T, int n, int W);
// R = (A + k) mod r for one element, k 16 limbs.
void nodechip_fr_add_C(local_addr_t R, local_addr_t A, local_addr_t C, local_addr_t B,
                       local_addr_t T, const uint16_t *k, int W);
void nodechip_fr_add_C_v2(local_addr_t R, local_addr_t A, local_addr_t C, local_addr_t B,
                          local_addr_t T, const uint16_t *k, int W);

// Montgomery products R = X Y 2^-256 mod r. First generation: K, q, Ov
// 16-bit, Cr, Q, T 32-bit; second generation: q 16-bit, T0, Q, T2 32-bit.
void nodechip_fr_mul(local_addr_t R, local_addr_t X, local_addr_t Y, local_addr_t K, local_addr_t q,
                     local_addr_t Cr, local_addr_t Ov, local_addr_t Q, local_addr_t T, int n,
                     int W);
void nodechip_fr_mul_v2(local_addr_t R, local_addr_t X, local_addr_t Y, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int n, int W);
// Against the constant k (16 limbs), the same for all n elements.
void nodechip_fr_mul_C(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t q,
                       local_addr_t Cr, local_addr_t Ov, local_addr_t Q, local_addr_t T,
                       const uint16_t *k, int n, int W);
void nodechip_fr_mul_C_v2(local_addr_t R, local_addr_t X, local_addr_t T0, local_addr_t q,
                          local_addr_t Q, local_addr_t T2, const uint16_t *k, int n, int W);
// 12 elements of X against the 12-entry constant row K.
void nodechip_fr_mul_v3(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int W);
// The single element X against each entry of the 11-entry constant row K.
void nodechip_fr_mul_v4(local_addr_t R, local_addr_t X, local_addr_t K, local_addr_t T0,
                        local_addr_t q, local_addr_t Q, local_addr_t T2, int W);

// R = X 2^-256 mod r (out of Montgomery form), one element. First
// generation: q, Cr 16-bit, Q, T 32-bit; second: q 16-bit, T0, T1 32-bit.
void nodechip_fr_into_repr(local_addr_t R, local_addr_t X, local_addr_t q, local_addr_t Cr,
                           local_addr_t Q, local_addr_t T, int W);
void nodechip_fr_into_repr_v2(local_addr_t R, local_addr_t X, local_addr_t q, local_addr_t T0,
                              local_addr_t T1, int W);

#endif
