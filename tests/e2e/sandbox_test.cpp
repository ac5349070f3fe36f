// Every suite trusts tools/sandbox to keep what the real tools change, and
// what they start, inside it.
#include <dirent.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace e2e
