// The column hash: the Poseidon permutation on limb planes, the seven kernels
// that batch columns over the 64 lanes, their entry wrappers, the named-kernel
// registrations and the column-hash request handler.
//
// Variants differ in where the constants live:
//   1, 2  every constant an immediate (first- and second-generation arithmetic)
//   3, 4  rows preloaded in local memory (4 also the SC rows)
//   5, 6  rows streamed from a global constant buffer into one row buffer
//   7     rows copied by the processor into lane 0 and broadcast to all lanes
// Variants 6 and 7 keep the capacity element after its first constant in a
// local slot (PHDL). Variant 7 waits for the engines through the kernel
// interface before its processor copy.
#include "nodechip_column_hash.h"

#include <stdio.h>
#include <algorithm>
#include <string.h>

#include "api_route.h"
#include "firmware_timer.h"
#include "global_layer_util.h"
#include "nodechip_fr.h"
#include "qk_fatal.h"
#include "qk_kit.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_seq.h"
#include "tpu_chip.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"
#include "tpu_node.h"
#include "tpu_utils.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/global_layer/nodechip_column_hash";

namespace {

constexpr int kInputs = 11;
constexpr uint32_t kEntry = 32;              // bytes of one element
constexpr uint32_t kRowPitch = 384;          // one constant row (12 entries)
constexpr uint32_t kLocalConstBytes = 34176; // round, matrix and sparse rows
constexpr uint32_t kScLocalBytes = 57 * kRowPitch;
constexpr uint32_t kScPitchGlobal = 11 * kEntry;
// Offsets of the constant layout.
constexpr uint32_t kOffC2 = 1920, kOffM = 3072, kOffP = 7680, kOffSparse = 12288,
                   kOffSC = kLocalConstBytes;
constexpr int kPartial = 57;

uint32_t a2_of(int W) { return qk::align_up_u32(2u * W, 64); }
uint32_t a4_of(int W) { return qk::align_up_u32(4u * W, 64); }

// ---- the constant layout --------------------------------------------------------

// Writes the layout into dst: round, matrix and sparse rows (34176 bytes),
// then the SC rows at sc_pitch when sc_pitch is nonzero.
void write_layout(uint8_t *dst, uint32_t sc_pitch) {
    memcpy(dst, PH11_C, 60 * kEntry);
    memcpy(dst + kOffC2, PH11_C[117], 36 * kEntry);
    memcpy(dst + kOffM, PH11_M, sizeof(PH11_M));
    memcpy(dst + kOffP, PH11_P, sizeof(PH11_P));
    for (int k = 0; k < kPartial; k++) {
        uint8_t *row = dst + kOffSparse + k * kRowPitch;
        memcpy(row, PH11_S0, kEntry);
        memcpy(row + kEntry, PH11_SR[11 * k], 11 * kEntry);
    }
    if (sc_pitch == 0) return;
    for (int k = 0; k < kPartial; k++)
        memcpy(dst + kOffSC + k * sc_pitch, PH11_SC[11 * k], 11 * kEntry);
}

// ---- where the rows come from ---------------------------------------------------

enum class source { imm, local, stream, copy };

// One constant row, named by its place in the layout; table names the
// processor's copy of its entries (variant 7): head entry then rest.
struct row_ref {
    uint32_t offset;  // in the layout (global buffer) of its first entry
    int entries;      // 12 or 11
    const uint16_t (*head)[16];
    const uint16_t (*rest)[16];  // null: head holds all entries
};

row_ref c_row(int r) {  // round-constant row r (0..7)
    const int first = r < 5 ? 12 * r : 117 + 12 * (r - 5);
    return {r < 5 ? 384u * r : kOffC2 + 384u * (r - 5), 12, &PH11_C[first], nullptr};
}
row_ref first_row_tail() { return {kEntry, 11, &PH11_C[1], nullptr}; }
row_ref m_row(bool pre, int i) {
    return {(pre ? kOffP : kOffM) + 384u * i, 12, pre ? &PH11_P[12 * i] : &PH11_M[12 * i],
            nullptr};
}
row_ref sparse_row(int k) { return {kOffSparse + 384u * k, 12, &PH11_S0[0], &PH11_SR[11 * k]}; }
row_ref sc_row(int k) { return {kOffSC + kScPitchGlobal * k, 11, &PH11_SC[11 * k], nullptr}; }

// ---- one kernel's plan ----------------------------------------------------------

struct variant_info {
    const char *name;
    int line;             // of the budget check
    uint32_t per_a2, per_a4, fixed;
    const char *check_expr;
};

constexpr const char *kExprTL =
    "TL + ((((maxW * 4)) + ((__typeof__((maxW * 4)))(64) - 1)) & ~((__typeof__((maxW * 4)))(64) "
    "- 1)) * 12 <= (uint32_t)tpu_local_mem_size_per_npu()";
constexpr const char *kExprPHSL =
    "PHSL + ((((12 * 16 * 2)) + ((__typeof__((12 * 16 * 2)))(64) - 1)) & ~((__typeof__((12 * 16 "
    "* 2)))(64) - 1)) * 57 <= (uint32_t)tpu_local_mem_size_per_npu()";
constexpr const char *kExprPHRL =
    "PHRL + ((((11 * 16 * 2)) + ((__typeof__((11 * 16 * 2)))(64) - 1)) & ~((__typeof__((11 * 16 "
    "* 2)))(64) - 1)) * 57 <= (uint32_t)tpu_local_mem_size_per_npu()";
constexpr const char *kExprPHXL =
    "PHXL + ((((12 * 16 * 2)) + ((__typeof__((12 * 16 * 2)))(64) - 1)) & ~((__typeof__((12 * 16 "
    "* 2)))(64) - 1)) <= (uint32_t)tpu_local_mem_size_per_npu()";
constexpr const char *kExprPHDL =
    "PHDL + ((((16 * 2)) + ((__typeof__((16 * 2)))(64) - 1)) & ~((__typeof__((16 * 2)))(64) - 1)) "
    "<= (uint32_t)tpu_local_mem_size_per_npu()";

const variant_info kVariants[8] = {
    {},
    {"tpu_column_hash", 932, 640, 24, 0, kExprTL},
    {"tpu_column_hash_v2", 990, 604, 36, 0, kExprTL},
    {"tpu_column_hash_v3", 1060, 780, 36, kLocalConstBytes, kExprPHSL},
    {"tpu_column_hash_v4", 1150, 780, 36, kLocalConstBytes + kScLocalBytes, kExprPHRL},
    {"tpu_column_hash_v5", 1234, 780, 36, kRowPitch, kExprPHXL},
    {"tpu_column_hash_v6", 1321, 780, 36, kRowPitch + 64, kExprPHDL},
    {"tpu_column_hash_v7", 1412, 780, 36, kRowPitch + 64, kExprPHDL},
};

const int kPermLine[8][2] = {{0, 0},     {46, 128},  {155, 237}, {259, 339},
                             {359, 439}, {462, 589}, {611, 738}, {755, 884}};
const char *const kPermName[8] = {"",
                                  "nodechip_column_hash",
                                  "nodechip_column_hash_v2",
                                  "nodechip_column_hash_v3",
                                  "nodechip_column_hash_v4",
                                  "nodechip_column_hash_v5",
                                  "nodechip_column_hash_v6",
                                  "nodechip_column_hash_v7"};

struct plan {
    int v;
    int maxW;
    uint32_t a2, a4;
    local_addr_t X, R, E, B0;
    // Scratch of the modular operations.
    local_addr_t K, q, Cr, Ov, Q, T;  // first generation
    local_addr_t T0, T2;              // second generation (q and Q shared)
    local_addr_t PHSL, PHRL, PHXL, PHDL;
    source rows;
    bool row_at_once, sc_row_op, dt_hack;

