// check's rows on the quotas of /srv/ht and the room left there.

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check/parsers.hpp"
#include "check/probes.hpp"
#include "formats.hpp"
#include "host/layout.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "system.hpp"

std::vector<Mount> read_mounts() {
    std::optional<std::string> text = read_file("/proc/self/mountinfo");
    return text ? parse_mountinfo(*text) : std::vector<Mount>{};
}

namespace {

bool is_below(const std::string& path, const std::string& point) {
    if (point == "/") return true;
    return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

// The filesystem that holds `path`: the deepest mount at or above its real
// path, of those on its device when there are any (a mount stacked over a
// parent hides the deeper one below it); of mounts at one point, the last.
struct MountOf {
    std::optional<Mount> mount;
    std::string why;  // when there is none
};

MountOf mount_of(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {std::nullopt, path + ": " + absence(errno)};
    std::string resolved = real;
    std::free(real);
    struct stat st;
    if (stat(resolved.c_str(), &st) < 0) return {std::nullopt, resolved + ": " + os_error(errno)};
    std::vector<Mount> mounts = read_mounts();
    std::optional<Mount> found;
    for (bool same_device : {true, false}) {
        for (const Mount& mount : mounts)
            if ((!same_device || mount.device == st.st_dev) && is_below(resolved, mount.point) &&
                (!found || mount.point.size() >= found->point.size()))
                found = mount;
        if (found) return {found, ""};
    }
    return {std::nullopt, "no mount of " + resolved + " in /proc/self/mountinfo"};
}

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

}  // namespace

// Without user quotas edquota only says "No filesystems with quota
// detected." and exits 0, and every new account goes without limits.
Finding user_quotas_on(const Row& row) {
    auto [mount, why] = mount_of(std::string(row.subject));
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

const QuotaReport& quota_report_of_srv_ht() {
    static QuotaReport report;
    static bool asked = false;
    if (asked) return report;
    asked = true;
    MountOf found = mount_of(std::string(layout::homes));
    const std::optional<Mount>& mount = found.mount;
    report.why = found.why;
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
    std::optional<Mount> mount = mount_of(std::string(layout::homes)).mount;
    if (mount && !has_user_quota_option(mount->options)) return std::nullopt;
    fatal_stop("couldn't read the quotas of " + std::string(layout::homes) + ": " + report.why, where);
}

// setup-user copies these limits to each new account (edquota -p).
Finding prototype_has_limits(const Row& row) {
    std::string name(row.subject);
    std::optional<Account> prototype = account_named(name);
    if (!prototype) return fail("no account " + name, "create it first (see above)");
    auto [mount, why] = mount_of(std::string(layout::homes));
    if (!mount) return fail("cannot find the filesystem of /srv/ht: " + why, "");
    const QuotaReport& report = quota_report_of_srv_ht();
    if (!report.made) return fail(report.why, "turn on user quotas for " + mount->point + " first (see above)");
    if (!users_with_limits(report.result.out.view()).contains(prototype->uid))
        return fail("no limits on " + mount->point,
                    "setquota -u " + name + " BLOCK-SOFT BLOCK-HARD INODE-SOFT INODE-HARD " + mount->point +
                        " (block limits in KiB, 0 for none)");
    return ok();
}

namespace {

std::string share_free(unsigned long long available, unsigned long long total, const char* what) {
    return std::to_string(available) + " of its " + std::to_string(total) + " " + what + " free (" +
           std::to_string(available * 100 / total) + "%)";
}

}  // namespace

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
