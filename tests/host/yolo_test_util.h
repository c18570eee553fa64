#ifndef QK_TESTS_HOST_YOLO_TEST_UTIL_H
#define QK_TESTS_HOST_YOLO_TEST_UTIL_H

// The plain reference of the YOLO detection layers' suppression: greedy over
// centre-size boxes in descending score order (equal scores by position),
// extents without + 1, non-positive extents as 0, a box of zero area kept
// only as the first, and suppression where threshold x union > intersection
// fails, so equality suppresses. sx and sy scale the overlap test only.

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "host/zelk_test_util.h"

namespace qk_test {

// Cand: any record with score, x, y, w and h members.
template <typename Cand>
std::vector<Cand> greedy_centre_nms(std::vector<Cand> c, float threshold, int keep_top_k,
                                    float sx = 1.0f, float sy = 1.0f) {
    std::stable_sort(c.begin(), c.end(),
                     [](const Cand &a, const Cand &b) { return a.score > b.score; });
    struct geo {
        float x1, y1, x2, y2, area;
    };
    auto geom = [&](const Cand &b) {
        const float hw = b.w * (0.5f * sx), hh = b.h * (0.5f * sy);
        const float x = b.x * sx, y = b.y * sy;
        const float area = std::max(b.w * sx, 0.0f) * std::max(b.h * sy, 0.0f);
        return geo{x - hw, y - hh, x + hw, y + hh, area};
    };
    std::vector<Cand> kept;
    std::vector<geo> kg;
    for (size_t i = 0; i < c.size() && (int)kept.size() < keep_top_k; i++) {
        const geo g = geom(c[i]);
        if (i > 0 && !(g.area > 0)) continue;
        bool keep = true;
        for (const geo &k : kg) {
            const float iw = std::max(std::min(k.x2, g.x2) - std::max(k.x1, g.x1), 0.0f);
            const float ih = std::max(std::min(k.y2, g.y2) - std::max(k.y1, g.y1), 0.0f);
            const float inter = iw * ih;
            if (!(threshold * (k.area + g.area - inter) > inter)) keep = false;
        }
        if (!keep) continue;
        kept.push_back(c[i]);
        kg.push_back(g);
    }
    return kept;
}

// Detection records (7 floats each) at out: a guard pattern written behind
// where the records will end, and the records read back against the
// reference within 1e-5 relative with the guard still behind them.
constexpr uint32_t kRecordGuard = 0xa5a5a5a5u;

inline void guard_records(uint64_t out, size_t records) {
    write_global(out, std::vector<uint32_t>(records * 7 + 16, kRecordGuard));
}

// Rec: any record with a member v of 7 floats.
template <typename Rec>
void expect_records_at(uint64_t out, const std::vector<Rec> &want) {
    const std::vector<Rec> got = read_back<Rec>(out, want.size());
    for (size_t i = 0; i < want.size(); i++)
        for (int k = 0; k < 7; k++)
            ASSERT_NEAR(got[i].v[k], want[i].v[k], fabsf(want[i].v[k]) * 1e-5f + 1e-6f)
                << "record " << i << " value " << k;
    const std::vector<uint32_t> behind = read_back<uint32_t>(out + 28 * want.size(), 7);
    for (uint32_t v : behind) ASSERT_EQ(v, kRecordGuard) << "past " << want.size() << " records";
}

}  // namespace qk_test

#endif
