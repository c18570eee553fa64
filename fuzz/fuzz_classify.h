#ifndef QK_FUZZ_CLASSIFY_H
#define QK_FUZZ_CLASSIFY_H

// Verdicts of one fuzz case, and the child process that runs it.
//
// A case passes when it ends cleanly (status 0), or with one of the system's
// own fatal forms: "[ERR] " plus the assertion line and status 233, or an
// "ASSERT "/"ASSERT_FS " line followed by its "ASSERT info: " line and status
// -1 (255). It fails on a signal, on any sanitizer report, or on an exit
// status without the system's message. A child still running at its time
// limit is a hang.

#include <string>
#include <vector>

namespace qk_fuzz {

enum verdict { VERDICT_PASS = 0, VERDICT_FAILURE = 1, VERDICT_HANG = 2 };

// How a finished (or stopped) child ended, with what it printed.
struct outcome {
    bool timed_out = false;  // killed at its time limit
    bool signaled = false;   // ended by a signal
    int signal = 0;
    int status = 0;          // exit status (0..255) when neither of the above
    std::string out;         // standard output
    std::string err;         // standard error
    double seconds = 0;      // wall time from start to end
    double ended = 0;        // monotonic seconds when the end was seen
};

// Kinds of passing ends, for the campaign's counts.
enum pass_kind { PASS_CLEAN = 0, PASS_FATAL_REQUEST = 1, PASS_FATAL_ASSERT = 2 };

// The verdict; *why says what decided it, *kind which pass it was.
verdict classify(const outcome &o, std::string *why = nullptr, pass_kind *kind = nullptr);

// True when the text holds a sanitizer report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, or an UndefinedBehaviorSanitizer "runtime error:").
bool has_sanitizer_report(const std::string &text);

const char *verdict_name(verdict v);

// Seconds from the later of the last "qk_fuzz: posted at T" and the last
// "qk_fuzz: answered at T" line of the case's output to its end (a request
// posted behind another starts when that one is answered), with *limit set
// to after_post; the whole case's time, with *limit set to whole_case, when
// no post line holds a time (a line cut short by the process's end is
// passed over for the one before it).
double refusal_seconds(const outcome &o, double after_post, double whole_case, double *limit);

// One child process: argv[0] is the program path. Standard output and error
// go to the two files; the child leads its own process group, so that a hang
// is stopped with everything it started.
struct child {
    int pid = -1;
    double deadline = 0;  // monotonic seconds
    double started = 0;   // monotonic seconds
    std::string out_path, err_path;
};

// Starts the child; false when fork fails.
bool start_child(const std::vector<std::string> &argv, const std::string &out_path,
                 const std::string &err_path, double time_limit_s, child *c);

// Collects the child when it has ended, or kills it once its deadline has
// passed; true when *o is filled (the child is gone).
bool check_child(child &c, outcome *o);

// start_child and check_child until the end.
bool run_child(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path, double time_limit_s, outcome *o);

double monotonic_seconds();

// Whole file as a string ("" when it cannot be read).
std::string read_file(const std::string &path);

}  // namespace qk_fuzz

#endif
