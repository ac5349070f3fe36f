// Benchmark driver: runs valtoadm, the stand-in floors and the Python and bash
// helpers side by side and prints medians, ratios and a verdict per goal.
//
// It expects to run inside the namespace that bench/run sets up, with the
// stand-in (flood.cpp) bind-mounted over /usr/bin/systemctl. It only prints
// figures; nothing here decides success by exit status except a broken setup.
//
// Every child is started with posix_spawn and reaped with wait4, whose rusage
// covers the child and every descendant it reaped itself: the CPU time of a
// helper therefore includes the stand-in it ran. Peak resident sizes are taken
// through the small static program peak.cpp (see there why), and are the
// larger of the measured program's own and the stand-in's (the stand-in stays
// near 1 MiB).
//
// For the host-size part it runs itself once more for each size, inside the
// host that scale-host lays out (--scale-requests), and reads the times back.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr double gib = mib * 1024.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "driver: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int open_null(int flags) {
  int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) die("open /dev/null");
  return fd;
}

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string input = "";  // a file for standard input; "": /dev/null
};

pid_t spawn(const Command& cmd, int in, int out, int err, int fd3 = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    die("cannot start " + cmd.argv[0]);
  }
  return pid;
}

struct Reaped {
  int status = 0;
  double cpu_s = 0;
  long maxrss_kib = 0;
};

Reaped reap(pid_t pid) {
  Reaped r;
  rusage ru{};
  while (wait4(pid, &r.status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4");
  }
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Sample {
  double wall_s = 0;
  double cpu_s = 0;
  long maxrss_kib = 0;
  int status = 0;  // first unsuccessful wait status, 0 when every process exited 0
};

// How a variant turns into processes.
enum class Shape {
  once,          // the command, its output to the null device
  twice,         // the command, then the same command again
  cat_pipeline,  // the command with each stream piped into its own cat >/dev/null
  peak,          // the command run by peak.cpp, for its own peak resident size
};

std::string peak_program;

std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Sample run_shape(Shape shape, const Command& cmd) {
  int in = cmd.input.empty() ? open_null(O_RDONLY) : open(cmd.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open " + cmd.input);
  int null_out = open_null(O_WRONLY);
  Sample s;
  auto account = [&s](const Reaped& r) {
    s.cpu_s += r.cpu_s;
    s.maxrss_kib = std::max(s.maxrss_kib, r.maxrss_kib);
    if (r.status != 0 && s.status == 0) s.status = r.status;
  };

  double start = now();
  switch (shape) {
    case Shape::once:
      account(reap(spawn(cmd, in, null_out, null_out)));
      break;
    case Shape::twice:
      account(reap(spawn(cmd, in, null_out, null_out)));
      account(reap(spawn(cmd, in, null_out, null_out)));
      break;
    case Shape::cat_pipeline: {
      // Pipes as a shell makes them: default size, blocking.
      int out_pipe[2], err_pipe[2];
      if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe2");
      Command cat{{"/usr/bin/cat"}, cmd.env};
      pid_t cat_out = spawn(cat, out_pipe[0], null_out, null_out);
      pid_t cat_err = spawn(cat, err_pipe[0], null_out, null_out);
      pid_t tool = spawn(cmd, in, out_pipe[1], err_pipe[1]);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
      account(reap(tool));
      account(reap(cat_out));
      account(reap(cat_err));
      break;
    }
    case Shape::peak: {
      int report[2];
      if (pipe2(report, O_CLOEXEC) != 0) die("pipe2");
      Command wrapped = cmd;
      wrapped.argv.insert(wrapped.argv.begin(), peak_program);
      pid_t pid = spawn(wrapped, in, null_out, null_out, report[1]);
      close(report[1]);
      std::string line = read_all(report[0]);
      close(report[0]);
      account(reap(pid));
      int status = 0;
      long maxrss = 0;
      if (std::sscanf(line.c_str(), "%d %ld", &status, &maxrss) != 2) {
        std::fprintf(stderr, "driver: no report from %s\n", peak_program.c_str());
        std::exit(2);
      }
      s.maxrss_kib = maxrss;
      if (status != 0 && s.status == 0) s.status = status;
      break;
    }
  }
  s.wall_s = now() - start;
  close(in);
  close(null_out);
  return s;
}

// Runs the command once with its standard output captured; standard error
// goes to the null device so that reading one pipe cannot deadlock.
struct Captured {
  std::string out;
  int status = 0;
};

Captured capture(const Command& cmd) {
  int null_in = open_null(O_RDONLY);
  int null_out = open_null(O_WRONLY);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe2");
  pid_t pid = spawn(cmd, null_in, p[1], null_out);
  close(p[1]);
  close(null_in);
  close(null_out);
  Captured c;
  c.out = read_all(p[0]);
  close(p[0]);
  c.status = reap(pid).status;
  return c;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank; for q = 0.5 and an even count, the mean of the middle two.
  if (q == 0.5 && v.size() % 2 == 0) return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

struct Variant {
  std::string label;
  Shape shape;
  Command cmd;
  int runs;
  std::vector<Sample> samples;
  unsigned idle_s = 0;  // seconds to wait before each run (measure_in_turn)

  std::vector<double> walls() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.wall_s);
    return v;
  }
  std::vector<double> cpus() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.cpu_s);
    return v;
  }
  double wall(double q = 0.5) const { return percentile(walls(), q); }
  double cpu(double q = 0.5) const { return percentile(cpus(), q); }
  long maxrss_kib() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.maxrss_kib));
    return static_cast<long>(percentile(v, 0.5));
  }
  int failed() const {
    int n = 0;
    for (const auto& s : samples) n += s.status != 0;
    return n;
  }
  int first_failure() const {
    for (const auto& s : samples)
      if (s.status != 0) return s.status;
    return 0;
  }
};

