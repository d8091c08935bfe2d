// Certificates, keys and bcrypt hashes for tests of the collector's TLS and passwords, made by the openssl program and libxcrypt.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct tls_files {
    std::string cert;  // PEM
    std::string key;   // PEM
};

// An authority of its own in dir/NAME.{crt,key}. False with why.
bool tls_make_ca(const std::string &dir, const std::string &name, tls_files *ca, std::string *why);
// A certificate for 127.0.0.1 (and ::1, localhost) signed by ca, in dir/NAME.{crt,key}.
bool tls_make_cert(const std::string &dir, const std::string &name, const tls_files &ca, tls_files *out,
                   std::string *why);
// The SHA-256 fingerprint of a PEM certificate, as openssl prints it.
std::string tls_fingerprint(const std::string &cert);

// The base64 of the SHA-256 of a certificate's public key (its SPKI), as
// chromium's --ignore-certificate-errors-spki-list takes it.
std::string tls_spki_hash(const std::string &cert);

// A bcrypt hash of password of cost 10, from libxcrypt.
std::string bcrypt_hash(const std::string &password);

// A web configuration file in dir/NAME: the TLS pair (none when cert is
// empty), and users with passwords hashed here.
std::string write_web_config(const std::string &dir, const std::string &name, const tls_files &tls,
                             const std::vector<std::pair<std::string, std::string>> &users,
                             const std::string &more_tls = "");
