// Whole-memory test-vector images of a 256 MiB global memory: dump and reload
// in text and binary form, in megabytes of memory per second ("MB/s").
//
//   text image dump MB/s    written to the null device (the formatting is the cost)
//   binary image dump MB/s  written to a real file in a fresh temporary directory,
//                           the file truncated (untimed) before every dump
//   image load MB/s         read back in fixed-input mode from a RAM-backed directory
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cmodel_memory.h"
#include "qk_tv_gen_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImageSize = 256ull << 20;

// A fresh directory, in RAM where the host has one; removed at the end.
class BenchDir {
public:
    BenchDir() {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "qk_tv_bench_XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~BenchDir() {
        if (!path_.empty()) fs::remove_all(path_);
    }
    bool ok() const { return !path_.empty(); }
    std::string prefix() const { return path_ + "/"; }

private:
    std::string path_;
};

// Points the generator at dir in the given form and starts node 0.
bool start(const BenchDir &dir, bool text) {
    if (text)
        setenv("QK_TV_GEN_DUMP_BIN", "0", 1);
    else
        unsetenv("QK_TV_GEN_DUMP_BIN");
    snprintf(path_int, sizeof(path_int), "%s", dir.prefix().c_str());
    return qk_tv_gen_init(0) == 1;
}

void fill_global() {
    uint32_t *g = (uint32_t *)get_global_memaddr(0);
    for (uint64_t i = 0; i < kImageSize / 4; i++) g[i] = (uint32_t)(i * 2654435761u);
}

void report(benchmark::State &state) {
    state.counters["MB/s"] = benchmark::Counter(
        (double)state.iterations() * (double)kImageSize / 1e6, benchmark::Counter::kIsRate);
}

void image_dump(benchmark::State &state, bool text) {
    BenchDir dir;
    if (!dir.ok() || cmodel_init(0, kImageSize) != 0) {
        state.SkipWithError("cannot set up");
        return;
    }
    fill_global();
    // The text image of engine 0 lands on the null device; the binary image
    // in a file, reopened (and so truncated) before every dump, so that
    // every timed dump writes all its bytes to a file of its own.
    if (text) fs::create_symlink("/dev/null", dir.prefix() + "qkdnn_bddr_o_0.dat");
    if (!start(dir, text)) {
        state.SkipWithError("cannot start the generator");
    } else {
        for (auto _ : state) {
            if (!text) {
                state.PauseTiming();
                qk_tv_gen_deinit(0);
                start(dir, text);
                state.ResumeTiming();
            }
            qk_tv_io_mem(0, 0, 0, 1);
        }
        report(state);
    }
    qk_tv_gen_deinit(0);
    cmodel_deinit(0);
    path_int[0] = '\0';
}

void image_load(benchmark::State &state, bool text) {
    BenchDir dir;
    if (!dir.ok() || cmodel_init(0, kImageSize) != 0) {
        state.SkipWithError("cannot set up");
        return;
    }
    fill_global();
    disable_fixed_i_tv_mode();
    bool ok = start(dir, text) && qk_tv_io_mem(0, 0, 0, 0) == 1;
    qk_tv_gen_deinit(0);
    enable_fixed_i_tv_mode();
    if (!ok) state.SkipWithError("cannot write the image");
    for (auto _ : state) {
        if (!ok) break;
        state.PauseTiming();
        start(dir, text);  // opens the input image from its start
        state.ResumeTiming();
        qk_tv_io_mem(0, 0, 0, 0);
        state.PauseTiming();
        qk_tv_gen_deinit(0);
        state.ResumeTiming();
    }
    if (ok) report(state);
    disable_fixed_i_tv_mode();
    cmodel_deinit(0);
    path_int[0] = '\0';
}

void BM_text_image_dump(benchmark::State &state) { image_dump(state, true); }
void BM_text_image_load(benchmark::State &state) { image_load(state, true); }
void BM_binary_image_dump(benchmark::State &state) { image_dump(state, false); }
void BM_binary_image_load(benchmark::State &state) { image_load(state, false); }

}  // namespace

BENCHMARK(BM_text_image_dump)->Name("text image dump MB/s")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_text_image_load)->Name("text image load MB/s")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_binary_image_dump)->Name("binary image dump MB/s")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_binary_image_load)->Name("binary image load MB/s")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
