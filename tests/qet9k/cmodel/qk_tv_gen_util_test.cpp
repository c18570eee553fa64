// Test-vector generator: files, traces, memory images and their reloads,
// local-memory dumps, fills, counters and the occupancy chart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"
#include "common/death_helpers.h"
#include "qk_tv_gen_util.h"

namespace qet9k_cmodel_qk_tv_gen_util_test {

namespace {

namespace fs = std::filesystem;

constexpr const char *kPath = "qet9k/cmodel/src/qk_tv_gen_util";
constexpr uint64_t kGlobalSize = 16ull << 20;
constexpr size_t kLane = 0x40000;
constexpr size_t kLocalBytes = 64 * kLane;
// Names the test directory for a death-test child, which re-runs SetUp.
constexpr const char *kDirVar = "QK_TV_GEN_TEST_DIR";

// The whole file in one read (an empty string if it cannot be opened).
std::string slurp(const std::string &path) {
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return s;
    if (fseek(fp, 0, SEEK_END) == 0) {
        long n = ftell(fp);
        if (n > 0) {
            s.resize((size_t)n);
            rewind(fp);
            s.resize(fread(s.data(), 1, s.size(), fp));
        }
    }
    fclose(fp);
    return s;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string hex_lines(const uint8_t *p, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s((len + 3) / 4 * 9, '\n');
    char *out = s.data();
    for (size_t i = 0; i < len; i += 4, out += 9) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        for (int d = 0; d < 8; d++) out[d] = kDigits[(w >> (28 - 4 * d)) & 0xf];
    }
    return s;
}

struct LocalMem {
    local_mem m{};
    LocalMem() { alloc_local_mem(&m, 64, (int)kLane, 16); }
    ~LocalMem() { free_local_mem(&m); }
    uint32_t *lane(int i) { return (uint32_t *)m.mem_arr[i]; }
    void fill_word(uint32_t v) {
        for (int i = 0; i < 64; i++)
            for (int j = 0; j < 0x10000; j++) lane(i)[j] = v;
    }
    void fill_running() {
        for (int i = 0; i < 64; i++)
            for (int j = 0; j < 0x10000; j++) lane(i)[j] = (uint32_t)(i * 0x10000 + j) * 2654435761u;
    }
};

class EnvSave {
public:
    explicit EnvSave(const char *name) : name_(name) {
        const char *v = getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    void restore() const {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string value_;
};

class TvGenTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *inherited = getenv(kDirVar);
        if (inherited) {
            dir_ = inherited;  // a death-test child works in its parent's directory
        } else {
            std::string tmpl = (fs::temp_directory_path() / "qk_tv_gen_XXXXXX").string();
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
            setenv(kDirVar, dir_.c_str(), 1);
            owner_ = true;
        }
        setenv("TV_GEN_LOG_PATH", (dir_ + "/").c_str(), 1);
        unsetenv("QK_TV_GEN_DUMP_BIN");
        path_int[0] = '\0';
        disable_fixed_i_tv_mode();
        memset(history_dump_buf_I, 0, sizeof(history_dump_buf_I));
        memset(history_dump_buf_O, 0, sizeof(history_dump_buf_O));
        ASSERT_EQ(cmodel_init(0, kGlobalSize), 0);
    }

    void TearDown() override {
        qk_tv_gen_deinit(0);
        cmodel_deinit(0);
        disable_fixed_i_tv_mode();
        path_int[0] = '\0';
        memset(history_dump_buf_I, 0, sizeof(history_dump_buf_I));
        memset(history_dump_buf_O, 0, sizeof(history_dump_buf_O));
        bin_.restore();
        log_path_.restore();
        if (owner_) {
            fs::remove_all(dir_);
            unsetenv(kDirVar);
        }
    }

    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    void text_form() { setenv("QK_TV_GEN_DUMP_BIN", "0", 1); }

    // Dumps nothing: creates every file, then closes them.
    void create_files() {
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        qk_tv_gen_deinit(0);
    }

