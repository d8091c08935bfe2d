// The URLs of the collector's destinations (the engine, Alertmanager, webhooks): their parts, their credentials, and how they are named where anyone may read.
#pragma once

#include <cstddef>
#include <string>

struct pc_url {
    std::string scheme;    // http or https
    std::string authority; // host:port, the default port filled in; an IPv6 host in brackets
    std::string path;      // from the first '/', at least "/"; the query with it
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    bool password_given = false;  // the URL itself held a password
};

// http[s]://[user[:password]@]host[:port][/path]. default_port when it has none
// (0: the scheme's own). False with err, which never holds the credentials.
bool pc_url_parse(const std::string &url, int default_port, pc_url *u, std::string *err);

// scheme://host:port: what /metrics, the API and the log call a destination,
// never its path, query or credentials.
std::string pc_url_shown(const pc_url &u);
std::string pc_url_shown(const std::string &url);

// The URL with password as the user's (percent-encoded), for a URL that
// names its user and whose password comes from a file.
std::string pc_url_with_password(const std::string &url, const std::string &password);

// Percent-encoding of a URL parameter value.
std::string pc_url_encode(const std::string &s);
// %HH as a byte in place, for a URL's parts and a request's; a % not followed by
// two hex digits stays as it is. Never lengthens s; returns its new length.
std::size_t pc_percent_decode(char *s);

// The first line of a secret file, without its line end: a password or a
// key. False with err, naming the file, never its bytes.
bool pc_read_secret(const std::string &path, std::string *secret, std::string *err);

// The authorities that https:// destinations' certificates must come from
// (-ca-file); empty: the system's. Set before any thread that connects starts.
void pc_url_set_ca_file(const std::string &path);
const std::string &pc_url_ca_file();
