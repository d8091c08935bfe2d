// The collector's HTTP server: one table of routes, so pages and an API can join /metrics and /healthz.
#include "http/server.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http/listen.h"
#include "http/watch.h"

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

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
        pc_http_watch &w = *static_cast<pc_http *>(cls)->watch_;
        if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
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

    // %HH as a byte; a % not followed by two hex digits stays as it is. The
    // daemon has turned a query's + into a space already. Never lengthens s.
    static size_t unescape(void *, MHD_Connection *, char *s)
    {
        char *w = s;
        for (const char *r = s; *r != '\0'; r++) {
            if (*r == '%' && r[1] != '\0' && r[2] != '\0' && hex_digit(r[1]) >= 0 && hex_digit(r[2]) >= 0) {
                *w++ = static_cast<char>(hex_digit(r[1]) * 16 + hex_digit(r[2]));
                r += 2;
            } else {
                *w++ = *r;
            }
        }
        *w = '\0';
        return static_cast<size_t>(w - s);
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

pc_http::pc_http(pc_http_sources s)
    : src_(std::move(s)), watch_(std::make_unique<pc_http_watch>(std::chrono::seconds(PC_HTTP_TIMEOUT)))
{
}

pc_http::~pc_http()
{
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool pc_http::open(const std::string &host, std::uint16_t port, std::string *err)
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
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &pc_http_calls::on_request, this,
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
}

void pc_http::stop()
{
    watch_->stop();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}
