// Talking to the engine over its HTTP interface: statements, RowBinary inserts, the ping.
#include "store/clickhouse.h"

#include <httplib.h>

namespace {

constexpr int CONNECT_TIMEOUT_S = 2;
constexpr int IO_TIMEOUT_S = 30;   // a batch of 100,000 rows takes well under a second

} // namespace

pc_clickhouse::pc_clickhouse() = default;
pc_clickhouse::~pc_clickhouse() = default;

bool pc_clickhouse::open(const std::string &url, std::string *err)
{
    pc_url u;
    if (!pc_url_parse(url, 0, &u, err)) {
        *err = "the engine's URL: " + *err;
        return false;
    }
    // The engine's own ports when the URL gives none.
    if (!pc_url_parse(url, u.scheme == "https" ? 8443 : 8123, &u, err))
        return false;
    prefix_ = u.path;
    if (prefix_.back() != '/')
        prefix_ += '/';
    where_ = pc_url_shown(u);
    cli_ = std::make_unique<httplib::Client>(u.scheme + "://" + u.authority);
    if (!cli_->is_valid()) {
        *err = "cannot use " + where_;
        return false;
    }
    cli_->set_connection_timeout(CONNECT_TIMEOUT_S, 0);
    cli_->set_read_timeout(IO_TIMEOUT_S, 0);
    cli_->set_write_timeout(IO_TIMEOUT_S, 0);
    cli_->set_keep_alive(true);
    // The client writes an insert's headers and its body apart: without this
    // the body waits for the engine's delayed acknowledgement of the headers
    // (tens of milliseconds a request on a kept-alive connection).
    cli_->set_tcp_nodelay(true);
    // An https:// engine's certificate is checked, against -ca-file when given.
    if (!pc_url_ca_file().empty())
        cli_->set_ca_cert_path(pc_url_ca_file().c_str());
    if (!u.user.empty())
        cli_->set_basic_auth(u.user.c_str(), u.password.c_str());
    return true;
}

void pc_clickhouse::timeouts(int connect_s, int io_s)
{
    cli_->set_connection_timeout(connect_s, 0);
    cli_->set_read_timeout(io_s, 0);
    cli_->set_write_timeout(io_s, 0);
}

pc_ch_result pc_clickhouse::post(const std::string &path, const std::string &body)
{
    pc_ch_result r;
    auto res = cli_->Post(path.c_str(), body, "application/octet-stream");
    if (!res) {
        const httplib::Error e = res.error();
        r.error = httplib::to_string(e);
        // Only a refused or timed-out connect proves the request never left.
        r.sent = e != httplib::Error::Connection;
        return r;
    }
    r.sent = true;
    r.status = res->status;
    r.body = res->body;
    r.ok = res->status == 200;
    if (!r.ok) {
        r.error = "HTTP " + std::to_string(res->status);
        std::string first = res->body.substr(0, res->body.find('\n'));
        if (first.size() > 300)
            first.resize(300);
        if (!first.empty())
            r.error += ": " + first;
    }
    return r;
}

pc_ch_result pc_clickhouse::query(const std::string &sql, const std::string &settings)
{
    return post(prefix_ + (settings.empty() ? "" : "?" + settings), sql);
}

pc_ch_result pc_clickhouse::insert(const std::string &sql, const std::string &rows, const std::string &settings)
{
    std::string path = prefix_ + "?query=" + pc_url_encode(sql);
    if (!settings.empty())
        path += "&" + settings;
    return post(path, rows);
}

bool pc_clickhouse::ping()
{
    auto res = cli_->Get((prefix_ + "ping").c_str());
    return res && res->status == 200;
}
