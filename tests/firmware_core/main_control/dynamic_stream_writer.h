#ifndef QK_TESTS_DYNAMIC_STREAM_WRITER_H
#define QK_TESTS_DYNAMIC_STREAM_WRITER_H

// Builds compiled dynamic streams as bytes in host memory: id lists, group
// counts, 12- and 16-byte group headers, u32 and 16-byte group inputs,
// new-tensor keys, global layer records (marker, record size, tensor
// records, parameter block), local layer and DMA-step records with their
// stage words, and the payload of the dynamic-network request. It only
// builds bytes: the suite places them in global memory its own way.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qk_test {

constexpr uint32_t kLayerMarker = 0x0F00FFFFu;

// A parameter record as the bytes of its block.
template <typename Rec>
std::vector<uint8_t> record_bytes(const Rec &rec) {
    std::vector<uint8_t> b(sizeof(rec));
    memcpy(b.data(), &rec, sizeof(rec));
    return b;
}

// One group header. wide_header selects the 16-byte form (flag bit 1), which
// carries n_slice as a u32 at offset 12; the 12-byte form carries it in byte 4.
struct GroupHeader {
    uint16_t split_consume = 0;
    uint16_t timesteps = 1;
    uint32_t n_slice = 1;
    uint8_t in_num = 0;
    uint8_t new_num = 0;
    bool wide_inputs = false;
    bool wide_header = false;
    uint8_t group_type = 0;
    uint8_t pipe_depth = 1;
    uint8_t byte4 = 0;  // written to byte 4 of a 16-byte header (ignored there)
};

// A 16-byte group input record.
struct WideInput {
    uint16_t h_slice = 0, tensor_id = 0, h_window = 0, h_stride = 0, h_pad_down = 0, h_pad_up = 0;
    uint32_t h_tail = 0;
};

// A tensor record of a global layer. type 0 neuron, 2 shape tensor, other
// coefficient. dims < 0 writes shape.size() as the dims byte; otherwise the
// byte is dims and shape.size() entries follow regardless.
struct InputRecord {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t dtype = 0;
    std::vector<int32_t> shape;
    int dims = -1;
    uint8_t flag = 0;    // neuron only
    uint64_t addr = 0;   // coefficient only
};

struct OutputRecord {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t dtype = 0;
    uint64_t addr = 0;
    uint8_t flag = 0;  // neuron only
};

// A tensor record of a local layer. type 0 names a node of the slot's table;
// other types describe the tensor inline (dims < 0 writes shape.size()).
struct LocalInput {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t addr = 0;
    uint32_t dtype = 0;
    std::vector<int32_t> shape;
    int dims = -1;
};

struct LocalOutput {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t addr = 0;
    uint32_t dtype = 0;
    uint8_t use_count = 0;
};

// One network input of the request payload: dims_word carries dims in bits
// 0-15 and the data type in bits 16-23; shape holds the entries written.
struct PayloadInput {
    uint64_t addr = 0;
    uint32_t dims_word = 0;
    std::vector<int32_t> shape;
    int32_t elem_num = 0;
};

// The dynamic-network request payload. apd_ctx_num is written as given and
// bounds and offsets as they are, so a payload may claim more than it holds.
struct DynamicPayload {
    uint64_t stream_addr = 0;
    uint32_t stream_words = 0;
    std::vector<PayloadInput> inputs;
    std::vector<uint64_t> outputs;
    uint32_t write_back = 0;
    uint64_t shape_area = 0;
    uint64_t neuron_base = 0;
    uint32_t apd_ctx_num = 0;
    std::vector<uint64_t> bounds, offsets;
    uint64_t coeff_offset = 0;

    std::vector<uint8_t> bytes() const;
};

class DynamicStreamWriter {
public:
    std::vector<uint8_t> bytes;

    DynamicStreamWriter &u8(uint8_t v) { return raw(&v, 1); }
    DynamicStreamWriter &u16(uint16_t v) { return raw(&v, 2); }
    DynamicStreamWriter &u32(uint32_t v) { return raw(&v, 4); }
    DynamicStreamWriter &i32(int32_t v) { return raw(&v, 4); }
    DynamicStreamWriter &u64(uint64_t v) { return raw(&v, 8); }
    DynamicStreamWriter &raw(const void *p, size_t n) {
        // Grown, then copied into: the optimiser's bounds warnings misread a
        // range insert of a few bytes.
        const size_t at = bytes.size();
        bytes.resize(at + n);
        if (n != 0) memcpy(bytes.data() + at, p, n);
        return *this;
    }

