// Verdicts of fuzz cases and the child processes that run them.
#include "fuzz_classify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qk_fuzz {

namespace {

// compare clamps the length to what s holds, so a string shorter than the prefix, even an empty
// one, compares unequal and gives false.
bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The size test has to come first: for a shorter s, s.size() - n would wrap around and compare
// would throw out_of_range.
bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A last line without a line end is still returned, which matters when the process stops in the
// middle of a print; empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// "[ERR] path:line: func: Assertion "expr" failed."
bool is_request_line(const std::string &l) {
    return starts_with(l, "[ERR] ") && l.find(": Assertion \"") != std::string::npos &&
           ends_with(l, "\" failed.");
}

// "path: func: line: " at pos: a path with a slash, a function, decimal digits.
bool assert_head_at(const std::string &l, size_t pos) {
    const size_t path_end = l.find(": ", pos);
    if (path_end == std::string::npos || l.find('/', pos) >= path_end) return false;
    const size_t func_end = l.find(": ", path_end + 2);
    if (func_end == std::string::npos || func_end == path_end + 2) return false;
    size_t d = func_end + 2;
    while (d < l.size() && l[d] >= '0' && l[d] <= '9') d++;
    return d > func_end + 2 && l.compare(d, 2, ": ") == 0;
}

// "ASSERT path: func: line: expr" or its DMA-encoder twin, possibly behind a
// "[FW ERR] " text or another message printed without its own line end (a
// kernel's "not support data format").
bool is_assert_line(const std::string &l) {
    // An info line also starts with "ASSERT ", so it must be ruled out before the next test, or it
    // would pass for the assertion line that has to precede it.
    if (starts_with(l, "ASSERT info: ")) return false;
    if (starts_with(l, "ASSERT ") || starts_with(l, "ASSERT_FS ")) return true;
    if (starts_with(l, "[FW ERR] ") && (l.find("ASSERT ") != std::string::npos ||
                                        l.find("ASSERT_FS ") != std::string::npos))
        return true;
    // Tries each place a mark occurs, since earlier text on the line may contain the same word
    // without a path, function and line number behind it.
    for (const char *mark : {"ASSERT ", "ASSERT_FS "})
        for (size_t at = l.find(mark); at != std::string::npos; at = l.find(mark, at + 1))
            if (assert_head_at(l, at + strlen(mark))) return true;
    return false;
}

// The form prints "[ERR] " and the assertion text in two calls: a line of
// another thread may land between them.
bool has_request_form(const std::vector<std::string> &lines) {
    bool prefix = false;
    for (const std::string &l : lines) {
        if (is_request_line(l)) return true;
        if (prefix && l.find(": Assertion \"") != std::string::npos && ends_with(l, "\" failed."))
            return true;
        // The prefix stays set for the rest of the output, so the assertion text may come any
        // number of lines later.
        if (starts_with(l, "[ERR] ")) prefix = true;
    }
    return false;
}

// The info line follows its assertion line; lines that other threads print
// meanwhile may come between the two.
bool has_assert_form(const std::vector<std::string> &lines) {
    bool head = false;
    for (const std::string &l : lines) {
        // An info line seen before any assertion line does not count, because head is still false
        // then.
        if (is_assert_line(l)) head = true;
        else if (head && starts_with(l, "ASSERT info: ")) return true;
    }
    return false;
}

// Lets callers of classify pass no reason string.
void say(std::string *why, const std::string &text) {
    if (why) *why = text;
}

}  // namespace

