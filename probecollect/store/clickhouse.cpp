// Talking to the engine over its HTTP interface: statements, RowBinary inserts, the ping.
#include "store/clickhouse.h"

#include <httplib.h>

namespace {

constexpr int CONNECT_TIMEOUT_S = 2;
constexpr int IO_TIMEOUT_S = 30;   // a batch of 100,000 rows takes well under a second

} // namespace

std::string pc_url_encode(const std::string &s)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

pc_clickhouse::pc_clickhouse() = default;
pc_clickhouse::~pc_clickhouse() = default;

bool pc_clickhouse::open(const std::string &url, std::string *err)
{
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        *err = "not a URL: " + url;
        return false;
    }
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
        *err = "the engine is reached over http or https, not " + scheme;
        return false;
    }
    std::string rest = url.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    prefix_ = slash == std::string::npos ? "/" : rest.substr(slash);
    if (prefix_.back() != '/')
        prefix_ += '/';
    std::string authority = rest.substr(0, slash);
    std::string user;
    std::string password;
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = cred.find(':');
        user = cred.substr(0, colon);
        if (colon != std::string::npos)
            password = cred.substr(colon + 1);
    }
    if (authority.empty()) {
        *err = "no host in " + url;
        return false;
    }
    if (authority.find(':') == std::string::npos)
        authority += scheme == "https" ? ":8443" : ":8123";
    where_ = scheme + "://" + authority + prefix_;
    cli_ = std::make_unique<httplib::Client>(scheme + "://" + authority);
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
    if (!user.empty())
        cli_->set_basic_auth(user.c_str(), password.c_str());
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
