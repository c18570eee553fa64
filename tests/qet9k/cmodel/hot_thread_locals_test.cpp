// The thread-locals every command reads: the current node index, the
// encoder's records and the engine thread's host arrays. Each belongs to
// its thread, and the library's thread-local block stays small enough for a
// late load.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "cmodel_memory.h"
#include "common/sanitized_build.h"
#include "common/shared_library.h"
#include "gen_cmd_utils.h"
#include "atomic_aux_common.h"
#include "atomic_mm.h"
#include "model_host_arrays.h"

namespace qet9k_cmodel_hot_thread_locals_test {

namespace {

using qk::model::command_arrays;

// Size of the thread-local block of the loaded object whose path ends in
// name, or -1 when none is loaded.
int64_t tls_block_bytes(const char *name) {
    struct query {
        const char *name;
        int64_t bytes;
    } q = {name, -1};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            query *q = (query *)data;
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            const std::string want = q->name;
            if (path.size() < want.size() ||
                path.compare(path.size() - want.size(), want.size(), want) != 0)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; i++)
                if (info->dlpi_phdr[i].p_type == PT_TLS)
                    q->bytes = (int64_t)info->dlpi_phdr[i].p_memsz;
            if (q->bytes < 0) q->bytes = 0;
            return 1;
        },
        &q);
    return q.bytes;
}

TEST(HotThreadLocals, LateLoadFindsRoomForTheLibrarysBlock) {
    const std::string lib = qk_test::shared_library_path();
    ASSERT_FALSE(lib.empty());
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // The room the C library keeps for objects loaded late is 512 bytes by
    // default; the variables read in the initial-exec model need their
    // object's whole block there.
    const int64_t bytes = tls_block_bytes("/libqet9k.so");
    EXPECT_GE(bytes, 0);
    EXPECT_LE(bytes, 512);
    // Left open: unloading would run the library's exit handlers twice over.
}

TEST(HotThreadLocals, NodeIndexIsTheThreadsOwn) {
    set_cur_nodechip_idx(0);
    int seen_in_thread = -1, seen_after = -1;
    std::thread t([&] {
        seen_after = qk::cur_node_idx_unchecked();  // a new thread starts at node 0
        set_cur_nodechip_idx(3);
        seen_in_thread = qk::cur_node_idx_unchecked();
    });
    t.join();
    EXPECT_EQ(seen_after, 0);
    EXPECT_EQ(seen_in_thread, 3);
    EXPECT_EQ(qk::cur_node_idx_unchecked(), 0);
}

TEST(HotThreadLocals, EncoderRecordsAreTheThreadsOwn) {
    using getter = gen_cmd_t *(*)();
    const struct {
        const char *name;
        getter get;
        uint32_t words;
    } records[] = {{"bd", qk::bd_gen_cmd, 32},     {"gdma", qk::gdma_gen_cmd, 24},
                   {"sort", qk::sort_gen_cmd, 36}, {"gde", qk::gde_gen_cmd, 40},
                   {"nms", qk::nms_gen_cmd, 33}};
    for (const auto &r : records) {
        gen_cmd_t *mine = r.get();
        EXPECT_EQ(r.get(), mine) << r.name;  // the same record on every call
        EXPECT_EQ(mine->word_num, r.words) << r.name;
        EXPECT_EQ(mine->cur_buf, nullptr) << r.name;
        gen_cmd_t *other = nullptr;
        uint32_t other_words = 0;
        std::thread t([&] {
            other = r.get();
            other_words = other->word_num;
        });
        t.join();
        EXPECT_NE(other, mine) << r.name;
        EXPECT_EQ(other_words, r.words) << r.name;
    }
    // The five records of one thread are five.
    for (size_t i = 0; i < std::size(records); i++)
        for (size_t j = i + 1; j < std::size(records); j++)
            EXPECT_NE(records[i].get(), records[j].get()) << records[i].name << records[j].name;
}

// A command's array in slot, elems bytes, filled with a mark so that an
// overrun would show under the address sanitizer.
void *use(command_arrays &a, int slot, uint64_t bytes) {
    void *p = a.get(slot, bytes, 1);
    memset(p, 0x5a, bytes < 4096 ? bytes : 4096);
    return p;
}

