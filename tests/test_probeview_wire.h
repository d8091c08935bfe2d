// Builds report datagrams byte by byte for the viewer's tests, good and broken alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

using wire = std::vector<std::uint8_t>;

// Callers always have four id words, but wrecord() writes only id[0] unless type is 130, so the
// others are ignored for other types.
struct wrec {
    std::uint32_t type;
    std::uint32_t size;
    std::uint32_t id[4];
};

inline void wput32(wire &w, std::uint32_t v)
{
    // High byte first, whatever the host's byte order: 0x01020304 is appended as 01 02 03 04.
    w.push_back(static_cast<std::uint8_t>(v >> 24));
    w.push_back(static_cast<std::uint8_t>(v >> 16));
    w.push_back(static_cast<std::uint8_t>(v >> 8));
    w.push_back(static_cast<std::uint8_t>(v));
}

// One record in its wire form: 24 bytes for type 130, 12 otherwise.
inline wire wrecord(const wrec &r)
{
    wire w;
    wput32(w, r.type);
    wput32(w, r.size);
    wput32(w, r.id[0]);
    if (r.type == 130)
        for (int k = 1; k < 4; k++)
            wput32(w, r.id[k]);
    return w;
}

// Values are in host order; wreport() turns them into a 32-byte header in network order.
struct whdr {
    std::uint16_t magic = 0x3845;
    std::uint16_t version = 0x0106;
    std::uint8_t localnet[4] = {10, 0, 0, 0};
    std::uint32_t recv = 0;
    std::uint32_t drop = 0;
    std::uint32_t seq = 1;
    // Wider than the 32-bit wire field and signed, so that -1 stays apart from every count that
    // can be sent, 0 included.
    std::int64_t nrecords = -1;  // -1: the number of records given
    std::uint32_t ts_sec = 1700000000;
    std::uint32_t ts_usec = 0;
};

inline wire wreport(const whdr &h, const std::vector<wrec> &recs)
{
    wire w;
    w.push_back(static_cast<std::uint8_t>(h.magic >> 8));
    w.push_back(static_cast<std::uint8_t>(h.magic));
    w.push_back(static_cast<std::uint8_t>(h.version >> 8));
    w.push_back(static_cast<std::uint8_t>(h.version));
    for (std::uint8_t b : h.localnet)
        w.push_back(b);
    wput32(w, h.recv);
    wput32(w, h.drop);
    wput32(w, h.seq);
    // A count given by the caller is written as it is: nrecords = 5 with two records announces
    // five, yet only 24 bytes follow if both are short.
    wput32(w, h.nrecords >= 0 ? static_cast<std::uint32_t>(h.nrecords) : static_cast<std::uint32_t>(recs.size()));
    wput32(w, h.ts_sec);
    wput32(w, h.ts_usec);
    for (const wrec &r : recs) {
        wire rw = wrecord(r);
        w.insert(w.end(), rw.begin(), rw.end());
    }
    return w;
}

// Joins the parts in order with nothing between them, so a test can put extra bytes after a whole
// report.
inline wire wcat(std::initializer_list<wire> parts)
{
    wire w;
    for (const wire &p : parts)
        w.insert(w.end(), p.begin(), p.end());
    return w;
}

// A UDP socket on a loopback address (127.0.0.1 unless told) with a port of
// its own (the system's choice unless told), so each one is a separate sender.
struct wsender {
    int fd = -1;
    explicit wsender(const char *from = "127.0.0.1", std::uint16_t port = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, from, &a.sin_addr);
        if (fd >= 0)
            bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    wsender(const wsender &) = delete;
    wsender &operator=(const wsender &) = delete;
    ~wsender()
    {
        if (fd >= 0)
            close(fd);
    }
    std::uint16_t port() const
    {
        sockaddr_in a{};
        // getsockname() reads the buffer size from here, so it must be set before the call.
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        return ntohs(a.sin_port);
    }
    bool send(const wire &w, std::uint16_t to_port, const char *to = "127.0.0.1") const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to_port);
        inet_pton(AF_INET, to, &a.sin_addr);
        // True means that the kernel took the whole datagram, not that it arrived. An empty wire
        // goes out as a zero-length datagram and also gives true.
        return sendto(fd, w.data(), w.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a) ==
               static_cast<ssize_t>(w.size());
    }
};