bool has_sanitizer_report(const std::string &text) {
    static const char *const kMarks[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer",  "runtime error: ",      "ERROR: UndefinedBehaviorSanitizer",
        "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
    };
    for (const char *m : kMarks)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

// The tests run from the strongest evidence down, and the first match decides. *kind is set to
// PASS_CLEAN at the start even for failures and hangs, so it means something only with
// VERDICT_PASS.
verdict classify(const outcome &o, std::string *why, pass_kind *kind) {
    if (kind) *kind = PASS_CLEAN;
    if (o.timed_out) {
        say(why, "hang: still running at the time limit");
        return VERDICT_HANG;
    }
    // Checked before signal and status, so a report fails the case even when the process goes on
    // to exit with 0.
    if (has_sanitizer_report(o.err) || has_sanitizer_report(o.out)) {
        say(why, "sanitizer report");
        return VERDICT_FAILURE;
    }
    if (o.signaled) {
        say(why, std::string("signal ") + std::to_string(o.signal) + " (" + strsignal(o.signal) +
                     ")");
        return VERDICT_FAILURE;
    }
    if (o.status == 0) {
        say(why, "clean exit");
        return VERDICT_PASS;
    }
    // Both fatal forms are looked for in standard output alone; the same text on standard error
    // does not count.
    const std::vector<std::string> lines = lines_of(o.out);
    if (o.status == 233 && has_request_form(lines)) {
        if (kind) *kind = PASS_FATAL_REQUEST;
        say(why, "fatal request form, status 233");
        return VERDICT_PASS;
    }
    // An exit with -1 reaches the parent as its low eight bits, 255.
    if (o.status == 255 && has_assert_form(lines)) {
        if (kind) *kind = PASS_FATAL_ASSERT;
        say(why, "fatal assert form, status -1");
        return VERDICT_PASS;
    }
    say(why, "exit status " + std::to_string(o.status) + " without the system's fatal message");
    return VERDICT_FAILURE;
}

namespace {

// The time T of the last line of out that starts with mark and holds one
// (a line cut short is passed over for the one before it); false when none.
bool last_time(const std::string &out, const std::string &mark, double *t) {
    size_t at = out.rfind(mark);
    while (at != std::string::npos) {
        const char *num = out.c_str() + at + mark.size();
        char *end = nullptr;
        const double v = strtod(num, &end);
        if (end != num) {
            *t = v;
            return true;
        }
        // At position 0 the search must stop: at - 1 would wrap to npos and rfind would start
        // again from the end, without ever finishing.
        at = at == 0 ? std::string::npos : out.rfind(mark, at - 1);
    }
    return false;
}

}  // namespace

double refusal_seconds(const outcome &o, double after_post, double whole_case, double *limit) {
    double posted = 0, answered = 0;
    if (!last_time(o.out, "qk_fuzz: posted at ", &posted)) {
        *limit = whole_case;
        return o.seconds;
    }
    // With posted 10.0, answered 12.5 and ended 13.0 the result is 0.5 seconds. An answer older
    // than the last post is ignored. The printed times must come from the same clock as o.ended.
    if (last_time(o.out, "qk_fuzz: answered at ", &answered) && answered > posted)
        posted = answered;
    *limit = after_post;
    return o.ended - posted;
}

const char *verdict_name(verdict v) {
    switch (v) {
    case VERDICT_PASS: return "pass";
    case VERDICT_FAILURE: return "failure";
    case VERDICT_HANG: return "hang";
    }
    // Reached only by a value outside the enum.
    return "?";
}

// The clock does not jump when the system time is set, so deadlines and durations computed from it
// hold.
double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool start_child(const std::vector<std::string> &argv, const std::string &out_path,
                 const std::string &err_path, double time_limit_s, child *c) {
    // The array borrows the strings of argv, which must outlive the call, and ends with the null
    // pointer that execv requires.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever of them runs first, before
        // check_child may need to kill it.
        setpgid(0, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 127 stands for files that cannot be opened or a program that cannot be run; with
        // no fatal form printed, classify makes it a failure. _exit avoids running the parent's
        // exit handlers in the child.
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    c->pid = pid;
    c->started = monotonic_seconds();
    c->deadline = c->started + time_limit_s;
    c->out_path = out_path;
    c->err_path = err_path;
    return true;
}

// While this returns false, *o is untouched. After true the pid is -1, so the same child must not
// be checked again: waitpid would then take any child.
bool check_child(child &c, outcome *o) {
    int st = 0;
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == 0) {
        if (monotonic_seconds() < c.deadline) return false;
        // The negative pid addresses the whole process group.
        kill(-c.pid, SIGKILL);
        kill(c.pid, SIGKILL);
        // Blocks until the killed child is reaped, so no zombie stays behind. Its status is
        // dropped, so the outcome says timed out and not signal.
        waitpid(c.pid, &st, 0);
        *o = outcome{};
        o->timed_out = true;
    } else {
        *o = outcome{};
        if (WIFSIGNALED(st)) {
            o->signaled = true;
            o->signal = WTERMSIG(st);
        } else {
            o->status = WEXITSTATUS(st);
        }
    }
    c.pid = -1;
    o->ended = monotonic_seconds();
    o->seconds = o->ended - c.started;
    // Read only after the child has ended, so its own output is complete.
    o->out = read_file(c.out_path);
    o->err = read_file(c.err_path);
    return true;
}

bool run_child(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path, double time_limit_s, outcome *o) {
    child c;
    if (!start_child(argv, out_path, err_path, time_limit_s, &c)) return false;
    // Short sleeps growing to a small cap: the child's end is seen within
    // milliseconds without the parent spinning.
    useconds_t nap = 200;
    // The nap doubles from 200 to 25600 microseconds, the first value at or above 20000, and stays
    // there.
    while (!check_child(c, o)) {
        usleep(nap);
        if (nap < 20000) nap *= 2;
    }
    return true;
}

}  // namespace qk_fuzz
