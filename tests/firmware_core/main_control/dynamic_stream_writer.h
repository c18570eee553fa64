#ifndef QK_TESTS_DYNAMIC_STREAM_WRITER_H
#define QK_TESTS_DYNAMIC_STREAM_WRITER_H

// Builds compiled dynamic streams as bytes in host memory: id lists, group
// counts, 12- and 16-byte group headers, u32 and 16-byte group inputs,
// new-tensor keys and global layer records (marker, record size, tensor
// records, parameter block). It only builds bytes: the suite places them in
// global memory its own way.

#include <cstdint>
#include <cstring>
#include <vector>

namespace qk_test {

constexpr uint32_t kLayerMarker = 0x0F00FFFFu;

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

class DynamicStreamWriter {
public:
    std::vector<uint8_t> bytes;

    DynamicStreamWriter &u8(uint8_t v) { return raw(&v, 1); }
    DynamicStreamWriter &u16(uint16_t v) { return raw(&v, 2); }
    DynamicStreamWriter &u32(uint32_t v) { return raw(&v, 4); }
    DynamicStreamWriter &i32(int32_t v) { return raw(&v, 4); }
    DynamicStreamWriter &u64(uint64_t v) { return raw(&v, 8); }
    DynamicStreamWriter &raw(const void *p, size_t n) {
        const uint8_t *b = (const uint8_t *)p;
        bytes.insert(bytes.end(), b, b + n);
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
};

}  // namespace qk_test

#endif
