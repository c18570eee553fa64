// Command-line runner of the chip model.
//
//   qk_runner demo     initialise node 0, move a pattern through global memory,
//                      check it and the local-memory fill, shut down.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "cmodel_memory.h"

namespace {

constexpr uint64_t kGlobalMemSize = 64ull << 20;

int run_demo() {
    if (cmodel_init(0, kGlobalMemSize) != 0) {
        printf("demo: cmodel_init failed\n");
        return 1;
    }
    const uint64_t len = 1 << 20;
    std::vector<uint8_t> in(len), out(len, 0);
    for (uint64_t i = 0; i < len; i++) in[i] = (uint8_t)(i * 131 + 7);
    const uint64_t addr = GLOBAL_MEM_START_ADDR + kGlobalMemSize - len;
    host_dma_copy_s2d_cmodel(addr, in.data(), len, 0);
    host_dma_copy_d2s_cmodel(out.data(), addr, len, 0);
    bool copy_ok = memcmp(in.data(), out.data(), len) == 0;

    uint64_t bad_words = 0;
    for (int lane = 0; lane < NPU_NUM; lane++) {
        const uint32_t *w = (const uint32_t *)get_local_memaddr_by_node(0, lane);
        for (int i = 0; i < LOCAL_MEM_SIZE / 4; i++) bad_words += w[i] != 0xdeadbeef;
    }
    cmodel_deinit(0);
    printf("demo: global memory %llu MiB, copied %llu bytes: %s; local memory %d lanes: %s\n",
           (unsigned long long)(kGlobalMemSize >> 20), (unsigned long long)len,
           copy_ok ? "ok" : "MISMATCH", NPU_NUM, bad_words == 0 ? "ok" : "BAD FILL");
    return copy_ok && bad_words == 0 ? 0 : 1;
}

void usage() { printf("usage: qk_runner demo\n"); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    if (strcmp(argv[1], "demo") == 0) return run_demo();
    usage();
    return 2;
}
