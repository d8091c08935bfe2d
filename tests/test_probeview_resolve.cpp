// The viewer's name lookups: answered from a cache, looked up by a worker, never blocking the caller.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "rp_resolve.h"

namespace {

std::mutex gate_lock;
std::condition_variable gate_cv;
bool gate_open;
std::atomic<int> calls;
std::atomic<int> last_len;

// Stands for a slow name server: nothing is answered until the test opens the gate.
bool gated_lookup(const std::uint8_t *addr, int len, char *name, std::size_t namesize)
{
    calls++;
    last_len = len;
    std::unique_lock<std::mutex> g(gate_lock);
    gate_cv.wait(g, [] { return gate_open; });
    if (len == 4 && addr[3] == 99)
        return false; // an address without a name
    if (len == 4)
        std::snprintf(name, namesize, "host-%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    else
        std::snprintf(name, namesize, "v6-host-%02x%02x", addr[14], addr[15]);
    return true;
}

void open_gate(bool open)
{
    std::lock_guard<std::mutex> g(gate_lock);
    gate_open = open;
    gate_cv.notify_all();
}

rp_record host(std::uint32_t a)
{
    return rp_record{129, 0, {a, 0, 0, 0}};
}

// Calls rp_resolve_host on another thread and insists that it returns at
// once; a call that waited for the gated lookup would never come back.
bool ask_without_blocking(const rp_record &rec, std::string *name)
{
    auto f = std::async(std::launch::async, [rec] {
        char buf[RP_NAME_MAX];
        const bool ok = rp_resolve_host(rec, buf, sizeof buf);
        return ok ? std::string(buf) : std::string();
    });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "rp_resolve_host waited for the lookup";
        open_gate(true);
        f.wait();
        return false;
    }
    *name = f.get();
    return !name->empty();
}

bool wait_for_name(const rp_record &rec, std::string *name)
{
    for (int i = 0; i < 500; i++) {
        if (ask_without_blocking(rec, name))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProbeviewResolve, NeverBlocksAndCachesNames)
{
    open_gate(false);
    calls = 0;
    rp_resolve_start(gated_lookup);
    const std::uint64_t gen0 = rp_resolve_generation();
    std::string name;
    EXPECT_FALSE(ask_without_blocking(host(0xc0000201), &name));
    // The worker is now stuck in the lookup; further questions still return at once.
    EXPECT_FALSE(ask_without_blocking(host(0xc0000201), &name));
    EXPECT_FALSE(ask_without_blocking(host(0xc0000263), &name)); // 192.0.2.99
    rp_record v6{130, 0, {0x20010db8, 0, 0, 0x0000abcd}};
    EXPECT_FALSE(ask_without_blocking(v6, &name));
    // Not a host record: nothing to look up.
    rp_record port{16, 0, {80, 0, 0, 0}};
    EXPECT_FALSE(ask_without_blocking(port, &name));

    open_gate(true);
    ASSERT_TRUE(wait_for_name(host(0xc0000201), &name));
    EXPECT_EQ(name, "host-192.0.2.1");
    ASSERT_TRUE(wait_for_name(v6, &name));
    EXPECT_EQ(name, "v6-host-abcd");
    EXPECT_GT(rp_resolve_generation(), gen0);
    // The nameless address is asked once and then remembered as nameless.
    for (int i = 0; i < 20; i++)
        EXPECT_FALSE(ask_without_blocking(host(0xc0000263), &name));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 3) << "each address is looked up once, asked however often";
    rp_resolve_stop();
    EXPECT_FALSE(ask_without_blocking(host(0xc0000201), &name)) << "nothing is answered after stop";
}

TEST(ProbeviewResolve, ManyAddressesAtOnceDoNotOverrunTheQueue)
{
    open_gate(false);
    calls = 0;
    rp_resolve_start(gated_lookup);
    std::string name;
    // Far more addresses than the queue holds, while the worker is stuck.
    for (std::uint32_t i = 0; i < 3 * RP_RESOLVE_QUEUE; i++)
        EXPECT_FALSE(ask_without_blocking(host(0x0a000000 + i), &name));
    open_gate(true);
    // The first ones were queued and get their names; those dropped are queued again when asked.
    ASSERT_TRUE(wait_for_name(host(0x0a000000), &name));
    EXPECT_EQ(name, "host-10.0.0.0");
    const std::uint32_t late = 0x0a000000 + 3 * RP_RESOLVE_QUEUE - 1;
    ASSERT_TRUE(wait_for_name(host(late), &name));
    EXPECT_EQ(name, "host-10.0.2.255");
    rp_resolve_stop();
}

TEST(ProbeviewResolve, SystemLookupOfLoopback)
{
    // What the system itself says for 127.0.0.1, asked directly.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char want[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, want, sizeof want, nullptr, 0,
                    NI_NAMEREQD) != 0)
        GTEST_SKIP() << "this system has no name for 127.0.0.1";
    rp_resolve_start(nullptr);
    std::string name;
    ASSERT_TRUE(wait_for_name(host(0x7f000001), &name));
    EXPECT_EQ(name, want);
    rp_resolve_stop();
}

} // namespace
