// Utilities of the model: local-address arithmetic, random bank placement,
// text dumps of operands and the result comparers of the host tools.
#include "cmodel_utils.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_def.h"
#include "qk_fatal.h"

// Maps tensor coordinates to local-memory addresses, places three blocks in random non-overlapping
// banks, writes arrays as text and compares expected with computed arrays. The functions share no
// state and can be called in any order; rand_alloc_bank alone draws on outside state, the rand()
// sequence. The integer comparers differ in the lambda that fetches element i as 64-bit values and
// all run through array_cmp_int, while array_cmp has its own tolerance rules for floats. A
// comparer returns 0 when it accepts the data and a negative number when it rejects it.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/cmodel_common";

namespace {

constexpr int64_t kLaneBytes = 1 << NPU_SHIFT;

// Floor division and modulo by 64 (lane arithmetic), also for negative totals.
int64_t lane_group(int64_t lane_total) { return lane_total >> 6; }
// The mask acts as a floor modulo because NPU_NUM is a power of two: a total of -1 gives lane 63
// and group -1, and -1 * 64 + 63 restores the total.
uint32_t lane_of(int64_t lane_total) { return (uint32_t)(lane_total & (NPU_NUM - 1)); }

// Element bytes of get_local_addr: PREC 0 one byte, 1, 3, 5 two, 2 and 4 four.
int64_t local_elem_bytes(int prec) {
    switch (prec) {
    case INT8:
        return 1;
    case FP16:
    case INT16:
    case BFP16:
        return 2;
    default:
        return 4;
    }
}

// Every 8-bit value with exactly three bits set, increasing: 56 values.
constexpr std::array<uint8_t, 56> kThreeBitBytes = [] {
    std::array<uint8_t, 56> a{};
    int k = 0;
    for (int v = 0; v < 256; v++)
        if (__builtin_popcount(v) == 3) a[k++] = (uint8_t)v;
    return a;
}();

uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

float bits_float(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// FP16 widened exactly to FP32; every NaN becomes the negative quiet NaN.
float fp16_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t)(h >> 15) << 31;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t frac = h & 0x3ff;
    if (exp == 0x1f) return bits_float(frac ? 0xFFC00000u : (sign | 0x7f800000u));
    // Rebiases the exponent from 15 to 127, hence 112, and shifts the 10 fraction bits to the top
    // of the 23-bit field: 0x3C00 has exponent 15, which becomes 127 and gives 1.0.
    if (exp != 0) return bits_float(sign | (exp + 112) << 23 | frac << 13);
    float v = std::ldexp((float)frac, -24);
    return sign ? -v : v;
}

// One integer comparer over elements read by get(i).
template <typename Get>
int array_cmp_int(const char *info_label, int len, int delta, Get get, const char *fix8b_dump_exp,
                  const char *fix8b_dump_got) {
    // Mismatches within delta are recorded and reported after the loop with result 0; the first
    // one beyond delta ends the scan with -1, so the count then covers elements up to that index.
    // With delta 2 and differences 1, 0, 3 the error is at index 2, the first mismatch at index 0
    // and the count is 2.
    int count = 0;
    int first_idx = -1, first_exp = 0, first_got = 0, first_d = 0;
    int max_idx = -1, max_exp = 0, max_got = 0;
    int64_t max_d = 0;
    for (int i = 0; i < len; i++) {
        int64_t e, g;
        get(i, &e, &g);
        // Taken in 64 bits because two 32-bit values can lie up to 4294967295 apart, more than int
        // holds.
        const int64_t d = e > g ? e - g : g - e;
        if (d != 0) {
            count++;
            if (first_idx < 0) {
                first_idx = i;
                first_exp = (int)e;
                first_got = (int)g;
                first_d = (int)d;
            }
            if (d > max_d) {
                max_d = d;
                max_idx = i;
                max_exp = (int)e;
                max_got = (int)g;
            }
        }
        if (d > delta) {
            printf("%s     error      at index %d exp %d got %d\n", info_label, i, (int)e, (int)g);
            printf("%s first mismatch at index %d exp %d got %d (delta %d)\n", info_label,
                   first_idx, first_exp, first_got, first_d);
            printf("%s total mismatch count %d (delta %d) \n", info_label, count, delta);
            fflush(stdout);
            // The dumps hold the full arrays, not just the part scanned so far, as raw bytes, so a
            // signed -1 appears as 0xff. A file that cannot be opened is skipped.
            if (fix8b_dump_exp) {
                FILE *out = fopen(fix8b_dump_got, "w");
                if (out) {
                    for (int j = 0; j < len; j++) {
                        get(j, &e, &g);
                        fprintf(out, "0x%02x\n", (unsigned)(uint8_t)g);
                    }
                    fclose(out);
                }
                FILE *ref = fopen(fix8b_dump_exp, "w");
                if (ref) {
                    for (int j = 0; j < len; j++) {
                        get(j, &e, &g);
                        fprintf(ref, "0x%02x\n", (unsigned)(uint8_t)e);
                    }
                    fclose(ref);
                }
            }
            return -1;
        }
    }
    if (count > 0) {
        printf("%s first mismatch at index %d exp %d got %d (delta %d)\n", info_label, first_idx,
               first_exp, first_got, first_d);
        printf("%s  max  mismatch at index %d exp %d got %d (delta %d)\n", info_label, max_idx,
               max_exp, max_got, (int)max_d);
        printf("%s total mismatch count %d (delta %d) \n", info_label, count, delta);
        fflush(stdout);
    }
    return 0;
}

}  // namespace

