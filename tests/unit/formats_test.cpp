// The parsers of check on text as this machine's kernel, tools and packages
// write it.
#include "check/parsers.hpp"
#include "formats.hpp"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Reads a whole sample file from the directory that the VALTOADM_UNIT_SAMPLES compile definition
// names. A function that returns a value cannot use ASSERT_*, so a file that does not open only
// marks the test failed. The function then goes on and returns an empty string, and the caller
// must still check what the parser made of it.
std::string sample(const std::string& name) {
    // Binary mode hands the parser the bytes exactly as stored, with no line-ending translation.
    std::ifstream file(std::string(VALTOADM_UNIT_SAMPLES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// ---- /proc/self/mountinfo --------------------------------------------------------

struct MountCase {
    // The rows leave out the final line feed, so each one also checks a last line that ends with
    // the text.
    std::string line;
    // nullopt means that the parser must return no mount at all for the line, not one with empty
    // fields.
    std::optional<Mount> expected;
};

// Builds an expected Mount from the major and minor numbers as they stand in the line, so "7:2"
// becomes mount(7, 2, ...). The last three arguments are all strings and go into the braces by
// position: swapping two of them still compiles and only shows as a failing case.
Mount mount(unsigned major, unsigned minor, std::string point, std::string source, std::string options) {
    return {makedev(major, minor), std::move(point), std::move(source), std::move(options)};
}

// In the first row, 0:21 is the device, /proc the point and rw,relatime the mount's own options.
// After the "-" come the file system type, the source and the super options. The two option lists
// are joined by a comma in that order and repeats are kept, which gives "rw,relatime,rw".
TEST(Mountinfo, LinesGiveDevicePointSourceAndBothOptionLists) {
    const MountCase cases[] = {
        {"22 28 0:21 / /proc rw,relatime - proc proc rw", mount(0, 21, "/proc", "proc", "rw,relatime,rw")},
        {"617 584 0:203 / /proc rw,relatime - proc proc rw,hidepid=invisible",
         mount(0, 203, "/proc", "proc", "rw,relatime,rw,hidepid=invisible")},
        {"206 182 7:2 / /srv/ht rw,relatime - ext4 /dev/loop2 rw,quota,usrquota",
         mount(7, 2, "/srv/ht", "/dev/loop2", "rw,relatime,rw,quota,usrquota")},
        {"31 28 259:3 / /srv rw,nosuid,nodev - ext4 /dev/nvme0n1p3 rw",
         mount(259, 3, "/srv", "/dev/nvme0n1p3", "rw,nosuid,nodev,rw")},
        // Optional fields, none to several, stand between the options and "-".
        {"204 182 0:55 / /srv/a rw,relatime shared:45 - tmpfs none rw", mount(0, 55, "/srv/a", "none", "rw,relatime,rw")},
        {"205 182 0:55 / /srv/b rw,relatime shared:56 master:45 - tmpfs none rw",
         mount(0, 55, "/srv/b", "none", "rw,relatime,rw")},
        // Space, tab, line feed and backslash come as octal escapes.
        {"604 581 0:197 / /srv/a\\040dir rw,relatime - tmpfs my\\040src\\134x rw,size=1024k,mode=755",
         mount(0, 197, "/srv/a dir", "my src\\x", "rw,relatime,rw,size=1024k,mode=755")},
        {"613 604 0:201 / /srv/a\\040dir/t\\011b rw,relatime - tmpfs x\\012y rw",
         mount(0, 201, "/srv/a dir/t\tb", "x\ny", "rw,relatime,rw")},
        {"614 581 0:202 / /srv/end\\040 rw,relatime - tmpfs none rw", mount(0, 202, "/srv/end ", "none", "rw,relatime,rw")},
        // A bind mount's root is the directory bound, not its point.
        {"702 581 253:1 /srv/ht/alice /mnt rw,relatime - ext4 /dev/mapper/vg-root rw",
         mount(253, 1, "/mnt", "/dev/mapper/vg-root", "rw,relatime,rw")},
        // Not mounts: cut short, without the "-", without super options, a bad device.
        {"", std::nullopt},
        {"22 28 0:21 / /proc rw,relatime proc proc rw", std::nullopt},
        {"22 28 0:21 / /proc rw,relatime shared:1 proc proc rw", std::nullopt},
        {"22 28 0:21 / /proc rw,relatime shared:1 - proc proc", std::nullopt},
        {"22 28 0.21 / /proc rw,relatime - proc proc rw", std::nullopt},
    };
    for (const MountCase& c : cases) {
        std::vector<Mount> got = parse_mountinfo(c.line);
        SCOPED_TRACE(c.line);
        // Has to be an ASSERT, since got[0] is read below and an empty vector has no such element.
        // A wrong count ends the whole test, so the rows after it do not run.
        ASSERT_EQ(got.size(), c.expected ? 1u : 0u);
        if (!c.expected) continue;
        // Fields are compared one by one, so a failure shows which of them was misread.
        EXPECT_EQ(got[0].device, c.expected->device);
        EXPECT_EQ(got[0].point, c.expected->point);
        EXPECT_EQ(got[0].source, c.expected->source);
        EXPECT_EQ(got[0].options, c.expected->options);
    }
}

// The unreadable line stands between good ones, so a parser that stopped at the first bad line
// would return one mount instead of three.
TEST(Mountinfo, KeepsTheKernelsOrderAndPassesOverWhatIsNotAMount) {
    std::vector<Mount> got = parse_mountinfo(
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "garbage\n"
        "206 182 7:2 / /srv/ht rw,relatime - ext4 /dev/loop2 rw,quota,usrquota\n"
        "617 584 0:203 / /proc rw,relatime - proc proc rw,hidepid=invisible\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].point, "/proc");
    EXPECT_EQ(got[1].point, "/srv/ht");
    // Both the first and the last mount have /proc as their point, and only the options tell them
    // apart. Merging mounts by point or reversing the list would fail here.
    EXPECT_EQ(got[2].options, "rw,relatime,rw,hidepid=invisible");
}

// mount_option has three kinds of answer: nullopt when the name is absent, an empty string for a
// bare name or for "name=" with nothing after it, and otherwise the value. Names must match from
// comma to comma, so "usrquota" does not answer for "quota". When a name occurs twice the first
// one counts: "hidepid=2,hidepid=invisible" gives "2".
TEST(MountOptions, NameOrNameWithValueAndNothingThatOnlyBeginsSo) {
    const struct {
        std::string options, name;
        // Optional, because an option that is set without a value must stay distinct from one that
        // is not there.
        std::optional<std::string> expected;
    } cases[] = {
        {"rw,relatime,rw,hidepid=invisible", "hidepid", "invisible"},
        {"rw,relatime,rw,hidepid=invisible", "rw", ""},
        {"rw,relatime,rw", "hidepid", std::nullopt},
        {"rw,relatime,rw,hidepidx=2", "hidepid", std::nullopt},
        {"rw,relatime,rw,quota,usrquota", "usrquota", ""},
        {"rw,relatime,rw,usrquota", "quota", std::nullopt},
        {"rw,usrjquota=aquota.user,jqfmt=vfsv1", "usrjquota", "aquota.user"},
        {"rw,usrjquota=,jqfmt=vfsv1", "usrjquota", ""},
        {"rw,size=1024k,mode=755", "mode", "755"},
        {"hidepid=2,hidepid=invisible", "hidepid", "2"},
        {"", "rw", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mount_option(c.options, c.name), c.expected) << c.options << " " << c.name;
}

// ---- repquota -u -v -n -O csv --------------------------------------------------------

// From an ext4 image mounted with usrquota, after setquota gave 1001 to 1004
// one limit each, 60000 all four, and 1005 limits that were taken back.
constexpr const char* repquota_report =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,FileSoftLimit,"
    "FileHardLimit,FileGrace\n"
    "#0,ok,ok,13,0,0,,2,0,0,\n"
    "#1001,ok,ok,0,100,0,,0,0,0,\n"
    "#1002,ok,ok,0,0,200,,0,0,0,\n"
    "#1003,ok,ok,0,0,0,,0,10,0,\n"
    "#1004,ok,ok,0,0,0,,0,0,20,\n"
    "#60000,ok,ok,0,5120,10240,,0,1000,2000,\n";

// The limits are columns 5, 6, 9 and 10, and users 1001 to 1004 each have a number above zero in a
// different one of them. User 0 has 13 blocks and 2 files in use but four zero limits, so it stays
// out. A row cut off after its fifth column is dropped, although the 100 in it is a limit.
TEST(Repquota, AnyOfTheFourLimitsCountsAndUsageDoesNot) {
    const struct {
        std::string report;
        // A set, so the order in which the report lists the users plays no part in the comparison.
        std::unordered_set<uid_t> expected;
    } cases[] = {
        {repquota_report, {1001, 1002, 1003, 1004, 60000}},
        {"", {}},
        {"User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,FileSoftLimit,"
         "FileHardLimit,FileGrace\n",
         {}},
        // Without -n the user is a name, which the report is not asked for.
        {"root,ok,ok,13,0,0,,2,0,0,\nalice,ok,ok,0,100,0,,0,0,0,\n", {}},
        // Over a soft limit, with its status and grace time.
        {"#1001,+-,ok,120,100,200,6days,0,0,0,\n", {1001}},
        {"#1001,ok,ok,0,100\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(users_with_limits(c.report), c.expected) << c.report;
}

// ---- /proc/sysvipc -------------------------------------------------------------------

// As this machine's kernel writes the three lists, with objects of root and
// of 65534 (nobody) and one that nobody created and then gave to root.
constexpr const char* sysvipc_shm =
    "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime"
    "      dtime      ctime                   rss                  swap\n"
    "1892453217          0   644                  4096    99     0      0     0     0     0     0          0"
    "          0 1798938192                     0                     0\n"
    "         0      32769   600                 65536   101     0      0 65534 65534 65534 65534          0"
    "          0 1798938192                     0                     0\n"
    "-174355166      65538  1600                  4096   102     0      1     0     0 65534 65534          0"
    "          0 1798938192                  4096                     0\n";
constexpr const char* sysvipc_msg =
    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime"
    "      ctime\n"
    "-1737545660          0   644           0          0     0     0 65534 65534 65534 65534          0          0"
    " 1798938192\n";
constexpr const char* sysvipc_sem =
    "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"
    "-1726897727          7   644          2     0     0     0     0          0 1798938192\n"
    "-1726897728          8   600          1 65534     0     0     0          0 1798938192\n";

TEST(Sysvipc, ObjectsOwnedOrCreatedByTheUserIdByTheirHeadersColumns) {
    const struct {
        std::string text, id_column;
        uid_t uid;
        std::vector<int> expected;
    } cases[] = {
        {sysvipc_shm, "shmid", 65534, {32769, 65538}},
        {sysvipc_shm, "shmid", 0, {0, 65538}},
        {sysvipc_shm, "shmid", 1000, {}},
        {sysvipc_msg, "msqid", 65534, {0}},
        // The semaphores' uid column is the fifth, not the eighth.
        {sysvipc_sem, "semid", 65534, {8}},
        {sysvipc_sem, "semid", 0, {7, 8}},
        // Only the header names the id column.
        {sysvipc_sem, "shmid", 0, {}},
        // No objects, or not even a header.
        {"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime\n", "msqid", 0,
         {}},
        {"", "shmid", 0, {}},
        // A line cut short, or a number that is not one.
        {"key shmid uid cuid\n5 17 1000\n6 x 1000 1000\n7 18 1000x 0\n", "shmid", 1000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sysvipc_ids_of(c.text, c.id_column, c.uid), c.expected) << c.text;
}

// ---- systemctl show -----------------------------------------------------------------

// systemctl show --no-pager --property=... in a booted box: a unit, a unit it
// does not know, a timer and a unit with two ExecReload= lines.
constexpr const char* systemctl_show =
    "LoadState=loaded\n"
    "ActiveState=inactive\n"
    "CanReload=yes\n";
// ActiveState reads "inactive" here just as it does for the loaded unit above, so that property
// alone cannot tell an unknown unit from a stopped one.
constexpr const char* systemctl_show_unknown =
    "LoadState=not-found\n"
    "ActiveState=inactive\n"
    "CanReload=no\n";
// Holds a property with an empty value and lacks ActiveState altogether. The lookups below expect
// an empty string for both.
constexpr const char* systemctl_show_timer =
    "LoadState=not-found\n"
    "UnitFileState=\n";
// The text ends without a line feed, so finding LoadState means reading an unterminated last line.
// The ExecReload values contain "status=" and other equals signs of their own, which must not be
// taken for properties.
constexpr const char* systemctl_show_ssh =
    "ExecMainStatus=0\n"
    "ExecReload={ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -t ; ignore_errors=no ; start_time=[n/a] ; "
    "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
    "ExecReload={ path=/bin/kill ; argv[]=/bin/kill -HUP $MAINPID ; ignore_errors=no ; start_time=[n/a] ; "
    "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
    "Environment=LANG=C.UTF-8\n"
    "Names=ssh.service sshd.service\n"
    "Description=OpenBSD Secure Shell server\n"
    "LoadState=loaded";

// A name must fill the line from its start to the first equals sign, and the rest is the value, so
// "Environment=LANG=C.UTF-8" gives "LANG=C.UTF-8". The result is a plain string: a caller cannot
// tell a missing property from an empty one.
TEST(SystemctlShow, ThePropertyOfTheFirstLineThatNamesIt) {
    const struct {
        const char* text;
        std::string name, expected;
    } cases[] = {
        {systemctl_show, "LoadState", "loaded"},
        {systemctl_show, "ActiveState", "inactive"},
        {systemctl_show, "CanReload", "yes"},
        {systemctl_show_unknown, "LoadState", "not-found"},
        {systemctl_show_timer, "UnitFileState", ""},
        {systemctl_show_timer, "ActiveState", ""},
        // Part of a name, or of another line, is not the property.
        {systemctl_show, "Load", ""},
        {systemctl_show, "State", ""},
        {systemctl_show_ssh, "status", ""},
        {systemctl_show_ssh, "ExecReload",
         "{ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -t ; ignore_errors=no ; start_time=[n/a] ; "
         "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }"},
        {systemctl_show_ssh, "Environment", "LANG=C.UTF-8"},
        {systemctl_show_ssh, "LoadState", "loaded"},
        {"", "LoadState", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(systemd_property(c.text, c.name), c.expected) << c.text << "\n" << c.name;
}

// ---- certbot's cli.ini ------------------------------------------------------------------

// Debian's /etc/letsencrypt/cli.ini as the certbot package installs it.
constexpr const char* debian_cli_ini =
    "# Because we are using logrotate for greater flexibility, disable the\n"
    "# internal certbot logrotation.\n"
    "max-log-backups = 0\n"
    "# Adjust interactive output regarding automated renewal\n"
    "preconfigured-renewal = True\n";

TEST(CertbotIni, TheLastSettingInAnyOfItsThreeFormsWins) {
    const std::string with_server = std::string(debian_cli_ini) + "server = https://127.0.0.1:14000/dir\n";
    const struct {
        std::string text, key, expected;
    } cases[] = {
        {debian_cli_ini, "server", ""},
        {debian_cli_ini, "max-log-backups", "0"},
        {debian_cli_ini, "preconfigured-renewal", "True"},
        {with_server, "server", "https://127.0.0.1:14000/dir"},
        {"server: https://acme.example/dir\n", "server", "https://acme.example/dir"},
        {"server https://acme.example/dir\n", "server", "https://acme.example/dir"},
        {"server\thttps://acme.example/dir\n", "server", "https://acme.example/dir"},
        {"server=https://acme.example/dir", "server", "https://acme.example/dir"},
        {"  server  =  https://acme.example/dir \t\r\n", "server", "https://acme.example/dir"},
        {"account = 0123abcd\naccount = 4567ef\n", "account", "4567ef"},
        {"account = 0123abcd\naccount =\n", "account", ""},
        {"# server = https://a.example/dir\n; server = https://b.example/dir\n", "server", ""},
        // Another key that begins with this one's name.
        {"server-url = https://a.example/dir\nservers = x\n", "server", ""},
        {"email = a@example.org\n", "server", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(certbot_setting(c.text, c.key), c.expected) << c.text << "\n" << c.key;
}

// ---- php-fpm pool files ----------------------------------------------------------------

using Settings = std::vector<std::pair<std::string, std::string>>;

// Runs the parser on a complete packaged file instead of a short made-up text. The path passed in
// is expected back unchanged as the pool's file.
TEST(PhpFpmPools, DebiansStockPoolFileGivesWwwWithItsSettingsAndNoComment) {
    std::vector<Pool> pools = parse_pools(sample("php8.2-fpm-www.conf"), "/etc/php/8.2/fpm/pool.d/www.conf");
    // Stops the test before pools[0] is read, also when the sample could not be opened and the
    // text was empty.
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].file, "/etc/php/8.2/fpm/pool.d/www.conf");
    EXPECT_EQ(pools[0].name, "www");
    // The whole list is compared, in file order, so one extra pair from a commented-out line is
    // enough to fail.
    EXPECT_EQ(pools[0].settings, (Settings{{"user", "www-data"},
                                           {"group", "www-data"},
                                           {"listen", "/run/php/php8.2-fpm.sock"},
                                           {"listen.owner", "www-data"},
                                           {"listen.group", "www-data"},
                                           {"pm", "dynamic"},
                                           {"pm.max_children", "5"},
                                           {"pm.start_servers", "2"},
                                           {"pm.min_spare_servers", "1"},
                                           {"pm.max_spare_servers", "3"}}));
}

// What prepare-host writes for the panel.
constexpr const char* valto_pool =
    "; The web panel's pool (made by prepare-host): it runs valtoadm through sudo.\n"
    "[valto]\n"
    "user = php-valto\n"
    "group = php-valto\n"
    "listen = /run/php/valto.sock\n"
    "listen.owner = www-data\n"
    "listen.group = www-data\n"
    "listen.mode = 0660\n"
    "pm = ondemand\n"
    "pm.max_children = 5\n"
    "pm.process_idle_timeout = 60s\n";

struct PoolCase {
    std::string text;
    // Pools and their settings are listed in file order. An empty list means that the text defines
    // no pool.
    std::vector<std::pair<std::string, Settings>> expected;  // each pool's name and settings
};

// A [global] section ends the pool before it, so the "user = root" after [a] reaches neither a nor
// b. $pool becomes the section's name wherever it occurs in a value. A semicolon starts a comment
// unless it is inside quotes, and an opening quote that is never closed is dropped while the text
// after it stays. A line without an equals sign is skipped, but a key with nothing after the sign
// is kept with an empty value.
TEST(PhpFpmPools, SectionsValuesAndThePoolsName) {
    const PoolCase cases[] = {
        {valto_pool,
         {{"valto",
           {{"user", "php-valto"}, {"group", "php-valto"}, {"listen", "/run/php/valto.sock"},
            {"listen.owner", "www-data"}, {"listen.group", "www-data"}, {"listen.mode", "0660"}, {"pm", "ondemand"},
            {"pm.max_children", "5"}, {"pm.process_idle_timeout", "60s"}}}}},
        // php-fpm.conf's own section and anything before a section belong to no pool.
        {"user = root\n[global]\npid = /run/php/php8.2-fpm.pid\ninclude=/etc/php/8.2/fpm/pool.d/*.conf\n", {}},
        {"[global]\nerror_log = x\n[a]\nuser = alice\n[global]\nuser = root\n[b]\nuser = bob\n",
         {{"a", {{"user", "alice"}}}, {"b", {{"user", "bob"}}}}},
        {"[ spaced ]\r\n  user\t=\twww-data  \r\n\r\n# a comment\r\n; another\r\n",
         {{"spaced", {{"user", "www-data"}}}}},
        {"[p]\nlisten = /run/php/$pool.sock\nslowlog = /var/log/$pool/$pool.slow\n",
         {{"p", {{"listen", "/run/php/p.sock"}, {"slowlog", "/var/log/p/p.slow"}}}}},
        {"[p]\nlisten.mode = 0666 ; for everyone\nuser = \"www data ; x\" ; quoted\ngroup = 'www-data'\n"
         "listen = \"/run/php/unterminated.sock\n",
         {{"p",
           {{"listen.mode", "0666"}, {"user", "www data ; x"}, {"group", "www-data"},
            {"listen", "/run/php/unterminated.sock"}}}}},
        {"[p]\nnot a setting\nlisten.acl_users = \nuser=x\n", {{"p", {{"listen.acl_users", ""}, {"user", "x"}}}}},
        {"", {}},
    };
    for (const PoolCase& c : cases) {
        std::vector<Pool> pools = parse_pools(c.text, "f.conf");
        SCOPED_TRACE(c.text);
        // The loop indexes both lists with the same i, so their sizes must agree before it starts.
        ASSERT_EQ(pools.size(), c.expected.size());
        for (std::size_t i = 0; i < pools.size(); ++i) {
            EXPECT_EQ(pools[i].file, "f.conf");
            EXPECT_EQ(pools[i].name, c.expected[i].first);
            EXPECT_EQ(pools[i].settings, c.expected[i].second);
        }
    }
}

// Settings is a list of pairs and can hold a key twice, so the choice between repeats is checked
// through pool_setting. The second "user" line must win even with another key between the two.
TEST(PhpFpmPools, TheLastSettingCountsAsForPhpFpm) {
    std::vector<Pool> pools = parse_pools("[p]\nuser = www-data\nlisten.mode = 0660\nuser = php-valto\n", "f.conf");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pool_setting(pools[0], "user"), "php-valto");
    EXPECT_EQ(pool_setting(pools[0], "listen.mode"), "0660");
    // A key the pool does not set gives an empty string, so callers cannot tell it from one that
    // is set to nothing.
    EXPECT_EQ(pool_setting(pools[0], "listen.owner"), "");
}

// ---- /proc/PID/fdinfo/FD and /proc/PID/stat ---------------------------------------

TEST(Fdinfo, OnlyAFlockGrantedThroughTheDescriptorHoldsIt) {
    struct Case {
        std::string text;
        std::optional<unsigned long> inode;
        bool holds_flock;
    };
    const Case cases[] = {
        {"pos:\t0\nflags:\t02100001\nmnt_id:\t32\nino:\t10955751\nlock:\t1: FLOCK  ADVISORY  WRITE 1207 "
         "fe:00:10955751 0 EOF\n",
         10955751, true},
        // Open, and waiting for it or not locking at all.
        {"pos:\t0\nflags:\t02100002\nmnt_id:\t32\nino:\t10955751\n", 10955751, false},
        // A lock of fcntl(2) or of an open file description is no flock.
        {"pos:\t0\nflags:\t02100001\nmnt_id:\t32\nino:\t10953313\nlock:\t1: POSIX  ADVISORY  WRITE 22769 "
         "fe:00:10953313 0 EOF\n",
         10953313, false},
        {"ino:\t7\nlock:\t1: OFDLCK ADVISORY  WRITE -1 00:1a:7 0 EOF\n", 7, false},
        {"ino:\t7\nlock:\t1: POSIX  ADVISORY  READ 5 00:1a:7 0 EOF\nlock:\t2: FLOCK  ADVISORY  WRITE 5 00:1a:7 0 EOF\n",
         7, true},
        // Kernels before 5.14 give no inode.
        {"pos:\t0\nflags:\t02100001\nmnt_id:\t32\nlock:\t1: FLOCK  ADVISORY  WRITE 1 00:1a:7 0 EOF\n", std::nullopt, true},
        {"ino:\tx7\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DescriptorInfo info = parse_fdinfo(c.text);
        EXPECT_EQ(info.inode, c.inode);
        EXPECT_EQ(info.holds_flock, c.holds_flock);
    }
}

TEST(ProcStat, StartTimeIsTheTwentySecondFieldWhateverTheName) {
    const std::string after_name = " R 22766 22766 23430 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 222791 3133440 359 "
                                   "18446744073709551615 94627731542016 0 0 0 0 0 0 0 0 0 17 3 0 0 0\n";
    EXPECT_EQ(process_start_ticks("22768 (cat)" + after_name), 222791u);
    EXPECT_EQ(process_start_ticks("22768 (a) b (c))" + after_name), 222791u);
    EXPECT_EQ(process_start_ticks("22768 (cat) R 22766 22766\n"), std::nullopt);
    EXPECT_EQ(process_start_ticks("22768 cat" + after_name), std::nullopt);
}

// ---- the account tools' lock files ---------------------------------------------------

TEST(AccountLockPid, DigitsUpToANulAsTheShadowToolsReadThem) {
    const std::pair<std::string, std::optional<pid_t>> cases[] = {
        {std::string("4711\0", 5), 4711},
        {"4711", 4711},
        {std::string("12\0junk", 7), 12},
        {"", std::nullopt},
        {std::string("\0", 1), std::nullopt},
        {"4711\n", std::nullopt},
        {" 4711", std::nullopt},
        {"-1", std::nullopt},
        {"0", std::nullopt},
        {"abc", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [content, pid] : cases) EXPECT_EQ(account_lock_pid(content), pid) << content;
}

// ---- quota files ---------------------------------------------------------------------------

TEST(QuotaHeader, TheUserMagicAndAVersionTheToolsRead) {
    auto bytes = [](std::initializer_list<int> values) {
        std::string text;
        for (int v : values) text += static_cast<char>(v);
        return text;
    };
    // The first bytes of a file that quotacheck -cu made here.
    EXPECT_TRUE(is_user_quota_header(bytes({0x11, 0x1f, 0xc0, 0xd9, 0, 0, 0, 0, 0x80, 0x3a, 0x09, 0})));
    EXPECT_TRUE(is_user_quota_header(bytes({0x11, 0x1f, 0xc0, 0xd9, 1, 0, 0, 0})));
    EXPECT_FALSE(is_user_quota_header(bytes({0x11, 0x1f, 0xc0, 0xd9, 2, 0, 0, 0})));
    // A group quota file's magic, the bytes the other way round, too short, zeros.
    EXPECT_FALSE(is_user_quota_header(bytes({0x27, 0x19, 0xc0, 0xd9, 0, 0, 0, 0})));
    EXPECT_FALSE(is_user_quota_header(bytes({0xd9, 0xc0, 0x1f, 0x11, 0, 0, 0, 0})));
    EXPECT_FALSE(is_user_quota_header(bytes({0x11, 0x1f, 0xc0, 0xd9, 0, 0, 0})));
    EXPECT_FALSE(is_user_quota_header(std::string(1024, '\0')));
    EXPECT_FALSE(is_user_quota_header(""));
}

// ---- keys ------------------------------------------------------------------------------------

TEST(KeyForm, PemWithoutEncryptionAloneIsAKeyTwinsLoads) {
    const std::pair<std::string, KeyForm> cases[] = {
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n", KeyForm::pem},
        {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n", KeyForm::pem},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n-----END ENCRYPTED PRIVATE KEY-----\n", KeyForm::encrypted},
        {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIE\n"
         "-----END RSA PRIVATE KEY-----\n",
         KeyForm::encrypted},
        // An encrypted block after a plain one.
        {"-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         KeyForm::encrypted},
        // DER, plain or encrypted, and nothing at all.
        {std::string("\x30\x2e\x02\x01\x00\x30\x05", 7), KeyForm::not_pem},
        {std::string("\x30\x81\x9b\x30\x57\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0d", 16), KeyForm::not_pem},
        {"", KeyForm::not_pem},
    };
    for (const auto& [bytes, form] : cases) EXPECT_EQ(key_form(bytes), form) << bytes;
}

}  // namespace
