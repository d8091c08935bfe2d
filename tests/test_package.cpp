// The Debian package as an operator gets it: built from this tree, installed into a scratch root, run, removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "live.h"
#include "netns.h"
#include "pcap_totals.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"
#include "viewer.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Tools the checks use, and the Debian package that has each.
#define REQUIRE_TOOL(name, package)                                                              \
    do {                                                                                         \
        if (!have_tool(name)) {                                                                  \
            if (running_in_ci())                                                                 \
                FAIL() << name << " is missing (package " << package << "), and CI=true";        \
            GTEST_SKIP() << name << " is not installed (package " << package << ")";             \
        }                                                                                        \
    } while (0)

bool have_tool(const std::string &name)
{
    return run_program({"sh", "-c", "command -v " + name}).status == 0;
}

std::string read_file(const fs::path &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream f(p);
    f << text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Words split at blanks, with '...' and "..." kept together and their
// quotes removed: how systemd splits "$VAR" and how an environment file's
// value is unquoted.
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    std::string w;
    bool in_word = false;
    char quote = 0;
    for (char c : s) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                w += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word)
                out.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
    }
    if (in_word)
        out.push_back(w);
    return out;
}

// The settings of a unit's [Service] section, each key with its values in
// the order given.
std::map<std::string, std::vector<std::string>> service_section(const fs::path &unit)
{
    std::map<std::string, std::vector<std::string>> m;
    bool in_service = false;
    for (const std::string &l : lines_of(read_file(unit))) {
        if (l.empty() || l[0] == '#')
            continue;
        if (l[0] == '[') {
            in_service = l == "[Service]";
            continue;
        }
        const std::size_t eq = l.find('=');
        if (in_service && eq != std::string::npos)
            m[l.substr(0, eq)].push_back(l.substr(eq + 1));
    }
    return m;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The scratch root: the package built by CPack from this build tree and
// installed there by dpkg itself, against this machine's package database,
// so that unmet dependencies fail the install as they would on the machine.
class Package : public ::testing::Test {
protected:
    static inline fs::path work;  // everything of this test process
    static inline fs::path root;  // the scratch root
    static inline fs::path admin; // its dpkg database
    static inline fs::path deb;
    static inline std::string setup_error;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/probe-package-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            setup_error = "mkdtemp failed";
            return;
        }
        work = tmpl;
        root = work / "root";
        admin = root / "var/lib/dpkg";
        // The installed programs run later as an unprivileged account.
        fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        for (const char *d : {"info", "updates", "triggers"})
            fs::create_directories(admin / d);
        fs::create_directories(root / "var/log");
        std::error_code ec;
        fs::copy_file("/var/lib/dpkg/status", admin / "status", ec);
        write_file(admin / "available", "");
        if (ec) {
            setup_error = "no dpkg database on this machine: " + ec.message();
            return;
        }

        // One package build at a time per build tree: CPack first brings the
        // tree's targets up to date, and two of those at once would race.
        const std::string lock_path = std::string(PROBE_BINARY_DIR) + "/.package-test.lock";
        const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
        if (lock >= 0)
            flock(lock, LOCK_EX);
        const proc_result c = run_program({"cpack", "-G", "DEB", "--config",
                                           std::string(PROBE_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                                           (work / "out").string()},
                                          240000);
        if (lock >= 0)
            close(lock);
        if (c.status != 0) {
            setup_error = "cpack failed:\n" + c.out + c.err;
            return;
        }
        for (const auto &e : fs::directory_iterator(work / "out"))
            if (e.path().extension() == ".deb")
                deb = e.path();
        if (deb.empty()) {
            setup_error = "cpack made no .deb:\n" + c.out;
            return;
        }
        const proc_result i = dpkg({"-i", deb.string()});
        if (i.status != 0)
            setup_error = "dpkg -i failed:\n" + i.out + i.err;
    }
    static void TearDownTestSuite()
    {
        if (!work.empty())
            fs::remove_all(work);
    }
    void SetUp() override
    {
        REQUIRE_TOOL("dpkg", "dpkg");
        REQUIRE_TOOL("cpack", "cmake");
        ASSERT_EQ(setup_error, "");
    }

    // dpkg on the scratch root; maintainer scripts run outside it, with
    // DPKG_ROOT set, and so leave the machine alone. Slim images tell dpkg
    // to leave out manual pages and documentation: here every file counts.
    static proc_result dpkg(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"dpkg", "--root=" + root.string(), "--force-script-chrootless",
                                         "--log=" + (work / "dpkg.log").string(), "--path-include=*"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, 60000);
    }
    static bool collector_built() { return fs::exists(root / "usr/sbin/probecollect"); }
    static std::vector<std::string> units()
    {
        std::vector<std::string> u = {"probe@.service"};
        if (collector_built())
            u.push_back("probecollect.service");
        return u;
    }
    static std::vector<fs::path> man_pages()
    {
        std::vector<fs::path> v = {root / "usr/share/man/man8/probe.8.gz", root / "usr/share/man/man1/probeview.1.gz"};
        if (collector_built())
            v.push_back(root / "usr/share/man/man8/probecollect.8.gz");
        return v;
    }
    static proc_result man(const fs::path &page)
    {
        // --warnings=w hands groff -ww: every warning it has.
        return run_program({"env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings=w", "-l", page.string()});
    }
};

