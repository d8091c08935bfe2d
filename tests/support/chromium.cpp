// A real headless browser for tests: Debian's chromium driven through chromedriver on a loopback port.
#include "chromium.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "pcapwrite.h"

using nlohmann::json;

namespace {

// The driver and the browser start slowly beside a busy test suite on two cores.
constexpr int START_TIMEOUT_MS = 60000;

std::string find_on_path(const char *setting, const char *name)
{
    // A non-empty setting decides alone: when it does not name something executable the result is
    // empty, and PATH is not searched.
    if (const char *s = std::getenv(setting); s != nullptr && *s != '\0')
        return access(s, X_OK) == 0 ? s : "";
    const char *path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Start may equal the size, so that an empty last entry is still looked at; an empty entry
    // means the current directory. With "/usr/bin:" the first round looks in /usr/bin and sets
    // start to 9, the size, and the second round looks in ".".
    while (start <= p.size()) {
        const std::size_t colon = p.find(':', start);
        const std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string f = (dir.empty() ? "." : dir) + "/" + name;
        if (access(f.c_str(), X_OK) == 0)
            return f;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// One request to the driver; the answer's "value", or null with why.
json call(browser &b, const std::string &method, const std::string &path, const json &body, std::string *why,
          int timeout_s = 60)
{
    httplib::Client cli("127.0.0.1", b.port);
    // Connecting on loopback is quick, but the driver holds its answer back until a command is
    // done, so the two limits are set apart.
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(timeout_s, 0);
    httplib::Result r = method == "GET"      ? cli.Get(path.c_str())
                        : method == "DELETE" ? cli.Delete(path.c_str())
                                             : cli.Post(path.c_str(), body.dump(), "application/json");
    if (!r) {
        if (why != nullptr)
            *why = "chromedriver did not answer " + path;
        return nullptr;
    }
    // Parsed without exceptions: text that is not JSON gives a discarded value, which the next
    // check turns into a message.
    json j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) {
        if (why != nullptr)
            *why = "chromedriver's answer is not JSON: " + r->body.substr(0, 200);
        return nullptr;
    }
    if (r->status != 200) {
        // The driver describes an error under "value" as well. Both forms are cut short, as the
        // text can carry a long stack trace.
        if (why != nullptr)
            *why = path + ": " + (j.contains("value") ? j["value"].dump().substr(0, 600) : r->body.substr(0, 300));
        return nullptr;
    }
    // Null is also the normal result of commands that return nothing, so null alone does not mean
    // failure. Success leaves why untouched, and callers that judge by it have to clear it
    // beforehand.
    return j.contains("value") ? j["value"] : json(nullptr);
}

std::string base64_decode(const std::string &in)
{
    std::string out;
    int bits = 0;
    unsigned int acc = 0;
    // Each character adds 6 bits to acc, and a byte is taken from the top whenever 8 or more are
    // waiting. For "TWFu", T is 19 and W is 22, which makes 1238 in 12 bits; shifted right by 4
    // that is 77, the letter M, and 4 bits wait for the next character.
    for (const char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        // Padding and line breaks carry no bits. Fewer than 8 bits left at the end are dropped, so
        // "TQ==" gives the single byte 77.
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already used stay in acc above the new byte, so the mask has to cut them off;
            // they later fall out at the top of the unsigned value.
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

} // namespace

std::string chromium_path()
{
    return find_on_path("PROBE_CHROMIUM", "chromium");
}

std::string chromedriver_path()
{
    return find_on_path("PROBE_CHROMEDRIVER", "chromedriver");
}

bool have_chromium()
{
    return !chromium_path().empty() && !chromedriver_path().empty();
}

// A test that leaves early through a failed assertion still ends its browser and driver; after an
// explicit browser_stop there is no session left to delete.
browser::~browser()
{
    browser_stop(*this);
}

bool browser_start(browser &b, int width, int height, std::string *why, const std::vector<std::string> &extra)
{
    // The count gives each browser started by this program a different profile name, and whatever
    // an earlier run left under that name is removed first.
    static int started = 0;
    b.profile = temp_file("chromium-profile-" + std::to_string(++started));
    std::error_code ec;
    std::filesystem::remove_all(b.profile, ec);
    std::filesystem::create_directories(b.profile, ec);
    // Port 0: the driver binds the one the kernel hands it and says which.
    if (!start_program(b.driver, {chromedriver_path(), "--port=0", "--allowed-ips=127.0.0.1"})) {
        *why = "cannot start chromedriver";
        return false;
    }
    const std::string said = "was started successfully on port ";
    if (!wait_for_output(b.driver, said, START_TIMEOUT_MS)) {
        *why = "chromedriver did not say its port: " + b.driver.result.out + b.driver.result.err;
        return false;
    }
    const std::string &out = b.driver.result.out;
    // The number follows the phrase directly, and atoi stops at the first character that is not a
    // digit, so "port 41234." gives 41234.
    b.port = static_cast<std::uint16_t>(std::atoi(out.c_str() + out.find(said) + said.size()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    // Knowing the port is not enough, since a session needs a driver that reports itself ready. A
    // failed poll is not an error yet, so its message in w is dropped; only the driver's end or
    // the time limit gives up.
    for (;;) {
        std::string w;
        const json st = call(b, "GET", "/status", nullptr, &w, 2);
        if (st.is_object() && st.value("ready", false))
            break;
        pump_output(b.driver, 100);
        if (b.driver.ended || std::chrono::steady_clock::now() >= until) {
            *why = "chromedriver did not start: " + b.driver.result.out + b.driver.result.err;
            return false;
        }
    }
    json args = {"--headless",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--user-data-dir=" + b.profile,
                 "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    // The sandbox cannot start as root; anyone else keeps it.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    for (const std::string &e : extra)
        args.push_back(e);
    // Naming the binary keeps the driver from looking for a browser in its own default places, so
    // the one chromium_path found is the one that runs.
    const json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"browserName", "chrome"},
                           {"goog:chromeOptions", {{"binary", chromium_path()}, {"args", args}}}}}}}};
    const json v = call(b, "POST", "/session", caps, why);
    // An answer that succeeded but holds no session leaves why as it was, so a reason is filled in
    // here if there is none.
    if (!v.is_object() || !v.contains("sessionId")) {
        if (why->empty())
            *why = "no session from chromedriver";
        return false;
    }
    b.session = v["sessionId"].get<std::string>();
    return true;
}