    std::string dir_;
    bool owner_ = false;
    EnvSave bin_{"QK_TV_GEN_DUMP_BIN"};
    EnvSave log_path_{"TV_GEN_LOG_PATH"};
};

std::vector<std::string> expected_files() {
    std::vector<std::string> names = {
        "config_log.dat",         "qkdnn_reg_host.dat",       "qkdnn_host_data_i.dat",
        "qkdnn_host_data_o.dat",  "qkdnn_reg_0.dat",          "qkdnn_cmd_0.dat",
        "qkdnn_log_0.dat",        "qkdnn_hau_i_0.dat",        "qkdnn_hau_o_0.dat",
        "qkdnn_blane_mask_i_0.dat", "qkdnn_blane_mask_o_0.dat", "qkdnn_blocal_mem_i_0.dat",
        "qkdnn_blocal_mem_o_0.dat", "qkdnn_glocal_mem_i_0.dat", "qkdnn_glocal_mem_o_0.dat",
    };
    for (const char *e : {"b", "c", "g", "gde", "sort", "nms"})
        for (const char *m : {"ddr", "l2", "smem"})
            for (const char *c : {"i", "o"})
                names.push_back(std::string("qkdnn_") + e + m + "_" + c + "_0.dat");
    return names;
}

std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> s;
    for (const auto &e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

// ---- set-up and files ---------------------------------------------------------------

TEST_F(TvGenTest, InitWritesConfigAndOpensEveryFile) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EQ(slurp(file("config_log.dat")),
              " 0000000000000001 0000000000000040 0000000001000000\n");
    std::vector<std::string> names = expected_files();
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(files_in(dir_), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(path_int, dir_ + "/");
    EXPECT_EQ(g_bBIN_TXT_IND, 0);
    EXPECT_STREQ(I_FILE_MODE_STR, "rb");
    EXPECT_STREQ(DIFF_MODE_STR, "wb");
    EXPECT_STREQ(INDEX_MODE_STR, "ab");
    EXPECT_EQ(g_host_file_opened, 1);
    EXPECT_NE(qk_tv_dump_get_log_file(0), nullptr);
    EXPECT_EQ(qk_tv_dump_get_log_file(0), g_qkdnn_log_file[0]);
    EXPECT_EQ(qk_tv_dump_get_hau_i_file(0), g_qkdnn_hau_i_file[0]);
    EXPECT_EQ(qk_tv_dump_get_hau_o_file(0), g_qkdnn_hau_o_file[0]);
    EXPECT_NE(g_qkdnn_hau_i_file[0], nullptr);
    fputs("free text\n", qk_tv_dump_get_log_file(0));
    qk_tv_gen_deinit(0);
    EXPECT_EQ(slurp(file("qkdnn_log_0.dat")), "free text\n");
    EXPECT_EQ(g_qkdnn_reg_file[0], nullptr);
    EXPECT_EQ(g_host_file_opened, 0);
}

TEST_F(TvGenTest, DumpBinSwitchReadsBaseTen) {
    struct Case {
        const char *value;  // null: unset
        int text;
    } cases[] = {{nullptr, 0}, {"0", 1}, {"1", 0}, {"10", 0}, {"08", 0}, {"00", 1}, {"0x10", 1}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("QK_TV_GEN_DUMP_BIN", c.value, 1);
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        EXPECT_EQ(g_bBIN_TXT_IND, c.text) << (c.value ? c.value : "unset");
        EXPECT_STREQ(I_FILE_MODE_STR, c.text ? "r" : "rb");
        EXPECT_STREQ(DIFF_MODE_STR, c.text ? "wt" : "wb");
        EXPECT_STREQ(INDEX_MODE_STR, c.text ? "at" : "ab");
        qk_tv_gen_deinit(0);
    }
}

TEST_F(TvGenTest, PrefixSetByTheHostWins) {
    snprintf(path_int, sizeof(path_int), "%s/", dir_.c_str());
    setenv("TV_GEN_LOG_PATH", "/nonexistent-qk-dir/", 1);
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_TRUE(fs::exists(file("qkdnn_cmd_0.dat")));
}

TEST_F(TvGenTest, MissingDirectoryStopsAtTheFirstOpen) {
    setenv("TV_GEN_LOG_PATH", (dir_ + "/missing/").c_str(), 1);
    EXPECT_EXIT(QK_DEATH(qk_tv_gen_init(0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_tv_gen_init", "[0-9]+",
                                   "(config_file = fopen(filename, \"w\"))",
                                   "cannot open " + dir_ + "/missing/config_log.dat"));
}

TEST_F(TvGenTest, UnopenableNodeFileStopsWithItsOpen) {
    fs::create_directory(file("qkdnn_cmd_0.dat"));  // a directory cannot be opened for writing
    EXPECT_EXIT(QK_DEATH(qk_tv_gen_init(0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_tv_gen_init", "[0-9]+",
                                   "(g_qkdnn_cmd_file[node_idx] = fopen(filename, \"w\"))",
                                   "cannot open " + file("qkdnn_cmd_0.dat")));
}

TEST_F(TvGenTest, MissingTensorLocalInputReturnsMinusOne) {
    create_files();
    fs::remove(file("qkdnn_blocal_mem_i_0.dat"));
    enable_fixed_i_tv_mode();
    EXPECT_EQ(qk_tv_gen_init(0), -1);
    EXPECT_EQ(g_qk_blocal_i_file[0], nullptr);
    LocalMem lm;
    lm.fill_word(0x12345678);
    testing::internal::CaptureStdout();
    qk_tv_io_localmem(&lm.m, 0, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dump file pointer, nothing loaded.\n");
    EXPECT_EQ(lm.lane(0)[0], 0x12345678u);
    EXPECT_EQ(lm.lane(63)[0xffff], 0x12345678u);
}

// ---- memory images --------------------------------------------------------------------

void fill_memories(uint32_t seed) {
    struct Mem {
        uint8_t *p;
        size_t len;
    } mems[] = {{get_global_memaddr(0), kGlobalSize},
                {get_static_memaddr_by_node(0), 0x10000},
                {get_l2_sram(0), 0x1fb000}};
    for (const Mem &m : mems)
        for (size_t i = 0; i < m.len; i++) m.p[i] = (uint8_t)((i * 131 + seed) >> 3 ^ i);
}

TEST_F(TvGenTest, WholeMemoryImagesRoundTripInBothForms) {
    struct Case {
        const char *bin;  // null: unset
        bool text;
    } cases[] = {{nullptr, false}, {"0", true}, {"5", false}};
    struct Mem {
        int kind;
        const char *file;
        uint8_t *(*ptr)();
        size_t len;
    } mems[] = {
        {0, "qkdnn_gddr_i_0.dat", [] { return get_global_memaddr(0); }, kGlobalSize},
        {1, "qkdnn_gsmem_i_0.dat", [] { return get_static_memaddr_by_node(0); }, 0x10000},
        {2, "qkdnn_gl2_i_0.dat", [] { return get_l2_sram(0); }, 0x1fb000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bin ? c.bin : "unset");
        if (c.bin)
            setenv("QK_TV_GEN_DUMP_BIN", c.bin, 1);
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        fill_memories(7);
        std::vector<std::vector<uint8_t>> want;
        for (const Mem &m : mems) want.emplace_back(m.ptr(), m.ptr() + m.len);

        ASSERT_EQ(qk_tv_gen_init(0), 1);
        for (const Mem &m : mems) EXPECT_EQ(qk_tv_io_mem(0, 1, m.kind, 0), 1);
        qk_tv_gen_deinit(0);
        for (size_t i = 0; i < 3; i++) {
            std::string got = slurp(file(mems[i].file));
            if (c.text)
                EXPECT_TRUE(got == hex_lines(want[i].data(), want[i].size())) << mems[i].file;
            else
                EXPECT_TRUE(got == std::string(want[i].begin(), want[i].end())) << mems[i].file;
        }

        for (const Mem &m : mems) memset(m.ptr(), 0x77, m.len);
        enable_fixed_i_tv_mode();
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        testing::internal::CaptureStdout();
        for (const Mem &m : mems) EXPECT_EQ(qk_tv_io_mem(0, 1, m.kind, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        qk_tv_gen_deinit(0);
        disable_fixed_i_tv_mode();
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(memcmp(mems[i].ptr(), want[i].data(), mems[i].len), 0) << mems[i].file;
    }
}

TEST_F(TvGenTest, LocalKindDoesNothing) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EQ(qk_tv_io_mem(0, 0, 3, 0), 0);
    EXPECT_EQ(qk_tv_io_mem(0, 4, 3, 1), 0);
    qk_tv_gen_deinit(0);
    for (const std::string &n : expected_files())
        if (n != "config_log.dat") {
            EXPECT_EQ(fs::file_size(file(n)), 0u) << n;
        }
}

TEST_F(TvGenTest, OutputDumpGoesToTheOutputFileEvenInFixedMode) {
    create_files();
    enable_fixed_i_tv_mode();
    fill_memories(3);
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EQ(qk_tv_io_mem(0, 5, 1, 1), 1);
    qk_tv_gen_deinit(0);
    const uint8_t *s = get_static_memaddr_by_node(0);
    EXPECT_TRUE(slurp(file("qkdnn_csmem_o_0.dat")) == std::string(s, s + 0x10000));
}

TEST_F(TvGenTest, TextReloadTakesEveryWordForm) {
    text_form();
    create_files();
    struct Case {
        const char *content;
        std::vector<uint32_t> words;
        bool ended;
    } cases[] = {
        {"00000001\n0000000a\nffffffff\n", {1, 0xa, 0xffffffff}, true},
        {"0x1F\n  7\r\n\tABCDEF01 0", {0x1f, 7, 0xabcdef01, 0}, true},
        {"", {}, true},
        {"\n\n \n", {}, true},
        {"fffffffe", {0xfffffffe}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file("qkdnn_gdesmem_i_0.dat"), c.content);
        uint8_t *s = get_static_memaddr_by_node(0);
        memset(s, 0x5a, 0x10000);
        enable_fixed_i_tv_mode();
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_tv_io_mem(0, 2, 1, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.ended ? "The data file is ended\n" : "");
        qk_tv_gen_deinit(0);
        disable_fixed_i_tv_mode();
        for (size_t i = 0; i < c.words.size(); i++) {
            uint32_t w;
            memcpy(&w, s + 4 * i, 4);
            EXPECT_EQ(w, c.words[i]) << i;
        }
        size_t kept = 0;
        for (size_t i = 4 * c.words.size(); i < 0x10000; i++) kept += s[i] == 0x5a;
        EXPECT_EQ(kept, 0x10000 - 4 * c.words.size());
    }
}

TEST_F(TvGenTest, TextReloadStopsWhenTheMemoryIsFullAndGoesOnNextTime) {
    text_form();
    create_files();
    // Two images of static memory, one after the other.
    std::string content;
    char line[16];
    for (uint32_t i = 0; i < 2 * 0x4000; i++) {
        snprintf(line, sizeof(line), "%08x\n", i * 0x01000193u);
        content += line;
    }
    write_file(file("qkdnn_nmssmem_i_0.dat"), content);
    enable_fixed_i_tv_mode();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    const uint32_t *s = (const uint32_t *)get_static_memaddr_by_node(0);
    for (uint32_t half = 0; half < 2; half++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_tv_io_mem(0, 4, 1, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        uint32_t bad = 0;
        for (uint32_t i = 0; i < 0x4000; i++) bad += s[i] != (half * 0x4000 + i) * 0x01000193u;
        EXPECT_EQ(bad, 0u) << half;
    }
    testing::internal::CaptureStdout();
    qk_tv_io_mem(0, 4, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The data file is ended\n");
}

TEST_F(TvGenTest, ShortBinaryFileKeepsTheRest) {
    create_files();
    write_file(file("qkdnn_bddr_i_0.dat"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    uint8_t *g = get_global_memaddr(0);
    memset(g, 0x5a, kGlobalSize);
    enable_fixed_i_tv_mode();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_tv_io_mem(0, 0, 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int i = 0; i < 8; i++) EXPECT_EQ(g[i], i + 1);
    size_t kept = 0;
    for (size_t i = 8; i < kGlobalSize; i++) kept += g[i] == 0x5a;
    EXPECT_EQ(kept, kGlobalSize - 8);
}

TEST_F(TvGenTest, EmptyBinaryFileStops) {
    create_files();
    enable_fixed_i_tv_mode();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EXIT(QK_DEATH(qk_tv_io_mem(0, 0, 0, 0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_load_hex", "[0-9]+",
                                   "fread(dump_buf, 1, len, dump_file)", "none."));
}

TEST_F(TvGenTest, MalformedTextWordStops) {
    struct Case {
        const char *content;
        int index;
    } cases[] = {
        {"zz\n", 0},
        {"123456789\n", 0},
        {"00000001\n0000000g\n", 1},
        {"1 2 3 -4\n", 3},
        {"0x\n", 0},
        {"0x123456789\n", 0},
        {"00000000000000000000000000000001\n", 0},
    };
    text_form();
    create_files();
    enable_fixed_i_tv_mode();
    for (const Case &c : cases) {
        write_file(file("qkdnn_sortl2_i_0.dat"), c.content);
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        EXPECT_EXIT(QK_DEATH(qk_tv_io_mem(0, 3, 2, 0)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "qk_load_hex", "[0-9]+", "is_hex_word(token)",
                                       file("qkdnn_sortl2_i_0.dat") + ": word " +
                                           std::to_string(c.index) +
                                           " is not a 32-bit hexadecimal word"))
            << c.content;
        qk_tv_gen_deinit(0);
    }
}

// A host copy between the two dumps: the images differ exactly in its range.
TEST_F(TvGenTest, InputAndOutputImagesDifferInTheChangedRange) {
    fill_memories(11);
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    qk_tv_io_mem(0, 1, 0, 0);
    const uint64_t off = 0x3000, len = 0x1800;
    std::vector<uint8_t> data(len);
    const uint8_t *g = get_global_memaddr(0);
    for (uint64_t i = 0; i < len; i++) data[i] = (uint8_t)~g[off + i];
    host_dma_copy_s2d_cmodel(0x100000000ull + off, data.data(), len, 0);
    qk_tv_io_mem(0, 1, 0, 1);
    qk_tv_gen_deinit(0);
    std::string in = slurp(file("qkdnn_gddr_i_0.dat"));
    std::string out = slurp(file("qkdnn_gddr_o_0.dat"));
    ASSERT_EQ(in.size(), kGlobalSize);
    ASSERT_EQ(out.size(), kGlobalSize);
    uint64_t first = kGlobalSize, last = 0, count = 0;
    for (uint64_t i = 0; i < kGlobalSize; i++) {
        if (in[i] == out[i]) continue;
        first = std::min(first, i);
        last = i;
        count++;
    }
    EXPECT_EQ(first, off);
    EXPECT_EQ(last, off + len - 1);
    EXPECT_EQ(count, len);
}

// ---- traces ---------------------------------------------------------------------------

TEST_F(TvGenTest, RegisterTraceLines) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    qk_read32_wait_ge_tv(0x50010004, 3, 4, 4, 0);
    qk_read32_wait_eq_tv(0x50010008, 1, 1, 0, 0);
    qk_wr_tv_dump_reg(0x5001000c, 0xdeadbeef, 0);
    qk_wr_tv_dump_sync(1);
    qk_wr_tv_dump_reg_pointer((volatile void *)(uintptr_t)0x7f1234567abcull, 0x42, 0);
    qk_wr_tv_dump_reg(0x12345678, 0x9abcdef0, 1);
    qk_read32_wait_ge_tv(0x1, 0xffffffff, 32, 0, 1);
    qk_read32_wait_eq_tv(0x20, 0, 8, 24, 2);
    qk_tv_gen_deinit(0);
    EXPECT_EQ(slurp(file("qkdnn_reg_0.dat")),
              "01_50010004_00000003\n"
              "01_00000007_00000004\n"
              "03_50010008_00000001\n"
              "03_00000000_00000000\n"
              "00_5001000c_deadbeef\n"
              "02_00000000_00000000\n"
              "00_34567abc_00000042\n");
    EXPECT_EQ(slurp(file("qkdnn_reg_host.dat")),
              "00_12345678_9abcdef0\n"
              "01_00000001_ffffffff\n"
              "01_0000001f_00000000\n"
              "03_00000020_00000000\n"
              "03_0000001f_00000018\n");
}

TEST_F(TvGenTest, CommandWordsAtEngineBases) {
    // A DMA system command (type 6 in bits 32..35): 16 bytes.
    uint32_t dma[24] = {0x12345670, 0x00000006, 0xaabbccdd, 0x01020304};
    for (int i = 4; i < 24; i++) dma[i] = 0xeeeeeeee;
    // A long tensor-engine command (bit 0 clear) of family 3 (bits 41..44): 128 bytes.
    uint32_t bd[32];
    for (int i = 0; i < 32; i++) bd[i] = 0x01010101u * (uint32_t)i;
    bd[0] = 0x10;
    bd[1] = 3u << 9;
    uint32_t gde[40];
    for (int i = 0; i < 40; i++) gde[i] = 0xa0000000u + (uint32_t)i;
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    dump_cmd(0, dma, 1);
    dump_cmd(0, bd, 0);
    dump_cmd(0, gde, 2);
    qk_tv_gen_deinit(0);

    std::string want =
        "00_58000000_12345670\n"
        "00_58000004_00000006\n"
        "00_58000008_aabbccdd\n"
        "00_5800000c_01020304\n";
    char line[32];
    for (uint32_t i = 0; i < 32; i++) {
        snprintf(line, sizeof(line), "00_%08x_%08x\n", 0x58001000u + 4 * i, bd[i]);
        want += line;
    }
    for (uint32_t i = 0; i < 40; i++) {
        snprintf(line, sizeof(line), "00_%08x_%08x\n", 0x02008000u + 4 * i, gde[i]);
        want += line;
    }
    std::string got = slurp(file("qkdnn_cmd_0.dat"));
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find("00_58001004_00000600\n"), std::string::npos);
}

TEST_F(TvGenTest, AuxiliaryEngineBases) {
    struct Case {
        int engine;
        uint32_t base;
        int words;
    } cases[] = {{3, 0x02009100, 36}, {4, 0x0200a100, 33}};
    uint32_t cmd[40] = {};
    for (const Case &c : cases) {
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        dump_cmd(0, cmd, c.engine);
        qk_tv_gen_deinit(0);
        std::string got = slurp(file("qkdnn_cmd_0.dat"));
        ASSERT_EQ(got.size(), (size_t)c.words * 21);
        char first[32], last[32];
        snprintf(first, sizeof(first), "00_%08x_00000000\n", c.base);
        snprintf(last, sizeof(last), "00_%08x_00000000\n", c.base + 4 * (c.words - 1));
        EXPECT_EQ(got.substr(0, 21), first);
        EXPECT_EQ(got.substr(got.size() - 21), last);
    }
}

TEST_F(TvGenTest, LaneMaskLines) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    qk_tv_dump_blane_mask(0, 0xffffffffffffffffull, 1);
    qk_tv_dump_blane_mask(0, 0x10, 0);
    qk_tv_dump_blane_mask(0, 0, 0);
    qk_tv_gen_deinit(0);
    EXPECT_EQ(slurp(file("qkdnn_blane_mask_o_0.dat")), "ffffffffffffffff\n");
    EXPECT_EQ(slurp(file("qkdnn_blane_mask_i_0.dat")), "10\n0\n");
}

// ---- host data --------------------------------------------------------------------------

TEST_F(TvGenTest, HostDataInBothForms) {
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        bool text;
        int is_output;
        const char *file;
        std::string want;
    } cases[] = {
        {true, 0, "qkdnn_host_data_i.dat", "04030201\n00000605\n"},
        {true, 1, "qkdnn_host_data_o.dat", "04030201\n00000605\n"},
        {false, 0, "qkdnn_host_data_i.dat", std::string("\x01\x02\x03\x04\x05\x06", 6)},
        {false, 1, "qkdnn_host_data_o.dat", std::string("\x01\x02\x03\x04\x05\x06", 6)},
    };
    for (const Case &c : cases) {
        if (c.text)
            text_form();
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        qk_tv_dump_host_data(data, c.is_output, 6);
        qk_tv_gen_deinit(0);
        EXPECT_EQ(slurp(file(c.file)), c.want) << c.file << " text " << c.text;
    }
}

TEST_F(TvGenTest, MemToFileInBothForms) {
    const uint32_t words[3] = {0x1, 0xabcdef12, 0xffffffff};
    struct Case {
        bool text;
        std::string want;
    } cases[] = {
        {true, "00000001\nabcdef12\nffffffff\n"},
        {false, std::string((const char *)words, 12)},
    };
    for (const Case &c : cases) {
        if (c.text)
            text_form();
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        FILE *f = fopen(file("m.dat").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        qk_dump_mem2file(words, 12, f);
        fclose(f);
        qk_tv_gen_deinit(0);
        EXPECT_EQ(slurp(file("m.dat")), c.want);
    }
}

// ---- local-memory dumps -------------------------------------------------------------------

void set_mask_bytes(local_mem *mask) {
    mask->mem_arr[0][0] = 0xff;
    mask->mem_arr[0][33] = 0xff;
    mask->mem_arr[1][2] = 0xfe;  // not a set byte
    mask->mem_arr[5][0x3ffff] = 0xff;
    memset(mask->mem_arr[63] + 32, 0xff, 32);
}

TEST_F(TvGenTest, IndexedTensorOutputDumpWithMaskAndHistory) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_running();
    local_mem *mask = get_local_mem_mask(0, 0);
    set_mask_bytes(mask);
    std::vector<uint8_t> history(kLocalBytes, 0);
    history_dump_buf_O[0][0] = history.data();
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 0, 1, 0, 3, mask);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              file("qkdnn_blocal_mem_o_mask_0_3.dat") + " 0\n");
    EXPECT_EQ(g_qk_blocal_o_file_mask[0], nullptr);  // closed again

    std::string image = slurp(file("qkdnn_blocal_mem_o_0_3.dat"));
    ASSERT_EQ(image.size(), kLocalBytes);
    EXPECT_EQ(memcmp(image.data(), lm.m.raw_ptr, kLocalBytes), 0);
    EXPECT_EQ(memcmp(history.data(), lm.m.raw_ptr, kLocalBytes), 0);

    std::vector<uint32_t> want(64 * 8192, 0);
    want[0 * 8192 + 0] = 1u << 0;
    want[0 * 8192 + 1] = 1u << 1;
    want[5 * 8192 + 8191] = 1u << 31;
    want[63 * 8192 + 1] = 0xffffffffu;
    std::string got = slurp(file("qkdnn_blocal_mem_o_mask_0_3.dat"));
    ASSERT_EQ(got.size(), want.size() * 4);
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size()), 0);
}

TEST_F(TvGenTest, IndexedDumpInTextForm) {
    text_form();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_running();
    local_mem *mask = get_local_mem_mask(1, 0);
    set_mask_bytes(mask);
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 1, 1, 0, 12, mask);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the DMA engine prints nothing
    std::string image = slurp(file("qkdnn_glocal_mem_o_0_12.dat"));
    EXPECT_TRUE(image == hex_lines(lm.m.raw_ptr, kLocalBytes));
    std::string mask_text = slurp(file("qkdnn_glocal_mem_o_mask_0_12.dat"));
    ASSERT_EQ(mask_text.size(), kLocalBytes * 2);
    std::string want(kLocalBytes * 2, '0');
    for (size_t i = 1; i < want.size(); i += 2) want[i] = '\n';
    for (size_t byte : {size_t(0), size_t(33), 5 * kLane + 0x3ffff})
        want[2 * byte] = '1';
    for (size_t b = 63 * kLane + 32; b < 63 * kLane + 64; b++) want[2 * b] = '1';
    EXPECT_TRUE(mask_text == want);
}

TEST_F(TvGenTest, IndexedDumpWithoutHistoryStillWritesItsFiles) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_word(0x01020304);
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 0, 1, 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(file("qkdnn_blocal_mem_o_0_0.dat")), kLocalBytes);
    EXPECT_EQ(fs::file_size(file("qkdnn_blocal_mem_o_mask_0_0.dat")), 0u);  // no mask memory
}

TEST_F(TvGenTest, IndexedInputDumpFileIsRemoved) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_running();
    std::vector<uint8_t> history(kLocalBytes, 0);
    history_dump_buf_I[0][1] = history.data();
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 1, 0, 0, 4, get_local_mem_mask(1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(file("qkdnn_glocal_mem_i_0_4.dat")));
    EXPECT_FALSE(fs::exists(file("qkdnn_glocal_mem_o_mask_0_4.dat")));
    EXPECT_EQ(memcmp(history.data(), lm.m.raw_ptr, kLocalBytes), 0);
}

