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

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "check/check.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"
#include "system.hpp"
#include "utf8.hpp"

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

// ---- reading the host --------------------------------------------------------

// ---- mounts ------------------------------------------------------------------

std::vector<Mount> read_mounts() {
    std::optional<std::string> text = read_file("/proc/self/mountinfo");
    return text ? parse_mountinfo(*text) : std::vector<Mount>{};
}

bool is_below(const std::string& path, const std::string& point) {
    if (point == "/") return true;
    return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

// The filesystem that holds `path`: the deepest mount at or above its real
// path, of those on its device when there are any (a mount stacked over a
// parent hides the deeper one below it); of mounts at one point, the last.
// nullopt, with `why`, when there is none.
std::optional<Mount> mount_of(const std::string& path, std::string* why) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        *why = path + ": " + absence(errno);
        return std::nullopt;
    }
    std::string resolved = real;
    std::free(real);
    struct stat st;
    if (stat(resolved.c_str(), &st) < 0) {
        *why = resolved + ": " + os_error(errno);
        return std::nullopt;
    }
    std::vector<Mount> mounts = read_mounts();
    std::optional<Mount> found;
    for (bool same_device : {true, false}) {
        for (const Mount& mount : mounts)
            if ((!same_device || mount.device == st.st_dev) && is_below(resolved, mount.point) &&
                (!found || mount.point.size() >= found->point.size()))
                found = mount;
        if (found) return found;
    }
    *why = "no mount of " + resolved + " in /proc/self/mountinfo";
    return found;
}

// ---- read-only queries ---------------------------------------------------------


// ---- probes --------------------------------------------------------------------