    // A list of u32 ids (the network's input or output ids, u32 group inputs).
    DynamicStreamWriter &ids(const std::vector<uint32_t> &list) {
        for (uint32_t id : list) u32(id);
        return *this;
    }
    DynamicStreamWriter &group_count(uint32_t n) { return u32(n); }

    DynamicStreamWriter &group_header(const GroupHeader &h) {
        u32((uint32_t)h.timesteps << 16 | h.split_consume);
        u8(h.wide_header ? h.byte4 : (uint8_t)h.n_slice);
        u8(h.in_num);
        u8(h.new_num);
        u8((uint8_t)((h.wide_inputs ? 1 : 0) | (h.wide_header ? 2 : 0) | (h.group_type & 7) << 2));
        u8(h.pipe_depth);
        u8(0xAA).u8(0xBB).u8(0xCC);  // not read
        if (h.wide_header) u32(h.n_slice);
        return *this;
    }

    DynamicStreamWriter &wide_inputs(const std::vector<WideInput> &list) {
        for (const WideInput &w : list)
            u16(w.h_slice).u16(w.tensor_id).u16(w.h_window).u16(w.h_stride).u16(w.h_pad_down)
                .u16(w.h_pad_up).u32(w.h_tail);
        return *this;
    }

    // New-tensor keys: tensor id << 16 | consumer count.
    DynamicStreamWriter &keys(const std::vector<uint32_t> &list) { return ids(list); }
    static uint32_t key(uint32_t id, uint32_t count) { return id << 16 | count; }

    // The tensor records of a layer (both counts included).
    static std::vector<uint8_t> tensor_records(const std::vector<InputRecord> &in,
                                               const std::vector<OutputRecord> &out) {
        DynamicStreamWriter w;
        w.u32((uint32_t)in.size());
        for (const InputRecord &r : in) {
            w.u8(r.type).u32(r.id).u32(r.dtype);
            w.u8((uint8_t)(r.dims < 0 ? (int)r.shape.size() : r.dims));
            for (int32_t s : r.shape) w.i32(s);
            if (r.type == 0) w.u8(r.flag);
            else if (r.type != 2) w.u64(r.addr);
        }
        w.u32((uint32_t)out.size());
        for (const OutputRecord &r : out) {
            w.u8(r.type).u32(r.id).u32(r.dtype).u64(r.addr);
            if (r.type == 0) w.u8(r.flag);
        }
        return w.bytes;
    }

    // A global layer record: type, marker, record size (tensor records plus
    // parameter block unless given), tensor records, parameter block.
    DynamicStreamWriter &global_layer(uint32_t type, const std::vector<InputRecord> &in,
                                      const std::vector<OutputRecord> &out,
                                      const std::vector<uint8_t> &params = {},
                                      int64_t record_size = -1, uint32_t marker = kLayerMarker) {
        const std::vector<uint8_t> records = tensor_records(in, out);
        u32(type).u32(marker);
        u32(record_size < 0 ? (uint32_t)(records.size() + params.size()) : (uint32_t)record_size);
        raw(records.data(), records.size());
        return raw(params.data(), params.size());
    }

    // The tensor records of a local layer (both counts included).
    static std::vector<uint8_t> local_records(const std::vector<LocalInput> &in,
                                              const std::vector<LocalOutput> &out) {
        DynamicStreamWriter w;
        w.u32((uint32_t)in.size());
        for (const LocalInput &r : in) {
            w.u8(r.type).u32(r.id).u32(r.addr);
            if (r.type == 0) continue;
            w.u32(r.dtype).u8((uint8_t)(r.dims < 0 ? (int)r.shape.size() : r.dims));
            for (int32_t s : r.shape) w.i32(s);
        }
        w.u32((uint32_t)out.size());
        for (const LocalOutput &r : out) w.u8(r.type).u32(r.id).u32(r.addr).u32(r.dtype).u8(r.use_count);
        return w.bytes;
    }