// In fixed-input mode an indexed input dump reads its own, freshly created
// file: in text form that file has ended at once and nothing is loaded.
TEST_F(TvGenTest, IndexedInputDumpInFixedModeLoadsNothing) {
    text_form();
    create_files();
    enable_fixed_i_tv_mode();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_word(0x600d600d);
    std::vector<uint8_t> history(kLocalBytes, 0);
    history_dump_buf_I[0][0] = history.data();
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 0, 0, 0, 9, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The data file is ended\n");
    EXPECT_FALSE(fs::exists(file("qkdnn_blocal_mem_i_0_9.dat")));
    EXPECT_EQ(lm.lane(0)[0], 0x600d600du);
    EXPECT_EQ(lm.lane(63)[0xffff], 0x600d600du);
    EXPECT_EQ(history[0], 0);  // the history copy belongs to the dump path
}

TEST_F(TvGenTest, UnindexedLocalDumpsAndReload) {
    struct Case {
        bool text;
        int engine;
        int is_output;
        const char *file;
    } cases[] = {
        {false, 0, 0, "qkdnn_blocal_mem_i_0.dat"}, {false, 0, 1, "qkdnn_blocal_mem_o_0.dat"},
        {false, 1, 0, "qkdnn_glocal_mem_i_0.dat"}, {true, 1, 1, "qkdnn_glocal_mem_o_0.dat"},
        {true, 0, 0, "qkdnn_blocal_mem_i_0.dat"},
    };
    LocalMem lm;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.text)
            text_form();
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        lm.fill_running();
        std::vector<uint8_t> want(lm.m.raw_ptr, lm.m.raw_ptr + kLocalBytes);
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        qk_tv_io_localmem(&lm.m, c.engine, c.is_output, nullptr);
        for (int e = 2; e <= 5; e++) qk_tv_io_localmem(&lm.m, e, c.is_output, nullptr);  // nothing
        qk_tv_gen_deinit(0);
        std::string got = slurp(file(c.file));
        if (c.text)
            EXPECT_TRUE(got == hex_lines(want.data(), kLocalBytes));
        else
            EXPECT_TRUE(got == std::string(want.begin(), want.end()));
        if (c.is_output) continue;

        lm.fill_word(0);
        enable_fixed_i_tv_mode();
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        testing::internal::CaptureStdout();
        qk_tv_io_localmem(&lm.m, c.engine, 0, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        qk_tv_gen_deinit(0);
        disable_fixed_i_tv_mode();
        EXPECT_EQ(memcmp(lm.m.raw_ptr, want.data(), kLocalBytes), 0);
    }
}

