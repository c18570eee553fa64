// Test-vector generator: command, register and memory-image files for the
// chip-verification bench, memory fills, and fixed-input reloads.
#include "qk_tv_gen_util.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base_def.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_memory.h"
#include "qk_fatal.h"

// Writes register traces, command words and memory images to files, as hexadecimal text or raw
// binary, and can run the input side in reverse, loading memories from files. qk_tv_gen_init fixes
// the format, path prefix and open modes, then opens the handles that the dump calls look up by
// node; qk_tv_gen_deinit closes them. Fixed-input mode has to be chosen before init, since it
// decides whether input files are opened for reading or truncated. Text passes through TextWriter
// and TextReader, binary through plain fwrite and fread. The fills share no state with the dumps
// and need no init.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/qk_tv_gen_util";

// 1 selects hexadecimal text and 0 raw binary. It is one switch for all nodes and is read at each
// dump, so changing it while files are open would mix both forms in one file.
int g_bBIN_TXT_IND = 0;
// Read at init for the open mode and again at each input dump for the direction, so it has to keep
// its value between the two.
int g_fixed_i_is_used = 0;
const char *I_FILE_MODE_STR = "rb";
const char *DIFF_MODE_STR = "wb";
const char *INDEX_MODE_STR = "ab";
// Prefix put directly in front of each file name with no separator added: "out/" gives
// "out/qkdnn_reg_0.dat", while "out" gives "outqkdnn_reg_0.dat".
char path_int[QK_TV_PATH_SIZE];

FILE *g_qkdnn_reg_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_cmd_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_log_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_hau_i_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_hau_o_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_blane_mask_i_file[MAX_NODECHIP_NUM];
FILE *g_qkdnn_blane_mask_o_file[MAX_NODECHIP_NUM];
FILE *g_qk_blocal_i_file[MAX_NODECHIP_NUM];
FILE *g_qk_blocal_o_file[MAX_NODECHIP_NUM];
FILE *g_qk_glocal_i_file[MAX_NODECHIP_NUM];
FILE *g_qk_glocal_o_file[MAX_NODECHIP_NUM];
// The two mask handles stay null except while an indexed output dump is running; init does not
// open them.
FILE *g_qk_blocal_o_file_mask[MAX_NODECHIP_NUM];
FILE *g_qk_glocal_o_file_mask[MAX_NODECHIP_NUM];
FILE *g_qkdnn_reg_host;
FILE *g_host_data_i_file;
FILE *g_host_data_o_file;
// Nonzero while the three host files are open. They belong to the process, not to a node, so the
// init of a second node must not open and truncate them again.
int g_host_file_opened;

local_mem local_mem_bdc_mask_arr[MAX_NODECHIP_NUM];
local_mem local_mem_gdma_mask_arr[MAX_NODECHIP_NUM];
// Six engine types times two directions; get_localmem_cur_engine_dump_idx defines which slot
// belongs to which pair.
uint32_t localmem_engine_id_dump_num[MAX_NODECHIP_NUM][12];
// Optional copies of the last indexed dump for each node and engine. A non-null entry must point
// to NPU_NUM * LOCAL_MEM_SIZE bytes, because the dump copies lane after lane into it.
uint8_t *history_dump_buf_I[MAX_NODECHIP_NUM][QK_TV_ENGINE_TYPES];
uint8_t *history_dump_buf_O[MAX_NODECHIP_NUM][QK_TV_ENGINE_TYPES];

namespace {

// A lane's size in 32-bit words, whereas the mask constant below counts bits: one mask bit per
// lane byte, 32 bits to a word.
constexpr int kLaneWords = LOCAL_MEM_SIZE / 4;
constexpr int kMaskWordsPerLane = LOCAL_MEM_SIZE / 32;
// The longest name that follows the prefix: an indexed mask file of node 0
// with the longest index.
constexpr size_t kLongestName = sizeof("qkdnn_glocal_mem_o_mask_0_-2147483648.dat") - 1;

// ---- hexadecimal tables --------------------------------------------------------

// Two lower-case digits per byte value.
constexpr std::array<char, 512> make_hex_pairs() {
    // The braces zero the array, which a constexpr function needs before C++20. The table is then
    // computed at compile time.
    std::array<char, 512> t{};
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 256; i++) {
        // Byte b owns entries 2b and 2b + 1: for 0x3f, entry 126 is '3' and entry 127 is 'f'.
        t[2 * i] = digits[i >> 4];
        t[2 * i + 1] = digits[i & 15];
    }
    return t;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

// Character classes of the reader: 0..15 a digit's value, kSpace the
// separators that "%x\n" skips, kOther everything else.
constexpr uint8_t kSpace = 0x10;
// Both class values lie above 15 and use bits that no digit value has. The reader relies on this
// when it ORs eight classes together and compares the result with 16 once.
constexpr uint8_t kOther = 0x20;
constexpr std::array<uint8_t, 256> make_hex_values() {
    std::array<uint8_t, 256> t{};
    // Everything starts as kOther, so a byte not named by the loops below, NUL included, is
    // rejected as part of a word.
    for (int i = 0; i < 256; i++) t[i] = kOther;
    for (int i = 0; i < 10; i++) t['0' + i] = (uint8_t)i;
    for (int i = 0; i < 6; i++) t['a' + i] = t['A' + i] = (uint8_t)(10 + i);
    // The cast matters for the index: plain char may be signed, and an index into the table must
    // not be negative.
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[(uint8_t)c] = kSpace;
    return t;
}
constexpr std::array<uint8_t, 256> kHexValues = make_hex_values();

// "%08x": eight digits of a word.
inline void put_hex8(char *p, uint32_t w) {
    // Most significant byte first, so 0x1a2b3c4d comes out as "1a2b3c4d". Exactly eight characters
    // are written and no terminating NUL; callers add their own separator.
    memcpy(p, &kHexPairs[2 * (w >> 24)], 2);
    memcpy(p + 2, &kHexPairs[2 * ((w >> 16) & 0xff)], 2);
    memcpy(p + 4, &kHexPairs[2 * ((w >> 8) & 0xff)], 2);
    memcpy(p + 6, &kHexPairs[2 * (w & 0xff)], 2);
}

// ---- text output ---------------------------------------------------------------

// Formats into one large buffer and hands it to the file in big writes.
class TextWriter {
public:
    // The stream is borrowed, not owned. The writer has to be destroyed before the caller closes
    // or flushes the stream, because text may sit in buf_ until the destructor runs.
    explicit TextWriter(FILE *fp) : fp_(fp), buf_(new char[kSize]) {}
    ~TextWriter() { flush(); }
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;

    // One "%08x\n" line per little-endian word; a tail of fewer than four
    // bytes becomes one more word, zero-filled above its bytes.
    void words(const uint8_t *src, uint64_t len) {
        // Bytes 01 02 03 04 05 06 give n = 1 and the lines "04030201" and "00000605".
        uint64_t n = len / 4;
        for (uint64_t i = 0; i < n; i++) {
            // A line is eight digits and a newline. Checking for all nine bytes first means a line
            // is never split and the buffer is never overrun.
            if (used_ + 9 > kSize) flush();
            uint32_t w;
            // memcpy instead of a pointer cast, since src need not be aligned to four bytes.
            memcpy(&w, src + 4 * i, 4);
            put_hex8(buf_.get() + used_, w);
            buf_[used_ + 8] = '\n';
            used_ += 9;
        }
        if (len % 4) {
            uint32_t w = 0;
            memcpy(&w, src + 4 * n, len % 4);
            if (used_ + 9 > kSize) flush();
            put_hex8(buf_.get() + used_, w);
            buf_[used_ + 8] = '\n';
            used_ += 9;
        }
    }

    // One "%1.1x\n" line per byte: 1 when the byte is 0xff, else 0.
    void mask_bits(const uint8_t *src, uint64_t len) {
        for (uint64_t i = 0; i < len; i++) {
            if (used_ + 2 > kSize) flush();
            // Only the exact value 0xff counts as set; a partly set byte such as 0x7f is written
            // as 0, the same test that the binary mask dump uses.
            buf_[used_] = src[i] == 0xff ? '1' : '0';
            buf_[used_ + 1] = '\n';
            used_ += 2;
        }
    }

