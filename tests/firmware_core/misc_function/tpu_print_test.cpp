// Debug printers: the value formats, the local and global tensor dumps with
// their default strides (expected text built by plain loops over the bytes
// the test wrote), and the refusal of elements outside the memories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "qk_fatal.h"
#include "tpu_print.h"

namespace firmware_core_misc_function_tpu_print_test {

namespace {

// The source path that the refusal test expects in the assertion message. The function name,
// expression and detail text come from each case.
constexpr const char *kPath = "kernel/src/zelk_common";
constexpr uint64_t G = 0x100000000ull;
// Global memory therefore ends at 0x100100000, exclusive. The global refusal cases derive their
// addresses from this size, so changing it changes their expected text.
constexpr uint64_t kGlobalSize = 1 << 20;

// The call has to return for its text to be collected, so refusals, which end the process, are
// tested with EXPECT_EXIT instead. Captures cannot nest.
std::string output_of(const std::function<void()> &call) {
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

// The format must hold exactly one conversion that takes an unsigned; snprintf cuts a result
// longer than 63 characters.
std::string fmt(const char *f, unsigned v) {
    char buf[64];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

TEST(PrintValue, FormatsPerType) {
    // Each expected text includes the trailing space that separates elements in a row. The FP16
    // case 0xc100 has its sign bit set, exponent field 16 and fraction 256/1024, so it reads -(2 *
    // 1.25) = -2.5.
    const struct {
        uint32_t bits;
        data_type_t dtype;
        const char *text;
    } cases[] = {
        {0x8001, DT_INT16, "0x8001 "},       {0x8001, DT_UINT16, "0x8001 "},
        {0x80, DT_INT8, "0x80 "},            {0x80, DT_UINT8, "0x80 "},
        {0x0f, DT_UINT4, "0x0f "},           {0xf7, DT_INT4, "0xf7 "},
        {0x80000001, DT_INT32, "0x80000001 "}, {0x12, DT_UINT32, "0x00000012 "},
        {0x3fc00000, DT_FP32, "1.500000 "},  {0xc0200000, DT_FP32, "-2.500000 "},
        {0x3f80, DT_BFP16, "1.000000 "},     {0x3c00, DT_FP16, "1.000000 "},
        {0xc100, DT_FP16, "-2.500000 "},     {0x1234, (data_type_t)2, ""},
        {0x1234, (data_type_t)10, ""},       {0x1234, (data_type_t)99, ""},
    };
    for (const auto &c : cases) {
        // The element in the low bytes, as it lies in memory.
        uint8_t mem[4];
        // Relies on a little-endian host: 0x8001 is stored as 01 80, so a two-byte read from mem
        // gives 0x8001 again.
        memcpy(mem, &c.bits, 4);
        EXPECT_EQ(output_of([&] { tpu_print_value(mem, c.dtype); }), c.text) << c.dtype;
    }
}

class PrintTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test touches memory that was not
    // set up.
    void SetUp() override { ASSERT_EQ(cmodel_init(0, kGlobalSize), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        cmodel_deinit(0);
    }
    // Uses node 0, the node SetUp initialises, so the pointer is for use between SetUp and
    // TearDown only.
    static uint8_t *lane(int l) { return get_local_memaddr_by_node(0, l); }
};

TEST_F(PrintTest, LocalInt8WithDefaultStridesWrapsFromLane63ToLane0) {
    // Every byte of every lane holds (lane * 7 + offset) & 0xff.
    for (int l = 0; l < 64; l++)
        for (int o = 0; o < 0x400; o++) lane(l)[o] = (uint8_t)(l * 7 + o);
    const dim4 shape{2, 4, 2, 3};
    // Aligned from lane 62: w 1, h 3, c 64 (6 rounded up), n 64 * 2 rows of lanes.
    std::string want = "LOCAL offset=0x100, idx=62, shape=(2 4 2 3), stride=(128,64,3,1)\n";
    for (int n = 0; n < 2; n++)
        for (int c = 0; c < 4; c++)
            for (int h = 0; h < 2; h++) {
                want += "(" + std::to_string(n) + "," + std::to_string(c) + "," +
                        std::to_string(h) + "): ";
                // Channels go to consecutive lanes and move down one row after lane 63: c = 1 is
                // lane 63 in row 0, c = 2 is lane 0 in row 1.
                const int l = (62 + c) % 64, row = (62 + c) / 64;
                // For n = 1, c = 2, h = 1, w = 2 the offset is 256 + 64 + 128 + 3 + 2 = 453 in
                // lane 0, which holds 0xc5. This is the highest offset read and lies within the
                // 0x400 bytes filled.
                for (int w = 0; w < 3; w++)
                    want += fmt("0x%02x ", lane(l)[0x100 + row * 64 + n * 128 + h * 3 + w]);
                want += "\n";
            }
    EXPECT_EQ(output_of([&] { tpu_print_local_mem_data(0x100, 62, &shape, nullptr, DT_INT8); }),
              want);
}

TEST_F(PrintTest, LocalFp32WithGivenStrides) {
    // Strides count elements, not bytes: w = 1 is read 2 * 4 bytes after w = 0. Both channels stay
    // in the first row of lanes, so the channel stride 4 shows only in the header.
    const dim4 shape{1, 2, 1, 2}, stride{0, 4, 0, 2};  // every other element
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 8; i++) {
            // Lane and index are both visible in the value, so a wrong stride or lane shows in the
            // text. The quarter is exact in binary and prints without rounding.
            const float v = (float)(l * 10 + i) + 0.25f;
            memcpy(lane(l) + 0x40 + 4 * i, &v, 4);
        }
    EXPECT_EQ(output_of([&] { tpu_print_local_mem_data(0x40, 0, &shape, &stride, DT_FP32); }),
              "LOCAL offset=0x40, idx=0, shape=(1 2 1 2), stride=(0,4,0,2)\n"
              "(0,0,0): 0.250000 2.250000 \n"
              "(0,1,0): 10.250000 12.250000 \n");
}

TEST_F(PrintTest, GlobalWithContinuousStrides) {
    const dim4 shape{1, 2, 2, 3};
    uint16_t vals[12];
    // Every value has its top bit set, so a sign-extended DT_INT16 would print as 0xffff8000
    // rather than 0x8000.
    for (int i = 0; i < 12; i++) vals[i] = (uint16_t)(0x8000 + i * 0x111);
    host_dma_copy_s2d_cmodel(G + 0x40, vals, sizeof(vals), 0);
    std::string want = "GLOBAL addr=0x100000040, shape=(1 2 2 3), stride=(12,6,3,1)\n";
    for (int c = 0; c < 2; c++)
        for (int h = 0; h < 2; h++) {
            want += "(0," + std::to_string(c) + "," + std::to_string(h) + "): ";
            for (int w = 0; w < 3; w++) want += fmt("0x%04x ", vals[c * 6 + h * 3 + w]);
            want += "\n";
        }
    EXPECT_EQ(output_of([&] { tpu_print_global_mem_data(G + 0x40, &shape, nullptr, DT_INT16); }),
              want);
    // A shape without elements prints the header and its empty rows only.
    const dim4 empty{1, 1, 2, 0};
    // The zero width carries into the outer default strides: h = 0 * 1, c = 2 * 0 and n = 1 * 0,
    // while w stays 1.
    EXPECT_EQ(output_of([&] { tpu_print_global_mem_data(G, &empty, nullptr, DT_FP32); }),
              "GLOBAL addr=0x100000000, shape=(1 1 2 0), stride=(0,0,0,1)\n(0,0,0): \n(0,0,1): \n");
}

TEST_F(PrintTest, ElementsOutsideTheMemoriesAreRefusedBeforeAnythingIsRead) {
    const dim4 four{1, 1, 1, 4};
    // From G + 4 with two-byte elements, the fourth starts 6 bytes lower at 0xfffffffe, while the
    // first ends at 0x100000005. The range check must therefore order its ends by address, not by
    // index.
    const dim4 back{0, 0, 0, -1};
    // Eight FP32 elements from byte 262128 end at 262128 + 32 - 1 = 262159, past the lane's last
    // byte 262143.
    const dim4 local_far{1, 1, 1, 8};
    const dim4 two_ch{1, 2, 1, 1};
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string func, expr, info;
    };
    const std::string gexpr =
        "(first_byte >= 0x100000000UL) && (last_byte < 0x100000000UL + global_mem_size)";
    const std::string lexpr = "first_byte >= 0 && last_byte < (1<<18)";
    const Case cases[] = {
        {"last global element past the end",
         [&] { tpu_print_global_mem_data(G + kGlobalSize - 8, &four, nullptr, DT_FP32); },
         "tpu_print_global_mem_data", gexpr, "elements from 0x1000ffff8 to 0x100100007"},
        {"global stride walking below the start",
         [&] { tpu_print_global_mem_data(G + 4, &four, &back, DT_INT16); },
         "tpu_print_global_mem_data", gexpr, "elements from 0xfffffffe to 0x100000005"},
        {"last local element past the lane",
         [&] { tpu_print_local_mem_data(0x3fff0, 0, &local_far, nullptr, DT_FP32); },
         "tpu_print_local_mem_data", lexpr, "elements from byte 262128 to byte 262159 of the lane"},
        {"channel wrapping into a row past the lane",
         [&] {
             // Starting at lane 63, channel 1 wraps to lane 0 one row down, so the channel stride
             // is applied once: 262140 + 65536 = 327676.
             const dim4 s{0, 0x10000, 0, 1};
             tpu_print_local_mem_data(0x3fffc, 63, &two_ch, &s, DT_UINT8);
         },
         "tpu_print_local_mem_data", lexpr, "elements from byte 262140 to byte 327676 of the lane"},
        {"negative first lane",
         [&] { tpu_print_local_mem_data(0, -1, &two_ch, &back, DT_INT8); },
         "tpu_print_local_mem_data", "start_idx >= 0", "start_idx = -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The refusal must come with the cmodel assertions allowed and forbidden alike. The switch
        // is changed inside the EXPECT_EXIT statement, which runs in a child process, so the
        // setting does not reach the next iteration.
        for (bool checks : {true, false}) {
            EXPECT_EXIT(QK_DEATH({
                            if (!checks) forbid_atomic_cmodel_assert();
                            c.call();
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, c.info));
        }
    }
}

}  // namespace

}  // namespace firmware_core_misc_function_tpu_print_test