void browser_stop(browser &b)
{
    // The session goes first, because deleting it is what makes the driver close the browser, a
    // process of its own.
    if (!b.session.empty()) {
        std::string why;
        call(b, "DELETE", "/session/" + b.session, nullptr, &why, 10);
        // Cleared even when the request failed, so that a second stop does not send it again; the
        // driver is stopped in either case.
        b.session.clear();
    }
    if (b.driver.pid > 0 && !b.driver.ended)
        stop_program(b.driver);
}

bool browser_open(browser &b, const std::string &url, std::string *why)
{
    // The commands below judge success by why being empty, and call writes to it only on failure,
    // so a message from an earlier command has to go first.
    why->clear();
    call(b, "POST", "/session/" + b.session + "/url", json{{"url", url}}, why);
    return why->empty();
}

bool browser_resize(browser &b, int width, int height, std::string *why)
{
    why->clear();
    // Without x and y in the rectangle the window keeps its position.
    call(b, "POST", "/session/" + b.session + "/window/rect", json{{"width", width}, {"height", height}}, why);
    return why->empty();
}

bool browser_authorization(browser &b, const std::string &value, std::string *why)
{
    why->clear();
    // The extra headers take effect only with the Network domain enabled, so this has to come
    // first, and a failure here ends the method.
    call(b, "POST", "/session/" + b.session + "/goog/cdp/execute", json{{"cmd", "Network.enable"}, {"params", json::object()}},
         why);
    if (!why->empty())
        return false;
    const json cmd = {{"cmd", "Network.setExtraHTTPHeaders"}, {"params", {{"headers", {{"Authorization", value}}}}}};
    call(b, "POST", "/session/" + b.session + "/goog/cdp/execute", cmd, why);
    return why->empty();
}

