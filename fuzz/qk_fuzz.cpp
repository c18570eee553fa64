// The fuzz driver: seeded campaigns over six targets (ring messages, routed
// records, prebuilt streams, raw command words, named kernels, profile
// requests), each case in a fresh child process of this program, judged by
// how it ends. Failing cases are saved as reproducer files.
//
//   qk_fuzz --short                      fixed-seed campaign over all targets
//   qk_fuzz --seed 7 --duration 1200 --switch off --jobs 3
//   qk_fuzz --replay fuzz-out/repro/ring-....case
//   qk_fuzz --run-case FILE              the child's side, in this process
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_case.h"
#include "fuzz_classify.h"

namespace {

using namespace qk_fuzz;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QK_FUZZ_SANITIZED 1
#endif
#endif
#ifndef QK_FUZZ_SANITIZED
#define QK_FUZZ_SANITIZED 0
#endif

// Time limit of one case: generous, above all under the sanitizers, where a
// legitimate command over a large tensor can take tens of seconds on a
// loaded machine. A slow case is not a hang.
constexpr double kDefaultTimeLimit = QK_FUZZ_SANITIZED ? 300.0 : 120.0;

// A refusal should come before the work it refuses: one that ended more
// than a second after its last message was posted is listed as slow, for an
// earlier check of its extents. A case that posts no message is timed whole
// (process start and node set-up included, which the sanitizers slow).
constexpr double kSlowRefusal = 1.0;
constexpr double kSlowCase = QK_FUZZ_SANITIZED ? 3.0 : 1.5;


struct options {
    uint64_t seed = 1;
    uint64_t cases = 600;
    double duration = 0;  // seconds; 0: run `cases` cases
    int jobs = 2;
    double time_limit = kDefaultTimeLimit;
    std::vector<int> targets;
    int switch_mode = 2;  // 0 off, 1 on, 2 both
    int record_mode = 1;  // 0 never, 1 some cases, 2 always
    std::string out_dir = "fuzz-out";
    std::string replay, run_case_file;
    bool stats = false;  // print the most frequent refusals per target
    bool sweep = false;  // first a records case per routed id and switch setting
};

void usage() {
    puts("usage: qk_fuzz [--short] [--seed N] [--cases N | --duration SECONDS] [--jobs N]\n"
         "               [--time-limit SECONDS] [--targets ring,records,streams,commands,kernels,profile]\n"
         "               [--switch on|off|both] [--record-only never|some|always] [--out DIR] [--stats]\n"
         "               [--sweep]\n"
         "       qk_fuzz --replay FILE\n"
         "       qk_fuzz --run-case FILE");
}

bool parse(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--short") {
            o->seed = 20261214;
            o->cases = 360;
            o->duration = 0;
            o->jobs = 2;
            o->sweep = true;
        } else if (a == "--seed" && (v = next())) {
            o->seed = strtoull(v, nullptr, 0);
        } else if (a == "--cases" && (v = next())) {
            o->cases = strtoull(v, nullptr, 0);
        } else if (a == "--duration" && (v = next())) {
            o->duration = atof(v);
        } else if (a == "--jobs" && (v = next())) {
            o->jobs = atoi(v) > 0 ? atoi(v) : 1;
        } else if (a == "--time-limit" && (v = next())) {
            o->time_limit = atof(v);
        } else if (a == "--targets" && (v = next())) {
            std::string list = v;
            size_t pos = 0;
            while (pos <= list.size()) {
                const size_t comma = list.find(',', pos);
                const std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                const int t = target_by_name(name);
                if (t < 0) {
                    fprintf(stderr, "qk_fuzz: unknown target '%s'\n", name.c_str());
                    return false;
                }
                o->targets.push_back(t);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--switch" && (v = next())) {
            o->switch_mode = !strcmp(v, "off") ? 0 : !strcmp(v, "on") ? 1 : 2;
        } else if (a == "--record-only" && (v = next())) {
            o->record_mode = !strcmp(v, "never") ? 0 : !strcmp(v, "always") ? 2 : 1;
        } else if (a == "--sweep") {
            o->sweep = true;
        } else if (a == "--stats") {
            o->stats = true;
        } else if (a == "--out" && (v = next())) {
            o->out_dir = v;
        } else if (a == "--replay" && (v = next())) {
            o->replay = v;
        } else if (a == "--run-case" && (v = next())) {
            o->run_case_file = v;
        } else {
            usage();
            return false;
        }
    }
    if (o->targets.empty())
        for (int t = 0; t < TARGET_COUNT; t++) o->targets.push_back(t);
    return true;
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "qk_fuzz";
    buf[n] = 0;
    return buf;
}