    uint32_t budget(int W) const {
        const variant_info &vi = kVariants[v];
        return vi.per_a2 * a2_of(W) + vi.per_a4 * a4_of(W) + vi.fixed;
    }

    explicit plan(int variant) : v(variant) {
        const uint32_t Lm = (uint32_t)tpu_local_mem_size_per_npu();
        const variant_info &vi = kVariants[v];
        int W = (int)((Lm - vi.fixed) / (2 * vi.per_a2 + 4 * vi.per_a4));
        while (W > 1 && budget(W) > Lm) W--;
        maxW = W;
        a2 = a2_of(W);
        a4 = a4_of(W);
        X = 192 * a2;
        R = 384 * a2;
        E = 576 * a2;
        K = 592 * a2;
        q = 604 * a2;
        // The first-generation product also forms 32-bit partials in Cr,
        // twice its 16-bit size: Cr sits last, where they spill only into Q,
        // which holds nothing while they are formed, and never into Ov.
        Ov = 616 * a2;
        Cr = 628 * a2;
        Q = 640 * a2;
        T = 640 * a2 + 12 * a4;
        if (v == 2) {
            T0 = 592 * a2;
            q = 592 * a2 + 12 * a4;
            Q = 604 * a2 + 12 * a4;
            T2 = 604 * a2 + 24 * a4;
        } else if (v >= 3) {
            T0 = 768 * a2;
            q = 768 * a2 + 12 * a4;
            Q = 780 * a2 + 12 * a4;
            T2 = 780 * a2 + 24 * a4;
        }
        B0 = vi.per_a2 * a2 + vi.per_a4 * a4;
        PHSL = B0 + kOffSparse;
        PHRL = B0 + kLocalConstBytes;
        PHXL = B0;
        PHDL = B0 + kRowPitch;
        rows = v <= 2 ? source::imm : v <= 4 ? source::local : v <= 6 ? source::stream : source::copy;
        row_at_once = v >= 3;
        sc_row_op = v >= 4;
        dt_hack = v >= 6;
    }