TEST_F(Package, HoldsTheProgramsPagesUnitsAndSettings)
{
    std::set<std::string> want = {"/usr/sbin/probe",
                                  "/usr/bin/probeview",
                                  "/usr/share/man/man8/probe.8.gz",
                                  "/usr/share/man/man1/probeview.1.gz",
                                  "/lib/systemd/system/probe@.service",
                                  "/etc/default/probe",
                                  "/usr/share/doc/probe/copyright",
                                  "/usr/share/doc/probe/changelog.gz",
                                  "/usr/share/doc/probe/README.md",
                                  "/usr/share/doc/probe/probe-options.md",
                                  "/usr/share/doc/probe/names.md"};
    std::string conffiles = "/etc/default/probe\n";
    if (collector_built()) {
        want.insert({"/usr/sbin/probecollect", "/usr/share/man/man8/probecollect.8.gz",
                     "/lib/systemd/system/probecollect.service", "/etc/default/probecollect",
                     "/usr/share/doc/probe/collector.md", "/usr/share/doc/probe/web.md",
                     "/usr/share/doc/probe/alerts.md"});
        conffiles += "/etc/default/probecollect\n";
    }
    // Every file of the package, as dpkg lists what it installed.
    const proc_result l = dpkg({"-L", "probe"});
    ASSERT_EQ(l.status, 0) << l.err;
    std::set<std::string> files;
    for (const std::string &p : lines_of(l.out))
        if (fs::is_regular_file(root / p.substr(1)))
            files.insert(p);
    EXPECT_EQ(files, want);

    EXPECT_EQ(read_file(admin / "info/probe.conffiles"), conffiles);
    // The maintainer scripts dpkg ran: shell it can parse, every
    // placeholder filled in.
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        const fs::path path = admin / "info" / (std::string("probe.") + script);
        ASSERT_TRUE(fs::exists(path)) << script;
        EXPECT_EQ(run_program({"sh", "-n", path.string()}).status, 0) << script;
        const std::string text = read_file(path);
        EXPECT_EQ(text.find("@PROBE_"), std::string::npos) << script;
        // Only the collector starts by itself; a probe needs an interface.
        EXPECT_NE(text.find(collector_built() ? "units=\"probecollect.service\"" : "units=\"\""), std::string::npos)
            << script;
    }
    const proc_result s = dpkg({"-s", "probe"});
    EXPECT_NE(s.out.find("Status: install ok installed"), std::string::npos) << s.out;
}

// lintian, Debian's own checker, on the package as built: an error (a "E:"
// line) is a package Debian would refuse; warnings and remarks are shown, and
// packaging/README.md says why those left are left.
TEST_F(Package, LintianFindsNoError)
{
    REQUIRE_TOOL("lintian", "lintian");
    const proc_result l = run_program({"lintian", "--display-info", "--tag-display-limit", "0", deb.string()}, 240000);
    std::vector<std::string> errors;
    for (const std::string &line : lines_of(l.out)) {
        if (line.rfind("E: ", 0) == 0)
            errors.push_back(line);
        else if (line.rfind("W: ", 0) == 0 || line.rfind("I: ", 0) == 0)
            std::printf("lintian: %s\n", line.c_str());
    }
    EXPECT_EQ(errors, std::vector<std::string>{}) << l.out;
    // lintian fails on an error of its own too (an unreadable package, a
    // check that broke), and then says so only on standard error.
    EXPECT_EQ(l.status, 0) << l.out << l.err;
}

// A copyright file field's continuation lines as text: the blank that opens
// each dropped, "." for an empty line.
std::string continuation_text(const std::vector<std::string> &lines, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < lines.size() && !lines[i].empty() && lines[i][0] == ' '; i++)
        out += (lines[i] == " ." ? "" : lines[i].substr(1)) + "\n";
    return out;
}

