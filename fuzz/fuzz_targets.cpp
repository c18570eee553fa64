// The child's side of a fuzz case: a node opened through the host runtime,
// one target's inputs drawn from the case seed (valid seeds first, then
// random and field-aware mutations), quit and deinit.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include "ar_fields.h"
#include "atomic_dma_gen_cmd.h"
#include "atomic_sys_gen_cmd.h"
#include "atomic_tensor_arithmetic_gen_cmd.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "firmware_runtime.h"
#include "fuzz_case.h"
#include "fuzz_classify.h"
#include "fuzz_record_fields.h"
#include "nodechip_active_global.h"
#include "nodechip_bcbinary.h"
#include "nodechip_bilinear_interpolate.h"
#include "nodechip_gather_nd_tf.h"
#include "nodechip_index_put.h"
#include "nodechip_index_select.h"
#include "nodechip_binary.h"
#include "nodechip_binary_shift.h"
#include "nodechip_adaptive_pool.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_pooling_parallel.h"
#include "nodechip_arg_parallel.h"
#include "nodechip_arithmetic.h"
#include "nodechip_arithmetic_shift.h"
#include "nodechip_clip.h"
#include "nodechip_const_binary.h"
#include "nodechip_constant_fill.h"
#include "nodechip_batch2space.h"
#include "nodechip_concat.h"
#include "nodechip_depth2space.h"
#include "nodechip_dequant.h"
#include "nodechip_dma.h"
#include "nodechip_eltwise.h"
#include "nodechip_eltwise_fix8b.h"
#include "nodechip_grid_sample.h"
#include "nodechip_embeddingbag.h"
#include "nodechip_interp_parallel.h"
#include "nodechip_masked_fill.h"
#include "nodechip_masked_select.h"
#include "nodechip_multi_fullnet.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_requant_float.h"
#include "nodechip_requant_int.h"
#include "nodechip_reverse.h"
#include "nodechip_round_fp.h"
#include "nodechip_shift.h"
#include "nodechip_shuffle_channel.h"
#include "nodechip_split.h"
#include "nodechip_strideslice.h"
#include "nodechip_tile.h"
#include "nodechip_transpose.h"
#include "nodechip_upsample.h"
#include "nodechip_upsamplemask.h"
#include "nodechip_where.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "qk_wait.h"
#include "store_cmd.h"
#include "tpu_gdma.h"
#include "tpu_kernel.h"

namespace qk_fuzz {

namespace {

// All device calls in this driver go to this one node: register reads, ring writes, host copies
// and engine commands. A case opens the node once in run_case and closes it there, so no helper
// opens a node of its own.
constexpr int kNode = 0;
// The size passed to qk_host_open and the bound used by the address helpers, 4194304 bytes. The
// fixed areas further down (operands near the start, streams from 1 MiB, shape words in the last
// 4096 bytes) are offsets into this range, so a smaller value has to leave room for them.
constexpr uint64_t kMem = 4ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Fourteen characters, registered in run_case. The length matters in kernel_message: the name with
// its NUL needs 15 bytes and so 16 bytes of payload, and cut down to whole words it leaves 12
// bytes that hold no NUL.
constexpr const char *kKernelName = "qk_fuzz_kernel";

// The routed ids of the build.
constexpr uint32_t kRoutedIds[] = {
    QK_API_ID_MEM_SET,           QK_API_ID_MEM_CPY,          QK_API_ID_MEMCPY_BYTE,
    QK_API_ID_MEMCPY_WSTRIDE,    QK_API_ID_MULTI_FULLNET,    QK_API_ID_SET_PROFILE_ENABLE,
    QK_API_ID_GET_PROFILE_DATA,  QK_API_ZELK,                QK_API_ID_TRANSPOSE,
    QK_API_ID_SHUFFLE_CHANNEL,   QK_API_ID_REVERSE,
    QK_API_ID_INTERP_PARALLEL,
    QK_API_ID_ACTIVE,            QK_API_ID_RELU,             QK_API_ID_CLIP_FLOAT,
    QK_API_ID_ROUND_FP,          QK_API_ID_CONSTANT_FILL,
    QK_API_ID_CONCAT,            QK_API_ID_TILE,             QK_API_ID_SPLIT,
    QK_API_ID_STRIDESLICE,
    QK_API_ID_BCBINARY_FLOAT,    QK_API_ID_BINARY_SHIFT,     QK_API_ID_CONST_BINARY_FLOAT,
    QK_API_ID_CONST_BINARY_FIX8B,
    QK_API_ID_DEPTH2SPACE,       QK_API_ID_BATCH2SPACE,
    QK_API_ID_WHERE,             QK_API_ID_MASKED_FILL,      QK_API_ID_ARG,
    QK_API_ID_ADAPTIVE_POOL,
    QK_API_ID_REDUCE,            QK_API_ID_REDUCE_FIX8B,
    QK_API_ID_ARITHMETIC,        QK_API_ID_ARITHMETIC_SHIFT, QK_API_ID_SHIFT,
    QK_API_ID_ELTWISE,           QK_API_ID_ELTWISE_FIX8B,
    QK_API_ID_INDEX_SELECT,      QK_API_ID_GATHER_ND_TF,     QK_API_ID_INDEX_PUT,
    QK_API_ID_MASKED_SELECT,
    QK_API_ID_BCBINARY_FIX8B,
    QK_API_ID_GRID_SAMPLE,       QK_API_ID_UPSAMPLE,         QK_API_ID_UPSAMPLE_MASK,
    QK_API_ID_REQUANT_INT,       QK_API_ID_REQUANT_FLOAT,    QK_API_ID_DEQUANT_INT,
    QK_API_ID_DEQUANT_FLOAT,
    QK_API_ID_EMBEDDING_BAG,     QK_API_ID_EMBEDDING_BAG_FIX8B,
    QK_API_ID_BILINEAR_INTERPOLATE,
    QK_API_ID_POOLING_FIX8B,     QK_API_ID_POOLING_PARALLEL,
    // Seeded by kind from their field layouts (fuzz_record_fields.h).
    QK_API_ID_COLUMN_HASH,       QK_API_ID_CONV_FLOAT,       QK_API_ID_DEPTHWISE_NORMAL,
    QK_API_ID_FC,                QK_API_ID_FC_FIX8B,         QK_API_ID_GEMM,
    QK_API_ID_BATCH_MATMUL,      QK_API_ID_BATCH_MATMUL_FIX8B,
    QK_API_ID_BATCH_MATMUL_FIX8B_EXT,                        QK_API_ID_NMS,
    QK_API_ID_YOLOV3_DETECT_OUT, QK_API_ID_PROPOSAL_LAYER,   QK_API_ID_SSD_DETECT_OUT,
    QK_API_ID_ROI_ALIGN,         QK_API_ID_COL2IM,           QK_API_ID_ROI_POOLING,
    QK_API_ID_PSROI_POOLING,     QK_API_ID_SOFTMAX,          QK_API_ID_SOFTMAX_TFLITE_FIX8B,
    QK_API_ID_CONV_QUANT_SYM,    QK_API_ID_CONV_REQUANT,     QK_API_ID_DEPTHWISE_FIX8B_NORMAL,
    QK_API_ID_QUANT_DIV,         QK_API_ID_PRELU,            QK_API_ID_PRELU_FIX8B,
    QK_API_ID_BN_FWD_INF_PARALLEL, QK_API_ID_BNSCALE_FIX8B,  QK_API_ID_SCALE,
    QK_API_ID_GROUP_NORM,        QK_API_ID_LAYER_NORM,       QK_API_ID_PIXEL_NORM,
    QK_API_ID_PIXEL_NORM_FIX8B,  QK_API_ID_DEFORM_GATHER,    QK_API_ID_TRIANGULARIZE,
    QK_API_ID_YOLO,              QK_API_ID_PRIOR_BOX,        QK_API_ID_SORT,
    QK_API_ID_TOPK,              QK_API_ID_SORT_PER_DIM,     QK_API_ID_DYNAMIC_FULLNET,
};
// An index modulo this count selects an id, so the order of the table is part of what an "id="
// line in a saved case means: inserting a row shifts the ids behind it. run_records also draws
// from the first four rows when it wants a memory request, so those four have to stay in front.
constexpr size_t kRoutedCount = sizeof(kRoutedIds) / sizeof(kRoutedIds[0]);

typedef std::vector<uint8_t> bytes_t;

// Copies the object's memory as it lies, so T has to be trivially copyable. The seed functions
// start their records from {} so that fields they do not set go out as zero.
template <typename T>
bytes_t as_bytes(const T &v) {
    const uint8_t *p = (const uint8_t *)&v;
    return bytes_t(p, p + sizeof(T));
}

// Appends without alignment padding, so an item's offset is the sum of the sizes put before it. A
// 4-byte count followed by an 8-byte address places the address at offset 4. The offset table in
// dynamic_fullnet_message depends on this.
template <typename T>
void put(bytes_t &b, const T &v) {
    const uint8_t *p = (const uint8_t *)&v;
    b.insert(b.end(), p, p + sizeof(T));
}

// ---- values at and around the edges -----------------------------------------------------

// A device address for a region of len bytes: inside global memory, at its
// edges, just outside, in the other memories, or wild.
uint64_t edge_addr(rng &r, uint64_t len) {
    const uint64_t end = G + kMem;
    // Sixteen equally likely draws, of which 14 and 15 fall to the default, so an arbitrary offset
    // inside global memory is twice as likely as any one edge. len shifts the two draws that sit
    // against the end of memory; the others ignore it.
    switch (r.below(16)) {
    case 0: return G;
    // The region ends exactly at the end of memory: with len 256 the address is end - 256. Taking
    // the smaller of len and kMem keeps a length larger than the memory from pushing the start
    // below G.
    case 1: return end - std::min(len, kMem);
    // The previous address moved up by 1 to 64 bytes, so the region starts inside memory when len
    // is larger than the shift, and its last bytes lie past the end.
    case 2: return end - std::min(len, kMem) + r.range(1, 64);
    case 3: return end;
    case 4: return end - r.range(1, 64);
    case 5: return G - r.range(1, 128);
    case 6: return 0;
    // Within 64 bytes of the largest 64-bit value, so that adding a length of 64 or more wraps
    // round to a small number. A bound check written as address plus length is tried with this.
    case 7: return ~0ull - r.below(64);
    case 8: return L2_SRAM_START_ADDR + r.below(L2_SRAM_SIZE);
    case 9: return STATIC_MEM_START_ADDR + r.below(STATIC_MEM_SIZE);
    case 10: return LOCAL_MEM_START_ADDR + r.below(LOCAL_MEM_TOTAL_SIZE);
    case 11: return r.next() & 0xffffffffffull;
    case 12: return r.next();
    // Rounded down to a multiple of 64 from G, for operands that are looked at only when they are
    // aligned; the default case leaves the low bits as they fall.
    case 13: return G + (r.below(kMem) & ~63ull);
    default: return G + r.below(kMem);
    }
}

// A count, size or length: small, at power-of-two edges, at the memory's
// size, huge, or negative as a signed value.
uint64_t edge_count(rng &r) {
    switch (r.below(14)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return r.range(2, 16);
    // One below, at, or one above a power of two. With the shift drawn as 4 the three results are
    // 15, 16 and 17; the smallest possible result is 1, from a shift of 1.
    case 3: return (1ull << r.range(1, 20)) + r.range(0, 2) - 1;
    case 4: return kMem;
    // The exact size of global memory and then 1 to 64 more: the last length that can fit from G,
    // and lengths that cannot fit anywhere.
    case 5: return kMem + r.range(1, 64);
    case 6: return 0xffff;
    case 7: return 0x10000;
    case 8: return 0x7fffffff;
    case 9: return 0x80000000;
    case 10: return 0xffffffff;
    case 11: return r.u32();
    case 12: return r.next();
    default: return r.range(1, 4096);
    }
}

// A value for a field of len bits.
uint64_t edge_field(rng &r, uint32_t len) {
    // Shifting a 64-bit one by 64 is undefined in C++, so full-width fields take their mask from
    // the other branch. The results below are masked or derived from this, so they fit in len
    // bits.
    const uint64_t mask = len >= 64 ? ~0ull : (1ull << len) - 1;
    switch (r.below(8)) {
    case 0: return 0;
    case 1: return 1;
    // For a 4-bit field the next three draws give 15, 7 and 8: all ones, then the largest positive
    // and the most negative value when the field is read as signed. A 1-bit field gives 1, 0 and
    // 1.
    case 2: return mask;
    case 3: return mask >> 1;
    case 4: return (mask >> 1) + 1;
    case 5: return r.range(0, 16) & mask;
    case 6: return edge_count(r) & mask;
    default: return r.next() & mask;
    }
}

// ---- the ring ---------------------------------------------------------------------------

uint32_t reg(uint32_t idx) { return cmodel_read_share_reg(idx, kNode); }

// Writes a message with length word n and count payload words at the write
// pointer, after waiting for room, and then advances register 0.
void post_words(uint32_t id, uint32_t n, const uint32_t *payload, uint32_t count) {
    // Masked because ring positions wrap at the size of the shared memory. This side is the one
    // that moves the write pointer, so wp stays valid while the loop below waits for the reader to
    // move its own.
    const uint32_t wp = reg(SHARE_REG_MESSAGE_WP) & SHARE_MEM_MASK;
    // One word of the ring is left unfilled, so that equal pointers mean an empty ring and not a
    // full one. The 2 in the test is the id word and the length word. A message larger than the
    // ring less one word would wait for ever; words_of and the callers keep the payload under the
    // message limit.
    qk::wait_until([&] {
        const uint32_t used = (wp - reg(SHARE_REG_MESSAGE_RP)) & SHARE_MEM_MASK;
        return SHARE_MEM_WORDS - 1 - used >= count + 2;
    });
    // Each word index is wrapped on its own, so a message may start at the last word and continue
    // at word 0. run_ring moves the write pointer close to the wrap to reach this.
    cmodel_write_share_memory(wp, id, kNode);
    // The length word is n, which need not equal count. The pointer moves by the words really
    // written, so a false length changes what the reader is told but not where this side writes
    // its next message.
    cmodel_write_share_memory((wp + 1) & SHARE_MEM_MASK, n, kNode);
    for (uint32_t k = 0; k < count; k++)
        cmodel_write_share_memory((wp + 2 + k) & SHARE_MEM_MASK, payload[k], kNode);
    // Last, because this write makes the message visible: the id, the length and the payload have
    // to be in place before the reader sees the pointer move.
    cmodel_write_share_reg(SHARE_REG_MESSAGE_WP, (wp + count + 2) & SHARE_MEM_MASK, kNode);
}

// Rounds the byte count up to whole words with zero padding, then cuts at the message limit
// without a report. Five bytes become two words whose last three bytes are zero. Callers that need
// to know what was sent rebuild the bytes from these words.
std::vector<uint32_t> words_of(const bytes_t &b) {
    std::vector<uint32_t> w((b.size() + 3) / 4, 0);
    // An empty vector's data pointer may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!b.empty()) memcpy(w.data(), b.data(), b.size());
    if (w.size() > MSG_MAX_PAYLOAD_BYTES / 4) w.resize(MSG_MAX_PAYLOAD_BYTES / 4);
    return w;
}

// The answer a message must get, where the driver knows it: 1008 for an id
// the router cannot know, 0 or 1004 for a named kernel; -1 when it does not.
constexpr int32_t kAnyAnswer = -1;

// Here false is the stronger answer: it makes expected_answer demand 1008. True means only that
// the driver holds no expectation, so an id from 1 to 1000 that is missing from the table still
// passes whatever it is answered.
bool routed(uint32_t id) {
    for (uint32_t k : kRoutedIds)
        if (k == id) return true;
    return id >= 1 && id <= 1000;  // layer and profile ids: rows may be added
}

// Serves one wait for one posted message and reads the result register, which holds the latest
// result. The expected value is checked only when the caller passes one. The printed lines carry
// the id, the answer and the time to whoever reads this process's output.
int32_t poll_one(uint32_t id, int32_t expected = kAnyAnswer) {
    api_poll(kNode);
    const int32_t r = (int32_t)reg(SHARE_REG_MESSAGE_RESULT);
    printf("qk_fuzz: id 0x%x answered %d\n", id, r);
    // A request posted behind this one starts when this answer is seen: its
    // refusal is timed from here.
    printf("qk_fuzz: answered at %.6f\n", ::qk_fuzz::monotonic_seconds());
    if (expected != kAnyAnswer && r != expected) {
        printf("qk_fuzz: wrong answer: id 0x%x answered %d, expected %d\n", id, r, expected);
        fflush(stdout);
        // Ends the process at once, without exit handlers or destructors, while the node may still
        // be running; that is why stdout is flushed by hand just before. Exit code 3 marks a wrong
        // answer, apart from the 2 that run_case returns when the node does not open.
        _exit(3);
    }
    return r;
}

// A named-kernel message is answered 0 when its name, bounded by the
// payload, is the driver's kernel, and 1004 otherwise.
int32_t kernel_answer(const bytes_t &payload);

// The record-only variant records each request into a group of its own, as
// a recording host does: ids restart with every request.
void fresh_recording();

// The payload has to be the bytes as sent, after padding and cutting, because a named kernel's
// answer depends on where the first NUL falls in them. Ids other than the named-kernel one are
// judged by the id alone.
int32_t expected_answer(uint32_t id, const bytes_t &payload) {
    if (id == QK_API_ZELK) return kernel_answer(payload);
    return routed(id) ? kAnyAnswer : 1008;
}

// The kernel a message names, printable characters up to its NUL (at most
// 64), so that a reproducer says which kernel it ran.
void print_kernel_name(const bytes_t &payload) {
    // Unprintable bytes are shown as '?', so a random name cannot break the line-based output. The
    // loop stops at the payload's end, at 64 characters or at a NUL, whichever comes first.
    std::string name;
    for (size_t k = 0; k < payload.size() && k < 64 && payload[k]; k++)
        name += payload[k] >= 32 && payload[k] < 127 ? (char)payload[k] : '?';
    printf("qk_fuzz: kernel %s\n", name.c_str());
}

// When the message was posted (monotonic seconds, the clock the parent
// reads): the parent measures how long the last request took to end.
void print_post_time() { printf("qk_fuzz: posted at %.6f\n", ::qk_fuzz::monotonic_seconds()); }

// Posts one message with an honest length word and waits for its answer, so nothing is in flight
// when it returns. Callers use that: run_streams may build its next message, which switches the
// model off and writes global memory, right after this call.
int32_t request(uint32_t id, const bytes_t &payload) {
    fresh_recording();
    const std::vector<uint32_t> w = words_of(payload);
    printf("qk_fuzz: post id 0x%x with %zu words\n", id, w.size());
    if (id == QK_API_ZELK) print_kernel_name(payload);
    print_post_time();
    // Flushed before the message is posted, so that if the request ends the process, the output
    // already names the id, the kernel and the posting time.
    fflush(stdout);
    post_words(id, (uint32_t)w.size(), w.data(), (uint32_t)w.size());
    // Rebuilt from the words and not taken from payload. Padding can add a NUL: a 14-byte name
    // without one goes out as 16 bytes whose last two are zero, and the kernel's name then ends
    // after all.
    const bytes_t sent((const uint8_t *)w.data(), (const uint8_t *)(w.data() + w.size()));
    return poll_one(id, expected_answer(id, sent));
}

// Moves the write pointer to word index target with unknown-id messages,
// so that the next message starts there (and wraps where it should).
void move_ring_to(uint32_t target) {
    for (;;) {
        // Read again on each pass, since every filler message moves the pointer. The distance is
        // taken modulo the ring size, so a target behind the pointer is reached by going round.
        const uint32_t wp = reg(SHARE_REG_MESSAGE_WP) & SHARE_MEM_MASK;
        uint32_t d = (target - wp) & SHARE_MEM_MASK;
        if (d == 0) return;
        uint32_t step = std::min<uint32_t>(d, MSG_MAX_WORDS);
        // A message takes at least two words, so a remainder of one could not be filled. With a
        // distance of MSG_MAX_WORDS + 1 the first filler is one word shorter, and the second
        // covers the two words left with an empty payload.
        if (d - step == 1) step -= 1;
        if (step < 2) step = MSG_MAX_WORDS;  // d == 1: go round once more
        std::vector<uint32_t> w(step - 2, 0x5a5a5a5a);
        post_words(0x7ffffff0u, step - 2, w.data(), step - 2);
        // Each filler is polled before the next is posted, so the ring is drained when the target
        // is reached. The answers are not checked here; the fillers serve only to move the
        // pointer.
        api_poll(kNode);
    }
}

// ---- recording ---------------------------------------------------------------------------

// What the recorder appends to, for one recording.
struct recording {
    // One group is open from the start, with a zero entry for it in each of the two group lists
    // below, so groupnum and the lists' sizes begin in step.
    int32_t bd_total = 0, gdma_total = 0, groupnum = 1;
    std::vector<uint32_t> bd_group{0}, gdma_group{0};
    std::vector<uint32_t> bd_len, gdma_len;
    std::vector<uint32_t> bd_words, gdma_words;
    cmd_id_node node{};