// Runs each variant's runs back to back, after warm-up runs of its own.
// For large floods: a virtual machine's guest may hand free memory back to
// the hypervisor (free page reporting, about two seconds after it was
// freed), and the first touch of such memory costs the guest several times
// what the kernel's own fault does. Back to back, each run takes the memory
// that the run before it freed, still backed; interleaved with the slow
// helpers, every run would pay for fresh memory from the hypervisor. That
// price is shown on its own, by a variant that waits idle_s before each run.
void measure_in_turn(std::vector<Variant*> variants, int warmup) {
  for (auto* v : variants)
    for (int r = v->runs < 3 ? 0 : -warmup; r < v->runs; ++r) {
      if (v->idle_s) sleep(v->idle_s);
      Sample s = run_shape(v->shape, v->cmd);
      if (r >= 0) v->samples.push_back(s);
    }
}

// Runs all variants round by round, so slow drifts of the machine (frequency,
// other load) touch every variant alike. Warm-up rounds are not kept.
void measure(std::vector<Variant*> variants, int warmup) {
  int rounds = 0;
  for (auto* v : variants) rounds = std::max(rounds, v->runs);
  for (int r = -warmup; r < rounds; ++r) {
    for (auto* v : variants) {
      if (r >= v->runs) continue;
      if (r < 0 && v->runs < 3) continue;  // too slow to spend a run on warming up
      Sample s = run_shape(v->shape, v->cmd);
      if (r >= 0) v->samples.push_back(s);
    }
  }
}

struct Options {
  std::string valtoadm;
  std::string helpers = "bench";
  int latency_runs = 500;
  long flood_mib = 512;
  int throughput_runs = 5;
  int python_throughput_runs = 3;
  int bash_throughput_runs = 1;
  long memory_max_mib = 1024;
  long bash_memory_max_mib = 64;
  long bash_flood_mib = 64;
  std::string sections = "check,latency,throughput,memory,scale";
  std::vector<std::string> extra;  // other builds to compare, rows without goals
  std::string reference;
  std::string spawn_only;
  std::string standin;  // standin.c, for the scale part
  std::vector<long> scale_sizes = {100, 10000, 100000};
  int scale_runs = 15;

  bool wants(const char* section) const {
    return ("," + sections + ",").find(std::string(",") + section + ",") != std::string::npos;
  }
};

// TMPDIR, set by bench/run, is where the bash helper's mktemp file goes.
const std::vector<std::string> base_env = [] {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LC_ALL=C.UTF-8",
      "HOME=/root",
  };
  if (const char* tmp = std::getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
  return env;
}();

std::vector<std::string> flood_env(long out_bytes, long err_bytes, const char* text = "ascii") {
  auto env = base_env;
  env.push_back("FLOOD_OUT=" + std::to_string(out_bytes));
  env.push_back("FLOOD_ERR=" + std::to_string(err_bytes));
  env.push_back("FLOOD_CHUNK=65536");
  env.push_back(std::string("FLOOD_TEXT=") + text);
  return env;
}

// The label of an --extra build: its last two path parts, enough to tell
// build directories apart without breaking the table.
std::string extra_label(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut != std::string::npos && cut > 0) cut = path.rfind('/', cut - 1);
  return "extra: " + (cut == std::string::npos ? path : path.substr(cut + 1));
}

struct Programs {
  std::optional<std::vector<std::string>> valtoadm;
  std::optional<std::vector<std::string>> reference;  // reference.c
  std::optional<std::vector<std::string>> spawn_only;  // spawn_only.c
  std::vector<std::string> python;
  std::vector<std::string> bash;
  std::vector<std::string> standin = {"/usr/bin/systemctl", "reload", "nginx"};
};

// --- goals -----------------------------------------------------------------

