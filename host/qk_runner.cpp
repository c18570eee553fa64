// Command-line runner of the chip model: a host program over the host runtime.
//
//   qk_runner demo
//       opens node 0, runs a set of real requests through the message ring
//       (profiling, an unknown id, a fill, the three copies and a hard NMS)
//       and checks
//       their answers and the bytes they leave in global memory, then quits.
//
//   qk_runner request <api-id> <record-file> [--global-mem <bytes>]
//                     [--load <addr> <file>]... [--dump <addr> <bytes> <file>]...
//       opens node 0 (16 MiB of global memory unless given), copies each load
//       file into global memory at its address, posts the API id with the
//       record file as its payload, dumps each range to its file, and prints
//       the router's result (and, for a request that reports a kept count,
//       that count); the exit status is 0 only for result 0.
//
// Numbers are decimal or 0x-prefixed hexadecimal. Every argument is checked
// before the node is opened: a record file must be a whole number of words
// and at most 4084 bytes, every load and dump range must lie inside global
// memory; a refusal prints a message and exits with status 2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "firmware_profile.h"
#include "firmware_runtime.h"
#include "nodechip_dma.h"
#include "nodechip_nms.h"
#include "qk_api_id.h"
#include "qk_api_profile.h"
#include "qk_host.h"

namespace {

constexpr int kNode = 0;
constexpr uint64_t kDefaultGlobalMem = 16ull << 20;
constexpr int kRefused = 2;

// ---- demo ---------------------------------------------------------------------

int g_failures = 0;

void check(bool ok, const char *what) {
    printf("demo: %s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) g_failures++;
}

// Bytes of global memory at addr.
std::vector<uint8_t> read_global(uint64_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    qk_host_d2s(kNode, out.data(), addr, len);
    return out;
}

// The fill request and the three copy requests, each checked against the
// bytes a plain loop expects, with the bytes behind the range untouched.
void demo_fill_and_copies() {
    const uint64_t base = GLOBAL_MEM_START_ADDR + 0x100000;

    // Fill: 2 rows of 40000 bytes with the low byte of 0x1234.
    const uint64_t fill_at = base;
    const std::vector<uint8_t> before(80004, 0xee);
    qk_host_s2d(kNode, fill_at, before.data(), before.size());
    qk_api_memset_t fill = {};
    fill.global_offset = fill_at;
    fill.h = 2;
    fill.len = 40000;
    fill.mode = 1;
    fill.val = 0x1234;
    check(qk_host_request(kNode, QK_API_ID_MEM_SET, &fill, sizeof(fill)) == 0,
          "fill (1) answers 0");
    std::vector<uint8_t> expected(80004, 0x34);
    for (size_t i = 80000; i < expected.size(); i++) expected[i] = 0xee;
    check(read_global(fill_at, expected.size()) == expected,
          "fill: 80000 bytes of 0x34, the bytes behind them untouched");

    // The source of the copies: 1024 bytes of a pattern.
    const uint64_t src_at = base + 0x20000;
    std::vector<uint8_t> src(1024);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 13 + 7);
    qk_host_s2d(kNode, src_at, src.data(), src.size());

    // Word copy: 64 words.
    const uint64_t words_at = base + 0x30000;
    const std::vector<uint8_t> clear(1024, 0xee);
    qk_host_s2d(kNode, words_at, clear.data(), clear.size());
    qk_api_memcpy_t cpy = {};
    cpy.src_global_offset = src_at;
    cpy.dst_global_offset = words_at;
    cpy.count = 64;
    check(qk_host_request(kNode, QK_API_ID_MEM_CPY, &cpy, sizeof(cpy)) == 0,
          "word copy (2) answers 0");
    expected.assign(src.begin(), src.begin() + 256);
    expected.resize(260, 0xee);
    check(read_global(words_at, 260) == expected, "word copy: 64 words, the next one untouched");

    // Byte copy: only the low 32 bits of the count are used.
    const uint64_t bytes_at = base + 0x31000;
    qk_host_s2d(kNode, bytes_at, clear.data(), clear.size());
    qk_api_memcpy_byte_t cpy_byte = {};
    cpy_byte.src_global_offset = src_at;
    cpy_byte.dst_global_offset = bytes_at;
    cpy_byte.size = (1ull << 32) + 5;
    check(qk_host_request(kNode, QK_API_ID_MEMCPY_BYTE, &cpy_byte, sizeof(cpy_byte)) == 0,
          "byte copy (136) answers 0");
    expected.assign(src.begin(), src.begin() + 5);
    expected.resize(8, 0xee);
    check(read_global(bytes_at, 8) == expected, "byte copy of 2^32 + 5: 5 bytes");

    // Strided copy: every third 16-bit element, packed.
    const uint64_t strided_at = base + 0x32000;
    qk_host_s2d(kNode, strided_at, clear.data(), clear.size());
    qk_api_memcpy_wstride_t cpy_stride = {};
    cpy_stride.src_global_offset = src_at;
    cpy_stride.dst_global_offset = strided_at;
    cpy_stride.src_wstride = 3;
    cpy_stride.dst_wstride = 1;
    cpy_stride.count = 100;
    cpy_stride.type_size = 2;
    check(qk_host_request(kNode, QK_API_ID_MEMCPY_WSTRIDE, &cpy_stride, sizeof(cpy_stride)) == 0,
          "strided copy (137) answers 0");
    expected.assign(204, 0xee);
    for (size_t k = 0; k < 100; k++) {
        expected[2 * k] = src[6 * k];
        expected[2 * k + 1] = src[6 * k + 1];
    }
    check(read_global(strided_at, 204) == expected,
          "strided copy: every third 16-bit element, packed");
}

// Hard NMS over three boxes: the second overlaps the first with IoU 0.5
// (edges counted), so threshold 0.49 keeps the first and the third.
void demo_hard_nms() {
    const uint64_t in_at = GLOBAL_MEM_START_ADDR + 0x200000;
    const uint64_t out_at = in_at + 0x1000;
    const nms_box_t boxes[3] = {{0, 0, 7, 7, 0.9f}, {0, 0, 7, 3, 0.8f}, {20, 20, 27, 27, 0.7f}};
    qk_host_s2d(kNode, in_at, boxes, sizeof(boxes));
    const std::vector<uint8_t> clear(64, 0xee);
    qk_host_s2d(kNode, out_at, clear.data(), clear.size());
    qk_api_nms_t nms = {};
    nms.input_addr = in_at;
    nms.output_addr = out_at;
    nms.buffer_addr = in_at + 0x2000;
    nms.nms_type = 0;
    nms.box_num = 3;
    nms.overlap_threshold = 0.49f;
    check(qk_host_request(kNode, QK_API_ID_NMS, &nms, sizeof(nms)) == 0, "hard NMS (49) answers 0");
    std::vector<uint8_t> expected(48, 0xee);
    const int32_t kept = 2;
    memcpy(expected.data(), &kept, 4);
    memcpy(expected.data() + 4, &boxes[0], sizeof(nms_box_t));
    memcpy(expected.data() + 24, &boxes[2], sizeof(nms_box_t));
    check(read_global(out_at, expected.size()) == expected,
          "hard NMS: count 2, the first and third boxes, the bytes behind untouched");
}

int run_demo() {
    if (qk_host_open(kNode, kDefaultGlobalMem) != 0) return 1;
    check(true, "node 0 open with 16 MiB of global memory, firmware ready");

    const qk_api_set_profile_t on = {1};
    check(qk_host_request(kNode, QK_API_ID_SET_PROFILE_ENABLE, &on, sizeof(on)) == 0,
          "profiling on (986) answers 0");

    // Read the time records back: the fresh timeline holds its start record.
    const uint64_t out_addr = GLOBAL_MEM_START_ADDR + 0x1000;
    const uint32_t out_size = 40;
    std::vector<uint8_t> out(out_size, 0xee);
    qk_host_s2d(kNode, out_addr, out.data(), out.size());
    qk_api_get_profile_data_t rd = {};
    rd.output_addr = out_addr;
    rd.output_size = out_size;
    rd.offset = 0;
    rd.data_kind = 0;
    check(qk_host_request(kNode, QK_API_ID_GET_PROFILE_DATA, &rd, sizeof(rd)) == 0,
          "profile read-out (987) answers 0");
    qk_host_d2s(kNode, out.data(), out_addr, out.size());
    uint32_t copied, total;
    profile_time_record start;
    memcpy(&copied, out.data(), 4);
    memcpy(&total, out.data() + 4, 4);
    memcpy(&start, out.data() + 8, sizeof(start));
    check(copied == 32 && total == 32, "read-out header: 32 bytes copied of 32");
    check(start.id == 0 && start.type == PROFILE_TYPE_START && start.info == 0 &&
              start.end_time == 1,
          "start record: id 0, type 0xffffffff, info 0, end 1");

    check(qk_host_request(kNode, 87, nullptr, 0) == QK_API_RESULT_UNKNOWN_ID,
          "unknown id 87 answers 1008");

    const qk_api_set_profile_t off = {0};
    check(qk_host_request(kNode, QK_API_ID_SET_PROFILE_ENABLE, &off, sizeof(off)) == 0,
          "profiling off (986) answers 0");

    demo_fill_and_copies();

    demo_hard_nms();

    qk_host_close(kNode);
    check(true, "quit served, node closed");
    printf("demo: %s\n", g_failures == 0 ? "all checks passed" : "some checks FAILED");
    return g_failures == 0 ? 0 : 1;
}

// ---- the general form ---------------------------------------------------------------

struct load_arg {
    uint64_t addr;
    std::string path;
    std::vector<uint8_t> data;
};

struct dump_arg {
    uint64_t addr;
    uint64_t len;
    std::string path;
};

struct request_args {
    uint32_t api_id = 0;
    std::vector<uint8_t> record;
    uint64_t global_mem = kDefaultGlobalMem;
    std::vector<load_arg> loads;
    std::vector<dump_arg> dumps;
};

[[noreturn]] void refuse(const char *fmt, const char *what) {
    fprintf(stderr, "qk_runner: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n");
    exit(kRefused);
}

// Decimal or 0x-prefixed hexadecimal, nothing else: no sign, no blanks, no
// trailing characters, no overflow.
uint64_t parse_number(const char *text, uint64_t max, const char *what) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0') refuse("%s: not a number", what);
    for (const char *p = digits; *p; p++) {
        const bool ok = hex ? ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') ||
                               (*p >= 'A' && *p <= 'F'))
                            : (*p >= '0' && *p <= '9');
        if (!ok) refuse("%s: not a number", what);
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > max) refuse("%s: number out of range", what);
    return v;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t max) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) refuse("cannot open %s", path.c_str());
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        if (data.size() + n > max) {
            fclose(f);
            refuse("%s does not fit where it goes", path.c_str());
        }
        data.insert(data.end(), buf, buf + n);
    }
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) refuse("cannot read %s", path.c_str());
    return data;
}

