// Wire format of the report datagram, shared by the probe and the viewer.
#pragma once

#include <cstddef>
#include <cstdint>

// Entry type codes. They travel as each record's first word, so their values
// are fixed. Codes below TYPE_HOSTFLAG rank in the protocol table, codes from
// it up in the host table.
constexpr std::int32_t TYPE_ETH = 1;
constexpr std::int32_t TYPE_IP = 8;
constexpr std::int32_t TYPE_TCP = 16;
constexpr std::int32_t TYPE_UDP = 17;
constexpr std::int32_t TYPE_IPV6 = 32;
constexpr std::int32_t TYPE_UDPV6 = 40; // the IPv6 pair runs the other way from IPv4's 16/17
constexpr std::int32_t TYPE_TCPV6 = 41;
constexpr std::int32_t TYPE_HOSTFLAG = 128;
constexpr std::int32_t TYPE_HOST = 129;
constexpr std::int32_t TYPE_HOSTV6 = 130;

constexpr std::uint16_t REPORT_MAGIC = 0x3845;
constexpr std::uint16_t REPORT_VERSION = 0x0106;

// report_hdr: 32 bytes, every field big-endian, no gaps.
constexpr std::size_t HDR_MAGIC = 0;
constexpr std::size_t HDR_VERSION = 2;
constexpr std::size_t HDR_LOCALNET = 4;  // four bytes in network order, copied unchanged
constexpr std::size_t HDR_RECV_PKTS = 8;
constexpr std::size_t HDR_DROP_PKTS = 12;
constexpr std::size_t HDR_SEQ_NO = 16;
constexpr std::size_t HDR_NRECORDS = 20;
constexpr std::size_t HDR_TS_SEC = 24;
constexpr std::size_t HDR_TS_USEC = 28;
constexpr std::size_t REPORT_HDR_LEN = 32;

// report_rec: type, size, key word 0; an IPv6 host adds key words 1 to 3.
constexpr std::size_t REC_TYPE = 0;
constexpr std::size_t REC_SIZE = 4;
constexpr std::size_t REC_ID = 8;
constexpr std::size_t REPORT_REC_LEN = 12;
constexpr std::size_t REPORT_REC_V6_LEN = 24;

constexpr int REPORT_MAX_PROTO_RECS = 10;
constexpr int REPORT_MAX_HOST_RECS = 10;
constexpr std::size_t REPORT_MAX_LEN =
    REPORT_HDR_LEN + REPORT_MAX_PROTO_RECS * REPORT_REC_LEN + REPORT_MAX_HOST_RECS * REPORT_REC_V6_LEN; // 392

// A signed or sealed report ends in a trailer that names the key, carries the
// probe's epoch (a random number drawn at each start, so that a receiver tells
// a restart from a replay) and ends in the code that proves the key's holder
// sent it. Without a key the datagram ends after its last record, as always.
//
// Both forms use XChaCha20-Poly1305 (RFC 8439, with the extended nonce) under
// the key, with a nonce drawn at random for each datagram; the trailer is
// laid out the same way in both and its tag ends the datagram.
// Signed: the header and the records as ever, then the trailer; nothing is
// encrypted, and every byte before the tag is the additional data, so the
// tag is the code that proves the key's holder sent them.
// Sealed: the version reads REPORT_VERSION_SEALED; the bytes from HDR_LOCALNET
// to the end of the records are encrypted, and the magic, the version and the
// trailer up to its tag are the additional data. Magic and version stay in the
// clear so that a receiver knows what it holds.
constexpr std::uint16_t REPORT_VERSION_SEALED = 0x8106; // the top bit says sealed; the layout inside is 0x0106's
constexpr std::size_t REPORT_CLEAR_LEN = 4;             // magic and version, never encrypted
constexpr std::uint16_t TRL_MAGIC_VALUE = 0x4b59;      // "KY"
constexpr std::uint8_t TRL_KIND_SIGNED = 1;
constexpr std::uint8_t TRL_KIND_SEALED = 2;
constexpr std::size_t KEY_NAME_MAX = 32;                // characters of a key's name
constexpr std::size_t KEY_LEN = 32;                     // bytes of a key
constexpr std::size_t TRL_MAGIC = 0;
constexpr std::size_t TRL_KIND = 2;
constexpr std::size_t TRL_NAMELEN = 3;                  // 1 to KEY_NAME_MAX
constexpr std::size_t TRL_NAME = 4;                     // the key's name, zero bytes after it
constexpr std::size_t TRL_EPOCH = TRL_NAME + KEY_NAME_MAX; // 64 bits, big-endian
constexpr std::size_t TRL_NONCE = TRL_EPOCH + 8;        // 24 bytes drawn for each datagram
constexpr std::size_t TRL_NONCE_LEN = 24;
constexpr std::size_t TRL_TAG = TRL_NONCE + TRL_NONCE_LEN; // then the AEAD's tag
constexpr std::size_t TRL_TAG_LEN = 16;
constexpr std::size_t TRL_SEALED_LEN = TRL_TAG + TRL_TAG_LEN; // 84
constexpr std::size_t TRL_SIGNED_LEN = TRL_SEALED_LEN;        // the same layout
constexpr std::size_t REPORT_MAX_SIGNED_LEN = REPORT_MAX_LEN + TRL_SEALED_LEN; // 476

constexpr std::uint16_t REPORT_DEFAULT_PORT = 7288;
constexpr const char *REPORT_DEFAULT_GROUP = "224.8.8.0";
constexpr const char *REPORT_DEFAULT_GROUP6 = "ff05::7288"; // site-local scope (RFC 4291 2.7)

constexpr std::size_t report_rec_len(std::uint32_t rec_type)
{
    return rec_type == static_cast<std::uint32_t>(TYPE_HOSTV6) ? REPORT_REC_V6_LEN : REPORT_REC_LEN;
}
