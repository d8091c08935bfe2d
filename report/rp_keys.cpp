// Keys that sign reports: "NAME BASE64 [SENDERS]" a line, who may send with each, and the check that a key file is private.
#include "rp_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rp_options.h"

namespace {

// libsodium must be set up once before its random source is used; it is
// safe to call from several threads.
bool sodium_ready()
{
    // The function-local static runs sodium_init once, even when several threads get here
    // together. A return of 1, meaning the library was already set up, counts as ready too; only a
    // negative one does not.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// One word of SENDERS into s; false with why.
bool parse_sender(const std::string &w, const rp_probe_names *names, rp_key_sender *s, std::string *why)
{
    if (w.empty()) {
        *why = "an empty sender in the list (two commas, or one at an end)";
        return false;
    }
    // A slash settles the kind at once: a word that has one but fails to parse gets the prefix
    // message and is never tried as a peer or a name.
    if (w.find('/') != std::string::npos) {
        s->kind = rp_key_sender::NET;
        if (rp_net_parse(w.c_str(), &s->net))
            return true;
        *why = "'" + w + "' is not a prefix (a.b.c.d/len or an IPv6 prefix)";
        return false;
    }
    // Without a slash the word is tried as address:port, then as a bare address, and last as a
    // probe's name, so a word that reads as an address is never looked up among the names.
    if (rp_peer_parse(w.c_str(), &s->peer)) {
        if (s->peer.port == 0) {
            *why = "'" + w + "': port 0 is no probe's port";
            return false;
        }
        s->kind = rp_key_sender::PEER;
        return true;
    }
    if (rp_net_parse(w.c_str(), &s->net)) {
        s->kind = rp_key_sender::NET;
        return true;
    }
    std::string name_why;
    if (!rp_probe_name_ok(w, &name_why)) {
        *why = "'" + w + "' is neither an address, address:port, a prefix nor a probe's name";
        return false;
    }
    if (names == nullptr) {
        *why = "'" + w + "' is a probe's name, which needs -names";
        return false;
    }
    if (rp_probe_by_name(*names, w) == nullptr) {
        *why = "no probe named '" + w + "' in the names file";
        return false;
    }
    // The lookup above only proves that the name exists now. What is kept is its text, which
    // rp_key_allows compares with the sender's name for each report.
    s->kind = rp_key_sender::NAME;
    s->name = w;
    return true;
}

bool parse_key_bytes(const std::string &b64, std::array<std::uint8_t, KEY_LEN> *key, std::string *why)
{
    // The eight spare bytes let a slightly long key decode, so that its real length can be
    // reported: with a 32-byte key, 33 to 40 bytes get the length message below, while anything
    // longer fails the decoding and is called bad base64.
    std::uint8_t bin[KEY_LEN + 8];
    std::size_t n = 0;
    const char *end = nullptr;
    // Given a pointer for the end, the decoder stops at the first character it cannot use and
    // still succeeds. Comparing end with the end of the text is what refuses a key with junk
    // behind it.
    if (!sodium_ready() || sodium_base642bin(bin, sizeof bin, b64.c_str(), b64.size(), nullptr, &n, &end,
                                             sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.c_str() + b64.size()) {
        sodium_memzero(bin, sizeof bin);
        *why = "the key is not standard base64 (as probe -genkey writes it)";
        return false;
    }
    if (n != KEY_LEN) {
        sodium_memzero(bin, sizeof bin);
        *why = "the key holds " + std::to_string(n) + " bytes, not " + std::to_string(KEY_LEN);
        return false;
    }
    // The key is written only here, after both checks, so a refused word leaves it as it was. The
    // buffer is wiped on this way out as on the failing ones.
    std::memcpy(key->data(), bin, KEY_LEN);
    sodium_memzero(bin, sizeof bin);
    return true;
}

} // namespace

bool rp_key_name_ok(const std::string &s, std::string *why)
{
    if (s.size() > KEY_NAME_MAX) {
        *why = "key name '" + s + "' is longer than " + std::to_string(KEY_NAME_MAX) + " characters";
        return false;
    }
    // The probe-name check leaves its reason in why, which then gets "key " put in front, so why
    // must not be null.
    if (!rp_probe_name_ok(s, why)) {
        *why = "key " + *why;
        return false;
    }
    return true;
}

bool rp_keys_parse(const std::string &text, const std::string &file, const rp_probe_names *names, rp_keyring *out,
                   std::vector<std::string> *errs)
{
    // The caller may pass errs with messages already in it, so success is judged by whether it
    // grew, not by whether it is empty.
    const std::size_t errs_before = errs->size();
    *out = rp_keyring{};
    rp_each_line(text, [&](int no, const std::vector<std::string> &w) {
        bool bad = false;
        // The message never quotes the key itself: a log must not hold it.
        const auto err = [&](const std::string &what) {
            errs->push_back(file + ":" + std::to_string(no) + ": " + what);
            bad = true;
        };
        // rp_each_line passes on only lines with at least one word, so w[0] exists. The checks
        // below carry on after an error, so that one pass reports a bad name, a bad key and bad
        // senders of the same line together.
        rp_key k;
        k.line = no;
        k.name = w[0];
        std::string why;
        if (!rp_key_name_ok(k.name, &why))
            err(why);
        if (w.size() < 2)
            err("'" + w[0] + "' has no key: give NAME BASE64 [SENDERS]");
        else if (!parse_key_bytes(w[1], &k.key, &why))
            err(why);
        if (w.size() > 3)
            err("more than NAME BASE64 SENDERS: the senders are one word, separated by commas without blanks");
        if (w.size() == 3) {
            std::size_t start = 0;
            const std::string &list = w[2];
            // Splits at commas and keeps empty items: "a,,b" gives "a", "" and "b", and "a," gives
            // "a" and "", since substr at the very end yields an empty string. parse_sender then
            // refuses the empty ones.
            for (;;) {
                const std::size_t comma = list.find(',', start);
                const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                       : comma - start);
                rp_key_sender s;
                if (!parse_sender(item, names, &s, &why))
                    err(why);
                else if (k.senders.size() >= RP_KEY_SENDERS_MAX)
                    err("more than " + std::to_string(RP_KEY_SENDERS_MAX) + " senders for one key");
                else
                    k.senders.push_back(std::move(s));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        // Only a line that is good so far is compared with earlier ones. The first good line keeps
        // the name; a faulty one never entered by_name, so it does not block a later line with the
        // same name.
        if (!bad) {
            const auto dup = out->by_name.find(k.name);
            if (dup != out->by_name.end())
                err("key '" + k.name + "' is given already on line " + std::to_string(out->keys[dup->second].line));
        }
        if (!bad && out->keys.size() >= RP_KEYS_MAX)
            err("more than " + std::to_string(RP_KEYS_MAX) + " keys");
        // Checked after the duplicate and the count, which set bad through err too. The key bytes
        // may have been decoded already, so they are wiped before the entry is dropped.
        if (bad) {
            sodium_memzero(k.key.data(), k.key.size());
            return;
        }
        for (const rp_key_sender &sd : k.senders)
            out->probe_names = out->probe_names || sd.kind == rp_key_sender::NAME;
        // The index is taken before push_back, so it is the place the key is about to get, and the
        // name is read before k is moved from. An index stays right when the vector grows, where a
        // pointer would not.
        out->by_name[k.name] = out->keys.size();
        out->keys.push_back(std::move(k));
    });
    return errs->size() == errs_before;
}

bool rp_key_file_read(const std::string &path, std::string *text, std::vector<std::string> *errs)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errs->push_back(path + ": cannot be read: " + std::strerror(errno));
        return false;
    }
    // Checked on the open file, so that it cannot be swapped between the look and the read.
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        errs->push_back(path + ": cannot be read: " + std::strerror(errno));
        close(fd);
        return false;
    }
    // Any group or other bit refuses the file, write and execute as well as read: 0640 leaves 040
    // after the mask and is refused, 0600 leaves 0 and passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        errs->push_back(path + ": its permissions " + mode +
                        " let its group or others at it; a key file must be its owner's alone (chmod 600 " + path +
                        ")");
        close(fd);
        return false;
    }
    text->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read before any data arrived is no failure, so the read is
        // simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is built before close, which could change errno.
            errs->push_back(path + ": cannot be read: " + std::strerror(errno));
            close(fd);
            sodium_memzero(buf, sizeof buf);
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<std::size_t>(n));
    }
    // The buffer still holds the last chunk of the file, key text included.
    sodium_memzero(buf, sizeof buf);
    close(fd);
    return true;
}

