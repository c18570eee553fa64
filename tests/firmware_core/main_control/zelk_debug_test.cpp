// The entries beside the router: the replay of kernel-interface calls from a
// byte buffer (its printed lines, the copies and fills it makes, and the
// refusals of buffers that do not hold what they claim), and the multi-core
// activation slice (which elements each slice computes, recorded to a file
// that outlives the slice's process, and how the slice ends).
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "firmware_core/global_layer/layer_test_util.h"
#include "nodechip_active.h"
#include "nodechip_active_multi_core.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_fatal.h"

namespace firmware_core_main_control_zelk_debug_test {

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kSrc = G, kDst = G + 0x10000;
constexpr const char *kPath = "firmware_core/src/main_control/zelk_debug";

// A replay buffer under construction.
struct replay_buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);

    template <typename T>
    void put(std::vector<uint8_t> &area, T v) {
        const uint8_t *p = (const uint8_t *)&v;
        area.insert(area.end(), p, p + sizeof(T));
    }
    void add(uint32_t index, const std::vector<uint8_t> &area, int64_t size = -1) {
        const uint32_t s = size < 0 ? (uint32_t)area.size() : (uint32_t)size;
        std::vector<uint8_t> head;
        put(head, index);
        put(head, s);
        bytes.insert(bytes.end(), head.begin(), head.end());
        bytes.insert(bytes.end(), area.begin(), area.end());
        uint32_t n;
        memcpy(&n, bytes.data(), 4);
        n++;
        memcpy(bytes.data(), &n, 4);
    }
    // tpu_gdma_cpy_S2S of shape with null strides (default) or the given ones.
    std::vector<uint8_t> s2s(uint64_t dst, uint64_t src, dim4 shape, const dim4 *dst_stride,
                             const dim4 *src_stride, uint32_t dtype) {
        std::vector<uint8_t> a;
        put(a, dst);
        put(a, src);
        put(a, shape);
        put(a, (uint32_t)(dst_stride ? 0 : 1));
        put(a, dst_stride ? *dst_stride : dim4{});
        put(a, (uint32_t)(src_stride ? 0 : 1));
        put(a, src_stride ? *src_stride : dim4{});
        put(a, dtype);
        return a;
    }
    std::vector<uint8_t> fill_system(uint64_t dst, uint32_t value, dim4 shape, uint32_t dtype) {
        std::vector<uint8_t> a;
        put(a, dst);
        put(a, value);
        put(a, shape);
        put(a, (uint32_t)1);
        put(a, dim4{});
        put(a, dtype);
        return a;
    }
};

using ZelkDebugTest = qk_test::LayerTest<1u << 20>;

TEST_F(ZelkDebugTest, EmptyReplayPrintsNothing) {
    const uint32_t zero = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_api_zelk_debug(&zero), 0);
    EXPECT_EQ(qk_api_zelk_debug_sized(&zero, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ZelkDebugTest, CopiesAndFills) {
    std::vector<uint32_t> src(64);
    for (uint32_t i = 0; i < 64; i++) src[i] = 1000 + i;
    put(kSrc, src);
    put(kDst, std::vector<uint32_t>(256, 0xeeeeeeeeu));
    replay_buffer r;
    // Default strides: a dense 2 x 3 x 4 x 2 copy.
    r.add(0, r.s2s(kDst, kSrc, {2, 3, 4, 2}, nullptr, nullptr, DT_FP32));
    r.add(6, {});
    // Strided: every other source word into the words after the first copy.
    const dim4 ds = {8, 8, 8, 1}, ss = {16, 16, 16, 2};
    r.add(0, r.s2s(kDst + 48 * 4, kSrc, {1, 1, 1, 8}, &ds, &ss, DT_FP32));
    r.add(7, {});
    r.add(5, r.fill_system(kDst + 56 * 4, 0x5a5a5a5au, {1, 1, 1, 4}, DT_FP32));
    r.add(8, {});
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_api_zelk_debug_sized(r.bytes.data(), r.bytes.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] Command #0: func_index=0, func_name=tpu_gdma_cpy_S2S\n"
              "[DBG] Command #1: func_index=6, func_name=tpu_parallel_start\n"
              "[DBG] Command #2: func_index=0, func_name=tpu_gdma_cpy_S2S\n"
              "[DBG] Command #3: func_index=7, func_name=tpu_parallel_end\n"
              "[DBG] Command #4: func_index=5, func_name=tpu_gdma_set_C_system\n"
              "[DBG] Command #5: func_index=8, func_name=tpu_poll\n");
    const std::vector<uint32_t> out = get<uint32_t>(kDst, 64);
    for (uint32_t i = 0; i < 48; i++) EXPECT_EQ(out[i], 1000 + i) << i;
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(out[48 + i], 1000 + 2 * i) << i;
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(out[56 + i], 0x5a5a5a5au) << i;
    for (uint32_t i = 60; i < 64; i++) EXPECT_EQ(out[i], 0xeeeeeeeeu) << i;
    // The one-pointer form reads the same buffer.
    put(kDst, std::vector<uint32_t>(64, 0xeeeeeeeeu));
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_api_zelk_debug(r.bytes.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get<uint32_t>(kDst, 64), out);
}

