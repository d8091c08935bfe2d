// Signed and sealed reports in the report library: keys files, the keyed check against altered and forged datagrams, replays.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "proc.h"
#include "rp_datagram.h"
#include "rp_keys.h"
#include "rp_trust.h"
#include "test_probeview_wire.h"

namespace {

// Two keys written out in the file's own form (base64 of 32 bytes 0x01.., 0x41..).
const char *const KEY_A = "site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const char *const KEY_B = "site-b QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";

// names is needed only when a key's sender list holds a probe's name; without such senders it can
// stay null.
rp_keyring ring_of(const std::string &text, const rp_probe_names *names = nullptr)
{
    rp_keyring r;
    std::vector<std::string> errs;
    EXPECT_TRUE(rp_keys_parse(text, "keys", names, &r, &errs)) << (errs.empty() ? "" : errs[0]);
    return r;
}

// The three records differ in type and size, so a test that opens the report again can tell
// whether they kept their order and content.
wire sample_report(std::uint32_t seq = 7, std::uint32_t ts = 1700000000)
{
    whdr h;
    h.seq = seq;
    h.ts_sec = ts;
    h.recv = 1234;
    h.drop = 5;
    return wreport(h, {{16, 1500, {443, 0, 0, 0}}, {129, 900, {0xc0000201, 0, 0, 0}},
                       {130, 600, {0x20010db8, 0, 0, 1}}});
}

// Signs (or seals) w with the named key of ring.
wire sign(const rp_keyring &ring, const char *name, wire w, std::uint64_t epoch, bool seal)
{
    const rp_key *k = rp_key_find(ring, name, std::strlen(name));
    EXPECT_NE(k, nullptr);
    const std::size_t len = w.size();
    // rp_sign works in place and is given the buffer's full size, so room for the trailer is added
    // first. The report's own length is saved before that, because it tells where the trailer
    // begins.
    w.resize(len + TRL_SEALED_LEN);
    const std::size_t n = rp_sign(w.data(), len, w.size(), k->name, k->key.data(), epoch, seal);
    EXPECT_GT(n, 0u);
    // Cut to the length rp_sign returned, because a datagram with even one byte after its trailer
    // is no longer taken as signed.
    w.resize(n);
    return w;
}

// The whole struct is zeroed first, so the fields not set here have a known value.
rp_peer peer(const char *addr, std::uint16_t port)
{
    rp_peer p{};
    EXPECT_TRUE(rp_ip_parse(addr, &p.addr));
    p.port = port;
    return p;
}

// A heap copy of exactly the datagram's bytes, so that a read past them shows under ASan.
rp_check_result keyed(const rp_keyring &ring, const wire &w, const rp_peer &from, rp_report *out = nullptr,
                      const char *name = nullptr)
{
    std::vector<std::uint8_t> copy(w.begin(), w.end());
    // Takes the opened report for callers that want only the verdict.
    rp_report scratch{};
    return rp_check_keyed(ring, copy.data(), copy.size(), from, name, out != nullptr ? out : &scratch);
}

// Checks a datagram as a receiver without keys does: a signed report is read but not verified, and
// a sealed one is refused.
rp_check_result plain(const wire &w, rp_report *out = nullptr)
{
    std::vector<std::uint8_t> copy(w.begin(), w.end());
    return rp_check_datagram(copy.data(), copy.size(), out);
}

// The text is copied out of the local buffer, so a caller may keep it after the call.
std::string describe(const rp_check_result &r)
{
    char buf[256];
    rp_describe(r, buf, sizeof buf);
    return buf;
}

struct key_file_case {
    std::string text;
    std::vector<std::string> errors; // every one, in order
};

TEST(TrustKeys, EveryErrorOfAKeysFileIsGivenWithItsLine)
{
    rp_probe_names names;
    std::vector<std::string> nerrs;
    // Only uplink-3 is known here, which makes core-9 in the cases below an unknown name.
    ASSERT_TRUE(rp_probe_names_parse("10.3.0.1 uplink-3\n", "names", &names, &nerrs));
    const key_file_case cases[] = {
        {"site-a\n", {"keys:1: 'site-a' has no key: give NAME BASE64 [SENDERS]"}},
        {"site-a AQID\n", {"keys:1: the key holds 3 bytes, not 32"}},
        {"site-a not*base64\n", {"keys:1: the key is not standard base64 (as probe -genkey writes it)"}},
        // No padding: the key must be written as -genkey writes it.
        {"site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\n",
         {"keys:1: the key is not standard base64 (as probe -genkey writes it)"}},
        {"-x AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n",
         {"keys:1: key name '-x' must begin with a letter or a digit"}},
        {"a123456789012345678901234567890123 AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n",
         {"keys:1: key name 'a123456789012345678901234567890123' is longer than 32 characters"}},
        {"site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA= 10.0.0.0/33\n",
         {"keys:1: '10.0.0.0/33' is not a prefix (a.b.c.d/len or an IPv6 prefix)"}},
        {"site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA= 10.0.0.1,,10.0.0.2\n",
         {"keys:1: an empty sender in the list (two commas, or one at an end)"}},
        {"site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA= core-9\n",
         {"keys:1: no probe named 'core-9' in the names file"}},
        {"site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA= 10.0.0.1 10.0.0.2\n",
         {"keys:1: more than NAME BASE64 SENDERS: the senders are one word, separated by commas without blanks"}},
        // Every error, each with its line, and the good lines around them do not hide them.
        {std::string(KEY_A) + "\n# a comment\n\n" + KEY_A + "\nsite-c AQID 10.0.0.300\n",
         {"keys:4: key 'site-a' is given already on line 1", "keys:5: the key holds 3 bytes, not 32",
          "keys:5: '10.0.0.300' is neither an address, address:port, a prefix nor a probe's name"}},
    };
    for (const key_file_case &c : cases) {
        rp_keyring r;
        std::vector<std::string> errs;
        EXPECT_FALSE(rp_keys_parse(c.text, "keys", &names, &r, &errs)) << c.text;
        // Comparing whole lists catches an extra or misplaced message as well as a missing one.
        EXPECT_EQ(errs, c.errors) << c.text;
    }
    // A probe's name with no names file at all.
    rp_keyring r;
    std::vector<std::string> errs;
    EXPECT_FALSE(rp_keys_parse(std::string(KEY_A) + " uplink-3\n", "keys", nullptr, &r, &errs));
    // With no names file the message asks for -names, where a file that lacks the name gets "no
    // probe named" instead.
    EXPECT_EQ(errs, std::vector<std::string>{"keys:1: 'uplink-3' is a probe's name, which needs -names"});
}

TEST(TrustKeys, AKeyFileThatItsGroupOrOthersCanReadIsRefusedByName)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/trust-keys.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/probe.key";
    // The stream is a temporary that closes at the end of this statement, so the key is in the
    // file before the first load.
    std::ofstream(path) << KEY_A << "\n";
    // The owner can read the file in each of these modes, so a refusal comes from the group and
    // other bits. Mode 0620 shows that write permission for the group is refused too, not only
    // read.
    const struct {
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0644, false}};
    for (const auto &c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        rp_keyring r;
        std::vector<std::string> errs;
        EXPECT_EQ(rp_keys_load(path, nullptr, &r, &errs), c.ok) << std::oct << c.mode;
        if (c.ok) {
            ASSERT_EQ(r.keys.size(), 1u);
            EXPECT_EQ(r.keys[0].name, "site-a");
        } else {
            ASSERT_EQ(errs.size(), 1u);
            // rfind with position 0 matches only at the start, so the message has to begin with
            // the file's path.
            EXPECT_EQ(errs[0].rfind(path + ": its permissions ", 0), 0u) << errs[0];
            // The message names the file and never holds the key.
            EXPECT_EQ(errs[0].find("AQID"), std::string::npos);
        }
    }
    // The file goes first because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(TrustKeys, GeneratedKeyLinesAreStandardBase64OfThirtyTwoRandomBytes)
{
    std::string why;
    const std::string a = rp_key_line("site-a", &why);
    const std::string b = rp_key_line("site-a", &why);
    ASSERT_EQ(a.rfind("site-a ", 0), 0u);
    // Same name, two calls: only the key part can differ, so equal lines would mean the key is not
    // drawn anew.
    EXPECT_NE(a, b);
    // 32 bytes are 44 characters of base64, the last one '='.
    EXPECT_EQ(a.size(), std::string("site-a ").size() + 44);
    // 32 bytes are ten groups of three with two left over, so eleven groups of four characters,
    // the last filled up with a single '='.
    EXPECT_EQ(a.back(), '=');
    // The generated line goes back through the parser, so the writer and the reader of keys files
    // have to agree on the form.
    const rp_keyring r = ring_of(a + "\n");
    EXPECT_EQ(r.keys.size(), 1u);
    // A blank would split the name into two words of a keys file line, so no line is made and the
    // result is empty.
    EXPECT_TRUE(rp_key_line("bad name", &why).empty());
}

