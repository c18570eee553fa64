// The test-vector generator around a request served end to end: the host
// dumps global memory as the DMA engine's input image, posts a word copy
// (id 2) through the ring with the host runtime, polls, and dumps global
// memory as the output image. Read back word by word, the two images differ
// in exactly the copied destination range, which holds the source words.
// labels: memory
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base_def.h"
#include "nodechip_dma.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "qk_tv_gen_util.h"

namespace host_tv_gen_end_to_end_test {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t kWords = kMem / 4;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;

// An environment variable as it was, put back by restore().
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

// The whole file, read in one block (the suites' code runs unoptimised under
// the address sanitizer, where a character iterator over 36 MiB took most of
// the suite's time).
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string s;
    if (!in) return s;
    s.resize((size_t)in.tellg());
    in.seekg(0);
    in.read(s.data(), (std::streamsize)s.size());
    EXPECT_EQ((size_t)in.gcount(), s.size()) << path;
    return s;
}

// The words of an image file: raw little-endian words, or one "%08x" line
// per word.
std::vector<uint32_t> image_words(const std::string &path, bool text) {
    const std::string s = slurp(path);
    std::vector<uint32_t> w;
    if (!text) {
        w.resize(s.size() / 4);
        if (!w.empty()) memcpy(w.data(), s.data(), w.size() * 4);
        return w;
    }
    w.reserve(s.size() / 9);
    for (size_t at = 0; at + 9 <= s.size(); at += 9) {
        EXPECT_EQ(s[at + 8], '\n') << "line " << at / 9;
        const std::string token = s.substr(at, 8);
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(token.c_str(), &end, 16);
        EXPECT_TRUE(errno == 0 && end == token.c_str() + 8) << "line " << at / 9 << ": " << token;
        w.push_back((uint32_t)v);
    }
    EXPECT_EQ(s.size() % 9, 0u);
    return w;
}

// Word i of global memory before the request: an odd multiplier keeps every
// word distinct, so no copied word equals the one it replaces.
uint32_t pattern(uint64_t i) { return (uint32_t)(i * 2654435761u + 0x5a5a0001u); }

class TvGenEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qk_tv_e2e_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("TV_GEN_LOG_PATH", (dir_ + "/").c_str(), 1);
        path_int[0] = '\0';  // take the prefix from the environment
        disable_fixed_i_tv_mode();
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        opened_ = true;
    }

    void TearDown() override {
        qk_tv_gen_deinit(0);  // closes whatever a failed case left open
        if (opened_) qk_host_close(0);
        path_int[0] = '\0';
        bin_.restore();
        log_path_.restore();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Every word of global memory set to its pattern.
    static void fill_global() {
        std::vector<uint32_t> w(kWords);
        for (uint64_t i = 0; i < kWords; i++) w[i] = pattern(i);
        ASSERT_EQ(qk_host_s2d(0, G, w.data(), kMem), 0);
    }

    std::string file(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
    bool opened_ = false;
    EnvSave bin_{"QK_TV_GEN_DUMP_BIN"};
    EnvSave log_path_{"TV_GEN_LOG_PATH"};
};

TEST_F(TvGenEndToEnd, ImagesAroundACopyRequestDifferInTheCopiedRange) {
    struct copy_case {
        const char *name;
        bool text;            // QK_TV_GEN_DUMP_BIN=0, else unset
        uint64_t src, dst;    // word indices into global memory
        uint32_t count;       // words
    };
    const copy_case cases[] = {
        {"text, forward", true, 0x80000, 0x1234, 0x1001},
        {"binary, to a higher address", false, 0x4000, 0x300000, 0x2a7},
        {"text, up to the last word", true, 0x100, kWords - 0x40, 0x40},
        {"binary, one word at 0", false, kWords - 1, 0, 1},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text)
            setenv("QK_TV_GEN_DUMP_BIN", "0", 1);
        else
            unsetenv("QK_TV_GEN_DUMP_BIN");
        fill_global();
        ASSERT_EQ(qk_tv_gen_init(0), 1);
        ASSERT_EQ(qk_tv_io_mem(0, 1, 0, 0), 1);  // global memory, DMA engine, input
        qk_api_memcpy_t rec = {};
        rec.src_global_offset = G + c.src * 4;
        rec.dst_global_offset = G + c.dst * 4;
        rec.count = c.count;
        EXPECT_EQ(qk_host_request(0, QK_API_ID_MEM_CPY, &rec, sizeof(rec)), 0);
        ASSERT_EQ(qk_tv_io_mem(0, 1, 0, 1), 1);  // output
        qk_tv_gen_deinit(0);

        const std::vector<uint32_t> in = image_words(file("qkdnn_gddr_i_0.dat"), c.text);
        const std::vector<uint32_t> out = image_words(file("qkdnn_gddr_o_0.dat"), c.text);
        ASSERT_EQ(in.size(), kWords);
        ASSERT_EQ(out.size(), kWords);
        for (uint64_t i = 0; i < kWords; i++) ASSERT_EQ(in[i], pattern(i)) << "input word " << i;
        uint64_t differ = 0;
        for (uint64_t i = 0; i < kWords; i++) {
            const bool copied = i >= c.dst && i < c.dst + c.count;
            const uint32_t expected = copied ? pattern(c.src + (i - c.dst)) : pattern(i);
            ASSERT_EQ(out[i], expected) << "output word " << i;
            if (out[i] != in[i]) differ++;
        }
        EXPECT_EQ(differ, c.count);
    }
}

}  // namespace

}  // namespace host_tv_gen_end_to_end_test
