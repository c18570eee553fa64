#ifndef QK_TESTS_RECORDER_HELPERS_H
#define QK_TESTS_RECORDER_HELPERS_H

// A host-side recording set-up (counters, vectors, text streams in memory)
// attached to the recorder for the life of the object, and a guard that
// restores the process-wide switches a test changes.

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "common_def.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace qk_test {

// Restores the recording, model and command-profiling switches.
class SwitchGuard {
public:
    SwitchGuard()
        : store_(get_store_cmd_enable()),
          model_(get_atomic_cmodel_enable()),
          profile_(get_enable_profile()),
          profile_file_(get_profile_file()) {}
    ~SwitchGuard() {
        if (store_) allow_store_cmd(); else forbid_store_cmd();
        if (model_) use_atomic_cmodel(); else forbid_atomic_cmodel();
        if (profile_ != get_enable_profile() || profile_file_ != get_profile_file()) {
            fflush(stdout);
            enable_profile(profile_, profile_file_);
        }
    }

private:
    int store_, model_;
    bool profile_;
    FILE *profile_file_;
};

// Text written to an in-memory stream.
class MemStream {
public:
    MemStream() { fp = open_memstream(&buf_, &len_); }
    ~MemStream() {
        fclose(fp);
        free(buf_);
    }
    std::string text() {
        fflush(fp);
        return std::string(buf_, len_);
    }
    FILE *fp;

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
};

// Everything a host hands the recorder, in group 1 with empty length vectors.
struct Recording {
    int32_t bd_total = 0, gdma_total = 0, groupnum = 1;
    std::vector<uint32_t> bd_group{0}, gdma_group{0};
    std::vector<uint32_t> bd_len, gdma_len;
    std::vector<uint32_t> bd_words, gdma_words;
    MemStream bd_text, gdma_text;
    cmd_id_node node{};

    explicit Recording(bool files = true, bool buffers = true) {
        set_total_id_ptr(&gdma_total, &bd_total, &node, &gdma_group, &bd_group, &groupnum);
        set_cmd_len_ptr(&gdma_len, &bd_len);
        set_cmd_file_ptr(files ? gdma_text.fp : nullptr, files ? bd_text.fp : nullptr);
        set_cmd_buffer_ptr(buffers ? &gdma_words : nullptr, buffers ? &bd_words : nullptr);
    }
    ~Recording() {
        set_total_id_ptr(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        set_cmd_len_ptr(nullptr, nullptr);
        set_cmd_file_ptr(nullptr, nullptr);
        set_cmd_buffer_ptr(nullptr, nullptr);
    }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
};

// A recorded command stream pair, closed with the end commands.
struct recorded_streams {
    std::vector<uint32_t> bd, gdma;
    uint32_t bd_id = 0, gdma_id = 0;  // the end commands' ids
    uint32_t bd_bytes() const { return (uint32_t)bd.size() * 4; }
    uint32_t gdma_bytes() const { return (uint32_t)gdma.size() * 4; }
};

// Records what issue encodes with the recorder's own id record, the model
// off, and closes the group with the end commands.
inline recorded_streams record_streams(const std::function<void(cmd_id_node *)> &issue) {
    SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    Recording rec(false, true);
    issue(&rec.node);
    store_cmd_end();
    return {rec.bd_words, rec.gdma_words, rec.node.bd_cmd_id, rec.node.gdma_cmd_id};
}

// The same for what issue does through the kernel interface, with its ids.
inline recorded_streams record_kernel_streams(const std::function<void()> &issue) {
    SwitchGuard guard;
    forbid_atomic_cmodel();
    allow_store_cmd();
    Recording rec(false, true);
    tpu_initialize();
    issue();
    tpu_get_id_node(&rec.node);
    store_cmd_end();
    tpu_initialize();
    return {rec.bd_words, rec.gdma_words, rec.node.bd_cmd_id, rec.node.gdma_cmd_id};
}

inline int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace qk_test

#endif
