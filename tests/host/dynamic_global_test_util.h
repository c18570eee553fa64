#ifndef QK_TESTS_HOST_DYNAMIC_GLOBAL_TEST_UTIL_H
#define QK_TESTS_HOST_DYNAMIC_GLOBAL_TEST_UTIL_H

// One global group of one layer as a compiled dynamic stream and the
// request payload that runs it: the layer's neuron inputs are the network
// inputs 1.., followed by extra (coefficient or shape) records; its outputs
// are the network outputs out_id.. . Where the inputs and outputs live and
// where the shapes are written back is the suite's layout.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common_def.h"
#include "firmware_core/main_control/dynamic_stream_writer.h"
#include "host/zelk_test_util.h"

namespace qk_test {

struct global_run_layout {
    std::vector<uint64_t> in, out;  // network inputs and outputs, in order
    uint64_t shape_area, neuron_base, bound;
    uint32_t out_id;
};

struct dyn_net_input {
    int32_t dtype;
    std::vector<int32_t> shape;
};

template <typename Rec>
std::vector<uint8_t> block(const Rec &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

struct one_global_layer {
    one_global_layer(uint32_t t, std::vector<dyn_net_input> in, std::vector<uint8_t> p)
        : type(t), inputs(std::move(in)), params(std::move(p)) {}

    uint32_t type;
    std::vector<dyn_net_input> inputs;
    std::vector<uint8_t> params;
    std::vector<int32_t> out_dtypes = {QK_DTYPE_FP32};
    std::vector<InputRecord> extra;  // coefficient or shape inputs after the neurons
    int64_t record_size = -1;

    std::vector<uint8_t> stream(const global_run_layout &at) const {
        std::vector<uint32_t> ids, out_ids;
        std::vector<InputRecord> in;
        for (size_t i = 0; i < inputs.size(); i++) {
            ids.push_back((uint32_t)i + 1);
            in.push_back({.type = 0, .id = (uint32_t)i + 1, .dtype = (uint32_t)inputs[i].dtype,
                          .shape = inputs[i].shape});
        }
        in.insert(in.end(), extra.begin(), extra.end());
        std::vector<OutputRecord> out;
        for (size_t i = 0; i < out_dtypes.size(); i++) {
            out_ids.push_back(at.out_id + (uint32_t)i);
            out.push_back({.type = 0, .id = at.out_id + (uint32_t)i,
                           .dtype = (uint32_t)out_dtypes[i], .addr = 0, .flag = 1});
        }
        DynamicStreamWriter w;
        w.ids(ids).ids(out_ids).group_count(1);
        GroupHeader h{};
        h.in_num = (uint8_t)ids.size();
        w.group_header(h).ids(ids);
        w.global_layer(type, in, out, params, record_size);
        return w.bytes;
    }

    DynamicPayload payload(const global_run_layout &at) const {
        DynamicPayload p;
        for (size_t i = 0; i < inputs.size(); i++)
            p.inputs.push_back({at.in[i], (uint32_t)inputs[i].shape.size() |
                                              (uint32_t)inputs[i].dtype << 16,
                                inputs[i].shape, 0});
        for (size_t i = 0; i < out_dtypes.size(); i++) p.outputs.push_back(at.out[i]);
        p.write_back = 1;
        p.shape_area = at.shape_area;
        p.neuron_base = at.neuron_base;
        p.apd_ctx_num = 1;
        p.bounds = {at.bound};
        p.offsets = {0};
        p.coeff_offset = 0;
        return p;
    }
};

// Output k's shape record in the written-back area: dims, then its dims
// entries (at most 8).
inline std::vector<int32_t> written_shape(uint64_t shape_area, int k = 0) {
    const std::vector<int32_t> r = read_back<int32_t>(shape_area + 40ull * k, 10);
    std::vector<int32_t> out(r.begin() + 1, r.begin() + 1 + std::clamp(r[0], 0, 8));
    out.insert(out.begin(), r[0]);
    return out;
}

}  // namespace qk_test

#endif
