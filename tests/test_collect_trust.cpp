// The collector's web server behind TLS and passwords, its Host check, secrets from files, destinations named without their secrets, signed webhooks: the real program, a real engine with a password, Prometheus, promtool, chromium.
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "alerts/notify.h"
#include "chromium.h"
#include "engine_env.h"
#include "hook.h"
#include "http/server.h"
#include "http_crowd.h"
#include "metrics.h"
#include "prometheus.h"
#include "tcp_raw.h"
#include "test_collect_common.h"
#include "tls_kit.h"
#include "udp.h"
#include "url.h"
#include "viewer.h"

using nlohmann::json;

namespace {

constexpr const char *ENGINE_USER = "probe";
constexpr const char *ENGINE_PASSWORD = "engine-pw-7f3a9c";

// The engine, with a user that has a password, on the ports the kernel hands it.
const auto *const env = add_program_engine("UTC", ENGINE_USER, ENGINE_PASSWORD);
const std::uint16_t &engine_http = program_engine_http();

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::string write_text(const std::string &name, const std::string &text, mode_t mode = 0600)
{
    const std::string path = temp_file(name);
    {
        std::ofstream f(path);
        f << text;
    }
    chmod(path.c_str(), mode);
    return path;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A directory of this test's own, made fresh.
std::string test_dir(const std::string &name)
{
    const std::string d = temp_file(name);
    mkdir(d.c_str(), 0700);
    return d;
}

// One authority and a certificate for 127.0.0.1 from it, made once for the program.
struct pki {
    tls_files ca, server, ca2, server2, client_ca, client;
    std::string why;
    bool ok = false;
};
const pki &certs()
{
    static const pki p = [] {
        pki k;
        const std::string d = test_dir("pki");
        k.ok = tls_make_ca(d, "ca-one", &k.ca, &k.why) && tls_make_cert(d, "server-one", k.ca, &k.server, &k.why) &&
               tls_make_ca(d, "ca-two", &k.ca2, &k.why) && tls_make_cert(d, "server-two", k.ca2, &k.server2, &k.why) &&
               tls_make_ca(d, "clients", &k.client_ca, &k.why) &&
               tls_make_cert(d, "client", k.client_ca, &k.client, &k.why);
        return k;
    }();
    return p;
}

struct collector {
    bg_process p;
    std::uint16_t port = 0;  // UDP
    std::uint16_t http = 0;
};

// The collector with -http on a free loopback port and more arguments; false when it did not start serving.
bool start_web(collector &c, const std::vector<std::string> &more, const std::string &bind = "127.0.0.1")
{
    c.port = free_udp_port();
    c.http = free_tcp_port();
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", bind + ":" + std::to_string(c.http)};
    args.insert(args.end(), more.begin(), more.end());
    // Started again on other ports when a program took one of them first.
    return start_collector(c.p, args, false, &c.port, &c.http) &&
           wait_for_output(c.p, "probecollect: web page at", 10000, true);
}

// An HTTPS client of the test that trusts ca alone.
std::unique_ptr<httplib::SSLClient> https_client(std::uint16_t port, const std::string &ca)
{
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    cli->set_ca_cert_path(ca.c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_connection_timeout(5, 0);
    cli->set_read_timeout(10, 0);
    cli->set_keep_alive(false);
    return cli;
}

struct https_answer {
    int status = 0;  // 0: no answer (the handshake or the connection failed)
    std::string body;
    std::string www_authenticate;
};

https_answer https_get(std::uint16_t port, const std::string &ca, const std::string &path, const std::string &user = "",
                       const std::string &password = "", const tls_files *client = nullptr)
{
    std::unique_ptr<httplib::SSLClient> cli;
    if (client != nullptr) {
        cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port, client->cert, client->key);
        cli->set_ca_cert_path(ca.c_str());
        cli->enable_server_certificate_verification(true);
        cli->set_connection_timeout(5, 0);
        cli->set_read_timeout(10, 0);
    } else {
        cli = https_client(port, ca);
    }
    if (!user.empty())
        cli->set_basic_auth(user.c_str(), password.c_str());
    https_answer a;
    auto res = cli->Get(path.c_str());
    if (!res)
        return a;
    a.status = res->status;
    a.body = res->body;
    a.www_authenticate = res->get_header_value("WWW-Authenticate");
    return a;
}

std::string basic(const std::string &user, const std::string &password)
{
    const std::string both = user + ":" + password;
    std::string out(sodium_base64_encoded_len(both.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(both.data()), both.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return "Basic " + out;
}

// A plain HTTP/1.0 GET with the header lines given, from src.
raw_answer raw_get(std::uint16_t port, const std::string &path, const std::string &headers, const char *src = "127.0.0.1",
                   int timeout_ms = 10000)
{
    return tcp_exchange(port, "GET " + path + " HTTP/1.0\r\n" + headers + "Connection: close\r\n\r\n", timeout_ms, src);
}

// The HMAC-SHA-256 of body with key, by libsodium: a library the collector does not use for it.
std::string hmac_hex(const std::string &key, const std::string &body)
{
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    crypto_auth_hmacsha256_final(&st, mac);
    char hex[2 * sizeof mac + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return hex;
}

// ---------------------------------------------------------------------------

struct config_error_case {
    const char *name;
    const char *yaml;
    const char *said;  // after "FILE: "
};
const config_error_case CONFIG_ERRORS[] = {
    {"unknown top key", "tls_server_confg:\n  cert_file: a\n", "unknown key tls_server_confg"},
    {"unknown tls key", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  cipher_suites: [x]\n",
     "unknown key tls_server_config.cipher_suites"},
    {"no key file", "tls_server_config:\n  cert_file: CERT\n", "tls_server_config needs key_file"},
    {"bad client auth", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  client_auth_type: Maybe\n",
     "tls_server_config.client_auth_type: 'Maybe' is none of"},
    {"verify without authority",
     "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  client_auth_type: RequireAndVerifyClientCert\n",
     "it needs client_ca_file"},
    {"bad version", "tls_server_config:\n  cert_file: CERT\n  key_file: KEY\n  min_version: TLS14\n",
     "tls_server_config.min_version: 'TLS14' is none of"},
    {"plain password", "basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice is not a bcrypt hash"},
    {"users not a map", "basic_auth_users: [alice]\n", "basic_auth_users must be a map"},
    {"not yaml", "tls_server_config: [\n", "line "},
    {"key of another certificate", "tls_server_config:\n  cert_file: CERT\n  key_file: OTHERKEY\n",
     "is not the key of the certificate in"},
    {"missing certificate", "tls_server_config:\n  cert_file: /nonexistent/cert.pem\n  key_file: KEY\n",
     "cannot read /nonexistent/cert.pem"},
};

std::string fill(std::string s, const pki &k)
{
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"OTHERKEY", k.server2.key},
                                   {"CERT", k.server.cert}, {"KEY", k.server.key}}) {
        for (std::size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
    }
    return s;
}

TEST(CollectTrust, EveryErrorOfTheWebConfigurationNamesTheFileAndStopsTheStart)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    for (const config_error_case &c : CONFIG_ERRORS) {
        SCOPED_TRACE(c.name);
        const std::string path = write_text("web.yml", fill(c.yaml, k));
        const proc_result r = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-http",
                                           "127.0.0.1:" + std::to_string(free_tcp_port()), "-web-config", path});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// What a request's Host header may say to a collector on 127.0.0.1 with -http-host probes.example.
struct host_case {
    const char *headers;  // PORT stands for the server's port
    int status;
};
const host_case HOSTS[] = {
    {"Host: 127.0.0.1\r\n", 200},
    {"Host: 127.0.0.1:PORT\r\n", 200},
    {"Host: probes.example\r\n", 200},
    {"Host: PROBES.example:PORT\r\n", 200},
    {"Host: 127.0.0.1:1\r\n", 400},
    {"Host: evil.example\r\n", 400},
    {"Host: probes.example.evil.example\r\n", 400},
    {"Host: 127.0.0.2\r\n", 400},
    {"Host: [::1]:PORT\r\n", 400},
    {"Host: \r\n", 400},
    {"", 400},
    {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
    {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
};

TEST(CollectTrust, TheHostHeaderMustNameTheCollector)
{
    collector c;
    ASSERT_TRUE(start_web(c, {"-http-host", "probes.example"})) << c.p.result.err;
    for (const host_case &h : HOSTS) {
        std::string headers = h.headers;
        if (const std::size_t at = headers.find("PORT"); at != std::string::npos)
            headers.replace(at, 4, std::to_string(c.http));
        SCOPED_TRACE(headers);
        for (const char *path : {"/", "/metrics", "/api/probes", "/healthz"}) {
            const raw_answer a = raw_get(c.http, path, headers);
            EXPECT_EQ(a.status, h.status) << path << ": " << a.text.substr(0, 300);
            if (h.status == 400) {
                EXPECT_EQ(raw_body(a).find("probecollect_"), std::string::npos) << path;
            }
        }
    }
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectTrust, OnEveryAddressAnyAddressWrittenOutIsTheCollectorButNoOtherName)
{
    collector c;
    ASSERT_TRUE(start_web(c, {}, "0.0.0.0")) << c.p.result.err;
    EXPECT_EQ(raw_get(c.http, "/healthz", "Host: 127.0.0.1\r\n").status, 200);
    EXPECT_EQ(raw_get(c.http, "/healthz", "Host: 192.0.2.7:" + std::to_string(c.http) + "\r\n").status, 200);
    EXPECT_EQ(raw_get(c.http, "/healthz", "Host: [::1]\r\n").status, 200);
    EXPECT_EQ(raw_get(c.http, "/healthz", "Host: localhost\r\n").status, 400);
    EXPECT_EQ(raw_get(c.http, "/healthz", "Host: rebind.example\r\n").status, 400);
}

// Who asks for what over TLS, and what they are answered.
struct auth_case {
    const char *path;
    const char *user;      // "" sends no credentials
    const char *password;
    int status;
};
const auth_case AUTHS[] = {
    {"/healthz", "", "", 200},
    {"/", "", "", 401},
    {"/metrics", "", "", 401},
    {"/api/probes", "", "", 401},
    {"/nothing-here", "", "", 401},
    {"/", "alice", "wonderland", 200},
    {"/metrics", "alice", "wonderland", 200},
    {"/api/probes", "alice", "wonderland", 200},
    {"/api/probes", "bob", "builder-42", 200},
    {"/metrics", "alice", "wonderlanD", 401},
    {"/metrics", "alice", "", 401},
    {"/metrics", "mallory", "wonderland", 401},
    {"/metrics", "bob", "wonderland", 401},
    {"/healthz", "mallory", "x", 200},
};

TEST(CollectTrust, OverTlsEveryPathButHealthzNeedsAUserAndItsPassword)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    const std::string web = write_web_config(test_dir("web-auth"), "web.yml", k.server,
                                             {{"alice", "wonderland"}, {"bob", "builder-42"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find("web page at https://127.0.0.1:" + std::to_string(c.http) + "/"), std::string::npos)
        << c.p.result.err;
    int wrong = 0;
    for (const auth_case &a : AUTHS) {
        SCOPED_TRACE(std::string(a.path) + " as '" + a.user + "'");
        const https_answer r = https_get(c.http, k.ca.cert, a.path, a.user, a.password);
        EXPECT_EQ(r.status, a.status) << r.body;
        if (a.status == 401) {
            EXPECT_EQ(r.www_authenticate.rfind("Basic ", 0), 0u) << r.www_authenticate;
        }
        if (a.status == 401 && *a.user != '\0')
            wrong++;
    }
    // A client of another authority's trust does not get through the handshake.
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/healthz").status, 0);
    // Nor does plain HTTP reach a page.
    EXPECT_NE(raw_get(c.http, "/healthz", "Host: 127.0.0.1\r\n", "127.0.0.1", 3000).status, 200);
    const https_answer m = https_get(c.http, k.ca.cert, "/metrics", "alice", "wonderland");
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(metric_value(m.body, "probecollect_http_auth_failures_total"), wrong);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

// client_auth_type with client_ca_file: who gets an answer.
TEST(CollectTrust, ClientCertificatesAreAskedForAndChecked)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    struct client_case {
        const char *auth;
        bool with_ca;
        const tls_files *client;
        int status;
    };
    const client_case CASES[] = {
        {"RequireAndVerifyClientCert", true, &k.client, 200},
        {"RequireAndVerifyClientCert", true, nullptr, 403},
        {"RequireAndVerifyClientCert", true, &k.server2, 403},  // of another authority
        {"VerifyClientCertIfGiven", true, nullptr, 200},
        {"VerifyClientCertIfGiven", true, &k.server2, 403},
        {"RequireAnyClientCert", false, &k.server2, 200},
        {"RequireAnyClientCert", false, nullptr, 403},
    };
    for (const client_case &cc : CASES) {
        SCOPED_TRACE(std::string(cc.auth) + (cc.client == nullptr ? " without one" : " with " + cc.client->cert));
        std::string more = std::string("  client_auth_type: ") + cc.auth + "\n";
        if (cc.with_ca)
            more += "  client_ca_file: " + k.client_ca.cert + "\n";
        const std::string web = write_web_config(test_dir("web-client"), "web.yml", k.server, {}, more);
        collector c;
        ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
        const https_answer r = https_get(c.http, k.ca.cert, "/api/probes", "", "", cc.client);
        EXPECT_EQ(r.status, cc.status) << r.body;
    }
}

TEST(CollectTrust, ARenewedCertificateIsServedAfterSighupAndABadFileKeepsWhatIsInForce)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    const std::string d = test_dir("web-renew");
    // The files the configuration names, which a renewal overwrites in place.
    tls_files live{d + "/live.crt", d + "/live.key"};
    std::filesystem::copy_file(k.server.cert, live.cert);
    std::filesystem::copy_file(k.server.key, live.key);
    const std::string web = write_web_config(d, "web.yml", live, {{"alice", "wonderland"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    EXPECT_EQ(https_get(c.http, k.ca.cert, "/healthz").status, 200);
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/healthz").status, 0);

    // A connection that began before the renewal keeps being answered.
    auto kept = std::make_unique<httplib::SSLClient>("127.0.0.1", c.http);
    kept->set_ca_cert_path(k.ca.cert.c_str());
    kept->set_keep_alive(true);
    kept->set_basic_auth("alice", "wonderland");
    ASSERT_TRUE(kept->Get("/api/probes"));

    std::filesystem::copy_file(k.server2.cert, live.cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(k.server2.key, live.key, std::filesystem::copy_options::overwrite_existing);
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, web + " read again and in force", 5000, true)) << c.p.result.err;
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/healthz").status, 200);
    EXPECT_EQ(https_get(c.http, k.ca.cert, "/healthz").status, 0);
    const auto again = kept->Get("/api/probes");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    // A user added by the reload gets in; one removed does not.
    write_web_config(d, "web.yml", live, {{"carol", "new-one"}});
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, web + " read again and in force", 5000, true)) << c.p.result.err;
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/metrics", "carol", "new-one").status, 200);
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/metrics", "alice", "wonderland").status, 401);

    // A file with an error keeps the users and the certificate in force, and says why.
    write_text("web-renew/web.yml", read_text(web) + "extra_key: 1\n");
    std::filesystem::copy_file(k.server.cert, live.cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(k.server.key, live.key, std::filesystem::copy_options::overwrite_existing);
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, web + " has errors: what was in force stays", 5000, true)) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find(web + ": unknown key extra_key"), std::string::npos) << c.p.result.err;
    EXPECT_EQ(https_get(c.http, k.ca2.cert, "/metrics", "carol", "new-one").status, 200);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectTrust, AnAddressThatKeepsFailingWaitsWhileOthersAreAnsweredAtOnce)
{
    // Passwords without TLS, so that raw connections can come from several addresses.
    const std::string web = write_web_config(test_dir("web-backoff"), "web.yml", {}, {{"alice", "wonderland"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string good = host + "Authorization: " + basic("alice", "wonderland") + "\r\n";

    // One address fails again and again: each try waits longer than the one before.
    std::vector<double> took;
    for (int i = 0; i < 7; i++) {
        const auto t0 = clock_type::now();
        const raw_answer a =
            raw_get(c.http, "/metrics", host + "Authorization: " + basic("alice", "guess" + std::to_string(i)) + "\r\n",
                    "127.0.5.1", 30000);
        took.push_back(seconds_since(t0));
        EXPECT_EQ(a.status, 401);
    }
    for (std::size_t i = 0; i < took.size(); i++)
        std::printf("wrong password %zu from 127.0.5.1: answered in %.0f ms\n", i + 1, 1000 * took[i]);
    EXPECT_GE(took[5], 0.25 * 2 * 0.9);
    EXPECT_GE(took[6], took[5] * 1.5);

    // While many wrong passwords come from others at once, a user with the
    // right one from elsewhere is answered within a second, every time.
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 16; t++) {
        attackers.emplace_back([&, t] {
            const std::string src = "127.0.6." + std::to_string(t + 1);
            for (int i = 0; !stop; i++) {
                raw_get(c.http, "/api/probes",
                        host + "Authorization: " + basic("alice", "x" + std::to_string(i)) + "\r\n", src.c_str(), 40000);
                tries++;
            }
        });
    }
    std::vector<double> times;
    const auto start = clock_type::now();
    while (seconds_since(start) < 8) {
        const auto t0 = clock_type::now();
        // A new password each round would cost a check: these were checked once.
        const raw_answer a = raw_get(c.http, "/api/probes", good, "127.0.7.1", 5000);
        const double s = seconds_since(t0);
        EXPECT_EQ(a.status, 200);
        times.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread &t : attackers)
        t.join();
    std::sort(times.begin(), times.end());
    ASSERT_FALSE(times.empty());
    std::printf("right password from 127.0.7.1: %zu answers, median %.1f ms, worst %.1f ms, while 16 addresses tried "
                "%d wrong ones\n",
                times.size(), 1000 * times[times.size() / 2], 1000 * times.back(), tries.load());
    EXPECT_LT(times.back(), 1.0);
    const raw_answer m = raw_get(c.http, "/metrics", good);
    EXPECT_EQ(metric_value(raw_body(m), "probecollect_http_auth_failures_total"), 7 + tries.load());
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectTrust, WithTlsAThousandIdleAndTwoHundredSlowClientsLeaveThePagesAnsweringWithinASecond)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    ASSERT_GE(raise_open_files(4096), 2048u);
    const std::string web = write_web_config(test_dir("web-crowd"), "web.yml", k.server, {{"alice", "wonderland"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    http_crowd crowd({c.http, 1000, 200, 50, "127.0.1.1"});
    std::string why;
    ASSERT_TRUE(crowd.start(&why)) << why;
    struct path_case {
        const char *path;
        const char *contains;
    };
    const path_case PATHS[] = {
        {"/", "<script type=\"module\""},
        {"/metrics", "probecollect_datagrams_total"},
        {"/api/probes", "\"probes\""},
    };
    // Wrong passwords keep coming meanwhile, from the measuring address too.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; t++)
        attackers.emplace_back([&, t] {
            for (int i = 0; !stop; i++) {
                https_get(c.http, k.ca.cert, "/metrics", "alice", "guess" + std::to_string(t * 100000 + i));
                wrong++;
            }
        });
    std::vector<double> all[std::size(PATHS)];
    const auto start = clock_type::now();
    while (seconds_since(start) < PC_HTTP_TIMEOUT + 4) {
        for (std::size_t i = 0; i < std::size(PATHS); i++) {
            const auto t0 = clock_type::now();
            const https_answer a = https_get(c.http, k.ca.cert, PATHS[i].path, "alice", "wonderland");
            const double s = seconds_since(t0);
            EXPECT_EQ(a.status, 200) << PATHS[i].path;
            EXPECT_NE(a.body.find(PATHS[i].contains), std::string::npos) << PATHS[i].path;
            EXPECT_LT(s, 1.0) << PATHS[i].path << " took " << s << " s";
            all[i].push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (std::thread &t : attackers)
        t.join();
    for (std::size_t i = 0; i < std::size(PATHS); i++) {
        std::sort(all[i].begin(), all[i].end());
        std::printf("TLS %-12s %zu answers, median %.1f ms, worst %.1f ms\n", PATHS[i].path, all[i].size(),
                    1000 * all[i][all[i].size() / 2], 1000 * all[i].back());
    }
    std::printf("crowd: %ld ends by the server, %ld bytes trickled, %d open at the end; %d wrong passwords tried\n",
                crowd.closed_by_server(), crowd.bytes_sent(), crowd.open_now(), wrong.load());
    std::fflush(stdout);
    EXPECT_EQ(crowd.reopen_failures(), 0);
    EXPECT_GE(files_of(c.p.pid, true), 1000);
    crowd.stop();
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectTrust, PrometheusScrapesOverTlsWithBasicAuthAndIsRefusedWithAWrongPassword)
{
    REQUIRE_PROMETHEUS();
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    const std::string d = test_dir("prom-scrape");
    const std::string web = write_web_config(d, "web.yml", k.server, {{"scraper", "scrape-pw-31"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    const std::string good = write_text("prom-scrape/good.pw", "scrape-pw-31");
    const std::string bad = write_text("prom-scrape/bad.pw", "not-it");
    const std::string target = "127.0.0.1:" + std::to_string(c.http);
    auto job = [&](const char *name, const std::string &pw) {
        return std::string("  - job_name: ") + name +
               "\n    scheme: https\n    tls_config:\n      ca_file: " + k.ca.cert +
               "\n    basic_auth:\n      username: scraper\n      password_file: " + pw +
               "\n    static_configs:\n      - targets: ['" + target + "']\n";
    };
    prom_server prom;
    std::string why;
    ASSERT_TRUE(prom_start(prom, d + "/prom", job("collector", good) + job("wrong", bad), &why)) << why;
    // Its own reading of the scrapes: up, and a counter of the collector.
    auto value = [&](const std::string &q) {
        const json j = json::parse(prom_query(prom, q), nullptr, false);
        if (j.is_discarded() || j["data"]["result"].empty())
            return -1.0;
        return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
    };
    const auto until = clock_type::now() + std::chrono::seconds(60);
    while ((value("up{job=\"collector\"}") != 1 || value("up{job=\"wrong\"}") != 0 ||
            value("probecollect_http_auth_failures_total") < 1) &&
           clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(value("up{job=\"collector\"}"), 1);
    EXPECT_EQ(value("up{job=\"wrong\"}"), 0);
    EXPECT_EQ(value("probecollect_datagrams_total{job=\"collector\"}"), 0);
    EXPECT_GE(value("probecollect_http_auth_failures_total{job=\"collector\"}"), 1);
    prom_stop(prom);
}

TEST(CollectTrust, DestinationsAreNamedByHostAndPortAndHostileOnesStayReadableToPromtool)
{
    REQUIRE_PROMETHEUS();
    hook_server hook;
    ASSERT_TRUE(hook.start());
    const std::string rules = write_text("rules-hostile", "alert dns udp:53 > 100M\n");
    // A secret path and query, credentials, and a host of quotes, backslashes and a line end.
    const std::string secret_url = "http://user:pass-in-url@127.0.0.1:" + std::to_string(hook.port()) +
                                   "/hooks/T0SECRET/B1SECRET?token=Q2SECRET";
    const std::string hostile = "http://ev\"il\\ho\nst:99/x";
    collector c;
    ASSERT_TRUE(start_web(c, {"-rules", rules, "-webhook", secret_url, "-webhook", hostile, "-alertmanager",
                              "http://am:am-pass@127.0.0.1:9/prefix/SECRETPATH"}))
        << c.p.result.err;
    const std::string m = raw_get(c.http, "/metrics", "Host: 127.0.0.1\r\n").text;
    for (const char *s : {"SECRET", "pass-in-url", "am-pass", "token", "user:"})
        EXPECT_EQ(m.find(s), std::string::npos) << s;
    const std::string port = std::to_string(hook.port());
    EXPECT_GE(metric_value(raw_body(raw_get(c.http, "/metrics", "Host: 127.0.0.1\r\n")),
                           "probecollect_alert_delivery_queue{destination=\"http://127.0.0.1:" + port +
                               "\",kind=\"webhook\"}"),
              0);
    EXPECT_GE(metric_value(raw_body(raw_get(c.http, "/metrics", "Host: 127.0.0.1\r\n")),
                           "probecollect_alert_delivery_queue{destination=\"http://127.0.0.1:9\",kind=\"alertmanager\"}"),
              0);
    EXPECT_NE(m.find("destination=\"http://ev\\\"il\\\\ho\\nst:99\""), std::string::npos);
    const proc_result r = promtool_check_metrics(raw_body(raw_get(c.http, "/metrics", "Host: 127.0.0.1\r\n")),
                                                 test_dir("promtool"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The log says the same names: the passwords in the URLs are said to be readable, not shown.
    pump_output(c.p, 200);
    for (const char *s : {"SECRET", "pass-in-url", "am-pass"})
        EXPECT_EQ(c.p.result.err.find(s), std::string::npos) << s << " in " << c.p.result.err;
    EXPECT_NE(c.p.result.err.find("the -webhook URL for http://127.0.0.1:" + port +
                                  " holds a password, which every local user can read"),
              std::string::npos)
        << c.p.result.err;
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

// Values between a label's quotes, escaped as the text format wants; worked out by hand.
struct label_case {
    const char *in;
    const char *out;
};
const label_case LABELS[] = {
    {"plain", "plain"},
    {"a\"b", "a\\\"b"},
    {"back\\slash", "back\\\\slash"},
    {"line\nend", "line\\nend"},
    {"\\\"\n", "\\\\\\\"\\n"},
    {"tab\tstays", "tab\tstays"},
};

TEST(CollectTrust, LabelValuesAreEscaped)
{
    for (const label_case &l : LABELS)
        EXPECT_EQ(pc_metric_label(l.in), l.out) << l.in;
}

struct shown_case {
    const char *url;
    const char *shown;
};
const shown_case SHOWN[] = {
    {"http://127.0.0.1:9093/", "http://127.0.0.1:9093"},
    {"https://hooks.example/services/T0/B1/XYZ", "https://hooks.example:443"},
    {"http://user:pw@hooks.example:8080/p?token=abc", "http://hooks.example:8080"},
    {"http://hooks.example?token=abc", "http://hooks.example:80"},
    {"http://[2001:db8::1]/x", "http://[2001:db8::1]:80"},
    {"https://u@[::1]:8443#frag", "https://[::1]:8443"},
};

TEST(CollectTrust, ADestinationIsShownByItsSchemeHostAndPortOnly)
{
    for (const shown_case &s : SHOWN)
        EXPECT_EQ(pc_url_shown(s.url), s.shown) << s.url;
    // A password from a file is put in the URL encoded, and read back whole.
    pc_url u;
    std::string err;
    ASSERT_TRUE(pc_url_parse(pc_url_with_password("http://probe@127.0.0.1:8123/", "p@ss:w/rd?#%"), 0, &u, &err));
    EXPECT_EQ(u.user, "probe");
    EXPECT_EQ(u.password, "p@ss:w/rd?#%");
    EXPECT_EQ(u.authority, "127.0.0.1:8123");
}

// The passwords of the engine, Alertmanager and webhooks, the webhook key and
// the users' passwords: each only in a file, none in the process list.
TEST(CollectTrust, EverySecretComesFromAFileAndNoneIsInTheProcessList)
{
    REQUIRE_PROGRAM_ENGINE();
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    hook_server hook;
    ASSERT_TRUE(hook.start());
    const std::string d = test_dir("secrets");
    const std::string engine_pw = write_text("secrets/engine.pw", std::string(ENGINE_PASSWORD) + "\n");
    const std::string am_pw = write_text("secrets/am.pw", "am-secret-5521\n");
    const std::string hook_pw = write_text("secrets/hook.pw", "hook-secret-8812\n");
    const std::string hook_key = write_text("secrets/hook.key", "signing-key-0f9e8d7c\n");
    const std::string web = write_web_config(d, "web.yml", k.server, {{"alice", "web-secret-7733"}});
    const std::string rules = write_text("secrets/rules", "alert dns udp:53 > 100M\n");
    const std::string db = "trust_secrets";
    collector c;
    ASSERT_TRUE(start_web(c, {"-clickhouse", "http://" + std::string(ENGINE_USER) + "@127.0.0.1:" +
                                                 std::to_string(engine_http) + "/",
                              "-clickhouse-password-file", engine_pw, "-database", db, "-rules", rules,
                              "-alertmanager", "http://am@127.0.0.1:9/", "-alertmanager-password-file", am_pw,
                              "-webhook", "http://hooker@127.0.0.1:" + std::to_string(hook.port()) + "/hook",
                              "-webhook-password-file", hook_pw, "-webhook-secret-file", hook_key, "-web-config", web}))
        << c.p.result.err;
    ASSERT_TRUE(wait_for_output(c.p, "probecollect: storing in", 60000, true)) << c.p.result.err;
    const std::string cmdline = read_text("/proc/" + std::to_string(c.p.pid) + "/cmdline");
    ASSERT_NE(cmdline.find("-clickhouse-password-file"), std::string::npos);  // the collector's own
    for (const std::string &s : {std::string(ENGINE_PASSWORD), std::string("am-secret-5521"),
                                std::string("hook-secret-8812"), std::string("signing-key-0f9e8d7c"),
                                std::string("web-secret-7733")})
        EXPECT_EQ(cmdline.find(s), std::string::npos) << s;

    // The engine took the password: reports are stored under that user.
    wsender s;
    ASSERT_TRUE(s.send(make_report(1, wall_seconds(), 100, {{17, 1000, {53, 0, 0, 0}}}), c.port));
    EXPECT_EQ(wait_answer(engine_http, "SELECT count() FROM " + db + ".reports", "1"), "1");

    // The webhook got the user's password from its file, and a signature by the key.
    ASSERT_TRUE(s.send(make_report(2, wall_seconds() + 1, 200, {{17, 200000000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(hook.wait_posts(1, 20000));
    const hook_post p = hook.posts()[0];
    const auto auth = p.headers.find("Authorization");
    ASSERT_NE(auth, p.headers.end());
    EXPECT_EQ(auth->second, basic("hooker", "hook-secret-8812"));
    const auto sig = p.headers.find("X-Probecollect-Signature");
    ASSERT_NE(sig, p.headers.end());
    EXPECT_EQ(sig->second, "sha256=" + hmac_hex("signing-key-0f9e8d7c", p.body));
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
    for (const char *secret : {ENGINE_PASSWORD, "am-secret-5521", "hook-secret-8812", "signing-key-0f9e8d7c"})
        EXPECT_EQ(c.p.result.err.find(secret), std::string::npos) << secret;
}

TEST(CollectTrust, AWrongEnginePasswordIsRefusedByTheEngineAndOneInTheUrlStillWorks)
{
    REQUIRE_PROGRAM_ENGINE();
    const std::string wrong = write_text("engine-wrong.pw", "not-the-password\n");
    const std::string base = "127.0.0.1:" + std::to_string(engine_http) + "/";
    {
        collector c;
        c.port = free_udp_port();
        ASSERT_TRUE(start_collector(c.p, {"-port", std::to_string(c.port), "-clickhouse",
                                          "http://" + std::string(ENGINE_USER) + "@" + base,
                                          "-clickhouse-password-file", wrong, "-database", "trust_wrong"},
                                    false, &c.port))
            << c.p.result.err;
        EXPECT_FALSE(wait_for_output(c.p, "probecollect: storing in", 5000, true));
        // The engine's own refusal, the collector naming it by host and port.
        EXPECT_NE(c.p.result.err.find("cannot read the schema in http://127.0.0.1:" + std::to_string(engine_http) +
                                      ": HTTP 401"),
                  std::string::npos)
            << c.p.result.err;
        EXPECT_EQ(c.p.result.err.find("not-the-password"), std::string::npos);
    }
    {
        collector c;
        c.port = free_udp_port();
        ASSERT_TRUE(start_collector(c.p, {"-port", std::to_string(c.port), "-clickhouse",
                                          "http://" + std::string(ENGINE_USER) + ":" + ENGINE_PASSWORD + "@" + base,
                                          "-database", "trust_in_url"},
                                    true, &c.port))
            << c.p.result.err;
        EXPECT_NE(c.p.result.err.find("the -clickhouse URL for http://127.0.0.1:" + std::to_string(engine_http) +
                                      " holds a password, which every local user can read in the process list"),
                  std::string::npos)
            << c.p.result.err;
        EXPECT_EQ(c.p.result.err.find(ENGINE_PASSWORD), std::string::npos) << c.p.result.err;
    }
}

TEST(CollectTrust, EveryWebhookPostIsSignedOverItsBodyWhichSaysWhenItWasSent)
{
    hook_server hook;
    ASSERT_TRUE(hook.start());
    const std::string key = "k3y with spaces & symbols #!";
    const std::string key_file = write_text("hook-sign.key", key + "\n");
    const std::string rules = write_text("rules-sign", "alert dns udp:53 > 100M\n");
    collector c;
    ASSERT_TRUE(start_web(c, {"-rules", rules, "-webhook", hook.url("/signed"), "-webhook-secret-file", key_file}))
        << c.p.result.err;
    wsender s;
    const std::uint32_t t = wall_seconds();
    // The first report gives no rate; the second fires, the third resolves: two POSTs.
    ASSERT_TRUE(s.send(make_report(1, t, 100, {{17, 1000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(s.send(make_report(2, t + 1, 200, {{17, 200000000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(hook.wait_posts(1, 20000));
    ASSERT_TRUE(s.send(make_report(3, t + 2, 300, {{17, 1000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(hook.wait_posts(2, 20000));
    const auto now = std::chrono::system_clock::now();
    for (const hook_post &p : hook.posts()) {
        const auto sig = p.headers.find("X-Probecollect-Signature");
        ASSERT_NE(sig, p.headers.end());
        EXPECT_EQ(sig->second, "sha256=" + hmac_hex(key, p.body));
        // One byte changed makes another signature.
        std::string altered = p.body;
        altered[altered.size() / 2] ^= 1;
        EXPECT_NE(sig->second, "sha256=" + hmac_hex(key, altered));
        const json j = json::parse(p.body);
        ASSERT_TRUE(j.contains("sent")) << p.body;
        std::tm tm{};
        const std::string sent = j["sent"].get<std::string>();
        ASSERT_NE(strptime(sent.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << sent;
        const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
        EXPECT_LT(std::chrono::abs(now - when), std::chrono::seconds(30)) << sent;
    }
    EXPECT_EQ(json::parse(hook.posts()[0].body)["status"], "firing");
    EXPECT_EQ(json::parse(hook.posts()[1].body)["status"], "resolved");
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(CollectTrust, WithoutASecretFileWebhooksGoUnsigned)
{
    hook_server hook;
    ASSERT_TRUE(hook.start());
    const std::string rules = write_text("rules-unsigned", "alert dns udp:53 > 100M\n");
    collector c;
    ASSERT_TRUE(start_web(c, {"-rules", rules, "-webhook", hook.url("/plain")})) << c.p.result.err;
    wsender s;
    const std::uint32_t t = wall_seconds();
    ASSERT_TRUE(s.send(make_report(1, t, 100, {{17, 1000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(s.send(make_report(2, t + 1, 200, {{17, 200000000, {53, 0, 0, 0}}}), c.port));
    ASSERT_TRUE(hook.wait_posts(1, 20000));
    EXPECT_EQ(hook.posts()[0].headers.count("X-Probecollect-Signature"), 0u);
}

// An https:// webhook receiver of the test, with a certificate of one of the test's authorities.
struct tls_hook {
    std::unique_ptr<httplib::SSLServer> svr;
    std::thread t;
    int port = 0;
    std::atomic<int> posts{0};
    tls_hook(const tls_files &cert) : svr(std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str()))
    {
        svr->Post(".*", [this](const httplib::Request &, httplib::Response &res) {
            posts++;
            res.set_content("{}", "application/json");
        });
        port = svr->bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr->listen_after_bind(); });
    }
    ~tls_hook()
    {
        svr->stop();
        t.join();
    }
};

// Whom the collector trusts for an https:// destination, and whether the POST goes through.
struct ca_case {
    const char *name;
    int ca;          // 0: none given (the system's authorities), 1: the receiver's, 2: another
    bool delivered;
};
const ca_case CAS[] = {
    {"the system's authorities", 0, false},
    {"the receiver's authority", 1, true},
    {"another authority", 2, false},
};

TEST(CollectTrust, AnHttpsDestinationsCertificateIsCheckedAgainstTheCaFile)
{
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    for (const ca_case &cc : CAS) {
        SCOPED_TRACE(cc.name);
        tls_hook hook(k.server);
        ASSERT_GT(hook.port, 0);
        const std::string rules = write_text("rules-ca", "alert dns udp:53 > 100M\n");
        std::vector<std::string> args = {"-rules", rules, "-webhook",
                                         "https://127.0.0.1:" + std::to_string(hook.port) + "/hook"};
        if (cc.ca != 0)
            args.insert(args.end(), {"-ca-file", cc.ca == 1 ? k.ca.cert : k.ca2.cert});
        collector c;
        ASSERT_TRUE(start_web(c, args)) << c.p.result.err;
        wsender s;
        const std::uint32_t t = wall_seconds();
        ASSERT_TRUE(s.send(make_report(1, t, 100, {{17, 1000, {53, 0, 0, 0}}}), c.port));
        ASSERT_TRUE(s.send(make_report(2, t + 1, 200, {{17, 200000000, {53, 0, 0, 0}}}), c.port));
        const std::string dest =
            "{destination=\"https://127.0.0.1:" + std::to_string(hook.port) + "\",kind=\"webhook\"}";
        if (cc.delivered) {
            EXPECT_EQ(wait_metric(c.http, "probecollect_alert_deliveries_total" + dest, 1, 20000), 1);
            EXPECT_EQ(hook.posts.load(), 1);
        } else {
            EXPECT_GE(wait_metric(c.http, "probecollect_alert_delivery_failures_total" + dest, 1, 20000), 1);
            EXPECT_EQ(metric_value(collector_metrics(c.http), "probecollect_alert_deliveries_total" + dest), 0);
            EXPECT_EQ(hook.posts.load(), 0);
        }
        stop_program(c.p);
        EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
    }
}

TEST(CollectTrust, ThePageOpensInTheBrowserOverTlsWithItsCredentialsAndNotWithout)
{
    REQUIRE_CHROMIUM();
    const pki &k = certs();
    ASSERT_TRUE(k.ok) << k.why;
    const std::string web = write_web_config(test_dir("web-page"), "web.yml", k.server, {{"alice", "wonderland"}});
    collector c;
    ASSERT_TRUE(start_web(c, {"-web-config", web})) << c.p.result.err;
    wsender s;
    ASSERT_TRUE(s.send(make_report(1, wall_seconds(), 100, {{17, 1000, {53, 0, 0, 0}}}), c.port));
    // The browser trusts the collector's key alone, as one that was shown its certificate.
    const std::string spki = tls_spki_hash(k.server.cert);
    ASSERT_FALSE(spki.empty());
    browser b;
    std::string why;
    ASSERT_TRUE(browser_start(b, 1280, 900, &why,
                              {"--ignore-certificate-errors-spki-list=" + spki}))
        << why;
    const std::string url = "https://127.0.0.1:" + std::to_string(c.http) + "/";
    // Without credentials the browser gets the refusal and no page.
    ASSERT_TRUE(browser_open(b, url, &why)) << why;
    EXPECT_TRUE(browser_eval(b, "return document.querySelector('#fleet-table') === null && "
                                "!document.body.innerText.includes('Probes');",
                             &why)
                    .get<bool>())
        << why;
    // A wrong password gets no further.
    ASSERT_TRUE(browser_authorization(b, basic("alice", "wonderlanD"), &why)) << why;
    ASSERT_TRUE(browser_open(b, url, &why)) << why;
    EXPECT_TRUE(browser_eval(b, "return document.querySelector('#fleet-table') === null;", &why).get<bool>()) << why;
    // With the right one the page loads over TLS, and its own calls to the API get through.
    ASSERT_TRUE(browser_authorization(b, basic("alice", "wonderland"), &why)) << why;
    ASSERT_TRUE(browser_open(b, url, &why)) << why;
    EXPECT_TRUE(browser_wait(b, "return location.protocol === 'https:' && "
                                "document.querySelectorAll('#fleet-table tbody tr[data-probe]').length === 1;",
                             15000, &why))
        << why;
    EXPECT_FALSE(browser_eval(b, "return document.body.innerText;", &why).get<std::string>().find("does not answer") !=
                 std::string::npos);
    browser_stop(b);
    const https_answer m = https_get(c.http, k.ca.cert, "/metrics", "alice", "wonderland");
    EXPECT_GE(metric_value(m.body, "probecollect_http_auth_failures_total"), 1);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

} // namespace
