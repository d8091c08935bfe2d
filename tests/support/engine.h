// Real ClickHouse and ZooKeeper servers for tests: own configuration, data under the test's temporary directory, loopback ports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proc.h"

constexpr const char *CLICKHOUSE_SERVER_BIN = "/usr/sbin/clickhouse-server";
constexpr const char *ZOOKEEPER_JAR = "/usr/share/java/zookeeper.jar";

bool have_clickhouse();
bool have_zookeeper();

// Tests against the real engine skip without it, and fail under CI=true.
#define REQUIRE_CLICKHOUSE()                                                                              \
    do {                                                                                                  \
        if (!have_clickhouse()) {                                                                         \
            if (running_in_ci())                                                                          \
                FAIL() << "clickhouse-server is missing, and CI=true";                                    \
            GTEST_SKIP() << "clickhouse-server is not installed (scripts/install-deps.sh installs it)";   \
        }                                                                                                 \
    } while (0)

#define REQUIRE_ZOOKEEPER()                                                                               \
    do {                                                                                                  \
        if (!have_zookeeper()) {                                                                          \
            if (running_in_ci())                                                                          \
                FAIL() << "zookeeper is missing, and CI=true";                                            \
            GTEST_SKIP() << "zookeeper is not installed (scripts/install-deps.sh installs it)";           \
        }                                                                                                 \
    } while (0)

struct ch_node {
    std::uint16_t tcp_port;  // the server's native port on 127.0.0.1
};

struct ch_cluster {
    std::string name;
    std::vector<std::vector<ch_node>> shards;  // replicas of each shard
};

struct ch_config {
    std::string dir;               // configuration, data and logs go here
    // Loopback ports; 0: one the kernel hands out at the start, taken again
    // when another program got there first.
    std::uint16_t http_port = 0;
    std::uint16_t tcp_port = 0;
    std::uint16_t interserver_port = 0;
    std::string timezone = "UTC";  // the server's own zone
    std::vector<ch_cluster> clusters;
    std::uint16_t zookeeper_port = 0;  // 0: no ZooKeeper
    std::string shard;             // macros for replicated tables
    std::string replica;
    std::string user;              // a user besides default (which tests' own queries use), or none
    std::string password;          // that user's password
    std::string profile_settings;  // XML elements added to the default profile, such as <max_query_size>
};

struct ch_server {
    ch_config cfg;
    std::unique_ptr<bg_process> p;  // a new one for each start
    ch_server() = default;
    ch_server(const ch_server &) = delete;
    ch_server &operator=(const ch_server &) = delete;
    ~ch_server();
};

// Writes the configuration (on the first start; a restart keeps the data),
// starts the server and waits until it answers. False with why; *taken says
// whether a port given in c was bound by another program meanwhile.
bool ch_start(ch_server &s, const ch_config &c, std::string *why, bool *taken = nullptr);
// Rewrites the default profile's settings and has the running server read them again.
bool ch_set_profile(ch_server &s, const std::string &settings);
// Starts it again on the same configuration, ports and data; a port another
// program holds meanwhile is waited for, up to a minute.
bool ch_restart(ch_server &s, std::string *why);
void ch_stop(ch_server &s);
std::string ch_url(const ch_server &s);

// Runs sql on the server over HTTP (a client of the tests' own, not the
// collector's) and returns the answer's body; ok says whether it was a 200.
std::string ch_query(std::uint16_t http_port, const std::string &sql, bool *ok = nullptr);
// The answer's lines.
std::vector<std::string> ch_lines(std::uint16_t http_port, const std::string &sql);

struct zk_server {
    std::string dir;
    std::uint16_t port = 0;
    bg_process p;
    zk_server() = default;
    zk_server(const zk_server &) = delete;
    zk_server &operator=(const zk_server &) = delete;
    ~zk_server();
};

// Starts ZooKeeper on a loopback port the kernel hands out (again when
// another program took it first) and waits until it answers; z.port is it.
bool zk_start(zk_server &z, const std::string &dir, std::string *why);
void zk_stop(zk_server &z);

// Whether a server's log says that it could not bind its port.
bool port_was_taken(const std::string &log);

// Plain HTTP/1.0 over a loopback socket: GET or POST, the status and body.
struct http_answer {
    int status = 0;  // 0: no answer
    std::string body;
};
http_answer http_request(std::uint16_t port, const std::string &method, const std::string &path,
                         const std::string &body = "", int timeout_ms = 30000);
// The same to an IPv4 or IPv6 address (no brackets) other than 127.0.0.1.
http_answer http_request_at(const std::string &address, std::uint16_t port, const std::string &method,
                            const std::string &path, const std::string &body = "", int timeout_ms = 30000);
