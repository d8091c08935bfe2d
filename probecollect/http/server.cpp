// The collector's HTTP server: one table of routes, so pages and an API can join /metrics and /healthz.
#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http/auth.h"
#include "http/listen.h"
#include "http/tls.h"
#include "http/watch.h"
#include "url.h"

namespace {

using params = std::multimap<std::string, std::string>;

// A request as the routes see it.
struct request {
    std::string path;  // decoded, without the query
    params query;      // decoded, in the order given
};

using handler = pc_http_reply (*)(const pc_http_sources &, const request &);

pc_http_reply metrics(const pc_http_sources &s, const request &)
{
    pc_http_reply r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    s.metrics(r.body);
    return r;
}

pc_http_reply healthz(const pc_http_sources &s, const request &)
{
    pc_http_reply r;
    const bool ok = s.engine_ok();
    r.status = ok ? 200 : 503;
    r.body = s.engine_state() + "\n";
    return r;
}

struct route {
    const char *path;
    handler fn;
};

// The paths the server answers itself, for GET and HEAD alike; every other
// goes to the page and its API.
constexpr route ROUTES[] = {
    {"/metrics", metrics},
    {"/healthz", healthz},
};

bool starts_with_nocase(const char *s, const char *prefix)
{
    return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// The daemon's callbacks, with the server's private parts at hand.
struct pc_http_calls {
    static pc_http_conn *conn_of(MHD_Connection *c)
    {
        const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return i == nullptr ? nullptr : static_cast<pc_http_conn *>(i->socket_context);
    }

    static void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode toe)
    {
        auto *h = static_cast<pc_http *>(cls);
        pc_http_watch &w = *h->watch_;
        if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
            // Before the handshake: a client certificate is asked for, of
            // any authority, and checked against those in force afterwards.
            if (h->tls_ && h->asks_cert_.load()) {
                const MHD_ConnectionInfo *s = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
                if (s != nullptr && s->tls_session != nullptr)
                    gnutls_certificate_server_set_request(static_cast<gnutls_session_t>(s->tls_session),
                                                          GNUTLS_CERT_REQUEST);
            }
            const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            try {
                *socket_context = w.opened(i == nullptr ? -1 : i->connect_fd);
            } catch (...) {
                *socket_context = nullptr;  // out of memory: the connection goes unwatched, answered with 503
            }
        } else if (*socket_context != nullptr) {
            w.closed(static_cast<pc_http_conn *>(*socket_context));
            *socket_context = nullptr;
        }
    }

    // The raw target, before the daemon cuts and decodes it in place: its
    // length, its NUL bytes, its parameters and an absolute form's parts.
    static void *on_target(void *, const char *uri, MHD_Connection *c)
    {
        pc_http_conn *conn = conn_of(c);
        if (conn == nullptr)
            return nullptr;
        conn->target = std::strlen(uri);
        conn->target_at = reinterpret_cast<std::uintptr_t>(uri);
        conn->target_nul = std::strstr(uri, "%00") != nullptr;
        conn->absolute = false;
        conn->scheme.clear();
        conn->authority.clear();
        // RFC 9112, 3.2.2: absolute-form, "http://host:port/path?query".
        for (const char *scheme : {"http", "https"}) {
            const std::size_t n = std::strlen(scheme);
            if (!starts_with_nocase(uri, scheme) || std::strncmp(uri + n, "://", 3) != 0)
                continue;
            const char *a = uri + n + 3;
            conn->absolute = true;
            try {
                conn->scheme = scheme;
                conn->authority.assign(a, std::strcspn(a, "/?#"));
            } catch (...) {
                conn->authority.clear();  // out of memory: refused as a target without an authority
            }
        }
        conn->params = 0;
        const char *q = std::strchr(uri, '?');
        if (q == nullptr)
            return nullptr;
        conn->params = 1;
        for (const char *p = q + 1; *p != '\0'; p++)
            conn->params += *p == '&';
        // The daemon takes each parameter into the connection's memory next,
        // and a target of thousands of them runs out of it and is never
        // answered: one that is refused anyway goes on without its query.
        // The daemon has just handed over its own buffer, which it changes
        // in place itself.
        if (conn->params > PC_HTTP_PARAMS_MAX || conn->target > PC_HTTP_TARGET_MAX)
            const_cast<char *>(q)[1] = '\0';
        return nullptr;
    }

