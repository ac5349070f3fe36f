// The host layout that the requests act on and check verifies, as the
// program states it: its fixed paths, accounts, groups, owners, modes and
// tools. The host's own declaration of it is dist/layout (a sysusers.d and
// a tmpfiles.d file, which the package installs); tests/unit/layout_test.cpp
// holds the two to each other, item by item.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace layout {

// Directories. The homes' base and every directory above the TLS
// directory are root's alone; below the tor instances' directory everything
// belongs to the instance's account.
inline constexpr std::string_view homes = "/srv/ht";
// Removed homes, each until emptied: root's alone, on the homes' file system.
inline constexpr std::string_view removals_name = ".removing";
inline constexpr std::string_view removals = "/srv/ht/.removing";
inline constexpr std::string_view skeleton = "/usr/local/share/valto/skel";
inline constexpr std::string_view twins_tls = "/var/local/twins/tls/";
inline constexpr std::string_view tor_instances = "/var/lib/tor-instances";
inline constexpr std::string_view onion_keys = "/var/lib/tor-instances/valto/keys/";
inline constexpr std::string_view torrc = "/etc/tor/instances/valto/torrc";
inline constexpr const char* lock_directory = "/run/valtoadm";

// Accounts and groups.
inline constexpr std::string_view hosting_group = "ht";
inline constexpr std::string_view twins = "twins";  // with a group of its own: owner of key and certificate
inline constexpr std::string_view panel_account = "php-valto";
inline constexpr std::string_view quota_prototype = "valto-quota";
inline constexpr std::string_view nginx_account = "www-data";  // Debian's nginx serves the homes as it

// The directories and the link of the declaration, in its order.
struct Directory {
    std::string_view path;
    mode_t mode;
    std::string_view owner, group;
};

inline constexpr Directory directories[] = {
    {lock_directory, 0700, "root", "root"},
    {homes, 0755, "root", "root"},
    {"/usr/local/share/valto", 0755, "root", "root"},
    {skeleton, 0755, "root", "root"},
    {"/usr/local/share/valto/skel/ht", 0755, "root", "root"},
    {"/var/local/twins", 0755, "root", "root"},
    {"/var/local/twins/tls", 0755, "root", "root"},
    {"/var/local/twins/capsule", 0755, "root", "root"},
};

struct Link {
    std::string_view path, target;
};

inline constexpr Link links[] = {{"/var/local/twins/capsule/users", homes}};

// The group, and the service accounts, each with a group of its own, no
// home and no login.
inline constexpr std::string_view groups[] = {hosting_group};
inline constexpr std::string_view service_accounts[] = {twins, panel_account, quota_prototype};
inline constexpr std::string_view service_home = "/nonexistent";
inline constexpr std::string_view service_shell = "/usr/sbin/nologin";

// Owners and modes of what the requests make.
inline constexpr mode_t home_mode = 0755;           // root:root, the user's ht/ below it
inline constexpr mode_t closed_home_mode = 0700;    // root:root, a suspended account's
inline constexpr mode_t key_mode = 0400;            // twins:twins, key and certificate
inline constexpr mode_t host_name_mode = 0440;      // php-valto:ht, an onion service's copied host name
inline constexpr mode_t lock_directory_mode = 0700; // root:root

// The tools, by absolute path.
inline constexpr const char* useradd = "/usr/sbin/useradd";
inline constexpr const char* chpasswd = "/usr/sbin/chpasswd";
inline constexpr const char* userdel = "/usr/sbin/userdel";
inline constexpr const char* edquota = "/usr/sbin/edquota";
inline constexpr const char* setquota = "/usr/sbin/setquota";
inline constexpr const char* usermod = "/usr/sbin/usermod";
inline constexpr const char* repquota = "/usr/sbin/repquota";
inline constexpr const char* chown = "/usr/bin/chown";
inline constexpr const char* chmod = "/usr/bin/chmod";
inline constexpr const char* systemctl = "/usr/bin/systemctl";
inline constexpr const char* openssl = "/usr/bin/openssl";
inline constexpr const char* certbot = "/usr/bin/certbot";

}  // namespace layout
