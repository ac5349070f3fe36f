// valtoadm check: a preflight of the host layout the other subcommands rely
// on. On a half-prepared host several requests end with status 0 for work
// that did not happen (edquota without quota on /srv/ht, useradd without the
// skeleton's ht/), or stop half-way (no twins account for the key's owner,
// certbot asking for an e-mail); this finds those hosts beforehand.
//
// It changes nothing: it only looks at files, asks the passwd and group
// databases and runs read-only queries (systemctl show, repquota). It takes
// no request lock, so it never waits for a running request, and does not
// make the lock directory.
//
// One line per row on standard output:
//   STATUS ITEM[: PROBLEM[; fix: WHAT TO DO]]
// STATUS is "ok", "warn" or "FAIL", padded to six columns. An ok line may
// carry a note in place of the problem. Exit status 1 when a row failed.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "check/probes.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "host/needs.hpp"
#include "ops/ops.hpp"
#include "output.hpp"
#include "runner.hpp"

namespace {

std::string_view first_line(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::string query_failure(const char* program, int error, const StepResult& result) {
    if (error) return std::string("cannot run ") + program + ": " + os_error(error);
    if (result.overran) return overrun_text(program);
    std::string said(first_line(result.err.view()));
    return std::string(program) + " failed (" + status_text(result.status) + ")" + (said.empty() ? "" : ": " + said);
}

namespace {

// prepare_host_fixes: dist/prepare-host mends this row, and its fix says so.
constexpr bool by_prepare_host = true;

// The line of what a request needs says what the request would stop with.
constexpr Row row_of(const Need& need) {
    return {need.kind, need.subject, nullptr, need.fix, need.prepare_host_fixes, nullptr, &need};
}

constexpr Row rows[] = {
    {"tool", layout::useradd, tool_is_executable, "apt install passwd", by_prepare_host},
    {"tool", layout::chpasswd, tool_is_executable, "apt install passwd", by_prepare_host},
    {"tool", layout::chown, tool_is_executable, "apt install coreutils"},
    {"tool", layout::chmod, tool_is_executable, "apt install coreutils"},
    {"tool", layout::edquota, tool_is_executable, "apt install quota", by_prepare_host},
    {"tool", layout::userdel, tool_is_executable, "apt install passwd", by_prepare_host},
    {"tool", layout::setquota, tool_is_executable, "apt install quota", by_prepare_host},
    {"tool", layout::usermod, tool_is_executable, "apt install passwd", by_prepare_host},
    {"tool", layout::systemctl, tool_is_executable, "apt install systemd"},
    {"tool", layout::openssl, tool_is_executable, "apt install openssl", by_prepare_host},
    {"tool", layout::certbot, tool_is_executable, "apt install certbot python3-certbot-nginx", by_prepare_host},
    row_of(needs::hosting_group),
    row_of(needs::twins),
    row_of(needs::panel_account),
    row_of(needs::quota_prototype),
    // prepare-host leaves a group or account it finds as it is, and warns
    // in these rows' words.
    {"system group", layout::hosting_group, is_system_group,
     "if it is another group than the hosting users', rename it before the first setup-user (groupmod --new-name "
     "NEW ht) and run prepare-host again, which makes a system group ht"},
    {"system account", layout::twins, is_system_account,
     "give whoever uses it an account of their own, then usermod --shell /usr/sbin/nologin --lock twins"},
    {"system account", layout::panel_account, is_system_account,
     "give whoever uses it an account of their own, then usermod --shell /usr/sbin/nologin --lock php-valto"},
    {"system account", layout::quota_prototype, is_system_account,
     "give whoever uses it an account of their own, then usermod --shell /usr/sbin/nologin --lock valto-quota"},
    {"directory", layout::homes, directory_chain_is_safe, "install -d -o root -g root -m 755 /srv/ht", by_prepare_host},
    {"homes reachable by", layout::twins, homes_reachable_by, ""},
    {"homes reachable by", layout::nginx_account, homes_reachable_by, ""},
    row_of(needs::skeleton),
    {"user quotas on", layout::homes, user_quotas_on, ""},
    {"quota limits of", layout::quota_prototype, prototype_has_limits, "", by_prepare_host},
    {"free space on", layout::homes, room_left,
     "see which homes hold most (du -xs /srv/ht/*, and du -xs --inodes /srv/ht/* for the inodes), then free room "
     "there, lower those accounts' limits (setquota), or grow the filesystem"},
    {"account tool lock", "", nullptr, "", false, account_tool_locks},
    {"hosting account", "", nullptr, "", false, hosting_accounts},
    {"leftover home", "", nullptr, "", false, leftover_homes},
    {"unfinished removal", "", nullptr, "", false, unfinished_removals},
    {"unfinished copy", "", nullptr, "", false, unfinished_copies},
    {"directory", layout::twins_tls, directory_chain_is_safe,
     "install -d -o root -g root -m 755 /var/local/twins/tls", by_prepare_host},
    {"key and certificate", "", nullptr, "", false, gemini_pairs},
    {"lock directory", lock_directory, lock_directory_is_sound, ""},
    {"request lock", "", nullptr, "", false, request_locks},
    {"tor instance", layout::torrc, file_is_there, "apt install tor && tor-instance-create valto",
     by_prepare_host},
    {"directory", layout::onion_keys, onion_keys_without_links,
     "after tor-instance-create valto, make it as the instance's account, which owns the directory it goes in: "
     "runuser -u _tor-valto -- install -d -m 00700 /var/lib/tor-instances/valto/keys, and give each onion service a "
     "HiddenServiceDir /var/lib/tor-instances/valto/keys/NAME line and a HiddenServicePort line in "
     "/etc/tor/instances/valto/torrc",
     by_prepare_host},
    {"unit", "nginx", unit_is_known, "apt install nginx", by_prepare_host},
    {"unit", "tor@valto", unit_is_known, "apt install tor && tor-instance-create valto", by_prepare_host},
    {"unit", "twins", unit_is_known,
     "no Debian package has it: write the Gemini server's unit /etc/systemd/system/twins.service, with an "
     "ExecReload= line, then systemctl daemon-reload && systemctl enable --now twins",
     by_prepare_host},
    {"timer", "certbot.timer", timer_is_enabled, "systemctl enable --now certbot.timer"},
    {"certbot account", "", certbot_has_account, "certbot register --agree-tos --email ADDRESS", by_prepare_host},
    {"mount", "/proc", proc_hides_processes,
     "mount -o remount,hidepid=invisible /proc, and give /proc the same option in /etc/fstab", by_prepare_host},
    {"panel socket", "/run/php/valto-pool.sock", other_pools_cannot_open,
     "disable each (rename its file so that the name no longer ends in .conf) or run it as an account that "
     "cannot open the socket"},
};

std::string_view status_word(Status status) {
    switch (status) {
        case Status::ok: return "ok    ";
        case Status::warn: return "warn  ";
        case Status::fail: return "FAIL  ";
    }
    return "FAIL  ";
}

std::string text_of(const Row& row, std::string_view subject, const Finding& finding) {
    return line_text(row.kind, subject, finding, row.fix, row.prepare_host_fixes);
}

std::vector<Line> lines_of(const Row& row) {
    if (row.survey) return row.survey(row);
    if (row.need) return {{std::string(row.subject), row.need->probe(row.subject)}};
    return {{std::string(row.subject), row.probe(row)}};
}

}  // namespace

void check(CommandLine&) {
    bool failed = false;
    for (const Row& row : rows) {
        for (const Line& line : lines_of(row)) {
            failed = failed || line.finding.status == Status::fail;
            out_write(std::string(status_word(line.finding.status)) + text_of(row, line.subject, line.finding) + "\n");
        }
    }
    if (failed) {
        out_flush_at_exit();
        std::exit(1);
    }
}