struct Goal {
  std::string text;
  std::string figure;
  std::string verdict;
};
std::vector<Goal> goals;

void add_goal(const std::string& text, bool measured, bool met, const std::string& figure) {
  goals.push_back({text, measured ? figure : "-", measured ? (met ? "met" : "not met") : "not measured"});
}

std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string status_note(const Variant& v) {
  if (v.failed() == 0) return "";
  return "  [" + std::to_string(v.failed()) + " runs failed: " + describe_status(v.first_failure()) + "]";
}

// --- output check ----------------------------------------------------------

// Before timing anything, each helper's report is compared with the Python
// helper's for the same stand-in output: a variant that prints something else
// would not be doing the same work. A mismatch is printed, not fatal.
bool same_report(const char* what, const Captured& got, const Captured& want) {
  if (got.status != 0) {
    std::printf("  %-44s differs: %s (reference exited %s)\n", what, describe_status(got.status).c_str(),
                describe_status(want.status).c_str());
    return false;
  }
  if (got.out == want.out) {
    std::printf("  %-44s same report (%zu bytes)\n", what, got.out.size());
    return true;
  }
  size_t i = 0;
  while (i < got.out.size() && i < want.out.size() && got.out[i] == want.out[i]) ++i;
  auto excerpt = [i](const std::string& s) {
    std::string e;
    size_t from = i >= 16 ? i - 16 : 0;
    for (size_t k = from; k < s.size() && k < i + 16; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      char b[8];
      if (c >= 0x20 && c < 0x7f && c != '\\') std::snprintf(b, sizeof b, "%c", c);
      else std::snprintf(b, sizeof b, "\\x%02X", c);
      e += b;
    }
    return e;
  };
  std::printf("  %-44s DIFFERS at byte %zu of %zu (reference %zu)\n", what, i, got.out.size(), want.out.size());
  std::printf("      got:       \"%s\"\n      reference: \"%s\"\n", excerpt(got.out).c_str(),
              excerpt(want.out).c_str());
  return false;
}

void check_outputs(const Programs& p) {
  std::printf("Output check (each report compared with the Python helper's)\n");
  struct Case {
    const char* name;
    long out, err;
    const char* text;
    bool bash_too;  // bash passes ill-formed bytes through unreplaced
  };
  const Case cases[] = {
      {"no output", 0, 0, "ascii", true},
      {"1 MiB + 1 MiB interleaved, ASCII", 1 << 20, 1 << 20, "ascii", true},
      {"1 MiB + 1 MiB interleaved, multi-byte UTF-8", 1 << 20, 1 << 20, "utf8", true},
      {"1 MiB + 1 MiB interleaved, ill-formed UTF-8", 1 << 20, 1 << 20, "broken", false},
  };
  for (const auto& c : cases) {
    std::printf(" %s:\n", c.name);
    auto env = c.out == 0 && c.err == 0 ? base_env : flood_env(c.out, c.err, c.text);
    Captured want = capture({p.python, env});
    if (want.status != 0) {
      std::printf("  python helper exited %s; nothing to compare with\n", describe_status(want.status).c_str());
      continue;
    }
    if (p.valtoadm) same_report("valtoadm reload-nginx", capture({*p.valtoadm, env}), want);
    if (p.reference && c.bash_too) same_report("reference runner", capture({*p.reference, env}), want);
    if (c.bash_too) same_report("bash helper", capture({p.bash, env}), want);
  }
  std::printf("\n");
}

// --- 1. one request ----------------------------------------------------------