    static void on_completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode)
    {
        if (pc_http_conn *conn = conn_of(c))
            static_cast<pc_http *>(cls)->watch_->finished(conn);
    }

    // The daemon has turned a query's + into a space already.
    static size_t unescape(void *, MHD_Connection *, char *s)
    {
        return pc_percent_decode(s);
    }

    static MHD_Result add_param(void *cls, MHD_ValueKind, const char *key, size_t key_size, const char *value,
                                size_t value_size)
    {
        auto &q = *static_cast<params *>(cls);
        // "a&&b" has an empty name with no value between: nothing was given there.
        if (key_size == 0 && value == nullptr)
            return MHD_YES;
        std::string k(key, key_size);
        std::string v = value == nullptr ? std::string() : std::string(value, value_size);
        // The same name=value twice counts once, as it always has here.
        const auto [lo, hi] = q.equal_range(k);
        for (auto it = lo; it != hi; ++it)
            if (it->second == v)
                return MHD_YES;
        q.emplace(std::move(k), std::move(v));
        return MHD_YES;
    }

    static MHD_Result reply(pc_http *h, MHD_Connection *c, pc_http_conn *conn, const pc_http_reply &r,
                            bool allow = false)
    {
        if (conn != nullptr)
            h->watch_->answered(conn);
        MHD_Response *res = MHD_create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()),
                                                            MHD_RESPMEM_MUST_COPY);
        if (res == nullptr)
            return MHD_NO;
        MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
        if (allow)
            MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        for (const auto &[k, v] : r.headers)
            MHD_add_response_header(res, k.c_str(), v.c_str());
        const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
        MHD_destroy_response(res);
        return ok;
    }

    static pc_http_reply refusal(int status, const std::string &why)
    {
        return pc_http_error(status, why);
    }

    static MHD_Result count_host(void *cls, MHD_ValueKind, const char *key, const char *)
    {
        if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
            ++*static_cast<int *>(cls);
        return MHD_YES;
    }

    struct head_size {
        std::size_t lines = 0;
        std::size_t bytes = 0;
    };
    static MHD_Result count_header(void *cls, MHD_ValueKind, const char *, size_t key_size, const char *,
                                   size_t value_size)
    {
        auto &h = *static_cast<head_size *>(cls);
        h.lines++;
        h.bytes += key_size + value_size + 4;  // ": " and CRLF
        return MHD_YES;
    }

    // Whether the head of a request is within the limits; false with the refusal in *no.
    static bool head_ok(MHD_Connection *c, const pc_http_conn *conn, const char *method, const char *version,
                        pc_http_reply *no)
    {
        if (conn->target > PC_HTTP_TARGET_MAX) {
            *no = refusal(414, "the request target is longer than " + std::to_string(PC_HTTP_TARGET_MAX) + " bytes");
            return false;
        }
        head_size h;
        MHD_get_connection_values_n(c, MHD_HEADER_KIND, count_header, &h);
        h.bytes += std::strlen(method) + conn->target + std::strlen(version) + 4;
        if (h.lines > PC_HTTP_HEADERS_MAX || h.bytes > PC_HTTP_HEAD_MAX) {
            *no = refusal(431, "a request may have " + std::to_string(PC_HTTP_HEADERS_MAX) + " header lines and " +
                                   std::to_string(PC_HTTP_HEAD_MAX) + " bytes of head at most; this one has " +
                                   std::to_string(h.lines) + " and " + std::to_string(h.bytes));
            return false;
        }
        if (conn->params > PC_HTTP_PARAMS_MAX) {
            *no = refusal(400, "a request may have " + std::to_string(PC_HTTP_PARAMS_MAX) +
                                   " query parameters at most; this one has " + std::to_string(conn->params));
            return false;
        }
        // The daemon ends the target where the line says it ends; a C
        // string of it that ends sooner holds a raw NUL byte.
        const bool raw_nul = *version != '\0' && conn->target_at != 0 &&
                             reinterpret_cast<std::uintptr_t>(version) - conn->target_at != conn->target + 1;
        if (raw_nul || conn->target_nul) {
            *no = refusal(400, raw_nul ? "the request target holds a NUL byte"
                                       : "the request target holds a NUL byte (%00), which no path or parameter takes");
            return false;
        }
        return true;
    }

    // The path of the request: an absolute-form target's, after its scheme
    // and authority, which are the daemon's decoded ones unchanged as the
    // authority holds no %.
    static std::string path_of(const pc_http_conn *conn, const char *url)
    {
        if (conn == nullptr || !conn->absolute)
            return url;
        const std::size_t skip = conn->scheme.size() + 3 + conn->authority.size();
        if (std::strlen(url) < skip)
            return "/";
        const std::string rest = url + skip;
        return rest.empty() ? std::string("/") : rest;
    }

    static std::string client_address(MHD_Connection *c)
    {
        const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        char text[INET6_ADDRSTRLEN] = "";
        if (i == nullptr || i->client_addr == nullptr)
            return text;
        if (i->client_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->client_addr)->sin_addr, text, sizeof text);
        else if (i->client_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(i->client_addr)->sin6_addr, text, sizeof text);
        return text;
    }

    // Whether the request may go to its route: the Host names this server,
    // a client certificate as asked, a user's password. False with the
    // refusal in *no, or with status 0 while the password is checked.
    static bool admitted(pc_http *h, MHD_Connection *c, pc_http_conn *conn, const std::string &path,
                         pc_http_reply *no)
    {
        int hosts = 0;
        MHD_get_connection_values(c, MHD_HEADER_KIND, count_host, &hosts);
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (conn->absolute) {
            // RFC 9112, 3.2.2: the target's authority names the server, and
            // the Host header, which must still be there, is not read.
            const char *own = h->tls_ ? "https" : "http";
            if (conn->authority.empty() || conn->authority.find_first_of("@%") != std::string::npos) {
                *no = refusal(400, "the request target's authority must be host or host:port");
                return false;
            }
            if (conn->scheme != own) {
                *no = refusal(400, "this server answers " + std::string(own) + "://, not " + conn->scheme + "://");
                return false;
            }
            if (hosts == 1 && !h->host_ok(conn->authority.c_str())) {
                *no = refusal(400, "the request target names another server than this one");
                return false;
            }
            host = conn->authority.c_str();
        }
        if (hosts != 1 || host == nullptr || !h->host_ok(host)) {
            // A page elsewhere that reached this server through a name of its
            // own (DNS rebinding) must find nothing.
            *no = refusal(400, hosts == 0 ? std::string("a request needs a Host header")
                                : hosts > 1 ? std::string("a request has one Host header")
                                            : "the Host header names another server than this one");
            return false;
        }
        if (h->tls_ && h->asks_cert_.load()) {
            const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
            std::string why;
            if (!h->tls_->client_ok(i == nullptr ? nullptr : static_cast<gnutls_session_t>(i->tls_session), &why)) {
                *no = refusal(403, why);
                return false;
            }
        }
        if (!h->auth_ || path == "/healthz")
            return true;
        pc_auth_verdict v = PC_AUTH_BAD;
        const int state = conn->auth.load();
        if (state >= 2) {
            v = static_cast<pc_auth_verdict>(state - 2);
        } else {
            const char *cred = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
            std::unique_ptr<pc_auth::job> later;
            if (!h->auth_->check(cred == nullptr ? "" : cred, client_address(c), &v, &later)) {
                // bcrypt takes tens of milliseconds on purpose: the check runs
                // on the checker's threads while this worker answers others.
                // Suspended first, so that the resume cannot come before it.
                // Its answer is under way: not a slow sender.
                conn->auth = 1;
                h->watch_->answered(conn);
                MHD_suspend_connection(c);
                h->auth_->wait(std::move(later), [c, conn](pc_auth_verdict d) {
                    conn->auth = 2 + d;
                    MHD_resume_connection(c);
                });
                no->status = 0;
                return false;
            }
        }
        conn->auth = 0;
        if (v == PC_AUTH_OK)
            return true;
        if (v == PC_AUTH_BUSY) {
            *no = refusal(503, "too many passwords are being checked; try again");
            no->headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
        } else {
            *no = refusal(401, "this server needs a user and password");
            no->headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"probecollect\", charset=\"UTF-8\"");
        }
        return false;
    }

    // The first call of a request comes with its head, later ones with its
    // body, the last with nothing more: only then is it answered.
    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                                 const char *version, const char *, size_t *upload_size, void **req_cls)
    {
        auto *h = static_cast<pc_http *>(cls);
        pc_http_conn *conn = conn_of(c);
        try {
            if (*req_cls == nullptr) {
                *req_cls = h;
                if (conn == nullptr)
                    return reply(h, c, conn, refusal(503, "the server is out of memory"));
                conn->body = 0;
                conn->auth = 0;
                conn->made_ready = false;
                if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
                    return reply(h, c, conn, refusal(405, std::string(method) + " is not answered here; GET is"), true);
                pc_http_reply no;
                if (!head_ok(c, conn, method, version, &no))
                    return reply(h, c, conn, no);
                const char *len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
                if (len != nullptr && (std::strlen(len) > 9 || std::strtoul(len, nullptr, 10) > PC_HTTP_BODY_MAX))
                    return reply(h, c, conn, body_too_large());
                return MHD_YES;
            }
            if (*upload_size != 0) {
                conn->body += *upload_size;
                *upload_size = 0;
                // A body that said nothing of its length in advance: the
                // answer cannot go out while it arrives, so the connection ends.
                return conn->body > PC_HTTP_BODY_MAX ? MHD_NO : MHD_YES;
            }
            if (conn->made_ready.load(std::memory_order_acquire)) {
                conn->made_ready = false;
                const pc_http_reply r = std::move(conn->made);
                conn->made = pc_http_reply{};
                return reply(h, c, conn, r);
            }
            request rq;
            rq.path = path_of(conn, url);
            pc_http_reply no;
            if (!admitted(h, c, conn, rq.path, &no)) {
                if (no.status == 0)
                    return MHD_YES;  // suspended until its password is checked
                return reply(h, c, conn, no);
            }
            MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, add_param, &rq.query);
            for (const route &r : ROUTES)
                if (rq.path == r.path)
                    return reply(h, c, conn, r.fn(h->src_, rq));
            pc_http_reply r;
            const pc_web_verdict v = h->src_.web ? h->src_.web(rq.path, rq.query, nullptr, &r) : PC_WEB_NONE;
            if (v == PC_WEB_LATER)
                return later(h, c, conn, std::move(rq));
            if (v == PC_WEB_NONE) {
                r = pc_http_reply{};
                r.status = 404;
                r.body = "nothing at " + rq.path + "\n";
            }
            return reply(h, c, conn, r);
        } catch (...) {
            // No exception may pass into the daemon's C; a client sees the failure.
            return failed(c);
        }
    }

    // Hands a request whose answer waits on the engine to the pool, the
    // connection suspended meanwhile: the daemon's threads go on answering
    // others, and neither its timeout nor the watch runs on this one. The
    // answer comes back to the connection before it is resumed.
    static MHD_Result later(pc_http *h, MHD_Connection *c, pc_http_conn *conn, request rq)
    {
        h->watch_->answered(conn);
        const auto hand = [c, conn](pc_http_reply &&r) {
            conn->made = std::move(r);
            conn->made_ready.store(true, std::memory_order_release);
            MHD_resume_connection(c);
        };
        const std::string retry = std::to_string(h->src_.web_seconds);
        pc_http_job t;
        t.make = [h, rq = std::move(rq)](pc_http_clock::time_point until) {
            pc_http_reply r;
            if (h->src_.web(rq.path, rq.query, &until, &r) != PC_WEB_ANSWERED)
                r = refusal(500, "the collector failed to answer");
            return r;
        };
        t.deliver = hand;
        t.late = refusal(503, "the engine has not answered within " + retry + " seconds; try again later");
        t.late.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, retry);
        MHD_suspend_connection(c);
        if (!h->pool_->submit(std::move(t))) {
            pc_http_reply busy = refusal(503, std::to_string(h->pool_->threads() + h->pool_->queue()) +
                                                  " questions to the engine are under way or waiting; try again");
            busy.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
            hand(std::move(busy));
        }
        return MHD_YES;
    }

    // A 500 made without allocating more than the response itself.
    static MHD_Result failed(MHD_Connection *c)
    {
        static const char TEXT[] = "{\"error\":\"the collector failed to answer\",\"status\":500}\n";
        MHD_Response *res = MHD_create_response_from_buffer(sizeof TEXT - 1, const_cast<char *>(TEXT),
                                                            MHD_RESPMEM_PERSISTENT);
        if (res == nullptr)
            return MHD_NO;
        MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
        const MHD_Result ok = MHD_queue_response(c, 500, res);
        MHD_destroy_response(res);
        return ok;
    }

    static pc_http_reply body_too_large()
    {
        return refusal(413, "a request body may have " + std::to_string(PC_HTTP_BODY_MAX) + " bytes at most");
    }
};

