// Real ClickHouse and ZooKeeper servers for tests: own configuration, data under the test's temporary directory, loopback ports.
#include "engine.h"
#include "udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Java and the engine start slowly beside a busy test suite on two cores.
constexpr int START_TIMEOUT_MS = 120000;
// Counts launches, not repeats: ch_start and zk_start number their tries from 1, so the tenth
// failed one is the last.
constexpr int START_TRIES = 10;
constexpr int RESTART_WAIT_S = 60;  // for a port of the server's to be free again

// Replaces a file that is already there. A path that cannot be opened, such as one in a missing
// directory, leaves the stream failed and gives false.
bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// Builds the part of config.xml that depends on the clusters, ZooKeeper and macros of c. Each
// replica is told apart by its port alone, since all of them are on 127.0.0.1.
std::string cluster_xml(const ch_config &c)
{
    std::string x = "  <remote_servers>\n";
    for (const ch_cluster &cl : c.clusters) {
        x += "    <" + cl.name + ">\n";
        for (const auto &shard : cl.shards) {
            // With internal_replication a Distributed table writes to one replica of the shard and
            // leaves the copying to the replicated tables; without it the same rows would be sent
            // to every replica.
            x += "      <shard><internal_replication>true</internal_replication>\n";
            for (const ch_node &n : shard)
                x += "        <replica><host>127.0.0.1</host><port>" + std::to_string(n.tcp_port) + "</port></replica>\n";
            x += "      </shard>\n";
        }
        x += "    </" + cl.name + ">\n";
    }
    x += "  </remote_servers>\n";
    // The queue for ON CLUSTER statements lives in ZooKeeper, so distributed_ddl is written only
    // together with it.
    if (c.zookeeper_port != 0) {
        x += "  <zookeeper><node><host>127.0.0.1</host><port>" + std::to_string(c.zookeeper_port) +
             "</port></node><session_timeout_ms>10000</session_timeout_ms></zookeeper>\n";
        x += "  <distributed_ddl><path>/clickhouse/task_queue/ddl</path></distributed_ddl>\n";
    }
    // The shard decides for both macros: a replica name given without a shard is not written.
    if (!c.shard.empty())
        x += "  <macros><shard>" + c.shard + "</shard><replica>" + c.replica + "</replica></macros>\n";
    return x;
}

// Writes config.xml and users.xml from c. The ports are written as they stand, so ch_start
// replaces its zeros before it calls this; ch_set_profile calls it again for a server that is
// running.
bool write_config(const ch_config &c, std::string *why)
{
    std::error_code ec;
    // Directories that exist are no error, so the data of an earlier start stays. The log
    // directory must be there before ch_launch, whose shell opens stdout.log in it.
    std::filesystem::create_directories(c.dir + "/data", ec);
    std::filesystem::create_directories(c.dir + "/log", ec);
    if (ec) {
        *why = "cannot make " + c.dir + ": " + ec.message();
        return false;
    }
    const std::string d = c.dir;
    // Replicas tell each other the interserver host, so it is set to loopback like listen_host;
    // otherwise the engine would announce the machine's own name. The path of users.xml is
    // relative to config.xml.
    const std::string config = "<?xml version=\"1.0\"?>\n<yandex>\n"
                               "  <logger><level>warning</level><log>" + d + "/log/server.log</log><errorlog>" + d +
                               "/log/error.log</errorlog><console>0</console></logger>\n"
                               "  <listen_host>127.0.0.1</listen_host>\n"
                               "  <interserver_http_host>127.0.0.1</interserver_http_host>\n"
                               "  <http_port>" + std::to_string(c.http_port) + "</http_port>\n"
                               "  <tcp_port>" + std::to_string(c.tcp_port) + "</tcp_port>\n"
                               "  <interserver_http_port>" + std::to_string(c.interserver_port) +
                               "</interserver_http_port>\n"
                               "  <path>" + d + "/data/</path>\n  <tmp_path>" + d + "/tmp/</tmp_path>\n"
                               "  <user_files_path>" + d + "/user_files/</user_files_path>\n"
                               "  <format_schema_path>" + d + "/format_schemas/</format_schema_path>\n"
                               "  <users_config>users.xml</users_config>\n"
                               "  <default_profile>default</default_profile>\n"
                               "  <default_database>default</default_database>\n"
                               "  <timezone>" + c.timezone + "</timezone>\n"
                               "  <mark_cache_size>67108864</mark_cache_size>\n"
                               "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
                               "  <max_concurrent_queries>100</max_concurrent_queries>\n" +
                               cluster_xml(c) + "</yandex>\n";
    // The memory limit is added only when the settings bring none, so that the element does not
    // appear twice. The search includes the closing bracket: a setting max_memory_usage_for_user
    // does not count as max_memory_usage, and the 4000000000 is still written.
    const std::string users = "<?xml version=\"1.0\"?>\n<yandex>\n"
                              "  <profiles><default>" +
                              std::string(c.profile_settings.find("<max_memory_usage>") == std::string::npos
                                              ? "<max_memory_usage>4000000000</max_memory_usage>"
                                              : "") +
                              c.profile_settings + "</default></profiles>\n"
                              "  <users><default><password></password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks>"
                              "<profile>default</profile><quota>default</quota></default>" +
                              (c.user.empty() ? std::string()
                                              : "<" + c.user + "><password>" + c.password + "</password><networks>"
                                                "<ip>127.0.0.1</ip><ip>::1</ip></networks><profile>default</profile>"
                                                "<quota>default</quota></" + c.user + ">") +
                              "</users>\n"
                              "  <quotas><default></default></quotas>\n</yandex>\n";
    if (!write_file(d + "/config.xml", config) || !write_file(d + "/users.xml", users)) {
        *why = "cannot write the configuration in " + d;
        return false;
    }
    return true;
}

