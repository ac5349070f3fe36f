// An account's weeks: suspended and resumed, its quota changed. What a
// suspended account is, the host itself says: its password locked, the
// account expired and its home closed to every other account; valtoadm
// keeps no record of it.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "check/check.hpp"
#include "host/hosting.hpp"
#include "ops/ops.hpp"
#include "ops/removal.hpp"
#include "rules.hpp"
#include "runner.hpp"

namespace {

std::string username_argument(const CommandLine& command) {
    std::string username = take_argument(command, 2);
    if (auto refusal = username_refusal(username)) refuse(*refusal);
    return username;
}

}  // namespace

// No login from now on, by password or key (PAM's account check refuses an
// expired account, cron and su too), no process left, and nothing of the
// home served. Only the home's top changes mode: nothing the user owns is
// touched.
void suspend_account(const HostingAccount& account, bool home_is_there) {
    run_step(layout::usermod, {"--lock", "--expiredate", "1", account.name}, "failed to execute process",
             Success::exit_zero_and_silent);
    end_processes(account.uid, account.gid, account.name);
    if (home_is_there)
        run_step(layout::chmod, {mode_text(layout::closed_home_mode, 3), home_path(account.name)},
                 "Failed to chmod /srv/ht/<username> to 700");
}

void suspend_user(CommandLine& command) {
    std::string username = username_argument(command);
    Fd lock = lock_area("srv-ht");
    suspend_account(hosting_account(username, true), true);
}

// The home opens before the login does, the reverse of a suspension.
// usermod refuses to unlock a password that would then be empty, and says
// so on its standard error with exit status 0, as it says every refusal
// that is not an error of its own: its step wants silence too, and check
// then names set-password as the fix.
void resume_user(CommandLine& command) {
    std::string username = username_argument(command);
    Fd lock = lock_area("srv-ht");
    HostingAccount account = hosting_account(username, true);
    run_step(layout::chmod, {mode_text(layout::home_mode, 3), home_path(account.name)},
             "Failed to chmod /srv/ht/<username> to 755");
    run_step(layout::usermod, {"--unlock", "--expiredate", "", account.name}, "failed to execute process",
             Success::exit_zero_and_silent);
}

// Block limits only: the hard limit a tenth over the soft one, as the
// prototype's default has it, and the account's inode limits as they are.
void set_quota(CommandLine& command) {
    std::string username = take_argument(command, 2);
    std::string mebibytes = take_argument(command, 3);
    if (auto refusal = username_refusal(username)) refuse(*refusal);
    if (auto refusal = quota_refusal(mebibytes)) refuse(*refusal);
    Fd lock = lock_area("srv-ht");
    HostingAccount account = hosting_account(username, true);
    const unsigned long long soft = *quota_mebibytes(mebibytes) * 1024ULL, hard = soft + (soft + 9) / 10;
    unsigned long long inode_soft = 0, inode_hard = 0;
    if (std::optional<std::vector<QuotaLine>> lines = quota_lines_of_srv_ht())
        for (const QuotaLine& line : *lines)
            if (line.uid == account.uid) inode_soft = line.inodes_soft, inode_hard = line.inodes_hard;
    run_step(layout::setquota,
             {"-u", account.name, std::to_string(soft), std::to_string(hard), std::to_string(inode_soft),
              std::to_string(inode_hard), "-a"},
             "failed to execute process");
}