    // The budget check of the kernel, restating the search.
    void check_budget() const {
        const uint32_t Lm = (uint32_t)tpu_local_mem_size_per_npu();
        const variant_info &vi = kVariants[v];
        uint32_t lhs = 0;
        switch (v) {
        case 1: lhs = 640 * a2 + 12 * a4 + a4 * 12; break;
        case 2: lhs = 604 * a2 + 24 * a4 + a4 * 12; break;
        case 3: lhs = PHSL + qk::align_up_u32(12 * 16 * 2, 64) * 57; break;
        case 4: lhs = PHRL + qk::align_up_u32(11 * 16 * 2, 64) * 57; break;
        case 5: lhs = PHXL + qk::align_up_u32(12 * 16 * 2, 64); break;
        default: lhs = PHDL + qk::align_up_u32(16 * 2, 64); break;
        }
        QK_REQ_ASSERT_AT(lhs <= Lm, vi.name, vi.line, vi.check_expr);
    }
};

// ---- the permutation -------------------------------------------------------------

// One batch's permutation with W hashes per lane; O[0] = X, O[1] = R.
struct perm {
    const plan &p;
    const global_addr_t buffer;
    const int W;
    const uint32_t NS;
    local_addr_t O[2];
    int idx = 0;

    perm(const plan &p_, global_addr_t buf, int W_)
        : p(p_), buffer(buf), W(W_), NS(16 * a2_of(W_)), O{p_.X, p_.R} {}

    local_addr_t el(local_addr_t base, int i) const { return base + i * NS; }
    bool first_gen() const { return p.v == 1; }
    bool streamed() const { return p.rows == source::stream || p.rows == source::copy; }