TEST(TrustCheck, SignedAndSealedReportsOpenWithTheirKey)
{
    // The reports are signed with the second of two keys, so the check has to pick the key by the
    // name in the trailer and not just take the first.
    const rp_keyring ring = ring_of(std::string(KEY_A) + "\n" + KEY_B + "\n");
    const wire w = sample_report();
    rp_report want{};
    ASSERT_EQ(plain(w, &want).verdict, RP_OK);
    for (const bool seal : {false, true}) {
        // All eight bytes of this epoch differ, so a swapped order or a value cut to 32 bits would
        // show when it is read back.
        const wire s = sign(ring, "site-b", w, 0x1122334455667788ull, seal);
        EXPECT_EQ(s.size(), w.size() + (seal ? TRL_SEALED_LEN : TRL_SIGNED_LEN));
        // Magic and version stay readable; a sealed one says so in its version.
        EXPECT_EQ(s[0], 0x38);
        // Sealing sets the top bit of the version byte: 0x01 | 0x80 is 0x81.
        EXPECT_EQ(s[2], seal ? 0x81 : 0x01);
        // In a sealed datagram the report's bytes from offset 4 on are encrypted in place, at the
        // same length; in a signed one the report stays as it was, byte for byte.
        if (seal)
            EXPECT_NE(wire(s.begin() + 4, s.begin() + static_cast<long>(w.size())),
                      wire(w.begin() + 4, w.end()));
        else
            EXPECT_EQ(wire(s.begin(), s.begin() + static_cast<long>(w.size())), w);
        rp_report got{};
        const rp_check_result c = keyed(ring, s, peer("10.0.0.1", 40000), &got);
        ASSERT_EQ(c.verdict, RP_OK) << describe(c);
        EXPECT_TRUE(got.verified);
        EXPECT_EQ(got.auth, seal ? RP_AUTH_SEALED : RP_AUTH_SIGNED);
        EXPECT_STREQ(got.key, "site-b");
        EXPECT_EQ(got.epoch, 0x1122334455667788ull);
        EXPECT_EQ(got.seq_no, want.seq_no);
        EXPECT_EQ(got.recv_pkts, want.recv_pkts);
        // Ends the test on another count, since the loop below reads exactly three records.
        ASSERT_EQ(got.nproto + got.nhost, 3);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got.rec[i].type, want.rec[i].type);
            EXPECT_EQ(got.rec[i].size, want.rec[i].size);
        }
        // Without keys: signed read as plain, sealed refused with a verdict that says why.
        rp_report p{};
        // The same datagram now goes through the check without keys. There auth tells how the
        // report was sent and verified stays false, so a reader of reports must look at verified
        // before relying on the key name.
        const rp_check_result k = plain(s, &p);
        if (seal) {
            EXPECT_EQ(k.verdict, RP_SEALED);
            // The key's name can be given without the key because the trailer, name included, is
            // not encrypted.
            EXPECT_EQ(describe(k), "sealed with key 'site-b', and no -keys to open it");
        } else {
            ASSERT_EQ(k.verdict, RP_OK) << describe(k);
            EXPECT_FALSE(p.verified);
            EXPECT_EQ(p.auth, RP_AUTH_SIGNED);
            EXPECT_EQ(p.seq_no, want.seq_no);
            EXPECT_EQ(p.nproto + p.nhost, 3);
        }
    }
}