TEST_F(Package, CarriesTheBsdTwoClauseLicence)
{
    const fs::path installed = root / "usr/share/doc/probe/copyright";
    const std::vector<std::string> lines = lines_of(read_file(installed));
    ASSERT_FALSE(lines.empty());
    // Debian's machine-readable form, which tools read.
    EXPECT_EQ(lines[0], "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

    // The paragraph of every file of the tree names holder and licence.
    std::map<std::string, std::string> all_files;
    std::string licence_text;
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == "Files: *")
            for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); j++)
                all_files[lines[j].substr(0, lines[j].find(':'))] = lines[j].substr(lines[j].find(": ") + 2);
        if (lines[i] == "License: BSD-2-clause")
            licence_text = continuation_text(lines, i + 1);
    }
    EXPECT_EQ(all_files["Copyright"], "2026 the probe developers");
    EXPECT_EQ(all_files["License"], "BSD-2-clause");

    // The text itself, word for word the tree's LICENSE below its notice.
    const std::string tree = read_file(fs::path(PROBE_SOURCE_DIR) / "LICENSE");
    EXPECT_EQ(tree.substr(0, tree.find('\n')), "BSD 2-Clause License");
    EXPECT_NE(tree.find("Copyright (c) 2026, the probe developers\n"), std::string::npos);
    ASSERT_NE(tree.find("Redistribution and use"), std::string::npos);
    EXPECT_EQ(licence_text, tree.substr(tree.find("Redistribution and use")));
    // Two conditions and the disclaimer: no third clause, which would make it
    // another licence.
    struct phrase {
        const char *text;
        bool present;
    };
    for (const phrase &p : {phrase{"1. Redistributions of source code must retain the above copyright notice", true},
                            phrase{"2. Redistributions in binary form must reproduce the above copyright notice", true},
                            phrase{"THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\"", true},
                            phrase{"EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.", true},
                            phrase{"3. ", false},
                            phrase{"Neither the name", false}})
        EXPECT_EQ(replace_all(licence_text, "\n", " ").find(p.text) != std::string::npos, p.present) << p.text;
}

