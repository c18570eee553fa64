#ifndef QK_TESTS_HOST_LOCAL_ADAPTOR_ROAD_H
#define QK_TESTS_HOST_LOCAL_ADAPTOR_ROAD_H

// The local entry adaptors on the local-kernel road: the tensors of a case
// are the slice as the local group holds it, the specs describe the whole
// tensors and the sec_info_t the slot, as a local controller would pass
// them.
//
//   spec(addr, code, {extents})   a tensor_spec_t of a local tensor
//   slot(n, h, w)                 a sec_info_t (d 1, group type 0, no split)
//   AdaptorRoad::same_as_direct   runs a case twice with command recording:
//                                 once through the adaptor, once through the
//                                 kernel called with the arguments the
//                                 adaptor must build. The tensor-engine
//                                 commands (every field: addresses, shapes,
//                                 types, constants) and the outputs must be
//                                 the same. This is how a test pins an
//                                 argument that the result alone does not
//                                 show; references of the results stay
//                                 plain loops in the tests.
//   AdaptorRoad::expect_refused_either_way
//                                 a case that a check refuses whatever the
//                                 switch: exit 233 in the request form with
//                                 it, exit 255 in the unconditional form
//                                 without it.
//   AdaptorRoad::expect_asserted_either_way
//                                 a case refused in the unconditional form
//                                 (exit 255) whatever the switch.
//   eighths(count, lo, hi, seed)  float values that FP16 holds exactly

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "common_def.h"
#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"

namespace qk_adaptor_test {

using namespace qk_local_test;

inline tensor_spec_t spec(uint64_t addr, int32_t code, std::initializer_list<int> extents) {
    tensor_spec_t s{};
    s.addr = addr;
    s.dtype = code;
    s.dims = (int32_t)extents.size();
    int i = 0;
    for (int e : extents) s.shape[i++] = e;
    return s;
}

// count values in [lo, hi) rounded to multiples of 1/8: exact in FP16 and
// BFP16 for the small ranges the suites use.
inline std::vector<float> eighths(size_t count, float lo, float hi, uint32_t seed) {
    std::vector<float> v = pseudo_values(count, lo, hi, seed);
    for (float &x : v) x = std::round(x * 8.0f) / 8.0f;
    return v;
}

inline sec_info_t slot(int n, int h, int w) {
    sec_info_t s{};
    s.n_slice = s.out_n_slice = n;
    s.d_slice = 1;
    s.h_slice = s.out_h_slice = h;
    s.w_slice = s.out_w_slice = w;
    return s;
}

class AdaptorRoad : public LocalRoad {
protected:
    // Runs base through the adaptor and again through the direct call; both
    // runs must succeed, issue the same tensor-engine commands and leave the
    // same outputs. Returns the adaptor's run.
    static Case same_as_direct(const Case &base, std::function<void()> adaptor,
                               std::function<void()> direct, const std::string &what = "") {
        Case a = base, d = base;
        a.kernel = std::move(adaptor);
        d.kernel = std::move(direct);
        a.record = d.record = true;
        EXPECT_TRUE(run(a)) << what;
        EXPECT_TRUE(run(d)) << what;
        EXPECT_GT(d.bd_commands, 0u) << what;
        EXPECT_EQ(a.bd_commands, d.bd_commands) << what;
        EXPECT_EQ(a.cmds.size(), d.cmds.size()) << what;
        for (size_t k = 0; k < a.cmds.size() && k < d.cmds.size(); k++)
            EXPECT_EQ(a.cmds[k].w, d.cmds[k].w) << what << ": command " << k;
        for (size_t i = 0; i < a.outputs.size(); i++)
            EXPECT_EQ(a.outputs[i].bytes, d.outputs[i].bytes) << what << ": output " << i;
        EXPECT_EQ(a.changed_outside, 0u) << what << ": " << a.first_changed;
        return a;
    }

    // A check kept whatever the switch: the request form (exit 233) with the
    // switch on, the unconditional form with the same text (exit 255)
    // without it.
    static void expect_refused_either_way(Case &c, const std::string &path,
                                          const std::string &func, const std::string &expr,
                                          const std::string &what = "") {
        expect_exit_either_way(c, 233, qk_test::request_re(path, func, "[0-9]+", expr),
                               qk_test::assert_re(path, func, "[0-9]+", expr, "none."), what);
    }

    // A refusal in the unconditional form (exit 255) whatever the switch,
    // as the command encoders refuse.
    static void expect_asserted_either_way(Case &c, const std::string &path,
                                           const std::string &func, const std::string &expr,
                                           const std::string &what = "") {
        const std::string re = qk_test::assert_re(path, func, "[0-9]+", expr, "none.");
        expect_exit_either_way(c, 255, re, re, what);
    }

private:
    static void expect_exit_either_way(Case &c, int on_code, const std::string &on_re,
                                       const std::string &off_re, const std::string &what) {
        for (bool on : {true, false})
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            run(c);
                        }),
                        testing::ExitedWithCode(on ? on_code : 255),
                        (on ? on_re : off_re).substr(1))
                << what << ", switch " << (on ? "on" : "off");
    }
};

}  // namespace qk_adaptor_test

#endif