    // Hands out the addresses of the members, so the object must neither move nor die while it is
    // attached. The setters take the GDMA side before the BD side, the reverse of how the members
    // are declared. With null file pointers the words are collected in the two vectors.
    void attach() {
        set_total_id_ptr(&gdma_total, &bd_total, &node, &gdma_group, &bd_group, &groupnum);
        set_cmd_len_ptr(&gdma_len, &bd_len);
        set_cmd_file_ptr(nullptr, nullptr);
        set_cmd_buffer_ptr(&gdma_words, &bd_words);
    }
    // Static because it clears process-wide pointers and needs no object. It has to run before an
    // attached recording goes out of scope, or the recorder would keep pointers into freed memory.
    static void detach() {
        set_total_id_ptr(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        set_cmd_len_ptr(nullptr, nullptr);
        set_cmd_buffer_ptr(nullptr, nullptr);
    }
};

// The record-only variant's recording, attached for the whole case.
recording *g_case_recording = nullptr;

void fresh_recording() {
    // g_case_recording is set by run_case for a record-only case; in other cases this call does
    // nothing, so the posting helpers can call it without a test of their own.
    if (!g_case_recording) return;
    *g_case_recording = recording{};
    g_case_recording->attach();
}

// The two halves of one recording. Their commands wait for each other's ids, so a BD stream
// belongs with the GDMA stream recorded beside it.
struct streams {
    std::vector<uint32_t> bd, gdma;
};

// Records what issue encodes, closed with the end commands, with the model
// off; the case's own switches and recording are restored afterwards.
streams record(const std::function<void(cmd_id_node *)> &issue) {
    // Both switches are process-wide, so their state is read before it is changed and put back at
    // the end. For the same reason nothing posted may still be running while a recording is made:
    // it would find the model off and its commands stored here.
    const int model = get_atomic_cmodel_enable(), store = get_store_cmd_enable();
    forbid_atomic_cmodel();
    allow_store_cmd();
    recording rec;
    rec.attach();
    // The encoders number their commands through this node, which starts from zero, so every
    // recording begins its ids afresh whatever ran before.
    issue(&rec.node);
    // Has to come while the recording is still attached and storing is allowed, so that the end
    // commands land in the same two word vectors as the commands they close.
    store_cmd_end();
    recording::detach();
    // detach has just cleared the global pointers. Without this the rest of a record-only case
    // would have no recording to append to.
    if (g_case_recording) g_case_recording->attach();
    if (model) use_atomic_cmodel(); else forbid_atomic_cmodel();
    if (store) allow_store_cmd(); else forbid_store_cmd();
    return {rec.bd_words, rec.gdma_words};
}

// ---- seeds of records --------------------------------------------------------------------

uint64_t aligned_inside(rng &r, uint64_t len, uint64_t align) {
    // Rounding the offset down can only move the region towards G, so it still ends inside memory:
    // for align 64 a drawn offset of 130 becomes 128. align has to be a power of two for the mask
    // to work, and len has to be smaller than kMem because the difference is unsigned.
    return G + (r.below(kMem - len) & ~(align - 1));
}

bytes_t seed_memset(rng &r) {
    qk_api_memset_t m{};
    m.h = (uint32_t)r.range(1, 4);
    m.len = (uint32_t)r.range(1, 2048);
    m.mode = (uint32_t)r.range(1, 4);
    // Rounded up to whole words before the address is drawn, so that the region is sized by the
    // final length: 2045 becomes 2048. The largest draw is a multiple of four already, so the
    // region is at most 4 rows of 2048 bytes.
    m.len = (m.len + 3) & ~3u;
    m.global_offset = aligned_inside(r, (uint64_t)m.h * m.len, 64);
    m.val = r.u32();
    return as_bytes(m);
}

// The count is in 4-byte words, hence the factor 4 in both regions. Source and destination are
// drawn independently, so overlapping copies occur among the seeds.
bytes_t seed_memcpy(rng &r) {
    qk_api_memcpy_t m{};
    m.count = (uint32_t)r.range(1, 1024);
    m.src_global_offset = aligned_inside(r, m.count * 4ull, 4);
    m.dst_global_offset = aligned_inside(r, m.count * 4ull, 4);
    return as_bytes(m);
}

// Byte counts and byte alignment, unlike the word copy: odd sizes and odd addresses are part of
// the valid seeds.
bytes_t seed_memcpy_byte(rng &r) {
    qk_api_memcpy_byte_t m{};
    m.size = r.range(1, 8192);
    m.src_global_offset = aligned_inside(r, m.size, 1);
    m.dst_global_offset = aligned_inside(r, m.size, 1);
    return as_bytes(m);
}

bytes_t seed_memcpy_wstride(rng &r) {
    qk_api_memcpy_wstride_t m{};
    static const uint32_t kSizes[] = {1, 2, 4};
    m.type_size = kSizes[r.below(3)];
    m.count = (uint32_t)r.range(1, 256);
    m.src_wstride = (uint32_t)r.range(1, 4);
    m.dst_wstride = (uint32_t)r.range(1, 4);
    // Sized for 4-byte elements whatever type_size was drawn, which is an upper bound for the
    // narrower ones. With 256 elements and a stride of 4 the region is 4096 bytes.
    m.src_global_offset = aligned_inside(r, 4ull * m.count * m.src_wstride, 4);
    m.dst_global_offset = aligned_inside(r, 4ull * m.count * m.dst_wstride, 4);
    return as_bytes(m);
}

bytes_t seed_transpose(rng &r) {
    qk_api_transpose_t m{};
    m.dims = (int32_t)r.range(1, 4);
    uint64_t count = 1;
    int32_t order[8];
    for (int i = 0; i < m.dims; i++) {
        m.input_shape[i] = (int32_t)r.range(1, 8);
        order[i] = i;
        count *= (uint64_t)m.input_shape[i];
    }
    // Shuffles the identity order by swaps, so the result is a permutation with each axis once. In
    // a seed the order is therefore valid; a repeated or out-of-range axis comes from the field
    // mutations.
    for (int i = m.dims - 1; i > 0; i--) std::swap(order[i], order[r.below((uint64_t)i + 1)]);
    memcpy(m.order, order, (size_t)m.dims * sizeof(int32_t));
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8};
    m.dtype = kTypes[r.below(3)];
    // Four bytes per element covers the widest of the three types drawn, so the same length serves
    // input, output and buffer.
    const uint64_t len = count * 4;
    m.input_global_addr = aligned_inside(r, len, 4);
    m.output_global_addr = aligned_inside(r, len, 4);
    m.buffer_global_addr = aligned_inside(r, len, 4);
    return as_bytes(m);
}

// A small dense tensor of a reorder layer: dims extents of 1 to max_extent,
// an FP32, FP16 or INT8 type, and input and output inside global memory.
struct layer_tensor {
    int32_t shape[8];
    int32_t dtype;
    uint64_t input, output;
};

layer_tensor random_layer_tensor(rng &r, int32_t dims, uint64_t max_extent) {
    layer_tensor t{};
    // Starts at one, so dims 0 gives room for a single element and leaves the shape all zero. dims
    // may be at most 8, the size of the shape array; entries from dims onwards stay zero.
    uint64_t count = 1;
    for (int i = 0; i < dims; i++) {
        t.shape[i] = (int32_t)r.range(1, max_extent);
        count *= (uint64_t)t.shape[i];
    }
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8};
    t.dtype = kTypes[r.below(3)];
    t.input = aligned_inside(r, count * 4, 4);
    t.output = aligned_inside(r, count * 4, 4);
    return t;
}

bytes_t seed_index_select(rng &r) {
    qk_api_index_select_t m{};
    m.dims = (int32_t)r.range(1, 5);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.index_num = (int32_t)r.range(0, 8);
    m.axis = (int32_t)r.below((uint64_t)m.dims);
    m.const_val = (uint32_t)r.below(1u << 31);
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.index_global_addr = aligned_inside(r, 64, 4);
    // Selection replaces one extent, at most 6, by up to 8 indices, so the largest output has 8 *
    // 6 * 6 * 6 * 6 elements of 4 bytes. t.output is not used, as it is sized for the input's
    // shape.
    m.output_global_addr = aligned_inside(r, 8 * 6 * 6 * 6 * 6 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_gather_nd(rng &r) {
    qk_api_gather_nd_tf_t m{};
    m.input_dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.input_dims, 6);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    m.indices_dims = 2;
    m.indices_shape[0] = (int32_t)r.range(0, 8);
    // Each index tuple names between one axis and all axes of the input. With up to 8 tuples of up
    // to 4 words, the index region needs 8 * 4 * 4 bytes; the output loses at least one axis,
    // which leaves 8 * 6 * 6 * 6 elements at most.
    m.indices_shape[1] = (int32_t)r.range(1, (uint64_t)m.input_dims);
    m.const_val = (uint32_t)r.below(1u << 31);
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.indices_global_addr = aligned_inside(r, 8 * 4 * 4, 4);
    m.output_global_addr = aligned_inside(r, 8 * 6 * 6 * 6 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_index_put(rng &r) {
    qk_api_index_put_t m{};
    m.dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    // Bounded by the first extent, which is at most 6, so the six-word index region holds every
    // index of a seed. Zero indices are a valid draw too.
    m.indice_len = (int32_t)r.range(0, (uint64_t)t.shape[0]);
    m.mode = 1;
    m.accumulate = (int32_t)r.below(2);
    m.dtype = r.chance(80) ? QK_DTYPE_FP32 : QK_DTYPE_FP16;
    m.input_global_addr = t.input;
    m.index_global_addr = aligned_inside(r, 6 * 4, 4);
    m.values_global_addr = aligned_inside(r, 6 * 6 * 6 * 6 * 4, 4);
    m.output_global_addr = t.output;
    m.buffer_global_addr = aligned_inside(r, 6 * 6 * 6 * 6 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_masked_select(rng &r) {
    qk_api_masked_select_t m{};
    m.dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    memcpy(m.mask_shape, t.shape, sizeof(t.shape));
    m.mask_dims = m.dims;
    // The mask has the input's shape, or in half of the seeds an extent of 1 along the first axis,
    // so that it is broadcast there.
    if (r.chance(50)) m.mask_shape[0] = 1;
    m.align_front = (int32_t)r.below(2);
    m.dtype = t.dtype;
    m.mask_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT32;
    m.count_global_addr = aligned_inside(r, 4, 4);
    m.input_global_addr = t.input;
    m.mask_global_addr = aligned_inside(r, 6 * 6 * 6 * 6 * 4, 4);
    // Eight bytes per element, twice what the input needs, sized for the largest shape a seed can
    // have (6 in each of four axes) and not for the shape drawn.
    m.buffer_global_addr = aligned_inside(r, 6 * 6 * 6 * 6 * 8, 4);
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_embedding_bag(rng &r, bool fix8b) {
    qk_api_embedding_bag_fix8b_t m{};
    m.R = (int32_t)r.range(1, 16);
    m.D = (int32_t)r.range(1, 40);
    m.I = (int32_t)r.range(0, 24);
    // Mostly one index per bag (the offsets are then not read); otherwise the
    // offsets are whatever lies in memory, and a bad list is refused.
    m.NB = r.chance(60) && !fix8b ? m.I : (int32_t)r.range(0, 8);
    m.mode = (int32_t)r.below(4);
    m.table_global_addr = aligned_inside(r, 16 * 40 * 4, 4);
    m.index_global_addr = aligned_inside(r, 24 * 4, 4);
    m.offset_global_addr = aligned_inside(r, 8 * 4, 4);
    m.scratch_global_addr = aligned_inside(r, 24 * 40 * 4, 4);
    m.output_global_addr = aligned_inside(r, 24 * 40 * 4, 4);
    m.scale_global_addr = aligned_inside(r, 8 * 4, 4);
    m.zero_offset_global_addr = aligned_inside(r, 8 * 4, 4);
    if (!fix8b) {
        qk_api_embedding_bag_t f{};
        // The first 60 bytes of the two records are laid out alike, and this copy depends on it: a
        // field inserted in one of them has to be inserted in the other. dtype is set after the
        // copy, in the record that is sent.
        memcpy(&f, &m, 60);
        f.dtype = r.chance(70) ? QK_DTYPE_FP32 : QK_DTYPE_FP16;
        return as_bytes(f);
    }
    m.dtype = r.chance(70) ? QK_DTYPE_INT8 : QK_DTYPE_UINT8;
    return as_bytes(m);
}

bytes_t seed_bilinear(rng &r) {
    qk_api_bilinear_interpolate_t m{};
    m.input_c = (int32_t)r.range(1, 70);
    m.input_h = (int32_t)r.range(1, 12);
    m.input_w = (int32_t)r.range(1, 12);
    m.point_num = (int32_t)r.range(1, 64);
    m.mode = 1;
    m.border = (int32_t)r.below(2);
    m.dtype = r.chance(70) ? QK_DTYPE_FP32 : QK_DTYPE_FP16;
    // Sized for the largest seed, 70 channels of 12 by 12 words, so the extents drawn above need
    // not be multiplied out. The output holds one word for each channel and point, 70 * 64 at
    // most.
    m.input_global_addr = aligned_inside(r, 70 * 12 * 12 * 4, 4);
    m.coord_h_global_addr = aligned_inside(r, 64 * 4, 4);
    m.coord_w_global_addr = aligned_inside(r, 64 * 4, 4);
    m.output_global_addr = aligned_inside(r, 70 * 64 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_shuffle_channel(rng &r) {
    qk_api_shuffle_channel_t m{};
    m.dims = (int32_t)r.range(1, 5);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    // A group that divides the channels.
    const int32_t c = m.dims > 1 ? t.shape[1] : 1;
    // Two groups when the channel count is even, otherwise one: 6 channels give 2, 5 channels give
    // 1. Without a channel axis c is 1 and so is the group.
    m.group = c % 2 == 0 ? 2 : 1;
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_reverse(rng &r) {
    qk_api_reverse_t m{};
    m.dims = (int32_t)r.range(1, 6);
    const layer_tensor t = random_layer_tensor(r, m.dims, 8);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    // Gives -dims to dims. For three axes that is -3 to 3, where negative values count from the
    // back and 3 is one past the last axis, so that edge appears even in unmutated seeds.
    m.axis = (int32_t)r.range(0, (uint64_t)m.dims * 2) - m.dims;
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_concat(rng &r) {
    qk_api_concat_t m{};
    m.dims = (int32_t)r.range(1, 4);
    m.input_num = (int32_t)r.range(1, 3);
    m.concat_axis = (int32_t)r.range(0, (uint64_t)m.dims * 2) - m.dims;
    // Each input gets a shape of its own, so the extents off the concatenation axis need not
    // agree. The output address and the type are overwritten on each pass, and those of the last
    // input stand.
    for (int i = 0; i < m.input_num; i++) {
        const layer_tensor t = random_layer_tensor(r, m.dims, 8);
        memcpy(m.input_shapes[i], t.shape, sizeof(t.shape));
        m.input_global_addrs[i] = t.input;
        m.output_global_addr = t.output;
        m.dtype = t.dtype;
        m.is_st_concat_way[i] = r.chance(10) ? 1 : 0;
    }
    return as_bytes(m);
}

bytes_t seed_split(rng &r) {
    qk_api_split_t m{};
    m.dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 8);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    m.input_global_addr = t.input;
    // All ten output slots get an address although a seed splits into three parts at most, so a
    // mutated split count up to 10 still finds addresses inside global memory. Each region has
    // room for the largest input, 8 * 8 * 8 * 8 words.
    for (int k = 0; k < 10; k++) m.output_global_addrs[k] = aligned_inside(r, 8 * 8 * 8 * 8 * 4, 4);
    m.split_axis = (int32_t)r.below((uint64_t)m.dims);
    m.split_num = (int32_t)r.range(1, 3);
    // Drawn without regard to the extent of the split axis, so the parts may add up to less or
    // more than it. An extent of 5 with sizes 3 and 3 is a possible seed.
    for (int k = 0; k < m.split_num; k++) m.split_size[k] = (int32_t)r.range(1, 3);
    m.dtype = t.dtype;
    m.global_split = (int32_t)r.below(2);
    return as_bytes(m);
}

bytes_t seed_tile(rng &r) {
    qk_api_tile_t m{};
    m.dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 4);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    for (int i = 0; i < m.dims; i++) m.tile_coeff[i] = (int32_t)r.range(1, 2);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    // Four extents of at most 4, each repeated at most twice, give 4 * 4 * 4 * 4 * 16 elements of
    // 4 bytes: 16384 bytes.
    m.buffer_global_addr = aligned_inside(r, 4 * 4 * 4 * 4 * 16 * 4, 4);
    m.type = (int32_t)r.below(2);
    m.dtype = t.dtype;
    m.global_tile = (int32_t)r.below(2);
    return as_bytes(m);
}

bytes_t seed_strideslice(rng &r) {
    qk_api_strideslice_t m{};
    m.dims = (int32_t)r.range(1, 6);
    const layer_tensor t = random_layer_tensor(r, m.dims, 8);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    for (int i = 0; i < m.dims; i++) {
        m.begin_index[i] = (int32_t)r.below((uint64_t)t.shape[i]);
        // The end lies past the begin and at most at the extent, so an unmutated slice holds at
        // least one element. With extent 5 and begin 2 the end is 3, 4 or 5.
        m.end_index[i] = (int32_t)r.range((uint64_t)m.begin_index[i] + 1, (uint64_t)t.shape[i]);
        m.strides[i] = (int32_t)r.range(1, 3);
    }
    // The masks cover the two lowest bits only. They may name an axis the tensor does not have,
    // for instance bit 1 when dims is 1.
    m.begin_mask = (int32_t)r.below(4);
    m.end_mask = (int32_t)r.below(4);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    m.dtype = t.dtype;
    return as_bytes(m);
}

bytes_t seed_depth2space(rng &r) {
    qk_api_depth2space_t m{};
    m.block[0] = (int32_t)r.range(1, 3);
    m.block[1] = (int32_t)r.range(1, 3);
    m.is_inversed = (int32_t)r.below(2);
    const layer_tensor t = random_layer_tensor(r, 4, 4);
    memcpy(m.shape, t.shape, sizeof(m.shape));
    // Extents the block divides.
    m.in_is_nchw = (int32_t)r.below(2);
    // Finds the channel, height and width positions for the layout drawn, so that the
    // multiplication below hits the right axes. In NCHW they are 1, 2 and 3; otherwise the channel
    // is last and they are 3, 1 and 2.
    const int ci = m.in_is_nchw ? 1 : 3, hi = m.in_is_nchw ? 2 : 1, wi = m.in_is_nchw ? 3 : 2;
    if (m.is_inversed) {
        m.shape[hi] *= m.block[0];
        m.shape[wi] *= m.block[1];
    } else {
        m.shape[ci] *= m.block[0] * m.block[1];
    }
    m.out_is_nchw = (int32_t)r.below(2);
    m.is_crd = (int32_t)r.below(2);
    m.swap_cr = (int32_t)r.below(2);
    m.dtype = t.dtype;
    // The addresses of t are not used, since an extent has grown since they were drawn. Blocks of
    // up to 3 by 3 multiply the count by 9, so the region is 4 * 4 * 4 * 4 * 9 words.
    m.input_global_addr = aligned_inside(r, 4 * 4 * 4 * 4 * 9 * 4, 4);
    m.output_global_addr = aligned_inside(r, 4 * 4 * 4 * 4 * 9 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_batch2space(rng &r) {
    qk_api_batch2space_t m{};
    m.dims = 4;
    m.block[0] = (int32_t)r.range(1, 2);
    m.block[1] = (int32_t)r.range(1, 2);
    const layer_tensor t = random_layer_tensor(r, 4, 4);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    // Multiplying the batch by the block area makes it divisible: a batch of 3 with a 2 by 2 block
    // becomes 12. The regions below therefore have a factor 4 for the largest block, besides the 4
    // bytes of an element.
    m.shape[0] *= m.block[0] * m.block[1];
    // Each crop is smaller than its block side, so a block of 1 has no crop. The two crops that
    // are not set stay zero.
    m.crops[0] = (int32_t)r.below((uint64_t)m.block[0]);
    m.crops[2] = (int32_t)r.below((uint64_t)m.block[1]);
    m.dtype = t.dtype;
    m.input_global_addr = aligned_inside(r, 4 * 4 * 4 * 4 * 4 * 4, 4);
    m.output_global_addr = aligned_inside(r, 4 * 4 * 4 * 4 * 4 * 4, 4);
    return as_bytes(m);
}

bytes_t seed_interp(rng &r) {
    qk_api_interp_parallel_t m{};
    m.input_n = (int32_t)r.range(1, 2);
    m.input_c = (int32_t)r.range(1, 4);
    m.input_h = (int32_t)r.range(1, 8);
    m.input_w = (int32_t)r.range(1, 8);
    m.output_h = (int32_t)r.range(1, 8);
    m.output_w = (int32_t)r.range(1, 8);
    m.align_corners = (int32_t)r.below(2);
    m.half_pixel_centers = (int32_t)r.below(2);
    static const int32_t kModes[] = {0, 1, 2, 4, 5, 7};
    m.platform_sp = kModes[r.below(6)];
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_BFP16, QK_DTYPE_INT8};
    m.dtype = kTypes[r.below(4)];
    // The largest of either tensor: 2 batches, 4 channels, 8 by 8, 4 bytes. Input and output
    // extents share these bounds, so one length serves both.
    const uint64_t len = 2ull * 4 * 8 * 8 * 4;
    m.input_global_addr = aligned_inside(r, len, 4);
    m.output_global_addr = aligned_inside(r, len, 4);
    return as_bytes(m);
}

bytes_t seed_grid_sample(rng &r) {
    qk_api_grid_sample_t m{};
    m.input_n = (int32_t)r.range(1, 2);
    m.input_c = (int32_t)r.range(1, 4);
    m.input_h = (int32_t)r.range(1, 8);
    m.input_w = (int32_t)r.range(1, 8);
    m.output_h = (int32_t)r.range(1, 8);
    m.output_w = (int32_t)r.range(1, 8);
    m.align_corners = (int32_t)r.below(2);
    m.padding_mode = (int32_t)r.below(3);
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8, QK_DTYPE_INT32};
    m.dtype = kTypes[r.below(4)];
    // One length for the input, the grid and the output, at the upper bounds of the extents drawn
    // above: 2 * 4 * 8 * 8 words, or 2048 bytes.
    const uint64_t len = 2ull * 4 * 8 * 8 * 4;
    m.input_global_addr = aligned_inside(r, len, 4);
    m.grid_global_addr = aligned_inside(r, len, 4);
    m.output_global_addr = aligned_inside(r, len, 4);
    return as_bytes(m);
}

bytes_t seed_upsample(rng &r) {
    qk_api_upsample_t m{};
    m.n = (int32_t)r.range(1, 2);
    m.c = (int32_t)r.range(1, 4);
    m.h = (int32_t)r.range(1, 8);
    m.w = (int32_t)r.range(1, 8);
    m.size = (int32_t)r.range(1, 4);
    m.if_relu = (int32_t)r.below(2);
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8, QK_DTYPE_UINT8};
    m.dtype = kTypes[r.below(4)];
    // Sides of up to 8 scaled by up to 4 give at most 32, hence 32 * 32. The input is placed with
    // the same length, which is more than it needs.
    const uint64_t len = 2ull * 4 * 32 * 32 * 4;
    m.input_global_addr = aligned_inside(r, len, 4);
    m.output_global_addr = aligned_inside(r, len, 4);
    return as_bytes(m);
}

bytes_t seed_upsample_mask(rng &r) {
    qk_api_upsample_mask_forward_parallel_t m{};
    m.n = (int32_t)r.range(1, 2);
    m.c = (int32_t)r.range(1, 4);
    m.h = (int32_t)r.range(1, 8);
    m.w = (int32_t)r.range(1, 8);
    m.size = (int32_t)r.range(1, 4);
    const uint64_t len = 2ull * 4 * 32 * 32 * 4;
    m.input_global_addr = aligned_inside(r, len, 4);
    m.mask_global_addr = aligned_inside(r, len, 4);
    m.output_global_addr = aligned_inside(r, len, 4);
    return as_bytes(m);
}

bytes_t seed_active(rng &r) {
    qk_api_active_t m{};
    // Zero dimensions is a valid draw: the shape then stays all zero and random_layer_tensor
    // reserves a single element.
    m.dims = (int32_t)r.range(0, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 40);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    static const int32_t kCodes[] = {0, 1, 3, 5, 6, 8, 10, 12, 15, 18, 28, 29, 31, 34};
    m.active_type = kCodes[r.below(14)];
    m.coef[0] = 0.2f;
    m.coef[1] = 0.5f;
    m.dtype = QK_DTYPE_FP32;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

// A record with four named extents and no dimension count, so all four axes are drawn and copied
// one by one from the generic tensor.
bytes_t seed_relu(rng &r) {
    qk_api_relu_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 12);
    m.n = t.shape[0];
    m.c = t.shape[1];
    m.h = t.shape[2];
    m.w = t.shape[3];
    m.upper_limit = r.chance(50) ? 6.0f : 0.0f;
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_clip(rng &r) {
    qk_api_clip_float_t m{};
    m.dims = (int32_t)r.range(0, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 40);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.min = -1.0f;
    m.max = 6.0f;
    m.if_relu = (int32_t)r.below(2);
    m.relu_upper_limit = 4.0f;
    m.dtype = QK_DTYPE_FP32;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_round(rng &r) {
    qk_api_round_fp_t m{};
    m.dims = (int32_t)r.range(0, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 40);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.round_code = (int32_t)r.below(12);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_constant_fill(rng &r) {
    qk_api_constant_fill_t m{};
    // Up to all eight axes, with extents of at most 4: the largest seed fills 65536 elements, or
    // 256 KiB. The input address that random_layer_tensor draws is not used.
    m.dims = (int32_t)r.range(0, 8);
    const layer_tensor t = random_layer_tensor(r, m.dims, 4);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.value = r.u32();
    m.dtype = QK_DTYPE_FP32;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

// Quantisation records: a small (n, c, h, w) integer tensor, a per-channel
// table (of up to 3 words per channel) inside global memory, sometimes the
// per-channel form.
struct quant_tensor {
    int32_t n, c, h, w;
    uint32_t pc;
    uint64_t input, output, table;
};

quant_tensor random_quant_tensor(rng &r) {
    quant_tensor t{};
    t.n = (int32_t)r.range(1, 3);
    t.c = (int32_t)r.range(1, 80);
    t.h = (int32_t)r.range(1, 9);
    t.w = (int32_t)r.range(1, 9);
    const uint64_t count = (uint64_t)t.n * t.c * t.h * t.w;
    // Half of the draws are 1 outright and the rest are 0, 1 or 2, so 1 comes up in two thirds of
    // the seeds and 0 and 2 in a sixth each.
    t.pc = r.chance(50) ? 1u : (uint32_t)r.below(3);
    t.input = aligned_inside(r, count * 4, 4);
    t.output = aligned_inside(r, count * 4, 4);
    // Twelve bytes per channel, three words: with 80 channels the table takes 960 bytes. It is
    // sized by c even when the per-channel form is not drawn, so a mutation that switches the form
    // on still finds room.
    t.table = aligned_inside(r, (uint64_t)t.c * 12, 4);
    return t;
}

// A template because the four records have these members under the same names but share no base
// type. The table address, types, scales and modes differ between them and are left to the caller.
template <typename Rec>
void fill_quant(Rec &m, const quant_tensor &t) {
    m.n = t.n;
    m.c = t.c;
    m.h = t.h;
    m.w = t.w;
    m.is_perchannel = t.pc;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
}

bytes_t seed_requant_int(rng &r) {
    qk_api_requant_int_t m{};
    const quant_tensor t = random_quant_tensor(r);
    fill_quant(m, t);
    m.requant_global_addr = t.table;
    m.multiplier = (int32_t)r.range(1, 1 << 20);
    // Zero or negative, from 0 down to -19; positive shifts are left to the mutations. The draw is
    // turned into int before the sign change, as negating the unsigned value would wrap.
    m.shift = (int8_t)-(int)r.below(20);
    m.offset = (int32_t)r.below(20);
    m.input_dtype = QK_DTYPE_INT32;
    m.output_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT16;
    m.mode = (int32_t)r.below(3);
    return as_bytes(m);
}

bytes_t seed_requant_float(rng &r) {
    qk_api_requant_float_t m{};
    const quant_tensor t = random_quant_tensor(r);
    fill_quant(m, t);
    m.requant_global_addr = t.table;
    m.scale = 0.25f;
    m.offset = (int32_t)r.below(20);
    m.input_dtype = QK_DTYPE_INT32;
    m.output_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT16;
    m.mode = (int32_t)r.below(2);
    return as_bytes(m);
}

bytes_t seed_dequant_int(rng &r) {
    qk_api_dequant_int_t m{};
    const quant_tensor t = random_quant_tensor(r);
    fill_quant(m, t);
    m.dequant_global_addr = t.table;
    m.multiplier = (int32_t)r.range(1, 1 << 20);
    m.offset = (int16_t)r.below(20);
    // The same range of 0 to -19 as the requantisation seed uses. mode1_shift stays fixed at 31 in
    // every seed and is varied only when the record is mutated.
    m.shift = (int8_t)-(int)r.below(20);
    m.input_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT16;
    m.output_dtype = QK_DTYPE_INT32;
    m.mode = (int32_t)r.below(2);
    m.mode1_shift = 31;
    m.round_mode = (int32_t)r.below(4);
    return as_bytes(m);
}

bytes_t seed_dequant_float(rng &r) {
    qk_api_dequant_float_t m{};
    const quant_tensor t = random_quant_tensor(r);
    fill_quant(m, t);
    m.dequant_global_addr = t.table;
    m.scale = 0.5f;
    m.offset = (int16_t)r.below(20);
    m.input_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_UINT8;
    m.output_dtype = QK_DTYPE_FP32;
    return as_bytes(m);
}

// Two-operand records: B of A's shape or broadcast along its first axis.
bytes_t seed_bcbinary(rng &r) {
    qk_api_bcbinary_float_t m{};
    m.dims = (int32_t)r.range(0, 6);
    const layer_tensor t = random_layer_tensor(r, m.dims, 8);
    memcpy(m.A_shape, t.shape, sizeof(t.shape));
    memcpy(m.B_shape, t.shape, sizeof(t.shape));
    if (m.dims > 0 && r.chance(50)) m.B_shape[0] = 1;
    m.dtype = r.chance(80) ? QK_DTYPE_FP32 : QK_DTYPE_FP16;
    static const int32_t kTypes[] = {0, 1, 2, 3, 4, 10000, 10001, 10005, 10007};
    m.binary_type = kTypes[r.below(9)];
    m.A_global_addr = t.input;
    // B reads the same bytes as A. B has A's shape or an extent of 1 in the first place, so it
    // needs no more room than A has.
    m.B_global_addr = t.input;
    m.R_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_bcbinary_fix8b(rng &r) {
    qk_api_bcbinary_fix8b_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 8);
    memcpy(m.A_shape, t.shape, sizeof(m.A_shape));
    memcpy(m.B_shape, t.shape, sizeof(m.B_shape));
    // Broadcast along any one of the four axes, where the float form is broadcast along the first
    // only. The drawn extent may be 1 already, and then nothing changes.
    if (r.chance(50)) m.B_shape[r.below(4)] = 1;
    m.scale_A = (int32_t)r.range(0, 8);
    m.scale_B = (int32_t)r.range(0, 8);
    m.rshift_A = (int32_t)r.below(4);
    m.rshift_B = (int32_t)r.below(4);
    m.A_dtype = QK_DTYPE_INT8;
    m.B_dtype = r.chance(70) ? QK_DTYPE_INT8 : QK_DTYPE_UINT8;
    m.R_dtype = r.chance(70) ? QK_DTYPE_INT8 : QK_DTYPE_INT16;
    static const int32_t kTypes[] = {0, 1, 2, 4, 10000, 10001, 10005, 3};
    m.binary_type = kTypes[r.below(8)];
    m.A_global_addr = t.input;
    m.B_global_addr = t.input;
    m.R_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_binary_shift(rng &r) {
    qk_api_binary_shift_t m{};
    m.dims = (int32_t)r.range(0, 6);
    const layer_tensor t = random_layer_tensor(r, m.dims, 8);
    memcpy(m.A_shape, t.shape, sizeof(t.shape));
    memcpy(m.B_shape, t.shape, sizeof(t.shape));
    m.binary_type = (int32_t)r.below(3);
    m.rshift = (int32_t)r.below(8);
    m.B_is_const = (int32_t)r.below(2);
    // From -100 to 100, which fits the INT8 type the record declares for all three operands. The
    // constant is filled in whether or not B_is_const was drawn.
    m.B_const_val = (int32_t)r.range(0, 200) - 100;
    m.inversed = (int32_t)r.below(2);
    m.A_dtype = m.B_dtype = m.R_dtype = QK_DTYPE_INT8;
    m.A_global_addr = t.input;
    m.B_global_addr = t.input;
    m.R_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_const_binary_float(rng &r) {
    qk_api_const_binary_float_t m{};
    m.dims = (int32_t)r.range(0, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 40);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.binary_type = (int32_t)r.below(5);
    m.dtype = QK_DTYPE_FP32;
    m.C = 1.5f;
    m.inversed = (int32_t)r.below(2);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_const_binary_fix8b(rng &r) {
    qk_api_const_binary_fix8b_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 12);
    memcpy(m.shape, t.shape, sizeof(m.shape));
    m.scale = (int32_t)r.range(1, 4);
    m.rshift = (int32_t)r.below(4);
    // From -20 to 20, in range for INT8 even after the largest seed scale of 4.
    m.C = (int32_t)r.range(0, 40) - 20;
    m.A_dtype = m.C_dtype = m.R_dtype = QK_DTYPE_INT8;
    m.binary_type = (int32_t)r.below(3);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_where(rng &r) {
    qk_api_where_t m{};
    m.dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    uint64_t count = 1;
    for (int i = 0; i < m.dims; i++) count *= (uint64_t)t.shape[i];
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    // Room for one word per axis for each element, as when every element is selected: a 2 by 3
    // input needs 6 * 4 * 2 = 48 bytes.
    m.output_global_addr = aligned_inside(r, count * 4 * (uint64_t)m.dims, 4);
    m.buffer_global_addr = aligned_inside(r, count * 4, 4);
    // One seed in five has all bits set in place of an address, so that this value is sent even
    // when no mutation hits the field.
    m.count_global_addr = r.chance(20) ? ~0ull : aligned_inside(r, 4, 4);
    return as_bytes(m);
}

bytes_t seed_masked_fill(rng &r) {
    qk_api_masked_fill_t m{};
    m.input_dims = (int32_t)r.range(1, 4);
    const layer_tensor t = random_layer_tensor(r, m.input_dims, 6);
    memcpy(m.input_shape, t.shape, sizeof(t.shape));
    // A trailing part of the input's shape, some extents broadcast.
    m.mask_dims = (int32_t)r.range(1, (uint64_t)m.input_dims);
    uint64_t count = 1, mask_count = 1;
    for (int i = 0; i < m.input_dims; i++) count *= (uint64_t)t.shape[i];
    for (int i = 0; i < m.mask_dims; i++) {
        // The mask lines up with the last axes of the input. With four input axes and two mask
        // axes, i = 0 reads extent 2 and i = 1 reads extent 3.
        const int32_t e = t.shape[m.input_dims - m.mask_dims + i];
        m.mask_shape[i] = r.chance(30) ? 1 : e;
        mask_count *= (uint64_t)m.mask_shape[i];
    }
    m.value = 1.5f;
    m.dtype = QK_DTYPE_FP32;
    m.input_global_addr = t.input;
    m.mask_global_addr = aligned_inside(r, mask_count * 4, 4);
    m.output_global_addr = aligned_inside(r, count * 4, 4);
    return as_bytes(m);
}

bytes_t seed_arg(rng &r) {
    qk_api_arg_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    m.axis = (int32_t)r.below(4);
    m.method = (int32_t)r.below(2);
    m.index_is_int32 = (int32_t)r.below(2);
    m.select_last = (int32_t)r.below(2);
    m.need_values = (int32_t)r.below(2);
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.index_global_addr = t.output;
    m.value_global_addr = aligned_inside(r, (uint64_t)m.n * m.c * m.h * m.w * 4, 4);
    return as_bytes(m);
}

bytes_t seed_pooling(rng &r) {
    qk_api_pooling_parallel_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    // A kernel no larger than the extent keeps the output size below positive, because these seeds
    // have no padding.
    m.kh = (int32_t)r.range(1, (uint64_t)m.h);
    m.kw = (int32_t)r.range(1, (uint64_t)m.w);
    m.stride_h = (int32_t)r.range(1, 3);
    m.stride_w = (int32_t)r.range(1, 3);
    // Counts the whole steps that fit: h = 6, kernel 3 and stride 2 give 3 / 2 + 1 = 2 rows. The
    // record carries the output extents itself, so they have to agree with the kernel and the
    // stride in a valid seed.
    m.output_h = (m.h - m.kh) / m.stride_h + 1;
    m.output_w = (m.w - m.kw) / m.stride_w + 1;
    m.dilation_h = m.dilation_w = 1;
    m.is_avg_pooling = (int32_t)r.below(2);
    m.avg_pooling_mode = (int32_t)r.below(2);
    m.with_mask = (uint32_t)r.below(3);
    m.if_relu = (int32_t)r.below(2);
    m.relu_upper_limit = (float)r.below(4);
    // The shared tensor helper also draws INT8; here it is replaced by FP32, which makes FP32
    // twice as likely as FP16.
    m.dtype = t.dtype == QK_DTYPE_INT8 ? (int32_t)QK_DTYPE_FP32 : t.dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    m.mask_global_addr = aligned_inside(r, (uint64_t)m.n * m.c * m.h * m.w * 4, 4);
    return as_bytes(m);
}

bytes_t seed_pooling_fix8b(rng &r) {
    qk_api_pooling_fix8b_parallel_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    // Kernels and pads are drawn without looking at the extents, so a kernel may be larger than
    // the padded input, such as 3 on an extent of 1. This record sets a rounding mode and no
    // output extents.
    m.kh = (int32_t)r.range(1, 3);
    m.kw = (int32_t)r.range(1, 3);
    m.pad_top = (int32_t)r.below(2);
    m.pad_bottom = (int32_t)r.below(2);
    m.pad_left = (int32_t)r.below(2);
    m.pad_right = (int32_t)r.below(2);
    m.stride_h = (int32_t)r.range(1, 3);
    m.stride_w = (int32_t)r.range(1, 3);
    m.is_avg_pooling = (int32_t)r.below(2);
    m.avg_pooling_mode = (int32_t)r.below(2);
    m.ceil_mode = (int32_t)r.below(3);
    m.input_dtype = r.below(2) ? QK_DTYPE_INT8 : QK_DTYPE_UINT8;
    m.output_dtype = m.input_dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_adaptive_pool(rng &r) {
    qk_api_adaptive_pool_t m{};
    m.dims = 4;
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.output_h = (int32_t)r.range(1, 6);
    m.output_w = (int32_t)r.range(1, 6);
    m.kind = (int32_t)r.below(2);
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    // Placed anew because the output extents are drawn on their own and may exceed the input's: a
    // 1 by 1 input may be asked for a 6 by 6 output.
    m.output_global_addr = aligned_inside(
        r, (uint64_t)t.shape[0] * t.shape[1] * (uint64_t)m.output_h * m.output_w * 4, 4);
    return as_bytes(m);
}

// Reduction records: up to five axes, a random axis list, the work buffer
// in global memory.
void seed_reduce_fields(rng &r, qk_api_reduce_t &m) {
    m.dims = (int32_t)r.range(1, 5);
    const layer_tensor t = random_layer_tensor(r, m.dims, 12);
    memcpy(m.shape, t.shape, sizeof(m.shape));
    m.axis_num = (int32_t)r.range(0, m.dims);
    // Each entry is drawn on its own, so an axis may appear twice and the list is not sorted. With
    // three axes, 2, 0, 2 is a possible list; an empty list is possible too.
    for (int i = 0; i < m.axis_num; i++) m.axis_list[i] = (int32_t)r.below((uint64_t)m.dims);
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    m.buffer_global_addr = aligned_inside(r, 1u << 16, 4);
}

bytes_t seed_reduce(rng &r) {
    qk_api_reduce_t m{};
    seed_reduce_fields(r, m);
    m.method = (int32_t)r.below(7);
    m.dtype = r.chance(80) ? QK_DTYPE_FP32 : QK_DTYPE_FP16;
    return as_bytes(m);
}

bytes_t seed_reduce_fix8b(rng &r) {
    qk_api_reduce_t base{};
    seed_reduce_fields(r, base);
    qk_api_reduce_fix8b_t m{};
    // The two reduction records agree in their first 96 bytes, so the shared fields are filled in
    // one and copied over. The method lies in that part or behind it, but it is set after the copy
    // in any case; so are the scales and types.
    memcpy(&m, &base, 96);
    m.method = (int32_t)r.below(4);
    m.input_scale = 0.5f;
    m.output_scale = 2.0f;
    m.input_dtype = QK_DTYPE_INT8;
    m.output_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT32;
    return as_bytes(m);
}

bytes_t seed_arithmetic(rng &r) {
    qk_api_arithmetic_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    m.operation = (int32_t)r.below(3);
    m.A_global_addr = t.input;
    m.B_global_addr = aligned_inside(r, (uint64_t)m.n * m.c * m.h * m.w * 4, 4);
    m.R_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_arithmetic_shift(rng &r) {
    qk_api_arithmetic_shift_t m{};
    m.dims = (int32_t)r.range(1, 5);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    m.mode = (int32_t)r.below(3);
    // From -3 to 3, so both directions and a shift of zero are drawn.
    m.shift = (int32_t)r.range(0, 6) - 3;
    m.A_dtype = QK_DTYPE_INT8;
    m.B_dtype = QK_DTYPE_INT8;
    m.R_dtype = r.chance(50) ? QK_DTYPE_INT8 : QK_DTYPE_INT16;
    m.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    m.A_global_addr = t.input;
    // B gets 64 bytes only, whatever the shape of A, so how much of it is read depends on the mode
    // and on what else lies in memory there.
    m.B_global_addr = aligned_inside(r, 64, 4);
    m.R_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_shift(rng &r) {
    qk_api_shift_t m{};
    m.dims = (int32_t)r.range(1, 5);
    const layer_tensor t = random_layer_tensor(r, m.dims, 6);
    memcpy(m.shape, t.shape, sizeof(t.shape));
    // Drawn from 0 to 3 whatever dims is, so with fewer than four axes a seed may name an axis
    // that the tensor does not have.
    m.axis = (int32_t)r.below(4);
    m.mode = (int32_t)r.below(4);
    m.count = (int32_t)r.below(8);
    m.dtype = t.dtype;
    m.input_global_addr = t.input;
    m.output_global_addr = t.output;
    return as_bytes(m);
}

bytes_t seed_eltwise(rng &r) {
    qk_api_eltwise_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    const uint64_t count = (uint64_t)m.n * m.c * m.h * m.w;
    m.op = (int32_t)r.below(3);
    // The coefficients are written as IEEE 754 bit patterns, not as numbers. The second one is
    // zero in a fifth of the seeds, which takes the second operand out of a weighted sum.
    m.coeff[0] = 0x40000000u;  // 2.0
    m.coeff[1] = r.chance(20) ? 0u : 0x3f800000u;
    m.need_mask = (int32_t)r.below(2);
    m.mask_value[0] = 0x41200000u;
    m.mask_value[1] = 0x41a00000u;
    m.if_relu = (int32_t)r.below(2);
    m.dtype = QK_DTYPE_FP32;
    m.A_global_addr = t.input;
    m.B_global_addr = aligned_inside(r, count * 4, 4);
    m.R_global_addr = t.output;
    m.mask_global_addr = aligned_inside(r, count * 4, 4);
    return as_bytes(m);
}

bytes_t seed_eltwise_fix8b(rng &r) {
    qk_api_eltwise_fix8b_t m{};
    const layer_tensor t = random_layer_tensor(r, 4, 6);
    m.n = t.shape[0], m.c = t.shape[1], m.h = t.shape[2], m.w = t.shape[3];
    m.scale_A = (int32_t)r.below(128);
    m.scale_B = (int32_t)r.below(128);
    m.A_signed = (int32_t)r.below(2);
    m.B_signed = (int32_t)r.below(2);
    m.rshift_A = (int32_t)r.below(8);
    m.rshift_B = (int32_t)r.below(8);
    m.if_relu = (int32_t)r.below(2);
    m.round_mode = RM_HALF_AWAY_FROM_ZERO;
    m.A_global_addr = t.input;
    // One byte per element, as the operands of this record are 8-bit; the other addresses come
    // from the shared helper, which reserves four.
    m.B_global_addr = aligned_inside(r, (uint64_t)m.n * m.c * m.h * m.w, 4);
    m.R_global_addr = t.output;
    return as_bytes(m);
}

// Overwrites one field of a packed record: an address, a count or a code.
struct field_ref {
    // offset counts bytes from the start of the payload, and size is at most 8 because the value
    // is copied out of a uint64_t. The tables of these in record_message are written by hand, so a
    // change to a record's layout has to be made there as well.
    uint32_t offset, size;
    bool address;
};

void mutate_size_or_bytes(rng &r, bytes_t &b);

// A value for a count, extent or code field of size bytes: the edges every
// such field is tried with (0, 1, -1, INT32_MIN, INT32_MAX, one past global
// memory, huge extents whose products pass 2^31 or 2^63), or one of
// edge_count's.
uint64_t edge_field_value(rng &r, uint32_t size) {
    static const uint64_t kEdges[] = {0,
                                      1,
                                      ~0ull,
                                      0xffffffff80000000ull,
                                      0x7fffffff,
                                      kMem + 1,
                                      kMem / 4 + 1,
                                      0x10000,
                                      0x10001,
                                      1u << 20,
                                      (1u << 24) + 3,
                                      0x40000000,
                                      0x7ffffffe,
                                      0x80000000,
                                      0xffffffff};
    // The table is 64 bits wide and the caller copies the low size bytes, on a little-endian host.
    // In a 4-byte field 0xffffffff80000000 becomes 0x80000000, INT32_MIN, and in an 8-byte field
    // it keeps the same negative value. The remaining 40% come from edge_count.
    uint64_t v = r.chance(60) ? kEdges[r.below(sizeof(kEdges) / sizeof(kEdges[0]))]
                              : edge_count(r);
    if (r.chance(10)) v = (uint64_t)-(int64_t)r.range(1, 8);  // negative
    // For 8-byte fields one draw in ten is replaced by the most negative or the largest positive
    // signed 64-bit value: the constant itself, or the constant less one.
    if (size == 8 && r.chance(10)) v = 0x8000000000000000ull - r.below(2);
    return v;
}

void mutate_fields(rng &r, bytes_t &b, const std::vector<field_ref> &fields) {
    const uint64_t times = r.range(1, 3);
    // One to three fields, drawn with repetition, so a later draw may overwrite an earlier one. An
    // empty table ends the loop before below() is asked for an index out of nothing.
    for (uint64_t t = 0; t < times && !fields.empty(); t++) {
        const field_ref &f = fields[r.below(fields.size())];
        // The table may describe more bytes than the payload holds; such a field is skipped, and
        // its turn is not drawn again.
        if (f.offset + f.size > b.size()) continue;
        // The mask limits the length given to edge_addr to just under 1 MiB, so the addresses
        // measured back from the end of memory spread over its last quarter.
        const uint64_t v =
            f.address ? edge_addr(r, edge_count(r) & 0xfffff) : edge_field_value(r, f.size);
        memcpy(b.data() + f.offset, &v, f.size);
    }
}

// ---- records seeded by kind -------------------------------------------------------------

// Small extents that records' shape addresses point at, written when a case
// starts: 1024 words of 1 to 4.
constexpr uint64_t kShapeArea = G + kMem - 4096;

void write_shape_area(rng &r) {
    std::vector<uint32_t> v(1024);
    for (uint32_t &x : v) x = (uint32_t)r.range(1, 4);
    // Written through the host runtime before the first request of a records case. The area lies
    // in ordinary global memory, so a later request of the case may overwrite it, and shape
    // addresses then point at whatever was left there.
    qk_host_s2d(kNode, kShapeArea, v.data(), v.size() * 4);
}

// One element of a seed: addresses in separate 256 KiB regions of the
// first 3.75 MiB, small extents and windows, codes and flags, plain floats,
// and one data type for most of the record's type fields.
uint64_t seed_value(rng &r, field_kind k, int *addr_index, int32_t dtype) {
    switch (k) {
    // Each address element takes the next of fifteen regions, 1 << 18 bytes apart: the third one
    // starts at G + 0x80000, plus up to 4032 bytes in steps of 64. The sixteenth address shares a
    // region with the first. The last 256 KiB stay free of operands, since the shape area lies
    // there.
    case K_ADDR: return G + (uint64_t)(((*addr_index)++ % 15) << 18) + 64 * r.below(64);
    case K_SHAPE_ADDR: return kShapeArea;
    case K_COUNT: return r.range(1, 64);
    case K_EXTENT: return r.chance(80) ? r.range(1, 6) : r.range(7, 40);
    case K_WINDOW: return r.range(1, 3);
    case K_PAD: return r.below(2);
    case K_ONE: return 1;
    case K_FLAG: return r.below(2);
    case K_CODE: return r.below(4);
    case K_SHIFT: return r.below(5);
    case K_VALUE: return r.below(9);
    // The float is returned as its bit pattern in the low 32 bits, because the caller stores the
    // low bytes of an integer. A plain conversion to uint64_t would turn 0.5 into 0.
    case K_FLOAT: {
        static const float kFloats[] = {0.5f, 1.0f, 0.25f, 2.0f, 0.45f, 0.01f, 32.0f};
        uint32_t bits;
        memcpy(&bits, &kFloats[r.below(7)], 4);
        return bits;
    }
    // The record's type fields mostly agree, as layers tend to require; a quarter of them are
    // drawn independently from the codes 0 to 8.
    case K_DTYPE: return r.chance(75) ? (uint64_t)dtype : r.below(9);
    case K_AXIS: return r.below(4);
    case K_DIMS: return r.range(1, 4);
    default: return 0;
    }
}

// An edge for one element of a field of kind k.
uint64_t edge_value(rng &r, const record_field &f) {
    // Shape addresses are treated like operand addresses here, so a mutation can make a layer read
    // its extents from outside memory.
    if (f.kind == K_ADDR || f.kind == K_SHAPE_ADDR)
        return edge_addr(r, edge_count(r) & 0xfffff);
    if (f.kind == K_FLOAT) {
        // Single-precision bit patterns: both infinities, a NaN, plus and minus 2^31, the smallest
        // subnormal, negative zero and the largest finite value. The two at 2^31 matter where a
        // float is converted to a 32-bit integer.
        static const uint32_t kBits[] = {0x7f800000, 0xff800000, 0x7fc00000, 0x4f000000,
                                         0xcf000000, 0x00000001, 0x80000000, 0x7f7fffff};
        return kBits[r.below(8)];
    }
    return edge_field_value(r, f.esize);
}

void put_element(bytes_t &b, const record_field &f, uint32_t e, uint64_t v) {
    // Elements lie packed one behind the other: offset 16 with 4-byte elements puts element 3 at
    // byte 28. An element that would reach past the record is dropped, so a layout that claims too
    // much cannot write out of bounds.
    const size_t at = f.offset + (size_t)e * f.esize;
    if (at + f.esize <= b.size()) memcpy(b.data() + at, &v, f.esize);
}

bytes_t layout_message(rng &r, const record_layout &L) {
    bytes_t b(L.size, 0);
    // FP32 is listed twice, so it is the record's common type in two of seven messages and the
    // others in one of seven each.
    static const int32_t kTypes[] = {QK_DTYPE_FP32, QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8,
                                     QK_DTYPE_UINT8, QK_DTYPE_INT16, QK_DTYPE_INT32};
    const int32_t dtype = kTypes[r.below(7)];
    int addr_index = 0;
    for (const record_field &f : L.fields)
        for (uint32_t e = 0; e < f.count; e++)
            put_element(b, f, e, seed_value(r, f.kind, &addr_index, dtype));
    if (r.chance(85)) {
        const uint64_t times = r.range(1, 3);
        for (uint64_t t = 0; t < times; t++) {
            // Indexing needs at least one field, and below() needs a non-zero count, so a layout
            // with a non-zero size has to list fields and each of them at least one element. The
            // caller tests the size only.
            const record_field &f = L.fields[r.below(L.fields.size())];
            const uint32_t e = (uint32_t)r.below(f.count);
            put_element(b, f, e, edge_value(r, f));
            // Now and then a whole array at the edge (every extent huge).
            if (f.count > 1 && r.chance(20))
                for (uint32_t k = 0; k < f.count; k++) put_element(b, f, k, edge_value(r, f));
        }
    }
    // After the fields, so that the edges are written into the full record first; a cut then
    // removes whatever lies at its end.
    mutate_size_or_bytes(r, b);
    return b;
}

// The dynamic-network request: its head (stream, words, no inputs or
// outputs, the write-back fields, one region), with field edges.
bytes_t dynamic_fullnet_message(rng &r) {
    bytes_t b;
    put(b, (uint64_t)(G + 0x200000));  // stream
    put(b, (uint32_t)r.range(0, 64));   // stream words
    put(b, (uint32_t)0);                // inputs
    put(b, (uint32_t)0);                // outputs
    put(b, (uint32_t)r.below(2));       // write back
    put(b, (uint64_t)kShapeArea);       // shape area
    put(b, (uint64_t)(G + 0x300000));   // neuron base
    put(b, (uint32_t)1);                // regions
    put(b, (uint64_t)0x10000);          // bound
    put(b, (uint64_t)0);                // offset
    put(b, (uint64_t)0);                // coefficient relocation
    // The offsets follow the puts above, which add no padding: the region count at 40 takes four
    // bytes, so the three 8-byte values behind it lie at 44, 52 and 60 and the head is 68 bytes
    // long. A put added or removed above shifts the rest of this table.
    const std::vector<field_ref> f = {{0, 8, true},   {8, 4, false},  {12, 4, false},
                                      {16, 4, false}, {20, 4, false}, {24, 8, true},
                                      {32, 8, true},  {40, 4, false}, {44, 8, false},
                                      {52, 8, false}, {60, 8, false}};
    if (r.chance(85)) mutate_fields(r, b, f);
    mutate_size_or_bytes(r, b);
    return b;
}

// Random bytes, or the payload cut or grown by a few words.
void mutate_size_or_bytes(rng &r, bytes_t &b) {
    if (r.chance(15)) {
        // Cuts one word up to all of them, so the payload may end up empty; the size test keeps
        // the range from being empty. Growth adds 4 to 32 bytes which all repeat a single random
        // byte.
        if (r.chance(50) && b.size() >= 4) b.resize(b.size() - 4 * r.range(1, b.size() / 4));
        else b.resize(b.size() + 4 * r.range(1, 8), (uint8_t)r.u32());
    }
    if (r.chance(10) && !b.empty()) {
        const uint64_t flips = r.range(1, 8);
        // Flips one bit at a time. The same bit may be drawn twice, which restores it. The test
        // for an empty payload above is needed because the cut may have removed everything.
        for (uint64_t k = 0; k < flips; k++) b[r.below(b.size())] ^= (uint8_t)(1u << r.below(8));
    }
}

// ---- prebuilt streams --------------------------------------------------------------------

constexpr uint64_t kA = G + 0x10000, kX = G + 0x20000, kY = G + 0x30000, kB = G + 0x40000;
// The two streams are 512 KiB apart and behind the operand areas, so the streams of a message's
// few stages do not run into each other or into the data they work on.
constexpr uint64_t kBdBase = G + 0x100000, kGdmaBase = G + 0x180000;

// One GDMA copy and no tensor command, so the BD stream holds nothing but what store_cmd_end adds.
// With INT8 elements the count is the number of bytes.
streams copy_stream(uint64_t src, uint64_t dst, uint32_t bytes) {
    return record([&](cmd_id_node *n) { general_gdma_gen_cmd(src, dst, INT8, bytes, n); });
}

// Load, + 1 on the tensor engine, store: the BD command waits for the load
// and the store for the BD command.
streams add_one_stream(uint64_t src, uint64_t dst) {
    return record([&](cmd_id_node *n) {
        // The tensor has 1 * 4 * 1 * 16 INT32 elements, 256 bytes, the same size as the copy
        // records in streams_message. It is loaded to local address 0; the result goes to 0x1000
        // and is stored from there.
        tensor_align_move_gen_cmd(0, 0, src, 1, 4, 1, 16, INT32, GDMA_VALUE_DIR_S2L, 0, n);
        const int aligned[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[3] = {INT32, INT32, INT32};
        // All three calls number their commands through the same node, and the order of the calls
        // is the order of the data: load, add, store. Moving one of them would change which
        // command waits for which.
        atomic_tensor_arithmetic_gen_cmd(0, 1, 0x1000, 1, 4, 1, 16, nullptr, nullptr, nullptr, 0,
                                         1, aligned, sign, prec, AR_ADD, n);
        tensor_align_move_gen_cmd(0x1000, 0, dst, 1, 4, 1, 16, INT32, GDMA_VALUE_DIR_L2S, 0, n);
    });
}

// The engine's end command: BD system sub-type 31, DMA system type 0.
bool is_end_cmd(const uint32_t *head, int eng) {
    if (eng == ENGINE_BD)
        return get_reg_id_val(head, BD_FUNC_F) == BD_SYS && get_reg_id_val(head, BD_EU_TYPE) == 31;
    return get_reg_id_val(head, GDMA_FUNC_F) == GDMA_SYS &&
           get_reg_id_val(head, GDMA_SPECIAL_FUNC) == 0;
}

// Bytes of a BD or GDMA command by its header, as the engines read them;
// 0 for a short form that does not exist (the driver keeps its own table so
// that preparing a case never stops on a header it made up).
uint32_t cmd_bytes(const uint32_t *head, int eng) {
    if (eng == ENGINE_BD) {
        const uint32_t func = (uint32_t)get_reg_id_val(head, BD_FUNC_F);
        const uint32_t eu = (uint32_t)get_reg_id_val(head, BD_EU_TYPE);
        // System commands are tested before the short flag, since they take 16 bytes whatever that
        // flag says. The same order holds for the GDMA half below.
        if (func == BD_SYS) return 16;
        if (!get_reg_id_val(head, BD_SHORT_FLAG)) return 128;
        switch (func) {
        case BD_CONV: case BD_PD: return 64;
        // Within a family the short size can depend on the sub-type: 48 bytes up to sub-type 3 and
        // 32 above it. A wrong size here would shift every command boundary that command_starts
        // finds behind it.
        case BD_MM: return eu <= 3 ? 48 : 32;
        case BD_AR: return eu == AR_EU_IDX_GEN || eu == AR_NPU_IDX_GEN ? 16 : 64;
        case BD_RQDQ: case BD_TRANS_BC: case BD_SFU: case BD_LIN: return 32;
        case BD_SG: case BD_CMP: case BD_VC: return 48;
        default: return 0;
        }
    }
    const uint32_t func = (uint32_t)get_reg_id_val(head, GDMA_FUNC_F);
    if (func == GDMA_SYS) return 16;
    if (!get_reg_id_val(head, GDMA_SHORT_FLAG)) return 96;
    switch (func) {
    // For these families the short form is as long as the long one, so the flag does not change
    // where the next command begins.
    case GDMA_TENSOR: case GDMA_CW_TRANS: case GDMA_GATHER: case GDMA_SCATTER: return 96;
    case GDMA_MATRIX: case GDMA_MASK_SELECT: return 64;
    case GDMA_GENERAL: case GDMA_NONZERO: return 48;
    default: return 0;
    }
}

// Command boundaries of a well-formed stream (byte offsets).
std::vector<size_t> command_starts(const std::vector<uint32_t> &s, int eng) {
    // Walks from header to header. A 64-byte short command followed by a 16-byte end command gives
    // 0 and 64. The end command's own start is included, and callers take the last entry as the
    // end command; that holds for a well-formed stream only.
    std::vector<size_t> starts;
    size_t off = 0;
    while (off + 4 <= s.size() * 4) {
        starts.push_back(off);
        uint32_t head[4] = {};
        // The header is copied into a zeroed buffer and cut to what is left, so a tail shorter
        // than 16 bytes is read without running past the stream.
        memcpy(head, (const uint8_t *)s.data() + off, std::min<size_t>(16, s.size() * 4 - off));
        const uint32_t len = cmd_bytes(head, eng);
        // Stops at the end command, or at a header whose length is unknown, since there is then no
        // way to tell where the next one starts. A zero length would also keep the loop at the
        // same offset for ever.
        if (is_end_cmd(head, eng) || len == 0) break;
        off += len;
    }
    return starts;
}

// A random command of the engine: long or short, any family, with the
// given id; its dependency points at dep.
std::vector<uint32_t> random_command(rng &r, int eng, uint32_t id, uint32_t dep) {
    uint32_t w[MAX_CMD_BYTES / 4] = {};
    // Half of the words are zero, two fifths are small numbers up to 16, and a tenth are fully
    // random. Small values make plausible extents and addresses, so more of these commands get
    // past the first checks.
    for (uint32_t &x : w) x = r.chance(50) ? 0 : r.chance(80) ? (uint32_t)r.below(17) : r.u32();
    if (eng == ENGINE_BD) {
        set_reg_id_val(w, BD_SHORT_FLAG, r.chance(30));
        set_reg_id_val(w, BD_FUNC_F, r.below(16));
        set_reg_id_val(w, BD_EU_TYPE, r.below(32));
        set_reg_id_val(w, BD_CMD_ID, id);
        set_reg_id_val(w, BD_DEP_GDMA_ID, dep);
        // All lanes are enabled, so that the command's work is not masked away by the random word
        // that lay there. The GDMA branch does the same with its own mask.
        set_reg_id_val(w, BD_LANE_MASK, ~0ull);
    } else {
        set_reg_id_val(w, GDMA_SHORT_FLAG, r.chance(30));
        set_reg_id_val(w, GDMA_FUNC_F, r.below(16));
        set_reg_id_val(w, GDMA_SPECIAL_FUNC, r.below(8));
        set_reg_id_val(w, GDMA_CMD_ID, id);
        set_reg_id_val(w, GDMA_DEP_BD_ID, dep);
        set_reg_id_val(w, GDMA_LANE_MASK, ~0ull);
    }
    uint32_t len = cmd_bytes(w, eng);
    if (len == 0 && r.chance(80)) {  // mostly a form that exists
        // Clearing the short flag turns an unknown short form into a long one, and a long form has
        // a known length for every family. The fifth of the cases not repaired here go out as 16
        // bytes with a header that names no valid form.
        set_reg_id_val(w, eng == ENGINE_BD ? BD_SHORT_FLAG : GDMA_SHORT_FLAG, 0);
        len = cmd_bytes(w, eng);
    }
    if (len == 0) len = 16;
    // Only the command's own length is returned, so that commands can be strung together; the
    // buffer is always the size of the longest one.
    return std::vector<uint32_t>(w, w + std::min<uint32_t>(len, MAX_CMD_BYTES) / 4);
}

// Mutates a stream's words: a field, a header, a missing end, a misaligned
// start, ids out of sequence, waits never reached, random commands.
void mutate_stream(rng &r, std::vector<uint32_t> &s, int eng) {
    if (s.empty()) return;
    const std::vector<size_t> starts = command_starts(s, eng);
    // A word index, while command_starts returns bytes. The end command is among the candidates,
    // so it can be mutated too. With no boundary found the stream's first word is used.
    const size_t at = starts.empty() ? 0 : starts[r.below(starts.size())] / 4;
    // The header mutations need the command's 16-byte header.
    const bool head = at + 4 <= s.size();
    switch (r.below(9)) {
    case 0:  // a random field of one command
        if (at < s.size()) {
            const uint32_t len = (uint32_t)r.range(1, 32);
            // Keeps the field inside the words left, and within 32 of them: with 4 words left and
            // 20 bits the start is below 128 - 20 = 108, so the field ends at bit 127 at the
            // latest. The maximum with 1 covers one word left and 32 bits, where the difference is
            // zero.
            const uint32_t bit = (uint32_t)r.below(std::max<uint64_t>(1, 32 * std::min<size_t>(s.size() - at, 32) - len));
            set_reg_id_val(s.data() + at, reg_id_pack(bit, len), edge_field(r, len));
        }
        break;
    case 1:  // the end command dropped
        // Cuts at the last boundary found. In a stream that an earlier mutation left without its
        // end command, this removes the last ordinary command instead.
        if (!starts.empty()) s.resize(starts.back() / 4);
        break;
    case 2:  // misaligned by a word
        s.insert(s.begin(), r.u32());
        break;
    case 3:  // an id out of sequence
        if (!head) break;
        set_reg_id_val(s.data() + at, eng == ENGINE_BD ? BD_CMD_ID : GDMA_CMD_ID, edge_field(r, 20));
        break;
    case 4:  // a wait for an id never reached
        if (!head) break;
        // Half of the waits name the largest 20-bit id, the others an id up to 64, which may
        // exceed the few ids of these short streams or may be one that does arrive.
        set_reg_id_val(s.data() + at, eng == ENGINE_BD ? BD_DEP_GDMA_ID : GDMA_DEP_BD_ID,
                       r.chance(50) ? 0xfffff : r.range(1, 64));
        // A non-zero enable value, so that the id written above is meant to be waited for and not
        // ignored.
        set_reg_id_val(s.data() + at, eng == ENGINE_BD ? BD_DEP_EN : GDMA_DEP_EN, r.range(1, 15));
        break;
    case 5: {  // random commands inserted before the end, ids renumbered
        const uint64_t k = r.range(1, 4);
        std::vector<uint32_t> extra;
        for (uint64_t i = 0; i < k; i++) {
            const std::vector<uint32_t> c = random_command(r, eng, 0, 0);
            extra.insert(extra.end(), c.begin(), c.end());
        }
        // The insertion point is the start of the end command, so the new commands come before it
        // and the stream stays closed.
        const size_t end_at = starts.empty() ? s.size() : starts.back() / 4;
        s.insert(s.begin() + (ptrdiff_t)end_at, extra.begin(), extra.end());
        uint32_t id = 1;
        // Numbered from 1 in stream order, the end command included, because the inserted commands
        // were made with id 0. The boundaries are searched again after the insertion. If a new
        // command has an unknown length the walk stops there, and the commands behind it keep
        // their old ids.
        for (size_t off : command_starts(s, eng))
            set_reg_id_val(s.data() + off / 4, eng == ENGINE_BD ? BD_CMD_ID : GDMA_CMD_ID, id++);
        break;
    }
    case 6:  // a random word
        s[r.below(s.size())] = r.u32();
        break;
    case 7:  // the short flag flipped
        if (!head) break;
        set_reg_id_val(s.data() + at, eng == ENGINE_BD ? BD_SHORT_FLAG : GDMA_SHORT_FLAG,
                       !get_reg_id_val(s.data() + at, eng == ENGINE_BD ? BD_SHORT_FLAG : GDMA_SHORT_FLAG));
        break;
    default:  // cut anywhere
        // The stream is not empty here, so below() has a range to draw from. The cut is at a word
        // and may fall inside a command.
        s.resize(r.below(s.size()));
        break;
    }
}

// One copy record of a message in neutral form. Inputs and outputs use the same three values in
// the same order, so mutations can treat both lists alike until bytes() writes them out.
struct io_rec {
    uint64_t a, b;
    uint32_t bytes;
};

struct fullnet_payload {
    std::vector<io_rec> inputs, outputs;
    uint64_t bd_base = kBdBase, gdma_base = kGdmaBase;
    std::vector<qk_api_multi_fullnet_stage_t> stages;
    int64_t input_num = -1, output_num = -1, stage_num = -1;  // -1: the real counts

    // Writes the input count and records, the output count and records, the stream bases with the
    // stage count, then the stages. The counts may be overridden, while the records written are
    // those in the vectors, so a message can claim more or fewer than it carries. The overrides
    // are 64-bit so that 0xffffffff can be told from "not set"; the cast sends it as -1.
    bytes_t bytes() const {
        bytes_t b;
        put(b, (int32_t)(input_num >= 0 ? input_num : (int64_t)inputs.size()));
        for (const io_rec &x : inputs) put(b, qk_api_multi_fullnet_input_t{x.a, x.b, x.bytes});
        put(b, (int32_t)(output_num >= 0 ? output_num : (int64_t)outputs.size()));
        for (const io_rec &x : outputs) put(b, qk_api_multi_fullnet_output_t{x.a, x.b, x.bytes});
        put(b, qk_api_multi_fullnet_streams_t{
                   bd_base, gdma_base,
                   (int32_t)(stage_num >= 0 ? stage_num : (int64_t)stages.size())});
        for (const qk_api_multi_fullnet_stage_t &st : stages) put(b, st);
        return b;
    }
};

// For a well-formed stream this is the id of its end command, the last one the engine reaches. An
// empty stream has no id and gives 0.
uint32_t last_id(const std::vector<uint32_t> &s, int eng) {
    const std::vector<size_t> starts = command_starts(s, eng);
    if (starts.empty()) return 0;
    return (uint32_t)get_reg_id_val(s.data() + starts.back() / 4,
                                    eng == ENGINE_BD ? BD_CMD_ID : GDMA_CMD_ID);
}

void place(uint64_t addr, const std::vector<uint32_t> &w) {
    // An empty stream has nothing to copy, and its data pointer may be null.
    if (w.empty()) return;
    qk_host_s2d(kNode, addr, w.data(), w.size() * 4);
}

// A prebuilt-stream message: seed streams placed in global memory, the
// payload that runs them, then mutations of either.
bytes_t streams_message(rng &r) {
    std::vector<int32_t> ramp(64);
    // Counts up from -100 in steps of 7 to 341, so each of the 64 words differs. The 256 bytes are
    // the size of the input record pushed below.
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = (int32_t)(i * 7 - 100);
    qk_host_s2d(kNode, kA, ramp.data(), ramp.size() * 4);

    streams st;
    switch (r.below(3)) {
    case 0: st = copy_stream(kX, kY, 256); break;
    case 1: st = add_one_stream(kX, kY); break;
    default: {  // random commands of every family, each stream closed by its end command
        st = add_one_stream(kX, kY);
        // Up to three mutations on each stream, applied before the stages are built, so that every
        // stage of the message starts from the same altered pair.
        for (int eng : {ENGINE_BD, ENGINE_GDMA}) {
            std::vector<uint32_t> &s = eng == ENGINE_BD ? st.bd : st.gdma;
            const uint64_t k = r.range(0, 3);
            for (uint64_t i = 0; i < k; i++) mutate_stream(r, s, eng);
        }
        break;
    }
    }
    const uint32_t stage_count = (uint32_t)r.range(0, 2);
    fullnet_payload p;
    // The data goes from kA to kX by the input record, from kX to kY by the streams and from kY to
    // kB by the output record. The copy sizes have to match the 256 bytes the streams work on.
    p.inputs.push_back({kA, kX, 256});
    p.outputs.push_back({kB, kY, 256});
    std::vector<uint32_t> bd_all, gdma_all;
    for (uint32_t k = 0; k < stage_count; k++) {
        // A fresh copy for each stage, so that one stage's mutations do not carry over to the
        // next.
        std::vector<uint32_t> bd = st.bd, gdma = st.gdma;
        if (r.chance(25)) mutate_stream(r, bd, ENGINE_BD);
        if (r.chance(25)) mutate_stream(r, gdma, ENGINE_GDMA);
        // Stages start on 128-byte boundaries, as recorded groups do.
        bd.resize((bd.size() + 31) & ~(size_t)31, 0);
        gdma.resize((gdma.size() + 31) & ~(size_t)31, 0);
        // The wait ids are taken from the streams as they were before this stage's own mutation,
        // so a stage whose end command was dropped waits for an id its stream no longer holds. The
        // byte counts include the zero padding: 20 words are padded to 32 and count as 128 bytes.
        p.stages.push_back({bd.empty() ? 0 : last_id(st.bd, ENGINE_BD),
                            gdma.empty() ? 0 : last_id(st.gdma, ENGINE_GDMA),
                            (uint32_t)bd.size() * 4, (uint32_t)gdma.size() * 4});
        bd_all.insert(bd_all.end(), bd.begin(), bd.end());
        gdma_all.insert(gdma_all.end(), gdma.begin(), gdma.end());
    }
    // The streams are laid in global memory before the payload is mutated, so a message whose
    // records stay as they are finds its stages one behind the other from each base, as the byte
    // counts say.
    place(kBdBase, bd_all);
    place(kGdmaBase, gdma_all);

    const uint64_t mutations = r.chance(40) ? 0 : r.range(1, 3);
    for (uint64_t m = 0; m < mutations; m++) {
        switch (r.below(7)) {
        case 0: {  // counts
            const int64_t v = r.chance(30) ? -(int64_t)r.range(1, 3) : (int64_t)(edge_count(r) & 0x7fffffff);
            const uint64_t which = r.below(3);
            // Negative draws become values just under 2^31: -1 gives 0x7fffffff and -3 gives
            // 0x7ffffffd. They cannot be stored as they are, because a negative override means
            // that the real count is written.
            if (which == 0) p.input_num = v < 0 ? 0x80000000ll + v : v;
            if (which == 1) p.output_num = v < 0 ? 0x80000000ll + v : v;
            if (which == 2) p.stage_num = v < 0 ? 0x80000000ll + v : v;
            if (r.chance(50)) {  // the raw negative values
                if (which == 0) p.input_num = 0xffffffffll;
                if (which == 1) p.output_num = 0xffffffffll;
                if (which == 2) p.stage_num = 0xffffffffll;
            }
            break;
        }
        case 1: {  // copy records
            // Both lists got one record above and mutations only add to them, so index 0 exists.
            io_rec &x = r.chance(50) ? p.inputs[0] : p.outputs[0];
            const uint32_t bytes = r.chance(50) ? x.bytes : (uint32_t)edge_count(r);
            // One of the two addresses moves and the other stays valid, so a refusal can be laid
            // to one operand. The length used to place the address is the new one.
            if (r.chance(50)) x.a = edge_addr(r, bytes); else x.b = edge_addr(r, bytes);
            x.bytes = bytes;
            break;
        }
        case 2:  // more copy records
            for (uint64_t k = r.range(1, 8); k > 0; k--)
                (r.chance(50) ? p.inputs : p.outputs).push_back({kA, kX, (uint32_t)r.range(1, 4096)});
            break;
        case 3:  // stream bases
            // Moving a base by 64 or 192 bytes breaks the 128-byte boundary that stages start on;
            // moving it by 128 keeps the boundary but skips the first 128 bytes of the stream.
            if (r.chance(50)) p.bd_base = r.chance(50) ? kBdBase + 64 * r.range(1, 3) : edge_addr(r, 256);
            else p.gdma_base = r.chance(50) ? kGdmaBase + 64 * r.range(1, 3) : edge_addr(r, 256);
            break;
        case 4:  // stage records
            if (!p.stages.empty()) {
                qk_api_multi_fullnet_stage_t &s = p.stages[r.below(p.stages.size())];
                switch (r.below(4)) {
                case 0: s.bd_wait_id = (uint32_t)edge_field(r, 32); break;
                case 1: s.gdma_wait_id = (uint32_t)edge_field(r, 32); break;
                // Only the record changes, not the stream in memory, so the length claimed may
                // fall short of the commands or run far past them.
                case 2: s.bd_cmd_bytes = (uint32_t)edge_count(r); break;
                default: s.gdma_cmd_bytes = (uint32_t)edge_count(r); break;
                }
            }
            break;
        case 5:  // more stage records than streams
            for (uint64_t k = r.range(1, 4); k > 0; k--)
                p.stages.push_back({(uint32_t)r.below(5), (uint32_t)r.below(5),
                                    (uint32_t)(128 * r.below(3)), (uint32_t)(128 * r.below(3))});
            break;
        default:  // the streams near the end of global memory
            if (!bd_all.empty() && r.chance(50)) {
                // Rounded down to 128 bytes after the size is subtracted, so the stream still ends
                // inside memory: 256 bytes go exactly to G + kMem - 256. These bytes belong to the
                // shape area, so in a records case later shape addresses may read command words as
                // extents.
                p.bd_base = (G + kMem - bd_all.size() * 4) & ~127ull;
                place(p.bd_base, bd_all);
            } else if (!gdma_all.empty()) {
                p.gdma_base = (G + kMem - gdma_all.size() * 4) & ~127ull;
                place(p.gdma_base, gdma_all);
            }
            break;
        }
    }
    bytes_t b = p.bytes();
    if (r.chance(10)) mutate_size_or_bytes(r, b);
    return b;
}

// ---- named kernels -------------------------------------------------------------------------

uint32_t g_kernel_calls = 0;

// The record of the driver's kernel when it drives the kernel interface: a
// system-memory copy with the record's operands, which may be anything.
struct __attribute__((packed)) kernel_copy_args {
    uint32_t magic;  // kKernelCopyMagic
    uint32_t count;
    uint64_t dst;
    uint64_t src;
    uint32_t dtype;
    uint32_t reserved;
};
// The size is fixed because fuzz_kernel reads exactly this many bytes and kernel_copy_message
// writes them behind the 68-byte name part. A new field would move that reading range.
static_assert(sizeof(kernel_copy_args) == 32);
constexpr uint32_t kKernelCopyMagic = 0x59504f43;

// The driver's kernel: reads the start of its record (the message buffer is
// 4096 bytes, so 32 bytes from byte 68 are always inside it). A record that
// starts with the copy magic runs its copy, as a kernel does: fresh ids, the
// operation, the wait for the engines.
void fuzz_kernel(const void *args) {
    kernel_copy_args a;
    // Copied and not cast, because the record lies at byte 68 of the message, which is no multiple
    // of 8, while the structure holds 64-bit fields. The whole record is read even if the message
    // was shorter.
    memcpy(&a, args, sizeof(a));
    g_kernel_calls += (a.magic & 0xff) == 0xff;
    g_kernel_calls++;
    // Kernel messages with other contents are counted and end here, so a random record does not
    // start a copy.
    if (a.magic != kKernelCopyMagic) return;
    tpu_initialize();
    tpu_gdma_system_cpy(a.dst, a.src, a.count, (data_type_t)a.dtype);
    tpu_poll();
}

// The registered name and a copy record of edge operands behind byte 68.
bytes_t kernel_copy_message(rng &r) {
    // The name part is 68 zero bytes, so the name is ended by its NUL and the record starts at the
    // offset where the kernel finds its arguments. The whole payload is 68 + 32 = 100 bytes, or 25
    // words.
    bytes_t b(68, 0);
    memcpy(b.data(), kKernelName, strlen(kKernelName) + 1);
    kernel_copy_args a = {};
    a.magic = kKernelCopyMagic;
    a.count = r.chance(50) ? (uint32_t)r.range(0, 256) : (uint32_t)edge_count(r);
    a.dst = edge_addr(r, a.count);
    a.src = edge_addr(r, a.count);
    a.dtype = r.chance(80) ? (uint32_t)r.below(12) : r.u32();
    put(b, a);
    return b;
}

// The registered name changed by one character: one more or one less, one
// replaced, or its case changed.
void mutate_name(rng &r, bytes_t &b) {
    const size_t len = strlen(kKernelName);
    std::string name = kKernelName;
    switch (r.below(4)) {
    case 0: name += (char)r.range('a', 'z'); break;
    case 1: name.pop_back(); break;
    // The character drawn may be the one already there, and then the name is still registered.
    // That does no harm to the check, because kernel_answer judges the bytes that were sent and
    // not the mutation chosen.
    case 2: name[r.below(len)] = (char)r.range('!', '~'); break;
    default: name[0] = (char)(name[0] - 32); break;
    }
    // Makes room for the name and its NUL in whole words: the changed name has 13, 14 or 15
    // characters, and each of these gives 16 bytes. A larger payload keeps its random bytes behind
    // the NUL.
    if (b.size() < name.size() + 1) b.resize((name.size() + 4) & ~(size_t)3);
    memcpy(b.data(), name.c_str(), name.size() + 1);
}

// The device kernels the library registers when it loads.
const char *const kLibraryKernels[] = {
    "cv_feature_match_t9k", "cv_feature_match_fix8b_t9k", "cv_absdiff", "cv_add_weighted",
    "cv_axpy", "cv_bayer2rgb", "cv_bitwise", "cv_calc_hist", "cv_cmulp", "cv_convert_to",
    "qk_cv_copy_to", "cv_crop_", "cv_distance", "cv_gaussinan_blur_", "cv_gemm", "cv_laplacian",
    "cv_matmul", "cv_min_max", "cv_multi_crop_resize", "cv_pyramid", "cv_rgb2yuv_", "cv_sort",
    "cv_threshold", "cv_transpose", "cv_api_warp_affine_bilinear_t9k", "qk_cv_warp_perspective_t9k",
    "cv_api_warp_perspective_bilinear_t9k", "cv_width_align", "cv_yuv2rgb",
    "qecv_yuv2rgb_formula_t9k", "faiss_api_indexPQ_ADCsearch", "faiss_api_indexPQ_encode",
    "faiss_api_indexPQ_SDCsearch", "faiss_api_indexflatIP", "faiss_api_indexflatL2",
    "cv_hanming_distance_t9k", "qk_cv_warp_affine_t9k"};

// A library kernel's message: its name, and behind byte 68 a record of one
// to six addresses in separate 256 KiB regions of global memory, then
// small words (extents, counts, codes), a few of them at the edges.
bytes_t library_kernel_message(rng &r) {
    const char *name = kLibraryKernels[r.below(sizeof(kLibraryKernels) / sizeof(char *))];
    bytes_t b(68, 0);
    memcpy(b.data(), name, strlen(name) + 1);
    // The addresses go first and the words behind them, all from byte 68 on. With 2 addresses and
    // 5 words the record is 16 + 20 bytes and the payload 104.
    const uint64_t addrs = r.range(1, 6), words = r.range(4, 24);
    for (uint64_t k = 0; k < addrs; k++) put(b, (uint64_t)(G + (k << 18) + 64 * r.below(64)));
    for (uint64_t k = 0; k < words; k++)
        put(b, (uint32_t)(r.chance(70) ? r.range(1, 16) : r.range(0, 256)));
    const uint64_t edges = r.chance(80) ? r.range(1, 3) : 0;
    for (uint64_t k = 0; k < edges; k++) {
        // A word position inside the record, so the name in front stays whole and the message
        // still reaches its kernel. Small words and halves of addresses can both be hit.
        const size_t at = 68 + 4 * r.below((b.size() - 68) / 4);
        // A word is half an address, so either the low or the high 32 bits of an edge address are
        // written. Set into the upper half of an address field, a low part makes a pointer far out
        // of range.
        const uint32_t v = r.chance(25) ? (uint32_t)(edge_addr(r, 4096) >> (r.below(2) * 32))
                                        : (uint32_t)edge_field_value(r, 4);
        memcpy(b.data() + at, &v, 4);
    }
    return b;
}

bytes_t kernel_message(rng &r) {
    if (r.chance(30)) return library_kernel_message(r);
    size_t size = 4 * r.range(0, 40);
    if (r.chance(10)) size = 4 * r.range(0, MSG_MAX_PAYLOAD_BYTES / 4);
    bytes_t b(size);
    // No byte is zero, so a NUL in the message is one that a case below puts there on purpose, or
    // one that comes from growing the buffer.
    for (uint8_t &x : b) x = (uint8_t)r.range(1, 255);  // no NUL anywhere
    const size_t name_len = strlen(kKernelName);
    switch (r.below(8)) {
    case 6:  // the registered name driving a copy with edge operands
        return kernel_copy_message(r);
    case 7:  // a name one character away from the registered one
        mutate_name(r, b);
        break;
    case 0:  // the registered name, its record behind byte 68
        if (b.size() < name_len + 1) b.resize((name_len + 4) & ~3u);
        memcpy(b.data(), kKernelName, name_len + 1);
        break;
    case 1:  // an unknown name
        if (b.size() >= 8) memcpy(b.data(), "nokern", 7);
        break;
    case 2: {  // a NUL at or around bytes 63, 64, 71, 72
        static const size_t kAt[] = {63, 64, 67, 68, 71, 72, 73};
        // If the payload is too short it is grown with 'k' and not with zeros, so that this is the
        // first NUL: for byte 63 the size becomes 64. Everything before it is one long unknown
        // name.
        const size_t at = kAt[r.below(7)];
        if (b.size() <= at) b.resize((at + 4) & ~3u, 'k');
        b[at] = 0;
        break;
    }
    case 3:  // the registered name without its NUL, cut by the payload
        // Fourteen characters cut to whole words leave twelve, "qk_fuzz_kern", with no NUL behind
        // them. kernel_answer expects 1004 for this.
        b.assign(kKernelName, kKernelName + (name_len & ~3u));
        break;
    case 4:  // the registered name then a long tail
        // Growth adds zeros. If the random part had 16 bytes or more, its non-zero bytes follow
        // the name directly and make it a different one; with 12 bytes or fewer a zero follows,
        // and the name is the registered one after all.
        b.resize(std::max<size_t>(b.size(), 80));
        memcpy(b.data(), kKernelName, name_len);
        break;
    default:  // no NUL at all
        break;
    }
    // Padded here with a visible character, because words_of would pad with zeros and so give an
    // unterminated name an end.
    if (b.size() % 4) b.resize((b.size() + 3) & ~(size_t)3, 'x');
    return b;
}

int32_t kernel_answer(const bytes_t &payload) {
    // Judges the bytes up to the first NUL. A payload without one gives 1004 whatever it starts
    // with. The lengths are compared before the bytes, so a name that is only the beginning of a
    // registered one does not match, and memcmp stays inside the payload.
    const size_t name_len = strlen(kKernelName);
    const auto nul = std::find(payload.begin(), payload.end(), (uint8_t)0);
    if (nul == payload.end()) return 1004;
    const size_t len = (size_t)(nul - payload.begin());
    if (len == name_len && memcmp(payload.data(), kKernelName, len) == 0) return 0;
    for (const char *k : kLibraryKernels)
        if (len == strlen(k) && memcmp(payload.data(), k, len) == 0) return 0;
    return 1004;
}

// ---- profile requests ------------------------------------------------------------------------

bytes_t profile_enable_message(rng &r) {
    // Three of the six entries are 1, so that profiling is switched on about as often as it gets
    // some other value.
    static const uint32_t kEnable[] = {0, 1, 1, 1, 2, 0xffffffff};
    bytes_t b = as_bytes(qk_api_set_profile_t{kEnable[r.below(6)]});
    // One message in twenty is empty or 8 bytes long, whatever the record's own size is, to try
    // the length check.
    if (r.chance(5)) b.resize(r.chance(50) ? 0 : 8);
    return b;
}

bytes_t profile_read_message(rng &r) {
    qk_api_get_profile_data_t m{};
    m.reserved = r.next();
    static const uint32_t kSizes[] = {8, 9, 40, 64, 4096, 0x10000, 0, 1, 7};
    // The first six sizes are 8 or more and the last three are below 8, so the order of the table
    // matters: the inner draw leaves the small ones out four times in five. A fifth of all sizes
    // come from edge_count instead.
    m.output_size = r.chance(80) ? kSizes[r.below(r.chance(80) ? 6 : 9)] : (uint32_t)edge_count(r);
    // The size is tested before the address is drawn, since kMem - output_size + 1 is unsigned and
    // would wrap for a larger size. The + 1 lets the buffer end exactly at the end of memory.
    if (r.chance(75) && m.output_size >= 8 && m.output_size <= kMem)
        m.output_addr = G + (r.below(kMem - m.output_size + 1) & ~63ull);
    else
        m.output_addr = edge_addr(r, m.output_size);
    // Also rounds some of the edge addresses to 64 bytes, so that they are not all turned away for
    // their alignment before the range is looked at.
    if (r.chance(60)) m.output_addr &= ~63ull;
    m.offset = r.chance(60) ? (uint32_t)(32 * r.below(8)) : (uint32_t)edge_count(r);
    m.data_kind = r.chance(80) ? (uint32_t)r.below(2) : r.u32();
    bytes_t b = as_bytes(m);
    if (r.chance(5)) b.resize(r.chance(50) ? 24 : 32);
    return b;
}

// ---- records of every routed id ----------------------------------------------------------------

bytes_t record_message(rng &r, uint32_t id) {
    // Each case pairs a seed with a table of the fields worth spoiling, as byte offset, size and
    // whether it is an address. The offsets belong to the record's layout and have to move with
    // it. The cases that return directly run their own mutations, so the common ones at the end
    // are not applied twice.
    bytes_t b;
    std::vector<field_ref> f;
    switch (id) {
    case QK_API_ID_MEM_SET:
        b = seed_memset(r);
        f = {{0, 8, true}, {8, 4, false}, {12, 4, false}, {16, 4, false}, {20, 4, false}};
        break;
    case QK_API_ID_MEM_CPY:
        b = seed_memcpy(r);
        // The jump from offset 8 to 28 leaves the bytes between unlisted; such bytes are still
        // reached by the bit flips at the end.
        f = {{0, 8, true}, {8, 8, true}, {28, 4, false}};
        break;
    case QK_API_ID_MEMCPY_BYTE:
        b = seed_memcpy_byte(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 8, false}};
        break;
    case QK_API_ID_MEMCPY_WSTRIDE:
        b = seed_memcpy_wstride(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {20, 4, false}, {24, 4, false},
             {28, 4, false}};
        break;
    case QK_API_ID_TRANSPOSE:
        b = seed_transpose(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {48, 4, false},
             {80, 4, false}, {84, 8, true},  {92, 4, false}};
        break;
    case QK_API_ID_SHUFFLE_CHANNEL:
        b = seed_shuffle_channel(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false},
             {56, 4, false}};
        break;
    case QK_API_ID_REVERSE:
        b = seed_reverse(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false},
             {56, 4, false}};
        break;
    case QK_API_ID_INTERP_PARALLEL:
        b = seed_interp(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {20, 4, false}, {24, 4, false},
             {28, 4, false}, {32, 4, false}, {36, 4, false}, {40, 4, false}, {56, 4, false},
             {60, 4, false}};
        break;
    case QK_API_ID_ACTIVE:
        b = seed_active(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false},
             {88, 4, false}};
        break;
    case QK_API_ID_RELU:
        b = seed_relu(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {20, 4, false},
             {24, 4, false}, {28, 4, false}, {36, 4, false}};
        break;
    case QK_API_ID_CLIP_FLOAT:
        b = seed_clip(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {60, 4, false},
             {64, 4, false}};
        break;
    case QK_API_ID_ROUND_FP:
        b = seed_round(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false}};
        break;
    case QK_API_ID_CONSTANT_FILL:
        b = seed_constant_fill(r);
        f = {{0, 8, true}, {8, 4, false}, {40, 4, false}, {48, 4, false}};
        break;
    case QK_API_ID_CONCAT:
        b = seed_concat(r);
        f = {{0, 8, true}, {80, 8, true}, {88, 4, false}, {408, 4, false}, {448, 4, false},
             {452, 4, false}, {456, 4, false}, {460, 4, false}};
        break;
    case QK_API_ID_SPLIT:
        b = seed_split(r);
        f = {{0, 8, true}, {8, 8, true}, {88, 4, false}, {120, 4, false}, {124, 4, false},
             {128, 4, false}, {132, 4, false}, {172, 4, false}, {176, 4, false}};
        break;
    case QK_API_ID_TILE:
        b = seed_tile(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 8, true}, {24, 4, false}, {56, 4, false},
             {88, 4, false}, {92, 4, false}, {96, 4, false}, {100, 4, false}};
        break;
    case QK_API_ID_STRIDESLICE:
        b = seed_strideslice(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false},
             {56, 4, false}, {60, 4, false}, {92, 4, false}, {124, 4, false}, {156, 4, false}};
        break;
    case QK_API_ID_INDEX_SELECT:
        b = seed_index_select(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false},
             {56, 4, false}, {60, 4, false}, {64, 4, false}, {72, 4, false}};
        break;
    case QK_API_ID_GATHER_ND_TF:
        b = seed_gather_nd(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},   {24, 4, false},
             {56, 4, false}, {60, 4, false}, {92, 4, false},  {100, 4, false}};
        break;
    case QK_API_ID_INDEX_PUT:
        b = seed_index_put(r);
        f = {{0, 8, true},   {8, 8, true},   {24, 8, true},  {32, 8, true}, {40, 4, false},
             {72, 4, false}, {76, 4, false}, {80, 4, false}, {84, 4, false}, {88, 4, false}};
        break;
    case QK_API_ID_MASKED_SELECT:
        b = seed_masked_select(r);
        f = {{0, 8, true},    {8, 8, true},    {32, 8, true},   {40, 4, false},
             {72, 4, false},  {104, 4, false}, {108, 4, false}, {112, 4, false},
             {116, 4, false}, {120, 4, false}};
        break;
    case QK_API_ID_BCBINARY_FLOAT:
        b = seed_bcbinary(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false},
             {56, 4, false}, {88, 4, false}, {92, 4, false}, {96, 4, false}};
        break;
    case QK_API_ID_BINARY_SHIFT:
        b = seed_binary_shift(r);
        f = {{0, 8, true},   {8, 8, true},    {16, 8, true},   {24, 4, false}, {88, 4, false},
             {92, 4, false}, {96, 4, false},  {100, 4, false}, {120, 4, false}};
        break;
    case QK_API_ID_CONST_BINARY_FLOAT:
        b = seed_const_binary_float(r);
        f = {{0, 8, true}, {8, 8, true}, {16, 4, false}, {48, 4, false}, {52, 4, false},
             {56, 4, false}, {64, 4, false}};
        break;
    case QK_API_ID_CONST_BINARY_FIX8B:
        b = seed_const_binary_fix8b(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {32, 4, false},
             {36, 4, false}, {48, 4, false}, {56, 4, false}, {60, 4, false}};
        break;
    case QK_API_ID_DEPTH2SPACE:
        b = seed_depth2space(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {32, 4, false}, {36, 4, false},
             {40, 4, false}, {48, 4, false}, {60, 4, false}};
        break;
    case QK_API_ID_BATCH2SPACE:
        b = seed_batch2space(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {48, 4, false}, {52, 4, false},
             {60, 4, false}, {64, 4, false}, {76, 4, false}};
        break;
    case QK_API_ID_WHERE:
        b = seed_where(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 8, true},
             {32, 4, false}, {36, 4, false}, {64, 4, false}, {68, 4, false}, {72, 4, false}};
        break;
    case QK_API_ID_MASKED_FILL:
        b = seed_masked_fill(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {56, 4, false},
             {88, 4, false}, {92, 4, false}, {100, 4, false}};
        break;
    case QK_API_ID_ARG:
        b = seed_arg(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {32, 4, false}, {36, 4, false}, {40, 4, false}, {44, 4, false}, {60, 4, false}};
        break;
    case QK_API_ID_POOLING_PARALLEL:
        b = seed_pooling(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {40, 4, false},
             {48, 4, false}, {56, 4, false}, {72, 4, false}, {96, 4, false}, {108, 4, false}};
        break;
    case QK_API_ID_POOLING_FIX8B:
        b = seed_pooling_fix8b(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {24, 4, false}, {40, 4, false},
             {48, 4, false}, {64, 4, false}, {80, 4, false}, {84, 4, false}, {88, 4, false}};
        break;
    case QK_API_ID_ADAPTIVE_POOL:
        b = seed_adaptive_pool(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {20, 4, false}, {24, 4, false},
             {28, 4, false}, {48, 4, false}, {52, 4, false}, {56, 4, false}, {64, 4, false}};
        break;
    case QK_API_ID_REDUCE:
        b = seed_reduce(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {56, 4, false},
             {88, 4, false}, {92, 4, false}, {96, 4, false}, {100, 4, false}};
        break;
    case QK_API_ID_REDUCE_FIX8B:
        b = seed_reduce_fix8b(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},   {24, 4, false}, {56, 4, false},
             {88, 4, false}, {92, 4, false}, {96, 4, false},  {108, 4, false},
             {112, 4, false}};
        break;
    case QK_API_ID_ARITHMETIC:
        b = seed_arithmetic(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false},
             {28, 4, false}, {32, 4, false}, {36, 4, false}, {40, 4, false}};
        break;
    case QK_API_ID_ARITHMETIC_SHIFT:
        b = seed_arithmetic_shift(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {56, 4, false},
             {60, 4, false}, {64, 4, false}, {68, 4, false}, {76, 4, false}, {80, 4, false}};
        break;
    case QK_API_ID_SHIFT:
        b = seed_shift(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {48, 4, false},
             {52, 4, false}, {56, 4, false}, {60, 4, false}, {64, 4, false}};
        break;
    case QK_API_ID_ELTWISE:
        b = seed_eltwise(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 8, true},  {36, 4, false},
             {48, 4, false}, {52, 4, false}, {64, 4, false}, {76, 4, false}, {80, 4, false}};
        break;
    case QK_API_ID_ELTWISE_FIX8B:
        b = seed_eltwise_fix8b(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {36, 4, false},
             {44, 4, false}, {48, 4, false}, {60, 4, false}, {68, 4, false}, {72, 4, false}};
        break;
    case QK_API_ID_BCBINARY_FIX8B:
        b = seed_bcbinary_fix8b(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {40, 4, false},
             {56, 4, false}, {64, 4, false}, {72, 4, false}, {76, 4, false}, {84, 4, false}};
        break;
    case QK_API_ID_GRID_SAMPLE:
        b = seed_grid_sample(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {32, 4, false}, {36, 4, false}, {40, 4, false}, {44, 4, false}, {52, 4, false},
             {56, 4, false}, {60, 4, false}};
        break;
    case QK_API_ID_UPSAMPLE:
        b = seed_upsample(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 4, false}, {20, 4, false},
             {24, 4, false}, {28, 4, false}, {32, 4, false}, {40, 4, false}};
        break;
    case QK_API_ID_UPSAMPLE_MASK:
        b = seed_upsample_mask(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false},
             {28, 4, false}, {32, 4, false}, {36, 4, false}, {40, 4, false}};
        break;
    case QK_API_ID_REQUANT_INT:
        b = seed_requant_int(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {40, 4, false}, {48, 4, false}, {56, 4, false}, {60, 4, false}, {64, 4, false}};
        break;
    case QK_API_ID_REQUANT_FLOAT:
        b = seed_requant_float(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {40, 4, false}, {52, 4, false}, {56, 4, false}, {60, 4, false}};
        break;
    case QK_API_ID_DEQUANT_INT:
        b = seed_dequant_int(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {40, 4, false}, {56, 4, false}, {60, 4, false}, {64, 4, false}, {72, 4, false}};
        break;
    case QK_API_ID_DEQUANT_FLOAT:
        b = seed_dequant_float(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {40, 4, false}, {52, 4, false}, {56, 4, false}};
        break;
    case QK_API_ID_EMBEDDING_BAG:
    case QK_API_ID_EMBEDDING_BAG_FIX8B:
        // Both forms share one table. It stops at byte 60, the part in which seed_embedding_bag
        // lays both records out alike, so each offset names the same field in either of them.
        b = seed_embedding_bag(r, id == QK_API_ID_EMBEDDING_BAG_FIX8B);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 4, false}, {28, 4, false},
             {32, 4, false}, {36, 4, false}, {40, 4, false}, {44, 8, true},  {52, 8, true}};
        break;
    case QK_API_ID_BILINEAR_INTERPOLATE:
        b = seed_bilinear(r);
        f = {{0, 8, true},   {8, 8, true},   {16, 8, true},  {24, 8, true},  {32, 4, false},
             {36, 4, false}, {40, 4, false}, {44, 4, false}, {48, 4, false}, {52, 4, false},
             {56, 4, false}};
        break;
    case QK_API_ID_MULTI_FULLNET: return streams_message(r);
    case QK_API_ID_SET_PROFILE_ENABLE: return profile_enable_message(r);
    case QK_API_ID_GET_PROFILE_DATA: return profile_read_message(r);
    case QK_API_ID_DYNAMIC_FULLNET: return dynamic_fullnet_message(r);
    default: {
        // Ids without a case of their own are looked up by layout. Those that have none either,
        // the named-kernel id and the unknown ids of run_ring among them, get a kernel message as
        // their payload.
        const record_layout L = generic_record_layout(id);
        if (L.size) return layout_message(r, L);
        return kernel_message(r);
    }
    }
    if (r.chance(85)) mutate_fields(r, b, f);
    // Last, because mutate_fields works on offsets of the full record: after a cut, the fields
    // behind it would be skipped and the draws wasted.
    mutate_size_or_bytes(r, b);
    return b;
}

// ---- the targets -------------------------------------------------------------------------

// Polls every posted message. Register 2 holds the result of the latest
// message served, so only the last poll of a batch tells its own answer.
void poll_batch(std::vector<std::pair<uint32_t, int32_t>> &posted) {
    for (size_t k = 0; k < posted.size(); k++)
        poll_one(posted[k].first, k + 1 == posted.size() ? posted[k].second : kAnyAnswer);
    // Emptied so that the next batch starts at zero: a second poll for a message already served
    // would wait for one that was not posted.
    posted.clear();
}

void run_ring(rng &r) {
    if (r.chance(50)) {
        // Most of the start positions lie at the upper end of the ring, so that the id, the length
        // word or the payload of the next message falls across the wrap, depending on which one is
        // drawn.
        static const uint32_t kStarts[] = {2040, 2044, 2045, 2046, 2047, 0, 1, 1000};
        move_ring_to(r.chance(70) ? kStarts[r.below(8)] : (uint32_t)r.below(SHARE_MEM_WORDS));
    }
    const uint64_t batch = r.range(1, 6);
    std::vector<std::pair<uint32_t, int32_t>> posted;  // id, expected answer
    for (uint64_t k = 0; k < batch; k++) {
        uint32_t id;
        switch (r.below(4)) {
        // The division by 4 is by the size of an id in bytes, so this is the number of table rows,
        // the same as kRoutedCount.
        case 0: id = kRoutedIds[r.below(sizeof(kRoutedIds) / 4)]; break;
        case 3: id = (uint32_t)r.range(1, 140); break;  // the layer ids, routed or not
        case 1: {
            static const uint32_t kSpecial[] = {0, 0xfffffffe, 0xfffffffd, 0x7fffffff, 988, 985,
                                                0xffffffc, 0xffffffa, 0x80000000};
            id = kSpecial[r.below(9)];
            break;
        }
        default:
            id = r.u32();
            // A random id that happens to be the quit request is replaced by 0. The node has to go
            // on serving, since the messages of the batch are still to be polled and run_case does
            // the closing.
            if (id == QK_API_ID_QUIT) id = 0;
            break;
        }
        bytes_t payload;
        uint32_t n;
        if (r.chance(50)) {
            // Stream messages are recorded with the model switched off for
            // the whole process, and their seeds written to global memory:
            // nothing posted may still be running then.
            if (id == QK_API_ID_MULTI_FULLNET) poll_batch(posted);
            payload = record_message(r, id);
            // Taken from the payload before words_of cuts it, so a record beyond the message limit
            // is announced with its full length while fewer words are written.
            n = (uint32_t)((payload.size() + 3) / 4);
        } else {
            static const uint32_t kLens[] = {0, 1, 2, 1020, 1021, 1021, 1022, 1023, 2046,
                                             0xfffffffe, 0xffffffff, 0x80000000};
            n = r.chance(60) ? (uint32_t)r.below(64) : kLens[r.below(12)];
            // The length word may claim billions of words; the bytes really sent are capped at the
            // message limit. For n = 0xffffffff the reader is told one thing and finds a full-size
            // payload.
            payload.resize(4 * std::min<uint32_t>(n, MSG_MAX_PAYLOAD_BYTES / 4));
            for (uint8_t &x : payload) x = (uint8_t)r.u32();
        }
        std::vector<uint32_t> w = words_of(payload);
        if (n < w.size()) w.resize(n);
        // Before the post, as the recorder may start writing as soon as the message is seen.
        fresh_recording();
        printf("qk_fuzz: post id 0x%x, length word %u, %zu words\n", id, n, w.size());
        print_post_time();
        fflush(stdout);
        post_words(id, n, w.data(), (uint32_t)w.size());
        const bytes_t sent((const uint8_t *)w.data(), (const uint8_t *)(w.data() + w.size()));
        // An answer is expected only if the length word tells the truth. With a false one the
        // message may be refused for its length, before its id or its kernel name counts.
        posted.push_back({id, n == w.size() ? expected_answer(id, sent) : kAnyAnswer});
        // In a record-only case each message is answered before the next is posted:
        // fresh_recording replaces the recording's vectors, and a message still running would be
        // appending to them. Otherwise about three in five stay in the ring, so several wait there
        // at once.
        if (g_case_recording || r.chance(40)) poll_batch(posted);
    }
    poll_batch(posted);
}

// One to four records of routed ids, the first of the case's own id when
// it names one (the sweep over every id), the others drawn at random (a
// few of them memory requests, which change what later records read).
void run_records(rng &r, int id_index) {
    write_shape_area(r);
    const uint64_t count = r.range(1, 4);
    for (uint64_t k = 0; k < count; k++) {
        uint32_t id = r.chance(20) ? kRoutedIds[r.below(4)] : kRoutedIds[r.below(kRoutedCount)];
        // The first request alone follows the case's index, so stepping the index from 0 to
        // kRoutedCount - 1 tries each id at least once. A larger index wraps round. The random
        // draw above is made even so, which keeps the later draws of a seed the same with and
        // without an index.
        if (k == 0 && id_index >= 0) id = kRoutedIds[(size_t)id_index % kRoutedCount];
        request(id, record_message(r, id));
    }
}

void run_streams(rng &r) {
    const uint64_t count = r.range(1, 2);
    // request returns after the answer, so the previous streams have finished when streams_message
    // next switches the model off and overwrites them in global memory.
    for (uint64_t k = 0; k < count; k++) request(QK_API_ID_MULTI_FULLNET, streams_message(r));
}

// A named-kernel message cut at a word boundary, or with a length word past
// the message limit (refused before routing).
void post_kernel_cut_or_oversize(rng &r) {
    bytes_t payload = kernel_message(r);
    if (r.chance(50)) {
        // Keeps between none and all of the words. The cut may take the NUL or part of the name
        // away; the expected answer is worked out from what is left.
        payload.resize(4 * r.below(payload.size() / 4 + 1));
        request(QK_API_ZELK, payload);
        return;
    }
    const std::vector<uint32_t> w = words_of(payload);
    // Two words of a message are its id and length, so the largest payload is MSG_MAX_WORDS - 2
    // and the smallest length drawn here is one more than that. The words written stay within the
    // limit; only the length word is too large.
    const uint32_t n = (uint32_t)r.range(MSG_MAX_WORDS - 1, 4096);
    printf("qk_fuzz: post id 0x%x, length word %u, %zu words\n", QK_API_ZELK, n, w.size());
    print_post_time();
    fflush(stdout);
    post_words(QK_API_ZELK, n, w.data(), (uint32_t)w.size());
    poll_one(QK_API_ZELK);
}

void run_kernels(rng &r) {
    const uint64_t count = r.range(1, 4);
    for (uint64_t k = 0; k < count; k++) {
        if (r.chance(10))
            post_kernel_cut_or_oversize(r);
        else
            request(QK_API_ZELK, kernel_message(r));
    }
}

void run_profile(rng &r) {
    // Profiling is switched on first, so that the requests behind it have something to be recorded
    // into; the loop may switch it off again. The read after the loop comes last so that every
    // sequence ends with a look at what was gathered.
    request(QK_API_ID_SET_PROFILE_ENABLE, as_bytes(qk_api_set_profile_t{1}));
    const uint64_t count = r.range(1, 6);
    for (uint64_t k = 0; k < count; k++) {
        switch (r.below(4)) {
        case 0: request(QK_API_ID_SET_PROFILE_ENABLE, profile_enable_message(r)); break;
        case 1: request(QK_API_ID_MEM_SET, seed_memset(r)); break;
        case 2: request(QK_API_ZELK, kernel_message(r)); break;
        default: request(QK_API_ID_GET_PROFILE_DATA, profile_read_message(r)); break;
        }
    }
    request(QK_API_ID_GET_PROFILE_DATA, profile_read_message(r));
}

// ---- raw command words -------------------------------------------------------------------------

// Seeds recorded from the encoders.
std::vector<std::vector<uint32_t>> bd_seeds, gdma_seeds;

void split_commands(const std::vector<uint32_t> &s, int eng,
                    std::vector<std::vector<uint32_t>> &out) {
    const std::vector<size_t> starts = command_starts(s, eng);
    // Stops one short of the last boundary, which leaves the end command out of the seeds.
    // Boundaries at bytes 0 and 64 give one seed of 16 words.
    for (size_t k = 0; k + 1 < starts.size(); k++)
        out.emplace_back(s.begin() + (ptrdiff_t)starts[k] / 4,
                         s.begin() + (ptrdiff_t)starts[k + 1] / 4);
}

void record_seeds(rng &r) {
    // Recording switches the model off for a while, so the seeds are made before any command of
    // the case runs. The add stream gives both engines a first seed whatever is drawn below.
    const streams a = add_one_stream(G + 0x1000, G + 0x2000);
    split_commands(a.bd, ENGINE_BD, bd_seeds);
    split_commands(a.gdma, ENGINE_GDMA, gdma_seeds);
    static const int kOps[] = {AR_ADD, AR_SUB, AR_MAX, AR_MIN, AR_MUL};
    static const int kPrecs[] = {INT8, INT16, INT32, FP32};
    // One operation and one precision per case, used for all three operands, so the seeds differ
    // from case to case while their number stays the same.
    const int op = kOps[r.below(5)], p = kPrecs[r.below(4)];
    const streams b = record([&](cmd_id_node *n) {
        const int aligned[3] = {0, 0, 0}, sign[2] = {1, 1}, prec[3] = {p, p, p};
        atomic_tensor_arithmetic_gen_cmd(0, 0x2000, 0x4000, 1, 64, 2, 8, nullptr, nullptr,
                                         nullptr, 0, 0, aligned, sign, prec, op, n);
        general_gdma_gen_cmd(G, G + 0x4000, INT8, 512, n);
    });
    split_commands(b.bd, ENGINE_BD, bd_seeds);
    split_commands(b.gdma, ENGINE_GDMA, gdma_seeds);
}

// Splits an address over two fields and drops what lies above them. With 8 high bits 40 bits are
// kept: 0x123456789a gives 0x3456789a and 0x12. An edge address of more than 40 bits therefore
// arrives shortened.
void set_addr(uint32_t *w, uint32_t low, uint32_t high, uint32_t high_bits, uint64_t a) {
    set_reg_id_val(w, low, a & 0xffffffffu);
    set_reg_id_val(w, high, (a >> 32) & ((1ull << high_bits) - 1));
}

// The low field holds bits 6 to 31 and the high field bits 32 to 63, so the lowest six bits are
// lost and the engine sees a multiple of 64. The address 0x100000040 gives 1 in both fields.
void set_aux_addr64(uint32_t *w, uint32_t low, uint32_t high, uint64_t a) {
    set_reg_id_val(w, low, (a >> 6) & 0x3ffffff);
    set_reg_id_val(w, high, a >> 32);
}

// Small shapes mostly, so that most commands run, with the edges mixed in.
uint64_t aux_count(rng &r) { return r.chance(85) ? r.range(0, 64) : edge_count(r) & 0xffffffff; }

// An address for a region of len bytes: inside global memory (64-byte
// aligned) unless this is the one address the command takes to the edges.
uint64_t aux_addr(rng &r, uint64_t len, bool wild) {
    if (wild) return edge_addr(r, len);
    // No start could hold a region this long, and the unsigned difference below would wrap for one
    // that is larger than the memory.
    if (len >= kMem) return G;
    return G + (r.below(kMem - len + 1) & ~63ull);
}

void make_aux(rng &r, int eng, uint32_t *w) {
    // Starts from a cleared command, sets the control bits and then fills one engine's fields. The
    // shape is drawn first and the regions are sized from it, so that an unmutated command with
    // small counts reads and writes inside global memory.
    memset(w, 0, MAX_CMD_BYTES);
    set_reg_id_val(w, AUX_W0_BIT0, 1);
    set_reg_id_val(w, AUX_W16_BIT16, 1);
    set_reg_id_val(w, AUX_W16_BIT24, 1);
    set_reg_id_val(w, AUX_W16_START, 1);
    // At most one address goes to the edges, in 30% of the commands.
    const int wild = r.chance(30) ? (int)r.below(5) : -1;
    if (eng == ENGINE_GDE) {
        const uint64_t h = aux_count(r), wd = aux_count(r), n = aux_count(r);
        const uint64_t dtype = r.chance(90) ? r.below(3) : r.u32();
        // Codes 0, 1 and 2 stand for elements of 1, 2 and 4 bytes. For a code outside these the
        // size is taken as 4, merely so that a region can be drawn.
        const uint64_t esize = dtype < 3 ? 1ull << dtype : 4;
        set_reg_id_val(w, GDE_SRC_H, h);
        set_reg_id_val(w, GDE_SRC_W, wd);
        set_reg_id_val(w, GDE_DTYPE, dtype);
        set_reg_id_val(w, GDE_INDEX_NUM, n);
        set_reg_id_val(w, GDE_START_IDX, r.chance(80) ? r.below(8) : r.u32());
        set_reg_id_val(w, GDE_END_IDX, r.chance(80) ? r.below(64) : r.u32());
        set_reg_id_val(w, GDE_FILL_CONST, r.below(2));
        set_reg_id_val(w, GDE_CONST_VALUE, r.u32());
        // The number in the last argument is compared with the one address chosen to go wild. This
        // engine has three addresses and the choice runs from 0 to 4, so with 3 or 4 all of them
        // stay inside memory.
        set_aux_addr64(w, GDE_SRC_ADDR_L26, GDE_SRC_ADDR_H32, aux_addr(r, h * wd * esize, wild == 0));
        set_aux_addr64(w, GDE_DST_ADDR_L26, GDE_DST_ADDR_H32, aux_addr(r, n * wd * esize, wild == 1));
        set_aux_addr64(w, GDE_IDX_ADDR_L26, GDE_IDX_ADDR_H32, aux_addr(r, n * 4, wild == 2));
    } else if (eng == ENGINE_SORT) {
        const uint64_t len = aux_count(r);
        set_reg_id_val(w, SORT_LEN, len);
        // Up to two more than the length, so that asking for exactly all elements and for slightly
        // more than all both occur often.
        set_reg_id_val(w, SORT_TOPK, r.chance(70) ? r.range(0, len + 2) : aux_count(r));
        set_reg_id_val(w, SORT_DTYPE, r.below(4));
        for (uint32_t f : {SORT_FLAG_UNIQUE, SORT_FLAG_SORTED, SORT_FLAG_DESCEND, SORT_FLAG_IDX_EN,
                           SORT_FLAG_IDX_AUTO, SORT_FLAG_MODE, SORT_FLAG_KTH, SORT_FLAG_MODE_CNT,
                           SORT_FLAG_IDX_OUT, SORT_FLAG_RET_CNT})
            set_reg_id_val(w, f, r.chance(30));
        set_addr(w, SORT_SRC_ADDR_L32, SORT_SRC_ADDR_H8, 8, aux_addr(r, len * 4, wild == 0));
        set_addr(w, SORT_DST_ADDR_L32, SORT_DST_ADDR_H8, 8, aux_addr(r, len * 4, wild == 1));
        set_addr(w, SORT_SRC_IDX_ADDR_L32, SORT_SRC_IDX_ADDR_H8, 8, aux_addr(r, len * 4, wild == 2));
        set_addr(w, SORT_DST_IDX_ADDR_L32, SORT_DST_IDX_ADDR_H8, 8, aux_addr(r, len * 4, wild == 3));
        set_addr(w, SORT_CNT_ADDR_L32, SORT_CNT_ADDR_H8, 8, aux_addr(r, 4, wild == 4));
    } else {
        const uint64_t boxes = aux_count(r), keep = aux_count(r);
        // Counts are split into 16 low and 8 high bits: 0x12345 goes out as 0x2345 and 0x01. Bits
        // above the 24th are dropped from the command, while the regions below are sized by the
        // full count.
        set_reg_id_val(w, NMS_BOX_NUM_L16, boxes & 0xffff);
        set_reg_id_val(w, NMS_BOX_NUM_H8, (boxes >> 16) & 0xff);
        set_reg_id_val(w, NMS_KEEP_NUM_L16, keep & 0xffff);
        set_reg_id_val(w, NMS_KEEP_NUM_H8, (keep >> 16) & 0xff);
        set_reg_id_val(w, NMS_SOFT_FLAG, r.below(2));
        set_reg_id_val(w, NMS_SCORE_THRESHOLD, r.chance(50) ? 0x3f000000u : r.u32());
        // The coefficients form a square table, one word for each pair of boxes: 64 boxes need
        // 16384 bytes.
        set_addr(w, NMS_COEFF_ADDR_L32, NMS_COEFF_ADDR_H8, 8, aux_addr(r, boxes * boxes * 4, wild == 0));
        set_addr(w, NMS_SCORE_ADDR_L32, NMS_SCORE_ADDR_H8, 8, aux_addr(r, boxes * 4, wild == 1));
        set_addr(w, NMS_RES_ADDR_L32, NMS_RES_ADDR_H8, 8, aux_addr(r, keep * 4, wild == 2));
    }
}

// One raw command of the engine, from a seed or from scratch, mutated.
void make_command(rng &r, int eng, uint32_t *w) {
    // Clears the whole buffer, which has to hold MAX_CMD_BYTES, because the seeds and random
    // commands copied in may be shorter and run_commands prints the long form in full.
    memset(w, 0, MAX_CMD_BYTES);
    if (eng >= ENGINE_GDE) {
        make_aux(r, eng, w);
    } else {
        const auto &seeds = eng == ENGINE_BD ? bd_seeds : gdma_seeds;
        // A quarter of the commands start from a recorded one, which runs as it is; the mutations
        // below then move it a step away from valid. The others are made from scratch.
        if (!seeds.empty() && r.chance(25)) {
            const std::vector<uint32_t> &s = seeds[r.below(seeds.size())];
            memcpy(w, s.data(), std::min<size_t>(s.size() * 4, MAX_CMD_BYTES));
        } else {
            const std::vector<uint32_t> c = random_command(r, eng, 1, 0);
            memcpy(w, c.data(), c.size() * 4);
        }
        if (eng == ENGINE_GDMA && r.chance(50)) {
            set_addr(w, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8, 8, edge_addr(r, r.range(1, 4096)));
            set_addr(w, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8, 8, edge_addr(r, r.range(1, 4096)));
        }
    }
    // Auxiliary commands are mostly left alone, since make_aux has already mixed edges into them.
    // The other engines get up to four changed fields.
    const uint64_t mutations = eng >= ENGINE_GDE ? (r.chance(70) ? 0 : r.range(1, 2)) : r.range(0, 4);
    const uint32_t bits = get_long_cmd_bytesize(eng) * 8;
    for (uint64_t m = 0; m < mutations; m++) {
        const uint32_t len = (uint32_t)r.range(1, 32);
        // The field starts early enough to end within the long form of the command, so a change
        // cannot reach past the words that are sent.
        const uint32_t bit = (uint32_t)r.below(bits - len);
        set_reg_id_val(w, reg_id_pack(bit, len), edge_field(r, len));
    }
    // Dependencies cleared and id 1, so that the command runs at once; an
    // auxiliary command keeps the control bits that start it.
    if (eng >= ENGINE_GDE) {
        // Written after the mutations, which may have hit these same bits. run_commands waits
        // without a limit for the command to finish, so one that did not start, or that waited for
        // another engine, would hang the case.
        set_reg_id_val(w, AUX_W0_BIT0, 1);
        set_reg_id_val(w, AUX_W0_BIT1, 0);
        set_reg_id_val(w, AUX_W16_BIT8, 0);
        set_reg_id_val(w, AUX_W16_BIT16, 1);
        set_reg_id_val(w, AUX_W16_BIT24, 1);
        set_reg_id_val(w, AUX_W16_START, 1);
    } else if (eng == ENGINE_BD) {
        set_reg_id_val(w, BD_DEP_EN, 0);
        set_reg_id_val(w, BD_DEP_GDMA_ID, 0);
        set_reg_id_val(w, BD_CMD_ID, 1);
    } else if (eng == ENGINE_GDMA) {
        set_reg_id_val(w, GDMA_DEP_EN, 0);
        set_reg_id_val(w, GDMA_DEP_BD_ID, 0);
        set_reg_id_val(w, GDMA_CMD_ID, 1);
    }
}

// Meant for the three auxiliary engines only: anything that is not GDE or SORT gets the NMS flag,
// so a BD or GDMA id must not be passed in.
uint8_t *done_flag(int eng) {
    return eng == ENGINE_GDE ? &g_gde_engine_done : eng == ENGINE_SORT ? &g_sort_engine_done
                                                                       : &g_nms_engine_done;
}

// Random contents for the commands to read: 1 MB of global memory (small
// values half the time, so that index operands point somewhere), loaded
// into three blocks of every lane of local memory when the model is on.
void fill_memories(rng &r) {
    std::vector<uint32_t> v(1u << 18);
    const uint32_t small = (uint32_t)r.range(4, 256);
    // Words below a limit of at most 256 serve as usable indices and extents; the other half are
    // random bit patterns.
    for (uint32_t &x : v) x = r.chance(50) ? (uint32_t)r.below(small) : r.u32();
    qk_host_s2d(kNode, G, v.data(), v.size() * 4);
    if (!get_atomic_cmodel_enable()) return;
    cmd_id_node n{};
    // The node above counts from zero, so the engines' ids have to start from zero as well, or the
    // loads would not be in sequence.
    reset_all_engine_cmd_id(kNode);
    for (uint32_t off : {0u, 0x10000u, 0x20000u})
        tensor_align_move_gen_cmd(off, 0, G, 1, NPU_NUM, 1, 4096, INT32, GDMA_VALUE_DIR_S2L, 0, &n);
    // Waits for the id of the last load. The commands that follow reset the ids and read local
    // memory, so they must not start while a load is still running.
    qk::wait_until([&] { return get_sync_id(kNode, ENGINE_GDMA) >= n.gdma_cmd_id; });
}

// Engine ids outside the five engines.
constexpr int kBadEngineIds[] = {5, 7, 255, -1, -2, 1000, 0x10000, INT_MAX, INT_MIN};

// An entry that takes an engine id, called with one outside 0..4: it must
// refuse it before it touches a queue, a counter or an id.
void call_with_bad_engine(rng &r, const uint32_t *cmd) {
    const int eng = kBadEngineIds[r.below(sizeof(kBadEngineIds) / sizeof(kBadEngineIds[0]))];
    const uint64_t entry = r.below(3);
    // Printed and flushed before the call, so that the engine id and the entry are in the output
    // if the call ends the process.
    printf("qk_fuzz: engine %d entry %u\n", eng, (unsigned)entry);
    fflush(stdout);
    if (entry == 0) cmodel_call_atomic(kNode, cmd, eng);
    else if (entry == 1) printf("qk_fuzz: sync id %u\n", get_sync_id(kNode, eng));
    else set_sync_id(kNode, eng, r.u32());
}

void run_commands(rng &r) {
    // The order matters: recording turns the model off and on again, and filling the memories runs
    // real loads. Both are finished before the first command is posted.
    record_seeds(r);
    fill_memories(r);
    const uint64_t count = r.range(1, 4);
    for (uint64_t k = 0; k < count; k++) {
        // The tensor engine has the most families: it gets two commands in five.
        const uint64_t pick = r.below(10);
        // Four picks in ten go to BD, two to GDMA, one to each auxiliary engine directly (6, 7 and
        // 8 become 2, 3 and 4), and the last one to an auxiliary engine at random.
        const int eng = pick < 4   ? ENGINE_BD
                        : pick < 6 ? ENGINE_GDMA
                        : pick < 9 ? (int)pick - 4
                                   : ENGINE_GDE + (int)r.below(3);
        uint32_t w[MAX_CMD_BYTES / 4];
        make_command(r, eng, w);
        if (r.chance(8)) {
            call_with_bad_engine(r, w);
            continue;
        }
        // An arithmetic command may run once more with its tensors elsewhere in
        // their lanes (anywhere, off their element width, or near the lane's
        // end): the model may take the first run's road moved.
        const bool again =
            eng == ENGINE_BD && get_reg_id_val(w, BD_FUNC_F) == BD_AR && r.chance(30);
        for (int run = 0; run < (again ? 2 : 1); run++) {
            if (run == 1)
                for (const uint32_t f : {AR_A_ADDR, AR_B_ADDR, AR_R_ADDR}) {
                    const uint64_t lane_bytes = 1ull << NPU_SHIFT;
                    // Half of the offsets are multiples of 4, a quarter lie in the last 512 bytes
                    // of the lane, and a quarter are anywhere, odd ones included.
                    const uint64_t off = r.chance(50)   ? r.below(lane_bytes) & ~3ull
                                         : r.chance(50) ? lane_bytes - r.range(1, 512)
                                                        : r.below(lane_bytes);
                    // Replaces the offset within the lane and keeps the bits above it, so the
                    // tensor moves but stays with the lane it started in.
                    set_reg_id_val(w, f, (get_reg_id_val(w, f) & ~(lane_bytes - 1)) | off);
                }
            printf("qk_fuzz: engine %d command", eng);
            // The words are printed in full before the command is posted, so that it can be
            // repeated by hand if it ends the process.
            for (uint32_t i = 0; i < get_long_cmd_bytesize(eng) / 4; i++) printf(" %08x", w[i]);
            printf("\n");
            // Timed as a request is: a refusal from its command's post, the
            // work of a valid command before it (seconds, at most) apart.
            print_post_time();
            fflush(stdout);
            if (eng <= ENGINE_GDMA) {
                // The command carries id 1, so the counters go back to zero each time; the second
                // run of the same words would otherwise repeat an id already passed. The wait
                // below is for that id.
                reset_all_engine_cmd_id(kNode);
                cmodel_call_atomic(kNode, w, eng);
                qk::wait_until([&] { return (int32_t)get_sync_id(kNode, eng) >= 1; });
            } else {
                // Cleared before the command is posted: the flag may still be 1 from the command
                // before, and the wait would then end at once. The release store and the acquire
                // load pair with the engine's side, which sets the flag from elsewhere.
                __atomic_store_n(done_flag(eng), 0, __ATOMIC_RELEASE);
                cmodel_call_atomic(kNode, w, eng);
                qk::wait_until([&] { return __atomic_load_n(done_flag(eng), __ATOMIC_ACQUIRE) == 1; });
            }
            printf("qk_fuzz: engine %d done\n", eng);
            printf("qk_fuzz: answered at %.6f\n", ::qk_fuzz::monotonic_seconds());
        }
    }
}

}  // namespace

