// The collector's command line.
#include "options.h"

#include <cstdio>
#include <cstring>

#include "alerts/evaluate.h"
#include "http/server.h"
#include "store/spool.h"
#include "store/writer.h"
#include "rp_addr.h"

// Holds the help text and turns argv into pc_options. The parser sets defaults, walks the
// arguments from left to right, checks each value before storing it, and offers an argument to the
// shared listen options before trying its own. Checks that involve two options wait until the walk
// is over, so the order on the command line does not matter to them. The first error ends the
// parse with its message in err, and what was stored before it stays in the options.
const char PC_USAGE[] =
    "usage: probecollect [options]\n"
    " options:\n" RP_LISTEN_USAGE
    "    [-clickhouse URL]                 store reports in the engine at URL\n"
    "                                      (http://[user@]host:port/ or https://)\n"
    "    [-clickhouse-password-file file]  the engine user's password, read from that file\n"
    "    [-database name]                  database to use (default probe)\n"
    "    [-cluster name]                   make the schema on every server of that cluster:\n"
    "                                      replicated tables behind distributed ones\n"
    "    [-http address:port]              serve the web page, its API, /metrics and /healthz there\n"
    "    [-http-host name]...              a name the server may be called by in the Host header,\n"
    "                                      besides its address\n"
    "    [-web-config file]                TLS and users of the server (tls_server_config,\n"
    "                                      basic_auth_users); SIGHUP reads it again\n"
    "    [-web-queries n]                  answers of the page's API that wait on the engine made\n"
    "                                      at once (default 8); four times as many wait for one\n"
    "    [-resolve]                        host names on the page, looked up in the background\n"
    "    [-queue rows]                     memory for the engine, in rows of full reports (default 2000000)\n"
    "    [-spool dir]                      keep what memory cannot hold, and what the engine\n"
    "                                      could not take, in files there, through restarts\n"
    "    [-spool-size size]                bytes the spool may take, with k, M or G (default 10G;\n"
    "                                      never past 95% of its file system)\n"
    "    [-writers n]                      inserts into the engine at once (default 8)\n"
    "    [-retain days]                    drop data older than that many days\n"
    "    [-names file]                     names of probes, one a line: ADDRESS[:PORT] NAME\n"
    "                                      (see NAMES in probecollect(8)); SIGHUP reads it again\n"
    "    [-keys file]                      take only reports signed with a key of the file, one a line:\n"
    "                                      NAME BASE64 [SENDERS] (see KEYS in probecollect(8));\n"
    "                                      SIGHUP reads it again\n"
    "    [-rules file]                     alert rules, one a line (see ALERTS in probecollect(8)):\n"
    "                                      alert NAME WATCH > THRESHOLD [for N] [clear VALUE [for M]]\n"
    "                                            [on SCOPE] [severity WORD] [label KEY=VALUE]...\n"
    "                                      SIGHUP reads it again\n"
    "    [-alerts-max n]                   alerts tracked at once (default 100000)\n"
    "    [-state dir]                      keep the alerts there across a restart\n"
    "    [-alertmanager URL]...            send alerts to Alertmanager's /api/v2/alerts there\n"
    "    [-alertmanager-password-file file]\n"
    "                                      the password of the user of the -alertmanager URLs\n"
    "    [-webhook URL]...                 POST each change of an alert there as JSON\n"
    "    [-webhook-password-file file]     the password of the user of the -webhook URLs\n"
    "    [-webhook-secret-file file]       sign each webhook POST with the key in that file\n"
    "                                      (X-Probecollect-Signature: sha256=HMAC)\n"
    "    [-ca-file file]                   authorities that https:// destinations' certificates\n"
    "                                      must come from (default: the system's)\n"
    "    [-help]                           print this text\n";

// Compares ASCII ranges directly, so the locale has no say in what counts as a letter. "probe_2"
// passes; "2probe", "a-b" and a name of 65 characters do not.
bool pc_identifier_ok(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (std::size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit is accepted from the second character on.
        if (!alpha && !(digit && i > 0))
            return false;
    }
    return true;
}