void bench_latency(const Options& o, const Programs& p) {
  Variant once{"stand-in, once", Shape::once, {p.standin, base_env}, o.latency_runs, {}};
  Variant twice{"stand-in, twice in a row (floor)", Shape::twice, {p.standin, base_env}, o.latency_runs, {}};
  Variant python{"python3 helper (subprocess.run)", Shape::once, {p.python, base_env}, o.latency_runs, {}};
  Variant bash{"bash helper", Shape::once, {p.bash, base_env}, o.latency_runs, {}};
  std::optional<Variant> valtoadm;
  if (p.valtoadm) valtoadm = Variant{"valtoadm reload-nginx", Shape::once, {*p.valtoadm, base_env}, o.latency_runs, {}};

  std::vector<Variant> extras;
  if (p.reference) extras.push_back({"reference runner in C", Shape::once, {*p.reference, base_env}, o.latency_runs, {}});
  if (p.spawn_only)
    extras.push_back({"spawn and wait only, in C", Shape::once, {*p.spawn_only, base_env}, o.latency_runs, {}});
  for (const auto& path : o.extra)
    extras.push_back({extra_label(path), Shape::once, {{path, "reload-nginx"}, base_env}, o.latency_runs, {}});

  std::vector<Variant*> all = {&once, &twice};
  if (valtoadm) all.push_back(&*valtoadm);
  all.push_back(&python);
  all.push_back(&bash);
  for (auto& e : extras) all.push_back(&e);
  measure(all, 20);

  std::printf("1. One request: the stand-in exits at once; %d runs of each, interleaved; times in ms\n",
              o.latency_runs);
  std::printf("   %-34s %9s %9s %9s %9s %10s %10s\n", "variant", "wall med", "wall p90", "CPU med", "CPU p90",
              "wall/floor", "CPU/floor");
  for (auto* v : all) {
    std::printf("   %-34s %9.3f %9.3f %9.3f %9.3f %9.2fx %9.2fx%s\n", v->label.c_str(), v->wall() * 1e3,
                v->wall(0.9) * 1e3, v->cpu() * 1e3, v->cpu(0.9) * 1e3, v->wall() / twice.wall(),
                v->cpu() / twice.cpu(), status_note(*v).c_str());
  }
  if (valtoadm) {
    std::printf("   python / valtoadm: wall %.1fx, CPU %.1fx; bash / valtoadm: wall %.1fx, CPU %.1fx\n",
                python.wall() / valtoadm->wall(), python.cpu() / valtoadm->cpu(), bash.wall() / valtoadm->wall(),
                bash.cpu() / valtoadm->cpu());
  }
  std::printf("\n");

  bool m = valtoadm && valtoadm->failed() == 0;
  double wr = m ? valtoadm->wall() / twice.wall() : 0, cr = m ? valtoadm->cpu() / twice.cpu() : 0;
  double pw = m ? python.wall() / valtoadm->wall() : 0, pc = m ? python.cpu() / valtoadm->cpu() : 0;
  add_goal("1  request wall <= 1.25 x two stand-in starts", m, wr <= 1.25, fmt("%.2fx", wr));
  add_goal("1  request CPU  <= 1.25 x two stand-in starts", m, cr <= 1.25, fmt("%.2fx", cr));
  add_goal("1  request wall >= 10 x faster than python", m, pw >= 10, fmt("%.1fx", pw));
  add_goal("1  request CPU  >= 10 x less than python", m, pc >= 10, fmt("%.1fx", pc));
  const Variant* spawn_only = nullptr;
  for (const auto& e : extras)
    if (e.label == "spawn and wait only, in C") spawn_only = &e;
  bool ms = m && spawn_only && spawn_only->failed() == 0;
  double sr = ms ? valtoadm->wall() / spawn_only->wall() : 0;
  add_goal("1  request wall <= 1.10 x spawn and wait only", ms, sr <= 1.10, fmt("%.2fx", sr));
}

// --- 2. throughput -----------------------------------------------------------

