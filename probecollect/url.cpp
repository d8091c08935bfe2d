// The URLs of the collector's destinations (the engine, Alertmanager, webhooks): their parts, their credentials, and how they are named where anyone may read.
#include "url.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The decoder works in place on a copy and returns the shortened length, and the resize cuts off
// the leftover tail.
std::string decode(const std::string &s)
{
    std::string out = s;
    out.resize(pc_percent_decode(out.data()));
    return out;
}

// Where the authority ends: at the path, the query or the fragment.
std::size_t authority_end(const std::string &rest)
{
    return rest.find_first_of("/?#");
}

// One value for the whole process with no lock around it: set it before other threads read it,
// since pc_url_ca_file hands out a reference to this very string.
std::string ca_file;

} // namespace

void pc_url_set_ca_file(const std::string &path)
{
    ca_file = path;
}

const std::string &pc_url_ca_file()
{
    return ca_file;
}

// Escapes each byte outside the unreserved set, so "p@ss" becomes "p%40ss".
std::string pc_url_encode(const std::string &s)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // Where char is signed, a byte above 0x7F would be negative and index HEX out of bounds.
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

// Resets *u first, so after a failure it may hold the scheme and other parts found so far. A
// default_port of 0 means the scheme's own port.
bool pc_url_parse(const std::string &url, int default_port, pc_url *u, std::string *err)
{
    *u = pc_url{};
    const std::size_t se = url.find("://");
    u->scheme = se == std::string::npos ? "" : url.substr(0, se);
    if (u->scheme != "http" && u->scheme != "https") {
        *err = "not an http:// or https:// URL";
        return false;
    }
    const std::string rest = url.substr(se + 3);
    const std::size_t end = authority_end(rest);
    std::string authority = rest.substr(0, end);
    u->path = end == std::string::npos ? "/" : rest.substr(end);
    if (u->path[0] != '/')
        u->path = "/" + u->path;
    // The last '@' ends the credentials, so an unescaped one may stand in the password:
    // "u:p@q@host" gives the password "p@q".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Split before decoding, or an escaped colon (%3A) in the user name would be taken for the
        // separator.
        const std::size_t colon = cred.find(':');
        u->user = decode(cred.substr(0, colon));
        if (colon != std::string::npos) {
            u->password = decode(cred.substr(colon + 1));
            // Tells "user:@host", an empty password, from "user@host", none at all.
            u->password_given = true;
        }
    }
    if (authority.empty() || authority[0] == ':') {
        *err = "no host in " + u->scheme + "://" + authority;
        return false;
    }
    // A colon before the closing bracket belongs to an IPv6 address: "[::1]" gets a port added,
    // "[::1]:9000" keeps its own.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        const int port = default_port != 0 ? default_port : u->scheme == "https" ? 443 : 80;
        authority += ":" + std::to_string(port);
    }
    u->authority = authority;
    return true;
}

std::string pc_url_shown(const pc_url &u)
{
    return u.scheme + "://" + u.authority;
}

// A URL that does not parse is not echoed, as it may still contain a password.
std::string pc_url_shown(const std::string &url)
{
    pc_url u;
    std::string err;
    if (!pc_url_parse(url, 0, &u, &err))
        return "(not a URL)";
    return pc_url_shown(u);
}

std::string pc_url_with_password(const std::string &url, const std::string &password)
{
    const std::size_t se = url.find("://");
    if (se == std::string::npos)
        return url;
    const std::size_t start = se + 3;
    const std::size_t end = authority_end(url.substr(start));
    const std::string authority = url.substr(start, end);
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    std::string user = authority.substr(0, at);
    user = user.substr(0, user.find(':'));
    // The user name is still in its encoded form and goes back as it was; the rest of the
    // authority starts with its '@'.
    return url.substr(0, start) + user + ":" + pc_url_encode(password) + authority.substr(at) +
           (end == std::string::npos ? "" : url.substr(start + end));
}

bool pc_read_secret(const std::string &path, std::string *secret, std::string *err)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    std::string all = s.str();
    // Stopping at '\r' too keeps it out of the secret when the file has CRLF line ends.
    const std::size_t nl = all.find_first_of("\r\n");
    *secret = all.substr(0, nl);
    std::fill(all.begin(), all.end(), '\0');
    if (secret->empty()) {
        *err = path + " is empty: its first line is the secret";
        return false;
    }
    return true;
}

// Decodes in place: three characters shrink to one, so the write position never overtakes the read
// position. Malformed escapes such as "%zz" or a trailing "%4" are copied as they stand.
std::size_t pc_percent_decode(char *s)
{
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    char *w = s;
    for (const char *r = s; *r != '\0'; r++) {
        if (*r == '%' && r[1] != '\0' && r[2] != '\0' && hex(r[1]) >= 0 && hex(r[2]) >= 0) {
            *w++ = static_cast<char>(hex(r[1]) * 16 + hex(r[2]));
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
    return static_cast<std::size_t>(w - s);
}