bool rp_keys_load(const std::string &path, const rp_probe_names *names, rp_keyring *out,
                  std::vector<std::string> *errs)
{
    std::string text;
    // If the file cannot be read, out stays as it was. Once parsing starts it is replaced, even
    // when errors are found, so the caller must go by the result before putting the ring in force.
    if (!rp_key_file_read(path, &text, errs))
        return false;
    const bool ok = rp_keys_parse(text, path, names, out, errs);
    // The text holds every key in base64, so it is overwritten whether or not the parse succeeded.
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    return ok;
}

const rp_key *rp_key_find(const rp_keyring &ring, const char *name, std::size_t len)
{
    // name need not end in a NUL, since len bounds it. The pointer returned points into ring.keys,
    // so the caller must hold the ring for as long as it uses the key.
    const auto it = ring.by_name.find(std::string(name, len));
    return it == ring.by_name.end() ? nullptr : &ring.keys[it->second];
}

bool rp_key_allows(const rp_key &k, const rp_peer &from, const char *probe_name)
{
    if (k.senders.empty())
        return true;
    // One matching sender is enough. NET looks at the address alone and ignores the port, PEER
    // compares the whole peer, and NAME cannot match a sender that has no probe name.
    for (const rp_key_sender &s : k.senders) {
        switch (s.kind) {
        case rp_key_sender::NET:
            if (rp_net_contains(s.net, from.addr))
                return true;
            break;
        case rp_key_sender::PEER:
            if (s.peer == from)
                return true;
            break;
        case rp_key_sender::NAME:
            if (probe_name != nullptr && s.name == probe_name)
                return true;
            break;
        }
    }
    return false;
}

std::string rp_key_line(const std::string &name, std::string *why)
{
    if (!rp_key_name_ok(name, why))
        return {};
    if (!sodium_ready()) {
        *why = "the cryptography library cannot be set up";
        return {};
    }
    std::uint8_t key[KEY_LEN];
    randombytes_buf(key, sizeof key);
    // The length macro counts the closing NUL: 32 key bytes make 44 characters of padded base64,
    // so the array has 45.
    char b64[sodium_base64_ENCODED_LEN(KEY_LEN, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(key, sizeof key);
    // Both local copies are wiped, but the returned line carries the key itself, so the caller
    // must handle it as a secret.
    std::string line = name + " " + b64;
    sodium_memzero(b64, sizeof b64);
    return line;
}
