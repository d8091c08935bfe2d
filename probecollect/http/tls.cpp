// The HTTP server's certificate and key, read again from their files while it runs, and the check of a client's certificate.
#include "http/tls.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The object whose pair pc_tls_retrieve hands out, null when there is none. It is held without
// ownership, and atomic because handshakes read it on other threads than the one that sets it.
std::atomic<const pc_tls *> serving{nullptr};

constexpr unsigned CHAIN_MAX = 16;  // certificates of one chain

// Wraps the string's bytes without copying them, so s must outlive every use of the result. The
// cast is there only because gnutls_datum_t has no const form.
gnutls_datum_t datum(const std::string &s)
{
    return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                          static_cast<unsigned>(s.size())};
}

} // namespace

// Owns one certificate chain and its key. n stays 0 until the import has succeeded, so a pair
// dropped halfway through load releases only what was filled in.
struct pc_tls::pair {
    gnutls_pcert_st certs[CHAIN_MAX] = {};
    unsigned n = 0;
    gnutls_privkey_t key = nullptr;

    ~pair()
    {
        for (unsigned i = 0; i < n; i++)
            gnutls_pcert_deinit(&certs[i]);
        if (key != nullptr)
            gnutls_privkey_deinit(key);
    }
};

bool pc_read_file(const std::string &path, std::string *out, std::string *err)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

pc_tls::pc_tls() = default;

pc_tls::~pc_tls()
{
    const pc_tls *self = this;
    // Clears the pointer only if it still names this object; another pc_tls registered since then
    // stays in place.
    serving.compare_exchange_strong(self, nullptr);
    if (trust_ != nullptr)
        gnutls_x509_trust_list_deinit(trust_, 1);
}

