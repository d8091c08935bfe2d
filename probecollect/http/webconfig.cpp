// The web configuration file (-web-config): TLS for the server and the users it lets in, in the YAML of the exporters' web configuration.
#include "http/webconfig.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

namespace {

// Loads a YAML file into a pc_web_config and turns a lowest TLS version into a GnuTLS priority
// string. pc_web_config_read hands each top-level section to a reader, whose methods fill the
// config and add to the caller's error list instead of stopping, so one run can report several
// mistakes. Success means that the list did not grow. After a failed read the config may be partly
// filled and must not be used. The version table serves both the check of min_version and the
// priority string.
struct auth_name {
    const char *word;
    pc_client_auth v;
};
constexpr auth_name CLIENT_AUTH[] = {
    {"NoClientCert", PC_CLIENT_NONE},
    {"RequestClientCert", PC_CLIENT_REQUEST},
    {"RequireAnyClientCert", PC_CLIENT_REQUIRE_ANY},
    {"VerifyClientCertIfGiven", PC_CLIENT_VERIFY_IF_GIVEN},
    {"RequireAndVerifyClientCert", PC_CLIENT_REQUIRE_VERIFY},
};

// Oldest first, as pc_web_tls_priorities enables the match and what follows it. The fifth
// character is the minor version it copies, so a new entry must keep both the order and the form.
constexpr const char *VERSIONS[] = {"TLS10", "TLS11", "TLS12", "TLS13"};

// bcrypt's own forms: $2a$, $2b$ or $2y$, two digits of cost, 53 characters of salt and hash.
bool bcrypt_hash_ok(const std::string &h)
{
    // The length is tested first, which keeps the fixed indexes in range. The prefix, as in
    // $2y$10$, takes 7 characters, and 7 + 53 = 60.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
        h[6] != '$')
        return false;
    static const char ALPHABET[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9')
        return false;
    for (std::size_t i = 7; i < h.size(); i++)
        if (std::strchr(ALPHABET, h[i]) == nullptr)
            return false;
    return true;
}

// Refers to the path and the error list without owning them, so it must not outlive either; it
// serves a single read.
struct reader {
    const std::string &path;
    std::vector<std::string> *errs;

    void err(const std::string &what) { errs->push_back(path + ": " + what); }

    // A scalar string at key in map m, or empty; an error when it is not one.
    std::string scalar(const YAML::Node &v, const std::string &where)
    {
        // A key with nothing after it is null and gives an empty string without an error here. The
        // callers catch it: an empty cert_file counts as missing, and an empty hash is no bcrypt
        // hash.
        if (v.IsNull())
            return "";
        if (!v.IsScalar()) {
            err(where + " must be a string");
            return "";
        }
        return v.as<std::string>();
    }

