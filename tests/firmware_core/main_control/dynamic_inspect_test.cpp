// Debug printers of the dynamic runtime: the exact text of tensor lines and
// value runs, from host data and from global memory, and their refusals.
#include "dynamic_inspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"

namespace firmware_core_main_control_dynamic_inspect_test {

namespace {

constexpr const char *kPath = "firmware_core/src/main_control/dynamic_inspect";
// Start of the global memory that the node tests print from; near_end in Refusals is measured from
// here as well.
constexpr uint64_t kBase = 0x100000000ull;

// Runs f and returns what it wrote to stdout. The flush moves text still held in the stdio buffer
// into the capture before it is read back; without it the end of a printer's output could be
// missing.
template <typename F>
std::string captured(F &&f) {
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Builds a descriptor that borrows its pointers: shape and host are stored as they are, so both
// must outlive the returned value. elem_num is taken from the caller and not computed from shape,
// which lets a test describe a {2, 3} tensor with 0 elements or a 0-d tensor with 1. Fields not
// set here are zero.
dynamic_tensor_info_t info_of(int32_t id, uint64_t addr, int32_t dtype, std::vector<int32_t> &shape,
                              void *host, int32_t elem_num) {
    dynamic_tensor_info_t info;
    memset(&info, 0, sizeof(info));
    info.tensor_id = id;
    info.addr = addr;
    info.dtype = dtype;
    info.dims = (int32_t)shape.size();
    info.shape = shape.data();
    info.host_data = host;
    info.elem_num = elem_num;
    return info;
}

TEST(DynamicInspect, TensorLineFromHostData) {
    std::vector<int32_t> shape = {2, 3};
    std::vector<int32_t> v = {1, 2, 3, 4, 5, 6};
    auto info = info_of(3, kBase, QK_DTYPE_INT32, shape, v.data(), 6);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "in0", 0); }),
              "in0: tensor_id=3\n\t\taddr=0x100000000, dtype=6, dims=2, elem_num=6, "
              "shape={ 2 3 } < 1 2 3 4 5 6 >\n");

    // Twenty values against a line that shows sixteen: 0 to 15 are printed and the dots stand for
    // the other four.
    std::vector<int32_t> s20 = {20};
    std::vector<int32_t> v20(20);
    for (int i = 0; i < 20; i++) v20[i] = i;
    info = info_of(1, 0, QK_DTYPE_INT32, s20, v20.data(), 20);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "t", 0); }),
              "t: tensor_id=1\n\t\taddr=0x0, dtype=6, dims=1, elem_num=20, shape={ 20 } < 0 1 2 "
              "3 4 5 6 7 8 9 10 11 12 13 14 15 ...>\n");

    // A 0-d tensor has an empty shape list but still one element, so the braces are empty and the
    // value is printed.
    std::vector<int32_t> none;
    float one = 2.5f;
    info = info_of(7, 0, QK_DTYPE_FP32, none, &one, 1);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "s", 0); }),
              "s: tensor_id=7\n\t\taddr=0x0, dtype=0, dims=0, elem_num=1, shape={ } < 2.5 >\n");

    // No host data: flag 0, or address 0, prints no value part.
    info = info_of(2, kBase, QK_DTYPE_INT32, shape, nullptr, 0);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "x", 0); }),
              "x: tensor_id=2\n\t\taddr=0x100000000, dtype=6, dims=2, elem_num=0, shape={ 2 3 }\n");
    // Flag 1 asks for the values in global memory, but address 0 suppresses them, so the line ends
    // after the shape just as it does with flag 0.
    info = info_of(2, 0, QK_DTYPE_INT32, shape, nullptr, 0);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "x", 1); }),
              "x: tensor_id=2\n\t\taddr=0x0, dtype=6, dims=2, elem_num=0, shape={ 2 3 }\n");

    // An FP16 tensor with host data does not stop the program: the printer puts its message
    // between the angle brackets, and the closing one lands on the next line.
    uint16_t h[6] = {0};
    info = info_of(4, 0, QK_DTYPE_FP16, shape, h, 6);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "h", 0); }),
              "h: tensor_id=4\n\t\taddr=0x0, dtype=1, dims=2, elem_num=6, shape={ 2 3 } < "
              "print_memory is not supported for dtype = FP16\n>\n");
}