// The last 2000 bytes of a file, for error messages: of 2500 bytes, those from offset 500 on. A
// file that cannot be opened gives an empty string.
std::string tail_of(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    const std::string t = s.str();
    return t.size() > 2000 ? t.substr(t.size() - 2000) : t;
}

// Sees only a socket that listens. One that is bound without listening refuses the connection just
// as a free port does; bound_elsewhere is there to tell these two apart.
bool port_answers(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Whether a socket of another program holds port on 127.0.0.1.
bool bound_elsewhere(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_addr(port);
    // errno is checked as well, so that a bind that fails for another reason is not reported as a
    // taken port. The probe never listens, and close gives the port back.
    const bool taken = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// Only a number comes back, so ch_start and zk_start must still cope with a port that is taken by
// the time the server binds it.
std::uint16_t kernel_port()
{
    return free_loopback_port(SOCK_STREAM);
}

// Whether text names ":port" (and not a longer number that starts so).
bool names_port(const std::string &text, std::uint16_t port)
{
    const std::string p = ":" + std::to_string(port);
    for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) {
        const std::size_t end = at + p.size();
        // For port 812 the text ":8123" is passed over, because a digit follows, and the search
        // goes on one character later; ":812," or ":812" at the very end counts.
        if (end == text.size() || text[end] < '0' || text[end] > '9')
            return true;
    }
    return false;
}

// One try at starting the server from the files that write_config left in s.cfg.dir. On failure
// *why is more than a message: ch_start and ch_restart search it with port_was_taken to decide
// whether to try again.
bool ch_launch(ch_server &s, std::string *why)
{
    // Must come before the start: another server on this port could answer the /ping below and be
    // mistaken for this one. The wording ends in the phrase port_was_taken looks for, so the
    // callers treat it like a failed bind.
    if (port_answers(s.cfg.http_port)) {
        *why = "something already listens on port " + std::to_string(s.cfg.http_port) + ": Address already in use";
        return false;
    }
    // Through a shell only to send the server's own output to a file, so no
    // pipe can fill up; the parent-death signal ends the server with a test
    // program that dies before it could stop it.
    const std::string cmd = std::string("exec setpriv --pdeathsig KILL ") + CLICKHOUSE_SERVER_BIN + " --config-file=" + s.cfg.dir +
                            "/config.xml >" + s.cfg.dir + "/log/stdout.log 2>&1";
    // A fresh object, so that the pid and the ended flag of an earlier try cannot mislead the loop
    // below.
    s.p = std::make_unique<bg_process>();
    if (!start_program(*s.p, {"/bin/sh", "-c", cmd})) {
        *why = "cannot start clickhouse-server";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < until) {
        // Until the server listens, the connection is refused and the status stays 0, so the loop
        // goes round again. Only a 200 counts as started.
        const http_answer a = http_request(s.cfg.http_port, "GET", "/ping", "", 1000);
        if (a.status == 200)
            return true;
        pump_output(*s.p, 100);
        // An early end is noticed here instead of after the full timeout. Both logs are quoted
        // because a failed bind may be told in either, and the callers look for it in this text.
        if (s.p->ended) {
            *why = "clickhouse-server ended at start: " + tail_of(s.cfg.dir + "/log/error.log") +
                   tail_of(s.cfg.dir + "/log/stdout.log");
            return false;
        }
    }
    *why = "clickhouse-server did not answer within " + std::to_string(START_TIMEOUT_MS / 1000) +
           " s: " + tail_of(s.cfg.dir + "/log/error.log");
    // Signal 9 cannot be caught, so a server that hung at its start does not get to draw out its
    // end too.
    stop_program(*s.p, 9, 1000);
    return false;
}

} // namespace