    void tls(const YAML::Node &n, pc_web_config *c)
    {
        c->tls = true;
        if (!n.IsMap()) {
            err("tls_server_config must be a map of keys");
            return;
        }
        for (const auto &kv : n) {
            // A key that is itself a map or a list makes as throw; pc_web_config_read catches that
            // and adds it to the errors.
            const std::string k = kv.first.as<std::string>();
            const std::string where = "tls_server_config." + k;
            if (k == "cert_file") {
                c->cert_file = scalar(kv.second, where);
            } else if (k == "key_file") {
                c->key_file = scalar(kv.second, where);
            } else if (k == "client_ca_file") {
                c->client_ca_file = scalar(kv.second, where);
            } else if (k == "client_auth_type") {
                const std::string s = scalar(kv.second, where);
                bool found = false;
                // The words must match exactly, case included. On a miss client_auth keeps its
                // value, so a misspelt type beside a client_ca_file gives two errors: this one and
                // the one about the unused authorities below.
                for (const auth_name &a : CLIENT_AUTH)
                    if (s == a.word) {
                        c->client_auth = a.v;
                        found = true;
                    }
                if (!found)
                    err(where + ": '" + s + "' is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                            "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
            } else if (k == "min_version") {
                const std::string s = scalar(kv.second, where);
                bool found = false;
                for (const char *v : VERSIONS)
                    found = found || s == v;
                if (!found)
                    err(where + ": '" + s + "' is none of TLS10, TLS11, TLS12, TLS13");
                else
                    c->min_version = s;
            } else {
                err("unknown key tls_server_config." + k);
            }
        }
        // Rules that span several keys wait until the loop is over, since the keys may come in any
        // order.
        if (c->cert_file.empty())
            err("tls_server_config needs cert_file");
        if (c->key_file.empty())
            err("tls_server_config needs key_file");
        const bool verifies = c->client_auth == PC_CLIENT_VERIFY_IF_GIVEN || c->client_auth == PC_CLIENT_REQUIRE_VERIFY;
        if (verifies && c->client_ca_file.empty())
            err("tls_server_config.client_auth_type checks client certificates: it needs client_ca_file");
        if (!c->client_ca_file.empty() && !verifies)
            err("tls_server_config.client_ca_file is given, but client_auth_type is not VerifyClientCertIfGiven "
                "or RequireAndVerifyClientCert");
    }

    void users(const YAML::Node &n, pc_web_config *c)
    {
        if (n.IsNull())
            return;
        if (!n.IsMap()) {
            err("basic_auth_users must be a map of user: bcrypt hash");
            return;
        }
        for (const auto &kv : n) {
            const std::string u = kv.first.as<std::string>();
            // A list or map here is reported twice: by scalar as not a string, then as no bcrypt
            // hash because scalar returned an empty one.
            const std::string h = scalar(kv.second, "basic_auth_users." + u);
            // HTTP basic authentication joins user and password with a ':' and splits at the
            // first, so such a user could not log in.
            if (u.empty() || u.find(':') != std::string::npos)
                err("basic_auth_users: the user '" + u + "' is empty or holds a ':'");
            else if (!bcrypt_hash_ok(h))
                err("basic_auth_users." + u + " is not a bcrypt hash ($2y$10$ and 53 characters)");
            else
                c->users[u] = h;
        }
    }
};

} // namespace

bool pc_web_config_read(const std::string &path, pc_web_config *c, std::vector<std::string> *errs)
{
    *c = pc_web_config{};
    // The caller's list may already hold errors; only those added from here on count against this
    // file.
    const std::size_t before = errs->size();
    reader r{path, errs};
    YAML::Node root;
    try {
        // BadFile derives from YAML::Exception, so its handler has to come first.
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile &) {
        r.err(std::string("cannot read it: ") + std::strerror(errno));
        return false;
    } catch (const YAML::Exception &e) {
        // The parser counts lines from 0, people from 1.
        r.err("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
        return false;
    }
    if (root.IsNull())
        return true;  // an empty file: no TLS, no users, as with none
    if (!root.IsMap()) {
        r.err("the file must be a map of keys (tls_server_config, basic_auth_users)");
        return false;
    }
    // Conversions inside tls and users can throw as well. The errors found until then stay in the
    // list, but the rest of the file is not looked at.
    try {
        for (const auto &kv : root) {
            const std::string k = kv.first.as<std::string>();
            if (k == "tls_server_config")
                r.tls(kv.second, c);
            else if (k == "basic_auth_users")
                r.users(kv.second, c);
            else
                r.err("unknown key " + k);
        }
    } catch (const YAML::Exception &e) {
        r.err("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    return errs->size() == before;
}

std::string pc_web_tls_priorities(const std::string &min_version)
{
    // Starts from GnuTLS's normal set with every protocol version taken out, then adds back the
    // wanted ones. "TLS12" passes over TLS10 and TLS11 and gives
    // NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3. A word not in VERSIONS would leave no version
    // enabled.
    std::string p = "NORMAL:-VERS-ALL";
    bool on = false;
    for (const char *v : VERSIONS) {
        on = on || min_version == v;
        if (on)
            p += std::string(":+VERS-TLS1.") + v[4];
    }
    return p;
}