bool browser_color_scheme(browser &b, const std::string &scheme, std::string *why)
{
    why->clear();
    // json::array makes the list explicit: with braces alone, a list of one object could collapse
    // into the object itself.
    const json cmd = {{"cmd", "Emulation.setEmulatedMedia"},
                      {"params", {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}}}};
    call(b, "POST", "/session/" + b.session + "/goog/cdp/execute", cmd, why);
    return why->empty();
}

json browser_eval(browser &b, const std::string &script, std::string *why)
{
    // Kept in a local string because why may be null and the return value depends on the message.
    // A script that returns null gives the same value as a failure; only an empty message tells
    // them apart.
    std::string w;
    json v = call(b, "POST", "/session/" + b.session + "/execute/sync", json{{"script", script}, {"args", json::array()}},
                  &w);
    if (why != nullptr)
        *why = w;
    return w.empty() ? v : json(nullptr);
}

bool browser_wait(browser &b, const std::string &script, int timeout_ms, std::string *why)
{
    // The time is checked after the script, so it runs at least once, even with a timeout of 0.
    // Only a real boolean true counts, not 1 or a string. A script that throws is simply tried
    // again, as the page may still be loading, and one that is running when the time ends is not
    // cut off.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string w;
        const json v = browser_eval(b, script, &w);
        if (v.is_boolean() && v.get<bool>())
            return true;
        // Overwritten in each failed round, so it describes the last one; it means something only
        // when the result is false.
        if (why != nullptr)
            *why = w.empty() ? "still not true: " + script.substr(0, 200) : w;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool browser_screenshot(browser &b, const std::string &path, std::string *why)
{
    const json v = call(b, "GET", "/session/" + b.session + "/screenshot", nullptr, why);
    if (!v.is_string())
        return false;
    // The error code is not looked at here, since a folder that could not be made shows up as a
    // failed write below.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary);
    f << base64_decode(v.get<std::string>());
    if (!f) {
        *why = "cannot write " + path;
        return false;
    }
    return true;
}

std::string artifact_path(const std::string &name)
{
    return std::string(PROBE_BINARY_DIR) + "/test-artifacts/" + name;
}

bool browser_drag(browser &b, int x0, int y0, int x1, int y1, std::string *why)
{
    why->clear();
    // The pointer is put in place before the button goes down, then moves by way of the midpoint,
    // so the page sees movement with the button held and not one jump. From (10, 20) to (110, 60)
    // it passes (60, 40).
    const json moves = json::array({
        {{"type", "pointerMove"}, {"duration", 0}, {"x", x0}, {"y", y0}, {"origin", "viewport"}},
        {{"type", "pointerDown"}, {"button", 0}},
        {{"type", "pointerMove"}, {"duration", 200}, {"x", (x0 + x1) / 2}, {"y", (y0 + y1) / 2}, {"origin", "viewport"}},
        {{"type", "pointerMove"}, {"duration", 200}, {"x", x1}, {"y", y1}, {"origin", "viewport"}},
        {{"type", "pointerUp"}, {"button", 0}},
    });
    // All steps belong to one pointer, and the driver carries out the steps of one input source in
    // order.
    const json actions = {{"actions", json::array({{{"type", "pointer"},
                                                     {"id", "mouse"},
                                                     {"parameters", {{"pointerType", "mouse"}}},
                                                     {"actions", moves}}})}};
    call(b, "POST", "/session/" + b.session + "/actions", actions, why);
    return why->empty();
}