// Everything that can fail is done on local variables first, and the members change only in the
// last block under mu_. That is how an early return leaves the old configuration whole.
bool pc_tls::load(const pc_web_config &c, std::string *err)
{
    std::string cert;
    std::string key;
    std::string ca;
    if (!pc_read_file(c.cert_file, &cert, err) || !pc_read_file(c.key_file, &key, err))
        return false;
    if (!c.client_ca_file.empty() && !pc_read_file(c.client_ca_file, &ca, err))
        return false;
    std::unique_ptr<pair> p;
    {
        // The lock covers just the comparison, so handshakes do not wait while files are parsed. p
        // stays null when both files hold the same bytes as before.
        std::lock_guard<std::mutex> l(mu_);
        if (cert != cert_pem_ || key != key_pem_)
            p = std::make_unique<pair>();
    }
    if (p) {
        gnutls_datum_t d = datum(cert);
        // Goes in as the room in certs and comes back as the number of certificates read.
        unsigned n = CHAIN_MAX;
        int rc = gnutls_pcert_list_import_x509_raw(p->certs, &n, &d, GNUTLS_X509_FMT_PEM, 0);
        if (rc < 0) {
            *err = c.cert_file + ": not a PEM certificate chain: " + gnutls_strerror(rc);
            return false;
        }
        p->n = n;
        d = datum(key);
        if ((rc = gnutls_privkey_init(&p->key)) < 0 ||
            (rc = gnutls_privkey_import_x509_raw(p->key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
            *err = c.key_file + ": not a PEM private key: " + gnutls_strerror(rc);
            return false;
        }
        // A key that is not the certificate's would fail every handshake.
        gnutls_x509_crt_t crt = nullptr;
        gnutls_pubkey_t pub = nullptr;
        bool match = false;
        // Derives the public key from the private one and compares its SHA-256 key id with that of
        // the first certificate, the server's own. Each id takes 32 of the 64 bytes.
        if (gnutls_pcert_export_x509(&p->certs[0], &crt) >= 0 && gnutls_pubkey_init(&pub) >= 0 &&
            gnutls_pubkey_import_privkey(pub, p->key, 0, 0) >= 0) {
            unsigned char a[64];
            unsigned char b[64];
            size_t na = sizeof a;
            size_t nb = sizeof b;
            match = gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, a, &na) >= 0 &&
                    gnutls_pubkey_get_key_id(pub, GNUTLS_KEYID_USE_SHA256, b, &nb) >= 0 && na == nb &&
                    std::memcmp(a, b, na) == 0;
        }
        if (crt != nullptr)
            gnutls_x509_crt_deinit(crt);
        if (pub != nullptr)
            gnutls_pubkey_deinit(pub);
        if (!match) {
            *err = c.key_file + " is not the key of the certificate in " + c.cert_file;
            return false;
        }
    }
    gnutls_x509_trust_list_t trust = nullptr;
    if (!ca.empty()) {
        gnutls_datum_t d = datum(ca);
        int rc = gnutls_x509_trust_list_init(&trust, 0);
        if (rc >= 0)
            rc = gnutls_x509_trust_list_add_trust_mem(trust, &d, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
        // The add call returns how many authorities it took, so 0 is a failure too, though one
        // without a GnuTLS error text.
        if (rc <= 0) {
            if (trust != nullptr)
                gnutls_x509_trust_list_deinit(trust, 1);
            *err = c.client_ca_file + ": no PEM certificate of an authority" +
                   (rc < 0 ? std::string(": ") + gnutls_strerror(rc) : std::string());
            return false;
        }
    }
    std::lock_guard<std::mutex> l(mu_);
    if (p) {
        // Older pairs are kept, since sessions may still hold the raw pointers that current gave
        // them.
        all_.push_back(std::move(p));
        cert_pem_ = cert;
        key_pem_ = key;
    }
    // The old list can be freed here because client_ok holds mu_ for as long as it uses trust_.
    if (trust_ != nullptr)
        gnutls_x509_trust_list_deinit(trust_, 1);
    trust_ = trust;
    auth_ = c.client_auth;
    return true;
}

// Needs a load that has stored a pair, as back() on an empty vector is undefined. The pointers
// outlast the lock: pairs live on the heap and do not move when all_ grows.
void pc_tls::current(gnutls_pcert_st **pcert, unsigned *n, gnutls_privkey_t *key) const
{
    std::lock_guard<std::mutex> l(mu_);
    *pcert = all_.back()->certs;
    *n = all_.back()->n;
    *key = all_.back()->key;
}

bool pc_tls::client_ok(gnutls_session_t session, std::string *why) const
{
    std::lock_guard<std::mutex> l(mu_);
    const bool required = auth_ == PC_CLIENT_REQUIRE_ANY || auth_ == PC_CLIENT_REQUIRE_VERIFY;
    const bool verify = auth_ == PC_CLIENT_VERIFY_IF_GIVEN || auth_ == PC_CLIENT_REQUIRE_VERIFY;
    unsigned n = 0;
    const gnutls_datum_t *peers = session == nullptr ? nullptr : gnutls_certificate_get_peers(session, &n);
    // why is filled in even when the mode lets the client through without a certificate, so it
    // means something only when the result is false.
    if (peers == nullptr || n == 0) {
        *why = "a client certificate is needed";
        return !required;
    }
    if (!verify || trust_ == nullptr)
        return true;
    gnutls_x509_crt_t crts[CHAIN_MAX] = {};
    const unsigned m = n < CHAIN_MAX ? n : CHAIN_MAX;
    unsigned have = 0;
    bool ok = true;
    // have counts the failed entry as well: if the third import fails, have ends at 3 and the loop
    // below releases all three.
    for (; have < m && ok; have++)
        ok = gnutls_x509_crt_init(&crts[have]) >= 0 &&
             gnutls_x509_crt_import(crts[have], &peers[have], GNUTLS_X509_FMT_DER) >= 0;
    unsigned status = 0;
    // The return code tells only that the check ran; the verdict is in status, where any bit set
    // means the chain was not accepted.
    ok = ok && gnutls_x509_trust_list_verify_crt(trust_, crts, m, 0, &status, nullptr) >= 0 && status == 0;
    for (unsigned i = 0; i < have; i++)
        if (crts[i] != nullptr)
            gnutls_x509_crt_deinit(crts[i]);
    if (!ok)
        *why = "the client certificate is not one of the client_ca_file's authorities";
    return ok;
}

// t must have loaded a pair before a handshake comes in.
void pc_tls_serve(const pc_tls *t)
{
    serving = t;
}

int pc_tls_retrieve(gnutls_session_t, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                    gnutls_pcert_st **pcert, unsigned int *pcert_length, gnutls_privkey_t *pkey)
{
    const pc_tls *t = serving.load();
    // A negative result makes GnuTLS fail the handshake.
    if (t == nullptr)
        return -1;
    t->current(pcert, pcert_length, pkey);
    return 0;
}
