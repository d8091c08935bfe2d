// Runs real programs for tests: to the end with a time limit, or in the background.
#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Spawns programs with their output streams on pipes and gathers text and exit status into a
// bg_process. After start_program, reading goes through pump_output, which drains both pipes and
// polls for the exit; the waiting calls repeat it in short slices until their own condition or
// deadline is met. End of output and end of process are tracked separately, since either can come
// first. A negative descriptor marks a closed stream, and ended marks a status already collected.
extern char **environ;

namespace {

// Monotonic, so a change of the wall clock cannot stretch or shorten a deadline.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads what is there on fd into s; closes fd at end of file.
void drain(int &fd, std::string &s)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

void note_status(bg_process &p, int wstatus)
{
    p.ended = true;
    if (WIFEXITED(wstatus))
        p.result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        p.result.term_signal = WTERMSIG(wstatus);
}

void reap(bg_process &p, bool block)
{
    // A pid may be waited for only once; after that the system can give the number to another
    // process.
    if (p.ended || p.pid <= 0)
        return;
    int wstatus = 0;
    pid_t r = waitpid(p.pid, &wstatus, block ? 0 : WNOHANG);
    if (r == p.pid)
        note_status(p, wstatus);
}

} // namespace

bool running_in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

bool start_program(bg_process &p, const std::vector<std::string> &argv)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the pipes would never report end of file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Only the read ends become non-blocking; the child's own stdout and stderr keep blocking as
    // usual.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    p.pid = pid;
    p.out_fd = out[0];
    p.err_fd = err[0];
    p.result = proc_result{};
    p.ended = false;
    return true;
}

// Uses the whole timeout even when output arrives early, and returns sooner only on a poll error
// or once both streams are closed and the exit is seen. With timeout 0 it makes a single pass.
void pump_output(bg_process &p, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd fds[2];
        nfds_t n = 0;
        if (p.out_fd >= 0)
            fds[n++] = {p.out_fd, POLLIN, 0};
        if (p.err_fd >= 0)
            fds[n++] = {p.err_fd, POLLIN, 0};
        long long left = end - now_ms();
        if (left < 0)
            left = 0;
        if (n == 0) {
            // Both streams are closed: only the exit remains to be seen.
            if (!p.ended && left > 0) {
                reap(p, false);
                if (!p.ended) {
                    // With no descriptor left to poll, short sleeps keep this wait from spinning.
                    usleep(2000);
                    continue;
                }
            }
            break;
        }
        int r = poll(fds, n, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (p.out_fd >= 0)
            drain(p.out_fd, p.result.out);
        if (p.err_fd >= 0)
            drain(p.err_fd, p.result.err);
        if (timeout_ms == 0)
            break;
    }
    reap(p, false);
}

void pump_until_quiet(bg_process &p, int quiet_ms)
{
    std::size_t before = 0;
    // Each round lasts a full quiet_ms while the program runs; growth on standard error does not
    // prolong the wait.
    do {
        before = p.result.out.size();
        pump_output(p, quiet_ms);
    } while (p.result.out.size() != before);
}

bool wait_for_output(bg_process &p, const std::string &text, int timeout_ms, bool on_stderr)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        const std::string &s = on_stderr ? p.result.err : p.result.out;
        if (s.find(text) != std::string::npos)
            return true;
        long long left = end - now_ms();
        if (left <= 0 || (p.ended && p.out_fd < 0 && p.err_fd < 0))
            return false;
        // Slices of at most 20 ms, because pump_output would otherwise sit out the full time after
        // the text had arrived.
        pump_output(p, static_cast<int>(left < 20 ? left : 20));
    }
}

bool wait_program(bg_process &p, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    // Waits for both streams as well as the exit, so output still in the pipes is not lost. If a
    // grandchild keeps a pipe open, this lasts until the deadline and still returns true once the
    // program itself has ended.
    while (!(p.ended && p.out_fd < 0 && p.err_fd < 0)) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        pump_output(p, static_cast<int>(left < 20 ? left : 20));
    }
    return p.ended;
}

void stop_program(bg_process &p, int sig, int timeout_ms)
{
    if (p.pid > 0 && !p.ended) {
        kill(p.pid, sig);
        if (!wait_program(p, timeout_ms)) {
            kill(p.pid, SIGKILL);
            // Blocking is fine here, as SIGKILL cannot be caught or ignored.
            reap(p, true);
        }
    }
    if (p.pid > 0)
        pump_output(p, 0);
    if (p.out_fd >= 0)
        close(p.out_fd);
    if (p.err_fd >= 0)
        close(p.err_fd);
    p.out_fd = -1;
    p.err_fd = -1;
}

bg_process::~bg_process()
{
    stop_program(*this, SIGKILL, 1000);
}

proc_result run_program(const std::vector<std::string> &argv, int timeout_ms)
{
    bg_process p;
    if (!start_program(p, argv)) {
        proc_result r;
        r.err = "cannot start " + (argv.empty() ? std::string() : argv[0]);
        return r;
    }
    if (!wait_program(p, timeout_ms)) {
        kill(p.pid, SIGKILL);
        reap(p, true);
        p.result.timed_out = true;
    }
    // Picks up what was written just before a kill; p's destructor then closes any descriptor
    // still open.
    pump_output(p, 0);
    return p.result;
}
