// The web configuration file (-web-config): TLS for the server and the users it lets in, in the YAML of the exporters' web configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

// client_auth_type: what the server asks of a client's certificate.
enum pc_client_auth : int {
    PC_CLIENT_NONE,             // NoClientCert
    PC_CLIENT_REQUEST,          // RequestClientCert: asked for, not needed, not checked
    PC_CLIENT_REQUIRE_ANY,      // RequireAnyClientCert: needed, not checked
    PC_CLIENT_VERIFY_IF_GIVEN,  // VerifyClientCertIfGiven: checked when there is one
    PC_CLIENT_REQUIRE_VERIFY,   // RequireAndVerifyClientCert: needed and checked
};

struct pc_web_config {
    bool tls = false;                 // a tls_server_config was given
    std::string cert_file;            // PEM: the server's certificate, then its chain
    std::string key_file;             // PEM: its private key
    pc_client_auth client_auth = PC_CLIENT_NONE;
    std::string client_ca_file;       // PEM: the authorities a client's certificate must come from
    std::string min_version = "TLS12";  // TLS10 .. TLS13
    std::map<std::string, std::string> users;  // user: bcrypt hash
};

// Reads path into c. False with errs, each "PATH: what", every error found.
bool pc_web_config_read(const std::string &path, pc_web_config *c, std::vector<std::string> *errs);

// The GnuTLS priority string for a min_version ("TLS12": TLS 1.2 and later).
std::string pc_web_tls_priorities(const std::string &min_version);
