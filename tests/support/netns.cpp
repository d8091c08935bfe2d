// Network namespaces for tests that need privileges: create, enter, run inside, remove.
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

namespace {

// Holds one entry per named namespace; remove_stale lists it and netns_enter opens from it.
const char NETNS_DIR[] = "/var/run/netns";
// Tells apart the namespaces of one process; the process id in the name tells processes apart.
int netns_counter;

bool run_ok(const std::vector<std::string> &argv, std::string *why)
{
    proc_result r = run_program(argv, 20000);
    if (r.status == 0)
        return true;
    if (why != nullptr) {
        *why = "command failed:";
        for (const std::string &a : argv)
            *why += " " + a;
        *why += ": " + r.err;
    }
    return false;
}

// Namespaces named for a test process that has gone (killed before its
// clean-up ran) are removed, so that they do not pile up.
void remove_stale()
{
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(NETNS_DIR, ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind("ptest-", 0) != 0)
            continue;
        // The prefix is six characters and strtol stops at the next dash, so ptest-412-1-a gives
        // 412.
        long pid = std::strtol(n.c_str() + 6, nullptr, 10);
        // Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's
        // process, means the process exists, so its namespace stays.
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            run_program({"ip", "netns", "delete", n}, 10000);
    }
}

} // namespace

bool netns_create(netns &ns, const std::string &tag, std::string *why)
{
    remove_stale();
    std::string name = "ptest-" + std::to_string(getpid()) + "-" + std::to_string(++netns_counter) + "-" + tag;
    if (!run_ok({"ip", "netns", "add", name}, why))
        return false;
    // Set as soon as the namespace exists, so that the destructor removes it even when a command
    // below fails.
    ns.name = name;
    // The all setting covers devices already there, default those added later, such as a veth
    // pair.
    return netns_cmd(ns, {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}, why) &&
           netns_cmd(ns, {"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}, why) &&
           run_ok({"ip", "-n", name, "link", "set", "lo", "up"}, why);
}

void netns_remove(netns &ns)
{
    if (ns.name.empty())
        return;
    run_program({"ip", "netns", "delete", ns.name}, 10000);
    // An empty name makes a second call do nothing, so an explicit removal and the destructor can
    // both run.
    ns.name.clear();
}

netns::~netns()
{
    netns_remove(*this);
}

std::vector<std::string> netns_argv(const netns &ns, const std::vector<std::string> &argv)
{
    std::vector<std::string> v = {"ip", "netns", "exec", ns.name};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

proc_result netns_run(const netns &ns, const std::vector<std::string> &argv, int timeout_ms)
{
    return run_program(netns_argv(ns, argv), timeout_ms);
}

bool netns_cmd(const netns &ns, const std::vector<std::string> &argv, std::string *why)
{
    return run_ok(netns_argv(ns, argv), why);
}

bool netns_add_veth(const netns &ns, const std::string &a, const std::string &b, const std::string &cidr,
                    std::string *why)
{
    const std::string &n = ns.name;
    if (!run_ok({"ip", "-n", n, "link", "add", a, "type", "veth", "peer", "name", b}, why))
        return false;
    if (!cidr.empty() && !run_ok({"ip", "-n", n, "addr", "add", cidr, "dev", a}, why))
        return false;
    // A veth end has carrier only while its peer is up too, so both are raised.
    return run_ok({"ip", "-n", n, "link", "set", a, "up"}, why) &&
           run_ok({"ip", "-n", n, "link", "set", b, "up"}, why);
}

bool netns_multicast_on_lo(const netns &ns, std::string *why)
{
    // The namespace starts without a default route, so multicast needs a route of its own.
    return run_ok({"ip", "-n", ns.name, "link", "set", "lo", "multicast", "on"}, why) &&
           run_ok({"ip", "-n", ns.name, "route", "add", "224.0.0.0/4", "dev", "lo"}, why);
}

bool netns_ipv6_only(const netns &ns, const std::vector<std::string> &addrs, std::string *why)
{
    for (const char *conf : {"all", "default", "lo"})
        if (!netns_cmd(ns, {"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + conf + ".disable_ipv6=0"}, why))
            return false;
    if (!run_ok({"ip", "-n", ns.name, "addr", "del", "127.0.0.1/8", "dev", "lo"}, why))
        return false;
    for (const std::string &a : addrs) {
        std::vector<std::string> argv = {"ip", "-n", ns.name, "-6", "addr", "add"};
        // The program takes its arguments one by one, so "2001:db8::1/64 dev v6a" has to become
        // three of them.
        std::istringstream words(a);
        for (std::string w; words >> w;)
            argv.push_back(w);
        argv.push_back("nodad");
        if (!run_ok(argv, why))
            return false;
    }
    return true;
}

netns_enter::netns_enter(const netns &ns)
{
    saved = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0)
        return;
    std::string path = std::string(NETNS_DIR) + "/" + ns.name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // ok stays false here, and the destructor then only closes saved without switching back.
    if (fd < 0)
        return;
    // setns moves only the calling thread, so the object must be destroyed on the thread that made
    // it.
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
}

netns_enter::~netns_enter()
{
    if (saved >= 0) {
        if (ok && setns(saved, CLONE_NEWNET) != 0)
            std::abort(); // a test thread stranded in a removed namespace would mislead every later test
        close(saved);
    }
}
