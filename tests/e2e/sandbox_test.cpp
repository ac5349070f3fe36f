// Every suite trusts tools/sandbox to keep what the real tools change, and
// what they start, inside it.
#include <dirent.h>
#include <sys/stat.h>

#include <sstream>

#include "e2e.hpp"

namespace e2e {
namespace {

// Needs both the marker in the command line and "sleep" at its start, so a shell that merely
// carries the marker inside a script argument does not count. An unreadable /proc gives false, the
// same answer as no sleeper.
bool sleeper_running(const std::string& marker) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* d = readdir(proc)) {
        std::string cmdline = harness::read_file(std::string("/proc/") + d->d_name + "/cmdline");
        if (cmdline.find(marker) != std::string::npos && cmdline.rfind("sleep", 0) == 0) found = true;
    }
    closedir(proc);
    return found;
}

TEST_F(SandboxTest, AccountsFilesAndProcessesStayInside) {
    // Taken before the run, as the comparison below needs the host's state from before the
    // accounts are added.
    const std::string passwd = harness::read_file("/etc/passwd");
    const std::string group = harness::read_file("/etc/group");
    const std::string marker = "987654.5";
    Request req;
    req.binary = "/bin/true";
    // set -e ends the script at the first failing command, such as the grep if useradd added
    // nothing. The sleep goes to the background with its streams redirected, so it neither blocks
    // the script nor holds its output open.
    req.setup = "set -e\n"
                "groupadd sandboxprobe\n"
                "useradd --gid sandboxprobe --no-create-home sandboxprobe\n"
                "grep -q '^sandboxprobe:' /etc/passwd\n"
                "touch /srv/ht/sandboxprobe /etc/sandboxprobe\n"
                "sleep " + marker + " </dev/null >/dev/null 2>&1 &\n";
    Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err;

    EXPECT_EQ(harness::read_file("/etc/passwd"), passwd);
    EXPECT_EQ(harness::read_file("/etc/group"), group);
    struct stat st;
    EXPECT_NE(stat("/srv/ht/sandboxprobe", &st), 0);
    EXPECT_NE(stat("/etc/sandboxprobe", &st), 0);
    EXPECT_FALSE(sleeper_running(marker)) << "a process started inside outlived the sandbox";
}

// The lines of /proc/sysvipc/KIND that hold `key` in the first column, as
// the kernel prints it in decimal.
int ipc_objects_with_key(const std::string& kind, long key) {
    std::istringstream lines(harness::read_file("/proc/sysvipc/" + kind));
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == std::to_string(key)) ++found;
    }
    return found;
}

// remove-user sweeps these for a user id, which inside may be a host
// account's: nothing made there inside may be the host's, nor anything of
// the host's reachable but what the sandbox binds back (the test's own
// directory, which stays where it is).
TEST_F(SandboxTest, SharedPlacesAndSysvIpcArePrivateButTheTestsDirectoryStays) {
    const long key = 0x7a1e5eed;
    const std::vector<std::string> places = {"/tmp", "/var/tmp", "/dev/shm", "/var/spool/cron/crontabs",
                                             "/var/spool/cron/atjobs"};
    const std::string probe = "valtoadm-sandbox-probe-" + std::to_string(getpid());
    for (const char* kind : {"shm", "msg"}) ASSERT_EQ(ipc_objects_with_key(kind, key), 0) << kind;
    harness::write_file(dir() + "/from-outside", "fixture");
    Request req;
    req.binary = "/bin/true";
    req.setup = "set -e\n"
                "for place in /tmp /var/tmp /dev/shm /var/spool/cron/crontabs /var/spool/cron/atjobs; do\n"
                "  for entry in $(ls -A $place); do mountpoint -q $place/$entry || { echo $place/$entry; exit 1; }; done\n"
                "  touch $place/" + probe + "\n"
                "done\n"
                "cat \"$STANDIN_DIR/from-outside\" > \"$STANDIN_DIR/seen-inside\"\n"
                "/usr/bin/python3 -c 'import ctypes; libc = ctypes.CDLL(None)\n"
                "assert libc.shmget(" + std::to_string(key) + ", 4096, 0o1600) >= 0\n"
                "assert libc.msgget(" + std::to_string(key) + ", 0o1600) >= 0'\n"
                "grep -c '^ *" + std::to_string(key) + " ' /proc/sysvipc/shm /proc/sysvipc/msg\n";
    Outcome r = run(req);
    EXPECT_EQ(r.exit_status, 0) << r.err << harness::read_file(dir() + "/setup.out");
    EXPECT_EQ(harness::read_file(dir() + "/setup.out"), "/proc/sysvipc/shm:1\n/proc/sysvipc/msg:1\n");
    EXPECT_EQ(harness::read_file(dir() + "/seen-inside"), "fixture");
    struct stat st;
    for (const std::string& place : places) EXPECT_NE(lstat((place + "/" + probe).c_str(), &st), 0) << place;
    for (const char* kind : {"shm", "msg"}) EXPECT_EQ(ipc_objects_with_key(kind, key), 0) << kind;
}

}  // namespace
}  // namespace e2e