TEST_F(TvGenTest, ShortLocalTextFileKeepsTheRest) {
    text_form();
    create_files();
    std::string content;
    for (int i = 0; i < 0x10000 + 2; i++) content += "0000000a\n";
    write_file(file("qkdnn_glocal_mem_i_0.dat"), content);
    LocalMem lm;
    lm.fill_word(0x5a5a5a5a);
    enable_fixed_i_tv_mode();
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    testing::internal::CaptureStdout();
    qk_tv_io_localmem(&lm.m, 1, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The data file is ended\n");
    uint64_t tens = 0, kept = 0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 0x10000; j++) {
            bool loaded = i == 0 || (i == 1 && j < 2);
            tens += loaded && lm.lane(i)[j] == 0xa;
            kept += !loaded && lm.lane(i)[j] == 0x5a5a5a5au;
        }
    EXPECT_EQ(tens, 0x10000u + 2);
    EXPECT_EQ(kept, 64u * 0x10000 - 0x10002);
}

// ---- fills ---------------------------------------------------------------------------------

bool zero_or_one(uint32_t w) { return w == 0 || w == 0x3f800000u; }

TEST_F(TvGenTest, WholeLocalMemoryPatterns) {
    LocalMem lm;
    qk_tv_init_localmem(&lm.m, 0, 0);
    uint64_t bad = 0;
    for (uint32_t i = 0; i < 64; i++)
        for (uint32_t j = 0; j < 0x10000; j++) bad += lm.lane((int)i)[j] != i * 0x10000 + j;
    EXPECT_EQ(bad, 0u);

    qk_tv_init_localmem(&lm.m, 20, 0xcafef00d);
    bad = 0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 0x10000; j++) bad += lm.lane(i)[j] != 0xcafef00du;
    EXPECT_EQ(bad, 0u);

    qk_tv_init_localmem(&lm.m, 2, 0);
    bad = 0;
    for (int i = 0; i < 64; i++)
        for (uint32_t j = 0; j < 0x10000; j++) {
            uint32_t want = j % 3 == 0 ? (j & 0xff) : j % 3 == 1 ? 999u : 0xffffffffu;
            bad += lm.lane(i)[j] != want;
        }
    EXPECT_EQ(bad, 0u);

    qk_tv_init_localmem(&lm.m, 3, 0);
    bad = 0;
    for (int i = 0; i < 64; i++)
        for (uint32_t j = 0; j < 0x10000; j += 3) {
            float f;
            memcpy(&f, &lm.lane(i)[j], 4);
            bad += !(f >= 1.0f && f < 256.0f);
            memcpy(&f, &lm.lane(i)[j + 2 < 0x10000 ? j + 2 : j], 4);
            bad += !(f >= 1.0f);
        }
    EXPECT_EQ(bad, 0u);

    qk_tv_init_localmem(&lm.m, 7, 0);
    bad = 0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 0x10000; j++) {
            float f;
            memcpy(&f, &lm.lane(i)[j], 4);
            bad += !(f >= 1.0f);
        }
    EXPECT_EQ(bad, 0u);
}

