// peak PROGRAM [ARGS...]: runs PROGRAM with this process's standard
// descriptors and writes "<wait status> <ru_maxrss in KiB>\n" to descriptor 3.
//
// The driver cannot read a child's peak resident size itself: a child started
// with vfork (as posix_spawn does) takes over the parent's address space until
// it execs, and the kernel folds that space's high-water mark into the child's
// ru_maxrss. This program is linked statically and allocates nothing, so the
// mark it passes on to PROGRAM is a few hundred KiB instead of the driver's.

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) return 2;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return 2;
  }
  char line[64];
  int n = std::snprintf(line, sizeof line, "%d %ld\n", status, ru.ru_maxrss);
  return write(3, line, static_cast<size_t>(n)) == n ? 0 : 2;
}