    // ---- modular operations of this variant's generation
    void mul(local_addr_t R, local_addr_t X, local_addr_t Y, int n) const {
        if (first_gen())
            nodechip_fr_mul(R, X, Y, p.K, p.q, p.Cr, p.Ov, p.Q, p.T, n, W);
        else
            nodechip_fr_mul_v2(R, X, Y, p.T0, p.q, p.Q, p.T2, n, W);
    }
    void mul_C(local_addr_t R, local_addr_t X, const uint16_t *k, int n) const {
        if (first_gen())
            nodechip_fr_mul_C(R, X, p.K, p.q, p.Cr, p.Ov, p.Q, p.T, k, n, W);
        else
            nodechip_fr_mul_C_v2(R, X, p.T0, p.q, p.Q, p.T2, k, n, W);
    }
    void add(local_addr_t R, local_addr_t A, local_addr_t B, int n) const {
        if (first_gen())
            nodechip_fr_add(R, A, B, p.K, p.q, p.T, n, W);
        else
            nodechip_fr_add_v2(R, A, B, p.T0, p.Q, p.T2, n, W);
    }
    void add_C(local_addr_t R, local_addr_t A, const uint16_t *k) const {
        if (first_gen())
            nodechip_fr_add_C(R, A, p.K, p.q, p.T, k, W);
        else
            nodechip_fr_add_C_v2(R, A, p.T0, p.Q, p.T2, k, W);
    }
    void add_row(local_addr_t R, local_addr_t A, local_addr_t row, int n) const {
        nodechip_fr_add_v3(R, A, row, p.T0, p.Q, p.T2, n, W);
    }

    // ---- constant rows
    // Local address of a row read in place or fetched into PHXL.
    local_addr_t local_row(const row_ref &r) const {
        if (p.rows != source::local) return p.PHXL;
        if (r.offset >= kOffSC) return p.PHRL + (r.offset - kOffSC) / kScPitchGlobal * kRowPitch;
        return p.B0 + r.offset;
    }

    // Brings a row into PHXL (variants 5 to 7): a broadcast from the buffer,
    // or a processor copy into lane 0 once the engines are done with the
    // commands recorded so far, then a broadcast to all lanes.
    void fetch(const row_ref &r) const {
        const dim4 shape = {1, tpu_npu_num(), r.entries, 16};
        if (p.rows == source::stream) {
            tpu_gdma_channel_bcast_S2L(p.PHXL, buffer + r.offset, &shape, nullptr, nullptr,
                                       DT_UINT16);
            return;
        }
        cmd_id_node ids;
        tpu_get_id_node(&ids);
        qk::poll_engines_done(&ids);
        uint8_t *lane0 = (uint8_t *)tpu_local_mem_addr(0, p.PHXL);
        if (r.rest) {
            memcpy(lane0, r.head, kEntry);
            memcpy(lane0 + kEntry, r.rest, (r.entries - 1) * kEntry);
        } else {
            memcpy(lane0, r.head, r.entries * kEntry);
        }
        tpu_gdma_channel_bcast_L2L(p.PHXL, p.PHXL, &shape, nullptr, nullptr, DT_UINT16);
    }
    void open() const {
        if (streamed()) tpu_parallel_start();
    }
    void close() const {
        if (streamed()) tpu_parallel_end();
    }

    // out = row . s over the 12 elements of s.
    void row_times(local_addr_t out, const row_ref &r, local_addr_t s) const {
        if (!p.row_at_once) {
            mul_C(out, s, r.head[0], 1);
            for (int j = 1; j < 12; j++) {
                const uint16_t *e = r.rest ? r.rest[j - 1] : r.head[j];
                mul_C(p.E, el(s, j), e, 1);
                add(out, out, p.E, 1);
            }
            return;
        }
        nodechip_fr_mul_v3(p.E, s, local_row(r), p.T0, p.q, p.Q, p.T2, W);
        tree(out);
    }
    // The summation tree of the 12 products in E into out.
    void tree(local_addr_t out) const {
        add(p.E, p.E, el(p.E, 6), 6);
        add(p.E, p.E, el(p.E, 3), 3);
        add(p.E, p.E, el(p.E, 1), 1);
        add(out, p.E, el(p.E, 2), 1);
    }