// Which words of which lanes a partial fill may change, and how.
TEST_F(TvGenTest, PartialLocalMemoryPatterns) {
    struct Case {
        int pattern, first, count, start, special, end;
        bool (*in_range)(int lane, int word);
        bool (*value_ok)(int lane, int word, uint32_t w);
    } cases[] = {
        // Lanes 62 to 66 wrap to 62, 63, 0, 1.
        {5, 100, 0x20, 62, 0, 66,
         [](int l, int j) { return (l >= 62 || l <= 1) && j >= 100 && j < 132; },
         [](int, int, uint32_t w) { return w == 0; }},
        // The count is clamped to the end of the lane: 16 words.
        {6, 0xfff0, 0x20, 3, 0, 5,
         [](int l, int j) { return (l == 3 || l == 4) && j >= 0xfff0; },
         [](int, int, uint32_t w) { return w == 0x3f800000u; }},
        // Count 0 is the whole lane.
        {4, 0, 0, 0, 0, 0, [](int, int) { return true; },
         [](int, int, uint32_t w) { return zero_or_one(w); }},
        {4, 0x8000, 0x10, 0, 0, 0, [](int, int j) { return j >= 0x8000 && j < 0x8010; },
         [](int, int, uint32_t w) { return zero_or_one(w); }},
        // Integer 0 in the first four words of the first lane.
        {9, 8, 16, 10, 0, 12, [](int l, int j) { return (l == 10 || l == 11) && j >= 8 && j < 24; },
         [](int l, int j, uint32_t w) { return l == 10 && j < 12 ? w == 0 : zero_or_one(w); }},
        // Zeros in the last four words of the special lane, compared before the wrap.
        {10, 0x100, 0x40, 60, 66, 68,
         [](int l, int j) { return (l >= 60 || l <= 3) && j >= 0x100 && j < 0x140; },
         [](int l, int j, uint32_t w) { return l == 2 && j >= 0x13c ? w == 0 : zero_or_one(w); }},
    };
    LocalMem lm;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        lm.fill_word(0xdeadbeef);
        qk_tv_init_part_localmem(&lm.m, c.pattern, c.first, c.count, c.start, c.special, c.end);
        uint64_t bad = 0, changed = 0;
        for (int i = 0; i < 64; i++)
            for (int j = 0; j < 0x10000; j++) {
                uint32_t w = lm.lane(i)[j];
                if (!c.in_range(i, j)) {
                    bad += w != 0xdeadbeefu;
                    continue;
                }
                changed++;
                bad += !c.value_ok(i, j, w);
            }
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(changed, 0u);
    }
}