TEST(HotThreadLocals, HostArraysKeepSmallSlotsAndReleaseLargeOnes) {
    std::thread t([] {
        void *small = nullptr, *large = nullptr;
        {
            command_arrays a("path", "first");
            small = use(a, 0, 1000);
            void *refit = use(a, 0, 1000);
            // Fits: the same array (each request gets its exact size under
            // the sanitizers).
            if (!qk_test::sanitized_build()) {
                EXPECT_EQ(refit, small);
            }
            small = refit;
        }
        {
            // Another command using a different slot; slot 0 is not touched.
            command_arrays a("path", "second");
            large = use(a, 5, (65ull << 20));
            EXPECT_NE(large, small);
        }
        command_arrays a("path", "third");
        void *again = use(a, 0, 800);
        void *after_large = use(a, 5, 100);
        if (!qk_test::sanitized_build()) {
            // Small arrays stay with the thread; one above 64 MB went back.
            EXPECT_EQ(again, small);
            EXPECT_NE(after_large, large);
        }
        // Every slot at once.
        for (int slot = 0; slot < qk::model::kHostArraySlots; slot++) use(a, slot, 64 + slot);
    });
    t.join();
}

// The auxiliary models' arrays come from blocks the thread keeps: a later
// command's arrays, taken in the same order, are the same blocks, and a block
// above 64 MB goes back when its array goes.
TEST(HotThreadLocals, AuxArraysReuseTheThreadsBlocksInStackOrder) {
    using qk::model::aux_array;
    std::thread t([] {
        const bool kept = !qk_test::sanitized_build();
        uint32_t *first = nullptr, *second = nullptr;
        uint8_t *large = nullptr;
        {
            aux_array<uint32_t> a(1000, "path", "first"), b(300, "path", "first");
            memset(a.data(), 0x5a, 4000);
            memset(b.data(), 0x5a, 1200);
            first = a.data(), second = b.data();
            EXPECT_NE(first, second);
            {
                aux_array<uint8_t> big(65ull << 20, "path", "first");
                memset(big.data(), 0x5a, 4096);
                large = big.data();
            }
        }
        {
            aux_array<uint32_t> a(900, "path", "second"), b(300, "path", "second");
            aux_array<uint8_t> c(100, "path", "second");
            memset(a.data(), 0x5a, 3600);
            memset(c.data(), 0x5a, 100);
            if (kept) {
                EXPECT_EQ(a.data(), first);
                EXPECT_EQ(b.data(), second);
                EXPECT_NE(c.data(), large);
            }
        }
        // A larger request than a block holds gets a block of its size.
        aux_array<uint64_t> grown(5000, "path", "third");
        memset(grown.data(), 0x5a, 40000);
        // Every block at once.
        std::vector<std::unique_ptr<aux_array<uint8_t>>> all;
        for (int i = 1; i < qk::model::kKeptBuffers; i++) {
            all.push_back(std::make_unique<aux_array<uint8_t>>(64 + i, "path", "fourth"));
            memset(all.back()->data(), 0x5a, 64 + i);
        }
        while (!all.empty()) all.pop_back();
    });
    t.join();
}

// The matrix models' command buffers, the auxiliary arrays and the
// convolution cores' scratch come from the one table of the thread: held at
// once they are distinct, and taken again in the same order by a later
// command they are the same buffers. A command's own slots stay apart.
TEST(HotThreadLocals, BuffersTakenInOrderShareTheThreadsTable) {
    using qk::model::aux_array;
    using qk::model::kept_buffer;
    using qk::model::mm_buffers;
    std::thread t([] {
        const bool kept = !qk_test::sanitized_build();
        auto take_all = [](std::vector<void *> &seen) {
            auto mark = [&](void *p, size_t bytes) {
                memset(p, 0x5a, bytes);
                seen.push_back(p);
            };
            command_arrays arrays("path", "command");
            mark(arrays.get(0, 512, 1), 512);
            mm_buffers outer("path", "mm");
            mark(outer.get(100, 4, true), 400);
            aux_array<uint16_t> aux(300, "path", "aux");
            mark(aux.data(), 600);
            {
                mm_buffers inner("path", "mm");
                mark(inner.get(50, 8), 400);
                mark(inner.get(7, 1, true), 7);
            }
            kept_buffer scratch;
            mark(scratch.take(300), 300);
            // A holder that takes again gives its buffer back first.
            mark(scratch.take(200), 200);
        };
        std::vector<void *> first, second;
        take_all(first);
        take_all(second);
        const std::vector<size_t> distinct = {0, 1, 2, 3, 4};
        for (size_t i : distinct) {
            for (size_t j : distinct) {
                if (i < j) {
                    EXPECT_NE(first[i], first[j]) << i << " " << j;
                }
            }
        }
        if (kept) {
            EXPECT_EQ(first, second);
            // The inner holder's buffers went back before the scratch was
            // taken: it gets the first of them.
            EXPECT_EQ(first[5], first[3]);
            EXPECT_EQ(first[6], first[5]);
        }
        // Zero-filled where asked.
        mm_buffers again("path", "mm");
        const uint8_t *z = (const uint8_t *)again.get(300, 1, true);
        for (int i = 0; i < 300; i++) ASSERT_EQ(z[i], 0) << i;
    });
    t.join();
}

}  // namespace

}  // namespace qet9k_cmodel_hot_thread_locals_test
