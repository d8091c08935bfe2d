// Host names looked up by a worker thread, so that a display or a page never waits on a name server.
#include "rp_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// A slot starts FREE, turns QUEUED in rp_resolve_host, and becomes DONE or NONAME when worker_main
// has its answer; recycling for another address makes it QUEUED again. Callers only read the cache
// or append a slot number to the ring, and the single worker does the slow lookup with the lock
// released. rp_resolve_start must run first, as until then each request gets false.
enum slot_state : std::uint8_t { SLOT_FREE, SLOT_QUEUED, SLOT_DONE, SLOT_NONAME };

struct cache_slot {
    slot_state state;
    std::uint8_t len;       // 4 or 16
    std::uint8_t addr[16];
    char name[RP_NAME_MAX];
};

cache_slot cache[RP_RESOLVE_CACHE];
int cache_hand;                        // next slot to recycle
int queue[RP_RESOLVE_QUEUE];           // cache slot numbers, a ring
int queue_head;
int queue_count;
// Guards the cache, the ring and both flags. generation is atomic so that it can be read without
// this lock.
std::mutex lock;
std::condition_variable wake;
std::thread worker;
bool running;
bool stopping;
rp_lookup_fn lookup_fn;
std::atomic<std::uint64_t> generation;

bool system_lookup(const std::uint8_t *addr, int len, char *name, std::size_t namesize)
{
    sockaddr_storage ss{};
    socklen_t sl;
    if (len == 4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, addr, 4);
        sl = sizeof *sin;
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, addr, 16);
        sl = sizeof *sin6;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name, instead of returning the address as
    // text.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), sl, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    std::snprintf(name, namesize, "%s", host);
    return true;
}

void worker_main()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        wake.wait(g, [] { return stopping || queue_count > 0; });
        // Tested before the queue, so lookups still waiting at a stop are dropped.
        if (stopping)
            return;
        const int s = queue[queue_head];
        queue_head = (queue_head + 1) % RP_RESOLVE_QUEUE;
        queue_count--;
        // The address is copied out while the lock is held, because the slot is shared and the
        // lookup runs without the lock; holding it there would make rp_resolve_host wait on the
        // name server.
        std::uint8_t addr[16];
        const int len = cache[s].len;
        std::memcpy(addr, cache[s].addr, sizeof addr);
        g.unlock();
        char name[RP_NAME_MAX];
        name[0] = '\0';
        const bool ok = lookup_fn(addr, len, name, sizeof name);
        g.lock();
        // The slot may have been recycled for another address meanwhile.
        if (cache[s].state == SLOT_QUEUED && cache[s].len == len && std::memcmp(cache[s].addr, addr, 16) == 0) {
            // name was emptied beforehand, so a lookup that returns true without writing one
            // counts as no name.
            if (ok && name[0] != '\0') {
                std::snprintf(cache[s].name, sizeof cache[s].name, "%s", name);
                cache[s].state = SLOT_DONE;
            } else {
                cache[s].state = SLOT_NONAME;
            }
        }
        // Raised after the result is stored and for failed lookups too.
        generation.fetch_add(1);
    }
}

int addr_of(const rp_record &rec, std::uint8_t *addr)
{
    // Cache entries are compared over all 16 bytes, so the 12 bytes an IPv4 address leaves over
    // must be zero.
    std::memset(addr, 0, 16);
    const int words = rec.type == static_cast<std::uint32_t>(TYPE_HOSTV6) ? 4 : 1;
    // Most significant byte first: id[0] 0xC0A80001 gives 192, 168, 0, 1.
    for (int w = 0; w < words; w++)
        for (int k = 0; k < 4; k++)
            addr[4 * w + k] = static_cast<std::uint8_t>(rec.id[w] >> (24 - 8 * k));
    return 4 * words;
}

} // namespace

void rp_resolve_start(rp_lookup_fn lookup)
{
    std::lock_guard<std::mutex> g(lock);
    if (running)
        return;
    lookup_fn = lookup != nullptr ? lookup : system_lookup;
    // SLOT_FREE is 0, so clearing the memory frees every slot.
    std::memset(cache, 0, sizeof cache);
    cache_hand = 0;
    queue_head = 0;
    queue_count = 0;
    stopping = false;
    running = true;
    worker = std::thread(worker_main);
}

void rp_resolve_stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!running)
            return;
        stopping = true;
    }
    // The lock is released by now: the worker needs it to leave its wait, and joining while
    // holding it would deadlock.
    wake.notify_all();
    worker.join();
    std::lock_guard<std::mutex> g(lock);
    running = false;
    std::memset(cache, 0, sizeof cache);
    queue_count = 0;
}

void rp_resolve_abandon()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!running)
            return;
        // Clearing running here as well makes rp_resolve_host return false at once, even for names
        // in the cache.
        stopping = true;
        running = false;
    }
    wake.notify_all();
    worker.detach();
}

bool rp_resolve_host(const rp_record &rec, char *buf, std::size_t bufsize)
{
    if (rec.type != static_cast<std::uint32_t>(TYPE_HOST) && rec.type != static_cast<std::uint32_t>(TYPE_HOSTV6))
        return false;
    std::uint8_t addr[16];
    const int len = addr_of(rec, addr);
    std::unique_lock<std::mutex> g(lock);
    if (!running)
        return false;
    for (const cache_slot &c : cache) {
        if (c.state == SLOT_FREE || c.len != len || std::memcmp(c.addr, addr, 16) != 0)
            continue;
        // Covers QUEUED and NONAME: neither is queued again, so an address without a name is not
        // asked about until its slot is recycled.
        if (c.state != SLOT_DONE)
            return false;
        std::snprintf(buf, bufsize, "%s", c.name);
        return true;
    }
    if (queue_count >= RP_RESOLVE_QUEUE)
        return false;
    // Recycle round-robin, but never a slot the worker still has in its queue.
    int s = -1;
    for (int tries = 0; tries < RP_RESOLVE_CACHE; tries++) {
        const int k = cache_hand;
        cache_hand = (cache_hand + 1) % RP_RESOLVE_CACHE;
        if (cache[k].state != SLOT_QUEUED) {
            s = k;
            break;
        }
    }
    if (s < 0)
        return false;
    cache[s].state = SLOT_QUEUED;
    cache[s].len = static_cast<std::uint8_t>(len);
    std::memcpy(cache[s].addr, addr, 16);
    cache[s].name[0] = '\0';
    // The ring wraps: head 250 with 10 waiting puts the new entry at 260 % 256 = 4.
    queue[(queue_head + queue_count) % RP_RESOLVE_QUEUE] = s;
    queue_count++;
    g.unlock();
    wake.notify_one();
    return false;
}

std::uint64_t rp_resolve_generation()
{
    return generation.load();
}