// The trailer and the tag, opened here from the layout as the manual gives
// it, with the library's AEAD called directly.
TEST(TrustCheck, TheLayoutIsWhatTheManualSays)
{
    const rp_keyring ring = ring_of(std::string(KEY_A) + "\n");
    const wire w = sample_report();
    // Built by counting from 1 to 32 instead of decoding, so a base64 mistake in the keyring
    // cannot carry over into the checks below.
    std::uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(std::memcmp(key, ring.keys[0].key.data(), 32), 0) << "the base64 of the test key";
    for (const bool seal : {false, true}) {
        const wire s = sign(ring, "site-a", w, 42, seal);
        // The trailer's 84 bytes are 4 for magic, kind and name length, 32 for the name, 8 for the
        // epoch, 24 for the nonce and 16 for the tag.
        ASSERT_EQ(s.size(), w.size() + 84);
        const std::size_t at = w.size();
        // Magic "KY", the kind, the name's length, the name zero-padded, the epoch.
        EXPECT_EQ(s[at], 'K');
        EXPECT_EQ(s[at + 1], 'Y');
        EXPECT_EQ(s[at + 2], seal ? 2 : 1);
        EXPECT_EQ(s[at + 3], 6);
        EXPECT_EQ(std::string(s.begin() + static_cast<long>(at) + 4, s.begin() + static_cast<long>(at) + 10), "site-a");
        // site-a fills 6 of the name's 32 bytes; the other 26 have to be zero.
        EXPECT_EQ(wire(s.begin() + static_cast<long>(at) + 10, s.begin() + static_cast<long>(at) + 36), wire(26, 0));
        // The epoch is stored with its highest byte first, so 42 lands in the last of the eight.
        EXPECT_EQ(wire(s.begin() + static_cast<long>(at) + 36, s.begin() + static_cast<long>(at) + 44),
                  (wire{0, 0, 0, 0, 0, 0, 0, 42}));
        // Nonce and tag follow from the field sizes: 4 + 32 + 8 = 44, and 24 more gives 68.
        const std::uint8_t *nonce = s.data() + at + 44;
        const std::uint8_t *tag = s.data() + at + 68;
        if (!seal) {
            // Nothing hidden; every byte before the tag bound by it.
            std::uint8_t none[1];
            // The message is empty and the datagram up to the tag goes in as associated data, so
            // the call only checks the tag; it returns 0 when the tag matches. The array none
            // merely supplies a valid pointer for the empty message.
            EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(none, nullptr, none, 0, tag, s.data(),
                                                                          at + 68, nonce, key),
                      0);
        } else {
            EXPECT_EQ(s[2], 0x81);
            EXPECT_EQ(s[3], 0x06);
            // The associated data is what stays readable: the first 4 bytes of the header and the
            // 68 trailer bytes before the tag, joined in that order. The encrypted part between
            // them is covered by the tag already, and another order would make the tag fail.
            std::vector<std::uint8_t> ad(s.begin(), s.begin() + 4);
            ad.insert(ad.end(), s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at) + 68);
            // With the tag kept apart, the plaintext is as long as the ciphertext, which is the
            // report without its first 4 bytes.
            std::vector<std::uint8_t> plain(at - 4);
            ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, s.data() + 4, at - 4,
                                                                          tag, ad.data(), ad.size(), nonce, key),
                      0);
            EXPECT_EQ(plain, wire(w.begin() + 4, w.end()));
        }
    }
    // A nonce of its own for each datagram, even for the same report.
    const wire a = sign(ring, "site-a", w, 42, false);
    const wire b = sign(ring, "site-a", w, 42, false);
    // Counted from the end, the tag is the last 16 bytes and the nonce the 24 before it, hence 40
    // and 16.
    EXPECT_NE(wire(a.end() - 40, a.end() - 16), wire(b.end() - 40, b.end() - 16));
}

