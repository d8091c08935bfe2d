// A tmux server of one test alone, for running the viewer's full-screen view in a real terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proc.h"

bool have_tmux();

// Skips without tmux, fails instead under CI=true.
#define REQUIRE_TMUX()                                                                        \
    do {                                                                                      \
        if (!have_tmux()) {                                                                   \
            if (running_in_ci())                                                              \
                FAIL() << "tmux is missing, and CI=true";                                     \
            GTEST_SKIP() << "tmux is not installed; it runs the full-screen view for this test"; \
        }                                                                                     \
    } while (0)

// The server has a socket name of its own and is killed on destruction; its
// one session "pv" runs the command given to start().
struct tmux_server {
    std::string sock;

    tmux_server();
    tmux_server(const tmux_server &) = delete;
    tmux_server &operator=(const tmux_server &) = delete;
    ~tmux_server();

    proc_result run(std::vector<std::string> args) const;
    // Starts the session at cols × lines running cmd under bash.
    bool start(int cols, int lines, const std::string &cmd) const;
    std::string pane() const;
    // The pane's lines with lines the terminal wrapped joined again, so that
    // output wider than the pane shows as a line longer than it.
    std::string pane_joined() const;
    std::string alternate() const;
    std::string cursor_shown() const;
    bool keys(const std::vector<std::string> &keys) const;
    bool resize(int cols, int lines) const;
    // Polls the pane until text shows up; false after timeout_ms.
    bool wait_for(const std::string &text, int timeout_ms) const;
    // Polls until text is no longer on the pane.
    bool wait_gone(const std::string &text, int timeout_ms) const;
    // Polls until no line of the pane is wider than cols nor wrapped onto the
    // next, as after a redraw at that width; screen gets the last capture.
    bool wait_fits(int cols, int timeout_ms, std::string *screen) const;
};

// Starts the session at cols × lines running cmd(port), a viewer's command
// on a UDP port the kernel hands out, and waits until the pane says "waiting
// for reports"; when the viewer found the port taken by another program
// first, a new session runs it on another. *port is the one it got.
bool start_viewer_screen(const tmux_server &t, int cols, int lines,
                         const std::function<std::string(std::uint16_t)> &cmd, std::uint16_t *port);

// Resizes the viewer's terminal and waits until the viewer has drawn at the
// new size: once the pane has it, its keys on the status line are shown and
// taken away again by ?, which redraws the screen. Lines drawn before may fit
// a wider pane as well, so a fitting pane alone does not say the redraw came.
bool viewer_resized(const tmux_server &t, int cols, int lines);

// The lines of a pane capture.
std::vector<std::string> pane_lines(const std::string &pane);
// Columns of a line of UTF-8 text (one per character).
int text_cols(const std::string &s);