TEST_F(Package, ChangeLogNamesThePackagesVersion)
{
    REQUIRE_TOOL("dpkg-parsechangelog", "dpkg-dev");
    const fs::path log = root / "usr/share/doc/probe/changelog.gz";
    // Compressed as Debian keeps change logs: gzip's best (extra flags 2),
    // with no file name (flags 0) and no time stamp in its header.
    const std::string bytes = read_file(log);
    ASSERT_GE(bytes.size(), 18u);
    ASSERT_EQ(bytes.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(bytes.substr(3, 5), std::string(5, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 2u);

    const fs::path plain = work / "changelog";
    write_file(plain, run_program({"gzip", "-dc", log.string()}).out);
    const proc_result v = run_program({"dpkg-parsechangelog", "-l", plain.string(), "-S", "Version"});
    ASSERT_EQ(v.status, 0) << v.err;
    const proc_result f = run_program({"dpkg-deb", "-f", deb.string(), "Version"});
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(v.out, f.out);
    // Built by its own developers, the package has no Debian revision, and so
    // its change log is changelog.gz, not changelog.Debian.gz.
    EXPECT_EQ(f.out.find('-'), std::string::npos) << f.out;
}

// The package names of a control field's list ("a (>= 1), b | c"): the
// first name of each alternative list, as an install would pick it.
std::set<std::string> control_packages(const fs::path &deb, const char *field)
{
    const proc_result f = run_program({"dpkg-deb", "-f", deb.string(), field});
    std::set<std::string> names;
    std::istringstream in(f.out);
    // Each entry's first word: "name (>= version)", the last one ending the line.
    for (std::string d; std::getline(in, d, ',');) {
        std::istringstream entry(d);
        if (std::string name; entry >> name)
            names.insert(name);
    }
    return names;
}

TEST_F(Package, DependsOnThePackagesOfEveryLibraryItsProgramsLoad)
{
    const std::set<std::string> depends = control_packages(deb, "Depends");
    ASSERT_FALSE(depends.empty());
    // Independently of dpkg-shlibdeps: each library a program names itself
    // (NEEDED), where the dynamic loader finds it, and the package this
    // machine got that file from.
    std::vector<std::string> programs = {"usr/sbin/probe", "usr/bin/probeview"};
    if (collector_built())
        programs.push_back("usr/sbin/probecollect");
    for (const std::string &prog : programs) {
        const proc_result elf = run_program({"readelf", "-d", (root / prog).string()});
        ASSERT_EQ(elf.status, 0) << elf.err;
        std::set<std::string> needed;
        for (const std::string &line : lines_of(elf.out))
            if (line.find("(NEEDED)") != std::string::npos)
                needed.insert(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
        EXPECT_FALSE(needed.empty()) << prog;
        // Nothing points back into the build tree.
        EXPECT_EQ(elf.out.find("RPATH"), std::string::npos) << prog;
        EXPECT_EQ(elf.out.find("RUNPATH"), std::string::npos) << prog;
        const proc_result ldd = run_program({"ldd", (root / prog).string()});
        ASSERT_EQ(ldd.status, 0) << ldd.err;
        std::size_t found = 0;
        for (const std::string &line : lines_of(ldd.out)) {
            const std::size_t arrow = line.find("=> /");
            if (arrow == std::string::npos || needed.count(split_words(line).at(0)) == 0)
                continue;
            const std::string lib = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
            // The database names a library by the path its package has,
            // with or without the merged /usr in front.
            const std::string real = fs::canonical(lib).string();
            proc_result owner;
            for (const std::string &path : {lib, real, replace_all(real, "/usr/lib/", "/lib/"), "/usr" + lib}) {
                owner = run_program({"dpkg", "-S", path});
                if (owner.status == 0)
                    break;
            }
            ASSERT_EQ(owner.status, 0) << prog << ": no package has " << lib;
            found++;
            const std::string pkg = owner.out.substr(0, owner.out.find(':'));
            EXPECT_TRUE(depends.count(pkg) == 1) << prog << " loads " << lib << " of " << pkg
                                                 << ", which the package does not depend on";
        }
        EXPECT_EQ(found, needed.size()) << prog << ":\n" << ldd.out;
    }
}

// The page's charts come from a file of another package, read at run time,
// so no library dependency names it: the package recommends it.
TEST_F(Package, RecommendsThePackageOfThePagesChartLibrary)
{
#ifdef PC_CHARTJS_FILE
    ASSERT_TRUE(collector_built());
    const proc_result owner = run_program({"dpkg", "-S", PC_CHARTJS_FILE});
    ASSERT_EQ(owner.status, 0) << "no package has " << PC_CHARTJS_FILE;
    const std::string pkg = owner.out.substr(0, owner.out.find(':'));
    const std::set<std::string> recommends = control_packages(deb, "Recommends");
    EXPECT_EQ(recommends.count(pkg), 1u) << pkg << " is not among the package's Recommends";
#else
    GTEST_SKIP() << "the collector is not built here";
#endif
}

// The options a usage text lists, as "-name".
std::vector<std::string> usage_options(const std::string &usage)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(usage))
        for (std::size_t at = l.find("[-"); at != std::string::npos; at = l.find("[-", at + 1)) {
            std::size_t end = at + 2;
            while (end < l.size() && (std::isalnum(static_cast<unsigned char>(l[end])) != 0 || l[end] == '_'))
                end++;
            out.push_back(l.substr(at + 1, end - at - 1));
        }
    return out;
}

// The text of one section of a rendered page, up to the next heading.
std::string section(const std::string &page, const std::string &name)
{
    const std::size_t at = page.find("\n" + name + "\n");
    if (at == std::string::npos)
        return "";
    std::size_t end = at + name.size() + 2;
    while (end < page.size()) {
        const std::size_t nl = page.find('\n', end);
        if (nl == std::string::npos || (nl + 1 < page.size() && std::isupper(static_cast<unsigned char>(page[nl + 1])) != 0))
            return page.substr(at, (nl == std::string::npos ? page.size() : nl) - at);
        end = nl + 1;
    }
    return page.substr(at);
}

struct usage_case {
    const char *program;            // path in the scratch root
    std::vector<std::string> args;  // what shows its usage
    int status;                     // and how it ends
    bool on_stdout;
    const char *page;               // its manual page
};

TEST_F(Package, EveryProgramShowsItsUsageAndEveryOptionIsInItsPage)
{
    std::vector<usage_case> cases = {
        {"usr/sbin/probe", {}, 1, true, "usr/share/man/man8/probe.8.gz"},
        {"usr/bin/probeview", {"-help"}, 0, true, "usr/share/man/man1/probeview.1.gz"},
        {"usr/bin/probeview", {"-nonsense"}, 1, false, "usr/share/man/man1/probeview.1.gz"},
    };
    if (collector_built()) {
        cases.push_back({"usr/sbin/probecollect", {"-help"}, 0, true, "usr/share/man/man8/probecollect.8.gz"});
        cases.push_back({"usr/sbin/probecollect", {"-nonsense"}, 1, false, "usr/share/man/man8/probecollect.8.gz"});
    }
    for (const usage_case &c : cases) {
        // Found by name through PATH, as an operator runs it.
        std::vector<std::string> argv = {"env",
                                         "PATH=" + (root / "usr/sbin").string() + ":" + (root / "usr/bin").string() +
                                             ":/usr/bin:/bin",
                                         fs::path(c.program).filename().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const proc_result r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << c.program;
        const std::string &usage = c.on_stdout ? r.out : r.err;
        EXPECT_NE(usage.find("usage: " + fs::path(c.program).filename().string()), std::string::npos)
            << c.program << ":\n" << r.out << r.err;
        const std::vector<std::string> opts = usage_options(usage);
        EXPECT_GE(opts.size(), 4u) << usage;

        const proc_result m = man(root / c.page);
        ASSERT_EQ(m.status, 0) << m.err;
        const std::string options = section(m.out, "OPTIONS");
        ASSERT_FALSE(options.empty()) << c.page << " has no OPTIONS section";
        for (const std::string &o : opts)
            EXPECT_NE(options.find("\n       " + o), std::string::npos)
                << c.page << " does not describe " << o << ", which " << c.program << " lists";
    }
    // The probe's second usage line, and the options its guide promises.
    const proc_result r = run_program({(root / "usr/sbin/probe").string()});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
              "no destination specified!\nusage: probe [options] dest\n");
    const std::string probe_page = man(root / "usr/share/man/man8/probe.8.gz").out;
    for (const char *o : {"-multicast", "-vlan", "-filter", "-read", "-user", "-ttl"})
        EXPECT_NE(section(probe_page, "OPTIONS").find(std::string("\n       ") + o), std::string::npos) << o;
}

TEST_F(Package, ManualPagesRenderWithoutWarnings)
{
    REQUIRE_TOOL("man", "man-db");
    REQUIRE_TOOL("mandoc", "mandoc");
    for (const fs::path &page : man_pages()) {
        ASSERT_TRUE(fs::exists(page)) << page;
        const proc_result m = man(page);
        EXPECT_EQ(m.status, 0) << page;
        EXPECT_EQ(m.err, "") << page;
        for (const char *s : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"})
            EXPECT_NE(m.out.find(std::string("\n") + s + "\n"), std::string::npos) << page << " lacks " << s;
        const proc_result lint = run_program({"mandoc", "-T", "lint", "-W", "warning", page.string()});
        EXPECT_EQ(lint.status, 0) << page << ":\n" << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "") << page;
    }
    const std::string probe_page = man(man_pages()[0]).out;
    for (const char *s : {"START-UP", "PRIVILEGES", "REPORT DATAGRAM", "EXAMPLES", "FILES"})
        EXPECT_NE(probe_page.find(std::string("\n") + s + "\n"), std::string::npos) << "probe.8 lacks " << s;
}

TEST_F(Package, UnitsPassSystemdVerifyAndAskForNoMoreThanTheyNeed)
{
    REQUIRE_TOOL("systemd-analyze", "systemd");
    // systemd-analyze checks that the programs exist and that the pages
    // named in Documentation= are there: both are looked for in the scratch
    // root, through a copy of each unit with its paths moved there.
    const fs::path dir = work / "verify";
    fs::create_directories(dir);
    for (const std::string &u : units()) {
        const fs::path unit = root / "lib/systemd/system" / u;
        ASSERT_TRUE(fs::exists(unit)) << unit;
        write_file(dir / u, replace_all(read_file(unit), "/usr/sbin/", (root / "usr/sbin").string() + "/"));
        const proc_result v = run_program(
            {"env", "MANPATH=" + (root / "usr/share/man").string(), "systemd-analyze", "verify", (dir / u).string()});
        EXPECT_EQ(v.status, 0) << u << ":\n" << v.out << v.err;
        EXPECT_EQ(v.err, "") << u;
        const proc_result sec = run_program({"systemd-analyze", "security", "--offline=true", (dir / u).string()});
        const std::string last = sec.out.substr(sec.out.rfind("Overall"));
        std::printf("%s: %s", u.c_str(), last.c_str());

        auto s = service_section(unit);
        EXPECT_EQ(s["NoNewPrivileges"], std::vector<std::string>{"yes"}) << u;
        EXPECT_EQ(s["ProtectSystem"], std::vector<std::string>{"strict"}) << u;
        EXPECT_EQ(s["Restart"], std::vector<std::string>{"on-failure"}) << u;
        EXPECT_EQ(s["DynamicUser"], std::vector<std::string>{"yes"}) << u;
    }
    auto probe = service_section(root / "lib/systemd/system/probe@.service");
    const std::set<std::string> capture = {"CAP_NET_ADMIN", "CAP_NET_RAW"};
    ASSERT_EQ(probe["CapabilityBoundingSet"].size(), 1u);
    ASSERT_EQ(probe["AmbientCapabilities"].size(), 1u);
    const std::vector<std::string> bset = split_words(probe["CapabilityBoundingSet"][0]);
    const std::vector<std::string> amb = split_words(probe["AmbientCapabilities"][0]);
    EXPECT_EQ(std::set<std::string>(bset.begin(), bset.end()), capture);
    EXPECT_EQ(std::set<std::string>(amb.begin(), amb.end()), capture);
    if (collector_built()) {
        auto pc = service_section(root / "lib/systemd/system/probecollect.service");
        EXPECT_EQ(pc["CapabilityBoundingSet"], std::vector<std::string>{""});
        // Secrets reach the service as credentials from a directory that only root reads.
        EXPECT_EQ(pc["LoadCredential"], std::vector<std::string>{"probecollect:/etc/probecollect/credentials"});
        const fs::path creds = root / "etc/probecollect/credentials";
        ASSERT_TRUE(fs::is_directory(creds));
        EXPECT_EQ(fs::status(creds).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(pc["AmbientCapabilities"], std::vector<std::string>{""});
        // The spool's directory, the one place it may write.
        EXPECT_EQ(pc["StateDirectory"], std::vector<std::string>{"probecollect"});
        // A reload reads the alert rules again, without a stop.
        EXPECT_EQ(pc["ExecReload"], std::vector<std::string>{"/bin/kill -HUP $MAINPID"});
    }
}

TEST_F(Package, InstalledProbeReplaysIntoInstalledViewer)
{
    REQUIRE_JQ();
    const std::string file = "ssh.pcap";
    const fs::path capture = fs::path(SHARED_PCAPS_DIR) / file;
    REQUIRE_SHARED_PCAPS();
    std::uint16_t port = 0;
    bg_process v;
    // On the kernel's port, another when a program took it before the viewer bound it.
    for (int tries = 0; tries < 10; tries++) {
        port = free_udp_port();
        ASSERT_TRUE(start_program(v, {(root / "usr/bin/probeview").string(), "-json", "-port", std::to_string(port)}));
        if (wait_for_output(v, "probeview: receiving on", 30000, true))
            break;
        wait_program(v, 5000);
        ASSERT_NE(v.result.err.find("Address already in use"), std::string::npos) << v.result.err;
        stop_program(v);
    }
    ASSERT_NE(v.result.err.find("probeview: receiving on"), std::string::npos) << v.result.err;
    const proc_result p = run_program({(root / "usr/sbin/probe").string(), "-read", capture.string(), "-port",
                                       std::to_string(port), "127.0.0.1"},
                                      60000);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out.substr(0, p.out.find('\n') + 1), "packet filter: using dump file " + capture.string() + "\n");
    // The viewer has had all once its socket is empty and its output quiet for a moment.
    pump_until_drained(v, port, 500);
    stop_program(v);
    EXPECT_EQ(v.result.status, 0) << v.result.err;
    EXPECT_EQ(json_totals(v.result.out), pcap_totals_of(file));
}

// A user id of the range systemd gives dynamic users, not in the account
// database, as DynamicUser= would allocate it.
uid_t dynamic_uid()
{
    uid_t u = 61184 + static_cast<uid_t>(getpid() % 4000);
    while (getpwuid(u) != nullptr)
        u++;
    return u;
}

// "CAP_NET_RAW CAP_NET_ADMIN" as setpriv writes it, "+net_raw,+net_admin",
// and as the mask /proc/PID/status shows.
std::string setpriv_caps(const std::vector<std::string> &caps, std::uint64_t *mask)
{
    std::string out = "-all";
    *mask = 0;
    for (const std::string &c : caps) {
        cap_value_t v = 0;
        EXPECT_EQ(cap_from_name(c.c_str(), &v), 0) << c;
        *mask |= std::uint64_t{1} << v;
        std::string low;
        for (char ch : c.substr(4))
            low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out += ",+" + low;
    }
    return out;
}

// KEY=VALUE lines of an environment file, values unquoted.
void read_environment(const fs::path &p, std::map<std::string, std::string> &env)
{
    for (const std::string &l : lines_of(read_file(p))) {
        if (l.empty() || l[0] == '#' || l.find('=') == std::string::npos)
            continue;
        const std::string value = l.substr(l.find('=') + 1);
        const std::vector<std::string> w = split_words(value);
        env[l.substr(0, l.find('='))] = w.empty() ? "" : value.front() == '"' || value.front() == '\'' ? w[0] : value;
    }
}

// The command line systemd would run for probe@instance, from the unit and
// its environment files in the scratch root.
std::vector<std::string> unit_command(const fs::path &root, const std::map<std::string, std::vector<std::string>> &s,
                                      const std::string &instance)
{
    std::map<std::string, std::string> env;
    for (const std::string &e : s.at("Environment"))
        for (const std::string &kv : split_words(e))
            env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    for (std::string f : s.at("EnvironmentFile")) {
        if (f[0] == '-')
            f = f.substr(1);
        f = replace_all(f, "%i", instance);
        if (fs::exists(root / f.substr(1)))
            read_environment(root / f.substr(1), env);
    }
    std::vector<std::string> argv;
    for (std::string w : split_words(s.at("ExecStart").at(0))) {
        w = replace_all(w, "%i", instance);
        if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
            for (const std::string &x : split_words(env[w.substr(1)]))
                argv.push_back(x);
            continue;
        }
        for (std::size_t at = w.find("${"); at != std::string::npos; at = w.find("${")) {
            const std::size_t end = w.find('}', at);
            w.replace(at, end - at + 1, env[w.substr(at + 2, end - at - 2)]);
        }
        argv.push_back(w);
    }
    argv[0] = (root / argv[0].substr(1)).string();
    return argv;
}

