// Who may send: the -from networks, the bounded table of senders of refused datagrams, and the spacing of messages about them.
#include "rp_senders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Finding, adding, evicting and forgetting all build their key here, so the index and the list
// agree. The port is part of it: two ports of one host are two senders.
rp_peer sender_key(const rp_ip &addr, std::uint16_t port)
{
    return rp_peer{addr, port};
}

// The overall allowance: refilled with time, spent one per message.
bool overall_allows(rp_badtab *t, double now)
{
    // A negative tokens_at means no earlier call, so there is no interval to refill for. A clock
    // that stepped back adds nothing either.
    if (t->tokens_at >= 0 && now > t->tokens_at) {
        t->tokens += (now - t->tokens_at) * RP_MSG_PER_SEC;
        if (t->tokens > RP_MSG_BURST)
            t->tokens = RP_MSG_BURST;
    }
    // Set even when the message is refused, or the same stretch of time would be credited again at
    // the next call.
    t->tokens_at = now;
    if (t->tokens < 1)
        return false;
    t->tokens -= 1;
    return true;
}

} // namespace

bool rp_net_parse(const char *s, rp_net *out)
{
    char addr[INET6_ADDRSTRLEN];
    const char *slash = std::strchr(s, '/');
    const std::size_t alen = slash != nullptr ? static_cast<std::size_t>(slash - s) : std::strlen(s);
    // The copy needs room for its terminating NUL, so a length equal to the buffer is refused as
    // well.
    if (alen == 0 || alen >= sizeof addr)
        return false;
    std::memcpy(addr, s, alen);
    addr[alen] = '\0';
    rp_ip a{};
    if (!rp_ip_parse(addr, &a))
        return false;
    in_addr dotted{};
    const int base = inet_pton(AF_INET, addr, &dotted) == 1 ? 96 : 0;
    unsigned long len = 128 - static_cast<unsigned long>(base);
    if (slash != nullptr) {
        const char *l = slash + 1;
        // strtoul would accept leading blanks and a sign, so the first character must be a digit.
        if (*l < '0' || *l > '9')
            return false;
        errno = 0;
        char *end = nullptr;
        len = std::strtoul(l, &end, 10);
        if (errno != 0 || *end != '\0' || len > 128 - static_cast<unsigned long>(base))
            return false;
    }
    out->len = base + static_cast<int>(len);
    for (int i = 0; i < 16; i++) {
        const int bits = std::min(8, std::max(0, out->len - 8 * i));
        a.b[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> bits);
    }
    out->addr = a;
    return true;
}

// Only the sender's byte is masked, so net.addr must have no bits set beyond its length, as
// rp_net_parse leaves it. Length 104 compares bytes 0 to 12 and stops; length 0 takes every
// address.
bool rp_net_contains(const rp_net &net, const rp_ip &addr)
{
    for (int i = 0; i < 16; i++) {
        const int bits = std::min(8, std::max(0, net.len - 8 * i));
        if (bits == 0)
            break;
        const auto mask = static_cast<std::uint8_t>(0xff00u >> bits);
        if ((addr.b[static_cast<std::size_t>(i)] & mask) != net.addr.b[static_cast<std::size_t>(i)])
            return false;
    }
    return true;
}

bool rp_from_allows(const rp_net *nets, int n, const rp_ip &addr)
{
    if (n == 0)
        return true;
    for (int i = 0; i < n; i++)
        if (rp_net_contains(nets[i], addr))
            return true;
    return false;
}

void rp_bad_clear(rp_bad_counts *c)
{
    std::memset(c, 0, sizeof *c);
    // Zero would read as a message shown at time 0 and could silence the sender's first one.
    c->msg_at = -1;
}

rp_bad_sender *rp_bad_find(rp_badtab *t, const rp_ip &addr, std::uint16_t port)
{
    const auto it = t->index.find(sender_key(addr, port));
    if (it == t->index.end())
        return nullptr;
    // Being found counts as use and moves the sender to the front. splice keeps list iterators
    // valid, so the index needs no update.
    t->lru.splice(t->lru.begin(), t->lru, it->second);
    return &*it->second;
}