namespace {

// "a.b.c.d:port" or "[v6]:port", a port other than 0; the address without brackets.
bool parse_host_port(const char *s, std::string *host, std::uint16_t *port)
{
    // host and port are written after both checks have passed, so a refused text leaves them as
    // they were.
    rp_peer p{};
    if (!rp_peer_parse(s, &p) || p.port == 0)
        return false;
    // The host is printed from the parsed address instead of being cut out of s, so brackets and
    // port need no stripping here.
    char text[RP_SENDER_NAME_LEN];
    rp_ip_text(p.addr, text, sizeof text);
    *host = text;
    *port = p.port;
    return true;
}

// Returns -1 whatever the message, so that a caller can report and leave in one statement. A
// message longer than errsize is cut, but still ends in a zero.
int fail(char *err, std::size_t errsize, const char *msg)
{
    std::snprintf(err, errsize, "%s", msg);
    return -1;
}

} // namespace

// For the options handled in this function, a repeated one takes its last value, except
// -http-host, -alertmanager and -webhook, which add to their lists. On -1 the contents of o should
// not be used, since they may be half filled.
int pc_parse_options(int argc, char *const *argv, pc_options *o, char *err, std::size_t errsize)
{
    *o = pc_options{};
    // Defaults come after the reset above, which would otherwise wipe them. Members given no
    // default here, such as http_port, retain_days and resolve, stay 0 or false from that reset.
    rp_listen_defaults(o);
    o->database = "probe";
    o->queue_rows = PC_DEFAULT_QUEUE;
    o->spool_size = PC_SPOOL_DEFAULT_SIZE;
    o->writers = PC_DEFAULT_WRITERS;
    o->web_queries = PC_HTTP_WEB_THREADS;
    o->alerts_max = PC_ALERTS_DEFAULT_MAX;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // v is null when a is the last argument, so a branch must test it before reading it. A
        // branch that uses v also moves i past it; a flag such as -resolve leaves i alone, and the
        // next argument is then read as an option.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Help does not end the walk: a bad argument after it still makes the parse fail.
        if (std::strcmp(a, "-help") == 0 || std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            o->help = true;
        } else if (const int t = rp_listen_option(argc, argv, &i, o, err, errsize); t != 0) {
            // Not zero means the argument was one of the listen options: negative is an error,
            // positive is success. It was given i by address so that it can step over a value of
            // its own. Zero falls through to the branches below.
            if (t < 0)
                return -1;
        } else if (std::strcmp(a, "-clickhouse") == 0) {
            // Checks the scheme and no more; the rest of the URL is not examined here. The null
            // test has to come first, because strncmp may not be given a null pointer.
            if (v == nullptr || (std::strncmp(v, "http://", 7) != 0 && std::strncmp(v, "https://", 8) != 0))
                return fail(err, errsize, "-clickhouse needs a URL http://host:port/");
            o->clickhouse = v;
            i++;
        } else if (std::strcmp(a, "-database") == 0) {
            // The name is held to characters the engine takes without quoting, so code that builds
            // statements can rely on this check. -cluster is held to the same rule.
            if (v == nullptr || !pc_identifier_ok(v))
                return fail(err, errsize, "-database needs a name of letters, digits and _");
            o->database = v;
            i++;
        } else if (std::strcmp(a, "-cluster") == 0) {
            if (v == nullptr || !pc_identifier_ok(v))
                return fail(err, errsize, "-cluster needs a name of letters, digits and _");
            o->cluster = v;
            i++;
        } else if (std::strcmp(a, "-http") == 0) {
            // Writes straight into o, which works because parse_host_port leaves its outputs alone
            // on failure. Port 0 is refused there too.
            if (v == nullptr || !parse_host_port(v, &o->http_host, &o->http_port))
                return fail(err, errsize, "-http needs address:port, for example 127.0.0.1:9288 or [::1]:9288");
            i++;
        } else if (std::strcmp(a, "-resolve") == 0) {
            o->resolve = true;
        } else if (std::strcmp(a, "-queue") == 0) {
            std::uint64_t n = 0;
            // The upper limit goes to the number parser, so the lower one has to be tested here:
            // 99 is refused and 100 accepted.
            if (v == nullptr || !rp_parse_number(v, 1000000000, &n) || n < 100)
                return fail(err, errsize, "-queue needs a number of rows from 100 to 1000000000");
            o->queue_rows = n;
            i++;
        } else if (std::strcmp(a, "-spool") == 0) {
            // A leading '-' is taken as a forgotten value: "-spool -writers 4" fails here instead
            // of using a directory called "-writers". A path that really starts with '-' can be
            // given as "./-name". The other file and directory options use the same test.
            if (v == nullptr || *v == '\0' || *v == '-')
                return fail(err, errsize, "-spool needs a directory");
            o->spool = v;
            i++;
        } else if (std::strcmp(a, "-spool-size") == 0) {
            std::uint64_t n = 0;
            // The floor is PC_SPOOL_MIN_SIZE while the message says 1M in words, so the two have
            // to be changed together.
            if (v == nullptr || !pc_parse_size(v, &n) || n < PC_SPOOL_MIN_SIZE)
                return fail(err, errsize, "-spool-size needs a size of at least 1M, such as 500M or 10G");
            o->spool_size = n;
            i++;
        } else if (std::strcmp(a, "-writers") == 0) {
            std::uint64_t n = 0;
            if (v == nullptr || !rp_parse_number(v, PC_MAX_WRITERS, &n) || n == 0)
                return fail(err, errsize, "-writers needs a number from 1 to 64");
            // The cast loses nothing, as n is at most PC_MAX_WRITERS. The message above spells
            // that limit out as 64 and has to follow the constant if it changes.
            o->writers = static_cast<unsigned>(n);
            i++;
        } else if (std::strcmp(a, "-web-queries") == 0) {
            std::uint64_t n = 0;
            if (v == nullptr || !rp_parse_number(v, PC_HTTP_WEB_THREADS_MAX, &n) || n == 0)
                return fail(err, errsize, "-web-queries needs a number from 1 to 64");
            o->web_queries = static_cast<unsigned>(n);
            i++;
        } else if (std::strcmp(a, "-retain") == 0) {
            std::uint64_t n = 0;
            // 0 is refused because retain_days uses it for keeping everything; leaving the option
            // out is the way to ask for that.
            if (v == nullptr || !rp_parse_number(v, 36500, &n) || n == 0)
                return fail(err, errsize, "-retain needs a number of days from 1 to 36500");
            o->retain_days = static_cast<std::uint32_t>(n);
            i++;
        } else if (std::strcmp(a, "-names") == 0) {
            if (v == nullptr || *v == '\0' || *v == '-')
                return fail(err, errsize, "-names needs a file of probe names");
            o->names = v;
            i++;
        } else if (std::strcmp(a, "-keys") == 0) {
            if (v == nullptr || *v == '\0' || *v == '-')
                return fail(err, errsize, "-keys needs a file of keys");
            o->keys = v;
            i++;
        } else if (std::strcmp(a, "-rules") == 0) {
            if (v == nullptr || *v == '\0' || *v == '-')
                return fail(err, errsize, "-rules needs a file of alert rules");
            o->rules = v;
            i++;
        } else if (std::strcmp(a, "-state") == 0) {
            if (v == nullptr || *v == '\0' || *v == '-')
                return fail(err, errsize, "-state needs a directory");
            o->state = v;
            i++;
        } else if (std::strcmp(a, "-alerts-max") == 0) {
            std::uint64_t n = 0;
            if (v == nullptr || !rp_parse_number(v, 100000000, &n) || n == 0)
                return fail(err, errsize, "-alerts-max needs a number of alerts from 1 to 100000000");
            o->alerts_max = n;
            i++;
        } else if (std::string *file = std::strcmp(a, "-web-config") == 0                   ? &o->web_config
                                       : std::strcmp(a, "-clickhouse-password-file") == 0   ? &o->clickhouse_password_file
                                       : std::strcmp(a, "-alertmanager-password-file") == 0 ? &o->alertmanager_password_file
                                       : std::strcmp(a, "-webhook-password-file") == 0      ? &o->webhook_password_file
                                       : std::strcmp(a, "-webhook-secret-file") == 0        ? &o->webhook_secret_file
                                       : std::strcmp(a, "-ca-file") == 0                    ? &o->ca_file
                                                                                            : nullptr) {
            // The chain above picks the member that belongs to the option, or null when a is none
            // of the six, so they share one check and one message. A new option that takes a file
            // needs just another link in the chain. The path is stored as given; the file is not
            // opened here.
            if (v == nullptr || *v == '\0' || *v == '-') {
                std::snprintf(err, errsize, "%s needs a file", a);
                return -1;
            }
            *file = v;
            i++;
        } else if (std::strcmp(a, "-http-host") == 0) {
            // The refused characters catch a port ("probe1:9288"), a URL, a bracketed IPv6 address
            // and stray blanks, so that what is stored is a bare name.
            if (v == nullptr || *v == '\0' || *v == '-' || std::strpbrk(v, ":/[] \t") != nullptr)
                return fail(err, errsize, "-http-host needs a host name, without a port");
            o->http_names.push_back(v);
            i++;
        } else if (std::strcmp(a, "-alertmanager") == 0 || std::strcmp(a, "-webhook") == 0) {
            // Both options take the same kind of URL. Below, the letter after the dash tells them
            // apart, 'a' for -alertmanager and 'w' for -webhook, so a third option in this branch
            // would need another test.
            if (v == nullptr || (std::strncmp(v, "http://", 7) != 0 && std::strncmp(v, "https://", 8) != 0)) {
                std::snprintf(err, errsize, "%s needs a URL http://host:port/...", a);
                return -1;
            }
            (a[1] == 'a' ? o->alertmanagers : o->webhooks).push_back(v);
            i++;
        } else {
            // There are no positional arguments, so a stray word ends up here just as a misspelt
            // option does.
            std::snprintf(err, errsize, "unknown argument: %s", a);
            return -1;
        }
    }
    // Made after the walk, so "-webhook URL -rules FILE" passes in either order. Refusing the
    // combination tells the user at the start that no alert could be sent, instead of leaving the
    // URLs silently unused.
    if (o->rules.empty() && (!o->alertmanagers.empty() || !o->webhooks.empty()))
        return fail(err, errsize, "-alertmanager and -webhook send alerts: they need -rules");
    if (!o->clickhouse_password_file.empty() && o->clickhouse.empty())
        return fail(err, errsize, "-clickhouse-password-file is the engine's password: it needs -clickhouse");
    if (!o->alertmanager_password_file.empty() && o->alertmanagers.empty())
        return fail(err, errsize, "-alertmanager-password-file needs -alertmanager");
    if ((!o->webhook_password_file.empty() || !o->webhook_secret_file.empty()) && o->webhooks.empty())
        return fail(err, errsize, "-webhook-password-file and -webhook-secret-file need -webhook");
    // http_host is filled by a valid -http and by nothing else here, so empty means that the
    // option was not given.
    if ((!o->web_config.empty() || !o->http_names.empty()) && o->http_host.empty())
        return fail(err, errsize, "-web-config and -http-host are the web server's: they need -http");
    if (o->rules.empty() && !o->state.empty())
        return fail(err, errsize, "-state keeps alerts: it needs -rules");
    // Also reached with -help, so the caller has to look at o->help. webhook_secret is still empty
    // at this point: just the path of its file has been recorded.
    return 0;
}