TEST(TrustCheck, ForgedDatagramsAreRefusedWithTheirReason)
{
    rp_probe_names names;
    std::vector<std::string> nerrs;
    ASSERT_TRUE(rp_probe_names_parse("10.3.0.1:40000 uplink-3\n", "names", &names, &nerrs));
    const rp_keyring ring = ring_of(std::string(KEY_A) + " 10.1.0.0/16,[2001:db8::1]:7301,uplink-3\n" + KEY_B +
                                        " 10.2.0.9\n",
                                    &names);
    // This key differs from site-a's in its last byte only, and its name is not in ring.
    const rp_keyring other = ring_of("site-c AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyE=\n");
    const wire w = sample_report();
    // The rows with an unknown key come from a sender site-a allows, and those with a disallowed
    // sender carry a valid signature, so each row has one reason to be refused. The message need
    // only be a part of the description.
    const struct {
        const char *name;
        wire bytes;
        rp_peer from;
        const char *probe;    // its name of -names
        rp_verdict verdict;
        const char *message;
    } cases[] = {
        {"unsigned", w, peer("10.1.0.1", 1), nullptr, RP_UNSIGNED, "not signed"},
        {"unknown key", sign(other, "site-c", w, 1, false), peer("10.1.0.1", 1), nullptr, RP_UNKNOWN_KEY,
         "key 'site-c', which is not in the keys file"},
        {"unknown key, sealed", sign(other, "site-c", w, 1, true), peer("10.1.0.1", 1), nullptr, RP_UNKNOWN_KEY,
         "site-c"},
        {"a key of another sender", sign(ring, "site-b", w, 1, false), peer("10.1.0.1", 1), nullptr,
         RP_NOT_ALLOWED, "key 'site-b', which this sender may not use"},
        {"a key of another sender, sealed", sign(ring, "site-b", w, 1, true), peer("10.2.0.8", 1), nullptr,
         RP_NOT_ALLOWED, "site-b"},
        {"its own name on another port", sign(ring, "site-a", w, 1, false), peer("10.3.0.1", 40001), nullptr,
         RP_NOT_ALLOWED, "site-a"},
        {"another port of an address:port", sign(ring, "site-a", w, 1, false), peer("2001:db8::1", 7302), nullptr,
         RP_NOT_ALLOWED, "site-a"},
        {"in the prefix", sign(ring, "site-a", w, 1, false), peer("10.1.200.3", 9), nullptr, RP_OK, "good"},
        {"the address:port", sign(ring, "site-a", w, 1, true), peer("2001:db8::1", 7301), nullptr, RP_OK, "good"},
        {"by its probe name", sign(ring, "site-a", w, 1, false), peer("10.3.0.1", 40000), "uplink-3", RP_OK,
         "good"},
        {"the one address", sign(ring, "site-b", w, 1, false), peer("10.2.0.9", 5), nullptr, RP_OK, "good"},
        // Signed under another key with the name of one held: the code does not match.
        {"a held key's name, another key", [&] {
             // The name is found in the receiver's ring, and the sender is allowed, so the refusal
             // can only come from the code made with the other key.
             rp_keyring fake = ring_of("site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyE=\n");
             return sign(fake, "site-a", w, 1, false);
         }(), peer("10.1.0.1", 1), nullptr, RP_BAD_SIGNATURE, "does not match key 'site-a'"},
        {"truncated code", [&] {
             // With a byte gone from the end the trailer is not recognised at all, so the verdict
             // is unsigned and not a bad signature. The next row, with a byte too many, ends the
             // same way.
             wire s = sign(ring, "site-a", w, 1, false);
             s.pop_back();
             return s;
         }(), peer("10.1.0.1", 1), nullptr, RP_UNSIGNED, "not signed"},
        {"a byte more", [&] {
             wire s = sign(ring, "site-a", w, 1, false);
             s.push_back(0);
             return s;
         }(), peer("10.1.0.1", 1), nullptr, RP_UNSIGNED, "not signed"},
        {"sealed, cut short", [&] {
             // 40 bytes are fewer than the 84 of the trailer alone, so the datagram is refused as
             // short before any key matters.
             wire s = sign(ring, "site-a", w, 1, true);
             s.resize(40);
             return s;
         }(), peer("10.1.0.1", 1), nullptr, RP_SHORT, "short"},
    };
    for (const auto &c : cases) {
        const rp_check_result r = keyed(ring, c.bytes, c.from, nullptr, c.probe);
        EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << describe(r);
        EXPECT_NE(describe(r).find(c.message), std::string::npos) << c.name << ": " << describe(r);
    }
}

