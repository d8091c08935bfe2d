// Runs real programs for tests: to the end with a time limit, or in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How a program ended and what it wrote.
struct proc_result {
    int status = -1;        // exit status, or -1 when it did not exit normally
    int term_signal = 0;    // the signal that ended it, or 0
    bool timed_out = false; // killed because the time limit ran out
    std::string out;        // everything written on standard output
    std::string err;        // everything written on standard error
};

// Runs argv (argv[0] is a path or a name found through PATH) with standard
// input from /dev/null, collecting both output streams. A program still
// running after timeout_ms is killed (SIGKILL) and timed_out is set.
proc_result run_program(const std::vector<std::string> &argv, int timeout_ms = 20000);

// A program running in the background. Its output is read only while one
// of the calls below runs, so call them often enough that its pipes do not
// fill. The destructor stops a program that is still running, so a failing
// test leaves nothing behind.
struct bg_process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    proc_result result; // output so far; status once it has ended
    bool ended = false;

    bg_process() = default;
    bg_process(const bg_process &) = delete;
    bg_process &operator=(const bg_process &) = delete;
    ~bg_process();
};

// Starts argv in the background. Returns false (with the reason on
// standard error) when it cannot be started.
bool start_program(bg_process &p, const std::vector<std::string> &argv);
// Reads the program's output for up to timeout_ms (0: only what is there
// already). Notices the program's end and collects its status.
void pump_output(bg_process &p, int timeout_ms);
// Reads until standard output has grown no more for quiet_ms.
void pump_until_quiet(bg_process &p, int quiet_ms);
// Reads until text appears in standard output (or standard error when
// on_stderr), the program ends, or timeout_ms passes. True when seen.
bool wait_for_output(bg_process &p, const std::string &text, int timeout_ms, bool on_stderr = false);
// Waits up to timeout_ms for the program to end on its own. True if it did.
bool wait_program(bg_process &p, int timeout_ms);
// Sends sig, waits up to timeout_ms, then kills it outright; collects the
// rest of its output and its status.
void stop_program(bg_process &p, int sig = 15, int timeout_ms = 3000);

// True when the environment says we run in CI (CI=true): tests that would
// skip for lack of privileges or tools must fail there instead.
bool running_in_ci();