void bench_throughput(const Options& o, const Programs& p) {
  long per_stream = o.flood_mib << 20;
  double captured = 2.0 * static_cast<double>(per_stream);
  auto env = flood_env(per_stream, per_stream);

  Variant direct{"stand-in, streams to /dev/null", Shape::once, {p.standin, env}, o.throughput_runs, {}};
  Variant cat{"stand-in | cat >/dev/null, x2 (floor)", Shape::cat_pipeline, {p.standin, env}, o.throughput_runs, {}};
  Variant python{"python3 helper", Shape::once, {p.python, env}, o.python_throughput_runs, {}};
  // bash needs minutes for the full size, and its time grows faster than the
  // size does, so by default it gets a smaller flood of its own.
  long bash_per_stream = std::min(o.bash_flood_mib, o.flood_mib) << 20;
  double bash_captured = 2.0 * static_cast<double>(bash_per_stream);
  std::string bash_label = "bash helper";
  if (bash_per_stream != per_stream) bash_label += " (" + std::to_string(bash_per_stream >> 20) + " MiB per stream)";
  Variant bash{bash_label, Shape::once, {p.bash, flood_env(bash_per_stream, bash_per_stream)}, o.bash_throughput_runs, {}};
  std::optional<Variant> valtoadm, valtoadm_utf8, valtoadm_broken, valtoadm_cold;
  if (p.valtoadm) {
    valtoadm = Variant{"valtoadm reload-nginx", Shape::once, {*p.valtoadm, env}, o.throughput_runs, {}};
    valtoadm_utf8 = Variant{"valtoadm, multi-byte UTF-8 text", Shape::once,
                            {*p.valtoadm, flood_env(per_stream, per_stream, "utf8")}, o.throughput_runs, {}};
    valtoadm_broken = Variant{"valtoadm, ill-formed UTF-8 text", Shape::once,
                              {*p.valtoadm, flood_env(per_stream, per_stream, "broken")}, o.throughput_runs, {}};
    valtoadm_cold = Variant{"valtoadm, memory not backed (3 s idle)", Shape::once, {*p.valtoadm, env},
                            o.throughput_runs, {}, 3};
  }

  std::vector<Variant*> all = {&direct, &cat};
  if (valtoadm) all.push_back(&*valtoadm);
  all.push_back(&python);
  all.push_back(&bash);
  if (valtoadm) {
    all.push_back(&*valtoadm_utf8);
    all.push_back(&*valtoadm_broken);
    all.push_back(&*valtoadm_cold);
  }
  std::vector<Variant> extras;
  if (p.reference)
    extras.push_back({"reference runner in C (no decoding)", Shape::once, {*p.reference, env}, o.throughput_runs, {}});
  for (const auto& path : o.extra)
    extras.push_back({extra_label(path), Shape::once, {{path, "reload-nginx"}, env}, o.throughput_runs, {}});
  for (auto& e : extras) all.push_back(&e);
  measure_in_turn(all, 1);

  std::printf("2. Throughput: %ld MiB to each stream in interleaved 64 KiB chunks (%.2f GiB in all); "
              "report to /dev/null; times in s\n",
              o.flood_mib, captured / gib);
  std::printf("   %-38s %4s %8s %8s %8s %10s %10s\n", "variant", "runs", "wall med", "CPU med", "GiB/s",
              "wall/floor", "CPU/floor");
  for (auto* v : all) {
    if (v->runs == 0) continue;
    bool full = v != &bash || bash_per_stream == per_stream;
    std::printf("   %-38s %4zu %8.3f %8.3f %8.2f", v->label.c_str(), v->samples.size(), v->wall(), v->cpu(),
                (full ? captured : bash_captured) / v->wall() / gib);
    if (full) std::printf(" %9.2fx %9.2fx", v->wall() / cat.wall(), v->cpu() / cat.cpu());
    else std::printf(" %10s %10s", "-", "-");
    std::printf("%s\n", status_note(*v).c_str());
  }
  if (bash_per_stream != per_stream)
    std::printf("   (bash: smaller flood, no ratio; its time grows faster than the size, --bash-flood-mib %ld for all)\n",
                o.flood_mib);
  std::printf("   (each variant's runs back to back; the idle row waits before each run, long enough for a\n"
              "    virtual machine to hand the memory that the last run freed back to its host)\n");
  std::printf("\n");

  bool m = valtoadm && valtoadm->failed() == 0;
  double rate = m ? captured / valtoadm->wall() / gib : 0;
  double wr = m ? valtoadm->wall() / cat.wall() : 0, cr = m ? valtoadm->cpu() / cat.cpu() : 0;
  add_goal("2  captured output >= 1 GiB/s", m, rate >= 1.0, fmt("%.2f GiB/s", rate));
  add_goal("2  wall <= 1.5 x stand-in | cat, both streams", m, wr <= 1.5, fmt("%.2fx", wr));
  add_goal("2  CPU  <= 1.5 x stand-in | cat, both streams", m, cr <= 1.5, fmt("%.2fx", cr));
  const std::pair<const char*, const std::optional<Variant>*> kinds[] = {{"multi-byte", &valtoadm_utf8},
                                                                          {"ill-formed", &valtoadm_broken}};
  for (const auto& [kind, v] : kinds) {
    bool mv = v->has_value() && (*v)->failed() == 0;
    double r = mv ? (*v)->wall() / cat.wall() : 0;
    add_goal(std::string("2  ") + kind + " UTF-8 wall <= 1.25 x stand-in | cat", mv, r <= 1.25, fmt("%.2fx", r));
  }
}

// --- 3. memory -----------------------------------------------------------------

