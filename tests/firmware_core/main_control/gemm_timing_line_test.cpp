// The GEMM request's timing line against printf's text of the same format,
// over records whose numbers reach every width and sign.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "gemm_timing_line.h"
#include "nodechip_gemm.h"

namespace firmware_core_main_control_gemm_timing_line_test {

namespace {

struct line_case {
    int32_t M, K, N, L_dtype, Y_dtype;
    long long us;
};

// The line as the handler printed it with printf.
std::string printf_line(const qk_api_gemm_t &api, long long us) {
    char buf[512];
    const int n = snprintf(
        buf, sizeof(buf),
        "gemm calc_time:(L: %dx%d, R: %dx%d, LR_dtype = %d,Y_dtype = %d) cost time %lld us\n",
        api.L_row_num, api.L_col_num, api.L_col_num, api.R_col_num, api.L_dtype, api.Y_dtype, us);
    return std::string(buf, (size_t)n);
}

const line_case kCases[] = {
    {64, 64, 64, 0, 0, 12},
    {64, 128, 32, 2, 2, 0},
    {1, 1, 1, 6, 9, 1},
    {0, 0, 0, 0, 0, 0},
    {-1, -64, -7, -3, -12, -1},
    {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, LLONG_MAX},
    {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, LLONG_MIN},
    {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, LLONG_MAX},
    {1000000000, 999999999, 10, 100, -100, 1000000000000LL},
    {9, 10, 99, 100, 999, 18446744073709LL},
};

TEST(GemmTimingLine, MatchesPrintfOfTheFormat) {
    for (const line_case &c : kCases) {
        qk_api_gemm_t api = {};
        api.L_row_num = c.M;
        api.L_col_num = c.K;
        api.R_col_num = c.N;
        api.L_dtype = c.L_dtype;
        api.Y_dtype = c.Y_dtype;
        // Fields the line does not print hold values that would show if read.
        api.R_transpose = 5;
        api.R_dtype = 77;
        char out[qk::kGemmTimingLineMax + 16];
        memset(out, '#', sizeof(out));
        const size_t n = qk::gemm_timing_line(api, c.us, out);
        const std::string want = printf_line(api, c.us);
        ASSERT_LE(n, qk::kGemmTimingLineMax) << want;
        EXPECT_EQ(std::string(out, n), want);
        // Nothing past the line is written.
        for (size_t i = n; i < sizeof(out); i++) ASSERT_EQ(out[i], '#') << want;
    }
}

}  // namespace

}  // namespace firmware_core_main_control_gemm_timing_line_test