Finding tool_is_executable(const Row& row) {
    std::string path(row.subject);
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return fail(absence(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // For root one x bit will do, unless the filesystem is mounted noexec: access(2) knows both.
    if (access(path.c_str(), X_OK) < 0)
        return fail("not executable (mode " + mode_text(st.st_mode) + ", " + os_error(errno) + ")",
                    "chmod 755 " + path + ", or reinstall its package");
    return ok();
}

// The first directory of the chain that an account but root could change,
// with what to do about that very directory.
Finding directory_chain_is_safe(const Row& row) {
    std::optional<UnsafeDirectory> unsafe = unsafe_directory_chain(std::string(row.subject));
    if (!unsafe) return ok();
    const std::string& at = unsafe->path;
    switch (unsafe->fault) {
        case UnsafeDirectory::unexaminable: return fail(unsafe->message);
        case UnsafeDirectory::not_a_directory:
            return fail(unsafe->message,
                        "move it away and make " + at + " a directory: install -d -o root -g root -m 755 " + at);
        case UnsafeDirectory::not_roots:
        case UnsafeDirectory::writable: return fail(unsafe->message, "chown root:root " + at + " && chmod go-w " + at);
        case UnsafeDirectory::writable_through_acl:
            return fail(unsafe->message, "setfacl -b " + at + " (or take the write permission from its entries)");
    }
    return fail(unsafe->message);
}

// `gid` and every group that the account `name` is in, as a service that
// is started as it runs with them.
std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
    std::vector<gid_t> groups(16);
    int count = 16;
    while (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// What gives `name` the search permission on `at`, through the class that
// applies to it: a named user's ACL entry comes before any group's.
std::string search_fix(const std::string& at, const std::string& name, PermissionClass through, bool has_acl) {
    switch (through) {
        case PermissionClass::owner: return "chmod u+x " + at;
        case PermissionClass::named_user: return "setfacl -m u:" + name + ":rx " + at;
        case PermissionClass::group:
            return has_acl ? "setfacl -m u:" + name + ":rx " + at : "chmod g+x " + at;
        case PermissionClass::other: return "chmod o+x " + at;
    }
    return "chmod o+x " + at;
}

bool has_access_acl(const std::string& path) {
    return lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// "/", then each directory on the way down to the real path `path`.
std::vector<std::string> directories_down_to(const std::string& path) {
    std::vector<std::string> chain = {"/"};
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        if (slash == std::string::npos) {
            if (path.size() > 1) chain.push_back(path);
            return chain;
        }
        chain.push_back(path.substr(0, slash));
    }
}

// twins and nginx serve the homes, as accounts of their own: each must pass
// through /srv/ht and every directory above it, links resolved.
Finding homes_reachable_by(const Row& row) {
    std::string name(row.subject);
    std::optional<Account> account = account_named(name);
    if (!account) return ok("no such account");
    std::vector<gid_t> groups = groups_of(name, account->gid);
    char* real = realpath(std::string(layout::homes).c_str(), nullptr);
    if (!real) return fail(std::string(layout::homes) + ": " + absence(errno), "make it first (see above)");
    std::string path = real;
    std::free(real);
    for (const std::string& at : directories_down_to(path)) {
        struct stat st;
        SearchRight right;
        if (lstat(at.c_str(), &st) < 0) return fail("cannot check " + at + ": " + os_error(errno), "");
        if (int error = search_right(at, st, account->uid, groups, &right))
            return fail("cannot check " + at + ": " + os_error(error), "");
        if (!right.granted)
            return fail(at + " (owner " + account_name_or_id(st.st_uid) + ":" + group_name_or_id(st.st_gid) +
                            ", mode " + mode_text(st.st_mode) + ") does not let " + name +
                            " pass through, so it cannot serve the homes",
                        search_fix(at, name, right.through, has_access_acl(at)));
    }
    return ok();
}

Finding file_is_there(const Row& row) { return is_there_as(std::string(row.subject), S_IFREG); }

// export-tor opens valto, keys and each service's directory below
// /var/lib/tor-instances without following a link: the instance's account
// could point them at another tor's services. That account owns valto, so
// what stands at keys is mended with its rights, never by root by name.
Finding onion_keys_without_links(const Row& row) {
    std::string at(layout::tor_instances);
    for (const char* name : {"valto", "keys"}) {
        at += std::string("/") + name;
        struct stat st;
        if (lstat(at.c_str(), &st) < 0) return fail(at + ": " + absence(errno));
        std::string problem = S_ISLNK(st.st_mode)  ? at + " is a symbolic link, which export-tor does not follow"
                              : !S_ISDIR(st.st_mode) ? at + " is not a directory"
                                                     : "";
        if (problem.empty()) continue;
        if (name == std::string_view("valto")) return fail(problem);
        return fail(problem, "move it away as the instance's account, which owns the directory it is in "
                             "(runuser -u _tor-valto -- mv " + at + " " + at + ".old), then " + std::string(row.fix));
    }
    return ok();
}

// Requests make the lock directory when it is missing; one that stands
// there must be root's alone, or they stop before their first step.
Finding lock_directory_is_sound(const Row&) {
    struct stat st;
    if (lstat(lock_directory, &st) < 0)
        return errno == ENOENT ? ok("missing; the first request that takes a lock makes it") : fail(os_error(errno));
    std::optional<std::string> fault = lock_directory_fault(st);
    if (!fault) return ok();
    if (S_ISDIR(st.st_mode))
        return fail(*fault, std::string("chown root:root ") + lock_directory + " && chmod 700 " + lock_directory);
    return fail(*fault, std::string("rm ") + lock_directory + " (the next request makes it again)");
}

// ---- quotas ----------------------------------------------------------------------

bool has_user_quota_option(const std::string& options) {
    return mount_option(options, "usrquota") || mount_option(options, "quota") ||
           mount_option(options, "usrjquota") || mount_option(options, "uquota") ||
           mount_option(options, "uqnoenforce");
}

// Where edquota finds the user limits of `mount` while the kernel keeps no quota on.
std::string user_quota_file(const Mount& mount) {
    std::optional<std::string> journaled = mount_option(mount.options, "usrjquota");
    std::string name = journaled && !journaled->empty() ? *journaled : "aquota.user";
    return mount.point == "/" ? "/" + name : mount.point + "/" + name;
}

bool mentions(const std::string& path, std::string_view text) {
    std::optional<std::string> content = read_file(path.c_str());
    return content && content->find(text) != std::string::npos;
}

// quotaon needs the kernel's support for the format of aquota.user: quota_v2,
// built in, loaded (its functions are then among the kernel's symbols, with
// or without a module name after a tab) or loadable.
bool kernel_has_quota_format() {
    std::optional<std::string> symbols = read_file("/proc/kallsyms");
    if (symbols && (symbols->find(" v2_read_file_info\n") != std::string::npos ||
                    symbols->find(" v2_read_file_info\t") != std::string::npos))
        return true;
    utsname system;
    if (uname(&system) < 0) return false;
    std::string modules = std::string("/lib/modules/") + system.release + "/";
    return mentions(modules + "modules.builtin", "/quota_v2.ko") || mentions(modules + "modules.dep", "/quota_v2.ko");
}

std::string filesystem_text(const Mount& mount) {
    return "the filesystem at " + mount.point + " (" + mount.source + ")";
}

std::string quota_steps(const std::string& point) {
    return "quotacheck -cum " + point + " && quotaon -uv " + point;
}

// With quotas off the quota tools read the file themselves, and one they
// cannot read makes edquota say "Cannot open quotafile" and exit 0. What
// is wrong with it, in their words too, or nullopt.
std::optional<std::string> unreadable_quota_file(const std::string& file) {
    Fd fd(open_at(AT_FDCWD, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) < 0) return os_error(errno);
    std::string header(8, '\0');
    ssize_t n = S_ISREG(st.st_mode) ? retry([&] { return read(fd.fd, header.data(), header.size()); }) : 0;
    header.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const QuotaReport& report = quota_report_of_srv_ht();
    std::string said = report.made ? "" : " (" + report.why + ")";
    if (!S_ISREG(st.st_mode)) return "not a regular file" + said;
    if (!is_user_quota_header(header)) return "its header is not that of a user quota file" + said;
    if (!report.made) return report.why;
    return std::nullopt;
}

// Without user quotas edquota only says "No filesystems with quota
// detected." and exits 0, and every new account goes without limits.
Finding user_quotas_on(const Row& row) {
    std::string why;
    std::optional<Mount> mount = mount_of(std::string(row.subject), &why);
    if (!mount) return fail("cannot find its filesystem: " + why, "");
    int fd = open(mount->point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + mount->point + ": " + os_error(errno), "");
    Fd point(fd);
    dqinfo info;
    if (syscall(SYS_quotactl_fd, point.fd, QCMD(Q_GETINFO, USRQUOTA), 0, &info) == 0) return ok();
    const std::string& at = mount->point;
    if (!has_user_quota_option(mount->options))
        return fail(filesystem_text(*mount) + " is mounted without usrquota",
                    "add usrquota to the options of " + at + " in /etc/fstab, then mount -o remount " + at +
                        " && " + quota_steps(at));
    std::string file = user_quota_file(*mount);
    struct stat st;
    if (lstat(file.c_str(), &st) < 0)
        return fail(filesystem_text(*mount) + " has usrquota but no quota file (" + file + ": " +
                        absence(errno) + ")",
                    quota_steps(at));
    if (std::optional<std::string> fault = unreadable_quota_file(file))
        return fail("off, and the quota tools cannot read " + file + ": " + *fault + ", so edquota copies no limits",
                    "mv " + file + " " + file + ".broken && " + quota_steps(at) +
                        ", then set valto-quota's limits again (see below): the new file holds none");
    // Nothing on the host can turn them on then, and edquota copies the
    // limits all the same: that is all setup-user asks of it.
    if (!kernel_has_quota_format())
        return ok("limits are kept in " + file + ", but this kernel cannot enforce them (no quota format support)");
    return warn("off: the limits in " + file + " are not enforced", "quotaon -uv " + at);
}

}  // namespace

const QuotaReport& quota_report_of_srv_ht() {
    static QuotaReport report;
    static bool asked = false;
    if (asked) return report;
    asked = true;
    std::optional<Mount> mount = mount_of(std::string(layout::homes), &report.why);
    if (!mount) return report;
    const char* repquota = layout::repquota;
    int error = capture_tool(repquota, {"-u", "-v", "-n", "-O", "csv", mount->point}, &report.result);
    report.made = !error && report.result.status.success();
    if (!report.made) report.why = query_failure(repquota, error, report.result);
    return report;
}

std::optional<std::vector<QuotaLine>> quota_lines_of_srv_ht(std::source_location where) {
    const QuotaReport& report = quota_report_of_srv_ht();
    if (report.made) return quota_lines(report.result.out.view());
    std::string why;
    std::optional<Mount> mount = mount_of(std::string(layout::homes), &why);
    if (mount && !has_user_quota_option(mount->options)) return std::nullopt;
    fatal_stop("couldn't read the quotas of " + std::string(layout::homes) + ": " + report.why, where);
}

namespace {

// setup-user copies these limits to each new account (edquota -p).
Finding prototype_has_limits(const Row& row) {
    std::string name(row.subject);
    std::optional<Account> prototype = account_named(name);
    if (!prototype) return fail("no account " + name, "create it first (see above)");
    std::string why;
    std::optional<Mount> mount = mount_of(std::string(layout::homes), &why);
    if (!mount) return fail("cannot find the filesystem of /srv/ht: " + why, "");
    const QuotaReport& report = quota_report_of_srv_ht();
    if (!report.made) return fail(report.why, "turn on user quotas for " + mount->point + " first (see above)");
    if (!users_with_limits(report.result.out.view()).contains(prototype->uid))
        return fail("no limits on " + mount->point,
                    "setquota -u " + name + " BLOCK-SOFT BLOCK-HARD INODE-SOFT INODE-HARD " + mount->point +
                        " (block limits in KiB, 0 for none)");
    return ok();
}

// ---- room on /srv/ht -----------------------------------------------------------------

std::string share_free(unsigned long long available, unsigned long long total, const char* what) {
    return std::to_string(available) + " of its " + std::to_string(total) + " " + what + " free (" +
           std::to_string(available * 100 / total) + "%)";
}

// Every account writes to the one filesystem, so one that fills its blocks
// or its inodes stops every other; a tenth left is the warning. A
// filesystem that counts no inodes (f_files 0) has no limit on them.
Finding room_left(const Row& row) {
    struct statvfs fs;
    if (statvfs(std::string(row.subject).c_str(), &fs) < 0) return warn("cannot ask: " + os_error(errno), "");
    std::string short_of;
    if (fs.f_blocks > 0 && fs.f_bavail * 10 < fs.f_blocks) short_of = share_free(fs.f_bavail, fs.f_blocks, "blocks");
    if (fs.f_files > 0 && fs.f_favail * 10 < fs.f_files)
        short_of += (short_of.empty() ? "" : ", and ") + share_free(fs.f_favail, fs.f_files, "inodes");
    if (short_of.empty()) return ok();
    return warn(short_of + ", less than a tenth");
}

// ---- systemd -----------------------------------------------------------------------

// systemd's own test that it runs the system (sd_booted).
bool systemd_is_running() {
    struct stat st;
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// `systemctl show` of these properties, or the warning when systemd cannot
// be asked.
std::optional<Finding> ask_systemd(const std::string& unit, const std::string& properties, StepResult* shown) {
    if (!systemd_is_running()) return warn("systemd is not running here, so its units cannot be asked", "");
    int error = capture_tool(layout::systemctl, {"show", "--no-pager", "--property=" + properties, unit}, shown);
    if (error || !shown->status.success())
        return warn("cannot ask systemd: " + query_failure(layout::systemctl, error, *shown), "");
    return std::nullopt;
}

// The reload subcommands need the unit loaded, running and reloadable.
Finding unit_is_known(const Row& row) {
    std::string unit(row.subject);
    StepResult shown;
    if (auto unasked = ask_systemd(unit, "LoadState,ActiveState,CanReload", &shown)) return *unasked;
    std::string load = systemd_property(shown.out.view(), "LoadState");
    std::string active = systemd_property(shown.out.view(), "ActiveState");
    if (load == "not-found") return fail("not known to systemd");
    if (load == "masked") return fail("masked", "systemctl unmask " + unit);
    if (load != "loaded")
        return fail("load state " + (load.empty() ? "unknown" : load),
                    "see systemctl status " + unit + ", mend its unit file, then systemctl daemon-reload");
    if (active != "active" && active != "reloading" && active != "activating")
        return fail("not running (" + active + "), so reloading it fails",
                    "systemctl enable --now " + unit + ", or run prepare-host");
    if (systemd_property(shown.out.view(), "CanReload") != "yes")
        return warn("cannot be reloaded, so its reload fails", "give the unit an ExecReload= line");
    return ok();
}

// Debian's certbot renews the certificates from this timer; le-install only
// obtains them.
Finding timer_is_enabled(const Row& row) {
    StepResult shown;
    if (auto unasked = ask_systemd(std::string(row.subject), "LoadState,UnitFileState", &shown)) return *unasked;
    if (systemd_property(shown.out.view(), "LoadState") == "not-found")
        return warn("not known to systemd, so nothing renews the web certificates", "apt install certbot");
    std::string state = systemd_property(shown.out.view(), "UnitFileState");
    if (state != "enabled")
        return warn("not enabled (" + (state.empty() ? "unknown" : state) + "), so nothing renews the web certificates");
    return ok();
}

// ---- certbot ----------------------------------------------------------------------

constexpr std::string_view certbot_ini = "/etc/letsencrypt/cli.ini";
constexpr std::string_view default_acme_server = "https://acme-v02.api.letsencrypt.org/directory";

// certbot keeps the accounts of a server under accounts/HOST[:PORT]/PATH.
std::string accounts_directory(std::string_view server) {
    std::size_t scheme = server.find("://");
    if (scheme != std::string_view::npos) server.remove_prefix(scheme + 3);
    server = server.substr(0, server.find_first_of("?#"));
    return "/etc/letsencrypt/accounts/" + std::string(server);
}

// The ids of complete accounts stored in `directory`, sorted.
std::vector<std::string> stored_accounts(const std::string& directory) {
    std::vector<std::string> ids;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return ids;
    while (dirent* entry = readdir(dir)) {
        std::string id = entry->d_name;
        if (id.starts_with('.')) continue;
        bool complete = true;
        for (const char* file : {"/regr.json", "/private_key.json", "/meta.json"}) {
            struct stat st;
            complete = complete && stat((directory + "/" + id + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (complete) ids.push_back(id);
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Without an account le-install ends in certbot's e-mail prompt, and with
// several in its choice of one; either question meets end of file.
Finding certbot_has_account(const Row&) {
    // certbot's defaults without the file.
    std::string ini = read_file(std::string(certbot_ini).c_str()).value_or("");
    std::string server = certbot_setting(ini, "server");
    if (server.empty()) server = default_acme_server;
    std::string directory = accounts_directory(server);
    std::vector<std::string> ids = stored_accounts(directory);
    // certbot still takes an account made for Let's Encrypt's first API.
    if (ids.empty() && server == default_acme_server)
        ids = stored_accounts("/etc/letsencrypt/accounts/acme-v01.api.letsencrypt.org/directory");
    std::string chosen = certbot_setting(ini, "account");
    if (!chosen.empty()) {
        if (std::find(ids.begin(), ids.end(), chosen) != ids.end()) return ok();
        return fail(std::string(certbot_ini) + " names account " + chosen + ", which is not in " + directory);
    }
    if (ids.empty()) return fail("none for " + server + " in " + directory);
    if (ids.size() > 1) {
        std::string list;
        for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
        return fail(std::to_string(ids.size()) + " accounts for " + server + ", and certbot would ask which one",
                    "add \"account = ID\" (one of " + list + ") to " + std::string(certbot_ini));
    }
    return ok();
}

// ---- /proc -----------------------------------------------------------------------

// setup-user's password is on its command line, and so on sudo's.
Finding proc_hides_processes(const Row& row) {
    std::optional<Mount> proc;
    for (Mount& mount : read_mounts())
        if (mount.point == row.subject) proc = std::move(mount);
    if (!proc) return warn("not mounted");
    std::optional<std::string> hidepid = mount_option(proc->options, "hidepid");
    if (!hidepid || *hidepid == "0" || *hidepid == "off")
        return warn("no hidepid: every user can read the password on setup-user's command line");
    return ok();
}

// ---- PHP-FPM pools -------------------------------------------------------------

// The pools of every PHP version's php-fpm, from the files it includes.
std::vector<Pool> php_fpm_pools() {
    std::vector<Pool> pools;
    glob_t found;
    if (glob("/etc/php/*/fpm/pool.d/*.conf", 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            std::optional<std::string> text = read_file(found.gl_pathv[i]);
            if (!text) continue;
            for (Pool& pool : parse_pools(*text, found.gl_pathv[i])) pools.push_back(std::move(pool));
        }
    globfree(&found);
    return pools;
}

// What a pool's processes run as: its user, its group (the user's own when
// it names none) and the user's other groups, as php-fpm gives them.
struct Credentials {
    std::string user;
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

std::optional<Credentials> pool_credentials(const Pool& pool) {
    std::string user = pool_setting(pool, "user"), group_name = pool_setting(pool, "group");
    // php-fpm does not start a pool without a user it knows.
    std::optional<Account> account = user.empty() ? std::nullopt : account_named(user);
    if (!account) return std::nullopt;
    gid_t gid = account->gid;
    if (!group_name.empty()) {
        std::optional<Group> named = group_named(group_name);
        if (!named) return std::nullopt;
        gid = named->gid;
    }
    return Credentials{user, account->uid, groups_of(user, gid)};
}

bool named_account_is(const std::string& name, uid_t uid) {
    std::optional<Account> account = account_named(name);
    return account && account->uid == uid;
}

bool named_group_among(const std::string& name, const std::vector<gid_t>& groups) {
    std::optional<Group> group = group_named(name);
    return group && std::find(groups.begin(), groups.end(), group->gid) != groups.end();
}

// Whether `who` may connect to the socket that php-fpm makes for `panel`:
// listen.mode (0660 unless set) for its owner and group, listen.owner and
// listen.group (the owner's group when only the owner is set, root's when
// neither is); listen.acl_users and listen.acl_groups take their place when
// set.
bool may_connect(const Credentials& who, const Pool& panel) {
    std::string mode_setting = pool_setting(panel, "listen.mode");
    unsigned long mode = mode_setting.empty() ? 0660 : std::strtoul(mode_setting.c_str(), nullptr, 8);
    if (who.uid == 0 || (mode & 0002)) return true;
    std::string acl_users = pool_setting(panel, "listen.acl_users");
    std::string acl_groups = pool_setting(panel, "listen.acl_groups");
    if (!acl_users.empty() || !acl_groups.empty()) {
        for (std::string_view name : split(acl_users, ','))
            if (named_account_is(std::string(trimmed(name)), who.uid)) return true;
        for (std::string_view name : split(acl_groups, ','))
            if (named_group_among(std::string(trimmed(name)), who.groups)) return true;
        return false;
    }
    std::string owner = pool_setting(panel, "listen.owner"), group_name = pool_setting(panel, "listen.group");
    std::optional<Account> account = owner.empty() ? std::nullopt : account_named(owner);
    if (account && account->uid == who.uid) return mode & 0200;
    if (!group_name.empty()) return named_group_among(group_name, who.groups) && (mode & 0020);
    gid_t gid = account ? account->gid : 0;
    return std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end() && (mode & 0020);
}

// The php-fpm unit of a pool file /etc/php/VERSION/fpm/pool.d/NAME.conf.
std::string fpm_unit(const std::string& file) {
    std::string version = file.substr(9, file.find('/', 9) - 9);
    return "php" + version + "-fpm";
}

// Any other pool whose PHP may open the panel's socket can send the panel's
// pool a request of its own, and so run valtoadm with the panel's sudo rules.
Finding other_pools_cannot_open(const Row& row) {
    std::vector<Pool> pools = php_fpm_pools();
    auto is_panels = [&](const Pool& pool) { return pool_setting(pool, "listen") == row.subject; };
    auto panel = std::find_if(pools.begin(), pools.end(), is_panels);
    if (panel == pools.end()) return ok("no PHP-FPM pool listens on it");
    std::string pool_list, units;
    for (const Pool& pool : pools) {
        std::optional<Credentials> who = pool_credentials(pool);
        if (is_panels(pool) || !who || !may_connect(*who, *panel)) continue;
        pool_list += (pool_list.empty() ? "" : ", ") + pool.name + " in " + pool.file + " (as " + who->user + ")";
        if (units.find(" " + fpm_unit(pool.file)) == std::string::npos) units += " " + fpm_unit(pool.file);
    }
    if (pool_list.empty()) return ok();
    return warn("other pools run as accounts that may open it, so their PHP has the panel's sudo rights: " + pool_list,
                std::string(row.fix) + ", then systemctl reload" + units);
}

// ---- what prepare-host finds and leaves as it is --------------------------------

// The layout gives its accounts rights (twins the Gemini server's key,
// php-valto the panel's sudo rules) that whoever logs in as one would have.
Finding is_system_account(const Row& row) {
    std::optional<Account> account = account_named(row.subject);
    if (!account) return ok("no such account");
    std::string shell = account->shell.empty() ? "/bin/sh" : account->shell;
    for (std::string_view refusing : {"/usr/sbin/nologin", "/sbin/nologin", "/usr/bin/false", "/bin/false"})
        if (shell == refusing) return ok();
    return warn("a login account (UID " + std::to_string(account->uid) + ", shell " + shell + ", home " +
                account->home + "), not a system account without a login: whoever logs in as it gets what the "
                "layout gives it");
}

// A group with a regular group's id was made by hand or for people, and
// each of its members shares the group's rights on the hosting users' files.
Finding is_system_group(const Row& row) {
    std::optional<Group> group = group_named(row.subject);
    if (!group) return ok("no such group");
    // useradd's own default stands in for a missing file or setting.
    unsigned long gid_min = login_defs_number(read_file("/etc/login.defs").value_or(""), "GID_MIN").value_or(1000);
    if (group->gid < gid_min) return ok();
    std::string members;
    for (const std::string& member : group->members) members += (members.empty() ? "" : ", ") + member;
    return warn("not a system group (GID " + std::to_string(group->gid) + ", not below GID_MIN " +
                std::to_string(gid_min) + " of /etc/login.defs), so it may be a group of people rather than the "
                "hosting users' alone" + (members.empty() ? "" : " (members: " + members + ")"));
}

// ---- the table -----------------------------------------------------------------------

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