TEST(ZelkDebugDeathTest, Refusals) {
    replay_buffer r;
    r.add(8, {});
    r.add(9, {});
    EXPECT_EXIT(QK_DEATH({
                    qk_test::open_kernel_node(1u << 20);
                    qk_api_zelk_debug(r.bytes.data());
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[DBG] Command #0: func_index=8, func_name=tpu_poll\n"
                                   "[ERR] Command #1: func_index=9, func_num=9[ERR] " +
                                   std::string(kPath) + ":") +
                    "[0-9]+" +
                    qk_test::re_escape(": qk_api_zelk_debug: Assertion "
                                       "\"func_index<func_number\" failed.\n"));
    EXPECT_EXIT(QK_DEATH({
                    qk_test::open_kernel_node(1u << 20);
                    forbid_atomic_cmodel_assert();
                    qk_api_zelk_debug(r.bytes.data());
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("[ERR] Command #1: func_index=9, func_num=9ASSERT " +
                                   std::string(kPath) + ": qk_api_zelk_debug: ") +
                    "[0-9]+" + qk_test::re_escape(": func_index<func_number\n"));
    // Too short an argument area for the function.
    struct short_case {
        uint32_t index, size;
    };
    for (const short_case &c : {short_case{0, 75}, short_case{2, 0}, short_case{5, 51}}) {
        replay_buffer s;
        s.add(c.index, std::vector<uint8_t>(c.size, 0));
        EXPECT_EXIT(QK_DEATH({
                        qk_test::open_kernel_node(1u << 20);
                        qk_api_zelk_debug_sized(s.bytes.data(), s.bytes.size());
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "qk_api_zelk_debug", "[0-9]+", "arg_size >= arg_need",
                                       "none.")
                        .substr(1))
            << c.index;
    }
    // A buffer that ends inside a command header or argument area.
    replay_buffer full;
    full.add(5, full.fill_system(kDst, 1, {1, 1, 1, 1}, DT_FP32));
    const std::vector<uint8_t> &b = full.bytes;
    for (size_t cut : {(size_t)6, b.size() - 1}) {
        EXPECT_EXIT(QK_DEATH({
                        qk_test::open_kernel_node(1u << 20);
                        qk_api_zelk_debug_sized(b.data(), cut);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::re_escape("ASSERT " + std::string(kPath) + ": qk_api_zelk_debug: "))
            << cut;
    }
    // A claimed count beyond the commands present.
    replay_buffer more = full;
    more.bytes[0] = 2;
    EXPECT_EXIT(QK_DEATH({
                    qk_test::open_kernel_node(1u << 20);
                    qk_api_zelk_debug_sized(more.bytes.data(), more.bytes.size());
                }),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT " + std::string(kPath) + ": qk_api_zelk_debug: ") +
                    "[0-9]+" + qk_test::re_escape(": offset + 8 <= bytes\n"));
}

// ---- the multi-core slice ------------------------------------------------------------------

constexpr uint64_t kIn = G, kOut = G + 0x100000;

// The loads of a recorded command file: source address and element count
// (a matrix load holds rows in h and columns in w on the global side).
struct load {
    uint64_t src;
    uint64_t elems;
};

std::vector<load> loads_in(const std::string &file) {
    std::vector<uint32_t> words;
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return {};
    unsigned w;
    while (fscanf(f, "%x", &w) == 1) words.push_back(w);
    fclose(f);
    std::vector<load> out;
    for (size_t at = 0; at < words.size();) {
        const uint32_t *cmd = words.data() + at;
        const uint64_t src = get_reg_id_val(cmd, GDMA_SRC_ADDR_L32) |
                             get_reg_id_val(cmd, GDMA_SRC_ADDR_H8) << 32;
        const uint64_t dst = get_reg_id_val(cmd, GDMA_DST_ADDR_L32) |
                             get_reg_id_val(cmd, GDMA_DST_ADDR_H8) << 32;
        if (src >= G && dst < G)
            out.push_back({src, (uint64_t)get_reg_id_val(cmd, GDMA_SRC_W) *
                                    get_reg_id_val(cmd, GDMA_SRC_H)});
        const uint32_t size = get_cmd_bytesize(cmd, ENGINE_GDMA) / 4;
        if (size == 0) break;
        at += size;
    }
    return out;
}

// In a child: record the slice's DMA commands into file (unbuffered, so
// that they outlive the process), model off, then run the slice.
void run_slice(const char *file, int total, int slices, int idx) {
    qk_test::stdout_to_stderr();
    cmodel_init(0, 1u << 22);
    FILE *f = fopen(file, "w");
    setvbuf(f, nullptr, _IONBF, 0);
    forbid_atomic_cmodel();
    allow_store_cmd();
    static qk_test::Recording rec(false, false);
    // The recorder writes when both streams are set.
    static qk_test::MemStream bd;
    set_cmd_file_ptr(f, bd.fp);
    tpu_initialize();
    const int shape[1] = {total};
    nodechip_active_multi_core(kIn, kOut, shape, 1, ACTIVE_ABSVAL, nullptr, DT_FP32, slices, idx);
    printf("returned\n");
    fflush(stdout);
    _exit(0);
}

TEST(ActiveMultiCoreDeathTest, SlicesOfTenOverFour) {
    // Fixed names in the working directory: a death test's child is a fresh
    // run of this program up to its statement, which must find the same
    // files. The checks follow all the children, so that none of them sees a
    // check of another's file.
    auto file = [](int total, int idx) {
        return "active_multi_core_" + std::to_string(total) + "_" + std::to_string(idx) + ".txt";
    };
    for (int idx = 0; idx < 4; idx++)
        EXPECT_EXIT(run_slice(file(10, idx).c_str(), 10, 4, idx), testing::ExitedWithCode(255),
                    qk_test::re_escape("ASSERT info: tpu_bdc_send_msg is not supported on QET9K\n"))
            << idx;
    // Two elements over four slices: slices 2 and 3 have none.
    for (int idx : {2, 3})
        EXPECT_EXIT(run_slice(file(2, idx).c_str(), 2, 4, idx), testing::ExitedWithCode(0),
                    "returned\n");
    EXPECT_EXIT(run_slice(file(10, 4).c_str(), 10, 4, 4), testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] firmware_core/include/nodechip_active_multi_core:") +
                    "[0-9]+" +
                    qk_test::re_escape(": nodechip_active_multi_core: Assertion \"0 <= slice_idx "
                                       "&& slice_idx < slice_num\" failed.\n"));

    const uint64_t starts[4] = {0, 3, 6, 9}, counts[4] = {3, 3, 3, 1};
    for (int idx = 0; idx < 4; idx++) {
        const std::vector<load> l = loads_in(file(10, idx));
        ASSERT_EQ(l.size(), 1u) << idx;
        EXPECT_EQ(l[0].src, kIn + starts[idx] * 4) << idx;
        EXPECT_EQ(l[0].elems, counts[idx]) << idx;
    }
    for (int idx : {2, 3}) EXPECT_TRUE(loads_in(file(2, idx)).empty()) << idx;
    for (int idx = 0; idx < 4; idx++) unlink(file(10, idx).c_str());
    for (int idx = 2; idx < 5; idx++) unlink(file(idx == 4 ? 10 : 2, idx).c_str());
}

TEST(ActiveMultiCoreTest, BadSlicesWithTheSwitchOffReturn) {
    ASSERT_EQ(cmodel_init(0, 1u << 20), 0);
    forbid_atomic_cmodel_assert();
    const int shape[1] = {10};
    const qk_test::recorded_streams s = qk_test::record_kernel_streams([&] {
        nodechip_active_multi_core(kIn, kOut, shape, 1, ACTIVE_ABSVAL, nullptr, DT_FP32, 0, 0);
        nodechip_active_multi_core(kIn, kOut, shape, 1, ACTIVE_ABSVAL, nullptr, DT_FP32, 4, 4);
        nodechip_active_multi_core(kIn, kOut, shape, 1, ACTIVE_ABSVAL, nullptr, DT_FP32, 4, -1);
    });
    allow_atomic_cmodel_assert();
    EXPECT_EQ(s.gdma_id, 1u);  // the end command only
    EXPECT_EQ(s.bd_id, 1u);
    cmodel_deinit(0);
}

}  // namespace

}  // namespace firmware_core_main_control_zelk_debug_test