pc_http::pc_http(pc_http_sources s, pc_http_access a)
    : src_(std::move(s)), access_(std::move(a)),
      watch_(std::make_unique<pc_http_watch>(std::chrono::seconds(PC_HTTP_TIMEOUT))),
      pool_(std::make_unique<pc_http_pool>(src_.web_threads, std::size_t{src_.web_threads} * PC_HTTP_WEB_QUEUE,
                                           std::chrono::seconds(src_.web_seconds)))
{
}

bool pc_http::host_ok(const char *host) const
{
    // HOST or HOST:PORT with this server's port; an IPv6 address in brackets.
    std::string name = host;
    std::string port;
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
        port = name.substr(colon + 1);
        name.resize(colon);
        if (port != std::to_string(port_))
            return false;
    }
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    else if (name.find(':') != std::string::npos)
        return false;
    if (name.empty())
        return false;
    for (const std::string &n : access_.hosts)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return true;
    unsigned char a[16];
    const bool literal = inet_pton(AF_INET, name.c_str(), a) == 1 || inet_pton(AF_INET6, name.c_str(), a) == 1;
    if (!literal)
        return false;
    // A name that only DNS turns into an address can be made to point
    // here by anyone; an address written out cannot.
    if (bound_any_)
        return true;
    unsigned char b[16];
    const int fam = bound_.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return inet_pton(fam, name.c_str(), a) == 1 && inet_pton(fam, bound_.c_str(), b) == 1 &&
           std::memcmp(a, b, fam == AF_INET ? 4 : 16) == 0;
}