// Every byte of a signed or sealed datagram, changed, makes it refused: the
// header, each record, the key's name, the epoch, the nonce, the code.
TEST(TrustCheck, AlteringAnyByteIsRefused)
{
    // Both keys are held, so a changed name is looked up in a ring with more than one entry.
    const rp_keyring ring = ring_of(std::string(KEY_A) + "\n" + KEY_B + "\n");
    const wire w = sample_report();
    for (const bool seal : {false, true}) {
        const wire s = sign(ring, "site-a", w, 99, seal);
        // The trailer sits at the end, so its start, which is also the report's length, is found
        // by going back from the last byte.
        const std::size_t at = s.size() - (seal ? TRL_SEALED_LEN : TRL_SIGNED_LEN);
        for (std::size_t i = 0; i < s.size(); i++) {
            // The lowest and the highest bit are tried. On the version byte 0x80 is the sealed
            // mark, so that flip makes a signed datagram claim to be sealed and the other way
            // round.
            for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
                wire a = s;
                a[i] ^= flip;
                const rp_check_result r = keyed(ring, a, peer("10.0.0.1", 1));
                std::set<rp_verdict> allowed;
                // The branches run from the front of the datagram, and their order matters: the
                // third takes the report's body and all that follows the name (epoch, nonce, tag),
                // the fourth the trailer bytes before the name's length, and the last the length
                // and the padded name.
                if (i < 2)
                    allowed = {RP_MAGIC};
                else if (i < 4)
                    allowed = {RP_VERSION, RP_UNSIGNED, RP_BAD_SIGNATURE};
                else if (i < at || i >= at + TRL_NAME + KEY_NAME_MAX)
                    allowed = {RP_BAD_SIGNATURE};
                else if (i < at + TRL_NAMELEN)
                    allowed = {RP_UNSIGNED, RP_BAD_SIGNATURE}; // no longer a trailer of its kind
                else
                    allowed = {RP_UNKNOWN_KEY, RP_BAD_SIGNATURE}; // the name: another key, or none
                EXPECT_EQ(allowed.count(r.verdict), 1u)
                    << (seal ? "sealed" : "signed") << " byte " << i << " ^ " << int(flip) << ": " << describe(r);
            }
        }
    }
}

