// check's rows on the services: their units, certbot, /proc and the
// PHP-FPM pools next to the panel's.

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check/parsers.hpp"
#include "check/probes.hpp"
#include "formats.hpp"
#include "host/layout.hpp"
#include "runner.hpp"
#include "system.hpp"

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
        if (!pool_list.empty()) pool_list.append(", ");
        pool_list.append(pool.name).append(" in ").append(pool.file).append(" (as ").append(who->user).append(")");
        std::string unit = fpm_unit(pool.file);
        if (units.find(" " + unit) == std::string::npos) units.append(" ").append(unit);
    }
    if (pool_list.empty()) return ok();
    return warn("other pools run as accounts that may open it, so their PHP has the panel's sudo rights: " + pool_list,
                std::string(row.fix) + ", then systemctl reload" + units);
}
