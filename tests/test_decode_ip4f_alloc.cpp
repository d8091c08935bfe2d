// The fragment port cache when its entries cannot all be allocated (own program: the cache is built once).
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "frames.h"
#include "net_read_ip_internal.h"

namespace {

// How many more cache entries may be allocated; -1: no limit.
int entries_left = -1;

} // namespace

// The cache takes its entries with the non-throwing form; the replacement
// fails for the entry's size only, and only while a limit is set.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    if (n == sizeof(ip4f_entry) && entries_left >= 0) {
        if (entries_left == 0)
            return nullptr;
        entries_left--;
    }
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

constexpr std::uint32_t LEN = 600;

frame frag(std::uint16_t id, std::uint16_t flags_off, const frame &payload)
{
    return ipv4(17, "192.0.2.1", "192.0.2.2", payload, {.frag = flags_off, .id = id});
}

std::vector<std::string> ports(int sport)
{
    return sorted({"host 192.0.2.1 600", "host 192.0.2.2 600", "udp " + std::to_string(sport) + " 600", "udp 53 600"});
}

const std::vector<std::string> HOSTS_ONLY = expect(LEN, {"host 192.0.2.1", "host 192.0.2.2"});

int list_length()
{
    int n = 0;
    for (const ip4f_entry *e = ip4f_list.head; e != nullptr; e = e->ip4f_link.next)
        n++;
    return n;
}

TEST(DecodeIp4fAlloc, NoEntryThenThreeEntries)
{
    reset_decoders();
    ASSERT_EQ(ip4f_list.head, nullptr) << "the cache is built on first use only";

    // Not one entry: the store is given up and the list stays empty.
    entries_left = 0;
    testing::internal::CaptureStdout();
    feed_ip4(frag(1, 0x2000, udp(5001, 53, 16)), LEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ip4f_initcache: can't alloc cache entry!\n");
    EXPECT_EQ(take_counts(), ports(5001));
    EXPECT_EQ(list_length(), 0);
    feed_ip4(frag(1, 0x0003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY) << "no cache, so later fragments count only hosts";

    // The next first fragment tries again and gets three entries. The build
    // failed, so this store too is given up, but the three entries stay.
    entries_left = 3;
    testing::internal::CaptureStdout();
    feed_ip4(frag(2, 0x2000, udp(5002, 53, 16)), LEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ip4f_initcache: can't alloc cache entry!\n");
    take_counts();
    EXPECT_EQ(list_length(), 3);
    feed_ip4(frag(2, 0x0003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY);

    // No rebuild follows: the three entries serve as a smaller cache.
    entries_left = -1;
    testing::internal::CaptureStdout();
    for (std::uint16_t id = 10; id <= 13; id++)
        feed_ip4(frag(id, 0x2000, udp(static_cast<std::uint16_t>(5000 + id), 53, 16)), LEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(list_length(), 3);
    take_counts();
    feed_ip4(frag(10, 0x0003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY) << "the fourth datagram took the first one's entry";
    for (std::uint16_t id = 11; id <= 13; id++) {
        SCOPED_TRACE(id);
        feed_ip4(frag(id, 0x0003, zeros(8)), LEN);
        EXPECT_EQ(take_counts(), ports(5000 + id));
    }
}

} // namespace