// One datagram offered to the replay table and the answer it should get. The steps of a case share
// one table, so each answer depends on the steps before it.
struct replay_step {
    std::uint64_t epoch;
    std::uint32_t seq;
    std::uint32_t ts;
    rp_verdict verdict;
    rp_epoch_event ev;   // when taken
};

TEST(TrustReplay, ReplaysAreRefusedAndANewEpochIsARestart)
{
    // The window is 64 numbers wide, the highest included: after 5000, number 4937 (63 below) is
    // still taken once, and 4936 (64 below) is refused. A new epoch needs a time later than the
    // newest one taken, so after time 100 both 99 and 100 are refused. Such refusals leave the
    // state alone: epoch 5 goes on with number 2.
    const struct {
        const char *name;
        std::vector<replay_step> steps;
    } cases[] = {
        {"in order, then the same again at once",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {5, 2, 101, RP_OK, RP_EPOCH_SAME}, {5, 2, 101, RP_REPLAY, {}},
          {5, 1, 100, RP_REPLAY, {}}, {5, 3, 102, RP_OK, RP_EPOCH_SAME}}},
        {"late but once, then not again",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {5, 3, 102, RP_OK, RP_EPOCH_SAME}, {5, 2, 101, RP_OK, RP_EPOCH_SAME},
          {5, 2, 101, RP_REPLAY, {}}}},
        {"hours later, far below the window",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {5, 5000, 5100, RP_OK, RP_EPOCH_SAME}, {5, 1, 100, RP_REPLAY, {}},
          {5, 4936, 5036, RP_REPLAY, {}}, {5, 4937, 5037, RP_OK, RP_EPOCH_SAME}}},
        {"a restart, then the earlier run replayed",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {5, 2, 101, RP_OK, RP_EPOCH_SAME}, {6, 1, 200, RP_OK, RP_EPOCH_NEW},
          {5, 3, 102, RP_REPLAY, {}}, {5, 2, 101, RP_REPLAY, {}}, {6, 2, 201, RP_OK, RP_EPOCH_SAME}}},
        {"a new epoch older than what came is a recorded run",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {7, 9, 99, RP_REPLAY, {}}, {7, 1, 100, RP_REPLAY, {}},
          {5, 2, 101, RP_OK, RP_EPOCH_SAME}}},
        {"an ended epoch never comes back, however new its time",
         {{5, 1, 100, RP_OK, RP_EPOCH_FIRST}, {6, 1, 200, RP_OK, RP_EPOCH_NEW}, {5, 9, 300, RP_REPLAY, {}},
          {6, 2, 201, RP_OK, RP_EPOCH_SAME}}},
    };
    for (const auto &c : cases) {
        // Each case starts with an empty table, which is why its first step is expected to be
        // RP_EPOCH_FIRST.
        rp_replay_table t;
        int i = 0;
        for (const replay_step &s : c.steps) {
            rp_report r{};
            std::snprintf(r.key, sizeof r.key, "site-a");
            r.epoch = s.epoch;
            r.seq_no = s.seq;
            r.ts_sec = s.ts;
            rp_epoch_event ev = RP_EPOCH_FIRST;
            EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), s.verdict) << c.name << " step " << i;
            // The event is compared only for a datagram that was taken; the {} in the refused
            // steps is a filler.
            if (s.verdict == RP_OK) {
                EXPECT_EQ(ev, s.ev) << c.name << " step " << i;
            }
            i++;
        }
    }
}