size_t routed_id_count() { return kRoutedCount; }

// Wraps like run_records does, so an index that is too large still names the id that a case with
// this index would run.
uint32_t routed_id(size_t index) { return kRoutedIds[index % kRoutedCount]; }

// The order of the names has to follow the target enumeration, as the number is used as the index.
// The names are also the text form of a case, so renaming one makes saved cases unreadable.
const char *target_name(int target) {
    static const char *const kNames[TARGET_COUNT] = {"ring",     "records", "streams",
                                                     "commands", "kernels", "profile"};
    return target >= 0 && target < TARGET_COUNT ? kNames[target] : "?";
}

// Searches the valid targets only, so the "?" that target_name gives for a bad number cannot be
// found as a name. An unknown name gives -1, which case_from_text takes as no target.
int target_by_name(const std::string &name) {
    for (int t = 0; t < TARGET_COUNT; t++)
        if (name == target_name(t)) return t;
    return -1;
}

// One key and value per line, in the form case_from_text reads. The index is written only when one
// is set, so a text without it leaves the reader's default in place.
std::string case_to_text(const fuzz_case &c) {
    std::ostringstream s;
    s << "target=" << target_name(c.target) << "\nseed=" << c.seed
      << "\nswitch=" << (c.assert_on ? "on" : "off")
      << "\nmode=" << (c.record_only ? "record" : "model") << "\n";
    if (c.id_index >= 0) s << "id=" << c.id_index << "\n";
    return s.str();
}