    // x^5 of n elements from src into dst; x^4 in place or in E.
    void sbox(local_addr_t dst, local_addr_t src, int n, bool x4_in_place) const {
        const local_addr_t x4 = x4_in_place ? dst : p.E;
        mul(dst, src, src, n);
        mul(x4, dst, dst, n);
        mul(dst, x4, src, n);
    }

    // The start of a batch: the capacity element and the inputs in
    // Montgomery form, plus the first constants, into O[0].
    void start() {
        open();
        if (!p.dt_hack) nodechip_u256_set(p.R, W);
        mul_C(el(p.R, 1), p.X, BLS12_381_RR, kInputs);
        if (p.dt_hack) {
            const dim4 shape = {16, tpu_npu_num(), 1, W};
            const dim4 dst_stride = {(int)(a2_of(W) / 2), 0, 0, 1};
            const dim4 src_stride = {1, 0, 0, 0};
            tpu_bdc_cpy(p.X, p.PHDL, &shape, &dst_stride, &src_stride, DT_UINT16);
        }
        const row_ref first = p.dt_hack ? first_row_tail() : c_row(0);
        if (streamed()) fetch(first);
        close();
        if (p.rows == source::imm) {
            for (int i = 0; i < 12; i++) add_C(el(p.X, i), el(p.R, i), PH11_C[i]);
        } else if (p.dt_hack) {
            add_row(el(p.X, 1), el(p.R, 1), p.PHXL, 11);  // C[1..11]
        } else {
            add_row(p.X, p.R, local_row(first), 12);
        }
        open();
        idx = 0;
    }

    // A full round with constant row cr and matrix rows from m (P when pre).
    void full_round(int cr, bool pre) {
        const local_addr_t in = O[idx], out = O[1 - idx];
        sbox(out, in, 12, p.v <= 2);
        const row_ref c = c_row(cr);
        if (streamed()) fetch(c);
        close();
        if (p.rows == source::imm) {
            for (int i = 0; i < 12; i++) add_C(el(in, i), el(out, i), c.head[i]);
        } else {
            add_row(in, out, local_row(c), 12);
        }
        if (streamed()) fetch(m_row(pre, 0));
        for (int i = 0; i < 12; i++) {
            const row_ref m = m_row(pre, i);
            if (!p.row_at_once || !streamed()) {
                row_times(el(out, i), m, in);
                continue;
            }
            nodechip_fr_mul_v3(p.E, in, p.PHXL, p.T0, p.q, p.Q, p.T2, W);
            open();
            tree(el(out, i));
            if (i == 11) break;  // the section stays open into the next round
            fetch(m_row(pre, i + 1));
            close();
        }
        idx = 1 - idx;
    }

    void partial_round(int k) {
        const local_addr_t in = O[idx], out = O[1 - idx];
        sbox(out, in, 1, false);
        add_C(in, out, PH11_C[60 + k]);
        const row_ref sr = sparse_row(k), sc = sc_row(k);
        if (streamed()) {
            fetch(sr);
            close();
            nodechip_fr_mul_v3(p.E, in, p.PHXL, p.T0, p.q, p.Q, p.T2, W);
            open();
            tree(out);
            fetch(sc);
            close();
            nodechip_fr_mul_v4(el(p.E, 1), in, p.PHXL, p.T0, p.q, p.Q, p.T2, W);
            open();
            add(el(out, 1), el(p.E, 1), el(in, 1), 11);
        } else {
            row_times(out, sr, in);
            // The SC products: into E, or straight into O[1 - idx] (v1, v2).
            const local_addr_t prod = p.v <= 2 ? out : p.E;
            if (p.sc_row_op) {
                nodechip_fr_mul_v4(el(p.E, 1), in, local_row(sc), p.T0, p.q, p.Q, p.T2, W);
            } else {
                for (int j = 0; j < 11; j++) mul_C(el(prod, 1 + j), in, PH11_SC[11 * k + j], 1);
            }
            add(el(out, 1), el(prod, 1), el(in, 1), 11);
        }
        idx = 1 - idx;
    }