// Splits start_addr into a lane and a base within the lane, moves c lanes on, and turns each wrap
// past lane 63 into one c_stride inside the lane. Starting in lane 2, c = 63 gives a lane total of
// 65, so the element sits in lane 1, one c_stride further.
uint32_t get_local_addr(uint32_t start_addr, int C, int H, int W, int n, int c, int h, int w,
                        int prec, int stride_mode, const int32_t *stride) {
    const int64_t start_lane = start_addr >> NPU_SHIFT;
    const int64_t lane_total = start_lane + c;
    const uint32_t lane = lane_of(lane_total);
    const uint32_t base = start_addr & (uint32_t)(kLaneBytes - 1);
    // Lane groups that one step of n occupies, counted from the start lane and rounded up: start
    // lane 2 with C = 63 gives 128 >> 6 = 2, as the channels wrap into a second group.
    const int64_t lanes_used = lane_group(start_lane + C + NPU_NUM - 1);
    // Offsets count elements until the final scaling; 128 bits keep the products of several
    // factors from wrapping into a value that would pass the range check.
    __int128 n_off = 0, h_off = 0, w_off = 0, c_stride = 0;
    switch (stride_mode) {
    case 0: {
        const int64_t eu = get_eu_num(prec);
        const int64_t hw = (int64_t)H * W;
        c_stride = (hw + eu - 1) / eu * eu;
        n_off = (__int128)n * lanes_used * c_stride;
        h_off = (__int128)h * W;
        w_off = w;
        break;
    }
    case 1:
        c_stride = (int64_t)H * W;
        n_off = (__int128)n * lanes_used * c_stride;
        h_off = (__int128)h * W;
        w_off = w;
        break;
    case 2:
        // Only c moves the address in this mode: n, h and w are ignored, and each lane group lies
        // one element further.
        c_stride = 1;
        break;
    case 3:
        QK_ASSERT_AT(stride != nullptr, "get_local_addr", __LINE__, "stride != __null", "none.");
        n_off = (__int128)n * stride[0];
        c_stride = stride[1];
        h_off = (__int128)h * stride[2];
        w_off = (__int128)w * stride[3];
        break;
    default:
        QK_ASSERT_AT(false, "get_local_addr", __LINE__, "0", "none.");
    }
    // The unsigned compare sends negative codes here too. The result is then the lane with the
    // unchanged base, whatever n, h and w are.
    if ((uint32_t)prec > (uint32_t)BFP16) return lane << NPU_SHIFT | base;
    const __int128 offset = base + local_elem_bytes(prec) *
                                       (n_off + h_off + w_off + c_stride * lane_group(lane_total));
    // Negative indices or strides can bring the offset below 0, so both ends are checked; an
    // offset outside the lane would corrupt the lane bits in the OR below.
    QK_ASSERT_AT(offset >= 0 && offset < kLaneBytes, "get_local_addr", __LINE__,
                 "offset < (1<<18)", "none.");
    return lane << NPU_SHIFT | (uint32_t)offset;
}