TEST(DynamicInspect, ValueTexts) {
    // The 8-bit types must come out as numbers, not as characters. Each value is followed by one
    // space, the last one too, and floats use the short form, so 1e10f reads 1e+10.
    const signed char sb[2] = {-3, 7};
    EXPECT_EQ(captured([&] { print_memory<signed char>(sb, 2); }), "-3 7 ");
    const unsigned char ub[1] = {200};
    EXPECT_EQ(captured([&] { print_memory<unsigned char>(ub, 1); }), "200 ");
    const float f[3] = {0.1f, 2.5f, 1e10f};
    EXPECT_EQ(captured([&] { print_memory<float>(f, 3); }), "0.1 2.5 1e+10 ");
    const short s[2] = {-32768, 5};
    EXPECT_EQ(captured([&] { print_memory<short>(s, 2); }), "-32768 5 ");
    const unsigned short us[1] = {65535};
    EXPECT_EQ(captured([&] { print_memory<unsigned short>(us, 1); }), "65535 ");
    const unsigned int ui[1] = {4000000000u};
    EXPECT_EQ(captured([&] { print_memory<unsigned int>(ui, 1); }), "4000000000 ");
}

using DynamicInspectNode = qk_move_test::KernelNode;

TEST_F(DynamicInspectNode, GlobalTensor) {
    // The values 100 to 119 differ from their own positions, so a printer that showed indices
    // instead of memory would fail.
    std::vector<int32_t> v(20);
    for (int i = 0; i < 20; i++) v[i] = 100 + i;
    host_dma_copy_s2d_cmodel(kBase, v.data(), v.size() * 4, 0);
    struct Case {
        int32_t count, limit;
        std::string want;
    };
    std::string sixteen;
    for (int i = 0; i < 16; i++) sixteen += std::to_string(100 + i) + " ";
    // Count against limit: 5 is printed whole, 16 meets the limit and gets no dots, 20 shows
    // sixteen values and the dots. A negative count prints nothing and no dots, while a limit of 0
    // with 3 values prints the dots alone.
    const Case cases[] = {{5, 16, " < 100 101 102 103 104 >"},
                          {16, 16, " < " + sixteen + ">"},
                          {20, 16, " < " + sixteen + "...>"},
                          {-4, 16, " < >"},
                          {3, 0, " < ...>"}};
    for (const Case &c : cases)
        EXPECT_EQ(captured([&] { print_global_tensor(kBase, c.count, c.limit, QK_DTYPE_INT32); }),
                  c.want)
            << c.count << " " << c.limit;

    // These two bytes overwrite part of v[16], which starts at offset 64. The first four values
    // stay intact for the last check below. The second byte is stored as a signed char and must
    // read back as 200 through the unsigned type.
    const signed char b[2] = {-3, (signed char)200};
    host_dma_copy_s2d_cmodel(kBase + 64, b, 2, 0);
    EXPECT_EQ(captured([&] { print_global_tensor(kBase + 64, 1, 16, QK_DTYPE_INT8); }),
              " < -3 >");
    EXPECT_EQ(captured([&] { print_global_tensor(kBase + 65, 1, 16, QK_DTYPE_UINT8); }),
              " < 200 >");

    // A tensor without host data reads global memory when asked.
    std::vector<int32_t> shape = {2, 2};
    auto info = info_of(9, kBase, QK_DTYPE_INT32, shape, nullptr, 4);
    EXPECT_EQ(captured([&] { show_tensor_basic_info(&info, "g", 1); }),
              "g: tensor_id=9\n\t\taddr=0x100000000, dtype=6, dims=2, elem_num=4, shape={ 2 2 } "
              "< 100 101 102 103 >\n");
}

TEST_F(DynamicInspectNode, Refusals) {
    // Type 9 has no printer. The opening bracket is already out when the assertion fires, so the
    // pattern puts " < " in front of the message, and substr(1) drops the first character of the
    // helper's pattern to make room for it.
    EXPECT_EXIT(QK_DEATH(print_global_tensor(kBase, 1, 16, 9)), testing::ExitedWithCode(255),
                "^ < " + qk_test::assert_re(kPath, "print_global_tensor", "22", "0", "none.")
                             .substr(1));
    std::vector<int32_t> shape = {1};
    int32_t one = 1;
    auto info = info_of(1, 0, 9, shape, &one, 1);
    EXPECT_EXIT(QK_DEATH(show_tensor_basic_info(&info, "bad", 0)), testing::ExitedWithCode(255),
                qk_test::re_escape(" < ") +
                    qk_test::assert_re(kPath, "show_tensor_basic_info", "48", "0", "none.")
                        .substr(1));
    // Sixteen values from 8 bytes before the end of the 16 MiB global memory.
    const uint64_t near_end = kBase + (16 << 20) - 8;
    // Two of the sixteen 4-byte values would fit before the end, and the whole 64-byte range is
    // refused. The pattern stops after the function name, leaving the rest of the message open.
    EXPECT_EXIT(QK_DEATH(print_global_tensor(near_end, 16, 16, QK_DTYPE_INT32)),
                testing::ExitedWithCode(255),
                qk_test::re_escape(" < ASSERT " + std::string(kPath) + ": print_global_tensor: "));
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_inspect_test