rp_bad_sender *rp_bad_get(rp_badtab *t, const rp_ip &addr, std::uint16_t port)
{
    rp_bad_sender *s = rp_bad_find(t, addr, port);
    if (s != nullptr)
        return s;
    // With a limit of 0 the loop below would call back() on an empty list.
    if (t->max == 0)
        t->max = 1;
    while (t->lru.size() >= t->max) {
        // The key is read from the last node, so the index entry has to go before the node does.
        t->index.erase(sender_key(t->lru.back().addr, t->lru.back().port));
        t->lru.pop_back();
        t->forgotten++;
    }
    rp_bad_sender n{};
    n.addr = addr;
    n.port = port;
    rp_bad_clear(&n.c);
    t->lru.push_front(n);
    t->index[sender_key(addr, port)] = t->lru.begin();
    // The pointer stays good while other senders come and go, until this one is evicted or
    // forgotten.
    return &t->lru.front();
}

void rp_bad_forget(rp_badtab *t, const rp_ip &addr, std::uint16_t port)
{
    const auto it = t->index.find(sender_key(addr, port));
    if (it == t->index.end())
        return;
    // The iterator to the node is held in the index entry, so the node is erased first.
    t->lru.erase(it->second);
    t->index.erase(it);
}

// Every call counts the datagram, but msg is written only when true is returned. The sender's own
// quiet time is tested before the overall allowance, so a sender still in it spends no token.
bool rp_bad_take(rp_badtab *t, rp_bad_counts *c, const rp_check_result &r, const char *who, double now, char *msg,
                 std::size_t msgsize)
{
    t->total++;
    c->bad++;
    if (r.verdict >= RP_OK && r.verdict < RP_NVERDICTS) {
        t->by[r.verdict]++;
        c->by[r.verdict]++;
    }
    c->unreported++;
    rp_describe(r, c->last, sizeof c->last);
    if (c->msg_at >= 0 && now - c->msg_at < RP_BAD_QUIET)
        return false;
    // The sender's message stays due when the overall limit holds it back,
    // so its next bad datagram may carry it.
    if (!overall_allows(t, now)) {
        // Only the first datagram of an unreported run counts here, so a sender that keeps sending
        // while held back is not added each time.
        if (c->unreported == 1)
            t->held++;
        return false;
    }
    // This datagram is itself shown, so it is taken off: after three silent ones the fourth
    // reports "3 not shown".
    const std::uint64_t not_shown = c->unreported - 1;
    int n = 0;
    if (not_shown > 0)
        n = std::snprintf(msg, msgsize, "bad datagram from %s: %s (%llu bad so far, %llu not shown)", who, c->last,
                          static_cast<unsigned long long>(c->bad), static_cast<unsigned long long>(not_shown));
    else
        n = std::snprintf(msg, msgsize, "bad datagram from %s: %s (%llu bad so far)", who, c->last,
                          static_cast<unsigned long long>(c->bad));
    // snprintf returns the length it wanted, so n at or above msgsize means the text was cut and
    // msg + n would lie outside the buffer.
    if (t->held > 0 && n >= 0 && static_cast<std::size_t>(n) < msgsize)
        std::snprintf(msg + n, msgsize - static_cast<std::size_t>(n), "; %llu other senders not shown",
                      static_cast<unsigned long long>(t->held));
    t->held = 0;
    c->msg_at = now;
    c->unreported = 0;
    return true;
}

void rp_sender_name(const rp_ip &addr, std::uint16_t port, char *buf, std::size_t bufsize)
{
    char a[INET6_ADDRSTRLEN];
    rp_ip_text(addr, a, sizeof a);
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (rp_ip_is_v4(addr))
        std::snprintf(buf, bufsize, "%s:%u", a, port);
    else
        std::snprintf(buf, bufsize, "[%s]:%u", a, port);
}

std::string rp_sender_text(const rp_ip &addr, std::uint16_t port)
{
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(addr, port, who, sizeof who);
    return who;
}