// proc_status of a process: "Uid" -> "65534 65534 65534 65534".
std::map<std::string, std::string> status_of(pid_t pid)
{
    std::map<std::string, std::string> m;
    for (const std::string &l : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        const std::size_t c = l.find(':');
        if (c == std::string::npos)
            continue;
        std::string joined;
        for (const std::string &w : split_words(replace_all(l.substr(c + 1), "\t", " ")))
            joined += (joined.empty() ? "" : " ") + w;
        m[l.substr(0, c)] = joined;
    }
    return m;
}

std::string hex16(std::uint64_t v)
{
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

TEST_F(Package, InstalledProbeStartedAsItsUnitCapturesAndKeepsNoCapability)
{
    REQUIRE_ROOT();
    REQUIRE_TOOL("setpriv", "util-linux");
    netns ns;
    std::string why;
    ASSERT_TRUE(netns_create(ns, "pkg", &why)) << why;
    ASSERT_TRUE(netns_add_veth(ns, "cap0", "inj0", "192.0.2.1/24", &why)) << why;
    udp_receiver rx;
    pcap_t *inj = nullptr;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        // The installed settings send to 127.0.0.1:7288, free in a fresh namespace.
        ASSERT_TRUE(udp_open(rx, "127.0.0.1", 7288));
        char eb[PCAP_ERRBUF_SIZE];
        inj = pcap_open_live("inj0", 128, 0, 10, eb);
        ASSERT_NE(inj, nullptr) << eb;
    }

    // The installed settings alone: the default destination, a source port
    // the system chooses, and an empty filter that takes every frame.
    const auto unit = service_section(root / "lib/systemd/system/probe@.service");
    EXPECT_EQ(unit_command(root, unit, "cap0"),
              (std::vector<std::string>{(root / "usr/sbin/probe").string(), "-interface", "cap0", "-source-port", "0",
                                        "-filter", "", "127.0.0.1"}));

    // An instance file of this interface: a source port of its own, a
    // shorter interval, and a capture filter whose blanks must reach the
    // probe as one argument.
    constexpr std::uint16_t SOURCE_PORT = 7301;
    write_file(root / "etc/default/probe.cap0",
               "PROBE_SOURCE_PORT=" + std::to_string(SOURCE_PORT) +
                   "\nPROBE_OPTIONS=\"-interval 200\"\nPROBE_FILTER=\"not (udp and dst port 9)\"\n");
    const std::vector<std::string> cmd = unit_command(root, unit, "cap0");
    fs::remove(root / "etc/default/probe.cap0");
    EXPECT_EQ(cmd, (std::vector<std::string>{(root / "usr/sbin/probe").string(), "-interface", "cap0", "-source-port",
                                             std::to_string(SOURCE_PORT), "-filter", "not (udp and dst port 9)",
                                             "-interval", "200", "127.0.0.1"}));

    std::uint64_t bset = 0, amb = 0;
    const std::string bounding = setpriv_caps(split_words(unit.at("CapabilityBoundingSet").at(0)), &bset);
    const std::string ambient = setpriv_caps(split_words(unit.at("AmbientCapabilities").at(0)), &amb);
    const std::string uid = std::to_string(dynamic_uid());
    std::vector<std::string> argv = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                     "--inh-caps=" + ambient, "--ambient-caps=" + ambient,
                                     "--bounding-set=" + bounding};
    if (unit.at("NoNewPrivileges").at(0) == "yes")
        argv.push_back("--no-new-privs");
    argv.push_back("--");
    argv.insert(argv.end(), cmd.begin(), cmd.end());

    // Without the unit's capabilities the same account cannot capture.
    std::vector<std::string> bare = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                     "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"};
    bare.insert(bare.end(), cmd.begin(), cmd.end());
    const proc_result denied = netns_run(ns, bare);
    EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
    EXPECT_NE(denied.err.find("fatal_error: "), std::string::npos) << denied.err;

    bg_process p;
    ASSERT_TRUE(start_program(p, netns_argv(ns, argv)));
    ASSERT_TRUE(wait_for_output(p, "probe started", 10000)) << p.result.out << p.result.err;
    EXPECT_EQ(p.result.out, "packet filter: using device cap0\n"
                            "local network is 192.0.2.0 netmask is 255.255.255.0\n"
                            "bpf buffer size is 16777216\n"
                            "probe started. sending to 127.0.0.1:7288 ....\n");
    auto st = status_of(p.pid);
    EXPECT_EQ(st["Name"], "probe");
    EXPECT_EQ(st["Uid"], uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(st["Gid"], uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(st["Groups"], "");
    EXPECT_EQ(st["CapInh"], hex16(0));
    EXPECT_EQ(st["CapPrm"], hex16(0));
    EXPECT_EQ(st["CapEff"], hex16(0));
    EXPECT_EQ(st["CapAmb"], hex16(0));
    EXPECT_EQ(st["CapBnd"], hex16(bset));
    EXPECT_EQ(st["NoNewPrivs"], "1");

    // Ten frames the filter lets through and ten it does not.
    const frame pass = udp_frame("198.51.100.1", "198.51.100.2", 5000, 53, 100);
    const frame stop = udp_frame("198.51.100.1", "198.51.100.2", 5000, 9, 100);
    // Its first report says it captures: frames sent from then on are counted.
    std::vector<udp_datagram> got(1);
    ASSERT_TRUE(udp_recv(rx, got[0], 60000)) << "no report from the probe";
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(pcap_inject(inj, pass.data(), pass.size()), static_cast<int>(pass.size()));
        ASSERT_EQ(pcap_inject(inj, stop.data(), stop.size()), static_cast<int>(stop.size()));
    }
    // Reports until the frames are in one of them and two more came, as long as a busy machine takes.
    const long long passed = 10 * static_cast<long long>(pass.size());
    std::vector<timed_report> reports = parse_all(got);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (udp_datagram d; (reports.size() < 3 || totals_of(reports)["udp 53"] < passed) &&
                         std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(udp_recv(rx, d, 60000)) << "the probe stopped reporting";
        got.push_back(d);
        reports = parse_all(got);
    }
    pcap_close(inj);
    stop_program(p);
    EXPECT_EQ(p.result.err, "");
    ASSERT_GE(reports.size(), 3u);
    // From the instance's own port, unprivileged as the unit starts it.
    for (const udp_datagram &d : got)
        EXPECT_EQ(ntohs(d.from.sin_port), SOURCE_PORT);
    const std::map<std::string, long long> t = totals_of(reports);
    const long long want = 10 * static_cast<long long>(pass.size());
    EXPECT_EQ(t.count("udp 53") == 1 ? t.at("udp 53") : 0, want);
    EXPECT_EQ(t.count("udp 9"), 0u);
    EXPECT_EQ(t.count("host 198.51.100.1") == 1 ? t.at("host 198.51.100.1") : 0, want);
}

TEST_F(Package, RemovalLeavesOnlyTheSettingsAndPurgeLeavesNothing)
{
    const proc_result r = dpkg({"-r", "probe"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> left;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() && e.path().string().find((root / "var").string()) != 0)
            left.insert(e.path().string().substr(root.string().size()));
    std::set<std::string> settings = {"/etc/default/probe"};
    if (fs::exists(root / "etc/default/probecollect"))
        settings.insert("/etc/default/probecollect");
    EXPECT_EQ(left, settings);
    EXPECT_NE(dpkg({"-s", "probe"}).out.find("Status: deinstall ok config-files"), std::string::npos);

    const proc_result p = dpkg({"-P", "probe"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    left.clear();
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.path().string().find((root / "var").string()) != 0)
            left.insert(e.path().string());
    EXPECT_TRUE(left.empty()) << *left.begin();
}

} // namespace