// Sanitizer settings of the children: stop at the first report.
void set_child_environment() {
    std::string asan = "halt_on_error=1:abort_on_error=0:detect_leaks=0:allocator_may_return_null=1";
    if (const char *old = getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    std::string ubsan = "halt_on_error=1:print_stacktrace=1";
    if (const char *old = getenv("UBSAN_OPTIONS")) ubsan = std::string(old) + ":" + ubsan;
    setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return (bool)out;
}

// Case k of the campaign: targets in turn; per round the switch alternates,
// and every fourth pair of rounds runs in record-only mode.
// With the sweep, the first 2 x (routed ids) cases are records cases whose
// first record is of routed id k / 2, with the switch on for even k.
uint64_t sweep_cases(const options &o) {
    const bool records = std::find(o.targets.begin(), o.targets.end(), TARGET_RECORDS) !=
                         o.targets.end();
    return o.sweep && records ? 2 * routed_id_count() : 0;
}

fuzz_case campaign_case(const options &o, uint64_t k) {
    fuzz_case c;
    const uint64_t sweep = sweep_cases(o);
    if (k < sweep) {
        c.target = TARGET_RECORDS;
        c.seed = case_seed(o.seed ^ 0x5eed, k);
        c.assert_on = k % 2 == 0;
        c.id_index = (int)(k / 2);
        return c;
    }
    k -= sweep;
    const uint64_t t = o.targets.size();
    c.target = o.targets[k % t];
    const uint64_t round = k / t;
    c.seed = case_seed(o.seed, k);
    c.assert_on = o.switch_mode == 2 ? round % 2 == 0 : o.switch_mode == 1;
    c.record_only = o.record_mode == 2 || (o.record_mode == 1 && (round / 2) % 4 == 3);
    return c;
}

struct counts {
    uint64_t cases = 0, clean = 0, fatal_request = 0, fatal_assert = 0, failures = 0, hangs = 0,
             slow = 0;
    std::map<std::string, uint64_t> refusals;  // fatal line head -> cases
};

// The ids a case posted ("qk_fuzz: post id 0x..." lines), each once.
std::vector<uint32_t> posted_ids(const std::string &out) {
    std::vector<uint32_t> ids;
    static const std::string kMark = "qk_fuzz: post id 0x";
    for (size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at + 1)) {
        const uint32_t id = (uint32_t)strtoul(out.c_str() + at + kMark.size(), nullptr, 16);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// The head of the fatal line a case ended with ("ASSERT path: func: line").
std::string refusal_head(const std::string &out) {
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.rfind("ASSERT info: ", 0) == 0) continue;
        if (line.rfind("ASSERT ", 0) == 0 || line.rfind("ASSERT_FS ", 0) == 0 ||
            line.rfind("[ERR] ", 0) == 0)
            return line.size() > 110 ? line.substr(0, 110) : line;
    }
    return "?";
}

// The last lines of a text, for the failure report.
std::string tail_lines(const std::string &text, int n) {
    size_t pos = text.size();
    if (pos > 0 && text[pos - 1] == '\n') pos--;
    for (int k = 0; k < n; k++) {
        const size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
        if (nl == std::string::npos) return text;
        pos = nl;
    }
    return text.substr(pos + 1);
}

std::string case_file_name(const fuzz_case &c) {
    char buf[128];
    snprintf(buf, sizeof(buf), "%s-%016llx-%s-%s", target_name(c.target),
             (unsigned long long)c.seed, c.assert_on ? "on" : "off",
             c.record_only ? "record" : "model");
    return buf;
}

