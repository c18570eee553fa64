#ifndef QK_F16C_UTIL_H
#define QK_F16C_UTIL_H

// Half-precision element loops on the processor's FP16 conversions (AVX and
// F16C): eight values widened exactly to FP32, computed there, and rounded
// back to nearest even as f16_narrow_rne does (subnormals kept, overflow to
// infinity, every NaN as 0x7fff). Callers check cpu_has_f16c() first and keep
// their element loop for the rest.

#include <immintrin.h>

namespace qk::model {

// AVX with the operating system saving its registers, and the conversions.
bool cpu_has_f16c();

// Eight FP32 values rounded to FP16 bits; a NaN becomes 0x7fff.
__attribute__((target("avx,f16c"))) inline __m128i f16c_round_or_nan(__m256 v) {
    const __m128i r = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // A NaN converts to a NaN (magnitude above 0x7c00), nothing else does.
    const __m128i magnitude = _mm_and_si128(r, _mm_set1_epi16(0x7fff));
    const __m128i nan = _mm_cmpgt_epi16(magnitude, _mm_set1_epi16(0x7c00));
    return _mm_blendv_epi8(r, _mm_set1_epi16(0x7fff), nan);
}

// Eight FP16 values at p, widened.
__attribute__((target("avx,f16c"))) inline __m256 f16c_load(const uint16_t *p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}

// One FP16 value in all eight places, widened.
__attribute__((target("avx,f16c"))) inline __m256 f16c_splat(uint16_t h) {
    return _mm256_cvtph_ps(_mm_set1_epi16((short)h));
}

}  // namespace qk::model

#endif