// Places the blocks by trial: each attempt draws three distinct starts from 0 to 7 and a random
// assignment, and keeps it if no block runs into the next. start_banks is overwritten by failed
// attempts too, so it is meaningful only when the result is true. A total within 16 is no
// guarantee: sizes 8, 8 and 0 cannot be placed, as no start lies above 7.
bool rand_alloc_bank(const int *used_banks, int *start_banks) {
    QK_ASSERT_AT((int64_t)used_banks[0] + used_banks[1] + used_banks[2] <= LOCAL_MEM_BANKS,
                 "rand_alloc_bank", __LINE__, "used_banks[0]+used_banks[1]+used_banks[2]<=(16)",
                 "none.");
    const int u0 = used_banks[0], u1 = used_banks[1], u2 = used_banks[2];
    constexpr int kBanks = LOCAL_MEM_BANKS;
    for (int attempt = 0; attempt < 101; attempt++) {
        const unsigned bits = kThreeBitBytes[rand() % 56];
        int p[3], k = 0;
        for (int b = 0; b < 8; b++)
            if (bits >> b & 1) p[k++] = b;
        const int p0 = p[0], p1 = p[1], p2 = p[2];
        bool ok = false;
        // The checks rely on p0 < p1 < p2 and test each block against the start after it, the last
        // against kBanks. With sizes 2, 3, 4 and positions 0, 4, 6, case 0 fails since 4 + 3 > 6,
        // while case 1 puts them at 4, 6, 0 and passes.
        switch (rand() % 6) {
        case 0:
            start_banks[0] = p0, start_banks[1] = p1, start_banks[2] = p2;
            ok = p0 + u0 <= p1 && p1 + u1 <= p2 && p2 + u2 <= kBanks;
            break;
        case 1:
            start_banks[0] = p1, start_banks[1] = p2, start_banks[2] = p0;
            ok = p1 + u0 <= p2 && p2 + u1 <= kBanks && p0 + u2 <= p1;
            break;
        case 2:
            start_banks[0] = p2, start_banks[1] = p0, start_banks[2] = p1;
            ok = p2 + u0 <= kBanks && p0 + u1 <= p1 && p1 + u2 <= p2;
            break;
        case 3:
            start_banks[0] = p0, start_banks[1] = p2, start_banks[2] = p1;
            ok = p0 + u0 <= p1 && p2 + u1 <= kBanks && p1 + u2 <= p2;
            break;
        case 4:
            start_banks[0] = p1, start_banks[1] = p0, start_banks[2] = p2;
            ok = p1 + u0 <= p2 && p0 + u1 <= p1 && p2 + u2 <= kBanks;
            break;
        default:
            start_banks[0] = p2, start_banks[1] = p1, start_banks[2] = p0;
            ok = p2 + u0 <= kBanks && p1 + u1 <= p2 && p0 + u2 <= p1;
            break;
        }
        if (ok) return true;
    }
    return false;
}

// Writes one element per line. A null name or a file that cannot be opened is silently ignored,
// and an unlisted prec leaves an empty file. is_signed matters for INT16 and INT8 only.
void save_data_to_file(const char *file_name, const void *data, int len, int prec,
                       int is_signed) {
    if (!file_name) return;
    FILE *f = fopen(file_name, "w");
    if (!f) return;
    const uint8_t *p = (const uint8_t *)data;
    for (int i = 0; i < len; i++) {
        switch (prec) {
        case FP32: {
            float v;
            memcpy(&v, p + (size_t)i * 4, 4);
            fprintf(f, "%f\n", v);
            break;
        }
        case FP16: {
            uint16_t v;
            memcpy(&v, p + (size_t)i * 2, 2);
            fprintf(f, "%f\n", fp16_to_float(v));
            break;
        }
        case BFP16: {
            uint16_t v;
            memcpy(&v, p + (size_t)i * 2, 2);
            // BFP16 is the upper half of an FP32, so the shift is the whole conversion: 0x3F80
            // becomes 0x3F800000, which is 1.0.
            fprintf(f, "%f\n", bits_float((uint32_t)v << 16));
            break;
        }
        case INT32: {
            int32_t v;
            memcpy(&v, p + (size_t)i * 4, 4);
            fprintf(f, "%d\n", v);
            break;
        }
        case INT16: {
            uint16_t v;
            memcpy(&v, p + (size_t)i * 2, 2);
            fprintf(f, "%d\n", is_signed ? (int)(int16_t)v : (int)v);
            break;
        }
        case INT8:
            fprintf(f, "%d\n", is_signed ? (int)(int8_t)p[i] : (int)p[i]);
            break;
        default:
            break;
        }
    }
    fclose(f);
}