void bench_memory(const Options& o, const Programs& p) {
  std::vector<long> sizes = {0};
  for (long n = 1; n <= o.memory_max_mib; n *= 4) sizes.push_back(n);

  std::printf("3. Peak resident size while capturing N bytes on standard output "
              "(ru_maxrss; valtoadm median of 3 runs)\n");
  std::printf("   %8s %9s %11s %10s %8s %7s  %12s %8s  %12s %8s\n", "N", "stand-in", "valtoadm", "over N",
              "RSS/N", "goal", "python3", "RSS/N", "bash", "RSS/N");
  bool all_met = true, measured = p.valtoadm.has_value();
  double worst_over = -1e30;
  long worst_n = 0;
  for (long n_mib : sizes) {
    long bytes = n_mib << 20;
    auto env = flood_env(bytes, 0);
    if (n_mib == 0) env = base_env;
    double n = static_cast<double>(bytes);
    Variant standin{"", Shape::peak, {p.standin, env}, 1, {}};
    Variant python{"", Shape::peak, {p.python, env}, 1, {}};
    Variant bash{"", Shape::peak, {p.bash, env}, n_mib <= o.bash_memory_max_mib ? 1 : 0, {}};
    std::optional<Variant> valtoadm;
    if (p.valtoadm) valtoadm = Variant{"", Shape::peak, {*p.valtoadm, env}, 3, {}};
    std::vector<Variant*> all = {&standin, &python, &bash};
    if (valtoadm) all.push_back(&*valtoadm);
    measure(all, 0);

    auto rss = [](const Variant& v) { return static_cast<double>(v.maxrss_kib()) * 1024; };
    auto per_n = [n](double r) { return n > 0 ? fmt("%7.2fx", r / n) : std::string("       -"); };
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, "%ld MiB", n_mib);
    std::printf("   %8s %5.1f MiB", size_text, rss(standin) / mib);
    if (valtoadm) {
      double r = rss(*valtoadm), over = r - n;
      bool met = valtoadm->failed() == 0 && over <= 8 * mib;
      all_met = all_met && met;
      measured = measured && valtoadm->failed() == 0;
      if (over > worst_over) worst_over = over, worst_n = n_mib;
      std::printf(" %7.1f MiB %6.1f MiB %s %7s", r / mib, over / mib, per_n(r).c_str(), met ? "met" : "not met");
    } else {
      std::printf(" %11s %10s %8s %7s", "-", "-", "-", "-");
    }
    std::printf("  %8.1f MiB %s", rss(python) / mib, per_n(rss(python)).c_str());
    if (bash.runs > 0) std::printf("  %8.1f MiB %s", rss(bash) / mib, per_n(rss(bash)).c_str());
    else std::printf("  %12s %8s", "skipped", "-");
    std::string notes = (valtoadm ? status_note(*valtoadm) : "") + status_note(python) + status_note(bash);
    std::printf("%s\n", notes.c_str());
  }
  std::printf("   (goal: valtoadm's peak at most N + 8 MiB; \"over N\" is the peak less N)\n\n");
  add_goal("3  peak RSS <= N + 8 MiB, every N up to " + std::to_string(o.memory_max_mib) + " MiB", measured, all_met,
           "worst " + fmt("%.1f MiB", worst_over / mib) + " over N at N=" + std::to_string(worst_n) + " MiB");
}

// --- 4. costs as the host grows ---------------------------------------------------

// The requests of the scale part, as valtoadm's arguments; "LAST" stands for
// the newest hosting account, the one farthest down the passwd file, and
// "FIRST" for the oldest. set-password reads its line from a file.
struct ScaleRequest {
  const char* label;
  std::vector<std::string> args;
};
const std::vector<ScaleRequest> scale_requests = {
    {"setup-user", {"setup-user", "newuser", "correct horse"}},
    {"set-password", {"set-password", "LAST"}},
    {"remove-user", {"remove-user", "FIRST"}},
    {"reload-nginx", {"reload-nginx"}},
    {"reload-tor", {"reload-tor"}},
    {"reload-twins", {"reload-twins"}},
    {"gemini-new-certificate", {"gemini-new-certificate", "gemini.example"}},
    {"le-install", {"le-install", "www.example.test"}},
    {"export-tor", {"export-tor", "LAST", "blog"}},
    {"check", {"check"}},
};

// Inside a host that bench/scale-host laid out: each request `runs` times,
// round by round, then one line per request: label, its fastest wall time in
// seconds, and the first unsuccessful wait status (0 when none). The sizes
// are laid out one after the other, so the fastest run, which a busy moment
// of the machine does not reach, is what compares from one to the next.
int time_scale_requests(const std::string& valtoadm, int runs) {
  const char* last = std::getenv("SCALE_LAST_ACCOUNT");
  const char* first = std::getenv("SCALE_FIRST_ACCOUNT");
  const char* password = std::getenv("SCALE_PASSWORD");
  std::vector<Variant> variants;
  for (const auto& r : scale_requests) {
    Command cmd{{valtoadm}, base_env};
    for (const auto& a : r.args)
      cmd.argv.push_back(a == "LAST" && last ? last : a == "FIRST" && first ? first : a);
    if (r.args[0] == "set-password" && password) cmd.input = password;
    if (const char* report = std::getenv("SCALE_REPQUOTA")) cmd.env.push_back(std::string("SCALE_REPQUOTA=") + report);
    variants.push_back({r.label, Shape::once, cmd, runs, {}});
  }
  std::vector<Variant*> all;
  for (auto& v : variants) all.push_back(&v);
  measure(all, 2);
  for (const auto& v : variants) {
    std::vector<double> walls = v.walls();
    std::printf("%s\t%.9f\t%d\n", v.label.c_str(), *std::min_element(walls.begin(), walls.end()), v.first_failure());
  }
  return 0;
}

std::string self_program;

struct ScaleRow {
  std::string label;
  std::vector<double> wall;  // one per size; negative when not measured
  int status = 0;
};

