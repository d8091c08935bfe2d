// Giving up privileges, in a forked child: afterwards root and capture rights cannot be had back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "netns.h"
#include "privdrop.h"

namespace {

// What the child found wrong, as its exit status.
enum check {
    ALL_GOOD = 0,
    FATAL = 1, // priv_drop ended the child through fatal_error
    // These count up from 2 to NEW_PRIVS_ALLOWED at 9. The last test uses 10, 11 and 12 for a
    // set-up that failed, so those cannot be mistaken for a finding.
    WRONG_UID,
    WRONG_GID,
    HAS_GROUPS,
    REGAINED_ROOT_UID,
    REGAINED_ROOT_GID,
    OPENED_PACKET_SOCKET,
    HAS_CAPABILITIES,
    NEW_PRIVS_ALLOWED,
};

const char *describe(int status)
{
    switch (status) {
    case ALL_GOOD: return "all good";
    case FATAL: return "fatal_error";
    case WRONG_UID: return "user ids are not the account's";
    case WRONG_GID: return "group ids are not the account's";
    case HAS_GROUPS: return "supplementary groups remain";
    case REGAINED_ROOT_UID: return "setuid(0) succeeded";
    case REGAINED_ROOT_GID: return "setgid(0) succeeded";
    case OPENED_PACKET_SOCKET: return "a packet socket could still be opened";
    case HAS_CAPABILITIES: return "a capability set is not empty";
    case NEW_PRIVS_ALLOWED: return "exec could still gain privileges";
    default: return "unexpected status";
    }
}

// Reads the kernel's own view of the calling process. The bounding set (CapBnd) is left out
// because it limits what can be gained and grants nothing itself.
bool capability_sets_empty()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    int seen = 0;
    while (std::getline(f, line)) {
        for (const char *k : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
            if (line.rfind(k, 0) == 0) {
                seen++;
                // The values are hexadecimal masks, so a character other than 0 or a blank after
                // the key means some capability is still held.
                if (line.find_first_not_of("0\t ", std::string(k).size()) != std::string::npos)
                    return false;
            }
        }
    }
    // All four lines must have been found. If the file cannot be opened, seen stays 0 and the
    // answer is false, not an empty set.
    return seen == 4;
}

// Runs priv_drop(account) in a child and checks the result there.
int drop_in_child(const char *account, std::string *err)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // fatal_error's message has to reach the parent, so stderr becomes the pipe before
        // priv_drop runs.
        dup2(p[1], 2);
        priv_drop(account);
        struct passwd *pw = getpwnam(account);
        // The saved ids matter as much as the other two: a saved uid of 0 would let the process
        // switch back to root.
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        if (pw == nullptr || r != pw->pw_uid || e != pw->pw_uid || s != pw->pw_uid)
            _exit(WRONG_UID);
        if (rg != pw->pw_gid || eg != pw->pw_gid || sg != pw->pw_gid)
            _exit(WRONG_GID);
        // With a size of 0, getgroups returns the number of groups and writes nothing.
        if (getgroups(0, nullptr) != 0)
            _exit(HAS_GROUPS);
        // Failure alone is not enough here. It must be EPERM, so a call that failed for another
        // reason does not count as a refusal.
        if (setuid(0) == 0 || errno != EPERM)
            _exit(REGAINED_ROOT_UID);
        if (setgid(0) == 0 || errno != EPERM)
            _exit(REGAINED_ROOT_GID);
        int s_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (s_fd >= 0 || errno != EPERM)
            _exit(OPENED_PACKET_SOCKET);
        if (!capability_sets_empty())
            _exit(HAS_CAPABILITIES);
        // The flag reads 1 once set. From then on execve grants nothing through set-user-ID bits
        // or file capabilities, and the flag cannot be cleared.
        if (prctl(PR_GET_NO_NEW_PRIVS, 0L, 0L, 0L, 0L) != 1)
            _exit(NEW_PRIVS_ALLOWED);
        // _exit leaves out the exit handlers and stdio buffers copied from the parent at fork, so
        // the test program's output is not written twice.
        _exit(ALL_GOOD);
    }
    // While the parent holds a write end, read would not report end of file and the loop below
    // would hang.
    close(p[1]);
    char buf[512];
    ssize_t n;
    // Drained before waitpid, so a child that writes more than the pipe holds cannot block while
    // the parent waits for it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        err->append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(PrivDrop, RootBecomesTheAccountAndCannotComeBack)
{
    REQUIRE_ROOT();
    for (const char *account : {"nobody", "daemon"}) {
        // An account this system lacks is passed over, since priv_drop would refuse it.
        if (getpwnam(account) == nullptr)
            continue;
        std::string err;
        int status = drop_in_child(account, &err);
        EXPECT_EQ(status, ALL_GOOD) << account << ": " << describe(status) << " " << err;
        EXPECT_EQ(err, "");
    }
}

TEST(PrivDrop, AccountsThatGiveUpTooLittleAreRefused)
{
    REQUIRE_ROOT();
    struct row {
        const char *account;
        const char *message;
    };
    const row rows[] = {
        {"no-such-account", "can't give up privileges: no account \"no-such-account\"\n"},
        {"root", "can't give up privileges: account \"root\" is privileged\n"},
    };
    for (const row &r : rows) {
        std::string err;
        EXPECT_EQ(drop_in_child(r.account, &err), FATAL) << r.account;
        // Guards the subtraction below: with a shorter err it would wrap around and substr would
        // throw. Comparing just the tail leaves room for whatever precedes the message.
        ASSERT_GE(err.size(), std::string(r.message).size()) << err;
        EXPECT_EQ(err.substr(err.size() - std::string(r.message).size()), r.message);
    }
}

TEST(PrivDrop, OrdinaryUserWithACapabilityKeepsItselfAndLosesIt)
{
    // The probe started by an ordinary user that holds the right to capture
    // (a capability given to the program file, say): it stays that user and
    // loses the capability. Set up from root in the child: keep the
    // capabilities across the change of user, then raise CAP_NET_RAW.
    REQUIRE_ROOT();
    struct passwd *pw = getpwnam("daemon");
    if (pw == nullptr)
        pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        // The order counts. Without PR_SET_KEEPCAPS first, the kernel empties the permitted set
        // when the last uid leaves 0, and the groups must change while the process is still root.
        if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(10);
        cap_t c = cap_init();
        const cap_value_t raw[] = {CAP_NET_RAW};
        // Leaving uid 0 cleared the effective set even though the permitted one was kept, so
        // CAP_NET_RAW is raised in both. cap_init starts empty, so the other capabilities go.
        if (c == nullptr || cap_set_flag(c, CAP_PERMITTED, 1, raw, CAP_SET) != 0 ||
            cap_set_flag(c, CAP_EFFECTIVE, 1, raw, CAP_SET) != 0 || cap_set_proc(c) != 0)
            _exit(11);
        cap_free(c);
        // The counter-check: unless a packet socket opens now, the refusal after priv_drop would
        // prove nothing.
        int before = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (before < 0)
            _exit(12); // the set-up did not give the right to capture
        close(before);

        // Where daemon exists, the account named here differs from the current user, so the uid
        // check below shows that the name is not followed.
        priv_drop("nobody");
        if (getuid() != uid || geteuid() != uid)
            _exit(WRONG_UID);
        if (socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)) >= 0)
            _exit(OPENED_PACKET_SOCKET);
        if (!capability_sets_empty())
            _exit(HAS_CAPABILITIES);
        _exit(ALL_GOOD);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), ALL_GOOD) << describe(WEXITSTATUS(wstatus));
}

} // namespace
