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

pc_http_reply web(const pc_http_sources &s, const request &req)
{
    pc_http_reply r;
    if (!s.web || !s.web(req.path, req.query, &r)) {
        r.status = 404;
        r.body = "nothing at " + req.path + "\n";
    }
    return r;
}

struct route {
    const char *path;  // nullptr: every path
    handler fn;
};

// Every path the server answers, for GET and HEAD alike.
constexpr route ROUTES[] = {
    {"/metrics", metrics},
    {"/healthz", healthz},
    {nullptr, web},  // the page and its API; last, as paths are tried in this order
};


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

    // The raw target, before the daemon cuts and decodes it, for its length.
    static void *on_target(void *, const char *uri, MHD_Connection *c)
    {
        if (pc_http_conn *conn = conn_of(c))
            conn->target = std::strlen(uri);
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
        pc_http_reply r;
        r.status = status;
        r.body = why + "\n";
        return r;
    }

    // The first call of a request comes with its head, later ones with its
    // body, the last with nothing more: only then is it answered.
    static MHD_Result count_host(void *cls, MHD_ValueKind, const char *key, const char *)
    {
        if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
            ++*static_cast<int *>(cls);
        return MHD_YES;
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
    static bool admitted(pc_http *h, MHD_Connection *c, pc_http_conn *conn, const char *url, pc_http_reply *no)
    {
        int hosts = 0;
        MHD_get_connection_values(c, MHD_HEADER_KIND, count_host, &hosts);
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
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
        if (!h->auth_ || std::strcmp(url, "/healthz") == 0)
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
                conn->auth = 1;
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

    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                 const char *, size_t *upload_size, void **req_cls)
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
                if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
                    return reply(h, c, conn, refusal(405, std::string(method) + " is not answered here; GET is"), true);
                if (conn->target > PC_HTTP_TARGET_MAX)
                    return reply(h, c, conn,
                                 refusal(414, "the request target is longer than " +
                                                  std::to_string(PC_HTTP_TARGET_MAX) + " bytes"));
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
            pc_http_reply no;
            if (!admitted(h, c, conn, url, &no)) {
                if (no.status == 0)
                    return MHD_YES;  // suspended until its password is checked
                return reply(h, c, conn, no);
            }
            request rq;
            rq.path = url;
            MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, add_param, &rq.query);
            for (const route &r : ROUTES)
                if (r.path == nullptr || rq.path == r.path)
                    return reply(h, c, conn, r.fn(h->src_, rq));
            return reply(h, c, conn, refusal(404, "nothing at " + rq.path));
        } catch (...) {
            // No exception may pass into the daemon's C; a client sees the failure.
            return failed(c);
        }
    }

    // A 500 made without allocating more than the response itself.
    static MHD_Result failed(MHD_Connection *c)
    {
        static const char TEXT[] = "the collector failed to answer\n";
        MHD_Response *res = MHD_create_response_from_buffer(sizeof TEXT - 1, const_cast<char *>(TEXT),
                                                            MHD_RESPMEM_PERSISTENT);
        if (res == nullptr)
            return MHD_NO;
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
      watch_(std::make_unique<pc_http_watch>(std::chrono::seconds(PC_HTTP_TIMEOUT)))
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
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | (auth_ ? MHD_ALLOW_SUSPEND_RESUME : 0) |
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
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, PC_HTTP_HEAD_MAX,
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
    // Requests waiting on their passwords are answered before the daemon goes.
    if (auth_)
        auth_->stop();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}