// Has bench/scale-host lay out a host of `n` accounts in a mount namespace of
// its own and run this driver there with --scale-requests; false when the
// host could not be made. STATE, for its overlays, lies in TMPDIR, the tmpfs
// that bench/run made.
bool scale_at(const Options& o, const std::string& valtoadm, long n, std::vector<ScaleRow>* rows) {
  std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/scale-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) die("mkdtemp " + pattern);
  Command cmd{{"/usr/bin/unshare", "--mount", "--ipc", "--propagation", "private", "--", "/usr/bin/python3",
               o.helpers + "/scale-host", std::to_string(n), dir.data(), o.standin, self_program,
               "--scale-requests", valtoadm, std::to_string(o.scale_runs)},
              base_env};
  Captured c = capture(cmd);
  if (c.status != 0) {
    std::printf("   (N=%ld: the host could not be laid out: %s)\n", n, describe_status(c.status).c_str());
    return false;
  }
  std::size_t at = 0;
  while (at < c.out.size()) {
    std::size_t end = c.out.find('\n', at);
    if (end == std::string::npos) end = c.out.size();
    std::string line = c.out.substr(at, end - at);
    at = end + 1;
    char label[64];
    double wall = 0;
    int status = 0;
    if (std::sscanf(line.c_str(), "%63s %lf %d", label, &wall, &status) != 3) continue;
    for (auto& row : *rows)
      if (row.label == label) {
        row.wall.push_back(wall);
        if (status != 0 && row.status == 0) row.status = status;
      }
  }
  return true;
}

// How the time grows from one size to the next, in microseconds per account.
double slope_us(const ScaleRow& row, std::size_t from, std::size_t to, const std::vector<long>& sizes) {
  return (row.wall[to] - row.wall[from]) * 1e6 / static_cast<double>(sizes[to] - sizes[from]);
}

// What a request's time does from the smallest host to the largest. Below
// `noise` (a millisecond, or a tenth of the time on the smallest host) a
// difference means nothing: the request is flat when the largest host adds
// less. It grows faster than linearly when the last step adds more than
// twice what a linear growth would, judged from the step before it, or from
// `noise` when that step is lost in it.
std::string growth_of(const ScaleRow& row, const std::vector<long>& sizes, bool* faster_than_linear) {
  std::size_t last = sizes.size() - 1;
  double noise = std::max(1e-3, 0.1 * row.wall[0]);
  if (row.wall[last] - row.wall[0] < noise) return "flat";
  if (last >= 2) {
    double before = row.wall[last - 1] - row.wall[last - 2], step = row.wall[last] - row.wall[last - 1];
    double linear = static_cast<double>(sizes[last] - sizes[last - 1]) / static_cast<double>(sizes[last - 1] - sizes[last - 2]);
    if (step > 2 * linear * std::max(before, noise)) {
      *faster_than_linear = true;
      return "FASTER THAN LINEAR";
    }
  }
  return "linear";
}

void bench_scale(const Options& o, const Programs& p) {
  std::printf("4. Host size: one request of each kind on a host with N hosting accounts (and N more groups)\n"
              "   in /etc and N homes in /srv/ht, every tool stood in; fastest wall time of %d runs, in ms\n",
              o.scale_runs);
  if (!p.valtoadm || o.standin.empty()) {
    std::printf("   (no valtoadm build: not measured)\n\n");
    add_goal("4  no request grows faster than linearly with N", false, false, "");
    add_goal("4  reloads, le-install and export-tor stay flat", false, false, "");
    return;
  }
  std::vector<ScaleRow> rows;
  for (const auto& r : scale_requests) rows.push_back({r.label, {}, 0});
  std::vector<long> sizes;
  for (long n : o.scale_sizes)
    if (scale_at(o, (*p.valtoadm)[0], n, &rows)) sizes.push_back(n);
  bool measured = sizes.size() >= 2;
  for (const auto& row : rows) measured = measured && row.wall.size() == sizes.size();

  std::printf("   %-24s", "request");
  for (long n : sizes) std::printf(" %10s", ("N=" + std::to_string(n)).c_str());
  for (std::size_t i = 1; i < sizes.size(); ++i)
    std::printf(" %13s", ("us/acct " + std::to_string(i)).c_str());
  std::printf("  growth\n");
  bool faster = false, others_flat = true;
  for (const auto& row : rows) {
    std::printf("   %-24s", row.label.c_str());
    for (double w : row.wall) std::printf(" %10.3f", w * 1e3);
    if (!measured) {
      std::printf("\n");
      continue;
    }
    for (std::size_t i = 1; i < sizes.size(); ++i) std::printf(" %13.3f", slope_us(row, i - 1, i, sizes));
    std::string growth = growth_of(row, sizes, &faster);
    if (row.label.starts_with("reload-") || row.label == "le-install" || row.label == "export-tor")
      others_flat = others_flat && growth == "flat";
    std::printf("  %s%s\n", growth.c_str(),
                row.status ? ("  [a run ended " + describe_status(row.status) + "]").c_str() : "");
  }
  std::printf("   (us/acct i: the time added per account from one size to the next)\n\n");
  add_goal("4  no request grows faster than linearly with N", measured, !faster, faster ? "see the table" : "none");
  add_goal("4  reloads, le-install and export-tor stay flat", measured, others_flat,
           others_flat ? "all flat" : "see the table");
}

