// Giving up every privilege once the capture is open (Linux credentials and capabilities).
#include "privdrop.h"

#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "common.h"

const char *kep_user = "nobody";

namespace {

// Root's identity without capabilities still owns root's files and can
// read or replace them, so an account of uid or gid 0 gives up too little.
void switch_account(const char *account)
{
    errno = 0;
    struct passwd *pw = getpwnam(account);
    if (pw == nullptr)
        fatal_error("can't give up privileges: no account \"%s\"", account);
    if (pw->pw_uid == 0 || pw->pw_gid == 0)
        fatal_error("can't give up privileges: account \"%s\" is privileged", account);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // Groups first: once the user has changed, the groups can no longer be.
    if (setgroups(0, nullptr) != 0)
        fatal_error("can't give up privileges: setgroups");
    if (setresgid(gid, gid, gid) != 0)
        fatal_error("can't give up privileges: setresgid");
    if (setresuid(uid, uid, uid) != 0)
        fatal_error("can't give up privileges: setresuid");
    if (setuid(0) != -1)
        fatal_error("can't give up privileges: root can still be regained");
    errno = 0;
}

void clear_capabilities()
{
    cap_t none = cap_init(); // every set empty
    if (none == nullptr)
        fatal_error("can't give up privileges: cap_init");
    if (cap_set_proc(none) != 0)
        fatal_error("can't give up privileges: cap_set_proc");
    cap_free(none);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0)
        fatal_error("can't give up privileges: PR_SET_NO_NEW_PRIVS");
}

} // namespace

void priv_drop(const char *account)
{
    if (setuid(getuid()) != 0)
        fatal_error("can't give up privileges: setuid");
    if (getuid() == 0)
        switch_account(account);
    clear_capabilities();
}