    void flush() {
        // Skips the write when nothing is pending, so an explicit flush followed by the destructor
        // does not write the same text twice.
        if (used_) fwrite(buf_.get(), 1, used_, fp_);
        used_ = 0;
    }

private:
    static constexpr size_t kSize = 1 << 20;
    FILE *fp_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
};

// ---- text input ----------------------------------------------------------------

bool is_hex_word(const uint8_t *tok, size_t len, uint32_t *value) {
    // Accepts one to eight digits with an optional 0x or 0X in front. Nine digits are refused even
    // if the first is zero, and *value is left alone on every refusal.
    size_t start = 0;
    // Asking for more than two characters leaves a bare "0x" to the digit loop, where the 'x'
    // fails. OR with 0x20 folds 'X' onto 'x'.
    if (len > 2 && tok[0] == '0' && (tok[1] | 0x20) == 'x') start = 2;
    size_t digits = len - start;
    if (digits == 0 || digits > 8) return false;
    uint32_t v = 0;
    for (size_t i = start; i < len; i++) {
        uint8_t d = kHexValues[tok[i]];
        // Separators and other characters have classes of 16 and above, so a single comparison
        // catches both.
        if (d >= 16) return false;
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

// Reads whitespace-separated hexadecimal words ("%x\n" as written by the
// dumps) through one large buffer. A token that is not a word of at most 32
// bits stops the process, naming the file and the word's index. When the
// reader is done, the bytes it read ahead are given back to the stream, so
// a later read of the same file goes on after the last word taken.
class TextReader {
public:
    // Both the stream and the name are borrowed and must outlive the reader. The name is used for
    // the error text alone.
    TextReader(FILE *fp, const char *name) : fp_(fp), name_(name), buf_(new uint8_t[kSize]) {}
    ~TextReader() {
        // Seeks back over what was read ahead but not taken. With 1000 bytes buffered and 900
        // consumed, the stream moves back 100 bytes. Without this, a second image in the same file
        // would be read from a place up to a full buffer too far on.
        if (end_ > pos_) fseeko(fp_, -(off_t)(end_ - pos_), SEEK_CUR);
    }
    TextReader(const TextReader &) = delete;
    TextReader &operator=(const TextReader &) = delete;

    // Reads up to n words into dst (little-endian); returns how many it read.
    // Fewer than n means the file has ended.
    uint64_t read(uint8_t *dst, uint64_t n) {
        uint64_t got = 0;
        while (got < n) {
            // Eleven bytes hold the longest legal token and its separator. Refilling below that
            // mark keeps a token from being cut at the end of the buffer.
            if (end_ - pos_ < kMaxToken + 1) fill();
            // Separators.
            while (pos_ < end_ && kHexValues[buf_[pos_]] == kSpace) {
                pos_++;
                // The refill has to happen inside the loop: a run of separators may reach past the
                // buffered bytes, and stopping there would look like the end of the file.
                if (pos_ == end_) fill();
            }
            // pos_ equal to end_ after a refill means that the file has no more bytes, so the
            // short count is returned.
            if (pos_ == end_) return got;
            // Skipping separators may have used up the margin checked above, so it is checked
            // again before the token is measured.
            if (end_ - pos_ < kMaxToken + 1) fill();
            const uint8_t *p = buf_.get() + pos_;
            size_t avail = end_ - pos_;
            uint32_t w;
            // The form the dumps write: eight digits and a separator.
            if (avail >= 9 && ((kHexValues[p[0]] | kHexValues[p[1]] | kHexValues[p[2]] |
                                kHexValues[p[3]] | kHexValues[p[4]] | kHexValues[p[5]] |
                                kHexValues[p[6]] | kHexValues[p[7]]) < 16) &&
                kHexValues[p[8]] == kSpace) {
                // The eight classes are known to be digits here and shift straight into place.
                // This branch also steps over the separator, hence 9 bytes, while the general
                // branch leaves the separator for the next round.
                w = (uint32_t)kHexValues[p[0]] << 28 | (uint32_t)kHexValues[p[1]] << 24 |
                    (uint32_t)kHexValues[p[2]] << 20 | (uint32_t)kHexValues[p[3]] << 16 |
                    (uint32_t)kHexValues[p[4]] << 12 | (uint32_t)kHexValues[p[5]] << 8 |
                    (uint32_t)kHexValues[p[6]] << 4 | (uint32_t)kHexValues[p[7]];
                pos_ += 9;
            } else {
                // Handles prefixed or shorter words and a last word with no newline after it. The
                // scan runs to at most 11 characters, one more than allowed, which is enough to
                // tell that a token is too long.
                size_t len = 0;
                while (len < avail && len <= kMaxToken && kHexValues[p[len]] != kSpace) len++;
                // The condition does work as well as checking: is_hex_word stores the value in w,
                // which the copy below needs. The length test comes first, so an overlong token is
                // not parsed.
                QK_ASSERT_AT(len <= kMaxToken && is_hex_word(p, len, &w), "qk_load_hex", __LINE__,
                             "is_hex_word(token)", "%s: word %llu is not a 32-bit hexadecimal word",
                             name_, (unsigned long long)index_);
                pos_ += len;
            }
            // dst gets the word in host byte order, and the offset counts from this call's start,
            // so each call may fill a different lane.
            memcpy(dst + 4 * got, &w, 4);
            got++;
            // Counts from zero over the reader's whole life and not per call. With one reader for
            // all lanes, word 3 of lane 1 is reported as kLaneWords + 3.
            index_++;
        }
        return got;
    }

private:
    static constexpr size_t kSize = 1 << 20;
    static constexpr size_t kMaxToken = 10;  // "0x" and eight digits

    void fill() {
        // Once a read has returned nothing, later calls return at once and leave the buffered
        // bytes as they are.
        if (eof_) return;
        if (pos_ > 0) {
            // Moves the unread rest to the front to make room. The regions can overlap, which
            // memmove allows and memcpy does not.
            memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        size_t n = fread(buf_.get() + end_, 1, kSize - end_, fp_);
        // A short read is not yet taken as the end; the next call gets zero bytes and sets the
        // flag. Until then the bytes already read are used normally.
        if (n == 0) eof_ = true;
        end_ += n;
    }

    FILE *fp_;
    const char *name_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    uint64_t index_ = 0;
};

// ---- node, names and files -------------------------------------------------------

void check_node(int node_idx, const char *func) {
    // Guards the per-node arrays, which are indexed by node_idx directly. func is the public entry
    // point, so the message names the call that passed the bad value.
    QK_ASSERT_AT(node_idx >= 0 && node_idx < MAX_NODECHIP_NUM, func, __LINE__,
                 "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = %d", node_idx);
}

// A prefix must leave room for the longest file name in the 2048-byte buffer.
void check_prefix(const char *prefix, const char *func) {
    // strnlen stops at the buffer size, so an array with no terminator is measured without running
    // past it and then fails the check. The longest name has 41 characters, which leaves 2006 for
    // the prefix in 2048 bytes: 2006 + 41 is 2047, plus the NUL.
    size_t n = strnlen(prefix, QK_TV_PATH_SIZE);
    QK_ASSERT_AT(n + kLongestName < QK_TV_PATH_SIZE, func, __LINE__,
                 "strlen(path) + longest file name < sizeof(path_int)",
                 "prefix too long, at most %zu bytes fit", QK_TV_PATH_SIZE - 1 - kLongestName);
}

// Declared apart from its definition because GCC does not accept the attribute on a function
// definition. Arguments 3 and 4 are the format and its values, so the compiler can check them
// against each other.
void build_name(char (&out)[QK_TV_PATH_SIZE], const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void build_name(char (&out)[QK_TV_PATH_SIZE], const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, sizeof(out), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed, not the length it wrote, so a result equal to the
    // buffer size already means a cut name.
    QK_ASSERT_AT(n >= 0 && (size_t)n < sizeof(out), func, __LINE__, "len < sizeof(filename)",
                 "file name too long");
}

FILE *open_or_die(const char *filename, const char *mode, const char *func, int line,
                  const char *expr) {
    // Takes the caller's line and expression text so that a failure points at the place that
    // wanted the file, not at this helper.
    FILE *fp = fopen(filename, mode);
    QK_ASSERT_AT(fp != nullptr, func, line, expr, "cannot open %s", filename);
    return fp;
}

void close_file(FILE **fp) {
    // A null handle is skipped and a closed one becomes null, so closing twice is harmless and
    // later users can tell that the file is gone.
    if (*fp) fclose(*fp);
    *fp = nullptr;
}

FILE *require_open(FILE *fp, const char *func, int line, const char *expr) {
    QK_ASSERT_AT(fp != nullptr, func, line, expr, "file not opened");
    return fp;
}

// Engine letters of the per-context file names.
const char *engine_letter(int engine_type) {
    // The result becomes part of file names and is shared by the input and output side, so a
    // change here also changes which files a fixed-input run looks for.
    switch (engine_type) {
    case 0: return "b";
    case 1: return "g";
    case 2: return "gde";
    case 3: return "sort";
    case 4: return "nms";
    case 5: return "c";
    default: return "g";
    }
}

// The node files, in the order they are opened. Mode: "w", input mode, "wb".
enum { kModeW, kModeInput, kModeWb };
// handles points at the first entry of a per-node array, so handles[node_idx] is the slot to open
// or close. expr is the text shown when opening fails.
struct node_file_t {
    FILE **handles;
    const char *stem;
    int mode;
    const char *expr;
};
// One table drives both opening and closing, so a file added here is also closed by
// close_node_files. Init stops at the first file that cannot be opened, which makes the order
// visible to callers.
const node_file_t kNodeFiles[] = {
    {g_qkdnn_reg_file, "qkdnn_reg", kModeW, "(g_qkdnn_reg_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_cmd_file, "qkdnn_cmd", kModeW, "(g_qkdnn_cmd_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_log_file, "qkdnn_log", kModeW, "(g_qkdnn_log_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_hau_i_file, "qkdnn_hau_i", kModeW,
     "(g_qkdnn_hau_i_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_hau_o_file, "qkdnn_hau_o", kModeW,
     "(g_qkdnn_hau_o_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_blane_mask_i_file, "qkdnn_blane_mask_i", kModeW,
     "(g_qkdnn_blane_mask_i_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qkdnn_blane_mask_o_file, "qkdnn_blane_mask_o", kModeW,
     "(g_qkdnn_blane_mask_o_file[node_idx] = fopen(filename, \"w\"))"},
    {g_qk_blocal_i_file, "qkdnn_blocal_mem_i", kModeInput,
     "(g_qk_blocal_i_file[node_idx] = fopen(filename, i_mode))"},
    {g_qk_blocal_o_file, "qkdnn_blocal_mem_o", kModeWb,
     "(g_qk_blocal_o_file[node_idx] = fopen(filename, \"wb\"))"},
    {g_qk_glocal_i_file, "qkdnn_glocal_mem_i", kModeInput,
     "(g_qk_glocal_i_file[node_idx] = fopen(filename, i_mode))"},
    {g_qk_glocal_o_file, "qkdnn_glocal_mem_o", kModeWb,
     "(g_qk_glocal_o_file[node_idx] = fopen(filename, \"wb\"))"},
};

// ---- dump contexts ---------------------------------------------------------------

struct dump_context_t {
    int engine_type;
    int node_idx;
    const char *mem_name;
    FILE *i_file;
    FILE *o_file;
};

constexpr int kCtxMems = 3;
constexpr const char *kCtxMemNames[kCtxMems] = {"ddr", "l2", "smem"};
// Position k in this list is the engine's column in the context table. Engine 5 stands second, so
// an engine number must not be used as a column directly.
constexpr int kCtxEngineOrder[QK_TV_ENGINE_TYPES] = {0, 5, 1, 2, 3, 4};
// Six engine columns per memory kind. Engine 5 on "l2" is entry 1 * 6 + 1 = 7. Init fills the
// table and get_dump_context searches it by this same rule.
dump_context_t g_dump_ctx[MAX_NODECHIP_NUM][kCtxMems * QK_TV_ENGINE_TYPES];

// I_FILE_MODE_STR depends on the text or binary choice, so init sets it before calling this.
// Outside fixed-input mode the result truncates the file.
const char *i_mode_now() { return g_fixed_i_is_used ? I_FILE_MODE_STR : "wb"; }

void context_file_name(const dump_context_t *ctx, char c, char (&out)[QK_TV_PATH_SIZE]) {
    build_name(out, "init_dump_context", "%sqkdnn_%s%s_%c_%d.dat", path_int,
               engine_letter(ctx->engine_type), ctx->mem_name, c, ctx->node_idx);
}

void init_dump_context(dump_context_t *ctx, int engine_type, int node_idx, const char *mem_name) {
    // Clears the handles without closing them. Init therefore releases the node's old contexts
    // first; otherwise their open files would be lost.
    memset(ctx, 0, sizeof(*ctx));
    ctx->engine_type = engine_type;
    ctx->node_idx = node_idx;
    ctx->mem_name = mem_name;
    char filename[QK_TV_PATH_SIZE];
    const char *i_mode = i_mode_now();
    // The name is built from the fields set above, so they have to be assigned before this call.
    context_file_name(ctx, 'i', filename);
    ctx->i_file = open_or_die(filename, i_mode, "init_dump_context", __LINE__,
                              "(ctx->i_file = fopen(filename, i_mode))");
    context_file_name(ctx, 'o', filename);
    ctx->o_file = open_or_die(filename, "wb", "init_dump_context", __LINE__,
                              "(ctx->o_file = fopen(filename, \"wb\"))");
}

void release_dump_contexts(int node_idx) {
    for (dump_context_t &ctx : g_dump_ctx[node_idx]) {
        close_file(&ctx.i_file);
        close_file(&ctx.o_file);
    }
}

// Position of a memory kind in the context table: ddr, l2, smem.
int ctx_mem_index(int mem_type) {
    switch (mem_type) {
    case MEM_TYPE_GLOBAL: return 0;
    case MEM_TYPE_L2: return 1;
    case MEM_TYPE_STATIC: return 2;
    default: return -1;
    }
}

dump_context_t *get_dump_context(int node_idx, int engine_id, int mem_type) {
    // The cast turns a negative id into a large number, so one comparison rejects both ends. It
    // also guarantees that the search below finds its entry and stops.
    QK_ASSERT_AT((unsigned)engine_id < 6, "get_dump_context", __LINE__, "engine_id < 6",
                 "engine_id = %d", engine_id);
    const int m = ctx_mem_index(mem_type);
    dump_context_t *ctx = nullptr;
    if (m >= 0) {
        int k = 0;
        while (kCtxEngineOrder[k] != engine_id) k++;
        ctx = &g_dump_ctx[node_idx][m * QK_TV_ENGINE_TYPES + k];
        // A context that init has not built yet has no files; name it anyway.
        ctx->engine_type = engine_id;
        ctx->node_idx = node_idx;
        ctx->mem_name = kCtxMemNames[m];
    }
    // A memory kind without an entry, local memory for example, leaves ctx null and stops the
    // process here, so callers receive a usable pointer.
    QK_ASSERT_AT(ctx, "get_dump_context", __LINE__, "ctx", "%s: not support mem_type=%d\n",
                 "get_dump_context", mem_type);
    return ctx;
}

// ---- images ----------------------------------------------------------------------

void write_image(FILE *fp, const uint8_t *src, uint64_t len) {
    if (g_bBIN_TXT_IND) {
        TextWriter w(fp);
        w.words(src, len);
    } else if (len) {
        fwrite(src, 1, len, fp);
    }
}

// Reads a whole memory back. Text: words until the memory is full or the
// file ends ("The data file is ended"); binary: the whole length, an empty
// read stops the process. Nothing is written past dst + len.
void qk_load_hex(FILE *dump_file, const char *name, uint8_t *dump_buf, uint64_t len) {
    if (!dump_file) {
        puts("invalid dump file pointer, nothing loaded.");
        return;
    }
    if (!g_bBIN_TXT_IND) {
        // Only a read of zero bytes is an error. A file shorter than the memory is accepted, and
        // the rest of the memory keeps its old content.
        QK_ASSERT_AT(fread(dump_buf, 1, len, dump_file) != 0, "qk_load_hex", __LINE__,
                     "fread(dump_buf, 1, len, dump_file)", "none.");
        return;
    }
    TextReader r(dump_file, name);
    uint64_t words = len / 4;
    bool ended = r.read(dump_buf, words) < words;
    // A length that is no multiple of four takes one more word and keeps its low bytes. For 10
    // bytes, two words fill bytes 0 to 7 and the third supplies bytes 8 and 9.
    if (!ended && len % 4) {
        uint8_t tail[4];
        ended = r.read(tail, 1) == 0;
        if (!ended) memcpy(dump_buf + 4 * words, tail, len % 4);
    }
    if (ended) puts("The data file is ended");
}

// ---- local memories ----------------------------------------------------------------

void check_local_mem(const local_mem *mem, const char *func) {
    // The loops below run to the compile-time NPU_NUM and LOCAL_MEM_SIZE and not to the fields of
    // the struct, so a memory of another shape has to be refused before it is touched.
    QK_ASSERT_AT(mem && mem->mem_arr && mem->count == NPU_NUM && mem->size_per_mem == LOCAL_MEM_SIZE,
                 func, __LINE__, "mem->count == NPU_NUM && mem->size_per_mem == LOCAL_MEM_SIZE",
                 "none.");
}

inline uint32_t *lane_words(local_mem *mem, int lane) { return (uint32_t *)mem->mem_arr[lane]; }

inline uint32_t float_bits(float f) {
    // Copies the bit pattern without converting the value: 1.0f becomes 0x3f800000.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// r1 + 1 + r2 / 1000, from two successive rand() results.
uint32_t random_float_word() {
    // Two statements fix which result is drawn first. Inside one expression the order would be
    // unspecified, and a given seed could yield other data. With 500 and 250 the value is 501.25.
    int r1 = rand();
    int r2 = rand();
    return float_bits((float)r1 + 1.0f + (float)r2 / 1000.0f);
}

// Word j of a fill by pattern 0, 2, 3 or any other; base is lane x 0x10000.
uint32_t pattern_word(int pattern, uint32_t base, uint32_t j) {
    switch (pattern) {
    case 0:
        return base + j;
    case 2:
        // Three-word cycle: the low byte of j, then 999, then all ones. Word 258 has remainder 0
        // and gives 258 & 0xff = 2.
        return j % 3 == 0 ? (j & 0xff) : j % 3 == 1 ? 999u : 0xffffffffu;
    case 3: {
        int r1 = rand();
        int r2 = rand();
        float f;
        // The cycle gives small positive, mostly negative and large values. With r1 = 500 and r2 =
        // 250 the three branches yield 246.25, -498.75 and 500001.25.
        if (j % 3 == 0)
            f = (float)(r1 % 255) + 1.0f + (float)(r2 % 999) / 1000.0f;
        else if (j % 3 == 1)
            f = 1.0f - (float)r1 + (float)r2 / 1000.0f;
        else
            f = 1000.0f * (float)r1 + 1.0f + (float)r2 / 1000.0f;
        return float_bits(f);
    }
    default:
        return random_float_word();
    }
}

void fill_all_lanes(local_mem *mem, int pattern, uint32_t value) {
    for (int lane = 0; lane < NPU_NUM; lane++) {
        uint32_t *w = lane_words(mem, lane);
        // Word numbers continue from lane to lane, so under pattern 0 lane 1 starts at kLaneWords
        // and each word shows where it belongs.
        uint32_t base = (uint32_t)lane * kLaneWords;
        // Pattern 20 is the one case that uses value. It is handled here because pattern_word has
        // no parameter for it and would produce random floats.
        if (pattern == 20) {
            for (int j = 0; j < kLaneWords; j++) w[j] = value;
            continue;
        }
        for (int j = 0; j < kLaneWords; j++) w[j] = pattern_word(pattern, base, (uint32_t)j);
    }
}

// roundf((r mod 10) / 10): 0.0 or 1.0.
uint32_t random_bit_float() { return float_bits(roundf((float)(rand() % 10) / 10.0f)); }

// ---- random elements ---------------------------------------------------------------

uint16_t f32_to_f16(float f) {
    uint32_t x = float_bits(f);
    uint32_t sign = (x >> 16) & 0x8000;
    uint32_t exp = (x >> 23) & 0xff;
    uint32_t man = x & 0x7fffff;
    // Infinity keeps its sign and an empty fraction. Every NaN gets fraction bit 0x200, so a
    // payload held in the low bits cannot vanish and turn the NaN into infinity.
    if (exp == 0xff) return (uint16_t)(sign | 0x7c00 | (man ? 0x200 : 0));
    int e = (int)exp - 127 + 15;
    // Exponents too large for the half format become infinity with the same sign.
    if (e >= 0x1f) return (uint16_t)(sign | 0x7c00);
    if (e <= 0) {
        // Below half of the smallest subnormal everything rounds to a signed zero. Zero itself
        // also takes this path, which keeps -0.0 negative.
        if (e < -10) return (uint16_t)sign;
        // The implicit leading one has to be made explicit, since a subnormal result has no
        // exponent to imply it. For 2^-15, e is 0, the shift is 14, and 0x800000 >> 14 gives
        // 0x200.
        man |= 0x800000;
        int shift = 14 - e;
        uint32_t h = man >> shift;
        uint32_t rem = man & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        // Rounds to nearest with ties to even. A carry out of the fraction lands in the exponent
        // field and gives the smallest normal number, which is the correct neighbour.
        if (rem > mid || (rem == mid && (h & 1))) h++;
        return (uint16_t)(sign | h);
    }
    uint32_t h = sign | (uint32_t)e << 10 | man >> 13;
    uint32_t rem = man & 0x1fff;
    // For 65520.0 the kept bits are 0x7bff and the remainder is exactly 0x1000. The odd last bit
    // rounds up and gives 0x7c00.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) h++;  // a carry may reach infinity
    return (uint16_t)h;
}

uint16_t f32_to_bf16(float f) {
    uint32_t x = float_bits(f);
    // NaN is handled apart because the rounding add below could carry out of its fraction and
    // change its meaning. Setting 0x40 keeps the fraction nonzero after the cut.
    if ((x & 0x7fffffff) > 0x7f800000) return (uint16_t)((x >> 16) | 0x40);
    // Ties go to even by adding the kept part's last bit: 0x3f808000 gives 0x3f80, while
    // 0x3f818000 gives 0x3f82.
    return (uint16_t)((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

// With probability 1/2 (r mod 133) / 11 + 1, otherwise +0.0 or -0.0.
float random_value() {
    // The remainder runs from 0 to 132, so nonzero values lie between 1.0 and 13.0.
    if (rand() % 2) return (float)(rand() % 133) / 11.0f + 1.0f;
    return rand() % 2 ? -0.0f : 0.0f;
}

// Has to agree with random_element: this width decides how many low bytes of its result are
// stored. Kinds not listed, 4, 16 and 19 among them, take four bytes.
int element_width(int kind) {
    switch (kind) {
    case 11: case 12: case 14: case 18: return 2;
    case 13: case 17: return 1;
    default: return 4;
    }
}

uint32_t random_element(int kind, int modulus) {
    switch (kind) {
    case 4: return float_bits(random_value());
    case 11: return f32_to_f16(random_value());
    case 12: return f32_to_bf16(random_value());
    // For kinds 13, 14 and 16 about half of the elements are zero. The + 1 keeps the other half
    // nonzero, up to 255, 65535 and 262140.
    case 13: return rand() % 2 ? (uint32_t)(rand() % 255 + 1) : 0;
    case 14: return rand() % 2 ? (uint32_t)(rand() % 65535 + 1) : 0;
    case 16: return rand() % 2 ? (uint32_t)(rand() % 262140 + 1) : 0;
    // The caller checks that modulus is positive. Kind 17 is stored in one byte, so with a modulus
    // of 300 a result of 257 ends up as 1.
    case 17: case 18: case 19: return (uint32_t)(rand() % modulus);
    default: return (uint32_t)rand();
    }
}

// ---- traces ------------------------------------------------------------------------

// "<tag>_%8.8x_%8.8x\n"
void put_trace(FILE *fp, const char *tag, uint32_t a, uint32_t b) {
    // 2 + 1 + 8 + 1 + 8 + 1 = 21 characters. There is no NUL, so the line is written by length and
    // must not be treated as a string.
    char line[21];
    line[0] = tag[0];
    line[1] = tag[1];
    line[2] = '_';
    put_hex8(line + 3, a);
    line[11] = '_';
    put_hex8(line + 12, b);
    line[20] = '\n';
    fwrite(line, 1, sizeof(line), fp);
}

FILE *reg_trace(int is_host, const char *func) {
    // Host traces share one file, while other traces go to the file of the current node, which is
    // looked up at each call.
    if (is_host) return require_open(g_qkdnn_reg_host, func, __LINE__, "g_qkdnn_reg_host");
    return require_open(g_qkdnn_reg_file[get_cur_nodechip_idx()], func, __LINE__,
                        "g_qkdnn_reg_file[node_idx]");
}

void trace_wait(const char *tag, uint32_t addr, uint32_t value, int width, int low, int is_host,
                const char *func) {
    FILE *fp = reg_trace(is_host, func);
    put_trace(fp, tag, addr, value);
    // The second line carries the highest and lowest bit of the field. A width of 4 at bit 8 gives
    // 0000000b and 00000008.
    put_trace(fp, tag, (uint32_t)low + (uint32_t)width - 1u, (uint32_t)low);
}

// ---- mask memories -----------------------------------------------------------------

constexpr size_t kMaskBytes = (size_t)NPU_NUM * LOCAL_MEM_SIZE;

void free_masks(int node_idx) {
    for (local_mem *m : {&local_mem_bdc_mask_arr[node_idx], &local_mem_gdma_mask_arr[node_idx]}) {
        // The pages came from mmap and must go back through munmap with the mapped length. The
        // pointer is cleared before free_local_mem sees the struct, and the final memset makes a
        // second call do nothing.
        if (m->raw_ptr) munmap(m->raw_ptr, kMaskBytes);
        m->raw_ptr = nullptr;
        if (m->mem_arr) free_local_mem(m);
        memset(m, 0, sizeof(*m));
    }
}

void alloc_masks(int node_idx) {
    // Lets init be repeated for a node without leaking its earlier mappings.
    free_masks(node_idx);
    // Fresh anonymous pages, zeroed by the kernel as they are first touched:
    // a mask memory starts with no lane set, and an init that dumps no mask
    // costs no pass over its 16 MiB (calloc of a block the heap reuses
    // clears all of it at once).
    for (local_mem *m : {&local_mem_bdc_mask_arr[node_idx], &local_mem_gdma_mask_arr[node_idx]}) {
        void *p = mmap(nullptr, kMaskBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED and not as null. Converting it lets the check below
        // and free_masks use a plain null test.
        m->raw_ptr = p == MAP_FAILED ? nullptr : (uint8_t *)p;
        m->mem_arr = (uint8_t **)malloc(sizeof(uint8_t *) * NPU_NUM);
        QK_ASSERT_AT(m->raw_ptr && m->mem_arr, "qk_tv_gen_init", __LINE__,
                     "mem->raw_ptr && mem->mem_arr", "alloc_local_mem failed!");
        for (int lane = 0; lane < NPU_NUM; lane++)
            m->mem_arr[lane] = m->raw_ptr + (size_t)lane * LOCAL_MEM_SIZE;
        m->count = NPU_NUM;
        m->size_per_mem = LOCAL_MEM_SIZE;
        m->bank_num = LOCAL_MEM_BANKS;
        m->own_buffer = false;  // unmapped by free_masks
    }
}

void close_node_files(int node_idx) {
    for (const node_file_t &f : kNodeFiles) close_file(&f.handles[node_idx]);
    // The mask files are not in kNodeFiles, so they are closed separately.
    close_file(&g_qk_blocal_o_file_mask[node_idx]);
    close_file(&g_qk_glocal_o_file_mask[node_idx]);
}

void write_mask_lanes(FILE *fp, local_mem *mask_mem) {
    if (g_bBIN_TXT_IND) {
        // One writer for all lanes, so the text of one lane runs on into the next without a write
        // at each border.
        TextWriter w(fp);
        for (int lane = 0; lane < NPU_NUM; lane++) w.mask_bits(mask_mem->mem_arr[lane], LOCAL_MEM_SIZE);
        return;
    }
    std::unique_ptr<uint32_t[]> bits(new uint32_t[kMaskWordsPerLane]);
    for (int lane = 0; lane < NPU_NUM; lane++) {
        const uint8_t *m = mask_mem->mem_arr[lane];
        for (int w = 0; w < kMaskWordsPerLane; w++) {
            uint32_t v = 0;
            // Byte 32 * w + j of the lane becomes bit j of word w: byte 37 is bit 5 of word 1.
            for (int j = 0; j < 32; j++) v |= (uint32_t)(m[32 * w + j] == 0xff) << j;
            bits[w] = v;
        }
        fwrite(bits.get(), 4, kMaskWordsPerLane, fp);
    }
}

// Every lane from the file: text stops at the end of the file, binary reads
// 0x40000 bytes per lane and stops the process on an empty read.
void load_lanes(FILE *dump_file, const char *name, local_mem *mem) {
    if (!dump_file) {
        puts("invalid dump file pointer, nothing loaded.");
        return;
    }
    if (!g_bBIN_TXT_IND) {
        for (int lane = 0; lane < NPU_NUM; lane++)
            QK_ASSERT_AT(fread(mem->mem_arr[lane], 1, LOCAL_MEM_SIZE, dump_file) != 0,
                         "qk_load_hex", __LINE__, "fread(dump_buf, 1, len, dump_file)", "none.");
        return;
    }
    // The reader lives across all lanes because it reads ahead of the lane being filled; its
    // buffered words belong to the next one.
    TextReader r(dump_file, name);
    for (int lane = 0; lane < NPU_NUM; lane++) {
        // A lane the file ends in keeps what was read, and the lanes after it stay as they were.
        if (r.read(mem->mem_arr[lane], kLaneWords) < (uint64_t)kLaneWords) {
            puts("The data file is ended");
            return;
        }
    }
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------

void enable_fixed_i_tv_mode(void) { g_fixed_i_is_used = 1; }

void disable_fixed_i_tv_mode(void) { g_fixed_i_is_used = 0; }

int qk_tv_gen_init(int node_idx) {
    check_node(node_idx, "qk_tv_gen_init");
    // Binary unless QK_TV_GEN_DUMP_BIN is set to 0.
    const char *bin = getenv("QK_TV_GEN_DUMP_BIN");
    // strtol also returns 0 for text without leading digits, so "off" selects text output just as
    // "0" does. An unset variable leaves binary.
    g_bBIN_TXT_IND = bin != nullptr && strtol(bin, nullptr, 10) == 0;
    I_FILE_MODE_STR = g_bBIN_TXT_IND ? "r" : "rb";
    DIFF_MODE_STR = g_bBIN_TXT_IND ? "wt" : "wb";
    INDEX_MODE_STR = g_bBIN_TXT_IND ? "at" : "ab";

    alloc_masks(node_idx);
    // Dump numbering starts again with each init, for this node alone.
    memset(localmem_engine_id_dump_num[node_idx], 0, sizeof(localmem_engine_id_dump_num[node_idx]));

    // The environment is asked while the prefix is still empty. Once set, the prefix is kept by
    // later inits and by deinit, which does not clear it.
    if (path_int[0] == '\0') {
        const char *env = getenv("TV_GEN_LOG_PATH");
        if (env) {
            check_prefix(env, "qk_tv_gen_init");
            memcpy(path_int, env, strlen(env) + 1);
        }
    }
    check_prefix(path_int, "qk_tv_gen_init");  // the host may have set it itself

    char filename[QK_TV_PATH_SIZE];
    const uint64_t global_size = cmodel_get_global_mem_size(node_idx);
    build_name(filename, "qk_tv_gen_init", "%sconfig_log.dat", path_int);
    // The name holds no node number and the mode truncates, so after several inits the file
    // describes the node initialised last.
    FILE *config_file = open_or_die(filename, "w", "qk_tv_gen_init", __LINE__,
                                    "(config_file = fopen(filename, \"w\"))");
    fprintf(config_file, " %16.16x %16.16x %16.16llx\n", 1u, 64u, (unsigned long long)global_size);
    fclose(config_file);

    const char *i_mode = i_mode_now();
    if (!g_host_file_opened) {
        build_name(filename, "qk_tv_gen_init", "%sqkdnn_reg_host.dat", path_int);
        g_qkdnn_reg_host = open_or_die(filename, "w", "qk_tv_gen_init", __LINE__,
                                       "(g_qkdnn_reg_host = fopen(filename, \"w\"))");
        build_name(filename, "qk_tv_gen_init", "%sqkdnn_host_data_i.dat", path_int);
        g_host_data_i_file = open_or_die(filename, i_mode, "qk_tv_gen_init", __LINE__,
                                         "(g_host_data_i_file = fopen(filename, i_mode))");
        build_name(filename, "qk_tv_gen_init", "%sqkdnn_host_data_o.dat", path_int);
        g_host_data_o_file = open_or_die(filename, "wb", "qk_tv_gen_init", __LINE__,
                                         "(g_host_data_o_file = fopen(filename, \"wb\"))");
        g_host_file_opened = 1;
    }

    // A repeated init opens the node's files afresh.
    close_node_files(node_idx);
    release_dump_contexts(node_idx);
    for (const node_file_t &f : kNodeFiles) {
        build_name(filename, "qk_tv_gen_init", "%s%s_%d.dat", path_int, f.stem, node_idx);
        const char *mode = f.mode == kModeW ? "w" : f.mode == kModeWb ? "wb" : i_mode;
        // This file alone may fail to open without stopping the process. Init then returns -1,
        // with the files after it in the table and the dump contexts left unopened;
        // qk_tv_gen_deinit can still be called, as null handles are skipped.
        if (f.handles == g_qk_blocal_i_file) {
            g_qk_blocal_i_file[node_idx] = fopen(filename, mode);
            if (!g_qk_blocal_i_file[node_idx]) return -1;
            continue;
        }
        f.handles[node_idx] = open_or_die(filename, mode, "qk_tv_gen_init", __LINE__, f.expr);
    }

    // The pointer walks the table by memory kind and, within it, by engine order. get_dump_context
    // computes its index from the same layout, so the two have to change together.
    dump_context_t *ctx = g_dump_ctx[node_idx];
    for (int m = 0; m < kCtxMems; m++)
        for (int e : kCtxEngineOrder) init_dump_context(ctx++, e, node_idx, kCtxMemNames[m]);
    return 1;
}

void qk_tv_gen_deinit(int node_idx) {
    check_node(node_idx, "qk_tv_gen_deinit");
    close_node_files(node_idx);
    free_masks(node_idx);
    // Deinit of any node closes the host files for all of them. Host traces after that need
    // another init, which opens the files anew and truncates them.
    if (g_host_file_opened) {
        close_file(&g_qkdnn_reg_host);
        close_file(&g_host_data_i_file);
        close_file(&g_host_data_o_file);
        g_host_file_opened = 0;
    }
    release_dump_contexts(node_idx);
}

uint32_t get_localmem_cur_engine_dump_idx(int engine_type, int node_idx, int is_output) {
    // Counter pairs in the order BD, GDMA, type 5, GDE, SORT, NMS.
    static constexpr int kSlot[QK_TV_ENGINE_TYPES] = {0, 1, 3, 4, 5, 2};
    QK_ASSERT_AT((unsigned)engine_type <= 5, "get_localmem_cur_engine_dump_idx", __LINE__, "0",
                 "none.");
    check_node(node_idx, "get_localmem_cur_engine_dump_idx");
    // The increment comes first, so the first dump has number 1. Engine type 5 as output uses slot
    // 2 * 2 + 1 = 5.
    return ++localmem_engine_id_dump_num[node_idx][kSlot[engine_type] * 2 + (is_output ? 1 : 0)];
}

local_mem *get_local_mem_mask(int engine_type, int node_idx) {
    QK_ASSERT_AT((unsigned)engine_type <= 5, "get_local_mem_mask", __LINE__, "0", "none.");
    check_node(node_idx, "get_local_mem_mask");
    // Engine types 2 to 5 have no mask memory and yield null, which the local memory dump accepts
    // as "no mask". The returned pointer refers to memory that deinit unmaps.
    if (engine_type == 0) return &local_mem_bdc_mask_arr[node_idx];
    if (engine_type == 1) return &local_mem_gdma_mask_arr[node_idx];
    return nullptr;
}

// ---- traces ------------------------------------------------------------------------

void qk_wr_tv_dump_reg(uint32_t addr, uint32_t value, int is_host) {
    put_trace(reg_trace(is_host, "qk_wr_tv_dump_reg"), "00", addr, value);
}

void qk_wr_tv_dump_reg_pointer(volatile void *addr, uint32_t value, int is_host) {
    // The trace format has 32-bit addresses, so the upper half of a 64-bit pointer is dropped.
    put_trace(reg_trace(is_host, "qk_wr_tv_dump_reg_pointer"), "00", (uint32_t)(uintptr_t)addr,
              value);
}

void qk_read32_wait_ge_tv(uint32_t addr, uint32_t value, int width, int low, int is_host) {
    trace_wait("01", addr, value, width, low, is_host, "qk_read32_wait_ge_tv");
}

void qk_read32_wait_eq_tv(uint32_t addr, uint32_t value, int width, int low, int is_host) {
    trace_wait("03", addr, value, width, low, is_host, "qk_read32_wait_eq_tv");
}

void qk_wr_tv_dump_sync(int /*is_host*/) {
    // Goes to the current node's file whatever is_host says.
    put_trace(reg_trace(0, "qk_wr_tv_dump_sync"), "02", 0, 0);
}

void dump_cmd(int node_idx, const void *cmd, int engine_type) {
    check_node(node_idx, "dump_cmd");
    uint32_t base = 0;
    switch (engine_type) {
    case 0: base = 0x58001000; break;
    case 1: base = 0x58000000; break;
    case 2: base = 0x02008000; break;
    case 3: base = 0x02009100; break;
    case 4: base = 0x0200a100; break;
    default: QK_ASSERT_AT(false, "dump_cmd", __LINE__, "0", "none.");
    }
    QK_ASSERT_AT(cmd != nullptr, "dump_cmd", __LINE__, "cmd", "none.");
    FILE *fp = require_open(g_qkdnn_cmd_file[node_idx], "dump_cmd", __LINE__,
                            "g_qkdnn_cmd_file[node_idx]");
    uint32_t len = get_cmd_bytesize(cmd, engine_type);
    const uint8_t *bytes = (const uint8_t *)cmd;
    // Each command word is traced as a register write at the engine's base plus its byte offset.
    // Bytes beyond the last whole word are not written.
    for (uint32_t i = 0; i < len / 4; i++) {
        uint32_t w;
        memcpy(&w, bytes + 4 * i, 4);
        put_trace(fp, "00", base + 4 * i, w);
    }
}

void qk_tv_dump_blane_mask(int node_idx, uint64_t mask, int is_output) {
    check_node(node_idx, "qk_tv_dump_blane_mask");
    FILE *fp = is_output ? g_qkdnn_blane_mask_o_file[node_idx] : g_qkdnn_blane_mask_i_file[node_idx];
    require_open(fp, "qk_tv_dump_blane_mask", __LINE__, "blane_mask_file");
    // No padding here, unlike the register traces: a mask of 0x1f is the line "1f".
    fprintf(fp, "%llx\n", (unsigned long long)mask);
}

FILE *qk_tv_dump_get_log_file(int node_idx) {
    check_node(node_idx, "qk_tv_dump_get_log_file");
    // Null before init and after deinit; it is passed on without a check, so the caller has to
    // test it. The handle remains owned here and must not be closed by the caller.
    return g_qkdnn_log_file[node_idx];
}

FILE *qk_tv_dump_get_hau_i_file(int node_idx) {
    check_node(node_idx, "qk_tv_dump_get_hau_i_file");
    return g_qkdnn_hau_i_file[node_idx];
}

FILE *qk_tv_dump_get_hau_o_file(int node_idx) {
    check_node(node_idx, "qk_tv_dump_get_hau_o_file");
    return g_qkdnn_hau_o_file[node_idx];
}

// ---- memory images -------------------------------------------------------------------

int qk_tv_io_mem(int node_idx, int engine_type, int mem_type, int is_output) {
    check_node(node_idx, "qk_tv_io_mem");
    // Local memory goes through qk_tv_io_localmem instead; the 0 tells the caller that nothing was
    // dumped.
    if (mem_type == MEM_TYPE_LOCAL) return 0;
    dump_context_t *ctx = get_dump_context(node_idx, engine_type, mem_type);
    uint8_t *mem;
    uint64_t len;
    if (mem_type == MEM_TYPE_GLOBAL) {
        mem = get_global_memaddr(node_idx);
        len = cmodel_get_global_mem_size(node_idx);
    } else if (mem_type == MEM_TYPE_STATIC) {
        mem = get_static_memaddr_by_node(node_idx);
        len = STATIC_MEM_SIZE;
    } else {
        // L2 is the one kind left, as get_dump_context has already stopped the process for
        // unsupported kinds.
        mem = get_l2_sram(node_idx);
        len = L2_SRAM_SIZE;
    }
    // The direction turns round: the file overwrites the memory. The name is built for error
    // messages, since the stream is already open, and repeated calls continue where the last one
    // stopped reading.
    if (g_fixed_i_is_used && !is_output) {
        char filename[QK_TV_PATH_SIZE];
        context_file_name(ctx, 'i', filename);
        qk_load_hex(ctx->i_file, filename, mem, len);
        return 1;
    }
    FILE *fp = require_open(is_output ? ctx->o_file : ctx->i_file, "qk_tv_io_mem", __LINE__,
                            "dump_file");
    write_image(fp, mem, len);
    // Flushed after every image, so the file is complete up to here even if the process stops
    // later. The next image is appended to the same stream.
    fflush(fp);
    return 1;
}

void qk_tv_io_localmem(local_mem *mem, int engine_type, int is_output, local_mem *mask_mem) {
    // Engines without local memory files are ignored quietly here, while the indexed function
    // stops the process for them.
    if (engine_type >= 2 && engine_type <= 5) return;
    qk_tv_io_localmem_idx(mem, engine_type, is_output, get_cur_nodechip_idx(), QK_TV_NO_INDEX,
                          mask_mem);
}

void qk_tv_io_localmem_idx(local_mem *mem, int engine_type, int is_output, int node_idx, int index,
                           local_mem *mask_mem) {
    static constexpr const char *kFunc = "qk_tv_io_localmem_idx";
    check_node(node_idx, kFunc);
    QK_ASSERT_AT(engine_type == 0 || engine_type == 1, kFunc, __LINE__, "0", "none.");
    check_local_mem(mem, kFunc);
    if (mask_mem) check_local_mem(mask_mem, kFunc);

    const bool indexed = index != QK_TV_NO_INDEX;
    const char *unit = engine_type == 0 ? "blocal" : "glocal";
    char filename[QK_TV_PATH_SIZE];
    FILE *dump_file;
    FILE **mask_slot = engine_type == 0 ? &g_qk_blocal_o_file_mask[node_idx]
                                        : &g_qk_glocal_o_file_mask[node_idx];
    // Unindexed dumps use the stream opened at init and append to it. Indexed dumps get a file of
    // their own, opened and closed within this call.
    if (!indexed) {
        build_name(filename, kFunc, "%sqkdnn_%s_mem_%c_%d.dat", path_int, unit,
                   is_output ? 'o' : 'i', node_idx);
        if (engine_type == 0)
            dump_file = is_output ? g_qk_blocal_o_file[node_idx] : g_qk_blocal_i_file[node_idx];
        else
            dump_file = is_output ? g_qk_glocal_o_file[node_idx] : g_qk_glocal_i_file[node_idx];
    } else {
        build_name(filename, kFunc, "%sqkdnn_%s_mem_%c_%d_%d.dat", path_int, unit,
                   is_output ? 'o' : 'i', node_idx, index);
        dump_file = open_or_die(filename, DIFF_MODE_STR, kFunc, __LINE__,
                                "(dump_file = fopen(filename, DIFF_MODE_STR))");
        if (is_output) {
            char mask_filename[QK_TV_PATH_SIZE];
            build_name(mask_filename, kFunc, "%sqkdnn_%s_mem_o_mask_%d_%d.dat", path_int, unit,
                       node_idx, index);
            // Closes a handle that may still be in the slot before it is replaced, so that it is
            // not lost.
            close_file(mask_slot);
            *mask_slot = open_or_die(mask_filename, DIFF_MODE_STR, kFunc, __LINE__,
                                     engine_type == 0
                                         ? "(g_qk_blocal_o_file_mask[node_idx] = fopen(mask_filename, DIFF_MODE_STR))"
                                         : "(g_qk_glocal_o_file_mask[node_idx] = fopen(mask_filename, DIFF_MODE_STR))");
            if (engine_type == 0) printf("%s %d\n", mask_filename, node_idx);
        }
    }

    if (g_fixed_i_is_used && !is_output) {
        load_lanes(dump_file, filename, mem);
    } else if (!indexed) {
        // Dumping needs an open file, so a null handle stops the process, whereas the load above
        // prints a message and returns.
        require_open(dump_file, kFunc, __LINE__, "dump_file");
        for (int lane = 0; lane < NPU_NUM; lane++) write_image(dump_file, mem->mem_arr[lane], LOCAL_MEM_SIZE);
        fflush(dump_file);
    } else {
        uint8_t *history =
            (is_output ? history_dump_buf_O : history_dump_buf_I)[node_idx][engine_type];
        for (int lane = 0; lane < NPU_NUM; lane++) {
            // The history copy is made for inputs too, and for them it is all that remains: their
            // lanes are not written to the file, which is removed at the end.
            if (history) memcpy(history + (size_t)lane * LOCAL_MEM_SIZE, mem->mem_arr[lane], LOCAL_MEM_SIZE);
            if (is_output) qk_dump_mem2file(mem->mem_arr[lane], LOCAL_MEM_SIZE, dump_file);
        }
        if (is_output && mask_mem) write_mask_lanes(*mask_slot, mask_mem);
    }

    if (indexed) {
        fclose(dump_file);
        // Closing also clears the slot, so no mask handle outlives the call. If no mask file was
        // opened, this does nothing.
        close_file(mask_slot);
        if (!is_output) remove(filename);
    }
}

void qk_dump_mem2file(const void *data, uint64_t len, FILE *file) {
    // Refuses a partial last word, so TextWriter's zero-filled tail does not arise on this path.
    QK_ASSERT_AT(len % sizeof(float) == 0, "qk_dump_mem2file", __LINE__, "len % sizeof(float) == 0",
                 "none.");
    require_open(file, "qk_dump_mem2file", __LINE__, "file");
    write_image(file, (const uint8_t *)data, len);
}

void qk_tv_dump_host_data(const void *data, int is_output, uint64_t len) {
    FILE *fp = require_open(is_output ? g_host_data_o_file : g_host_data_i_file,
                            "qk_tv_dump_host_data", __LINE__, "host_data_file");
    // Not flushed here, unlike the memory images, so the data may stay in the stream's buffer
    // until the file is closed.
    write_image(fp, (const uint8_t *)data, len);
}

// ---- fills ---------------------------------------------------------------------------

void qk_tv_init_localmem(local_mem *mem, int pattern, uint32_t value) {
    check_local_mem(mem, "qk_tv_init_localmem");
    fill_all_lanes(mem, pattern, value);
}

void qk_tv_init_part_localmem(local_mem *mem, int pattern, int init_offset, int init_len,
                              int start_lane, int special_lane, int end_lane) {
    check_local_mem(mem, "qk_tv_init_part_localmem");
    switch (pattern) {
    case 4: case 5: case 6: case 9: case 10:
        // The cast also turns a negative length into a huge one, so it fails the same check.
        QK_ASSERT_AT((uint32_t)init_len < LOCAL_MEM_SIZE / 4, "qk_tv_init_part_localmem", __LINE__,
                     "init_len < LOCAL_MEM_SIZE / 4", "init len too large\r\n");
        break;
    case 0: case 2: case 3:
        // These patterns and the default below fill every lane completely; offset, length and lane
        // arguments have no effect on them.
        fill_all_lanes(mem, pattern, 0);
        return;
    default:
        fill_all_lanes(mem, -1, 0);
        return;
    }
    // Words [first, first + len) of each lane, len clamped to the lane's end.
    const uint32_t first = (uint32_t)init_offset;
    // A length of 0 means up to the end of the lane.
    const uint32_t want = init_len == 0 ? (uint32_t)kLaneWords : (uint32_t)init_len;
    // With first ten words before the lane's end and 16 wanted, len becomes 10. The test for first
    // avoids an unsigned underflow in the subtraction.
    const uint32_t len = first >= (uint32_t)kLaneWords ? 0 : std::min(want, kLaneWords - first);
    // Pattern 4 covers every lane and ignores the lane range.
    if (pattern == 4) {
        for (int lane = 0; lane < NPU_NUM; lane++) {
            uint32_t *w = lane_words(mem, lane) + first;
            for (uint32_t j = 0; j < len; j++) w[j] = random_bit_float();
        }
        return;
    }
    // end_lane is excluded. The 64-bit counter cannot overflow when end_lane is near the largest
    // int.
    for (int64_t lane = start_lane; lane < end_lane; lane++) {
        // Lane numbers wrap round, negative ones included: -1 becomes NPU_NUM - 1. The second
        // addition is needed because % in C++ keeps the sign of the dividend.
        uint32_t *w = lane_words(mem, (int)(((lane % NPU_NUM) + NPU_NUM) % NPU_NUM)) + first;
        for (uint32_t j = 0; j < len; j++) {
            switch (pattern) {
            case 5: w[j] = 0; break;
            case 6: w[j] = float_bits(1.0f); break;
            // The first four words of the range in start_lane are zero. The comparison uses the
            // lane number before wrapping, so a lane visited again in a long range is filled like
            // the others.
            case 9: w[j] = lane == start_lane && j < 4 ? 0u : random_bit_float(); break;
            // Zeroes the last four words in special_lane: for len = 10 these are words 6 to 9, and
            // for len of 4 or less the whole range. special_lane is compared unwrapped, so it has
            // to lie between start_lane and end_lane.
            default: w[j] = lane == special_lane && j + 4 >= len ? 0u : random_bit_float(); break;
            }
        }
    }
}

void qk_tv_init_mem(void *buf, uint64_t len, int pattern) {
    QK_ASSERT_AT(buf != nullptr || len == 0, "qk_tv_init_mem", __LINE__, "buf", "none.");
    uint8_t *p = (uint8_t *)buf;
    // One to three bytes after the last whole word are left unchanged.
    for (uint64_t j = 0; j < len / 4; j++) {
        // Pattern 20 is no constant fill here; like every pattern other than 0, 2 and 3 it gives
        // random floats.
        uint32_t w = pattern_word(pattern == 0 || pattern == 2 || pattern == 3 ? pattern : -1, 0,
                                  (uint32_t)j);
        memcpy(p + 4 * j, &w, 4);
    }
}

void qk_tv_init_mem_by_mask_index(void *buf, uint64_t len, int kind, int modulus) {
    QK_ASSERT_AT(buf != nullptr || len == 0, "qk_tv_init_mem_by_mask_index", __LINE__, "buf",
                 "none.");
    // These kinds take a remainder by modulus, and a zero would divide by zero. Other kinds ignore
    // the argument.
    if (kind >= 17 && kind <= 19)
        QK_ASSERT_AT(modulus > 0, "qk_tv_init_mem_by_mask_index", __LINE__, "mask_index_mod > 0",
                     "modulus = %d", modulus);
    uint8_t *p = (uint8_t *)buf;
    const uint64_t width = (uint64_t)element_width(kind);
    for (uint64_t off = 0; off < len; off += width) {
        uint32_t e = random_element(kind, modulus);
        // The last element may be cut: width 2 and len 5 give elements at 0, 2 and 4, and the last
        // one stores a single byte, so nothing is written past buf + len.
        memcpy(p + off, &e, (size_t)std::min(width, len - off));  // little-endian low bytes
    }
}

void qk_tv_init_lmem_by_mask_index(local_mem *mem, uint32_t offset, uint32_t len, int kind,
                                   int modulus) {
    check_local_mem(mem, "qk_tv_init_lmem_by_mask_index");
    // The length is compared with the room left and not added to the offset, because the sum of
    // two 32-bit values could wrap and pass. offset is tested first to keep the subtraction from
    // underflowing.
    QK_ASSERT_AT(offset <= (uint32_t)LOCAL_MEM_SIZE && len <= (uint32_t)LOCAL_MEM_SIZE - offset,
                 "qk_tv_init_lmem_by_mask_index", __LINE__, "offset + len <= LOCAL_MEM_SIZE",
                 "offset = 0x%x, len = 0x%x", offset, len);
    for (int lane = 0; lane < NPU_NUM; lane++)
        qk_tv_init_mem_by_mask_index(mem->mem_arr[lane] + offset, len, kind, modulus);
}

// ---- occupancy chart -------------------------------------------------------------------

void qkdnn_log_occupy_space(FILE *file, int groups) {
    // No newline is written, so the caller can append more boxes to the same line, as
    // qkdnn_log_channel_remain does.
    QK_ASSERT_AT(file != nullptr, "qkdnn_log_occupy_space", __LINE__, "file", "none.");
    fputs("-------------------    ", file);
    for (int i = 0; i < groups; i++) {
        if (i) fputs("    ", file);
        fputs("--------", file);
    }
}

void qkdnn_log_channel_remain(FILE *file, int used, int free_num, int rows, int lines) {
    QK_ASSERT_AT(file != nullptr, "qkdnn_log_channel_remain", __LINE__, "file", "none.");
    for (int r = 0; r < rows; r++) {
        fputs("xxxxxxxxxxxxxxxxxxx", file);
        // The 64-bit sum keeps used + free_num from overflowing int.
        for (int64_t i = 0; i < (int64_t)used + free_num; i++) fputs("    xxxxxxxx", file);
        fputc('\n', file);
        // Each row has one closed line and lines - 1 open ones. With used = 1 and free_num = 2 the
        // first shows three x boxes, the others two dashed boxes and then one of x.
        for (int l = 1; l < lines; l++) {
            qkdnn_log_occupy_space(file, free_num);
            for (int i = 0; i < used; i++) fputs("    xxxxxxxx", file);
            fputc('\n', file);
        }
    }
}
