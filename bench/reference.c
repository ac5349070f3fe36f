/* Reference runner for the benchmark: the least a program can do to serve one
 * reload request the way valtoadm does, in plain C with libc alone.
 *
 * It makes the same root check (getpwuid_r), takes the same lock
 * (/run/valtoadm/nginx.lock, which the benchmark's private /run holds),
 * starts /usr/bin/systemctl reload nginx with posix_spawn on /dev/null and
 * two pipes, reads both to end of file with poll into mmap/mremap-grown
 * buffers, waits, and writes the three report lines. Like valtoadm, it maps
 * no buffer for a pipe that hangs up empty, grows a pipe to 1 MiB only once
 * 64 KiB have come through it, and asks for huge pages for its buffers, so
 * that the two are set against each other doing the same work in the same
 * way. It does NOT decode UTF-8: it writes the captured
 * bytes as they are, so it is only a floor for valid text. Errors simply
 * exit 101. The gap between valtoadm and this row is what valtoadm's own
 * code and runtime cost; the gap between this row and the floors is what the
 * machine charges for a second process, pipes and wake-ups. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { read_size = 1 << 20 };

struct capture {
  char* data;
  size_t size, capacity;
};

static void fail(void) { _exit(101); }

static void reserve(struct capture* c) {
  if (c->capacity - c->size >= read_size) return;
  size_t wanted = c->capacity * 2 > c->size + read_size ? c->capacity * 2 : c->size + read_size;
  void* p = c->data ? mremap(c->data, c->capacity, wanted, MREMAP_MAYMOVE)
                    : mmap(NULL, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) fail();
  c->data = p;
  c->capacity = wanted;
  madvise(c->data, c->capacity, MADV_HUGEPAGE);
}

/* Returns 0 at end of file, 1 when the pipe is empty for now. */
static int drain(int fd, struct capture* c) {
  for (;;) {
    reserve(c);
    ssize_t n = read(fd, c->data + c->size, read_size);
    if (n > 0) {
      if (c->size < (64 << 10) && c->size + (size_t)n >= (64 << 10)) fcntl(fd, F_SETPIPE_SZ, read_size);
      c->size += (size_t)n;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EAGAIN) return 1;
    if (errno != EINTR) fail();
  }
}

static void put(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    p += w;
    n -= (size_t)w;
  }
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);

  struct passwd entry, *found = NULL;
  char buffer[2048];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == NULL ||
      strcmp(entry.pw_name, "root") != 0)
    return 1;

  if (mkdir("/run/valtoadm", 0700) != 0 && errno != EEXIST) fail();
  int dir = open("/run/valtoadm", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int lock = dir < 0 ? -1 : openat(dir, "nginx.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) fail();
  close(dir);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC), out[2], err[2];
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fail();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {"/usr/bin/systemctl", "reload", "nginx", NULL};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv, environ) != 0) fail();
  close(null_fd);
  close(out[1]);
  close(err[1]);

  struct capture captured[2] = {{NULL, 0, 0}, {NULL, 0, 0}};
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int i = 0; i < 2; ++i) fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
  int open_ends = 2;
  while (open_ends > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if ((fds[i].revents & (POLLIN | POLLHUP)) == POLLHUP || drain(fds[i].fd, &captured[i]) == 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }

  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail();
  char line[64];
  int n = WIFSIGNALED(status) ? snprintf(line, sizeof line, "status: signal: %d\n", WTERMSIG(status))
                              : snprintf(line, sizeof line, "status: exit code: %d\n", WEXITSTATUS(status));
  put(line, (size_t)n);
  put("stdout: ", 8);
  put(captured[0].data, captured[0].size);
  put("\nstderr: ", 9);
  put(captured[1].data, captured[1].size);
  put("\n", 1);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 101;
}