bool inside_global(uint64_t addr, uint64_t len, uint64_t size) {
    return addr >= GLOBAL_MEM_START_ADDR && len <= size && addr - GLOBAL_MEM_START_ADDR <= size - len;
}

request_args parse_request(int argc, char **argv) {
    if (argc < 4) refuse("%s", "usage: qk_runner request <api-id> <record-file> [options]");
    request_args a;
    a.api_id = (uint32_t)parse_number(argv[2], 0xffffffffull, "api id");
    if (a.api_id == QK_API_ID_QUIT) refuse("%s", "the quit id is not a request");
    const std::string record_path = argv[3];
    for (int i = 4; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "--global-mem" && i + 1 < argc) {
            a.global_mem = parse_number(argv[++i], 1ull << 40, "global memory size");
            if (a.global_mem == 0) refuse("%s", "global memory size: 0");
        } else if (opt == "--load" && i + 2 < argc) {
            load_arg l;
            l.addr = parse_number(argv[i + 1], ~0ull, "load address");
            l.path = argv[i + 2];
            a.loads.push_back(l);
            i += 2;
        } else if (opt == "--dump" && i + 3 < argc) {
            dump_arg d;
            d.addr = parse_number(argv[i + 1], ~0ull, "dump address");
            d.len = parse_number(argv[i + 2], ~0ull, "dump length");
            d.path = argv[i + 3];
            a.dumps.push_back(d);
            i += 3;
        } else {
            refuse("unknown or incomplete option %s", opt.c_str());
        }
    }
    a.record = read_file(record_path, MSG_MAX_PAYLOAD_BYTES + 1);
    if (a.record.size() > MSG_MAX_PAYLOAD_BYTES)
        refuse("%s: a record holds at most 4084 bytes", record_path.c_str());
    if (a.record.size() % 4 != 0)
        refuse("%s: a record is a whole number of 4-byte words", record_path.c_str());
    for (load_arg &l : a.loads) {
        l.data = read_file(l.path, a.global_mem);
        if (!inside_global(l.addr, l.data.size(), a.global_mem))
            refuse("load of %s: the range is not inside global memory", l.path.c_str());
    }
    for (const dump_arg &d : a.dumps)
        if (!inside_global(d.addr, d.len, a.global_mem))
            refuse("dump to %s: the range is not inside global memory", d.path.c_str());
    return a;
}