// Differences are relative to the smaller magnitude once either value exceeds 1 in magnitude, and
// absolute otherwise. A delta of 10000 or more selects a warn-only mode with tolerance 0.01, in
// which only a NaN can fail. In normal mode the scan continues past mismatches until the 129th
// warning, and any warning makes the result -1.
int array_cmp(const float *p_exp, const float *p_got, int len, const char *info_label,
              float delta) {
    const bool only_warning = delta >= 10000;
    if (only_warning) delta = 0.01f;
    int warnings = 0;
    // Counts one warning; true when the comparison gives up (-1 at once). The
    // diff printed with a warning is the value compared with the tolerance.
    auto counted = [&]() { return ++warnings > 128 && !only_warning; };
    for (int i = 0; i < len; i++) {
        const float a = p_exp[i], b = p_got[i];
        // fmax and fmin ignore a single NaN operand, but diff becomes NaN and then fails every
        // tolerance comparison quietly, which is why the isnan check further down is needed.
        const float larger = std::fmax(std::fabs(a), std::fabs(b));
        const float smaller = std::fmin(std::fabs(a), std::fabs(b));
        const float diff = std::fabs(a - b);
        if (larger > 1) {
            // Dividing by such a small value makes rel huge or infinite, so this element goes on
            // to warn a second time and counts twice toward the limit.
            if (smaller < 1e-20) {
                printf("%s(): %s rel warning at index %d exp %.20f got %.20f\n", "array_cmp",
                       info_label, i, a, b);
                if (counted()) {
                    fflush(stdout);
                    return -1;
                }
            }
            const float rel = diff / smaller;
            if (rel > delta) {
                printf("%s(): %s rel warning at index %d exp %.20f(0x%08X) got %.20f(0x%08X), "
                       "diff=%.20f\n",
                       "array_cmp", info_label, i, a, float_bits(a), b, float_bits(b), rel);
                if (counted()) {
                    fflush(stdout);
                    return -1;
                }
            }
        } else if (diff > delta) {
            printf("%s(): %s abs warning at index %d exp %.20f(0x%08X) got %.20f(0x%08X), "
                   "diff=%.20f\n",
                   "array_cmp", info_label, i, a, float_bits(a), b, float_bits(b), diff);
            if (counted()) {
                fflush(stdout);
                return -1;
            }
        }
        // A NaN that was expected is accepted. The code -2 sets this case apart from -1 and is
        // returned in warn-only mode too.
        if (std::isnan(b) && !std::isnan(a)) {
            printf("There are nans in %s idx %d\n", info_label, i);
            printf("floating form exp %.10f got %.10f\n", a, b);
            printf("hex form exp %8.8x got %8.8x\n", float_bits(a), float_bits(b));
            fflush(stdout);
            return -2;
        }
    }
    fflush(stdout);
    return warnings > 0 && !only_warning ? -1 : 0;
}

int array_cmp_int32(const int32_t *p_exp, const int32_t *p_got, int len, const char *info_label,
                    int delta) {
    return array_cmp_int(
        info_label, len, delta,
        [&](int i, int64_t *e, int64_t *g) {
            *e = p_exp[i];
            *g = p_got[i];
        },
        nullptr, nullptr);
}

// is_signed changes the distance, not just the printed values: 0xFFFF against 0x0000 differs by 1
// when signed and by 65535 when unsigned.
int array_cmp_fix16b(const void *p_exp, const void *p_got, int len, const char *info_label,
                     int delta, int is_signed) {
    const uint8_t *e16 = (const uint8_t *)p_exp, *g16 = (const uint8_t *)p_got;
    return array_cmp_int(
        info_label, len, delta,
        [&](int i, int64_t *e, int64_t *g) {
            uint16_t ev, gv;
            memcpy(&ev, e16 + (size_t)i * 2, 2);
            memcpy(&gv, g16 + (size_t)i * 2, 2);
            *e = is_signed ? (int64_t)(int16_t)ev : (int64_t)ev;
            *g = is_signed ? (int64_t)(int16_t)gv : (int64_t)gv;
        },
        nullptr, nullptr);
}

// The one comparer that asks for dumps: on failure the expected bytes go to ref.dat and the
// computed ones to out.dat in the working directory, replacing earlier contents.
int array_cmp_fix8b(const void *p_exp, const void *p_got, int len, const char *info_label,
                    int delta, int is_signed) {
    const uint8_t *e8 = (const uint8_t *)p_exp, *g8 = (const uint8_t *)p_got;
    return array_cmp_int(
        info_label, len, delta,
        [&](int i, int64_t *e, int64_t *g) {
            *e = is_signed ? (int64_t)(int8_t)e8[i] : (int64_t)e8[i];
            *g = is_signed ? (int64_t)(int8_t)g8[i] : (int64_t)g8[i];
        },
        "ref.dat", "out.dat");
}