bool have_clickhouse()
{
    return access(CLICKHOUSE_SERVER_BIN, X_OK) == 0;
}

// java only reads the jar, so that needs R_OK, while java itself must be executable.
bool have_zookeeper()
{
    return access(ZOOKEEPER_JAR, R_OK) == 0 && access("/usr/bin/java", X_OK) == 0;
}

// The body runs before the members are destroyed, so s.p is still there for ch_stop.
ch_server::~ch_server()
{
    ch_stop(*this);
}

// A plain search of the text, so it also matches the messages that ch_launch and zk_launch compose
// themselves when a port is in use.
bool port_was_taken(const std::string &log)
{
    // As the C library says it, and as Go's programs do.
    return log.find("Address already in use") != std::string::npos ||
           log.find("address already in use") != std::string::npos;
}

// Tries until the server answers, a failure has nothing to do with ports, a port given in c is the
// one taken, or the tries run out.
bool ch_start(ch_server &s, const ch_config &c, std::string *why, bool *taken)
{
    if (taken != nullptr)
        *taken = false;
    for (int attempt = 1;; attempt++) {
        // Starting from c again turns the drawn ports back into 0. With http_port 0 and tcp_port
        // 9000 in c, each try draws a new HTTP port and keeps 9000.
        s.cfg = c;
        for (std::uint16_t *p : {&s.cfg.http_port, &s.cfg.tcp_port, &s.cfg.interserver_port})
            if (*p == 0)
                *p = kernel_port();
        // A new log for each try, so that an old bind failure is not read as this one's.
        std::error_code ec;
        std::filesystem::remove_all(c.dir + "/log", ec);
        if (!write_config(s.cfg, why))
            return false;
        if (ch_launch(s, why))
            return true;
        // Another try with other ports helps only against a taken port; a broken configuration
        // would fail the same way each time.
        if (!port_was_taken(*why))
            return false;
        // Looks at the ports of c, not of s.cfg, where the drawn ones are filled in. A given port
        // cannot be swapped here, so the choice goes back to the caller through *taken, which is
        // also set when the last try fails on a taken port.
        bool given = false;
        for (const std::uint16_t p : {c.http_port, c.tcp_port, c.interserver_port})
            given = given || (p != 0 && names_port(*why, p));
        if (given || attempt == START_TRIES) {
            if (taken != nullptr)
                *taken = true;
            return false;
        }
        // The next try removes the log directory and replaces s.p, so a process left over from
        // this one has to be gone first.
        ch_stop(s);
    }
}

// The new settings replace the earlier ones as a whole. They stay in s.cfg and in users.xml, so a
// later ch_restart runs with them too.
bool ch_set_profile(ch_server &s, const std::string &settings)
{
    s.cfg.profile_settings = settings;
    std::string why;
    if (!write_config(s.cfg, &why))
        return false;
    // The server looks at its files now and then; this makes it now.
    bool ok = false;
    ch_query(s.cfg.http_port, "SYSTEM RELOAD CONFIG", &ok);
    return ok;
}

