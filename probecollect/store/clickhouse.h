// Talking to the engine over its HTTP interface: statements, RowBinary inserts, the ping.
#pragma once

#include <memory>
#include <string>

#include "url.h"

namespace httplib {
class Client;
}

struct pc_ch_result {
    bool ok = false;     // a 200 answer
    bool sent = false;   // the request may have reached the server (not a failed connect)
    int status = 0;      // HTTP status, 0 without an answer
    std::string body;    // the answer, or the engine's error text
    std::string error;   // what went wrong, for messages
};

class pc_clickhouse {
public:
    pc_clickhouse();
    ~pc_clickhouse();
    pc_clickhouse(const pc_clickhouse &) = delete;
    pc_clickhouse &operator=(const pc_clickhouse &) = delete;

    // url: http[s]://[user[:password]@]host[:port][/]. False with err when it is not one.
    bool open(const std::string &url, std::string *err);

    // Seconds to wait for a connection and for each read or write; after open.
    void timeouts(int connect_s, int io_s);

    // A statement or query sent as the request body; settings as URL parameters ("a=1&b=2").
    pc_ch_result query(const std::string &sql, const std::string &settings = "");
    // An INSERT ... FORMAT RowBinary with its rows as the body.
    pc_ch_result insert(const std::string &sql, const std::string &rows, const std::string &settings = "");
    bool ping();

    // scheme://host:port of the engine, for messages.
    const std::string &where() const { return where_; }

private:
    pc_ch_result post(const std::string &path, const std::string &body);

    std::unique_ptr<httplib::Client> cli_;
    std::string prefix_;   // path of the URL, ending in '/'
    std::string where_;
};