    void final_round() {
        const local_addr_t in = O[idx], out = O[1 - idx];
        sbox(out, in, 12, p.v <= 2);
        const row_ref m1 = m_row(false, 1);
        if (streamed()) {
            fetch(m1);
            close();
            nodechip_fr_mul_v3(p.E, out, p.PHXL, p.T0, p.q, p.Q, p.T2, W);
            tree(in);
        } else {
            row_times(in, m1, out);
        }
        if (first_gen())
            nodechip_fr_into_repr(out, in, p.q, p.Cr, p.Q, p.T, W);
        else
            nodechip_fr_into_repr_v2(out, in, p.q, p.T0, p.Q, W);
    }

    void run() {
        const char *name = kPermName[p.v];
        QK_REQ_ASSERT_AT(p.R != p.X, name, kPermLine[p.v][0], "R != X");
        start();
        for (int f = 0; f < 4; f++) full_round(1 + f, f == 3);
        for (int k = 0; k < kPartial; k++) partial_round(k);
        for (int f = 0; f < 3; f++) full_round(5 + f, false);
        final_round();
        QK_REQ_ASSERT_AT(O[1 - idx] + (0) * NS == p.R, name, kPermLine[p.v][1],
                         "(O[1 - idx] + (0) * NS) == R");
    }
};

// ---- the kernels -------------------------------------------------------------------

// Refuses a constant buffer that leaves global memory before the processor
// writes it.
void check_buffer_extent(const char *func, global_addr_t buffer) {
    const unsigned __int128 start = tpu_global_mem_get_start_addr();
    const unsigned __int128 end = start + qk::global_mem_size();
    const unsigned __int128 first = buffer, last = first + COLUMN_HASH_BUFFER_SIZE;
    QK_ASSERT_AT(first >= start && last <= end, func, __LINE__,
                 "buffer >= global start && buffer + 54240 <= global end",
                 "constant buffer 0x%llx of %u bytes leaves global memory",
                 (unsigned long long)buffer, COLUMN_HASH_BUFFER_SIZE);
}

void place_constants(const plan &p, global_addr_t buffer) {
    const int L = tpu_npu_num();
    if (p.v == 3 || p.v == 4) {
        uint8_t *lane0 = (uint8_t *)tpu_local_mem_addr(0, p.B0);
        write_layout(lane0, p.v == 4 ? kRowPitch : 0);
        const dim4 rows = {89, L, 12, 16};
        tpu_bdc_npu_bcast(p.B0, p.B0, &rows, DT_UINT16);
        if (p.v == 4) {
            const dim4 sc = {57, L, 11, 16};
            tpu_bdc_npu_bcast(p.PHRL, p.PHRL, &sc, DT_UINT16);
        }
    }
    if (p.v == 5 || p.v == 6) {
        check_buffer_extent(kVariants[p.v].name, buffer);
        write_layout((uint8_t *)tpu_global_mem_addr(buffer), kScPitchGlobal);
    }
    if (p.v == 6 || p.v == 7) {
        memcpy(tpu_local_mem_addr(0, p.PHDL), PH11_DT_HACK, kEntry);
        const dim4 one = {1, L, 1, 16};
        tpu_bdc_npu_bcast(p.PHDL, p.PHDL, &one, DT_UINT16);
    }
}

void column_hash(int variant, const void *param) {
    column_hash_param_t rec;
    memcpy(&rec, param, sizeof(rec));
    const plan p(variant);
    p.check_budget();
    // Every column and the output are moved whole, len entries each: a
    // column past the memory is refused before the first command, not
    // after the batches before the one that reaches past the end.
    for (int k = 0; k < kInputs; k++) qk::gl::check_operand(rec.input[k], rec.len, kEntry, false);
    qk::gl::check_operand(rec.output, rec.len, kEntry, true);
    if (variant >= 3 && rec.init != 0) place_constants(p, rec.buffer);
    // An output the first store of digests refuses (an odd address: the
    // digests are two-byte elements; an address in no memory) would be
    // refused only after a whole batch has been hashed. When nothing before
    // that store can be refused (the columns' first loads, and a streamed
    // constant buffer that lies whole and aligned in global memory), refuse
    // it now with that store's message, at the addresses the commands carry.
    using qk::gdma_command_addr;
    const uint64_t bytes = (uint64_t)rec.len * kEntry;
    if (rec.len != 0 && qk::commands_execute() &&
        qk::gdma_move_refused(gdma_command_addr(rec.output), bytes, 2, true)) {
        bool earlier = p.rows == source::stream &&
                       qk::gdma_move_refused(rec.buffer, COLUMN_HASH_BUFFER_SIZE, 2, false);
        for (int k = 0; k < kInputs; k++)
            earlier = earlier ||
                      qk::gdma_move_refused(gdma_command_addr(rec.input[k]), bytes, 2, false);
        if (!earlier) qk::gdma_check_move(gdma_command_addr(rec.output), bytes, 2, true);
    }
    const int L = tpu_npu_num();
    global_addr_t in[kInputs];
    for (int k = 0; k < kInputs; k++) in[k] = rec.input[k];
    global_addr_t out = rec.output;
    uint32_t remaining = rec.len;
    while (remaining != 0) {
        int nl, h;
        if (remaining < (uint32_t)L) {
            nl = (int)remaining;
            h = 1;
        } else {
            nl = L;
            h = (int)std::min<uint32_t>((uint32_t)p.maxW, remaining / L);
        }
        const uint32_t cs = qk::align_up_u32(32u * h, 64);
        const uint64_t step = (uint64_t)nl * h * kEntry;
        const dim4 shape = {1, nl, h, 16};
        for (int k = 0; k < kInputs; k++) {
            tpu_gdma_cpy_S2L(k * cs, in[k], &shape, nullptr, nullptr, DT_UINT16);
            in[k] += step;
        }
        nodechip_u256_trans(p.X, h, false);
        perm(p, rec.buffer, h).run();
        nodechip_u256_trans(p.R, h, true);
        tpu_gdma_cpy_L2S(out, 0, &shape, nullptr, nullptr, DT_UINT16);
        out += step;
        remaining -= (uint32_t)nl * h;
    }
    tpu_poll();
}

}  // namespace

