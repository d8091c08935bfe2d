// A tmux server of one test alone, for running the viewer's full-screen view in a real terminal.
#include "tmux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "udp.h"

namespace {

// Drives a private tmux server through the tmux program and reads the screen back as text. Each
// tmux_server call becomes one command on its own socket, run by run(); start() must come before
// the calls that address the session "pv". Waiting is done by capturing the pane every 50 ms until
// it shows what is wanted. start_viewer_screen and viewer_resized build on these to get the viewer
// running and redrawn. The counter here makes socket names differ within one process.
std::atomic<int> servers;

} // namespace

bool have_tmux()
{
    return run_program({"tmux", "-V"}).status == 0;
}

// The process id keeps test programs running side by side apart, and the counter keeps servers
// within one apart, as in "pvtest-4242-0" and "pvtest-4242-1".
tmux_server::tmux_server() : sock("pvtest-" + std::to_string(getpid()) + "-" + std::to_string(servers++)) {}

tmux_server::~tmux_server()
{
    run({"kill-server"});
}

proc_result tmux_server::run(std::vector<std::string> args) const
{
    // The socket name goes in front of every command, so a user's own tmux server is never
    // touched. -u has tmux treat the terminal as UTF-8.
    args.insert(args.begin(), {"tmux", "-u", "-L", sock});
    return run_program(args, 10000);
}

bool tmux_server::start(int cols, int lines, const std::string &cmd) const
{
    // bash goes on after a child that caught Ctrl-C and ended normally, so a
    // command after the viewer still runs; a plain sh would die of the same SIGINT.
    return run({"new-session", "-d", "-s", "pv", "-x", std::to_string(cols), "-y", std::to_string(lines), "bash",
                "-c", cmd})
               .status == 0;
}

std::string tmux_server::pane() const
{
    return run({"capture-pane", "-p", "-t", "pv"}).out;
}

std::string tmux_server::pane_joined() const
{
    return run({"capture-pane", "-p", "-J", "-t", "pv"}).out;
}

std::string tmux_server::alternate() const
{
    // tmux prints 1 or 0 and a line end, which stays in the returned text.
    return run({"display-message", "-p", "-t", "pv", "#{alternate_on}"}).out;
}

std::string tmux_server::cursor_shown() const
{
    return run({"display-message", "-p", "-t", "pv", "#{cursor_flag}"}).out;
}

bool tmux_server::keys(const std::vector<std::string> &keys) const
{
    std::vector<std::string> args = {"send-keys", "-t", "pv"};
    args.insert(args.end(), keys.begin(), keys.end());
    return run(args).status == 0;
}

bool tmux_server::resize(int cols, int lines) const
{
    return run({"resize-window", "-t", "pv", "-x", std::to_string(cols), "-y", std::to_string(lines)}).status == 0;
}

bool tmux_server::wait_for(const std::string &text, int timeout_ms) const
{
    // Only the sleeps are counted, so the real wait is longer by the time the captures take. A
    // timeout of 200 gives four looks, and one of 0 gives none.
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (pane().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool tmux_server::wait_gone(const std::string &text, int timeout_ms) const
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (pane().find(text) == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool tmux_server::wait_fits(int cols, int timeout_ms, std::string *screen) const
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        *screen = pane_joined();
        const std::vector<std::string> lines = pane_lines(*screen);
        // A wrapped line makes the counts differ: 100 columns in a pane of 80 are one line when
        // joined but two in the plain capture. The width check then catches lines still longer
        // than cols.
        if (lines.size() == pane_lines(pane()).size() &&
            std::all_of(lines.begin(), lines.end(), [cols](const std::string &l) { return text_cols(l) <= cols; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool start_viewer_screen(const tmux_server &t, int cols, int lines,
                         const std::function<std::string(std::uint16_t)> &cmd, std::uint16_t *port)
{
    constexpr int tries = 10;
    constexpr int ready_ms = 30000;  // a busy machine of two cores
    for (int attempt = 1; attempt <= tries; attempt++) {
        *port = free_loopback_port(SOCK_DGRAM);
        if (!t.start(cols, lines, cmd(*port)))
            return false;
        std::string p;
        for (int waited = 0; waited < ready_ms; waited += 50) {
            p = t.pane();
            if (p.find("waiting for reports") != std::string::npos)
                return true;
            // The bind error ends the wait early; after the loop the same text tells a taken port,
            // which is tried again, from a viewer that never got ready, which fails.
            if (p.find("Address already in use") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (p.find("Address already in use") == std::string::npos)
            return false;
        // The next attempt starts a session of the same name, so this one has to go first.
        t.run({"kill-session", "-t", "pv"});
    }
    return false;
}

bool viewer_resized(const tmux_server &t, int cols, int lines)
{
    if (!t.resize(cols, lines))
        return false;
    // tmux tells the terminal's new size to the program a little after it
    // takes it itself; keys sent before that would be drawn at the old size.
    const std::string want = std::to_string(cols) + "x" + std::to_string(lines) + "\n";
    bool sized = false;
    for (int waited = 0; waited < 5000 && !sized; waited += 50) {
        sized = t.run({"display-message", "-p", "-t", "pv", "#{pane_width}x#{pane_height}"}).out == want;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The size tmux reports is its own; this pause gives the program time to get the change before
    // a key arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The order matters: the first ? must be seen to show the keys before the second takes them
    // away, or the second wait could succeed on an old screen.
    return sized && t.keys({"?"}) && t.wait_for("Enter open", 5000) && t.keys({"?"}) &&
           t.wait_gone("Enter open", 5000);
}

std::vector<std::string> pane_lines(const std::string &pane)
{
    std::vector<std::string> lines;
    std::istringstream in(pane);
    // A line end at the very end adds no empty line, but empty lines in between are kept:
    // "a\n\nb\n" gives three.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

int text_cols(const std::string &s)
{
    int cols = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é│" is five bytes, two of
    // them leading, so it counts as 2.
    for (const char c : s)
        cols += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    return cols;
}