int run_request(int argc, char **argv) {
    const request_args a = parse_request(argc, argv);
    if (qk_host_open(kNode, a.global_mem) != 0) return 1;
    for (const load_arg &l : a.loads) qk_host_s2d(kNode, l.addr, l.data.data(), l.data.size());
    const int32_t result =
        qk_host_request(kNode, a.api_id, a.record.data(), (uint32_t)a.record.size());
    int status = result == 0 ? 0 : 1;
    for (const dump_arg &d : a.dumps) {
        std::vector<uint8_t> data(d.len);
        qk_host_d2s(kNode, data.data(), d.addr, d.len);
        FILE *f = fopen(d.path.c_str(), "wb");
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
            fprintf(stderr, "qk_runner: cannot write %s\n", d.path.c_str());
            status = 1;
        }
        if (f) fclose(f);
    }
    const bool counted = a.api_id == QK_API_ID_NMS;
    const uint32_t count = counted ? qk_host_result_count(kNode) : 0;
    qk_host_close(kNode);
    printf("result: %d\n", result);
    if (counted) printf("count: %u\n", count);
    return status;
}

void usage() {
    printf("usage: qk_runner demo\n"
           "       qk_runner request <api-id> <record-file> [--global-mem <bytes>]\n"
           "                 [--load <addr> <file>]... [--dump <addr> <bytes> <file>]...\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "demo") == 0 && argc == 2) return run_demo();
    if (argc >= 2 && strcmp(argv[1], "request") == 0) return run_request(argc, argv);
    usage();
    return kRefused;
}