int run_campaign(const options &o) {
    const std::string self = self_path();
    const std::string work = o.out_dir + "/work", repro = o.out_dir + "/repro";
    mkdir(o.out_dir.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    mkdir(repro.c_str(), 0755);
    set_child_environment();

    struct slot {
        child ch;
        fuzz_case c;
        std::string case_path;
        bool busy = false;
    };
    std::vector<slot> slots((size_t)o.jobs);
    std::vector<counts> per_target(TARGET_COUNT);
    std::map<uint32_t, uint64_t> per_id;  // routed id -> cases that posted it
    const double start = monotonic_seconds();
    double last_report = start;
    uint64_t next_case = 0, done = 0;
    bool stop_issuing = false;

    printf("qk_fuzz: seed %llu, %s, %d jobs, time limit %.0f s per case\n",
           (unsigned long long)o.seed,
           o.duration > 0 ? (std::to_string((long long)o.duration) + " s").c_str()
                          : (std::to_string((unsigned long long)o.cases) + " cases").c_str(),
           o.jobs, o.time_limit);
    fflush(stdout);
    for (;;) {
        bool any_busy = false;
        for (size_t j = 0; j < slots.size(); j++) {
            slot &s = slots[j];
            if (s.busy) {
                outcome out;
                if (!check_child(s.ch, &out)) {
                    any_busy = true;
                    continue;
                }
                s.busy = false;
                done++;
                std::string why;
                pass_kind kind;
                const verdict v = classify(out, &why, &kind);
                counts &ct = per_target[s.c.target];
                ct.cases++;
                for (uint32_t id : posted_ids(out.out)) per_id[id]++;
                if (v == VERDICT_PASS) {
                    if (kind != PASS_CLEAN) ct.refusals[refusal_head(out.out)]++;
                    if (kind == PASS_CLEAN) ct.clean++;
                    else if (kind == PASS_FATAL_REQUEST) ct.fatal_request++;
                    else ct.fatal_assert++;
                    double limit = 0;
                    const double took = refusal_seconds(out, kSlowRefusal, kSlowCase, &limit);
                    if (kind != PASS_CLEAN && took > limit) {
                        ct.slow++;
                        const std::string base = repro + "/slow-" + case_file_name(s.c);
                        write_file(base + ".case", case_to_text(s.c));
                        write_file(base + ".out", out.out);
                        printf("qk_fuzz: slow refusal: %s (%.1f s), reproducer %s.case\n%s",
                               case_file_name(s.c).c_str(), took, base.c_str(),
                               tail_lines(out.out, 4).c_str());
                        fflush(stdout);
                    }
                } else {
                    if (v == VERDICT_HANG) ct.hangs++; else ct.failures++;
                    const std::string base = repro + "/" + case_file_name(s.c);
                    write_file(base + ".case", case_to_text(s.c));
                    write_file(base + ".out", out.out);
                    write_file(base + ".err", out.err);
                    printf("qk_fuzz: %s: %s (%s), reproducer %s.case\n%s%s", verdict_name(v),
                           case_file_name(s.c).c_str(), why.c_str(), base.c_str(),
                           tail_lines(out.out, 6).c_str(), tail_lines(out.err, 12).c_str());
                    fflush(stdout);
                }
            }
            if (stop_issuing) continue;
            const double now = monotonic_seconds();
            if (o.duration > 0 ? now - start >= o.duration
                               : next_case >= o.cases + sweep_cases(o)) {
                stop_issuing = true;
                continue;
            }
            s.c = campaign_case(o, next_case++);
            s.case_path = work + "/slot" + std::to_string(j) + ".case";
            write_file(s.case_path, case_to_text(s.c));
            const std::vector<std::string> argv = {self, "--run-case", s.case_path};
            if (!start_child(argv, work + "/slot" + std::to_string(j) + ".out",
                             work + "/slot" + std::to_string(j) + ".err", o.time_limit, &s.ch)) {
                fprintf(stderr, "qk_fuzz: cannot start a child\n");
                return 2;
            }
            s.busy = true;
            any_busy = true;
        }
        if (!any_busy && stop_issuing) break;
        const double now = monotonic_seconds();
        if (now - last_report >= 60) {
            last_report = now;
            printf("qk_fuzz: %llu cases in %.0f s (%.2f cases/s)\n", (unsigned long long)done,
                   now - start, done / (now - start));
            fflush(stdout);
        }
        usleep(2000);
    }

    const double elapsed = monotonic_seconds() - start;
    counts total;
    printf("qk_fuzz: %-9s %8s %8s %8s %8s %8s %8s %8s\n", "target", "cases", "clean", "err233",
           "assert", "failure", "hang", "slow");
    for (int t : o.targets) {
        const counts &c = per_target[t];
        printf("qk_fuzz: %-9s %8llu %8llu %8llu %8llu %8llu %8llu %8llu\n", target_name(t),
               (unsigned long long)c.cases, (unsigned long long)c.clean,
               (unsigned long long)c.fatal_request, (unsigned long long)c.fatal_assert,
               (unsigned long long)c.failures, (unsigned long long)c.hangs,
               (unsigned long long)c.slow);
        if (o.stats) {
            std::vector<std::pair<uint64_t, std::string>> top;
            for (const auto &kv : c.refusals) top.push_back({kv.second, kv.first});
            std::sort(top.rbegin(), top.rend());
            for (size_t k = 0; k < top.size() && k < 12; k++)
                printf("qk_fuzz:     %6llu  %s\n", (unsigned long long)top[k].first,
                       top[k].second.c_str());
        }
        total.cases += c.cases;
        total.failures += c.failures;
        total.hangs += c.hangs;
        total.slow += c.slow;
    }
    // Cases per routed id (any target), eight to a line; ids never posted show 0.
    std::string line;
    for (size_t i = 0; i < routed_id_count(); i++) {
        const uint32_t id = routed_id(i);
        char cell[40];
        snprintf(cell, sizeof(cell), " 0x%x:%llu", id, (unsigned long long)per_id[id]);
        line += cell;
        if (i % 8 == 7 || i + 1 == routed_id_count()) {
            printf("qk_fuzz: cases per id:%s\n", line.c_str());
            line.clear();
        }
    }
    printf("qk_fuzz: %llu cases in %.1f s, %.2f cases/s, %llu failures, %llu hangs, "
           "%llu slow refusals\n",
           (unsigned long long)total.cases, elapsed, elapsed > 0 ? total.cases / elapsed : 0.0,
           (unsigned long long)total.failures, (unsigned long long)total.hangs,
           (unsigned long long)total.slow);
    return total.failures + total.hangs ? 1 : 0;
}

bool load_case(const std::string &path, fuzz_case *c) {
    if (!case_from_text(read_file(path), c)) {
        fprintf(stderr, "qk_fuzz: %s is not a fuzz case\n", path.c_str());
        return false;
    }
    return true;
}

// Reruns one saved case in a child, shows what it printed, and judges it.
int replay(const options &o) {
    fuzz_case c;
    if (!load_case(o.replay, &c)) return 2;
    set_child_environment();
    const std::string base = o.replay + ".replay";
    outcome out;
    if (!run_child({self_path(), "--run-case", o.replay}, base + ".out", base + ".err",
                   o.time_limit, &out))
        return 2;
    fwrite(out.out.data(), 1, out.out.size(), stdout);
    fwrite(out.err.data(), 1, out.err.size(), stderr);
    std::string why;
    const verdict v = classify(out, &why);
    printf("qk_fuzz: replay of %s: %s (%s)\n", o.replay.c_str(), verdict_name(v), why.c_str());
    return v == VERDICT_PASS ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, &o)) return 2;
    if (!o.run_case_file.empty()) {
        fuzz_case c;
        if (!load_case(o.run_case_file, &c)) return 2;
        return run_case(c);
    }
    if (!o.replay.empty()) return replay(o);
    return run_campaign(o);
}