long parse_long(const char* s, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 0) {
    std::fprintf(stderr, "driver: bad number for %s: %s\n", what, s);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "driver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--valtoadm") o.valtoadm = value();
    else if (a == "--peak") peak_program = value();
    else if (a == "--reference") o.reference = value();
    else if (a == "--spawn-only") o.spawn_only = value();
    else if (a == "--standin") o.standin = value();
    else if (a == "--scale-runs") o.scale_runs = static_cast<int>(parse_long(value(), "--scale-runs"));
    else if (a == "--scale-sizes") {
      o.scale_sizes.clear();
      std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        o.scale_sizes.push_back(parse_long(list.substr(at, comma - at).c_str(), "--scale-sizes"));
        at = comma + 1;
      }
    } else if (a == "--scale-requests") {
      // bench/scale-host runs the driver so, inside the host it laid out.
      if (i + 2 >= argc) {
        std::fprintf(stderr, "driver: --scale-requests needs VALTOADM RUNS\n");
        return 2;
      }
      return time_scale_requests(argv[i + 1], static_cast<int>(parse_long(argv[i + 2], "runs")));
    }
    else if (a == "--helpers") o.helpers = value();
    else if (a == "--latency-runs") o.latency_runs = static_cast<int>(parse_long(value(), "--latency-runs"));
    else if (a == "--flood-mib") o.flood_mib = parse_long(value(), "--flood-mib");
    else if (a == "--throughput-runs") o.throughput_runs = static_cast<int>(parse_long(value(), "--throughput-runs"));
    else if (a == "--python-runs") o.python_throughput_runs = static_cast<int>(parse_long(value(), "--python-runs"));
    else if (a == "--bash-runs") o.bash_throughput_runs = static_cast<int>(parse_long(value(), "--bash-runs"));
    else if (a == "--memory-max-mib") o.memory_max_mib = parse_long(value(), "--memory-max-mib");
    else if (a == "--bash-memory-max-mib") o.bash_memory_max_mib = parse_long(value(), "--bash-memory-max-mib");
    else if (a == "--bash-flood-mib") o.bash_flood_mib = parse_long(value(), "--bash-flood-mib");
    else if (a == "--sections") o.sections = value();
    else if (a == "--extra") o.extra.push_back(value());
    else if (a == "--quick") {
      o.latency_runs = 300;
      o.flood_mib = 64;
      o.throughput_runs = 5;
      o.python_throughput_runs = 2;
      o.memory_max_mib = 256;
      o.bash_memory_max_mib = 16;
      o.bash_flood_mib = 16;
      o.scale_sizes = {100, 10000};
      o.scale_runs = 5;
    } else {
      std::fprintf(stderr, "driver: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  self_program = argv[0];
  if (peak_program.empty()) {
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    peak_program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/peak";
  }
  if (access(peak_program.c_str(), X_OK) != 0) die("cannot run " + peak_program);

  Programs p;
  if (!o.valtoadm.empty()) {
    if (access(o.valtoadm.c_str(), X_OK) == 0) p.valtoadm = std::vector<std::string>{o.valtoadm, "reload-nginx"};
    else std::printf("valtoadm not found at %s: its rows are left out\n\n", o.valtoadm.c_str());
  } else {
    std::printf("no valtoadm build: its rows are left out\n\n");
  }
  if (!o.reference.empty()) p.reference = std::vector<std::string>{o.reference};
  if (!o.spawn_only.empty()) p.spawn_only = std::vector<std::string>{o.spawn_only};
  p.python = {o.helpers + "/helper.py"};
  p.bash = {o.helpers + "/helper.sh"};

  double start = now();
  if (o.wants("check")) check_outputs(p);
  if (o.wants("latency")) bench_latency(o, p);
  if (o.wants("throughput")) bench_throughput(o, p);
  if (o.wants("memory")) bench_memory(o, p);
  if (o.wants("scale")) bench_scale(o, p);

  std::printf("Goals\n");
  for (const auto& g : goals) std::printf("   %-52s %-32s %s\n", g.text.c_str(), g.figure.c_str(), g.verdict.c_str());
  std::printf("\n(%.0f s in all, %ld cores online)\n", now() - start, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