TEST_F(TvGenTest, PartialFillOfWholeMemoryPatterns) {
    LocalMem lm;
    lm.fill_word(0xdeadbeef);
    qk_tv_init_part_localmem(&lm.m, 0, 5, 1, 0, 0, 1);  // pattern 0 ignores the range
    EXPECT_EQ(lm.lane(0)[0], 0u);
    EXPECT_EQ(lm.lane(63)[0xffff], 63u * 0x10000 + 0xffff);
    qk_tv_init_part_localmem(&lm.m, 20, 5, 1, 0, 0, 1);  // any other: random floats everywhere
    float f;
    memcpy(&f, &lm.lane(40)[123], 4);
    EXPECT_GE(f, 1.0f);
}

TEST_F(TvGenTest, BufferFills) {
    std::vector<uint32_t> buf(64, 0xabababab);
    qk_tv_init_mem(buf.data(), 4 * 40 + 2, 0);  // 40 whole words; the rest untouched
    for (uint32_t j = 0; j < 40; j++) EXPECT_EQ(buf[j], j);
    EXPECT_EQ(buf[40], 0xababababu);
    qk_tv_init_mem(buf.data(), 4 * 6, 2);
    const uint32_t want2[6] = {0, 999, 0xffffffff, 3, 999, 0xffffffff};
    for (int j = 0; j < 6; j++) EXPECT_EQ(buf[j], want2[j]);
}

float half_to_float(uint16_t h) {
    int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    float v = e == 0 ? std::ldexp((float)m, -24) : std::ldexp(1.0f + m / 1024.0f, e - 15);
    return (h & 0x8000) ? -v : v;
}

float f32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

bool random_value_ok(float f) { return f == 0.0f || (f >= 1.0f && f < 13.1f); }

