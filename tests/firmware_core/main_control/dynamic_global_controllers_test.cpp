// Global controllers called directly on the test thread, with a shape tensor
// whose host data the table holds (no controller of a network built here
// produces one): the constant fill reads its output shape from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmodel_memory.h"
#include "common_def.h"
#include "dynamic_context.h"
#include "dynamic_global_control.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "firmware_core/main_control/dynamic_test_util.h"
#include "nodechip_constant_fill.h"
#include "qk_fatal.h"
#include "tpu_kernel.h"

namespace firmware_core_main_control_dynamic_global_controllers_test {

namespace {

using qk_test::DynamicStreamWriter;

// G is where the model's global memory starts for the copy helpers, and the addresses below are
// offsets from it. fill copies the stream to G + 0x1000 and names the same place to the context as
// get_global_memaddr(0) + 0x1000.
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kBase = G + 0x100000;
constexpr uint64_t kBounds[1] = {G + kMem};
constexpr uint64_t kOffsets[1] = {0};
constexpr uint64_t kOut = G + 0x8000;

// Drives one controller without a network: fill writes a one-layer stream into global memory,
// builds the context over it, pushes the shape tensor into the table and runs the controller.
// Afterwards described holds the table's view of output 40, while read_out fetches the data
// itself.
class DynamicControllers : public qk_test::DynamicNodeTest {
protected:

    // A constant-fill layer over shape tensor 20 holding entries, writing
    // network output 40; the controller runs and the output is described.
    void fill(const std::vector<int32_t> &entries, uint32_t pattern) {
        constantfill_common_spec_t rec = {pattern, QK_DTYPE_FP32};
        std::vector<uint8_t> params(sizeof(rec));
        memcpy(params.data(), &rec, sizeof(rec));
        DynamicStreamWriter w;
        w.ids({}).ids({40});
        // The record's extent is the number of entries, which becomes the rank of the output: {2,
        // 3} is a 1-d tensor of two entries and asks for a 2-d output.
        w.global_layer(61, {{.type = 2, .id = 20, .dtype = QK_DTYPE_INT32,
                             .shape = {(int32_t)entries.size()}}},
                       {{.type = 0, .id = 40, .dtype = QK_DTYPE_FP32, .flag = 1}}, params);
        host_dma_copy_s2d_cmodel(G + 0x1000, w.bytes.data(), w.bytes.size(), 0);
        dynamic_context_init(&ctx, get_global_memaddr(0) + 0x1000, kBase, 1, kBounds, kOffsets,
                             0);
        output.addr = kOut;
        dynamic_context_set_io_tensors(&ctx, 0, nullptr, 1, &output);
        int32_t shape[1] = {(int32_t)entries.size()};
        // The table holds this buffer after the push, so fill does not free it. The extra 4 bytes
        // keep the request above zero when entries is empty.
        int32_t *values = (int32_t *)malloc(entries.size() * 4 + 4);
        memcpy(values, entries.data(), entries.size() * 4);
        dynamic_tensor_info_t s{};
        s.tensor_id = 20;
        s.dtype = QK_DTYPE_INT32;
        s.dims = 1;
        s.shape = shape;
        s.host_data = values;
        s.host_data_bytes = (uint32_t)entries.size() * 4;
        s.elem_num = (int32_t)entries.size();
        // The id sits in the upper half of the key, 20 << 16 | 1 = 0x140001, and the same id
        // stands in s.tensor_id and in the stream record.
        dynamic_context_tensor_push_front(&ctx, 20u << 16 | 1u, &s);
        run_global_record(dynamic_glb_constant_fill_layer_ctrl);
        // Just the id is set before the lookup. The rest starts at zero, so a miss shows up as
        // dims 0 and stops at the tests' ASSERT on dims before the shape pointer is read.
        described = {};
        described.tensor_id = 40;
        dynamic_context_tensor_find_info(&ctx, &described);
    }

    dynamic_io_tensor_t output{};
    dynamic_tensor_info_t described{};
};

std::vector<uint32_t> read_out(size_t n) {
    std::vector<uint32_t> v(n);
    host_dma_copy_d2s_cmodel(v.data(), kOut, n * 4, 0);
    return v;
}

TEST_F(DynamicControllers, ConstantFillFromShapeTensorEntries) {
    // Eight words are cleared and seven are read back: 2 * 3 = 6 carry the pattern, and the
    // seventh must still be 0, which shows that the fill ends at the product.
    host_dma_copy_s2d_cmodel(kOut, std::vector<uint32_t>(8, 0).data(), 32, 0);
    fill({2, 3}, 0x3f800000u);
    EXPECT_EQ(read_out(7), (std::vector<uint32_t>{0x3f800000u, 0x3f800000u, 0x3f800000u,
                                                  0x3f800000u, 0x3f800000u, 0x3f800000u, 0}));
    ASSERT_EQ(described.dims, 2);
    EXPECT_EQ(std::vector<int32_t>(described.shape, described.shape + 2),
              (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(described.dtype, QK_DTYPE_FP32);
}

TEST_F(DynamicControllers, ConstantFillOfAZeroProductFillsNothing) {
    // The sevens must survive, as 2 * 0 * 3 gives no elements to fill. The shape is still
    // registered with all three entries, the zero included.
    host_dma_copy_s2d_cmodel(kOut, std::vector<uint32_t>(4, 7).data(), 16, 0);
    fill({2, 0, 3}, 0x3f800000u);
    EXPECT_EQ(read_out(4), std::vector<uint32_t>(4, 7));
    ASSERT_EQ(described.dims, 3);
    EXPECT_EQ(std::vector<int32_t>(described.shape, described.shape + 3),
              (std::vector<int32_t>{2, 0, 3}));
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_global_controllers_test
