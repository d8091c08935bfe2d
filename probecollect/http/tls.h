// The HTTP server's certificate and key, read again from their files while it runs, and the check of a client's certificate.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/webconfig.h"

class pc_tls {
public:
    pc_tls();
    ~pc_tls();
    pc_tls(const pc_tls &) = delete;
    pc_tls &operator=(const pc_tls &) = delete;

    // Reads the certificate, its key and the client authorities of c. On a
    // failure what is in force stays, and err says why. A pair whose files
    // have not changed is kept as it is.
    bool load(const pc_web_config &c, std::string *err);

    // The pair in force, for a handshake beginning now. Every pair read
    // stays valid as long as this object does, so a session that began with
    // an older one keeps it to its end.
    void current(gnutls_pcert_st **pcert, unsigned *n, gnutls_privkey_t *key) const;

    // A client's certificate on session, as the configuration in force asks;
    // false with why.
    bool client_ok(gnutls_session_t session, std::string *why) const;

private:
    struct pair;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<pair>> all_;  // every pair read, the one in force last
    std::string cert_pem_;                    // the bytes of the pair in force
    std::string key_pem_;
    pc_client_auth auth_ = PC_CLIENT_NONE;
    gnutls_x509_trust_list_t trust_ = nullptr;  // the client authorities in force
};

// The retrieve function the daemon gives GnuTLS at each handshake: the pair
// in force of the one pc_tls named here.
void pc_tls_serve(const pc_tls *t);
int pc_tls_retrieve(gnutls_session_t, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                    gnutls_pcert_st **pcert, unsigned int *pcert_length, gnutls_privkey_t *pkey);

// The bytes of a file; false with err.
bool pc_read_file(const std::string &path, std::string *out, std::string *err);