// ---- kernels, wrappers and registrations ------------------------------------------------

void tpu_column_hash(const void *param) { column_hash(1, param); }
void tpu_column_hash_v2(const void *param) { column_hash(2, param); }
void tpu_column_hash_v3(const void *param) { column_hash(3, param); }
void tpu_column_hash_v4(const void *param) { column_hash(4, param); }
void tpu_column_hash_v5(const void *param) { column_hash(5, param); }
void tpu_column_hash_v6(const void *param) { column_hash(6, param); }
void tpu_column_hash_v7(const void *param) { column_hash(7, param); }

namespace {

column_hash_param_t wrapper_record(const uint64_t *input, uint64_t output, uint64_t buffer,
                                   uint32_t len, uint32_t init) {
    column_hash_param_t rec;
    memset(&rec, 0, sizeof(rec));
    memcpy(rec.input, input, sizeof(rec.input));
    rec.output = output;
    rec.buffer = buffer;
    rec.len = len;
    rec.init = init;
    return rec;
}

}  // namespace

void nodechip_column_hash_global(const uint64_t *input, uint64_t output, uint32_t len) {
    const column_hash_param_t rec = wrapper_record(input, output, 0, len, 0);
    tpu_column_hash(&rec);
}
void nodechip_column_hash_global_v2(const uint64_t *input, uint64_t output, uint32_t len) {
    const column_hash_param_t rec = wrapper_record(input, output, 0, len, 0);
    tpu_column_hash_v2(&rec);
}
void nodechip_column_hash_global_v3(const uint64_t *input, uint64_t output, uint32_t len,
                                    uint32_t init) {
    const column_hash_param_t rec = wrapper_record(input, output, 0, len, init);
    tpu_column_hash_v3(&rec);
}
void nodechip_column_hash_global_v4(const uint64_t *input, uint64_t output, uint32_t len,
                                    uint32_t init) {
    const column_hash_param_t rec = wrapper_record(input, output, 0, len, init);
    tpu_column_hash_v4(&rec);
}
void nodechip_column_hash_global_v5(const uint64_t *input, uint64_t output, uint64_t buffer,
                                    uint32_t len, uint32_t init) {
    const column_hash_param_t rec = wrapper_record(input, output, buffer, len, init);
    tpu_column_hash_v5(&rec);
}
void nodechip_column_hash_global_v6(const uint64_t *input, uint64_t output, uint64_t buffer,
                                    uint32_t len, uint32_t init) {
    const column_hash_param_t rec = wrapper_record(input, output, buffer, len, init);
    tpu_column_hash_v6(&rec);
}
void nodechip_column_hash_global_v7(const uint64_t *input, uint64_t output, uint32_t len,
                                    uint32_t init) {
    const column_hash_param_t rec = wrapper_record(input, output, 0, len, init);
    tpu_column_hash_v7(&rec);
}