TEST_F(TvGenTest, RandomElementKinds) {
    struct Case {
        int kind, modulus, width;
        bool (*ok)(uint32_t e);
    } cases[] = {
        {4, 0, 4, [](uint32_t e) { float f; memcpy(&f, &e, 4); return random_value_ok(f); }},
        {11, 0, 2, [](uint32_t e) { return random_value_ok(half_to_float((uint16_t)e)); }},
        {12, 0, 2, [](uint32_t e) { return random_value_ok(f32_from_bits(e << 16)); }},
        {13, 0, 1, [](uint32_t) { return true; }},
        {14, 0, 2, [](uint32_t) { return true; }},
        {16, 0, 4, [](uint32_t e) { return e <= 262140; }},
        {17, 7, 1, [](uint32_t e) { return e < 7; }},
        {18, 1000, 2, [](uint32_t e) { return e < 1000; }},
        {19, 100000, 4, [](uint32_t e) { return e < 100000; }},
        {99, 0, 4, [](uint32_t e) { return e <= (uint32_t)RAND_MAX; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<uint8_t> buf(4000 + 16, 0xab);
        qk_tv_init_mem_by_mask_index(buf.data(), 4000, c.kind, c.modulus);
        uint64_t bad = 0;
        for (size_t off = 0; off < 4000; off += (size_t)c.width) {
            uint32_t e = 0;
            memcpy(&e, &buf[off], (size_t)c.width);
            bad += !c.ok(e);
        }
        EXPECT_EQ(bad, 0u);
        for (size_t i = 4000; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xab) << i;
    }
}

TEST_F(TvGenTest, LengthNotAMultipleCutsTheLastElement) {
    struct Case {
        int kind;
        uint64_t len;
    } cases[] = {{19, 10}, {18, 5}, {19, 3}, {17, 4}};
    for (const Case &c : cases) {
        std::vector<uint8_t> buf(16, 0xab);
        qk_tv_init_mem_by_mask_index(buf.data(), c.len, c.kind, 1);  // modulus 1: all zero
        for (size_t i = 0; i < buf.size(); i++)
            EXPECT_EQ(buf[i], i < c.len ? 0 : 0xab) << c.kind << " " << i;
    }
}

TEST_F(TvGenTest, LocalMemoryRandomFillAtAnOffset) {
    LocalMem lm;
    lm.fill_word(0xdeadbeef);
    qk_tv_init_lmem_by_mask_index(&lm.m, 0x100, 0x42, 17, 1);
    uint64_t bad = 0;
    for (int i = 0; i < 64; i++) {
        const uint8_t *b = lm.m.mem_arr[i];
        for (size_t k = 0; k < kLane; k++) {
            bool in = k >= 0x100 && k < 0x142;
            uint8_t sentinel = (uint8_t)(0xdeadbeefu >> (8 * (k % 4)));
            bad += in ? b[k] != 0 : b[k] != sentinel;
        }
    }
    EXPECT_EQ(bad, 0u);
}

// ---- counters, masks, chart -------------------------------------------------------------------

TEST_F(TvGenTest, DumpCountersPerEngineAndDirection) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    struct Step {
        int type, out;
        uint32_t want;
    } steps[] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {5, 0, 1}, {1, 1, 1},
                 {0, 1, 2}, {4, 0, 1}, {5, 0, 2}, {2, 1, 1}, {3, 0, 1}};
    for (const Step &s : steps)
        EXPECT_EQ(get_localmem_cur_engine_dump_idx(s.type, 0, s.out), s.want)
            << s.type << " " << s.out;
    // Pairs (in, out) in the order BD, GDMA, type 5, GDE, SORT, NMS.
    const uint32_t want[12] = {2, 2, 0, 1, 2, 0, 0, 1, 1, 0, 1, 0};
    for (int i = 0; i < 12; i++) EXPECT_EQ(localmem_engine_id_dump_num[0][i], want[i]) << i;
    qk_tv_gen_deinit(0);
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EQ(get_localmem_cur_engine_dump_idx(0, 0, 0), 1u);
}

TEST_F(TvGenTest, MaskMemoriesPerEngine) {
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    EXPECT_EQ(get_local_mem_mask(0, 0), &local_mem_bdc_mask_arr[0]);
    EXPECT_EQ(get_local_mem_mask(1, 0), &local_mem_gdma_mask_arr[0]);
    for (int t = 2; t <= 5; t++) EXPECT_EQ(get_local_mem_mask(t, 0), nullptr) << t;
    for (int t = 0; t <= 1; t++) {
        local_mem *m = get_local_mem_mask(t, 0);
        ASSERT_EQ(m->count, 64);
        ASSERT_EQ(m->size_per_mem, 0x40000);
        EXPECT_EQ(m->bank_num, 16);
        uint64_t nonzero = 0;
        for (size_t i = 0; i < kLocalBytes; i++) nonzero += m->raw_ptr[i] != 0;
        EXPECT_EQ(nonzero, 0u);
    }
    qk_tv_gen_deinit(0);
    EXPECT_EQ(local_mem_bdc_mask_arr[0].raw_ptr, nullptr);
}

