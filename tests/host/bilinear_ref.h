#ifndef QK_TESTS_HOST_BILINEAR_REF_H
#define QK_TESTS_HOST_BILINEAR_REF_H

// Plain single-precision reference of bilinear sampling at coordinates: the
// corner rules of both border conventions and the blend order of the layer.

#include <algorithm>
#include <cmath>
#include <vector>

namespace qk_test {

// One corner index per axis: (i0, i1), -1 when outside.
inline void corners(float x, int ext, int border, int &i0, int &i1) {
    if (border == 0 && x <= -1.0f) x -= 1.0f;
    float f = std::floor(x);
    f = std::max(f, -2.0f);
    f = std::min(f, (float)ext + 1.0f);
    const int a = (int)f;
    const bool a_in = a >= 0 && a < ext;
    if (border == 0) {
        i0 = a_in ? a : -1;
        i1 = (a + 1 >= 0 && a + 1 < ext) ? a + 1 : -1;
        return;
    }
    i0 = a_in ? a : -1;
    i1 = a_in ? std::min(a + 1, ext - 1) : -1;
}

// Channel-major samples (c, p) of a C x H x W map.
inline std::vector<float> bilinear_ref(const std::vector<float> &map, int C, int H, int W,
                                       const std::vector<float> &hs, const std::vector<float> &ws,
                                       int border) {
    const size_t P = hs.size();
    std::vector<float> out((size_t)C * P);
    for (int c = 0; c < C; c++) {
        const float *plane = map.data() + (size_t)c * H * W;
        for (size_t p = 0; p < P; p++) {
            int h0, h1, w0, w1;
            corners(hs[p], H, border, h0, h1);
            corners(ws[p], W, border, w0, w1);
            auto px = [&](int h, int w) {
                return (h < 0 || w < 0) ? 0.0f : plane[(size_t)h * W + w];
            };
            const float s00 = px(h0, w0), s01 = px(h0, w1), s10 = px(h1, w0), s11 = px(h1, w1);
            const float fh = hs[p] - std::floor(hs[p]), fw = ws[p] - std::floor(ws[p]);
            float d0 = s01 - s00, d1 = s11 - s10;
            d0 = d0 * fw;
            d1 = d1 * fw;
            const float top = s00 + d0, bottom = s10 + d1;
            float d = bottom - top;
            d = d * fh;
            out[(size_t)c * P + p] = top + d;
        }
    }
    return out;
}

}  // namespace qk_test

#endif