std::uint64_t pc_http::auth_failures() const
{
    return auth_ ? auth_->failures() : 0;
}

bool pc_http::reload(std::vector<std::string> *errs)
{
    if (access_.web_config.empty())
        return true;
    pc_web_config c;
    if (!pc_web_config_read(access_.web_config, &c, errs))
        return false;
    if (c.tls != cfg_.tls || c.users.empty() != cfg_.users.empty()) {
        errs->push_back(access_.web_config + ": TLS and passwords are each turned on or off only by a restart");
        return false;
    }
    if (c.min_version != cfg_.min_version)
        errs->push_back(access_.web_config + ": min_version takes effect at the next start");
    std::string e;
    if (tls_ && !tls_->load(c, &e)) {
        errs->push_back(access_.web_config + ": " + e);
        return false;
    }
    if (auth_)
        auth_->set_users(c.users);
    asks_cert_ = c.tls && c.client_auth != PC_CLIENT_NONE;
    c.min_version = cfg_.min_version;
    cfg_ = c;
    return true;
}

bool pc_http::open(const std::string &host, std::uint16_t port, std::string *err)
{
    std::vector<std::string> errs;
    if (open(host, port, &errs))
        return true;
    *err = errs.empty() ? std::string("cannot start the HTTP server") : errs.front();
    for (std::size_t i = 1; i < errs.size(); i++)
        *err += "\n" + errs[i];
    return false;
}

