// Certificates, keys and bcrypt hashes for tests of the collector's TLS and passwords, made by the openssl program and libxcrypt.
#include "tls_kit.h"

#include <crypt.h>

#include <fstream>

#include "proc.h"

namespace {

// Makes short-lived TLS material and password hashes for a test directory. tls_make_ca comes
// first, since tls_make_cert signs with its files; the resulting pair goes to write_web_config,
// which adds users hashed by bcrypt_hash. The fingerprint and key hash are read back from a
// finished certificate. Calls to openssl that create files go through one helper, which puts its
// error output in *why.
bool openssl(const std::vector<std::string> &args, std::string *why)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const proc_result r = run_program(argv, 60000);
    if (r.status != 0) {
        *why = "openssl " + args[0] + " failed: " + r.err;
        return false;
    }
    return true;
}

} // namespace

bool tls_make_ca(const std::string &dir, const std::string &name, tls_files *ca, std::string *why)
{
    ca->cert = dir + "/" + name + ".crt";
    ca->key = dir + "/" + name + ".key";
    // The certificate signs itself and is marked as an authority that may sign others. -nodes
    // leaves the key unencrypted, so no passphrase is asked for.
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    ca->key, "-out", ca->cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                   why);
}

bool tls_make_cert(const std::string &dir, const std::string &name, const tls_files &ca, tls_files *out,
                   std::string *why)
{
    out->cert = dir + "/" + name + ".crt";
    out->key = dir + "/" + name + ".key";
    const std::string csr = dir + "/" + name + ".csr";
    const std::string ext = dir + "/" + name + ".ext";
    {
        // The names go in a file for the signing step, where -extfile puts them into the
        // certificate. Clients that connect by address look for it among these names. Both key
        // usages let one pair serve as server or client.
        std::ofstream f(ext);
        f << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n";
    }
    // First a key and a signing request, then the certificate from that request; when the first
    // step fails, the second is not run.
    return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out->key,
                    "-out", csr, "-subj", "/CN=" + name},
                   why) &&
           openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out", out->cert,
                    "-days", "2", "-extfile", ext},
                   why);
}

std::string tls_fingerprint(const std::string &cert)
{
    const proc_result r = run_program({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    return r.status == 0 ? r.out : "";
}

std::string tls_spki_hash(const std::string &cert)
{
    // The key is taken out as PEM, turned into DER and hashed as raw bytes. The 32 bytes become 44
    // characters of base64, which -A keeps on one line.
    const proc_result r = run_program({"sh", "-c",
                                       "openssl x509 -in '" + cert +
                                           "' -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst "
                                           "-sha256 -binary | openssl base64 -A"});
    return r.status == 0 ? r.out : "";
}

std::string bcrypt_hash(const std::string &password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libxcrypt draws its own, so hashing the same password twice
    // gives different strings.
    if (crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    crypt_data data{};
    const char *h = crypt_r(password.c_str(), salt, &data);
    // h may point into data, which ends with this function; the returned string is a copy.
    return h == nullptr ? "" : h;
}

std::string write_web_config(const std::string &dir, const std::string &name, const tls_files &tls,
                             const std::vector<std::pair<std::string, std::string>> &users,
                             const std::string &more_tls)
{
    const std::string path = dir + "/" + name;
    std::ofstream f(path);
    // more_tls continues the tls_server_config block, so its lines must be indented by two spaces;
    // without a certificate it is not written.
    if (!tls.cert.empty())
        f << "tls_server_config:\n  cert_file: " << tls.cert << "\n  key_file: " << tls.key << "\n" << more_tls;
    if (!users.empty()) {
        f << "basic_auth_users:\n";
        for (const auto &[u, p] : users)
            f << "  " << u << ": " << bcrypt_hash(p) << "\n";
    }
    return path;
}