// The ports stay what the collectors under test were given, so a port that
// another program took while the server was down (a client's connection
// drawn from the same range) is waited for rather than changed.
bool ch_restart(ch_server &s, std::string *why)
{
    ch_stop(s);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(RESTART_WAIT_S);
    for (;;) {
        if (ch_launch(s, why))
            return true;
        // The time is checked only after a failed launch, so there is at least one try, and a
        // launch under way is not cut short by the limit.
        if (!port_was_taken(*why) || std::chrono::steady_clock::now() >= until)
            return false;
        ch_stop(s);
        // A new log for the next try, so that this bind failure is not read as that one's.
        std::error_code ec;
        std::filesystem::remove_all(s.cfg.dir + "/log", ec);
        // write_config does not run on this path, so the directory must be made again here, or the
        // shell could not open stdout.log.
        std::filesystem::create_directories(s.cfg.dir + "/log", ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Does nothing for a server that was never started or has already ended, so it may be called in
// any state. Signal 15 lets the server shut down in order, which matters for ch_restart, where the
// next one opens the same data.
void ch_stop(ch_server &s)
{
    if (s.p && s.p->pid > 0 && !s.p->ended)
        stop_program(*s.p, 15, 20000);
}

// Valid once ch_start has filled in the port; before that it may still be 0.
std::string ch_url(const ch_server &s)
{
    return "http://127.0.0.1:" + std::to_string(s.cfg.http_port) + "/";
}

// The statement travels as the body of a POST: it needs no URL escaping, and ClickHouse treats a
// GET as read-only. It runs as the default user. For a failed statement the body is the engine's
// error text, and it is empty when there was no answer.
std::string ch_query(std::uint16_t http_port, const std::string &sql, bool *ok)
{
    const http_answer a = http_request(http_port, "POST", "/", sql);
    if (ok != nullptr)
        *ok = a.status == 200;
    return a.body;
}

// A failed query becomes a single line starting with "error: ", so a test comparing lines shows
// the reason. The newline at the end adds no empty line: "1\n2\n" gives two entries, and an empty
// body gives none.
std::vector<std::string> ch_lines(std::uint16_t http_port, const std::string &sql)
{
    bool ok = false;
    const std::string body = ch_query(http_port, sql, &ok);
    std::vector<std::string> out;
    if (!ok) {
        out.push_back("error: " + body);
        return out;
    }
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

zk_server::~zk_server()
{
    zk_stop(*this);
}

namespace {

// One try on z.port, with the same contract as ch_launch: zk_start reads *why to see whether a new
// port is worth trying.
bool zk_launch(zk_server &z, std::string *why)
{
    // Another ZooKeeper on this port would answer the "srvr" below and pass for the one started
    // here.
    if (port_answers(z.port)) {
        *why = "something already listens on port " + std::to_string(z.port) + ": Address already in use";
        return false;
    }
    const std::string &dir = z.dir;
    // By default ZooKeeper grants sessions of 2 to 20 ticks, here 1000 to 10000 ms, so the 10000
    // ms that cluster_xml asks for just fits. The wait below depends on srvr being allowed, and
    // switching off the admin server saves a second port that could clash.
    const std::string cfg = "tickTime=500\ninitLimit=10\nsyncLimit=5\ndataDir=" + dir + "/data\nclientPort=" +
                            std::to_string(z.port) +
                            "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n4lw.commands.whitelist=srvr\n";
    if (!write_file(dir + "/zoo.cfg", cfg)) {
        *why = "cannot write " + dir + "/zoo.cfg";
        return false;
    }
    // The shell's exec and setpriv both replace the process and keep its pid, so z.p stands for
    // java itself and signals reach it directly.
    const std::string cmd = std::string("exec setpriv --pdeathsig KILL /usr/bin/java -Xmx256m -cp /etc/zookeeper/conf:") + ZOOKEEPER_JAR +
                            " -Dzookeeper.log.dir=" + dir +
                            " org.apache.zookeeper.server.quorum.QuorumPeerMain " + dir + "/zoo.cfg >" + dir +
                            "/zookeeper.log 2>&1";
    if (!start_program(z.p, {"/bin/sh", "-c", cmd})) {
        *why = "cannot start zookeeper";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < until) {
        // A new socket each round, because ZooKeeper closes the connection after answering such a
        // command.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback_addr(z.port);
        // "ruok" is answered as soon as the port is open; "srvr" says a mode
        // only once the server takes sessions, which an engine needs at once.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 && write(fd, "srvr", 4) == 4) {
            std::string said;
            char buf[512];
            pollfd pf{fd, POLLIN, 0};
            // The answer may come in pieces; reading ends when the server closes or stays silent
            // for a second.
            while (poll(&pf, 1, 1000) > 0) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                said.append(buf, static_cast<std::size_t>(n));
            }
            if (said.find("Mode: ") != std::string::npos) {
                close(fd);
                return true;
            }
        }
        close(fd);
        pump_output(z.p, 200);
        if (z.p.ended) {
            // Without a logging library it ends without a word when its port is taken: the port tells.
            *why = "zookeeper ended at start: " + tail_of(dir + "/zookeeper.log") +
                   (bound_elsewhere(z.port) ? "; port " + std::to_string(z.port) + ": Address already in use" : "");
            zk_stop(z);
            return false;
        }
    }
    *why = "zookeeper did not answer within " + std::to_string(START_TIMEOUT_MS / 1000) + " s: " +
           tail_of(dir + "/zookeeper.log");
    zk_stop(z);
    return false;
}

} // namespace

// No caller gives a port here, so unlike ch_start every try may draw another one, and only the
// number of tries limits them.
bool zk_start(zk_server &z, const std::string &dir, std::string *why)
{
    z.dir = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/data", ec);
    for (int attempt = 1;; attempt++) {
        z.port = kernel_port();
        std::filesystem::remove(dir + "/zookeeper.log", ec);
        if (zk_launch(z, why))
            return true;
        if (!port_was_taken(*why) || attempt == START_TRIES)
            return false;
    }
}

// Like ch_stop, does nothing unless a process was started and has not ended.
void zk_stop(zk_server &z)
{
    if (z.p.pid > 0 && !z.p.ended)
        stop_program(z.p, 15, 10000);
}

http_answer http_request(std::uint16_t port, const std::string &method, const std::string &path,
                         const std::string &body, int timeout_ms)
{
    return http_request_at("127.0.0.1", port, method, path, body, timeout_ms);
}

// One request on its own connection. A status of 0 stands for every failure: a bad address, no
// connection, a failed write or an answer that is not HTTP. timeout_ms counts from when the
// request has been sent.
http_answer http_request_at(const std::string &address, std::uint16_t port, const std::string &method,
                            const std::string &path, const std::string &body, int timeout_ms)
{
    http_answer ans;
    sockaddr_storage a{};
    socklen_t len = 0;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
    // inet_pton takes numeric addresses only, so a name such as localhost fits neither branch and
    // gives status 0 without a lookup.
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else {
        return ans;
    }
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ans;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
        close(fd);
        return ans;
    }
    // An IPv6 address needs brackets in the Host header: ::1 becomes [::1].
    const std::string host = a.ss_family == AF_INET6 ? "[" + address + "]" : address;
    // With HTTP/1.0 and Connection: close the body ends where the connection does, so the reader
    // below needs neither a length nor chunk decoding.
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < req.size()) {
        // write may take only part of a large body, so the rest is sent from off onwards.
        const ssize_t n = write(fd, req.data() + off, req.size() - off);
        if (n <= 0) {
            close(fd);
            return ans;
        }
        off += static_cast<std::size_t>(n);
    }
    std::string resp;
    // One deadline for the whole answer: each poll gets only the time left, so an answer that
    // trickles in cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pf{fd, POLLIN, 0};
        // Running out of time, an error and the server's close all end the reading alike; what has
        // arrived is parsed below.
        if (poll(&pf, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        resp.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    const std::size_t sp = resp.find(' ');
    const std::size_t hdr_end = resp.find("\r\n\r\n");
    if (resp.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || hdr_end == std::string::npos)
        return ans;
    // In "HTTP/1.0 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
    ans.status = std::atoi(resp.c_str() + sp + 1);
    // The 4 skips the blank line's two CRLF pairs.
    ans.body = resp.substr(hdr_end + 4);
    return ans;
}