TEST_F(TvGenTest, OccupancyChart) {
    const std::string dash19(19, '-'), x19(19, 'x'), blank4(4, ' '), dash8(8, '-'), x8(8, 'x');
    struct Case {
        void (*draw)(FILE *);
        std::string want;
    } cases[] = {
        {[](FILE *f) { qkdnn_log_occupy_space(f, 2); },
         dash19 + blank4 + dash8 + blank4 + dash8},
        {[](FILE *f) { qkdnn_log_occupy_space(f, 0); }, dash19 + blank4},
        {[](FILE *f) { qkdnn_log_occupy_space(f, 1); }, dash19 + blank4 + dash8},
        // used 1, free 2, one row of three lines.
        {[](FILE *f) { qkdnn_log_channel_remain(f, 1, 2, 1, 3); },
         x19 + blank4 + x8 + blank4 + x8 + blank4 + x8 + "\n" +
             dash19 + blank4 + dash8 + blank4 + dash8 + blank4 + x8 + "\n" +
             dash19 + blank4 + dash8 + blank4 + dash8 + blank4 + x8 + "\n"},
        // Two rows of one line each.
        {[](FILE *f) { qkdnn_log_channel_remain(f, 0, 1, 2, 1); },
         x19 + blank4 + x8 + "\n" + x19 + blank4 + x8 + "\n"},
    };
    for (const Case &c : cases) {
        FILE *f = fopen(file("chart.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        c.draw(f);
        fclose(f);
        EXPECT_EQ(slurp(file("chart.txt")), c.want);
    }
}

// ---- bad input ----------------------------------------------------------------------------------

struct DeathCase {
    const char *name;
    void (*call)();
    const char *func;
    const char *expr;
    const char *info;
};

void init_node() { ASSERT_EQ(qk_tv_gen_init(0), 1); }

TEST_F(TvGenTest, BadArgumentsStop) {
    static LocalMem *lm = nullptr;
    LocalMem local;
    lm = &local;
    const DeathCase cases[] = {
        {"node 1 init", [] { qk_tv_gen_init(1); }, "qk_tv_gen_init",
         "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = 1"},
        {"node 1 image", [] { init_node(); qk_tv_io_mem(1, 0, 0, 0); }, "qk_tv_io_mem",
         "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = 1"},
        {"node 1 command", [] { uint32_t c[32] = {}; init_node(); dump_cmd(1, c, 0); }, "dump_cmd",
         "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = 1"},
        {"node 1 local", [] { init_node(); qk_tv_io_localmem_idx(&lm->m, 0, 1, 1, 2, nullptr); },
         "qk_tv_io_localmem_idx", "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = 1"},
        {"node -1 deinit", [] { qk_tv_gen_deinit(-1); }, "qk_tv_gen_deinit",
         "node_idx >= 0 && node_idx < MAX_NODECHIP_NUM", "node_idx = -1"},
        {"engine 6 image", [] { init_node(); qk_tv_io_mem(0, 6, 0, 0); }, "get_dump_context",
         "engine_id < 6", "engine_id = 6"},
        {"engine -1 image", [] { init_node(); qk_tv_io_mem(0, -1, 0, 0); }, "get_dump_context",
         "engine_id < 6", "engine_id = -1"},
        {"kind 7", [] { init_node(); qk_tv_io_mem(0, 0, 7, 0); }, "get_dump_context", "ctx",
         "get_dump_context: not support mem_type=7"},
        {"kind -1", [] { init_node(); qk_tv_io_mem(0, 0, -1, 1); }, "get_dump_context", "ctx",
         "get_dump_context: not support mem_type=-1"},
        {"mem2file 6 bytes", [] { init_node(); qk_dump_mem2file("abcdef", 6, g_qkdnn_log_file[0]); },
         "qk_dump_mem2file", "len % sizeof(float) == 0", "none."},
        {"command engine 5", [] { uint32_t c[32] = {}; init_node(); dump_cmd(0, c, 5); }, "dump_cmd",
         "0", "none."},
        {"counter type 6", [] { get_localmem_cur_engine_dump_idx(6, 0, 0); },
         "get_localmem_cur_engine_dump_idx", "0", "none."},
        {"mask type 6", [] { get_local_mem_mask(6, 0); }, "get_local_mem_mask", "0", "none."},
        {"local engine 2", [] { init_node(); qk_tv_io_localmem_idx(&lm->m, 2, 1, 0, 1, nullptr); },
         "qk_tv_io_localmem_idx", "0", "none."},
        {"local engine 7", [] { init_node(); qk_tv_io_localmem(&lm->m, 7, 1, nullptr); },
         "qk_tv_io_localmem_idx", "0", "none."},
        {"pattern 4 too long", [] { qk_tv_init_part_localmem(&lm->m, 4, 0, 0x10000, 0, 0, 1); },
         "qk_tv_init_part_localmem", "init_len < LOCAL_MEM_SIZE / 4", "init len too large\r"},
        {"pattern 10 negative", [] { qk_tv_init_part_localmem(&lm->m, 10, 0, -1, 0, 0, 1); },
         "qk_tv_init_part_localmem", "init_len < LOCAL_MEM_SIZE / 4", "init len too large\r"},
        {"modulus 0", [] { uint8_t b[8]; qk_tv_init_mem_by_mask_index(b, 8, 17, 0); },
         "qk_tv_init_mem_by_mask_index", "mask_index_mod > 0", "modulus = 0"},
        {"lmem past lane", [] { qk_tv_init_lmem_by_mask_index(&lm->m, 0x3fff0, 0x20, 4, 0); },
         "qk_tv_init_lmem_by_mask_index", "offset + len <= LOCAL_MEM_SIZE",
         "offset = 0x3fff0, len = 0x20"},
        {"small local memory", [] {
             local_mem small{};
             alloc_local_mem(&small, 8, 0x40000, 16);
             qk_tv_init_localmem(&small, 0, 0);
         },
         "qk_tv_init_localmem", "mem->count == NPU_NUM && mem->size_per_mem == LOCAL_MEM_SIZE",
         "none."},
        {"image before init", [] { qk_tv_io_mem(0, 0, 0, 1); }, "qk_tv_io_mem", "dump_file",
         "file not opened"},
        {"trace before init", [] { qk_wr_tv_dump_reg(0, 0, 0); }, "qk_wr_tv_dump_reg",
         "g_qkdnn_reg_file[node_idx]", "file not opened"},
    };
    for (const DeathCase &c : cases) {
        EXPECT_EXIT(QK_DEATH(c.call()), testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, c.func, "[0-9]+", c.expr, c.info))
            << c.name;
    }
}

TEST_F(TvGenTest, OverlongLogPathStops) {
    setenv("TV_GEN_LOG_PATH", std::string(3000, 'a').c_str(), 1);
    EXPECT_EXIT(QK_DEATH(qk_tv_gen_init(0)), testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "qk_tv_gen_init", "[0-9]+",
                                   "strlen(path) + longest file name < sizeof(path_int)",
                                   "prefix too long, at most 2006 bytes fit"));
}

TEST_F(TvGenTest, LongestPrefixThatFitsWorks) {
    // 2006 bytes with the separator, in directory names short enough for the file system.
    std::string longest = dir_ + "/";
    while (longest.size() < 2006) {
        size_t remaining = 2006 - longest.size();
        longest += std::string(remaining <= 201 ? remaining - 1 : 200, 'd') + "/";
    }
    ASSERT_EQ(longest.size(), 2006u);
    fs::create_directories(longest);
    setenv("TV_GEN_LOG_PATH", longest.c_str(), 1);
    ASSERT_EQ(qk_tv_gen_init(0), 1);
    LocalMem lm;
    lm.fill_word(1);
    testing::internal::CaptureStdout();
    qk_tv_io_localmem_idx(&lm.m, 1, 1, 0, -2147483647 - 1, nullptr);
    testing::internal::GetCapturedStdout();
    std::string name = longest + "qkdnn_glocal_mem_o_mask_0_-2147483648.dat";
    EXPECT_EQ(name.size(), 2047u);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::file_size(longest + "qkdnn_glocal_mem_o_0_-2147483648.dat"), kLocalBytes);
}

}  // namespace

}  // namespace qet9k_cmodel_qk_tv_gen_util_test
