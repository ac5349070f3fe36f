// argv_runner CASES RESULTS PROGRAM
//
// Runs PROGRAM once per argument vector in CASES, inside one sandbox, so that
// thousands of vectors cost one sandbox start. Each run gets /dev/null as
// standard input, pipes for standard output and error, the caller's
// environment with STANDIN_DIR set to a fresh directory of its own (whose
// behave/ is the caller's STANDIN_DIR/behave), and its
// argument vector exactly as given, position 0 included.
//
// CASES:   "COUNT\n", then per case "ARGC\n" and per argument "LENGTH\n" BYTES.
// RESULTS: per case "EXIT SIGNAL\n" then three blocks "LENGTH\n" BYTES: what
//          the run wrote to standard output, to standard error, and the
//          stand-ins' log.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "argv_runner: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void remove_tree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

struct Result {
    int exit_status = -1, signal = 0;
    std::string out, err;
};

Result run_one(const std::string& program, std::vector<std::string> args, const std::string& standin_dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "STANDIN_DIR=", 12) != 0) env.emplace_back(*e);
    env.push_back("STANDIN_DIR=" + standin_dir);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) die("pipe2");
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) die("open /dev/null");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(null);
    close(out[1]);
    close(err[1]);
    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_ends = 2;
    while (open_ends > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open_ends;
        }
    }
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) die("waitpid");
    if (WIFEXITED(st)) r.exit_status = WEXITSTATUS(st);
    else r.signal = WTERMSIG(st);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: argv_runner CASES RESULTS PROGRAM\n");
        return 2;
    }
    std::ifstream cases(argv[1], std::ios::binary);
    std::ofstream results(argv[2], std::ios::binary);
    const char* base_env = std::getenv("STANDIN_DIR");
    std::string base = base_env ? base_env : "/tmp";
    auto number = [&]() {
        std::string line;
        if (!std::getline(cases, line)) die("short case file");
        return std::stoul(line);
    };
    auto block = [&](const std::string& bytes) {
        results << bytes.size() << '\n';
        results.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    std::size_t count = number();
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> args(number());
        for (auto& a : args) {
            a.resize(number());
            cases.read(a.data(), static_cast<std::streamsize>(a.size()));
        }
        std::string dir = base + "/case-" + std::to_string(i);
        if (mkdir(dir.c_str(), 0777) < 0 || chmod(dir.c_str(), 0777) < 0) die("mkdir " + dir);
        // Every case's tools behave as the test's behaviour files say.
        if (symlink((base + "/behave").c_str(), (dir + "/behave").c_str()) < 0) die("link " + dir + "/behave");
        Result r = run_one(argv[3], std::move(args), dir);
        std::string log = slurp(dir + "/log");
        remove_tree(dir);
        results << r.exit_status << ' ' << r.signal << '\n';
        block(r.out);
        block(r.err);
        block(log);
    }
    if (!results.flush()) die("write results");
    return 0;
}