__attribute__((constructor)) static void zelk_register_tpu_column_hash() {
    tpu_register_kernel_func("tpu_column_hash", tpu_column_hash);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v2() {
    tpu_register_kernel_func("tpu_column_hash_v2", tpu_column_hash_v2);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v3() {
    tpu_register_kernel_func("tpu_column_hash_v3", tpu_column_hash_v3);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v4() {
    tpu_register_kernel_func("tpu_column_hash_v4", tpu_column_hash_v4);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v5() {
    tpu_register_kernel_func("tpu_column_hash_v5", tpu_column_hash_v5);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v6() {
    tpu_register_kernel_func("tpu_column_hash_v6", tpu_column_hash_v6);
}
__attribute__((constructor)) static void zelk_register_tpu_column_hash_v7() {
    tpu_register_kernel_func("tpu_column_hash_v7", tpu_column_hash_v7);
}

// ---- the request -----------------------------------------------------------------------

int32_t qk_api_column_hash(const void *payload, uint32_t size) {
    static constexpr const char *QK_SRC_PATH = "firmware_core/include/nodechip_column_hash";
    QK_REQ_ASSERT_AT(size == sizeof(qk_api_column_hash_t), "qk_api_column_hash",
                     QK_API_COLUMN_HASH_CHECK_LINE, "size == sizeof(qk_api_column_hash_t)");
    qk_api_column_hash_t rec;
    qk::api_read_record(&rec, sizeof(rec), payload, size);
    const qk_api_column_hash_t *api = &rec;
    QK_REQ_ASSERT_AT(api->mode <= 6, "qk_api_column_hash", QK_API_COLUMN_HASH_CHECK_LINE + 1,
                     "api->mode >= 0 && api->mode <= 6");
    uint64_t addrs[13];
    memset(addrs, 0, sizeof(addrs));
    memcpy(addrs, api->param.input, sizeof(api->param.input));
    const uint64_t output = api->param.output, buffer = api->param.buffer;
    const uint32_t len = api->param.len, init = api->param.init;
    const uint64_t t0 = firmware_timer_get_time_us();
    switch (api->mode) {
    case 0: nodechip_column_hash_global(addrs, output, len); break;
    case 1: nodechip_column_hash_global_v2(addrs, output, len); break;
    case 2: nodechip_column_hash_global_v3(addrs, output, len, init); break;
    case 3: nodechip_column_hash_global_v4(addrs, output, len, init); break;
    case 4: nodechip_column_hash_global_v5(addrs, output, buffer, len, init); break;
    case 5: nodechip_column_hash_global_v6(addrs, output, buffer, len, init); break;
    case 6: nodechip_column_hash_global_v7(addrs, output, len, init); break;
    default: break;
    }
    const uint64_t t1 = firmware_timer_get_time_us();
    printf("Column Hash len = %d mode = %d init = %d elapsed time %llu us\n", (int)len,
           (int)api->mode, (int)init, (unsigned long long)(t1 - t0));
    return 0;
}
