// A real headless browser for tests: Debian's chromium driven through chromedriver on a loopback port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc.h"

// The browser and its driver: PROBE_CHROMIUM and PROBE_CHROMEDRIVER when set,
// else chromium and chromedriver found on PATH. Empty when absent.
std::string chromium_path();
std::string chromedriver_path();
bool have_chromium();

#define REQUIRE_CHROMIUM()                                                                                  \
    do {                                                                                                    \
        if (!have_chromium()) {                                                                             \
            if (running_in_ci())                                                                            \
                FAIL() << "chromium or chromedriver is missing, and CI=true";                               \
            GTEST_SKIP() << "chromium and chromedriver are not installed (scripts/install-deps.sh installs them)"; \
        }                                                                                                   \
    } while (0)

struct browser {
    bg_process driver;
    std::uint16_t port = 0;    // the driver's
    std::string session;
    std::string profile;       // a fresh user data directory
    browser() = default;
    browser(const browser &) = delete;
    browser &operator=(const browser &) = delete;
    ~browser();
};

// Starts the driver on a loopback port the kernel hands it (b.port) and a
// headless browser of width x height CSS pixels with a profile of its own.
// False with why. extra: more switches for the browser.
bool browser_start(browser &b, int width, int height, std::string *why, const std::vector<std::string> &extra = {});
void browser_stop(browser &b);

bool browser_open(browser &b, const std::string &url, std::string *why);
bool browser_resize(browser &b, int width, int height, std::string *why);
// Every request of the browser from now on carries this Authorization
// header, as once the user has answered the password prompt.
bool browser_authorization(browser &b, const std::string &value, std::string *why);
// prefers-color-scheme as the page sees it: "light" or "dark".
bool browser_color_scheme(browser &b, const std::string &scheme, std::string *why);

// Presses the mouse at (x0, y0) of the viewport, moves to (x1, y1) and lets go.
bool browser_drag(browser &b, int x0, int y0, int x1, int y1, std::string *why);

// Runs script (the body of a function) in the page and returns what it
// returns; null with why filled when it threw or the driver failed.
nlohmann::json browser_eval(browser &b, const std::string &script, std::string *why = nullptr);
// Runs script until it returns true, up to timeout_ms. False on time-out.
bool browser_wait(browser &b, const std::string &script, int timeout_ms, std::string *why = nullptr);
// A PNG of the window, written to path.
bool browser_screenshot(browser &b, const std::string &path, std::string *why);

// Where tests leave screenshots: the build tree's test-artifacts folder.
std::string artifact_path(const std::string &name);