    // A local layer record without its stage word: type, marker, record size
    // (tensor records plus parameter block unless given), records, block.
    static std::vector<uint8_t> local_layer(uint32_t type, const std::vector<LocalInput> &in = {},
                                            const std::vector<LocalOutput> &out = {},
                                            const std::vector<uint8_t> &params = {},
                                            int64_t record_size = -1,
                                            uint32_t marker = kLayerMarker) {
        const std::vector<uint8_t> records = local_records(in, out);
        DynamicStreamWriter w;
        w.u32(type).u32(marker);
        w.u32(record_size < 0 ? (uint32_t)(records.size() + params.size()) : (uint32_t)record_size);
        w.raw(records.data(), records.size());
        return w.raw(params.data(), params.size()).bytes;
    }

    // A DMA-step record without its stage word: type, marker, size, block.
    static std::vector<uint8_t> gdma_step(uint32_t type, const std::vector<uint8_t> &params = {},
                                          uint32_t marker = kLayerMarker) {
        DynamicStreamWriter w;
        w.u32(type).u32(marker).u32((uint32_t)params.size());
        return w.raw(params.data(), params.size()).bytes;
    }

    // A record of a local group: with a depth above 1 the stage word (stage
    // in bits 16-31, bytes of the rest in bits 0-15) comes first.
    DynamicStreamWriter &staged(const std::vector<uint8_t> &record, uint32_t depth = 1,
                                uint32_t stage = 0) {
        if (depth > 1) u32(stage << 16 | (uint32_t)record.size());
        return raw(record.data(), record.size());
    }

    // One timestep of a local group: the layer records, then the step records,
    // each given with its stage.
    struct Staged {
        std::vector<uint8_t> record;
        uint32_t stage = 0;
    };
    DynamicStreamWriter &timestep(const std::vector<Staged> &layers,
                                  const std::vector<Staged> &steps = {}, uint32_t depth = 1) {
        u32((uint32_t)layers.size());
        for (const Staged &l : layers) staged(l.record, depth, l.stage);
        u32((uint32_t)steps.size());
        for (const Staged &s : steps) staged(s.record, depth, s.stage);
        return *this;
    }
};

// A network input of dtype and shape at addr.
inline PayloadInput payload_input(uint64_t addr, int32_t dtype, const std::vector<int32_t> &shape) {
    return {addr, (uint32_t)shape.size() | (uint32_t)dtype << 16, shape, 0};
}

// A payload whose output shapes are written back to shape_area and whose
// neurons lie in one region from neuron_base to region_end, not relocated.
inline DynamicPayload one_region_payload(uint64_t shape_area, uint64_t neuron_base,
                                         uint64_t region_end) {
    DynamicPayload p;
    p.write_back = 1;
    p.shape_area = shape_area;
    p.neuron_base = neuron_base;
    p.apd_ctx_num = 1;
    p.bounds = {region_end};
    p.offsets = {0};
    return p;
}

// A payload of one stream, one input and one output, without write-back;
// neurons in one region of the given bound, not relocated.
inline DynamicPayload stream_payload(uint64_t stream_addr, size_t stream_bytes, PayloadInput in,
                                     uint64_t out, uint64_t neuron_base, uint64_t bound) {
    DynamicPayload p;
    p.stream_addr = stream_addr;
    p.stream_words = (uint32_t)((stream_bytes + 3) / 4);
    p.inputs = {std::move(in)};
    p.outputs = {out};
    p.neuron_base = neuron_base;
    p.apd_ctx_num = 1;
    p.bounds = {bound};
    p.offsets = {0};
    return p;
}

inline std::vector<uint8_t> DynamicPayload::bytes() const {
    DynamicStreamWriter w;
    w.u64(stream_addr).u32(stream_words).u32((uint32_t)inputs.size());
    for (const PayloadInput &in : inputs) {
        w.u64(in.addr).u32(in.dims_word);
        for (int32_t s : in.shape) w.i32(s);
        w.i32(in.elem_num);
    }
    w.u32((uint32_t)outputs.size());
    for (uint64_t a : outputs) w.u64(a);
    w.u32(write_back).u64(shape_area).u64(neuron_base).u32(apd_ctx_num);
    for (uint64_t b : bounds) w.u64(b);
    for (uint64_t o : offsets) w.u64(o);
    w.u64(coeff_offset);
    return w.bytes;
}

}  // namespace qk_test

#endif