pc_http::~pc_http()
{
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool pc_http::open(const std::string &host, std::uint16_t port, std::vector<std::string> *errs)
{
    bound_ = host;
    port_ = port;
    unsigned char any[16] = {};
    unsigned char a[16] = {};
    bound_any_ = (inet_pton(AF_INET, host.c_str(), a) == 1 && std::memcmp(a, any, 4) == 0) ||
                 (inet_pton(AF_INET6, host.c_str(), a) == 1 && std::memcmp(a, any, 16) == 0);
    if (!access_.web_config.empty()) {
        if (!pc_web_config_read(access_.web_config, &cfg_, errs))
            return false;
        if (cfg_.tls) {
            tls_ = std::make_unique<pc_tls>();
            std::string e;
            if (!tls_->load(cfg_, &e)) {
                errs->push_back(access_.web_config + ": " + e);
                return false;
            }
            pc_tls_serve(tls_.get());
            asks_cert_ = cfg_.client_auth != PC_CLIENT_NONE;
        }
        if (!cfg_.users.empty()) {
            auth_ = std::make_unique<pc_auth>();
            auth_->set_users(cfg_.users);
        }
    }
    pool_->start();
    std::string e;
    std::string *err = &e;
    const bool ok = start_daemon(host, port, err);
    if (!ok)
        errs->push_back(e);
    return ok;
}

bool pc_http::start_daemon(const std::string &host, std::uint16_t port, std::string *err)
{
    std::string note;
    const unsigned limit = pc_http_fd_room(PC_HTTP_CONNECTIONS, &note);
    if (!note.empty())
        std::fprintf(stderr, "probecollect: %s\n", note.c_str());
    listen_fd_ = pc_http_listen(host, port, err);
    if (listen_fd_ < 0)
        return false;
    // A worker answers its own connections one request at a time, so a slow
    // answer (one the engine takes long over) holds up only its share. The
    // wake-up channel lets a stop reach a worker that is at its share of
    // the connection limit: it no longer watches the listening socket, whose
    // shutdown alone would wake the others.
    // The certificate comes from the callback at each handshake, so that a
    // renewed one is served as soon as it has been read again.
    const std::string priorities = pc_web_tls_priorities(cfg_.min_version);
    MHD_OptionItem tls_opts[] = {
        {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void *>(&pc_tls_retrieve)},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(priorities.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem none[] = {{MHD_OPTION_END, 0, nullptr}};
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME |
                           (tls_ ? MHD_USE_TLS : 0);
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &pc_http_calls::on_request, this,
        MHD_OPTION_ARRAY, tls_ ? tls_opts : none,
        MHD_OPTION_LISTEN_SOCKET, listen_fd_,
        MHD_OPTION_THREAD_POOL_SIZE, PC_HTTP_THREADS,
        MHD_OPTION_CONNECTION_TIMEOUT, PC_HTTP_TIMEOUT,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, PC_HTTP_PER_ADDRESS,
        // Request line and headers are read into this much memory per
        // connection; the daemon refuses a head that does not fit.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, PC_HTTP_MEMORY,
        MHD_OPTION_NOTIFY_CONNECTION, &pc_http_calls::on_connection, this,
        MHD_OPTION_NOTIFY_COMPLETED, &pc_http_calls::on_completed, this,
        MHD_OPTION_URI_LOG_CALLBACK, &pc_http_calls::on_target, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &pc_http_calls::unescape, nullptr,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        *err = "cannot start the HTTP server on " + pc_http_where(host, port) + ": " + std::strerror(errno);
        return false;
    }
    listen_fd_ = -1;  // the daemon's now, and closed by it
    return true;
}

void pc_http::start()
{
    watch_->start();
    if (auth_)
        auth_->start();
}

void pc_http::stop()
{
    watch_->stop();
    // Requests waiting on their passwords or on the engine are answered
    // before the daemon goes; a thread of the pool in the middle of an
    // answer is done within the answer's time.
    if (auth_)
        auth_->stop();
    pool_->stop();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}