// One report is offered again and again with only the sender's port or the key changed, so a
// result of RP_OK shows that the pair has a state of its own.
TEST(TrustReplay, StateIsKeptPerKeyAndSender)
{
    rp_replay_table t;
    rp_report r{};
    std::snprintf(r.key, sizeof r.key, "site-a");
    r.epoch = 5;
    r.seq_no = 10;
    r.ts_sec = 100;
    rp_epoch_event ev{};
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_OK);
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_REPLAY);
    // The port is part of the sender: the same address on port 2 has seen nothing yet.
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 2), r, &ev), RP_OK);
    std::snprintf(r.key, sizeof r.key, "site-b");
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_OK);
    // The first event for site-b confirms a new entry and not a continuation of site-a's.
    EXPECT_EQ(ev, RP_EPOCH_FIRST);
}

// What a collector learns from its store when it starts: everything up to the
// highest number stored is taken, the next is not.
TEST(TrustReplay, SeededStateRefusesWhatWasStored)
{
    rp_replay_table t;
    // Stands for a store that holds epoch 5 up to number 300, with 1000 as the newest time.
    rp_replay_seed(&t, "site-a", peer("10.0.0.1", 1), 5, 300, 1000, 0);
    rp_report r{};
    std::snprintf(r.key, sizeof r.key, "site-a");
    r.epoch = 5;
    rp_epoch_event ev{};
    // 237 is 63 below 300 and so still inside the window, where a number not yet seen would be
    // taken. Its refusal shows that seeding marks the whole window as seen; number 1 lies far
    // below it.
    for (const std::uint32_t seq : {300u, 299u, 250u, 237u, 1u}) {
        r.seq_no = seq;
        // Keeps one second per number, so 300 has time 1000 and 237 has time 937, as in a steady
        // run.
        r.ts_sec = 1000 - (300 - seq);
        EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_REPLAY) << seq;
    }
    r.seq_no = 301;
    r.ts_sec = 1001;
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_OK);
    // The seeded run simply goes on: the first datagram after a start is neither a first contact
    // nor a restart.
    EXPECT_EQ(ev, RP_EPOCH_SAME);
    // An older run's datagrams stay out, a newer run comes in as a restart.
    r.epoch = 4;
    // A number above 301 does not help here, because the epoch is not the current one and its
    // time, 900, is before the newest taken, 1001.
    r.seq_no = 900;
    r.ts_sec = 900;
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_REPLAY);
    r.epoch = 6;
    r.seq_no = 1;
    // Later than 1001, the newest time taken so far, which a new epoch needs to be accepted.
    r.ts_sec = 2000;
    EXPECT_EQ(rp_replay_take(&t, peer("10.0.0.1", 1), r, &ev), RP_OK);
    EXPECT_EQ(ev, RP_EPOCH_NEW);
}

TEST(TrustReplay, ANewEpochCountsOneRestartWhateverItsNumber)
{
    // The counters start at zero, so the totals at the end come from these three reports alone.
    rp_seq s{};
    rp_report r{};
    r.seq_no = 1;
    r.ts_sec = 100;
    EXPECT_EQ(rp_seq_take_trusted(&s, r, RP_EPOCH_FIRST), RP_SEQ_FIRST);
    r.seq_no = 2;
    r.ts_sec = 101;
    EXPECT_EQ(rp_seq_take_trusted(&s, r, RP_EPOCH_SAME), RP_SEQ_NEXT);
    // A restarted probe whose first report carries a higher number than the
    // last one seen (its earlier reports were lost) is still one restart.
    r.seq_no = 5;
    // Within one run, going from 2 to 5 would leave a gap of two, 3 and 4. The new epoch takes
    // precedence over the number, so the result is a restart and lost stays 0.
    r.ts_sec = 200;
    EXPECT_EQ(rp_seq_take_trusted(&s, r, RP_EPOCH_NEW), RP_SEQ_RESTART);
    EXPECT_EQ(s.restarts, 1u);
    EXPECT_EQ(s.lost, 0u);
}

} // namespace