// Fields that the text does not name are left as they are in *c, so the caller has to pass a case
// with its defaults set. Lines without '=' and unknown keys are ignored. A target with a known
// name and a seed are required; on false, *c may already have been changed.
bool case_from_text(const std::string &text, fuzz_case *c) {
    std::istringstream in(text);
    std::string line;
    bool have_target = false, have_seed = false;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), val = line.substr(eq + 1);
        if (key == "target") {
            c->target = target_by_name(val);
            have_target = c->target >= 0;
        } else if (key == "seed") {
            // Base 0 accepts decimal, 0x hexadecimal and a leading 0 as octal. Text that is no
            // number reads as 0 and still counts as a seed.
            c->seed = strtoull(val.c_str(), nullptr, 0);
            have_seed = true;
        } else if (key == "switch") {
            // Anything but "off" means on, and below, anything but "record" means that the model
            // runs, so a misspelt value falls back to the fuller checks.
            c->assert_on = val != "off";
        } else if (key == "mode") {
            c->record_only = val == "record";
        } else if (key == "id") {
            c->id_index = atoi(val.c_str());
        }
    }
    return have_target && have_seed;
}

int run_case(const fuzz_case &c) {
    // Line buffering even into a pipe, so that finished lines reach the reader when a later
    // request ends the process without a normal exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("qk_fuzz: case %s", case_to_text(c).c_str());
    if (c.assert_on) allow_atomic_cmodel_assert(); else forbid_atomic_cmodel_assert();
    recording rec;
    if (c.record_only) {
        // Set up before the node opens, so that whatever the node encodes from its first message
        // on is recorded. rec lives on this function's stack, which is enough because the node is
        // closed before the function returns normally.
        g_case_recording = &rec;
        rec.attach();
        forbid_atomic_cmodel();
        allow_store_cmd();
    }
    // Registered before the node is opened and before any message can name it; kernel_answer
    // counts on this name being known and demands 0 for it.
    tpu_register_kernel_func(kKernelName, fuzz_kernel);
    if (qk_host_open(kNode, kMem) != 0) return 2;
    // Every draw of the case goes through this one generator, so the same seed, target, switches
    // and index make the same messages. An extra draw anywhere changes all that follow, and with
    // them what saved seeds mean.
    rng r(c.seed);
    switch (c.target) {
    case TARGET_RING: run_ring(r); break;
    case TARGET_RECORDS: run_records(r, c.id_index); break;
    case TARGET_STREAMS: run_streams(r); break;
    case TARGET_COMMANDS: run_commands(r); break;
    case TARGET_KERNELS: run_kernels(r); break;
    default: run_profile(r); break;
    }
    // Closed before the recording is detached, so that the node no longer runs requests when the
    // pointers the recorder writes through are cleared.
    qk_host_close(kNode);
    if (c.record_only) {
        forbid_store_cmd();
        recording::detach();
        g_case_recording = nullptr;
    }
    // Printed at the very end, so its absence from the output tells that the case stopped on the
    // way.
    printf("qk_fuzz: case done\n");
    return 0;
}

}  // namespace qk_fuzz
